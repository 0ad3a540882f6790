// Remapping on the real area tree, page tables and fault path: mremap's checks, growing in
// place and by moving (the pages keep their frames: entries move, data is not copied),
// shrinking, the duplicate of a shared mapping, the keep-old mode, several areas moved at once
// with their gaps, the area limit, and a move whose page-table allocation fails part-way.
#include "vm_calls.h"

#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/pgtable.h>
#include <vorel/syscalls.h>

#include <string>
#include <vector>

using namespace vorel;
using namespace vm_calls;

namespace {

constexpr unsigned long A = 0x10000000, D = 0x20000000;

using mremap_env = env;

long remap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
           unsigned long new_addr = 0)
{
    return sys_mremap(addr, old_len, new_len, flags, new_addr);
}

// The frame each page of [addr, addr + len) maps (0 where none).
std::vector<unsigned long> frames(user_mm &u, unsigned long addr, unsigned long len)
{
    std::vector<unsigned long> out;
    for (unsigned long a = addr; a < addr + len; a += PS)
        out.push_back(pte_present(u.pte(a)) ? pte_pfn(u.pte(a)) : 0);
    return out;
}

// Each page of [at, at + len) holds the word touch() stored in the page it came from.
void expect_words(user_mm &u, unsigned long at, unsigned long from, unsigned long len)
{
    for (unsigned long off = 0; off < len; off += PS) {
        auto *p = static_cast<u32 *>(u.page_of(at + off));
        ASSERT_NE(p, nullptr) << std::hex << at + off;
        EXPECT_EQ(p[0], u32(from + off) ^ 0x5a5a0000) << std::hex << at + off;
    }
}

TEST_F(mremap_env, mremap_refuses_bad_arguments_and_leaves_the_mapping_alone)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    struct mremap_case {
        const char *what;
        unsigned long addr, old_len, new_len, flags, new_addr;
        long result;
    } cases[] = {
        {"new length 0", A, PS, 0, 0, 0, -EINVAL},
        {"flags 0x8", A, PS, PS, 0x8, 0, -EINVAL},
        {"MREMAP_TO_FIXED without MREMAP_MAY_MOVE", A, PS, PS, MREMAP_TO_FIXED, D, -EINVAL},
        {"overlapping ranges", A, 2 * PS, 2 * PS, MREMAP_MAY_MOVE | MREMAP_TO_FIXED, A + PS, -EINVAL},
        {"an unaligned address", A + 1, PS, PS, 0, 0, -EINVAL},
        {"an unaligned new address", A, PS, PS, MREMAP_MAY_MOVE | MREMAP_TO_FIXED, D + 1, -EINVAL},
        {"a new range past the user space", A, PS, 2 * PS, MREMAP_MAY_MOVE | MREMAP_TO_FIXED, 0xafbff000, -EINVAL},
        {"MREMAP_KEEP_OLD with another length", A, PS, 2 * PS, MREMAP_MAY_MOVE | MREMAP_KEEP_OLD, D, -EINVAL},
        {"a new length past the user space", A, PS, 0xafc01000, MREMAP_MAY_MOVE, 0, -EINVAL},
        {"an old length that rounds past 2^32", A, 0xfffff001, PS, MREMAP_MAY_MOVE, 0, -EINVAL},
        {"nothing mapped", 0x30000000, PS, 2 * PS, MREMAP_MAY_MOVE, 0, -EFAULT},
        {"a kernel address", 0xc0000000, PS, 2 * PS, MREMAP_MAY_MOVE, 0, -EFAULT},
        {"an old length beyond the area", A, 3 * PS, 4 * PS, MREMAP_MAY_MOVE, 0, -EFAULT},
        {"the same length", A, 2 * PS, 2 * PS, 0, 0, long(A)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(remap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.result) << c.what;
        EXPECT_EQ(view(u, A).start, A) << c.what;
        EXPECT_EQ(view(u, A).end, A + 2 * PS) << c.what;
        EXPECT_EQ(u.mm.map_count, 1) << c.what;
    }
}

TEST_F(mremap_env, growing_keeps_the_address_in_a_free_gap_and_moves_with_the_pages_past_a_neighbour)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    touch(u, A, 2 * PS);
    unsigned long vm0 = u.mm.total_vm;
    EXPECT_EQ(remap(A, 2 * PS, 4 * PS, 0), long(A));
    EXPECT_EQ(view(u, A).end, A + 4 * PS);
    EXPECT_EQ(u.mm.total_vm, vm0 + 2);
    // A neighbour in the way.
    ASSERT_EQ(map(A + 4 * PS, PS, PROT_READ), long(A + 4 * PS));
    EXPECT_EQ(remap(A, 4 * PS, 6 * PS, 0), -ENOMEM);
    EXPECT_EQ(view(u, A).end, A + 4 * PS);
    std::vector<unsigned long> before = frames(u, A, 2 * PS);
    long to = remap(A, 4 * PS, 6 * PS, MREMAP_MAY_MOVE);
    ASSERT_GT(to, 0);
    ASSERT_NE(to, long(A));
    unsigned long n = static_cast<unsigned long>(to);
    EXPECT_EQ(view(u, n).start, n);
    EXPECT_EQ(view(u, n).end, n + 6 * PS);
    EXPECT_EQ(area_at(u, A), nullptr);
    // The same frames at the new place: the entries moved, nothing was copied.
    EXPECT_EQ(frames(u, n, 2 * PS), before);
    expect_words(u, n, A, 2 * PS);
    EXPECT_EQ(u.mm.total_vm, vm0 + 4 + 1);
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 2);
}

