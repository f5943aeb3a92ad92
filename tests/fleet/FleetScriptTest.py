#!/usr/bin/python3
"""scripts/fleet's own logic without a fleet: the testers' series added up
when a row is not one, their latency histograms merged, and a second Ctrl-C
while it waits for its processes."""
import contextlib
import json
import importlib.machinery
import importlib.util
import io
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "fleet")


def load_fleet():
    loader = importlib.machinery.SourceFileLoader("fleet_script", SCRIPT)
    spec = importlib.util.spec_from_loader("fleet_script", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def report(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(path)
    with open(os.path.join(path, "series.csv"), "wb") as f:
        f.write(text)
    return path


class SeriesTest(unittest.TestCase):
    def test_rows_that_are_not_rows_are_left_out_with_a_note(self):
        fleet = load_fleet()
        header = b"elapsed_s,timestamp,agents,registration_p50_s\n"
        with tempfile.TemporaryDirectory() as tmp:
            good = report(tmp, "tester-1", header + b"1,t1,10,0.5\n2,t2,20,0.7\n")
            bad = report(tmp, "tester-2", header +
                         b"1,t1,5,0.9\n"          # line 2
                         b"x,t2,1,0.1\n"          # 3: no second
                         b"3,t3,abc,0.1\n"        # 4: a count that is no number
                         b"4,t4,7\n"              # 5: cut short
                         b"\xff\xfe\x00garbage\n"  # 6: not text
                         b"5,t5,nan,0.1\n"        # 7: not finite
                         b"-1,t0,3,0.1\n"         # 8: before the start
                         b"2,t2,5,0.2\n")         # 9
            out = os.path.join(tmp, "series.csv")
            said = io.StringIO()
            with contextlib.redirect_stdout(said):
                self.assertTrue(fleet.add_series([good, bad], out))
            with open(out) as f:
                self.assertEqual(f.read(), header.decode() + "1,t1,15,0.9\n2,t2,25,0.7\n")
            shown = fleet.shown(os.path.join(bad, "series.csv"))
            for line in (3, 4, 5, 6, 7, 8):
                self.assertIn(f"{shown} line {line}: not a row of the series, left out", said.getvalue())
            self.assertEqual(said.getvalue().count("left out"), 6, said.getvalue())


def histogram(buckets, highest):
    """A latency histogram as summary.json has it; the percentiles written
    beside the buckets are the merge's to ignore."""
    return {"count": sum(n for _, n in buckets), "sum": 0.5, "max": highest, "p50": -1, "p90": -1, "p99": -1,
            "buckets": buckets}


class LatencyMergeTest(unittest.TestCase):
    # Upper bounds of the tester's buckets: 1.024 ms, 10.24 ms, 20.48 ms, 131.072 ms.
    A = histogram([[0.001024, 90], [0.01024, 10]], 0.0101)
    B = histogram([[0.131072, 100]], 0.12)

    def test_two_histograms_merged_give_the_percentiles_of_their_union(self):
        fleet = load_fleet()
        merged, notes = fleet.merged_latency([{"latency_seconds": {"connect": self.A}},
                                              {"latency_seconds": {"connect": self.B}}])
        self.assertEqual(merged["connect"]["count"], 200)
        # Of the 200: the 100th lies in the 10.24 ms bucket, the 180th and the
        # 198th in the 131.072 ms one, whose samples end at B's largest.
        for key, expected in (("p50", 0.01024), ("p90", 0.12), ("p99", 0.12), ("max", 0.12), ("sum", 1.0)):
            self.assertAlmostEqual(merged["connect"][key], expected, msg=key)
        self.assertEqual(merged["connect"]["buckets"], [[0.001024, 90], [0.01024, 10], [0.131072, 100]])
        # Each alone, by the same rule: never above its own largest sample.
        own = fleet.plinta_histogram.of(self.A)
        self.assertEqual((own["p50"], own["p90"], own["p99"]), (0.001024, 0.001024, 0.0101))
        # A kind without buckets in some tester's report has no fleet figures.
        self.assertNotIn("registration", merged)
        self.assertIn("latency registration: a tester's summary.json has no buckets", " ".join(notes))

    def test_a_testers_buckets_give_back_its_own_percentiles(self):
        # summary.json as the tester wrote it (200 agents, one SYSTEM
        # document a second each, against the stand-in and mosquitto).
        fleet = load_fleet()
        with open(os.path.join(HERE, "tester-summary.json")) as f:
            latency = json.load(f)["latency_seconds"]
        self.assertEqual(set(latency), set(fleet.LATENCIES))
        for kind, written in latency.items():
            with self.subTest(kind=kind):
                self.assertGreater(written["count"], 0)
                derived = fleet.plinta_histogram.of(written)
                for key in ("count", "p50", "p90", "p99", "max", "buckets"):
                    self.assertEqual(derived[key], written[key], key)
                self.assertAlmostEqual(derived["sum"], written["sum"], places=6)

    def test_the_fleets_documents_add_up_as_each_testers_do(self):
        fleet = load_fleet()
        with open(os.path.join(HERE, "tester-summary.json")) as f:
            first = json.load(f)
        second = json.loads(json.dumps(first))
        second["documents"].update(sent=1000, acknowledged=900, failed=40, in_flight=60)
        merged = fleet.add_summaries([first, second])["documents"]
        for key in ("sent", "acknowledged", "failed", "in_flight"):
            self.assertEqual(merged[key], first["documents"][key] + second["documents"][key], key)
        self.assertEqual(merged["sent"], merged["acknowledged"] + merged["failed"] + merged["in_flight"])

    def test_a_fleets_percentiles_lie_within_its_testers(self):
        fleet = load_fleet()
        testers = [histogram([[0.00128, 40], [0.002048, 50], [0.02048, 10]], 0.02),
                   histogram([[0.002048, 70], [0.00256, 25], [0.131072, 5]], 0.1),
                   histogram([[0.00256, 10], [0.004096, 88], [0.04096, 2]], 0.04)]
        with tempfile.TemporaryDirectory() as tmp:
            summaries = []
            for i, latency in enumerate(testers, 1):
                path = os.path.join(tmp, f"tester-{i}.json")
                with open(path, "w") as f:
                    json.dump({"latency_seconds": {"publish": latency}}, f)
                with open(path) as f:
                    summaries.append(json.load(f))
        merged, _ = fleet.merged_latency(summaries)
        own = [fleet.plinta_histogram.of(t) for t in testers]
        for key in ("p50", "p90", "p99", "max"):
            with self.subTest(figure=key):
                figures = [o[key] for o in own]
                self.assertGreaterEqual(merged["publish"][key], min(figures))
                self.assertLessEqual(merged["publish"][key], max(figures))


DRIVER = textwrap.dedent("""
    import argparse, importlib.machinery, importlib.util, signal, sys
    loader = importlib.machinery.SourceFileLoader("fleet_script", sys.argv[1])
    spec = importlib.util.spec_from_loader("fleet_script", loader)
    fleet = importlib.util.module_from_spec(spec)
    loader.exec_module(fleet)
    interrupts = fleet.Interrupts()
    signal.signal(signal.SIGINT, interrupts)
    f = fleet.Fleet(argparse.Namespace(api_port=1, folder=sys.argv[2], bin=None), interrupts)
    # A tester that ignores SIGTERM and whose metrics never answer.
    stubborn = f.spawn(["sh", "-c", "trap '' TERM; exec sleep 300"], "tester.log")
    f.testers.append({"index": 1, "port": int(sys.argv[3]), "proc": stubborn})
    print(stubborn.pid, flush=True)
    print("stop waited", f.wait_agents_stopped(), flush=True)
    f.end_testers()
    f.stop()
    print("ended", flush=True)
""")


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PlacementTest(unittest.TestCase):
    def test_brokers_and_testers_are_spread_over_the_whole_cpu_set_the_fleet_was_given(self):
        fleet = load_fleet()
        twelve = ["0-1", "1-2", "2-3", "3-4", "5-6", "6-7", "7-8", "8-9", "10-11", "11-12", "12-13", "13-14"]
        for cpus, brokers, testers, expected in [
            # Twelve of each on 15 CPUs: broker k and tester k on a pair,
            # the pairs round the set, every CPU used.
            (range(15), 12, 12, (twelve, "0-14", twelve)),
            (range(15), 1, 2, (["0-7"], "0-14", ["0-7", "7-14"])),
            (range(15), 3, 12, (["0-1", "5-6", "10-11"], "0-14", twelve)),
            (range(12), 12, 12, ([str(c) for c in range(12)], "0-11", [str(c) for c in range(12)])),
            # More of them than CPUs: they share, evenly.
            (range(2), 1, 2, (["0"], "0-1", ["0", "1"])),
            (range(2), 12, 12, (["0"] * 6 + ["1"] * 6, "0-1", ["0"] * 6 + ["1"] * 6)),
            (range(2), 2, 3, (["0", "0-1"], "0-1", ["0", "0-1", "1"])),
            ({5}, 2, 2, (["5", "5"], "5", ["5", "5"])),
            # taskset -c 12-14 (the CPU set test's three), and sets with gaps
            (range(12, 15), 1, 2, (["12-13"], "12-14", ["12-13", "13-14"])),
            ({3, 7}, 1, 2, (["3"], "3,7", ["3", "7"])),
            ({1, 3, 5, 6, 7, 9, 10}, 2, 2, (["1,3,5-6", "6-7,9-10"], "1,3,5-7,9-10", ["1,3,5-6", "6-7,9-10"])),
        ]:
            with self.subTest(cpus=cpus, brokers=brokers, testers=testers):
                plan = fleet.cpu_plan(set(cpus), brokers, testers)
                self.assertEqual(plan, expected)
                self.assertEqual((len(plan[0]), len(plan[2])), (brokers, testers))
                used = set()
                for text in plan[0] + [plan[1]] + plan[2]:
                    used |= fleet.parse_cpu_list(text)
                # Inside the set, and all of it in use.
                self.assertEqual(used, set(cpus))

    def test_a_broker_or_a_tester_over_the_descriptor_limit_is_named_with_the_option_to_raise(self):
        fleet = load_fleet()
        self.assertEqual(fleet.descriptor_shortfalls(200000, 12, 12, 20000), [])
        broker, = fleet.descriptor_shortfalls(200000, 8, 12, 20000)
        self.assertIn("25000 agents a broker", broker)
        self.assertIn("--brokers 11 or more", broker)
        both = fleet.descriptor_shortfalls(200000, 1, 2, 20000)
        self.assertEqual(len(both), 2, both)
        self.assertIn("--instances 11 or more", both[1])
        # The busiest of them counts, with the descriptors beside its agents:
        # 20,002 over 2 is 10,001 each, 20,003 leaves 10,002 for one.
        room = 10001 + fleet.DESCRIPTOR_HEADROOM
        self.assertEqual(fleet.descriptor_shortfalls(20002, 2, 2, room), [])
        self.assertEqual(len(fleet.descriptor_shortfalls(20003, 2, 2, room)), 2)

    def test_cpu_lists(self):
        fleet = load_fleet()
        for text, cpus in (("2-5", {2, 3, 4, 5}), ("0,2,4-5", {0, 2, 4, 5}), ("7", {7})):
            self.assertEqual(fleet.parse_cpu_list(text), cpus)
            self.assertEqual(fleet.cpu_list(cpus), text)
        for bad in ("", "a", "5-2", "1,,2", "-1"):
            self.assertIsNone(fleet.parse_cpu_list(bad), bad)

    def test_each_tester_binds_its_own_source_range(self):
        fleet = load_fleet()
        args = type("ARGS", (), {"interval": 30.0, "registrations": 8, "no_sources": False})
        self.assertEqual(fleet.tester_load(args, 3),
                         {"interval": 30.0, "registrations": 8, "sources": ["127.3.0.0/16"]})
        args.interval, args.registrations, args.no_sources = None, 1, True
        self.assertIsNone(fleet.tester_load(args, 1))


class InterruptTest(unittest.TestCase):
    def test_the_second_interrupt_ends_the_waits_and_kills_what_was_started(self):
        with tempfile.TemporaryDirectory() as tmp:
            driver = subprocess.Popen([sys.executable, "-c", DRIVER, SCRIPT, tmp, str(unused_port())],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            pid = None
            try:
                pid = int(driver.stdout.readline())
                # The first ends the run; the waits for the agents and the
                # testers go on (up to two minutes each).
                driver.send_signal(signal.SIGINT)
                time.sleep(1)
                self.assertIsNone(driver.poll())
                driver.send_signal(signal.SIGINT)
                out, _ = driver.communicate(timeout=60)
            finally:
                if driver.poll() is None:
                    driver.kill()
                    driver.wait()
                if pid:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
            self.assertEqual(driver.returncode, 0, out)
            self.assertIn("second interrupt", out)
            self.assertIn("ended", out)
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
