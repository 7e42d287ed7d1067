# Stand-in for the outside convertible mod's position module (imported for its effects).
from valtrix.nimbra.mod import mod_convertible

mod_convertible.events.append(("import", "position"))
