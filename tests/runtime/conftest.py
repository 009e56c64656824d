"""The runtime is tested through a small extension built only for the tests (tests/runtime_ext).

It is built once per interpreter into build/testing-<tag>/ with the same CMake rules as the
package (so it also follows QUENLO_SANITIZE), unless QUENLO_TESTING_EXT_DIR points at a build.
"""
import importlib
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The test modules here share Python mirrors of the C++ test bodies (bodies.py).
sys.path.insert(0, str(Path(__file__).resolve().parent))


def extension_dir() -> Path:
    """Where the test-only extension is built (a child interpreter puts it on sys.path)."""
    return _build_dir()


def _build_dir() -> Path:
    given = os.environ.get("QUENLO_TESTING_EXT_DIR")
    if given:
        return Path(given)
    tag = sysconfig.get_config_var("SOABI") or f"py{sys.version_info[0]}{sys.version_info[1]}"
    flavour = "-asan" if os.environ.get("QUENLO_SANITIZE", "OFF").upper() in ("1", "ON", "TRUE") else ""
    return ROOT / "build" / f"testing-{tag}{flavour}"


def _build(where: Path) -> None:
    import nanobind  # the build needs it; it is installed beside the package's build requirements

    sanitize = os.environ.get("QUENLO_SANITIZE", "OFF")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(where), *generator,
        f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release",
        "-DQUENLO_TESTING_EXT=ON", f"-DQUENLO_SANITIZE={sanitize}",
        f"-Dnanobind_DIR={nanobind.cmake_dir()}",
    ]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(where), "--target", "_quenlo_testing"], check=True,
                   stdout=subprocess.DEVNULL)


def load_extension():
    """Builds the test-only extension if needed (incremental: a no-op when nothing changed) and
    imports it; the leak loop and the coroutine benchmark use it too."""
    where = _build_dir()
    if not os.environ.get("QUENLO_TESTING_EXT_DIR"):
        _build(where)
    sys.path.insert(0, str(where))
    try:
        return importlib.import_module("_quenlo_testing")
    finally:
        sys.path.remove(str(where))


@pytest.fixture(scope="session")
def ext():
    return load_extension()
