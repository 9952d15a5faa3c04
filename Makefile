# A thin front to the CMake presets. See CONTRIBUTING.md for the daily commands.

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
SOURCES = $(shell find daemon voice tests bench proto -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print 2>/dev/null)

folder = $(if $(filter release,$(1)),build,build/$(1))
compile = cmake --preset $(1) --log-level=WARNING >/dev/null && cmake --build $(call folder,$(1)) -j $(JOBS) --target $(2)
# Runs the tests of one program that a filter selects, and fails when it selects none: a mistyped filter is no pass.
run_selected = { test -n "$$($(1) --gtest_list_tests --gtest_filter='$(2)' | grep '^  ')" || \
  { echo "no test of $(notdir $(1)) matches $(2)" >&2; false; }; } && $(1) --gtest_brief=1 --gtest_filter='$(2)'
run_tests = ctest --test-dir $(call folder,$(1)) -j $(JOBS) --output-on-failure --no-tests=error $(2)

.PHONY: build run install test test-agents test-vms test-faults check lint sanitize sanitize-asan sanitize-tsan presets fuzz bench node-bin-arm64 format check-format setup setup-tests clean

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
	$(call run_tests,release,-LE agents-real)

# The real agent programs against a scripted model: see tests/agents/.
test-agents: setup-tests
	$(call compile,release,programs)
	$(call run_tests,release,-L agents-real)

# The VM tests on podman rather than the stand-in, in a store of build/vm-engine (scripts/vm-engine), which keeps the
# base image between runs and drops the node image, so that the daemon of the first test builds it as on first use.
VM_ENGINE = build/vm-engine
test-vms: setup-tests
	@scripts/setup --vms
	$(call compile,release,programs daemon_test)
	@engine=$$(scripts/vm-engine $(VM_ENGINE)) && export ORVANE_TEST_VM_ENGINE=$$engine && \
	  $(call run_selected,build/test-bin/daemon_test,*/Vms.ASpace*/engine) && \
	  $(call run_selected,build/test-bin/daemon_test,*/engine:-*/Vms.ASpace*/engine)

# The fault trials in their long form: 100 kills, 100 live upgrades and a ten-minute soak. `make test` runs a short
# form. ORVANE_FAULTS_SEED=<n> replays the random moments of an earlier run, which each run prints, and
# ORVANE_FAULTS_SOAK=60m gives the soak another length.
test-faults: setup-tests
	$(call compile,release,programs faults_test)
	ORVANE_FAULTS=long build/test-bin/faults_test

# One test program, unoptimised: make check T=base [F='Json.*']. T names a program of build/dev/test-bin without its
# _test, which the message of a missing or unknown T lists. The first check of a layer builds it and every layer below
# it, which takes minutes; later ones rebuild what changed.
check:
	@test -f build/dev/build.ninja || cmake --preset dev --log-level=WARNING >/dev/null
	@known=" $$(ninja -C build/dev -t targets all | sed -n 's/^\([a-z0-9]*\)_test: phony$$/\1/p' | tr '\n' ' ')"; \
	  case "$$known" in *" $(T) "*) ;; *) echo "make check needs T=<test program>, as in make check T=base" \
	    "F='Json.*'; the programs:$$known" >&2; exit 2 ;; esac
	@cmake --build build/dev -j $(JOBS) --target $(T)_test
	@$(call run_selected,build/dev/test-bin/$(T)_test,$(or $(F),*))

# clang-tidy of some files, by the checks of .clang-tidy: make lint F='daemon/base/io.cpp daemon/base/json.cpp'. It reads
# the compile database of the lint preset (Clang, no precompiled header), since clang-tidy refuses GCC's flags and
# headers, and builds only what the files include that the build writes.
lint: setup
	@test -n "$(F)" || { echo "make lint needs F=<files>, as in make lint F=daemon/base/io.cpp" >&2; exit 2; }
	$(call compile,lint,generated pch test_pch)
	clang-tidy -p build/lint --quiet $(F)

# The whole suite but the real agents under AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer;
# `make sanitize-asan` or `make sanitize-tsan` runs one.
sanitize: sanitize-asan sanitize-tsan
sanitize-asan sanitize-tsan: sanitize-%: setup-tests
	$(call compile,$*,programs tests)
	$(call run_tests,$*,-LE agents-real)

# The programs in every other preset, so that a build that only one compiler or set of flags refuses shows: the release
# build comes with `make test`, the fuzz preset's with `make fuzz`.
presets: setup
	$(call compile,dev,programs)
	$(call compile,asan,programs)
	$(call compile,tsan,programs)

# Each fuzz target for a while, side by side: make fuzz [T=terminal] [SECONDS=60]. What it finds and each target's log
# stay in build/fuzz/found/; CI runs them for 15 s each.
fuzz: setup
	$(call compile,fuzz,$(if $(T),$(T)_fuzz,fuzzers))
	@scripts/fuzz $(or $(SECONDS),60) $(JOBS) $(T)

# make bench [B='terminal rpc']: the programs of bench/, or those that B names, built and run. Each prints its rows as it
# goes; every row is gathered in build/bench-table.txt and printed again at the end. The peer of rpc_bench is a Node
# server from tests/interop's npm packages, which only it needs.
BENCH_TABLE = build/bench-table.txt
BENCH_NPM = rpc
bench: setup
	@$(if $(filter $(BENCH_NPM),$(or $(B),$(BENCH_NPM))),scripts/setup --tests interop)
	$(call compile,release,programs $(if $(B),$(addsuffix _bench,$(B)),benchmarks))
	@rm -f $(BENCH_TABLE); status=0; \
	for benchmark in $(if $(B),$(patsubst %,build/bench-bin/%_bench,$(B)),build/bench-bin/*_bench); do \
	  ORVANE_BENCH_TABLE=$(CURDIR)/$(BENCH_TABLE) $$benchmark || { status=$$?; echo "$$benchmark failed"; break; }; \
	done; \
	echo; printf '%-46s %9s %-7s | %-26s %9s | %-8s %s\n' what ours unit peer theirs ratio goal; \
	cat $(BENCH_TABLE) 2>/dev/null; exit $$status

# orvaned for servers on 64-bit Arm, cross-compiled with this machine's protoc and plug-in under the version text of this
# machine's build, then tried under qemu. Long, so no part of `make test`.
node-bin-arm64: setup
	@scripts/setup --arm64
	$(call compile,release,orvaned protoc-gen-orvane)
	@version=$$(build/bin/orvaned handoff-check | sed -n 's/.*"version":"\([^"]*\)".*/\1/p'); \
	  [ -n "$$version" ] || { echo "build/bin/orvaned gives no version" >&2; exit 1; }; \
	  echo "Cross-compiling orvaned $$version for linux-arm64"; \
	  cmake --preset arm64 --log-level=WARNING -DORVANE_PROTOC_PLUGIN=$(CURDIR)/build/daemon/rpc/protoc-gen-orvane \
	    -DORVANE_VERSION_TEXT=$$version >/dev/null && \
	  cmake --build build/arm64 -j $(JOBS) --target orvaned && \
	  install -D -m 0755 build/arm64/Resources/node-bin/linux-arm64/orvaned build/Resources/node-bin/linux-arm64/orvaned && \
	  scripts/try-node-bin build/Resources/node-bin/linux-arm64/orvaned $$version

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
