// memfd_create and the seals on the booted kernel: the flags, the namespace's exec policy and
// its message, names; the seal commands through fcntl on memfds, ordinary tmpfs files and other
// files; the write seal against shared writable mappings and against pinned pages, with the
// pin wait's scans in virtual time; mmap's refusals on a sealed file; the folio allocation of
// page pinning.
#include "../fs/dirops_env.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <tests/fs/dcache_env.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <vorel/err.h>
#include <vorel/delay.h>
#include <vorel/jiffies.h>
#include <vorel/memfd.h>
#include <vorel/mman.h>
#include <vorel/pid_namespace.h>
#include <vorel/shmem_fs.h>
#include <vorel/workqueue.h>

using namespace vorel;
using namespace dirops_test;

namespace {

struct memfd_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
    void TearDown() override { init_pid_ns.memfd_noexec_scope = 0; }
};

constexpr loff_t PG = 4096;

long create(const std::string &name, unsigned flags) { return sc(sys_memfd_create, ua(name), flags); }
long fcntl_(long fd, unsigned cmd, unsigned long arg = 0) { return sc(sys_fcntl, fdarg(int(fd)), cmd, arg); }

// The open file of a descriptor (the table keeps its reference).
struct file *file_of(long fd)
{
    struct file *f = fget(unsigned(fd));
    EXPECT_NE(f, nullptr);
    fput(f);
    return f;
}

void close_(long fd)
{
    close_fd(unsigned(fd));
    task_work_run();
    flush_delayed_fput();
}

bool cloexec(long fd) { return test_bit(unsigned(fd), current->files->fdt->close_on_exec); }

vorel::ssize_t write_at(struct file *f, loff_t pos, const std::string &data)
{
    return kernel_write(f, data.data(), data.size(), &pos);
}

} // namespace

TEST_F(memfd_t, flags_and_the_exec_policy_as_a_table)
{
    dirops_test::run([] {
        struct row {
            const char *what;
            unsigned flags;
            int scope;
            long error; // 0: created
            umode_t mode;
            u32 seals;
        } rows[] = {
            {"no flags, policy 0: executable, not sealable", 0, 0, 0, 0777, 0x1},
            {"sealable", MFD_SEALABLE, 0, 0, 0777, 0},
            {"no-exec seal", MFD_NOEXEC_SEAL, 0, 0, 0666, 0x20},
            {"no-exec seal and sealable", MFD_NOEXEC_SEAL | MFD_SEALABLE, 0, 0, 0666, 0x20},
            {"executable", MFD_EXECUTABLE, 0, 0, 0777, 0x1},
            {"executable and sealable", MFD_EXECUTABLE | MFD_SEALABLE, 0, 0, 0777, 0},
            {"close on exec", MFD_CLOSE_ON_EXEC, 0, 0, 0777, 0x1},
            {"no flags, policy 1: not executable", 0, 1, 0, 0666, 0x20},
            {"executable asked for, policy 1", MFD_EXECUTABLE, 1, 0, 0777, 0x1},
            {"no flags, policy 2", 0, 2, 0, 0666, 0x20},
            {"sealable, policy 2", MFD_SEALABLE, 2, 0, 0666, 0x20},
            {"executable, policy 2", MFD_EXECUTABLE, 2, -EACCES, 0, 0},
            {"both exec flags", MFD_NOEXEC_SEAL | MFD_EXECUTABLE, 0, -EINVAL, 0, 0},
            {"flag 0x20", 0x20, 0, -EINVAL, 0, 0},
            {"flag 0x80000000 without huge pages", 0x80000000u, 0, -EINVAL, 0, 0},
            {"huge pages", MFD_HUGE_PAGES, 0, -ENOSYS, 0, 0},
            {"huge pages of a size", MFD_HUGE_PAGES | (21u << MFD_HUGE_SHIFT), 0, -ENOSYS, 0, 0},
            {"huge pages with flag 0x20", MFD_HUGE_PAGES | 0x20, 0, -EINVAL, 0, 0},
        };
        long first_fd = -1;
        for (auto &r : rows) {
            init_pid_ns.memfd_noexec_scope = r.scope;
            long fd = create("x", r.flags);
            if (r.error) {
                EXPECT_EQ(fd, r.error) << r.what;
                continue;
            }
            ASSERT_GE(fd, 0) << r.what;
            if (first_fd < 0)
                first_fd = fd;
            EXPECT_EQ(fd, first_fd) << r.what << ": every failure gave its descriptor back";
            struct file *f = file_of(fd);
            EXPECT_EQ(f->f_inode->i_mode, S_IFREG | r.mode) << r.what;
            EXPECT_EQ(fcntl_(fd, F_SEAL_GET), long(r.seals)) << r.what;
            EXPECT_EQ(SHMEM_I(f->f_inode)->seals, r.seals) << r.what;
            EXPECT_EQ(f->f_inode->i_sb, shm_mnt->mnt_sb) << r.what;
            EXPECT_EQ(dcache_test::name_of(f->f_path.dentry), "memfd:x") << r.what;
            EXPECT_EQ(f->f_mode & (FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_READ | FMODE_WRITE),
                      FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_READ | FMODE_WRITE)
                << r.what;
            EXPECT_TRUE(f->f_flags & O_LARGE_FILE) << r.what;
            EXPECT_EQ(i_size_read(f->f_inode), 0) << r.what;
            EXPECT_EQ(cloexec(fd), bool(r.flags & MFD_CLOSE_ON_EXEC)) << r.what;
            close_(fd);
        }
    });
}

