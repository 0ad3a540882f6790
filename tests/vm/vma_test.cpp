// The area layer against outside references: the lookups over random links and removals beside a
// std::map model, the lock assertion, the page counters by flags, the protection rules, the file
// links and their batch, closing, the checks of insert_vm_struct, the all-locks operation, the
// reserves and the tunables.
#include <tests/sched/sched_env.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/rmap.h>
#include <vorel/sprintf.h>
#include <vorel/sysctl.h>
#include <vorel/vmstat.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

// The fixture has no state beyond the booted kernel: SetUp calls test_kernel::boot() before each
// test body. The tests still write to kernel globals such as the sysctl values, so a test that
// changes one has to put it back itself.
struct vma_env : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// A private area's flags: VM_SHARED is absent, so areas made with RW are left out of a mapping's
// i_mmap_writable count.
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

// A file of the tests' own: an open-file record whose page cache is a bare mapping.
struct test_file {
    address_space mapping{};
    struct file f{};
    test_file()
    {
        // The zeroed mapping is not enough: linking and unlinking an area takes i_mmap_rwsem, so
        // the locks are set up before the file is handed out. Nothing else is filled in, which
        // also makes this a file without a writing-back device for the write-notification cases.
        init_rwsem(&mapping.i_mmap_rwsem);
        init_rwsem(&mapping.invalidate_lock);
        f.f_mapping = &mapping;
    }
    int areas_in_tree()
    {
        int n = 0;
        vm_area_struct *v;
        // The range 0 to ~0ul covers all page offsets, so the count takes in all areas linked to
        // the mapping, wherever they start in the file.
        vma_interval_tree_foreach(v, &mapping.i_mmap, 0, ~0ul) n++;
        return n;
    }
};

// An area of the file, linked with vma_link (mmap lock held for writing).
vm_area_struct *file_area(user_mm &u, test_file &tf, unsigned long start, unsigned long end, unsigned long flags,
                          unsigned long pgoff = 0)
{
    // The area stays in the address space's tree and in tf's mapping after the return, so tf has
    // to outlive u. Callers declare the test_file before the user_mm, because locals are destroyed
    // in reverse order and u's unmapping still reaches into the mapping.
    vm_area_struct *vma = vm_area_alloc(&u.mm);
    vma->start = start;
    vma->end = end;
    vma->flags = flags;
    vma->pgoff = pgoff;
    vma->file = get_file(&tf.f);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(vma_link(&u.mm, vma), 0);
    mmap_write_unlock(&u.mm);
    return vma;
}

// ---- Lookups ------------------------------------------------------------------------------

