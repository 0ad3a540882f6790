// One user page for the benchmarks that copy to or from user memory on the boot task: a page
// directory of the task's own mapping a fresh page at the address.
#include <asm/page.h>
#include <hosted/memory.h>
#include <vorel/sched.h>
#include <vorel/string.h>

using namespace vorel;

void bench_map_user_page(u32 address)
{
    constexpr u32 USER_RW = 0x115 | 0x400; // present, read, coherent, accessed, write
    auto *dir = static_cast<u32 *>(__va(hosted_image_alloc(PAGE_SIZE, PAGE_SIZE)));
    memset(dir, 0, PAGE_SIZE);
    auto *table = static_cast<u32 *>(__va(hosted_image_alloc(PAGE_SIZE, PAGE_SIZE)));
    memset(table, 0, PAGE_SIZE);
    u32 page = hosted_image_alloc(PAGE_SIZE, PAGE_SIZE);
    table[(address >> 12) & 0x3ff] = page | USER_RW;
    dir[address >> 22] = u32(__pa(table));
    current->thread.pgdir = reinterpret_cast<unsigned long>(dir);
}
