"""Vartel Host Interface: type stubs of the extension module `vavazuve`.

Kept in step with the module by `python3 -m mypy.stubtest vavazuve`
(tools/run-suites). Where the module's own signature texts name native
types (vartel_msg_t, abs_or_rel_t, ...), these stubs name the Python class.

Every record class (VartelMsg and the payload classes) also supports the
buffer protocol over its bytes: bytes(rec), memoryview(rec).
"""
from typing import ClassVar, Dict, List, Optional, Tuple

# The metaclass of every class here (pybind11_builtins.pybind11_type); not a
# name of the module.
class _PybindType(type): ...

def measure_high_res_time(max_diff: int) -> Tuple[int, int]: ...
def measure_steady_time(max_diff: int) -> Tuple[int, int]: ...

class Vartel(metaclass=_PybindType):
    def __init__(self) -> None: ...
    def AnalogOutWrite(self, dst_id: int, instance: int, value_mv: int, uuid: int) -> int: ...
    def BootloaderCommand(self, dst_id: int, subcmd: VartelBootloaderCmd.SubCommand) -> int: ...
    def CfgRead(self, dst_id: int, cfg: VartelCfgMsg) -> int: ...
    def Close(self) -> int: ...
    def Delay(self, dst_id: int, delay: int, uuid: int) -> int: ...
    def EStop(self, __arg0: bool) -> int: ...
    def GPIOWrite(self, dst_id: int, instance: int, gpio_idx: int, state: bool, uuid: int) -> int: ...
    def Heartbeat(self) -> int: ...
    def LoadCellTare(self, dst_id: int, instance: int, uuid: int) -> int: ...
    def Open(self) -> int: ...
    def RGBLEDWrite(self, dst_id: int, red: int, green: int, blue: int, uuid: int) -> int: ...
    def ReceiveMessage(self) -> Optional[VartelMsg]: ...
    def ReceiveMessages(self, max_count: int = ..., collect_ms: int = ...) -> List[VartelMsg]: ...
    def SendMessage(self, msg: VartelMsg, dst_id: int) -> int: ...
    def SendToFixedXYZ(self, dst_id: int, uuid: int) -> int: ...
    def ServoAttach(self, dst_id: int, motor_id: int) -> int: ...
    def ServoCfgRead(self, dst_id: int, motor_id: int) -> int: ...
    def ServoCfgWrite(self, dst_id: int, motor_id: int, min_position: float, max_position: float, min_pwm_duration_us: float, max_pwm_duration_us: float, motor_max_velocity: float, motor_max_acceleration: float, uuid: int) -> int: ...
    def ServoDetach(self, dst_id: int, motor_id: int) -> int: ...
    def ServoMove(self, dst_id: int, motor_id: int, position: float, max_velocity: float, max_acceleration: float, abs_or_rel: AbsOrRel, uuid: int) -> int: ...
    def StepperCfgRead(self, dst_id: int, motor_id: int) -> int: ...
    def StepperCfgWrite(self, dst_id: int, motor_id: int, microsteps: int, steps_per_revolution: float, motor_max_velocity: float, motor_max_acceleration: float, homing_velocity: float, flip_limit_orientation: bool, uuid: int) -> int: ...
    def StepperHome(self, dst_id: int, motor_id: int, uuid: int) -> int: ...
    def StepperMove(self, dst_id: int, motor_id: int, position: float, max_velocity: float, max_acceleration: float, abs_or_rel: AbsOrRel, save: bool, uuid: int) -> int: ...
    def ToneWrite(self, dst_id: int, instance: int, frequency: int, duration: int, uuid: int) -> int: ...

