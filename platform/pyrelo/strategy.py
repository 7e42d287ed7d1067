# Stand-in for the outside gateway's strategy module.
"""The gateway's strategy base class and the context it carries.

``Context`` records each operation as ``(name, args)`` in ``calls``. Timers given to
``add_timer_interval`` wait in ``timers`` as ``[interval_ns, target]`` until ``fire_timers`` calls
them, each once, with no argument, in the order of their intervals (then of registration), as the
gateway would when they fall due. ``dispatch`` hands one callback to the strategy.
"""


class Context:
    def __init__(self, strategy=None):
        self.strategy = strategy
        self.calls = []
        self.timers = []

    def _record(self, name, *args):
        self.calls.append((name, args))

    def add_md_broker(self, md_type):
        self._record("add_md_broker", md_type)

    def set_order_way(self, order_way):
        self._record("set_order_way", order_way)

    def add_td_broker(self, td_type):
        self._record("add_td_broker", td_type)

    def add_algo_broker(self, algo_type):
        self._record("add_algo_broker", algo_type)

    def subscribe(self, md_type, market_type, data_type, codes, period):
        self._record("subscribe", md_type, market_type, data_type, codes, period)

    def add_timer_interval(self, interval_ns, target):
        self._record("add_timer_interval", interval_ns, target)
        self.timers.append([interval_ns, target])

    def fire_timers(self, until_ns=None):
        """Call every waiting timer whose interval is at most `until_ns` (all of them for None).

        Timers registered by the targets themselves wait for the next call. Returns the targets
        called, in order.
        """
        due = sorted(
            (t for t in self.timers if until_ns is None or t[0] <= until_ns),
            key=lambda t: t[0],
        )
        self.timers = [t for t in self.timers if not any(t is d for d in due)]
        fired = []
        for _, target in due:
            target()
            fired.append(target)
        return fired

    def dispatch(self, callback, *args):
        """Call the strategy's callback `callback` with the gateway's objects."""
        return getattr(self.strategy, callback)(*args)


class ReloStrategy:
    def __init__(self):
        self.context = Context(self)

    def on_initialize(self):
        pass
