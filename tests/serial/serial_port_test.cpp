// The serial core over the test UART (tests/shared/test_uart.h) on a platform device: port
// registration with its report line, the controller and port devices of the serial-base bus,
// start-up failures with and without privilege, the speeds the driver is asked for, the
// transmit page, loop-back through n_tty, flow and modem control, the serial-information pair,
// the serial ioctls with RS485 and ISO 7816, the per-line attributes through sysfs, the
// /proc/tty/driver table, suspend and resume, a failed terminal-device registration taken back,
// and the bus's device names, numbers and property reading.
#include <tests/tty/tty_line_env.h>

#include <tests/shared/sysfs_vfs.h>
#include <tests/shared/test_uart.h>

#include "fs/proc/internal.h"

#include <tests/shared/test_kthread.h>
#include <vorel/delay.h>
#include <vorel/property.h>
#include <vorel/task_work.h>
#include <vorel/workqueue.h>

using namespace vorel;
using namespace vorel::test_uart;
using namespace tty_test;

namespace {

// Base of the first port's 256-byte register window. Tests place further ports at MMIO + 0x100, +
// 0x200 and so on, so that their windows do not overlap this one.
constexpr u32 MMIO = 0x0d810000;
constexpr unsigned TIOCGSERIAL = 0x541E, TIOCSSERIAL = 0x541F, TIOCGICOUNT = 0x545D, TIOCMBIS = 0x5416,
                   TIOCMGET = 0x5415, TIOCSERCONFIG = 0x5453, TIOCSERGETLSR = 0x5459, TIOCGRS485 = 0x542E,
                   TIOCSRS485 = 0x542F, TIOCGISO7816 = 0x40285442, TIOCSISO7816 = 0xC0285443;

// Runs body at once on the calling task with a copy of its credentials whose effective
// capabilities are empty; the other credential fields, such as the user id, stay as they were. A
// check made inside body therefore sees a caller without privilege even on a file that an
// administrator opened.
template <typename F> void unprivileged(F body)
{
    // The copy lives in this stack frame, so current->cred must point back to the saved record
    // before the function returns. A failing ASSERT inside body leaves only the lambda, and the
    // restore below still runs.
    cred c = *current_cred();
    c.cap_effective = 0;
    const cred *saved = current->cred;
    current->cred = &c;
    body();
    current->cred = saved;
}

// A user address with nothing mapped behind it, passed as an ioctl argument where -EFAULT is
// expected.
unsigned long ubad() { return reinterpret_cast<unsigned long>(test_user::unmapped()); }

// Brings up what the tests stand on: the test kernel, the tty core and the serial-base bus. SetUp
// runs before each test, but the bus is started only once in the process.
struct serial : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] {
            core_up();
            // The function-local static makes serial_base_init() run at the first test only; later
            // tests check the stored result again. A test that takes the bus down must therefore
            // bring it back up itself, because nothing here would do it.
            static int base = serial_base_init();
            ASSERT_EQ(base, 0);
        });
    }
};

// The test UART's drivers, one platform device "test-uart.ID" with its registers and interrupt,
// and the line's node.
struct uart_world {
    int irq = -1;
    // Stays null when a constructor step throws or has not run yet; the destructor tests it before
    // unregistering.
    platform_device *pdev = nullptr;
    // Borrowed from the driver's probed table; the driver's teardown ends its life, so it must not
    // be used after the world is destroyed.
    tu_port *p = nullptr;
    // Held by pointer so that the destructor can drop the device nodes at a chosen moment, before
    // the platform device goes, instead of after its own body has finished.
    std::unique_ptr<node_dir> nodes;
    dentry *node = nullptr;

