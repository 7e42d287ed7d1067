"""A call of ours that handles a failure inside gives every level of the handled-exception stack back
as it found it, as the same function written in Python does: an except clause's own error, none for a
generator that handled none, whatever the levels around it (its caller's) hold.

Each callee handles a failure in its own way (a plain function's handler, a retry inside a handler, a
coroutine stepping an `async with` exit while the body's error is handled); each is called from every
kind of place that handles, or does not handle, an error. What the callee saw as handled, what
sys.exc_info() reports at each point after it, and what a bare `raise` raises are compared with the
Python twin."""

import sys
import types

import logbook
import pytest
import redis

from valtrix.nimbra.mod.mod_quant_data.kvcache import Redis
from valtrix.nimbra.utils import webclient
from valtrix.nimbra.utils.webclient import WebClient


class Names:
    """The errors of one run, named so that a report shows which instance was seen."""

    def __init__(self):
        self.errors = {"E": KeyError("E"), "other": LookupError("other")}

    def __call__(self, exc):
        for name, known in self.errors.items():
            if exc is known:
                return name
        return None if exc is None else type(exc).__name__

    def handled(self):
        return self(sys.exc_info()[1])


def bare_raise(names):
    """What a bare `raise` raises here."""
    try:
        raise  # noqa: PLE0704 - the re-raise under test
    except BaseException as e:  # noqa: BLE001 - whatever it raises is the answer
        return ("raise", names(e), str(e) if isinstance(e, RuntimeError) else None)


# ---- the callees, ours and the twin: each returns a call that records what it saw as handled ---------


def _refuse(*args, **kwargs):
    raise ConnectionError("refused")


class _Log:
    def __init__(self, names, seen):
        self.names, self.seen = names, seen

    def error(self, *args):
        self.seen.append(("logged while handling", self.names.handled()))


def direct_get(ours, names, seen, monkeypatch):
    requests = types.SimpleNamespace(get=_refuse)
    log = _Log(names, seen)
    monkeypatch.setattr(webclient, "requests", requests)
    monkeypatch.setattr(webclient, "system_log", log)
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"

    def python_get():
        try:
            return requests.get(client.base_url + "/x", params=None, timeout=10)
        except Exception as e:  # noqa: BLE001 - the method's own clause
            log.error("webclient get excepion: " + str(e))
            return None

    return (lambda: client.get("x")) if ours else python_get


class _Connection:
    """A connection whose first send is lost; its disconnect notes what is handled then."""

    def __init__(self, names, seen):
        self.names, self.seen, self.sends = names, seen, 0

    def send_command(self, *args):
        self.sends += 1
        if self.sends == 1:
            raise ConnectionError("lost")

    def disconnect(self):
        self.seen.append(("disconnected while handling", self.names.handled()))


class _Pool:
    def __init__(self, conn):
        self.conn = conn

    def get_connection(self, *args, **kwargs):
        return self.conn

    def release(self, conn):
        pass


def retried_read(ours, names, seen, monkeypatch):
    client = Redis(host="127.0.0.1", port=1)
    client.connection_pool = _Pool(_Connection(names, seen))
    client.parse_response = lambda conn, command_name, **options: b"v"

    def python_read(*args, **options):
        pool = client.connection_pool
        conn = pool.get_connection()
        try:
            try:
                conn.send_command(*args)
                return client.parse_response(conn, args[0], **options)
            except (ConnectionError, TimeoutError, redis.exceptions.RedisError):
                conn.disconnect()
                conn.send_command(*args)
                return client.parse_response(conn, args[0], **options)
        finally:
            pool.release(conn)

    read = client.execute_command if ours else python_read
    return lambda: read("GET", "k")


async def _at_once():
    return None


async def twin_async_post(self, endpoint):
    try:
        async with webclient.aiohttp.ClientSession() as session:  # noqa: SIM117 - as the body nests them
            async with session.post(
                self.base_url + "/" + endpoint, data=None, json=None
            ) as response:
                return await response.json()
    except Exception as e:  # noqa: BLE001 - the body's own handler
        webclient.system_log.getLogger("webclient").info(e)


