// The unflattened device tree on trees built with libfdt: the tree against libfdt's reading of
// the blob, synthesized names, phandle precedence, blob order, the end marker, the empty root
// blob, compatible scores, status tests, paths and aliases, the readers' errors and phandle
// lists, and malformed blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include <tests/shared/fdt_writer.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/of.h>
#include <vorel/logic_pio.h>
#include <vorel/of_address.h>
#include <vorel/of_fdt.h>
#include <vorel/of_irq.h>
#include <vorel/of_pci.h>
#include <vorel/device.h>
#include <vorel/irqdomain.h>
#include <vorel/slab.h>
#include <vorel/random.h>

using namespace vorel;

namespace {

using fdt_test::blob_writer;
using fdt_test::blocks;
using fdt_test::last_size;
using fdt_test::test_alloc;

// A tree with the shapes the rules are about.
std::vector<char> sample_tree()
{
    // Most tests below share this tree, and their expected values depend on its order of nodes and
    // properties. Inserting a node under "/soc@1000" changes the child order test, and changing a
    // phandle changes the lookups.
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.str("model", "test,board");
    w.strs("compatible", {"test,board", "test,family"});
    w.begin("aliases");
    w.str("serial0", "/soc@1000/serial@100");
    w.str("mmc0", "/soc@1000/mmc@200");
    w.str("mmc12", "/soc@1000/mmc@300");
    w.str("console", "/soc@1000/serial@100");
    w.str("self", "self");     // not an absolute path: names nothing
    w.str("relative", "console"); // another alias is not followed
    w.end();
    w.begin("chosen");
    w.str("stdout-path", "serial0:115200n8");
    w.end();
    w.begin("cpus");
    w.begin("cpu@0");
    w.str("device_type", "cpu");
    w.end();
    w.end();
    w.begin("soc@1000");
    w.begin("serial@100");
    // Three strings, so that a score can show which place in the list matched.
    w.strs("compatible", {"vendor,uart-a", "vendor,uart-b", "generic,uart"});
    w.str("status", "okay");
    w.u32("phandle", 5);
    w.u32("vorel,phandle", 6);
    w.end();
    w.begin("mmc@200");
    w.str("name", "sdhc");
    w.str("status", "disabled");
    // The reverse order of "serial@100": here "vorel,phandle" stands first, so 7 is kept and 8 is
    // ignored.
    w.u32("vorel,phandle", 7);
    w.u32("phandle", 8);
    w.end();
    w.begin("mmc@300");
    w.u32("phandle", 9);
    w.u32("ibm,phandle", 10);
    w.str("status", "fail-broken");
    w.end();
    w.begin("p1");
    w.u32("phandle", 20);
    // The number of argument cells that follow this node's phandle in a list such as "foos".
    w.u32("#foo-cells", 2);
    w.end();
    w.begin("p2");
    w.u32("phandle", 21);
    w.u32("#foo-cells", 1);
    w.end();
    w.begin("wide");
    w.u32("phandle", 22);
    // More argument cells than of_phandle_args is expected to return, for the test that caps them
    // at 16.
    w.u32("#foo-cells", 20);
    w.end();
    w.begin("user");
    // Three entries of different lengths: phandle 20 with arguments 1 and 2, an empty entry 0, and
    // phandle 21 with argument 3. An entry can be found only by stepping over those before it.
    w.cells("foos", {20, 1, 2, 0, 21, 3});
    w.cells("wide-foos", {22, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    w.cells("words", {1, 2, 3});
    w.raw("empty", nullptr, 0);
    w.strs("strings", {"first", "second"});
    // Three bytes with no terminator, which the string readers must reject.
    w.raw("unterminated", "abc", 3);
    w.cells("flag-with-value", {1});
    w.end();
    w.end();
    w.end();
    return w.finish();
}

// Saves the global tree pointers and the alias list, lets load() put a test tree in their place,
// and restores them afterwards. Nodes live in the test allocator's blocks and property values stay
// in the blob, so both must outlive any use of the tree.
struct tree : ::testing::Test {
    std::vector<char> blob;
    device_node *saved_root = of_root, *saved_aliases = of_aliases, *saved_chosen = of_chosen,
                *saved_stdout = of_stdout;
    // Copied by value, which works because the head is put back at the same address: list
    // neighbours, or an empty head's links to itself, still point at aliases_lookup.
    list_head saved_aliases_list = aliases_lookup;

    // Makes the blob the global tree, then scans its aliases. The ASSERT inside returns from the
    // function on failure, so load() has to be void.
    void load(std::vector<char> b)
    {
        // The blob is stored first, since the tree keeps pointers into it; unflattening the
        // parameter itself would leave them dangling on return.
        blob = std::move(b);
        of_root = nullptr;
        // Starts from an empty list, so the alias lookups below see this tree's aliases and no
        // others.
        INIT_LIST_HEAD(&aliases_lookup);
        ASSERT_TRUE(__unflatten_device_tree(blob.data(), nullptr, &of_root, test_alloc, false));
        // Needs of_root in place, because alias values are paths to be looked up in the tree.
        of_alias_scan(test_alloc);
    }
    ~tree() override
    {
        // Forget every looked-up phandle before the blocks go.
        for (u32 ph = 1; ph < 64; ph++)
            __of_phandle_cache_inv_entry(ph);
        of_root = saved_root;
        of_aliases = saved_aliases;
        of_chosen = saved_chosen;
        of_stdout = saved_stdout;
        aliases_lookup = saved_aliases_list;
        // Comes last, when no global points into these blocks any more.
        blocks.clear();
    }
    device_node *node(const char *path)
    {
        // A missing path is recorded as a failure but does not stop the test, so null can reach
        // the caller. Use ASSERT_TRUE on the result before dereferencing it.
        device_node *np = of_find_node_by_path(path);
        EXPECT_TRUE(np) << path;
        return np;
    }
};

std::string path_of(const device_node *np)
{
    char b[256];
    of_node_path(np, b, sizeof b);
    return b;
}

// Walks the blob with libfdt and the tree with of_find_all_nodes in lockstep, both parent before
// child. For each node it compares the path, the name and the property list in order.
TEST_F(tree, every_node_and_property_equals_libfdts_reading_of_the_blob)
{
    load(sample_tree());
    const void *f = blob.data();
    int depth = 0, nodes = 0;
    device_node *np = nullptr;
    std::vector<std::string> stack;
    // fdt_next_node keeps depth up to date and takes it below 0 once the root has been left, which
    // ends the loop along with a negative offset.
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(f, off, &depth)) {
        np = of_find_all_nodes(np);
        ASSERT_TRUE(np);
        nodes++;
        // Cuts the stack to the names of this node's ancestors. Going from "/cpus/cpu@0" at depth
        // 2 to "/soc@1000" at depth 1 drops "cpus" and "cpu@0" and keeps the root's empty name.
        stack.resize(size_t(depth));
        std::string path;
        for (size_t i = 1; i < stack.size(); i++) // stack[0] is the root's empty name
            path += "/" + stack[i];
        const char *name = fdt_get_name(f, off, nullptr);
        // The root is a special case: joining its empty name would give the right text "/" only by
        // accident of the separator.
        path = depth ? path + "/" + name : "/";
        stack.push_back(name);
        EXPECT_EQ(path_of(np), path);
        EXPECT_EQ(of_find_node_by_path(path.c_str()), np) << path;
        EXPECT_STREQ(np->full_name, name);
        property *pp = np->properties;
        bool has_name = false;
        for (int p = fdt_first_property_offset(f, off); p >= 0; p = fdt_next_property_offset(f, p)) {
            const char *pn;
            int len;
            const void *val = fdt_getprop_by_offset(f, p, &pn, &len);
            ASSERT_TRUE(pp) << path;
            EXPECT_STREQ(pp->name, pn);
            EXPECT_EQ(pp->length, len);
            EXPECT_EQ(pp->value, val); // values stay in the blob
            has_name |= !strcmp(pn, "name");
            pp = pp->next;
        }
        // A node without its own "name" gets one synthesized, and it stands after the properties
        // from the blob.
        if (!has_name) {
            ASSERT_TRUE(pp);
            EXPECT_STREQ(pp->name, "name");
            pp = pp->next;
        }
        EXPECT_FALSE(pp) << path;
    }
    // The blob is used up here, so the tree must be too; a further node would be one that libfdt
    // does not see.
    EXPECT_FALSE(of_find_all_nodes(np));
    EXPECT_EQ(of_count_nodes(), nodes);
}

// Checks the names derived from the part before "@", the choice between competing phandle
// properties, and the order of children.
TEST_F(tree, names_are_synthesized_and_phandles_take_the_rules_precedence)
{
    load(sample_tree());
    struct {
        const char *path, *name;
        u32 phandle;
    } cases[] = {
        {"/", "", 0},
        {"/cpus/cpu@0", "cpu", 0},
        {"/soc@1000/serial@100", "serial", 5}, // "phandle" first
        {"/soc@1000/mmc@200", "sdhc", 7},      // its own name; "vorel,phandle" first
        {"/soc@1000/mmc@300", "mmc", 10},      // "ibm,phandle" wins wherever it stands
    };
    for (auto &c : cases) {
        device_node *np = node(c.path);
        ASSERT_TRUE(np);
        EXPECT_STREQ(np->name, c.name) << c.path;
        EXPECT_EQ(np->phandle, c.phandle) << c.path;
        if (c.phandle)
            EXPECT_EQ(of_find_node_by_phandle(c.phandle), np) << c.path;
    }
    // 0 stands for "no phandle", so it must not find the nodes whose phandle field is 0.
    EXPECT_FALSE(of_find_node_by_phandle(0));
    // 6 is the "vorel,phandle" of "serial@100", which lost to the earlier "phandle" 5; a rejected
    // value must not be findable.
    EXPECT_FALSE(of_find_node_by_phandle(6));
    // Children stand in blob order.
    const char *order[] = {"serial@100", "mmc@200", "mmc@300", "p1", "p2", "wide", "user"};
    device_node *child = nullptr;
    for (const char *n : order) {
        // A null previous child asks for the first one, so the same call both starts and continues
        // the walk.
        child = of_get_next_child(node("/soc@1000"), child);
        ASSERT_TRUE(child);
        EXPECT_STREQ(child->full_name, n);
    }
    EXPECT_FALSE(of_get_next_child(node("/soc@1000"), child));
}

TEST_F(tree, the_block_is_sized_by_the_first_pass_and_ends_in_its_marker)
{
    std::vector<char> b = sample_tree();
    device_node *first;
    // Called directly and with a local root, so the global tree is left alone. The last argument
    // asks for a detached tree, which the flag check at the end confirms.
    void *mem = __unflatten_device_tree(b.data(), nullptr, &first, test_alloc, true);
    ASSERT_TRUE(mem);
    EXPECT_EQ(last_size % 4, 0u);
    // The marker fills the last four bytes of the requested size. A first pass that counted too
    // little would let nodes overwrite it, and one that counted too much would leave it short of
    // the end.
    const u8 *end = static_cast<const u8 *>(mem) + last_size - 4;
    // Put together byte by byte, most significant first, so the check does not depend on the
    // host's byte order.
    EXPECT_EQ(u32(end[0] << 24 | end[1] << 16 | end[2] << 8 | end[3]), 0xdeadbeefu);
    // The root node is the first thing laid out in the block, so its address is the block's
    // address.
    EXPECT_EQ(static_cast<void *>(first), mem);
    EXPECT_TRUE(of_node_check_flag(first, OF_DETACHED));
}

TEST_F(tree, the_empty_root_blob_is_valid_and_gives_both_cell_counts_2)
{
    EXPECT_EQ(dtb_empty_root_size, 131u);
    ASSERT_EQ(fdt_check_header(dtb_empty_root), 0);
    EXPECT_EQ(fdt_totalsize(dtb_empty_root), 131u);
    // Copied into a vector because load() takes ownership of its blob.
    std::vector<char> b(dtb_empty_root, dtb_empty_root + dtb_empty_root_size);
    load(b);
    u32 ac, sc;
    EXPECT_EQ(of_property_read_u32(of_root, "#address-cells", &ac), 0);
    EXPECT_EQ(of_property_read_u32(of_root, "#size-cells", &sc), 0);
    EXPECT_EQ(ac, 2u);
    EXPECT_EQ(sc, 2u);
    EXPECT_FALSE(of_root->child);
}

TEST_F(tree, match_tables_keep_the_best_score_and_the_earlier_of_ties)
{
    load(sample_tree());
    device_node *uart = node("/soc@1000/serial@100");
    // The best "compatible" score is 0x3fffffff and each place down the list costs 4, so the third
    // string gives 0x3fffffff - 8. Case is ignored.
    EXPECT_EQ(of_device_is_compatible(uart, "GENERIC,UART"), 0x3fffffff - 8);
    EXPECT_EQ(of_device_is_compatible(uart, "none"), 0);
    // A match on the node name ranks below even the third "compatible" string, so the second entry
    // wins although the first matches too.
    of_device_id by_name_then_third[] = {{.name = "serial"}, {.compatible = "generic,uart"}, {}};
    EXPECT_EQ(of_match_node(by_name_then_third, uart), &by_name_then_third[1]);
    of_device_id ties[] = {{.compatible = "vendor,uart-b"}, {.compatible = "vendor,uart-b"}, {}};
    EXPECT_EQ(of_match_node(ties, uart), &ties[0]);
    // All fields given in an entry must match. This node has no "device_type", so the matching
    // "compatible" does not help.
    of_device_id wrong_type[] = {{.type = "serial", .compatible = "vendor,uart-a"}, {}};
    EXPECT_EQ(of_match_node(wrong_type, uart), nullptr);
    of_device_id cpu_type[] = {{.type = "cpu"}, {}};
    const of_device_id *m;
    // A null start node searches from the top of the tree. The first node of type "cpu" is
    // returned, and m receives the table entry that matched it.
    EXPECT_EQ(of_find_matching_node_and_match(nullptr, cpu_type, &m), node("/cpus/cpu@0"));
    EXPECT_EQ(m, &cpu_type[0]);
}

TEST_F(tree, status_decides_availability_failure_and_reservation)
{
    load(sample_tree());
    EXPECT_TRUE(of_device_is_available(node("/soc@1000/serial@100")));
    EXPECT_FALSE(of_device_is_available(node("/soc@1000/mmc@200")));
    EXPECT_FALSE(of_device_is_available(node("/soc@1000/mmc@300")));
    // "fail-broken" counts as a failure because of its "fail-" prefix; the rest of the string is
    // free text.
    EXPECT_TRUE(__of_device_is_fail(node("/soc@1000/mmc@300")));
    EXPECT_TRUE(of_device_is_available(node("/cpus/cpu@0"))); // no status
    EXPECT_FALSE(of_device_is_available(nullptr));
    EXPECT_EQ(of_get_next_available_child(node("/soc@1000"), nullptr), node("/soc@1000/serial@100"));
    // Skips "mmc@200", which is disabled, and "mmc@300", which has failed. "p1" has no "status"
    // and so counts as available.
    EXPECT_EQ(of_get_next_available_child(node("/soc@1000"), node("/soc@1000/serial@100")), node("/soc@1000/p1"));
}

// Looks up absolute paths and aliases, with and without options after a colon, then checks what
// the alias scan left behind: the stdout node with its options and the numeric alias IDs.
TEST_F(tree, paths_aliases_and_options)
{
    load(sample_tree());
    device_node *uart = node("/soc@1000/serial@100");
    struct {
        const char *path;
        device_node *want;
        // The text after the colon, or null where the path has none. It is compared only when a
        // node is expected.
        const char *opts;
    } cases[] = {
        {"serial0:115200", uart, "115200"},
        {"/soc@1000/serial@100:9600", uart, "9600"},
        {"console", uart, nullptr},
        {"/soc/serial", nullptr, nullptr},
        {"/soc@1000/serial", nullptr, nullptr},
        {"self", nullptr, nullptr},     // an alias naming itself ends, not recurses
        {"relative", nullptr, nullptr}, // values are absolute paths only
        {"nosuch", nullptr, nullptr},
        {"//", nullptr, nullptr},
    };
    for (auto &c : cases) {
        // A recognizable start value: on success the lookup has to overwrite it, with null if the
        // path carries no options.
        const char *opts = "unset";
        EXPECT_EQ(of_find_node_opts_by_path(c.path, &opts), c.want) << c.path;
        if (c.want) {
            if (c.opts)
                EXPECT_STREQ(opts, c.opts) << c.path;
            else
                EXPECT_EQ(opts, nullptr) << c.path;
        }
    }
    // "stdout-path" is "serial0:115200n8", so the scan resolved the alias and split off the
    // options.
    EXPECT_EQ(of_stdout, uart);
    EXPECT_STREQ(of_stdout_options, "115200n8");
    // The ID is the number at the end of the alias: "serial0" gives 0 for the stem "serial", and
    // "mmc12" gives 12 for "mmc".
    EXPECT_EQ(of_alias_get_id(uart, "serial"), 0);
    EXPECT_EQ(of_alias_get_id(node("/soc@1000/mmc@300"), "mmc"), 12);
    EXPECT_EQ(of_alias_get_highest_id("mmc"), 12);
    EXPECT_EQ(of_alias_get_highest_id("console"), -ENODEV); // no trailing digits: no entry
    // The node has an alias, but not under this stem, and that counts as having no ID.
    EXPECT_EQ(of_alias_get_id(uart, "mmc"), -ENODEV);
}

// Pins the error codes that callers tell apart: a missing property is -EINVAL, one too short is
// -EOVERFLOW, a string without terminator is -EILSEQ and a string property without data is
// -ENODATA.
TEST_F(tree, readers_report_each_failure_with_its_code)
{
    load(sample_tree());
    device_node *u = node("/soc@1000/user");
    u32 v = 77;
    EXPECT_EQ(of_property_read_u32_index(u, "words", 2, &v), 0);
    EXPECT_EQ(v, 3u);
    v = 77;
    // "words" holds cells 0 to 2, so index 3 is the first one past its end.
    EXPECT_EQ(of_property_read_u32_index(u, "words", 3, &v), -EOVERFLOW);
    EXPECT_EQ(of_property_read_u32_index(u, "missing", 0, &v), -EINVAL);
    EXPECT_EQ(of_property_read_u32_index(u, "empty", 0, &v), -EOVERFLOW);
    EXPECT_EQ(v, 77u); // untouched on failure
    u32 arr[5] = {};
    // Accepts between 1 and 4 cells and returns how many were read, here all 3.
    EXPECT_EQ(of_property_read_variable_u32_array(u, "words", arr, 1, 4), 3);
    EXPECT_EQ(arr[2], 3u);
    // The property's 3 cells exceed the maximum of 2, and that is an error rather than a shortened
    // read.
    EXPECT_EQ(of_property_read_variable_u32_array(u, "words", arr, 1, 2), -EOVERFLOW);
    u64 w;
    EXPECT_EQ(of_property_read_u64(u, "words", &w), 0);
    // The first cell is the high half: 1 and 2 give 0x1_00000002. The third cell is ignored.
    EXPECT_EQ(w, 0x100000002ull);
    EXPECT_EQ(of_property_count_strings(u, "strings"), 2);
    EXPECT_EQ(of_property_match_string(u, "strings", "second"), 1);
    EXPECT_EQ(of_property_match_string(u, "strings", "third"), -ENODATA);
    const char *s;
    EXPECT_EQ(of_property_read_string_index(u, "strings", 1, &s), 0);
    EXPECT_STREQ(s, "second");
    EXPECT_EQ(of_property_read_string(u, "unterminated", &s), -EILSEQ);
    EXPECT_EQ(of_property_count_strings(u, "unterminated"), -EILSEQ);
    EXPECT_EQ(of_property_read_string(u, "empty", &s), -ENODATA);
    // "words" is 12 bytes long, which is not a whole number of 8-byte elements.
    EXPECT_EQ(of_property_count_elems_of_size(u, "words", 8), -EINVAL);
    EXPECT_EQ(of_property_count_elems_of_size(u, "words", 4), 3);
    test_log::clear();
    // Presence alone makes the property true, whatever its value; having a value is merely logged.
    EXPECT_TRUE(of_property_read_bool(u, "flag-with-value"));
    EXPECT_NE(test_log::text().find("Read of boolean property 'flag-with-value' with a value."), std::string::npos);
    EXPECT_FALSE(of_property_read_bool(u, "missing"));
}

// Reads entries of varying length by index, including the empty one, and checks what happens when
// the provider's cell count is missing or too large.
TEST_F(tree, phandle_lists_with_an_empty_entry_and_too_many_cells)
{
    load(sample_tree());
    device_node *u = node("/soc@1000/user");
    of_phandle_args a;
    // The empty entry is counted, so the count agrees with the indices that the parser accepts.
    EXPECT_EQ(of_count_phandle_with_args(u, "foos", "#foo-cells"), 3);
    ASSERT_EQ(of_parse_phandle_with_args(u, "foos", "#foo-cells", 0, &a), 0);
    EXPECT_EQ(a.np, node("/soc@1000/p1"));
    EXPECT_EQ(a.args_count, 2);
    EXPECT_EQ(a.args[1], 2u);
    // An empty entry and an index past the end both give -ENOENT, but the empty one does not end
    // the list: index 2 is still found behind it.
    EXPECT_EQ(of_parse_phandle_with_args(u, "foos", "#foo-cells", 1, &a), -ENOENT);
    ASSERT_EQ(of_parse_phandle_with_args(u, "foos", "#foo-cells", 2, &a), 0);
    EXPECT_EQ(a.np, node("/soc@1000/p2"));
    EXPECT_EQ(a.args_count, 1);
    EXPECT_EQ(a.args[0], 3u);
    EXPECT_EQ(of_parse_phandle_with_args(u, "foos", "#foo-cells", 3, &a), -ENOENT);
    EXPECT_EQ(of_parse_phandle_with_args(u, "foos", "#foo-cells", -1, &a), -EINVAL);
    EXPECT_EQ(of_parse_phandle_with_args(u, "nolist", "#foo-cells", 0, &a), -ENOENT);
    // A provider without the cells property: an error unless a fixed count is given.
    EXPECT_EQ(of_parse_phandle_with_args(u, "foos", "#bar-cells", 0, &a), -EINVAL);
    // The fixed count 1 stands in for the missing cells property, so "p1" is read with one
    // argument instead of its usual two.
    EXPECT_EQ(__of_parse_phandle_with_args(u, "foos", "#bar-cells", 1, 0, &a), 0);
    EXPECT_EQ(a.args_count, 1);
    // Catches warnings in its scope, so that the one from the oversized entry can be counted.
    warn_capture wc;
    ASSERT_EQ(of_parse_phandle_with_args(u, "wide-foos", "#foo-cells", 0, &a), 0);
    // The provider asks for 20 arguments, but the result has room for 16. The rest are dropped
    // with a single warning, and args[15] is the sixteenth value, 16.
    EXPECT_EQ(a.args_count, 16);
    EXPECT_EQ(a.args[15], 16u);
    EXPECT_EQ(warn_capture::traps, 1);
}

TEST_F(tree, malformed_blobs_are_refused_and_mutations_never_crash)
{
    std::vector<char> b = sample_tree();
    std::vector<char> bad = b;
    // Clears the magic number in the first four header bytes, so the blob is refused before its
    // structure is read.
    memset(bad.data(), 0, 4);
    test_log::clear();
    EXPECT_EQ(__unflatten_device_tree(bad.data(), nullptr, nullptr, test_alloc, false), nullptr);
    EXPECT_NE(test_log::text().find("OF: fdt: Invalid device tree blob header"), std::string::npos);
    // Random byte changes in the structure block: each blob is refused or read whole.
    u32 seed = 12345;
    // A linear congruential generator with a fixed seed: each run tries the same blobs, so a
    // failure can be repeated. The arithmetic is on u32 and wraps by definition.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    // Restricts the changes to the structure block. The header stays valid, so the blob gets past
    // the header check and the damage reaches the node and property parsing.
    u32 st = fdt_off_dt_struct(b.data()), len = fdt_size_dt_struct(b.data());
    for (int round = 0; round < 300; round++) {
        // Each round starts from the unchanged blob, so at most four bytes differ and damage does
        // not build up.
        std::vector<char> m = b;
        for (int k = 0; k < 4; k++)
            m[st + next() % len] = char(next());
        device_node *first = nullptr;
        // Both checks are needed: the local root stays null if no tree was produced, and the walk
        // below must not start from it.
        if (__unflatten_device_tree(m.data(), nullptr, &first, test_alloc, true) && first) {
            int n = 0;
            // Visits children first, then siblings. The bound of 10000 turns a cycle in the links
            // into a failed check instead of a test that hangs.
            for (device_node *np = first; np && n < 10000; n++) {
                if (np->child)
                    np = np->child;
                else {
                    // At the end of a branch, climbs to the nearest ancestor that has a sibling.
                    // Climbing past the root gives null, which ends the walk.
                    while (np && !np->sibling)
                        np = np->parent;
                    if (np)
                        np = np->sibling;
                }
            }
            EXPECT_LT(n, 10000);
        }
        // Releases this round's tree; its property values point into m, which ends here as well.
        blocks.clear();
    }
}

TEST_F(tree, nodes_at_depth_63_and_deeper_are_dropped)
{
    blob_writer w;
    w.begin("");
    // Nests n1 to n65 below the root, which is depth 0, so the chain runs past the limit by three
    // nodes.
    for (int d = 1; d <= 65; d++)
        w.begin(("n" + std::to_string(d)).c_str());
    // One more end than there were named nodes, because the root has to be closed too.
    for (int d = 0; d <= 65; d++)
        w.end();
    load(w.finish());
    int deepest = 0;
    for (device_node *np = of_root; np->child; np = np->child)
        deepest++;
    // Each step goes down one level from the root, so 62 means that n62 is the deepest node kept.
    EXPECT_EQ(deepest, 62);
}

} // namespace

namespace {

// A bus at 0x1000 whose children see 0x0..0x100 as 0x80000000..0x80000100, one with no "ranges",
// and one whose range reaches the top of the 32-bit space.
std::vector<char> bus_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("bus@80000000");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // Two windows of (child, parent, length): 0x0 to 0x80000000 for 0x100 bytes, and 0x1000 to
    // 0x90000000 for 0x10 bytes.
    w.cells("ranges", {0x0, 0x80000000, 0x100, 0x1000, 0x90000000, 0x10});
    w.begin("dev@10");
    // Three entries, one for each outcome: 0x10 lies in the first window, 0x1008 is 8 bytes into
    // the second, and 0x200 falls between the two.
    w.cells("reg", {0x10, 0x20, 0x1008, 0x4, 0x200, 0x4});
    w.end();
    w.end();
    w.begin("closed");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("dev@0");
    w.cells("reg", {0x0, 0x10});
    w.end();
    w.end();
    w.begin("empty-ranges");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.raw("ranges", nullptr, 0);
    w.begin("dev@40");
    w.cells("reg", {0x40, 0x0});
    w.end();
    w.end();
    w.end();
    return w.finish();
}

} // namespace

