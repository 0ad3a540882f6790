// n_tty's input side on the real terminal core: input bytes and flags fed through the flip
// buffers against the bytes read and the bytes echoed to the driver (canonical editing, the
// erasers, end of file, IUTF8, PARMRK, breaks, tabs), TIOCINQ and TIOCOUTQ, the packet-flush
// report, VMIN/VTIME in virtual time, throttling, and a full canonical line.
#include "tty_line_env.h"

using namespace tty_test;

namespace {

struct n_tty_input : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] { core_up(); });
    }
};

constexpr u8 N = TTY_NORMAL;

} // namespace

// Each row: settings changed from the standard ones, the input, its flags (empty: all normal),
// what a read returns (a zero-length read shows as ""; nothing available as "<-11>") and what
// was echoed to the driver, worked out from the editing and echo rules.
TEST_F(n_tty_input, editing_and_echo_table)
{
    struct row {
        const char *name;
        u32 iflag_set, iflag_clear, oflag_set, lflag_set, lflag_clear;
        std::string in, flags, read, echo;
    };
    const std::string utf_e = "\xc3\xa9"; // a two-byte character
    const std::vector<row> rows = {
        {"erase", 0, 0, 0, 0, 0, "abc\x7f" "d\n", "", "abd\n", "abc\b \bd\r\n"},
        {"kill with ECHOK ECHOKE ECHOE", 0, 0, 0, 0, 0, "ab\x15" "c\n", "", "c\n", "ab\b \b\b \bc\r\n"},
        {"kill without ECHOKE", 0, 0, 0, 0, ECHOKE, "ab\x15" "c\n", "", "c\n", "ab^U\r\nc\r\n"},
        {"kill without ECHOK", 0, 0, 0, 0, ECHOK, "ab\x15" "c\n", "", "c\n", "ab^Uc\r\n"},
        {"erase without ECHOE", 0, 0, 0, 0, ECHOE, "ab\x7f\n", "", "a\n", "ab^?\r\n"},
        {"werase", 0, 0, 0, 0, 0, "one two  \x17\n", "", "one \n", "one two  \b \b\b \b\b \b\b \b\b \b\r\n"},
        {"eof on an empty line", 0, 0, 0, 0, 0, "\x04", "", "", ""},
        {"eof after two characters", 0, 0, 0, 0, 0, "ab\x04", "", "ab", "ab"},
        {"erase of a utf-8 character", IUTF8, 0, 0, 0, 0, "a" + utf_e + "\x7f\n", "", "a\n",
         "a" + utf_e + "\b \b\r\n"},
        {"erase of a byte without IUTF8", 0, 0, 0, 0, 0, "a" + utf_e + "\x7f\n", "", "a\xc3\n",
         "a" + utf_e + "\b \b\r\n"},
        {"erase of a control character", 0, 0, 0, 0, 0, "a\x01\x7f\n", "", "a\n", "a^A\b \b\b \b\r\n"},
        {"erase of a tab", 0, 0, 0, 0, 0, "ab\t\x7f\n", "", "ab\n", "ab\t\b\b\b\b\b\b\r\n"},
        {"tab echo with TAB3", 0, 0, TAB3, 0, 0, "abc\t\n", "", "abc\t\n", "abc     \r\n"},
        {"literal next", 0, 0, 0, 0, 0, "a\x16\x7f\n", "", "a\x7f\n", "a^\b^?\r\n"},
        {"reprint", 0, 0, 0, 0, 0, "ab\x12\n", "", "ab\n", "ab^R\r\nab\r\n"},
        {"carriage return to newline", 0, 0, 0, 0, 0, "x\r", "", "x\n", "x\r\n"},
        {"IGNCR", IGNCR, 0, 0, 0, 0, "x\ry\n", "", "xy\n", "xy\r\n"},
        {"ECHOPRT", 0, 0, 0, ECHOPRT, 0, "abc\x7f\x7f" "d\n", "", "ad\n", "abc\\cb/d\r\n"},
        {"PARMRK doubles 0xff", PARMRK | INPCK, 0, 0, 0, ICANON | ECHO, "\xff", "", "\xff\xff", ""},
        {"PARMRK marks a parity error", PARMRK | INPCK, 0, 0, 0, ICANON | ECHO, "a", {char(TTY_PARITY)},
         std::string("\xff\x00" "a", 3), ""},
        {"IGNPAR drops a parity error", IGNPAR | INPCK, 0, 0, 0, ICANON | ECHO, "ab",
         {char(TTY_PARITY), char(N)}, "b", ""},
        {"parity error without INPCK", 0, 0, 0, 0, ICANON | ECHO, "a", {char(TTY_PARITY)}, "a", ""},
        {"parity error without PARMRK", INPCK, 0, 0, 0, ICANON | ECHO, "a", {char(TTY_FRAME)},
         std::string(1, '\0'), ""},
        {"break without BRKINT", 0, 0, 0, 0, ICANON | ECHO, "x", {char(TTY_BREAK)}, std::string(1, '\0'), ""},
        {"break with PARMRK", PARMRK, 0, 0, 0, ICANON | ECHO, "x", {char(TTY_BREAK)}, std::string(3, '\0').replace(0, 1, "\xff"), ""},
        {"IGNBRK", IGNBRK, 0, 0, 0, ICANON | ECHO, "xy", {char(TTY_BREAK), char(N)}, "y", ""},
        {"BRKINT flushes the input", BRKINT, 0, 0, 0, ICANON | ECHO, "abx", {char(N), char(N), char(TTY_BREAK)},
         "<-11>", ""},
        {"BRKINT with NOFLSH keeps it", BRKINT, 0, 0, NOFLSH, ICANON | ECHO, "abx",
         {char(N), char(N), char(TTY_BREAK)}, "ab", ""},
        {"ISTRIP", ISTRIP, 0, 0, 0, ICANON | ECHO, "\xe1", "", "a", ""},
    };
    fs_test::run([&] {
        for (const row &r : rows) {
            open_line ln;
            ktermios t = ln.get();
            t.c_iflag = (t.c_iflag | r.iflag_set) & ~r.iflag_clear;
            t.c_oflag |= r.oflag_set;
            t.c_lflag = (t.c_lflag | r.lflag_set) & ~r.lflag_clear;
            ln.set(t);
            feed(ln.tty, r.in, r.flags);
            EXPECT_EQ(read_k(ln.f), r.read) << r.name;
            EXPECT_EQ(ln.l->out, r.echo) << r.name;
        }
    });
}

