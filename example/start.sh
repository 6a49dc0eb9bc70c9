#!/bin/sh
# Starts a stand-in for the agent: a process that does nothing but sleep under
# the agent's name, so that Tandrel's next check finds the agent running. For
# trying the daemon out only: an installed Tandrel runs /etc/tandrel/start.sh,
# which must start the real agent.
# Its output goes to /dev/null and it runs in the background, so this script
# ends at once and Tandrel does not wait for the stand-in.
nohup bash -c 'exec -a norvane-agent-release sleep 2147483647' >/dev/null 2>&1 &
printf 'stand-in agent started, pid %s' "$!"