// Reads each "reg" entry with of_get_address and passes the cells it returns to the translation.
// Finding an entry and translating it are separate steps, so an address that cannot be translated
// still has a readable size.
TEST_F(tree, reg_entries_translate_through_each_buses_ranges)
{
    load(bus_tree());
    struct {
        const char *path;
        int index;
        u64 addr, size;
    } cases[] = {
        {"/bus@80000000/dev@10", 0, 0x80000010, 0x20},  // first range, offset 0x10
        {"/bus@80000000/dev@10", 1, 0x90000008, 0x4},   // second range
        {"/bus@80000000/dev@10", 2, OF_BAD_ADDR, 0x4},  // outside every range
        {"/closed/dev@0", 0, OF_BAD_ADDR, 0x10},        // no "ranges": no translation
        {"/empty-ranges/dev@40", 0, 0x40, 0},           // empty "ranges": identity, size 0
    };
    for (auto &c : cases) {
        device_node *np = node(c.path);
        ASSERT_TRUE(np);
        u64 size;
        // Returns a pointer to the entry's raw cells, still as the bus sees them. The null says
        // that the flags are not wanted.
        const u32 *reg = of_get_address(np, c.index, &size, nullptr);
        ASSERT_TRUE(reg) << c.path << " " << c.index;
        EXPECT_EQ(size, c.size) << c.path << " " << c.index;
        EXPECT_EQ(of_translate_address(np, reg), c.addr) << c.path << " " << c.index;
    }
    // The node has three entries, so index 3 is past the end; size and flags may both be null.
    EXPECT_FALSE(of_get_address(node("/bus@80000000/dev@10"), 3, nullptr, nullptr));
    u64 a, s;
    // This reader does not translate: it gives the bus's own 0x1008, where of_translate_address
    // gave 0x90000008.
    EXPECT_EQ(of_property_read_reg(node("/bus@80000000/dev@10"), 1, &a, &s), 0);
    EXPECT_EQ(a, 0x1008u);
    EXPECT_EQ(of_property_read_reg(node("/"), 0, &a, &s), -EINVAL);
}

