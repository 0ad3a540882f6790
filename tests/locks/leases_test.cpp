// Leases and delegations on tmpfs files: setting them against open counts, the break by another
// process's open (released at once, or forced after fs.lease-break-time), non-blocking breakers,
// the two sysctls, ownership, delegation records and a delegation broken by a mode change; the
// text of /proc/locks (per pid namespace of the instance) and of the fdinfo lock lines.
#include "locks_env.h"

#include <vorel/blkdev.h>
#include <vorel/capability.h>
#include <vorel/fs_context.h>
#include <vorel/mount.h>
#include <vorel/pid_namespace.h>
#include <vorel/proc_fs.h>
#include <vorel/syscalls.h>
#include <vorel/timekeeping.h>

#include "../../fs/proc/internal.h"

using namespace locks_test;

namespace {

// The bodies need files, processes and timers, so the kernel is booted before each test.
struct leases : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Linux gives SIGPOLL and SIGIO the same number, so this is the signal a lease holder gets when a
// break starts.
constexpr int SIGPOLL_NR = 29;

// SIGIO caught by process 1 while the guard lives (process 1 drops default-action signals).
struct sigio_caught {
    // With a handler set the signal stays pending instead of being dropped, and the tests look for
    // it there rather than waiting for a handler to run.
    sigio_caught()
    {
        signal_action act = {};
        act.handler = 0x10000;
        do_sigaction(SIGPOLL_NR, &act, nullptr);
    }
    ~sigio_caught()
    {
        signal_action dfl = {};
        // The default action goes back first, then whatever is still pending is flushed, so the
        // next test starts without an old signal.
        do_sigaction(SIGPOLL_NR, &dfl, nullptr);
        flush_signals(current);
    }
    static bool pending()
    {
        // A signal can be queued for the whole process or for one thread, so both sets are
        // searched.
        return sigismember(&current->signal->shared_pending.signal, SIGPOLL_NR) ||
               sigismember(&current->pending.signal, SIGPOLL_NR);
    }
};

// A tmpfs file open only read-only, twice: holder and another reader.
struct two_readers {
    struct file *h, *r;
    int fh, fr;
    // The writable file is only needed to create the inode. It must be gone before a test sets a
    // read lease, which is refused with -EAGAIN while a writer is open, and settle_fput() waits
    // for the deferred final release.
    two_readers()
    {
        struct file *rw = tmpfs_file();
        h = reopen(rw, O_RDONLY);
        r = reopen(rw, O_RDONLY);
        fput(rw);
        files_test::settle_fput();
        // From here on the descriptors own the files, so the destructor closes them and does no
        // fput of its own.
        fh = install(h);
        fr = install(r);
    }
    ~two_readers()
    {
        close_fd(unsigned(fh));
        close_fd(unsigned(fr));
        files_test::settle_fput();
    }
};

TEST_F(leases, a_read_lease_is_broken_by_an_open_for_writing)
{
    run([] {
        // Declared before the files so that it is destroyed after them: a signal sent while they
        // are closed is still flushed.
        sigio_caught sig;
        two_readers t;
        inode *i = t.h->f_inode;
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_RDLCK), 0);
        EXPECT_EQ(fcntl_getlease(t.h), F_RDLCK);
        // A lease belongs to the open file it was set through, so the other reader of the same
        // inode sees none.
        EXPECT_EQ(fcntl_getlease(t.r), F_UNLCK);
        EXPECT_NE(proc_locks_text().find("LEASE  ACTIVE    READ "), std::string::npos) << proc_locks_text();
        // Released at once: the open proceeds at once.
        {
            // Declared ahead of the child, which writes to it by reference and so must finish
            // first.
            unsigned long opened_at = 0;
            child c([&] {
                struct file *w = dentry_open(&t.h->f_path, O_WRONLY, current_cred());
                EXPECT_FALSE(IS_ERR(w));
                opened_at = jiffies;
                if (!IS_ERR(w))
                    fput(w);
            });
            settle();
            EXPECT_FALSE(READ_ONCE(c.done));
            EXPECT_TRUE(sigio_caught::pending());
            // While a break is pending, the query returns the type the lease has to become, not
            // the one it had. The lease itself is still listed, as BREAKING.
            EXPECT_EQ(fcntl_getlease(t.h), F_UNLCK) << "pending removal for a writer";
            std::string text = proc_locks_text();
            EXPECT_NE(text.find("LEASE  BREAKING  UNLCK "), std::string::npos) << text;
            EXPECT_NE(text.find("-> LEASE  BREAKER   WRITE " + std::to_string(c.pid) + " <none>:0 0 EOF\n"),
                      std::string::npos)
                << text;
            // Taken before the release, so the difference cannot be negative if the open went
            // through. If it did not, opened_at stays 0, the unsigned difference wraps to a huge
            // value and the check fails.
            unsigned long released_at = jiffies;
            EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_UNLCK), 0);
            EXPECT_TRUE(c.wait());
            EXPECT_LE(opened_at - released_at, 2ul);
        }
        flush_signals(current);
        // Kept: the lease is removed once the break time has passed, and the open proceeds.
        {
            EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_RDLCK), 0);
            unsigned long start = jiffies, opened_at = 0;
            child c([&] {
                struct file *w = dentry_open(&t.h->f_path, O_WRONLY, current_cred());
                EXPECT_FALSE(IS_ERR(w));
                opened_at = jiffies;
                if (!IS_ERR(w))
                    fput(w);
            });
            EXPECT_TRUE(c.wait(200000));
            // Nobody gives the lease back here, so the open has to last the full default break
            // time of 45 seconds. The upper bound leaves one second for the timer and for the
            // child to run.
            EXPECT_GE(long(opened_at - start), 45L * long(HZ));
            EXPECT_LE(long(opened_at - start), 46L * long(HZ));
            EXPECT_EQ(fcntl_getlease(t.h), F_UNLCK);
            // F_UNLCK alone would not prove the removal, since a lease with a pending break
            // reports it too. The empty list does.
            EXPECT_TRUE(list_empty(&locks_inode_context(i)->flc_lease));
        }
    });
}

