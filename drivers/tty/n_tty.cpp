// n_tty, the default line discipline.  Input: received bytes are mapped, checked for flow
// control and signal characters, edited into canonical lines (erase, word erase, kill, literal
// next, reprint, end of file and end of line) or queued raw, echoed through an echo buffer of
// characters and column operations, and read under the VMIN/VTIME rules; the driver is
// throttled when the read buffer fills.  Output: post-processing of the OPOST family (newline
// to CR-LF, carriage-return handling, tab expansion, upper-casing, column tracking), with
// unchanged runs of bytes going to the driver in one write.  One producer (the flip worker or
// TIOCSTI) and one consumer (the reader holding atomic_read_lock) share the read buffer.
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
#include <vorel/uaccess.h>
#include <vorel/vmalloc.h>
#include <vorel/pid.h>
#include <uapi/vorel/fcntl.h>

#include "tty_internal.h"

namespace vorel {

namespace {

// Turns received bytes into readable input and echoes, and written bytes into driver output; the
// tty core enters through the n_tty_ops table. A tty's state is one n_tty_data, made by n_tty_open
// and freed by n_tty_close. Received bytes go from n_tty_receive_buf_common through __receive_buf
// into read_buf and become readable when commit_head or canon_head moves; n_tty_read then advances
// read_tail and restarts a stopped worker. Echoes take a second ring, drained by __process_echoes
// under output_lock. n_tty_set_termios must run before input arrives, because it picks the receive
// path and fills char_map.
constexpr size_t N_TTY_BUF_SIZE = 4096;
// The terminal is writable for poll when fewer bytes wait in the driver.
constexpr unsigned int WAKEUP_CHARS = 256;

// Per-tty state, zero-filled at open. The head and tail fields are running counts that are not
// wrapped at the buffer size; MASK turns them into positions. Head minus tail is therefore the
// number of bytes held, and a full buffer (4096) can be told from an empty one (0) although both
// give equal positions.
struct n_tty_data {
    // Producer-published.
    size_t read_head;
    // Limit for raw readers. __receive_buf moves it up to read_head after a batch, but not in
    // canonical mode without EXTPROC, where canon_head is the limit.
    size_t commit_head;
    // One past the terminator of the last complete line. In canonical mode the bytes from here to
    // read_head are the line still being edited, so eraser stops here and leaves finished lines
    // alone.
    size_t canon_head;
    size_t echo_head;
    // Limit up to which __process_echoes may output. Bytes between it and echo_head are queued but
    // held back.
    size_t echo_commit;
    // The echo_head seen by the last commit_echoes, recorded even when that call output nothing,
    // so that process_echoes can release those bytes later.
    size_t echo_mark;
    // One bit per byte value: set sends the byte to n_tty_receive_char_special, clear to
    // n_tty_receive_char. Rebuilt by n_tty_set_termios unless the mode is raw.
    DECLARE_BITMAP(char_map, 256);
    // Private to the receive side.
    unsigned long overrun_time;
    // Overruns since the last warning, not since open.
    unsigned int num_overrun;
    // Set when flow-controlled input found no room. n_tty_kick_worker clears it, from the reader's
    // context as well, hence the READ_ONCE and WRITE_ONCE.
    bool no_room;
    // Must hold exclusive termios_rwsem to change these.
    unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
    // Set while canon_head covers raw input that a switch to canonical mode turned into a line;
    // cleared once that line has been read.
    unsigned char push : 1;
    // Shared by producer and consumer.
    u8 read_buf[N_TTY_BUF_SIZE];
    // A set bit marks the buffer position of a line end. It also tells an end-of-file mark (byte 0
    // with the bit) from a received zero byte (no bit).
    DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
    u8 echo_buf[N_TTY_BUF_SIZE];
    // Consumer-published.
    size_t read_tail;
    size_t line_start;
    // Bytes already scanned by n_tty_lookahead_flow_ctrl but not yet received, so their START and
    // STOP characters are not acted on twice.
    size_t lookahead_count;
    // Protected by output_lock.
    unsigned int column;
    // Column where the echo of the current input line began; erasing a tab needs it to know how
    // wide the tab was.
    unsigned int canon_column;
    // Next echo byte to output. Moves past an operation as a whole, so it rests on an operation
    // boundary.
    size_t echo_tail;
    // Keeps readers one at a time. It stays held between the rounds of a continued read, see
    // n_tty_read.
    mutex atomic_read_lock;
    // Held around driver writes together with the column update that belongs to them, so output
    // and echoes from different contexts do not mix within a step.
    mutex output_lock;
};

n_tty_data *ldata_of(tty_struct *tty) { return static_cast<n_tty_data *>(tty->disc_data); }

// Works because the size is a power of two: 4097 & 4095 is 1.
inline size_t MASK(size_t x) { return x & (N_TTY_BUF_SIZE - 1); }

// The producer publishes its heads after the bytes, the consumer its tail after the copy.
template <typename T> inline T load_acquire(const T *p)
{
    T v = READ_ONCE(*p);
    // Keeps reads of the buffer from running ahead of the index read; otherwise a reader could see
    // the new index with old bytes.
    smp_rmb();
    return v;
}
template <typename T> inline void store_release(T *p, T v)
{
    // Bytes and line-end bits stored earlier become visible before the index that announces them.
    smp_wmb();
    WRITE_ONCE(*p, v);
}

inline bool I_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_iflag & f; }
// True when at least one bit of f is set, which suits single flags. TABDLY is a field of several
// bits, so do_output_char masks and compares it itself.
inline bool O_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_oflag & f; }
inline bool L_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_lflag & f; }
inline u8 CC(const tty_struct *tty, unsigned i) { return tty->termios.c_cc[i]; }

// Matches 10xxxxxx. In the pair 0xc3 0xa9 only 0xa9 matches, so the two bytes count as one
// character and one column.
bool is_utf8_continuation(u8 c) { return (c & 0xc0) == 0x80; }
bool is_continuation(u8 c, const tty_struct *tty) { return I_FLAG(tty, IUTF8) && is_utf8_continuation(c); }

// Reports an input flush to a packet-mode master on the other side of a pair.
void n_tty_packet_mode_flush(tty_struct *tty)
{
    if (tty->link && tty->link->ctrl.packet) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl.lock, flags);
        // ORed in, so a status the master has not yet fetched is kept. The master's n_tty_read
        // takes the whole byte and zeroes it under this same lock.
        tty->ctrl.pktstatus |= 0x01; // TIOCPKT_FLUSHREAD
        spin_unlock_irqrestore(&tty->ctrl.lock, flags);
        tty_wake_poll_interruptible(&tty->link->read_wait, POLLIN);
    }
}

// Empties the read buffer by zeroing the indexes; the bytes stay in place. Callers hold
// termios_rwsem for writing, since this rewrites indexes of both the producer and the consumer.
void reset_buffer_flags(n_tty_data *ldata)
{
    ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
    ldata->commit_head = 0;
    ldata->line_start = 0;
    ldata->erasing = 0;
    // Positions are reused from 0, and a leftover bit would end a later line in the middle.
    bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
    ldata->push = 0;
    ldata->lookahead_count = 0;
}

