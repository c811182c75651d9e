"""The service installation: packaging/install.sh laid out in a temporary
root, the unit it writes checked by systemd-analyze there, the installed
server started the way the service starts it (its folder as working
directory, no console), and an upgrade over a server that has run.

Run: install_test.py --server PATH/handheld-server --script PATH/install.sh
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ARGS = None
UNIT = "etc/systemd/system/handheld-server.service"
DEFAULT_PREFIX = "/opt/handheld-server"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unit_entries(text):
    """The unit's Key=value lines, a key written more than once keeping every value."""
    entries = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            entries.setdefault(key, []).append(value)
    return entries


class Install(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="hs-install-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def install(self, *args, exe=None, check=True):
        run = subprocess.run([ARGS.script, "--root", str(self.root), "--exe", exe or ARGS.server, *args],
                             capture_output=True, text=True, timeout=60)
        if check:
            self.assertEqual(0, run.returncode, run.stdout + run.stderr)
        return run

    def verify(self):
        """systemd-analyze verify on the unit as installed, inside the root. The
        unit's dependencies (the standard targets) are copied in from the
        system; the root's own files are what is checked."""
        analyze = shutil.which("systemd-analyze")
        self.assertIsNotNone(analyze, "systemd-analyze not found: scripts/setup.sh installs the package systemd")
        system_units = self.root / "usr/lib/systemd/system"
        system_units.mkdir(parents=True, exist_ok=True)
        for target in Path("/usr/lib/systemd/system").glob("*.target"):
            if not (system_units / target.name).exists():
                shutil.copy(target, system_units / target.name, follow_symlinks=True)
        # What the unit that reports a given-up restart runs.
        (self.root / "usr/bin").mkdir(parents=True, exist_ok=True)
        shutil.copy(shutil.which("echo"), self.root / "usr/bin/echo")
        return subprocess.run([analyze, "verify", "--root", str(self.root), "handheld-server.service",
                               "handheld-server-gave-up.service"],
                              capture_output=True, text=True, timeout=60)

    def test_first_install_lays_out_a_unit_that_verifies(self):
        for prefix in (None, "/srv/warehouse/hs"):
            with self.subTest(prefix=prefix):
                shutil.rmtree(self.root)
                self.root.mkdir()
                port = free_port()
                self.install("--ip", "192.168.10.5", "--port", str(port), *(("--prefix", prefix) if prefix else ()))
                folder = prefix or DEFAULT_PREFIX
                dest = self.root / folder.lstrip("/")

                exe = dest / "handheld-server"
                self.assertTrue(os.access(exe, os.X_OK))
                self.assertEqual(Path(ARGS.server).read_bytes(), exe.read_bytes())
                self.assertTrue((dest / "log").is_dir())
                self.assertTrue((dest / "goods").is_dir())
                self.assertEqual({"server": {"connection": {"ip": "192.168.10.5", "port": str(port)}}},
                                 json.loads((dest / "settings.json").read_text()))
                # It may hold the management token.
                self.assertEqual(0o600, (dest / "settings.json").stat().st_mode & 0o777)
                self.assertEqual({"inited": True}, json.loads((dest / "state.json").read_text()))

                text = (self.root / UNIT).read_text()
                self.assertNotRegex(text, r"@[A-Z]+@")
                unit = unit_entries(text)
                self.assertEqual([f"{folder}/handheld-server"], unit["ExecStart"])
                self.assertEqual([folder], unit["WorkingDirectory"])
                self.assertEqual([folder], unit["ReadWritePaths"])
                self.assertEqual([f"{folder}/handheld-server"], unit["ReadOnlyPaths"])
                self.assertEqual(["handheld-server"], unit["User"])
                self.assertEqual(["15 2"], unit["SuccessExitStatus"])
                # Back after any end systemd did not ask for, exit status 0 included;
                # a line in the journal once it gives up.
                self.assertEqual(["always"], unit["Restart"])
                self.assertEqual(["network-online.target"], unit["After"])
                self.assertEqual(["handheld-server-gave-up.service"], unit["OnFailure"])
                gave_up = unit_entries((self.root / "etc/systemd/system/handheld-server-gave-up.service").read_text())
                self.assertEqual(["handheld-server"], gave_up["User"])
                self.assertIn("is not restarted again", gave_up["ExecStart"][0])

                verified = self.verify()
                self.assertEqual(0, verified.returncode, verified.stdout + verified.stderr)
                self.assertEqual("", verified.stdout + verified.stderr)

        # The check does look inside the root: without the executable it fails.
        exe.unlink()
        verified = self.verify()
        self.assertNotEqual(0, verified.returncode)
        self.assertIn("handheld-server", verified.stderr)

    def test_installed_server_starts_without_a_console_and_stops_cleanly_on_sigterm(self):
        port = free_port()
        self.install("--ip", "127.0.0.1", "--port", str(port))
        dest = self.root / DEFAULT_PREFIX.lstrip("/")
        console = open(self.root / "console.txt", "w+b")
        self.addCleanup(console.close)
        # As the unit runs it: the install folder as working directory, no input.
        server = subprocess.Popen([str(dest / "handheld-server")], cwd=dest, stdin=subprocess.DEVNULL,
                                  stdout=console, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        deadline = time.monotonic() + 20
        listening = False
        while not listening and time.monotonic() < deadline and server.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                listening = True
            except OSError:
                time.sleep(0.05)
        console.seek(0)
        self.assertTrue(listening, console.read().decode(errors="replace"))
        server.send_signal(signal.SIGTERM)
        self.assertEqual(15, server.wait(20))

        console.seek(0)
        output = console.read().decode(errors="replace")
        self.assertNotIn("Input server", output)
        self.assertIn("All done, quit.", (dest / "log" / "log.log").read_text())
        self.assertTrue((dest / "goods" / "backup").is_dir())
        state = json.loads((dest / "state.json").read_text())
        self.assertTrue(state["inited"])
        self.assertIn("finished_ts", state)

    def test_without_the_installed_state_a_service_start_says_how_to_set_up_and_creates_nothing(self):
        self.install("--ip", "127.0.0.1", "--port", str(free_port()))
        dest = self.root / DEFAULT_PREFIX.lstrip("/")
        (dest / "state.json").unlink()
        before = sorted(p.relative_to(dest) for p in dest.rglob("*"))
        run = subprocess.run([str(dest / "handheld-server")], cwd=dest, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=20)
        self.assertEqual(1, run.returncode)
        lines = [line for line in run.stdout.splitlines() if line.strip()]
        self.assertEqual(1, len(lines), run.stdout + run.stderr)
        self.assertIn("has no console to ask for its address and port: run it once from a terminal in " + str(dest),
                      lines[0])
        self.assertIn("packaging/install.sh --ip", lines[0])
        self.assertNotIn("Input server", run.stdout)
        # No questions asked, so nothing of a first start: no state, no data folders.
        self.assertFalse((dest / "state.json").exists())
        self.assertFalse((dest / "goods" / "backup").exists())
        self.assertEqual(before, sorted(p.relative_to(dest) for p in dest.rglob("*")))

    def test_upgrade_keeps_settings_state_log_and_data(self):
        self.install("--ip", "127.0.0.1", "--port", "3100")
        dest = self.root / DEFAULT_PREFIX.lstrip("/")
        # What a server that has run leaves behind.
        settings = {"equipment": {"handhelds": {"dev-1": {"deviceId": "dev-1", "ip": "10.0.0.7", "port": 4000}}},
                    "server": {"connection": {"ip": "10.0.0.2", "port": 3200}}}
        (dest / "settings.json").write_text(json.dumps(settings, indent=4, sort_keys=True))
        state = {"finished_ts": "2026-01-02 10:00:00", "inited": True, "ran_ts": "2026-01-02 09:00:00"}
        (dest / "state.json").write_text(json.dumps(state, indent=4, sort_keys=True))
        (dest / "goods" / "outbox").mkdir()
        (dest / "goods" / "outbox" / "waiting.json").write_text("[]")
        (dest / "goods" / "goods.json").write_text('{"goods": []}')
        (dest / "log" / "log.log").write_text("old lines\n")
        (self.root / UNIT).write_text("[Service]\nExecStart=/stale\n")
        new_exe = self.root / "new-server"
        new_exe.write_bytes(b"#!/bin/sh\necho new build\n")
        new_exe.chmod(0o755)

        run = self.install("--ip", "127.0.0.1", "--port", "3300", exe=str(new_exe))
        self.assertIn("settings.json is kept", run.stdout)

        self.assertEqual(settings, json.loads((dest / "settings.json").read_text()))
        self.assertEqual(state, json.loads((dest / "state.json").read_text()))
        self.assertEqual("[]", (dest / "goods" / "outbox" / "waiting.json").read_text())
        self.assertEqual('{"goods": []}', (dest / "goods" / "goods.json").read_text())
        self.assertEqual("old lines\n", (dest / "log" / "log.log").read_text())
        self.assertEqual(new_exe.read_bytes(), (dest / "handheld-server").read_bytes())
        self.assertEqual([], [p.name for p in dest.iterdir() if p.name.endswith(".new")])
        self.assertEqual([f"{DEFAULT_PREFIX}/handheld-server"],
                         unit_entries((self.root / UNIT).read_text())["ExecStart"])

    def test_first_install_without_usable_answers_lays_out_nothing(self):
        cases = [
            ([], "give --ip"),
            (["--ip", "::1"], "IPv4"),
            (["--ip", "192.168.1.300"], "IPv4"),
            (["--ip", "192.168.1.5", "--port", "0"], "--port"),
            (["--ip", "192.168.1.5", "--port", "70000"], "--port"),
            (["--ip", "192.168.1.5", "--port", "3 000"], "--port"),
            (["--ip", "192.168.1.5", "--prefix", "opt/relative"], "--prefix"),
            (["--ip", "192.168.1.5", "--prefix", "/home/someone/hs"], "home"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                run = self.install(*args, check=False)
                self.assertNotEqual(0, run.returncode)
                self.assertIn(reason, run.stderr)
                self.assertEqual([], list(self.root.iterdir()))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--script", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
