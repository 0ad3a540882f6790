// The request core and the host object: data geometry checks, retries, the claim protocol,
// data time-outs, OCR masks from voltage ranges, firmware properties, host drivers that
// misreport completions, and a card removed while a request waits.
#include "tests/mmc/mmc_env.h"

#include <vorel/delay.h>

using namespace mmc_test;
using gpio_test::blob_writer;
using gpio_test::swapped_tree;

namespace {

// A read of blocks × blksz bytes over a scatterlist of the given length.
int start_read(test_host &t, u32 blksz, u32 blocks, u32 sg_bytes)
{
    // A zero sg_bytes still gets a one-byte buffer, so kzalloc is not asked for an empty
    // allocation.
    void *buf = kzalloc(sg_bytes ? sg_bytes : 1, GFP_KERNEL);
    scatterlist sg;
    sg_init_one(&sg, buf, sg_bytes);
    mmc_command cmd = {};
    cmd.opcode = MMC_READ_MULTIPLE_BLOCK;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
    mmc_data data = {};
    data.blksz = blksz;
    data.blocks = blocks;
    data.flags = MMC_DATA_READ;
    data.sg = &sg;
    data.sg_len = 1;
    mmc_request mrq = {};
    mrq.cmd = &cmd;
    mrq.data = &data;
    // The claim is held from before the start until after the wait. The command, data, scatterlist
    // and request all live on this stack frame, so the function must not return while the request
    // is still running.
    mmc_claim_host(t.host);
    int ret = mmc_start_request(t.host, &mrq);
    // A refused request is not started, so nothing would signal its completion and a wait here
    // would hang. The wait is for accepted requests alone.
    if (!ret)
        wait_for_completion(&mrq.cmd_completion);
    // Runs on the refused path too: mmc_start_request is paired with one release of the re-tune
    // hold whatever it returned.
    mmc_retune_release(t.host);
    mmc_release_host(t.host);
    kfree(buf);
    return ret;
}

} // namespace

TEST(mmc_request, data_geometry_is_checked_before_anything_is_sent)
{
    mmc_run([] {
        test_host t;
        // Returning true means the script itself has answered the command, here with success;
        // returning false would leave it to the card model.
        t.script = [](mmc_command *, scripted &) { return true; };
        // Each refused row breaks one rule and meets the others. 512 × 2 needs exactly 1024 bytes,
        // so both 1023 and 1025 fail. 1 × 1024 and 65 × 512 = 33280 match their scatterlists,
        // which leaves the block size and the block count as the reasons for refusal.
        struct {
            u32 blksz, blocks, sg;
            int expect;
        } cases[] = {
            {512, 2, 1023, -EINVAL}, // one byte short of blksz × blocks
            {512, 2, 1025, -EINVAL},
            {1024, 1, 1024, -EINVAL}, // above max_blk_size
            {512, 65, 512 * 65, -EINVAL}, // above max_blk_count
            {512, 2, 1024, 0},
        };
        for (auto &c : cases) {
            // One host serves all rows, so the record of the previous row has to go before
            // emptiness means anything.
            t.sent.clear();
            EXPECT_EQ(start_read(t, c.blksz, c.blocks, c.sg), c.expect) << c.blksz << "x" << c.blocks << " " << c.sg;
            // Checked in both directions: a refused request leaves no trace on the bus, and the
            // accepted one must have reached it.
            EXPECT_EQ(t.sent.empty(), c.expect != 0);
        }
    });
}

TEST(mmc_request, a_command_with_three_retries_is_sent_four_times)
{
    mmc_run([] {
        test_host t;
        // CMD13 fails with -ETIMEDOUT however often it is sent, so the request uses up its
        // retries: 1 first try + 3 retries = 4 sends, and the last error is what the caller gets.
        t.script = [](mmc_command *cmd, scripted &s) {
            s.error = -ETIMEDOUT;
            return cmd->opcode == MMC_SEND_STATUS;
        };
        mmc_claim_host(t.host);
        mmc_command cmd = {};
        cmd.opcode = MMC_SEND_STATUS;
        cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
        t.sent.clear();
        EXPECT_EQ(mmc_wait_for_cmd(t.host, &cmd, 3), -ETIMEDOUT);
        EXPECT_EQ(t.take_sent(), "CMD13,CMD13,CMD13,CMD13");
        // A CRC error asks for re-tuning when the host can re-tune.
        t.host->can_retune = true;
        // The comma expression stores the error first and then yields true, so the CRC error is
        // set and the command counts as answered.
        t.script = [](mmc_command *, scripted &s) { return s.error = -EILSEQ, true; };
        EXPECT_EQ(mmc_wait_for_cmd(t.host, &cmd, 0), -EILSEQ);
        EXPECT_EQ(t.host->need_retune, 1);
        // can_retune was set by hand and the CRC error left need_retune at 1; both are put back
        // before the host is given up.
        t.host->can_retune = false;
        t.host->need_retune = 0;
        mmc_release_host(t.host);
        EXPECT_EQ(t.host->hold_retune, 0) << "every hold released";
    });
}

