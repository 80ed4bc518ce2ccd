# Front door. `make` builds the Release executables into build/bin/ (it needs
# only the compilers and libraries, and root only to install missing ones);
# `make test` runs the test suite in the Release, ASan+UBSan and TSan trees
# and the fuzzers, after installing the test fixtures.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all test bench demo install uninstall deb clean

# The executables only: the tests are configured and built by `make test`.
EXECUTABLES = tvxSyncSvc tvxSyncSvcEmu tvxSyncCtl tvxSyncCtlEmu tvxStorageEmu tvxScsiTarget

all:
	@scripts/install-deps.sh build
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTVX_TESTS=OFF >/dev/null
	cmake --build build -j$(JOBS) --target $(EXECUTABLES)

test:
	@scripts/install-deps.sh test
	JOBS=$(JOBS) scripts/run-tests.sh

# The main job: a real sync of a 512 MiB image with the emulated storage
# server, with tvxSyncCtl sync --microscan --verify.
demo: all
	scripts/demo.sh

# The executables, the man pages, the systemd units and the documentation
# (an example pair, the alert rules) under PREFIX, and the empty directory
# of the pairs, /etc/tvxSyncSvc (DESTDIR stages them elsewhere, for
# packaging).
install: all
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"
	@echo "install: start the service with: systemctl daemon-reload && systemctl enable --now tvxSyncSvc"

# Removes what `make install` put under PREFIX (and DESTDIR), with the same
# PREFIX and DESTDIR; keeps the pairs' files in /etc/tvxSyncSvc and the
# resume files in /var/lib/tvxSyncSvc, and says so.
uninstall: all
	DESTDIR="$(DESTDIR)" scripts/uninstall.sh build "$(PREFIX)"

# The Debian packages tvxsyncsvc and tvxsyncsvc-emu (debian/), into
# build-deb/, checked by lintian; installs what builds them first, as make
# does.
deb:
	@scripts/install-deps.sh deb
	JOBS=$(JOBS) scripts/make-deb.sh

# Benchmarks: a separate Release tree; the Google Benchmark program (digests,
# queues), then the contender table of scripts/bench.sh (BENCH_SIZE_MIB,
# BENCH_RUNS and BENCH_STATUS_RATE set it) and the rate limit's figures of
# scripts/bench-rate.sh (BENCH_RATE_SECONDS).
bench:
	@scripts/install-deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTVX_BENCH=ON -DTVX_TESTS=OFF >/dev/null
	cmake --build build-bench -j$(JOBS)
	build-bench/bin/tvx_bench
	scripts/bench.sh build-bench/bin
	scripts/bench-rate.sh build-bench/bin

clean:
	rm -rf build build-asan build-tsan build-tsa build-bench build-fuzz build-deb
