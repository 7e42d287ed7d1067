# Stand-in for the outside engine's strategy order API.
"""The order functions, dispatched on the instrument type of their first argument.

``order.register(instrument_type)(impl)`` makes ``impl`` run for instruments of that type; any
other type gets the general implementation, which here records the call and returns it.
An instrument is anything with a ``type`` attribute; other first arguments count as no type.
"""

general_calls = []
# (function name, instrument type) of every register call, in call order.
register_log = []


class OrderFunction:
    def __init__(self, name):
        self.__name__ = self.__qualname__ = name
        self.registry = {}
        self.register_calls = []

    def register(self, instrument_type):
        self.register_calls.append(instrument_type)
        register_log.append((self.__name__, instrument_type))

        def decorator(impl):
            self.registry[instrument_type] = impl
            return impl

        return decorator

    def __call__(self, id_or_ins, *args, **kwargs):
        impl = self.registry.get(getattr(id_or_ins, "type", None))
        if impl is not None:
            return impl(id_or_ins, *args, **kwargs)
        record = (self.__name__, id_or_ins, args, kwargs)
        general_calls.append(record)
        return record


order = OrderFunction("order")
order_to = OrderFunction("order_to")
order_shares = OrderFunction("order_shares")
order_value = OrderFunction("order_value")
order_target_value = OrderFunction("order_target_value")
order_percent = OrderFunction("order_percent")
order_target_percent = OrderFunction("order_target_percent")
exercise = OrderFunction("exercise")
