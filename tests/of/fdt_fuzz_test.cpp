// Malformed flattened trees: the console's tree as wiisim's loader writes it with libfdt,
// edited by a seeded mutator in its header fields, its structure block (tokens, lengths, name
// offsets) and its strings, or cut short, then unflattened detached from the kernel's tree and
// walked, reading every property's name and value and the nodes' strings through the
// accessors.  Each blob is refused or read, never with a sanitizer report, a warning or a
// hang; the header's total size is kept inside the buffer the test holds, as a loader's blob
// lies inside its memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <libfdt.h>

#include <tests/shared/fdt_writer.h>
#include <tests/shared/mutate.h>
#include <tests/shared/printk_capture.h>

#include "base/console_tree.h"

#include <vorel/of.h>
#include <vorel/of_fdt.h>

using namespace vorel;
using fdt_test::blocks;
using fdt_test::test_alloc;

namespace {

uint32_t be32(const std::vector<uint8_t> &b, size_t off)
{
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}

// Reads every node's name and properties, bounded; the nodes seen.
unsigned walk(device_node *first)
{
    unsigned n = 0;
    for (device_node *np = first; np && n < 20000; n++) {
        volatile size_t sink = std::strlen(np->full_name ? np->full_name : "");
        for (property *pp = np->properties; pp; pp = pp->next) {
            sink = sink + std::strlen(pp->name);
            if (pp->length > 0)
                sink = sink + static_cast<const unsigned char *>(pp->value)[pp->length - 1];
            const char *s = nullptr;
            (void)of_property_read_string(np, pp->name, &s);
            (void)of_property_count_strings(np, pp->name);
            u32 v;
            (void)of_property_read_u32(np, pp->name, &v);
        }
        (void)sink;
        if (np->child)
            np = np->child;
        else {
            while (np && !np->sibling)
                np = np->parent;
            if (np)
                np = np->sibling;
        }
    }
    return n;
}

TEST(fdt_fuzz, mutated_console_trees_are_refused_or_read_whole)
{
    std::vector<char> c = console_blob();
    std::vector<uint8_t> base(c.begin(), c.end());
    ASSERT_EQ(fdt_check_header(base.data()), 0);
    size_t st = be32(base, 8), st_len = be32(base, 36), str = be32(base, 12), str_len = be32(base, 32);
    ASSERT_LE(st + st_len, base.size());
    const size_t room = base.size() + 4096; // the buffer every blob lies in
    const uint32_t seed = 0x46445431u;
    unsigned read_whole = 0;
    for (unsigned k = 0; k < 2000; k++) {
        mutate::mutator m(seed ^ (k * 0x9e3779b9u));
        std::vector<uint8_t> b = base;
        std::string what;
        switch (m.below(8)) {
        case 0:
            what = m.cut(b);
            break;
        case 1:
        case 2:
            what = m.edits(b, {{0, 40}}, 2, true);
            break;
        case 3:
            what = m.edits(b, {{str, str_len}}, 3, true);
            break;
        default:
            what = m.edits(b, {{st, st_len}}, 4, true);
            break;
        }
        b.resize(room, 0);
        // The total size names at most the buffer.
        if (be32(b, 4) > room) {
            for (int i = 0; i < 4; i++)
                b[4 + size_t(i)] = uint8_t(room >> (24 - 8 * i));
            what += "; total size kept to the buffer";
        }
        SCOPED_TRACE("case " + std::to_string(k) + " of seed " + std::to_string(seed) + ": " + what);
        size_t reports = test_log::unexpected_reports().size();
        test_log::clear();
        device_node *first = nullptr;
        if (__unflatten_device_tree(b.data(), nullptr, &first, test_alloc, true) && first) {
            EXPECT_LT(walk(first), 20000u);
            read_whole++;
        }
        blocks.clear();
        EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
        EXPECT_EQ(test_log::unexpected_reports().size(), reports) << test_log::plain();
        if (testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(read_whole, 0u);
}

} // namespace
