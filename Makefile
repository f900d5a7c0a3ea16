# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan
TSAN := build/tsan
FUZZ := build/fuzz

.PHONY: setup configure build build-asan build-tsan test test-release test-asan test-tsan run fuzz bench clean

setup:
	@bash scripts/setup

# Unity batches: most of a source's compile time is parsing the same Asio, fmt,
# GoogleTest and standard headers, so a clean build of the three trees (CI's)
# compiles each target's sources eight to a batch.
UNITY := -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_LINE_TABLES_ONLY=ON $(UNITY)

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON -DORVEL_BENCHMARKS=OFF -DORVEL_LINE_TABLES_ONLY=ON $(UNITY)

$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_TSAN=ON -DORVEL_BENCHMARKS=OFF -DORVEL_LINE_TABLES_ONLY=ON $(UNITY)

build: setup $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

build-asan: setup $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

build-tsan: setup $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS)

# Each prints its ten slowest tests at the end (scripts/run-tests).
test-release: build
	scripts/run-tests $(RELEASE) -j $(JOBS)

test-asan: build-asan
	scripts/run-tests $(ASAN) -j $(JOBS)

# All tests, not a hand-picked list of the threaded ones: the next one would be missed.
test-tsan: build-tsan
	scripts/run-tests $(TSAN) -j $(JOBS)

# Every test of the three configurations, as CI runs them: one failing does not
# stop the next; the ten slowest tests of each and the times follow at the end.
# Release comes last: its tests are the quickest, and the last tree's tests run
# with no build beside them to hide behind.
test: setup $(RELEASE)/build.ninja $(ASAN)/build.ninja $(TSAN)/build.ninja
	scripts/test-all $(JOBS) $(ASAN) $(TSAN) $(RELEASE)

# The session daemon in the foreground with its recovery sidecar (stop it with
# Ctrl-C or SIGTERM). Builds only those two programs.
run: setup $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target orvel-daemon orvel-terminal-recovery
	exec scripts/run-daemon $(RELEASE)

# libFuzzer targets, built with clang 16: make fuzz, then run build/fuzz/<dir>/<name>.
fuzz: setup
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVEL_FUZZ=ON -DORVEL_SANITIZE=ON -DORVEL_BENCHMARKS=OFF
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers

bench: build

clean:
	rm -rf build
