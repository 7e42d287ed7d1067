# Stand-in for the outside data package object; export_as_api publishes functions on it by name.


# The outside functions of the package, and the data functions of its service modules, are loaded
# on first use, as the real package has them all on import.
_LAZY = {
    "get_price": "valtrix.nimbra.datac.services.get_price",
    "all_instruments": "valtrix.nimbra.datac.services.instruments",
    "instruments": "valtrix.nimbra.datac.services.instruments",
    "get_share_transformation": "valtrix.nimbra.datac.services.instruments",
    "get_trading_dates": "valtrix.nimbra.datac.services.calendar",
    "get_previous_trading_date": "valtrix.nimbra.datac.services.calendar",
    "get_next_trading_date": "valtrix.nimbra.datac.services.calendar",
    "is_suspended": "valtrix.nimbra.datac.services.equity_state",
    "is_st_stock": "valtrix.nimbra.datac.services.equity_state",
    "_is_st_stock": "valtrix.nimbra.datac.services.equity_state",
    "get_dividend": "valtrix.nimbra.datac.services.quote_history",
    "get_split": "valtrix.nimbra.datac.services.quote_history",
    "get_yield_curve": "valtrix.nimbra.datac.services.quote_history",
    "future_commission_margin": "valtrix.nimbra.datac.services.future",
    "futures": "valtrix.nimbra.datac.services.future",
}


def __getattr__(name):
    target = _LAZY.get(name)
    if target is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib
    import sys

    try:
        importlib.import_module(target)
    except ImportError as exc:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r} ({exc})") from None
    module = sys.modules[target]
    # The futures module carries no publishing decorator: the package publishes the module itself
    # as `futures` and its retired commission alias under its own name.
    if name == "futures":
        globals()[name] = module
    elif name == "future_commission_margin":
        globals()[name] = module.future_commission_margin
    if name in globals():
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
