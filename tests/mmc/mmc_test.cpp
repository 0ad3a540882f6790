// The MMC protocol on the test host: attach and initialisation against wiisim's eMMC card model
// (sim/hw/mmc_card.*), the bus width, timing and power class it ends in, read back from the
// model's EXT_CSD; scripted answers for what the model does not do (CSD structure 0, failing
// EXT_CSD reads, other revisions and fields, 8-bit hosts, cards that stay busy or refuse a
// switch); suspend and shutdown; and the model's RPMB frames.
#include "tests/mmc/mmc_env.h"

#include <sim/hw/mmc_card.h>
#include <sim/hw/sha256.h>

#include <vorel/err.h>

#include <algorithm>

using namespace mmc_test;

namespace {

constexpr u32 MMC_CMD_SWITCH = 6;

// Sets the size-bit field at start of a four-word register (word 0 bits 127..96).
void put_bits(u32 *w, unsigned start, unsigned size, u32 value)
{
    for (unsigned i = 0; i < size; i++) {
        unsigned bit = start + i;
        u32 &x = w[3 - bit / 32];
        u32 m = 1u << (bit % 32);
        x = (value >> i) & 1 ? x | m : x & ~m;
    }
}

// The test host with the eMMC model in its slot: a 1 MiB user area, boot partitions and RPMB
// of 128 KiB each.  Every CMD6 argument is recorded; `script` answers what a test changes.
struct emmc {
    test_host t;
    std::string path;
    std::unique_ptr<sim::mmc_image> user, boot;
    std::unique_ptr<sim::mmc_card> card;
    std::vector<u32> switches;
    std::function<bool(mmc_command *, scripted &)> script;

    explicit emmc(u32 caps = 0)
    {
        char tmpl[] = "/tmp/emmc_test_XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        path = tmpl;
        std::string err;
        user = sim::mmc_image::open(path, err);
        EXPECT_TRUE(user) << err;
        boot = sim::mmc_image::open_boot(sim::mmc_image::boot_path(path), 128 * 1024, err);
        EXPECT_TRUE(boot) << err;
        card = std::make_unique<sim::mmc_card>(*user, boot.get(), 128, 128, hosted_event_clock(), HOSTED_TB_FREQUENCY);
        t.slot = card.get();
        t.host->caps |= MMC_CAP_MMC_HIGHSPEED | MMC_CAP_CMD23 | caps;
        t.host->f_max = 52000000;
        t.script = [this](mmc_command *cmd, scripted &s) {
            if (cmd->opcode == MMC_CMD_SWITCH)
                switches.push_back(cmd->arg);
            return script && script(cmd, s);
        };
    }
    ~emmc()
    {
        card.reset();
        user.reset();
        boot.reset();
        unlink(path.c_str());
        unlink(sim::mmc_image::boot_path(path).c_str());
    }
    u8 ext(unsigned i) const { return card->ext_csd()[i]; }
    bool switched(unsigned index, unsigned value) const
    {
        return std::any_of(switches.begin(), switches.end(),
                           [&](u32 a) { return ((a >> 16) & 0xff) == index && ((a >> 8) & 0xff) == value; });
    }
    // A long response of the model, changed by `edit` before the core sees it.
    bool forward_long(mmc_command *cmd, scripted &s, const std::function<void(u32 *)> &edit)
    {
        sim::slot_card::response r = card->command(cmd->opcode, cmd->arg);
        for (int i = 0; i < 4; i++)
            cmd->resp[i] = r.reg[i];
        edit(cmd->resp);
        s.resp0 = cmd->resp[0];
        return true;
    }
};

// Registers the host: its rescan tries SDIO and SD, then attaches the card with the MMC
// protocol.  0 when a card came up, else the error the attach logged.
int attach(emmc &e)
{
    EXPECT_EQ(mmc_add_host(e.t.host), 0);
    flush_delayed_work(&e.t.host->detect);
    if (e.t.host->card)
        return 0;
    std::string log = test_log::plain();
    size_t at = log.find(" whilst initialising MMC card");
    if (at == std::string::npos)
        return 1;
    size_t er = log.rfind("error ", at);
    return er == std::string::npos ? 1 : atoi(log.c_str() + er + 6);
}

void detach(emmc &e) { mmc_remove_host(e.t.host); }

// The model's EXT_CSD with changes, for a script to answer every CMD8 with.
std::vector<u8> ext_csd_with(const emmc &e, std::initializer_list<std::pair<unsigned, u8>> bytes)
{
    std::vector<u8> x = e.card->ext_csd();
    for (auto &[i, v] : bytes)
        x[i] = v;
    return x;
}

bool answer_ext_csd(mmc_command *cmd, scripted &s, const std::vector<u8> &x)
{
    if (cmd->opcode != MMC_SEND_EXT_CSD)
        return false;
    s.data = x;
    s.resp0 = R1_STATE_TRAN << 9 | R1_READY_FOR_DATA;
    return true;
}

} // namespace

