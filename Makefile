# berth-keeper: build, run and test.
#
#   make run          install what is missing, build, serve on 0.0.0.0:8192
#   make test         install what is missing, build, start a test Engine, run every test
#                     (the unit and API tests also on a build with AddressSanitizer and
#                     UndefinedBehaviorSanitizer; each fuzz target over its seed corpus)
#   make test-long    make test, each libFuzzer target for about 10 s, the fault suite
#                     (tests/faults), and the unit and
#                     API tests on a build with ThreadSanitizer (build-tsan; too slow
#                     for make test)
#   make fuzz         build the libFuzzer targets (Clang) and run each for
#                     FUZZ_SECONDS (default 60); TARGETS="a b" picks some
#   make build        configure (CMake + Ninja, Release, ccache) and build into build/,
#                     and the browser front end into frontend/dist
#   make frontend     only the front end (when its sources are newer than frontend/dist)
#   make screenshots  PNGs of the main pages into docs/screenshots/
#   make bench        build and measure memory, Engine overhead and the front end (bench/)
#   make soak         build and run bench/soak for MINUTES (default 10) against the
#                     test Engine of DOCKER_HOST
#   make release      static binaries, OpenWrt and Debian packages, container
#                     context into release/ (slow: cross builds; see README)
#   make openwrt      the x86_64 server and LuCI packages for OpenWrt (apk and
#                     ipk) into release/openwrt/ (a static native build)
#   make install      install the server, front end and systemd unit under PREFIX
#
# Without Node.js (20.19 or newer) and npm the front end is skipped with a
# message; the server still builds, runs and passes its own tests.

SHELL := /bin/bash
BUILD_DIR ?= build
BUILD_TYPE ?= Release
# Parallel build jobs (empty: Ninja's default).
JOBS ?=

.PHONY: all build configure deps frontend test test-long fuzz run bench soak screenshots clean engine-start engine-stop
.PHONY: release release-check openwrt install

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

# REPEAT=N runs the unit and API tests N times (proof of a stable suite).
REPEAT ?=
test: deps
	BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/run-tests $(if $(REPEAT),--repeat $(REPEAT))

test-long: deps
	scripts/install-deps --fuzz
	BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/run-tests --tsan $(if $(REPEAT),--repeat $(REPEAT))

# Seconds each fuzz target runs; TARGETS names some (default: all).
FUZZ_SECONDS ?= 60
TARGETS ?=
fuzz: deps
	scripts/install-deps --fuzz
	FUZZ_BUILD_DIR=$(BUILD_DIR)-fuzz JOBS=$(JOBS) scripts/run-fuzz --seconds $(FUZZ_SECONDS) $(TARGETS)

run: deps configure frontend
	cmake --build $(BUILD_DIR) --target berth-keeper $(if $(JOBS),-j $(JOBS))
	BUILD_DIR=$(BUILD_DIR) scripts/run-server

bench: configure frontend
	cmake --build $(BUILD_DIR) --target berth-keeper $(if $(JOBS),-j $(JOBS))
	/usr/bin/python3 bench/startup --binary $(BUILD_DIR)/berth-keeper
	/usr/bin/python3 bench/abuse --binary $(BUILD_DIR)/berth-keeper
	cmake --build $(BUILD_DIR) --target bk_storage_tests $(if $(JOBS),-j $(JOBS)) && /usr/bin/python3 bench/copy --build $(BUILD_DIR)
	@if [ -n "$$DOCKER_HOST" ]; then \
	  for b in engine logs load stats; do /usr/bin/python3 bench/$$b --binary $(BUILD_DIR)/berth-keeper || exit 1; done; \
	else echo "bench/engine, bench/logs, bench/load skipped: start a test Engine and export its DOCKER_HOST (scripts/test-engine)"; fi
	@if reason=$$(scripts/build-frontend --usable); then node bench/frontend --binary $(BUILD_DIR)/berth-keeper; \
	else echo "bench/frontend skipped: $$reason"; fi

MINUTES ?= 10
soak: configure
	cmake --build $(BUILD_DIR) --target berth-keeper $(if $(JOBS),-j $(JOBS))
	@[ -n "$$DOCKER_HOST" ] || { echo "soak: start a test Engine and export its DOCKER_HOST (scripts/test-engine)"; exit 1; }
	/usr/bin/python3 bench/soak --binary $(BUILD_DIR)/berth-keeper --minutes $(MINUTES)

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
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-fuzz

# Every target: static binaries, smoke tests under qemu-user, packages,
# checksums, and the release tests (a test Engine is started for the
# container image unless DOCKER_HOST names one).
release: frontend
	JOBS=$(JOBS) scripts/release

# One cross target (aarch64), its smoke test and its package layouts.
release-check:
	JOBS=$(JOBS) scripts/release --check

# The static x86_64 server (built natively) and the LuCI package, for
# OpenWrt 25.12+ (.apk) and 24.10 and older (.ipk), into release/openwrt/.
openwrt: frontend
	JOBS=$(JOBS) scripts/release --openwrt

# From source: the server, the front end and the systemd unit (its
# settings in /etc/default/berth-keeper, kept when present).
PREFIX ?= /usr/local
DESTDIR ?=
install: configure frontend
	cmake --build $(BUILD_DIR) --target berth-keeper $(if $(JOBS),-j $(JOBS))
	install -D -m 0755 $(BUILD_DIR)/berth-keeper $(DESTDIR)$(PREFIX)/sbin/berth-keeper
	rm -rf $(DESTDIR)$(PREFIX)/share/berth-keeper/www
	mkdir -p $(DESTDIR)$(PREFIX)/share/berth-keeper
	@if [ -f frontend/dist/index.html ]; then cp -R frontend/dist $(DESTDIR)$(PREFIX)/share/berth-keeper/www; \
	else mkdir -p $(DESTDIR)$(PREFIX)/share/berth-keeper/www; cp packaging/placeholder/index.html $(DESTDIR)$(PREFIX)/share/berth-keeper/www/; \
	echo "install: frontend/dist is missing (no Node.js?): installed a placeholder page"; fi
	mkdir -p $(DESTDIR)/etc/systemd/system
	sed -e 's|/usr/sbin/berth-keeper|$(PREFIX)/sbin/berth-keeper|' \
	  -e 's|/usr/share/berth-keeper/|$(PREFIX)/share/berth-keeper/|' \
	  packaging/debian/berth-keeper.service > $(DESTDIR)/etc/systemd/system/berth-keeper.service
	@[ -e $(DESTDIR)/etc/default/berth-keeper ] || \
	  install -D -m 0644 packaging/debian/berth-keeper.default $(DESTDIR)/etc/default/berth-keeper
	@echo "installed; then: systemctl daemon-reload && systemctl enable --now berth-keeper"
