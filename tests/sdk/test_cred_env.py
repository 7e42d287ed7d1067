import errno
import inspect
import os
import stat
import sys
import types

import click
import pytest

from tests.child import run_python_short_of_memory
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.sdk import cred_env

LICENSE = "VALTRIX_LICENSE"
NOT_CONFIGURED = "当前环境未配置用户名和密码\n"
RESTART = "请重启当前的 terminal \n"
SECRET = "u:s3cr3t p'w\"$(touch pwned);`id`&|中"


def confirmation(display):
    return "当前 " + display + " 已设置为 ******\n" + RESTART


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """A throw-away home directory and a clean account environment."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    for name in (LICENSE, "valtrixsdk_env", "OTHER_LICENSE", "NAME_A", "NAME_B"):
        monkeypatch.delenv(name, raising=False)
    assert os.path.expanduser("~") == str(home)
    return home


@pytest.fixture
def bashrc(home):
    path = home / ".bashrc"
    path.write_text("# rc\n")
    return path


# -- get_license_info -----------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("user:pass", ("user", "pass")),
        ("user:pa:ss:", ("user", "pa:ss:")),
        (":pass", ("", "pass")),
        ("user:", ("user", "")),
        (":", ("", "")),
        ("用户:密码 €", ("用户", "密码 €")),
        # Without a colon the whole text is the user name and the password is empty.
        ("just-a-name", ("just-a-name", "")),
    ],
)
def test_get_license_info_splits_at_the_first_colon(monkeypatch, capsys, text, expected):
    monkeypatch.setenv(LICENSE, text)
    result = cred_env.get_license_info()
    assert type(result) is tuple and result == expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("value", [None, ""])
def test_get_license_info_not_configured(monkeypatch, capsys, value):
    if value is not None:
        monkeypatch.setenv(LICENSE, value)
    assert cred_env.get_license_info() == (None, None)
    assert cred_env.get_license_info(LICENSE) == (None, None)
    assert capsys.readouterr().out == NOT_CONFIGURED * 2


def test_get_license_info_reads_the_named_variable(monkeypatch, capsys):
    monkeypatch.setenv(LICENSE, "main:pw")
    monkeypatch.setenv("OTHER_LICENSE", "other:pw2")
    assert cred_env.get_license_info("OTHER_LICENSE") == ("other", "pw2")
    assert cred_env.get_license_info(license_name="OTHER_LICENSE") == ("other", "pw2")
    assert cred_env.get_license_info("MISSING_LICENSE_NAME") == (None, None)
    assert capsys.readouterr().out == NOT_CONFIGURED


def test_get_license_info_defaults_and_call_time_globals(monkeypatch):
    assert cred_env.get_license_info.__defaults__ == (LICENSE,)
    texts = []
    monkeypatch.setattr(click, "echo", texts.append)
    monkeypatch.setattr(cred_env, "os", types.SimpleNamespace(environ={LICENSE: "fake:env"}))
    assert cred_env.get_license_info() == ("fake", "env")
    assert cred_env.get_license_info("UNSET") == (None, None)
    assert texts == ["当前环境未配置用户名和密码"]


# -- get_environ ------------------------------------------------------------------


def test_get_environ(monkeypatch):
    assert cred_env.get_environ() is None
    monkeypatch.setenv("valtrixsdk_env", "prod")
    assert cred_env.get_environ() == "prod"
    with pytest.raises(
        TypeError, match=r"get_environ\(\) takes 0 positional arguments but 1 was given"
    ):
        cred_env.get_environ("x")


# -- set_to_environ on POSIX ----------------------------------------------------------


def test_set_to_environ_single_license(bashrc, capfd):
    assert cred_env.set_to_environ(LICENSE, "user:pass") is None
    assert bashrc.read_text() == "# rc\nexport VALTRIX_LICENSE=user:pass \n"
    assert os.environ[LICENSE] == "user:pass"
    assert capfd.readouterr().out == confirmation("valtrix license")
    assert cred_env.get_license_info() == ("user", "pass")


def test_set_to_environ_never_shows_the_secret(bashrc, capfd):
    os.chmod(bashrc, 0o640)
    cred_env.set_to_environ(variables=LICENSE, value=SECRET)
    out, err = capfd.readouterr()
    assert out == confirmation("valtrix license") and err == ""
    assert os.environ[LICENSE] == SECRET
    assert stat.S_IMODE(os.stat(bashrc).st_mode) == 0o640  # the start-up file keeps its mode


@pytest.mark.parametrize(
    "variables, display",
    [
        (["NAME_A", "NAME_B"], "['NAME_A', 'NAME_B']"),
        ([LICENSE], "['VALTRIX_LICENSE']"),
        ("NAME_A", "NAME_A"),
    ],
)
def test_set_to_environ_display_name(bashrc, capsys, variables, display):
    cred_env.set_to_environ(variables, "v:1")
    names = variables if isinstance(variables, list) else [variables]
    assert all(os.environ[n] == "v:1" for n in names)
    assert bashrc.read_text() == "# rc\n" + "".join(f"export {n}=v:1 \n" for n in names)
    assert capsys.readouterr().out == confirmation(display)


def test_set_to_environ_calls_update_bash_file_once_with_the_list(monkeypatch, capsys):
    seen = []
    monkeypatch.setattr(
        cred_env, "update_bash_file", lambda names, value: seen.append((names, value))
    )

    class Names(list):
        pass

    names = Names(["NAME_A", "NAME_B"])
    cred_env.set_to_environ(names, "x")
    assert seen == [(["NAME_A", "NAME_B"], "x")] and seen[0][0] is names
    cred_env.set_to_environ("NAME_A", "y")
    assert seen[1] == (["NAME_A"], "y")


def test_tuple_counts_as_one_name_and_is_refused(bashrc, capsys):
    with pytest.raises(ValueError, match="not a shell variable name"):
        cred_env.set_to_environ(("NAME_A", "NAME_B"), "v")
    assert "NAME_A" not in os.environ
    assert bashrc.read_text() == "# rc\n"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "value, error, message",
    [
        (123, TypeError, "str expected, not int"),
        (b"u:p", TypeError, "str expected, not bytes"),
        (None, TypeError, "str expected, not NoneType"),
        ("olduser:p\ud800w", ValueError, "the value for NAME_A is not valid UTF-8 text"),
    ],
)
def test_refused_value_is_checked_before_any_file(bashrc, capsys, value, error, message):
    # Refused before the start-up files are touched, so they never hold a value the process lacks.
    with pytest.raises(error, match=message) as info:
        cred_env.set_to_environ("NAME_A", value)
    assert not isinstance(info.value, UnicodeError)
    assert "olduser" not in repr(info.value.args)
    assert bashrc.read_text() == "# rc\n"
    assert "NAME_A" not in os.environ
    assert capsys.readouterr().out == ""


def test_encoder_error_other_than_a_surrogate_reaches_the_caller(bashrc):
    # Only the surrogate's UnicodeEncodeError is the refusal above; a MemoryError of the encoder
    # stays one, raised before any file or the environment is touched.
    proc = run_python_short_of_memory(
        """
        import os
        from valtrix.nimbra.sdk import cred_env
        value = "\\xe9" * 40_000_000  # 40 MB as Latin-1 text: its UTF-8 takes 80 MB more
        short_of_memory()
        try:
            cred_env.set_to_environ("NAME_A", value)
        except MemoryError:
            print("MemoryError", "NAME_A" in os.environ)
        """
    )
    assert (proc.returncode, proc.stdout) == (0, "MemoryError False\n"), proc.stderr
    assert bashrc.read_text() == "# rc\n"


def test_start_up_file_failure_comes_before_environment_and_message(home, capsys):
    (home / ".bashrc").mkdir()
    with pytest.raises(IsADirectoryError):
        cred_env.set_to_environ(LICENSE, "u:p")
    assert LICENSE not in os.environ
    assert capsys.readouterr().out == ""


def test_refused_value_changes_nothing(bashrc, capfd):
    with pytest.raises(ValueError) as info:
        cred_env.set_to_environ(LICENSE, "u:p\nrm -rf ~")
    assert "rm -rf" not in str(info.value)
    assert LICENSE not in os.environ and bashrc.read_text() == "# rc\n"
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("platform", ["linux", "darwin", "cygwin"])
def test_non_windows_platforms_use_start_up_files(bashrc, monkeypatch, platform):
    monkeypatch.setattr(cred_env, "sys", types.SimpleNamespace(platform=platform))
    cred_env.set_to_environ(LICENSE, "u:p")
    assert bashrc.read_text() == "# rc\nexport VALTRIX_LICENSE=u:p \n"


# -- set_to_environ on Windows, with a recording setx ---------------------------------------

SETX = """#!/bin/sh
printf '%s\\0' "$#" "$@" >> "$SETX_LOG"
echo "SUCCESS: saved $*"
echo "setx says $*" >&2
exit "${SETX_EXIT:-0}"
"""


@pytest.fixture
def windows(tmp_path, monkeypatch):
    """A Windows host name and a recording stand-in `setx` first on PATH; returns the call reader."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    setx = bindir / "setx"
    setx.write_text(SETX)
    setx.chmod(0o755)
    log = tmp_path / "setx.log"
    monkeypatch.setenv("SETX_LOG", str(log))
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(cred_env, "sys", types.SimpleNamespace(platform="win32"))

    def calls():
        if not log.exists():
            return []
        fields = log.read_bytes().decode("utf-8").split("\0")[:-1]
        out = []
        while fields:
            n = int(fields.pop(0))
            out.append(fields[:n])
            del fields[:n]
        return out

    return calls


