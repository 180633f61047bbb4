#!/usr/bin/env bash
# The libraries export only their C API: no C++ symbol, no unique symbol
# that would pin a library in memory, and the expected link order.
set -euo pipefail
dir=$1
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
  bad=$(nm -D --defined-only "$file" | awk '$2 != "A" {print $3}' | grep -Ev "$pattern" || true)
  if [ -n "$bad" ]; then
    echo "lib$lib.so exports symbols outside its C API:"
    echo "$bad" | head -20
    fail=1
  fi
  if nm -D --defined-only "$file" | awk '{print $2}' | grep -qx u; then
    echo "lib$lib.so has unique symbols; dlclose would not unload it"
    fail=1
  fi
}

check_needed() {
  local lib=$1 needed=$2
  if ! readelf -d "$dir/lib$lib.so" | grep -q "NEEDED.*\[lib$needed.so\]"; then
    echo "lib$lib.so does not link lib$needed.so"
    fail=1
  fi
}

check_lib sondel '^sip[A-Za-z0-9_]*$'
check_lib tesmar '^(rtp|sip)[A-Za-z0-9_]*$'
check_lib halvek '^sip[A-Za-z0-9_]*$'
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
