// The command operations: registers and busy times read from the SD card model, the busy
// wait's deadline and back-off on virtual time, the EXT_CSD switch and its checks, the
// application-command retries, tuning and bus-test exchanges, and the eMMC maintenance
// commands' refusals.
#include "tests/mmc/mmc_env.h"

#include <vorel/delay.h>

using namespace mmc_test;

namespace {

u64 now_us() { return hosted_clock_now() / (HOSTED_TB_FREQUENCY / 1000000); }

// An SD card at address 0x1234 in the transfer state, as the model answers.
struct model_card {
    test_host t;
    mmc_card *card;
    model_card() { card = identify_card(t, 0x1234, false); }
    ~model_card() { put_device(&card->dev); }
};

} // namespace

TEST(mmc_ops, registers_and_status_come_from_the_card_model)
{
    mmc_run([] {
        model_card m;
        mmc_host *host = m.t.host;
        mmc_card *card = m.card;
        // CID and CSD as the model reports them (its header lists them): manufacturer 0x74,
        // OEM "WS", product "WIISD"; CSD version 2.0 with TAAC 0x0e and TRAN_SPEED 0x32.
        u32 cid[4], csd[4];
        m.t.card->cid(cid);
        m.t.card->csd(csd);
        EXPECT_EQ(std::vector<u32>(card->raw_cid, card->raw_cid + 4), std::vector<u32>(cid, cid + 4));
        EXPECT_EQ(std::vector<u32>(card->raw_csd, card->raw_csd + 4), std::vector<u32>(csd, csd + 4));
        EXPECT_EQ(card->raw_cid[0] >> 24, 0x74u);
        EXPECT_EQ((card->raw_cid[0] >> 8) & 0xffff, u32('W') << 8 | 'S');
        EXPECT_STREQ(card->cid.prod_name, "WIISD");
        EXPECT_EQ(card->raw_csd[0] >> 30, 1u) << "CSD version 2.0";
        EXPECT_EQ((card->raw_csd[0] >> 16) & 0xff, 0x0eu);
        EXPECT_EQ(card->raw_csd[0] & 0xff, 0x32u);
        EXPECT_EQ(card->rca, 0x1234u);
        EXPECT_TRUE(card->ocr & MMC_CARD_BUSY) << "initialisation finished";

        mmc_claim_host(host);
        // R1 in the transfer state: ready for data, state 4.
        u32 status = 0;
        EXPECT_EQ(mmc_send_status(card, &status), 0);
        EXPECT_TRUE(mmc_ready_for_data(status)) << std::hex << status;
        // SCR: 02 05 80 02 00 00 00 00.
        EXPECT_EQ(mmc_app_send_scr(card), 0);
        EXPECT_EQ(card->raw_scr[0], 0x02058002u);
        EXPECT_EQ(card->raw_scr[1], 0u);
        // SD Status: speed class 4 in byte 8.
        u8 *ssr = static_cast<u8 *>(kzalloc(64, GFP_KERNEL));
        EXPECT_EQ(mmc_app_sd_status(card, ssr), 0);
        std::vector<uint8_t> model_ssr = m.t.card->sd_status();
        ASSERT_EQ(model_ssr.size(), 64u);
        EXPECT_EQ(std::vector<uint8_t>(ssr, ssr + 64), model_ssr);
        EXPECT_EQ(ssr[0] >> 6, 0) << "DAT_BUS_WIDTH: one bit before ACMD6";
        // Switch function, check mode: group 1 offers default and high speed (bits 0 and 1).
        EXPECT_EQ(mmc_sd_switch(card, 0, 0, 1, ssr), 0);
        EXPECT_EQ(ssr[13] & 0x3, 0x3);
        EXPECT_EQ(ssr[16] & 0xf, 1) << "high speed can be switched to";
        kfree(ssr);
        // A 4-bit bus through ACMD6: the model reports it.
        EXPECT_EQ(mmc_app_set_bus_width(card, MMC_BUS_WIDTH_4), 0);
        EXPECT_EQ(m.t.card->bus_width(), 4u);
        EXPECT_EQ(mmc_app_set_bus_width(card, MMC_BUS_WIDTH_8), -EINVAL);
        // An SD card has no EXT_CSD.
        u8 *ext = nullptr;
        EXPECT_EQ(mmc_get_ext_csd(card, &ext), -EOPNOTSUPP);
        EXPECT_EQ(mmc_get_ext_csd(card, nullptr), -EINVAL);
        EXPECT_EQ(mmc_send_ext_addr(host, 5), 0) << "not an ultra-capacity card: nothing sent";
        mmc_release_host(host);
    });
}

