// Merging, splitting and modification of areas on a real address space: tables of cases over a
// small space (areas written as [start, end) in pages, flags, pgoff, file, anon_vma letter),
// each checked after every step against the reference table by the structure check of
// tests/shared/vma_model.h (area tree, i_mmap trees, anon_vma trees, area count); the merge
// rules (neighbours' flags, close hooks, maybe_guard, the special mask, each anon_vma
// compatibility case), splits and their refusals, shrinking, copies, and every allocation of
// these paths failed in turn.
#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/vma_model.h>
#include <tests/shared/warn_capture.h>
#include <asm/alloc_fault.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/rcupdate.h>
#include <vorel/rmap.h>

#include "../../mm/slab.h"
#include "../../mm/vma.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

// Builds small address spaces from tables of areas, runs the merge, split, shrink, copy and
// anon_vma calls on them, and compares what is left with a table of expected areas. A space links
// the areas it is given and records a row for each; a test then checks it against those rows,
// meaning nothing changed, or against a table written in the same notation. Live object counts and
// the injected failure sit in the global hosted_alloc_faults, so only one cache_counts may be
// active at a time. The checks take the mmap lock for reading themselves, so they run after the
// write lock is dropped.
struct merging : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr unsigned long BASE = 0x10000000;
// Page n of the test range as an address: with 4 KiB pages P(2) is 0x10002000, whose page number,
// and so an anonymous area's own pgoff, is 0x10002.
constexpr unsigned long P(long n) { return BASE + n * PAGE_SIZE; }
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
// Differs from RW in VM_WRITE alone. VM_MAYWRITE stays set, so an RO area changed to RW has
// exactly the flags of an RW neighbour and can merge with it.
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long MG = VM_MAYBE_GUARD;

// A global, because the close hook is handed nothing but the area. Tests reset it before each
// case.
int closes = 0;
void count_close(vm_area_struct *) { closes++; }
// The hook's presence is what matters to the merge rules: a record that has one may grow or stay,
// but may not be merged away.
const vm_operations_struct close_ops = {.close = count_close};

// A file whose page cache is a bare mapping.
struct test_file {
    address_space mapping{};
    struct file f{};
    test_file()
    {
        // Linking a file area into the mapping's i_mmap tree takes this lock, so it has to be
        // ready before the first file area is added.
        init_rwsem(&mapping.i_mmap_rwsem);
        f.f_mapping = &mapping;
    }
};

// One area of a case: [s, e) in pages; pgoff -1 gives an anonymous area's own (its address);
// anon: 0 none, a letter an anon_vma shared by the areas with that letter, or '*' one given
// by fork from a parent outside the space (the area is then a fork child).
struct area_def {
    long s, e;
    unsigned long flags;
    bool file;
    long pgoff;
    char anon;
    const vm_operations_struct *ops;
};

// The space of one case, with its file and the fork parents made for '*' areas.
struct space {
    user_mm u;
    test_file tf;
    // Duplicates that are never linked into the area tree. Tearing down the mm does not reach
    // them, so the space owns them and frees them itself.
    std::vector<vm_area_struct *> parents;
    // The areas as they were added, in order. add() searches them for the first user of an
    // anon_vma letter, and check() without arguments compares against them.
    std::vector<vorel::vma_model::row> rows;

    explicit space(const std::vector<area_def> &areas = {})
    {
        // Order matters here: the first area with a given letter creates the anon_vma that later
        // ones with that letter join.
        for (const area_def &a : areas)
            add(a);
    }
    ~space()
    {
        // Runs before the members are destroyed, so the mm is still there to lock. Each parent
        // leaves its anon_vma trees before its record is freed, otherwise the trees would keep
        // links to freed memory.
        mmap_write_lock(&u.mm);
        for (vm_area_struct *p : parents) {
            unlink_anon_vmas(p);
            vm_area_free(p);
        }
        mmap_write_unlock(&u.mm);
    }

    // A negative pgoff stands for the page number of the area's address, so adjacent anonymous
    // areas follow on from each other: [2, 4) has 0x10002 and ends where [4, 6) begins, at
    // 0x10004.
    unsigned long pgoff_of(const area_def &a) const { return a.pgoff < 0 ? P(a.s) >> PAGE_SHIFT : (unsigned long)a.pgoff; }

