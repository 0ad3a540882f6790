// The SDHCI driver and its Hollywood glue on wiisim's SD host controller and SD card models
// (sim/hw/sdhci.*, sd_card.*) at the console's address, wired through both interrupt
// controllers as on the console: the "sdhci-hlwd" driver bound from a Wii tree, the card
// brought up by the core's rescan in SDMA, ADMA2 and PIO, a block read by SDMA and, with a
// 510-byte segment, by PIO, the glue's bus accesses, the clock dividers, the power sequence,
// the set-up limits, removal, a stuck reset and a clock that never stabilises.
#include "tests/gpio/gpio_env.h"
#include "tests/mmc/mmc_env.h"

#include <arch/powerpc/platforms/embedded6xx/flipper-pic.h>
#include <arch/powerpc/platforms/embedded6xx/hlwd-pic.h>
#include <asm/hardirq.h>
#include <hosted/bus.h>
#include <sim/hw/pic.h>
#include <sim/hw/sdhci.h>

#include "drivers/mmc/host/sdhci.h"
#include "tests/shared/fdt_writer.h"
#include "tests/shared/hosted_dma.h"
#include "tests/shared/swapped_tree.h"

#include <vorel/delay.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/preempt.h>
#include <vorel/io.h>
#include <vorel/slab.h>
#include <vorel/of_platform.h>
#include <vorel/platform_device.h>
#include <vorel/static_call.h>

using namespace vorel;
using namespace mmc_test;
using fdt_test::begin_hollywood_with_pics;
using fdt_test::blob_writer;
using fdt_test::swapped_tree;
using hosted_test::hosted_dma;

