"""`vartel wireshark`: the package holds the committed dissector, and
`--install` puts it where tshark loads it for a user whose HOME is a fresh
folder; a different file there is kept unless --force. No bus needed."""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

from vartel.cli import wireshark

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LUA = os.path.join(ROOT, "tools", "wireshark", "vartel.lua")
PY = [sys.executable, "-m", "vartel", "wireshark"]


def vartel(home, *args):
    env = dict(os.environ, HOME=str(home))
    return subprocess.run(PY + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, timeout=120)


def read(path):
    with open(str(path), "rb") as fh:
        return fh.read()


def test_the_package_holds_the_committed_dissector(tmp_path):
    r = vartel(tmp_path)
    assert r.returncode == 0, r.stderr
    assert read(r.stdout.strip()) == read(LUA)


def test_path_is_the_personal_lua_plugin_folder(tmp_path):
    r = vartel(tmp_path, "--path")
    assert r.returncode == 0 and r.stdout == "%s/.local/lib/wireshark/plugins/vartel.lua\n" % tmp_path
    assert not (tmp_path / ".local").exists()  # --path writes nothing


def test_windows_takes_appdata(monkeypatch):
    monkeypatch.setenv("APPDATA", "/users/a/AppData/Roaming")
    assert wireshark.plugin_folder("win32") == os.path.join("/users/a/AppData/Roaming",
                                                            "Wireshark", "plugins")


def test_install_keeps_a_different_file_unless_forced(tmp_path):
    dest = tmp_path / ".local" / "lib" / "wireshark" / "plugins" / "vartel.lua"
    steps = [
        (["--install"], 0, "installed"),
        (["--install"], 0, "unchanged"),
        (["--uninstall"], 0, "removed"),
        (["--uninstall"], 0, "absent"),
    ]
    for argv, rc, word in steps:
        r = vartel(tmp_path, *argv)
        assert (r.returncode, word) == (rc, r.stderr.split()[1]), (argv, r.stderr)
    dest.write_text("-- someone's older dissector\n")
    for argv in (["--install"], ["--uninstall"]):
        r = vartel(tmp_path, *argv)
        assert r.returncode == 1 and "--force" in r.stderr, r.stderr
        assert dest.read_text() == "-- someone's older dissector\n"
    r = vartel(tmp_path, "--install", "--force")
    assert r.returncode == 0 and "replaced" in r.stderr and read(dest) == read(LUA)
    assert not list(dest.parent.glob("*.partial"))


def test_dir_names_another_folder(tmp_path):
    r = vartel(tmp_path / "home", "--install", "--dir", str(tmp_path / "plugins"))
    assert r.returncode == 0, r.stderr
    assert read(tmp_path / "plugins" / "vartel.lua") == read(LUA)
    assert not (tmp_path / "home").exists()


@pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark not installed")
def test_tshark_loads_the_installed_dissector():
    """Installed into a fresh HOME, tshark (run by that HOME's user: as
    root Wireshark runs no personal Lua plugin) lists it among its plugins
    and registers its protocol; before the install it does not."""
    home = tempfile.mkdtemp(prefix="wireshark-home-")
    try:
        drop = None
        if os.geteuid() == 0:
            user = pwd.getpwnam("nobody")

            def drop():
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)

        def tshark(what):
            if drop is not None:
                for top, dirs, files in os.walk(home):
                    for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                        os.chown(name, user.pw_uid, user.pw_gid)
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
            # (tshark is no program of ours: the sanitizer build's preload
            # would only slow it down to a standstill)
            for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
                env.pop(name, None)
            r = subprocess.run(["tshark", "-G", what], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, universal_newlines=True, env=env,
                               preexec_fn=drop, cwd="/", timeout=300)
            assert r.returncode == 0, r.stderr
            return r.stdout

        assert "vartel" not in tshark("protocols").split()
        r = vartel(home, "--install")
        assert r.returncode == 0, r.stderr
        installed = os.path.join(home, ".local", "lib", "wireshark", "plugins", "vartel.lua")
        plugins = [line.split("\t") for line in tshark("plugins").splitlines()]
        assert [p[0] for p in plugins if p[-1] == installed] == ["vartel.lua"]
        assert "vartel" in tshark("protocols").split()
    finally:
        shutil.rmtree(home, ignore_errors=True)