TEST(mmc_ops, busy_times_come_from_the_model)
{
    mmc_run([] {
        model_card m;
        mmc_host *host = m.t.host;
        mmc_card *card = m.card;
        mmc_claim_host(host);
        // Erase one block: the model holds DAT0 low for its erase time.
        mmc_command cmd = {};
        cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
        cmd.opcode = 32;
        EXPECT_EQ(mmc_wait_for_cmd(host, &cmd, 0), 0);
        cmd.opcode = 33;
        EXPECT_EQ(mmc_wait_for_cmd(host, &cmd, 0), 0);
        cmd.opcode = 38;
        cmd.flags = MMC_RSP_R1B | MMC_CMD_AC;
        EXPECT_EQ(mmc_wait_for_cmd(host, &cmd, 0), 0);
        EXPECT_TRUE(m.t.card->busy());
        u64 t0 = now_us();
        EXPECT_EQ(mmc_poll_for_busy(card, 100, false, MMC_BUSY_ERASE), 0);
        u64 waited = now_us() - t0;
        EXPECT_GE(waited * 1000, sim::sd_card::erase_ns - 1000);
        EXPECT_LT(waited, 3000u);
        EXPECT_FALSE(m.t.card->busy());

        // The same wait through status reads (no card_busy): the erase kind checks the bits.
        m.t.ops.card_busy = nullptr;
        cmd.opcode = 32;
        cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
        mmc_wait_for_cmd(host, &cmd, 0);
        cmd.opcode = 33;
        mmc_wait_for_cmd(host, &cmd, 0);
        cmd.opcode = 38;
        cmd.flags = MMC_RSP_R1B | MMC_CMD_AC;
        EXPECT_EQ(mmc_wait_for_cmd(host, &cmd, 0), 0);
        m.t.sent.clear();
        EXPECT_EQ(mmc_poll_for_busy(card, 100, false, MMC_BUSY_ERASE), 0);
        EXPECT_GT(m.t.sent.size(), 1u) << "status read until ready";
        mmc_release_host(host);
    });
}

TEST(mmc_ops, the_busy_wait_reads_once_more_after_its_deadline)
{
    mmc_run([] {
        test_host t;
        t.with_card_busy = false;
        t.ops.card_busy = nullptr;
        mmc_card card = {};
        card.host = t.host;
        card.rca = 1;
        static std::vector<unsigned long long> reads;
        static u64 ready_at;
        const u32 prg = R1_STATE_PRG << 9, tran = (R1_STATE_TRAN << 9) | R1_READY_FOR_DATA;
        t.script = [=](mmc_command *cmd, scripted &s) {
            if (cmd->opcode != MMC_SEND_STATUS)
                return false;
            reads.push_back(now_us());
            s.resp0 = now_us() >= ready_at ? tran : prg;
            return true;
        };
        for (bool ready_late : {false, true}) {
            reads.clear();
            u64 start = now_us();
            unsigned long j0 = jiffies;
            // Ready just after the deadline (timeout + 1 tick), or never.
            ready_at = ready_late ? start + 12000 : ~0ull;
            mmc_claim_host(t.host);
            test_log::clear();
            int ret = mmc_poll_for_busy(&card, 10, false, MMC_BUSY_HPI);
            mmc_release_host(t.host);
            unsigned long deadline = j0 + 10 + 1;
            ASSERT_GE(reads.size(), 2u);
            // The last read came after the deadline and the one before it did not.
            EXPECT_GT(jiffies, deadline);
            EXPECT_LE((reads[reads.size() - 2] - start) / 1000, 11u);
            if (ready_late) {
                EXPECT_EQ(ret, 0) << "the extra read saw the card ready";
            } else {
                EXPECT_EQ(ret, -ETIMEDOUT);
                EXPECT_TRUE(logged("mmc0: Card stuck being busy! __mmc_poll_for_busy")) << test_log::plain();
            }
        }
    });
}

