# Entry points: `make test` on a fresh machine installs what is missing, builds and runs every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
THREADSAFETY_BUILD ?= build-threadsafety
# Seconds each fuzz target runs in `make fuzz` (CI passes 30).
FUZZ_SECONDS ?= 300
FUZZ_TARGETS = $(basename $(notdir $(wildcard fuzz/*.cpp)))
CMAKE_FLAGS ?=
# Warnings are errors for the tests (and so for CI); a plain `make build` only
# warns.
WERROR ?= OFF

.PHONY: all deps configure build test unity-check asan tsan threadsafety fuzz bench demo reliability geofence-drives motion-drives clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAILKEEP_WERROR=$(WERROR) $(CMAKE_FLAGS)
	ln -sf $(BUILD)/compile_commands.json compile_commands.json

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: WERROR = ON
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Every target compiled as one unit, syntax only (scripts/check-one-unit):
# names two files of a target share clash here, not when a new file moves
# the batch boundaries. The same build settings as `make test`.
unity-check: WERROR = ON
unity-check: configure
	scripts/check-one-unit $(BUILD) $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRAILKEEP_SANITIZE=ON -DTRAILKEEP_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# The whole suite under ThreadSanitizer. A race fails the run.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAILKEEP_TSAN=ON -DTRAILKEEP_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	# The script engine's concurrent collector stops the script thread with a
	# signal and waits for it; ThreadSanitizer holds such signals back, so
	# under it the collector and the JIT run on the script thread instead.
	cd $(TSAN_BUILD) && \
	  JSC_useConcurrentGC=0 JSC_useConcurrentJIT=0 \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# Every unit checked by clang's thread-safety analysis as errors: a member
# read or written without the lock its annotation names fails the check. Only
# the compiler's verdict matters here, so each unit gets the syntax-only pass
# (scripts/check-thread-safety) and nothing is compiled to code or linked.
threadsafety: deps
	cmake -S . -B $(THREADSAFETY_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	  -DTRAILKEEP_THREAD_SAFETY=ON -DTRAILKEEP_WERROR=ON $(CMAKE_FLAGS)
	scripts/check-thread-safety $(THREADSAFETY_BUILD) $(JOBS)

# Each libFuzzer target for FUZZ_SECONDS under AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from its seeds in fuzz/corpus/<target>/.
# New inputs collect in $(FUZZ_BUILD)/corpus/; a crashing input is written to
# $(FUZZ_BUILD)/crashes/<target>/ and fails the run (keep it in the seed
# corpus once fixed: every test run replays it).
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DTRAILKEEP_FUZZ=ON -DTRAILKEEP_SANITIZE=ON -DTRAILKEEP_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/crashes/$$t; \
	  echo "== $$t for $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=60 -rss_limit_mb=4096 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/crashes/$$t/ \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t 2>&1 | tee $(FUZZ_BUILD)/$$t.log | \
	    grep -E "^(stat::|Done|==|SUMMARY|INFO: Seed)" ; \
	  test $${PIPESTATUS[0]} -eq 0 || exit 1; \
	done

# The crash-recovery trials at length: the app killed with SIGKILL at
# RELIABILITY_TRIALS seeded moments of a drive and relaunched on its files
# (the normal suite runs 10). RELIABILITY_SEED picks the first seed.
RELIABILITY_TRIALS ?= 100
RELIABILITY_SEED ?= 1
reliability: WERROR = ON
reliability: configure
	cmake --build $(BUILD) -j $(JOBS) --target app_tests VelmoraApp
	cd $(BUILD) && TRAILKEEP_CRASH_TRIALS=$(RELIABILITY_TRIALS) TRAILKEEP_CRASH_SEED=$(RELIABILITY_SEED) \
	  ./app_tests --gtest_filter='CrashRecoveryTest.*'

# The seeded random geofence drives at length: GEOFENCE_SEEDS seeds from
# GEOFENCE_SEED on (the normal suite runs 40 from 1). A failure prints the
# smallest failing seed with its events and what the true path did.
GEOFENCE_SEEDS ?= 1000
GEOFENCE_SEED ?= 1
geofence-drives: WERROR = ON
geofence-drives: configure
	cmake --build $(BUILD) -j $(JOBS) --target engine_tests
	cd $(BUILD) && TRAILKEEP_GEOFENCE_SEEDS=$(GEOFENCE_SEEDS) TRAILKEEP_GEOFENCE_SEED=$(GEOFENCE_SEED) \
	  ./engine_tests --gtest_filter='GeofenceRandomDriveTest.*'

# The seeded random motion drives at length: MOTION_SEEDS seeds from
# MOTION_SEED on (the normal suite runs 40 from 1). A failure prints the
# smallest failing seed with what the path did and what the engine said.
MOTION_SEEDS ?= 1000
MOTION_SEED ?= 1
motion-drives: WERROR = ON
motion-drives: configure
	cmake --build $(BUILD) -j $(JOBS) --target engine_tests
	cd $(BUILD) && TRAILKEEP_MOTION_SEEDS=$(MOTION_SEEDS) TRAILKEEP_MOTION_SEED=$(MOTION_SEED) \
	  ./engine_tests --gtest_filter='MotionRandomDriveTest.*'

bench: build
	@for b in $(BUILD)/bench/*; do \
	  if [ -x "$$b" ] && [ -f "$$b" ]; then echo "== $$b"; "$$b" || exit 1; fi; \
	done

# The demo drive: the app with its demo bundle through the shipped depot drive,
# over a fresh data folder, uploading to its own receiving server.
DEMO_OUT ?= $(BUILD)/demo
# Same build settings as `make test`, so one after the other rebuilds nothing.
demo: WERROR = ON
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target VelmoraApp
	rm -rf $(DEMO_OUT)/data
	TRAILKEEP_HOME=$(abspath $(DEMO_OUT))/data $(BUILD)/VelmoraApp/VelmoraApp \
	  --bundle VelmoraDemo/demo.jsbundle --out $(DEMO_OUT)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(THREADSAFETY_BUILD)