TEST_F(leases, leases_are_refused_against_opens_and_by_the_sysctl)
{
    run([] {
        // The second reader is what blocks the write lease: that type needs the holder's file to
        // be the only open one.
        two_readers t;
        // Another open: no write lease; a writer: no read lease.
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_WRLCK), -EAGAIN);
        struct file *w = reopen(t.h, O_WRONLY);
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_RDLCK), -EAGAIN);
        fput(w);
        // The writer counts until its deferred release has run, so without this the next read
        // lease could still be refused.
        files_test::settle_fput();
        // The type 3 is none of F_RDLCK, F_WRLCK and F_UNLCK, which makes it an invalid argument
        // and not a conflict.
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, 3), -EINVAL);
        // Switched off: no new lease; the holder may still change an existing one.
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_RDLCK), 0);
        leases_enable = 0;
        // The same request is refused through one file and accepted through the other: only the
        // second already has a lease, so there it is a change and not a new one.
        EXPECT_EQ(fcntl_setlease(unsigned(t.fr), t.r, F_RDLCK), -EINVAL);
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_RDLCK), 0);
        // A global setting, so it is put back before other tests depend on it.
        leases_enable = 1;
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_UNLCK), 0);
        // The lease went with the first release; a second one finds nothing to remove.
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_UNLCK), -EAGAIN);
        // Another owner's file needs capability 28.
        inode *i = t.h->f_inode;
        kuid_t saved = i->i_uid;
        i->i_uid = 1000;
        cred *c = prepare_creds();
        // Cleared in a private copy of the credentials, so this task's own set is untouched and
        // serves for the positive check afterwards.
        c->cap_effective &= ~(kernel_cap_t(1) << CAP_LEASE);
        const cred *old = override_creds(c);
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_RDLCK), -EACCES);
        // The task must be back on its old credentials before the reference to the copy is
        // dropped.
        revert_creds(old);
        put_cred(c);
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_RDLCK), 0) << "with the capability";
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_UNLCK), 0);
        i->i_uid = saved;
    });
}

