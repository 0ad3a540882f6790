// POSIX, OFD and flock locks on tmpfs files: merging and splitting as a table, the user record's
// conversion, queries, waiting with deadlock detection and a waiter under a waiter, signals,
// removal on close and the close race, flock's upgrade and bad operations.
#include "locks_env.h"

#include <vorel/syscalls.h>
#include <asm/alloc_fault.h>
#include <asm/ptrace.h>

using namespace locks_test;

namespace {

// Drives the lock code at three levels: posix_lock_inode with hand-built requests, the fcntl
// record functions, and the flock call. The test bodies run as process 1 through run() and read
// the outcome back from return values, posix_list and the text of /proc/locks. The table, shortage
// and random tests use addresses of local ints as owners and so play two owners without a second
// process. Tests that need a blocked or foreign owner start a child, which reports through
// variables captured by reference; these are declared before the child, so its destructor waits
// before they go away. Settling comes before a check that depends on a queued waiter or a deferred
// fput.
struct locks : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// A request of owner on the file's inode.
void make_request(file_lock *fl, struct file *f, void *owner, int type, s64 start, s64 end)
{
    // Comes first, so that the values set below are the last ones written.
    locks_init_lock(fl);
    fl->c.flc_flags = FLK_POSIX;
    // Only the address counts as identity: callers pass a pointer to a local int, so two requests
    // belong together exactly when they carry the same pointer.
    fl->c.flc_owner = owner;
    // The same pid goes into requests of either owner, so nothing but flc_owner tells the owners
    // apart.
    fl->c.flc_pid = 7;
    fl->c.flc_file = f;
    fl->c.flc_type = u8(type);
    fl->fl_start = start;
    // The end is inclusive: 0 and 99 lock 100 bytes. The fcntl helpers take a start and a length
    // instead.
    fl->fl_end = end;
}

// One request and the return value expected of it. The owner indexes the owners array of the test,
// and start and end are both inside the range.
struct step {
    int owner; // 0 or 1
    int type;
    s64 start, end;
    int result;
    bool no_second_spare = false; // the allocation of the split record failed
    bool exists = false;          // FLK_EXISTS
};
// The steps run in order on one new file. The wanted list is the state after the last step, in
// list order, so a refused step shows up there as no change.
struct range_case {
    const char *what;
    std::vector<step> steps;
    std::vector<range> want;
};

TEST_F(locks, ranges_merge_and_split_as_a_table)
{
    run([] {
        constexpr int W = F_WRLCK, R = F_RDLCK, U = F_UNLCK;
        // Example of the split in three: the two writes merge to 0..199, then the read of 50..149
        // leaves 0..49 and 150..199 around itself. In the OFFSET_MAX case the first lock already
        // ends at the largest offset, where end + 1 would overflow. In the last case 100..109
        // touches nothing and gives -ENOENT, while 5..109 overlaps 5..9 and leaves 0..4.
        const range_case cases[] = {
            {"adjacent ranges of one type and owner merge",
             {{0, W, 0, 99, 0}, {0, W, 100, 199, 0}},
             {{0, 199, W}}},
            {"the other type in the middle splits the lock in three",
             {{0, W, 0, 99, 0}, {0, W, 100, 199, 0}, {0, R, 50, 149, 0}},
             {{0, 49, W}, {50, 149, R}, {150, 199, W}}},
            {"an unlock inside a lock leaves both ends",
             {{0, W, 0, 99, 0}, {0, U, 50, 59, 0}},
             {{0, 49, W}, {60, 99, W}}},
            {"locks ending at OFFSET_MAX merge without overflow",
             {{0, R, 100, OFFSET_MAX, 0}, {0, R, 0, 99, 0}, {0, R, OFFSET_MAX, OFFSET_MAX, 0}},
             {{0, OFFSET_MAX, R}}},
            {"a lock of another owner never merges",
             {{1, R, 0, 99, 0}, {0, R, 100, 199, 0}},
             {{0, 99, R}, {100, 199, R}}},
            {"a conflicting lock of another owner is refused and changes nothing",
             {{1, R, 0, 99, 0}, {0, W, 50, 59, -EAGAIN}},
             {{0, 99, R}}},
            {"a split without its second record is refused and changes nothing",
             {{0, W, 0, 99, 0}, {0, U, 50, 59, -ENOLCK, true}},
             {{0, 99, W}}},
            {"a covering lock of the other type replaces what it covers",
             {{0, R, 10, 19, 0}, {0, R, 30, 39, 0}, {0, W, 0, 49, 0}},
             {{0, 49, W}}},
            {"an unlock without any lock context succeeds",
             {{0, U, 0, 9, 0, false, true}},
             {}},
            {"an unlock that must find a lock",
             {{0, W, 0, 9, 0}, {0, U, 100, 109, -ENOENT, false, true}, {0, U, 5, 109, 0, false, true}},
             {{0, 4, W}}},
        };
        // Never given values, since only their addresses are used.
        int owners[2];
        for (const range_case &c : cases) {
            SCOPED_TRACE(c.what);
            struct file *f = tmpfs_file();
            for (const step &s : c.steps) {
                file_lock req;
                make_request(&req, f, &owners[s.owner], s.type, s.start, s.end);
                // Must follow make_request, which assigns the flags as a whole and would wipe an
                // earlier bit.
                if (s.exists)
                    req.c.flc_flags |= FLK_EXISTS;
                int r;
                // Hands over one spare record and a null second one. Unlocking 50..59 inside 0..99
                // needs another record for 60..99, so the call has to refuse before it shortens
                // the lock held.
                if (s.no_second_spare)
                    r = posix_lock_inode_spares(f->f_inode, &req, nullptr, locks_alloc_lock(), nullptr);
                else
                    r = posix_lock_inode(f->f_inode, &req, nullptr);
                EXPECT_EQ(r, s.result) << s.start << ".." << s.end;
            }
            EXPECT_EQ(posix_list(f->f_inode), c.want);
            // No descriptor close stands behind these made-up owners, so their locks are removed
            // by hand before the file reference goes. An owner without locks passes through here
            // too.
            for (int &o : owners)
                locks_remove_posix(f, &o);
            EXPECT_TRUE(posix_list(f->f_inode).empty());
            fput(f);
        }
    });
}

// A shortage of lock records through posix_lock_inode itself: the nth record allocation of the
// request fails.  Only a request that needs the missing record is refused, and it changes
// nothing; no record is left over either way.
TEST_F(locks, record_shortage_refuses_only_requests_that_need_the_record)
{
    run([] {
        constexpr int W = F_WRLCK, R = F_RDLCK, U = F_UNLCK;
        struct shortage_case {
            const char *what;
            int type;
            s64 start, end;
            // Counted from the start of the request: 1 fails its first record allocation, 2 its
            // second, and 0 fails none.
            int fail_nth;
            int result;
            std::vector<range> want;
        };
        // Every case starts from one write lock on 0..99. A write of 100..109 succeeds without a
        // new record because the held lock can grow to 0..109. A read of 50..59 ends in three
        // locks, two more than before, so losing either the first or the second record refuses it.
        const shortage_case cases[] = {
            {"a lock that adds a lock of its own", W, 200, 209, 1, -ENOLCK, {{0, 99, W}}},
            {"a lock that merges with the one held", W, 100, 109, 1, 0, {{0, 109, W}}},
            {"a lock of the same type inside the one held", W, 10, 19, 1, 0, {{0, 99, W}}},
            {"an unlock that splits the lock held", U, 50, 59, 1, -ENOLCK, {{0, 99, W}}},
            {"an unlock that splits the lock held, with records", U, 50, 59, 0, 0, {{0, 49, W}, {60, 99, W}}},
            {"an unlock of one end of the lock held", U, 90, 99, 1, 0, {{0, 89, W}}},
            {"an unlock of a range no lock covers", U, 200, 209, 1, 0, {{0, 99, W}}},
            {"a lock of the other type that splits the lock held, first record", R, 50, 59, 1, -ENOLCK, {{0, 99, W}}},
            {"a lock of the other type that splits the lock held, second record", R, 50, 59, 2, -ENOLCK, {{0, 99, W}}},
            {"a lock of the other type that splits the lock held, with records", R, 50, 59, 0, 0,
             {{0, 49, W}, {50, 59, R}, {60, 99, W}}},
            {"a lock of the other type over one end of the lock held", R, 90, 109, 1, -ENOLCK, {{0, 99, W}}},
        };
        int owner;
        for (const shortage_case &c : cases) {
            SCOPED_TRACE(c.what);
            struct file *f = tmpfs_file();
            file_lock held;
            make_request(&held, f, &owner, W, 0, 99);
            ASSERT_EQ(posix_lock_inode(f->f_inode, &held, nullptr), 0);
            hosted_alloc_faults.count_caches[0] = filelock_cache;
            // Zeroed after the held lock is in the list, so the count covers this request alone. A
            // request that leaves three locks must show 2 here, and one that merges or is refused
            // must show 0.
            hosted_alloc_faults.cache_live[0] = 0;
            file_lock req;
            make_request(&req, f, &owner, c.type, c.start, c.end);
            // Armed after the setup and disarmed right after the call, so the failure can hit only
            // the request under test.
            hosted_alloc_faults.fail_slab_after = c.fail_nth;
            int r = posix_lock_inode(f->f_inode, &req, nullptr);
            hosted_alloc_faults.fail_slab_after = 0;
            EXPECT_EQ(r, c.result);
            std::vector<range> got = posix_list(f->f_inode);
            EXPECT_EQ(got, c.want);
            // The records taken by the request are the locks it added, no more.
            EXPECT_EQ(hosted_alloc_faults.cache_live[0], long(got.size()) - 1);
            // Counting stops before the cleanup, which frees records that belong to the check
            // already made.
            hosted_alloc_faults.count_caches[0] = nullptr;
            locks_remove_posix(f, &owner);
            EXPECT_TRUE(posix_list(f->f_inode).empty());
            fput(f);
        }
    });
}

// Random requests of two owners against a plain byte model: the list stays sorted per owner,
// never holds overlapping or touching same-type locks of one owner, and gives each byte the
// model's type.
TEST_F(locks, random_requests_match_a_byte_model)
{
    run([] {
        // Requests stay within bytes 0 to 63, so the model covers the whole range that can ever be
        // locked.
        constexpr int N = 64;
        // model[o][b] is the lock type owner o holds on byte b, with F_UNLCK for none.
        int model[2][N];
        for (auto &o : model)
            for (int &b : o)
                b = F_UNLCK;
        int owners[2];
        struct file *f = tmpfs_file();
        u32 seed = 12345;
        // A linear congruential generator with a fixed seed, so a failing step number can be
        // reproduced. The upper half of the state is used because the low bits of such a generator
        // repeat after short periods. The result lies in 0..n-1, and n must not be zero.
        auto rnd = [&seed](u32 n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        for (int stepno = 0; stepno < 2000; stepno++) {
            int o = int(rnd(2));
            // Relies on the three lock types being the values 0, 1 and 2.
            int type = int(rnd(3));
            // The end never falls before the start or beyond the model: a start of 60 draws 0..3
            // and ends at 63 at the latest, and a start of 63 draws only 0.
            int start = int(rnd(N)), end = start + int(rnd(u32(N - start)));
            bool conflict = false;
            // An unlock skips the loop, as it can conflict with nobody.
            for (int b = start; b <= end && type != F_UNLCK; b++) {
                int other = model[1 - o][b];
                // Two owners clash on a byte when the other one holds it and at least one side
                // wants or has a write lock. Two reads share it.
                conflict = conflict || (other != F_UNLCK && (other == F_WRLCK || type == F_WRLCK));
            }
            file_lock req;
            make_request(&req, f, &owners[o], type, start, end);
            int r = posix_lock_inode(f->f_inode, &req, nullptr);
            // Stops at the first mismatch, since later steps would build on a list and a model
            // that no longer agree.
            ASSERT_EQ(r, conflict ? -EAGAIN : 0) << "seed 12345 step " << stepno;
            // A refused request must change nothing, so the model moves only on success.
            if (!conflict)
                for (int b = start; b <= end; b++)
                    model[o][b] = type;
            // Compare: each owner's locks, in order, must be the runs of its model.
            int got[2][N];
            for (auto &g : got)
                for (int &b : g)
                    b = F_UNLCK;
            file_lock_ctx *ctx = locks_inode_context(f->f_inode);
            spin_lock(&ctx->flc_lock);
            // With -2 a first lock at byte 0 counts as neither overlapping nor touching a
            // predecessor, because 0 is greater than -2 and is not -2 + 1.
            s64 last_end[2] = {-2, -2};
            int last_type[2] = {-1, -1};
            // Only gathered during the walk and asserted after the unlock: a failed ASSERT returns
            // from the body at once and would leave flc_lock held.
            bool ordered = true;
            // Walks the list itself instead of calling posix_list, whose triples do not carry the
            // owner.
            for (file_lock_common *c : list_entries(&ctx->flc_posix, &file_lock_common::flc_list)) {
                auto *fl = container_of(c, file_lock, c);
                int w = c->flc_owner == &owners[0] ? 0 : 1;
                // Compares with the previous lock of the same owner. After a write on 0..9, a
                // write starting at 10 is an error because the two should have merged. A read
                // starting at 10 is fine, and any start at or below 9 is an overlap or a wrong
                // order.
                ordered = ordered && fl->fl_start > last_end[w] &&
                          !(fl->fl_start == last_end[w] + 1 && c->flc_type == last_type[w]);
                last_end[w] = fl->fl_end;
                last_type[w] = c->flc_type;
                // The bound on N keeps a lock with too large an end from writing past the array.
                for (s64 b = fl->fl_start; b <= fl->fl_end && b < N; b++)
                    got[w][b] = c->flc_type;
            }
            spin_unlock(&ctx->flc_lock);
            ASSERT_TRUE(ordered) << "seed 12345 step " << stepno;
            for (int w = 0; w < 2; w++)
                for (int b = 0; b < N; b++)
                    ASSERT_EQ(got[w][b], model[w][b]) << "seed 12345 step " << stepno << " owner " << w << " byte " << b;
        }
        for (int &o : owners)
            locks_remove_posix(f, &o);
        fput(f);
    });
}

// The wanted start and end count only when err is 0; the refused cases carry zeros there.
struct conversion_case {
    short whence;
    s64 start, len;
    short type;
    int err;
    s64 want_start, want_end;
};

TEST_F(locks, user_records_convert_as_a_table)
{
    run([] {
        struct file *f = tmpfs_file(1000);
        // Gives SEEK_CUR a base of 300, while SEEK_END starts from the size of 1000. So SEEK_CUR
        // with -301 lands on -1 and is refused, and SEEK_END with -100 lands on 900.
        f->f_pos = 300;
        // A negative length covers the bytes before the start: 100 with -10 gives 90..99. A length
        // of 0 runs to OFFSET_MAX. One byte at OFFSET_MAX is valid, so the end has to be formed
        // without passing through start + length. SEEK_END with OFFSET_MAX - 999 adds up to
        // OFFSET_MAX + 1 and overflows.
        const conversion_case cases[] = {
            {SEEK_SET, 100, -10, F_WRLCK, 0, 90, 99},
            {SEEK_SET, 5, -10, F_WRLCK, -EINVAL, 0, 0},
            {SEEK_SET, 10, 0, F_RDLCK, 0, 10, OFFSET_MAX},
            {SEEK_CUR, 0, 10, F_RDLCK, 0, 300, 309},
            {SEEK_CUR, -301, 1, F_RDLCK, -EINVAL, 0, 0},
            {SEEK_END, -100, 10, F_RDLCK, 0, 900, 909},
            {SEEK_END, OFFSET_MAX - 999, 1, F_RDLCK, -EOVERFLOW, 0, 0},
            {SEEK_SET, OFFSET_MAX, 1, F_RDLCK, 0, OFFSET_MAX, OFFSET_MAX},
            {SEEK_SET, 10, OFFSET_MAX, F_RDLCK, -EOVERFLOW, 0, 0},
            {3, 0, 1, F_RDLCK, -EINVAL, 0, 0},
            {SEEK_SET, 0, 1, 3, -EINVAL, 0, 0},
            {SEEK_SET, 0, 1, -1, -EINVAL, 0, 0},
            {SEEK_SET, -1, 1, F_RDLCK, -EINVAL, 0, 0},
            // Either side of 2^31 and 2^32 in the start and the length: the ends are the
            // start plus the length less one, whatever the word they fall in.
            {SEEK_SET, 0x7fffffff, 1, F_WRLCK, 0, 0x7fffffff, 0x7fffffff},
            {SEEK_SET, 0x7fffffff, 0x7fffffff, F_WRLCK, 0, 0x7fffffff, 0xfffffffdll},
            {SEEK_SET, 0x80000000ll, 1, F_WRLCK, 0, 0x80000000ll, 0x80000000ll},
            {SEEK_SET, 1, 0x80000000ll, F_WRLCK, 0, 1, 0x80000000ll},
            {SEEK_SET, 0xffffffffll, 2, F_WRLCK, 0, 0xffffffffll, 0x100000000ll},
            {SEEK_SET, 0x100000000ll, 1, F_RDLCK, 0, 0x100000000ll, 0x100000000ll},
            {SEEK_SET, 0, 0x100000000ll, F_RDLCK, 0, 0, 0xffffffffll},
            {SEEK_SET, 0x7fffffff, -0x7fffffff, F_RDLCK, 0, 0, 0x7ffffffe},
            {SEEK_SET, -0x100000000ll, 1, F_RDLCK, -EINVAL, 0, 0},
            {SEEK_SET, 0, -1, F_RDLCK, -EINVAL, 0, 0},
            {SEEK_CUR, 0x7fffffff, 1, F_RDLCK, 0, 0x7fffffffll + 300, 0x7fffffffll + 300},
        };
        for (const conversion_case &c : cases) {
            flock64_record r = rec64(c.type, c.start, c.len, c.whence);
            file_lock fl;
            locks_init_lock(&fl);
            int err = flock64_to_posix_lock(f, &fl, &r);
            EXPECT_EQ(err, c.err) << c.whence << " " << c.start << " " << c.len << " " << c.type;
            // The range is compared only when success was both expected and returned; a wrong
            // error code has already been reported above.
            if (!err && !c.err) {
                EXPECT_EQ(fl.fl_start, c.want_start) << c.start << " " << c.len;
                EXPECT_EQ(fl.fl_end, c.want_end) << c.start << " " << c.len;
                // The owner is the descriptor table, which is why a child with a copied table
                // counts as another owner.
                EXPECT_EQ(fl.c.flc_owner, current->files);
                EXPECT_EQ(fl.c.flc_pid, task_tgid_nr(current));
                EXPECT_EQ(fl.c.flc_flags, FLK_POSIX);
            }
        }
        fput(f);
    });
}

TEST_F(locks, queries_report_the_holder)
{
    run([] {
        struct file *a = tmpfs_file();
        struct file *b = reopen(a, O_RDWR);
        // The table takes over the references, so a and b stay usable without a further put until
        // close_fd.
        int fa = install(a), fb = install(b);
        // F_GETLK with F_UNLCK is refused; F_OFD_GET_LOCK with it finds the file's own lock.
        flock_record q = rec32(F_UNLCK, 0, 0);
        EXPECT_EQ(fcntl_getlk(a, F_GETLK, &q), -EINVAL);
        EXPECT_EQ(setlk64(fa, F_OFD_SET_LOCK, F_WRLCK, 0, 10), 0);
        // Asks for byte 5 alone but gets the whole holding lock, 0 with length 10. The answer
        // overwrites the record, so it is built anew before the next query.
        flock64_record r = rec64(F_UNLCK, 5, 1);
        EXPECT_EQ(fcntl_getlk64(a, F_OFD_GET_LOCK, &r), 0);
        EXPECT_EQ(r.l_type, F_WRLCK);
        EXPECT_EQ(r.l_start, 0);
        EXPECT_EQ(r.l_len, 10);
        EXPECT_EQ(r.l_pid, -1);
        r = rec64(F_UNLCK, 5, 1);
        // For an OFD query through b the lock of a is foreign, and with F_UNLCK only the file's
        // own locks are looked for. The type therefore stays F_UNLCK.
        EXPECT_EQ(fcntl_getlk64(b, F_OFD_GET_LOCK, &r), 0);
        EXPECT_EQ(r.l_type, F_UNLCK);
        // A process lock that conflicts with an OFD holder sees pid -1.
        r = rec64(F_RDLCK, 0, 0);
        EXPECT_EQ(fcntl_getlk64(b, F_GETLK_64, &r), 0);
        EXPECT_EQ(r.l_type, F_WRLCK);
        EXPECT_EQ(r.l_pid, -1);
        // A pid in an OFD command's record is refused.
        r = rec64(F_RDLCK, 0, 1, SEEK_SET, 5);
        EXPECT_EQ(fcntl_getlk64(b, F_OFD_GET_LOCK, &r), -EINVAL);
        // Byte 20 is free, so the pid alone can cause the refusal.
        r = rec64(F_RDLCK, 20, 1, SEEK_SET, 5);
        EXPECT_EQ(fcntl_setlk64(unsigned(fb), b, F_OFD_SET_LOCK, &r), -EINVAL);
        // A holder beyond what the 16-byte record can say.
        EXPECT_EQ(setlk64(fa, F_OFD_SET_LOCK, F_UNLCK, 0, 10), 0);
        // 2^31 is one more than the largest offset a signed 32-bit field can hold. The query below
        // runs to the end of the file and so meets this lock.
        EXPECT_EQ(setlk64(fa, F_OFD_SET_LOCK, F_WRLCK, s64(1) << 31, 10), 0);
        q = rec32(F_RDLCK, 0, 0);
        EXPECT_EQ(fcntl_getlk(b, F_GETLK, &q), -EOVERFLOW);
        // A process's own lock is no conflict; another process's is reported with its pid.
        EXPECT_EQ(setlk64(fb, F_SETLK_64, F_WRLCK, 100, 10), 0);
        // Byte 100 is locked by this very process, and the OFD lock far above does not overlap it.
        r = rec64(F_WRLCK, 100, 1);
        EXPECT_EQ(fcntl_getlk64(b, F_GETLK_64, &r), 0);
        EXPECT_EQ(r.l_type, F_UNLCK);
        int parent = task_tgid_nr(current);
        child c([&] {
            flock64_record x = rec64(F_WRLCK, 105, 1);
            EXPECT_EQ(fcntl_getlk64(b, F_GETLK_64, &x), 0);
            EXPECT_EQ(x.l_type, F_WRLCK);
            EXPECT_EQ(x.l_pid, parent);
            EXPECT_EQ(x.l_start, 100);
            EXPECT_EQ(x.l_len, 10);
        });
        // Must finish before the closes: closing fb would drop the lock the child asks about.
        EXPECT_TRUE(c.wait());
        close_fd(unsigned(fa));
        close_fd(unsigned(fb));
    });
}

TEST_F(locks, crossed_waits_are_refused_with_edeadlk)
{
    run([] {
        struct file *f = tmpfs_file();
        int fd = install(f);
        EXPECT_EQ(setlk64(fd, F_SETLK_64, F_WRLCK, 0, 1), 0);
        // A lock call returns 0 or a negative error, so 1 means that the child's call has not
        // returned yet.
        int waited = 1;
        bool holding = false;
        child c([&] {
            EXPECT_EQ(setlk64(fd, F_SETLK_64, F_WRLCK, 1, 1), 0);
            // Set before the blocking call, because nothing could be reported from inside it. The
            // parent still settles afterwards to let the child join the queue.
            WRITE_ONCE(holding, true);
            WRITE_ONCE(waited, setlk64(fd, F_SETLKW_64, F_WRLCK, 0, 1));
        });
        while (!READ_ONCE(holding))
            settle(1);
        settle();
        EXPECT_NE(proc_locks_text().find("-> POSIX"), std::string::npos) << proc_locks_text();
        // The child waits for our byte: waiting for its byte would never end.
        EXPECT_EQ(setlk64(fd, F_SETLKW_64, F_WRLCK, 1, 1), -EDEADLK);
        // The refusal must not disturb the wait that was already there.
        EXPECT_EQ(READ_ONCE(waited), 1) << "the child still waits";
        // Byte 0 is what the child waits for, so this unlock lets its call return 0.
        EXPECT_EQ(setlk64(fd, F_SETLK_64, F_UNLCK, 0, 1), 0);
        EXPECT_TRUE(c.wait());
        EXPECT_EQ(waited, 0);
        // The child's exit dropped its locks.
        EXPECT_TRUE(posix_list(f->f_inode).empty());
        close_fd(unsigned(fd));
    });
}

TEST_F(locks, crossed_ofd_waits_are_not_checked)
{
    run([] {
        struct file *a = tmpfs_file();
        struct file *b = reopen(a, O_RDWR);
        int fa = install(a), fb = install(b);
        EXPECT_EQ(setlk64(fa, F_OFD_SET_LOCK, F_WRLCK, 10, 1), 0);
        int r1 = 1, r2 = 1;
        bool ready = false;
        // The children only lend a task that can block. Their copied tables point to the same open
        // files, so the locks belong to a or b whichever process makes the call.
        child c1([&] {
            EXPECT_EQ(setlk64(fb, F_OFD_SET_LOCK, F_WRLCK, 11, 1), 0);
            WRITE_ONCE(ready, true);
            WRITE_ONCE(r1, setlk64(fb, F_OFD_SET_LOCK_WAIT, F_WRLCK, 10, 1));
            // Frees byte 11 for the other waiter. The chain is: a drops byte 10, b gets it, b
            // drops byte 11, a gets that.
            EXPECT_EQ(setlk64(fb, F_OFD_SET_LOCK, F_UNLCK, 11, 1), 0);
        });
        while (!READ_ONCE(ready))
            settle(1);
        // The owner of a's lock waits for b's, which waits for a's: no check, both wait.
        child c2([&] { WRITE_ONCE(r2, setlk64(fa, F_OFD_SET_LOCK_WAIT, F_WRLCK, 11, 1)); });
        settle();
        std::string text = proc_locks_text();
        size_t first = text.find("-> OFDLCK");
        EXPECT_NE(first, std::string::npos) << text;
        // Searching on from just behind the first arrow proves that two waiters are queued.
        EXPECT_NE(text.find("-> OFDLCK", first + 1), std::string::npos) << text;
        EXPECT_EQ(READ_ONCE(r1), 1);
        EXPECT_EQ(READ_ONCE(r2), 1);
        // The second waiter, owner a, is woken when b's byte goes, after a's byte went to b.
        EXPECT_EQ(setlk64(fa, F_OFD_SET_LOCK, F_UNLCK, 10, 1), 0);
        EXPECT_TRUE(c1.wait());
        EXPECT_TRUE(c2.wait());
        EXPECT_EQ(r1, 0);
        EXPECT_EQ(r2, 0);
        inode *i = a->f_inode;
        // Keeps the inode for the list check after both files are closed.
        ihold(i);
        close_fd(unsigned(fa));
        close_fd(unsigned(fb));
        // The locks won by the waiters are still held here and go with the last put of each file,
        // which can be deferred.
        files_test::settle_fput();
        EXPECT_TRUE(posix_list(i).empty());
        iput(i);
    });
}

// A waiter that conflicts with an earlier waiter hangs under it, and is woken when that one's
// wait ends; /proc/locks shows the tree with one id.
TEST_F(locks, a_waiter_under_a_waiter)
{
    run([] {
        struct file *f = tmpfs_file();
        int fd = install(f);
        EXPECT_EQ(setlk64(fd, F_SETLK_64, F_WRLCK, 0, 0), 0);
        int r1 = 1, r2 = 1;
        bool got1 = false;
        // The order of the two children matters. This one queues first for 0..9, and the settle
        // after it makes sure that the later request for byte 5 finds it waiting.
        child c1([&] {
            WRITE_ONCE(r1, setlk64(fd, F_SETLKW_64, F_WRLCK, 0, 10));
            WRITE_ONCE(got1, true);
            // Holds the new lock for a while, so that the second waiter has to wait for it again
            // after being woken.
            settle(20);
            setlk64(fd, F_SETLK_64, F_UNLCK, 0, 0);
        });
        settle();
        child c2([&] { WRITE_ONCE(r2, setlk64(fd, F_SETLKW_64, F_WRLCK, 5, 1)); });
        settle();
        std::string text = proc_locks_text();
        int me = task_tgid_nr(current);
        std::string want = "1: POSIX  ADVISORY  WRITE " + std::to_string(me) + " ";
        // Position 0 means that the holder's line opens the text, so no other lock may be listed
        // before it.
        EXPECT_EQ(text.find(want), 0u) << text;
        EXPECT_NE(text.find("\n1: -> POSIX  ADVISORY  WRITE " + std::to_string(c1.pid) + " "), std::string::npos) << text;
        // The depth in the tree shows as blanks before the arrow: one for the first waiter, two
        // for the waiter under it.
        EXPECT_NE(text.find("\n1:  -> POSIX  ADVISORY  WRITE " + std::to_string(c2.pid) + " "), std::string::npos) << text;
        // The lines end with the ranges: whole file, 0-9, 5-5.
        EXPECT_NE(text.find(" 0 EOF\n1: -> "), std::string::npos) << text;
        EXPECT_NE(text.find(" 0 9\n1:  -> "), std::string::npos) << text;
        EXPECT_NE(text.find(" 5 5\n"), std::string::npos) << text;
        // Unlocking wakes the first; the second, woken as the first's wait ends, waits on the
        // first's new lock until that goes too.
        EXPECT_EQ(setlk64(fd, F_SETLK_64, F_UNLCK, 0, 0), 0);
        EXPECT_TRUE(c1.wait());
        EXPECT_TRUE(c2.wait());
        EXPECT_EQ(r1, 0);
        EXPECT_EQ(r2, 0);
        EXPECT_TRUE(got1);
        close_fd(unsigned(fd));
    });
}

TEST_F(locks, a_signal_ends_a_wait_and_leaves_no_waiter)
{
    run([] {
        struct file *f = tmpfs_file();
        int fd = install(f);
        EXPECT_EQ(setlk64(fd, F_SETLK_64, F_WRLCK, 0, 10), 0);
        int r = 1;
        bool armed = false;
        child c([&] {
            // The default action of SIGUSR1 would end the process. With a handler set, the signal
            // interrupts the wait and the call can still return its result.
            signal_action act = {};
            act.handler = 0x10000;
            do_sigaction(SIGUSR1, &act, nullptr);
            // Tells the parent that the handler is in place; a signal sent earlier would meet the
            // default action.
            WRITE_ONCE(armed, true);
            WRITE_ONCE(r, setlk64(fd, F_SETLKW_64, F_WRLCK, 5, 1));
            flush_signals(current);
        });
        while (!READ_ONCE(armed))
            settle(1);
        settle();
        // Makes sure the child is really queued, as otherwise the signal would not interrupt a
        // lock wait.
        EXPECT_NE(proc_locks_text().find("-> POSIX"), std::string::npos);
        send_sig(SIGUSR1, c.task, 0);
        EXPECT_TRUE(c.wait());
        // The raw code is visible because the helper calls the kernel function directly, without
        // the return path of a system call.
        EXPECT_EQ(r, -ERESTARTSYS);
        // No arrow at all may remain, while the holder's own lock stays as it was.
        EXPECT_EQ(proc_locks_text().find("->"), std::string::npos) << proc_locks_text();
        EXPECT_EQ(posix_list(f->f_inode), (std::vector<range>{{0, 9, F_WRLCK}}));
        close_fd(unsigned(fd));
    });
}

TEST_F(locks, lock_types_need_the_matching_open_mode)
{
    run([] {
        // Never installed, so this reference keeps the inode reachable for posix_list after both
        // descriptors are closed, and it is put by hand at the end.
        struct file *rw = tmpfs_file();
        struct file *ro = reopen(rw, O_RDONLY), *wo = reopen(rw, O_WRONLY);
        int fr = install(ro), fw = install(wo);
        EXPECT_EQ(setlk64(fr, F_SETLK_64, F_WRLCK, 0, 1), -EBADF);
        EXPECT_EQ(setlk64(fr, F_SETLK_64, F_RDLCK, 0, 1), 0);
        EXPECT_EQ(setlk64(fw, F_SETLK_64, F_RDLCK, 2, 1), -EBADF);
        EXPECT_EQ(setlk64(fw, F_SETLK_64, F_WRLCK, 2, 1), 0);
        // Both locks have one owner although they came through different opens, which is why
        // closing fr alone empties the list.
        EXPECT_EQ(posix_list(rw->f_inode), (std::vector<range>{{0, 0, F_RDLCK}, {2, 2, F_WRLCK}}));
        close_fd(unsigned(fr));
        EXPECT_TRUE(posix_list(rw->f_inode).empty()) << "any close drops the process's locks";
        close_fd(unsigned(fw));
        fput(rw);
    });
}

TEST_F(locks, close_removes_locks_without_leaks)
{
    run([] {
        // Clears the log so that the later search for a leak message sees only the output of this
        // test.
        test_log::clear();
        struct file *f = tmpfs_file();
        inode *i = f->f_inode;
        ihold(i);
        int fd = install(f);
        // A descriptor consumes a reference, so the second one for the same open file needs its
        // own.
        int fd2 = install(get_file(f));
        // POSIX locks go with any close of the process; OFD and flock locks with the last close.
        EXPECT_EQ(setlk64(fd, F_SETLK_64, F_WRLCK, 0, 9), 0);
        // Disjoint from the POSIX lock on purpose: both kinds share one list, and as different
        // owners they would conflict on a common byte.
        EXPECT_EQ(setlk64(fd, F_OFD_SET_LOCK, F_WRLCK, 20, 9), 0);
        EXPECT_EQ(__do_sys_flock(unsigned(fd), FLOCK_EX), 0);
        // Closes the descriptor that set no lock. The POSIX lock on 0..9 goes all the same, while
        // the open file lives on through fd and keeps 20..28 and its flock lock.
        close_fd(unsigned(fd2));
        files_test::settle_fput();
        EXPECT_EQ(posix_list(i), (std::vector<range>{{20, 28, F_WRLCK}}));
        EXPECT_TRUE(vfs_inode_has_locks(i));
        close_fd(unsigned(fd));
        files_test::settle_fput();
        EXPECT_TRUE(posix_list(i).empty());
        EXPECT_FALSE(vfs_inode_has_locks(i));
        EXPECT_EQ(test_log::text().find("Leaked"), std::string::npos) << test_log::text();
        iput(i);
    });
}

// The lock is taken after another thread closed the descriptor: it is removed again.
TEST_F(locks, a_lock_racing_a_close_leaves_nothing)
{
    run([] {
        struct file *f = tmpfs_file();
        int fd = install(f);
        struct file *held = get_file(f); // the setter's reference from its lookup
        close_fd(unsigned(fd));
        flock64_record r = rec64(F_WRLCK, 0, 10);
        // The descriptor no longer leads to the file passed in, so the call must undo the lock and
        // fail; nobody would be left to drop it on a close.
        EXPECT_EQ(fcntl_setlk64(unsigned(fd), held, F_SETLK_64, &r), -EBADF);
        EXPECT_TRUE(posix_list(held->f_inode).empty());
        // Not for OFD locks, which belong to the open file.
        r = rec64(F_WRLCK, 0, 10);
        EXPECT_EQ(fcntl_setlk64(unsigned(fd), held, F_OFD_SET_LOCK, &r), 0);
        // The last reference, and with it the OFD lock goes.
        fput(held);
        files_test::settle_fput();
    });
}

TEST_F(locks, flock_upgrades_and_bad_operations)
{
    run([] {
        test_log::clear();
        struct file *a = tmpfs_file();
        // Read-only, yet it takes an exclusive lock further down: unlike the fcntl locks, flock
        // does not ask for a matching open mode.
        struct file *b = reopen(a, O_RDONLY);
        int fa = install(a), fb = install(b);
        EXPECT_EQ(__do_sys_flock(unsigned(fa), FLOCK_SH), 0);
        EXPECT_EQ(__do_sys_flock(unsigned(fb), FLOCK_SH | FLOCK_NB), 0);
        // The upgrade first drops the shared lock, then fails.
        EXPECT_EQ(__do_sys_flock(unsigned(fa), FLOCK_EX | FLOCK_NB), -EAGAIN);
        // Succeeds only because the failed upgrade cost a its shared lock; had that survived, this
        // would be refused.
        EXPECT_EQ(__do_sys_flock(unsigned(fb), FLOCK_EX | FLOCK_NB), 0);
        EXPECT_EQ(__do_sys_flock(unsigned(fa), FLOCK_SH | FLOCK_NB), -EAGAIN);
        // A waiter for the exclusive lock is woken by the unlock.
        int r = 1;
        // The lock won here belongs to the open file a, not to the child, so it outlasts the child
        // and is dropped by the parent through fa later on.
        child c([&] { WRITE_ONCE(r, int(__do_sys_flock(unsigned(fa), FLOCK_SH))); });
        settle();
        EXPECT_EQ(READ_ONCE(r), 1);
        EXPECT_NE(proc_locks_text().find("-> FLOCK  ADVISORY  READ"), std::string::npos) << proc_locks_text();
        EXPECT_EQ(__do_sys_flock(unsigned(fb), FLOCK_UN), 0);
        EXPECT_TRUE(c.wait());
        EXPECT_EQ(r, 0);
        // The obsolete kind is ignored with one warning.
        EXPECT_EQ(__do_sys_flock(unsigned(fb), FLOCK_MAND | FLOCK_SH), 0);
        EXPECT_EQ(__do_sys_flock(unsigned(fb), FLOCK_MAND | FLOCK_EX), 0);
        // Drops the shared lock the child obtained; it would otherwise block the exclusive request
        // made through fb below.
        EXPECT_EQ(__do_sys_flock(unsigned(fa), FLOCK_UN), 0);
        std::string log = test_log::text();
        size_t at = log.find("Attempt to set a LOCK_MAND lock via flock(2). This support has been removed and the request "
                             "ignored.");
        EXPECT_NE(at, std::string::npos) << log;
        // Starting 20 characters on is already inside the word LOCK_MAND of the first message, so
        // only a second message could match.
        EXPECT_EQ(log.find("LOCK_MAND", at + 20), std::string::npos) << "once";
        EXPECT_EQ(__do_sys_flock(unsigned(fb), FLOCK_EX | FLOCK_NB), 0) << "nothing was taken";
        struct bad {
            unsigned op;
            int err;
        };
        // The value 3 asks for shared and exclusive at once, while 0 and FLOCK_NB alone name no
        // operation.
        for (const bad &x : {bad{3, -EINVAL}, bad{0, -EINVAL}, bad{FLOCK_NB, -EINVAL}, bad{16, -EINVAL}})
            EXPECT_EQ(__do_sys_flock(unsigned(fb), x.op), x.err) << x.op;
        EXPECT_EQ(__do_sys_flock(999, FLOCK_SH), -EBADF);
        // A path-only open can be installed as a descriptor but does not serve for locking, hence
        // the same error as for a number that is not open.
        struct file *p = dentry_open(&a->f_path, O_PATH_ONLY, current_cred());
        ASSERT_FALSE(IS_ERR(p));
        int fp = install(p);
        EXPECT_EQ(__do_sys_flock(unsigned(fp), FLOCK_SH), -EBADF);
        // Through the system-call table.
        pt_regs regs = {};
        // The entry point takes its arguments from the saved registers: the descriptor from gpr 3,
        // the operation from gpr 4.
        regs.gpr[3] = unsigned(fb);
        regs.gpr[4] = FLOCK_UN;
        EXPECT_EQ(sys_flock(&regs), 0);
        close_fd(unsigned(fp));
        close_fd(unsigned(fa));
        close_fd(unsigned(fb));
    });
}

} // namespace
