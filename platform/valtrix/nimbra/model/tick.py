# Stand-in for the outside engine tick model.
"""``TickObject(instrument, tick_dict)``: a tick of one instrument over the live bridge's tick dict."""


class TickObject:
    __slots__ = ("_instrument", "_tick_dict")

    def __init__(self, instrument, tick_dict):
        self._instrument = instrument
        self._tick_dict = tick_dict

    @property
    def instrument(self):
        return self._instrument

    @property
    def market_code(self):
        return self._tick_dict["market_code"]

    @property
    def datetime(self):
        return self._tick_dict["datetime"]

    @property
    def last(self):
        return self._tick_dict["last_price"]

    @property
    def asks(self):
        return self._tick_dict["asks"]

    @property
    def bids(self):
        return self._tick_dict["bids"]
