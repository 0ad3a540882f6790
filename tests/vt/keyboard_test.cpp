// The console keyboard on the booted hosted kernel with the real input core and n_tty: a test
// keyboard registered with the input core connects to the "kbd" handler, its key events reach
// the first console's tty (opened through the VFS, non-canonical, no echo) and are read back:
// the key-map translation as a table of key sequences and the bytes they give (both Shifts,
// Alt and the keypad, dead keys in both modes, cursor keys with modifiers and in application
// mode, the shift-hole fallback, medium-raw codes, repeats held back by unread input); then the
// keyboard and console ioctls through the console tty's ioctl operation with a table of
// hostile arguments (bad indexes and pointers, long strings, missing permission and
// capabilities), each leaving the old state intact.
#include "tty/tty_env.h"

#include <cstdio>
#include <cstring>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/user_memory.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/fs.h>
#include <vorel/input.h>
#include <vorel/keyboard.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/tty_termios.h>
#include <vorel/vt.h>
#include <vorel/workqueue.h>

#include <uapi/vorel/kd.h>

using namespace tty_test;

namespace {

input_dev *keyboard;

struct kbd : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] {
            core_up();
            if (keyboard)
                return;
            keyboard = input_allocate_device();
            ASSERT_NE(keyboard, nullptr);
            keyboard->name = "test keyboard";
            __set_bit(INPUT_TYPE_KEY, keyboard->evbit);
            __set_bit(INPUT_TYPE_LED, keyboard->evbit);
            for (unsigned k = 1; k < 256; k++)
                __set_bit(k, keyboard->keybit);
            for (unsigned l = 0; l < 3; l++)
                __set_bit(l, keyboard->ledbit);
            // A speaker, for the console's bell.
            __set_bit(INPUT_TYPE_SOUND, keyboard->evbit);
            __set_bit(2, keyboard->sndbit); // the tone
            ASSERT_EQ(input_register_device(keyboard), 0);
        });
    }
};