TEST(mmc_ops, the_busy_back_off_doubles_from_32_to_32768_us)
{
    mmc_run([] {
        test_host t;
        static std::vector<unsigned long long> polls;
        polls.clear();
        mmc_card card = {};
        card.host = t.host;
        t.busy_script = [] {
            polls.push_back(now_us());
            return polls.size() < 15 ? 1 : 0;
        };
        mmc_claim_host(t.host);
        EXPECT_EQ(mmc_poll_for_busy(&card, 1000, false, MMC_BUSY_CMD6), 0);
        mmc_release_host(t.host);
        ASSERT_EQ(polls.size(), 15u);
        // Each sleep lasts between its period and twice it (plus one timer tick: the hosted
        // timers expire on ticks); the period doubles from 32 us and stays at 32768 us, so
        // the last sleeps are never 65536 us or more.
        for (size_t i = 1; i < polls.size(); i++) {
            u64 period = 32ull << std::min<size_t>(i - 1, 10);
            u64 slept = polls[i] - polls[i - 1];
            EXPECT_GE(slept, period) << i;
            EXPECT_LE(slept, 2 * period + 1100) << i;
            if (i >= 11)
                EXPECT_LT(slept, 65536u) << i;
        }
    });
}

TEST(mmc_ops, switch_time_outs_status_checks_and_timing)
{
    mmc_run([] {
        test_host t;
        mmc_card card = {};
        card.host = t.host;
        card.rca = 1;
        card.ext_csd.generic_cmd6_time = 250;
        static u32 status;
        static u32 cmd6_timeout;
        static u32 cmd6_flags;
        t.script = [](mmc_command *cmd, scripted &s) {
            if (cmd->opcode == MMC_SWITCH) {
                cmd6_timeout = cmd->busy_timeout;
                cmd6_flags = cmd->flags;
                return true;
            }
            if (cmd->opcode == MMC_SEND_STATUS) {
                s.resp0 = status;
                return true;
            }
            return false;
        };
        t.busy_script = [] { return 0; };
        const u32 tran = (R1_STATE_TRAN << 9) | R1_READY_FOR_DATA;
        mmc_claim_host(t.host);

        status = tran;
        test_log::clear();
        EXPECT_EQ(mmc_switch(&card, EXT_CSD_CMD_SET_NORMAL, 183, 2, 0), 0);
        EXPECT_TRUE(logged("mmc0: unspecified timeout for CMD6 - use generic"));
        EXPECT_EQ(cmd6_timeout, 250u) << "the card's generic CMD6 time";
        EXPECT_EQ(cmd6_flags & MMC_RSP_BUSY, MMC_RSP_BUSY);

        // A host that cannot wait that long is sent R1 and the core polls instead.
        t.host->max_busy_timeout = 100;
        EXPECT_EQ(mmc_switch(&card, EXT_CSD_CMD_SET_NORMAL, 183, 2, 300), 0);
        EXPECT_EQ(cmd6_flags & MMC_RSP_BUSY, 0u);
        t.host->max_busy_timeout = 0;

        // The switch's status check fails: the timing set for it is taken back.
        mmc_set_timing(t.host, MMC_TIMING_LEGACY);
        status = tran | R1_SWITCH_ERROR;
        EXPECT_EQ(__mmc_switch(&card, EXT_CSD_CMD_SET_NORMAL, 185, 1, 100, MMC_TIMING_MMC_HS, true, false, 3), -EBADMSG);
        EXPECT_EQ(t.host->ios.timing, MMC_TIMING_LEGACY);
        status = tran;
        EXPECT_EQ(__mmc_switch(&card, EXT_CSD_CMD_SET_NORMAL, 185, 1, 100, MMC_TIMING_MMC_HS, true, false, 3), 0);
        EXPECT_EQ(t.host->ios.timing, MMC_TIMING_MMC_HS);
        // Error bits are reported; only the switch-error bit fails the switch.
        status = tran | R1_ERROR;
        test_log::clear();
        EXPECT_EQ(mmc_switch(&card, EXT_CSD_CMD_SET_NORMAL, 183, 2, 100), 0);
        EXPECT_TRUE(logged("mmc0: unexpected status 0x80900 after switch"));
        EXPECT_EQ(t.host->hold_retune, 0);
        mmc_release_host(t.host);
    });
}

