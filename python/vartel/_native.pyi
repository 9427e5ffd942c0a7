# Type stubs of the native module `vartel._native` (python/host/*.cpp), kept
# in step with it by `python3 -m mypy.stubtest vartel._native`.
from typing import Any

# logging_bind.cpp
def route_logging(logger: Any) -> None: ...
def restore_logging() -> None: ...
