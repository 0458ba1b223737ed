# Every target sets up what it needs: a virtual environment with CPython 3.12
# in .venv and the package installed into it.
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: demo test bench clean

demo:
	scripts/setup-venv $(VENV)
	$(PY) examples/demo.py

test:
	scripts/setup-venv $(VENV) test
	$(PY) -m pytest
	scripts/native-tests $(VENV)

clean:
	rm -rf $(VENV) build

# Side-by-side timing against the limits and the usual alternatives; writes
# docs/benchmark.md and docs/benchmark.png.
bench:
	scripts/setup-venv $(VENV) bench
	$(PY) benchmarks/bench.py
