// The /proc tree and the proc file system on the booted kernel: creation refusals with their
// warnings, the children's order and link counts, inode numbers, removal of permanent and
// non-empty entries, the rundown of an entry with files open and callers inside, the simple
// text write, the mount options, the root with "self" and "thread-self", and the
// "proc_mem.force_override" option.  Each test mounts a proc instance as the root of a
// namespace of its own and hangs its entries under a directory of its own.
#include "../fs/dirops_env.h"

#include <vorel/delayed_call.h>
#include <vorel/exit.h>
#include <vorel/init.h>
#include <vorel/mount.h>
#include <vorel/pid_namespace.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/stat.h>
#include <vorel/task.h>

#include "../../fs/proc/internal.h"

using namespace vorel;
using namespace dirops_test;

namespace {

// SetUp runs before each test, so boot() is reached once per test. The entry tree behind proc_root
// is global: what one test leaves there, the next one finds.
struct procfs : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Two show functions with different text and different addresses let a test tell which creation an
// entry came from, by comparing show_fn.
int show_a(seq_file *m, void *)
{
    seq_puts(m, "a\n");
    return 0;
}
int show_b(seq_file *m, void *)
{
    seq_puts(m, "b\n");
    return 0;
}

// The number the allocator hands out next (it is handed back at once).
u32 next_inum()
{
    u32 n = 0;
    EXPECT_EQ(proc_alloc_inum(&n), 0);
    // Handing the number back means two calls in a row return the same value. A different value
    // therefore shows that an entry took or returned a number in between, which is how the tests
    // detect a leaked or still held number.
    proc_free_inum(n);
    return n;
}

// The children of an entry in tree order.
std::vector<std::string> children(proc_dir_entry *dir)
{
    std::vector<std::string> v;
    // The lock covers the whole walk, and the names are copied into strings, so the result stays
    // valid after the unlock even if entries are removed later.
    read_lock(&proc_tree_lock);
    for (rbtree_node *n = rb_first(&dir->children); n; n = rb_next(n))
        v.emplace_back(container_of(n, proc_dir_entry, sibling_node)->name);
    read_unlock(&proc_tree_lock);
    return v;
}

// Drops a file and runs its release now (it is queued as task work or on the delayed list).
void close_file(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

// One directory entry as the actor received it, kept by value so that it can be checked after the
// directory file is closed.
struct listed {
    std::string name;
    loff_t pos;
    u64 ino;
    unsigned type;
};
// The context sits inside the struct so that the actor, which is given only the dir_context, can
// get back to the vector beside it. A listing must therefore be started with the ctx member of a
// lister.
struct lister {
    dir_context ctx;
    std::vector<listed> seen;
};
bool list_actor(dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto *l = container_of(ctx, lister, ctx);
    // The name is copied by its length, without relying on a terminator. The mask keeps the low
    // four bits of the type, so any flags above them do not disturb the comparisons.
    l->seen.push_back({std::string(name, size_t(len)), pos, ino, type & 0xf});
    return true;
}

// What a listing of the directory at path shows, and iterate_dir's result.
std::vector<listed> list_dir(const char *path, int *result = nullptr)
{
    struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
    // ASSERT macros cannot be used in a function that returns a value, so a failed open is
    // recorded here and answered with an empty listing. In that case *result is not written.
    EXPECT_FALSE(IS_ERR(f)) << path;
    if (IS_ERR(f))
        return {};
    lister l{{list_actor, 0, 1 << 20, 0}, {}};
    int r = iterate_dir(f, &l.ctx);
    if (result)
        *result = r;
    close_file(f);
    return l.seen;
}
std::vector<std::string> names(const std::vector<listed> &v)
{
    std::vector<std::string> n;
    for (auto &e : v)
        n.push_back(e.name);
    return n;
}

// The text of the link at path, read through the link operation.
std::string link_text(const char *p)
{
    // The lookup runs with no flags, so a link in the last place is not followed and the path is
    // that of the link itself. Errors come back as text, which lets a probe thread hand them to
    // the test for comparison.
    path pt;
    if (int err = kern_path(p, 0, &pt))
        return "lookup error " + std::to_string(err);
    DEFINE_DELAYED_CALL(done);
    const char *t = vfs_get_link(pt.dentry, &done);
    // The text is copied before do_delayed_call, because that call may free the buffer the link
    // operation returned.
    std::string r = IS_ERR(t) ? "error " + std::to_string(PTR_ERR(t)) : std::string(t);
    do_delayed_call(&done);
    path_put(&pt);
    return r;
}

std::string readlink_(const char *path)
{
    // Goes through the system call with a buffer in user memory, unlike link_text. The call does
    // not terminate the text, so exactly the n bytes it reports are read back.
    void *buf = test_user::place(std::string(64, char(0)));
    long n = sc(sys_readlink, ua(path), reinterpret_cast<unsigned long>(buf), 64);
    if (n < 0)
        return "error " + std::to_string(n);
    return test_user::read(buf, size_t(n));
}

unsigned stat_nlink(const char *p)
{
    path pt;
    EXPECT_EQ(kern_path(p, 0, &pt), 0) << p;
    // Asks through vfs_getattr, so the count is the one user space would see. The tests compare it
    // with the nlink field of the entry.
    stat_attrs st = {};
    EXPECT_EQ(vfs_getattr(&pt, &st, STATX_BASIC_STATS, 0), 0);
    path_put(&pt);
    return st.nlink;
}

} // namespace

// Each creation either makes an entry or is refused with its text, and a refusal leaves the
// tree and the inode-number allocator as they were.
TEST_F(procfs, creation_refusals_leave_the_tree_and_the_allocator_unchanged)
{
    dirops_test::run([] {
        warn_capture w;
        proc_dir_entry *dir = proc_mkdir("ptest", nullptr);
        ASSERT_NE(dir, nullptr);
        proc_dir_entry *mp = proc_create_mount_point("ptest-mp");
        ASSERT_NE(mp, nullptr);
        // The table below tries this name again with show_b. The check on show_fn after the loop
        // then proves that the entry made here is the one still registered.
        ASSERT_NE(proc_create_single("dup", 0444, dir, show_a), nullptr);
        w.take();
        enum where { DIR, ROOT, MOUNT_POINT };
        // One attempted creation. A null warning means the text is not compared; for a refusal the
        // number of traps is still checked.
        struct creation {
            std::string name;
            where parent;
            umode_t mode;
            bool made;
            const char *warning; // null: no text expected
        };
        // The rows sit on both sides of each limit. A name of digits alone is refused directly
        // under the root, while "123a" is taken there and "123" is taken in a subdirectory. The
        // directory mode "d" must be the first wrong-mode creation, since its warning is expected
        // here and no longer after the loop.
        const creation cases[] = {
            {std::string(23, 'n'), DIR, 0444, true, nullptr},
            {std::string(24, 'o'), DIR, 0444, true, nullptr},
            {"", DIR, 0444, false, "name len 0\n"},
            {std::string(256, 'p'), DIR, 0444, false, "name len 256\n"},
            {".", DIR, 0444, false, "name '.'\n"},
            {"..", DIR, 0444, false, "name '..'\n"},
            {"123", ROOT, 0444, false, "create '/proc/123' by hand\n"},
            {"123a", ROOT, 0444, true, nullptr},
            {"123", DIR, 0444, true, nullptr},
            {"x/y", DIR, 0444, false, "name 'x/y'\n"},
            {"kid", MOUNT_POINT, 0444, false, "attempt to add to permanently empty directory"},
            {"d", DIR, S_IFDIR | 0555, false, nullptr},
            {"dup", DIR, 0444, false, "proc_dir_entry 'ptest/dup' already registered\n"},
        };
        for (const creation &c : cases) {
            SCOPED_TRACE(c.name.size() > 30 ? std::to_string(c.name.size()) + " bytes" : c.name);
            proc_dir_entry *parent = c.parent == DIR ? dir : c.parent == ROOT ? nullptr : mp;
            // The creation call takes null for the root, but reading the children and the link
            // count needs the real entry, so null is mapped to proc_root here.
            proc_dir_entry *tree = parent ? parent : &proc_root;
            std::vector<std::string> before = children(tree);
            // Children, link count and next number are recorded just before the attempt, so each
            // refusal is judged against its own starting point rather than against the state
            // before the loop.
            u32 nlink = tree->nlink, inum = next_inum();
            w.traps = 0;
            proc_dir_entry *e = proc_create_single_data(c.name.c_str(), c.mode, parent, show_b, nullptr);
            std::string text = w.take();
            EXPECT_EQ(e != nullptr, c.made);
            if (c.warning) {
                EXPECT_NE(text.find(c.warning), std::string::npos) << text;
            }
            if (c.made) {
                // A name of up to 23 bytes is stored inside the entry, so name points at
                // short_name. With 24 bytes it has to point elsewhere. The first two rows of the
                // table test the two sides.
                EXPECT_EQ(e->name == e->short_name, c.name.size() <= 23);
                // The caller gave 0444 without a file type, and the creation added S_IFREG.
                EXPECT_EQ(e->mode, S_IFREG | 0444);
                EXPECT_EQ(e->nlink, 1u);
                // Made entries go away at once, which keeps the names free and leaves "dup" as the
                // single child of the directory when the loop ends.
                remove_proc_entry(c.name.c_str(), parent);
                continue;
            }
            EXPECT_EQ(w.traps, 1) << "one warning with a backtrace";
            EXPECT_EQ(children(tree), before);
            EXPECT_EQ(tree->nlink, nlink);
            EXPECT_EQ(next_inum(), inum);
        }
        // The first of the duplicates is untouched; a second wrong-mode file warns no more.
        proc_dir_entry *first = nullptr;
        // The walk keeps the last child it meets. Since the made entries were removed in the loop,
        // that can only be "dup".
        for (rbtree_node *n = rb_first(&dir->children); n; n = rb_next(n))
            first = container_of(n, proc_dir_entry, sibling_node);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->show_fn, show_a);
        w.traps = 0;
        EXPECT_EQ(proc_create_single_data("d", S_IFDIR | 0555, dir, show_b, nullptr), nullptr);
        EXPECT_EQ(w.traps, 0);
        proc_remove(dir);
        remove_proc_entry("ptest-mp", nullptr);
    });
}

