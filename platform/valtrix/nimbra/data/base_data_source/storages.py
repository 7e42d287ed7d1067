# Stand-in for the outside engine's data-source storages.
"""Instrument store and the futures trading-parameter record."""

import collections


class InstrumentStore:
    """The instruments of one type, found by market code or symbol."""

    def __init__(self, instruments, instrument_type):
        self._instrument_type = instrument_type
        self._instruments = {}
        self._sym_id_map = {}
        for ins in instruments:
            if ins.type != instrument_type:
                continue
            self._instruments[ins.market_code] = ins
            self._sym_id_map[ins.symbol] = ins.market_code

    @property
    def instrument_type(self):
        return self._instrument_type

    @property
    def all_id_and_syms(self):
        return list(self._instruments) + list(self._sym_id_map)

    def get_instruments(self, id_or_syms):
        if id_or_syms is None:
            return list(self._instruments.values())
        result = []
        for i in id_or_syms:
            code = i if i in self._instruments else self._sym_id_map.get(i)
            if code is not None:
                result.append(self._instruments[code])
        return result


FuturesTradingParameters = collections.namedtuple(
    "FuturesTradingParameters",
    [
        "close_commission_ratio",
        "close_commission_today_ratio",
        "commission_type",
        "open_commission_ratio",
        "long_margin_ratio",
        "short_margin_ratio",
    ],
)
