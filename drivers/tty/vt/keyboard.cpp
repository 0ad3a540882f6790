// The console keyboard: the "kbd" input handler receives key events of every keyboard, keeps
// the modifier, lock and LED state, looks each key up in the key map of the current modifier
// combination and runs the handler of the key symbol's type, which queues bytes on the
// foreground console's tty; the LEDs are shown through LED triggers from a tasklet, tones go to
// devices with sound events.  The second half holds the operations of the keyboard ioctls.
#include <vorel/capability.h>
#include <vorel/console.h>
#include <vorel/errno.h>
#include <vorel/input.h>
#include <vorel/interrupt.h>
#include <vorel/jiffies.h>
#include <vorel/keyboard.h>
#include <vorel/leds.h>
#include <vorel/moduleparam.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/reboot.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/timer.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_ldisc.h>
#include <vorel/uaccess.h>
#include <vorel/vt.h>

#include <uapi/vorel/kd.h>

#include "keyboard_internal.h"

namespace vorel {

namespace {

constexpr unsigned INPUT_BUS_I8042 = 0x11;
constexpr unsigned INPUT_MISC_RAW = 3;
constexpr unsigned INPUT_SOUND_BELL = 1, INPUT_SOUND_TONE = 2;
constexpr unsigned KEY_BRL_DOT1 = 497, KEY_BRL_DOT8 = 504, KEY_BRL_DOT10 = 506;
constexpr unsigned NR_MOD_COUNTS = 9;

// Key types.
enum : unsigned {
    KT_LATIN = 0, KT_FN, KT_SPEC, KT_PAD, KT_DEAD, KT_CONS, KT_CUR, KT_SHIFT, KT_META, KT_ASCII, KT_LOCK,
    KT_LETTER, KT_SLOCK, KT_DEAD2, KT_BRL, KT_CSI,
};
// Largest value of each type that a key entry may hold.
constexpr u8 max_vals[16] = {255, 255, 19, 19, 26, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10, 99};

constexpr u16 K_SAK_ENTRY = 0x020F;
constexpr u16 K_NOSUCHMAP = 0x027F;
constexpr u16 K_ALLOCATED = 0xF27E;

} // namespace

kbd_state keyboard_table[MAX_CONSOLES];
static kbd_state *kbd = keyboard_table;

static constinit u16 *keymap_table[MAX_NR_KEYMAPS] = {
    default_key_map_0, default_key_map_1, default_key_map_2, nullptr, default_key_map_4, default_key_map_5,
    nullptr, nullptr, default_key_map_8, nullptr, nullptr, nullptr, default_key_map_12,
};
static constinit unsigned keymap_count = 7;

// Function strings: the defaults are static; a longer string replaces its slot with an
// allocated copy (func_string_allocated).
static char fs0[] = "\033[[A", fs1[] = "\033[[B", fs2[] = "\033[[C", fs3[] = "\033[[D", fs4[] = "\033[[E",
            fs5[] = "\033[17~", fs6[] = "\033[18~", fs7[] = "\033[19~", fs8[] = "\033[20~", fs9[] = "\033[21~",
            fs10[] = "\033[23~", fs11[] = "\033[24~", fs12[] = "\033[25~", fs13[] = "\033[26~",
            fs14[] = "\033[28~", fs15[] = "\033[29~", fs16[] = "\033[31~", fs17[] = "\033[32~",
            fs18[] = "\033[33~", fs19[] = "\033[34~", fs20[] = "\033[1~", fs21[] = "\033[2~", fs22[] = "\033[3~",
            fs23[] = "\033[4~", fs24[] = "\033[5~", fs25[] = "\033[6~", fs26[] = "\033[M", fs29[] = "\033[P";
static constinit char *func_strings[MAX_NR_FUNC] = {
    fs0,  fs1,  fs2,  fs3,  fs4,  fs5,  fs6,  fs7,  fs8,  fs9,  fs10, fs11, fs12, fs13, fs14,
    fs15, fs16, fs17, fs18, fs19, fs20, fs21, fs22, fs23, fs24, fs25, fs26, nullptr, nullptr, fs29,
};
static constinit unsigned long func_string_allocated[MAX_NR_FUNC / (8 * sizeof(unsigned long))];
static constinit spinlock_t func_buf_lock = {};

struct compose_entry {
    u32 diacr, base, result;
};
static constinit compose_entry compose_table[MAX_DIACR] = {
    {'`', 'A', 0xC0},  {'`', 'a', 0xE0},  {'\'', 'A', 0xC1}, {'\'', 'a', 0xE1}, {'^', 'A', 0xC2},  {'^', 'a', 0xE2},
    {'~', 'A', 0xC3},  {'~', 'a', 0xE3},  {'"', 'A', 0xC4},  {'"', 'a', 0xE4},  {'o', 'A', 0xC5},  {'o', 'a', 0xE5},
    {'0', 'A', 0xC5},  {'0', 'a', 0xE5},  {'A', 'A', 0xC5},  {'A', 'a', 0xE5},  {'A', 'E', 0xC6},  {'a', 'e', 0xE6},
    {',', 'C', 0xC7},  {',', 'c', 0xE7},  {'`', 'E', 0xC8},  {'`', 'e', 0xE8},  {'\'', 'E', 0xC9}, {'\'', 'e', 0xE9},
    {'^', 'E', 0xCA},  {'^', 'e', 0xEA},  {'"', 'E', 0xCB},  {'"', 'e', 0xEB},  {'`', 'I', 0xCC},  {'`', 'i', 0xEC},
    {'\'', 'I', 0xCD}, {'\'', 'i', 0xED}, {'^', 'I', 0xCE},  {'^', 'i', 0xEE},  {'"', 'I', 0xCF},  {'"', 'i', 0xEF},
    {'-', 'D', 0xD0},  {'-', 'd', 0xF0},  {'~', 'N', 0xD1},  {'~', 'n', 0xF1},  {'`', 'O', 0xD2},  {'`', 'o', 0xF2},
    {'\'', 'O', 0xD3}, {'\'', 'o', 0xF3}, {'^', 'O', 0xD4},  {'^', 'o', 0xF4},  {'~', 'O', 0xD5},  {'~', 'o', 0xF5},
    {'"', 'O', 0xD6},  {'"', 'o', 0xF6},  {'/', 'O', 0xD8},  {'/', 'o', 0xF8},  {'`', 'U', 0xD9},  {'`', 'u', 0xF9},
    {'\'', 'U', 0xDA}, {'\'', 'u', 0xFA}, {'^', 'U', 0xDB},  {'^', 'u', 0xFB},  {'"', 'U', 0xDC},  {'"', 'u', 0xFC},
    {'\'', 'Y', 0xDD}, {'\'', 'y', 0xFD}, {'T', 'H', 0xDE},  {'t', 'h', 0xFE},  {'s', 's', 0xDF},  {'"', 'y', 0xFF},
    {'s', 'z', 0xDF},  {'i', 'j', 0xFF},
};
static constinit unsigned compose_table_size = 68;

static constinit spinlock_t kbd_event_lock = {};
static constinit spinlock_t led_lock = {};
static constinit spinlock_t spawn_lock = {};

static constinit unsigned long keys_down[(INPUT_KEY_MAX + 1) / (8 * sizeof(unsigned long))];
static constinit unsigned mod_state = 0;
static constinit u8 mod_down_count[NR_MOD_COUNTS];
static constinit u32 pending_accent = 0;
static constinit bool compose_next = false;
static constinit u32 numpad_char = 0;
static constinit bool numpad_char_active = false;
static constinit bool rep = false;
static constinit bool event_is_raw = false;
static constinit int shown_leds = -1;
static constinit unsigned ioctl_leds = 0;
static constinit bool leds_forced = false;
static constinit pid *spawn_target_pid = nullptr;
static constinit int spawn_target_sig = 0;
static constinit unsigned brl_pressed = 0, brl_committing = 0, brl_chords_done = 0, brl_pattern = 0;
static constinit unsigned long brl_release_start = 0;

static constinit unsigned brl_timeout = 300;
static constinit unsigned brl_nbchords = 1;
module_param_named("keyboard.", brl_timeout, brl_timeout, uint, 0644);
module_param_named("keyboard.", brl_nbchords, brl_nbchords, uint, 0644);

static constinit ATOMIC_NOTIFIER_HEAD(kbd_notifier_chain);

int register_keyboard_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&kbd_notifier_chain, nb); }
int unregister_keyboard_notifier(notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&kbd_notifier_chain, nb);
}

