# Stand-in for the outside engine's common part of its algorithmic order and trade models.
"""A model that a gateway report creates or updates in place, one attribute per report field."""


class ReportModel:
    # (model attribute, report attribute, value before the first report), in update order
    FIELDS: tuple[tuple[str, str, object], ...] = ()

    def __init__(self):
        for attr, _, initial in self.FIELDS:
            setattr(self, attr, initial)
        self.updates = 0

    @classmethod
    def from_relo(cls, report, existing):
        model = cls() if existing is None else existing
        for attr, field, _ in cls.FIELDS:
            setattr(model, attr, getattr(report, field))
        model.updates += 1
        return model
