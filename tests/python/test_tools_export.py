"""`vartel export`: the DBC and KCD descriptions, read by a decoder we did
not write (canmatrix). They load without a warning, survive canmatrix's own
writers, hold every entry of the command table (and a type added to it),
and decode frames, hand-built and of a simulator session, to the values of
`vartel decode --json`, field by field.

The session's size: VARTEL_EXPORT_SESSION_FRAMES (default 3000)."""
import io
import json
import logging
import math
import os
import random
import struct
import subprocess
import sys
import threading

import pytest

import vartel
import vavazuve
from vartel import export, protocol
from vartel.io import candump
from vartel.export import layout

try:  # Debian's python3-canmatrix, or canmatrix from PyPI in a venv
    import canmatrix
    import canmatrix.formats
except ImportError:
    canmatrix = None

PY = [sys.executable, "-m", "vartel"]
SESSION_FRAMES = int(os.environ.get("VARTEL_EXPORT_SESSION_FRAMES", "3000"))


class Warnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def load(text, fmt):
    """The canmatrix database of a description text, and canmatrix's
    warnings and errors while loading it."""
    if canmatrix is None:
        pytest.skip("canmatrix is not installed (Debian: python3-canmatrix; PyPI: canmatrix)")
    handler = Warnings()
    root = logging.getLogger()
    root.addHandler(handler)
    try:
        dbs = canmatrix.formats.load(io.BytesIO(text.encode("utf-8")), fmt)
    finally:
        root.removeHandler(handler)
    assert len(dbs) == 1
    db = list(dbs.values())[0]
    return db, [r.getMessage() for r in handler.records] + list(getattr(db, "load_errors", []))


@pytest.fixture(scope="module")
def described():
    """{format: (text, canmatrix database)} of the whole protocol."""
    out = {}
    for fmt in ("dbc", "kcd"):
        text = export.render(fmt)
        db, warnings = load(text, fmt)
        assert warnings == [], fmt
        out[fmt] = (text, db)
    return out


# ---------------------------------------------------------------------------
# The description against the table


def leaf_fields(record, prefix=()):
    """(path, field) of every value of a table record, nested ones inside."""
    for f in record["fields"]:
        if f["kind"] == "record":
            yield from leaf_fields(f["record"], prefix + (f["name"],))
        else:
            yield prefix + (f["name"],), f


def record_offset(record, path):
    """Byte offset of the nested record holding the field at `path`."""
    off = 0
    for name in path[:-1]:
        f = next(f for f in record["fields"] if f["name"] == name)
        off += f["byte_offset"]
        record = f["record"]
    return off


def wire_bytes(length):
    sent = length + 1 if length < 64 else 64
    return sent if sent <= 8 else min(n for n in (12, 16, 20, 24, 32, 48, 64) if n >= sent)


def check_table_in(db, commands, nodes, fd_flag=True):
    """Every command of `commands` at every node of `nodes` is a message of
    `db` with every field of its record as a signal where the record puts
    it: width, sign, float, value names, unit; the tag after the payload."""
    assert len(db.frames) == len(commands) * len(nodes)
    for cmd in commands:
        for node in nodes:
            frame = db.frame_by_id(canmatrix.ArbitrationId((cmd.code << 5) | node))
            assert frame is not None, (cmd.name, node)
            assert frame.name == "%s_N%d" % (cmd.name, node)
            assert frame.size == wire_bytes(cmd.length), cmd.name
            if fd_flag:
                assert frame.is_fd and frame.attributes["VFrameFormat"] == "StandardCAN_FD"
                assert int(frame.attributes["VartelType"]) == cmd.code
                assert int(frame.attributes["VartelNode"]) == node
            assert protocol.DESCRIPTIONS[cmd.name] in frame.comment
            by_name = {}
            for s in frame.signals:
                assert s.is_little_endian, s.name
                by_name.setdefault(s.name, s)
            for path, f in leaf_fields(cmd.record):
                dotted = ".".join(path)
                base = "_".join(path)
                for i in range(f["count"]):
                    name = base + ("_%d" % i if f["count"] > 1 else "")
                    s = by_name.pop(name, None)
                    assert s is not None, (cmd.name, name)
                    bit = ((record_offset(cmd.record, path) + f["byte_offset"]) * 8
                           + f["bit_offset"] + i * f["bit_width"])
                    assert s.get_startbit(bit_numbering=1, start_little=True) == bit, name
                    assert s.size == f["bit_width"], name
                    assert s.is_signed == (f["kind"] == "signed"), name
                    assert s.is_float == (f["kind"] == "float"), name
                    names = (protocol.ENUMS[f["enum"]] if f["kind"] == "enum"
                             else protocol.NAMED_CODES.get(
                                 protocol.VALUE_NAMES.get(cmd.name, {}).get(dotted), {}))
                    assert {int(k): v for k, v in s.values.items()} == names, name
                    assert s.unit == protocol.FIXED_UNITS.get(cmd.name, {}).get(dotted, ""), name
                    if dotted in protocol.NODE_UNITS.get(cmd.name, {}):
                        assert protocol.NODE_UNITS[cmd.name][dotted] in s.comment
            if cmd.length < 64:
                tag = by_name.pop("uuid")
                assert (tag.get_startbit(bit_numbering=1, start_little=True), tag.size) == \
                    (cmd.length * 8, 8)
            assert not by_name, (cmd.name, sorted(by_name))


