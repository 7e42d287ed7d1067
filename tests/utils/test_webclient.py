import asyncio
import atexit
import collections.abc
import gc
import inspect
import math
import pathlib
import queue
import re
import subprocess
import sys
import threading
import time
import types
import urllib.parse
import weakref

import aiohttp
import numpy as np
import pytest
import requests
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.utils import logger as platform_logger
from valtrix.nimbra.utils import webclient
from valtrix.nimbra.utils.webclient import WebClient

MODULE = "valtrix.nimbra.utils.webclient"
SERVER_SCRIPT = pathlib.Path(__file__).with_name("webclient_server.py")


# ---- the local server ---------------------------------------------------------------------------


class Server:
    def __init__(self, proc, scheme, port):
        self.proc = proc
        self.url = f"{scheme}://127.0.0.1:{port}"
        self.port = port

    def requests(self):
        return requests.get(self.url + "/__requests", timeout=10).json()

    def paths(self):
        return [r["path"] for r in self.requests()]

    def reset(self):
        requests.post(self.url + "/__reset", timeout=10)

    def wait_for(self, count, timeout=15.0):
        """The recorded requests, once there are at least `count` of them."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.requests()
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.05)


def start_server(*args):
    proc = subprocess.Popen(
        [sys.executable, str(SERVER_SCRIPT), *args], stdout=subprocess.PIPE, text=True
    )
    line = proc.stdout.readline()
    if not line.strip():
        proc.kill()
        proc.wait()
        raise RuntimeError("the test server did not start")
    return proc, int(line)


def stop_server(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def http_server():
    proc, port = start_server()
    yield Server(proc, "http", port)
    stop_server(proc)


@pytest.fixture
def server(http_server):
    http_server.reset()
    return http_server


@pytest.fixture(scope="module")
def tls_server():
    """An HTTPS server whose certificate is self-signed (a test file), so no client may trust it."""
    pem = str(pathlib.Path(__file__).with_name("webclient_selfsigned.pem"))
    proc, port = start_server(pem, pem)
    server = Server(proc, "https", port)
    server.cert = pem
    yield server
    stop_server(proc)


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 that nothing listens on."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- logs and clients ---------------------------------------------------------------------------


def lines(handler, channel=None):
    return [
        (r.channel, r.level_name, r.message)
        for r in handler.records
        if channel is None or r.channel == channel
    ]


def texts(handler, channel=None):
    return [str(m) for _, _, m in lines(handler, channel)]


def wait_until(predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture
def clients():
    """Make clients; every one still running is shut down at the end of the test."""
    made = []

    def make(base_url, cls=WebClient, **kwargs):
        client = cls(base_url, **kwargs)
        made.append(client)
        return client

    yield make
    for client in made:
        if client._work_thread.is_alive() and not client._shutdown_event.is_set():
            client.no_run_quit()
            client.shutdown()


# ---- module body --------------------------------------------------------------------------------


def test_module_body():
    import re

    assert webclient.re is re and webclient.aiohttp is aiohttp and webclient.asyncio is asyncio
    assert webclient.requests is requests and webclient.Queue is queue.Queue
    assert webclient.np is np and webclient.threading is threading and webclient.atexit is atexit
    assert webclient.system_log is platform_logger.system_log
    assert webclient.user_system_log is platform_logger.user_system_log
    assert not hasattr(webclient, "__all__")
    assert WebClient.__bases__ == (object,)
    assert WebClient.__module__ == MODULE and WebClient.__qualname__ == "WebClient"
    members = [k for k in vars(WebClient) if not k.startswith("__") or k == "__init__"]
    assert members == [
        "__init__", "get", "post", "async_post", "convert_dict_keys", "camel_to_snake",
        "snake_to_camel", "clean_nan", "_run_event_loop", "submit_request", "no_run_quit",
        "shutdown", "_atexit_shutdown", "_async_shutdown", "_cleanup_resources",
    ]  # fmt: skip
    for name in ("convert_dict_keys", "camel_to_snake", "snake_to_camel", "clean_nan"):
        assert isinstance(vars(WebClient)[name], staticmethod)
    assert asyncio.iscoroutinefunction(WebClient.async_post)
    assert asyncio.iscoroutinefunction(WebClient._async_shutdown)


@pytest.mark.parametrize(
    "name, params, doc",
    [
        ("__init__", "(self, base_url, backtest=True)", None),
        ("get", "(self, endpoint, params=None)", "发送 GET 请求"),
        ("post", "(self, endpoint, data=None, json=None, need_convert=False)", "发送 POST 请求"),
        ("async_post", "(self, endpoint, data=None, json=None, need_convert=False)",
         "异步发送 POST 请求"),
        ("convert_dict_keys", "(data, conversion_func)",
         ("递归转换字典的键\n:param data: 原始字典\n:param conversion_func: 转换函数，例如 "
          "snake_to_camel 或 camel_to_snake\n:return: 转换后的字典")),
        ("camel_to_snake", "(name)", "驼峰命名转蛇形命名"),
        ("snake_to_camel", "(name)", "蛇形命名转驼峰命名"),
        ("clean_nan", "(obj)", None),
        ("_run_event_loop", "(self)", "在工作线程中运行事件循环"),
        ("submit_request", "(self, endpoint, data=None, json=None, need_convert=False)",
         "提交请求（线程安全）"),
        ("no_run_quit", "(self)", None),
        ("shutdown", "(self)", "优雅关闭"),
        ("_atexit_shutdown", "(self)", "程序退出时的关闭处理"),
        ("_async_shutdown", "(self)", "异步关闭逻辑"),
        ("_cleanup_resources", "(self)", "清理资源"),
    ],
)  # fmt: skip
def test_signatures_and_docs(name, params, doc):
    member = getattr(WebClient, name)
    assert str(inspect.signature(member)) == params
    assert member.__doc__ == doc
    assert member.__module__ == MODULE and member.__qualname__ == "WebClient." + name


def test_imports_cleanly_and_needs_its_imports():
    assert imports_cleanly(MODULE).returncode == 0
    for missing in ("aiohttp", "requests", "valtrix.nimbra.utils.logger"):
        proc = imports_cleanly(MODULE, missing=missing)
        assert proc.returncode != 0 and "ModuleNotFoundError" in proc.stderr


def test_import_creates_no_thread_or_loop():
    code = (
        "import threading, atexit, aiohttp, requests, numpy, valtrix.nimbra.utils.logger\n"
        "n = atexit._ncallbacks()\n"
        f"import {MODULE}\n"
        "assert threading.active_count() == 1, threading.enumerate()\n"
        "assert atexit._ncallbacks() == n\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=False
    )
    assert proc.returncode == 0, proc.stderr


# ---- construction -------------------------------------------------------------------------------


def test_constructor_fields_thread_and_hook(server, clients):
    before = atexit._ncallbacks()
    base = object()  # kept as given, never normalised
    client = clients(base)
    assert list(vars(client)) == [
        "base_url", "_loop", "_request_queue", "_shutdown_event", "_task_completed_event",
        "_session", "_work_thread",
    ]  # fmt: skip
    assert client.base_url is base
    assert isinstance(client._request_queue, queue.Queue) and client._request_queue.maxsize == 0
    assert not client._shutdown_event.is_set() and not client._task_completed_event.is_set()
    thread = client._work_thread
    assert thread.daemon and thread.is_alive()
    assert atexit._ncallbacks() == before + 1
    assert wait_until(lambda: client._loop is not None and client._session is not None)
    assert isinstance(client._loop, asyncio.AbstractEventLoop)
    session = client._session
    assert isinstance(session, aiohttp.ClientSession)
    assert session.timeout.total == 30
    connector = session.connector
    assert connector.limit == 0 and connector.force_close and connector.use_dns_cache
    assert connector._cleanup_closed_disabled is False
    assert clients("http://x", backtest=False).base_url == "http://x"


def test_each_client_has_its_own_worker(server, clients):
    a, b = clients(server.url), clients(server.url)
    assert a._work_thread is not b._work_thread
    assert wait_until(lambda: a._loop is not None and b._loop is not None)
    assert a._loop is not b._loop


# ---- queued posts -------------------------------------------------------------------------------


def test_batch_posted_in_order_with_bodies_unchanged(server, clients, logs):
    client = clients(server.url)
    bodies = [
        {"market_code": "000001.XSHE", "n": i, "x": [1.5, {"inner_key": None}]} for i in range(3)
    ]
    for i, body in enumerate(bodies):
        client.submit_request(f"/batch/{i}", data={"never": "sent"}, json=body, need_convert=i == 2)
        assert not client._task_completed_event.is_set()
    assert client._task_completed_event.wait(15)
    got = server.requests()
    assert [r["path"] for r in got] == ["/batch/0", "/batch/1", "/batch/2"]
    assert [
        r["json"] for r in got
    ] == bodies  # snake_case keys kept: queued bodies are not converted
    assert all(r["method"] == "POST" and "never" not in r["body"] for r in got)
    assert lines(logs, "system_log") == []


def test_only_the_final_answer_is_read(server, clients, logs):
    # A plain-text answer fails only where the body is decoded as JSON: the batch's last request.
    client = clients(server.url)
    for i in range(3):
        client.submit_request("/text", json={"i": i}, need_convert=i == 2)
    assert client._task_completed_event.wait(15)
    assert len(server.requests()) == 3
    errors = texts(logs, "system_log")
    assert len(errors) == 1
    assert errors[0].startswith("_process_queue post exception: ")
    assert "unexpected mimetype: text/plain" in errors[0]


def test_flag_on_an_item_taken_while_others_wait_is_not_final(server, clients):
    client = clients(server.url)
    client.submit_request("/slow?delay=0.8", json={"first": True})
    time.sleep(0.3)  # the worker is busy with the slow post while the next two wait
    client.submit_request("/flagged", json={"n": 1}, need_convert=True)
    client.submit_request("/after", json={"n": 2})
    assert len(server.wait_for(3)) == 3
    time.sleep(0.5)
    assert not client._task_completed_event.is_set()
    client.submit_request("/last", json={"n": 3}, need_convert=True)
    assert client._task_completed_event.wait(15)
    assert server.paths() == ["/slow", "/flagged", "/after", "/last"]


def test_item_without_body_is_dropped(server, clients):
    client = clients(server.url)
    client.submit_request("/dropped", data={"a": 1}, json=None, need_convert=True)
    client.submit_request("/kept", json={})
    assert len(server.wait_for(1)) == 1
    time.sleep(0.3)
    assert server.paths() == ["/kept"]
    assert not client._task_completed_event.is_set()


def test_endpoint_is_glued_to_the_base_url(server, clients):
    client = clients(server.url + "/api")
    client.submit_request("v1", json={"a": 1}, need_convert=True)
    client.submit_request(7, json={"a": 2}, need_convert=True)  # the endpoint's text
    assert client._task_completed_event.wait(15)
    time.sleep(0.3)
    assert server.paths() == ["/apiv1", "/api7"]


def test_submit_before_the_loop_runs(server, clients):
    client = clients(server.url)
    client.submit_request("/early", json={"early": 1}, need_convert=True)
    assert client._task_completed_event.wait(15)
    assert server.paths() == ["/early"]


def test_submit_from_many_threads(server, clients):
    client = clients(server.url)
    workers = [
        threading.Thread(
            target=lambda t=t: [
                client.submit_request(f"/t{t}/{i}", json={"i": i}) for i in range(5)
            ]
        )
        for t in range(4)
    ]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    got = server.wait_for(20)
    assert sorted(r["path"] for r in got) == sorted(
        f"/t{t}/{i}" for t in range(4) for i in range(5)
    )
    for t in range(4):  # each thread's posts keep their order
        mine = [r["json"]["i"] for r in got if r["path"].startswith(f"/t{t}/")]
        assert mine == list(range(5))


def test_server_error_and_refused_connection_are_logged_and_the_worker_goes_on(
    server, clients, closed_port, logs
):
    client = clients(server.url)
    client.submit_request("/fail500", json={"a": 1}, need_convert=True)
    assert client._task_completed_event.wait(15)
    client.submit_request("/fine", json={"a": 2}, need_convert=True)
    assert wait_until(lambda: server.paths() == ["/fail500", "/fine"])
    errors = texts(logs, "system_log")
    assert len(errors) == 1 and errors[0].startswith("_process_queue post exception: 500, ")

    refused = clients(f"http://127.0.0.1:{closed_port}")
    refused.submit_request("/a", json={"a": 1})
    refused.submit_request("/b", json={"b": 1}, need_convert=True)
    assert refused._task_completed_event.wait(15)
    errors = [t for t in texts(logs, "system_log") if "Cannot connect" in t]
    assert len(errors) == 2
    assert all(
        t.startswith("_process_queue post exception: Cannot connect to host") for t in errors
    )


def test_no_run_quit_sets_the_batch_end(server, clients):
    client = clients(server.url)
    assert client.no_run_quit() is None
    assert client._task_completed_event.is_set()
    assert client._work_thread.is_alive()


def test_worker_failure_ends_the_worker(server, clients, logs):
    client = clients(server.url)
    assert wait_until(lambda: client._session is not None)
    session, stop = client._session, client._shutdown_event

    class Broken:
        def is_set(self):
            raise RuntimeError("event broke")

    client._shutdown_event = Broken()
    client._work_thread.join(15)
    client._shutdown_event = stop
    assert not client._work_thread.is_alive()
    assert "_process_queue event_loop error: event broke" in texts(logs, "system_log")
    assert client._task_completed_event.is_set()
    assert session.closed  # the clean-up closed it on the stopped loop
    assert not client._loop.is_running() and not client._loop.is_closed()
    before = len(logs.records)
    assert client.shutdown() is None  # nothing runs any more: nothing happens
    assert len(logs.records) == before


class FakeSession:
    """A session double: `closed` turns true at once, the close itself ends after `close_delay`;
    with `close_error`, calling `close` raises it."""

    def __init__(self, close_delay=0.0, close_error=None):
        self.closed = False
        self.close_delay = close_delay
        self.close_error = close_error

    def close(self):
        if self.close_error is not None:
            raise self.close_error  # at the call, before any coroutine exists
        self.closed = True
        return asyncio.sleep(self.close_delay)


def fake_aiohttp(session=None, connector_error=None):
    def connector(**kwargs):
        if connector_error is not None:
            raise connector_error
        return object()

    return types.SimpleNamespace(
        TCPConnector=connector,
        ClientTimeout=lambda **kwargs: object(),
        ClientSession=lambda **kwargs: session,
    )


def test_a_failing_connector_is_logged_as_itself(clients, logs, monkeypatch):
    monkeypatch.setattr(webclient, "aiohttp", fake_aiohttp(connector_error=OSError("no sockets")))
    client = clients("http://127.0.0.1:9")
    client._work_thread.join(15)
    assert not client._work_thread.is_alive()
    assert texts(logs, "system_log") == ["_process_queue event_loop error: no sockets"]
    assert client._task_completed_event.is_set()


def test_a_failing_close_in_the_clean_up_is_logged_as_itself(clients, logs, monkeypatch):
    broken = RuntimeError("close broke")
    monkeypatch.setattr(webclient, "aiohttp", fake_aiohttp(FakeSession(close_error=broken)))
    client = clients("http://127.0.0.1:9")
    assert wait_until(lambda: client._session is not None)

    class Broken:
        def is_set(self):
            raise RuntimeError("event broke")

    stop, client._shutdown_event = client._shutdown_event, Broken()
    client._work_thread.join(15)
    client._shutdown_event = stop
    records = [r for r in logs.records if r.channel == "system_log"]
    assert [r.message for r in records] == [
        "_process_queue event_loop error: event broke",
        "_cleanup_resources exception: ",
    ]
    assert records[1].args == (broken,)


def test_shutdown_ends_when_the_session_finishes_closing_after_it_reports_closed(
    clients, logs, monkeypatch
):
    session = FakeSession(close_delay=2.5)
    monkeypatch.setattr(webclient, "aiohttp", fake_aiohttp(session))
    client = clients("http://127.0.0.1:9")
    assert wait_until(lambda: client._loop is not None and client._loop.is_running())
    client.no_run_quit()
    started = time.monotonic()
    client.shutdown()
    assert time.monotonic() - started < 15
    assert "shutdown timeout..." not in texts(logs)
    assert session.closed and client._shutdown_event.is_set()
    assert not client._work_thread.is_alive()


# ---- shutdown -----------------------------------------------------------------------------------


def test_shutdown_drains_the_queue_then_closes_the_session(server, clients, logs):
    client = clients(server.url)
    assert wait_until(lambda: client._session is not None)
    session = client._session
    for i in range(4):
        client.submit_request("/slow?delay=0.2", json={"i": i}, need_convert=i == 3)
    assert client.shutdown() is None
    assert [r["json"]["i"] for r in server.requests()] == [0, 1, 2, 3]
    assert session.closed and client._shutdown_event.is_set()
    assert not client._work_thread.is_alive()
    assert not any("post exception" in t for t in texts(logs))
    info = texts(logs, "user_system_log")
    assert info == ["shutdown close session......", "shutdown end..."]
    assert client._request_queue.unfinished_tasks == 0
    before = len(logs.records)
    client.shutdown()  # a second one finds no running loop
    client._atexit_shutdown()  # and the at-exit hook sees the shutdown done
    assert len(logs.records) == before


def test_posts_of_a_later_batch_are_not_lost_at_shutdown(server, clients, logs):
    client = clients(server.url)
    client.submit_request("/first", json={"batch": 1}, need_convert=True)
    assert client._task_completed_event.wait(15)
    # A new batch: the end of the first one must not let shutdown cut these off.
    client.submit_request("/slow?delay=0.5", json={"batch": 2, "i": 0})
    client.submit_request("/slow?delay=0.5", json={"batch": 2, "i": 1}, need_convert=True)
    client.shutdown()
    assert [r["json"] for r in server.requests()] == [
        {"batch": 1},
        {"batch": 2, "i": 0},
        {"batch": 2, "i": 1},
    ]
    assert not any("exception" in t for t in texts(logs))
    assert not client._work_thread.is_alive()


def test_final_item_posted_before_submit_returns_still_ends_the_batch(server, clients):
    # On a slow caller the worker can take and post the final item before submit_request goes on;
    # the batch it ended must stay ended, or the next shutdown waits out its whole time-out.
    client = clients(server.url)
    queue = client._request_queue
    real_put = queue.put

    def put(item, *args, **kwargs):
        real_put(item, *args, **kwargs)
        assert client._task_completed_event.wait(15)  # posted and ended before submit goes on

    queue.put = put
    client.submit_request("/only", json={"a": 1}, need_convert=True)
    assert client._task_completed_event.is_set()
    started = time.monotonic()
    client.shutdown()
    assert time.monotonic() - started < 20
    assert [r["json"] for r in server.requests()] == [{"a": 1}]


def test_shutdown_right_after_construction_stops_the_worker(server, clients, monkeypatch):
    real = asyncio.new_event_loop

    def slow_loop():
        time.sleep(0.5)  # the worker has no loop yet when shutdown is called
        return real()

    monkeypatch.setattr(asyncio, "new_event_loop", slow_loop)
    client = clients(server.url)
    client.submit_request("/early", json={"a": 1}, need_convert=True)
    assert client._loop is None
    client.shutdown()
    assert not client._work_thread.is_alive()
    assert client._shutdown_event.is_set() and client._session.closed
    assert server.paths() == ["/early"]


def test_no_run_quit_then_shutdown_on_an_idle_client(server, clients, logs):
    client = clients(server.url)
    assert wait_until(lambda: client._loop is not None and client._loop.is_running())
    client.no_run_quit()
    started = time.monotonic()
    client.shutdown()
    assert time.monotonic() - started < 10
    assert not client._work_thread.is_alive()
    assert "shutdown timeout..." not in texts(logs)


def test_the_at_exit_hook_holds_the_client_weakly(server):
    client = WebClient(server.url)
    client.no_run_quit()
    client.shutdown()
    ref = weakref.ref(client)
    del client
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("in_a_cycle", [False, True], ids=["freed", "collected-in-a-cycle"])
def test_a_freed_client_closes_its_stopped_loop(server, in_a_cycle):
    client = WebClient(server.url)
    client.no_run_quit()
    client.shutdown()  # waits for the worker's loop to start, then stops it
    assert not client._work_thread.is_alive()
    loop = client._loop
    assert not loop.is_running() and not loop.is_closed()  # open as long as the client lives
    if in_a_cycle:
        client.me = client
    del client
    gc.collect()
    assert loop.is_closed()


class AtExitList:
    """The at-exit list as atexit keeps it: unregister removes every hook equal to the one given."""

    def __init__(self):
        self.hooks = []

    def register(self, hook):
        self.hooks.append(hook)
        return hook

    def unregister(self, hook):
        self.hooks = [h for h in self.hooks if h != hook]


def test_the_at_exit_hook_is_removed_once_shut_down(server, monkeypatch):
    hooks = AtExitList()
    monkeypatch.setattr(webclient, "atexit", hooks)
    client = WebClient(server.url)
    assert len(hooks.hooks) == 1
    client.no_run_quit()
    client.shutdown()
    assert hooks.hooks == []


def test_the_at_exit_hook_of_a_freed_client_is_removed(monkeypatch):
    def no_loop():
        raise RuntimeError("no loop")

    hooks = AtExitList()
    monkeypatch.setattr(webclient, "atexit", hooks)
    monkeypatch.setattr(asyncio, "new_event_loop", no_loop)
    monkeypatch.setattr(threading, "excepthook", lambda args: None)  # the worker's failure
    client = WebClient("http://127.0.0.1:9")
    client._work_thread.join(15)
    assert len(hooks.hooks) == 1
    del client
    gc.collect()
    assert hooks.hooks == []


def test_a_client_held_by_its_own_coroutine_is_collected(server):
    import warnings

    client = WebClient(server.url)
    client.no_run_quit()
    client.shutdown()
    ref = weakref.ref(client)
    client.pending = client.async_post("x")
    del client
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the coroutine was never awaited
        gc.collect()
    assert ref() is None


# A leaked session or connection shows as a ResourceWarning, or as an error that the event loop's
# exception handler logs on the "asyncio" logger, whatever words the library chooses: both are
# marked on stderr.
LEAK_MARKS = (
    "import logging, sys, warnings\n"
    "class Mark(logging.Handler):\n"
    "    def emit(self, record):\n"
    "        print('ASYNCIO-ERROR', record.getMessage(), file=sys.stderr)\n"
    "logging.getLogger('asyncio').addHandler(Mark(logging.ERROR))\n"
    "warnings.simplefilter('always', ResourceWarning)\n"
    "shown = warnings.showwarning\n"
    "def show(message, category, *args, **kwargs):\n"
    "    if issubclass(category, ResourceWarning):\n"
    "        print('RESOURCE-WARNING', message, file=sys.stderr)\n"
    "    shown(message, category, *args, **kwargs)\n"
    "warnings.showwarning = show\n"
)


def test_at_exit_shutdown_in_a_child_process(server):
    code = (
        "import logbook\n"
        "logbook.StderrHandler().push_application()\n"
        + LEAK_MARKS
        + "from valtrix.nimbra.utils.webclient import WebClient\n"
        f"client = WebClient({server.url!r})\n"
        "for i in range(3):\n"
        "    client.submit_request('/exit/%d' % i, json={'i': i}, need_convert=i == 2)\n"
    )
    started = time.monotonic()
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=90, check=False
    )
    elapsed = time.monotonic() - started
    assert proc.returncode == 0, proc.stderr
    assert elapsed < 20
    assert server.paths() == ["/exit/0", "/exit/1", "/exit/2"]
    assert proc.stderr.count("shutdown close session......") == 1
    assert proc.stderr.count("shutdown end...") == 1
    assert "Traceback" not in proc.stderr
    assert "RESOURCE-WARNING" not in proc.stderr and "ASYNCIO-ERROR" not in proc.stderr


def test_at_exit_without_a_batch_end_times_out_and_still_exits(server):
    # The worker is still running when the interpreter finalises: the process must end cleanly.
    code = (
        "import logbook\n"
        "logbook.StderrHandler().push_application()\n"
        + LEAK_MARKS
        + "from valtrix.nimbra.utils.webclient import WebClient\n"
        f"client = WebClient({server.url!r})\n"
        "client.submit_request('/unfinished', json={'a': 1})\n"
    )
    started = time.monotonic()
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=False
    )
    elapsed = time.monotonic() - started
    assert proc.returncode == 0, proc.stderr
    assert 60 <= elapsed < 90
    assert (
        proc.stderr.count("shutdown timeout...") == 1 and proc.stderr.count("shutdown end...") == 1
    )
    assert server.paths() == ["/unfinished"]


# ---- direct requests ----------------------------------------------------------------------------


def test_get_joins_with_a_slash_and_sends_the_parameters(server, clients):
    client = clients(server.url + "/")
    response = client.get("path", params={"code": "000001.XSHE", "n": 3})
    assert isinstance(response, requests.Response) and response.status_code == 200
    got = server.requests()
    assert got[-1]["method"] == "GET" and got[-1]["path"] == "//path"  # nothing normalised
    assert got[-1]["query"] == "code=000001.XSHE&n=3"
    client.get("/path")
    assert server.paths()[-1] == "///path"
    assert client.get("fail500").status_code == 500  # an error status is no failure
    assert server.paths()[-1] == "//fail500"


def test_post_glues_the_endpoint_and_converts_on_request(server, clients):
    client = clients(server.url + "/api")
    body = {"market_code": "000001.XSHE", "last_price": float("nan"), "rows": [{"bid_vol": 1}]}
    response = client.post("/v1", json=body, need_convert=True)
    assert response.status_code == 200
    last = server.requests()[-1]
    assert last["path"] == "/api/v1"
    assert last["json"] == {"marketCode": "000001.XSHE", "lastPrice": None, "rows": [{"bidVol": 1}]}
    assert math.isnan(body["last_price"]) and "market_code" in body  # the argument is unchanged

    client.post("v2", data={"form_key": "1"})
    last = server.requests()[-1]
    assert last["path"] == "/apiv2" and last["body"] == "form_key=1"
    for empty in (None, {}, []):
        client.post("/v3", json=empty, need_convert=True)
        assert server.requests()[-1]["body"] == ("" if empty is None else str(empty))
    response = client.post("/fail500", json={"a": 1})
    assert response.status_code == 500


def test_direct_requests_use_a_finite_timeout(monkeypatch):
    seen = []

    def spy(url, **kwargs):
        seen.append(kwargs)
        return "response"

    monkeypatch.setattr(webclient, "requests", types.SimpleNamespace(get=spy, post=spy))
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"
    assert client.get("x") == "response" and client.post("/y") == "response"
    assert [sorted(k) for k in seen] == [["params", "timeout"], ["data", "json", "timeout"]]
    assert all(0 < k["timeout"] < math.inf for k in seen)


def test_async_post_returns_the_answer(server, clients):
    client = clients(server.url)
    body = {"market_code": "000001.XSHE", "last_price": float("nan")}
    answer = asyncio.run(client.async_post("path", json=body, need_convert=True))
    assert answer == {"ok": True, "path": "/path", "seq": 1}
    last = server.requests()[-1]
    assert last["path"] == "/path"
    assert last["body"] == '{"marketCode": "000001.XSHE", "lastPrice": NaN}'  # NaN not cleaned


def test_async_post_inside_tasks_and_from_other_threads(server, clients):
    client = clients(server.url)

    async def main():
        task = asyncio.create_task(client.async_post("a", json={"k": 1}))
        direct = await client.async_post("b", json={"k": 2})
        return direct, await task

    direct, tasked = asyncio.run(main())
    assert direct["path"] == "/b" and tasked["path"] == "/a"

    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever)
    runner.start()
    try:
        future = asyncio.run_coroutine_threadsafe(client.async_post("c", json={"k": 3}), loop)
        assert future.result(timeout=15)["path"] == "/c"
    finally:
        loop.call_soon_threadsafe(loop.stop)
        runner.join()
        loop.close()


class _Response:
    """A response double for `async with session.post(...) as response`: `json` answers or raises
    `read_error`; `__aexit__` records what it was given, then raises `exit_error` or returns
    `suppress`."""

    def __init__(self, read_error=None, exit_error=None, suppress=False):
        self.read_error, self.exit_error, self.suppress = read_error, exit_error, suppress
        self.exit_args = None

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.exit_args = exc
        if self.exit_error is not None:
            raise self.exit_error
        return self.suppress

    async def json(self):
        if self.read_error is not None:
            raise self.read_error
        return {"ok": 1}


class _Session:
    """A session double whose post answers with `response`; it records its own `__aexit__`."""

    def __init__(self, response):
        self.response = response
        self.exit_args = None

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.exit_args = exc
        return False

    def post(self, url, **kwargs):
        return self.response


@pytest.mark.parametrize(
    "read_fails, exit_fails, suppress, logged",
    [
        (False, False, False, None),
        (True, False, False, "read"),
        (True, False, True, None),  # __aexit__ swallows the read's error
        (True, True, False, "exit"),
        (False, True, False, "exit"),
    ],
    ids=["answered", "read fails", "suppressed", "exit fails after read", "exit fails"],
)
def test_async_post_enters_and_leaves_its_contexts_as_async_with_does(
    logs, monkeypatch, read_fails, exit_fails, suppress, logged
):
    errors = {"read": ValueError("bad body"), "exit": KeyError("exit broke")}
    response = _Response(
        read_error=errors["read"] if read_fails else None,
        exit_error=errors["exit"] if exit_fails else None,
        suppress=suppress,
    )
    session = _Session(response)
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=lambda: session))
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"
    answer = asyncio.run(client.async_post("x", json={"a": 1}))
    assert answer == ({"ok": 1} if not (read_fails or exit_fails) else None)
    if read_fails:
        exc_type, exc, tb = response.exit_args
        assert exc_type is ValueError and exc is errors["read"]
        assert tb is not None and tb is exc.__traceback__
    else:
        assert response.exit_args == (None, None, None)
    # The session is left as the response left: with the error that came through, or cleanly.
    if logged is None:
        assert session.exit_args == (None, None, None)
        assert [r.msg for r in logs.records] == []
    else:
        assert session.exit_args[1] is errors[logged]
        assert [r.msg for r in logs.records if r.channel == "webclient"] == [errors[logged]]
    if read_fails and exit_fails:
        # raised while the read's error was being handled
        assert errors["exit"].__context__ is errors["read"]


class _SyncFailures(_Response):
    """A response whose `json` fails before any await: it raises when called, or answers with what
    cannot be awaited."""

    def __init__(self, how):
        super().__init__()
        self.how = how

    def json(self):
        if self.how == "raises":
            raise LookupError("no body")
        return 5


class _PostRaises(_Session):
    def post(self, url, **kwargs):
        raise LookupError("no post")


@pytest.mark.parametrize("where", ["post raises", "json raises", "json not awaitable"])
def test_a_failure_before_the_first_await_of_a_context_reaches_its_exit(logs, monkeypatch, where):
    """What fails while the body of an `async with` makes its awaitable is seen by that context's
    __aexit__ and then by the session's, as a Python body's failure is."""
    response = _SyncFailures("raises" if where == "json raises" else "value")
    session = (_PostRaises if where == "post raises" else _Session)(response)
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=lambda: session))
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"
    assert asyncio.run(client.async_post("x", json={"a": 1})) is None
    error = session.exit_args[1]
    expected = TypeError if where == "json not awaitable" else LookupError
    assert type(error) is expected and session.exit_args[0] is expected
    if where == "post raises":
        assert response.exit_args is None  # never entered
    else:
        assert response.exit_args[1] is error
    assert [r.msg for r in logs.records if r.channel == "webclient"] == [error]


def test_async_post_refuses_an_answer_that_is_no_async_context_manager(logs, monkeypatch):
    session = _Session(object())
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=lambda: session))
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"
    assert asyncio.run(client.async_post("x", json={"a": 1})) is None
    (logged,) = [r.msg for r in logs.records if r.channel == "webclient"]
    assert type(logged) is TypeError
    assert str(logged) == (
        "'object' object does not support the asynchronous context manager protocol"
    )
    assert session.exit_args[1] is logged


def test_direct_failures_are_logged_and_answered_with_none(server, clients, closed_port, logs):
    client = clients(server.url)
    assert asyncio.run(client.async_post("fail500", json={"a": 1})) is None
    record = [r for r in logs.records if r.channel == "webclient"][-1]
    assert record.level_name == "INFO"
    assert isinstance(record.msg, aiohttp.ContentTypeError)  # the exception itself is the message

    refused = clients(f"http://127.0.0.1:{closed_port}")
    assert refused.get("x") is None and refused.post("/x", json={"a": 1}) is None
    assert asyncio.run(refused.async_post("x")) is None
    errors = texts(logs, "system_log")
    assert errors[0].startswith("webclient get excepion: ")
    assert errors[1].startswith("webclient post excepion: ")
    assert "Connection refused" in errors[0] and "Connection refused" in errors[1]
    assert "Cannot connect to host" in texts(logs, "webclient")[-1]

    assert client.post("/x", json={"bad key": 1, 3: 2}, need_convert=True) is None
    assert texts(logs, "system_log")[-1] == (
        "webclient post excepion: 'int' object has no attribute 'split'"
    )


class _ClosedLog:
    """A logger whose error() fails; it keeps the exception being handled when it was called."""

    def error(self, *args):
        self.handled = sys.exc_info()[1]
        raise LookupError("log closed")


def _python_get(requests, log, url):
    """The direct get's except clause as Python code."""
    try:
        return requests.get(url, params=None, timeout=10)
    except Exception as e:  # noqa: BLE001 - the method's own clause
        log.error("webclient get excepion: " + str(e))
        return None