    // The order matters. The log is cleared first so that the registration report can be found in
    // it, the interrupt number exists before the resources name it, and the driver is up before
    // the device, so that registering the device probes it and fills probed[0].
    explicit uart_world(const property_entry *props = nullptr)
    {
        test_log::clear();
        // Asks for a number from 100 up. Tests compare against the number actually given, since it
        // can differ from run to run.
        irq = alloc_irq(100);
        EXPECT_GE(irq, 100);
        EXPECT_EQ(driver_up(), 0);
        pdev = add_device(0, MMIO, props);
        p = probed[0];
        EXPECT_NE(p, nullptr);
        nodes = std::make_unique<node_dir>();
        node = nodes->mknod("ttyTU0", MKDEV(unsigned(MAJOR_NR), unsigned(MINOR_FIRST)));
    }
    // Registers "test-uart.ID" with two resources, the registers and the interrupt. The world's
    // single interrupt number is used whatever the id is. A failed registration is reported, but
    // the error pointer is still returned.
    platform_device *add_device(int id, u32 base, const property_entry *props)
    {
        resource res[2] = {};
        // A resource's end is inclusive: base to base + 0xff is 0x100 bytes.
        res[0] = {base, base + 0xff, "regs", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
        res[1] = {resource_size_t(irq), resource_size_t(irq), "irq", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr};
        platform_device_info info = {};
        info.name = "test-uart";
        info.id = id;
        info.res = res;
        info.num_res = 2;
        info.properties = props;
        platform_device *d = platform_device_register_full(&info);
        EXPECT_FALSE(IS_ERR(d));
        return d;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier and makes a read with no data return at
    // once; O_NOCTTY keeps the line from becoming the test task's controlling terminal. The caller
    // closes the file, or checks for an error pointer.
    struct file *open(int flags = O_RDWR | O_NOCTTY | O_NONBLOCK) { return nodes->open(node, flags); }
    // Takes things down in the reverse of their dependence: queued tty work first, as it may still
    // refer to the port, then the nodes, the device (which detaches the port) and the driver. The
    // interrupt descriptor goes last because the port used it until then.
    ~uart_world()
    {
        flush_workqueue(system_wq);
        nodes.reset();
        if (pdev)
            platform_device_unregister(pdev);
        driver_down();
        irq_free_desc(unsigned(irq));
    }
};

// Makes the line pass bytes through unchanged. ECHO has to go for the loop-back tests in
// particular: an echoed character would be transmitted, received and echoed again. OPOST and ICRNL
// would alter newlines and carriage returns, and IXON would swallow the STOP and START characters.
void make_raw(struct file *f)
{
    // A failing ASSERT here returns from this helper only; the calling test goes on with the
    // failure recorded.
    ktermios t{};
    ASSERT_EQ(uioctl(f, TCGETS, &t, sizeof t), 0);
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    // With ICANON off, a read is satisfied by a single byte rather than by a finished line.
    t.c_cc[VMIN] = 1;
    ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
}

// Folds errors into the returned text: a failed open gives "<open -2>" for errno 2, a failed read
// gives "<-5>" for errno 5. Callers test for absence with the prefix "<open" and for a readable
// file by the lack of any "<".
std::string sysfs_text(const std::string &p)
{
    struct file *f = sysfs_open(p.c_str(), O_RDONLY);
    if (IS_ERR(f))
        return "<open " + std::to_string(PTR_ERR(f)) + ">";
    char buf[128];
    // One read of at most 128 bytes; a longer attribute is cut there, which is enough for the
    // values compared here.
    vorel::ssize_t n = sysfs_read(f, buf, sizeof buf);
    sysfs_close(f);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, size_t(n));
}

// Returns the number of bytes accepted or a negative errno, whether the open or the write failed.
// The text is sent without a newline or a terminating zero, so storing "0" successfully yields 1.
vorel::ssize_t sysfs_put(const std::string &p, const std::string &text)
{
    struct file *f = sysfs_open(p.c_str(), O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    vorel::ssize_t n = sysfs_write(f, text.data(), text.size());
    sysfs_close(f);
    return n;
}

// Reads a whole proc file, its path given relative to the root of the proc mount. Failure to mount
// or open comes back as text in angle brackets, which then shows up in the caller's comparison.
std::string proc_text(const char *rel)
{
    // One private kernel mount, made on the first call and reused by later ones. A failed mount is
    // remembered too, so each later call returns "<mount>".
    static vfsmount *mnt = kern_mount(&proc_fs_type);
    if (IS_ERR(mnt))
        return "<mount>";
    path root = {mnt, mnt->mnt_root};
    struct file *f = file_open_root(&root, rel, O_RDONLY, 0);
    if (IS_ERR(f))
        return "<open " + std::to_string(PTR_ERR(f)) + ">";
    std::string text;
    char buf[512];
    loff_t pos = 0;
    // kernel_read() advances pos, and a table longer than 512 bytes is collected in pieces. A read
    // error ends the loop just as the end of the file does, so the caller sees a shortened text.
    for (;;) {
        vorel::ssize_t n = kernel_read(f, buf, sizeof buf, &pos);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close_file(f);
    return text;
}

// Any error from the open counts as absence, whatever its errno. It serves directories as well as
// attribute files, because nothing is read.
bool sysfs_exists(const char *p)
{
    struct file *f = sysfs_open(p, O_RDONLY);
    if (IS_ERR(f))
        return false;
    sysfs_close(f);
    return true;
}

// Searches the log text gathered since the last test_log::clear(). Clear the log before the step
// under test when an earlier step could have printed the same words.
bool logged(const std::string &part) { return test_log::plain().find(part) != std::string::npos; }

} // namespace

// Registration reports the port, makes the controller and port devices and the terminal device;
// lines beyond the driver's and occupied lines are refused; removal takes everything away.
TEST_F(serial, registration_report_devices_and_removal)
{
    fs_test::run([] {
        {
            // The inner block ends the world's life at its closing brace, so the checks after it
            // look at sysfs with the device and the driver already removed.
            uart_world w;
            // The interrupt number is known only at run time, hence the formatted text. The
            // base_baud of 115200 is the 1843200 Hz clock divided by 16.
            char want[160];
            std::snprintf(want, sizeof want,
                          "test-uart.0: ttyTU0 at MMIO 0xd810000 (irq = %d, base_baud = 115200) is a TESTUART\n", w.irq);
            EXPECT_TRUE(logged(want)) << test_log::plain();
            EXPECT_EQ(w.p->port.type, PORT_TESTUART);
            EXPECT_STREQ(w.p->port.name, "ttyTU0");
            EXPECT_EQ(w.p->port.minor, unsigned(MINOR_FIRST));
            EXPECT_FALSE(w.p->port.flags & UPF_DEAD);
            EXPECT_TRUE(w.p->port.flags & UPF_SHARE_IRQ) << "set by the property reading";
            // Registration powers the port on to set its lines, then off.
            EXPECT_EQ(w.p->m.pm_state, UART_PM_STATE_OFF);
            // Names on the bus read parent:controller for the controller device and
            // parent:controller.port for the port device, so the first port of controller 0 is
            // "test-uart.0:0.0".
            EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:0/uevent").find("<"), std::string::npos);
            EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:0.0/uevent").find("<"), std::string::npos);
            // 204 is the driver's major number and 64 the minor of its first line.
            EXPECT_EQ(sysfs_text("class/tty/ttyTU0/dev"), "204:64\n");

            // Both records are on the stack and need no removal, because neither registration
            // succeeds and nothing may keep a pointer to them.
            tu_port extra, beyond;
            init_port(&extra, &w.pdev->dev, MMIO + 0x100, 0);
            // NR_LINES is one past the last valid index: with 4 lines, the indexes run from 0 to
            // 3.
            init_port(&beyond, &w.pdev->dev, MMIO + 0x200, NR_LINES);
            EXPECT_EQ(uart_add_one_port(&tu_driver, &extra.port), -EINVAL) << "line 0 is taken";
            EXPECT_EQ(uart_add_one_port(&tu_driver, &beyond.port), -EINVAL) << "no line 4";
            // The refused port must leave no second port device behind, and the next check shows
            // that the refusal did not disturb the one already there.
            EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:0.1/uevent").substr(0, 5), "<open");
            EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:0.0/uevent").find("<"), std::string::npos);
        }
        // Removal with the driver: the devices and the line are gone.
        EXPECT_EQ(sysfs_text("class/tty/ttyTU0/dev").substr(0, 5), "<open");
        EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:0/uevent").substr(0, 5), "<open");
        EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:0.0/uevent").substr(0, 5), "<open");
    });
}

// A failing start-up: an administrator's open succeeds with the I/O-error flag (and the port can
// be reconfigured), another caller's open fails with the driver's error.
TEST_F(serial, failed_start_up_with_and_without_privilege)
{
    fs_test::run([] {
        uart_world w;
        // The model's start-up hook returns this value from now on, so the opens below reach the
        // driver and fail there.
        w.p->m.startup_result = -EIO;
        // The open returns an error pointer here, so there is no file to close.
        unprivileged([&] { EXPECT_EQ(PTR_ERR(w.open()), -EIO); });
        struct file *f = w.open();
        ASSERT_FALSE(IS_ERR(f));
        tty_struct *tty = file_tty(f);
        // The flag marks a line that is open without working hardware. The write that follows is
        // refused because of it, before any byte reaches the port.
        EXPECT_TRUE(test_bit(TTY_IO_ERROR, &tty->flags));
        EXPECT_EQ(write_k(f, "x"), -EIO);
        // Reconfigured once the hardware starts: the line works.
        w.p->m.startup_result = 0;
        // TIOCSERCONFIG has the port configured and started afresh; with start-up succeeding this
        // time, the I/O-error flag is cleared on the file that is already open.
        EXPECT_EQ(kioctl(f, TIOCSERCONFIG, 0), 0);
        EXPECT_FALSE(test_bit(TTY_IO_ERROR, &tty->flags));
        // Privilege is judged when the ioctl is made and not when the file was opened: f came from
        // a privileged open and is still refused.
        unprivileged([&] { EXPECT_EQ(kioctl(f, TIOCSERCONFIG, 0), -EPERM); });
        EXPECT_EQ(write_k(f, "x"), 1);
        close_file(f);
    });
}

// The speeds the driver is given: the 38400 aliases of the speed flags, B0 as 9600 with the
// modem lines dropped and raised again, the divisor written to the registers.
TEST_F(serial, speeds_reach_the_driver)
{
    fs_test::run([] {
        uart_world w;
        struct file *f = w.open();
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(w.p->m.last_baud, 9600u) << "the driver's starting settings";
        // The divisor is the clock over 16 times the speed: 1843200 / (16 * 9600) = 12.
        EXPECT_EQ(w.p->m.dll, 12);
        // dll 0: above the clock's 115200, so the old speed (9600) is kept.
        struct row {
            // Speed flags change the meaning of the 38400 setting (0xf) only. The divisors follow
            // from the clock: 115200 / 38400 = 3, 115200 / 57600 = 2 and 115200 / 115200 = 1.
            upf_t flags;
            u32 cbaud;
            unsigned baud;
            u8 dll;
        } rows[] = {
            {0, 0xf, 38400, 3}, {UPF_SPD_HI, 0xf, 57600, 2}, {UPF_SPD_VHI, 0xf, 115200, 1}, {UPF_SPD_WARP, 0xf, 0, 0},
        };
        for (const row &r : rows) {
            // The flags are set directly on the port, which the core does not notice by itself;
            // they take effect at the next change of the settings.
            w.p->port.flags = (w.p->port.flags & ~UPF_SPD_MASK) | r.flags;
            ktermios t{};
            ASSERT_EQ(uioctl(f, TCGETS, &t, sizeof t), 0);
            t.c_cflag = (t.c_cflag & ~CBAUD) | 0xd; // B9600 first: every row is a change
            // This call also makes 9600 the old setting for the next one, which is the speed the
            // core falls back to in the WARP row.
            ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
            t.c_cflag = (t.c_cflag & ~CBAUD) | r.cbaud;
            ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
            // A row with dll 0 expects the fallback: 460800 is above the limit of 115200, so the
            // driver is asked for 9600.
            EXPECT_EQ(w.p->m.last_baud, r.dll ? r.baud : 9600u) << r.flags;
            if (r.dll)
                EXPECT_EQ(w.p->m.dll, r.dll) << r.flags;
        }
        // Without this the alias would stay in force for each later 38400 setting of this test.
        w.p->port.flags &= ~UPF_SPD_MASK;
        // With a clock fast enough, 38400 with flags 0x1010 is 460800.
        w.p->port.uartclk = 16 * 921600;
        w.p->port.flags |= UPF_SPD_WARP;
        {
            ktermios t{};
            ASSERT_EQ(uioctl(f, TCGETS, &t, sizeof t), 0);
            t.c_cflag = (t.c_cflag & ~CBAUD) | 0xd;
            ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
            t.c_cflag = (t.c_cflag & ~CBAUD) | 0xf;
            ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
            EXPECT_EQ(w.p->m.last_baud, 460800u);
            // The clock of 16 * 921600 Hz allows speeds up to 921600, so 460800 now fits, with
            // divisor 921600 / 460800 = 2.
            EXPECT_EQ(w.p->m.dll, 2);
        }
        w.p->port.flags &= ~UPF_SPD_MASK;
        // The normal clock must be back before the B0 steps, which run the line at 9600 again.
        w.p->port.uartclk = UARTCLK;

        // B0 hangs up the modem lines; leaving it raises them again.
        int bits = TIOCM_DTR | TIOCM_RTS;
        // Raises both lines first, so that the zeros found after B0 come from the hang-up and not
        // from lines that were never up.
        ASSERT_EQ(uioctl_int(f, TIOCMBIS, &bits), 0);
        ktermios t{};
        ASSERT_EQ(uioctl(f, TCGETS, &t, sizeof t), 0);
        // A CBAUD field of zero is B0.
        t.c_cflag &= ~CBAUD;
        ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
        EXPECT_EQ(w.p->m.last_baud, 9600u) << "B0 runs at 9600";
        // Both views are checked: mctrl is what the core remembers, mcr is what the driver wrote
        // to the register.
        EXPECT_EQ(w.p->port.mctrl & (TIOCM_DTR | TIOCM_RTS), 0u);
        EXPECT_EQ(w.p->m.mcr & (MCR_DTR | MCR_RTS), 0);
        t.c_cflag |= 0xd;
        ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
        // No TIOCMBIS comes in between: the change from B0 to a real speed raises DTR and RTS by
        // itself.
        EXPECT_EQ(w.p->m.mcr & (MCR_DTR | MCR_RTS), MCR_DTR | MCR_RTS);
        // 8N1 at 9600: 10 bits of 104166.67 us.
        EXPECT_EQ(w.p->port.frame_time, 1041667u);
        close_file(f);
    });
}

// The transmit page takes 4096 of 5000 bytes; loop-back carries 64 bytes through the
// transmitter, the receiver interrupt and n_tty back to the reader, counted both ways.
TEST_F(serial, transmit_page_and_loop_back)
{
    fs_test::run([] {
        uart_world w;
        struct file *f = w.open();
        ASSERT_FALSE(IS_ERR(f));
        tty_struct *tty = file_tty(f);
        EXPECT_EQ(tty->ops->write_room(tty), 4096u);

        // Holds the model's transmitter: it still takes characters into its FIFO but sends none,
        // so the amounts left in the page can be predicted.
        w.p->m.hold_tx = true;
        std::string big(5000, 'z');
        // A short count is the normal answer when the page fills up; the last 904 of the 5000
        // bytes are not taken and the caller would have to send them again.
        EXPECT_EQ(tty->ops->write(tty, reinterpret_cast<const u8 *>(big.data()), big.size()), 4096);
        // The transmitter's FIFO took 16 of them.
        EXPECT_EQ(tty->ops->chars_in_buffer(tty), 4096u - FIFO);
        EXPECT_EQ(tty->ops->put_char(tty, 'y'), 1);
        // Starts at a value the ioctl does not produce, so that a call that stored nothing could
        // not pass for the expected 0.
        u32 lsr = 99;
        EXPECT_EQ(uioctl(f, TIOCSERGETLSR, &lsr, sizeof lsr), 0);
        EXPECT_EQ(lsr, 0u) << "characters still to go";
        EXPECT_EQ(kioctl(f, TIOCSERGETLSR, ubad()), -EFAULT);
        // Throws away what is waiting in the page without sending it.
        tty->ops->flush_buffer(tty);
        EXPECT_EQ(tty->ops->chars_in_buffer(tty), 0u);
        w.p->m.hold_tx = false;
        // The model's own counts are reset by hand: tx_n at 0 makes its FIFO read as empty, which
        // TIOCSER_TEMT needs besides an empty page, and wire_n at 0 forgets what was recorded as
        // sent.
        w.p->m.tx_n = 0;
        w.p->m.wire_n = 0;
        EXPECT_EQ(uioctl(f, TIOCSERGETLSR, &lsr, sizeof lsr), 0);
        EXPECT_EQ(lsr, TIOCSER_TEMT);

        // Needed before loop-back is switched on, or the received characters would be echoed into
        // the transmitter again and spoil the counts.
        make_raw(f);
        int loop = TIOCM_LOOP;
        ASSERT_EQ(uioctl_int(f, TIOCMBIS, &loop), 0);
        // The counters run from the port's start and already include the characters of the first
        // half, so only the differences between before and after are compared.
        serial_icounter_struct before{};
        ASSERT_EQ(uioctl(f, TIOCGICOUNT, &before, sizeof before), 0);
        std::string sent;
        // The characters run from '!' (33) to '`' (96): all printable and all different, so that a
        // lost, doubled or swapped one shows in the comparison.
        for (int i = 0; i < 64; i++)
            sent.push_back(char('!' + i));
        EXPECT_EQ(write_k(f, sent), 64);
        // Runs the driver's interrupt handler by hand, which moves the looped characters from the
        // receiver into the tty buffer.
        raise(unsigned(w.irq));
        // From the tty buffer the characters reach n_tty through queued work. It has to finish
        // before the read, as the file is non-blocking and would otherwise find nothing.
        tty_buffer_flush_work(tty->port);
        // Asks for more than was sent, so that surplus characters would show too.
        EXPECT_EQ(read_k(f, 128), sent);
        serial_icounter_struct after{};
        ASSERT_EQ(uioctl(f, TIOCGICOUNT, &after, sizeof after), 0);
        EXPECT_EQ(after.tx - before.tx, 64);
        EXPECT_EQ(after.rx - before.rx, 64);
        EXPECT_EQ(w.p->m.wire_n, 0u) << "nothing left on the line in loop-back";

        // Loop-back also reads RTS back as CTS and DTR as DSR.
        int bits = TIOCM_RTS | TIOCM_DTR;
        // TIOCMBIS adds bits and leaves the others alone, so the loop-back set earlier stays on.
        ASSERT_EQ(uioctl_int(f, TIOCMBIS, &bits), 0);
        int got = 0;
        ASSERT_EQ(uioctl_int(f, TIOCMGET, &got), 0);
        EXPECT_EQ(got & (TIOCM_CTS | TIOCM_DSR | TIOCM_RTS | TIOCM_DTR),
                  int(TIOCM_CTS | TIOCM_DSR | TIOCM_RTS | TIOCM_DTR));
        close_file(f);
        EXPECT_EQ(w.p->m.shutdowns, 1);
        EXPECT_EQ(w.p->m.pm_state, UART_PM_STATE_OFF) << "off after the last close";
    });
}

// Flow control: with CRTSCTS and no automatic RTS in the driver, throttling drops RTS and
// unthrottling raises it; with IXOFF the STOP and START characters go out ahead of the data.
TEST_F(serial, throttling_drops_rts_or_sends_stop)
{
    fs_test::run([] {
        uart_world w;
        struct file *f = w.open();
        ASSERT_FALSE(IS_ERR(f));
        tty_struct *tty = file_tty(f);
        int bits = TIOCM_RTS | TIOCM_DTR;
        // RTS must be up before the throttling, otherwise its fall could not be seen.
        ASSERT_EQ(uioctl_int(f, TIOCMBIS, &bits), 0);
        ktermios t{};
        ASSERT_EQ(uioctl(f, TCGETS, &t, sizeof t), 0);
        t.c_cflag |= CRTSCTS;
        ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
        EXPECT_TRUE(w.p->port.status & UPSTAT_CTS_ENABLE);
        // Called straight through the tty operations, standing in for the line discipline, which
        // does this when its buffer fills.
        tty->ops->throttle(tty);
        EXPECT_EQ(w.p->port.mctrl & TIOCM_RTS, 0u);
        EXPECT_EQ(w.p->m.mcr & MCR_RTS, 0);
        // Throttling touches RTS alone; DTR tells the other end that the terminal is still there.
        EXPECT_EQ(w.p->m.mcr & MCR_DTR, MCR_DTR);
        tty->ops->unthrottle(tty);
        EXPECT_EQ(w.p->m.mcr & MCR_RTS, MCR_RTS);

        t.c_cflag &= ~CRTSCTS;
        t.c_iflag |= IXOFF;
        ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
        // Clears the record of sent characters, so that the two control characters are the only
        // ones counted below.
        w.p->m.wire_n = 0;
        tty->ops->throttle(tty);
        tty->ops->unthrottle(tty);
        ASSERT_EQ(w.p->m.wire_n, 2u);
        // The expected characters come from the line's own settings, because VSTOP and VSTART can
        // be changed by the user.
        EXPECT_EQ(w.p->m.wire[0], t.c_cc[VSTOP]);
        EXPECT_EQ(w.p->m.wire[1], t.c_cc[VSTART]);
        EXPECT_EQ(w.p->m.mcr & MCR_RTS, MCR_RTS) << "RTS untouched without CRTSCTS";

        // CTS flow control in software: CTS falling stops the transmitter, rising restarts it.
        t.c_iflag &= ~IXOFF;
        t.c_cflag |= CRTSCTS;
        ASSERT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
        unsigned long flags;
        // The core expects its CTS handler to be called with the port lock held and interrupts
        // off, as from a driver's interrupt handler.
        uart_port_lock_irqsave(&w.p->port, &flags);
        uart_handle_cts_change(&w.p->port, false);
        uart_port_unlock_irqrestore(&w.p->port, flags);
        EXPECT_TRUE(w.p->port.hw_stopped);
        w.p->m.wire_n = 0;
        // The write is accepted in full, since CTS stops only the transmitter and not the filling
        // of the page.
        EXPECT_EQ(write_k(f, "ab"), 2);
        EXPECT_EQ(w.p->m.wire_n, 0u) << "held by CTS";
        uart_port_lock_irqsave(&w.p->port, &flags);
        // The rising edge restarts the transmitter from inside this call, so the two waiting
        // characters are already on the wire when the lock is released.
        uart_handle_cts_change(&w.p->port, true);
        uart_port_unlock_irqrestore(&w.p->port, flags);
        EXPECT_FALSE(w.p->port.hw_stopped);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(w.p->m.wire), w.p->m.wire_n), "ab");
        close_file(f);
    });
}