namespace {

constexpr u32 PI_BASE = 0x0c003000, HLWD_PIC_BASE = 0x0d000030, SDHCI_BASE = 0x0d070000;
constexpr unsigned CASCADE_LINE = 14, RSW_LINE = 1, SDHCI_LINE = 7;
constexpr u32 FLIPPER_PHANDLE = 1, HLWD_PHANDLE = 2;

// The controller model with its bus accesses recorded.
struct recording_sdhci : sim::sdhci {
    struct access {
        char op;
        uint32_t offset;
        unsigned width;
        uint32_t value;
        bool hardirq; // made from the hard interrupt handler
    };
    std::vector<access> log;
    bool recording = false;
    // Called after each write (recorded or not), as the card's owner sees the bus.
    std::function<void(const access &)> after_write;
    using sim::sdhci::sdhci;
    uint32_t read(uint32_t offset, unsigned width) override
    {
        uint32_t v = sdhci::read(offset, width);
        if (recording)
            log.push_back({'r', offset, width, v, in_hardirq()});
        return v;
    }
    void write(uint32_t offset, unsigned width, uint32_t value) override
    {
        sdhci::write(offset, width, value);
        if (recording)
            log.push_back({'w', offset, width, value, in_hardirq()});
        if (after_write)
            after_write({'w', offset, width, value, in_hardirq()});
    }
    // The values written to the word at offset while recording.
    std::vector<access> writes_to(uint32_t offset) const
    {
        std::vector<access> w;
        for (const access &a : log)
            if (a.op == 'w' && a.offset == offset)
                w.push_back(a);
        return w;
    }
};

struct tree_opts {
    std::vector<std::pair<std::string, u32>> u32_props;
    std::vector<std::string> bool_props;
};

std::vector<char> sd_tree(const tree_opts &o)
{
    blob_writer w;
    begin_hollywood_with_pics(w, FLIPPER_PHANDLE, HLWD_PHANDLE);
    w.begin("sdhci@d070000");
    w.str("compatible", "nintendo,hollywood-sdhci");
    w.cells("reg", {SDHCI_BASE, 0x100});
    w.u32("interrupts", SDHCI_LINE);
    w.u32("interrupt-parent", HLWD_PHANDLE);
    for (auto &p : o.u32_props)
        w.u32(p.first.c_str(), p.second);
    for (auto &b : o.bool_props)
        w.raw(b.c_str(), nullptr, 0);
    w.end();
    w.end();
    w.end();
    return w.finish();
}

// Both interrupt controllers and the SD host controller at the console's addresses, wired as
// on the console, with a card of a 1 MiB image in the slot unless told otherwise.
struct sd_machine {
    sim::flipper_pic pi{RSW_LINE, hosted_model_run_end()};
    sim::hollywood_pic hw;
    hosted_dma dma;
    card_image img;
    std::unique_ptr<sim::sd_card> card;
    recording_sdhci sdhci;
    swapped_tree tree;
    platform_device *pdev = nullptr;
    bool registered = false;
    sd_machine(uint32_t caps, bool with_card, const tree_opts &o = {})
        : sdhci(hosted_event_clock(), HOSTED_TB_FREQUENCY, &dma, caps), tree(sd_tree(o))
    {
        EXPECT_TRUE(hosted_attach_device(PI_BASE, sim::flipper_pic::block_size, &pi));
        EXPECT_TRUE(hosted_attach_device(HLWD_PIC_BASE, sim::hollywood_pic::block_size, &hw));
        EXPECT_TRUE(hosted_attach_device(SDHCI_BASE, sim::sdhci::block_size, &sdhci));
        hw.out.connect(pi.input(CASCADE_LINE));
        pi.cpu_int.connect(hosted_cpu_interrupt_input());
        sdhci.irq.connect(hw.input(SDHCI_LINE));
        flipper_pic_probe();
        hlwd_pic_probe();
        static_call_update(ppc_get_irq, flipper_pic_get_irq);
        card = std::make_unique<sim::sd_card>(*img.image, hosted_event_clock(), HOSTED_TB_FREQUENCY);
        if (with_card)
            sdhci.insert(card.get());
    }
    // Binds "sdhci-hlwd" to the node; the probe's result.
    int bind()
    {
        EXPECT_EQ(platform_driver_register(&sdhci_hlwd_driver), 0);
        registered = true;
        pdev = of_platform_device_create(tree.node("/hollywood/sdhci@d070000"), nullptr, nullptr);
        EXPECT_TRUE(pdev);
        // The driver prefers probing asynchronously.
        wait_for_device_probe();
        return pdev && pdev->dev.driver == &sdhci_hlwd_driver.driver ? 0 : -ENODEV;
    }
    sdhci_host *host() { return pdev ? static_cast<sdhci_host *>(platform_get_drvdata(pdev)) : nullptr; }
    // Waits (virtual time) for the rescan to attach a card, or for time_ms to pass.
    bool wait_card(bool want, unsigned time_ms = 3000)
    {
        for (unsigned t = 0; t < time_ms; t += 10) {
            if (host() && (host()->mmc->card != nullptr) == want)
                return true;
            msleep(10);
        }
        return false;
    }
    ~sd_machine()
    {
        if (pdev)
            platform_device_unregister(pdev);
        if (registered)
            platform_driver_unregister(&sdhci_hlwd_driver);
        static_call_update(ppc_get_irq, ppc_no_irq);
        hosted_detach_devices();
    }
};

// ---- The card comes up in each transfer mode -------------------------------------------------

TEST(sdhci_hlwd, the_card_comes_up_in_sdma_adma2_and_pio)
{
    struct row {
        uint32_t caps;
        const char *mode;
    } rows[] = {
        {sim::sdhci::default_caps, "using DMA"},
        {0x016830b0, "using ADMA"},
        {0x012030b0, "using PIO"},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            sd_machine m(r.caps, true);
            ASSERT_EQ(m.bind(), 0) << r.mode;
            ASSERT_TRUE(m.wait_card(true)) << r.mode << test_log::plain();
            std::string name = dev_name(&m.pdev->dev);
            EXPECT_TRUE(logged("SDHCI controller on " + name + " [" + name + "] " + r.mode))
                << test_log::plain();
            EXPECT_TRUE(logged("new high speed SDHC card at address 0001")) << test_log::plain();
            mmc_card *card = m.host()->mmc->card;
            EXPECT_STREQ(card->cid.prod_name, "WIISD");
            EXPECT_EQ(card->cid.manfid, 0x74u);
            EXPECT_EQ(card->cid.oemid, 0x5753u);
            EXPECT_EQ(card->cid.serial, 0x5eed0001u);
            EXPECT_EQ(card->cid.year, 2024u);
            EXPECT_EQ(card->cid.month, 6u);
            EXPECT_EQ(card->rca, 1u);
            // 1 MiB: C_SIZE 1, (1 + 1) << 10 sectors.
            EXPECT_EQ(card->csd.capacity, 2048u);
            EXPECT_EQ(card->raw_scr[0], 0x02058002u);
            EXPECT_EQ(card->raw_scr[1], 0u);
            // SD Status: AU_SIZE 9 is 4 MiB.
            EXPECT_EQ(card->ssr.au, 8192u) << r.mode;
            EXPECT_EQ(card->host->ios.bus_width, MMC_BUS_WIDTH_4);
            EXPECT_EQ(card->host->ios.timing, MMC_TIMING_SD_HS);
            EXPECT_FALSE(logged("WARNING")) << test_log::plain();
            EXPECT_FALSE(logged("Unexpected interrupt")) << test_log::plain();
        });
}

TEST(sdhci_hlwd, without_a_card_the_host_is_there_alone)
{
    mmc_run([] {
        test_log::clear();
        sd_machine m(sim::sdhci::default_caps, false);
        ASSERT_EQ(m.bind(), 0);
        EXPECT_FALSE(m.wait_card(true, 600));
        EXPECT_TRUE(m.host()->mmc);
        EXPECT_FALSE(logged("new high speed")) << test_log::plain();
    });
}

