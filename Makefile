# The whole set-up: `make test` installs what is missing, builds and runs
# every test; `make bench` builds and runs the benchmarks.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build style test test-unit asan-build test-asan tsan-build test-tsan fuzz bench run clean

all: build

deps:
	@bash scripts/install-deps

# The g++ trees link with lld too (a third of ld's time), the one that
# comes with the sanitizer tree's clang; with ld when it is not there.
CLANG_CXX ?= clang++-16
GXX_LLD = $(wildcard /usr/lib/llvm-16/bin/ld.lld)
GXX_LINK = $(if $(GXX_LLD),"-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -B$(dir $(GXX_LLD))")

# Line tables only (-g1): backtraces keep their lines, and the build is much
# lighter than with full debug information. Eight files compile as one unit:
# a fresh build takes half the time, and a change to one file recompiles at
# most seven others with it. A tree built once and thrown away (CI's) takes
# each target as one unit (UNITY_BATCH=0): a tenth less compiling again.
UNITY_BATCH ?= 8
RELEASE_CONFIG = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH) $(GXX_LINK)

configure: deps
	@cmake -S . -B $(BUILD) $(RELEASE_CONFIG) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test-unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The trees that are only ever built whole (the sanitizers') compile each
# module and each test binary as one unit: the headers are read once per
# target, not once per file.
UNITY_CONFIG = -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0

# The sanitizer trees keep assertions and line tables only, and build just
# the binaries they run: no program, no browser flows. They embed the
# shell's test page, not the front end: npm stays out of them, and
# desktop/frontend/dist is written by the release tree alone.
SANITIZE_CONFIG = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPEMBERDAX_DESKTOP=ON -DPEMBERDAX_FRONTEND=OFF $(UNITY_CONFIG)

# AddressSanitizer and UBSan, with clang (16 or later: older clang cannot
# compile libstdc++'s std::expected), in one tree with the fuzz targets:
# one build serves both. Unoptimised, which takes 40% off its compile time;
# the libraries the fuzzers drive are optimised all the same
# (fuzz/CMakeLists.txt). Linked by lld, a fourth of ld's time for these.
# The standard, fmt and GoogleTest headers come precompiled, once per family
# of flags (cmake/PemberdaxPch.cmake): a fifth off this tree's build.
ASAN_CONFIG = $(SANITIZE_CONFIG) "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DCMAKE_CXX_COMPILER=$(CLANG_CXX) \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DPEMBERDAX_SANITIZE=address -DPEMBERDAX_FUZZ=ON
asan-build: deps
	@command -v $(CLANG_CXX) >/dev/null || { echo "asan: $(CLANG_CXX) not found (scripts/install-deps installs it)"; exit 1; }
	@# A tree another compiler configured cannot switch in place (the fuzz targets refuse it first).
	@if [ -f $(ASAN_BUILD)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang' $(ASAN_BUILD)/CMakeCache.txt; then \
	  echo "asan: $(ASAN_BUILD) was configured for another compiler; making it afresh"; rm -rf $(ASAN_BUILD); fi
	@cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit_test_targets fuzz_targets

# The core's and the desktop's unit tests (labels core, unit) again under
# AddressSanitizer and UBSan.
test-asan: asan-build
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L '^(core|unit)$$'

# The tests that run threads (label threads: the session's idle lock,
# background sync, the bridge, agent execution) under ThreadSanitizer, with
# g++ at -O1: TSan slows unoptimised code several times over.
tsan-build: deps
	@cmake -S . -B $(TSAN_BUILD) $(SANITIZE_CONFIG) "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DPEMBERDAX_SANITIZE=thread $(GXX_LINK) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target threads_test_targets

test-tsan: tsan-build
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L '^threads$$'

# Short, bounded fuzzing of every target on its seed corpus.
fuzz: asan-build
	@bash fuzz/run-all $(ASAN_BUILD) $(FUZZ_SECONDS)

# Formatting of the C++ tree (clang-format, .clang-format).
style: deps
	@bash scripts/check-style

# The style check and the release stage first; the sanitizer trees build
# behind them at the lowest priority (scripts/test-all says why), then their
# tests and fuzzing.
test: deps
	@BUILD=$(BUILD) bash scripts/test-all "$(MAKE)"

# Builds only what the desktop program needs (the program with its front
# end, and the browser's native host beside it), showing how far the build
# has got (scripts/build-progress), and starts it; with no display it runs
# under Xvfb and says so.
RUN_TARGETS = pemberdax pemberdax_native_host
run: configure
	@bash scripts/build-progress $(BUILD) $(JOBS) $(RUN_TARGETS)
	@bash scripts/run $(BUILD)

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEMBERDAX_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS) --target bench_targets
	@bash -c 'set -o pipefail; status=0; \
	  bash bench/run-all build-bench 2>&1 | tee build-bench/engine.log || status=1; \
	  bash bench/run-desktop build-bench 2>&1 | tee build-bench/desktop.log || status=1; \
	  echo; python3 bench/goal-table build-bench/engine.log build-bench/desktop.log || status=1; \
	  exit $$status'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz build-bench
