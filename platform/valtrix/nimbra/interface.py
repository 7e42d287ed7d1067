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


class AbstractMod:
    """A mod: the engine calls start_up when a run starts and tear_down when it ends."""

    def start_up(self, env, mod_config):
        raise NotImplementedError

    def tear_down(self, code, exception=None):
        raise NotImplementedError


class AbstractTransactionCostDecider:
    """Tax and commission of trades, and the cost the engine freezes for an order."""

    def get_trade_tax(self, trade):
        raise NotImplementedError

    def get_trade_commission(self, trade):
        raise NotImplementedError

    def get_order_transaction_cost(self, order):
        raise NotImplementedError
