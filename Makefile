# User-facing entry points. The executable is always build/release/dravik-cli.
PREFIX ?= /usr/local
JOBS ?= 2
# CI turns warnings into errors.
WERROR := $(if $(CI),ON,OFF)

.PHONY: all deps build test sanitize tsan lint demo install package bench fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release -DDRAVIK_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: build
	@ctest --preset release -j $(JOBS)

sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS)

# The code that runs on several threads, and the commands that use it, under ThreadSanitizer:
# the tests labelled `threaded` in tests/CMakeLists.txt.
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS) -L threaded

# clang-tidy and cppcheck over the sources (CI fails on any finding).
lint:
	@scripts/lint

demo: build
	@scripts/demo build/release/dravik-cli

# DESTDIR stages the install under another root (as packagers do).
install: build
	@DESTDIR=$(DESTDIR) cmake --install build/release --prefix $(PREFIX)

# The Debian package dravik-cli_<version>_<arch>.deb, written to build/package.
package: build
	@cpack --config build/release/CPackConfig.cmake -B build/package

bench: build
	@cmake --build build/release --target benchmarks -j $(JOBS)
	@bench/run build/release

fuzz: deps
	@scripts/fuzz

clean:
	@rm -rf build
