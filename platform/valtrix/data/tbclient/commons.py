# Stand-in for the outside data-service client's response codes.
"""Response codes of the data service."""


class ApiRspCode:
    SUCCESS = 0
    FAILURE = -1

    @staticmethod
    def is_succ(code):
        """True exactly when ``code`` is the success code."""
        return not isinstance(code, bool) and code == ApiRspCode.SUCCESS
