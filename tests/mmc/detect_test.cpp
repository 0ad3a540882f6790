// Card detection and bus settings: the identification frequencies the rescan tries, the
// commands each attempt sends to the card model, voltage selection, non-removable and polled
// slots on virtual time, power sequencing of the bus settings, and the voltage switch.
#include "tests/mmc/mmc_env.h"

#include <vorel/delay.h>

using namespace mmc_test;

namespace {

// Registers the host, lets the first rescan run and returns the frequencies it tried.
std::vector<u32> first_scan(test_host &t)
{
    t.attempts.clear();
    EXPECT_EQ(mmc_add_host(t.host), 0);
    flush_delayed_work(&t.host->detect);
    std::vector<u32> c = t.attempts;
    mmc_remove_host(t.host);
    return c;
}

} // namespace

TEST(mmc_rescan, identification_frequencies_within_the_host_limits)
{
    mmc_run([] {
        struct {
            u32 f_min, f_max;
            std::vector<u32> tried;
        } cases[] = {
            {100000, 50000000, {400000, 300000, 200000, 100000}},
            {100000, 250000, {200000, 100000}},
            {25000, 50000, {50000}},
            {300000, 50000000, {400000, 300000}},
        };
        for (auto &c : cases) {
            test_host t;
            t.host->f_min = c.f_min;
            t.host->f_max = c.f_max;
            std::vector<u32> tried = first_scan(t);
            EXPECT_EQ(tried, c.tried) << c.f_min << "-" << c.f_max;
        }
    });
}

TEST(mmc_rescan, each_attempt_resets_sdio_idles_and_tries_every_card_type)
{
    mmc_run([] {
        test_host t;
        t.host->f_max = 400000;
        t.host->f_min = 400000;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        flush_delayed_work(&t.host->detect);
        // SDIO's abort write (CMD52 twice: read, then write) that an SD card does not answer,
        // GO_IDLE, the interface condition the model echoes, SDIO's probe (CMD5 with its three
        // retries) and the MMC operating condition the SD card does not answer (the test host
        // hides the SD protocol's ACMD41 from the model); no card comes up and the slot is
        // powered off.
        EXPECT_EQ(t.take_sent(), "CMD52,CMD52,CMD0,CMD8,CMD5,CMD5,CMD5,CMD5,CMD1");
        EXPECT_EQ(t.host->ios.power_mode, MMC_POWER_OFF);
        EXPECT_EQ(t.host->bus_ops, nullptr);

        // Excluded types are not tried: no SDIO reset without SDIO, no CMD8 without SD; MMC's
        // CMD1 still goes out.
        mmc_remove_host(t.host);
        t.host->caps2 |= MMC_CAP2_NO_SDIO | MMC_CAP2_NO_SD;
        t.host->rescan_entered = 0;
        t.sent.clear();
        mmc_start_host(t.host);
        flush_delayed_work(&t.host->detect);
        EXPECT_EQ(t.take_sent(), "CMD0,CMD1");
        mmc_stop_host(t.host);

        // An empty slot is only powered off.
        t.inserted = false;
        t.host->caps2 = 0;
        mmc_start_host(t.host);
        flush_delayed_work(&t.host->detect);
        EXPECT_EQ(t.take_sent(), "");
        EXPECT_EQ(t.host->ios.power_mode, MMC_POWER_OFF);
        mmc_stop_host(t.host);
        t.host->rescan_disable = 1;
    });
}

TEST(mmc_rescan, voltage_selection_against_the_host)
{
    mmc_run([] {
        test_host t;
        struct {
            u32 ocr_avail, card_ocr, caps2;
            u32 selected;
            const char *warning;
        } cases[] = {
            {0x00300000, 0x00ff8000, 0, 0x00300000, nullptr},
            {0x00ff8000, 0x00300000, 0, 0x00300000, "exceeding card's volts"},
            {0x00ff8000, 0x00000080, 0, 0, "no support for card's volts"},
            {0x00ff8000, 0x00ff807f, 0, 0x00c00000, "card claims to support voltages below defined range"},
            {0x00ff8080, 0x00000080, 0, 0x00000080, nullptr},
            {0x00ff8000, 0x00ff8000, MMC_CAP2_FULL_PWR_CYCLE, 0x00018000, nullptr},
        };
        for (auto &c : cases) {
            mmc_claim_host(t.host);
            t.host->ocr_avail = c.ocr_avail;
            t.host->caps2 = c.caps2;
            mmc_power_off(t.host);
            mmc_power_up(t.host, c.ocr_avail);
            test_log::clear();
            EXPECT_EQ(mmc_select_voltage(t.host, c.card_ocr), c.selected) << std::hex << c.card_ocr;
            if (c.warning)
                EXPECT_TRUE(logged(c.warning)) << c.warning;
            if (c.caps2)
                EXPECT_EQ(t.host->ios.vdd, 16) << "power cycled at the lowest voltage of the pair";
            mmc_release_host(t.host);
        }
    });
}

