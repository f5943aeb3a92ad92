#!/usr/bin/python3
"""scripts/plinta_harness.py against real processes: a broker whose ports
are taken by another program gets other ones, a program that ends for
another reason is not started again, a process that ignores SIGTERM is
killed after its grace, and the metrics text."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import plinta_harness as harness  # noqa: E402


class BrokerPortsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pki = os.path.join(cls.tmp.name, "pki")
        subprocess.run([os.path.join(ROOT, "scripts", "devpki"), cls.pki], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_a_port_taken_meanwhile_gives_the_broker_new_ones(self):
        # Another program listens on the first port handed out: the broker
        # ends saying so and is started on new ports, and counts as started
        # only on ports it listens on itself.
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", 0))
        squatter.listen()
        taken = squatter.getsockname()[1]
        handed = [[taken, harness.new_ports(1)[0]]]
        real = harness.new_ports
        harness.new_ports = lambda n: handed.pop() if handed else real(n)
        try:
            proc, plain, tls = harness.start_broker(self.tmp.name, self.pki)
        finally:
            harness.new_ports = real
            squatter.close()
        try:
            self.assertNotIn(taken, (plain, tls))
            self.assertNotEqual(plain, tls)
            self.assertEqual(harness.listening_ports(proc.pid), {plain, tls})
            with socket.create_connection(("127.0.0.1", tls), timeout=2):
                pass
        finally:
            harness.end([proc])
        self.assertEqual(proc.returncode, 0)

    def test_a_program_that_ends_for_another_reason_is_not_tried_again(self):
        starts = []

        def argv(ports):
            starts.append(ports)
            return ["sh", "-c", "echo no such option >&2; exit 3"]
        log = os.path.join(self.tmp.name, "failing.log")
        with self.assertRaisesRegex(harness.StartFailed, "did not start; see .*failing.log"):
            harness.start_listening(argv, 2, log)
        self.assertEqual(len(starts), 1)
        self.assertEqual(len(set(starts[0])), 2)


class ProcessTest(unittest.TestCase):
    def test_end_kills_what_ignores_sigterm_after_the_grace_and_reaps_all(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "p.log")
            polite = harness.spawn(["sleep", "300"], log)
            stubborn = harness.spawn(["sh", "-c", "trap '' TERM; echo up; exec sleep 300"], log)
            self.assertTrue(harness.wait_until(lambda: "up" in harness.log_tail(log), 10, step=0.02))
            # Its own session: a Ctrl-C at the script's terminal does not reach it.
            self.assertEqual(os.getsid(stubborn.pid), stubborn.pid)
            t0 = time.monotonic()
            harness.end([polite, stubborn], grace=1)
            took = time.monotonic() - t0
            self.assertEqual(polite.returncode, -15)
            self.assertEqual(stubborn.returncode, -9)
            self.assertGreaterEqual(took, 1)
            self.assertLess(took, 10)

    def test_the_metrics_port_from_a_testers_console(self):
        for text, port in (("", None), ("Plinta 1.0\n", None),
                           ("x\nmetrics: http://127.0.0.1:40111/metrics\n", 40111),
                           ("metrics: cannot listen on 127.0.0.1:9464: Address already in use\n", 0)):
            with self.subTest(text=text):
                self.assertEqual(harness.metrics_port(text), port)


    def test_the_stand_ins_workers_follow_the_registrations_in_flight(self):
        # (registrations at once across the testers, agents) -> --workers
        for at_once, agents, workers in ((16, 1000, 16), (1, 1, 8), (8, 100000, 8), (96, 200000, 96),
                                         (96, 50, 50), (64 * 12, 200000, 512)):
            with self.subTest(at_once=at_once, agents=agents):
                self.assertEqual(harness.standin_workers(at_once, agents), workers)


class MetricsTextTest(unittest.TestCase):
    def test_samples_with_and_without_labels(self):
        text = ("# HELP plinta_connected_agents Agents connected\n"
                "# TYPE plinta_connected_agents gauge\n"
                "plinta_connected_agents 12\n"
                'plinta_registration_outcomes_total{outcome="ok"} 7\n'
                'plinta_connect_duration_seconds_bucket{le="+Inf"} 3\n'
                'plinta_connect_duration_seconds_bucket{le="0.001"} 1.5e0\n'
                "not a sample line\n"
                "plinta_broken NaNx\n")
        m = harness.parse_metrics(text)
        self.assertEqual(m, {("plinta_connected_agents", ""): 12.0,
                             ("plinta_registration_outcomes_total", '{outcome="ok"}'): 7.0,
                             ("plinta_connect_duration_seconds_bucket", '{le="+Inf"}'): 3.0,
                             ("plinta_connect_duration_seconds_bucket", '{le="0.001"}'): 1.5})
        self.assertEqual(harness.labels('{a="1",b="say \\"hi\\""}'), {"a": "1", "b": 'say "hi"'})


if __name__ == "__main__":
    unittest.main(verbosity=2)