// Children list shorter names first, then in byte order; links count as the Part says; the
// numbers come from the dynamic range and go back only at the entry's last reference.
TEST_F(procfs, children_order_link_counts_and_inode_numbers)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        proc_dir_entry *dir = proc_mkdir("ptest", nullptr);
        proc_dir_entry *one = proc_mkdir("one", dir), *two = proc_mkdir("two", dir);
        // The names are created out of order so that the listing shows the tree's own order. In
        // the second directory "z" comes before "abc" although it is greater in byte order,
        // because length is compared first.
        for (const char *n : {"zz", "a", "bb"})
            ASSERT_NE(proc_create_single(n, 0, one, show_a), nullptr);
        for (const char *n : {"abc", "z"})
            ASSERT_NE(proc_create_single(n, 0, two, show_a), nullptr);
        auto l1 = list_dir("ptest/one"), l2 = list_dir("ptest/two");
        EXPECT_EQ(names(l1), (std::vector<std::string>{".", "..", "a", "bb", "zz"}));
        EXPECT_EQ(names(l2), (std::vector<std::string>{".", "..", "z", "abc"}));
        // Starts at 2 to skip "." and "..". A position equals the index in the listing: "." is 0,
        // ".." is 1, and the first child "a" is 2.
        for (size_t i = 2; i < l1.size(); i++) {
            EXPECT_GE(l1[i].ino, 0xf0000000u);
            EXPECT_LE(l1[i].ino, 0xffffffffu);
            EXPECT_EQ(l1[i].type, 8u) << "regular";
            EXPECT_EQ(l1[i].pos, loff_t(i));
        }
        // "." carries the directory's own number and ".." the number of its parent, both the same
        // as in the entries.
        EXPECT_EQ(l1[0].ino, one->inode_number);
        EXPECT_EQ(l1[1].ino, dir->inode_number);

        proc_dir_entry *three = proc_mkdir("three", dir);
        for (const char *n : {"f1", "f2", "f3"})
            proc_create_single(n, 0, three, show_a);
        proc_mkdir("sub", three);
        // A new directory starts at 2 and each of the four children adds one, files included,
        // which gives 6. Removing all four takes back one, for "sub", and leaves 5.
        EXPECT_EQ(three->nlink, 2u + 4u);
        EXPECT_EQ(stat_nlink("ptest/three"), 2u + 4u);
        for (const char *n : {"f1", "f2", "f3", "sub"})
            remove_proc_entry(n, three);
        EXPECT_EQ(three->nlink, 2u + 3u) << "only a removed directory takes its link back";
        EXPECT_EQ(stat_nlink("ptest/three"), 2u + 3u);

        // The number stays taken while an open file holds the entry.
        u32 n = next_inum();
        proc_dir_entry *held = proc_create_single("held", 0, dir, show_a);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->inode_number, n);
        struct file *f = filp_open("ptest/held", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(f->f_inode->i_ino, n);
        remove_proc_entry("held", dir);
        // The entry has left the tree, but the open file still refers to it. If the number were
        // handed out now, two live inodes could share it.
        EXPECT_NE(next_inum(), n);
        close_file(f);
        // After the close, a cached dentry can still pin the inode and with it the entry.
        // Shrinking the cache drops it, and rcu_barrier waits for the callbacks that finish the
        // freeing. Without both steps, in this order, the number might not be back yet.
        shrink_dcache_sb(t.a.sb);
        rcu_barrier();
        EXPECT_EQ(next_inum(), n);
        proc_remove(dir);
    });
}

