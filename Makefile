# Thin wrapper around CMake.
#   make          build build/qeb (optimised, no sanitizers)
#   make test     configure, build and run every test under ASan/UBSan (build-test/)
#   make bench    run the benchmarks against GNU tar and compress (see bench/)
#   make fuzz     build the libFuzzer targets with clang (build-fuzz/) and run
#                 each for FUZZ_SECONDS seconds (fuzz/run.sh; non-zero on a finding)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all qeb test bench clean demo fuzz

all qeb:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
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

bench: all
	bench/run.sh

clean:
	rm -rf build build-test

# Quick start: back up src/ into an archive file and list it.
DEMO_ENV = QEBTAB=$(CURDIR)/etc/qebtab QEBEXECLOG=$(CURDIR)/build/demo.execlog QEBTMPDIR=/tmp
demo: all
	rm -f build/demo.qeb
	$(DEMO_ENV) build/qeb -cv -f build/demo.qeb src
	$(DEMO_ENV) build/qeb -tv -f build/demo.qeb
