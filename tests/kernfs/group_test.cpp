// sysfs attribute groups: visibility of the whole group through index 0 across updates,
// permission masking, the preallocated variant, undoing a partial creation (also of the new
// directory), arrays of groups, merging, links in groups and owners.
#include "tests/kernfs/sysfs_env.h"

#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>

using namespace vorel;
using namespace kernfs_test;

namespace {

// Each attribute reads back the same "v\n", so a successful read shows that the file exists and
// reaches its show callback, not which attribute answered.
vorel::ssize_t show_name(kobject *, char *buf) { return vorel::ssize_t(sysfs_emit(buf, "v\n")); }

test_attribute a0{{"a0", 0444}, show_name};
test_attribute a1{{"a1", 0644}, show_name};
// 0666 has one bit outside 0664, the write bit for others. Creating a group strips it while
// merging keeps it, so the tests below expect different modes for this one attribute.
test_attribute a2{{"a2", 0666}, show_name};
sysfs_attribute *three[] = {&a0.attr, &a1.attr, &a2.attr, nullptr};

// Read by is_visible() whenever a group is created or updated, so a test has to set it before that
// call; changing it alone does nothing to existing files.
umode_t visible_mode;
// Only index 0 follows visible_mode; the others are fixed at 0444, so a1 and a2 stay visible
// unless index 0 hides the whole group.
umode_t is_visible(kobject *, sysfs_attribute *, int i) { return i == 0 ? visible_mode : 0444; }

} // namespace

TEST_F(sysfs_env, a_named_group_appears_and_disappears_with_its_first_attributes_visibility)
{
    const attribute_group grp = {.name = "grp", .is_visible = is_visible, .attrs = three};
    // Comparing the whole tree as text with this snapshot also catches a leftover empty directory,
    // which checks on single files would miss.
    const std::string before = sys_tree();
    visible_mode = SYSFS_GROUP_INVISIBLE;
    ASSERT_EQ(sysfs_create_group(&obj, &grp), 0);
    EXPECT_EQ(sys_tree(), before) << "no directory";

    visible_mode = 0644;
    // The earlier create returned 0 without making a directory, so this update has to make both
    // the directory and the files.
    ASSERT_EQ(sysfs_update_group(&obj, &grp), 0);
    EXPECT_EQ(read(name + "/grp/a0"), "v\n");
    EXPECT_EQ(read(name + "/grp/a2"), "v\n");
    kernfs_node *kn = kernfs_walk_and_get_ns(obj.dir, "grp/a0", nullptr);
    ASSERT_NE(kn, nullptr);
    // a0 declares 0444, so 0644 here can only have come from is_visible().
    EXPECT_EQ(kn->mode, S_IFREG | 0644) << "the callback's mode";
    kernfs_put(kn);
    kernfs_node *d = kernfs_find_and_get(obj.dir, "grp");
    EXPECT_EQ(d->mode, S_IFDIR | 0755);
    kernfs_put(d);

    visible_mode = SYSFS_GROUP_INVISIBLE;
    ASSERT_EQ(sysfs_update_group(&obj, &grp), 0);
    EXPECT_EQ(sys_tree(), before) << "the directory went with the group";

    // Index 0 hidden (mode 0) hides only that file.
    visible_mode = 0;
    // The previous update took the directory away, so the group is created afresh instead of
    // updated.
    ASSERT_EQ(sysfs_create_group(&obj, &grp), 0);
    EXPECT_FALSE(exists(obj.dir, "grp/a0"));
    EXPECT_EQ(read(name + "/grp/a1"), "v\n");
    // a0 was never made this time; removing the group must cope with the absent file and still
    // take the directory.
    sysfs_remove_group(&obj, &grp);
    EXPECT_EQ(sys_tree(), before);
}