// Permanent entries stay, a subtree with a permanent leaf is refused, and a directory removed
// with a child left in it reports the leak.
TEST_F(procfs, permanent_entries_and_non_empty_directories)
{
    // Static, so the lambda can name it without a capture and it outlives the test. The entries
    // made with it stay in the tree after the test ends.
    static constexpr proc_ops permanent_ops = {.flags = PROC_ENTRY_PERMANENT};
    dirops_test::run([] {
        warn_capture w;
        // This directory stays in the global tree because it holds entries that cannot be removed.
        // It has a name of its own so that the other tests can keep creating and removing "ptest".
        proc_dir_entry *keep = proc_mkdir("ptest-keep", nullptr);
        ASSERT_NE(proc_create("perm", 0444, keep, &permanent_ops), nullptr);
        w.take();
        remove_proc_entry("perm", keep);
        std::string text = w.take();
        // Both texts have to appear, the refusal first and then the report that the name was not
        // removed. The position check catches a change in their order.
        size_t a = text.find("removing permanent /proc entry 'perm'"), b = text.find("name 'perm'\n");
        EXPECT_NE(a, std::string::npos) << text;
        EXPECT_NE(b, std::string::npos) << text;
        EXPECT_LT(a, b);
        EXPECT_EQ(children(keep), std::vector<std::string>{"perm"});

        proc_dir_entry *sub = proc_mkdir("sub", keep);
        proc_create("leaf", 0444, sub, &permanent_ops);
        w.take();
        // The leaf deep in the subtree decides the result for the whole call: the refusal is
        // -EINVAL with the leaf's path in the text. A name that does not exist gives -ENOENT
        // instead.
        EXPECT_EQ(remove_proc_subtree("sub", keep), -EINVAL);
        EXPECT_NE(w.take().find("removing permanent /proc entry 'sub/leaf'"), std::string::npos);
        EXPECT_EQ(remove_proc_subtree("nothing", keep), -ENOENT);

        proc_dir_entry *dir = proc_mkdir("ptest", nullptr);
        proc_dir_entry *leaky = proc_mkdir("leaky", dir);
        proc_dir_entry *kid = proc_create_single("kid", 0, leaky, show_a);
        w.take();
        remove_proc_entry("leaky", dir);
        EXPECT_NE(w.take().find("remove_proc_entry: removing non-empty directory 'ptest/leaky', leaking at least "
                                "'kid'\n"),
                  std::string::npos);
        // The directory went up to 3 with "leaky" and is back at 2, so the removal took effect in
        // spite of the warning.
        EXPECT_EQ(dir->nlink, 2u);
        // The leaked child is the test's to free.
        pde_put(kid);
        proc_remove(dir);
        EXPECT_EQ(w.take(), "");
    });
}

