{{/*
The StatefulSet's name, which is also each pod's host name without its
ordinal: the tester takes the number after the last "-" of the host name as
its index, so the name may hold dashes of its own.
*/}}
{{- define "plinta.name" -}}
{{- default .Chart.Name .Values.nameOverride | trunc 63 | trimSuffix "-" }}
{{- end }}

{{- define "plinta.fullname" -}}
{{- if .Values.fullnameOverride }}
{{- .Values.fullnameOverride | trunc 52 | trimSuffix "-" }}
{{- else }}
{{- $name := default .Chart.Name .Values.nameOverride }}
{{- if contains $name .Release.Name }}
{{- .Release.Name | trunc 52 | trimSuffix "-" }}
{{- else }}
{{- printf "%s-%s" .Release.Name $name | trunc 52 | trimSuffix "-" }}
{{- end }}
{{- end }}
{{- end }}

{{/* Headless: DNS gives every tester's address, which the static scrape configuration's dns_sd_configs read. */}}
{{- define "plinta.headless" -}}
{{- printf "%s-headless" (include "plinta.fullname" .) }}
{{- end }}

{{- define "plinta.selectorLabels" -}}
app.kubernetes.io/name: {{ include "plinta.name" . }}
app.kubernetes.io/instance: {{ .Release.Name }}
{{- end }}

{{- define "plinta.labels" -}}
helm.sh/chart: {{ printf "%s-%s" .Chart.Name .Chart.Version | replace "+" "_" | trunc 63 | trimSuffix "-" }}
{{ include "plinta.selectorLabels" . }}
app.kubernetes.io/version: {{ .Chart.AppVersion | quote }}
app.kubernetes.io/managed-by: {{ .Release.Service }}
{{- end }}

{{- define "plinta.image" -}}
{{- printf "%s:%s" .Values.image.repository (default .Chart.AppVersion .Values.image.tag) }}
{{- end }}

{{/* The settings key "metrics": "host:port", an IPv6 host in brackets. */}}
{{- define "plinta.metricsListen" -}}
{{- $host := .Values.metrics.host }}
{{- if contains ":" $host }}
{{- printf "[%s]:%d" $host (int .Values.metrics.port) }}
{{- else }}
{{- printf "%s:%d" $host (int .Values.metrics.port) }}
{{- end }}
{{- end }}

{{/*
The settings template. "server" is left out unless restApiUrl is set, so the
agents' REST API follows PLINTA_SERVER_URL. "policy" is always on: the
server's policy is what starts and stops a fleet of headless testers.
*/}}
{{- define "plinta.settings" -}}
{{- $settings := dict
  "node" (int .Values.agentsPerTester)
  "thread" (int .Values.threads)
  "policy" true
  "metrics" (include "plinta.metricsListen" .)
  "name" .Values.name
  "domain" .Values.domain
  "Options" (dict "restapi" true "status" true "system" true "timeout" (int .Values.timeout))
}}
{{- with .Values.restApiUrl }}
{{- $_ := set $settings "server" (trimSuffix "/" .) }}
{{- end }}
{{- with .Values.load }}
{{- $_ := set $settings "load" . }}
{{- end }}
{{- if .Values.trust.caBundleConfigMap }}
{{- $_ := set $settings "ca" (include "plinta.caFile" .) }}
{{- end }}
{{- toPrettyJson $settings }}
{{- end }}

{{/*
Where the private CA bundle (trust.caBundleConfigMap) is mounted: the
settings' "ca" names it, and the image's system store stays as it is.
*/}}
{{- define "plinta.caFile" -}}
/etc/plinta-ca/ca.pem
{{- end }}

{{/*
The management server: without it the testers would ask the URL built into
the image, localhost inside the pod, and wait for a policy forever.
*/}}
{{- define "plinta.serverUrl" -}}
{{- required "serverUrl is required: the management server's base URL, e.g. --set serverUrl=https://mgmt.example:443" .Values.serverUrl }}
{{- end }}

{{/*
The tester's resources: the values' own when set, else computed from the
memory an agent takes as measured (sizing.memoryPerAgentKiB), the process's
own (sizing.baseMemoryMiB) and agentsPerTester, rounded up to whole MiB.
*/}}
{{- define "plinta.resources" -}}
{{- if .Values.resources }}
{{- toYaml .Values.resources }}
{{- else }}
{{- $s := .Values.sizing }}
{{- $agentsMiB := divf (mulf .Values.agentsPerTester $s.memoryPerAgentKiB) 1024 }}
{{- $request := ceil (addf $agentsMiB $s.baseMemoryMiB) | int }}
{{- $limit := ceil (divf (mulf $request $s.memoryLimitPercent) 100) | int -}}
requests:
  cpu: {{ $s.cpuRequest | quote }}
  memory: {{ printf "%dMi" $request }}
limits:
  memory: {{ printf "%dMi" $limit }}
{{- end }}
{{- end }}
