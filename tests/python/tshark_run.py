"""tshark with the vartel dissector (tools/wireshark/vartel.lua) loaded, for
the tests that read captures through it.

Wireshark runs a script given with `-X lua_script:` (and the personal Lua
plugins) only for an unprivileged user, unless the global init.lua sets
`run_user_scripts_when_superuser`; Wireshark 4.4 (Debian 13) ships no
init.lua, so as root it skips the script without a word. The test guests run
as root: there tshark runs as the user nobody, with a home folder of its own
holding a copy of the script, and reads the capture from its stdin (the
tests' temporary folders are private to root). Elsewhere it runs as it is.

`run` checks, once per session, that the dissector's protocol is registered
in the tshark it starts, so that no test can pass without the dissector."""
import atexit
import os
import pwd
import shutil
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LUA = os.path.join(ROOT, "tools", "wireshark", "vartel.lua")
UNPRIVILEGED_USER = "nobody"

_home = None  # the unprivileged user's home, made on first use
_checked = False


def _as_user():
    """(preexec function, env, script path) for one tshark run."""
    global _home
    if os.geteuid() != 0:
        return None, None, LUA
    user = pwd.getpwnam(UNPRIVILEGED_USER)
    if _home is None:
        _home = tempfile.mkdtemp(prefix="tshark-home-")
        atexit.register(shutil.rmtree, _home, True)
        shutil.copy(LUA, os.path.join(_home, "vartel.lua"))
        for path in (_home, os.path.join(_home, "vartel.lua")):
            os.chown(path, user.pw_uid, user.pw_gid)

    def drop():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)

    env = dict(os.environ, HOME=_home, XDG_CONFIG_HOME=os.path.join(_home, ".config"))
    return drop, env, os.path.join(_home, "vartel.lua")


def _tshark(args, stdin, timeout):
    drop, env, lua = _as_user()
    # (-G must come first)
    return subprocess.run(["tshark"] + list(args) + ["-X", "lua_script:" + lua], stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, preexec_fn=drop, env=env, timeout=timeout)


def run(capture, args, timeout=300):
    """tshark -r CAPTURE ARGS... with the dissector; a CompletedProcess with
    text stdout and stderr (the caller checks returncode)."""
    global _checked
    if not _checked:
        r = _tshark(["-G", "protocols"], subprocess.DEVNULL, timeout)
        names = {line.split("\t")[2] for line in r.stdout.splitlines() if line.count("\t") >= 2}
        assert r.returncode == 0 and "vartel" in names, (
            "tshark did not load %s (exit %d): %s" % (LUA, r.returncode, r.stderr))
        _checked = True
    with open(str(capture), "rb") as fh:
        return _tshark(["-r", "-"] + list(args), fh, timeout)
