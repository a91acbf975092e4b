# Entry points: `make test` on a fresh machine installs what is missing, builds and runs every test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
# Warnings are errors for the tests (and so for CI); a plain `make build` only
# warns.
WERROR ?= OFF

.PHONY: all deps configure build test asan bench demo clean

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

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRAILKEEP_SANITIZE=ON -DTRAILKEEP_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/bench/*; do \
	  if [ -x "$$b" ] && [ -f "$$b" ]; then echo "== $$b"; "$$b" || exit 1; fi; \
	done

# The demo drive: the app with its demo bundle through the shipped depot drive,
# over a fresh data folder, uploading to its own receiving server.
DEMO_OUT ?= $(BUILD)/demo
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target VelmoraApp
	rm -rf $(DEMO_OUT)/data
	TRAILKEEP_HOME=$(CURDIR)/$(DEMO_OUT)/data $(BUILD)/VelmoraApp/VelmoraApp \
	  --bundle VelmoraApp/demo/demo.jsbundle --out $(DEMO_OUT)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
