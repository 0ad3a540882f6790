// The SD card protocol on the test host: attach and initialisation against wiisim's SD card
// model, and scripted answers for what the model does not do (version-1 CSDs, odd C_SIZEs,
// failing register reads, a replaced card); the card quirk table; the function-extension
// registers with scripted CMD48/CMD49 blocks.
#include "tests/mmc/mmc_env.h"

#include <vorel/err.h>

#include <algorithm>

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

// ---- Identification of older cards, bus speed modes and the 1.8 V switch ---------------------

namespace {

// The card model with answers layered on top for what it does not offer: a card of version 1.x
// (no answer to CMD8, standard capacity), the 1.8 V signalling switch (S18A, CMD11 and the
// card holding DAT0-3 low until the host has switched) and UHS-I bus speed modes in CMD6.
struct layered_card {
    test_host &t;
    bool version1 = false;        // no answer to CMD8, ACMD41 ready without CCS, a version-1 CSD
    bool accepts_18v = false;     // answers S18R with S18A
    u8 bus_modes = 0x03;          // CMD6 function group 1 support: default and high speed
    int fail_set_group1 = 0;      // how many CMD6 switches of group 1 fail with -EIO
    std::vector<u32> acmd41_args; // the host's ACMD41 arguments (probe excluded)
    std::vector<u32> switch_args; // CMD6 arguments
    bool switching = false;       // CMD11 seen, the host not yet at 1.8 V
    bool stays_low = false;       // after CMD11 the lines stay low at 1.8 V too (a failed switch)

    explicit layered_card(test_host &host) : t(host)
    {
        t.busy_script = [this] {
            // After CMD11 the card holds the lines low until the host signals at 1.8 V.
            if (switching && !stays_low && t.host->ios.signal_voltage == MMC_SIGNAL_VOLTAGE_180)
                switching = false;
            return switching || t.card->busy() ? 1 : 0;
        };
        t.script = [this](mmc_command *cmd, scripted &s) { return answer(cmd, s); };
    }

    // The 64-byte CMD6 status: group 1 offers bus_modes, the others their default function.
    std::vector<u8> switch_status(u32 arg)
    {
        std::vector<u8> b(64, 0);
        b[1] = 100; // 100 mA
        b[13] = bus_modes;
        b[11] = 0x01, b[9] = 0x01, b[7] = 0x01, b[5] = 0x01, b[3] = 0x01;
        unsigned want = arg & 0xf;
        unsigned fn = want == 0xf ? 0 : (bus_modes >> want) & 1 ? want : 0xf;
        unsigned g2 = (arg >> 4) & 0xf, g3 = (arg >> 8) & 0xf, g4 = (arg >> 12) & 0xf;
        b[16] = u8((g2 == 0xf ? 0 : g2) << 4 | fn);
        b[15] = u8((g4 == 0xf ? 0 : g4) << 4 | (g3 == 0xf ? 0 : g3));
        b[17] = 1;
        return b;
    }

