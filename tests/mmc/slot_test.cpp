// Slot GPIOs, supplies and power sequences: card-detect and write-protect lines from the
// device tree on a test GPIO chip, the debounce a chip refuses, the card-detect interrupt
// falling back to polling, the undervoltage event queued once, and a power sequence that
// defers its host until the provider registers.
#include "tests/mmc/mmc_env.h"

#include <vorel/delay.h>
#include <vorel/err.h>

using namespace mmc_test;
using gpio_test::blob_writer;
using gpio_test::swapped_tree;
using gpio_test::test_chip;

namespace {

// Phandles that tie slot_tree's nodes together: the GPIO cells name the chip by CHIP and
// "mmc-pwrseq" names the provider by PWRSEQ, so the two values must differ.
constexpr uint32_t CHIP = 1, PWRSEQ = 2;

// Builds a tree whose root holds the chip, the provider and the "sdhc" node a host is parsed from.
// The provider node is present in both variants; the pwrseq argument decides only whether "sdhc"
// refers to it.
std::vector<char> slot_tree(bool cd_inverted, bool pwrseq)
{
    blob_writer w;
    w.begin("");
    gpio_test::begin_chip_node(w, "chip", CHIP);
    w.end();
    w.begin("pwrseq");
    w.u32("phandle", PWRSEQ);
    w.end();
    w.begin("sdhc");
    // Chip phandle, line offset, flags. The tests drive these lines through level[3] and level[4];
    // flags 0 leaves both active high, so inversion comes from "cd-inverted" alone.
    w.cells("cd-gpios", {CHIP, 3, 0});
    w.cells("wp-gpios", {CHIP, 4, 0});
    w.u32("cd-debounce-delay-ms", 300);
    // A boolean property: its presence is the value, so it carries no data.
    if (cd_inverted)
        w.raw("cd-inverted", nullptr, 0);
    if (pwrseq)
        w.u32("mmc-pwrseq", PWRSEQ);
    w.end();
    // Closes the root node opened with the empty name.
    w.end();
    return w.finish();
}

// Keeps the tree and the chip that serves its lines alive together. Declare it before any
// test_host that uses its nodes: destruction runs in reverse, so the host goes before the
// destructor removes the chip.
struct slot {
    swapped_tree tree;
    test_chip chip{8, "slot-chip"};
    explicit slot(bool cd_inverted = false, bool pwrseq = false) : tree(slot_tree(cd_inverted, pwrseq))
    {
        // Must be set before add(), so that the chip is registered under the node the phandles
        // lead to.
        chip.gc.fwnode = of_fwnode_handle(tree.node("/chip"));
        EXPECT_EQ(chip.add(), 0);
    }
    ~slot() { chip.remove(); }
};

} // namespace

TEST(mmc_slot, card_detect_and_write_protect_lines_from_the_tree)
{
    mmc_run([] {
        for (bool inverted : {false, true}) {
            slot s(inverted);
            test_host t("mmc-slot", s.tree.node("/sdhc"));
            test_log::clear();
            ASSERT_EQ(mmc_of_parse(t.host), 0);
            EXPECT_TRUE(logged("Got CD GPIO"));
            EXPECT_TRUE(logged("Got WP GPIO"));
            EXPECT_TRUE(mmc_host_can_gpio_cd(t.host));
            EXPECT_TRUE(mmc_host_can_gpio_ro(t.host));
            s.chip.level[3] = 1;
            s.chip.level[4] = 0;
            // The levels are raw. With "cd-inverted", a line at 1 reads as 0, no card; write
            // protect shares the chip but is not affected by that property.
            EXPECT_EQ(mmc_gpio_get_cd(t.host), inverted ? 0 : 1);
            EXPECT_EQ(mmc_gpio_get_ro(t.host), 0);
            s.chip.level[3] = 0;
            s.chip.level[4] = 1;
            EXPECT_EQ(mmc_gpio_get_cd(t.host), inverted ? 1 : 0);
            EXPECT_EQ(mmc_gpio_get_ro(t.host), 1);
        }
        // Without lines both answer -ENOSYS.
        test_host t;
        EXPECT_EQ(mmc_of_parse(t.host), 0);
        EXPECT_EQ(mmc_gpio_get_cd(t.host), -ENOSYS);
        EXPECT_EQ(mmc_gpio_get_ro(t.host), -ENOSYS);
        EXPECT_FALSE(mmc_host_can_gpio_cd(t.host));
    });
}