// Restarts the flip worker that a full discipline left stopped.
void n_tty_kick_worker(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    if (unlikely(READ_ONCE(ldata->no_room))) {
        // Cleared before the restart, so that a worker which finds the buffer full again can set
        // it without the mark being lost.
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
    // The write lock keeps out the receive path and readers, which hold the semaphore for reading
    // while they use the indexes.
    down_write(&tty->termios_rwsem);
    reset_buffer_flags(ldata_of(tty));
    // The buffer is empty now. A worker stopped for lack of room has to be restarted here, because
    // a reader with nothing to take would just wait.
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
            // Both bytes or neither: with one byte of room nothing is written and the newline is
            // tried again later, so a CR does not go out without its LF.
            if (space < 2)
                return -1;
            ldata->canon_column = ldata->column = 0;
            tty->ops->write(tty, reinterpret_cast<const u8 *>("\r\n"), 2);
            return 2;
        }
        ldata->canon_column = ldata->column;
        break;
    case '\r':
        // At column 0 the CR is dropped. The 0 means no space used, not failure, and
        // process_output reports it as done.
        if (O_FLAG(tty, ONOCR) && ldata->column == 0)
            return 0;
        if (O_FLAG(tty, OCRNL)) {
            // Falls to the plain write at the end, so a CR mapped here goes out as a bare newline
            // and is not expanded by ONLCR.
            c = '\n';
            if (O_FLAG(tty, ONLRET))
                ldata->canon_column = ldata->column = 0;
            break;
        }
        ldata->canon_column = ldata->column = 0;
        break;
    case '\t': {
        // Distance to the next multiple of 8: at column 10 it is 8 - 2 = 6, which leads to column
        // 16.
        int spaces = 8 - int(ldata->column & 7);
        if ((tty->termios.c_oflag & TABDLY) == XTABS) {
            // An expanded tab is not split, so a retry can start again from the same column.
            if (space < spaces)
                return -1;
            ldata->column += unsigned(spaces);
            tty->ops->write(tty, reinterpret_cast<const u8 *>("        "), size_t(spaces));
            return spaces;
        }
        // Here the terminal expands the tab itself; one byte is sent, but the column still moves
        // to the next stop.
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
    // Read under output_lock, so echoes or another write cannot use up the room between this check
    // and the output.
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
    // The caller then tries process_output, which finds no room either and ends its loop.
    if (space == 0) {
        mutex_unlock(&ldata->output_lock);
        return 0;
    }
    // With nr cut to the room, the scan below does not count columns for bytes the driver said it
    // cannot take.
    if (nr > space)
        nr = space;

    const bool olcuc = O_FLAG(tty, OLCUC);
    size_t i;
    for (i = 0; i < nr; i++) {
        // A run of printable ASCII, the bulk of output, only moves the column: counted in a
        // register, added once.
        if (!olcuc) {
            // Matches 0x20 to 0x7e in one comparison: lower bytes wrap to large values when 0x20
            // is subtracted, and 0x7f gives 0x5f, which fails. For "abc\n" the run is 3 bytes and
            // the newline goes to the switch.
            size_t end = i;
            while (end < nr && u8(buf[end] - 0x20) < 0x5f)
                end++;
            ldata->column += unsigned(end - i);
            i = end;
            if (i == nr)
                break;
        }
        u8 c = buf[i];
        switch (c) {
        case '\n':
            if (O_FLAG(tty, ONLRET))
                ldata->column = 0;
            // Needs two output bytes, so the run ends before it. For "ab\ncd" this call writes
            // "ab", process_output sends CR-LF, and "cd" goes out in the next call.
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
                // The byte has to be changed before output, which the unmodified caller's buffer
                // does not allow; do_output_char does it.
                if (olcuc)
                    goto break_out;
                if (!is_continuation(c, tty))
                    ldata->column++;
            }
            break;
        }
    }
break_out:
    // When the first byte itself needs processing, i is 0 and the byte is left to process_output.
    ssize_t written = tty->ops->write(tty, buf, i);
    mutex_unlock(&ldata->output_lock);
    return written;
}

// -- Input ------------------------------------------------------------------------------------

constexpr unsigned TTY_THRESHOLD_THROTTLE = 128;
constexpr unsigned TTY_THRESHOLD_UNTHROTTLE = 128;
// Escape byte of the echo ring. The byte after it is one of the codes below, a second 0xff for a
// literal 0xff, or a control character to be shown in caret form.
constexpr u8 ECHO_OP_START = 0xff;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
// The one operation of three bytes: start, code and a column count. Code that steps through the
// ring has to allow for the extra byte.
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;
constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_BLOCK = 256;
// 4096 - 288 = 3808: discarding starts while one more block of 256 bytes and 32 spare bytes still
// fit.
constexpr size_t ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
static_assert(ECHO_DISCARD_WATERMARK == 3808);
constexpr u8 DISABLED_CHAR = 0;
constexpr u8 TIOCPKT_DATA = 0;

// Includes the unfinished canonical line, unlike chars_readable.
inline size_t read_cnt(const n_tty_data *ldata) { return ldata->read_head - ldata->read_tail; }
inline u8 read_buf(const n_tty_data *ldata, size_t i) { return ldata->read_buf[MASK(i)]; }
inline u8 *read_buf_addr(n_tty_data *ldata, size_t i) { return &ldata->read_buf[MASK(i)]; }
inline u8 echo_buf(const n_tty_data *ldata, size_t i) { return ldata->echo_buf[MASK(i)]; }

// Does no room check. n_tty_receive_buf_common has already limited the batch, allowing three
// queued bytes per received one under PARMRK. A reader does not see the byte until commit_head or
// canon_head is published.
inline void put_tty_queue(u8 c, n_tty_data *ldata)
{
    *read_buf_addr(ldata, ldata->read_head) = c;
    ldata->read_head++;
}

// With PARMRK a received 0xff is queued twice, so it cannot be taken for a mark.
inline void put_tty_queue_parmrk(tty_struct *tty, u8 c)
{
    n_tty_data *ldata = ldata_of(tty);
    if (c == 0xff && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ldata);
    put_tty_queue(c, ldata);
}

// The bytes a reader can take now: whole lines in canonical mode, else everything committed.
size_t chars_readable(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    size_t head = ldata->icanon ? ldata->canon_head : ldata->commit_head;
    return head - ldata->read_tail;
}

bool is_pty(const tty_struct *tty) { return tty->driver->type == TTY_DRIVER_TYPE_PTY; }

// After a read: unthrottle the driver once at most 128 bytes are waiting.
void n_tty_check_unthrottle(tty_struct *tty)
{
    if (is_pty(tty)) {
        // The pty case does not touch the throttle state: room here is announced by restarting the
        // worker and waking the linked side.
        if (chars_readable(tty) > TTY_THRESHOLD_UNTHROTTLE)
            return;
        n_tty_kick_worker(tty);
        tty_wakeup(tty->link);
        return;
    }
    do {
        // The wish is recorded before the count is tested. The loop ends when the driver has been
        // dealt with or more than 128 bytes are waiting.
        tty->flow_change = 2; // wants unthrottle
        if (chars_readable(tty) > TTY_THRESHOLD_UNTHROTTLE)
            break;
        n_tty_kick_worker(tty);
    } while (!tty_unthrottle_safe(tty));
    tty->flow_change = 0;
}

// After a receive: throttle the driver while fewer than 128 bytes are free.
void n_tty_check_throttle(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    // A canonical line that fills the buffer must still take terminators.
    if (ldata->icanon && ldata->canon_head == ldata->read_tail)
        return;
    do {
        tty->flow_change = 1; // wants throttle
        // Free space falls below 128 from 3969 unread bytes on (4096 - 3969 = 127). The unfinished
        // line counts here.
        if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
            break;
    } while (!tty_throttle_safe(tty));
    tty->flow_change = 0;
}

// -- The echo buffer --

void add_echo_byte(u8 c, n_tty_data *ldata)
{
    ldata->echo_buf[MASK(ldata->echo_head)] = c;
    smp_wmb(); // the byte before the index
    ldata->echo_head++;
}

// Outputs nothing when processed; it only lowers the tracked column by one.
void echo_move_back_col(n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

// Queued rather than applied at once, because echoes ahead of it may still be waiting and the
// column is right only after they are out.
void echo_set_canon_col(n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
    // Tab stops are 8 apart, so the count modulo 8 is enough and bit 7 is free for the flag: 11
    // columns are stored as 3, or as 0x83 after an earlier tab.
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte(u8(num_chars), ldata);
}

void echo_char_raw(u8 c, n_tty_data *ldata)
{
    // A literal 0xff is doubled, or the byte after it would be read as an operation. No caret form
    // here: control characters queued this way act on the terminal.
    if (c == ECHO_OP_START)
        add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(c, ldata);
}

// A control character other than tab is displayed as '^X' with ECHOCTL.
void echo_char(u8 c, tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(ECHO_OP_START, ldata);
    } else {
        // 0x03 is queued as 0xff 0x03 and comes out as "^C". Tab is left alone because its width
        // is tracked by column.
        if (L_FLAG(tty, ECHOCTL) && iscntrl(c) && c != '\t')
            add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(c, ldata);
    }
}

