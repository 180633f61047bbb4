#!/usr/bin/env bash
# The modules that must not depend on each other: a file may not reach a
# header of the layer above it through any chain of project includes. Each
# rule is "file must not reach header" or "file must reach header" (the
# latter keeps the walk itself honest).
set -euo pipefail
src=$1
fail=0

# Every project header file reaches, transitively.
reach() {
  local -A seen=()
  local queue=("$1") file inc
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    [ -f "$src/$file" ] || continue
    while read -r inc; do
      [ -f "$src/$inc" ] || continue
      if [ -z "${seen[$inc]:-}" ]; then
        seen[$inc]=1
        queue+=("$inc")
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src/$file")
  done
  printf '%s\n' "${!seen[@]}"
}

rule() {
  local file=$1 verdict=$2 header=$3 found=no
  if [ ! -f "$src/$file" ]; then
    echo "missing $file"
    fail=1
    return
  fi
  # Not grep -q: it would stop reading at the first match, and the walk's
  # write into the closed pipe would fail the pipeline (pipefail).
  reach "$file" | grep -x "$header" >/dev/null && found=yes
  if [ "$verdict" = must-not-reach ] && [ $found = yes ]; then
    echo "$file reaches $header"
    fail=1
  elif [ "$verdict" = must-reach ] && [ $found = no ]; then
    echo "$file does not reach $header"
    fail=1
  fi
}

# Request builders read a dialog value: no transaction, socket or lookup.
for file in halvek/sip_builders.h halvek/sip_builders.cpp halvek/sip_dialog.h halvek/sip_dialog.cpp; do
  for header in halvek/sip_transaction.h halvek/sip_socket_thread.h halvek/dns_srv.h halvek/sip_lookup.h; do
    rule "$file" must-not-reach "$header"
  done
done
rule halvek/sip_transaction.cpp must-reach halvek/sip_builders.h
rule halvek/sip_transaction.h must-reach halvek/sip_dialog.h

# The codec table describes codecs; the states read the table, not back.
for file in tesmar/codec_table.h tesmar/codec_table.cpp; do
  rule "$file" must-not-reach tesmar/codec_state.h
done
rule tesmar/codec_state.cpp must-reach tesmar/codec_table.h

exit $fail