    // An anon_vma of its own: the area's flags are made unlike its neighbours' while it is
    // prepared, so that none is shared.
    static void own_anon(vm_area_struct *v)
    {
        unsigned long flags = v->flags;
        // Flipping the bit, rather than setting it, makes the flags differ from what they were
        // whether or not the case already uses VM_SEQ_READ. The saved value is put back once the
        // anon_vma exists.
        v->flags ^= VM_SEQ_READ;
        ASSERT_EQ(__anon_vma_prepare(v), 0);
        v->flags = flags;
    }

    vm_area_struct *add(const area_def &a)
    {
        vm_area_struct *v = vm_area_alloc(&u.mm);
        v->start = P(a.s);
        v->end = P(a.e);
        v->flags = a.flags;
        v->pgoff = pgoff_of(a);
        v->ops = a.ops;
        if (a.file) {
            // Takes a reference for this area, as each file area holds its own on the shared test
            // file.
            v->file = get_file(&tf.f);
            // Keeps the ops of a file area from being null, since in the Linux convention a null
            // ops marks an area as anonymous.
            if (!v->ops)
                v->ops = &vma_dummy_vm_ops;
        }
        mmap_write_lock(&u.mm);
        EXPECT_EQ(vma_link(&u.mm, v), 0);
        if (a.anon == '*') {
            // The duplicate plays the parent: it gets an anon_vma of its own first, and the fork
            // call then links the area to it, which makes the area a child with inherited links.
            vm_area_struct *parent = vm_area_dup(v);
            own_anon(parent);
            parents.push_back(parent);
            EXPECT_EQ(anon_vma_fork(v, parent), 0);
        } else if (a.anon) {
            // The first area of a letter makes the anon_vma, the others link into it.
            vm_area_struct *first = nullptr;
            // This area's own row is added only at the end, so the search sees earlier areas alone
            // and finds nothing for the first use of a letter.
            for (size_t i = 0; i < rows.size() && !first; i++)
                if (rows[i].anon == a.anon)
                    first = find_vma(&u.mm, rows[i].start);
            if (!first) {
                own_anon(v);
            } else {
                // The pointer alone is not enough: the clone creates the chain entries that put
                // this area into the trees of the anon_vmas the first area is linked to.
                v->anon = first->anon;
                EXPECT_EQ(anon_vma_clone(v, first, VMA_OP_SPLIT), 0);
            }
        }
        mmap_write_unlock(&u.mm);
        // A '*' area is recorded under the letter 'Z', and row() makes the same substitution, so
        // built and expected tables agree.
        rows.push_back({P(a.s), P(a.e), a.flags, pgoff_of(a), a.file ? &tf.f : nullptr, a.anon == '*' ? 'Z' : a.anon});
        return v;
    }

    // The area at page n (the mmap lock taken for the lookup).
    vm_area_struct *at(long n)
    {
        mmap_read_lock(&u.mm);
        vm_area_struct *v = find_vma(&u.mm, P(n));
        mmap_read_unlock(&u.mm);
        return v;
    }

    // The structure check against a table.
    std::string check(const std::vector<vorel::vma_model::row> &want)
    {
        file *files[] = {&tf.f};
        mmap_read_lock(&u.mm);
        // The parents are passed along because they sit in the anon_vma trees without being in the
        // area tree, and the check has to account for them.
        const char *why = vorel::vma_model::check(&u.mm, want.data(), unsigned(want.size()), files, 1, parents.data(),
                                                 unsigned(parents.size()));
        mmap_read_unlock(&u.mm);
        // A null answer means the structures match. It becomes an empty string, so a test can
        // compare with "" and a mismatch prints its reason.
        return why ? why : "";
    }
    // Against the table the space was built from: the form to use when a call must have changed
    // nothing.
    std::string check() { return check(rows); }

    // A row of the expected table, in the notation of area_def.
    vorel::vma_model::row row(const area_def &a) const
    {
        return {P(a.s), P(a.e), a.flags, pgoff_of(a), a.file ? const_cast<file *>(&tf.f) : nullptr, a.anon == '*' ? 'Z' : a.anon};
    }
    std::vector<vorel::vma_model::row> table(const std::vector<area_def> &areas) const
    {
        std::vector<vorel::vma_model::row> t;
        for (const area_def &a : areas)
            t.push_back(row(a));
        return t;
    }

