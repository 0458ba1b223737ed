# Every target sets up what it needs: a virtual environment with CPython 3.12
# in .venv and the package installed into it (skipped when nothing changed);
# the lint tools have an environment of their own, .venv-lint.
VENV := .venv
PY := $(VENV)/bin/python
LINT_VENV := .venv-lint
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 1
TEST_FUZZ_SECONDS ?= 60
TEST_EXTRAS := test,torch,jax,dask,examples
PY_SOURCES := benchmarks docs examples src tests
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp')
# Every build compiles at most 8 files at once, fewer on a machine with fewer cores.
CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc | awk '{ print ($$1 < 8 ? $$1 : 8) }')
export CMAKE_BUILD_PARALLEL_LEVEL

.PHONY: demo test check lint format fuzz bench clean docs docs-shots

demo:
	@scripts/setup-venv $(VENV)
	$(PY) examples/demo.py

# Each stage reports in one line; pytest's closing line ends the run.
test:
	@scripts/setup-venv $(VENV) $(TEST_EXTRAS)
	@scripts/stage "native tests" "tests passed" scripts/native-tests $(VENV) native
	@scripts/stage "native tests under ASan and UBSan" "tests passed" \
		scripts/native-tests $(VENV) native-sanitized
	@scripts/stage "threading layer under TSan" "tests passed" \
		scripts/native-tests $(VENV) native-tsan
	@scripts/stage "fuzz run" "no failure" scripts/fuzz $(VENV) $(TEST_FUZZ_SECONDS)
	@scripts/stage "Python tests under ASan and UBSan" "passed" scripts/python-sanitized $(VENV)
	@echo "==> Python tests"
	@$(PY) -m pytest -q

# The contributor's loop: an editable install that rebuilds what changed when
# imported, then the Python tests.
check:
	@scripts/setup-venv $(VENV) $(TEST_EXTRAS) editable
	$(PY) -m pytest -q

# The lint environment holds the lint tools and NumPy, the package's one
# run-time dependency, whose types mypy reads; the optional frameworks are not
# there, so mypy takes their imports as untyped.
lint:
	@scripts/setup-venv $(LINT_VENV) lint tools
	$(LINT_VENV)/bin/ruff check $(PY_SOURCES)
	$(LINT_VENV)/bin/ruff format --check $(PY_SOURCES)
	$(LINT_VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)
	$(LINT_VENV)/bin/mypy --ignore-missing-imports src/quorvane

format:
	@scripts/setup-venv $(LINT_VENV) lint tools
	$(LINT_VENV)/bin/ruff check --fix $(PY_SOURCES)
	$(LINT_VENV)/bin/ruff format $(PY_SOURCES)
	$(LINT_VENV)/bin/clang-format -i $(CXX_SOURCES)

# The documentation site, build/docs/index.html; any Sphinx warning fails the build.
DOCS_EXTRAS := docs,torch,jax,dask
docs:
	@scripts/setup-venv $(VENV) $(DOCS_EXTRAS)
	$(PY) -m sphinx -W --keep-going -q -b html docs build/docs
	@echo "==> open build/docs/index.html"

# Screenshots of the site in headless Chromium, into build/docs-shots.
docs-shots: docs
	scripts/docs-shots build/docs build/docs-shots

clean:
	rm -rf $(VENV) $(LINT_VENV) build

# Differential fuzzing of the kernels: make fuzz FUZZ_SECONDS=3600 FUZZ_JOBS=4
fuzz:
	@scripts/setup-venv $(VENV) test
	scripts/fuzz $(VENV) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Side-by-side timing against the floors and the usual alternatives; writes
# benchmark.md, benchmark.png, batch.md, batch.png, batch_threads.png, ragged.md,
# training.md, training_jax.md and floors.md into build/bench, or into docs/ with
# UPDATE_DOCS=1. It says
# first what it takes on a 15-core machine (BENCH_COST; J at N = 1000 alone is 12 GB). make
# bench QUICK=1 is a first look:
# fewer rounds and smaller sizes in BENCH_QUICK_COST, the same reports labelled
# quick, never written into docs/. Each target reads met, at the floor (the
# measured floor that stops it, with its figure) or missed, the one shortfall;
# each report and the whole run end with the counts. The exit status is 0 even
# when a target is missed: a benchmark is not a test.
BENCH_COST := 9½ minutes and 12 GB of memory
BENCH_QUICK_COST := 3 minutes and 3 GB of memory
BENCH_QUICK = $(filter 1,$(QUICK))
BENCH_OUT = $(if $(filter 1,$(UPDATE_DOCS)),--out docs)
BENCH_ARGS = $(BENCH_OUT) $(if $(BENCH_QUICK),--quick)
BENCH_SAYS = $(if $(BENCH_QUICK),make bench QUICK=1 takes about $(BENCH_QUICK_COST),make bench \
	takes about $(BENCH_COST); make bench QUICK=1 about $(BENCH_QUICK_COST))
bench:
	$(if $(and $(BENCH_QUICK),$(BENCH_OUT)),$(error QUICK=1 reports are not for docs/))
	@echo "==> $(BENCH_SAYS) on a 15-core machine (a first install of its packages adds minutes)"
	@scripts/setup-venv $(VENV) bench
	$(PY) benchmarks/bench.py $(BENCH_ARGS)
	$(PY) benchmarks/batch.py $(BENCH_ARGS)
	$(PY) benchmarks/ragged.py $(BENCH_ARGS)
	$(PY) benchmarks/training.py $(BENCH_ARGS)
	$(PY) benchmarks/training_jax.py $(BENCH_ARGS)
	$(PY) benchmarks/floors.py $(BENCH_ARGS)
	@$(PY) benchmarks/summary.py $(BENCH_OUT)
