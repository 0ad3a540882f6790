// Terminal settings: the 44-byte settings record (the same layout as the user termios record of
// this architecture), its flag bits and control-character indices, the speed codes, and the
// calls that copy, compare and encode settings (drivers/tty/tty_ioctl.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct tty_struct;

constexpr unsigned NCCS = 19;

struct ktermios {
    u32 c_iflag;
    u32 c_oflag;
    u32 c_cflag;
    u32 c_lflag;
    u8 c_cc[NCCS];
    u8 c_line;
    u32 c_ispeed;
    u32 c_ospeed;
};
static_assert(sizeof(ktermios) == 44 && __builtin_offsetof(ktermios, c_cc) == 16 &&
              __builtin_offsetof(ktermios, c_line) == 35 && __builtin_offsetof(ktermios, c_ispeed) == 36 &&
              __builtin_offsetof(ktermios, c_ospeed) == 40);

// Control-character indices.
constexpr unsigned VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VMIN = 5, VEOL = 6, VTIME = 7,
                   VEOL2 = 8, VSWTC = 9, VWERASE = 10, VREPRINT = 11, VSUSP = 12, VSTART = 13, VSTOP = 14,
                   VLNEXT = 15, VDISCARD = 16;

// Input flags.
constexpr u32 IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20, INLCR = 0x40,
              IGNCR = 0x80, ICRNL = 0x100, IXON = 0x200, IXANY = 0x800, IUCLC = 0x1000, IUTF8 = 0x4000;
// Output flags.
constexpr u32 OPOST = 0x1, ONLCR = 0x2, OLCUC = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20, TABDLY = 0xc00,
              XTABS = 0xc00, TAB3 = 0xc00;
// Control flags.
constexpr u32 CBAUD = 0xff, CSIZE = 0x300, CS5 = 0, CS6 = 0x100, CS7 = 0x200, CS8 = 0x300, CSTOPB = 0x400,
              CREAD = 0x800, PARENB = 0x1000, HUPCL = 0x4000, CLOCAL = 0x8000, CIBAUD = 0xff0000,
              ADDRB = 0x20000000;
constexpr unsigned IBSHIFT = 16;
constexpr u32 BOTHER = 31; // the speed is the number in c_ospeed (c_ispeed for the input code)
// Local flags.
constexpr u32 ECHOKE = 0x1, ECHOE = 0x2, ECHOK = 0x4, ECHO = 0x8, ECHONL = 0x10, ECHOPRT = 0x20, ECHOCTL = 0x40,
              ISIG = 0x80, ICANON = 0x100, IEXTEN = 0x400, TOSTOP = 0x400000, EXTPROC = 0x10000000,
              NOFLSH = 0x80000000;

// Every driver's starting settings: ICRNL | IXON, OPOST | ONLCR, 38400 8N1 with CREAD and HUPCL,
// canonical input with echo and signals.
extern const ktermios tty_std_termios;

u32 tty_termios_baud_rate(const ktermios *termios);
u32 tty_termios_input_baud_rate(const ktermios *termios);
void tty_termios_encode_baud_rate(ktermios *termios, u32 ibaud, u32 obaud);
void tty_encode_baud_rate(tty_struct *tty, u32 ibaud, u32 obaud);
void tty_termios_copy_hw(ktermios *new_termios, const ktermios *old);
bool tty_termios_hw_change(const ktermios *a, const ktermios *b);
unsigned char tty_get_char_size(u32 cflag);
unsigned char tty_get_frame_size(u32 cflag);
// The speed of a terminal's current settings.
u32 tty_get_baud_rate(tty_struct *tty);

// Applies new settings through the locked-field mask, the driver and the discipline.
int tty_set_termios(tty_struct *tty, ktermios *new_termios);

// Queries and flow control a line discipline asks of the driver.
unsigned int tty_chars_in_buffer(tty_struct *tty);
unsigned int tty_write_room(tty_struct *tty);
void tty_driver_flush_buffer(tty_struct *tty);
void tty_wait_until_sent(tty_struct *tty, long timeout);
void tty_unthrottle(tty_struct *tty);
bool tty_throttle_safe(tty_struct *tty);
bool tty_unthrottle_safe(tty_struct *tty);

} // namespace vorel