    // What mprotect does with the range: the area now covering exactly [s, e) gets the flags.
    int modify(long s, long e, unsigned long flags)
    {
        // Page s must lie in an area, since the lookup result is used without a null test. The
        // write lock is held from the lookup to the flag update, so the areas found cannot change
        // in between.
        mmap_write_lock(&u.mm);
        vm_area_struct *prev = nullptr;
        vm_area_struct *vma = find_vma_prev(&u.mm, P(s), &prev);
        // When the range begins inside the area, that area is itself what precedes the range. For
        // [5, 6) in an area [4, 8) prev becomes [4, 8); for [4, 5) it stays the area before.
        if (vma->start < P(s))
            prev = vma;
        VMA_ITERATOR(vmi, &u.mm, P(s));
        // Passed by address because the call may adjust the flags. This is how RW applied next to
        // an RW area with maybe_guard ends as RW with maybe_guard: the value written below is the
        // adjusted one.
        unsigned long f = flags;
        vm_area_struct *r = vma_modify_flags(&vmi, prev, vma, P(s), P(e), &f);
        int err = 0;
        if (IS_ERR(r))
            err = int(PTR_ERR(r));
        else
            r->flags = f;
        mmap_write_unlock(&u.mm);
        return err;
    }
};

// The live objects of the caches these paths allocate from.
struct cache_counts {
    // The position is the index used by live() and by the counters in hosted_alloc_faults, so
    // vm_area_struct has to stay first: tests read live(0) as the number of area records.
    static constexpr const char *names[4] = {"vm_area_struct", "anon_vma", "anon_vma_chain", "maple_node"};
    cache_counts()
    {
        hosted_alloc_fault_control &f = hosted_alloc_faults;
        // The cache list may only be walked under this mutex. Each counter starts at zero here, so
        // live() gives the change since construction, not the total number of objects.
        mutex_lock(&cache_list_mutex);
        for (unsigned i = 0; i < 4; i++) {
            f.count_caches[i] = nullptr;
            f.cache_live[i] = 0;
            for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list))
                if (!strcmp(s->name, names[i]))
                    f.count_caches[i] = s;
        }
        mutex_unlock(&cache_list_mutex);
        EXPECT_NE(f.count_caches[0], nullptr);
    }
    // Detaches the counters from the caches, so allocations made after this object's lifetime are
    // not counted.
    ~cache_counts()
    {
        for (auto &c : hosted_alloc_faults.count_caches)
            c = nullptr;
    }
    static long live(unsigned i) { return hosted_alloc_faults.cache_live[i]; }
    // Freed objects of the maple tree go back after a grace period.
    static void settle()
    {
        // Both waits are needed because objects may be freed through RCU callbacks or through the
        // kvfree_rcu batches. Counting before they finish would take objects already given up for
        // leaked ones.
        rcu_barrier();
        kvfree_rcu_barrier();
    }
};

// ---- Modification ------------------------------------------------------------------------

struct modify_case {
    const char *name;
    std::vector<area_def> before;
    // The range to change, in pages, half open like the areas.
    long s, e;
    unsigned long flags;
    int err;
    std::vector<area_def> after;
    long areas_freed; // records freed (negative: made)
};

