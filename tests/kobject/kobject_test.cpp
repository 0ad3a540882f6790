// Kobjects and ksets: names and their directories, adding and its failures, the automatic
// "remove" uevent, paths, renames, the namespace type table, lookups in a kset, and the
// release of a long chain of ancestors by one put.
#include "tests/kobject/kobject_env.h"

#include <vorel/errno.h>
#include <vorel/kernfs.h>
#include <vorel/string.h>

using namespace vorel;
using namespace kobject_test;

TEST_F(kobject_env, names_become_directories_with_a_slash_turned_into_an_exclamation_mark)
{
    struct name_case {
        const char *fmt, *arg; // a null format keeps the name set before
        const char *preset;
        const char *want;
    };
    static constexpr name_case cases[] = {
        {"%s", "a/b", nullptr, "a!b"},
        {"%s", "x//y/", nullptr, "x!!y!"},
        {"plain", nullptr, nullptr, "plain"},
        {nullptr, nullptr, "keep", "keep"},
    };
    for (auto &c : cases) {
        kobject *k = new_kobject();
        // Setting kset before the add is what turns the null parent into the kset's own kobject.
        // Without it the directory would land directly under the sysfs root.
        k->kset = set;
        if (c.preset)
            ASSERT_EQ(kobject_set_name(k, "%s", c.preset), 0);
        int err = c.fmt ? kobject_add(k, nullptr, c.fmt, c.arg) : kobject_add(k, nullptr, nullptr);
        ASSERT_EQ(err, 0) << c.want;
        EXPECT_STREQ(kobject_name(k), c.want);
        EXPECT_STREQ(k->dir->name, c.want);
        EXPECT_TRUE(in_sysfs(name + "/" + c.want)) << "a member without a parent lives in the kset's directory";
        EXPECT_EQ(k->parent, &set->kobj);
        // Drops the reference from kobject_init, which is the last one, so k is freed here and the
        // check after it uses just the expected name.
        kobject_put(k);
        EXPECT_FALSE(in_sysfs(name + "/" + c.want));
    }
    EXPECT_EQ(released.size(), std::size(cases));
}

TEST_F(kobject_env, a_duplicate_name_fails_with_eexist_and_leaves_nothing_behind)
{
    kobject *parent = member("parent");
    kobject *first = member("dup", parent);
    // Both baselines are read after first is added, because first holds references of its own on
    // the parent and on the kset.
    unsigned parent_refs = refcount_read(&parent->refcount);
    unsigned kset_refs = refcount_read(&set->kobj.refcount);
    test_log::clear();

    int err = 0;
    kobject *second = member("dup", parent, &err);
    EXPECT_EQ(err, -EEXIST);
    EXPECT_NE(test_log::plain().find("kobject: kobject_add_internal failed for dup with -EEXIST, don't try to "
                                     "register things with the same name in the same directory.\n"),
              std::string::npos)
        << test_log::plain();
    EXPECT_TRUE(list_empty(&second->kset_links)) << "left out of its kset";
    EXPECT_EQ(second->parent, nullptr);
    EXPECT_EQ(refcount_read(&parent->refcount), parent_refs) << "no parent reference kept";
    EXPECT_EQ(refcount_read(&set->kobj.refcount), kset_refs) << "no kset reference kept";
    EXPECT_FALSE(second->in_sysfs);
    kobject_put(second);
    EXPECT_EQ(released, std::vector<const kobject *>{second}) << "one put frees it";

    kobject_put(first);
    kobject_put(parent);
}

TEST_F(kobject_env, the_last_put_sends_one_remove_after_add_and_none_after_kobject_del)
{
    // member adds a kobject without announcing it, so the add event has to be sent by hand.
    // Without that event the last put stays silent, as the quiet member at the end shows.
    kobject *a = member("a");
    kobject *b = member("b");
    EXPECT_EQ(kobject_uevent(a, KOBJ_ADD), 0);
    EXPECT_EQ(kobject_uevent(b, KOBJ_ADD), 0);
    EXPECT_TRUE(a->add_uevent_sent);
    events.clear();

    kobject_put(a);
    EXPECT_EQ(count_actions("remove"), 1);
    ASSERT_EQ(events.size(), 1u);
    // The ACTION entry is at index 0, so the path and the subsystem follow at 1 and 2.
    // recording_ops supplies no name callback, and the subsystem is the kset's name.
    EXPECT_EQ(events[0].vars[1], "DEVPATH=/" + name + "/a");
    EXPECT_EQ(events[0].vars[2], "SUBSYSTEM=" + name);

    events.clear();
    kobject_del(b);
    EXPECT_EQ(count_actions("remove"), 1) << "kobject_del sends it";
    EXPECT_FALSE(in_sysfs(name + "/b"));
    EXPECT_EQ(released.size(), 1u) << "deleted, still referenced";
    kobject_put(b);
    EXPECT_EQ(count_actions("remove"), 1) << "no second remove";
    EXPECT_EQ(released.size(), 2u);

    // A kobject that never announced itself leaves silently.
    events.clear();
    kobject_put(member("quiet"));
    EXPECT_TRUE(events.empty());
}

