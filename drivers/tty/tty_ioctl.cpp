// Terminal settings: the standard settings, the speed codes and their encoding, the central
// settings change with its locked-field mask, and the small queries and flow-control calls a
// line discipline makes of the driver (output pending, write room, drain, throttle).
#include <vorel/bug.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/tty.h>

#include "tty_internal.h"

namespace vorel {

const ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = 15 | CS8 | CREAD | HUPCL, // speed code 15: 38400
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_cc = {3, 28, 127, 21, 4, 1, 0, 0, 0, 0, 23, 18, 26, 17, 19, 22, 15, 0, 0},
    .c_line = N_TTY,
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

namespace {

// The speeds of codes 0 to 30 (code 31 is BOTHER: the number in the record).
constexpr u32 baud_table[] = {0,       50,      75,      110,     134,     150,     200,    300,
                              600,     1200,    1800,    2400,    4800,    9600,    19200,  38400,
                              57600,   115200,  230400,  460800,  500000,  576000,  921600, 1000000,
                              1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr unsigned n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31);

// The hardware fields: c_cflag less HUPCL, CREAD and CLOCAL.
constexpr u32 TERMIOS_SOFT_CFLAG = HUPCL | CREAD | CLOCAL;

} // namespace

u32 tty_termios_baud_rate(const ktermios *termios)
{
    u32 cbaud = termios->c_cflag & CBAUD;
    if (cbaud == BOTHER)
        return termios->c_ospeed;
    if (cbaud >= n_baud_table)
        return 0;
    return baud_table[cbaud];
}

u32 tty_termios_input_baud_rate(const ktermios *termios)
{
    u32 cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
    if (cbaud == 0)
        return tty_termios_baud_rate(termios);
    if (cbaud == BOTHER)
        return termios->c_ispeed;
    if (cbaud >= n_baud_table)
        return 0;
    return baud_table[cbaud];
}

void tty_termios_encode_baud_rate(ktermios *termios, u32 ibaud, u32 obaud)
{
    int ifound = -1, ofound = -1;
    // A carrier drop takes the input speed with it.
    if (obaud == 0)
        ibaud = 0;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;

    bool ibinput = ((termios->c_cflag >> IBSHIFT) & CBAUD) != 0;
    // Table speeds within 2 % stand for the speed asked.
    u32 iclose = ibaud / 50, oclose = obaud / 50;
    if ((termios->c_cflag & CBAUD) == BOTHER) {
        oclose = 0;
        if (!ibinput)
            iclose = 0;
    }
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;

    termios->c_cflag &= ~CBAUD;
    termios->c_cflag &= ~CIBAUD;

    for (unsigned i = 0; i < n_baud_table; i++) {
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            termios->c_cflag |= i;
            ofound = int(i);
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            // The same code for both speeds is stored once, as the output code.
            if (ofound == int(i) && !ibinput) {
                ifound = int(i);
            } else {
                ifound = int(i);
                termios->c_cflag |= (i << IBSHIFT);
            }
        }
    }
    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= (BOTHER << IBSHIFT);
}

void tty_encode_baud_rate(tty_struct *tty, u32 ibaud, u32 obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

u32 tty_get_baud_rate(tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }

void tty_termios_copy_hw(ktermios *new_termios, const ktermios *old)
{
    new_termios->c_cflag &= TERMIOS_SOFT_CFLAG;
    new_termios->c_cflag |= (old->c_cflag & ~TERMIOS_SOFT_CFLAG);
    new_termios->c_ispeed = old->c_ispeed;
    new_termios->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const ktermios *a, const ktermios *b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return true;
    return ((a->c_cflag ^ b->c_cflag) & ~TERMIOS_SOFT_CFLAG) != 0;
}

unsigned char tty_get_char_size(u32 cflag)
{
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

unsigned char tty_get_frame_size(u32 cflag)
{
    unsigned char bits = tty_get_char_size(cflag) + 2; // start and one stop bit
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    if (cflag & ADDRB)
        bits++;
    return bits;
}

int tty_set_termios(tty_struct *tty, ktermios *new_termios)
{
    WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);

    down_write(&tty->termios_rwsem);
    ktermios old_termios = tty->termios;
    tty->termios = *new_termios;

    // Locked fields keep their old values; speeds cannot be locked.
    const ktermios *lk = &tty->termios_locked;
    auto keep = [](u32 now, u32 old, u32 locked) { return (now & ~locked) | (old & locked); };
    tty->termios.c_iflag = keep(tty->termios.c_iflag, old_termios.c_iflag, lk->c_iflag);
    tty->termios.c_oflag = keep(tty->termios.c_oflag, old_termios.c_oflag, lk->c_oflag);
    tty->termios.c_cflag = keep(tty->termios.c_cflag, old_termios.c_cflag, lk->c_cflag);
    tty->termios.c_lflag = keep(tty->termios.c_lflag, old_termios.c_lflag, lk->c_lflag);
    if (lk->c_line)
        tty->termios.c_line = old_termios.c_line;
    for (unsigned i = 0; i < NCCS; i++)
        if (lk->c_cc[i])
            tty->termios.c_cc[i] = old_termios.c_cc[i];
    // The address bit is changed only through the serial core.
    tty->termios.c_cflag = (tty->termios.c_cflag & ~ADDRB) | (old_termios.c_cflag & ADDRB);

    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old_termios);
    else
        tty_termios_copy_hw(&tty->termios, &old_termios);

    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old_termios);
        tty_ldisc_deref(ld);
    }
    up_write(&tty->termios_rwsem);
    return 0;
}

unsigned int tty_chars_in_buffer(tty_struct *tty)
{
    if (tty->ops->chars_in_buffer)
        return tty->ops->chars_in_buffer(tty);
    return 0;
}

unsigned int tty_write_room(tty_struct *tty)
{
    if (tty->ops->write_room)
        return tty->ops->write_room(tty);
    return 2048;
}

void tty_driver_flush_buffer(tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

void tty_wait_until_sent(tty_struct *tty, long timeout)
{
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
    if (timeout <= 0)
        return;
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        timeout = 0;
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, int(timeout));
}

void tty_unthrottle(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

bool tty_throttle_safe(tty_struct *tty)
{
    bool ret = true;
    mutex_lock(&tty->throttle_mutex);
    if (!test_bit(TTY_THROTTLED, &tty->flags)) {
        if (tty->flow_change != 1) {
            ret = false;
        } else {
            set_bit(TTY_THROTTLED, &tty->flags);
            if (tty->ops->throttle)
                tty->ops->throttle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

bool tty_unthrottle_safe(tty_struct *tty)
{
    bool ret = true;
    mutex_lock(&tty->throttle_mutex);
    if (test_bit(TTY_THROTTLED, &tty->flags)) {
        if (tty->flow_change != 2) {
            ret = false;
        } else {
            clear_bit(TTY_THROTTLED, &tty->flags);
            if (tty->ops->unthrottle)
                tty->ops->unthrottle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

} // namespace vorel