// Areas of 1-4 pages on a grid of 8 pages are linked and removed at random; after each step the
// lookups answer as the map of start -> end says.
TEST_F(vma_env, lookups_agree_with_a_map_over_random_links_and_removals)
{
    // The seed is fixed, so a failing step number reproduces the same sequence of links and
    // removals.
    const unsigned seed = 79;
    std::mt19937 rng(seed);
    user_mm u;
    std::map<unsigned long, unsigned long> model; // start -> end
    // Starts fall 0-3 pages into a slot and lengths are 1-4 pages, so an area ends at most 7 pages
    // into its 8-page slot. Areas of different slots therefore neither touch nor overlap; both
    // happen only inside one slot, for example pages 0-2 against a new area starting at page 1.
    constexpr unsigned long BASE = 0x10000000, SLOTS = 64, SLOT = 8 * PAGE_SIZE;
    // The map is ordered by start and its areas are disjoint, so their ends ascend too and the
    // first end above addr belongs to the lowest match. The pair {0, 0} can mean "none" because no
    // area starts at 0.
    auto model_find = [&](unsigned long addr) -> std::pair<unsigned long, unsigned long> {
        for (auto &[s, e] : model)
            if (e > addr)
                return {s, e};
        return {0, 0};
    };
    for (int step = 0; step < 600; step++) {
        unsigned long slot = rng() % SLOTS;
        unsigned long start = BASE + slot * SLOT + (rng() % 4) * PAGE_SIZE;
        // Two draws out of three try to add an area. The third, or a start that is already taken,
        // removes a random area instead, and does nothing if the model is empty.
        if (rng() % 3 && !model.count(start)) {
            unsigned long end = start + (1 + rng() % 4) * PAGE_SIZE;
            // Overlaps are refused, as the model says.
            bool overlaps = false;
            // Both ranges are half-open, so an area ending exactly at start is no overlap and the
            // link must succeed.
            for (auto &[s, e] : model)
                overlaps |= s < end && start < e;
            vm_area_struct *vma = u.add(start, end, RW);
            ASSERT_EQ(vma == nullptr, overlaps) << "seed " << seed << " step " << step;
            if (vma)
                model[start] = end;
        } else if (!model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            mmap_write_lock(&u.mm);
            // The range is exactly one whole area, so nothing is split and map_count must fall by
            // one, matching the single erase from the model.
            ASSERT_EQ(do_munmap(&u.mm, it->first, it->second - it->first, nullptr), 0);
            mmap_write_unlock(&u.mm);
            model.erase(it);
        }
        ASSERT_EQ(u.mm.map_count, int(model.size())) << "step " << step;
        mmap_read_lock(&u.mm);
        for (int q = 0; q < 20; q++) {
            // Addresses run from one slot below the grid to one slot above it, so queries before
            // the first area and after the last occur as well. They are not page-aligned, which
            // also tests addresses in the middle of a page.
            unsigned long addr = BASE - SLOT + rng() % ((SLOTS + 2) * SLOT);
            auto [fs, fe] = model_find(addr);
            vm_area_struct *v = find_vma(&u.mm, addr);
            ASSERT_EQ(v ? v->start : 0, fs) << "find_vma " << std::hex << addr << " step " << std::dec << step;
            if (v)
                ASSERT_EQ(v->end, fe);
            // The intersection of [addr, addr + len).
            unsigned long len = (1 + rng() % 16) * PAGE_SIZE;
            unsigned long want = 0;
            // The walk goes upward and stops at the first hit, because the lookup must return the
            // lowest area that meets the range when several do.
            for (auto &[s, e] : model)
                if (s < addr + len && addr < e) {
                    want = s;
                    break;
                }
            v = find_vma_intersection(&u.mm, addr, addr + len);
            ASSERT_EQ(v ? v->start : 0, want) << "intersection " << std::hex << addr;
            // The area containing addr or above, and the one below addr.
            vm_area_struct *prev = reinterpret_cast<vm_area_struct *>(1);
            v = find_vma_prev(&u.mm, addr, &prev);
            ASSERT_EQ(v ? v->start : 0, fs);
            unsigned long below = 0; // the last area ending at or below addr
            // There is no break here: each later match replaces the earlier one, leaving the
            // highest area that ends at or below addr. If addr lies inside an area, this is the
            // area before that one.
            for (auto &[s, e] : model)
                if (e <= addr)
                    below = s;
            ASSERT_EQ(prev ? prev->start : 0, below) << "prev of " << std::hex << addr;
            // From a gap, next_rewind gives the areas on both sides and stays on the gap.
            if (!(fs && fs <= addr)) {
                VMA_ITERATOR(vmi, &u.mm, addr);
                // The load places the iterator on the gap containing addr, and the next call
                // starts from that position. Null is the expected answer, since no area covers
                // addr.
                EXPECT_EQ(vma_iter_load(&vmi), nullptr);
                vm_area_struct *p2 = reinterpret_cast<vm_area_struct *>(1);
                vm_area_struct *n2 = vma_iter_next_rewind(&vmi, &p2);
                ASSERT_EQ(n2 ? n2->start : 0, fs);
                ASSERT_EQ(p2 ? p2->start : 0, below);
                // The gap begins where the lower area ends, or at 0 if there is none. Indexing the
                // model here cannot insert an entry, as below was read from it as a key.
                unsigned long gap_start = below ? model[below] : 0;
                unsigned long gap_end = fs ? fs : 0;
                ASSERT_EQ(vma_iter_addr(&vmi), gap_start) << std::hex << addr;
                ASSERT_EQ(vma_iter_end(&vmi), gap_end) << std::hex << addr; // 0: to the top
            }
        }
        mmap_read_unlock(&u.mm);
    }
}

TEST_F(vma_env, next_rewind_between_touching_areas_stops_on_the_next)
{
    user_mm u;
    vm_area_struct *a = u.add(0x10000000, 0x10002000, RW);
    vm_area_struct *b = u.add(0x10002000, 0x10003000, VM_READ);
    ASSERT_TRUE(a && b);
    mmap_read_lock(&u.mm);
    // Unlike the gap case above, a ends where b begins at 0x10002000. There is no gap to rewind
    // to, so the iterator must stay on b and report b's own range.
    VMA_ITERATOR(vmi, &u.mm, 0x10000000);
    EXPECT_EQ(vma_iter_load(&vmi), a);
    vm_area_struct *prev = nullptr;
    EXPECT_EQ(vma_iter_next_rewind(&vmi, &prev), b);
    EXPECT_EQ(prev, a);
    EXPECT_EQ(vma_iter_addr(&vmi), 0x10002000u);
    EXPECT_EQ(vma_iter_end(&vmi), 0x10003000u);
    // The iterator steps over the areas in order.
    VMA_ITERATOR(all, &u.mm, 0);
    vm_area_struct *v;
    std::vector<vm_area_struct *> seen;
    // The loop runs until the iterator has passed the last area. The vma_prev calls below depend
    // on that position: the first returns b, the second a, and the third finds nothing further
    // down.
    for_each_vma(all, v) seen.push_back(v);
    EXPECT_EQ(seen, (std::vector<vm_area_struct *>{a, b}));
    EXPECT_EQ(vma_prev(&all), b);
    EXPECT_EQ(vma_prev(&all), a);
    EXPECT_EQ(vma_prev(&all), nullptr);
    mmap_read_unlock(&u.mm);
}