TEST_F(sysfs_env, group_files_lose_bits_outside_0664_and_keep_the_prealloc_bit)
{
    test_attribute pre{{"pre", SYSFS_PREALLOC | 0444}, show_name};
    test_attribute exec{{"exec", 0755}, show_name};
    sysfs_attribute *attrs[] = {&a2.attr, &pre.attr, &exec.attr, nullptr};
    // Without a name the files go straight into obj's own directory, which is why the lookups
    // below start at obj.dir with bare names.
    const attribute_group grp = {.attrs = attrs};
    // Empties the log so that the messages searched for below come from this creation.
    test_log::clear();
    ASSERT_EQ(sysfs_create_group(&obj, &grp), 0);
    EXPECT_NE(test_log::plain().find("Attribute a2: Invalid permissions 0666"), std::string::npos) << test_log::plain();
    EXPECT_NE(test_log::plain().find("Attribute exec: Invalid permissions 0755"), std::string::npos);
    struct {
        const char *name;
        umode_t mode;
        bool prealloc;
    } want[] = {{"a2", 0664, false}, {"pre", 0444, true}, {"exec", 0644, false}};
    for (auto &w : want) {
        kernfs_node *kn = kernfs_find_and_get(obj.dir, w.name);
        ASSERT_NE(kn, nullptr) << w.name;
        EXPECT_EQ(kn->mode, S_IFREG | w.mode) << w.name;
        EXPECT_EQ(kn->attr.ops->prealloc, w.prealloc) << w.name;
        kernfs_put(kn);
    }
    EXPECT_EQ(read(name + "/pre"), "v\n");
    sysfs_remove_group(&obj, &grp);
    EXPECT_FALSE(exists(obj.dir, "pre"));
}

TEST_F(sysfs_env, a_group_whose_third_file_fails_leaves_nothing_behind)
{
    // The third file's name repeats the first's: creating it fails with -EEXIST.
    test_attribute clash{{"a0", 0444}, show_name};
    // The clash comes last so that a0 and a1 already exist when the creation fails and there is
    // something to undo.
    sysfs_attribute *attrs[] = {&a0.attr, &a1.attr, &clash.attr, nullptr};
    const attribute_group named = {.name = "newdir", .attrs = attrs};
    const attribute_group unnamed = {.attrs = attrs};
    const std::string before = sys_tree();
    test_log::clear();
    EXPECT_EQ(sysfs_create_group(&obj, &named), -EEXIST);
    EXPECT_EQ(sys_tree(), before) << "the new directory went with its files";
    // Here the directory is obj's own and was there before, so the undo must remove a0 and a1 but
    // leave the directory.
    EXPECT_EQ(sysfs_create_group(&obj, &unnamed), -EEXIST);
    EXPECT_EQ(sys_tree(), before);
    EXPECT_NE(test_log::plain().find("cannot create duplicate filename '/" + name + "/newdir/a0'"),
              std::string::npos);
}

TEST_F(sysfs_env, arrays_of_groups_undo_earlier_groups_and_empty_groups_create_nothing)
{
    sysfs_attribute *first_attrs[] = {&a1.attr, nullptr};
    sysfs_attribute *second_attrs[] = {&a0.attr, nullptr};
    const attribute_group first = {.name = "first", .attrs = first_attrs};
    // Shares only the directory name with first, not a file name, so the -EEXIST below comes from
    // the directory and not from a duplicate file.
    const attribute_group again = {.name = "first", .attrs = second_attrs};
    const attribute_group second = {.attrs = second_attrs};
    const std::string before = sys_tree();

    // The second group's directory exists already (the first made it).
    const attribute_group *bad[] = {&first, &again, nullptr};
    EXPECT_EQ(sysfs_create_groups(&obj, bad), -EEXIST);
    EXPECT_EQ(sys_tree(), before) << "the first group was removed again";

    const attribute_group *good[] = {&first, &second, nullptr};
    ASSERT_EQ(sysfs_create_groups(&obj, good), 0);
    EXPECT_EQ(read(name + "/first/a1"), "v\n");
    EXPECT_EQ(read(name + "/a0"), "v\n");
    // Unlike a create, an update accepts that the "first" directory and the files already exist.
    ASSERT_EQ(sysfs_update_groups(&obj, good), 0);
    EXPECT_EQ(read(name + "/first/a1"), "v\n");
    sysfs_remove_groups(&obj, good);
    EXPECT_EQ(sys_tree(), before);

    // No attribute list at all: creation succeeds and does not even make the named directory.
    const attribute_group empty_named = {.name = "nothing"};
    const attribute_group empty = {};
    EXPECT_EQ(sysfs_create_group(&obj, &empty_named), 0);
    EXPECT_EQ(sysfs_create_group(&obj, &empty), 0);
    EXPECT_EQ(sysfs_create_groups(&obj, nullptr), 0);
    EXPECT_EQ(sys_tree(), before);
    sysfs_remove_groups(&obj, nullptr);

    warn_capture w;
    // Value-initialized, so its dir is null, as for a kobject that was never added.
    kobject nodir{};
    EXPECT_EQ(sysfs_create_group(&nodir, &first), -EINVAL);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(sysfs_update_group(&nodir, &first), -EINVAL);
    // The trap count is cumulative: still 1 means the update added none to the one from the
    // create.
    EXPECT_EQ(w.traps, 1) << "an update of a kobject without directory does not warn";
}

