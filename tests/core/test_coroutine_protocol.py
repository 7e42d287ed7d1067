"""The package's coroutine and generator objects beside the same bodies written in Python.

Each object is driven by hand to a state (not started, suspended, suspended inside an `async with`,
ended), then given one protocol call; ours and the Python twin must answer alike: what is yielded or
returned, the exception's type, text, value and cause, what the stand-ins saw and what is logged."""

import asyncio
import gc
import queue
import sys
import threading
import types
import warnings
import weakref
from typing import ClassVar

import logbook
import pytest

from tests.datac.services.test_future import python_runs
from valtrix.nimbra.datac.services import future
from valtrix.nimbra.utils import webclient
from valtrix.nimbra.utils.webclient import WebClient

END = object()


class Pause:
    """An awaitable that suspends once, handing `tag` to whoever drives the coroutine."""

    def __init__(self, tag):
        self.tag = tag

    def __await__(self):
        return (yield self.tag)


class World:
    """The stand-ins one run talks to: a session and its response, each pausing where asked, and a
    record of what they saw (with the exception being handled inside each __aexit__)."""

    body_error = None  # what a failing read raises, when not its own ValueError

    def __init__(self, pauses):
        self.pauses = set(pauses)
        self.seen = []

    async def pause(self, tag):
        self.seen.append(tag)
        if tag in self.pauses:
            await Pause(tag)

    def session(self):
        world = self

        class Response:
            async def __aenter__(self):
                await world.pause("r-enter")
                return self

            async def __aexit__(self, *exc):
                world.seen.append(("r-exit", *_arriving(exc[1]), _name(sys.exc_info()[1])))
                await world.pause("r-exit")
                return False

            async def json(self):
                await world.pause("read")
                if "read fails" in world.pauses:
                    raise world.body_error or ValueError("not JSON")
                return {"ok": 1}

        class Session:
            async def __aenter__(self):
                await world.pause("s-enter")
                return self

            async def __aexit__(self, *exc):
                world.seen.append(("s-exit", *_arriving(exc[1]), _name(sys.exc_info()[1])))
                await world.pause("s-exit")
                return False

            def post(self, url, data=None, json=None):
                world.seen.append(("post", data, json))
                return SteppedByHand() if "r-exit by hand" in world.pauses else Response()

        class SteppedByHand(Response):
            """A response whose exit's awaited iterator is written by hand, not a generator."""

            def __aexit__(self, *exc):
                world.seen.append(("r-exit", *_arriving(exc[1]), _name(sys.exc_info()[1])))
                return _Stepper(world, "r-exit")

        return Session()


class _Stepper:
    """An awaited iterator written by hand: it yields `tag` once, then returns False, and notes what
    is handled when each of its methods is called (a generator's frame would show only its own)."""

    def __init__(self, world, tag):
        self.world, self.tag, self.stepped = world, tag, False

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.world.seen.append((self.tag, "sent", _name(sys.exc_info()[1])))
        if self.stepped:
            raise StopIteration(False)
        self.stepped = True
        return self.tag

    def throw(self, typ, val=None, tb=None):
        exc = typ if isinstance(typ, BaseException) else typ() if val is None else val
        self.world.seen.append((self.tag, "thrown", _name(exc), _name(sys.exc_info()[1])))
        raise exc

    def close(self):
        self.world.seen.append((self.tag, "closed", _name(sys.exc_info()[1])))


def _name(exc):
    return None if exc is None else type(exc).__name__


def _arriving(exc):
    """An error handed to an exit: its name and its context's."""
    return _name(exc), None if exc is None else _name(exc.__context__)


def _shown(value, outer=()):
    """A logged value: an exception by its type and text (ours and the twin's are other instances),
    with its context shown the same way; a context met before on the chain is a cycle."""
    if isinstance(value, BaseException):
        if any(value is o for o in outer):
            return "cycle"
        context = value.__context__
        return (
            type(value),
            str(value),
            None if context is None else _shown(context, (*outer, value)),
        )
    return value


def _client():
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"
    return client


async def twin_async_post(self, endpoint, data=None, json=None, need_convert=False):
    try:
        url = self.base_url + "/" + endpoint
        if json and need_convert:
            json = self.convert_dict_keys(json, self.snake_to_camel)
        async with webclient.aiohttp.ClientSession() as session:  # noqa: SIM117 - as the body nests them
            async with session.post(url, data=data, json=json) as response:
                return await response.json()
    except Exception as e:  # noqa: BLE001 - the body's own handler
        webclient.system_log.getLogger("webclient").info(e)


async def twin_async_shutdown(self):
    drained = False
    try:
        while not (self._request_queue.empty() and self._task_completed_event.is_set()):
            await webclient.asyncio.sleep(0.1)
        drained = True
        if self._session and not self._session.closed:
            webclient.user_system_log.info("shutdown close session......")
            try:
                await self._session.close()
            except Exception as e:  # noqa: BLE001 - the body's own handler
                webclient.system_log.error("shutdown close HTTP session error: " + str(e))
    except Exception as e:  # noqa: BLE001 - the body's own handler
        webclient.system_log.error("async shutdown exception: ", e)
    if drained:
        self._shutdown_event.set()


# ---- the objects under test, each made for ours or the twin, with the world it talks to --------------


def make_post(ours, pauses, monkeypatch):
    world = World(pauses)
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=world.session))
    client = _client()
    body = {"a_b": 1}
    co = client.async_post("x", json=body) if ours else twin_async_post(client, "x", json=body)
    world.made_with = client
    return co, world


class ShutdownWorld:
    def __init__(self, pauses):
        self.pauses = set(pauses)
        self.seen = []

    def sleep(self, delay):
        self.seen.append(("sleep", delay))
        self.client._task_completed_event.set()
        return Pause("sleep")

    def close(self):
        self.seen.append("close")
        self.client._session.closed = True
        return Pause("close") if "close" in self.pauses else _done()


