"""Device-command methods of Vartel: the exact frame each one puts on can0
(seen by an independent raw socket, some also by candump), argument
conversion and its failures, results without a socket, and the docstrings.

Frame checks compare every case twice: with the literal data bytes, and
decoded field by field with struct."""
import math
import re
import shutil
import struct
import subprocess
import time
import types

import pytest

from vavazuve import (ABSOLUTE, RELATIVE, AbsOrRel, Vartel, VartelBootloaderCmd,
                      VartelCfgMsg, VartelCmdType as T, VartelMsg)

CANFD_FDF = 0x04  # set by the kernel on every CAN FD frame a reader gets
EBADF = 9
SubCommand = VartelBootloaderCmd.SubCommand


def f32(x):
    """x rounded to single precision, as it travels."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


# A configuration record of 28 distinct nonzero bytes, unnamed bits and
# reserved bytes included: CfgRead must pass it on unchanged.
CFG_PATTERN = bytes(range(0xE0, 0xE0 - 28, -1))


def pattern_cfg():
    cfg = VartelCfgMsg()
    memoryview(cfg)[:] = CFG_PATTERN
    return cfg


# --------------------------------------------------------------------------
# Field decoders: payload and tag bytes -> dict of named fields.

def motor_byte(d):  # ServoAttach, ServoDetach
    head, tag = struct.unpack("<BB", d)
    return {"motor_id": head & 3, "spare": head >> 2, "uuid": tag}


def home(d):
    head, tag = struct.unpack("<BB", d)
    return {"motor_id": head & 0x7F, "spare": head >> 7, "uuid": tag}


def byte_and_tag(name):  # one-byte payloads
    def decode(d):
        value, tag = struct.unpack("<BB", d)
        return {name: value, "uuid": tag}
    return decode


def move(d):
    head, pos, vel, acc, tag = struct.unpack("<BfffB", d)
    return {"motor_id": head & 3, "save": head >> 2 & 1, "spare": head >> 3 & 0xF,
            "abs_or_rel": head >> 7, "position": pos, "max_velocity": vel,
            "max_acceleration": acc, "uuid": tag}


def stepper_cfg(d):
    (kind, head, microsteps, spr, vel, acc, homing, tail,
     tag) = struct.unpack("<BBHffff8sB", d)
    return {"cfg_type": kind, "motor_id": head & 3, "flip": head >> 3 & 1,
            "spare": head & 0xF4, "microsteps": microsteps, "steps_per_revolution": spr,
            "motor_max_velocity": vel, "motor_max_acceleration": acc,
            "homing_velocity": homing, "tail": tail, "uuid": tag}


def servo_cfg(d):
    (kind, head, reserved, min_pos, max_pos, min_pwm, max_pwm, vel, acc,
     tag) = struct.unpack("<BB2sffffffB", d)
    return {"cfg_type": kind, "motor_id": head & 3, "error": head >> 2 & 1,
            "spare": head >> 3, "reserved": reserved, "min_position": min_pos,
            "max_position": max_pos, "min_pwm_duration_us": min_pwm,
            "max_pwm_duration_us": max_pwm, "motor_max_velocity": vel,
            "motor_max_acceleration": acc, "uuid": tag}


def raw_cfg(d):
    record, tag = struct.unpack("<28sB", d)
    return {"record": record, "uuid": tag}


def gpio(d):
    instance, idx, state, tag = struct.unpack("<BHBB", d)
    return {"instance": instance, "gpio_idx": idx, "state": state, "uuid": tag}


def tone(d):
    instance, freq, dur, tag = struct.unpack("<BHHB", d)
    return {"instance": instance, "frequency": freq, "duration": dur, "uuid": tag}


def analog(d):
    instance, mv, tag = struct.unpack("<BHB", d)
    return {"instance": instance, "value_mv": mv, "uuid": tag}


def rgb(d):
    r, g, b, tag = struct.unpack("<BBBB", d)
    return {"red": r, "green": g, "blue": b, "uuid": tag}


def delay(d):
    value, tag = struct.unpack("<HB", d)
    return {"delay": value, "uuid": tag}


# --------------------------------------------------------------------------
# Frame cases: the call, the identifier, the data bytes up to the length
# byte, and the same frame as fields (`type` and `node` from the identifier).

def case(name, method, args, can_id, hexdata, decode, kwargs=None, **fields):
    return pytest.param(method, args, kwargs or {}, can_id, bytes.fromhex(hexdata), decode,
                        fields, id=name)


ZEROS8 = "00" * 8
ZEROS26 = "00" * 26
ZEROS_STEPPER_CFG = dict(steps_per_revolution=0.0, motor_max_velocity=0.0,
                         motor_max_acceleration=0.0, homing_velocity=0.0,
                         microsteps=0, flip=0, spare=0, tail=bytes(8))
ZEROS_SERVO_CFG = dict(min_position=0.0, max_position=0.0, min_pwm_duration_us=0.0,
                       max_pwm_duration_us=0.0, motor_max_velocity=0.0,
                       motor_max_acceleration=0.0, error=0, spare=0, reserved=bytes(2))

FRAME_CASES = [
    case("heartbeat", "Heartbeat", (), 0x7FF, "FF 00", byte_and_tag("value"),
         type=T.HEARTBEAT, node=31, value=0xFF, uuid=0),
    case("estop-true", "EStop", (True,), 0x01F, "01 00", byte_and_tag("active"),
         type=T.ESTOP, node=31, active=1, uuid=0),
    case("estop-false", "EStop", (False,), 0x01F, "00 00", byte_and_tag("active"),
         type=T.ESTOP, node=31, active=0, uuid=0),
    case("estop-none-is-false", "EStop", (None,), 0x01F, "00 00", byte_and_tag("active"),
         type=T.ESTOP, node=31, active=0, uuid=0),
    case("estop-2-is-true", "EStop", (2,), 0x01F, "01 00", byte_and_tag("active"),
         type=T.ESTOP, node=31, active=1, uuid=0),

    case("stepper-move-masks-motor", "StepperMove", (5, 6, 1.0, 2.0, 3.0, RELATIVE, True, 9),
         0x045, "86 0000803F 00000040 00004040 09", move,
         type=T.STEPPER_MOVE, node=5, motor_id=2, save=1, spare=0, abs_or_rel=1,
         position=1.0, max_velocity=2.0, max_acceleration=3.0, uuid=9),
    case("stepper-move-absolute", "StepperMove", (3, 1, 10.0, 5.0, 2.0, ABSOLUTE, False, 7),
         0x043, "01 00002041 0000A040 00000040 07", move,
         type=T.STEPPER_MOVE, node=3, motor_id=1, save=0, spare=0, abs_or_rel=0,
         position=10.0, max_velocity=5.0, max_acceleration=2.0, uuid=7),
    # Keywords; 0.1 rounded to single precision, infinity and -0.0 passed on.
    case("stepper-move-keywords-odd-floats", "StepperMove", (), 0x05F,
         "87 CDCCCC3D 0000807F 00000080 FF", move,
         kwargs=dict(dst_id=31, motor_id=255, position=0.1, max_velocity=float("inf"),
                     max_acceleration=-0.0, abs_or_rel=AbsOrRel.RELATIVE, save=1, uuid=255),
         type=T.STEPPER_MOVE, node=31, motor_id=3, save=1, spare=0, abs_or_rel=1,
         position=f32(0.1), max_velocity=math.inf, max_acceleration=0.0, uuid=255),
    case("servo-move-has-no-save-bit", "ServoMove", (5, 6, 1.0, 2.0, 3.0, RELATIVE, 9),
         0x065, "82 0000803F 00000040 00004040 09", move,
         type=T.SERVO_MOVE, node=5, motor_id=2, save=0, spare=0, abs_or_rel=1,
         position=1.0, max_velocity=2.0, max_acceleration=3.0, uuid=9),

    case("servo-attach", "ServoAttach", (1, 3), 0x3A1, "03 00", motor_byte,
         type=T.SERVO_ATTACH, node=1, motor_id=3, spare=0, uuid=0),
    case("servo-attach-masks-motor-4", "ServoAttach", (1, 4), 0x3A1, "00 00", motor_byte,
         type=T.SERVO_ATTACH, node=1, motor_id=0, spare=0, uuid=0),
    case("servo-detach", "ServoDetach", (1, 3), 0x3C1, "03 00", motor_byte,
         type=T.SERVO_DETACH, node=1, motor_id=3, spare=0, uuid=0),
    case("servo-detach-to-42", "ServoDetach", (42, 1), 0x3CA, "01 00", motor_byte,
         type=T.SERVO_DETACH, node=10, motor_id=1, spare=0, uuid=0),

    case("stepper-home-masks-200", "StepperHome", (1, 200, 4), 0x081, "48 04", home,
         type=T.STEPPER_HOME, node=1, motor_id=0x48, spare=0, uuid=4),
    case("stepper-home-positional", "StepperHome", (1, 0, 5), 0x081, "00 05", home,
         type=T.STEPPER_HOME, node=1, motor_id=0, spare=0, uuid=5),
    case("stepper-home-keywords", "StepperHome", (), 0x081, "00 05", home,
         kwargs=dict(uuid=5, motor_id=0, dst_id=1),
         type=T.STEPPER_HOME, node=1, motor_id=0, spare=0, uuid=5),

    case("stepper-cfg-write", "StepperCfgWrite",
         (1, 1, 16, 200.0, 1000.0, 500.0, 100.0, True, 0x21), 0x0A1,
         "00 09 1000 00004843 00007A44 0000FA43 0000C842" + ZEROS8 + "21", stepper_cfg,
         type=T.CFG_WRITE, node=1, cfg_type=0, motor_id=1, flip=1, spare=0, microsteps=16,
         steps_per_revolution=200.0, motor_max_velocity=1000.0, motor_max_acceleration=500.0,
         homing_velocity=100.0, tail=bytes(8), uuid=0x21),
    case("stepper-cfg-write-int-floats", "StepperCfgWrite",
         (1, 0, 16, 200, 1000, 500, 100, False, 0), 0x0A1,
         "00 00 1000 00004843 00007A44 0000FA43 0000C842" + ZEROS8 + "00", stepper_cfg,
         type=T.CFG_WRITE, node=1, cfg_type=0, motor_id=0, flip=0, spare=0, microsteps=16,
         steps_per_revolution=200.0, motor_max_velocity=1000.0, motor_max_acceleration=500.0,
         homing_velocity=100.0, tail=bytes(8), uuid=0),
    case("stepper-cfg-write-limits", "StepperCfgWrite",
         (2, 7, 65535, 0.25, 1.5, 7.0, -0.5, None, 3), 0x0A2,
         "00 03 FFFF 0000803E 0000C03F 0000E040 000000BF" + ZEROS8 + "03", stepper_cfg,
         type=T.CFG_WRITE, node=2, cfg_type=0, motor_id=3, flip=0, spare=0, microsteps=65535,
         steps_per_revolution=0.25, motor_max_velocity=1.5, motor_max_acceleration=7.0,
         homing_velocity=-0.5, tail=bytes(8), uuid=3),
    case("servo-cfg-write", "ServoCfgWrite",
         (2, 6, -90.0, 90.0, 500.0, 2500.0, 60.0, 30.0, 0x11), 0x0A2,
         "01 02 0000 0000B4C2 0000B442 0000FA43 00401C45 00007042 0000F041 11", servo_cfg,
         type=T.CFG_WRITE, node=2, cfg_type=1, motor_id=2, error=0, spare=0,
         reserved=bytes(2), min_position=-90.0, max_position=90.0, min_pwm_duration_us=500.0,
         max_pwm_duration_us=2500.0, motor_max_velocity=60.0, motor_max_acceleration=30.0,
         uuid=0x11),

    case("stepper-cfg-read", "StepperCfgRead", (4, 3), 0x0C4, "00 03" + ZEROS26 + "00",
         stepper_cfg, type=T.CFG_READ, node=4, cfg_type=0, motor_id=3, uuid=0,
         **ZEROS_STEPPER_CFG),
    case("servo-cfg-read", "ServoCfgRead", (4, 2), 0x0C4, "01 02" + ZEROS26 + "00",
         servo_cfg, type=T.CFG_READ, node=4, cfg_type=1, motor_id=2, uuid=0,
         **ZEROS_SERVO_CFG),
    case("servo-cfg-read-masks-motor", "ServoCfgRead", (4, 6), 0x0C4, "01 02" + ZEROS26 + "00",
         servo_cfg, type=T.CFG_READ, node=4, cfg_type=1, motor_id=2, uuid=0,
         **ZEROS_SERVO_CFG),
    case("cfg-read-copies-record", "CfgRead", (4, pattern_cfg), 0x0C4,
         CFG_PATTERN.hex() + "00", raw_cfg,
         type=T.CFG_READ, node=4, record=CFG_PATTERN, uuid=0),

    case("gpio-write-high", "GPIOWrite", (3, 1, 5, True, 9), 0x163, "01 0500 01 09", gpio,
         type=T.GPIO_WRITE, node=3, instance=1, gpio_idx=5, state=1, uuid=9),
    case("gpio-write-low", "GPIOWrite", (3, 1, 5, False, 9), 0x163, "01 0500 00 09", gpio,
         type=T.GPIO_WRITE, node=3, instance=1, gpio_idx=5, state=0, uuid=9),
    case("gpio-write-widest-index", "GPIOWrite", (1, 0, 65535, True, 0), 0x161,
         "00 FFFF 01 00", gpio,
         type=T.GPIO_WRITE, node=1, instance=0, gpio_idx=65535, state=1, uuid=0),
    case("gpio-write-to-42", "GPIOWrite", (42, 1, 5, True, 9), 0x16A, "01 0500 01 09", gpio,
         type=T.GPIO_WRITE, node=10, instance=1, gpio_idx=5, state=1, uuid=9),
    case("tone-write", "ToneWrite", (2, 0, 440, 250, 7), 0x182, "00 B801 FA00 07", tone,
         type=T.TONE, node=2, instance=0, frequency=440, duration=250, uuid=7),
    case("analog-out-write", "AnalogOutWrite", (4, 1, 3300, 1), 0x1A4, "01 E40C 01", analog,
         type=T.ANALOG_OUT, node=4, instance=1, value_mv=3300, uuid=1),
    case("load-cell-tare", "LoadCellTare", (6, 2, 3), 0x286, "02 03",
         byte_and_tag("instance"), type=T.LOAD_CELL_TARE, node=6, instance=2, uuid=3),
    case("rgb-led-write", "RGBLEDWrite", (2, 255, 128, 0, 7), 0x262, "FF 80 00 07", rgb,
         type=T.RGB_LED, node=2, red=255, green=128, blue=0, uuid=7),
    case("bootloader-reboot", "BootloaderCommand", (10, SubCommand.REBOOT), 0x30A, "03 00",
         byte_and_tag("subcmd"), type=T.BOOTLOADER_COMMAND, node=10, subcmd=3, uuid=0),
    case("bootloader-version", "BootloaderCommand", (10, VartelBootloaderCmd.VERSION), 0x30A,
         "00 00", byte_and_tag("subcmd"),
         type=T.BOOTLOADER_COMMAND, node=10, subcmd=0, uuid=0),
    case("bootloader-unnamed-subcmd", "BootloaderCommand", (10, SubCommand(200)), 0x30A,
         "C8 00", byte_and_tag("subcmd"),
         type=T.BOOTLOADER_COMMAND, node=10, subcmd=200, uuid=0),
    case("delay", "Delay", (7, 500, 3), 0x367, "F401 03", delay,
         type=T.DELAY, node=7, delay=500, uuid=3),
    case("delay-widest-to-42", "Delay", (42, 65535, 255), 0x36A, "FFFF FF", delay,
         type=T.DELAY, node=10, delay=65535, uuid=255),
    case("fixed-xyz", "SendToFixedXYZ", (7, 0xAB), 0x387, "00 AB", byte_and_tag("reserved"),
         type=T.FIXED_XYZ, node=7, reserved=0, uuid=0xAB),
    case("fixed-xyz-bool-tag", "SendToFixedXYZ", (255, True), 0x39F, "00 01",
         byte_and_tag("reserved"), type=T.FIXED_XYZ, node=31, reserved=0, uuid=1),
]

CASES_BY_ID = {p.id: p for p in FRAME_CASES}


def call(bus, method, args, kwargs):
    # A function in the arguments makes a fresh object per call (a record).
    args = [a() if isinstance(a, types.FunctionType) else a for a in args]
    return getattr(bus, method)(*args, **kwargs)


@pytest.mark.parametrize("method,args,kwargs,can_id,data,decode,fields", FRAME_CASES)
def test_frame_on_the_bus(peer, bus, method, args, kwargs, can_id, data, decode, fields):
    assert call(bus, method, args, kwargs) == 0
    frame = peer.recv()
    assert frame is not None, "no frame on can0"
    got_id, length, flags, payload = frame

    assert (hex(got_id), length, payload[:length].hex()) == (hex(can_id), len(data), data.hex())
    assert flags & ~CANFD_FDF == 0
    assert payload[length:] == bytes(64 - length)

    decoded = decode(payload[:length])
    decoded.update(type=got_id >> 5 & 0x3F, node=got_id & 0x1F)
    assert got_id >> 11 == 0
    assert decoded == fields

    assert peer.recv(timeout=0.05) is None, "more than one frame"


CANDUMP_LINE = re.compile(r"^\(\d+\.\d+\) can0 ([0-9A-F]{3})##([0-9A-F])([0-9A-F]*)$")


@pytest.mark.parametrize(
    "method,args,kwargs,can_id,data,decode,fields",
    [CASES_BY_ID[i] for i in ("stepper-move-masks-motor", "cfg-read-copies-record",
                              "gpio-write-to-42", "bootloader-reboot")])
def test_candump_sees_the_same_frame(bus, method, args, kwargs, can_id, data, decode, fields):
    if shutil.which("candump") is None:
        pytest.skip("candump (can-utils) not installed")
    dump = subprocess.Popen(["candump", "-L", "-n", "1", "can0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    try:
        # candump may not listen yet when the first frame goes out: repeat
        # the identical frame until it has printed one.
        deadline = time.monotonic() + 30
        while dump.poll() is None and time.monotonic() < deadline:
            assert call(bus, method, args, kwargs) == 0
            time.sleep(0.05)
        out, err = dump.communicate(timeout=10)
    finally:
        if dump.poll() is None:
            dump.kill()
            dump.wait()
    match = CANDUMP_LINE.match(out.strip())
    assert match, (out, err)
    assert int(match.group(1), 16) == can_id
    assert int(match.group(2), 16) & ~CANFD_FDF == 0
    assert match.group(3) == data.hex().upper()


# --------------------------------------------------------------------------
# Conversion failures: TypeError before anything is called.

BAD_CALLS = [
    pytest.param("EStop", (), {"active": True}, id="estop-keyword"),
    pytest.param("EStop", (), {}, id="estop-missing"),
    pytest.param("EStop", ("on",), {}, id="estop-str"),
    pytest.param("EStop", (True, True), {}, id="estop-extra"),
    pytest.param("Heartbeat", (31,), {}, id="heartbeat-extra"),
    pytest.param("StepperMove", (1, 0, 10.0, 5.0, 5.0, 0, False, 7), {}, id="int-for-enum"),
    pytest.param("StepperMove", (1, 0, 10.0, 5.0, 5.0, VartelCfgMsg.SERVO, False, 7), {},
                 id="other-enum-same-value"),
    pytest.param("StepperMove", (1, 0, None, 5.0, 5.0, ABSOLUTE, False, 7), {},
                 id="none-for-float"),
    pytest.param("StepperMove", (1, 0, "1", 5.0, 5.0, ABSOLUTE, False, 7), {},
                 id="str-for-float"),
    pytest.param("ServoMove", (1, 0, 1.0, 1.0, 1.0, ABSOLUTE, False, 7), {},
                 id="servo-move-has-no-save"),
    pytest.param("ServoAttach", (1, 256), {}, id="motor-256"),
    pytest.param("ServoAttach", (1, -1), {}, id="motor-negative"),
    pytest.param("ServoAttach", (256, 0), {}, id="dst-256"),
    pytest.param("ServoAttach", (1, 1.0), {}, id="float-for-int"),
    pytest.param("ServoDetach", (1, None), {}, id="none-for-int"),
    pytest.param("StepperHome", (1, 0), {}, id="missing-uuid"),
    pytest.param("StepperHome", (), {"dst_id": 1, "motor_id": 0, "tag": 5},
                 id="unknown-keyword"),
    pytest.param("StepperCfgWrite", (1, 0, 16.0, 200, 1000, 500, 100, False, 0), {},
                 id="float-microsteps"),
    pytest.param("StepperCfgWrite", (1, 0, 65536, 200, 1000, 500, 100, False, 0), {},
                 id="microsteps-65536"),
    pytest.param("ServoCfgWrite", (1, 0, 0.0, 1.0, 500.0, 2500.0, 1.0, 1.0, 256), {},
                 id="uuid-256"),
    pytest.param("StepperCfgRead", (1,), {}, id="cfg-read-missing-motor"),
    pytest.param("CfgRead", (1, None), {}, id="cfg-none"),
    pytest.param("CfgRead", (1, VartelMsg()), {}, id="cfg-wrong-class"),
    pytest.param("CfgRead", (1, CFG_PATTERN), {}, id="cfg-bytes"),
    pytest.param("GPIOWrite", (1, 0, 65536, True, 0), {}, id="gpio-idx-65536"),
    pytest.param("GPIOWrite", (1, 0, -1, True, 0), {}, id="gpio-idx-negative"),
    pytest.param("GPIOWrite", (1, 0, 5, "yes", 0), {}, id="str-for-bool"),
    pytest.param("ToneWrite", (1, 0, 440.0, 100, 0), {}, id="float-frequency"),
    pytest.param("AnalogOutWrite", (1, 0, 2 ** 64, 0), {}, id="huge-int"),
    pytest.param("LoadCellTare", (1, 0), {}, id="tare-missing-uuid"),
    pytest.param("RGBLEDWrite", (1, 255, 128, 0, -1), {}, id="uuid-negative"),
    pytest.param("BootloaderCommand", (1, 2), {}, id="int-for-subcmd"),
    pytest.param("BootloaderCommand", (1, RELATIVE), {}, id="abs-or-rel-for-subcmd"),
    pytest.param("Delay", (1, 65536, 0), {}, id="delay-65536"),
    pytest.param("SendToFixedXYZ", (1.0, 0), {}, id="float-dst"),
]


@pytest.mark.parametrize("method,args,kwargs", BAD_CALLS)
def test_conversion_failure_raises_before_the_call(capfd, method, args, kwargs):
    # With no socket open, a call that got through would log its failed
    # write; a conversion failure leaves no trace.
    with pytest.raises(TypeError, match=r"^%s\(\): incompatible function arguments" % method):
        getattr(Vartel(), method)(*args, **kwargs)
    assert capfd.readouterr() == ("", "")


def test_failed_conversions_put_nothing_on_the_bus(peer, bus):
    for param in BAD_CALLS:
        method, args, kwargs = param.values
        with pytest.raises(TypeError):
            getattr(bus, method)(*args, **kwargs)
    assert bus.Heartbeat() == 0  # the first and only frame the peer may see
    frame = peer.recv()
    assert frame is not None and frame[:2] == (0x7FF, 2)
    assert peer.recv(timeout=0.05) is None


# --------------------------------------------------------------------------
# Results without a socket.

# One accepted call per method, taken from the frame cases.
ONE_CALL_EACH = {}
for _p in FRAME_CASES:
    ONE_CALL_EACH.setdefault(_p.values[0], _p.values[1:3])

DOCSTRINGS = [
    "Heartbeat(self: vavazuve.Vartel) -> int",
    "EStop(self: vavazuve.Vartel, arg0: bool) -> int",
    "StepperMove(self: vavazuve.Vartel, dst_id: int, motor_id: int, position: float, "
    "max_velocity: float, max_acceleration: float, abs_or_rel: abs_or_rel_t, save: bool, "
    "uuid: int) -> int",
    "ServoMove(self: vavazuve.Vartel, dst_id: int, motor_id: int, position: float, "
    "max_velocity: float, max_acceleration: float, abs_or_rel: abs_or_rel_t, uuid: int) -> int",
    "ServoAttach(self: vavazuve.Vartel, dst_id: int, motor_id: int) -> int",
    "ServoDetach(self: vavazuve.Vartel, dst_id: int, motor_id: int) -> int",
    "StepperHome(self: vavazuve.Vartel, dst_id: int, motor_id: int, uuid: int) -> int",
    "StepperCfgWrite(self: vavazuve.Vartel, dst_id: int, motor_id: int, microsteps: int, "
    "steps_per_revolution: float, motor_max_velocity: float, motor_max_acceleration: float, "
    "homing_velocity: float, flip_limit_orientation: bool, uuid: int) -> int",
    "ServoCfgWrite(self: vavazuve.Vartel, dst_id: int, motor_id: int, min_position: float, "
    "max_position: float, min_pwm_duration_us: float, max_pwm_duration_us: float, "
    "motor_max_velocity: float, motor_max_acceleration: float, uuid: int) -> int",
    "StepperCfgRead(self: vavazuve.Vartel, dst_id: int, motor_id: int) -> int",
    "ServoCfgRead(self: vavazuve.Vartel, dst_id: int, motor_id: int) -> int",
    "CfgRead(self: vavazuve.Vartel, dst_id: int, cfg: vartel_cmd_cfg_t) -> int",
    "GPIOWrite(self: vavazuve.Vartel, dst_id: int, instance: int, gpio_idx: int, state: bool, "
    "uuid: int) -> int",
    "ToneWrite(self: vavazuve.Vartel, dst_id: int, instance: int, frequency: int, "
    "duration: int, uuid: int) -> int",
    "AnalogOutWrite(self: vavazuve.Vartel, dst_id: int, instance: int, value_mv: int, "
    "uuid: int) -> int",
    "LoadCellTare(self: vavazuve.Vartel, dst_id: int, instance: int, uuid: int) -> int",
    "RGBLEDWrite(self: vavazuve.Vartel, dst_id: int, red: int, green: int, blue: int, "
    "uuid: int) -> int",
    "BootloaderCommand(self: vavazuve.Vartel, dst_id: int, "
    "subcmd: vartel_bootloader_subcmd_t) -> int",
    "Delay(self: vavazuve.Vartel, dst_id: int, delay: int, uuid: int) -> int",
    "SendToFixedXYZ(self: vavazuve.Vartel, dst_id: int, uuid: int) -> int",
]
COMMANDS = [doc.split("(", 1)[0] for doc in DOCSTRINGS]


def test_every_command_has_a_frame_case():
    assert sorted(ONE_CALL_EACH) == sorted(COMMANDS)


@pytest.mark.parametrize("method", COMMANDS)
def test_no_socket_gives_ebadf(capfd, method):
    args, kwargs = ONE_CALL_EACH[method]
    rc = call(Vartel(), method, args, kwargs)
    assert type(rc) is int and rc == -EBADF
    assert "Failed to send CAN message: 9" in capfd.readouterr().out


def test_every_command_after_close_gives_ebadf(peer, bus):
    assert bus.Close() == 0
    for method in COMMANDS:
        args, kwargs = ONE_CALL_EACH[method]
        assert call(bus, method, args, kwargs) == -EBADF, method
    assert peer.recv(timeout=0.05) is None


# --------------------------------------------------------------------------
# The methods as Python sees them.

def test_commands_in_order_after_receive_message():
    names = list(Vartel.__dict__)
    start = names.index("ReceiveMessage") + 1
    assert names[start:start + len(COMMANDS)] == COMMANDS


@pytest.mark.parametrize("doc", DOCSTRINGS, ids=COMMANDS)
def test_docstring(doc):
    assert getattr(Vartel, doc.split("(", 1)[0]).__doc__ == doc + "\n"


@pytest.mark.parametrize("name", ["CfgWrite", "BootloaderData"])
def test_no_python_method(name):
    assert not hasattr(Vartel, name)
    assert not hasattr(Vartel(), name)
