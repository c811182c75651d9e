"""Peers of the server for the Python tests, built on Debian's python3-websockets
(a WebSocket implementation this project did not write): the server executable
in a folder of its own, a simulated handheld that answers the exchange commands,
and a management client on "/api". All traffic goes to 127.0.0.1.

Everything here is asyncio; one test drives one event loop.
"""

import asyncio
import base64
import json
import os
import random
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import websockets

HOST = "127.0.0.1"
# Database replies and the last upload part are far above the library's 1 MiB
# default; the server's own limit is what matters here.
MAX_MESSAGE = 256 * 1024 * 1024


def _ephemeral_ports_start():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port on 127.0.0.1 free a moment ago, below the system's ephemeral
    range: one the system handed out would be handed again, as the local
    port of another test's connection, before the server binds it."""
    end = _ephemeral_ports_start()
    if end > 11000:
        draw = random.Random(os.getpid() ^ time.monotonic_ns())
        for _ in range(200):
            port = draw.randrange(10000, end)
            with socket.socket() as s:
                try:
                    s.bind((HOST, port))
                    return port
                except OSError:
                    continue
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def message_text(value):
    """The server's JSON text of a message: members in the order built, ", " and
    ": " separators, every non-ASCII character as a \\uXXXX escape. Python's own
    defaults are exactly that."""
    return json.dumps(value, ensure_ascii=True)


def merged(base, extra):
    """`base` with `extra` merged in, records member by member."""
    out = dict(base)
    for key, value in extra.items():
        out[key] = merged(out[key], value) if isinstance(value, dict) and isinstance(out.get(key), dict) else value
    return out


def make_db(gen, path, args):
    """A handheld database made by the project's generator (the hs_gen
    program, see its --help), returned as bytes; `args` are its flags."""
    subprocess.run([str(gen), "--quiet", "--out", str(path), *args], check=True)
    return Path(path).read_bytes()


def closed_titles(db_bytes, scratch):
    """Titles of the documents closed in a database."""
    return [row[0] for row in query(db_bytes, scratch, "SELECT title FROM DOCUMENTS WHERE closed = 1")]


def query(db_bytes, scratch, sql, params=()):
    path = Path(scratch) / "inspect.db"
    path.write_bytes(db_bytes)
    with sqlite3.connect(path) as conn:
        rows = conn.execute(sql, params).fetchall()
    conn.close()
    path.unlink()
    return rows


def retitle_closed(db_bytes, scratch, prefix):
    """The same database with its closed documents renamed "{prefix}-{id}", so
    that every round of a test closes documents of its own."""
    path = Path(scratch) / "retitle.db"
    path.write_bytes(db_bytes)
    conn = sqlite3.connect(path)
    conn.execute("UPDATE DOCUMENTS SET title = ? || '-' || id WHERE closed = 1", (prefix,))
    conn.commit()
    conn.close()
    out = path.read_bytes()
    path.unlink()
    return out


