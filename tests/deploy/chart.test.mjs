// The Helm chart, offline: lint, rendering of several value sets, every
// rendered object against the Kubernetes (and Prometheus Operator) schemas,
// and what the deployment relies on that a schema cannot see: one claim
// mounted at both state folders, the settings template the tester reads, the
// metrics port agreeing everywhere, a non-root pod, resources from the
// measured memory an agent takes, a NetworkPolicy that opens the metrics port. Run by
// tests/deploy/check-chart, which installs the pinned tools first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const tools = path.join(root, 'deploy/tools');
const chart = path.join(root, 'deploy/helm/plinta');
const helm = process.env.HELM || path.join(tools, 'bin/helm');
const requireTool = createRequire(path.join(tools, 'package.json'));
const YAML = requireTool('yaml');

const defaultsText = fs.readFileSync(path.join(chart, 'values.yaml'), 'utf8');
const defaults = YAML.parse(defaultsText);
// The one value without a default.
const server = { serverUrl: 'https://mgmt.example:443' };
const chartMeta = YAML.parse(fs.readFileSync(path.join(chart, 'Chart.yaml'), 'utf8'));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'plinta-chart-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// Values are handed over as a file, as an operator's values.yaml would be,
// so that types (a number, a text) arrive as written.
let valuesCount = 0;
function valuesFile(values) {
  const file = path.join(scratch, `values-${valuesCount++}.json`);
  fs.writeFileSync(file, JSON.stringify(values));
  return file;
}