// Closes the ECHOPRT display. Typing "abc" and erasing it all shows "abc\cba/"; the slash is added
// when the line becomes empty or another character is echoed.
void finish_erasing(n_tty_data *ldata)
{
    if (ldata->erasing) {
        echo_char_raw('/', ldata);
        ldata->erasing = 0;
    }
}

// Outputs committed echo bytes as far as the driver has room; the space used.
size_t __process_echoes(tty_struct *tty)
{
    // Callers hold output_lock, which protects echo_tail and the column. Space is counted down
    // locally, so the room is asked for once per call.
    n_tty_data *ldata = ldata_of(tty);
    int space = int(tty_write_room(tty));
    int old_space = space;
    size_t tail = ldata->echo_tail;
    while (MASK(ldata->echo_commit) != MASK(tail)) {
        u8 c = echo_buf(ldata, tail);
        if (c == ECHO_OP_START) {
            // An operation whose bytes are not all committed waits.
            if (MASK(ldata->echo_commit) == MASK(tail + 1))
                goto not_yet_stored;
            u8 op = echo_buf(ldata, tail + 1);
            bool no_space_left = false;
            switch (op) {
            case ECHO_OP_ERASE_TAB: {
                if (MASK(ldata->echo_commit) == MASK(tail + 2))
                    goto not_yet_stored;
                unsigned int num_chars = echo_buf(ldata, tail + 2);
                // Counted from the start of the input: add its column.
                if (!(num_chars & 0x80))
                    num_chars += ldata->canon_column;
                // After a 2-column prompt, "abc" and a tab give num_chars 3; adding canon_column 2
                // makes 5, and 8 - 5 = 3 backspaces undo the tab. If an earlier tab came before
                // "abc", the count starts at a tab stop and 8 - 3 = 5 are needed.
                int num_bs = 8 - int(num_chars & 7);
                // The break leaves only the switch; no_space_left then ends the loop with tail
                // unmoved, so the whole operation is repeated later.
                if (num_bs > space) {
                    no_space_left = true;
                    break;
                }
                space -= num_bs;
                while (num_bs--) {
                    tty_put_char(tty, '\b');
                    if (ldata->column > 0)
                        ldata->column--;
                }
                tail += 3;
                break;
            }
            case ECHO_OP_SET_CANON_COL:
                ldata->canon_column = ldata->column;
                tail += 2;
                break;
            case ECHO_OP_MOVE_BACK_COL:
                if (ldata->column > 0)
                    ldata->column--;
                tail += 2;
                break;
            case ECHO_OP_START:
                if (space < 1) {
                    no_space_left = true;
                    break;
                }
                tty_put_char(tty, ECHO_OP_START);
                ldata->column++;
                space--;
                tail += 2;
                break;
            default:
                // A control character in caret form.
                if (space < 2) {
                    no_space_left = true;
                    break;
                }
                tty_put_char(tty, '^');
                // Flipping bit 6 gives the letter: 0x03 becomes 0x43 'C', and 0x7f becomes 0x3f
                // '?'.
                tty_put_char(tty, op ^ 0x40);
                ldata->column += 2;
                space -= 2;
                tail += 2;
                break;
            }
            if (no_space_left)
                break;
        } else {
            // With OPOST off the byte goes out unchanged and the column is not tracked.
            if (O_FLAG(tty, OPOST)) {
                int retval = do_output_char(c, tty, space);
                if (retval < 0)
                    break;
                space -= retval;
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space -= 1;
            }
            tail += 1;
        }
    }
    // Drop the oldest echoes rather than overrun the buffer.
    while (ldata->echo_commit > tail && ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
        // Whole operations are dropped, three bytes or two, so tail does not land on an operand
        // and take it for a character.
        if (echo_buf(ldata, tail) == ECHO_OP_START) {
            if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
                tail += 3;
            else
                tail += 2;
        } else {
            tail++;
        }
    }
not_yet_stored:
    ldata->echo_tail = tail;
    return size_t(old_space - space);
}

// During input: echoes are output per 256 pending bytes.
void commit_echoes(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    mutex_lock(&ldata->output_lock);
    size_t head = ldata->echo_head;
    ldata->echo_mark = head;
    // Bytes committed earlier that the driver has not yet taken.
    size_t old = ldata->echo_commit - ldata->echo_tail;
    size_t nr = head - ldata->echo_tail;
    // Small amounts wait and further tries come once per block. With nothing committed before, 255
    // pending bytes wait and 256 are output; if the driver took none of them, 257 waits again (1 >
    // 0) until the next block is full.
    if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
        mutex_unlock(&ldata->output_lock);
        return;
    }
    ldata->echo_commit = head;
    size_t echoed = __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