TEST(emmc, the_model_card_attaches_at_four_lines_in_high_speed)
{
    mmc_run([] {
        test_log::clear();
        emmc e;
        ASSERT_EQ(attach(e), 0) << test_log::plain();
        mmc_card *card = e.t.host->card;
        ASSERT_TRUE(card);
        EXPECT_TRUE(mmc_card_mmc(card));
        EXPECT_TRUE(mmc_card_blockaddr(card));
        EXPECT_STREQ(card->cid.prod_name, "WIIMMC");
        EXPECT_EQ(card->cid.manfid, 0x74u);
        EXPECT_EQ(card->cid.oemid, 0x57u);
        EXPECT_EQ(card->cid.prv, 0x10u);
        EXPECT_EQ(card->cid.serial, 0x5eed0002u);
        EXPECT_EQ(card->cid.month, 6u);
        EXPECT_EQ(card->cid.year, 2024u); // code 11: 1997 + 11, + 16 at revision 5 and later
        EXPECT_EQ(card->csd.structure, 3u);
        EXPECT_EQ(card->csd.mmca_vsn, 4u);
        EXPECT_EQ(card->ext_csd.rev, 8u);
        EXPECT_EQ(card->ext_csd.sectors, 2048u);
        EXPECT_EQ(card->ext_csd.generic_cmd6_time, 100u);
        EXPECT_EQ(card->ext_csd.part_time, 300u); // 100 ms raised to the least switch time
        EXPECT_EQ(card->ext_csd.hc_erase_size, 1024u);
        EXPECT_EQ(card->erase_size, 1024u);
        EXPECT_EQ(card->wp_grp_size, 1024u);
        EXPECT_EQ(card->erase_arg, MMC_DISCARD_ARG);
        EXPECT_TRUE(card->ext_csd.hpi_en);
        EXPECT_EQ(card->ext_csd.hpi_cmd, MMC_SEND_STATUS);
        EXPECT_EQ(card->ext_csd.out_of_int_time, 100u);
        EXPECT_EQ(card->ext_csd.power_off_notification, EXT_CSD_POWER_ON);
        // Boot partitions of 128 KiB, read-only by default, and the RPMB.
        ASSERT_EQ(card->nr_parts, 3u);
        EXPECT_STREQ(card->part[0].name, "boot0");
        EXPECT_EQ(card->part[0].part_cfg, 1u);
        EXPECT_TRUE(card->part[0].force_ro);
        EXPECT_STREQ(card->part[1].name, "boot1");
        EXPECT_EQ(card->part[1].size, 128u * 1024);
        EXPECT_STREQ(card->part[2].name, "rpmb");
        EXPECT_EQ(card->part[2].part_cfg, 3u);
        EXPECT_EQ(card->part[2].area_type, MMC_AREA_RPMB);
        // The bus: four lines, high speed at 52 MHz.
        EXPECT_EQ(e.t.host->ios.bus_width, MMC_BUS_WIDTH_4);
        EXPECT_EQ(e.t.host->ios.timing, MMC_TIMING_MMC_HS);
        EXPECT_EQ(e.t.host->ios.clock, 52000000u);
        // What the switches wrote, as the card holds it: BUS_WIDTH 1 (four lines), HS_TIMING 1,
        // POWER_CLASS from the 52 MHz byte at exactly 52 MHz (0x21: four lines take 1; the
        // 26 MHz byte 0x10 would give 0), ERASE_GROUP_DEF, HPI and the power-on notification.
        EXPECT_EQ(e.ext(183), 1u);
        EXPECT_EQ(e.ext(185), 1u);
        EXPECT_EQ(e.ext(187), 1u);
        EXPECT_EQ(e.ext(175), 1u);
        EXPECT_EQ(e.ext(161), 1u);
        EXPECT_EQ(e.ext(34), 1u);
        // A host of four lines never tries eight.
        EXPECT_FALSE(e.switched(EXT_CSD_BUS_WIDTH, EXT_CSD_BUS_WIDTH_8));
        EXPECT_TRUE(logged("new high speed MMC card at address 0001")) << test_log::plain();
        // HS400 is not tried on four lines, whatever the card offers.
        mmc_claim_host(e.t.host);
        card->mmc_avail_type |= EXT_CSD_CARD_TYPE_HS400_1_8V;
        e.t.take_sent();
        EXPECT_EQ(mmc_select_hs400(card), 0);
        EXPECT_EQ(e.t.take_sent(), "");
        mmc_release_host(e.t.host);
        detach(e);
    });
}

