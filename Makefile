# The front door: `make demo` plays a whole session of the door on its ready example, and
# `make test` builds everything and runs every test, then each fuzz target for a short while
# (`make fuzz`). Both install what is missing first. `make install` puts the door, its helper
# programs and its ready directory under PREFIX.

BUILD ?= build
PREFIX ?= /usr/local
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
SOAK_RUNS ?= 10
PACKAGES = cmake ninja-build g++ libncurses-dev libgtest-dev libbenchmark-dev lrzsz socat tmux clang-format \
    clang libclang-rt-14-dev
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build test soak fuzz demo bench sanitize install clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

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

# PREFIX is where the door is installed to; DESTDIR stages the whole tree elsewhere.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

sanitize: deps
	cmake --preset sanitize
	cmake --build build-sanitize
	ctest --test-dir build-sanitize --output-on-failure -j$$(nproc)

clean:
	rm -rf $(BUILD) build-sanitize $(FUZZ_BUILD)
