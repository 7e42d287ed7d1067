# Stand-in for the outside engine's configuration namespaces.
"""``AttrDict``: a configuration tree read by attribute or by key; nested mappings become nodes."""


class AttrDict:
    def __init__(self, values=None, **kwargs):
        values = dict(values or {}, **kwargs)
        for key, value in values.items():
            if isinstance(value, dict):
                value = AttrDict(value)
            self.__dict__[key] = value

    def __getitem__(self, key):
        return self.__dict__[key]

    def __contains__(self, key):
        return key in self.__dict__

    def __iter__(self):
        return iter(self.__dict__)

    def __len__(self):
        return len(self.__dict__)

    def keys(self):
        return self.__dict__.keys()

    def items(self):
        return self.__dict__.items()

    def get(self, key, default=None):
        return self.__dict__.get(key, default)

    def __repr__(self):
        return f"AttrDict({self.__dict__!r})"
