"""Payload record classes: zero construction, property conversions and range
limits, bit-field masking, byte layout through the buffer protocol, and the
views that a record hands out into its own bytes.

Every layout is checked twice: properties written, then the record's bytes
compared with a literal; the literal written through the buffer, then every
property read back.
"""
import array
import gc
import math
import struct
import weakref

import pytest

import vavazuve as vz
from recorddata import H, LAYOUTS, PAYLOAD_CLASSES, RECORD_SIZES, SIZES

Cfg = vz.VartelCfgMsg
Boot = vz.VartelBootloaderCmd
Sub = vz.VartelBootloaderCmd.SubCommand

def size_of(cls):
    return SIZES[cls]


def name_of(cls):
    return cls.__qualname__


def pattern(size, start=0x31):
    """Distinct nonzero filler bytes, so a stray write shows."""
    return bytes((start + 7 * i) % 255 + 1 for i in range(size))


def filled(cls, data):
    rec = cls()
    memoryview(rec)[:] = data
    return rec


# --------------------------------------------------------------------------
# Field tables. Offsets are byte offsets inside the record.

# (class, property, byte offset, struct code of the little-endian integer)
INT_FIELDS = [
    (vz.Status, "stepper_status0", 2, "B"),
    (vz.Status, "stepper_status1", 3, "B"),
    (vz.Status, "stepper_status2", 4, "B"),
    (vz.Status, "servo_status0", 5, "B"),
    (vz.Status, "servo_status1", 6, "B"),
    (vz.Status, "servo_status2", 7, "B"),
    (Cfg.StepperCfg, "microsteps", 1, "H"),
    (vz.StepperStatus, "motor_id", 0, "B"),
    (vz.StepperStatus, "status", 1, "B"),
    (vz.StepperStatus, "homing_status", 2, "B"),
    (vz.StepperStatus, "limit_switch", 3, "B"),
    (vz.ServoStatus, "motor_id", 0, "B"),
    (vz.ServoStatus, "status", 1, "B"),
    (vz.DelayCommand, "delay", 0, "H"),
    (vz.Acknowledge, "error", 0, "i"),
    (vz.HeartbeatCommand, "value", 0, "B"),
    (vz.PressureRead, "instance", 0, "B"),
    (vz.PressureRead, "pressure", 1, "I"),
    (vz.TempHumRead, "instance", 0, "B"),
    (vz.TempHumRead, "temperature", 1, "H"),
    (vz.TempHumRead, "humidity", 3, "H"),
    (vz.GPIORead, "instance", 0, "B"),
    (vz.GPIORead, "state", 1, "I"),
    (vz.GPIOWrite, "instance", 0, "B"),
    (vz.GPIOWrite, "gpio_idx", 1, "H"),
    (vz.Tone, "instance", 0, "B"),
    (vz.Tone, "frequency_hz", 1, "H"),
    (vz.Tone, "duration_ms", 3, "H"),
    (vz.AnalogOut, "instance", 0, "B"),
    (vz.AnalogOut, "value_mv", 1, "H"),
    (vz.LoadCellRead, "instance", 0, "B"),
    (vz.LoadCellTare, "instance", 0, "B"),
    (vz.RGBLED, "red", 0, "B"),
    (vz.RGBLED, "green", 1, "B"),
    (vz.RGBLED, "blue", 2, "B"),
    (vz.AudioDataCmd, "stream_id", 0, "I"),
    (vz.BootloaderVersion, "running_version_major", 0, "B"),
    (vz.BootloaderVersion, "running_version_minor", 1, "B"),
    (vz.BootloaderVersion, "running_version_patch", 2, "B"),
    (vz.BootloaderVersion, "slot1_version_major", 3, "B"),
    (vz.BootloaderVersion, "slot1_version_minor", 4, "B"),
    (vz.BootloaderVersion, "slot1_version_patch", 5, "B"),
    (vz.BootloaderData, "data", 0, "B"),
]

INT_RANGES = {
    "B": (0, 0xFF),
    "H": (0, 0xFFFF),
    "I": (0, 0xFFFFFFFF),
    "i": (-(2**31), 2**31 - 1),
}

