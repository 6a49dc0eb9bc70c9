#!/usr/bin/env bash
# A simulated fleet under a real Prometheus, as an operator runs one: nine
# hosts, each a real node exporter reading its own textfile directory and a
# Tandrel in a PID namespace of its own (unshare --pid --fork --mount-proc,
# so that its probe sees its host's processes only), one real Prometheus
# scraping them all and evaluating packaging/tandrel-alerts.yml as shipped,
# and one real Alertmanager running packaging/tandrel-alertmanager.yml as
# shipped. The hosts:
#
#   healthy       the agent started once and running              no alert
#   failing       a start command that exits 3    TandrelAgentMissing,
#                                                 TandrelStartCommandFailing
#   unconfigured  the shipped start.sh's exit 78  TandrelAgentMissing
#                                  (inhibited in Alertmanager),
#                                  TandrelStartCommandNotConfigured
#   killed        the daemon SIGKILLed after its first check  TandrelChecksStale
#   stopped       the daemon stopped in order (SIGTERM)       no alert
#   restarted     stopped (SIGINT) and started again, as an upgrade does,
#                 a killed writer's temporary file beside its file   no alert
#   crashloop     an agent that dies 100 s after each start   TandrelAgentFlapping
#   badfile       another program's malformed .prom beside Tandrel's  no alert
#   overlap       a start command that starts the agent and runs on for
#                 120 s, past the next check: the older check ends last
#                 no alert, and tandrel_agent_up never 0 after the newer check
#
# Every alert that fires during the run, on any host, is compared with that
# list: one that fires where it should not fails the test as much as one that
# stays silent. The rules are evaluated, and the targets scraped, every 5 s,
# within the minute the rules are written for; the daemons check every 90 s
# as always, so the run takes about 10 minutes, nearly all of it waiting.
# The figures (when each alert first fired, per host) are printed at the end.
#
#   fleet.sh SOURCE_DIR BUILD_DIR
#
# Needs root (for the PID namespaces). Exits 77 (CTest's SKIP_RETURN_CODE)
# when root or a program is missing, 1 when an expectation failed. Every
# server listens on 127.0.0.1, on a port found free, and is stopped by its
# process id.
set -uo pipefail

if (($# != 2)); then
  echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2
  exit 2
fi
src=$(cd "$1" && pwd) || exit 2
build=$(cd "$2" && pwd) || exit 2
tandrel=$build/tandrel
rules=$src/packaging/tandrel-alerts.yml
amconfig=$src/packaging/tandrel-alertmanager.yml

prometheus=/usr/bin/prometheus
exporter=/usr/bin/prometheus-node-exporter
alertmanager=/usr/bin/prometheus-alertmanager
for need in "$prometheus" "$exporter" "$alertmanager" /usr/bin/unshare \
  /usr/bin/curl /usr/bin/jq /usr/bin/promtool; do
  if [[ ! -x $need ]]; then
    echo "SKIP: $need is missing (tests/install-deps.sh installs it)"
    exit 77
  fi
done
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: the PID namespaces need root"
  exit 77
fi
[[ -x $tandrel ]] || {
  echo "no daemon at $tandrel"
  exit 2
}

hosts=(healthy failing unconfigured killed stopped restarted crashloop badfile overlap)
declare -A expected=(
  [healthy]=""
  [failing]="TandrelAgentMissing TandrelStartCommandFailing"
  [unconfigured]="TandrelAgentMissing TandrelStartCommandNotConfigured"
  [killed]="TandrelChecksStale"
  [stopped]=""
  [restarted]=""
  [crashloop]="TandrelAgentFlapping"
  [badfile]=""
  [overlap]=""
)
# How long the fleet runs, from the daemons' start: the crash-looping
# agent's third start comes with the check at 450 s.
run_seconds=${TANDREL_FLEET_SECONDS:-540}

work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-fleet.XXXXXX")
declare -A ns_pid     # the unshare process of each host's namespace
declare -A daemon_pid # the daemon, process 1 inside it, as seen from here
pids=()  # every server this script started
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The daemons still running are killed (each is process 1 of its namespace,
# so everything in the namespace goes with it; unshare ignores SIGTERM and
# ends when its child does), the servers stopped.
cleanup() {
  local pid h
  for h in "${!ns_pid[@]}"; do
    if kill -0 "${ns_pid[$h]}" 2>/dev/null; then
      kill -KILL "${daemon_pid[$h]}" 2>/dev/null
      wait "${ns_pid[$h]}" 2>/dev/null
    fi
  done
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A port of 127.0.0.1 that nothing listens on now. The server started on it
# is checked to answer, and started again on another port when it did not.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# Waits up to $2 seconds for http://127.0.0.1:$1$3 to answer 200.
answers() {
  local port=$1 limit=$2 path=$3 i
  for ((i = 0; i < limit * 5; i++)); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port$path" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Starts a server: $1 names it, $2 is the path that answers when it is up,
# the rest is its command line, in which PORT stands for the port. Sets
# port_of[$1]. Up to three ports are tried.
declare -A port_of
start_server() {
  local name=$1 path=$2 try port pid
  shift 2
  for try in 1 2 3; do
    port=$(free_port)
    "${@//PORT/$port}" >"$work/$name.log" 2>&1 &
    pid=$!
    if answers "$port" 30 "$path"; then
      pids+=("$pid")
      port_of[$name]=$port
      return 0
    fi
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  echo "$name did not start; its log:"
  cat "$work/$name.log"
  return 1
}

# ---- the hosts ----

# The agent: a process whose command line names it, as ps -ef shows it
# (bash's exec -a; the start command runs under sh). Started in the
# background with its output away from the start command's pipes, so the
# start command ends at once.
agent_start() { # $1: how long the agent lives, in seconds
  echo "bash -c 'exec -a norvane-agent-release sleep $1' </dev/null >/dev/null 2>&1 &"
}


for h in "${hosts[@]}"; do
  mkdir -p "$work/$h/work/config" "$work/$h/textfile"
  cat >"$work/$h/work/config/application.properties" <<EOF
startPath=sh ../start.sh
metricsFile=$work/$h/textfile/tandrel.prom
EOF
  case $h in
    failing) body="echo 'cannot start the agent' >&2; exit 3" ;;
    unconfigured) body="echo 'start.sh is not configured yet' >&2; exit 78" ;;
    crashloop) body=$(agent_start 100) ;;
    overlap) body="$(agent_start 100000)
sleep 120" ;;
    *) body=$(agent_start 100000) ;;
  esac
  printf '%s\n' "$body" >"$work/$h/start.sh"