@pytest.mark.parametrize("run", ["ours", "python"])
def test_logging_error_of_a_direct_failure_keeps_the_failure_as_context(monkeypatch, run):
    def refuse(*args, **kwargs):
        raise ConnectionError("refused")

    requests = types.SimpleNamespace(get=refuse)
    log = _ClosedLog()
    monkeypatch.setattr(webclient, "requests", requests)
    monkeypatch.setattr(webclient, "system_log", log)
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"
    with pytest.raises(LookupError) as info:
        if run == "ours":
            client.get("x")
        else:
            _python_get(requests, log, "http://127.0.0.1:9/x")
    context = info.value.__context__
    assert type(context) is ConnectionError and context.args == ("refused",)
    assert log.handled is context


class _StoppedLoop:
    """An event loop whose run is ended by an error that is no Exception."""

    def run_until_complete(self, worker):
        if hasattr(worker, "close"):
            worker.close()
        raise KeyboardInterrupt("stopped")

    def close(self):
        pass


def _python_run_event_loop(loop, cleanup):
    """The worker's run and its clean-up as Python code."""
    try:
        try:
            loop.run_until_complete(None)
        except Exception as e:  # noqa: BLE001 - the worker's own clause
            print(e)
    finally:
        cleanup()


@pytest.mark.parametrize("run", ["ours", "python"])
def test_clean_up_error_after_a_stopped_run_keeps_the_stop_as_context(monkeypatch, run):
    seen = []

    def cleanup():
        seen.append(sys.exc_info()[1])
        raise LookupError("clean-up failed")

    loop = _StoppedLoop()
    monkeypatch.setattr(
        webclient,
        "asyncio",
        types.SimpleNamespace(new_event_loop=lambda: loop, set_event_loop=lambda loop: None),
    )
    client = WebClient.__new__(WebClient)
    client._cleanup_resources = cleanup
    with pytest.raises(LookupError) as info:
        if run == "ours":
            client._run_event_loop()
        else:
            _python_run_event_loop(loop, cleanup)
    stop = info.value.__context__
    assert type(stop) is KeyboardInterrupt and stop.args == ("stopped",)
    assert seen == [stop]