TEST_F(leases, nonblocking_breakers_get_ewouldblock_and_leave_the_break_pending)
{
    run([] {
        sigio_caught sig;
        struct file *rw = tmpfs_file();
        // A write lease needs a sole opener, so this test keeps a single file instead of using
        // two_readers.
        struct file *h = reopen(rw, O_RDONLY);
        fput(rw);
        files_test::settle_fput();
        int fh = install(h);
        EXPECT_EQ(fcntl_setlease(unsigned(fh), h, F_WRLCK), 0);
        EXPECT_EQ(fcntl_getlease(h), F_WRLCK);
        child reader([&] {
            // A non-blocking open fails at once, but it still starts the break: the holder is
            // signalled and the lease gets its new target type.
            struct file *x = dentry_open(&h->f_path, O_RDONLY | O_NONBLOCK, current_cred());
            EXPECT_EQ(PTR_ERR(x), -EWOULDBLOCK);
        });
        EXPECT_TRUE(reader.wait());
        EXPECT_EQ(fcntl_getlease(h), F_RDLCK) << "a read breaker downgrades";
        EXPECT_TRUE(sigio_caught::pending());
        // Clears the first break's signal, so that the later check can be met only by a second
        // one.
        flush_signals(current);
        child writer([&] {
            struct file *x = dentry_open(&h->f_path, O_WRONLY | O_NONBLOCK, current_cred());
            EXPECT_EQ(PTR_ERR(x), -EWOULDBLOCK);
        });
        EXPECT_TRUE(writer.wait());
        EXPECT_EQ(fcntl_getlease(h), F_UNLCK) << "a write breaker removes";
        EXPECT_TRUE(sigio_caught::pending());
        // The pending break is forced when its time passes.
        schedule_timeout_uninterruptible(long(46 * HZ));
        // This already held before the sleep. The empty list on the next line shows that the lease
        // was removed, 46 seconds being longer than the break time of 45.
        EXPECT_EQ(fcntl_getlease(h), F_UNLCK);
        EXPECT_TRUE(list_empty(&locks_inode_context(h->f_inode)->flc_lease));
        close_fd(unsigned(fh));
    });
}

TEST_F(leases, without_a_break_time_breakers_wait_until_the_holder_lets_go)
{
    run([] {
        two_readers t;
        // Zero means no deadline. It is set before the break starts, which is when the waiting
        // time matters.
        lease_break_time = 0;
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_RDLCK), 0);
        child c([&] {
            struct file *w = dentry_open(&t.h->f_path, O_WRONLY, current_cred());
            EXPECT_FALSE(IS_ERR(w));
            if (!IS_ERR(w))
                fput(w);
        });
        // Sixty seconds is well past the usual 45, so a break that still used the default would
        // have been forced by now.
        schedule_timeout_uninterruptible(long(60 * HZ));
        EXPECT_FALSE(READ_ONCE(c.done)) << "never forced";
        EXPECT_EQ(fcntl_getlease(t.h), F_UNLCK);
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_UNLCK), 0);
        EXPECT_TRUE(c.wait(10));
        // Puts the default back for the tests that time a break.
        lease_break_time = 45;
        // There is no sigio_caught guard in this test, so anything the break left pending is
        // flushed by hand.
        flush_signals(current);
    });
}

