// What the tests of the two Hollywood USB glues share: pages of a chosen memory, and a Wii
// device tree with one of the USB controllers' nodes and the reserved regions it names.
#pragma once

#include <cstdio>
#include <vector>

#include "tests/shared/fdt_writer.h"

#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>

namespace usb_test {

using namespace vorel;

constexpr u32 HLWD_USB_MEM2 = 0x10000000;
constexpr u32 HLWD_FLIPPER_PHANDLE = 1, HLWD_PIC_PHANDLE = 2, HLWD_DMA_PHANDLE = 3, HLWD_BOUNCE_PHANDLE = 4;

// Pages of the page allocator in MEM1 or HLWD_USB_MEM2, given back with the holder.
struct pages_in {
    page *pg = nullptr;
    unsigned order = 0;
    pages_in(bool mem2, unsigned order_) : order(order_)
    {
        std::vector<page *> misses;
        for (int i = 0; i < 8192 && !pg; i++) {
            page *p = alloc_pages(GFP_KERNEL, order);
            if (!p)
                break;
            bool high = (phys_addr_t(page_to_pfn(p)) << PAGE_SHIFT) >= HLWD_USB_MEM2;
            if (high == mem2)
                pg = p;
            else
                misses.push_back(p);
        }
        for (page *p : misses)
            __free_pages(p, order);
        EXPECT_TRUE(pg) << (mem2 ? "no HLWD_USB_MEM2 pages" : "no MEM1 pages");
    }
    ~pages_in()
    {
        if (pg)
            __free_pages(pg, order);
    }
    phys_addr_t pa() const { return phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT; }
    u8 *va() const { return static_cast<u8 *>(page_address(pg)); }
};

struct tree_opts {
    bool big_endian = false, big_endian_desc = false, no_regs_flag = false, no_bounce = false;
};

// The controller `compatible` at `base` on Hollywood line `line`, named `node` ("usb@d040000").
inline std::vector<char> hlwd_usb_tree(const char *node, const char *compatible, u32 base, u32 line,
                                       const tree_opts &o, u32 bounce_base, u32 bounce_size)
{
    fdt_test::blob_writer w;
    fdt_test::begin_hollywood_with_pics(w, HLWD_FLIPPER_PHANDLE, HLWD_PIC_PHANDLE);
    w.begin(node);
    w.str("compatible", compatible);
    w.cells("reg", {base, 0x100});
    w.u32("interrupts", line);
    w.u32("interrupt-parent", HLWD_PIC_PHANDLE);
    if (!o.no_regs_flag)
        w.raw("big-endian-regs", nullptr, 0);
    if (o.big_endian)
        w.raw("big-endian", nullptr, 0);
    if (o.big_endian_desc)
        w.raw("big-endian-desc", nullptr, 0);
    if (o.no_bounce)
        w.cells("memory-region", {HLWD_DMA_PHANDLE});
    else
        w.cells("memory-region", {HLWD_DMA_PHANDLE, HLWD_BOUNCE_PHANDLE});
    w.end();
    w.end();
    w.begin("reserved-memory");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.raw("ranges", nullptr, 0);
    w.begin("usb-dma@13e00000");
    w.u32("phandle", HLWD_DMA_PHANDLE);
    w.cells("reg", {0x13e00000, 0x80000});
    w.end();
    char name[40];
    std::snprintf(name, sizeof name, "usb-bounce@%x", bounce_base);
    w.begin(name);
    w.u32("phandle", HLWD_BOUNCE_PHANDLE);
    w.cells("reg", {bounce_base, bounce_size});
    w.end();
    w.end();
    w.end();
    return w.finish();
}

} // namespace usb_test