TEST(emmc, an_eight_line_switch_with_another_ext_csd_falls_back_to_four_lines)
{
    mmc_run([] {
        test_log::clear();
        emmc e(MMC_CAP_8_BIT_DATA);
        bool eight = false;
        e.script = [&](mmc_command *cmd, scripted &s) {
            // The card takes the 8-line switch (the model has four lines, so say yes for it)...
            if (cmd->opcode == MMC_CMD_SWITCH && ((cmd->arg >> 16) & 0xff) == EXT_CSD_BUS_WIDTH &&
                ((cmd->arg >> 8) & 0xff) == EXT_CSD_BUS_WIDTH_8) {
                eight = true;
                s.resp0 = R1_STATE_TRAN << 9 | R1_READY_FOR_DATA;
                return true;
            }
            // ... but the EXT_CSD read over eight lines differs from the one at one line.
            if (eight && cmd->opcode == MMC_SEND_EXT_CSD) {
                eight = false;
                return answer_ext_csd(cmd, s, ext_csd_with(e, {{EXT_CSD_SEC_CNT, 0x55}}));
            }
            return false;
        };
        ASSERT_EQ(attach(e), 0) << test_log::plain();
        EXPECT_TRUE(e.switched(EXT_CSD_BUS_WIDTH, EXT_CSD_BUS_WIDTH_8));
        EXPECT_TRUE(logged("switch to bus width 8 failed")) << test_log::plain();
        EXPECT_EQ(e.t.host->ios.bus_width, MMC_BUS_WIDTH_4);
        EXPECT_EQ(e.ext(183), 1u);
        detach(e);
    });
}

TEST(emmc, a_csd_of_structure_0_is_refused)
{
    mmc_run([] {
        test_log::clear();
        emmc e;
        e.script = [&](mmc_command *cmd, scripted &s) {
            if (cmd->opcode != MMC_SEND_CSD)
                return false;
            return e.forward_long(cmd, s, [](u32 *w) { put_bits(w, 126, 2, 0); });
        };
        EXPECT_EQ(attach(e), -EINVAL);
        EXPECT_TRUE(logged("unrecognised CSD structure version 0")) << test_log::plain();
        EXPECT_FALSE(e.t.host->card);
        detach(e);
    });
}

