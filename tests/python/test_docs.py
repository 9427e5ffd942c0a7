"""The code blocks of README.md (indented) and docs/*.md (fenced, and
indented ones) hold as shown.

Python blocks run against vartel-sim on can0, the blocks of one file in
order and in one namespace, like a session typed in by a reader: a later
block uses the `host` or `node` an earlier one made. Shell blocks: the
`vartel` commands that need nothing but the simulator run, and where the
block shows their output, the shown lines must appear; the other commands
are in NOT_RUN with the reason. A block neither run nor listed fails
`test_every_block_is_accounted_for`, so a new block gets looked at.

An HTML comment just before a block tells how to run it:

    <!-- docs-test: MODE [ARG]
    setup code (optional, run in the file's namespace first)
    -->

MODE is one of
  raises        every statement raises what its comment names
                (`# ValueError: message`; the message as a prefix, `...` ends it)
  results       a statement whose comment looks like a value (`# 'text'`,
                `# {...}`, `# (1, b'')`) gives that repr (`...`: anything);
                one whose comment is `Name (...): message` raises Name
  async         run with top-level await (asyncio.run)
  until-print N the block loops until its host closes: the host is closed
                once the block printed N lines
  prints        what the block prints is among the comments of its print lines
                (`print(e)  # node 2 refused ...`)
  setup         only the setup code
  skip REASON   not run (keep rare)
  output REASON a shell block of output only, not compared (measurements)
  synopsis      a shell block of usage lines, not commands
Modes combine with commas (`async, until-print 1`).
"""
from __future__ import annotations

import ast
import asyncio
import builtins
import io
import json
import logging
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import tokenize

import pytest

import vartel
from conftest import Sim, require_can
from vartel import firmware

# The blocks of one document run in one session, in order: a sharded run
# (VARTEL_SHARD, conftest.py) keeps this file whole.
SHARD_WHOLE = True

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = ["README.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(ROOT, "docs"))
                              if f.endswith(".md"))
SIM_ARGS = ("--nodes", "1-3", "--pressure-ms", "100", "--door-ms", "300")
SIM_EXTRA = {"docs/tools.md": ("--nack-block", "3")}  # the flash shown there
# Files the shell blocks name, as a reader would have them (name: source in the checkout).
FILES = {"docs/demo.log": "docs/demo.log", "run.log": "docs/demo.log"}
# Sub-commands that talk to the nodes (the file's simulator runs for them).
LIVE = ("dump", "record", "replay", "scan", "flash")
# The vartel sub-commands (for a `COMMAND` placeholder).
SUBCOMMANDS = ("dump", "record", "decode", "replay", "convert", "scan", "flash", "image",
               "monitor", "plot", "sim", "export")

# Commands the test does not run: (regex on the command, reason).
NOT_RUN = [
    (r"tools/vcan-run \[|tools/test-under-load \[", "a usage synopsis"),
    (r"tools/(main-job|test-all|setup|build)\b", "builds and installs; minutes long"),
    (r"tools/vcan-run\b", "starts a guest of its own; the test already runs in one"),
    (r"tools/test-under-load\b", "runs the suites several times under load"),
    (r"(sudo )?apt-get |(/usr/bin/)?python3 -m venv |~/vartel-env/bin/pip |sudo ",
     "installs or needs root"),
    (r"git archive |cmake |mkdir -p build/before", "builds an old revision for the benchmark"),
    (r"(\w+=\S+ )*(/usr/bin/)?python3 tools/bench/decode_bench\.py",
     "a benchmark of a million-line log, a minute or more"),
    (r"mkdir -p ~/\.local|cp tools/wireshark/|dumpcap |tshark ",
     "Wireshark's setup and captures (test_tools_wireshark.py runs tshark)"),
    (r"vartel wireshark --install", "writes into the user's plugin folder "
     "(test_tools_wireshark_install.py installs into a fresh HOME)"),
    (r"vartel monitor\b", "full screen until q (test_monitor.py drives it)"),
    (r"vartel record .*--seconds", "records for its --seconds"),
    (r"vartel sim\b|build/main/sim/vartel-sim ", "runs until stopped"),
    (r"vartel plot (run|out/session)\.log",
     "needs a recording of real motion (tools/main-job makes out/session.log)"),
    (r"vartel (convert|decode|record) .*\b(asc|blf)\b", "python-can's formats (test_traces.py)"),
    (r"vartel scan --channel vcan0|python3 -c .*vcan0", "vcan0: made by the lines above, as root"),
]
MODES = {"raises", "results", "async", "until-print", "prints", "setup", "skip", "output",
         "synopsis"}