// Works on the flat blob and not on the fixture's tree, so it saves and restores the boot blob's
// globals by hand.
TEST(early_scan, root_cell_counts_summing_to_zero_or_huge_add_no_memory)
{
    void *saved_fdt = boot_fdt;
    u64 saved_phys = boot_fdt_phys;
    u32 saved_crc = boot_fdt_crc, saved_ac = root_addr_cells, saved_sc = root_size_cells;
    for (u32 cells : {0u, 0x40000000u}) {
        blob_writer w;
        w.begin("");
        w.u32("#address-cells", cells);
        w.u32("#size-cells", cells);
        w.begin("memory@0");
        w.str("device_type", "memory");
        w.cells("vorel,usable-memory", {0});
        w.cells("reg", {0, 0x1000});
        w.end();
        w.end();
        // A reference into the writer, which lives to the end of this round and so keeps the bytes
        // in place for both calls below.
        std::vector<char> &b = w.finish();
        // Makes this blob the boot's blob, which the memory scan then reads without being given
        // it.
        ASSERT_TRUE(early_init_dt_verify(b.data(), 0));
        EXPECT_FALSE(early_init_dt_scan_memory()) << cells;
    }
    // The last round's writer is gone and its buffer with it, so boot_fdt has to be put back
    // before anything else reads it.
    boot_fdt = saved_fdt;
    boot_fdt_phys = saved_phys;
    boot_fdt_crc = saved_crc;
    root_addr_cells = saved_ac;
    root_size_cells = saved_sc;
}

