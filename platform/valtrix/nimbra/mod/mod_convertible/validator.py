# Stand-in for the outside convertible mod's front-end order validator.
from valtrix.nimbra.mod import mod_convertible

mod_convertible.events.append(("import", "validator"))


class ConvertibleValidator:
    def __init__(self, env):
        self.env = env
        mod_convertible.events.append(("ConvertibleValidator", "__init__", (env,)))