class VartelMsg(metaclass=_PybindType):
    dst_id: int
    index: int
    timestamp_ns: int
    type: VartelCmdType
    uuid: int
    # generated: payload properties
    ack: Acknowledge
    analog_out: AnalogOut
    audio_data: AudioData
    audio_data_cmd: AudioDataCmd
    bootloader_command: VartelBootloaderCmd
    bootloader_data: BootloaderData
    bootloader_response: BootloaderResponse
    cfg_read: VartelCfgMsg
    cfg_response: VartelCfgMsg
    cfg_write: VartelCfgMsg
    delay: DelayCommand
    doors: Doors
    estop: EStopCommand
    fixed_xyz: FixedXyzCommand
    gpio_read: GPIORead
    gpio_write: GPIOWrite
    heartbeat: HeartbeatCommand
    load_cell_read: LoadCellRead
    load_cell_tare: LoadCellTare
    pressure_read: PressureRead
    rgb_led: RGBLED
    servo_move: MoveCommand
    servo_status: ServoStatus
    status: Status
    stepper_home: StepperHome
    stepper_move: MoveCommand
    stepper_status: StepperStatus
    temp_hum_read: TempHumRead
    tone: Tone
    # end generated
    def __init__(self) -> None: ...

class VartelCmdType(metaclass=_PybindType):
    # generated: command types
    ESTOP: ClassVar[VartelCmdType]
    HEARTBEAT: ClassVar[VartelCmdType]
    STATUS: ClassVar[VartelCmdType]
    STEPPER_MOVE: ClassVar[VartelCmdType]
    SERVO_MOVE: ClassVar[VartelCmdType]
    SERVO_ATTACH: ClassVar[VartelCmdType]
    SERVO_DETACH: ClassVar[VartelCmdType]
    STEPPER_HOME: ClassVar[VartelCmdType]
    CFG_WRITE: ClassVar[VartelCmdType]
    CFG_READ: ClassVar[VartelCmdType]
    CFG_RESPONSE: ClassVar[VartelCmdType]
    STEPPER_STATUS: ClassVar[VartelCmdType]
    SERVO_STATUS: ClassVar[VartelCmdType]
    PRESSURE_READ: ClassVar[VartelCmdType]
    TEMP_HUM_READ: ClassVar[VartelCmdType]
    GPIO_READ: ClassVar[VartelCmdType]
    GPIO_WRITE: ClassVar[VartelCmdType]
    TONE: ClassVar[VartelCmdType]
    ANALOG_OUT: ClassVar[VartelCmdType]
    LOAD_CELL_READ: ClassVar[VartelCmdType]
    LOAD_CELL_TARE: ClassVar[VartelCmdType]
    RGB_LED: ClassVar[VartelCmdType]
    DOOR_SENSOR: ClassVar[VartelCmdType]
    AUDIO_MAGNITUDE_DATA_BEGIN: ClassVar[VartelCmdType]
    AUDIO_MAGNITUDE_DATA_CONT: ClassVar[VartelCmdType]
    AUDIO_MAGNITUDE_DATA_END: ClassVar[VartelCmdType]
    BOOTLOADER_COMMAND: ClassVar[VartelCmdType]
    BOOTLOADER_RESPONSE: ClassVar[VartelCmdType]
    BOOTLOADER_DATA: ClassVar[VartelCmdType]
    DELAY: ClassVar[VartelCmdType]
    FIXED_XYZ: ClassVar[VartelCmdType]
    ACKNOWLEDGE: ClassVar[VartelCmdType]
    # end generated
    __members__: ClassVar[Dict[str, VartelCmdType]]  # read-only
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

# generated: command type names
ESTOP: VartelCmdType
HEARTBEAT: VartelCmdType
STATUS: VartelCmdType
STEPPER_MOVE: VartelCmdType
SERVO_MOVE: VartelCmdType
SERVO_ATTACH: VartelCmdType
SERVO_DETACH: VartelCmdType
STEPPER_HOME: VartelCmdType
CFG_WRITE: VartelCmdType
CFG_READ: VartelCmdType
CFG_RESPONSE: VartelCmdType
STEPPER_STATUS: VartelCmdType
SERVO_STATUS: VartelCmdType
PRESSURE_READ: VartelCmdType
TEMP_HUM_READ: VartelCmdType
GPIO_READ: VartelCmdType
GPIO_WRITE: VartelCmdType
TONE: VartelCmdType
ANALOG_OUT: VartelCmdType
LOAD_CELL_READ: VartelCmdType
LOAD_CELL_TARE: VartelCmdType
RGB_LED: VartelCmdType
DOOR_SENSOR: VartelCmdType
AUDIO_MAGNITUDE_DATA_BEGIN: VartelCmdType
AUDIO_MAGNITUDE_DATA_CONT: VartelCmdType
AUDIO_MAGNITUDE_DATA_END: VartelCmdType
BOOTLOADER_COMMAND: VartelCmdType
BOOTLOADER_RESPONSE: VartelCmdType
BOOTLOADER_DATA: VartelCmdType
DELAY: VartelCmdType
FIXED_XYZ: VartelCmdType
ACKNOWLEDGE: VartelCmdType
# end generated

