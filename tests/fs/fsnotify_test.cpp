// File-change notification core on the booted kernel: the derived masks and the data table,
// parent reporting and its lazily cleared dentry flag, renames and their cookies, the queue and
// its overflow event, group order across lists, ignore masks, marks and connectors with their
// deferred frees, the super block's watched-object counters, unmount and group destruction.
// Groups here record what their handlers receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tests/shared/warn_capture.h>
#include <vorel/fsnotify.h>

#include "mount_env.h"
#include "../../fs/notify/fsnotify.h"

using namespace vorel;
using namespace fs_test;
using namespace mount_test;

namespace {

// ---- A recording group ----------------------------------------------------------------------------

struct record {
    // Set by both handlers, so a test can check who was served and in which sequence.
    fsnotify_group *group;
    fsnotify_mark *mark; // NULL for whole-group handlers
    u32 mask;
    // Per-mark handlers store the inode they are passed. Whole-group handlers get raw event data,
    // so theirs is looked up with fsnotify_data_inode and is null where the data carries no inode.
    inode *ino;
    inode *dir;
    // Kept apart from the string because text() gives "" both for a null name and for an empty
    // one.
    bool has_name;
    std::string name;
    u32 cookie;
};

// One global instance collects everything the callbacks see. The ops tables hold plain function
// pointers, so the callbacks have no other way to reach per-test state.
struct recorder {
    std::vector<record> got;
    int freeing_marks = 0;
    int freed_marks = 0;
    int freed_events = 0;
    // An index into groups, not a priority. The default -1 matches no group, since a found
    // position is at least 0.
    int fail_group = -1;       // handle_event returns -EPERM for this group index
    // Points at a completion owned by the test, so it has to be reset to null before that object
    // goes out of scope.
    completion *gate = nullptr; // handle_event pins its marks and sleeps on it
    bool handler_done = false;
    // Filled by new_group in creation order and emptied by finish(). A test that destroys a group
    // itself must take it out first, or finish() would destroy it again.
    std::vector<fsnotify_group *> groups;
};
recorder rec;

// Both globals are reset before each test, so counters and recorded events start from zero
// whatever ran earlier.
struct fsnotify_core : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        tfs = {};
        rec = {};
    }
};

// Builds the string from pointer and length, so the name needs no terminating NUL. The result is a
// copy and outlives the caller's name, which matters for renames, where the snapshot is released
// before the records are compared.
std::string text(const hashed_name *n)
{
    return n ? std::string(reinterpret_cast<const char *>(n->name), n->len) : std::string();
}

// Called once per interested mark, so one event can leave two records for one group: one through
// the parent's mark and one through the child's.
int rec_inode_event(fsnotify_mark *mark, u32 mask, inode *ino, inode *dir, const hashed_name *name, u32 cookie)
{
    rec.got.push_back({mark->group, mark, mask, ino, dir, name != nullptr, text(name), cookie});
    return 0;
}

// Called once per group and event, however many of the group's marks match. It records first, then
// may sleep on the gate, and picks its return value last.
int rec_group_event(fsnotify_group *group, u32 mask, const void *data, int data_type, inode *dir,
                    const hashed_name *name, u32 cookie, fsnotify_iter_info *iter_info)
{
    rec.got.push_back({group, nullptr, mask, fsnotify_data_inode(data, data_type), dir, name != nullptr, text(name),
                       cookie});
    if (rec.gate) {
        // Sleeping here without pinning would leave the marks in iter_info open to being freed
        // meanwhile. The finish call below gives the pins back and must follow each successful
        // prepare.
        EXPECT_TRUE(fsnotify_prepare_user_wait(iter_info));
        wait_for_completion(rec.gate);
        fsnotify_finish_user_wait(iter_info);
        rec.handler_done = true;
    }
    // A group missing from the list falls through to 0. The destruction test depends on this, as
    // it empties the list before its handler runs.
    auto it = std::find(rec.groups.begin(), rec.groups.end(), group);
    if (it != rec.groups.end() && it - rec.groups.begin() == rec.fail_group)
        return -EPERM;
    return 0;
}

void rec_freeing_mark(fsnotify_mark *, fsnotify_group *) { rec.freeing_marks++; }
// Pairs with the plain new in add_mark. Refused marks come through here too, so the count covers
// each mark created, attached or not.
void rec_free_mark(fsnotify_mark *mark)
{
    rec.freed_marks++;
    delete mark;
}
// Runs for events the group gives up, including its overflow event at destruction. Events the
// queue refused stay with the test, which deletes them without touching this count.
void rec_free_event(fsnotify_group *, fsnotify_event *event)
{
    rec.freed_events++;
    delete event;
}

// The initialiser is positional: the first slot is the whole-group handler, the second the
// per-mark one. With the first left null, events go to rec_inode_event mark by mark.
constexpr fsnotify_ops per_mark_ops = {nullptr, rec_inode_event, nullptr, rec_freeing_mark, rec_free_event,
                                       rec_free_mark};
// Shares the three freeing callbacks with the table above, so the freed counters sum over both
// kinds of group.
constexpr fsnotify_ops whole_group_ops = {rec_group_event, nullptr, nullptr, rec_freeing_mark, rec_free_event,
                                          rec_free_mark};

fsnotify_group *new_group(const fsnotify_ops *ops, u32 prio = 0, int flags = 0)
{
    fsnotify_group *g = fsnotify_alloc_group(ops, flags);
    EXPECT_FALSE(IS_ERR(g));
    // Has to be set before a mark is added: the position in an object's list and the super block's
    // counters both depend on it.
    g->priority = prio;
    rec.groups.push_back(g);
    return g;
}

// A mark of the group on the object; the caller keeps the returned reference.
fsnotify_mark *add_mark(fsnotify_group *g, void *obj, int type, u32 mask, u32 flags = 0, u32 ignore = 0,
                        int *err = nullptr)
{
    // Initialise first, then fill in the fields, then attach. The object's combined mask is worked
    // out on attaching, so a field set afterwards would not be reflected in it.
    auto *mark = new fsnotify_mark;
    fsnotify_init_mark(mark, g);
    mark->mask = mask;
    mark->flags = flags;
    mark->ignore_mask = ignore;
    int ret = fsnotify_add_mark(mark, obj, type, 0);
    // Passing err means the caller is ready for a refusal. Without it, any failure is reported as
    // a test failure.
    if (err)
        *err = ret;
    else
        EXPECT_EQ(ret, 0);
    // A refused mark was not attached, so this put drops its last reference and frees it at once
    // through rec_free_mark. Returning null keeps the caller from using it.
    if (ret) {
        fsnotify_put_mark(mark);
        return nullptr;
    }
    return mark;
}

// Detaches the mark and then gives up the reference add_mark returned. It also works on a mark
// already detached by an inode deletion, because the caller's reference has kept it alive.
void drop_mark(fsnotify_mark *mark)
{
    fsnotify_destroy_mark(mark, mark->group);
    fsnotify_put_mark(mark);
}

