// SDIO cards on the test host against wiisim's SDIO card model (sim/hw/sdio_card.*), alone and
// as a combo card with the SD card model behind it, with scripted answers where the model
// lacks a behaviour (a card that never gets ready, odd CIS tuples): attach, the function on
// the bus "sdio", CMD52 and CMD53 framing, register access, interrupts through the host's
// work item, and the errors of bad arguments.
#include "tests/mmc/mmc_env.h"

#include <sim/hw/sdio_card.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/workqueue.h>

using namespace mmc_test;

namespace {

// The test host with wiisim's SDIO card in its slot (combo: the SD model as its memory part).
struct sdio_host : test_host {
    std::unique_ptr<sim::sdio_card> io;
    explicit sdio_host(bool combo = false)
    {
        io = std::make_unique<sim::sdio_card>(combo ? card.get() : nullptr);
        slot = io.get();
        sd_protocol = true;
    }
    // Registers the host: the rescan finds and attaches the card.
    int attach()
    {
        EXPECT_EQ(mmc_add_host(host), 0);
        flush_delayed_work(&host->detect);
        if (host->card)
            return 0;
        std::string log = test_log::plain();
        size_t at = log.find(" whilst initialising SDIO card");
        if (at == std::string::npos)
            return 1;
        size_t e = log.rfind("error ", at);
        return e == std::string::npos ? 1 : atoi(log.c_str() + e + 6);
    }
    sdio_func *func1() { return host->card ? host->card->sdio_func[0] : nullptr; }

    // As the console's controller: the host signals the card interrupt itself (no thread),
    // masking it once signalled until the core acknowledges it.
    bool irq_enabled = false;
    int irq_signals = 0;
    void signal_card_interrupts()
    {
        host->caps |= MMC_CAP_SDIO_IRQ;
        host->caps2 |= MMC_CAP2_SDIO_IRQ_NOTHREAD;
        ops.enable_sdio_irq = [](mmc_host *h, int enable) { static_cast<sdio_host *>(of(h))->irq_enabled = enable; };
        ops.ack_sdio_irq = [](mmc_host *h) { static_cast<sdio_host *>(of(h))->irq_enabled = true; };
        ops.request = [](mmc_host *h, mmc_request *mrq) {
            auto *t = static_cast<sdio_host *>(of(h));
            t->request(mrq);
            t->level_check();
        };
    }
    // The controller sees the card's interrupt line: signalled once while unmasked.
    void level_check()
    {
        if (irq_enabled && io->card_interrupt()) {
            irq_enabled = false;
            irq_signals++;
            sdio_signal_irq(host);
        }
    }

