"""deep_update: lay an engine-configuration-sized nested mapping over another."""

import copy
import typing
from collections.abc import Mapping

from common import median_interleaved_us, report

from valtrix.nimbra.utils import mapping_ops


def py_deep_update(from_dict, to_dict):
    """The natural Python version, on the standard library's abstract Mapping."""
    for key, value in from_dict.items():
        if key in to_dict and isinstance(to_dict[key], Mapping) and isinstance(value, Mapping):
            py_deep_update(value, to_dict[key])
        else:
            to_dict[key] = value


def py_deep_update_typing(from_dict, to_dict):
    """The same steps tested against typing.Mapping, as the module's own global is."""
    for key, value in from_dict.items():
        if (
            key in to_dict
            and isinstance(to_dict[key], typing.Mapping)
            and isinstance(value, typing.Mapping)
        ):
            py_deep_update_typing(value, to_dict[key])
        else:
            to_dict[key] = value


def make_config(sections, keys, salt):
    """A configuration tree: sections of sub-sections of scalar, text and list settings."""
    tree = {}
    for s in range(sections):
        section = {}
        for sub in range(8):
            leaves = {}
            for k in range(keys):
                leaves[f"key_{k}"] = (
                    k * salt if k % 3 == 0 else f"text-{k}-{salt}" if k % 3 == 1 else [k, salt]
                )
            section[f"sub_{sub}"] = leaves
        section["enabled"] = bool(salt % 2)
        tree[f"section_{s}"] = section
    return tree


def main():
    base = make_config(sections=25, keys=20, salt=1)
    overlay = make_config(sections=25, keys=20, salt=2)
    leaves = 25 * (8 * 20 + 1)

    ours_target, ref_target, typing_target = (copy.deepcopy(base) for _ in range(3))
    mapping_ops.deep_update(overlay, ours_target)
    py_deep_update(overlay, ref_target)
    py_deep_update_typing(overlay, typing_target)
    assert ours_target == ref_target == typing_target
    assert ours_target != base

    # Repeating the same overlay does the same walk each time: every key present, every
    # nested mapping merged, every leaf stored again.
    work = f"deep_update ({leaves} leaves, 3 levels)"
    ours, ref, literal = median_interleaved_us(
        [
            lambda: mapping_ops.deep_update(overlay, ours_target),
            lambda: py_deep_update(overlay, ref_target),
            lambda: py_deep_update_typing(overlay, typing_target),
        ],
        number=20,
    )
    report(work, ours, ref)
    report(work + " vs the typing.Mapping steps", ours, literal)


if __name__ == "__main__":
    main()