TEST_F(vma_env, a_lookup_without_the_mmap_lock_warns)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10001000, RW), nullptr);
    // The lambdas capture nothing, so they convert to plain function pointers and three lookups
    // with different signatures can share one table.
    struct lookup_case {
        const char *name;
        vm_area_struct *(*fn)(mm_struct *);
    } cases[] = {
        {"find_vma", [](mm_struct *mm) { return find_vma(mm, 0x10000000); }},
        {"find_vma_intersection", [](mm_struct *mm) { return find_vma_intersection(mm, 0, 0x10001000); }},
        {"find_vma_prev",
         [](mm_struct *mm) {
             vm_area_struct *prev;
             return find_vma_prev(mm, 0x10000000, &prev);
         }},
    };
    for (const auto &c : cases) {
        warn_capture w;
        // The missing lock brings a warning, not a failure: the lookup must still return the area.
        EXPECT_NE(c.fn(&u.mm), nullptr) << c.name;
        EXPECT_EQ(warn_capture::traps, 1) << c.name << ": no lock";
        // A new capture starts the trap count again from zero, so the check for 0 further down
        // covers just the two calls made under a lock.
        warn_capture again;
        mmap_read_lock(&u.mm);
        EXPECT_NE(c.fn(&u.mm), nullptr) << c.name;
        mmap_read_unlock(&u.mm);
        mmap_write_lock(&u.mm);
        EXPECT_NE(c.fn(&u.mm), nullptr) << c.name;
        mmap_write_unlock(&u.mm);
        EXPECT_EQ(warn_capture::traps, 0) << c.name << ": read or write lock";
    }
}

// ---- Counters and protection --------------------------------------------------------------

TEST_F(vma_env, page_totals_follow_the_flags_first_matching_rule)
{
    // One class at most gets the pages, and the order of the rules decides which. Flags 0x106 are
    // executable, writable and stack at once, yet the three pages go to stack alone. Shared
    // writable pages fit no class and show up just in the total.
    struct stat_case {
        unsigned long flags;
        unsigned long exec, stack, data;
    } cases[] = {
        {0x4, 3, 0, 0},   // executable, not writable: VmExe
        {0x104, 0, 3, 0}, // executable stack: VmStk
        {0x2, 0, 0, 3},   // private writable: VmData
        {0xa, 0, 0, 0},   // shared writable: VmSize only
        {0x106, 0, 3, 0}, // a writable stack is a stack
        {0x6, 0, 0, 3},   // writable and executable: data
    };
    for (const auto &c : cases) {
        mm_struct mm{};
        vm_stat_account(&mm, c.flags, 3);
        EXPECT_EQ(mm.total_vm, 3u) << std::hex << c.flags;
        EXPECT_EQ(mm.exec_vm, c.exec) << std::hex << c.flags;
        EXPECT_EQ(mm.stack_vm, c.stack) << std::hex << c.flags;
        EXPECT_EQ(mm.data_vm, c.data) << std::hex << c.flags;
        // Unmapping accounts a negative page count through the same rules. With the same flags it
        // must pick the same counter, so 3 and then -3 leave all four at zero.
        vm_stat_account(&mm, c.flags, -3);
        EXPECT_EQ(mm.total_vm + mm.exec_vm + mm.stack_vm + mm.data_vm, 0u) << std::hex << c.flags;
    }
}

TEST_F(vma_env, pgprot_modify_keeps_only_the_uncached_attributes)
{
    // The caching bits are those in the mask 0x78. If the old word's caching bits are 0x28 or
    // 0x20, they replace the new word's: 0x715 without 0x78 is 0x705, and with 0x28 added it is
    // 0x72d. For other old values the new word passes unchanged.
    struct prot_case {
        u32 old, fresh, want;
    } cases[] = {
        {0x28, 0x715, 0x72d}, // uncached and guarded, in place of coherent
        {0x20, 0x715, 0x725}, // uncached
        {0x08, 0x715, 0x715}, // guarded alone: not kept
        {0x10, 0x76d, 0x76d}, // coherent: the new word as it is
        {0x68, 0x715, 0x715}, // write-through with them: not one of the two
        {0x20, 0x17d, 0x125}, // the new word's own caching bits give way
    };
    for (const auto &c : cases)
        EXPECT_EQ(pgprot_modify(c.old, c.fresh), c.want) << std::hex << c.old << " " << c.fresh;
}

vm_fault_t no_fault(vm_fault *) { return 0; }
// Each table sets a single hook, so a case in the next test can tell which one caused the answer.
// plain_ops has a fault handler but no write hook.
constexpr vm_operations_struct mkwrite_ops = {.page_mkwrite = no_fault};
constexpr vm_operations_struct pfn_mkwrite_ops = {.pfn_mkwrite = no_fault};
constexpr vm_operations_struct plain_ops = {.fault = no_fault};

