// Descriptor tables: growth, the lowest free descriptor, dup2 and dup3 results, close_range
// with its two flags, fs.nr_open, the copy at fork, the table invariants after random
// operation sequences against a model, lookups racing close and reuse, and the handles of
// fdget and fdget_pos.
#include "files_env.h"

#include <map>
#include <random>

#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>

using namespace files_test;

namespace {

struct fdtable_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

unsigned int max_fds() { return files_fdtable(current->files)->max_fds; }

long open_f() { return ksys_open(upath("f"), O_RDONLY, 0); }

// Closes every descriptor from 0 up.
void close_all() { ksys_close_range(0, ~0U, 0); }

} // namespace

// The 33rd descriptor grows the table to 256 slots, descriptor 300 through dup2 to 512; a
// freed descriptor is the next one handed out.
TEST_F(fdtable_t, growth_and_lowest_free)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        close_all();
        EXPECT_EQ(max_fds(), 32u);
        for (int i = 0; i < 32; i++)
            ASSERT_EQ(open_f(), i);
        EXPECT_EQ(max_fds(), 32u);
        EXPECT_EQ(open_f(), 32);
        EXPECT_EQ(max_fds(), 256u);
        EXPECT_EQ(ksys_dup2(0, 300), 300);
        EXPECT_EQ(max_fds(), 512u);
        close_all();
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(open_f(), i);
        EXPECT_EQ(ksys_close(5), 0);
        EXPECT_EQ(open_f(), 5);
        EXPECT_EQ(open_f(), 10);
        close_all();
    });
}

// The first task's own table (kernel threads share it) grows like any other: its resize queue
// is ready from the start.
TEST_F(fdtable_t, the_first_tasks_table_grows)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        long fd = open_f();
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        files_struct *mine = current->files;
        task_lock(current);
        current->files = &init_files;
        task_unlock(current);
        unsigned int before = files_fdtable(&init_files)->max_fds;
        int nfd = get_unused_fd_flags(O_RDONLY);
        ASSERT_GE(nfd, 0);
        fd_install(unsigned(nfd), f);
        EXPECT_EQ(ksys_dup2(unsigned(nfd), before), long(before));
        EXPECT_GT(files_fdtable(&init_files)->max_fds, before);
        EXPECT_EQ(ksys_close(before), 0);
        EXPECT_EQ(ksys_close(unsigned(nfd)), 0);
        task_lock(current);
        current->files = mine;
        task_unlock(current);
        close_all();
        files_test::settle_fput();
    });
}

// dup2 onto a reserved slot is -EBUSY; dup2(fd, fd) answers for installed files (path-only
// included); dup3's own checks; a target at RLIMIT_NOFILE is -EBADF.
TEST_F(fdtable_t, dup_results)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        close_all();
        long a = open_f();
        long p = ksys_open(upath("f"), O_PATH_ONLY, 0);
        ASSERT_EQ(a, 0);
        ASSERT_EQ(p, 1);
        int reserved = get_unused_fd_flags(0);
        ASSERT_EQ(reserved, 2);
        EXPECT_EQ(ksys_dup2(0, unsigned(reserved)), -EBUSY);
        put_unused_fd(unsigned(reserved));
        EXPECT_EQ(ksys_dup2(0, 0), 0);
        EXPECT_EQ(ksys_dup2(1, 1), 1);
        EXPECT_EQ(ksys_dup2(7, 7), -EBADF);
        EXPECT_EQ(ksys_dup2(7, 8), -EBADF);
        EXPECT_EQ(ksys_dup3(0, 0, 0), -EINVAL);
        EXPECT_EQ(ksys_dup3(0, 4, O_NONBLOCK), -EINVAL);
        EXPECT_EQ(ksys_dup3(0, 4, O_CLOEXEC), 4);
        EXPECT_TRUE(get_close_on_exec(4));
        unsigned long limit = task_rlimit(current, RLIMIT_NOFILE);
        EXPECT_EQ(ksys_dup3(0, unsigned(limit), 0), -EBADF);
        EXPECT_EQ(ksys_dup3(0, unsigned(limit - 1), 0), long(limit - 1));
        // dup takes the lowest free one and does not copy close-on-exec.
        EXPECT_EQ(ksys_dup(4), 2);
        EXPECT_FALSE(get_close_on_exec(2));
        EXPECT_EQ(ksys_dup(99), -EBADF);
        close_all();
        EXPECT_EQ(open_count(current->files), 0u);
    });
}

