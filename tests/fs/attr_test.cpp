// Attribute changes on the booted kernel: notify_change's own refusals, kill bits, id mapping,
// delegation breaks and notification masks; setattr_prepare's rights and sizes; setattr_copy of
// the times; bad inodes; and requests built from any user values, which either succeed or
// leave every field of the inode as it was.
#include <gtest/gtest.h>

#include <random>

#include <tests/shared/fsize_limit.h>
#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/filelock.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/timekeeping.h>

#include "attr_env.h"
#include "lease_env.h"

using namespace vorel;
using namespace attr_test;
using namespace test_fsize;

namespace {

// Drives attribute changes against files of a mounted test instance and checks the error, the
// operation counts, the notification masks and the inode fields that result. A request usually
// starts in attr_request, gets its values from the test, and goes through change, which calls
// notify_change under the inode lock; a request that is not refused there reaches the counting
// setattr of the file's operations. Some tests call setattr_prepare, inode_newsize_ok or the
// inode's operations directly to see one layer alone. The counters in ops and the recorded masks
// are global, so a test clears them right before the call they are meant to describe. SetUp must
// boot the kernel before a body is handed to run.
struct attr_changes : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // tfs outlives a single test, so it is put back to its initial value here and settings
        // left by an earlier test cannot reach the next mount.
        tfs = {};
    }
};

// The request is zeroed first, so a value the test does not fill in is zero and counts if its
// valid bit is set. A bare IA_SIZE request, for example, truncates to size 0, and a bare IA_UID
// asks for id 0.
iattr attr_request(unsigned valid)
{
    iattr a = {};
    a.ia_valid = valid;
    return a;
}

// Holds the inode lock across notify_change, which expects its caller to have taken it. The
// request is passed by pointer and can be rewritten on the way, so the tests build a new one
// instead of sending the same one twice. With deleg left null, a delegation conflict yields just
// the error and no inode to release.
int change(dentry *d, iattr *a, struct mnt_idmap *idmap = &nop_mnt_idmap, inode **deleg = nullptr)
{
    inode_lock(d->d_inode);
    int r = notify_change(idmap, d, a, deleg);
    inode_unlock(d->d_inode);
    return r;
}

// An id mapping that shows file-system ids 0..65535 as 100000..165535 and nothing else.
struct shifted_idmap {
    struct mnt_idmap idmap{};
    shifted_idmap()
    {
        for (uid_gid_map *m : {&idmap.uid_map, &idmap.gid_map}) {
            m->nr_extents = 1;
            // The extent is first file-system id, first id shown, and length: stored id 42 shows
            // as 100042, and 65535 as 165535. An id outside the range has no counterpart in either
            // direction.
            m->extent[0] = {0, 100000, 65536};
        }
        // The mapping lives inside this object and not on the heap, so it starts with one
        // reference of its own; balanced gets and puts then cannot bring the count to zero.
        refcount_set(&idmap.count, 1);
    }
};

} // namespace

