# Stand-in for the outside data package's decorators.
import functools
import inspect
import time
import warnings

import valtrix.nimbra.datac


def export_as_api(f):
    """Publish ``f`` on the data package under its name; ``f`` itself is returned."""
    setattr(valtrix.nimbra.datac, f.__name__, f)
    return f


def compatible_with_parm(name="country", value="cn", replace="market"):
    """Let callers still pass the retired keyword ``name`` (default ``value``) for ``replace``."""

    def decorator(func):
        try:
            params = list(inspect.signature(func).parameters)
        except (TypeError, ValueError):
            params = []
        # Position of ``replace`` when it can be passed positionally, so a value
        # given that way is not overridden by the retired keyword.
        position = params.index(replace) if replace in params else None

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            if name in kwargs:
                retired = kwargs.pop(name)
                warnings.warn(
                    f"'{name}' is deprecated, please use '{replace}' instead",
                    category=DeprecationWarning,
                    stacklevel=2,
                )
                given_by_position = position is not None and len(args) > position
                if replace not in kwargs and not given_by_position:
                    kwargs[replace] = retired
            return func(*args, **kwargs)

        return wrapper

    return decorator


def ttl_cache(ttl):
    """Cache a function's results by its (hashable) arguments for ``ttl`` seconds."""

    def decorator(func):
        cache = {}

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = (args, tuple(sorted(kwargs.items())))
            now = time.monotonic()
            hit = cache.get(key)
            if hit is not None and now - hit[0] < ttl:
                return hit[1]
            result = func(*args, **kwargs)
            cache[key] = (now, result)
            return result

        return wrapper

    return decorator
