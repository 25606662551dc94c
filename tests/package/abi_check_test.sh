#!/usr/bin/env bash
# The ABI check's verdicts on a small library and its changed versions: it must fail on a
# removed function and on a changed public structure, and pass an addition and an incompatible
# change that comes with a new soname.
# usage: abi_check_test.sh ABI_CHECK SCRATCH_DIR CC
set -euo pipefail
check=$1 dir=$2 cc=$3
rm -rf "$dir"
mkdir -p "$dir/base" "$dir/grown"
cd "$dir"
cat >base/t.h <<'H'
struct t_rec { int a; };
int t_get(const struct t_rec *r);
int t_twice(int x);
H
sed 's/int a; };/int a; long b; };/' base/t.h >grown/t.h

# lib NAME SONAME HEADERS BODY...: a shared library with debug information.
lib() {
  local name=$1 soname=$2 inc=$3
  shift 3
  { echo '#include <t.h>'; printf '%s\n' "$@"; } >"$name.c"
  "$cc" -g -shared -fPIC -I"$dir/$inc" -Wl,-soname,"$soname" "$name.c" -o "$name.so"
}
get='int t_get(const struct t_rec *r) { return r->a; }'
twice='int t_twice(int x) { return 2 * x; }'
lib v1 libt.so.1 base "$get" "$twice"
lib added libt.so.1 base "$get" "$twice" 'int t_more(void); int t_more(void) { return 1; }'
lib removed libt.so.1 base "$get"
lib changed libt.so.1 grown "$get" "$twice"
lib bumped libt.so.2 grown "$get"

"$check" --stored t.abi --headers base --suppressions none --update v1.so >/dev/null
verdict() {  # verdict EXPECTED_STATUS LIB HEADERS
  local rc=0
  "$check" --stored t.abi --headers "$3" --suppressions none "$2" >"$2.out" 2>&1 || rc=$?
  if [ "$rc" -ne "$1" ]; then
    cat "$2.out"
    echo "FAIL: abi-check $2 gave $rc, expected $1" >&2
    exit 1
  fi
}
verdict 0 v1.so base
verdict 0 added.so base
verdict 1 removed.so base
verdict 1 changed.so grown
verdict 0 bumped.so grown
echo "abi-check verdicts: ok"