TEST(sdhci_hlwd, removal_and_insertion_rescan_the_slot)
{
    mmc_run([] {
        test_log::clear();
        sd_machine m(sim::sdhci::default_caps, true);
        ASSERT_EQ(m.bind(), 0);
        ASSERT_TRUE(m.wait_card(true)) << test_log::plain();
        m.sdhci.remove();
        EXPECT_TRUE(m.wait_card(false)) << test_log::plain();
        EXPECT_TRUE(logged("card 0001 removed")) << test_log::plain();
        m.card = std::make_unique<sim::sd_card>(*m.img.image, hosted_event_clock(), HOSTED_TB_FREQUENCY);
        m.sdhci.insert(m.card.get());
        EXPECT_TRUE(m.wait_card(true)) << test_log::plain();
    });
}

TEST(sdhci_hlwd, write_protect_reads_from_present_state)
{
    mmc_run([] {
        sd_machine m(sim::sdhci::default_caps, true);
        ASSERT_EQ(m.bind(), 0);
        ASSERT_TRUE(m.wait_card(true));
        // The model's card is writable: bit 19 set, not read-only.
        EXPECT_EQ(sdhci_get_ro(m.host()->mmc), 0);
        EXPECT_FALSE(m.host()->mmc->card->state & MMC_STATE_READONLY);
    });
}

// ---- The glue's bus accesses -----------------------------------------------------------------

TEST(sdhci_hlwd, transfer_mode_and_command_reach_the_bus_as_one_word)
{
    mmc_run([] {
        sd_machine m(sim::sdhci::default_caps, false);
        ASSERT_EQ(m.bind(), 0);
        sdhci_host *host = m.host();
        m.sdhci.recording = true;
        sdhci_writew(host, 0x0013, SDHCI_TRANSFER_MODE);
        EXPECT_TRUE(m.sdhci.log.empty());
        sdhci_writew(host, 0x113A, SDHCI_COMMAND);
        ASSERT_EQ(m.sdhci.log.size(), 1u);
        EXPECT_EQ(m.sdhci.log[0].op, 'w');
        EXPECT_EQ(m.sdhci.log[0].offset, 0x0cu);
        EXPECT_EQ(m.sdhci.log[0].width, 4u);
        EXPECT_EQ(m.sdhci.log[0].value, 0x113A0013u);

        // An 8-bit write is a read-modify-write of its word: only bits 16-23 change.
        m.sdhci.log.clear();
        u32 before = sdhci_readl(host, SDHCI_CLOCK_CONTROL);
        m.sdhci.log.clear();
        sdhci_writeb(host, 0x07, SDHCI_TIMEOUT_CONTROL);
        ASSERT_EQ(m.sdhci.log.size(), 2u);
        EXPECT_EQ(m.sdhci.log[0].op, 'r');
        EXPECT_EQ(m.sdhci.log[0].offset, 0x2cu);
        EXPECT_EQ(m.sdhci.log[1].op, 'w');
        EXPECT_EQ(m.sdhci.log[1].offset, 0x2cu);
        EXPECT_EQ(m.sdhci.log[1].value, (before & 0xff00ffffu) | 0x00070000u);

        // The version register is the half-word at 0xfc on the bus.
        m.sdhci.log.clear();
        EXPECT_EQ(sdhci_readw(host, SDHCI_HOST_VERSION), sim::sdhci::version);
        ASSERT_EQ(m.sdhci.log.size(), 1u);
        EXPECT_EQ(m.sdhci.log[0].offset, 0xfcu);
        EXPECT_EQ(m.sdhci.log[0].width, 2u);
        m.sdhci.recording = false;
    });
}

// ---- Clock, power, reset ---------------------------------------------------------------------

TEST(sdhci, clock_dividers_by_version)
{
    struct row {
        u32 version, max_clk, clock;
        u16 field;
        u32 actual;
    } rows[] = {
        {SDHCI_SPEC_200, 48000000, 400000, 64, 375000},
        {SDHCI_SPEC_200, 48000000, 25000000, 1, 24000000},
        {SDHCI_SPEC_200, 48000000, 48000000, 0, 48000000},
        {SDHCI_SPEC_300, 100000000, 400000, 125, 400000},
        {SDHCI_SPEC_300, 100000000, 100000000, 0, 100000000},
    };
    for (const row &r : rows) {
        sdhci_host h = {};
        h.version = r.version;
        h.max_clk = r.max_clk;
        unsigned actual = 0;
        u16 clk = sdhci_calc_clk(&h, r.clock, &actual);
        u16 field = u16((clk >> 8) | ((clk >> 6) & 3) << 8);
        EXPECT_EQ(field, r.field) << r.clock;
        EXPECT_EQ(actual, r.actual) << r.clock;
    }
}

