// Mapping creation, unmapping, the program break, stacks, special mappings, fork's copy and
// exit's teardown of address spaces, on the real page allocator, area tree, fault path and
// reverse mapping.  Expected addresses and flag words are the layout's and the flag table's
// own figures (base 0xa7c00000 for an 8 MiB stack limit, the legacy base 0x41e80000, the
// initial stack's 0x118173).
#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <asm/ptrace.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/list.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/rcupdate.h>
#include <vorel/rmap.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/softleaf.h>
#include <vorel/syscalls.h>

#include "../../mm/slab.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

// Fault request for a user-mode read; the tests add FAULT_REQ_WRITE when the access is a store.
constexpr unsigned USER = FAULT_REQ_DEFAULT | FAULT_REQ_USER;
// RW is an area flag word, for areas built directly with u.add and for checks on an area's flags;
// PRW below is the protection argument that goes through map(). The two are different bit sets and
// can't be swapped.
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long PRW = PROT_READ | PROT_WRITE, PROT_NONE = 0;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

// The mmap calls return an address or a negative error in one unsigned word. Reading it as signed
// lets a result be compared with -ENOMEM and the like.
long as_err(unsigned long r) { return long(r); }

// The current task's resource limit, set for the test's lifetime.
struct rlimit_set {
    int which;
    rlimit saved;
    // The old limit is copied before the body overwrites it. With the default max only the soft
    // limit is lowered, and the destructor puts both back even when a failed ASSERT leaves the
    // test early.
    rlimit_set(int w, u32 cur, u32 max = RLIM_INFINITY) : which(w), saved(current->signal->rlim[w])
    {
        current->signal->rlim[w] = {cur, max};
    }
    ~rlimit_set() { current->signal->rlim[which] = saved; }
};

// Credentials without one capability, for the test's lifetime.
struct without_cap {
    // A private copy, so clearing the bit does not touch the task's real credentials.
    // current->cred points into this object while it lives, so it must stay in scope for as long
    // as the reduced rights are wanted.
    cred c;
    const cred *saved;
    explicit without_cap(int cap) : c(*current_cred()), saved(current->cred)
    {
        c.cap_effective &= ~(kernel_cap_t(1) << cap);
        current->cred = &c;
    }
    ~without_cap() { current->cred = saved; }
};

// Saves and restores the global settings that the tests change, so that one test's limits, guard
// gap or injected allocation failures do not reach the next. A failed ASSERT returns from the test
// body at once, which is why the reset belongs in TearDown and not at the end of each test.
struct mmap_env : testing::Test {
    int saved_max_map_count = 0;
    unsigned long saved_gap = 0;
    void SetUp() override
    {
        test_kernel::boot();
        saved_max_map_count = sysctl_max_map_count;
        saved_gap = stack_guard_gap;
        // Zero means that no slab allocation is made to fail; the fork failure test arms it with a
        // count.
        hosted_alloc_faults.fail_slab_after = 0;
    }
    void TearDown() override
    {
        sysctl_max_map_count = saved_max_map_count;
        stack_guard_gap = saved_gap;
        sysctl_legacy_va_layout = 0;
        hosted_alloc_faults.fail_slab_after = 0;
        hosted_alloc_faults.fail_pages = false;
    }
};

// ---- A file of the tests' own ------------------------------------------------------------

const vm_operations_struct file_vm_ops = {};

// An open file of a mount, with an mmap operation that gives its areas their operations (or
// fails with the file's chosen error).
struct test_file {
    super_block sb{};
    vfsmount mnt{};
    inode ino{};
    address_space mapping{};
    file_ops fops{};
    struct file f{};
    int mmap_err = 0;
    int mmap_calls = 0;
    // The mmap operation is a plain function pointer, so its lambda can't capture the object and
    // finds it through this pointer instead. The call count and the chosen error are thus those of
    // the file constructed last, whichever file is being mapped; a test with several files has to
    // set it.
    static inline test_file *last = nullptr;

    // By default a regular file opened for reading and writing. Cases that need a device or a
    // read-only open pass another mode, and the rest adjust single fields after construction.
    explicit test_file(umode_t mode = S_IFREG | 0644, fmode_t fmode = FMODE_READ | FMODE_WRITE)
    {
        init_rwsem(&mapping.i_mmap_rwsem);
        init_rwsem(&mapping.invalidate_lock);
        mapping.i_mmap = RB_ROOT_CACHED;
        mapping.host = &ino;
        ino.i_mode = mode;
        ino.i_mapping = &mapping;
        mnt.mnt_sb = &sb;
        // The mount is reached through the file's path, which is how a test turns on MNT_NOEXEC
        // for one file by changing mnt.mnt_flags.
        f.f_path.mnt = &mnt;
        fops.mmap = [](struct file *, vm_area_struct *vma) {
            last->mmap_calls++;
            // The operations are set before the error is returned, so a failing call leaves behind
            // an area that was already partly set up, which the caller has to undo.
            vma->ops = &file_vm_ops;
            return last->mmap_err;
        };
        f.f_op = &fops;
        f.f_mode = fmode;
        f.f_mapping = &mapping;
        last = this;
    }
};

// Maps into the current task's address space, so u.use() has to come first. The offset counts
// pages, not bytes, and the result is an address or an error to be tested with IS_ERR_VALUE.
// Without MAP_FIXED, address 0 leaves the choice of place to the kernel.
unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                  struct file *f = nullptr, unsigned long pgoff = 0)
{
    return vm_mmap_pgoff(f, addr, len, prot, flags, pgoff);
}

// Returns the area that contains addr, or null when addr lies in a hole. The lock is dropped
// before the return, so the pointer holds good only until the next call that may split, replace or
// free the area.
vm_area_struct *area_at(user_mm &u, unsigned long addr)
{
    mmap_read_lock(&u.mm);
    vm_area_struct *vma = vma_lookup(&u.mm, addr);
    mmap_read_unlock(&u.mm);
    return vma;
}

int munmap(unsigned long addr, unsigned long len) { return vm_munmap(addr, len); }

// The layout of an address space for a stack limit, without randomisation.
void layout(user_mm &u, u32 stack_limit)
{
    // The limit is passed in directly, so the task's own RLIMIT_STACK does not matter here.
    // PF_RANDOMIZE stays clear on the task afterwards, and that makes the exact addresses in the
    // placement tests repeatable.
    rlimit r = {stack_limit, RLIM_INFINITY};
    current->flags &= ~PF_RANDOMIZE;
    arch_pick_mmap_layout(&u.mm, &r);
}

// ---- mmap: the checks ---------------------------------------------------------------------

