"""The native reader of a JSON list of numbers (a raster's values in a run's
log): the same float64 bits as `np.array(json.loads(text), dtype=float)`,
and anything else refused with ParseError naming where."""

import json

import numpy as np
import pytest

from tavrinel import _tavrinel, errors
from tavrinel import results


def plain(text: bytes) -> np.ndarray:
    return np.array(json.loads(text), dtype=np.float64)


@pytest.mark.parametrize("text", [
    b"[]",
    b" \t\r\n[ \n]\r\n ",
    b"[0,1,-1,42,123456789012345678901234567890,-9223372036854775809,18446744073709551616]",
    b"[9007199254740993,9007199254740995,-9007199254740993]",  # integers rounded once, ties to even
    b"[-0,-0.0,0.0,0e0,-0e-5,0E+999999999999]",
    b"[1e5,1E5,1e+5,1e-5,2.5E-3,-7.25e+2,1.0e0]",
    b"[5e-324,4.9e-324,2.5e-324,2.4e-324,2.2250738585072009e-308,2.2250738585072011e-308]",
    b"[1.7976931348623157e308,-1.7976931348623157e308,1.7976931348623158e308]",
    b"[1e400,-1e400,1.7976931348623159e308,1e-400,-1e-400,0.0000001e-330,1000e-330,1e99999999999999999999]",
    b"[0.1,0.2,0.30000000000000004,2.718281828459045,3.141592653589793,1.0000000000000002]",
    # Around the bounds of an exact product or quotient of two doubles.
    b"[9007199254740992,9007199254740992e22,-9007199254740992e-22,9007199254740993e-22,1e22,1e23,1e-22,1e-23]",
    b"[1234567890123456789,12345678901234567890e-5,0.00000000000000000000000123456789,123456789e-22]",
    # Runs of eight digits and more, leading zeros among them.
    b"[12345678,1234567812345678,1234567812345678123,12345678123456781234,0.12345678,-0.0000000012345678]",
    b"[12345678.87654321,99999999999999999999e-20,0.00000000e5,1.00000000000000000000000000000001,9.99999999e-9]",
    b"[null]",
    b"[null,1.5,null , -2 ,null]",
    b"[ 1.25 ,\n\t-3e-3\r\n]",
])
def test_numbers_read_as_the_plain_parser_reads_them(text):
    got = _tavrinel._number_list(text)
    want = plain(text)
    assert got.dtype == np.float64 and got.shape == want.shape
    assert got.tobytes() == want.tobytes()  # bit for bit: the sign of zero, NaN for null


def test_random_values_round_trip_long_lists():
    # Long enough to be read without the interpreter lock; repr gives the
    # shortest text of each double, str of a float32 that of a float32.
    rng = np.random.default_rng(7)
    def values(low, high):
        v = rng.standard_normal(30000) * 10.0 ** rng.integers(low, high, 30000)
        v[rng.integers(0, v.size, 100)] = np.nan
        return v

    singles = values(-46, 38).astype(np.float32)
    for texts in ([repr(float(v)) for v in values(-325, 308)], [str(v) for v in singles]):
        text = ("[" + ",".join("null" if t == "nan" else t for t in texts) + "]").encode()
        assert len(text) > 64 << 10
        got = _tavrinel._number_list(text)
        assert got.tobytes() == plain(text).tobytes()


@pytest.mark.parametrize("text, words, offset", [
    (b"", "EOF while parsing a value", 0),
    (b"  \n", "EOF while parsing a value", 3),
    (b'{"a":1}', "expected a list", 0),
    (b"1", "expected a list", 0),
    (b"[", "EOF while parsing a list", 1),
    (b"[1", "EOF while parsing a list", 2),
    (b"[1,", "EOF while parsing a list", 3),
    (b"[1.5e", "EOF while parsing a list", 5),
    (b"[1,]", "trailing comma", 3),
    (b"[,,,,,,]", "expected a number or null", 1),  # more commas than a list of its length holds
    (b"[1,,2]", "expected a number or null", 3),
    (b"[" + b"1," * 40000 + b"x]", "expected a number or null", 80001),  # long: read without the lock
    (b"[,1]", "expected a number or null", 1),
    (b"[1 2]", "expected `,` or `]`", 3),
    (b"[1]]", "trailing characters", 3),
    (b"[1] x", "trailing characters", 4),
    (b"[1][2]", "trailing characters", 3),
    (b"[[1]]", "a nested list", 1),
    (b"[1,[2]]", "a nested list", 3),
    (b'[1,"2"]', "expected a number or null", 3),
    (b"[true]", "expected a number or null", 1),
    (b"[false]", "expected a number or null", 1),
    (b"[nul]", "expected a number or null", 1),
    (b"[nulls]", "expected `,` or `]`", 5),
    (b"[NaN]", "expected a number or null", 1),
    (b"[Infinity]", "expected a number or null", 1),
    (b"[-Infinity]", "invalid number", 2),
    (b"[-]", "invalid number", 2),
    (b"[+1]", "expected a number or null", 1),
    (b"[.5]", "expected a number or null", 1),
    (b"[01]", "invalid number", 2),
    (b"[-01]", "invalid number", 3),
    (b"[1.]", "invalid number", 3),
    (b"[1.e5]", "invalid number", 3),
    (b"[1e+]", "invalid number", 4),
    (b"[0x10]", "expected `,` or `]`", 2),
    (b"[1\x00]", "expected `,` or `]`", 2),
    (b"[2," + b"1" * 400 + b"]", "number out of range", 3),  # an integer no double holds
])
def test_anything_else_is_refused_with_where(text, words, offset):
    with pytest.raises(errors.ParseError) as e:
        _tavrinel._number_list(text)
    message = str(e.value)
    assert message.startswith(f"can't read a list of numbers: {words}") and message.endswith(f" at offset {offset}")


@pytest.mark.parametrize("arg", ["[1]", bytearray(b"[1]"), memoryview(b"[1]"), None])
def test_only_bytes_are_taken(arg):
    with pytest.raises(TypeError, match="takes bytes"):
        _tavrinel._number_list(arg)


@pytest.mark.parametrize("text", [b"[true,false,1]", b'["1.5",2]', b'[{"a":1}]', b"[1,"])
def test_a_list_kept_as_text_that_the_reader_refuses_reads_as_the_plain_parser_does(text):
    try:
        want = plain(text)
    except (ValueError, TypeError) as e:
        with pytest.raises(type(e)):
            results._read_numbers(text)
    else:
        assert results._read_numbers(text).tobytes() == want.tobytes()
