#!/usr/bin/env python3
"""Lists a NuGet package as CI built it: every file with its size, then what its .nuspec says of it
(id, version, licence, dependencies and target frameworks), so that a CI log shows what users get."""
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

with zipfile.ZipFile(sys.argv[1]) as package:
    print(f"{sys.argv[1]}:")
    for entry in package.infolist():
        print(f"  {entry.file_size:>9}  {entry.filename}")
    spec_name = next(name for name in package.namelist() if name.endswith(".nuspec"))
    metadata = ElementTree.fromstring(package.read(spec_name)).find("{*}metadata")
    for field in ("id", "version", "license", "readme", "description"):
        element = metadata.find("{*}" + field)
        if element is not None:
            print(f"  {field}: {' '.join((element.text or '').split())}")
    groups = metadata.findall("{*}dependencies/{*}group")
    for group in groups:
        dependencies = [d.get("id") for d in group.findall("{*}dependency")]
        print(f"  target {group.get('targetFramework')}: dependencies {dependencies or 'none'}")
