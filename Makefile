# The two commands of the README, plus the benchmarks.
#   make run    set up, build, and boot the system in wiisim (ARGS: more wiisim options)
#   make test   set up, build every configuration, run every test
#   make bench  run the benchmarks
PRESETS := wii host bench sim
JOBS ?= $(shell nproc)
export JOBS

.PHONY: all setup build run test bench clean $(addprefix build-,$(PRESETS))

all: build

setup:
	@scripts/setup

build: setup
	@for p in $(PRESETS); do scripts/build $$p || exit 1; done

# A static pattern rule: make skips implicit-rule search for phony targets, so a plain pattern
# rule would never build them.
$(addprefix build-,$(PRESETS)): build-%: setup
	@scripts/build $*

run: setup
	@scripts/run $(ARGS)

test: build
	@scripts/test

bench: setup build-wii build-bench build-sim
	@scripts/bench

clean:
	rm -rf build/wii build/host build/bench build/sim