static constinit input_handler kbd_handler = {};
// Set once the handler is registered: before that no device is connected to walk.
static constinit bool kbd_handler_registered = false;

static void for_each_keyboard(void *data, int (*fn)(input_handle *, void *))
{
    if (__atomic_load_n(&kbd_handler_registered, __ATOMIC_ACQUIRE))
        input_handler_for_each_handle(&kbd_handler, data, fn);
}
extern tasklet_struct keyboard_tasklet;

// ---- Tones and repeat rate -------------------------------------------------------------------

static int kd_sound_helper(input_handle *handle, void *data)
{
    unsigned hz = *static_cast<unsigned *>(data);
    input_dev *dev = handle->dev;
    if (test_bit(INPUT_TYPE_SOUND, dev->evbit)) {
        if (test_bit(INPUT_SOUND_TONE, dev->sndbit)) {
            input_inject_event(handle, INPUT_TYPE_SOUND, INPUT_SOUND_TONE, int(hz));
            if (hz)
                return 0;
        }
        if (test_bit(INPUT_SOUND_BELL, dev->sndbit))
            input_inject_event(handle, INPUT_TYPE_SOUND, INPUT_SOUND_BELL, hz ? 1 : 0);
    }
    return 0;
}

static void kd_nosound(timer_list *)
{
    unsigned zero = 0;
    for_each_keyboard(&zero, kd_sound_helper);
}
static constinit timer_list tone_timer = {};

void kd_mksound(unsigned pitch, unsigned ticks)
{
    timer_delete_sync(&tone_timer);
    for_each_keyboard(&pitch, kd_sound_helper);
    if (pitch && ticks)
        mod_timer(&tone_timer, jiffies + ticks);
}

struct kbd_repeat_rec {
    int delay, period;
};
static int kbd_rate_helper(input_handle *handle, void *data)
{
    auto *r = static_cast<kbd_repeat_rec *>(data);
    input_dev *dev = handle->dev;
    if (test_bit(INPUT_TYPE_REPEAT, dev->evbit)) {
        if (r[0].delay > 0)
            input_inject_event(handle, INPUT_TYPE_REPEAT, INPUT_REPEAT_DELAY, r[0].delay);
        if (r[0].period > 0)
            input_inject_event(handle, INPUT_TYPE_REPEAT, INPUT_REPEAT_PERIOD, r[0].period);
        r[1].delay = dev->rep[INPUT_REPEAT_DELAY];
        r[1].period = dev->rep[INPUT_REPEAT_PERIOD];
    }
    return 0;
}

int kbd_rate(int rates[2])
{
    kbd_repeat_rec r[2] = {{rates[0], rates[1]}, {rates[0], rates[1]}};
    for_each_keyboard(r, kbd_rate_helper);
    rates[0] = r[1].delay;
    rates[1] = r[1].period;
    return 0;
}

// ---- Output to the foreground console's tty ------------------------------------------------

static void put_queue(vc_data *vc, u8 ch)
{
    tty_insert_flip_char(&vc->port, ch, TTY_NORMAL);
    tty_flip_buffer_push(&vc->port);
}

static void puts_queue(vc_data *vc, const char *cp)
{
    tty_insert_flip_string(&vc->port, reinterpret_cast<const u8 *>(cp), strlen(cp));
    tty_flip_buffer_push(&vc->port);
}

static void applkey(vc_data *vc, int key, bool mode)
{
    char buf[4] = {'\033', mode ? 'O' : '[', char(key), 0};
    puts_queue(vc, buf);
}

