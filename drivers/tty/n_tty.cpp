// n_tty, the default line discipline: its per-terminal state, the application of settings
// (the special-character map, the raw and real-raw modes, re-basing the line state when
// canonical mode switches), and output post-processing of the OPOST family: newline to CR-LF,
// carriage-return handling, tab expansion, upper-casing and column tracking.  Unchanged runs
// of bytes go to the driver in one write; only bytes that need processing go one at a time.
// The discipline takes no input here: received bytes stay in the flip buffers.
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/fcntl.h>
#include <vorel/init.h>
#include <vorel/ctype.h>
#include <vorel/jiffies.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_port.h>
#include <vorel/vmalloc.h>
#include <uapi/vorel/fcntl.h>

#include "tty_internal.h"

namespace vorel {

namespace {

constexpr size_t N_TTY_BUF_SIZE = 4096;
// The terminal is writable for poll when fewer bytes wait in the driver.
constexpr unsigned int WAKEUP_CHARS = 256;

struct n_tty_data {
    // Producer-published.
    size_t read_head;
    size_t commit_head;
    size_t canon_head;
    size_t echo_head;
    size_t echo_commit;
    size_t echo_mark;
    DECLARE_BITMAP(char_map, 256);
    // Private to the receive side.
    unsigned long overrun_time;
    unsigned int num_overrun;
    bool no_room;
    // Must hold exclusive termios_rwsem to change these.
    unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
    unsigned char push : 1;
    // Shared by producer and consumer.
    u8 read_buf[N_TTY_BUF_SIZE];
    DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
    u8 echo_buf[N_TTY_BUF_SIZE];
    // Consumer-published.
    size_t read_tail;
    size_t line_start;
    size_t lookahead_count;
    // Protected by output_lock.
    unsigned int column;
    unsigned int canon_column;
    size_t echo_tail;
    mutex atomic_read_lock;
    mutex output_lock;
};

n_tty_data *ldata_of(tty_struct *tty) { return static_cast<n_tty_data *>(tty->disc_data); }

inline size_t MASK(size_t x) { return x & (N_TTY_BUF_SIZE - 1); }

inline bool I_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_iflag & f; }
inline bool O_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_oflag & f; }
inline bool L_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_lflag & f; }
inline u8 CC(const tty_struct *tty, unsigned i) { return tty->termios.c_cc[i]; }

bool is_utf8_continuation(u8 c) { return (c & 0xc0) == 0x80; }
bool is_continuation(u8 c, const tty_struct *tty) { return I_FLAG(tty, IUTF8) && is_utf8_continuation(c); }

// Reports an input flush to a packet-mode master on the other side of a pair.
void n_tty_packet_mode_flush(tty_struct *tty)
{
    if (tty->link && tty->link->ctrl.packet) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl.lock, flags);
        tty->ctrl.pktstatus |= 0x01; // TIOCPKT_FLUSHREAD
        spin_unlock_irqrestore(&tty->ctrl.lock, flags);
        tty_wake_poll_interruptible(&tty->link->read_wait, POLLIN);
    }
}

void reset_buffer_flags(n_tty_data *ldata)
{
    ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
    ldata->commit_head = 0;
    ldata->line_start = 0;
    ldata->erasing = 0;
    bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
    ldata->push = 0;
    ldata->lookahead_count = 0;
}

// Restarts the flip worker that a full discipline left stopped.
void n_tty_kick_worker(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    if (unlikely(READ_ONCE(ldata->no_room))) {
        WRITE_ONCE(ldata->no_room, false);
        if (!tty->port->itty) {
            printk_ratelimited(KERN_WARNING "scheduling with invalid itty\n");
            return;
        }
        if (test_bit(TTY_LDISC_HALTED, &tty->flags))
            printk_ratelimited(KERN_WARNING "scheduling buffer work for halted ldisc\n");
        tty_buffer_restart_work(tty->port);
    }
}

void n_tty_flush_buffer(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    reset_buffer_flags(ldata_of(tty));
    n_tty_kick_worker(tty);
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    up_write(&tty->termios_rwsem);
}