void process_echoes(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    // Read without the lock as a cheap way out when no marked echo is waiting.
    if (ldata->echo_mark == ldata->echo_tail)
        return;
    mutex_lock(&ldata->output_lock);
    // Releases bytes up to the last commit_echoes only; echoes queued since then stay held.
    ldata->echo_commit = ldata->echo_mark;
    size_t echoed = __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

// At the end of a receive: everything echoed so far goes out.
void flush_echoes(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    // ECHONL counts too, because with it a newline is echoed even when ECHO is off.
    if ((!L_FLAG(tty, ECHO) && !L_FLAG(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
        return;
    mutex_lock(&ldata->output_lock);
    // Goes to echo_head rather than echo_mark, so short echoes below the 256-byte threshold appear
    // at the end of each batch. The caller, __receive_buf, then calls flush_chars.
    ldata->echo_commit = ldata->echo_head;
    __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);
}

// -- Signals --

void __isig(int sig, tty_struct *tty)
{
    // Null means there is no foreground group, and the signal is dropped. Otherwise the reference
    // obtained here is given back by put_pid.
    pid *tty_pgrp = tty_get_pgrp(tty);
    if (tty_pgrp) {
        kill_pgrp(tty_pgrp, sig, 1);
        put_pid(tty_pgrp);
    }
}

// Raises sig in the foreground group and, unless NOFLSH, flushes input, echoes and output.
void isig(int sig, tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    if (L_FLAG(tty, NOFLSH)) {
        __isig(sig, tty);
        return;
    }
    // The receive path arrives holding the semaphore for reading, and a read lock cannot be turned
    // into a write lock, so it is released and taken anew. The settings and indexes may change in
    // between, so callers must not rely on values read before this call.
    up_read(&tty->termios_rwsem);
    down_write(&tty->termios_rwsem);
    __isig(sig, tty);
    mutex_lock(&ldata->output_lock);
    // All four echo indexes go to 0 together under output_lock, so __process_echoes sees an empty
    // ring rather than a mix of old and new values.
    ldata->echo_head = ldata->echo_tail = 0;
    ldata->echo_mark = ldata->echo_commit = 0;
    mutex_unlock(&ldata->output_lock);
    tty_driver_flush_buffer(tty);
    reset_buffer_flags(ldata);
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    up_write(&tty->termios_rwsem);
    // Leaves with the read lock held, as on entry; n_tty_receive_buf_common releases it later.
    down_read(&tty->termios_rwsem);
}

// -- Flagged bytes --

void n_tty_receive_break(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    if (I_FLAG(tty, IGNBRK))
        return;
    if (I_FLAG(tty, BRKINT)) {
        isig(SIGINT, tty);
        return;
    }
    // With PARMRK the break is read as 0xff 0x00 0x00, the last byte coming from the common line
    // below; without it, as a single 0x00.
    if (I_FLAG(tty, PARMRK)) {
        put_tty_queue(0xff, ldata);
        put_tty_queue(0x00, ldata);
    }
    put_tty_queue(0x00, ldata);
}

void n_tty_receive_overrun(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    ldata->num_overrun++;
    // At most one warning per second (HZ ticks); overruns in between are only added up. After
    // open, the first second is silent as well.
    if (time_after_eq(jiffies, ldata->overrun_time + HZ)) {
        tty_warn(tty, "%u input overrun(s)\n", ldata->num_overrun);
        ldata->overrun_time = jiffies;
        ldata->num_overrun = 0;
    }
}

void n_tty_receive_parity_error(tty_struct *tty, u8 c)
{
    n_tty_data *ldata = ldata_of(tty);
    if (I_FLAG(tty, INPCK)) {
        if (I_FLAG(tty, IGNPAR))
            return;
        // A bad 'a' is read as 0xff 0x00 0x61 with PARMRK and as a plain 0x00 without it.
        if (I_FLAG(tty, PARMRK)) {
            put_tty_queue(0xff, ldata);
            put_tty_queue(0x00, ldata);
            put_tty_queue(c, ldata);
        } else {
            put_tty_queue(0x00, ldata);
        }
    } else {
        // Without INPCK parity is not checked on input, so the byte is kept as received.
        put_tty_queue(c, ldata);
    }
}

void n_tty_receive_char_flagged(tty_struct *tty, u8 c, u8 flag)
{
    switch (flag) {
    case TTY_BREAK:
        n_tty_receive_break(tty);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        n_tty_receive_parity_error(tty, c);
        break;
    case TTY_OVERRUN:
        n_tty_receive_overrun(tty);
        break;
    default:
        tty_err(tty, "unknown flag %u\n", unsigned(flag));
        break;
    }
}

// -- Flow control and special characters --

// START or STOP under IXON; a disabled (0) character never matches.
bool n_tty_is_char_flow_ctrl(tty_struct *tty, u8 c)
{
    return c != DISABLED_CHAR && (c == CC(tty, VSTART) || c == CC(tty, VSTOP));
}

// Acts on START and STOP unless the lookahead pass already did; true when c was one of them.
bool n_tty_receive_char_flow_ctrl(tty_struct *tty, u8 c, bool lookahead_done)
{
    if (!n_tty_is_char_flow_ctrl(tty, c))
        return false;
    if (lookahead_done)
        return true;
    if (c == CC(tty, VSTART)) {
        start_tty(tty);
        // Echoes could not go out while output was stopped, so they are sent now.
        process_echoes(tty);
        return true;
    }
    stop_tty(tty);
    return true;
}

// A stop recorded in tco_stopped does not count, so typing a character under IXANY leaves it in
// force.
bool output_stopped_by_char(tty_struct *tty) { return tty->flow.stopped && !tty->flow.tco_stopped; }

// IXANY: any character restarts output a STOP character stopped.
void restart_on_any_char(tty_struct *tty)
{
    if (output_stopped_by_char(tty) && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
}

void n_tty_receive_signal_char(tty_struct *tty, int signal, u8 c)
{
    // Comes before the echo because isig, unless NOFLSH is set, empties the echo ring and would
    // remove the "^C". Output is restarted under IXON so that the echo can be seen even after a
    // STOP.
    isig(signal, tty);
    if (I_FLAG(tty, IXON))
        start_tty(tty);
    if (L_FLAG(tty, ECHO)) {
        echo_char(c, tty);
        commit_echoes(tty);
    } else {
        process_echoes(tty);
    }
}

// Erases one character (ERASE), one word (WERASE) or the line (KILL) of the canonical input.
void eraser(u8 c, tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    enum { ERASE, WERASE, KILL } kill_type;

    if (ldata->read_head == ldata->canon_head)
        return; // nothing to erase
    if (c == CC(tty, VERASE)) {
        kill_type = ERASE;
    } else if (c == CC(tty, VWERASE)) {
        kill_type = WERASE;
    } else {
        if (!L_FLAG(tty, ECHO)) {
            // Nothing was shown, so moving the head back is the whole job.
            ldata->read_head = ldata->canon_head;
            return;
        }
        // Wiping the line character by character needs ECHOK, ECHOKE and ECHOE together. Otherwise
        // the input is dropped at once and the kill character is echoed, followed by a newline
        // with ECHOK.
        if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
            ldata->read_head = ldata->canon_head;
            finish_erasing(ldata);
            echo_char(CC(tty, VKILL), tty);
            if (L_FLAG(tty, ECHOK))
                echo_char_raw('\n', ldata);
            return;
        }
        kill_type = KILL;
    }

    // Lets WERASE pass over trailing punctuation and spaces first, then stop before the first
    // non-word character after a word: "foo bar--" becomes "foo ".
    unsigned seen_alnums = 0;
    while (MASK(ldata->read_head) != MASK(ldata->canon_head)) {
        // The search moves a copy; read_head changes only after the character is known to be whole
        // and part of what is to be erased.
        size_t head = ldata->read_head;
        // Back over one character, its continuation bytes included.
        do {
            head--;
            c = read_buf(ldata, head);
        } while (is_continuation(c, tty) && MASK(head) != MASK(ldata->canon_head));
        // A character is never erased in part.
        if (is_continuation(c, tty))
            break;
        if (kill_type == WERASE) {
            if (isalnum(c) || c == '_')
                seen_alnums++;
            else if (seen_alnums)
                break;
        }
        // Bytes of this character, more than 1 when it has continuation bytes.
        size_t cnt = ldata->read_head - head;
        ldata->read_head = head;
        if (L_FLAG(tty, ECHO)) {
            if (L_FLAG(tty, ECHOPRT)) {
                if (!ldata->erasing) {
                    echo_char_raw('\\', ldata);
                    ldata->erasing = 1;
                }
                echo_char(c, tty);
                // The lead byte has been echoed; the remaining bytes follow in their original
                // order, so the terminal gets a complete character.
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(read_buf(ldata, head), ldata);
                    echo_move_back_col(ldata);
                }
            } else if (kill_type == ERASE && !L_FLAG(tty, ECHOE)) {
                echo_char(CC(tty, VERASE), tty);
            } else if (c == '\t') {
                // The columns the characters before the tab take, back to the line start or
                // to the previous tab.
                unsigned int num_chars = 0;
                bool after_tab = false;
                size_t tail = ldata->read_head;
                while (MASK(tail) != MASK(ldata->canon_head)) {
                    tail--;
                    u8 p = read_buf(ldata, tail);
                    if (p == '\t') {
                        after_tab = true;
                        break;
                    } else if (iscntrl(p)) {
                        if (L_FLAG(tty, ECHOCTL))
                            num_chars += 2;
                    } else if (!is_continuation(p, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ldata);
            } else {
                if (iscntrl(c) && L_FLAG(tty, ECHOCTL)) {
                    // The caret form takes two columns, so the backspace, space, backspace
                    // sequence is queued here once more in addition to the one below.
                    echo_char_raw('\b', ldata);
                    echo_char_raw(' ', ldata);
                    echo_char_raw('\b', ldata);
                }
                if (!iscntrl(c) || L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('\b', ldata);
                    echo_char_raw(' ', ldata);
                    echo_char_raw('\b', ldata);
                }
            }
        }
        if (kill_type == ERASE)
            break;
    }
    if (ldata->read_head == ldata->canon_head && L_FLAG(tty, ECHO))
        finish_erasing(ldata);
}

// Ends the canonical line with c (0 for an end of file) and wakes the readers.
void n_tty_end_line(tty_struct *tty, u8 c)
{
    n_tty_data *ldata = ldata_of(tty);
    // The bit and the byte come before canon_head is published. A reader that saw the new head
    // without the bit would run past the line end.
    set_bit(unsigned(MASK(ldata->read_head)), ldata->read_flags);
    put_tty_queue(c, ldata);
    // From here on the line can be read and no longer edited, because eraser stops at canon_head.
    store_release(&ldata->canon_head, ldata->read_head);
    kill_fasync(&tty->fasync, SIGPOLL, POLL_IN);
    tty_wake_poll_interruptible(&tty->read_wait, POLLIN | POLLRDNORM);
}

// Canonical editing of a special character; true when it was consumed.
bool n_tty_receive_char_canon(tty_struct *tty, u8 c)
{
    n_tty_data *ldata = ldata_of(tty);
    if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L_FLAG(tty, IEXTEN))) {
        eraser(c, tty);
        commit_echoes(tty);
        return true;
    }
    if (c == CC(tty, VLNEXT) && L_FLAG(tty, IEXTEN)) {
        // The next byte skips the char_map lookup, so an erase or signal character can be entered
        // as data.
        ldata->lnext = 1;
        if (L_FLAG(tty, ECHO)) {
            finish_erasing(ldata);
            if (L_FLAG(tty, ECHOCTL)) {
                // Shows a caret and steps back onto it, so the next echoed character overwrites
                // it.
                echo_char_raw('^', ldata);
                echo_char_raw('\b', ldata);
                commit_echoes(tty);
            }
        }
        return true;
    }
    if (c == CC(tty, VREPRINT) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
        finish_erasing(ldata);
        echo_char(c, tty);
        echo_char_raw('\n', ldata);
        // Echoes the unfinished line again on a new row; the buffer itself is not changed.
        for (size_t tail = ldata->canon_head; tail != ldata->read_head; tail++)
            echo_char(read_buf(ldata, tail), tty);
        commit_echoes(tty);
        return true;
    }
    if (c == '\n') {
        if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
            echo_char_raw('\n', ldata);
            commit_echoes(tty);
        }
        n_tty_end_line(tty, c);
        return true;
    }
    if (c == CC(tty, VEOF)) {
        // Queued as byte 0 with its line-end bit and not echoed. After some text it hands over
        // that text without a newline; alone on a line it makes the read return 0.
        n_tty_end_line(tty, DISABLED_CHAR);
        return true;
    }
    if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L_FLAG(tty, IEXTEN))) {
        if (L_FLAG(tty, ECHO)) {
            if (ldata->canon_head == ldata->read_head)
                echo_set_canon_col(ldata);
            echo_char(c, tty);
            commit_echoes(tty);
        }
        // A 0xff terminator has to be doubled like other 0xff bytes: the first copy is queued
        // here, and the second, carrying the line-end bit, by n_tty_end_line.
        if (c == 0xff && I_FLAG(tty, PARMRK))
            put_tty_queue(c, ldata);
        n_tty_end_line(tty, c);
        return true;
    }
    return false;
}