    // Records the argument of every CMD53 (the card still gets it).
    std::vector<u32> cmd53_args;
    void watch_cmd53()
    {
        script = [this](mmc_command *cmd, scripted &) {
            if (cmd->opcode == SD_IO_RW_EXTENDED)
                cmd53_args.push_back(cmd->arg);
            return false;
        };
    }
};

// A function driver for the model's function: it enables the function, sets a block size,
// claims the interrupt and counts its handler's calls, which clear the interrupt at the card.
int probes, removals, irq_calls;
bool release_on_remove = true;
void test_irq_handler(sdio_func *f)
{
    irq_calls++;
    sdio_writeb(f, 1, 0x11, nullptr);
}
int test_probe(sdio_func *f, const sdio_device_id *id)
{
    probes++;
    EXPECT_EQ(id->driver_data, 42u);
    sdio_claim_host(f);
    int ret = sdio_enable_func(f);
    if (!ret)
        ret = sdio_claim_irq(f, test_irq_handler);
    sdio_release_host(f);
    return ret;
}
void test_remove(sdio_func *f)
{
    removals++;
    if (!release_on_remove)
        return;
    // (On a card already gone the register writes fail with -ENOMEDIUM; the handler still goes.)
    sdio_claim_host(f);
    sdio_release_irq(f);
    EXPECT_FALSE(f->irq_handler);
    sdio_disable_func(f);
    sdio_release_host(f);
}
const sdio_device_id test_ids[] = {
    {0x07, 0x1234, SDIO_ANY_ID, 1}, // another vendor: no match
    {SDIO_ANY_CLASS, 0x5749, 0x5344, 42},
    {},
};
sdio_driver test_driver = {
    .name = "sdio-test",
    .id_table = test_ids,
    .probe = test_probe,
    .remove = test_remove,
};

TEST(sdio, the_model_card_attaches_with_its_cis_and_one_function_on_the_sdio_bus)
{
    mmc_run([] {
        test_log::clear();
        sdio_host t;
        ASSERT_EQ(t.attach(), 0) << test_log::plain();
        mmc_card *card = t.host->card;
        EXPECT_TRUE(mmc_card_sdio(card));
        EXPECT_EQ(card->cis.vendor, 0x5749);
        EXPECT_EQ(card->cis.device, 0x5344);
        EXPECT_EQ(card->cis.blksize, 512);
        EXPECT_EQ(card->cis.max_dtr, 25000000u);
        EXPECT_EQ(card->cccr.sdio_vsn, 3u); // SDIO 2.00
        EXPECT_TRUE(card->cccr.multi_block);
        EXPECT_TRUE(card->cccr.high_speed);
        ASSERT_EQ(card->num_info, 2u);
        EXPECT_STREQ(card->info[0], "wiisim");
        EXPECT_STREQ(card->info[1], "sdio");
        EXPECT_EQ(card->sdio_funcs, 1u);
        sdio_func *f = t.func1();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->class_, 0x07);
        EXPECT_EQ(f->vendor, 0x5749);
        EXPECT_EQ(f->device_, 0x5344);
        EXPECT_EQ(f->max_blksize, 512u);
        EXPECT_EQ(f->enable_timeout, 100u);
        EXPECT_STREQ(sdio_func_id(f), "mmc0:0001:1");
        EXPECT_TRUE(sdio_func_present(f));
        EXPECT_EQ(t.host->ios.timing, MMC_TIMING_SD_HS);
        EXPECT_EQ(t.host->ios.bus_width, MMC_BUS_WIDTH_4);
        EXPECT_EQ(t.io->bus_width(), 4u);
        EXPECT_TRUE(logged("mmc0: new high speed SDIO card at address 0001")) << test_log::plain();
        mmc_remove_host(t.host);
        EXPECT_TRUE(logged("mmc0: card 0001 removed"));
    });
}

TEST(sdio, a_combo_card_keeps_its_memory_part)
{
    mmc_run([] {
        test_log::clear();
        sdio_host t(true);
        ASSERT_EQ(t.attach(), 0) << test_log::plain();
        mmc_card *card = t.host->card;
        EXPECT_TRUE(mmc_card_sd_combo(card));
        EXPECT_STREQ(card->cid.prod_name, "WIISD");
        EXPECT_EQ(card->csd.cmdclass, 0x535u);
        EXPECT_EQ(card->sdio_funcs, 1u);
        EXPECT_TRUE(logged("mmc0: new high speed SDHC-combo card at address 0001")) << test_log::plain();
        mmc_remove_host(t.host);
    });
}

TEST(sdio, a_function_driver_gets_the_card_interrupt_through_the_host_work_item)
{
    mmc_run([] {
        test_log::clear();
        sdio_host t;
        t.signal_card_interrupts();
        ASSERT_EQ(t.attach(), 0) << test_log::plain();
        probes = removals = irq_calls = 0;
        release_on_remove = true;
        ASSERT_EQ(sdio_register_driver(&test_driver), 0);
        EXPECT_EQ(probes, 1);
        sdio_func *f = t.func1();
        EXPECT_EQ(f->cur_blksize, 512u);
        EXPECT_EQ(atomic_read(&t.host->card->sdio_funcs_probed), 1);
        EXPECT_EQ(t.io->peek(0, 0x04), 0x03); // function 1 and the master enable
        EXPECT_EQ(t.io->peek(0, 0x03), 0x02); // function 1 ready
        EXPECT_TRUE(t.irq_enabled);
        EXPECT_EQ(t.host->card->sdio_single_irq, f);
        for (int n = 1; n <= 3; n++) {
            sdio_claim_host(f);
            sdio_writeb(f, 1, 0x10, nullptr); // the model raises its interrupt
            sdio_release_host(f);
            flush_delayed_work(&t.host->sdio_irq_work);
            EXPECT_EQ(irq_calls, n);
            EXPECT_FALSE(t.io->card_interrupt());
            EXPECT_TRUE(t.irq_enabled) << "acknowledged";
        }
        EXPECT_EQ(t.irq_signals, 3);
        // The last release clears the master enable too, and the host's interrupt.
        sdio_unregister_driver(&test_driver);
        EXPECT_EQ(removals, 1);
        EXPECT_EQ(t.io->peek(0, 0x04), 0x00);
        EXPECT_EQ(t.io->peek(0, 0x03), 0x00);
        EXPECT_FALSE(t.irq_enabled);
        EXPECT_EQ(t.host->sdio_irqs, 0u);
        EXPECT_EQ(atomic_read(&t.host->card->sdio_funcs_probed), 0);
        mmc_remove_host(t.host);
    });
}