TEST_F(kobject_env, paths_climb_to_the_top_and_a_nameless_ancestor_gives_none)
{
    kobject *devices = new_kobject();
    // Skipping two characters drops the "k_" prefix of name: "k_t" would give "devices_t", the
    // same text the expected child path builds with substr(2).
    ASSERT_EQ(kobject_add(devices, nullptr, "devices_%s", name.c_str() + 2), 0);
    // A top-level kobject named "devices": its path is 9 zeroed bytes, "/devices" and a NUL.
    kobject top{};
    top.name = "devices";
    char *path = kobject_get_path(&top, GFP_KERNEL);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path, 9), std::string("/devices\0", 9));
    kfree(path);

    // The child belongs to the recording kset but has devices as its parent. The path follows the
    // parent pointers, so the kset's name does not appear in it.
    kobject *child = member("child", devices);
    path = kobject_get_path(child, GFP_KERNEL);
    EXPECT_STREQ(path, ("/devices_" + name.substr(2) + "/child").c_str());
    kfree(path);

    // These stack objects are never initialised or counted. Building a path needs just their names
    // and parent pointers, and they must not be handed to kobject_put.
    kobject nameless{}, below{};
    below.name = "below";
    below.parent = &nameless;
    EXPECT_EQ(kobject_get_path(&below, GFP_KERNEL), nullptr);

    kobject_put(child);
    kobject_put(devices);
}

TEST_F(kobject_env, renames_need_a_parent_and_moves_announce_the_old_path)
{
    kobject *orphan = new_kobject();
    ASSERT_EQ(kobject_add(orphan, nullptr, "orphan_%s", name.c_str()), 0);
    std::string before = kobject_name(orphan);
    EXPECT_EQ(kobject_rename(orphan, "other"), -EINVAL);
    EXPECT_EQ(kobject_name(orphan), before);
    EXPECT_TRUE(in_sysfs(before));
    kobject_put(orphan);

    kobject *a = member("a");
    kobject *b = member("b");
    events.clear();
    ASSERT_EQ(kobject_rename(a, "renamed"), 0);
    EXPECT_STREQ(kobject_name(a), "renamed");
    EXPECT_TRUE(in_sysfs(name + "/renamed"));
    EXPECT_FALSE(in_sysfs(name + "/a"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "move");
    // DEVPATH_OLD comes after ACTION, DEVPATH and SUBSYSTEM, hence index 3. The move event is sent
    // even though no add was ever announced for this kobject.
    EXPECT_EQ(events[0].vars[3], "DEVPATH_OLD=/" + name + "/a");
    EXPECT_EQ(kobject_rename(a, "b"), -EEXIST);
    EXPECT_STREQ(kobject_name(a), "renamed");

    events.clear();
    ASSERT_EQ(kobject_move(a, b), 0);
    EXPECT_EQ(a->parent, b);
    EXPECT_TRUE(in_sysfs(name + "/b/renamed"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].vars[1], "DEVPATH=/" + name + "/b/renamed");
    EXPECT_EQ(events[0].vars[3], "DEVPATH_OLD=/" + name + "/renamed");
    kobject_put(a);
    kobject_put(b);
}

TEST_F(kobject_env, only_the_network_namespace_type_registers_and_only_once)
{
    static const kobj_ns_type_ops none_ops = {.type = KOBJ_NS_TYPE_NONE};
    static const kobj_ns_type_ops bad_ops = {.type = KOBJ_NS_TYPES};
    static const kobj_ns_type_ops net_ops = {.type = KOBJ_NS_TYPE_NET, .current_may_mount = [] { return false; }};
    EXPECT_EQ(kobj_ns_type_register(&none_ops), -EINVAL);
    EXPECT_EQ(kobj_ns_type_register(&bad_ops), -EINVAL);
    // With no type registered the answer is yes. Once net_ops is registered its callback returns
    // false, and the changed answer shows that the callback is consulted. The test depends on
    // nothing having registered the network type earlier in the same kernel, since registration is
    // refused the second time.
    EXPECT_TRUE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET)) << "unregistered";
    EXPECT_FALSE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
    EXPECT_EQ(kobj_ns_type_register(&net_ops), 0);
    EXPECT_TRUE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
    EXPECT_FALSE(kobj_ns_type_registered(KOBJ_NS_TYPE_NONE));
    EXPECT_FALSE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET));
    EXPECT_EQ(kobj_ns_type_register(&net_ops), -EBUSY);
}

