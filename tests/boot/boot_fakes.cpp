// What the early boot code links against and the host does not have: the assembly set-up
// routines and patch sites (inert words here), the image bounds, and a boot-memory list that
// records every call and allocates from a host buffer.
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

namespace fake_mb {
std::vector<call> calls;
std::vector<std::pair<u64, u64>> memory;
u64 current_limit;
void reset()
{
    calls.clear();
    memory.clear();
    current_limit = 0;
}
} // namespace fake_mb

namespace vorel {

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    fake_mb::calls.push_back({"add", base, size});
    fake_mb::memory.push_back({base, size});
    return 0;
}
int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    fake_mb::calls.push_back({"reserve", base, size});
    return 0;
}
void memblock_enforce_memory_limit(phys_addr_t limit) { fake_mb::calls.push_back({"limit", limit, 0}); }
void memblock_set_current_limit(phys_addr_t limit) { fake_mb::current_limit = limit; }
void memblock_allow_resize() {}
void memblock_dump_all() {}
phys_addr_t memblock_phys_mem_size()
{
    u64 s = 0;
    for (auto &m : fake_mb::memory)
        s += m.second;
    return phys_addr_t(s);
}
phys_addr_t memblock_end_of_DRAM()
{
    u64 e = 0;
    for (auto &m : fake_mb::memory)
        e = std::max(e, m.first + m.second);
    return phys_addr_t(e);
}
bool memblock_is_memory(phys_addr_t) { return true; }
bool memblock_overlaps_region_reserved(phys_addr_t, phys_addr_t) { return false; }
bool memblock_memory_range(unsigned i, phys_addr_t *start, phys_addr_t *end)
{
    if (i >= fake_mb::memory.size())
        return false;
    *start = phys_addr_t(fake_mb::memory[i].first);
    *end = phys_addr_t(fake_mb::memory[i].first + fake_mb::memory[i].second);
    return true;
}
int memblock_mark_hotplug(phys_addr_t, phys_addr_t) { return 0; }

alignas(4096) static u8 arena[4 << 20];
static size_t arena_used;

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t, phys_addr_t, int)
{
    fake_mb::calls.push_back({"alloc", size, align});
    // Aligned as an address, like a physical allocation.
    uintptr_t base = reinterpret_cast<uintptr_t>(arena);
    uintptr_t at = (base + arena_used + align - 1) & ~uintptr_t(align - 1);
    if (at + size > base + sizeof(arena)) {
        arena_used = 0;
        at = (base + align - 1) & ~uintptr_t(align - 1);
    }
    arena_used = at + size - base;
    return reinterpret_cast<void *>(at);
}

void *__memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char *)
{
    void *p = memblock_alloc_try_nid_raw(size, align, 0, 0, -1);
    memset(p, 0, size);
    return p;
}

} // namespace vorel

// The console registration of the kernel log (weak: the kernel log's own wins once linked).
#include <vorel/console.h>
#include <vorel/printk.h>

namespace vorel {
__attribute__((weak)) int console_printk[4] = {7, 4, 1, 7};
__attribute__((weak)) void register_console(console *con)
{
    con->flags |= CON_ENABLED;
}
} // namespace vorel