// A slow entry: read waits at a gate, release counts its calls (and may wait at a gate too).
struct slow_state {
    // A null gate lets the call pass without waiting, so resetting the struct to zeros gives an
    // entry that does not block.
    completion *read_gate, *release_gate;
    // The first counts readers that are in the callback at this moment, the second counts releases
    // that have finished.
    int inside, releases;
};
slow_state slow;

vorel::ssize_t slow_read(kiocb *, iov_iter *)
{
    // Raised before the wait, so a test that sees 1 knows the reader is past the entry's use check
    // and blocked at the gate.
    slow.inside++;
    if (slow.read_gate)
        wait_for_completion(slow.read_gate);
    slow.inside--;
    // No data is put into the iterator. The fixed result merely lets the test recognise that a
    // read reached this callback and kept its own return value.
    return 7;
}
loff_t slow_lseek(struct file *, loff_t off, int) { return off; }
int slow_release(inode *, struct file *)
{
    if (slow.release_gate)
        wait_for_completion(slow.release_gate);
    // Counted after the gate, so a release that is still waiting is not counted yet.
    slow.releases++;
    return 0;
}
constexpr proc_ops slow_ops = {
    .flags = 0, .open = nullptr, .read = nullptr, .read_iter = slow_read, .write = nullptr,
    .lseek = slow_lseek, .release = slow_release};
// Members not named here are null, lseek among them, and that is the difference from slow_ops that
// the end of the test relies on.
constexpr proc_ops no_seek_ops = {.flags = 0, .open = nullptr, .read = nullptr, .read_iter = slow_read};

// Removal waits for a reader inside read, refuses opens meanwhile, releases the open file once,
// and the file fails with the fixed errors from then on.
TEST_F(procfs, removal_waits_for_callers_and_leaves_open_files_failing)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        proc_dir_entry *dir = proc_mkdir("ptest", nullptr);
        // The state is shared by the callbacks and outlives a test, so it is cleared before each
        // use.
        slow = {};
        ASSERT_NE(proc_create("slow", 0444, dir, &slow_ops), nullptr);
        struct file *f = filp_open("ptest/slow", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(f->f_mode & FMODE_LSEEK);
        completion gate;
        init_completion(&gate);
        slow.read_gate = &gate;
        workers ws;
        worker &reader = ws.spawn(), &remover = ws.spawn();
        vorel::ssize_t got = 0;
        workers::start(reader, [&] {
            char b[8];
            loff_t pos = 0;
            got = kernel_read(f, b, sizeof(b), &pos);
        });
        // Gives the worker time to run until it blocks. The check that follows makes sure the
        // reader really is inside before the removal starts; otherwise there would be nothing for
        // the removal to wait for.
        settle();
        ASSERT_EQ(READ_ONCE(slow.inside), 1);
        bool removed = false;
        workers::start(remover, [&] {
            remove_proc_entry("slow", dir);
            removed = true;
        });
        settle();
        EXPECT_FALSE(removed) << "the removal waits for the reader";
        // Opens through the path held by the open file instead of looking up the name, so the
        // attempt reaches the entry's own open step while its removal is under way.
        struct file *late = dentry_open(&f->f_path, O_RDONLY, current_cred());
        EXPECT_EQ(late, ERR_PTR<struct file>(-ENOENT)) << "an open racing the removal";
        // One event sets off the whole chain: the reader leaves with its 7, the removal stops
        // waiting, runs the release of the still open file, and returns.
        complete(&gate);
        settle();
        EXPECT_TRUE(removed);
        EXPECT_EQ(got, 7);
        EXPECT_EQ(READ_ONCE(slow.releases), 1) << "the rundown released the open file";

        char b[8];
        loff_t pos = 0;
        // The file is still open but its entry is gone, so each operation answers with its fixed
        // error. The calls through f_op can pass null tables and areas because the entry's own
        // callbacks are not reached.
        EXPECT_EQ(kernel_read(f, b, sizeof(b), &pos), -EIO);
        EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), -EINVAL);
        EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
        EXPECT_EQ(f->f_op->ioctl(f, 1, 0), -ENOTTY);
        EXPECT_EQ(f->f_op->mmap(f, nullptr), -EIO);
        EXPECT_EQ(long(f->f_op->get_unmapped_area(f, 0, 4096, 0, 0)), -EIO);
        close_file(f);
        EXPECT_EQ(READ_ONCE(slow.releases), 1) << "the close after the rundown releases nothing more";

        // A close racing the rundown: the release runs once, and the removal waits for it.
        slow = {};
        ASSERT_NE(proc_create("slow", 0444, dir, &slow_ops), nullptr);
        struct file *g = filp_open("ptest/slow", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(g));
        completion rel;
        init_completion(&rel);
        slow.release_gate = &rel;
        removed = false;
        // The synchronous form runs the release inside this worker. A plain fput would queue it,
        // and the worker might not be in the release when the removal begins.
        workers::start(reader, [&] { __fput_sync(g); });
        settle();
        workers::start(remover, [&] {
            remove_proc_entry("slow", dir);
            removed = true;
        });
        settle();
        EXPECT_FALSE(removed) << "the removal waits for the release in progress";
        complete(&rel);
        settle();
        EXPECT_TRUE(removed);
        EXPECT_EQ(READ_ONCE(slow.releases), 1);

        // Without an lseek slot seeks stop before the wrapper.
        ASSERT_NE(proc_create("still", 0444, dir, &no_seek_ops), nullptr);
        struct file *h = filp_open("ptest/still", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(h));
        EXPECT_FALSE(h->f_mode & FMODE_LSEEK);
        // Opening cleared FMODE_LSEEK, so the seek ends in the general code with -ESPIPE. The
        // removed file above had kept the flag, and its seek got as far as the wrapper and failed
        // with -EINVAL.
        EXPECT_EQ(vfs_llseek(h, 0, SEEK_SET), -ESPIPE);
        close_file(h);
        proc_remove(dir);
    });
}

