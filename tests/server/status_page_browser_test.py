"""The status page in a real browser: Debian's chromium, headless, loads the
page from the running server while a handheld is mid-exchange and its closed
documents wait in the outbox, and the page as rendered (the DOM after its
script ran, not the HTML sent) shows the device, its step and the waiting
documents; a title holding markup shows as text. Once at a desktop width and
once at a phone's; a screenshot of each is left in the output folder.

Run: status_page_browser_test.py --server PATH/handheld-server --gen PATH/hs_gen
     --out FOLDER [--chromium PATH]   (else $HS_CHROMIUM, else chromium on PATH)
"""

import argparse
import asyncio
import html
import json
import os
import re
import shutil
import sys
import tempfile
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import hs_peer  # noqa: E402
from hs_peer import Handheld, Server  # noqa: E402

ARGS = None
# A title as a hostile device or a careless edit could leave it.
TITLE = '<img src=x onerror="document.title=\'pwned\'">Склад 1'
SIZES = {"desktop": (1280, 900), "phone": (390, 844)}
# The page polls every two seconds; this lets it render and poll again.
VIRTUAL_TIME_MS = 5000


def find_chromium():
    for candidate in (ARGS.chromium, os.environ.get("HS_CHROMIUM"), shutil.which("chromium"),
                      shutil.which("chromium-browser")):
        if candidate and Path(candidate).exists():
            return candidate
    raise RuntimeError("chromium not found: install it (./scripts/setup.sh --tests), "
                       "or name it with --chromium or HS_CHROMIUM")


class StatusPageInBrowser(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="hs-browser-"))
        self.server = None

    def tearDown(self):
        if self.server:
            if not self._outcome.success:
                print("--- server output (tail) ---\n" + self.server.output()[-5000:], file=sys.stderr)
            self.server.remove()
        shutil.rmtree(self.scratch, ignore_errors=True)

    async def chromium(self, width, height, *what):
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.scratch)
        command = [find_chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile, f"--window-size={width},{height}",
                   f"--virtual-time-budget={VIRTUAL_TIME_MS}"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")  # chromium refuses to run as root with its sandbox
        command += [*what, f"http://127.0.0.1:{self.server.port}/"]
        proc = await asyncio.create_subprocess_exec(*command, stdout=asyncio.subprocess.PIPE,
                                                    stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(proc.communicate(), 120)
        self.assertEqual(0, proc.returncode, err.decode("utf-8", "replace")[-3000:])
        return out.decode("utf-8")

    def status(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.server.port}/status.json", timeout=10) as answer:
            return json.loads(answer.read())

    async def status_until(self, done):
        for _ in range(500):
            status = await asyncio.to_thread(self.status)
            if done(status):
                return status
            await asyncio.sleep(0.02)
        self.fail("status.json never showed it: " + json.dumps(status)[:2000])

    async def test_page_shows_the_exchange_and_the_waiting_documents(self):
        db = hs_peer.make_db(ARGS.gen, self.scratch / "hh.db",
                             ["--goods", "20", "--closed-docs", "3", "--open-docs", "1", "--lines", "2", "--seed", "5"])
        self.server = Server(ARGS.server, {
            "server": {"sync-format": {"type": "api"}},
            "equipment": {"handhelds": {"dev-1": {"ip": "127.0.0.1", "port": 1, "deviceId": "dev-1",
                                                  "title": TITLE}}}})
        self.server.start()
        hh = Handheld("dev-1", db)
        await hh.connect(self.server.port)
        await hh.welcomed()
        release = asyncio.Event()

        async def hold_upload(peer, command):
            if command["command"] == "createFile":
                await release.wait()

        hh.on_command = hold_upload
        await hh.start()
        exchange = asyncio.create_task(hh.serve(timeout=300))
        await self.status_until(lambda s: any(h["deviceId"] == "dev-1" and h["step"] == "createFile"
                                              for h in s["connections"]["handhelds"]))

        for name, (width, height) in SIZES.items():
            with self.subTest(name):
                dom = await self.chromium(width, height, "--dump-dom")
                row = re.search(r'<tbody id="connections-rows">(.*?)</tbody>', dom, re.S)
                self.assertIsNotNone(row, dom[:3000])
                cells = [html.unescape(re.sub(r"<[^>]+>", "", c))
                         for c in re.findall(r"<td[^>]*>(.*?)</td>", row.group(1), re.S)]
                self.assertEqual(["dev-1", TITLE, "127.0.0.1"], cells[:3])
                self.assertIn('<span class="step">createFile</span>', row.group(1))
                self.assertRegex(dom, r'<b id="outbox-documents">3</b>')
                self.assertIn("api: 3", dom)
                # The title's markup is text: no element came of it, its script never ran.
                self.assertNotIn("<img", dom)
                self.assertIn("<title>handheld-server status</title>", dom)
                shot = Path(ARGS.out) / f"status_page_{name}.png"
                shot.unlink(missing_ok=True)
                await self.chromium(width, height, f"--screenshot={shot}")
                self.assertGreater(shot.stat().st_size, 10000)
                # PNG header: width and height of the image as shown.
                header = shot.read_bytes()[:24]
                self.assertEqual(b"\x89PNG", header[:4])
                self.assertEqual(width, int.from_bytes(header[16:20], "big"))

        release.set()
        await exchange
        # The device's reply to the last step ends the exchange on the server's side a moment later.
        await self.status_until(lambda s: s["today"]["finished"] == 1)
        await hh.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--gen", required=True)
    parser.add_argument("--out", required=True, help="folder for the screenshots")
    parser.add_argument("--chromium", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