// The policy of a child namespace is at least its ancestors'.
TEST_F(memfd_t, the_policy_is_the_largest_of_the_namespace_and_its_ancestors)
{
    pid_namespace child = {};
    child.parent = &init_pid_ns;
    for (int parent_scope = 0; parent_scope <= 2; parent_scope++)
        for (int own = 0; own <= 2; own++) {
            init_pid_ns.memfd_noexec_scope = parent_scope;
            child.memfd_noexec_scope = own;
            EXPECT_EQ(pidns_memfd_noexec_scope(&child), std::max(parent_scope, own));
        }
}

TEST_F(memfd_t, the_refusal_of_policy_2_is_reported_at_most_ten_times_in_five_seconds)
{
    dirops_test::run([] {
        init_pid_ns.memfd_noexec_scope = 2;
        // A new window of the rate limit: earlier refusals of the program are 5 s behind.
        msleep(5001);
        test_log::clear();
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(create("x", MFD_EXECUTABLE), -EACCES);
        char want[128];
        std::snprintf(want, sizeof(want), "%s[%d]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=2",
                 current->comm, task_pid_nr(current));
        int seen = 0;
        for (const std::string &l : test_log::lines())
            if (l.find(want) != std::string::npos)
                seen++;
        EXPECT_EQ(seen, 10) << test_log::text();
    });
}

TEST_F(memfd_t, names_as_a_table)
{
    dirops_test::run([] {
        std::string n249(249, 'n'), n250(250, 'n');
        // Unterminated names that end at the end of their mapping.
        void *unterminated_short = test_user::place(n249.data(), 249, true);
        void *unterminated_full = test_user::place(n250.data(), 250, true);
        struct row {
            const char *what;
            unsigned long name;
            long error;
        } rows[] = {
            {"249 characters", ua(n249), 0},
            {"250 characters", ua(n250), -EINVAL},
            {"empty", ua(""), 0},
            {"unreadable", reinterpret_cast<unsigned long>(test_user::unmapped()), -EFAULT},
            {"249 characters without their end", reinterpret_cast<unsigned long>(unterminated_short), -EFAULT},
            {"250 characters without their end", reinterpret_cast<unsigned long>(unterminated_full), -EINVAL},
        };
        for (auto &r : rows) {
            long fd = sc(sys_memfd_create, r.name, 0);
            if (r.error) {
                EXPECT_EQ(fd, r.error) << r.what;
                continue;
            }
            ASSERT_GE(fd, 0) << r.what;
            std::string name = dcache_test::name_of(file_of(fd)->f_path.dentry);
            EXPECT_EQ(name.substr(0, 6), "memfd:") << r.what;
            close_(fd);
        }
        long fd = create(n249, 0);
        EXPECT_EQ(dcache_test::name_of(file_of(fd)->f_path.dentry), "memfd:" + n249);
        close_(fd);
    });
}