std::string written;
int text_write(struct file *, char *buf, size_t count)
{
    written.assign(buf, count);
    // Reads the byte just past the text to prove that a terminator was added. If it is missing,
    // the error becomes the result of the write and the case fails.
    return buf[count] == '\0' ? 0 : -EFAULT;
}
constexpr proc_ops write_ops = {
    .flags = 0, .open = nullptr, .read = nullptr, .read_iter = nullptr, .write = proc_simple_write};

// The text write hands 1..4095 bytes to the callback as a terminated string.
TEST_F(procfs, the_simple_write_takes_up_to_4095_bytes)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        proc_dir_entry *dir = proc_mkdir("ptest", nullptr);
        proc_dir_entry *e = proc_create("w", 0644, dir, &write_ops);
        proc_dir_entry *bare = proc_create("bare", 0644, dir, &write_ops);
        ASSERT_NE(e, nullptr);
        // The entry's ops only name the general write function; the callback that gets the text is
        // set on the entry itself. "bare" keeps none, and its write is refused with -EACCES below.
        e->write = text_write;
        struct file *f = filp_open("ptest/w", O_WRONLY, 0);
        struct file *nb = filp_open("ptest/bare", O_WRONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_FALSE(IS_ERR(nb));
        struct write_case {
            size_t count;
            long want;
        };
        // The limit leaves room for the terminator: 4095 bytes plus one make 4096. The last
        // accepted and the first refused size are tested at both ends.
        for (write_case c : {write_case{4095, 4095}, {1, 1}, {0, -EINVAL}, {4096, -EINVAL}}) {
            std::string text(c.count, 'q');
            // The last byte differs from the rest, so a text cut short or shifted at its end does
            // not compare equal.
            if (c.count)
                text[c.count - 1] = 'e';
            // Even the empty write gets a valid user address, so its -EINVAL comes from the count
            // and not from the pointer.
            void *ub = test_user::place(text.empty() ? std::string(1, 'x') : text);
            written.clear();
            loff_t pos = 0;
            EXPECT_EQ(vfs_write(f, static_cast<char *>(ub), c.count, &pos), c.want) << c.count;
            if (c.want > 0)
                EXPECT_EQ(written, text);
            else
                EXPECT_EQ(written, "");
        }
        void *ub = test_user::place(std::string("x"));
        loff_t pos = 0;
        EXPECT_EQ(vfs_write(nb, static_cast<char *>(ub), 1, &pos), -EACCES);
        close_file(f);
        close_file(nb);
        proc_remove(dir);
    });
}

// What show_options writes for the super block.
std::string shown(super_block *sb)
{
    char buf[128] = {};
    // A seq_file built by hand with only a buffer and its size is enough to call show_options
    // directly, with no open file. The count it leaves is the length of the text.
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    EXPECT_EQ(sb->s_op->show_options(&m, sb->s_root), 0);
    return std::string(buf, m.count);
}

