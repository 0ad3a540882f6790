// create_hpte on a hash table of the program's own: its address and size patched into the
// search instructions as the boot patches the real table's.  An insert takes the first free
// entry of the primary group, then of the secondary group (with H); with both full, inserts
// replace the primary entries 1, 2, ..., 7, 0 in turn.  The second word follows the PTE: the
// page, R and C from accessed and dirty, W, I and G, no M (the 750CL does not need it), PP 0
// for kernel pages and for user pages 3, or 1 when writable and dirty.  The expected groups
// come from the hardware's hash function.
#include "ttest.h"
#include "tsys.h"

#include <asm/code_patching.h>

using namespace vorel;

extern "C" {
void create_hpte(u32 vsid, u32 ea, u32 pte, u32 old);
extern u32 next_slot;
extern const s32 patch__hash_page_A0, patch__hash_page_A1, patch__hash_page_A2, patch__hash_page_A3,
    patch__hash_page_B, patch__hash_page_C;
}
namespace vorel {
unsigned hash_mask_begin_second(unsigned lg);
}

namespace {

constexpr u32 LG = 10;
constexpr u32 GROUPS = 1u << LG; // a 64 KiB table
constexpr u32 MASK = GROUPS - 1;
constexpr u32 KERNELBASE = 0xc0000000;

u32 *table;
u32 *slot_alias; // where create_hpte keeps next_slot: its link address less the kernel base

struct hpte {
    u32 w0, w1;
};

hpte *group(u32 vsid, u32 ea, bool secondary)
{
    u32 hash = (vsid & 0x7ffff) ^ ((ea >> 12) & 0xffff);
    if (secondary)
        hash = ~hash;
    return reinterpret_cast<hpte *>(reinterpret_cast<char *>(table) + ((hash & MASK) << 6));
}

u32 w0(u32 vsid, u32 ea, bool secondary) { return 0x80000000 | (vsid << 7) | (secondary ? 0x40 : 0) | ((ea >> 22) & 0x3f); }

void make_writable(const void *p)
{
    long page = long(reinterpret_cast<unsigned long>(p) & ~0xfffUL);
    TT_EQ(tt::syscall6(__NR_mprotect, page, 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
}

bool set_up()
{
    long m = tt::syscall6(__NR_mmap, 0, 2 * GROUPS * 64, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m < 0 && m > -4096)
        return false;
    table = reinterpret_cast<u32 *>((u32(m) + GROUPS * 64 - 1) & ~(GROUPS * 64 - 1));
    u32 alias = u32(reinterpret_cast<unsigned long>(&next_slot)) - KERNELBASE;
    long a = tt::syscall6(__NR_mmap, long(alias & ~0xfffu), 0x1000, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (a != long(alias & ~0xfffu))
        return false;
    slot_alias = reinterpret_cast<u32 *>(alias);
    // The patching the boot does, with the table's address as the "physical" one.
    const s32 *sites[] = {&patch__hash_page_A0, &patch__hash_page_A1, &patch__hash_page_A2,
                          &patch__hash_page_A3, &patch__hash_page_B, &patch__hash_page_C};
    for (const s32 *s : sites)
        make_writable(reinterpret_cast<const char *>(s) + *s);
    u32 hash = u32(reinterpret_cast<unsigned long>(table));
    TT_EQ(modify_instruction_site(&patch__hash_page_A0, 0xffff, hash >> 16), 0);
    TT_EQ(modify_instruction_site(&patch__hash_page_A3, 0xffff, hash >> 16), 0);
    TT_EQ(modify_instruction_site(&patch__hash_page_A1, 0x7c0, (26 - LG) << 6), 0);
    TT_EQ(modify_instruction_site(&patch__hash_page_A2, 0x7c0, hash_mask_begin_second(LG) << 6), 0);
    TT_EQ(modify_instruction_site(&patch__hash_page_B, 0xffff, MASK >> 10), 0);
    TT_EQ(modify_instruction_site(&patch__hash_page_C, 0xffff, MASK >> 10), 0);
    return true;
}

// The second word of one PTE.
void second_words()
{
    struct pte_case {
        u32 ea, pte, w1;
    };
    static const pte_case cases[] = {
        {0x10005000, 0x00345000 | 0x595, 0x00345000 | 0x180 | 1}, // user, writable and dirty
        {0x10006000, 0x00346000 | 0x515, 0x00346000 | 0x100 | 3}, // user, writable, clean
        {0x10007000, 0x00347000 | 0x115, 0x00347000 | 0x100 | 3}, // user, read only
        {0xafbff000, 0x00348000 | 0x111, 0x00348000 | 0x100 | 3}, // the last user page
        {0xafc00000, 0x00349000 | 0x595, 0x00349000 | 0x180 | 0}, // kernel pages: PP 0
        {0xd0001000, 0x0d000000 | 0x5ad, 0x0d000000 | 0x1a8 | 0}, // I and G kept
        {0xd0002000, 0x0d001000 | 0xfff, 0x0d001000 | 0x1e8 | 0}, // software bits and M dropped
    };
    for (auto &c : cases) {
        u32 vsid = 0x123 + (c.ea >> 28) * 0x111;
        create_hpte(vsid, c.ea, c.pte, 0);
        hpte *g = group(vsid, c.ea, false);
        bool found = false;
        for (int i = 0; i < 8; i++)
            if (g[i].w0 == w0(vsid, c.ea, false)) {
                TT_EQ(g[i].w1, c.w1);
                found = true;
            }
        TT_CHECK(found);
    }
}

void fill_and_replace()
{
    const u32 vsid = 0x777;
    // Pages with the same primary group: page indexes GROUPS apart.
    auto ea = [&](u32 k) { return 0x20000000u | ((0x155 + k * GROUPS) << 12); };
    hpte *primary = group(vsid, ea(0), false), *secondary = group(vsid, ea(0), true);
    for (u32 k = 0; k < 24; k++)
        TT_CHECK(group(vsid, ea(k), false) == primary);
    for (u32 k = 0; k < 8; k++) {
        create_hpte(vsid, ea(k), (0x1000 + k) << 12 | 0x595, 0);
        TT_EQ(primary[k].w0, w0(vsid, ea(k), false));
    }
    for (u32 k = 8; k < 16; k++) {
        create_hpte(vsid, ea(k), (0x1000 + k) << 12 | 0x595, 0);
        TT_EQ(secondary[k - 8].w0, w0(vsid, ea(k), true));
    }
    *slot_alias = 0;
    for (u32 k = 16; k < 24; k++) {
        create_hpte(vsid, ea(k), (0x1000 + k) << 12 | 0x595, 0);
        u32 slot = (k - 16 + 1) % 8;
        TT_EQ(primary[slot].w0, w0(vsid, ea(k), false));
        TT_EQ(primary[slot].w1, ((0x1000 + k) << 12) | 0x181);
        TT_EQ(*slot_alias, slot * 8);
        for (u32 j = 0; j < 8; j++)
            TT_EQ(secondary[j].w0, w0(vsid, ea(8 + j), true));
    }
    // A free primary entry is taken before any replacement.
    primary[3].w0 = 0;
    create_hpte(vsid, ea(30), 0x00555000 | 0x595, 0);
    TT_EQ(primary[3].w0, w0(vsid, ea(30), false));
    TT_EQ(*slot_alias, 0u);
}

} // namespace

extern "C" int tt_main()
{
    TT_CHECK(set_up());
    if (tt::failures)
        return tt::failures;
    second_words();
    fill_and_replace();
    return tt::failures;
}
