# Stand-in for the outside quant-data mod's data stores.
"""``H5MinBarStore``: a minute-bar store over a folder of HDF5 files; here it records its arguments."""

created = []


class H5MinBarStore:
    def __init__(self, path, dtypes_map):
        self.path = path
        self.dtypes_map = dtypes_map
        created.append(self)
