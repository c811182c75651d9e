"""TLS beside plain connections on the server's port, through the server
executable with certificates this test makes with `openssl req`: wss:// on
"/api" and on a handheld path while plain ws:// runs on the same port; the
status page over https:// to curl and to headless chromium; what
server.tls.required_for refuses over plain connections; the wake-up's wss://
address; a certificate renewed while the server runs; files that stop the
start; a garbage ClientHello and handshakes that stall.

Run: tls_test.py --server PATH/handheld-server --gen PATH/hs_gen [--chromium PATH]
"""

import argparse
import asyncio
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import hs_peer  # noqa: E402
from hs_peer import HOST, Handheld, Manager, Server  # noqa: E402

ARGS = None


def make_certificate(folder, name, common_name="127.0.0.1"):
    """A self-signed certificate for 127.0.0.1 and its key, as the README
    tells a site to make one: (certificate path, key path)."""
    cert, key = Path(folder) / f"{name}.crt", Path(folder) / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "825",
                    "-subj", f"/CN={common_name}", "-addext", f"subjectAltName=IP:{HOST}",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def client_context(cert):
    return ssl.create_default_context(cafile=str(cert))


def tls_settings(cert, key, **extra):
    return {"server": {"tls": {"certificate": str(cert), "key": str(key), **extra}}}


def raw_exchange(port, data, tls=None):
    """Sends `data` (over TLS when `tls` is a context) and reads until the
    server closes, or to the end of the head of a 101: the answer as text."""
    with socket.create_connection((HOST, port), timeout=10) as plain, \
            (tls.wrap_socket(plain, server_hostname=HOST) if tls else plain) as conn:
        conn.sendall(data)
        answer = b""
        try:
            while chunk := conn.recv(65536):
                answer += chunk
                if answer.startswith(b"HTTP/1.1 101") and b"\r\n\r\n" in answer:
                    break
        except (ssl.SSLError, ConnectionResetError):
            pass
        return answer.decode("utf-8", "replace")


def upgrade_request(path):
    return (f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def status_request(path="/"):
    return f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode()


def closed_by_server(port, data, wait):
    """Connects, sends `data`, then waits up to `wait` seconds for the
    server to end the connection: True when it did."""
    with socket.create_connection((HOST, port), timeout=wait) as conn:
        conn.sendall(data)
        try:
            while conn.recv(4096):
                pass
        except socket.timeout:
            return False
        except ConnectionResetError:
            pass
        return True


def client_hello():
    """The first flight of a real TLS client, to send and then fall silent."""
    context = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname=HOST)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def peer_certificate(ws):
    return ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)


def pem_der(cert):
    return ssl.PEM_cert_to_DER_cert(Path(cert).read_text())


