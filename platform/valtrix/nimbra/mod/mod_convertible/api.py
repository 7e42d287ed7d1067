# Stand-in for the outside convertible mod's strategy API module (imported for its effects).
from valtrix.nimbra.mod import mod_convertible

mod_convertible.events.append(("import", "api"))