TEST(mmc_request, one_task_claims_twice_and_another_waits_for_both_releases)
{
    mmc_run([] {
        test_host t;
        // The work function is a lambda without captures, so it reaches the host and its result
        // flag through statics. Statics outlive a run, hence the explicit assignments below.
        static mmc_host *host;
        static int other_claimed;
        host = t.host;
        other_claimed = 0;
        mmc_claim_host(host);
        mmc_claim_host(host);
        // A claim by the task that already owns the host nests: it raises claim_cnt instead of
        // blocking, and needs its own release.
        EXPECT_EQ(host->claim_cnt, 2);
        work_item w;
        INIT_WORK(&w, [](work_item *) {
            mmc_claim_host(host);
            other_claimed = 1;
            mmc_release_host(host);
        });
        queue_work(system_wq, &w);
        // Gives the worker time to run into mmc_claim_host and block there. Without the sleep, a
        // flag of 0 could just mean that the worker had not started yet.
        msleep(20);
        EXPECT_EQ(other_claimed, 0);
        mmc_release_host(host);
        msleep(20);
        EXPECT_EQ(other_claimed, 0) << "one release of two";
        mmc_release_host(host);
        // The second release brings the count to 0 and lets the worker in. Flushing makes its
        // write visible before the check, and keeps w, which is on this stack, alive until the
        // worker is done with it.
        flush_work(&w);
        EXPECT_EQ(other_claimed, 1);
        EXPECT_FALSE(host->claimed);

        // A context claims apart from tasks; an abort flag ends a wait without claiming.
        mmc_ctx ctx = {};
        EXPECT_EQ(__mmc_claim_host(host, &ctx, nullptr), 0);
        EXPECT_EQ(__mmc_claim_host(host, &ctx, nullptr), 0);
        // The flag is already set on entry, so the call comes back at once. Without it, this plain
        // task claim would wait for the context that owns the host, and nobody would release it.
        // The count staying at 2 shows that the aborted claim took nothing.
        atomic_t abort = {1};
        EXPECT_NE(__mmc_claim_host(host, nullptr, &abort), 0);
        EXPECT_EQ(host->claim_cnt, 2);
        mmc_release_host(host);
        mmc_release_host(host);
        // Set up after the two matching releases have taken the count from 2 to 0, so the single
        // trap belongs to the surplus third release.
        warn_capture w2;
        mmc_release_host(host);
        EXPECT_EQ(warn_capture::traps, 1) << "releasing an unclaimed host";
    });
}

