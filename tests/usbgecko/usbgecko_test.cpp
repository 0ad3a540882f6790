// The USB Gecko driver on wiisim's EXI controller and USB Gecko models: the EXI controller's
// platform device found by "exi-spi", which examines the memory-card slots and makes the
// "exi-usb-gecko" SPI device that "usbgecko" binds.  What the adapter is sent is recorded
// command by command (one 16-bit exchange per chip-select assertion) between the controller
// and the model.  Covered: detection (a wrong identify answer takes ten 50 ms sleeps and binds
// nothing; an adapter in slot B), the console's bytes with their status commands, terminal
// writes that the adapter takes none of, the receive thread's life across closes and reopens,
// received bytes reaching the line, writes after removal, and a first probe that cannot make its
// terminal driver leaving nothing registered.
#include <tests/tty/tty_env.h>

#include <hosted/bus.h>
#include <sim/hw/exi.h>
#include <sim/hw/gecko.h>

#include "drivers/spi/spi-gamecube-exi.h"
#include "drivers/tty/usbgecko.h"

#include <asm/alloc_fault.h>
#include <vorel/console.h>
#include <vorel/delay.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/platform_device.h>
#include <vorel/sched.h>
#include <vorel/spi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace vorel;
using namespace tty_test;

namespace {

constexpr u32 EXI_BASE = 0x0d006800, EXI_SIZE = 3 * 0x14;

// Between the controller and the adapter model: every assertion of the chip select starts a
// new command, whose bytes are collected.
struct recorder : sim::exi_device {
    sim::usb_gecko *gecko;
    std::vector<std::vector<uint8_t>> cmds;
    bool selected = false;
    explicit recorder(sim::usb_gecko *g) : gecko(g) {}
    void select(bool asserted) override
    {
        if (asserted && !selected)
            cmds.emplace_back();
        selected = asserted;
        gecko->select(asserted);
    }
    uint8_t exchange(uint8_t out) override
    {
        if (!cmds.empty())
            cmds.back().push_back(out);
        return gecko->exchange(out);
    }
    // The 16-bit commands sent, as "C000 B610 ...".
    std::string commands() const
    {
        std::string s;
        for (const auto &c : cmds) {
            char b[8];
            std::snprintf(b, sizeof b, "%02X%02X", c.size() > 0 ? c[0] : 0, c.size() > 1 ? c[1] : 0);
            if (!s.empty())
                s += ' ';
            s += b;
        }
        return s;
    }
};

struct gecko_world {
    std::string host; // what the host side of the adapter received
    sim::exi exi{nullptr, 0};
    sim::usb_gecko gecko{[this](uint8_t b) { host.push_back(char(b)); }};
    recorder rec{&gecko};
    platform_device *pdev = nullptr;

    // An adapter in the slot of the channel (-1: none); the controller's device registered with
    // the drivers already there.
    explicit gecko_world(int channel, bool wrong_identify = false)
    {
        gecko.wrong_identify = wrong_identify;
        if (channel >= 0)
            exi.attach(unsigned(channel), 0, &rec);
        EXPECT_TRUE(hosted_attach_device(EXI_BASE, EXI_SIZE, &exi));
    }
    ~gecko_world() { hosted_detach_devices(); }

