"""What the scripts that run Plinta against real services share: the broker's
configuration, ports taken by binding, processes started and ended by their
PID, and the testers' metrics text. Standard library only (Python 3.11).

    import plinta_harness as harness   (with scripts/ on sys.path)

Ports: a port seen free can be taken by another program before the service
binds it, so nothing here asks whether a port is free. A service that can
bind port 0 and say what it got is given 0 (the stand-in's --ready-file, the
tester's "metrics: http://..." line). One that cannot (mosquitto, Prometheus)
is given ports the kernel just handed out and, when it ends at its start
because one was taken meanwhile ("address already in use"), started again on
new ones; it counts as started only once the process itself listens on
every port, so a port that another program holds is never mistaken for it.

The command line starts a broker for a shell script (scripts/demo):

    plinta_harness.py broker --folder DIR --pki DIR --ready-file FILE

stays in the foreground as long as the broker runs, writes
{"pid": ..., "plain": port, "tls": port} to FILE once it listens, and ends
the broker (SIGTERM, then SIGKILL after a grace) when it is itself ended.
"""
import argparse
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.request

# --- the broker -----------------------------------------------------------------

# One set of broker settings for every script: anonymous clients on loopback,
# nothing persisted, and queues deep enough that a broker under thousands of
# agents drops nothing the stand-in's observer has not read yet. The tests'
# broker (tests/fixtures/broker/TestBroker.cpp) writes its own, with the same
# first four settings and the broker's default queues and a full log.
BROKER_SETTINGS = """per_listener_settings false
allow_anonymous true
persistence false
log_dest stderr
log_type error
log_type warning
max_queued_messages 1000000
max_inflight_messages 1000
# The demo reads the broker's own dropped-message count at its stop.
sys_interval 1
"""


def broker_config(plain_port, tls_port, ca, cert, key):
    """The configuration text of a broker with a plain and a TLS listener on
    127.0.0.1. Started as root, mosquitto would drop to its own user and could
    no longer read the keys: it stays the user that starts it."""
    return (BROKER_SETTINGS +
            f"user {pwd.getpwuid(os.geteuid()).pw_name}\n"
            f"listener {plain_port} 127.0.0.1\n"
            f"listener {tls_port} 127.0.0.1\n"
            f"cafile {ca}\n"
            f"certfile {cert}\n"
            f"keyfile {key}\n")


class StartFailed(Exception):
    pass


def start_broker(folder, pki, name="mosquitto", prefix=(), env=None, attempts=5, seconds=15):
    """mosquitto with BROKER_SETTINGS on two new ports, its configuration in
    folder/NAME.conf and its output in folder/NAME.log; prefix goes before
    the command (taskset). Returns (process, plain port, TLS port)."""
    conf = os.path.join(folder, name + ".conf")
    log = os.path.join(folder, name + ".log")

    def argv(ports):
        with open(conf, "w") as f:
            f.write(broker_config(ports[0], ports[1], os.path.join(pki, "ca.pem"),
                                  os.path.join(pki, "server.pem"), os.path.join(pki, "server.key")))
        return [*prefix, "mosquitto", "-c", conf]
    proc, ports = start_listening(argv, 2, log, env=env, attempts=attempts, seconds=seconds)
    return proc, ports[0], ports[1]


# --- ports ----------------------------------------------------------------------

def new_ports(count):
    """count distinct loopback ports the kernel hands out now. Only a
    candidate: the caller's service binds it, and may find it taken."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


IN_USE = re.compile(r"address already in use", re.IGNORECASE)


def start_listening(make_argv, count, log, env=None, attempts=5, seconds=15):
    """Starts the program make_argv(ports) gives for count new ports, again
    on new ones while it ends saying a port is in use. Returns (process,
    ports) once the process listens on all of them; raises StartFailed
    (naming the log) when it ends for another reason or does not listen in
    time, and ends what it started."""
    for _ in range(attempts):
        ports = new_ports(count)
        argv = make_argv(ports)
        proc = spawn(argv, log, env=env)
        if wait_until(lambda: proc.poll() is not None or set(ports) <= listening_ports(proc.pid), seconds,
                      step=0.05) and proc.poll() is None:
            return proc, ports
        end([proc])
        if not IN_USE.search(log_tail(log)):
            raise StartFailed(f"{' '.join(argv)} did not start; see {log}")
    raise StartFailed(f"no ports after {attempts} attempts, each taken meanwhile; see {log}")


def listening_ports(pid):
    """The TCP ports that process pid itself listens on (IPv4 and IPv6): its
    socket descriptors matched against the kernel's table of sockets."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    # state 0A: LISTEN
                    if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


