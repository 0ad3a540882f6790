// Block address translation for the kernel's low memory and the sizing of the hash table.  The
// BAT words are kept in bat_shadow and loaded into the processor by load_up_mmu and
// update_bats; bat_ranges records what each BAT maps for address conversions.
#include <vorel/sections.h>
#include <vorel/memblock.h>
#include <asm/code_patching.h>
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <vorel/bug.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

extern "C" {
constinit ppc_bat bat_shadow[8] = {};
}
constinit bat_range bat_ranges[8] = {};

constinit u32 Hash_size = 0, Hash_mask = 0, hash_mask_first = 0, hash_mask_second = 0;
extern "C" {
constinit u32 sdr1_value = 0;
}
constinit void *hash_base = nullptr;

unsigned bat_count() { return mmu_has_feature(MMU_FTR_USE_HIGH_BATS) ? 8 : 4; }

// Only the upper data word decides, so a slot filled by setibat alone still counts as free.
// Returns -1 when none is left.
int find_free_bat()
{
    for (unsigned b = 0; b < bat_count(); b++)
        if (!(bat_shadow[b].dbatu & (BAT_VS | BAT_VP)))
            return int(b);
    return -1;
}

// Encodes the block length as a mask starting at bit 2: 128 KB gives 0 and 8 MB gives 63 << 2 =
// 0xfc. The size must be a power of two of at least 128 KB, since 0 would wrap.
static u32 bat_bl(unsigned int size) { return ((size >> 17) - 1) << 2; }

// Index -1 asks for the first free slot; with none free the call logs the address and maps
// nothing.
void setbat(int index, unsigned long virt, u64 phys, unsigned int size, u32 prot)
{
    if (index == -1)
        index = find_free_bat();
    if (index == -1) {
        printk(KERN_ERR "%s: no BAT available for mapping 0x%llx\n", "setbat", (unsigned long long)phys);
        return;
    }
    u32 wimg = prot & 0x78;
    if ((prot & _PAGE_NO_CACHE) || !cpu_has_feature(CPU_FTR_NEED_COHERENT))
        wimg &= ~_PAGE_COHERENT;
    ppc_bat &bat = bat_shadow[index];
    bat.dbatl = u32(phys) | wimg | ((prot & _PAGE_RW) ? BAT_PP_RW : BAT_PP_RO);
    bat.dbatu = u32(virt) | bat_bl(size) | BAT_VS;
    if (virt < user_addr_limit)
        bat.dbatu |= BAT_VP;
    // The limit is inclusive: 16 MB at 0xc0000000 ends at 0xc0ffffff. A nonzero limit marks the
    // entry as used for the two lookups below.
    bat_ranges[index] = {u32(virt), u32(virt + (size & ~(128u * 1024 - 1)) - 1), u32(phys)};
}

// Unlike setbat, this takes no -1 and leaves bat_ranges alone, so the caller must name a valid
// slot and address conversions see only data mappings.
void setibat(int index, unsigned long virt, u64 phys, unsigned int size, u32 prot)
{
    ppc_bat &bat = bat_shadow[index];
    bat.ibatu = u32(virt) | bat_bl(size) | BAT_VS;
    if (virt < user_addr_limit)
        bat.ibatu |= BAT_VP;
    bat.ibatl = u32(phys) | BAT_PP_RO;
    if (cpu_has_feature(CPU_FTR_NEED_COHERENT))
        bat.ibatl |= prot & _PAGE_COHERENT;
}

phys_addr_t v_block_mapped(unsigned long va)
{
    for (const bat_range &b : bat_ranges)
        if (b.limit && va >= b.start && va <= b.limit)
            return va - b.start + b.phys;
    return 0;
}

unsigned long p_block_mapped(phys_addr_t pa)
{
    for (const bat_range &b : bat_ranges)
        if (b.limit && pa >= b.phys && pa <= b.phys + (b.limit - b.start))
            return pa - b.phys + b.start;
    return 0;
}

// The block is bounded by the alignment of base, the largest power of two within the span, and 256
// MB. From 0 to 24 MB it gives 16 MB; from 16 to 24 MB it gives 8 MB.
unsigned long bat_block_size(unsigned long base, unsigned long top)
{
    unsigned long max_size = 256ul << 20;
    unsigned long align = base ? base & -base : 0x80000000ul;
    unsigned long span = top - base, fit = 1;
    // Comparing with half the span keeps fit from being shifted out of a 32-bit word.
    while (span && fit <= span / 2)
        fit <<= 1;
    if (!span)
        fit = 0;
    unsigned long size = align < fit ? align : fit;
    return size < max_size ? size : max_size;
}


static unsigned long round_pow2(unsigned long v)
{
    unsigned long p = 128 * 1024;
    while (p < v)
        p <<= 1;
    return p;
}