TEST_F(mmap_env, mmap_refuses_bad_requests_with_the_error_of_the_first_failing_check)
{
    // One file for each property under test. They are declared before the address space and so
    // destroyed after it: the areas that still refer to them are gone by then.
    test_file reg;
    test_file chr(S_IFCHR | 0644);
    test_file ro(S_IFREG | 0644, FMODE_READ);
    test_file noslot;
    noslot.fops.mmap = nullptr;
    test_file denied;
    // A negative count of writable mappings marks the file as denied to writers; the shared
    // writable case must then fail with -EPERM.
    atomic_set(&denied.mapping.i_mmap_writable, -1);
    test_file noexec;
    noexec.mnt.mnt_flags = MNT_NOEXEC;
    // Constructing the later files moved the pointer along; from here the shared mmap operation
    // reports to reg. Its error is 0, so each request that gets as far as the operation succeeds.
    test_file::last = &reg;
    user_mm u;
    u.use();
    struct mmap_case {
        const char *what;
        struct file *f;
        unsigned long len, prot, flags, pgoff;
        long result; // 0: a mapping is made
    };
    // The offset cases sit on the edges of 32-bit arithmetic. Page 0xfffff starts at byte
    // 0xfffff000 and ends at exactly 2^32, which a regular file may reach and a device may not;
    // page 0xffffe ends at 0xfffff000 and suits both. Page 0xffffffff plus one wraps to 0. The
    // length 0xfffff001 rounds up to 2^32, which is 0 in 32 bits.
    const mmap_case cases[] = {
        {"length 0", nullptr, 0, PRW, ANON, 0, -EINVAL},
        {"a length that rounds to 0", nullptr, 0xfffff001, PRW, ANON, 0, -ENOMEM},
        {"a regular file's last page offset wraps", &reg.f, 4096, PROT_READ, MAP_PRIVATE, 0xffffffff, -EOVERFLOW},
        {"a regular file past 2^32 bytes", &reg.f, 4096, PROT_READ, MAP_PRIVATE, 0xfffff, 0},
        {"a device past 2^32 - 1 bytes", &chr.f, 4096, PROT_READ, MAP_PRIVATE, 0xfffff, -EOVERFLOW},
        {"a device's last page", &chr.f, 4096, PROT_READ, MAP_PRIVATE, 0xffffe, 0},
        {"anonymous MAP_SHARED_STRICT", nullptr, 4096, PRW, MAP_SHARED_STRICT | MAP_ANONYMOUS, 0, -EINVAL},
        {"anonymous type 0", nullptr, 4096, PRW, MAP_ANONYMOUS, 0, -EINVAL},
        {"anonymous type 4", nullptr, 4096, PRW, 0x4 | MAP_ANONYMOUS, 0, -EINVAL},
        {"MAP_SHARED_STRICT with MAP_SYNCFAULT", &reg.f, 4096, PRW, MAP_SHARED_STRICT | MAP_SYNCFAULT, 0,
         -EOPNOTSUPP},
        {"MAP_SHARED with MAP_SYNCFAULT", &reg.f, 4096, PRW, MAP_SHARED | MAP_SYNCFAULT, 0, 0},
        {"MAP_SHARED_STRICT with an unknown bit", &reg.f, 4096, PRW, MAP_SHARED_STRICT | 0x200000, 0,
         -EOPNOTSUPP},
        {"MAP_SHARED drops an unknown bit", &reg.f, 4096, PRW, MAP_SHARED | 0x200000, 0, 0},
        {"a file with MAP_STACKDOWN", &reg.f, 4096, PRW, MAP_PRIVATE | MAP_STACKDOWN, 0, -EINVAL},
        {"a shared writable map of a read-only open", &ro.f, 4096, PRW, MAP_SHARED, 0, -EACCES},
        {"a shared read-only map of a read-only open", &ro.f, 4096, PROT_READ, MAP_SHARED, 0, 0},
        {"a shared writable map of a write-denied file", &denied.f, 4096, PRW, MAP_SHARED, 0, -EPERM},
        {"exec on a no-exec mount", &noexec.f, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, 0, -EPERM},
        {"no exec on a no-exec mount", &noexec.f, 4096, PROT_READ, MAP_PRIVATE, 0, 0},
        {"a file without an mmap operation", &noslot.f, 4096, PROT_READ, MAP_PRIVATE, 0, -ENODEV},
        {"MAP_DISCARDABLE with MAP_LOCK_PAGES", nullptr, 4096, PRW, MAP_DISCARDABLE | MAP_ANONYMOUS | MAP_LOCK_PAGES,
         0, -EINVAL},
        {"MAP_DISCARDABLE with MAP_STACKDOWN", nullptr, 4096, PRW, MAP_DISCARDABLE | MAP_ANONYMOUS | MAP_STACKDOWN, 0,
         -EINVAL},
        {"shared anonymous memory", nullptr, 4096, PRW, MAP_SHARED | MAP_ANONYMOUS, 0, 0},
    };
    for (const mmap_case &c : cases) {
        // Taken afresh for each case, since the successful ones leave their areas in place.
        int areas = u.mm.map_count;
        unsigned long r = map(0, c.len, c.prot, c.flags, c.f, c.pgoff);
        if (c.result) {
            EXPECT_EQ(as_err(r), c.result) << c.what;
            EXPECT_EQ(u.mm.map_count, areas) << c.what << ": nothing mapped";
        } else {
            ASSERT_FALSE(IS_ERR_VALUE(r)) << c.what << ": " << as_err(r);
            EXPECT_EQ(r & ~PAGE_MASK, 0u) << c.what;
            EXPECT_NE(area_at(u, r), nullptr) << c.what;
        }
    }
    // The system-call forms check the protection and the byte offset first, and refuse huge
    // pages and descriptors (no task has a descriptor table).
    pt_regs regs = {};
    // The system calls take their arguments from registers 3 to 8: address, length, protection,
    // flags, descriptor and offset. The same structure is reused below, so each step changes just
    // the registers it needs and inherits the others.
    regs.gpr[3] = 0;
    regs.gpr[4] = 4096;
    regs.gpr[6] = ANON;
    // A protection bit that both calls refuse, while the 0x8 added further down is let through.
    regs.gpr[5] = 0x10;
    EXPECT_EQ(sys_mmap(&regs), -EINVAL);
    EXPECT_EQ(sys_mmap2(&regs), -EINVAL);
    regs.gpr[5] = PRW | 0x8;
    // sys_mmap takes this offset in bytes, so 4097 is refused for not being a multiple of the page
    // size and 4096 passes. The check applies even though the request is anonymous and has no
    // file.
    regs.gpr[8] = 4097;
    EXPECT_EQ(sys_mmap(&regs), -EINVAL);
    regs.gpr[8] = 4096;
    EXPECT_GT(sys_mmap(&regs), 0);
    regs.gpr[6] = ANON | MAP_HUGEPAGES;
    EXPECT_EQ(sys_mmap2(&regs), -EINVAL);
    // Without MAP_ANONYMOUS the descriptor in register 7 is looked up, and that gives -EBADF.
    regs.gpr[6] = MAP_PRIVATE;
    regs.gpr[7] = 3;
    EXPECT_EQ(sys_mmap2(&regs), -EBADF);
}

TEST_F(mmap_env, deny_write_execute_refuses_a_writable_executable_mapping)
{
    user_mm u;
    u.use();
    // Set straight on the address space. The rule concerns write and execute together: the same
    // request without PROT_WRITE goes through, and the final count of 1 shows that the refused one
    // left nothing.
    u.mm.flags |= MMF_HAS_MDWE;
    EXPECT_EQ(as_err(map(0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, ANON)), -EACCES);
    EXPECT_FALSE(IS_ERR_VALUE(map(0, 4096, PROT_READ | PROT_EXEC, ANON)));
    EXPECT_EQ(u.mm.map_count, 1);
}

TEST_F(mmap_env, map_fixed_excl_keeps_an_area_that_map_fixed_replaces)
{
    test_file tf;
    user_mm u;
    u.use();
    const unsigned long A = 0x20000000;
    ASSERT_EQ(map(A, 0x3000, PRW, ANON | MAP_FIXED), A);
    // Touches the middle page so that there is something to lose: the refused request must keep it
    // and the replacing one must drop it.
    ASSERT_EQ(u.fault(A + 0x1000, USER | FAULT_REQ_WRITE), 0u);
    // Used below only while the area is untouched. The later MAP_FIXED splits it, so the pointer
    // is not read after that.
    vm_area_struct *old = area_at(u, A);
    EXPECT_EQ(as_err(map(A + 0x1000, 0x1000, PROT_READ, ANON | MAP_FIXED_EXCL)), -EEXIST);
    EXPECT_EQ(area_at(u, A), old);
    EXPECT_EQ(old->end, A + 0x3000);
    EXPECT_NE(u.page_of(A + 0x1000), nullptr);
    // MAP_FIXED cuts the middle out and maps anew there: the old page is gone.
    ASSERT_EQ(map(A + 0x1000, 0x1000, PROT_READ, ANON | MAP_FIXED), A + 0x1000);
    vm_area_struct *mid = area_at(u, A + 0x1000);
    ASSERT_NE(mid, nullptr);
    EXPECT_EQ(mid->start, A + 0x1000);
    EXPECT_EQ(mid->end, A + 0x2000);
    EXPECT_EQ(mid->flags & VM_WRITE, 0u);
    EXPECT_EQ(u.pte(A + 0x1000), 0u);
    // The three pages are now three areas: the writable first page, the read-only middle and the
    // writable last page. total_vm is still 3, because the page removed and the page added cancel
    // out.
    EXPECT_EQ(u.mm.map_count, 3);
    EXPECT_EQ(u.mm.total_vm, 3u);
    // A failure after the old entries were cleared leaves a hole.
    ASSERT_EQ(u.fault(A, USER | FAULT_REQ_WRITE), 0u);
    // The file's mmap operation fails after MAP_FIXED has already cleared the range. The call
    // count of 1 proves that the failure came from there and not from an earlier check, so what
    // follows describes the state after a late failure.
    tf.mmap_err = -EIO;
    EXPECT_EQ(as_err(map(A, 0x3000, PROT_READ, MAP_PRIVATE | MAP_FIXED, &tf.f)), -EIO);
    EXPECT_EQ(tf.mmap_calls, 1);
    mmap_read_lock(&u.mm);
    EXPECT_EQ(find_vma_intersection(&u.mm, A, A + 0x3000), nullptr);
    mmap_read_unlock(&u.mm);
    EXPECT_EQ(u.pte(A), 0u);
    EXPECT_EQ(u.mm.map_count, 0);
    EXPECT_EQ(u.mm.total_vm, 0u);
    // The page touched at A was given back along with its entry, although the request as a whole
    // failed.
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 0);
}