TEST(sdio, a_driver_that_keeps_its_interrupt_is_warned_and_released)
{
    mmc_run([] {
        test_log::clear();
        sdio_host t;
        t.signal_card_interrupts();
        ASSERT_EQ(t.attach(), 0);
        release_on_remove = false;
        ASSERT_EQ(sdio_register_driver(&test_driver), 0);
        sdio_unregister_driver(&test_driver);
        release_on_remove = true;
        EXPECT_TRUE(logged("WARNING: driver sdio-test did not remove its interrupt handler!")) << test_log::plain();
        EXPECT_EQ(t.io->peek(0, 0x04), 0x00);
        EXPECT_EQ(t.host->sdio_irqs, 0u);
        mmc_remove_host(t.host);
    });
}

TEST(sdio, an_interrupt_that_never_clears_is_handled_without_a_storm)
{
    mmc_run([] {
        sdio_host t;
        t.signal_card_interrupts();
        ASSERT_EQ(t.attach(), 0);
        probes = irq_calls = 0;
        ASSERT_EQ(sdio_register_driver(&test_driver), 0);
        t.io->stuck_interrupt = true;
        sdio_func *f = t.func1();
        sdio_claim_host(f);
        sdio_writeb(f, 1, 0x10, nullptr);
        sdio_release_host(f);
        // Each signal runs the handler once and the host stays masked until the work has
        // acknowledged it; the level still low then signals again, one round at a time.
        for (int n = 1; n <= 5; n++) {
            flush_delayed_work(&t.host->sdio_irq_work);
            EXPECT_EQ(irq_calls, n);
            EXPECT_EQ(t.irq_signals, n);
            EXPECT_TRUE(t.irq_enabled);
            EXPECT_TRUE(t.io->card_interrupt());
            t.level_check();
        }
        flush_delayed_work(&t.host->sdio_irq_work);
        t.io->stuck_interrupt = false;
        sdio_claim_host(f);
        sdio_writeb(f, 1, 0x11, nullptr);
        sdio_release_host(f);
        flush_delayed_work(&t.host->sdio_irq_work);
        sdio_unregister_driver(&test_driver);
        mmc_remove_host(t.host);
    });
}

