// The hashed MMU's upkeep on the console: context numbers from the start-up's allocator, the
// user segment registers a switch loads, a page's hash-table entry removed by its flush so
// that the next access misses and reloads it, and no stale translation left in any of the
// TLB's 64 congruence classes after _tlbia.  "hashmmu_bench" prints what a one-page
// flush_hash_pages and a _tlbia cost in guest instructions.
#include "image_test.h"
#include "user_space.h"

#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/mmu_32.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <asm/tlbflush.h>
#include <vorel/gfp.h>
#include <vorel/mm_types.h>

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

} // namespace

IMAGE_TEST(hashmmu)
{
    if (int r = contexts_and_segments())
        return r;
    if (int r = flush_removes_the_entry())
        return r;
    return tlbia_leaves_no_stale_translation();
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