def test_windows_runs_setx_per_name_without_shell(windows, bashrc, home, capfd):
    cred_env.set_to_environ(["NAME_A", LICENSE], SECRET)
    assert windows() == [["NAME_A", SECRET], [LICENSE, SECRET]]
    assert not (home / "pwned").exists()
    assert bashrc.read_text() == "# rc\n"  # no start-up file is touched
    assert os.environ["NAME_A"] == SECRET and os.environ[LICENSE] == SECRET
    out, err = capfd.readouterr()
    assert out == confirmation("['NAME_A', 'VALTRIX_LICENSE']") and err == ""


def test_windows_single_license(windows, capsys):
    cred_env.set_to_environ(LICENSE, "user:pass")
    assert windows() == [[LICENSE, "user:pass"]]
    assert capsys.readouterr().out == confirmation("valtrix license")


def test_windows_sys_platform_patched_globally(windows, monkeypatch, capsys):
    monkeypatch.setattr(cred_env, "sys", sys)
    monkeypatch.setattr(sys, "platform", "win32")
    cred_env.set_to_environ("NAME_A", "v")
    monkeypatch.undo()  # back to the real platform before pytest reads it again
    assert windows() == [["NAME_A", "v"]]


def test_windows_failing_setx_is_reported(windows, monkeypatch, capfd):
    monkeypatch.setenv("SETX_EXIT", "1")
    with pytest.raises(OSError) as info:
        cred_env.set_to_environ(["NAME_A", "NAME_B"], SECRET)
    assert str(info.value) == "setx failed to set NAME_A (exit status 1)"
    assert windows() == [["NAME_A", SECRET]]  # later names are not handled
    assert "NAME_A" not in os.environ and "NAME_B" not in os.environ
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_windows_setx_that_cannot_start(windows, tmp_path, monkeypatch, capfd):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    with pytest.raises(OSError) as info:
        cred_env.set_to_environ(LICENSE, SECRET)
    # The reason in the system's own words for a missing program, whatever its C library says.
    reason = os.strerror(errno.ENOENT)
    assert str(info.value) == f"setx could not be started to set VALTRIX_LICENSE: {reason}"
    assert isinstance(info.value.__cause__, FileNotFoundError)
    assert SECRET not in str(info.value.__cause__)
    # As `raise OSError(...) from e` inside the except clause chains it.
    assert info.value.__context__ is info.value.__cause__
    assert info.value.__suppress_context__
    assert LICENSE not in os.environ
    assert capfd.readouterr() == ("", "")


