// The firmware-node calls: the generic layer's dispatch and secondary-node fallbacks over a
// provider table of the test's own, and software nodes registered on the booted driver core
// (typed reads, references, names, refusals, /sys/kernel/software_nodes and device links).
#include <gtest/gtest.h>

#include <string>

#include "driver_core_env.h"

#include <vorel/fwnode.h>
#include <vorel/property.h>

using namespace vorel;
using namespace dcore_test;

namespace {

// A provider whose nodes hold u32 properties and one string; a node named "nope" lacks the
// integer slot.
struct fake_node {
    // The handle given to the generic layer; fake() gets from it back to the node around it.
    fwnode_handle fw;
    const char *name;
    struct {
        // A null key marks an unused entry, which the lookup skips, so a node with one property
        // can leave the other as {}.
        const char *key;
        u32 value;
    } props[2];
    const char *phy = nullptr;
    int irq = 0;
};

// Valid only for a handle embedded in a fake_node. The provider calls receive const handles, hence
// the cast before container_of.
fake_node *fake(const fwnode_handle *f) { return container_of(const_cast<fwnode_handle *>(f), fake_node, fw); }

// Handles single u32 values only and ignores size and n, so callers must ask for one u32.
int fake_read_int(const fwnode_handle *f, const char *name, unsigned size, void *val, size_t n)
{
    for (const auto &p : fake(f)->props) {
        if (!p.key || std::string(p.key) != name)
            continue;
        // A null val asks for the number of elements, which is 1, and stores nothing; a real read
        // returns 0.
        if (val)
            *static_cast<u32 *>(val) = p.value;
        return val ? 0 : 1;
    }
    // The code for a missing property, and the one on which the generic layer goes on to the
    // secondary node.
    return -EINVAL;
}

int fake_read_strings(const fwnode_handle *f, const char *name, const char **val, size_t n)
{
    // Any name but "phy-mode" is missing, and so is "phy-mode" itself on a node whose phy is null.
    if (std::string(name) != "phy-mode" || !fake(f)->phy)
        return -EINVAL;
    if (val && n)
        val[0] = fake(f)->phy;
    // On success this is the number of strings, unlike the integer read, which returns 0.
    return 1;
}

const char *fake_name(const fwnode_handle *f) { return fake(f)->name; }
int fake_irq(const fwnode_handle *f, unsigned) { return fake(f)->irq; }

// Slots not named here are null. The tests rely on that as much as on the filled ones.
const fwnode_operations full_ops = {.property_read_int_array = fake_read_int,
                                    .property_read_string_array = fake_read_strings,
                                    .get_name = fake_name,
                                    .irq_get = fake_irq};
// With no read or interrupt slot, calls on such a node give -ENXIO rather than the -EINVAL of a
// missing property.
const fwnode_operations bare_ops = {.get_name = fake_name};

void init(fake_node *n, const fwnode_operations *ops)
{
    fwnode_init(&n->fw, ops);
}

} // namespace

TEST(fwnode, integer_reads_fall_back_to_the_secondary_only_for_a_missing_property)
{
    // Each of the two full nodes has a property the other lacks, so the value read tells which
    // node answered: 1 for the primary, 2 for the secondary.
    fake_node primary{.name = "p", .props = {{"a", 1}, {}}}, secondary{.name = "s", .props = {{"b", 2}, {}}},
        bare{.name = "nope"};
    init(&primary, &full_ops);
    init(&secondary, &full_ops);
    init(&bare, &bare_ops);
    u32 v = 0;
    struct {
        fwnode_handle *node;
        fwnode_handle *sec;
        const char *prop;
        int want;
        u32 value;
    } cases[] = {
        {&primary.fw, &secondary.fw, "a", 0, 1},   // the primary answers
        {&primary.fw, &secondary.fw, "b", 0, 2},   // only the secondary has it
        {&primary.fw, &secondary.fw, "c", -EINVAL, 0}, // neither: the secondary's -EINVAL
        {&primary.fw, nullptr, "b", -EINVAL, 0},   // no secondary
        {&primary.fw, &bare.fw, "b", -ENXIO, 0},   // a secondary without the slot
        {&bare.fw, &secondary.fw, "b", -ENXIO, 0}, // a primary without the slot: no fallback
        {static_cast<fwnode_handle *>(ERR_PTR(-ENODEV)), nullptr, "a", -EINVAL, 0},
    };
    // The rows share the same nodes, so the secondary is set anew for each one, null included.
    for (auto &c : cases) {
        // The last row's node is an error pointer and must not be dereferenced to set a secondary.
        if (!IS_ERR(c.node))
            c.node->secondary = c.sec;
        // Cleared each time, so that the value 0 expected with an error shows that a failed read
        // stored nothing.
        v = 0;
        EXPECT_EQ(fwnode_property_read_u32(c.node, c.prop, &v), c.want) << c.prop;
        EXPECT_EQ(v, c.value) << c.prop;
    }
    // A secondary marked by the device core (an error pointer) counts as none.
    primary.fw.secondary = static_cast<fwnode_handle *>(ERR_PTR(-ENODEV));
    // The second row found "b" through the secondary; with the error pointer in its place the
    // primary's own -EINVAL comes back.
    EXPECT_EQ(fwnode_property_read_u32(&primary.fw, "b", &v), -EINVAL);
}

