// The resource tree on the console: the test image's resource routine registers boot memory as
// System RAM through its initcall and claims each Hollywood device's register block, then
// prints /proc/iomem with and without the system-administration capability.  The expected
// lines come from the machine table: its memory banks without their no-map reserved regions
// (MINI's part of MEM2, the video interface's framebuffer at the top of MEM1) and its device
// windows, sorted by address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/machine/machine_table.h"
#include "tests/system/memory_map.h"
#include "tests/system/run.h"

using namespace systest;
using namespace sim;

namespace {

struct line {
    uint32_t start, end;
    std::string name;
};

std::vector<line> expected_iomem()
{
    std::vector<line> v;
    // Each bank is System RAM except its no-map regions (MINI's area, the framebuffer), not RAM
    // to the kernel.
    for (const span &r : mapped_ram())
        v.push_back({uint32_t(r.start), uint32_t(r.end - 1), "System RAM"});
    for (const device_window &d : device_windows) {
        if (d.root)
            continue;
        char name[64];
        snprintf(name, sizeof name, "%s@%x", d.node, d.base);
        v.push_back({d.base, d.base + d.size - 1, name});
    }
    std::sort(v.begin(), v.end(), [](const line &a, const line &b) { return a.start < b.start; });
    return v;
}

} // namespace

TEST(test_image, resource_tree_lists_ram_and_claimed_registers_in_proc_iomem)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=resource"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"resource"});
    std::vector<std::string> lines, hidden;
    for (const line &l : expected_iomem()) {
        char b[160];
        snprintf(b, sizeof b, "image-test: resource: iomem %08x-%08x : %s\r\n", l.start, l.end, l.name.c_str());
        lines.push_back(b);
        snprintf(b, sizeof b, "image-test: resource: iomem-unprivileged 00000000-00000000 : %s\r\n", l.name.c_str());
        hidden.push_back(b);
    }
    lines.insert(lines.end(), hidden.begin(), hidden.end());
    EXPECT_TRUE(lines_in_order(r.out, lines)) << r.out;
    // Exactly these lines: no node more.
    size_t n = 0;
    for (size_t p = 0; (p = r.out.find("image-test: resource: iomem", p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(n, lines.size()) << r.out;
    // The routine asks about MEM1's last page and the page after it, MEM2's first page and a
    // register block, then about a range across MEM1's end: RAM (REGION_INTERSECTS, 0) where it
    // meets the mapped banks, else disjoint (1).
    auto ram = [](uint64_t start, uint64_t len) {
        for (const span &s : mapped_ram())
            if (start < s.end && s.start < start + len)
                return true;
        return false;
    };
    auto page = [&](uint64_t pfn) { return ram(pfn << 12, 4096) ? 1 : 0; };
    char want[160];
    snprintf(want, sizeof want, "image-test: resource: page_is_ram 0x17ff %d 0x1800 %d 0x10000 %d, 0x0d000000 %d\r\n",
             page(0x17ff), page(0x1800), page(0x10000), page(0x0d000));
    EXPECT_TRUE(has(r.out, want)) << want << r.out;
    snprintf(want, sizeof want, "image-test: resource: region_intersects ram %d, straddling %d, registers 1\r\n",
             ram(0x1000, 0x1000) ? 0 : 1, ram(0x017ff000, 0x2000) ? 0 : 1);
    EXPECT_TRUE(has(r.out, want)) << want << r.out;
    EXPECT_TRUE(has(r.out, "image-test: resource: muxed second slept 1, got it after release 1 (second)\r\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