// What notify_change itself refuses or decides before the file system sees the request.
TEST_F(attr_changes, notify_change_refusals_and_kill_bits_as_a_table)
{
    run([] {
        instance in;
        // setattr_calls separates a request settled inside notify_change (0) from one that reached
        // the file system (1). Kill bits are turned into a mode change computed from the current
        // mode: 06755 with IA_KILL_SGID becomes 04755. With no set-id bit present, as in 0755,
        // nothing is left to do, so the result is success without a setattr call.
        struct row {
            const char *what;
            umode_t mode;
            u32 iflags;
            unsigned valid;
            int err;
            int setattr_calls;
            umode_t after;
        } rows[] = {
            {"chmod of a symlink", S_IFLNK | 0777, 0, IA_MODE, -EOPNOTSUPP, 0, S_IFLNK | 0777},
            {"kill bits without set-id bits", S_IFREG | 0755, 0, IA_KILL_SUID | IA_KILL_SGID, 0, 0, S_IFREG | 0755},
            {"kill suid", S_IFREG | 04755, 0, IA_KILL_SUID, 0, 1, S_IFREG | 0755},
            {"kill sgid", S_IFREG | 06755, 0, IA_KILL_SGID, 0, 1, S_IFREG | 04755},
            {"kill both", S_IFREG | 06755, 0, IA_KILL_SUID | IA_KILL_SGID, 0, 1, S_IFREG | 0755},
            {"immutable chmod", S_IFREG | 0644, INF_IMMUTABLE, IA_MODE, -EPERM, 0, S_IFREG | 0644},
            {"append-only chmod", S_IFREG | 0644, INF_APPEND, IA_MODE, -EPERM, 0, S_IFREG | 0644},
            {"immutable chown", S_IFREG | 0644, INF_IMMUTABLE, IA_UID, -EPERM, 0, S_IFREG | 0644},
            {"append-only chgrp", S_IFREG | 0644, INF_APPEND, IA_GID, -EPERM, 0, S_IFREG | 0644},
            {"immutable utimes", S_IFREG | 0644, INF_IMMUTABLE, IA_TIMES_SET | IA_ATIME | IA_ATIME_SET, -EPERM, 0,
             S_IFREG | 0644},
            {"append-only utimes", S_IFREG | 0644, INF_APPEND, IA_TIMES_SET | IA_MTIME | IA_MTIME_SET, -EPERM, 0,
             S_IFREG | 0644},
            {"immutable touch", S_IFREG | 0644, INF_IMMUTABLE, IA_TOUCH | IA_ATIME | IA_MTIME, -EPERM, 0,
             S_IFREG | 0644},
            {"append-only touch", S_IFREG | 0644, INF_APPEND, IA_TOUCH | IA_ATIME | IA_MTIME, 0, 1, S_IFREG | 0644},
            {"append-only size", S_IFREG | 0644, INF_APPEND, IA_SIZE, 0, 1, S_IFREG | 0644},
        };
        for (const row &r : rows) {
            dentry *d = in.file(r.mode);
            inode *i = d->d_inode;
            // The flags go on after the file is made and before the snapshot, so they belong to
            // the state that a refusal has to preserve.
            i->i_flags |= r.iflags;
            iattr a = attr_request(r.valid);
            // These values are the same for every row and matter only where the valid bits select
            // them. The kill rows end in 0755 or 04755 and not in 0600, which shows that their new
            // mode comes from the inode and not from ia_mode.
            a.ia_mode = S_IFREG | 0600;
            a.ia_vfsuid = vfsuid_t{5};
            a.ia_vfsgid = vfsgid_t{5};
            ops = {};
            fields before = snap(i);
            EXPECT_EQ(change(d, &a), r.err) << r.what;
            EXPECT_EQ(ops.setattr, r.setattr_calls) << r.what;
            EXPECT_EQ(i->i_mode, r.after) << r.what;
            // This covers refusals and also the successful request that had nothing to do: even
            // the change time and the state bits must be untouched.
            if (r.err || !r.setattr_calls)
                EXPECT_TRUE(snap(i) == before) << r.what;
        }
    });
}

TEST_F(attr_changes, kill_bits_together_with_a_mode_stop_the_kernel)
{
    // The threadsafe style starts the test program again for the dying statement instead of going
    // on in a plain fork, where just the forking thread would exist. SetUp therefore runs again
    // there and boots a kernel for the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run([] {
                     instance in;
                     dentry *d = in.file(S_IFREG | 04755);
                     // A kill bit asks notify_change to work out the mode itself, while IA_MODE
                     // supplies one, so the two contradict each other. The requested 0755 has no
                     // set-id bit, so it is the combination of valid bits that stops the kernel,
                     // not the mode.
                     iattr a = attr_request(IA_MODE | IA_KILL_SUID);
                     a.ia_mode = S_IFREG | 0755;
                     change(d, &a);
                 }),
                 "kernel BUG at fs/attr.cpp:");
}