NOT_COMMANDS = {"output", "synopsis", "skip"}  # shell blocks that hold no command to run


# ---------------------------------------------------------------------------
# Reading the blocks.

class Block:
    def __init__(self, doc, number, line, lang, text, comment):
        self.doc, self.number, self.line = doc, number, line
        self.lang, self.text, self.comment = lang, text, comment
        self.first = next((s.strip() for s in text.splitlines() if s.strip()), "")
        words = comment.split("\n", 1)
        self.modes = {}
        last = None
        for part in words[0].split(","):
            name, _, arg = part.strip().partition(" ")
            if last is not None and name not in MODES:
                self.modes[last] += "," + part  # a reason with a comma in it
            elif name:
                self.modes[name], last = arg.strip(), name
        self.setup = words[1] if len(words) > 1 else ""

    @property
    def id(self):
        return "%s:%d:%s" % (self.doc, self.number, self.first[:40])

    def is_python(self):
        if self.lang == "python":
            return True
        if self.lang or not re.match(r"(import|from) \w", self.first):
            return False
        try:
            ast.parse(self.text)
        except SyntaxError:
            return False
        return True


def _comment_before(lines, i):
    """The `docs-test:` comment ending just before line i (blank lines between)."""
    j = i - 1
    while j >= 0 and not lines[j].strip():
        j -= 1
    if j < 0 or not lines[j].rstrip().endswith("-->"):
        return ""
    k = j
    while k >= 0 and "<!--" not in lines[k]:
        k -= 1
    text = "\n".join(lines[k:j + 1]).strip()
    m = re.match(r"<!--\s*docs-test:(.*?)-->$", text, re.S)
    return m.group(1).strip() if m else ""


def read_blocks(doc):
    with open(os.path.join(ROOT, doc), encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    blocks, i, in_list = [], 0, False
    prev_blank = True
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"(```+)\s*(\w*)\s*$", line)
        if fence:
            end = i + 1
            while end < len(lines) and not lines[end].startswith(fence.group(1)):
                end += 1
            blocks.append(Block(doc, len(blocks) + 1, i + 1, fence.group(2),
                                "\n".join(lines[i + 1:end]), _comment_before(lines, i)))
            i, prev_blank, in_list = end + 1, False, False
            continue
        if line.startswith("    ") and prev_blank and not in_list:
            end = i
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            while not lines[end - 1].strip():
                end -= 1
            text = "\n".join(s[4:] for s in lines[i:end])
            blocks.append(Block(doc, len(blocks) + 1, i + 1, "", text,
                                _comment_before(lines, i)))
            i, prev_blank = end, False
            continue
        if re.match(r"\s*([-*]|\d+\.) ", line):
            in_list = True
        elif line.strip() and not line.startswith(" "):
            in_list = False
        prev_blank = not line.strip()
        i += 1
    return blocks


ALL_BLOCKS = [b for doc in DOCS for b in read_blocks(doc)]
PYTHON_BLOCKS = [b for b in ALL_BLOCKS if b.is_python()]
SHELL_BLOCKS = [b for b in ALL_BLOCKS if not b.is_python()]


def commands_of(block):
    """(command, shown output lines) of a shell block. With `$ ` prompts the
    lines after a command up to the next prompt are its output; without,
    every line is a command. A trailing `\\` continues a command."""
    lines = block.text.splitlines()
    out = []
    if any(s.startswith("$ ") for s in lines):
        going_on = False
        for line in lines:
            if line.startswith("$ ") or going_on:
                text = line[2:] if line.startswith("$ ") else " " + line.strip()
                if going_on:
                    out[-1] = (out[-1][0] + text, [])
                else:
                    out.append((text, []))
                going_on = text.endswith("\\")
                if going_on:
                    out[-1] = (out[-1][0][:-1].rstrip(), [])
            elif line.strip() and out:
                out[-1][1].append(line)
        return [(_strip_comment(c), shown) for c, shown in out]
    joined = ""
    for line in lines:
        joined += line.rstrip("\\").rstrip() + " " if line.endswith("\\") else line
        if not line.endswith("\\"):
            if joined.strip():
                out.append((_strip_comment(joined), []))
            joined = ""
    return out


def _strip_comment(command):
    return re.sub(r"\s+#[^'\"]*$", "", command).strip()


