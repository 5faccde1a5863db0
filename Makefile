# A thin layer over the set-up script and CMake. Windows users build with CMake directly.
BUILD ?= build
# The same sources built for x64: what a 64-bit application needs.
BUILD_X64 ?= build-x64
# The host's tools (MaroventDumpSyms), built with the host's compiler.
BUILD_HOST ?= build-host
DUMP_SYMS = $(abspath $(BUILD_HOST))/bin/MaroventDumpSyms
# make demo ARCH=x64: the 64-bit sample and watcher.
ARCH ?= x86
KIND ?= access-violation
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# One test more than cores: several tests spend part of their time waiting (a hung
# window, a held lock, a watcher's bound), and the Wine servers of the parts that
# run in prefixes of their own idle meanwhile.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))

# The build's own "Entering directory" lines say nothing to a reader of the demo.
MAKEFLAGS += --no-print-directory

.PHONY: all setup build test demo bench package clean

all: build

setup:
	@bash tools/setup.sh

$(BUILD)/CMakeCache.txt: | setup $(BUILD_X64)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DMAROVENT_X64_BUILD=$(abspath $(BUILD_X64)) -DMAROVENT_DUMP_SYMS=$(DUMP_SYMS)

$(BUILD_X64)/CMakeCache.txt: | setup $(BUILD_HOST)/CMakeCache.txt
	cmake -S . -B $(BUILD_X64) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DMAROVENT_DUMP_SYMS=$(DUMP_SYMS)

$(BUILD_HOST)/CMakeCache.txt: | setup
	cmake -S symbols -B $(BUILD_HOST) -DCMAKE_BUILD_TYPE=Release

# The host's tools first (the images' symbol files are written with them), then
# the x64 tree: the 32-bit tree's tests run its programs too.
build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD_HOST) -j $(JOBS)
	cmake --build $(BUILD_X64) -j $(JOBS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The demo builds only what it runs: the sample of its architecture's tree, with the
# watcher and the helper it depends on (both trees are configured, which is quick).
DEMO_BUILD = $(if $(filter x64,$(ARCH)),$(BUILD_X64),$(BUILD))
demo: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD_HOST) -j $(JOBS)
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target CrashSample MaroventDumpInfo
	@bash tools/demo.sh $(DEMO_BUILD) $(KIND)

# One package per architecture, built of what it holds only (not the tests), and
# the host archive of MaroventDumpSyms, which the build machine unpacks beside them.
PACKAGE_TARGETS = MaroventAppWatcher MaroventWerHelper MaroventDumpInfo marovent_crash_handoff
package: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD_HOST) -j $(JOBS)
	cmake --build $(BUILD_X64) -j $(JOBS) --target $(PACKAGE_TARGETS)
	cmake --build $(BUILD) -j $(JOBS) --target $(PACKAGE_TARGETS)
	cd $(BUILD) && cpack -G ZIP
	cd $(BUILD_X64) && cpack -G ZIP
	cd $(BUILD_HOST) && cpack -G TGZ
	@ls $(BUILD)/MaroventCrashHandoff-*.zip $(BUILD_X64)/MaroventCrashHandoff-*.zip \
	  $(BUILD_HOST)/MaroventDumpSyms-*.tar.gz

bench: build
	@bash tools/bench.sh $(BUILD) 7 $(BUILD_X64)

clean:
	rm -rf $(BUILD) $(BUILD_X64) $(BUILD_HOST)
