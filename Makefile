# Murlin: the two set-up commands are `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SANITIZE_BUILD ?= build-sanitize
# Leak checking on; leaks inside the system libraries listed in the suppressions file are ignored.
SANITIZER_ENV = LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_BASE = detect_leaks=1:abort_on_error=0
# Desktop tests (labels gui, desktop) record whole stacks of every allocation: the system libraries
# have no frame pointers, so the quick unwinder would stop inside them and hide who called them.
GUI_LABELS = ^(gui|desktop)$$

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_RUNS ?= -1

.PHONY: deps configure build run test bench clean test-sanitize test-sanitize-ci fuzz-build fuzz fuzz-ci

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/murlin

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The C++ tests again in a second build folder, built with AddressSanitizer, its leak checker and
# UndefinedBehaviorSanitizer (the page's own tests run in `make test` only).
# `make test-sanitize-ci` (what CI runs) leaves out the desktop tests, which run in `make test`.
test-sanitize-ci: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DMURLIN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ASAN_OPTIONS=$(ASAN_BASE) \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -LE '^(ui|gui|desktop)$$'

test-sanitize: test-sanitize-ci
	$(SANITIZER_ENV) ASAN_OPTIONS=$(ASAN_BASE):fast_unwind_on_malloc=0:malloc_context_size=12 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -L '$(GUI_LABELS)'

# libFuzzer targets (fuzz/), built with clang in a third build folder; `make fuzz` runs each for
# FUZZ_SECONDS, `make fuzz-ci` for 30 seconds or 100 000 inputs.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DMURLIN_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target murlin_fuzz_targets

fuzz: fuzz-build
	bash fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_RUNS)

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=30 FUZZ_RUNS=100000

bench: build
	@set -e; for b in $$(find $(BUILD)/bench -maxdepth 1 -type f -perm -u+x | sort); do "$$b"; done

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
