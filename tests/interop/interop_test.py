"""The server against a WebSocket client it did not write (python3-websockets):
one whole exchange with a large database, the management requests, and the
ways a connection ends. Texts are compared byte for byte with what a peer
that knows the protocol expects.

Run: interop_test.py --server PATH/handheld-server --gen PATH/hs_gen
"""

import argparse
import asyncio
import base64
import json
import math
import re
import shutil
import struct
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import hs_peer  # noqa: E402
from hs_peer import Handheld, Manager, Server, message_text  # noqa: E402

import websockets  # noqa: E402

ARGS = None
PART_SIZE = 1048576
WS_MAX_MESSAGE = 1024000000

# Own members of each command, in the order they travel.
COMMAND_MEMBERS = {
    "beginExchange": ["noRequest"], "copyFile": ["name", "dest"], "openFile": ["name"],
    "readFile": ["offset", "length"], "closeFile": [], "removeFile": ["name"],
    "createFile": ["name", "length"], "writeFile": ["offset", "data"], "stopExchange": ["name"],
}


def assert_server_text(case, text):
    """A text as the server writes it: parsing it and writing it again in the
    server's form gives the very same bytes (member order, ", " and ": ",
    \\uXXXX escapes with lower-case digits, nothing else escaped)."""
    case.assertTrue(text.isascii(), text[:200])
    case.assertEqual(text, message_text(json.loads(text)))