@pytest.mark.parametrize("fmt", ["dbc", "kcd"])
def test_every_table_entry_is_in_the_export(described, fmt):
    # KCD has no CAN FD flag: a length above 8 says it.
    check_table_in(described[fmt][1], protocol.COMMANDS, range(32), fd_flag=fmt == "dbc")
    if fmt == "dbc":
        db = described[fmt][1]
        assert {int(k): v for k, v in db.value_tables["vartel_cmd_type_t"].items()} == \
            {c.code: c.name for c in protocol.COMMANDS}
        # canmatrix 0.9.5 reads no global string attribute with a space in it
        assert "BusType" in db.global_defines


def test_variants_are_multiplexed_on_the_selector(described):
    db = described["dbc"][1]
    cfg = db.frame_by_name("CFG_RESPONSE_N4")
    mux = {s.name: s.mux_val for s in cfg.signals}
    assert [s.name for s in cfg.signals if s.multiplex == "Multiplexor"] == ["type"]
    assert mux["stepper_microsteps"] == 0 and mux["servo_min_position"] == 1
    assert mux["uuid"] is None
    boot = db.frame_by_name("BOOTLOADER_RESPONSE_N4")
    groups = {s.name: s.mux_val_grp for s in boot.signals}
    assert groups["version_running_version_major"] == [[0, 0]]
    assert groups["status_bytes_0"] == [[1, 255]]  # every sub-command but VERSION


@pytest.fixture
def added_command(monkeypatch):
    """A command type added to the table as the Python side sees it: code
    21, a signed 16-bit field, a 3-bit field, a float and an array."""
    fields = [
        {"name": "speed", "byte_offset": 0, "bit_offset": 0, "bit_width": 16, "count": 1,
         "kind": "signed", "enum": None, "record": None, "when": None},
        {"name": "mode", "byte_offset": 2, "bit_offset": 1, "bit_width": 3, "count": 1,
         "kind": "unsigned", "enum": None, "record": None, "when": None},
        {"name": "gain", "byte_offset": 3, "bit_offset": 0, "bit_width": 32, "count": 1,
         "kind": "float", "enum": None, "record": None, "when": None},
        {"name": "raw", "byte_offset": 7, "bit_offset": 0, "bit_width": 8, "count": 3,
         "kind": "bytes", "enum": None, "record": None, "when": None},
    ]
    record = {"name": "vartel_cmd_fan_t", "python_name": None, "size": 10, "plain": False,
              "fields": fields}
    cmd = protocol.Command("FAN_SPEED", 21, "host_to_node", True, "fan", 10, record)
    monkeypatch.setattr(protocol, "COMMANDS", protocol.COMMANDS + (cmd,))
    monkeypatch.setitem(protocol.DESCRIPTIONS, "FAN_SPEED", "Set the fan's speed.")
    monkeypatch.setitem(protocol.FIXED_UNITS, "FAN_SPEED", {"gain": "rev/s"})
    return cmd


