# The commands of the README. Each installs what is missing, builds, and runs.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo package soak clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	scripts/demo $(BUILD)/bin

# 4 runners in parallel, 500 runs each.
soak: build
	cd $(BUILD) && OSTREL_SOAK_RUNS=500 OSTREL_BIN=$(CURDIR)/$(BUILD)/bin \
	    /usr/bin/python3 -m pytest -q -s -p no:cacheprovider $(CURDIR)/tests/e2e/test_soak.py

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