const std::vector<modify_case> &modify_cases()
{
    // Each area reads start, end, flags, file, pgoff, anon, ops. In the first case [2, 4) turns RW
    // between two RW areas, so three records become one and two are freed. File cases give pgoffs
    // by hand: [0, 2) at pgoff 0 is followed by an area at pgoff 2, which can merge, while one at
    // pgoff 7 cannot.
    static const std::vector<modify_case> cases = {
        {"a whole area to both neighbours' flags merges three into prev",
         {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RO, false, -1, 0, nullptr}, {4, 6, RW, false, -1, 0, nullptr}},
         2, 4, RW, 0, {{0, 6, RW, false, -1, 0, nullptr}}, 2},
        {"three merge into prev, which takes the middle's anon_vma",
         {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RO, false, -1, 'A', nullptr}, {4, 6, RW, false, -1, 0, nullptr}},
         2, 4, RW, 0, {{0, 6, RW, false, -1, 'A', nullptr}}, 2},
        {"the first half to prev's flags grows prev and moves the area's start and pgoff",
         {{0, 2, RW, true, 0, 0, nullptr}, {2, 6, RO, true, 2, 0, nullptr}},
         2, 4, RW, 0, {{0, 4, RW, true, 0, 0, nullptr}, {4, 6, RO, true, 4, 0, nullptr}}, 0},
        {"the last half to next's flags grows next down",
         {{0, 4, RO, false, -1, 'A', nullptr}, {4, 6, RW, false, -1, 0, nullptr}},
         2, 4, RW, 0, {{0, 2, RO, false, -1, 'A', nullptr}, {2, 6, RW, false, -1, 'A', nullptr}}, 0},
        {"a next with close is not deleted: only prev and the area merge",
         {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RO, false, -1, 0, nullptr}, {4, 6, RW, false, -1, 0, &close_ops}},
         2, 4, RW, 0, {{0, 4, RW, false, -1, 0, nullptr}, {4, 6, RW, false, -1, 0, &close_ops}}, 1},
        {"a middle with close is never deleted: no merge",
         {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RO, false, -1, 0, &close_ops}, {4, 6, RW, false, -1, 0, nullptr}},
         2, 4, RW, 0,
         {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RW, false, -1, 0, &close_ops}, {4, 6, RW, false, -1, 0, nullptr}}, 0},
        {"areas differing only in maybe_guard merge and keep it",
         {{0, 2, RW | MG, false, -1, 0, nullptr}, {2, 4, RO, false, -1, 0, nullptr}},
         2, 4, RW, 0, {{0, 4, RW | MG, false, -1, 0, nullptr}}, 1},
        {"special-mask flags never merge",
         {{0, 2, RW | VM_IO, false, -1, 0, nullptr}, {2, 4, RO | VM_IO, false, -1, 0, nullptr}},
         2, 4, RW | VM_IO, 0, {{0, 2, RW | VM_IO, false, -1, 0, nullptr}, {2, 4, RW | VM_IO, false, -1, 0, nullptr}}, 0},
        {"a middle part changed alone splits the area in three",
         {{0, 6, RW, true, 0, 'A', nullptr}},
         2, 4, RO, 0,
         {{0, 2, RW, true, 0, 'A', nullptr}, {2, 4, RO, true, 2, 'A', nullptr}, {4, 6, RW, true, 4, 'A', nullptr}}, -2},
        {"pgoffs that do not follow on never merge",
         {{0, 2, RW, true, 0, 0, nullptr}, {2, 4, RO, true, 7, 0, nullptr}},
         2, 4, RW, 0, {{0, 2, RW, true, 0, 0, nullptr}, {2, 4, RW, true, 7, 0, nullptr}}, 0},
        // The anon_vma compatibility of prev (T) and the area (S).
        {"anon_vma none/none", {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RO, false, -1, 0, nullptr}},
         2, 4, RW, 0, {{0, 4, RW, false, -1, 0, nullptr}}, 1},
        {"anon_vma none/set", {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RO, false, -1, 'A', nullptr}},
         2, 4, RW, 0, {{0, 4, RW, false, -1, 'A', nullptr}}, 1},
        {"anon_vma none/set by a fork child", {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RO, false, -1, '*', nullptr}},
         2, 4, RW, 0, {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RW, false, -1, '*', nullptr}}, 0},
        {"anon_vma set/none", {{0, 2, RW, false, -1, 'A', nullptr}, {2, 4, RO, false, -1, 0, nullptr}},
         2, 4, RW, 0, {{0, 4, RW, false, -1, 'A', nullptr}}, 1},
        {"anon_vma set by a fork child/none", {{0, 2, RW, false, -1, '*', nullptr}, {2, 4, RO, false, -1, 0, nullptr}},
         2, 4, RW, 0, {{0, 2, RW, false, -1, '*', nullptr}, {2, 4, RW, false, -1, 0, nullptr}}, 0},
        {"anon_vma set/set equal", {{0, 2, RW, false, -1, 'A', nullptr}, {2, 4, RO, false, -1, 'A', nullptr}},
         2, 4, RW, 0, {{0, 4, RW, false, -1, 'A', nullptr}}, 1},
        {"anon_vma set/set different", {{0, 2, RW, false, -1, 'A', nullptr}, {2, 4, RO, false, -1, 'B', nullptr}},
         2, 4, RW, 0, {{0, 2, RW, false, -1, 'A', nullptr}, {2, 4, RW, false, -1, 'B', nullptr}}, 0},
    };
    return cases;
}

TEST_F(merging, modifications_merge_or_split_as_the_table_says)
{
    cache_counts counts;
    for (const modify_case &c : modify_cases()) {
        SCOPED_TRACE(c.name);
        closes = 0;
        space sp(c.before);
        ASSERT_EQ(sp.check(), "");
        // Read after the space is built, so the difference below covers the modification alone.
        // One area split in three goes from 1 record to 3, which gives -2.
        long areas = cache_counts::live(0);
        EXPECT_EQ(sp.modify(c.s, c.e, c.flags), c.err);
        EXPECT_EQ(sp.check(sp.table(c.after)), "");
        EXPECT_EQ(areas - cache_counts::live(0), c.areas_freed);
        // Checked while the space still exists, so only the modification itself could have run a
        // close hook.
        EXPECT_EQ(closes, 0);
    }
}