// An open file on the path, with the notification field of a new file.
struct test_file {
    struct file f = {};
    test_file(vfsmount *mnt, dentry *d, fmode_t mode = FMODE_READ)
    {
        f.f_path = {mnt, d};
        // Ordinary events are still reported with this bit set. Tests that want silence store
        // FMODE_NONOTIFY in f_mode instead.
        f.f_mode = mode | FMODE_NONOTIFY_PERM;
    }
};

// A super block with a mount of its root, for path data.
struct instance {
    mount_ref m;
    vorel::mount *mnt;
    // Borrowed from the super block: no reference is taken here, so it must not be used after
    // done().
    dentry *root;
    instance()
    {
        m = fs_test::mount(&testfs_type);
        mnt = new_mount(m.sb);
        root = m.sb->s_root;
    }
    // The extra mount goes first, since it was made from the super block that unmount() then takes
    // down. Callers must have dropped their own dentry references by now.
    void done()
    {
        mntput(&mnt->mnt);
        drain();
        unmount(m);
    }
};

// Called while the super block still exists, except where the test has unmounted it on purpose.
// Destroying a group takes care of any marks left on it, but their freeing is deferred, so the
// final wait is needed before freed_marks can be compared.
void finish()
{
    for (fsnotify_group *g : rec.groups)
        fsnotify_destroy_group(g);
    rec.groups.clear();
    fsnotify_wait_marks_destroyed();
}

// Index p counts objects whose highest mark priority is p or more, so index 0 covers all watched
// objects. Inode pins are added at index 0 as well.
long watched(super_block *sb, int p) { return atomic_long_read(&sb->s_fsnotify_info->watched_objects[p]); }

} // namespace

// ---- Masks and data ---------------------------------------------------------------------------------

TEST_F(fsnotify_core, derived_masks_and_the_data_table_match_their_definitions)
{
    // Checked at compile time, so a changed event bit breaks the build. The values also relate:
    // the permission bits 0x170000 lie inside both the full set and the on-child set, while the
    // directory-entry bits share none with the on-child set (0x3c0 & 0x103f is 0).
    static_assert(FSN_ALL_EVENTS == 0x1317ffff);
    static_assert(FSN_ALL_PERM_EVENTS == 0x170000);
    static_assert(FSN_EVENTS_ON_CHILD == 0x17103f);
    static_assert(FSN_DIRENT_EVENTS == 0x100003c0);
    run([] {
        instance a;
        dentry *f = dcache_test::child(a.root, "f");
        path p = {&a.mnt->mnt, f};
        // Holds a pointer to p rather than a copy, which is why the path lookup further down is
        // expected to return exactly &p.
        fsnotify_file_range range = {&p, 0, 1};
        fsnotify_mnt_event mev = {&init_mnt_ns, 5};
        fs_error_report err = {-5, f->d_inode, a.m.sb};
        // Each row gives a data type and the inode and super block that must come out of it. The
        // mount event has neither, and the unlisted type 7 must yield null for both although its
        // data pointer is valid.
        struct row {
            int type;
            const void *data;
            inode *ino;
            super_block *sb;
        } rows[] = {
            {FSN_DATA_NONE, nullptr, nullptr, nullptr},
            {FSN_DATA_FILE_RANGE, &range, f->d_inode, a.m.sb},
            {FSN_DATA_PATH, &p, f->d_inode, a.m.sb},
            {FSN_DATA_INODE, f->d_inode, f->d_inode, a.m.sb},
            {FSN_DATA_DENTRY, f, f->d_inode, a.m.sb},
            {FSN_DATA_MNT, &mev, nullptr, nullptr},
            {FSN_DATA_ERROR, &err, f->d_inode, a.m.sb},
            {7, f, nullptr, nullptr},
        };
        for (auto &r : rows) {
            EXPECT_EQ(fsnotify_data_inode(r.data, r.type), r.ino) << "type " << r.type;
            EXPECT_EQ(fsnotify_data_sb(r.data, r.type), r.sb) << "type " << r.type;
        }
        // The same mount event that gave null in the table is returned intact by its own accessor.
        EXPECT_EQ(fsnotify_data_mnt(&mev, FSN_DATA_MNT), &mev);
        EXPECT_EQ(fsnotify_data_path(&range, FSN_DATA_FILE_RANGE), &p);
        dput(f);
        a.done();
    });
}

// ---- Parent reporting -------------------------------------------------------------------------------

