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

.PHONY: all build build-lib test test-python demo sanitize tsan clean bench bench-build bench-smoke bench-callgrind
.PHONY: windows-configure windows test-windows windows-reference
.PHONY: memcheck fuzz fuzz-build fuzz-seeds fuzz-constellation

all: build

deps-build:
	@scripts/deps.sh build

build: deps-build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The shared library alone (what the Python package loads), for make demo.
build-lib: deps-build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quorvane

test: build test-python
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

deps-python:
	@scripts/deps.sh python orbits gis scale server browser package

# The Python package (python/quorvane) against the library just built.
QUORVANE_ENV = PYTHONPATH=$(CURDIR)/python QUORVANE_LIBRARY=$(abspath $(BUILD))/src/libquorvane.so

# On JOBS processes (pytest-xdist); each test stops what it starts.
test-python: build deps-python
	@$(QUORVANE_ENV) $(PYTHON) -m pytest -q -p no:cacheprovider -n $(JOBS) tests/python

# Every built-in scenario: GDOP map and error ellipses, pictures into out/,
# the scenarios in processes of their own.
demo: build-lib deps-python
	@$(QUORVANE_ENV) $(PYTHON) -m quorvane demo -o out

# Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer. A grid too
# large for memory must come back as NULL, so the allocator may return null.
# float-cast-overflow (a NaN or out-of-range double converted to an integer)
# is named because GCC's undefined group leaves it out.
sanitize: deps-build
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=address,undefined,float-cast-overflow $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Unit tests under ThreadSanitizer.
tsan: deps-build
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The C example and the C host of the ABI test (every export, and a failing
# call) under valgrind memcheck: any error or leak of any kind fails.
MEMCHECK = valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
           --errors-for-leak-kinds=all --track-origins=yes

deps-memcheck:
	@scripts/deps.sh build memcheck

memcheck: build deps-memcheck
	@$(MEMCHECK) $(BUILD)/examples/quorvane_demo_2x1d >/dev/null
	@$(MEMCHECK) $(BUILD)/tests/abi/quorvane_c_host >/dev/null
	@echo "memcheck: no error, no leak"
	@scripts/wide-path-under-valgrind.sh $(BUILD)/tests/quorvane_wide_path memcheck

# libFuzzer over every export (fuzz/), built with clang under
# AddressSanitizer + UndefinedBehaviorSanitizer. make fuzz FUZZ_SECONDS=N
# runs it for N seconds from the seed corpus fuzz/corpus; new inputs go to
# $(FUZZ_BUILD)/corpus, crashes to $(FUZZ_BUILD)/artifacts.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60

deps-fuzz:
	@scripts/deps.sh build fuzz

fuzz-build: deps-fuzz
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVANE_BUILD_FUZZ=ON \
	  -DQUORVANE_SANITIZE=address,undefined -DQUORVANE_BUILD_TESTS=OFF \
	  -DQUORVANE_BUILD_EXAMPLES=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target quorvane_fuzz_exports quorvane_fuzz_seeds

fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts
	@UBSAN_OPTIONS=print_stacktrace=1 $(FUZZ_BUILD)/fuzz/quorvane_fuzz_exports \
	  -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus fuzz/corpus \
	  >$(FUZZ_BUILD)/fuzz.log 2>&1 || { tail -n 60 $(FUZZ_BUILD)/fuzz.log; exit 1; }
	@grep -E '^(Done|stat::)' $(FUZZ_BUILD)/fuzz.log

# Rewrites the seed corpus from the scenarios (fuzz/make_seeds.cpp).
fuzz-seeds: fuzz-build
	@rm -f fuzz/corpus/*.bin
	@$(FUZZ_BUILD)/fuzz/quorvane_fuzz_seeds fuzz/corpus

# Benchmarks: Google Benchmark on the library and the NumPy peer, on one core,
# printed as one table. bench-smoke runs each benchmark very briefly (CI);
# bench-callgrind counts instructions per grid point.
BENCH_BUILD ?= build-bench
BENCH_ONE_CORE = OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1

deps-bench:
	@scripts/deps.sh build bench

bench-build: deps-bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target quorvane_bench quorvane_callgrind_driver quorvane_wide_path

bench: bench-build
	@echo "quorvane_bench: console output in $(BENCH_BUILD)/bench.txt, JSON in $(BENCH_BUILD)/bench.json"
	@$(BENCH_BUILD)/bench/quorvane_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_out=$(BENCH_BUILD)/bench.json --benchmark_out_format=json > $(BENCH_BUILD)/bench.txt 2>&1
	@$(BENCH_ONE_CORE) $(PYTHON) bench/numpy_peer.py --lib $(BENCH_BUILD)/src/libquorvane.so --gbench $(BENCH_BUILD)/bench.json

bench-smoke: bench-build
	@$(BENCH_BUILD)/bench/quorvane_bench --benchmark_filter='/100(/|$$)|Ellipse|Circular|Monte_Carlo' --benchmark_min_time=0.01 --benchmark_out=$(BENCH_BUILD)/bench-smoke.json --benchmark_out_format=json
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
	rm -rf $(BUILD) build-asan build-tsan $(BENCH_BUILD) $(WINDOWS_BUILD) dist $(FUZZ_BUILD) $(PACKAGE_BUILD)

# Packages: the .debs (CPack; libquorvane1, libquorvane-dev, python3-quorvane)
# and the wheel with the library inside, into dist/. The tree is configured
# for the system prefix, so the .debs put the library in the multiarch folder.
PACKAGE_BUILD ?= build-package

.PHONY: package test-package deps-package

deps-package:
	@scripts/deps.sh build python package

package: deps-package
	@cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_EXAMPLES=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	@rm -rf $(PACKAGE_BUILD)/packages && mkdir -p dist && rm -f dist/*.deb dist/*.whl
	@cd $(PACKAGE_BUILD) && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@cp $(PACKAGE_BUILD)/packages/*.deb dist/
	@QUORVANE_CMAKE_BUILD=$(abspath $(PACKAGE_BUILD)) $(PYTHON) -m pip wheel -q --no-build-isolation \
	  --no-deps --no-cache-dir ./python -w dist
	@echo "dist: $$(cd dist && ls *.deb *.whl | tr '\n' ' ')"

# The wheel in a fresh virtual environment, pip install ./python, and the
# .debs installed on this machine (root, or sudo), used from outside, purged.
test-package: package
	@tests/package/run.sh dist

# The planner page in headless Chromium against a real `quorvane serve`
# (tests/browser/); screenshots in build/browser-artefacts/.
.PHONY: test-browser
test-browser: build deps-python
	@$(QUORVANE_ENV) $(PYTHON) -m pytest -q -p no:cacheprovider tests/browser

test: test-browser

# libFuzzer over the constellation exports (fuzz/fuzz_constellation.cpp), in
# the same build as make fuzz, for FUZZ_SECONDS seconds from the seed corpus
# fuzz/corpus-constellation (inputs that once broke an invariant); new inputs
# go to $(FUZZ_BUILD)/corpus-constellation.
fuzz-constellation: fuzz-build
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target quorvane_fuzz_constellation
	@mkdir -p $(FUZZ_BUILD)/corpus-constellation $(FUZZ_BUILD)/artifacts
	@UBSAN_OPTIONS=print_stacktrace=1 $(FUZZ_BUILD)/fuzz/quorvane_fuzz_constellation \
	  -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus-constellation \
	  fuzz/corpus-constellation \
	  >$(FUZZ_BUILD)/fuzz-constellation.log 2>&1 || { tail -n 60 $(FUZZ_BUILD)/fuzz-constellation.log; exit 1; }
	@grep -E '^(Done|stat::)' $(FUZZ_BUILD)/fuzz-constellation.log

# Host bindings (bindings/): the MEX gateway tested in Octave, the .NET binding under mono.
# Both check their values bit for bit against the reference file that a C driver writes
# from the library just built, and their record layouts against the C compiler's.
BINDINGS_BUILD = $(BUILD)/bindings
QUORVANE_LIBDIR = $(abspath $(BUILD))/src
.PHONY: bindings-reference test-octave test-dotnet

bindings-reference: build
	@mkdir -p $(BINDINGS_BUILD)
	@$(CC) -std=c99 -Wall -Wextra -Werror -Iinclude bindings/reference/reference_values.c \
	  -L$(QUORVANE_LIBDIR) -lquorvane -Wl,-rpath,$(QUORVANE_LIBDIR) -o $(BINDINGS_BUILD)/reference_values
	@$(BINDINGS_BUILD)/reference_values > $(BINDINGS_BUILD)/reference.txt

test-octave: bindings-reference
	@scripts/deps.sh octave
	@cd $(BINDINGS_BUILD) && mkoctfile --mex -I$(CURDIR)/include -o quorvane \
	  $(CURDIR)/bindings/mex/quorvane_mex.c -L$(QUORVANE_LIBDIR) -lquorvane -Wl,-rpath,$(QUORVANE_LIBDIR)
	@cd $(BINDINGS_BUILD) && { octave-cli --no-gui --norc --path . \
	  $(CURDIR)/bindings/mex/test_quorvane.m reference.txt octave-map.png >octave-test.log 2>&1; \
	  s=$$?; grep -v '^warning: print' octave-test.log; exit $$s; }

test-dotnet: bindings-reference
	@scripts/deps.sh dotnet
	@cd $(BINDINGS_BUILD) && mcs -unsafe -warnaserror -target:library -out:Quorvane.dll \
	  $(CURDIR)/bindings/dotnet/Quorvane.cs && mcs -unsafe -warnaserror -r:Quorvane.dll \
	  -out:QuorvaneTests.exe $(CURDIR)/bindings/dotnet/Tests.cs
	@cd $(BINDINGS_BUILD) && LD_LIBRARY_PATH=$(QUORVANE_LIBDIR) mono QuorvaneTests.exe reference.txt \
	  $(CURDIR)/tests/abi/exports.txt $(CURDIR)/include/quorvane.h