// ---- Splitting ---------------------------------------------------------------------------

vm_fault_t no_fault(const vm_special_mapping *, vm_area_struct *, vm_fault *) { return VM_FAULT_BUS_ERROR; }

TEST_F(merging, refused_splits_change_nothing)
{
    // A special mapping's may_split vetoes.
    {
        space sp;
        // Static because sp is declared before it: an ordinary local would be destroyed first,
        // while the installed area could still refer to it.
        static const vm_special_mapping sm = {"[test]", nullptr, no_fault, nullptr, nullptr};
        mmap_write_lock(&sp.u.mm);
        vm_area_struct *v = _install_special_mapping(&sp.u.mm, P(0), 4 * PAGE_SIZE, VM_READ | VM_MAYREAD, &sm);
        mmap_write_unlock(&sp.u.mm);
        ASSERT_FALSE(IS_ERR(v));
        // The expected flags are read from the area before the refused change, since installing
        // may add flags to the ones passed, and a flag altered by the refusal would show.
        vorel::vma_model::row r = {P(0), P(4), v->flags, 0, nullptr, 0};
        EXPECT_EQ(sp.modify(0, 2, RW), -EINVAL);
        EXPECT_EQ(sp.check({r}), "");
    }
    // At max_map_count a change needing a split is refused; one that merges is not.
    {
        // The hole at pages 2 and 3 keeps the RW area from touching the RO one, so turning part of
        // [4, 8) RW cannot merge and has to split.
        space sp({{0, 2, RW, false, -1, 0, nullptr}, {4, 8, RO, false, -1, 0, nullptr}});
        // The limit is global and the fixture has no teardown that restores it, so the test saves
        // it and puts it back by hand.
        int saved = sysctl_max_map_count;
        sysctl_max_map_count = 2;
        // With two areas and a limit of 2 there is no room for even one more record. Changing [5,
        // 6) would need two and [4, 5) one, so both are refused.
        EXPECT_EQ(sp.modify(5, 6, RW), -ENOMEM);
        EXPECT_EQ(sp.check(), "");
        EXPECT_EQ(sp.modify(4, 5, RW), -ENOMEM);
        EXPECT_EQ(sp.check(), "");
        sysctl_max_map_count = 3;
        // Two splits needed, room for one: refused before either.
        EXPECT_EQ(sp.modify(5, 6, RW), -ENOMEM);
        EXPECT_EQ(sp.check(), "");
        sysctl_max_map_count = saved;
    }
}

TEST_F(merging, shrinking_cuts_either_side)
{
    space sp({{0, 8, RW, true, 0, 'A', nullptr}});
    // at() takes the mmap lock itself, so the lookup comes before the write lock is taken.
    vm_area_struct *v = sp.at(0);
    VMA_ITERATOR(vmi, &sp.u.mm, P(0));
    mmap_write_lock(&sp.u.mm);
    // Cutting two pages off the front moves start and pgoff together, from 0 to 2, so each
    // remaining page keeps its file offset. The later cut at the end leaves pgoff at 2.
    EXPECT_EQ(vma_shrink(&vmi, v, P(2), P(8), 2), 0);
    mmap_write_unlock(&sp.u.mm);
    EXPECT_EQ(sp.check(sp.table({{2, 8, RW, true, 2, 'A', nullptr}})), "");
    mmap_write_lock(&sp.u.mm);
    EXPECT_EQ(vma_shrink(&vmi, v, P(2), P(5), 2), 0);
    mmap_write_unlock(&sp.u.mm);
    EXPECT_EQ(sp.check(sp.table({{2, 5, RW, true, 2, 'A', nullptr}})), "");
    EXPECT_EQ(sp.at(5), nullptr);
}

// ---- Copies and extension ----------------------------------------------------------------