    bool answer(mmc_command *cmd, scripted &s)
    {
        switch (cmd->opcode) {
        case SD_SEND_IF_COND:
            if (!version1)
                return false;
            // The model still sees it (it is a version-2 card underneath); the host gets no answer.
            t.card->command(cmd->opcode, cmd->arg);
            s.error = -ETIMEDOUT;
            return true;
        case SD_APP_OP_COND: {
            if (!(cmd->arg & 0x00ffffff))
                return false; // the probe
            acmd41_args.push_back(cmd->arg);
            u32 arg = version1 ? cmd->arg | SD_OCR_CCS : cmd->arg;
            sim::sd_card::response r = t.card->command(cmd->opcode, arg);
            s.resp0 = r.value;
            if (version1)
                s.resp0 &= ~SD_OCR_CCS;
            if (accepts_18v && (cmd->arg & SD_OCR_S18R) && (r.value & MMC_CARD_BUSY))
                s.resp0 |= SD_ROCR_S18A;
            return true;
        }
        case MMC_GO_IDLE_STATE:
            switching = false; // a power cycle comes first: the card starts afresh
            return false;
        case SD_SWITCH_VOLTAGE:
            switching = true;
            s.resp0 = 1u << 9 | 0x100; // ready state
            return true;
        case MMC_SEND_CSD:
            if (!version1)
                return false;
            // Structure 0: TAAC 0x0e, TRAN_SPEED 0x32, classes 0x5f5, READ_BL_LEN 9, C_SIZE 511,
            // C_SIZE_MULT 0: (511 + 1) << (0 + 2) = 2048 sectors, 1 MiB.
            std::memset(cmd->resp, 0, sizeof cmd->resp);
            cmd->resp[0] = 0x000e0032;
            cmd->resp[1] = 0x5f590000 | (511u >> 2);
            cmd->resp[2] = (511u & 3) << 30;
            cmd->resp[3] = 0x0a400000;
            s.resp0 = cmd->resp[0];
            return true;
        case SD_SWITCH:
            if (!cmd->data)
                return false;
            switch_args.push_back(cmd->arg);
            if ((cmd->arg >> 31) && (cmd->arg & 0xf) != 0xf && fail_set_group1 > 0) {
                fail_set_group1--;
                s.error = -EIO;
                return true;
            }
            s.resp0 = 4u << 9 | 0x100; // tran
            s.data = switch_status(cmd->arg);
            return true;
        default:
            return false;
        }
    }
};

// A host that offers the UHS-I modes of `caps` and switches its signalling as asked.
struct uhs_host {
    test_host t{"mmc-uhs"};
    std::vector<int> voltages; // each signal voltage the core asks for
    int tunings = 0;
    int tuning_error = 0;
    explicit uhs_host(u32 uhs_caps)
    {
        t.host->caps |= uhs_caps;
        now = this;
        t.ops.start_signal_voltage_switch = [](mmc_host *, mmc_ios *ios) {
            now->voltages.push_back(ios->signal_voltage);
            return 0;
        };
        t.ops.execute_tuning = [](mmc_host *, u32) {
            now->tunings++;
            return now->tuning_error;
        };
    }
    ~uhs_host() { now = nullptr; }
    static inline uhs_host *now;
    int to_18v() const { return int(std::count(voltages.begin(), voltages.end(), MMC_SIGNAL_VOLTAGE_180)); }
};

constexpr u32 ALL_UHS = MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR104 |
                        MMC_CAP_UHS_DDR50;

} // namespace

TEST(sd, a_card_without_cmd8_is_identified_without_high_capacity_and_byte_addressed)
{
    mmc_run([] {
        test_log::clear();
        test_host t;
        layered_card c(t);
        c.version1 = true;
        ASSERT_EQ(attach(t), 0) << test_log::plain();
        mmc_card *card = t.host->card;
        // CMD8 was asked; without its answer no ACMD41 says high capacity (bit 30) or SDUC (27).
        ASSERT_FALSE(c.acmd41_args.empty());
        for (u32 a : c.acmd41_args) {
            EXPECT_FALSE(a & (1u << 30)) << std::hex << a;
            EXPECT_FALSE(a & (1u << 27)) << std::hex << a;
        }
        EXPECT_FALSE(mmc_card_blockaddr(card));
        EXPECT_EQ(card->csd.capacity, 2048u);
        EXPECT_EQ(card->csd.read_blkbits, 9u);
        EXPECT_TRUE(logged("new high speed SD card at address 0001")) << test_log::plain();
        detach(t);
    });
}

