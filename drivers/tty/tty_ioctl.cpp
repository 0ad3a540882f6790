// Terminal settings: the standard settings, the speed codes and their encoding, the central
// settings change with its locked-field mask, the small queries and flow-control calls a line
// discipline makes of the driver (output pending, write room, drain, throttle), the settings
// ioctls with the old record forms, and the flush and flow ioctls disciplines share.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/tty.h>

#include "tty_internal.h"

namespace vorel {

// Reads and changes a terminal's ktermios record and answers the small driver queries that
// disciplines rely on. A settings ioctl enters through n_tty_ioctl_helper or tty_mode_ioctl, which
// picks the terminal to act on; set_termios or set_sgttyb then builds a complete private record
// and hands it to tty_set_termios, which merges the locked fields and tells the driver and the
// discipline. The special characters and the carrier bit have shorter paths that write the record
// directly. termios_rwsem guards the record and its lock mask, throttle_mutex the checked throttle
// calls, and flow.lock the output stop. A speed is held twice, as a code in c_cflag and as a
// number, so code that changes one must keep the other in step.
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
// The index in the table is the speed code, so a missing or extra entry would shift each later
// code to a wrong speed.
static_assert(n_baud_table == 31);

// The hardware fields: c_cflag less HUPCL, CREAD and CLOCAL.
constexpr u32 TERMIOS_SOFT_CFLAG = HUPCL | CREAD | CLOCAL;

} // namespace

// Gives the output speed in bits per second. Code 13 gives 9600 whatever c_ospeed holds; the
// number is read only for BOTHER. A code past the table gives 0, the same value as a hangup.
u32 tty_termios_baud_rate(const ktermios *termios)
{
    u32 cbaud = termios->c_cflag & CBAUD;
    if (cbaud == BOTHER)
        return termios->c_ospeed;
    if (cbaud >= n_baud_table)
        return 0;
    return baud_table[cbaud];
}

// The input code sits IBSHIFT bits above the output code. Zero there means that input follows
// output, so with output code 13 and no input code the result is 9600.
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

// Stores both speeds as numbers and picks the codes that match them. The numbers stay exact even
// when a code only comes close: 9700 is kept in c_ospeed while the code becomes 13, for 9600.
void tty_termios_encode_baud_rate(ktermios *termios, u32 ibaud, u32 obaud)
{
    int ifound = -1, ofound = -1;
    // A carrier drop takes the input speed with it.
    if (obaud == 0)
        ibaud = 0;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;

    // Read before the code bits are cleared below. It records whether the caller had set a
    // separate input speed, which must then stay explicit even if it equals the output speed.
    bool ibinput = ((termios->c_cflag >> IBSHIFT) & CBAUD) != 0;
    // Table speeds within 2 % stand for the speed asked.
    u32 iclose = ibaud / 50, oclose = obaud / 50;
    // A caller that used BOTHER wants the exact number, so the tolerance drops to zero: 9700 stays
    // BOTHER, while an exact 9600 still becomes code 13. Without a separate input code the input
    // speed follows the same rule.
    if ((termios->c_cflag & CBAUD) == BOTHER) {
        oclose = 0;
        if (!ibinput)
            iclose = 0;
    }
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;

    termios->c_cflag &= ~CBAUD;
    termios->c_cflag &= ~CIBAUD;

    // Codes are merged with OR, so two matches would mix into a wrong code. Table neighbours lie
    // more than 10 % apart, so a 2 % window holds at most one. For 9600 the window is 9408 to 9792
    // and only entry 13 fits.
    for (unsigned i = 0; i < n_baud_table; i++) {
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            termios->c_cflag |= i;
            ofound = int(i);
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            // The same code for both speeds is stored once, as the output code.
            if (ofound == int(i) && !ibinput) {
                // The input bits stay zero here, which tty_termios_input_baud_rate reads as the
                // output speed. This needs the output test to come first in the loop body, so that
                // ofound is already set for this entry.
                ifound = int(i);
            } else {
                ifound = int(i);
                termios->c_cflag |= (i << IBSHIFT);
            }
        }
    }
    // For 100000 the window is 98000 to 102000, which holds no table speed, so readers must take
    // the number from c_ospeed.
    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    // With equal speeds and no separate input code the field can stay zero, since input then
    // follows the output's BOTHER and its number.
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= (BOTHER << IBSHIFT);
}