TEST(mmc_slot, a_refused_debounce_is_done_in_software_for_card_detect_and_fails_write_protect)
{
    mmc_run([] {
        slot s;
        {
            test_host t("mmc-slot-wp", s.tree.node("/sdhc"));
            // For write protect the chip's refusal is returned to the caller and the line is not
            // kept, unlike card detect below, where parsing still succeeds.
            EXPECT_EQ(mmc_gpiod_request_ro(t.host, "wp", 0, 5000), -ENOTSUPP);
            EXPECT_FALSE(mmc_host_can_gpio_ro(t.host));
        }
        test_host t("mmc-slot", s.tree.node("/sdhc"));
        // Drops the calls recorded so far, so the search below sees only what parsing asks for.
        s.chip.take_calls();
        ASSERT_EQ(mmc_of_parse(t.host), 0);
        EXPECT_NE(s.chip.take_calls().find("cfg 3 11=300000"), std::string::npos) << "debounce asked of the chip";

        // The interrupt handler schedules a rescan after the software debounce of 300 ms.
        static int card_events;
        // Static because a lambda without captures has to reach it; reset here since it outlives
        // one run of the test.
        card_events = 0;
        t.ops.card_event = [](mmc_host *) { card_events++; };
        // A scan steps down through its frequencies and stops at f_min, so starting at 400 kHz
        // leaves one attempt per scan, which the count of 1 below relies on.
        t.host->f_min = 400000;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        flush_delayed_work(&t.host->detect);
        // The test chip's lines have no interrupt, so the slot polls; stop that and deliver
        // an edge by hand.
        t.host->caps &= ~MMC_CAP_NEEDS_POLL;
        // Polling is cleared first, or a scan still running could queue the next one behind this
        // cancel.
        cancel_delayed_work_sync(&t.host->detect);
        t.attempts.clear();
        EXPECT_EQ(mmc_gpio_cd_irqt(0, t.host), IRQ_HANDLED);
        EXPECT_TRUE(t.host->trigger_card_event);
        // 280 ms is inside the 300 ms debounce. The next sleep brings the total to 380 ms, past
        // 300 plus the 20 ms of power-up.
        msleep(280);
        EXPECT_TRUE(t.attempts.empty()) << "still debouncing";
        msleep(100); // the attempt itself powers the slot up first (twice 10 ms)
        EXPECT_EQ(t.attempts.size(), 1u);
        EXPECT_EQ(card_events, 1);
        // The handler set this flag; the rescan consumed it when it called card_event.
        EXPECT_FALSE(t.host->trigger_card_event);
        mmc_remove_host(t.host);
    });
}

TEST(mmc_slot, a_slot_without_an_interrupt_keeps_polling)
{
    mmc_run([] {
        for (bool must_poll : {true, false}) {
            slot s;
            test_host t("mmc-slot", s.tree.node("/sdhc"));
            if (must_poll)
                t.host->caps |= MMC_CAP_NEEDS_POLL;
            ASSERT_EQ(mmc_of_parse(t.host), 0);
            EXPECT_EQ(mmc_add_host(t.host), 0);
            // The test chip gives its lines no interrupt: polling either way.
            EXPECT_EQ(t.host->slot.cd_irq, must_poll ? -EINVAL : t.host->slot.cd_irq);
            EXPECT_LT(t.host->slot.cd_irq, 0);
            EXPECT_TRUE(t.host->caps & MMC_CAP_NEEDS_POLL);
            // Finishes the initial scan, so that its attempts are dropped below and the 1500 ms
            // window holds just the poll due after one second.
            flush_delayed_work(&t.host->detect);
            t.attempts.clear();
            msleep(1500);
            EXPECT_EQ(t.attempts.size(), 4u) << "one rescan a second, four frequencies each";
            EXPECT_EQ(mmc_gpio_set_cd_wake(t.host, true), 0) << "no interrupt to wake with";
            mmc_remove_host(t.host);
        }
    });
}