// close_range: the close-on-exec flag marks without closing (exec then closes); an unshared
// table with CLOSE_RANGE_UNSHARE is worked on in place; a shared one is copied and sized below
// the closed range.
TEST_F(fdtable_t, close_range_flags)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        close_all();
        for (int i = 0; i < 6; i++)
            ASSERT_EQ(open_f(), i);
        EXPECT_EQ(ksys_close_range(3, ~0U, CLOSE_RANGE_CLOEXEC), 0);
        EXPECT_EQ(open_count(current->files), 6u);
        for (unsigned i = 0; i < 6; i++)
            EXPECT_EQ(get_close_on_exec(i), i >= 3) << i;
        do_close_on_exec(current->files);
        EXPECT_EQ(open_count(current->files), 3u);
        EXPECT_EQ(ksys_close_range(2, 1, 0), -EINVAL);
        EXPECT_EQ(ksys_close_range(0, 1, 0x1), -EINVAL);

        files_struct *mine = current->files;
        EXPECT_EQ(ksys_close_range(2, 2, CLOSE_RANGE_UNSHARE), 0);
        EXPECT_EQ(current->files, mine);
        EXPECT_EQ(open_count(mine), 2u);

        ASSERT_EQ(ksys_dup2(0, 300), 300);
        ASSERT_EQ(max_fds(), 512u);
        atomic_inc(&mine->count); // a second holder: the table is shared
        EXPECT_EQ(ksys_close_range(10, ~0U, CLOSE_RANGE_UNSHARE), 0);
        files_struct *copy = current->files;
        EXPECT_NE(copy, mine);
        EXPECT_EQ(files_fdtable(copy)->max_fds, 32u);
        EXPECT_EQ(open_count(copy), 2u);
        EXPECT_EQ(open_count(mine), 3u); // the other holder's view is unchanged
        put_files_struct(mine);
        close_all();
    });
}

// Lowering fs.nr_open below the table size keeps the table; growing past it is -EMFILE
// (-EBADF through dup2).
TEST_F(fdtable_t, nr_open_lowered)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        close_all();
        ASSERT_EQ(open_f(), 0);
        ASSERT_EQ(ksys_dup2(0, 40), 40);
        ASSERT_EQ(max_fds(), 256u);
        unsigned int saved = sysctl_nr_open;
        sysctl_nr_open = 64;
        EXPECT_EQ(ksys_dup2(0, 200), 200); // inside the existing table
        EXPECT_EQ(max_fds(), 256u);
        EXPECT_EQ(alloc_fd(256, 1000, 0), -EMFILE);
        EXPECT_EQ(ksys_dup2(0, 300), -EBADF);
        EXPECT_EQ(max_fds(), 256u);
        sysctl_nr_open = saved;
        close_all();
    });
}

// The copy at fork: references on every file, a slot reserved by an open in flight is free in
// the copy.
TEST_F(fdtable_t, dup_fd_copy)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        close_all();
        ASSERT_EQ(open_f(), 0);
        int reserved = get_unused_fd_flags(O_CLOEXEC);
        ASSERT_EQ(reserved, 1);
        ASSERT_EQ(ksys_dup3(0, 2, O_CLOEXEC), 2);
        struct file *f0 = fget(0);
        ASSERT_NE(f0, nullptr);
        unsigned long refs = file_ref_count(&f0->f_ref);
        files_struct *copy = dup_fd(current->files, nullptr);
        ASSERT_FALSE(IS_ERR(copy));
        fdtable *fdt = files_fdtable(copy);
        EXPECT_TRUE(test_bit(0, fdt->open_fds));
        EXPECT_FALSE(test_bit(1, fdt->open_fds));
        EXPECT_TRUE(test_bit(2, fdt->open_fds));
        EXPECT_TRUE(test_bit(2, fdt->close_on_exec));
        EXPECT_EQ(fdt->fd[0], f0);
        EXPECT_EQ(file_ref_count(&f0->f_ref), refs + 2);
        put_files_struct(copy);
        EXPECT_EQ(file_ref_count(&f0->f_ref), refs);
        fput(f0);
        put_unused_fd(unsigned(reserved));
        close_all();
    });
}

