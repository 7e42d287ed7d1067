"""A module's state lives as long as any object of ours that reads it: a suspended coroutine resumed
by its finaliser at interpreter exit, or a function called from a finaliser then, finds it whole,
wherever the object was kept until the interpreter cleared its own state."""

import os
import subprocess
import sys
import textwrap

import pytest

# Freed bytes are filled, so that a read of freed memory fails at once instead of by luck.
FILLED = {"MALLOC_PERTURB_": "85", "PYTHONMALLOC": "malloc"}


def run_child(code, *args):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env={**os.environ, **FILLED},
    )


def assert_clean_exit(child):
    assert child.returncode == 0, child.stderr
    for mark in ("Fatal Python error", "Segmentation fault", "AddressSanitizer", "core dumped"):
        assert mark not in child.stderr


# A one-off post driven by hand until it is suspended in one of its awaits, then kept where it lives
# until exit; its finaliser closes it then. Every await of the stand-in session suspends once where it
# is told to; told to raise, the interrupted await and the response's __aexit__ (given an error) raise
# ConnectionResetError, which reaches the post's failure log. The log writes through os.write, since
# the interpreter's files may be gone by then.
SUSPENDED_POST = """
import gc, os, sys, types
import valtrix.nimbra.utils.tagged_json as earlier  # a module of ours imported before the web client
from valtrix.nimbra.utils import webclient
from valtrix.nimbra.utils.webclient import WebClient

WHERE, AT, RAISING = sys.argv[1], sys.argv[2], sys.argv[3] == "raising"


class Logger:
    def info(self, message, write=os.write, str=str):
        write(1, ("logged: " + str(message) + "\\n").encode())


class Log:
    def getLogger(self, name, logger=Logger()):
        return logger


class Step:
    def __init__(self, name, value=None):
        self.name, self.value = name, value

    def __await__(self):
        if self.name == AT:
            try:
                yield
            except GeneratorExit:
                if RAISING:
                    raise ConnectionResetError("closed at " + self.name)
                raise
        return self.value


class Response:
    async def __aenter__(self):
        return await Step("post", self)

    async def __aexit__(self, *exc):
        await Step("response exit")
        if RAISING and exc[0] is not None:
            raise ConnectionResetError("response exit")
        return False

    async def json(self):
        return await Step("json", {"ok": 1})


class Session:
    async def __aenter__(self):
        return await Step("session enter", self)

    async def __aexit__(self, *exc):
        await Step("session exit")
        return False

    def post(self, url, **kwargs):
        return Response()


webclient.system_log = Log()
webclient.aiohttp = types.SimpleNamespace(ClientSession=Session)
client = WebClient.__new__(WebClient)
client.base_url = "http://127.0.0.1:9"
body = {"a": 1}
post = client.async_post("x", json=body)
post.send(None)
assert post.cr_suspended
if WHERE == "class":
    WebClient.kept = post
elif WHERE == "function of an earlier module":
    earlier.convert_dict_to_json.kept = post
elif WHERE == "cycle through its own module":
    # the post holds its body, the body a function the web client's state keeps, that function the post
    own = WebClient.__dict__["convert_dict_keys"].__func__
    own.kept = post
    body["own"] = own
elif WHERE == "garbage cycle":
    # nothing else holds it: collected at exit before any module is cleared
    body["post"] = post
    body["self"] = body
    gc.disable()
del post, body, client
print("suspended", flush=True)
"""

AWAITS = ["session enter", "post", "json", "response exit", "session exit"]
WHERES = ["class", "function of an earlier module", "cycle through its own module", "garbage cycle"]
# What the failure log says when the post is closed while suspended in each await and told to raise.
LOGGED = {
    "session enter": "closed at session enter",
    "post": "closed at post",
    "json": "response exit",  # the read's error, replaced by the one the response's exit raises
    "response exit": "closed at response exit",
    "session exit": "closed at session exit",
}


@pytest.mark.parametrize("raising", ["raising", "quiet"])
@pytest.mark.parametrize("at", AWAITS)
@pytest.mark.parametrize("where", WHERES)
def test_a_suspended_async_post_kept_until_exit_is_closed_with_its_state_whole(where, at, raising):
    child = run_child(SUSPENDED_POST, where, at, raising)
    assert_clean_exit(child)
    lines = child.stdout.splitlines()
    assert lines[0] == "suspended"
    logged = lines[1:]
    if raising == "quiet":
        assert logged == []  # closed by GeneratorExit: nothing to log
    elif where == "garbage cycle":
        # closed while the module's globals are still there: the failure is logged as itself
        assert logged == ["logged: " + LOGGED[at]]
    else:
        # closed once the interpreter has cleared the modules' globals: the log is out of reach
        # (its logger global is None), and the post ends with that error, reported nowhere
        assert logged == []


# Functions of ours called from a finaliser that runs once the interpreter has cleared its own state
# (the object is kept on the class, which lives that long): each reads what its module kept (the
# class's own walks, to tell a call of itself) before it answers.
LATE_CALLS = """
import os
from valtrix.nimbra.utils.webclient import WebClient


class Late:
    def __del__(self, clean=WebClient.clean_nan, convert=WebClient.convert_dict_keys,
                snake=WebClient.snake_to_camel, write=os.write, repr=repr, BaseException=BaseException):
        for call, args in ((clean, (5,)), (convert, ({}, snake))):
            try:
                answer = repr(call(*args))
            except BaseException as e:
                answer = repr(e)
            write(1, (answer + "\\n").encode())


WebClient.late = Late()
"""


def test_functions_called_by_a_finaliser_at_exit_read_their_state():
    child = run_child(LATE_CALLS)
    assert_clean_exit(child)
    assert child.stdout.splitlines() == ["5", "{}"]
