# Front door. `make` builds the Release executables into build/bin/;
# `make test` runs the test suite in the Release, ASan+UBSan and TSan trees.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps test bench demo install clean

all: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j$(JOBS)

deps:
	@scripts/install-deps.sh

test: deps
	JOBS=$(JOBS) scripts/run-tests.sh

# The main job: a real sync of a 512 MiB image with the emulated storage
# server, with tvxSyncCtl sync --microscan --verify.
demo: all
	scripts/demo.sh

# The executables, the man pages and the systemd unit under PREFIX (DESTDIR
# stages them elsewhere, for packaging).
install: all
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"
	@echo "install: start the service with: systemctl daemon-reload && systemctl enable --now tvxSyncSvc"

# Benchmarks: a separate Release tree; the Google Benchmark program (digests,
# queues), then the contender table of scripts/bench.sh (BENCH_SIZE_MIB,
# BENCH_RUNS and BENCH_STATUS_RATE set it).
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTVX_BENCH=ON -DTVX_TESTS=OFF >/dev/null
	cmake --build build-bench -j$(JOBS)
	build-bench/bin/tvx_bench
	scripts/bench.sh build-bench/bin

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
