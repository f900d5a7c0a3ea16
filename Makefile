# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan
TSAN := build/tsan
FUZZ := build/fuzz
MAIN_PROGRAM := $(RELEASE)/daemon/orvel-daemon

.PHONY: setup configure build build-asan build-tsan test test-release test-asan test-tsan run fuzz bench clean

setup:
	@bash scripts/setup

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON -DORVEL_BENCHMARKS=OFF

$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_TSAN=ON -DORVEL_BENCHMARKS=OFF

build: setup $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

build-asan: setup $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

build-tsan: setup $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS)

test-release: build
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# All tests, not a hand-picked list of the threaded ones: the next one would be missed.
test-tsan: build-tsan
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

test: test-release test-asan test-tsan

# The session daemon in the foreground (stop it with Ctrl-C or SIGTERM).
run: build
	exec $(MAIN_PROGRAM)

# libFuzzer targets, built with clang 16: make fuzz, then run build/fuzz/<dir>/<name>.
fuzz: setup
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVEL_FUZZ=ON -DORVEL_SANITIZE=ON -DORVEL_BENCHMARKS=OFF
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers

bench: build

clean:
	rm -rf build
