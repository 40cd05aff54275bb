# berth-keeper: build, run and test.
#
#   make run          install what is missing, build, serve on 0.0.0.0:8192
#   make test         install what is missing, build, start a test Engine, run every test
#   make build        configure (CMake + Ninja, Release, ccache) and build into build/,
#                     and the browser front end into frontend/dist
#   make frontend     only the front end (when its sources are newer than frontend/dist)
#   make screenshots  PNGs of the main pages into docs/screenshots/
#   make bench        build and measure memory, Engine overhead and the front end (bench/)
#
# Without Node.js (20.19 or newer) and npm the front end is skipped with a
# message; the server still builds, runs and passes its own tests.

SHELL := /bin/bash
BUILD_DIR ?= build
BUILD_TYPE ?= Release
# Parallel build jobs (empty: Ninja's default).
JOBS ?=

.PHONY: all build configure deps frontend test run bench screenshots clean engine-start engine-stop

all: build

deps:
	scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(BUILD_DIR)/build.ninja

build: configure frontend
	cmake --build $(BUILD_DIR) $(if $(JOBS),-j $(JOBS))

frontend:
	scripts/build-frontend

test: deps
	BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/run-tests

run: deps configure frontend
	cmake --build $(BUILD_DIR) --target berth-keeper $(if $(JOBS),-j $(JOBS))
	BUILD_DIR=$(BUILD_DIR) scripts/run-server

bench: configure frontend
	cmake --build $(BUILD_DIR) --target berth-keeper $(if $(JOBS),-j $(JOBS))
	/usr/bin/python3 bench/startup --binary $(BUILD_DIR)/berth-keeper
	/usr/bin/python3 bench/abuse --binary $(BUILD_DIR)/berth-keeper
	@if [ -n "$$DOCKER_HOST" ]; then /usr/bin/python3 bench/engine --binary $(BUILD_DIR)/berth-keeper; \
	else echo "bench/engine skipped: start a test Engine and export its DOCKER_HOST (scripts/test-engine)"; fi
	@if reason=$$(scripts/build-frontend --usable); then node bench/frontend --binary $(BUILD_DIR)/berth-keeper; \
	else echo "bench/frontend skipped: $$reason"; fi

# Starts a test Engine of its own unless DOCKER_HOST names one.
screenshots: configure frontend
	cmake --build $(BUILD_DIR) --target berth-keeper $(if $(JOBS),-j $(JOBS))
	BUILD_DIR=$(BUILD_DIR) scripts/screenshots

# A test Engine for working by hand: `make engine-start`, then
# `eval "$$(scripts/test-engine env)"`; `make engine-stop` when done.
engine-start:
	scripts/test-engine start

engine-stop:
	scripts/test-engine stop

clean:
	rm -rf $(BUILD_DIR)
