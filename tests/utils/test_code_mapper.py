import inspect

import pytest

from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.utils import code_mapper


@pytest.mark.parametrize(
    "code, expected",
    [
        ("000001.XSHE", "000001.SZ"),
        ("600000.XSHG", "600000.SH"),
        ("00700.XHKG", "00700.HK"),
        (".XSHG", ".SH"),
        ("000001.SZ", "000001.SZ"),
        ("430047.BJ", "430047.BJ"),
        ("000001.xshe", "000001.xshe"),
        ("XSHE", "XSHE"),
        ("", ""),
        ("平安银行.XSHE", "平安银行.SZ"),
    ],
)
def test_convert_exchange_to_wind(code, expected):
    assert code_mapper.convert_exchange_to_wind(code) == expected
    assert code_mapper.convert_exchange_to_wind(market_code=code) == expected


def test_unchanged_code_is_the_same_object():
    code = "000001.SZ"
    assert code_mapper.convert_exchange_to_wind(code) is code


def test_module_body_and_signature():
    assert [k for k in vars(code_mapper) if not k.startswith("__")] == ["convert_exchange_to_wind"]
    params = inspect.signature(code_mapper.convert_exchange_to_wind).parameters
    assert list(params) == ["market_code"]
    assert params["market_code"].default is inspect.Parameter.empty


@pytest.mark.parametrize(
    "code, expected",
    [
        # Lone surrogates are valid text: only the ending is looked at, nothing is encoded.
        ("\ud800.XSHE", "\ud800.SZ"),
        ("\udcff", "\udcff"),
        ("€.XHKG", "€.HK"),
        ("1.XSHE€", "1.XSHE€"),
        ("1.XSH", "1.XSH"),
        ("X" * 1_000_000 + ".XSHG", "X" * 1_000_000 + ".SH"),
    ],
)
def test_odd_texts(code, expected):
    assert code_mapper.convert_exchange_to_wind(code) == expected


def test_str_subclass_and_non_text():
    class Code(str):
        pass

    assert code_mapper.convert_exchange_to_wind(Code("1.XSHE")) == "1.SZ"

    # A subclass's own endswith, slicing and + are honoured, as in Python code.
    class Odd(str):
        def endswith(self, suffix):
            return suffix == ".XHKG"

        def __getitem__(self, index):
            return Odd("cut")

        def __add__(self, other):
            return "cut+" + other

    assert code_mapper.convert_exchange_to_wind(Odd("1.XSHE")) == "cut+HK"
    with pytest.raises(AttributeError):
        code_mapper.convert_exchange_to_wind(None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'market_code'"):
        code_mapper.convert_exchange_to_wind()


def test_imports_cleanly():
    assert imports_cleanly("valtrix.nimbra.utils.code_mapper").returncode == 0


def test_hostile_inputs():
    run_hostile("valtrix.nimbra.utils.code_mapper", ["convert_exchange_to_wind"])
