// The kernfs node tree: the name hash and the order of siblings (against a model of the
// hash written from its definition), namespace tags, inode numbers and generations across a
// wrap, refused additions, removals and renames that leave the tree unchanged, walks and
// path text, active references that make removal wait for a running operation, and removal
// by a file's own handler racing a second caller.
#include <algorithm>
#include <tuple>

#include "tests/kernfs/kernfs_env.h"
#include "tests/shared/sysfs_vfs.h"

#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/seq_file.h>
#include <vorel/wait.h>
#include <asm/alloc_fault.h>
#include <vorel/idr.h>
#include <vorel/radix-tree.h>
#include <vector>

using namespace vorel;
using namespace kernfs_test;

namespace {

// The hash before it is kept out of 0, 1 and 0x7fffffff.
u32 raw_hash(const char *name, u64 ns_id)
{
    u32 h = u32(ns_id);
    for (const u8 *p = reinterpret_cast<const u8 *>(name); *p; p++)
        h = (h + (u32(*p) << 4) + (u32(*p) >> 4)) * 11;
    return (h * 0x61C88647u) & 0x7fffffff;
}

// The multiplicative inverse of an odd number modulo 2^32.
u32 inverse(u32 a)
{
    u32 x = a; // correct to 3 bits
    for (int i = 0; i < 5; i++)
        x *= 2 - a * x;
    return x;
}

// A namespace id that makes the one-letter name c hash to target before the clamping.
u64 ns_for_hash(char c, u32 target)
{
    u32 before_mul = target * inverse(0x61C88647u); // any high bit is masked off afterwards
    u32 sum = before_mul * inverse(11);
    return u32(sum - (u32(u8(c)) << 4) - (u32(u8(c)) >> 4));
}

} // namespace

TEST_F(kernfs_env, names_whose_hash_would_be_0_1_or_the_end_are_moved_off_those_positions)
{
    kernfs_node *ns_dir = dir(top, "ns");
    kernfs_enable_ns(ns_dir);
    struct {
        u32 raw;
        unsigned stored;
    } cases[] = {{0, 2}, {1, 3}, {0x7fffffff, 0x7ffffffe}, {2, 2}, {0x12345, 0x12345}};
    std::vector<namespace_common> tags(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        tags[i].ns_id = ns_for_hash('q', cases[i].raw);
        ASSERT_EQ(raw_hash("q", tags[i].ns_id), cases[i].raw) << "the model inverts the hash";
        kernfs_node *kn = dir(ns_dir, "q", &tags[i]);
        ASSERT_NE(kn, nullptr);
        EXPECT_EQ(kn->hash, cases[i].stored) << cases[i].raw;
    }
    // Equal hashes (the raw 0 and 2 both stored as 2) are told apart by the tag, and every
    // one of them is found by its own tag.
    for (size_t i = 0; i < std::size(cases); i++) {
        kernfs_node *kn = kernfs_find_and_get_ns(ns_dir, "q", &tags[i]);
        ASSERT_NE(kn, nullptr);
        EXPECT_EQ(kn->ns, &tags[i]);
        kernfs_put(kn);
    }
}

TEST_F(kernfs_env, siblings_are_ordered_by_hash_then_namespace_id_then_name)
{
    kernfs_node *ns_dir = dir(top, "net");
    kernfs_enable_ns(ns_dir);
    namespace_common a{}, b{}, c{};
    a.ns_id = 7;
    b.ns_id = 0x100000007ull;
    c.ns_id = 3;
    const namespace_common *tags[] = {&a, &b, &c};
    std::vector<std::tuple<unsigned, unsigned long long, std::string>> want;
    for (const char *name : {"eth0", "lo", "wlan0", "br0", "x"}) {
        for (const namespace_common *t : tags) {
            ASSERT_NE(dir(ns_dir, name, t), nullptr);
            u32 h = raw_hash(name, t->ns_id);
            h = h < 2 ? h + 2 : h == 0x7fffffff ? 0x7ffffffe : h;
            want.emplace_back(h, t->ns_id, name);
        }
    }
    std::sort(want.begin(), want.end());
    std::vector<std::tuple<unsigned, unsigned long long, std::string>> got;
    for (kernfs_node *kn : rb_entries(&ns_dir->dir.children, &kernfs_node::rb))
        got.emplace_back(kn->hash, kn->ns->ns_id, kn->name);
    EXPECT_EQ(got, want);
    // a and b share the low 32 bits of the id (the same hash) and still differ.
    EXPECT_EQ(kernfs_find_and_get_ns(ns_dir, "lo", &a)->ns, &a);
    EXPECT_EQ(kernfs_find_and_get_ns(ns_dir, "lo", &b)->ns, &b);
}

