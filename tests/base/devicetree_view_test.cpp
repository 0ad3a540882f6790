// The device tree's sysfs view under /sys/firmware/devicetree/base: attaching a tree gives a
// directory per node and a file per property holding the bytes libfdt reads from the blob;
// duplicate sibling names get "#1" with the warning; "security-" properties are owner-only
// with size 0; property changes follow; detaching leaves nothing behind.
#include "tests/base/driver_core_env.h"

#include "tests/base/console_tree.h"
#include "tests/shared/printk_capture.h"

#include <functional>

#include <vorel/of.h>

using namespace vorel;
using namespace dcore_test;

namespace {

std::vector<char> view_blob()
{
    blob_writer w;
    w.begin("");
    w.str("compatible", "test,view");
    w.raw("security-key", "\x01\x02\x03", 3);
    w.begin("bus@1000");
    w.cells("reg", {0x1000, 0x100});
    w.begin("dev@1");
    w.raw("empty", "", 0);
    w.end();
    w.end();
    w.begin("bus@1000");
    w.str("status", "disabled");
    w.end();
    w.end();
    return w.finish();
}

void pre_order(device_node *np, const std::function<void(device_node *)> &fn)
{
    fn(np);
    for (device_node *c = np->child; c; c = c->sibling)
        pre_order(c, fn);
}

void detach_all(device_node *np)
{
    for (device_node *c = np->child; c; c = c->sibling)
        detach_all(c);
    __of_detach_node_sysfs(np);
}

struct file_info {
    umode_t mode;
    loff_t size;
};

bool stat_file(const std::string &path, file_info *fi)
{
    kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path.c_str(), nullptr);
    if (!kn)
        return false;
    *fi = {umode_t(kn->mode & 0777), kn->attr.size};
    kernfs_put(kn);
    return true;
}

} // namespace

TEST(devicetree_view, files_hold_the_blobs_bytes_and_duplicates_are_renamed)
{
    run([] {
        ASSERT_TRUE(of_kset);
        ASSERT_TRUE(in_sysfs("firmware/devicetree"));
        small_tree t(view_blob());
        ASSERT_TRUE(t.root);
        test_log::clear();
        pre_order(t.root, [](device_node *np) { EXPECT_EQ(__of_attach_node_sysfs(np), 0) << np->full_name; });
        // The booted kernel's own tree is "base" when it has one; this one's root is then
        // "base#1" with the warning.
        const std::string root_name = kobject_name(&t.root->kobj);
        const std::string base = "firmware/devicetree/" + root_name;
        if (of_root)
            EXPECT_EQ(root_name, "base#1");
        EXPECT_NE(test_log::plain().find("Duplicate name in " + root_name + ", renamed to \"bus@1000#1\"\n"),
                  std::string::npos)
            << test_log::plain();

        // Every property of the blob against libfdt's own reading; directories by path.
        const void *blob = t.blob.data();
        const struct {
            const char *fdt_path, *dir;
        } nodes[] = {
            {"/", ""},
            {"/bus@1000", "/bus@1000"},
            {"/bus@1000/dev@1", "/bus@1000/dev@1"},
        };
        for (auto &n : nodes) {
            int off = fdt_path_offset(blob, n.fdt_path);
            ASSERT_GE(off, 0) << n.fdt_path;
            for (int p = fdt_first_property_offset(blob, off); p >= 0; p = fdt_next_property_offset(blob, p)) {
                const char *name;
                int len;
                const char *val = static_cast<const char *>(fdt_getprop_by_offset(blob, p, &name, &len));
                std::string path = base + n.dir + "/" + name, text;
                bool secure = std::string(name).rfind("security-", 0) == 0;
                file_info fi;
                ASSERT_TRUE(stat_file(path, &fi)) << path;
                EXPECT_EQ(fi.mode, secure ? 0400 : 0444) << path;
                EXPECT_EQ(fi.size, secure ? 0 : len) << path;
                ASSERT_EQ(read_file(path, &text), len) << path;
                EXPECT_EQ(text, std::string(val, size_t(len))) << path;
            }
        }
        // The second "bus@1000" (the later sibling in the blob) is the renamed one.
        std::string text;
        EXPECT_EQ(read_file(base + "/bus@1000#1/status", &text), 9);
        EXPECT_EQ(text, std::string("disabled", 9));
        EXPECT_FALSE(in_sysfs(base + "/bus@1000/status"));
        EXPECT_EQ(read_file(base + "/bus@1000/dev@1/name", &text), 4);
        EXPECT_EQ(text, std::string("dev", 4));

        // Changes of the attached tree: added, updated and removed files.
        device_node *dev = t.node("/bus@1000/dev@1");
        ASSERT_TRUE(dev);
        static char v1[] = "one", v2[] = "second";
        static property added = {.name = "label", .length = sizeof(v1), .value = v1};
        static property updated = {.name = "label", .length = sizeof(v2), .value = v2};
        ASSERT_EQ(of_add_property(dev, &added), 0);
        EXPECT_EQ(read_file(base + "/bus@1000/dev@1/label", &text), 4);
        EXPECT_EQ(of_add_property(dev, &added), -EEXIST);
        ASSERT_EQ(of_update_property(dev, &updated), 0);
        EXPECT_EQ(read_file(base + "/bus@1000/dev@1/label", &text), 7);
        EXPECT_EQ(text, std::string("second", 7));
        EXPECT_FALSE(added.attr.attr.name);
        ASSERT_EQ(of_remove_property(dev, &updated), 0);
        EXPECT_FALSE(in_sysfs(base + "/bus@1000/dev@1/label"));
        EXPECT_FALSE(updated.attr.attr.name);

        detach_all(t.root);
        EXPECT_FALSE(in_sysfs(base));
        EXPECT_EQ(in_sysfs("firmware/devicetree/base"), of_root != nullptr);
        EXPECT_FALSE(of_node_is_attached(t.root));
        // A detached node takes no files.
        EXPECT_EQ(__of_add_property_sysfs(dev, &added), 0);
        EXPECT_FALSE(added.attr.attr.name);
    });
}
