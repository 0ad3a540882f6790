// The flat accessors on blobs read in place: subnodes, phandles, the machine name and match,
// the (address, size) readers, the memory limit, and the address translation of a blob node
// through the "ranges" above it, on the console's own tree and on small trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include <tests/shared/fdt_writer.h>
#include <tests/shared/printk_capture.h>

#include "base/console_tree.h"
#include "sim/machine/machine_table.h"

#include <vorel/errno.h>
#include <vorel/of_address.h>
#include <vorel/of_fdt.h>

using namespace vorel;

namespace {

using fdt_test::blob_writer;

// Puts a blob in place as the boot's for one test and gives the boot's back after it.
struct flat_blob {
    // Owned here, because boot_fdt and every pointer the accessors hand back point into these
    // bytes.
    std::vector<char> blob;
    // Default member initializers run before the constructor body, so this pointer and the two
    // cell counts below are taken while the boot's values are still in place.
    void *saved_fdt = boot_fdt;
    u32 saved_ac = root_addr_cells, saved_sc = root_size_cells;
    explicit flat_blob(std::vector<char> b) : blob(std::move(b))
    {
        // The scan takes no blob argument, so boot_fdt has to point at the new tree before it
        // runs. It leaves this tree's root cell counts in the globals, where the (address, size)
        // readers find them.
        boot_fdt = blob.data();
        early_init_dt_scan_root();
    }
    ~flat_blob()
    {
        // A destructor body runs before the members are destroyed, so boot_fdt leaves this blob
        // while its bytes still exist.
        boot_fdt = saved_fdt;
        root_addr_cells = saved_ac;
        root_size_cells = saved_sc;
    }
    // Gives a negative libfdt error for a path that is not there. Check the result before casting
    // it to unsigned for the flat accessors.
    int at(const char *path) const { return fdt_path_offset(blob.data(), path); }
};

// Holds one bus per translation rule: "soc@1000" has a window, "flat" an empty "ranges", "closed"
// none, "nocells" lacks "#address-cells" and "wide" uses two address cells. The root's counts of 1
// and 1 make each "/memory" entry two cells.
std::vector<char> flat_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.strs("compatible", {"test,board", "test,family"});
    w.begin("memory");
    w.str("device_type", "memory");
    w.cells("reg", {0, 0x1000, 0x10000, 0x2000, 0x20000, 0x3000});
    w.cells("one", {0x5000, 0x100});
    // Three cells do not divide into two-cell entries, so the reader must refuse the whole
    // property.
    w.cells("odd", {0x5000, 0x100, 7});
    w.end();
    w.begin("soc@1000");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // Child address 0, parent address 0x800000, length 0x10000: child 0x6400 becomes 0x806400,
    // while 0x10000 is the first address past the end.
    w.cells("ranges", {0, 0x800000, 0x10000});
    w.u32("phandle", 4);
    w.begin("a@6400");
    w.cells("reg", {0x6400, 0x40});
    w.end();
    w.begin("b@10000");
    w.cells("reg", {0x10000, 0x40}); // beyond the bus's window
    w.end();
    w.begin("noreg");
    w.end();
    w.end();
    w.begin("flat");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.raw("ranges", nullptr, 0);
    w.begin("c@6400");
    w.cells("reg", {0x6400, 0x40});
    w.end();
    w.end();
    w.begin("closed");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("d@6400");
    w.cells("reg", {0x6400, 0x40});
    w.end();
    w.end();
    w.begin("nocells");
    w.u32("#size-cells", 1);
    w.raw("ranges", nullptr, 0);
    w.begin("e@6400");
    w.cells("reg", {0x6400, 0x40});
    w.end();
    w.end();
    w.begin("wide");
    w.u32("#address-cells", 2);
    w.u32("#size-cells", 1);
    // Two child cells {1, 0}, one parent cell 0x900000, length 0x1000. The child address {1, 0x20}
    // lies 0x20 into the window and gives 0x900020.
    w.cells("ranges", {1, 0, 0x900000, 0x1000});
    w.begin("f@1,20");
    w.cells("reg", {1, 0x20, 0x10});
    w.end();
    w.begin("short@1");
    w.cells("reg", {1}); // shorter than one address
    w.end();
    w.end();
    w.end();
    return w.finish();
}

} // namespace

