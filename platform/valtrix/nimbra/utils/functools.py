# Stand-in for the outside engine's function tools.
"""lru_cache(maxsize): the standard least-recently-used cache, arguments as keys."""

import functools


def lru_cache(*args, **kwargs):
    return functools.lru_cache(*args, **kwargs)