// Through an id-mapped mount: an owner or group the file system cannot store, or a current one
// the mount cannot show, is -EOVERFLOW; mapped ones are stored as the file system's ids.
TEST_F(attr_changes, chown_through_an_id_mapped_mount)
{
    run([] {
        instance in;
        shifted_idmap m;
        struct row {
            unsigned valid;
            // The id as seen through the mount, used for both owner and group. 99999 lies one
            // below the first mapped id and 170000 is past the last, 165535; 100042 maps back to
            // 42 and 100043 to 43, the values expected in the inode below.
            u32 new_id;
            // The owner as the file system stores it. 70000 is beyond the 65536 mapped ids, so
            // even a chmod that leaves the ids alone is refused; the group is 1000 throughout and
            // can be shown.
            kuid_t owner;
            int err;
        } rows[] = {
            {IA_UID, 5, 1000, -EOVERFLOW},              // 5 is no file-system id through the mount
            {IA_UID, 100000 + 70000, 1000, -EOVERFLOW}, // nor is 70000
            {IA_GID, 99999, 1000, -EOVERFLOW},
            {IA_UID, 100000 + 42, 1000, 0},
            {IA_GID, 100000 + 43, 1000, 0},
            {IA_MODE, 0, 70000, -EOVERFLOW}, // the current owner cannot be shown
            {IA_MODE, 0, 1000, 0},
        };
        for (const row &r : rows) {
            dentry *d = in.file(S_IFREG | 0644, r.owner, 1000);
            inode *i = d->d_inode;
            iattr a = attr_request(r.valid);
            a.ia_vfsuid = vfsuid_t{r.new_id};
            a.ia_vfsgid = vfsgid_t{r.new_id};
            a.ia_mode = S_IFREG | 0600;
            fields before = snap(i);
            EXPECT_EQ(change(d, &a, &m.idmap), r.err) << r.valid << " " << r.new_id;
            if (r.err) {
                EXPECT_TRUE(snap(i) == before);
            } else if (r.valid == IA_UID) {
                EXPECT_EQ(i->i_uid, 42u);
            } else if (r.valid == IA_GID) {
                EXPECT_EQ(i->i_gid, 43u);
            }
        }
        // Every id is unmapped through the invalid mapping.
        dentry *d = in.file();
        // The same request for id 0 is acceptable through the plain mapping, so the refusal here
        // comes from the mapping alone.
        iattr a = attr_request(IA_UID);
        a.ia_vfsuid = vfsuid_t{0};
        EXPECT_EQ(change(d, &a, &invalid_mnt_idmap), -EOVERFLOW);
    });
}

// A lease on the inode: the change is refused with -EAGAIN and the inode handed back with a
// reference, unless the request comes from the delegation holder.
TEST_F(attr_changes, a_lease_holder_makes_the_change_wait_for_the_break)
{
    run([] {
        instance in;
        dentry *d = in.file(S_IFREG | 0644);
        inode *i = d->d_inode;
        // Declared after the instance so that it is destroyed first, while the instance still
        // holds the dentry and its inode.
        lease_test::lease l(i);

        iattr a = attr_request(IA_MODE);
        a.ia_mode = S_IFREG | 0600;
        inode *deleg = nullptr;
        int count = atomic_read(&i->i_count);
        fields before = snap(i);
        ops = {};
        EXPECT_EQ(change(d, &a, &nop_mnt_idmap, &deleg), -EAGAIN);
        EXPECT_EQ(deleg, i);
        // The extra reference keeps the inode alive for a caller that drops the lock, waits for
        // the break and tries again. The caller owns it, hence the iput below; without that the
        // later check for the original count would fail.
        EXPECT_EQ(atomic_read(&i->i_count), count + 1);
        // The delegation is dealt with before the file system is asked, so a caller that retries
        // starts from an unchanged inode.
        EXPECT_EQ(ops.setattr, 0);
        EXPECT_TRUE(snap(i) == before);
        iput(deleg);
        // Without an out-pointer the error is returned alone.
        EXPECT_EQ(change(d, &a), -EAGAIN);
        EXPECT_EQ(atomic_read(&i->i_count), count);
        // The holder's own change does not break its delegation.
        a = attr_request(IA_MODE | IA_DELEG);
        a.ia_mode = S_IFREG | 0600;
        EXPECT_EQ(change(d, &a), 0);
        EXPECT_EQ(i->i_mode, S_IFREG | 0600);
        // Once the lease is gone the change goes through.
        l.take_back();
        a = attr_request(IA_MODE);
        a.ia_mode = S_IFREG | 0640;
        // The old pointer's reference was already given back, so it is cleared first; the check
        // for null then shows that a successful change hands out no inode.
        deleg = nullptr;
        EXPECT_EQ(change(d, &a, &nop_mnt_idmap, &deleg), 0);
        EXPECT_EQ(deleg, nullptr);
        EXPECT_EQ(i->i_mode, S_IFREG | 0640);
    });
}