// The first console's tty, open and raw, with nothing unread; closed at the end.
struct console_tty {
    node_dir nodes;
    struct file *f = nullptr;
    tty_struct *tty = nullptr;
    console_tty()
    {
        console_lock();
        if (foreground_console != 0 && vc_cons[0].d)
            complete_change_console(vc_cons[0].d);
        console_unlock();
        f = nodes.open(nodes.mknod("tty1", MKDEV(4, 1)), O_RDWR | O_NONBLOCK);
        EXPECT_FALSE(IS_ERR(f));
        tty = file_tty(f);
        ktermios t = tty->termios;
        t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        t.c_iflag &= ~(ICRNL | IXON | INLCR | ISTRIP);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tty_set_termios(tty, &t);
        vt_do_kdskbmode(0, KD_KBD_XLATE);
        vt_reset_keyboard(0);
        drain();
    }
    ~console_tty()
    {
        vt_do_kdskbmode(0, KD_KBD_UNICODE);
        vt_reset_keyboard(0);
        close_file(f);
        flush_workqueue(system_wq);
    }
    std::string drain()
    {
        flush_workqueue(system_wq);
        tty_buffer_flush_work(tty->port);
        std::string got;
        char buf[256];
        for (;;) {
            loff_t pos = 0;
            vorel::ssize_t n = kernel_read(f, buf, sizeof buf, &pos);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    long ioctl(unsigned cmd, unsigned long arg) { return vt_ioctl(tty, cmd, arg); }
};

// A key step: code and value (1 press, 0 release, 2 repeat).
struct step {
    unsigned code;
    int value;
};
void keys(std::initializer_list<step> steps)
{
    for (const step &s : steps) {
        input_event(keyboard, INPUT_TYPE_KEY, s.code, s.value);
        input_sync(keyboard);
    }
}
step P(unsigned c) { return {c, 1}; }
step R(unsigned c) { return {c, 0}; }

constexpr unsigned KEY_A = 30, KEY_E = 18, KEY_X = 45, KEY_SPACE = 57, KEY_LSHIFT = 42, KEY_RSHIFT = 54,
                   KEY_ALT = 56, KEY_CTRL = 29, KEY_KP5 = 76, KEY_KP6 = 77, KEY_UP = 103, KEY_GRAVE = 41;

std::string hex(const std::string &s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

// Sets entry (table, index) of the key maps through the ioctl, as a user program would.
long set_entry(console_tty &t, u8 table, u8 index, u16 value)
{
    kd_key_entry e = {table, index, value};
    return t.ioctl(KDIOC_SET_KEY_ENTRY, reinterpret_cast<unsigned long>(test_user::place(&e, sizeof e)));
}
long get_entry(console_tty &t, u8 table, u8 index, u16 *value)
{
    kd_key_entry e = {table, index, 0};
    void *u = test_user::place(&e, sizeof e);
    long r = t.ioctl(KDIOC_GET_KEY_ENTRY, reinterpret_cast<unsigned long>(u));
    std::string back = test_user::read(u, sizeof e);
    std::memcpy(&e, back.data(), sizeof e);
    *value = e.value;
    return r;
}

// Runs body with the effective capabilities reduced to keep (a mask).
template <typename F> void with_caps(kernel_cap_t keep, F body)
{
    cred reduced = *current_cred();
    reduced.cap_effective &= keep;
    const cred *saved = current->cred;
    current->cred = &reduced;
    body();
    current->cred = saved;
}

} // namespace

TEST_F(kbd, key_sequences_give_these_bytes)
{
    struct row {
        const char *what;
        unsigned mode; // the ioctl's keyboard mode
        bool app_cursor;
        std::vector<step> steps;
        std::string want;
    };
    const std::vector<row> rows = {
        {"a plain letter", KD_KBD_XLATE, false, {P(KEY_A), R(KEY_A)}, "a"},
        {"both Shifts, one released", KD_KBD_XLATE, false,
         {P(KEY_LSHIFT), P(KEY_RSHIFT), R(KEY_LSHIFT), P(KEY_A), R(KEY_A), R(KEY_RSHIFT), P(KEY_A), R(KEY_A)}, "Aa"},
        {"Alt and keypad 6 5", KD_KBD_XLATE, false, {P(KEY_ALT), P(KEY_KP6), R(KEY_KP6), P(KEY_KP5), R(KEY_KP5), R(KEY_ALT)},
         "A"},
        {"Ctrl+Up", KD_KBD_XLATE, false, {P(KEY_CTRL), P(KEY_UP), R(KEY_UP), R(KEY_CTRL)}, "\033[1;5A"},
        {"Up in application cursor mode", KD_KBD_XLATE, true, {P(KEY_UP), R(KEY_UP)}, "\033OA"},
        {"Up in normal cursor mode", KD_KBD_XLATE, false, {P(KEY_UP), R(KEY_UP)}, "\033[A"},
        {"Shift+Up through the plain map's cursor key", KD_KBD_XLATE, false,
         {P(KEY_LSHIFT), P(KEY_UP), R(KEY_UP), R(KEY_LSHIFT)}, "\033[1;2A"},
        {"dead ^ then e, Latin-1", KD_KBD_XLATE, false, {P(KEY_GRAVE), R(KEY_GRAVE), P(KEY_E), R(KEY_E)}, "\xea"},
        {"dead ^ then e, UTF-8", KD_KBD_UNICODE, false, {P(KEY_GRAVE), R(KEY_GRAVE), P(KEY_E), R(KEY_E)}, "\xc3\xaa"},
        {"dead ^ then x", KD_KBD_XLATE, false, {P(KEY_GRAVE), R(KEY_GRAVE), P(KEY_X), R(KEY_X)}, "^x"},
        {"dead ^ then space", KD_KBD_XLATE, false, {P(KEY_GRAVE), R(KEY_GRAVE), P(KEY_SPACE), R(KEY_SPACE)}, "^"},
        {"medium raw: key 30", KD_KBD_MEDIUMRAW, false, {P(KEY_A), R(KEY_A)}, "\x1e\x9e"},
        {"medium raw: key 200", KD_KBD_MEDIUMRAW, false, {P(200), R(200)}, std::string("\x00\x81\xc8\x80\x81\xc8", 6)},
        {"raw: emulated scan codes of a and Up", KD_KBD_RAW, false, {P(KEY_A), R(KEY_A), P(KEY_UP), R(KEY_UP)},
         "\x1e\x9e\xe0\x48\xe0\xc8"},
        {"off: nothing", KD_KBD_OFF, false, {P(KEY_A), R(KEY_A)}, ""},
    };
    fs_test::run([&] {
        console_tty t;
        // The grave key becomes a dead circumflex (type 4, value 2) for the dead-key rows.
        u16 old_grave;
        ASSERT_EQ(get_entry(t, 0, KEY_GRAVE, &old_grave), 0);
        EXPECT_EQ(old_grave, 0x0060);
        ASSERT_EQ(set_entry(t, 0, KEY_GRAVE, 0x0402), 0);
        for (const row &r : rows) {
            ASSERT_EQ(vt_do_kdskbmode(0, r.mode), 0) << r.what;
            if (r.app_cursor)
                vt_set_kbd_mode_bit(0, int(MODE_APP_CURSOR));
            else
                vt_clr_kbd_mode_bit(0, int(MODE_APP_CURSOR));
            for (const step &s : r.steps)
                keys({s});
            EXPECT_EQ(hex(t.drain()), hex(r.want)) << r.what;
        }
        vt_clr_kbd_mode_bit(0, int(MODE_APP_CURSOR));
        ASSERT_EQ(vt_do_kdskbmode(0, KD_KBD_XLATE), 0);
        ASSERT_EQ(set_entry(t, 0, KEY_GRAVE, old_grave), 0);
    });
}

TEST_F(kbd, repeats_stop_while_input_is_unread_and_echo_is_off)
{
    fs_test::run([] {
        console_tty t;
        keys({P(KEY_A)});
        flush_workqueue(system_wq);
        tty_buffer_flush_work(t.tty->port);
        keys({{KEY_A, 2}, {KEY_A, 2}, R(KEY_A)});
        // The first press left "a" unread: the repeats were dropped.
        EXPECT_EQ(t.drain(), "a");
        // With nothing unread a repeat goes through.
        keys({P(KEY_A)});
        EXPECT_EQ(t.drain(), "a");
        keys({{KEY_A, 2}});
        EXPECT_EQ(t.drain(), "a");
        keys({R(KEY_A)});
        // Auto-repeat mode off (ESC [?8l) drops every repeat.
        vt_clr_kbd_mode_bit(0, int(MODE_REPEAT));
        keys({P(KEY_A)});
        EXPECT_EQ(t.drain(), "a");
        keys({{KEY_A, 2}, R(KEY_A)});
        EXPECT_EQ(t.drain(), "");
        vt_set_kbd_mode_bit(0, int(MODE_REPEAT));
    });
}

TEST_F(kbd, key_entries_function_strings_and_leds_through_the_ioctls)
{
    fs_test::run([] {
        console_tty t;
        u16 v;
        // A missing map: 0x027F for index 0, the hole elsewhere.
        ASSERT_EQ(get_entry(t, 3, 0, &v), 0);
        EXPECT_EQ(v, 0x027F);
        ASSERT_EQ(get_entry(t, 3, 5, &v), 0);
        EXPECT_EQ(v, 0x0200);
        // The plain map's letters and Enter.
        ASSERT_EQ(get_entry(t, 0, KEY_A, &v), 0);
        EXPECT_EQ(v, 0x0B61);
        ASSERT_EQ(get_entry(t, 0, 28, &v), 0);
        EXPECT_EQ(v, 0x0201);
        // A Unicode entry needs Unicode mode to be set, and reads as the hole in translate mode.
        EXPECT_EQ(set_entry(t, 0, 44, 0xF0E9), -EINVAL);
        ASSERT_EQ(vt_do_kdskbmode(0, KD_KBD_UNICODE), 0);
        ASSERT_EQ(set_entry(t, 3, 44, 0xF0E9), 0);
        ASSERT_EQ(get_entry(t, 3, 44, &v), 0);
        EXPECT_EQ(v, 0xF0E9);
        ASSERT_EQ(vt_do_kdskbmode(0, KD_KBD_XLATE), 0);
        ASSERT_EQ(get_entry(t, 3, 44, &v), 0);
        EXPECT_EQ(v, 0x0200);
        // The new map 3 is an allocated map: freeing it makes it missing again.
        ASSERT_EQ(set_entry(t, 3, 0, 0x027F), 0);
        ASSERT_EQ(get_entry(t, 3, 0, &v), 0);
        EXPECT_EQ(v, 0x027F);
        // The plain map is never freed.
        ASSERT_EQ(set_entry(t, 0, 0, 0x027F), 0);
        ASSERT_EQ(get_entry(t, 0, KEY_A, &v), 0);
        EXPECT_EQ(v, 0x0B61);
        // Values above their type's limit.
        EXPECT_EQ(set_entry(t, 0, KEY_A, 0x0214), -EINVAL); // special 20
        EXPECT_EQ(set_entry(t, 0, KEY_A, 0x0F64), -EINVAL); // CSI 100
        EXPECT_EQ(set_entry(t, 0, KEY_A, 0x0604), -EINVAL); // cursor 4
        ASSERT_EQ(get_entry(t, 0, KEY_A, &v), 0);
        EXPECT_EQ(v, 0x0B61);
        // SAK needs CAP_SYS_ADMIN even with perm; without CAP_SYS_TTY_CONFIG nothing may be set.
        with_caps(~(kernel_cap_t(1) << CAP_SYS_ADMIN), [&] { EXPECT_EQ(set_entry(t, 0, KEY_A, 0x020F), -EPERM); });
        with_caps(~(kernel_cap_t(1) << CAP_SYS_TTY_CONFIG), [&] { EXPECT_EQ(set_entry(t, 0, KEY_A, 0x0B62), -EPERM); });
        ASSERT_EQ(get_entry(t, 0, KEY_A, &v), 0);
        EXPECT_EQ(v, 0x0B61);
        // A bad pointer.
        EXPECT_EQ(t.ioctl(KDIOC_GET_KEY_ENTRY, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(t.ioctl(KDIOC_SET_KEY_ENTRY, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);

        // Function strings: the default of F1, a new one read back, 600 bytes refused.
        kd_func_string fs = {};
        fs.func = 0;
        void *u = test_user::place(&fs, sizeof fs);
        ASSERT_EQ(t.ioctl(KDIOC_GET_FUNC_STRING, reinterpret_cast<unsigned long>(u)), 0);
        EXPECT_EQ(test_user::read(static_cast<u8 *>(u) + 1, 5), std::string("\033[[A\0", 5));
        std::string longer = std::string(1, char(5)) + "hello, function key" + std::string(1, '\0');
        ASSERT_EQ(t.ioctl(KDIOC_SET_FUNC_STRING, reinterpret_cast<unsigned long>(test_user::place(longer))), 0);
        fs.func = 5;
        u = test_user::place(&fs, sizeof fs);
        ASSERT_EQ(t.ioctl(KDIOC_GET_FUNC_STRING, reinterpret_cast<unsigned long>(u)), 0);
        EXPECT_EQ(test_user::read(static_cast<u8 *>(u) + 1, 20), std::string("hello, function key\0", 20));
        std::string huge = std::string(1, char(5)) + std::string(600, 'x') + std::string(1, '\0');
        EXPECT_EQ(t.ioctl(KDIOC_SET_FUNC_STRING, reinterpret_cast<unsigned long>(test_user::place(huge))), -EFAULT);
        ASSERT_EQ(t.ioctl(KDIOC_GET_FUNC_STRING, reinterpret_cast<unsigned long>(u)), 0);
        EXPECT_EQ(test_user::read(static_cast<u8 *>(u) + 1, 20), std::string("hello, function key\0", 20));
        // F6 (key 64) sends it.
        keys({P(64), R(64)});
        EXPECT_EQ(t.drain(), "hello, function key");
        std::string back = std::string(1, char(5)) + "\033[18~" + std::string(1, '\0');
        ASSERT_EQ(t.ioctl(KDIOC_SET_FUNC_STRING, reinterpret_cast<unsigned long>(test_user::place(back))), 0);

        // LED flags: 0x08 refused, 0x77 sets the three locks and their defaults.
        EXPECT_EQ(t.ioctl(KDIOC_SET_LED_FLAGS, 0x08), -EINVAL);
        ASSERT_EQ(t.ioctl(KDIOC_SET_LED_FLAGS, 0x77), 0);
        u8 flags = 0;
        u = test_user::place(&flags, 1);
        ASSERT_EQ(t.ioctl(KDIOC_GET_LED_FLAGS, reinterpret_cast<unsigned long>(u)), 0);
        EXPECT_EQ(u8(test_user::read(u, 1)[0]), 0x77);
        ASSERT_EQ(t.ioctl(KDIOC_SET_LED_FLAGS, 0), 0);
        // The LEDs shown: caps lock (key 58) lights LED bit 2 once the tasklet ran.
        keys({P(58), R(58)});
        flush_workqueue(system_wq);
        local_bh_disable(); // the LED tasklet runs when softirqs are allowed again
        local_bh_enable();
        ASSERT_EQ(t.ioctl(KDIOC_GET_LEDS, reinterpret_cast<unsigned long>(u)), 0);
        EXPECT_EQ(u8(test_user::read(u, 1)[0]) & 7, 4);
        // The keyboard's own LEDs follow: caps lock is its LED 1, num lock 0 and scroll lock 2.
        EXPECT_TRUE(test_bit(1, keyboard->led));
        EXPECT_FALSE(test_bit(0, keyboard->led));
        EXPECT_FALSE(test_bit(2, keyboard->led));
        // With caps lock a letter is upper case.
        keys({P(KEY_A), R(KEY_A)});
        EXPECT_EQ(t.drain(), "A");
        keys({P(58), R(58)});
        keys({P(KEY_A), R(KEY_A)});
        EXPECT_EQ(t.drain(), "a");
        local_bh_disable();
        local_bh_enable();
        EXPECT_FALSE(test_bit(1, keyboard->led));
    });
}

TEST_F(kbd, hostile_ioctl_arguments_are_refused_and_change_nothing)
{
    fs_test::run([] {
        console_tty t;
        void *bad = test_user::unmapped();
        auto ubad = reinterpret_cast<unsigned long>(bad);
        struct row {
            const char *what;
            unsigned cmd;
            unsigned long arg;
            long want;
        };
        vt_switch_mode bad_mode = {2, 0, 10, 12, 0};
        vt_switch_mode bad_sig = {1, 0, 0, 12, 0};
        vt_switch_mode big_sig = {1, 0, 10, 65, 0};
        vt_event ev_mask = {0x10, 0, 0, {}};
        kd_diacrs_uc too_many = {};
        too_many.count = 256;
        console_font_op big_font = {KD_FONT_OP_SET, 0, 8, 16, 513, static_cast<u8 *>(test_user::place(nullptr, 64))};
        console_font_op wide_font = {KD_FONT_OP_SET, 0, 65, 16, 256, big_font.data};
        console_font_op narrow_font = {KD_FONT_OP_SET, 0, 0, 16, 256, big_font.data};
        console_font_op tall_font = {KD_FONT_OP_SET_TALL, 0, 8, 129, 256, big_font.data};
        console_font_op huge_font = {KD_FONT_OP_SET_TALL, 0, 64, 128, 512, big_font.data}; // 8 x 128 x 512 fits
        console_font_op vast_font = {KD_FONT_OP_SET_TALL, 0, 64, 128, 512, nullptr};
        console_font_op tall_get = {KD_FONT_OP_GET_TALL, 0, 8, 200, 256, nullptr};
        console_font_op bad_op = {9, 0, 8, 16, 256, nullptr};
        auto U = [](const void *p, size_t n) { return reinterpret_cast<unsigned long>(test_user::place(p, n)); };
        const std::vector<row> rows = {
            {"keyboard mode 5", KDIOC_SET_KBD_MODE, 5, -EINVAL},
            {"meta mode 5", KDIOC_SET_META_MODE, 5, -EINVAL},
            {"console mode 4", KDIOC_SET_MODE, 4, -EINVAL},
            {"map display", KDIOC_MAP_DISPLAY, 0, -EINVAL},
            {"mode record unreadable", KDIOC_GET_KBD_MODE, ubad, -EFAULT},
            {"compose table unreadable", KDIOC_SET_DIACRITICS, ubad, -EFAULT},
            {"compose table of 256", KDIOC_SET_DIACRITICS_UC, U(&too_many, 4), -EINVAL},
            {"compose table count past the data", KDIOC_SET_DIACRITICS,
             reinterpret_cast<unsigned long>(test_user::place("\x10\0\0\0", 4, true)), -EFAULT},
            {"function string record unreadable", KDIOC_SET_FUNC_STRING, ubad, -EFAULT},
            {"switch mode 2", VTIOC_SET_MODE, U(&bad_mode, sizeof bad_mode), -EINVAL},
            {"release signal 0", VTIOC_SET_MODE, U(&bad_sig, sizeof bad_sig), -EINVAL},
            {"acquire signal 65", VTIOC_SET_MODE, U(&big_sig, sizeof big_sig), -EINVAL},
            {"switch mode unreadable", VTIOC_SET_MODE, ubad, -EFAULT},
            {"activate 0", VTIOC_ACTIVATE, 0, -ENXIO},
            {"activate 64", VTIOC_ACTIVATE, 64, -ENXIO},
            {"wait for 0", VTIOC_WAIT_ACTIVE, 0, -ENXIO},
            {"wait for 64", VTIOC_WAIT_ACTIVE, 64, -ENXIO},
            {"deallocate 64", VTIOC_DEALLOCATE, 64, -ENXIO},
            {"deallocate the foreground console", VTIOC_DEALLOCATE, 1, -EBUSY},
            {"event mask 0x10", VTIOC_WAIT_EVENT, U(&ev_mask, sizeof ev_mask), -EINVAL},
            {"release display 1 with automatic switching", VTIOC_RELEASE_DISPLAY, 1, -EINVAL},
            {"font of 513 glyphs", KDIOC_FONT_OP, U(&big_font, sizeof big_font), -EINVAL},
            {"font width 65", KDIOC_FONT_OP, U(&wide_font, sizeof wide_font), -EINVAL},
            {"font width 0", KDIOC_FONT_OP, U(&narrow_font, sizeof narrow_font), -EINVAL},
            {"font height 129", KDIOC_FONT_OP, U(&tall_font, sizeof tall_font), -EINVAL},
            {"font data past its mapping", KDIOC_FONT_OP, U(&huge_font, sizeof huge_font), -EFAULT},
            {"font without data", KDIOC_FONT_OP, U(&vast_font, sizeof vast_font), -EINVAL},
            {"font read with pitch 200", KDIOC_FONT_OP, U(&tall_get, sizeof tall_get), -EINVAL},
            {"font operation 9", KDIOC_FONT_OP, U(&bad_op, sizeof bad_op), -ENOSYS},
            {"font record unreadable", KDIOC_FONT_OP, ubad, -EFAULT},
            {"signal accept 9", KDIOC_SIGNAL_ACCEPT, 9, -EINVAL},
            {"signal accept 65", KDIOC_SIGNAL_ACCEPT, 65, -EINVAL},
            {"colour map unreadable", KDIOC_SET_COLOR_MAP, ubad, -EFAULT},
            {"screen map unwritable", KDIOC_GET_SCREEN_MAP, ubad, -EFAULT},
            {"size record unreadable", VTIOC_RESIZE, ubad, -EFAULT},
            {"not a console command", 0x4BFF, 0, -ENOIOCTLCMD},
        };
        kd_diacrs_uc before = {};
        void *ub = test_user::place(&before, sizeof before);
        ASSERT_EQ(t.ioctl(KDIOC_GET_DIACRITICS_UC, reinterpret_cast<unsigned long>(ub)), 0);
        std::string compose_before = test_user::read(ub, sizeof before);
        for (const row &r : rows)
            EXPECT_EQ(t.ioctl(r.cmd, r.arg), r.want) << r.what;
        // Nothing changed: the modes, the compose table, the switching mode.
        EXPECT_EQ(vt_do_kdgkbmode(0), KD_KBD_XLATE);
        EXPECT_EQ(vt_do_kdgkbmeta(0), KD_META_ESC);
        EXPECT_EQ(vc_cons[0].d->mode, TEXT_MODE);
        EXPECT_EQ(vc_cons[0].d->switch_mode, VT_AUTO);
        ASSERT_EQ(t.ioctl(KDIOC_GET_DIACRITICS_UC, reinterpret_cast<unsigned long>(ub)), 0);
        EXPECT_TRUE(test_user::read(ub, sizeof before) == compose_before);
        EXPECT_EQ(u32(compose_before[0]) | u32(u8(compose_before[1])) << 8, 68u); // host byte order

        // Without CAP_SYS_TTY_CONFIG and not the caller's controlling tty: no perm.
        with_caps(~(kernel_cap_t(1) << CAP_SYS_TTY_CONFIG), [&] {
            EXPECT_EQ(t.ioctl(KDIOC_SET_KBD_MODE, KD_KBD_RAW), -EPERM);
            EXPECT_EQ(t.ioctl(KDIOC_SET_MODE, KD_GRAPHICS), -EPERM);
            EXPECT_EQ(t.ioctl(KDIOC_SET_LED_FLAGS, 1), -EPERM);
            EXPECT_EQ(t.ioctl(VTIOC_ACTIVATE, 2), -EPERM);
            EXPECT_EQ(t.ioctl(VTIOC_LOCK_SWITCH, 0), -EPERM);
            EXPECT_EQ(t.ioctl(KDIOC_KBD_REPEAT, 0), -EPERM);
            EXPECT_EQ(t.ioctl(KDIOC_SET_DIACRITICS, U(&too_many, 4)), -EPERM);
            kd_diacrs_uc d = {};
            void *ud = test_user::place(&d, sizeof d);
            EXPECT_EQ(t.ioctl(KDIOC_GET_DIACRITICS_UC, reinterpret_cast<unsigned long>(ud)), 0);
        });
        with_caps(~(kernel_cap_t(1) << CAP_KILL), [&] { EXPECT_EQ(t.ioctl(KDIOC_SIGNAL_ACCEPT, 10), -EPERM); });
        EXPECT_EQ(vt_do_kdgkbmode(0), KD_KBD_XLATE);
        EXPECT_EQ(vc_cons[0].d->mode, TEXT_MODE);

        // The state read-outs.
        u8 type = 0;
        void *u = test_user::place(&type, 1);
        ASSERT_EQ(t.ioctl(KDIOC_KBD_TYPE, reinterpret_cast<unsigned long>(u)), 0);
        EXPECT_EQ(u8(test_user::read(u, 1)[0]), KD_KB_101);
        EXPECT_EQ(t.ioctl(VTIOC_RELEASE_DISPLAY, 2), -EINVAL); // automatic: no process to acknowledge
        EXPECT_EQ(t.ioctl(VTIOC_DEALLOCATE, 1), -EBUSY);
        EXPECT_TRUE(vc_cons_allocated(0));
        EXPECT_EQ(t.ioctl(KDIOC_SET_MODE, 3), 0);
        EXPECT_EQ(vc_cons[0].d->mode, TEXT_MODE);
    });
}

TEST_F(kbd, switching_blanking_and_a_controlling_process_that_died)
{
    fs_test::run([] {
        console_tty t;
        // A switch request to a console that does not exist is refused and queues nothing.
        EXPECT_FALSE(vc_cons_allocated(40));
        EXPECT_EQ(set_console(40), -EINVAL);
        EXPECT_EQ(vt_pending_console(), -1);

        // Graphics mode blanks the foreground console; a key does not unblank it; text mode does.
        ASSERT_EQ(t.ioctl(KDIOC_SET_MODE, KD_GRAPHICS), 0);
        EXPECT_EQ(blanked_console, 1);
        keys({P(KEY_A), R(KEY_A)});
        flush_workqueue(system_wq);
        EXPECT_EQ(blanked_console, 1);
        // Under automatic switching a console in graphics mode is not switched away from.
        console_lock();
        int err = vc_allocate(2);
        console_unlock();
        ASSERT_EQ(err, 0);
        EXPECT_EQ(set_console(2), -EINVAL);
        ASSERT_EQ(t.ioctl(KDIOC_SET_MODE, KD_TEXT), 0);
        EXPECT_EQ(blanked_console, 0);
        t.drain();

        // Blanking by hand: the next key pokes the console awake through the callback.
        console_lock();
        do_blank_screen(false);
        console_unlock();
        EXPECT_EQ(blanked_console, 1);
        keys({P(KEY_A), R(KEY_A)});
        flush_workqueue(system_wq);
        EXPECT_EQ(blanked_console, 0);
        EXPECT_EQ(t.drain(), "a");

        // A process-controlled console whose process is gone: the next switch request resets it to
        // automatic switching and text mode and goes through.
        console_lock();
        vc_data *vc = vc_cons[0].d;
        vc->switch_mode = VT_PROCESS;
        vc->switch_relsig = 10;
        vc->switch_acqsig = 12;
        vc->switch_pid = nullptr;
        console_unlock();
        ASSERT_EQ(set_console(2), 0);
        flush_workqueue(system_wq);
        EXPECT_EQ(foreground_console, 2u);
        EXPECT_EQ(vc->switch_mode, VT_AUTO);
        EXPECT_EQ(vc->new_vt, -1);
        EXPECT_EQ(vc->mode, TEXT_MODE);
        // Keys now go to console 3, whose tty is not open: nothing reaches console 1's reader.
        keys({P(KEY_A), R(KEY_A)});
        EXPECT_EQ(t.drain(), "");
        // Alt+F1 switches back.
        keys({P(KEY_ALT), P(59), R(59), R(KEY_ALT)});
        flush_workqueue(system_wq);
        EXPECT_EQ(foreground_console, 0u);
        // The console being shown is busy and cannot be freed; console 3 can.
        EXPECT_EQ(t.ioctl(VTIOC_DEALLOCATE, 1), -EBUSY);
        EXPECT_EQ(t.ioctl(VTIOC_DEALLOCATE, 3), 0);
        EXPECT_FALSE(vc_cons_allocated(2));
    });
}

// What the console's escape sequences ask of the keyboard and the console settings: the modes
// that change the bytes of cursor keys, the keypad and Enter, the LEDs shown, the bell, console
// switching and unblanking.
TEST_F(kbd, escape_sequences_drive_keyboard_modes_leds_bell_and_switching)
{
    constexpr unsigned KEY_ENTER = 28, KEY_KPPLUS = 78;
    constexpr unsigned SOUND_TONE = 2; // the tone event code of a speaker
    struct row {
        const char *what, *sequence;
        std::initializer_list<step> steps;
        std::string want;
    };
    const row rows[] = {
        {"application cursor keys", "\033[?1h", {P(KEY_UP), R(KEY_UP)}, "\033OA"},
        {"normal cursor keys", "\033[?1l", {P(KEY_UP), R(KEY_UP)}, "\033[A"},
        {"application keypad", "\033=", {P(KEY_KPPLUS), R(KEY_KPPLUS)}, "\033Ol"},
        {"numeric keypad", "\033>", {P(KEY_KPPLUS), R(KEY_KPPLUS)}, "+"},
        {"line-feed mode", "\033[20h", {P(KEY_ENTER), R(KEY_ENTER)}, "\r\n"},
        {"new-line mode off", "\033[20l", {P(KEY_ENTER), R(KEY_ENTER)}, "\r"},
        {"reset clears the modes", "\033[?1h\033=\033[20h\033c", {P(KEY_UP), R(KEY_UP), P(KEY_ENTER), R(KEY_ENTER)},
         "\033[A\r"},
    };
    fs_test::run([&] {
        console_tty t;
        auto out = [&](const char *seq) { t.tty->ops->write(t.tty, reinterpret_cast<const u8 *>(seq), std::strlen(seq)); };
        for (const row &r : rows) {
            out(r.sequence);
            for (const step &st : r.steps)
                keys({st});
            EXPECT_EQ(hex(t.drain()), hex(r.want)) << r.what;
        }

        // LEDs shown instead of the lock states; 4 and above change nothing.
        const struct {
            const char *sequence;
            u8 leds;
        } leds[] = {{"\033[1q", 1}, {"\033[2q", 2}, {"\033[3q", 4}, {"\033[7q", 4}, {"\033[0q", 0}};
        void *u = test_user::place(std::string(1, '\0'));
        for (const auto &l : leds) {
            out(l.sequence);
            local_bh_disable(); // the LED tasklet runs when softirqs are allowed again
            local_bh_enable();
            ASSERT_EQ(t.ioctl(KDIOC_GET_LEDS, reinterpret_cast<unsigned long>(u)), 0);
            EXPECT_EQ(u8(test_user::read(u, 1)[0]), l.leds) << l.sequence;
        }
        // Back to the lock states.
        vt_reset_keyboard(0);
        local_bh_disable();
        local_bh_enable();

        // The bell sounds the tone on keyboards with a speaker; a duration of 0 silences it.
        out("\a");
        EXPECT_TRUE(test_bit(SOUND_TONE, keyboard->snd));
        kd_mksound(0, 0);
        EXPECT_FALSE(test_bit(SOUND_TONE, keyboard->snd));
        out("\033[11;0]\a");
        EXPECT_FALSE(test_bit(SOUND_TONE, keyboard->snd));
        out("\033[10]\033[11]\a");
        EXPECT_TRUE(test_bit(SOUND_TONE, keyboard->snd));
        kd_mksound(0, 0);

        // Switching to console 2 and back to the previous one; a console that does not exist is
        // not switched to.
        console_lock();
        int err = vc_allocate(1);
        console_unlock();
        ASSERT_EQ(err, 0);
        out("\033[12;2]");
        flush_workqueue(system_wq);
        EXPECT_EQ(foreground_console, 1u);
        console_lock();
        complete_change_console(vc_cons[0].d);
        console_unlock();
        EXPECT_EQ(foreground_console, 0u);
        out("\033[12;40]");
        flush_workqueue(system_wq);
        EXPECT_EQ(foreground_console, 0u);
        EXPECT_EQ(previous_console, 1u);
        out("\033[15]");
        flush_workqueue(system_wq);
        EXPECT_EQ(foreground_console, 1u);
        console_lock();
        complete_change_console(vc_cons[0].d);
        console_unlock();

        // Unblanking from the console.
        console_lock();
        do_blank_screen(false);
        console_unlock();
        EXPECT_EQ(blanked_console, 1);
        out("\033[13]");
        flush_workqueue(system_wq);
        EXPECT_EQ(blanked_console, 0);
        EXPECT_EQ(t.ioctl(VTIOC_DEALLOCATE, 2), 0);
    });
}

// The screen devices' poll: an update at first, taken by a read, brought back by a write to the
// console (and not by one to another console), hang-up and error once the console is freed.
TEST_F(kbd, screen_device_poll_reports_updates_and_deallocation)
{
    fs_test::run([] {
        console_tty t;
        console_lock();
        int err = vc_allocate(1);
        console_unlock();
        ASSERT_EQ(err, 0);
        struct file *one = t.nodes.open(t.nodes.mknod("vcsa1", MKDEV(7, 129)), O_RDONLY);
        struct file *two = t.nodes.open(t.nodes.mknod("vcs2", MKDEV(7, 2)), O_RDONLY);
        struct file *front = t.nodes.open(t.nodes.mknod("vcsa", MKDEV(7, 128)), O_RDONLY);
        ASSERT_FALSE(IS_ERR(one));
        ASSERT_FALSE(IS_ERR(two));
        ASSERT_FALSE(IS_ERR(front));
        auto poll = [](struct file *f) { return f->f_op->poll(f, nullptr); };
        // Reads through the file's read operation into user memory.
        void *ubuf = test_user::place(std::string(4, '\0'));
        auto read = [&](struct file *f, size_t n) {
            loff_t pos = 0;
            return f->f_op->read(f, static_cast<char *>(ubuf), n, &pos);
        };
        auto take = [&](struct file *f) { return read(f, 4); };
        auto out = [&](const char *seq) { t.tty->ops->write(t.tty, reinterpret_cast<const u8 *>(seq), std::strlen(seq)); };
        EXPECT_EQ(poll(one), POLL_DEFAULT_MASK | POLLPRI);
        EXPECT_EQ(poll(two), POLL_DEFAULT_MASK | POLLPRI);
        EXPECT_EQ(poll(front), POLL_DEFAULT_MASK | POLLPRI);
        EXPECT_EQ(take(one), 4);
        EXPECT_EQ(take(two), 4);
        EXPECT_EQ(take(front), 4);
        EXPECT_EQ(poll(one), POLL_DEFAULT_MASK);
        // A read of nothing keeps the event.
        out("x");
        EXPECT_EQ(read(one, 0), 0);
        EXPECT_EQ(poll(one), POLL_DEFAULT_MASK | POLLPRI);
        EXPECT_EQ(poll(front), POLL_DEFAULT_MASK | POLLPRI); // console 1 is in front
        EXPECT_EQ(poll(two), POLL_DEFAULT_MASK);
        // Freeing console 2 reaches its file only.
        EXPECT_EQ(take(one), 4);
        EXPECT_EQ(t.ioctl(VTIOC_DEALLOCATE, 2), 0);
        EXPECT_EQ(poll(two), POLL_DEFAULT_MASK | POLLHUP | POLLERR);
        EXPECT_EQ(poll(one), POLL_DEFAULT_MASK);
        EXPECT_EQ(take(two), -ENXIO);
        close_file(front);
        close_file(two);
        close_file(one);
    });
}

TEST_F(kbd, the_special_tty_ioctl_subcommands)
{
    fs_test::run([] {
        console_tty t;
        auto sub = [&](std::initializer_list<u8> bytes) {
            std::string rec(bytes.begin(), bytes.end());
            rec.resize(8, '\0');
            return t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(test_user::place(rec)));
        };
        EXPECT_EQ(sub({1}), -EINVAL);
        EXPECT_EQ(sub({99}), -EINVAL);
        EXPECT_EQ(t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(sub({12}), 0); // the foreground console
        EXPECT_EQ(sub({10, 7}), 0);
        EXPECT_EQ(vt_vesa_level(), 0);
        EXPECT_EQ(sub({10, 2}), 0);
        EXPECT_EQ(vt_vesa_level(), 2);
        EXPECT_EQ(sub({10, 0}), 0);
        // Blank now: keys do not unblank until subcommand 4.
        EXPECT_EQ(sub({15}), 0);
        EXPECT_EQ(sub({14}), 0);
        EXPECT_EQ(sub({15}), 1);
        keys({P(KEY_A), R(KEY_A)});
        flush_workqueue(system_wq);
        EXPECT_EQ(sub({15}), 1);
        EXPECT_EQ(sub({4}), 0);
        EXPECT_EQ(sub({15}), 0);
        t.drain();
        // The modifier state and the kernel-message console, read back at p.
        keys({P(KEY_LSHIFT)});
        std::string rec(8, '\0');
        rec[0] = 6;
        void *u = test_user::place(rec);
        EXPECT_EQ(t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(u)), 0);
        EXPECT_EQ(u8(test_user::read(u, 1)[0]), 1u << MOD_SHIFT);
        keys({R(KEY_LSHIFT)});
        EXPECT_EQ(sub({11, 1}), 0);
        rec[0] = 17;
        u = test_user::place(rec);
        EXPECT_EQ(t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(u)), 0);
        EXPECT_EQ(u8(test_user::read(u, 1)[0]), 1);
        EXPECT_EQ(sub({11, 0}), 0);
        // Without the controlling tty or CAP_SYS_ADMIN: refused.
        with_caps(~(kernel_cap_t(1) << CAP_SYS_ADMIN), [&] { EXPECT_EQ(sub({12}), -EPERM); });
        // Bracketed paste of this console (ESC [?2004h).
        EXPECT_EQ(sub({18}), 0);
        vc_cons[0].d->bracketed_paste = true;
        EXPECT_EQ(sub({18}), 1);
        vc_cons[0].d->bracketed_paste = false;
    });
}

// Selection through subcommand 2 and paste through subcommand 3, read back from the tty: each
// case writes its screen text, marks cells by 1-based columns and rows and a mode, and expects
// the pasted bytes.
TEST_F(kbd, selections_and_their_pasted_text)
{
    fs_test::run([] {
        console_tty t;
        vc_data *vc = vc_cons[0].d;
        auto screen = [&](const std::string &text) {
            std::string all = "\033[2J\033[H" + text;
            console_lock();
            vc_write_bytes(vc, reinterpret_cast<const u8 *>(all.data()), int(all.size()));
            console_unlock();
        };
        auto select = [&](u16 xs, u16 ys, u16 xe, u16 ye, u16 mode) {
            std::string rec(12, '\0');
            rec[0] = 2;
            tiocvorel_selection s = {xs, ys, xe, ye, mode};
            std::memcpy(&rec[1], &s, sizeof s);
            return t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(test_user::place(rec)));
        };
        auto paste = [&]() {
            std::string rec(1, '\3');
            EXPECT_EQ(t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(test_user::place(rec))), 0);
            return t.drain();
        };
        const std::string last_col = std::to_string(vc->cols);
        struct sel_case {
            const char *what;
            std::string text;
            u16 xs, ys, xe, ye, mode;
            std::string pasted;
        } cases[] = {
            {"reversed columns", "hello world", 10, 1, 5, 1, SEL_CHAR, "o worl"},
            {"a word with hyphen and dot", "say foo-bar.baz now", 10, 1, 10, 1, SEL_WORD, "foo-bar.baz"},
            {"a word of blanks", "ab    cd", 4, 1, 4, 1, SEL_WORD, "    "},
            {"two lines without their trailing blanks", "ab  \r\ncd", 3, 1, 1, 2, SEL_LINE, "ab\rcd\r"},
            {"an end on blanks reaches the row's end", "ab   ", 1, 1, 3, 1, SEL_CHAR, "ab\r"},
            {"column 0 is the last column", "row one", 1, 1, 0, 1, SEL_CHAR, "row one\r"},
            {"rows past the screen are clamped", "x", 1, 9999, 1, 9999, SEL_CHAR, " "},
        };
        for (const sel_case &c : cases) {
            SCOPED_TRACE(c.what);
            screen(c.text);
            ASSERT_EQ(select(c.xs, c.ys, c.xe, c.ye, c.mode), 0);
            EXPECT_EQ(hex(paste()), hex(c.pasted));
        }

        // The marked cells are inverted, and cleared back.
        screen("abc");
        u16 before = vc->cells[1];
        ASSERT_EQ(select(1, 1, 3, 1, SEL_CHAR), 0);
        EXPECT_NE(vc->cells[1], before);
        ASSERT_EQ(select(0, 0, 0, 0, SEL_CLEAR), 0);
        EXPECT_EQ(vc->cells[1], before);

        // The same range twice keeps the text built the first time (the cells changed in
        // between are not read again).
        screen("keep");
        ASSERT_EQ(select(1, 1, 4, 1, SEL_CHAR), 0);
        console_lock();
        vc->cells[0] = u16((vc->cells[0] & 0xff00) | 'X');
        console_unlock();
        EXPECT_EQ(select(1, 1, 4, 1, SEL_CHAR), 0);
        EXPECT_EQ(paste(), "keep");

        // Bracketed paste wraps the text in its markers.
        screen("\033[?2004hls");
        ASSERT_EQ(select(1, 1, 2, 1, SEL_CHAR), 0);
        EXPECT_EQ(hex(paste()), hex("\033[200~ls\033[201~"));
        screen("\033[?2004l");

        // In Unicode keyboard mode the text is UTF-8.
        vt_do_kdskbmode(0, KD_KBD_UNICODE);
        screen("caf\xc3\xa9");
        ASSERT_EQ(select(1, 1, 4, 1, SEL_CHAR), 0);
        EXPECT_EQ(hex(paste()), hex("caf\xc3\xa9"));
        vt_do_kdskbmode(0, KD_KBD_XLATE);

        // A word table of letters only splits at the hyphen.
        u32 letters[4] = {0, 0, 0x07FFFFFE, 0x07FFFFFE};
        std::string lut(4, '\0');
        lut[0] = 5;
        lut.append(reinterpret_cast<const char *>(letters), sizeof letters);
        EXPECT_EQ(t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(test_user::place(lut))), 0);
        screen("foo-bar");
        ASSERT_EQ(select(2, 1, 2, 1, SEL_WORD), 0);
        EXPECT_EQ(paste(), "foo");
        u32 words[4] = {0, 0x03FFE000, 0x87FFFFFE, 0x07FFFFFE};
        lut.replace(4, sizeof words, reinterpret_cast<const char *>(words), sizeof words);
        EXPECT_EQ(t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(test_user::place(lut))), 0);

        // Refusals: an unknown mode, records cut by the end of the mapping, and marking text
        // without CAP_SYS_ADMIN (moving the pointer and clearing need none).
        EXPECT_EQ(select(1, 1, 1, 1, 5), -EINVAL);
        std::string cut(1, '\2');
        EXPECT_EQ(t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(test_user::place(cut.data(), cut.size(), true))), -EFAULT);
        lut.resize(4 + 8);
        EXPECT_EQ(t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(test_user::place(lut.data(), lut.size(), true))), -EFAULT);
        auto as_user = [&](u16 mode) {
            tiocvorel_selection s = {1, 1, 2, 1, mode};
            return set_selection_user(static_cast<const tiocvorel_selection *>(test_user::place(&s, sizeof s)), t.tty);
        };
        with_caps(~(kernel_cap_t(1) << CAP_SYS_ADMIN), [&] {
            EXPECT_EQ(as_user(SEL_CHAR), -EPERM);
            EXPECT_EQ(as_user(SEL_WORD), -EPERM);
            EXPECT_EQ(as_user(SEL_POINTER), 0);
            EXPECT_EQ(as_user(SEL_CLEAR), 0);
        });
        // A paste into a throttled tty waits; a signal ends it with -EINTR and nothing pasted.
        screen("wait");
        ASSERT_EQ(select(1, 1, 4, 1, SEL_CHAR), 0);
        set_bit(TTY_THROTTLED, &t.tty->flags);
        // A handler, since the test's task (process 1) drops signals left at their default.
        signal_action act = {};
        act.handler = 0x10000;
        do_sigaction(SIGUSR1, &act, nullptr);
        send_sig(SIGUSR1, current, 0);
        std::string p3(1, '\3');
        EXPECT_EQ(t.ioctl(TIOCVOREL, reinterpret_cast<unsigned long>(test_user::place(p3))), -EINTR);
        flush_signals(current);
        signal_action dfl = {};
        do_sigaction(SIGUSR1, &dfl, nullptr);
        clear_bit(TTY_THROTTLED, &t.tty->flags);
        EXPECT_EQ(t.drain(), "");
        // The console holding the selection cannot be freed.
        EXPECT_TRUE(vc_is_sel(vc));
        t.drain();
    });
}
