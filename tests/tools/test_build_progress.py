"""tools/build-progress: a build's progress shows, the rest of its output stays in the log, and a
failed build shows what failed and keeps its exit status."""

import os
import pathlib
import subprocess
import sys

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "build-progress"

# What `pip install -v` prints around a scikit-build-core build, indented as pip indents it.
CHATTER = [
    "Processing /src",
    "Requirement already satisfied: numpy in /env/site-packages",
    "  Running command Building wheel",
]
PROGRESS = [
    "  *** Configuring CMake...",
    "  -- Found pybind11: /env/pybind11/include",
    "  *** Building project with Ninja...",
    "  [1/4] Building CXX object CMakeFiles/a.dir/src/a.cpp.o",
    "  [2/4] Building CXX object CMakeFiles/b.dir/src/b.cpp.o",
    "  [3/4] Linking CXX shared module stage/a.so",
]
COMPILE_FAILURE = [
    "  FAILED: CMakeFiles/c.dir/src/c.cpp.o",
    "  g++ -c src/c.cpp",
    "  src/c.cpp:3:5: error: 'x' was not declared in this scope",
    "  ninja: build stopped: subcommand failed.",
    "  *** CMake build failed",
    "error: subprocess-exited-with-error",
]
CONFIGURE_FAILURE = [
    "  *** Configuring CMake...",
    "  CMake Error at CMakeLists.txt:3 (find_package):",
    "    Could not find a package configuration file provided by pybind11",
]
UNEXPLAINED_FAILURE = ["  *** Building project with Ninja...", "  killed"]


def run(tmp_path, lines, status):
    text = "\n".join(lines)
    script = f"import sys\nprint({text!r})\nsys.exit({status})\n"
    log = tmp_path / "logs" / "build.log"
    proc = subprocess.run(
        [sys.executable, str(TOOL), str(log), sys.executable, "-c", script],
        capture_output=True,
        text=True,
        check=False,
    )
    return proc, log


def shown(line):
    return line.strip() + "\n"


def test_a_build_shows_its_steps_and_keeps_everything_in_the_log(tmp_path):
    lines = [*CHATTER, *PROGRESS, "  -- Installing: /tmp/wheel/a.so", "Successfully installed x"]
    proc, log = run(tmp_path, lines, 0)
    assert proc.returncode == 0
    steps = [line for line in PROGRESS if "***" in line or "/4]" in line]
    out = proc.stdout.splitlines(keepends=True)
    assert out[:-1] == [shown(line) for line in steps]
    compiled = sum("Building CXX object" in line for line in PROGRESS)
    assert out[-1].startswith(f"{compiled} C++ file(s) compiled")
    assert str(log) in out[-1]
    assert log.read_text() == "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "failure, first",
    [
        (COMPILE_FAILURE, "FAILED:"),
        (CONFIGURE_FAILURE, "CMake Error"),
        (UNEXPLAINED_FAILURE, None),
    ],
)
def test_a_failed_build_shows_what_failed_and_keeps_its_status(tmp_path, failure, first):
    lines = [*CHATTER, *failure]
    proc, log = run(tmp_path, lines, 3)
    assert proc.returncode == 3
    # From the first line that explains the failure on; with none, the end of the log.
    at = 0 if first is None else next(i for i, line in enumerate(lines) if first in line)
    assert proc.stdout.endswith("".join(line + "\n" for line in lines[at:]))
    if first is not None:
        assert CHATTER[1] not in proc.stdout
    assert log.read_text() == "\n".join(lines) + "\n"


# tools/lint's build, on stand-ins for cmake and ninja that print what a configure and a failing
# compile print: its steps and its failure show, and the whole output stays in build/logs/lint.log.
FAKE_CMAKE = """#!/bin/sh
case "$1" in
  --build)
    echo "[1/2] Building CXX object CMakeFiles/a.dir/src/a.cpp.o"
    echo "FAILED: CMakeFiles/a.dir/src/a.cpp.o"
    echo "src/a.cpp:3:5: error: 'x' was not declared in this scope"
    exit 1 ;;
  -S)
    shift 3
    mkdir -p "$1"
    echo "-- The CXX compiler identification is GNU"
    echo "-- Configuring done"
    touch "$1/build.ninja" ;;
esac
"""


def test_the_lint_build_keeps_its_whole_output_in_the_logs(tmp_path):
    top = TOOL.parents[1]
    tree = tmp_path / "tree"
    (tree / "tools").mkdir(parents=True)
    for name in ("lint", "build-progress"):
        (tree / "tools" / name).write_bytes((top / "tools" / name).read_bytes())
        (tree / "tools" / name).chmod(0o755)
    fake = tmp_path / "bin"
    fake.mkdir()
    for name, text in (("cmake", FAKE_CMAKE), ("ninja", "#!/bin/sh\n")):
        (fake / name).write_text(text)
        (fake / name).chmod(0o755)
    path = os.pathsep.join([str(fake), os.path.dirname(sys.executable), os.environ["PATH"]])
    proc = subprocess.run(
        ["bash", str(tree / "tools" / "lint"), "build"],
        capture_output=True,
        text=True,
        check=False,
        env={**os.environ, "PATH": path},
        cwd=tree,
    )
    assert proc.returncode == 1, proc.stdout + proc.stderr
    log = (tree / "build" / "logs" / "lint.log").read_text()
    for line in ("-- Configuring done", "[1/2] Building CXX", "FAILED:", "error: 'x'"):
        assert line in log
    assert "[1/2] Building CXX object" in proc.stdout
    assert "error: 'x' was not declared" in proc.stdout
    assert "-- Configuring done" not in proc.stdout
    assert "build/logs/lint.log" in proc.stdout
