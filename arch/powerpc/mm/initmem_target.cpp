// The kernel image's protection once start-up is over.  Kernel code then runs only through
// instruction BATs that cover the main text: the no-execute bit of the kernel segments stops
// fetches through page translations, so neither the freed boot-only text nor any page-mapped
// kernel memory can run.  The boot-only area goes back to the page allocator.
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/machdep.h>
#include <asm/mmu_32.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sections.h>

namespace vorel {

namespace {

constexpr unsigned long BAT_MIN = 128ul << 10;
constexpr u32 SR_NOEXEC = 0x10000000;

void clearibat(unsigned n)
{
    bat_shadow[n].ibatu = 0;
    bat_shadow[n].ibatl = 0;
}

} // namespace

int mmu_mark_initmem_nx()
{
    unsigned nb = bat_count();
    unsigned long base = 0;
    unsigned long top = ALIGN(reinterpret_cast<unsigned long>(_etext) - PAGE_OFFSET, BAT_MIN);
    unsigned i = 0;
    for (; i < nb - 1 && base < top; i++) {
        unsigned long size = bat_block_size(base, top);
        setibat(int(i), PAGE_OFFSET + base, base, unsigned(size), PAGE_KERNEL_TEXT);
        base += size;
    }
    if (base < top) {
        unsigned long size = bat_block_size(base, top);
        if (top - base > size)
            size <<= 1;
        setibat(int(i++), PAGE_OFFSET + base, base, unsigned(size), PAGE_KERNEL_TEXT);
    }
    for (; i < nb; i++)
        clearibat(i);
    update_bats();
    for (unsigned long seg = PAGE_OFFSET; seg; seg += 0x10000000)
        mtsrin(mfsrin(u32(seg)) | SR_NOEXEC, u32(seg));
    ppc_isync();
    return 0;
}

int mmu_mark_rodata_ro()
{
    unsigned nb = bat_count();
    auto init_start = reinterpret_cast<unsigned long>(__init_begin);
    for (unsigned i = 0; i < nb; i++) {
        if (bat_ranges[i].start >= init_start)
            continue;
        bat_shadow[i].dbatl = (bat_shadow[i].dbatl & ~3u) | BAT_PP_RO;
    }
    update_bats();
    return 0;
}

void mark_initmem_nx()
{
    auto start = reinterpret_cast<unsigned long>(__init_begin);
    int numpages = int((ALIGN(reinterpret_cast<unsigned long>(_einittext), PAGE_SIZE) - ALIGN(start, PAGE_SIZE)) >> PAGE_SHIFT);
    mmu_mark_initmem_nx();
    if (!v_block_mapped(start)) {
        int err = change_memory_attr(start, numpages, SET_MEMORY_NX);
        if (!err)
            err = change_memory_attr(start, numpages, SET_MEMORY_RW);
        if (err)
            panic("%s() failed, err = %d\n", "mark_initmem_nx", err);
    }
}

void free_initmem()
{
    ppc_md.progress = ppc_printk_progress;
    mark_initmem_nx();
    free_reserved_area(__init_begin, __init_end, 0xcc, "unused kernel image (initmem)");
}

} // namespace vorel