TEST_F(mmap_env, the_area_limit_allows_the_count_itself_and_refuses_one_more)
{
    user_mm u;
    u.use();
    // Areas a page apart with a hole between them never merge.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(map(0x10000000 + i * 0x2000ul, 4096, PRW, ANON | MAP_FIXED), 0x10000000 + i * 0x2000ul);
    // Four areas exist. A new map is refused only when the count is already above the limit, so
    // with a limit of 4 a fifth area is made and the sixth is refused.
    sysctl_max_map_count = 4;
    EXPECT_EQ(map(0x10010000, 4096, PRW, ANON | MAP_FIXED), 0x10010000u);
    EXPECT_EQ(u.mm.map_count, 5);
    EXPECT_EQ(as_err(map(0x10020000, 4096, PRW, ANON | MAP_FIXED)), -ENOMEM);
    // Splitting an area in the middle at the limit is refused and leaves it whole.
    sysctl_max_map_count = 5;
    ASSERT_EQ(map(0x10030000, 0x3000, PRW, ANON | MAP_FIXED), 0x10030000u);
    // Six areas against a limit of 6. Cutting out the middle page would turn one area into two,
    // and a split is refused as soon as the count equals the limit, one step earlier than a new
    // map is.
    sysctl_max_map_count = 6;
    EXPECT_EQ(munmap(0x10031000, 0x1000), -ENOMEM);
    vm_area_struct *whole = area_at(u, 0x10031000);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->start, 0x10030000u);
    EXPECT_EQ(whole->end, 0x10033000u);
    EXPECT_EQ(u.mm.map_count, 6);
}

TEST_F(mmap_env, commit_charge_of_private_writable_maps)
{
    user_mm u;
    u.use();
    // The commit count is global to the kernel, so the test measures differences from this
    // starting value instead of absolute numbers.
    s64 c0 = vm_memory_committed();
    ASSERT_EQ(map(0x30000000, 0x4000, PRW, ANON | MAP_FIXED), 0x30000000u);
    // 0x4000 bytes are 4 pages, charged when the map is made and before any page is touched.
    EXPECT_EQ(vm_memory_committed(), c0 + 4);
    EXPECT_NE(area_at(u, 0x30000000)->flags & VM_ACCOUNT, 0u);
    // The same range again: the replaced area's charge is taken over.
    ASSERT_EQ(map(0x30000000, 0x4000, PRW, ANON | MAP_FIXED), 0x30000000u);
    EXPECT_EQ(vm_memory_committed(), c0 + 4);
    // Read-only, shared-file or no-charge maps are not charged.
    ASSERT_FALSE(IS_ERR_VALUE(map(0, 0x4000, PROT_READ, ANON)));
    ASSERT_FALSE(IS_ERR_VALUE(map(0, 0x4000, PRW, ANON | MAP_NOCHARGE)));
    EXPECT_EQ(vm_memory_committed(), c0 + 4);
    // Discardable memory: dropped under pressure, never charged, wiped at fork, not dumped.
    unsigned long d = map(0, 0x2000, PRW, MAP_DISCARDABLE | MAP_ANONYMOUS);
    ASSERT_FALSE(IS_ERR_VALUE(d));
    // The comparison under the mask demands that every bit of it is set; a plain test against zero
    // would pass with just one of them.
    EXPECT_EQ(area_at(u, d)->flags & 0x7200000, 0x7200000u);
    EXPECT_EQ(vm_memory_committed(), c0 + 4);
    EXPECT_EQ(munmap(0x30000000, 0x4000), 0);
    // The read-only, uncharged and discardable maps are still there, so reaching c0 again confirms
    // that none of them had been charged.
    EXPECT_EQ(vm_memory_committed(), c0);
    // Areas placed by the kernel, next to each other or not, give their charge back when unmapped.
    for (int i = 0; i < 4; i++) {
        unsigned long a = map(0, 0x8000, PRW, ANON);
        ASSERT_FALSE(IS_ERR_VALUE(a));
        // 0x8000 bytes are 8 pages. Repeating the round four times would expose a charge that is
        // given back only in part, as the error would add up.
        EXPECT_EQ(vm_memory_committed(), c0 + 8) << i;
        EXPECT_EQ(munmap(a, 0x8000), 0);
        EXPECT_EQ(vm_memory_committed(), c0) << i;
    }
}

// ---- Placement ----------------------------------------------------------------------------

TEST_F(mmap_env, the_top_down_layout_places_maps_below_the_stack_gap)
{
    user_mm u;
    u.use();
    layout(u, 8 << 20);
    // The base lies 0x8000000 bytes, or 128 MiB, below the top of the space at 0xafc00000, which
    // is far more than the 8 MiB stack limit itself.
    EXPECT_EQ(u.mm.mmap_base, 0xa7c00000u);
    EXPECT_NE(u.mm.flags & MMF_TOPDOWN, 0u);
    // The first page goes directly under the base, 0xa7c00000 - 0x1000, and each later one under
    // the page before it. Writable and read-only requests are placed alike.
    EXPECT_EQ(map(0, 4096, PRW, ANON), 0xa7bff000u);
    EXPECT_EQ(map(0, 4096, PROT_READ, ANON), 0xa7bfe000u);
    // A hint on an area is not used; a free one is.
    EXPECT_EQ(map(0xa7bff000, 4096, PROT_READ, ANON), 0xa7bfd000u);
    EXPECT_EQ(map(0x50000000, 4096, PROT_READ, ANON), 0x50000000u);
    // A hint below mmap_min_addr moves up to it; one in the first page is no hint.
    mmap_min_addr = 0x10000;
    EXPECT_EQ(map(0x3000, 4096, PROT_READ, ANON), 0x10000u);
    // Put back by hand, since the fixture does not save this setting. The next request relies on
    // it, and so do later tests.
    mmap_min_addr = PAGE_SIZE;
    EXPECT_EQ(map(0x10, 4096, PROT_READ, ANON), 0xa7bfc000u);
    // Randomisation of 11 bits moves the base by at most 2047 pages and the gap grows by the
    // stack's random range.
    current->flags |= PF_RANDOMIZE;
    rlimit r = {8 << 20, RLIM_INFINITY};
    arch_pick_mmap_layout(&u.mm, &r);
    current->flags &= ~PF_RANDOMIZE;
    // The offset is random, so only its bounds can be checked: 2047 pages of 4096 bytes are
    // 0x7ff000.
    EXPECT_LE(u.mm.mmap_base, 0xa7c00000u);
    EXPECT_GE(u.mm.mmap_base, 0xa7c00000u - 0x7ff000u);
    // A gap over its maximum is cut to five sixths of the space.
    layout(u, 0xf0000000);
    EXPECT_EQ(u.mm.mmap_base, 0x1d4ab000u); // 0xafc00000 - 0x92755552, page aligned up
}

