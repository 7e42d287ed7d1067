"""CSV converters: a list of 100,000 security codes and a 10,000-entry name/value mapping."""

import re

from common import median_interleaved_us, report

from valtrix.nimbra.datac import payload_conv

_NEEDS_QUOTES = re.compile(r'[,"\r\n]').search


def field(text):
    if _NEEDS_QUOTES(text):
        return '"' + text.replace('"', '""') + '"'
    return text


def py_list_to_csv(data, name="Unknown"):
    return field(name) + "\n" + "\n".join([field(str(item)) for item in data])


def py_dict_to_csv(d):
    rows = [field(f"{k}") + "," + field(f"{v}") for k, v in d.items()]
    return "name,value\n" + "\n".join(rows)


def main():
    exchanges = ("SZ", "SH", "BJ")
    codes = [f"{600000 + i:06d}.{exchanges[i % 3]}" for i in range(100_000)]
    expected = py_list_to_csv(codes, name="market_code")
    assert payload_conv.http_conv_list_to_csv(codes, name="market_code") == expected
    ours, ref = median_interleaved_us(
        [
            lambda: payload_conv.http_conv_list_to_csv(codes, name="market_code"),
            lambda: py_list_to_csv(codes, name="market_code"),
        ]
    )
    report("http_conv_list_to_csv (100,000 codes)", ours, ref)

    figures = {
        f"factor_{i}": (i * 0.37 if i % 4 else f"label {i}, class {i % 7}") for i in range(10_000)
    }
    assert payload_conv.http_conv_dict_to_csv(figures) == py_dict_to_csv(figures)
    ours, ref = median_interleaved_us(
        [lambda: payload_conv.http_conv_dict_to_csv(figures), lambda: py_dict_to_csv(figures)],
        number=5,
    )
    report("http_conv_dict_to_csv (10,000 names, a quarter of the values quoted)", ours, ref)


if __name__ == "__main__":
    main()
