// Boot memory on the console's processor: the console's two banks, a reservation across the
// hole, the free ranges both ways (64-bit cursors), top-down allocation with alignment, the
// memory limit and the report's text.
#include "ttest.h"

#include <stdarg.h>

#include <vorel/memblock.h>
#include <vorel/ratelimit.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "mm/memblock_deps.h"

using namespace vorel;

namespace {
char log_buf[2048];
size_t log_len;
} // namespace

// The kernel log, panic and the slab are not part of this program; nor is the page allocator,
// which boot memory only reaches through its hand-over.
namespace vorel {
// Doubles of RCU's read-side marks, which only the formatter's %pd takes (nothing here prints a
// dentry): the real ones would bring the whole kernel into this program.
void __rcu_read_lock() {}
void __rcu_read_unlock() {}
__attribute__((weak)) void __warn_printk(const char *, ...) {}
__attribute__((weak)) int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(log_buf + log_len, sizeof(log_buf) - log_len, fmt, args);
    va_end(args);
    log_len += n;
    return n;
}
__attribute__((weak)) void panic(const char *, ...)
{
    tt::fail(__FILE__, __LINE__, "panic");
    for (;;)
        ;
}
__attribute__((weak)) int ___ratelimit(ratelimit_state *, const char *) { return 1; }
__attribute__((weak)) void dump_stack() {}
__attribute__((weak)) bool slab_is_available() { return false; }
__attribute__((weak)) void *kmalloc(size_t, gfp_t) { return nullptr; }
__attribute__((weak)) void kfree(const void *) {}
__attribute__((weak)) bool mirrored_kernelcore;
} // namespace vorel

namespace {

void free_ranges()
{
    static const phys_addr_t want[][2] = {{0x400000, 0x17ff000}, {0x10001000, 0x14000000}};
    phys_addr_t s, e;
    u64 i;
    unsigned n = 0;
    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
        TT_CHECK(n < 2);
        if (n < 2) {
            TT_EQ(s, want[n][0]);
            TT_EQ(e, want[n][1]);
        }
        n++;
    }
    TT_EQ(n, 2u);
    n = 0;
    for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
        if (n < 2) {
            TT_EQ(s, want[1 - n][0]);
            TT_EQ(e, want[1 - n][1]);
        }
        n++;
    }
    TT_EQ(n, 2u);
}

void allocation()
{
    TT_EQ(memblock_phys_alloc(0x1000, 0x1000), 0x13fff000u);
    TT_EQ(memblock_phys_alloc(100, 0x100000), 0x13f00000u);
    TT_EQ(memblock_phys_alloc_range(0x2000, 0x1000, 0, 0x1800000), 0x17fd000u);
    TT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0x1800000, 0x10000000), 0u);
    TT_EQ(memblock_reserved_kern_size(PHYS_ADDR_MAX, NUMA_NO_NODE), 0x1000u + 100 + 0x2000);
}

void dump()
{
    log_len = 0;
    memblock_verbose = 1;
    memblock_dump_all();
    memblock_verbose = 0;
    static const char want[] =
        "\0016MEMBLOCK configuration:\n"
        "\0016 memory size = 0x02800000 reserved size = 0x00400000\n"
        "\0016 memory.cnt  = 0x2\n"
        "\0016 memory[0x0]\t[0x00000000-0x017fffff], 0x01800000 bytes flags: 0x0\n"
        "\0016 memory[0x1]\t[0x10000000-0x10ffffff], 0x01000000 bytes flags: 0x0\n"
        "\0016 reserved.cnt  = 0x1\n"
        "\0016 reserved[0x0]\t[0x00000000-0x003fffff], 0x00400000 bytes flags: 0x0\n";
    TT_EQ(log_len, sizeof(want) - 1);
    TT_CHECK(strcmp(log_buf, want) == 0);
    if (strcmp(log_buf, want) != 0)
        tt::puts(log_buf);
}

} // namespace

extern "C" int tt_main()
{
    TT_EQ(memblock_add(0, 0x1800000), 0);
    TT_EQ(memblock_add(0x10000000, 0x4000000), 0);
    TT_EQ(memblock_reserve(0, 0x400000), 0);
    TT_EQ(memblock_reserve(0x17ff000, 0x10001000 - 0x17ff000), 0);
    TT_EQ(memblock.reserved.count, 2u);
    TT_EQ(memblock_end_of_DRAM(), 0x14000000u);
    free_ranges();
    allocation();

    // 40 MiB: MEM1 and the first 16 MiB of MEM2; reservations above the cut go.
    memblock_enforce_memory_limit(0x2800000);
    TT_EQ(memblock_end_of_DRAM(), 0x11000000u);
    TT_EQ(memblock_phys_free(0x17ff000, 0x10001000 - 0x17ff000), 0);
    TT_EQ(memblock_phys_free(0x17fd000, 0x2000), 0);
    dump();
    return tt::failures;
}