TEST(emmc, an_unreadable_ext_csd_fails_only_a_card_of_the_high_capacity_csd_size)
{
    struct {
        u32 c_size;   // C_SIZE with C_SIZE_MULT 7: (c_size + 1) << 9 sectors
        int attached; // attach's result
        const char *says;
    } cases[] = {
        {0xfff, -EINVAL, "unable to read EXT_CSD on a possible high capacity card. Card will be ignored."},
        {0x7ff, 0, "unable to read EXT_CSD, performance might suffer"},
    };
    for (auto &c : cases)
        mmc_run([&] {
            test_log::clear();
            emmc e;
            e.script = [&](mmc_command *cmd, scripted &s) {
                if (cmd->opcode == MMC_SEND_CSD)
                    return e.forward_long(cmd, s, [&](u32 *w) { put_bits(w, 62, 12, c.c_size); });
                if (cmd->opcode == MMC_SEND_EXT_CSD) {
                    s.error = -EINVAL;
                    return true;
                }
                return false;
            };
            EXPECT_EQ(attach(e), c.attached) << c.c_size;
            EXPECT_TRUE(logged(c.says)) << test_log::plain();
            if (!c.attached) {
                // Without EXT_CSD: one line, the CSD's rate, no hardware partitions.
                mmc_card *card = e.t.host->card;
                ASSERT_TRUE(card);
                EXPECT_EQ(card->csd.capacity, u64(c.c_size + 1) << 9);
                EXPECT_EQ(card->ext_csd.rev, 0u);
                EXPECT_EQ(card->nr_parts, 0u);
                EXPECT_EQ(e.t.host->ios.bus_width, MMC_BUS_WIDTH_1);
                EXPECT_EQ(e.t.host->ios.timing, MMC_TIMING_LEGACY);
                EXPECT_EQ(e.t.host->ios.clock, 25000000u); // the CSD rate: TRAN_SPEED 0x32
            }
            detach(e);
        });
}