void tty_encode_baud_rate(tty_struct *tty, u32 ibaud, u32 obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

u32 tty_get_baud_rate(tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }

// Puts the hardware part of the old settings back into the new record, leaving the new HUPCL,
// CREAD and CLOCAL. tty_set_termios uses it for a driver without a set_termios hook, so that the
// record does not claim a speed or frame that was never applied.
void tty_termios_copy_hw(ktermios *new_termios, const ktermios *old)
{
    new_termios->c_cflag &= TERMIOS_SOFT_CFLAG;
    new_termios->c_cflag |= (old->c_cflag & ~TERMIOS_SOFT_CFLAG);
    new_termios->c_ispeed = old->c_ispeed;
    new_termios->c_ospeed = old->c_ospeed;
}

// The numbers are compared as well as the flags, because two different BOTHER speeds have the same
// code bits.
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

// Counts the bits on the line for one character: 8 data bits without parity give 10, and with
// parity and two stop bits 12.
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

// Central settings change. The caller must not hold termios_rwsem, which is taken here for writing
// and kept until the driver and the discipline have been told, so that both see the same record.
// The result is 0 even where locked fields or the driver kept an old value; callers that care must
// read the settings back.
int tty_set_termios(tty_struct *tty, ktermios *new_termios)
{
    WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);

    down_write(&tty->termios_rwsem);
    ktermios old_termios = tty->termios;
    tty->termios = *new_termios;

    // Locked fields keep their old values; speeds cannot be locked.
    const ktermios *lk = &tty->termios_locked;
    // Bits set in the lock mask come from the old value, the others from the new one: new 1100,
    // old 0011 and mask 0001 give 1101. For c_line and the control characters a non-zero lock
    // entry holds the whole byte instead.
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

    // The record already holds the merged settings at this point. The driver gets the old ones to
    // compare with, and may still change tty->termios.
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old_termios);
    else
        tty_termios_copy_hw(&tty->termios, &old_termios);

    // There may be no discipline to reference, for which the hook is skipped. It runs after the
    // driver, so it sees the settings as the driver left them.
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
    // A driver without this hook counts as having nothing pending, so the drain waits in this code
    // end at once.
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

// Waits in two stages, first for the driver's count to reach zero and then in the driver's own
// hook with the time that is left. A timeout of 0 means no limit. Nothing is returned, so a caller
// must check for a pending signal itself.
void tty_wait_until_sent(tty_struct *tty, long timeout)
{
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
    if (timeout <= 0)
        return;
    // The unlimited value does not fit the hook's int argument, so it goes back to 0, which
    // set_termios also passes for a wait without limit.
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        timeout = 0;
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, int(timeout));
}