    void drivers_up(bool gecko_driver = true)
    {
        core_up();
        ASSERT_EQ(spi_init(), 0);
        ASSERT_EQ(exi_spi_driver_init(), 0);
        if (gecko_driver)
            ASSERT_EQ(ug_init_module(), 0);
    }
    void controller_up()
    {
        resource res = {};
        res.start = EXI_BASE;
        res.end = EXI_BASE + EXI_SIZE - 1;
        res.flags = IORESOURCE_MEM;
        pdev = platform_device_register_simple("exi-spi", -1, &res, 1);
        ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
    }
    void clear()
    {
        rec.cmds.clear();
        host.clear();
    }
};

bool console_registered(const char *name, int index)
{
    for (console *c = console_list; c; c = c->next)
        if (!std::strcmp(c->name, name) && c->index == index)
            return true;
    return false;
}

struct usbgecko : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

TEST_F(usbgecko, an_adapter_in_slot_a_becomes_the_console_and_line_usbgeckocon0)
{
    gecko_world w(0);
    fs_test::run([&] {
        w.drivers_up();
        test_log::clear();
        w.controller_up();
        std::string log = test_log::text();
        EXPECT_NE(log.find("[0:0]: Bogus ID: 0x00000000, trying exi_probe_noid"), std::string::npos) << log;
        EXPECT_NE(log.find("[0:0]: new modalias: exi-usb-gecko"), std::string::npos) << log;
        EXPECT_NE(log.find("probing for channel 0, device 0"), std::string::npos) << log;
        EXPECT_NE(log.find("initializing console on slot A"), std::string::npos) << log;
        EXPECT_NE(log.find("USB Gecko detected in memcard slot-A"), std::string::npos) << log;
        ASSERT_NE(ug_tty_driver, nullptr);
        EXPECT_STREQ(ug_tty_driver->name, "usbgeckocon");
        EXPECT_EQ(ug_tty_driver->major, 4);
        EXPECT_EQ(ug_tty_driver->minor_start, 64);
        EXPECT_EQ(ug_tty_driver->num, 2u);
        EXPECT_NE(ug_tty_ports[0], nullptr);
        EXPECT_EQ(ug_tty_ports[1], nullptr);
        EXPECT_TRUE(console_registered("usbgecko", 0));
        EXPECT_FALSE(console_registered("usbgecko", 1));
        // The console's device is the slot's line.
        int index = -1;
        EXPECT_EQ(console_device(&index), ug_tty_driver);
        EXPECT_EQ(index, 0);
    });
}

TEST_F(usbgecko, an_adapter_in_slot_b_is_found_on_channel_1)
{
    gecko_world w(1);
    fs_test::run([&] {
        w.drivers_up();
        test_log::clear();
        w.controller_up();
        std::string log = test_log::text();
        EXPECT_NE(log.find("probing for channel 1, device 0"), std::string::npos) << log;
        EXPECT_NE(log.find("USB Gecko detected in memcard slot-B"), std::string::npos) << log;
        EXPECT_EQ(ug_tty_ports[0], nullptr);
        EXPECT_NE(ug_tty_ports[1], nullptr);
        EXPECT_TRUE(console_registered("usbgecko", 1));
        w.clear();
        ug_console_write(&ug_consoles[1], "b", 1);
        EXPECT_EQ(w.host, "b");
    });
}

TEST_F(usbgecko, a_wrong_identify_answer_is_ten_tries_50_ms_apart_and_binds_nothing)
{
    gecko_world w(0, true);
    fs_test::run([&] {
        w.drivers_up(false);
        w.controller_up();
        // The controller's own identify exchange sees 0x0471 too: no device is made.
        EXPECT_EQ(w.pdev ? static_cast<exi_host *>(platform_get_drvdata(w.pdev))->channels[0].devs[0] : nullptr,
                  nullptr);
        // Made by hand, as a controller that trusted the slot would: the driver's own check.
        spi_board_entry info = {};
        vorel::strscpy(info.modalias, "exi-usb-gecko", sizeof info.modalias);
        info.max_speed_hz = 32000000;
        auto *host = static_cast<exi_host *>(platform_get_drvdata(w.pdev));
        spi_device *spi = spi_new_device(host->channels[0].ctlr, &info);
        ASSERT_NE(spi, nullptr);
        w.clear();
        test_log::clear();
        unsigned long t0 = jiffies;
        ASSERT_EQ(ug_init_module(), 0);
        unsigned long took = jiffies - t0;
        EXPECT_EQ(spi->dev.driver, nullptr);
        EXPECT_EQ(w.rec.commands(), "9000 9000 9000 9000 9000 9000 9000 9000 9000 9000");
        EXPECT_GE(took, msecs_to_jiffies(500));
        EXPECT_LT(took, msecs_to_jiffies(600));
        std::string log = test_log::text();
        EXPECT_NE(log.find("check failed, got 0x0471 from 0x9000"), std::string::npos) << log;
        EXPECT_NE(log.find("check_adapter() failed"), std::string::npos) << log;
        EXPECT_EQ(ug_tty_driver, nullptr);
        EXPECT_FALSE(console_registered("usbgecko", 0));
        spi_unregister_device(spi);
    });
}

TEST_F(usbgecko, the_console_sends_a_carriage_return_before_a_line_feed_each_byte_after_a_status_command)
{
    gecko_world w(0);
    fs_test::run([&] {
        w.drivers_up();
        w.controller_up();
        w.clear();
        ug_console_write(&ug_consoles[0], "a\n", 2);
        EXPECT_EQ(w.host, "a\r\n");
        EXPECT_EQ(w.rec.commands(), "C000 B610 C000 B0D0 C000 B0A0");
        // Without room the bytes are dropped: only the status commands go out.
        w.clear();
        w.gecko.no_transmit_room = true;
        ug_console_write(&ug_consoles[0], "a\n", 2);
        EXPECT_EQ(w.host, "");
        EXPECT_EQ(w.rec.commands(), "C000 C000 C000");
        // A read attempt per byte; a failed one repeats the last byte received (0 first).
        w.gecko.receive('x');
        char buf[3] = {1, 1, 1};
        EXPECT_EQ(ug_console_read(&ug_consoles[0], buf, 3), 3);
        EXPECT_EQ(std::string(buf, 3), std::string("xxx"));
    });
}

// As printk calls it, with interrupts off: the same commands on the bus, and one message of
// one 2-byte transfer per command in the adapter's and its controller's counters.
TEST_F(usbgecko, the_console_with_interrupts_off_sends_the_same_commands_and_counts_each)
{
    gecko_world w(0);
    fs_test::run([&] {
        w.drivers_up();
        w.controller_up();
        spi_device *spi = ug_slots[0].spi;
        ASSERT_NE(spi, nullptr);
        spi_statistics before = spi->stats, ctlr_before = spi->controller->stats;
        w.clear();
        unsigned long flags;
        local_irq_save(flags);
        ug_console_write(&ug_consoles[0], "a\n", 2);
        local_irq_restore(flags);
        EXPECT_EQ(w.host, "a\r\n");
        EXPECT_EQ(w.rec.commands(), "C000 B610 C000 B0D0 C000 B0A0");
        w.clear();
        w.gecko.no_transmit_room = true;
        local_irq_save(flags);
        ug_console_write(&ug_consoles[0], "a\n", 2);
        local_irq_restore(flags);
        EXPECT_EQ(w.host, "");
        EXPECT_EQ(w.rec.commands(), "C000 C000 C000");
        const spi_statistics *now[] = {&spi->stats, &spi->controller->stats};
        const spi_statistics *was[] = {&before, &ctlr_before};
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(now[i]->spi_sync - was[i]->spi_sync, 9u);
            EXPECT_EQ(now[i]->spi_sync_immediate - was[i]->spi_sync_immediate, 9u);
            EXPECT_EQ(now[i]->messages - was[i]->messages, 9u);
            EXPECT_EQ(now[i]->transfers - was[i]->transfers, 9u);
            EXPECT_EQ(now[i]->bytes - was[i]->bytes, 18u);
            EXPECT_EQ(now[i]->bytes_tx - was[i]->bytes_tx, 18u);
            EXPECT_EQ(now[i]->bytes_rx - was[i]->bytes_rx, 18u);
            EXPECT_EQ(now[i]->transfer_bytes_histo[1] - was[i]->transfer_bytes_histo[1], 9u);
            EXPECT_EQ(now[i]->errors, was[i]->errors);
        }
    });
}

