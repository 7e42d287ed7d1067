# Stand-in for the outside data package object; export_as_api publishes functions on it by name.


# The futures module carries no publishing decorator: the package publishes it as `futures` and its
# retired commission alias under its own name, on first use. Any loader defined above still serves
# every other name.
def _publish_futures(fallback):
    def __getattr__(name):
        if name in ("futures", "future_commission_margin"):
            import importlib

            module = importlib.import_module("valtrix.nimbra.datac.services.future")
            globals()["futures"] = module
            globals()["future_commission_margin"] = module.future_commission_margin
            return globals()[name]
        if fallback is not None:
            return fallback(name)
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    return __getattr__


__getattr__ = _publish_futures(globals().get("__getattr__"))
