#!/usr/bin/python3
"""bench/hostile with the build's tester and stand-in, a few seconds per
case: the tester closes every connection at the claim, says so, registers
and connects again, and stops cleanly; and the claim the broker writes is
the one MQTT's encoding gives."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build-ci")
sys.path.insert(0, os.path.join(ROOT, "bench", "hostile"))
import hostile_broker  # noqa: E402


class ClaimTest(unittest.TestCase):
    def test_remaining_length_encoding(self):
        for n, wire in [(0, b"\x00"), (127, b"\x7f"), (128, b"\x80\x01"), (16_383, b"\xff\x7f"),
                        (1_048_577, b"\x81\x80\x40"), (268_435_455, b"\xff\xff\xff\x7f")]:
            self.assertEqual(hostile_broker.remaining_length(n), wire, n)
        with self.assertRaises(ValueError):
            hostile_broker.remaining_length(268_435_456)


class HostileRunTest(unittest.TestCase):
    def run_bench(self, *extra):
        with tempfile.TemporaryDirectory() as out:
            proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "hostile", "hostile"),
                                   "--agents", "3", "--seconds", "4", "--cpus", "", "--build", BUILD,
                                   "--out", out, *extra], capture_output=True, text=True, timeout=90)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            with open(os.path.join(out, "report.json")) as f:
                (case,) = json.load(f)
        return case

    def check(self, case):
        broker = case["broker"]
        self.assertFalse(case["ended_by_itself"])
        self.assertEqual(case["exit_code"], 0)
        self.assertLess(case["stop_s"], 10)
        # One line for the broker, whatever the number of agents and claims.
        self.assertIn("the broker sent a packet of more than 1048576 bytes; connection closed",
                      "\n".join(case["oversize_texts"]))
        self.assertEqual(broker["clients"], 3)
        self.assertGreaterEqual(broker["claims_sent"], 3)
        # The tester ended every connection it was sent a claim on, and none
        # is left hanging at the broker.
        self.assertGreaterEqual(broker["closed_by_client"], broker["claims_sent"] - broker["open_at_end"])
        self.assertLessEqual(broker["open_at_end"], 3)
        self.assertGreater(broker["reconnects"], 0)

    def test_trickle_over_tls_without_backoff(self):
        self.check(self.run_bench("--mode", "trickle", "--load", '{"backoff": 0}'))

    def test_fast_body_and_header_a_byte_at_a_time_over_tcp(self):
        for mode in ("fast", "drip-header"):
            with self.subTest(mode=mode):
                self.check(self.run_bench("--plain", "--mode", mode, "--every", "0.05",
                                          "--load", '{"backoff": 0}'))


if __name__ == "__main__":
    unittest.main()