HOST_CHANGES = [
    ("{base}", "@evil.example/x"),
    ("{base}", ".evil.example/x"),
    ("{base}", ":1/x"),
    ("{base}", "x"),
    ("http:", "//evil.example/x"),
]


@pytest.mark.parametrize("base, endpoint", HOST_CHANGES)
def test_endpoint_cannot_change_the_host_of_post_and_queued_posts(server, clients, base, endpoint):
    client = clients(base.format(base=server.url))
    with pytest.raises(ValueError, match="another host"):
        client.post(endpoint, json={"a": 1})
    with pytest.raises(ValueError, match="another host"):
        client.submit_request(endpoint, json={"a": 1}, need_convert=True)
    assert client._request_queue.empty()
    assert server.requests() == []


@pytest.mark.parametrize(
    "base, endpoint", [("http:", "/evil.example/x"), ("http:/", "evil.example")]
)
def test_endpoint_cannot_change_the_host_of_get_and_async_post(clients, base, endpoint):
    client = clients(base)
    with pytest.raises(ValueError, match="another host"):
        client.get(endpoint)
    with pytest.raises(ValueError, match="another host"):
        asyncio.run(client.async_post(endpoint, json={"a": 1}))


HOST_BASES = [
    "http://127.0.0.1:9",
    "HTTP://Host.Example:80",
    "https://u:p@h.example:1/api",
    "a+b-c.d://h",
    "http://h?x=1",
    "http://h#f",
    "//h.example",
    "http:",
    "http:/",
    "127.0.0.1:9",
    "1http://h",
    "ht\ttp://h",
    " http://h",
    "http://h\t.example",
    "http://h\u00e9.example",
    "http://h/\u00e4",
    "http://[::1]:9",
    "http://[",
    "",
]
HOST_ENDPOINTS = [
    "",
    "x",
    "/x",
    "@evil",
    ":1/x",
    ".evil",
    "//evil",
    "?q",
    "#f",
    "\t@evil",
    "\u00e9",
    "[",
    "]x",
]


