# A thin front to the CMake presets. See CONTRIBUTING.md for the daily commands.

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
SOURCES = $(shell find daemon voice tests bench proto -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print 2>/dev/null)

folder = $(if $(filter release,$(1)),build,build/$(1))
compile = cmake --preset $(1) --log-level=WARNING >/dev/null && cmake --build $(call folder,$(1)) -j $(JOBS) --target $(2)
run_tests = ctest --test-dir $(call folder,$(1)) -j $(JOBS) --output-on-failure --no-tests=error

.PHONY: build run install test test-faults check sanitize fuzz bench format check-format setup setup-tests clean

build: setup
	$(call compile,release,programs)

run: build
	build/bin/orvaned serve --foreground $(ARGS)

# The programs keep their resources beside them, so bin/ gets links. `install` replaces a running daemon's file safely.
install: build
	install -D -t $(DESTDIR)$(PREFIX)/lib/orvane/bin build/bin/orvaned build/bin/orvane-voice
	cp -R build/Resources $(DESTDIR)$(PREFIX)/lib/orvane/
	mkdir -p $(DESTDIR)$(PREFIX)/bin
	ln -sf ../lib/orvane/bin/orvaned $(DESTDIR)$(PREFIX)/bin/orvane
	ln -sf ../lib/orvane/bin/orvaned ../lib/orvane/bin/orvane-voice $(DESTDIR)$(PREFIX)/bin/

test: setup-tests
	$(call compile,release,programs tests benchmarks)
	$(call run_tests,release)

# The fault trials in their long form: 100 kills, 100 live upgrades and a ten-minute soak. `make test` runs a short
# form. ORVANE_FAULTS_SEED=<n> replays the random moments of an earlier run, which each run prints.
test-faults: setup-tests
	$(call compile,release,programs faults_test)
	ORVANE_FAULTS=long build/test-bin/faults_test

# One test program, unoptimised: make check T=base [F='Json.*']
check:
	@test -f build/dev/build.ninja || cmake --preset dev --log-level=WARNING >/dev/null
	@cmake --build build/dev -j $(JOBS) --target $(T)_test
	@build/dev/test-bin/$(T)_test --gtest_brief=1 $(if $(F),--gtest_filter='$(F)')

sanitize: setup-tests
	$(call compile,asan,programs tests)
	$(call run_tests,asan)
	$(call compile,tsan,programs tests)
	$(call run_tests,tsan)

# Each fuzz target for a while: make fuzz [T=terminal] [SECONDS=60]. What it finds stays in build/fuzz/found/.
fuzz:
	$(call compile,fuzz,$(if $(T),$(T)_fuzz,fuzzers))
	@for name in $(or $(T),$(notdir $(wildcard tests/fuzz/corpus/*))); do \
	  found=build/fuzz/found/$$name; mkdir -p $$found; \
	  build/fuzz/test-bin/$${name}_fuzz -max_total_time=$(or $(SECONDS),60) -timeout=10 -artifact_prefix=$$found- \
	    $$found tests/fuzz/corpus/$$name || exit; \
	done

bench: setup-tests
	$(call compile,release,programs benchmarks)
	@for benchmark in build/bench-bin/$(or $(B),*)_bench; do $$benchmark || exit; done

format:
	@echo $(SOURCES) | xargs -n 40 -P $(JOBS) clang-format -i

check-format:
	@echo $(SOURCES) | xargs -n 40 -P $(JOBS) clang-format --dry-run --Werror

setup:
	@scripts/setup

setup-tests:
	@scripts/setup --tests

clean:
	rm -rf build
