#!/usr/bin/env node
// A general-purpose MQTT load generator, the kind users reach for when they
// want to know what a broker takes: one MQTT 3.1.1 connection per client
// through a widely used client library, QoS 1 publishes of one fixed payload,
// each client keeping a window of unacknowledged publishes and refilling it as
// acknowledgements come. Plinta's figures are read beside this one's on the
// same broker, core and payload (bench/e2e/e2e --peer).
//
// Prints one JSON line on stdout; progress goes to stderr ("peer: measuring"
// when the counted window opens, "peer: measured" when it closes), so that a
// harness can read a subscriber's counts over the same window.
'use strict';

const fs = require('fs');
const mqtt = require('mqtt');

const USAGE = `peer.js: MQTT QoS 1 load from many clients, one connection each
  --broker URL          mqtt://host:port or mqtts://host:port (default mqtt://127.0.0.1:1883)
  --ca FILE             CA certificate the broker's must chain to (mqtts:// only, required there)
  --clients N           clients, each its own connection (default 1000)
  --inflight N          unacknowledged publishes per client (default 10)
  --payload FILE        payload bytes (default: a 1 KiB JSON document)
  --topic TOPIC         (default public/node/system)
  --warmup S            seconds of load before counting (default 2)
  --seconds S           counted window (default 10)
  --connect-seconds S   time for every client to connect (default 60)
  --connect-parallel N  connects under way at once (default 64)
  --keepalive S         MQTT keep-alive (default 30)
Prints one JSON line: acked, rate, clients, connected, inflight, transport, failures, ...
Exits 1 when not every client connects, 2 on bad options.`;

class UsageError extends Error {}

const NUMBERS = {
    '--clients': ['clients', 1, 1000000, true],
    '--inflight': ['inflight', 1, 65535, true],
    '--warmup': ['warmup', 0, 86400, false],
    '--seconds': ['seconds', 0.001, 86400, false],
    '--connect-seconds': ['connectSeconds', 0.001, 86400, false],
    '--connect-parallel': ['connectParallel', 1, 100000, true],
    '--keepalive': ['keepalive', 1, 65535, true],
};

function readOption(strPath, what) {
    try {
        return fs.readFileSync(strPath);
    } catch (err) {
        throw new UsageError(`cannot read ${what} file ${strPath}: ${err.message}`);
    }
}

function parseBroker(strUrl) {
    let url;
    try {
        url = new URL(strUrl);
    } catch (err) {
        url = null;
    }
    const schemes = { 'mqtt:': false, 'tcp:': false, 'mqtts:': true, 'ssl:': true };
    if (!url || !(url.protocol in schemes) || !url.hostname || !/^[0-9]+$/.test(url.port) ||
        (url.pathname !== '' && url.pathname !== '/')) {
        throw new UsageError(`broker URL ${strUrl} is not mqtt://host:port or mqtts://host:port`);
    }
    const tls = schemes[url.protocol];
    return { url: `${tls ? 'mqtts' : 'mqtt'}://${url.host}`, tls };
}