TEST_F(memfd_t, seal_commands_through_fcntl)
{
    dirops_test::run([] {
        // Not sealable: the seal of seals is set from the start.
        long plain = create("x", 0);
        EXPECT_EQ(fcntl_(plain, F_SEAL_GET), 0x1);
        EXPECT_EQ(fcntl_(plain, F_SEAL_ADD, F_SEAL_WRITE), -EPERM);
        EXPECT_EQ(fcntl_(plain, F_SEAL_GET), 0x1);

        // Sealable: seals accumulate until the seal of seals.
        long fd = create("x", MFD_SEALABLE);
        struct step {
            unsigned arg;
            long result;
            long seals_after;
        } steps[] = {
            {0, 0, 0},
            {0x40, -EINVAL, 0},
            {0xffffffffu, -EINVAL, 0},
            {F_SEAL_SHRINK, 0, 0x2},
            {F_SEAL_GROW | F_SEAL_SHRINK, 0, 0x6},
            {F_SEAL_SEAL, 0, 0x7},
            {F_SEAL_FUTURE_WRITE, -EPERM, 0x7},
            {0, -EPERM, 0x7},
        };
        for (auto &s : steps) {
            EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, s.arg), s.result) << s.arg;
            EXPECT_EQ(fcntl_(fd, F_SEAL_GET), s.seals_after) << s.arg;
        }
        close_(fd);

        // The exec-change seal on an executable file also seals every change of its data.
        fd = create("x", MFD_SEALABLE | MFD_EXECUTABLE);
        EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_EXEC), 0);
        EXPECT_EQ(fcntl_(fd, F_SEAL_GET), 0x3e);
        EXPECT_EQ(write_at(file_of(fd), 0, "a"), -EPERM);
        close_(fd);
        // On a file without execute bits it is the exec-change seal alone.
        fd = create("x", MFD_SEALABLE | MFD_EXECUTABLE);
        ASSERT_EQ(set_mode(file_of(fd)->f_path.dentry, 0600), 0);
        EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_EXEC), 0);
        EXPECT_EQ(fcntl_(fd, F_SEAL_GET), 0x20);
        close_(fd);

        // The no-exec seal refuses any execute bit.
        fd = create("x", MFD_NOEXEC_SEAL);
        dentry *d = file_of(fd)->f_path.dentry;
        EXPECT_EQ(set_mode(d, 0766), -EPERM);
        EXPECT_EQ(sc(sys_fchmod, fdarg(int(fd)), 0700), -EPERM);
        EXPECT_EQ(set_mode(d, 0600), 0) << "other bits may change";
        EXPECT_EQ(d->d_inode->i_mode, S_IFREG | 0600);
        close_(fd);

        // Through a descriptor not open for writing: refused; reading works.
        fd = create("x", MFD_SEALABLE);
        struct file *ro = dentry_open(&file_of(fd)->f_path, O_RDONLY, current_cred());
        ASSERT_FALSE(IS_ERR(ro));
        EXPECT_EQ(memfd_add_seals(ro, F_SEAL_GROW), -EPERM);
        EXPECT_EQ(memfd_get_seals(ro), 0);
        EXPECT_EQ(memfd_fcntl(ro, F_GETFL, 0), -EINVAL) << "only the seal commands";
        fput(ro);
        close_(fd);
        close_(plain);
    });
}

TEST_F(memfd_t, seal_commands_on_other_files)
{
    dirops_test::run([] {
        {
            tree t(&shmem_fs_type);
            long fd = sc(sys_open, ua("f"), O_CREAT | O_RDWR, 0644);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_WRITE), -EPERM) << "an ordinary tmpfs file is born sealed";
            EXPECT_EQ(fcntl_(fd, F_SEAL_GET), 0x1);
            close_(fd);
        }
        tree t;
        long fd = sc(sys_open, ua("g"), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fcntl_(fd, F_SEAL_GET), -EINVAL) << "another file system's file";
        EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_WRITE), -EINVAL);
        EXPECT_EQ(memfd_file_seals_ptr(file_of(fd)), nullptr);
        close_(fd);
    });
}