# (class, property, byte offset) of float32 fields
FLOAT_FIELDS = [
    (Cfg.StepperCfg, "steps_per_revolution", 3),
    (Cfg.StepperCfg, "motor_max_velocity", 7),
    (Cfg.StepperCfg, "motor_max_acceleration", 11),
    (Cfg.StepperCfg, "homing_velocity", 15),
    (Cfg.ServoCfg, "min_position", 3),
    (Cfg.ServoCfg, "max_position", 7),
    (Cfg.ServoCfg, "min_pwm_duration_us", 11),
    (Cfg.ServoCfg, "max_pwm_duration_us", 15),
    (Cfg.ServoCfg, "motor_max_velocity", 19),
    (Cfg.ServoCfg, "motor_max_acceleration", 23),
    (vz.StepperStatus, "position", 4),
    (vz.StepperStatus, "send_position", 8),
    (vz.ServoStatus, "position", 2),
    (vz.MoveCommand, "position", 1),
    (vz.MoveCommand, "max_velocity", 5),
    (vz.MoveCommand, "max_acceleration", 9),
    (vz.LoadCellRead, "load_mv", 1),
]

# (class, property, byte offset, first bit, width) of unsigned bit-fields,
# which read as int
BIT_FIELDS = [
    (vz.Status, "estop_active", 0, 0, 1),
    (vz.Status, "limit_switch0", 0, 1, 1),
    (vz.Status, "limit_switch1", 0, 2, 1),
    (vz.Status, "limit_switch2", 0, 3, 1),
    (vz.Status, "button0", 0, 4, 1),
    (Cfg.StepperCfg, "motor_id", 0, 0, 2),
    (Cfg.ServoCfg, "motor_id", 0, 0, 2),
    (Cfg.ServoCfg, "error", 0, 2, 1),
    (vz.StepperHome, "motor_id", 0, 0, 7),
    (vz.MoveCommand, "motor_id", 0, 0, 2),
    (vz.Doors, "door1", 0, 0, 1),
    (vz.Doors, "door2", 0, 1, 1),
    (vz.Doors, "door3", 0, 2, 1),
    (vz.Doors, "ext_button", 0, 3, 1),
]

# (class, property, byte offset, bit) of boolean bits, which read as bool
FLAG_FIELDS = [
    (Cfg.StepperCfg, "flip_limit_orientation", 0, 3),
    (vz.MoveCommand, "save", 0, 2),
    (vz.GPIOWrite, "state", 3, 0),
]

# (class, property, byte offset, enumeration) of one-byte enumeration views
ENUM_FIELDS = [
    (Cfg, "type", 0, Cfg.Type),
    (Boot, "type", 0, Sub),
    (vz.BootloaderResponse, "type", 0, Sub),
]


def field_id(row):
    return "%s.%s" % (name_of(row[0]), row[1])


# --------------------------------------------------------------------------
# The shared test data covers the module


def record_classes(scope):
    """Every class under `scope` (nested ones too) whose objects are records:
    made without arguments and readable as bytes."""
    found = set()
    for value in vars(scope).values():
        if isinstance(value, type) and value.__module__ == "vavazuve":
            try:
                memoryview(value())
                found.add(value)
            except TypeError:
                pass
            found |= record_classes(value)
    return found


def test_record_data_covers_every_record_class_and_payload_property():
    """A record class or payload property the module has but recorddata.py
    lacks (a command type added without its test data) fails here."""
    assert record_classes(vz) - {vz.VartelMsg} == set(SIZES)
    header = {"type", "dst_id", "timestamp_ns", "index", "uuid"}
    properties = {name for name, value in vars(vz.VartelMsg).items()
                  if isinstance(value, property)} - header
    assert properties == {prop for prop, _ in PAYLOAD_CLASSES}


# --------------------------------------------------------------------------
# Construction and the buffer protocol


@pytest.mark.parametrize("cls,size", RECORD_SIZES, ids=[name_of(c) for c, _ in RECORD_SIZES])
def test_new_record_is_all_zero(cls, size):
    assert bytes(cls()) == bytes(size)


@pytest.mark.parametrize(
    "cls,size", RECORD_SIZES + [(vz.VartelMsg, 82)], ids=[name_of(c) for c, _ in RECORD_SIZES] + ["VartelMsg"]
)
def test_buffer_is_writable_bytes_of_the_record(cls, size):
    rec = cls()
    view = memoryview(rec)
    assert (view.readonly, view.format, view.itemsize, view.ndim) == (False, "B", 1, 1)
    assert view.shape == (size,) and view.nbytes == size and view.c_contiguous
    data = pattern(size)
    view[:] = data
    view.release()
    # A second export shows the same storage: the buffer is the record.
    assert bytes(rec) == data
    assert bytes(memoryview(rec)) == data