TEST_F(mmap_env, the_legacy_layout_places_maps_bottom_up_from_three_eighths)
{
    {
        user_mm u;
        u.use();
        // An unlimited stack leaves no fixed gap to keep free, so the bottom-up layout is chosen.
        // Its base is three eighths of the space: 0xafc00000 / 8 * 3 = 0x41e80000.
        layout(u, RLIM_INFINITY);
        EXPECT_EQ(u.mm.mmap_base, 0x41e80000u);
        EXPECT_EQ(u.mm.flags & MMF_TOPDOWN, 0u);
        EXPECT_EQ(map(0, 4096, PRW, ANON), 0x41e80000u);
        // The second map lands above the first one here, where the top-down layout would put it
        // below.
        EXPECT_EQ(map(0, 4096, PROT_READ, ANON), 0x41e81000u);
    }
    {
        user_mm u;
        u.use();
        // With the setting on, the same 8 MiB limit that gives a top-down layout elsewhere gives
        // the legacy one. TearDown clears the setting.
        sysctl_legacy_va_layout = 1;
        layout(u, 8 << 20);
        EXPECT_EQ(u.mm.mmap_base, 0x41e80000u);
        EXPECT_EQ(map(0, 4096, PRW, ANON), 0x41e80000u);
    }
}

TEST_F(mmap_env, a_full_top_down_range_falls_back_to_the_bottom_up_search)
{
    user_mm u;
    u.use();
    layout(u, 8 << 20);
    // Everything from mmap_min_addr to the base is taken.
    ASSERT_EQ(map(0x1000, 0xa7c00000 - 0x1000, PROT_NONE, ANON | MAP_FIXED), 0x1000u);
    // No room is left below the base, so the search starts again at the base and goes up; the
    // first free address is the base itself. The filler is PROT_NONE and so not writable, which
    // keeps its more than 2 GiB from being charged as committed memory.
    EXPECT_EQ(map(0, 4096, PROT_READ, ANON), 0xa7c00000u);
}

TEST_F(mmap_env, a_hint_ending_in_a_stack_guard_gap_is_not_used)
{
    user_mm u;
    u.use();
    layout(u, 8 << 20);
    const unsigned long S = 0x60000000;
    ASSERT_NE(u.add(S, S + 0x10000, RW | VM_GROWSDOWN), nullptr);
    // The guard gap is 0x100000 bytes, so it covers S - 0x100000 up to S. This hint starts on the
    // gap's first page and is passed over, while the one a page lower ends exactly where the gap
    // begins and is accepted.
    unsigned long r = map(S - 0x100000, 4096, PROT_READ, ANON);
    EXPECT_NE(r, S - 0x100000);
    EXPECT_EQ(map(S - 0x101000, 4096, PROT_READ, ANON), S - 0x101000);
}

TEST_F(mmap_env, a_fixed_map_below_mmap_min_addr_needs_the_raw_io_capability)
{
    user_mm u;
    u.use();
    {
        // The inner block limits the loss of the capability to the first request; the identical
        // request after it must succeed.
        without_cap nocap(CAP_SYS_RAWIO);
        EXPECT_EQ(as_err(map(0, 4096, PROT_READ, ANON | MAP_FIXED)), -EPERM);
    }
    // Address 0 is a real result here and not a failure, because errors are negative values.
    EXPECT_EQ(map(0, 4096, PROT_READ, ANON | MAP_FIXED), 0u);
}

// ---- munmap and brk -----------------------------------------------------------------------

TEST_F(mmap_env, munmap_checks_its_range_and_frees_only_the_mapped_parts)
{
    user_mm u;
    u.use();
    // Unmapping a range that holds no areas is a success, not an error.
    EXPECT_EQ(munmap(0x40000000, 0x10000), 0);
    EXPECT_EQ(munmap(0x40000000, 0), -EINVAL);
    EXPECT_EQ(munmap(0x40000800, 0x1000), -EINVAL);
    // The start is valid but the end, 0xafc01000, lies one page past the top of the space. The
    // next request starts beyond the top altogether.
    EXPECT_EQ(munmap(0xafc00000 - 0x1000, 0x2000), -EINVAL);
    EXPECT_EQ(munmap(0xfffff000, 0x1000), -EINVAL);
    // Data, stack, text and locked areas with gaps between.
    const unsigned long B = 0x40000000;
    ASSERT_NE(u.add(B, B + 0x2000, RW), nullptr);                                             // data
    ASSERT_NE(u.add(B + 0x4000, B + 0x7000, RW | VM_GROWSDOWN), nullptr);                     // stack
    ASSERT_NE(u.add(B + 0x8000, B + 0x9000, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC), nullptr); // text
    vm_area_struct *locked = u.add(B + 0xa000, B + 0xe000, RW | VM_LOCKED);
    ASSERT_NE(locked, nullptr);
    // Set by hand to match the 4 pages of the area that was added with VM_LOCKED, so that the
    // unmapping has a correct count to reduce.
    u.mm.locked_vm = 4;
    ASSERT_EQ(u.fault(B, USER | FAULT_REQ_WRITE), 0u);
    ASSERT_EQ(u.fault(B + 0x4000, USER | FAULT_REQ_WRITE), 0u);
    EXPECT_EQ(u.mm.total_vm, 10u);
    // Private writable areas count as data, so these 6 pages are the 2 of the data area and the 4
    // of the locked one.
    EXPECT_EQ(u.mm.data_vm, 6u);
    EXPECT_EQ(u.mm.stack_vm, 3u);
    EXPECT_EQ(u.mm.exec_vm, 1u);
    // Cleared so that the value seen after the unmapping can only have been recorded by it: the
    // peak of 10 pages has to be noted before the total goes down.
    u.mm.hiwater_vm = 0;
    // From the middle of the data area to the middle of the locked one.
    EXPECT_EQ(munmap(B + 0x1000, 0xb000), 0);
    EXPECT_EQ(u.mm.hiwater_vm, 10u);
    EXPECT_EQ(u.mm.total_vm, 10u - 1 - 3 - 1 - 2);
    EXPECT_EQ(u.mm.data_vm, 6u - 1 - 2);
    EXPECT_EQ(u.mm.stack_vm, 0u);
    EXPECT_EQ(u.mm.exec_vm, 0u);
    EXPECT_EQ(u.mm.locked_vm, 2u);
    EXPECT_EQ(u.mm.map_count, 2);
    EXPECT_NE(u.page_of(B), nullptr);
    // Two pages had been touched. The one at B lies outside the range and stays; the stack's page
    // is freed.
    EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 1);
    vm_area_struct *rest = area_at(u, B + 0xc000);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->start, B + 0xc000);
}

TEST_F(mmap_env, brk_moves_the_break_within_its_limits)
{
    user_mm u;
    u.use();
    const unsigned long D = 0x10000000;
    u.mm.start_data = D;
    u.mm.end_data = D + 0x1800;
    // The heap starts out empty. Its start is page aligned, while end_data at D + 0x1800 is not,
    // and the gap between them lets the first request fall below the data's end.
    u.mm.start_brk = u.mm.brk = D + 0x2000;
    current->brk_randomized = 0;
    // Below end_data: the old break.
    EXPECT_EQ(sys_brk(D + 0x1000), long(D + 0x2000));
    // The same page only records the value.
    EXPECT_EQ(sys_brk(D + 0x2000), long(D + 0x2000));
    EXPECT_EQ(u.mm.map_count, 0);
    // Growing maps the pages, shrinking unmaps them.
    EXPECT_EQ(sys_brk(D + 0x5800), long(D + 0x5800));
    vm_area_struct *heap = area_at(u, D + 0x2000);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->start, D + 0x2000);
    EXPECT_EQ(heap->end, D + 0x6000);
    EXPECT_EQ(heap->flags & (RW | VM_ACCOUNT), RW | VM_ACCOUNT);
    EXPECT_EQ(u.mm.data_vm, 4u);
    // Touches a page that the later shrink removes, so that its cleared entry can be checked.
    ASSERT_EQ(u.fault(D + 0x5000, USER | FAULT_REQ_WRITE), 0u);
    EXPECT_EQ(sys_brk(D + 0x7000), long(D + 0x7000));
    EXPECT_EQ(area_at(u, D + 0x6000), heap); // grown in place
    // A lower break unmaps the pages from D + 0x3000 up. The area is looked up again afterwards,
    // as the earlier pointer may not have outlived the change.
    EXPECT_EQ(sys_brk(D + 0x3000), long(D + 0x3000));
    heap = area_at(u, D + 0x2000);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->end, D + 0x3000);
    EXPECT_EQ(u.pte(D + 0x5000), 0u);
    EXPECT_EQ(u.mm.data_vm, 1u);
    // The data limit counts the break and the data segment.
    {
        // The request would make the heap 0x5000 bytes long, and with the data segment's 0x1800
        // that is 0x6800, over the limit of 0x4000. As with the other refusals, the result is the
        // unchanged break and not an error code.
        rlimit_set lim(RLIMIT_DATA, 0x4000);
        EXPECT_EQ(sys_brk(D + 0x3000 + 0x4000), long(D + 0x3000));
    }
    // A stack above: the break stays out of its guard gap.
    const unsigned long S = D + 0x200000;
    ASSERT_NE(u.add(S, S + 0x1000, RW | VM_GROWSDOWN), nullptr);
    // This value rounds up to S - 0x100000, where the heap would touch the gap, and is refused.
    // One byte less ends at S - 0x101000 and is accepted, so a free page remains between the heap
    // and the gap.
    EXPECT_EQ(sys_brk(S - 0x100000 - 0x1000 + 1), long(D + 0x3000));
    EXPECT_EQ(sys_brk(S - 0x100000 - 0x1000), long(S - 0x101000));
}