TEST(mmc_request, sd_data_timeouts_come_from_the_csd_and_are_capped)
{
    mmc_run([] {
        test_host t;
        mmc_card card = {};
        card.host = t.host;
        card.type = MMC_TYPE_SD;
        card.csd.r2w_factor = 2;
        t.host->ios.clock = 25000000;
        // The rows follow value × multiplier. SD reads use 100, MMC reads 10, and writes shift
        // that left by r2w_factor: 100 << 2 = 400. An 80 ms TAAC would give an SD read 8 s and a
        // write 32 s, so both hit their caps, while the MMC write keeps its 80 ms × 40 = 3.2 s.
        // The SDIO row gets a flat 1 s. In the mixed row, 1000 clocks at 25 MHz are 40 µs, so 10
        // ms plus that stays below the cap.
        struct {
            u32 taac_ns, taac_clks, flags, type, ns, clks;
        } cases[] = {
            // The model's TAAC 0x0e is 1 ms: reads get 100 times it, writes 400 times (R2W 2).
            {1000000, 0, MMC_DATA_READ, MMC_TYPE_SD, 100000000, 0},
            {1000000, 0, MMC_DATA_WRITE, MMC_TYPE_SD, 400000000, 0},
            {80000000, 0, MMC_DATA_READ, MMC_TYPE_SD, 100000000, 0},   // never above 100 ms
            {80000000, 0, MMC_DATA_WRITE, MMC_TYPE_SD, 3000000000u, 0}, // never above 3 s
            {0, 0, MMC_DATA_READ, MMC_TYPE_SD, 100000000, 0},          // nothing computed: the limit
            {100000, 10, MMC_DATA_READ, MMC_TYPE_SD, 10000000, 1000},  // 10 ms + 1000 clocks
            {1000000, 5, MMC_DATA_READ, MMC_TYPE_MMC, 10000000, 50},
            {80000000, 0, MMC_DATA_WRITE, MMC_TYPE_MMC, 3200000000u, 0},
            {80000000, 0, MMC_DATA_WRITE, MMC_TYPE_SDIO, 1000000000, 0},
        };
        for (auto &c : cases) {
            card.csd.taac_ns = c.taac_ns;
            card.csd.taac_clks = u16(c.taac_clks);
            card.type = c.type;
            // A fresh, zeroed mmc_data for each row keeps a result of the previous row from
            // passing as this one's.
            mmc_data data = {};
            data.flags = c.flags;
            mmc_set_data_timeout(&data, &card);
            EXPECT_EQ(data.timeout_ns, c.ns) << c.taac_ns << " " << c.flags << " " << c.type;
            EXPECT_EQ(data.timeout_clks, c.clks) << c.taac_ns << " " << c.flags << " " << c.type;
        }
        // A long TAAC times a large write factor saturates instead of wrapping.
        card.type = MMC_TYPE_MMC;
        // 80,000,000 ns × (10 << 7) = 102,400,000,000 ns, far above the 4,294,967,295 that 32 bits
        // can hold, so the expected value is the largest u32.
        card.csd.taac_ns = 80000000;
        card.csd.r2w_factor = 7;
        mmc_data data = {};
        data.flags = MMC_DATA_WRITE;
        mmc_set_data_timeout(&data, &card);
        EXPECT_EQ(data.timeout_ns, 0xffffffffu);
    });
}

TEST(mmc_host, voltage_ranges_become_ocr_masks)
{
    // From 2.0 V up, each 0.1 V step has one bit, starting at bit 8; 1650 to 1950 mV share bit 7.
    // A limit lying on a step boundary takes in both neighbours: 3300 sets bit 20 (3.2-3.3 V) and
    // bit 21 (3.3-3.4 V), giving 0x300000. Likewise 3200-3400 covers bits 19 to 22, 0x780000. A
    // reversed range, or a limit below 1650 or above 3600, gives 0 and is not clipped.
    struct {
        int min, max;
        u32 mask;
    } cases[] = {
        {3200, 3400, 0x780000}, {3300, 3300, 0x300000}, {2700, 3600, 0xffc000}, {1650, 1950, 0x80},
        {3400, 3200, 0},        {1600, 3300, 0},        {2000, 3700, 0},        {1650, 3600, 0xffff80},
    };
    for (auto &c : cases)
        EXPECT_EQ(mmc_vddrange_to_ocrmask(c.min, c.max), c.mask) << c.min << "-" << c.max;
}

namespace {

struct prop {
    // Borrowed, not copied: the string must live until host_tree has built the blob. The tests
    // pass literals.
    const char *name;
    std::vector<uint32_t> cells; // empty: a flag
};

// Builds a tree with a root and one child, so the tests look the host's node up as "/sdhc". The
// properties keep the order of the list.
std::vector<char> host_tree(const std::vector<prop> &props)
{
    blob_writer w;
    w.begin("");
    w.begin("sdhc");
    for (auto &p : props) {
        if (p.cells.empty())
            w.raw(p.name, nullptr, 0);
        else {
            // Cells are big-endian in the blob.
            std::vector<uint8_t> be;
            // Shifts of 24, 16, 8 and 0 put the high byte first: 0x404 becomes 00 00 04 04. Two
            // cells simply follow each other, which is how a voltage range is stored.
            for (uint32_t x : p.cells)
                for (int sh = 24; sh >= 0; sh -= 8)
                    be.push_back(uint8_t(x >> sh));
            w.raw(p.name, be.data(), int(be.size()));
        }
    }
    // Closes the sdhc node, then the root: each begin needs its end before finish.
    w.end();
    w.end();
    return w.finish();
}

} // namespace