def recording_client(monkeypatch):
    """A bare client with the base URL unset, and the URLs its get and post send."""
    sent = []
    monkeypatch.setattr(
        webclient,
        "requests",
        types.SimpleNamespace(
            get=lambda url, **kw: sent.append(url), post=lambda url, **kw: sent.append(url)
        ),
    )
    return WebClient.__new__(WebClient), sent


def check_host_reading(client, sent, base, endpoint):
    """A request goes out exactly when urlsplit finds the same netloc in the base URL and in the
    URL; an error of urlsplit is a ValueError of the call."""
    client.base_url = base
    for call, sep in ((client.get, "/"), (client.post, "")):
        url = base + sep + endpoint
        try:
            same = urllib.parse.urlsplit(base).netloc == urllib.parse.urlsplit(url).netloc
        except ValueError:
            same = None
        sent.clear()
        if same:
            call(endpoint)
            assert sent == [url], (base, endpoint)
        else:
            with pytest.raises(ValueError) as refused:
                call(endpoint)
            assert sent == [], (base, endpoint)
            if same is False:
                assert str(refused.value) == (
                    "endpoint would send the request to another host than base_url"
                )


@pytest.mark.parametrize("base", HOST_BASES)
def test_the_host_check_reads_urls_as_urlsplit_does(monkeypatch, base):
    client, sent = recording_client(monkeypatch)
    for endpoint in HOST_ENDPOINTS:
        check_host_reading(client, sent, base, endpoint)


