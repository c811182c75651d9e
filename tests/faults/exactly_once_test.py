"""Every document closed on a handheld reaches the accounting side exactly
once, whatever breaks the exchange: the server killed (SIGKILL) at every
step, killed or stopped (SIGTERM) while the cleaned database goes back, the
connection dropped by the handheld during that upload, an upload part the
handheld refuses to write.

Three handhelds exchange at once in every round, each with closed documents
of its own. After the fault, and a restart in the same folder where the
server died, each exchanges again with the database it still holds: one
whose cleaned copy never arrived brings the same closed documents back,
and the server must take them out again without delivering them twice.
The accounting side takes what it was given once the server is back and
again after the exchanges; every title it takes must be one a handheld
closed, taken once, and none may be missing.

One mode per run, as settings.json's server.sync-format gives it:
  json      the orders file, goods/orders_out.json
  separate  one file per document, goods/{Type}/out/{title}.json
  txt       a text file per document through an export template,
            goods/{Type}/out/{title}.txt
  api       "upload" messages to a management client on /api

Run: exactly_once_test.py --server PATH/handheld-server --gen PATH/hs_gen
         --mode json|separate|txt|api [--seed N]
"""

import argparse
import asyncio
import json
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import unittest
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import hs_peer  # noqa: E402
from hs_peer import Handheld, Manager, Server  # noqa: E402

import websockets  # noqa: E402

ARGS = None
# Commands of an exchange of a small database (one upload part), in order.
EXCHANGE = ["beginExchange", "copyFile", "openFile", "readFile", "closeFile", "removeFile", "createFile",
            "writeFile", "closeFile", "copyFile", "removeFile", "stopExchange"]
# Where the modes other than json lose the server (positions in EXCHANGE):
# the pull, the synchronisation (it runs once the pulled copy is removed),
# the upload's start and its part, the closing of the pushed file, the
# copy into place, the last step.
SHORT_STEPS = [3, 5, 6, 7, 8, 9, 11]
SMALL_DB_ARGS = ["--goods", "30", "--closed-docs", "3", "--open-docs", "1", "--lines", "3", "--cells", "3",
                 "--users", "2", "--seed", "5"]
# About 2.2 MB: the cleaned copy goes back in three writeFile parts.
BIG_DB_ARGS = ["--goods", "10000", "--closed-docs", "5", "--open-docs", "1", "--lines", "10", "--seed", "7"]
HANDHELDS = 3
# Generous for a sanitizer build on a busy machine; nothing here waits for
# it unless something hangs.
EXCHANGE_TIMEOUT = 60

MODE_SETTINGS = {
    "json": {},
    "separate": {"server": {"sync-format": {"separate_out": True}}},
    "txt": {"server": {"sync-format": {"type": "txt", "encoding": "utf-8"},
                       "templates": {"out": {"main": {"template": "$barcode;$quantity", "file_name": "{}.txt"}}}}},
    "api": {"server": {"sync-format": {"type": "api"}}},
}

KILL, TERM, DROP, REFUSE = "SIGKILL", "SIGTERM", "dropped connection", "refused write"


@dataclass(frozen=True)
class Fault:
    action: str
    command: str       # the command that brings it
    nth: int = 1       # at its nth arrival in the exchange
    after: bool = False  # a moment (up to 20 ms) after the handheld answered, rather than before

    @property
    def server_dies(self):
        return self.action in (KILL, TERM)

    def __str__(self):
        when = "after the answer" if self.after else "before the answer"
        return f"{self.action} at {self.command} #{self.nth}, {when}"


class Faulted(Exception):
    """The test broke the exchange on purpose."""


def already_delivered(output, title, device):
    pattern = (rf"Document {re.escape(title)} \([^)]*\) from {re.escape(device)} was already delivered "
               rf"in session \S+ at [^;\n]+; not delivered again")
    return re.search(pattern, output) is not None


class Uploads:
    """What a management client receives: the documents of each "upload"
    message and the status numbers."""

    def __init__(self, manager):
        self.manager = manager
        self.messages = []
        self.statuses = []
        self.closed = False

    async def listen(self):
        try:
            while True:
                message = json.loads(await self.manager.read(timeout=2 * EXCHANGE_TIMEOUT))
                if message.get("action") == "upload" and "orders" in message:
                    self.messages.append(message["orders"] or [])
                elif "message_id" in message:
                    self.statuses.append(message["message_id"])
        except websockets.ConnectionClosed:
            self.closed = True

    async def until(self, condition, timeout=EXCHANGE_TIMEOUT):
        deadline = asyncio.get_running_loop().time() + timeout
        while not condition() and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.02)
        return condition()

    def titles(self):
        """The titles of each message, in the order they came."""
        return [[order.get("title") for order in orders] for orders in self.messages]