namespace {

// Resources, range lists, ID maps and DMA windows.
std::vector<char> resource_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("soc");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.raw("ranges", nullptr, 0);
    w.begin("uart@6400");
    // An ordinary entry, one of size 0, and one that starts at 0xfffff000 and runs 0x2000 bytes,
    // past the top of the 32-bit space.
    w.cells("reg", {0x6400, 0x40, 0x7000, 0x0, 0xfffff000, 0x2000});
    // One name for three entries, so the later ones have to fall back to the node's name.
    w.strs("reg-names", {"regs"});
    w.end();
    w.begin("np@8000");
    w.cells("reg", {0x8000, 0x100});
    w.raw("nonposted-mmio", nullptr, 0);
    w.end();
    w.end();
    w.begin("closed");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("uart@6400");
    w.cells("reg", {0x6400, 0x40});
    w.end();
    w.end();
    w.begin("win");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // Two entries continuing each other merge; the third starts elsewhere.
    w.cells("ranges", {0x0, 0x800000, 0x10000, 0x10000, 0x810000, 0x10000, 0x40000, 0x900000, 0x1000});
    // The DMA view of the same bus: bus address 0 is CPU address 0x10000000, for 0x1000000 bytes.
    w.cells("dma-ranges", {0x0, 0x10000000, 0x1000000});
    w.begin("dev@6400");
    // The second address, 0x30000, lies in the gap between the windows, which cover 0 to 0x1ffff
    // and 0x40000 to 0x40fff.
    w.cells("reg", {0x6400, 0x10, 0x30000, 0x10});
    w.end();
    w.end();
    w.begin("iommu");
    w.u32("phandle", 30);
    w.end();
    w.begin("other");
    w.u32("phandle", 31);
    w.end();
    w.begin("host");
    // Each entry is (first ID, phandle, first output ID, length): IDs 0x100 to 0x10f go to "iommu"
    // from 0x1000, and 0x200 to 0x20f go to "other" from 0x2000.
    w.cells("msi-map", {0x100, 30, 0x1000, 0x10, 0x200, 31, 0x2000, 0x10});
    w.cells("short-map", {0x100, 30, 0x1000, 0x10, 0x1});
    w.cells("bad-map", {0x100, 30, 0x1000, 0x10});
    // The entry's first ID, 0x100, has a bit outside this mask, so no masked ID could ever equal
    // it; the map must be rejected as inconsistent.
    w.u32("bad-map-mask", 0xff);
    w.end();
    // DMA parents through "interconnects" that point at each other.
    w.begin("loop-a");
    w.u32("phandle", 40);
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // With no argument cells, "interconnects" below is a bare phandle naming the other loop node.
    w.u32("#interconnect-cells", 0);
    w.str("interconnect-names", "dma-mem");
    w.cells("interconnects", {41});
    w.raw("dma-ranges", nullptr, 0);
    w.begin("dev@0");
    w.cells("reg", {0x0, 0x10});
    w.end();
    w.end();
    w.begin("loop-b");
    w.u32("phandle", 41);
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.u32("#interconnect-cells", 0);
    w.str("interconnect-names", "dma-mem");
    w.cells("interconnects", {40});
    w.raw("dma-ranges", nullptr, 0);
    w.end();
    w.end();
    return w.finish();
}

} // namespace