TEST(sdhci_hlwd, an_invalid_vdd_leaves_the_power_off_and_undefined_power_changes_nothing)
{
    mmc_run([] {
        test_log::clear();
        sd_machine m(sim::sdhci::default_caps, false);
        ASSERT_EQ(m.bind(), 0);
        sdhci_host *host = m.host();
        sdhci_set_power_noreg(host, MMC_POWER_OFF, 0);
        sdhci_set_power_noreg(host, MMC_POWER_ON, 19);
        EXPECT_TRUE(logged("Invalid vdd 0x13")) << test_log::plain();
        EXPECT_EQ(sdhci_readb(host, SDHCI_POWER_CONTROL), 0u);

        mmc_ios ios = host->mmc->ios;
        ios.power_mode = MMC_POWER_UNDEFINED;
        ios.clock = 400000;
        m.sdhci.recording = true;
        sdhci_set_ios(host->mmc, &ios);
        bool wrote = false;
        for (auto &a : m.sdhci.log)
            wrote |= a.op == 'w';
        EXPECT_FALSE(wrote);
        m.sdhci.recording = false;
    });
}

TEST(sdhci_hlwd, a_reset_that_never_clears_gives_up_after_100ms_with_a_dump)
{
    mmc_run([] {
        test_log::clear();
        sd_machine m(sim::sdhci::default_caps, false);
        ASSERT_EQ(m.bind(), 0);
        m.sdhci.stuck_reset = true;
        sdhci_reset(m.host(), SDHCI_RESET_CMD);
        m.sdhci.stuck_reset = false;
        EXPECT_TRUE(logged("Reset 0x2 never completed.")) << test_log::plain();
        EXPECT_TRUE(logged("sdhci: ============ SDHCI REGISTER DUMP ===========")) << test_log::plain();
    });
}

TEST(sdhci_hlwd, a_clock_that_never_stabilises_is_reported_and_left_off)
{
    mmc_run([] {
        test_log::clear();
        sd_machine m(sim::sdhci::default_caps, false);
        ASSERT_EQ(m.bind(), 0);
        m.sdhci.stuck_clock = true;
        sdhci_set_clock(m.host(), 400000);
        m.sdhci.stuck_clock = false;
        EXPECT_TRUE(logged("Internal clock never stabilised.")) << test_log::plain();
        EXPECT_FALSE(sdhci_readw(m.host(), SDHCI_CLOCK_CONTROL) & SDHCI_CLOCK_CARD_EN);
    });
}

// ---- Set-up limits ---------------------------------------------------------------------------

TEST(sdhci_hlwd, set_up_limits_follow_the_capabilities_and_quirks)
{
    struct row {
        uint32_t caps;
        u32 quirks, quirks2;
        const char *mode;
        u16 segs;
        u32 blk_size;
    } rows[] = {
        // SDMA claimed, quirk 0x20 breaks it: PIO with 128 segments.
        {sim::sdhci::default_caps, 0x180 | SDHCI_QUIRK_BROKEN_DMA, 0x100000, "PIO", 128, 512},
        // SDMA without ADMA, the bounce buffer not refused: 65536 bytes, 128 segments.
        {sim::sdhci::default_caps, 0x180, 0, "DMA", 128, 512},
        // The glue's own quirks: one segment.
        {sim::sdhci::default_caps, 0x180, 0x100000, "DMA", 1, 512},
        // Capabilities bits 16-17 = 3: 512-byte blocks with a warning.
        {sim::sdhci::default_caps | 0x30000, 0x180, 0x100000, "DMA", 1, 512},
        {0x016830b0, 0x180, 0x100000, "ADMA", 128, 512},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            sd_machine m(r.caps, false);
            plain_device parent("sdhci-limits");
            // A device that may do DMA, as the platform bus sets its devices up.
            u64 mask = DMA_BIT_MASK(32);
            parent.dev->stream_mask = &mask;
            parent.dev->coherent_mask = mask;
            sdhci_host *host = sdhci_alloc_host(parent.dev, sizeof(sdhci_pltfm_host));
            ASSERT_FALSE(IS_ERR(host));
            host->ioaddr = ioremap(SDHCI_BASE, 0x100);
            host->ops = sdhci_hlwd_pdata.ops;
            host->quirks = r.quirks;
            host->quirks2 = r.quirks2;
            host->hw_name = "limits";
            ASSERT_EQ(sdhci_setup_host(host), 0);
            mmc_host *mmc = host->mmc;
            EXPECT_EQ(mmc->max_segs, r.segs) << r.mode;
            EXPECT_EQ(mmc->max_blk_size, r.blk_size) << r.mode;
            // Version 2.00: f_min = max_clk / 256.
            EXPECT_EQ(mmc->f_min, 48000000u / 256);
            EXPECT_EQ(mmc->f_max, 48000000u);
            if (!std::strcmp(r.mode, "PIO"))
                EXPECT_FALSE(host->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA));
            if (r.segs == 128 && !std::strcmp(r.mode, "DMA")) {
                EXPECT_EQ(host->bounce_buffer_size, 65536u);
                EXPECT_TRUE(logged("bounce up to 128 segments into one, max segment size 65536 bytes"));
            }
            if (r.caps & 0x30000)
                EXPECT_TRUE(logged("Invalid maximum block size, assuming 512 bytes")) << test_log::plain();
            sdhci_cleanup_host(host);
            iounmap(host->ioaddr);
        });
}

} // namespace