// TIOCGSERIAL shows the port; TIOCSSERIAL lets a user change only the user flags and divisor,
// refuses an administrator's bad values, and restores the old addresses when the new ones
// cannot be had.
TEST_F(serial, serial_information_pair)
{
    fs_test::run([] {
        uart_world w;
        struct file *f = w.open();
        ASSERT_FALSE(IS_ERR(f));
        // The record read here is the baseline: the steps below change one or a few fields of a
        // copy of it, so a refusal can be traced to that change.
        serial_struct ss{};
        ASSERT_EQ(uioctl(f, TIOCGSERIAL, &ss, sizeof ss), 0);
        EXPECT_EQ(ss.type, int(PORT_TESTUART));
        EXPECT_EQ(ss.line, 0);
        EXPECT_EQ(ss.irq, w.irq);
        EXPECT_EQ(ss.xmit_fifo_size, 16);
        EXPECT_EQ(ss.baud_base, 115200);
        EXPECT_EQ(ss.io_type, UPIO_MEM);
        EXPECT_EQ(ss.iomem_base, MMIO);
        EXPECT_EQ(ss.flags, int(UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ));
        // The record counts in hundredths of a second: 50 is 500 ms and 3000 is 30 s, while the
        // port itself keeps milliseconds.
        EXPECT_EQ(ss.close_delay, 50) << "half a second in hundredths";
        EXPECT_EQ(ss.closing_wait, 3000);
        EXPECT_EQ(kioctl(f, TIOCGSERIAL, ubad()), -EFAULT);
        EXPECT_EQ(kioctl(f, TIOCSSERIAL, ubad()), -EFAULT);

        unprivileged([&] {
            serial_struct u = ss;
            // Low latency is one of the flags an ordinary user may change, so this call succeeds
            // although the whole record is handed over.
            u.flags |= int(UPF_LOW_LATENCY);
            EXPECT_EQ(uioctl(f, TIOCSSERIAL, &u, sizeof u), 0);
            u.irq = ss.irq + 1;
            EXPECT_EQ(uioctl(f, TIOCSSERIAL, &u, sizeof u), -EPERM);
            // Each refused change starts from the baseline again, so that the change refused
            // before it cannot be the cause of the next error.
            u = ss;
            u.close_delay = 7;
            EXPECT_EQ(uioctl(f, TIOCSSERIAL, &u, sizeof u), -EPERM);
            u = ss;
            // Skipping the test is a flag outside the user's set, and trying to change it is
            // refused rather than ignored.
            u.flags |= int(UPF_SKIP_TEST);
            EXPECT_EQ(uioctl(f, TIOCSSERIAL, &u, sizeof u), -EPERM);
        });
        EXPECT_TRUE(w.p->port.flags & UPF_LOW_LATENCY);
        EXPECT_EQ(w.p->port.irq, unsigned(w.irq));

        // Each entry spoils one field of the baseline. The lambdas capture nothing, so they
        // convert to the plain function pointer in change.
        struct bad {
            const char *what;
            void (*change)(serial_struct *);
            long want;
        } bads[] = {
            {"baud_base 0", [](serial_struct *s) { s->baud_base = 0; }, -EINVAL},
            {"baud_base below 9600", [](serial_struct *s) { s->baud_base = 4800; }, -EINVAL},
            {"negative irq", [](serial_struct *s) { s->irq = -1; }, -EINVAL},
            {"irq beyond the table", [](serial_struct *s) { s->irq = 1 << 20; }, -EINVAL},
            {"a type the driver refuses", [](serial_struct *s) { s->type = 5; }, -EINVAL},
        };
        for (const bad &b : bads) {
            serial_struct s = ss;
            b.change(&s);
            EXPECT_EQ(uioctl(f, TIOCSSERIAL, &s, sizeof s), b.want) << b.what;
            // A refused record must leave the port as it was, so the clock and interrupt are
            // compared after each entry and not just at the end.
            EXPECT_EQ(w.p->port.uartclk, UARTCLK) << b.what;
            EXPECT_EQ(w.p->port.irq, unsigned(w.irq)) << b.what;
        }
        // A second user keeps the hardware from changing.
        struct file *g = w.open();
        ASSERT_FALSE(IS_ERR(g));
        {
            serial_struct s = ss;
            // A new address means shutting the port down and starting it again, which is not done
            // under another open file.
            s.iomem_base = MMIO + 0x1000;
            EXPECT_EQ(uioctl(f, TIOCSSERIAL, &s, sizeof s), -EBUSY);
        }
        // The second user must be gone before the next step: that step expects -EBUSY as well, and
        // the user count would give the same error without reaching the claim of the addresses.
        close_file(g);
        // New addresses that cannot be claimed: the old ones come back, claimed again.
        w.p->m.request_result = -EBUSY;
        {
            serial_struct s = ss;
            s.iomem_base = MMIO + 0x1000;
            EXPECT_EQ(uioctl(f, TIOCSSERIAL, &s, sizeof s), -EBUSY);
            EXPECT_EQ(w.p->port.mapbase, MMIO);
            // Type 0 is an unknown port: it holds no claimed addresses and works again only after
            // a successful configuration.
            EXPECT_EQ(w.p->port.type, 0u) << "the old addresses could not be claimed either";
        }
        // Claims succeed again from here on, and the next record carries the type from the
        // baseline as well as the new address.
        w.p->m.request_result = 0;
        {
            serial_struct s = ss;
            s.iomem_base = MMIO + 0x1000;
            s.baud_base = 230400;
            s.close_delay = 100;
            EXPECT_EQ(uioctl(f, TIOCSSERIAL, &s, sizeof s), 0);
            EXPECT_EQ(w.p->port.mapbase, MMIO + 0x1000);
            EXPECT_EQ(w.p->port.type, PORT_TESTUART);
            EXPECT_TRUE(w.p->m.requested);
            // baud_base is the clock divided by 16, so 230400 is stored as a clock of 3686400 Hz.
            EXPECT_EQ(w.p->port.uartclk, 230400u * 16);
            // 100 hundredths of a second are stored as 1000 ms.
            EXPECT_EQ(w.p->port.state->port.close_delay, 1000u);
            EXPECT_TRUE(tty_port_initialized(&w.p->port.state->port)) << "started again";
        }
        close_file(f);
    });
}

