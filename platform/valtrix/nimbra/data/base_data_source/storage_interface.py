# Stand-in for the outside engine's storage interfaces of the base data source.
"""Abstract day-bar and instrument stores."""

import abc


class AbstractInstrumentStore(abc.ABC):
    @property
    @abc.abstractmethod
    def instrument_type(self):
        raise NotImplementedError

    @property
    @abc.abstractmethod
    def all_id_and_syms(self):
        raise NotImplementedError

    @abc.abstractmethod
    def get_instruments(self, id_or_syms):
        raise NotImplementedError


class AbstractDayBarStore(abc.ABC):
    @abc.abstractmethod
    def get_bars(self, market_code):
        raise NotImplementedError