namespace {

// Reads block 0 of the card with the given scatterlist pieces (lengths adding up to 512); the
// request's error, and whether it ran with DMA.
int read_block0(sd_machine &m, u8 *buf, const std::vector<unsigned> &pieces, bool *used_dma)
{
    mmc_host *mmc = m.host()->mmc;
    mmc_request mrq = {};
    mmc_command cmd = {};
    mmc_data data = {};
    scatterlist sg[4];
    sg_init_table(sg, unsigned(pieces.size()));
    unsigned at = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        sg_set_buf(&sg[i], buf + at, pieces[i]);
        at += pieces[i];
    }
    cmd.opcode = 17;
    cmd.arg = 0;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
    data.blksz = 512;
    data.blocks = 1;
    data.flags = MMC_DATA_READ;
    data.sg = sg;
    data.sg_len = unsigned(pieces.size());
    mmc_set_data_timeout(&data, mmc->card);
    mrq.cmd = &cmd;
    mrq.data = &data;
    mmc_claim_host(mmc);
    mmc_wait_for_req(mmc, &mrq);
    mmc_release_host(mmc);
    *used_dma = m.host()->flags & SDHCI_REQ_USE_DMA;
    return cmd.error ? cmd.error : data.error;
}

} // namespace

TEST(sdhci_hlwd, segments_of_510_bytes_run_in_pio_and_whole_blocks_in_sdma)
{
    mmc_run([] {
        sd_machine m(sim::sdhci::default_caps, true);
        // Block 0 of the image: a pattern.
        std::vector<u8> pattern(512);
        for (unsigned i = 0; i < 512; i++)
            pattern[i] = u8(i * 7 + 3);
        FILE *f = fopen(m.img.path.c_str(), "r+b");
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(pattern.data(), 1, 512, f), 512u);
        fclose(f);
        ASSERT_EQ(m.bind(), 0);
        ASSERT_TRUE(m.wait_card(true));
        // A whole 512-byte segment meets the glue's SDMA rules (quirks 0x80 and 0x100).
        auto *buf = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
        bool dma = false;
        std::memset(buf, 0, 1024);
        EXPECT_EQ(read_block0(m, buf, {512}, &dma), 0);
        EXPECT_TRUE(dma);
        EXPECT_EQ(std::memcmp(buf, pattern.data(), 512), 0);
        // A segment of 510 bytes breaks quirk 0x100: PIO, the same data.
        std::memset(buf, 0, 1024);
        EXPECT_EQ(read_block0(m, buf, {510, 2}, &dma), 0);
        EXPECT_FALSE(dma);
        EXPECT_EQ(std::memcmp(buf, pattern.data(), 512), 0);
        kfree(buf);
    });
}

// ---- Requests: set block count, SDMA boundaries, response errors, ordering, removal, storms ---

namespace {

// Byte i of the card's image.
u8 image_byte(size_t i) { return u8(i * 7 + (i >> 9) * 13 + 3); }

// Fills the whole image with image_byte.
void fill_image(sd_machine &m)
{
    std::vector<u8> all(1 << 20);
    for (size_t i = 0; i < all.size(); i++)
        all[i] = image_byte(i);
    FILE *f = fopen(m.img.path.c_str(), "r+b");
    ASSERT_TRUE(f);
    ASSERT_EQ(fwrite(all.data(), 1, all.size(), f), all.size());
    fclose(f);
}

bool matches_image(const u8 *buf, unsigned first_block, unsigned blocks)
{
    for (size_t i = 0; i < size_t(blocks) * 512; i++)
        if (buf[i] != image_byte(size_t(first_block) * 512 + i))
            return false;
    return true;
}

// A read of `blocks` blocks from `first` into one segment: CMD17 for one block, else CMD18
// counted by CMD23.
struct read_request {
    mmc_request mrq = {};
    mmc_command sbc = {}, cmd = {};
    mmc_data data = {};
    scatterlist sg;
    int run(sd_machine &m, u8 *buf, unsigned first, unsigned blocks)
    {
        mmc_host *mmc = m.host()->mmc;
        sg_init_one(&sg, buf, blocks * 512);
        cmd.opcode = blocks == 1 ? 17 : 18;
        cmd.arg = first;
        cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
        data.blksz = 512;
        data.blocks = blocks;
        data.flags = MMC_DATA_READ;
        data.sg = &sg;
        data.sg_len = 1;
        if (mmc->card)
            mmc_set_data_timeout(&data, mmc->card);
        else
            data.timeout_ns = 100000000;
        mrq.cmd = &cmd;
        mrq.data = &data;
        if (blocks > 1) {
            sbc.opcode = 23;
            sbc.arg = blocks;
            sbc.flags = MMC_RSP_R1 | MMC_CMD_AC;
            mrq.sbc = &sbc;
        }
        mmc_claim_host(mmc);
        mmc_wait_for_req(mmc, &mrq);
        mmc_release_host(mmc);
        return sbc.error ? sbc.error : cmd.error ? cmd.error : data.error;
    }
};

// 1 MiB of physically contiguous memory, 1 MiB aligned (a buddy block of its own order).
struct big_buffer {
    page *pg = alloc_pages(GFP_KERNEL, 8);
    u8 *at(size_t off) { return static_cast<u8 *>(page_address(pg)) + off; }
    ~big_buffer()
    {
        if (pg)
            __free_pages(pg, 8);
    }
};

// A card up in SDMA with the image filled.
struct sdma_card : sd_machine {
    sdma_card() : sd_machine(sim::sdhci::default_caps, true)
    {
        fill_image(*this);
        EXPECT_EQ(bind(), 0);
        EXPECT_TRUE(wait_card(true)) << test_log::plain();
    }
};

} // namespace

