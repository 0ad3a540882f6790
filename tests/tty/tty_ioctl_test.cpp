// The terminal ioctls on the real core: the dispatcher's own commands and its stage order,
// breaks in virtual time, modem lines, TIOCSTI with its permissions and the sysctl, TIOCCONS,
// output flow with TCXONC, hangup with and without a /dev/console file open, and the
// settings ioctls with the speed encoding and the old record forms.
#include "tty_line_env.h"

#include <vorel/console.h>
#include <vorel/cred.h>
#include <vorel/sched_signal.h>
#include <cstring>

using namespace tty_test;

namespace {

struct tty_ioctls : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] { core_up(); });
    }
};

constexpr unsigned TCSBRK = 0x2000741D, TCSBRKP = 0x5425, TIOCSBRK = 0x5427, TIOCCBRK = 0x5428;
constexpr unsigned TIOCMGET = 0x5415, TIOCMBIS = 0x5416, TIOCMBIC = 0x5417, TIOCMSET = 0x5418;
constexpr unsigned TIOCCONS = 0x541D, TIOCVHANGUP = 0x5437, TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467;
constexpr unsigned TIOCGDEV = 0x40045432, TIOCGETD = 0x5424, TIOCSETD = 0x5423, TIOCEXCL = 0x540C,
                   TIOCNXCL = 0x540D, TIOCGEXCL = 0x40045440, TIOCGICOUNT = 0x545D, TIOCGSERIAL = 0x541E,
                   TIOCSSERIAL = 0x541F, TIOCGPTPEER = 0x20005441;
constexpr unsigned TCGETA = 0x40147417, TCSETA = 0x80147418, TIOCGLCKTRMIOS = 0x5456, TIOCSLCKTRMIOS = 0x5457,
                   TIOCGSOFTCAR = 0x5419, TIOCSSOFTCAR = 0x541A, TIOCGETP = 0x40067408, TIOCSETP = 0x80067409,
                   TIOCGETC = 0x40067412, TIOCSETC = 0x80067411, TIOCGLTC = 0x40067474;

// Runs body with no capabilities.
template <typename F> void unprivileged(F body)
{
    cred c = *current_cred();
    c.cap_effective = 0;
    const cred *saved = current->cred;
    current->cred = &c;
    body();
    current->cred = saved;
}

unsigned long ubad() { return reinterpret_cast<unsigned long>(test_user::unmapped()); }

} // namespace

// TCSBRK 0 and TCSBRKP 0 send 250 ms breaks, TCSBRKP 3 300 ms, TCSBRK 1 only drains;
// TIOCSBRK and TIOCCBRK switch the break; -EOPNOTSUPP from the driver counts as done.
TEST_F(tty_ioctls, breaks_in_virtual_time)
{
    fs_test::run([] {
        open_line ln;
        struct brk_case {
            unsigned cmd;
            unsigned long arg;
            long ms; // -1: no break
        };
        constexpr brk_case cases[] = {{TCSBRK, 0, 250}, {TCSBRKP, 3, 300}, {TCSBRKP, 0, 250}, {TCSBRK, 1, -1}};
        for (const auto &c : cases) {
            ln.log->breaks.clear();
            EXPECT_EQ(kioctl(ln.f, c.cmd, c.arg), 0);
            if (c.ms < 0) {
                EXPECT_TRUE(ln.log->breaks.empty());
                continue;
            }
            ASSERT_EQ(ln.log->breaks.size(), 2u);
            EXPECT_EQ(ln.log->breaks[0].first, -1);
            EXPECT_EQ(ln.log->breaks[1].first, 0);
            // The timer wheel rounds a sleep of this length up to its 8-tick granularity.
            long took = long(ln.log->breaks[1].second - ln.log->breaks[0].second);
            EXPECT_GE(took, c.ms) << c.cmd << " " << c.arg;
            EXPECT_LT(took, c.ms + 8) << c.cmd << " " << c.arg;
        }
        ln.log->breaks.clear();
        EXPECT_EQ(kioctl(ln.f, TIOCSBRK, 0), 0);
        EXPECT_EQ(kioctl(ln.f, TIOCCBRK, 0), 0);
        ASSERT_EQ(ln.log->breaks.size(), 2u);
        EXPECT_EQ(ln.log->breaks[0].first, -1);
        EXPECT_EQ(ln.log->breaks[1].first, 0);
        ln.log->breaks.clear();
        ln.log->break_result = -EOPNOTSUPP;
        EXPECT_EQ(kioctl(ln.f, TCSBRK, 0), 0);
        EXPECT_EQ(ln.log->breaks.size(), 1u);
    });
}