TEST(mmc_ops, application_commands_need_the_cards_app_bit)
{
    mmc_run([] {
        test_host t;
        t.script = [](mmc_command *cmd, scripted &s) {
            s.resp0 = 0; // no APP_CMD bit
            return cmd->opcode == MMC_APP_CMD;
        };
        mmc_claim_host(t.host);
        EXPECT_EQ(mmc_app_cmd(t.host, nullptr), -EOPNOTSUPP);
        t.sent.clear();
        u32 ocr = 0;
        EXPECT_EQ(mmc_send_app_op_cond(t.host, 0x00ff8000, &ocr), -EOPNOTSUPP);
        EXPECT_EQ(t.take_sent(), "CMD55,CMD55,CMD55,CMD55") << "four attempts, ACMD41 never sent";

        // A card of another host is refused.
        test_host other("mmc-other");
        mmc_card card = {};
        card.host = other.host;
        warn_capture w;
        EXPECT_EQ(mmc_app_cmd(t.host, &card), -EINVAL);

        // An interface condition with a wrong or all-ones echo.
        for (u32 echo : {0x1a5u, 0xffffffffu}) {
            t.script = [echo](mmc_command *cmd, scripted &s) {
                s.resp0 = echo;
                return cmd->opcode == SD_SEND_IF_COND;
            };
            EXPECT_EQ(mmc_send_if_cond(t.host, t.host->ocr_avail), -EIO) << echo;
        }
        // A card that never finishes powering up: the poll ends at its deadline.
        t.script = [](mmc_command *cmd, scripted &s) {
            s.resp0 = 0x00ff8000;
            return cmd->opcode == MMC_SEND_OP_COND;
        };
        unsigned long j0 = jiffies;
        EXPECT_EQ(mmc_send_op_cond(t.host, 0x00ff8000, &ocr), -ETIMEDOUT);
        EXPECT_GE(jiffies - j0, 1000ul);
        EXPECT_LT(jiffies - j0, 1100ul);
        mmc_release_host(t.host);
    });
}

TEST(mmc_ops, tuning_and_bus_test_exchanges)
{
    mmc_run([] {
        test_host t;
        mmc_card card = {};
        card.host = t.host;
        card.type = MMC_TYPE_MMC;
        static std::vector<u8> reply;
        t.script = [](mmc_command *cmd, scripted &s) {
            if (cmd->opcode == MMC_BUS_TEST_W)
                return true;
            if (cmd->opcode == MMC_BUS_TEST_R || cmd->opcode == MMC_SEND_TUNING_BLOCK ||
                cmd->opcode == MMC_SEND_TUNING_BLOCK_HS200) {
                s.data = reply;
                return true;
            }
            return false;
        };
        mmc_claim_host(t.host);
        struct {
            u8 width;
            std::vector<u8> reply;
            int expect;
        } bus_cases[] = {
            {MMC_BUS_WIDTH_4, {0xa5, 0x00, 0x00, 0x00}, 0},      // only the first byte is checked
            {MMC_BUS_WIDTH_4, {0x5a, 0xff, 0xff, 0xff}, -EIO},   // not the complement
            {MMC_BUS_WIDTH_8, {0xaa, 0x55, 0, 0, 0, 0, 0, 0}, 0},
            {MMC_BUS_WIDTH_8, {0xaa, 0x54, 0, 0, 0, 0, 0, 0}, -EIO},
            {MMC_BUS_WIDTH_1, {}, 0},
            {7, {}, -EINVAL},
        };
        for (auto &c : bus_cases) {
            reply = c.reply;
            t.sent.clear();
            EXPECT_EQ(mmc_bus_test(&card, c.width), c.expect) << int(c.width);
            if (c.width == MMC_BUS_WIDTH_4 || c.width == MMC_BUS_WIDTH_8)
                EXPECT_EQ(t.take_sent(), "CMD19,CMD14");
        }

        // Tuning blocks: the 64-byte pattern on a 4-bit bus; any other content is -EIO.
        mmc_set_bus_width(t.host, MMC_BUS_WIDTH_4);
        reply.assign(64, 0);
        int cmd_error = 1;
        EXPECT_EQ(mmc_send_tuning(t.host, MMC_SEND_TUNING_BLOCK, &cmd_error), -EIO);
        EXPECT_EQ(cmd_error, 0);
        mmc_set_bus_width(t.host, MMC_BUS_WIDTH_1);
        EXPECT_EQ(mmc_send_tuning(t.host, MMC_SEND_TUNING_BLOCK, nullptr), -EINVAL);

        // Abort after SD tuning sends nothing; after eMMC tuning a STOP.
        t.sent.clear();
        EXPECT_EQ(mmc_send_abort_tuning(t.host, MMC_SEND_TUNING_BLOCK), 0);
        EXPECT_EQ(t.take_sent(), "");
        t.script = [](mmc_command *cmd, scripted &) { return cmd->opcode == MMC_STOP_TRANSMISSION; };
        EXPECT_EQ(mmc_send_abort_tuning(t.host, MMC_SEND_TUNING_BLOCK_HS200), 0);
        EXPECT_EQ(t.take_sent(), "CMD12");
        EXPECT_EQ(mmc_read_tuning(t.host, 0x10000, 0x10000), -E2BIG);
        mmc_release_host(t.host);
    });
}