// RS485 and ISO 7816 through the ioctls: checks, sanitising, the driver's hook and its refusal.
TEST_F(serial, rs485_and_iso7816_records)
{
    fs_test::run([] {
        uart_world w;
        struct file *f = w.open();
        ASSERT_FALSE(IS_ERR(f));
        // An empty record is enough: the port has no RS485 set-up yet, and the refusal comes
        // before the contents matter.
        serial_rs485 r{};
        EXPECT_EQ(uioctl(f, TIOCSRS485, &r, sizeof r), -ENOTTY) << "no RS485 on this port";
        serial_iso7816 iso{};
        EXPECT_EQ(uioctl(f, TIOCSISO7816, &iso, sizeof iso), -ENOTTY);

        // The hook and the supported set are installed on a port that is already registered and
        // open; the ioctls look at them on each call.
        w.p->port.rs485_config = tu_rs485_config;
        w.p->port.rs485_supported = {};
        // The port can do RS485 with either RTS polarity. Bits outside this set are refused, or
        // dropped if they are among the older flags.
        w.p->port.rs485_supported.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
        // In the supported record a non-zero delay means "this delay can be set" and not a length.
        // The after-send delay is left at 0, so a caller's value for it is turned into 0.
        w.p->port.rs485_supported.delay_rts_before_send = 1;
        // flags, before, after and addr_recv go in; the want fields are what TIOCGRS485 must
        // report afterwards. Bit 0x1 is enabled, 0x2 RTS on send and 0x4 RTS after send. Both 0x1
        // and 0x7 become 0x3: with neither or both polarities given, RTS on send is chosen.
        struct row {
            const char *what;
            u32 flags, before, after;
            u8 addr_recv;
            long want;
            u32 want_flags, want_before, want_after;
        } rows[] = {
            {"RTS on send chosen", 0x1, 0, 0, 0, 0, 0x3, 0, 0},
            {"both RTS settings", 0x7, 0, 0, 0, 0, 0x3, 0, 0},
            {"before-send delay clamped", 0x3, 250, 0, 0, 0, 0x3, 100, 0},
            {"after-send delay unsupported", 0x5, 0, 30, 0, 0, 0x5, 0, 0},
            {"legacy flag accepted, then masked", 0x11, 0, 0, 0, 0, 0x3, 0, 0},
            {"unsupported flag", 0x401, 0, 0, 0, -EINVAL, 0x5, 0, 0},
            {"receive address without addressing", 0x81, 0, 0, 0, -EINVAL, 0x5, 0, 0},
            {"an address without its flag", 0x1, 0, 0, 9, -EINVAL, 0x5, 0, 0},
            {"off: the record is zeroed", 0x0, 20, 0, 0, 0, 0x0, 0, 0},
        };
        for (const row &rw : rows) {
            // Successful rows overwrite the record. Before a refusal it is set to 0x5, a value the
            // refused rows do not ask for, so an unchanged record can be told from one that was
            // partly stored.
            if (rw.want) {
                // Start from a known record for the refusals.
                serial_rs485 k{};
                k.flags = 0x5;
                ASSERT_EQ(uioctl(f, TIOCSRS485, &k, sizeof k), 0);
            }
            serial_rs485 s{};
            s.flags = rw.flags;
            s.delay_rts_before_send = rw.before;
            s.delay_rts_after_send = rw.after;
            s.addr_recv = rw.addr_recv;
            // Rubbish in the padding shows that the core clears it rather than handing it back
            // through TIOCGRS485.
            s.padding1[2] = 0xdead;
            EXPECT_EQ(uioctl(f, TIOCSRS485, &s, sizeof s), rw.want) << rw.what;
            serial_rs485 g{};
            ASSERT_EQ(uioctl(f, TIOCGRS485, &g, sizeof g), 0);
            EXPECT_EQ(g.flags, rw.want_flags) << rw.what;
            EXPECT_EQ(g.delay_rts_before_send, rw.want_before) << rw.what;
            EXPECT_EQ(g.delay_rts_after_send, rw.want_after) << rw.what;
            EXPECT_EQ(g.padding1[2], 0u) << rw.what;
            // On success the ioctl writes the cleaned record back into the caller's, so s now
            // holds what was applied and not what was asked for. A refused call is not checked for
            // this.
            if (!rw.want)
                EXPECT_EQ(s.flags, rw.want_flags) << "copied back: " << rw.what;
        }
        // The driver's hook is handed the line's settings along with the record, as the line is
        // open.
        EXPECT_TRUE(w.p->m.rs485_had_termios);
        EXPECT_TRUE(logged("ttyTU0 (0): invalid RTS setting, using RTS_ON_SEND instead"));
        EXPECT_TRUE(logged("ttyTU0 (0): RTS delay before sending clamped to 100 ms"));
        // The driver refuses: the stored record stays.
        w.p->m.rs485_result = -EINVAL;
        serial_rs485 s{};
        s.flags = 0x1;
        EXPECT_EQ(uioctl(f, TIOCSRS485, &s, sizeof s), -EINVAL);
        // The last row of the table switched RS485 off, so the stored flags were 0 before this
        // call; the refused 0x1 must not appear in them.
        EXPECT_EQ(w.p->port.rs485.flags, 0u);
        EXPECT_EQ(kioctl(f, TIOCSRS485, ubad()), -EFAULT);
        EXPECT_EQ(kioctl(f, TIOCGRS485, ubad()), -EFAULT);

        w.p->port.iso7816_config = tu_iso7816_config;
        // Reserved words have to be zero, and a single set one refuses the whole record. With it
        // cleared, the same record is accepted below.
        iso.reserved[4] = 1;
        EXPECT_EQ(uioctl(f, TIOCSISO7816, &iso, sizeof iso), -EINVAL);
        iso.reserved[4] = 0;
        EXPECT_EQ(uioctl(f, TIOCSISO7816, &iso, sizeof iso), 0);
        EXPECT_EQ(uioctl(f, TIOCGISO7816, &iso, sizeof iso), 0);
        EXPECT_EQ(kioctl(f, 0x5499, 0), -ENOTTY) << "no driver ioctl: passed on and refused";
        close_file(f);
    });
}