TEST_F(vma_env, write_notification_is_decided_step_by_step)
{
    constexpr unsigned long SHW = VM_SHARED | VM_WRITE | VM_READ | VM_MAYSHARE | VM_MAYWRITE | VM_MAYREAD;
    test_file tf;
    // The number in each name is the step that settles the case, and earlier steps win. An area
    // that is not both shared and writable is refused even with a hook; a write hook then accepts
    // it even with a protection of its own; only after that do the protection, the file and raw
    // frames count.
    struct notify_case {
        const char *step;
        unsigned long flags;
        const vm_operations_struct *ops;
        bool own_prot; // a protection the area's flags do not give
        bool with_file;
        bool want;
        bool dirty_tracking;
    } cases[] = {
        {"1: private writable", RW, &mkwrite_ops, false, true, false, false},
        {"1: shared read-only", VM_SHARED | VM_READ | VM_MAYSHARE, &mkwrite_ops, false, true, false, false},
        {"2: page_mkwrite", SHW, &mkwrite_ops, false, true, true, true},
        {"2: pfn_mkwrite", SHW, &pfn_mkwrite_ops, false, false, true, true},
        {"2: a write hook wins over a protection of its own", SHW, &mkwrite_ops, true, false, true, true},
        {"3: a protection of its own opts out", SHW, &plain_ops, true, true, false, false},
        {"4: a file without a writing-back device", SHW, &plain_ops, false, true, false, false},
        {"4: raw frames", SHW | VM_PFNMAP, &plain_ops, false, true, false, false},
    };
    for (const auto &c : cases) {
        vm_area_struct v{};
        v.flags = c.flags;
        v.ops = c.ops;
        v.file = c.with_file ? &tf.f : nullptr;
        u32 prot = vm_get_page_prot(c.flags);
        if (c.own_prot)
            prot ^= _PAGE_EXEC;
        EXPECT_EQ(vma_wants_writenotify(&v, prot), c.want) << c.step;
        EXPECT_EQ(vma_needs_dirty_tracking(&v), c.dirty_tracking) << c.step;
    }
    // A shared writable area with a write hook gets the read-only protection of its private
    // flags; the caching attributes stay.
    vm_area_struct v{};
    v.flags = SHW;
    v.ops = &mkwrite_ops;
    v.page_prot = 0x28;
    vma_set_page_prot(&v);
    // The private flags give the base word, its caching bits (0x78) are cleared, and the old 0x28
    // is put in their place. With no write bit in the result, the first store faults and the write
    // hook gets its call.
    EXPECT_EQ(v.page_prot, (vm_get_page_prot(SHW & ~VM_SHARED) & ~0x78u) | 0x28);
    EXPECT_EQ(v.page_prot & _PAGE_RW, 0u);
    // With no write hook and no file, nothing asks for write notification, so the area gets the
    // protection of its full shared flags.
    v.ops = &plain_ops;
    v.page_prot = 0;
    vma_set_page_prot(&v);
    EXPECT_EQ(v.page_prot, 0x515u);
}

TEST_F(vma_env, the_flag_printer_names_each_area_flag)
{
    // Names come out in the printer's own order, not in the order of the expression: VM_LOCKED is
    // written last in its row but printed first. A bit with no name is appended as a hex number,
    // so no set flag is lost from the text.
    struct name_case {
        unsigned long flags;
        const char *text;
    } cases[] = {
        {VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, "read|write|mayread|maywrite"},
        {VM_GROWSDOWN | VM_ACCOUNT | VM_NORESERVE, "growsdown|account|noreserve"},
        {VM_PFNMAP | VM_MAYBE_GUARD | VM_IO | VM_DONTEXPAND, "pfnmap|maybe_guard|io|dontexpand"},
        {VM_DROPPABLE | VM_WIPEONFORK | VM_DONTDUMP | VM_MIXEDMAP, "arch_1|wipeonfork|dontdump|mixedmap"},
        {VM_SEQ_READ | VM_RAND_READ | VM_LOCKONFAULT | VM_LOCKED, "locked|seqread|randread|lockonfault"},
        {VM_SYNC | VM_MERGEABLE | 0x08000000, "sync|mergeable|0x8000000"}, // the bit without a meaning
    };
    for (const auto &c : cases) {
        char buf[128];
        vorel::snprintf(buf, sizeof(buf), "%pGv", &c.flags);
        EXPECT_STREQ(buf, c.text) << std::hex << c.flags;
    }
}

// ---- Life of an area ----------------------------------------------------------------------

struct close_log {
    // The close hook receives only the area, so the count has to live outside the test body. It is
    // static and keeps its value, which is why the test resets it first.
    static inline int closes;
};
void count_close(vm_area_struct *) { close_log::closes++; }
constexpr vm_operations_struct closing_ops = {.close = count_close};

TEST_F(vma_env, close_runs_once_and_a_copy_starts_with_an_empty_chain)
{
    close_log::closes = 0;
    mm_struct mm{};
    vm_area_struct *v = vm_area_alloc(&mm);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->mm, &mm);
    EXPECT_EQ(v->ops, &vma_dummy_vm_ops);
    EXPECT_TRUE(list_empty(&v->anon_chain));
    v->ops = &closing_ops;
    v->start = 0x1000;
    v->end = 0x3000;
    v->pgoff = 7;
    v->private_data = &mm;
    atomic_set(&v->ra_info, 5);
    v->shared_last = 99;
    // The copy takes over the fields, including ops and private_data, but not the chain. A list
    // head copied as it stands would still point into v's list, so the copy's head must point to
    // itself.
    vm_area_struct *d = vm_area_dup(v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->start, 0x1000u);
    EXPECT_EQ(d->end, 0x3000u);
    EXPECT_EQ(d->pgoff, 7u);
    EXPECT_EQ(d->ops, &closing_ops);
    EXPECT_EQ(d->private_data, &mm);
    EXPECT_EQ(atomic_read(&d->ra_info), 5);
    EXPECT_EQ(d->shared_last, 99u);
    EXPECT_TRUE(list_empty(&d->anon_chain));
    EXPECT_EQ(d->anon_chain.next, &d->anon_chain);
    vma_close(v);
    // The first close calls the hook and then swaps ops for vma_dummy_vm_ops, so the second finds
    // no hook to run. The later remove_vma(v) relies on the same swap and leaves the count at 2.
    vma_close(v);
    EXPECT_EQ(close_log::closes, 1);
    EXPECT_EQ(v->ops, &vma_dummy_vm_ops);
    // The copy was made before v was closed and has its own ops pointer, so it still carries
    // closing_ops and its hook runs once as well.
    remove_vma(d); // closes the copy
    EXPECT_EQ(close_log::closes, 2);
    remove_vma(v);
    EXPECT_EQ(close_log::closes, 2);
}