async def _none():
    return None


def _done():
    return _none()


def make_shutdown(ours, pauses, monkeypatch):
    world = ShutdownWorld(pauses)
    monkeypatch.setattr(webclient, "asyncio", types.SimpleNamespace(sleep=world.sleep))
    client = WebClient.__new__(WebClient)
    client._request_queue = queue.Queue()
    client._task_completed_event = threading.Event()
    client._shutdown_event = threading.Event()
    client._session = types.SimpleNamespace(closed=False, close=world.close)
    world.client = client
    co = client._async_shutdown() if ours else twin_async_shutdown(client)
    world.made_with = client
    return co, world


def make_slicer(ours, pauses, monkeypatch):
    data = [("a", 1), ("a", 2), ("b", 3)]
    world = types.SimpleNamespace(seen=[], made_with=data)
    co = future._slice_dominant_data(data) if ours else python_runs(data)
    return co, world


KINDS = {"async_post": make_post, "_async_shutdown": make_shutdown, "slicer": make_slicer}

# (kind, state, the pauses of the stand-ins, what the object yields at that state: None for a new
# one, END for an ended one)
STATES = [
    ("async_post", "new", (), None),
    ("async_post", "entering", ("s-enter",), "s-enter"),
    ("async_post", "inside async with", ("read",), "read"),
    ("async_post", "inside async with whose exits await", ("read", "r-exit", "s-exit"), "read"),
    ("async_post", "exiting", ("r-exit",), "r-exit"),
    ("async_post", "exiting after an error", ("read fails", "r-exit", "s-exit"), "r-exit"),
    ("async_post", "exiting by hand", ("r-exit by hand", "s-exit"), "r-exit"),
    (
        "async_post",
        "exiting by hand after an error",
        ("read fails", "r-exit by hand", "s-exit"),
        "r-exit",
    ),
    ("async_post", "ended", (), END),
    ("_async_shutdown", "new", (), None),
    ("_async_shutdown", "polling", (), "sleep"),
    ("_async_shutdown", "closing", ("close",), "close"),
    ("_async_shutdown", "ended", (), END),
    ("slicer", "new", (), None),
    ("slicer", "suspended", (), slice(None, 1)),
    ("slicer", "at its last value", (), slice(1, None)),
    ("slicer", "ended", (), END),
]

CALLS = {
    "send(None)": lambda co: co.send(None),
    "send(1)": lambda co: co.send(1),
    "throw(KeyError)": lambda co: co.throw(KeyError("k")),
    "throw(ValueError type)": lambda co: co.throw(ValueError),
    "throw(StopIteration)": lambda co: co.throw(StopIteration(7)),
    "throw(GeneratorExit)": lambda co: co.throw(GeneratorExit()),
    "throw(KeyboardInterrupt)": lambda co: co.throw(KeyboardInterrupt()),
    "close()": lambda co: co.close(),
    "throw(KeyError) inside an except clause": lambda co: _handling(
        lambda: co.throw(KeyError("k"))
    ),
    "close() inside an except clause": lambda co: _handling(co.close),
}


def _handling(call):
    """`call()` made inside an except clause of the caller's."""
    try:
        raise LookupError("the caller's")
    except LookupError:
        return call()


async def _await(co):
    return await co


# A coroutine's second awaiter: `await` refuses it while the coroutine is suspended on an awaitable;
# its __await__ called by name hands out the iterator all the same, as a native coroutine's does.
COROUTINE_CALLS = {
    "await from a second coroutine": lambda co: _await(co).send(None),
    "__await__().send(None)": lambda co: co.__await__().send(None),
    "__await__().throw(KeyError)": lambda co: co.__await__().throw(KeyError("k")),
}


def outcome(call):
    """What a call gave: a value, or the exception's type, text, StopIteration value and cause."""
    try:
        return ("value", call())
    except BaseException as e:  # noqa: BLE001 - every outcome is compared
        cause = e.__cause__
        return (
            "raised",
            type(e),
            str(e),
            getattr(e, "value", None) if isinstance(e, StopIteration) else None,
            None if cause is None else (type(cause), str(cause)),
            _shown(e)[2],  # its context chain
        )


def drive_to(co, target):
    """Step `co` until it yields `target` (or ends, for END); the outcomes seen on the way."""
    seen = []
    if target is None:
        return seen
    for _ in range(10):
        got = outcome(lambda: co.send(None))
        seen.append(got)
        if target is END and got[0] == "raised":
            return seen
        if got == ("value", target):
            return seen
    raise AssertionError(f"never reached {target!r}: {seen}")


def run(kind, pauses, target, call, ours, monkeypatch):
    handler = logbook.TestHandler(level=logbook.DEBUG)
    with handler.applicationbound(), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a coroutine left unawaited on purpose
        co, world = KINDS[kind](ours, pauses, monkeypatch)
        before = drive_to(co, target)
        got = outcome(lambda: {**CALLS, **COROUTINE_CALLS}[call](co))
        # What follows: the object's answers until it ends (or a few steps), then a close.
        after = []
        for _ in range(6):
            step = outcome(lambda: co.send(None))
            after.append(step)
            if step[0] == "raised":
                break
        after.append(outcome(co.close))
    logged = [
        (r.channel, r.level_name, _shown(r.msg), tuple(map(_shown, r.args)))
        for r in handler.records
    ]
    return {"before": before, "call": got, "after": after, "seen": world.seen, "logged": logged}


PROTOCOL_CASES = [
    (*row, call)
    for row in STATES
    for call in [*CALLS, *(COROUTINE_CALLS if row[0] != "slicer" else ())]
]