class AbsOrRel(metaclass=_PybindType):
    ABSOLUTE: ClassVar[AbsOrRel]
    RELATIVE: ClassVar[AbsOrRel]
    __members__: ClassVar[Dict[str, AbsOrRel]]  # read-only
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

ABSOLUTE: AbsOrRel
RELATIVE: AbsOrRel

# Payload records whose class the module builds from the command table.
# generated: plain records
class EStopCommand(metaclass=_PybindType):
    active: bool
    def __init__(self) -> None: ...

class HeartbeatCommand(metaclass=_PybindType):
    value: int
    def __init__(self) -> None: ...

class Status(metaclass=_PybindType):
    button0: int
    estop_active: int
    limit_switch0: int
    limit_switch1: int
    limit_switch2: int
    servo_status0: int
    servo_status1: int
    servo_status2: int
    stepper_status0: int
    stepper_status1: int
    stepper_status2: int
    def __init__(self) -> None: ...

class StepperHome(metaclass=_PybindType):
    motor_id: int
    def __init__(self) -> None: ...

class StepperStatus(metaclass=_PybindType):
    homing_status: int
    limit_switch: int
    motor_id: int
    position: float
    send_position: float
    status: int
    def __init__(self) -> None: ...

class ServoStatus(metaclass=_PybindType):
    motor_id: int
    position: float
    status: int
    def __init__(self) -> None: ...

class PressureRead(metaclass=_PybindType):
    instance: int
    pressure: int
    def __init__(self) -> None: ...

class TempHumRead(metaclass=_PybindType):
    humidity: int
    instance: int
    temperature: int
    def __init__(self) -> None: ...

class GPIORead(metaclass=_PybindType):
    instance: int
    state: int
    def __init__(self) -> None: ...

class GPIOWrite(metaclass=_PybindType):
    gpio_idx: int
    instance: int
    state: bool
    def __init__(self) -> None: ...

class Tone(metaclass=_PybindType):
    duration_ms: int
    frequency_hz: int
    instance: int
    def __init__(self) -> None: ...

class AnalogOut(metaclass=_PybindType):
    instance: int
    value_mv: int
    def __init__(self) -> None: ...

class LoadCellRead(metaclass=_PybindType):
    instance: int
    load_mv: float
    def __init__(self) -> None: ...

class LoadCellTare(metaclass=_PybindType):
    instance: int
    def __init__(self) -> None: ...

class RGBLED(metaclass=_PybindType):
    blue: int
    green: int
    red: int
    def __init__(self) -> None: ...

class Doors(metaclass=_PybindType):
    door1: int
    door2: int
    door3: int
    ext_button: int
    def __init__(self) -> None: ...

class AudioDataCmd(metaclass=_PybindType):
    stream_id: int
    def __init__(self) -> None: ...

class DelayCommand(metaclass=_PybindType):
    delay: int
    def __init__(self) -> None: ...

class FixedXyzCommand(metaclass=_PybindType):
    def __init__(self) -> None: ...

class Acknowledge(metaclass=_PybindType):
    error: int
    def __init__(self) -> None: ...
# end generated

class MoveCommand(metaclass=_PybindType):
    abs_or_rel: AbsOrRel
    max_acceleration: float
    max_velocity: float
    motor_id: int
    position: float
    save: bool
    def __init__(self) -> None: ...

