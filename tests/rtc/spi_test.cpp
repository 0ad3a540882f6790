// SPI messages on a test controller registered with the core: validation (word sizes against
// lengths), splitting at the controller's largest transfer with its counters, the time-out of a
// transfer the controller never finishes, the transfer-size histogram in sysfs, the bus lock
// against spi_async, the pump running asynchronous messages, and messages from a context that
// may not sleep, one checked message sent again and again among them.  The controller records
// every chip-select change and every transfer it is given.
#include "tests/rtc/sysfs_text.h"
#include <tests/tty/tty_env.h>

#include <vorel/err.h>
#include <vorel/irqflags.h>
#include <vorel/platform_device.h>
#include <vorel/spi.h>

#include <string>
#include <vector>

using namespace vorel;
using namespace tty_test;
using namespace rtc_test;

namespace {

struct seen_transfer {
    unsigned len;
    bool cs_change;
    u32 speed_hz;
};

// What the controller is told, and how it answers.
struct test_host {
    std::vector<std::string> cs;         // "on" / "off" as the select goes active or inactive
    std::vector<seen_transfer> xfers;
    int answer = 0;                      // transfer_one's result
    bool finish = false;                 // with a positive answer: complete at once
    u16 error = 0;                       // error flags set on a transfer that finishes later
};
test_host host;

void th_set_cs(spi_device *, bool level) { host.cs.push_back(level ? "off" : "on"); }

int th_transfer_one(spi_controller *ctlr, spi_device *, spi_transfer *xfer)
{
    host.xfers.push_back({xfer->len, xfer->cs_change, xfer->speed_hz});
    if (host.answer > 0 && host.finish) {
        xfer->error = host.error;
        spi_finalize_current_transfer(ctlr);
    }
    return host.answer;
}

size_t th_max_transfer_size(spi_device *) { return 4096; }

// A whole command in one call ("whole" in the chip-select record), or declined (nonzero).
int th_decline = 0;
int th_transfer_one_selected(spi_controller *, spi_device *, spi_transfer *xfer)
{
    if (th_decline)
        return th_decline;
    host.cs.push_back("whole");
    host.xfers.push_back({xfer->len, xfer->cs_change, xfer->speed_hz});
    return 0;
}

struct spi_world {
    platform_device *pdev = nullptr;
    spi_controller *ctlr = nullptr;
    spi_device *spi = nullptr;