// Each option text is accepted with the instance it gives, or refused with its message.
TEST_F(procfs, mount_options)
{
    dirops_test::run([] {
        // Values of any length: a number too large for any level, a long list of items.
        const std::string long_number(5000, '9');
        std::string many_pids;
        for (int i = 0; i < 500; i++)
            many_pids += "pid,,";
        // A null value stands for an option given without one, and a null message for a text that
        // is not compared. For refused options the last two members are not read.
        struct option_case {
            std::vector<std::pair<const char *, const char *>> opts;
            int err;
            const char *message;
            const char *shown;
            u32 hidepid;
        };
        // Levels 0, 1, 2 and 4 are accepted as numbers, in hexadecimal too, or as words; 3 and 5
        // are refused. Level 0 shows nothing. The subset refusal names just the item that failed,
        // "sys", not the whole list. For the long number only the start of the message is
        // compared.
        const option_case cases[] = {
            {{}, 0, nullptr, "", 0},
            {{{"hidepid", "0"}}, 0, nullptr, "", 0},
            {{{"hidepid", "1"}}, 0, nullptr, ",hidepid=noaccess", 1},
            {{{"hidepid", "2"}}, 0, nullptr, ",hidepid=invisible", 2},
            {{{"hidepid", "4"}}, 0, nullptr, ",hidepid=ptraceable", 4},
            {{{"hidepid", "0x4"}}, 0, nullptr, ",hidepid=ptraceable", 4},
            {{{"hidepid", "off"}}, 0, nullptr, "", 0},
            {{{"hidepid", "noaccess"}}, 0, nullptr, ",hidepid=noaccess", 1},
            {{{"hidepid", "invisible"}}, 0, nullptr, ",hidepid=invisible", 2},
            {{{"hidepid", "ptraceable"}}, 0, nullptr, ",hidepid=ptraceable", 4},
            {{{"hidepid", "3"}}, -EINVAL, "proc: unknown value of hidepid - 3\n", nullptr, 0},
            {{{"hidepid", "5"}}, -EINVAL, "proc: unknown value of hidepid - 5\n", nullptr, 0},
            {{{"hidepid", "all"}}, -EINVAL, "proc: unknown value of hidepid - all\n", nullptr, 0},
            {{{"hidepid", nullptr}}, -EINVAL, "proc: unexpected type of hidepid value\n", nullptr, 0},
            {{{"subset", "pid,,pid"}}, 0, nullptr, ",subset=pid", 0},
            {{{"subset", "pid,sys"}}, -EINVAL, "proc: unsupported subset option - sys\n", nullptr, 0},
            {{{"gid", "100"}, {"hidepid", "2"}}, 0, nullptr, ",gid=100,hidepid=invisible", 2},
            {{{"gid", "100"}, {"hidepid", "2"}, {"subset", "pid"}}, 0, nullptr, ",gid=100,hidepid=invisible,subset=pid", 2},
            {{{"gid", "x"}}, -EINVAL, nullptr, nullptr, 0},
            {{{"pidns", "/"}}, -EINVAL, "pidns argument is not an nsfs file", nullptr, 0},
            {{{"pidns", "/nowhere"}}, -ENOENT, "could not get file from pidns argument", nullptr, 0},
            {{{"bogus", "1"}}, -EINVAL, nullptr, nullptr, 0},
            {{{"hidepid", long_number.c_str()}}, -EINVAL, "proc: unknown value of hidepid - 999", nullptr, 0},
            {{{"subset", many_pids.c_str()}}, 0, nullptr, ",subset=pid", 0},
        };
        // Mounted so that the path values of "pidns" can be looked up: "/" exists but is not a
        // namespace file, while "/nowhere" is not found at all. The two give different errors.
        tree t(&proc_fs_type);
        for (const option_case &c : cases) {
            std::string what;
            for (auto &o : c.opts)
                what += std::string(o.first) + "=" + (o.second ? o.second : "(flag)") + " ";
            SCOPED_TRACE(what);
            fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
            ASSERT_FALSE(IS_ERR(fc));
            // Emptied for each case, so a message found later cannot come from an earlier one.
            test_log::clear();
            int err = 0;
            for (auto &o : c.opts) {
                err = vfs_parse_fs_string(fc, o.first, o.second);
                if (err)
                    break;
            }
            EXPECT_EQ(err, c.err);
            if (c.message)
                EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << test_log::plain();
            if (!err) {
                ASSERT_EQ(vfs_get_tree(fc), 0);
                super_block *sb = fc->root->d_sb;
                // vfs_get_tree hands back the super block with s_umount held for writing. It has
                // to be released before the instance is used and before the context is put.
                up_write(&sb->s_umount);
                EXPECT_EQ(shown(sb), c.shown);
                EXPECT_EQ(proc_sb_info_of(sb)->hidepid_level, c.hidepid);
                EXPECT_EQ(sb->s_magic, 0x9fa0u);
                EXPECT_EQ(sb->s_blocksize, 1024u);
                EXPECT_EQ(sb->s_flags & (SBF_NODIRATIME | SBF_NOSUID | SBF_NOEXEC),
                          SBF_NODIRATIME | SBF_NOSUID | SBF_NOEXEC);
            }
            put_fs_context(fc);
        }

        // A remount may not change the namespace; options not given stay.
        fs_test::mount_ref m = fs_test::mount(&proc_fs_type);
        ASSERT_EQ(m.err, 0);
        fs_context *rc = fs_context_for_reconfigure(m.sb->s_root, 0, 0);
        ASSERT_FALSE(IS_ERR(rc));
        // The refusal does not spoil the context: the next option is still accepted and the
        // reconfiguration goes through.
        EXPECT_EQ(vfs_parse_fs_string(rc, "pidns", "/"), -EBUSY);
        EXPECT_EQ(vfs_parse_fs_string(rc, "hidepid", "2"), 0);
        // reconfigure_super expects the caller to hold s_umount for writing.
        down_write(&m.sb->s_umount);
        EXPECT_EQ(reconfigure_super(rc), 0);
        up_write(&m.sb->s_umount);
        put_fs_context(rc);
        EXPECT_EQ(shown(m.sb), ",hidepid=invisible");
        // A fresh context with nothing but the gid. The level set by the first remount has to
        // survive, hence both options in the text below.
        rc = fs_context_for_reconfigure(m.sb->s_root, 0, 0);
        EXPECT_EQ(vfs_parse_fs_string(rc, "gid", "7"), 0);
        down_write(&m.sb->s_umount);
        EXPECT_EQ(reconfigure_super(rc), 0);
        up_write(&m.sb->s_umount);
        put_fs_context(rc);
        EXPECT_EQ(shown(m.sb), ",gid=7,hidepid=invisible");
        fs_test::unmount(m);
    });
}

