"""Record layouts shared by the Python suites: sizes of the payload
classes, literal byte layouts, the payload properties of VartelMsg and the
message's offsets. Add a record here and every suite that walks these
tables covers it.
"""
import vavazuve as vz

Cfg = vz.VartelCfgMsg
Boot = vz.VartelBootloaderCmd
Sub = vz.VartelBootloaderCmd.SubCommand

MSG_SIZE = 82  # bytes of a VartelMsg
PAYLOAD_OFFSET = 18  # the payload union: message bytes 18-81
UUID_OFFSET = 46  # the tag: union byte 28

# The lowest command code the table leaves unassigned (21 while it is free).
# Tests of unassigned codes take it from here, so that assigning a new
# command type never turns them into tests of that type.
UNASSIGNED_CODE = min(set(range(64)) - {int(t) for t in vz.VartelCmdType.__members__.values()})

# (record class, size in bytes)
RECORD_SIZES = [
    (vz.Status, 8),
    (Cfg, 28),
    (Cfg.StepperCfg, 19),
    (Cfg.ServoCfg, 27),
    (vz.StepperHome, 1),
    (vz.StepperStatus, 12),
    (vz.ServoStatus, 6),
    (vz.DelayCommand, 2),
    (vz.FixedXyzCommand, 1),
    (vz.Acknowledge, 4),
    (vz.EStopCommand, 1),
    (vz.HeartbeatCommand, 1),
    (vz.MoveCommand, 13),
    (vz.PressureRead, 5),
    (vz.TempHumRead, 5),
    (vz.GPIORead, 5),
    (vz.GPIOWrite, 4),
    (vz.Tone, 5),
    (vz.AnalogOut, 3),
    (vz.LoadCellRead, 5),
    (vz.LoadCellTare, 1),
    (vz.RGBLED, 3),
    (vz.Doors, 1),
    (vz.AudioDataCmd, 4),
    (vz.AudioData, 64),
    (Boot, 1),
    (vz.BootloaderResponse, 7),
    (vz.BootloaderVersion, 6),
    (vz.BootloaderData, 64),
]

SIZES = dict(RECORD_SIZES)

# (property, record class), in registration order; PAYLOADS adds the size
PAYLOAD_CLASSES = [
    ("estop", vz.EStopCommand),
    ("status", vz.Status),
    ("heartbeat", vz.HeartbeatCommand),
    ("stepper_move", vz.MoveCommand),
    ("servo_move", vz.MoveCommand),
    ("stepper_home", vz.StepperHome),
    ("cfg_response", vz.VartelCfgMsg),
    ("cfg_read", vz.VartelCfgMsg),
    ("cfg_write", vz.VartelCfgMsg),
    ("stepper_status", vz.StepperStatus),
    ("servo_status", vz.ServoStatus),
    ("pressure_read", vz.PressureRead),
    ("temp_hum_read", vz.TempHumRead),
    ("gpio_read", vz.GPIORead),
    ("gpio_write", vz.GPIOWrite),
    ("tone", vz.Tone),
    ("analog_out", vz.AnalogOut),
    ("load_cell_read", vz.LoadCellRead),
    ("load_cell_tare", vz.LoadCellTare),
    ("rgb_led", vz.RGBLED),
    ("doors", vz.Doors),
    ("audio_data_cmd", vz.AudioDataCmd),
    ("audio_data", vz.AudioData),
    ("bootloader_command", vz.VartelBootloaderCmd),
    ("bootloader_response", vz.BootloaderResponse),
    ("bootloader_data", vz.BootloaderData),
    ("delay", vz.DelayCommand),
    ("fixed_xyz", vz.FixedXyzCommand),
    ("ack", vz.Acknowledge),
]

# (property, record class, record size)
PAYLOADS = [(prop, cls, SIZES[cls]) for prop, cls in PAYLOAD_CLASSES]

# --------------------------------------------------------------------------
# Literal layouts: (class, [(property path, value), ...], expected record
# bytes). test_records writes them through the properties and reads them
# back field by field.

H = bytes.fromhex