// Looks up each non-root window of the machine table by node name below the bus node and compares
// its translated "reg" with the table's base. It then checks the subnode walk against libfdt's own
// iteration.
TEST(flat_dt, every_reg_of_the_console_tree_translates_to_its_machine_table_block)
{
    flat_blob t(console_blob());
    int bus = fdt_node_offset_by_compatible(t.blob.data(), -1, "nintendo,hollywood");
    ASSERT_GT(bus, 0);
    int seen = 0;
    for (const sim::device_window &d : sim::device_windows) {
        // A root window's node is not a child of the bus, so the lookup below would not find it.
        if (d.root)
            continue;
        // Rebuilds the node name from the table: the unit address is the base in lowercase hex
        // without a prefix.
        std::string name = std::string(d.node) + "@" + [&] {
            char b[16];
            snprintf(b, sizeof b, "%x", d.base);
            return std::string(b);
        }();
        int off = of_get_flat_dt_subnode_by_name(unsigned(bus), name.c_str());
        ASSERT_GT(off, 0) << name;
        EXPECT_EQ(of_flat_dt_translate_address(unsigned(off)), d.base) << name;
        seen++;
    }
    // Without this, a table with nothing but root windows would pass the loop without testing
    // anything.
    EXPECT_GT(seen, 0);
    // The subnode walk sees the same children, in blob order.
    struct walk {
        std::vector<std::string> names;
    } w;
    // The callback is a plain function pointer, so the lambda captures nothing and the list
    // travels through the data pointer. Returning 0 keeps the walk going.
    of_scan_flat_dt_subnodes(unsigned(bus), [](unsigned long, const char *uname, void *data) {
        static_cast<walk *>(data)->names.push_back(uname);
        return 0;
    }, &w);
    std::vector<std::string> want;
    for (int off = fdt_first_subnode(t.blob.data(), bus); off >= 0; off = fdt_next_subnode(t.blob.data(), off))
        want.push_back(fdt_get_name(t.blob.data(), off, nullptr));
    EXPECT_EQ(w.names, want);
    // The tree may hold children that the table does not list, hence "at least" and not "equal".
    EXPECT_GE(int(want.size()), seen);
    EXPECT_STREQ(of_flat_dt_get_machine_name(), "nintendo,wii");
}

// Runs each path through the translation and, where a failure is logged, looks for the message.
// The log is cleared for each case, so a message cannot come from an earlier one.
TEST(flat_dt, translation_follows_ranges_and_fails_as_the_rules_say)
{
    flat_blob t(flat_tree());
    struct {
        const char *path;
        u64 want;
        const char *message; // logged on failure, or null
    } cases[] = {
        {"/soc@1000/a@6400", 0x806400, nullptr},
        {"/soc@1000/b@10000", OF_BAD_ADDR, nullptr},
        {"/soc@1000/noreg", OF_BAD_ADDR, "OF: fdt: warning: device tree node 'noreg' has no address.\n"},
        {"/flat/c@6400", 0x6400, nullptr},
        {"/closed/d@6400", OF_BAD_ADDR, nullptr},
        {"/nocells/e@6400", OF_BAD_ADDR, "OF: fdt: Bad cell count for e@6400\n"},
        {"/wide/f@1,20", 0x900020, nullptr},
        {"/wide/short@1", OF_BAD_ADDR, nullptr},
        {"/", OF_BAD_ADDR, "OF: fdt: warning: device tree node '' has no address.\n"},
        {"/memory", 0, nullptr}, // below the root: its own address
    };
    for (auto &c : cases) {
        test_log::clear();
        int off = t.at(c.path);
        ASSERT_GE(off, 0) << c.path;
        EXPECT_EQ(of_flat_dt_translate_address(unsigned(off)), c.want) << c.path;
        if (c.message)
            EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << c.path << test_log::plain();
    }
}