TEST(sdio, transfers_split_into_blocks_and_byte_mode_with_512_as_count_0)
{
    mmc_run([] {
        sdio_host t;
        ASSERT_EQ(t.attach(), 0);
        sdio_func *f = t.func1();
        t.watch_cmd53();
        // Transfer buffers in kernel memory, as a driver's are.
        u8 *out = static_cast<u8 *>(kmalloc(1000, GFP_KERNEL)), *in = static_cast<u8 *>(kzalloc(1000, GFP_KERNEL));
        ASSERT_TRUE(out && in);
        for (unsigned i = 0; i < 1000; i++)
            out[i] = u8(i * 13 + 1);
        sdio_claim_host(f);
        ASSERT_EQ(sdio_set_block_size(f, 0), 0);
        EXPECT_EQ(f->cur_blksize, 512u);
        EXPECT_EQ(t.io->peek(0, 0x110) | t.io->peek(0, 0x111) << 8, 512);
        // 1000 bytes: one 512-byte block, then 488 bytes in byte mode.
        ASSERT_EQ(sdio_memcpy_toio(f, 0x100, out, 1000), 0);
        ASSERT_EQ(t.cmd53_args.size(), 2u);
        EXPECT_EQ(t.cmd53_args[0], 0x80000000u | 1u << 28 | 1u << 27 | 1u << 26 | 0x100u << 9 | 1);
        EXPECT_EQ(t.cmd53_args[1], 0x80000000u | 1u << 28 | 1u << 26 | 0x300u << 9 | 488);
        ASSERT_EQ(sdio_memcpy_fromio(f, in, 0x100, 1000), 0);
        EXPECT_EQ(std::memcmp(in, out, 1000), 0);
        for (unsigned i = 0; i < 1000; i++)
            ASSERT_EQ(t.io->peek(1, 0x100 + i), out[i]) << i;
        // 512 bytes without multi-block worth: byte mode with the count field 0.
        t.host->card->cccr.multi_block = false;
        t.cmd53_args.clear();
        std::memset(in, 0, 1000);
        ASSERT_EQ(sdio_memcpy_fromio(f, in, 0x100, 512), 0);
        ASSERT_EQ(t.cmd53_args.size(), 1u);
        EXPECT_EQ(t.cmd53_args[0], 1u << 28 | 1u << 26 | 0x100u << 9 | 0);
        EXPECT_EQ(std::memcmp(in, out, 512), 0);
        t.host->card->cccr.multi_block = true;
        // A FIFO write: fixed address.
        t.cmd53_args.clear();
        ASSERT_EQ(sdio_writesb(f, 0x40, out, 8), 0);
        EXPECT_EQ(t.cmd53_args[0], 0x80000000u | 1u << 28 | 0x40u << 9 | 8);
        EXPECT_EQ(t.io->peek(1, 0x40), out[7]);
        // Words are little-endian.
        int err = 1;
        sdio_writel(f, 0x11223344, 0x200, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(t.io->peek(1, 0x200), 0x44);
        EXPECT_EQ(sdio_readl(f, 0x200, &err), 0x11223344u);
        EXPECT_EQ(sdio_readw(f, 0x202, &err), 0x1122);
        EXPECT_EQ(sdio_writeb_readb(f, 0x5a, 0x300, &err), 0x5a);
        EXPECT_EQ(sdio_align_size(f, 5), 8u);
        EXPECT_EQ(sdio_align_size(f, 1024), 1024u);
        sdio_release_host(f);
        kfree(out);
        kfree(in);
        mmc_remove_host(t.host);
    });
}

TEST(sdio, function_0_writes_outside_the_vendor_area_need_the_lenient_quirk)
{
    mmc_run([] {
        sdio_host t;
        ASSERT_EQ(t.attach(), 0);
        sdio_func *f = t.func1();
        sdio_claim_host(f);
        int err = 0;
        size_t sent = t.sent.size();
        sdio_f0_writeb(f, 0x40, 0x10, &err);
        EXPECT_EQ(err, -EINVAL);
        EXPECT_EQ(t.sent.size(), sent) << "refused before any command";
        sdio_f0_writeb(f, 0x00, 0xf0, &err);
        EXPECT_EQ(err, 0);
        t.host->card->quirks |= MMC_QUIRK_LENIENT_FN0;
        sdio_f0_writeb(f, 0x40, 0x10, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(t.io->peek(0, 0x10), 0x40);
        EXPECT_EQ(sdio_f0_readb(f, 0x00, &err), 0x32);
        sdio_release_host(f);
        mmc_remove_host(t.host);
    });
}

TEST(sdio, bad_arguments_fail_with_einval_before_any_command)
{
    mmc_run([] {
        sdio_host t;
        ASSERT_EQ(t.attach(), 0);
        mmc_card *card = t.host->card;
        sdio_func *f = t.func1();
        u8 *buf = static_cast<u8 *>(kzalloc(16, GFP_KERNEL)), v = 0;
        sdio_claim_host(f);
        size_t sent = t.sent.size();
        EXPECT_EQ(mmc_io_rw_direct(card, 0, 8, 0, 0, &v), -EINVAL);
        EXPECT_EQ(mmc_io_rw_direct(card, 0, 1, 0x20000, 0, &v), -EINVAL);
        EXPECT_EQ(mmc_io_rw_extended(card, 0, 8, 0, 1, buf, 0, 4), -EINVAL);
        EXPECT_EQ(mmc_io_rw_extended(card, 1, 1, 0x20000, 1, buf, 0, 4), -EINVAL);
        EXPECT_EQ(sdio_set_block_size(f, 4096), -EINVAL);
        int err = 0;
        EXPECT_EQ(sdio_readb(nullptr, 0, &err), 0xff);
        EXPECT_EQ(err, -EINVAL);
        EXPECT_EQ(sdio_readl(nullptr, 0, &err), 0xffffffffu);
        EXPECT_EQ(sdio_memcpy_fromio(nullptr, buf, 0, 4), -EINVAL);
        EXPECT_EQ(sdio_claim_irq(nullptr, test_irq_handler), -EINVAL);
        EXPECT_EQ(t.sent.size(), sent);
        // What the card itself refuses: a function it lacks, an address past its window.
        EXPECT_EQ(mmc_io_rw_direct(card, 0, 2, 0, 0, &v), -EINVAL);
        EXPECT_EQ(mmc_io_rw_direct(card, 0, 1, 0x1000, 0, &v), -ERANGE);
        EXPECT_EQ(sdio_readb(f, 0x1000, &err), 0xff);
        EXPECT_EQ(err, -ERANGE);
        sdio_release_host(f);
        // On a card marked removed every access is -ENOMEDIUM, at once.
        card->state |= MMC_CARD_REMOVED;
        sdio_claim_host(f);
        EXPECT_EQ(sdio_readb(f, 0, &err), 0xff);
        EXPECT_EQ(err, -ENOMEDIUM);
        EXPECT_EQ(sdio_memcpy_fromio(f, buf, 0, 16), -ENOMEDIUM);
        sdio_release_host(f);
        card->state &= ~MMC_CARD_REMOVED;
        kfree(buf);
        mmc_remove_host(t.host);
    });
}

TEST(sdio, cmd5_probes_once_and_a_card_never_ready_times_out_after_100_attempts)
{
    mmc_run([] {
        sdio_host t;
        mmc_claim_host(t.host);
        mmc_power_up(t.host, t.host->ocr_avail);
        t.sent.clear();
        u32 ocr = 0;
        EXPECT_EQ(mmc_send_io_op_cond(t.host, 0, &ocr), 0);
        EXPECT_EQ(t.take_sent(), "CMD5");
        EXPECT_EQ(ocr, 0x10ff8000u);
        // A card whose OCR never shows ready.
        t.script = [](mmc_command *cmd, scripted &s) {
            if (cmd->opcode != SD_IO_SEND_OP_COND)
                return false;
            s.resp0 = 0x10ff8000;
            return true;
        };
        unsigned long start = jiffies;
        EXPECT_EQ(mmc_send_io_op_cond(t.host, 0x00300000, &ocr), -ETIMEDOUT);
        unsigned long took = jiffies - start;
        EXPECT_EQ(std::count(t.sent.begin(), t.sent.end(), "CMD5"), 100);
        EXPECT_GE(took, 99u * 10 * HZ / 1000);
        EXPECT_EQ(ocr, 0x10ff8000u);
        t.script = nullptr;
        mmc_power_off(t.host);
        mmc_release_host(t.host);
    });
}

TEST(sdio, a_combo_card_whose_memory_part_fails_works_as_an_sdio_card)
{
    mmc_run([] {
        test_log::clear();
        sdio_host t(true);
        // The memory part's SCR read fails.
        t.script = [](mmc_command *cmd, scripted &s) {
            if (cmd->opcode != SD_APP_SEND_SCR)
                return false;
            s.error = -ETIMEDOUT;
            return true;
        };
        ASSERT_EQ(t.attach(), 0) << test_log::plain();
        EXPECT_TRUE(mmc_card_sdio(t.host->card));
        EXPECT_TRUE(logged("mmc0: new high speed SDIO card at address 0001")) << test_log::plain();
        sdio_func *f = t.func1();
        ASSERT_TRUE(f);
        int err = 1;
        sdio_claim_host(f);
        sdio_writeb(f, 0x77, 0x10, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(sdio_readb(f, 0x10, &err), 0x77);
        sdio_release_host(f);
        mmc_remove_host(t.host);
    });
}

TEST(sdio, a_hardware_reset_with_two_bound_drivers_removes_and_redetects_the_card)
{
    mmc_run([] {
        test_log::clear();
        sdio_host t;
        t.signal_card_interrupts();
        ASSERT_EQ(t.attach(), 0);
        probes = 0;
        ASSERT_EQ(sdio_register_driver(&test_driver), 0);
        mmc_card *old = t.host->card;
        // A second function's driver bound as well (the model has one function).
        atomic_inc(&old->sdio_funcs_probed);
        mmc_claim_host(t.host);
        EXPECT_EQ(mmc_hw_reset(old), 1);
        EXPECT_TRUE(mmc_card_removed(old));
        EXPECT_EQ(mmc_hw_reset(old), 1) << "already on its way out";
        mmc_release_host(t.host);
        atomic_dec(&old->sdio_funcs_probed);
        flush_delayed_work(&t.host->detect);
        ASSERT_TRUE(t.host->card);
        EXPECT_FALSE(mmc_card_removed(t.host->card)) << "a new card record";
        EXPECT_EQ(probes, 2) << "the driver bound to the card found again";
        std::string log = test_log::plain();
        size_t removed = log.find("mmc0: card 0001 removed");
        ASSERT_NE(removed, std::string::npos) << log;
        EXPECT_NE(log.find("mmc0: new high speed SDIO card at address 0001", removed), std::string::npos) << log;
        // With one bound driver the reset is in place.
        mmc_card *now = t.host->card;
        mmc_claim_host(t.host);
        EXPECT_EQ(mmc_hw_reset(now), 0);
        mmc_release_host(t.host);
        EXPECT_EQ(t.host->card, now);
        sdio_unregister_driver(&test_driver);
        mmc_remove_host(t.host);
    });
}

// The common CIS read again from a scripted tuple chain at 0x1000 (CMD52 reads answered by
// the script; everything else goes to the model).
int reread_cis(sdio_host &t, std::vector<u8> cis)
{
    t.script = [cis](mmc_command *cmd, scripted &s) {
        if (cmd->opcode != SD_IO_RW_DIRECT || (cmd->arg >> 31))
            return false;
        unsigned fn = (cmd->arg >> 28) & 7, addr = (cmd->arg >> 9) & 0x1ffff;
        if (fn || addr < 0x1000 || addr >= 0x1400)
            return false;
        s.resp0 = 0x1000 | (addr - 0x1000 < cis.size() ? cis[addr - 0x1000] : 0xff);
        return true;
    };
    mmc_card *card = t.host->card;
    mmc_claim_host(t.host);
    sdio_free_common_cis(card);
    int ret = sdio_read_common_cis(card);
    mmc_release_host(t.host);
    t.script = nullptr;
    return ret;
}

TEST(sdio, cis_tuples_queued_warned_or_refused)
{
    mmc_run([] {
        sdio_host t;
        ASSERT_EQ(t.attach(), 0);
        mmc_card *card = t.host->card;
        // A vendor tuple is queued silently, 0x30 with a warning; null tuples are skipped.
        test_log::clear();
        EXPECT_EQ(reread_cis(t, {0x00, 0x85, 2, 0xaa, 0xbb, 0x30, 1, 0xcc, 0x20, 4, 1, 2, 3, 4, 0xff}), 0);
        ASSERT_TRUE(card->tuples);
        EXPECT_EQ(card->tuples->code, 0x85);
        EXPECT_EQ(card->tuples->size, 2);
        EXPECT_EQ(card->tuples->data[1], 0xbb);
        ASSERT_TRUE(card->tuples->next);
        EXPECT_EQ(card->tuples->next->code, 0x30);
        EXPECT_FALSE(card->tuples->next->next) << "the parsed MANFID is not kept";
        EXPECT_EQ(card->cis.vendor, 0x0201);
        EXPECT_EQ(card->cis.device, 0x0403);
        EXPECT_TRUE(logged("queuing unknown CIS tuple 0x30 [cc] (1 bytes)")) << test_log::plain();
        EXPECT_FALSE(logged("tuple 0x85")) << test_log::plain();
        // Malformed tuples end the walk with their error.
        struct {
            std::vector<u8> cis;
            int ret;
            const char *says;
        } bad[] = {
            {{0x22, 2, 0x00, 0x00, 0xff}, -EINVAL, "bad CISTPL_FUNCE tuple 0x00 (2 bytes)"},
            {{0x22, 0, 0xff}, -EINVAL, "bad CIS tuple 0x22 (0 bytes)"},
            {{0x15, 1, 0x01, 0xff}, -EINVAL, "bad CIS tuple 0x15 (1 bytes)"},
            {{0x20, 3, 1, 2, 3, 0xff}, -EINVAL, "bad CIS tuple 0x20 (3 bytes)"},
            {{0x22, 42, 0x01}, -EINVAL, "bad CISTPL_FUNCE tuple 0x01"}, // a function's tuple in the common CIS
        };
        for (auto &b : bad) {
            test_log::clear();
            EXPECT_EQ(reread_cis(t, b.cis), b.ret) << b.says;
            EXPECT_TRUE(logged(b.says)) << test_log::plain();
        }
        // A list that already holds tuples is not read again.
        EXPECT_EQ(reread_cis(t, {0x85, 1, 0, 0xff}), 0);
        mmc_claim_host(t.host);
        EXPECT_EQ(sdio_read_common_cis(card), -EINVAL);
        mmc_release_host(t.host);
        // Version strings: counted up to 0xFF, an unterminated one dropped.
        EXPECT_EQ(reread_cis(t, {0x15, 9, 2, 1, 'a', 0, 0, 'b', 'c', 0xff, 0xff, 0xff}), 0);
        ASSERT_EQ(card->num_info, 2u);
        EXPECT_STREQ(card->info[0], "a");
        EXPECT_STREQ(card->info[1], "");
        EXPECT_EQ(card->major_rev, 2);
        mmc_remove_host(t.host);
    });
}

// A host that cannot signal card interrupts: the thread "ksdioirqd/mmc0" polls the card with a
// period that halves while interrupts come and is never below a tick, so even an interrupt
// that never clears leaves the machine running.
TEST(sdio, the_polling_thread_delivers_interrupts_with_a_bounded_period)
{
    mmc_run([] {
        sdio_host t;
        ASSERT_EQ(t.attach(), 0);
        probes = irq_calls = 0;
        ASSERT_EQ(sdio_register_driver(&test_driver), 0);
        ASSERT_TRUE(t.host->sdio_irq_thread);
        EXPECT_STREQ(t.host->sdio_irq_thread->comm, "ksdioirqd/mmc0");
        EXPECT_EQ(t.host->card->sdio_single_irq, nullptr) << "no shortcut without the host's signal";
        sdio_func *f = t.func1();
        sdio_claim_host(f);
        sdio_writeb(f, 1, 0x10, nullptr);
        sdio_release_host(f);
        for (int i = 0; i < 100 && !irq_calls; i++)
            msleep(5);
        EXPECT_EQ(irq_calls, 1);
        // Stuck low for 100 ms: handled again and again, at most once a tick.
        t.io->stuck_interrupt = true;
        sdio_claim_host(f);
        sdio_writeb(f, 1, 0x10, nullptr);
        sdio_release_host(f);
        unsigned long start = jiffies;
        int before = irq_calls;
        msleep(100);
        int calls = irq_calls - before;
        unsigned long took = jiffies - start;
        EXPECT_GE(calls, 10);
        EXPECT_LE(unsigned(calls), took + 2);
        t.io->stuck_interrupt = false;
        sdio_claim_host(f);
        sdio_writeb(f, 1, 0x11, nullptr);
        sdio_release_host(f);
        // The last release stops the thread.
        sdio_unregister_driver(&test_driver);
        EXPECT_FALSE(t.host->sdio_irq_thread);
        EXPECT_EQ(t.io->peek(0, 0x04), 0x00);
        mmc_remove_host(t.host);
    });
}

} // namespace
