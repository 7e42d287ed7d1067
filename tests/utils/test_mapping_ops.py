import collections.abc
import inspect
import subprocess
import sys
import textwrap
import types
import typing

import pytest

from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.utils import mapping_ops
from valtrix.nimbra.utils.mapping_ops import deep_update

MODULE = "valtrix.nimbra.utils.mapping_ops"


def test_module_body():
    assert mapping_ops.Mapping is typing.Mapping
    assert list(inspect.signature(deep_update).parameters) == ["from_dict", "to_dict"]
    assert deep_update.__module__ == MODULE


@pytest.mark.parametrize(
    "from_dict, to_dict, expected",
    [
        ({"a": {"b": 1}}, {"a": {"c": 2}, "d": 3}, {"a": {"c": 2, "b": 1}, "d": 3}),
        ({"a": 1}, {"a": {"c": 2}}, {"a": 1}),
        ({}, {"a": {"c": 2}, "d": 3}, {"a": {"c": 2}, "d": 3}),
        (
            {"x": {"y": {"z": 1}}},
            {"x": {"y": {"w": 0}, "v": 9}},
            {"x": {"y": {"w": 0, "z": 1}, "v": 9}},
        ),
        ({"a": None, "b": [1]}, {"a": {"k": 1}, "b": [2]}, {"a": None, "b": [1]}),
        ({1: {2: 3}}, {1: {4: 5}}, {1: {4: 5, 2: 3}}),
    ],
)
def test_merges(from_dict, to_dict, expected):
    assert deep_update(from_dict, to_dict) is None
    assert to_dict == expected


def test_merge_keeps_inner_object_and_order():
    inner = {"c": 2}
    to_dict = {"a": inner, "d": 3}
    deep_update(from_dict={"a": {"b": 1}}, to_dict=to_dict)
    assert to_dict["a"] is inner
    assert list(to_dict) == ["a", "d"] and list(inner) == ["c", "b"]


def test_values_are_stored_not_copied():
    replacement = {"b": 1}
    listed = [1, 2]
    fresh = {"deep": {}}
    to_dict = {"a": 5}
    deep_update({"a": replacement, "l": listed, "new": fresh}, to_dict)
    assert to_dict["a"] is replacement
    assert to_dict["l"] is listed
    assert to_dict["new"] is fresh


def test_none_from_dict_leaves_target_unchanged():
    to_dict = {"a": {"b": 1}}
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        deep_update(None, to_dict)
    assert to_dict == {"a": {"b": 1}}


class ItemsOf:
    """An object whose items() yields the given pairs, whatever their shape."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.mark.parametrize(
    "pairs, error, message",
    [
        ([(1,)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ([()], ValueError, "not enough values to unpack (expected 2, got 0)"),
        ([(1, 2, 3)], ValueError, "too many values to unpack (expected 2)"),
        ([1], TypeError, "cannot unpack non-iterable int object"),
        ([None], TypeError, "cannot unpack non-iterable NoneType object"),
        (5, TypeError, "'int' object is not iterable"),
    ],
)
def test_items_that_do_not_unpack(pairs, error, message):
    to_dict = {"a": 1}
    with pytest.raises(error) as info:
        deep_update(ItemsOf(pairs), to_dict)
    assert type(info.value) is error and info.value.args == (message,)
    assert to_dict == {"a": 1}


def test_items_of_any_iterable_pairs():
    to_dict = {"a": {"x": 0}}
    deep_update(ItemsOf(iter([["a", {"y": 1}], "bc", iter(("d", 4))])), to_dict)
    assert to_dict == {"a": {"x": 0, "y": 1}, "b": "c", "d": 4}


def test_read_only_nested_mapping():
    to_dict = {"first": 0, "ro": types.MappingProxyType({"x": 1}), "last": 0}
    with pytest.raises(TypeError, match="'mappingproxy' object does not support item assignment"):
        deep_update({"first": 1, "ro": {"y": 2}, "last": 1}, to_dict)
    assert to_dict["first"] == 1  # merged before the failure
    assert to_dict["last"] == 0
    assert dict(to_dict["ro"]) == {"x": 1}


def test_read_only_mapping_replaced_by_plain_value():
    to_dict = {"ro": types.MappingProxyType({"x": 1})}
    deep_update({"ro": 7}, to_dict)
    assert to_dict == {"ro": 7}


def test_dict_changing_size_while_walked():
    from_dict = {"a": 1, "b": 2}

    class Growing(dict):
        def __setitem__(self, key, value):
            from_dict[f"added-{key}"] = value
            super().__setitem__(key, value)

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        deep_update(from_dict, Growing())


class Registered:
    """A mapping that is not a dict: registered with, not derived from, the abstract Mapping."""

    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def items(self):
        return self._data.items()

    def keys(self):
        return self._data.keys()


collections.abc.Mapping.register(Registered)


class Derived(collections.abc.Mapping):
    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.mark.parametrize("kind", [Registered, Derived])
def test_non_dict_mappings(kind):
    to_dict = {"a": {"c": 2}}
    deep_update(kind({"a": kind({"b": 1})}), to_dict)
    assert to_dict == {"a": {"c": 2, "b": 1}}

    # A non-dict Mapping inside to_dict is descended into, and being read-only it refuses the store.
    with pytest.raises(TypeError):
        deep_update({"m": {"b": 1}}, {"m": kind({"c": 2})})


def test_recursion_goes_through_module_global(monkeypatch):
    calls = []
    original = mapping_ops.deep_update

    def spy(from_dict, to_dict):
        calls.append((from_dict, to_dict))
        return original(from_dict, to_dict)

    monkeypatch.setattr(mapping_ops, "deep_update", spy)
    inner = {"c": 2}
    original({"a": {"b": 1}}, {"a": inner})
    assert calls == [({"b": 1}, inner)]


RECURSION_CHILD = """
import sys
sys.setrecursionlimit(LIMIT)
from valtrix.nimbra.utils.mapping_ops import deep_update