// The UTF-8 form of c (nothing for surrogates, U+FFFF and values above U+10FFFF).
static void to_utf8(vc_data *vc, u32 c)
{
    u8 b[4];
    unsigned n = 0;
    if (c < 0x80) {
        b[n++] = u8(c);
    } else if (c < 0x800) {
        b[n++] = u8(0xc0 | (c >> 6));
        b[n++] = u8(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        if ((c >= 0xD800 && c < 0xE000) || c == 0xFFFF)
            return;
        b[n++] = u8(0xe0 | (c >> 12));
        b[n++] = u8(0x80 | ((c >> 6) & 0x3f));
        b[n++] = u8(0x80 | (c & 0x3f));
    } else if (c < 0x110000) {
        b[n++] = u8(0xf0 | (c >> 18));
        b[n++] = u8(0x80 | ((c >> 12) & 0x3f));
        b[n++] = u8(0x80 | ((c >> 6) & 0x3f));
        b[n++] = u8(0x80 | (c & 0x3f));
    }
    tty_insert_flip_string(&vc->port, b, n);
}

static void put_queue_utf8(vc_data *vc, u32 value)
{
    if (kbd->kbd_mode == KBM_UNICODE) {
        to_utf8(vc, value);
    } else {
        int c = conv_uni_to_8bit(value);
        if (c != -1)
            tty_insert_flip_char(&vc->port, u8(c), TTY_NORMAL);
    }
    tty_flip_buffer_push(&vc->port);
}

// ---- Modifier state ----------------------------------------------------------------------

static void do_compute_shiftstate()
{
    mod_state = 0;
    memset(mod_down_count, 0, sizeof mod_down_count);
    for (unsigned k = 0; k < NR_KEYS; k++) {
        if (!test_bit(k, keys_down))
            continue;
        u16 sym = default_key_map_0[k];
        if (KTYP(sym) != 0xF0 + KT_SHIFT && KTYP(sym) != 0xF0 + KT_SLOCK)
            continue;
        unsigned val = KVAL(sym);
        if (val == MOD_CAPSSHIFT)
            val = MOD_SHIFT;
        if (val >= NR_MOD_COUNTS)
            continue;
        mod_down_count[val]++;
        mod_state |= 1u << val;
    }
}

void vt_set_leds_compute_shiftstate()
{
    leds_forced = true;
    tasklet_schedule(&keyboard_tasklet);
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    do_compute_shiftstate();
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

unsigned char vt_get_shift_state() { return u8(mod_state); }

// ---- Accents -----------------------------------------------------------------------------

static u32 handle_diacr(vc_data *vc, u32 ch)
{
    u32 d = pending_accent;
    pending_accent = 0;
    if ((d & ~0xffu) == 0x2800) {
        if (ch == ' ' || ch == 0x2800)
            return d;
        if ((ch & ~0xffu) == 0x2800)
            return d | ch;
    }
    for (unsigned i = 0; i < compose_table_size; i++)
        if (compose_table[i].diacr == d && compose_table[i].base == ch)
            return compose_table[i].result;
    if (ch == ' ' || ch == 0x2800 || ch == d)
        return d;
    put_queue_utf8(vc, d);
    return ch;
}

// ---- Key handlers --------------------------------------------------------------------------

using k_handler_fn = void (*)(vc_data *vc, u8 value, bool up);

static void k_unicode(vc_data *vc, u32 value, bool up)
{
    if (up)
        return;
    if (pending_accent)
        value = handle_diacr(vc, value);
    if (compose_next) {
        compose_next = false;
        pending_accent = value;
        return;
    }
    put_queue_utf8(vc, value);
}

static void k_deadunicode(vc_data *vc, u32 value, bool up)
{
    if (up)
        return;
    pending_accent = pending_accent ? handle_diacr(vc, value) : value;
}

static void k_self(vc_data *vc, u8 value, bool up) { k_unicode(vc, conv_8bit_to_uni(value), up); }

static void k_fn(vc_data *vc, u8 value, bool up)
{
    if (up)
        return;
    unsigned long flags;
    spin_lock_irqsave(&func_buf_lock, flags);
    if (func_strings[value])
        puts_queue(vc, func_strings[value]);
    spin_unlock_irqrestore(&func_buf_lock, flags);
}

static unsigned csi_modifier()
{
    unsigned m = 1;
    if (mod_state & ((1u << MOD_SHIFT) | (1u << MOD_SHIFTL) | (1u << MOD_SHIFTR)))
        m += 1;
    if (mod_state & ((1u << MOD_ALT) | (1u << MOD_ALTGR)))
        m += 2;
    if (mod_state & ((1u << MOD_CTRL) | (1u << MOD_CTRLL) | (1u << MOD_CTRLR)))
        m += 4;
    return m;
}

static void cursor_key(vc_data *vc, u8 value)
{
    static const char cur_chars[] = "BDCA";
    unsigned m = csi_modifier();
    if (m < 2) {
        applkey(vc, cur_chars[value & 3], kbd->mode_flags & (1u << MODE_APP_CURSOR));
        return;
    }
    char buf[8] = {'\033', '[', '1', ';', char('0' + m), cur_chars[value & 3], 0};
    puts_queue(vc, buf);
}

static void k_cur(vc_data *vc, u8 value, bool up)
{
    if (up)
        return;
    cursor_key(vc, value);
}

static void k_csi(vc_data *vc, u8 value, bool up)
{
    if (up)
        return;
    char buf[10];
    unsigned n = 0, m = csi_modifier();
    buf[n++] = '\033';
    buf[n++] = '[';
    if (value >= 10)
        buf[n++] = char('0' + (value / 10) % 10);
    buf[n++] = char('0' + value % 10);
    if (m >= 2) {
        buf[n++] = ';';
        buf[n++] = char('0' + m);
    }
    buf[n++] = '~';
    buf[n] = 0;
    puts_queue(vc, buf);
}

static void fn_bare_num(vc_data *, u8, bool);

static void fn_null(vc_data *, u8, bool) { do_compute_shiftstate(); }

static void fn_enter(vc_data *vc, u8, bool)
{
    if (pending_accent) {
        put_queue_utf8(vc, pending_accent);
        pending_accent = 0;
    }
    put_queue(vc, '\r');
    if (kbd->mode_flags & (1u << MODE_CRLF))
        put_queue(vc, '\n');
}

static void fn_show_ptregs(vc_data *, u8, bool) {}
static void fn_show_mem(vc_data *, u8, bool) { pr_info("Show Memory\n"); }
static void fn_show_state(vc_data *, u8, bool) { show_state(); }

static void fn_send_intr(vc_data *vc, u8, bool)
{
    tty_insert_flip_char(&vc->port, 0, TTY_BREAK);
    tty_flip_buffer_push(&vc->port);
}

static void fn_lastcons(vc_data *, u8, bool) { set_console(previous_console); }

static void chg_led(unsigned led)
{
    kbd->led_flags = u8(kbd->led_flags ^ (1u << led));
}

static void fn_caps_toggle(vc_data *, u8, bool)
{
    if (rep)
        return;
    chg_led(LED_CAPS);
}
static void fn_caps_on(vc_data *, u8, bool)
{
    if (rep)
        return;
    kbd->led_flags = u8(kbd->led_flags | (1u << LED_CAPS));
}

static void fn_num(vc_data *vc, u8, bool up)
{
    if (kbd->mode_flags & (1u << MODE_APP_KEYPAD))
        applkey(vc, 'P', true);
    else
        fn_bare_num(vc, 0, up);
}
static void fn_bare_num(vc_data *, u8, bool)
{
    if (!rep)
        chg_led(LED_NUM);
}

static void fn_hold(vc_data *vc, u8, bool)
{
    if (rep)
        return;
    tty_struct *tty = vc->port.tty;
    if (!tty)
        return;
    if (tty->flow.stopped)
        start_tty(tty);
    else
        stop_tty(tty);
}

static void fn_scroll_forw(vc_data *, u8, bool) { vt_scrollfront(0); }
static void fn_scroll_back(vc_data *, u8, bool) { vt_scrollback(); }
static void fn_boot_it(vc_data *, u8, bool) { ctrl_alt_del(); }
static void fn_compose(vc_data *, u8, bool) { compose_next = true; }
static void fn_SAK(vc_data *, u8, bool) { schedule_work(&vc_cons[foreground_console].sak_work); }

static unsigned switch_start()
{
    int want = vt_pending_console();
    return want >= 0 ? unsigned(want) : foreground_console;
}

static void fn_dec_console(vc_data *, u8, bool)
{
    unsigned start = switch_start(), i = start;
    do {
        i = i == 0 ? MAX_CONSOLES - 1 : i - 1;
        if (vc_cons_allocated(i))
            break;
    } while (i != start);
    set_console(i);
}
static void fn_inc_console(vc_data *, u8, bool)
{
    unsigned start = switch_start(), i = start;
    do {
        i = i + 1 == MAX_CONSOLES ? 0 : i + 1;
        if (vc_cons_allocated(i))
            break;
    } while (i != start);
    set_console(i);
}

static void fn_spawn_con(vc_data *, u8, bool)
{
    spin_lock(&spawn_lock);
    if (spawn_target_pid && kill_pid(spawn_target_pid, spawn_target_sig, 1)) {
        put_pid(spawn_target_pid);
        spawn_target_pid = nullptr;
    }
    spin_unlock(&spawn_lock);
}

int vt_set_spawn_target(int sig)
{
    pid *p = get_pid(task_pid(current));
    spin_lock(&spawn_lock);
    pid *old = spawn_target_pid;
    spawn_target_pid = p;
    spawn_target_sig = sig;
    spin_unlock(&spawn_lock);
    put_pid(old);
    return 0;
}

static const k_handler_fn fn_handler[] = {
    fn_null,        fn_enter,       fn_show_ptregs, fn_show_mem,    fn_show_state,  fn_send_intr,  fn_lastcons,
    fn_caps_toggle, fn_num,         fn_hold,        fn_scroll_forw, fn_scroll_back, fn_boot_it,    fn_caps_on,
    fn_compose,     fn_SAK,         fn_dec_console, fn_inc_console, fn_spawn_con,   fn_bare_num,
};

static void k_spec(vc_data *vc, u8 value, bool up)
{
    if (up || value >= sizeof fn_handler / sizeof fn_handler[0])
        return;
    if ((kbd->kbd_mode == KBM_RAW || kbd->kbd_mode == KBM_MEDIUM_RAW || kbd->kbd_mode == KBM_OFF) && value != 15)
        return;
    fn_handler[value](vc, value, up);
}

static void k_lowercase(vc_data *, u8, bool) { pr_err("keyboard: k_lowercase was called - impossible\n"); }

static void k_dead2(vc_data *vc, u8 value, bool up) { k_deadunicode(vc, value, up); }

static void k_dead(vc_data *vc, u8 value, bool up)
{
    static const u8 ret_diacr[] = {'`', '\'', '^', '~', '"', ',', '_', 'U', '.', '*', '=', 'c', 'k', 'i',
                                   '#', 'o', '!', '?', '+', '-', ')', '(', ':', 'n', ';', '$', '@'};
    if (value < sizeof ret_diacr)
        k_deadunicode(vc, ret_diacr[value], up);
}

static void k_cons(vc_data *, u8 value, bool up)
{
    if (up)
        return;
    set_console(value);
}

static void k_pad(vc_data *vc, u8 value, bool up)
{
    static const char pad_chars[] = "0123456789+-*/\015,.?()#";
    static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
    if (up || value >= sizeof pad_chars - 1)
        return;
    if ((kbd->mode_flags & (1u << MODE_APP_KEYPAD)) && !mod_down_count[MOD_SHIFT]) {
        applkey(vc, app_map[value], true);
        return;
    }
    if (!(kbd->led_flags & (1u << LED_NUM))) {
        switch (value) {
        case 15:
        case 16: k_fn(vc, 22, false); return;
        case 0: k_fn(vc, 21, false); return;
        case 1: k_fn(vc, 23, false); return;
        case 2: cursor_key(vc, 0); return;
        case 3: k_fn(vc, 25, false); return;
        case 4: cursor_key(vc, 1); return;
        case 5: applkey(vc, 'G', kbd->mode_flags & (1u << MODE_APP_KEYPAD)); return;
        case 6: cursor_key(vc, 2); return;
        case 7: k_fn(vc, 20, false); return;
        case 8: cursor_key(vc, 3); return;
        case 9: k_fn(vc, 24, false); return;
        default: break;
        }
    }
    put_queue(vc, u8(pad_chars[value]));
    if (value == 14 && (kbd->mode_flags & (1u << MODE_CRLF)))
        put_queue(vc, '\n');
}

static void k_shift(vc_data *vc, u8 value, bool up)
{
    if (rep)
        return;
    unsigned old_state = mod_state;
    if (value == MOD_CAPSSHIFT) {
        value = MOD_SHIFT;
        if (!up)
            kbd->led_flags = u8(kbd->led_flags & ~(1u << LED_CAPS));
    }
    if (value >= NR_MOD_COUNTS)
        return;
    if (up) {
        if (mod_down_count[value])
            mod_down_count[value]--;
    } else {
        mod_down_count[value]++;
    }
    if (mod_down_count[value])
        mod_state |= 1u << value;
    else
        mod_state &= ~(1u << value);
    if (up && mod_state != old_state && numpad_char_active) {
        if (kbd->kbd_mode == KBM_UNICODE)
            to_utf8(vc, numpad_char);
        else
            tty_insert_flip_char(&vc->port, u8(numpad_char & 0xff), TTY_NORMAL);
        tty_flip_buffer_push(&vc->port);
        numpad_char = 0;
        numpad_char_active = false;
    }
}

static void k_meta(vc_data *vc, u8 value, bool up)
{
    if (up)
        return;
    if (kbd->mode_flags & (1u << MODE_META)) {
        tty_insert_flip_char(&vc->port, '\033', TTY_NORMAL);
        tty_insert_flip_char(&vc->port, value, TTY_NORMAL);
        tty_flip_buffer_push(&vc->port);
    } else {
        put_queue(vc, u8(value | 0x80));
    }
}

static void k_ascii(vc_data *, u8 value, bool up)
{
    if (up || value > 25)
        return;
    unsigned base = 10;
    if (value >= 10) {
        value = u8(value - 10);
        base = 16;
    }
    if (!numpad_char_active) {
        numpad_char = 0;
        numpad_char_active = true;
    }
    numpad_char = numpad_char * base + value;
}

static void k_lock(vc_data *, u8 value, bool up)
{
    if (up || rep || value >= 8)
        return;
    kbd->locked_mods = u8(kbd->locked_mods ^ (1u << value));
}

static void k_slock(vc_data *vc, u8 value, bool up)
{
    k_shift(vc, value, up);
    if (up || rep || value >= 8)
        return;
    kbd->sticky_mods = u8(kbd->sticky_mods ^ (1u << value));
    if (!keymap_table[kbd->locked_mods ^ kbd->sticky_mods])
        kbd->sticky_mods = u8(1u << value);
}

static void brl_commit(vc_data *vc, unsigned pattern)
{
    if (!brl_nbchords) {
        k_deadunicode(vc, 0x2800 | pattern, false);
        return;
    }
    brl_pattern |= pattern;
    if (++brl_chords_done >= brl_nbchords) {
        k_unicode(vc, 0x2800 | brl_pattern, false);
        brl_pattern = 0;
        brl_chords_done = 0;
    }
}

static void k_brl(vc_data *vc, u8 value, bool up)
{
    if (kbd->kbd_mode != KBM_UNICODE) {
        if (!up)
            pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
        return;
    }
    if (!value) {
        k_unicode(vc, 0x2800, up);
        return;
    }
    if (value > 8)
        return;
    if (!up) {
        brl_pressed |= 1u << (value - 1);
        if (!brl_timeout)
            brl_committing = brl_pressed;
        return;
    }
    if (brl_timeout) {
        if (!brl_committing || time_after(jiffies, brl_release_start + msecs_to_jiffies(brl_timeout))) {
            brl_committing = brl_pressed;
            brl_release_start = jiffies;
        }
        brl_pressed &= ~(1u << (value - 1));
        if (!brl_pressed && brl_committing) {
            brl_commit(vc, brl_committing);
            brl_committing = 0;
        }
    } else {
        if (brl_committing) {
            brl_commit(vc, brl_committing);
            brl_committing = 0;
        }
        brl_pressed &= ~(1u << (value - 1));
    }
}

static const k_handler_fn k_handler[16] = {
    k_self, k_fn, k_spec, k_pad, k_dead, k_cons, k_cur, k_shift, k_meta, k_ascii, k_lock, k_lowercase, k_slock,
    k_dead2, k_brl, k_csi,
};

// ---- LEDs --------------------------------------------------------------------------------

struct kbd_led_trigger {
    led_trigger trigger;
    unsigned mask;
};
static kbd_led_trigger kbd_led_triggers[] = {
    {{.name = "kbd-scrolllock"}, 0x1},   {{.name = "kbd-numlock"}, 0x2},      {{.name = "kbd-capslock"}, 0x4},
    {{.name = "kbd-kanalock"}, 0x8},     {{.name = "kbd-shiftlock"}, 0x100},  {{.name = "kbd-altgrlock"}, 0x200},
    {{.name = "kbd-ctrllock"}, 0x400},   {{.name = "kbd-altlock"}, 0x800},    {{.name = "kbd-shiftllock"}, 0x1000},
    {{.name = "kbd-shiftrlock"}, 0x2000}, {{.name = "kbd-ctrlllock"}, 0x4000}, {{.name = "kbd-ctrlrlock"}, 0x8000},
};

// The lock LEDs also go to every keyboard that has LEDs of its own, as LED events injected on
// its handle (the device turns them into its output report): scroll lock is LED 2, num lock
// LED 0, caps lock LED 1 and kana lock LED 4.
static int kbd_update_leds_helper(input_handle *handle, void *data)
{
    unsigned leds = *static_cast<unsigned *>(data);
    if (test_bit(INPUT_TYPE_LED, handle->dev->evbit)) {
        input_inject_event(handle, INPUT_TYPE_LED, 2, !!(leds & 0x1));
        input_inject_event(handle, INPUT_TYPE_LED, 0, !!(leds & 0x2));
        input_inject_event(handle, INPUT_TYPE_LED, 1, !!(leds & 0x4));
        input_inject_event(handle, INPUT_TYPE_LED, 4, !!(leds & 0x8));
        input_inject_event(handle, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 0);
    }
    return 0;
}

static void kbd_propagate_led_state(unsigned old_state, unsigned new_state)
{
    unsigned changed = old_state ^ new_state;
    for (kbd_led_trigger &t : kbd_led_triggers)
        if (changed & t.mask)
            led_trigger_event(&t.trigger, (new_state & t.mask) ? 255 : 0);
    if (changed & 0xf)
        for_each_keyboard(&new_state, kbd_update_leds_helper);
}

static unsigned getleds()
{
    kbd_state *kb = &keyboard_table[foreground_console];
    unsigned leds = kb->led_mode ? ioctl_leds : kb->led_flags;
    return leds | (unsigned(kb->locked_mods) << 8);
}

static void kbd_bh(unsigned long)
{
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    unsigned leds = getleds();
    if (leds_forced) {
        shown_leds = int(~leds);
        leds_forced = false;
    }
    spin_unlock_irqrestore(&led_lock, flags);
    if (int(leds) != shown_leds) {
        kbd_propagate_led_state(unsigned(shown_leds), leds);
        shown_leds = int(leds);
    }
}
constinit tasklet_struct keyboard_tasklet = {};

void setledstate(kbd_state *kb, unsigned value)
{
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    if (value < 8) {
        ioctl_leds = value;
        kb->led_mode = 1;
    } else {
        kb->led_mode = 0;
    }
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

void vt_set_led_state(unsigned console, int leds)
{
    if (console < MAX_CONSOLES)
        setledstate(&keyboard_table[console], unsigned(leds));
}

int vt_get_leds(unsigned console, int flag)
{
    if (console >= MAX_CONSOLES)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    int r = (keyboard_table[console].led_flags >> flag) & 1;
    spin_unlock_irqrestore(&led_lock, flags);
    return r;
}

static void set_scroll_led(unsigned console, bool on)
{
    if (console >= MAX_CONSOLES)
        return;
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    kbd_state *kb = &keyboard_table[console];
    kb->led_flags = u8(on ? kb->led_flags | (1u << LED_SCROLL) : kb->led_flags & ~(1u << LED_SCROLL));
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}
void vt_kbd_con_stop(unsigned console) { set_scroll_led(console, true); }
void vt_kbd_con_start(unsigned console) { set_scroll_led(console, false); }

// ---- Event entry -------------------------------------------------------------------------

static bool hw_raw(const input_dev *dev)
{
    return test_bit(INPUT_TYPE_MISC, dev->evbit) && test_bit(INPUT_MISC_RAW, dev->mscbit) &&
           dev->id.bustype == INPUT_BUS_I8042 && dev->id.vendor == 1 && dev->id.product == 1;
}

static void emulate_raw(vc_data *vc, unsigned keycode, u8 up)
{
    switch (keycode) {
    case 119: // Pause
        put_queue(vc, 0xe1);
        put_queue(vc, u8(0x1d | up));
        put_queue(vc, u8(0x45 | up));
        return;
    case 122:
        if (!up)
            put_queue(vc, 0xf2);
        return;
    case 123:
        if (!up)
            put_queue(vc, 0xf1);
        return;
    case 99: // SysRq
        if (test_bit(56, keys_down) || test_bit(100, keys_down)) {
            put_queue(vc, u8(0x54 | up));
        } else {
            put_queue(vc, 0xe0);
            put_queue(vc, u8(0x2a | up));
            put_queue(vc, 0xe0);
            put_queue(vc, u8(0x37 | up));
        }
        return;
    default: break;
    }
    if (keycode > 255)
        return;
    u16 code = at_scan_table[keycode];
    if (!code) {
        pr_warn_ratelimited("keyboard: can't emulate rawmode for keycode %d\n", int(keycode));
        return;
    }
    if (code & 0x100)
        put_queue(vc, 0xe0);
    put_queue(vc, u8((code & 0x7f) | up));
}

static void kbd_rawcode(u8 data)
{
    vc_data *vc = vc_cons[foreground_console].d;
    kbd = &keyboard_table[foreground_console];
    if (vc && kbd->kbd_mode == KBM_RAW)
        put_queue(vc, data);
}

// Whether the tty holds input that nobody read and does not echo (repeats are then dropped).
static bool tty_holds_unread_input(tty_struct *tty)
{
    return tty && !(tty->termios.c_lflag & ECHO) && n_tty_input_pending(tty);
}

static void kbd_keycode(unsigned keycode, int down, bool hw_raw_dev)
{
    vc_data *vc = vc_cons[foreground_console].d;
    if (!vc)
        return;
    tty_struct *tty = vc->port.tty;
    if (tty && !tty->driver_data)
        tty->driver_data = vc;
    kbd = &keyboard_table[vc->num];
    rep = down == 2;
    bool raw_mode = kbd->kbd_mode == KBM_RAW;
    event_is_raw = raw_mode;
    if (raw_mode && !hw_raw_dev)
        emulate_raw(vc, keycode, down ? 0 : 0x80);
    if (kbd->kbd_mode == KBM_MEDIUM_RAW) {
        if (keycode < 128) {
            put_queue(vc, u8(keycode | (down ? 0 : 0x80)));
        } else {
            put_queue(vc, down ? 0 : 0x80);
            put_queue(vc, u8((keycode >> 7) | 0x80));
            put_queue(vc, u8(keycode | 0x80));
        }
        event_is_raw = true;
    }
    if (down)
        __set_bit(keycode, keys_down);
    else
        __clear_bit(keycode, keys_down);

    if (rep && (!(kbd->mode_flags & (1u << MODE_REPEAT)) || tty_holds_unread_input(tty)))
        return;

    unsigned shift_final = ((mod_state | kbd->sticky_mods) ^ kbd->locked_mods) & 0xff;
    u16 *key_map = keymap_table[shift_final];
    kbd_notifier_param param = {vc, down, int(shift_final), kbd->led_flags, keycode};
    if (shift_final && keycode < NR_KEYS && (!key_map || key_map[keycode] == K_HOLE) && keymap_table[0]) {
        unsigned t = KTYP(keymap_table[0][keycode]);
        if (t == 0xF0 + KT_CUR || t == 0xF0 + KT_CSI)
            key_map = keymap_table[0];
    }
    int rc = atomic_notifier_call_chain(&kbd_notifier_chain, KBN_KEYCODE, &param);
    if ((rc & notifier_stop_bit) || !key_map) {
        atomic_notifier_call_chain(&kbd_notifier_chain, KBN_UNBOUND_KEYCODE, &param);
        do_compute_shiftstate();
        kbd->sticky_mods = 0;
        return;
    }
    u16 keysym;
    if (keycode < NR_KEYS)
        keysym = key_map[keycode];
    else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8)
        keysym = u16(0xF000 | (KT_BRL << 8) | (keycode - KEY_BRL_DOT1 + 1));
    else
        return;

    unsigned type = KTYP(keysym);
    if (type < 0xF0) {
        param.value = keysym;
        rc = atomic_notifier_call_chain(&kbd_notifier_chain, KBN_UNICODE, &param);
        if (!(rc & notifier_stop_bit) && down && !event_is_raw)
            k_unicode(vc, keysym, !down);
        return;
    }
    type -= 0xF0;
    if (type == KT_LETTER) {
        type = KT_LATIN;
        if (kbd->led_flags & (1u << LED_CAPS)) {
            u16 *caps_map = keymap_table[shift_final ^ (1u << MOD_SHIFT)];
            if (caps_map)
                keysym = caps_map[keycode];
        }
    }
    param.value = keysym;
    rc = atomic_notifier_call_chain(&kbd_notifier_chain, KBN_KEYSYM, &param);
    if (rc & notifier_stop_bit)
        return;
    if ((event_is_raw || kbd->kbd_mode == KBM_OFF) && type != KT_SPEC && type != KT_SHIFT)
        return;
    k_handler[type](vc, u8(KVAL(keysym)), !down);
    param.ledstate = kbd->led_flags;
    atomic_notifier_call_chain(&kbd_notifier_chain, KBN_POST_KEYSYM, &param);
    if (type != KT_SLOCK)
        kbd->sticky_mods = 0;
}

static void kbd_event(input_handle *handle, unsigned type, unsigned code, int value)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    if (type == INPUT_TYPE_MISC && code == INPUT_MISC_RAW && hw_raw(handle->dev))
        kbd_rawcode(u8(value));
    if (type == INPUT_TYPE_KEY && code <= INPUT_KEY_MAX)
        kbd_keycode(code, value, hw_raw(handle->dev));
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
    vt_poke_from_keyboard();
}

static bool kbd_match(input_handler *, input_dev *dev)
{
    if (test_bit(INPUT_TYPE_SOUND, dev->evbit))
        return true;
    if (test_bit(INPUT_TYPE_KEY, dev->evbit)) {
        for (unsigned i = 0; i < 256; i++)
            if (test_bit(i, dev->keybit))
                return true;
        for (unsigned i = KEY_BRL_DOT1; i <= KEY_BRL_DOT10; i++)
            if (test_bit(i, dev->keybit))
                return true;
    }
    return false;
}

static int kbd_connect(input_handler *handler, input_dev *dev, const input_id_entry *)
{
    auto *handle = static_cast<input_handle *>(kzalloc(sizeof(input_handle), GFP_KERNEL));
    if (!handle)
        return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "kbd";
    int error = input_register_handle(handle);
    if (error) {
        kfree(handle);
        return error;
    }
    error = input_open_device(handle);
    if (error) {
        input_unregister_handle(handle);
        kfree(handle);
        return error;
    }
    return 0;
}

static void kbd_disconnect(input_handle *handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

static void kbd_start(input_handle *handle)
{
    // One processor: a tasklet is never half-run while process context runs here.
    tasklet_disable_nosync(&keyboard_tasklet);
    if (shown_leds != -1 && test_bit(INPUT_TYPE_LED, handle->dev->evbit))
        kbd_propagate_led_state(~unsigned(shown_leds), unsigned(shown_leds));
    tasklet_enable(&keyboard_tasklet);
}

static constinit input_id_entry kbd_ids[3] = {};

int kbd_init()
{
    for (kbd_state &k : keyboard_table) {
        k = kbd_state{};
        k.mode_flags = u8((1u << MODE_REPEAT) | (1u << MODE_META));
        k.kbd_mode = u8(vt_default_utf8 ? KBM_UNICODE : KBM_TRANSLATE);
    }
    for (kbd_led_trigger &t : kbd_led_triggers) {
        int error = led_trigger_register(&t.trigger);
        if (error)
            pr_err("keyboard: error %d while registering trigger %s\n", error, t.trigger.name);
    }
    kbd_handler.event = kbd_event;
    kbd_handler.match = kbd_match;
    kbd_handler.connect = kbd_connect;
    kbd_handler.disconnect = kbd_disconnect;
    kbd_handler.start = kbd_start;
    kbd_handler.name = "kbd";
    // Rows: devices with key events and devices with sound events; kbd_match looks closer.
    kbd_ids[0].flags = INPUT_MATCH_EVBIT;
    __set_bit(INPUT_TYPE_KEY, kbd_ids[0].evbit);
    kbd_ids[1].flags = INPUT_MATCH_EVBIT;
    __set_bit(INPUT_TYPE_SOUND, kbd_ids[1].evbit);
    kbd_handler.id_table = kbd_ids;
    timer_setup(&tone_timer, kd_nosound, 0);
    tasklet_init(&keyboard_tasklet, kbd_bh, 0);
    // One processor: a tasklet is never half-run while process context runs here.
    tasklet_disable_nosync(&keyboard_tasklet);
    int error = input_register_handler(&kbd_handler);
    if (error)
        return error;
    __atomic_store_n(&kbd_handler_registered, true, __ATOMIC_RELEASE);
    tasklet_enable(&keyboard_tasklet);
    tasklet_schedule(&keyboard_tasklet);
    return 0;
}

// ---- The keyboard ioctls' operations -------------------------------------------------------

void vt_reset_unicode(unsigned console)
{
    if (console >= MAX_CONSOLES)
        return;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    keyboard_table[console].kbd_mode = u8(vt_default_utf8 ? KBM_UNICODE : KBM_TRANSLATE);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_reset_keyboard(unsigned console)
{
    if (console >= MAX_CONSOLES)
        return;
    kbd_state *kb = &keyboard_table[console];
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    unsigned m = kb->mode_flags;
    m |= 1u << MODE_REPEAT;
    m &= ~((1u << MODE_APP_CURSOR) | (1u << MODE_APP_KEYPAD) | (1u << MODE_CRLF));
    kb->mode_flags = u8(m);
    kb->locked_mods = 0;
    kb->sticky_mods = 0;
    spin_lock(&led_lock);
    kb->led_mode = 0;
    kb->led_flags = kb->default_led_flags;
    spin_unlock(&led_lock);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

int vt_get_kbd_mode_bit(unsigned console, int bit)
{
    return console < MAX_CONSOLES ? (keyboard_table[console].mode_flags >> bit) & 1 : 0;
}

static void change_mode_bit(unsigned console, int bit, bool set)
{
    if (console >= MAX_CONSOLES)
        return;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_state *kb = &keyboard_table[console];
    kb->mode_flags = u8(set ? kb->mode_flags | (1u << bit) : kb->mode_flags & ~(1u << bit));
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}
void vt_set_kbd_mode_bit(unsigned console, int bit) { change_mode_bit(console, bit, true); }
void vt_clr_kbd_mode_bit(unsigned console, int bit) { change_mode_bit(console, bit, false); }

int vt_do_kdskbmode(unsigned console, unsigned value)
{
    kbd_state *kb = &keyboard_table[console];
    int ret = 0;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    switch (value) {
    case KD_KBD_RAW: kb->kbd_mode = KBM_RAW; break;
    case KD_KBD_MEDIUMRAW: kb->kbd_mode = KBM_MEDIUM_RAW; break;
    case KD_KBD_XLATE:
        do_compute_shiftstate();
        kb->kbd_mode = KBM_TRANSLATE;
        break;
    case KD_KBD_UNICODE:
        do_compute_shiftstate();
        kb->kbd_mode = KBM_UNICODE;
        break;
    case KD_KBD_OFF: kb->kbd_mode = KBM_OFF; break;
    default: ret = -EINVAL;
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    return ret;
}

int vt_do_kdgkbmode(unsigned console)
{
    switch (keyboard_table[console].kbd_mode) {
    case KBM_MEDIUM_RAW: return KD_KBD_MEDIUMRAW;
    case KBM_RAW: return KD_KBD_RAW;
    case KBM_UNICODE: return KD_KBD_UNICODE;
    case KBM_OFF: return KD_KBD_OFF;
    default: return KD_KBD_XLATE;
    }
}

int vt_do_kdskbmeta(unsigned console, unsigned value)
{
    kbd_state *kb = &keyboard_table[console];
    int ret = 0;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    if (value == KD_META_BIT)
        kb->mode_flags = u8(kb->mode_flags & ~(1u << MODE_META));
    else if (value == KD_META_ESC)
        kb->mode_flags = u8(kb->mode_flags | (1u << MODE_META));
    else
        ret = -EINVAL;
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    return ret;
}

int vt_do_kdgkbmeta(unsigned console)
{
    return (keyboard_table[console].mode_flags & (1u << MODE_META)) ? KD_META_ESC : KD_META_BIT;
}

int vt_do_kdskled(unsigned console, unsigned cmd, unsigned long arg, bool perm)
{
    kbd_state *kb = &keyboard_table[console];
    unsigned long flags;
    u8 v;
    switch (cmd) {
    case KDIOC_GET_LED_FLAGS:
        spin_lock_irqsave(&kbd_event_lock, flags);
        v = u8(kb->led_flags | (kb->default_led_flags << 4));
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        return copy_to_user(reinterpret_cast<void *>(arg), &v, 1) ? -EFAULT : 0;
    case KDIOC_SET_LED_FLAGS:
        if (!perm)
            return -EPERM;
        if (arg & ~0x77ul)
            return -EINVAL;
        spin_lock_irqsave(&led_lock, flags);
        kb->led_flags = u8(arg & 7);
        kb->default_led_flags = u8((arg >> 4) & 7);
        spin_unlock_irqrestore(&led_lock, flags);
        tasklet_schedule(&keyboard_tasklet);
        return 0;
    case KDIOC_GET_LEDS:
        v = u8(shown_leds);
        return copy_to_user(reinterpret_cast<void *>(arg), &v, 1) ? -EFAULT : 0;
    case KDIOC_SET_LEDS:
        if (!perm)
            return -EPERM;
        setledstate(kb, unsigned(arg));
        return 0;
    default: return -ENOIOCTLCMD;
    }
}

int vt_do_kdsk_ioctl(unsigned cmd, void *user_entry, bool perm, unsigned console)
{
    kd_key_entry e;
    if (copy_from_user(&e, user_entry, sizeof e))
        return -EFAULT;
    kbd_state *kb = &keyboard_table[console];
    unsigned long flags;
    if (cmd == KDIOC_GET_KEY_ENTRY) {
        u16 val;
        spin_lock_irqsave(&kbd_event_lock, flags);
        u16 *map = keymap_table[e.table];
        if (map) {
            val = u16(map[e.index] ^ 0xF000);
            if (kb->kbd_mode != KBM_UNICODE && KTYP(val) > 15)
                val = K_HOLE ^ 0xF000;
        } else {
            val = e.index ? u16(K_HOLE ^ 0xF000) : K_NOSUCHMAP;
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        return copy_to_user(static_cast<u8 *>(user_entry) + offsetof(kd_key_entry, value), &val, sizeof val) ? -EFAULT
                                                                                                           : 0;
    }
    if (cmd != KDIOC_SET_KEY_ENTRY)
        return 0;
    if (!perm || !capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    if (!e.index && e.value == K_NOSUCHMAP) {
        if (!e.table)
            return 0;
        u16 *freed = nullptr;
        spin_lock_irqsave(&kbd_event_lock, flags);
        u16 *map = keymap_table[e.table];
        if (map) {
            keymap_table[e.table] = nullptr;
            if (map[0] == K_ALLOCATED) {
                freed = map;
                keymap_count--;
            }
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        kfree(freed);
        return 0;
    }
    if (e.value < 0x1000) {
        if (KVAL(e.value) > max_vals[KTYP(e.value)])
            return -EINVAL;
    } else if (kb->kbd_mode != KBM_UNICODE) {
        return -EINVAL;
    }
    auto *new_map = static_cast<u16 *>(kmalloc(NR_KEYS * sizeof(u16), GFP_KERNEL));
    if (!new_map)
        return -ENOMEM;
    int ret = 0;
    spin_lock_irqsave(&kbd_event_lock, flags);
    u16 *map = keymap_table[e.table];
    if (!map) {
        if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE)) {
            ret = -EPERM;
            goto out;
        }
        new_map[0] = K_ALLOCATED;
        for (unsigned i = 1; i < NR_KEYS; i++)
            new_map[i] = K_HOLE;
        keymap_table[e.table] = map = new_map;
        new_map = nullptr;
        keymap_count++;
    }
    {
        u16 ov = u16(map[e.index] ^ 0xF000), nv = e.value;
        if (ov != nv) {
            if ((ov == K_SAK_ENTRY || nv == K_SAK_ENTRY) && !capable(CAP_SYS_ADMIN)) {
                ret = -EPERM;
                goto out;
            }
            map[e.index] = u16(nv ^ 0xF000);
            if (!e.table && (KTYP(ov) == KT_SHIFT || KTYP(nv) == KT_SHIFT))
                do_compute_shiftstate();
        }
    }
out:
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    kfree(new_map);
    return ret;
}

int vt_do_kdgkb_ioctl(unsigned cmd, void *user_record, bool perm)
{
    auto *rec = static_cast<kd_func_string *>(user_record);
    u8 func;
    if (copy_from_user(&func, &rec->func, 1))
        return -EFAULT;
    unsigned long flags;
    if (cmd == KDIOC_GET_FUNC_STRING) {
        auto *buf = static_cast<char *>(kmalloc(KD_FUNC_STRING_MAX, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        spin_lock_irqsave(&func_buf_lock, flags);
        const char *s = func_strings[func] ? func_strings[func] : "";
        size_t len = strlen(s);
        bool fits = len < KD_FUNC_STRING_MAX;
        if (fits)
            memcpy(buf, s, len + 1);
        spin_unlock_irqrestore(&func_buf_lock, flags);
        int ret = !fits ? -ENOSPC : copy_to_user(rec->string, buf, len + 1) ? -EFAULT : 0;
        kfree(buf);
        return ret;
    }
    if (cmd != KDIOC_SET_FUNC_STRING)
        return -ENOIOCTLCMD;
    if (!perm || !capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    auto *kbs = static_cast<char *>(kmalloc(KD_FUNC_STRING_MAX, GFP_KERNEL));
    if (!kbs)
        return -ENOMEM;
    long n = strncpy_from_user(kbs, reinterpret_cast<const char *>(rec->string), KD_FUNC_STRING_MAX);
    if (n < 0) {
        kfree(kbs);
        return int(n);
    }
    if (n >= long(KD_FUNC_STRING_MAX)) {
        // No NUL within the record: the string does not fit.
        kfree(kbs);
        return -EFAULT;
    }
    size_t len = size_t(n);
    char *old_to_free = nullptr;
    spin_lock_irqsave(&func_buf_lock, flags);
    char *old = func_strings[func];
    constexpr unsigned bits = 8 * sizeof(unsigned long);
    if (old && strlen(old) >= len) {
        memcpy(old, kbs, len + 1);
    } else {
        bool was_allocated = test_bit(func, func_string_allocated);
        func_strings[func] = kbs;
        func_string_allocated[func / bits] |= 1ul << (func % bits);
        kbs = nullptr;
        if (was_allocated)
            old_to_free = old;
    }
    spin_unlock_irqrestore(&func_buf_lock, flags);
    kfree(old_to_free);
    kfree(kbs);
    return 0;
}

int vt_do_diacrit(unsigned cmd, void *user_table, bool perm)
{
    unsigned long flags;
    auto *up = static_cast<u8 *>(user_table);
    switch (cmd) {
    case KDIOC_GET_DIACRITICS: {
        auto *buf = static_cast<kd_diacr *>(kmalloc(MAX_DIACR * sizeof(kd_diacr), GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        spin_lock_irqsave(&kbd_event_lock, flags);
        u32 count = compose_table_size;
        for (unsigned i = 0; i < count; i++) {
            buf[i].accent = u8(conv_uni_to_8bit(compose_table[i].diacr));
            buf[i].base = u8(conv_uni_to_8bit(compose_table[i].base));
            buf[i].result = u8(conv_uni_to_8bit(compose_table[i].result));
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        int ret = copy_to_user(up, &count, 4) || copy_to_user(up + 4, buf, count * sizeof(kd_diacr)) ? -EFAULT : 0;
        kfree(buf);
        return ret;
    }
    case KDIOC_GET_DIACRITICS_UC: {
        auto *buf = static_cast<kd_diacr_uc *>(kmalloc(MAX_DIACR * sizeof(kd_diacr_uc), GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        spin_lock_irqsave(&kbd_event_lock, flags);
        u32 count = compose_table_size;
        for (unsigned i = 0; i < count; i++)
            buf[i] = {compose_table[i].diacr, compose_table[i].base, compose_table[i].result};
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        int ret = copy_to_user(up, &count, 4) || copy_to_user(up + 4, buf, count * sizeof(kd_diacr_uc)) ? -EFAULT : 0;
        kfree(buf);
        return ret;
    }
    case KDIOC_SET_DIACRITICS:
    case KDIOC_SET_DIACRITICS_UC: {
        if (!perm)
            return -EPERM;
        u32 count;
        if (copy_from_user(&count, up, 4))
            return -EFAULT;
        if (count >= MAX_DIACR)
            return -EINVAL;
        bool uc = cmd == KDIOC_SET_DIACRITICS_UC;
        size_t each = uc ? sizeof(kd_diacr_uc) : sizeof(kd_diacr);
        void *buf = nullptr;
        if (count) {
            buf = kmalloc(count * each, GFP_KERNEL);
            if (!buf)
                return -ENOMEM;
            if (copy_from_user(buf, up + 4, count * each)) {
                kfree(buf);
                return -EFAULT;
            }
        }
        spin_lock_irqsave(&kbd_event_lock, flags);
        compose_table_size = count;
        for (unsigned i = 0; i < count; i++) {
            if (uc) {
                const kd_diacr_uc &d = static_cast<kd_diacr_uc *>(buf)[i];
                compose_table[i] = {d.accent, d.base, d.result};
            } else {
                const kd_diacr &d = static_cast<kd_diacr *>(buf)[i];
                compose_table[i] = {conv_8bit_to_uni(d.accent), conv_8bit_to_uni(d.base), conv_8bit_to_uni(d.result)};
            }
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        kfree(buf);
        return 0;
    }
    default: return -ENOIOCTLCMD;
    }
}

struct keycode_query {
    bool set;
    kd_keycode kc;
    int error;
};
static int keycode_helper(input_handle *handle, void *data)
{
    auto *q = static_cast<keycode_query *>(data);
    keymap_entry ke{};
    ke.len = sizeof q->kc.scancode;
    memcpy(ke.scancode, &q->kc.scancode, sizeof q->kc.scancode);
    if (q->set) {
        ke.keycode = q->kc.keycode;
        q->error = input_set_keycode(handle->dev, &ke);
    } else {
        q->error = input_get_keycode(handle->dev, &ke);
        if (!q->error)
            q->kc.keycode = ke.keycode;
    }
    return q->error == 0; // the first device that knows the code ends the walk
}

int vt_do_kbkeycode_ioctl(unsigned cmd, void *user_record, bool perm)
{
    keycode_query q{};
    if (copy_from_user(&q.kc, user_record, sizeof q.kc))
        return -EFAULT;
    q.error = -ENODEV;
    if (cmd == KDIOC_GET_KEYCODE) {
        for_each_keyboard(&q, keycode_helper);
        if (q.error)
            return q.error;
        return copy_to_user(static_cast<u8 *>(user_record) + 4, &q.kc.keycode, 4) ? -EFAULT : 0;
    }
    if (cmd != KDIOC_SET_KEYCODE)
        return -ENOIOCTLCMD;
    if (!perm)
        return -EPERM;
    q.set = true;
    for_each_keyboard(&q, keycode_helper);
    return q.error;
}

} // namespace vorel