# The pieces that decide where urlsplit finds a netloc: a scheme (or what looks like one), the
# slashes, the netloc's own characters and what may end it, with the characters urlsplit strips,
# removes or checks (controls, brackets, text beyond ASCII) in every place. The usual forms come
# first, where the search starts.
TRICKY_PIECES = [
    "\t",
    "/",
    "?",
    "#",
    "@",
    ":",
    ".",
    "\r",
    "\n",
    "[",
    "]",
    " ",
    "\x00",
    "\u00e9",
    "\u0130",
    "\uff0f",
    "\U0001f600",
    "%2f",
    "//",
    "::1",
]
BASE_URLS = st.builds(
    lambda *parts: "".join(parts),
    st.sampled_from(["http:", "", "HTTP:", "a+b-c.d:", "1h:", "h\t:", " http:", "http"]),
    st.sampled_from(["//", "", "/", "/\t/", "\t//"]),
    st.lists(st.sampled_from(["h", "example", "80", "u:p@", *TRICKY_PIECES]), max_size=4).map(
        "".join
    ),
    st.sampled_from(["", "/", "/api", "?x=1", "#f", "/\t", "\t"]),
)
# An endpoint may begin with what urlsplit removes or strips, so that what ends the netloc comes
# after it.
ENDPOINTS = st.builds(
    lambda *parts: "".join(parts),
    st.lists(st.sampled_from(["\t", "\r", "\n", " "]), max_size=2).map("".join),
    st.lists(st.sampled_from(["x", *TRICKY_PIECES]), max_size=3).map("".join),
)


@settings(max_examples=2000, deadline=None)
@given(base=BASE_URLS, endpoint=ENDPOINTS)
def test_the_host_check_reads_random_urls_as_urlsplit_does(base, endpoint):
    # The client reads plain URLs itself and hands the others to urlsplit: both readings must
    # agree with urlsplit's on every text.
    with pytest.MonkeyPatch.context() as monkeypatch:
        client, sent = recording_client(monkeypatch)
        check_host_reading(client, sent, base, endpoint)


@pytest.mark.parametrize("error", [KeyError("inside"), KeyboardInterrupt()])
def test_submit_request_releases_the_queue_lock_on_every_way_out(error):
    class FailingQueue(queue.Queue):
        fail = False

        def _qsize(self):
            if self.fail:
                raise error
            return super()._qsize()

    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"
    client._request_queue = FailingQueue()
    client._task_completed_event = threading.Event()
    client._task_completed_event.set()
    client._request_queue.fail = True
    with pytest.raises(type(error)) as raised:
        client.submit_request("/x", json={"a": 1})
    assert raised.value is error
    assert not client._request_queue.mutex.locked()
    client._request_queue.fail = False
    client.submit_request("/y", json={"a": 2})  # the lock is free: no wait
    assert not client._request_queue.mutex.locked()
    assert not client._task_completed_event.is_set()  # a batch waits again


def test_queued_endpoint_that_changes_the_host_is_refused_by_the_worker(server, clients, logs):
    class Sneaky:
        def __str__(self):
            return "@evil.example/x"

    client = clients(server.url)
    client.submit_request(Sneaky(), json={"a": 1})
    client.submit_request("/fine", json={"a": 2}, need_convert=True)
    assert client._task_completed_event.wait(15)
    assert server.paths() == ["/fine"]
    assert texts(logs, "system_log") == [
        "_process_queue post exception: endpoint would send the request to another host than base_url"
    ]


def test_user_information_and_query_never_reach_the_log(server, clients, closed_port, logs):
    secret_base = f"http://user:s3cret@127.0.0.1:{server.port}"
    client = clients(secret_base)
    client.submit_request("/text?token=abc123", json={"a": 1}, need_convert=True)
    assert client._task_completed_event.wait(15)
    got = server.requests()
    assert got[-1]["query"] == "token=abc123" and got[-1]["authorization"].startswith("Basic ")
    assert asyncio.run(client.async_post("text?token=abc123")) is None

    refused = clients(f"http://user:s3cret@127.0.0.1:{closed_port}")
    assert refused.get("x", params={"token": "abc123"}) is None
    assert refused.post("/x?token=abc123", json={"a": 1}) is None
    logged = texts(logs)
    assert len(logged) == 4
    assert sum(f"url='http://127.0.0.1:{server.port}/text?****'" in t for t in logged) == 2
    assert any("with url: /x?**** (Caused by" in t for t in logged)
    for t in logged:
        assert "s3cret" not in t and "abc123" not in t


@pytest.mark.parametrize(
    "user, query, secrets",
    [
        ("user:SECRET#PW@", "", ["SECRET", "PW@"]),
        ("user:SE/CRET@", "", ["SE/CRET", "CRET@"]),
        ("user:SE?CRET@", "", ["SE?CRET", "CRET@"]),
        ("user:SE\\CRET@", "", ["SE\\CRET", "CRET@"]),
        ("", "?token='SECRETTOK'", ["SECRETTOK"]),
        ("", "?token=a SECRET b", ["SECRET"]),
    ],
)
def test_url_secrets_of_any_characters_never_reach_the_log(
    clients, closed_port, logs, user, query, secrets
):
    base = f"http://{user}127.0.0.1:{closed_port}"
    if user:
        # The libraries would cut this user information short and every request would fail: such
        # a base URL is refused at once, in words that do not quote it.
        with pytest.raises(ValueError) as refused:
            WebClient(base)
        assert "user:" not in str(refused.value)
        assert not any(secret in str(refused.value) for secret in secrets)
        # Set on a client afterwards, it still never reaches the log.
        client = clients(f"http://127.0.0.1:{closed_port}")
        client.base_url = base
    else:
        client = clients(base)
    assert client.get("x" + query) is None
    assert client.post("/x" + query, json={"a": 1}) is None
    assert asyncio.run(client.async_post("x" + query)) is None
    client.submit_request("/x" + query, json={"a": 1}, need_convert=True)
    assert client._task_completed_event.wait(15)
    logged = texts(logs)
    assert len(logged) == 4
    for t in logged:
        for secret in secrets:
            assert secret not in t


def fail_every_way(client, logs):
    """One failing get, post, awaited async_post and queued post; the four failure lines."""
    assert client.get("x") is None
    assert client.post("/x", json={"a": 1}) is None
    assert asyncio.run(client.async_post("x")) is None
    client.submit_request("/x", json={"a": 1}, need_convert=True)
    assert client._task_completed_event.wait(15)
    logged = texts(logs)
    assert len(logged) == 4
    return logged


@pytest.mark.parametrize(
    "base, secrets",
    [
        pytest.param(
            "http://127.0.0.1:{port}/api?email=bob@example.com&token=TK5x", ["TK5x"], id="query-at"
        ),
        pytest.param("http:/usr:QX\tZJ9@127.0.0.1:{port}", ["QX", "ZJ9"], id="one-slash"),
        pytest.param("http:\\\\usr:QX\x7fZJ9@127.0.0.1:{port}", ["QX", "ZJ9"], id="backslashes"),
        pytest.param("ws://usr:QX\x7f'\"ZJ9@127.0.0.1:{port}", ["QX", "ZJ9"], id="other-scheme"),
    ],
)
def test_url_secrets_never_reach_the_log_in_the_libraries_own_words(
    clients, closed_port, logs, base, secrets
):
    """Through the libraries themselves: a query that holds an address before its token, and
    passwords that repr escapes in requests' texts about URLs that no request can use (aiohttp posts
    to the other scheme). The secrets are masked in every line; the host's port is not."""
    client = clients(base.format(port=closed_port))
    logged = fail_every_way(client, logs)
    for t in logged:
        assert str(closed_port) in t, t
        assert not any(secret in t for secret in secrets), t


# ---- URL secrets against any wording --------------------------------------------------------------
#
# A stand-in for the HTTP library raises an error whose text quotes cuts of the URL it was given, the
# way one parser or another cuts it, so that no test leans on one library's wording.


