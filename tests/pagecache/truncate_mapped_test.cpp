// Truncation of a file mapped privately in a real address space: punching a hole unmaps the
// range's page-cache pages and keeps the private copy-on-write copies; shrinking the file
// removes both.
#include <asm/pgtable.h>
#include <tests/shared/user_mm.h>
#include <vorel/err.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>

#include "read_env.h"

using namespace rd_test;

namespace {

constexpr loff_t PG = PAGE_SIZE;
constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long PRIVATE_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
// Without the retry flag a fault waits for the read under the mmap lock and completes.
constexpr unsigned READ_FAULT = FAULT_REQ_USER;
constexpr unsigned WRITE_FAULT = FAULT_REQ_USER | FAULT_REQ_WRITE;

vm_area_struct *private_area(user_mm &u, file_env &e, unsigned long pages)
{
    vm_area_struct *vma = vm_area_alloc(&u.mm);
    vma->start = BASE;
    vma->end = BASE + pages * PAGE_SIZE;
    vma->flags = PRIVATE_RW;
    vma->file = get_file(e.f);
    EXPECT_EQ(generic_file_mmap(e.f, vma), 0);
    vma_set_page_prot(vma);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(insert_vm_struct(&u.mm, vma), 0);
    mmap_write_unlock(&u.mm);
    return vma;
}

folio *mapped_folio(user_mm &u, unsigned long addr)
{
    u32 e = u.pte(addr);
    return pte_present(e) ? page_folio(pfn_to_page(pte_pfn(e))) : nullptr;
}

} // namespace

TEST(truncate, a_hole_punch_keeps_private_copies_mapped_and_a_shrink_removes_them)
{
    with_file(4 * PG, [](file_env &e) {
        user_mm u;
        private_area(u, e, 4);
        // Pages 0 and 2 written (private copies), pages 1 and 3 read (the cache's pages).
        for (unsigned long p = 0; p < 4; p++)
            ASSERT_EQ(u.fault(BASE + p * PG, (p % 2) ? READ_FAULT : WRITE_FAULT) & VM_FAULT_ERROR_MASK, 0u) << p;
        for (unsigned long p = 0; p < 4; p++) {
            folio *f = mapped_folio(u, BASE + p * PG);
            ASSERT_NE(f, nullptr) << p;
            ASSERT_EQ(folio_test_anon(f), p % 2 == 0) << p;
        }
        static_cast<u8 *>(u.page_of(BASE))[7] = 0x77;
        static_cast<u8 *>(u.page_of(BASE + 2 * PG))[7] = 0x78;
        folio *copy0 = mapped_folio(u, BASE), *copy2 = mapped_folio(u, BASE + 2 * PG);

        // The hole covers pages 0 to 2 whole.
        truncate_pagecache_range(e.ino, 0, 3 * PG - 1);
        ASSERT_EQ(mapped_folio(u, BASE), copy0);
        ASSERT_EQ(mapped_folio(u, BASE + 2 * PG), copy2);
        EXPECT_EQ(static_cast<u8 *>(u.page_of(BASE))[7], 0x77);
        EXPECT_EQ(static_cast<u8 *>(u.page_of(BASE + 2 * PG))[7], 0x78);
        EXPECT_FALSE(pte_present(u.pte(BASE + PG))) << "the cache's page in the hole is unmapped";
        EXPECT_EQ(e.cached(1), nullptr);
        ASSERT_NE(mapped_folio(u, BASE + 3 * PG), nullptr) << "past the hole stays mapped";
        EXPECT_FALSE(folio_test_anon(mapped_folio(u, BASE + 3 * PG)));

        // Shrinking to one byte keeps page 0 in the file: its private copy stays; everything
        // from page 1 on goes, private copies included.
        i_size_write(e.ino, 1);
        truncate_pagecache(e.ino, 1);
        EXPECT_EQ(mapped_folio(u, BASE), copy0);
        EXPECT_FALSE(pte_present(u.pte(BASE + 2 * PG))) << "the private copy past the size goes";
        EXPECT_FALSE(pte_present(u.pte(BASE + 3 * PG)));
        EXPECT_EQ(e.cached(3), nullptr);

        i_size_write(e.ino, 0);
        truncate_pagecache(e.ino, 0);
        EXPECT_FALSE(pte_present(u.pte(BASE))) << "a shrink to 0 removes the last private copy";
        mmap_write_lock(&u.mm);
        EXPECT_EQ(do_munmap(&u.mm, BASE, 4 * PAGE_SIZE, nullptr), 0);
        mmap_write_unlock(&u.mm);
    });
}
