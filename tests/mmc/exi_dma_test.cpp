// The EXI controller's DMA road on wiisim's EXI model, reaching the hosted machine's RAM: a
// one-way transfer of 32 bytes or more moves its 32-byte-aligned middle by one DMA cycle and its
// head and tail by immediate cycles of up to four bytes; full-duplex and short transfers use
// immediate cycles only; a buffer in the virtual-mapping area or one the mapping refuses fails
// with -EIO before anything moves.  A patterned device behind channel 2's chip select 0 shows
// the bytes on the wire.
#include <gtest/gtest.h>

#include <hosted/bus.h>
#include <sim/hw/exi_device.h>

#include "drivers/spi/spi-gamecube-exi.h"
#include "tests/mmc/exi_recorder.h"
#include "tests/mmc/mmc_env.h"
#include "tests/shared/hosted_dma.h"
#include "tests/shared/printk_capture.h"

#include <vorel/dma-mapping.h>
#include <vorel/slab.h>
#include <vorel/spi.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vorel;
using namespace mmc_test;

namespace {

// Drives byte n of the selection as n * 7 + 3 and keeps what it is sent.
struct pattern_device : sim::exi_device {
    std::vector<u8> sent;
    unsigned n = 0;
    void select(bool asserted) override
    {
        if (asserted)
            n = 0, sent.clear();
    }
    uint8_t exchange(uint8_t out) override
    {
        sent.push_back(out);
        return u8(n++ * 7 + 3);
    }
};

struct dma_world {
    hosted_test::hosted_dma dma;
    recording_exi exi{nullptr, 0, &dma};
    pattern_device dev;
    platform_device *pdev = nullptr;
    spi_device *spi = nullptr;

    dma_world()
    {
        exi.attach(2, 0, &dev);
        EXPECT_TRUE(hosted_attach_device(EXI_BASE, EXI_SIZE, &exi));
    }
    ~dma_world() { hosted_detach_devices(); }