// TIOCMSET 0xffffffff sets DTR, RTS, OUT1, OUT2 and LOOP and clears nothing; TIOCMBIC 0x002
// clears DTR only; TIOCMGET gives the driver's lines; bad pointers fault.
TEST_F(tty_ioctls, modem_lines)
{
    fs_test::run([] {
        open_line ln;
        struct m_case {
            unsigned cmd;
            unsigned value, set, clear;
        };
        constexpr m_case cases[] = {{TIOCMSET, 0xffffffff, 0xe006, 0},
                                    {TIOCMSET, 0, 0, 0xe006},
                                    {TIOCMBIC, 0x002, 0, 0x002},
                                    {TIOCMBIS, 0xffff, 0xe006, 0}};
        for (const auto &c : cases) {
            int v = int(c.value);
            EXPECT_EQ(uioctl_int(ln.f, c.cmd, &v), 0);
            EXPECT_EQ(ln.log->set, c.set) << c.cmd << " " << c.value;
            EXPECT_EQ(ln.log->clear, c.clear) << c.cmd << " " << c.value;
        }
        int v = 0;
        EXPECT_EQ(uioctl_int(ln.f, TIOCMGET, &v), 0);
        EXPECT_EQ(v, 0x166);
        EXPECT_EQ(kioctl(ln.f, TIOCMSET, ubad()), -EFAULT);
        EXPECT_EQ(kioctl(ln.f, TIOCMGET, ubad()), -EFAULT);
    });
}

// The core's other commands, bad pointers, the driver without serial operations, and an
// unknown command passing the job-control, driver and discipline stages to -ENOTTY.
TEST_F(tty_ioctls, core_commands_and_the_stage_order)
{
    fs_test::run([] {
        open_line ln;
        int v = -1;
        EXPECT_EQ(uioctl_int(ln.f, TIOCGETD, &v), 0);
        EXPECT_EQ(v, 0);
        EXPECT_EQ(uioctl_int(ln.f, TIOCGDEV, &v), 0);
        EXPECT_EQ(v, 0x440); // (4, 64)
        EXPECT_EQ(kioctl(ln.f, TIOCEXCL, 0), 0);
        EXPECT_EQ(uioctl_int(ln.f, TIOCGEXCL, &v), 0);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(kioctl(ln.f, TIOCNXCL, 0), 0);
        EXPECT_EQ(uioctl_int(ln.f, TIOCGEXCL, &v), 0);
        EXPECT_EQ(v, 0);
        winsize ws = {24, 80, 0, 0};
        EXPECT_EQ(uioctl(ln.f, TIOCSWINSZ, &ws, sizeof ws), 0);
        winsize back = {};
        EXPECT_EQ(uioctl(ln.f, TIOCGWINSZ, &back, sizeof back), 0);
        EXPECT_EQ(back.ws_row, 24);
        EXPECT_EQ(back.ws_col, 80);
        EXPECT_EQ(kioctl(ln.f, TIOCGWINSZ, ubad()), -EFAULT);
        EXPECT_EQ(kioctl(ln.f, TIOCSWINSZ, ubad()), -EFAULT);
        serial_icounter_struct ic;
        EXPECT_EQ(uioctl(ln.f, TIOCGICOUNT, &ic, sizeof ic), -ENOTTY);
        serial_struct ss = {};
        EXPECT_EQ(uioctl(ln.f, TIOCGSERIAL, &ss, sizeof ss), -ENOTTY);
        ss.flags = 0x8708 | 0x1;
        test_log::clear();
        EXPECT_EQ(uioctl(ln.f, TIOCSSERIAL, &ss, sizeof ss), -ENOTTY);
        EXPECT_NE(test_log::text().find("tty_set_serial: '"), std::string::npos);
        EXPECT_NE(test_log::text().find("' is using deprecated serial flags (with no effect): 00008708\n"),
                  std::string::npos);
        EXPECT_EQ(kioctl(ln.f, TIOCSSERIAL, ubad()), -EFAULT);
        EXPECT_EQ(kioctl(ln.f, TIOCGPTPEER, 0), -EIO);
        v = 99;
        EXPECT_EQ(uioctl_int(ln.f, TIOCSETD, &v), -EINVAL);
        EXPECT_EQ(kioctl(ln.f, 0x5499, 0), -ENOTTY);
        EXPECT_EQ(kioctl(ln.f, 0xc0047fff, 0), -ENOTTY);
        unprivileged([&] { EXPECT_EQ(kioctl(ln.f, TIOCVHANGUP, 0), -EPERM); });
    });
}

