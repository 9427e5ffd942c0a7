"""The optional dependencies (pyproject.toml's extras) and the one line that
says how to get one: the features that need python-can or matplotlib
import it through `need()`, which raises the caller's error class with that
line instead of an ImportError's traceback."""
from __future__ import annotations

import importlib
from types import ModuleType
from typing import Callable, Dict, Tuple

# extra -> (the project on PyPI, Debian's package)
EXTRAS: Dict[str, Tuple[str, str]] = {
    "can": ("python-can", "python3-can"),
    "plot": ("matplotlib", "python3-matplotlib"),
}
_TOP_MODULES = {"can": "can", "plot": "matplotlib"}


class MissingExtra(ImportError):
    """An optional dependency is not installed (or does not import); the
    message names the extra and the Debian package."""


def advice(extra: str, feature: str, error: Exception) -> str:
    """`feature needs python-can: pip install 'vartel[can]' (Debian:
    python3-can)`, saying why when the module is there but fails to import
    (an old release on a newer Python: a missing module of its own, or a
    TypeError from an old typing_extensions)."""
    project, debian = EXTRAS[extra]
    name = getattr(error, "name", None)
    absent = isinstance(error, ModuleNotFoundError) and name is not None \
        and name.split(".")[0] == _TOP_MODULES[extra]
    broken = "" if absent else ", which does not import here (%s: %s)" % (
        type(error).__name__, error)
    return "%s needs %s%s: pip install 'vartel[%s]' (Debian: %s)" % (
        feature, project, broken, extra, debian)


def need(module: str, extra: str, feature: str,
         error: Callable[[str], Exception] = MissingExtra) -> ModuleType:
    """`module` (of the extra's project), imported; else raises
    error(advice(...)) from None."""
    try:
        return importlib.import_module(module)
    except Exception as e:  # noqa: BLE001 - a broken install fails in many ways
        raise error(advice(extra, feature, e)) from None
