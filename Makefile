# make test          set everything up (pinned venv, build) and run the whole test suite
# make test-pythons  build for every further Python on the machine (3.12, 3.13, ...) and run the
#                    tests that need neither torch nor tensorflow with each (CI runs it before `test`)
# make demo          set everything up and run the example driver (DEMO_ARGS=... passes options)
# make bench         build, install the benchmark-only requirements, run benchmarks/*.py
# make build         build the extension modules into $(B)/pkg (T=<targets> for a subset)
# make wheel         build an installable wheel with pip
B ?= build/dev
T ?= all
JOBS ?= $(shell nproc)
PYTEST_ARGS ?=
DEMO_ARGS ?=
VENV = .venv
PY = $(VENV)/bin/python

.PHONY: setup build test test-pythons demo wheel bench bench-deps clean

setup:
	@scripts/setup

build: setup
	@$(PY) -m cmake -S . -B $(B) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -c 'import pybind11;print(pybind11.get_cmake_dir())') \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja >/dev/null
	@$(PY) -m cmake --build $(B) --target $(T) -j $(JOBS)

test: build
	PYTHONPATH=$(abspath $(B))/pkg $(PY) -m pytest -q $(PYTEST_ARGS)

test-pythons:
	@JOBS=$(JOBS) scripts/test-pythons

demo: build
	PYTHONPATH=$(abspath $(B))/pkg $(PY) examples/demo.py $(DEMO_ARGS)

# Benchmark-only requirements, beside the pinned environment (never in it).
bench-deps: setup
	$(PY) -m pip install -q --no-deps --target build/bench-deps -r benchmarks/requirements.txt

bench: build bench-deps
	for f in benchmarks/*.py; do PYTHONPATH=$(abspath $(B))/pkg $(PY) $$f || exit 1; done

wheel: setup
	$(PY) -m pip wheel --no-deps --no-build-isolation -w dist .

clean:
	rm -rf build dist
