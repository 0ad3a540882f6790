// The SD card protocol on the test host: attach and initialisation against wiisim's SD card
// model, and scripted answers for what the model does not do (version-1 CSDs, odd C_SIZEs,
// failing register reads, a replaced card); the card quirk table; the function-extension
// registers with scripted CMD48/CMD49 blocks.
#include "tests/mmc/mmc_env.h"

#include <vorel/err.h>

using namespace mmc_test;

namespace {

// Registers the host: its rescan finds the card and attaches it with the SD protocol.  0 when
// a card came up, else the error the attach logged.
int attach(test_host &t)
{
    t.sd_protocol = true;
    EXPECT_EQ(mmc_add_host(t.host), 0);
    flush_delayed_work(&t.host->detect);
    if (t.host->card)
        return 0;
    std::string log = test_log::plain();
    size_t at = log.find(" whilst initialising SD card");
    if (at == std::string::npos)
        return 1;
    size_t e = log.rfind("error ", at);
    return e == std::string::npos ? 1 : atoi(log.c_str() + e + 6);
}

void detach(test_host &t) { mmc_remove_host(t.host); }

// A CSD of the given structure version and C_SIZE, with the model's other fields.
void make_csd(u32 *w, unsigned structure, u32 c_size)
{
    w[0] = u32(structure) << 30 | 0x000e0032;
    w[1] = 0x53590000 | ((c_size >> 16) & 0x3f);
    w[2] = (c_size & 0xffff) << 16 | 0x7f80;
    w[3] = 0x0a400000;
}

} // namespace

TEST(sd, the_model_card_attaches_with_its_registers)
{
    mmc_run([] {
        test_log::clear();
        test_host t;
        ASSERT_EQ(attach(t), 0) << test_log::plain();
        mmc_card *card = t.host->card;
        ASSERT_TRUE(card);
        EXPECT_TRUE(mmc_card_sd(card));
        EXPECT_TRUE(mmc_card_blockaddr(card));
        EXPECT_STREQ(card->cid.prod_name, "WIISD");
        EXPECT_EQ(card->cid.manfid, 0x74u);
        EXPECT_EQ(card->cid.oemid, 0x5753u);
        EXPECT_EQ(card->cid.hwrev, 1u);
        EXPECT_EQ(card->cid.fwrev, 0u);
        EXPECT_EQ(card->cid.serial, 0x5eed0001u);
        EXPECT_EQ(card->csd.cmdclass, 0x535u);
        EXPECT_EQ(card->csd.max_dtr, 25000000u);
        EXPECT_EQ(card->scr.sda_vsn, 2u);
        EXPECT_EQ(card->scr.sda_spec3, 1u);
        EXPECT_EQ(card->scr.cmds, 2u);
        EXPECT_EQ(card->sw_caps.hs_max_dtr, 50000000u);
        EXPECT_EQ(card->ssr.au, 8192u);
        EXPECT_EQ(card->pref_erase, 8192u);
        EXPECT_EQ(t.host->ios.timing, MMC_TIMING_SD_HS);
        EXPECT_EQ(t.host->ios.bus_width, MMC_BUS_WIDTH_4);
        EXPECT_TRUE(logged("new high speed SDHC card at address 0001")) << test_log::plain();
        detach(t);
    });
}

TEST(sd, csd_structures_and_capacities)
{
    struct row {
        unsigned structure;
        u32 c_size;
        int err;
        bool sdxc, blockaddr;
        u64 capacity;
    } rows[] = {
        {1, 0xFFFF, 0, true, true, u64(0x10000) << 10},
        {1, 0xFFFE, 0, false, true, u64(0xFFFF) << 10},
        {1, 127, 0, false, true, 128u << 10},
        {2, 0x3FFFFF, 0, true, true, u64(0x400000) << 10},
        {3, 127, -EINVAL, false, false, 0},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            test_host t;
            mmc_card *card = identify_card(t, 1, false);
            card->state &= ~(MMC_STATE_BLOCKADDR | MMC_CARD_SDXC);
            card->csd = {};
            t.script = [&](mmc_command *cmd, scripted &s) {
                if (cmd->opcode != MMC_SEND_CSD)
                    return false;
                make_csd(cmd->resp, r.structure, r.c_size);
                s.resp0 = cmd->resp[0];
                return true;
            };
            mmc_claim_host(t.host);
            EXPECT_EQ(mmc_sd_get_csd(card, false), r.err) << r.c_size;
            mmc_release_host(t.host);
            if (!r.err) {
                EXPECT_EQ(bool(card->state & MMC_CARD_SDXC), r.sdxc) << r.c_size;
                EXPECT_EQ(mmc_card_blockaddr(card), r.blockaddr);
                EXPECT_EQ(card->csd.capacity, r.capacity) << r.c_size;
            } else {
                EXPECT_TRUE(logged("unrecognised CSD structure version 3")) << test_log::plain();
            }
            put_device(&card->dev);
        });
}

