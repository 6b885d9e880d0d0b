# Two commands for a fresh Debian 12 machine:
#   make run    install what is missing, build and start Veloran
#   make test   install what is missing, build and run every test
# CI (.ci/run) adds WERROR=ON and builds the benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= OFF
# The engine tests that run threads (stop tokens, runs, downloads, shared FFT
# plans), built and run once more under ThreadSanitizer in a folder of their
# own, with tsan_catches_race: a planted race the stage must report (its test
# passes only on that report). Qt is not built with the sanitizer, so reports
# made inside Qt are not made (ignore_noninstrumented_modules); our hand-offs
# through Qt's event queue are annotated (platform/HandOff.h), and
# .ci/tsan.supp names only Qt's own machinery. Left out: dj_tst_djanalyse
# (past its time-out under the sanitizer). die_after_fork=0: Qt starts a
# helper program (ffmpeg in the tests) by vfork and exec, the child sharing
# the parent's memory until its exec, and a worker thread started in that
# moment (a file closed off the thread) was taken for a thread started in
# the child; no code of ours forks without an exec.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= service_tst_engine service_tst_engine_feed service_tst_engine_download \
  service_tst_downloadrun service_tst_existingfiles service_tst_records \
  mastering_tst_masteringrun platform_tst_fft platform_tst_medialibraries
TSAN_CHECK := tsan_catches_race
# Compiles through ccache when it is installed.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: setup configure build run test bench benchmarks tsan package clean

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORAN_WERROR=$(WERROR) $(LAUNCHER)

configure: setup $(BUILD)/build.ninja
	@grep -qx "VELORAN_WERROR:BOOL=$(WERROR)" $(BUILD)/CMakeCache.txt || cmake $(BUILD) -DVELORAN_WERROR=$(WERROR) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/veloran

test: build
	cd $(BUILD) && xvfb-run -a -s "-screen 0 1920x1200x24" ctest --output-on-failure -j $(JOBS)

benchmarks: configure
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)

bench: benchmarks
	@for b in $(BUILD)/bench/bench_*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; \
	  echo "== $$b"; "$$b" || exit 1; \
	done

tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) \
	  -DVELORAN_SANITIZE=thread >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS) $(TSAN_CHECK)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 ignore_noninstrumented_modules=1 suppressions=$(CURDIR)/.ci/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -R "^($(subst $() ,|,$(strip $(foreach t,$(TSAN_TESTS),$(subst _tst_,/tst_,$(t))) $(subst tsan_,tsan/,$(TSAN_CHECK)))))$$"

package: build
	cd $(BUILD) && cpack -G TGZ

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
