#!/usr/bin/python3
"""scripts/fleet started under taskset on three CPUs, with the programs of
the build given (argv[1]): every process it starts, and every thread of
each, stays inside those CPUs, sampled from /proc while the fleet runs; a
broker, the stand-in and both testers are among them; the fleet ends with 0."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "fleet")
SKIP = 77


def parse_cpus(text):
    cpus = set()
    for part in text.strip().split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return cpus


def read(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def descendants(root):
    """root and every process whose parents lead to it (each child of the
    fleet runs in a session of its own, so no process group holds them)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = read(f"/proc/{name}/stat")
        except OSError:
            continue
        # The name in parentheses may hold spaces; the parent follows the state.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def program(pid):
    """The name of the program pid runs, None when it has none (gone, or a
    zombie waiting for its parent)."""
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe")) or None
    except OSError:
        return None


def allowed_lists(pid):
    """{thread id: its Cpus_allowed_list} of a process still there."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            for line in read(f"/proc/{pid}/task/{tid}/status").splitlines():
                if line.startswith("Cpus_allowed_list:"):
                    out[int(tid)] = line.split(":", 1)[1].strip()
        except OSError:
            pass
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FleetCpuSetTest(unittest.TestCase):
    BUILD = None

    def test_every_process_of_the_fleet_stays_inside_its_cpu_set(self):
        # The last three CPUs: a set that does not start at CPU 0 catches a
        # "first CPU" taken as CPU 0 rather than the set's first.
        cpus = sorted(os.sched_getaffinity(0))[-3:]
        given = set(cpus)
        cpu_text = ",".join(map(str, cpus))
        with tempfile.TemporaryDirectory(prefix="plinta-fleet-") as tmp:
            log_path = os.path.join(tmp, "fleet.log")
            with open(log_path, "wb") as log:
                fleet = subprocess.Popen(
                    ["taskset", "-c", cpu_text, SCRIPT, "--build-dir", self.BUILD, "--folder",
                     os.path.join(tmp, "fleet"), "--instances", "2", "--agents", "6", "--threads", "1",
                     "--registrations", "2", "--seconds", "4", "--metrics-port", str(free_port())],
                    stdout=log, stderr=subprocess.STDOUT)
            seen = {}         # pid: its program when last seen
            outside = []      # (program, pid, tid, list)
            deadline = time.monotonic() + 90
            try:
                while fleet.poll() is None and time.monotonic() < deadline:
                    for pid in descendants(fleet.pid):
                        # Each sample's name: a child is taskset until it runs its program.
                        seen[pid] = program(pid) or seen.get(pid)
                        for tid, text in allowed_lists(pid).items():
                            if not parse_cpus(text) <= given:
                                outside.append((seen[pid], pid, tid, text))
                    time.sleep(0.05)
            finally:
                if fleet.poll() is None:
                    # Two interrupts: the fleet kills what it started.
                    fleet.send_signal(signal.SIGINT)
                    time.sleep(0.5)
                    fleet.send_signal(signal.SIGINT)
                    fleet.wait(30)
            said = read(log_path)
            if os.environ.get("FLEET_TEST_VERBOSE"):
                print(said, seen)
            self.assertLess(time.monotonic(), deadline, "the fleet did not end within 90 s:\n" + said)
            self.assertEqual(fleet.returncode, 0, said)
            self.assertEqual(outside[:5], [], f"processes outside CPUs {cpu_text}")
            names = list(seen.values())
            self.assertIn("mosquitto", names, seen)
            self.assertIn("plinta-devserver", names, seen)
            self.assertGreaterEqual(names.count("plinta"), 2, seen)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: FleetCpuSetTest.py BUILD_DIR")
    FleetCpuSetTest.BUILD = sys.argv.pop(1)
    if len(os.sched_getaffinity(0)) < 3:
        print(f"skipped: this process may use {len(os.sched_getaffinity(0))} CPUs, the test needs 3")
        sys.exit(SKIP)
    unittest.main()