// On a "pid" subset instance the fixed entries are neither found nor listed.
TEST_F(procfs, a_pid_subset_hides_the_fixed_entries)
{
    dirops_test::run([] {
        fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
        ASSERT_FALSE(IS_ERR(fc));
        ASSERT_EQ(vfs_parse_fs_string(fc, "subset", "pid"), 0);
        ASSERT_EQ(vfs_get_tree(fc), 0);
        super_block *sb = fc->root->d_sb;
        up_write(&sb->s_umount);
        vfsmount *mnt = vfs_create_mount(fc);
        ASSERT_FALSE(IS_ERR(mnt));
        // Borrows the references that the mount already holds, so there is no path_put for it.
        path root = {mnt, sb->s_root};
        path p;
        // Looks up from the instance's own root, so it need not be attached to any namespace.
        EXPECT_EQ(vfs_path_lookup(sb->s_root, mnt, "mounts", 0, &p), -ENOENT);
        EXPECT_EQ(vfs_path_lookup(sb->s_root, mnt, "fs", 0, &p), -ENOENT);
        struct file *f = dentry_open(&root, O_RDONLY | O_DIRECTORY, current_cred());
        ASSERT_FALSE(IS_ERR(f));
        lister l{{list_actor, 0, 1 << 20, 0}, {}};
        EXPECT_EQ(iterate_dir(f, &l.ctx), 0);
        // The two links, then only the processes.
        auto seen = names(l.seen);
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[0], "self");
        EXPECT_EQ(seen[1], "thread-self");
        // Turning the name into a number and back must give the same text, which rules out leading
        // zeros and trailing characters.
        for (size_t i = 2; i < seen.size(); i++)
            EXPECT_EQ(seen[i], std::to_string(std::stoi(seen[i])));
        close_file(f);
        mntput(mnt);
        put_fs_context(fc);
    });
}

// Filled in by the second thread and read by the test. The other members may be read only once
// done is true.
struct thread_probe {
    std::atomic<bool> done;
    std::string self, thread_self;
    int pid, tgid;
};
thread_probe probe;

[[noreturn]] int probe_links(void *)
{
    probe.self = link_text("/self");
    probe.thread_self = link_text("/thread-self");
    probe.pid = current->pid;
    probe.tgid = current->tgid;
    // Set last: the atomic store makes the members written above visible to the test that sees it.
    probe.done = true;
    do_exit(0);
}

