# The two everyday commands:
#   make boot   build everything, then boot the simulated board from the drivers'
#               firmware volume and print its log
#   make test   build everything and run every test (host, sanitizers, real UEFI,
#               each fuzzer for a short while)
#   make fuzz   run each fuzzer for a minute from its seed corpus
# Both install what they need first (Debian packages, as root).

NVRAM := build/nvram.bin

.PHONY: boot test bench fuzz deps firmware host host-debug host-asan fuzz-build clean

deps:
	@bash scripts/install-deps.sh

firmware: deps
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host

# The host tree for gdb: -O0, so that locals stay and `next` goes line by line.
host-debug: deps
	@cmake --preset host-debug >/dev/null
	@cmake --build --preset host-debug

host-asan: deps
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan

# The libFuzzer targets: a tree of their own, built by clang.
fuzz-build: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

# The host images first: a volume written after them is not older than the
# host builds its drivers run as (boardsim says when it is).
boot: host firmware
	@./build/host/tools/boardsim boot --nvram $(NVRAM)

# The sanitizer tree leaves out the tests that boot QEMU: the real-UEFI boots,
# the differential comparison, which needs their results (it would boot QEMU a
# second time for the same drivers), and the chip models' comparison with QEMU's
# (hw-differential), which is the host tree's.
test: host firmware host-asan fuzz-build
	@ctest --preset host
	@ctest --preset host-asan -LE "real-uefi|differential|hw-differential"
	@ctest --preset fuzz

fuzz: fuzz-build
	@FUZZ_SECONDS=60 ctest --preset fuzz

bench: host firmware
	@/usr/bin/python3 bench/image_sizes.py build/firmware
	@./build/host/bench/memory_bench
	@/usr/bin/python3 bench/ftp_bench.py --boardsim build/host/tools/boardsim
	@/usr/bin/python3 bench/boot_instructions.py --boardsim build/host/tools/boardsim

clean:
	rm -rf build
