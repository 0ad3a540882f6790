// File mappings of open descriptors: a regular file of a mounted testfs instance, opened through
// the descriptor table, mapped by the mmap entry.  Every area of the file holds a reference on
// it, taken where an area is made or duplicated (a new mapping, a split, a copy, fork's copy)
// and dropped where one goes (munmap, a merge's removal, exit), so the file's release runs
// exactly once, after its descriptor is closed and its last area is gone.
#include <tests/shared/user_mm.h>
#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/pgtable.h>
#include <vorel/slab.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>

#include "../../mm/vma.h"
#include "../files/files_env.h"

#include <gtest/gtest.h>

using namespace vorel;
using namespace files_test;

namespace {

constexpr unsigned long PAGE = PAGE_SIZE;

const vm_operations_struct map_vm_ops = {};
int mmap_calls = 0;
int mmap_result = 0;

int map_slot(struct file *, vm_area_struct *vma)
{
    mmap_calls++;
    vma->ops = &map_vm_ops;
    return mmap_result;
}

// The recording table of the files tests with an mmap slot.
constexpr file_ops map_fops = [] {
    file_ops f = rec_fops;
    f.mmap = map_slot;
    return f;
}();

// A table with the preparation slot instead: what the preparation does is set per test.
struct prepare_plan {
    int result;                // the slot's own result
    mmap_action action;        // the action it asks for
    void *private_data;
    unsigned long add_flags;   // flags it adds to the description
    struct file *replace;      // a file it puts in the request's place (referenced for it)
    vm_area_desc seen;         // the description it was given
    int calls;
} plan;

struct mapped_call {
    int calls;
    unsigned long start, end, pgoff;
    const struct file *f;
    void *data_in;
} mapped_seen;
int prep_mapped(unsigned long start, unsigned long end, unsigned long pgoff, const struct file *f, void **data)
{
    mapped_seen = {mapped_seen.calls + 1, start, end, pgoff, f, *data};
    *data = &mapped_seen; // the notification may replace the area's data
    return 0;
}
const vm_operations_struct prep_vm_ops = {.mapped = prep_mapped};

int prep_slot(vm_area_desc *desc)
{
    plan.calls++;
    plan.seen = *desc;
    desc->vm_ops = &prep_vm_ops;
    desc->private_data = plan.private_data;
    desc->vm_flags |= plan.add_flags;
    desc->action = plan.action;
    if (plan.replace)
        desc->vm_file = get_file(plan.replace);
    return plan.result;
}

constexpr file_ops prep_fops = [] {
    file_ops f = rec_fops;
    f.mmap_prepare = prep_slot;
    return f;
}();

constexpr file_ops both_fops = [] {
    file_ops f = rec_fops;
    f.mmap = map_slot;
    f.mmap_prepare = prep_slot;
    return f;
}();

// Whether the file's reverse-map lock was held while the success hook ran.
int success_calls = 0;
bool rmap_locked_in_hook = false;
int note_success(vm_area_struct *vma)
{
    success_calls++;
    rmap_locked_in_hook = rwsem_is_locked(&vma->file->f_mapping->i_mmap_rwsem);
    return 0;
}

int error_hook_got = 0;
int to_eagain(int err)
{
    error_hook_got = err;
    return -EAGAIN;
}

// The areas of the address space that map the file.
unsigned long areas_of(user_mm &u, struct file *f)
{
    unsigned long n = 0;
    mmap_read_lock(&u.mm);
    VMA_ITERATOR(vmi, &u.mm, 0);
    vm_area_struct *vma;
    for_each_vma(vmi, vma)
        n += vma->file == f;
    mmap_read_unlock(&u.mm);
    return n;
}

vm_area_struct *area(user_mm &u, unsigned long addr)
{
    mmap_read_lock(&u.mm);
    vm_area_struct *vma = vma_lookup(&u.mm, addr);
    mmap_read_unlock(&u.mm);
    return vma;
}

long map_fd(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, long fd,
            unsigned long pgoff = 0)
{
    return long(ksys_mmap_pgoff(addr, len, prot, flags, (unsigned long)fd, pgoff));
}

// A descriptor of the name and its file, which the descriptor's reference alone keeps open.
struct opened {
    long fd;
    struct file *f;
};
opened open_file(const char *name, int flags)
{
    long fd = ksys_open(upath(name), flags, 0);
    struct file *f = fd >= 0 ? fget(unsigned(fd)) : nullptr;
    if (f) {
        EXPECT_EQ(file_ref_count(&f->f_ref), 2u) << name; // the descriptor's and the lookup's
        fput(f);
    }
    return {fd, f};
}

// Runs body as process 1 with a testfs tree holding "m" (the mapping table) and "plain" (no
// mmap slot), and an address space of its own made current.
void with_files(void (*body)(user_mm &u))
{
    files_test::run([body] {
        tree s;
        s.add(s.R, "m", S_IFREG | 0644, &map_fops);
        s.add(s.R, "plain", S_IFREG | 0644, &rec_fops);
        s.add(s.R, "p", S_IFREG | 0644, &prep_fops);
        s.add(s.R, "both", S_IFREG | 0644, &both_fops);
        {
            user_mm u;
            u.use();
            body(u);
        }
        settle_fput(); // whatever a failed body left mapped, before the tree goes
    });
}

struct mmap_file : testing::Test {
    void SetUp() override
    {
        mmap_calls = 0;
        mmap_result = 0;
        plan = {};
        mapped_seen = {};
        error_hook_got = 0;
        success_calls = 0;
        rmap_locked_in_hook = false;
    }
};

// The descriptor's file is mapped; closing the descriptor leaves the file to its areas; a
// split, a copy to a new place and fork's copy each take a reference; the unmapping of every
// area, in the parent and the child, runs the release once.
TEST_F(mmap_file, areas_hold_the_file_until_the_last_one_goes)
{
    with_files([](user_mm &u) {
        auto [fd, f] = open_file("m", O_RDWR);
        ASSERT_NE(f, nullptr);

        long a = map_fd(0, 4 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
        ASSERT_FALSE(IS_ERR_VALUE((unsigned long)a)) << a;
        EXPECT_EQ(a, 0x80000000 - 4 * PAGE);
        EXPECT_EQ(mmap_calls, 1);
        vm_area_struct *vma = area(u, a);
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(vma->file, f);
        EXPECT_EQ(vma->ops, &map_vm_ops);
        EXPECT_EQ(file_ref_count(&f->f_ref), 2u);

        // Without the descriptor the area's reference keeps the file open.
        EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        settle_fput();
        EXPECT_EQ(rec.release, 0);
        EXPECT_EQ(file_ref_count(&f->f_ref), 1u);

        // A hole in the middle splits the area: two areas, two references.
        EXPECT_EQ(vm_munmap(a + PAGE, PAGE), 0);
        EXPECT_EQ(areas_of(u, f), 2u);
        EXPECT_EQ(file_ref_count(&f->f_ref), 2u);

        // A copy of the upper part elsewhere (what a move makes before the old goes).
        mmap_write_lock(&u.mm);
        vm_area_struct *src = vma_lookup(&u.mm, a + 2 * PAGE);
        bool need = false;
        vm_area_struct *copy = copy_vma(&src, 0x40000000, 2 * PAGE, src->pgoff, &need);
        mmap_write_unlock(&u.mm);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->file, f);
        EXPECT_EQ(file_ref_count(&f->f_ref), 3u);

        // Fork's copy: one more per area; the child's exit gives them back.
        mm_struct *child = mm_alloc();
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(dup_mmap(child, &u.mm), 0);
        EXPECT_EQ(file_ref_count(&f->f_ref), 6u);
        mmput(child);
        EXPECT_EQ(file_ref_count(&f->f_ref), 3u);
        settle_fput();
        EXPECT_EQ(rec.release, 0);

        // One munmap over the areas and the gap between them.
        EXPECT_EQ(vm_munmap(a, 4 * PAGE), 0);
        EXPECT_EQ(file_ref_count(&f->f_ref), 1u);
        settle_fput();
        EXPECT_EQ(rec.release, 0);
        EXPECT_EQ(vm_munmap(0x40000000, 2 * PAGE), 0);
        settle_fput();
        EXPECT_EQ(rec.release, 1);
        EXPECT_EQ(rec.flush, 1); // the close's flush only
        EXPECT_EQ(u.mm.map_count, 0);
    });
}

// Adjacent mappings of consecutive pages merge into one area, and a merge that swallows a
// neighbour drops the neighbour's reference: one area, one reference.  MAP_FIXED over the
// file's own pages replaces them without a leak.
TEST_F(mmap_file, merges_and_replacements_keep_one_reference_per_area)
{
    with_files([](user_mm &u) {
        auto [fd, f] = open_file("m", O_RDWR);
        ASSERT_NE(f, nullptr);
        const unsigned long A = 0x30000000;
        EXPECT_EQ(map_fd(A, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0), long(A));
        EXPECT_EQ(map_fd(A + 2 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 2), long(A + 2 * PAGE));
        EXPECT_EQ(areas_of(u, f), 2u);
        EXPECT_EQ(file_ref_count(&f->f_ref), 3u);
        // The page between: the three become one area.
        EXPECT_EQ(map_fd(A + PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 1), long(A + PAGE));
        EXPECT_EQ(areas_of(u, f), 1u);
        EXPECT_EQ(u.mm.map_count, 1);
        EXPECT_EQ(file_ref_count(&f->f_ref), 2u);
        // Over itself, at another offset: the old range goes, the new area holds one.
        EXPECT_EQ(map_fd(A, 3 * PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 7), long(A));
        EXPECT_EQ(areas_of(u, f), 1u);
        EXPECT_EQ(area(u, A)->pgoff, 7u);
        EXPECT_EQ(file_ref_count(&f->f_ref), 2u);
        EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        settle_fput();
        EXPECT_EQ(rec.release, 0);
        EXPECT_EQ(vm_munmap(A, 3 * PAGE), 0);
        settle_fput();
        EXPECT_EQ(rec.release, 1);
    });
}

// Refused mappings take nothing: a bad descriptor, a file without an mmap slot, a shared
// writable map of a read-only open, a failing slot, MAP_HUGEPAGES on a file.  The descriptor's
// close then releases the file at once.
TEST_F(mmap_file, refused_mappings_leave_the_count_alone)
{
    with_files([](user_mm &u) {
        opened o[] = {open_file("m", O_RDWR), open_file("m", O_RDONLY), open_file("plain", O_RDWR)};
        for (const opened &x : o)
            ASSERT_NE(x.f, nullptr);
        const long rw = o[0].fd, ro = o[1].fd, plain = o[2].fd;
        struct file *files[] = {o[0].f, o[1].f, o[2].f};
        struct refusal {
            const char *what;
            long fd;
            unsigned long prot, flags;
            int slot_result;
            long err;
        } cases[] = {
            {"a descriptor never opened", 40, PROT_READ, MAP_PRIVATE, 0, -EBADF},
            {"a negative descriptor", -1, PROT_READ, MAP_PRIVATE, 0, -EBADF},
            {"a file without an mmap slot", plain, PROT_READ, MAP_PRIVATE, 0, -ENODEV},
            {"shared and writable on a read-only open", ro, PROT_READ | PROT_WRITE, MAP_SHARED, 0, -EACCES},
            {"MAP_HUGEPAGES on a file", rw, PROT_READ, MAP_PRIVATE | MAP_HUGEPAGES, 0, -EINVAL},
            {"the slot fails", rw, PROT_READ, MAP_PRIVATE, -EIO, -EIO},
        };
        for (const refusal &c : cases) {
            mmap_result = c.slot_result;
            EXPECT_EQ(map_fd(0, PAGE, c.prot, c.flags, c.fd), c.err) << c.what;
            for (struct file *f : files)
                EXPECT_EQ(file_ref_count(&f->f_ref), 1u) << c.what;
            EXPECT_EQ(u.mm.map_count, 0) << c.what;
        }
        mmap_result = 0;
        // A shared writable map of the read-write open works and holds its reference.
        long a = map_fd(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, rw);
        ASSERT_FALSE(IS_ERR_VALUE((unsigned long)a)) << a;
        EXPECT_EQ(file_ref_count(&files[0]->f_ref), 2u);
        for (long fd : {rw, ro, plain})
            EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        settle_fput();
        EXPECT_EQ(rec.release, 2); // the read-only open and the plain file
        EXPECT_EQ(vm_munmap((unsigned long)a, PAGE), 0);
        settle_fput();
        EXPECT_EQ(rec.release, 3);
    });
}

// ---- the executable file of an address space ----------------------------------------------

int writers(struct file *f) { return atomic_read(&f->f_inode->i_writecount); }

// The executable file holds a reference and denies writers: opening it for writing gives
// -ETXTBSY while it is one; a file open for writing cannot become one (-EACCES, nothing taken);
// fork's copy holds its own reference and denial, given back when the copy goes; replacing it
// is refused while an area still maps the old file (-EBUSY), and gives the old one's reference
// and denial back; clearing it releases the file.
TEST_F(mmap_file, the_executable_file_is_counted_and_denies_writers)
{
    with_files([](user_mm &u) {
        auto [fd, f] = open_file("m", O_RDONLY);
        ASSERT_NE(f, nullptr);
        auto [wfd, wf] = open_file("plain", O_RDWR);
        ASSERT_NE(wf, nullptr);

        EXPECT_EQ(set_mm_exe_file(&u.mm, wf), -EACCES) << "a file open for writing";
        EXPECT_EQ(file_ref_count(&wf->f_ref), 1u);
        EXPECT_EQ(writers(wf), 1);
        EXPECT_EQ(u.mm.exe_file, nullptr);

        EXPECT_EQ(set_mm_exe_file(&u.mm, f), 0);
        EXPECT_EQ(file_ref_count(&f->f_ref), 2u);
        EXPECT_EQ(writers(f), -1);
        EXPECT_EQ(ksys_open(upath("m"), O_WRONLY, 0), -ETXTBSY);
        struct file *got = get_mm_exe_file(&u.mm);
        EXPECT_EQ(got, f);
        EXPECT_EQ(file_ref_count(&f->f_ref), 3u);
        fput(got);
        EXPECT_EQ(get_task_exe_file(current), f) << "the task's own address space";
        fput(f);

        // Fork's copy.
        mm_struct *child = mm_alloc();
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(dup_mmap(child, &u.mm), 0);
        EXPECT_EQ(child->exe_file, f);
        EXPECT_EQ(file_ref_count(&f->f_ref), 3u);
        EXPECT_EQ(writers(f), -2);
        mmput(child);
        settle_fput();
        EXPECT_EQ(file_ref_count(&f->f_ref), 2u);
        EXPECT_EQ(writers(f), -1);

        // Replacing it while an area maps the old file; then once the area is gone.
        auto [nfd, nf] = open_file("plain", O_RDONLY);
        ASSERT_NE(nf, nullptr);
        EXPECT_EQ(ksys_close(unsigned(wfd)), 0);
        settle_fput();
        long a = map_fd(0, PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
        ASSERT_FALSE(IS_ERR_VALUE((unsigned long)a)) << a;
        EXPECT_EQ(replace_mm_exe_file(&u.mm, nf), -EBUSY);
        EXPECT_EQ(writers(nf), 0);
        EXPECT_EQ(u.mm.exe_file, f);
        EXPECT_EQ(vm_munmap(a, PAGE), 0);
        EXPECT_EQ(replace_mm_exe_file(&u.mm, nf), 0);
        settle_fput();
        EXPECT_EQ(u.mm.exe_file, nf);
        EXPECT_EQ(writers(nf), -1);
        EXPECT_EQ(writers(f), 0) << "the old file's denial given back";
        EXPECT_EQ(file_ref_count(&f->f_ref), 1u);

        // Cleared: the file's reference and denial go.
        EXPECT_EQ(set_mm_exe_file(&u.mm, nullptr), 0);
        settle_fput();
        EXPECT_EQ(writers(nf), 0);
        EXPECT_EQ(file_ref_count(&nf->f_ref), 1u);
        EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        EXPECT_EQ(ksys_close(unsigned(nfd)), 0);
        settle_fput();
    });
}

} // namespace

// ---- mappings prepared from a description -------------------------------------------------

// The preparation sees the request (range, offset, file, flags, protection) before any area
// exists; the area then has the operations, data, flags and file it chose, and the operations'
// mapped notification runs once with the area's range and may replace the data.  A table with
// both slots is refused with a warning.
TEST_F(mmap_file, a_prepared_mapping_takes_what_its_preparation_chose)
{
    with_files([](user_mm &u) {
        auto [fd, f] = open_file("p", O_RDWR);
        ASSERT_NE(f, nullptr);
        int token = 0;
        plan.private_data = &token;
        plan.add_flags = VM_DONTCOPY;
        constexpr unsigned long AT = 0x40000000;
        long a = map_fd(AT, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 5);
        ASSERT_EQ(a, long(AT));
        EXPECT_EQ(plan.calls, 1);
        EXPECT_EQ(plan.seen.mm, &u.mm);
        EXPECT_EQ(plan.seen.file, f);
        EXPECT_EQ(plan.seen.vm_file, f);
        EXPECT_EQ(plan.seen.mapping, f->f_mapping);
        EXPECT_EQ(plan.seen.start, AT);
        EXPECT_EQ(plan.seen.end, AT + 3 * PAGE);
        EXPECT_EQ(plan.seen.pgoff, 5u);
        EXPECT_EQ(plan.seen.vm_flags & (VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE),
                  VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE);
        EXPECT_EQ(plan.seen.page_prot, vm_get_page_prot(plan.seen.vm_flags));
        vm_area_struct *vma = area(u, AT);
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(vma->ops, &prep_vm_ops);
        EXPECT_EQ(vma->file, f);
        EXPECT_TRUE(vma->flags & VM_DONTCOPY);
        EXPECT_EQ(mapped_seen.calls, 1);
        EXPECT_EQ(mapped_seen.start, AT);
        EXPECT_EQ(mapped_seen.end, AT + 3 * PAGE);
        EXPECT_EQ(mapped_seen.pgoff, 5u);
        EXPECT_EQ(mapped_seen.f, f);
        EXPECT_EQ(mapped_seen.data_in, &token);
        EXPECT_EQ(vma->private_data, &mapped_seen);
        EXPECT_EQ(file_ref_count(&f->f_ref), 2u);
        EXPECT_EQ(vm_munmap(AT, 3 * PAGE), 0);

        // A preparation that puts another file in the request's place: the area holds that
        // file by the preparation's reference, and a refusal gives the reference back.
        auto [ofd, of] = open_file("plain", O_RDWR);
        ASSERT_NE(of, nullptr);
        plan.replace = of;
        ASSERT_EQ(map_fd(AT, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd), long(AT));
        vma = area(u, AT);
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(vma->file, of);
        EXPECT_EQ(file_ref_count(&of->f_ref), 2u);
        EXPECT_EQ(areas_of(u, f), 0u);
        EXPECT_EQ(vm_munmap(AT, PAGE), 0);
        settle_fput();
        EXPECT_EQ(file_ref_count(&of->f_ref), 1u);
        plan.result = -EPERM;
        EXPECT_EQ(map_fd(AT, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd), -EPERM);
        settle_fput();
        EXPECT_EQ(file_ref_count(&of->f_ref), 1u);
        EXPECT_EQ(u.mm.map_count, 0);
        plan = {};
        EXPECT_EQ(ksys_close(unsigned(ofd)), 0);
        EXPECT_EQ(ksys_close(unsigned(fd)), 0);

        auto [bfd, bf] = open_file("both", O_RDWR);
        ASSERT_NE(bf, nullptr);
        {
            warn_capture w;
            EXPECT_EQ(map_fd(0, PAGE, PROT_READ, MAP_PRIVATE, bfd), -ENODEV);
            EXPECT_EQ(warn_capture::traps, 1);
        }
        EXPECT_EQ(mmap_calls, 0);
        EXPECT_EQ(plan.calls, 0) << "neither slot is called";
        EXPECT_EQ(ksys_close(unsigned(bfd)), 0);
        settle_fput();
    });
}

// The actions a preparation may ask for, performed on the new area: raw frames over the whole
// area (a private map's page offset becomes the first frame; io, pfnmap, dontexpand and
// dontdump set), a physical range honouring the page offset, kernel pages (mixedmap set), and
// an area kept out of its file's reverse map until its success hook has run; a mapping merged
// into its neighbour completes nothing.
TEST_F(mmap_file, prepared_actions_map_frames_and_kernel_pages_once_the_area_exists)
{
    with_files([](user_mm &u) {
        auto [fd, f] = open_file("p", O_RDWR);
        ASSERT_NE(f, nullptr);
        page *pg[3] = {alloc_page(GFP_KERNEL | __GFP_ZERO), alloc_page(GFP_KERNEL | __GFP_ZERO),
                       alloc_page(GFP_KERNEL | __GFP_ZERO)};
        constexpr unsigned long AT = 0x40000000;
        constexpr unsigned long RAW_FLAGS = VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
        static_assert(RAW_FLAGS == 0x4044400);
        const unsigned long pfn = page_to_pfn(pg[0]);

        // Raw frames, private: the whole area, pgoff = the frame.
        plan.action.type = MMAP_REMAP_PFN;
        plan.action.remap = {AT, pfn, 2 * PAGE, vm_get_page_prot(VM_READ)};
        ASSERT_EQ(map_fd(AT, 2 * PAGE, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd), long(AT));
        vm_area_struct *vma = area(u, AT);
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(vma->flags & RAW_FLAGS, RAW_FLAGS);
        EXPECT_EQ(vma->pgoff, pfn);
        EXPECT_EQ(pte_pfn(u.pte(AT)), pfn);
        EXPECT_EQ(pte_pfn(u.pte(AT + PAGE)), pfn + 1);
        EXPECT_TRUE(pte_special(u.pte(AT + PAGE)));
        EXPECT_EQ(mapped_seen.calls, 1);
        EXPECT_EQ(vm_munmap(AT, 2 * PAGE), 0);

        // A physical range from byte 0x100 of the frame, the area starting one page in.
        plan.action = {};
        plan.action.type = MMAP_SIMPLE_IO_REMAP;
        plan.action.simple_ioremap = {u32(pfn << PAGE_SHIFT) + 0x100, 2 * PAGE};
        ASSERT_EQ(map_fd(AT, 2 * PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 1), long(AT));
        EXPECT_EQ(pte_pfn(u.pte(AT)), pfn + 1);
        EXPECT_EQ(pte_pfn(u.pte(AT + PAGE)), pfn + 2);
        EXPECT_EQ(vm_munmap(AT, 2 * PAGE), 0);
        // ... which is one page too few for three pages of area from offset 1.
        EXPECT_EQ(map_fd(AT, 3 * PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 1), -EINVAL);
        EXPECT_EQ(u.mm.map_count, 0);

        // Kernel pages into the second and third page of the area.
        plan.action = {};
        plan.action.type = MMAP_MAP_KERNEL_PAGES;
        plan.action.map_kernel = {AT + PAGE, pg, 2};
        ASSERT_EQ(map_fd(AT, 3 * PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd), long(AT));
        vma = area(u, AT);
        ASSERT_NE(vma, nullptr);
        EXPECT_TRUE(vma->flags & VM_MIXEDMAP);
        EXPECT_TRUE(pte_none(u.pte(AT)));
        EXPECT_EQ(pte_pfn(u.pte(AT + PAGE)), page_to_pfn(pg[0]));
        EXPECT_EQ(pte_pfn(u.pte(AT + 2 * PAGE)), page_to_pfn(pg[1]));
        EXPECT_EQ(page_ref_count(pg[0]), 2);
        EXPECT_EQ(vm_munmap(AT, 3 * PAGE), 0);
        EXPECT_EQ(page_ref_count(pg[0]), 1);

        // Kept out of the reverse map until complete: the success hook runs with the file's
        // i_mmap lock held, which is free again afterwards.
        plan.action = {};
        plan.action.type = MMAP_NOTHING;
        plan.action.success_hook = note_success;
        plan.action.hide_from_rmap_until_complete = true;
        ASSERT_EQ(map_fd(AT, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd), long(AT));
        EXPECT_EQ(success_calls, 1);
        EXPECT_TRUE(rmap_locked_in_hook);
        EXPECT_FALSE(rwsem_is_locked(&f->f_mapping->i_mmap_rwsem));
        // Without the request the hook runs unlocked; a mapping that merges into its neighbour
        // makes no new area, and nothing completes.
        plan.action.hide_from_rmap_until_complete = false;
        ASSERT_EQ(map_fd(AT + 4 * PAGE, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 9), long(AT + 4 * PAGE));
        EXPECT_EQ(success_calls, 2);
        EXPECT_FALSE(rmap_locked_in_hook);
        ASSERT_EQ(map_fd(AT + PAGE, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 1), long(AT + PAGE));
        EXPECT_EQ(success_calls, 2);
        vma = area(u, AT);
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(vma->end, AT + 2 * PAGE) << "merged";
        EXPECT_EQ(vm_munmap(AT, 5 * PAGE), 0);

        EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        settle_fput();
        for (page *p : pg)
            __free_page(p);
    });
}

// Refusals: a failing preparation, an action whose range leaves the area (-EFAULT), a partial
// raw-frame remap of a private area (-EINVAL), an unknown action (a warning, -EINVAL) leave no
// area and the file's count as it was; an action that fails once the area exists unmaps it
// again and its error hook gives the result.
TEST_F(mmap_file, refused_or_failed_preparations_leave_no_area)
{
    with_files([](user_mm &u) {
        auto [fd, f] = open_file("p", O_RDWR);
        ASSERT_NE(f, nullptr);
        constexpr unsigned long AT = 0x40000000;
        page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
        const unsigned long pfn = page_to_pfn(pg);
        struct refusal {
            const char *what;
            int result;
            mmap_action_type type;
            unsigned long start, size, flags;
            long err;
            int warnings;
        } cases[] = {
            {"the slot fails", -EIO, MMAP_NOTHING, 0, 0, MAP_SHARED, -EIO, 0},
            {"frames past the area's end", 0, MMAP_REMAP_PFN, AT + PAGE, 2 * PAGE, MAP_SHARED, -EFAULT, 0},
            {"frames below the area", 0, MMAP_REMAP_PFN, AT - PAGE, PAGE, MAP_SHARED, -EFAULT, 0},
            {"half a private area", 0, MMAP_REMAP_PFN, AT, PAGE, MAP_PRIVATE, -EINVAL, 0},
            {"kernel pages past the end", 0, MMAP_MAP_KERNEL_PAGES, AT + PAGE, 2, MAP_SHARED, -EFAULT, 0},
            {"an unknown action", 0, mmap_action_type(9), 0, 0, MAP_SHARED, -EINVAL, 1},
        };
        for (const refusal &c : cases) {
            plan.result = c.result;
            plan.action = {};
            plan.action.type = c.type;
            if (c.type == MMAP_MAP_KERNEL_PAGES)
                plan.action.map_kernel = {c.start, &pg, c.size};
            else
                plan.action.remap = {c.start, pfn, c.size, 0};
            warn_capture w;
            EXPECT_EQ(map_fd(AT, 2 * PAGE, PROT_READ, c.flags | MAP_FIXED, fd), c.err) << c.what;
            EXPECT_EQ(warn_capture::traps, c.warnings) << c.what;
            EXPECT_EQ(u.mm.map_count, 0) << c.what;
            EXPECT_EQ(area(u, AT), nullptr) << c.what;
            EXPECT_EQ(file_ref_count(&f->f_ref), 1u) << c.what;
            EXPECT_EQ(mapped_seen.calls, 0) << c.what;
        }
        // A slab page cannot be inserted: the area made goes again, the hook turns -EINVAL
        // into -EAGAIN.
        void *obj = kmalloc(64, GFP_KERNEL);
        page *slab = virt_to_page(obj);
        plan.result = 0;
        plan.action = {};
        plan.action.type = MMAP_MAP_KERNEL_PAGES;
        plan.action.map_kernel = {AT, &slab, 1};
        plan.action.error_hook = to_eagain;
        EXPECT_EQ(map_fd(AT, 2 * PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, fd), -EAGAIN);
        EXPECT_EQ(error_hook_got, -EINVAL);
        EXPECT_EQ(u.mm.map_count, 0);
        EXPECT_EQ(area(u, AT), nullptr);
        settle_fput();
        EXPECT_EQ(file_ref_count(&f->f_ref), 1u);
        kfree(obj);
        __free_page(pg);
        EXPECT_EQ(ksys_close(unsigned(fd)), 0);
        settle_fput();
    });
}
