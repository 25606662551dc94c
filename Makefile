# Front door: `make demo` and `make test`; `make bench` and `make fuzz` for the figures;
# `make package` for the Debian packages. The plain build (`make`) is what a user installs: the
# library, the tool and the virtual camera; the test, bench and fuzz targets switch on what
# they need.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
# A test that fails is run again (up to three runs in all): several tests drive real threads
# against the virtual camera, and a machine loaded by the parallel run can miss a frame or a
# slice of a wait that the test then reports; a fault that does not depend on timing fails all
# three runs.
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS) --repeat until-pass:3

.PHONY: all deps build demo test test-normal test-asan test-tsan bench fuzz fuzz-smoke package clean format

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The demo needs only the tool and the virtual camera.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target vxtof_tool vxtof_vcam
	@scripts/demo $(BUILD)

# Everything: the normal build with warnings as errors, the address and undefined-behaviour
# sanitizer build, the thread sanitizer build of the threaded tests, and a short fuzz run. The
# calibration procedures drive the same capture path as the other device tests and take minutes
# under the thread sanitizer, so that build leaves them out.
test: deps test-normal test-asan test-tsan fuzz-smoke
	@echo "make test: all builds passed"

# The developer parts of the build, off in a user's build.
DEV_FLAGS = -DVXTOF_TESTS=ON -DVXTOF_EXAMPLES=ON

test-normal:
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXTOF_WERROR=ON $(DEV_FLAGS) \
	  -DVXTOF_FUZZ=ON -DVXTOF_BENCH=ON -DVXTOF_PYTHON=ON $(CMAKE_FLAGS)
	cmake --build build-test -j $(JOBS)
	cd build-test && $(CTEST)

test-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVXTOF_WERROR=ON $(DEV_FLAGS) -DVXTOF_FUZZ=ON \
	  -DVXTOF_BENCH=OFF -DVXTOF_PYTHON=ON -DVXTOF_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXTOF_WERROR=ON $(DEV_FLAGS) \
	  -DVXTOF_BENCH=OFF -DVXTOF_TOOL=OFF -DVXTOF_SANITIZE=thread -DVXTOF_TEST_SET=device $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) -L 'device|vcam|threaded' \
	  -E 'epc_calibration'

bench:
	@scripts/install-deps bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVXTOF_TESTS=OFF -DVXTOF_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@scripts/run-bench build-bench

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXTOF_TESTS=OFF \
	  -DVXTOF_BENCH=OFF -DVXTOF_TOOL=OFF -DVXTOF_FUZZ=ON -DVXTOF_LIBFUZZER=ON \
	  -DVXTOF_SANITIZE=address,undefined
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

# A short run of every fuzzer from its seed corpus (CI); `make fuzz FUZZ_SECONDS=600` for longer.
fuzz-smoke fuzz: deps fuzz-build
	@scripts/run-fuzz build-fuzz $(FUZZ_SECONDS) $(JOBS)

# The Debian packages libvxtof1, libvxtof-dev and vxtof-tools, in build-package/.
package: deps
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  $(CMAKE_FLAGS)
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack -G DEB
	@ls -1 build-package/*.deb

clean:
	rm -rf build build-test build-asan build-tsan build-bench build-fuzz build-package demo-output

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')