TEST(mmc_host, firmware_properties_become_capabilities)
{
    mmc_run([] {
        // Some properties touch more than one bit. A width of 8 implies 4 as well, and HS400
        // brings HS200 at the same voltage. no-mmc-hs400 takes away the HS400 bit but leaves that
        // HS200 bit, so the 1.2 V row expects HS200 alone.
        struct {
            std::vector<prop> props;
            int ret;
            u32 caps, caps2, pm_caps;
        } cases[] = {
            {{}, 0, 0, 0, 0},
            {{{"bus-width", {4}}}, 0, MMC_CAP_4_BIT_DATA, 0, 0},
            {{{"bus-width", {8}}}, 0, MMC_CAP_4_BIT_DATA | MMC_CAP_8_BIT_DATA, 0, 0},
            {{{"bus-width", {2}}}, -EINVAL, 0, 0, 0},
            {{{"bus-width", {3}}}, -EINVAL, 0, 0, 0},
            {{{"max-frequency", {0}}}, -EINVAL, 0, 0, 0},
            {{{"non-removable", {}}, {"cap-sd-highspeed", {}}, {"cap-mmc-hw-reset", {}}},
             0, MMC_CAP_NONREMOVABLE | MMC_CAP_SD_HIGHSPEED | MMC_CAP_HW_RESET, 0, 0},
            {{{"broken-cd", {}}, {"cd-inverted", {}}, {"wp-inverted", {}}, {"disable-wp", {}}},
             0, MMC_CAP_NEEDS_POLL, MMC_CAP2_CD_ACTIVE_HIGH | MMC_CAP2_RO_ACTIVE_HIGH | MMC_CAP2_NO_WRITE_PROTECT, 0},
            {{{"sd-uhs-sdr12", {}}, {"sd-uhs-sdr104", {}}, {"sd-uhs-ddr50", {}}, {"mmc-ddr-1_8v", {}}},
             0, MMC_CAP_UHS_SDR12 | MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_DDR50 | MMC_CAP_1_8V_DDR, 0, 0},
            {{{"mmc-hs400-1_8v", {}}, {"no-sdio", {}}, {"no-sd", {}}, {"full-pwr-cycle", {}}},
             0, 0, MMC_CAP2_HS400_1_8V | MMC_CAP2_HS200_1_8V_SDR | MMC_CAP2_NO_SDIO | MMC_CAP2_NO_SD |
                MMC_CAP2_FULL_PWR_CYCLE, 0},
            {{{"mmc-hs400-1_2v", {}}, {"no-mmc-hs400", {}}}, 0, 0, MMC_CAP2_HS200_1_2V_SDR, 0},
            {{{"keep-power-in-suspend", {}}, {"wakeup-source", {}}, {"cap-sdio-irq", {}}},
             0, MMC_CAP_SDIO_IRQ, 0, MMC_PM_KEEP_POWER | MMC_PM_WAKE_SDIO_IRQ},
        };
        for (auto &c : cases) {
            // Declared before the host, so it is destroyed after it: the node handed to test_host
            // stays valid for the host's whole life.
            swapped_tree tree{host_tree(c.props)};
            test_host t("mmc-of", tree.node("/sdhc"));
            // Drops the capabilities the test host starts with, so that the comparison below sees
            // just what the properties added.
            u32 caps0 = t.host->caps = 0;
            EXPECT_EQ(mmc_of_parse(t.host), c.ret) << (c.props.empty() ? "" : c.props[0].name);
            // After a refused property the parse has stopped early, so nothing is claimed about
            // the capability fields.
            if (c.ret)
                continue;
            EXPECT_EQ(t.host->caps, caps0 | c.caps) << c.props[0].name;
            EXPECT_EQ(t.host->caps2, c.caps2) << c.props[0].name;
            EXPECT_EQ(t.host->pm_caps, c.pm_caps) << c.props[0].name;
        }
        EXPECT_TRUE(logged("Invalid \"bus-width\" value 2!"));

        // Values: the clock, the driver stage, the power-on delay, a fixed driver type.
        swapped_tree tree{host_tree({{"max-frequency", {52000000}}, {"dsr", {0x404}}, {"post-power-on-delay-ms", {25}},
                                     {"fixed-emmc-driver-type", {2}}, {"non-removable", {}}, {"max-sd-hs-hz", {40000000}}})};
        test_host t("mmc-of", tree.node("/sdhc"));
        EXPECT_EQ(mmc_of_parse(t.host), 0);
        EXPECT_EQ(t.host->f_max, 52000000u);
        EXPECT_TRUE(t.host->dsr_req);
        EXPECT_EQ(t.host->dsr, 0x404u);
        EXPECT_EQ(t.host->ios.power_delay_ms, 25u);
        // The driver type counts because this tree also has non-removable. The next tree gives the
        // same value without it, and the value is dropped.
        EXPECT_EQ(t.host->fixed_drv_type, 2);
        EXPECT_EQ(t.host->max_sd_hs_hz, 40000000u);

        // 0x10000 needs 17 bits, one more than the DSR has. Both properties are unusable here, yet
        // the parse returns 0: they are logged and ignored, unlike a bad bus width.
        swapped_tree tree2{host_tree({{"dsr", {0x10000}}, {"fixed-emmc-driver-type", {2}}})};
        test_host t2("mmc-of2", tree2.node("/sdhc"));
        // Cleared so that the two messages checked below can come from this parse alone.
        test_log::clear();
        EXPECT_EQ(mmc_of_parse(t2.host), 0);
        EXPECT_FALSE(t2.host->dsr_req);
        EXPECT_EQ(t2.host->fixed_drv_type, -EINVAL);
        EXPECT_TRUE(logged("device tree specified broken value for DSR: 0x10000, ignoring"));
        EXPECT_TRUE(logged("can't use fixed driver type, media is removable"));
    });
}

