"""Tagged JSON: encode and decode 100,000 records of dates, date-times and enumeration members."""

import datetime

import simplejson
from common import median_interleaved_us, report

from valtrix.nimbra import const
from valtrix.nimbra.utils import tagged_json

N = 100_000


def py_encode(obj):
    if isinstance(obj, datetime.datetime):
        return {"__datetime__": True, "as_str": obj.strftime("%Y%m%dT%H:%M:%S.%f")}
    if isinstance(obj, datetime.date):
        return {"__date__": True, "as_str": obj.strftime("%Y%m%d")}
    if isinstance(obj, const.CustomEnum):
        return {"__enum__": True, "as_str": str(obj)}
    raise TypeError(f"Unserializable object {obj} of type {type(obj)}")


def py_decode(obj):
    if "__datetime__" in obj:
        return datetime.datetime.strptime(obj["as_str"], "%Y%m%dT%H:%M:%S.%f")
    if "__date__" in obj:
        return datetime.datetime.strptime(obj["as_str"], "%Y%m%d").date()
    if "__enum__" in obj:
        enum_name, member_name = obj["as_str"].split(".")
        return getattr(getattr(const, enum_name), member_name)
    return obj


def py_encode_fields(obj):
    """The same texts written from the fields, without strftime."""
    if isinstance(obj, datetime.datetime):
        return {
            "__datetime__": True,
            "as_str": f"{obj.year:04d}{obj.month:02d}{obj.day:02d}T{obj.hour:02d}:"
            f"{obj.minute:02d}:{obj.second:02d}.{obj.microsecond:06d}",
        }
    if isinstance(obj, datetime.date):
        return {"__date__": True, "as_str": f"{obj.year:04d}{obj.month:02d}{obj.day:02d}"}
    if isinstance(obj, const.CustomEnum):
        return {"__enum__": True, "as_str": str(obj)}
    raise TypeError(f"Unserializable object {obj} of type {type(obj)}")


def py_decode_iso(obj):
    """The quickest natural hook: fromisoformat reads both canonical texts."""
    if "__datetime__" in obj:
        return datetime.datetime.fromisoformat(obj["as_str"])
    if "__date__" in obj:
        return datetime.date.fromisoformat(obj["as_str"])
    if "__enum__" in obj:
        enum_name, member_name = obj["as_str"].split(".")
        return getattr(getattr(const, enum_name), member_name)
    return obj


def make_records():
    start = datetime.datetime(2020, 1, 1, 9, 30)
    members = list(const.EVENT) + list(const.SIDE) + list(const.ORDER_STATUS)
    records = []
    for i in range(N):
        t = start + datetime.timedelta(seconds=37 * i, microseconds=i % 1000)
        records.append(
            {"id": i, "d": t.date(), "t": t, "e": members[i % len(members)], "x": i * 0.25}
        )
    return records


def main():
    records = make_records()
    text = tagged_json.convert_dict_to_json(records)
    reference_text = simplejson.dumps(records, default=py_encode)
    assert text == reference_text
    assert (
        tagged_json.convert_json_to_dict(text)
        == simplejson.loads(text, object_hook=py_decode)
        == records
    )

    assert simplejson.dumps(records, default=py_encode_fields) == text
    assert simplejson.loads(text, object_hook=py_decode_iso) == records

    work = f"({N:,} records of a date, a date-time and an enumeration member)"
    ours, fields, literal = median_interleaved_us(
        [
            lambda: tagged_json.convert_dict_to_json(records),
            lambda: simplejson.dumps(records, default=py_encode_fields),
            lambda: simplejson.dumps(records, default=py_encode),
        ],
        rounds=7,
    )
    report(f"tagged_json encode {work}", ours, min(fields, literal))

    ours, ref, literal = median_interleaved_us(
        [
            lambda: tagged_json.convert_json_to_dict(text),
            lambda: simplejson.loads(text, object_hook=py_decode_iso),
            lambda: simplejson.loads(text, object_hook=py_decode),
        ],
        rounds=7,
    )
    report(f"tagged_json decode {work}", ours, ref)
    report(f"tagged_json decode {work} vs the strptime steps", ours, literal)


if __name__ == "__main__":
    main()
