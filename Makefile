# Front door. `make` builds the Release executables into build/bin/;
# `make test` runs the test suite in the Release, ASan+UBSan and TSan trees.
JOBS ?= $(shell nproc)

.PHONY: all deps test clean

all: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j$(JOBS)

deps:
	@scripts/install-deps.sh

test: deps
	JOBS=$(JOBS) scripts/run-tests.sh

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