@pytest.mark.parametrize(
    "kind, state, pauses, target, call",
    PROTOCOL_CASES,
    ids=[f"{k}-{s}-{c}" for k, s, _, _, c in PROTOCOL_CASES],
)
def test_protocol_call_answers_as_the_python_body(kind, state, pauses, target, call, monkeypatch):
    twin = run(kind, pauses, target, call, False, monkeypatch)
    ours = run(kind, pauses, target, call, True, monkeypatch)
    assert ours == twin


# ---- a second thread's step while one runs -------------------------------------------------------


def _blocking_post(inside, release):
    class Session:
        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc):
            return False

        def post(self, url, data=None, json=None):
            inside.set()
            release.wait(30)  # gives up the GIL while this step runs
            raise OSError("refused")

    return types.SimpleNamespace(ClientSession=Session)


def _blocking_data(inside, release):
    yield ("a", 1)
    inside.set()
    release.wait(30)
    yield ("b", 2)


SECOND_STEPS = {
    "send(None)": lambda co: co.send(None),
    "throw(KeyError)": lambda co: co.throw(KeyError("k")),
    "close()": lambda co: co.close(),
    "throw(KeyError) inside an except clause": lambda co: _handling(
        lambda: co.throw(KeyError("k"))
    ),
    "close() inside an except clause": lambda co: _handling(co.close),
}


def _step_from_a_second_thread(make, second):
    inside, release = threading.Event(), threading.Event()
    co = make(inside, release)
    first = {}
    worker = threading.Thread(target=lambda: first.update(r=outcome(lambda: co.send(None))))
    worker.start()
    assert inside.wait(30)
    try:
        during = outcome(lambda: SECOND_STEPS[second](co))
    finally:
        release.set()
        worker.join(30)
    return during, first["r"], outcome(co.close)


@pytest.mark.parametrize("second", list(SECOND_STEPS))
def test_a_second_thread_step_on_a_running_coroutine_is_refused(second, monkeypatch):
    handler = logbook.TestHandler(level=logbook.DEBUG)

    def make(ours):
        def made(inside, release):
            monkeypatch.setattr(webclient, "aiohttp", _blocking_post(inside, release))
            client = _client()
            return client.async_post("x") if ours else twin_async_post(client, "x")

        return made

    with handler.applicationbound():
        twin = _step_from_a_second_thread(make(False), second)
        ours = _step_from_a_second_thread(make(True), second)
    assert ours == twin
    assert twin[0][:2] == ("raised", ValueError)


@pytest.mark.parametrize("second", list(SECOND_STEPS))
def test_a_second_thread_step_on_a_running_generator_is_refused(second):
    def make(ours):
        def made(inside, release):
            data = _blocking_data(inside, release)
            gen = future._slice_dominant_data(data) if ours else python_runs(data)
            return gen

        return made

    twin = _step_from_a_second_thread(make(False), second)
    ours = _step_from_a_second_thread(make(True), second)
    assert ours == twin
    assert twin[0][:2] == ("raised", ValueError)


# ---- async with misuse: the interpreter's own texts ----------------------------------------------


class _NotIterator:
    def __await__(self):
        return 1


class _Enters:
    async def __aenter__(self):
        return self


class _ExitsOnly:
    async def __aexit__(self, *exc):
        return False


class _EnterNotAwaitable:
    def __aenter__(self):
        return 1

    async def __aexit__(self, *exc):
        return False


class _ExitNotAwaitable(_Enters):
    def __aexit__(self, *exc):
        return 1


class _EnterBadAwait(_EnterNotAwaitable):
    def __aenter__(self):
        return _NotIterator()


class _EnterRaisesKeyError:
    @property
    def __aenter__(self):
        raise KeyError("looked up")

    async def __aexit__(self, *exc):
        return False


async def _enter_as_none():
    return None


async def _exit_plainly(*exc):
    return False


class _StaticMethods:
    __aenter__ = staticmethod(_enter_as_none)
    __aexit__ = staticmethod(_exit_plainly)


MISUSED = {
    "no protocol": object,
    "no __aexit__": _Enters,
    "no __aenter__": _ExitsOnly,
    "__aenter__ gives no awaitable": _EnterNotAwaitable,
    "__aexit__ gives no awaitable": _ExitNotAwaitable,
    "__await__ gives no iterator": _EnterBadAwait,
    "__aenter__ lookup raises": _EnterRaisesKeyError,
    "static methods (None entered, then used)": _StaticMethods,
}


def _answers(co):
    """Two sends to an async_post that never suspends, and what its handler logged."""
    handler = logbook.TestHandler(level=logbook.DEBUG)
    with handler.applicationbound():
        got = [outcome(lambda: co.send(None)) for _ in range(2)]
    return got, [(r.channel, _shown(r.msg)) for r in handler.records]


@pytest.mark.parametrize("session_type", list(MISUSED.values()), ids=list(MISUSED))
def test_async_with_misuse_fails_as_the_interpreter_does(session_type, monkeypatch):
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=session_type))
    twin = _answers(twin_async_post(_client(), "x"))
    ours = _answers(_client().async_post("x"))
    assert ours == twin
    assert twin[1]  # the misuse is an Exception, logged by the body's handler


class _UnreadableResponse(_Enters):
    async def __aexit__(self, *exc):
        return False

    async def json(self):
        raise ValueError("not JSON")


class _ExitFailsInItsOwnHandler(_Enters):
    """An exit that fails while it handles an error of its own, during the body's error."""

    async def __aexit__(self, *exc):
        try:
            raise LookupError("closing")
        except LookupError:
            raise OSError("closed badly")

    def post(self, url, data=None, json=None):
        return _UnreadableResponse()


def test_an_exit_failing_in_its_own_handler_keeps_its_chain(monkeypatch):
    session = types.SimpleNamespace(ClientSession=_ExitFailsInItsOwnHandler)
    monkeypatch.setattr(webclient, "aiohttp", session)
    twin = _answers(twin_async_post(_client(), "x"))
    ours = _answers(_client().async_post("x"))
    assert ours == twin
    # The exit's error, then the exit's own, then the body's.
    assert twin[1][0][1] == (
        OSError,
        "closed badly",
        (LookupError, "closing", (ValueError, "not JSON", None)),
    )


