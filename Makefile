# The README's two commands. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run check clean

setup:
	@bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/apps/corpusmill/corpusmill ]; then \
		exec $(BUILD)/apps/corpusmill/corpusmill; \
	else \
		echo "Built the library; the corpusmill program is not part of this build yet."; \
	fi

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
