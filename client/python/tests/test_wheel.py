"""The package as pip users get it: the sdist and the wheel built offline from this folder (the
wheel from the sdist, so the sdist is known to be whole), the wheel installed into a fresh virtual
environment with pip, and a game of three played from there against a real server."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

from support import Server

PACKAGE = Path(__file__).resolve().parents[1]
GAME = Path(__file__).resolve().parent / "game.py"
WHEEL = "ostavin-0.1.0-py3-none-any.whl"


def run(*command: object, cwd: Path, env: dict[str, str]) -> str:
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_the_wheel_installs_with_pip_and_plays(server: Server, tmp_path: Path) -> None:
    # Nothing from the source tree or the network: PYTHONPATH would hide what the wheel lacks.
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "PIP_"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    # The interpreter that runs these tests: Debian's python3 (pytest-3), whose setuptools, wheel
    # and venv come from Debian's packages, so nothing is fetched.
    python = sys.executable

    source = tmp_path / "source"  # a copy: building writes its build folders beside the sources
    source.mkdir()
    for part in ("ostavin", "pyproject.toml", "README.md"):
        copy = shutil.copytree if (PACKAGE / part).is_dir() else shutil.copy
        copy(PACKAGE / part, source / part)
    dist = tmp_path / "dist"
    run(python, "-c", f"from setuptools import build_meta; build_meta.build_sdist({str(dist)!r})", cwd=source, env=env)
    with tarfile.open(dist / "ostavin-0.1.0.tar.gz") as sdist:
        names = sdist.getnames()
        assert "ostavin-0.1.0/ostavin/client.py" in names and "ostavin-0.1.0/README.md" in names
        sdist.extractall(tmp_path / "unpacked")
    run(python, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-w", dist,
        tmp_path / "unpacked" / "ostavin-0.1.0", cwd=tmp_path, env=env)
    with zipfile.ZipFile(dist / WHEEL) as wheel:  # one universal wheel: the package and its metadata only
        files = sorted(name for name in wheel.namelist() if not name.startswith("ostavin-0.1.0.dist-info/"))
        metadata = wheel.read("ostavin-0.1.0.dist-info/METADATA").decode()
    assert files == [f"ostavin/{name}" for name in ("__init__.py", "client.py", "events.py", "protocol.py", "py.typed")]
    assert "Requires-Python: >=3.8" in metadata and "Requires-Dist" not in metadata

    run(python, "-m", "venv", tmp_path / "venv", cwd=tmp_path, env=env)
    venv_python = tmp_path / "venv" / "bin" / "python"
    run(venv_python, "-m", "pip", "install", "--no-index", dist / WHEEL, cwd=tmp_path, env=env)
    played = run(venv_python, GAME, server.port, cwd=tmp_path, env=env)
    assert played.splitlines() == [
        "three at the table, ann is master",
        "moves over UDP, whispers over TCP and UDP",
        "ann left, bob is master, ann came back",
        "bob went home, cy is master",
        "game over",
    ]