// The line's node (4, 64) opened through the VFS.
struct file *open_line(node_dir &nodes, unsigned slot)
{
    std::string name = "usbgeckocon" + std::to_string(slot);
    dentry *d = nodes.mknod(name.c_str(), MKDEV(4, 64 + slot));
    if (IS_ERR(d))
        return ERR_CAST<struct file>(d);
    return nodes.open(d);
}

TEST_F(usbgecko, a_terminal_write_returns_its_count_when_the_adapter_takes_none)
{
    gecko_world w(0);
    fs_test::run([&] {
        w.drivers_up();
        w.controller_up();
        node_dir nodes;
        struct file *f = open_line(nodes, 0);
        ASSERT_FALSE(IS_ERR(f));
        // The line is raw here: no output processing adds bytes.
        file_tty(f)->termios.c_oflag = 0;
        w.gecko.no_transmit_room = true;
        w.clear();
        std::string data(1000, 'z');
        EXPECT_EQ(write_k(f, data), 1000);
        EXPECT_EQ(w.host, "");
        size_t status = 0, sends = 0;
        for (const auto &c : w.rec.cmds) {
            status += c.size() >= 1 && c[0] == 0xC0;
            sends += c.size() >= 1 && (c[0] >> 4) == 0xB;
        }
        EXPECT_EQ(status, 1000u);
        EXPECT_EQ(sends, 0u);
        // With room the bytes arrive.
        w.gecko.no_transmit_room = false;
        w.clear();
        EXPECT_EQ(write_k(f, "ok"), 2);
        EXPECT_EQ(w.host, "ok");
        close_file(f);
    });
}

