// A tmpfs file's data path (bench/shmem_bench_kernel.cpp): 1 MiB written and read back in 4 KiB
// calls through the file's write_iter and read_iter on the kernel-internal instance, beside
// memcpy of 1 MiB there and back in 4 KiB pieces, so that the ratio shows what the look-ups,
// the page-cache locking and the iterators add to the copies.
#include "bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

void bench_memory_boot();
bool shmem_bench_setup();
unsigned long long shmem_bench_pass(unsigned long long n, void *buf);
void shmem_bench_teardown();

BENCH(shmem)
{
    bench_memory_boot();
    if (!shmem_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the tmpfs file\n");
        std::exit(1);
    }
    constexpr size_t MIB = 1 << 20, PIECE = 4096;
    static char buf[PIECE];
    std::memset(buf, 0x5a, PIECE);
    static std::vector<char> file(MIB);
    bench::compare(
        "shmem: 1 MiB written and read back in 4 KiB calls on a tmpfs file",
        [](uint64_t n) { bench::keep(shmem_bench_pass(n, buf)); }, "memcpy: 1 MiB there and back in 4 KiB pieces",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                for (size_t pos = 0; pos < MIB; pos += PIECE) {
                    std::memcpy(file.data() + pos, buf, PIECE);
                    bench::clobber();
                }
                for (size_t pos = 0; pos < MIB; pos += PIECE) {
                    std::memcpy(buf, file.data() + pos, PIECE);
                    bench::clobber();
                }
            }
        },
        double(2 * MIB));
    shmem_bench_teardown();
}
