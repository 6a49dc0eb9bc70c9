#!/usr/bin/env bash
# Checks the alerting rules shipped for Tandrel's metrics
# (packaging/tandrel-alerts.yml): promtool reads them as Prometheus would,
# every alert has cases in tests/metrics/alerts_test.yml, and promtool runs
# those cases (each alert fires on its fault and stays quiet otherwise).
# Every alert carries what routing needs (a severity label, summary and
# description annotations), and the example Alertmanager configuration
# beside the rules (packaging/tandrel-alertmanager.yml) passes amtool
# check-config (tests/fleet/ runs it in a real Alertmanager, where its
# inhibition is seen at work).
#
#   alertRules.sh SOURCE_DIR
#
# Exits 77 (CTest's SKIP_RETURN_CODE for metrics.alertRules) when promtool is
# not installed, 1 when anything failed.
set -uo pipefail

if (($# != 1)); then
  echo "usage: $0 SOURCE_DIR" >&2
  exit 2
fi
src=$(cd "$1" && pwd) || exit 2
rules=$src/packaging/tandrel-alerts.yml
cases=$src/tests/metrics/alerts_test.yml
alertmanager=$src/packaging/tandrel-alertmanager.yml

if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool not found, the alerting rules were not checked (install prometheus)"
  exit 77
fi

failures=0
echo "== promtool check rules ${rules#"$src"/}"
promtool check rules "$rules" || failures=$((failures + 1))

# promtool does not mind a rule without cases: every alert the file defines
# is named by at least one case.
untested=$(comm -23 \
  <(sed -n 's/^ *- alert: *\([A-Za-z0-9_]*\).*/\1/p' "$rules" | LC_ALL=C sort -u) \
  <(sed -n 's/^ *alertname: *\([A-Za-z0-9_]*\).*/\1/p' "$cases" | LC_ALL=C sort -u))
if [[ -n $untested ]]; then
  echo "FAIL: alerts without a case in ${cases#"$src"/}: ${untested//$'\n'/ }"
  failures=$((failures + 1))
fi

echo "== promtool test rules ${cases#"$src"/}"
promtool test rules "$cases" || failures=$((failures + 1))

# Each alert's block, from its "- alert:" line to the next, names the three.
unrouted=$(awk '
  function finish() {
    if (name != "" && !(sev && sum && desc)) print name
  }
  /^ *- alert:/ { finish(); name = $3; sev = sum = desc = 0; next }
  /^ *severity: *[a-z]/ { sev = 1 }
  /^ *summary: *"/ { sum = 1 }
  /^ *description: *"/ { desc = 1 }
  END { finish() }
' "$rules")
if [[ -n $unrouted ]]; then
  echo "FAIL: alerts without a severity, summary or description: ${unrouted//$'\n'/ }"
  failures=$((failures + 1))
fi

echo "== amtool check-config ${alertmanager#"$src"/}"
if command -v amtool >/dev/null; then
  amtool check-config "$alertmanager" || failures=$((failures + 1))
else
  echo "SKIP: amtool not found, the Alertmanager example was not checked (install prometheus-alertmanager)"
fi

exit $((failures > 0))