TEST(sdhci_hlwd, a_counted_read_sends_cmd23_first_and_the_read_from_its_interrupt)
{
    mmc_run([] {
        test_log::clear();
        sdma_card m;
        ASSERT_TRUE(m.host());
        // Version 2.00: no auto CMD23.
        EXPECT_FALSE(m.host()->flags & SDHCI_AUTO_CMD23);
        auto *buf = static_cast<u8 *>(kmalloc(4 * 512, GFP_KERNEL));
        std::memset(buf, 0, 4 * 512);
        read_request r;
        m.sdhci.log.clear();
        m.sdhci.recording = true;
        EXPECT_EQ(r.run(m, buf, 8, 4), 0) << test_log::plain();
        m.sdhci.recording = false;
        EXPECT_TRUE(matches_image(buf, 8, 4));
        // Two commands: CMD23 (R1: response 48, CRC and index checks: 0x1a) with the count as
        // its argument, from the issuing thread; then CMD18 with data (0x3a) and transfer mode
        // DMA | block count | read | multi (0x33; neither auto CMD12 0x4 nor auto CMD23 0x8),
        // from the hard interrupt of CMD23's command complete.
        auto cmds = m.sdhci.writes_to(0x0c);
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0].value >> 16, 0x171au);
        EXPECT_FALSE(cmds[0].hardirq);
        EXPECT_EQ(cmds[1].value, 0x123a0033u);
        EXPECT_TRUE(cmds[1].hardirq);
        auto args = m.sdhci.writes_to(0x08);
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[0].value, 4u);
        EXPECT_EQ(args[1].value, 8u);
        // Block count 4, block size 512 with the 512 KiB SDMA boundary (7 << 12).
        auto blk = m.sdhci.writes_to(0x04);
        ASSERT_FALSE(blk.empty());
        EXPECT_EQ(blk.back().value, 0x00047200u);
        // The count ended the read: no CMD12, the card back in the transfer state.
        EXPECT_EQ(m.card->current_state(), sim::sd_card::state::tran);
        kfree(buf);
    });
}

TEST(sdhci_hlwd, sdma_transfers_take_one_dma_interrupt_per_boundary_and_restart_at_the_next)
{
    struct row {
        u32 boundary_arg; // block size register bits 12-14: 4 KiB << arg
        size_t offset;    // of the buffer in a 1 MiB aligned block
        unsigned first, blocks;
        unsigned interrupts;
    } rows[] = {
        // 64 KiB over the 512 KiB boundary at the middle of the block.
        {7, (512 << 10) - (16 << 10), 0, 128, 1},
        // 512 KiB, the largest request, from 256 KiB: one boundary again.
        {7, 256 << 10, 1024, 1024, 1},
        // 64 KiB from 2 KiB past a 4 KiB boundary: sixteen boundaries.
        {0, 2 << 10, 40, 128, 16},
    };
    for (const row &r : rows)
        mmc_run([&] {
            sdma_card m;
            ASSERT_TRUE(m.host());
            big_buffer big;
            ASSERT_TRUE(big.pg);
            u8 *buf = big.at(r.offset);
            std::memset(buf, 0, size_t(r.blocks) * 512);
            m.host()->sdma_boundary = r.boundary_arg;
            read_request q;
            m.sdhci.log.clear();
            m.sdhci.recording = true;
            EXPECT_EQ(q.run(m, buf, r.first, r.blocks), 0) << test_log::plain();
            m.sdhci.recording = false;
            m.host()->sdma_boundary = SDHCI_DEFAULT_BOUNDARY_ARG;
            EXPECT_TRUE(matches_image(buf, r.first, r.blocks)) << r.offset;
            const u32 boundary = 4096u << r.boundary_arg;
            // The start address, then one re-programming per boundary at the next boundary.
            auto addrs = m.sdhci.writes_to(0x00);
            ASSERT_EQ(addrs.size(), 1u + r.interrupts) << r.offset;
            u32 start = addrs[0].value;
            EXPECT_EQ(start % (1u << 20), r.offset);
            for (unsigned k = 1; k < addrs.size(); k++) {
                EXPECT_EQ(addrs[k].value, (start & ~(boundary - 1)) + k * boundary) << k;
                EXPECT_TRUE(addrs[k].hardirq);
            }
            // Each DMA interrupt (status bit 3) acknowledged once.
            unsigned acks = 0;
            for (auto &a : m.sdhci.writes_to(0x30))
                acks += (a.value & sim::sdhci::INT_DMA) ? 1 : 0;
            EXPECT_EQ(acks, r.interrupts);
        });
}