// The write seal waits for the file's writable shared mappings to go; once it is set, no
// writable shared mapping can be made and a read-only one can never become writable.
TEST_F(memfd_t, the_write_seal_and_shared_mappings)
{
    dirops_test::run([] {
        user_mm u;
        u.use();
        long fd = create("x", MFD_SEALABLE);
        struct file *f = file_of(fd);
        ASSERT_EQ(sc(sys_ftruncate, fdarg(int(fd)), 2 * PG), 0);
        auto map = [&](unsigned long prot, unsigned long flags) {
            return long(vm_mmap(f, 0, 2 * PAGE_SIZE, prot, flags, 0));
        };
        long rw = map(PROT_READ | PROT_WRITE, MAP_SHARED);
        ASSERT_GT(rw, 0);
        EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_WRITE), -EBUSY);
        EXPECT_EQ(fcntl_(fd, F_SEAL_GET), 0);
        EXPECT_EQ(atomic_read(&f->f_mapping->i_mmap_writable), 1) << "the mapping keeps its count";
        EXPECT_EQ(vm_munmap(static_cast<unsigned long>(rw), 2 * PAGE_SIZE), 0);
        EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_WRITE), 0);
        EXPECT_EQ(fcntl_(fd, F_SEAL_GET), 0x8);
        EXPECT_EQ(map(PROT_READ | PROT_WRITE, MAP_SHARED), -EPERM);
        long ro = map(PROT_READ, MAP_SHARED);
        ASSERT_GT(ro, 0);
        mmap_read_lock(&u.mm);
        vm_area_struct *vma = vma_lookup(&u.mm, static_cast<unsigned long>(ro));
        ASSERT_NE(vma, nullptr);
        EXPECT_TRUE(vma->flags & VM_SHARED);
        EXPECT_FALSE(vma->flags & VM_MAYWRITE);
        mmap_read_unlock(&u.mm);
        EXPECT_EQ(sys_mprotect(static_cast<unsigned long>(ro), 2 * PAGE_SIZE, PROT_READ | PROT_WRITE), -EACCES);
        long priv = map(PROT_READ | PROT_WRITE, MAP_PRIVATE);
        EXPECT_GT(priv, 0) << "a private copy may be written";
        EXPECT_EQ(write_at(f, 0, "a"), -EPERM);
        close_(fd);
    });
}

// The later-write seal leaves existing writable shared mappings working, but refuses new ones.
TEST_F(memfd_t, the_later_write_seal_keeps_existing_writable_mappings)
{
    dirops_test::run([] {
        user_mm u;
        u.use();
        long fd = create("x", MFD_SEALABLE);
        struct file *f = file_of(fd);
        ASSERT_EQ(sc(sys_ftruncate, fdarg(int(fd)), PG), 0);
        long rw = long(vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
        ASSERT_GT(rw, 0);
        EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_FUTURE_WRITE), 0);
        EXPECT_EQ(long(vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0)), -EPERM);
        mmap_read_lock(&u.mm);
        vm_area_struct *vma = vma_lookup(&u.mm, static_cast<unsigned long>(rw));
        ASSERT_NE(vma, nullptr);
        EXPECT_TRUE(vma->flags & VM_WRITE) << "the existing mapping stays writable";
        mmap_read_unlock(&u.mm);
        EXPECT_EQ(write_at(f, 0, "a"), -EPERM);
        close_(fd);
    });
}

namespace {

struct unpin_work {
    delayed_work dw;
    folio *f;
    unsigned long at = 0;
};
void unpin_fn(work_item *w)
{
    auto *u = container_of(to_delayed_work(w), unpin_work, dw);
    u->at = jiffies;
    unpin_folio(u->f);
}

} // namespace

// A page pinned through the five scans: -EBUSY after 10 + 20 + 40 + 80 ms of sleeps, the file
// still writable; a pin dropped during the wait lets the seal through at the next scan.
TEST_F(memfd_t, the_write_seal_waits_for_pinned_pages)
{
    dirops_test::run([] {
        long fd = create("x", MFD_SEALABLE);
        struct file *f = file_of(fd);
        ASSERT_EQ(write_at(f, 0, std::string(3 * PG, 'p')), 3 * PG);
        folio *pinned = memfd_alloc_folio(f, 1);
        ASSERT_FALSE(IS_ERR(pinned));
        ASSERT_TRUE(folio_add_pins(pinned, 1));
        folio_put(pinned);

        unsigned long start = jiffies;
        EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_WRITE), -EBUSY);
        // Four sleeps of 10, 20, 40 and 80 ms (the timer wheel may round the longer ones up).
        EXPECT_GE(jiffies - start, msecs_to_jiffies(150));
        EXPECT_LT(jiffies - start, msecs_to_jiffies(170));
        EXPECT_EQ(fcntl_(fd, F_SEAL_GET), 0);
        EXPECT_EQ(atomic_read(&f->f_mapping->i_mmap_writable), 0) << "writable mappings allowed again";
        EXPECT_FALSE(xa_marked(&f->f_mapping->page_array, PAGECACHE_TAG_TOWRITE)) << "no mark left";
        EXPECT_EQ(write_at(f, 0, "w"), 1);

        // Unpinned 25 ms into the wait: the scan after the 20 ms sleep finds it free.
        unpin_work uw;
        uw.f = pinned;
        INIT_DELAYED_WORK(&uw.dw, unpin_fn);
        start = jiffies;
        schedule_delayed_work(&uw.dw, msecs_to_jiffies(25));
        EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_WRITE), 0);
        unsigned long took = jiffies - start;
        EXPECT_GE(uw.at, start);
        // Sealed at the end of the second sleep (10 + 20 ms), before the third would end.
        EXPECT_GE(took, msecs_to_jiffies(30));
        EXPECT_LT(took, msecs_to_jiffies(70));
        EXPECT_EQ(fcntl_(fd, F_SEAL_GET), 0x8);
        EXPECT_EQ(write_at(f, 0, "w"), -EPERM);
        close_(fd);
    });
}

