#!/bin/sh
# Tandrel runs this when the agent is missing; see tandrel(8). Replace the
# lines below with the agent's start. Exit status 78: not configured yet.
m='start command not configured yet: put the start of norvane-agent-release into /etc/tandrel/start.sh'
logger -t tandrel -p daemon.warning -- "$m" 2>/dev/null || true
echo "tandrel: $m" >&2
exit 78