TEST(sd, the_uhs_bus_speed_is_the_fastest_mode_both_sides_offer)
{
    struct row {
        u32 host_caps;
        u8 card_modes;
        u32 bus_speed;
        unsigned timing;
        u32 uhs_max_dtr;
        int tunings;
        const char *says;
    } rows[] = {
        // SDR104 on the host, the card only up to DDR50 and SDR50: DDR50.
        {ALL_UHS, 0x17, UHS_DDR50_BUS_SPEED, MMC_TIMING_UHS_DDR50, 50000000, 1, "UHS-I speed DDR50 SDHC"},
        {ALL_UHS, 0x1f, UHS_SDR104_BUS_SPEED, MMC_TIMING_UHS_SDR104, 208000000, 1, "UHS-I speed SDR104 SDHC"},
        // Without DDR50 on the host, the card's SDR50.
        {ALL_UHS & ~MMC_CAP_UHS_DDR50, 0x17, UHS_SDR50_BUS_SPEED, MMC_TIMING_UHS_SDR50, 100000000, 1,
         "UHS-I speed SDR50 SDHC"},
        // SDR25 needs no tuning.
        {MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR25, 0x17, UHS_SDR25_BUS_SPEED, MMC_TIMING_UHS_SDR25, 50000000, 0,
         "UHS-I speed SDR25 SDHC"},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            uhs_host u(r.host_caps);
            layered_card c(u.t);
            c.accepts_18v = true;
            c.bus_modes = r.card_modes;
            ASSERT_EQ(attach(u.t), 0) << test_log::plain();
            mmc_card *card = u.t.host->card;
            // S18R asked, CMD11 sent, the host switched to 1.8 V once.
            ASSERT_FALSE(c.acmd41_args.empty());
            EXPECT_TRUE(c.acmd41_args.back() & SD_OCR_S18R);
            std::string sent = u.t.take_sent();
            EXPECT_NE(sent.find("CMD11"), std::string::npos) << sent;
            EXPECT_EQ(u.to_18v(), 1);
            EXPECT_EQ(u.t.host->ios.signal_voltage, MMC_SIGNAL_VOLTAGE_180);
            EXPECT_EQ(card->sd_bus_speed, r.bus_speed) << r.says;
            EXPECT_EQ(u.t.host->ios.timing, r.timing) << r.says;
            EXPECT_EQ(card->sw_caps.uhs_max_dtr, r.uhs_max_dtr) << r.says;
            EXPECT_EQ(u.t.host->ios.bus_width, MMC_BUS_WIDTH_4);
            // The bus speed switch: mode 1, function group 1 set to the mode, the others kept.
            ASSERT_FALSE(c.switch_args.empty());
            EXPECT_EQ(c.switch_args.back(), 0x80fffff0u | r.bus_speed) << r.says;
            EXPECT_EQ(u.tunings, r.tunings) << r.says;
            EXPECT_TRUE(logged(std::string("new ") + r.says + " card at address 0001")) << test_log::plain();
            detach(u.t);
        });
}

TEST(sd, a_voltage_switch_the_card_never_completes_is_retried_then_skipped)
{
    mmc_run([] {
        test_log::clear();
        uhs_host u(ALL_UHS);
        layered_card c(u.t);
        c.accepts_18v = true;
        c.stays_low = true;
        c.bus_modes = 0x03; // no UHS-I mode: nothing for a fix-up to try
        ASSERT_EQ(attach(u.t), 0) << test_log::plain();
        std::string sent = u.t.take_sent();
        // Ten attempts (each power-cycling the card), then identification without S18R.
        unsigned cmd11 = 0;
        for (size_t at = sent.find("CMD11"); at != std::string::npos; at = sent.find("CMD11", at + 1))
            cmd11++;
        EXPECT_EQ(cmd11, 10u) << sent;
        EXPECT_EQ(u.to_18v(), 10);
        ASSERT_FALSE(c.acmd41_args.empty());
        EXPECT_FALSE(c.acmd41_args.back() & SD_OCR_S18R);
        EXPECT_TRUE(logged("mmc0: Skipping voltage switch")) << test_log::plain();
        EXPECT_EQ(u.t.host->ios.signal_voltage, MMC_SIGNAL_VOLTAGE_330);
        EXPECT_EQ(u.t.host->ios.timing, MMC_TIMING_SD_HS);
        detach(u.t);
    });
}

