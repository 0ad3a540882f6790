// Device DMA for wiisim's device models in hosted tests: the model's DMA port reaches the
// hosted machine's RAM, a page at a time; a range not wholly in RAM moves nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <hosted/bus.h>
#include <sim/hw/dma.h>

namespace hosted_test {

struct hosted_dma : sim::dma_port {
    template <typename F> bool each(uint32_t pa, uint32_t len, F f)
    {
        if (!dma_reaches(pa, len))
            return false;
        for (uint32_t done = 0; done < len;) {
            uint32_t n = std::min<uint32_t>(len - done, 4096 - ((pa + done) & 4095));
            f(vorel::hosted_bus().ram(pa + done), done, n);
            done += n;
        }
        return true;
    }
    bool dma_read(uint32_t pa, void *dst, uint32_t len) override
    {
        return each(pa, len, [&](uint8_t *p, uint32_t at, uint32_t n) { std::memcpy(static_cast<uint8_t *>(dst) + at, p, n); });
    }
    bool dma_write(uint32_t pa, const void *src, uint32_t len) override
    {
        return each(pa, len, [&](uint8_t *p, uint32_t at, uint32_t n) { std::memcpy(p, static_cast<const uint8_t *>(src) + at, n); });
    }
    bool dma_reaches(uint32_t pa, uint32_t len) override
    {
        for (uint32_t at = 0; at < len; at += 4096 - ((pa + at) & 4095))
            if (!vorel::hosted_bus().ram(pa + at))
                return false;
        return len == 0 || vorel::hosted_bus().ram(pa + len - 1);
    }
};

} // namespace hosted_test
