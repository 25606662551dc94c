#!/usr/bin/env bash
# Builds the Debian packages with cpack, checks their names, file lists and dependencies,
# unpacks them with dpkg -x into a scratch root (as a fresh machine would have them), and builds
# and runs the README's C example and an example against that root: pkg-config and find_package.
# usage: deb_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR CC CMAKE CPACK
set -euo pipefail
BUILD_DIR=$1 SOURCE_DIR=$2 SCRATCH=$3 CC=$4 CMAKE=$5 CPACK=$6
# shellcheck source=lib.sh
. "$SOURCE_DIR/tests/package/lib.sh"

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/debs" "$SCRATCH/work"
WORK=$SCRATCH/work

step "cpack -G DEB"
(cd "$BUILD_DIR" && "$CPACK" -G DEB -B "$SCRATCH/debs" --config CPackConfig.cmake) \
  >"$SCRATCH/cpack.log" 2>&1 || {
  cat "$SCRATCH/cpack.log"
  # cpack builds the whole tree first; a target that does not build stops it.
  find "$SCRATCH/debs" -name PreinstallOutput.log -exec grep -m 20 -E 'error|Error' {} + >&2 || true
  fail "cpack failed"
}
shopt -s nullglob
debs=("$SCRATCH"/debs/*.deb)
[ ${#debs[@]} -eq 3 ] || { ls "$SCRATCH/debs"; fail "expected three packages, got ${#debs[@]}"; }
deb_of() {
  local d
  for d in "${debs[@]}"; do
    if [ "$(dpkg-deb -f "$d" Package)" = "$1" ]; then echo "$d"; return; fi
  done
  fail "no package $1"
}
runtime=$(deb_of libvxtof1)
dev=$(deb_of libvxtof-dev)
tools=$(deb_of vxtof-tools)

# Each package's files (directories left out), with the multiarch folder written as LIB.
files_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print $6 }' |
    sed -E 's#^/usr/lib/[a-z0-9_]+-linux-gnu[a-z]*/#/usr/LIB/#; s#^/usr/lib/(lib|cmake|pkgconfig)#/usr/LIB/\1#; s#vxtofTargets-[a-z]+\.cmake#vxtofTargets-CONFIG.cmake#' |
    sort
}
expect_files() {
  local deb=$1 name
  name=$(dpkg-deb -f "$deb" Package)
  shift
  files_of "$deb" >"$SCRATCH/$name.files"
  printf '%s\n' "$@" | sort >"$SCRATCH/$name.expected"
  if ! diff -u "$SCRATCH/$name.expected" "$SCRATCH/$name.files"; then
    fail "the file list of $name differs (- expected, + packaged)"
  fi
}
headers=()
for h in "$SOURCE_DIR"/include/vxtof/*.h; do headers+=("/usr/include/vxtof/$(basename "$h")"); done
step "file lists"
expect_files "$runtime" /usr/LIB/libvxtof.so.1 /usr/LIB/libvxtof.so.1.20.0 \
  /usr/lib/udev/rules.d/60-vxtof.rules /usr/share/doc/libvxtof1/copyright
expect_files "$dev" /usr/LIB/libvxtof.so /usr/LIB/libvxtof.a /usr/LIB/pkgconfig/vxtof.pc \
  /usr/LIB/cmake/vxtof/vxtofConfig.cmake /usr/LIB/cmake/vxtof/vxtofConfigVersion.cmake \
  /usr/LIB/cmake/vxtof/vxtofTargets.cmake /usr/LIB/cmake/vxtof/vxtofTargets-CONFIG.cmake \
  /usr/share/doc/libvxtof-dev/copyright /usr/share/doc/libvxtof-dev/examples/capture_distance.c \
  /usr/share/doc/libvxtof-dev/examples/callback_stream.c /usr/share/doc/libvxtof-dev/examples/probe.c \
  "${headers[@]}"
expect_files "$tools" /usr/bin/vxtof /usr/bin/vxtof-virtual /usr/LIB/libvxtof_vcam.so \
  /usr/share/doc/vxtof-tools/copyright /usr/share/doc/vxtof-tools/vxtof-help.txt

step "dependencies"
depends=$(dpkg-deb -f "$runtime" Depends)
case "$depends" in *libusb-1.0*) ;; *) fail "libvxtof1 does not depend on libusb: $depends" ;; esac
case "$(dpkg-deb -f "$dev" Depends)" in *"libvxtof1 (= 1.20.0)"*libusb-1.0-0-dev*) ;;
  *) fail "libvxtof-dev dependencies: $(dpkg-deb -f "$dev" Depends)" ;; esac
case "$(dpkg-deb -f "$tools" Depends)" in *"libvxtof1 (= 1.20.0)"*) ;;
  *) fail "vxtof-tools dependencies: $(dpkg-deb -f "$tools" Depends)" ;; esac
dpkg-deb -I "$runtime" shlibs >/dev/null 2>&1 || fail "libvxtof1 has no shlibs file"

step "unpack into a scratch root"
R=$SCRATCH/root
for d in "${debs[@]}"; do dpkg -x "$d" "$R"; done
U=$R/usr
libdir=$(dirname "$(pc_dir_of "$U")")
readme_example "$WORK/readme.c"
check_pkgconfig "$U" "$WORK/readme.c" readme
check_pkgconfig "$U" "$U/share/doc/libvxtof-dev/examples/capture_distance.c" capture_distance
check_cmake "$U" "$WORK/readme.c" readme
step "the packaged tool"
out=$(cd "$WORK" && env -u VXTOF_VCAM_LIB LD_LIBRARY_PATH="$libdir" "$U/bin/vxtof" \
        --work-dir "$WORK/tool" list --virtual 2>&1) || { echo "$out"; fail "vxtof list --virtual"; }
echo "deb test: ok"
