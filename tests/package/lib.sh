# Shared steps of the package tests: build a C program against an installed libvxtof with
# pkg-config (shared and static) and with find_package, and run it on the installed virtual
# camera. Sourced; needs CC, CMAKE, WORK and SOURCE_DIR set.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step() {
  echo "--- $*"
}

# The README's C example (the first C block that includes the public header).
readme_example() {
  awk '/^```c$/ { inblock = 1; text = ""; next }
       /^```$/ && inblock { inblock = 0; if (text ~ /#include <vxtof\/vxtof.h>/) { printf "%s", text; exit } ; next }
       inblock { text = text $0 "\n" }' "$SOURCE_DIR/README.md" >"$1"
  grep -q 'vxtof_dev_open' "$1" || fail "no C example found in README.md"
}

# run_virtual PREFIX LIBDIR PROGRAM [ARGS...]: runs PROGRAM with the prefix's libraries and the
# prefix's own runner, which must find the prefix's virtual camera by itself.
run_virtual() {
  local prefix=$1 libdir=$2
  shift 2
  (cd "$WORK" && env -u VXTOF_VCAM_LIB -u LD_PRELOAD LD_LIBRARY_PATH="$libdir" \
     "$prefix/bin/vxtof-virtual" "$@")
}

# The pkg-config file of a prefix, wherever the prefix lies now.
pc_dir_of() {
  local pc
  pc=$(find "$1" -name vxtof.pc -path '*/pkgconfig/*' | head -n 1)
  [ -n "$pc" ] || fail "no vxtof.pc below $1"
  dirname "$pc"
}

# check_pkgconfig PREFIX SOURCE NAME: builds SOURCE shared and static with the prefix's
# pkg-config file and runs both.
check_pkgconfig() {
  local prefix=$1 src=$2 name=$3 pcdir libdir cflags libs slibs
  pcdir=$(pc_dir_of "$prefix")
  libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir vxtof)
  cflags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags vxtof) || fail "pkg-config --cflags vxtof"
  libs=$(PKG_CONFIG_PATH=$pcdir pkg-config --libs vxtof) || fail "pkg-config --libs vxtof"
  slibs=$(PKG_CONFIG_PATH=$pcdir pkg-config --static --libs vxtof) || fail "pkg-config --static"
  case "$cflags $libdir" in
    *"$prefix"*) ;;
    *) fail "pkg-config points outside the prefix $prefix: $cflags / $libdir" ;;
  esac
  [ -f "$libdir/libvxtof.so" ] && [ -f "$libdir/libvxtof.a" ] || fail "no libvxtof in $libdir"

  step "pkg-config, shared: $name"
  # shellcheck disable=SC2086  # the flags are words
  "$CC" -std=c11 -Wall -Werror -o "$WORK/${name}_pc_shared" "$src" $cflags $libs ||
    fail "$name does not build with pkg-config --cflags --libs vxtof"
  step "pkg-config --static: $name"
  # The static archive itself, and everything else from pkg-config --static: a missing
  # Libs.private or Requires.private entry fails this link.
  # shellcheck disable=SC2086
  "$CC" -std=c11 -Wall -Werror -o "$WORK/${name}_pc_static" "$src" $cflags \
    ${slibs/-lvxtof/-l:libvxtof.a} || fail "$name does not link statically with pkg-config --static"
  if grep -q 'libvxtof\.so' <<<"$(readelf -d "$WORK/${name}_pc_static")"; then
    fail "the static build still needs libvxtof.so"
  fi
  run_checked "$prefix" "$libdir" "$WORK/${name}_pc_shared" "$name"
  run_checked "$prefix" "$libdir" "$WORK/${name}_pc_static" "$name"
}

# check_cmake PREFIX SOURCE NAME: builds SOURCE with find_package(vxtof 1.20) against the prefix
# only, shared and static, runs both; a newer major version must not be accepted.
check_cmake() {
  local prefix=$1 src=$2 name=$3 b=$WORK/cmake_$3 libdir
  libdir=$(PKG_CONFIG_PATH=$(pc_dir_of "$prefix") pkg-config --variable=libdir vxtof)
  step "find_package(vxtof 1.20): $name"
  "$CMAKE" -S "$SOURCE_DIR/tests/package/consumer" -B "$b" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    -DAPP_SOURCE="$src" -DCMAKE_BUILD_TYPE=Release >"$b.log" 2>&1 ||
    { cat "$b.log"; fail "find_package(vxtof 1.20) failed"; }
  grep -q "from $prefix" "$b.log" || { cat "$b.log"; fail "find_package found a copy outside $prefix"; }
  "$CMAKE" --build "$b" >>"$b.log" 2>&1 || { cat "$b.log"; fail "$name does not build with find_package"; }
  run_checked "$prefix" "$libdir" "$b/app_shared" "$name"
  run_checked "$prefix" "$libdir" "$b/app_static" "$name"
  if "$CMAKE" -S "$SOURCE_DIR/tests/package/consumer" -B "$b-v2" -DCMAKE_PREFIX_PATH="$prefix" \
       -DAPP_SOURCE="$src" -DVXTOF_WANT=2.0 >"$b-v2.log" 2>&1; then
    fail "find_package(vxtof 2.0) accepted version 1"
  fi
}

# What each program prints when it worked on the virtual camera.
run_checked() {
  local prefix=$1 libdir=$2 prog=$3 name=$4 out
  out=$(run_virtual "$prefix" "$libdir" "$prog" 2>&1) || { echo "$out"; fail "$prog failed"; }
  case "$name" in
    readme) expect='opened VXTOF-E1-320x240' ;;
    capture_distance) expect='point cloud: [1-9]' ;;
    *) expect='' ;;
  esac
  grep -q "$expect" <<<"$out" || { echo "$out"; fail "$prog did not print '$expect'"; }
}
