# The commands of the README. Each installs what is missing, builds, and runs.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-sanitize fuzz bench demo package soak format-check test-system clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The end-to-end files spend most of their time waiting on the runner's
# clocks (time limits, grace periods, the rates of the slow orvos they play),
# not on a core: two files per core keep the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The unit tests and the end-to-end files that drive the binaries' own code,
# on a build with AddressSanitizer and UndefinedBehaviorSanitizer (the list
# it leaves out is in tests/CMakeLists.txt). The package is not built from it.
test-sanitize: deps
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && ctest --output-on-failure -j $(TEST_JOBS)

# Each libFuzzer target for FUZZ_SECONDS, from the seeds in tests/fuzz/corpus;
# what it finds goes to $(BUILD)-fuzz/corpus and $(BUILD)-fuzz/artifacts
# (check what is worth keeping into tests/fuzz/corpus: make test replays it).
# Inputs stay below FUZZ_MAX_LEN bytes: every bound the targets reach (the
# nesting depth, the length prefixes) is reachable below it, and long inputs
# only slow each execution; the deep and huge cases are fixed seeds.
FUZZ_SECONDS ?= 60
FUZZ_MAX_LEN ?= 2048
FUZZ_TARGETS = request relay roundtrip
FUZZ_MAX_LEN_request ?= $(FUZZ_MAX_LEN)
FUZZ_MAX_LEN_roundtrip ?= $(FUZZ_MAX_LEN)
# A relay input is a list of steps, each a few bytes: every bound and refusal
# is reached in under a hundred, and longer inputs only repeat steps.
FUZZ_MAX_LEN_relay ?= 512
# AddressSanitizer lighter for the search, which halves the relay target's
# time per input (rerun a find without them for the full report:
# $(BUILD)-fuzz/bin/<target>_fuzz <artifact>):
#   malloc_context_size=0: no stack unwound at every malloc and free (-20%);
#   quarantine_size_mb=4: freed memory stays poisoned for the next 4 MiB of
#     frees, far more than one input frees, and reused chunks are still in
#     the cache, where the default 256 MiB leaves them cold (-40%).
FUZZ_ASAN_OPTIONS ?= malloc_context_size=0:quarantine_size_mb=4
fuzz: deps
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	    -DOSTREL_FUZZ=ON -DOSTREL_WERROR=OFF -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	set -e; for target_len in $(foreach t,$(FUZZ_TARGETS),$(t):$(FUZZ_MAX_LEN_$(t))); do \
	    t=$${target_len%:*}; max_len=$${target_len#*:}; \
	    mkdir -p $(BUILD)-fuzz/corpus/$$t $(BUILD)-fuzz/artifacts; \
	    echo "== fuzzing $$t for $(FUZZ_SECONDS) s"; \
	    if ! ASAN_OPTIONS=$(FUZZ_ASAN_OPTIONS) $(BUILD)-fuzz/bin/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) \
	        -max_len=$$max_len -print_final_stats=1 -artifact_prefix=$(BUILD)-fuzz/artifacts/$$t- \
	        $(BUILD)-fuzz/corpus/$$t tests/fuzz/corpus/$$t > $(BUILD)-fuzz/$$t.log 2>&1; then \
	        tail -n 60 $(BUILD)-fuzz/$$t.log; exit 1; fi; \
	    grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^Done' $(BUILD)-fuzz/$$t.log; \
	done

bench: build
	scripts/install-deps bench
	/usr/bin/python3 bench/run.py --bin $(BUILD)/bin

# The demo builds only what it runs: the unit tests, benchmarks and fuzz
# replays of a full build are most of a first build's time.
DEMO_TARGETS = ostrel-run-exec ostrel-run-enter ostrel-run-probe ostrel-run-client ostrel-run-check
demo: configure
	@echo "make demo: building $(DEMO_TARGETS): a first build takes about 150 s of CPU" \
	    "(under 2 minutes on two idle cores, longer on a busy machine)"
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	scripts/demo $(BUILD)/bin

# 4 runners in parallel (two as root, two as uid 65534): 100 runs each of a
# few mixed programs, then SOAK_SEEDS seeded requests of every member from
# SOAK_SEED on (a new one each time). A run that breaks an invariant is
# printed with the command that replays it.
SOAK_SEEDS ?= 300
SOAK_SEED ?= $(shell date +%s)
soak: build
	cd $(BUILD) && OSTREL_SOAK_RUNS=100 OSTREL_SOAK_SEEDS=$(SOAK_SEEDS) OSTREL_SOAK_SEED=$(SOAK_SEED) \
	    OSTREL_BIN=$(CURDIR)/$(BUILD)/bin OSTREL_SOURCE=$(CURDIR) \
	    /usr/bin/python3 -m pytest -q -s -p no:cacheprovider $(CURDIR)/tests/e2e/test_soak.py
	cd $(BUILD) && OSTREL_HEAVY=1 OSTREL_BIN=$(CURDIR)/$(BUILD)/bin OSTREL_SOURCE=$(CURDIR) \
	    OSTREL_BUILD=$(CURDIR)/$(BUILD) OSTREL_TEST_BIN=$(CURDIR)/$(BUILD)/test-bin \
	    /usr/bin/python3 -m pytest -q -p no:cacheprovider $(CURDIR)/tests/e2e/test_heavy_end.py

# The C++ sources as .clang-format lays them out.
FORMAT_SOURCES = $(shell git ls-files '*.cc' '*.h')
format-check:
	clang-format --dry-run -Werror $(FORMAT_SOURCES)

package: build
	cd $(BUILD) && cpack -G DEB

# The package under a real systemd in a Debian 12 virtual machine; the image
# is built once into SYSTEM_CACHE and reused while nothing in it changes.
SYSTEM_CACHE ?= /var/cache/ostrel-orvo-system
test-system: package
	scripts/install-deps system
	scripts/system-test --cache $(SYSTEM_CACHE) $(BUILD)/ostrel-orvo_*_amd64.deb

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz
