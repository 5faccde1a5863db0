# A thin layer over the set-up script and CMake. Windows users build with CMake directly.
BUILD ?= build
KIND ?= access-violation
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# One test more than cores: several tests spend part of their time waiting (a hung
# window, a held lock, a watcher's bound), and the Wine servers of the parts that
# run in prefixes of their own idle meanwhile.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))

.PHONY: all setup build test demo bench package clean

all: build

setup:
	@bash tools/setup.sh

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

demo: build
	@bash tools/demo.sh $(BUILD) $(KIND)

package: build
	cd $(BUILD) && cpack -G ZIP
	@ls $(BUILD)/MaroventCrashHandoff-*.zip

bench: build
	@bash tools/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