class Interop(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="hs-interop-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.servers = []

    async def asyncSetUp(self):
        # unittest runs the loop in debug mode, which reports every slow
        # step; parsing a database-sized message is one by design.
        asyncio.get_running_loop().set_debug(False)

    def tearDown(self):
        for server in self.servers:
            if not self._outcome.success:
                print("--- server output (tail) ---\n" + server.output()[-5000:], file=sys.stderr)
            server.remove()

    def server(self, settings=None):
        server = Server(ARGS.server, settings)
        self.servers.append(server)
        server.start()
        return server

    async def greeted(self, peer, path, count):
        """The first two messages of a connection: the users broadcast that
        counts it, then the welcome, both exactly as the server writes them."""
        users = await asyncio.wait_for(peer.ws.recv(), 10)
        welcome = await asyncio.wait_for(peer.ws.recv(), 10)
        session = json.loads(users)["session"]
        self.assertRegex(session["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        device = None if path == "/api" else path.split("/")[2]
        self.assertEqual(users, '{"action": "users", "session": {"id": "%s", "deviceId": %s, "path": "%s"}, '
                                '"count": %d, "keep_conn": true}'
                         % (session["id"], json.dumps(device), path.split("/")[1], count))
        self.assertEqual(welcome, '{"action": "status", "session": %s, "message": '
                                  '"\\u041f\\u043e\\u0434\\u043a\\u043b\\u044e\\u0447\\u0435\\u043d\\u0438\\u0435 '
                                  '\\u043a \\u0441\\u0435\\u0440\\u0432\\u0435\\u0440\\u0443 '
                                  '\\u0443\\u0441\\u0442\\u0430\\u043d\\u043e\\u0432\\u043b\\u0435\\u043d\\u043e", '
                                  '"message_id": 1, "keep_conn": true}' % message_text(session))
        self.assertEqual("Подключение к серверу установлено", json.loads(welcome)["message"])
        return session

    async def test_api_exchange_of_a_large_database_in_one_read_reply(self):
        scratch = self.scratch
        db = hs_peer.make_db(ARGS.gen, scratch / "big.db",
                             ["--goods", "150000", "--serials", "500", "--packages", "1000", "--closed-docs", "3",
                              "--open-docs", "2", "--lines", "4", "--seed", "11"])
        # A title outside the Basic Multilingual Plane travels as a surrogate pair.
        db = hs_peer.retitle_closed(db, scratch, "Заказ 📦")
        self.assertGreater(len(db), 30 * 1024 * 1024)
        closed = hs_peer.closed_titles(db, scratch)
        incoming = scratch / "incoming"
        hs_peer.make_db(ARGS.gen, scratch / "unused.db",
                        ["--exchange-dir", str(incoming), "--in-goods", "6", "--in-orders", "2", "--in-lines", "2",
                         "--in-users", "1", "--in-cells", "1", "--goods", "150000", "--seed", "11"])
        server_data = {kind: json.loads((incoming / f"{kind}.json").read_text("utf-8"))
                       for kind in ("goods", "users", "cells")}
        server_data["orders"] = json.loads((incoming / "orders_in.json").read_text("utf-8"))

        server = self.server({"server": {"sync-format": {"type": "api"}}})
        hh = Handheld("hh-1", db)
        await hh.connect(server.port)
        await self.greeted(hh, "/tsd/hh-1", 1)
        manager = Manager()
        await manager.connect(server.port)
        manager_session = await self.greeted(manager, "/api", 2)
        await manager.send({"action": "sync_handhelds", "accepted_handhelds": ["hh-1"], "server_data": server_data})

        # The handheld sees the second connection counted, then the commands.
        await hh.serve(timeout=120)
        counts = [m["count"] for m in hh.others if m.get("action") == "users"]
        self.assertEqual([2], counts)
        for text in hh.raw:
            assert_server_text(self, text)
        for command in hh.commands:
            name = command["command"]
            self.assertEqual(["event", "id", "command", "session"] + COMMAND_MEMBERS[name] + ["keep_conn"],
                             list(command), name)
            self.assertEqual("serverData", command["event"])
            self.assertRegex(command["id"], r"^[0-9a-f-]{36}$")
            self.assertIs(True, command["keep_conn"])
        self.assertEqual(len(hh.commands), len({c["id"] for c in hh.commands}))
        begin = hh.commands[0]
        self.assertIs(True, begin["noRequest"])
        self.assertEqual(manager_session["id"], begin["session"]["server_ws_id"])
        self.assertEqual(server_data, begin["session"]["server_data"])
        self.assertIn(message_text(server_data["goods"][0]["title"]), next(t for t in hh.raw if t.startswith('{"event": "serverData"')))

        # The database went up whole in one readFile reply and came back in
        # parts of PART_SIZE base64 characters, the last one carrying the rest.
        create = next(c for c in hh.commands if c["command"] == "createFile")
        parts = [c for c in hh.commands if c["command"] == "writeFile"]
        length = create["length"]
        self.assertEqual(max(1, math.ceil(length / PART_SIZE)), len(parts))
        self.assertEqual([i * PART_SIZE for i in range(len(parts))], [p["offset"] for p in parts])
        self.assertTrue(all(len(p["data"]) == PART_SIZE for p in parts[:-1]))
        self.assertEqual(length, len(base64.b64decode("".join(p["data"] for p in parts))))
        self.assertEqual(["beginExchange", "copyFile", "openFile", "readFile", "closeFile", "removeFile",
                          "createFile"] + ["writeFile"] * len(parts) +
                         ["closeFile", "copyFile", "removeFile", "stopExchange"], hh.command_names())
        pushed = hh.files["DataBase.db"]
        self.assertEqual(length, len(pushed))
        self.assertNotIn("db.db", hh.files)
        self.assertEqual([(0,)], hs_peer.query(pushed, scratch, "SELECT count(*) FROM DOCUMENTS WHERE closed = 1"))
        for document in server_data["orders"]:
            self.assertEqual([(1,)], hs_peer.query(pushed, scratch, "SELECT count(*) FROM DOCUMENTS WHERE title = ?",
                                                   (document["title"],)))

        # The management client: the upload of the closed documents, then
        # status 6, exactly so.
        upload = await manager.read()
        assert_server_text(self, upload)
        self.assertIn('"title": "\\u0417\\u0430\\u043a\\u0430\\u0437 \\ud83d\\udce6-', upload)
        orders = json.loads(upload)["orders"]
        self.assertEqual(message_text({"action": "upload", "orders": orders, "keep_conn": True}), upload)
        self.assertEqual(sorted(closed), sorted(o["title"] for o in orders))
        for order in orders:
            self.assertEqual(["title", "type", "list"], list(order))
            for line in order["list"]:
                # sn, user and cell only when set; always in this order.
                self.assertEqual([k for k in ("barcode", "quantity", "sn", "user", "cell") if k in line], list(line))
                self.assertEqual(["barcode", "quantity"], list(line)[:2])
        self.assertEqual('{"action": "status", "message_id": 6, "keep_conn": false}', await manager.read())

        # The handheld identified itself: listed as recently seen.
        listing = await manager.request({"action": "get_handhelds"})
        self.assertEqual('{"action": "upload", "handhelds": [{"device_id": "hh-1", "ip": "127.0.0.1", "port": 4000, '
                         '"blocked": null, "recently_seen": true, "title": null}], "keep_conn": false}', listing)
        await hh.close()
        await manager.close()

    async def test_management_requests_get_their_exact_replies(self):
        server = self.server()
        manager = Manager()
        await manager.connect(server.port)
        await self.greeted(manager, "/api", 1)
        # Wake-ups of added handhelds go to a closed port on loopback.
        port = hs_peer.free_port()

        self.assertEqual('{"error": "server returned nothing", "keep_conn": false}',
                         await manager.request({"action": "get_handhelds"}))
        added = await manager.request({"action": "add_handheld", "ip": "127.0.0.1", "port": port})
        match = re.fullmatch(r'\{"action": "status", "message": "(.*)", "message_id": 9, "keep_conn": false\}', added)
        self.assertIsNotNone(match, added)
        text = json.loads(added)["message"]
        unbound = re.fullmatch(r"Добавлено устройство (unbound-[0-9a-f]{12}) 127\.0\.0\.1:%d" % port, text)
        self.assertIsNotNone(unbound, text)
        self.assertEqual(message_text(text)[1:-1], match.group(1))
        device = unbound.group(1)

        # The port as a text of digits names the same address.
        self.assertEqual(message_text({"action": "status", "message": f"Устройство 127.0.0.1:{port} уже существует",
                                       "message_id": 8, "keep_conn": False}),
                         await manager.request({"action": "add_handheld", "ip": "127.0.0.1", "port": f" {port} "}))
        self.assertEqual('{"action": "upload", "handhelds": [{"device_id": "%s", "ip": "127.0.0.1", "port": %d, '
                         '"blocked": null, "recently_seen": false, "title": null}], "keep_conn": false}'
                         % (device, port), await manager.request({"action": "get_handhelds"}))
        self.assertEqual('{"action": "status", "message_id": 7, "keep_conn": false}',
                         await manager.request({"action": "del_handheld", "id": device}))
        self.assertEqual('{"action": "upload", "handhelds": [{"device_id": "%s", "ip": "127.0.0.1", "port": %d, '
                         '"blocked": true, "recently_seen": false, "title": null}], "keep_conn": false}'
                         % (device, port), await manager.request({"action": "get_handhelds"}))
        self.assertEqual('{"action": "status", "message": "\\u043d\\u0435\\u0438\\u0437\\u0432\\u0435\\u0441\\u0442'
                         '\\u043d\\u043e\\u0435 \\u0441\\u043e\\u0431\\u044b\\u0442\\u0438\\u0435", "keep_conn": true}',
                         await manager.request({"action": "no_such_action"}))
        self.assertEqual('{"action": "status", "message_id": 5, "keep_conn": false}',
                         await manager.request({"action": "sync_handhelds", "server_data": {}}))
        # The table as saved: the blocked entry keeps only its four members.
        saved = json.loads((server.dir / "settings.json").read_text())
        self.assertEqual({"deviceId": device, "ip": "127.0.0.1", "port": port, "blocked": True},
                         saved["equipment"]["handhelds"][device])
        await manager.close()
        self.assertEqual(1000, manager.ws.close_code)

    async def test_connections_end_with_the_close_codes_a_peer_expects(self):
        server = self.server()
        watcher = Manager()
        await watcher.connect(server.port)
        await self.greeted(watcher, "/api", 1)

        async def closed_by_server(send):
            peer = Manager()
            await peer.connect(server.port)
            await self.greeted(peer, "/api", 2)
            self.assertIn('"count": 2', await watcher.read(skip_users=False))
            await send(peer.ws)
            with self.assertRaises(websockets.ConnectionClosed) as caught:
                while True:
                    await asyncio.wait_for(peer.ws.recv(), 10)
            # The others hear that the peer has gone.
            self.assertIn('"count": 1', await watcher.read(skip_users=False))
            return caught.exception.rcvd.code if caught.exception.rcvd else None

        cases = [
            ("not JSON", lambda ws: ws.send("{\"action\": "), 1000, "message is not JSON"),
            ("JSON but not an object", lambda ws: ws.send("[1, 2]"), 1000, "message is not a JSON object"),
            ("binary frame", lambda ws: ws.send(b"{}"), 1000, "binary frame received"),
        ]
        for name, send, code, logged in cases:
            with self.subTest(name):
                start = len(server.output())
                self.assertEqual(code, await closed_by_server(send))
                self.assertTrue(await server.wait_output("Websocket routine error " + logged, start=start),
                                server.output()[start:])

        # Too big: a frame header announcing one byte over the limit is
        # refused before any payload is read (sending a gigabyte from here
        # would only slow the test down).
        async def oversized(ws):
            header = bytes([0x81, 0x80 | 127]) + struct.pack("!Q", WS_MAX_MESSAGE + 1) + b"\x01\x02\x03\x04"
            ws.transport.write(header)

        start = len(server.output())
        self.assertEqual(1009, await closed_by_server(oversized))
        self.assertTrue(await server.wait_output("Websocket routine error message too big", start=start))

        # A peer that closes normally gets 1000 back, and the server logs no error.
        start = len(server.output())
        peer = Manager()
        await peer.connect(server.port)
        await self.greeted(peer, "/api", 2)
        self.assertIn('"count": 2', await watcher.read(skip_users=False))
        await peer.ws.close(1000)
        self.assertEqual(1000, peer.ws.close_code)
        self.assertIn('"count": 1', await watcher.read(skip_users=False))
        self.assertNotIn("routine error", server.output()[start:])

        # Through all that the server kept serving.
        self.assertEqual('{"error": "server returned nothing", "keep_conn": false}',
                         await watcher.request({"action": "get_handhelds"}))
        await watcher.close()
        self.assertTrue(server.running())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--gen", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