TEST_F(mremap_env, shrinking_keeps_the_address_and_frees_the_tail)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 4 * PS, PRW), long(A));
    touch(u, A, 4 * PS);
    s64 c0 = vm_memory_committed();
    EXPECT_EQ(remap(A, 4 * PS, 2 * PS, 0), long(A));
    EXPECT_EQ(view(u, A).end, A + 2 * PS);
    EXPECT_EQ(area_at(u, A + 2 * PS), nullptr);
    EXPECT_FALSE(pte_present(u.pte(A + 2 * PS)));
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 2);
    EXPECT_EQ(vm_memory_committed(), c0 - 2);
    expect_words(u, A, A, 2 * PS);
}

// A shared area whose fault operation serves pages of its own by page offset.
page *shared_pages[2];
vm_fault_t serve_shared(vm_fault *vmf)
{
    if (vmf->pgoff >= 2)
        return VM_FAULT_BUS_ERROR;
    get_page(shared_pages[vmf->pgoff]);
    vmf->page = shared_pages[vmf->pgoff];
    return 0;
}

TEST_F(mremap_env, old_length_0_duplicates_a_shared_mapping_and_refuses_a_private_one_with_a_warning)
{
    for (page *&p : shared_pages)
        ASSERT_NE(p = alloc_page(GFP_KERNEL), nullptr);
    vm_operations_struct ops{};
    ops.fault = serve_shared;
    {
        user_mm u;
        u.use();
        ASSERT_NE(u.add(A, A + 2 * PS, VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE, &ops),
                  nullptr);
        ASSERT_EQ(u.fault(A + PS, FAULT_READ), 0u);
        long dup = remap(A + PS, 0, PS, MREMAP_MAY_MOVE);
        ASSERT_GT(dup, 0);
        unsigned long d = static_cast<unsigned long>(dup);
        EXPECT_NE(d, A + PS);
        EXPECT_EQ(u.mm.map_count, 2);
        EXPECT_EQ(view(u, A).end, A + 2 * PS); // the original stays whole
        EXPECT_EQ(area_at(u, d)->pgoff, 1u);
        ASSERT_EQ(u.fault(d, FAULT_READ), 0u);
        EXPECT_EQ(pte_pfn(u.pte(d)), page_to_pfn(shared_pages[1]));
        EXPECT_EQ(pte_pfn(u.pte(A + PS)), page_to_pfn(shared_pages[1]));

        // A private mapping has nothing to share: refused, with a warning printed once.
        ASSERT_EQ(map(D, PS, PRW), long(D));
        test_log::clear();
        EXPECT_EQ(remap(D, 0, PS, MREMAP_MAY_MOVE), -EINVAL);
        EXPECT_EQ(remap(D, 0, PS, MREMAP_MAY_MOVE), -EINVAL);
        std::string log = test_log::plain();
        const std::string warning = std::string(current->comm) + " (" + std::to_string(current->pid) +
                                    "): attempted to duplicate a private mapping with mremap.  This is not supported.\n";
        size_t at = log.find(warning);
        EXPECT_NE(at, std::string::npos) << log;
        if (at != std::string::npos)
            EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "printed once";
        EXPECT_EQ(u.mm.map_count, 3);
    }
    for (page *p : shared_pages)
        __free_page(p);
}

TEST_F(mremap_env, keep_old_leaves_the_old_range_mapped_and_empty)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 2 * PS, PRW, ANON_FIXED | MAP_LOCK_PAGES), long(A));
    touch(u, A, 2 * PS);
    EXPECT_EQ(u.mm.locked_vm, 2u);
    std::vector<unsigned long> before = frames(u, A, 2 * PS);
    long to = remap(A, 2 * PS, 2 * PS, MREMAP_MAY_MOVE | MREMAP_KEEP_OLD);
    ASSERT_GT(to, 0);
    unsigned long n = static_cast<unsigned long>(to);
    EXPECT_EQ(frames(u, n, 2 * PS), before);
    expect_words(u, n, A, 2 * PS);
    EXPECT_NE(view(u, n).flags & VM_LOCKED, 0u);
    // The old range: still an area, no longer locked, without entries.
    EXPECT_EQ(view(u, A).start, A);
    EXPECT_EQ(view(u, A).end, A + 2 * PS);
    EXPECT_EQ(view(u, A).flags & VM_LOCKED_MASK, 0u);
    EXPECT_FALSE(pte_present(u.pte(A)));
    EXPECT_EQ(u.mm.locked_vm, 2u);
    // Touching it faults in fresh zero-filled pages, which VmLck does not count.
    ASSERT_EQ(u.fault(A, FAULT_READ), 0u);
    EXPECT_EQ(pte_pfn(u.pte(A)), zero_pfn);
    ASSERT_EQ(u.fault(A + PS, FAULT_WRITE), 0u);
    EXPECT_EQ(static_cast<u32 *>(u.page_of(A + PS))[0], 0u);
    EXPECT_EQ(u.mm.locked_vm, 2u);
}

