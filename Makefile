# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 4)

.PHONY: all deps configure build run test test-plain test-asan test-tsan tidy fuzz bench format clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/desktop/pellomar_rundel

# Every test in the plain build, again under AddressSanitizer + UndefinedBehaviorSanitizer, and the tests
# that do not load Qt under ThreadSanitizer. Any sanitizer report fails the run, and so does any clang-tidy
# warning in the sources.
test: test-plain test-asan test-tsan tidy

test-plain: build
	scripts/run-tests $(BUILD)

test-asan: deps
	cmake --preset asan
	cmake --build build-asan -j $(JOBS)
	scripts/run-tests build-asan

test-tsan: deps
	cmake --preset tsan
	cmake --build build-tsan -j $(JOBS)
	scripts/run-tests build-tsan -L core

tidy: build
	scripts/run-tidy $(BUILD)

# Each fuzz target runs for FUZZ_SECONDS on its own corpus folder (kept out of git).
FUZZ_SECONDS ?= 30
FUZZ_TARGETS = fuzz_pct fuzz_query fuzz_signal_time fuzz_signal_payload fuzz_settings_file
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPELLOMAR_FUZZ=ON -DPELLOMAR_BUILD_TESTS=OFF \
	  -DPELLOMAR_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@for t in $(FUZZ_TARGETS); do mkdir -p build-fuzz/corpus/$$t; \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  build-fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 build-fuzz/corpus/$$t fuzz/seeds/$$t \
	    2>&1 | tail -n 4 || exit 1; done

# Measurements on loopback fakes (wall-clock, so run them on a quiet machine); reports go to
# $(BUILD)/bench-results. BENCH_IDLE_SECONDS sets the idle window's measuring period.
BENCH_IDLE_SECONDS ?= 600
bench: build
	mkdir -p $(BUILD)/bench-results
	QT_QPA_PLATFORM=offscreen $(BUILD)/bench/bench_signal_latency --out $(BUILD)/bench-results/signal_latency.txt
	$(BUILD)/bench/bench_remote_exchange --out $(BUILD)/bench-results/remote_exchange.txt
	$(BUILD)/bench/bench_tls_cost --out $(BUILD)/bench-results/tls_cost.txt
	QT_QPA_PLATFORM=offscreen $(BUILD)/bench/bench_idle_window --seconds $(BENCH_IDLE_SECONDS) \
	  --out $(BUILD)/bench-results/idle_window.txt

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