void n_tty_receive_char_special(tty_struct *tty, u8 c, bool lookahead_done)
{
    n_tty_data *ldata = ldata_of(tty);

    // The order of the tests matters: flow control comes first, then signals, and both see the
    // byte before the CR and newline mapping.
    if (I_FLAG(tty, IXON) && n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
        return;
    if (L_FLAG(tty, ISIG)) {
        if (c == CC(tty, VINTR)) {
            n_tty_receive_signal_char(tty, SIGINT, c);
            return;
        }
        if (c == CC(tty, VQUIT)) {
            n_tty_receive_signal_char(tty, SIGQUIT, c);
            return;
        }
        if (c == CC(tty, VSUSP)) {
            n_tty_receive_signal_char(tty, SIGTSTP, c);
            return;
        }
    }
    restart_on_any_char(tty);
    // Mapping precedes the canonical tests, so with ICRNL a received CR ends the line just as a
    // newline does.
    if (c == '\r') {
        if (I_FLAG(tty, IGNCR))
            return;
        if (I_FLAG(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && I_FLAG(tty, INLCR)) {
        c = '\r';
    }
    if (ldata->icanon && n_tty_receive_char_canon(tty, c))
        return;
    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ldata);
        if (c == '\n') {
            echo_char_raw('\n', ldata);
        } else {
            if (ldata->canon_head == ldata->read_head)
                echo_set_canon_col(ldata);
            echo_char(c, tty);
        }
        commit_echoes(tty);
    }
    put_tty_queue_parmrk(tty, c);
}

void n_tty_receive_char(tty_struct *tty, u8 c)
{
    n_tty_data *ldata = ldata_of(tty);
    restart_on_any_char(tty);
    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ldata);
        // Has to be tested before the byte is queued: equality means this is the first character
        // of a line, whose start column eraser will need.
        if (ldata->canon_head == ldata->read_head)
            echo_set_canon_col(ldata);
        echo_char(c, tty);
        commit_echoes(tty);
    }
    put_tty_queue_parmrk(tty, c);
}

u8 n_tty_strip_lower(tty_struct *tty, u8 c)
{
    // Drops the top bit, so 0xe1 becomes 0x61 'a', and is done before the lower-casing, which
    // therefore sees the stripped value.
    if (I_FLAG(tty, ISTRIP))
        c &= 0x7f;
    if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
        c = u8(tolower(c));
    return c;
}

// -- The receive paths --

void n_tty_receive_buf_real_raw(tty_struct *tty, const u8 *cp, size_t count)
{
    n_tty_data *ldata = ldata_of(tty);
    // Copies in two pieces at the wrap: from position 4090, 10 bytes go as 6 and then 4. Without a
    // wrap the second piece is empty. Flags are not looked at, and count must not exceed the free
    // space, which n_tty_receive_buf_common sees to.
    size_t head = MASK(ldata->read_head);
    size_t n = min(count, N_TTY_BUF_SIZE - head);
    memcpy(read_buf_addr(ldata, head), cp, n);
    ldata->read_head += n;
    cp += n;
    count -= n;
    head = MASK(ldata->read_head);
    n = min(count, N_TTY_BUF_SIZE - head);
    memcpy(read_buf_addr(ldata, head), cp, n);
    ldata->read_head += n;
}

void n_tty_receive_buf_raw(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    n_tty_data *ldata = ldata_of(tty);
    while (count--) {
        // A null fp means that the whole batch is normal.
        u8 flag = fp ? *fp++ : TTY_NORMAL;
        if (likely(flag == TTY_NORMAL))
            put_tty_queue(*cp++, ldata);
        else
            n_tty_receive_char_flagged(tty, *cp++, flag);
    }
}