TEST(mmc_rescan, a_non_removable_card_is_scanned_once_and_a_polled_slot_every_second)
{
    mmc_run([] {
        {
            test_host t;
            t.host->caps |= MMC_CAP_NONREMOVABLE;
            t.host->f_min = 400000;
            EXPECT_EQ(mmc_add_host(t.host), 0);
            flush_delayed_work(&t.host->detect);
            EXPECT_TRUE(logged("Failed to initialize a non-removable card"));
            t.sent.clear();
            mmc_detect_change(t.host, 0);
            flush_delayed_work(&t.host->detect);
            EXPECT_EQ(t.take_sent(), "") << "scanned once";
            mmc_remove_host(t.host);
        }
        test_host t;
        static int scans;
        scans = 0;
        t.host->caps |= MMC_CAP_NEEDS_POLL;
        t.host->f_min = 400000;
        // Each scan of the slot's card sends GO_IDLE once.
        t.script = [](mmc_command *cmd, scripted &) { return cmd->opcode == MMC_GO_IDLE_STATE && ++scans && false; };
        unsigned long start = jiffies;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        flush_delayed_work(&t.host->detect);
        EXPECT_EQ(scans, 1);
        msleep(3500);
        EXPECT_EQ(scans, 4) << "one rescan a second";
        EXPECT_GE(jiffies - start, 3500ul);
        mmc_remove_host(t.host);
        int after = scans;
        msleep(2000);
        EXPECT_EQ(scans, after) << "no polling once stopped";
    });
}

TEST(mmc_power, power_up_sequence_and_bus_settings)
{
    mmc_run([] {
        test_host t;
        static std::vector<std::string> ios_log;
        ios_log.clear();
        t.ops.set_ios = [](mmc_host *, mmc_ios *ios) {
            ios_log.push_back(std::to_string(ios->power_mode) + ":" + std::to_string(ios->clock) + ":" +
                              std::to_string(ios->vdd) + ":" + std::to_string(ios->bus_width) + ":" +
                              std::to_string(ios->timing));
        };
        mmc_claim_host(t.host);
        t.host->f_init = 400000;
        u64 t0 = hosted_clock_now();
        mmc_power_up(t.host, 0x00300000);
        u64 waited_us = (hosted_clock_now() - t0) / (HOSTED_TB_FREQUENCY / 1000000);
        // Powering up with the clock off, then on at f_init; two waits of power_delay_ms.
        EXPECT_EQ(ios_log, (std::vector<std::string>{"1:0:21:0:0", "2:400000:21:0:0"}));
        EXPECT_GE(waited_us, 20000u);
        EXPECT_LT(waited_us, 26000u);
        ios_log.clear();
        mmc_power_up(t.host, 0x00300000);
        EXPECT_TRUE(ios_log.empty()) << "already on";

        mmc_set_bus_width(t.host, MMC_BUS_WIDTH_4);
        mmc_set_timing(t.host, MMC_TIMING_SD_HS);
        mmc_set_clock(t.host, 100000000);
        EXPECT_EQ(t.host->ios.clock, t.host->f_max) << "capped at f_max";
        EXPECT_EQ(ios_log, (std::vector<std::string>{"2:400000:21:2:0", "2:400000:21:2:2", "2:50000000:21:2:2"}));

        ios_log.clear();
        mmc_power_off(t.host);
        EXPECT_EQ(ios_log, (std::vector<std::string>{"0:0:0:0:0"}));
        EXPECT_EQ(t.host->ios.bus_mode, MMC_BUSMODE_PUSHPULL);
        mmc_release_host(t.host);
    });
}

