# Stand-in for the outside simulation broker.
"""``SimulationBroker``: records how it was built and the matchers registered with it."""


class SimulationBroker:
    def __init__(self, env, mod_config):
        self.env = env
        self.mod_config = mod_config
        self.matchers = []

    def register_matcher(self, instrument_type, matcher):
        self.matchers.append((instrument_type, matcher))