void tty_unthrottle(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    // The bit is cleared before the hook is tested, so the throttled state ends even for a driver
    // without an unthrottle hook, and the hook runs only if the terminal was throttled.
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    // Zero matches neither the 1 that tty_throttle_safe expects nor the 2 of tty_unthrottle_safe,
    // so a request still in progress no longer takes effect.
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

// Throttles only while flow_change is still 1, the caller's mark for this request. False means
// that the mark has changed and nothing was done; true means that the terminal is throttled, now
// or already before.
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

// Mirror of tty_throttle_safe, with 2 as the mark. Both use throttle_mutex, so the test of the
// bit, the test of the mark and the driver call form one step between them.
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

// -- The settings ioctls ------------------------------------------------------------------------

namespace {

constexpr unsigned TCGETS = 0x402C7413, TCSETS = 0x802C7414, TCSETSW = 0x802C7415, TCSETSF = 0x802C7416;
constexpr unsigned TCGETA = 0x40147417, TCSETA = 0x80147418, TCSETAW = 0x80147419, TCSETAF = 0x8014741C;
constexpr unsigned TIOCGLCKTRMIOS = 0x5456, TIOCSLCKTRMIOS = 0x5457;
constexpr unsigned TIOCGSOFTCAR = 0x5419, TIOCSSOFTCAR = 0x541A;
constexpr unsigned TIOCGETP = 0x40067408, TIOCSETP = 0x80067409, TIOCSETN = 0x8006740A;
constexpr unsigned TIOCGETC = 0x40067412, TIOCSETC = 0x80067411;
constexpr unsigned TIOCGLTC = 0x40067474, TIOCSLTC = 0x80067475;
constexpr unsigned TCXONC = 0x2000741E, TCFLSH = 0x2000741F;
constexpr int TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3;
constexpr int TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2;

// Options of a settings request.
constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8;

// The old 20-byte record.
struct termio {
    u16 c_iflag, c_oflag, c_cflag, c_lflag;
    u8 c_line;
    u8 c_cc[10];
};
// The fields take 19 bytes, and the alignment of u16 adds one byte of padding at the end.
static_assert(sizeof(termio) == 20);

struct sgttyb {
    u8 sg_ispeed, sg_ospeed, sg_erase, sg_kill;
    s16 sg_flags;
};
static_assert(sizeof(sgttyb) == 6);


constexpr s16 SG_CBREAK = 0x02, SG_ECHO = 0x08, SG_CRMOD = 0x10, SG_RAW = 0x20;

void *uptr(unsigned long arg) { return tty_uarg(arg); }
int get_int(unsigned long arg, int *v) { return copy_from_user(v, uptr(arg), sizeof *v) ? -EFAULT : 0; }

} // namespace

// Returns the count of bytes not copied, not an error code; callers turn a non-zero result into
// -EFAULT. After a failure the target may be partly overwritten, so pass a private copy.
int user_termios_to_kernel_termios(ktermios *k, const void *u)
{
    return int(copy_from_user(k, u, sizeof(ktermios)));
}

int kernel_termios_to_user_termios(void *u, const ktermios *k)
{
    return int(copy_to_user(u, k, sizeof(ktermios)));
}

// Merges the short record into settings that the caller has already filled in. The user record is
// read into a local first, so a fault leaves them untouched. Control characters from index 10 on
// also keep their values.
int user_termio_to_kernel_termios(ktermios *k, const void *u)
{
    termio v;
    if (copy_from_user(&v, u, sizeof v))
        return -EFAULT;
    // The upper halves of the flag words stay.
    k->c_iflag = (k->c_iflag & 0xffff0000u) | v.c_iflag;
    // A stored 0x00012345 and a new 0x0005 give 0x00010005.
    k->c_oflag = (k->c_oflag & 0xffff0000u) | v.c_oflag;
    k->c_cflag = (k->c_cflag & 0xffff0000u) | v.c_cflag;
    k->c_lflag = (k->c_lflag & 0xffff0000u) | v.c_lflag;
    k->c_line = v.c_line;
    memcpy(k->c_cc, v.c_cc, sizeof v.c_cc);
    return 0;
}

int kernel_termios_to_user_termio(void *u, const ktermios *k)
{
    termio v;
    // Clears the padding byte too, which would otherwise carry old stack contents to user space.
    memset(&v, 0, sizeof v);
    v.c_iflag = u16(k->c_iflag);
    v.c_oflag = u16(k->c_oflag);
    v.c_cflag = u16(k->c_cflag);
    v.c_lflag = u16(k->c_lflag);
    v.c_line = k->c_line;
    memcpy(v.c_cc, k->c_cc, sizeof v.c_cc);
    return int(copy_to_user(u, &v, sizeof v));
}

namespace {

// A settings request of the TCSETS and TCSETA families.
int set_termios(tty_struct *tty, unsigned long arg, int opt)
{
    // A background caller is normally stopped here with SIGTTOU and gets -ERESTARTSYS, or -EIO if
    // its group is orphaned. One that blocks or ignores the signal goes on.
    int retval = tty_check_change(tty);
    if (retval)
        return retval;

    // The current settings are the base that a short termio record is merged into. The lock is
    // dropped before the user copy, and tty_set_termios takes it again later.
    down_read(&tty->termios_rwsem);
    ktermios tmp_termios = tty->termios;
    up_read(&tty->termios_rwsem);

    if (opt & TERMIOS_TERMIO) {
        if (user_termio_to_kernel_termios(&tmp_termios, uptr(arg)))
            return -EFAULT;
    } else {
        if (user_termios_to_kernel_termios(&tmp_termios, uptr(arg)))
            return -EFAULT;
    }
    // Code-based speeds are always usable as numbers.
    tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
    // Output comes second because the input speed may be derived from it. With code 13 any number
    // in the user's record is replaced by 9600; with BOTHER the number stays.
    tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

    // The plain forms apply at once, without waiting for output and without the write lock.
    if (!(opt & (TERMIOS_FLUSH | TERMIOS_WAIT))) {
        tty_set_termios(tty, &tmp_termios);
        return 0;
    }
    // Drain with the write lock held, so no writer adds output before the change.
    while (true) {
        retval = wait_event_interruptible(tty->write_wait, !tty_chars_in_buffer(tty));
        if (retval < 0)
            return retval;
        if (tty_write_lock(tty, false) < 0)
            continue;
        // A writer may have queued output between the end of the wait and the taking of the lock,
        // so the count is checked again. The lock is released before the next wait, or that writer
        // could not finish.
        if (tty_chars_in_buffer(tty)) {
            tty_write_unlock(tty);
            continue;
        }
        break;
    }
    // Unread input is dropped after the drain and before the new settings, so input taken under
    // the old settings is not read under the new ones.
    if (opt & TERMIOS_FLUSH) {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->flush_buffer)
                ld->ops->flush_buffer(tty);
            tty_ldisc_deref(ld);
        }
    }
    if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
        tty->ops->wait_until_sent(tty, 0);
        // The wait may have been cut short, so the settings are not applied. For a flushing
        // request the input is already gone by now.
        if (signal_pending(current)) {
            tty_write_unlock(tty);
            return -ERESTARTSYS;
        }
    }
    tty_set_termios(tty, &tmp_termios);
    tty_write_unlock(tty);
    return 0;
}

