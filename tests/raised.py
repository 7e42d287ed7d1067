"""The error a library raises itself, to compare with the one our code passes on.

A library's wording changes between its versions; comparing with what the library says for the same
input, computed in the test, holds on any version and still tells its error from one of ours.
"""


def raised(call, *args, **kwargs) -> Exception:
    """The exception that `call(*args, **kwargs)` raises."""
    try:
        call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 (the error is the result asked for)
        return error
    raise AssertionError(f"{call!r} raised nothing")


def shown(error: BaseException) -> tuple[type, str]:
    """An exception as its catcher sees it: its very type and its text."""
    return type(error), str(error)