TEST_F(fsnotify_core, a_watched_directory_hears_its_children_with_their_names)
{
    run([] {
        instance a;
        dentry *dir = dcache_test::child(a.root, "dir", S_IFDIR | 0755);
        dentry *f = dcache_test::child(dir, "f");
        dentry *dev = dcache_test::child(dir, "dev", S_IFCHR | 0600);
        // Nobody watches the directory yet, so a new child starts without the flag.
        EXPECT_FALSE(f->d_flags & DF_PARENT_WATCHED);

        fsnotify_group *g = new_group(&per_mark_ops);
        // FSN_EVENT_ON_CHILD is what turns the directory's interest towards its children. Both
        // children already exist here, so adding the mark has to go and flag them.
        fsnotify_mark *dm = add_mark(g, dir->d_inode, FSN_OBJ_INODE, FSN_ACCESS | FSN_OPEN | FSN_EVENT_ON_CHILD);
        EXPECT_TRUE(f->d_flags & DF_PARENT_WATCHED) << "children flagged when the directory starts watching";
        EXPECT_TRUE(dev->d_flags & DF_PARENT_WATCHED);

        test_file tf(&a.mnt->mnt, f);
        fsnotify_access(&tf.f);
        ASSERT_EQ(rec.got.size(), 1u);
        EXPECT_EQ(rec.got[0].mark, dm);
        // The child bit in the reported mask tells a handler that the event came through the
        // parent's mark. The directory and the child's name accompany it.
        EXPECT_EQ(rec.got[0].mask, FSN_ACCESS | FSN_EVENT_ON_CHILD);
        EXPECT_EQ(rec.got[0].dir, dir->d_inode);
        EXPECT_EQ(rec.got[0].name, "f");
        EXPECT_EQ(rec.got[0].ino, f->d_inode);

        // The same group on the file too: once with the name, once without.
        rec.got.clear();
        fsnotify_mark *fm = add_mark(g, f->d_inode, FSN_OBJ_INODE, FSN_ACCESS);
        fsnotify_access(&tf.f);
        ASSERT_EQ(rec.got.size(), 2u);
        EXPECT_EQ(rec.got[0].mark, dm);
        EXPECT_EQ(rec.got[0].mask, FSN_ACCESS | FSN_EVENT_ON_CHILD);
        EXPECT_EQ(rec.got[0].name, "f");
        EXPECT_EQ(rec.got[1].mark, fm);
        EXPECT_EQ(rec.got[1].mask, FSN_ACCESS);
        EXPECT_FALSE(rec.got[1].has_name);
        EXPECT_EQ(rec.got[1].dir, nullptr);

        // A file opened without notification reports nothing.
        rec.got.clear();
        tf.f.f_mode = FMODE_READ | FMODE_NONOTIFY;
        // The mark on the directory and the one on the file both want this access, so the empty
        // result comes from the file's mode alone.
        fsnotify_access(&tf.f);
        EXPECT_TRUE(rec.got.empty());

        // A device read stays with the device; its open reaches the directory.
        test_file td(&a.mnt->mnt, dev);
        // The directory's mark asks for FSN_ACCESS and the device's dentry is flagged, so the
        // silence is due to the file being a character device.
        fsnotify_access(&td.f);
        EXPECT_TRUE(rec.got.empty()) << "read of a device node is not reported to the parent";
        fsnotify_open(&td.f);
        ASSERT_EQ(rec.got.size(), 1u);
        EXPECT_EQ(rec.got[0].mask, FSN_OPEN | FSN_EVENT_ON_CHILD);
        EXPECT_EQ(rec.got[0].name, "dev");

        // The last child-watching mark goes: the flag stays until the next event on the child,
        // which is not reported to the parent.
        rec.got.clear();
        fsnotify_group *other = new_group(&per_mark_ops);
        // Keeps the directory watched after dm goes, but without the child bit. The flag must
        // therefore be cleared because of the missing bit in the mask, not because the marks are
        // all gone.
        fsnotify_mark *dir_plain = add_mark(other, dir->d_inode, FSN_OBJ_INODE, FSN_ACCESS);
        drop_mark(dm);
        EXPECT_EQ(dir->d_inode->i_fsnotify_mask & FSN_EVENT_ON_CHILD, 0u);
        EXPECT_TRUE(f->d_flags & DF_PARENT_WATCHED) << "cleared lazily";
        // Undoes the silent mode set earlier. Otherwise the next access would report nothing and
        // could not show the flag being cleared.
        tf.f.f_mode = FMODE_READ | FMODE_NONOTIFY_PERM;
        fsnotify_access(&tf.f);
        EXPECT_FALSE(f->d_flags & DF_PARENT_WATCHED);
        ASSERT_EQ(rec.got.size(), 1u);
        EXPECT_EQ(rec.got[0].mark, fm) << "only the file's own mark";
        EXPECT_EQ(rec.got[0].mask, FSN_ACCESS);
        EXPECT_EQ(rec.got[0].dir, nullptr);

        drop_mark(fm);
        drop_mark(dir_plain);
        finish();
        dput(dev);
        dput(f);
        dput(dir);
        a.done();
    });
}

// ---- Renames ----------------------------------------------------------------------------------------

TEST_F(fsnotify_core, a_rename_reports_its_events_in_order_with_one_cookie)
{
    run([] {
        instance a;
        dentry *d1 = dcache_test::child(a.root, "d1", S_IFDIR | 0755);
        dentry *d2 = dcache_test::child(a.root, "d2", S_IFDIR | 0755);
        dentry *src = dcache_test::child(d1, "a");
        dentry *dst = dcache_test::child(d2, "b");
        inode *moved = src->d_inode, *target = dst->d_inode;
        // The test compares and uses target after its dentry has been replaced by the move, so it
        // holds its own reference until the iput at the end.
        ihold(target);

        // Leaves out the permission events: 0x1317ffff without 0x170000 is 0x1300ffff.
        constexpr u32 all = FSN_ALL_EVENTS & ~FSN_ALL_PERM_EVENTS;
        fsnotify_group *w = new_group(&whole_group_ops);
        fsnotify_group *p = new_group(&per_mark_ops);
        // Both groups watch the same four inodes with the same mask, so any difference in what
        // they receive comes from the kind of handler and not from their marks.
        fsnotify_mark *marks[] = {
            add_mark(w, d1->d_inode, FSN_OBJ_INODE, all), add_mark(w, d2->d_inode, FSN_OBJ_INODE, all),
            add_mark(w, moved, FSN_OBJ_INODE, all),       add_mark(w, target, FSN_OBJ_INODE, all),
            add_mark(p, d1->d_inode, FSN_OBJ_INODE, all), add_mark(p, d2->d_inode, FSN_OBJ_INODE, all),
            add_mark(p, moved, FSN_OBJ_INODE, all),       add_mark(p, target, FSN_OBJ_INODE, all),
        };
        name_snapshot old;
        // Must be taken before d_move, which gives src the new name "b". The move events still
        // need the old name "a".
        take_dentry_name_snapshot(&old, src);
        d_move(src, dst);
        fsnotify_move(d1->d_inode, d2->d_inode, &old.name, false, target, src);
        release_dentry_name_snapshot(&old);

        struct want {
            fsnotify_group *g;
            u32 mask;
            inode *dir;
            const char *name;
            u32 cookie;
        };
        // Groups are served in group order for each event; the per-mark group does not see a
        // rename across directories.
        bool w_first = fsnotify_compare_groups(w, p) < 0;
        std::vector<want> expect;
        // Appends the expected records of one event in serving order. With b_too false only the
        // first is added and the second, an empty placeholder, is ignored.
        auto both = [&](want a_, want b_, bool b_too) {
            if (w_first || !b_too) {
                expect.push_back(a_);
                if (b_too)
                    expect.push_back(b_);
            } else {
                expect.push_back(b_);
                expect.push_back(a_);
            }
        };
        // One record for the rename and two for each of the other four events make nine in all.
        // The from and to events share cookie 1, which lets a listener pair them; the rest carry
        // 0.
        both({w, FSN_RENAME, d1->d_inode, "a", 0}, {}, false);
        both({w, FSN_MOVED_FROM, d1->d_inode, "a", 1}, {p, FSN_MOVED_FROM, d1->d_inode, "a", 1}, true);
        both({w, FSN_MOVED_TO, d2->d_inode, "b", 1}, {p, FSN_MOVED_TO, d2->d_inode, "b", 1}, true);
        both({w, FSN_ATTRIB, nullptr, "", 0}, {p, FSN_ATTRIB, nullptr, "", 0}, true);
        both({w, FSN_MOVE_SELF, nullptr, "", 0}, {p, FSN_MOVE_SELF, nullptr, "", 0}, true);
        // Stops the test on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ(rec.got.size(), expect.size());
        for (size_t i = 0; i < expect.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rec.got[i].group, expect[i].g);
            EXPECT_EQ(rec.got[i].mask, expect[i].mask);
            EXPECT_EQ(rec.got[i].dir, expect[i].dir);
            EXPECT_EQ(rec.got[i].name, expect[i].name);
            EXPECT_EQ(rec.got[i].cookie, expect[i].cookie);
        }
        // The last record is the FSN_MOVE_SELF one, so it must name the inode that was moved.
        EXPECT_EQ(rec.got[expect.size() - 1].ino, moved);

        // Within one directory the per-mark group does see the rename.
        rec.got.clear();
        dentry *c = dcache_test::child(d2, "c");
        // Sent directly, without fsnotify_move, and with cookie 0. No mark sits on c itself, so
        // the event is delivered through the marks on d2.
        fsnotify_name(FSN_RENAME, c, FSN_DATA_DENTRY, d2->d_inode, &c->d_name, 0);
        int per_mark = 0;
        for (auto &r : rec.got)
            per_mark += r.group == p;
        EXPECT_EQ(per_mark, 1);
        // Getting 2 shows that the whole move drew a single cookie, and that the plain rename
        // above drew none.
        EXPECT_EQ(fsnotify_get_cookie(), 2u);

        for (auto *m : marks)
            drop_mark(m);
        finish();
        iput(target);
        dput(c);
        dput(src);
        dput(dst);
        dput(d1);
        dput(d2);
        a.done();
    });
}

