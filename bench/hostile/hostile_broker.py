#!/usr/bin/env python3
"""A broker that lies about the size of what it sends: it accepts every MQTT
connection with a CONNACK, then sends the fixed header of a PUBLISH that
claims a remaining length of --claim bytes (268,435,455, the most MQTT can
say, unless told) and goes on sending the body: one byte every --every
seconds ("trickle"), as fast as the socket takes it ("fast"), or the fixed
header itself a byte at a time ("drip-header"). What the client sends is
read and dropped. It keeps accepting, so that every agent can come back.

    hostile_broker.py --ready-file FILE [--pki DIR] [--claim N]
                      [--mode trickle|fast|drip-header] [--every S]

Listens on 127.0.0.1: a plain port, and a TLS one when --pki holds
server.pem and server.key (scripts/devpki). Writes {"pid", "plain", "tls"}
to FILE once it listens, and on SIGTERM or SIGINT its counts as JSON to
--stats-file (connections, distinct client ids, reconnects, claims sent,
bytes sent after the claims, the clients' closes and the seconds from each
claim to that close) and ends. Standard library only.
"""
import argparse
import asyncio
import json
import os
import signal
import ssl
import statistics
import time

MAX_REMAINING = 268_435_455
TOPIC = b"hostile"


def remaining_length(n):
    """MQTT's variable-length encoding of a remaining length."""
    if not 0 <= n <= MAX_REMAINING:
        raise ValueError(f"a remaining length is 0 to {MAX_REMAINING}")
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def claim_header(claim):
    """A QoS 0 PUBLISH's fixed header claiming claim bytes, and the start of
    its body (the topic) that follows it when the claim has room for it."""
    head = bytes([0x30]) + remaining_length(claim)
    topic = len(TOPIC).to_bytes(2, "big") + TOPIC
    return head, topic if claim >= len(topic) else b""


async def read_packet(reader):
    """(first byte, body) of one MQTT packet; raises at the end of the stream."""
    first = (await reader.readexactly(1))[0]
    n, shift = 0, 0
    for _ in range(4):
        byte = (await reader.readexactly(1))[0]
        n |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    else:
        raise ValueError("malformed remaining length")
    return first, await reader.readexactly(n)


def client_id(connect):
    """The client id of a CONNECT's body (3.1.1: "MQTT", level, flags,
    keep-alive, then the id), None when it cannot be read."""
    try:
        name = int.from_bytes(connect[0:2], "big")
        at = 2 + name + 4
        size = int.from_bytes(connect[at:at + 2], "big")
        return connect[at + 2:at + 2 + size].decode("utf-8", "replace")
    except (IndexError, ValueError):
        return None