TEST_F(leases, delegations_have_their_own_records_and_break_on_a_mode_change)
{
    run([] {
        sigio_caught sig;
        two_readers t;
        // Three bad records each differ from the accepted {0, F_RDLCK, 0} in one field: the last
        // one set to 1, the first one set to 1, and the type 7.
        delegation_record d = {0, F_RDLCK, 1};
        EXPECT_EQ(fcntl_setdeleg(unsigned(t.fh), t.h, &d), -EINVAL);
        d = {1, F_RDLCK, 0};
        EXPECT_EQ(fcntl_setdeleg(unsigned(t.fh), t.h, &d), -EINVAL);
        // The record still has its first field set to 1, and the query refuses it as well: it
        // checks what it is given before filling in the type.
        EXPECT_EQ(fcntl_getdeleg(t.h, &d), -EINVAL);
        d = {0, 7, 0};
        EXPECT_EQ(fcntl_setdeleg(unsigned(t.fh), t.h, &d), -EINVAL);
        d = {0, F_RDLCK, 0};
        EXPECT_EQ(fcntl_setdeleg(unsigned(t.fh), t.h, &d), 0);
        // The 0xff is no valid type, so reading F_RDLCK afterwards proves that the query wrote the
        // field.
        d = {0, 0xff, 0};
        EXPECT_EQ(fcntl_getdeleg(t.h, &d), 0);
        EXPECT_EQ(d.d_type, F_RDLCK);
        EXPECT_EQ(fcntl_getlease(t.h), F_UNLCK) << "a delegation is not a lease";
        // A read open breaks no read delegation.
        struct file *ro = reopen(t.h, O_RDONLY);
        fput(ro);
        files_test::settle_fput();
        EXPECT_EQ(fcntl_getdeleg(t.h, &d), 0);
        EXPECT_EQ(d.d_type, F_RDLCK);
        EXPECT_NE(proc_locks_text().find("DELEG  ACTIVE    READ "), std::string::npos) << proc_locks_text();
        // A mode change waits for the holder.
        int fd = t.fr;
        // Starts at a value that fchmod does not return (0 or a negative error), so a 1 means the
        // call is still waiting.
        long r = 1;
        child c([&] { WRITE_ONCE(r, ksys_fchmod(unsigned(fd), 0600)); });
        settle();
        EXPECT_EQ(READ_ONCE(r), 1);
        EXPECT_TRUE(sigio_caught::pending());
        d = {0, 0, 0};
        EXPECT_EQ(fcntl_getdeleg(t.h, &d), 0);
        // As with a lease, a delegation being broken reports the type it has to become.
        EXPECT_EQ(d.d_type, F_UNLCK);
        d = {0, F_UNLCK, 0};
        // Giving the delegation back is what lets the mode change continue.
        EXPECT_EQ(fcntl_setdeleg(unsigned(t.fh), t.h, &d), 0);
        EXPECT_TRUE(c.wait());
        EXPECT_EQ(r, 0);
        // The mask leaves out the file type bits, which i_mode holds as well.
        EXPECT_EQ(t.h->f_inode->i_mode & 07777, 0600u);
    });
}

// The lease notifier chain is called before a lease is set, in order.
int notified_type = -1;
// Returning 0 lets the chain carry on and does not stop the lease from being set.
int lease_notified(notifier_block *, unsigned long type, void *)
{
    notified_type = int(type);
    return 0;
}

TEST_F(leases, the_notifier_chain_sees_new_leases)
{
    run([] {
        two_readers t;
        // Lives on the stack, so it has to be unregistered before this function returns, or the
        // chain would keep a dangling entry.
        notifier_block nb = {};
        nb.callback = lease_notified;
        EXPECT_EQ(lease_register_notifier(&nb), 0);
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_RDLCK), 0);
        EXPECT_EQ(notified_type, F_RDLCK);
        // Reset to a value no lease type has, so that the check after the release shows the chain
        // was not called for it.
        notified_type = -1;
        EXPECT_EQ(fcntl_setlease(unsigned(t.fh), t.h, F_UNLCK), 0);
        EXPECT_EQ(notified_type, -1);
        lease_unregister_notifier(&nb);
    });
}