// ---- Queue ------------------------------------------------------------------------------------------

TEST_F(fsnotify_core, a_full_queue_takes_one_overflow_event_and_refills_after_a_read)
{
    run([] {
        fsnotify_group *g = new_group(&per_mark_ops);
        // Allocated by the test but handed to the group, which frees it on destruction. It has to
        // be in place before the queue can fill up.
        g->overflow_event = new fsnotify_event;
        fsnotify_init_event(g->overflow_event);
        // The limit applies to ordinary events. The overflow event comes on top, so the queue can
        // reach a length of 3.
        g->max_events = 2;
        auto ev = [] {
            auto *e = new fsnotify_event;
            fsnotify_init_event(e);
            return e;
        };
        fsnotify_event *e[5] = {ev(), ev(), ev(), ev(), ev()};
        EXPECT_EQ(fsnotify_add_event(g, e[0], nullptr), 0);
        EXPECT_EQ(fsnotify_add_event(g, e[1], nullptr), 0);
        // The queue is full, so the overflow event goes in instead of e[2]. The caller still owns
        // e[2], which is why it can be queued again further down.
        EXPECT_EQ(fsnotify_add_event(g, e[2], nullptr), FSN_QUEUE_OVERFLOWED);
        EXPECT_EQ(g->q_len, 3u);
        // The overflow event is already queued and is not added a second time, so the length stays
        // at 3.
        EXPECT_EQ(fsnotify_add_event(g, e[3], nullptr), FSN_QUEUE_OVERFLOWED) << "dropped";
        EXPECT_EQ(g->q_len, 3u);
        fsnotify_event *want[] = {e[0], e[1], g->overflow_event};
        for (fsnotify_event *w : want) {
            // Removing an event requires the notification lock. Destroying it is done after the
            // unlock.
            spin_lock(&g->notification_lock);
            fsnotify_event *got = fsnotify_remove_first_event(g);
            spin_unlock(&g->notification_lock);
            EXPECT_EQ(got, w);
            fsnotify_destroy_event(g, got);
        }
        EXPECT_EQ(rec.freed_events, 2) << "the overflow event is the group's";
        // A null event is accepted and not counted, as the total of 4 at the end confirms.
        fsnotify_destroy_event(g, nullptr);
        EXPECT_EQ(fsnotify_add_event(g, e[2], nullptr), 0) << "queues again";
        // A merge result is passed back with nothing queued.
        auto merge = [](fsnotify_group *, fsnotify_event *) { return 7; };
        // The queue holds e[2] at this point, so there is something to merge with. The 7 is an
        // arbitrary non-zero value that is easy to recognise when it comes back.
        EXPECT_EQ(fsnotify_add_event(g, e[3], merge), 7);
        EXPECT_EQ(g->q_len, 1u);
        // From here on an event is refused with the same code as on a full queue, even though
        // there is room. The unchanged length shows that no overflow event is queued for it
        // either.
        fsnotify_group_stop_queueing(g);
        EXPECT_EQ(fsnotify_add_event(g, e[4], nullptr), FSN_QUEUE_OVERFLOWED);
        EXPECT_EQ(g->q_len, 1u);
        // The queue took neither of these two, so the test frees them directly and freed_events
        // does not move. The four counted below are e[0], e[1], e[2] and the overflow event.
        delete e[3];
        delete e[4];
        finish();
        EXPECT_EQ(rec.freed_events, 4) << "the queued event and the overflow event at destruction";
    });
}

// ---- Group order ----------------------------------------------------------------------------------

TEST_F(fsnotify_core, groups_are_served_once_each_in_one_order_across_lists)
{
    run([] {
        instance a;
        dentry *f = dcache_test::child(a.root, "f");
        // Three groups share priority 0 so that the address tie-break is exercised as well as the
        // priority.
        u32 prios[] = {2, 0, 1, 0, 0};
        std::vector<fsnotify_group *> gs;
        std::vector<fsnotify_mark *> marks;
        for (u32 pr : prios)
            gs.push_back(new_group(&whole_group_ops, pr));
        // Added in different orders on the three objects.
        for (size_t i = 0; i < gs.size(); i++)
            marks.push_back(add_mark(gs[i], f->d_inode, FSN_OBJ_INODE, FSN_ACCESS | FSN_OPEN_PERM));
        // Counts down from 4 to 0. The decrement sits in the condition, so the unsigned index does
        // not wrap inside the body.
        for (size_t i = gs.size(); i-- > 0;)
            marks.push_back(add_mark(gs[i], &a.mnt->mnt, FSN_OBJ_MOUNT, FSN_ACCESS | FSN_OPEN_PERM));
        for (size_t i : {3, 0, 4, 1, 2})
            marks.push_back(add_mark(gs[i], a.m.sb, FSN_OBJ_SB, FSN_ACCESS | FSN_OPEN_PERM));

        // The expected order: higher priority first, then the higher address.
        auto before = [](fsnotify_group *x, fsnotify_group *y) {
            // Compares addresses as integers, since ordering pointers to unrelated objects with >
            // is unspecified in C++.
            return x->priority != y->priority ? x->priority > y->priority
                                              : reinterpret_cast<uintptr_t>(x) > reinterpret_cast<uintptr_t>(y);
        };
        // A plain insertion sort. With priorities 2, 0 and 1 the third group stops in front of the
        // second, giving 2, 1, 0.
        std::vector<fsnotify_group *> order;
        for (fsnotify_group *g : gs) {
            auto at = order.begin();
            while (at != order.end() && before(*at, g))
                ++at;
            order.insert(at, g);
        }
        fsnotify_mark_connector *conns[] = {f->d_inode->i_fsnotify_marks, a.mnt->mnt_fsnotify_marks,
                                            a.m.sb->s_fsnotify_info->sb_marks};
        // Every list must hold the same sequence whatever the adding order. That shared order is
        // what lets an event walk the three lists side by side and meet each group once.
        for (auto *conn : conns) {
            std::vector<fsnotify_group *> on;
            for (fsnotify_mark *m : hlist_entries(&conn->list, &fsnotify_mark::obj_list))
                on.push_back(m->group);
            EXPECT_EQ(on, order);
        }

        path p = {&a.mnt->mnt, f};
        // Fifteen marks match this event, three for each group, yet each group must be served a
        // single time.
        EXPECT_EQ(fsnotify(FSN_ACCESS, &p, FSN_DATA_PATH, nullptr, nullptr, f->d_inode, 0), 0);
        std::vector<fsnotify_group *> served;
        for (auto &r : rec.got)
            served.push_back(r.group);
        EXPECT_EQ(served, order);

        // A permission event stops at the first error; others reach everyone.
        rec.fail_group = int(std::find(gs.begin(), gs.end(), order[1]) - gs.begin());
        rec.got.clear();
        // The second group in line now fails. For an ordinary event its error is dropped: the call
        // returns 0 and all five groups are served.
        EXPECT_EQ(fsnotify(FSN_ACCESS, &p, FSN_DATA_PATH, nullptr, nullptr, f->d_inode, 0), 0);
        EXPECT_EQ(rec.got.size(), gs.size());
        rec.got.clear();
        // The first group allows the open and the second returns -EPERM, which ends the walk.
        // Hence two records and the error as the result.
        EXPECT_EQ(fsnotify(FSN_OPEN_PERM, &p, FSN_DATA_PATH, nullptr, nullptr, f->d_inode, 0), -EPERM);
        EXPECT_EQ(rec.got.size(), 2u);

        for (auto *m : marks)
            drop_mark(m);
        finish();
        dput(f);
        a.done();
    });
}