TEST(sdhci_hlwd, a_damaged_response_to_a_data_command_fails_the_request_and_leaves_the_host_usable)
{
    struct row {
        uint32_t bits;
        int cmd_error, data_error;
    } rows[] = {
        // A CRC error alone is the data phase's CRC error too.
        {sim::sdhci::INT_CMD_CRC, -EILSEQ, -EILSEQ},
        {sim::sdhci::INT_CMD_END_BIT, -EILSEQ, 0},
        {sim::sdhci::INT_CMD_INDEX, -EILSEQ, 0},
        // A time-out with a CRC error is a time-out (a collision on the command line).
        {sim::sdhci::INT_CMD_TIMEOUT | sim::sdhci::INT_CMD_CRC, -ETIMEDOUT, 0},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            sdma_card m;
            ASSERT_TRUE(m.host());
            auto *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
            m.sdhci.damaged_response.index = 17;
            m.sdhci.damaged_response.bits = r.bits;
            read_request q;
            q.run(m, buf, 3, 1);
            EXPECT_EQ(q.cmd.error, r.cmd_error) << std::hex << r.bits;
            EXPECT_EQ(q.data.error, r.data_error) << std::hex << r.bits;
            EXPECT_EQ(q.data.bytes_xfered, 0u);
            // Both lines were reset: nothing inhibits the next command.
            EXPECT_EQ(sdhci_readl(m.host(), SDHCI_PRESENT_STATE) & (SDHCI_CMD_INHIBIT | SDHCI_DATA_INHIBIT), 0u);
            EXPECT_FALSE(logged("even though no")) << test_log::plain();
            // The card took the read: a status, a stop, and the block reads well.
            mmc_card *card = m.host()->mmc->card;
            mmc_claim_host(m.host()->mmc);
            u32 status = 0;
            EXPECT_EQ(mmc_send_status(card, &status), 0);
            EXPECT_EQ((status >> 9) & 0xf, 5u); // data
            mmc_command stop = {};
            stop.opcode = 12;
            stop.flags = MMC_RSP_R1B | MMC_CMD_AC;
            EXPECT_EQ(mmc_wait_for_cmd(m.host()->mmc, &stop, 0), 0);
            mmc_release_host(m.host()->mmc);
            read_request again;
            std::memset(buf, 0, 512);
            EXPECT_EQ(again.run(m, buf, 3, 1), 0);
            EXPECT_TRUE(matches_image(buf, 3, 1));
            kfree(buf);
        });
}

TEST(sdhci_hlwd, transfer_complete_before_command_complete_finishes_after_the_response)
{
    mmc_run([] {
        test_log::clear();
        sdma_card m;
        ASSERT_TRUE(m.host());
        auto *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
        std::memset(buf, 0, 512);
        // Command complete about 2 ms (100000 clocks at 48 MHz) after transfer complete.
        m.sdhci.late_command_complete = 100000;
        read_request q;
        m.sdhci.log.clear();
        m.sdhci.recording = true;
        EXPECT_EQ(q.run(m, buf, 5, 1), 0) << test_log::plain();
        m.sdhci.recording = false;
        m.sdhci.late_command_complete = 0;
        // Transfer complete was acknowledged before command complete ...
        int xfer_at = -1, cmd_at = -1, i = 0;
        for (auto &a : m.sdhci.writes_to(0x30)) {
            if (xfer_at < 0 && (a.value & sim::sdhci::INT_XFER_COMPLETE))
                xfer_at = i;
            if (cmd_at < 0 && (a.value & sim::sdhci::INT_CMD_COMPLETE))
                cmd_at = i;
            i++;
        }
        ASSERT_GE(xfer_at, 0);
        ASSERT_GE(cmd_at, 0);
        EXPECT_LT(xfer_at, cmd_at);
        EXPECT_TRUE(m.host()->data_early);
        // ... and the request still carries the response (R1: ready for data, transfer state)
        // and the data, with no stray command interrupt.
        EXPECT_EQ(q.cmd.resp[0], 0x900u);
        EXPECT_EQ(q.data.bytes_xfered, 512u);
        EXPECT_TRUE(matches_image(buf, 5, 1));
        EXPECT_FALSE(logged("even though no")) << test_log::plain();
        kfree(buf);
    });
}

