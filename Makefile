# The README's two commands. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The parts of the project besides the libraries: `run` needs only the tools, `check` everything.
TOOLS_ONLY = -DWYN_BUILD_APPS=ON -DWYN_BUILD_TESTS=OFF -DWYN_BUILD_BENCH=OFF -DWYN_BUILD_EXAMPLES=OFF \
             -DWYN_BUILD_FUZZ_REPLAYS=OFF -DWYN_HEADER_CHECK=OFF
EVERYTHING = -DWYN_BUILD_APPS=ON -DWYN_BUILD_TESTS=ON -DWYN_BUILD_BENCH=ON -DWYN_BUILD_EXAMPLES=ON \
             -DWYN_BUILD_FUZZ_REPLAYS=ON -DWYN_HEADER_CHECK=ON

.PHONY: setup build run check clean

# Every part's packages (the tests' peers included).
setup:
	@bash scripts/setup

build: setup
	$(CMAKE_CONFIGURE) $(EVERYTHING) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Only what the tools need: their packages, the libraries and the two programs.
run:
	@bash scripts/setup apps
	$(CMAKE_CONFIGURE) $(TOOLS_ONLY) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target corpusmill askdesk
	exec $(BUILD)/apps/corpusmill/corpusmill

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-headless