// The folio of an index of a memfd: read in when cached or swapped, allocated when missing,
// without changing the size.
TEST_F(memfd_t, alloc_folio_gives_the_missing_folios_of_a_range)
{
    dirops_test::run([] {
        long fd = create("x", MFD_SEALABLE);
        struct file *f = file_of(fd);
        ASSERT_EQ(sc(sys_ftruncate, fdarg(int(fd)), 4 * PG), 0);
        ASSERT_EQ(write_at(f, PG, "data"), 4);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 1u);
        for (pgoff_t i = 0; i < 4; i++) {
            folio *fo = memfd_alloc_folio(f, i);
            ASSERT_FALSE(IS_ERR(fo)) << i;
            EXPECT_EQ(folio_index(fo), i);
            EXPECT_EQ(fo->p.mapping, f->f_mapping);
            EXPECT_TRUE(folio_test_uptodate(fo));
            if (i == 1)
                EXPECT_EQ(std::memcmp(page_address(&fo->p), "data", 4), 0);
            folio_put(fo);
        }
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 4u);
        EXPECT_EQ(i_size_read(f->f_inode), 4 * PG);
        close_(fd);
    });
}

// Pinning a range of a memfd allocates its missing folios and pins each folio once; the
// refusals of bad ranges and of other files.
TEST_F(memfd_t, pin_folios_allocates_the_missing_folios_of_its_range)
{
    dirops_test::run([] {
        long fd = create("x", MFD_SEALABLE);
        struct file *f = file_of(fd);
        ASSERT_EQ(sc(sys_ftruncate, fdarg(int(fd)), 6 * PG), 0);
        ASSERT_EQ(write_at(f, 2 * PG, "data"), 4);
        ASSERT_EQ(f->f_mapping->nr_cached_pages, 1u);
        folio *folios[8] = {};
        pgoff_t off = 99;
        ASSERT_EQ(memfd_pin_folios(f, PG + 100, 4 * PG + 5, folios, 8, &off), 4);
        EXPECT_EQ(off, 100u);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 4u) << "pages 1, 3 and 4 allocated, 0 and 5 not";
        for (pgoff_t i = 0; i < 4; i++) {
            EXPECT_EQ(folio_index(folios[i]), i + 1);
            EXPECT_TRUE(folio_maybe_dma_pinned(folios[i])) << i;
            EXPECT_EQ(folios[i]->p.mapping, f->f_mapping);
        }
        EXPECT_EQ(std::memcmp(page_address(&folios[1]->p), "data", 4), 0);
        // The pins hold the write seal off.
        EXPECT_EQ(fcntl_(fd, F_SEAL_ADD, F_SEAL_WRITE), -EBUSY);
        unpin_folios(folios, 4);
        EXPECT_FALSE(folio_maybe_dma_pinned(folios[0]));
        // At most the maximum.
        ASSERT_EQ(memfd_pin_folios(f, 0, 6 * PG - 1, folios, 2, &off), 2);
        EXPECT_EQ(folio_index(folios[0]), 0u);
        EXPECT_EQ(folio_index(folios[1]), 1u);
        EXPECT_EQ(off, 0u);
        unpin_folios(folios, 2);

        tree t;
        long other = sc(sys_open, ua("g"), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(other, 0);
        struct row {
            const char *what;
            struct file *file;
            loff_t start, end;
            unsigned max;
        } rows[] = {
            {"negative start", f, -1, PG, 8},
            {"start after end", f, 2 * PG, PG, 8},
            {"no room", f, 0, PG, 0},
            {"end at the size", f, 0, 6 * PG, 8},
            {"no file", nullptr, 0, PG, 8},
            {"not tmpfs", file_of(other), 0, 0, 8},
        };
        for (auto &r : rows)
            EXPECT_EQ(memfd_pin_folios(r.file, r.start, r.end, folios, r.max, &off), -EINVAL) << r.what;
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 5u);
        close_(other);
        close_(fd);
    });
}