// Takes a consistent copy and returns it by value, so that the copy to user space runs without the
// lock. The pointer must refer to a record inside this terminal, since that is the lock taken.
ktermios copy_termios(tty_struct *tty, const ktermios *which)
{
    down_read(&tty->termios_rwsem);
    ktermios k = *which;
    up_read(&tty->termios_rwsem);
    return k;
}

int get_lcktrmios(tty_struct *tty, unsigned long arg)
{
    ktermios k = copy_termios(tty, &tty->termios_locked);
    return kernel_termios_to_user_termios(uptr(arg), &k) ? -EFAULT : 0;
}

// Either capability is enough. The new mask is read into a local, so a fault leaves the old one in
// force, and it acts from the next tty_set_termios on; the current settings do not change here.
int set_lcktrmios(tty_struct *tty, unsigned long arg)
{
    if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    ktermios k = copy_termios(tty, &tty->termios_locked);
    if (user_termios_to_kernel_termios(&k, uptr(arg)))
        return -EFAULT;
    down_write(&tty->termios_rwsem);
    tty->termios_locked = k;
    up_write(&tty->termios_rwsem);
    return 0;
}

int tty_change_softcar(tty_struct *tty, bool on)
{
    int ret = 0;
    u32 bit = on ? CLOCAL : 0;
    down_write(&tty->termios_rwsem);
    ktermios old = tty->termios;
    tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | bit;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    // The driver may have put the bit back, so the result is judged by what the record holds after
    // the hook.
    if ((tty->termios.c_cflag & CLOCAL) != bit)
        ret = -EINVAL;
    up_write(&tty->termios_rwsem);
    return ret;
}

// The caller holds termios_rwsem. The standard settings give SG_ECHO and SG_CRMOD, 0x18; without
// ICANON, ISIG decides between SG_CBREAK and SG_RAW.
int get_sgflags(tty_struct *tty)
{
    int flags = 0;
    if (!(tty->termios.c_lflag & ICANON)) {
        if (tty->termios.c_lflag & ISIG)
            flags |= SG_CBREAK;
        else
            flags |= SG_RAW;
    }
    if (tty->termios.c_lflag & ECHO)
        flags |= SG_ECHO;
    if ((tty->termios.c_oflag & OPOST) && (tty->termios.c_oflag & ONLCR))
        flags |= SG_CRMOD;
    return flags;
}

int get_sgttyb(tty_struct *tty, unsigned long arg)
{
    sgttyb tmp;
    down_read(&tty->termios_rwsem);
    tmp.sg_ispeed = u8(tty->termios.c_ispeed);
    tmp.sg_ospeed = u8(tty->termios.c_ospeed);
    tmp.sg_erase = tty->termios.c_cc[VERASE];
    tmp.sg_kill = tty->termios.c_cc[VKILL];
    tmp.sg_flags = s16(get_sgflags(tty));
    up_read(&tty->termios_rwsem);
    return copy_to_user(uptr(arg), &tmp, sizeof tmp) ? -EFAULT : 0;
}

