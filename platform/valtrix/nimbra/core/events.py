# Stand-in for the outside engine events module: the event record and the event bus.
"""Engine events.

``Event(event_type, **fields)`` keeps its type and fields as attributes;
``EventBus`` calls the listeners of a type in the order they were added.
"""

import collections

from valtrix.nimbra.const import EVENT

__all__ = ["EVENT", "Event", "EventBus"]


class Event:
    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type

    def __repr__(self):
        fields = ", ".join(f"{k}={v!r}" for k, v in self.__dict__.items() if k != "event_type")
        return f"Event({self.event_type}, {fields})"


class EventBus:
    def __init__(self):
        self._listeners = collections.defaultdict(list)

    def add_listener(self, event_type, listener):
        self._listeners[event_type].append(listener)

    def listeners(self, event_type):
        return list(self._listeners[event_type])

    def publish_event(self, event):
        for listener in self._listeners[event.event_type]:
            if listener(event):
                break
