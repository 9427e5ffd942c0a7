#!/usr/bin/env python3
"""Rewrites the parts of python/vavazuve.pyi that follow from the command
table of the native module: the VartelCmdType members (class attributes and
module names), the VartelMsg payload properties, and the classes of plain
payload records (the ones `vavazuve` builds from the table: "plain" in the
table).

    PYTHONPATH=build/main python3 tools/gen_stubs.py [--check] [PYI]

Each part sits between a "# generated: NAME" line and "# end generated"
line; everything else in the file is kept as written. --check writes
nothing and exits 1 if the file is not up to date. The output is committed;
tests/python/test_tools_protocol.py checks that it is current.
"""
import os
import re
import sys

from vartel import _native

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYI = os.path.join(ROOT, "python", "vavazuve.pyi")


PY_TYPES = {"unsigned": "int", "signed": "int", "float": "float", "bool": "bool"}


def parts():
    commands = _native.commands()
    members, records = {}, []
    for c in commands:
        if c["member"] is None:
            continue
        members[c["member"]] = c["record"]["python_name"]
        rec = c["record"]
        if rec["python_name"] and rec["plain"] and rec not in records:
            records.append(rec)
    out = {}
    out["command types"] = ["    %s: ClassVar[VartelCmdType]" % c["name"] for c in commands]
    out["command type names"] = ["%s: VartelCmdType" % c["name"] for c in commands]
    out["payload properties"] = ["    %s: %s" % (m, members[m]) for m in sorted(members)]
    classes = []
    for rec in records:
        classes.append("class %s(metaclass=_PybindType):" % rec["python_name"])
        for f in sorted(rec["fields"], key=lambda f: f["name"]):
            classes.append("    %s: %s" % (f["name"], PY_TYPES[f["kind"]]))
        classes.append("    def __init__(self) -> None: ...")
        classes.append("")
    out["plain records"] = classes[:-1]
    return out


BLOCK = re.compile(r"^([ \t]*)# generated: ([^\n]+)\n(.*?)^[ \t]*# end generated\n", re.M | re.S)


def render(text):
    generated = parts()
    seen = set()

    def replace(m):
        indent, name = m.group(1), m.group(2).strip()
        if name not in generated:
            raise SystemExit("gen_stubs: unknown part %r" % name)
        seen.add(name)
        body = "".join(line + "\n" for line in generated[name])
        return "%s# generated: %s\n%s%s# end generated\n" % (indent, name, body, indent)

    new = BLOCK.sub(replace, text)
    missing = set(generated) - seen
    if missing:
        raise SystemExit("gen_stubs: no block for %s" % ", ".join(sorted(missing)))
    return new


def main(argv):
    check = "--check" in argv
    paths = [a for a in argv if a != "--check"]
    path = paths[0] if paths else PYI
    with open(path) as fh:
        text = fh.read()
    new = render(text)
    if check:
        if new != text:
            print("%s is not up to date: run tools/regen" % path, file=sys.stderr)
            return 1
        return 0
    if new != text:
        with open(path, "w") as fh:
            fh.write(new)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
