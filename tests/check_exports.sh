#!/usr/bin/env bash
# The libraries export only their C API: no C++ symbol, no unique symbol
# that would pin a library in memory, and the expected link order.
set -euo pipefail
dir=$1
generated=$2
fail=0

check_lib() {
  local lib=$1 pattern=$2
  local file="$dir/lib$lib.so"
  if [ ! -f "$file" ]; then
    echo "missing $file"
    fail=1
    return
  fi
  # Exported names other than the version node must match the C API pattern.
  local bad
  local exported
  exported=$(nm -D --defined-only "$file" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' | sort)
  bad=$(echo "$exported" | grep -Ev "$pattern" || true)
  if [ -n "$bad" ]; then
    echo "lib$lib.so exports symbols outside its C API:"
    echo "$bad" | head -20
    fail=1
  fi
  # The export list generated from the public header and the exports name
  # the same functions.
  local list="$generated/$lib/${lib}_exports.h" declared
  if [ ! -f "$list" ]; then
    echo "missing $list"
    fail=1
    return
  fi
  declared=$(grep -oE 'X\([A-Za-z0-9_]+\)' "$list" | sed -E 's/X\((.*)\)/\1/' | sort || true)
  local missing extra
  missing=$(comm -23 <(echo "$declared" | sed '/^$/d') <(echo "$exported" | sed '/^$/d'))
  extra=$(comm -13 <(echo "$declared" | sed '/^$/d') <(echo "$exported" | sed '/^$/d'))
  if [ -n "$missing" ]; then
    echo "lib$lib.so lacks functions its header declares:"
    echo "$missing"
    fail=1
  fi
  if [ -n "$extra" ]; then
    echo "lib$lib.so exports functions its header does not declare:"
    echo "$extra"
    fail=1
  fi
  # grep reads all (no -q): an early exit would fail the writer (pipefail).
  if nm -D --defined-only "$file" | awk '{print $2}' | grep -x u >/dev/null; then
    echo "lib$lib.so has unique symbols; dlclose would not unload it"
    fail=1
  fi
}

check_needed() {
  local lib=$1 needed=$2
  if ! readelf -d "$dir/lib$lib.so" | grep "NEEDED.*\[lib$needed.so\]" >/dev/null; then
    echo "lib$lib.so does not link lib$needed.so"
    fail=1
  fi
}

check_lib sondel '^sip[A-Za-z0-9_]*$'
check_lib tesmar '^(rtp|sip)[A-Za-z0-9_]*$'
check_lib halvek '^(sip|map)[A-Za-z0-9_]*$'
check_lib mixbo '^mxb[A-Za-z0-9_]*$'
check_needed halvek tesmar
check_needed tesmar sondel
# The platform library exports its C++ helpers, all in namespace qx.
bad=$(nm -D --defined-only -C "$dir/libqxplatform.so" | awk '$2 != "A" {$1=""; $2=""; print}' \
      | sed 's/^ *//' | grep -Ev '^(qx::|typeinfo (name )?for qx::|vtable for qx::)' || true)
if [ -n "$bad" ]; then
  echo "libqxplatform.so exports symbols outside namespace qx:"
  echo "$bad" | head -20
  fail=1
fi
if [ $fail -eq 0 ]; then
  echo "exports ok"
fi
exit $fail
