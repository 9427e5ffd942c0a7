"""Hostile input for the decoders: random bytes, truncated lines, huge
lengths, unknown types. Every input either decodes or raises the module's
own error (NotOurs, LogError); nothing else escapes."""
import random

import pytest
from hypothesis import given, settings, strategies as st

import vartel
from vartel import candump, protocol

FRAME_TEXT = st.text(alphabet="0123456789ABCDEFabcdef#R._ ()can-:\t[]xyz'", max_size=200)


@pytest.mark.nocan_heavy
@settings(max_examples=3000, deadline=None)
@given(can_id=st.integers(min_value=0, max_value=2**32 - 1), data=st.binary(max_size=80))
def test_decode_any_frame(can_id, data):
    try:
        msg = vartel.decode(can_id, data)
    except vartel.NotOurs:
        return
    assert len(data) <= 64
    protocol.to_dict(msg)
    vartel.describe(msg)


@pytest.mark.nocan_heavy
@settings(max_examples=3000, deadline=None)
@given(line=FRAME_TEXT)
def test_parse_any_line(line):
    try:
        frame = candump.parse_line(line, 1)
    except candump.LogError:
        return
    if frame is not None:
        assert len(frame.data) <= 64


def test_truncations_of_real_lines():
    """Every prefix of valid lines, and random byte flips."""
    lines = [
        "(1700000000.000100) can0 043##40102030405060708090A0B0C0D0E",
        "  can0  043  [14]  01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E",
        " (1700000000.000100)  can0  12345678   [8]  00 01 02 03 04 05 06 07",
        "(1700000000.000100) can0 123#R2",
    ]
    rng = random.Random(1)
    count = 0
    for line in lines:
        variants = [line[:i] for i in range(len(line) + 1)]
        for _ in range(500):
            b = bytearray(line.encode())
            b[rng.randrange(len(b))] = rng.randrange(32, 127)
            variants.append(b.decode())
        for v in variants:
            count += 1
            try:
                f = candump.parse_line(v, 1)
            except candump.LogError:
                continue
            if f is not None:
                try:
                    vartel.decode(f.can_id, f.data)
                except vartel.NotOurs:
                    pass
    assert count > 2000
