# Entry points for a fresh machine: `make run` serves the example site, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench sanitize-address sanitize-thread fuzz fuzz-build clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the server itself: the tests and benchmarks take most of a full build.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmire
	cd examples/site && ../../$(BUILD_DIR)/quillmire

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	./bench/run.sh $(BUILD_DIR)

# Sanitizer runs use their own build directories.
sanitize-address:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DQUILLMIRE_SANITIZE=address"

sanitize-thread:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DQUILLMIRE_SANITIZE=thread"

# Fuzz targets (fuzz/*_fuzz.cpp) built with clang and libFuzzer, each run FUZZ_SECONDS on its
# seed corpus (fuzz/corpus/<target>/).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLMIRE_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	./scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
