"""Faults the warehouse PC meets: the server killed (SIGKILL) at every step of
an exchange, a data folder that turns read-only, a full disk. After each one
the server's files still parse and, once the fault is gone and the handhelds
have retried, every document closed on a handheld has reached the accounting
side at least once.

Run: crash_test.py --server PATH/handheld-server --gen PATH/hs_gen [--seed N]
"""

import argparse
import asyncio
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import hs_peer  # noqa: E402
from hs_peer import Handheld, Manager, Server  # noqa: E402

import websockets  # noqa: E402

ARGS = None
# Commands of an exchange of a small database (one upload part), in order.
EXCHANGE = ["beginExchange", "copyFile", "openFile", "readFile", "closeFile", "removeFile", "createFile",
            "writeFile", "closeFile", "copyFile", "removeFile", "stopExchange"]
SMALL_DB_ARGS = ["--goods", "30", "--closed-docs", "2", "--open-docs", "1", "--lines", "3", "--cells", "3",
                 "--users", "2"]


class Killed(Exception):
    """The test killed the server under a handheld's feet."""


def parse_server_files(case, server):
    """settings.json, state.json and the orders file, each whole."""
    for name in ("settings.json", "state.json"):
        try:
            json.loads((server.dir / name).read_text())
        except ValueError as e:
            case.fail(f"{name} does not parse: {e}")
    try:
        return server.orders_file_documents()
    except ValueError as e:
        case.fail(f"orders file does not parse: {e}")


def mount_tmpfs(path, size):
    """A small file system of our own at `path`; False where the machine does
    not allow it (no root, no mount rights in the container)."""
    path.mkdir(parents=True, exist_ok=True)
    if os.geteuid() != 0 or not shutil.which("mount"):
        return False
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)], capture_output=True)
    return r.returncode == 0


def remount(path, mode):
    subprocess.run(["mount", "-o", f"remount,{mode}", str(path)], check=True)


def umount(path):
    subprocess.run(["umount", "-l", str(path)], capture_output=True)


