# The front door: `make demo` plays a whole session of the door on its ready example, and
# `make test` builds everything and runs every test, then each fuzz target for a short while
# (`make fuzz`). Both install what is missing first. `make install` builds only the programs it
# puts under PREFIX and installs them stripped; `make deb` makes a Debian package of the same.

BUILD ?= build
PREFIX ?= /usr/local
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
SOAK_RUNS ?= 10
# What building the door needs, what testing it needs besides, and what making a package needs.
BUILD_PACKAGES = cmake ninja-build g++ libncurses-dev
DEB_PACKAGES = dpkg-dev
TEST_PACKAGES = libgtest-dev libbenchmark-dev lrzsz socat tmux clang-format clang $(DEB_PACKAGES)
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Installs those of the Debian packages named that are missing.
install_missing = missing=""; for p in $(1); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

# libFuzzer's runtime comes with the release's clang: libclang-rt-N-dev where the release has
# one, else in libclang-common-N-dev, N being the version that clang is (or would be installed as).
fuzz_runtime = v=$$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n1); \
	[ -n "$$v" ] || v=$$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$$/\1/p' | head -n1); \
	if apt-cache show libclang-rt-$$v-dev >/dev/null 2>&1; then echo libclang-rt-$$v-dev; \
	else echo libclang-common-$$v-dev; fi

.PHONY: all deps build-deps configure build test soak fuzz demo bench sanitize install deb clean

all: build

deps:
	@$(call install_missing,$(BUILD_PACKAGES) $(TEST_PACKAGES))
	@$(call install_missing,$$($(fuzz_runtime)))

build-deps:
	@$(call install_missing,$(BUILD_PACKAGES))

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON

# A build tree made for installing alone has no tests, and needs none of their packages.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF

build: configure
	cmake --build $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)
	$(MAKE) fuzz

# The whole suite SOAK_RUNS times in a row, not part of `make test`: every failure and time-out
# with its case, then the ten slowest cases. SOAK_OPTIONS may add --hog (a CPU hog per core
# beside the suite) and --two-cores (the suite on cores 0 and 1), as tools/soak.sh says.
soak: build
	tools/soak.sh -n $(SOAK_RUNS) $(SOAK_OPTIONS) $(BUILD)

# The parsers of outside input under libFuzzer with the sanitizers, all targets at once for
# FUZZ_SECONDS each, from the seeds in tests/fixtures.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	    -DOMBREL_FUZZ=ON -DOMBREL_SANITIZE=ON
	cmake --build $(FUZZ_BUILD) --target dropfile_fuzz key_decoder_fuzz request_fuzz
	tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Only what the demo runs: the door, its helpers and the test caller, not every test.
demo: configure
	cmake --build $(BUILD) --target demo_programs
	tools/demo.sh $(BUILD)

bench: build
	cmake --build $(BUILD) --target benchmarks
	bench/run.sh $(BUILD)

# PREFIX is where the door is installed to; DESTDIR stages the whole tree elsewhere. Only the
# installed programs are built, and nothing is checked but the build's own packages.
install: build-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target installed_programs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# The Debian package, installing under /usr, made in BUILD by CPack.
deb: build-deps $(BUILD)/build.ninja
	@$(call install_missing,$(DEB_PACKAGES))
	cmake --build $(BUILD) --target installed_programs
	cd $(BUILD) && cpack -G DEB

sanitize: deps
	cmake --preset sanitize
	cmake --build build-sanitize
	ctest --test-dir build-sanitize --output-on-failure -j$$(nproc)

clean:
	rm -rf $(BUILD) build-sanitize $(FUZZ_BUILD)