// The mask reported for each combination of valid bits, and none for a failing setattr.
TEST_F(attr_changes, notification_masks_per_valid_bits)
{
    run([] {
        instance in;
        dentry *d = in.file(S_IFREG | 0644);
        inode *i = d->d_inode;
        // An access time alone reports FSN_ACCESS and a modification time alone FSN_MODIFY, but
        // both together count as one FSN_ATTRIB. A size adds FSN_MODIFY of its own, so size with
        // both times gives FSN_MODIFY | FSN_ATTRIB and no FSN_ACCESS. A lone change time reports
        // nothing, nor does a kill bit on a 0644 file, which has nothing to remove.
        struct row {
            unsigned valid;
            u32 mask;
        } rows[] = {
            {IA_UID, FSN_ATTRIB},
            {IA_GID, FSN_ATTRIB},
            {IA_SIZE, FSN_MODIFY},
            {IA_ATIME, FSN_ACCESS},
            {IA_MTIME, FSN_MODIFY},
            {IA_ATIME | IA_MTIME, FSN_ATTRIB},
            {IA_MODE, FSN_ATTRIB},
            {IA_SIZE | IA_ATIME, FSN_MODIFY | FSN_ACCESS},
            {IA_SIZE | IA_ATIME | IA_MTIME, FSN_MODIFY | FSN_ATTRIB},
            {IA_CTIME, 0},
            {IA_KILL_SUID, 0},
        };
        // The mark listens for access, modify and attribute events, so the list holds just those.
        // Like other locals tied to the inode, it must go before the instance does.
        mask_recorder rec(i);
        for (const row &r : rows) {
            // All rows share one file because the mark sits on its inode, so the mode is put back
            // for each. The IA_MODE row then asks for the mode the file already has and must still
            // report FSN_ATTRIB.
            i->i_mode = S_IFREG | 0644;
            iattr a = attr_request(r.valid);
            a.ia_mode = S_IFREG | 0644;
            mask_recorder::got.clear();
            EXPECT_EQ(change(d, &a), 0) << r.valid;
            // At most one entry is expected: several bits have to arrive as one event with a
            // combined mask, and a zero mask means no event at all, not an event with an empty
            // mask.
            std::vector<u32> want;
            if (r.mask)
                want.push_back(r.mask);
            EXPECT_EQ(mask_recorder::got, want) << r.valid;
        }
        // From here counting_setattr returns the error before it applies anything, which is why
        // the snapshot must match. The setting is global and lasts until ops is cleared, which the
        // next instance does in its constructor.
        ops.setattr_error = -EIO;
        iattr a = attr_request(IA_MODE | IA_SIZE);
        a.ia_mode = S_IFREG | 0600;
        mask_recorder::got.clear();
        fields before = snap(i);
        EXPECT_EQ(change(d, &a), -EIO);
        EXPECT_TRUE(mask_recorder::got.empty());
        EXPECT_TRUE(snap(i) == before);
    });
}

