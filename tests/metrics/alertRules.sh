#!/usr/bin/env bash
# Checks the alerting rules shipped for Tandrel's metrics
# (packaging/tandrel-alerts.yml): promtool reads them as Prometheus would,
# every alert has cases in tests/metrics/alerts_test.yml, and promtool runs
# those cases (each alert fires on its fault and stays quiet otherwise).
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

exit $((failures > 0))
