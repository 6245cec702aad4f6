# Front door of the project. Every target first installs what is missing (scripts/bootstrap).
.PHONY: all bootstrap firmware firmware-debug host asan fuzzers fuzz test check run run-debug web sim install bench coverage budgets budgets-update clean format tidy pictures

PREFIX ?= $(HOME)/.local

all: firmware host

bootstrap:
	@scripts/bootstrap

firmware: bootstrap
	@scripts/build target

# The image for a debugger: -Og and full debug information (-g3), so gdb sees locals and
# arguments; build/target-debug/firmware/trivane.elf.
firmware-debug: bootstrap
	@scripts/build target-debug

host: bootstrap
	@scripts/build host

asan: bootstrap
	@scripts/build asan

# The libFuzzer targets (clang); they read the image as a seed and as the debugged program.
fuzzers: firmware
	@scripts/build fuzz

# All builds, then every test of build/host and build/asan and a bounded run of each fuzzer;
# ends with the verdict.
test: bootstrap
	@scripts/test

# The tests of one build whose names match the regular expression R (every test without R), after
# building it and the images: make check PRESET=asan R=Measure. PRESET is host (default) or asan.
PRESET ?= host
check: bootstrap
	@case "$(PRESET)" in host | asan) ;; *) echo "check: PRESET=$(PRESET) is neither host nor asan" >&2; exit 2 ;; esac
	@scripts/build --quiet target && scripts/build --quiet target-debug && \
	  scripts/build --quiet $(PRESET) && ctest --preset $(PRESET) $(if $(R),-R '$(R)')

# Every fuzzer for FUZZ_SECONDS (default 300) on its growing corpus in build/fuzz/corpus.
fuzz: fuzzers
	fuzz/run_long $(FUZZ_SECONDS)

run: bootstrap
	@scripts/build --quiet target && scripts/build --quiet host && scripts/run $(ARGS)

# The live board as a page in the browser, on 127.0.0.1:WEB (default 8080; WEB=0 picks a free
# port); it prints the address to open. ARGS go to trivane-sim as with make run.
WEB ?= 8080
web: bootstrap
	@scripts/build --quiet target && scripts/build --quiet host && \
	  build/host/sim/app/trivane-sim --web $(WEB) $(ARGS)

# The same on the debug build of the image.
run-debug: bootstrap
	@scripts/build --quiet target-debug && scripts/build --quiet host && \
	  scripts/run --firmware build/target-debug/firmware/trivane.elf $(ARGS)

# trivane-sim with ARGS, from the build (no install needed).
sim: bootstrap
	@scripts/build --quiet target && scripts/build --quiet host && build/host/sim/app/trivane-sim $(ARGS)

# trivane-sim and the image into PREFIX (default ~/.local): PREFIX/bin/trivane-sim,
# PREFIX/share/trivane/trivane.elf, which the installed trivane-sim runs by default.
install: firmware host
	cmake --install build/host --prefix "$(PREFIX)"

# Figures, not tests: the core against Unicorn, and the whole board on the image.
bench: firmware host
	@scripts/bench

# Line and branch coverage of the image by the system scenarios: an lcov tracefile, the HTML
# report (build/coverage/html) and the coverage per firmware file.
coverage: firmware host
	@scripts/coverage

# The cycle budgets as a gate: every example and system scenario against the committed
# baseline tests/budgets/budgets.txt (a function over its budget fails with a table); and the
# figures of this run taken as the new baseline, its margins kept.
budgets: firmware host
	@scripts/budgets

budgets-update: firmware host
	@scripts/budgets --update

# The curated checks of .clang-tidy over the host build's sources; ends with a verdict line.
tidy: host
	@scripts/tidy

# The README's pictures in docs/, made from the example scenarios (a test checks them).
pictures: firmware host
	cmake --build --preset host --target pictures

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