def _cuts(url):
    """Cuts of `url` an HTTP library might quote: whole, up to "#", the authority as a parser ends it,
    the password alone, the rest after that end, the user information encoded (upper- and lower-case
    hex) and decoded, the authority lowered as a host, and the query in its encoded forms."""
    after = url.split("//", 1)[1]
    authority = re.split(r"[/?#\\]", after, maxsplit=1)[0]
    rest = after[len(authority) + 1 :]
    user_info = after[: after.rindex("@")] if "@" in after else ""
    query = url.partition("?")[2]
    encoded = urllib.parse.quote(user_info, safe="")
    cuts = [
        url,
        url.split("#")[0],
        authority,
        authority.partition(":")[2],
        rest,
        encoded,
        re.sub(r"%[0-9A-F]{2}", lambda m: m.group().lower(), encoded),
        urllib.parse.unquote(user_info),
        authority.lower(),
        urllib.parse.quote(query, safe="=&"),
        urllib.parse.quote_plus(query, safe="=&"),
        query.split("#")[0],
    ]
    return " | ".join(f"<{cut}>" for cut in cuts)


def _wording(url):
    return f"failed at {_cuts(url)} here"


# base URL, endpoint query, what must never show (the password without regard to case; the user
# name given with it is shown)
SECRET_CASES = [
    pytest.param("http://usr:QX7#ZJ9@127.0.0.1:9", "", ["QX7", "ZJ9"], [], id="hash"),
    pytest.param("http://usr:QX7/ZJ9@127.0.0.1:9", "", ["QX7", "ZJ9"], [], id="slash"),
    pytest.param("http://usr:QX7?ZJ9@127.0.0.1:9", "", ["QX7", "ZJ9"], [], id="question"),
    pytest.param("http://usr:QX7\\ZJ9@127.0.0.1:9", "", ["QX7", "ZJ9"], [], id="backslash"),
    pytest.param("http://usr:99999/ZJ9@127.0.0.1:9", "", ["99999", "ZJ9"], [], id="port-like"),
    pytest.param(
        "http://u%40sr:QX%237%2FZJ9@127.0.0.1:9",
        "",
        ["QX%237", "QX#7", "ZJ9"],
        [],
        id="encoded",
    ),
    pytest.param(
        "http://usr:PW9@127.0.0.1:9",
        "?token=TK5 SEC&x=1#FRG8",
        ["PW9"],
        ["TK5", "SEC", "FRG8"],
        id="query",
    ),
]


def _secrets_absent(text, user_secrets, query_secrets):
    assert not any(s.lower() in text.lower() for s in user_secrets), text
    assert not any(s in text for s in query_secrets), text
    # Only the secrets were masked: the words around them, and each cut's place, are still there.
    assert "failed at <" in text and "> here" in text and text.count(" | ") == 11, text
    assert "****" in text, text


class RaisingSession(FakeSession):
    """A session double whose posts fail with the stand-in wording."""

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False

    def post(self, url, **kwargs):
        raise RuntimeError(_wording(url))


def _failing_requests(url, **kwargs):
    raise OSError(_wording(url))


@pytest.mark.parametrize("base, query, user_secrets, query_secrets", SECRET_CASES)
@pytest.mark.parametrize("method", ["get", "post"])
def test_direct_request_failures_never_show_url_secrets(
    logs, monkeypatch, method, base, query, user_secrets, query_secrets
):
    monkeypatch.setattr(
        webclient, "requests", types.SimpleNamespace(get=_failing_requests, post=_failing_requests)
    )
    client = WebClient.__new__(WebClient)
    client.base_url = base
    assert getattr(client, method)("/x" + query) is None
    (logged,) = texts(logs, "system_log")
    assert logged.startswith(f"webclient {method} excepion: failed at <")
    _secrets_absent(logged, user_secrets, query_secrets)


@pytest.mark.parametrize("base, query, user_secrets, query_secrets", SECRET_CASES)
def test_async_post_failures_never_show_url_secrets(
    logs, monkeypatch, base, query, user_secrets, query_secrets
):
    session = RaisingSession()
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=lambda: session))
    client = WebClient.__new__(WebClient)
    client.base_url = base
    assert asyncio.run(client.async_post("x" + query, json={"a": 1})) is None
    (logged,) = texts(logs, "webclient")
    _secrets_absent(logged, user_secrets, query_secrets)


@pytest.mark.parametrize("base, query, user_secrets, query_secrets", SECRET_CASES)
def test_queued_post_failures_never_show_url_secrets(
    clients, logs, monkeypatch, base, query, user_secrets, query_secrets
):
    monkeypatch.setattr(webclient, "aiohttp", fake_aiohttp(RaisingSession()))
    client = clients("http://127.0.0.1:9")
    client.base_url = base  # read by the worker for each item
    client.submit_request("/x" + query, json={"a": 1}, need_convert=True)
    assert client._task_completed_event.wait(15)
    (logged,) = texts(logs, "system_log")
    assert logged.startswith("_process_queue post exception: failed at <")
    _secrets_absent(logged, user_secrets, query_secrets)


def test_failure_texts_without_url_secrets_are_kept_as_they_are(logs, monkeypatch):
    monkeypatch.setattr(
        webclient, "requests", types.SimpleNamespace(get=_failing_requests, post=_failing_requests)
    )
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9/api"
    assert client.get("x") is None
    assert texts(logs, "system_log") == [
        "webclient get excepion: " + _wording("http://127.0.0.1:9/api/x")
    ]
    # A user name that is a word of our own prefix leaves the prefix whole.
    client.base_url = "http://post:QX7@127.0.0.1:9"
    assert client.post("/x") is None
    logged = texts(logs, "system_log")[-1]
    assert logged.startswith("webclient post excepion: failed at <")
    assert "QX7" not in logged and "post:****@" in logged


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.get("x"),
        lambda c: c.post("/x"),
        lambda c: c.submit_request("/x", json={"a": 1}),
        lambda c: asyncio.run(c.async_post("x")),
    ],
    ids=["get", "post", "submit_request", "async_post"],
)
def test_errors_we_raise_about_the_url_never_show_its_secrets(monkeypatch, call):
    def failing_split(url, *args, **kwargs):
        raise ValueError(_wording(url))

    client = WebClient.__new__(WebClient)
    client.base_url = "http://[usr:QX7]@127.0.0.1:9"
    monkeypatch.setattr(urllib.parse, "urlsplit", failing_split)
    with pytest.raises(ValueError) as raised:
        call(client)
    shown = str(raised.value)
    assert "qx7" not in shown.lower() and "[usr:****@127.0.0.1:9" in shown
    assert shown.startswith("failed at <") and raised.value.__context__ is None


@pytest.mark.parametrize(
    "base",
    [
        "http://usr:QX7#ZJ9@127.0.0.1:9",
        "http://usr:QX7/ZJ9@127.0.0.1:9/api",
        "http://usr:QX7?ZJ9@127.0.0.1:9",
        "http://usr:QX7\\ZJ9@127.0.0.1:9",
        "http://usr:7531\\ZJ9@127.0.0.1:9",
        "http://usr:99999/ZJ9@127.0.0.1:9",
        "http:///QX7@127.0.0.1:9",
        "http://[usr:QX7]@127.0.0.1:9",
    ],
)
def test_a_base_url_whose_user_information_is_cut_short_is_refused(monkeypatch, base):
    registered = []
    monkeypatch.setattr(webclient, "atexit", types.SimpleNamespace(register=registered.append))
    threads = threading.active_count()
    with pytest.raises(ValueError) as refused:
        WebClient(base)
    assert "usr" not in str(refused.value) and "QX7" not in str(refused.value)
    assert registered == [] and threading.active_count() == threads  # nothing was started


@pytest.mark.parametrize(
    "base",
    [
        "http://127.0.0.1:9",
        "http://127.0.0.1:9/@scope/pkg",
        "http://usr:QX7@127.0.0.1:9/a@b?c=d@e#f",
        "http://usr:7531/ZJ9@127.0.0.1:9",  # a host "usr" on port 7531, as every parser reads it
        "http://u%40sr:QX%237@127.0.0.1:9",
        "http://usr:p@ss@127.0.0.1:9",
        "http://usr:pa ss@127.0.0.1:9",
        "http://[::1]:9/api",
    ],
)
def test_other_base_urls_are_accepted(clients, base):
    assert clients(base).base_url == base


def test_tls_certificates_are_checked(tls_server, clients, logs):
    client = clients(tls_server.url)
    logged = fail_every_way(client, logs)
    assert all("certificate verify failed" in t.lower() for t in logged)
    # The handshake failed every time: the server saw no request.
    assert (
        requests.get(tls_server.url + "/__requests", verify=tls_server.cert, timeout=10).json()
        == []
    )


# ---- optional attributes: only AttributeError means absent ----------------------------------------


def _thread_alive_for(steps):
    """A worker-thread stand-in that is alive for `steps` questions, then ended."""
    answers = iter([True] * steps)
    return types.SimpleNamespace(is_alive=lambda: next(answers, False))


# (the attribute read as optional, the client's other attributes) for each optional read of
# shutdown: whether the loop runs, the worker thread while it starts, the session of a loop that
# stopped, and the shutdown event once nothing runs.
OPTIONAL_READS = {
    "_loop": dict,
    "_work_thread": lambda: {"_loop": None},
    "_session": lambda: {
        "_loop": types.SimpleNamespace(is_running=lambda: False),
        "_work_thread": _thread_alive_for(1),
    },
    "_shutdown_event": lambda: {"_loop": None, "_work_thread": _thread_alive_for(0)},
}


def _client_whose(name, error, attrs):
    def failing(self):
        raise error

    cls = type("Client", (WebClient,), {name: property(failing)})
    client = cls.__new__(cls)
    for key, value in attrs.items():
        setattr(client, key, value)
    return client