TEST(fwnode, names_phy_modes_and_interrupts)
{
    fake_node port{.name = "port@1", .phy = "RGMII-ID", .irq = 0}, other{.name = "x", .phy = "bogus", .irq = 7};
    init(&port, &full_ops);
    init(&other, &full_ops);
    // The part before "@" has to match as a whole: "port" fits "port@1", while the shorter "por"
    // and the longer "port@" do not.
    EXPECT_TRUE(fwnode_name_eq(&port.fw, "port"));
    EXPECT_FALSE(fwnode_name_eq(&port.fw, "por"));
    EXPECT_FALSE(fwnode_name_eq(&port.fw, "port@"));
    // The upper-case spelling in the node is still recognised as a mode; a string that names no
    // mode gives -ENODEV below.
    EXPECT_EQ(fwnode_get_phy_mode(&port.fw), 10);
    EXPECT_EQ(fwnode_get_phy_mode(&other.fw), -ENODEV);
    EXPECT_EQ(fwnode_irq_get(&port.fw, 0), -EINVAL); // a mapping of 0 is no interrupt
    EXPECT_EQ(fwnode_irq_get(&other.fw, 0), 7);
    fake_node bare{.name = "b"};
    init(&bare, &bare_ops);
    EXPECT_EQ(fwnode_irq_get(&bare.fw, 0), -ENXIO);
    EXPECT_EQ(fwnode_get_phy_mode(&bare.fw), -ENXIO);
    // A provider without an availability slot counts as available, but a null handle does not.
    EXPECT_TRUE(fwnode_device_is_available(&bare.fw));
    EXPECT_FALSE(fwnode_device_is_available(nullptr));
    // Depth 0 is the node itself; at depth 1 this provider has no parent to give.
    EXPECT_EQ(fwnode_get_nth_parent(&bare.fw, 0), &bare.fw);
    EXPECT_EQ(fwnode_get_nth_parent(&bare.fw, 1), nullptr);
}

namespace {

const u32 three[] = {1, 2, 3};
// Each u32 packs two u16 values. Read as u16 on a little-endian machine, 0x00020001 gives 1 then
// 2, and the whole array 1, 2, 3, 4.
const u32 two_u32[] = {0x00020001, 0x00040003};
const char *const strs[] = {"a", "b", "c"};
// "#cells" is the argument count looked up on the target of a reference; the empty entry ends the
// list.
const property_entry base_props[] = {property_entry_u32("#cells", 2), {}};
const software_node base_node = {.name = "fw-base", .parent = nullptr, .properties = base_props};
// Never registered, so the second reference below has a target that cannot be resolved.
const software_node unregistered = {.name = "fw-lost", .parent = nullptr, .properties = nullptr};
// The first entry has nargs 0 but still carries 5 and 6: the count reported to the caller can come
// from the target's "#cells" instead.
const software_node_ref_args refs[] = {
    {.swnode = &base_node, .fwnode = nullptr, .nargs = 0, .args = {5, 6}},
    {.swnode = &unregistered, .fwnode = nullptr, .nargs = 0, .args = {}},
};
// The order matters: another test passes child_props + 1 to start at "three", so "two" has to stay
// first.
const property_entry child_props[] = {
    property_entry_array("two", DEV_PROP_U32, two_u32, sizeof(two_u32)),
    property_entry_array("three", DEV_PROP_U32, three, sizeof(three)),
    property_entry_array("strs", DEV_PROP_STRING, strs, sizeof(strs)),
    property_entry_array("refs", DEV_PROP_REF, refs, sizeof(refs)),
    property_entry_u32("inline-ref", 1),
    {},
};
const software_node child_node = {.name = "fw-child", .parent = &base_node, .properties = child_props};
// Without a name of their own, the two nodes get numbered ones at registration, seen as node1 and
// node2 below; fw-child is registered under the same parent before them.
const software_node anon_a = {.name = nullptr, .parent = &base_node, .properties = nullptr};
const software_node anon_b = {.name = nullptr, .parent = &base_node, .properties = nullptr};

} // namespace

