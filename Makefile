# Thin wrappers over the set-up script, CMake, ctest and pytest.
BUILD ?= build
PYTHON ?= python3
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

export ZELVO_NO_UPDATE_CHECK ?= 1

.PHONY: all setup configure build module demo test test-cpp test-python bench sanitize clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_ARGS) > $(BUILD)/configure.log 2>&1 \
	  || (cat $(BUILD)/configure.log; exit 1)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The Python module alone: all that the examples need.
module: configure
	@cmake --build $(BUILD) -j $(JOBS) --target _Zelvo

demo: module
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	ZELVO_BUILD_PYTHON=$(CURDIR)/$(BUILD)/python PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest tests/python

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	ZELVO_BUILD_PYTHON=$(CURDIR)/$(BUILD)/python PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest tests/python

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) test-cpp BUILD=build-sanitize CMAKE_ARGS="-DZELVO_SANITIZE=ON -DZELVO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Debug"

clean:
	rm -rf $(BUILD)