class TlsOnThePort(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        # unittest runs the loop in debug mode, which reports every slow step.
        asyncio.get_running_loop().set_debug(False)

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="hs-tls-"))
        self.cert, self.key = make_certificate(self.scratch, "site")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            if not self._outcome.success:
                print("--- server output (tail) ---\n" + server.output()[-5000:], file=sys.stderr)
            server.remove()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def server(self, settings, env=None):
        server = Server(ARGS.server, settings)
        self.servers.append(server)
        saved = dict(os.environ)
        os.environ.update(env or {})
        try:
            server.start()
        finally:
            os.environ.clear()
            os.environ.update(saved)
        return server

    async def test_wss_on_api_and_a_handheld_path_beside_plain_ws(self):
        db = hs_peer.make_db(ARGS.gen, self.scratch / "hh.db",
                             ["--goods", "2000", "--closed-docs", "2", "--open-docs", "1", "--lines", "3", "--seed", "3"])
        server = self.server(tls_settings(self.cert, self.key))
        tls = client_context(self.cert)
        secure_hh, plain_hh = Handheld("hh-tls", db), Handheld("hh-plain", db)
        await secure_hh.connect(server.port, tls)
        await plain_hh.connect(server.port)
        manager = Manager()
        await manager.connect(server.port, tls)
        self.assertEqual(pem_der(self.cert), peer_certificate(manager.ws))
        self.assertIsNone(plain_hh.ws.transport.get_extra_info("ssl_object"))
        for hh in (secure_hh, plain_hh):
            await hh.welcomed()
        # Both exchanges at once, the database over TLS and in clear.
        await asyncio.gather(secure_hh.run_exchange(60), plain_hh.run_exchange(60))
        self.assertEqual(secure_hh.command_names(), plain_hh.command_names())
        self.assertIn("stopExchange", secure_hh.command_names())
        reply = json.loads(await manager.request({"action": "no_such_action"}))
        self.assertIn("action", reply)
        for peer in (secure_hh, plain_hh, manager):
            await peer.close()

    async def test_status_page_over_https_to_curl_and_chromium(self):
        server = self.server(tls_settings(self.cert, self.key))
        curl = subprocess.run(["curl", "-sS", "--cacert", str(self.cert), "--max-time", "20",
                               f"https://{HOST}:{server.port}/status.json"], capture_output=True, text=True)
        self.assertEqual(0, curl.returncode, curl.stderr)
        self.assertIn("today", json.loads(curl.stdout))
        # The same page in clear beside it, as nothing requires TLS.
        self.assertIn("200 OK", raw_exchange(server.port, status_request("/status.json")))

        chromium = ARGS.chromium or os.environ.get("HS_CHROMIUM") or shutil.which("chromium")
        if not chromium:
            self.skipTest("chromium not installed")
        command = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--ignore-certificate-errors",
                   "--user-data-dir=" + str(self.scratch / "profile"), "--virtual-time-budget=3000", "--dump-dom"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        command.append(f"https://{HOST}:{server.port}/")
        proc = await asyncio.create_subprocess_exec(*command, stdout=asyncio.subprocess.PIPE,
                                                    stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(proc.communicate(), 120)
        self.assertEqual(0, proc.returncode, err.decode("utf-8", "replace")[-3000:])
        dom = out.decode("utf-8")
        self.assertIn("<title>handheld-server status</title>", dom)
        # Its script ran and fetched status.json over the same TLS port.
        self.assertRegex(dom, r'id="state" class="">updated \d')

    async def test_required_for_refuses_plain_requests_and_serves_them_over_tls(self):
        tls = client_context(self.cert)
        cases = [  # required_for, what is asked, request, the line of a refusal (None: served)
            (["api", "status", "handhelds"], "/api", upgrade_request("/api"), "use wss:// for /api"),
            (["api", "status", "handhelds"], "/tsd/x", upgrade_request("/tsd/x"), "use wss:// for handhelds"),
            (["api", "status", "handhelds"], "/", status_request("/"), "use https:// for the status page"),
            (["handhelds"], "/api", upgrade_request("/api"), None),
            (["handhelds"], "/", status_request("/"), None),
            (["api"], "/tsd/x", upgrade_request("/tsd/x"), None),
            (["status"], "/status.json", status_request("/status.json"), "use https:// for the status page"),
        ]
        servers = {}
        for required, target, request, refusal in cases:
            with self.subTest(required=required, target=target):
                key = tuple(required)
                if key not in servers:
                    servers[key] = self.server(tls_settings(self.cert, self.key, required_for=required))
                port = servers[key].port
                plain = raw_exchange(port, request)
                if refusal:
                    self.assertTrue(plain.startswith("HTTP/1.1 403 Forbidden"), plain[:300])
                    self.assertIn("Only over TLS (server.tls.required_for): " + refusal + ".", plain)
                else:
                    self.assertNotIn("403", plain.split("\r\n")[0])
                # Over TLS it is always served.
                secure = raw_exchange(port, request, tls)
                self.assertRegex(secure.split("\r\n")[0], r"^HTTP/1.1 (101|200)", secure[:300])

    async def test_wakeup_names_wss_when_handhelds_use_tls(self):
        for handhelds, scheme in ((True, "wss"), (False, "ws")):
            with self.subTest(handhelds=handhelds):
                listener = socket.create_server((HOST, 0))
                listener.settimeout(20)
                settings = tls_settings(self.cert, self.key, handhelds=handhelds)
                settings["equipment"] = {"handhelds": {"a": {"ip": HOST, "port": listener.getsockname()[1]}}}
                server = self.server(settings)
                conn, _ = listener.accept()
                with conn, listener:
                    conn.settimeout(20)
                    request = json.loads(conn.recv(4096).decode().splitlines()[0])
                    conn.sendall(b'{"result": "ok"}\n')
                self.assertEqual(f"{scheme}://{HOST}:{server.port}", request["address"])

    async def test_renewed_certificate_is_taken_by_new_connections(self):
        # The files are looked at every 200 ms here, not once a minute.
        server = self.server(tls_settings(self.cert, self.key), {"HS_TLS_RELOAD_INTERVAL_MS": "200"})
        tls_old = client_context(self.cert)
        old = Manager()
        await old.connect(server.port, tls_old)
        self.assertEqual(pem_der(self.cert), peer_certificate(old.ws))

        renewed_cert, renewed_key = make_certificate(self.scratch, "renewed")
        for source, target in ((renewed_key, self.key), (renewed_cert, self.cert)):
            shutil.copy(source, str(target) + ".new")
            os.replace(str(target) + ".new", target)
        tls_new = client_context(renewed_cert)
        seen = None
        for _ in range(100):
            fresh = Manager()
            await fresh.connect(server.port, _any_certificate())
            seen = peer_certificate(fresh.ws)
            await fresh.close()
            if seen == pem_der(renewed_cert):
                break
            await asyncio.sleep(0.1)
        self.assertEqual(pem_der(renewed_cert), seen)
        fresh = Manager()
        await fresh.connect(server.port, tls_new)  # verified against the new certificate
        await fresh.close()
        # The connection made before keeps its certificate and goes on.
        self.assertIn("action", json.loads(await old.request({"action": "no_such_action"})))
        self.assertIn("TLS certificate and key read again", server.output())

        # A renewal that cannot be read keeps the certificate in use.
        mark = len(server.output())
        Path(self.cert).write_text("not a certificate\n")
        self.assertTrue(await self.warned(server, mark))
        fresh = Manager()
        await fresh.connect(server.port, tls_new)
        await fresh.close()
        await old.close()

    async def warned(self, server, mark):
        for _ in range(100):
            probe = Manager()
            await probe.connect(server.port, _any_certificate())
            await probe.close()
            if "TLS certificate and key kept as they were" in server.output()[mark:]:
                return True
            await asyncio.sleep(0.1)
        return False

    async def test_broken_files_stop_the_start_naming_the_key(self):
        other_cert, other_key = make_certificate(self.scratch, "other")
        not_pem = self.scratch / "not.pem"
        not_pem.write_text("SECRET-NOT-A-KEY\n")
        folder = self.scratch / "a-folder.pem"
        folder.mkdir()
        missing = self.scratch / "missing.pem"
        cases = [  # tls settings, key named in the failure
            ({"certificate": str(missing), "key": str(self.key)}, "server.tls.certificate"),
            ({"certificate": str(self.cert), "key": str(missing)}, "server.tls.key"),
            ({"certificate": str(self.cert), "key": str(folder)}, "server.tls.key"),
            ({"certificate": str(not_pem), "key": str(self.key)}, "server.tls.certificate"),
            ({"certificate": str(self.cert), "key": str(not_pem)}, "server.tls.key"),
            ({"certificate": str(self.cert), "key": str(other_key)}, "server.tls.key"),
            ({"certificate": str(self.cert)}, "server.tls.key"),
            ({"key": str(self.key)}, "server.tls.certificate"),
            ({"required_for": ["api"]}, "server.tls.required_for"),
            ({"certificate": str(self.cert), "key": str(self.key), "required_for": ["everything"]},
             "server.tls.required_for"),
        ]
        if os.geteuid() != 0:  # root reads any file
            unreadable = self.scratch / "unreadable.key"
            shutil.copy(self.key, unreadable)
            unreadable.chmod(0)
            cases.append(({"certificate": str(self.cert), "key": str(unreadable)}, "server.tls.key"))
        secrets = [line for key in (self.key, other_key) for line in Path(key).read_text().splitlines()
                   if "PRIVATE KEY" not in line] + ["SECRET-NOT-A-KEY"]
        for tls, named in cases:
            with self.subTest(tls=tls):
                server = Server(ARGS.server, {"server": {"tls": tls}})
                self.servers.append(server)
                run = subprocess.run([str(server.exe)], cwd=server.dir, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=30)
                out = run.stdout + run.stderr
                self.assertEqual(1, run.returncode, out)
                self.assertIn("Start-up failed: " + named + ":", out)
                for secret in secrets:
                    self.assertNotIn(secret, out)
                log = "".join(p.read_text("utf-8", "replace") for p in server.dir.rglob("*.log*"))
                for secret in secrets:
                    self.assertNotIn(secret, log)

    async def test_garbage_and_stalled_handshakes_are_cut_at_the_handshake_deadline(self):
        settings = tls_settings(self.cert, self.key)
        settings["server"]["connection"] = {"ip": HOST, "handshake_timeout": 1}
        server = self.server(settings)
        cases = [  # what is sent, then nothing more
            ("garbage ClientHello", b"\x16\x03\x01" + b"\xff\x00junk" * 40),
            ("one byte of a TLS record", b"\x16"),
            ("a real ClientHello", client_hello()),
            ("half a plain request", b"GET / HTTP/1.1\r\n"),
        ]
        # Each is let go well before the 30 s a default deadline would
        # take, and the server serves TLS and plain connections after them.
        for name, data in cases:
            with self.subTest(name):
                self.assertTrue(closed_by_server(server.port, data, 15))
        stalled = [socket.create_connection((HOST, server.port)) for _ in range(20)]
        for conn in stalled:
            conn.sendall(b"\x16")
        manager = Manager()
        await manager.connect(server.port, client_context(self.cert))
        await manager.close()
        self.assertIn("200 OK", raw_exchange(server.port, status_request("/status.json")))
        for conn in stalled:
            conn.settimeout(15)
            self.assertEqual(b"", conn.recv(10))
            conn.close()


def _any_certificate():
    """A client that takes whatever certificate the server shows, to see
    which one it is."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--gen", required=True)
    parser.add_argument("--chromium", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