// ---- Ignore masks ---------------------------------------------------------------------------------

TEST_F(fsnotify_core, a_non_surviving_ignore_mask_asks_for_modify_and_the_first_modify_clears_it)
{
    run([] {
        instance a;
        dentry *f = dcache_test::child(a.root, "f");
        fsnotify_group *g = new_group(&per_mark_ops);
        fsnotify_mark *m = add_mark(g, f->d_inode, FSN_OBJ_INODE, FSN_OPEN | FSN_ACCESS, 0, FSN_ACCESS);
        // The mark did not ask for FSN_MODIFY. It is added because the ignore mask lasts only
        // until a modification, which the core can notice only if the inode's mask lets that event
        // through.
        EXPECT_EQ(f->d_inode->i_fsnotify_mask, FSN_OPEN | FSN_ACCESS | FSN_MODIFY);
        test_file tf(&a.mnt->mnt, f);
        fsnotify_access(&tf.f);
        EXPECT_TRUE(rec.got.empty()) << "ignored";
        // Does its work without reaching the handler: it resets the ignore mask, and the mark's
        // own mask keeps the event from being delivered.
        fsnotify_modify(&tf.f);
        EXPECT_EQ(m->ignore_mask, 0u);
        EXPECT_TRUE(rec.got.empty()) << "the mark does not want modify events";
        fsnotify_access(&tf.f);
        EXPECT_EQ(rec.got.size(), 1u) << "no longer ignored";

        // Differs from m in the surviving flag, and belongs to a second group because the first
        // already has a mark on this inode.
        fsnotify_mark *s = add_mark(new_group(&per_mark_ops), f->d_inode, FSN_OBJ_INODE, FSN_OPEN,
                                    FSN_MARK_IGNORED_SURV_MODIFY, FSN_ACCESS);
        drop_mark(m);
        // The remaining mark asks for FSN_OPEN alone, so FSN_ACCESS comes from its ignore mask.
        // FSN_MODIFY is gone, as a surviving ignore mask does not need it.
        EXPECT_EQ(f->d_inode->i_fsnotify_mask, FSN_OPEN | FSN_ACCESS);
        fsnotify_modify(&tf.f);
        EXPECT_EQ(s->ignore_mask, FSN_ACCESS) << "survives";
        drop_mark(s);
        finish();
        dput(f);
        a.done();
    });
}

TEST_F(fsnotify_core, the_effective_ignore_mask_follows_the_legacy_rule_without_ignore_flags)
{
    // parent selects whether the mark is looked at as the parent's or as the inode's own, and want
    // holds event bits alone: the directory and child flags are stripped from the result.
    struct row {
        u32 ignore, mask, flags;
        bool is_dir, parent;
        u32 want;
    };
    constexpr u32 A = FSN_ACCESS, EOC = FSN_EVENT_ON_CHILD, H = FSN_MARK_HAS_IGNORE_FLAGS;
    const row rows[] = {
        // Legacy marks: directories always ignored alike, children as the mark watches them.
        {A, A | EOC, 0, false, false, A},
        {A, A | EOC, 0, false, true, A},
        {A, A | EOC, 0, true, false, A},
        {A, A | EOC, 0, true, true, A},
        {A, A, 0, false, true, 0},
        {A, A, 0, true, false, A},
        // With ignore flags the ignore mask's own bits decide.
        {A, A | EOC, H, false, false, A},
        {A, A | EOC, H, false, true, 0},
        {A, A | EOC, H, true, false, 0},
        {A, A | EOC, H, true, true, 0},
        {A | FSN_ISDIR | EOC, A, H, true, true, A},
        {A | EOC, A, H, false, true, A},
        {0, A, H, false, false, 0},
    };
    for (const row &r : rows) {
        // The rule reads nothing but the mark's own fields, so a zeroed mark without a group or an
        // object is enough and the test needs no booted task.
        fsnotify_mark m = {};
        m.ignore_mask = r.ignore;
        m.mask = r.mask;
        m.flags = r.flags;
        // Example: ignoring access with a mask of access alone gives 0 for a child, as a legacy
        // mark without the child bit does not cover children. With ignore flags, the child bit has
        // to be in the ignore mask itself; having it in the mask no longer helps.
        EXPECT_EQ(fsnotify_effective_ignore_mask(&m, r.is_dir, r.parent ? FSN_ITER_PARENT : FSN_ITER_INODE), r.want)
            << std::hex << r.ignore << " " << r.mask << " " << r.flags << " dir " << r.is_dir << " parent "
            << r.parent;
    }
}

// ---- Marks and connectors -------------------------------------------------------------------------