TEST_F(leases, lock_lines_have_the_set_format)
{
    run([] {
        struct file *f = tmpfs_file();
        inode *i = f->f_inode;
        // Device and inode number are replaced for the test so that the expected text is fixed:
        // MKDEV(8, 1) prints as 08:01. Both are restored before the file is released.
        u32 saved_dev = i->i_sb->s_dev;
        u64 saved_ino = i->i_ino;
        i->i_sb->s_dev = MKDEV(8, 1);
        i->i_ino = 5678;
        file_lock fl;
        locks_init_lock(&fl);
        fl.c.flc_flags = FLK_POSIX;
        fl.c.flc_type = F_WRLCK;
        fl.c.flc_pid = 1234;
        fl.c.flc_file = f;
        // The largest offset as the end stands for the end of the file and prints as EOF; a real
        // end such as 19 prints as the number.
        fl.fl_end = OFFSET_MAX;
        EXPECT_EQ(seq_text([&](seq_file *m) { lock_get_status(m, &fl.c, 1, "", 0); }),
                  "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n");
        fl.c.flc_pid = 1300;
        fl.fl_start = 10;
        fl.fl_end = 19;
        fl.c.flc_type = F_RDLCK;
        EXPECT_EQ(seq_text([&](seq_file *m) { lock_get_status(m, &fl.c, 1, "-> ", 1); }),
                  "1: -> POSIX  ADVISORY  READ 1300 08:01:5678 10 19\n");
        // An OFD lock belongs to the open file and not to a process, so -1 is printed although
        // flc_pid is still 1300. The last argument, 2, indents the arrow by one space more than 1
        // did.
        fl.c.flc_flags = FLK_POSIX | FLK_OFDLCK;
        EXPECT_EQ(seq_text([&](seq_file *m) { lock_get_status(m, &fl.c, 2, "-> ", 2); }),
                  "2:  -> OFDLCK ADVISORY  READ -1 08:01:5678 10 19\n");
        fl.c.flc_flags = FLK_FLOCK;
        fl.c.flc_file = nullptr;
        EXPECT_EQ(seq_text([&](seq_file *m) { lock_get_status(m, &fl.c, 3, "", 0); }),
                  "3: FLOCK  ADVISORY  READ 1300 <none>:0 0 EOF\n");
        i->i_sb->s_dev = saved_dev;
        i->i_ino = saved_ino;
        fput(f);
    });
}

// The fdinfo lines: the flock, POSIX and lease lists in turn, ids 1, 2, 3; only the file's own
// locks and the given table's.
TEST_F(leases, fdinfo_lines_count_across_the_lists)
{
    run([] {
        struct file *rw = tmpfs_file();
        struct file *h = reopen(rw, O_RDONLY), *other = reopen(rw, O_RDONLY);
        fput(rw);
        files_test::settle_fput();
        int fh = install(h), fo = install(other);
        // Taken in the order lease, POSIX, flock, the opposite of the expected text, so the
        // numbering can only follow the order of the lists.
        EXPECT_EQ(fcntl_setlease(unsigned(fh), h, F_RDLCK), 0);
        // Start 0 and length 10 cover the bytes 0 to 9, which is how the line shows them.
        EXPECT_EQ(setlk64(fh, F_SETLK_64, F_RDLCK, 0, 10), 0);
        EXPECT_EQ(__do_sys_flock(unsigned(fh), FLOCK_SH), 0);
        // Same inode but another open file: this lock must not turn up in the text for the first
        // one.
        EXPECT_EQ(__do_sys_flock(unsigned(fo), FLOCK_SH), 0);
        std::string me = std::to_string(task_tgid_nr(current));
        std::string text = seq_text([&](seq_file *m) { show_fd_locks(m, h, current->files); });
        inode *i = h->f_inode;
        char dev[32];
        ::snprintf(dev, sizeof dev, "%02x:%02x:%llu", MAJOR(i->i_sb->s_dev), MINOR(i->i_sb->s_dev),
                 (unsigned long long)i->i_ino);
        EXPECT_EQ(text, "lock:\t1: FLOCK  ADVISORY  READ " + me + " " + dev + " 0 EOF\n" +
                            "lock:\t2: POSIX  ADVISORY  READ " + me + " " + dev + " 0 9\n" +
                            "lock:\t3: LEASE  ACTIVE    READ " + me + " " + dev + " 0 EOF\n");
        // Another table's POSIX locks are not this descriptor's.
        EXPECT_EQ(seq_text([&](seq_file *m) { show_fd_locks(m, h, nullptr); }).find("POSIX"), std::string::npos);
        close_fd(unsigned(fh));
        close_fd(unsigned(fo));
        files_test::settle_fput();
    });
}

} // namespace

