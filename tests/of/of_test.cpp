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

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_fdt.h>
#include <vorel/random.h>

using namespace vorel;

namespace {

// The allocations of one unflattening: the test's own blocks, kept until the fixture ends.
std::vector<std::vector<uint64_t>> blocks;
size_t last_size;
void *test_alloc(u64 size, u64)
{
    last_size = size_t(size);
    blocks.emplace_back(size_t(size + 7) / 8, 0x5a5a5a5a5a5a5a5aull);
    return blocks.back().data();
}

struct blob_writer {
    std::vector<char> b = std::vector<char>(16384);
    void *f = b.data();
    blob_writer()
    {
        fdt_create(f, int(b.size()));
        fdt_finish_reservemap(f);
    }
    void begin(const char *n) { fdt_begin_node(f, n); }
    void end() { fdt_end_node(f); }
    void u32(const char *n, uint32_t v) { fdt_property_u32(f, n, v); }
    void str(const char *n, const char *v) { fdt_property_string(f, n, v); }
    void raw(const char *n, const void *v, int len) { fdt_property(f, n, v, len); }
    void strs(const char *n, std::initializer_list<const char *> l)
    {
        std::string s;
        for (const char *x : l)
            s.append(x, strlen(x) + 1);
        raw(n, s.data(), int(s.size()));
    }
    void cells(const char *n, std::initializer_list<uint32_t> l)
    {
        std::vector<fdt32_t> v;
        for (uint32_t x : l)
            v.push_back(cpu_to_fdt32(x));
        raw(n, v.data(), int(v.size() * 4));
    }
    std::vector<char> &finish()
    {
        fdt_finish(f);
        b.resize(fdt_totalsize(f));
        return b;
    }
};

// A tree with the shapes the rules are about.
std::vector<char> sample_tree()
{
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
    w.strs("compatible", {"vendor,uart-a", "vendor,uart-b", "generic,uart"});
    w.str("status", "okay");
    w.u32("phandle", 5);
    w.u32("vorel,phandle", 6);
    w.end();
    w.begin("mmc@200");
    w.str("name", "sdhc");
    w.str("status", "disabled");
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
    w.u32("#foo-cells", 2);
    w.end();
    w.begin("p2");
    w.u32("phandle", 21);
    w.u32("#foo-cells", 1);
    w.end();
    w.begin("wide");
    w.u32("phandle", 22);
    w.u32("#foo-cells", 20);
    w.end();
    w.begin("user");
    w.cells("foos", {20, 1, 2, 0, 21, 3});
    w.cells("wide-foos", {22, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    w.cells("words", {1, 2, 3});
    w.raw("empty", nullptr, 0);
    w.strs("strings", {"first", "second"});
    w.raw("unterminated", "abc", 3);
    w.cells("flag-with-value", {1});
    w.end();
    w.end();
    w.end();
    return w.finish();
}

struct tree : ::testing::Test {
    std::vector<char> blob;
    device_node *saved_root = of_root, *saved_aliases = of_aliases, *saved_chosen = of_chosen,
                *saved_stdout = of_stdout;
    list_head saved_aliases_list = aliases_lookup;

    void load(std::vector<char> b)
    {
        blob = std::move(b);
        of_root = nullptr;
        INIT_LIST_HEAD(&aliases_lookup);
        ASSERT_TRUE(__unflatten_device_tree(blob.data(), nullptr, &of_root, test_alloc, false));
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
        blocks.clear();
    }
    device_node *node(const char *path)
    {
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

TEST_F(tree, every_node_and_property_equals_libfdts_reading_of_the_blob)
{
    load(sample_tree());
    const void *f = blob.data();
    int depth = 0, nodes = 0;
    device_node *np = nullptr;
    std::vector<std::string> stack;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(f, off, &depth)) {
        np = of_find_all_nodes(np);
        ASSERT_TRUE(np);
        nodes++;
        stack.resize(size_t(depth));
        std::string path;
        for (size_t i = 1; i < stack.size(); i++) // stack[0] is the root's empty name
            path += "/" + stack[i];
        const char *name = fdt_get_name(f, off, nullptr);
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
        if (!has_name) {
            ASSERT_TRUE(pp);
            EXPECT_STREQ(pp->name, "name");
            pp = pp->next;
        }
        EXPECT_FALSE(pp) << path;
    }
    EXPECT_FALSE(of_find_all_nodes(np));
    EXPECT_EQ(of_count_nodes(), nodes);
}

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
    EXPECT_FALSE(of_find_node_by_phandle(0));
    EXPECT_FALSE(of_find_node_by_phandle(6));
    // Children stand in blob order.
    const char *order[] = {"serial@100", "mmc@200", "mmc@300", "p1", "p2", "wide", "user"};
    device_node *child = nullptr;
    for (const char *n : order) {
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
    void *mem = __unflatten_device_tree(b.data(), nullptr, &first, test_alloc, true);
    ASSERT_TRUE(mem);
    EXPECT_EQ(last_size % 4, 0u);
    const u8 *end = static_cast<const u8 *>(mem) + last_size - 4;
    EXPECT_EQ(u32(end[0] << 24 | end[1] << 16 | end[2] << 8 | end[3]), 0xdeadbeefu);
    EXPECT_EQ(static_cast<void *>(first), mem);
    EXPECT_TRUE(of_node_check_flag(first, OF_DETACHED));
}

TEST_F(tree, the_empty_root_blob_is_valid_and_gives_both_cell_counts_2)
{
    EXPECT_EQ(dtb_empty_root_size, 131u);
    ASSERT_EQ(fdt_check_header(dtb_empty_root), 0);
    EXPECT_EQ(fdt_totalsize(dtb_empty_root), 131u);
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
    EXPECT_EQ(of_device_is_compatible(uart, "GENERIC,UART"), 0x3fffffff - 8);
    EXPECT_EQ(of_device_is_compatible(uart, "none"), 0);
    of_device_id by_name_then_third[] = {{.name = "serial"}, {.compatible = "generic,uart"}, {}};
    EXPECT_EQ(of_match_node(by_name_then_third, uart), &by_name_then_third[1]);
    of_device_id ties[] = {{.compatible = "vendor,uart-b"}, {.compatible = "vendor,uart-b"}, {}};
    EXPECT_EQ(of_match_node(ties, uart), &ties[0]);
    of_device_id wrong_type[] = {{.type = "serial", .compatible = "vendor,uart-a"}, {}};
    EXPECT_EQ(of_match_node(wrong_type, uart), nullptr);
    of_device_id cpu_type[] = {{.type = "cpu"}, {}};
    const of_device_id *m;
    EXPECT_EQ(of_find_matching_node_and_match(nullptr, cpu_type, &m), node("/cpus/cpu@0"));
    EXPECT_EQ(m, &cpu_type[0]);
}

TEST_F(tree, status_decides_availability_failure_and_reservation)
{
    load(sample_tree());
    EXPECT_TRUE(of_device_is_available(node("/soc@1000/serial@100")));
    EXPECT_FALSE(of_device_is_available(node("/soc@1000/mmc@200")));
    EXPECT_FALSE(of_device_is_available(node("/soc@1000/mmc@300")));
    EXPECT_TRUE(__of_device_is_fail(node("/soc@1000/mmc@300")));
    EXPECT_TRUE(of_device_is_available(node("/cpus/cpu@0"))); // no status
    EXPECT_FALSE(of_device_is_available(nullptr));
    EXPECT_EQ(of_get_next_available_child(node("/soc@1000"), nullptr), node("/soc@1000/serial@100"));
    EXPECT_EQ(of_get_next_available_child(node("/soc@1000"), node("/soc@1000/serial@100")), node("/soc@1000/p1"));
}

TEST_F(tree, paths_aliases_and_options)
{
    load(sample_tree());
    device_node *uart = node("/soc@1000/serial@100");
    struct {
        const char *path;
        device_node *want;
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
        const char *opts = "unset";
        EXPECT_EQ(of_find_node_opts_by_path(c.path, &opts), c.want) << c.path;
        if (c.want) {
            if (c.opts)
                EXPECT_STREQ(opts, c.opts) << c.path;
            else
                EXPECT_EQ(opts, nullptr) << c.path;
        }
    }
    EXPECT_EQ(of_stdout, uart);
    EXPECT_STREQ(of_stdout_options, "115200n8");
    EXPECT_EQ(of_alias_get_id(uart, "serial"), 0);
    EXPECT_EQ(of_alias_get_id(node("/soc@1000/mmc@300"), "mmc"), 12);
    EXPECT_EQ(of_alias_get_highest_id("mmc"), 12);
    EXPECT_EQ(of_alias_get_highest_id("console"), -ENODEV); // no trailing digits: no entry
    EXPECT_EQ(of_alias_get_id(uart, "mmc"), -ENODEV);
}

TEST_F(tree, readers_report_each_failure_with_its_code)
{
    load(sample_tree());
    device_node *u = node("/soc@1000/user");
    u32 v = 77;
    EXPECT_EQ(of_property_read_u32_index(u, "words", 2, &v), 0);
    EXPECT_EQ(v, 3u);
    v = 77;
    EXPECT_EQ(of_property_read_u32_index(u, "words", 3, &v), -EOVERFLOW);
    EXPECT_EQ(of_property_read_u32_index(u, "missing", 0, &v), -EINVAL);
    EXPECT_EQ(of_property_read_u32_index(u, "empty", 0, &v), -EOVERFLOW);
    EXPECT_EQ(v, 77u); // untouched on failure
    u32 arr[5] = {};
    EXPECT_EQ(of_property_read_variable_u32_array(u, "words", arr, 1, 4), 3);
    EXPECT_EQ(arr[2], 3u);
    EXPECT_EQ(of_property_read_variable_u32_array(u, "words", arr, 1, 2), -EOVERFLOW);
    u64 w;
    EXPECT_EQ(of_property_read_u64(u, "words", &w), 0);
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
    EXPECT_EQ(of_property_count_elems_of_size(u, "words", 8), -EINVAL);
    EXPECT_EQ(of_property_count_elems_of_size(u, "words", 4), 3);
    test_log::clear();
    EXPECT_TRUE(of_property_read_bool(u, "flag-with-value"));
    EXPECT_NE(test_log::text().find("Read of boolean property 'flag-with-value' with a value."), std::string::npos);
    EXPECT_FALSE(of_property_read_bool(u, "missing"));
}

TEST_F(tree, phandle_lists_with_an_empty_entry_and_too_many_cells)
{
    load(sample_tree());
    device_node *u = node("/soc@1000/user");
    of_phandle_args a;
    EXPECT_EQ(of_count_phandle_with_args(u, "foos", "#foo-cells"), 3);
    ASSERT_EQ(of_parse_phandle_with_args(u, "foos", "#foo-cells", 0, &a), 0);
    EXPECT_EQ(a.np, node("/soc@1000/p1"));
    EXPECT_EQ(a.args_count, 2);
    EXPECT_EQ(a.args[1], 2u);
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
    EXPECT_EQ(__of_parse_phandle_with_args(u, "foos", "#bar-cells", 1, 0, &a), 0);
    EXPECT_EQ(a.args_count, 1);
    warn_capture wc;
    ASSERT_EQ(of_parse_phandle_with_args(u, "wide-foos", "#foo-cells", 0, &a), 0);
    EXPECT_EQ(a.args_count, 16);
    EXPECT_EQ(a.args[15], 16u);
    EXPECT_EQ(warn_capture::traps, 1);
}

TEST_F(tree, malformed_blobs_are_refused_and_mutations_never_crash)
{
    std::vector<char> b = sample_tree();
    std::vector<char> bad = b;
    memset(bad.data(), 0, 4);
    test_log::clear();
    EXPECT_EQ(__unflatten_device_tree(bad.data(), nullptr, nullptr, test_alloc, false), nullptr);
    EXPECT_NE(test_log::text().find("OF: fdt: Invalid device tree blob header"), std::string::npos);
    // Random byte changes in the structure block: each blob is refused or read whole.
    u32 seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    u32 st = fdt_off_dt_struct(b.data()), len = fdt_size_dt_struct(b.data());
    for (int round = 0; round < 300; round++) {
        std::vector<char> m = b;
        for (int k = 0; k < 4; k++)
            m[st + next() % len] = char(next());
        device_node *first = nullptr;
        if (__unflatten_device_tree(m.data(), nullptr, &first, test_alloc, true) && first) {
            int n = 0;
            for (device_node *np = first; np && n < 10000; n++) {
                if (np->child)
                    np = np->child;
                else {
                    while (np && !np->sibling)
                        np = np->parent;
                    if (np)
                        np = np->sibling;
                }
            }
            EXPECT_LT(n, 10000);
        }
        blocks.clear();
    }
}

TEST_F(tree, nodes_at_depth_63_and_deeper_are_dropped)
{
    blob_writer w;
    w.begin("");
    for (int d = 1; d <= 65; d++)
        w.begin(("n" + std::to_string(d)).c_str());
    for (int d = 0; d <= 65; d++)
        w.end();
    load(w.finish());
    int deepest = 0;
    for (device_node *np = of_root; np->child; np = np->child)
        deepest++;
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
    w.cells("ranges", {0x0, 0x80000000, 0x100, 0x1000, 0x90000000, 0x10});
    w.begin("dev@10");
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
        const u32 *reg = of_get_address(np, c.index, &size, nullptr);
        ASSERT_TRUE(reg) << c.path << " " << c.index;
        EXPECT_EQ(size, c.size) << c.path << " " << c.index;
        EXPECT_EQ(of_translate_address(np, reg), c.addr) << c.path << " " << c.index;
    }
    EXPECT_FALSE(of_get_address(node("/bus@80000000/dev@10"), 3, nullptr, nullptr));
    u64 a, s;
    EXPECT_EQ(of_property_read_reg(node("/bus@80000000/dev@10"), 1, &a, &s), 0);
    EXPECT_EQ(a, 0x1008u);
    EXPECT_EQ(of_property_read_reg(node("/"), 0, &a, &s), -EINVAL);
}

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
        std::vector<char> &b = w.finish();
        ASSERT_TRUE(early_init_dt_verify(b.data(), 0));
        EXPECT_FALSE(early_init_dt_scan_memory()) << cells;
    }
    boot_fdt = saved_fdt;
    boot_fdt_phys = saved_phys;
    boot_fdt_crc = saved_crc;
    root_addr_cells = saved_ac;
    root_size_cells = saved_sc;
}