// The root lists the fixed entries below 256, then the two links; its link count adds the
// processes; the links name the reader's process and thread, and dangle for a reader outside
// the instance's namespace.
TEST_F(procfs, the_root_and_the_self_links)
{
    dirops_test::run([] {
        tree t(&proc_fs_type);
        int result = 0;
        auto l = list_dir("/", &result);
        EXPECT_EQ(result, 0);
        ASSERT_GE(l.size(), 4u);
        // The fixed entries, the two links, then the processes.
        size_t n = 0;
        while (n < l.size() && l[n].pos < 256)
            n++;
        // Until here n counts the entries below position 256. Adding the two links makes it the
        // index of the first process, so with k fixed entries "self" is at k and "thread-self" at
        // k + 1. The bound is checked before those indexes are used.
        n += 2;
        ASSERT_LE(n, l.size());
        EXPECT_EQ(l[n - 2].name, "self");
        EXPECT_EQ(l[n - 2].pos, 256);
        EXPECT_EQ(l[n - 2].type, 10u);
        EXPECT_EQ(l[n - 2].ino, self_inum);
        EXPECT_EQ(l[n - 1].name, "thread-self");
        EXPECT_EQ(l[n - 1].pos, 257);
        EXPECT_EQ(l[n - 1].ino, thread_self_inum);
        // A process sits at its number plus 258, so process 1 is at 259, right after the links at
        // 256 and 257 and clear of them.
        for (size_t i = n; i < l.size(); i++)
            EXPECT_EQ(l[i].pos, 258 + std::stoi(l[i].name));
        std::vector<std::string> fixed;
        for (size_t i = 0; i + 2 < n; i++) {
            EXPECT_LT(l[i].pos, 256);
            fixed.push_back(l[i].name);
        }
        for (const char *want : {".", "..", "fs", "bus", "driver", "mounts"})
            EXPECT_NE(std::find(fixed.begin(), fixed.end(), want), fixed.end()) << want;
        EXPECT_GE(self_inum, 0xf0000000u);
        EXPECT_NE(self_inum, thread_self_inum);

        // The entry's own field does not include the processes; they are added when the attributes
        // are asked for.
        EXPECT_EQ(stat_nlink("/"), proc_root.nlink + unsigned(process_count));
        // Names of any kind find nothing they do not name.
        for (const std::string &name : {std::string(255, 'x'), std::string(256, 'y'), std::string("0123"),
                                        std::string("self/x"), std::string("fs/../../nothing"),
                                        std::string("\x01\xff")}) {
            path p;
            EXPECT_EQ(kern_path(name.c_str(), 0, &p), -ENOENT) << name;
        }
        EXPECT_EQ(readlink_("/mounts"), "self/mounts");
        EXPECT_EQ(readlink_("/self"), std::to_string(current->tgid));
        EXPECT_EQ(readlink_("/thread-self"), std::to_string(current->tgid) + "/task/" + std::to_string(current->pid));

        // A second thread of the same process.
        probe.done = false;
        // Sharing the group gives the thread the same tgid under a pid of its own. Sharing the
        // file system state makes "/self" resolve on the instance mounted by this test.
        int tid = kernel_thread(probe_links, nullptr, "proc-thread",
                                CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM | CLONE_SHARE_FS |
                                    CLONE_SHARE_FILES);
        ASSERT_GT(tid, 0);
        // The wait is bounded, so a thread that never finishes fails the test instead of hanging
        // it.
        for (int i = 0; i < 100000 && !probe.done; i++)
            yield();
        ASSERT_TRUE(probe.done);
        EXPECT_EQ(probe.tgid, current->tgid);
        EXPECT_NE(probe.pid, probe.tgid);
        EXPECT_EQ(probe.self, std::to_string(current->tgid));
        EXPECT_EQ(probe.thread_self, std::to_string(current->tgid) + "/task/" + std::to_string(probe.pid));

        // An instance of a namespace that does not hold the reader.
        pid_namespace *other = create_pid_namespace(&init_user_ns, &init_pid_ns);
        ASSERT_FALSE(IS_ERR(other));
        fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
        ASSERT_FALSE(IS_ERR(fc));
        auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
        // The context owns a reference to its namespace. The old one is dropped before the pointer
        // is replaced, and the reference from the creation passes to the context, so the test does
        // not put it itself.
        put_pid_ns(ctx->pid_ns);
        ctx->pid_ns = other;
        ASSERT_EQ(vfs_get_tree(fc), 0);
        super_block *sb = fc->root->d_sb;
        up_write(&sb->s_umount);
        vfsmount *mnt = vfs_create_mount(fc);
        ASSERT_FALSE(IS_ERR(mnt));
        for (const char *link : {"self", "thread-self"}) {
            path p;
            // The links themselves are found in such an instance; the error appears only when
            // their text is asked for.
            ASSERT_EQ(vfs_path_lookup(sb->s_root, mnt, link, 0, &p), 0) << link;
            DEFINE_DELAYED_CALL(done);
            EXPECT_EQ(p.dentry->d_inode->i_op->get_link(p.dentry, p.dentry->d_inode, &done),
                      ERR_PTR<const char>(-ENOENT))
                << link;
            path_put(&p);
        }
        mntput(mnt);
        put_fs_context(fc);
    });
}

// The boot option's words pick the mode; an unknown word keeps it; no value is refused.
TEST_F(procfs, the_mem_override_option)
{
    const boot_option_entry *opt = nullptr;
    // Boot options sit in a table between two section symbols, so the handler is found by its text
    // and called directly, without booting again.
    for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++)
        if (!::strcmp(p->str, "proc_mem.force_override"))
            opt = p;
    ASSERT_NE(opt, nullptr);
    EXPECT_TRUE(opt->early);
    EXPECT_EQ(proc_mem_force_override, 1) << "the build's default";
    struct word_case {
        const char *word;
        int ret, mode;
    };
    // Each case starts from the mode the one before it left, so the order matters. "ptrace" sets
    // 1, and the unknown word and the missing value must both keep it. That is also the default,
    // so the test ends with the mode it began with.
    for (word_case c : {word_case{"never", 0, 2}, {"always", 0, 0}, {"ptrace", 0, 1}, {"sometimes", 0, 1},
                        {nullptr, -EINVAL, 1}}) {
        // The handler gets a writable copy instead of the literal. The longest word, "sometimes",
        // needs 10 bytes with its terminator and fits.
        char buf[16] = {};
        if (c.word)
            ::strcpy(buf, c.word);
        EXPECT_EQ(opt->setup_func(c.word ? buf : nullptr), c.ret) << (c.word ? c.word : "(none)");
        EXPECT_EQ(proc_mem_force_override, c.mode) << (c.word ? c.word : "(none)");
    }
}