    void up()
    {
        host = {};
        core_up();
        ASSERT_EQ(spi_init(), 0);
        pdev = platform_device_register_simple("spi-test-host", -1, nullptr, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
        ctlr = __spi_alloc_controller(&pdev->dev, 0, false);
        ASSERT_NE(ctlr, nullptr);
        ctlr->bus_num = 7;
        ctlr->num_chipselect = 2;
        ctlr->bits_per_word_mask = 0; // any word size
        ctlr->set_cs = th_set_cs;
        ctlr->transfer_one = th_transfer_one;
        ctlr->max_transfer_size = th_max_transfer_size;
        ASSERT_EQ(spi_register_controller(ctlr), 0);
        spi_board_entry info = {};
        strscpy(info.modalias, "spi-test-dev", sizeof(info.modalias));
        info.chip_select = 1;
        spi = spi_new_device(ctlr, &info);
        ASSERT_NE(spi, nullptr);
        host.cs.clear();
    }
    void down()
    {
        spi_unregister_controller(ctlr);
        platform_device_unregister(pdev);
    }
};

struct spi_core : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

TEST_F(spi_core, messages_are_validated_before_any_chip_select)
{
    spi_world w;
    fs_test::run([&] {
        w.up();
        spi_message empty;
        spi_message_init(&empty);
        EXPECT_EQ(spi_sync(w.spi, &empty), -EINVAL);
        EXPECT_EQ(spi_async(w.spi, &empty), -EINVAL);

        struct word_case {
            unsigned len;
            u8 bits;
            int result;
        } cases[] = {
            {3, 16, -EINVAL}, // 16-bit words take 2 bytes
            {4, 12, 0},       // 12-bit words take 2 bytes too
            {6, 24, -EINVAL}, // 24-bit words take 4 bytes
            {8, 24, 0},
            {5, 8, 0},
            {2, 33, -EINVAL}, // beyond 32 bits
        };
        u8 buf[8] = {};
        for (const word_case &c : cases) {
            host.cs.clear();
            host.xfers.clear();
            spi_transfer x;
            spi_transfer_init(&x, buf, nullptr, c.len);
            x.bits_per_word = c.bits;
            EXPECT_EQ(spi_sync_transfer(w.spi, &x, 1), c.result) << c.len << " bytes at " << int(c.bits);
            if (c.result) {
                EXPECT_TRUE(host.cs.empty()) << c.len << " bytes at " << int(c.bits);
                EXPECT_TRUE(host.xfers.empty());
            } else {
                EXPECT_EQ(host.cs, (std::vector<std::string>{"on", "off"}));
                ASSERT_EQ(host.xfers.size(), 1u);
                EXPECT_EQ(host.xfers[0].len, c.len);
            }
        }
        // A transfer with neither buffer is logged and skipped, the message goes on.
        spi_transfer bufferless;
        spi_transfer_init(&bufferless, nullptr, nullptr, 4);
        host.xfers.clear();
        test_log::clear();
        EXPECT_EQ(spi_sync_transfer(w.spi, &bufferless, 1), 0);
        EXPECT_TRUE(host.xfers.empty());
        EXPECT_NE(test_log::text().find("Bufferless transfer has length 4"), std::string::npos) << test_log::text();
        w.down();
    });
}

TEST_F(spi_core, long_transfers_are_split_at_the_largest_transfer)
{
    spi_world w;
    fs_test::run([&] {
        w.up();
        static u8 tx[10000];
        spi_message msg;
        spi_message_init(&msg);
        spi_transfer x;
        spi_transfer_init(&x, tx, nullptr, 10000);
        x.cs_change = true; // on the last transfer: the select stays active after the message
        spi_message_add_tail(&x, &msg);
        ASSERT_EQ(spi_sync(w.spi, &msg), 0);
        ASSERT_EQ(host.xfers.size(), 3u);
        EXPECT_EQ(host.xfers[0].len, 4096u);
        EXPECT_EQ(host.xfers[1].len, 4096u);
        EXPECT_EQ(host.xfers[2].len, 1808u);
        EXPECT_FALSE(host.xfers[0].cs_change);
        EXPECT_FALSE(host.xfers[1].cs_change);
        EXPECT_TRUE(host.xfers[2].cs_change);
        EXPECT_EQ(host.cs, (std::vector<std::string>{"on"}));
        EXPECT_EQ(msg.actual_length, 10000u);
        EXPECT_EQ(w.ctlr->stats.transfers_split_maxsize, 1u);
        EXPECT_EQ(w.spi->stats.transfers_split_maxsize, 1u);
        EXPECT_EQ(w.spi->stats.transfers, 3u);
        EXPECT_EQ(w.spi->stats.bytes_tx, 10000u);
        // The message is given back as it was submitted.
        unsigned n = 0;
        for (spi_transfer *t : list_entries(&msg.transfers, &spi_transfer::transfer_list)) {
            EXPECT_EQ(t, &x);
            n++;
        }
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(sysfs_text("/bus/spi/devices/spi7.1/statistics/transfers_split_maxsize"), "1\n");
        EXPECT_EQ(sysfs_text("/class/spi_master/spi7/statistics/transfers_split_maxsize"), "1\n");
        w.down();
    });
}

TEST_F(spi_core, a_transfer_the_controller_never_finishes_times_out)
{
    struct wait_case {
        unsigned len;
        u32 speed;
        unsigned long ms;
    } waits[] = {
        {1, 0, 200},          // 8000 x 1 / 100000 is 0
        {1000, 1000000, 216}, // 2 x 8 + 200
        {0, 0, 200},
    };
    for (const wait_case &c : waits) {
        spi_transfer x;
        spi_transfer_init(&x, nullptr, nullptr, c.len);
        x.speed_hz = c.speed;
        EXPECT_EQ(spi_transfer_timeout_ms(&x), c.ms) << c.len << " at " << c.speed;
    }

    spi_world w;
    fs_test::run([&] {
        w.up();
        u8 b = 0x5a;
        spi_transfer x;
        spi_transfer_init(&x, &b, nullptr, 1);
        host.answer = 1;
        test_log::clear();
        EXPECT_EQ(spi_sync_transfer(w.spi, &x, 1), -ETIMEDOUT);
        EXPECT_EQ(x.speed_hz, 0u); // neither device nor controller gave a speed
        EXPECT_EQ(w.ctlr->stats.timedout, 1u);
        EXPECT_EQ(w.spi->stats.timedout, 1u);
        EXPECT_NE(test_log::text().find("SPI transfer timed out"), std::string::npos);
        EXPECT_EQ(host.cs.back(), "off");

        // Finished by the controller: success, or -EIO with the I/O error flag.
        host.finish = true;
        EXPECT_EQ(spi_sync_transfer(w.spi, &x, 1), 0);
        host.error = SPI_TRANS_FAIL_IO;
        EXPECT_EQ(spi_sync_transfer(w.spi, &x, 1), -EIO);
        // A refusal ends the message and counts as an error.
        host.answer = -EIO;
        EXPECT_EQ(spi_sync_transfer(w.spi, &x, 1), -EIO);
        EXPECT_EQ(w.spi->stats.errors, 1u);
        EXPECT_EQ(w.ctlr->stats.timedout, 1u);
        w.down();
    });
}

TEST_F(spi_core, transfer_sizes_land_in_the_histogram)
{
    struct bucket_case {
        unsigned len, bucket;
    } buckets[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {255, 7}, {256, 8}, {300, 8}, {511, 8}, {65535, 15}, {65536, 16}, {1u << 20, 16}};
    for (const bucket_case &c : buckets)
        EXPECT_EQ(spi_transfer_histo_bucket(c.len), c.bucket) << c.len;

    spi_world w;
    fs_test::run([&] {
        w.up();
        static u8 buf[300];
        spi_transfer x[2];
        spi_transfer_init(&x[0], buf, nullptr, 300);
        spi_transfer_init(&x[1], buf, nullptr, 0);
        ASSERT_EQ(spi_sync_transfer(w.spi, x, 2), 0);
        // The empty transfer is counted but never reaches the controller.
        EXPECT_EQ(host.xfers.size(), 1u);
        const std::string dev = "/bus/spi/devices/spi7.1/statistics/";
        EXPECT_EQ(sysfs_text(dev + "transfer_bytes_histo_256-511"), "1\n");
        EXPECT_EQ(sysfs_text(dev + "transfer_bytes_histo_0-1"), "1\n");
        EXPECT_EQ(sysfs_text(dev + "transfer_bytes_histo_65536+"), "0\n");
        EXPECT_EQ(sysfs_text(dev + "messages"), "1\n");
        EXPECT_EQ(sysfs_text(dev + "transfers"), "2\n");
        EXPECT_EQ(sysfs_text(dev + "bytes"), "300\n");
        EXPECT_EQ(sysfs_text(dev + "bytes_rx"), "0\n");
        EXPECT_EQ(sysfs_text(dev + "spi_sync"), "1\n");
        EXPECT_EQ(sysfs_text(dev + "spi_sync_immediate"), "1\n");
        EXPECT_EQ(sysfs_text("/class/spi_master/spi7/statistics/transfer_bytes_histo_256-511"), "1\n");
        w.down();
    });
}

struct async_done {
    completion done;
    int calls = 0;
};
void async_complete(void *context)
{
    auto *d = static_cast<async_done *>(context);
    d->calls++;
    complete(&d->done);
}

TEST_F(spi_core, the_bus_lock_holds_off_other_users_and_the_pump_runs_async_messages)
{
    spi_world w;
    fs_test::run([&] {
        w.up();
        u8 b[4] = {1, 2, 3, 4};
        spi_transfer x;
        spi_transfer_init(&x, b, nullptr, 4);
        spi_message msg;
        spi_message_init(&msg);
        spi_message_add_tail(&x, &msg);
        async_done d;
        init_completion(&d.done);
        msg.complete = async_complete;
        msg.context = &d;

        ASSERT_EQ(spi_bus_lock(w.ctlr), 0);
        EXPECT_EQ(spi_async(w.spi, &msg), -EBUSY);
        EXPECT_TRUE(host.xfers.empty());
        EXPECT_EQ(d.calls, 0);
        // The holder's own messages go through.
        spi_message mine;
        spi_message_init(&mine);
        spi_transfer y;
        spi_transfer_init(&y, b, nullptr, 2);
        spi_message_add_tail(&y, &mine);
        EXPECT_EQ(spi_sync_locked(w.spi, &mine), 0);
        EXPECT_EQ(host.xfers.size(), 1u);
        ASSERT_EQ(spi_bus_unlock(w.ctlr), 0);

        // Unlocked: the message is queued and the pump runs it.
        ASSERT_EQ(spi_async(w.spi, &msg), 0);
        wait_for_completion(&d.done);
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(msg.status, 0);
        EXPECT_EQ(msg.actual_length, 4u);
        ASSERT_EQ(host.xfers.size(), 2u);
        EXPECT_EQ(host.xfers[1].len, 4u);
        EXPECT_EQ(w.spi->stats.spi_async, 1u);
        EXPECT_EQ(w.ctlr->stats.messages, 2u);
        w.down();
    });
}

TEST_F(spi_core, a_caller_that_may_not_sleep_runs_its_message_at_once)
{
    spi_world w;
    fs_test::run([&] {
        w.up();
        u8 b[2] = {0xaa, 0x55};
        spi_transfer x;
        spi_transfer_init(&x, b, nullptr, 2);
        unsigned long flags;
        local_irq_save(flags);
        int ret = spi_sync_transfer(w.spi, &x, 1);
        local_irq_restore(flags);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(host.xfers.size(), 1u);
        EXPECT_EQ(host.cs, (std::vector<std::string>{"on", "off"}));
        EXPECT_EQ(w.spi->stats.spi_sync_immediate, 1u);
        w.down();
    });
}

// A console sends its commands as one checked message, sent again with new contents each time
// from a context that may not sleep: every send is a whole message of its own on the bus and in
// the counters, a transfer the controller refuses still ends with the chip select inactive, and
// the message goes on working afterwards.
TEST_F(spi_core, a_checked_message_sent_again_and_again_counts_each_send)
{
    spi_world w;
    fs_test::run([&] {
        w.up();
        u8 tx[2] = {0xc0, 0x00}, rx[2] = {};
        spi_transfer x;
        spi_transfer_init(&x, tx, rx, 2);
        spi_message m;
        spi_message_init(&m);
        spi_message_add_tail(&x, &m);
        ASSERT_EQ(spi_optimize_message(w.spi, &m), 0);
        unsigned long flags;
        local_irq_save(flags);
        int first = spi_sync(w.spi, &m), second = spi_sync(w.spi, &m);
        host.answer = -EIO;
        int refused = spi_sync(w.spi, &m);
        host.answer = 0;
        int after = spi_sync(w.spi, &m);
        local_irq_restore(flags);
        spi_unoptimize_message(&m);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 0);
        EXPECT_EQ(refused, -EIO);
        EXPECT_EQ(after, 0);
        EXPECT_EQ(m.actual_length, 2u);
        EXPECT_EQ(host.xfers.size(), 4u);
        EXPECT_EQ(host.cs, (std::vector<std::string>{"on", "off", "on", "off", "on", "off", "on", "off"}));
        for (const spi_statistics *st : {&w.spi->stats, &w.ctlr->stats}) {
            EXPECT_EQ(st->spi_sync, 4u);
            EXPECT_EQ(st->spi_sync_immediate, 4u);
            EXPECT_EQ(st->messages, 4u);
            EXPECT_EQ(st->transfers, 4u);
            EXPECT_EQ(st->errors, 1u);
            EXPECT_EQ(st->bytes, 8u);
            EXPECT_EQ(st->bytes_tx, 8u);
            EXPECT_EQ(st->bytes_rx, 8u);
            EXPECT_EQ(st->transfer_bytes_histo[1], 4u); // the 2-3 byte bucket
        }
        w.down();
    });
}

// The same sends as a run (a console's write with interrupts off): the run holds the I/O lock
// and counts its messages at its end, with the values the sends one by one give; a refused
// transfer is reported and the run goes on.  A message of two transfers whose second is refused
// counts both transfers, one message and one error.  With interrupts on the run takes no lock
// and every send is an ordinary spi_sync.
TEST_F(spi_core, a_run_of_sends_counts_what_the_sends_one_by_one_count)
{
    spi_world w;
    fs_test::run([&] {
        w.up();
        u8 tx[2] = {0xc0, 0x00}, rx[2] = {};
        spi_transfer x;
        spi_transfer_init(&x, tx, rx, 2);
        spi_message m;
        spi_message_init(&m);
        spi_message_add_tail(&x, &m);
        ASSERT_EQ(spi_optimize_message(w.spi, &m), 0);
        unsigned long flags;
        local_irq_save(flags);
        spi_sync_run run;
        spi_sync_run_begin(&run, w.spi, &m);
        EXPECT_TRUE(run.locked);
        int first = spi_sync_run_message(&run), second = spi_sync_run_message(&run);
        host.answer = -EIO;
        int refused = spi_sync_run_message(&run);
        host.answer = 0;
        int after = spi_sync_run_message(&run);
        EXPECT_TRUE(run.locked);
        spi_sync_run_end(&run);
        local_irq_restore(flags);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 0);
        EXPECT_EQ(refused, -EIO);
        EXPECT_EQ(after, 0);
        EXPECT_EQ(m.actual_length, 2u);
        EXPECT_EQ(host.xfers.size(), 4u);
        EXPECT_EQ(host.cs, (std::vector<std::string>{"on", "off", "on", "off", "on", "off", "on", "off"}));
        for (const spi_statistics *st : {&w.spi->stats, &w.ctlr->stats}) {
            EXPECT_EQ(st->spi_sync, 4u);
            EXPECT_EQ(st->spi_sync_immediate, 4u);
            EXPECT_EQ(st->messages, 4u);
            EXPECT_EQ(st->transfers, 4u);
            EXPECT_EQ(st->errors, 1u);
            EXPECT_EQ(st->bytes, 8u);
            EXPECT_EQ(st->bytes_tx, 8u);
            EXPECT_EQ(st->bytes_rx, 8u);
            EXPECT_EQ(st->transfer_bytes_histo[1], 4u);
        }

        // Two transfers (3 bytes out, 5 in); the second refused once.
        u8 out[3] = {1, 2, 3}, in[5] = {};
        spi_transfer two[2];
        spi_transfer_init(&two[0], out, nullptr, 3);
        spi_transfer_init(&two[1], nullptr, in, 5);
        spi_message m2;
        spi_message_init(&m2);
        spi_message_add_tail(&two[0], &m2);
        spi_message_add_tail(&two[1], &m2);
        ASSERT_EQ(spi_optimize_message(w.spi, &m2), 0);
        host.xfers.clear();
        host.cs.clear();
        local_irq_save(flags);
        spi_sync_run_begin(&run, w.spi, &m2);
        EXPECT_TRUE(run.locked);
        int ok = spi_sync_run_message(&run);
        host.answer = -EIO;
        // th_transfer_one refuses every transfer now: the first one already.
        int bad = spi_sync_run_message(&run);
        host.answer = 0;
        spi_sync_run_end(&run);
        local_irq_restore(flags);
        spi_unoptimize_message(&m2);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(bad, -EIO);
        EXPECT_EQ(m2.actual_length, 0u);
        EXPECT_EQ(host.xfers.size(), 3u);
        EXPECT_EQ(host.cs, (std::vector<std::string>{"on", "off", "on", "off"}));
        for (const spi_statistics *st : {&w.spi->stats, &w.ctlr->stats}) {
            EXPECT_EQ(st->spi_sync, 6u);
            EXPECT_EQ(st->spi_sync_immediate, 6u);
            EXPECT_EQ(st->messages, 6u);
            EXPECT_EQ(st->transfers, 7u); // both of the first send, the refused one of the second
            EXPECT_EQ(st->errors, 2u);
            EXPECT_EQ(st->bytes, 8u + 3 + 5 + 3);
            EXPECT_EQ(st->bytes_tx, 8u + 3 + 3);
            EXPECT_EQ(st->bytes_rx, 8u + 5);
            EXPECT_EQ(st->transfer_bytes_histo[1], 4u + 2);
            EXPECT_EQ(st->transfer_bytes_histo[2], 1u);
        }

        // Interrupts on: no lock, each send a spi_sync of its own.
        host.xfers.clear();
        spi_sync_run_begin(&run, w.spi, &m);
        EXPECT_FALSE(run.locked);
        EXPECT_EQ(spi_sync_run_message(&run), 0);
        spi_sync_run_end(&run);
        spi_unoptimize_message(&m);
        EXPECT_EQ(host.xfers.size(), 1u);
        EXPECT_EQ(w.spi->stats.spi_sync, 7u);
        EXPECT_EQ(w.spi->stats.messages, 7u);
        EXPECT_EQ(w.spi->stats.transfers, 8u);
        w.down();
    });
}