LAYOUTS = [
    (
        vz.Status,
        [
            ("estop_active", 1),
            ("limit_switch2", 1),
            ("button0", 1),
            ("stepper_status0", 0x11),
            ("stepper_status1", 0x22),
            ("stepper_status2", 0x33),
            ("servo_status0", 0x44),
            ("servo_status1", 0x55),
            ("servo_status2", 0xFF),
        ],
        H("19 00 11 22 33 44 55 ff"),
    ),
    (vz.Status, [("limit_switch0", 1), ("limit_switch1", 1)], H("06 00 00 00 00 00 00 00")),
    # stepper move of motor 2, save, relative, to 1.0
    (
        vz.MoveCommand,
        [
            ("motor_id", 2),
            ("save", True),
            ("abs_or_rel", vz.RELATIVE),
            ("position", 1.0),
            ("max_velocity", 2.5),
            ("max_acceleration", -4.0),
        ],
        H("86 0000803f 00002040 000080c0"),
    ),
    (vz.MoveCommand, [("motor_id", 3), ("abs_or_rel", vz.ABSOLUTE)], H("03") + bytes(12)),
    (vz.StepperHome, [("motor_id", 127)], H("7f")),
    (
        Cfg.StepperCfg,
        [
            ("motor_id", 3),
            ("flip_limit_orientation", True),
            ("microsteps", 16),
            ("steps_per_revolution", 200.0),
            ("motor_max_velocity", 1.5),
            ("motor_max_acceleration", 0.25),
            ("homing_velocity", -1.0),
        ],
        H("0b 1000 00004843 0000c03f 0000803e 000080bf"),
    ),
    (
        Cfg.ServoCfg,
        [
            ("motor_id", 1),
            ("error", 1),
            ("min_position", -90.0),
            ("max_position", 90.0),
            ("min_pwm_duration_us", 500.0),
            ("max_pwm_duration_us", 2500.0),
            ("motor_max_velocity", 10.0),
            ("motor_max_acceleration", 100.0),
        ],
        H("05 0000 0000b4c2 0000b442 0000fa43 00401c45 00002041 0000c842"),
    ),
    # servo configuration of motor 1: 01 01 00 00, then min_position at 4
    (
        Cfg,
        [("type", Cfg.SERVO), ("servo.motor_id", 1), ("servo.min_position", 1.0)],
        H("01 01 0000 0000803f") + bytes(20),
    ),
    (
        Cfg,
        [("type", Cfg.STEPPER), ("stepper.microsteps", 16), ("stepper.homing_velocity", 1.0)],
        H("00 00 1000") + bytes(12) + H("0000803f") + bytes(8),
    ),
    (
        vz.StepperStatus,
        [
            ("motor_id", 2),
            ("status", 3),
            ("homing_status", 4),
            ("limit_switch", 1),
            ("position", 12.5),
            ("send_position", -0.5),
        ],
        H("02 03 04 01 00004841 000000bf"),
    ),
    (vz.ServoStatus, [("motor_id", 1), ("status", 0xFF), ("position", 45.0)], H("01 ff 00003442")),
    (vz.DelayCommand, [("delay", 65535)], H("ff ff")),
    (vz.DelayCommand, [("delay", 258)], H("02 01")),
    (vz.Acknowledge, [("error", -1)], H("ff ff ff ff")),
    (vz.Acknowledge, [("error", -(2**31))], H("00 00 00 80")),
    (vz.Acknowledge, [("error", 0x01020304)], H("04 03 02 01")),
    (vz.FixedXyzCommand, [], H("00")),
    (vz.EStopCommand, [("active", True)], H("01")),
    (vz.HeartbeatCommand, [("value", 0xFF)], H("ff")),
    (vz.PressureRead, [("instance", 2), ("pressure", 0x12345678)], H("02 78563412")),
    (vz.TempHumRead, [("instance", 1), ("temperature", 65535), ("humidity", 0x0102)], H("01 ffff 0201")),
    (vz.GPIORead, [("instance", 3), ("state", 2147483649)], H("03 01000080")),
    (vz.GPIOWrite, [("instance", 4), ("gpio_idx", 258), ("state", True)], H("04 0201 01")),
    (vz.Tone, [("instance", 1), ("frequency_hz", 440), ("duration_ms", 1000)], H("01 b801 e803")),
    (vz.AnalogOut, [("instance", 0), ("value_mv", 3300)], H("00 e40c")),
    (vz.LoadCellRead, [("instance", 7), ("load_mv", 5)], H("07 0000a040")),
    (vz.LoadCellTare, [("instance", 9)], H("09")),
    (vz.RGBLED, [("red", 1), ("green", 2), ("blue", 3)], H("01 02 03")),
    (vz.Doors, [("door1", 1), ("door3", 1), ("ext_button", 1)], H("0d")),
    (vz.Doors, [("door2", 1)], H("02")),
    (vz.AudioDataCmd, [("stream_id", 4294967295)], H("ff ff ff ff")),
    (vz.AudioDataCmd, [("stream_id", 0x01020304)], H("04 03 02 01")),
    (
        vz.AudioData,
        [("magnitudes", [float(i) for i in range(16)])],
        H(
            "00000000 0000803f 00000040 00004040 00008040 0000a040 0000c040 0000e040"
            "00000041 00001041 00002041 00003041 00004041 00005041 00006041 00007041"
        ),
    ),
    (Boot, [("type", Boot.START)], H("01")),
    (Boot, [("type", Sub.NACK)], H("06")),
    (
        vz.BootloaderVersion,
        [
            ("running_version_major", 1),
            ("running_version_minor", 2),
            ("running_version_patch", 3),
            ("slot1_version_major", 4),
            ("slot1_version_minor", 5),
            ("slot1_version_patch", 6),
        ],
        H("01 02 03 04 05 06"),
    ),
    (
        vz.BootloaderResponse,
        [("type", Sub.ACK), ("version.running_version_major", 1), ("version.slot1_version_patch", 7)],
        H("05 01 00 00 00 00 07"),
    ),
    (vz.BootloaderResponse, [("type", Sub.FINALIZE), ("status", b"\x0a\x0b\x0c\x0d\x0e")], H("04 0a0b0c0d0e 00")),
    (vz.BootloaderData, [("data", 0xAB)], H("ab") + bytes(63)),
]
