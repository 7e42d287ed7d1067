# Stand-in for the outside top-level package, which owns the data-service client `zlink`.
# Each area's offline operations register themselves on the service when imported
# (one import line per area file, valtrix/offline_<area>.py).
import valtrix.offline_factor  # noqa: F401
from valtrix.offline_service import ServiceReply, zlink

__all__ = ["ServiceReply", "zlink"]
import valtrix.offline_quotes  # noqa: F401
