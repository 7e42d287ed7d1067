# Stand-in for the outside convertible mod's data module: its stores and suspended-days dataset.
"""Convertible stores that record how they were made and used.

Tests steer them through class attributes: ``ConvertibleInstrumentStore.refuse`` set to
"constructor" or "get_all_instruments" makes that step raise the data package's
``PermissionDenied`` (kept in ``refusal``), and ``ConvertibleSuspendedDaysDataset.days`` sets the
dataset's content and so its truth value.
"""

from valtrix.nimbra.datac.share.errors import PermissionDenied
from valtrix.nimbra.mod import mod_convertible

mod_convertible.events.append(("import", "data"))


class ConvertibleInstrumentStore:
    refuse = None
    refusal = None

    def __init__(self):
        mod_convertible.events.append(("ConvertibleInstrumentStore", "__init__", ()))
        self._refuse("constructor")

    def get_all_instruments(self):
        mod_convertible.events.append(("ConvertibleInstrumentStore", "get_all_instruments", ()))
        self._refuse("get_all_instruments")
        return ["110001.SH", "123001.SZ"]

    @classmethod
    def _refuse(cls, step):
        if cls.refuse == step:
            cls.refusal = PermissionDenied("no permission for convertible bonds")
            raise cls.refusal


class XRDataDayBarStore:
    def __init__(self):
        mod_convertible.events.append(("XRDataDayBarStore", "__init__", ()))


class ConvertibleSuspendedDaysDataset:
    days = ("2024-01-02",)

    def __init__(self):
        mod_convertible.events.append(("ConvertibleSuspendedDaysDataset", "__init__", ()))

    def __len__(self):
        return len(self.days)