def post_through_an_exit(ours, names, seen, monkeypatch):
    """One step of a post whose read fails and whose exit awaits without suspending: the exit is
    called, and stepped, while the read's error is handled."""

    class Response:
        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc):
            seen.append(("exit called while handling", names.handled()))
            await _at_once()
            seen.append(("exit stepped while handling", names.handled()))
            return False

        async def json(self):
            raise ValueError("not JSON")

    class Session:
        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc):
            return False

        def post(self, url, data=None, json=None):
            return Response()

    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=Session))
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"

    def step():
        co = client.async_post("x") if ours else twin_async_post(client, "x")
        with logbook.TestHandler(level=logbook.DEBUG).applicationbound():
            try:
                co.send(None)
            except StopIteration:
                return
        raise AssertionError("the post suspended")

    return step


def post_logging_its_failure(ours, names, seen, monkeypatch):
    """A post whose session cannot be made: its handler logs the failure."""

    def refuse():
        raise ConnectionError("refused")

    class Logger:
        def info(self, message):
            seen.append(("logged while handling", names.handled()))

    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=refuse))
    monkeypatch.setattr(
        webclient, "system_log", types.SimpleNamespace(getLogger=lambda name: Logger())
    )
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"

    def step():
        co = client.async_post("x") if ours else twin_async_post(client, "x")
        try:
            co.send(None)
        except StopIteration:
            return
        raise AssertionError("the post suspended")

    return step


CALLEES = {
    "get of a refused URL": direct_get,
    "read retried after a lost connection": retried_read,
    "post stepping an exit after an error": post_through_an_exit,
    "post logging its failure": post_logging_its_failure,
}


# ---- where it is called from --------------------------------------------------------------------------


def plain_call(call, names, seen):
    call()
    seen.append(("after", names.handled()))


def in_an_except_clause(call, names, seen):
    try:
        raise names.errors["E"]
    except KeyError:
        call()
        seen.append(("after", names.handled()))
        seen.append(bare_raise(names))
    seen.append(("after the clause", names.handled()))


def in_a_generator(caller_handles, generator_handles):
    """Called in a generator (in its own except clause, or in none), resumed by a caller handling
    `caller_handles` (or nothing), then resumed again by a caller handling nothing."""

    def place(call, names, seen):
        def generator():
            if generator_handles:
                try:
                    raise names.errors["E"]
                except KeyError:
                    yield
                    call()
                    seen.append(("after", names.handled()))
                    yield
                    seen.append(("resumed elsewhere", names.handled()))
                    seen.append(bare_raise(names))
            else:
                yield
                call()
                seen.append(("after", names.handled()))
                yield
                seen.append(("resumed elsewhere", names.handled()))

        steps = generator()
        next(steps)
        if caller_handles:
            try:
                raise names.errors[caller_handles]
            except LookupError:
                next(steps)
                seen.append(("the caller after", names.handled()))
        else:
            next(steps)
        next(steps, None)
        seen.append(("the caller at the end", names.handled()))

    return place


PLACES = {
    "a plain call": plain_call,
    "inside an except clause": in_an_except_clause,
    "a generator's except clause, resumed by a caller handling the same error": in_a_generator(
        "E", True
    ),
    "a generator's except clause, resumed by a caller handling another error": in_a_generator(
        "other", True
    ),
    "a generator's except clause, resumed by a caller handling none": in_a_generator(None, True),
    "a generator handling none, resumed by a caller handling an error": in_a_generator("E", False),
}


def trace(callee, place, ours, monkeypatch):
    names, seen = Names(), []
    call = callee(ours, names, seen, monkeypatch)
    place(call, names, seen)
    monkeypatch.undo()
    return seen


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("callee", list(CALLEES))
def test_each_level_holds_what_it_held_after_a_call_that_handles_inside(callee, place, monkeypatch):
    twin = trace(CALLEES[callee], PLACES[place], False, monkeypatch)
    ours = trace(CALLEES[callee], PLACES[place], True, monkeypatch)
    assert ours == twin
    # The twin's own answers where a generator's level is at stake: its except clause's error is
    # there again when it is resumed elsewhere; a generator that handled none reports none again.
    if "generator's except clause" in place:
        assert ("resumed elsewhere", "E") in twin and ("raise", "E", None) in twin
    elif "generator handling none" in place:
        assert ("resumed elsewhere", None) in twin