TEST(sd, a_failed_ddr50_tuning_only_warns)
{
    mmc_run([] {
        test_log::clear();
        uhs_host u(ALL_UHS);
        u.tuning_error = -EIO;
        layered_card c(u.t);
        c.accepts_18v = true;
        c.bus_modes = 0x17;
        ASSERT_EQ(attach(u.t), 0) << test_log::plain();
        EXPECT_EQ(u.t.host->ios.timing, MMC_TIMING_UHS_DDR50);
        EXPECT_TRUE(logged("ddr50 tuning failed")) << test_log::plain();
        detach(u.t);
    });
}

TEST(sd, a_card_left_at_1_8v_gets_one_fix_up_attempt)
{
    struct row {
        int fail_switches;   // CMD6 bus-speed switches that fail
        unsigned identifies; // GO_IDLE rounds of the initialisation
        unsigned timing;
        int signal;
    } rows[] = {
        // The fix-up works: UHS-I without CMD11.
        {0, 1, MMC_TIMING_UHS_DDR50, MMC_SIGNAL_VOLTAGE_180},
        // It fails: a power cycle, identification again without the fix-up, high speed at 3.3 V.
        {1, 2, MMC_TIMING_SD_HS, MMC_SIGNAL_VOLTAGE_330},
    };
    for (const row &r : rows)
        mmc_run([&] {
            test_log::clear();
            uhs_host u(ALL_UHS);
            layered_card c(u.t);
            // Still at 1.8 V from before a warm reset: no S18A, but its UHS-I modes are on offer.
            c.accepts_18v = false;
            c.bus_modes = 0x17;
            c.fail_set_group1 = r.fail_switches;
            u.t.mark_power_offs = true;
            ASSERT_EQ(attach(u.t), 0) << test_log::plain();
            ASSERT_TRUE(u.t.host->card) << test_log::plain();
            std::string sent = u.t.take_sent();
            EXPECT_EQ(sent.find("CMD11"), std::string::npos) << sent;
            // One attempt at 1.8 V, whatever its outcome.
            EXPECT_EQ(u.to_18v(), 1);
            // The rescan's own CMD0 comes first.
            EXPECT_EQ(u.t.attempts.size(), 1 + r.identifies) << sent;
            // A failed attempt power-cycles the card once before identifying it again.
            size_t first = sent.find("CMD0");
            size_t off = sent.find("OFF", first);
            if (r.identifies == 2) {
                ASSERT_NE(off, std::string::npos) << sent;
                EXPECT_EQ(sent.substr(off, 9), "OFF,CMD0,") << sent;
                EXPECT_EQ(sent.find("OFF", off + 1), std::string::npos) << sent;
            } else {
                EXPECT_EQ(off, std::string::npos) << sent;
            }
            EXPECT_EQ(u.t.host->ios.timing, r.timing);
            EXPECT_EQ(u.t.host->ios.signal_voltage, r.signal);
            detach(u.t);
        });
}

// ---- Power-off notification ------------------------------------------------------------------

namespace {

// The power-management register at function 1, page 0, offset 0x20.
constexpr u32 PM_FNO = 1, PM_OFFSET = 0x20, PM_ADDR = PM_FNO << 18 | PM_OFFSET;

// A card whose SCR lists CMD48/CMD49 and whose general information names a power-management
// register offering power-off notification; after the notification its status byte (offset + 1)
// reads not ready `busy_reads` times, then ready.  read_error fails the status reads.
struct pm_card {
    test_host t;
    std::vector<u32> writes, status_reads;
    unsigned busy_reads = 2;
    int read_error = 0;
    bool notified = false;
    explicit pm_card(u8 pm_features = 0x10)
    {
        t.mark_power_offs = true;
        t.script = [this, pm_features](mmc_command *cmd, scripted &s) {
            if (cmd->opcode == SD_APP_SEND_SCR && cmd->data) {
                // SD_SPEC 2, SD_SPEC3, SD_SPEC4; CMD_SUPPORT: CMD48/49 (bit 34).
                s.data = {0x02, 0x05, 0x84, 0x04, 0, 0, 0, 0};
                return true;
            }
            if (cmd->opcode == SD_WRITE_EXTR_SINGLE) {
                writes.push_back(cmd->arg);
                notified = true;
                s.resp0 = 4u << 9 | 0x100;
                return true;
            }
            if (cmd->opcode != SD_READ_EXTR_SINGLE)
                return false;
            u32 fno = cmd->arg >> 27, off = (cmd->arg >> 9) & 0x1ff, len = (cmd->arg & 0x1ff) + 1;
            std::vector<u8> b(512, 0);
            s.resp0 = 4u << 9 | 0x100;
            if (fno == 0 && off == 0) {
                b = gen_info(0, 512, 1, 16, 1, 1, PM_ADDR);
            } else if (fno == PM_FNO && off == PM_OFFSET && len == 512) {
                b[0] = 0x1;
                b[1] = pm_features;
            } else if (fno == PM_FNO && off == PM_OFFSET + 1 && len == 1) {
                status_reads.push_back(cmd->arg);
                if (read_error) {
                    s.error = read_error;
                    return true;
                }
                b[0] = notified && status_reads.size() > busy_reads ? 0x1 : 0x0;
            }
            s.data = b;
            return true;
        };
    }
};

} // namespace