TEST_F(sysfs_env, merging_needs_the_group_directory_and_unmerging_removes_only_the_merged_files)
{
    sysfs_attribute *base_attrs[] = {&a0.attr, nullptr};
    const attribute_group base = {.name = "power", .attrs = base_attrs};
    sysfs_attribute *extra_attrs[] = {&a1.attr, &a2.attr, nullptr};
    const attribute_group extra = {.name = "power", .attrs = extra_attrs};
    const attribute_group elsewhere = {.name = "missing", .attrs = extra_attrs};

    // Runs before base is created; merging does not make a missing directory itself.
    EXPECT_EQ(sysfs_merge_group(&obj, &elsewhere), -ENOENT);
    ASSERT_EQ(sysfs_create_group(&obj, &base), 0);
    ASSERT_EQ(sysfs_merge_group(&obj, &extra), 0);
    kernfs_node *kn = kernfs_walk_and_get_ns(obj.dir, "power/a2", nullptr);
    ASSERT_NE(kn, nullptr);
    EXPECT_EQ(kn->mode, S_IFREG | 0666) << "merged files keep their own mode";
    kernfs_put(kn);
    // A failing merge removes only what it made: "a3" goes, the group's own "a0" stays.
    test_attribute a3{{"a3", 0444}, show_name};
    // a3 comes first so that one file has been made by the time a0 collides with the group's own
    // file.
    sysfs_attribute *clashing[] = {&a3.attr, &a0.attr, nullptr};
    const attribute_group clash = {.name = "power", .attrs = clashing};
    EXPECT_EQ(sysfs_merge_group(&obj, &clash), -EEXIST);
    EXPECT_FALSE(exists(obj.dir, "power/a3"));
    EXPECT_TRUE(exists(obj.dir, "power/a0"));
    // Takes out a1 and a2, the files listed in extra; a0 belongs to base and must survive.
    sysfs_unmerge_group(&obj, &extra);
    EXPECT_FALSE(exists(obj.dir, "power/a1"));
    EXPECT_TRUE(exists(obj.dir, "power/a0"));

    kobject &t = local();
    // Gives t a directory of its own, which serves as the link target here and holds "inner"
    // further down.
    add(&t, "target", &obj, &forward_ktype);
    EXPECT_EQ(sysfs_add_link_to_group(&obj, "missing", &t, "l"), -ENOENT);
    ASSERT_EQ(sysfs_add_link_to_group(&obj, "power", &t, "l"), 0);
    EXPECT_EQ(kernfs_type(kernfs_walk_and_get_ns(obj.dir, "power/l", nullptr)), KERNFS_LINK);
    sysfs_remove_link_from_group(&obj, "power", "l");
    EXPECT_FALSE(exists(obj.dir, "power/l"));

    // A link in obj's directory to an entry inside the target's directory.
    test_attribute inner{{"inner", 0444}, show_name};
    ASSERT_EQ(sysfs_create_file(&t, &inner.attr), 0);
    EXPECT_EQ(compat_only_sysfs_link_entry_to_kobj(&obj, &t, "nope", nullptr), -ENOENT);
    // With a null link name the link takes the entry's name, so it is found as "inner" in obj's
    // directory.
    ASSERT_EQ(compat_only_sysfs_link_entry_to_kobj(&obj, &t, "inner", nullptr), 0);
    kernfs_node *l = kernfs_find_and_get(obj.dir, "inner");
    ASSERT_NE(l, nullptr);
    // The target's parent being t.dir shows that the link points at the entry itself and not at
    // t's directory.
    EXPECT_EQ(l->symlink.target_kn->parent, t.dir);
    kernfs_put(l);

    // Owners of a group's directory and its visible files.
    ASSERT_EQ(sysfs_group_change_owner(&obj, &base, 42, 43), 0);
    kernfs_node *pw = kernfs_find_and_get(obj.dir, "power");
    EXPECT_EQ(pw->iattr->ia_uid, 42u);
    kernfs_put(pw);
    kernfs_node *f = kernfs_walk_and_get_ns(obj.dir, "power/a0", nullptr);
    EXPECT_EQ(f->iattr->ia_gid, 43u);
    kernfs_put(f);
    // No "missing" directory was ever made, since the merge and the link into it were both
    // refused.
    EXPECT_EQ(sysfs_group_change_owner(&obj, &elsewhere, 1, 1), -ENOENT);
}
