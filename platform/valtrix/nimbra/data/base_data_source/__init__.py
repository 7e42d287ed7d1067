# Stand-in for the outside engine's base data source package.
"""``BaseDataSource``: the engine's bundle-backed data source, here only recording what it is given."""


class BaseDataSource:
    """Keeps its constructor arguments and every store registered with it, in call order."""

    def __init__(self, path, custom_future_info, futures_time_series_trading_parameters, end_date):
        self.args = (path, custom_future_info, futures_time_series_trading_parameters, end_date)
        self.calls = []
        self.day_bar_stores = {}
        self.instruments_stores = []
        self.suspend_date_sets = []
        self.minbar_stores = {}

    def register_day_bar_store(self, instrument_type, store):
        self.calls.append(("register_day_bar_store", instrument_type, store))
        self.day_bar_stores[instrument_type] = store

    def register_instruments_store(self, instruments_store):
        self.calls.append(("register_instruments_store", instruments_store))
        self.instruments_stores.append(instruments_store)

    def append_suspend_date_set(self, dataset):
        self.calls.append(("append_suspend_date_set", dataset))
        self.suspend_date_sets.append(dataset)

    def register_minbar_store(self, instrument_type, store):
        self.calls.append(("register_minbar_store", instrument_type, store))
        self.minbar_stores[instrument_type] = store
