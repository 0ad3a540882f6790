// Inserting kernel pages and raw frames into areas, and reaching other address spaces: page
// validation, batches that stop at a taken entry, the array-covers-area rule, raw-frame remaps
// and their area rules, physical-range mappings from the page offset, frame inserts from fault
// operations, the callback walk, raw-frame lookups and accesses to a device register, copies
// into another address space that stop at a hole, and a task's command line.
#include <hosted/bus.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace vorel;

namespace {

// Private areas use this set as it stands. The remap test compares an area's flags with it
// exactly, to show that a refused call added no bit.
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long SHARED_RW = RW | VM_SHARED | VM_MAYSHARE;
constexpr unsigned USER = FAULT_REQ_DEFAULT | FAULT_REQ_USER;
constexpr unsigned long A = 0x10000000;

struct inserts : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Owns n zeroed kernel pages, holding one reference to each. Declare it before the address space
// that maps the pages: the destructor expects the mappings' references to be gone.
struct kernel_pages {
    std::vector<page *> pages;
    explicit kernel_pages(unsigned n)
    {
        for (unsigned i = 0; i < n; i++)
            pages.push_back(alloc_page(GFP_KERNEL | __GFP_ZERO));
    }
    ~kernel_pages()
    {
        for (page *p : pages) {
            // The one reference left is the allocation's own. A higher count means that tearing
            // down an address space did not give a mapping's reference back.
            EXPECT_EQ(page_ref_count(p), 1);
            __free_page(p);
        }
    }
};

TEST_F(inserts, pages_that_may_not_be_inserted)
{
    user_mm u;
    vm_area_struct *ro = u.add(A, A + 0x4000, VM_READ | VM_MAYREAD, &vma_dummy_vm_ops);
    vm_area_struct *shared = u.add(0x20000000, 0x20001000, SHARED_RW, &vma_dummy_vm_ops);
    // This area has no operations, so the write fault below fills it with an anonymous page, whose
    // descriptor is then read back from the entry.
    ASSERT_NE(u.add(0x30000000, 0x30001000, RW), nullptr);
    ASSERT_TRUE(ro && shared);
    ASSERT_EQ(u.fault(0x30000000, USER | FAULT_REQ_WRITE), 0u);
    page *anon = pfn_to_page(pte_pfn(u.pte(0x30000000)));
    void *obj = kmalloc(64, GFP_KERNEL);
    mmap_write_lock(&u.mm);
    struct refuse_case {
        const char *what;
        vm_area_struct *vma;
        page *pg;
        int err;
    } cases[] = {
        {"an anonymous page", ro, anon, -EINVAL},
        {"a slab page", ro, virt_to_page(obj), -EINVAL},
        {"the zero page into a shared writable area without io", shared, pfn_to_page(zero_pfn), -EINVAL},
        {"the zero page into a read-only area", ro, pfn_to_page(zero_pfn), 0},
    };
    // The three rows for the read-only area all aim at its first address. The accepted one comes
    // last, so it also relies on the two refusals having left that entry empty.
    for (const refuse_case &c : cases)
        EXPECT_EQ(vm_insert_page(c.vma, c.vma->start, c.pg), c.err) << c.what;
    mmap_write_unlock(&u.mm);
    kfree(obj);
}

TEST_F(inserts, a_batch_stops_at_a_taken_entry_and_counts_what_is_left)
{
    // Twenty pages form the batch, and the last one, index 20, occupies the entry that the batch
    // runs into.
    kernel_pages k(21);
    {
        // The inner scope destroys the address space before the pages, so each mapping has dropped
        // its reference when the page destructor checks the counts.
        user_mm u;
        vm_area_struct *vma = u.add(A, A + 0x20000, VM_READ | VM_MAYREAD, &vma_dummy_vm_ops);
        ASSERT_NE(vma, nullptr);
        mmap_write_lock(&u.mm);
        // The 13th entry is taken already.
        ASSERT_EQ(vm_insert_page(vma, A + 12 * PAGE_SIZE, k.pages[20]), 0);
        unsigned long num = 20;
        // Entries 0 to 11 are filled and entry 12 is taken, so num goes from 20 to 20 - 12 = 8.
        // The pages already inserted stay mapped despite the error.
        EXPECT_EQ(vm_insert_pages(vma, A, k.pages.data(), &num), -EBUSY);
        EXPECT_EQ(num, 8u);
        for (unsigned i = 0; i < 12; i++) {
            EXPECT_EQ(pte_pfn(u.pte(A + i * PAGE_SIZE)), page_to_pfn(k.pages[i])) << i;
            // One reference is the allocation's and one the mapping's. Page 12, the first one
            // refused, must stay at 1.
            EXPECT_EQ(page_ref_count(k.pages[i]), 2) << i;
        }
        EXPECT_EQ(page_ref_count(k.pages[12]), 1);
        // Twelve pages from the batch plus the one inserted beforehand.
        EXPECT_EQ(get_mm_counter(&u.mm, MM_FILEPAGES), 13);
        // Outside the area: nothing at all.
        num = 2;
        // The area has 32 pages and this address is its last one, so two pages would end one page
        // past it. The range is checked first: not even the page that fits goes in, and num is
        // unchanged.
        EXPECT_EQ(vm_insert_pages(vma, A + 0x1f000, k.pages.data(), &num), -EFAULT);
        EXPECT_EQ(num, 2u);
        mmap_write_unlock(&u.mm);
    }
}

TEST_F(inserts, the_page_array_must_cover_the_area_from_its_page_offset)
{
    kernel_pages k(5);
    {
        user_mm u;
        vm_area_struct *vma = u.add(A, A + 0x4000, VM_READ | VM_MAYREAD, &vma_dummy_vm_ops);
        ASSERT_NE(vma, nullptr);
        mmap_write_lock(&u.mm);
        // The area needs 4 pages. Skipping 2 of the 5 leaves 3, which is too few, while an offset
        // of 1 leaves exactly 4 and maps pages[1] to pages[4].
        vma->pgoff = 2;
        EXPECT_EQ(vm_map_pages(vma, k.pages.data(), 5), -ENXIO);
        EXPECT_EQ(u.pte(A), 0u);
        vma->pgoff = 1;
        EXPECT_EQ(vm_map_pages(vma, k.pages.data(), 5), 0);
        EXPECT_EQ(pte_pfn(u.pte(A)), page_to_pfn(k.pages[1]));
        EXPECT_EQ(pte_pfn(u.pte(A + 0x3000)), page_to_pfn(k.pages[4]));
        vma->pgoff = 0;
        EXPECT_EQ(vm_map_pages_zero(vma, k.pages.data(), 0), -ENXIO);
        // All four entries are taken by now, yet the error is -ENXIO and not -EBUSY: the count is
        // checked before any entry is touched.
        EXPECT_EQ(vm_map_pages_zero(vma, k.pages.data(), 3), -ENXIO);
        mmap_write_unlock(&u.mm);
    }
}

TEST_F(inserts, raw_frame_remaps_of_private_areas_must_cover_them_whole)
{
    user_mm u;
    vm_area_struct *vma = u.add(A, A + 0x4000, RW);
    ASSERT_NE(vma, nullptr);
    mmap_write_lock(&u.mm);
    constexpr unsigned long FRAME = 0xd800; // device registers, no page descriptors
    // Without VM_SHARED this is a private area, and 0x2000 covers only half of it. The refusal
    // must come before the flags or the entries change.
    EXPECT_EQ(remap_pfn_range(vma, A, FRAME, 0x2000, vma->page_prot), -EINVAL);
    EXPECT_EQ(vma->flags, RW);
    EXPECT_EQ(u.pte(A), 0u);
    EXPECT_EQ(remap_pfn_range(vma, A, FRAME, 0x4000, vma->page_prot), 0);
    EXPECT_EQ(vma->flags & 0x4044400, 0x4044400u);
    // The page offset now holds the first frame, so page i of the area maps frame pgoff + i, here
    // 0xd800 to 0xd803. One such linear run describes the area only when it is remapped whole.
    EXPECT_EQ(vma->pgoff, FRAME);
    for (unsigned i = 0; i < 4; i++) {
        u32 e = u.pte(A + i * PAGE_SIZE);
        EXPECT_EQ(pte_pfn(e), FRAME + i);
        EXPECT_TRUE(pte_special(e));
    }
    // Raw frames do not count as resident memory, unlike the inserted kernel pages, which show up
    // in MM_FILEPAGES.
    EXPECT_EQ(get_mm_rss(&u.mm), 0u);
    mmap_write_unlock(&u.mm);
}

TEST_F(inserts, a_physical_range_is_mapped_from_the_area_page_offset)
{
    user_mm u;
    vm_area_struct *three = u.add(A, A + 0x3000, SHARED_RW);
    vm_area_struct *four = u.add(0x20000000, 0x20004000, SHARED_RW);
    ASSERT_TRUE(three && four);
    mmap_write_lock(&u.mm);
    three->pgoff = four->pgoff = 0; // from the start of the physical range
    // The range starts 0x100 into its page, so 0x100 + 0x2000 = 0x2100 bytes touch 3 pages. An
    // area of 4 pages is too large for it, and one of 3 fits exactly.
    EXPECT_EQ(vm_iomap_memory(four, 0x1000100, 0x2000), -EINVAL);
    EXPECT_EQ(u.pte(0x20000000), 0u);
    EXPECT_EQ(vm_iomap_memory(three, 0x1000100, 0x2000), 0);
    EXPECT_EQ(pte_pfn(u.pte(A)), 0x1000u);
    EXPECT_EQ(pte_pfn(u.pte(A + 0x2000)), 0x1002u);
    EXPECT_EQ(vm_iomap_memory(four, 0xfffff000, 0x2000), -EINVAL) << "wraps";
    mmap_write_unlock(&u.mm);
}

TEST_F(inserts, frame_inserts_keep_the_first_entry)
{
    user_mm u;
    vm_area_struct *vma = u.add(A, A + 0x2000, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE | VM_PFNMAP | VM_IO);
    ASSERT_NE(vma, nullptr);
    mmap_read_lock(&u.mm);
    EXPECT_EQ(vmf_insert_pfn(vma, A, 0xd800), VM_FAULT_NO_PAGE);
    // Inserting another frame at a filled entry still reports the fault as served, but frame
    // 0xd800 stays. A fault operation therefore can't use this call to replace an entry.
    EXPECT_EQ(vmf_insert_pfn(vma, A, 0xd801), VM_FAULT_NO_PAGE);
    EXPECT_EQ(pte_pfn(u.pte(A)), 0xd800u);
    EXPECT_TRUE(pte_special(u.pte(A)));
    // An area's end is exclusive, so this is the first address outside it.
    EXPECT_EQ(vmf_insert_pfn(vma, A + 0x2000, 0xd800), VM_FAULT_BUS_ERROR);
    mmap_read_unlock(&u.mm);
}

// Counts visits in the int behind data and leaves the entry as it was. The 0 it returns lets the
// walk go on.
int count_entry(u32 *, unsigned long, void *data)
{
    ++*static_cast<int *>(data);
    return 0;
}

TEST_F(inserts, the_callback_walk_creates_tables_or_visits_only_what_exists)
{
    user_mm u;
    int n = 0;
    EXPECT_EQ(apply_to_existing_page_range(&u.mm, A, 0x3000, count_entry, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(u.mm.pgd[A >> PGDIR_SHIFT], 0u);
    EXPECT_EQ(apply_to_page_range(&u.mm, A, 0x3000, count_entry, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_NE(u.mm.pgd[A >> PGDIR_SHIFT], 0u);
    // The creating walk left a page table, but the callback wrote nothing into it. The second walk
    // thus finds a table whose entries are all empty and skips each of them.
    n = 0;
    EXPECT_EQ(apply_to_existing_page_range(&u.mm, A, 0x3000, count_entry, &n), 0) << "empty entries";
    EXPECT_EQ(n, 0);
    {
        warn_capture w;
        EXPECT_EQ(apply_to_page_range(&u.mm, A, 0, count_entry, &n), -EINVAL);
        EXPECT_EQ(warn_capture::traps, 1);
    }
}

// A device whose registers read as their offset plus a mark, and record writes.
struct reg_device : sim::device {
    uint32_t last_write = 0, last_offset = 0;
    const char *name() const override { return "regs"; }
    uint32_t read(uint32_t offset, unsigned) override { return 0xa5000000 | offset; }
    void write(uint32_t offset, unsigned, uint32_t value) override
    {
        last_offset = offset;
        last_write = value;
    }
};

TEST_F(inserts, a_device_register_is_read_through_a_raw_frame_area)
{
    // Static because the bus is given its address, and a failed ASSERT leaves the test before the
    // devices are detached at the end.
    static reg_device dev;
    constexpr u32 PHYS = 0x0e000000;
    ASSERT_TRUE(hosted_attach_device(PHYS, 0x1000, &dev));
    user_mm u;
    vm_operations_struct ops{};
    ops.access = generic_access_phys;
    vm_area_struct *vma = u.add(A, A + 0x1000, SHARED_RW, &ops);
    ASSERT_NE(vma, nullptr);
    mmap_write_lock(&u.mm);
    ASSERT_EQ(remap_pfn_range(vma, A, PHYS >> PAGE_SHIFT, 0x1000, 0x5ad), 0);
    mmap_write_unlock(&u.mm);
    follow_pfnmap_args args = {};
    args.vma = vma;
    args.address = A + 0x10;
    // A start that succeeds must be paired with follow_pfnmap_end once the results have been read.
    // The failing start further down has no end call.
    ASSERT_EQ(follow_pfnmap_start(&args), 0);
    EXPECT_EQ(args.pfn, PHYS >> PAGE_SHIFT);
    EXPECT_EQ(args.pgprot & 0x5ad, 0x5adu);
    EXPECT_TRUE(args.writable && args.special);
    follow_pfnmap_end(&args);
    u8 word[4] = {};
    // The last argument chooses the direction, 0 for a read and 1 for a write. The register at
    // offset 0x20 reads as 0xa5000020, whose highest byte lands in word[0].
    EXPECT_EQ(generic_access_phys(vma, A + 0x20, word, 4, 0), 4);
    EXPECT_EQ(word[0], 0xa5); // the register's value in the bus's byte order
    EXPECT_EQ(word[3], 0x20);
    u8 out[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(generic_access_phys(vma, A + 0x40, out, 4, 1), 4);
    EXPECT_EQ(dev.last_offset, 0x40u);
    EXPECT_EQ(dev.last_write, 0x12345678u);
    args.address = A + 0x1000;
    EXPECT_EQ(follow_pfnmap_start(&args), -EINVAL);
    hosted_detach_devices();
}

TEST_F(inserts, another_address_space_is_copied_up_to_a_hole)
{
    user_mm u;
    u.use();
    ASSERT_NE(u.add(A, A + 0x2000, RW), nullptr);
    // Only the second page is faulted in; the first stays untouched for the read of zeros at the
    // end.
    ASSERT_EQ(u.fault(A + 0x1000, USER | FAULT_REQ_WRITE), 0u);
    char buf[0x200];
    std::memset(buf, 'k', sizeof(buf));
    // A write from 0x100 before the area's end into the hole after it.
    EXPECT_EQ(access_remote_vm(&u.mm, A + 0x2000 - 0x100, buf, 0x200, GUP_WRITE), 0x100);
    EXPECT_EQ(static_cast<char *>(u.page_of(A + 0x1000))[0xf00], 'k');
    std::memset(buf, 0, sizeof(buf));
    const u32 saved_flags = current->flags;
    current->flags &= ~PF_KTHREAD; // the test's task as a process of its own
    EXPECT_EQ(access_process_vm(current, A + 0x2000 - 0x80, buf, 0x200, 0), 0x80);
    // The target lies beyond the 0x80 bytes just read, so the checks of buf[0] and buf[0x7f] still
    // see the earlier copy.
    EXPECT_EQ(access_process_vm(current, 0x40000000, buf + 0x100, 4, 0), 0) << "no area";
    current->flags = saved_flags;
    EXPECT_EQ(buf[0], 'k');
    EXPECT_EQ(buf[0x7f], 'k');
    EXPECT_FALSE(mmap_lock_is_held(&u.mm));
    // A read of an untouched page reads zeros.
    EXPECT_EQ(access_remote_vm(&u.mm, A, buf, 0x10, 0), 0x10);
    // This byte held 'k' until now, so a zero shows that the read did store something.
    EXPECT_EQ(buf[0], 0);
}

TEST_F(inserts, the_command_line_of_a_task)
{
    user_mm u;
    u.use();
    ASSERT_NE(u.add(A, A + 0x1000, RW), nullptr);
    ASSERT_EQ(u.fault(A, USER | FAULT_REQ_WRITE), 0u);
    char *mem = static_cast<char *>(u.page_of(A));
    const u32 saved_flags = current->flags;
    char buf[64];
    // A kernel thread has no command line, even with an address space at hand.
    current->flags |= PF_KTHREAD;
    u.mm.arg_start = A;
    u.mm.arg_end = A + 8;
    EXPECT_EQ(get_cmdline(current, buf, sizeof(buf)), 0);
    current->flags = saved_flags & ~PF_KTHREAD;
    // If the area's last byte is NUL, its bytes come back as they are, inner NULs included.
    // Otherwise the result is one string up to its first NUL: "abcdefgh" runs on into "ij" and
    // gives 8 + 2 = 10.
    struct cmdline_case {
        const char *what;
        const char *args; // 8 bytes of argument area
        const char *env;  // the environment area after it
        int buflen;
        int result;
        const char *text;
    } cases[] = {
        {"arguments as exec left them", "ab\0cd\0e\0", "X=1\0\0\0\0", 64, 8, "ab\0cd\0e\0"},
        {"cut to the buffer", "ab\0cd\0e\0", "X=1\0\0\0\0", 4, 4, "ab\0c"},
        {"rewritten, with a NUL inside", "abcd\0fgh", "X=1\0\0\0\0", 64, 4, "abcd"},
        {"rewritten past the area into the environment", "abcdefgh", "ij\0kl\0\0", 64, 10, "abcdefghij"},
        {"the same, cut by the buffer", "abcdefgh", "ijklmnop", 10, 10, "abcdefghij"},
    };
    for (const cmdline_case &c : cases) {
        std::memset(mem, 0, PAGE_SIZE);
        std::memcpy(mem, c.args, 8);
        // Eight bytes are copied from each literal, so one with seven written characters supplies
        // its own terminator as the eighth. A shorter literal would be read past its end.
        std::memcpy(mem + 8, c.env, 8);
        // The environment starts exactly where the arguments end, which lets a rewritten command
        // line continue from one into the other.
        u.mm.env_start = A + 8;
        u.mm.env_end = A + 16;
        // The filler keeps bytes left by the previous row from passing as this row's result.
        std::memset(buf, 0x7e, sizeof(buf));
        EXPECT_EQ(get_cmdline(current, buf, c.buflen), c.result) << c.what;
        EXPECT_EQ(std::memcmp(buf, c.text, size_t(c.result)), 0) << c.what;
    }
    current->flags = saved_flags;
    // No argument area recorded.
    u.mm.arg_end = 0;
    EXPECT_EQ(get_cmdline(current, buf, sizeof(buf)), 0);
}

} // namespace
