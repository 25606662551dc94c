#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the prefix elsewhere (the installed files must
# not depend on where they were put), and builds and runs the README's C example and the
# examples against the moved copy only: pkg-config shared and static, find_package shared and
# static. Also runs the installed tool and runner on the installed virtual camera, and checks
# that add_subdirectory(vxtof) configures.
# usage: install_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR CC CMAKE
set -euo pipefail
BUILD_DIR=$1 SOURCE_DIR=$2 SCRATCH=$3 CC=$4 CMAKE=$5
# shellcheck source=lib.sh
. "$SOURCE_DIR/tests/package/lib.sh"

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
WORK=$SCRATCH/work
mkdir -p "$WORK"

step "install into a scratch prefix"
# The three parts the packages hold (the Python package installs into the interpreter's own
# folders and has its own tests).
for component in runtime dev tools; do
  "$CMAKE" --install "$BUILD_DIR" --prefix "$SCRATCH/staged" --component $component \
    >>"$SCRATCH/install.log" || { cat "$SCRATCH/install.log"; fail "cmake --install failed"; }
done
mv "$SCRATCH/staged" "$SCRATCH/moved"
P=$SCRATCH/moved
for f in bin/vxtof bin/vxtof-virtual lib/udev/rules.d/60-vxtof.rules include/vxtof/vxtof.h; do
  [ -e "$P/$f" ] || fail "not installed: $f"
done
pcdir=$(pc_dir_of "$P")
libdir=$(dirname "$pcdir")
for f in libvxtof.so libvxtof.a libvxtof_vcam.so cmake/vxtof/vxtofConfig.cmake \
         cmake/vxtof/vxtofConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || fail "not installed: $libdir/$f"
done
ls "$P"/share/doc/libvxtof-dev/examples/capture_distance.c "$P"/share/doc/vxtof-tools/vxtof-help.txt \
   "$P"/share/doc/libvxtof1/copyright >/dev/null || fail "documentation missing"
grep -q 'vxtof capture' "$P/share/doc/vxtof-tools/vxtof-help.txt" || fail "help text lacks the commands"
if grep -rl "$SCRATCH/staged" "$P" 2>/dev/null | grep -v '\.log$'; then
  fail "installed files name the prefix they were installed into"
fi

readme_example "$WORK/readme.c"
check_pkgconfig "$P" "$WORK/readme.c" readme
check_pkgconfig "$P" "$P/share/doc/libvxtof-dev/examples/capture_distance.c" capture_distance
check_cmake "$P" "$WORK/readme.c" readme

step "the installed tool on the installed virtual camera"
out=$(cd "$WORK" && env -u VXTOF_VCAM_LIB "$P/bin/vxtof" --work-dir "$WORK/tool" info --virtual 2>&1) ||
  { echo "$out"; fail "vxtof info --virtual failed"; }
grep -q 'VXTOF-E1-320x240' <<<"$out" || { echo "$out"; fail "vxtof info shows no camera"; }

step "no permission: the message names the cause and the udev rule"
"$CC" -o "$WORK/capture" "$P/share/doc/libvxtof-dev/examples/capture_distance.c" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs vxtof)
if out=$(VXTOF_VCAM=faults=access run_virtual "$P" "$libdir" "$WORK/capture" 1 2>&1); then
  fail "opening a camera without permission succeeded"
fi
grep -q 'ERR.*LIBUSB_ERROR_ACCESS.*60-vxtof.rules' <<<"$out" || { echo "$out"; fail "no hint"; }

step "add_subdirectory(vxtof) configures"
"$CMAKE" -S "$SOURCE_DIR/tests/package/subdir" -B "$SCRATCH/subdir" -DVXTOF_SOURCE="$SOURCE_DIR" \
  -DAPP_SOURCE="$WORK/readme.c" >"$SCRATCH/subdir.log" 2>&1 ||
  { cat "$SCRATCH/subdir.log"; fail "add_subdirectory(vxtof) does not configure"; }
echo "install test: ok"
