import inspect
import subprocess
import sys
import threading

import logbook
import pytest

from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.utils import logtrap
from valtrix.nimbra.utils.logtrap import CaptureHandler, LogTrap

MODULE = "valtrix.nimbra.utils.logtrap"


@pytest.fixture
def logger():
    """A logger with one handler of its own; records it sees land in `logger.seen`."""
    lg = logbook.Logger("trap-test")
    lg.seen = logbook.TestHandler()
    lg.handlers.append(lg.seen)
    return lg


def messages(handler):
    return [(r.level_name, r.message) for r in handler.records]


def test_classes():
    assert logtrap.Handler is logbook.Handler
    assert issubclass(CaptureHandler, logbook.Handler)
    assert CaptureHandler.__module__ == MODULE and CaptureHandler.__qualname__ == "CaptureHandler"
    assert LogTrap.__bases__ == (object,)
    assert LogTrap.__module__ == MODULE and LogTrap.__qualname__ == "LogTrap"


@pytest.mark.parametrize(
    "method, params",
    [
        (CaptureHandler.__init__, ["self"]),
        (CaptureHandler.emit, ["self", "record"]),
        (LogTrap.__init__, ["self", "logger"]),
        (LogTrap.__enter__, ["self"]),
        (LogTrap.__exit__, ["self", "exc_type", "exc_val", "exc_tb"]),
        (LogTrap.replay, ["self"]),
    ],
)
def test_method_signatures(method, params):
    sig = inspect.signature(method).parameters.values()
    assert [p.name for p in sig] == params
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in sig
    )
    assert method.__module__ == MODULE


def test_capture_handler_defaults_and_emit():
    handler = CaptureHandler()
    assert handler.captured == []
    assert handler.level == logbook.NOTSET
    assert handler.filter is None
    assert handler.bubble is False
    record = logbook.LogRecord("x", logbook.DEBUG, "m")
    assert handler.emit(record) is None
    assert handler.emit(record=record) is None
    assert handler.captured[0] is record and handler.captured[1] is record


def test_constructor_touches_nothing(logger):
    handlers = logger.handlers
    trap = LogTrap(logger)
    assert list(vars(trap))[:3] == ["_logger", "_capture_handler", "_handlers"]
    assert trap._logger is logger
    assert isinstance(trap._capture_handler, CaptureHandler)
    assert trap._handlers is None
    assert logger.handlers is handlers and logger.handlers == [logger.seen]
    assert LogTrap(logger=logger)._logger is logger


def test_records_held_back_then_replayed(logger):
    handlers = logger.handlers
    trap = LogTrap(logger)
    with logbook.TestHandler().applicationbound() as app, trap as entered:
        assert entered is trap
        assert logger.handlers == [trap._capture_handler]
        assert trap._handlers is handlers
        logger.info("one")
        logger.error("two")
        logger.debug("three")
    assert logger.handlers is handlers
    assert logger.seen.records == [] and app.records == []
    captured = trap._capture_handler.captured
    assert [(r.level_name, r.message) for r in captured] == [
        ("INFO", "one"),
        ("ERROR", "two"),
        ("DEBUG", "three"),
    ]
    times = [r.time for r in captured]

    assert trap.replay() is None
    assert messages(logger.seen) == [("INFO", "one"), ("ERROR", "two"), ("DEBUG", "three")]
    assert [r.time for r in logger.seen.records] == times
    assert [r.level for r in logger.seen.records] == [logbook.INFO, logbook.ERROR, logbook.DEBUG]
    assert trap._capture_handler.captured == captured  # not emptied


def test_replay_twice_hands_everything_over_twice(logger):
    trap = LogTrap(logger)
    with trap:
        logger.warning("a")
        logger.notice("b")
    trap.replay()
    trap.replay()
    assert messages(logger.seen) == [("WARNING", "a"), ("NOTICE", "b")] * 2
    assert len(trap._capture_handler.captured) == 2