// The caller's rights: owner changes, group changes, the set-group-id drop, explicit times,
// IA_FORCE, and the size limits.
TEST_F(attr_changes, setattr_prepare_as_a_table)
{
    run([] {
        instance in;
        // One mebibyte, the bound behind the last two rows: 1048576 is accepted and 1048577 gives
        // -EFBIG.
        in.sb->s_maxbytes = 1 << 20;
        // Each row acts on a new file owned by 1000 with group 50 and mode 0644, so a caller of
        // 1000 is the owner, and one with group 50 is in the file's group.
        struct row {
            const char *what;
            kuid_t caller;
            kgid_t caller_gid;
            std::vector<kgid_t> groups;
            kernel_cap_t caps;
            unsigned valid;
            // Used as both the new owner and the new group; the valid bits decide which is looked
            // at.
            u32 id;
            umode_t mode;
            loff_t size;
            int err;
            // The mode left in the request, compared for successful IA_MODE rows. An owner outside
            // group 50 who asks for 02755 gets no error, but the request comes back as 0755. If
            // the request also moves the file to group 60, membership in 60 is what counts and the
            // bit stays. IA_FORCE skips these checks, yet a negative size is still -EINVAL.
            umode_t want_mode;
        } rows[] = {
            {"chown to itself by the owner", 1000, 1000, {}, 0, IA_UID, 1000, 0, 0, 0, 0},
            {"chown to another by the owner", 1000, 1000, {}, 0, IA_UID, 1001, 0, 0, -EPERM, 0},
            {"chown to another with cap 0", 1000, 1000, {}, cap(CAP_CHOWN), IA_UID, 1001, 0, 0, 0, 0},
            {"chown by a non-owner", 1001, 1000, {}, 0, IA_UID, 1001, 0, 0, -EPERM, 0},
            {"chgrp to the same group", 1000, 1, {}, 0, IA_GID, 50, 0, 0, 0, 0},
            {"chgrp to one of the caller's groups", 1000, 1, {60}, 0, IA_GID, 60, 0, 0, 0, 0},
            {"chgrp to the caller's own group", 1000, 70, {}, 0, IA_GID, 70, 0, 0, 0, 0},
            {"chgrp to another group", 1000, 1, {60}, 0, IA_GID, 61, 0, 0, -EPERM, 0},
            {"chgrp to another group with cap 0", 1000, 1, {}, cap(CAP_CHOWN), IA_GID, 61, 0, 0, 0, 0},
            {"chgrp by a non-owner in the group", 1001, 60, {}, 0, IA_GID, 60, 0, 0, -EPERM, 0},
            {"chmod g+s outside the group", 1000, 1, {}, 0, IA_MODE, 0, S_IFREG | 02755, 0, 0, S_IFREG | 0755},
            {"chmod g+s in the group", 1000, 50, {}, 0, IA_MODE, 0, S_IFREG | 02755, 0, 0, S_IFREG | 02755},
            {"chmod g+s with cap 4", 1000, 1, {}, cap(CAP_FSETID), IA_MODE, 0, S_IFREG | 02755, 0, 0,
             S_IFREG | 02755},
            {"chmod g+s with a new group of the caller", 1000, 1, {60}, 0, IA_MODE | IA_GID, 60, S_IFREG | 02755,
             0, 0, S_IFREG | 02755},
            {"chmod by a non-owner", 1001, 50, {}, 0, IA_MODE, 0, S_IFREG | 0777, 0, -EPERM, 0},
            {"chmod by a non-owner with cap 3", 1001, 50, {}, cap(CAP_FOWNER), IA_MODE, 0, S_IFREG | 0777, 0, 0,
             S_IFREG | 0777},
            {"explicit atime by a non-owner", 1001, 50, {}, 0, IA_ATIME | IA_ATIME_SET, 0, 0, 0, -EPERM, 0},
            {"explicit mtime by a non-owner", 1001, 50, {}, 0, IA_MTIME | IA_MTIME_SET, 0, 0, 0, -EPERM, 0},
            {"utimes by a non-owner", 1001, 50, {}, 0, IA_TIMES_SET, 0, 0, 0, -EPERM, 0},
            {"explicit times by the owner", 1000, 1, {}, 0, IA_ATIME | IA_ATIME_SET, 0, 0, 0, 0, 0},
            {"forced chown by a non-owner", 1001, 1, {}, 0, IA_UID | IA_FORCE, 7, 0, 0, 0, 0},
            {"forced chmod keeps g+s", 1001, 1, {}, 0, IA_MODE | IA_FORCE, 0, S_IFREG | 02755, 0, 0, S_IFREG | 02755},
            {"negative size", 1000, 1, {}, 0, IA_SIZE, 0, 0, -1, -EINVAL, 0},
            {"negative size forced", 1000, 1, {}, 0, IA_SIZE | IA_FORCE, 0, 0, -1, -EINVAL, 0},
            {"size above the maximum", 1000, 1, {}, 0, IA_SIZE, 0, 0, (1 << 20) + 1, -EFBIG, 0},
            {"size at the maximum", 1000, 1, {}, 0, IA_SIZE, 0, 0, 1 << 20, 0, 0},
        };
        for (const row &r : rows) {
            dentry *d = in.file(S_IFREG | 0644, 1000, 50);
            inode *i = d->d_inode;
            iattr a = attr_request(r.valid);
            a.ia_vfsuid = vfsuid_t{r.id};
            a.ia_vfsgid = vfsgid_t{r.id};
            a.ia_mode = r.mode;
            a.ia_size = r.size;
            fields before = snap(i);
            int got;
            {
                // The credentials last for this block alone, so making the next file and the final
                // cleanup do not run as the row's caller.
                as_user u(r.caller, r.caller_gid, r.caps, r.groups);
                got = setattr_prepare(&nop_mnt_idmap, d, &a);
            }
            EXPECT_EQ(got, r.err) << r.what;
            if (r.valid & IA_MODE && !r.err)
                EXPECT_EQ(a.ia_mode, r.want_mode) << r.what;
            EXPECT_TRUE(snap(i) == before) << r.what << ": prepare changes no field";
        }

        // The file-size limit: -EFBIG and SIGXFSZ for growing past it; shrinking is allowed.
        dentry *d = in.file(S_IFREG | 0644, 1000, 50);
        inode *i = d->d_inode;
        // Starting at 1000 makes both 4097 and 4096 growth, so the limit applies to them: 4097 is
        // refused and 4096, exactly at the limit, passes.
        i_size_write(i, 1000);
        {
            fsize_limit lim(4096);
            // A signal still pending from before would make the check after the refusal pass for
            // the wrong reason.
            clear_xfsz();
            iattr a = attr_request(IA_SIZE);
            a.ia_size = 4097;
            EXPECT_EQ(setattr_prepare(&nop_mnt_idmap, d, &a), -EFBIG);
            EXPECT_TRUE(xfsz_pending());
            // Cleared again so that the last check of this block speaks for the two allowed sizes,
            // neither of which may raise the signal.
            clear_xfsz();
            a.ia_size = 4096;
            EXPECT_EQ(setattr_prepare(&nop_mnt_idmap, d, &a), 0);
            i_size_write(i, 8000);
            a.ia_size = 5000; // above the limit but shrinking
            EXPECT_EQ(setattr_prepare(&nop_mnt_idmap, d, &a), 0);
            EXPECT_FALSE(xfsz_pending());
        }
        // An active swap file may grow but not shrink.
        i->i_flags |= INF_SWAPFILE;
        // The size is still 8000 from the block above, so 7999 shrinks, 8000 keeps the size and is
        // refused as well, and 8001 is the first size allowed. The 4096 limit ended with its
        // block; otherwise it would refuse 8001.
        EXPECT_EQ(inode_newsize_ok(i, 7999), -ETXTBSY);
        EXPECT_EQ(inode_newsize_ok(i, 8000), -ETXTBSY);
        EXPECT_EQ(inode_newsize_ok(i, 8001), 0);
        i->i_flags &= ~INF_SWAPFILE;
    });
}

