"""The codes nodes send in plain integer fields: the result code of an
ACKNOWLEDGE (and of a bootloader ACK/NACK, status byte 3), the stepper,
homing and servo states of the status frames. Names and numbers come from
the command table (protocol/field_facts.h, through the native module), which
the simulator's nodes use too; this module writes no number.

    NAMES["stepper_state"][code] -> "idle", ... (the names tools show)
    STEPPER_IDLE, SERVO_HOLDING, ...          (the codes, for tests of a value)
"""
from typing import Dict

from . import _native

# {set: {code: name}}: "result_code", "stepper_state", "homing_state",
# "servo_state"; a command's value_names (vartel.protocol.VALUE_NAMES) say
# which field carries which set.
NAMES: Dict[str, Dict[int, str]] = {
    name: {v: k for k, v in sorted(values.items(), key=lambda kv: kv[1])}
    for name, values in _native.named_codes().items()}
# {set: {enumerator: code}}, as the C++ code names them (kOk, kStepperIdle).
ENUMERATORS: Dict[str, Dict[str, int]] = _native.code_enumerators()

RESULT_NAMES: Dict[int, str] = NAMES["result_code"]
STEPPER_STATE_NAMES: Dict[int, str] = NAMES["stepper_state"]
HOMING_STATE_NAMES: Dict[int, str] = NAMES["homing_state"]
SERVO_STATE_NAMES: Dict[int, str] = NAMES["servo_state"]

_RESULT = ENUMERATORS["result_code"]
_STEPPER = ENUMERATORS["stepper_state"]
_HOMING = ENUMERATORS["homing_state"]
_SERVO = ENUMERATORS["servo_state"]

RESULT_OK: int = _RESULT["kOk"]
STEPPER_IDLE: int = _STEPPER["kStepperIdle"]
STEPPER_MOVING: int = _STEPPER["kStepperMoving"]
STEPPER_HOMING: int = _STEPPER["kStepperHoming"]
STEPPER_STOPPED: int = _STEPPER["kStepperStopped"]
NOT_HOMED: int = _HOMING["kNotHomed"]
HOMING: int = _HOMING["kHoming"]
HOMED: int = _HOMING["kHomed"]
SERVO_DETACHED: int = _SERVO["kServoDetachedState"]
SERVO_HOLDING: int = _SERVO["kServoHolding"]
SERVO_MOVING: int = _SERVO["kServoMoving"]
SERVO_STOPPED: int = _SERVO["kServoStopped"]
