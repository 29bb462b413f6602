// What ships: the NuGet package (its nuspec and files), an assembly that needs nothing but .NET
// Standard (no native code), and the Unity package. `dotnet pack` and the Unity package's
// assembly come first (ctest's CSharp.build does both).
using System;
using System.Collections.Generic;
using System.Formats.Tar;
using System.IO;
using System.IO.Compression;
using System.Linq;
using System.Reflection;
using System.Reflection.Metadata;
using System.Reflection.Metadata.Ecma335;
using System.Reflection.PortableExecutable;
using System.Text.Json;
using System.Xml.Linq;
using Xunit;

namespace Ostavin.Tests
{
    public class PackageTests
    {
        private static string Folder(string key)
        {
            return typeof(PackageTests).Assembly.GetCustomAttributes<AssemblyMetadataAttribute>().Single(a => a.Key == key).Value;
        }

        private static ZipArchive Package()
        {
            string path = Path.Combine(Folder("PackageFolder"), "Ostavin.Client.0.1.0.nupkg");
            Assert.True(File.Exists(path), path + " is missing: run `dotnet pack -c Release` on Ostavin/Ostavin.csproj first");
            return ZipFile.OpenRead(path);
        }

        private static byte[] Entry(ZipArchive package, string name)
        {
            ZipArchiveEntry entry = package.GetEntry(name);
            Assert.True(entry != null, name + " is not in the package");
            using (Stream stream = entry.Open())
            using (MemoryStream copy = new MemoryStream())
            {
                stream.CopyTo(copy);
                return copy.ToArray();
            }
        }

        [Fact]
        public void NuGetPackageNamesItselfAndCarriesDocsReadmeAndLicence()
        {
            using (ZipArchive package = Package())
            {
                XDocument nuspec = XDocument.Load(new MemoryStream(Entry(package, "Ostavin.Client.nuspec")));
                XNamespace ns = nuspec.Root.Name.Namespace;
                XElement metadata = nuspec.Root.Element(ns + "metadata");
                Assert.Equal("Ostavin.Client", metadata.Element(ns + "id").Value);
                Assert.Equal("0.1.0", metadata.Element(ns + "version").Value);
                Assert.Equal("README.md", metadata.Element(ns + "readme").Value);
                XElement license = metadata.Element(ns + "license");
                Assert.Equal("file", license.Attribute("type").Value);
                Assert.Equal("LICENSE.txt", license.Value);
                // One group for .NET Standard 2.1, with no package behind it.
                XElement group = metadata.Element(ns + "dependencies").Elements(ns + "group").Single();
                Assert.Equal(".NETStandard2.1", group.Attribute("targetFramework").Value);
                Assert.Empty(group.Elements());
                Assert.Contains("All rights", System.Text.Encoding.UTF8.GetString(Entry(package, "LICENSE.txt")));
                Assert.Contains("dotnet add package Ostavin.Client", System.Text.Encoding.UTF8.GetString(Entry(package, "README.md")));
                string docs = System.Text.Encoding.UTF8.GetString(Entry(package, "lib/netstandard2.1/Ostavin.Client.xml"));
                Assert.Contains("M:Ostavin.Client.Poll", docs);
                Entry(package, "lib/netstandard2.1/Ostavin.Client.dll");
            }
        }

        [Fact]
        public void AssemblyNeedsOnlyNetStandardAndNoNativeCode()
        {
            using (ZipArchive package = Package())
            using (PEReader reader = new PEReader(new MemoryStream(Entry(package, "lib/netstandard2.1/Ostavin.Client.dll"))))
            {
                MetadataReader metadata = reader.GetMetadataReader();
                string[] references = metadata.AssemblyReferences
                                          .Select(r => metadata.GetString(metadata.GetAssemblyReference(r).Name)).ToArray();
                Assert.Equal(new[] { "netstandard" }, references);
                Version standard = metadata.GetAssemblyReference(metadata.AssemblyReferences.Single()).Version;
                Assert.Equal(new Version(2, 1, 0, 0), standard);
                Assert.Equal(0, metadata.GetTableRowCount(TableIndex.ModuleRef)); // no library loaded by name
                foreach (MethodDefinitionHandle handle in metadata.MethodDefinitions)
                {
                    MethodDefinition method = metadata.GetMethodDefinition(handle);
                    Assert.False((method.Attributes & MethodAttributes.PinvokeImpl) != 0,
                                 metadata.GetString(method.Name) + " calls native code");
                    Assert.True(method.GetImport().Module.IsNil);
                }
                string[] types = metadata.TypeReferences.Select(t => metadata.GetString(metadata.GetTypeReference(t).Name)).ToArray();
                Assert.DoesNotContain("DllImportAttribute", types);
                Assert.DoesNotContain("Marshal", types);
            }
        }

        [Fact]
        public void UnityPackageHasItsManifestAssemblyDefinitionSourcesAndSample()
        {
            string path = Path.Combine(Folder("UnityPackage"), "com.ostavin.client-0.1.0.tgz");
            Assert.True(File.Exists(path), path + " is missing: run unity/Assemble.cmake first");
            Dictionary<string, byte[]> files = new Dictionary<string, byte[]>();
            using (Stream file = File.OpenRead(path))
            using (GZipStream unzipped = new GZipStream(file, CompressionMode.Decompress))
            using (TarReader tar = new TarReader(unzipped))
            {
                for (TarEntry entry = tar.GetNextEntry(); entry != null; entry = tar.GetNextEntry())
                {
                    if (entry.DataStream == null)
                        continue;
                    MemoryStream copy = new MemoryStream();
                    entry.DataStream.CopyTo(copy);
                    files[entry.Name.TrimStart('.', '/')] = copy.ToArray();
                }
            }
            using (JsonDocument manifest = JsonDocument.Parse(files["package/package.json"]))
            {
                JsonElement root = manifest.RootElement;
                Assert.Equal("com.ostavin.client", root.GetProperty("name").GetString());
                Assert.Equal("0.1.0", root.GetProperty("version").GetString());
                Assert.Equal("2021.3", root.GetProperty("unity").GetString());
                string sample = root.GetProperty("samples")[0].GetProperty("path").GetString();
                Assert.Contains("package/" + sample + "/FirstGame.cs", files.Keys);
            }
            using (JsonDocument assembly = JsonDocument.Parse(files["package/Runtime/Ostavin.Client.asmdef"]))
            {
                Assert.Equal("Ostavin.Client", assembly.RootElement.GetProperty("name").GetString());
                Assert.True(assembly.RootElement.GetProperty("noEngineReferences").GetBoolean());
                Assert.False(assembly.RootElement.GetProperty("allowUnsafeCode").GetBoolean());
            }
            string[] runtime = files.Keys.Where(k => k.StartsWith("package/Runtime/") && k.EndsWith(".cs"))
                                   .Select(k => k.Substring("package/Runtime/".Length)).OrderBy(k => k).ToArray();
            Assert.Equal(new[] { "Client.cs", "Events.cs", "Roster.cs", "Types.cs", "Wire.cs" }, runtime);
            Assert.Contains("package/LICENSE.txt", files.Keys);
            Assert.Contains("package/README.md", files.Keys);
        }
    }
}
