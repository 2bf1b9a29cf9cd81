# make run   - install what is missing, build, start the application
# make test  - install what is missing, build, run every test (also under ASan+UBSan)
# make bench - build and run the benchmarks
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= $(if $(CI),-DVELMORA_WERROR=ON,)

.PHONY: setup build run test bench fuzz clean

setup:
	@scripts/setup

build-%: setup
	@cmake --preset $* $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset $* -j $(JOBS)

build: build-release

run: build-release
	@scripts/run

test: setup
	@scripts/test

bench: build-release
	@scripts/bench

fuzz: setup
	@scripts/fuzz

clean:
	rm -rf build/debug build/release build/asan build/fuzz