# ---- what a body keeps across a suspension is seen by the collector -------------------------------


def _back_in_the_sent_body(world, co):
    # the converted JSON body, which only the suspended body holds, refers back to it
    world.sent_json["back"] = co


def _back_in_the_session(world, co):
    world.session_made.back = co


def _back_in_the_response(world, co):
    world.response_made.back = co


BACK_REFERENCES = {
    "converted JSON body": _back_in_the_sent_body,
    "session of the async with": _back_in_the_session,
    "response of the inner async with": _back_in_the_response,
}


class KeepingWorld(World):
    """A world that notes (for the test to change) what the body was handed, holding none of it."""

    def session(self):
        made = super().session()
        post = made.post

        def noting_post(url, data=None, json=None):
            self.sent_json = json
            self.response_made = post(url, data=data, json=json)
            return self.response_made

        made.post = noting_post
        self.session_made = made
        return made


@pytest.mark.parametrize("refer_back", list(BACK_REFERENCES.values()), ids=list(BACK_REFERENCES))
def test_a_value_kept_across_a_suspension_and_referring_back_is_freed(refer_back, monkeypatch):
    import gc
    import weakref

    world = KeepingWorld({"read"})
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=world.session))
    co = _client().async_post("x", json={"a_b": 1}, need_convert=True)
    assert drive_to(co, "read")[-1] == ("value", "read")
    refer_back(world, co)
    assert world.sent_json is not None and world.sent_json.get("aB") == 1  # the converted copy
    world.sent_json = world.session_made = world.response_made = None
    world.seen.clear()  # it records what was posted
    ref = weakref.ref(co)
    del co
    gc.collect()
    assert ref() is None


# ---- every state: freed when the object is the last reference in a cycle ------------------------


def _refer_back(holder, co):
    if isinstance(holder, list):
        holder.append(co)
    else:
        holder.back = co


def freed_in_a_cycle(kind, pauses, target, ours, monkeypatch):
    """Drive to the state, close a cycle through the object (what it was made with and its stand-ins
    refer back to it), drop every other reference and collect: was it freed, and what did its
    finaliser report and log meanwhile?"""
    handler = logbook.TestHandler(level=logbook.DEBUG)
    unraisable = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda u: unraisable.append((u.exc_type, str(u.exc_value)))
    try:
        with handler.applicationbound(), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a coroutine collected unawaited
            co, world = KINDS[kind](ours, pauses, monkeypatch)
            drive_to(co, target)
            monkeypatch.undo()  # the stand-ins are reached through the object alone
            for record in handler.records:
                record.close()  # a record keeps its caller's frame, which holds the object
            _refer_back(world.made_with, co)
            world.back = co
            seen = world.seen
            ref = weakref.ref(co)
            del co, world
            gc.collect()
            freed = ref() is None
    finally:
        sys.unraisablehook = hook
    logged = [(r.channel, _shown(r.msg)) for r in handler.records]
    return freed, seen, unraisable, logged


@pytest.mark.parametrize(
    "kind, state, pauses, target", STATES, ids=[f"{k}-{s}" for k, s, _, _ in STATES]
)
def test_each_state_is_freed_as_the_last_reference_in_a_cycle(
    kind, state, pauses, target, monkeypatch
):
    twin = freed_in_a_cycle(kind, pauses, target, False, monkeypatch)
    ours = freed_in_a_cycle(kind, pauses, target, True, monkeypatch)
    assert twin[0] is True
    assert ours == twin


class _ExitAwaitingAfterAnError(_Enters):
    """A response whose body fails and whose __aexit__ then awaits: what it holds (itself) is reached
    only through the exit's iterator, which the suspended post awaits."""

    made: ClassVar[list] = []

    def __init__(self):
        self.back = None
        _ExitAwaitingAfterAnError.made.append(self)

    async def __aexit__(self, *exc):
        await Pause("exit")
        return False

    async def json(self):
        raise ValueError("not JSON")


class _PostsAwaitingExits(_Enters):
    async def __aexit__(self, *exc):
        return False

    def post(self, url, data=None, json=None):
        return _ExitAwaitingAfterAnError()


@pytest.mark.parametrize("ours", [False, True], ids=["python", "ours"])
def test_cycles_through_posts_suspended_in_an_exit_after_an_error_are_all_freed(ours, monkeypatch):
    monkeypatch.setattr(
        webclient, "aiohttp", types.SimpleNamespace(ClientSession=_PostsAwaitingExits)
    )
    refs = []
    for _ in range(200):
        client = _client()
        co = client.async_post("x") if ours else twin_async_post(client, "x")
        assert drive_to(co, "exit")[-1] == ("value", "exit")
        response = _ExitAwaitingAfterAnError.made.pop()
        response.back = co
        refs += [weakref.ref(co), weakref.ref(response)]
        del co, client, response
    gc.collect()
    assert [r() for r in refs if r() is not None] == []


# ---- the queue worker: what it holds for an item is seen by the collector ---------------------------


class _QueuedResponse(_Enters):
    async def __aexit__(self, *exc):
        return False

    async def release(self):
        await Pause("release")


class _QueuedSession:
    def __init__(self, **settings):
        pass

    def post(self, url, json=None, timeout=None):
        return _QueuedResponse()


class _HandDrivenLoop:
    """A loop that runs the queue worker by hand to its first pause, then gives it to `suspended`."""

    def __init__(self, suspended):
        self.suspended = suspended

    def run_until_complete(self, worker):
        assert worker.send(None) == "release"
        self.suspended(worker)

    def close(self):
        pass

    def is_closed(self):
        return True