// EXT_CSD and CID contents the model does not have, and what initialisation decides on them.
TEST(emmc, ext_csd_fields_give_the_decisions_of_their_revision)
{
    struct ext_case {
        const char *what;
        std::vector<std::pair<unsigned, u8>> bytes;
        unsigned cid_year_code; // 0: the model's
        int attached;
        std::function<void(mmc_card *)> check;
    };
    std::vector<ext_case> cases = {
        {"revision 5, OUT_OF_INTERRUPT_TIME 100",
         {{EXT_CSD_REV, 5}, {EXT_CSD_OUT_OF_INTERRUPT_TIME, 100}, {EXT_CSD_HPI_FEATURES, 1}},
         0,
         0,
         [](mmc_card *c) {
             EXPECT_TRUE(c->ext_csd.hpi);
             EXPECT_EQ(c->ext_csd.out_of_int_time, 1000u);
             EXPECT_EQ(c->ext_csd.generic_cmd6_time, 500u); // below revision 6: the default
         }},
        {"year 2009 at revision 5", {{EXT_CSD_REV, 5}}, 12, 0,
         [](mmc_card *c) { EXPECT_EQ(c->cid.year, 2025u); }},
        {"year 2009 at revision 4", {{EXT_CSD_REV, 4}}, 12, 0,
         [](mmc_card *c) { EXPECT_EQ(c->cid.year, 2009u); }},
        {"command queue of depth 2", {{EXT_CSD_CMDQ_SUPPORT, 1}, {EXT_CSD_CMDQ_DEPTH, 1}}, 0, 0,
         [](mmc_card *c) {
             EXPECT_FALSE(c->ext_csd.cmdq_support);
             EXPECT_EQ(c->ext_csd.cmdq_depth, 0u);
         }},
        {"command queue of depth 4", {{EXT_CSD_CMDQ_SUPPORT, 1}, {EXT_CSD_CMDQ_DEPTH, 3}}, 0, 0,
         [](mmc_card *c) {
             EXPECT_TRUE(c->ext_csd.cmdq_support);
             EXPECT_EQ(c->ext_csd.cmdq_depth, 4u);
             EXPECT_FALSE(c->ext_csd.cmdq_en); // the host has no command-queue engine
         }},
        {"SEC_COUNT 0", {{212, 0}, {213, 0}, {214, 0}, {215, 0}}, 0, 0,
         [](mmc_card *c) { EXPECT_EQ(c->ext_csd.sectors, 0u); }},
        {"an unknown revision", {{EXT_CSD_REV, 12}}, 0, 0,
         [](mmc_card *c) { EXPECT_EQ(c->ext_csd.rev, 12u); }},
        {"a zero erase group", {{EXT_CSD_HC_ERASE_GRP_SIZE, 0}}, 0, 0,
         [](mmc_card *c) {
             EXPECT_EQ(c->erase_size, 0u);
             EXPECT_FALSE(mmc_card_can_erase(c));
             EXPECT_EQ(c->pref_erase, 0u);
         }},
        {"a general-purpose partition larger than the card",
         {{EXT_CSD_PARTITION_SETTING_COMPLETED, 1}, {EXT_CSD_GP_SIZE_MULT, 0xff}, {EXT_CSD_GP_SIZE_MULT + 3, 1}},
         0,
         0,
         [](mmc_card *c) {
             // gp0 (255 x 512 KiB) is past the 1 MiB card; gp1 (512 KiB) fits.
             ASSERT_EQ(c->nr_parts, 4u);
             EXPECT_STREQ(c->part[2].name, "gp1");
             EXPECT_EQ(c->part[2].size, 512u * 1024);
             EXPECT_TRUE(logged("general purpose partition 0 larger than the card, ignored"));
         }},
        {"EXT_CSD structure 3", {{EXT_CSD_STRUCTURE, 3}}, 0, -EINVAL,
         [](mmc_card *) { EXPECT_TRUE(logged("unrecognised EXT_CSD structure version 3")); }},
    };
    for (auto &c : cases)
        mmc_run([&] {
            test_log::clear();
            emmc e;
            std::vector<u8> x = ext_csd_with(e, {});
            for (auto &[i, v] : c.bytes)
                x[i] = v;
            e.script = [&](mmc_command *cmd, scripted &s) {
                if (cmd->opcode == MMC_ALL_SEND_CID && c.cid_year_code)
                    return e.forward_long(cmd, s, [&](u32 *w) { put_bits(w, 8, 4, c.cid_year_code); });
                return answer_ext_csd(cmd, s, x);
            };
            EXPECT_EQ(attach(e), c.attached) << c.what << "\n" << test_log::plain();
            if (!c.attached && e.t.host->card)
                c.check(e.t.host->card);
            else if (c.attached)
                c.check(nullptr);
            EXPECT_FALSE(logged("BUG")) << c.what;
            detach(e);
        });
}