// setattr_copy's times: multigrain inodes take "now" from the change-time update, others the
// request's filled-in values; a delegated change time only moves forward.
TEST_F(attr_changes, setattr_copy_stores_times_for_both_kinds_of_inode)
{
    run([] {
        instance in;
        // Nanosecond granularity, so that the explicit 123 ns is stored as given; a coarser step
        // would round it down.
        in.sb->s_time_gran = 1;
        timespec64 clock;
        ktime_get_coarse_real_ts64_mg(&clock);
        // The stored times start 1000 seconds in the past, so a stamp of "now" is clearly greater
        // without depending on how finely the clock ticks.
        s64 T0 = clock.tv_sec - 1000;
        for (bool mg : {false, true}) {
            dentry *d = in.file();
            inode *i = d->d_inode;
            if (mg)
                i->i_opflags |= IOPF_MGTIME;
            set_times(i, {T0, 0}, {T0, 0}, {T0, 0});
            // A utimes with an explicit access time and "now" for the modification time.
            iattr a = attr_request(IA_ATIME | IA_ATIME_SET | IA_MTIME | IA_CTIME);
            // Older than the stored access time on purpose: an explicit access time may move
            // backwards, unlike the delegated change time further down.
            a.ia_atime = {T0 - 50, 123};
            EXPECT_EQ(change(d, &a), 0);
            EXPECT_EQ(i->i_atime_sec, T0 - 50) << mg;
            EXPECT_EQ(i->i_atime_nsec, 123u);
            EXPECT_GT(i->i_mtime_sec, T0);
            timespec64 m = inode_get_mtime(i), c = inode_get_ctime(i);
            // Both must hold the very same stamp. Reading the clock separately for each could
            // leave them slightly apart.
            EXPECT_EQ(timespec64_compare(&m, &c), 0) << mg;
            // A delegated change time that is older is ignored; a newer one is taken.
            a = attr_request(IA_CTIME | IA_CTIME_SET | IA_DELEG);
            // T0 is about 1000 seconds behind the change time just stored. The call still reports
            // success, and the comparison below shows that the stored value stayed.
            a.ia_ctime = {T0, 0};
            EXPECT_EQ(change(d, &a), 0);
            timespec64 c2 = inode_get_ctime(i);
            EXPECT_EQ(timespec64_compare(&c2, &c), 0) << mg;
        }
    });
}

