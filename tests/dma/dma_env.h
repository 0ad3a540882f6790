// Shared pieces of the DMA tests: the kernel booted, a non-coherent test device on an
// unregistered bus (so its messages carry a driver string), page buffers with known physical
// addresses, and the hosted layer's record of every data-cache line operation.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/layout.h>
#include <asm/reg.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>

namespace dma_test {

using namespace vorel;

// Each cache operation as "w", "f" or "i" and the line's offset from base, or "s" for a sync.
struct cache_log {
    static inline std::vector<std::string> *ops;
    static inline unsigned long base;
    std::vector<std::string> mine;
    explicit cache_log(unsigned long b)
    {
        base = b;
        ops = &mine;
        hosted_cache_hook = [](hosted_cache_op op, unsigned long addr) {
            static const char *const names[] = {"w", "f", "i", "s"};
            std::string e = names[int(op)];
            if (op != hosted_cache_op::sync)
                e += "+" + std::to_string(long(addr - base));
            ops->push_back(e);
        };
    }
    ~cache_log() { hosted_cache_hook = nullptr; }
    std::string text() const
    {
        std::string s;
        for (auto &e : mine)
            s += (s.empty() ? "" : " ") + e;
        return s;
    }
    void clear() { mine.clear(); }
};

inline bus_type test_dma_bus = {.name = "dmabus"};

// A device set up for DMA as device-tree configuration leaves it: the streaming mask is the
// coherent mask, 32 bits wide.
struct test_device {
    device dev{};
    explicit test_device(const char *name = "dma0")
    {
        device_initialize(&dev);
        dev.init_name = name;
        dev.bus = &test_dma_bus;
        dev.coherent_mask = 0xffffffff;
        dev.stream_mask = &dev.coherent_mask;
    }
};

// Pages from the page allocator, freed at the end.
struct pages {
    page *pg;
    unsigned order;
    explicit pages(unsigned o = 0) : pg(alloc_pages(GFP_KERNEL, o)), order(o) {}
    ~pages() { __free_pages(pg, order); }
    phys_addr_t phys() const { return phys_addr_t(page_to_pfn(pg)) << 12; }
    unsigned long virt() const { return reinterpret_cast<unsigned long>(page_address(pg)); }
};

struct fixture : testing::Test {
    std::unique_ptr<warn_capture> warns;
    void SetUp() override
    {
        test_kernel::boot();
        local_irq_enable();
        warns = std::make_unique<warn_capture>();
    }
    void TearDown() override
    {
        warns.reset();
        hosted_cache_hook = nullptr;
    }
    int traps() const { return warn_capture::traps; }
};

} // namespace dma_test