// Starts from line mode with signals and lets each flag change it, so earlier input, output and
// local flags are lost. SG_CBREAK with SG_ECHO, 0x0A, ends with no input flags, ISIG kept, ICANON
// off and the echo flags on.
void set_sgflags(ktermios *t, int flags)
{
    t->c_iflag = ICRNL | IXON;
    t->c_oflag = 0;
    t->c_lflag = ISIG | ICANON;
    if (flags & SG_CBREAK) {
        t->c_iflag = 0;
        t->c_lflag &= ~ICANON;
    }
    if (flags & SG_ECHO)
        t->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (flags & SG_CRMOD)
        t->c_oflag |= OPOST | ONLCR;
    // Tested last so that it wins over SG_CBREAK: with both set, ISIG goes as well. Echo flags set
    // above remain.
    if (flags & SG_RAW) {
        t->c_iflag = 0;
        t->c_lflag &= ~(ISIG | ICANON);
    }
    // Without line mode a read should return as soon as one byte is there, with no timer, whatever
    // these two slots held before.
    if (!(t->c_lflag & ICANON)) {
        t->c_cc[VMIN] = 1;
        t->c_cc[VTIME] = 0;
    }
}

int set_sgttyb(tty_struct *tty, unsigned long arg)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    sgttyb tmp;
    if (copy_from_user(&tmp, uptr(arg), sizeof tmp))
        return -EFAULT;
    down_write(&tty->termios_rwsem);
    ktermios termios = tty->termios;
    termios.c_cc[VERASE] = tmp.sg_erase;
    termios.c_cc[VKILL] = tmp.sg_kill;
    set_sgflags(&termios, tmp.sg_flags);
    // The record's speed bytes are ignored: the speeds are re-encoded as they are.
    tty_termios_encode_baud_rate(&termios, termios.c_ispeed, termios.c_ospeed);
    // Must be released before the call below, which takes the same lock for writing and would
    // otherwise wait for itself.
    up_write(&tty->termios_rwsem);
    tty_set_termios(tty, &termios);
    return 0;
}

// The control characters of the six-byte records, in record order.
constexpr u8 tchars_cc[6] = {VINTR, VQUIT, VSTART, VSTOP, VEOF, VEOL2};
// Slot 1 repeats VSUSP, so a read reports the suspend character twice. On a write that slot is
// skipped, or its byte would replace the one just stored from slot 0: a record starting 26, 25
// leaves VSUSP at 26.
constexpr u8 ltchars_cc[6] = {VSUSP, VSUSP, VREPRINT, VEOL2, VWERASE, VLNEXT};
// TIOCSLTC ignores t_dsuspc.
constexpr unsigned LTCHARS_DSUSP = 1;

int get_chars(tty_struct *tty, unsigned long arg, const u8 (&cc)[6])
{
    u8 tmp[6];
    down_read(&tty->termios_rwsem);
    for (unsigned i = 0; i < 6; i++)
        tmp[i] = tty->termios.c_cc[cc[i]];
    up_read(&tty->termios_rwsem);
    return copy_to_user(uptr(arg), tmp, sizeof tmp) ? -EFAULT : 0;
}

// Stored directly: no check, no settings change notification.
int set_chars(tty_struct *tty, unsigned long arg, const u8 (&cc)[6], int ignored)
{
    u8 tmp[6];
    if (copy_from_user(tmp, uptr(arg), sizeof tmp))
        return -EFAULT;
    down_write(&tty->termios_rwsem);
    // The comparison is signed so that -1, passed for TIOCSETC, matches no slot and all six are
    // stored.
    for (unsigned i = 0; i < 6; i++)
        if (int(i) != ignored)
            tty->termios.c_cc[cc[i]] = tmp[i];
    up_write(&tty->termios_rwsem);
    return 0;
}

} // namespace

