"""The status page in a real browser: Debian's chromium, headless, loads the
page from the running server while a handheld is mid-exchange and its closed
documents wait in the outbox, and the page as rendered (the DOM after its
script ran, not the HTML sent) shows the device, its step and the waiting
documents; a title holding markup shows as text. Once at a desktop width and
once at a phone's; a screenshot of each is left in the output folder. Then a
server with everything wrong at once (a step held past stuck_after, the
orders file unreadable, documents waiting from two devices, a device that
said no, a warning repeated at each retry): the page says "Attention" and
what is wrong, and once the orders file is mended, that the writer
recovered; screenshots status_page_attention_desktop.png and _phone.png.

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

    async def chromium(self, width, height, *what, page="/"):
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.scratch)
        command = [find_chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile, f"--window-size={width},{height}",
                   f"--virtual-time-budget={VIRTUAL_TIME_MS}"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")  # chromium refuses to run as root with its sandbox
        command += [*what, f"http://127.0.0.1:{self.server.port}{page}"]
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
        self.fail("status.json never showed it: " + json.dumps(status)[:6000])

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
                # A step well within stuck_after and documents waiting a moment: nothing is wrong.
                self.assertIn('<span id="overall-state">OK</span>', dom)
                self.assertIn('<ul id="problems"></ul>', dom)
                self.assertNotIn("stuck", element(dom, "tbody", "connections-rows"))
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

    async def test_page_says_what_is_wrong_then_that_the_writer_recovered(self):
        base = hs_peer.make_db(ARGS.gen, self.scratch / "base.db",
                               ["--goods", "20", "--closed-docs", "2", "--open-docs", "1", "--lines", "2", "--seed", "9"])
        quiet = hs_peer.make_db(ARGS.gen, self.scratch / "quiet.db",
                                ["--goods", "20", "--closed-docs", "0", "--open-docs", "1", "--lines", "2", "--seed", "3"])
        table = {d: {"ip": "127.0.0.1", "port": 1, "deviceId": d} for d in ("dev-1", "dev-2", "dev-s", "dev-f")}
        table["dev-1"]["title"] = "Store one"
        self.server = Server(ARGS.server, {
            "server": {"sync-format": {"type": "json", "retry_interval": 1},
                       "status": {"stuck_after": 1, "outbox_after": 1}},
            "equipment": {"handhelds": table}})
        orders_file = self.server.goods / "orders_out.json"
        orders_file.parent.mkdir(parents=True, exist_ok=True)
        orders_file.write_text("{not json")  # the accounting side left it broken
        self.server.start()
        titles = {}
        for device in ("dev-1", "dev-2"):
            db = hs_peer.retitle_closed(base, self.scratch, device.upper())
            titles[device] = hs_peer.closed_titles(db, self.scratch)
            hh = Handheld(device, db)
            await hh.connect(self.server.port)
            await hh.run_exchange()
            await hh.close()

        # A device that says no to openFile, with its reason in a record.
        failing = Handheld("dev-f", quiet)
        await failing.connect(self.server.port)
        await failing.start()
        while (command := await failing.next_command())["command"] != "openFile":
            await failing.ws.send(hs_peer.message_text(failing.answer(command)))
        await failing.ws.send(hs_peer.message_text(
            {"success": False, "error": {"code": 28, "message": "No space <left> on device"}}))

        # A device that never finishes writing the database it received.
        held = Handheld("dev-s", quiet)
        await held.connect(self.server.port)
        release = asyncio.Event()

        async def hold_write(peer, command):
            if command["command"] == "writeFile":
                await release.wait()

        held.on_command = hold_write
        await held.start()
        exchange = asyncio.create_task(held.serve(timeout=300))

        everything = {"stuck_step", "orders_writer", "outbox", "handheld_failed"}
        status = await self.status_until(lambda s: {p["kind"] for p in s["problems"]} == everything and
                                         s["waiting"]["outbox"]["older_devices"] == ["dev-1", "dev-2"] and
                                         repeated(s)["count"] >= 3)
        self.assertEqual("attention", status["state"])
        stuck = next(p for p in status["problems"] if p["kind"] == "stuck_step")
        self.assertEqual(("dev-s", "writeFile"), (stuck["deviceId"], stuck["step"]))

        for name, (width, height) in SIZES.items():
            with self.subTest(name):
                dom = await self.chromium(width, height, "--dump-dom")
                self.assertIn('<span id="overall-state">Attention</span>', dom)
                problems = re.findall(r'<li data-kind="([a-z_]+)">(.*?)</li>', element(dom, "ul", "problems"))
                self.assertEqual(everything, {kind for kind, _ in problems})
                self.assertEqual(4, len(problems))
                texts = " ".join(html.unescape(text) for _, text in problems)
                for words in ("dev-s has been at step writeFile (the device is writing the database it received)",
                              "The orders file is not being written", "cannot be read",
                              "have waited in the outbox longer than 1 s", "from dev-1, dev-2",
                              "The last exchange of dev-f failed at step openFile", ": No space <left> on device"):
                    self.assertIn(words, texts)

                connections = element(dom, "tbody", "connections-rows")
                self.assertRegex(connections, r'<tr class="stuck-row">(?:(?!</tr>).)*>dev-s<(?:(?!</tr>).)*'
                                              r'<span class="step">writeFile</span><span class="stuck">stuck</span>'
                                              r'<span class="words">the device is writing the database it received'
                                              r'</span>')
                self.assertIn('<span class="failed">failing now</span>', element(dom, "dd", "writer-state"))

                outbox = rows(element(dom, "tbody", "outbox-rows"))
                self.assertEqual(4, len(outbox))
                self.assertEqual({(d, t) for d in titles for t in titles[d]}, {(r[0], r[1]) for r in outbox})
                for row in outbox:
                    self.assertRegex(row[3], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

                # The warning repeated at each retry: one line, counted, first and last time.
                log = element(dom, "ol", "log-lines")
                lines = re.findall(r"<li[^>]*>(.*?)</li>", log)
                waits = [line for line in lines if "closed documents wait in the outbox" in line]
                self.assertEqual(1, len(waits), log)
                count = re.search(r'<span class="count">×(\d+)</span>', waits[0])
                self.assertIsNotNone(count, waits[0])
                self.assertGreaterEqual(int(count.group(1)), 3)
                self.assertRegex(waits[0], r'<span class="when">\d{4}-\d\d-\d\d \d\d:\d\d:\d\d – '
                                           r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d </span>')
                # The device's reason as text, not its reply.
                self.assertIn("Error from the device: No space &lt;left&gt; on device", log)
                self.assertNotIn("&quot;success&quot;", log)
                self.assertNotIn('"success"', log)

                # The failed handheld first, its reason as text.
                handhelds = rows(element(dom, "tbody", "handhelds-rows"))
                self.assertEqual("dev-f", handhelds[0][0])
                self.assertIn("At step openFile (the device is opening the copy of its database): "
                              "No space <left> on device", handhelds[1][0])
                # One date format: no time anywhere in the log's own form.
                self.assertNotRegex(dom, r"\d\d\.\d\d\.\d{4}")

                shot = Path(ARGS.out) / f"status_page_attention_{name}.png"
                shot.unlink(missing_ok=True)
                await self.chromium(width, height, f"--screenshot={shot}")
                header = shot.read_bytes()[:24]
                self.assertEqual(b"\x89PNG", header[:4])
                self.assertEqual(width, int.from_bytes(header[16:20], "big"))

        # The filter box, filled from the address: only the rows it matches.
        dom = await self.chromium(*SIZES["desktop"], "--dump-dom", page="/#filter=DEV-2")
        self.assertEqual(["dev-2"], [row[0] for row in rows(element(dom, "tbody", "handhelds-rows"))])
        dom = await self.chromium(*SIZES["desktop"], "--dump-dom", page="/#filter=failed%20openFile")
        self.assertEqual("dev-f", rows(element(dom, "tbody", "handhelds-rows"))[0][0])
        dom = await self.chromium(*SIZES["desktop"], "--dump-dom", page="/#filter=nothing-like-it")
        self.assertIn("No handheld matches the filter.", element(dom, "tbody", "handhelds-rows"))

        # The accounting side mends the file: the next retry writes it.
        orders_file.write_text("[]")
        status = await self.status_until(lambda s: s["waiting"]["orders_writer"]["recovered"] is not None and
                                         not s["waiting"]["outbox"]["documents"])
        self.assertEqual({"stuck_step", "handheld_failed"}, {p["kind"] for p in status["problems"]})
        dom = await self.chromium(*SIZES["desktop"], "--dump-dom")
        self.assertIn('<span id="overall-state">Attention</span>', dom)
        self.assertRegex(element(dom, "dd", "writer-state"),
                         r'<span class="done">recovered at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d</span>')
        self.assertIn("Nothing waits in the outbox.", element(dom, "tbody", "outbox-rows"))
        self.assertEqual(2, len(re.findall(r"<li data-kind=", element(dom, "ul", "problems"))))

        release.set()
        await exchange
        await held.close()
        await failing.close()


def repeated(status):
    """The grouped log line of the documents waiting for the writer."""
    return max((line for line in status["log"] if "closed documents wait in the outbox" in line["text"]),
               key=lambda line: line["count"], default={"count": 0})


def element(dom, tag, element_id):
    """The inner HTML of the element with that id."""
    found = re.search(rf'<{tag} [^>]*id="{element_id}"[^>]*>(.*?)</{tag}>', dom, re.S)
    if not found:
        raise AssertionError(f"no <{tag} id={element_id}> in the page: {dom[:3000]}")
    return found.group(1)


def rows(tbody):
    """The cells' texts of each row."""
    return [[html.unescape(re.sub(r"<[^>]+>", "", c)) for c in re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)]
            for row in re.findall(r"<tr[^>]*>(.*?)</tr>", tbody, re.S)]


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