@pytest.mark.parametrize("fmt", ["dbc", "kcd"])
def test_a_command_type_added_to_the_table_is_exported(added_command, fmt):
    db, warnings = load(export.render(fmt, types={21, 1}, nodes=[0, 7]), fmt)
    assert warnings == []
    check_table_in(db, [protocol.BY_NAME["STATUS"], added_command], [0, 7],
                   fd_flag=fmt == "dbc")


def test_the_export_survives_canmatrix_writers(described):
    """canmatrix's DBC writer, and its KCD writer, give descriptions that
    canmatrix reads back as the same messages and signals."""
    for fmt in ("dbc", "kcd"):
        db = described[fmt][1]
        buf = io.BytesIO()
        canmatrix.formats.dump({"vartel": db} if fmt == "kcd" else db, buf, fmt)
        again, warnings = load(buf.getvalue().decode("iso-8859-1"), fmt)
        assert warnings == [], fmt
        assert summary(again, fmt) == summary(db, fmt), fmt


def summary(db, fmt):
    out = {}
    for f in db.frames:
        signals = []
        for s in f.signals:
            muxer = s.multiplex == "Multiplexor"
            signals.append((
                s.name, s.get_startbit(bit_numbering=1, start_little=True), s.size, s.is_signed,
                s.is_float, s.is_little_endian, s.unit, sorted(s.values.items()),
                None if s.multiplex is None or muxer else int(s.multiplex), muxer,
                [list(g) for g in s.mux_val_grp], s.muxer_for_signal, float(s.min),
                float(s.max),
                # canmatrix's KCD writer drops a multiplexor's notes and consumers
                None if fmt == "kcd" and muxer else (s.comment or "", sorted(s.receivers))))
        out[f.arbitration_id.id] = (f.name, f.size, f.is_fd, f.comment, list(f.transmitters),
                                    sorted(signals, key=repr),
                                    {k: str(v) for k, v in f.attributes.items()})
    return out