@pytest.mark.parametrize("row", INT_FIELDS, ids=field_id)
def test_new_integer_field_reads_int_zero(row):
    cls, prop = row[:2]
    value = getattr(cls(), prop)
    assert type(value) is int and value == 0


@pytest.mark.parametrize("row", FLOAT_FIELDS, ids=field_id)
def test_new_float_field_reads_float_zero(row):
    cls, prop = row[:2]
    value = getattr(cls(), prop)
    assert type(value) is float and value == 0.0


@pytest.mark.parametrize("row", BIT_FIELDS, ids=field_id)
def test_new_bit_field_reads_int_zero(row):
    cls, prop = row[:2]
    value = getattr(cls(), prop)
    assert type(value) is int and value == 0


@pytest.mark.parametrize("row", FLAG_FIELDS, ids=field_id)
def test_new_flag_reads_false(row):
    cls, prop = row[:2]
    assert getattr(cls(), prop) is False


def test_new_records_of_the_special_fields_read_zero():
    assert vz.EStopCommand().active is False
    assert type(vz.MoveCommand().abs_or_rel) is vz.AbsOrRel
    assert vz.MoveCommand().abs_or_rel == vz.ABSOLUTE
    assert vz.AudioData().magnitudes == [0.0] * 16
    assert vz.BootloaderResponse().status == bytes(5)
    assert Boot().type == Sub.VERSION and vz.BootloaderResponse().type == Sub.VERSION
    cfg = Cfg()
    assert cfg.type == Cfg.STEPPER
    assert bytes(cfg.stepper) == bytes(19) and bytes(cfg.servo) == bytes(27)


# --------------------------------------------------------------------------
# Integer fields: position, width, byte order, sign, range


