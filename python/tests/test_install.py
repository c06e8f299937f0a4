"""`pip install ./python` from the clone into a fresh virtual environment, with no
package index: the installed package imports, finds the libraries and carries
its type information."""

from __future__ import annotations

import os
import subprocess
import sys
import zipfile

import pytest

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, **kw):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=240, **kw)
    assert done.returncode == 0, f"{cmd}\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    path = tmp_path_factory.mktemp("venv")
    try:
        run([sys.executable, "-m", "venv", str(path)])
    except AssertionError as exc:
        pytest.skip(f"no venv with pip here (python3-venv): {exc}")
    return path


def test_pip_install_into_a_venv(venv, tmp_path):
    run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-cache-dir", PACKAGE_DIR])
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    code = (
        "import os, vidlane, vidlane._ffi as f; "
        "print(os.path.dirname(vidlane.__file__)); print(vidlane.__version__); "
        "print(os.path.exists(os.path.join(os.path.dirname(vidlane.__file__), 'py.typed')))"
    )
    where, version, typed = run([str(venv / "bin" / "python"), "-c", code], cwd=tmp_path, env=env).split()
    assert where.startswith(str(venv))
    assert version == run([sys.executable, "-c", "import vidlane; print(vidlane.__version__)"]).strip()
    assert typed == "True"


def test_wheel_holds_the_package_alone(venv, tmp_path):
    run([str(venv / "bin" / "pip"), "wheel", "--no-index", "--no-deps", "-w", str(tmp_path), PACKAGE_DIR])
    (wheel,) = [p for p in tmp_path.iterdir() if p.suffix == ".whl"]
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {"vidlane/__init__.py", "vidlane/py.typed", "vidlane/_ffi.py"} <= names
    assert not [n for n in names if n.startswith(("tests/", "examples/")) or "__pycache__" in n]
