# Stand-in for the outside engine environment.
"""The engine environment: one instance per run, reached with ``get_instance()``.

Tests build one with ``Environment(config)`` (which makes it the current
instance) and set the pieces they need (``data_proxy``, ``data_source``,
instruments, universe, accounts) on it.
"""

from valtrix.nimbra.core.events import EventBus


class Environment:
    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = config
        self.event_bus = EventBus()
        self.data_proxy = None
        self.data_source = None
        self.broker = None
        self.instruments = {}
        self.universe = []
        self.accounts = {}

    @classmethod
    def get_instance(cls):
        if cls._env is None:
            raise RuntimeError("no engine environment")
        return cls._env

    @classmethod
    def reset(cls):
        cls._env = None

    def get_instrument(self, market_code):
        return self.instruments.get(market_code)

    def get_universe(self):
        return self.universe

    def get_account(self, market_code):
        return self.accounts.get(market_code)

    def set_data_source(self, data_source):
        self.data_source = data_source


# Engine operations that mods call at start-up; each records its call in ``env.calls``.
def _record(env, *call):
    env.__dict__.setdefault("calls", []).append(call)


def _set_broker(self, broker):
    _record(self, "set_broker", broker)
    self.broker = broker


def _set_transaction_cost_decider(self, instrument_type, decider):
    _record(self, "set_transaction_cost_decider", instrument_type, decider)
    self.__dict__.setdefault("transaction_cost_deciders", {})[instrument_type] = decider


def _add_frontend_validator(self, validator):
    _record(self, "add_frontend_validator", validator)
    self.__dict__.setdefault("frontend_validators", []).append(validator)


_plain_set_data_source = Environment.set_data_source


def _set_data_source(self, data_source):
    _record(self, "set_data_source", data_source)
    _plain_set_data_source(self, data_source)


Environment.set_broker = _set_broker
Environment.set_transaction_cost_decider = _set_transaction_cost_decider
Environment.add_frontend_validator = _add_frontend_validator
Environment.set_data_source = _set_data_source