TEST(mmc_slot, a_second_undervoltage_event_queues_nothing_more)
{
    mmc_run([] {
        test_host t;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        flush_delayed_work(&t.host->detect);
        // The bus operations are changed only while the host is claimed, here and at the detach
        // below.
        mmc_claim_host(t.host);
        mmc_attach_bus(t.host, &test_card_ops);
        mmc_release_host(t.host);
        undervoltage_calls = 0;
        EXPECT_EQ(mmc_handle_regulator_event(t.host, 2), 0);
        // Without the flush, a count of zero could merely mean that queued work had not run yet.
        flush_work(&t.host->supply_uv_work);
        EXPECT_EQ(undervoltage_calls, 0) << "not an undervoltage event";
        test_log::clear();
        EXPECT_EQ(mmc_handle_regulator_event(t.host, REGULATOR_EVENT_UNDER_VOLTAGE), 0);
        // Sent before the flush; both calls return 0, yet the handler runs once.
        EXPECT_EQ(mmc_handle_regulator_event(t.host, REGULATOR_EVENT_UNDER_VOLTAGE), 0);
        flush_work(&t.host->supply_uv_work);
        EXPECT_EQ(undervoltage_calls, 1);
        EXPECT_EQ(t.host->rescan_disable, 1) << "detection stopped";
        EXPECT_TRUE(logged("mmc0: Undervoltage detected, initiating emergency stop"));
        mmc_claim_host(t.host);
        mmc_detach_bus(t.host);
        mmc_release_host(t.host);
        mmc_remove_host(t.host);

        // Supplies: no regulator exists, so the handles hold -ENODEV and enabling does nothing.
        EXPECT_EQ(PTR_ERR(t.host->supply.vmmc), -ENODEV);
        EXPECT_EQ(PTR_ERR(t.host->supply.vqmmc), -ENODEV);
        EXPECT_EQ(mmc_regulator_enable_vqmmc(t.host), 0);
        EXPECT_FALSE(t.host->vqmmc_enabled);
        EXPECT_EQ(mmc_regulator_register_undervoltage_notifier(t.host), 0);
    });
}

TEST(mmc_slot, a_missing_power_sequence_provider_defers_the_host)
{
    mmc_run([] {
        slot s(false, true);
        {
            // This host ends with its scope; a fresh one is parsed after registration, much as a
            // deferred probe starts over.
            test_host t("mmc-slot", s.tree.node("/sdhc"));
            EXPECT_EQ(mmc_of_parse(t.host), -EPROBE_DEFER);
            EXPECT_EQ(t.host->pwrseq, nullptr);
        }
        // The provider registers: the host gets it and its hooks run around power changes.
        static std::vector<std::string> hooks;
        hooks.clear();
        static const mmc_pwrseq_ops ops = {
            .pre_power_on = [](mmc_host *) { hooks.push_back("pre"); },
            .post_power_on = [](mmc_host *) { hooks.push_back("post"); },
            .power_off = [](mmc_host *) { hooks.push_back("off"); },
            .reset = [](mmc_host *) { hooks.push_back("reset"); },
        };
        plain_device provider("pwrseq-provider", s.tree.node("/pwrseq"));
        mmc_pwrseq seq = {.ops = &ops, .dev = provider.dev};
        mmc_pwrseq bad = {.ops = nullptr, .dev = provider.dev};
        EXPECT_EQ(mmc_pwrseq_register(&bad), -EINVAL);
        ASSERT_EQ(mmc_pwrseq_register(&seq), 0);
        {
            test_host t("mmc-slot", s.tree.node("/sdhc"));
            test_log::clear();
            EXPECT_EQ(mmc_of_parse(t.host), 0);
            EXPECT_TRUE(logged("allocated mmc-pwrseq"));
            EXPECT_EQ(t.host->pwrseq, &seq);
            // One frequency again, hence a single "reset" in the list below.
            t.host->f_min = 400000;
            EXPECT_EQ(mmc_add_host(t.host), 0);
            flush_delayed_work(&t.host->detect);
            // Power-up before the scan, the attempt's reset, power off when nothing attached.
            EXPECT_EQ(hooks, (std::vector<std::string>{"pre", "post", "reset", "off"}));
            mmc_remove_host(t.host);
        }
        // Comes after the host using the sequence is gone, and before seq, a local, goes out of
        // scope.
        mmc_pwrseq_unregister(&seq);
    });
}