TEST(sd, a_version_1_csd_is_byte_addressed_with_its_own_capacity)
{
    mmc_run([] {
        test_host t;
        mmc_card *card = identify_card(t, 1, false);
        card->state &= ~MMC_STATE_BLOCKADDR;
        t.script = [&](mmc_command *cmd, scripted &s) {
            if (cmd->opcode != MMC_SEND_CSD)
                return false;
            // Structure 0: TAAC 0x26 (1.5 ms), TRAN 0x32, C_SIZE 0xfff, C_SIZE_MULT 7, READ_BL_LEN 9.
            cmd->resp[0] = 0x00260032;
            cmd->resp[1] = 0x5f5903ff; // CCC 0x5f5, READ_BL_LEN 9, C_SIZE bits 11:10 in 1:0
            cmd->resp[2] = 0xc03f8000 | (7u << 15); // C_SIZE 9:0, C_SIZE_MULT 7
            cmd->resp[3] = 0x0a400000;
            s.resp0 = cmd->resp[0];
            return true;
        };
        mmc_claim_host(t.host);
        EXPECT_EQ(mmc_sd_get_csd(card, false), 0);
        mmc_release_host(t.host);
        EXPECT_FALSE(mmc_card_blockaddr(card));
        // (1 + 0xfff) << (7 + 2).
        EXPECT_EQ(card->csd.capacity, u64(0x1000) << 9);
        EXPECT_EQ(card->csd.taac_ns, 1500000u);
        EXPECT_EQ(card->csd.max_dtr, 25000000u);
        EXPECT_EQ(card->csd.read_blkbits, 9u);
        put_device(&card->dev);
    });
}

TEST(sd, register_read_failures_that_only_warn_and_those_that_fail)
{
    struct row {
        unsigned opcode;
        int error;
        int attach;
        const char *says;
    } rows[] = {
        {SD_APP_SD_STATUS, -EIO, 0, "problem reading SD Status register"},
        {SD_SWITCH, -ENOSYS, 0, "problem reading Bus Speed modes"},
        {SD_SWITCH, -EINVAL, 0, "problem reading Bus Speed modes"},
        {SD_SWITCH, -EIO, -EIO, "error -5 whilst initialising SD card"},
        {SD_APP_SEND_SCR, -ETIMEDOUT, -ETIMEDOUT, "error -110 whilst initialising SD card"},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            test_host t;
            t.script = [&](mmc_command *cmd, scripted &s) {
                if (cmd->opcode != r.opcode || !cmd->data)
                    return false;
                // The card answers and sends its block; the host reports the error.
                t.card->command(cmd->opcode, cmd->arg);
                std::vector<uint8_t> block;
                t.card->send_block(block);
                s.error = r.error;
                return true;
            };
            EXPECT_EQ(attach(t), r.attach) << r.says;
            EXPECT_TRUE(logged(r.says)) << test_log::plain();
            EXPECT_EQ(t.host->card != nullptr, r.attach == 0);
            detach(t);
        });
}

TEST(sd, an_scr_of_an_unknown_structure_is_refused_and_no_card_is_added)
{
    mmc_run([] {
        test_log::clear();
        test_host t;
        t.script = [&](mmc_command *cmd, scripted &s) {
            if (cmd->opcode != SD_APP_SEND_SCR || !cmd->data)
                return false;
            s.data = {0x12, 0x05, 0x80, 0x02, 0, 0, 0, 0};
            return true;
        };
        EXPECT_EQ(attach(t), -EINVAL);
        EXPECT_TRUE(logged("unrecognised SCR structure version 1")) << test_log::plain();
        EXPECT_FALSE(t.host->card);
        detach(t);
    });
}