int tty_mode_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    // The requests below act on the terminal returned here, which need not be the one the ioctl
    // was made on.
    tty_struct *real_tty = tty_pair_get_tty(tty);
    ktermios kterm;
    int ret;

    switch (cmd) {
    case TIOCGETP:
        return get_sgttyb(real_tty, arg);
    case TIOCSETP:
    case TIOCSETN:
        return set_sgttyb(real_tty, arg);
    case TIOCGETC:
        return get_chars(real_tty, arg, tchars_cc);
    case TIOCSETC:
        return set_chars(real_tty, arg, tchars_cc, -1);
    case TIOCGLTC:
        return get_chars(real_tty, arg, ltchars_cc);
    case TIOCSLTC:
        return set_chars(real_tty, arg, ltchars_cc, LTCHARS_DSUSP);
    case TCSETSF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
        return set_termios(real_tty, arg, TERMIOS_OLD);
    case TCGETS:
        kterm = copy_termios(real_tty, &real_tty->termios);
        return kernel_termios_to_user_termios(uptr(arg), &kterm) ? -EFAULT : 0;
    case TCGETA:
        kterm = copy_termios(real_tty, &real_tty->termios);
        return kernel_termios_to_user_termio(uptr(arg), &kterm) ? -EFAULT : 0;
    case TCSETAF:
        return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, arg, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
        return get_lcktrmios(real_tty, arg);
    case TIOCSLCKTRMIOS:
        return set_lcktrmios(real_tty, arg);
    case TIOCGSOFTCAR:
        kterm = copy_termios(real_tty, &real_tty->termios);
        return tty_put_u32(arg, (kterm.c_cflag & CLOCAL) ? 1 : 0);
    case TIOCSSOFTCAR: {
        int value;
        ret = get_int(arg, &value);
        if (ret)
            return ret;
        return tty_change_softcar(real_tty, value != 0);
    }
    default:
        // Tells the caller that the command is not a settings request, as distinct from one that
        // failed.
        return -ENOIOCTLCMD;
    }
}

// -- Flushes and the shared discipline ioctls ---------------------------------------------------

namespace {

// The discipline must not change while this runs: tty_perform_flush holds a reference, and other
// callers must ensure the same. The caller has also done the job-control check.
int __tty_perform_flush(tty_struct *tty, unsigned long arg)
{
    tty_ldisc *ld = tty->ldisc;
    switch (long(arg)) {
    case TCIFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            // With the input queue empty there is nothing left to read that would restart a
            // throttled driver, so it is released here.
            tty_unthrottle(tty);
        }
        break;
    case TCIOFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        tty_driver_flush_buffer(tty);
        break;
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

} // namespace

int tty_perform_flush(tty_struct *tty, unsigned long arg)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    // May give null for a terminal without a discipline, in which case an output flush still works
    // and an input flush does nothing.
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    retval = __tty_perform_flush(tty, arg);
    if (ld)
        tty_ldisc_deref(ld);
    return retval;
}

int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    int retval;
    switch (cmd) {
    case TCXONC: {
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        unsigned long flags;
        switch (long(arg)) {
        case TCOOFF:
            spin_lock_irqsave(&tty->flow.lock, flags);
            // The mark makes a repeated TCOOFF harmless and lets TCOON undo only a stop made by
            // this ioctl. Mark and stop change together under the lock.
            if (!tty->flow.tco_stopped) {
                tty->flow.tco_stopped = true;
                __stop_tty(tty);
            }
            spin_unlock_irqrestore(&tty->flow.lock, flags);
            break;
        case TCOON:
            spin_lock_irqsave(&tty->flow.lock, flags);
            if (tty->flow.tco_stopped) {
                tty->flow.tco_stopped = false;
                __start_tty(tty);
            }
            spin_unlock_irqrestore(&tty->flow.lock, flags);
            break;
        case TCIOFF:
            // Asks the other end to stop sending. A zero character means that none is set, so
            // nothing is sent and the call still succeeds.
            if (tty->termios.c_cc[VSTOP] != 0)
                return tty_send_xchar(tty, tty->termios.c_cc[VSTOP]);
            break;
        case TCION:
            if (tty->termios.c_cc[VSTART] != 0)
                return tty_send_xchar(tty, tty->termios.c_cc[VSTART]);
            break;
        default:
            return -EINVAL;
        }
        return 0;
    }
    case TCFLSH:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        // The check above is already done, so the inner function is called directly instead of
        // tty_perform_flush, which would repeat it and take another discipline reference.
        return __tty_perform_flush(tty, arg);
    default:
        return tty_mode_ioctl(tty, cmd, arg);
    }
}

} // namespace vorel