function runHelm(args) {
  const r = spawnSync(helm, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  return r;
}

function render(values, { release = 'plinta', namespace = 'load' } = {}) {
  const r = runHelm(['template', release, chart, '--namespace', namespace, '-f', valuesFile(values)]);
  assert.equal(r.status, 0, `helm template failed:\n${r.stderr}`);
  return YAML.parseAllDocuments(r.stdout)
    .map((doc) => {
      assert.equal(doc.errors.length, 0, String(doc.errors));
      return doc.toJS();
    })
    .filter(Boolean);
}

// NOTES.txt is not rendered by `helm template` and `helm install --dry-run`
// needs a cluster; a copy of the chart renders it as an ordinary template.
function renderNotes(values) {
  const copy = path.join(scratch, `notes-${valuesCount}`);
  fs.cpSync(chart, copy, { recursive: true });
  const notes = fs.readFileSync(path.join(copy, 'templates/NOTES.txt'), 'utf8');
  fs.rmSync(path.join(copy, 'templates/NOTES.txt'));
  fs.writeFileSync(path.join(copy, 'templates/_notes.tpl'), `{{- define "notes" -}}\n${notes}{{- end -}}\n`);
  fs.writeFileSync(path.join(copy, 'templates/notes.yaml'), 'text: {{ include "notes" . | toJson }}\n');
  const r = runHelm(['template', 'plinta', copy, '--namespace', 'load', '--show-only', 'templates/notes.yaml',
    '-f', valuesFile(values)]);
  assert.equal(r.status, 0, `NOTES.txt did not render:\n${r.stderr}`);
  return YAML.parse(r.stdout).text;
}

function modelClass(apiVersion, kind) {
  const mod = apiVersion === 'monitoring.coreos.com/v1'
    ? requireTool('@kubernetes-models/prometheus-operator/monitoring.coreos.com/v1')
    : requireTool(`kubernetes-models/${apiVersion}`);
  assert.ok(mod[kind], `no schema for ${apiVersion} ${kind}`);
  return mod[kind];
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function merge(base, over) {
  const out = { ...base };
  for (const [k, v] of Object.entries(over)) out[k] = isObject(v) && isObject(base[k]) ? merge(base[k], v) : v;
  return out;
}

function subsetOf(small, big) {
  return Object.entries(small).every(([k, v]) => big[k] === v);
}

function byKind(objects, kind) {
  const found = objects.filter((o) => o.kind === kind);
  assert.ok(found.length <= 1, `more than one ${kind}`);
  return found[0];
}

// What every rendering must hold, whatever the values: v is the merged values.
function checkDesign(objects, v) {
  const kinds = objects.map((o) => o.kind).sort();
  const expected = ['ConfigMap', 'Service', 'StatefulSet'];
  if (v.serviceMonitor.enabled) expected.push('ServiceMonitor');
  if (v.networkPolicy.enabled) expected.push('NetworkPolicy');
  assert.deepEqual(kinds, expected.sort());

  const sts = byKind(objects, 'StatefulSet');
  const svc = byKind(objects, 'Service');
  const cm = byKind(objects, 'ConfigMap');
  const pod = sts.spec.template.spec;
  const podLabels = sts.spec.template.metadata.labels;
  assert.equal(pod.containers.length, 1);
  const c = pod.containers[0];
  const env = Object.fromEntries(c.env.map((e) => [e.name, e.value]));
  const mount = (p) => c.volumeMounts.find((m) => m.mountPath === p);
  const volume = (name) => (pod.volumes || []).find((vol) => vol.name === name);

  // Testers start together and the headless service names each of them.
  assert.equal(sts.spec.replicas, v.testers);
  assert.equal(sts.spec.podManagementPolicy, 'Parallel');
  assert.equal(svc.spec.clusterIP, 'None');
  assert.equal(sts.spec.serviceName, svc.metadata.name);
  assert.equal(svc.spec.publishNotReadyAddresses, true);
  assert.ok(subsetOf(sts.spec.selector.matchLabels, podLabels), 'the StatefulSet selects its own pods');
  assert.ok(subsetOf(svc.spec.selector, podLabels), 'the service selects the testers');
  // The tester takes its index from the digits after the host name's last '-'.
  assert.ok(sts.metadata.name.length <= 52, 'pod names and revision labels fit 63 characters');

  // One claim per pod, mounted at both state folders.
  assert.equal(sts.spec.volumeClaimTemplates.length, 1);
  const claim = sts.spec.volumeClaimTemplates[0];
  const data = mount('/opt/plinta/Data');
  const key = mount('/var/lib/plinta');
  assert.ok(data && key, 'both state folders are mounted');
  assert.equal(data.name, claim.metadata.name);
  assert.equal(key.name, claim.metadata.name);
  assert.ok(data.subPath && key.subPath && data.subPath !== key.subPath, 'two distinct subPaths');
  assert.ok(!data.readOnly && !key.readOnly);
  assert.equal(volume(claim.metadata.name), undefined, 'the claim is not shadowed by a pod volume');
  assert.equal(claim.spec.resources.requests.storage, v.persistence.size);
  if (v.persistence.storageClass === '-') assert.equal(claim.spec.storageClassName, '');
  else if (v.persistence.storageClass) assert.equal(claim.spec.storageClassName, v.persistence.storageClass);
  else assert.ok(!('storageClassName' in claim.spec));
  assert.deepEqual(sts.spec.persistentVolumeClaimRetentionPolicy, { whenDeleted: 'Retain', whenScaled: 'Retain' });
  // The ticket key is found under XDG_CONFIG_HOME: it must be the key mount.
  assert.equal(env.XDG_CONFIG_HOME, key.mountPath);

  // The settings template: the ConfigMap's file at PLINTA_SETTINGS.
  assert.equal(env.QT_QPA_PLATFORM, 'offscreen');
  assert.ok(env.PLINTA_SETTINGS, 'PLINTA_SETTINGS is set');
  const settingsMount = mount(path.dirname(env.PLINTA_SETTINGS));
  assert.ok(settingsMount && settingsMount.readOnly, 'the template folder is mounted read-only');
  assert.equal(volume(settingsMount.name).configMap.name, cm.metadata.name);
  const settings = JSON.parse(cm.data[path.basename(env.PLINTA_SETTINGS)]);
  assert.equal(settings.node, v.agentsPerTester);
  assert.equal(settings.thread, v.threads);
  assert.equal(settings.policy, true);
  assert.equal(settings.name, v.name);
  assert.equal(settings.domain, v.domain);
  assert.deepEqual(settings.Options, { restapi: true, status: true, system: true, timeout: v.timeout });
  assert.deepEqual(settings.load, v.load);
  assert.ok(settings.load.interval > 0, 'a paced load: no flood by default');
  assert.ok(!('Node' in settings), 'no identities in a template');
  if (v.restApiUrl) assert.equal(settings.server, v.restApiUrl.replace(/\/$/, ''));
  else assert.ok(!('server' in settings), 'the REST API follows PLINTA_SERVER_URL');
  assert.equal(env.PLINTA_SERVER_URL, v.serverUrl);

  // Memory requested and limited, the limit above the request; a CPU request, no CPU limit.
  if (Object.keys(v.resources).length) {
    assert.deepEqual(c.resources, v.resources);
  } else {
    const mib = (q) => Number(q.replace(/Mi$/, ''));
    assert.ok(c.resources.requests.cpu, 'a CPU request');
    assert.ok(!('cpu' in c.resources.limits), 'no CPU limit');
    assert.ok(mib(c.resources.limits.memory) > mib(c.resources.requests.memory));
  }

  // One metrics port everywhere.
  const listen = settings.metrics.match(/^(\[[^\]]+\]|[^:]+):(\d+)$/);
  assert.ok(listen, `settings "metrics" ${settings.metrics} is host:port`);
  assert.equal(listen[1].replace(/^\[|\]$/g, ''), v.metrics.host);
  assert.equal(Number(listen[2]), v.metrics.port);
  const containerPort = c.ports.find((p) => p.name === 'metrics');
  assert.equal(containerPort.containerPort, v.metrics.port);
  const svcPort = svc.spec.ports.find((p) => p.name === 'metrics');
  assert.equal(svcPort.port, v.metrics.port);
  assert.equal(svcPort.targetPort, 'metrics');
  assert.equal(c.readinessProbe.httpGet.port, 'metrics');
  assert.equal(c.readinessProbe.httpGet.path, '/metrics');
  assert.ok(!c.livenessProbe, 'no liveness probe restarts a busy tester');

  // Non-root, nothing to escalate, and every folder the tester writes mounted.
  const psc = pod.securityContext;
  assert.equal(psc.runAsNonRoot, true);
  assert.equal(psc.runAsUser, 10001);
  assert.equal(psc.runAsGroup, 10001);
  assert.equal(psc.fsGroup, 10001);
  const csc = c.securityContext;
  assert.equal(csc.allowPrivilegeEscalation, false);
  assert.deepEqual(csc.capabilities.drop, ['ALL']);
  if (csc.readOnlyRootFilesystem) {
    assert.ok(mount('/tmp') && volume(mount('/tmp').name).emptyDir, 'a writable /tmp under a read-only root');
  }
  assert.equal(pod.terminationGracePeriodSeconds, v.terminationGracePeriodSeconds);
  assert.equal(c.image, `${v.image.repository}:${v.image.tag || chartMeta.appVersion}`);

  const sysctls = psc.sysctls || [];
  if (v.localPortRange) assert.deepEqual(sysctls, [{ name: 'net.ipv4.ip_local_port_range', value: v.localPortRange }]);
  else assert.deepEqual(sysctls, []);

  // A private CA is the settings' "ca", a file of its own: the image's
  // system store stays as it is.
  assert.equal(mount('/etc/ssl/certs/ca-certificates.crt'), undefined);
  const ca = mount('/etc/plinta-ca/ca.pem');
  if (v.trust.caBundleConfigMap) {
    assert.ok(ca && ca.readOnly, 'the CA bundle is mounted read-only');
    assert.equal(ca.subPath, v.trust.caBundleKey);
    assert.equal(volume(ca.name).configMap.name, v.trust.caBundleConfigMap);
    assert.equal(settings.ca, ca.mountPath, 'the settings trust the mounted bundle');
  } else {
    assert.equal(ca, undefined);
    assert.equal(settings.ca, undefined);
  }

  const sm = byKind(objects, 'ServiceMonitor');
  if (sm) {
    assert.ok(subsetOf(sm.spec.selector.matchLabels, svc.metadata.labels), 'the ServiceMonitor selects the service');
    assert.ok(subsetOf(v.serviceMonitor.labels, sm.metadata.labels), "the operator's selector labels");
    assert.deepEqual(sm.spec.namespaceSelector.matchNames, [svc.metadata.namespace]);
    assert.equal(sm.spec.endpoints.length, 1);
    assert.equal(sm.spec.endpoints[0].port, 'metrics');
    assert.equal(sm.spec.endpoints[0].interval, v.serviceMonitor.interval);
  }
  const np = byKind(objects, 'NetworkPolicy');
  if (np) {
    assert.ok(subsetOf(np.spec.podSelector.matchLabels, podLabels), 'the NetworkPolicy selects the testers');
    assert.deepEqual(np.spec.policyTypes, ['Ingress'], "the testers' own connections stay open");
    assert.equal(np.spec.ingress.length, 1);
    assert.deepEqual(np.spec.ingress[0].ports, [{ port: containerPort.name, protocol: 'TCP' }]);
    const peer = {};
    if (Object.keys(v.networkPolicy.namespaceSelector || {}).length) peer.namespaceSelector = v.networkPolicy.namespaceSelector;
    if (Object.keys(v.networkPolicy.podSelector || {}).length) peer.podSelector = v.networkPolicy.podSelector;
    if (Object.keys(peer).length) assert.deepEqual(np.spec.ingress[0].from, [peer]);
    else assert.ok(!('from' in np.spec.ingress[0]), 'both selectors empty: any source, the metrics port only');
  }
  for (const o of objects) assert.equal(o.metadata.namespace, 'load');
}

const valueSets = [
  { name: 'defaults', values: server },
  {
    name: 'every value set: ServiceMonitor, NetworkPolicy, port range, private CA, load shape',
    values: {
      testers: 3,
      agentsPerTester: 5000,
      threads: 8,
      serverUrl: 'https://mgmt.example:443',
      restApiUrl: 'https://rest.mgmt.example:8443/',
      name: 'RACKAGENT',
      domain: 'RACK',
      timeout: 120,
      load: { interval: 10, ramp: 200, registrations: 8, sources: ['10.1.0.2', '10.1.0.8/29'] },
      image: { repository: 'registry.example/load/plinta', tag: 'build-7', pullPolicy: 'Always' },
      imagePullSecrets: [{ name: 'registry' }],
      metrics: { port: 9500 },
      serviceMonitor: { enabled: true, interval: '5s', labels: { release: 'kube-prometheus-stack' } },
      networkPolicy: {
        enabled: true,
        namespaceSelector: { matchLabels: { team: 'observability' } },
        podSelector: { matchExpressions: [{ key: 'app', operator: 'In', values: ['prometheus', 'agent'] }] },
      },
      persistence: { size: '2Gi', storageClass: 'fast-ssd' },
      terminationGracePeriodSeconds: 120,
      trust: { caBundleConfigMap: 'corp-ca', caBundleKey: 'bundle.pem' },
      localPortRange: '1024 65535',
      resources: { requests: { cpu: '2', memory: '512Mi' }, limits: { memory: '1Gi' } },
      nodeSelector: { 'node-role.example/load': 'true' },
      tolerations: [{ key: 'load', operator: 'Exists', effect: 'NoSchedule' }],
      affinity: {
        podAntiAffinity: {
          preferredDuringSchedulingIgnoredDuringExecution: [{
            weight: 100,
            podAffinityTerm: {
              topologyKey: 'kubernetes.io/hostname',
              labelSelector: { matchLabels: { 'app.kubernetes.io/name': 'plinta' } },
            },
          }],
        },
      },
      podAnnotations: { 'example.com/team': 'load' },
      extraEnv: [{ name: 'HTTPS_PROXY', value: 'http://proxy.example:3128' }],
    },
  },
  {
    name: 'a large fleet, IPv6 pods, no storage class',
    values: {
      testers: 50,
      agentsPerTester: 1000,
      serverUrl: 'http://[fd00::10]:3181',
      metrics: { host: '::' },
      persistence: { storageClass: '-' },
      fullnameOverride: 'loadgen',
    },
  },
  {
    name: "NetworkPolicy on, the scraper in the release's namespace, computed resources",
    values: { ...server, agentsPerTester: 2500, networkPolicy: { enabled: true, namespaceSelector: null } },
  },
  {
    name: 'NetworkPolicy on with no selector: the metrics port from anywhere',
    values: { ...server, networkPolicy: { enabled: true, namespaceSelector: null, podSelector: null } },
  },
];

for (const { name, values } of valueSets) {
  test(`chart: ${name}`, () => {
    const v = merge(defaults, values);
    const file = valuesFile(values);
    const lint = runHelm(['lint', '--strict', chart, '-f', file]);
    assert.equal(lint.status, 0, `helm lint --strict:\n${lint.stdout}${lint.stderr}`);

    const objects = render(values);
    for (const o of objects) {
      const Model = modelClass(o.apiVersion, o.kind);
      assert.doesNotThrow(() => new Model(o).validate(), `${o.kind} ${o.metadata.name} against its schema`);
    }
    checkDesign(objects, v);
  });
}

test('chart: resources follow agentsPerTester and the measured memory an agent takes', () => {
  const cases = [
    // 1,000 x 45 KiB + 64 MiB = 107.9 MiB; the limit 150 % of the request.
    [{ agentsPerTester: 1000 }, { cpu: '500m', memory: '108Mi' }, { memory: '162Mi' }],
    [{ agentsPerTester: 5000 }, { cpu: '500m', memory: '284Mi' }, { memory: '426Mi' }],
    [{ agentsPerTester: 5000, sizing: { memoryPerAgentKiB: 60, baseMemoryMiB: 100, memoryLimitPercent: 200, cpuRequest: '2' } },
      { cpu: '2', memory: '393Mi' }, { memory: '786Mi' }],
  ];
  for (const [values, requests, limits] of cases) {
    const sts = byKind(render({ ...server, ...values }), 'StatefulSet');
    assert.deepEqual(sts.spec.template.spec.containers[0].resources, { requests, limits }, JSON.stringify(values));
  }
});

test('chart: a render without serverUrl is refused, saying why', () => {
  for (const values of [{}, { serverUrl: '' }]) {
    const r = runHelm(['template', 'plinta', chart, '-f', valuesFile(values)]);
    assert.notEqual(r.status, 0, `helm rendered ${JSON.stringify(values)}`);
    assert.match(r.stderr, /serverUrl is required: the management server's base URL/, r.stderr);
  }
});

test('chart: values the schema refuses make helm fail', () => {
  const refused = [
    [{ testers: 0 }, 'testers'],
    [{ testers: '3' }, 'testers'],
    [{ agentsPerTester: 0 }, 'agentsPerTester'],
    [{ agentsPerTester: 2.5 }, 'agentsPerTester'],
    [{ replicas: 3 }, 'replicas'],
    [{ serverUrl: 'https://mgmt.example/api/v1' }, 'serverUrl'],
    [{ metrics: { port: 70000 } }, 'metrics.port'],
    [{ load: { intervall: 10 } }, 'intervall'],
    [{ load: { registrations: 65 } }, 'load.registrations'],
    [{ load: { sources: ['rack-a'] } }, 'load.sources'],
    [{ localPortRange: '1024-65535' }, 'localPortRange'],
    [{ sizing: { memoryLimitPercent: 90 } }, 'sizing.memoryLimitPercent'],
    [{ networkPolicy: { enable: true } }, 'enable'],
  ];
  for (const [values, named] of refused) {
    const r = runHelm(['template', 'plinta', chart, '-f', valuesFile(values)]);
    assert.notEqual(r.status, 0, `helm accepted ${JSON.stringify(values)}`);
    assert.match(r.stderr, /schema/, `${JSON.stringify(values)}: ${r.stderr}`);
    assert.ok(r.stderr.includes(named), `${JSON.stringify(values)} refused without naming ${named}: ${r.stderr}`);
  }
});

test('chart: NOTES.txt renders the run steps and warns of what is missing', () => {
  const cases = [
    [server, []],
    [{ ...server, agentsPerTester: 15000 }, []],
    [{ ...server, agentsPerTester: 16000 }, ['terminationGracePeriodSeconds']],
    [{ ...server, agentsPerTester: 30000, terminationGracePeriodSeconds: 120 }, []],
  ];
  // The policy example that starts a fleet carries the agents' REST API.
  assert.ok(defaultsText.includes('{"VAgent": {"run": true, "restapi": '), 'values.yaml: the policy example');
  for (const [values, warnings] of cases) {
    const notes = renderNotes(values);
    for (const needed of ['{"VAgent": {"run": true, "restapi": ', 'scale statefulset/plinta', 'sum by (le)',
      'kubectl -n load cp plinta-0:/opt/plinta/Data/report-']) {
      assert.ok(notes.includes(needed), `NOTES lacks ${needed}`);
    }
    const said = notes.split('\n').filter((l) => l.startsWith('WARNING'));
    assert.equal(said.length, warnings.length, `${JSON.stringify(values)}: ${said.join(' | ')}`);
    warnings.forEach((w, i) => assert.ok(said[i].includes(w), said[i]));
  }
});

test("chart: appVersion is the tester's FileVersion", () => {
  const block = JSON.parse(fs.readFileSync(path.join(root, 'agent/resources/version.json'), 'utf8'));
  const versions = Object.values(block.StringFileInfo).map((s) => s.FileVersion);
  assert.deepEqual([...new Set(versions)], [chartMeta.appVersion]);
});

test("prometheus.yml: the DNS job names the chart's headless service and port", () => {
  const config = YAML.parse(fs.readFileSync(path.join(root, 'deploy/prometheus/prometheus.yml'), 'utf8'));
  const svc = byKind(render(server), 'Service');
  const dns = config.scrape_configs.flatMap((j) => j.dns_sd_configs || []);
  assert.ok(dns.length > 0, 'a dns_sd_configs job');
  for (const d of dns) {
    assert.equal(d.type, 'A');
    assert.equal(d.port, defaults.metrics.port);
    for (const n of d.names) assert.ok(n.startsWith(`${svc.metadata.name}.${svc.metadata.namespace}.svc`), n);
  }
});