class VartelCfgMsg(metaclass=_PybindType):
    class ServoCfg(metaclass=_PybindType):
        error: int
        max_position: float
        max_pwm_duration_us: float
        min_position: float
        min_pwm_duration_us: float
        motor_id: int
        motor_max_acceleration: float
        motor_max_velocity: float
        def __init__(self) -> None: ...

    class StepperCfg(metaclass=_PybindType):
        flip_limit_orientation: bool
        homing_velocity: float
        microsteps: int
        motor_id: int
        motor_max_acceleration: float
        motor_max_velocity: float
        steps_per_revolution: float
        def __init__(self) -> None: ...

    class Type(metaclass=_PybindType):
        STEPPER: ClassVar[VartelCfgMsg.Type]
        SERVO: ClassVar[VartelCfgMsg.Type]
        __members__: ClassVar[Dict[str, VartelCfgMsg.Type]]  # read-only
        def __init__(self, value: int) -> None: ...
        def __eq__(self, other: object) -> bool: ...
        def __ne__(self, other: object) -> bool: ...
        def __hash__(self) -> int: ...
        def __index__(self) -> int: ...
        def __int__(self) -> int: ...
        def __getstate__(self) -> int: ...
        def __setstate__(self, state: int) -> None: ...
        @property
        def name(self) -> str: ...
        @property
        def value(self) -> int: ...
    SERVO: ClassVar[VartelCfgMsg.Type] = ...
    STEPPER: ClassVar[VartelCfgMsg.Type] = ...
    servo: VartelCfgMsg.ServoCfg
    stepper: VartelCfgMsg.StepperCfg
    type: VartelCfgMsg.Type
    def __init__(self) -> None: ...

class AudioData(metaclass=_PybindType):
    magnitudes: List[float]
    def __init__(self) -> None: ...

class VartelBootloaderCmd(metaclass=_PybindType):
    class SubCommand(metaclass=_PybindType):
        VERSION: ClassVar[VartelBootloaderCmd.SubCommand]
        START: ClassVar[VartelBootloaderCmd.SubCommand]
        END: ClassVar[VartelBootloaderCmd.SubCommand]
        REBOOT: ClassVar[VartelBootloaderCmd.SubCommand]
        FINALIZE: ClassVar[VartelBootloaderCmd.SubCommand]
        ACK: ClassVar[VartelBootloaderCmd.SubCommand]
        NACK: ClassVar[VartelBootloaderCmd.SubCommand]
        __members__: ClassVar[Dict[str, VartelBootloaderCmd.SubCommand]]  # read-only
        def __init__(self, value: int) -> None: ...
        def __eq__(self, other: object) -> bool: ...
        def __ne__(self, other: object) -> bool: ...
        def __hash__(self) -> int: ...
        def __index__(self) -> int: ...
        def __int__(self) -> int: ...
        def __getstate__(self) -> int: ...
        def __setstate__(self, state: int) -> None: ...
        @property
        def name(self) -> str: ...
        @property
        def value(self) -> int: ...
    ACK: ClassVar[VartelBootloaderCmd.SubCommand] = ...
    END: ClassVar[VartelBootloaderCmd.SubCommand] = ...
    FINALIZE: ClassVar[VartelBootloaderCmd.SubCommand] = ...
    NACK: ClassVar[VartelBootloaderCmd.SubCommand] = ...
    REBOOT: ClassVar[VartelBootloaderCmd.SubCommand] = ...
    START: ClassVar[VartelBootloaderCmd.SubCommand] = ...
    VERSION: ClassVar[VartelBootloaderCmd.SubCommand] = ...
    type: VartelBootloaderCmd.SubCommand
    def __init__(self) -> None: ...

class BootloaderResponse(metaclass=_PybindType):
    status: bytes
    type: VartelBootloaderCmd.SubCommand
    version: BootloaderVersion
    def __init__(self) -> None: ...

class BootloaderVersion(metaclass=_PybindType):
    running_version_major: int
    running_version_minor: int
    running_version_patch: int
    slot1_version_major: int
    slot1_version_minor: int
    slot1_version_patch: int
    def __init__(self) -> None: ...

class BootloaderData(metaclass=_PybindType):
    data: int
    def __init__(self) -> None: ...