// A bad inode: every filled slot answers -EIO (or the error pointer), opening it too; its
// mode, times and flags.
TEST_F(attr_changes, bad_inodes_fail_every_operation_with_eio)
{
    run([] {
        instance in;
        dentry *d = in.file(S_IFDIR | 0755);
        inode *i = d->d_inode;
        // A directory with the xattr flag and three different old times gives make_bad_inode
        // something visible to replace in each field checked below.
        i->i_opflags |= IOPF_XATTR;
        set_times(i, {-30, 1}, {-20, 2}, {-10, 3});
        timespec64 clock;
        ktime_get_coarse_real_ts64_mg(&clock);
        make_bad_inode(i);
        EXPECT_TRUE(is_bad_inode(i));
        // 0x8000 is S_IFREG with no permission bits, so the former directory now looks like a
        // regular file.
        EXPECT_EQ(i->i_mode, 0x8000);
        EXPECT_EQ(i->i_opflags & IOPF_XATTR, 0);
        EXPECT_EQ(i->i_ctime_sec, clock.tv_sec);
        EXPECT_EQ(i->i_atime_sec, i->i_ctime_sec);
        EXPECT_EQ(i->i_mtime_sec, i->i_ctime_sec);
        EXPECT_EQ(i->i_atime_nsec, i->i_ctime_nsec);
        // The slots are called directly, several with null arguments, so the error has to come
        // from the slot itself and not from a check made by the VFS on the way.
        const inode_ops *o = i->i_op;
        path p = in.at(d);
        iattr a = attr_request(IA_MODE);
        EXPECT_EQ(PTR_ERR(o->lookup(i, d, 0)), -EIO);
        EXPECT_EQ(PTR_ERR(o->get_link(d, i, nullptr)), -EIO);
        EXPECT_EQ(o->permission(&nop_mnt_idmap, i, 0), -EIO);
        EXPECT_EQ(PTR_ERR(o->get_acl(i, 0, false)), -EIO);
        EXPECT_EQ(o->readlink(d, nullptr, 0), -EIO);
        EXPECT_EQ(o->create(&nop_mnt_idmap, i, d, 0, false), -EIO);
        EXPECT_EQ(o->link(d, i, d), -EIO);
        EXPECT_EQ(o->unlink(i, d), -EIO);
        EXPECT_EQ(o->symlink(&nop_mnt_idmap, i, d, "x"), -EIO);
        EXPECT_EQ(PTR_ERR(o->mkdir(&nop_mnt_idmap, i, d, 0)), -EIO);
        EXPECT_EQ(o->rmdir(i, d), -EIO);
        EXPECT_EQ(o->mknod(&nop_mnt_idmap, i, d, 0, 0), -EIO);
        EXPECT_EQ(o->rename(&nop_mnt_idmap, i, d, i, d, 0), -EIO);
        EXPECT_EQ(o->setattr(&nop_mnt_idmap, d, &a), -EIO);
        EXPECT_EQ(o->getattr(&nop_mnt_idmap, &p, nullptr, 0, 0), -EIO);
        EXPECT_EQ(o->listxattr(d, nullptr, 0), -EIO);
        EXPECT_EQ(o->fiemap(i, nullptr, 0, 0), -EIO);
        EXPECT_EQ(o->update_time(i, 0, 0), -EIO);
        EXPECT_EQ(o->atomic_open(i, d, nullptr, 0, 0), -EIO);
        EXPECT_EQ(o->tmpfile(&nop_mnt_idmap, i, nullptr, 0), -EIO);
        EXPECT_EQ(o->set_acl(&nop_mnt_idmap, d, nullptr, 0), -EIO);
        // These slots are left empty, so a caller has to test them for null before use.
        EXPECT_EQ(o->flush_lazytime, nullptr);
        EXPECT_EQ(o->get_dentry_acl, nullptr);
        EXPECT_EQ(o->fileattr_set, nullptr);
        EXPECT_EQ(o->fileattr_get, nullptr);
        EXPECT_EQ(o->get_offset_ctx, nullptr);
        EXPECT_EQ(i->i_fop->open(i, nullptr), -EIO);
        // Through the VFS: an attribute change reaches the bad setattr, a time update too.
        a = attr_request(IA_MODE);
        a.ia_mode = S_IFREG | 0600;
        EXPECT_EQ(change(d, &a), -EIO);
        // The open file is assembled by hand from the path, because the inode's own open now
        // returns -EIO.
        open_file f(in, d);
        // make_bad_inode has just stamped the times with the current time, which could leave
        // nothing to update. An old modification time forces the update, so that update_time is
        // really called and its error comes back.
        i->i_mtime_sec = -10;
        EXPECT_EQ(file_update_time(&f.f), -EIO);
        // Making one inode bad must not affect others of the same file system.
        EXPECT_FALSE(is_bad_inode(in.file()->d_inode));
    });
}