// While the port closes only flow control acts; nothing is queued.
void n_tty_receive_buf_closing(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count, bool lookahead_done)
{
    while (count--) {
        u8 flag = fp ? *fp++ : TTY_NORMAL;
        u8 c = *cp++;
        if (likely(flag == TTY_NORMAL)) {
            c = n_tty_strip_lower(tty, c);
            if (!I_FLAG(tty, IXON))
                continue;
            if (n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
                continue;
            // INTR, QUIT and SUSP do not restart output here, unlike other characters under IXANY.
            if (output_stopped_by_char(tty) && I_FLAG(tty, IXANY) && c != CC(tty, VINTR) &&
                c != CC(tty, VQUIT) && c != CC(tty, VSUSP)) {
                start_tty(tty);
                process_echoes(tty);
            }
        }
    }
}

void n_tty_receive_buf_standard(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count, bool lookahead_done)
{
    n_tty_data *ldata = ldata_of(tty);
    while (count--) {
        u8 c = *cp++;
        u8 flag = fp ? *fp++ : TTY_NORMAL;

        // Tested first, so the byte after LNEXT is used up even when it carries an error flag; the
        // flag is then handled as usual.
        if (ldata->lnext) {
            ldata->lnext = 0;
            if (likely(flag == TTY_NORMAL))
                n_tty_receive_char(tty, n_tty_strip_lower(tty, c));
            else
                n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        if (unlikely(flag != TTY_NORMAL)) {
            n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        c = n_tty_strip_lower(tty, c);
        // Under EXTPROC the editing is done elsewhere: bytes are stored without echo, signals or
        // line handling.
        if (L_FLAG(tty, EXTPROC)) {
            put_tty_queue(c, ldata);
            continue;
        }
        if (test_bit(c, ldata->char_map))
            n_tty_receive_char_special(tty, c, lookahead_done);
        else
            n_tty_receive_char(tty, c);
    }
}

void __receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    n_tty_data *ldata = ldata_of(tty);
    // These change byte values, so EXTPROC input needing them takes the standard path instead of
    // the plain raw copy.
    bool preops = I_FLAG(tty, ISTRIP) || (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN));
    // The leading part of the batch that the lookahead pass has scanned. The batch is split there,
    // and only the rest acts on START and STOP.
    size_t la_count = min(ldata->lookahead_count, count);

    // The cheapest path that the settings allow is chosen; n_tty_set_termios computed real_raw and
    // raw for this.
    if (ldata->real_raw) {
        n_tty_receive_buf_real_raw(tty, cp, count);
    } else if (ldata->raw || (L_FLAG(tty, EXTPROC) && !preops)) {
        n_tty_receive_buf_raw(tty, cp, fp, count);
    } else if (tty->closing && !L_FLAG(tty, EXTPROC)) {
        if (la_count > 0)
            n_tty_receive_buf_closing(tty, cp, fp, la_count, true);
        if (count > la_count)
            n_tty_receive_buf_closing(tty, cp + la_count, fp ? fp + la_count : nullptr, count - la_count, false);
    } else {
        if (la_count > 0)
            n_tty_receive_buf_standard(tty, cp, fp, la_count, true);
        if (count > la_count)
            n_tty_receive_buf_standard(tty, cp + la_count, fp ? fp + la_count : nullptr, count - la_count, false);
        flush_echoes(tty);
        if (tty->ops->flush_chars)
            tty->ops->flush_chars(tty);
    }
    ldata->lookahead_count -= la_count;

    // In canonical mode n_tty_end_line has already published whole lines and woken the readers,
    // and an unfinished line must stay hidden.
    if (ldata->icanon && !L_FLAG(tty, EXTPROC))
        return;
    // Publish after the bytes.
    store_release(&ldata->commit_head, ldata->read_head);
    if (read_cnt(ldata)) {
        kill_fasync(&tty->fasync, SIGPOLL, POLL_IN);
        tty_wake_poll_interruptible(&tty->read_wait, POLLIN | POLLRDNORM);
    }
}

// Takes as many bytes as fit; with flow, a full buffer leaves the flip worker stopped until a
// reader makes room.  The count taken.
size_t n_tty_receive_buf_common(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count, bool flow)
{
    n_tty_data *ldata = ldata_of(tty);
    size_t rcvd = 0;
    int room;
    bool overflow = false;

    down_read(&tty->termios_rwsem);
    do {
        size_t tail = load_acquire(&ldata->read_tail);
        room = int(N_TTY_BUF_SIZE - (ldata->read_head - tail));
        if (I_FLAG(tty, PARMRK))
            room = (room + 2) / 3; // each byte may become three
        // One position is kept back. With an empty buffer room is 4095, or 1366 - 1 = 1365 under
        // PARMRK, and 3 * 1365 = 4095 still fits.
        room--;
        if (unlikely(room <= 0)) {
            // A canonical line filling the whole buffer keeps taking bytes one at a time,
            // overwriting its last one, so terminators and erasers still arrive.
            overflow = ldata->icanon && ldata->canon_head == tail;
            // With 4095 unread bytes room is 0, and one more byte is taken into the last position.
            // At 4096 room is -1, so the head steps back and the next byte replaces the last one;
            // a newline arriving then still completes the line.
            if (overflow && room < 0)
                ldata->read_head--;
            room = overflow ? 1 : 0;
            // Set only for callers that can hold back the remaining bytes. An overflowing line
            // does not set it, because it still takes one byte per round.
            WRITE_ONCE(ldata->no_room, flow && !room);
        } else {
            overflow = false;
        }
        size_t n = min(count, size_t(room));
        if (!n)
            break;
        // Parity-error bytes are dropped while overflowing.
        if (!overflow || !fp || *fp != TTY_PARITY)
            __receive_buf(tty, cp, fp, n);
        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
    } while (!test_bit(TTY_LDISC_CHANGING, &tty->flags));

    tty->receive_room = unsigned(room);
    if (is_pty(tty)) {
        if (overflow) {
            tty->flow_change = 2;
            tty_unthrottle_safe(tty);
            tty->flow_change = 0;
        }
    } else {
        n_tty_check_throttle(tty);
    }
    // A full buffer with nothing readable would never be drained: keep the worker going.
    if (unlikely(ldata->no_room) && !chars_readable(tty))
        n_tty_kick_worker(tty);
    up_read(&tty->termios_rwsem);
    return rcvd;
}

void n_tty_receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    // The count is discarded, so the caller does not learn about bytes that did not fit.
    n_tty_receive_buf_common(tty, cp, fp, count, false);
}

size_t n_tty_receive_buf2(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

// Flow-control characters the discipline has no room for yet act at once.
void n_tty_lookahead_flow_ctrl(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    n_tty_data *ldata = ldata_of(tty);
    // Counted even with IXON off, because __receive_buf subtracts from this count as the same
    // bytes come through later.
    ldata->lookahead_count += count;
    if (!I_FLAG(tty, IXON))
        return;
    while (count--) {
        u8 flag = fp ? *fp++ : TTY_NORMAL;
        if (likely(flag == TTY_NORMAL))
            n_tty_receive_char_flow_ctrl(tty, *cp, false);
        cp++;
    }
}

// -- Reading --

bool input_available_p(tty_struct *tty, bool poll)
{
    n_tty_data *ldata = ldata_of(tty);
    // Poll waits for VMIN bytes when VTIME is 0: with VMIN 5, four bytes are not reported as
    // readable. Reads pass false and get 1, since n_tty_read applies the minimum itself.
    size_t amt = poll && !CC(tty, VTIME) && CC(tty, VMIN) ? CC(tty, VMIN) : 1;
    if (ldata->icanon && !L_FLAG(tty, EXTPROC))
        return ldata->canon_head != ldata->read_tail;
    return ldata->commit_head - ldata->read_tail >= amt;
}

// Raw copy: committed bytes up to the buffer's end; whether more are committed.
bool copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
    n_tty_data *ldata = ldata_of(tty);
    size_t head = load_acquire(&ldata->commit_head);
    size_t tail = MASK(ldata->read_tail);
    // The smallest of what is committed, what lies before the buffer's end and what the caller has
    // space for.
    size_t n = min(head - ldata->read_tail, min(N_TTY_BUF_SIZE - tail, *nr));
    if (!n)
        return false;
    u8 *from = read_buf_addr(ldata, tail);
    memcpy(*kbp, from, n);
    // Looked at before the memset below, which may clear the byte.
    bool is_eof = n == 1 && *from == CC(tty, VEOF);
    // Unechoed canonical input is not left behind in the buffer.
    if (L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO))
        memset(from, 0, n);
    store_release(&ldata->read_tail, ldata->read_tail + n);
    // A lone end of file under EXTPROC reads as nothing.
    if (L_FLAG(tty, EXTPROC) && ldata->icanon && is_eof && head == ldata->read_tail)
        return false;
    *kbp += n;
    *nr -= n;
    // Also true after stopping at the wrap: with 10 bytes from position 4090 the first call takes
    // 6 and reports more, and the next takes 4.
    return head != ldata->read_tail;
}

// Copies n bytes from buffer position tail, in two pieces at the wrap.
void tty_copy(tty_struct *tty, u8 *to, size_t tail, size_t n)
{
    n_tty_data *ldata = ldata_of(tty);
    size_t size = N_TTY_BUF_SIZE - tail;
    u8 *from = read_buf_addr(ldata, tail);
    // Such input is typically a password, so the bytes are cleared once copied.
    bool zero = L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO);
    if (n > size) {
        memcpy(to, from, size);
        if (zero)
            memset(from, 0, size);
        to += size;
        n -= size;
        from = ldata->read_buf;
    }
    memcpy(to, from, n);
    if (zero)
        memset(from, 0, n);
}