class ExactlyOnce(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.mode = ARGS.mode
        cls.scratch = Path(tempfile.mkdtemp(prefix="hs-exactly-once-"))
        cls.rng = random.Random(ARGS.seed)
        cls.small = hs_peer.make_db(ARGS.gen, cls.scratch / "small.db", SMALL_DB_ARGS)
        cls.big = hs_peer.make_db(ARGS.gen, cls.scratch / "big.db", BIG_DB_ARGS)
        cls.parts = None
        cls.round_number = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.server = None
        self.probes = []
        self.failed = False
        self.taken = Counter()  # every title the accounting side took, by count
        self.expected = set()
        self.batches = 0
        self.round_taken = []
        self.clients = []
        self.collection = Path(tempfile.mkdtemp(prefix="taken-", dir=self.scratch))

    async def asyncSetUp(self):
        asyncio.get_running_loop().set_debug(False)

    def tearDown(self):
        for server in [self.server] + self.probes:
            if server is None:
                continue
            if self.failed or not self._outcome.success:
                print(f"--- server output (tail), {self.mode} mode ---\n" + server.output()[-6000:], file=sys.stderr)
            server.remove()

    # The server, its handhelds and the accounting side.

    def start_server(self):
        self.server = Server(ARGS.server, MODE_SETTINGS[self.mode])
        self.server.start()
        self.handhelds = [Handheld(f"hh-{i}", b"") for i in range(1, HANDHELDS + 1)]

    async def upload_parts(self):
        """Parts in which the big database's cleaned copy goes back, as a
        first exchange shows them."""
        if type(self).parts is None:
            server = Server(ARGS.server, MODE_SETTINGS[self.mode])
            self.probes.append(server)
            server.start()
            hh = Handheld("hh-probe", self.big)
            outcomes, _ = await self.exchange(server, [hh])
            await self.let_clients_go()
            self.assertEqual(["done"], outcomes)
            await hh.close()
            type(self).parts = hh.command_names().count("writeFile")
        self.assertGreaterEqual(self.parts, 3, "the big database should go back in three parts at least")
        return self.parts

    def arm(self, server, hh, fault):
        """Brings `fault` when the handheld meets its command."""
        seen = Counter()

        def due(command):
            return command["command"] == fault.command and seen[fault.command] == fault.nth

        async def strike():
            if fault.after:
                await asyncio.sleep(self.rng.uniform(0, 0.02))
            if fault.server_dies:
                server.kill(signal.SIGKILL if fault.action == KILL else signal.SIGTERM)
                if server.wait(30) is None:
                    raise AssertionError(f"the server did not end after {fault.action}")
            elif fault.action == DROP:
                hh.abort()
                hh.ws = None
            elif fault.action == REFUSE:
                await hh.ws.send(hs_peer.message_text({"success": False, "error": "disk full"}))
                # The handheld lets go of the file it was writing.
                hh.open_name = hh.create_name = hh.create_text = ""
            raise Faulted()

        def on_command(_, command):
            seen[command["command"]] += 1
            if due(command) and not fault.after:
                return strike()

        def after_reply(_, command):
            if due(command) and fault.after:
                return strike()

        hh.on_command, hh.after_reply = on_command, after_reply

    async def exchange(self, server, handhelds, fault=None):
        """Every handheld exchanges at once: started by itself in the file
        modes, by a management client's sync request in api mode. Returns
        what became of each, "done", "faulted" (the fault was its own) or
        "cut" (the server went under it), and the titles of each "upload"
        message the management client received."""
        for hh in handhelds:
            if hh.ws is None or hh.ws.closed:
                await hh.connect(server.port)
                if self.mode == "api":
                    await hh.welcomed()

        async def one(hh, run):
            try:
                await run(timeout=EXCHANGE_TIMEOUT)
                return "done"
            except Faulted:
                return "faulted"
            except websockets.ConnectionClosed:
                return "cut"
            finally:
                hh.on_command = hh.after_reply = None

        if self.mode != "api":
            return list(await asyncio.gather(*(one(hh, hh.run_exchange) for hh in handhelds))), []

        manager = Manager()
        await manager.connect(server.port)
        uploads = Uploads(manager)
        listening = asyncio.ensure_future(uploads.listen())
        await manager.send({"action": "sync_handhelds", "server_data": {}})
        outcomes = list(await asyncio.gather(*(one(hh, hh.serve) for hh in handhelds)))
        if fault and fault.server_dies:
            # Whatever arrived before the server went counts.
            await asyncio.wait_for(listening, 30)
        else:
            if fault is None:
                # Status 6 follows the last exchange's upload.
                arrived = await uploads.until(lambda: 6 in uploads.statuses)
            else:
                # The dropped exchange never ends, so no status 6 is sure to
                # come: one upload for each exchange that ended, the refused
                # one among them.
                ended = outcomes.count("done") + (1 if fault.action == REFUSE else 0)
                arrived = await uploads.until(lambda: len(uploads.messages) >= ended)
            self.assertTrue(arrived, f"the management client got {len(uploads.messages)} uploads and the "
                                     f"statuses {uploads.statuses} after the exchanges {outcomes}")
        # The client stays until the round is over: whatever the server
        # still sends it is delivered too.
        self.clients.append((uploads, listening, len(uploads.messages)))
        return outcomes, uploads.titles()

    async def let_clients_go(self):
        """Closes the round's management clients; the titles of what they
        received since the exchange they asked for returned."""
        late = []
        for uploads, listening, seen in self.clients:
            listening.cancel()
            await uploads.manager.close()
            late += uploads.titles()[seen:]
        self.clients = []
        return late

    def take(self, titles):
        self.taken.update(titles)
        self.round_taken += titles

    def take_uploads(self, messages):
        for titles in messages:
            self.take(titles)

    async def outbox_drained(self, timeout=20):
        deadline = asyncio.get_running_loop().time() + timeout
        while self.server.outbox_entries() and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.05)
        return self.server.outbox_entries()

    def take_files(self):
        """The accounting side takes the output files, as it would: the
        orders file renamed away (the server starts a new one), each
        per-document or text file moved out of its folder."""
        goods = self.server.goods
        self.batches += 1
        odd = []
        if self.mode == "json":
            path = goods / "orders_out.json"
            if path.exists():
                taken = self.collection / f"orders_out-{self.batches}.json"
                os.replace(path, taken)
                self.take([d.get("title") for d in json.loads(taken.read_bytes().decode("windows-1251"))])
            return odd
        suffix = ".json" if self.mode == "separate" else ".txt"
        for path in sorted(goods.glob("*/out/*")):
            taken = self.collection / f"{self.batches}-{path.parent.parent.name}-{path.name}"
            os.replace(path, taken)
            if path.suffix != suffix:
                odd.append(str(path.relative_to(goods)))
                continue
            title = path.stem
            if self.mode == "separate":
                title = json.loads(taken.read_bytes().decode("windows-1251")).get("title")
                if title != path.stem:
                    odd.append(f"{path.relative_to(goods)} holds {title}")
            self.take([title])
        return odd

    async def settle(self):
        """The file modes: once the outbox is empty, the accounting side
        takes the files. What is odd about them."""
        if self.mode == "api":
            return []
        left = await self.outbox_drained()
        odd = [f"outbox entries still waiting: {left}"] if left else []
        return odd + self.take_files()

    # One round: the fault, the server back, the exchange again.

    async def run_round(self, fault, db):
        type(self).round_number += 1
        number = self.round_number
        name = f"{self.mode} mode, round {number} ({fault or 'no fault'})"
        server = self.server
        if not server.running():  # an earlier round failed half-way
            server.start()
        await self.let_clients_go()  # and those it left
        self.round_taken = []
        titles = []
        for i, hh in enumerate(self.handhelds, 1):
            hh.files["DataBase.db"] = hs_peer.retitle_closed(db, self.scratch, f"R{number}H{i}")
            titles += hs_peer.closed_titles(hh.files["DataBase.db"], self.scratch)
            hh.commands.clear()
        self.expected.update(titles)
        start = len(server.output())

        victim = self.handhelds[0]
        if fault:
            self.arm(server, victim, fault)
        outcomes, before = await self.exchange(server, self.handhelds, fault)
        self.take_uploads(before)
        waiting = 0
        if fault and fault.server_dies:
            self.assertFalse(server.running(), f"{name}: the fault did not come")
            server.start()
            waiting = len(server.outbox_entries())
            # Every handheld finds its connection gone, whether or not it
            # has noticed yet.
            for hh in self.handhelds:
                hh.abort()
                hh.ws = None
        else:
            self.assertTrue(server.running(), f"{name}: the server did not stay up")
            expected = ["faulted" if fault else "done"] + ["done"] * (HANDHELDS - 1)
            self.assertEqual(expected, outcomes, f"{name}: the exchanges")
        odd = await self.settle()

        # Each handheld again, with the database it holds. One that got the
        # cleaned copy's first command knows the server had its documents
        # safe; if it still holds them, the server must say it delivered
        # them already.
        brought_back = {}
        for hh in self.handhelds:
            held = hs_peer.closed_titles(hh.files["DataBase.db"], self.scratch)
            if "createFile" in hh.command_names() and held:
                brought_back[hh.device_id] = held
            if self.mode == "api" and hh.ws is None and fault and not fault.server_dies:
                # The management client's request goes to every connected
                # handheld: the server must have seen the old connection go.
                gone = f"Deleting socket {hs_peer.HOST} {hh.session_id()}"
                self.assertTrue(await server.wait_output(gone, start=start), f"{name}: no '{gone}'")
            hh.commands.clear()
        again = len(server.output())
        outcomes, after = await self.exchange(server, self.handhelds)
        self.take_uploads(after)
        self.assertEqual(["done"] * HANDHELDS, outcomes, f"{name}: the exchanges after the fault")
        for hh in self.handhelds:
            self.assertEqual("stopExchange", hh.command_names()[-1], f"{name}: {hh.device_id}")
            self.assertEqual([], hs_peer.closed_titles(hh.files["DataBase.db"], self.scratch),
                             f"{name}: {hh.device_id} still holds closed documents")
        odd += await self.settle()
        if self.mode == "api":
            left = await self.outbox_drained()
            if left:
                odd.append(f"outbox entries still waiting: {left}")
            self.take_uploads(await self.let_clients_go())
        # The one repeat the server owns up to: a management client is sent
        # an outbox entry, and the entry goes once the whole message is on
        # the socket; killed in that moment, the server sends it again, to
        # the next client. Only the last message the client got before the
        # kill can be that one, and it can come again only as a waiting
        # entry, the first messages of the next sync request.
        in_the_moment = set()
        if fault and fault.action == KILL and before and waiting:
            resent = {t for message in after[:waiting] for t in message}
            in_the_moment = {t for t in before[-1] if t in resent}
        self.check(name, titles, brought_back, start, again, odd, in_the_moment)

    def check(self, name, titles, brought_back, start, again, odd, in_the_moment):
        lost = sorted(t for t in titles if self.taken[t] == 0)
        duplicated = {t: self.taken[t] for t in sorted(set(titles) | set(self.round_taken)) if self.taken[t] > 1}
        repeated = sorted(t for t in duplicated if t in in_the_moment and duplicated[t] == 2)
        if repeated:
            print(f"{name}: killed in the moment of sending, so sent again to the next management client: "
                  f"{repeated}", file=sys.stderr)
            for t in repeated:
                del duplicated[t]
        unknown = sorted({str(t) for t in self.round_taken if t not in self.expected})
        output = self.server.output()[again:]
        not_logged = sorted(t for device, held in brought_back.items() for t in held
                            if not already_delivered(output, t, device))
        problems = []
        if lost:
            problems.append(f"{len(lost)} of {len(titles)} lost: {lost}")
        if duplicated:
            problems.append(f"{len(duplicated)} duplicated (title: times taken): {duplicated}")
        if unknown:
            problems.append(f"taken but never closed: {unknown}")
        if not_logged:
            problems.append(f"brought back but not logged as already delivered: {not_logged}")
        problems += odd
        if not problems:
            return
        self.failed = True
        keys = ("already delivered", "outbox", "orders file", "Unable", "error", "Ошибка", "WEBSOCKET", "fail")
        lines = [line[:300] for line in self.server.output()[start:].splitlines() if any(k in line for k in keys)]
        print(f"--- {name}: server lines of the round ---\n" + "\n".join(lines[-80:]), file=sys.stderr)
        self.fail(f"{name}: " + "; ".join(problems))

    async def rounds(self, plan):
        self.start_server()
        for fault, db in plan:
            with self.subTest(fault=str(fault or "none")):
                await self.run_round(fault, db)

    # The faults.

    async def test_exchanges_without_faults_deliver_each_document_once(self):
        await self.rounds([(None, self.small), (None, self.big)])

    async def test_server_killed_at_each_step_of_the_exchange(self):
        steps = range(len(EXCHANGE)) if self.mode == "json" else SHORT_STEPS
        await self.rounds([(Fault(KILL, EXCHANGE[i], EXCHANGE[:i + 1].count(EXCHANGE[i]), after), self.small)
                           for i in steps for after in (False, True)])

    async def test_server_killed_at_each_upload_part(self):
        parts = await self.upload_parts()
        await self.rounds([(Fault(KILL, "writeFile", n, after), self.big)
                           for n in (1, 2, parts) for after in (False, True)])

    async def test_server_stopped_at_the_first_upload_part(self):
        await self.rounds([(Fault(TERM, "writeFile", 1), self.big)])

    async def test_connection_dropped_at_each_upload_part(self):
        parts = await self.upload_parts()
        await self.rounds([(Fault(DROP, "writeFile", n), self.big) for n in (1, 2, parts)])

    async def test_refused_upload_part(self):
        parts = await self.upload_parts()
        await self.rounds([(Fault(REFUSE, "writeFile", n), self.big) for n in (1, parts)])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--gen", required=True)
    parser.add_argument("--mode", required=True, choices=sorted(MODE_SETTINGS))
    parser.add_argument("--seed", type=int, default=None)
    ARGS, rest = parser.parse_known_args()
    if ARGS.seed is None:
        ARGS.seed = random.randrange(1 << 30)
    print(f"exactly_once_test mode {ARGS.mode} seed {ARGS.seed}", flush=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
