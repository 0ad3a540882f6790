// The whole-page cache routines of the fault path on the console: clear_user_page zeroes every
// byte of its page and nothing beside it, and marks the page's instructions no longer known
// clean; clear_new_user_page (a page fresh from the allocator, which has no such mark) zeroes
// the same, marks it clean and leaves none of its old code decoded; flush_dcache_icache_folio makes code newly stored in any line of a page the code that
// runs.  Run with --strict-icache, where only icbi drops decoded instructions, so a line the
// flush skipped would still run its old code.
#include "image_test.h"
#include "user_space.h"

#include <asm/cacheflush.h>
#include <vorel/bitops.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

constexpr unsigned LINES = PAGE_SIZE / 32;
constexpr u32 LI_R3 = 0x38600000, BLR = 0x4e800020;

using line_fn = int (*)();

line_fn line_code(unsigned long code, unsigned line) { return reinterpret_cast<line_fn>(code + line * 32 + 24); }

// Two pages filled with 0xa5: clearing the first leaves all 4096 of its bytes 0 and every
// byte of the second as it was.
int clear_covers_the_page_only()
{
    page *two = alloc_pages(GFP_KERNEL, 1);
    IMAGE_CHECK(two);
    auto *b = static_cast<u8 *>(page_address(two));
    memset(b, 0xa5, 2 * PAGE_SIZE);
    set_bit(PG_arch_1, &two->flags);
    clear_user_page(b, 0x30000000, two);
    unsigned nonzero = 0, changed = 0;
    for (unsigned i = 0; i < PAGE_SIZE; i++) {
        nonzero += b[i] != 0;
        changed += b[PAGE_SIZE + i] != 0xa5;
    }
    IMAGE_CHECK(nonzero == 0 && changed == 0);
    IMAGE_CHECK(!test_bit(PG_arch_1, &two->flags));
    __free_pages(two, 1);
    printk(KERN_INFO "image-test: page_cache_ops: clear_user_page zeroed %u bytes, left the next page alone\n",
           unsigned(PAGE_SIZE));
    return 0;
}

// The anonymous fault's form, for a page fresh from the allocator: a page marked clean and
// freed is on the free lists without the mark (so the form has no mark to drop), and a fresh
// page between two pages of 0xa5 gets all 4096 of its bytes zeroed and nothing beside it.
int clear_new_covers_the_page_only()
{
    page *marked = alloc_page(GFP_KERNEL);
    IMAGE_CHECK(marked);
    set_bit(PG_arch_1, &marked->flags);
    __free_pages(marked, 0);
    IMAGE_CHECK(!test_bit(PG_arch_1, &marked->flags));
    page *three = alloc_pages(GFP_KERNEL, 2);
    IMAGE_CHECK(three);
    IMAGE_CHECK(!test_bit(PG_arch_1, &three[1].flags));
    auto *b = static_cast<u8 *>(page_address(three));
    memset(b, 0xa5, 3 * PAGE_SIZE);
    clear_new_user_page(b + PAGE_SIZE, &three[1]);
    unsigned nonzero = 0, changed = 0;
    for (unsigned i = 0; i < PAGE_SIZE; i++) {
        nonzero += b[PAGE_SIZE + i] != 0;
        changed += (b[i] != 0xa5) + (b[2 * PAGE_SIZE + i] != 0xa5);
    }
    IMAGE_CHECK(nonzero == 0 && changed == 0);
    IMAGE_CHECK(test_bit(PG_arch_1, &three[1].flags) && !test_bit(PG_arch_1, &three[0].flags) &&
                !test_bit(PG_arch_1, &three[2].flags));
    __free_pages(three, 2);
    printk(KERN_INFO "image-test: page_cache_ops: clear_new_user_page zeroed %u bytes, left the pages beside it alone\n",
           unsigned(PAGE_SIZE));
    return 0;
}

// A page of code, each 32-byte line ending in "li r3,N; blr": after a rewrite of every line
// the old code still runs until the flush, and after it every line runs its new code.
int flush_covers_every_line()
{
    unsigned long code = kernel_va(PAGE_SIZE, PAGE_SIZE);
    auto *w = static_cast<u32 *>(map_new_page(kernel_dir(), code, PTE_CODE));
    IMAGE_CHECK(w);
    folio *f = page_folio(virt_to_page(w));
    for (unsigned l = 0; l < LINES; l++) {
        w[l * 8 + 6] = LI_R3 | l;
        w[l * 8 + 7] = BLR;
    }
    flush_dcache_icache_folio(f);
    unsigned wrong = 0;
    for (unsigned l = 0; l < LINES; l++)
        wrong += line_code(code, l)() != int(l);
    IMAGE_CHECK(wrong == 0);
    for (unsigned l = 0; l < LINES; l++)
        w[l * 8 + 6] = LI_R3 | (0x100 + l);
    // Without the flush the decoded old code runs: the check below has something to catch.
    IMAGE_CHECK(line_code(code, LINES - 1)() == int(LINES - 1));
    flush_dcache_icache_folio(f);
    for (unsigned l = 0; l < LINES; l++)
        wrong += line_code(code, l)() != int(0x100 + l);
    IMAGE_CHECK(wrong == 0);
    printk(KERN_INFO "image-test: page_cache_ops: %u rewritten lines ran their new code after the flush\n", LINES);
    // The new-page clear leaves no line of the old code decoded: code stored after it, with
    // its data written back and no flush of the instruction cache, is the code that runs.
    clear_new_user_page(w, virt_to_page(w));
    for (unsigned l = 0; l < LINES; l++) {
        w[l * 8 + 6] = LI_R3 | (0x200 + l);
        w[l * 8 + 7] = BLR;
    }
    clean_dcache_range(reinterpret_cast<unsigned long>(w), reinterpret_cast<unsigned long>(w) + PAGE_SIZE);
    for (unsigned l = 0; l < LINES; l++)
        wrong += line_code(code, l)() != int(0x200 + l);
    IMAGE_CHECK(wrong == 0);
    unmap(kernel_dir(), code);
    printk(KERN_INFO "image-test: page_cache_ops: %u lines stored after clear_new_user_page ran as stored\n", LINES);
    return 0;
}

} // namespace

IMAGE_TEST(page_cache_ops)
{
    if (int r = clear_covers_the_page_only())
        return r;
    if (int r = clear_new_covers_the_page_only())
        return r;
    return flush_covers_every_line();
}

} // namespace vorel
