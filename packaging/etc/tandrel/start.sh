#!/bin/sh
# Tandrel runs this when the agent is missing; see tandrel(8). Replace the
# lines below with the agent's start. Exit status 78: not configured yet.
echo 'tandrel: start command not configured yet: edit /etc/tandrel/start.sh' >&2
exit 78
