# Stand-in for the outside engine instrument model.
"""An instrument built from one record of the instrument table."""

import pandas as pd


class Instrument:
    def __init__(self, dic):
        self.__dict__["_ins_dict"] = dict(dic)

    def __getattr__(self, name):
        try:
            return self.__dict__["_ins_dict"][name]
        except KeyError:
            raise AttributeError(name) from None

    @property
    def listed_date(self):
        value = self._ins_dict.get("listed_date")
        return pd.Timestamp(value) if value is not None else pd.Timestamp.min

    @property
    def de_listed_date(self):
        value = self._ins_dict.get("de_listed_date")
        return pd.Timestamp(value) if value is not None else pd.Timestamp.max

    def __repr__(self):
        return f"Instrument({self._ins_dict.get('market_code')!r})"