# -- module --------------------------------------------------------------------------------


def test_module_globals():
    from valtrix.nimbra.sdk import shell_profile

    assert cred_env.os is os and cred_env.sys is sys and cred_env.click is click
    assert cred_env.update_bash_file is shell_profile.update_bash_file


def test_module_body_and_signatures():
    public = [k for k in vars(cred_env) if not k.startswith("__")]
    assert public == [
        "os",
        "sys",
        "click",
        "update_bash_file",
        "get_license_info",
        "set_to_environ",
        "get_environ",
    ]
    empty = inspect.Parameter.empty
    for name, expected in [
        ("get_license_info", [("license_name", LICENSE)]),
        ("set_to_environ", [("variables", empty), ("value", empty)]),
        ("get_environ", []),
    ]:
        params = inspect.signature(getattr(cred_env, name)).parameters.values()
        assert [(p.name, p.default) for p in params] == expected
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


def test_imports_cleanly():
    assert imports_cleanly("valtrix.nimbra.sdk.cred_env").returncode == 0


@pytest.mark.parametrize(
    "missing", ["valtrix.nimbra.sdk.const", "valtrix.nimbra.sdk.shell_profile", "click"]
)
def test_import_fails_without_its_imports(missing):
    proc = imports_cleanly("valtrix.nimbra.sdk.cred_env", missing=missing)
    assert proc.returncode != 0
    assert f"ModuleNotFoundError: {missing}" in proc.stderr


def test_hostile_inputs(home):
    (home / ".bashrc").write_text("# rc\n")
    setup = f"import os\nos.environ['HOME'] = {str(home)!r}\n"
    run_hostile(
        "valtrix.nimbra.sdk.cred_env",
        ["get_license_info", "set_to_environ", "get_environ"],
        setup=setup,
    )