TEST(emmc, a_refused_high_speed_switch_leaves_the_legacy_timing_and_a_card_stuck_busy_fails)
{
    mmc_run([] {
        test_log::clear();
        emmc e;
        // HS_TIMING 2 (HS200) in place of 1: the model sets SWITCH_ERROR.
        e.script = [&](mmc_command *cmd, scripted &s) {
            if (cmd->opcode == MMC_CMD_SWITCH && ((cmd->arg >> 16) & 0xff) == EXT_CSD_HS_TIMING)
                cmd->arg = (cmd->arg & ~0xff00u) | 2u << 8;
            return false;
        };
        ASSERT_EQ(attach(e), 0) << test_log::plain();
        EXPECT_TRUE(logged("switch to high-speed failed, err:-74")) << test_log::plain();
        EXPECT_EQ(e.t.host->ios.timing, MMC_TIMING_LEGACY);
        EXPECT_EQ(e.t.host->ios.clock, 25000000u); // the CSD rate: TRAN_SPEED 0x32
        EXPECT_EQ(e.ext(185), 0u);
        EXPECT_EQ(e.t.host->ios.bus_width, MMC_BUS_WIDTH_4); // the width is chosen all the same
        detach(e);
    });
    mmc_run([] {
        test_log::clear();
        emmc e;
        // DAT0 stays low after the HS_TIMING switch: the switch times out and the card fails.
        bool stuck = false;
        e.script = [&](mmc_command *cmd, scripted &) {
            if (cmd->opcode == MMC_CMD_SWITCH && ((cmd->arg >> 16) & 0xff) == EXT_CSD_HS_TIMING)
                stuck = true;
            return false;
        };
        e.t.busy_script = [&] { return stuck ? 1 : e.card->busy() ? 1 : 0; };
        EXPECT_EQ(attach(e), -ETIMEDOUT) << test_log::plain();
        EXPECT_FALSE(e.t.host->card);
        detach(e);
    });
}

TEST(emmc, shutdown_wakes_a_sleeping_card_for_the_long_power_off_notification)
{
    mmc_run([] {
        test_log::clear();
        emmc e; // a host that cannot cut the card's power in suspend: suspend puts it to sleep
        ASSERT_EQ(attach(e), 0) << test_log::plain();
        mmc_host *host = e.t.host;
        e.t.take_sent();
        ASSERT_EQ(host->bus_ops->suspend(host), 0);
        EXPECT_EQ(e.t.take_sent(), "CMD7,CMD5");
        EXPECT_TRUE(host->card->state & MMC_STATE_SUSPENDED);
        e.switches.clear();
        ASSERT_EQ(host->bus_ops->shutdown(host), 0);
        // Woken (initialised again), then the long notification: POWER_OFF_NOTIFICATION 3.
        std::string sent = e.t.take_sent();
        EXPECT_EQ(sent.rfind("CMD0,CMD1", 0), 0u) << sent;
        ASSERT_FALSE(e.switches.empty());
        EXPECT_EQ(e.switches.back(), 3u << 24 | EXT_CSD_POWER_OFF_NOTIFICATION << 16 | 3u << 8 | 1);
        EXPECT_EQ(host->card->ext_csd.power_off_notification, EXT_CSD_NO_POWER_NOTIFICATION);
        EXPECT_TRUE(host->card->state & MMC_STATE_SUSPENDED);
        detach(e);
    });
}

namespace {
void boot_wp_steps();
}

// The model's boot-area write protection, driven with its own commands: each BOOT_WP write is
// taken or refused as the card's rules say, a protected boot partition refuses writes and
// erases, CMD0 keeps the protection, and a power cycle ends the power-on one only.
TEST(emmc, the_model_boot_wp_refuses_boot_writes_until_its_power_goes)
{
    mmc_run([] { boot_wp_steps(); });
}