TEST(sdhci_hlwd, removal_mid_transfer_fails_the_request_and_the_next_with_no_medium)
{
    mmc_run([] {
        test_log::clear();
        sdma_card m;
        ASSERT_TRUE(m.host());
        big_buffer big;
        ASSERT_TRUE(big.pg);
        u8 *buf = big.at(2 << 10);
        // 4 KiB boundaries: the card goes at the fourth one, with 48 KiB still to come.
        m.host()->sdma_boundary = 0;
        unsigned programmed = 0;
        uint32_t state_at_removal = 0;
        m.sdhci.after_write = [&](const recording_sdhci::access &a) {
            if (a.offset == 0x00 && ++programmed == 5) {
                state_at_removal = m.sdhci.sdhci::read(0x24, 4);
                m.sdhci.remove();
            }
        };
        read_request q;
        int err = q.run(m, buf, 0, 128);
        m.sdhci.after_write = nullptr;
        m.host()->sdma_boundary = SDHCI_DEFAULT_BOUNDARY_ARG;
        EXPECT_TRUE(state_at_removal & 0x200) << std::hex << state_at_removal; // read transfer active
        EXPECT_EQ(err, -ENOMEDIUM) << test_log::plain();
        EXPECT_EQ(q.cmd.error, -ENOMEDIUM);
        EXPECT_TRUE(logged("Card removed during transfer!")) << test_log::plain();
        EXPECT_TRUE(logged("Resetting controller.")) << test_log::plain();
        // The next request finds no card at all.
        read_request next;
        EXPECT_EQ(next.run(m, buf, 0, 1), -ENOMEDIUM);
        EXPECT_EQ(next.cmd.error, -ENOMEDIUM);
        // The slot works again with a card put back in.
        EXPECT_TRUE(m.wait_card(false)) << test_log::plain();
        m.card = std::make_unique<sim::sd_card>(*m.img.image, hosted_event_clock(), HOSTED_TB_FREQUENCY);
        m.sdhci.insert(m.card.get());
        ASSERT_TRUE(m.wait_card(true)) << test_log::plain();
        read_request after;
        std::memset(buf, 0, 512);
        EXPECT_EQ(after.run(m, buf, 9, 1), 0);
        EXPECT_TRUE(matches_image(buf, 9, 1));
    });
}

TEST(sdhci_hlwd, status_bits_that_never_clear_stop_the_handler_after_16_rounds)
{
    mmc_run([] {
        test_log::clear();
        sdma_card m;
        ASSERT_TRUE(m.host());
        mmc_host *mmc = m.host()->mmc;
        // Bit 9 is no interrupt this driver enables or knows.
        m.sdhci.stuck_status = 0x200;
        m.sdhci.log.clear();
        m.sdhci.recording = true;
        mmc_claim_host(mmc);
        u32 status = 0;
        EXPECT_EQ(mmc_send_status(mmc->card, &status), 0);
        mmc_release_host(mmc);
        m.sdhci.recording = false;
        // Each of a handler run's 16 rounds acknowledges the bit, to no avail.
        unsigned acks = 0;
        for (auto &a : m.sdhci.writes_to(0x30))
            acks += a.value == 0x200 ? 1 : 0;
        // Each run of the handler reports the bit once: 16 acknowledgements per run (the
        // platform may run the handler again for the same command complete).
        std::string log = test_log::plain();
        unsigned runs = 0;
        for (size_t at = log.find("Unexpected interrupt 0x00000200."); at != std::string::npos;
             at = log.find("Unexpected interrupt 0x00000200.", at + 1))
            runs++;
        EXPECT_GE(runs, 1u) << log;
        EXPECT_EQ(acks, 16u * runs) << log;
        EXPECT_EQ((status >> 9) & 0xf, 4u);
        // The line is not held: the bit is not signal-enabled.
        EXPECT_FALSE(m.sdhci.irq.level());
        m.sdhci.stuck_status = 0;
        // The host goes on serving requests.
        auto *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
        read_request q;
        EXPECT_EQ(q.run(m, buf, 2, 1), 0);
        EXPECT_TRUE(matches_image(buf, 2, 1));
        kfree(buf);
    });
}

TEST(sdhci_hlwd, inhibit_bits_that_never_clear_fail_the_command_with_eio)
{
    struct row {
        uint32_t inhibit;
        bool status_fails, read_fails;
    } rows[] = {
        {0x1, true, true},  // command inhibit: every command
        {0x2, false, true}, // data inhibit: commands using the data lines only
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            sdma_card m;
            ASSERT_TRUE(m.host());
            mmc_host *mmc = m.host()->mmc;
            auto *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
            m.sdhci.stuck_inhibit = r.inhibit;
            mmc_claim_host(mmc);
            EXPECT_EQ(mmc_send_status(mmc->card, nullptr), r.status_fails ? -EIO : 0) << r.inhibit;
            mmc_release_host(mmc);
            read_request q;
            EXPECT_EQ(q.run(m, buf, 1, 1), r.read_fails ? -EIO : 0) << r.inhibit;
            EXPECT_TRUE(logged("Controller never released inhibit bit(s).")) << test_log::plain();
            EXPECT_TRUE(logged("SDHCI REGISTER DUMP")) << test_log::plain();
            // Once the lines free themselves, the same read works.
            m.sdhci.stuck_inhibit = 0;
            read_request again;
            std::memset(buf, 0, 512);
            EXPECT_EQ(again.run(m, buf, 1, 1), 0);
            EXPECT_TRUE(matches_image(buf, 1, 1));
            kfree(buf);
        });
}