def test_cli_writes_the_selection(tmp_path):
    path = tmp_path / "two.dbc"
    r = subprocess.run(PY + ["export", "--format", "dbc", "--types", "stepper_status,48",
                             "--nodes", "1,30-31", "-o", str(path)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert r.returncode == 0 and r.stdout == "", r.stderr
    db, _ = load(path.read_text(encoding="ascii"), "dbc")
    assert sorted(f.name for f in db.frames) == sorted(
        "%s_N%d" % (t, n) for t in ("STEPPER_STATUS", "ACKNOWLEDGE") for n in (1, 30, 31))
    out = subprocess.run(PY + ["export", "--format", "kcd", "--types", "TONE"],
                         stdout=subprocess.PIPE, universal_newlines=True)
    assert out.returncode == 0 and out.stdout.count("<Message ") == 32
    bad = subprocess.run(PY + ["export", "--types", "NO_SUCH"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True)
    assert bad.returncode == 2 and "NO_SUCH" in bad.stderr


# ---------------------------------------------------------------------------
# Decoding: canmatrix through the DBC against vartel's own decoding


def signal_paths(cmd):
    return {s.name: s for s in layout.signals_of(cmd)}


def json_value(obj, path):
    """The value that `vartel decode --json` gives for a signal's path, as
    the raw number the signal carries (enumeration names to codes, booleans
    to 0/1, a byte of a hex string); a KeyError where the frame lacks it."""
    if path == ("tag",):
        return obj["tag"]
    value = obj
    for key in path:
        if isinstance(key, int):
            if isinstance(value, str):  # bytes as hex text
                return int(value[2 * key:2 * key + 2], 16)
            value = value[key]
        else:
            value = value[key]
    return value


def leaf_paths(obj, prefix=()):
    for k, v in obj.items():
        if isinstance(v, dict):
            yield from leaf_paths(v, prefix + (k,))
        elif isinstance(v, list):
            for i in range(len(v)):
                yield prefix + (k, i)
        elif isinstance(v, str) and k in ("bytes", "data"):
            for i in range(len(v) // 2):
                yield prefix + (k, i)
        else:
            yield prefix + (k,)


HEADER_KEYS = {"timestamp_ns", "channel", "node", "command", "tag"}


def single(value):
    return struct.pack("<f", value)


def same_value(expected, decoded, signal, names):
    if signal.kind == "bool":  # a flag byte: any nonzero value is true
        return expected == bool(decoded)
    elif isinstance(expected, str):  # an enumeration's name
        expected = {v: k for k, v in names.items()}[expected]
    if signal.is_float:
        if math.isnan(expected):
            return math.isnan(decoded)
        return single(expected) == single(float(decoded))
    return expected == decoded


def compare_frame(db, can_id, data, obj):
    """Decodes one frame with canmatrix and compares every signal with the
    JSON object of `vartel decode --json`. Returns a list of differences."""
    assert "not_ours" not in obj, obj
    frame = db.frame_by_id(canmatrix.ArbitrationId(can_id))
    if frame is None:
        return ["0x%03X: no message" % can_id]
    cmd = protocol.BY_NAME[obj["command"]]
    padded = bytes(data) + bytes(frame.size - len(data))  # as the controller sends it
    decoded = frame.decode(padded)
    signals = signal_paths(cmd)
    wrong = []
    seen = set()
    for name, value in decoded.items():
        s = signals[name]
        if s.path == ("tag",) and not cmd.tagged:
            continue  # the byte is there, vartel shows no tag for this type
        seen.add(s.path)
        names = {int(k): v for k, v in frame.signal_by_name(name).values.items()}
        try:
            expected = json_value(obj, s.path)
        except (KeyError, IndexError):
            wrong.append("%s: %s decoded by canmatrix, not by vartel" % (frame.name, name))
            continue
        if not same_value(expected, value.raw_value, s, names):
            wrong.append("%s.%s: canmatrix %r, vartel %r" % (frame.name, name,
                                                              value.raw_value, expected))
    fields = {p for p in leaf_paths({k: v for k, v in obj.items() if k not in HEADER_KEYS})}
    if cmd.tagged:
        fields.add(("tag",))
    missing = fields - seen
    if missing:
        wrong.append("%s: vartel shows %s, canmatrix does not" % (frame.name, sorted(missing)))
    return wrong


def random_value(f, rng):
    if f["kind"] == "float":
        values = [rng.choice([-1.0, 1.0]) * rng.random() * 10 ** rng.randint(-3, 6)
                  for _ in range(f["count"])]
        return values if f["count"] > 1 else values[0]
    if f["kind"] == "bytes":
        return bytes(rng.randrange(256) for _ in range(f["count"]))
    if f["kind"] == "signed":
        return rng.randrange(-(1 << (f["bit_width"] - 1)), 1 << (f["bit_width"] - 1))
    return rng.randrange(1 << f["bit_width"])


def test_hand_built_frames_decode_like_vartel(described):
    """Every command type with random fields, every variant of a record
    and unnamed selector values: canmatrix's values are vartel's."""
    db = described["dbc"][1]
    rng = random.Random(28)
    wrong = []
    count = 0
    for cmd in protocol.COMMANDS:
        selectors = {f["when"] for f in cmd.record["fields"] if isinstance(f["when"], int)}
        for trial in range(12):
            values = {f["name"]: random_value(f, rng) for f in cmd.record["fields"]
                      if f["kind"] != "record"}
            if selectors:  # each variant, then values that name none
                values["type"] = sorted(selectors)[trial] if trial < len(selectors) else \
                    rng.randrange(len(selectors), 256)
            msg = protocol.message_from_fields(cmd.name, rng.randrange(32), rng.randrange(256),
                                               **values)
            can_id, data = protocol.encode(msg, rng.randrange(32))
            obj = json.loads(json.dumps(protocol.to_dict(protocol.decode(can_id, data))))
            wrong += compare_frame(db, can_id, data, obj)
            count += 1
    assert wrong == [], "%d of %d frames: %s" % (len(wrong), count, wrong[:10])


# ---------------------------------------------------------------------------
# A simulator session


def drive(host, stop, nodes):
    """Every command type the simulator takes, again and again, with
    values that vary (negative, fractional, both configuration forms, bad
    indexes for refusals) until `stop`."""
    rng = random.Random(2028)
    send = host.send
    build = protocol.message_from_fields
    while not stop.is_set():
        for n in nodes:
            node = host.node(n)
            pos = rng.uniform(-2.0, 2.0)
            steps = drive_steps(send, build, n, node, pos, rng)
            for step in steps:
                if stop.is_set():
                    return
                try:
                    step()
                except (vartel.Refused, vartel.NoAnswer):
                    pass


def drive_steps(send, build, n, node, pos, rng):
    """One round of requests and raw frames to node `n`."""
    return [
        lambda: send(build("ESTOP", active=1), n),
        lambda: send(build("ESTOP", active=0), n),
        lambda: node.heartbeat(timeout=0.5),
        lambda: node.stepper_cfg_write(rng.randrange(3), 16, 200.0, 40.0, 400.0, 5.0,
                                       rng.random() < 0.5, timeout=0.5),
        lambda: node.servo_cfg_write(rng.randrange(3), -10.0, 190.5, 1000.0, 2000.0,
                                     720.0, 7200.0, timeout=0.5),
        lambda: node.stepper_cfg_read(rng.randrange(3), timeout=0.5),
        lambda: node.servo_cfg_read(rng.randrange(3), timeout=0.5),
        lambda: node.stepper_move(rng.randrange(3), pos, 40.0, 400.0,
                                  vartel_rel(rng), rng.random() < 0.2, timeout=0.5),
        lambda: send(build("STEPPER_MOVE", tag=rng.randrange(256), motor_id=3,
                           position=pos, max_velocity=1.0, max_acceleration=1.0), n),
        lambda: node.servo_attach(rng.randrange(3), timeout=0.5),
        lambda: node.servo_move(rng.randrange(3), rng.uniform(-20, 200), 720.0, 7200.0,
                                timeout=0.5),
        lambda: node.servo_detach(rng.randrange(3), timeout=0.5),
        lambda: node.stepper_home(rng.randrange(3), timeout=0.5),
        lambda: node.delay(rng.randrange(3), timeout=0.5),
        lambda: node.send_to_fixed_xyz(timeout=0.5),
        lambda: node.gpio_write(0, rng.randrange(34), rng.random() < 0.5, timeout=0.5),
        lambda: node.tone_write(0, rng.randrange(100, 4000), rng.randrange(1, 20),
                                timeout=0.5),
        lambda: node.analog_out_write(rng.randrange(3), rng.randrange(6000),
                                      timeout=0.5),
        lambda: node.load_cell_tare(rng.randrange(2), timeout=0.5),
        lambda: node.rgb_led_write(rng.randrange(256), rng.randrange(256),
                                   rng.randrange(256), timeout=0.5),
        lambda: node.bootloader_command(vartel_sub(rng), timeout=0.5),
        lambda: send(build("BOOTLOADER_DATA",
                           data=bytes(rng.randrange(256) for _ in range(64))), n),
    ]


def vartel_rel(rng):
    return vavazuve.RELATIVE if rng.random() < 0.5 else vavazuve.ABSOLUTE


def vartel_sub(rng):
    sub = vavazuve.VartelBootloaderCmd.SubCommand
    return rng.choice([sub.VERSION, sub.VERSION, sub.START, sub.END, sub.FINALIZE])


def test_a_simulator_session_decodes_like_vartel_decode_json(sims, tmp_path, described):
    db = described["dbc"][1]
    sims("--nodes", "1-2", "--pressure-ms", "20", "--temp-hum-ms", "30", "--load-cell-ms", "20",
         "--door-ms", "40", "--input-toggle-ms", "50", "--audio-ms", "60",
         "--status-period-ms", "10", "--reboot-ms", "20")
    log = tmp_path / "session.log"
    rec = subprocess.Popen(PY + ["record", "-o", str(log), "--count", str(SESSION_FRAMES),
                                 "--seconds", "600"],
                           stderr=subprocess.PIPE, universal_newlines=True)
    assert "recording" in rec.stderr.readline()
    stop = threading.Event()
    failure = []

    def driver():
        try:
            with vartel.Host("can0") as host:
                drive(host, stop, [1, 2])
        except BaseException as e:  # noqa: BLE001  (handed to the test, which raises it)
            failure.append(e)

    t = threading.Thread(target=driver)
    t.start()
    try:
        rec.wait(timeout=900)
    finally:
        stop.set()
        t.join(60)
    assert not failure, failure
    assert rec.returncode == 0, rec.stderr.read()

    decoded = subprocess.run(PY + ["decode", str(log), "--json"], stdout=subprocess.PIPE,
                             universal_newlines=True, timeout=600)
    assert decoded.returncode == 0
    objects = [json.loads(line) for line in decoded.stdout.splitlines()]
    frames = list(candump.read_log(log.read_text().splitlines()))
    assert len(frames) == len(objects) == SESSION_FRAMES

    wrong = []
    unknown = 0
    for f, obj in zip(frames, objects):
        if "not_ours" in obj or db.frame_by_id(canmatrix.ArbitrationId(f.can_id)) is None:
            unknown += 1
            continue
        wrong += compare_frame(db, f.can_id, f.data, obj)
    assert unknown == 0
    assert wrong == [], "%d differences: %s" % (len(wrong), wrong[:10])

    # The session held what the test is for.
    seen = {o["command"] for o in objects}
    assert seen == {c.name for c in protocol.COMMANDS}, sorted(
        {c.name for c in protocol.COMMANDS} - seen)
    cfg_forms = {(o["command"], o["type"]) for o in objects if o["command"].startswith("CFG_")}
    assert {("CFG_WRITE", "STEPPER"), ("CFG_WRITE", "SERVO"), ("CFG_RESPONSE", "STEPPER"),
            ("CFG_RESPONSE", "SERVO")} <= cfg_forms
    assert any(o["command"] == "STEPPER_STATUS" and o["position"] < 0 for o in objects)
    assert any(o["command"] == "ACKNOWLEDGE" and o["error"] != 0 for o in objects)
    print("session: %d frames, %d types, 0 unknown, every field equal" % (len(frames),
                                                                           len(seen)))


# ---------------------------------------------------------------------------
# decode --annotate: the same names and units in vartel's own output


def test_decode_annotate_shows_code_names_and_units(tmp_path):
    log = tmp_path / "a.log"
    frames = [
        protocol.encode(protocol.message_from_fields("ACKNOWLEDGE", 1, 5, error=3), 1),
        protocol.encode(protocol.message_from_fields(
            "STEPPER_STATUS", 2, 0, status=1, homing_status=9, position=-1.5), 2),
        protocol.encode(protocol.message_from_fields("TEMP_HUM_READ", 3, 0, temperature=2150), 3),
        (0x2A1, b"\x00\x02"),
    ]
    log.write_text("".join("(1700000000.%06d) can0 %s\n" % (i, candump.format_frame(c, d, True,
                                                                                    0))
                           for i, (c, d) in enumerate(frames)))
    text = subprocess.run(PY + ["decode", str(log), "--annotate"], stdout=subprocess.PIPE,
                          universal_newlines=True).stdout.splitlines()
    assert text[0].endswith("ACKNOWLEDGE         tag=5 error=3(servo detached)")
    assert "status=1(moving) homing_status=9(unnamed) limit_switch=0 position=-1.5[rev]" in text[1]
    assert "temperature=2150[0.01 degC]" in text[2]
    assert "not ours: unassigned command type" in text[3]
    plain = subprocess.run(PY + ["decode", str(log), "--json"], stdout=subprocess.PIPE,
                           universal_newlines=True).stdout.splitlines()
    annotated = subprocess.run(PY + ["decode", str(log), "--json", "--annotate"],
                               stdout=subprocess.PIPE, universal_newlines=True).stdout.splitlines()
    extra = [json.loads(a) for a in annotated]
    for p, a in zip(plain, extra):  # the plain object, then the two keys
        assert {k: v for k, v in a.items() if k not in ("units", "names")} == json.loads(p)
    assert [list(a)[-2:] for a in extra[:3]] == [["units", "names"]] * 3
    assert extra[0]["names"] == {"error": "servo detached"}
    assert json.loads(annotated[1])["units"] == {"position": "rev", "send_position": "rev"}
    r = subprocess.run(PY + ["decode", str(log), "--csv", "--annotate"], stderr=subprocess.PIPE,
                       stdout=subprocess.PIPE, universal_newlines=True)
    assert r.returncode == 1 and "--annotate" in r.stderr