TEST_F(merging, copies_link_or_merge_and_report_the_rmap_lock_rule)
{
    struct copy_case {
        const char *name;
        std::vector<area_def> before;
        long src, to, len;
        std::vector<area_def> after;
        // False for a separately linked copy. For a merged one it depends on the pgoffs: 0x10012
        // for the merged area against the source's 0x1000a gives false, while a lower one
        // (0x10002) or an equal one, the source itself, gives true.
        bool need_rmap_locks;
    } cases[] = {
        {"onto a free range: a copy is linked",
         {{10, 12, RW, false, -1, 'A', nullptr}}, 10, 20, 2,
         {{10, 12, RW, false, -1, 'A', nullptr}, {20, 22, RW, false, 10 + (BASE >> PAGE_SHIFT), 'A', nullptr}}, false},
        {"next to an unfaulted area below the source: merged, pgoff above the source's",
         {{10, 12, RW, false, -1, 0, nullptr}, {18, 20, RW, false, -1, 0, nullptr}}, 10, 20, 2,
         {{10, 12, RW, false, -1, 0, nullptr}, {18, 22, RW, false, -1, 0, nullptr}}, false},
        {"next to an unfaulted area above the source: merged, pgoff below the source's",
         {{4, 6, RW, false, -1, 0, nullptr}, {10, 12, RW, false, -1, 0, nullptr}}, 10, 2, 2,
         {{2, 6, RW, false, -1, 0, nullptr}, {10, 12, RW, false, -1, 0, nullptr}}, true},
        {"next to the never-faulted source itself: the source's record is the merged area",
         {{10, 12, RW, false, -1, 0, nullptr}}, 10, 12, 2, {{10, 14, RW, false, -1, 0, nullptr}}, true},
    };
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.name);
        space sp(c.before);
        vm_area_struct *src = sp.at(c.src);
        // Starts as the opposite of the expected answer, so a call that never writes it fails the
        // comparison.
        bool need = !c.need_rmap_locks;
        mmap_write_lock(&sp.u.mm);
        // The source's pgoff is passed in every case. A faulted source keeps it at the new
        // address, while a never-faulted one ends up with the pgoff of its new address, which is
        // what lets the copy at page 20 follow on from [18, 20).
        vm_area_struct *n = copy_vma(&src, P(c.to), c.len * PAGE_SIZE, src->pgoff, &need);
        mmap_write_unlock(&sp.u.mm);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(need, c.need_rmap_locks);
        // The source is passed by address because a merge can replace its record. Whatever it
        // points to afterwards must still cover the source page.
        EXPECT_TRUE(src->start <= P(c.src) && P(c.src) < src->end);
        EXPECT_EQ(sp.check(sp.table(c.after)), "");
    }
    // Onto a range that is not free: nothing.
    space sp({{10, 12, RW, false, -1, 0, nullptr}, {20, 22, RW, false, -1, 0, nullptr}});
    vm_area_struct *src = sp.at(10);
    bool need = false;
    mmap_write_lock(&sp.u.mm);
    // Pages [19, 21) overlap the area at page 20, so there is no free range to link a copy into.
    EXPECT_EQ(copy_vma(&src, P(19), 2 * PAGE_SIZE, src->pgoff, &need), nullptr);
    mmap_write_unlock(&sp.u.mm);
    EXPECT_EQ(sp.check(), "");
}

TEST_F(merging, extension_and_new_ranges_merge_with_their_neighbours)
{
    space sp({{0, 2, RW, false, -1, 'A', nullptr}, {6, 8, RW, false, -1, 0, nullptr}});
    vm_area_struct *v = sp.at(0);
    VMA_ITERATOR(vmi, &sp.u.mm, P(0));
    mmap_write_lock(&sp.u.mm);
    // Grows the area in place from [0, 2) to [0, 4) and returns the same record. The next area
    // starts at page 6, so it is not touched yet.
    EXPECT_EQ(vma_merge_extend(&vmi, v, 2 * PAGE_SIZE), v);
    mmap_write_unlock(&sp.u.mm);
    EXPECT_EQ(sp.check(sp.table({{0, 4, RW, false, -1, 'A', nullptr}, {6, 8, RW, false, -1, 0, nullptr}})), "");
    // A new range filling the hole joins all three.
    mmap_write_lock(&sp.u.mm);
    vm_area_struct *next = find_vma(&sp.u.mm, P(6));
    merge_request vmg = merge_request_new(&vmi, &sp.u.mm, v, P(4), P(6), RW, P(4) >> PAGE_SHIFT);
    // The request is built with the previous area only, so the following one is filled in by hand.
    // Without it the range could join just one side.
    vmg.next = next;
    // The new range has no pages yet and brings no anon_vma. The joined area keeps the 'A' of the
    // first one.
    vmg.anon = nullptr;
    EXPECT_EQ(vma_merge_new_range(&vmg), v);
    EXPECT_EQ(vmg.state, VMA_MERGE_SUCCESS);
    mmap_write_unlock(&sp.u.mm);
    EXPECT_EQ(sp.check(sp.table({{0, 8, RW, false, -1, 'A', nullptr}})), "");
    // Special flags: no merge, and the state says so.
    mmap_write_lock(&sp.u.mm);
    // The range touches the area's end and its pgoff follows on, so position gives no reason to
    // refuse: the flags alone decide.
    merge_request io = merge_request_new(&vmi, &sp.u.mm, v, P(8), P(10), RW | VM_IO, P(8) >> PAGE_SHIFT);
    EXPECT_EQ(vma_merge_new_range(&io), nullptr);
    EXPECT_EQ(io.state, VMA_MERGE_NOMERGE);
    mmap_write_unlock(&sp.u.mm);
    EXPECT_EQ(sp.check(sp.table({{0, 8, RW, false, -1, 'A', nullptr}})), "");
}