class Faults(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="hs-faults-"))
        cls.rng = random.Random(ARGS.seed)
        cls.db = hs_peer.make_db(ARGS.gen, cls.scratch / "small.db", SMALL_DB_ARGS + ["--seed", "5"])
        cls.rounds = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.servers = []
        self.mounts = []

    async def asyncSetUp(self):
        asyncio.get_running_loop().set_debug(False)

    def tearDown(self):
        for server in self.servers:
            if not self._outcome.success:
                print("--- server output (tail) ---\n" + server.output()[-6000:], file=sys.stderr)
            server.stop()
        for path in self.mounts:
            umount(path)
        for server in self.servers:
            server.remove()

    def server(self, settings=None):
        server = Server(ARGS.server, settings)
        self.servers.append(server)
        return server

    def fresh_db(self, tag):
        """The small database with closed documents no other round has."""
        type(self).rounds += 1
        db = hs_peer.retitle_closed(self.db, self.scratch, f"{tag}-{self.rounds}")
        return db, hs_peer.closed_titles(db, self.scratch)

    async def delivered_to_files(self, server, titles, timeout=15):
        """Waits until every title is in the orders file; the titles missing then."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            missing = set(titles) - {d.get("title") for d in parse_server_files(self, server)}
            if not missing or asyncio.get_running_loop().time() > deadline:
                return missing
            await asyncio.sleep(0.05)

    def kill_hooks(self, server, hh, at, after_reply):
        """Kills the server once command number `at` of the exchange has come:
        before the handheld answers it, or a random moment (up to 20 ms) after
        the answer went, while the server works on it."""
        seen = [0]

        async def kill():
            if after_reply:
                await asyncio.sleep(self.rng.uniform(0, 0.02))
            server.kill(signal.SIGKILL)
            server.wait(10)
            raise Killed()

        def on_command(_, command):
            seen[0] += 1
            if seen[0] == at + 1 and not after_reply:
                return kill()

        def on_reply(_, command):
            if seen[0] == at + 1 and after_reply:
                return kill()

        hh.on_command, hh.after_reply = on_command, on_reply

    async def run_until_killed(self, hh, exchange):
        try:
            await exchange
        except (Killed, websockets.ConnectionClosed):
            pass
        hh.on_command = hh.after_reply = None

    async def test_api_upload_cut_by_a_kill_goes_to_the_next_client(self):
        # Enough documents that the upload cannot all sit in the socket
        # buffers of a client that has stopped reading.
        db = hs_peer.make_db(ARGS.gen, self.scratch / "many.db",
                             ["--goods", "200", "--closed-docs", "6000", "--lines", "16", "--seed", "8"])
        closed = hs_peer.closed_titles(db, self.scratch)
        server = self.server({"server": {"sync-format": {"type": "api"}}})
        server.start()
        hh = Handheld("hh-slow-client", db)
        await hh.connect(server.port)
        await hh.welcomed()
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect((hs_peer.HOST, server.port))
        slow = await websockets.connect(f"ws://{hs_peer.HOST}:{server.port}/api", sock=sock,
                                        max_size=hs_peer.MAX_MESSAGE, ping_interval=None)
        while json.loads(await asyncio.wait_for(slow.recv(), 10)).get("message_id") != 1:
            pass
        await slow.send(hs_peer.message_text({"action": "sync_handhelds", "server_data": {}}))
        slow.transport.pause_reading()
        await hh.serve(timeout=30)
        # The exchange is over and the upload is on its way to a client that
        # does not read: the server dies before it could all go.
        self.assertTrue(await server.wait_output("Sending on server WEBSOCKET"))
        await asyncio.sleep(0.2)
        server.kill(signal.SIGKILL)
        server.wait(10)
        slow.transport.abort()

        server.start()
        manager = Manager()
        await manager.connect(server.port)
        await manager.send({"action": "sync_handhelds", "accepted_handhelds": ["nobody"], "server_data": {}})
        received = set()
        while True:
            message = json.loads(await manager.read(timeout=30))
            if message.get("action") == "upload":
                received.update(o["title"] for o in message["orders"])
            if message.get("message_id") == 5:
                break
        await manager.close()
        self.assertEqual(set(), set(closed) - received)

    async def outbox_drained(self, server, timeout=10):
        """Waits until no entry waits in the outbox; the entries left then."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            left = [n for n in os.listdir(server.goods / "outbox") if n.endswith(".json")]
            if not left or asyncio.get_running_loop().time() > deadline:
                return left
            await asyncio.sleep(0.05)

    async def test_json_mode_server_killed_at_every_step_loses_no_document(self):
        server = self.server()
        server.start()
        expected = []
        # Each command of the exchange, killed before the answer, right after
        # it, and a little later; a second handheld exchanges meanwhile and
        # is cut wherever it happens to be.
        plan = [(at, after) for at in range(len(EXCHANGE)) for after in (False, True, True)]
        for at, after in plan:
            with self.subTest(command=EXCHANGE[at], index=at, after_reply=after):
                handhelds = []
                for name in ("hh-crash", "hh-beside"):
                    db, titles = self.fresh_db("J")
                    expected += titles
                    handhelds.append(Handheld(name, db))
                    await handhelds[-1].connect(server.port)
                self.kill_hooks(server, handhelds[0], at, after)
                await asyncio.gather(*(self.run_until_killed(hh, hh.run_exchange(timeout=20)) for hh in handhelds))
                self.assertFalse(server.running(), "the kill did not come")
                parse_server_files(self, server)

                server.start()
                for hh in handhelds:
                    hh.commands.clear()
                    await hh.connect(server.port)
                await asyncio.gather(*(hh.run_exchange(timeout=20) for hh in handhelds))
                for hh in handhelds:
                    await hh.close()
                    self.assertEqual(EXCHANGE, hh.command_names())
                self.assertEqual(set(), await self.delivered_to_files(server, expected))
                self.assertEqual([], await self.outbox_drained(server))

    async def test_api_mode_server_killed_at_every_step_loses_no_document(self):
        server = self.server({"server": {"sync-format": {"type": "api"}}})
        server.start()
        received = set()

        async def collect(manager, until_status):
            """Upload titles until status 6 (or the connection's end)."""
            try:
                while True:
                    message = json.loads(await manager.read(timeout=30))
                    if message.get("action") == "upload" and message.get("orders"):
                        received.update(o["title"] for o in message["orders"])
                    if until_status and message.get("message_id") == 6:
                        return
            except websockets.ConnectionClosed:
                if until_status:
                    raise

        expected = []
        for at in range(len(EXCHANGE)):
            after = at % 2 == 1
            with self.subTest(command=EXCHANGE[at], index=at, after_reply=after):
                db, titles = self.fresh_db("A")
                expected += titles
                hh = Handheld("hh-api", db)
                await hh.connect(server.port)
                await hh.welcomed()
                manager = Manager()
                await manager.connect(server.port)
                await manager.send({"action": "sync_handhelds", "server_data": {}})
                self.kill_hooks(server, hh, at, after)
                listening = asyncio.ensure_future(collect(manager, False))
                await self.run_until_killed(hh, hh.serve(timeout=20))
                await asyncio.wait_for(listening, 10)
                parse_server_files(self, server)

                # After the restart the handheld is back first; the client's
                # sync request gets what the outbox kept, then the exchange.
                server.start()
                hh.commands.clear()
                await hh.connect(server.port)
                await hh.welcomed()
                manager = Manager()
                await manager.connect(server.port)
                await manager.send({"action": "sync_handhelds", "server_data": {}})
                listening = asyncio.ensure_future(collect(manager, True))
                await hh.serve(timeout=20)
                await asyncio.wait_for(listening, 20)
                await hh.close()
                await manager.close()
                self.assertEqual(EXCHANGE, hh.command_names())
                self.assertEqual(set(), set(expected) - received)
                self.assertEqual([], await self.outbox_drained(server))

    async def disk_fault_round(self, server, count, prepare, mend, tag, expect_log):
        """`count` handhelds exchange one after another, `prepare`(i, handheld)
        setting up the fault for each: each exchange ends somehow, the server
        stays up and says why. Then `mend` and a restart: each handheld retries
        and nothing of what they closed is missing."""
        handhelds, expected = [], []
        for i in range(count):
            db, titles = self.fresh_db(tag)
            expected += titles
            handhelds.append(Handheld(f"hh-{tag}-{i}", db))
        start = len(server.output())
        for i, hh in enumerate(handhelds):
            prepare(i, hh)
            await hh.connect(server.port)
            try:
                await hh.run_exchange(timeout=20)
            except websockets.ConnectionClosed:
                pass
            hh.on_command = None
            await hh.close()
            self.assertTrue(server.running(), server.output()[start:])
        self.assertTrue(await server.wait_output(expect_log, start=start), server.output()[start:])
        mend()
        # Whatever the orders writer gave up on waits in the outbox for the
        # next start.
        server.stop()
        server.start()
        for hh in handhelds:
            hh.commands.clear()
            await hh.connect(server.port)
            await hh.run_exchange(timeout=20)
            await hh.close()
        self.assertEqual(set(), await self.delivered_to_files(server, expected))
        parse_server_files(self, server)

    async def test_read_only_data_folder_is_reported_and_loses_nothing_once_writable(self):
        server = self.server()
        if mount_tmpfs(server.goods, "64m"):
            self.mounts.append(server.goods)

            def read_only(on):
                remount(server.goods, "ro" if on else "rw")
        elif os.geteuid() != 0:
            def read_only(on):
                server.goods.chmod(0o555 if on else 0o755)
        else:
            self.skipTest("root without mount rights: nothing makes a folder read-only for it")
        server.start()
        # The folder turns read-only at a different moment of each exchange:
        # before it starts, when the database is to arrive, and once the
        # documents are out and the cleaned copy is to go back.
        steps = [None, "readFile", "createFile"]

        def prepare(i, hh):
            read_only(steps[i] is None)
            if steps[i] is not None:
                def on_command(_, command, step=steps[i]):
                    if command["command"] == step:
                        read_only(True)
                hh.on_command = on_command

        await self.disk_fault_round(server, len(steps), prepare, lambda: read_only(False), "RO",
                                    "Read-only file system" if self.mounts else "Permission denied")

    async def test_full_disk_is_reported_and_loses_nothing_once_space_is_back(self):
        server = self.server()
        filler = None
        if mount_tmpfs(server.goods, "2m"):
            self.mounts.append(server.goods)
            filler = server.goods / "filler.bin"
        else:
            # No mount here: a file-size limit stands in for the full disk.
            import resource

            def limit():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (len(self.db) // 2, len(self.db) // 2))
            server.preexec = limit
        server.start()
        db_size = len(self.db)
        # Free space left: none, part of the copy, about one copy, a little more.
        free = [0, db_size // 2, db_size + 8192, 2 * db_size + 65536]

        def prepare(i, hh):
            if filler is None:
                return
            if filler.exists():
                filler.unlink()
            total = shutil.disk_usage(server.goods).free
            with open(filler, "wb") as f:
                f.write(b"\0" * max(0, total - free[i]))

        def mend():
            if filler is not None:
                filler.unlink(missing_ok=True)
            server.preexec = None

        await self.disk_fault_round(server, len(free), prepare, mend, "FULL",
                                    "No space left on device" if filler else "File too large")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--gen", required=True)
    parser.add_argument("--seed", type=int, default=None)
    ARGS, rest = parser.parse_known_args()
    if ARGS.seed is None:
        ARGS.seed = random.randrange(1 << 30)
    print(f"crash_test seed {ARGS.seed}", flush=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
