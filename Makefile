# Thin wrapper over CMake: `make demo` builds and runs the main job, `make test` checks the
# layers' includes, builds and runs every test suite (plain, ASan+UBSan, TSan) and a bounded run of
# every fuzzer.
# The demo's own build, without the tests, so that it needs none of their packages.
BUILD ?= build-demo

.PHONY: demo test test-plain test-asan test-tsan fuzz check-layers deps deps-demo build bench format clean

deps-demo:
	@scripts/install-deps.sh demo

deps:
	@scripts/install-deps.sh test

build: deps-demo
	@cmake -S . -B $(BUILD) -G Ninja -DSNX_TESTS=OFF >/dev/null
	@ninja -C $(BUILD) snxctl

demo: build
	@$(BUILD)/snxctl

test: deps
	@scripts/run-tests.sh

test-plain: deps
	@SNX_TEST_STAGES=plain scripts/run-tests.sh

test-asan: deps
	@SNX_TEST_STAGES=address scripts/run-tests.sh

test-tsan: deps
	@SNX_TEST_STAGES=thread scripts/run-tests.sh

fuzz: deps
	@SNX_TEST_STAGES=fuzz scripts/run-tests.sh

check-layers:
	@scripts/check-layers.sh

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSNX_BENCHMARKS=ON -DSNX_TESTS=OFF >/dev/null
	@ninja -C build-bench

format:
	@SNX_EXTRA_PACKAGES=clang-format scripts/install-deps.sh demo
	@git ls-files '*.h' '*.cc' '*.c' | xargs clang-format -i

clean:
	@rm -rf build build-demo build-asan build-tsan build-fuzz build-bench build*.log