TEST(sd, re_initialising_with_another_card_leaves_the_old_record)
{
    mmc_run([] {
        test_host t;
        ASSERT_EQ(attach(t), 0);
        mmc_card *card = t.host->card;
        u32 saved[4];
        std::memcpy(saved, card->raw_cid, sizeof saved);
        card->raw_cid[2] ^= 0x100; // another serial number
        u32 changed[4];
        std::memcpy(changed, card->raw_cid, sizeof changed);
        mmc_claim_host(t.host);
        mmc_power_cycle(t.host, card->ocr);
        EXPECT_EQ(mmc_sd_init_card(t.host, card->ocr, card), -ENOENT);
        mmc_release_host(t.host);
        EXPECT_EQ(std::memcmp(card->raw_cid, changed, sizeof changed), 0);
        EXPECT_EQ(t.host->card, card);
        std::memcpy(card->raw_cid, saved, sizeof saved);
        detach(t);
    });
}

TEST(sd, the_quirk_table_matches_name_manufacturer_oem_and_date)
{
    struct row {
        const char *name;
        u32 manfid;
        u16 oemid, year;
        u8 month;
        u32 type, quirks;
    } rows[] = {
        {"SD64G", 0x9f, 0x5449, 2019, 11, MMC_TYPE_SD, MMC_QUIRK_BROKEN_SD_CACHE},
        {"SD64G", 0x9f, 0x5449, 2019, 12, MMC_TYPE_SD, 0},
        {"SD32G", 0x9f, 0x5449, 2019, 11, MMC_TYPE_SD, 0},
        {"ASTC", 0x12, 0x3456, 2022, 2, MMC_TYPE_SD, MMC_QUIRK_BROKEN_SD_CACHE | MMC_QUIRK_BROKEN_SD_POWEROFF_NOTIFY},
        {"0016G", 0x5d, 0x5342, 2019, 1, MMC_TYPE_SD, MMC_QUIRK_NO_UHS_DDR50_TUNING},
        {"ANY", 0x03, 0x5344, 2011, 3, MMC_TYPE_SD, MMC_QUIRK_BROKEN_SD_DISCARD},
        {"ANY", 0x03, 0x5344, 2011, 3, MMC_TYPE_MMC, 0},
        {"WIISD", 0x74, 0x5753, 2024, 6, MMC_TYPE_SD, 0},
    };
    for (const row &r : rows) {
        mmc_card card = {};
        std::strncpy(card.cid.prod_name, r.name, sizeof card.cid.prod_name - 1);
        card.cid.manfid = r.manfid;
        card.cid.oemid = r.oemid;
        card.cid.year = r.year;
        card.cid.month = r.month;
        card.type = r.type;
        mmc_fixup_device(&card, mmc_sd_fixups);
        EXPECT_EQ(card.quirks, r.quirks) << r.name << " " << r.year << "-" << unsigned(r.month);
    }
}

// ---- Function-extension registers ------------------------------------------------------------

namespace {

// A general-information block with one extension descriptor at `at`.
std::vector<u8> gen_info(u16 rev, u16 len, u8 num_ext, unsigned at, u16 sfc, u8 num_regs, u32 reg_addr)
{
    std::vector<u8> b(512, 0);
    b[0] = u8(rev >> 8), b[1] = u8(rev);
    b[2] = u8(len >> 8), b[3] = u8(len);
    b[4] = num_ext;
    if (at + 48 <= 512) {
        b[at] = u8(sfc >> 8), b[at + 1] = u8(sfc);
        b[at + 42] = num_regs;
        for (int i = 0; i < 4; i++)
            b[at + 44 + i] = u8(reg_addr >> (24 - 8 * i));
    }
    return b;
}

struct ext_card {
    test_host t;
    mmc_card *card;
    std::vector<u8> info, perf, flush_readback;
    std::vector<u32> writes; // CMD49 arguments
    ext_card()
    {
        card = identify_card(t, 1, false);
        card->scr.cmds = 0x4;
        t.script = [this](mmc_command *cmd, scripted &s) {
            if (cmd->opcode == SD_WRITE_EXTR_SINGLE) {
                writes.push_back(cmd->arg);
                return true;
            }
            if (cmd->opcode != SD_READ_EXTR_SINGLE)
                return false;
            u32 off = (cmd->arg >> 9) & 0x1ff, len = (cmd->arg & 0x1ff) + 1;
            if (off == 0 && len == 512)
                s.data = info;
            else if (len == 512)
                s.data = perf;
            else
                s.data = flush_readback.empty() ? std::vector<u8>(512, 0) : flush_readback;
            return true;
        };
    }
    ~ext_card() { put_device(&card->dev); }
    int read()
    {
        mmc_claim_host(t.host);
        int err = sd_read_ext_regs(card);
        mmc_release_host(t.host);
        return err;
    }
};

// The performance register at function 2, page 0, offset 0x10: register address fno << 18 | page << 9 | offset.
constexpr u32 PERF_ADDR = 2u << 18 | 0x10;

std::vector<u8> perf_with_cache()
{
    std::vector<u8> p(512, 0);
    p[0] = 1;
    p[4] = 0x1; // cache supported
    return p;
}

} // namespace

