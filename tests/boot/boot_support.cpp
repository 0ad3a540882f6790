// What the early boot code links against and the host does not have: the assembly set-up
// routines and patch sites (inert words here), the image bounds, and boot memory
// (the real one) reset between tests.
#include <tests/shared/boot_memory.h>
#include "boot_support.h"


#include <cstring>

using namespace vorel;

namespace boot_mb {
void reset() { test_boot_memory::reset(); }

bool reserved(u64 base, u64 size)
{
    for (unsigned long i = 0; i < memblock.reserved.count; i++) {
        const memblock_extent &r = memblock.reserved.regions[i];
        if (r.base <= base && base + size <= u64(r.base) + r.size)
            return true;
    }
    return false;
}
} // namespace boot_mb

#include <cstdio>
#include <string>

#include <kernel/printk/internal.h>
#include <vorel/console.h>

namespace boot_log {
static std::string log;

// The kernel log as a console prints it, without time stamps and at every level.
static void capture_write(vorel::console *, const char *text, unsigned count)
{
    log.append(text, count);
    fwrite(text, 1, count, stderr); // death tests match what the log says
}
static vorel::console capture_console = {
    .name = "boottest",
    .write = capture_write,
    .flags = vorel::CON_ENABLED,
    .index = -1,
};

void clear()
{
    static bool registered;
    vorel::printk_time = false;
    vorel::__printk_percpu_data_ready = true; // no per-CPU set-up step runs in these tests
    console_level = 15;
    if (!registered) {
        vorel::register_console(&capture_console);
        registered = true;
    }
    log.clear();
}

const char *text() { return log.c_str(); }
} // namespace boot_log

// Services of the scheduler, RCU and vmalloc that the slab and page allocator (linked through
// boot memory) call.  The boot tests never start either allocator, so reaching one is a fault.
