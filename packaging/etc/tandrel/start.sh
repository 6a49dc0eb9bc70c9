#!/bin/sh
# Tandrel's start command: the daemon runs this script, from its working
# directory /var/lib/tandrel/work, whenever no process named
# norvane-agent-release is running. Replace everything below the line of
# dashes with the agent's real start; the next check, within 90 s, runs the
# new script (no restart needed).
#
# The script must end soon after the agent is up, and the agent's output
# must not stay on this script's output: the daemon waits until both are
# closed. For example:
#
#   nohup /opt/norvane/norvane-agent-release >/var/lib/tandrel/agent.out 2>&1 &
#
# Better still, start the agent as a unit of its own, so that it is no longer
# part of the watchdog's unit (see tandrel(8), "Starting the agent in a unit
# of its own"):
#
#   exec systemd-run --unit=norvane-agent --collect /opt/norvane/norvane-agent-release
#
# A start command that exits with a non-zero status is logged as
# "唤醒错误 err:  exit status N", and its output is dropped.
#
# This script runs as root unless the unit's User= is set in a drop-in.
# ----------------------------------------------------------------------------

# Not configured yet: start nothing, and say so where the operator looks. The
# daemon drops a failing command's output, so the message goes to the system
# log (the unit's journal under systemd) and to standard error (seen when the
# script is run by hand). Status 78 means a configuration error.
message='start command not configured yet: put the start of norvane-agent-release into /etc/tandrel/start.sh (or set startPath in /etc/tandrel/application.properties and restart tandrel)'
logger -t tandrel -p daemon.warning -- "$message" 2>/dev/null || true
printf 'tandrel: %s\n' "$message" >&2
exit 78