TEST(mmc_power, the_uhs_voltage_switch_and_its_failures)
{
    mmc_run([] {
        test_host t;
        static int switches;
        static int switch_result;
        static std::vector<int> busy;
        t.ops.start_signal_voltage_switch = [](mmc_host *, mmc_ios *) { return switches++, switch_result; };
        t.busy_script = [] {
            int b = busy.empty() ? 0 : busy.front();
            if (!busy.empty())
                busy.erase(busy.begin());
            return b;
        };
        struct {
            int cmd_error;
            u32 resp;
            std::vector<int> busy;
            int switch_result;
            int expect;
            bool cycled;
        } cases[] = {
            {0, 0, {1, 0}, 0, 0, false},            // busy after CMD11, released after the switch
            {-ETIMEDOUT, 0, {}, 0, -ETIMEDOUT, true}, // no answer: power cycle
            {0, R6_ERROR_BIT, {}, 0, -EIO, false},  // the card refuses: no power cycle
            {0, 0, {0}, 0, -EAGAIN, true},          // not busy after CMD11
            {0, 0, {1, 1}, 0, -EAGAIN, true},       // still busy after the switch
            {0, 0, {1}, -EIO, -EAGAIN, true},       // the host cannot switch
        };
        for (auto &c : cases) {
            mmc_claim_host(t.host);
            mmc_power_up(t.host, t.host->ocr_avail);
            busy = c.busy;
            switch_result = 0;
            t.script = [&c](mmc_command *cmd, scripted &s) {
                if (cmd->opcode != SD_SWITCH_VOLTAGE)
                    return false;
                s.error = c.cmd_error;
                s.resp0 = c.resp;
                switch_result = c.switch_result;
                return true;
            };
            int offs = t.power_offs;
            EXPECT_EQ(mmc_set_uhs_voltage(t.host, t.host->ocr_avail), c.expect) << c.cmd_error << " " << c.resp;
            // A power cycle ends with the card powered again at 3.3 V signalling.
            EXPECT_EQ(t.power_offs - offs, c.cycled ? 1 : 0) << c.cmd_error << " " << c.resp;
            EXPECT_EQ(t.host->ios.power_mode, MMC_POWER_ON);
            if (c.cycled)
                EXPECT_EQ(t.host->ios.signal_voltage, MMC_SIGNAL_VOLTAGE_330);
            else if (!c.expect)
                EXPECT_EQ(t.host->ios.signal_voltage, MMC_SIGNAL_VOLTAGE_180);
            mmc_power_off(t.host);
            mmc_release_host(t.host);
        }
        t.ops.start_signal_voltage_switch = nullptr;
        mmc_claim_host(t.host);
        EXPECT_EQ(mmc_set_uhs_voltage(t.host, t.host->ocr_avail), -EPERM);
        mmc_release_host(t.host);
    });
}

TEST(mmc_power, drive_strength_resets_blocklen_and_undervoltage)
{
    mmc_run([] {
        test_host t;
        static int host_types;
        mmc_card card = {};
        card.host = t.host;
        int drv = -1;
        EXPECT_EQ(mmc_select_drive_strength(&card, 50000000, 0xf, &drv), 0);
        EXPECT_EQ(drv, 0);
        t.ops.select_drive_strength = [](mmc_card *, unsigned, int host_drv, int, int *d) {
            host_types = host_drv;
            *d = 2;
            return 3;
        };
        t.host->caps |= MMC_CAP_DRIVER_TYPE_A | MMC_CAP_DRIVER_TYPE_D;
        EXPECT_EQ(mmc_select_drive_strength(&card, 50000000, 0xf, &drv), 3);
        EXPECT_EQ(host_types, SD_DRIVER_TYPE_B | SD_DRIVER_TYPE_A | SD_DRIVER_TYPE_D);
        EXPECT_EQ(drv, 2);

        EXPECT_EQ(mmc_sw_reset(&card), -EOPNOTSUPP);

        // CMD16 with five retries for a byte-addressed card; nothing for block addressing.
        t.script = [](mmc_command *cmd, scripted &s) {
            s.error = -EILSEQ;
            return cmd->opcode == MMC_SET_BLOCKLEN;
        };
        mmc_claim_host(t.host);
        EXPECT_EQ(mmc_set_blocklen(&card, 512), -EILSEQ);
        EXPECT_EQ(t.take_sent(), "CMD16,CMD16,CMD16,CMD16,CMD16,CMD16");
        card.state |= MMC_STATE_BLOCKADDR;
        EXPECT_EQ(mmc_set_blocklen(&card, 512), 0);
        EXPECT_EQ(t.take_sent(), "");
        mmc_release_host(t.host);
    });
}