def test_a_queued_body_referring_back_to_the_suspended_queue_worker_is_freed(monkeypatch):
    bodies = [{"a": 1}]
    refs = []

    def suspended(worker):
        bodies.pop()["back"] = worker  # the taken item is now held by the worker alone
        refs.append(weakref.ref(worker))

    aiohttp = types.SimpleNamespace(
        ClientSession=_QueuedSession, TCPConnector=dict, ClientTimeout=dict
    )
    event_loops = types.SimpleNamespace(
        new_event_loop=lambda: _HandDrivenLoop(suspended), set_event_loop=lambda loop: None
    )
    monkeypatch.setattr(webclient, "aiohttp", aiohttp)
    monkeypatch.setattr(webclient, "asyncio", event_loops)
    client = _client()
    client._request_queue = queue.Queue()
    client._request_queue.put(("/x", None, bodies[0], False))  # not a batch's last: released unread
    client._shutdown_event = threading.Event()
    client._task_completed_event = threading.Event()
    handler = logbook.TestHandler(level=logbook.DEBUG)
    with handler.applicationbound():
        client._run_event_loop()
    assert [(r.channel, r.msg, r.args) for r in handler.records] == []
    del client
    gc.collect()
    assert len(refs) == 1
    assert refs[0]() is None


# ---- one awaiter at a time --------------------------------------------------------------------


class _Suspended:
    """A coroutine suspended by hand at a Pause: native, or one of ours (a post reading its answer)."""

    @staticmethod
    def native(monkeypatch):
        async def held():
            return ("late", await Pause("held"))

        co = held()
        assert co.send(None) == "held"
        return co

    @staticmethod
    def ours(monkeypatch):
        world = World({"read"})
        monkeypatch.setattr(
            webclient, "aiohttp", types.SimpleNamespace(ClientSession=world.session)
        )
        co = _client().async_post("x")
        assert drive_to(co, "read")[-1] == ("value", "read")
        return co


def _posting(response_type):
    """A stand-in aiohttp whose session's posts answer with a new `response_type`."""

    class Session(_Enters):
        async def __aexit__(self, *exc):
            return False

        def post(self, url, data=None, json=None):
            return response_type()

    return types.SimpleNamespace(ClientSession=Session)


def _answering_with(awaitable):
    """A session whose response's json() hands back `awaitable`."""

    class Response(_Enters):
        async def __aexit__(self, *exc):
            return False

        def json(self):
            return awaitable

    return _posting(Response)


@pytest.mark.parametrize("awaited", ["native", "ours"])
def test_a_body_awaiting_a_coroutine_awaited_already_is_refused(awaited, monkeypatch):
    def answers(ours):
        held = getattr(_Suspended, awaited)(monkeypatch)
        monkeypatch.setattr(webclient, "aiohttp", _answering_with(held))
        got = _answers(_client().async_post("x") if ours else twin_async_post(_client(), "x"))
        return got, outcome(lambda: held.send(None))  # its first driver goes on

    twin, ours = answers(False), answers(True)
    assert ours == twin
    assert twin[0][1] == [("webclient", (RuntimeError, "coroutine is being awaited already", None))]
    assert twin[1][0] == "raised" and twin[1][1] is StopIteration


def _handed_over_native(seen):
    async def held():
        seen.append("started")
        seen.append(("resumed", await Pause("held")))

    co = held()
    assert co.send(None) == "held"
    return co


@types.coroutine
def _marked(seen):
    seen.append("stepped")
    return (yield "marked")


def _plain(seen):
    seen.append("stepped")
    return (yield "plain")


async def _native(seen):
    seen.append("stepped")


class _AwaitGives:
    def __init__(self, make, seen):
        self.make, self.seen = make, seen

    def __await__(self):
        return self.make(self.seen)


# What a response's json() hands over, its only holder letting go, and how native `await` answers it:
# taken (None) or refused. A coroutine suspended on an awaitable has an awaiter whoever held it; an
# __await__ must give an iterator, not a coroutine of either kind.
AWAITING_AGAIN = (RuntimeError, "coroutine is being awaited already")
NOT_AN_ITERATOR = (TypeError, "__await__() returned a coroutine")
HANDED_OVER = {
    "native coroutine suspended": (_handed_over_native, AWAITING_AGAIN),
    "native coroutine not started": (_native, None),
    "generator marked by types.coroutine": (_marked, None),
    "__await__ giving a generator marked by types.coroutine": (
        lambda seen: _AwaitGives(_marked, seen),
        NOT_AN_ITERATOR,
    ),
    "__await__ giving a native coroutine": (
        lambda seen: _AwaitGives(_native, seen),
        NOT_AN_ITERATOR,
    ),
    "__await__ giving a plain generator": (lambda seen: _AwaitGives(_plain, seen), None),
}


@pytest.mark.parametrize("make, refusal", list(HANDED_OVER.values()), ids=list(HANDED_OVER))
def test_an_awaitable_handed_over_by_its_only_holder_is_awaited_as_native_await_does(
    make, refusal, monkeypatch
):
    def answers(ours):
        seen = []
        holder = [make(seen)]

        class Response(_Enters):
            async def __aexit__(self, *exc):
                return False

            def json(self):
                return holder.pop()  # the only reference goes with it

        monkeypatch.setattr(webclient, "aiohttp", _posting(Response))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a refused coroutine is never awaited
            got = _answers(_client().async_post("x") if ours else twin_async_post(_client(), "x"))
            gc.collect()
        return got, seen

    twin, ours = answers(False), answers(True)
    assert ours == twin
    (_, logged), seen = twin
    if refusal:
        assert logged == [("webclient", (*refusal, None))]
        assert "stepped" not in seen and ("resumed", None) not in seen  # refused before a step
    else:
        assert logged == []
        assert "stepped" in seen


class _AsyncWorld(World):
    """A world whose stand-ins pause on the event loop."""

    async def pause(self, tag):
        self.seen.append(tag)
        if tag in self.pauses:
            await asyncio.sleep(0)


