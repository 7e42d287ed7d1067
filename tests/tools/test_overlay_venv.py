"""tools/overlay-venv: the sanitized pass's environment sees what the ordinary pass's python3 sees,
whether that python3 is a virtual environment's or not, behind its own packages."""

import json
import pathlib
import subprocess
import sys
import venv

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "overlay-venv"
SITE = f"lib/python{sys.version_info.major}.{sys.version_info.minor}/site-packages"


def run(python, code):
    proc = subprocess.run([str(python), "-c", code], capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def path_of(python):
    return run(python, "import json, sys; print(json.dumps(sys.path))")


def overlay(python, env):
    proc = subprocess.run(
        [str(python), str(TOOL), str(env), "--without-pip"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr
    return env / "bin" / "python"


def test_made_from_an_active_venv_it_sees_that_venvs_packages(tmp_path):
    # The developer's environment: isolated from the base, holding a module, and a .pth file that
    # adds a folder of its own (as an editable install does).
    outer = tmp_path / "outer"
    venv.EnvBuilder(with_pip=False).create(outer)
    (outer / SITE / "overlay_probe.py").write_text("WHERE = 'outer'\n")
    extra = tmp_path / "extra"
    extra.mkdir()
    (extra / "overlay_extra.py").write_text("")
    (outer / SITE / "overlay_extra.pth").write_text(f"{extra}\n")
    outer_python = outer / "bin" / "python"

    inner = tmp_path / "inner"
    inner_python = overlay(outer_python, inner)
    outer_path = path_of(outer_python)
    at = outer_path.index(str(outer / SITE))
    assert path_of(inner_python) == [*outer_path[:at], str(inner / SITE), *outer_path[at:]]
    assert run(inner_python, "import json, overlay_extra; print(json.dumps(1))") == 1

    # Its own packages come first: the sanitized build shadows the ordinary install.
    (inner / SITE / "overlay_probe.py").write_text("WHERE = 'inner'\n")
    code = "import json, overlay_probe; print(json.dumps(overlay_probe.WHERE))"
    assert run(inner_python, code) == "inner"
    assert run(outer_python, code) == "outer"


def test_made_without_a_venv_and_refreshed_it_follows_the_calling_interpreter(tmp_path):
    outer = tmp_path / "outer"
    venv.EnvBuilder(with_pip=False).create(outer)
    inner = tmp_path / "inner"
    overlay(outer / "bin" / "python", inner)
    # Run again by the interpreter running these tests: the environment now sees its packages,
    # and no longer the other environment's.
    inner_python = overlay(sys.executable, inner)
    ours = path_of(sys.executable)
    theirs = path_of(inner_python)
    assert set(ours) <= set(theirs)
    assert str(outer / SITE) not in theirs
    code = "import json, pytest, numpy; print(json.dumps([pytest.__file__, numpy.__file__]))"
    assert run(inner_python, code) == run(sys.executable, code)