namespace {
void boot_wp_steps()
{
    emmc e;
    sim::mmc_card &c = *e.card;
    auto cmd = [&](unsigned i, uint32_t arg) { return c.command(i, arg); };
    auto up = [&] {
        cmd(0, 0);
        while (!(cmd(1, 0x40ff8000).value & 0x80000000u)) {
        }
        cmd(2, 0);
        cmd(3, 1u << 16);
        cmd(7, 1u << 16);
    };
    auto settle = [&] {
        while (c.busy())
            hosted_clock_advance(1000);
    };
    // A CMD6 write of the byte; whether SWITCH_ERROR came of it.
    auto sw = [&](unsigned index, unsigned value, unsigned access = 3) {
        cmd(6, access << 24 | index << 16 | value << 8);
        settle();
        return (cmd(13, 1u << 16).value & sim::mmc_card::SWITCH_ERROR) != 0;
    };
    // A one-block write to block 0 of the selected partition: whether the card took it.
    auto write_ok = [&] {
        uint32_t st = cmd(24, 0).value;
        if (st & sim::mmc_card::WP_VIOLATION)
            return false;
        uint8_t data[512];
        std::memset(data, 0x5a, sizeof data);
        bool ok = c.receive_block(data, sizeof data) == sim::slot_card::receive_result::ok;
        settle();
        return ok && !(cmd(13, 1u << 16).value & sim::mmc_card::WP_VIOLATION);
    };
    auto erase_ok = [&] {
        cmd(35, 0);
        cmd(36, 0);
        uint32_t st = cmd(38, 0).value;
        settle();
        return !(st & sim::mmc_card::WP_VIOLATION);
    };
    up();
    EXPECT_FALSE(sw(179, 1)); // boot partition 1
    EXPECT_TRUE(write_ok());
    struct row {
        const char *what;
        unsigned value, access;
        bool refused;
        uint8_t after;
    } rows[] = {
        {"a per-partition selection (bit 1)", 0x03, 3, true, 0x00},
        {"the secure selection (bit 7)", 0x81, 3, true, 0x00},
        {"power-on protection", 0x01, 3, false, 0x01},
        {"clearing it", 0x01, 2, true, 0x01},
        {"writing 0 over it", 0x00, 3, true, 0x01},
        {"power-on protection disabled while on", 0x41, 3, false, 0x41},
    };
    for (const row &r : rows) {
        EXPECT_EQ(sw(173, r.value, r.access), r.refused) << r.what;
        EXPECT_EQ(c.ext_csd()[173], r.after) << r.what;
    }
    // Both boot partitions refuse writes and erases; the user area does not.
    EXPECT_FALSE(write_ok());
    EXPECT_FALSE(erase_ok());
    EXPECT_FALSE(sw(179, 2));
    EXPECT_FALSE(write_ok());
    EXPECT_FALSE(sw(179, 0));
    EXPECT_TRUE(write_ok());
    // CMD0 is no power cycle; a power cycle ends the power-on protection, not its disable bit.
    up();
    EXPECT_EQ(c.ext_csd()[173], 0x41);
    c.power_off();
    up();
    EXPECT_EQ(c.ext_csd()[173], 0x40);
    EXPECT_FALSE(sw(179, 1));
    EXPECT_TRUE(write_ok());
    EXPECT_TRUE(sw(173, 0x41)); // disabled now
    // Permanent protection outlasts power cycles; its disable bit refuses it.
    EXPECT_FALSE(sw(173, 0x44));
    c.power_off();
    up();
    EXPECT_EQ(c.ext_csd()[173], 0x44);
    EXPECT_FALSE(sw(179, 1));
    EXPECT_FALSE(write_ok());
}
} // namespace

namespace {
void rpmb_frames(uint8_t *mac);
}

// The model's RPMB, driven with its own commands: no key, then a key, the counter with a MAC
// an independent HMAC gives, an authenticated write and read.
TEST(emmc, the_model_rpmb_answers_key_counter_write_and_read_frames)
{
    // RFC 4231 test case 2 checks the HMAC the model uses.
    uint8_t mac[32];
    const char *key = "Jefe", *msg = "what do ya want for nothing?";
    sim::hmac_sha256(reinterpret_cast<const uint8_t *>(key), 4, reinterpret_cast<const uint8_t *>(msg), 28, mac);
    char hex[65];
    for (int i = 0; i < 32; i++)
        hex[2 * i] = "0123456789abcdef"[mac[i] >> 4], hex[2 * i + 1] = "0123456789abcdef"[mac[i] & 15];
    hex[64] = 0;
    EXPECT_STREQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    mmc_run([&] { rpmb_frames(mac); });
}