TEST_F(kernfs_env, a_namespaced_directory_refuses_lookups_and_additions_without_a_tag)
{
    kernfs_node *ns_dir = dir(top, "class");
    kernfs_enable_ns(ns_dir);
    namespace_common a{}, b{};
    a.ns_id = 1;
    b.ns_id = 2;
    ASSERT_NE(dir(ns_dir, "eth0", &a), nullptr);
    ASSERT_NE(dir(ns_dir, "eth0", &b), nullptr);
    const std::string before = tree(top);

    warn_capture w;
    EXPECT_EQ(kernfs_find_and_get_ns(ns_dir, "eth0", nullptr), nullptr);
    EXPECT_NE(test_log::plain().find("kernfs: ns required in 'class' for 'eth0'"), std::string::npos)
        << test_log::plain();
    // Additions: without a tag in a namespaced directory, with one in a plain directory, a
    // duplicate, under a file, under an empty directory.
    kernfs_node *plain = kernfs_find_and_get(top, "class");
    kernfs_put(plain);
    EXPECT_EQ(PTR_ERR(kernfs_create_dir_ns(ns_dir, "lo", 0755, 0, 0, nullptr, nullptr)), -EINVAL);
    EXPECT_EQ(PTR_ERR(kernfs_create_dir_ns(top, "tagged", 0755, 0, 0, nullptr, &a)), -EINVAL);
    EXPECT_NE(test_log::plain().find("kernfs: ns invalid in '' for 'tagged'"), std::string::npos);
    EXPECT_EQ(PTR_ERR(kernfs_create_dir_ns(ns_dir, "eth0", 0755, 0, 0, nullptr, &a)), -EEXIST);
    EXPECT_EQ(tree(top), before);

    static const kernfs_ops ops = {};
    kernfs_node *f = __kernfs_create_file(top, "file", 0444, 0, 0, 0, &ops, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(f));
    kernfs_node *empty = kernfs_create_empty_dir(top, "empty");
    ASSERT_FALSE(IS_ERR(empty));
    const std::string with_both = tree(top);
    EXPECT_EQ(PTR_ERR(kernfs_create_dir(f, "below_file", 0755, nullptr)), -EINVAL);
    EXPECT_EQ(PTR_ERR(kernfs_create_dir(empty, "below_empty", 0755, nullptr)), -ENOENT);
    EXPECT_EQ(tree(top), with_both);
    EXPECT_EQ(empty->mode, S_IFDIR | 0555);
}

TEST_F(kernfs_env, inode_numbers_start_at_1_and_a_wrap_raises_the_generation)
{
    EXPECT_EQ(kernfs_ino(top), 1u);
    EXPECT_EQ(kernfs_gen(top), 1u);
    kernfs_node *a = dir(top, "a");
    EXPECT_EQ(kernfs_ino(a), 2u);
    const u64 old_id = a->id;
    kernfs_remove(a);
    EXPECT_EQ(kernfs_find_and_get_node_by_id(root, old_id), nullptr) << "a removed node is not found";

    // The map at its end: the next number is INT_MAX, then the numbers wrap.
    root->ino_idr.next_id = 0x7fffffff;
    kernfs_node *last = dir(top, "last");
    EXPECT_EQ(kernfs_ino(last), 0x7fffffffu);
    EXPECT_EQ(kernfs_gen(last), 1u);
    kernfs_node *wrapped = dir(top, "wrapped");
    EXPECT_EQ(kernfs_ino(wrapped), 2u) << "the lowest free number after the wrap";
    EXPECT_EQ(kernfs_gen(wrapped), 2u);
    EXPECT_NE(wrapped->id, old_id);

    struct {
        u64 id;
        kernfs_node *want;
    } lookups[] = {
        {old_id, nullptr},       // generation 1, number 2: that node is gone
        {wrapped->id, wrapped},  // generation 2
        {2, wrapped},            // generation 0 matches whichever node has number 2
        {(3ull << 32) | 2, nullptr},
        {last->id, last},
        {(u64(1) << 32) | 12345, nullptr},
    };
    for (auto &l : lookups) {
        kernfs_node *kn = kernfs_find_and_get_node_by_id(root, l.id);
        EXPECT_EQ(kn, l.want) << std::hex << l.id;
        kernfs_put(kn);
    }
}