def test_exception_in_block_restores_handlers(logger):
    handlers = logger.handlers
    trap = LogTrap(logger)
    with pytest.raises(KeyError, match="boom"), trap:
        logger.info("before")
        raise KeyError("boom")
    assert logger.handlers is handlers
    assert [r.message for r in trap._capture_handler.captured] == ["before"]
    assert trap.__exit__(None, None, None) is None


def test_empty_block(logger):
    trap = LogTrap(logger)
    with trap:
        pass
    assert trap._capture_handler.captured == []
    trap.replay()
    assert logger.seen.records == []


def test_changes_to_former_list_visible_after_exit(logger):
    handlers = logger.handlers
    late = logbook.TestHandler()
    trap = LogTrap(logger)
    with trap:
        handlers.insert(0, late)
        logger.info("held")
    assert logger.handlers is handlers
    assert logger.handlers == [late, logger.seen]
    trap.replay()
    assert [r.message for r in late.records] == ["held"]


def test_enter_again_after_exit(logger):
    trap = LogTrap(logger)
    with trap:
        logger.info("first")
    replacement = [logger.seen]
    logger.handlers = replacement
    with trap:
        assert trap._handlers is replacement
        logger.info("second")
    assert logger.handlers is replacement
    assert [r.message for r in trap._capture_handler.captured] == ["first", "second"]


def test_records_from_other_threads(logger):
    trap = LogTrap(logger)
    with trap:
        workers = [threading.Thread(target=logger.info, args=(f"from {i}",)) for i in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    assert sorted(r.message for r in trap._capture_handler.captured) == [
        f"from {i}" for i in range(4)
    ]
    assert logger.seen.records == []


def test_replay_while_active_ends(logger):
    # Each record captured when replay starts is handed over once and, the trap being active,
    # captured once more; nothing reaches the former handlers yet.
    trap = LogTrap(logger)
    with trap:
        logger.info("a")
        logger.info("b")
        trap.replay()
        assert [r.message for r in trap._capture_handler.captured] == ["a", "b", "a", "b"]
        trap.replay()
        assert len(trap._capture_handler.captured) == 8
    assert logger.seen.records == []
    trap.replay()
    assert [r.message for r in logger.seen.records] == ["a", "b"] * 4


def test_nested_entry_is_refused(logger):
    handlers = logger.handlers
    trap = LogTrap(logger)
    with trap:
        with pytest.raises(RuntimeError, match="already active"):
            trap.__enter__()
        with pytest.raises(RuntimeError, match="already active"), trap:
            pass  # pragma: no cover - never runs
        assert trap._handlers is handlers
        assert logger.handlers == [trap._capture_handler]
    assert logger.handlers is handlers
    with trap:  # usable again after exit
        logger.info("again")
    assert logger.handlers is handlers


def test_two_traps_on_one_logger_nest(logger):
    handlers = logger.handlers
    outer, inner = LogTrap(logger), LogTrap(logger)
    with outer:
        logger.info("outer")
        with inner:
            logger.info("inner")
        assert logger.handlers == [outer._capture_handler]
    assert logger.handlers is handlers
    assert [r.message for r in outer._capture_handler.captured] == ["outer"]
    assert [r.message for r in inner._capture_handler.captured] == ["inner"]


def test_imports_cleanly():
    assert imports_cleanly(MODULE).returncode == 0


def test_import_fails_without_logbook():
    proc = imports_cleanly(MODULE, missing="logbook")
    assert proc.returncode != 0
    assert "ModuleNotFoundError: logbook" in proc.stderr


def test_import_fails_without_logbook_handler():
    code = f"import logbook\ndel logbook.Handler\nimport {MODULE}\n"
    proc = subprocess.run(
        [sys.executable, "-c", code], check=False, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode != 0
    assert "ImportError: cannot import name 'Handler' from 'logbook'" in proc.stderr


def test_hostile_inputs():
    run_hostile(
        MODULE,
        [
            "CaptureHandler",
            "CaptureHandler.emit",
            "LogTrap",
            "LogTrap.__enter__",
            "LogTrap.__exit__",
            "LogTrap.replay",
        ],
    )
