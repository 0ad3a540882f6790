// The console keyboard (drivers/tty/vt/keyboard.cpp): the "kbd" input handler that turns key
// events into bytes for the foreground console's tty, its per-console state, the key maps, the
// keyboard ioctls' operations, LEDs and tones; and the console ioctls and switching
// (drivers/tty/vt/vt_ioctl.cpp).
#pragma once

#include <vorel/notifier.h>
#include <vorel/types.h>

namespace vorel {

struct tty_struct;
struct vc_data;
struct work_item;

constexpr unsigned NR_KEYS = 256;
constexpr unsigned MAX_NR_KEYMAPS = 256;
constexpr unsigned MAX_NR_FUNC = 256;
constexpr unsigned MAX_DIACR = 256;

// Modifier bits (key-map index bits).
constexpr unsigned MOD_SHIFT = 0, MOD_ALTGR = 1, MOD_CTRL = 2, MOD_ALT = 3, MOD_SHIFTL = 4, MOD_SHIFTR = 5,
                   MOD_CTRLL = 6, MOD_CTRLR = 7, MOD_CAPSSHIFT = 8;
// LED flags, keyboard modes and mode flags of a console's keyboard.
constexpr unsigned LED_SCROLL = 0, LED_NUM = 1, LED_CAPS = 2, LED_KANA = 3;
constexpr unsigned KBM_TRANSLATE = 0, KBM_MEDIUM_RAW = 1, KBM_RAW = 2, KBM_UNICODE = 3, KBM_OFF = 4;
constexpr unsigned MODE_APP_KEYPAD = 0, MODE_APP_CURSOR = 1, MODE_REPEAT = 2, MODE_CRLF = 3, MODE_META = 4;

struct kbd_state {
    u8 locked_mods;
    u8 sticky_mods;
    u8 led_mode : 1;
    u8 led_flags : 4;
    u8 default_led_flags : 4;
    u8 kbd_mode : 3;
    u8 mode_flags : 5;
};
extern kbd_state keyboard_table[];

// Key symbols: type in the high byte (less 0xF0), value in the low byte.
constexpr unsigned KTYP(u16 sym) { return (sym >> 8) & 0xff; }
constexpr unsigned KVAL(u16 sym) { return sym & 0xff; }
constexpr u16 K_HOLE = 0xF200;

// Keyboard notifier events and their record.
constexpr unsigned long KBN_KEYCODE = 1, KBN_UNBOUND_KEYCODE = 2, KBN_UNICODE = 3, KBN_KEYSYM = 4,
                        KBN_POST_KEYSYM = 5;
struct kbd_notifier_param {
    vc_data *vc;
    int down;
    int shift;
    int ledstate;
    unsigned value;
};
int register_keyboard_notifier(notifier_block *nb);
int unregister_keyboard_notifier(notifier_block *nb);

// Start-up from vty_init: the LED triggers and the input handler.
int kbd_init();
void kd_mksound(unsigned pitch, unsigned ticks);
int kbd_rate(int rates[2]);
int vt_get_leds(unsigned console, int flag);
unsigned char vt_get_shift_state();
void vt_set_leds_compute_shiftstate();
void setledstate(kbd_state *kb, unsigned value);
void vt_set_led_state(unsigned console, int leds);
void vt_kbd_con_start(unsigned console);
void vt_kbd_con_stop(unsigned console);
void vt_reset_unicode(unsigned console);
void vt_reset_keyboard(unsigned console);
int vt_get_kbd_mode_bit(unsigned console, int bit);
void vt_set_kbd_mode_bit(unsigned console, int bit);
void vt_clr_kbd_mode_bit(unsigned console, int bit);
// The signal a keyboard "spawn" key sends, and to whom (KDIOC_SIGNAL_ACCEPT).
int vt_set_spawn_target(int sig);

// The keyboard ioctls' operations; perm as vt_ioctl decides it.  Unknown commands give
// -ENOIOCTLCMD.
int vt_do_kdskbmode(unsigned console, unsigned value);
int vt_do_kdgkbmode(unsigned console);
int vt_do_kdskbmeta(unsigned console, unsigned value);
int vt_do_kdgkbmeta(unsigned console);
int vt_do_kdskled(unsigned console, unsigned cmd, unsigned long arg, bool perm);
int vt_do_kdsk_ioctl(unsigned cmd, void *user_entry, bool perm, unsigned console);
int vt_do_kdgkb_ioctl(unsigned cmd, void *user_record, bool perm);
int vt_do_diacrit(unsigned cmd, void *user_table, bool perm);
int vt_do_kbkeycode_ioctl(unsigned cmd, void *user_record, bool perm);

// Console ioctls and switching (vt_ioctl.cpp).
int vt_ioctl(tty_struct *tty, unsigned cmd, unsigned long arg);
void change_console(vc_data *new_vc);
void complete_change_console(vc_data *vc);
int vt_move_to_console(unsigned console, bool alloc);
void pm_set_vt_switch(bool allow);
void vt_event_post(unsigned event, unsigned old, unsigned new_console);
int vt_waitactive(unsigned n);
void reset_vc(vc_data *vc);
void vc_SAK(work_item *work);
int vt_disallocate_all();
struct console_font_op;
int con_font_op(vc_data *vc, console_font_op *op);
extern bool vt_switch_locked, vt_switch_disabled;
// Asks the console callback to switch to console n: 0, or -EINVAL (not allocated, switching
// locked, or the foreground console in graphics mode under automatic switching).
int set_console(unsigned n);
void schedule_console_callback();
void poke_blanked_console();
void do_blank_screen(bool entering_graphics);
void do_unblank_screen(bool leaving_graphics);
void unblank_screen();
extern int blanked_console;
// The special tty ioctl (0x541C): the subcommand is the byte at p.
int tiocvorel(tty_struct *tty, u8 *p);
// Where kernel messages are drawn: console + 1, 0 for the foreground one; -1 reads it, any
// other value sets it and returns the old one.
int vt_kmsg_redirect(int n);
int vt_vesa_level();
// The parser's settings: blanking interval in seconds, powerdown interval in jiffies.
void vt_set_blank_interval(int seconds);
void vt_set_powerdown_interval(unsigned long ticks);
// The console callback's requests from the keyboard: the console being switched to (-1 none),
// scrolling the view, and a poke of the blanking for every key event.
int vt_pending_console();
void vt_scrollback();
void vt_scrollfront(int lines);
void vt_poke_from_keyboard();

// The font operation's record as the kernel holds it.
struct console_font_op {
    u32 op, flags, width, height, charcount;
    u8 *data; // user address
};

} // namespace vorel
