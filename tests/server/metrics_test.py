"""/metrics read by a parser this project did not write: Debian's
python3-prometheus-client (prometheus_client.parser), against the server
executable. Every family is there with its HELP and TYPE; the figures move
with what really happens: a handheld's exchange (its step while under way,
its result, its duration, its bytes), its closed documents held in the
outbox by an orders file that cannot be parsed (a writer failure) and
delivered once the file is fixed, a management client, and the start-up
wake-ups of one handheld that answers and one whose address refuses.

Run: metrics_test.py --server PATH/handheld-server --gen PATH/hs_gen
"""

import argparse
import asyncio
import shutil
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit("python3-prometheus-client is missing: ./scripts/setup.sh --tests installs it")

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import hs_peer  # noqa: E402
from hs_peer import Handheld, Manager, Server  # noqa: E402

ARGS = None
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# Family name as the parser gives it (a counter's without "_total") -> type.
FAMILIES = {
    "handheld_server_start_time_seconds": "gauge",
    "handheld_server_exchanges": "counter",
    "handheld_server_exchange_duration_seconds": "histogram",
    "handheld_server_exchange_steps": "gauge",
    "handheld_server_received_bytes": "counter",
    "handheld_server_sent_bytes": "counter",
    "handheld_server_connected_handhelds": "gauge",
    "handheld_server_connected_management_clients": "gauge",
    "handheld_server_outbox_documents": "gauge",
    "handheld_server_orders_writer_failures": "counter",
    "handheld_server_wakeups_sent": "counter",
    "handheld_server_wakeups_failed": "counter",
}
RESULTS = ("done", "failed", "refused", "blocked")
CLOSED_DOCS = 3


class Scrape:
    """One /metrics answer, parsed: samples by name and labels."""

    def __init__(self, text):
        self.text = text
        self.families = {f.name: f for f in text_string_to_metric_families(text)}
        self.samples = {}
        for family in self.families.values():
            for s in family.samples:
                self.samples[(s.name, tuple(sorted(s.labels.items())))] = s.value

    def value(self, name, **labels):
        return self.samples.get((name, tuple(sorted(labels.items()))))

    def results(self):
        return {r: self.value("handheld_server_exchanges_total", result=r) for r in RESULTS}

    def steps(self):
        family = self.families["handheld_server_exchange_steps"]
        return {s.labels["step"]: s.value for s in family.samples}

    def bytes(self):
        return (self.value("handheld_server_received_bytes_total"), self.value("handheld_server_sent_bytes_total"))


async def wake_listener(seen):
    """A handheld's wake-up port: reads the request line, answers it."""

    async def answer(reader, writer):
        seen.append(await reader.readline())
        writer.write(b'{"success": true}\n')
        await writer.drain()
        writer.close()

    return await asyncio.start_server(answer, hs_peer.HOST, 0)