// TIOCSTI: without CAP_SYS_ADMIN only on the own controlling terminal, and not at all with
// "legacy_tiocsti" off; the byte is received as input.
TEST_F(tty_ioctls, tiocsti_permissions_and_the_sysctl)
{
    fs_test::run([] {
        open_line ln;
        u8 c = 'q';
        unprivileged([&] { EXPECT_EQ(uioctl(ln.f, TIOCSTI, &c, 1), -EPERM); });
        EXPECT_EQ(uioctl(ln.f, TIOCSTI, &c, 1), 0);
        EXPECT_EQ(kioctl(ln.f, TIOCSTI, ubad()), -EFAULT);
        EXPECT_EQ(ln.l->out, "q") << "echoed";
        ln.raw();
        EXPECT_EQ(read_k(ln.f), "q");
        // The caller's own terminal.
        current->signal->tty = tty_kref_get(ln.tty);
        unprivileged([&] { EXPECT_EQ(uioctl(ln.f, TIOCSTI, &c, 1), 0); });
        tty_legacy_tiocsti = false;
        unprivileged([&] { EXPECT_EQ(uioctl(ln.f, TIOCSTI, &c, 1), -EIO); });
        EXPECT_EQ(uioctl(ln.f, TIOCSTI, &c, 1), 0);
        tty_legacy_tiocsti = true;
        proc_clear_tty(current);
        EXPECT_EQ(read_k(ln.f), "qq");
    });
}

namespace {

tty_driver *cons_driver;
int cons_index;
console test_con = {};

void register_test_console(tty_driver *d, int index)
{
    cons_driver = d;
    cons_index = index;
    test_con = {};
    vorel::strcpy(test_con.name, "tcon");
    test_con.write = [](console *, const char *, unsigned) {};
    test_con.device = [](console *, int *index) -> tty_driver * {
        *index = cons_index;
        return cons_driver;
    };
    test_con.flags = CON_ENABLED;
    bool keep = keep_bootcon;
    keep_bootcon = true;
    register_console(&test_con);
    keep_bootcon = keep;
}

} // namespace

// TIOCCONS: CAP_SYS_ADMIN, a writable terminal file, -EBUSY while a target is set; on
// /dev/console it clears the target.  /dev/console writes go to the target meanwhile, and a
// hangup of the target's terminal drops it.
TEST_F(tty_ioctls, console_redirection)
{
    fs_test::run([] {
        open_line ln;
        register_test_console(ln.d, 2);
        struct file *cons = ln.nodes->open(ln.nodes->mknod("console", MKDEV(5, 1)), O_RDWR | O_NOCTTY);
        ASSERT_FALSE(IS_ERR(cons));
        struct file *one = ln.nodes->open(ln.nodes->mknod("ttyQ1", MKDEV(4, 65)), O_RDWR | O_NOCTTY);
        struct file *ro = ln.nodes->open(ln.nodes->mknod("ttyQ3", MKDEV(4, 67)), O_RDONLY | O_NOCTTY);
        ASSERT_FALSE(IS_ERR(one));
        ASSERT_FALSE(IS_ERR(ro));
        unprivileged([&] { EXPECT_EQ(kioctl(ln.f, TIOCCONS, 0), -EPERM); });
        EXPECT_EQ(kioctl(ro, TIOCCONS, 0), -EBADF);
        EXPECT_EQ(kioctl(ln.f, TIOCCONS, 0), 0);
        EXPECT_EQ(kioctl(one, TIOCCONS, 0), -EBUSY);
        EXPECT_EQ(write_k(cons, "to0\n"), 4);
        EXPECT_EQ(lines[0].out, "to0\r\n");
        EXPECT_EQ(lines[2].out, "");
        EXPECT_EQ(kioctl(cons, TIOCCONS, 0), 0) << "cleared";
        EXPECT_EQ(write_k(cons, "c\n"), 2);
        EXPECT_EQ(lines[2].out, "c\r\n");
        EXPECT_EQ(kioctl(one, TIOCCONS, 0), 0);
        tty_vhangup(file_tty(one));
        EXPECT_EQ(kioctl(ln.f, TIOCCONS, 0), 0) << "the hangup dropped the target";
        EXPECT_EQ(kioctl(cons, TIOCCONS, 0), 0);
        close_file(one);
        close_file(ro);
        close_file(cons);
        flush_workqueue(system_wq);
        EXPECT_EQ(unregister_console(&test_con), 0);
    });
}