TEST(sd_ext, removal_notifies_the_card_and_waits_for_it_before_power_off)
{
    mmc_run([] {
        test_log::clear();
        pm_card c;
        ASSERT_EQ(attach(c.t), 0) << test_log::plain();
        mmc_card *card = c.t.host->card;
        EXPECT_TRUE(sd_can_poweroff_notify(card));
        EXPECT_EQ(card->ext_power.fno, PM_FNO);
        EXPECT_EQ(card->ext_power.offset, PM_OFFSET);
        EXPECT_TRUE(c.writes.empty());
        c.t.take_sent();
        detach(c.t);
        // Power Off Notification is bit 0 of byte 2 of the register: CMD49, length 1.
        ASSERT_EQ(c.writes.size(), 1u);
        EXPECT_EQ(c.writes[0], PM_FNO << 27 | (PM_OFFSET + 2) << 9);
        // Then byte 1 is polled (length 1) until Power Off Ready (bit 0) is set.
        ASSERT_EQ(c.status_reads.size(), c.busy_reads + 1);
        for (u32 a : c.status_reads)
            EXPECT_EQ(a, PM_FNO << 27 | (PM_OFFSET + 1) << 9);
        // The card is not deselected: the notification stands for it, and power goes after it.
        std::string sent = c.t.take_sent();
        EXPECT_EQ(sent.find("CMD7"), std::string::npos) << sent;
        size_t last_read = sent.rfind("CMD48");
        ASSERT_NE(last_read, std::string::npos) << sent;
        EXPECT_NE(sent.find("OFF", last_read), std::string::npos) << sent;
        EXPECT_EQ(sent.find("OFF"), sent.find("OFF", last_read)) << sent;
    });
}

TEST(sd_ext, a_card_without_notification_is_deselected_and_a_failed_status_read_is_reported)
{
    mmc_run([] {
        {
        // Power sustenance only: no notification, CMD7 with RCA 0 before the power goes.
        pm_card plain(0x20);
        ASSERT_EQ(attach(plain.t), 0) << test_log::plain();
        EXPECT_FALSE(sd_can_poweroff_notify(plain.t.host->card));
        plain.t.take_sent();
        detach(plain.t);
        std::string sent = plain.t.take_sent();
        EXPECT_TRUE(plain.writes.empty());
        size_t cmd7 = sent.find("CMD7");
        ASSERT_NE(cmd7, std::string::npos) << sent;
        EXPECT_LT(cmd7, sent.find("OFF")) << sent;
        }
        test_log::clear();
        pm_card failing;
        failing.read_error = -EIO;
        ASSERT_EQ(attach(failing.t), 0) << test_log::plain();
        detach(failing.t);
        EXPECT_EQ(failing.status_reads.size(), 1u);
        EXPECT_TRUE(logged("error -5 reading status reg of PM func")) << test_log::plain();
    });
}