// Output of one character with OPOST: the space used, or -1 when it does not fit.
int do_output_char(u8 c, tty_struct *tty, int space)
{
    n_tty_data *ldata = ldata_of(tty);
    if (!space)
        return -1;
    switch (c) {
    case '\n':
        if (O_FLAG(tty, ONLRET))
            ldata->column = 0;
        if (O_FLAG(tty, ONLCR)) {
            if (space < 2)
                return -1;
            ldata->canon_column = ldata->column = 0;
            tty->ops->write(tty, reinterpret_cast<const u8 *>("\r\n"), 2);
            return 2;
        }
        ldata->canon_column = ldata->column;
        break;
    case '\r':
        if (O_FLAG(tty, ONOCR) && ldata->column == 0)
            return 0;
        if (O_FLAG(tty, OCRNL)) {
            c = '\n';
            if (O_FLAG(tty, ONLRET))
                ldata->canon_column = ldata->column = 0;
            break;
        }
        ldata->canon_column = ldata->column = 0;
        break;
    case '\t': {
        int spaces = 8 - int(ldata->column & 7);
        if ((tty->termios.c_oflag & TABDLY) == XTABS) {
            if (space < spaces)
                return -1;
            ldata->column += unsigned(spaces);
            tty->ops->write(tty, reinterpret_cast<const u8 *>("        "), size_t(spaces));
            return spaces;
        }
        ldata->column += unsigned(spaces);
        break;
    }
    case '\b':
        if (ldata->column > 0)
            ldata->column--;
        break;
    default:
        if (!iscntrl(c)) {
            if (O_FLAG(tty, OLCUC))
                c = u8(toupper(c));
            if (!is_continuation(c, tty))
                ldata->column++;
        }
        break;
    }
    tty_put_char(tty, c);
    return 1;
}

// One character under the output lock: 0, or -1 when the driver has no room for it.
int process_output(u8 c, tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    mutex_lock(&ldata->output_lock);
    int space = int(tty_write_room(tty));
    int retval = do_output_char(c, tty, space);
    mutex_unlock(&ldata->output_lock);
    return retval < 0 ? -1 : 0;
}

// The longest prefix of buf that needs no processing, written in one driver call.
ssize_t process_output_block(tty_struct *tty, const u8 *buf, size_t nr)
{
    n_tty_data *ldata = ldata_of(tty);
    mutex_lock(&ldata->output_lock);
    unsigned int space = tty_write_room(tty);
    if (space == 0) {
        mutex_unlock(&ldata->output_lock);
        return 0;
    }
    if (nr > space)
        nr = space;

    size_t i;
    for (i = 0; i < nr; i++) {
        u8 c = buf[i];
        switch (c) {
        case '\n':
            if (O_FLAG(tty, ONLRET))
                ldata->column = 0;
            if (O_FLAG(tty, ONLCR))
                goto break_out;
            ldata->canon_column = ldata->column;
            break;
        case '\r':
            if (O_FLAG(tty, ONOCR) && ldata->column == 0)
                goto break_out;
            if (O_FLAG(tty, OCRNL))
                goto break_out;
            ldata->canon_column = ldata->column = 0;
            break;
        case '\t':
            goto break_out;
        case '\b':
            if (ldata->column > 0)
                ldata->column--;
            break;
        default:
            if (!iscntrl(c)) {
                if (O_FLAG(tty, OLCUC))
                    goto break_out;
                if (!is_continuation(c, tty))
                    ldata->column++;
            }
            break;
        }
    }
break_out:
    ssize_t written = tty->ops->write(tty, buf, i);
    mutex_unlock(&ldata->output_lock);
    return written;
}

