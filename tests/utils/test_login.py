import os

import pytest

import valtrix
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.sdk import cred_env
from valtrix.nimbra.utils import login

LICENSE = "VALTRIX_LICENSE"
NOT_CONFIGURED = "当前环境未配置用户名和密码\n"


@pytest.fixture(autouse=True)
def clean_env(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv(LICENSE, raising=False)


@pytest.fixture
def logins(monkeypatch):
    """Records every zlink.init call on the module's own client object."""
    seen = []
    monkeypatch.setattr(login.zlink, "init", lambda *args, **kwargs: seen.append((args, kwargs)))
    return seen


def test_logs_in_with_both_parts(monkeypatch, capsys):
    monkeypatch.setenv(LICENSE, "user:pa:ss")
    assert login.init_zlink() is None
    assert valtrix.zlink.logged_in_user == "user"
    assert valtrix.zlink.login_count == 1
    assert capsys.readouterr().out == ""


def test_init_gets_two_positional_texts(monkeypatch, logins):
    monkeypatch.setenv(LICENSE, "用户:密码")
    login.init_zlink()
    login.init_zlink()  # nothing is kept between calls: each call logs in again
    assert logins == [(("用户", "密码"), {})] * 2


def test_unset_account_prints_once_and_does_not_log_in(logins, capsys):
    assert login.init_zlink() is None
    assert logins == []
    assert capsys.readouterr().out == NOT_CONFIGURED


@pytest.mark.parametrize("text", ["user:", ":pass", ":", "no-colon-at-all", ""])
def test_empty_part_does_not_log_in(monkeypatch, logins, capsys, text):
    monkeypatch.setenv(LICENSE, text)
    login.init_zlink()
    assert logins == []
    assert capsys.readouterr().out == (NOT_CONFIGURED if text == "" else "")


def test_login_errors_reach_the_caller(monkeypatch):
    monkeypatch.setenv(LICENSE, "user:wrong")

    def refuse(user, pw):
        raise PermissionError("account refused")

    monkeypatch.setattr(login.zlink, "init", refuse)
    with pytest.raises(PermissionError, match="account refused"):
        login.init_zlink()


@pytest.mark.parametrize(
    "result, message",
    [
        (("a", "b", "c"), "too many values to unpack (expected 2)"),
        (("a",), "not enough values to unpack (expected 2, got 1)"),
        ((), "not enough values to unpack (expected 2, got 0)"),
    ],
)
def test_result_must_unpack_into_two(monkeypatch, logins, result, message):
    monkeypatch.setattr(login, "get_license_info", lambda: result)
    with pytest.raises(ValueError) as info:
        login.init_zlink()
    assert str(info.value) == message
    assert logins == []


@pytest.mark.parametrize(
    "result, message",
    [
        (None, "cannot unpack non-iterable NoneType object"),
        (7, "cannot unpack non-iterable int object"),
    ],
)
def test_result_that_is_not_iterable(monkeypatch, logins, result, message):
    monkeypatch.setattr(login, "get_license_info", lambda: result)
    with pytest.raises(TypeError) as info:
        login.init_zlink()
    assert info.value.args == (message,)
    assert logins == []


def test_any_iterable_pair_is_unpacked(monkeypatch, logins):
    monkeypatch.setattr(login, "get_license_info", lambda: iter(["u", "p"]))
    login.init_zlink()
    assert logins == [(("u", "p"), {})]


def test_globals_are_read_at_call_time(monkeypatch):
    calls = []

    class Client:
        def init(self, user, pw):
            calls.append((user, pw))

    monkeypatch.setattr(login, "zlink", Client())
    monkeypatch.setattr(login, "get_license_info", lambda: ("u", "p"))
    login.init_zlink()
    assert calls == [("u", "p")]


def test_module_globals():
    assert login.zlink is valtrix.zlink
    assert login.get_license_info is cred_env.get_license_info
    with pytest.raises(
        TypeError, match=r"init_zlink\(\) takes 0 positional arguments but 1 was given"
    ):
        login.init_zlink(1)


def test_imports_cleanly():
    assert imports_cleanly("valtrix.nimbra.utils.login").returncode == 0


@pytest.mark.parametrize(
    "missing",
    ["valtrix.nimbra.sdk.const", "valtrix.nimbra.sdk.cred_env", "valtrix.offline_service"],
)
def test_import_fails_without_its_imports(missing):
    proc = imports_cleanly("valtrix.nimbra.utils.login", missing=missing)
    assert proc.returncode != 0
    assert f"ModuleNotFoundError: {missing}" in proc.stderr


def test_hostile_inputs(tmp_path):
    setup = f"import os\nos.environ['HOME'] = {str(tmp_path)!r}\nos.environ['VALTRIX_LICENSE'] = 'u:p'\n"
    run_hostile("valtrix.nimbra.utils.login", ["init_zlink"], setup=setup)
    assert os.environ.get(LICENSE) is None
