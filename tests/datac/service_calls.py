"""What the data tests ask of the offline data service and hand it as replies."""

from valtrix import zlink


def calls_of(op):
    """(args, kwargs) of every call of operation `op` since the service was reset."""
    return [(args, kwargs) for name, args, kwargs in zlink.calls if name == op]


def shared(reply):
    """A reply callable that hands out the very same reply on every call."""
    return lambda *args, **kwargs: reply