TEST_F(kernfs_env, rename_and_move_refuse_what_they_must_and_leave_the_tree_unchanged)
{
    kernfs_node *a = dir(top, "a");
    kernfs_node *x = dir(a, "x");
    dir(a, "y");
    kernfs_node *b = dir(top, "b");
    kernfs_node *empty = kernfs_create_empty_dir(top, "empty");
    const std::string before = tree(top);

    struct {
        kernfs_node *kn, *parent;
        const char *name;
        int want;
    } refused[] = {
        {x, a, "x", 0},           // same parent, tag and name: nothing to do
        {x, a, nullptr, 0},       // no name means the current one
        {x, a, "y", -EEXIST},     // onto an existing sibling
        {x, empty, "x", -ENOENT}, // into an empty directory
        {top, a, "r", -EINVAL},   // the root node
    };
    for (auto &r : refused) {
        EXPECT_EQ(kernfs_rename_ns(r.kn, r.parent, r.name, nullptr), r.want) << (r.name ? r.name : "(none)");
        EXPECT_EQ(tree(top), before);
    }

    // A real move: found under its new parent and name only.
    unsigned long rev = b->dir.rev;
    ASSERT_EQ(kernfs_rename(x, b, "moved"), 0);
    EXPECT_EQ(x->parent, b);
    EXPECT_EQ(b->dir.subdirs, 1u);
    EXPECT_EQ(a->dir.subdirs, 1u);
    EXPECT_EQ(b->dir.rev, rev + 1);
    EXPECT_FALSE(exists(a, "x"));
    kernfs_node *found = kernfs_walk_and_get_ns(top, "b/moved", nullptr);
    EXPECT_EQ(found, x);
    kernfs_put(found);
    // A removed node cannot be moved.
    kernfs_remove(b);
    EXPECT_EQ(kernfs_rename(dir(a, "z"), b, "z"), -ENOENT);
}

TEST_F(kernfs_env, walks_split_at_slashes_and_a_path_that_does_not_fit_finds_nothing)
{
    kernfs_node *a = dir(top, "a");
    kernfs_node *x = dir(a, "x");
    struct {
        std::string path;
        kernfs_node *want;
    } cases[] = {
        {"a/x", x}, {"/a//x/", x}, {"a", a}, {"", top}, {"a/nope", nullptr}, {"nope/x", nullptr},
        {std::string(4092, '/') + "a/x", x},        // 4095 bytes and the NUL fill the buffer
        {std::string(4093, '/') + "a/x", nullptr},  // 4096 bytes: the NUL does not fit
        {std::string(5000, '/') + "a/x", nullptr},
    };
    for (auto &c : cases) {
        kernfs_node *kn = kernfs_walk_and_get_ns(top, c.path.c_str(), nullptr);
        EXPECT_EQ(kn, c.want) << c.path.size();
        kernfs_put(kn);
    }
}