// The per-line attributes read through sysfs; "console" takes false and refuses true.
TEST_F(serial, line_attributes_through_sysfs)
{
    fs_test::run([] {
        uart_world w;
        char irq[16];
        std::snprintf(irq, sizeof irq, "%d\n", w.irq);
        // The expected text is a std::string because the interrupt number is formatted at run
        // time. Flags 0x11000000 are UPF_BOOT_AUTOCONF and UPF_SHARE_IRQ together, and io_type 2
        // is UPIO_MEM.
        struct row {
            const char *name;
            std::string want;
        } rows[] = {
            {"uartclk", "1843200\n"},      {"type", "121\n"},        {"line", "0\n"},
            {"port", "0x0\n"},             {"irq", irq},             {"flags", "0x11000000\n"},
            {"xmit_fifo_size", "16\n"},    {"close_delay", "50\n"},  {"closing_wait", "3000\n"},
            {"custom_divisor", "0\n"},     {"io_type", "2\n"},       {"iomem_base", "0xD810000\n"},
            {"iomem_reg_shift", "0\n"},    {"console", "N\n"},
        };
        for (const row &r : rows)
            EXPECT_EQ(sysfs_text(std::string("class/tty/ttyTU0/") + r.name), r.want) << r.name;
        // Switching off a console that the line never was is accepted and changes nothing; the
        // result is the length of the text written.
        EXPECT_EQ(sysfs_put("class/tty/ttyTU0/console", "0"), 1);
        EXPECT_EQ(sysfs_put("class/tty/ttyTU0/console", "1"), -ENOENT);
        // Text that is not a boolean fails while being parsed, which gives a different error from
        // a readable but impossible request.
        EXPECT_EQ(sysfs_put("class/tty/ttyTU0/console", "maybe"), -EINVAL);
    });
}

