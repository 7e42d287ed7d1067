# Stand-in for the outside data package's error types.


class PermissionDenied(Exception):
    """The data service refused access to the requested data."""