// Converts "reg" entries into resources whose end is inclusive: 0x6400 with size 0x40 ends at
// 0x643f. The rejected entries are one that overflows 32 bits, one past the last index and one
// below a bus without "ranges".
TEST_F(tree, reg_entries_become_memory_resources_with_the_bounds_rules)
{
    load(resource_tree());
    struct {
        const char *path;
        int index;
        int want;
        u32 start, end;
        const char *name;
        unsigned long flags;
    } cases[] = {
        {"/soc/uart@6400", 0, 0, 0x6400, 0x643f, "regs", IORESOURCE_MEM},
        {"/soc/uart@6400", 1, 0, 0x7000, 0x6fff, "uart@6400", IORESOURCE_MEM}, // size 0: end = start - 1
        {"/soc/uart@6400", 2, -EOVERFLOW, 0, 0, nullptr, 0},
        {"/soc/uart@6400", 3, -EINVAL, 0, 0, nullptr, 0},
        {"/closed/uart@6400", 0, -EINVAL, 0, 0, nullptr, 0}, // no "ranges"
        {"/soc/np@8000", 0, 0, 0x8000, 0x80ff, "np@8000", IORESOURCE_MEM | IORESOURCE_MEM_NONPOSTED},
        {"/win/dev@6400", 0, 0, 0x806400, 0x80640f, "dev@6400", IORESOURCE_MEM},
    };
    for (auto &c : cases) {
        resource r;
        ASSERT_EQ(of_address_to_resource(node(c.path), c.index, &r), c.want) << c.path << " " << c.index;
        // On failure the resource has no meaning, and r was not initialized, so its fields are not
        // compared.
        if (c.want)
            continue;
        EXPECT_EQ(r.start, c.start) << c.path;
        EXPECT_EQ(r.end, c.end) << c.path;
        EXPECT_STREQ(r.name, c.name) << c.path;
        EXPECT_EQ(r.flags, c.flags) << c.path;
    }
    // A non-posted window cannot be mapped.
    EXPECT_EQ(of_iomap(node("/soc/np@8000"), 0), nullptr);
    // Reports the reason as an error pointer, so the result is decoded with PTR_ERR instead of
    // being compared with null.
    EXPECT_EQ(PTR_ERR(of_io_request_and_map(node("/closed/uart@6400"), 0, "x")), -EINVAL);
}

namespace {

// An "isa" bus: bit 0 of an address's first cell marks an I/O port.  Its ranges map ports
// 0-0xff to 0x1000 and memory 0-0xff to 0x2000 of the root.
std::vector<char> isa_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // Gives no cell counts of its own. The "ranges" and "reg" below are laid out with two address
    // cells and one size cell, which an ISA bus implies.
    w.begin("isa@1000");
    w.cells("ranges", {1, 0, 0x1000, 0x100, 0, 0, 0x2000, 0x100});
    w.begin("port@60");
    // Bit 0 of the first cell is set, so this is port 0x60 with 8 ports; "mem@20" leaves the bit
    // clear and is memory.
    w.cells("reg", {1, 0x60, 8});
    w.end();
    w.begin("mem@20");
    w.cells("reg", {0, 0x20, 4});
    w.end();
    w.end();
    w.end();
    return w.finish();
}

} // namespace

// A port on a memory-mapped bus has no logical port number here (no indirect host answers for
// the bus); a memory range on the same bus translates through it.  A memory-mapped port range
// registered for the bus does not make it an indirect host: the walk goes on through it.
TEST_F(tree, io_ports_resolve_only_through_an_indirect_host)
{
    test_kernel::boot();
    load(isa_tree());
    device_node *port = node("/isa@1000/port@60"), *mem = node("/isa@1000/mem@20");
    resource r;
    // Runs the same checks without and with a registered port range; the expected values are the
    // same in both rounds.
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered);
        logic_pio_hwaddr range = {};
        if (registered) {
            // The range is tied to the bus through its firmware node, which is how a lookup for
            // this bus could find it.
            range.fwnode = &node("/isa@1000")->fwnode;
            range.hw_start = 0x1000;
            range.size = 0x100;
            // Marks the range as memory-mapped, the kind that must not be taken for an indirect
            // host.
            range.flags = LOGIC_PIO_CPU_MMIO;
            ASSERT_EQ(logic_pio_register_range(&range), 0);
        }
        // Fails in both rounds, although the translation below succeeds: the address is known, but
        // a port resource needs a logical port number.
        EXPECT_EQ(of_address_to_resource(port, 0, &r), -EINVAL);
        u64 size;
        unsigned flags;
        const u32 *reg = of_get_address(port, 0, &size, &flags);
        ASSERT_TRUE(reg);
        EXPECT_EQ(flags, IORESOURCE_IO);
        // Port 0x60 in the window that starts at 0x1000 gives 0x1060.
        EXPECT_EQ(of_translate_address(port, reg), 0x1060u) << "the bus address, translated through the ranges";
        ASSERT_EQ(of_address_to_resource(mem, 0, &r), 0);
        EXPECT_EQ(r.start, 0x2020u);
        EXPECT_EQ(r.end, 0x2023u);
        EXPECT_EQ(r.flags, IORESOURCE_MEM);
        // The range is a local of this round, so it has to leave the registry before it goes out
        // of scope.
        if (registered)
            logic_pio_unregister_range(&range);
    }
}

TEST_F(tree, range_lists_merge_continuing_entries)
{
    load(resource_tree());
    of_range_parser parser;
    of_range range;
    ASSERT_EQ(of_range_parser_init(&parser, node("/win")), 0);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    // Each call fills in one merged range and returns null after the last.
    while (of_pci_range_parser_one(&parser, &range))
        got.push_back({range.cpu_addr, range.size});
    // The second entry starts where the first ends on both sides, child 0x10000 and parent
    // 0x810000, so the two become one range of 0x20000. The entry at child 0x40000 leaves a gap
    // and stays apart.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{0x800000, 0x20000}, {0x900000, 0x1000}}));
    EXPECT_EQ(of_range_parser_init(&parser, node("/closed")), -ENOENT);
    resource r;
    // Indices count merged ranges: 1 is the window at 0x900000, the property's third entry. Index
    // 2 therefore does not exist.
    EXPECT_EQ(of_range_to_resource(node("/win"), 1, &r), 0);
    EXPECT_EQ(r.start, 0x900000u);
    EXPECT_EQ(r.end, 0x900fffu);
    EXPECT_STREQ(r.name, "win");
    EXPECT_EQ(of_range_to_resource(node("/win"), 2, &r), -ENOENT);
    // Child 0x30000 lies in none of the windows.
    u64 size;
    EXPECT_EQ(of_translate_address(node("/win/dev@6400"), of_get_address(node("/win/dev@6400"), 1, &size, nullptr)),
              OF_BAD_ADDR);
}