TEST(flat_dt, accessors_read_the_blob_in_place)
{
    flat_blob t(flat_tree());
    int soc = t.at("/soc@1000"), mem = t.at("/memory");
    EXPECT_EQ(of_get_flat_dt_subnode_by_name(0, "soc@1000"), soc);
    EXPECT_EQ(of_get_flat_dt_subnode_by_name(0, "soc"), soc); // libfdt's rule: the name without unit
    EXPECT_EQ(of_get_flat_dt_subnode_by_name(0, "soc@2000"), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(of_get_flat_dt_phandle(unsigned(soc)), 4u);
    EXPECT_EQ(of_get_flat_dt_phandle(unsigned(mem)), 0u);
    EXPECT_EQ(of_get_flat_dt_root(), 0u);
    // The first nonzero return ends the subnode walk.
    int calls = 0;
    // The root's children are visited in blob order: "memory" returns 0 and "soc@1000" returns 7.
    // That makes two calls, and 7 is handed back to the caller.
    EXPECT_EQ(of_scan_flat_dt_subnodes(0, [](unsigned long, const char *uname, void *data) {
        ++*static_cast<int *>(data);
        return strcmp(uname, "soc@1000") ? 0 : 7;
    }, &calls), 7);
    EXPECT_EQ(calls, 2);

    int entries;
    const u32 *reg = of_flat_dt_get_addr_size_prop(unsigned(mem), "reg", &entries);
    ASSERT_TRUE(reg);
    EXPECT_EQ(entries, 3);
    u64 a, s;
    // Entry 2 starts at cell 4 of "reg", the pair 0x20000 and 0x3000.
    of_flat_dt_read_addr_size(reg, 2, &a, &s);
    EXPECT_EQ(a, 0x20000u);
    EXPECT_EQ(s, 0x3000u);
    EXPECT_FALSE(of_flat_dt_get_addr_size_prop(unsigned(mem), "odd", &entries));
    EXPECT_EQ(entries, 0);
    EXPECT_FALSE(of_flat_dt_get_addr_size(unsigned(mem), "reg", &a, &s)); // three entries, not one
    ASSERT_TRUE(of_flat_dt_get_addr_size(unsigned(mem), "one", &a, &s));
    EXPECT_EQ(a, 0x5000u);
    EXPECT_EQ(s, 0x100u);
    // Cell counts that sum to 0, or wider than a number, make every entry malformed.
    for (u32 cells : {0u, 0x40000000u}) {
        // Two counts of 0x40000000 sum to 0x80000000 cells. At four bytes each that is 0x200000000
        // bytes, which is 0 in 32 bits, the same entry size as for two zero counts.
        root_addr_cells = root_size_cells = cells;
        EXPECT_FALSE(of_flat_dt_get_addr_size_prop(unsigned(mem), "reg", &entries)) << cells;
        EXPECT_EQ(entries, 0);
    }
    // Back to this blob's own counts, which the reads below need. The flat_blob destructor
    // restores the boot's counts, not these.
    root_addr_cells = root_size_cells = 1;

    // "/memory"'s "reg" cut to its first entries; a limit at or above its length changes nothing.
    of_fdt_limit_memory(3);
    EXPECT_TRUE(of_flat_dt_get_addr_size_prop(unsigned(mem), "reg", &entries) && entries == 3);
    of_fdt_limit_memory(1);
    // Node offset and property pointer are both fetched again, since libfdt offsets and pointers
    // are not to be kept across a change to the blob.
    reg = of_flat_dt_get_addr_size_prop(unsigned(t.at("/memory")), "reg", &entries);
    ASSERT_TRUE(reg);
    EXPECT_EQ(entries, 1);
    of_flat_dt_read_addr_size(reg, 0, &a, &s);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(s, 0x1000u);
    // The cut edits the blob in place and must leave a header that libfdt still accepts.
    EXPECT_EQ(fdt_check_header(t.blob.data()), 0);
}

TEST(flat_dt, compatible_scores_machine_names_and_the_machine_match)
{
    {
        // The inner block ends this flat_blob before the second one is made below, so the second
        // saves the boot's blob and not this one.
        flat_blob t(flat_tree());
        // The score is the 1-based place in the "compatible" list, compared without regard to
        // case; 0 means no match.
        EXPECT_EQ(of_flat_dt_is_compatible(0, "TEST,FAMILY"), 2);
        EXPECT_EQ(of_flat_dt_is_compatible(0, "test,other"), 0);
        EXPECT_EQ(of_flat_dt_is_compatible(unsigned(t.at("/memory")), "test,board"), 0);
        EXPECT_STREQ(of_flat_dt_get_machine_name(), "test,board"); // no "model": first compatible

        // Machines: the lowest score wins, the first of equal ones stays.
        static const char *const family[] = {"test,family", nullptr};
        static const char *const board[] = {"test,other", "test,board", nullptr};
        static const char *const board2[] = {"test,board", nullptr};
        static const char *const none[] = {"test,none", nullptr};
        struct machine {
            const char *const *compat;
        };
        // The scores are: none 0, no list at all, family 2, board 1 through its second string,
        // board2 1. Both boards beat family, and the earlier one, index 3, is kept.
        static const machine machines[] = {{none}, {nullptr}, {family}, {board}, {board2}};
        // Static, so that the captureless lambda, which must convert to a function pointer, can
        // still reach it.
        static unsigned next;
        auto next_compat = [](const char *const **compat) -> const void * {
            if (next == sizeof machines / sizeof machines[0])
                return nullptr;
            *compat = machines[next].compat;
            return &machines[next++];
        };
        next = 0;
        test_log::clear();
        EXPECT_EQ(of_flat_dt_match_machine(nullptr, next_compat), &machines[3]);
        EXPECT_NE(test_log::plain().find("OF: fdt: Machine model: test,board\n"), std::string::npos)
            << test_log::plain();
        // Nothing matching keeps the default; with no default the root's list is reported.
        static const machine only_none[] = {{none}};
        static unsigned n2;
        auto next_none = [](const char *const **compat) -> const void * {
            if (n2 == 1)
                return nullptr;
            *compat = only_none[n2].compat;
            return &only_none[n2++];
        };
        // Just its address is used, as a default to recognize in the result; the value is not
        // read.
        int dflt;
        n2 = 0;
        EXPECT_EQ(of_flat_dt_match_machine(&dflt, next_none), &dflt);
        // The first walk left the iterator at its end, so it has to be rewound before the second.
        n2 = 0;
        test_log::clear();
        EXPECT_EQ(of_flat_dt_match_machine(nullptr, next_none), nullptr);
        std::string log = test_log::plain();
        EXPECT_NE(log.find("unrecognized device tree list:"), std::string::npos) << log;
        EXPECT_NE(log.find("OF: fdt: 'test,board' "), std::string::npos) << log;
        EXPECT_NE(log.find("OF: fdt: 'test,family' "), std::string::npos) << log;
    }
    // "model" first; an unterminated last "compatible" string matches nothing.
    blob_writer w;
    w.begin("");
    w.str("model", "test model");
    // Seven bytes are "a,b", its terminator and "c,d" without one, so the last string runs to the
    // end of the property unterminated.
    w.raw("compatible", "a,b\0c,d", 7);
    w.end();
    flat_blob t(w.finish());
    EXPECT_STREQ(of_flat_dt_get_machine_name(), "test model");
    EXPECT_EQ(of_fdt_is_compatible(t.blob.data(), 0, "a,b"), 1);
    EXPECT_EQ(of_fdt_is_compatible(t.blob.data(), 0, "c,d"), 0);
}
