# Stand-in for the outside engine logger module.
from logbook import Logger

system_log = Logger("system_log")
user_system_log = Logger("user_system_log")