function parseArgs(argv) {
    const options = {
        broker: 'mqtt://127.0.0.1:1883', ca: null, clients: 1000, inflight: 10, payload: null,
        topic: 'public/node/system', warmup: 2, seconds: 10, connectSeconds: 60, connectParallel: 64,
        keepalive: 30,
    };
    for (let i = 0; i < argv.length; ++i) {
        const arg = argv[i];
        if (arg === '--help' || arg === '-h')
            return null;
        if (i + 1 >= argv.length)
            throw new UsageError(`${arg} needs a value`);
        const value = argv[++i];
        if (arg in NUMBERS) {
            const [key, min, max, integer] = NUMBERS[arg];
            const n = Number(value);
            if (value.trim() === '' || !Number.isFinite(n) || n < min || n > max || (integer && !Number.isInteger(n)))
                throw new UsageError(`${arg} ${value}: expected ${integer ? 'a whole number' : 'a number'} ` +
                                     `from ${min} to ${max}`);
            options[key] = n;
        } else if (arg === '--broker') {
            options.broker = value;
        } else if (arg === '--ca') {
            options.ca = readOption(value, 'CA');
        } else if (arg === '--payload') {
            options.payload = readOption(value, 'payload');
        } else if (arg === '--topic') {
            if (value === '' || /[+#]/.test(value))
                throw new UsageError(`--topic ${value}: a topic name without wildcards`);
            options.topic = value;
        } else {
            throw new UsageError(`unknown option ${arg}`);
        }
    }
    Object.assign(options, parseBroker(options.broker));
    if (options.tls && !options.ca)
        throw new UsageError('mqtts:// needs --ca FILE');
    if (!options.payload)
        options.payload = Buffer.from(`{"command":"SYSTEM","padding":"${'x'.repeat(990)}"}`);
    return options;
}

function log(text) {
    process.stderr.write(`peer: ${text}\n`);
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

function describe(err) {
    return err ? (err.code ? `${err.code} ${err.message}` : err.message || String(err)) : 'unknown error';
}

// One client up to its CONNACK; rejects with the reason it did not get there.
function connectOne(options, clientId, timeoutMs) {
    return new Promise((resolve, reject) => {
        const client = mqtt.connect(options.url, {
            protocolVersion: 4, clean: true, clientId, keepalive: options.keepalive, reconnectPeriod: 0,
            connectTimeout: timeoutMs, resubscribe: false,
            ...(options.tls ? { ca: options.ca, rejectUnauthorized: true } : {}),
        });
        let lastError = null;
        const timer = setTimeout(() => fail(new Error(`no CONNACK within ${timeoutMs / 1000} s`)), timeoutMs + 1000);
        const onError = (err) => {
            lastError = err;
            // A refused CONNECT comes as an error with the connection still
            // open; everything else closes it.
            if (err && err.code !== undefined && typeof err.code === 'number')
                fail(err);
        };
        const onClose = () => fail(lastError || new Error('connection closed before CONNACK'));
        const onConnect = () => {
            done();
            resolve(client);
        };
        function done() {
            clearTimeout(timer);
            client.removeListener('connect', onConnect);
            client.removeListener('error', onError);
            client.removeListener('close', onClose);
        }
        function fail(err) {
            done();
            client.on('error', () => {});
            client.end(true);
            reject(err);
        }
        client.on('connect', onConnect);
        client.on('error', onError);
        client.on('close', onClose);
    });
}

// Every client connected, at most connectParallel under way at once, so that
// the broker's listen backlog is never overrun; stops starting new ones once
// the time is up.
async function connectAll(options, state) {
    const deadline = Date.now() + options.connectSeconds * 1000;
    let next = 0;
    const worker = async () => {
        while (next < options.clients && !state.stopping) {
            const remaining = deadline - Date.now();
            if (remaining <= 0)
                return;
            const index = next++;
            try {
                const client = await connectOne(options, `peer-${process.pid}-${index}`, Math.min(remaining, 30000));
                if (state.stopping) {
                    client.end(true);
                    return;
                }
                state.clients.push(adopt(client, state));
            } catch (err) {
                state.connectFailures++;
                if (!state.firstConnectError)
                    state.firstConnectError = describe(err);
            }
        }
    };
    await Promise.all(Array.from({ length: Math.min(options.connectParallel, options.clients) }, worker));
}

// A connected client from now on: a lost connection is counted, not
// reconnected.
function adopt(client, state) {
    const entry = { client, inflight: 0, lost: false };
    client.on('error', (err) => {
        if (!state.firstRunError)
            state.firstRunError = describe(err);
    });
    client.on('close', () => {
        if (!entry.lost && !state.ending) {
            entry.lost = true;
            state.lost++;
        }
    });
    return entry;
}

// Keeps the client's window full: each acknowledgement sends the next.
function pump(entry, options, state) {
    while (state.publishing && !entry.lost && entry.client.connected && entry.inflight < options.inflight) {
        entry.inflight++;
        entry.client.publish(options.topic, options.payload, { qos: 1 }, (err) => {
            entry.inflight--;
            if (err) {
                state.publishFailures++;
                if (!state.firstRunError)
                    state.firstRunError = describe(err);
                // An error can come back before publish returns: refill later.
                setImmediate(() => pump(entry, options, state));
                return;
            }
            state.acked++;
            pump(entry, options, state);
        });
    }
}

// DISCONNECT from every client once its window is acknowledged; clients
// still waiting after the grace time are closed.
async function endAll(state, graceMs) {
    state.publishing = false;
    state.ending = true;
    const ends = state.clients.map(({ client }) => new Promise((resolve) => {
        if (!client.connected) {
            client.end(true, {}, () => resolve());
            return;
        }
        const timer = setTimeout(() => client.end(true, {}, () => resolve()), graceMs);
        client.end(false, {}, () => {
            clearTimeout(timer);
            resolve();
        });
    }));
    await Promise.all(ends);
}

async function run(options) {
    const state = {
        clients: [], acked: 0, publishFailures: 0, connectFailures: 0, lost: 0, publishing: false,
        stopping: false, ending: false, firstConnectError: null, firstRunError: null,
    };
    const stop = (signal) => {
        log(`${signal}: stopping`);
        state.stopping = true;
        endAll(state, 2000).then(() => process.exit(1));
    };
    process.once('SIGINT', () => stop('SIGINT'));
    process.once('SIGTERM', () => stop('SIGTERM'));

    const connectStart = process.hrtime.bigint();
    await connectAll(options, state);
    const connectSeconds = Number(process.hrtime.bigint() - connectStart) / 1e9;
    if (state.stopping)
        return null;
    if (state.clients.length < options.clients) {
        await endAll(state, 2000);
        throw new Error(`connected ${state.clients.length} of ${options.clients} clients to ${options.broker} ` +
                        `within ${options.connectSeconds} s; first failure: ${state.firstConnectError || 'time ran out'}`);
    }
    log(`${state.clients.length} clients connected in ${connectSeconds.toFixed(2)} s`);

    state.publishing = true;
    for (const entry of state.clients)
        pump(entry, options, state);
    await sleep(options.warmup * 1000);
    const ackedBefore = state.acked;
    const failuresBefore = state.publishFailures + state.lost;
    const start = process.hrtime.bigint();
    log(`measuring ${options.seconds} s`);
    await sleep(options.seconds * 1000);
    const acked = state.acked - ackedBefore;
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    const connected = state.clients.filter((e) => !e.lost && e.client.connected).length;
    const failures = state.publishFailures + state.lost - failuresBefore;
    log('measured');
    if (state.stopping)
        return null;
    await endAll(state, 5000);
    const result = {
        acked, rate: Math.round((acked / elapsed) * 10) / 10, clients: options.clients, connected,
        inflight: options.inflight, transport: options.tls ? 'tls' : 'tcp', failures, qos: 1,
        payload_bytes: options.payload.length, seconds: Math.round(elapsed * 1000) / 1000, warmup: options.warmup,
        connect_s: Math.round(connectSeconds * 1000) / 1000, lost: state.lost,
    };
    if (state.firstRunError)
        result.first_error = state.firstRunError;
    return result;
}

function main() {
    let options;
    try {
        options = parseArgs(process.argv.slice(2));
    } catch (err) {
        if (!(err instanceof UsageError))
            throw err;
        process.stderr.write(`peer.js: ${err.message}\n${USAGE}\n`);
        process.exit(2);
    }
    if (!options) {
        process.stdout.write(`${USAGE}\n`);
        return;
    }
    // The run's own bound: connects, warm-up, window and the disconnects,
    // with room to spare; whatever hangs past it ends the process.
    const boundSeconds = options.connectSeconds + options.warmup + options.seconds + 30;
    const watchdog = setTimeout(() => {
        log(`did not finish within ${boundSeconds} s; giving up`);
        process.exit(3);
    }, boundSeconds * 1000);
    watchdog.unref();
    run(options).then((result) => {
        clearTimeout(watchdog);
        if (result)
            process.stdout.write(`${JSON.stringify(result)}\n`);
        // Timers of closed clients must not hold the process.
        process.exit(result ? 0 : 1);
    }, (err) => {
        process.stderr.write(`peer.js: ${err.message}\n`);
        process.exit(1);
    });
}

main();