def nest(depth):
    root = cur = {}
    for _ in range(depth):
        cur["k"] = {}
        cur = cur["k"]
    return root

from_cyclic, to_cyclic = {}, {}
from_cyclic["k"] = from_cyclic
to_cyclic["k"] = to_cyclic
for from_dict, to_dict in [(from_cyclic, to_cyclic), (nest(200_000), nest(200_000))]:
    try:
        deep_update(from_dict, to_dict)
    except RecursionError:
        print("RecursionError")
"""


@pytest.mark.parametrize("limit", [1000, 10_000])
def test_cyclic_and_deep_mappings_end_in_recursion_error(limit):
    code = textwrap.dedent(RECURSION_CHILD).replace("LIMIT", str(limit))
    proc = subprocess.run(
        [sys.executable, "-c", code], check=False, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["RecursionError", "RecursionError"]


def test_imports_cleanly():
    assert imports_cleanly(MODULE).returncode == 0


# typing is loaded at interpreter start-up, so the child drops it (or its Mapping) by hand.
MISSING_CHILD = {
    "module": (
        "import sys, valtrix.nimbra.utils\n"
        "sys.modules.pop('typing')\n"
        "class Hide:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'typing':\n"
        "            raise ModuleNotFoundError(name)\n"
        "sys.meta_path.insert(0, Hide())\n"
    ),
    "name": "import typing\ndel typing.Mapping\n",
}


@pytest.mark.parametrize(
    "what, error",
    [("module", "ModuleNotFoundError: typing"), ("name", "ImportError: ")],
)
def test_import_fails_without_typing_mapping(what, error):
    code = MISSING_CHILD[what] + "import valtrix.nimbra.utils.mapping_ops\n"
    proc = subprocess.run(
        [sys.executable, "-c", code], check=False, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode != 0
    # The importer sees the error itself, as the import of a Python module would pass it on.
    last = proc.stderr.rstrip().splitlines()[-1]
    assert last.startswith(error) and "Mapping" in last or what == "module", last


def test_hostile_inputs():
    run_hostile(MODULE, ["deep_update"])


def test_builtin_type_registered_as_mapping_is_descended_into():
    # Registering a builtin leaf type with the abstract Mapping changes the answer at once, in a
    # child so that the registration does not leak into other tests.
    code = textwrap.dedent(
        """
        import collections.abc
        from valtrix.nimbra.utils.mapping_ops import deep_update

        to_dict = {"a": (1, 2)}
        deep_update({"a": {"b": 1}}, to_dict)
        assert to_dict == {"a": {"b": 1}}, to_dict      # a tuple is no Mapping: replaced

        collections.abc.Mapping.register(tuple)
        target = {"t": ()}
        try:
            deep_update({"t": {"k": 1}}, target)
        except TypeError as exc:   # descended into the tuple, which refuses item assignment
            print("descended", type(exc).__name__)
        else:
            raise SystemExit(f"tuple not treated as a Mapping: {target}")
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=False
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "descended TypeError"


def test_replaced_mapping_global_is_honoured(monkeypatch):
    class Meta(type):
        def __instancecheck__(cls, obj):
            return isinstance(obj, list)

    class ListsAreMappings(metaclass=Meta):
        pass

    monkeypatch.setattr(mapping_ops, "Mapping", ListsAreMappings)
    # Dicts always count; with this global a list counts too, so deep_update recurses into it
    # and fails on the list's items().
    with pytest.raises(AttributeError):
        mapping_ops.deep_update({"a": [1]}, {"a": [2]})
    to_dict = {"a": 1}
    mapping_ops.deep_update({"a": [1]}, to_dict)
    assert to_dict == {"a": [1]}