// Looks IDs up in the maps of "/host" with and without a target node, then with malformed,
// inconsistent and absent maps.
TEST_F(tree, id_maps_translate_check_their_length_and_mask)
{
    test_kernel::boot();
    load(resource_tree());
    device_node *host = node("/host"), *iommu = node("/iommu"), *other = node("/other");
    struct {
        const char *map;
        const char *mask;
        u32 id;
        bool want_target;
        // The value of the target pointer before the call. Null asks which node the ID goes to; a
        // node accepts just the entries that name it.
        device_node *preset;
        int want;
        u32 out;
        device_node *target;
    } cases[] = {
        {"msi-map", nullptr, 0x105, true, nullptr, 0, 0x1005, iommu},
        {"msi-map", nullptr, 0x205, true, nullptr, 0, 0x2005, other},
        {"msi-map", nullptr, 0x105, true, other, 0, 0x105, other}, // no entry for that target: id kept
        {"msi-map", nullptr, 0x300, false, nullptr, 0, 0x300, nullptr},
        {"short-map", nullptr, 0x105, false, nullptr, -EINVAL, 0, nullptr}, // 20 bytes
        {"bad-map", "bad-map-mask", 0x105, false, nullptr, -EFAULT, 0, nullptr},
        {"no-map", nullptr, 0x105, true, nullptr, -ENODEV, 0, nullptr},
        {"no-map", nullptr, 0x105, false, nullptr, 0, 0x105, nullptr},
    };
    for (auto &c : cases) {
        // The target is both input and output, so it is set afresh for each case.
        device_node *target = c.preset;
        u32 out = 0;
        // The caller's interest in a target decides what an absent map means: -ENODEV if one is
        // wanted, otherwise success with the ID unchanged. In a match, ID 0x105 is 5 past 0x100
        // and becomes 0x1000 + 5 = 0x1005.
        EXPECT_EQ(of_map_id(host, c.id, c.map, c.mask, c.want_target ? &target : nullptr, &out), c.want)
            << c.map << " " << std::hex << c.id;
        if (c.want == 0) {
            EXPECT_EQ(out, c.out) << c.map << " " << std::hex << c.id;
            if (c.want_target)
                EXPECT_EQ(target, c.target) << c.map;
        }
    }
    // A null node is refused with an error, before the map is looked for.
    EXPECT_EQ(of_map_id(nullptr, 1, "msi-map", nullptr, nullptr, nullptr), -EINVAL);
}

TEST_F(tree, dma_windows_and_dma_parent_cycles)
{
    test_kernel::boot();
    load(resource_tree());
    const dma_bus_range *map = nullptr;
    // Gives back an array that the caller owns. It has no separate count: an entry of length 0
    // marks its end.
    ASSERT_EQ(of_dma_get_range(node("/win/dev@6400"), &map), 0);
    EXPECT_EQ(map[0].cpu_base, 0x10000000u);
    EXPECT_EQ(map[0].bus_base, 0u);
    EXPECT_EQ(map[0].length, 0x1000000u);
    EXPECT_EQ(map[1].length, 0u);
    kfree(map);
    // No bus above this node has "dma-ranges", so there is no window to report and map is not set
    // to a new array.
    EXPECT_EQ(of_dma_get_range(node("/soc/uart@6400"), &map), -ENODEV);
    // A null node means the whole tree. The window in "/win" ends at 0x10000000 + 0x1000000 - 1 =
    // 0x10ffffff.
    EXPECT_EQ(of_dma_get_max_cpu_address(nullptr), 0x10ffffffu);
    // Two nodes naming each other as DMA parent: the walk ends instead of looping.
    device_node *dev = node("/loop-a/dev@0");
    const u32 *reg = of_get_address(dev, 0, nullptr, nullptr);
    ASSERT_TRUE(reg);
    EXPECT_EQ(of_translate_dma_address(dev, reg), OF_BAD_ADDR);
    EXPECT_EQ(of_dma_get_range(dev, &map), -ENODEV);
    EXPECT_FALSE(of_dma_is_coherent(dev)); // neither property on the loop: the default
}

namespace {

// Controllers, a two-level nexus, an "interrupts-extended" user and an "interrupt-parent" loop.
std::vector<char> irq_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // Nodes without an "interrupt-parent" of their own inherit this one, so their "interrupts" go
    // to "root-pic", two cells at a time.
    w.u32("interrupt-parent", 1);
    w.begin("root-pic");
    w.u32("phandle", 1);
    w.str("compatible", "test,root-pic");
    w.raw("interrupt-controller", nullptr, 0);
    w.u32("#interrupt-cells", 2);
    w.end();
    w.begin("child-pic");
    w.u32("phandle", 2);
    w.str("compatible", "test,child-pic");
    w.raw("interrupt-controller", nullptr, 0);
    w.u32("#interrupt-cells", 1);
    // A controller's own line into its parent: two cells, because "root-pic" sets their number and
    // not this node's "#interrupt-cells".
    w.cells("interrupts", {7, 4});
    w.end();
    w.begin("orphan-pic"); // its parent never comes up
    w.str("compatible", "test,child-pic");
    w.raw("interrupt-controller", nullptr, 0);
    w.u32("#interrupt-cells", 1);
    // Names "broken-pic" by phandle 3, with one argument. That controller's init fails, so this
    // one is left waiting.
    w.cells("interrupts-extended", {3, 1});
    w.end();
    w.begin("broken-pic");
    w.u32("phandle", 3);
    w.str("compatible", "test,broken-pic");
    w.raw("interrupt-controller", nullptr, 0);
    w.u32("#interrupt-cells", 1);
    w.cells("interrupts", {9, 1});
    w.end();
    w.begin("off-pic");
    w.u32("phandle", 4);
    w.str("status", "disabled");
    w.raw("interrupt-controller", nullptr, 0);
    w.u32("#interrupt-cells", 1);
    w.end();
    w.begin("dev@100");
    w.cells("reg", {0x100, 0x10});
    w.cells("interrupts", {5, 8});
    w.strs("interrupt-names", {"tx"});
    w.end();
    w.begin("ext@200");
    w.cells("reg", {0x200, 0x10});
    // Would be a valid specifier for "root-pic", which shows that "interrupts-extended" takes
    // precedence when both are present.
    w.cells("interrupts", {1, 1});
    // Two entries of different lengths: phandle 2 with the one cell 6, then phandle 1 with the two
    // cells 3 and 4.
    w.cells("interrupts-extended", {2, 6, 1, 3, 4});
    w.end();
    // Outer nexus: unit address 0x1000 line 1 goes to the inner nexus, 0x2000 to the disabled
    // controller.
    w.begin("outer@1000");
    w.cells("reg", {0x1000, 0x100});
    w.u32("phandle", 10);
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.u32("#interrupt-cells", 1);
    w.cells("interrupt-map-mask", {0xf000, 0x7});
    // Each entry is the child's unit address and line, the parent's phandle, then the parent's
    // unit address and specifier. "inner" has one address cell, so its part is 0x5 and 2; phandle
    // 4 has no "#address-cells", so its part is just 3.
    w.cells("interrupt-map", {0x1000, 1, 11, 0x5, 2, 0x2000, 1, 4, 3});
    w.begin("leaf@1000");
    w.cells("reg", {0x1004, 0x4});
    w.cells("interrupts", {9}); // masked to 1
    w.end();
    w.begin("off@2000");
    w.cells("reg", {0x2000, 0x4});
    w.cells("interrupts", {1});
    w.end();
    w.begin("none@3000");
    w.cells("reg", {0x3000, 0x4});
    w.cells("interrupts", {1});
    w.end();
    w.end();
    // Inner nexus (a controller with a map counts as a nexus): its unit 0x5, line 2 goes to
    // the root controller as (12, 4).
    w.begin("inner");
    w.u32("phandle", 11);
    w.raw("interrupt-controller", nullptr, 0);
    w.u32("#address-cells", 1);
    w.u32("#interrupt-cells", 1);
    w.cells("interrupt-map", {0x5, 2, 1, 12, 4});
    w.end();
    w.begin("loop-a");
    w.u32("phandle", 20);
    // Points at "loop-b", which points back here; neither is a controller, so a search for one
    // would go round without end unless it is stopped.
    w.u32("interrupt-parent", 21);
    w.cells("interrupts", {1});
    w.end();
    w.begin("loop-b");
    w.u32("phandle", 21);
    w.u32("interrupt-parent", 20);
    w.end();
    w.end();
    return w.finish();
}

