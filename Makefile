# make test          set everything up (pinned venv, build) and run the whole test suite
# make demo          set everything up and run the example driver (DEMO_ARGS=... passes options)
# make build         build the extension modules into $(B)/pkg (T=<targets> for a subset)
# make wheel         build an installable wheel with pip
B ?= build/dev
T ?= all
JOBS ?= $(shell nproc)
PYTEST_ARGS ?=
DEMO_ARGS ?=
VENV = .venv
PY = $(VENV)/bin/python

.PHONY: setup build test demo wheel bench clean

setup:
	@scripts/setup

build: setup
	@$(PY) -m cmake -S . -B $(B) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -c 'import pybind11;print(pybind11.get_cmake_dir())') \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja >/dev/null
	@$(PY) -m cmake --build $(B) --target $(T) -j $(JOBS)

test: build
	PYTHONPATH=$(abspath $(B))/pkg $(PY) -m pytest -q $(PYTEST_ARGS)

demo: build
	PYTHONPATH=$(abspath $(B))/pkg $(PY) examples/demo.py $(DEMO_ARGS)

bench: build
	for f in benchmarks/*.py; do PYTHONPATH=$(abspath $(B))/pkg $(PY) $$f || exit 1; done

wheel: setup
	$(PY) -m pip wheel --no-deps --no-build-isolation -w dist .

clean:
	rm -rf build dist
