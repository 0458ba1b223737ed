# Every target sets up what it needs: a virtual environment with CPython 3.12
# in .venv and the package installed into it.
VENV := .venv
PY := $(VENV)/bin/python
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 1
TEST_FUZZ_SECONDS ?= 60

.PHONY: demo test fuzz bench clean

demo:
	scripts/setup-venv $(VENV)
	$(PY) examples/demo.py

test:
	scripts/setup-venv $(VENV) test
	scripts/native-tests $(VENV)
	scripts/fuzz $(VENV) $(TEST_FUZZ_SECONDS)
	$(PY) -m pytest
	scripts/sanitized-python-tests $(VENV)

clean:
	rm -rf $(VENV) build

# Differential fuzzing of the kernels: make fuzz FUZZ_SECONDS=3600 FUZZ_JOBS=4
fuzz:
	scripts/setup-venv $(VENV) test
	scripts/fuzz $(VENV) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Side-by-side timing against the limits and the usual alternatives; writes
# docs/benchmark.md and docs/benchmark.png.
bench:
	scripts/setup-venv $(VENV) bench
	$(PY) benchmarks/bench.py