TEST_F(vma_env, insert_vm_struct_refuses_overlaps_and_refused_charges)
{
    user_mm u;
    ASSERT_NE(u.add(0x10000000, 0x10004000, RW), nullptr);
    int saved_policy = sysctl_overcommit_memory;
    struct insert_case {
        const char *what;
        // The second row reaches just one byte into the existing area, which is enough to be
        // refused. The two large rows span 0x60000 pages and overlap nothing, so only the charge
        // can refuse them. The last row begins exactly at the old end and must be accepted.
        unsigned long start, end, flags;
        int policy;
        int want;
    } cases[] = {
        {"overlapping the end", 0x10003000, 0x10005000, RW | VM_ACCOUNT, OVERCOMMIT_ALWAYS, -ENOMEM},
        {"overlapping the start", 0x0ffff000, 0x10000001, RW, OVERCOMMIT_ALWAYS, -ENOMEM},
        {"inside", 0x10001000, 0x10002000, RW, OVERCOMMIT_ALWAYS, -ENOMEM},
        {"a charge beyond the strict limit", 0x20000000, 0x80000000, RW | VM_ACCOUNT, OVERCOMMIT_NEVER, -ENOMEM},
        {"a charge beyond all memory", 0x20000000, 0x80000000, RW | VM_ACCOUNT, OVERCOMMIT_GUESS, -ENOMEM},
        {"touching the end", 0x10004000, 0x10005000, RW | VM_ACCOUNT, OVERCOMMIT_ALWAYS, 0},
    };
    for (const auto &c : cases) {
        sysctl_overcommit_memory = c.policy;
        s64 committed = vm_memory_committed();
        vm_area_struct *v = vm_area_alloc(&u.mm);
        v->start = c.start;
        v->end = c.end;
        v->flags = c.flags;
        // A new area starts with vma_dummy_vm_ops, so it has to be marked anonymous explicitly.
        // For such an area the insertion sets pgoff from the address: 0x10004000 gives 0x10004.
        vma_set_anonymous(v);
        mmap_write_lock(&u.mm);
        int err = insert_vm_struct(&u.mm, v);
        mmap_write_unlock(&u.mm);
        EXPECT_EQ(err, c.want) << c.what;
        if (err) {
            // A refused area still belongs to the caller, who frees it. After success the address
            // space owns it, and freeing it here would leave a dangling entry in the tree.
            vm_area_free(v);
            EXPECT_EQ(vm_memory_committed(), committed) << c.what << ": the charge is given back";
        } else {
            EXPECT_EQ(vm_memory_committed(), committed + s64(vma_pages(v))) << c.what;
            EXPECT_EQ(v->pgoff, c.start >> PAGE_SHIFT) << c.what;
        }
    }
    // The policy is global, and a strict setting left behind could make later tests fail to map
    // memory.
    sysctl_overcommit_memory = saved_policy;
    EXPECT_EQ(u.mm.map_count, 2);
}

TEST_F(vma_env, only_shared_may_write_areas_count_in_i_mmap_writable)
{
    // VM_SHARED and VM_MAYWRITE must both be set. VM_WRITE makes no difference, since an area that
    // may write can be made writable later, and VM_MAYSHARE does not stand in for VM_SHARED.
    struct link_case {
        const char *what;
        unsigned long flags;
        int writable;
    } cases[] = {
        {"shared, may write", VM_SHARED | VM_MAYWRITE | VM_MAYREAD | VM_READ, 1},
        {"shared writable", VM_SHARED | VM_MAYSHARE | VM_WRITE | VM_MAYWRITE | VM_READ, 1},
        {"private writable", RW, 0},
        {"shared read-only", VM_SHARED | VM_MAYSHARE | VM_READ | VM_MAYREAD, 0},
        {"may write, not shared", VM_MAYWRITE | VM_MAYSHARE | VM_READ, 0},
    };
    for (const auto &c : cases) {
        test_file tf;
        user_mm u;
        vm_area_struct *v = file_area(u, tf, 0x10000000, 0x10003000, c.flags, 4);
        EXPECT_EQ(atomic_read(&tf.mapping.i_mmap_writable), c.writable) << c.what;
        EXPECT_EQ(tf.areas_in_tree(), 1) << c.what;
        // Three pages from file offset 4 cover offsets 4, 5 and 6. Offset 6 must find the area and
        // 7 must not, which fixes the last page as inclusive.
        EXPECT_EQ(vma_interval_tree_iter_first(&tf.mapping.i_mmap, 6, 6), v) << c.what;
        EXPECT_EQ(vma_interval_tree_iter_first(&tf.mapping.i_mmap, 7, 7), nullptr) << c.what;
        EXPECT_EQ(u.mm.map_count, 1) << c.what;
        mmap_write_lock(&u.mm);
        EXPECT_EQ(do_munmap(&u.mm, 0x10000000, 0x3000, nullptr), 0);
        mmap_write_unlock(&u.mm);
        EXPECT_EQ(atomic_read(&tf.mapping.i_mmap_writable), 0) << c.what;
        EXPECT_EQ(tf.areas_in_tree(), 0) << c.what;
    }
}