TEST_F(usbgecko, the_last_close_stops_the_receive_thread_and_a_reopen_starts_a_new_one)
{
    gecko_world w(0);
    fs_test::run([&] {
        w.drivers_up();
        w.controller_up();
        node_dir nodes;
        ug_slot *st = &ug_slots[0];
        EXPECT_TRUE(IS_ERR(st->poller));
        struct file *a = open_line(nodes, 0);
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR_OR_NULL(st->poller));
        task_struct *first = st->poller;
        EXPECT_STREQ(first->comm, "kugtty");
        pid_t first_pid = first->pid;
        EXPECT_EQ(st->open_count, 1);
        struct file *b = nodes.open(nodes.held.back());
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_EQ(st->poller, first);
        EXPECT_EQ(st->open_count, 2);

        // Bytes from the host reach the line's flip buffer.
        w.gecko.receive('h');
        w.gecko.receive('i');
        msleep(5);
        EXPECT_EQ(w.gecko.rx_waiting(), 0u);

        close_file(b);
        EXPECT_EQ(st->poller, first);
        close_file(a);
        EXPECT_TRUE(IS_ERR(st->poller));
        EXPECT_EQ(st->open_count, 0);
        fs_test::settle();

        struct file *c = nodes.open(nodes.held.back());
        ASSERT_FALSE(IS_ERR(c));
        ASSERT_FALSE(IS_ERR_OR_NULL(st->poller));
        EXPECT_NE(st->poller->pid, first_pid);
        EXPECT_STREQ(st->poller->comm, "kugtty");
        close_file(c);
        EXPECT_TRUE(IS_ERR(st->poller));
    });
}

// A hangup of the line while /dev/console is open on it: the line's other files are closed at
// the driver then, and their own releases later close nothing more, so the console file keeps
// the line open and its writes go out.
TEST_F(usbgecko, a_hangup_with_the_console_open_leaves_the_console_writing)
{
    gecko_world w(0);
    fs_test::run([&] {
        w.drivers_up();
        w.controller_up();
        node_dir nodes;
        ug_slot *st = &ug_slots[0];
        dentry *cd = nodes.mknod("console", MKDEV(5, 1));
        ASSERT_FALSE(IS_ERR(cd));
        struct file *cons = nodes.open(cd);
        ASSERT_FALSE(IS_ERR(cons));
        struct file *line = open_line(nodes, 0);
        ASSERT_FALSE(IS_ERR(line));
        ASSERT_EQ(file_tty(line), file_tty(cons));
        EXPECT_EQ(st->open_count, 2);
        file_tty(cons)->termios.c_oflag = 0;

        tty_vhangup(file_tty(line));
        EXPECT_TRUE(tty_hung_up_p(line));
        EXPECT_FALSE(tty_hung_up_p(cons));
        EXPECT_EQ(st->open_count, 1) << "the hung-up file is closed at the driver";
        close_file(line);
        fs_test::settle();
        EXPECT_EQ(st->open_count, 1) << "and its release does not close it again";
        EXPECT_FALSE(IS_ERR_OR_NULL(st->poller));
        w.clear();
        EXPECT_EQ(write_k(cons, "still here"), 10);
        EXPECT_EQ(w.host, "still here");
        close_file(cons);
        fs_test::settle();
        EXPECT_EQ(st->open_count, 0);
        EXPECT_TRUE(IS_ERR(st->poller));
    });
}