def disposition(command):
    """('run', argv list) or ('not run', reason) or (None, None)."""
    for pattern, reason in NOT_RUN:
        if re.match(pattern, command):
            return "not run", reason
    words = shlex.split(command)
    while words and re.match(r"\w+=", words[0]):
        words.pop(0)  # PYTHONPATH=...: the test's environment has it
    if words[:3] == ["python3", "-m", "vartel"]:
        words = words[3:]
    elif words[:1] == ["vartel"]:
        words = words[1:]
    else:
        return None, None
    if words[:1] == ["COMMAND"]:
        return "run", [[c] + words[1:] for c in SUBCOMMANDS]
    return "run", [words]


# ---------------------------------------------------------------------------
# Every block is either run or listed.

def test_every_block_is_accounted_for():
    loose = []
    for b in SHELL_BLOCKS:
        if NOT_COMMANDS & set(b.modes):
            continue
        cmds = commands_of(b)
        if not cmds:
            loose.append("%s: no command in it" % b.id)
        for command, _ in cmds:
            if disposition(command)[0] is None:
                loose.append("%s: %r is neither run nor in NOT_RUN" % (b.id, command))
    assert not loose, "\n".join(loose)
    assert len(PYTHON_BLOCKS) >= 10, [b.id for b in PYTHON_BLOCKS]  # the reader finds them
    for b in ALL_BLOCKS:
        assert set(b.modes) <= MODES, "%s: unknown mode in %r" % (b.id, b.comment)


def test_not_run_programs_exist():
    """A command, run or not, names files of the checkout that exist: its
    program (executable) and the scripts, tests and examples it passes."""
    missing = []
    for b in SHELL_BLOCKS:
        for command, _ in [] if NOT_COMMANDS & set(b.modes) else commands_of(b):
            for k, word in enumerate(command.split()):
                if not re.match(r"(tools|examples|tests)/[\w./-]+$", word):
                    continue
                path = os.path.join(ROOT, word)
                if not (os.access(path, os.X_OK) if k == 0 else os.path.exists(path)):
                    missing.append("%s: %s" % (b.id, word))
    assert not missing, missing


# ---------------------------------------------------------------------------
# One simulator and one namespace per doc file.

class Session:
    def __init__(self, doc):
        require_can()
        self.doc = doc
        self.sim = Sim(*(SIM_ARGS + SIM_EXTRA.get(doc, ())))
        self.ns = {"__name__": "__docs__"}
        root = logging.getLogger()
        self.logging = (root.handlers[:], root.level)

    def close(self):
        for value in list(self.ns.values()):
            if isinstance(value, (vartel.Host, vartel.AsyncHost)):
                value.close()
        # A block's logging set-up (basicConfig, route_logging) ends with its file.
        vartel.restore_logging()
        root = logging.getLogger()
        root.handlers[:], level = self.logging
        root.setLevel(level)
        self.sim.stop()


@pytest.fixture(scope="module")
def sessions():
    current = {}

    def get(doc):
        s = current.get("s")
        if s is not None and s.doc != doc:
            s.close()
            s = None
        if s is None:
            s = current["s"] = Session(doc)
        return s

    yield get
    if current.get("s") is not None:
        current["s"].close()


def _compile(block, source, flags=0):
    # Leading newlines: tracebacks name the doc's own line.
    return compile("\n" * block.line + source, block.doc, "exec", flags=flags)


def _statements(block):
    """(source, expected comment) of each top-level statement."""
    tree = ast.parse(block.text)
    lines = block.text.splitlines()
    comments = {}
    for tok in tokenize.generate_tokens(io.StringIO(block.text).readline):
        if tok.type == tokenize.COMMENT:
            comments[tok.start[0]] = tok.string[1:].strip()
    out = []
    for k, stmt in enumerate(tree.body):
        end = stmt.end_lineno
        stop = tree.body[k + 1].lineno if k + 1 < len(tree.body) else len(lines) + 1
        expected = comments.get(end)
        for n in range(end + 1, stop):
            if expected is None and n in comments:
                expected = comments[n]
        out.append(("\n".join(lines[stmt.lineno - 1:end]), expected, stmt.lineno))
    return out


EXCEPTION = re.compile(r"(?:[\w.]+\.)?([A-Z]\w*)(?: \([^)]*\))?: (.*)$")


def _print_comments(block):
    """(line, comment, lineno) of the block's lines that print and carry a comment."""
    out = []
    for tok in tokenize.generate_tokens(io.StringIO(block.text).readline):
        if tok.type == tokenize.COMMENT and "print(" in tok.line:
            out.append((tok.line, tok.string[1:].strip(), tok.start[0]))
    return out


