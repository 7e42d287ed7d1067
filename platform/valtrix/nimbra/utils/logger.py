# Stand-in for the outside engine logger module.
from logbook import Logger

system_log = Logger("system_log")
user_system_log = Logger("user_system_log")


def _get_logger(name):
    """The named logger beside system_log (the engine's system_log hands these out)."""
    return Logger(name)


system_log.getLogger = _get_logger