TEST_F(vma_env, a_split_file_area_keeps_both_pieces_in_its_mapping)
{
    test_file tf;
    user_mm u;
    // The area maps file pages 10-13. Removing its second page drops offset 11, leaving page 10 in
    // the lower piece and pages 12-13 in the upper one.
    file_area(u, tf, 0x10000000, 0x10004000, VM_SHARED | VM_MAYWRITE | VM_READ | VM_MAYREAD, 10);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(do_munmap(&u.mm, 0x10001000, 0x1000, nullptr), 0);
    mmap_write_unlock(&u.mm);
    EXPECT_EQ(tf.areas_in_tree(), 2);
    // Each piece is an area of its own and counts once, so the split must raise the count from 1
    // to 2 or a later unmapping would take it below zero.
    EXPECT_EQ(atomic_read(&tf.mapping.i_mmap_writable), 2);
    EXPECT_EQ(vma_interval_tree_iter_first(&tf.mapping.i_mmap, 11, 11), nullptr);
    vm_area_struct *lo = vma_interval_tree_iter_first(&tf.mapping.i_mmap, 10, 10);
    // Looking up page 13, the last one, shows that the upper piece kept its full length as well as
    // its new starting offset.
    vm_area_struct *hi = vma_interval_tree_iter_first(&tf.mapping.i_mmap, 13, 13);
    ASSERT_TRUE(lo && hi);
    EXPECT_EQ(lo->start, 0x10000000u);
    EXPECT_EQ(hi->start, 0x10002000u);
    EXPECT_EQ(hi->pgoff, 12u);
}

TEST_F(vma_env, the_unlink_batch_processes_eight_areas_of_one_file_at_a_time)
{
    test_file tf, other;
    user_mm u;
    std::vector<vm_area_struct *> v;
    for (int i = 0; i < 9; i++)
        v.push_back(file_area(u, tf, 0x10000000 + i * 0x10000, 0x10001000 + i * 0x10000, RW, i));
    vm_area_struct *o = file_area(u, other, 0x20000000, 0x20001000, RW, 0);
    vm_area_struct anon{};
    EXPECT_EQ(tf.areas_in_tree(), 9);
    unlink_vma_file_batch vb;
    unlink_file_vma_batch_init(&vb);
    unlink_file_vma_batch_add(&vb, &anon); // no file: ignored
    EXPECT_EQ(vb.count, 0);
    for (int i = 0; i < 8; i++)
        unlink_file_vma_batch_add(&vb, v[i]);
    // A full batch is not processed by the add that fills it. That happens on the next add, on an
    // area of another file, or in the final call.
    EXPECT_EQ(vb.count, 8);
    EXPECT_EQ(tf.areas_in_tree(), 9) << "eight wait in the batch";
    unlink_file_vma_batch_add(&vb, v[8]);
    EXPECT_EQ(tf.areas_in_tree(), 1) << "the ninth processed the eight first";
    EXPECT_EQ(vb.count, 1);
    // Another file's area processes the batch of the first.
    unlink_file_vma_batch_add(&vb, o);
    EXPECT_EQ(tf.areas_in_tree(), 0);
    EXPECT_EQ(other.areas_in_tree(), 1);
    // The final call unlinks whatever is still waiting. Without it, the last areas added would
    // stay in their mapping's tree.
    unlink_file_vma_batch_final(&vb);
    EXPECT_EQ(other.areas_in_tree(), 0);
    EXPECT_EQ(vb.count, 0);
    // The areas are still in the address space's tree: put them back in their mappings so that
    // the unmapping at the end unlinks them once more.
    for (vm_area_struct *a : v)
        vma_link_file(a, false);
    vma_link_file(o, false);
    EXPECT_EQ(tf.areas_in_tree(), 9);
}

// ---- Taking every lock --------------------------------------------------------------------

bool rwsem_write_held(rwsem *sem) { return atomic_read(&sem->count) & RWSEM_WRITER_LOCKED; }

TEST_F(vma_env, all_locks_lock_each_mapping_and_root_once)
{
    test_file tf;
    user_mm u;
    // Two areas share one mapping, so the walk over the areas meets the same lock twice. Taking it
    // a second time would wait forever on the caller itself, hence the AS_MM_ALL_LOCKS mark on a
    // mapping already taken.
    file_area(u, tf, 0x10000000, 0x10001000, RW, 0);
    file_area(u, tf, 0x10002000, 0x10003000, RW, 5);
    // Two anonymous areas in one family: one root, its chains in both.
    anon_vma root{};
    // A root is its own root and parent. The child points to it, so its lock is the root's rwsem,
    // and that is the only one set up here.
    root.root = root.parent = &root;
    init_rwsem(&root.rwsem);
    anon_vma child{};
    child.root = &root;
    child.parent = &root;
    vm_area_struct *a = u.add(0x30000000, 0x30001000, RW), *b = u.add(0x30002000, 0x30003000, RW);
    ASSERT_TRUE(a && b);
    anon_vma_chain chains[3] = {};
    // The chain goes on the area's list only, not into the anon_vma's tree. The root's tree stays
    // empty, which lets the test compare its node pointer directly with null later.
    auto link = [&](anon_vma_chain &c, vm_area_struct *v, anon_vma *av) {
        c.vma = v;
        c.anon_vma = av;
        list_add(&c.same_vma, &v->anon_chain);
        v->anon = av;
    };
    link(chains[0], a, &root);
    link(chains[1], b, &child);
    link(chains[2], b, &root);
    mmap_write_lock(&u.mm);
    ASSERT_EQ(mm_take_all_locks(&u.mm), 0);
    EXPECT_TRUE(rwsem_write_held(&tf.mapping.i_mmap_rwsem));
    EXPECT_TRUE(test_bit(AS_MM_ALL_LOCKS, &tf.mapping.as_flags));
    EXPECT_TRUE(rwsem_write_held(&root.rwsem));
    // The lowest bit of the tree's node pointer marks a root as locked; it is free because nodes
    // are aligned. Root is reached through three chains here but must be locked once, and the drop
    // has to clear the bit to make the pointer usable again.
    EXPECT_EQ(reinterpret_cast<unsigned long>(root.rb_root.root.node) & 1, 1u);
    mm_drop_all_locks(&u.mm);
    EXPECT_FALSE(rwsem_write_held(&tf.mapping.i_mmap_rwsem));
    EXPECT_FALSE(test_bit(AS_MM_ALL_LOCKS, &tf.mapping.as_flags));
    EXPECT_FALSE(rwsem_write_held(&root.rwsem));
    EXPECT_EQ(root.rb_root.root.node, nullptr);
    // Twice in a row: the marks were all cleared.
    ASSERT_EQ(mm_take_all_locks(&u.mm), 0);
    mm_drop_all_locks(&u.mm);
    mmap_write_unlock(&u.mm);
    // The chains and anon_vmas are locals declared after u, so they are gone before u is torn
    // down. The areas must let go of them first, or the teardown would follow pointers to dead
    // objects.
    for (vm_area_struct *v : {a, b}) {
        INIT_LIST_HEAD(&v->anon_chain);
        v->anon = nullptr;
    }
}