def int_samples(code):
    lo, hi = INT_RANGES[code]
    return sorted({lo, hi, (hi + 1) // 3 or 1, lo + 1})


@pytest.mark.parametrize("row", INT_FIELDS, ids=field_id)
def test_integer_field_stores_little_endian_at_its_offset(row):
    cls, prop, offset, code = row
    size = size_of(cls)
    background = pattern(size)
    width = struct.calcsize("<" + code)
    for value in int_samples(code):
        rec = filled(cls, background)
        setattr(rec, prop, value)
        raw = bytes(rec)
        assert struct.unpack_from("<" + code, raw, offset)[0] == value
        assert raw[:offset] + raw[offset + width :] == background[:offset] + background[offset + width :]
        read = getattr(rec, prop)
        assert type(read) is int and read == value


@pytest.mark.parametrize("row", INT_FIELDS, ids=field_id)
def test_integer_field_reads_the_bytes_in_the_record(row):
    cls, prop, offset, code = row
    rec = filled(cls, pattern(size_of(cls)))
    for value in int_samples(code):
        struct.pack_into("<" + code, memoryview(rec), offset, value)
        assert getattr(rec, prop) == value


@pytest.mark.parametrize("row", INT_FIELDS, ids=field_id)
def test_integer_field_refuses_out_of_range_and_non_integers(row):
    cls, prop, _, code = row
    lo, hi = INT_RANGES[code]
    background = pattern(size_of(cls))
    rec = filled(cls, background)
    for bad in (lo - 1, hi + 1, 1.0, "1", None):
        with pytest.raises(TypeError):
            setattr(rec, prop, bad)
        assert bytes(rec) == background, bad


def test_unsigned_fields_never_read_negative():
    rec = filled(vz.TempHumRead, b"\x00\xff\xff\xff\xff")
    assert (rec.temperature, rec.humidity) == (65535, 65535)
    rec = filled(vz.GPIORead, b"\x00\x01\x00\x00\x80")
    assert rec.state == 2147483649


# --------------------------------------------------------------------------
# Float fields


@pytest.mark.parametrize("row", FLOAT_FIELDS, ids=field_id)
def test_float_field_rounds_to_single_precision_at_its_offset(row):
    cls, prop, offset = row
    size = size_of(cls)
    background = pattern(size)
    for value, stored, read in [
        (0.1, b"\xcd\xcc\xcc\x3d", 0.10000000149011612),
        (5, b"\x00\x00\xa0\x40", 5.0),
        (-2.5, b"\x00\x00\x20\xc0", -2.5),
    ]:
        rec = filled(cls, background)
        setattr(rec, prop, value)
        assert bytes(rec) == background[:offset] + stored + background[offset + 4 :]
        got = getattr(rec, prop)
        assert type(got) is float and got == read


@pytest.mark.parametrize("row", FLOAT_FIELDS, ids=field_id)
def test_float_field_reads_any_bit_pattern(row):
    cls, prop, offset = row
    rec = filled(cls, pattern(size_of(cls)))
    memoryview(rec)[offset : offset + 4] = b"\x00\x00\x80\x7f"
    assert getattr(rec, prop) == math.inf
    memoryview(rec)[offset : offset + 4] = b"\x01\x00\xc0\xff"
    assert math.isnan(getattr(rec, prop))


@pytest.mark.parametrize("row", FLOAT_FIELDS, ids=field_id)
def test_float_field_refuses_non_numbers(row):
    cls, prop, _ = row
    background = pattern(size_of(cls))
    rec = filled(cls, background)
    for bad in ("1.0", None, [1.0]):
        with pytest.raises(TypeError):
            setattr(rec, prop, bad)
        assert bytes(rec) == background


# --------------------------------------------------------------------------
# Bit-fields and flags: only their own bits change


@pytest.mark.parametrize("row", BIT_FIELDS, ids=field_id)
def test_bit_field_keeps_low_bits_and_leaves_neighbours(row):
    cls, prop, offset, shift, width = row
    size = size_of(cls)
    mask = ((1 << width) - 1) << shift
    top = (1 << width) - 1
    for background in (bytes(size), b"\xff" * size, pattern(size)):
        for value, read in [(top, top), (255, top), (top + 1, 0), (top + 2, 1), (0, 0), (True, 1)]:
            rec = filled(cls, background)
            setattr(rec, prop, value)
            raw = bytes(rec)
            assert raw[offset] == (background[offset] & ~mask) | (read << shift), (background, value)
            assert raw[:offset] + raw[offset + 1 :] == background[:offset] + background[offset + 1 :]
            assert getattr(rec, prop) == read


@pytest.mark.parametrize("row", BIT_FIELDS, ids=field_id)
def test_bit_field_reads_only_its_bits(row):
    cls, prop, offset, shift, width = row
    size = size_of(cls)
    mask = ((1 << width) - 1) << shift
    rec = filled(cls, b"\xff" * size)
    memoryview(rec)[offset] = 0xFF & ~mask
    assert getattr(rec, prop) == 0
    memoryview(rec)[offset] = mask
    assert getattr(rec, prop) == (1 << width) - 1


@pytest.mark.parametrize("row", BIT_FIELDS, ids=field_id)
def test_bit_field_refuses_values_outside_a_byte(row):
    cls, prop = row[:2]
    background = pattern(size_of(cls))
    rec = filled(cls, background)
    for bad in (256, -1, 1.0, None):
        with pytest.raises(TypeError):
            setattr(rec, prop, bad)
        assert bytes(rec) == background


@pytest.mark.parametrize("row", FLAG_FIELDS, ids=field_id)
def test_flag_stores_one_for_any_nonzero_byte(row):
    cls, prop, offset, bit = row
    size = size_of(cls)
    for background in (bytes(size), b"\xff" * size, pattern(size)):
        for value, read in [(True, True), (False, False), (1, True), (2, True), (255, True), (0, False)]:
            rec = filled(cls, background)
            setattr(rec, prop, value)
            raw = bytes(rec)
            expected = (background[offset] & ~(1 << bit)) | (int(read) << bit)
            assert raw[offset] == expected
            assert raw[:offset] + raw[offset + 1 :] == background[:offset] + background[offset + 1 :]
            assert getattr(rec, prop) is read


@pytest.mark.parametrize("row", FLAG_FIELDS, ids=field_id)
def test_flag_reads_only_its_bit(row):
    cls, prop, offset, bit = row
    rec = filled(cls, b"\xff" * size_of(cls))
    memoryview(rec)[offset] = 0xFF ^ (1 << bit)
    assert getattr(rec, prop) is False
    memoryview(rec)[offset] = 1 << bit
    assert getattr(rec, prop) is True


@pytest.mark.parametrize("row", FLAG_FIELDS, ids=field_id)
def test_flag_refuses_values_outside_a_byte(row):
    cls, prop = row[:2]
    background = pattern(size_of(cls))
    rec = filled(cls, background)
    for bad in (256, -1, 0.0, None):
        with pytest.raises(TypeError):
            setattr(rec, prop, bad)
        assert bytes(rec) == background


@pytest.mark.parametrize(
    "value,stored,read",
    [(True, 1, True), (False, 0, False), (1, 1, True), (2, 1, True), (255, 1, True), (0, 0, False)],
)
def test_estop_active_stores_exactly_one_or_zero(value, stored, read):
    rec = filled(vz.EStopCommand, b"\x5a")
    rec.active = value
    assert bytes(rec) == bytes([stored])
    assert rec.active is read


def test_estop_active_reads_the_whole_byte_and_refuses_non_bytes():
    rec = vz.EStopCommand()
    for raw, read in [(0x00, False), (0x01, True), (0x80, True), (0xFE, True)]:
        memoryview(rec)[0] = raw
        assert rec.active is read
    for bad in (256, -1, 1.0, None):
        with pytest.raises(TypeError):
            rec.active = bad
        assert bytes(rec) == b"\xfe"


# --------------------------------------------------------------------------
# Literal layouts: written through properties, and read back field by field.
#
# Rows: (class, [(property path, value), ...], expected record bytes).

def layout_id(row):
    cls, fields, _ = row
    return "%s:%s" % (name_of(cls), ",".join(p for p, _ in fields) or "-")


def get_path(obj, path):
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def set_path(obj, path, value):
    head, _, last = path.rpartition(".")
    if head:
        obj = get_path(obj, head)
    setattr(obj, last, value)


@pytest.mark.parametrize("row", LAYOUTS, ids=layout_id)
def test_fields_written_give_the_literal_bytes(row):
    cls, fields, expected = row
    rec = cls()
    for path, value in fields:
        set_path(rec, path, value)
    assert bytes(rec) == expected


@pytest.mark.parametrize("row", LAYOUTS, ids=layout_id)
def test_literal_bytes_read_back_field_by_field(row):
    cls, fields, literal = row
    rec = filled(cls, literal)
    for path, value in fields:
        assert get_path(rec, path) == value, path
    assert bytes(rec) == literal


@pytest.mark.parametrize(
    "cls,prop,background,value,expected_byte,read",
    [
        # bit 7 of a StepperHome byte keeps its value
        (vz.StepperHome, "motor_id", 0x80, 200, 0xC8, 72),
        (vz.StepperHome, "motor_id", 0x00, 200, 0x48, 72),
        (Cfg.StepperCfg, "motor_id", 0xF4, 5, 0xF5, 1),
        (Cfg.StepperCfg, "flip_limit_orientation", 0x00, 7, 0x08, True),
        (vz.Status, "estop_active", 0xFE, 3, 0xFF, 1),
        (vz.Status, "estop_active", 0xFF, 2, 0xFE, 0),
        (vz.Doors, "door2", 0xFD, 3, 0xFF, 1),
        (vz.Doors, "door2", 0xFF, 2, 0xFD, 0),
        (vz.MoveCommand, "motor_id", 0x84, 6, 0x86, 2),
    ],
)
def test_bit_field_assignment_examples(cls, prop, background, value, expected_byte, read):
    rec = cls()
    memoryview(rec)[0] = background
    setattr(rec, prop, value)
    assert bytes(rec)[0] == expected_byte
    assert getattr(rec, prop) == read


# --------------------------------------------------------------------------
# MoveCommand.abs_or_rel: one bit read and written as an AbsOrRel member


def test_abs_or_rel_is_bit_seven_only():
    rec = filled(vz.MoveCommand, H("7f") + pattern(12))
    rec.abs_or_rel = vz.RELATIVE
    assert bytes(rec)[0] == 0xFF
    got = rec.abs_or_rel
    assert type(got) is vz.AbsOrRel and got == vz.AbsOrRel.RELATIVE
    rec.abs_or_rel = vz.ABSOLUTE
    assert bytes(rec) == H("7f") + pattern(12)
    memoryview(rec)[0] = 0x80
    assert rec.abs_or_rel == vz.RELATIVE and rec.motor_id == 0 and rec.save is False


def test_abs_or_rel_reads_a_new_member_not_a_view():
    rec = vz.MoveCommand()
    before = rec.abs_or_rel
    rec.abs_or_rel = vz.RELATIVE
    assert before == vz.ABSOLUTE and rec.abs_or_rel == vz.RELATIVE


@pytest.mark.parametrize("bad", [1, True, 0, Cfg.SERVO, Sub.START, None, "RELATIVE"])
def test_abs_or_rel_accepts_only_abs_or_rel_members(bad):
    background = H("05") + pattern(12)
    rec = filled(vz.MoveCommand, background)
    with pytest.raises(TypeError):
        rec.abs_or_rel = bad
    assert bytes(rec) == background


# --------------------------------------------------------------------------
# Enumeration views (VartelCfgMsg.type, VartelBootloaderCmd.type,
# BootloaderResponse.type)


@pytest.mark.parametrize("row", ENUM_FIELDS, ids=field_id)
def test_enum_field_is_a_view_of_its_byte(row):
    cls, prop, offset, enum = row
    rec = filled(cls, pattern(size_of(cls)))
    memoryview(rec)[offset] = 1
    member = getattr(rec, prop)
    assert type(member) is enum and member == 1
    assert getattr(rec, prop) is member
    memoryview(rec)[offset] = 0
    assert member == 0 and member.name == list(enum.__members__)[0]
    # A byte no member has is passed through: the view shows it as it is.
    memoryview(rec)[offset] = 200
    assert member.value == 200 and member.name == "???"


@pytest.mark.parametrize("row", ENUM_FIELDS, ids=field_id)
def test_enum_field_assignment_writes_one_byte(row):
    cls, prop, offset, enum = row
    background = pattern(size_of(cls))
    rec = filled(cls, background)
    member = getattr(rec, prop)
    for value in enum.__members__.values():
        setattr(rec, prop, value)
        assert bytes(rec) == background[:offset] + bytes([int(value)]) + background[offset + 1 :]
        assert member == value


@pytest.mark.parametrize("row", ENUM_FIELDS, ids=field_id)
def test_enum_field_accepts_only_members_of_its_class(row):
    cls, prop, _, enum = row
    other = vz.AbsOrRel.RELATIVE if enum is not vz.AbsOrRel else Cfg.SERVO
    background = pattern(size_of(cls))
    rec = filled(cls, background)
    for bad in (1, True, other, vz.VartelCmdType.STATUS, None):
        with pytest.raises(TypeError):
            setattr(rec, prop, bad)
        assert bytes(rec) == background


def test_enum_view_keeps_its_record_alive():
    cfg = Cfg()
    ref = weakref.ref(cfg)
    member = cfg.type
    del cfg
    gc.collect()
    assert ref() is not None and member == Cfg.STEPPER
    del member
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "scope,name,enum,value",
    [
        (vz, "ABSOLUTE", vz.AbsOrRel, 0),
        (vz, "RELATIVE", vz.AbsOrRel, 1),
        (Cfg, "STEPPER", Cfg.Type, 0),
        (Cfg, "SERVO", Cfg.Type, 1),
        (Boot, "VERSION", Sub, 0),
        (Boot, "START", Sub, 1),
        (Boot, "END", Sub, 2),
        (Boot, "REBOOT", Sub, 3),
        (Boot, "FINALIZE", Sub, 4),
        (Boot, "ACK", Sub, 5),
        (Boot, "NACK", Sub, 6),
    ],
)
def test_record_enumerations_are_exported_into_their_scope(scope, name, enum, value):
    member = getattr(scope, name)
    assert member is getattr(enum, name)
    assert type(member) is enum and member.value == value


def test_nested_configurations_live_only_in_their_message_class():
    assert not hasattr(vz, "StepperCfg") and not hasattr(vz, "ServoCfg")
    assert Cfg.StepperCfg.__qualname__ == "VartelCfgMsg.StepperCfg"
    assert Cfg.ServoCfg.__qualname__ == "VartelCfgMsg.ServoCfg"


# --------------------------------------------------------------------------
# Record views inside a record: VartelCfgMsg.stepper / .servo and
# BootloaderResponse.version

# (parent, property, view class, byte offset in the parent, view size)
VIEWS = [
    (Cfg, "stepper", Cfg.StepperCfg, 1, 19),
    (Cfg, "servo", Cfg.ServoCfg, 1, 27),
    (vz.BootloaderResponse, "version", vz.BootloaderVersion, 1, 6),
]


def view_id(row):
    return "%s.%s" % (name_of(row[0]), row[1])


@pytest.mark.parametrize("row", VIEWS, ids=view_id)
def test_view_aliases_the_parent_bytes(row):
    parent_cls, prop, view_cls, offset, size = row
    parent = filled(parent_cls, pattern(size_of(parent_cls)))
    view = getattr(parent, prop)
    assert type(view) is view_cls
    assert getattr(parent, prop) is view
    assert bytes(view) == bytes(parent)[offset : offset + size]
    # parent -> view
    memoryview(parent)[offset : offset + size] = bytes(range(size))
    assert bytes(view) == bytes(range(size))
    # view -> parent, through its buffer (which has the view's size)
    buf = memoryview(view)
    assert buf.nbytes == size
    buf[size - 1] = 0xEE
    assert bytes(parent)[offset + size - 1] == 0xEE


@pytest.mark.parametrize(
    "path,offset,value,stored",
    [
        ("stepper.microsteps", 2, 16, b"\x10\x00"),
        ("stepper.flip_limit_orientation", 1, True, b"\x08"),
        ("stepper.homing_velocity", 16, 1.0, b"\x00\x00\x80\x3f"),
        ("servo.error", 1, 1, b"\x04"),
        ("servo.motor_max_acceleration", 24, -1.0, b"\x00\x00\x80\xbf"),
    ],
)
def test_field_set_through_a_cfg_view_changes_the_parent(path, offset, value, stored):
    cfg = Cfg()
    set_path(cfg, path, value)
    assert bytes(cfg) == bytes(offset) + stored + bytes(28 - offset - len(stored))


def test_version_field_set_through_the_view_changes_the_response():
    response = vz.BootloaderResponse()
    response.version.slot1_version_patch = 7
    assert bytes(response) == H("00 000000000007")


def test_stepper_and_servo_views_share_the_motor_bits():
    cfg = Cfg()
    stepper, servo = cfg.stepper, cfg.servo
    assert stepper is not servo
    stepper.motor_id = 2
    assert servo.motor_id == 2
    servo.motor_id = 1
    assert stepper.motor_id == 1
    assert bytes(cfg)[:2] == b"\x00\x01"


@pytest.mark.parametrize("row", VIEWS, ids=view_id)
def test_view_keeps_its_parent_alive(row):
    parent_cls, prop, _, offset, size = row
    parent = parent_cls()
    ref = weakref.ref(parent)
    view = getattr(parent, prop)
    del parent
    gc.collect()
    assert ref() is not None
    memoryview(view)[0] = 0x5A
    assert bytes(ref())[offset] == 0x5A
    del view
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("row", VIEWS, ids=view_id)
def test_buffer_of_a_view_keeps_the_parent_alive(row):
    parent_cls, prop, _, offset, size = row
    parent = parent_cls()
    ref = weakref.ref(parent)
    buf = memoryview(getattr(parent, prop))
    del parent
    gc.collect()
    assert ref() is not None
    buf[:] = bytes(range(1, size + 1))
    assert bytes(ref())[offset : offset + size] == bytes(range(1, size + 1))
    buf.release()
    del buf
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("row", VIEWS, ids=view_id)
def test_view_assignment_copies_exactly_the_member(row):
    parent_cls, prop, view_cls, offset, size = row
    background = pattern(size_of(parent_cls), start=0x90)
    source = filled(view_cls, pattern(size, start=0x11))
    # from a standalone record and from a view inside another parent
    other = filled(parent_cls, bytes(size_of(parent_cls)))
    setattr(other, prop, source)
    for value in (source, getattr(other, prop)):
        parent = filled(parent_cls, background)
        setattr(parent, prop, value)
        assert bytes(parent) == background[:offset] + bytes(source) + background[offset + size :]
    assert bytes(source) == pattern(size, start=0x11)


@pytest.mark.parametrize("row", VIEWS, ids=view_id)
def test_view_assignment_refuses_other_classes(row):
    parent_cls, prop, view_cls, _, size = row
    background = pattern(size_of(parent_cls))
    parent = filled(parent_cls, background)
    wrong = [c for c, _ in RECORD_SIZES if c is not view_cls]
    for bad in [cls() for cls in wrong] + [None, bytes(size), 0]:
        with pytest.raises(TypeError):
            setattr(parent, prop, bad)
        assert bytes(parent) == background


def test_views_chain_through_a_message():
    msg = vz.VartelMsg()
    ref = weakref.ref(msg)
    stepper = msg.cfg_write.stepper
    del msg
    gc.collect()
    assert ref() is not None
    stepper.microsteps = 0x1234
    assert bytes(ref())[20:22] == b"\x34\x12"
    del stepper
    gc.collect()
    assert ref() is None


# --------------------------------------------------------------------------
# BootloaderResponse.status: bytes 1-5 as bytes


def test_status_reads_new_bytes_of_bytes_one_to_five():
    response = filled(vz.BootloaderResponse, H("05 0102030405 06"))
    status = response.status
    assert type(status) is bytes and status == H("0102030405")
    memoryview(response)[1] = 0xFF
    assert status == H("0102030405") and response.status == H("ff02030405")


@pytest.mark.parametrize(
    "value",
    [
        b"\x10\x20\x30\x40\x50",
        bytearray(b"\x10\x20\x30\x40\x50"),
        memoryview(b"..\x10\x20\x30\x40\x50.")[2:7],
        array.array("B", [0x10, 0x20, 0x30, 0x40, 0x50]),
    ],
    ids=["bytes", "bytearray", "memoryview", "array"],
)
def test_status_takes_any_five_byte_buffer(value):
    response = filled(vz.BootloaderResponse, H("aa bbbbbbbbbb cc"))
    response.status = value
    assert bytes(response) == H("aa 1020304050 cc")


@pytest.mark.parametrize("length", [0, 4, 6, 64])
def test_status_of_another_length_is_a_size_mismatch(length):
    background = H("aa bbbbbbbbbb cc")
    response = filled(vz.BootloaderResponse, background)
    with pytest.raises(RuntimeError, match=r"^Size mismatch: Expected array of size 5$"):
        response.status = bytes(range(length))
    assert bytes(response) == background
    # five items of two bytes each are ten bytes
    with pytest.raises(RuntimeError, match="Size mismatch"):
        response.status = array.array("H", range(5))
    assert bytes(response) == background


@pytest.mark.parametrize("bad", ["abcde", [1, 2, 3, 4, 5], (1, 2, 3, 4, 5), 12345, None])
def test_status_refuses_objects_without_a_buffer(bad):
    background = H("aa bbbbbbbbbb cc")
    response = filled(vz.BootloaderResponse, background)
    with pytest.raises(TypeError):
        response.status = bad
    assert bytes(response) == background


def test_status_may_be_copied_from_the_response_itself():
    response = filled(vz.BootloaderResponse, H("01 0203040506 07"))
    response.status = memoryview(response)[0:5]
    assert bytes(response) == H("01 0102030405 07")
    response.status = memoryview(response)[2:7]
    assert bytes(response) == H("01 0203040507 07")


# --------------------------------------------------------------------------
# AudioData.magnitudes: a list of 16 floats


def test_magnitudes_read_a_new_list_each_time():
    block = vz.AudioData()
    values = block.magnitudes
    values[0] = 9.0
    values.append(1.0)
    assert block.magnitudes == [0.0] * 16
    assert block.magnitudes is not block.magnitudes
    assert bytes(block) == bytes(64)


@pytest.mark.parametrize(
    "value",
    [tuple(range(16)), [float(i) for i in range(16)], range(16)],
    ids=["tuple-of-ints", "list-of-floats", "range"],
)
def test_magnitudes_take_any_sequence_of_sixteen_numbers(value):
    block = vz.AudioData()
    block.magnitudes = value
    got = block.magnitudes
    assert got == [float(i) for i in range(16)] and all(type(x) is float for x in got)
    assert bytes(block)[4:8] == H("0000803f")
    assert struct.unpack("<16f", bytes(block)) == tuple(float(i) for i in range(16))


def test_magnitude_rounds_to_single_precision():
    block = vz.AudioData()
    block.magnitudes = [0.1] * 16
    assert block.magnitudes[15] == 0.10000000149011612
    assert bytes(block)[60:] == H("cdcccc3d")


@pytest.mark.parametrize("count", [0, 15, 17])
def test_magnitudes_of_another_count_are_a_size_mismatch(count):
    background = pattern(64)
    block = filled(vz.AudioData, background)
    with pytest.raises(RuntimeError, match=r"^Size mismatch: Expected array of size 16$"):
        block.magnitudes = [1.0] * count
    assert bytes(block) == background


@pytest.mark.parametrize(
    "bad",
    ["a" * 16, b"\x01" * 16, [1.0] * 15 + ["x"], [None] * 16, None, 16.0],
    ids=["str", "bytes", "str-item", "none-items", "none", "float"],
)
def test_magnitudes_refuse_non_numbers(bad):
    background = pattern(64)
    block = filled(vz.AudioData, background)
    with pytest.raises(TypeError):
        block.magnitudes = bad
    assert bytes(block) == background
