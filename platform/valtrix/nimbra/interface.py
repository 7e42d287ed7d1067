# Stand-in for the outside engine interfaces module.
"""Abstract interfaces the engine's plug-ins implement."""


class AbstractDataSource:
    """What the engine asks of its data source; every operation is unsupported until overridden."""

    def get_instruments(self, id_or_syms=None, types=None):
        raise NotImplementedError

    def get_trading_calendars(self):
        raise NotImplementedError

    def history_bars(
        self,
        instrument,
        bar_count,
        frequency,
        fields,
        dt,
        skip_suspended=True,
        include_now=False,
        adjust_type="pre",
        adjust_orig=None,
    ):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def available_data_range(self, frequency):
        raise NotImplementedError