async def _second_task_awaiting(co):
    async def awaiting():
        return await co

    first = asyncio.create_task(awaiting())
    await asyncio.sleep(0)  # the first task now awaits the post, suspended on the loop
    second = asyncio.create_task(awaiting())
    return await asyncio.gather(first, second, return_exceptions=True)


async def _two_tasks_of_it(co):
    first = asyncio.ensure_future(co)
    await asyncio.sleep(0)
    second = asyncio.ensure_future(co)
    return await asyncio.gather(first, second, return_exceptions=True)


@pytest.mark.parametrize("scenario", [_second_task_awaiting, _two_tasks_of_it])
def test_a_second_task_on_a_coroutine_answers_as_the_python_body(scenario, monkeypatch):
    def answers(ours):
        world = _AsyncWorld({"read", "r-exit"})
        monkeypatch.setattr(
            webclient, "aiohttp", types.SimpleNamespace(ClientSession=world.session)
        )
        co = _client().async_post("x") if ours else twin_async_post(_client(), "x")
        handler = logbook.TestHandler(level=logbook.DEBUG)
        with handler.applicationbound():
            got = asyncio.run(scenario(co))
        shown = [_shown(r) if isinstance(r, BaseException) else r for r in got]
        return shown, world.seen, [(r.channel, _shown(r.msg)) for r in handler.records]

    twin, ours = answers(False), answers(True)
    assert ours == twin
    if scenario is _second_task_awaiting:  # the first task's post goes on undisturbed
        assert twin[0] == [{"ok": 1}, (RuntimeError, "coroutine is being awaited already", None)]


# ---- an exit's answer whose truth test fails -------------------------------------------------------


class _TruthRaises:
    def __bool__(self):
        raise LookupError("no truth")


class _TruthNotBool:
    def __bool__(self):
        return 1  # noqa: PLE0304 - the wrong answer under test


class _LengthRaises:
    def __len__(self):
        raise LookupError("no length")


def _exit_answering(answer, body_fails):
    class Response(_Enters):
        async def __aexit__(self, *exc):
            return answer

        async def json(self):
            if body_fails:
                raise ValueError("not JSON")
            return {"ok": 1}

    return _posting(Response)


EXIT_ANSWERS = {
    "__bool__ raises": _TruthRaises,
    "__bool__ gives no bool": _TruthNotBool,
    "__len__ raises": _LengthRaises,
}


@pytest.mark.parametrize("body_fails", [True, False], ids=["body raised", "body returned"])
@pytest.mark.parametrize("answer", list(EXIT_ANSWERS.values()), ids=list(EXIT_ANSWERS))
def test_an_exit_answer_failing_its_truth_test_chains_the_body_error(
    answer, body_fails, monkeypatch
):
    monkeypatch.setattr(webclient, "aiohttp", _exit_answering(answer(), body_fails))
    twin = _answers(twin_async_post(_client(), "x"))
    ours = _answers(_client().async_post("x"))
    assert ours == twin
    if not body_fails:  # the answer is not tested then
        assert twin[0][0] == ("raised", StopIteration, "{'ok': 1}", {"ok": 1}, None, None)
    elif answer is _TruthRaises:
        assert twin[1] == [("webclient", (LookupError, "no truth", (ValueError, "not JSON", None)))]


@pytest.mark.parametrize("ours", [False, True], ids=["python", "ours"])
def test_a_step_inside_an_exit_leaves_the_driver_handling_what_it_handled(ours, monkeypatch):
    # The driver is a generator: its own level of the handled-exception stack holds nothing, while
    # an outer level handles KeyError. A step of the post into an exit after the body's error must
    # give that level back as it was, or the generator, resumed outside the except clause, would
    # still report the outer KeyError.
    co, _ = make_post(ours, ("read fails", "r-exit", "s-exit"), monkeypatch)

    def driver():
        drive_to(co, "r-exit")
        yield sys.exc_info()[1]
        yield sys.exc_info()[1]

    gen = driver()
    try:
        raise KeyError("outer")
    except KeyError:
        inside = next(gen)
    assert type(inside) is KeyError
    assert next(gen) is None
    assert drive_to(co, END)[-1][:2] == ("raised", StopIteration)


# ---- an error thrown into an exit, already in the chain of the error the body handles --------------


def _thrown_is_the_context(thrown_type):
    body, thrown = ValueError("not JSON"), thrown_type("thrown")
    body.__context__ = thrown
    return body, thrown


def _thrown_deeper_in_the_chain(thrown_type):
    body, middle, thrown = ValueError("not JSON"), LookupError("middle"), thrown_type("thrown")
    body.__context__ = middle
    middle.__context__ = thrown
    return body, thrown


def _thrown_is_the_body_error(thrown_type):
    body = ValueError("not JSON")
    return body, body


def _a_cycle_without_the_thrown(thrown_type):
    body, middle = ValueError("not JSON"), LookupError("middle")
    body.__context__ = middle
    middle.__context__ = body
    return body, thrown_type("thrown")


# The body's error and the error thrown in later, placed in the body error's chain.
CHAINS = {
    "the thrown error is the body error's context": _thrown_is_the_context,
    "the thrown error deeper in its chain": _thrown_deeper_in_the_chain,
    "the thrown error is the body error": _thrown_is_the_body_error,
    "the body error's chain a cycle without it": _a_cycle_without_the_thrown,
}