// A run of a one-transfer message on a controller that moves a whole command in one call: a
// send begun with the device still selected (a forced select before the run) goes the general
// way and keeps the select; the sends after it use the whole call, one the controller declines
// goes step by step, one it finishes later is waited for, a refused one is counted as an error,
// and a transfer with a delay after it never takes the whole call.  The counters, the message's
// result and the chip-select record end as the sends one by one leave them.
TEST_F(spi_core, a_run_takes_the_controllers_whole_command_call_and_counts_it_the_same)
{
    spi_world w;
    fs_test::run([&] {
        w.up();
        w.ctlr->transfer_one_selected = th_transfer_one_selected;
        th_decline = 0;
        u8 tx[2] = {0xc0, 0x00}, rx[2] = {};
        spi_transfer x;
        spi_transfer_init(&x, tx, rx, 2);
        spi_message m;
        spi_message_init(&m);
        spi_message_add_tail(&x, &m);
        ASSERT_EQ(spi_optimize_message(w.spi, &m), 0);
        unsigned long flags;
        local_irq_save(flags);
        spi_set_cs(w.spi, true, true);
        spi_sync_run run;
        spi_sync_run_begin(&run, w.spi, &m);
        EXPECT_TRUE(run.locked);
        int r[6];
        r[0] = spi_sync_run_message(&run); // selected already: general, no new select
        r[1] = spi_sync_run_message(&run); // whole
        th_decline = 1;
        r[2] = spi_sync_run_message(&run); // declined: step by step
        host.answer = 1;
        host.finish = true;
        r[3] = spi_sync_run_message(&run); // finished later
        host.answer = -EIO;
        r[4] = spi_sync_run_message(&run); // refused
        host.answer = 0;
        host.finish = false;
        th_decline = 0;
        r[5] = spi_sync_run_message(&run); // whole again
        spi_sync_run_end(&run);
        local_irq_restore(flags);
        EXPECT_EQ(r[0], 0);
        EXPECT_EQ(r[1], 0);
        EXPECT_EQ(r[2], 0);
        EXPECT_EQ(r[3], 0);
        EXPECT_EQ(r[4], -EIO);
        EXPECT_EQ(r[5], 0);
        EXPECT_EQ(m.status, 0);
        EXPECT_EQ(m.actual_length, 2u);
        EXPECT_EQ(host.xfers.size(), 6u);
        EXPECT_EQ(host.cs, (std::vector<std::string>{"on", "off", "whole", "on", "off", "on", "off", "on", "off",
                                                     "whole"}));
        for (unsigned i = 0; i < SPI_CS_CNT_MAX; i++)
            EXPECT_EQ(w.ctlr->last_cs[i], SPI_INVALID_CS);
        EXPECT_EQ(w.ctlr->last_cs_index_mask, w.spi->cs_index_mask);
        EXPECT_FALSE(w.ctlr->last_cs_mode_high);
        for (const spi_statistics *st : {&w.spi->stats, &w.ctlr->stats}) {
            EXPECT_EQ(st->spi_sync, 6u);
            EXPECT_EQ(st->spi_sync_immediate, 6u);
            EXPECT_EQ(st->messages, 6u);
            EXPECT_EQ(st->transfers, 6u);
            EXPECT_EQ(st->errors, 1u);
            EXPECT_EQ(st->bytes, 12u);
            EXPECT_EQ(st->bytes_tx, 12u);
            EXPECT_EQ(st->bytes_rx, 12u);
            EXPECT_EQ(st->transfer_bytes_histo[1], 6u);
        }

        // A delay after the transfer: every send selects, moves and deselects step by step.
        x.delay.value = 1;
        x.delay.unit = SPI_DELAY_UNIT_USECS;
        host.cs.clear();
        local_irq_save(flags);
        spi_sync_run_begin(&run, w.spi, &m);
        EXPECT_EQ(spi_sync_run_message(&run), 0);
        EXPECT_EQ(spi_sync_run_message(&run), 0);
        spi_sync_run_end(&run);
        local_irq_restore(flags);
        spi_unoptimize_message(&m);
        EXPECT_EQ(host.cs, (std::vector<std::string>{"on", "off", "on", "off"}));
        EXPECT_EQ(w.spi->stats.messages, 8u);
        EXPECT_EQ(w.spi->stats.transfers, 8u);
        w.down();
    });
}

} // namespace
