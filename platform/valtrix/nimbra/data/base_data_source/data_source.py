# Stand-in for the outside engine's base data source.
"""The base data source; only its instrument types are used here."""

from valtrix.nimbra.interface import AbstractDataSource


class BaseDataSource(AbstractDataSource):
    # Instrument types the engine keeps one store for, in store order (the values of the
    # instrument records' "type" field).
    DEFAULT_INS_TYPES = ("stock", "index", "fund", "Future")