// TCXONC: TCOOFF stops output so that a START character on input cannot restart it; TCOON
// does.  TCIOFF and TCION send the STOP and START characters; other values are refused.
TEST_F(tty_ioctls, tcxonc_against_start_characters)
{
    fs_test::run([] {
        open_line ln;
        EXPECT_EQ(kioctl(ln.f, TCXONC, 0), 0);
        EXPECT_TRUE(ln.tty->flow.stopped);
        EXPECT_TRUE(ln.tty->flow.tco_stopped);
        EXPECT_EQ(ln.log->stops, 1);
        feed(ln.tty, "\x11");
        EXPECT_TRUE(ln.tty->flow.stopped) << "START does not undo TCOOFF";
        EXPECT_EQ(ln.log->starts, 0);
        EXPECT_EQ(kioctl(ln.f, TCXONC, 1), 0);
        EXPECT_FALSE(ln.tty->flow.stopped);
        EXPECT_EQ(ln.log->starts, 1);
        // STOP and START on input act on output stopped by them.
        feed(ln.tty, "\x13");
        EXPECT_TRUE(ln.tty->flow.stopped);
        feed(ln.tty, "\x11");
        EXPECT_FALSE(ln.tty->flow.stopped);
        EXPECT_EQ(kioctl(ln.f, TCXONC, 2), 0);
        EXPECT_EQ(kioctl(ln.f, TCXONC, 3), 0);
        EXPECT_EQ(ln.l->out, "\x13\x11");
        EXPECT_EQ(kioctl(ln.f, TCXONC, 4), -EINVAL);
        EXPECT_EQ(read_k(ln.f), "<-11>") << "flow characters are not input";
    });
}

// A hangup with a /dev/console file open calls the driver's close once per hung-up file and
// reinitialises the discipline: the console keeps writing and reading, and the hung-up
// files' own closes are not counted again.  Without it the driver's hangup runs and the
// discipline goes until the next open.  A second hangup does nothing.
TEST_F(tty_ioctls, hangup_with_and_without_a_console_file)
{
    fs_test::run([] {
        open_line ln(O_RDWR | O_NONBLOCK | O_NOCTTY, 2);
        register_test_console(ln.d, 2);
        struct file *g = ln.reopen(O_RDWR | O_NONBLOCK | O_NOCTTY);
        struct file *cons = ln.nodes->open(ln.nodes->mknod("console", MKDEV(5, 1)), O_RDWR | O_NOCTTY);
        ASSERT_FALSE(IS_ERR(g));
        ASSERT_FALSE(IS_ERR(cons));
        tty_port *port = &ln.l->port;
        EXPECT_EQ(port->count, 3);
        int closes = ln.l->closes;
        EXPECT_EQ(kioctl(ln.f, TIOCVHANGUP, 0), 0);
        EXPECT_EQ(ln.l->closes - closes, 2) << "once per hung-up file";
        EXPECT_EQ(port->count, 1);
        EXPECT_EQ(ln.log->hangups, 0);
        EXPECT_NE(ln.tty->ldisc, nullptr) << "reinitialised";
        EXPECT_TRUE(tty_hung_up_p(ln.f));
        EXPECT_TRUE(tty_hung_up_p(g));
        EXPECT_FALSE(tty_hung_up_p(cons));
        EXPECT_EQ(read_k(g), "");
        EXPECT_EQ(write_k(g, "x"), -EIO);
        EXPECT_EQ(g->f_op->poll(g, nullptr), 0x15du);
        EXPECT_EQ(kioctl(g, 0x80047476, 0), -ENOTTY);
        EXPECT_EQ(kioctl(g, TCGETS, 0), -EIO);
        close_file(g);
        close_file(ln.f);
        ln.f = nullptr;
        EXPECT_EQ(port->count, 1) << "hung-up files' closes are ignored";
        EXPECT_EQ(write_k(cons, "still\n"), 6);
        EXPECT_NE(ln.l->out.find("still\r\n"), std::string::npos);
        ktermios t = tty_std_termios;
        t.c_lflag &= ~(ICANON | ECHO);
        tty_set_termios(file_tty(cons), &t);
        feed(file_tty(cons), "in");
        char buf[4];
        loff_t pos = 0;
        EXPECT_EQ(kernel_read(cons, buf, 2, &pos), 2);
        close_file(cons);
        flush_workqueue(system_wq);
        EXPECT_EQ(unregister_console(&test_con), 0);

        // Without a console file.
        struct file *h = ln.reopen(O_RDWR | O_NONBLOCK | O_NOCTTY);
        ASSERT_FALSE(IS_ERR(h));
        tty_struct *tty = file_tty(h);
        tty_vhangup(tty);
        EXPECT_EQ(ln.log->hangups, 1);
        EXPECT_EQ(tty->ldisc, nullptr);
        EXPECT_TRUE(test_bit(TTY_HUPPED, &tty->flags));
        tty_vhangup(tty);
        EXPECT_EQ(ln.log->hangups, 1) << "a second hangup does nothing";
        // The asynchronous form from the system workqueue, on a fresh open.
        struct file *k = ln.reopen(O_RDWR | O_NONBLOCK | O_NOCTTY);
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_FALSE(test_bit(TTY_HUPPED, &tty->flags));
        EXPECT_NE(tty->ldisc, nullptr) << "the open reattached the discipline";
        tty_hangup(tty);
        flush_workqueue(system_wq);
        EXPECT_TRUE(tty_hung_up_p(k));
        EXPECT_EQ(ln.log->hangups, 2);
        close_file(k);
        close_file(h);
    });
}