    void up()
    {
        ASSERT_EQ(spi_init(), 0);
        ASSERT_EQ(exi_spi_driver_init(), 0);
        pdev = exi_platform_device_up();
        ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
        auto *host = static_cast<exi_host *>(platform_get_drvdata(pdev));
        spi_board_entry info = {};
        strscpy(info.modalias, "exi-pattern", sizeof info.modalias);
        info.bus_num = 2;
        info.chip_select = 0;
        info.max_speed_hz = 16000000;
        spi = spi_new_device(host->channels[2].ctlr, &info);
        ASSERT_NE(spi, nullptr);
    }
    int run(const void *tx, void *rx, unsigned len)
    {
        exi.cycles.clear();
        spi_transfer t;
        spi_transfer_init(&t, tx, rx, len);
        return spi_sync_transfer(spi, &t, 1);
    }
};

std::vector<u8> pattern(unsigned len)
{
    std::vector<u8> v(len);
    for (unsigned i = 0; i < len; i++)
        v[i] = u8(i * 7 + 3);
    return v;
}

TEST(exi_dma, one_way_transfers_split_into_head_dma_middle_and_tail)
{
    struct row {
        const char *what;
        unsigned offset; // from a 32-byte boundary
        unsigned len;
        bool tx, rx;
        const char *cycles;
    };
    static const row rows[] = {
        {"receive 100 at +4", 4, 100, false, true, "r4*7 Dr64 r4*2"},
        {"send 100 at +4", 4, 100, true, false, "w4*7 Dw64 w4*2"},
        {"receive 512 aligned", 0, 512, false, true, "Dr512"},
        {"send 512 aligned", 0, 512, true, false, "Dw512"},
        {"receive 512 at +4", 4, 512, false, true, "r4*7 Dr480 r4"},
        {"send 100 at +1", 1, 100, true, false, "w4*7 w3 Dw64 w4 w1"},
        {"receive 33 at +31", 31, 33, false, true, "r1 Dr32"},
        {"receive 32 aligned", 0, 32, false, true, "Dr32"},
        {"receive 31 aligned", 0, 31, false, true, "r4*7 r3"},
        {"receive 40 at +8: no aligned middle", 8, 40, false, true, "r4*10"},
        {"both ways 100 aligned", 0, 100, true, true, "x4*25"},
        {"both ways 512 at +4", 4, 512, true, true, "x4*128"},
    };
    dma_world w;
    mmc_run([&] {
        w.up();
        auto *mem = static_cast<u8 *>(kmalloc(2048, GFP_KERNEL));
        auto *out = static_cast<u8 *>(kmalloc(2048, GFP_KERNEL));
        ASSERT_TRUE(mem && out);
        u8 *base = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(mem) + 31) & ~uintptr_t(31));
        u8 *obase = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(out) + 31) & ~uintptr_t(31));
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            u8 *rx = r.rx ? base + r.offset : nullptr;
            u8 *tx = r.tx ? obase + r.offset : nullptr;
            std::memset(base, 0xee, 1024);
            std::vector<u8> sent(r.len);
            for (unsigned i = 0; i < r.len; i++)
                sent[i] = u8(i * 13 + 1);
            if (tx)
                std::memcpy(tx, sent.data(), r.len);
            ASSERT_EQ(w.run(tx, rx, r.len), 0);
            EXPECT_EQ(w.exi.summary(2), r.cycles);
            // The device saw the bytes sent, or the line high while it was read.
            EXPECT_EQ(w.dev.sent, r.tx ? sent : std::vector<u8>(r.len, 0xff));
            if (rx) {
                EXPECT_EQ(std::vector<u8>(rx, rx + r.len), pattern(r.len));
                // Nothing written around the buffer.
                EXPECT_EQ(base[r.offset + r.len], 0xee);
                if (r.offset)
                    EXPECT_EQ(base[r.offset - 1], 0xee);
            }
        }
        kfree(mem);
        kfree(out);
    });
}

TEST(exi_dma, a_buffer_in_the_virtual_mapping_area_is_refused_with_one_warning)
{
    dma_world w;
    mmc_run([&] {
        w.up();
        auto *buf = static_cast<u8 *>(vmalloc(4096));
        ASSERT_NE(buf, nullptr);
        test_log::clear();
        EXPECT_EQ(w.run(nullptr, buf, 512), -EIO);
        EXPECT_EQ(w.exi.summary(2), "");
        EXPECT_EQ(w.run(buf, nullptr, 100), -EIO);
        std::string log = test_log::plain();
        const char *line = "rejecting DMA map of vmalloc memory";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
        // Short and full-duplex transfers from it need no mapping.
        EXPECT_EQ(w.run(nullptr, buf, 31), 0);
        EXPECT_EQ(w.run(buf, buf, 100), 0);
        EXPECT_EQ(std::vector<u8>(buf, buf + 100), pattern(100));
        vfree(buf);
    });
}

TEST(exi_dma, a_mapping_the_bus_cannot_reach_fails_with_eio)
{
    dma_world w;
    mmc_run([&] {
        w.up();
        auto *buf = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
        ASSERT_NE(buf, nullptr);
        // The controller reaches no address as high as the buffer's.
        u64 saved = *w.pdev->dev.stream_mask;
        *w.pdev->dev.stream_mask = 0x1f;
        EXPECT_EQ(w.run(nullptr, buf, 512), -EIO);
        EXPECT_EQ(w.exi.summary(2).find('D'), std::string::npos);
        *w.pdev->dev.stream_mask = saved;
        EXPECT_EQ(w.run(nullptr, buf, 512), 0);
        EXPECT_NE(w.exi.summary(2).find("Dr"), std::string::npos);
        EXPECT_EQ(std::vector<u8>(buf, buf + 512), pattern(512));
        kfree(buf);
    });
}

} // namespace