// Canonical copy: up to and including the line end (an end-of-file byte is not copied); false
// once a line end was taken, else whether more canonical data waits.
bool canon_copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
    n_tty_data *ldata = ldata_of(tty);
    if (!*nr)
        return false;
    size_t canon_head = load_acquire(&ldata->canon_head);
    // Limited to complete lines and to the caller's space; a longer line is handed out over
    // several calls.
    size_t n = min(*nr, canon_head - ldata->read_tail);
    size_t tail = MASK(ldata->read_tail);
    size_t size = min(tail + n, N_TTY_BUF_SIZE);

    size_t eol = find_next_bit(ldata->read_flags, size, tail);
    // Bytes past the wrap. For "abc\n" at position 4094, n is 4 and size 4096, so 2 bytes lie at
    // the start of the buffer.
    size_t more = n - (size - tail);
    bool found;
    if (eol == N_TTY_BUF_SIZE && more) {
        // The line end may lie past the wrap.
        eol = find_first_bit(ldata->read_flags, more);
        found = eol != more;
    } else {
        found = eol != size;
    }
    // Unsigned, so a line end past the wrap gives a huge value that the next step corrects. With
    // tail 4094 and eol 1, 1 - 4094 + 4096 = 3 bytes come before the terminator.
    n = eol - tail;
    if (n > N_TTY_BUF_SIZE)
        n += N_TTY_BUF_SIZE;
    // c is what leaves the buffer, n what is copied. They differ only for an end-of-file mark,
    // which is used up but not handed out.
    size_t c = n + (found ? 1 : 0);
    if (!found || read_buf(ldata, eol) != DISABLED_CHAR)
        n = c;

    tty_copy(tty, *kbp, tail, n);
    *kbp += n;
    *nr -= n;
    if (found)
        clear_bit(unsigned(eol), ldata->read_flags);
    // Moved by c, so an end-of-file mark is passed as well and the next read does not meet it
    // again.
    store_release(&ldata->read_tail, ldata->read_tail + c);
    if (found) {
        if (!ldata->push)
            ldata->line_start = ldata->read_tail;
        else
            ldata->push = 0;
        return false;
    }
    return ldata->read_tail != canon_head;
}

// A pending end of file at the start of the unread input is taken away.
void canon_skip_eof(n_tty_data *ldata)
{
    // Covers a line that exactly fills the caller's space: "abc" and an end of file read with 3
    // bytes. Left in place, the mark would make the next read return 0, a false end of file.
    size_t tail = ldata->read_tail;
    size_t canon_head = load_acquire(&ldata->canon_head);
    if (tail == canon_head)
        return;
    tail = MASK(tail);
    if (!test_bit(unsigned(tail), ldata->read_flags))
        return;
    if (read_buf(ldata, tail) != DISABLED_CHAR)
        return;
    clear_bit(unsigned(tail), ldata->read_flags);
    store_release(&ldata->read_tail, ldata->read_tail + 1);
}

// Whether the file is /dev/console's, which job control leaves alone.
bool is_console_file(struct file *file) { return file->f_op->write_iter == console_fops.write_iter; }

bool tty_io_nonblock(tty_struct *tty, struct file *file);

// Fills kbuf in rounds. A non-null cookie on return means more data is ready and that
// atomic_read_lock and termios_rwsem are still held, so the caller has to call again until the
// cookie is null. A first call takes atomic_read_lock, then the semaphore, and waits as VMIN and
// VTIME ask.
ssize_t n_tty_read(tty_struct *tty, struct file *file, u8 *kbuf, size_t nr, void **cookie, unsigned long)
{
    n_tty_data *ldata = ldata_of(tty);
    u8 *kb = kbuf;
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    ssize_t retval = 0;

    if (*cookie) {
        // A continuation: the locks are still held from the round before.
        if (ldata->icanon && !L_FLAG(tty, EXTPROC)) {
            if (!nr)
                canon_skip_eof(ldata);
            else if (canon_copy_from_read_buf(tty, &kb, &nr))
                return kb - kbuf;
        } else {
            if (copy_from_read_buf(tty, &kb, &nr))
                return kb - kbuf;
        }
        // No more to take: room was made, so the producer is restarted before the locks from the
        // first round are released.
        n_tty_kick_worker(tty);
        n_tty_check_unthrottle(tty);
        up_read(&tty->termios_rwsem);
        mutex_unlock(&ldata->atomic_read_lock);
        *cookie = nullptr;
        return kb - kbuf;
    }

    if (!is_console_file(file)) {
        // Job control: a background reader is dealt with through SIGTTIN before a lock is taken.
        int err = __tty_check_change(tty, SIGTTIN);
        if (err < 0)
            return err;
    }

    if (file->f_flags & O_NONBLOCK) {
        if (!mutex_trylock(&ldata->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&ldata->atomic_read_lock)) {
        return -ERESTARTSYS;
    }
    down_read(&tty->termios_rwsem);

    size_t minimum = 0;
    long time = 0, timeout = MAX_SCHEDULE_TIMEOUT;
    if (!ldata->icanon) {
        // With VMIN set, VTIME is a gap timer that starts after the first bytes. With VMIN 0 it
        // limits the whole wait: VTIME 2 waits up to 0.2 s for one byte, and VTIME 0 does not
        // wait. In canonical mode minimum stays 0.
        minimum = CC(tty, VMIN);
        if (minimum) {
            time = long(HZ / 10) * CC(tty, VTIME);
        } else {
            timeout = long(HZ / 10) * CC(tty, VTIME);
            minimum = 1;
        }
    }
    bool packet = tty->ctrl.packet;
    size_t old_tail = ldata->read_tail;
    add_wait_queue(&tty->read_wait, &wait);
    while (nr) {
        // A status byte is delivered by itself, so data already collected is returned first and
        // the status waits for the next read.
        if (packet && tty->link && tty->link->ctrl.pktstatus) {
            if (kb != kbuf)
                break;
            unsigned long flags;
            spin_lock_irqsave(&tty->link->ctrl.lock, flags);
            u8 cs = tty->link->ctrl.pktstatus;
            tty->link->ctrl.pktstatus = 0;
            spin_unlock_irqrestore(&tty->link->ctrl.lock, flags);
            *kb++ = cs;
            nr--;
            break;
        }
        if (!input_available_p(tty, false)) {
            // Pending flip data may not have been received yet, so the worker is run before
            // deciding to wait. The semaphore is released because receiving can take it for
            // writing, in isig.
            up_read(&tty->termios_rwsem);
            tty_buffer_flush_work(tty->port);
            down_read(&tty->termios_rwsem);
            if (!input_available_p(tty, false)) {
                if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
                    retval = -EIO;
                    break;
                }
                if (tty_hung_up_p(file))
                    break;
                // Consoles are never really hung up: their readers stop waiting here.
                if (test_bit(TTY_HUPPING, &tty->flags))
                    break;
                // Comes before the non-blocking test, so with VMIN 0 and VTIME 0 the read returns
                // 0 rather than -EAGAIN.
                if (!timeout)
                    break;
                if (tty_io_nonblock(tty, file)) {
                    retval = -EAGAIN;
                    break;
                }
                if (signal_pending(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                // Sleeping with the semaphore held would block isig and setting changes, so it is
                // released. Input is checked again from the top afterwards, since anything may
                // have changed.
                up_read(&tty->termios_rwsem);
                timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
                down_read(&tty->termios_rwsem);
                continue;
            }
        }
        if (ldata->icanon && !L_FLAG(tty, EXTPROC)) {
            if (canon_copy_from_read_buf(tty, &kb, &nr))
                goto more_to_be_read;
        } else {
            if (packet && kb == kbuf) {
                *kb++ = TIOCPKT_DATA;
                nr--;
            }
            if (copy_from_read_buf(tty, &kb, &nr) && size_t(kb - kbuf) >= minimum)
                goto more_to_be_read;
        }
        n_tty_check_unthrottle(tty);
        // In canonical mode minimum is 0, so one line ends the read, even when it was a lone end
        // of file and gave no bytes.
        if (size_t(kb - kbuf) >= minimum)
            break;
        // Starts the gap timer again after each arrival; with VTIME 0 the wait stays unlimited.
        if (time)
            timeout = time;
    }
    // A worker stopped on a full buffer is restarted only if this read freed some of it.
    if (old_tail != ldata->read_tail) {
        smp_mb(); // the tail before no_room's test
        n_tty_kick_worker(tty);
    }
    up_read(&tty->termios_rwsem);
    remove_wait_queue(&tty->read_wait, &wait);
    mutex_unlock(&ldata->atomic_read_lock);
    // Bytes already copied outweigh an error or signal, which is then not reported by this call.
    if (kb - kbuf)
        retval = kb - kbuf;
    return retval;

more_to_be_read:
    // The next round continues with the locks held.
    remove_wait_queue(&tty->read_wait, &wait);
    *cookie = cookie;
    return kb - kbuf;
}

// TIOCINQ in canonical mode: the bytes of complete lines, end-of-file marks not counted.
size_t inq_canon(n_tty_data *ldata)
{
    if (ldata->canon_head == ldata->read_tail)
        return 0;
    size_t head = ldata->canon_head;
    size_t tail = ldata->read_tail;
    size_t nr = head - tail;
    while (MASK(head) != MASK(tail)) {
        // Both conditions are needed, because a received zero byte is ordinary data and has no bit
        // set.
        if (test_bit(unsigned(MASK(tail)), ldata->read_flags) && read_buf(ldata, tail) == DISABLED_CHAR)
            nr--;
        tail++;
    }
    return nr;
}

constexpr unsigned TIOCOUTQ = 0x40047473;
constexpr unsigned TIOCINQ = 0x4004667f; // also FIONREAD

int n_tty_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    n_tty_data *ldata = ldata_of(tty);
    unsigned int num;
    switch (cmd) {
    case TIOCOUTQ:
        num = tty_chars_in_buffer(tty);
        return copy_to_user(reinterpret_cast<void *>(arg), &num, sizeof num) ? -EFAULT : 0;
    case TIOCINQ:
        // The write lock holds still both ends of the buffer and the line bits while they are
        // counted.
        down_write(&tty->termios_rwsem);
        if (L_FLAG(tty, ICANON) && !L_FLAG(tty, EXTPROC))
            num = unsigned(inq_canon(ldata));
        else
            num = unsigned(read_cnt(ldata));
        up_write(&tty->termios_rwsem);
        return copy_to_user(reinterpret_cast<void *>(arg), &num, sizeof num) ? -EFAULT : 0;
    default:
        return n_tty_ioctl_helper(tty, cmd, arg);
    }
}

void n_tty_set_termios(tty_struct *tty, const ktermios *old)
{
    n_tty_data *ldata = ldata_of(tty);

    // A null old comes from n_tty_open and forces the setup. Otherwise the line state is rebuilt
    // only when ICANON or EXTPROC changed, so other changes keep a half-typed line.
    if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
        // Line ends marked under the previous mode are dropped; the bytes themselves stay.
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

    // A copy for the receive and read paths, changed here after the indexes have been fitted to
    // the new mode.
    ldata->icanon = L_FLAG(tty, ICANON);

    if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) ||
        I_FLAG(tty, INLCR) || L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) ||
        L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
        // Built from scratch, so characters that were special under the old settings do not
        // linger.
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
        // The block copy ignores flags, so it is allowed only if breaks are ignored or need no
        // signal or mark, parity errors are ignored or unchecked, and the driver declares support
        // for it.
        ldata->real_raw = (I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
                          (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) &&
                          (tty->driver->flags & TTY_DRIVER_REAL_RAW);
    }

    // Output stopped by a STOP character restarts when IXON goes off.
    if (old && (old->c_iflag & IXON) && !I_FLAG(tty, IXON) && !tty->flow.tco_stopped) {
        start_tty(tty);
        process_echoes(tty);
    }

    // Sleepers test their conditions again, because the new mode may make waiting input readable
    // or change how long to wait.
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