namespace {

// A proc instance of pid namespace ns, and /proc/locks as a reader of that instance sees it.
std::string proc_locks_in(pid_namespace *ns)
{
    fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
    EXPECT_FALSE(IS_ERR(fc));
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    // The context owns one reference to its namespace, so the default one is dropped and a new one
    // taken for the replacement.
    put_pid_ns(ctx->pid_ns);
    ctx->pid_ns = get_pid_ns(ns);
    EXPECT_EQ(vfs_get_tree(fc), 0);
    super_block *sb = fc->root->d_sb;
    // A successful vfs_get_tree returns with s_umount held for writing, and it must be released
    // before the context is put.
    up_write(&sb->s_umount);
    // The reader's open file: only its inode's instance matters to the text.
    struct file *reader = alloc_empty_file(O_RDONLY, current_cred());
    reader->f_inode = sb->s_root->d_inode;
    static char buf[4096];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf;
    m.file = reader;
    locks_iterator it = {};
    m.private_ = &it;
    loff_t pos = 0;
    // Drives the iterator by hand as a read would: start, then show and next until null, then
    // stop. The stop is needed even for an empty list, because it undoes what start set up.
    void *v = locks_seq_operations.start(&m, &pos);
    while (v) {
        locks_seq_operations.show(&m, v);
        v = locks_seq_operations.next(&m, v, &pos);
    }
    locks_seq_operations.stop(&m, v);
    fput(reader);
    put_fs_context(fc);
    return std::string(buf, m.count);
}

} // namespace

TEST_F(leases, proc_locks_lists_only_what_the_instance_can_see)
{
    run([] {
        struct file *f = tmpfs_file();
        int fd = install(f);
        EXPECT_EQ(setlk64(fd, F_SETLK_64, F_WRLCK, 0, 1), 0);
        std::string me = std::to_string(task_tgid_nr(current));
        // The number 1 at the start requires this to be the first lock listed, so an earlier test
        // that left a lock behind would break the check.
        EXPECT_NE(proc_locks_in(&init_pid_ns).find("1: POSIX  ADVISORY  WRITE " + me + " "), std::string::npos);
        // A child of the initial namespace. The current process is not a member and has no number
        // in it, so its lock is left out altogether.
        pid_namespace *other = create_pid_namespace(&init_user_ns, &init_pid_ns);
        ASSERT_FALSE(IS_ERR(other));
        EXPECT_EQ(proc_locks_in(other), "") << "process " << me << " has no number there";
        put_pid_ns(other);
        close_fd(unsigned(fd));
    });
}

// A write lease makes the reported modification time the current time: the holder may have
// written data the inode does not show yet.
TEST_F(leases, a_write_lease_reports_the_current_time_as_modification_time)
{
    run([] {
        struct file *rw = tmpfs_file();
        struct file *h = reopen(rw, O_RDONLY);
        fput(rw);
        files_test::settle_fput();
        int fh = install(h);
        // A time just after the epoch, so that an untouched value is easily told from the current
        // time.
        timespec64 t = {1, 2};
        lease_get_mtime(h->f_inode, &t);
        EXPECT_EQ(t.tv_sec, 1) << "no lease";
        EXPECT_EQ(fcntl_setlease(unsigned(fh), h, F_RDLCK), 0);
        lease_get_mtime(h->f_inode, &t);
        EXPECT_EQ(t.tv_sec, 1) << "a read lease";
        EXPECT_EQ(fcntl_setlease(unsigned(fh), h, F_WRLCK), 0) << "the holder upgrades";
        timespec64 now;
        // Read before the query, so the time reported afterwards can be equal or later but not
        // earlier.
        ktime_get_real_ts64(&now);
        lease_get_mtime(h->f_inode, &t);
        EXPECT_GE(t.tv_sec, now.tv_sec);
        close_fd(unsigned(fh));
        files_test::settle_fput();
    });
}