def _check_statement(block, ns, source, expected, lineno, must_raise):
    where = "%s line %d: %s" % (block.doc, block.line + lineno, source)
    exc = EXCEPTION.match(expected or "")
    code = compile("\n" * (block.line + lineno - 1) + source, block.doc, "exec")
    if must_raise or exc:
        assert exc, "%s: no `# Error: message` comment" % where
        try:
            exec(code, ns)  # noqa: S102  (the statement the doc shows, in its namespace)
        except Exception as e:  # noqa: BLE001  (any: its class is compared with the shown one)
            names = [c.__name__ for c in type(e).__mro__]
            assert exc.group(1) in names, "%s raised %r" % (where, e)
            prefix = exc.group(2).split("...")[0].rstrip()
            assert str(e).startswith(prefix), "%s: %r, shown %r" % (where, str(e), prefix)
        else:
            pytest.fail("%s did not raise %s" % (where, exc.group(1)))
        return
    if expected is None or not re.match(r"['\"{(\[\d-]", expected):
        exec(code, ns)  # noqa: S102  (the statement the doc shows, in its namespace)
        return
    value = eval(compile("\n" * (block.line + lineno - 1) + source, block.doc, "eval"), ns)
    if isinstance(value, dict):
        value = dict(value)  # an ordered dict shows as the plain dict it is
    assert _like(expected, repr(value)), "%s gives %r, shown %s" % (
        where, value, expected)


def _like(shown, got):
    """Whether `got` is the shown line: `...` stands for anything, a
    duration (`0.3 s`) for any duration."""
    parts = []
    for piece in re.split(r"(\.\.\.|\b\d+\.\d+ s\b)", shown):
        if piece == "...":
            parts.append(".*")
        elif re.match(r"\d+\.\d+ s$", piece):
            parts.append(r"\d+(\.\d+)? s")
        else:
            parts.append(re.escape(piece))
    return re.match("".join(parts) + "$", got) is not None


def _run_printing(block, ns, run, count=None):
    """Runs `run()` with the namespace's print recording the lines printed.
    With `count`: once the block printed that many lines, closes ns['host']
    (what the doc says ends its loop); a generous deadline closes it too,
    and fails."""
    printed = []
    late = []

    def doc_print(*args, **kw):
        builtins.print(*args, **kw)
        printed.append(" ".join(str(a) for a in args))
        if len(printed) == count:
            ns["host"].close()

    def deadline():
        late.append(True)
        ns["host"].close()

    timer = threading.Timer(60.0, deadline)
    ns["print"] = doc_print
    if count is not None:
        timer.start()
    try:
        run()
    finally:
        timer.cancel()
        del ns["print"]
    assert not late, "%s: printed %d of %d lines within 60 s" % (block.id, len(printed), count)
    return printed


def _python_can_failure():
    """Why python-can cannot be imported by this interpreter, or None."""
    try:
        import can  # noqa: PLC0415  (the probe: it may fail)
    except Exception as e:  # noqa: BLE001 - Debian's 4.1 raises TypeError on 3.13
        return "python-can cannot be imported here: %s" % e
    del can
    return None


@pytest.mark.parametrize("block", PYTHON_BLOCKS, ids=lambda b: b.id)
def test_python_block(block, sessions):
    if "skip" in block.modes:
        pytest.skip(block.modes["skip"])
    if re.search(r"^\s*(import can\b|from can\b)", block.text, re.M) and _python_can_failure():
        pytest.skip(_python_can_failure())
    ns = sessions(block.doc).ns
    if block.setup:
        exec(_compile(block, block.setup), ns)  # noqa: S102  (the block's setup code)
    if "setup" in block.modes:
        return
    if "raises" in block.modes or "results" in block.modes:
        for source, expected, lineno in _statements(block):
            _check_statement(block, ns, source, expected, lineno, "raises" in block.modes)
        return
    if "async" in block.modes:
        code = _compile(block, block.text, ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)

        def run():
            coro = eval(code, ns)
            if coro is not None:
                asyncio.run(coro)
    else:
        code = _compile(block, block.text)

        def run():
            exec(code, ns)  # noqa: S102  (the block, in its file's namespace)
    if "until-print" in block.modes:
        _run_printing(block, ns, run, int(block.modes["until-print"]))
    elif "prints" in block.modes:
        printed = _run_printing(block, ns, run)
        shown = [c for _, c, _ in _print_comments(block)]
        assert printed, "%s printed nothing" % block.id
        for line in printed:
            assert any(_like(c, line) for c in shown), "%s printed %r, shown %s" % (
                block.id, line, shown)
    else:
        run()