@pytest.mark.parametrize("error", [KeyError("inside"), KeyboardInterrupt(), AttributeError("no")])
@pytest.mark.parametrize("name", list(OPTIONAL_READS))
def test_an_optional_attribute_read_by_shutdown_passes_on_what_hasattr_passes_on(name, error):
    client = _client_whose(name, error, OPTIONAL_READS[name]())
    try:
        absent = not hasattr(client, name)
    except BaseException as e:  # noqa: BLE001 - what hasattr passes on is the expectation
        assert e is error
        with pytest.raises(type(error)) as raised:
            client.shutdown()
        assert raised.value is error
    else:
        assert absent
        assert client.shutdown() is None  # read as absent: nothing to shut down


@pytest.mark.parametrize("error", [KeyError("inside"), KeyboardInterrupt(), AttributeError("no")])
def test_the_session_read_by_the_shutdown_coroutine_passes_on_what_hasattr_passes_on(error, logs):
    client = _client_whose("_session", error, {})
    client._request_queue = queue.Queue()
    client._task_completed_event = threading.Event()
    client._task_completed_event.set()
    client._shutdown_event = threading.Event()
    if isinstance(error, AttributeError):
        asyncio.run(client._async_shutdown())  # no session: nothing to close
        assert client._shutdown_event.is_set() and lines(logs) == []
    elif isinstance(error, Exception):
        asyncio.run(client._async_shutdown())  # reaches the coroutine's handler, which logs it
        (record,) = [r for r in logs.records if r.channel == "system_log"]
        assert (record.msg, record.args) == ("async shutdown exception: ", (error,))
        assert client._shutdown_event.is_set()  # the queue was drained before the session was read
    else:
        with pytest.raises(type(error)) as raised:
            asyncio.run(client._async_shutdown())
        assert raised.value is error


# ---- the coroutine objects ----------------------------------------------------------------------


def test_coroutine_objects_follow_the_protocol():
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"
    co = client.async_post("x")
    assert isinstance(co, collections.abc.Coroutine) and asyncio.iscoroutine(co)
    assert co.__name__ == "async_post" and co.__qualname__ == "WebClient.async_post"
    assert repr(co).startswith("<coroutine object WebClient.async_post at ")
    assert co.cr_running is False and co.cr_await is None
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        co.send(1)
    co.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        co.send(None)

    co = client.async_post("x")
    with pytest.raises(KeyError):
        co.throw(KeyError("before the first step"))

    co = client._async_shutdown()
    assert co.__qualname__ == "WebClient._async_shutdown"
    co.close()  # closed before it started: no warning
    with pytest.warns(
        RuntimeWarning, match="coroutine 'WebClient._async_shutdown' was never awaited"
    ):
        client._async_shutdown()  # dropped at once, never awaited


def test_cancelling_an_async_post_reaches_aiohttp(server, clients, logs):
    client = clients(server.url)

    async def main():
        task = asyncio.create_task(client.async_post("slow?delay=3"))
        await asyncio.sleep(0.5)
        assert task.get_coro().cr_await is not None  # suspended inside aiohttp
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with _no_unclosed_session():
        asyncio.run(main())
        gc.collect()
    assert texts(logs, "webclient") == []  # cancellation is not an Exception: nothing caught
    assert server.paths() == ["/slow"]


class _no_unclosed_session:
    def __enter__(self):
        import warnings

        self._catch = warnings.catch_warnings(record=True)
        self.seen = self._catch.__enter__()
        warnings.simplefilter("always")
        return self

    def __exit__(self, *exc):
        self._catch.__exit__(*exc)
        # an unclosed session or connection warns with a ResourceWarning
        assert not [w for w in self.seen if issubclass(w.category, ResourceWarning)]


def test_close_on_a_suspended_coroutine_runs_its_clean_up(server, clients):
    client = clients(server.url)
    loop = asyncio.new_event_loop()
    try:
        co = client.async_post("slow?delay=3")
        task = loop.create_task(co)
        loop.run_until_complete(asyncio.sleep(0.5))
        assert co.cr_await is not None
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            loop.run_until_complete(task)
        with pytest.raises(RuntimeError, match="cannot reuse"):
            co.send(None)
    finally:
        loop.close()


# ---- key conversion and NaN cleaning ------------------------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [
        ("market_code", "marketCode"),
        ("order_book_ids", "orderBookIds"),
        ("price_2nd", "price2Nd"),
        ("ask_VOLS", "askVols"),
        ("Market_code", "MarketCode"),
        ("a__b", "aB"),
        ("_x", "X"),
        ("x_", "x"),
        ("", ""),
        ("plain", "plain"),
        ("成交_量_ǆemo", "成交量ǅemo"),
        ("don't_stop_me's", "don'tStopMe'S"),
    ],
)
def test_snake_to_camel(name, expected):
    assert WebClient.snake_to_camel(name) == expected
    assert type(WebClient.snake_to_camel(name)) is str


@pytest.mark.parametrize(
    "name, expected",
    [
        ("orderBookId", "order_book_id"),
        ("IOError", "i_o_error"),
        ("bid1Vol", "bid1_vol"),
        ("_Private", "__private"),
        ("A", "a"),
        ("already_snake", "already_snake"),
        ("ÀlaCarte", "àla_carte"),
        ("priceÉlan", "priceélan"),
    ],
)
def test_camel_to_snake(name, expected):
    assert WebClient.camel_to_snake(name) == expected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: WebClient.snake_to_camel(5), "'int' object has no attribute 'split'"),
        (lambda: WebClient.camel_to_snake(5), "expected string or bytes-like object"),
        (lambda: WebClient.camel_to_snake(b"aB"), "cannot use a string pattern on a bytes-like"),
        (lambda: WebClient.convert_dict_keys({1: 2}, WebClient.snake_to_camel),
         "'int' object has no attribute 'split'"),
    ],
)  # fmt: skip
def test_naming_functions_refuse_what_is_not_text(call, error):
    with pytest.raises((AttributeError, TypeError), match=error):
        call()


class Text(str):
    def split(self, sep):
        return ["sub", "class"]


def test_text_subclasses_use_their_own_methods():
    assert WebClient.snake_to_camel(Text("a_b")) == "subClass"
    assert WebClient.camel_to_snake(Text("aB")) == "a_b"


def test_convert_dict_keys_on_nested_input():
    inner = {"e_f": 1}
    tup = (inner,)
    data = {
        "a_b": 1,
        "aB": 2,
        "rows": [{"c_d": tup}, tup, "leaf_text"],
        "n_x": {"deep_er": [[{"z_z": 0}]]},
    }
    result = WebClient.convert_dict_keys(data, WebClient.snake_to_camel)
    assert result == {
        "aB": 2,
        "rows": [{"cD": tup}, tup, "leaf_text"],
        "nX": {"deepEr": [[{"zZ": 0}]]},
    }
    assert list(result) == ["aB", "rows", "nX"]  # the merged key keeps the first one's place
    assert result["rows"][1] is tup and tup[0] is inner and inner == {"e_f": 1}
    assert data["a_b"] == 1 and "c_d" in data["rows"][0]  # the input is unchanged
    assert WebClient.convert_dict_keys(data, WebClient.camel_to_snake)["a_b"] == 2
    leaf = object()
    assert WebClient.convert_dict_keys(leaf, str) is leaf
    assert WebClient.convert_dict_keys({1: [2]}, str) == {"1": [2]}


def test_convert_dict_keys_on_records_of_one_shape():
    rows = [
        {"a_b": 1, "aB": 2, "c_d": [1]},
        {"a_b": 3, "aB": 4, "c_d": [2]},
        {"aB": 5, "a_b": 6, "c_d": []},
        {"c_d": 7, "a_b": 8},
    ]
    result = WebClient.convert_dict_keys(rows, WebClient.snake_to_camel)
    assert result == [
        {"aB": 2, "cD": [1]},
        {"aB": 4, "cD": [2]},
        {"aB": 6, "cD": []},
        {"cD": 7, "aB": 8},
    ]
    assert [list(r) for r in result] == [["aB", "cD"], ["aB", "cD"], ["aB", "cD"], ["cD", "aB"]]
    assert all(gc.is_tracked(r) for r in result[:3]) and not gc.is_tracked(result[3])


def test_convert_dict_keys_on_subclasses_and_order_of_calls():
    class Items(dict):
        def items(self):
            return [("x_y", 1), ("p_q", [2])]

    class Rows(list):
        pass

    calls = []

    def record(key):
        calls.append(key)
        return key.upper()

    result = WebClient.convert_dict_keys(Rows([Items(ignored=0), {"a": {"b": 1}, "c": 2}]), record)
    assert type(result) is list and type(result[0]) is dict
    assert result == [{"X_Y": 1, "P_Q": [2]}, {"A": {"B": 1}, "C": 2}]
    assert calls == ["x_y", "p_q", "a", "b", "c"]  # each key before its value


def test_recursion_goes_through_the_class_by_name(monkeypatch):
    class Loud(WebClient):
        @staticmethod
        def convert_dict_keys(data, conversion_func):
            return ("outer", WebClient.convert_dict_keys(data, conversion_func))

    # A subclass override changes only the outermost call.
    assert Loud.convert_dict_keys({"a_b": {"c_d": 1}}, WebClient.snake_to_camel) == (
        "outer",
        {"aB": {"cD": 1}},
    )
    # Replacing the module's WebClient changes every inner call.
    original = WebClient.clean_nan

    class Marker:
        @staticmethod
        def clean_nan(obj):
            return "inner"

        @staticmethod
        def convert_dict_keys(data, conversion_func):
            return "inner"

    monkeypatch.setattr(webclient, "WebClient", Marker)
    assert original({"a": float("nan"), "b": [1]}) == {"a": "inner", "b": "inner"}
    assert WebClient.convert_dict_keys({"a_b": 1}, str) == {"a_b": "inner"}


