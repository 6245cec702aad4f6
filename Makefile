# Front door of the project. Every target first installs what is missing.
.PHONY: all bootstrap firmware host asan fuzzers fuzz test run bench clean format tidy

all: firmware host

bootstrap:
	@scripts/bootstrap

firmware: bootstrap
	cmake --preset target >/dev/null
	cmake --build --preset target

host: bootstrap
	cmake --preset host >/dev/null
	cmake --build --preset host

asan: bootstrap
	cmake --preset asan >/dev/null
	cmake --build --preset asan

# The libFuzzer targets (clang); they read the image as a seed and as the debugged program.
fuzzers: bootstrap firmware
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz

test: firmware host asan fuzzers
	ctest --preset host
	ctest --preset asan
	ctest --preset fuzz

# Every fuzzer for FUZZ_SECONDS (default 300) on its growing corpus in build/fuzz/corpus.
fuzz: fuzzers
	fuzz/run_long $(FUZZ_SECONDS)

run: firmware host
	@scripts/run $(ARGS)

# Figures, not tests: the core against Unicorn, and the whole board on the image.
bench: firmware host
	build/host/bench/core_speed
	build/host/sim/board/board_bench

# The curated checks of .clang-tidy over the host build's sources.
tidy: host
	run-clang-tidy -p build/host -j$$(nproc) -quiet "$$(pwd)/(firmware|sim|tests|bench)/"

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