TEST(mmc_host, voltage_lists_in_the_tree)
{
    mmc_run([] {
        // The result has three outcomes: 1 when ranges were found, 0 when the property is absent,
        // -EINVAL when it is malformed. Several ranges are joined by OR: 0x80 for 1650-1950 and
        // 0x780000 for 3200-3400 make 0x780080.
        struct {
            std::vector<prop> props;
            int ret;
            u32 mask;
        } cases[] = {
            {{}, 0, 0},
            {{{"voltage-ranges", {3200, 3400}}}, 1, 0x780000},
            {{{"voltage-ranges", {1650, 1950, 3200, 3400}}}, 1, 0x780080},
            {{{"voltage-ranges", {3300}}}, -EINVAL, 0},
            {{{"voltage-ranges", {3400, 3200}}}, -EINVAL, 0},
        };
        for (auto &c : cases) {
            swapped_tree tree{host_tree(c.props)};
            test_host t("mmc-of", tree.node("/sdhc"));
            // Starts at 0 so that the rows without a valid range show that no bits were added.
            u32 mask = 0;
            EXPECT_EQ(mmc_of_parse_voltage(t.host, &mask), c.ret);
            EXPECT_EQ(mask, c.mask);
        }
        // This comes from the row with 3300 alone: one cell is half a pair, so there are zero
        // whole ranges. The reversed pair gives an empty mask and is reported by its index,
        // counted from 0.
        EXPECT_TRUE(logged("voltage-ranges empty"));
        EXPECT_TRUE(logged("range #0 in voltage-ranges is invalid"));
    });
}

TEST(mmc_host, registration_checks_capabilities_and_shows_the_class_device)
{
    mmc_run([] {
        EXPECT_TRUE(dcore_test::in_sysfs("class/mmc_host"));
        EXPECT_TRUE(dcore_test::in_sysfs("bus/mmc"));
        {
            test_host t;
            // The capability promises SDIO interrupts, but the host has no operation to enable
            // them, so registration must fail and leave no class device behind.
            t.host->caps |= MMC_CAP_SDIO_IRQ;
            EXPECT_EQ(mmc_add_host(t.host), -EINVAL);
            EXPECT_TRUE(logged("missing ->enable_sdio_irq() ops"));
            EXPECT_FALSE(dcore_test::in_sysfs(std::string("class/mmc_host/") + mmc_hostname(t.host)));
        }
        test_host t;
        // No card in the slot: the scan started by registration then has nothing to attach, and
        // the test sees the host alone.
        t.inserted = false;
        // Neither the 4-bit nor the 8-bit capability is set, so the bus is one bit wide. The fast
        // modes need a wider one and are removed, which leaves both masks at 0, while registration
        // itself succeeds.
        t.host->caps = MMC_CAP_UHS_SDR50 | MMC_CAP_1_8V_DDR;
        t.host->caps2 = MMC_CAP2_HS400_1_8V | MMC_CAP2_HS200_1_8V_SDR;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        EXPECT_EQ(t.host->caps, 0u);
        EXPECT_EQ(t.host->caps2, 0u);
        EXPECT_TRUE(logged("drop UHS/DDR/HS200 support since 1-bit bus only"));
        EXPECT_TRUE(logged("drop HS400 support since no 8-bit bus"));
        // A copy, because the name is still needed after mmc_remove_host to check that the entry
        // has gone.
        std::string name = mmc_hostname(t.host);
        EXPECT_EQ(name, "mmc" + std::to_string(t.host->index));
        EXPECT_TRUE(dcore_test::in_sysfs("class/mmc_host/" + name));
        // Lets the scan queued by registration finish before the host is removed.
        flush_delayed_work(&t.host->detect);
        mmc_remove_host(t.host);
        EXPECT_FALSE(dcore_test::in_sysfs("class/mmc_host/" + name));
    });
}