// /proc/tty/driver/test-uart: the header, an administrator's counters and modem lines, another
// reader's address part only, and an unconfigured port's address part.
TEST_F(serial, proc_driver_table)
{
    fs_test::run([] {
        uart_world w;
        struct file *f = w.open();
        ASSERT_FALSE(IS_ERR(f));
        make_raw(f);
        // Loop-back feeds the two characters back, which gives rx:2, and reads RTS and DTR back as
        // CTS and DSR, which puts all four names in the table.
        int bits = TIOCM_LOOP | TIOCM_RTS | TIOCM_DTR;
        ASSERT_EQ(uioctl_int(f, TIOCMBIS, &bits), 0);
        EXPECT_EQ(write_k(f, "hi"), 2);
        // The characters are counted as received only when the interrupt handler takes them from
        // the receiver.
        raise(unsigned(w.irq));
        char head[96];
        std::snprintf(head, sizeof head, "serinfo:1.0 driver revision:\n0: uart:TESTUART mmio:0x0D810000 irq:%d",
                      w.irq);
        std::string text = proc_text("tty/driver/test-uart");
        EXPECT_EQ(text, std::string(head) + " tx:2 rx:2 RTS|CTS|DTR|DSR\n");
        std::string plain;
        // The file is opened and read inside the unprivileged block, so the whole access is made
        // without capabilities.
        unprivileged([&] { plain = proc_text("tty/driver/test-uart"); });
        EXPECT_EQ(plain, std::string(head) + "\n");

        // A second port whose type is unknown: only its address.
        tu_port other;
        init_port(&other, &w.pdev->dev, MMIO + 0x100, 2);
        // With the flags cleared, the port is not configured at registration and its type stays
        // unknown, so its row ends after the interrupt.
        other.port.flags = 0;
        ASSERT_EQ(uart_add_one_port(&tu_driver, &other.port), 0);
        text = proc_text("tty/driver/test-uart");
        char want[64];
        // The leading newline ties the match to the start of a row and the trailing one to its
        // end, so additional fields would make it fail.
        std::snprintf(want, sizeof want, "\n2: uart:unknown mmio:0x0D810100 irq:0\n");
        EXPECT_NE(text.find(want), std::string::npos) << text;
        // other is a local record that the driver still points to, so it must be taken out before
        // this scope ends.
        uart_remove_one_port(&tu_driver, &other.port);
        close_file(f);
    });
}

// Suspend shuts an open line down (with the drain message when the transmitter never empties)
// and resume starts it again; a line that may wake the system only arms its interrupt.
TEST_F(serial, suspend_and_resume)
{
    fs_test::run([] {
        uart_world w;
        struct file *f = w.open();
        ASSERT_FALSE(IS_ERR(f));
        w.p->m.hold_tx = true;
        // Leaves one character that cannot leave the transmitter, so that the suspend has
        // something to wait for in vain.
        EXPECT_EQ(write_k(f, "q"), 1);
        int bits = TIOCM_DTR;
        ASSERT_EQ(uioctl_int(f, TIOCMBIS, &bits), 0);
        test_log::clear();
        // A tick is 1 ms in these tests, so differences of jiffies read as milliseconds.
        unsigned long j0 = jiffies;
        EXPECT_EQ(uart_suspend_port(&tu_driver, &w.p->port), 0);
        EXPECT_GE(jiffies - j0, 30ul) << "three 10 ms sleeps";
        EXPECT_TRUE(logged("ttyTU0: Unable to drain transmitter")) << test_log::plain();
        EXPECT_EQ(w.p->m.shutdowns, 1);
        EXPECT_EQ(w.p->m.mcr & MCR_DTR, 0) << "the lines dropped";
        // The register and the remembered state part here on purpose: resume writes mctrl back to
        // the hardware, and clearing both would lose the user's DTR.
        EXPECT_TRUE(w.p->port.mctrl & TIOCM_DTR) << "but remembered";
        EXPECT_EQ(w.p->m.pm_state, UART_PM_STATE_OFF);
        EXPECT_FALSE(tty_port_initialized(&w.p->port.state->port));

        w.p->m.hold_tx = false;
        // Taken as a baseline, because opening the line has already counted one start-up.
        int startups = w.p->m.startups;
        EXPECT_EQ(uart_resume_port(&tu_driver, &w.p->port), 0);
        EXPECT_EQ(w.p->m.startups, startups + 1);
        EXPECT_EQ(w.p->m.pm_state, UART_PM_STATE_ON);
        EXPECT_EQ(w.p->m.mcr & MCR_DTR, MCR_DTR) << "the lines restored";
        EXPECT_TRUE(tty_port_initialized(&w.p->port.state->port));
        EXPECT_EQ(write_k(f, "r"), 1);

        // A wake-up line stays up.
        u32 devt = MKDEV(unsigned(MAJOR_NR), unsigned(MINOR_FIRST));
        // The line's terminal device is found among the parent's children by its device number.
        // device_find_child() returns it with a reference held, which the put_device() below gives
        // back.
        device *tty_dev = device_find_child(&w.pdev->dev, &devt, [](device *d, const void *data) {
            return int(d->devt == *static_cast<const u32 *>(data));
        });
        ASSERT_NE(tty_dev, nullptr);
        EXPECT_TRUE(device_can_wakeup(tty_dev)) << "marked at registration";
        // Being able to wake the system is not enough: wake-up must also be enabled before suspend
        // leaves the line running.
        device_init_wakeup(tty_dev, true);
        int shutdowns = w.p->m.shutdowns;
        EXPECT_EQ(uart_suspend_port(&tu_driver, &w.p->port), 0);
        EXPECT_EQ(w.p->m.shutdowns, shutdowns);
        EXPECT_TRUE(tty_port_initialized(&w.p->port.state->port));
        EXPECT_EQ(uart_resume_port(&tu_driver, &w.p->port), 0);
        // The count is still the one from the first resume, since the port was not shut down this
        // time.
        EXPECT_EQ(w.p->m.startups, startups + 1) << "nothing to start again";
        device_init_wakeup(tty_dev, false);
        put_device(tty_dev);
        close_file(f);
    });
}

// A terminal device that cannot be registered (the driver's extra attributes collide with the
// line's own): the port is taken down again and the error returned, so the line stays free.
TEST_F(serial, failed_terminal_device_registration_is_undone)
{
    fs_test::run([] {
        uart_world w;
        // Static, because sysfs refers to attributes by address. Its name "type" is the one the
        // core uses for its own line attribute, and two files of one name in one directory make
        // the registration fail.
        static device_attribute dup = {{"type", 0444},
                                       [](device *, device_attribute *, char *buf) -> vorel::ssize_t {
                                           return sysfs_emit(buf, "dup\n");
                                       },
                                       nullptr};
        static sysfs_attribute *dup_attrs[] = {&dup.attr, nullptr};
        static const attribute_group dup_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                                  .bin_size = nullptr, .attrs = dup_attrs, .bin_attrs = nullptr};
        tu_port bad;
        init_port(&bad, &w.pdev->dev, MMIO + 0x100, 1);
        // The driver's extra group is merged into the line's attributes, which is where the two
        // names meet.
        bad.port.attr_group = &dup_group;
        test_log::clear();
        int err = uart_add_one_port(&tu_driver, &bad.port);
        EXPECT_LT(err, 0);
        EXPECT_TRUE(logged("Cannot register tty device on line 1")) << test_log::plain();
        // These checks follow the undoing: the line is free, the name and the port device are
        // gone, and the claimed addresses are given back.
        EXPECT_EQ(tu_driver.state[1].uart_port, nullptr);
        EXPECT_EQ(bad.port.name, nullptr);
        EXPECT_EQ(bad.port.port_dev, nullptr);
        EXPECT_FALSE(bad.m.requested) << "released";
        EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:0.1/uevent").substr(0, 5), "<open");
        EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:0/uevent").find("<"), std::string::npos)
            << "the controller still serves line 0";
        // The line takes a good port afterwards.
        tu_port good;
        // Uses the same line and the same addresses as the failed port, so something left over
        // from it would make this registration fail.
        init_port(&good, &w.pdev->dev, MMIO + 0x100, 1);
        EXPECT_EQ(uart_add_one_port(&tu_driver, &good.port), 0);
        EXPECT_EQ(sysfs_text("class/tty/ttyTU1/line"), "1\n");
        uart_remove_one_port(&tu_driver, &good.port);
    });
}