TEST(swnode, registration_reads_and_references)
{
    run([] {
        EXPECT_EQ(software_node_register(&child_node), -EINVAL); // parent first
        ASSERT_EQ(software_node_register(&base_node), 0);
        EXPECT_EQ(software_node_register(&base_node), -EEXIST);
        ASSERT_EQ(software_node_register(&child_node), 0);
        ASSERT_EQ(software_node_register(&anon_a), 0);
        ASSERT_EQ(software_node_register(&anon_b), 0);
        EXPECT_TRUE(in_sysfs("kernel/software_nodes/fw-base/fw-child"));
        EXPECT_TRUE(in_sysfs("kernel/software_nodes/fw-base/node1"));
        EXPECT_TRUE(in_sysfs("kernel/software_nodes/fw-base/node2"));

        fwnode_handle *fw = software_node_fwnode(&child_node);
        ASSERT_TRUE(fw);
        u32 buf[4] = {};
        u16 h[4] = {};
        // The array holds two u32 values, so asking for three overflows.
        EXPECT_EQ(fwnode_property_read_u32_array(fw, "two", buf, 3), -EOVERFLOW);
        // A null buffer with a count of 0 asks how many elements there are: 8 bytes make four u16
        // values.
        EXPECT_EQ(fwnode_property_read_u16_array(fw, "two", nullptr, 0), 4);
        EXPECT_EQ(fwnode_property_read_u16_array(fw, "two", h, 4), 0);
        EXPECT_EQ(h[0], 1);
        EXPECT_EQ(h[3], 4);
        // 3 is not a valid element size in bytes, which is an error of its own, apart from a
        // missing property.
        EXPECT_EQ(fwnode_property_read_int_array(fw, "two", 3, buf, 1), -ENXIO);
        EXPECT_EQ(fwnode_property_read_u32_array(fw, "none", buf, 1), -EINVAL);
        const char *out[2];
        // Three strings exist but there is room for two: the call fills what fits and returns that
        // number instead of failing.
        EXPECT_EQ(fwnode_property_read_string_array(fw, "strs", out, 2), 2);
        EXPECT_STREQ(out[1], "b");
        // Returns the index of the match, so 2 stands for the third string.
        EXPECT_EQ(fwnode_property_match_string(fw, "strs", "c"), 2);
        EXPECT_EQ(fwnode_property_match_string(fw, "strs", "d"), -ENODATA);

        fwnode_reference_args args;
        // Naming "#cells" takes the count from the target, here 2, so the arguments are 5 and 6.
        ASSERT_EQ(fwnode_property_get_reference_args(fw, "refs", "#cells", 0, 0, &args), 0);
        EXPECT_EQ(args.fwnode, software_node_fwnode(&base_node));
        EXPECT_EQ(args.nargs, 2u);
        EXPECT_EQ(args.args[1], 6u);
        // The successful lookup took a reference on the target, which the caller has to drop.
        fwnode_handle_put(args.fwnode);
        // Index 1 exists but its target is not registered. The calls that follow tell apart too
        // many arguments (17), an index past the two entries, a property that is no reference and
        // a property that does not exist.
        EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", nullptr, 0, 1, &args), -ENOTCONN);
        EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", nullptr, 17, 0, &args), -EINVAL);
        EXPECT_EQ(fwnode_property_get_reference_args(fw, "refs", nullptr, 0, 2, &args), -ENOENT);
        EXPECT_EQ(fwnode_property_get_reference_args(fw, "inline-ref", nullptr, 0, 0, &args), -EINVAL);
        EXPECT_EQ(fwnode_property_get_reference_args(fw, "missing", nullptr, 0, 0, &args), -ENOENT);

        EXPECT_STREQ(fwnode_get_name(fw), "fw-child");
        // The prefix is the separator printed before the name in a path, so the root of the tree
        // has none.
        EXPECT_STREQ(fwnode_get_name_prefix(software_node_fwnode(&base_node)), "");
        EXPECT_STREQ(fwnode_get_name_prefix(fw), "/");
        EXPECT_EQ(fwnode_get_child_node_count(software_node_fwnode(&base_node)), 3u);
        EXPECT_EQ(software_node_find_by_name(&base_node, "fw-child"), &child_node);
        fwnode_handle_put(software_node_fwnode(&child_node)); // the find's reference

        // Children go before their parent, the reverse of the order in which they had to be
        // registered.
        software_node_unregister(&anon_b);
        software_node_unregister(&anon_a);
        software_node_unregister(&child_node);
        software_node_unregister(&base_node);
        EXPECT_FALSE(in_sysfs("kernel/software_nodes/fw-base"));
    });
}