// Covers the range with data BATs and returns the first address left uncovered, which mapin_ram
// maps by pages. It ends when slots run out, the range is done or the next block would be under
// 128 KB. Each setbat marks its slot valid, so the next find_free_bat moves on.
unsigned long mmu_mapin_ram(unsigned long base, unsigned long top)
{
    // Instruction BAT 0 covers the kernel text up to the end of the boot-only text.
    unsigned long text_end = reinterpret_cast<unsigned long>(_einittext) - PAGE_OFFSET;
    setibat(0, PAGE_OFFSET, 0, unsigned(round_pow2(text_end)), PAGE_KERNEL_TEXT);
    for (;;) {
        int idx = find_free_bat();
        if (idx == -1 || base == top)
            break;
        unsigned long size = bat_block_size(base, top);
        if (size < 128 * 1024)
            break;
        setbat(idx, PAGE_OFFSET + base, base, unsigned(size), PAGE_KERNEL_TEXT);
        base += size;
    }
    return base;
}

void setup_initial_memory_limit(u64 first_memblock_base, u64 first_memblock_size)
{
    BUG_ON(first_memblock_base != 0);
    u64 limit = first_memblock_size < (256ull << 20) ? first_memblock_size : (256ull << 20);
    memblock_set_current_limit(limit);
}

// Allows one 64-byte group per 32 KB of memory, rounded up to a power of two and at least 1024: 88
// MB gives 2816, hence 4096 groups and a 256 KB table.
u32 hash_table_groups(u64 total)
{
    u64 n = total < (32ull << 20) ? 1024 : total / 32768;
    u32 groups = 1024;
    while (groups < n)
        groups <<= 1;
    return groups;
}

unsigned hash_mask_begin_second(unsigned lg) { return lg > 16 ? 10 : 26 - lg; }

void MMU_init_hw()
{
    if (!mmu_has_feature(MMU_FTR_HPTE_TABLE))
        return;
    u32 groups = hash_table_groups(total_memory);
    Hash_size = groups * 64;
    // Alignment to its own size keeps the low address bits zero where sdr1_value ORs in the mask;
    // 4096 groups give Hash_mask 0xfff and mask bits 3.
    hash_base = __memblock_alloc_or_panic(Hash_size, Hash_size, "MMU_init_hw");
    Hash_mask = groups - 1;
    sdr1_value = u32(reinterpret_cast<unsigned long>(hash_base) - PAGE_OFFSET) | (Hash_mask >> 10);
    printk(KERN_INFO "Total memory = %lldMB; using %ldkB for hash table\n", (long long)(total_memory >> 20),
           long(Hash_size >> 10));
    unsigned lg = 0;
    while ((1u << lg) < groups)
        lg++;
    // For 4096 groups lg is 12 and both values are 14; above 65536 groups the second stays at 10
    // while the first keeps falling.
    hash_mask_first = 26 - lg;
    hash_mask_second = hash_mask_begin_second(lg);
}

// Instruction sites of the hash-page and hash-flush code that hold the table's address and
// mask (defined by that code, arch/powerpc/mm/hash_low.S).
extern "C" const s32 patch__hash_page_A0, patch__hash_page_A1, patch__hash_page_A2, patch__hash_page_B,
    patch__hash_page_C, patch__hash_page_A3;
extern "C" const s32 patch__flush_hash_A0, patch__flush_hash_A1, patch__flush_hash_A2, patch__flush_hash_B;

// Must run after MMU_init_hw, whose results it writes into the instructions. The upper half of the
// table's address is enough because the table is at least 64 KB and aligned to its size.
extern "C" void MMU_init_hw_patch()
{
    if (!mmu_has_feature(MMU_FTR_HPTE_TABLE))
        return;
    u32 hash = u32(reinterpret_cast<unsigned long>(hash_base) - PAGE_OFFSET);
    modify_instruction_site(&patch__hash_page_A0, 0xffff, hash >> 16);
    modify_instruction_site(&patch__hash_page_A3, 0xffff, hash >> 16);
    modify_instruction_site(&patch__hash_page_A1, 0x7c0, hash_mask_first << 6);
    modify_instruction_site(&patch__hash_page_A2, 0x7c0, hash_mask_second << 6);
    modify_instruction_site(&patch__hash_page_B, 0xffff, Hash_mask >> 10);
    modify_instruction_site(&patch__hash_page_C, 0xffff, Hash_mask >> 10);
    modify_instruction_site(&patch__flush_hash_A0, 0xffff, hash >> 16);
    modify_instruction_site(&patch__flush_hash_A1, 0x7c0, hash_mask_first << 6);
    modify_instruction_site(&patch__flush_hash_A2, 0x7c0, hash_mask_second << 6);
    modify_instruction_site(&patch__flush_hash_B, 0xffff, Hash_mask >> 10);
}

} // namespace vorel
