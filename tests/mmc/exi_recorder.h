// wiisim's EXI controller with a record of every transfer the processor starts (an immediate
// cycle's direction and byte count, a DMA cycle's direction and length), and the registration
// of the "exi-spi" platform device over its registers.
#pragma once

#include <sim/hw/exi.h>

#include <vorel/err.h>
#include <vorel/platform_device.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mmc_test {

constexpr uint32_t EXI_BASE = 0x0d006800, EXI_SIZE = 3 * sim::EXI_CHANNEL_STRIDE;

struct exi_cycle {
    unsigned channel;
    bool dma;
    unsigned dir; // 0 read, 1 write, 2 both
    unsigned len;
};

struct recording_exi : sim::exi {
    using sim::exi::exi;
    std::vector<exi_cycle> cycles;

    void write(uint32_t offset, unsigned width, uint32_t value) override
    {
        unsigned ch = offset / sim::EXI_CHANNEL_STRIDE, reg = offset % sim::EXI_CHANNEL_STRIDE;
        if (ch < sim::EXI_CHANNELS && reg == 0x0c && width == 4 && (value & sim::EXI_CR_TSTART) &&
            !(read(offset, 4) & sim::EXI_CR_TSTART)) {
            bool dma = value & sim::EXI_CR_DMA;
            unsigned len = dma ? read(ch * sim::EXI_CHANNEL_STRIDE + 8, 4) : ((value >> 4) & 3) + 1;
            cycles.push_back({ch, dma, (value >> 2) & 3, len});
        }
        sim::exi::write(offset, width, value);
    }

    // A channel's cycles, "r" read, "w" write, "x" both, "D" for DMA, runs of equal cycles
    // folded: "r4*7 Dr64 r4*2".
    std::string summary(unsigned channel) const
    {
        std::string out, last;
        unsigned run = 0;
        auto flush = [&] {
            if (!run)
                return;
            out += (out.empty() ? "" : " ") + last + (run > 1 ? "*" + std::to_string(run) : "");
        };
        for (const exi_cycle &c : cycles) {
            if (c.channel != channel)
                continue;
            std::string s = std::string(c.dma ? "D" : "") + "rwx?"[c.dir & 3] + std::to_string(c.len);
            if (s == last) {
                run++;
                continue;
            }
            flush();
            last = s;
            run = 1;
        }
        flush();
        return out;
    }
};

// The EXI controller's platform device at its window; its probe runs with the drivers there.
inline vorel::platform_device *exi_platform_device_up()
{
    vorel::resource res = {};
    res.start = EXI_BASE;
    res.end = EXI_BASE + EXI_SIZE - 1;
    res.flags = vorel::IORESOURCE_MEM;
    return vorel::platform_device_register_simple("exi-spi", -1, &res, 1);
}

} // namespace mmc_test