TEST(swnode, property_lists_copy_and_refuse)
{
    run([] {
        // An array of length 0 has no data to copy, and the copy is refused.
        property_entry dataless[] = {property_entry_array("x", DEV_PROP_U32, three, 0), {}};
        EXPECT_EQ(PTR_ERR(property_entries_dup(dataless)), -ENODATA);
        property_entry inline_ref[] = {property_entry_u32("r", 1), {}};
        // The type is changed by hand to get a reference stored inline, which no helper here
        // builds; copying it is refused.
        inline_ref[0].type = DEV_PROP_REF;
        EXPECT_EQ(PTR_ERR(property_entries_dup(inline_ref)), -EINVAL);
        EXPECT_EQ(property_entries_dup(nullptr), nullptr);

        // Starts at "three", with no parent. The entries are copied, as the string pointer check
        // below shows.
        fwnode_handle *fw = fwnode_create_software_node(child_props + 1, nullptr);
        ASSERT_FALSE(IS_ERR(fw));
        u32 v[3];
        EXPECT_EQ(fwnode_property_read_u32_array(fw, "three", v, 3), 0);
        EXPECT_EQ(v[2], 3u);
        const char *s;
        EXPECT_EQ(fwnode_property_read_string(fw, "strs", &s), 0);
        EXPECT_STREQ(s, "a");
        EXPECT_NE(s, strs[0]); // a copy
        fake_node other{.name = "o"};
        fwnode_init(&other.fw, &bare_ops);
        // A parent has to be a software node itself; a handle of another provider is refused.
        EXPECT_EQ(PTR_ERR(fwnode_create_software_node(nullptr, &other.fw)), -EINVAL);
        fwnode_remove_software_node(fw);
    });
}

TEST(swnode, a_device_links_with_its_node)
{
    run([] {
        device *dev = new_device("swn0");
        ASSERT_EQ(device_create_managed_software_node(dev, base_props, nullptr), 0);
        // Refused because the device already has the managed node from the line before.
        EXPECT_EQ(device_add_software_node(dev, &base_node), -EBUSY);
        ASSERT_EQ(device_add(dev), 0);
        u32 v = 0;
        EXPECT_EQ(device_property_read_u32(dev, "#cells", &v), 0);
        EXPECT_EQ(v, 2u);
        // Copied into a std::string because the node and its name go with device_del(), while the
        // path is still needed after it.
        std::string node = fwnode_get_name(dev_fwnode(dev));
        EXPECT_EQ(link_target("devices/swn0/software_node"), node);
        EXPECT_EQ(link_target("kernel/software_nodes/" + node + "/swn0"), "swn0");
        // Deletion removes the device from sysfs but leaves the test's own reference, dropped by
        // put_device() at the end.
        device_del(dev);
        // The managed node goes with the device.
        EXPECT_FALSE(in_sysfs("kernel/software_nodes/" + node));
        put_device(dev);
    });
}