class Server:
    """The server executable run from a folder of its own, as the installed
    server runs: settings.json and state.json beside it, that folder as working
    directory."""

    def __init__(self, exe, settings=None, folder=None):
        self.dir = Path(folder or tempfile.mkdtemp(prefix="hs-py-"))
        self.port = free_port()
        self.exe = self.dir / "handheld-server"
        if not self.exe.exists():
            try:
                os.link(exe, self.exe)
            except OSError:
                shutil.copy2(exe, self.exe)
        conf = merged({"server": {"connection": {"ip": HOST, "port": self.port}}}, settings or {})
        (self.dir / "settings.json").write_text(json.dumps(conf, indent=4, sort_keys=True))
        (self.dir / "state.json").write_text(json.dumps({"inited": True}))
        self.proc = None
        self.log_path = self.dir / "console.txt"
        self._log = None
        self.preexec = None

    def start(self, timeout=20):
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([str(self.exe)], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT, preexec_fn=self.preexec)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}:\n{self.output()[-4000:]}")
            try:
                with socket.create_connection((HOST, self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("server did not listen in time:\n" + self.output()[-4000:])

    def output(self):
        try:
            return self.log_path.read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    async def wait_output(self, text, timeout=10, start=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output()[start:]:
                return True
            await asyncio.sleep(0.02)
        return text in self.output()[start:]

    def kill(self, sig):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=20):
        if not self.proc:
            return None
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        finally:
            if self._log:
                self._log.close()
                self._log = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.running():
            self.proc.terminate()
            if self.wait(10) is None:
                self.proc.kill()
                self.proc.wait()
        self.wait(1)

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    @property
    def goods(self):
        return self.dir / "goods"

    def outbox_entries(self):
        """Names of the outbox entries waiting to be delivered."""
        try:
            return sorted(n for n in os.listdir(self.goods / "outbox") if n.endswith(".json"))
        except FileNotFoundError:
            return []

    def orders_file_documents(self):
        """The documents in the orders file, read as the accounting side reads
        it (windows-1251); [] when it is not there yet."""
        path = self.goods / "orders_out.json"
        if not path.exists():
            return []
        return json.loads(path.read_bytes().decode("windows-1251"))


async def connect(port, path, tls=None):
    """A WebSocket connection: ws://, or wss:// with `tls` (an SSLContext)."""
    scheme = "wss" if tls else "ws"
    return await websockets.connect(f"{scheme}://{HOST}:{port}{path}", max_size=MAX_MESSAGE, ssl=tls,
                                    open_timeout=5, close_timeout=5, ping_interval=None)


class Handheld:
    """A simulated handheld on /tsd/{device id}: a file store (DataBase.db and
    whatever the server writes) and the answers the handheld application gives
    to each command. `raw` keeps every text as it arrived."""

    def __init__(self, device_id, db_bytes, settings=None, config=None):
        self.device_id = device_id
        self.files = {"DataBase.db": db_bytes}
        self.settings = settings if settings is not None else {}
        self.config = config if config is not None else {}
        self.ws = None
        self.raw = []
        self.commands = []
        self.others = []
        self.open_name = ""
        self.create_name = ""
        self.create_text = ""
        # Called with each command before it is answered; may be a coroutine.
        self.on_command = None
        self.after_reply = None

    async def connect(self, port, tls=None):
        self.ws = await connect(port, "/tsd/" + self.device_id, tls)
        self.open_name = self.create_name = self.create_text = ""

    async def close(self):
        if self.ws:
            await self.ws.close()

    def abort(self):
        """Drops the connection the way a handheld that loses its network
        does: no closing handshake, the socket simply goes."""
        if self.ws:
            self.ws.transport.abort()

    def session_id(self):
        """The server's id for this handheld's connection, as the last
        command carried it ("" before any command)."""
        return self.commands[-1].get("session", {}).get("id", "") if self.commands else ""

    async def start(self):
        await self.ws.send(message_text({"event": "clientData", "action": "download"}))

    def answer(self, command):
        name = command.get("command")
        reply = {"success": True}
        if name == "beginExchange":
            reply.update(deviceId=self.device_id, settings=self.settings, config=self.config)
        elif name == "copyFile":
            self.files[command["dest"]] = self.files[command["name"]]
        elif name == "openFile":
            self.open_name = command["name"]
            reply["length"] = len(self.files[self.open_name])
        elif name == "readFile":
            content = self.files[self.open_name]
            offset, length = command["offset"], command["length"]
            reply["data"] = base64.b64encode(content[offset:offset + length]).decode("ascii")
        elif name == "closeFile":
            if self.create_name:
                data = base64.b64decode(self.create_text)
                if self.create_name == "settings.json":
                    self.settings = json.loads(data)
                elif self.create_name == "Config/config.json":
                    self.config = json.loads(data)
                self.files[self.create_name] = data
                self.create_name, self.create_text = "", ""
            self.open_name = ""
        elif name == "removeFile":
            self.files.pop(command["name"], None)
        elif name == "createFile":
            self.create_name, self.create_text = command["name"], ""
        elif name == "writeFile":
            if len(self.create_text) < command["offset"]:
                raise AssertionError("writeFile leaves a gap")
            self.create_text = self.create_text[:command["offset"]] + command["data"]
        return reply

    async def welcomed(self, timeout=10):
        """Waits for the welcome message of a fresh connection."""
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
            self.others.append(message)
            if message.get("message_id") == 1:
                return message

    async def next_command(self, timeout=30):
        """Reads until a command arrives; other messages are kept aside."""
        while True:
            text = await asyncio.wait_for(self.ws.recv(), timeout)
            self.raw.append(text)
            message = json.loads(text)
            if message.get("event") == "serverData":
                self.commands.append(message)
                return message
            self.others.append(message)

    async def serve(self, timeout=30):
        """Answers commands until the reply to "stopExchange" has gone."""
        while True:
            command = await self.next_command(timeout)
            if self.on_command:
                result = self.on_command(self, command)
                if asyncio.iscoroutine(result):
                    await result
            await self.ws.send(message_text(self.answer(command)))
            if self.after_reply:
                result = self.after_reply(self, command)
                if asyncio.iscoroutine(result):
                    await result
            if command["command"] == "stopExchange":
                return

    async def run_exchange(self, timeout=30):
        await self.start()
        await self.serve(timeout)

    def command_names(self):
        return [c["command"] for c in self.commands]


class Manager:
    """A management client on "/api"."""

    def __init__(self):
        self.ws = None
        self.raw = []

    async def connect(self, port, tls=None):
        self.ws = await connect(port, "/api", tls)

    async def close(self):
        if self.ws:
            await self.ws.close()

    async def send(self, request):
        await self.ws.send(message_text(request))

    async def read(self, timeout=30, skip_users=True):
        """The next message as text; the connection-count broadcasts are
        skipped unless asked for."""
        while True:
            text = await asyncio.wait_for(self.ws.recv(), timeout)
            self.raw.append(text)
            if skip_users and json.loads(text).get("action") == "users":
                continue
            return text

    async def request(self, request, timeout=30):
        await self.send(request)
        return await self.read(timeout)