def test_a_class_replaced_during_a_walk_takes_effect_at_the_next_call(monkeypatch):
    class Marker:
        @staticmethod
        def convert_dict_keys(data, conversion_func):
            return "inner"

    def key(k):
        monkeypatch.setattr(webclient, "WebClient", Marker)
        return k

    data = {"a": [1, {"x": 2}], "b": 2}
    assert WebClient.convert_dict_keys(data, key) == {"a": "inner", "b": "inner"}


NAN = float("nan")


@pytest.mark.parametrize(
    "value, expected",
    [
        (NAN, None),
        (np.float64("nan"), None),
        (float("inf"), float("inf")),
        (-float("inf"), -float("inf")),
        (1.5, 1.5),
        (3, 3),
        ("nan", "nan"),
        (None, None),
        ([1.0, NAN, float("inf")], [1.0, None, float("inf")]),
        (
            {"a": NAN, "b": [1.0, NAN], "c": {"d": NAN}},
            {"a": None, "b": [1.0, None], "c": {"d": None}},
        ),
    ],
)
def test_clean_nan(value, expected):
    assert WebClient.clean_nan(value) == expected


def test_clean_nan_leaves_what_it_does_not_enter():
    tup = (NAN,)
    single = np.float32("nan")
    data = {"t": tup, "f32": single, "l": [NAN]}
    result = WebClient.clean_nan(data)
    assert result["t"] is tup and result["f32"] is single and result["l"] == [None]
    assert math.isnan(data["l"][0])  # the input is unchanged
    leaf = object()
    assert WebClient.clean_nan(leaf) is leaf


def test_clean_nan_asks_numpy_about_float_subclasses(monkeypatch):
    class Odd(float):
        pass

    seen = []
    monkeypatch.setattr(
        webclient, "np", types.SimpleNamespace(isnan=lambda v: seen.append(v) or True)
    )
    odd = Odd(2.0)
    assert WebClient.clean_nan([odd, 2.0]) == [None, 2.0]
    assert seen == [odd]


def _py_snake_to_camel(name):
    first, *rest = name.split("_")
    return first + "".join(part.title() for part in rest)


def _py_convert(data, func):
    if isinstance(data, dict):
        return {func(k): _py_convert(v, func) for k, v in data.items()}
    if isinstance(data, list):
        return [_py_convert(item, func) for item in data]
    return data


def _py_clean(obj):
    if isinstance(obj, float) and np.isnan(obj):
        return None
    if isinstance(obj, dict):
        return {k: _py_clean(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [_py_clean(item) for item in obj]
    return obj


def _shape(obj):
    """Key order, leaf identity and whether the collector tracks each container, in walk order."""
    if isinstance(obj, dict):
        return ("dict", gc.is_tracked(obj), [(k, _shape(v)) for k, v in obj.items()])
    if isinstance(obj, list):
        return ("list", gc.is_tracked(obj), [_shape(v) for v in obj])
    return ("leaf", id(obj) if not isinstance(obj, (str, int)) else obj)


_KEYS = st.sampled_from(["a_b", "aB", "market_code", "x", "_y", "z__w", "成交_量"])
_LEAVES = st.one_of(
    st.none(),
    st.integers(),
    st.floats(allow_nan=True),
    st.text(max_size=3),
    st.builds(lambda v: (v,), st.floats(allow_nan=True)),
    st.builds(lambda: ()),
)
_TREES = st.recursive(
    _LEAVES,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(_KEYS, inner, max_size=4)),
    max_leaves=20,
)


@settings(max_examples=60, deadline=None)
@given(_TREES)
def test_walks_match_the_python_walks(tree):
    """The walks keep keys in order, leaves as they are, and track containers as Python would."""
    # A collection may untrack tuples and dicts of plain values: none runs between the two sides.
    gc.disable()
    try:
        ours = WebClient.convert_dict_keys(tree, WebClient.snake_to_camel)
        assert _shape(ours) == _shape(_py_convert(tree, _py_snake_to_camel))
        ours = WebClient.clean_nan(tree)
        assert _shape(ours) == _shape(_py_clean(tree))
    finally:
        gc.enable()


def test_mutating_a_dict_while_converting_is_refused():
    data = {"a": 1, "b": 2}

    def grow(key):
        data["new_" + key] = 0
        return key

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        WebClient.convert_dict_keys(data, grow)


def _walk_outcome(walk, mutate):
    """Run `walk` ("convert" or "clean", ours or the Python one) over a dict whose keys change it
    while it is walked, the way `mutate` says; the result or error, and what the walk entered."""
    events = []
    data = {}

    class Key(str):
        armed = False

        def __hash__(self):
            # Stored into the new dict: "b" grows the dict being walked, "a" swaps one of its keys.
            if Key.armed and str.lower(self) == ("b" if mutate == "grow" else "a"):
                Key.armed = False
                if mutate == "grow":
                    data[Key("late")] = Seen()
                else:
                    del data[Key("a")]
                    data[Key("z")] = Seen()
            return str.__hash__(self)

    class Seen(dict):
        def items(self):
            events.append("entered")
            return dict.items(self)

    data[Key("a")] = 1
    data[Key("b")] = Seen(x=2)

    def upper(key):
        events.append(str(key))
        return Key(str.upper(key))

    ours, python = {
        "convert": (
            lambda: WebClient.convert_dict_keys(data, upper),
            lambda: _py_convert(data, upper),
        ),
        "clean": (lambda: WebClient.clean_nan(data), lambda: _py_clean(data)),
    }[walk[0]]
    Key.armed = True
    try:
        result = ("result", (ours if walk[1] == "ours" else python)())
    except RuntimeError as e:
        result = ("error", str(e))
    return result, events


@pytest.mark.parametrize("mutate", ["grow", "swap"])
@pytest.mark.parametrize("walk", ["convert", "clean"])
def test_a_dict_changed_while_walked_fails_as_the_python_loop_does(walk, mutate):
    ours = _walk_outcome((walk, "ours"), mutate)
    assert ours == _walk_outcome((walk, "python"), mutate)
    assert ours[0][0] == "error"


def test_snake_to_camel_converts_the_parts_split_gave_whatever_their_title_does():
    held = []

    class Part(str):
        def title(self):
            held.clear()
            return str.title(self)

    class Name(str):
        def split(self, sep):
            held[:] = [Part("a"), Part("b"), Part("c")]
            return held

    assert WebClient.snake_to_camel(Name("a_b_c")) == _py_snake_to_camel(Name("a_b_c")) == "aBC"


def test_the_class_of_a_walk_is_held_while_its_namespace_is_searched():
    # A key of the class namespace that collides with the method's name runs its own __eq__ during
    # the lookup, and takes the class out of the module there: the walk must still hold the class.
    code = (
        "import gc, weakref\n"
        "from valtrix.nimbra.utils import webclient\n"
        "convert = webclient.WebClient.convert_dict_keys\n"
        "class Collider:\n"
        "    armed = False\n"
        "    def __hash__(self):\n"
        "        return hash('convert_dict_keys')\n"
        "    def __eq__(self, other):\n"
        "        if Collider.armed:\n"
        "            Collider.armed = False\n"
        "            del webclient.WebClient\n"
        "            gc.collect()\n"
        "            print('alive' if ref() is not None else 'freed', flush=True)\n"
        "        return False\n"
        "def replacement():\n"
        "    inner = staticmethod(lambda data, func: 'inner')\n"
        "    return type('WebClient', (), {Collider(): 0, 'convert_dict_keys': inner})\n"
        "webclient.WebClient = replacement()\n"
        "ref = weakref.ref(webclient.WebClient)\n"
        "Collider.armed = True\n"
        "print(convert({'a': 1}, str), flush=True)\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=False
    )
    assert proc.stdout.split("\n")[:2] == ["alive", "{'a': 'inner'}"], proc.stdout + proc.stderr
    assert proc.returncode == 0, proc.stderr


def _deep_list(n):
    root = cur = []
    for _ in range(n):
        nxt = []
        cur.append(nxt)
        cur = nxt
    return root


def _deep_dict(n):
    root = cur = {}
    for _ in range(n):
        cur["k"] = {}
        cur = cur["k"]
    return root


def _cyclic_list():
    x = []
    x.append(x)
    return x


def _cyclic_dict():
    x = {}
    x["self"] = x
    return x


@pytest.mark.parametrize("make", [lambda: _deep_list(100_000), lambda: _deep_dict(100_000),
                                  _cyclic_list, _cyclic_dict])  # fmt: skip
@pytest.mark.parametrize(
    "call",
    [lambda d: WebClient.convert_dict_keys(d, WebClient.snake_to_camel), WebClient.clean_nan],
)
def test_deep_or_cyclic_input_ends_in_recursion_error(make, call):
    data = make()
    with pytest.raises(RecursionError):
        call(data)
    # Also on a thread with a small stack, where the interpreter's limit alone would not hold.
    outcome = []

    def run():
        try:
            call(data)
        except RecursionError:
            outcome.append("recursion")

    old = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert outcome == ["recursion"]


# ---- hostile input ------------------------------------------------------------------------------


def test_hostile_input():
    setup = (
        "import atexit\n"
        "from valtrix.nimbra.utils import webclient as _wc\n"
        "_wc.client = _wc.WebClient('http://127.0.0.1:9')\n"
        "atexit.register(_wc.client.no_run_quit)\n"
    )
    run_hostile(
        MODULE,
        [
            "WebClient.convert_dict_keys",
            "WebClient.camel_to_snake",
            "WebClient.snake_to_camel",
            "WebClient.clean_nan",
            "client.get",
            "client.post",
            "client.async_post",
            "client.submit_request",
        ],
        setup=setup,
    )