// A helper holds the mapping's i_mmap lock for reading, so the all-locks call of a second
// thread sleeps in pass 3 on the first file area.  Woken, the helper makes a signal pending for
// that thread and lets the lock go: the call takes it, meets the signal before the next area and
// gives everything back.  The test runs as the idle task, which gives way until both block.
struct all_locks_race {
    test_file tf;
    user_mm *u = nullptr;
    task_struct *taker = nullptr;
    // 1 is neither success nor -EINTR, so while it is still there the all-locks call has not
    // returned.
    int err = 1;
    bool held = false, released = false, done = false;
};

int hold_then_signal(void *arg)
{
    auto *r = static_cast<all_locks_race *>(arg);
    i_mmap_lock_read(&r->tf.mapping);
    r->held = true;
    // The state is set before schedule() so that the task really sleeps, still holding the read
    // lock, until the test's wake_up_process.
    WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
    schedule();
    // The signal has to be pending before the lock is released. In the other order the taker could
    // get the lock and pass the next area before seeing any signal.
    set_tsk_thread_flag(r->taker, tif_sigpending);
    i_mmap_unlock_read(&r->tf.mapping);
    r->released = true;
    sched_test::park_for_good();
}

int take_all(void *arg)
{
    auto *r = static_cast<all_locks_race *>(arg);
    mmap_write_lock(&r->u->mm);
    r->err = mm_take_all_locks(&r->u->mm);
    // A flag left pending would stop the second call with -EINTR as well, and that call is the
    // check that all locks and marks were given back.
    clear_thread_flag(tif_sigpending);
    // Nothing was left held: the next call takes everything.
    if (r->err == -EINTR && mm_take_all_locks(&r->u->mm) == 0)
        mm_drop_all_locks(&r->u->mm);
    mmap_write_unlock(&r->u->mm);
    r->done = true;
    sched_test::park_for_good();
}

TEST_F(vma_env, a_signal_part_way_through_the_all_locks_call_gives_back_what_it_took)
{
    // schedule_preempt_disabled expects to be entered with preemption disabled once and returns in
    // the same state.
    preempt_count_set(1);
    local_irq_enable();
    all_locks_race r;
    user_mm u;
    r.u = &u;
    file_area(u, r.tf, 0x10000000, 0x10001000, RW, 0);
    // The signal is checked before each area, so a second one is needed. With the file area alone,
    // there would be no check left after its lock was taken.
    u.add(0x10002000, 0x10003000, RW);
    task_struct *h = sched_test::make_task(hold_then_signal, &r);
    schedule_preempt_disabled();
    ASSERT_TRUE(r.held);
    r.taker = sched_test::make_task(take_all, &r);
    schedule_preempt_disabled();
    EXPECT_EQ(r.err, 1) << "the call sleeps on the mapping's lock";
    // The mark is set before the wait for the lock, so it is visible although the taker does not
    // hold the lock yet. Giving back must clear it too.
    EXPECT_TRUE(test_bit(AS_MM_ALL_LOCKS, &r.tf.mapping.as_flags)) << "the mapping is being taken";
    // One wake-up is enough for both threads: the helper's unlock wakes the taker, and the test
    // continues only when both have parked.
    wake_up_process(h);
    schedule_preempt_disabled();
    EXPECT_TRUE(r.released);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.err, -EINTR);
    // A count of 0 means no reader and no writer is left, so it covers the helper's read lock as
    // well as the taker's write lock.
    EXPECT_EQ(atomic_read(&r.tf.mapping.i_mmap_rwsem.count), 0);
    EXPECT_FALSE(test_bit(AS_MM_ALL_LOCKS, &r.tf.mapping.as_flags));
    EXPECT_FALSE(mmap_lock_is_held(&u.mm));
}