TEST_F(fsnotify_core, marks_refuse_duplicates_and_bad_kinds_and_the_last_one_detaches_the_connector)
{
    run([] {
        instance a;
        dentry *f = dcache_test::child(a.root, "f");
        inode *ino = f->d_inode;
        // The baseline for the pin: one more while a connector holds the inode, and back to this
        // value once it is detached.
        int count = atomic_read(&ino->i_count);
        fsnotify_group *g = new_group(&per_mark_ops);
        fsnotify_mark *m = add_mark(g, ino, FSN_OBJ_INODE, FSN_OPEN);
        EXPECT_EQ(atomic_read(&ino->i_count), count + 1) << "the connector pins the inode";
        EXPECT_TRUE(ino->i_fsnotify_marks->flags & FSN_CONN_HAS_IREF);
        int err;
        // The group already has a mark here and was made without FSN_GROUP_DUPS, so the second one
        // is refused and freed inside add_mark.
        EXPECT_EQ(add_mark(g, ino, FSN_OBJ_INODE, FSN_ACCESS, 0, 0, &err), nullptr);
        EXPECT_EQ(err, -EEXIST);
        fsnotify_group *dups = new_group(&per_mark_ops, 0, FSN_GROUP_DUPS);
        fsnotify_mark *d1 = add_mark(dups, ino, FSN_OBJ_INODE, FSN_ACCESS);
        fsnotify_mark *d2 = add_mark(dups, ino, FSN_OBJ_INODE, FSN_MODIFY);
        EXPECT_EQ(ino->i_fsnotify_mask, FSN_OPEN | FSN_ACCESS | FSN_MODIFY);
        {
            // An object of the detached kind is a caller's mistake and raises a kernel warning.
            // Capturing it keeps the warning from counting against the test and lets it be
            // checked.
            warn_capture w;
            EXPECT_EQ(add_mark(g, ino, FSN_OBJ_DETACHED, FSN_OPEN, 0, 0, &err), nullptr);
            EXPECT_EQ(err, -EINVAL);
            EXPECT_EQ(w.traps, 1);
        }
        // The lookup returns a reference of its own, which is put separately from the one held in
        // d2.
        fsnotify_mark *found = fsnotify_find_mark(ino, FSN_OBJ_INODE, dups);
        EXPECT_EQ(found, d2) << "the first mark of the group on the list";
        fsnotify_put_mark(found);
        drop_mark(d1);
        drop_mark(d2);
        EXPECT_EQ(ino->i_fsnotify_mask, FSN_OPEN);

        // Remembered as a bare pointer. Reading it after the drop below is valid only inside the
        // read section opened on the next line.
        fsnotify_mark_connector *conn = ino->i_fsnotify_marks;
        int idx = srcu_read_lock(&fsnotify_mark_srcu); // keeps the detached connector
        // Detaching takes effect at once, with mask, pointer and pin all gone. Only the freeing of
        // the memory is deferred.
        drop_mark(m);
        EXPECT_EQ(ino->i_fsnotify_mask, 0u);
        EXPECT_EQ(ino->i_fsnotify_marks, nullptr);
        EXPECT_EQ(conn->type, FSN_OBJ_DETACHED);
        EXPECT_EQ(conn->obj, nullptr);
        EXPECT_EQ(atomic_read(&ino->i_count), count) << "the pin went with the connector";
        fsnotify_mark *again = add_mark(g, ino, FSN_OBJ_INODE, FSN_OPEN);
        // The comparison means something because the old connector is still allocated, so the new
        // one cannot have been given its address.
        EXPECT_NE(ino->i_fsnotify_marks, conn) << "a new connector";
        EXPECT_EQ(ino->i_fsnotify_marks->type, FSN_OBJ_INODE);
        // Has to come before finish(), which waits for a grace period and would otherwise wait for
        // this very reader.
        srcu_read_unlock(&fsnotify_mark_srcu, idx);
        drop_mark(again);
        finish();
        // Four attached marks (m, d1, d2 and again) plus the duplicate and the detached-kind one
        // make six. The last two were never attached, so the freeing callback ran four times.
        EXPECT_EQ(rec.freed_marks, 6) << "the two refused marks at once";
        EXPECT_EQ(rec.freeing_marks, 4) << "only attached marks are told";
        dput(f);
        a.done();
    });
}

TEST_F(fsnotify_core, marks_are_freed_only_after_a_grace_period_of_the_mark_domain)
{
    run([] {
        instance a;
        dentry *f = dcache_test::child(a.root, "f");
        fsnotify_group *g = new_group(&per_mark_ops);
        fsnotify_mark *m = add_mark(g, f->d_inode, FSN_OBJ_INODE, FSN_OPEN);
        // Grace periods of a domain are real once the scheduler runs (until then a single task
        // cannot be inside a section and they end at once).
        int scheduler_state = rcu_scheduler_active;
        // A global of the whole kernel under test, so the saved value is put back before the
        // teardown and later tests.
        rcu_scheduler_active = RCU_SCHEDULER_INIT;
        int idx = srcu_read_lock(&fsnotify_mark_srcu);
        fsnotify_mark_connector *conn = READ_ONCE(f->d_inode->i_fsnotify_marks);
        // Taken straight from the list without a reference, so after the drop below the read
        // section is all that keeps it readable.
        fsnotify_mark *seen = container_of(conn->list.first, fsnotify_mark, obj_list);
        drop_mark(m);
        // The destruction runs and waits for this reader.
        workers ws;
        worker &w = ws.spawn();
        // Has to be another task: this one is the reader being waited for and would block on
        // itself.
        workers::start(w, [] { fsnotify_wait_marks_destroyed(); });
        // Gives the destruction several ticks in which it could wrongly finish, so that finding it
        // still busy carries some weight.
        for (int i = 0; i < 5; i++) {
            settle();
            schedule_timeout_uninterruptible(1);
        }
        EXPECT_TRUE(w.busy) << "the destruction waits for the reader";
        EXPECT_EQ(rec.freed_marks, 0);
        EXPECT_EQ(seen->mask, FSN_OPEN) << "still readable (a freed mark fails under ASan)";
        EXPECT_EQ(conn->type, FSN_OBJ_DETACHED);
        srcu_read_unlock(&fsnotify_mark_srcu, idx);
        // Bounded, so that a destruction which never ends shows up as a failed check instead of a
        // hang.
        for (int i = 0; i < 5 && w.busy; i++) {
            settle();
            schedule_timeout_uninterruptible(1);
        }
        EXPECT_FALSE(w.busy);
        EXPECT_EQ(rec.freed_marks, 1);
        rcu_scheduler_active = scheduler_state;
        finish();
        dput(f);
        a.done();
    });
}

// ---- Super-block counters and unmount ---------------------------------------------------------------

