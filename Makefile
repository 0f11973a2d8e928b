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

.PHONY: all setup configure build module demo test test-cpp test-python bench sanitize sanitize-python clean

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

# The Python module built with -fsanitize=address,undefined, and the Python
# tests of threads and object lifetimes run through it (not part of `make
# test`: the build takes long and the tests run several times slower).
# The interpreter is not instrumented, so the sanitizer runtimes must be the
# first libraries of the process: LD_PRELOAD names the ones of the compiler
# that built the module (g++ -print-file-name=libasan.so, libubsan.so), and
# the tests' child interpreters inherit it.  ASAN_OPTIONS:
#   detect_leaks=0             the interpreter keeps objects until exit, which
#                              LeakSanitizer would report as leaks;
#   allocator_may_return_null=1  a size too large to allocate fails as
#                              std::bad_alloc (MemoryError), as without ASan;
#   halt_on_error=1, abort_on_error=1  the first fault ends the process with
#                              its report (a child's shows in the test's output).
# UBSAN_OPTIONS makes undefined behaviour fatal too, with a stack trace.  Each
# test file runs in a pytest of its own, so that a fault, which ends its
# file's run, leaves the other files checked; the target fails at the end,
# naming the files that failed.
# PYTHONMALLOC=malloc sends the interpreter's own objects through malloc, so
# that a use of a freed Python object is seen as well.  The sanitized module
# runs about five times slower: ZELVO_TEST_TIMEOUT_SCALE stretches the
# time-outs of the tests' child interpreters (tests/python/conftest.py).
# Besides threads and lifetimes, the batch runs space charge: the engines
# against closed forms, a Lattice and a Volume with space-charge kicks, the
# frozen field, and the fuzz test's calls of the space-charge callables
# (ZELVO_FUZZ_TARGETS, a regular expression on the fuzz test's labels; the
# whole fuzz test under the sanitizers would take hours).
SANITIZE_BUILD ?= build-sanitize-python
SANITIZE_PYTHON_TESTS ?= tests/python/test_director_lifetimes.py tests/python/test_running_calls.py \
  tests/python/test_call_safety.py tests/python/test_threads_fork_interrupt.py \
  tests/python/test_user_fields_threads.py tests/python/test_user_elements_visitors.py \
  tests/python/test_user_effects.py tests/python/test_visitors.py tests/python/test_volume_threads.py \
  tests/python/test_walk_holds.py tests/python/test_interrupted_waits.py \
  tests/python/test_space_charge.py tests/python/test_space_charge_field.py \
  tests/python/test_volume_space_charge.py tests/python/test_space_charge_kicks.py tests/python/test_fuzz.py
SANITIZE_FUZZ_TARGETS ?= SpaceCharge|_sc_
SANITIZE_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SANITIZE_ENV = LD_PRELOAD="$(SANITIZE_PRELOAD)" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc ZELVO_TEST_TIMEOUT_SCALE=5 \
  ZELVO_FUZZ_TARGETS='$(SANITIZE_FUZZ_TARGETS)'

sanitize-python:
	$(MAKE) configure BUILD=$(SANITIZE_BUILD) \
	  CMAKE_ARGS="-DZELVO_SANITIZE=ON -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target _Zelvo
	@failed=""; for t in $(SANITIZE_PYTHON_TESTS); do \
	  echo "== $$t under the sanitizers"; \
	  $(SANITIZE_ENV) ZELVO_BUILD_PYTHON=$(CURDIR)/$(SANITIZE_BUILD)/python PYTHONPATH=$(SANITIZE_BUILD)/python \
	    $(PY) -m pytest -q $$t || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "failed under the sanitizers:$$failed"; exit 1; fi; \
	echo "all passed under the sanitizers"

clean:
	rm -rf $(BUILD)
