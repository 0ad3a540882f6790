// ext4's multi-block allocator (bench/ext4_mballoc_bench_kernel.cpp): 8-block allocations
// through ext4_mb_new_blocks, each freed again through ext4_free_blocks, on a 32-group volume
// made by mke2fs in a memdisk, the goal stepping through the groups.
#include "bench.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

void bench_memory_boot();
void bench_workqueues_online();
unsigned ext4_mballoc_bench_setup(const unsigned char *img, size_t len);
void ext4_mballoc_bench_run(unsigned long long n);

BENCH(ext4_mballoc)
{
    bench_memory_boot();
    bench_workqueues_online();
    // 32 groups of 256 1 KiB blocks: 8 MiB without a journal, within the benchmark kernel's memory.
    char dir[] = "/tmp/vorel-mballoc-XXXXXX";
    if (!mkdtemp(dir)) {
        std::fprintf(stderr, "bench: no temporary directory\n");
        std::exit(1);
    }
    std::string img = std::string(dir) + "/v.img";
    std::string cmd = "mke2fs -q -F -t ext4 -b 1024 -g 256 -O ^has_journal " + img + " 8193 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "bench: mke2fs failed\n");
        std::exit(1);
    }
    std::ifstream in(img, std::ios::binary);
    static std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(img.c_str());
    std::remove(dir);
    unsigned groups = ext4_mballoc_bench_setup(bytes.data(), bytes.size());
    if (groups != 32) {
        std::fprintf(stderr, "bench: cannot mount the ext4 volume (%u groups)\n", groups);
        std::exit(1);
    }
    double ns = bench::measure([](uint64_t n) { ext4_mballoc_bench_run(n); });
    std::printf("ext4 mballoc: %.0f ns per 8-block allocation and free\n", ns);
}
