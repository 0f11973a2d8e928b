# Thin wrappers over the set-up script, CMake, ctest and pytest.
BUILD ?= build
PYTHON ?= python3
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

# The interpreter that builds and tests: PYTHON itself, or the virtual
# environment .venv that scripts/setup.sh makes in the checkout when PYTHON's
# packages cannot be changed (a distribution's externally managed interpreter,
# or one this user cannot write to).  The venv's tools (cmake, ninja, swig
# from pip) then come first on the PATH.
PY := $(shell PYTHON='$(PYTHON)' bash scripts/setup.sh --which-python)
ifeq ($(PY),)
  $(error scripts/setup.sh could not choose an interpreter from PYTHON=$(PYTHON))
endif
ifneq ($(PY),$(shell command -v $(PYTHON)))
  export PATH := $(dir $(PY)):$(PATH)
endif

export ZELVO_NO_UPDATE_CHECK ?= 1

.PHONY: all setup configure build module demo test test-cpp test-python bench sanitize clean

all: build

setup:
	@PYTHON='$(PYTHON)' bash scripts/setup.sh

configure: setup
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS) > $(BUILD)/configure.log 2>&1 \
	  || (cat $(BUILD)/configure.log; exit 1)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The Python module alone: all that the examples need.
module: configure
	@cmake --build $(BUILD) -j $(JOBS) --target _Zelvo

demo: module
	PYTHONPATH=$(BUILD)/python $(PY) examples/quickstart.py

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	ZELVO_BUILD_PYTHON=$(CURDIR)/$(BUILD)/python PYTHONPATH=$(BUILD)/python $(PY) -m pytest tests/python

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	ZELVO_BUILD_PYTHON=$(CURDIR)/$(BUILD)/python PYTHONPATH=$(BUILD)/python $(PY) -m pytest tests/python

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) test-cpp BUILD=build-sanitize CMAKE_ARGS="-DZELVO_SANITIZE=ON -DZELVO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Debug"

clean:
	rm -rf $(BUILD)