// Random sequences of open, reserve, dup2, close and give-back against a model of the slots:
// the open bits match the model, a full bit only over an all-ones word, the next-free hint
// never above the lowest free descriptor.
TEST_F(fdtable_t, invariants_after_random_sequences)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        close_all();
        struct file *f = fget_raw(unsigned(open_f()));
        ASSERT_NE(f, nullptr);
        close_all();
        for (unsigned seed : {1u, 2u, 3u}) {
            std::mt19937 rng(seed);
            std::map<unsigned, char> model; // 'i' installed, 'r' reserved
            for (int step = 0; step < 600; step++) {
                unsigned op = rng() % 5, n = rng() % 700;
                switch (op) {
                case 0:
                case 1: {
                    int fd = get_unused_fd_flags(n & 1 ? O_CLOEXEC : 0);
                    ASSERT_GE(fd, 0);
                    unsigned lowest = 0;
                    while (model.count(lowest))
                        lowest++;
                    ASSERT_EQ(unsigned(fd), lowest);
                    if (op == 0) {
                        fd_install(unsigned(fd), get_file(f));
                        model[unsigned(fd)] = 'i';
                    } else {
                        model[unsigned(fd)] = 'r';
                    }
                    break;
                }
                case 2: {
                    long r = ksys_dup3(0, n, 0);
                    bool src = model.count(0) && model[0] == 'i';
                    if (!src || n == 0)
                        ASSERT_LT(r, 0);
                    else if (model.count(n) && model[n] == 'r')
                        ASSERT_EQ(r, -EBUSY);
                    else {
                        ASSERT_EQ(r, long(n));
                        model[n] = 'i';
                    }
                    break;
                }
                case 3: {
                    long r = ksys_close(n);
                    if (model.count(n) && model[n] == 'i') {
                        ASSERT_EQ(r, 0);
                        model.erase(n);
                    } else {
                        ASSERT_EQ(r, -EBADF);
                    }
                    break;
                }
                case 4:
                    for (auto &[fd, st] : model)
                        if (st == 'r' && (fd % 3) == n % 3) {
                            put_unused_fd(fd);
                            model.erase(fd);
                            break;
                        }
                    break;
                }
                files_struct *files = current->files;
                fdtable *fdt = files_fdtable(files);
                unsigned lowest_free = fdt->max_fds;
                for (unsigned i = 0; i < fdt->max_fds; i++) {
                    bool open = test_bit(i, fdt->open_fds);
                    ASSERT_EQ(open, model.count(i) == 1) << "slot " << i << " seed " << seed << " step " << step;
                    if (open)
                        ASSERT_EQ(fdt->fd[i] != nullptr, model[i] == 'i') << i;
                    if (!open && lowest_free == fdt->max_fds)
                        lowest_free = i;
                }
                for (unsigned w = 0; w < fdt->max_fds / 32; w++)
                    if (test_bit(w, fdt->full_fds_bits))
                        ASSERT_EQ(fdt->open_fds[w], ~0UL) << "word " << w;
                ASSERT_LE(files->next_fd, lowest_free);
            }
            for (auto &[fd, st] : model)
                if (st == 'r')
                    put_unused_fd(fd);
            close_all();
        }
        fput(f);
    });
}