# --- processes ------------------------------------------------------------------

def spawn(argv, log, env=None, cwd=None):
    """argv in a session of its own (a Ctrl-C at the terminal reaches the
    script alone, which ends its processes in its own order), its output
    and errors in the file log."""
    with open(log, "wb") as out:
        return subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                start_new_session=True)


def wait_until(done, seconds, step=0.1):
    """Polls done() until it holds (True) or the time is up (False)."""
    deadline = time.monotonic() + seconds
    while True:
        if done():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def end(procs, grace=10, wait=wait_until):
    """SIGTERM to each process still running, up to grace seconds for all of
    them to end, then SIGKILL for any still there; each one reaped. wait is
    how to wait (a script may cut it short at a second Ctrl-C)."""
    procs = list(procs)
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    wait(lambda: all(p.poll() is not None for p in procs), grace)
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()


def log_tail(path, size=4000):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - size))
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def ready_file(path):
    """The stand-in's --ready-file ({"https": port, "http": port}), None
    until it is written."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


# The stand-in's own bounds of --workers (devserver/CDevServerConfig.h).
STANDIN_WORKERS_DEFAULT = 8
STANDIN_WORKERS_MAX = 512


def standin_workers(at_once, agents):
    """The stand-in's --workers for testers that have at_once registrations
    in flight together (each tester's "registrations", added up) for agents
    agents: one worker for each, so that no registration waits for a worker,
    only for its journal line's write to the disk, which the waiting ones
    share; never fewer than the stand-in's default, nor more than it takes."""
    return max(STANDIN_WORKERS_DEFAULT, min(STANDIN_WORKERS_MAX, at_once, agents))


METRICS_LINE = re.compile(r"^metrics: (?:http://\S+:(\d+)/metrics|cannot listen on .*)$", re.MULTILINE)


def metrics_port(console):
    """The port of a tester's metrics endpoint from its console text (its
    log: log_tail(path, 1 << 20)): the port, 0 when it said it cannot
    listen, None before it said either."""
    m = METRICS_LINE.search(console)
    if not m:
        return None
    return int(m.group(1)) if m.group(1) else 0


# --- Prometheus text ----------------------------------------------------------

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})?\s+(\S+)')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_metrics(text):
    """{(name, labels): value} of a text exposition, labels as written
    ('{outcome="ok"}', '' without); comments and lines that are not a
    sample are left out."""
    out = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if m:
            try:
                out[(m.group(1), m.group(2) or "")] = float(m.group(3))
            except ValueError:
                pass
    return out


def labels(text):
    """{name: value} of a sample's labels as parse_metrics keeps them."""
    return {k: v.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\") for k, v in LABEL.findall(text)}


def scrape(url, timeout=2):
    """parse_metrics of the endpoint at url, None without an answer."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return parse_metrics(r.read().decode("utf-8", "replace"))
    except Exception:
        return None


# --- the command line ---------------------------------------------------------

def broker_command(argv):
    ap = argparse.ArgumentParser(prog="plinta_harness.py broker", description="a broker for a shell script")
    ap.add_argument("--folder", required=True, help="its configuration and log go here")
    ap.add_argument("--pki", required=True, help="the development PKI (scripts/devpki)")
    ap.add_argument("--ready-file", required=True, help='{"pid", "plain", "tls"} once it listens')
    args = ap.parse_args(argv)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    try:
        proc, plain, tls = start_broker(args.folder, args.pki)
    except StartFailed as e:
        print(f"broker: {e}", file=sys.stderr)
        return 1
    tmp = args.ready_file + ".new"
    with open(tmp, "w") as f:
        json.dump({"pid": proc.pid, "plain": plain, "tls": tls}, f)
    os.replace(tmp, args.ready_file)
    while not stopping and proc.poll() is None:
        try:
            proc.wait(0.2)
        except subprocess.TimeoutExpired:
            pass
    code = proc.poll()
    end([proc])
    return 0 if code is None else code


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] != "broker":
        sys.exit("usage: plinta_harness.py broker --folder DIR --pki DIR --ready-file FILE")
    sys.exit(broker_command(sys.argv[2:]))
