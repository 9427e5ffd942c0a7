"""`vartel export`: the protocol as a description file that CAN tools read
(DBC, KCD), generated from the command table.

    from vartel import export
    text = export.render("dbc", types={2, 3}, nodes=[1, 2])

The sub-command `vartel export` (vartel/cli/export.py) only parses its
options and calls `render`.
"""
from __future__ import annotations

from typing import Callable, Dict, Optional, Sequence, Set

from . import dbc, kcd, layout

__all__ = ["FORMATS", "render", "layout", "dbc", "kcd"]

FORMATS: Dict[str, Callable[[layout.Protocol], str]] = {"dbc": dbc.render, "kcd": kcd.render}


def render(fmt: str, types: Optional[Set[int]] = None,
           nodes: Optional[Sequence[int]] = None) -> str:
    """The description in format `fmt` ("dbc" or "kcd") of the command types
    `types` (codes; all without) at the nodes `nodes` (ids up to the broadcast
    node's; all without)."""
    return FORMATS[fmt](layout.build(types, nodes))