TEST_F(mremap_env, within_4_of_the_area_limit_every_mremap_fails_with_enomem)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, 2 * PS, PRW), long(A));
    sysctl_max_map_count = u.mm.map_count + 3;
    EXPECT_EQ(remap(A, 2 * PS, PS, 0), -ENOMEM);
    EXPECT_EQ(remap(A, 2 * PS, 2 * PS, 0), -ENOMEM);
    EXPECT_EQ(remap(A, 2 * PS, 4 * PS, MREMAP_MAY_MOVE), -ENOMEM);
    EXPECT_EQ(view(u, A).end, A + 2 * PS);
    sysctl_max_map_count = u.mm.map_count + 4;
    EXPECT_EQ(remap(A, 2 * PS, PS, 0), long(A));
}

TEST_F(mremap_env, a_fixed_move_of_two_areas_keeps_the_hole_between_them)
{
    user_mm u;
    u.use();
    ASSERT_EQ(map(A, PS, PRW), long(A));
    ASSERT_EQ(map(A + 2 * PS, 2 * PS, PROT_READ), long(A + 2 * PS));
    touch(u, A, PS);
    ASSERT_EQ(u.fault(A + 3 * PS, FAULT_READ), 0u);
    // What the destination parts cover is replaced; the destination's hole is left alone.
    ASSERT_EQ(map(D, PS, PROT_READ), long(D));
    std::vector<unsigned long> before = frames(u, A, 4 * PS);
    EXPECT_EQ(remap(A, 4 * PS, 4 * PS, MREMAP_MAY_MOVE | MREMAP_TO_FIXED, D), long(D));
    EXPECT_EQ(view(u, D).start, D);
    EXPECT_EQ(view(u, D).end, D + PS);
    EXPECT_EQ(view(u, D).flags & VM_ACCESS_FLAGS, VM_READ | VM_WRITE);
    EXPECT_EQ(area_at(u, D + PS), nullptr); // the hole
    EXPECT_EQ(view(u, D + 2 * PS).start, D + 2 * PS);
    EXPECT_EQ(view(u, D + 2 * PS).end, D + 4 * PS);
    EXPECT_EQ(view(u, D + 2 * PS).flags & VM_ACCESS_FLAGS, VM_READ);
    EXPECT_EQ(frames(u, D, 4 * PS), before);
    expect_words(u, D, A, PS);
    mmap_read_lock(&u.mm);
    EXPECT_EQ(find_vma_intersection(&u.mm, A, A + 4 * PS), nullptr);
    mmap_read_unlock(&u.mm);
    EXPECT_EQ(u.mm.map_count, 2);
}

TEST_F(mremap_env, a_page_table_allocation_failing_mid_move_moves_the_entries_back)
{
    user_mm u;
    u.use();
    // Two pages on either side of a 4 MiB boundary, moved to a place with no page tables.
    const unsigned long src = 0x10400000 - PS, dst = 0x20400000 - PS;
    ASSERT_EQ(map(src, 2 * PS, PRW), long(src));
    touch(u, src, 2 * PS);
    std::vector<unsigned long> before = frames(u, src, 2 * PS);
    s64 c0 = vm_memory_committed();
    int count0 = u.mm.map_count;
    // The first destination table is had (the move's first page allocation), the second is
    // not: the first chunk has moved when the second fails.
    hosted_alloc_faults.fail_pages_after = 2;
    long r = remap(src, 2 * PS, 2 * PS, MREMAP_MAY_MOVE | MREMAP_TO_FIXED, dst);
    hosted_alloc_faults.fail_pages_after = 0;
    hosted_alloc_faults.fail_pages = false;
    EXPECT_EQ(r, -ENOMEM);
    // The destination, its first chunk's entries moved back, went with the new area.
    EXPECT_FALSE(pte_present(u.pte(dst)));
    EXPECT_EQ(frames(u, src, 2 * PS), before);
    expect_words(u, src, src, 2 * PS);
    EXPECT_EQ(view(u, src).start, src);
    EXPECT_EQ(view(u, src).end, src + 2 * PS);
    EXPECT_EQ(area_at(u, dst), nullptr);
    EXPECT_EQ(u.mm.map_count, count0);
    EXPECT_EQ(vm_memory_committed(), c0);
}

} // namespace
