# make run     - install what is missing, build the three programs it runs, start the application
# make test    - install what is missing, build everything, run every test (also under ASan+UBSan)
# make bench   - build and run the benchmarks
# make package - build the Debian package build/release/velmora_<version>_amd64.deb
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= $(if $(CI),-DVELMORA_WERROR=ON,)
# What `make run` starts: the shell, the knowledge-base service, the backend stand-in.
RUN_TARGETS := velmora velmora_kb fake_backend
# What the package holds.
PACKAGE_TARGETS := velmora velmora_kb

.PHONY: setup build run test bench package fuzz clean

setup:
	@scripts/setup

configure-%: setup
	@cmake --preset $* $(CMAKE_FLAGS) >/dev/null

build-%: configure-%
	@cmake --build --preset $* -j $(JOBS)

build: build-release

run: configure-release
	@cmake --build --preset release -j $(JOBS) --target $(RUN_TARGETS)
	@scripts/run

test: setup
	@scripts/test

bench: build-release
	@scripts/bench

package: configure-release
	@cmake --build --preset release -j $(JOBS) --target $(PACKAGE_TARGETS)
	@cd build/release && cpack -G DEB

fuzz: setup
	@scripts/fuzz

clean:
	rm -rf build/debug build/release build/asan build/fuzz