// The settings ioctls: the speed encoding cases, locked fields, TIOCSETP's rules, TCGETA of
// the standard settings, the frame size, a driver without set_termios keeping its speed, the
// soft-carrier flag and the character records.
TEST_F(tty_ioctls, settings_and_speeds)
{
    // Encoding, worked out from the table and the 2 % tolerance.
    struct enc_case {
        u32 cflag_before, ispeed_before, ibaud, obaud;
        u32 code, icode, ispeed, ospeed;
    };
    constexpr enc_case encs[] = {
        {BOTHER, 0, 31250, 31250, BOTHER, 0, 31250, 31250},
        {0, 0, 38400, 38400, 15, 0, 38400, 38400},
        {0, 0, 38500, 38500, 15, 0, 38500, 38500},
        {0, 0, 9600, 0, 0, 0, 0, 0},
        {0, 0, 9600, 38400, 15, 13, 9600, 38400},
        {0, 0, 12345, 38400, 15, BOTHER, 12345, 38400},
    };
    for (const auto &e : encs) {
        ktermios t = tty_std_termios;
        t.c_cflag = (t.c_cflag & ~CBAUD) | e.cflag_before;
        tty_termios_encode_baud_rate(&t, e.ibaud, e.obaud);
        EXPECT_EQ(t.c_cflag & CBAUD, e.code) << e.obaud;
        EXPECT_EQ((t.c_cflag & CIBAUD) >> IBSHIFT, e.icode) << e.ibaud;
        EXPECT_EQ(t.c_ispeed, e.ispeed);
        EXPECT_EQ(t.c_ospeed, e.ospeed);
    }
    ktermios b = tty_std_termios;
    b.c_cflag = (b.c_cflag & ~CBAUD) | BOTHER;
    b.c_ospeed = 31250;
    EXPECT_EQ(tty_termios_baud_rate(&b), 31250u);
    EXPECT_EQ(tty_get_frame_size(CS7 | PARENB | CSTOPB), 11);
    EXPECT_EQ(tty_get_frame_size(CS8), 10);

    fs_test::run([] {
        open_line ln;
        // TCGETA of the standard settings.
        u8 termio[20] = {};
        EXPECT_EQ(uioctl(ln.f, TCGETA, termio, sizeof termio), 0);
        const u8 want[20] = {0x00, 0x03, 0x03, 0x00, 0x0f, 0x4b, 0xcf, 0x05, 0, 3, 28, 127, 21, 4, 1, 0, 0, 0, 0, 0};
        // The record is big-endian on the console and little-endian on the host: compare
        // the fields.
        u16 fl[4];
        std::memcpy(fl, termio, 8);
        EXPECT_EQ(fl[0], 0x0300);
        EXPECT_EQ(fl[1], 0x0003);
        EXPECT_EQ(fl[2], 0x4b0f);
        EXPECT_EQ(fl[3], 0x05cf);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(termio + 8), 12),
                  std::string(reinterpret_cast<const char *>(want + 8), 12));
        EXPECT_EQ(kioctl(ln.f, TCGETA, ubad()), -EFAULT);
        // TCSETA keeps the upper halves of the flags.
        u16 newfl[4] = {0x0300, 0x0003, 0x4b0f, 0x05cf & ~ECHO};
        std::memcpy(termio, newfl, 8);
        EXPECT_EQ(uioctl(ln.f, TCSETA, termio, sizeof termio), 0);
        EXPECT_EQ(ln.get().c_lflag, tty_std_termios.c_lflag & ~ECHO);

        // A speed change reads back unchanged: the driver has no set_termios.
        ktermios t = ln.get();
        t.c_cflag = (t.c_cflag & ~CBAUD) | 13;
        ln.set(t);
        EXPECT_EQ(ln.get().c_cflag & CBAUD, 15u);
        EXPECT_EQ(ln.get().c_ospeed, 38400u);

        // Locked VINTR keeps its value without an error.
        ktermios lk = {};
        lk.c_cc[VINTR] = 1;
        EXPECT_EQ(uioctl(ln.f, TIOCSLCKTRMIOS, &lk, sizeof lk), 0);
        t = ln.get();
        t.c_cc[VINTR] = 'x';
        t.c_cc[VQUIT] = 'y';
        ln.set(t);
        EXPECT_EQ(ln.get().c_cc[VINTR], 3);
        EXPECT_EQ(ln.get().c_cc[VQUIT], 'y');
        ktermios lk2 = {};
        EXPECT_EQ(uioctl(ln.f, TIOCGLCKTRMIOS, &lk2, sizeof lk2), 0);
        EXPECT_EQ(lk2.c_cc[VINTR], 1);
        unprivileged([&] { EXPECT_EQ(uioctl(ln.f, TIOCSLCKTRMIOS, &lk, sizeof lk), -EPERM); });
        lk = {};
        EXPECT_EQ(uioctl(ln.f, TIOCSLCKTRMIOS, &lk, sizeof lk), 0);

        // TIOCSETP with RAW: ISIG and ICANON off, VMIN 1, VTIME 0.
        u8 sg[6] = {0, 0, 0x7f, 0x15, 0x20, 0x00};
        s16 flags = 0x20;
        std::memcpy(sg + 4, &flags, 2);
        t = ln.get();
        t.c_cc[VMIN] = 9;
        t.c_cc[VTIME] = 9;
        ln.set(t);
        EXPECT_EQ(uioctl(ln.f, TIOCSETP, sg, sizeof sg), 0);
        t = ln.get();
        EXPECT_EQ(t.c_lflag & (ISIG | ICANON), 0u);
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(uioctl(ln.f, TIOCGETP, sg, sizeof sg), 0);
        std::memcpy(&flags, sg + 4, 2);
        EXPECT_EQ(flags, 0x20);
        // ECHO and CRMOD back.
        flags = 0x18;
        std::memcpy(sg + 4, &flags, 2);
        EXPECT_EQ(uioctl(ln.f, TIOCSETP, sg, sizeof sg), 0);
        t = ln.get();
        EXPECT_EQ(t.c_lflag, ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
        EXPECT_EQ(t.c_oflag, OPOST | ONLCR);
        EXPECT_EQ(t.c_iflag, ICRNL | IXON);

        // The character records.
        u8 tc[6] = {};
        EXPECT_EQ(uioctl(ln.f, TIOCGETC, tc, 6), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(tc), 6), std::string("\x03y\x11\x13\x04\x00", 6));
        u8 tc2[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(uioctl(ln.f, TIOCSETC, tc2, 6), 0);
        t = ln.get();
        EXPECT_EQ(t.c_cc[VINTR], 1);
        EXPECT_EQ(t.c_cc[VEOL2], 6);
        EXPECT_EQ(uioctl(ln.f, TIOCGLTC, tc, 6), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(tc), 6), std::string("\x1a\x1a\x12\x06\x17\x16", 6));

        // The soft carrier: set through the settings (no set_termios to refuse it).
        int v = 1;
        EXPECT_EQ(uioctl_int(ln.f, TIOCSSOFTCAR, &v), 0);
        EXPECT_EQ(uioctl_int(ln.f, TIOCGSOFTCAR, &v), 0);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(kioctl(ln.f, TCSETS, ubad()), -EFAULT);
        EXPECT_EQ(kioctl(ln.f, TCGETS, ubad()), -EFAULT);
    });
}