// ---- Stacks -------------------------------------------------------------------------------

TEST_F(mmap_env, exec_s_initial_stack_is_one_page_below_the_top)
{
    // u.use() is not needed, since the function works on the address space it is given and not on
    // the current task's.
    user_mm u;
    vm_area_struct *vma = nullptr;
    unsigned long top = 0;
    ASSERT_EQ(create_init_stack_vma(&u.mm, &vma, &top), 0);
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(vma->start, 0xafbff000u);
    EXPECT_EQ(vma->end, 0xafc00000u);
    EXPECT_EQ(vma->flags, 0x118173u);
    // The first usable stack address is one 4-byte word below the top: 0xafc00000 - 4.
    EXPECT_EQ(top, 0xafbffffcu);
    EXPECT_EQ(u.mm.stack_vm, 1u);
    EXPECT_EQ(u.mm.total_vm, 1u);
    EXPECT_EQ(u.mm.map_count, 1);
}

TEST_F(mmap_env, stack_growth_keeps_the_guard_gap_to_an_accessible_neighbour)
{
    user_mm u;
    u.use();
    const unsigned long S = 0x70000000, P = PAGE_SIZE;
    struct growth_case {
        const char *what;
        unsigned long below_end; // where the area below ends (0: none)
        unsigned long below_flags;
        int result;
    };
    // Each case grows the stack by one page, to S - P, so the distance that counts is measured
    // from there. In the first case it equals the gap exactly, which is enough; in the second it
    // is a page short.
    const growth_case cases[] = {
        {"exactly one gap below", S - P - stack_guard_gap, RW, 0},
        {"a page closer", S - P - stack_guard_gap + P, RW, -ENOMEM},
        {"an inaccessible neighbour right below", S - P, VM_MAYREAD, 0},
        {"another stack right below", S - P, RW | VM_GROWSDOWN, 0},
    };
    for (const growth_case &c : cases) {
        vm_area_struct *below = u.add(c.below_end - 0x10 * P, c.below_end, c.below_flags);
        ASSERT_NE(below, nullptr) << c.what;
        vm_area_struct *stack = u.add(S, S + 4 * P, RW | VM_GROWSDOWN);
        ASSERT_NE(stack, nullptr) << c.what;
        // A growth of one page is charged as one page of committed memory. The value is taken
        // after both areas exist, so it isolates the growth.
        s64 committed = vm_memory_committed();
        mmap_write_lock(&u.mm);
        // The address need not be aligned: S - P + 0x123 is rounded down to the page at S - P. The
        // caller must hold the mmap lock for writing.
        EXPECT_EQ(expand_downwards(stack, S - P + 0x123), c.result) << c.what;
        // The second of two racing growths finds the work done and charges nothing.
        if (!c.result)
            EXPECT_EQ(expand_downwards(stack, S - P), 0) << c.what;
        mmap_write_unlock(&u.mm);
        EXPECT_EQ(stack->start, c.result ? S : S - P) << c.what;
        EXPECT_EQ(vm_memory_committed(), committed + (c.result ? 0 : 1)) << c.what;
        // Empties the whole address space, so that the next case can place its areas at the same
        // addresses.
        EXPECT_EQ(munmap(0, 0xafc00000), 0);
    }
    // Below mmap_min_addr, a non-stack area, a page offset smaller than the growth.
    vm_area_struct *low = u.add(0x2000, 0x3000, RW | VM_GROWSDOWN);
    vm_area_struct *plain = u.add(0x30000000, 0x30001000, RW);
    vm_area_struct *stack = u.add(S, S + P, RW | VM_GROWSDOWN);
    mmap_write_lock(&u.mm);
    // 0x800 rounds down to page 0, which is below mmap_min_addr.
    EXPECT_EQ(expand_downwards(low, 0x800), -EPERM);
    EXPECT_EQ(expand_downwards(plain, 0x2ffff000), -EFAULT);
    // Growing down lowers the page offset by the number of pages added. From offset 1, two pages
    // would take it below 0 and are refused, while one page is allowed and brings it to exactly 0.
    stack->pgoff = 1;
    EXPECT_EQ(expand_downwards(stack, S - 2 * P), -ENOMEM);
    EXPECT_EQ(expand_downwards(stack, S - P), 0);
    EXPECT_EQ(stack->pgoff, 0u);
    mmap_write_unlock(&u.mm);
    // The stack limit bounds the size.
    rlimit_set lim(RLIMIT_STACK, 2 * P);
    mmap_write_lock(&u.mm);
    // Large enough that the offset can't be the reason for the refusal, which leaves the stack
    // limit.
    stack->pgoff = 100;
    EXPECT_EQ(expand_downwards(stack, S - 2 * P), -ENOMEM);
    mmap_write_unlock(&u.mm);
}

TEST_F(mmap_env, a_user_fault_below_a_stack_grows_it)
{
    user_mm u;
    u.use();
    const unsigned long S = 0x70000000;
    ASSERT_NE(u.add(S, S + PAGE_SIZE, RW | VM_GROWSDOWN), nullptr);
    ASSERT_NE(u.add(0x20000000, 0x20001000, RW), nullptr);
    // The address lies three pages below the stack. The lookup extends the area down to the page
    // that holds it and returns with the mmap lock held for reading, so the test has to unlock
    // after the fault.
    vm_area_struct *vma = lock_mm_and_find_vma(&u.mm, S - 0x3000 + 4, nullptr);
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(vma->start, S - 0x3000);
    EXPECT_EQ(handle_mm_fault(vma, S - 0x3000, USER | FAULT_REQ_WRITE, nullptr), 0u);
    mmap_read_unlock(&u.mm);
    EXPECT_NE(u.page_of(S - 0x3000), nullptr);
    // Below a plain area nothing grows.
    EXPECT_EQ(lock_mm_and_find_vma(&u.mm, 0x1ffff000, nullptr), nullptr);
    // On failure the function returns without the lock. A read trylock would fail if a writer
    // still held it.
    EXPECT_TRUE(mmap_read_trylock(&u.mm));
    mmap_read_unlock(&u.mm);
}

TEST_F(mmap_env, the_stack_guard_gap_option_takes_pages)
{
    const boot_option_entry *opt = nullptr;
    // Boot options are entries between two linker symbols, so the handler is found by its name and
    // then called directly.
    for (const boot_option_entry *e = __start_boot_options; e < __stop_boot_options; e++)
        if (!strcmp(e->str, "stack_guard_gap="))
            opt = e;
    ASSERT_NE(opt, nullptr);
    struct gap_case {
        const char *value;
        unsigned long gap;
    };
    // A value that is not a whole number, or whose bytes do not fit in an address, leaves 1 MiB.
    const gap_case cases[] = {
        {"16", 65536}, {"16x", 1 << 20}, {"", 1 << 20}, {"1048576", 1 << 20}, {"1048575", 0xfffff000}, {"0", 0},
    };
    for (const gap_case &c : cases) {
        // Set again before each value, so that a rejected one is seen to leave the default and not
        // the previous case's result.
        stack_guard_gap = 1 << 20;
        // The handler is given a writable copy and not the string constant. The longest value has
        // 7 characters, so it fits easily.
        char buf[32];
        strcpy(buf, c.value);
        // The handler reports the option as handled even when it rejects the value.
        EXPECT_EQ(opt->setup_func(buf), 1) << c.value;
        EXPECT_EQ(stack_guard_gap, c.gap) << c.value;
    }
}