TEST_F(kernfs_env, path_text_between_two_nodes_climbs_with_dot_dot)
{
    kernfs_node *a = dir(top, "a");
    kernfs_node *b = dir(a, "b");
    kernfs_node *c = dir(b, "c");
    kernfs_node *d = dir(a, "d");
    kernfs_node *e = dir(d, "e");
    char buf[128];
    struct {
        kernfs_node *to, *from;
        const char *want;
    } cases[] = {
        {c, nullptr, "/a/b/c"}, {c, e, "/../../b/c"}, {c, a, "/b/c"}, {a, c, "/../.."},
        {c, c, "/"},            {nullptr, a, "(null)"}, {top, nullptr, "/"},
    };
    for (auto &t : cases) {
        int len = kernfs_path_from_node(t.to, t.from, buf, sizeof(buf));
        EXPECT_STREQ(buf, t.want);
        EXPECT_EQ(len, int(strlen(t.want)));
    }
    EXPECT_EQ(kernfs_name(c, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "c");
    EXPECT_EQ(kernfs_name(top, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "/");
    EXPECT_EQ(kernfs_name(nullptr, buf, 3), -E2BIG);

    test_log::clear();
    printk(KERN_INFO "at ");
    pr_cont_kernfs_path(e);
    pr_cont(" name ");
    pr_cont_kernfs_name(e);
    pr_cont("\n");
    EXPECT_NE(test_log::plain().find("at /a/d/e name e"), std::string::npos) << test_log::plain();
}

TEST_F(kernfs_env, removal_takes_the_whole_subtree_and_refused_removals_change_nothing)
{
    kernfs_node *a = dir(top, "a");
    kernfs_node *b = dir(a, "b");
    dir(b, "c");
    dir(a, "d");
    kernfs_get(b);
    const std::string before = tree(top);

    warn_capture w;
    EXPECT_EQ(kernfs_remove_by_name(a, "missing"), -ENOENT);
    EXPECT_EQ(kernfs_remove_by_name(nullptr, "orphan"), -ENOENT);
    EXPECT_NE(test_log::plain().find("kernfs: can not remove 'orphan', no directory"), std::string::npos);
    EXPECT_EQ(tree(top), before);

    EXPECT_EQ(top->dir.subdirs, 1u);
    EXPECT_EQ(kernfs_remove_by_name(top, "a"), 0);
    EXPECT_EQ(tree(top), " t1 ns0 m40555\n");
    EXPECT_EQ(top->dir.subdirs, 0u);
    // The held node stays allocated, deactivated and unlinked, and is removed only once.
    EXPECT_FALSE(kernfs_active(b));
    EXPECT_TRUE(b->flags & KERNFS_REMOVING);
    EXPECT_EQ(kernfs_get_active(b), nullptr);
    kernfs_remove(b);
    kernfs_put(b);
    EXPECT_EQ(w.traps, 1) << "only the missing directory warned";
}

TEST_F(kernfs_env, a_node_released_while_still_active_is_reported)
{
    kernfs_node *a = dir(top, "dir");
    warn_capture w;
    kernfs_node *kn = kernfs_new_node(a, "leaked", S_IFDIR | 0755, 0, 0, KERNFS_DIR);
    ASSERT_NE(kn, nullptr);
    EXPECT_EQ(atomic_read(&kn->active), KN_DEACTIVATED_BIAS) << "new nodes start deactivated";
    // An unlinked node that somebody activated and never deactivated.
    atomic_set(&kn->active, 3);
    kernfs_put(kn);
    EXPECT_NE(test_log::plain().find("kernfs_put: dir/leaked: released with incorrect active_ref 3"), std::string::npos)
        << test_log::plain();
}

TEST_F(kernfs_env, a_root_that_creates_deactivated_nodes_shows_them_on_activation)
{
    kernfs_destroy_root(root);
    make_root(KERNFS_ROOT_CREATE_DEACTIVATED);
    EXPECT_FALSE(kernfs_active(top));
    kernfs_node *a = dir(top, "a");
    kernfs_node *b = dir(a, "b");
    EXPECT_EQ(kernfs_get_active(b), nullptr);
    kernfs_activate(top);
    EXPECT_TRUE(kernfs_active(a));
    EXPECT_TRUE(kernfs_active(b));
    EXPECT_TRUE(b->flags & KERNFS_ACTIVATED);

    // Hiding a file deactivates it; showing it again activates it.
    static const kernfs_ops ops = {};
    kernfs_node *f = __kernfs_create_file(a, "f", 0644, 0, 0, 0, &ops, nullptr, nullptr);
    kernfs_activate(f);
    kernfs_show(f, false);
    EXPECT_FALSE(kernfs_active(f));
    kernfs_show(f, true);
    EXPECT_TRUE(kernfs_active(f));
    warn_capture w;
    kernfs_show(a, false);
    EXPECT_EQ(w.traps, 1) << "a directory cannot be hidden";
    EXPECT_TRUE(kernfs_active(a));
}

namespace {

// A file whose show blocks until the test lets it go.
struct blocking_show {
    static inline wait_queue_head wq;
    static inline bool in_show, release;
    static inline int shows;
    static int show(seq_file *m, void *)
    {
        shows++;
        in_show = true;
        wait_event(wq, release);
        seq_puts(m, "text\n");
        return 0;
    }
};

const kernfs_ops blocking_ops = {.seq_show = blocking_show::show};

} // namespace

TEST_F(kernfs_env, removal_waits_for_a_running_show_and_later_reads_fail)
{
    init_waitqueue_head(&blocking_show::wq);
    blocking_show::in_show = blocking_show::release = false;
    blocking_show::shows = 0;
    kernfs_node *f = __kernfs_create_file(top, "busy", 0444, 0, 0, 4096, &blocking_ops, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(f));
    struct file *reader = open("busy", O_RDONLY);
    struct file *second = open("busy", O_RDONLY);
    ASSERT_FALSE(IS_ERR(reader));
    ASSERT_FALSE(IS_ERR(second));

    auto &r = spawn();
    auto &remover = spawn();
    char buf[16] = {};
    vorel::ssize_t got = 0;
    run(r, [&] { got = sysfs_read(reader, buf, sizeof(buf)); });
    ASSERT_TRUE(blocking_show::in_show);
    run(remover, [&] { kernfs_remove(f); });
    EXPECT_TRUE(remover.busy) << "removal waits for the show to return";
    EXPECT_TRUE(exists(top, "busy")) << "still linked while it waits";
    // New reads fail at once: the node is deactivated.
    char other[8];
    EXPECT_EQ(sysfs_read(second, other, sizeof(other)), -ENODEV);
    // A deactivated node is gone for path lookups.
    EXPECT_EQ(open("busy", O_RDONLY), ERR_PTR<struct file>(-ENOENT));

    blocking_show::release = true;
    wake_up_all(&blocking_show::wq);
    settle();
    EXPECT_FALSE(r.busy);
    EXPECT_FALSE(remover.busy) << "the show returned and the removal finished";
    EXPECT_EQ(got, 5);
    EXPECT_STREQ(buf, "text\n");
    EXPECT_FALSE(exists(top, "busy"));
    EXPECT_EQ(blocking_show::shows, 1);
    sysfs_close(reader);
    sysfs_close(second);
}

namespace {

struct self_removal {
    static inline wait_queue_head wq;
    static inline bool gate;
    static inline int in_write;
    static inline std::vector<bool> results;
    static vorel::ssize_t write(kernfs_open_file *of, char *, size_t n, loff_t)
    {
        in_write++;
        wait_event(wq, gate);
        results.push_back(kernfs_remove_self(of->kn));
        return vorel::ssize_t(n);
    }
};

const kernfs_ops self_ops = {.write = self_removal::write};

} // namespace

TEST_F(kernfs_env, a_handler_removing_its_own_node_returns_and_a_concurrent_second_caller_gets_false)
{
    init_waitqueue_head(&self_removal::wq);
    self_removal::gate = false;
    self_removal::in_write = 0;
    self_removal::results.clear();
    kernfs_node *f = __kernfs_create_file(top, "delete", 0200, 0, 0, 4096, &self_ops, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(f));
    struct file *f1 = open("delete", O_WRONLY);
    struct file *f2 = open("delete", O_WRONLY);
    ASSERT_FALSE(IS_ERR(f1));
    ASSERT_FALSE(IS_ERR(f2));

    auto &w1 = spawn();
    auto &w2 = spawn();
    vorel::ssize_t r1 = 0, r2 = 0;
    run(w1, [&] { r1 = sysfs_write(f1, "1", 1); });
    run(w2, [&] { r2 = sysfs_write(f2, "1", 1); });
    ASSERT_EQ(self_removal::in_write, 2) << "both writers are inside the handler";
    self_removal::gate = true;
    wake_up_all(&self_removal::wq);
    settle();
    EXPECT_FALSE(w1.busy);
    EXPECT_FALSE(w2.busy);
    EXPECT_EQ(r1, 1);
    EXPECT_EQ(r2, 1);
    ASSERT_EQ(self_removal::results.size(), 2u);
    EXPECT_EQ(std::count(self_removal::results.begin(), self_removal::results.end(), true), 1);
    EXPECT_FALSE(exists(top, "delete"));
    EXPECT_EQ(sysfs_write(f1, "1", 1), -ENODEV);
    sysfs_close(f1);
    sysfs_close(f2);
}

// Renewing a directory's ids gives what removing it with its files and making them again in
// the same order gives (a twin hierarchy does the removal and the making), also across the
// wrap of the numbers; a node held elsewhere, one with an attribute record and a directory
// with a child not named are refused with nothing changed.
TEST_F(kernfs_env, renewed_ids_are_those_of_removing_and_making_again)
{
    static const kernfs_ops ops = {};
    const char *const names[] = {"one", "two", "three"};
    struct group {
        kernfs_node *d;
        kernfs_node *f[3];
    };
    auto make = [&](kernfs_node *parent) {
        group g{};
        g.d = dir(parent, "grp");
        for (int i = 0; i < 3; i++) {
            g.f[i] = __kernfs_create_file(g.d, names[i], 0644, 0, 0, 0, &ops, nullptr, nullptr);
            EXPECT_FALSE(IS_ERR(g.f[i]));
        }
        return g;
    };
    kernfs_root *twin_root = kernfs_create_root(nullptr, 0, nullptr);
    ASSERT_FALSE(IS_ERR(twin_root));
    kernfs_node *twin_top = kernfs_root_to_node(twin_root);
    for (u32 start : {0u, 0x7ffffffdu}) {
        if (start) {
            root->ino_idr.next_id = start;
            twin_root->ino_idr.next_id = start;
        }
        group g = make(top), t = make(twin_top);
        dir(top, "between");
        dir(twin_top, "between");
        for (int i = 0; i < 3; i++)
            kernfs_get(g.f[i]);
        kernfs_get(g.d);
        ASSERT_EQ(kernfs_renew_ids(g.d, g.f, 3), 0);
        kernfs_remove(t.d);
        t = make(twin_top);
        EXPECT_EQ(g.d->id, t.d->id) << start;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(g.f[i]->id, t.f[i]->id) << start << " " << names[i];
            kernfs_node *found = kernfs_find_and_get_node_by_id(root, g.f[i]->id);
            EXPECT_EQ(found, g.f[i]);
            kernfs_put(g.f[i]);
            kernfs_put(found);
        }
        kernfs_node *found = kernfs_find_and_get_node_by_id(root, g.d->id);
        EXPECT_EQ(found, g.d);
        kernfs_put(g.d);
        kernfs_put(found);
        // The next node after the renewal gets the same number in both.
        EXPECT_EQ(dir(top, "after")->id, dir(twin_top, "after")->id) << start;
        kernfs_remove(g.d);
        kernfs_remove(t.d);
        for (kernfs_node *p : {top, twin_top})
            for (const char *n : {"between", "after"}) {
                kernfs_node *k = kernfs_find_and_get(p, n);
                kernfs_remove(k);
                kernfs_put(k);
            }
    }
    kernfs_destroy_root(twin_root);

    // Refusals.
    group g = make(top);
    auto ids = [&] {
        std::vector<u64> v{g.d->id};
        for (kernfs_node *f : g.f)
            v.push_back(f->id);
        return v;
    };
    const std::vector<u64> before = ids();
    for (int i = 0; i < 3; i++)
        kernfs_get(g.f[i]);
    kernfs_get(g.d);
    kernfs_get(g.f[1]); // held elsewhere
    EXPECT_EQ(kernfs_renew_ids(g.d, g.f, 3), -EBUSY);
    kernfs_put(g.f[1]);
    EXPECT_EQ(kernfs_renew_ids(g.d, g.f, 2), -EBUSY) << "a child not named";
    iattr ia = {};
    ia.ia_valid = IA_UID;
    ASSERT_EQ(kernfs_setattr(g.f[2], &ia), 0);
    EXPECT_EQ(kernfs_renew_ids(g.d, g.f, 3), -EBUSY) << "an attribute record";
    EXPECT_EQ(ids(), before);
    for (int i = 0; i < 3; i++)
        kernfs_put(g.f[i]);
    kernfs_put(g.d);
}

// Out of memory for a new number part way through a renewal: the error, the nodes already
// renumbered keep their new ids, the others hold id 0, and removing the group afterwards (what
// the caller falls back to) frees only the numbers the nodes hold, not an old number handed
// to another node meanwhile.  Node allocations fail for the leaf a number past next_id needs
// (every cache allocation with the reclaim bit fails; the reserve is emptied first).
TEST_F(kernfs_env, renewal_out_of_memory_leaves_the_allocator_consistent)
{
    static const kernfs_ops ops = {};
    const char *const names[] = {"one", "two", "three"};
    struct oom_case {
        const char *name;
        u32 next_id;   // the renewal's numbers start here
        bool anchor;   // a node just below next_id, so that its leaf exists
        unsigned kept; // nodes (directory first) that get their new number
    };
    // 0x2000 starts a leaf whatever the node size.
    const oom_case cases[] = {
        {"the third node's leaf is missing", 0x1ffe, true, 2},
        {"the directory's leaf is missing", 0x4000, false, 0},
    };
    for (const oom_case &c : cases) {
        SCOPED_TRACE(c.name);
        kernfs_node *d = dir(top, "grp");
        kernfs_node *f[3];
        for (int i = 0; i < 3; i++) {
            f[i] = __kernfs_create_file(d, names[i], 0644, 0, 0, 0, &ops, nullptr, nullptr);
            ASSERT_FALSE(IS_ERR(f[i]));
        }
        const u32 old_last = kernfs_ino(f[2]);
        kernfs_node *anchor = nullptr;
        if (c.anchor) {
            root->ino_idr.next_id = c.next_id - 1;
            anchor = dir(top, "anchor");
            ASSERT_EQ(kernfs_ino(anchor), c.next_id - 1);
        }
        root->ino_idr.next_id = c.next_id;
        for (int i = 0; i < 3; i++)
            kernfs_get(f[i]);
        kernfs_get(d);

        std::vector<radix_tree_node *> reserve;
        while (radix_tree_preloads.nr) {
            reserve.push_back(radix_tree_preloads.nodes);
            radix_tree_preloads.nodes = radix_tree_preloads.nodes->parent;
            radix_tree_preloads.nr--;
        }
        hosted_alloc_faults.fail_slab_gfp = __GFP_KSWAPD_RECLAIM;
        int ret = kernfs_renew_ids(d, f, 3);
        hosted_alloc_faults.fail_slab_gfp = 0;
        for (radix_tree_node *n : reserve) { // the reserve back as it was
            n->parent = radix_tree_preloads.nodes;
            radix_tree_preloads.nodes = n;
            radix_tree_preloads.nr++;
        }
        EXPECT_EQ(ret, -ENOMEM);

        kernfs_node *const nodes[] = {d, f[0], f[1], f[2]};
        for (unsigned i = 0; i < 4; i++) {
            if (i < c.kept) {
                EXPECT_EQ(kernfs_ino(nodes[i]), c.next_id + i) << i;
                EXPECT_EQ(kernfs_find_and_get_node_by_id(root, nodes[i]->id), nodes[i]) << i;
                kernfs_put(nodes[i]);
            } else {
                EXPECT_EQ(nodes[i]->id, 0u) << i;
            }
        }
        // An old number goes to another node; the fallback removal must leave it alone.
        root->ino_idr.next_id = old_last;
        kernfs_node *other = dir(top, "other");
        ASSERT_EQ(kernfs_ino(other), old_last);
        for (int i = 0; i < 3; i++)
            kernfs_put(f[i]);
        kernfs_put(d);
        kernfs_remove(d);
        EXPECT_EQ(kernfs_find_and_get_node_by_id(root, other->id), other);
        kernfs_put(other);
        for (unsigned i = 0; i < c.kept; i++)
            EXPECT_EQ(idr_find(&root->ino_idr, c.next_id + i), nullptr) << i;
        if (anchor) {
            EXPECT_EQ(kernfs_find_and_get_node_by_id(root, anchor->id), anchor);
            kernfs_put(anchor);
            kernfs_remove(anchor);
        }
        kernfs_remove(other);
    }
}
