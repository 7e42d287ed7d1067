import pytest

from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.sdk import relay_check

REFUSAL = "代理开头应该类似: http:// 、SOCKS4:// 或者 SOCKS5://"


@pytest.mark.parametrize(
    "uri",
    [
        "http://127.0.0.1:1080",
        "HTTP://proxy.example.com:8080",
        "socks4://10.0.0.1:1080",
        "Socks4://10.0.0.1:1080",
        "socks5://10.0.0.1:1080",
        "SOCKS5://user:pw@host:1080/path?q=1",
        "http:",
        "http://",
        "hTtP://h",
        " http://h:1",  # the parser drops leading blanks
    ],
)
def test_accepted(uri):
    assert relay_check.verify_proxy_uri(uri) is True
    assert relay_check.verify_proxy_uri(proxy_uri=uri) is True


@pytest.mark.parametrize(
    "uri",
    [
        "https://127.0.0.1:1080",
        "socks5h://127.0.0.1:1080",
        "socks://127.0.0.1:1080",
        "ftp://host:21",
        "127.0.0.1:1080",  # no scheme at all
        "localhost:1080",  # the host name reads as the scheme
        "proxy.example.com:8080",
        "//127.0.0.1:1080",
        "",
        "http ://h:1",
    ],
)
def test_refused(uri):
    with pytest.raises(ValueError) as info:
        relay_check.verify_proxy_uri(uri)
    assert info.value.args == (REFUSAL,)


def test_urlparse_is_read_at_call_time(monkeypatch):
    class Parsed:
        scheme = "socks4"

    monkeypatch.setattr(relay_check, "urlparse", lambda uri: Parsed())
    assert relay_check.verify_proxy_uri("anything") is True


def test_module_global_and_arity():
    from six.moves.urllib.parse import urlparse

    assert relay_check.urlparse is urlparse
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'proxy_uri'"):
        relay_check.verify_proxy_uri()


def test_imports_cleanly():
    assert imports_cleanly("valtrix.nimbra.sdk.relay_check").returncode == 0


def test_import_fails_without_six():
    proc = imports_cleanly("valtrix.nimbra.sdk.relay_check", missing="six")
    assert proc.returncode != 0
    assert "ModuleNotFoundError: six" in proc.stderr


def test_hostile_inputs():
    run_hostile("valtrix.nimbra.sdk.relay_check", ["verify_proxy_uri"])