// A second task of the same table closes and reopens descriptor 3 between the reader's
// lookups: every lookup gives the file that was installed or nothing, with a reference that
// keeps it alive (ASan sees any access to a freed record).
TEST_F(fdtable_t, lookups_race_close_and_reuse)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        s.add(s.R, "g");
        close_all();
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(open_f(), i);
        struct shared {
            const char *names[2];
            bool stop = false, done = false;
            int rounds = 0;
        } sh = {{upath("f"), upath("g")}};
        // A thread of this process: it shares the descriptor table and the address space.
        int pid = kernel_thread(
            [](void *arg) -> int {
                auto *sh = static_cast<shared *>(arg);
                while (!READ_ONCE(sh->stop)) {
                    ksys_close(3);
                    cond_resched();
                    ksys_open(sh->names[sh->rounds & 1], O_RDONLY, 0);
                    sh->rounds++;
                    schedule_timeout_uninterruptible(0);
                }
                WRITE_ONCE(sh->done, true);
                do_exit(0);
            },
            &sh, "fd-churn", CLONE_SHARE_FS | CLONE_SHARE_FILES);
        ASSERT_GT(pid, 0);
        int found = 0, empty = 0;
        for (int i = 0; i < 400; i++) {
            struct file *f = fget(3);
            if (f) {
                EXPECT_GE(file_ref_count(&f->f_ref), 1u);
                EXPECT_TRUE(f->f_mode & FMODE_OPENED);
                const char *name = reinterpret_cast<const char *>(f->f_path.dentry->d_name.name);
                EXPECT_TRUE(std::string(name) == "f" || std::string(name) == "g") << name;
                cond_resched(); // the other side may close it meanwhile
                fput(f);
                found++;
            } else {
                empty++;
            }
            fd h = fdget(3);
            if (!fd_empty(h))
                EXPECT_TRUE(fd_file(h)->f_mode & FMODE_OPENED);
            fdput(h);
            schedule_timeout_uninterruptible(0);
        }
        WRITE_ONCE(sh.stop, true);
        while (!READ_ONCE(sh.done))
            schedule_timeout_uninterruptible(1);
        EXPECT_GT(found, 0);
        EXPECT_GT(sh.rounds, 10);
        close_all();
    });
}

// fdget on a table no other task holds takes no reference; on a shared one it does.
// fdget_pos takes the position lock for shared regular files and for directories only.
TEST_F(fdtable_t, fdget_handles)
{
    files_test::run([] {
        tree s;
        s.add(s.R, "f");
        static constexpr file_ops dir_fops = {.iterate = [](struct file *, dir_context *) { return 0; }};
        s.add(s.R, "d", S_IFDIR | 0755, &dir_fops);
        close_all();
        ASSERT_EQ(open_f(), 0);
        ASSERT_EQ(ksys_open(upath("d"), O_RDONLY | O_DIRECTORY, 0), 1);
        struct file *file = fget(0);
        unsigned long refs = file_ref_count(&file->f_ref) - 1; // without this lookup's
        fput(file);

        fd h = fdget(0);
        EXPECT_EQ(fd_file(h), file);
        EXPECT_FALSE(h.word & FDPUT_FPUT);
        EXPECT_EQ(file_ref_count(&file->f_ref), refs);
        fdput(h);
        EXPECT_TRUE(fd_empty(fdget(9)));

        h = fdget_pos(0); // one reference: no lock
        EXPECT_FALSE(h.word & FDPUT_POS_UNLOCK);
        fdput_pos(h);
        h = fdget_pos(1); // a directory: always locked
        EXPECT_TRUE(h.word & FDPUT_POS_UNLOCK);
        fdput_pos(h);
        ASSERT_EQ(ksys_dup(0), 2); // now shared by two descriptors
        h = fdget_pos(0);
        EXPECT_TRUE(h.word & FDPUT_POS_UNLOCK);
        fdput_pos(h);

        files_struct *files = current->files;
        atomic_inc(&files->count);
        h = fdget(0);
        EXPECT_TRUE(h.word & FDPUT_FPUT);
        EXPECT_EQ(file_ref_count(&file->f_ref), refs + 2);
        fdput(h);
        atomic_dec(&files->count);
        close_all();
    });
}