done
# Another program's file, which the text format cannot parse.
printf 'other_program_metric{broken 1\n' >"$work/badfile/textfile/other.prom"

# Starts host $1's daemon in a PID namespace of its own.
start_daemon() {
  local h=$1 i child
  (cd "$work/$h/work" &&
    exec unshare --pid --fork --mount-proc --kill-child "$tandrel") \
    >>"$work/$h/daemon.log" 2>&1 &
  ns_pid[$h]=$!
  for ((i = 0; i < 100; i++)); do
    child=$(cat "/proc/${ns_pid[$h]}/task/${ns_pid[$h]}/children" 2>/dev/null)
    if [[ -n ${child// /} ]]; then
      daemon_pid[$h]=${child// /}
      return 0
    fi
    sleep 0.05
  done
  fail "$h: no daemon in the namespace"
  return 1
}

# Stops host $1's daemon with signal $2 and waits for its namespace to end;
# the daemon's status is unshare's.
stop_daemon() {
  local h=$1 sig=$2 status
  kill -s "$sig" "${daemon_pid[$h]}"
  wait "${ns_pid[$h]}"
  status=$?
  echo "$h: daemon ended after SIG$sig with status $status"
  if [[ $sig != KILL ]] && ((status != 0)); then
    fail "$h: the orderly stop ended with status $status"
  fi
}

# The value of series $2 in host $1's metrics file, or nothing.
metric() {
  awk -v s="$2" '$1 == s { print $2 }' "$work/$1/textfile/tandrel.prom" 2>/dev/null
}

# ---- the servers ----

start_server alertmanager /-/ready "$alertmanager" \
  --config.file="$amconfig" --storage.path="$work/alertmanager" \
  --web.listen-address=127.0.0.1:PORT --cluster.listen-address= || exit 1

targets=""
for h in "${hosts[@]}"; do
  start_server "exporter-$h" /metrics "$exporter" \
    --web.listen-address=127.0.0.1:PORT --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$work/$h/textfile" || exit 1
  targets+="
      - targets: ['127.0.0.1:${port_of[exporter-$h]}']
        labels: {instance: $h}"
done
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 5s
  evaluation_interval: 5s
rule_files:
  - $rules
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['127.0.0.1:${port_of[alertmanager]}']
scrape_configs:
  - job_name: node
    static_configs:$targets
EOF

start_server prometheus /-/ready "$prometheus" \
  --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus" \
  --web.listen-address=127.0.0.1:PORT || exit 1
prom=http://127.0.0.1:${port_of[prometheus]}
am=http://127.0.0.1:${port_of[alertmanager]}

# ---- the run ----

t0=$(date +%s)
for h in "${hosts[@]}"; do start_daemon "$h" || exit 1; done
echo "fleet started at $t0: ${hosts[*]}"
elapsed() { echo $(($(date +%s) - t0)); }

# After the first checks (90 s): the file of every daemon passes promtool,
# then the daemons to kill, stop and restart go. The overlap host's first
# check runs on for 120 s; it is not waited for.
for h in "${hosts[@]}"; do
  [[ $h == overlap ]] && continue
  for ((i = 0; i < 60; i++)); do
    [[ $(metric "$h" tandrel_checks_total) -ge 1 ]] 2>/dev/null && break
    sleep 5
  done
  [[ $(metric "$h" tandrel_checks_total) -ge 1 ]] 2>/dev/null ||
    fail "$h: no check within 5 minutes"
done
echo "first checks done at +$(elapsed) s"
for h in "${hosts[@]}"; do
  [[ $h == overlap ]] && continue
  if ! out=$(promtool check metrics <"$work/$h/textfile/tandrel.prom" 2>&1); then
    fail "$h: promtool check metrics: $out"
  fi
done
stop_daemon killed KILL
stop_daemon stopped TERM
stop_daemon restarted INT
printf 'half\n' >"$work/restarted/textfile/.tandrel.prom.Ab12Cd"
start_daemon restarted || exit 1
for ((i = 0; i < 100; i++)); do
  [[ -e $work/restarted/textfile/.tandrel.prom.Ab12Cd ]] || break
  sleep 0.1
done
[[ -e $work/restarted/textfile/.tandrel.prom.Ab12Cd ]] &&
  fail "restarted: the killed writer's temporary file is still there"
for h in killed stopped; do
  if [[ $h == killed ]]; then
    [[ -e $work/$h/textfile/tandrel.prom ]] || fail "$h: the SIGKILL removed the file"
  else
    [[ -e $work/$h/textfile/tandrel.prom ]] && fail "$h: the orderly stop left the file"
  fi
done

# The newer check of the overlap host comes at 180 s, before its older check
# ends (210 s); from 200 s on the agent must show running.
overlap_from=$((t0 + 200))

echo "waiting until +$run_seconds s"
while (($(elapsed) < run_seconds)); do sleep 10; done
end=$(date +%s)

# ---- what fired ----

# Every alert that was firing at some evaluation of the run, with the first
# time it was seen firing, per host.
query_range() { # $1: PromQL
  curl -fsS "$prom/api/v1/query_range" --data-urlencode "query=$1" \
    --data-urlencode "start=$t0" --data-urlencode "end=$end" \
    --data-urlencode "step=5"
}
fired=$(query_range 'ALERTS{alertstate="firing"}' |
  jq -r '.data.result[] | "\(.metric.instance) \(.metric.alertname) \(.values[0][0])"') ||
  fail "Prometheus could not be asked for the alerts"

echo
echo "When each alert first fired, in seconds after the fleet started:"
for h in "${hosts[@]}"; do
  got=$(awk -v h="$h" '$1 == h { print $2 }' <<<"$fired" | LC_ALL=C sort -u | xargs)
  want=$(tr ' ' '\n' <<<"${expected[$h]}" | LC_ALL=C sort -u | xargs)
  times=$(awk -v h="$h" -v t0="$t0" '$1 == h { printf " %s@+%ds", $2, $3 - t0 }' <<<"$fired")
  printf '  %-13s%s\n' "$h" "${times:- (none)}"
  [[ $got == "$want" ]] || fail "$h: fired [$got], expected [$want]"
done

# The overlap host: the older check, ending last, did not put its 0 back.
low=$(curl -fsS "$prom/api/v1/query" \
  --data-urlencode "query=min_over_time(tandrel_agent_up{instance=\"overlap\"}[$((end - overlap_from))s])" \
  --data-urlencode "time=$end" | jq -r '.data.result[0].value[1] // "absent"')
[[ $low == 1 ]] || fail "overlap: tandrel_agent_up went to $low after the newer check found the agent"

# Alertmanager: TandrelAgentMissing is inhibited where the start command is
# not configured, and only there.
amalerts=$(curl -fsS "$am/api/v2/alerts?filter=alertname%3D%22TandrelAgentMissing%22") ||
  fail "Alertmanager could not be asked for its alerts"
for h in unconfigured failing; do
  state=$(jq -r --arg h "$h" \
    '[.[] | select(.labels.instance == $h) | .status.state] | first // "absent"' <<<"$amalerts")
  want=active
  [[ $h == unconfigured ]] && want=suppressed
  echo "  Alertmanager: TandrelAgentMissing on $h is $state"
  [[ $state == "$want" ]] || fail "$h: TandrelAgentMissing is $state in Alertmanager, expected $want"
done

echo
if ((failures)); then
  echo "the fleet failed $failures expectations; the hosts' daemon logs:"
  for h in "${hosts[@]}"; do
    echo "---- $h"
    tail -n 20 "$work/$h/daemon.log"
  done
  exit 1
fi
echo "the fleet passed: every host raised exactly its alerts"