TEST(mmc_request, host_drivers_completing_twice_or_moving_too_much_are_contained)
{
    mmc_run([] {
        test_host t;
        static int dones;
        dones = 0;
        void *buf = kzalloc(512, GFP_KERNEL);
        for (int c = 0; c < 2; c++) {
            // Pass 0 completes the request twice with the right length; pass 1 completes it once
            // but reports 4096 bytes for a 512-byte transfer. Each pass therefore has exactly one
            // fault and expects exactly one warning.
            t.script = [c](mmc_command *, scripted &s) {
                s.completions = c == 0 ? 2 : 1;
                s.bytes = c == 0 ? 512 : 4096;
                return true;
            };
            scatterlist sg;
            sg_init_one(&sg, buf, 512);
            mmc_command cmd = {};
            cmd.opcode = MMC_READ_SINGLE_BLOCK;
            cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
            mmc_data data = {};
            data.blksz = 512;
            data.blocks = 1;
            data.flags = MMC_DATA_READ;
            data.sg = &sg;
            data.sg_len = 1;
            mmc_request mrq = {};
            mrq.cmd = &cmd;
            mrq.data = &data;
            warn_capture w;
            dones = 0;
            mmc_claim_host(t.host);
            // This test brings its own done callback and waits on mrq.completion, so it has to
            // initialise that completion itself before the request starts.
            init_completion(&mrq.completion);
            mrq.done = [](mmc_request *r) {
                dones++;
                complete(&r->completion);
            };
            EXPECT_EQ(mmc_start_request(t.host, &mrq), 0);
            wait_for_completion(&mrq.completion);
            mmc_retune_release(t.host);
            mmc_release_host(t.host);
            // In pass 0 the second completion must stop in the core: done runs once and the second
            // call shows up as a warning.
            EXPECT_EQ(dones, 1) << c;
            EXPECT_EQ(warn_capture::traps, 1) << c;
            // The count may not exceed blksz × blocks = 512, so the 4096 of pass 1 is cut down to
            // it.
            EXPECT_EQ(data.bytes_xfered, 512u) << c;
        }
        kfree(buf);
    });
}

TEST(mmc_request, a_card_removed_while_a_request_waits)
{
    mmc_run([] {
        test_host t;
        card_removals = 0;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        // The first scan must be over before a card is attached by hand, or the two would work on
        // the host at the same time.
        flush_delayed_work(&t.host->detect);
        mmc_card *card = identify_card(t, 0x1234, false);
        attach_card(t, card);
        // The host driver answers every command with no medium once the card is gone.
        t.script = [&t](mmc_command *, scripted &s) {
            if (t.inserted)
                return false;
            s.error = -ENOMEDIUM;
            return true;
        };
        static test_host *th;
        static int result;
        th = &t;
        result = 0;
        // With hold set, the next request is parked in t.held instead of being answered, which
        // freezes it in flight while the card is taken away.
        t.hold = true;
        work_item w;
        INIT_WORK(&w, [](work_item *) {
            mmc_claim_host(th->host);
            mmc_command cmd = {};
            cmd.opcode = MMC_SEND_STATUS;
            // The relative card address goes in the upper 16 bits of the argument: 0x1234 becomes
            // 0x12340000.
            cmd.arg = th->host->card->rca << 16;
            cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
            result = mmc_wait_for_cmd(th->host, &cmd, 3);
            mmc_release_host(th->host);
        });
        queue_work(system_wq, &w);
        while (!t.held)
            msleep(1);
        // The card leaves: the driver fails what it holds and asks for detection.
        t.inserted = false;
        // Both flags change before the parked request is handed in again. With hold still set it
        // would be parked once more, and with the card still inserted the script would leave it to
        // the model.
        t.hold = false;
        mmc_detect_change(t.host, 0);
        t.request(t.held);
        // The worker owns the host until its request has failed, so it is flushed first; its
        // result is then final, and the detection flushed next can take the host and remove the
        // card.
        flush_work(&w);
        EXPECT_EQ(result, -ENOMEDIUM);
        flush_delayed_work(&t.host->detect);
        EXPECT_EQ(card_removals, 1);
        EXPECT_EQ(t.host->card, nullptr);
        EXPECT_TRUE(logged("card 1234 removed"));

        mmc_claim_host(t.host);
        mmc_command cmd = {};
        cmd.opcode = MMC_SEND_STATUS;
        cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
        EXPECT_EQ(mmc_wait_for_cmd(t.host, &cmd, 3), -ENOMEDIUM);
        mmc_release_host(t.host);
        // A second detection on the now empty slot must find no card to remove, so the counter
        // stays at 1.
        mmc_detect_change(t.host, 0);
        flush_delayed_work(&t.host->detect);
        EXPECT_EQ(card_removals, 1) << "removed once";
        mmc_remove_host(t.host);
    });
}