// Requests made of any user values, by an ordinary user on a file it does not own and then on
// its own file: each either succeeds or returns the Part's error with every field unchanged.
TEST_F(attr_changes, requests_from_any_user_values_fail_cleanly_or_apply)
{
    run([] {
        instance in;
        in.sb->s_maxbytes = 1 << 20;
        const umode_t modes[] = {0, 0777, 07777, S_IFDIR | 0755, S_IFLNK | 0777, 0xffff, S_IFREG | 06777};
        const u32 ids[] = {0, 1000, 1001, 0xffffffffu, 65534};
        // Both ends of the type, and the values on either side of the two bounds: -1 and 0, the
        // maximum and one above it.
        const loff_t sizes[] = {-1, LLONG_MIN, 0, 1 << 20, (1 << 20) + 1, LLONG_MAX};
        const long nsecs[] = {0, 999999999, 1000000000, -1, (1l << 30) - 1, (1l << 30) - 2};
        const unsigned valids[] = {IA_MODE,          IA_UID,          IA_GID,          IA_SIZE,
                                   IA_ATIME | IA_ATIME_SET | IA_TIMES_SET, IA_MTIME | IA_MTIME_SET | IA_TIMES_SET,
                                   IA_UID | IA_GID, IA_MODE | IA_UID, IA_TOUCH | IA_ATIME | IA_MTIME};
        // A fixed seed gives the same sequence of requests on every run, so a failing case can be
        // repeated.
        std::mt19937 rng(98);
        for (int k = 0; k < 600; k++) {
            // Odd rounds use a file owned by the caller, 1000, and even rounds one owned by 2000.
            // The group is 50 in both, which the caller is not given, so on a foreign 0644 file it
            // has the rights of others: read but no write.
            bool own = k % 2;
            dentry *d = in.file(S_IFREG | 0644, own ? 1000 : 2000, 50);
            inode *i = d->d_inode;
            iattr a = attr_request(valids[rng() % std::size(valids)]);
            a.ia_mode = modes[rng() % std::size(modes)];
            a.ia_vfsuid = vfsuid_t{ids[rng() % std::size(ids)]};
            a.ia_vfsgid = vfsgid_t{ids[rng() % std::size(ids)]};
            a.ia_size = sizes[rng() % std::size(sizes)];
            // The generator yields 0 to 4294967295, so the seconds run from -2147483647 to
            // 2147483648 and fall on both sides of the epoch.
            a.ia_atime = {s64(rng()) - 0x7fffffff, nsecs[rng() % std::size(nsecs)]};
            a.ia_mtime = {s64(rng()), nsecs[rng() % std::size(nsecs)]};
            // Seven is odd, so the rounds with the invalid mapping alternate between the two
            // owners: round 0 is foreign, 7 is own, 14 is foreign.
            struct mnt_idmap *idmap = (k % 7 == 0) ? &invalid_mnt_idmap : &nop_mnt_idmap;
            // Kept aside before the call because the request may be rewritten by it; the checks
            // below need the bits as they were asked for.
            unsigned valid = a.ia_valid;
            fields before = snap(i);
            int r;
            {
                as_user u(1000, 1000);
                r = change(d, &a, idmap);
            }
            // A refused size can leave SIGXFSZ pending, and it must not carry over into the next
            // round.
            clear_xfsz();
            EXPECT_TRUE(r == 0 || r == -EPERM || r == -EINVAL || r == -EFBIG || r == -EOVERFLOW || r == -EACCES ||
                        r == -EOPNOTSUPP)
                << r;
            if (r) {
                EXPECT_TRUE(snap(i) == before) << "valid " << valid << " error " << r;
                continue;
            }
            // What succeeded was the owner's own change, or a size (whose write access the
            // truncating call checks, not the attribute change).
            EXPECT_TRUE(own || valid == IA_SIZE) << "valid " << valid;
            // An ordinary owner may "change" the owner just to itself, so of the ids in the list
            // 1000 is the one that can succeed.
            if (valid & IA_UID)
                EXPECT_EQ(i->i_uid, 1000u);
            if (valid & IA_SIZE)
                EXPECT_TRUE(i->i_size >= 0 && i->i_size <= (1 << 20));
        }
    });
}