TEST_F(fsnotify_core, counters_follow_the_highest_priority_on_each_object)
{
    run([] {
        instance a;
        dentry *x = dcache_test::child(a.root, "x");
        dentry *y = dcache_test::child(a.root, "y");
        fsnotify_group *g0 = new_group(&per_mark_ops, 0), *g1 = new_group(&per_mark_ops, 1),
                       *g2 = new_group(&whole_group_ops, 2);
        super_block *sb = a.m.sb;
        EXPECT_FALSE(fsnotify_sb_has_watchers(sb));
        auto counts = [sb] { return std::vector<long>{watched(sb, 0), watched(sb, 1), watched(sb, 2)}; };
        // FSN_MARK_NO_IREF keeps the inode unpinned. A pin would add to the first counter and blur
        // the sums below.
        fsnotify_mark *x0 = add_mark(g0, x->d_inode, FSN_OBJ_INODE, FSN_OPEN, FSN_MARK_NO_IREF);
        EXPECT_EQ(counts(), (std::vector<long>{1, 0, 0}));
        // x rises from priority 0 to 2, so indexes 1 and 2 go up. Index 0 stays at 1, since the
        // object was already counted there.
        fsnotify_mark *x2 = add_mark(g2, x->d_inode, FSN_OBJ_INODE, FSN_OPEN, FSN_MARK_NO_IREF);
        EXPECT_EQ(counts(), (std::vector<long>{1, 1, 1}));
        fsnotify_mark *y1 = add_mark(g1, y->d_inode, FSN_OBJ_INODE, FSN_OPEN, FSN_MARK_NO_IREF);
        EXPECT_EQ(counts(), (std::vector<long>{2, 2, 1}));
        fsnotify_mark *s0 = add_mark(g0, sb, FSN_OBJ_SB, FSN_OPEN);
        fsnotify_mark *m2 = add_mark(g2, &a.mnt->mnt, FSN_OBJ_MOUNT, FSN_OPEN);
        // The super block's mark adds 1 at index 0, and the mount's mark of priority 2 adds 1 at
        // all three: {2,2,1} becomes {3,2,1} and then {4,3,2}.
        EXPECT_EQ(counts(), (std::vector<long>{4, 3, 2}));
        // x falls back to the priority of its remaining mark, 0. It leaves indexes 1 and 2 but is
        // still watched, so index 0 does not change.
        drop_mark(x2);
        EXPECT_EQ(counts(), (std::vector<long>{4, 2, 1}));
        // Dropping the mount's mark gives {3,1,0}, and dropping y's gives {2,0,0}.
        drop_mark(m2);
        drop_mark(y1);
        EXPECT_EQ(counts(), (std::vector<long>{2, 0, 0}));
        drop_mark(x0);
        drop_mark(s0);
        EXPECT_EQ(counts(), (std::vector<long>{0, 0, 0}));
        EXPECT_FALSE(fsnotify_sb_has_watchers(sb));
        // A pinning mark counts its inode a second time until the pin goes.
        fsnotify_mark *p = add_mark(g0, x->d_inode, FSN_OBJ_INODE, FSN_OPEN);
        EXPECT_EQ(counts(), (std::vector<long>{2, 0, 0}));
        drop_mark(p);
        EXPECT_EQ(counts(), (std::vector<long>{0, 0, 0}));
        finish();
        dput(x);
        dput(y);
        a.done();
    });
}

TEST_F(fsnotify_core, unmount_tells_each_watched_inode_once_and_waits_for_their_release)
{
    run([] {
        instance a;
        dentry *ds[] = {dcache_test::child(a.root, "a"), dcache_test::child(a.root, "b"),
                        dcache_test::child(a.root, "c", S_IFDIR | 0755)};
        fsnotify_group *g = new_group(&per_mark_ops);
        std::vector<inode *> inodes;
        for (dentry *d : ds) {
            inodes.push_back(d->d_inode);
            // The caller's reference is given up at once, so the marks live by their attachment
            // alone and the unmount is what gets rid of them.
            fsnotify_put_mark(add_mark(g, d->d_inode, FSN_OBJ_INODE, FSN_UNMOUNT | FSN_OPEN));
            // With the dentries released, the saved inode pointers are used after the unmount as
            // values to compare and are not dereferenced.
            dput(d);
        }
        EXPECT_EQ(watched(a.m.sb, 0), 6) << "three objects, three pins";
        int evicted = tfs.evict_calls;
        // Unmounts with the marks still attached. The inodes are pinned by their connectors, so
        // the unmount has to remove the marks before it can evict them.
        a.done();
        EXPECT_EQ(tfs.evict_calls - evicted, 3 + 1) << "the three and the root";
        ASSERT_EQ(rec.got.size(), 3u);
        for (inode *ino : inodes)
            EXPECT_EQ(std::count_if(rec.got.begin(), rec.got.end(), [ino](const record &r) { return r.ino == ino; }), 1);
        for (auto &r : rec.got) {
            // The event for the directory "c" carries FSN_ISDIR as well, so that bit is masked off
            // here and checked by itself below.
            EXPECT_EQ(r.mask & ~FSN_ISDIR, FSN_UNMOUNT);
            EXPECT_EQ(bool(r.mask & FSN_ISDIR), r.ino == inodes[2]);
        }
        EXPECT_EQ(rec.freeing_marks, 3);
        finish();
        EXPECT_EQ(rec.freed_marks, 3);
    });
}

// ---- Group destruction and mount events --------------------------------------------------------------

TEST_F(fsnotify_core, destroying_a_group_waits_for_a_handler_sleeping_with_pinned_marks)
{
    run([] {
        instance a;
        dentry *f = dcache_test::child(a.root, "f");
        fsnotify_group *g = new_group(&whole_group_ops);
        // The destroyer task will destroy this group, so it must not stay on the list that
        // finish() works through.
        rec.groups.clear();
        fsnotify_mark *m = add_mark(g, f->d_inode, FSN_OBJ_INODE, FSN_OPEN);
        // Leaves the handler's pin as the one thing that can hold up the mark once the group lets
        // go of it.
        fsnotify_put_mark(m);
        completion gate;
        init_completion(&gate);
        rec.gate = &gate;
        workers ws;
        worker &handler = ws.spawn(), &destroyer = ws.spawn();
        // Runs until rec_group_event has recorded the event, pinned the marks and gone to sleep on
        // the gate. The user_waits count of 1 confirms that it got that far.
        workers::start(handler, [&] { fsnotify_inode(f->d_inode, FSN_OPEN); });
        settle();
        EXPECT_TRUE(handler.busy);
        EXPECT_EQ(atomic_read(&g->user_waits), 1);
        workers::start(destroyer, [&] { fsnotify_destroy_group(g); });
        settle();
        EXPECT_TRUE(destroyer.busy) << "waits for the pinned mark";
        EXPECT_EQ(rec.freeing_marks, 1) << "the marks are cleared first";
        complete(&gate);
        settle();
        // Gives the destroyer two ticks to pass its deferred work after the handler has returned
        // its pins.
        schedule_timeout_uninterruptible(2);
        settle();
        EXPECT_TRUE(rec.handler_done);
        EXPECT_FALSE(destroyer.busy);
        EXPECT_FALSE(handler.busy);
        rec.gate = nullptr;
        // finish() is not used here as the group is already gone, but the mark's deferred freeing
        // still has to be waited for.
        fsnotify_wait_marks_destroyed();
        EXPECT_EQ(rec.freed_marks, 1);
        dput(f);
        a.done();
    });
}