TEST(mmc_request, re_tuning_by_timer_hold_and_failure)
{
    mmc_run([] {
        test_host t;
        static int tunings;
        static int tuning_result;
        static u32 tuning_opcode;
        tunings = 0;
        tuning_result = 0;
        // Counts the runs and keeps the opcode asked for. The outcome comes from tuning_result, so
        // a later step can make tuning fail without replacing the operation.
        t.ops.execute_tuning = [](mmc_host *, u32 opcode) {
            tunings++;
            tuning_opcode = opcode;
            return tuning_result;
        };
        t.script = [](mmc_command *, scripted &) { return true; };
        mmc_card card = {};
        card.host = t.host;
        card.type = MMC_TYPE_SD;
        // A card on this stack, installed without any attach. The pointer has to be cleared again
        // before the function ends, since card is destroyed before the host.
        t.host->card = &card;
        // Sends one CMD13 without retries, so a tuning error comes straight back as the result.
        // The script answers the command itself with success.
        auto status = [&t] {
            mmc_command cmd = {};
            cmd.opcode = MMC_SEND_STATUS;
            cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
            return mmc_wait_for_cmd(t.host, &cmd, 0);
        };
        mmc_claim_host(t.host);
        // The periodic timer asks for a re-tune; the next request runs it first.
        t.host->retune_period = 2;
        mmc_retune_enable(t.host);
        // The period is 2 s: at 1900 ms the flag must still be clear, and 200 ms later, at about
        // 2100 ms, it must be set.
        msleep(1900);
        EXPECT_EQ(t.host->need_retune, 0);
        msleep(200);
        EXPECT_EQ(t.host->need_retune, 1);
        EXPECT_EQ(status(), 0);
        EXPECT_EQ(tunings, 1);
        EXPECT_EQ(tuning_opcode, MMC_SEND_TUNING_BLOCK) << "CMD19 for an SD card";
        EXPECT_EQ(t.host->need_retune, 0);

        // A hold lets the first request re-tune, then none until it is released.
        mmc_retune_hold(t.host);
        mmc_retune_needed(t.host);
        EXPECT_EQ(status(), 0);
        EXPECT_EQ(tunings, 2);
        // The need raised during the hold is not lost: this request runs without tuning, and the
        // first one after the release catches up, taking the count from 2 to 3.
        mmc_retune_needed(t.host);
        EXPECT_EQ(status(), 0);
        EXPECT_EQ(tunings, 2) << "held";
        mmc_retune_release(t.host);
        EXPECT_EQ(status(), 0);
        EXPECT_EQ(tunings, 3);

        // A pause takes one hold however often it is asked for.
        mmc_retune_pause(t.host);
        mmc_retune_pause(t.host);
        EXPECT_EQ(t.host->hold_retune, 1);
        // Two pauses took one hold, so a single unpause is enough to bring the count back to 0.
        mmc_retune_unpause(t.host);
        EXPECT_EQ(t.host->hold_retune, 0);

        // A failed re-tune fails the request with the tuning error.
        tuning_result = -EIO;
        mmc_retune_needed(t.host);
        test_log::clear();
        EXPECT_EQ(status(), -EIO);
        EXPECT_TRUE(logged("mmc0: tuning execution failed: -5"));
        mmc_retune_disable(t.host);
        EXPECT_FALSE(t.host->can_retune);
        // Longer than the 2 s period, so a timer still running would have fired by now and set the
        // flag.
        msleep(2100);
        EXPECT_EQ(t.host->need_retune, 0) << "the timer was stopped";
        EXPECT_EQ(t.host->hold_retune, 0);
        t.host->card = nullptr;
        mmc_release_host(t.host);
    });
}