void n_tty_set_termios(tty_struct *tty, const ktermios *old)
{
    n_tty_data *ldata = ldata_of(tty);

    if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
        bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
        ldata->line_start = ldata->read_tail;
        if (!L_FLAG(tty, ICANON) || ldata->read_tail == ldata->commit_head) {
            ldata->canon_head = ldata->read_tail;
            ldata->push = 0;
        } else {
            // Unread raw input becomes one line.
            set_bit(unsigned(MASK(ldata->read_head - 1)), ldata->read_flags);
            ldata->canon_head = ldata->read_head;
            ldata->push = 1;
        }
        ldata->commit_head = ldata->read_head;
        ldata->erasing = 0;
        ldata->lnext = 0;
    }

    ldata->icanon = L_FLAG(tty, ICANON);

    if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) ||
        I_FLAG(tty, INLCR) || L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) ||
        L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
        bitmap_zero(ldata->char_map, 256);
        if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
            set_bit('\r', ldata->char_map);
        if (I_FLAG(tty, INLCR))
            set_bit('\n', ldata->char_map);
        if (L_FLAG(tty, ICANON)) {
            set_bit(CC(tty, VERASE), ldata->char_map);
            set_bit(CC(tty, VKILL), ldata->char_map);
            set_bit(CC(tty, VEOF), ldata->char_map);
            set_bit('\n', ldata->char_map);
            set_bit(CC(tty, VEOL), ldata->char_map);
            if (L_FLAG(tty, IEXTEN)) {
                set_bit(CC(tty, VWERASE), ldata->char_map);
                set_bit(CC(tty, VLNEXT), ldata->char_map);
                set_bit(CC(tty, VEOL2), ldata->char_map);
                if (L_FLAG(tty, ECHO))
                    set_bit(CC(tty, VREPRINT), ldata->char_map);
            }
        }
        if (I_FLAG(tty, IXON)) {
            set_bit(CC(tty, VSTART), ldata->char_map);
            set_bit(CC(tty, VSTOP), ldata->char_map);
        }
        if (L_FLAG(tty, ISIG)) {
            set_bit(CC(tty, VINTR), ldata->char_map);
            set_bit(CC(tty, VQUIT), ldata->char_map);
            set_bit(CC(tty, VSUSP), ldata->char_map);
        }
        // A disabled character (0) is never special.
        clear_bit(0, ldata->char_map);
        ldata->raw = 0;
        ldata->real_raw = 0;
    } else {
        ldata->raw = 1;
        ldata->real_raw = (I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
                          (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) &&
                          (tty->driver->flags & TTY_DRIVER_REAL_RAW);
    }

    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

void n_tty_close(tty_struct *tty)
{
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    down_write(&tty->termios_rwsem);
    vfree(tty->disc_data);
    tty->disc_data = nullptr;
    up_write(&tty->termios_rwsem);
}

int n_tty_open(tty_struct *tty)
{
    auto *ldata = static_cast<n_tty_data *>(vzalloc(sizeof(n_tty_data)));
    if (!ldata)
        return -ENOMEM;
    ldata->overrun_time = jiffies;
    mutex_init(&ldata->atomic_read_lock);
    mutex_init(&ldata->output_lock);
    tty->disc_data = ldata;
    tty->closing = false;
    // The flip worker may feed the discipline again.
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

// Writers and readers give up when a discipline change waits, so the change can proceed.
bool tty_io_nonblock(tty_struct *tty, struct file *file)
{
    return (file->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_CHANGING, &tty->flags);
}

ssize_t n_tty_write(tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
    const u8 *b = buf;
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    ssize_t retval = 0;

    down_read(&tty->termios_rwsem);
    add_wait_queue(&tty->write_wait, &wait);
    while (true) {
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
            retval = -EIO;
            break;
        }
        if (O_FLAG(tty, OPOST)) {
            while (nr > 0) {
                ssize_t num = process_output_block(tty, b, nr);
                if (num < 0) {
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= size_t(num);
                if (nr == 0)
                    break;
                if (process_output(*b, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->ops->flush_chars)
                tty->ops->flush_chars(tty);
        } else {
            n_tty_data *ldata = ldata_of(tty);
            while (nr > 0) {
                mutex_lock(&ldata->output_lock);
                ssize_t c = tty->ops->write(tty, b, nr);
                mutex_unlock(&ldata->output_lock);
                if (c < 0) {
                    retval = c;
                    goto break_out;
                }
                if (!c)
                    break;
                b += c;
                nr -= size_t(c);
            }
        }
        if (!nr)
            break;
        if (tty_io_nonblock(tty, file)) {
            retval = -EAGAIN;
            break;
        }
        up_read(&tty->termios_rwsem);
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        down_read(&tty->termios_rwsem);
    }
break_out:
    remove_wait_queue(&tty->write_wait, &wait);
    if (nr && tty->fasync)
        set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    up_read(&tty->termios_rwsem);
    return (b - buf) ? b - buf : retval;
}

// Poll: hung up or the other side closed, and room for output.
unsigned int n_tty_poll(tty_struct *tty, struct file *file, poll_table_struct *wait)
{
    unsigned int mask = 0;
    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || tty_hung_up_p(file))
        mask |= POLLHUP;
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
        tty_write_room(tty))
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

void n_tty_write_wakeup(tty_struct *tty)
{
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    kill_fasync(&tty->fasync, SIGPOLL, POLL_OUT);
}

constinit tty_ldisc_ops n_tty_ops = {
    .name = "n_tty",
    .num = N_TTY,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = nullptr,
    .write = n_tty_write,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = nullptr,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .receive_buf2 = nullptr,
    .lookahead_buf = nullptr,
    .owner = nullptr,
};

} // namespace

void n_tty_inherit_ops(tty_ldisc_ops *ops)
{
    *ops = n_tty_ops;
    ops->owner = nullptr;
}

int n_tty_init() { return tty_register_ldisc(&n_tty_ops); }
postcore_initcall(n_tty_init);

} // namespace vorel