TEST_F(mmap_env, relocating_the_stack_carries_its_pages_and_frees_the_old_tables)
{
    struct reloc_case {
        const char *what;
        unsigned long shift;
        long tables_after; // page tables of the address space after the move
    };
    // In the second case the move needs a table at the new place. A final count of 1 therefore
    // means that the table left empty at the old place was freed.
    const reloc_case cases[] = {
        {"1 MiB, within the top table", 1 << 20, 1},
        {"16 MiB, to a table of its own", 16 << 20, 1},
    };
    for (const reloc_case &c : cases) {
        user_mm u;
        u.use();
        vm_area_struct *vma = nullptr;
        unsigned long top;
        ASSERT_EQ(create_init_stack_vma(&u.mm, &vma, &top), 0);
        mmap_write_lock(&u.mm);
        // The initial stack is a single page; growing it to three gives the move several entries
        // to carry.
        ASSERT_EQ(expand_downwards(vma, 0xafc00000 - 3 * PAGE_SIZE), 0);
        mmap_write_unlock(&u.mm);
        for (int i = 0; i < 3; i++) {
            unsigned long a = 0xafc00000 - (3 - i) * PAGE_SIZE;
            ASSERT_EQ(u.fault(a, USER | FAULT_REQ_WRITE), 0u);
            // A different byte for each page, 0x41 to 0x43, so that pages landing in the wrong
            // order would show up as well as lost ones.
            memset(u.page_of(a), 0x41 + i, PAGE_SIZE);
        }
        mmap_write_lock(&u.mm);
        EXPECT_EQ(relocate_vma_down(vma, c.shift), 0) << c.what;
        mmap_write_unlock(&u.mm);
        // Waits for outstanding RCU callbacks, so that whatever the move freed in that way is gone
        // before the checks.
        rcu_barrier();
        EXPECT_EQ(vma->start, 0xafc00000 - 3 * PAGE_SIZE - c.shift) << c.what;
        EXPECT_EQ(vma->end, 0xafc00000 - c.shift) << c.what;
        for (int i = 0; i < 3; i++) {
            unsigned long old_a = 0xafc00000 - (3 - i) * PAGE_SIZE;
            // The hash bit may remain in an entry that has been cleared, so it is masked out;
            // nothing else may be left.
            EXPECT_EQ(u.pte(old_a) & ~_PAGE_HASHPTE, 0u) << c.what;
            auto *p = static_cast<unsigned char *>(u.page_of(old_a - c.shift));
            ASSERT_NE(p, nullptr) << c.what;
            EXPECT_EQ(p[0], 0x41 + i) << c.what;
            EXPECT_EQ(p[PAGE_SIZE - 1], 0x41 + i) << c.what;
        }
        EXPECT_EQ(long(mm_pgtables_bytes(&u.mm) / PAGE_SIZE), c.tables_after) << c.what;
        // The pages are moved and not duplicated, so the count stays at the three that were
        // touched.
        EXPECT_EQ(get_mm_counter(&u.mm, MM_ANONPAGES), 3) << c.what;
    }
}

// ---- Special mappings and remap_file_pages ------------------------------------------------

TEST_F(mmap_env, special_mappings_serve_their_pages_and_are_never_split)
{
    user_mm u;
    u.use();
    page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    // The list ends with a null entry and holds one page, while the area below is two pages long.
    // The second page therefore has nothing behind it, and touching it gives a bus error.
    page *pages[] = {pg, nullptr};
    // The mapping is recognised by the address of this structure, so it has to stay in place for
    // as long as the area exists.
    const vm_special_mapping sm = {"[test]", pages, nullptr, nullptr, nullptr};
    const unsigned long A = 0x50000000;
    mmap_write_lock(&u.mm);
    vm_area_struct *vma = _install_special_mapping(&u.mm, A, 0x2000, VM_READ | VM_MAYREAD, &sm);
    mmap_write_unlock(&u.mm);
    ASSERT_FALSE(IS_ERR(vma));
    EXPECT_TRUE(vma_is_special_mapping(vma, &sm));
    EXPECT_EQ(u.fault(A, USER), 0u);
    // The very page from the list is mapped, not a copy of it.
    EXPECT_EQ(u.page_of(A), page_address(pg));
    EXPECT_EQ(u.fault(A + 0x1000, USER), VM_FAULT_BUS_ERROR);
    // Removing half of the area would split it, which is refused with the area left whole;
    // removing all of it at once is allowed.
    EXPECT_EQ(munmap(A + 0x1000, 0x1000), -EINVAL);
    EXPECT_EQ(vma->start, A);
    EXPECT_EQ(vma->end, A + 0x2000);
    EXPECT_EQ(munmap(A, 0x2000), 0);
    // The test's own reference from alloc_page, dropped once the mapping is gone.
    put_page(pg);
}

