// Copies through an I/O iterator over a 16-entry iovec of 4 KiB user pages (the hosted walker
// translates each page) beside memcpy of the same 64 KiB between kernel buffers, in one run.
// Kernel headers before the host's: theirs define the error numbers as macros.  The kernel's
// current-task macro is set aside while the host's headers are read.
#include <asm/page.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/uio.h>

#pragma push_macro("current")
#undef current
#include "bench.h"
#pragma pop_macro("current")

void bench_memory_boot();

namespace {

using namespace vorel;

constexpr unsigned ENTRIES = 16;
constexpr u32 USER_BASE = 0x30000000;
constexpr u32 USER_RW = 0x595;

iovec vec[ENTRIES];
u8 *kbuf, *kbuf2;

// Maps the entries' pages (every other page, so no two entries are adjacent) in a directory of
// the current task.
void map_user_pages()
{
    auto *dir = reinterpret_cast<u32 *>(get_zeroed_page(GFP_KERNEL));
    auto *table = reinterpret_cast<u32 *>(get_zeroed_page(GFP_KERNEL));
    dir[USER_BASE >> PGDIR_SHIFT] = u32(__pa(table));
    for (unsigned k = 0; k < ENTRIES; k++) {
        u32 ua = USER_BASE + 2 * k * PAGE_SIZE;
        table[(ua >> PAGE_SHIFT) & 0x3ff] = u32(__pa(reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL)))) | USER_RW;
        vec[k] = {reinterpret_cast<void *>(uintptr_t(ua)), PAGE_SIZE};
    }
    current->thread.pgdir = reinterpret_cast<unsigned long>(dir);
    kbuf = static_cast<u8 *>(page_address(alloc_pages(GFP_KERNEL, 4)));
    kbuf2 = static_cast<u8 *>(page_address(alloc_pages(GFP_KERNEL, 4)));
    for (unsigned k = 0; k < ENTRIES * PAGE_SIZE; k++)
        kbuf[k] = u8(k * 7);
}

} // namespace

BENCH(iov_iter_copy)
{
    bench_memory_boot();
    map_user_pages();
    constexpr size_t total = ENTRIES * PAGE_SIZE;
    bench::compare(
        "_copy_to_iter 16 x 4 KiB iovec",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                iov_iter it;
                iov_iter_init(&it, READ, vec, ENTRIES, total);
                bench::keep(_copy_to_iter(kbuf, total, &it));
            }
        },
        "memcpy 64 KiB", [](uint64_t n) { for (uint64_t i = 0; i < n; i++) { memcpy(kbuf2, kbuf, total); bench::clobber(); } },
        total);
    bench::compare(
        "_copy_from_iter 16 x 4 KiB iovec",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                iov_iter it;
                iov_iter_init(&it, WRITE, vec, ENTRIES, total);
                bench::keep(_copy_from_iter(kbuf2, total, &it));
            }
        },
        "memcpy 64 KiB", [](uint64_t n) { for (uint64_t i = 0; i < n; i++) { memcpy(kbuf, kbuf2, total); bench::clobber(); } },
        total);
}