@pytest.mark.parametrize("exit_at", ["r-exit", "s-exit"])
@pytest.mark.parametrize("thrown_type", [KeyboardInterrupt, KeyError])
@pytest.mark.parametrize("chain", list(CHAINS))
def test_an_error_thrown_into_an_exit_is_chained_with_the_cycle_cut(
    chain, thrown_type, exit_at, monkeypatch
):
    def answers(ours):
        co, world = make_post(ours, ("read fails", "r-exit", "s-exit"), monkeypatch)
        world.body_error, thrown = CHAINS[chain](thrown_type)
        handler = logbook.TestHandler(level=logbook.DEBUG)
        with handler.applicationbound():
            assert drive_to(co, exit_at)[-1] == ("value", exit_at)
            steps = [outcome(lambda: co.throw(thrown))]
            while steps[-1][0] != "raised":
                steps.append(outcome(lambda: co.send(None)))
        logged = [(r.channel, _shown(r.msg)) for r in handler.records]
        return steps, world.seen, logged, _shown(world.body_error), _shown(thrown)

    twin, ours = answers(False), answers(True)
    assert ours == twin
    body_error, thrown = twin[3], twin[4]
    if chain != "the body error's chain a cycle without it":
        assert "cycle" not in str((body_error, thrown))
    if chain != "the thrown error is the body error":
        assert thrown[2][:2] == (ValueError, "not JSON")  # the body's error is its context


# ---- the one-off post's failure is the handled error while it is logged ----------------------------


class _FailingLogger:
    """The logger of the one-off post's failures: notes what is handled while it logs, and fails
    when told to."""

    def __init__(self, fails):
        self.fails, self.seen = fails, []

    def getLogger(self, name):
        return self

    def info(self, message):
        handled = sys.exc_info()[1]
        self.seen.append(("info", _shown(message), _shown(handled), handled is message))
        if self.fails:
            raise RuntimeError("log down")


def _refuse_session():
    raise OSError("no session")


def _session_refused(monkeypatch, client):
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=_refuse_session))
    return {}


class _PostRefused(_Enters):
    async def __aexit__(self, *exc):
        return False

    def post(self, url, data=None, json=None):
        raise ConnectionError("refused")


def _post_refused(monkeypatch, client):
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=_PostRefused))
    return {}


def _answer_not_json(monkeypatch, client):
    world = World({"read fails"})
    monkeypatch.setattr(webclient, "aiohttp", types.SimpleNamespace(ClientSession=world.session))
    return {}


def _conversion_fails(monkeypatch, client):
    _answer_not_json(monkeypatch, client)

    def convert(data, conversion):
        raise TypeError("no conversion")

    client.convert_dict_keys = convert
    return {"json": {"a_b": 1}, "need_convert": True}


FAILING_STEPS = {
    "making the session": _session_refused,
    "the post": _post_refused,
    "reading the answer": _answer_not_json,
    "converting the keys": _conversion_fails,
}


@pytest.mark.parametrize("logging_fails", [False, True], ids=["logged", "the logging fails"])
@pytest.mark.parametrize("step", list(FAILING_STEPS))
def test_a_post_failure_is_logged_while_it_is_handled(step, logging_fails, monkeypatch):
    def answers(ours):
        logger = _FailingLogger(logging_fails)
        monkeypatch.setattr(webclient, "system_log", logger)
        client = _client()
        kwargs = FAILING_STEPS[step](monkeypatch, client)
        co = client.async_post("x", **kwargs) if ours else twin_async_post(client, "x", **kwargs)
        steps = [outcome(lambda: co.send(None))]
        return steps, logger.seen

    twin, ours = answers(False), answers(True)
    assert ours == twin
    ((_, message, handled, same),) = twin[1]
    assert same and handled == message  # the logged error is the one handled
    if logging_fails:  # raised out of the handler: chained to the failure
        assert twin[0][0][1:3] == (RuntimeError, "log down")
        assert twin[0][0][5] == message


# ---- the queue worker: its except and finally clauses beside the same steps in Python --------------


async def twin_process_queue(self):
    self._session = webclient.aiohttp.ClientSession(
        connector=webclient.aiohttp.TCPConnector(
            limit=0, force_close=True, enable_cleanup_closed=True, use_dns_cache=True
        ),
        loop=self._loop,
        timeout=webclient.aiohttp.ClientTimeout(total=30),
    )
    while True:
        if self._shutdown_event.is_set() and self._request_queue.empty():
            break
        try:
            endpoint, _data, json, last_send = self._request_queue.get(timeout=1.0)
        except Exception:  # noqa: BLE001 - the worker's own clause
            if self._shutdown_event.is_set():
                break
            await webclient.asyncio.sleep(1)
            continue
        if json is None:
            continue
        url = str(self.base_url) + str(endpoint)
        is_final = last_send and self._request_queue.empty()
        try:
            async with self._session.post(
                url, json=json, timeout=webclient.aiohttp.ClientTimeout(total=30)
            ) as response:
                if is_final:
                    await response.json()
                else:
                    await response.release()
        except Exception as e:  # noqa: BLE001 - the worker's own clause
            webclient.system_log.error("_process_queue post exception: " + str(e))
        finally:
            self._request_queue.task_done()
            if is_final:
                self._task_completed_event.set()
                await webclient.asyncio.sleep(0.1)
    if hasattr(self, "_session") and self._session and not self._session.closed:
        try:
            webclient.user_system_log.info("task done close session......")
            await self._session.close()
        except Exception as e:  # noqa: BLE001 - the worker's own clause
            webclient.system_log.error("_process_queue close HTTP session error: " + str(e))


class _QueueWorld:
    """What the queue worker talks to, each noting what is handled when it is called: the queue (an
    empty read fails at once), the two events, asyncio.sleep (an idle pause asks for the shutdown),
    the session and its answers, and the loggers. `faults` names the steps that fail."""

    def __init__(self, faults):
        self.faults, self.seen = set(faults), []

    def note(self, *what):
        self.seen.append((*what, _name(sys.exc_info()[1])))

    def answer(self, step):
        self.note(step)
        if "post cancelled" in self.faults:
            raise asyncio.CancelledError()
        if "post fails" in self.faults:
            raise OSError("refused")

    def sleep(self, delay):
        self.note("sleep", delay)
        if delay == 1:
            self.shutdown.set()
        if delay == 0.1 and "final pause fails" in self.faults:
            return _FailingStep(self)
        return _Stepper(self, f"sleep {delay}")

    def session(self, **settings):
        world = self

        class Response(_Enters):
            async def __aexit__(self, *exc):
                world.note("r-exit", *_arriving(exc[1]))
                return False

            async def json(self):
                world.answer("read")

            async def release(self):
                world.answer("release")

        async def close():
            world.note("close")

        def post(url, json=None, timeout=None):
            world.note("post", url, json, timeout)
            return Response()

        return types.SimpleNamespace(post=post, close=close, closed=False)

    def error(self, text):
        self.note("error", text)
        if "logging fails" in self.faults:
            raise RuntimeError("log down")

    def info(self, text):
        self.note("info", text)