TEST_F(mmap_env, remap_file_pages_is_refused_but_for_a_linear_remap_of_a_shared_area)
{
    test_file tf;
    user_mm u;
    u.use();
    warn_capture w;
    unsigned long s = map(0, 0x4000, PROT_READ, MAP_SHARED, &tf.f);
    ASSERT_FALSE(IS_ERR_VALUE(s));
    unsigned long p = map(0, 0x2000, PRW, ANON);
    ASSERT_FALSE(IS_ERR_VALUE(p));
    // These four calls fail for one reason each: a protection that is not 0, a private area, a
    // size of 0 and an address with no area.
    EXPECT_EQ(sys_remap_file_pages(s, 0x1000, PROT_READ, 0, 0), -EINVAL);
    EXPECT_EQ(sys_remap_file_pages(p, 0x1000, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_remap_file_pages(s, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_remap_file_pages(0x60000000, 0x1000, 0, 0, 0), -EINVAL);
    // The area's second page showed file page 1 and now shows page 7. The remapped page becomes an
    // area of its own, with the same file and the new offset.
    EXPECT_EQ(sys_remap_file_pages(s + 0x1000, 0x1000, 0, 7, 0), 0);
    vm_area_struct *vma = area_at(u, s + 0x1000);
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(vma->start, s + 0x1000);
    EXPECT_EQ(vma->pgoff, 7u);
    EXPECT_EQ(vma->file, &tf.f);
    std::string log = test_log::text();
    size_t first = log.find("uses deprecated remap_file_pages() syscall");
    ASSERT_NE(first, std::string::npos);
    // Five calls were made, yet the message may appear just once.
    EXPECT_EQ(log.find("uses deprecated remap_file_pages() syscall", first + 1), std::string::npos);
}

// ---- Fork and exit ------------------------------------------------------------------------

// A child address space of the test's own (the fork path's copy of the record is kernel/fork's).
struct child_mm {
    mm_struct *mm;
    // Copies only the layout base and the direction flag from the parent. The areas and page
    // tables start out empty and are left for dup_mmap to fill.
    explicit child_mm(user_mm &parent) : mm(mm_alloc())
    {
        mm->mmap_base = parent.mm.mmap_base;
        mm->flags |= parent.mm.flags & MMF_TOPDOWN;
    }
    // Drops the reference from mm_alloc, which tears the child down. The tests put the child in an
    // inner block so that this happens before they check the parent's final state.
    ~child_mm() { mmput(mm); }
    // Reads the child's entry straight from its page tables, as the child is never the current
    // address space. An address without a page table gives 0, the same as an empty entry. No lock
    // is taken, so nothing else may be changing the tables.
    u32 pte(unsigned long addr) const
    {
        u32 pmd = mm->pgd[addr >> PGDIR_SHIFT];
        return pmd ? *pte_offset_kernel(&pmd, addr) : 0;
    }
    vm_area_struct *area(unsigned long addr)
    {
        mmap_read_lock(mm);
        vm_area_struct *vma = vma_lookup(mm, addr);
        mmap_read_unlock(mm);
        return vma;
    }
};

TEST_F(mmap_env, fork_copies_areas_and_makes_private_pages_copy_on_write)
{
    test_file tf;
    user_mm u;
    u.use();
    const unsigned long A = 0x10000000; // private anonymous, touched
    const unsigned long N = 0x11000000; // dontcopy
    const unsigned long W = 0x12000000; // wipeonfork, touched
    const unsigned long L = 0x13000000; // locked
    const unsigned long F = 0x14000000; // read-only private file map, a page present
    ASSERT_EQ(map(A, 0x2000, PRW, ANON | MAP_FIXED), A);
    ASSERT_EQ(map(N, 0x3000, PRW, ANON | MAP_FIXED), N);
    ASSERT_EQ(map(W, 0x1000, PRW, ANON | MAP_FIXED), W);
    ASSERT_EQ(map(L, 0x1000, PRW, ANON | MAP_FIXED), L);
    ASSERT_EQ(map(F, 0x1000, PROT_READ, MAP_PRIVATE | MAP_FIXED, &tf.f), F);
    // The flags are set directly on the areas, and the locked page count is raised by hand to
    // match.
    area_at(u, N)->flags |= VM_DONTCOPY;
    area_at(u, W)->flags |= VM_WIPEONFORK;
    area_at(u, L)->flags |= VM_LOCKED;
    u.mm.locked_vm += 1;
    ASSERT_EQ(u.fault(A, USER | FAULT_REQ_WRITE), 0u);
    ASSERT_EQ(u.fault(W, USER | FAULT_REQ_WRITE), 0u);
    page *fp = alloc_page(GFP_KERNEL | __GFP_ZERO);
    {
        // Builds a present file page by hand. The extra reference, the map count, the mapping and
        // the counter are all what unmapping will take back, so they must be complete before the
        // entry is set. The entry itself is made clean and old.
        spinlock_t *ptl;
        u32 *pte = get_locked_pte(&u.mm, F, &ptl);
        get_page(fp);
        atomic_inc(&fp->_mapcount);
        fp->mapping = &tf.mapping;
        inc_mm_counter(&u.mm, MM_FILEPAGES);
        set_ptes(&u.mm, F, pte, pfn_pte(page_to_pfn(fp), area_at(u, F)->page_prot) & ~(_PAGE_DIRTY | _PAGE_ACCESSED),
                 1);
        pte_unmap_unlock(pte, ptl);
    }
    page *ap = virt_to_page(u.page_of(A));
    EXPECT_TRUE(PageAnonExclusive(ap));
    EXPECT_TRUE(pte_write(u.pte(A)));
    // Taken after all the parent's maps, so the differences that follow belong to the child alone.
    s64 committed = vm_memory_committed();
    {
        child_mm c(u);
        ASSERT_EQ(dup_mmap(c.mm, &u.mm), 0);
        // Five areas less the dontcopy one. That one had 3 pages, which is also the difference in
        // total_vm.
        EXPECT_EQ(c.mm->map_count, 4);
        EXPECT_EQ(c.mm->total_vm, u.mm.total_vm - 3);
        EXPECT_EQ(c.area(N), nullptr);
        // The child's charge for its accounted areas (all but the dontcopy one are private
        // writable except the file map).
        EXPECT_EQ(vm_memory_committed(), committed + 2 + 1 + 1);
        // The private page: same frame, read-only in both, no longer exclusive.
        EXPECT_EQ(c.pte(A) & PTE_RPN_MASK, u.pte(A) & PTE_RPN_MASK);
        EXPECT_FALSE(pte_write(c.pte(A)));
        EXPECT_FALSE(pte_write(u.pte(A)));
        EXPECT_FALSE(pte_young(c.pte(A)));
        EXPECT_FALSE(PageAnonExclusive(ap));
        EXPECT_EQ(page_mapcount(ap), 2);
        // One page and not two: the touched page of the wipe-on-fork area is not carried over, and
        // its entry in the child is empty.
        EXPECT_EQ(get_mm_counter(c.mm, MM_ANONPAGES), 1);
        EXPECT_EQ(c.pte(W + 0x0), 0u);
        EXPECT_NE(u.pte(W), 0u);
        EXPECT_EQ(c.area(W)->anon, nullptr);
        EXPECT_EQ(c.area(L)->flags & VM_LOCKED_MASK, 0u);
        EXPECT_NE(area_at(u, L)->flags & VM_LOCKED, 0u);
        // The area is copied but its page is not entered in the child's table; the page can be had
        // from the file again when the child touches it.
        EXPECT_EQ(c.pte(F), 0u);
        EXPECT_EQ(c.area(F)->file, &tf.f);
        // The parent's next write faults and takes its own copy.
        ASSERT_EQ(u.fault(A, USER | FAULT_REQ_WRITE), 0u);
        EXPECT_TRUE(pte_write(u.pte(A)));
        // The child still maps the old frame, so the parent can't simply make its entry writable
        // again and gets a new frame instead.
        EXPECT_NE(u.pte(A) & PTE_RPN_MASK, c.pte(A) & PTE_RPN_MASK);
    }
    EXPECT_EQ(vm_memory_committed(), committed);
    mmap_write_lock(&u.mm);
    // Unmapped here and not left to the teardown, because the test is about to clear the page's
    // mapping and drop its own last reference.
    EXPECT_EQ(do_munmap(&u.mm, F, 0x1000, nullptr), 0);
    mmap_write_unlock(&u.mm);
    fp->mapping = nullptr;
    put_page(fp);
}

TEST_F(mmap_env, fork_copies_a_pinned_exclusive_page_for_the_child)
{
    user_mm u;
    u.use();
    const unsigned long A = 0x10000000;
    ASSERT_EQ(map(A, 0x1000, PRW, ANON | MAP_FIXED), A);
    ASSERT_EQ(u.fault(A, USER | FAULT_REQ_WRITE), 0u);
    memset(u.page_of(A), 0x5a, PAGE_SIZE);
    page *ap = virt_to_page(u.page_of(A));
    // Both are needed to make the page look pinned: the flag on the address space and a large
    // surplus of references on the folio.
    u.mm.flags |= MMF_HAS_PINNED;
    folio_ref_add(page_folio(ap), 1024);
    {
        child_mm c(u);
        ASSERT_EQ(dup_mmap(c.mm, &u.mm), 0);
        // A pinned page must stay the parent's, writable and exclusive, since whoever pinned it
        // goes on using that frame. The child therefore gets its copy during the fork and not at a
        // later write.
        EXPECT_TRUE(pte_write(u.pte(A)));
        EXPECT_TRUE(PageAnonExclusive(ap));
        u32 cpte = c.pte(A);
        ASSERT_TRUE(pte_present(cpte));
        EXPECT_NE(cpte & PTE_RPN_MASK, u.pte(A) & PTE_RPN_MASK);
        EXPECT_TRUE(pte_write(cpte));
        EXPECT_TRUE(pte_dirty(cpte));
        auto *copy = static_cast<unsigned char *>(__va(cpte & PTE_RPN_MASK));
        EXPECT_EQ(copy[0], 0x5a);
        EXPECT_EQ(copy[PAGE_SIZE - 1], 0x5a);
        EXPECT_EQ(get_mm_counter(c.mm, MM_ANONPAGES), 1);
    }
    // The surplus has to be taken back before the address space goes away, or the page would never
    // be freed.
    folio_ref_add(page_folio(ap), -1024);
}

TEST_F(mmap_env, fork_copies_guard_markers_and_shared_entries_clean_and_old)
{
    user_mm u;
    u.use();
    const unsigned long G = 0x10000000, M = 0x20000000;
    vm_area_struct *guard = u.add(G, G + 0x3000, RW | VM_MAYBE_GUARD);
    vm_area_struct *mixed = u.add(M, M + 0x1000, RW | VM_SHARED | VM_MAYSHARE | VM_MIXEDMAP);
    ASSERT_NE(guard, nullptr);
    ASSERT_NE(mixed, nullptr);
    // Writes an entry under the page table lock without going through a fault, which is how the
    // markers get into the table.
    auto raw = [&](unsigned long addr, u32 e) {
        spinlock_t *ptl;
        u32 *pte = get_locked_pte(&u.mm, addr, &ptl);
        *pte = e;
        pte_unmap_unlock(pte, ptl);
    };
    raw(G, softleaf_to_pte(softleaf_mk(SWP_PTE_MARKER, PTE_MARKER_GUARD), false));
    // A marker of another kind next to the guard: the child must get the guard marker unchanged
    // and an empty entry for this one.
    raw(G + 0x1000, softleaf_to_pte(softleaf_mk(SWP_PTE_MARKER, PTE_MARKER_UFFD_WP), false));
    page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    mmap_write_lock(&u.mm);
    ASSERT_EQ(vm_insert_page(mixed, M, pg), 0);
    mmap_write_unlock(&u.mm);
    {
        // Makes the parent's entry dirty and recently used. Otherwise a child entry without those
        // bits would prove nothing.
        spinlock_t *ptl;
        u32 *pte = get_locked_pte(&u.mm, M, &ptl);
        *pte |= _PAGE_DIRTY | _PAGE_ACCESSED;
        pte_unmap_unlock(pte, ptl);
    }
    {
        child_mm c(u);
        ASSERT_EQ(dup_mmap(c.mm, &u.mm), 0);
        EXPECT_EQ(c.pte(G), u.pte(G));
        EXPECT_EQ(c.pte(G + 0x1000), 0u);
        u32 cpte = c.pte(M);
        ASSERT_TRUE(pte_present(cpte));
        EXPECT_EQ(cpte & PTE_RPN_MASK, u.pte(M) & PTE_RPN_MASK);
        EXPECT_FALSE(pte_dirty(cpte));
        EXPECT_FALSE(pte_young(cpte));
        EXPECT_TRUE(pte_dirty(u.pte(M)));
        EXPECT_EQ(page_mapcount(pg), 2);
    }
    {
        // Cleared again so that the unmapping below meets a clean, old entry.
        spinlock_t *ptl;
        u32 *pte = get_locked_pte(&u.mm, M, &ptl);
        *pte &= ~(_PAGE_DIRTY | _PAGE_ACCESSED);
        pte_unmap_unlock(pte, ptl);
    }
    mmap_write_lock(&u.mm);
    EXPECT_EQ(do_munmap(&u.mm, G, 0x3000, nullptr), 0);
    EXPECT_EQ(do_munmap(&u.mm, M, 0x1000, nullptr), 0);
    mmap_write_unlock(&u.mm);
    // The mapping held a reference of its own, so this one from alloc_page is still the test's to
    // drop.
    put_page(pg);
}

TEST_F(mmap_env, a_fork_failing_at_any_allocation_leaves_the_child_empty_and_the_parent_whole)
{
    user_mm u;
    u.use();
    for (int i = 0; i < 4; i++) {
        unsigned long a = 0x10000000 + i * 0x01000000ul;
        ASSERT_EQ(map(a, 0x2000, PRW, ANON | MAP_FIXED), a);
        ASSERT_EQ(u.fault(a, USER | FAULT_REQ_WRITE), 0u);
    }
    s64 committed = vm_memory_committed();
    int failures = 0;
    // Each round makes a later slab allocation fail, starting with the first. The loop ends when n
    // is larger than the number the fork needs and the copy succeeds; 200 is just an upper bound.
    for (int n = 1; n < 200; n++) {
        child_mm c(u);
        // Armed after the child's record has been allocated, so that only dup_mmap is hit, and
        // disarmed right after it so that the checks and the teardown can allocate.
        hosted_alloc_faults.fail_slab_after = n;
        int err = dup_mmap(c.mm, &u.mm);
        hosted_alloc_faults.fail_slab_after = 0;
        if (!err)
            break;
        failures++;
        EXPECT_EQ(err, -ENOMEM) << n;
        EXPECT_EQ(c.mm->map_count, 0) << n;
        EXPECT_TRUE(mtree_empty(&c.mm->mm_mt)) << n;
        // The first allocation is the tree's own copy, which fails before any area is copied.
        if (n > 1)
            EXPECT_EQ(c.mm->flags & (MMF_OOM_SKIP | MMF_UNSTABLE), MMF_OOM_SKIP | MMF_UNSTABLE) << n;
        EXPECT_EQ(get_mm_counter(c.mm, MM_ANONPAGES), 0) << n;
        EXPECT_EQ(vm_memory_committed(), committed) << n;
        EXPECT_EQ(u.mm.map_count, 4) << n;
        // Whatever was write-protected for the copy takes a write fault in the parent.
        for (int i = 0; i < 4; i++) {
            unsigned long a = 0x10000000 + i * 0x01000000ul;
            // A fork that failed part of the way has write-protected some of the parent's pages
            // and not others. Faulting them back also prepares the same starting state for the
            // next round.
            if (!pte_write(u.pte(a)))
                EXPECT_EQ(u.fault(a, USER | FAULT_REQ_WRITE), 0u) << n;
            EXPECT_TRUE(pte_write(u.pte(a))) << n;
        }
    }
    // More failures than there are areas, so the loop did not merely fail once per area.
    EXPECT_GT(failures, 4);
}

TEST_F(mmap_env, exit_mmap_returns_every_page_table_area_and_charge)
{
    kmem_cache *areas = nullptr;
    // The list of caches is walked under its mutex. The vm_area_struct cache is wanted so that its
    // live objects can be counted.
    mutex_lock(&cache_list_mutex);
    for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list))
        if (!strcmp(s->name, "vm_area_struct"))
            areas = s;
    mutex_unlock(&cache_list_mutex);
    ASSERT_NE(areas, nullptr);
    // An address space of 8 areas, 12 pages touched, built and torn down; the first round
    // fills the caches the later ones reuse.
    auto round = [] {
        // map() works on the current task's address space, so the new one is put in place for the
        // round and taken out again before its last reference is dropped.
        mm_struct *saved = current->mm;
        mm_struct *mm = mm_alloc();
        mm->mmap_base = 0x80000000;
        mm->flags |= MMF_TOPDOWN;
        current->mm = mm;
        // Even areas are writable and have their 3 pages touched, odd ones are read-only and stay
        // empty: 4 * 3 = 12 pages. The differing protection also keeps neighbours distinct.
        for (int i = 0; i < 8; i++) {
            unsigned long a = 0x10000000 + i * 0x00800000ul;
            ASSERT_EQ(map(a, 0x3000, i & 1 ? PROT_READ : PRW, ANON | MAP_FIXED), a);
            if (!(i & 1))
                for (int p = 0; p < 3; p++) {
                    mmap_read_lock(mm);
                    vm_area_struct *vma = vma_lookup(mm, a + p * PAGE_SIZE);
                    ASSERT_EQ(handle_mm_fault(vma, a + p * PAGE_SIZE, USER | FAULT_REQ_WRITE, nullptr), 0u);
                    mmap_read_unlock(mm);
                }
        }
        EXPECT_EQ(hosted_alloc_faults.cache_live[0], 8);
        EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 12);
        current->mm = saved;
        mmput(mm);
        // Both steps come before any counting: pages held in the batch or waiting for an RCU
        // callback would still look as if they were in use.
        lru_add_drain(); // the faults' folios held by the local LRU batch
        rcu_barrier();
    };
    hosted_alloc_faults.count_caches[0] = areas;
    // Counting starts from 0 here, so areas that existed before are left out and the value inside
    // a round is exactly that round's 8.
    hosted_alloc_faults.cache_live[0] = 0;
    round();
    // Measured after the warm-up round, so that pages kept by the caches are part of the baseline
    // and a real loss in a later round stands out.
    long pages = test_kernel::pages_in_use();
    s64 committed = vm_memory_committed();
    for (int i = 0; i < 3; i++) {
        round();
        EXPECT_EQ(hosted_alloc_faults.cache_live[0], 0);
        EXPECT_EQ(vm_memory_committed(), committed);
        EXPECT_EQ(test_kernel::pages_in_use(), pages);
    }
    // Ends the counting, so that later tests do not go on updating this slot.
    hosted_alloc_faults.count_caches[0] = nullptr;
}

} // namespace