TEST_F(kobject_env, kset_find_obj_skips_a_member_whose_count_reached_zero)
{
    kobject *a = member("a");
    // The lookup returns the member with a reference added, so a successful find has to be paired
    // with a put.
    kobject *found = kset_find_obj(set, "a");
    EXPECT_EQ(found, a);
    kobject_put(found);
    EXPECT_EQ(kset_find_obj(set, "none"), nullptr);

    refcount_set(&a->refcount, 0); // dying: its last put is under way
    EXPECT_EQ(kset_find_obj(set, "a"), nullptr);
    // Back to 1, so that the put below is an ordinary last put that unlinks and frees the member.
    // Dropping from zero would underflow the count.
    refcount_set(&a->refcount, 1);
    kobject_put(a);
    EXPECT_EQ(kset_find_obj(set, "a"), nullptr);
}

TEST_F(kobject_env, uninitialised_and_kindless_kobjects_are_reported)
{
    // This kobject lives on the stack while the release of heap_ktype calls kfree, so its count
    // must never fall to zero. The test therefore never puts it.
    kobject k{};
    warn_capture w;
    EXPECT_EQ(kobject_add(&k, nullptr, "x"), -EINVAL);
    EXPECT_NE(test_log::plain().find("tried to add an uninitialized object, something is seriously wrong.\n"),
              std::string::npos);
    kobject_init(&k, nullptr);
    EXPECT_NE(test_log::plain().find("): must have a ktype to be initialized properly!\n"), std::string::npos);
    EXPECT_FALSE(k.initialized) << "left alone";
    kobject_init(&k, &heap_ktype);
    test_log::clear();
    kobject_init(&k, &heap_ktype);
    EXPECT_NE(test_log::plain().find("tried to init an initialized object, something is seriously wrong.\n"),
              std::string::npos);
    EXPECT_EQ(kobject_add(nullptr, nullptr, "x"), -EINVAL);
    EXPECT_EQ(kset_register(nullptr), -EINVAL);
    // The empty name makes the add fail with -EINVAL, logged as -22, and the caller gets null
    // rather than a kobject that was never added.
    EXPECT_EQ(kobject_create_and_add("", nullptr), nullptr);
    EXPECT_NE(test_log::plain().find("kobject: kobject_create_and_add: kobject_add error: -22\n"), std::string::npos)
        << test_log::plain();
}

TEST_F(kobject_env, one_put_releases_a_chain_of_ten_thousand_ancestors_without_recursion)
{
    constexpr int depth = 10000;
    kobject *top = new_kobject();
    ASSERT_EQ(kobject_add(top, nullptr, "chain_%s", name.c_str()), 0);
    kobject *k = top;
    // In the first round k is top, and null is put instead, so top keeps its initial reference
    // until after the loop. Later parents go from 2 references to 1, the one their child holds.
    for (int i = 1; i < depth; i++) {
        kobject *child = new_kobject();
        // The repeated name "c" causes no clash, because each child gets its directory inside that
        // of a different parent.
        ASSERT_EQ(kobject_add(child, k, "c"), 0) << i;
        // Only the child's parent reference keeps the parent alive.
        kobject_put(k == top ? nullptr : k);
        k = child;
    }
    kobject_put(top);
    EXPECT_TRUE(released.empty());
    // Frees the leaf, which gives up its reference on its parent, and so on up through 10000
    // kobjects to top. The release order is therefore leaf first and top last; a recursive release
    // would nest that deep on the stack.
    kobject_put(k);
    EXPECT_EQ(released.size(), size_t(depth));
    EXPECT_EQ(released.front(), k);
    EXPECT_EQ(released.back(), top);
}

TEST_F(kobject_env, a_kset_that_fails_to_register_is_freed_and_a_move_without_parent_goes_to_the_kset)
{
    // A second kset of the same name under the same parent fails and leaves the first alone.
    kset *twin = kset_create_and_add(name.c_str(), nullptr, nullptr);
    EXPECT_EQ(twin, nullptr);
    EXPECT_TRUE(in_sysfs(name));

    kobject *a = member("a");
    kobject *b = member("b", a);
    EXPECT_TRUE(in_sysfs(name + "/a/b"));
    ASSERT_EQ(kobject_move(b, nullptr), 0);
    EXPECT_EQ(b->parent, &set->kobj) << "a kset member without a new parent moves to its kset";
    EXPECT_TRUE(in_sysfs(name + "/b"));
    EXPECT_FALSE(in_sysfs(name + "/a/b"));
    EXPECT_EQ(refcount_read(&a->refcount), 1u) << "the old parent's reference went with the move";

    EXPECT_EQ(kobject_get_unless_zero(nullptr), nullptr);
    // Raises the count of a from 1 to 2, which is why it is put twice below: the first put undoes
    // this one and the second frees a.
    EXPECT_EQ(kobject_get_unless_zero(a), a);
    kobject_put(a);
    kobject_put(a);
    kobject_put(b);
    EXPECT_EQ(released.size(), 2u);
}