class _FailingStep(_Stepper):
    def __init__(self, world):
        super().__init__(world, "failing pause")

    def send(self, value):
        super().send(value)
        raise RuntimeError("pause failed")


class _NotedQueue(queue.Queue):
    def __init__(self, world):
        super().__init__()
        self.world = world

    def get(self, block=True, timeout=None):
        self.world.note("get", timeout)
        if self.empty():
            if "shutdown while reading" in self.world.faults:
                self.world.shutdown.set()
            raise queue.Empty
        return super().get(block=False)

    def task_done(self):
        self.world.note("task_done")
        if "task_done fails" in self.world.faults:
            raise RuntimeError("task_done failed")
        super().task_done()


class _NotedEvent(threading.Event):
    def __init__(self, world, name):
        super().__init__()
        self.world, self.name = world, name

    def is_set(self):
        self.world.note(self.name, "is_set")
        return super().is_set()

    def set(self):
        self.world.note(self.name, "set")
        super().set()


class _SteppingLoop:
    """An event loop that steps the worker by hand to its end and notes what it yielded and how it
    ended (it never raises, so what the worker thread does after it stays out of the comparison)."""

    def __init__(self, world):
        self.world = world

    def run_until_complete(self, worker):
        for _ in range(20):
            step = outcome(lambda: worker.send(None))
            self.world.seen.append(("worker", step))
            if step[0] == "raised":
                return
        raise AssertionError(f"the worker did not end: {self.world.seen}")

    def close(self):
        pass

    def is_closed(self):
        return True


def queue_worker_run(items, faults, ours, monkeypatch):
    world = _QueueWorld(faults)
    loop = _SteppingLoop(world)
    aiohttp = types.SimpleNamespace(
        ClientSession=world.session, TCPConnector=dict, ClientTimeout=dict
    )
    asyncio_ = types.SimpleNamespace(
        sleep=world.sleep, new_event_loop=lambda: loop, set_event_loop=lambda loop: None
    )
    monkeypatch.setattr(webclient, "aiohttp", aiohttp)
    monkeypatch.setattr(webclient, "asyncio", asyncio_)
    monkeypatch.setattr(webclient, "system_log", world)
    monkeypatch.setattr(webclient, "user_system_log", world)
    client = _client()
    client._request_queue = _NotedQueue(world)
    for item in items:
        client._request_queue.put(item)
    client._shutdown_event = world.shutdown = _NotedEvent(world, "shutdown")
    client._task_completed_event = _NotedEvent(world, "completed")
    if ours:
        client._run_event_loop()
    else:
        client._loop = loop
        loop.run_until_complete(twin_process_queue(client))
    monkeypatch.undo()
    return world.seen


FINAL = ("/x", None, {"a": 1}, True)
NOT_FINAL = ("/x", None, {"a": 1}, False)
# (the queued items, the steps that fail)
QUEUE_RUNS = {
    "an empty read, then the idle pause": ((), ()),
    "an empty read during the shutdown": ((), ("shutdown while reading",)),
    "a final post": ((FINAL,), ()),
    "a final post failing": ((FINAL,), ("post fails",)),
    "a final post failing, its logging too": ((FINAL,), ("post fails", "logging fails")),
    "a final post, task_done failing": ((FINAL,), ("task_done fails",)),
    "a post cancelled": ((NOT_FINAL,), ("post cancelled",)),
    "a final post cancelled": ((FINAL,), ("post cancelled",)),
    "a final post cancelled, task_done failing": ((FINAL,), ("post cancelled", "task_done fails")),
    "a final post cancelled, its pause failing": (
        (FINAL,),
        ("post cancelled", "final pause fails"),
    ),
}


@pytest.mark.parametrize("run", list(QUEUE_RUNS))
def test_the_queue_worker_handles_as_the_python_steps(run, monkeypatch):
    items, faults = QUEUE_RUNS[run]
    twin = queue_worker_run(items, faults, False, monkeypatch)
    ours = queue_worker_run(items, faults, True, monkeypatch)
    assert ours == twin
    if "task_done fails" in faults:  # raised at once: neither the batch end nor the pause follows
        assert twin[-1][1][1:3] == (RuntimeError, "task_done failed")
        assert not [s for s in twin if s[:2] == ("completed", "set") or s[0] == "sleep"]


# ---- an exit is handed the traceback the error carries ------------------------------------------


class _TracebackReplaced(ValueError):
    @property
    def __traceback__(self):
        return "replaced"


class _NotedExit(_Enters):
    async def __aexit__(self, typ, exc, tb):
        _NotedExit.handed.append((typ.__name__, type(tb).__name__))
        return False

    async def json(self):
        raise _TracebackReplaced("not JSON")


def test_an_exit_is_handed_the_traceback_the_error_carries(monkeypatch):
    monkeypatch.setattr(webclient, "aiohttp", _posting(_NotedExit))
    handed = []
    for post in (twin_async_post, lambda client, endpoint: client.async_post(endpoint)):
        _NotedExit.handed = []
        _answers(post(_client(), "x"))
        handed.append(_NotedExit.handed)
    assert handed[1] == handed[0] == [("_TracebackReplaced", "traceback")]