TEST_F(fsnotify_core, mount_events_need_a_namespace_and_reach_its_watchers)
{
    run([] {
        instance a;
        {
            warn_capture w;
            // Without a namespace there is nobody to notify, so the call warns once and records
            // nothing.
            fsnotify_mnt(FSN_MNT_ATTACH, nullptr, &a.mnt->mnt);
            EXPECT_EQ(w.traps, 1);
        }
        test_ns t;
        fsnotify_group *g = new_group(&whole_group_ops);
        fsnotify_mark *m = add_mark(g, &t.ns, FSN_OBJ_MNTNS, FSN_MNT_ATTACH | FSN_MNT_DETACH);
        EXPECT_EQ(t.ns.n_fsnotify_mask, FSN_MNT_ATTACH | FSN_MNT_DETACH);
        EXPECT_TRUE(rec.got.empty());
        // Attaching a tree into the watched namespace and taking it apart again.
        vorel::mount *root = new_mount(a.m.sb);
        // The attach event is raised by the mount code itself; the test does not call the
        // notification function for it.
        set_root(t, root);
        ASSERT_EQ(rec.got.size(), 1u);
        EXPECT_EQ(rec.got[0].mask, FSN_MNT_ATTACH);
        umount_all(root);
        ASSERT_EQ(rec.got.size(), 2u);
        EXPECT_EQ(rec.got[1].mask, FSN_MNT_DETACH);
        // The namespace going away takes its marks.
        fsnotify_put_mark(m);
        // Removes the mark although its group still exists. The object's pointer and mask are
        // cleared, and the group is told through the freeing callback.
        __fsnotify_mntns_delete(&t.ns);
        EXPECT_EQ(t.ns.n_fsnotify_marks, nullptr);
        EXPECT_EQ(t.ns.n_fsnotify_mask, 0u);
        EXPECT_EQ(rec.freeing_marks, 1);
        finish();
        a.done();
    });
}

// ---- Balance under a random sequence ----------------------------------------------------------------

// Marks added and dropped at random over four inodes, a mount and the super block by three
// groups of different priorities, with inodes unlinked (their watchers told and marks destroyed)
// along the way: at the end every mark was freed once, every pin returned and every counter 0.
TEST_F(fsnotify_core, random_mark_traffic_keeps_references_and_counters_balanced)
{
    run([] {
        instance a;
        std::vector<dentry *> files;
        for (int i = 0; i < 4; i++)
            files.push_back(dcache_test::child(a.root, "f" + std::to_string(i)));
        // Taken before the first mark, so the check at the end shows whether each pin was returned
        // exactly once.
        std::vector<int> counts;
        for (dentry *d : files)
            counts.push_back(atomic_read(&d->d_inode->i_count));
        // The first group accepts several marks on one inode. The other two do not, so repeated
        // targets there also exercise the -EEXIST path.
        fsnotify_group *gs[] = {new_group(&per_mark_ops, 0, FSN_GROUP_DUPS), new_group(&whole_group_ops, 1),
                                new_group(&whole_group_ops, 2)};
        std::vector<fsnotify_mark *> live;
        unsigned seed = 12345, created = 0;
        // A linear congruential generator with a fixed seed, so a failing step can be repeated.
        // Unsigned overflow is defined to wrap, and the better mixed upper half is used. The first
        // call turns 12345 into 3554416254, whose upper half is 54236, so rnd(10) gives 6.
        auto rnd = [&seed](unsigned n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        for (int step = 0; step < 400; step++) {
            SCOPED_TRACE("seed 12345 step " + std::to_string(step));
            unsigned op = rnd(10);
            // Values 0 to 4 add a mark, 5 to 7 drop one, 8 sends an event and 9 deletes an inode's
            // marks. The first step draws 6, a drop, but with nothing live it adds instead.
            if (op < 5 || live.empty()) {
                fsnotify_group *g = gs[rnd(3)];
                // 0 to 3 pick a file's inode, 4 the mount and 5 the super block. The type computed
                // below must agree with the object, as the pointer itself is untyped.
                unsigned target = rnd(6);
                void *obj = target < 4 ? static_cast<void *>(files[target]->d_inode)
                                       : target == 4 ? static_cast<void *>(&a.mnt->mnt) : static_cast<void *>(a.m.sb);
                int type = target < 4 ? FSN_OBJ_INODE : target == 4 ? FSN_OBJ_MOUNT : FSN_OBJ_SB;
                // The per-mark group is kept to inode objects, so such a draw is skipped and
                // nothing is counted as created.
                if (g->ops == &per_mark_ops && type != FSN_OBJ_INODE)
                    continue;
                int err;
                fsnotify_mark *m = add_mark(g, obj, type, FSN_OPEN | FSN_MODIFY, rnd(2) ? FSN_MARK_NO_IREF : 0, 0, &err);
                // Counts refused marks too, because add_mark frees those through the same callback
                // that feeds freed_marks.
                created++;
                ASSERT_TRUE(m || err == -EEXIST);
                if (m)
                    live.push_back(m);
            } else if (op < 8) {
                size_t i = rnd(unsigned(live.size()));
                drop_mark(live[i]);
                live.erase(live.begin() + long(i));
            } else if (op == 8) {
                fsnotify_inode(files[rnd(4)]->d_inode, FSN_MODIFY);
            } else {
                // The inode's marks go as when it is deleted; the owners still hold theirs.
                inode *ino = files[rnd(4)]->d_inode;
                // The deleted marks stay in live, detached but still referenced. A later drop_mark
                // must cope with them, and the inode may be given new marks in between.
                fsnotify_inode_delete(ino);
                EXPECT_EQ(ino->i_fsnotify_marks, nullptr);
                EXPECT_EQ(ino->i_fsnotify_mask, 0u);
            }
        }
        for (fsnotify_mark *m : live)
            drop_mark(m);
        // The groups are still alive here, so the freed count and the counters must balance
        // through the marks' own release, without help from group destruction.
        fsnotify_wait_marks_destroyed();
        EXPECT_EQ(unsigned(rec.freed_marks), created);
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(watched(a.m.sb, p), 0) << "counter " << p;
        for (size_t i = 0; i < files.size(); i++) {
            EXPECT_EQ(atomic_read(&files[i]->d_inode->i_count), counts[i]);
            EXPECT_EQ(files[i]->d_inode->i_fsnotify_marks, nullptr);
        }
        for (fsnotify_group *g : gs)
            EXPECT_EQ(refcount_read(&g->refcnt), 1u) << "only the creator's reference";
        // Comes after the reference check, since destroying the groups gives up the creator's
        // reference that the check expects to find.
        finish();
        for (dentry *d : files)
            dput(d);
        a.done();
    });
}