void n_tty_close(tty_struct *tty)
{
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    // The write lock waits for receive and read sections still using the state; disc_data is
    // nulled before it is released.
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
    // Needs disc_data in place. It fills char_map or chooses a raw path before tty_unthrottle lets
    // input flow.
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

    // A background writer under TOSTOP is stopped (SIGTTOU); /dev/console is exempt.
    if (L_FLAG(tty, TOSTOP) && !is_console_file(file)) {
        // A non-zero result ends the write before the semaphore is taken.
        retval = tty_check_change(tty);
        if (retval)
            return retval;
    }

    down_read(&tty->termios_rwsem);
    // Pending echoes go out before the new output.
    process_echoes(tty);
    add_wait_queue(&tty->write_wait, &wait);
    while (true) {
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        // For a pair, a link count of 0 means the other side has no openers left, so the output
        // would have no receiver.
        if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
            retval = -EIO;
            break;
        }
        if (O_FLAG(tty, OPOST)) {
            while (nr > 0) {
                // Alternates two steps: a block of unchanged bytes, then one byte that needs
                // processing. The loop stops when the driver is full or the data is used up.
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
                // The driver is full. The code below then gives up or sleeps.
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
        // Released while sleeping, so input, including a START character that lets output go on,
        // can still be handled.
        up_read(&tty->termios_rwsem);
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        down_read(&tty->termios_rwsem);
    }
break_out:
    remove_wait_queue(&tty->write_wait, &wait);
    // Output is left over and someone asked for SIGPOLL, so the driver's next wakeup has to reach
    // n_tty_write_wakeup.
    if (nr && tty->fasync)
        set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    up_read(&tty->termios_rwsem);
    // A partial write reports its count; the error is returned only when nothing was written.
    return (b - buf) ? b - buf : retval;
}

// Poll: input (VMIN bytes when VTIME is 0), a packet status, hung up or the other side
// closed, and room for output.
unsigned int n_tty_poll(tty_struct *tty, struct file *file, poll_table_struct *wait)
{
    unsigned int mask = 0;
    // Both queues are registered before the state is tested, so an event in between still wakes
    // the poller.
    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);
    if (input_available_p(tty, true)) {
        mask |= POLLIN | POLLRDNORM;
    } else {
        // As in n_tty_read, received data may still sit in the flip buffer; it is pushed through
        // and the test repeated.
        tty_buffer_flush_work(tty->port);
        if (input_available_p(tty, true))
            mask |= POLLIN | POLLRDNORM;
    }
    if (tty->ctrl.packet && tty->link && tty->link->ctrl.pktstatus)
        mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || tty_hung_up_p(file))
        mask |= POLLHUP;
    // Writable means that no other writer holds the lock, fewer than 256 bytes wait in the driver,
    // and it has room.
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
        tty_write_room(tty))
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

void n_tty_write_wakeup(tty_struct *tty)
{
    // One signal per request: n_tty_write sets the bit again when it next leaves data unwritten.
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    kill_fasync(&tty->fasync, SIGPOLL, POLL_OUT);
}

constinit tty_ldisc_ops n_tty_ops = {
    .name = "n_tty",
    .num = N_TTY,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .receive_buf2 = n_tty_receive_buf2,
    .lookahead_buf = n_tty_lookahead_flow_ctrl,
    .owner = nullptr,
};

} // namespace

// Fills ops with a copy for a discipline built on this one; later changes to the copy do not
// affect n_tty_ops.
void n_tty_inherit_ops(tty_ldisc_ops *ops)
{
    *ops = n_tty_ops;
    ops->owner = nullptr;
}

int n_tty_init() { return tty_register_ldisc(&n_tty_ops); }
postcore_initcall(n_tty_init);

} // namespace vorel

namespace vorel {

// Counts an unfinished canonical line too, so true does not mean that a read would return at once.
// A discipline running on a copy from n_tty_inherit_ops gives false, because the table's address
// is compared.
bool n_tty_input_pending(tty_struct *tty)
{
    tty_ldisc *ld = tty->ldisc;
    if (!ld || ld->ops != &n_tty_ops || !tty->disc_data)
        return false;
    return read_cnt(ldata_of(tty)) != 0;
}

} // namespace vorel