class Metrics(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="hs-metrics-"))
        self.server = None

    def tearDown(self):
        if self.server:
            if not self._outcome.success:
                print("--- server output (tail) ---\n" + self.server.output()[-5000:], file=sys.stderr)
            self.server.remove()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def get(self, target="/metrics", method="GET"):
        request = urllib.request.Request(f"http://127.0.0.1:{self.server.port}{target}", method=method)
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers, answer.read().decode("utf-8")

    def scrape(self):
        status, headers, text = self.get()
        self.assertEqual(200, status)
        self.assertEqual(CONTENT_TYPE, headers["Content-Type"])
        self.check_form(text)
        return Scrape(text)

    def check_form(self, text):
        """What the lenient parser lets pass: each family's HELP and TYPE
        lines before its samples, a histogram's buckets cumulative up to
        "+Inf", which equals its count; the text ends in a line feed."""
        self.assertTrue(text.endswith("\n"))
        declared = {}
        for line in text.splitlines():
            if line.startswith("# HELP "):
                name = line.split(" ")[2]
                self.assertNotIn(name, declared, "family given twice: " + name)
                declared[name] = None
            elif line.startswith("# TYPE "):
                _, _, name, kind = line.split(" ")
                self.assertIn(name, declared, "TYPE before HELP: " + line)
                declared[name] = kind
            else:
                name = line.split("{")[0].split(" ")[0]
                family = next((f for f in declared if name == f or name.startswith(f + "_")), None)
                self.assertIsNotNone(family, "a sample before its family's HELP and TYPE: " + line)
        for family in text_string_to_metric_families(text):
            if family.type != "histogram":
                continue
            buckets = [s for s in family.samples if s.name.endswith("_bucket")]
            counts = [s.value for s in buckets]
            self.assertEqual(sorted(counts), counts, "buckets not cumulative")
            self.assertEqual("+Inf", buckets[-1].labels["le"])
            count = next(s.value for s in family.samples if s.name.endswith("_count"))
            self.assertEqual(count, buckets[-1].value)

    async def scrape_until(self, done, what):
        for _ in range(1000):
            scrape = await asyncio.to_thread(self.scrape)
            if done(scrape):
                return scrape
            await asyncio.sleep(0.02)
        self.fail(f"/metrics never showed {what}:\n{scrape.text}")

    async def test_figures_move_with_an_exchange_its_delivery_and_the_wakeups(self):
        db = hs_peer.make_db(ARGS.gen, self.scratch / "hh.db",
                             ["--goods", "20", "--closed-docs", str(CLOSED_DOCS), "--open-docs", "1", "--lines", "2",
                              "--seed", "5"])
        wake_requests = []
        listener = await wake_listener(wake_requests)
        refusing = hs_peer.free_port()  # nothing listens there
        self.server = Server(ARGS.server, {
            "server": {"sync-format": {"retry_interval": 1}},
            "equipment": {"handhelds": {
                "dev-1": {"ip": "127.0.0.1", "port": listener.sockets[0].getsockname()[1], "deviceId": "dev-1"},
                "dev-2": {"ip": "127.0.0.1", "port": refusing, "deviceId": "dev-2"}}}})
        # The accounting side's orders file as no writer may replace it.
        orders = self.server.goods / "orders_out.json"
        orders.parent.mkdir(parents=True, exist_ok=True)
        orders.write_text("[{not json")
        before_start = time.time()
        self.server.start()
        after_start = time.time()

        first = await self.scrape_until(
            lambda s: s.value("handheld_server_wakeups_sent_total") == 1
            and s.value("handheld_server_wakeups_failed_total") == 1, "one wake-up sent and one failed")
        self.assertEqual(1, len(wake_requests))
        listener.close()
        for name, kind in FAMILIES.items():
            with self.subTest(family=name):
                self.assertIn(name, first.families, first.text)
                self.assertEqual(kind, first.families[name].type)
                self.assertTrue(first.families[name].documentation)
        started = first.value("handheld_server_start_time_seconds")
        self.assertLessEqual(int(before_start), started)
        self.assertLessEqual(started, after_start + 1)
        self.assertEqual({r: 0 for r in RESULTS}, first.results())
        self.assertEqual(0, first.value("handheld_server_exchange_duration_seconds_count"))
        self.assertEqual({}, first.steps())
        self.assertEqual((0, 0), first.bytes())
        self.assertEqual(0, first.value("handheld_server_outbox_documents"))
        self.assertEqual(0, first.value("handheld_server_orders_writer_failures_total"))

        manager = Manager()
        await manager.connect(self.server.port)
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
        midway = await self.scrape_until(lambda s: s.steps() == {"createFile": 1}, "the exchange at createFile")
        self.assertEqual(1, midway.value("handheld_server_connected_handhelds"))
        self.assertEqual(1, midway.value("handheld_server_connected_management_clients"))
        self.assertGreater(midway.bytes()[0], len(db), "the database came up")
        self.assertEqual({r: 0 for r in RESULTS}, midway.results())

        release.set()
        await exchange
        ended = await self.scrape_until(lambda s: s.results()["done"] == 1, "the exchange done")
        self.assertEqual({"done": 1, "failed": 0, "refused": 0, "blocked": 0}, ended.results())
        self.assertEqual(1, ended.value("handheld_server_exchange_duration_seconds_count"))
        self.assertGreater(ended.value("handheld_server_exchange_duration_seconds_sum"), 0)
        self.assertEqual({}, ended.steps())
        self.assertGreater(ended.bytes()[0], midway.bytes()[0])
        self.assertGreater(ended.bytes()[1], midway.bytes()[1])
        # The documents wait: the orders file cannot be read back.
        failing = await self.scrape_until(
            lambda s: s.value("handheld_server_orders_writer_failures_total") >= 1, "a writer failure")
        self.assertEqual(CLOSED_DOCS, failing.value("handheld_server_outbox_documents"))

        # Gone, the handheld's bytes stay counted.
        await hh.close()
        gone = await self.scrape_until(lambda s: s.value("handheld_server_connected_handhelds") == 0,
                                       "the handheld gone")
        self.assertGreaterEqual(gone.bytes()[0], ended.bytes()[0])
        self.assertGreaterEqual(gone.bytes()[1], ended.bytes()[1])
        self.assertEqual(1, gone.value("handheld_server_connected_management_clients"))

        # Once the file is fixed the next retry delivers them.
        orders.unlink()
        delivered = await self.scrape_until(lambda s: s.value("handheld_server_outbox_documents") == 0,
                                            "the outbox emptied")
        self.assertEqual(CLOSED_DOCS, len(self.server.orders_file_documents()))
        self.assertEqual(gone.bytes(), delivered.bytes())
        self.assertEqual(started, delivered.value("handheld_server_start_time_seconds"))
        await manager.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--gen", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
