// The hashed MMU's upkeep on the console: context numbers from the start-up's allocator, the
// user segment registers a switch loads, a page's hash-table entry removed by its flush so
// that the next access misses and reloads it, no stale translation left in any of the TLB's
// 64 congruence classes after _tlbia, an entry preloaded by add_hash_page, protection changes
// of page-mapped kernel memory, and a patch written through the text-poke area.
// "hashmmu_bench" prints what a one-page flush_hash_pages and a _tlbia cost in guest
// instructions.  The routines that end the boot task (each needs a boot of its own): a kernel
// store to a page made read-only, a kernel fetch from a page-mapped address after
// mmu_mark_initmem_nx, and free_initmem.
#include "image_test.h"
#include "user_space.h"

#include <asm/cacheflush.h>
#include <asm/code_patching.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/mmu_32.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <asm/tlbflush.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mmu_gather.h>
#include <vorel/maple_tree.h>
#include <vorel/sections.h>
#include <vorel/vmstat.h>
#include <vorel/vmalloc.h>

extern "C" int image_poke_target();

namespace vorel {

using namespace image;

namespace {

u32 read_word(unsigned long va) { return *reinterpret_cast<volatile u32 *>(va); }

int contexts_and_segments()
{
    // Start-up reserved context 0 for the kernel.
    IMAGE_CHECK(context_map[0] & 1);
    mm_struct a{}, b{};
    a.context.id = b.context.id = -1;
    IMAGE_CHECK(init_new_context(nullptr, &a) == 0 && init_new_context(nullptr, &b) == 0);
    IMAGE_CHECK(a.context.id > 0 && b.context.id == (a.context.id + 1) % 32768);
    IMAGE_CHECK(a.context.sr0 == (u32(a.context.id * 0x3810) & 0xfffff0));

    u32 saved[USER_SEGMENTS];
    for (unsigned s = 0; s < USER_SEGMENTS; s++)
        saved[s] = mfsrin(s << 28);
    switch_mmu_context(&init_mm, &b, nullptr);
    u32 loaded[USER_SEGMENTS];
    for (unsigned s = 0; s < USER_SEGMENTS; s++)
        loaded[s] = mfsrin(s << 28);
    for (unsigned s = 0; s < USER_SEGMENTS; s++)
        mtsrin(saved[s], s << 28);
    ppc_isync();
    for (unsigned s = 0; s < USER_SEGMENTS; s++)
        IMAGE_CHECK(loaded[s] == ((u32(b.context.sr0) & ~0x0f000000u) + s * 0x111));
    printk(KERN_INFO "image-test: hashmmu: context %ld loads sr0 %#x .. sr10 %#x\n", b.context.id, loaded[0], loaded[10]);
    destroy_context(&a);
    destroy_context(&b);
    IMAGE_CHECK(a.context.id == -1 && b.context.id == -1);
    return 0;
}

int flush_removes_the_entry()
{
    unsigned long va = kernel_va(PAGE_SIZE, PAGE_SIZE);
    auto *lin = static_cast<u32 *>(map_new_page(kernel_dir(), va, PTE_DATA));
    IMAGE_CHECK(lin);
    lin[0] = 0x600dcafe;
    IMAGE_CHECK(read_word(va) == 0x600dcafe);
    u32 *pte = pte_of(kernel_dir(), va, false);
    IMAGE_CHECK(*pte & _PAGE_HASHPTE);
    IMAGE_CHECK(htab_find(va));
    hash__flush_tlb_page(&init_mm, va);
    IMAGE_CHECK(!(*pte & _PAGE_HASHPTE) && !htab_find(va));
    // The next access misses and the fast path loads the entry again.
    IMAGE_CHECK(read_word(va) == 0x600dcafe);
    IMAGE_CHECK((*pte & _PAGE_HASHPTE) && htab_find(va));
    // A range flush over the same page through flush_hash_pages itself.
    flush_hash_pages(0, va, *pmd_off_k(va), 1);
    IMAGE_CHECK(!(*pte & _PAGE_HASHPTE) && !htab_find(va));
    unmap(kernel_dir(), va);
    printk(KERN_INFO "image-test: hashmmu: flushed entry of %#lx missed and reloaded\n", va);
    return 0;
}

// Maps a page in each of the 64 classes, reads them, takes each page's hash-table entry away
// behind the TLB's back and points its PTE at a second page: until _tlbia the old translation
// may still be used; after it every access reaches the new page.
int tlbia_leaves_no_stale_translation()
{
    constexpr unsigned CLASSES = 64;
    unsigned long base = kernel_va(CLASSES * PAGE_SIZE, CLASSES * PAGE_SIZE);
    unsigned long old_page = get_zeroed_page(GFP_KERNEL), new_page = get_zeroed_page(GFP_KERNEL);
    IMAGE_CHECK(old_page && new_page);
    *reinterpret_cast<u32 *>(old_page) = 0x01d01d01;
    *reinterpret_cast<u32 *>(new_page) = 0x0e10e10e;
    for (unsigned c = 0; c < CLASSES; c++)
        map_phys(kernel_dir(), base + c * PAGE_SIZE, __pa(old_page), PTE_DATA);
    for (unsigned c = 0; c < CLASSES; c++)
        IMAGE_CHECK(read_word(base + c * PAGE_SIZE) == 0x01d01d01);
    unsigned long flags = arch_local_irq_save();
    for (unsigned c = 0; c < CLASSES; c++) {
        unsigned long va = base + c * PAGE_SIZE;
        if (hpte *e = htab_find(va))
            e->w0 = 0;
        *pte_of(kernel_dir(), va, false) = u32(__pa(new_page)) | PTE_DATA;
    }
    ppc_sync();
    unsigned stale = 0;
    for (unsigned c = 0; c < CLASSES; c++)
        stale += read_word(base + c * PAGE_SIZE) == 0x01d01d01;
    _tlbia();
    unsigned after = 0;
    for (unsigned c = 0; c < CLASSES; c++)
        after += read_word(base + c * PAGE_SIZE) == 0x0e10e10e;
    arch_local_irq_restore(flags);
    printk(KERN_INFO "image-test: hashmmu: stale translations before _tlbia %u, new ones after %u of %u\n", stale, after,
           CLASSES);
    IMAGE_CHECK(after == CLASSES);
    for (unsigned c = 0; c < CLASSES; c++)
        unmap(kernel_dir(), base + c * PAGE_SIZE);
    free_page(old_page);
    free_page(new_page);
    return 0;
}

// add_hash_page writes the entry of a PTE that has none, which the processor's own search
// then uses; a PTE that has the hash-table bit is left alone.
int add_hash_page_preloads()
{
    unsigned long va = kernel_va(PAGE_SIZE, PAGE_SIZE);
    auto *lin = static_cast<u32 *>(map_new_page(kernel_dir(), va, PTE_DATA));
    IMAGE_CHECK(lin);
    lin[0] = 0xadd0beef;
    u32 *pte = pte_of(kernel_dir(), va, false);
    IMAGE_CHECK(!(*pte & _PAGE_HASHPTE) && !htab_find(va));
    unsigned long flags = arch_local_irq_save();
    add_hash_page(0, va, *pmd_off_k(va));
    hpte *e = htab_find(va);
    bool hashed = (*pte & _PAGE_HASHPTE) != 0;
    u32 w1 = e ? e->w1 : 0;
    // The processor's search finds the entry: the read does not miss, so the fast path does
    // not run and the entry's referenced bit is the processor's.
    u32 v = read_word(va);
    arch_local_irq_restore(flags);
    IMAGE_CHECK(hashed && e);
    IMAGE_CHECK((w1 & PTE_RPN_MASK) == (*pte & PTE_RPN_MASK));
    IMAGE_CHECK((w1 & 3) == 0); // kernel pages keep PP 0
    IMAGE_CHECK(v == 0xadd0beef);
    // Already hashed: nothing changes.
    u32 before = *pte;
    add_hash_page(0, va, *pmd_off_k(va));
    IMAGE_CHECK(*pte == before && htab_find(va) == e);
    unmap(kernel_dir(), va);
    printk(KERN_INFO "image-test: hashmmu: add_hash_page entry %#x found by the processor\n", w1);
    return 0;
}

// A gathered unmap flushes its range; one that covers the whole address space flushes each
// of its areas.
int gather_flushes()
{
    unsigned long va = kernel_va(2 * PAGE_SIZE, PAGE_SIZE);
    IMAGE_CHECK(map_new_page(kernel_dir(), va, PTE_DATA) && map_new_page(kernel_dir(), va + PAGE_SIZE, PTE_DATA));
    (void)read_word(va);
    (void)read_word(va + PAGE_SIZE);
    IMAGE_CHECK(htab_find(va) && htab_find(va + PAGE_SIZE));
    mmu_gather g{};
    g.mm = &init_mm;
    g.start = va;
    g.end = va + PAGE_SIZE;
    hash__flush_gather(&g);
    IMAGE_CHECK(!htab_find(va) && htab_find(va + PAGE_SIZE));
    // The kernel's area tree holds no area: a whole-address-space flush touches nothing.
    g.start = g.end = 0;
    g.flags = TLB_FULLMM;
    hash__flush_gather(&g);
    IMAGE_CHECK(htab_find(va + PAGE_SIZE));
    // An area recorded in the tree is flushed whole.
    vm_area_struct area{};
    area.start = va;
    area.end = va + 2 * PAGE_SIZE;
    area.mm = &init_mm;
    area.flags = VM_READ | VM_WRITE;
    area.page_prot = PTE_DATA;
    VMA_ITERATOR(vmi, &init_mm, area.start);
    mmap_write_lock(&init_mm);
    int stored = vma_iter_store_gfp(&vmi, &area, GFP_KERNEL);
    mmap_write_unlock(&init_mm);
    IMAGE_CHECK(stored == 0);
    g.flags = TLB_NEED_FLUSH_ALL;
    hash__flush_gather(&g);
    mmap_write_lock(&init_mm);
    vma_iter_clear_gfp(&vmi, area.start, area.end, GFP_KERNEL);
    mmap_write_unlock(&init_mm);
    IMAGE_CHECK(!htab_find(va + PAGE_SIZE));
    unmap(kernel_dir(), va);
    unmap(kernel_dir(), va + PAGE_SIZE);
    return 0;
}

// Page-mapped kernel memory made read-only and back, and an unknown action that changes
// nothing; the PTE's hash entry is flushed each time so the new protection applies at once.
int memory_attributes()
{
    unsigned long va = kernel_va(PAGE_SIZE, PAGE_SIZE);
    auto *lin = static_cast<u32 *>(map_new_page(kernel_dir(), va, PTE_DATA));
    IMAGE_CHECK(lin);
    u32 *pte = pte_of(kernel_dir(), va, false);
    *reinterpret_cast<volatile u32 *>(va) = 1;
    IMAGE_CHECK(htab_find(va));
    IMAGE_CHECK(change_memory_attr(va, 1, SET_MEMORY_RO) == 0);
    IMAGE_CHECK(!(*pte & _PAGE_RW) && !htab_find(va));
    IMAGE_CHECK(read_word(va) == 1);
    IMAGE_CHECK(change_memory_attr(va, 1, SET_MEMORY_RW) == 0);
    IMAGE_CHECK((*pte & (_PAGE_RW | _PAGE_DIRTY)) == (_PAGE_RW | _PAGE_DIRTY));
    *reinterpret_cast<volatile u32 *>(va) = 2;
    IMAGE_CHECK(lin[0] == 2);
    unmap(kernel_dir(), va);
    return 0;
}

// A patch through the text-poke area start-up made: the function's new first instruction
// runs, and the area's PTE is empty again with no hash-table entry left.
int text_poke_patches()
{
    IMAGE_CHECK(text_poke_area && text_poke_ptep);
    IMAGE_CHECK(is_vmalloc_addr(reinterpret_cast<void *>(text_poke_addr)));
    IMAGE_CHECK(pte_none(*text_poke_ptep));
    auto *site = reinterpret_cast<u32 *>(image_poke_target);
    u32 old = site[0];
    IMAGE_CHECK(image_poke_target() == 1);
    const u32 li_r3_2 = 0x38600002;
    IMAGE_CHECK(patch_instructions(site, &li_r3_2, 4, false) == 0);
    IMAGE_CHECK(site[0] == li_r3_2);
    IMAGE_CHECK(image_poke_target() == 2);
    IMAGE_CHECK(pte_none(*text_poke_ptep) && !htab_find(text_poke_addr));
    IMAGE_CHECK(patch_instructions(site, &old, 4, false) == 0);
    IMAGE_CHECK(image_poke_target() == 1);
    printk(KERN_INFO "image-test: hashmmu: patched %08lx through the text-poke area at %#lx\n", reinterpret_cast<unsigned long>(site),
           text_poke_addr);
    return 0;
}

// Two words of code, copied into a page-mapped page: li r3,0x5a; blr.
using exec_fn = int (*)();
exec_fn page_mapped_code()
{
    unsigned long code = kernel_va(PAGE_SIZE, PAGE_SIZE);
    auto *page = static_cast<u32 *>(map_new_page(kernel_dir(), code, PTE_CODE));
    if (!page)
        return nullptr;
    page[0] = 0x3860005a;
    page[1] = 0x4e800020;
    auto lin = reinterpret_cast<unsigned long>(page);
    flush_icache_range(lin, lin + 8);
    return reinterpret_cast<exec_fn>(code);
}

} // namespace

IMAGE_TEST(hashmmu)
{
    if (int r = contexts_and_segments())
        return r;
    if (int r = flush_removes_the_entry())
        return r;
    if (int r = tlbia_leaves_no_stale_translation())
        return r;
    if (int r = add_hash_page_preloads())
        return r;
    if (int r = gather_flushes())
        return r;
    if (int r = memory_attributes())
        return r;
    return text_poke_patches();
}

// A kernel store to a page-mapped page after change_memory_attr(addr, 1, read-only): the
// protection fault oopses.
IMAGE_TEST(hashmmu_ro_store)
{
    unsigned long va = kernel_va(PAGE_SIZE, PAGE_SIZE);
    IMAGE_CHECK(map_new_page(kernel_dir(), va, PTE_DATA));
    *reinterpret_cast<volatile u32 *>(va) = 1;
    IMAGE_CHECK(change_memory_attr(va, 1, SET_MEMORY_RO) == 0);
    printk(KERN_INFO "image-test: hashmmu: storing to read-only %08lx\n", va);
    *reinterpret_cast<volatile u32 *>(va) = 2;
    return 1;
}

// Code in a page-mapped page runs until mmu_mark_initmem_nx; then the kernel segments do not
// execute and the same call oopses.
IMAGE_TEST(hashmmu_nx_fetch)
{
    exec_fn fn = page_mapped_code();
    IMAGE_CHECK(fn);
    IMAGE_CHECK(fn() == 0x5a);
    IMAGE_CHECK(mmu_mark_initmem_nx() == 0);
    for (unsigned long seg = 0xc0000000; seg; seg += 0x10000000)
        IMAGE_CHECK(mfsrin(u32(seg)) & 0x10000000);
    // Main text still runs, through the instruction BATs.
    IMAGE_CHECK(image_poke_target() == 1);
    printk(KERN_INFO "image-test: hashmmu: calling page-mapped code at %08lx\n", reinterpret_cast<unsigned long>(fn));
    fn();
    return 1;
}

// free_initmem: the boot-only area goes back to the page allocator filled with 0xcc.
IMAGE_TEST(hashmmu_initmem)
{
    auto begin = reinterpret_cast<unsigned long>(__init_begin), end = reinterpret_cast<unsigned long>(__init_end);
    IMAGE_CHECK(begin < end && (begin & ~PAGE_MASK) == 0);
    printk(KERN_INFO "image-test: hashmmu: boot-only area %08lx-%08lx (%luK)\n", begin, end, (end - begin) >> 10);
    unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
    free_initmem();
    unsigned long freed = global_zone_page_state(NR_FREE_PAGES) - free_before;
    IMAGE_CHECK(freed == (end - begin) >> PAGE_SHIFT);
    // Nothing took the pages yet: the poison is there to read.
    const auto *w = reinterpret_cast<const u32 *>(end - PAGE_SIZE);
    IMAGE_CHECK(w[0] == 0xcccccccc && w[PAGE_SIZE / 4 - 1] == 0xcccccccc);
    return 0;
}

IMAGE_TEST(hashmmu_bench)
{
    constexpr unsigned long ROUNDS = 200;
    unsigned long va = kernel_va(PAGE_SIZE, PAGE_SIZE);
    IMAGE_CHECK(map_new_page(kernel_dir(), va, PTE_DATA));
    u32 pmd = *pmd_off_k(va);
    // Each round the page is touched (its entry reloaded) and then flushed: the touch costs
    // the same in both loops, so the difference is the flush.
    u64 t0 = get_tb();
    for (unsigned long i = 0; i < ROUNDS; i++)
        (void)read_word(va);
    u64 t1 = get_tb();
    for (unsigned long i = 0; i < ROUNDS; i++) {
        (void)read_word(va);
        flush_hash_pages(0, va, pmd, 1);
    }
    u64 t2 = get_tb();
    for (unsigned long i = 0; i < ROUNDS; i++)
        _tlbia();
    u64 t3 = get_tb();
    unsigned long touch = instructions_per_op(t1 - t0, ROUNDS), both = instructions_per_op(t2 - t1, ROUNDS);
    printk(KERN_INFO "bench: flush_hash_pages 1 page: %lu guest instructions\n", both > touch ? both - touch : 0);
    printk(KERN_INFO "bench: _tlbia: %lu guest instructions\n", instructions_per_op(t3 - t2, ROUNDS));
    unmap(kernel_dir(), va);
    return 0;
}

} // namespace vorel
