# Stand-in for the outside convertible mod's matchers.
from valtrix.nimbra.mod import mod_convertible

mod_convertible.events.append(("import", "matcher"))


class _Matcher:
    def __init__(self, env, mod_config):
        self.env = env
        self.mod_config = mod_config
        mod_convertible.events.append((type(self).__name__, "__init__", (env, mod_config)))


class ConvertibleBarMatcher(_Matcher):
    pass


class ConvertibleTickMatcher(_Matcher):
    pass


class ConvertibleCounterPartyMatcher(_Matcher):
    pass
