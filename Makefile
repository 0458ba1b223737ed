# Every target sets up what it needs: a virtual environment with CPython 3.12
# in .venv and the package installed into it.
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: demo test clean

demo:
	scripts/setup-venv $(VENV)
	$(PY) examples/demo.py

test:
	scripts/setup-venv $(VENV) test
	$(PY) -m pytest
	scripts/native-tests $(VENV)

clean:
	rm -rf $(VENV) build