// TIOCINQ counts whole lines without their end-of-file marks; raw, every byte; TIOCOUTQ the
// driver's pending output.
TEST_F(n_tty_input, input_queue_queries)
{
    fs_test::run([] {
        open_line ln;
        feed(ln.tty, "ab\x04" "cd\n" "ef");
        int n = -1;
        EXPECT_EQ(uioctl_int(ln.f, TIOCINQ, &n), 0);
        EXPECT_EQ(n, 5);
        EXPECT_EQ(uioctl_int(ln.f, TIOCOUTQ, &n), 0);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(kioctl(ln.f, TIOCINQ, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(read_k(ln.f), "ab");
        EXPECT_EQ(read_k(ln.f), "cd\n");
        ln.raw();
        EXPECT_EQ(uioctl_int(ln.f, TIOCINQ, &n), 0);
        EXPECT_EQ(n, 2) << "the unfinished line becomes readable";
        EXPECT_EQ(read_k(ln.f), "ef");
        // TCFLSH of the input empties it.
        feed(ln.tty, "gh");
        EXPECT_EQ(kioctl(ln.f, TCFLSH, 0), 0);
        EXPECT_EQ(read_k(ln.f), "<-11>");
        EXPECT_EQ(kioctl(ln.f, TCFLSH, 7), -EINVAL);
        EXPECT_EQ(kioctl(ln.f, TCFLSH, 1), 0);
        EXPECT_EQ(ln.log->flushes, 1);
    });
}

// An input flush of a terminal whose other side is in packet mode is reported there: that
// side's next read is the one byte 0x01, and poll shows it as priority data.
TEST_F(n_tty_input, packet_flush_report)
{
    fs_test::run([] {
        open_line ln;
        struct file *g = ln.nodes->open(ln.nodes->mknod("ttyQ1", MKDEV(4, 65)), O_RDWR | O_NONBLOCK | O_NOCTTY);
        ASSERT_FALSE(IS_ERR(g));
        tty_struct *other = file_tty(g);
        ln.tty->link = other;
        other->link = ln.tty;
        other->ctrl.packet = true;
        feed(ln.tty, "x\n");
        EXPECT_EQ(kioctl(ln.f, TCFLSH, 0), 0);
        EXPECT_EQ(ln.tty->ctrl.pktstatus, 0x01);
        EXPECT_EQ(g->f_op->poll(g, nullptr) & (POLLPRI | POLLIN), unsigned(POLLPRI | POLLIN));
        EXPECT_EQ(read_k(g), "\x01");
        EXPECT_EQ(ln.tty->ctrl.pktstatus, 0);
        // Data after it comes with the data byte 0 in front.
        ktermios t = tty_std_termios;
        t.c_lflag &= ~(ICANON | ECHO);
        tty_set_termios(other, &t);
        feed(other, "q");
        EXPECT_EQ(read_k(g), std::string("\0q", 2));
        ln.tty->link = nullptr;
        other->link = nullptr;
        close_file(g);
    });
}

// VMIN 0 with VTIME 5 returns 0 after 500 ticks without input; VMIN 3 returns with the third
// byte; VMIN 2 with VTIME 1 returns one byte once 100 ticks pass after it.  Readers block
// (the file is not non-blocking) and the input arrives from a kernel thread in virtual time.
TEST_F(n_tty_input, vmin_and_vtime_in_virtual_time)
{
    fs_test::run([] {
        open_line ln(O_RDWR | O_NOCTTY);
        ktermios t = ln.get();
        t.c_lflag &= ~(ICANON | ECHO);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 5;
        ln.set(t);
        // 500 ticks asked; the timer wheel rounds a timeout of this size up to its 8-tick
        // granularity.
        unsigned long j0 = jiffies;
        EXPECT_EQ(read_k(ln.f), "");
        EXPECT_GE(jiffies - j0, 500u);
        EXPECT_LT(jiffies - j0, 508u);

        struct feeder {
            tty_struct *tty;
            std::vector<std::pair<unsigned, std::string>> plan; // delay in ms, bytes
            std::vector<unsigned long> fed_at;
            int done = 0;
        };
        auto start = [](feeder *fd) {
            task_struct *k = test_kthread(
                [](void *a) -> int {
                    auto *fd = static_cast<feeder *>(a);
                    for (auto &[ms, bytes] : fd->plan) {
                        schedule_timeout_uninterruptible(long(ms));
                        fd->fed_at.push_back(static_cast<unsigned long>(jiffies));
                        feed(fd->tty, bytes);
                    }
                    fd->done = 1;
                    do_exit(0);
                },
                fd, true, "feeder");
            EXPECT_NE(k, nullptr);
            return k;
        };

        t.c_cc[VMIN] = 3;
        t.c_cc[VTIME] = 0;
        ln.set(t);
        feeder a{ln.tty, {{10, "a"}, {10, "b"}, {10, "c"}, {10, "d"}}};
        task_struct *k = start(&a);
        EXPECT_EQ(read_k(ln.f), "abc");
        unsigned long back = jiffies;
        while (!a.done)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(back, a.fed_at[2]) << "the read returns with the third byte";
        EXPECT_EQ(read_k(ln.f, 1), "d");
        put_task_struct(k);

        t.c_cc[VMIN] = 2;
        t.c_cc[VTIME] = 1;
        ln.set(t);
        feeder b{ln.tty, {{20, "x"}}};
        k = start(&b);
        EXPECT_EQ(read_k(ln.f), "x");
        back = jiffies;
        while (!b.done)
            schedule_timeout_uninterruptible(1);
        EXPECT_GE(back - b.fed_at[0], 100u) << "VTIME 1 after the byte";
        EXPECT_LT(back - b.fed_at[0], 108u);
        put_task_struct(k);
    });
}

// The driver is throttled once when fewer than 128 bytes of the read buffer are free, and
// unthrottled when a read leaves at most 128 waiting.
TEST_F(n_tty_input, throttling_at_128_bytes)
{
    fs_test::run([] {
        open_line ln;
        ln.raw();
        feed(ln.tty, std::string(4096 - 129, 'a'));
        EXPECT_EQ(ln.log->throttles, 0) << "129 free";
        feed(ln.tty, "b");
        EXPECT_EQ(ln.log->throttles, 0) << "128 free";
        feed(ln.tty, "c");
        EXPECT_EQ(ln.log->throttles, 1) << "127 free";
        feed(ln.tty, "d");
        EXPECT_EQ(ln.log->throttles, 1) << "126 free: throttled once";
        EXPECT_TRUE(test_bit(TTY_THROTTLED, &ln.tty->flags));
        int before = ln.log->unthrottles;
        // 3,970 bytes wait; reading all but 129 leaves it throttled.
        EXPECT_EQ(read_k(ln.f, 3970 - 129).size(), size_t(3970 - 129));
        EXPECT_EQ(ln.log->unthrottles, before) << "129 waiting";
        EXPECT_EQ(read_k(ln.f, 1), "a");
        EXPECT_EQ(ln.log->unthrottles, before + 1) << "128 waiting";
        EXPECT_FALSE(test_bit(TTY_THROTTLED, &ln.tty->flags));
    });
}

// A canonical line that fills the buffer keeps its last position for the next byte, so an
// erase still erases (the byte it arrived over is lost with the erased one) and a newline
// still ends the line.  The driver is throttled only once the full line is complete.
TEST_F(n_tty_input, a_full_canonical_line_still_takes_terminators)
{
    fs_test::run([] {
        open_line ln;
        ktermios t = ln.get();
        t.c_lflag &= ~ECHO;
        ln.set(t);
        feed(ln.tty, std::string(4200, 'x') + "y");
        EXPECT_EQ(ln.log->throttles, 0) << "an unfinished line does not throttle";
        feed(ln.tty, "\x7f" "z\n");
        EXPECT_EQ(ln.log->throttles, 1);
        std::string got = read_k(ln.f, 5000);
        ASSERT_EQ(got.size(), 4096u);
        EXPECT_EQ(got.substr(0, 4094), std::string(4094, 'x'));
        EXPECT_EQ(got.substr(4094), "z\n");
        EXPECT_EQ(ln.log->unthrottles, 1);
    });
}