TEST_F(vma_env, a_signal_before_the_first_area_takes_nothing)
{
    test_file tf;
    user_mm u;
    file_area(u, tf, 0x10000000, 0x10001000, RW, 0);
    set_tsk_thread_flag(current, tif_sigpending);
    mmap_write_lock(&u.mm);
    EXPECT_EQ(mm_take_all_locks(&u.mm), -EINTR);
    clear_tsk_thread_flag(current, tif_sigpending);
    EXPECT_EQ(atomic_read(&tf.mapping.i_mmap_rwsem.count), 0);
    // With the flag cleared, the same call succeeds under the same mmap lock, so the interrupted
    // one left no mark behind.
    EXPECT_EQ(mm_take_all_locks(&u.mm), 0);
    mm_drop_all_locks(&u.mm);
    mmap_write_unlock(&u.mm);
}

// ---- Start-up and tunables ----------------------------------------------------------------

TEST_F(vma_env, the_reserves_are_an_eighth_of_free_memory_up_to_their_caps)
{
    unsigned long saved_user = sysctl_user_reserve_kbytes, saved_admin = sysctl_admin_reserve_kbytes;
    // The free count is read before the init calls, so the exact comparison below needs it to stay
    // the same until they have run.
    unsigned long free_pages = global_zone_page_state(NR_FREE_PAGES);
    EXPECT_EQ(init_user_reserve(), 0);
    EXPECT_EQ(init_admin_reserve(), 0);
    EXPECT_EQ(init_reserve_notifier(), 0);
    // Pages of 4 KiB times 4 give kilobytes, and a 32nd of that is the reserve. For example, 65536
    // free pages are 262144 KB and give 8192, which just reaches the admin cap but is far below
    // the user cap of 131072.
    EXPECT_EQ(sysctl_user_reserve_kbytes, std::min<unsigned long>(free_pages * 4 / 32, 131072));
    EXPECT_EQ(sysctl_admin_reserve_kbytes, std::min<unsigned long>(free_pages * 4 / 32, 8192));
    sysctl_user_reserve_kbytes = saved_user;
    sysctl_admin_reserve_kbytes = saved_admin;
}

int write_entry(const ctl_table &t, const std::string &text)
{
    // The handler takes a writable buffer, so the text is copied. A terminating zero follows it
    // but is not counted in len, and the 1 passed below selects writing.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    size_t len = text.size();
    loff_t pos = 0;
    return t.proc_handler(&t, 1, buf.data(), &len, &pos);
}

const ctl_table *find_entry(const ctl_table *table, unsigned n, const char *name)
{
    // The search is bounded by the table's size, so it needs no end marker. A name that is not
    // there gives null.
    for (unsigned i = 0; i < n; i++)
        if (!strcmp(table[i].procname, name))
            return &table[i];
    return nullptr;
}

TEST_F(vma_env, the_tunables_refuse_what_is_out_of_range_and_change_nothing)
{
    // The rows run in order on live values, so a row that changes a tunable is followed by one
    // that restores it: 17 and then 11, 0 and then 65530. The accepted range of mmap_rnd_bits
    // includes both of its ends, 11 and 17.
    struct tunable_case {
        const char *name;
        int dflt;
        u16 mode;
        const char *text;
        int err;
        int after;
    } cases[] = {
        {"mmap_rnd_bits", 11, 0600, "10", -EINVAL, 11},
        {"mmap_rnd_bits", 11, 0600, "18", -EINVAL, 11},
        {"mmap_rnd_bits", 11, 0600, "17", 0, 17},
        {"mmap_rnd_bits", 11, 0600, "11", 0, 11},
        {"mmap_rnd_bits", 11, 0600, "x1", -EINVAL, 11},
        {"max_map_count", 65530, 0644, "-1", -EINVAL, 65530},
        {"max_map_count", 65530, 0644, "0", 0, 0},
        {"max_map_count", 65530, 0644, "65530", 0, 65530},
        {"legacy_va_layout", 0, 0644, "-5", -EINVAL, 0},
        {"legacy_va_layout", 0, 0644, "1", 0, 1},
        {"legacy_va_layout", 0, 0644, "0", 0, 0},
    };
    EXPECT_EQ(mmap_table_size, 3u);
    for (const auto &c : cases) {
        const ctl_table *t = find_entry(mmap_table, mmap_table_size, c.name);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->mode, c.mode) << c.name;
        int *v = static_cast<int *>(t->data);
        // The default is checked only before a refused write. Before the row that writes 11 back,
        // for instance, the value is still 17.
        if (c.err)
            EXPECT_EQ(*v, c.dflt) << c.name;
        EXPECT_EQ(write_entry(*t, c.text), c.err) << c.name << " " << c.text;
        EXPECT_EQ(*v, c.after) << c.name << " " << c.text;
    }
    ASSERT_EQ(mmu_sysctl_table_size, 1u);
    const ctl_table &rva = mmu_sysctl_table[0];
    EXPECT_STREQ(rva.procname, "randomize_va_space");
    EXPECT_EQ(rva.mode, 0644);
    EXPECT_EQ(randomize_va_space, 1);
    EXPECT_EQ(write_entry(rva, "2"), 0);
    EXPECT_EQ(randomize_va_space, 2);
    EXPECT_EQ(write_entry(rva, "two"), -EINVAL);
    EXPECT_EQ(randomize_va_space, 2);
    // This global is also expected to be 1 when the test starts, so leaving it at 2 would break a
    // second run in the same process.
    randomize_va_space = 1;
}

} // namespace