// A parsed specifier reduced to a path and its cells, so that expected values can be written in a
// table and compared with ==.
struct specifier {
    std::string np;
    std::vector<u32> args;
    bool operator==(const specifier &o) const { return np == o.np && args == o.args; }
};
specifier to_specifier(const of_phandle_args &a)
{
    return {path_of(a.np), std::vector<u32>(a.args, a.args + a.args_count)};
}

// Global because the init callback is given no pointer for data of its own; the test clears it
// before use.
std::vector<std::string> init_order;
// Stands in for a controller's init function. It records the node and its parent before it decides
// to fail, so the failed call shows up in the order too.
int fake_intc_init(device_node *np, device_node *parent)
{
    init_order.push_back(path_of(np) + "<" + (parent ? path_of(parent) : std::string("none")));
    if (of_device_is_compatible(np, "test,broken-pic"))
        return -EIO;
    return 0;
}

} // namespace

TEST_F(tree, interrupt_specifiers_follow_parents_extended_lists_and_nexus_maps)
{
    load(irq_tree());
    struct {
        const char *path;
        int index;
        int want;
        specifier s;
    } cases[] = {
        {"/dev@100", 0, 0, {"/root-pic", {5, 8}}},
        {"/dev@100", 1, -EOVERFLOW, {}},                 // "interrupts" holds one entry
        {"/ext@200", 0, 0, {"/child-pic", {6}}},         // "interrupts-extended" wins
        {"/ext@200", 1, 0, {"/root-pic", {3, 4}}},
        {"/outer@1000/leaf@1000", 0, 0, {"/root-pic", {12, 4}}}, // through both maps
        {"/outer@1000/off@2000", 0, -EINVAL, {}},        // its map entry's parent is disabled
        {"/outer@1000/none@3000", 0, -EINVAL, {}},       // no map entry
        {"/loop-a", 0, -EINVAL, {}},                     // "interrupt-parent" cycle
    };
    for (auto &c : cases) {
        of_phandle_args a;
        ASSERT_EQ(of_irq_parse_one(node(c.path), c.index, &a), c.want) << c.path << " " << c.index;
        // After a failure the specifier has no meaning, so its node is not turned into a path.
        if (!c.want)
            EXPECT_EQ(to_specifier(a), c.s) << c.path << " " << c.index;
    }
    EXPECT_EQ(of_irq_find_parent(node("/loop-a")), nullptr);
    // Counts the entries of "interrupts-extended"; its single "interrupts" pair does not add to
    // them.
    EXPECT_EQ(of_irq_count(node("/ext@200")), 2);
    EXPECT_EQ(of_irq_count(node("/dev@100")), 1);
    EXPECT_EQ(of_irq_get_byname(node("/dev@100"), nullptr), -EINVAL);
    // An unknown name is -ENODATA, which a caller can tell from the -EINVAL for a null name.
    EXPECT_EQ(of_irq_get_byname(node("/dev@100"), "rx"), -ENODATA);
    // The map parser: one item per entry.
    of_imap_parser parser;
    of_imap_item item;
    ASSERT_EQ(of_imap_parser_init(&parser, node("/outer@1000"), &item), 0);
    std::vector<specifier> items;
    // Each item gives the entry's immediate parent without following nested maps. The unit address
    // 0x5 is not part of the specifier, and a disabled parent is still listed.
    while (of_imap_parser_one(&parser, &item))
        items.push_back(to_specifier(item.parent_args));
    EXPECT_EQ(items, (std::vector<specifier>{{"/inner", {2}}, {"/off-pic", {3}}}));
    EXPECT_EQ(of_imap_parser_init(&parser, node("/dev@100"), &item), -EINVAL); // no "#interrupt-cells"
}

// Asks for the same interrupt before and after its controller has a domain, then checks each way
// of getting at the mapping.
TEST_F(tree, interrupts_defer_until_their_domain_exists_and_then_map)
{
    test_kernel::boot();
    load(irq_tree());
    device_node *dev = node("/dev@100");
    // The specifier parses, but "root-pic" has no domain yet. Deferring tells the caller to try
    // again later, unlike a permanent error.
    EXPECT_EQ(of_irq_get(dev, 0), -EPROBE_DEFER);
    // This call has no error codes: 0 means that there is no mapping, here because the nexus has
    // no entry for the node.
    EXPECT_EQ(irq_of_parse_and_map(node("/outer@1000/none@3000"), 0), 0u);
    static const irq_domain_ops ops = {
        .match = nullptr,
        .select = nullptr,
        .map = [](irq_domain *, unsigned int, unsigned long) { return 0; },
        .unmap = nullptr,
        .xlate = irq_domain_xlate_twocell,
    };
    irq_domain *d = irq_domain_create_linear(of_fwnode_handle(node("/root-pic")), 32, &ops, nullptr);
    ASSERT_TRUE(d);
    int virq = of_irq_get(dev, 0);
    ASSERT_GT(virq, 0);
    // The first cell of {5, 8} is the hardware line, and the mapping made by of_irq_get must be
    // the one stored for it.
    EXPECT_EQ(irq_find_mapping(d, 5), unsigned(virq));
    // Asking by name maps nothing new: the existing interrupt number is returned.
    EXPECT_EQ(of_irq_get_byname(dev, "tx"), virq);
    resource r;
    EXPECT_EQ(of_irq_to_resource(dev, 0, &r), virq);
    EXPECT_EQ(r.start, unsigned(virq));
    EXPECT_EQ(r.end, unsigned(virq));
    EXPECT_STREQ(r.name, "tx");
    EXPECT_EQ(r.flags, IORESOURCE_IRQ | 8); // level low, from the specifier's second cell
    resource table[3];
    // The table has room for three, but the node has one interrupt, and the return value says how
    // many were filled in.
    EXPECT_EQ(of_irq_to_resource_table(node("/outer@1000/leaf@1000"), table, 3), 1);
    EXPECT_EQ(table[0].start, irq_find_mapping(d, 12));
    // The domain refers to a node of this tree, so it has to go before the fixture's destructor
    // frees the nodes.
    irq_domain_remove(d);
}

// Runs the controller bring-up over the tree and reads the order from the calls made to
// fake_intc_init.
TEST_F(tree, controllers_come_up_parents_first_and_never_below_a_failed_parent)
{
    test_kernel::boot();
    load(irq_tree());
    // The data field carries the init function to call for a matching node. The child type is
    // listed first, so the order seen below comes from the tree and not from this table; the empty
    // entry ends the table.
    static const of_device_id matches[] = {
        {.compatible = "test,child-pic", .data = reinterpret_cast<const void *>(fake_intc_init)},
        {.compatible = "test,root-pic", .data = reinterpret_cast<const void *>(fake_intc_init)},
        {.compatible = "test,broken-pic", .data = reinterpret_cast<const void *>(fake_intc_init)},
        {},
    };
    init_order.clear();
    test_log::clear();
    of_irq_init(matches);
    // "root-pic" is given no parent, as the inherited "interrupt-parent" is the node itself. The
    // other two follow in blob order, and "orphan-pic" is missing because its parent "broken-pic"
    // failed.
    EXPECT_EQ(init_order, (std::vector<std::string>{"/root-pic<none", "/child-pic</root-pic", "/broken-pic</root-pic"}));
    // The flag marks a controller that came up; one whose init failed or was not called must not
    // carry it.
    EXPECT_TRUE(of_node_check_flag(node("/child-pic"), OF_POPULATED));
    EXPECT_FALSE(of_node_check_flag(node("/broken-pic"), OF_POPULATED));
    EXPECT_FALSE(of_node_check_flag(node("/orphan-pic"), OF_POPULATED));
    std::string log = test_log::plain();
    EXPECT_NE(log.find("OF: of_irq_init: Failed to init /broken-pic ("), std::string::npos) << log;
    EXPECT_NE(log.find("OF: of_irq_init: children remain, but no parents\n"), std::string::npos) << log;
}