// ---- Failure injection -------------------------------------------------------------------

struct inject_case {
    const char *name;
    std::vector<area_def> before;
    std::function<int(space &)> op; // 0 or the negative error
    std::vector<area_def> after;    // the space once the operation succeeded
    // Left empty when a case has no second way to succeed. The loop then requires at least one
    // injected failure to come back as an error.
    std::vector<area_def> fallback = {}; // a failed merge's fallback that succeeds another way
};

TEST_F(merging, every_allocation_failed_in_turn_leaves_the_space_as_it_was)
{
    // Captures by value, because the returned operation is stored in the table and runs long after
    // this call's arguments are gone.
    auto modify = [](long s, long e, unsigned long f) { return [=](space &sp) { return sp.modify(s, e, f); }; };
    // The page number of BASE, so PG + 10 is the pgoff an area first placed at page 10 keeps when
    // it is copied elsewhere.
    constexpr long PG = BASE >> PAGE_SHIFT;
    std::vector<inject_case> cases = {
        {"a split", {{0, 8, RW, true, 0, 'A', nullptr}}, modify(0, 4, RO),
         {{0, 4, RO, true, 0, 'A', nullptr}, {4, 8, RW, true, 4, 'A', nullptr}}},
        // Both records, their chains and the tree's nodes are had before the first cut: a
        // failure of the second split's allocations leaves the area whole.
        {"two splits of a file area", {{0, 8, RW, true, 0, 'A', nullptr}}, modify(2, 4, RO),
         {{0, 2, RW, true, 0, 'A', nullptr}, {2, 4, RO, true, 2, 'A', nullptr}, {4, 8, RW, true, 4, 'A', nullptr}}},
        {"two splits of an area of a fork child", {{0, 8, RW, false, -1, '*', nullptr}}, modify(3, 5, RO),
         {{0, 3, RW, false, -1, '*', nullptr}, {3, 5, RO, false, -1, '*', nullptr}, {5, 8, RW, false, -1, '*', nullptr}}},
        {"three into prev with the middle's anon_vma",
         {{0, 2, RW, false, -1, 0, nullptr}, {2, 4, RO, false, -1, 'A', nullptr}, {4, 6, RW, false, -1, 0, nullptr}},
         modify(2, 4, RW), {{0, 6, RW, false, -1, 'A', nullptr}}},
        {"the first half into prev", {{0, 2, RW, true, 0, 0, nullptr}, {2, 6, RO, true, 2, 'A', nullptr}}, modify(2, 4, RW),
         {{0, 4, RW, true, 0, 'A', nullptr}, {4, 6, RO, true, 4, 'A', nullptr}}},
        {"the last half into next", {{0, 4, RO, false, -1, 'A', nullptr}, {4, 6, RW, false, -1, 0, nullptr}}, modify(2, 4, RW),
         {{0, 2, RO, false, -1, 'A', nullptr}, {2, 6, RW, false, -1, 'A', nullptr}}},
        {"a copy linked elsewhere", {{10, 12, RW, false, -1, 'A', nullptr}},
         [](space &sp) {
             vm_area_struct *src = sp.at(10);
             bool need;
             mmap_write_lock(&sp.u.mm);
             vm_area_struct *n = copy_vma(&src, P(20), 2 * PAGE_SIZE, src->pgoff, &need);
             mmap_write_unlock(&sp.u.mm);
             // copy_vma reports failure only as a null pointer, so it is turned into the error
             // code the loop expects.
             return n ? 0 : -ENOMEM;
         },
         {{10, 12, RW, false, -1, 'A', nullptr}, {20, 22, RW, false, PG + 10, 'A', nullptr}}},
        {"a copy merged into a neighbour", {{10, 12, RW, false, -1, 'A', nullptr}, {18, 20, RW, false, -1, 0, nullptr}},
         [](space &sp) {
             vm_area_struct *src = sp.at(10);
             bool need;
             mmap_write_lock(&sp.u.mm);
             // Passes the pgoff of the destination, not the source's: the source has an anon_vma
             // and would otherwise keep 0x1000a, which does not follow on from [18, 20), whose end
             // is at 0x10014. The merge must also give the neighbour the source's anon_vma; if
             // that allocation fails, the copy can still be linked as an area of its own.
             vm_area_struct *n = copy_vma(&src, P(20), 2 * PAGE_SIZE, P(20) >> PAGE_SHIFT, &need);
             mmap_write_unlock(&sp.u.mm);
             return n ? 0 : -ENOMEM;
         },
         {{10, 12, RW, false, -1, 'A', nullptr}, {18, 22, RW, false, -1, 'A', nullptr}},
         {{10, 12, RW, false, -1, 'A', nullptr}, {18, 20, RW, false, -1, 0, nullptr}, {20, 22, RW, false, -1, 'A', nullptr}}},
        {"an anon_vma prepared", {{0, 2, RW, false, -1, 0, nullptr}},
         [](space &sp) {
             mmap_read_lock(&sp.u.mm);
             int err = __anon_vma_prepare(find_vma(&sp.u.mm, P(0)));
             mmap_read_unlock(&sp.u.mm);
             return err;
         },
         {{0, 2, RW, false, -1, 'A', nullptr}}},
        {"a shrink", {{0, 8, RW, false, -1, 'A', nullptr}},
         [](space &sp) {
             VMA_ITERATOR(vmi, &sp.u.mm, 0);
             mmap_write_lock(&sp.u.mm);
             int err = vma_shrink(&vmi, find_vma(&sp.u.mm, P(0)), P(0), P(4), P(0) >> PAGE_SHIFT);
             mmap_write_unlock(&sp.u.mm);
             return err;
         },
         {{0, 4, RW, false, -1, 'A', nullptr}}},
    };
    for (inject_case &c : cases) {
        SCOPED_TRACE(c.name);
        int failures = 0;
        // Each round rebuilds the space and fails the nth slab allocation. An operation that makes
        // three has one failed in each of rounds 1 to 3, and round 4 runs through without a
        // failure and ends the loop.
        for (int n = 1;; n++) {
            // Stops a case whose operation would go on hitting the injected failure in every
            // round.
            ASSERT_LT(n, 64);
            // Frees still pending from the previous round must land before the counters restart at
            // zero, or they would push the new counts below it.
            cache_counts::settle();
            cache_counts counts;
            int err;
            {
                space sp(c.before);
                ASSERT_EQ(sp.check(), "");
                // Set only after the space is built and checked, so the building's own allocations
                // are not counted.
                hosted_alloc_faults.fail_slab_after = n;
                err = c.op(sp);
                // The counter reads 0 once the failure has fired; anything else means the
                // operation made fewer than n allocations. It is read before the next line clears
                // it, and it is cleared so the checks and the teardown can allocate.
                bool injected = hosted_alloc_faults.fail_slab_after == 0;
                hosted_alloc_faults.fail_slab_after = 0;
                if (!injected) {
                    EXPECT_EQ(err, 0);
                    EXPECT_EQ(sp.check(sp.table(c.after)), "");
                    // Marks the last round without leaving yet, so that its space is also torn
                    // down and checked for leaks below.
                    n = -1;
                } else if (err) {
                    failures++;
                    EXPECT_EQ(err, -ENOMEM);
                    EXPECT_EQ(sp.check(), "") << "allocation " << n;
                } else {
                    // The failed allocation was retried, or one a fallback does without.
                    std::string as_done = sp.check(sp.table(c.after));
                    // The fallback is tried only when the normal result does not match, so a
                    // retried allocation that still reached the full result passes as well.
                    if (!as_done.empty() && !c.fallback.empty())
                        EXPECT_EQ(sp.check(sp.table(c.fallback)), "") << "allocation " << n;
                    else
                        EXPECT_EQ(as_done, "") << "allocation " << n;
                }
            }
            // The space and everything it made are gone: the caches are back where they were.
            cache_counts::settle();
            for (unsigned i = 0; i < 4; i++)
                EXPECT_EQ(cache_counts::live(i), 0) << cache_counts::names[i] << " after allocation " << n;
            // Taken after the leak check, so the round that succeeded is covered too.
            if (n < 0)
                break;
        }
        // A case with a fallback may absorb the failures it meets. For the others, no error at all
        // would mean that the injection never reached an allocation they depend on.
        if (c.fallback.empty())
            EXPECT_GT(failures, 0);
    }
}

} // namespace
