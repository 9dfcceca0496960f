# The one entry point: `make run` and `make test` set up everything they need
# on a fresh Debian machine (as root), `make build` only builds.
SHELL := /bin/bash
BUILD := build
JOBS ?= $(shell nproc)

APT_PACKAGES := g++ make cmake pkg-config nodejs npm \
	libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev libbrotli-dev libssl-dev libgtest-dev \
	xvfb xauth xdotool xclip imagemagick dbus-daemon python3-gi fonts-noto-cjk libcpp-httplib-dev chromium \
	libcurl4-openssl-dev libsodium-dev minisign portaudio19-dev libzip-dev zlib1g-dev pngcheck \
	libxdamage-dev libxfixes-dev libxext-dev libxtst-dev libsecret-1-dev gnome-keyring procps

.PHONY: all run test build deps apt-deps npm-deps export-test-deps page shell test-shell test-shell-sanitize test-page test-e2e test-desktop bench-editor bench-desktop clean

all: build

deps: apt-deps npm-deps

# Installs only what is missing, so a prepared machine starts at once.
apt-deps:
	@missing=$$(for p in $(APT_PACKAGES); do \
	    if [ "$$p" = nodejs ] && command -v node >/dev/null; then continue; fi; \
	    if [ "$$p" = npm ] && command -v npm >/dev/null; then continue; fi; \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "installing:" $$missing; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

page/node_modules/.installed: page/package.json page/package-lock.json
	cd page && npm ci --no-audit --no-fund
	@touch $@

npm-deps: page/node_modules/.installed

build: page shell

page:
	cd page && npm run build

shell:
	cmake -S shell -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	$(BUILD)/bin/notewisp

# Each level says when it starts, so a run cut short by its time limit tells
# where the time went.
TEST_LEVELS := test-shell test-page test-e2e test-desktop
test: deps build
	@for level in $(TEST_LEVELS); do \
	    echo "== $$level from $$(date +%T)"; \
	    $(MAKE) --no-print-directory $$level || exit 1; \
	done

test-shell:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-shell-sanitize

# The unit tests once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, where only the
# test program is built: a use after free, an overflow or undefined behaviour
# that a test reaches fails it. -O1 with line tables only takes half the
# compiler time of -O2 -g, and the reports still name file and line.
SANITIZE_BUILD := build-sanitize
SANITIZE_OPT := -O1 -g1
test-shell-sanitize:
	cmake -S shell -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNOTEWISP_SANITIZE=ON \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT)" >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target shell_tests
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

test-page:
	cd page && npx vitest run

# Chromium (Debian's) drives the real page against build/bin/notewisp-testhost.
e2e/node_modules/.installed: e2e/package.json e2e/package-lock.json
	cd e2e && npm ci --no-audit --no-fund
	@touch $@

# The Word export check converts the file with LibreOffice and reads the PDF's
# text; only this level needs them, so only it installs them.
EXPORT_TEST_PACKAGES := libreoffice-writer-nogui poppler-utils unzip
export-test-deps:
	@$(MAKE) --no-print-directory apt-deps APT_PACKAGES="$(EXPORT_TEST_PACKAGES)"

# A file whose tests are done but which leaves a handle open (a server, a
# child) would hold the run forever: it is ended. No test runs 15 minutes.
# Each file runs a browser and a host of its own: with a file for every core
# the machine is saturated and steps bound in time fail now and then, so a
# file gets two cores.
E2E_FILES_AT_ONCE := $(shell n=$$(( $(JOBS) / 2 )); echo $$(( n > 0 ? n : 1 )))
test-e2e: e2e/node_modules/.installed export-test-deps
	cd e2e && NOTEWISP_TESTHOST=$(abspath $(BUILD))/bin/notewisp-testhost node --test --test-force-exit --test-timeout=900000 \
	    --test-concurrency=$(E2E_FILES_AT_ONCE)

# On demand only: opening, parsing and saving long documents in Chromium,
# the rich editor beside the plain editor kit, then the reader and the source
# editor on long documents (figures printed as tables).
bench-editor: apt-deps npm-deps e2e/node_modules/.installed
	node bench/editor/run.mjs
	node bench/views/run.mjs

# On demand only: the rich editor in the desktop program's engine (WebKitGTK
# under Xvfb, real X key events) beside Chromium, in one run. BENCH_ARGS, e.g.
# "--runs 3 1000000", picks runs and sizes (see bench/editor/desktop.mjs).
# Last, what the desktop program's own window paints (bench/paint/run.mjs,
# read from the X server; the accessibility bus finds the buttons).
bench-desktop: apt-deps npm-deps e2e/node_modules/.installed build
	@$(MAKE) --no-print-directory apt-deps APT_PACKAGES="at-spi2-core gir1.2-atspi-2.0"
	node bench/editor/desktop.mjs $(BENCH_ARGS)

# A check that hangs is ended and fails; none takes 15 minutes.
DESKTOP_CHECK := timeout -k 20 15m
# Two lanes of desktop checks run side by side on a machine of 8 cores or
# more (one after the other below that): each check has a display, a session
# bus and a home of its own. The long lane holds every check of a long
# document and every one that times a race against a busy window, one at a
# time as before; the short lane, the checks of short documents, whose
# windows mostly wait on a dialog, the clipboard or the pointer.
DESKTOP_LONG := reader paint typing fidelity places tall reload still outline-place views find outline title sidelist
DESKTOP_SHORT := smoke dialogs drops look export image bodies assets print emptied keyring keys paste idle recovery restore tooltips
DESKTOP_STOP := $(BUILD)/smoke/lanes-stopped
# The print check reads the PDF it prints with poppler's tools; the checks
# that read the page through the accessibility bus need at-spi.
DESKTOP_PACKAGES := poppler-utils at-spi2-core gir1.2-atspi-2.0
test-desktop:
	@$(MAKE) --no-print-directory apt-deps APT_PACKAGES="$(DESKTOP_PACKAGES)"
	@rm -f $(DESKTOP_STOP)
	@export DESKTOP_CHECK="$(DESKTOP_CHECK)"; \
	if [ $(JOBS) -ge 8 ]; then \
	    e2e/desktop-lane.sh $(BUILD) $(DESKTOP_STOP) $(DESKTOP_SHORT) & short=$$!; \
	    e2e/desktop-lane.sh $(BUILD) $(DESKTOP_STOP) $(DESKTOP_LONG); long=$$?; \
	    wait $$short; short=$$?; \
	    [ $$long = 0 ] && [ $$short = 0 ]; \
	else \
	    e2e/desktop-lane.sh $(BUILD) $(DESKTOP_STOP) $(DESKTOP_SHORT) $(DESKTOP_LONG); \
	fi

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) page/dist