namespace {
void rpmb_frames(uint8_t *mac)
{
    emmc e;
    sim::mmc_card &c = *e.card;
    auto cmd = [&](unsigned i, uint32_t arg) { return c.command(i, arg); };
    // Up to the transfer state, then the RPMB partition.
    cmd(0, 0);
    while (!(cmd(1, 0x40ff8000).value & 0x80000000u)) {
    }
    cmd(2, 0);
    cmd(3, 1u << 16);
    cmd(7, 1u << 16);
    cmd(6, 3u << 24 | 179u << 16 | 3u << 8);
    while (c.busy())
        hosted_clock_advance(1000);
    auto frame = [](uint16_t type) {
        std::vector<uint8_t> f(512, 0);
        f[510] = uint8_t(type >> 8), f[511] = uint8_t(type);
        return f;
    };
    auto send = [&](const std::vector<uint8_t> &frames) {
        cmd(23, uint32_t(frames.size() / 512));
        cmd(25, 0);
        for (size_t i = 0; i < frames.size(); i += 512)
            EXPECT_EQ(c.receive_block(frames.data() + i, 512), sim::slot_card::receive_result::ok);
        while (c.busy())
            hosted_clock_advance(1000);
    };
    auto receive = [&](unsigned n) {
        cmd(23, n);
        cmd(18, 0);
        std::vector<uint8_t> out, b;
        for (unsigned i = 0; i < n && c.send_block(b); i++)
            out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    auto result = [](const std::vector<uint8_t> &f, size_t at = 0) { return f[at + 508] << 8 | f[at + 509]; };
    // No key: the counter is "key not programmed".
    send(frame(2));
    std::vector<uint8_t> r = receive(1);
    ASSERT_EQ(r.size(), 512u);
    EXPECT_EQ(result(r), 7);
    EXPECT_EQ(r[510] << 8 | r[511], 0x0200);
    // Program the key; a second key is refused.
    std::vector<uint8_t> k = frame(1);
    for (int i = 0; i < 32; i++)
        k[196 + i] = uint8_t(i + 1);
    send(k);
    send(frame(5));
    EXPECT_EQ(result(receive(1)), 0);
    send(k);
    send(frame(5));
    EXPECT_EQ(result(receive(1)), 1);
    // The counter, its MAC the HMAC of bytes 228..511 under the key.
    std::vector<uint8_t> q = frame(2);
    q[484] = 0x42;
    send(q);
    r = receive(1);
    EXPECT_EQ(result(r), 0);
    EXPECT_EQ(r[484], 0x42);
    EXPECT_EQ(r[500] | r[501] | r[502] | r[503], 0);
    sim::hmac_sha256(&k[196], 32, &r[228], 284, mac);
    EXPECT_TRUE(std::equal(mac, mac + 32, r.begin() + 196));
    // An authenticated write of half-sector 5: a wrong MAC, then the right one.
    std::vector<uint8_t> w = frame(3);
    w[505] = 5, w[507] = 1;
    for (int i = 0; i < 256; i++)
        w[228 + i] = uint8_t(i ^ 0x5a);
    send(w);
    send(frame(5));
    EXPECT_EQ(result(receive(1)), 2);
    sim::hmac_sha256(&k[196], 32, &w[228], 284, &w[196]);
    send(w);
    send(frame(5));
    r = receive(1);
    EXPECT_EQ(result(r), 0);
    EXPECT_EQ(r[503], 1); // the counter moved on
    EXPECT_EQ(c.rpmb_write_counter(), 1u);
    // The same frame again: the counter no longer matches.
    send(w);
    send(frame(5));
    EXPECT_EQ(result(receive(1)), 3);
    // Read it back.
    std::vector<uint8_t> rd = frame(4);
    rd[505] = 5;
    send(rd);
    r = receive(1);
    EXPECT_EQ(result(r), 0);
    EXPECT_TRUE(std::equal(w.begin() + 228, w.begin() + 484, r.begin() + 228));
    sim::hmac_sha256(&k[196], 32, &r[228], 284, mac);
    EXPECT_TRUE(std::equal(mac, mac + 32, r.begin() + 196));
}
} // namespace
