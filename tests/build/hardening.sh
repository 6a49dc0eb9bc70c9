#!/usr/bin/env bash
# Checks that a daemon binary, as linked and before stripping, carries the
# hardening of its build (TANDREL_HARDEN, on by default), and prints the
# evidence: one "ok:" or "FAIL:" line per finding, the lines of readelf and
# nm that show it indented below. The exit status is 1 when anything failed.
#
#   hardening.sh BINARY
#
# - every compilation unit of the project's own sources (C++20) was compiled
#   with -fstack-protector-strong and -fstack-clash-protection (the compiler
#   records its options in the debug information);
# - the binary calls __stack_chk_fail, and fortified functions (__*_chk),
#   which only _FORTIFY_SOURCE brings in;
# - a GNU_RELRO segment, and for a dynamically linked binary BIND_NOW and a
#   position-independent executable (a static binary has no dynamic section:
#   its relocations are all applied at start, and its RELRO then protected);
# - no .comment section.
set -uo pipefail

if (($# != 1)); then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
bin=$1
failures=0
ok() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
evidence() { sed 's/^ */    /'; }

# The options of each compilation unit of the project, counted by set.
producers=$(LC_ALL=C readelf --debug-dump=info "$bin" 2>/dev/null |
  sed -n 's/.*DW_AT_producer *: *\(([^)]*): \)\{0,1\}//p' | grep -e '-std=c++20' |
  sort | uniq -c)
unprotected=$(grep -v -e '-fstack-protector-strong' <<<"$producers"
  grep -v -e '-fstack-clash-protection' <<<"$producers")
if [[ -z $producers ]]; then
  fail "no compilation unit of the project found in the debug information of $bin"
elif [[ -n $unprotected ]]; then
  fail "compilation units without -fstack-protector-strong or -fstack-clash-protection:"
  evidence <<<"$producers"
else
  ok "every compilation unit of the project: -fstack-protector-strong -fstack-clash-protection"
  evidence <<<"$producers"
fi

symbols=$(LC_ALL=C nm "$bin" 2>/dev/null)
stack=$(grep -E ' __stack_chk_fail(@|$)' <<<"$symbols")
fortified=$(grep -E ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" | grep -v __stack_chk_fail)
if [[ -n $stack ]]; then
  ok "the stack protector's __stack_chk_fail:"
  evidence <<<"$stack"
else
  fail "no __stack_chk_fail: the stack protector is not there"
fi
if [[ -n $fortified ]]; then
  ok "fortified functions (_FORTIFY_SOURCE):"
  evidence <<<"$fortified"
else
  fail "no fortified function (__*_chk): _FORTIFY_SOURCE is not there"
fi

# Whole outputs are read before they are searched: grep -q would end a pipe
# early, and pipefail count the writer's broken pipe as a failure.
headers=$(LC_ALL=C readelf -lW "$bin")
sections=$(LC_ALL=C readelf -SW "$bin")
relro=$(grep GNU_RELRO <<<"$headers")
if [[ -n $relro ]]; then
  ok "a GNU_RELRO segment:"
  evidence <<<"$relro"
else
  fail "no GNU_RELRO segment"
fi
if grep -q INTERP <<<"$headers"; then
  flags=$(LC_ALL=C readelf -d "$bin" | grep -E '\(FLAGS(_1)?\)')
  if grep -q 'BIND_NOW' <<<"$flags" && grep -q 'Flags:.* NOW' <<<"$flags" &&
    grep -q 'Flags:.* PIE' <<<"$flags"; then
    ok "dynamically linked: BIND_NOW (full RELRO), a position-independent executable:"
  else
    fail "dynamically linked, but not BIND_NOW or not PIE:"
  fi
  evidence <<<"$flags"
else
  ok "statically linked: no dynamic section, every relocation applied at start"
fi

if grep -q ' \.comment ' <<<"$sections"; then
  fail "a .comment section"
else
  ok "no .comment section"
fi

exit $((failures > 0))
