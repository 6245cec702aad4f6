# Front door of the project. Every target first installs what is missing.
.PHONY: all bootstrap firmware host asan test run bench clean format tidy pictures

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

test: firmware host asan
	ctest --preset host
	ctest --preset asan

run: firmware host
	@scripts/run $(ARGS)

# Figures, not tests: the core against Unicorn, and the whole board on the image.
bench: firmware host
	build/host/bench/core_speed
	build/host/sim/board/board_bench

# The curated checks of .clang-tidy over the host build's sources.
tidy: host
	run-clang-tidy -p build/host -j$$(nproc) -quiet "$$(pwd)/(firmware|sim|tests|bench)/"

# The README's pictures in docs/, made from the example scenarios (a test checks them).
pictures: firmware host
	cmake --build --preset host --target pictures

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