TEST(sd_ext, the_performance_register_s_cache_is_found_and_enabled)
{
    mmc_run([] {
        ext_card e;
        e.info = gen_info(0, 512, 1, 16, 2, 1, PERF_ADDR);
        e.perf = perf_with_cache();
        ASSERT_EQ(e.read(), 0);
        EXPECT_EQ(e.card->ext_perf.fno, 2u);
        EXPECT_EQ(e.card->ext_perf.offset, 0x10u);
        EXPECT_TRUE(e.card->ext_perf.feature_support & SD_EXT_PERF_CACHE);
        mmc_claim_host(e.t.host);
        EXPECT_EQ(sd_enable_cache(e.card), 0);
        mmc_release_host(e.t.host);
        ASSERT_EQ(e.writes.size(), 1u);
        // Byte offset + 260 of the page: offset field 0x10 + 260.
        EXPECT_EQ(e.writes[0], 2u << 27 | (0x10u + 260) << 9);
        EXPECT_TRUE(e.card->ext_perf.feature_enabled & SD_EXT_PERF_CACHE);
    });
}

TEST(sd_ext, layouts_and_descriptors_the_walk_refuses_or_skips)
{
    struct row {
        std::vector<u8> info;
        int err;
        bool cache;
        const char *says;
    } rows[] = {
        // Longer than one block: used without extensions, no error.
        {gen_info(0, 513, 1, 16, 2, 1, PERF_ADDR), 0, false, "non-supported SD ext reg layout"},
        {gen_info(1, 512, 1, 16, 2, 1, PERF_ADDR), 0, false, "non-supported SD ext reg layout"},
        // Two registers in the descriptor: skipped.
        {gen_info(0, 512, 1, 16, 2, 2, PERF_ADDR), 0, false, nullptr},
        // A descriptor past byte 464 does not fit the block.
        {gen_info(0, 512, 1, 470, 2, 1, PERF_ADDR), -EFAULT, false, "error -14 parsing SD ext reg"},
    };
    for (row &r : rows)
        mmc_run([&] {
            test_log::clear();
            ext_card e;
            e.info = r.info;
            if (r.info[17] == 0 && r.err == -EFAULT) {
                // The first descriptor points at the out-of-range one.
                e.info[16 + 40] = u8(470 >> 8);
                e.info[16 + 41] = u8(470 & 0xff);
                e.info[16 + 42] = 0;
                e.info[4] = 2;
            }
            e.perf = perf_with_cache();
            EXPECT_EQ(e.read(), r.err);
            EXPECT_EQ(bool(e.card->ext_perf.feature_support & SD_EXT_PERF_CACHE), r.cache);
            if (r.says)
                EXPECT_TRUE(logged(r.says)) << test_log::plain();
        });
}

TEST(sd_ext, a_card_with_the_cache_quirk_never_gets_its_cache)
{
    mmc_run([] {
        ext_card e;
        e.card->quirks |= MMC_QUIRK_BROKEN_SD_CACHE;
        e.info = gen_info(0, 512, 1, 16, 2, 1, PERF_ADDR);
        e.perf = perf_with_cache();
        ASSERT_EQ(e.read(), 0);
        EXPECT_FALSE(e.card->ext_perf.feature_support & SD_EXT_PERF_CACHE);
    });
}

TEST(sd_ext, a_flush_whose_bit_stays_set_times_out)
{
    mmc_run([] {
        ext_card e;
        e.info = gen_info(0, 512, 1, 16, 2, 1, PERF_ADDR);
        e.perf = perf_with_cache();
        ASSERT_EQ(e.read(), 0);
        e.card->ext_perf.feature_enabled |= SD_EXT_PERF_CACHE;
        e.t.host->card = e.card;
        e.flush_readback = std::vector<u8>(512, 0);
        e.flush_readback[0] = 1;
        mmc_claim_host(e.t.host);
        EXPECT_EQ(sd_flush_cache(e.t.host), -ETIMEDOUT);
        e.flush_readback[0] = 0;
        EXPECT_EQ(sd_flush_cache(e.t.host), 0);
        mmc_release_host(e.t.host);
        e.t.host->card = nullptr;
        ASSERT_EQ(e.writes.size(), 2u);
        EXPECT_EQ(e.writes[0], 2u << 27 | (0x10u + 261) << 9);
    });
}