TEST(mmc_ops, the_tuning_pattern_the_host_reads_matches)
{
    mmc_run([] {
        test_host t;
        // The 4-bit tuning block, as an SD card sends it.
        static const std::vector<u8> block = {
            0xff, 0x0f, 0xff, 0x00, 0xff, 0xcc, 0xc3, 0xcc, 0xc3, 0x3c, 0xcc, 0xff, 0xfe, 0xff, 0xfe, 0xef,
            0xff, 0xdf, 0xff, 0xdd, 0xff, 0xfb, 0xff, 0xfb, 0xbf, 0xff, 0x7f, 0xff, 0x77, 0xf7, 0xbd, 0xef,
            0xff, 0xf0, 0xff, 0xf0, 0x0f, 0xfc, 0xcc, 0x3c, 0xcc, 0x33, 0xcc, 0xcf, 0xff, 0xef, 0xff, 0xee,
            0xff, 0xfd, 0xff, 0xfd, 0xdf, 0xff, 0xbf, 0xff, 0xbb, 0xff, 0xf7, 0xff, 0xf7, 0x7f, 0x7b, 0xde,
        };
        t.script = [](mmc_command *cmd, scripted &s) {
            s.data = block;
            return cmd->opcode == MMC_SEND_TUNING_BLOCK;
        };
        mmc_claim_host(t.host);
        mmc_set_bus_width(t.host, MMC_BUS_WIDTH_4);
        EXPECT_EQ(mmc_send_tuning(t.host, MMC_SEND_TUNING_BLOCK, nullptr), 0);
        mmc_release_host(t.host);
    });
}

TEST(mmc_ops, maintenance_commands_on_cards_without_them)
{
    mmc_run([] {
        test_host t;
        mmc_card card = {};
        card.host = t.host;
        card.type = MMC_TYPE_MMC;
        card.rca = 1;
        mmc_claim_host(t.host);
        test_log::clear();
        EXPECT_EQ(mmc_sanitize(&card, 0), -EOPNOTSUPP);
        EXPECT_TRUE(logged("mmc0: Sanitize not supported"));
        EXPECT_EQ(mmc_cmdq_enable(&card), -EOPNOTSUPP);
        EXPECT_EQ(mmc_interrupt_hpi(&card), 1);
        EXPECT_TRUE(logged("mmc0: HPI enable bit unset"));
        t.sent.clear();
        mmc_run_bkops(&card);
        EXPECT_EQ(t.take_sent(), "") << "manual background operations off";

        // HPI while programming: the card's HPI command, then a wait for the card.
        static u32 state;
        card.ext_csd.hpi_en = true;
        card.ext_csd.hpi_cmd = MMC_SEND_STATUS;
        card.ext_csd.out_of_int_time = 10;
        t.busy_script = [] { return 0; };
        t.script = [](mmc_command *cmd, scripted &s) {
            s.resp0 = state << 9;
            return cmd->opcode == MMC_SEND_STATUS;
        };
        struct {
            u32 state;
            int expect;
            const char *sent;
        } cases[] = {
            {R1_STATE_TRAN, 0, "CMD13"},
            {R1_STATE_PRG, 0, "CMD13,CMD13"},
            {R1_STATE_DATA, -EINVAL, "CMD13"},
        };
        for (auto &c : cases) {
            state = c.state;
            EXPECT_EQ(mmc_interrupt_hpi(&card), c.expect) << c.state;
            EXPECT_EQ(t.take_sent(), c.sent) << c.state;
        }
        // Command-queue mode on a card that has it.
        card.ext_csd.cmdq_support = true;
        card.ext_csd.generic_cmd6_time = 10;
        state = R1_STATE_TRAN;
        t.script = [](mmc_command *cmd, scripted &s) {
            s.resp0 = (R1_STATE_TRAN << 9) | R1_READY_FOR_DATA;
            return cmd->opcode == MMC_SWITCH || cmd->opcode == MMC_SEND_STATUS;
        };
        EXPECT_EQ(mmc_cmdq_enable(&card), 0);
        EXPECT_TRUE(card.ext_csd.cmdq_en);
        EXPECT_EQ(mmc_cmdq_disable(&card), 0);
        EXPECT_FALSE(card.ext_csd.cmdq_en);
        mmc_release_host(t.host);
    });
}
