# Front door: every target installs what it needs, configures and builds.
#   make test    build everything and run every test suite
#   make demo    run the main job on the built-in scenarios
#   make bench   benchmarks beside the NumPy peer, one table (bench/README.md)
#   make windows       quorvane.dll, its import library and the header in dist/windows/
#   make test-windows  cross-build for Windows and run its tests under Wine
PYTHON   ?= /usr/bin/python3
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build test test-python demo sanitize tsan clean bench bench-build bench-smoke bench-callgrind
.PHONY: windows-configure windows test-windows windows-reference

all: build

deps-build:
	@scripts/deps.sh build

build: deps-build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build test-python
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

deps-python:
	@scripts/deps.sh python

# The Python package (python/quorvane) against the library just built.
QUORVANE_ENV = PYTHONPATH=$(CURDIR)/python QUORVANE_LIBRARY=$(abspath $(BUILD))/src/libquorvane.so

test-python: build deps-python
	@$(QUORVANE_ENV) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

# Every built-in scenario: GDOP map and error ellipses, pictures into out/.
demo: build deps-python
	@$(QUORVANE_ENV) $(PYTHON) -m quorvane demo -o out

# Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer. A grid too
# large for memory must come back as NULL, so the allocator may return null.
sanitize: deps-build
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Unit tests under ThreadSanitizer.
tsan: deps-build
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# Benchmarks: Google Benchmark on the library and the NumPy peer, on one core,
# printed as one table. bench-smoke runs each benchmark very briefly (CI);
# bench-callgrind counts instructions per grid point.
BENCH_BUILD ?= build-bench
BENCH_ONE_CORE = OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1

deps-bench:
	@scripts/deps.sh build bench

bench-build: deps-bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target quorvane_bench quorvane_callgrind_driver

bench: bench-build
	@$(BENCH_BUILD)/bench/quorvane_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_out=$(BENCH_BUILD)/bench.json --benchmark_out_format=json
	@$(BENCH_ONE_CORE) $(PYTHON) bench/numpy_peer.py --lib $(BENCH_BUILD)/src/libquorvane.so --gbench $(BENCH_BUILD)/bench.json

bench-smoke: bench-build
	@$(BENCH_BUILD)/bench/quorvane_bench --benchmark_filter='/100$$|Ellipse' --benchmark_min_time=0.01 --benchmark_out=$(BENCH_BUILD)/bench-smoke.json --benchmark_out_format=json
	@$(BENCH_ONE_CORE) $(PYTHON) bench/numpy_peer.py --lib $(BENCH_BUILD)/src/libquorvane.so --gbench $(BENCH_BUILD)/bench-smoke.json --sizes 100 --repeat 1

bench-callgrind: bench-build
	@bench/callgrind.sh $(BENCH_BUILD) 200

# 64-bit Windows, cross-built with mingw-w64; tests run under Wine.
WINDOWS_BUILD ?= build-windows

windows-configure:
	@scripts/deps.sh windows
	@cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

windows: windows-configure
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target quorvane
	@rm -rf dist/windows && mkdir -p dist/windows
	@cp $(WINDOWS_BUILD)/bin/quorvane.dll $(WINDOWS_BUILD)/bin/quorvane.lib include/quorvane.h src/exports/quorvane.def dist/windows/
	@echo "dist/windows: $$(ls dist/windows | tr '\n' ' ')"

test-windows: windows
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	@scripts/test-windows.sh $(WINDOWS_BUILD) $(JOBS)

# Rewrites the vectors the Windows DLL is checked against, from this Linux build.
windows-reference: build
	@$(BUILD)/tests/windows/quorvane_write_reference tests/data/windows_reference.txt
	@git diff --stat -- tests/data/windows_reference.txt

clean:
	rm -rf $(BUILD) build-asan build-tsan $(BENCH_BUILD) $(WINDOWS_BUILD) dist