class HostileBroker:
    def __init__(self, claim, mode, every):
        self.claim = claim
        self.mode = mode
        self.every = every
        self.connections = 0
        self.clients = {}
        self.claims_sent = 0
        self.bytes_after_claim = 0
        self.closed_by_client = 0
        self.close_after_claim_s = []
        self.open_now = 0
        self.open_most = 0

    async def serve(self, reader, writer):
        self.connections += 1
        self.open_now += 1
        self.open_most = max(self.open_most, self.open_now)
        try:
            first, body = await read_packet(reader)
            if first >> 4 != 1:
                return
            cid = client_id(body)
            self.clients[cid] = self.clients.get(cid, 0) + 1
            writer.write(b"\x20\x02\x00\x00")
            await writer.drain()
            # Whatever the client sends from here on is read and dropped, so
            # that its writes never stall; its end ends the connection.
            gone = asyncio.Event()
            drain = asyncio.ensure_future(self._discard(reader, gone))
            said = {}
            sender = asyncio.ensure_future(self._lie(writer, gone, said))
            done, pending = await asyncio.wait({drain, sender}, return_when=asyncio.FIRST_COMPLETED)
            claimed_at = said.get("at")
            # The client's end shows as the end of its stream or as a write
            # that fails, whichever comes first.
            if drain in done or (sender in done and sender.result()):
                self.closed_by_client += 1
                if claimed_at is not None:
                    self.close_after_claim_s.append(time.monotonic() - claimed_at)
            for task in pending:
                task.cancel()
            await asyncio.gather(*pending, return_exceptions=True)
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, ssl.SSLError):
            pass
        finally:
            self.open_now -= 1
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, ssl.SSLError, OSError):
                pass

    async def _discard(self, reader, gone):
        try:
            while await reader.read(65536):
                pass
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            gone.set()

    async def _lie(self, writer, gone, said):
        head, topic = claim_header(self.claim)
        left = self.claim
        try:
            if self.mode == "drip-header":
                for i in range(len(head)):
                    if gone.is_set():
                        return True
                    writer.write(head[i:i + 1])
                    await writer.drain()
                    if i + 1 < len(head):
                        await asyncio.sleep(self.every)
            else:
                writer.write(head)
            writer.write(topic)
            left -= len(topic)
            await writer.drain()
            said["at"] = time.monotonic()
            self.claims_sent += 1
            chunk = bytes(65536 if self.mode == "fast" else 1)
            while left > 0:
                # A transport whose peer is gone drops what it is given, and
                # drain() does not say so: the end of the client's stream does.
                if gone.is_set() or writer.transport.is_closing():
                    return True
                piece = chunk[:left]
                writer.write(piece)
                await writer.drain()
                left -= len(piece)
                self.bytes_after_claim += len(piece)
                # Fast or not, the other connections get their turn.
                await asyncio.sleep(0 if self.mode == "fast" else self.every)
            # A claim that was met (one within the client's bound) is followed
            # by silence: the connection stays until the client ends it.
            await asyncio.Event().wait()
        except (ConnectionError, ssl.SSLError, OSError):
            return True
        return False

    def stats(self):
        waits = sorted(self.close_after_claim_s)
        return {
            "claim": self.claim, "mode": self.mode, "connections": self.connections,
            "clients": len(self.clients), "reconnects": self.connections - len(self.clients),
            "claims_sent": self.claims_sent, "bytes_after_claim": self.bytes_after_claim,
            "closed_by_client": self.closed_by_client, "open_at_end": self.open_now,
            "open_most": self.open_most,
            "close_after_claim_s_median": round(statistics.median(waits), 4) if waits else None,
            "close_after_claim_s_max": round(waits[-1], 4) if waits else None,
        }


async def run(args):
    broker = HostileBroker(args.claim, args.mode, args.every)
    servers = [await asyncio.start_server(broker.serve, "127.0.0.1", 0)]
    ports = {"pid": os.getpid(), "plain": servers[0].sockets[0].getsockname()[1], "tls": None}
    if args.pki:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(args.pki, "server.pem"), os.path.join(args.pki, "server.key"))
        servers.append(await asyncio.start_server(broker.serve, "127.0.0.1", 0, ssl=ctx))
        ports["tls"] = servers[1].sockets[0].getsockname()[1]
    tmp = args.ready_file + ".new"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, args.ready_file)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for server in servers:
        server.close()
    text = json.dumps(broker.stats())
    if args.stats_file:
        tmp = args.stats_file + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, args.stats_file)
    else:
        print(text, flush=True)


def main():
    ap = argparse.ArgumentParser(description="an MQTT broker that claims an oversized packet")
    ap.add_argument("--ready-file", required=True, help='{"pid", "plain", "tls"} once it listens')
    ap.add_argument("--stats-file", help="its counts as JSON at its end (else on stdout)")
    ap.add_argument("--pki", help="a folder with server.pem and server.key: a TLS listener too")
    ap.add_argument("--claim", type=int, default=MAX_REMAINING, help="the PUBLISH's claimed remaining length")
    ap.add_argument("--mode", choices=["trickle", "fast", "drip-header"], default="trickle")
    ap.add_argument("--every", type=float, default=0.5, help="seconds between trickled bytes")
    args = ap.parse_args()
    remaining_length(args.claim)
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