// The serial-base bus: two ports of one parent under one controller, a fixed port number taken
// twice, the controller removed with its last port, and creation deferred before the bus is up.
TEST_F(serial, base_bus_device_names_and_numbers)
{
    fs_test::run([] {
        uart_world w;
        tu_port second;
        init_port(&second, &w.pdev->dev, MMIO + 0x100, 1);
        ASSERT_EQ(uart_add_one_port(&tu_driver, &second.port), 0);
        // No number was asked for, so the lowest free one under this controller is given: 0 is
        // held by the first port.
        EXPECT_EQ(second.port.port_id, 1u);
        EXPECT_STREQ(dev_name(&w.p->port.port_dev->dev), "test-uart.0:0.0");
        EXPECT_STREQ(dev_name(&second.port.port_dev->dev), "test-uart.0:0.1");
        EXPECT_EQ(w.p->port.port_dev->dev.parent, second.port.port_dev->dev.parent);
        EXPECT_STREQ(dev_name(second.port.port_dev->dev.parent), "test-uart.0:0");
        EXPECT_TRUE(sysfs_exists("bus/serial-base/drivers/ctrl"));
        EXPECT_TRUE(sysfs_exists("bus/serial-base/drivers/port"));
        EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:0.1/uevent").find("<"), std::string::npos);

        tu_port fixed_a, fixed_b;
        init_port(&fixed_a, &w.pdev->dev, MMIO + 0x200, 2);
        init_port(&fixed_b, &w.pdev->dev, MMIO + 0x300, 3);
        // Two ports on different lines, 2 and 3, ask for the same port number, so the number alone
        // can be the reason for the refusal.
        fixed_a.port.port_id = fixed_b.port.port_id = 3;
        ASSERT_EQ(uart_add_one_port(&tu_driver, &fixed_a.port), 0);
        EXPECT_STREQ(dev_name(&fixed_a.port.port_dev->dev), "test-uart.0:0.3");
        EXPECT_LT(uart_add_one_port(&tu_driver, &fixed_b.port), 0) << "number 3 is taken";
        // The line of the refused port is released again, although the failure came only when its
        // device was being made.
        EXPECT_EQ(tu_driver.state[3].uart_port, nullptr);
        uart_remove_one_port(&tu_driver, &fixed_a.port);
        uart_remove_one_port(&tu_driver, &second.port);

        // Another controller number of the same parent: a controller of its own, gone with it.
        tu_port other_ctrl;
        init_port(&other_ctrl, &w.pdev->dev, MMIO + 0x400, 2);
        // Same parent but controller 1: port numbers are counted per controller, so this port is
        // number 0 again and its name ends in "1.0".
        other_ctrl.port.ctrl_id = 1;
        ASSERT_EQ(uart_add_one_port(&tu_driver, &other_ctrl.port), 0);
        EXPECT_STREQ(dev_name(&other_ctrl.port.port_dev->dev), "test-uart.0:1.0");
        uart_remove_one_port(&tu_driver, &other_ctrl.port);
        EXPECT_EQ(sysfs_text("bus/serial-base/devices/test-uart.0:1/uevent").substr(0, 5), "<open");

    });
}

// Before the bus is up, adding a port is deferred; once it is, the same port registers.
TEST_F(serial, ports_wait_for_the_bus)
{
    fs_test::run([] {
        ASSERT_EQ(driver_up(), 0);
        // Its name does not match the test driver's, so nothing is probed; the device serves only
        // as the parent of the port added by hand.
        platform_device *pd = platform_device_register_simple("early", 0, nullptr, 0);
        ASSERT_FALSE(IS_ERR(pd));
        // Takes down the bus that the fixture brought up. No port is registered at this moment.
        serial_base_exit();
        tu_port early;
        init_port(&early, &pd->dev, MMIO, 2);
        EXPECT_EQ(uart_add_one_port(&tu_driver, &early.port), -EPROBE_DEFER);
        EXPECT_EQ(tu_driver.state[2].uart_port, nullptr);
        EXPECT_FALSE(sysfs_exists("bus/serial-base"));
        // Needed for the tests that follow as well as this one, because the fixture starts the bus
        // only once per process.
        ASSERT_EQ(serial_base_init(), 0);
        EXPECT_EQ(uart_add_one_port(&tu_driver, &early.port), 0);
        EXPECT_STREQ(dev_name(&early.port.port_dev->dev), "early.0:0.0");
        uart_remove_one_port(&tu_driver, &early.port);
        platform_device_unregister(pd);
        driver_down();
    });
}

