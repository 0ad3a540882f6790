// The console selection: a range of cells of the foreground console marked by a mouse program,
// shown inverted and kept as text, and pasting that text into a console tty as if typed.  One
// selection exists in the system.
#include <uapi/vorel/kd.h>
#include <vorel/capability.h>
#include <vorel/console.h>
#include <vorel/keyboard.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_ldisc.h>
#include <vorel/uaccess.h>
#include <vorel/vt.h>
#include <vorel/wait.h>

namespace vorel {

namespace {

struct selection_state {
    vc_data *cons;   // the console holding the selection
    bool unicode;    // the text was read in Unicode
    int start, end;  // byte offsets of the first and last cell; start -1: no selection
    u8 *buffer;      // the text, kept after the selection is cleared
    size_t buf_len;
};

constinit selection_state vc_sel = {nullptr, false, -1, 0, nullptr, 0};
DEFINE_MUTEX(vc_sel_lock);

// Bit c set when character c (below 128) belongs to a word: digits, '-', '.', '/', letters, '_'.
constinit u32 word_chars[4] = {0x00000000, 0x03FFE000, 0x87FFFFFE, 0x07FFFFFE};

bool sel_isspace(u32 c) { return c == ' '; }

bool atedge(int p, unsigned row_bytes) { return !(p % int(row_bytes)) || !((p + 2) % int(row_bytes)); }

// The character of the cell at byte offset n, in Unicode or in the 8-bit set.
u32 sel_pos(int n, bool unicode)
{
    vc_data *vc = vc_sel.cons;
    if (unicode)
        return screen_glyph_unicode(vc, unsigned(n / 2));
    return inverse_translate(vc, screen_glyph(vc, unsigned(n)), false);
}

// Inverts the cells from byte offset s to e, both included.
void highlight(int s, int e) { invert_screen(vc_sel.cons, s, e - s + 2, true); }

void highlight_pointer(int where) { complement_pos(vc_sel.cons, where); }

// Stores c as UTF-8; code points past the Unicode range become U+FFFD.  Returns the length.
unsigned store_utf8(u32 c, u8 *p)
{
    if (c < 0x80) {
        p[0] = u8(c);
        return 1;
    }
    if (c < 0x800) {
        p[0] = u8(0xc0 | (c >> 6));
        p[1] = u8(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        p[0] = u8(0xe0 | (c >> 12));
        p[1] = u8(0x80 | ((c >> 6) & 0x3f));
        p[2] = u8(0x80 | (c & 0x3f));
        return 3;
    }
    if (c < 0x110000) {
        p[0] = u8(0xf0 | (c >> 18));
        p[1] = u8(0x80 | ((c >> 12) & 0x3f));
        p[2] = u8(0x80 | ((c >> 6) & 0x3f));
        p[3] = u8(0x80 | (c & 0x3f));
        return 4;
    }
    p[0] = 0xef;
    p[1] = 0xbf;
    p[2] = 0xbd;
    return 3;
}

// Rebuilds the text of the selection from the screen.
int vc_selection_store_chars(bool unicode)
{
    unsigned row_bytes = vc_sel.cons->row_bytes;
    size_t cells = size_t(vc_sel.end - vc_sel.start) / 2 + 1;
    auto *bp = static_cast<u8 *>(kmalloc_array(cells, unicode ? 4 : 1, GFP_KERNEL));
    if (!bp) {
        printk(KERN_WARNING "selection: kmalloc() failed\n");
        clear_selection();
        return -ENOMEM;
    }
    kfree(vc_sel.buffer);
    vc_sel.buffer = bp;
    vc_sel.unicode = unicode;
    // obp marks the end of the row's text before its trailing spaces.
    u8 *obp = bp;
    for (int i = vc_sel.start; i <= vc_sel.end; i += 2) {
        u32 c = sel_pos(i, unicode);
        if (unicode)
            bp += store_utf8(c, bp);
        else
            *bp++ = u8(c);
        if (!sel_isspace(c))
            obp = bp;
        if (!((i + 2) % int(row_bytes))) {
            // A row ending in blanks loses them and ends with a carriage return instead.
            if (obp != bp) {
                bp = obp;
                *bp++ = '\r';
            }
            obp = bp;
        }
    }
    vc_sel.buf_len = size_t(bp - vc_sel.buffer);
    return 0;
}

// Moves the selection to [ps, pe] by the mode's rules and redraws what changed.
int vc_do_selection(vc_data *vc, unsigned short mode, int ps, int pe)
{
    unsigned row_bytes = vc->row_bytes;
    if (vc_sel.cons != vc) {
        clear_selection();
        vc_sel.cons = vc;
    }
    bool unicode = vt_do_kdgkbmode(foreground_console) == KD_KBD_UNICODE;
    int new_sel_start, new_sel_end;
    switch (mode) {
    case SEL_CHAR:
        new_sel_start = ps;
        new_sel_end = pe;
        break;
    case SEL_WORD: {
        bool spc = sel_isspace(sel_pos(ps, unicode));
        for (new_sel_start = ps;; ps -= 2) {
            u32 c = sel_pos(ps, unicode);
            if ((spc && !sel_isspace(c)) || (!spc && !inword(c)))
                break;
            new_sel_start = ps;
            if (!(ps % int(row_bytes)))
                break;
        }
        spc = sel_isspace(sel_pos(pe, unicode));
        for (new_sel_end = pe;; pe += 2) {
            u32 c = sel_pos(pe, unicode);
            if ((spc && !sel_isspace(c)) || (!spc && !inword(c)))
                break;
            new_sel_end = pe;
            if (!((pe + 2) % int(row_bytes)))
                break;
        }
        break;
    }
    case SEL_LINE:
        new_sel_start = ps - ps % int(row_bytes);
        new_sel_end = pe - pe % int(row_bytes) + int(row_bytes) - 2;
        break;
    case SEL_POINTER:
        highlight_pointer(pe);
        return 0;
    default: return -EINVAL;
    }
    highlight_pointer(-1);
    // A selection ending in blanks reaches the end of its row.
    if (new_sel_end > new_sel_start && !atedge(new_sel_end, row_bytes) &&
        sel_isspace(sel_pos(new_sel_end, unicode))) {
        for (pe = new_sel_end + 2;; pe += 2)
            if (!sel_isspace(sel_pos(pe, unicode)) || atedge(pe, row_bytes))
                break;
        if (sel_isspace(sel_pos(pe, unicode)))
            new_sel_end = pe;
    }
    if (vc_sel.start == -1) {
        highlight(new_sel_start, new_sel_end);
    } else if (new_sel_start == vc_sel.start) {
        if (new_sel_end == vc_sel.end)
            return 0;
        if (new_sel_end > vc_sel.end)
            highlight(vc_sel.end + 2, new_sel_end);
        else
            highlight(new_sel_end + 2, vc_sel.end);
    } else if (new_sel_end == vc_sel.end) {
        if (new_sel_start < vc_sel.start)
            highlight(new_sel_start, vc_sel.start - 2);
        else
            highlight(vc_sel.start, new_sel_start - 2);
    } else {
        clear_selection();
        highlight(new_sel_start, new_sel_end);
    }
    vc_sel.start = new_sel_start;
    vc_sel.end = new_sel_end;
    return vc_selection_store_chars(unicode);
}

} // namespace

bool inword(u32 c) { return c >= 0x80 || (word_chars[c >> 5] >> (c & 31)) & 1; }

int sel_loadlut(const void *lut)
{
    u32 tmp[4];
    if (copy_from_user(tmp, lut, sizeof(tmp)))
        return -EFAULT;
    console_lock();
    memcpy(word_chars, tmp, sizeof(word_chars));
    console_unlock();
    return 0;
}

bool vc_is_sel(const vc_data *vc) { return vc && vc == vc_sel.cons; }

void clear_selection()
{
    if (!vc_sel.cons)
        return;
    highlight_pointer(-1);
    if (vc_sel.start != -1) {
        highlight(vc_sel.start, vc_sel.end);
        vc_sel.start = -1;
    }
}

int set_selection_kernel(const tiocvorel_selection *v, tty_struct *tty)
{
    mutex_lock(&vc_sel_lock);
    console_lock();
    int ret = 0;
    vc_data *vc = vc_cons[foreground_console].d;
    poke_blanked_console();
    if (v->sel_mode == SEL_CLEAR) {
        clear_selection();
    } else {
        // 1-based coordinates clamped to the screen; 0 wraps to the last column or row.
        unsigned xs = min(unsigned(u16(v->xs - 1)), vc->cols - 1);
        unsigned ys = min(unsigned(u16(v->ys - 1)), vc->rows - 1);
        unsigned xe = min(unsigned(u16(v->xe - 1)), vc->cols - 1);
        unsigned ye = min(unsigned(u16(v->ye - 1)), vc->rows - 1);
        if (mouse_reporting() && (v->sel_mode & SEL_MOUSE_REPORT)) {
            mouse_report(tty, v->sel_mode & 15, int(xs), int(ys));
        } else {
            int ps = int(ys * vc->row_bytes + xs * 2);
            int pe = int(ye * vc->row_bytes + xe * 2);
            if (ps > pe)
                swap(ps, pe);
            ret = vc_do_selection(vc, v->sel_mode, ps, pe);
        }
    }
    console_unlock();
    mutex_unlock(&vc_sel_lock);
    return ret;
}

int set_selection_user(const tiocvorel_selection *sel, tty_struct *tty)
{
    tiocvorel_selection v;
    if (copy_from_user(&v, sel, sizeof(v)))
        return -EFAULT;
    // Moving the pointer and clearing need no privilege; marking text does.
    if (v.sel_mode != SEL_POINTER && v.sel_mode != SEL_CLEAR && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return set_selection_kernel(&v, tty);
}

int paste_selection(tty_struct *tty)
{
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    console_lock();
    poke_blanked_console();
    console_unlock();
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    tty_buffer_lock_exclusive(&vc->port);
    DEFINE_WAIT_FUNC(wait, default_wake_function);
    add_wait_queue(&vc->paste_wait, &wait);
    mutex_lock(&vc_sel_lock);
    static const u8 start_marker[] = "\033[200~", end_marker[] = "\033[201~";
    const bool bracketed = vc->bracketed_paste;
    // Phases: 0 the start marker, 1 the text, 2 the end marker; done bytes of the phase.
    int phase = bracketed ? 0 : 1;
    size_t done = 0, pasted = 0;
    int ret = 0;
    while (vc_sel.buffer && phase < (bracketed ? 3 : 2)) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) {
            ret = -EINTR;
            break;
        }
        if (test_bit(TTY_THROTTLED, &tty->flags)) {
            // The new text a selection made meanwhile is pasted from the count reached.
            mutex_unlock(&vc_sel_lock);
            schedule();
            mutex_lock(&vc_sel_lock);
            continue;
        }
        __set_current_state(TASK_RUNNING);
        size_t taken = 0;
        if (phase == 1) {
            if (pasted < vc_sel.buf_len) {
                taken = tty_ldisc_receive_buf(ld, vc_sel.buffer + pasted, nullptr, vc_sel.buf_len - pasted);
                pasted += taken;
            }
            if (pasted >= vc_sel.buf_len) {
                phase++;
                done = 0;
                continue;
            }
        } else {
            const u8 *marker = phase == 0 ? start_marker : end_marker;
            size_t len = sizeof(start_marker) - 1;
            taken = tty_ldisc_receive_buf(ld, marker + done, nullptr, len - done);
            done += taken;
            if (done == len) {
                phase++;
                done = 0;
                continue;
            }
        }
        if (!taken) {
            // A discipline without room that has not throttled: retry after a tick rather
            // than spin.
            mutex_unlock(&vc_sel_lock);
            schedule_timeout_interruptible(1);
            mutex_lock(&vc_sel_lock);
        }
    }
    __set_current_state(TASK_RUNNING);
    mutex_unlock(&vc_sel_lock);
    remove_wait_queue(&vc->paste_wait, &wait);
    tty_buffer_unlock_exclusive(&vc->port);
    tty_ldisc_deref(ld);
    return ret;
}

} // namespace vorel
