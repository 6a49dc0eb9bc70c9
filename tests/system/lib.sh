# Helpers shared by the system stage's scripts; sourced, not run.
#
# The findings are printed as in the packaging checks (tests/packaging/lib.sh):
# one "ok:" or "FAIL:" line each, failures counted in $failures.
source "$(dirname "${BASH_SOURCE[0]}")/../packaging/lib.sh"

# Where the stage keeps what outlives a run: the Debian root, one directory
# per key (root.sh). Nothing else of the stage stays on the host.
readonly SYSTEM_CACHE=${TANDREL_SYSTEM_CACHE:-/var/cache/tandrel-tests}

# ---- control groups ----
#
# The stage runs in control groups of its own, one per mounted hierarchy, each
# made below the one it was started in, so that nothing it starts (a
# container's systemd makes its own slices; runc makes one per container)
# lands at the top of the host's trees, and so that all of it can be found
# and removed afterwards. On a machine with the mixed v1 and unified layout
# there are a dozen hierarchies; on a pure v2 machine one.

# Prints "MOUNTPOINT PATH" for each control group hierarchy that process $1 is
# in: where the hierarchy is mounted and the process's group in it.
cgroup_paths() {
  local pid=$1 line controllers path target fstype options
  while IFS= read -r line; do
    controllers=${line#*:}
    controllers=${controllers%%:*}
    path=${line#*:*:}
    while read -r target fstype options; do
      if [[ -z $controllers ]]; then
        [[ $fstype == cgroup2 ]] || continue
      else
        [[ $fstype == cgroup ]] || continue
        local c all=1
        for c in ${controllers//,/ }; do
          [[ ,$options, == *,$c,* ]] || all=0
        done
        ((all)) || continue
      fi
      echo "$target $path"
      break
    done < <(findmnt -rn -t cgroup,cgroup2 -o TARGET,FSTYPE,OPTIONS)
  done <"/proc/$pid/cgroup"
}

# Makes a group named $1 below the current process's group in every
# hierarchy and moves the current process into them. Records what it made in
# $CGROUP_OWN (one directory a line) and where the process was in
# $CGROUP_HOME, for cgroup_leave.
CGROUP_OWN=()
CGROUP_HOME=()
cgroup_enter() {
  local name=$1 target path dir
  while read -r target path; do
    dir=$target${path%/}/$name
    mkdir "$dir" || return 1
    CGROUP_OWN+=("$dir")
    CGROUP_HOME+=("$target$path")
    # A new cpuset group has no CPUs or memory nodes: it takes its parent's.
    local f
    for f in cpuset.cpus cpuset.mems; do
      [[ -f $dir/$f ]] && cat "$target$path/$f" >"$dir/$f"
    done
    echo "$BASHPID" >"$dir/cgroup.procs" || return 1
  done < <(cgroup_paths "$BASHPID")
}

# The processes left in the stage's groups, other than the shell itself and
# $1 (its command substitution), as PIDs, one a line.
cgroup_processes() {
  local dir
  for dir in "${CGROUP_OWN[@]}"; do
    find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null
  done | sort -un | grep -vx -e "$$" -e "$BASHPID" || true
}

# Moves the current process back where it was, ends by PID whatever the
# stage's groups still hold (all of it started by the stage), and removes the
# groups, deepest first. Prints what it had to end or could not remove.
cgroup_leave() {
  local i pid left
  for i in "${!CGROUP_OWN[@]}"; do
    echo "$BASHPID" >"${CGROUP_HOME[$i]}/cgroup.procs" 2>/dev/null
  done
  left=$(cgroup_processes)
  if [[ -n $left ]]; then
    echo "cleanup: ending processes left in the stage's control groups:" \
      $(for pid in $left; do printf '%s(%s) ' "$pid" "$(cat /proc/$pid/comm 2>/dev/null)"; done)
    for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
    wait_for 10 bash -c '[[ -z $(for d in "$@"; do find "$d" -name cgroup.procs -exec cat {} +; done 2>/dev/null) ]]' \
      _ "${CGROUP_OWN[@]}"
  fi
  for i in "${!CGROUP_OWN[@]}"; do
    [[ -d ${CGROUP_OWN[$i]} ]] || continue
    # A group just emptied may be busy for a moment.
    wait_for 10 bash -c 'find "$1" -depth -type d -exec rmdir {} + 2>/dev/null; [[ ! -d $1 ]]' \
      _ "${CGROUP_OWN[$i]}" ||
      echo "cleanup: could not remove the control group ${CGROUP_OWN[$i]}"
  done
  CGROUP_OWN=()
}
