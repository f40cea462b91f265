# Thin wrapper around CMake.
#   make          build build/qeb (optimised, no sanitizers)
#   make test     configure, build and run every test under ASan/UBSan (build-test/)
#   make bench    the speed goals against GNU tar and the system calls per file
#                 (bench/run.sh, bench/syscalls.sh; see bench/README.md)
#   make install  PREFIX=/usr DESTDIR=/some/root: build and install (see README)
#   make uninstall  remove what the last make install put (build/install_manifest.txt)
#   make package  build the Debian package build-pkg/qeb_*.deb (prefix /usr)
#   make fuzz     build the libFuzzer targets with clang (build-fuzz/) and run
#                 each for FUZZ_SECONDS seconds (fuzz/run.sh; non-zero on a finding)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all qeb test bench bench-tools clean demo install uninstall package fuzz

all qeb:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build build -j $(JOBS)

test:
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DQEB_SANITIZE=ON -DQEB_TESTS=ON >/dev/null
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS) $(CTESTFLAGS)

FUZZ_SECONDS ?= 60
fuzz:
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEB_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	fuzz/run.sh $(FUZZ_SECONDS)

# The benchmarks need hyperfine, strace, compress (ncompress) and GNU tar;
# missing ones are installed from Debian's packages (CI does not run them).
BENCH_TOOLS = hyperfine:hyperfine strace:strace compress:ncompress tar:tar

bench-tools:
	@missing=; for t in $(BENCH_TOOLS); do \
	  command -v $${t%%:*} >/dev/null || missing="$$missing $${t#*:}"; \
	done; \
	if [ -n "$$missing" ]; then \
	  command -v apt-get >/dev/null || { echo "bench: install$$missing" >&2; exit 2; }; \
	  echo "bench: installing$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

bench: all bench-tools
	bench/run.sh
	bench/syscalls.sh

clean:
	rm -rf build build-test build-pkg build-fuzz

# Configuration files that exist are kept; so are those uninstall finds
# changed since they were installed.
install: all
	DESTDIR=$(DESTDIR) cmake --install build

uninstall:
	DESTDIR=$(DESTDIR) cmake -P build/qeb_uninstall.cmake

package:
	cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build build-pkg -j $(JOBS)
	cd build-pkg && cpack -G DEB

# Quick start: back up src/ into an archive file and list it.
DEMO_ENV = QEBTAB=$(CURDIR)/etc/qebtab QEBEXECLOG=$(CURDIR)/build/demo.execlog QEBTMPDIR=/tmp
demo: all
	rm -f build/demo.qeb
	$(DEMO_ENV) build/qeb -cv -f build/demo.qeb src
	$(DEMO_ENV) build/qeb -tv -f build/demo.qeb