// The terminal core closes a line whose open failed: that close is not counted off, so the next
// open still starts the receive thread.
TEST_F(usbgecko, a_failed_open_leaves_the_next_open_its_receive_thread)
{
    gecko_world w(0);
    fs_test::run([&] {
        w.drivers_up();
        w.controller_up();
        node_dir nodes;
        dentry *d = nodes.mknod("usbgeckocon0", MKDEV(4, 64));
        ASSERT_FALSE(IS_ERR(d));
        ug_slot *st = &ug_slots[0];
        bool thread_failed = false;
        for (int n = 1; n < 60 && !thread_failed; n++) {
            hosted_alloc_faults.fail_kmalloc_after = n;
            struct file *f = nodes.open(d);
            hosted_alloc_faults.fail_kmalloc_after = 0;
            if (IS_ERR(f)) {
                // Failed where the poller is made: the slot records the error.
                thread_failed = PTR_ERR(f) == -ENOMEM && IS_ERR(st->poller) && PTR_ERR(st->poller) != -EINVAL;
                EXPECT_EQ(st->open_count, 0) << n;
                continue;
            }
            close_file(f);
            fs_test::settle();
        }
        ASSERT_TRUE(thread_failed) << "no allocation of the open made the receive thread fail";
        struct file *f = nodes.open(d);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(st->open_count, 1);
        ASSERT_FALSE(IS_ERR_OR_NULL(st->poller));
        EXPECT_STREQ(st->poller->comm, "kugtty");
        close_file(f);
        EXPECT_EQ(st->open_count, 0);
    });
}

TEST_F(usbgecko, after_removal_writes_give_enodev_and_the_console_and_line_are_gone)
{
    gecko_world w(0);
    fs_test::run([&] {
        w.drivers_up();
        w.controller_up();
        node_dir nodes;
        struct file *f = open_line(nodes, 0);
        ASSERT_FALSE(IS_ERR(f));
        test_log::clear();
        platform_device_unregister(w.pdev);
        std::string log = test_log::text();
        EXPECT_NE(log.find("removing device on channel 0, device 0"), std::string::npos) << log;
        EXPECT_NE(log.find("adapter removed while in use!"), std::string::npos) << log;
        EXPECT_NE(log.find("USB Gecko removed from memcard slot-A"), std::string::npos) << log;
        EXPECT_FALSE(console_registered("usbgecko", 0));
        EXPECT_EQ(ug_tty_ports[0], nullptr);
        EXPECT_EQ(ug_slots[0].spi, nullptr);
        // The terminal driver stays.
        EXPECT_NE(ug_tty_driver, nullptr);
        EXPECT_EQ(write_k(f, "x"), -ENODEV);
        w.clear();
        ug_console_write(&ug_consoles[0], "x", 1);
        EXPECT_EQ(w.rec.commands(), "");
        close_file(f);
    });
}

// With every allocation of the first probe made to fail in turn, a probe that fails leaves no
// console and no line registered; one that could not make its terminal driver returns -ENOMEM
// and frees what it took; the first probe that gets through registers them all.
TEST_F(usbgecko, a_first_probe_that_cannot_make_its_terminal_driver_registers_nothing)
{
    gecko_world w(0);
    fs_test::run([&] {
        w.drivers_up(false);
        w.controller_up();
        auto *host = static_cast<exi_host *>(platform_get_drvdata(w.pdev));
        spi_device *spi = host->channels[0].devs[0];
        ASSERT_NE(spi, nullptr);
        int driver_failures = 0;
        int ret = -1;
        for (int n = 1; n < 100 && ret; n++) {
            long live = hosted_alloc_faults.live_kmalloc;
            hosted_alloc_faults.fail_kmalloc_after = n;
            ret = ug_probe(spi);
            hosted_alloc_faults.fail_kmalloc_after = 0;
            if (!ret)
                break;
            EXPECT_LT(ret, 0) << n;
            EXPECT_FALSE(console_registered("usbgecko", 0)) << n;
            EXPECT_EQ(ug_tty_ports[0], nullptr) << n;
            EXPECT_EQ(ug_slots[0].spi, nullptr) << n;
            if (!ug_tty_driver) {
                // No terminal driver: -ENOMEM, and everything the probe took is given back.
                driver_failures++;
                EXPECT_EQ(ret, -ENOMEM) << n;
                EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << n;
            }
        }
        ASSERT_EQ(ret, 0);
        EXPECT_GT(driver_failures, 0);
        EXPECT_TRUE(console_registered("usbgecko", 0));
        EXPECT_NE(ug_tty_ports[0], nullptr);
        ug_remove(spi);
    });
}

} // namespace