namespace {

// MSI providers, maps and a device interrupt for the affinity, and a PCI host's slot.
std::vector<char> msi_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("its");
    w.u32("phandle", 1);
    // No argument cells: a reference to this node is a bare phandle. "its2" takes one argument, so
    // the two differ in how their entries are read.
    w.u32("#msi-cells", 0);
    w.end();
    w.begin("its2");
    w.u32("phandle", 2);
    w.u32("#msi-cells", 1);
    w.end();
    w.begin("pic");
    w.u32("phandle", 3);
    w.raw("interrupt-controller", nullptr, 0);
    w.u32("#interrupt-cells", 1);
    w.end();
    w.begin("bridge");
    // IDs 0x100 to 0x1ff go to "its", starting at 0x1000.
    w.cells("msi-map", {0x100, 1, 0x1000, 0x100});
    w.end();
    w.begin("dev");
    // Two entries: "its2" with argument 7, then "its" with none.
    w.cells("msi-parent", {2, 7, 1});
    w.u32("interrupt-parent", 3);
    w.cells("interrupts", {4});
    w.end();
    w.begin("leaf");
    w.cells("msi-parent", {1});
    w.end();
    w.begin("pcie");
    w.u32("max-link-speed", 3);
    w.u32("slot-power-limit-milliwatt", 75000);
    w.end();
    w.end();
    return w.finish();
}

} // namespace

// Checks three lookups: the domain for a node's "msi-parent" list, the translation of an ID up a
// chain of devices, and the domain for a device's translated ID.
TEST_F(tree, msi_lookups_translate_ids_and_find_their_domains)
{
    test_kernel::boot();
    load(msi_tree());
    static const irq_domain_ops ops = {
        .match = nullptr,
        .select = nullptr,
        .map = [](irq_domain *, unsigned int, unsigned long) { return 0; },
        .unmap = nullptr,
        .xlate = irq_domain_xlate_onecell,
    };
    device_node *its = node("/its"), *its2 = node("/its2");
    // Without domains nothing is found; then the first provider with one answers.
    EXPECT_FALSE(of_msi_get_domain(nullptr, node("/dev"), DOMAIN_BUS_ANY));
    irq_domain *d1 = irq_domain_create_linear(of_fwnode_handle(its), 8, &ops, nullptr);
    ASSERT_TRUE(d1);
    EXPECT_EQ(of_msi_get_domain(nullptr, node("/dev"), DOMAIN_BUS_ANY), d1); // its2 has none
    irq_domain *d2 = irq_domain_create_linear(of_fwnode_handle(its2), 8, &ops, nullptr);
    ASSERT_TRUE(d2);
    // Now that both providers have a domain, the one listed first in "msi-parent" is chosen.
    EXPECT_EQ(of_msi_get_domain(nullptr, node("/dev"), DOMAIN_BUS_ANY), d2);

    // Devices: bridge (with "msi-map") above an endpoint without a node of its own.
    device bridge{}, endpoint{}, leaf{}, plain{};
    bridge.of_node = node("/bridge");
    // The endpoint has no node, so the walk has to go up to the bridge to find a map.
    endpoint.parent = &bridge;
    leaf.of_node = node("/leaf");
    leaf.parent = &plain;
    plain.of_node = node("/dev"); // its "msi-parent" has an argument: it never agrees
    device_node *msi_np = nullptr;
    // ID 0x105 is 5 past the map's start and becomes 0x1005. The null node passed in is replaced
    // by the provider that the map names.
    EXPECT_EQ(of_msi_xlate(&endpoint, &msi_np, 0x105), 0x1005u);
    EXPECT_EQ(msi_np, its);
    // The caller may leave out the node when just the ID is wanted.
    EXPECT_EQ(of_msi_xlate(&endpoint, nullptr, 0x105), 0x1005u);
    msi_np = nullptr;
    EXPECT_EQ(of_msi_xlate(&leaf, &msi_np, 0x42), 0x42u); // a cell-less "msi-parent" sets the node
    EXPECT_EQ(msi_np, its);
    // A node set beforehand is a requirement, not a start value: "leaf" points at "its", which is
    // not the one asked for.
    msi_np = its2;
    EXPECT_EQ(of_msi_xlate(&leaf, &msi_np, 0x42), 0x42u); // disagreeing: the walk goes on, id kept
    EXPECT_EQ(msi_np, its2);
    EXPECT_EQ(of_msi_map_get_device_domain(&bridge, 0x105, DOMAIN_BUS_ANY), d1);
    // 0x305 is outside the bridge's range, so no provider is found and hence no domain.
    EXPECT_FALSE(of_msi_map_get_device_domain(&bridge, 0x305, DOMAIN_BUS_ANY));
    EXPECT_FALSE(of_msi_map_get_device_domain(&leaf, 0x105, DOMAIN_BUS_ANY));
    // Nothing is checked afterwards; the call just has to return for a device with a cell-less
    // "msi-parent".
    of_msi_configure(&leaf, leaf.of_node);

    // The tree gives no interrupt affinity, whether or not the specifier parses.
    EXPECT_FALSE(of_irq_get_affinity(node("/dev"), 0));
    // "dev" has a single interrupt, so index 1 is the case where the specifier does not parse.
    EXPECT_FALSE(of_irq_get_affinity(node("/dev"), 1));
    // Both domains refer to nodes of this tree and must be removed before the fixture frees it.
    irq_domain_remove(d2);
    irq_domain_remove(d1);
}

TEST_F(tree, pci_slot_readers_encode_the_power_limit)
{
    load(msi_tree());
    EXPECT_EQ(of_pci_get_max_link_speed(node("/pcie")), 3);
    EXPECT_EQ(of_pci_get_max_link_speed(node("/dev")), -EINVAL);
    // Milliwatts in, the encodable milliwatts, value and scale out (PCI Express slot power).
    struct {
        // The value counts units of 1, 10, 100 or 1000 mW for scales 3, 2, 1 and 0, and is rounded
        // down: 2551 mW becomes 25 units of 100. At scale 0, values from 0xf0 up stand for 250 W
        // and steps of 25 W, so 249999 falls back to 239 W and 0xfe is 250 + 14 * 25 = 600 W, the
        // cap.
        u32 mw, got;
        u8 value, scale;
    } cases[] = {
        {0, 0, 0, 0},           {255, 255, 255, 3},      {256, 250, 25, 2},      {2550, 2550, 255, 2},
        {2551, 2500, 25, 1},    {25500, 25500, 255, 1},  {25501, 25000, 25, 0},  {239999, 239000, 239, 0},
        {249999, 239000, 239, 0}, {250000, 250000, 0xf0, 0}, {274999, 250000, 0xf0, 0},
        {600000, 600000, 0xfe, 0}, {600001, 600000, 0xfe, 0},
    };
    for (auto &c : cases) {
        // Each limit gets a blob of its own with the property on the root, unflattened as a
        // detached tree so that the fixture's tree stays in place.
        blob_writer w;
        w.begin("");
        w.u32("slot-power-limit-milliwatt", c.mw);
        w.end();
        std::vector<char> b = w.finish();
        device_node *root = nullptr;
        ASSERT_TRUE(__unflatten_device_tree(b.data(), nullptr, &root, test_alloc, true));
        // A start value that no case expects, so the 0 mW row shows that zeros are really written.
        u8 value = 0x55, scale = 0x55;
        EXPECT_EQ(of_pci_get_slot_power_limit(root, &value, &scale), c.got) << c.mw;
        EXPECT_EQ(value, c.value) << c.mw;
        EXPECT_EQ(scale, c.scale) << c.mw;
        // Both outputs may be null; the returned milliwatts must not depend on them.
        EXPECT_EQ(of_pci_get_slot_power_limit(root, nullptr, nullptr), c.got) << c.mw;
    }
    EXPECT_EQ(of_pci_get_slot_power_limit(node("/dev"), nullptr, nullptr), 0u); // absent: 0 mW
    EXPECT_EQ(of_pci_get_slot_power_limit(node("/pcie"), nullptr, nullptr), 75000u);
    resource r;
    // Turning a PCI address into a resource is not supported here, and that is reported as -ENOSYS
    // whatever the node holds.
    EXPECT_EQ(of_pci_address_to_resource(node("/pcie"), 0, &r), -ENOSYS);
}
