// What the early boot code links against and the host does not have: the assembly set-up
// routines and patch sites (inert words here), the image bounds, and boot memory
// (the real one) reset between tests.
#include "boot_fakes.h"

#include <asm/code_patching.h>
#include <asm/cputable.h>

#include <cstring>

using namespace vorel;

extern "C" {
void __setup_cpu_603(unsigned long, cpu_spec *) {}
void __setup_cpu_604(unsigned long, cpu_spec *) {}
void __setup_cpu_750(unsigned long, cpu_spec *) {}
void __setup_cpu_750cx(unsigned long, cpu_spec *) {}
void __setup_cpu_gekko(unsigned long, cpu_spec *) {}
void __setup_cpu_750cl(unsigned long, cpu_spec *) {}
void __setup_cpu_750fx(unsigned long, cpu_spec *) {}
void __setup_cpu_7400(unsigned long, cpu_spec *) {}
void __setup_cpu_7410(unsigned long, cpu_spec *) {}
void __setup_cpu_745x(unsigned long, cpu_spec *) {}

u32 fake_hash_insns[9];
#define SITE(n, i) extern const s32 n; const s32 n = s32(reinterpret_cast<char *>(&fake_hash_insns[i]) - reinterpret_cast<const char *>(&n));
SITE(patch__hash_page_A0, 0)
SITE(patch__hash_page_A1, 1)
SITE(patch__hash_page_A2, 2)
SITE(patch__hash_page_B, 3)
SITE(patch__hash_page_C, 4)
SITE(patch__flush_hash_A0, 5)
SITE(patch__flush_hash_A1, 6)
SITE(patch__flush_hash_A2, 7)
SITE(patch__flush_hash_B, 8)

unsigned long _set_L2CR(unsigned long v) { return v; }
unsigned long _get_L2CR() { return 0; }
unsigned long _set_L3CR(unsigned long v) { return v; }

char _stext[4], _sinittext[4], _einittext[4]; // _etext and _end come from the host linker
fixup_entry __start___ftr_fixup[1], __stop___ftr_fixup[1];
fixup_entry __start___mmu_ftr_fixup[1], __stop___mmu_ftr_fixup[1];
s32 __start___lwsync_fixup[1], __stop___lwsync_fixup[1];
}

namespace vorel {
int machine_check_generic(pt_regs *) { return 0; }
}

namespace boot_mb {
void reset()
{
    memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
    memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
    memblock.memory = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"};
    memblock.reserved = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"};
    memblock.alloc_upward = false;
    memblock.alloc_limit = MEMBLOCK_ALLOC_ANYWHERE;
}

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
#include <cstdlib>

#include "../../mm/internal.h"
#include "../../mm/slab_deps.h"

namespace vorel {
[[noreturn]] static void unreached(const char *what)
{
    fprintf(stderr, "boot tests: %s called, but no allocator runs here\n", what);
    abort();
}
bool current_is_dumping_core() { unreached("current_is_dumping_core"); }
bool fatal_signal_pending_current() { unreached("fatal_signal_pending_current"); }
void schedule_timeout_uninterruptible(long) { unreached("schedule_timeout_uninterruptible"); }
void call_rcu(rcu_head *, void (*)(rcu_head *)) { unreached("call_rcu"); }
void rcu_barrier() { unreached("rcu_barrier"); }
bool is_vmalloc_addr(const void *) { unreached("is_vmalloc_addr"); }
void *__vmalloc_node_range_noprof(unsigned long, unsigned long, unsigned long, unsigned long, gfp_t, u32,
                                  unsigned long, int, const void *)
{
    unreached("__vmalloc_node_range_noprof");
}
void *vrealloc_node_align_noprof(const void *, size_t, unsigned long, gfp_t, int) { unreached("vrealloc"); }
void vfree(const void *) { unreached("vfree"); }
void vfree_atomic(const void *) { unreached("vfree_atomic"); }
unsigned long vmalloc_range_start() { unreached("vmalloc_range_start"); }
unsigned long vmalloc_range_end() { unreached("vmalloc_range_end"); }
unsigned long cpu_cache_size(unsigned) { unreached("cpu_cache_size"); }
long nr_blockdev_pages() { unreached("nr_blockdev_pages"); }
} // namespace vorel