TEST(mmc_request, sdio_data_commands_wait_for_a_busy_card)
{
    mmc_run([] {
        test_host t;
        // The card reports busy for the whole test, so a command that waits for it can end only in
        // a time-out.
        t.busy_script = [] { return 1; };
        t.script = [](mmc_command *, scripted &) { return true; };
        mmc_claim_host(t.host);
        // The register number of CMD52 starts at bit 9 of the argument, so 0x10 << 9 addresses
        // register 0x10, which has to wait. CMD13 is not an SDIO data command and goes out despite
        // the busy card.
        struct {
            u32 opcode, arg;
            int expect;
        } cases[] = {
            {SD_IO_RW_EXTENDED, 0, -EBUSY},
            {SD_IO_RW_DIRECT, 0x10u << 9, -EBUSY},
            {SD_IO_RW_DIRECT, SDIO_CCCR_ABORT << 9, 0},   // the abort register is always reachable
            {SD_IO_RW_DIRECT, SDIO_CCCR_SUSPEND << 9, 0},
            {MMC_SEND_STATUS, 0, 0},
        };
        for (auto &c : cases) {
            mmc_command cmd = {};
            cmd.opcode = c.opcode;
            cmd.arg = c.arg;
            cmd.flags = MMC_RSP_R5 | MMC_CMD_AC;
            t.sent.clear();
            unsigned long j0 = jiffies;
            EXPECT_EQ(mmc_wait_for_cmd(t.host, &cmd, 0), c.expect) << c.opcode << " " << c.arg;
            if (c.expect) {
                EXPECT_TRUE(t.sent.empty()) << "never sent";
                // 499 rather than 500 because j0 may be read part-way through a tick. The unsigned
                // difference stays right if jiffies wraps.
                EXPECT_GE(jiffies - j0, 499ul) << "500 polls a millisecond apart";
            } else {
                EXPECT_EQ(t.sent.size(), 1u);
            }
        }
        mmc_release_host(t.host);
    });
}

TEST(mmc_request, command_queue_recovery_stops_discards_and_retries_once)
{
    mmc_run([] {
        test_host t;
        static std::vector<std::string> hooks;
        hooks.clear();
        static const mmc_cqe_ops cqe = {
            .cqe_recovery_start = [](mmc_host *) { hooks.push_back("start"); },
            .cqe_recovery_finish = [](mmc_host *) { hooks.push_back("finish"); },
        };
        // Tried before cqe_ops is installed: recovery without an engine is refused, and the hooks
        // list stays empty.
        EXPECT_EQ(mmc_cqe_recovery(t.host), -EOPNOTSUPP) << "no engine";
        t.host->cqe_ops = &cqe;
        mmc_card card = {};
        card.host = t.host;
        card.rca = 1;
        t.host->card = &card;
        static int task_mgmt_error;
        // CMD13 reports the transfer state and ready for data, so the wait after CMD12 ends with
        // the first poll. CMD48 takes its result from task_mgmt_error, which the loop below sets.
        t.script = [](mmc_command *cmd, scripted &s) {
            if (cmd->opcode == MMC_SEND_STATUS)
                s.resp0 = (R1_STATE_TRAN << 9) | R1_READY_FOR_DATA;
            if (cmd->opcode == MMC_CMDQ_TASK_MGMT) {
                EXPECT_EQ(cmd->arg, 1u) << "discard all tasks";
                EXPECT_EQ(cmd->busy_timeout, 1000u);
                s.error = task_mgmt_error;
            }
            return true;
        };
        mmc_claim_host(t.host);
        // On success one CMD48 is enough. On a time-out each attempt is 1 send + 3 retries = 4,
        // and recovery makes a second attempt, hence eight CMD48 in the list, with the error
        // returned at the end.
        for (int err : {0, -ETIMEDOUT}) {
            task_mgmt_error = err;
            t.sent.clear();
            test_log::clear();
            EXPECT_EQ(mmc_cqe_recovery(t.host), err);
            EXPECT_TRUE(logged("mmc0: running CQE recovery"));
            EXPECT_EQ(t.take_sent(), err ? "CMD12,CMD13,CMD48,CMD48,CMD48,CMD48,CMD48,CMD48,CMD48,CMD48"
                                         : "CMD12,CMD13,CMD48");
            EXPECT_EQ(t.host->hold_retune, 0);
        }
        // The failed round also ran its finish hook, so start and finish stay paired whatever the
        // discard returned.
        EXPECT_EQ(hooks, (std::vector<std::string>{"start", "finish", "start", "finish"}));
        // The card is local to this function, so the host must let go of it before both are
        // destroyed.
        t.host->card = nullptr;
        t.host->cqe_ops = nullptr;
        mmc_release_host(t.host);
    });
}
