# Stand-in for the outside top-level package, which owns the data-service client `zlink`.
from valtrix.offline_service import ServiceReply, zlink

__all__ = ["ServiceReply", "zlink"]
