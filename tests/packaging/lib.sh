# Helpers shared by the packaging checks; sourced, not run.
#
# Each check prints one "ok:", "FAIL:" or "SKIP:" line per finding and counts
# its failures in $failures.

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
skip() { echo "SKIP: $*"; }

# Prints a file indented under a failure message.
show() { sed 's/^/    | /' "$1"; }

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local limit=$(($1 * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The release's version: the first entry of SOURCE_DIR $1's
# packaging/changelog, as Debian's own parser reads it.
release_version() {
  dpkg-parsechangelog -l "$1/packaging/changelog" -S Version
}

# The one .deb in directory $1 (made by buildDeb.sh), or nothing.
find_deb() {
  local debs=("$1"/tandrel_*.deb)
  ((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] && echo "${debs[0]}"
}

# A daemon's log entries, one per element of the array named $2, read from
# file $1: the message of each header line, with the lines that follow it
# without a header appended. The header's source location is dropped.
readonly LOG_HEADER='^\[norvane-agent-daemon\][0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ /:]+:[1-9][0-9]*: '
read_entries() {
  local -n entries_out=$2
  entries_out=()
  local line
  while IFS= read -r line; do
    if [[ $line =~ $LOG_HEADER ]]; then
      entries_out+=("${line:${#BASH_REMATCH[0]}}")
    elif ((${#entries_out[@]})); then
      entries_out[-1]+=$'\n'$line
    else
      entries_out+=("(no header) $line")
    fi
  done <"$1"
}

# Processes of the current process table whose command line holds the agent's
# name, as "pid: command line" lines.
agent_processes() {
  local dir cmd
  for dir in /proc/[0-9]*; do
    cmd=$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null) || continue
    [[ $cmd == *norvane-agent-release* ]] && echo "${dir#/proc/}: $cmd"
  done
  return 0
}

# Scratch roots. Inside a private mount namespace (unshare --mount), a
# scratch root is this machine's own file system seen through an overlay,
# with every change going to a tmpfs: dpkg finds the host's status database
# (so the package's Depends are met), its maintainer scripts find /bin/sh
# and deb-systemd-helper, and the host itself is never written to.
#
#   make_scratch_root DIR   mounts DIR/root over DIR/upper (the changes)
make_scratch_root() {
  local dir=$1
  mkdir -p "$dir"
  mount -t tmpfs tmpfs "$dir" || return 1
  mkdir "$dir/upper" "$dir/work" "$dir/root"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root" ||
    return 1
  mount --bind /dev "$dir/root/dev" || return 1
  mount -t proc proc "$dir/root/proc" || return 1
  # Nothing that happens to run on the host is seen as running here.
  mount -t tmpfs tmpfs "$dir/root/run" || return 1
  mount -t tmpfs tmpfs "$dir/root/tmp" || return 1
}

# Checks on the current scratch root, $R (DIR/root of make_scratch_root),
# whose fakes of systemctl and the like append their calls to $R/tmp/calls.
#
# The calls recorded since the last look, one per line; clears them.
take_calls() {
  cat "$R/tmp/calls"
  : >"$R/tmp/calls"
}
# Checks that the calls recorded since the last look are exactly $2 (lines);
# $1 names the step.
calls_are() {
  local what=$1 want=$2 got
  got=$(take_calls)
  if [[ $got == "$want" ]]; then
    local shown=${want:-none}
    ok "$what: calls: ${shown//$'\n'/; }"
  else
    fail "$what: expected the calls '${want//$'\n'/; }', got:"
    show <(echo "$got")
  fi
}
# The node exporter's text file directory, where the lifecycles have the
# daemon write its metrics file, as the README shows.
metrics_dir=/var/lib/prometheus/node-exporter
# Configures the daemon in the root to write its metrics file there, and
# leaves there that file, the temporary file of a writer killed before its
# rename, and another program's file.
plant_metrics_files() {
  printf 'metricsFile=%s/tandrel.prom\n' "$metrics_dir" >>"$R/etc/tandrel/application.properties"
  mkdir -p "$R$metrics_dir"
  printf 'tandrel_build_info{version="1.3"} 1\n' >"$R$metrics_dir/tandrel.prom"
  cp "$R$metrics_dir/tandrel.prom" "$R$metrics_dir/.tandrel.prom.Xy12Ab"
  echo "other_metric 1" >"$R$metrics_dir/other.prom"
}
# Checks that the package's removal, step $1, took the daemon's metrics
# files and left the other program's. Left, the file would stand still, and
# the alert rules would take the host for one whose daemon died.
metrics_files_removed() {
  local path
  for path in "$metrics_dir/tandrel.prom" "$metrics_dir/.tandrel.prom.Xy12Ab"; do
    present no "$1: the metrics file goes" "$path"
  done
  present yes "$1: another program's metrics file stays" "$metrics_dir/other.prom"
}
# Checks that path $3 is there (yes) or not (no) in the root, as $1 says;
# $2 names the step.
present() {
  local want=$1 what=$2 path=$3 got=no
  [[ -e $R$path || -L $R$path ]] && got=yes
  local shown="is there"
  [[ $got == no ]] && shown="is not there"
  if [[ $got == "$want" ]]; then
    ok "$what: $path $shown"
  else
    fail "$what: $path $shown"
  fi
}
# Checks the files left in the changes of the scratch root DIR $1 (its
# upper/), less the paths that match the find(1) patterns after $3 (the
# package manager's records, the fakes), against $3: one per line, "path",
# "path -> target" for a link, "path (removed)" for a file of the host that
# was removed; $2 names the step.
root_leftovers_are() {
  local dir=$1 what=$2 want=$3 got pattern
  shift 3
  local ignored=()
  for pattern in "$@"; do ignored+=(! -path "$pattern"); done
  got=$(cd "$dir/upper" && find . ! -type d "${ignored[@]}" \
    \( -type l -printf '%P -> %l\n' -o -type c -printf '%P (removed)\n' \
    -o -printf '%P\n' \) | LC_ALL=C sort)
  if [[ $got == "$want" ]]; then
    local shown=${want//$'\n'/, }
    ok "$what leaves ${want:+only: }${shown:-no file behind}"
  else
    fail "$what leaves other files (< expected, > left):"
    show <(diff <(echo "$want") <(echo "$got"))
  fi
}

# Prints the output $2 of a part of a check, which ended with status $3, and
# adds its FAIL lines to $failures; a non-zero status without one is a
# failure of its own, of the part $1 names.
count_part() {
  local name=$1 out=$2 status=$3 n
  cat "$out"
  n=$(grep -c '^FAIL' "$out")
  failures=$((failures + n))
  if ((status != 0 && n == 0)); then
    fail "$name ended with status $status"
  fi
}

# The PATH of a system service under systemd, and of dpkg's scripts.
readonly SERVICE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Checks the unit with systemd-analyze verify; the arguments are the options
# and the unit file, after $1 (what to call it) and $2 (the MANPATH that holds
# tandrel(8), for Documentation=). Complaints about the host's own units are
# not ours: only lines naming tandrel count.
verify_unit() {
  local what=$1 manpath=$2
  shift 2
  if ! command -v systemd-analyze >/dev/null; then
    skip "systemd-analyze not found (install systemd): $what was not verified"
    return
  fi
  local out status
  out=$(MANPATH=$manpath systemd-analyze verify "$@" 2>&1)
  status=$?
  if ((status == 0)) && ! grep -q tandrel <<<"$out"; then
    ok "systemd-analyze verify: $what"
  else
    fail "systemd-analyze verify: $what (status $status):"
    show <(echo "$out")
  fi
}