// A port's device properties read with defaults and strictly.
TEST_F(serial, port_properties_in_both_variants)
{
    fs_test::run([] {
        test_log::clear();
        int irq = alloc_irq(100);
        ASSERT_GE(irq, 100);
        // Each row is read twice, by the lenient and by the strict function. iotype is compared in
        // both cases, even when the strict one refuses, while the other values are compared only
        // when the call returned 0.
        struct row {
            const char *what;
            std::vector<property_entry> props;
            int want_defaults, want_strict;
            u8 iotype;
            u32 mapbase_offset;
        };
        const u32 w4 = 4, w8 = 8, w2 = 2, off = 0x40, big_off = 0x200;
        std::vector<row> rows = {
            {"no width", {}, 0, 0, UPIO_MEM, 0},
            {"width 2", {property_entry_u32("reg-io-width", w2)}, 0, 0, UPIO_MEM16, 0},
            {"width 4", {property_entry_u32("reg-io-width", w4)}, 0, 0, UPIO_MEM32, 0},
            {"width 4, big-endian", {property_entry_u32("reg-io-width", w4), property_entry_bool("big-endian")}, 0, 0,
             UPIO_MEM32BE, 0},
            {"width 8", {property_entry_u32("reg-io-width", w8)}, 0, -EINVAL, UPIO_UNKNOWN, 0},
            {"offset", {property_entry_u32("reg-offset", off)}, 0, 0, UPIO_MEM, 0x40},
            {"offset beyond the region", {property_entry_u32("reg-offset", big_off)}, 0, -EINVAL, UPIO_MEM, 0x200},
        };
        // Taken by non-const reference, as the properties shared by all rows are appended to each
        // row's own list.
        for (row &r : rows) {
            r.props.push_back(property_entry_u32("clock-frequency", 3686400));
            r.props.push_back(property_entry_u32("fifo-size", 64));
            r.props.push_back(property_entry_bool("no-loopback-test"));
            // An empty entry ends the list; the reader is not told its length.
            r.props.push_back(property_entry{});
            // A fresh device and a fresh port for each function, so the second reading cannot see
            // values left by the first.
            for (bool strict : {false, true}) {
                resource res[2] = {};
                res[0] = {MMIO, MMIO + 0xff, "regs", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
                res[1] = {resource_size_t(irq), resource_size_t(irq), "irq", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr};
                platform_device_info info = {};
                info.name = "props";
                info.id = 7;
                info.res = res;
                info.num_res = 2;
                info.properties = r.props.data();
                platform_device *pd = platform_device_register_full(&info);
                ASSERT_FALSE(IS_ERR(pd));
                uart_port port{};
                port.dev = &pd->dev;
                port.mapbase = MMIO;
                port.mapsize = 0x100;
                // A preset value that no property supplies: the lenient function replaces it with
                // its default of 0, the strict one keeps it.
                port.regshift = 5;
                int got = strict ? uart_read_and_validate_port_properties(&port) : uart_read_port_properties(&port);
                EXPECT_EQ(got, strict ? r.want_strict : r.want_defaults) << r.what << (strict ? " strict" : "");
                EXPECT_EQ(port.iotype, r.iotype) << r.what;
                EXPECT_EQ(port.uartclk, 3686400u) << r.what;
                EXPECT_EQ(port.regshift, strict ? 5 : 0) << "missing reg-shift: " << r.what;
                if (got == 0) {
                    EXPECT_EQ(port.mapbase, MMIO + r.mapbase_offset) << r.what;
                    // The window shrinks by the offset while its end stays put: an offset of 0x40
                    // leaves 0x100 - 0x40 = 0xc0 bytes.
                    EXPECT_EQ(port.mapsize, 0x100u - r.mapbase_offset) << r.what;
                    EXPECT_EQ(port.fifosize, 64u) << r.what;
                    EXPECT_EQ(port.irq, unsigned(irq)) << r.what;
                    // The skip flag comes from "no-loopback-test"; the shared interrupt is set by
                    // the reading itself, with no property asking for it.
                    EXPECT_EQ(port.flags, UPF_SKIP_TEST | UPF_SHARE_IRQ) << r.what;
                }
                platform_device_unregister(pd);
            }
        }
        EXPECT_TRUE(logged("Unsupported reg-io-width (8)")) << test_log::plain();
        EXPECT_TRUE(logged("reg-offset 512 exceeds region size")) << test_log::plain();

        // Without an interrupt: an error with defaults, irq 0 when validating.
        platform_device_info info = {};
        info.name = "props";
        info.id = 8;
        // This device has no resources at all, so no interrupt can be found for it.
        platform_device *pd = platform_device_register_full(&info);
        ASSERT_FALSE(IS_ERR(pd));
        uart_port port{};
        port.dev = &pd->dev;
        // A value other than 0, so that the 0 found afterwards must have been written by the call.
        port.irq = 9;
        EXPECT_EQ(uart_read_port_properties(&port), -ENXIO);
        EXPECT_EQ(uart_read_and_validate_port_properties(&port), 0);
        EXPECT_EQ(port.irq, 0u);
        platform_device_unregister(pd);
        // Freed last, since each device in the loop named it as its resource.
        irq_free_desc(unsigned(irq));
    });
}

namespace {

// Shared between the test and its waiting thread. It stands on the test's stack and f is borrowed,
// so the thread must be finished with both before the test returns; setting done is its last
// access.
struct miwait {
    struct file *f;
    unsigned long mask;
    // Starts at 1, which is neither success nor a negative error, so an untouched result is
    // recognisable.
    long result = 1;
    bool done = false;
};

// Waits in TIOCMIWAIT (0x545C) for a change of a line in mask. The result is stored before done is
// set, and the test reads it after seeing done. The thread ends through do_exit() and does not
// return.
int miwait_thread(void *arg)
{
    auto *w = static_cast<miwait *>(arg);
    w->result = kioctl(w->f, 0x545C, w->mask);
    WRITE_ONCE(w->done, true);
    do_exit(0);
}

} // namespace

// Modem lines: break on and off, TIOCMIWAIT woken by a requested line's change, carrier rising
// and falling with carrier detect on (the fall hangs the line up), and the transmitter wait
// bounded by its time-out or by twice the FIFO's time.
TEST_F(serial, modem_lines_break_hangup_and_the_transmitter_wait)
{
    fs_test::run([] {
        uart_world w;
        struct file *f = w.open();
        ASSERT_FALSE(IS_ERR(f));
        tty_struct *tty = file_tty(f);
        EXPECT_EQ(kioctl(f, 0x5427, 0), 0); // TIOCSBRK
        EXPECT_EQ(w.p->m.lcr & LCR_BREAK, LCR_BREAK);
        EXPECT_EQ(kioctl(f, 0x5428, 0), 0); // TIOCCBRK
        EXPECT_EQ(w.p->m.lcr & LCR_BREAK, 0);

        // The transmitter never empties: the wait ends with its time-out, or after twice the
        // FIFO's time (16 characters of 1041667 ns and 20 ms: 36 ms) without one.
        w.p->m.hold_tx = true;
        EXPECT_EQ(write_k(f, "x"), 1);
        unsigned long j0 = jiffies;
        // The time-out is in ticks; the upper bound leaves a few for the polling sleep.
        tty->ops->wait_until_sent(tty, 50);
        EXPECT_GE(jiffies - j0, 50ul);
        EXPECT_LT(jiffies - j0, 60ul);
        j0 = jiffies;
        tty->ops->wait_until_sent(tty, 0);
        EXPECT_GE(jiffies - j0, 72ul);
        EXPECT_LT(jiffies - j0, 80ul);
        w.p->m.hold_tx = false;
        // An empty FIFO is what the driver reports as sent, so the next wait can end without
        // sleeping.
        w.p->m.tx_n = 0;
        j0 = jiffies;
        tty->ops->wait_until_sent(tty, 0);
        EXPECT_EQ(jiffies - j0, 0ul) << "empty at once";

        // TIOCMIWAIT: the ring line's change does not end a wait for carrier; carrier's does.
        miwait mw{f, TIOCM_CAR};
        // The thread is kept referenced, so t stays valid after it has exited, until
        // put_task_struct().
        task_struct *t = test_kthread(miwait_thread, &mw, true, "miwait");
        ASSERT_NE(t, nullptr);
        // Gives the thread time to enter the wait: a change is measured against the counters taken
        // on entry, so one made earlier would not count.
        msleep(5);
        EXPECT_TRUE(w.p->m.ier & IER_MS) << "modem-status interrupts on";
        // Only DSR changes here. The interrupt may wake the waiter, but it finds no change in
        // carrier and sleeps on.
        set_lines(&w.p->m, MSR_DSR);
        raise(unsigned(w.irq));
        msleep(5);
        EXPECT_FALSE(READ_ONCE(mw.done));
        // DSR is kept set so that carrier is the only line that changes.
        set_lines(&w.p->m, MSR_DSR | MSR_DCD);
        raise(unsigned(w.irq));
        // Polls for at most about 100 ms, so a wait that never ends fails the test instead of
        // hanging it.
        for (int i = 0; i < 100 && !READ_ONCE(mw.done); i++)
            msleep(1);
        EXPECT_TRUE(READ_ONCE(mw.done));
        EXPECT_EQ(mw.result, 0);
        put_task_struct(t);
        serial_icounter_struct ic{};
        ASSERT_EQ(uioctl(f, 0x545D, &ic, sizeof ic), 0);
        // One change each: the second interrupt found DSR as it was and did not count it again.
        EXPECT_EQ(ic.dsr, 1);
        EXPECT_EQ(ic.dcd, 1);

        // Carrier detect on (no CLOCAL): losing the carrier hangs the line up.
        ktermios tm{};
        ASSERT_EQ(uioctl(f, TCGETS, &tm, sizeof tm), 0);
        // CLOCAL tells the line to ignore the carrier; clearing it is what turns a lost carrier
        // into a hang-up. The carrier is still up from the step above, so it can fall.
        tm.c_cflag &= ~CLOCAL;
        ASSERT_EQ(uioctl(f, TCSETS, &tm, sizeof tm), 0);
        EXPECT_TRUE(w.p->port.status & UPSTAT_DCD_ENABLE);
        set_lines(&w.p->m, MSR_DSR);
        raise(unsigned(w.irq));
        // The hang-up is queued by the interrupt handler and runs later, so the queue has to be
        // emptied before its effects can be checked.
        flush_workqueue(system_wq);
        EXPECT_TRUE(tty_hung_up_p(f));
        EXPECT_EQ(write_k(f, "y"), -EIO);
        EXPECT_FALSE(tty_port_active(&w.p->port.state->port));
        // A hung-up file still has to be closed by its owner.
        close_file(f);
    });
}

// RS485 from device properties: delays, the boot-time switch and the RTS polarity.
TEST_F(serial, rs485_mode_from_device_properties)
{
    fs_test::run([] {
        // The first value is the delay before sending, the second the one after it; 300 is above
        // the limit of 100 ms.
        static const u32 delays[2] = {7, 300};
        const property_entry props[] = {
            property_entry_array("rs485-rts-delay", DEV_PROP_U32, delays, sizeof delays),
            property_entry_bool("rs485-rx-during-tx"),
            property_entry_bool("vorel,rs485-enabled-at-boot-time"),
            property_entry_bool("rs485-rts-active-low"),
            {},
        };
        platform_device_info info = {};
        info.name = "rs485";
        info.id = 0;
        info.properties = props;
        platform_device *pd = platform_device_register_full(&info);
        ASSERT_FALSE(IS_ERR(pd));
        // Never registered: the record is only filled in and read from, so there is nothing to
        // remove at the end.
        tu_port p;
        init_port(&p, &pd->dev, MMIO, 0);
        EXPECT_EQ(uart_get_rs485_mode(&p.port), 0) << "no RS485 support: nothing read";
        EXPECT_EQ(p.port.rs485.flags, 0u);
        // Once the port declares support, the same call on the same properties fills in the
        // record.
        p.port.rs485_supported.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
        p.port.rs485_supported.delay_rts_before_send = 1;
        p.port.rs485_supported.delay_rts_after_send = 1;
        EXPECT_EQ(uart_get_rs485_mode(&p.port), 0);
        // The active-low property turns the default of RTS on send into RTS after send. Receiving
        // during sending is taken from its property even though it is not in the supported flags
        // above.
        EXPECT_EQ(p.port.rs485.flags, SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
        EXPECT_EQ(p.port.rs485.delay_rts_before_send, 7u);
        EXPECT_EQ(p.port.rs485.delay_rts_after_send, 100u) << "clamped";
        // The properties describe no GPIOs. Both are optional, so their absence leaves null
        // pointers and no error.
        EXPECT_EQ(p.port.rs485_term_gpio, nullptr);
        EXPECT_EQ(p.port.rs485_rx_during_tx_gpio, nullptr);
        platform_device_unregister(pd);
    });
}
