# Two commands for a fresh Debian 12 machine:
#   make run    install what is missing, build and start Veloran
#   make test   install what is missing, build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench package clean

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/veloran

test: build
	cd $(BUILD) && xvfb-run -a -s "-screen 0 1920x1200x24" ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; \
	  echo "== $$b"; "$$b" || exit 1; \
	done

package: build
	cd $(BUILD) && cpack -G TGZ

clean:
	rm -rf $(BUILD)