# ---------------------------------------------------------------------------
# Shell blocks.

def _shell_cases():
    cases = []
    for b in SHELL_BLOCKS:
        if NOT_COMMANDS & set(b.modes):
            continue
        for command, shown in commands_of(b):
            kind, argvs = disposition(command)
            if kind == "run":
                cases.append(pytest.param(b, command, argvs, shown,
                                          id="%s:%s" % (b.id.rsplit(":", 1)[0], command)))
    return cases


# `python3 -m vartel ARGS` costs seconds of imports in the emulated guest; a
# runner imports the package once and forks a child per command, which runs
# it as -m does (runpy, argv, exit status) with stdout and stderr to files.
RUNNER = r"""
import importlib, json, os, runpy, sys, traceback
import vartel
for name in ("vartel.cli", "vartel.cli.monitor", "shutil"):
    importlib.import_module(name)
for line in sys.stdin:
    req = json.loads(line)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.chdir(req["cwd"])
            for fd, name in ((1, "out"), (2, "err")):
                f = os.open(req[name], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                os.dup2(f, fd)
                os.close(f)
            sys.argv = [vartel.__file__] + req["argv"]
            try:
                runpy.run_module("vartel", run_name="__main__", alter_sys=True)
                code = 0
            except SystemExit as e:
                code = 0 if e.code is None else e.code if isinstance(e.code, int) else 1
                if not isinstance(e.code, (int, type(None))):
                    sys.stderr.write("%s\n" % (e.code,))
        except BaseException:
            traceback.print_exc()
        finally:
            for stream in (sys.stdout, sys.stderr):
                try:
                    stream.flush()
                except Exception:
                    pass
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
    sys.stdout.write("%d\n" % code)
    sys.stdout.flush()
"""


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    path = tmp_path_factory.mktemp("docs")
    for name, source in FILES.items():
        os.makedirs(os.path.dirname(str(path / name)), exist_ok=True)
        shutil.copy(os.path.join(ROOT, source), str(path / name))
    # The images the flash example sends: 2.5.7 in 37 blocks, and one with block 2 damaged.
    blocks = firmware.image_blocks((2, 5, 7), bytes(range(256)) * 7 + bytes(208))
    assert len(blocks) == 37
    (path / "fw.vtfw").write_bytes(b"".join(blocks))
    blocks[2] = blocks[2][:10] + bytes([blocks[2][10] ^ 0xFF]) + blocks[2][11:]
    (path / "bad.vtfw").write_bytes(b"".join(blocks))
    return path


@pytest.fixture(scope="module")
def vartel_cli(workdir):
    proc = subprocess.Popen([sys.executable, "-c", RUNNER], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, universal_newlines=True)

    def run(argv):
        out, err = str(workdir / ".out"), str(workdir / ".err")
        proc.stdin.write(json.dumps({"argv": argv, "cwd": str(workdir), "out": out,
                                     "err": err}) + "\n")
        proc.stdin.flush()
        status = proc.stdout.readline()
        assert status, "the runner ended"
        with open(out, encoding="utf-8") as fo, open(err, encoding="utf-8") as fe:
            return int(status), fo.read(), fe.read()

    yield run
    proc.stdin.close()
    proc.wait(timeout=60)


@pytest.mark.parametrize("block,command,argvs,shown", _shell_cases())
def test_shell_command(block, command, argvs, shown, vartel_cli, sessions):
    # A shown error line (`vartel flash: ...`) means exit status 1.
    expected = 1 if shown and re.match(r"vartel \w+: ", shown[-1]) else 0
    for argv in argvs:
        if argv[0] in LIVE and "--help" not in argv:
            sessions(block.doc)
        status, out, err = vartel_cli(argv)
        assert status == expected, "%s: exit %d\n%s" % (" ".join(argv), status, err)
        got = [line.rstrip() for line in (out + err).splitlines()]
        missing = [line for line in shown
                   if not re.search(r"\d+%\|", line)  # a progress bar: tqdm's, if installed
                   and not any(_like(line.rstrip(), g) for g in got)]
        assert not missing, "%s: shown lines not printed: %s\ngot:\n%s" % (
            command, missing, out + err)
