# Entry points for people and CI. Each target does its own set-up.
#   make demo   build the library, the demo programs and the loopback
#               service (nothing else) and run the demo
#   make test   build with ASan+UBSan, run every test; then the concurrency
#               tests again under ThreadSanitizer; then install the library
#               into a temporary prefix and build and run the consumer
#               project (examples/consumer) against it (test-consumer)
#   make bench  build optimised and run the benchmarks
#   make bench-peers  install the benchmarks' peers (mosquitto, libmosquitto,
#               RapidJSON) and run the send path against libmosquitto
#   make fuzz   build the libFuzzer targets with clang
#   make macos-test  build the macOS configuration on Linux over the stand-in
#               layer (platform/macos) and run its tests
#   make windows-test  cross-build the Windows platform layer, kestro.dll and
#               their tests with mingw-w64 and run them under wine (installs
#               the Windows toolchain first: scripts/install-windows-deps.sh;
#               builds the dependencies when they are not cached yet); the
#               DLL's session test takes its Linux side from build-consumer
#   make windows-libs  cross-build the Windows build's dependencies from
#               Debian's source packages (cached: scripts/build-windows-deps.sh)
JOBS ?= $(shell nproc)
# tests/<area>/<name>_concurrency_test.cpp builds as target <area>_<name>_concurrency_test
CONCURRENCY_TESTS = $(subst /,_,$(patsubst tests/%.cpp,%,$(wildcard tests/*/*_concurrency_test.cpp)))
CMAKE_COMMON = -G Ninja -DKESTRO_WERROR=ON

.PHONY: deps bench-deps windows-deps build demo test test-asan test-tsan test-consumer bench bench-peers fuzz macos-test windows-test windows-libs clean

deps:
	bash scripts/install-deps.sh

windows-deps:
	bash scripts/install-windows-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=ON
	cmake --build build -j $(JOBS)

# The demo builds only the programs it runs: the library, the demo programs
# and the loopback service.
demo: deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=ON
	cmake --build build -j $(JOBS) --target demo chat kestro_test_service
	bash scripts/demo.sh build

test: test-asan test-tsan
	$(MAKE) test-consumer

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON -DKESTRO_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300

test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_TSAN=ON -DKESTRO_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target $(CONCURRENCY_TESTS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) -L concurrency --timeout 300 --no-tests=ignore

test-consumer: deps
	JOBS=$(JOBS) bash scripts/test-consumer.sh build-consumer

bench-deps:
	bash scripts/install-deps.sh --bench

bench: bench-deps build
	bash scripts/bench.sh build

bench-peers: bench-deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=ON
	cmake --build build -j $(JOBS) --target peers_bench
	./build/peers_bench

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKESTRO_FUZZ=ON -DKESTRO_TESTS=OFF -DKESTRO_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

macos-test: deps
	cmake -S . -B build-macos $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_MACOS_STANDIN=ON -DKESTRO_BENCH=OFF
	cmake --build build-macos -j $(JOBS)
	cd build-macos && ctest --output-on-failure -j $(JOBS) --timeout 300

windows-test: deps windows-deps
	JOBS=$(JOBS) bash scripts/windows-test.sh build-windows

windows-libs: windows-deps
	JOBS=$(JOBS) bash scripts/build-windows-deps.sh

clean:
	rm -rf build build-asan build-tsan build-consumer build-fuzz build-macos build-windows
