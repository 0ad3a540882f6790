// The console's escape-sequence parser: every byte written to a console's tty passes through
// do_con_write, which decodes UTF-8 or translates single bytes, draws glyphs into the cells in
// runs and interprets control codes, ESC and CSI sequences (cursor motion, erasing, scrolling
// regions, colours in 16, 256 and direct forms, character sets, modes, the alternate screen,
// the palette, queries answered through the tty and the console's own settings).
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/preempt.h>
#include <vorel/console.h>
#include <vorel/keyboard.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/vt.h>

#include "ucs_tables.h"
#include "vt_internal.h"

namespace vorel {

// Output enters through do_con_write or vc_write_bytes and meets in vc_do_con_write, which sends
// each byte either to glyph drawing or to the state machine in do_con_trol. The parser's position,
// collected parameters and half-decoded UTF-8 character live in the vc_data, so a sequence may be
// split across writes. Drawn cells gather into one pending run that con_flush hands to the display
// driver, and it must be flushed before anything moves the cursor or the cells. Colour and
// character-set handlers change vc->state first, then refresh the values derived from it with
// update_attr and set_translate.
constexpr u32 UCS_REPLACEMENT = 0xFFFD;
constexpr unsigned BITS_PER_TAB_WORD = 8 * sizeof(unsigned long);

// A negative draw_x means that no run is pending. The row is taken from state.y at flush time, not
// stored with the run, so a flush after the cursor has changed rows would draw the cells on the
// wrong line.
static void con_flush(vc_data *vc)
{
    if (vc->draw_x < 0)
        return;
    vc->sw->con_putcs(vc, vc->draw_from, unsigned(vc->draw_to - vc->draw_from), vc->state.y, unsigned(vc->draw_x));
    vc->draw_x = -1;
}

// Without a tty there is nobody to read the answer, so the reply is dropped.
static void respond(vc_data *vc, tty_struct *tty, const char *s)
{
    if (tty)
        respond_string(s, strlen(s), tty->port);
}

// There is one slot per console, holding the whole state: position, colours and character sets.
// ESC 7, CSI s and the switch to the alternate screen all write it, the last one winning.
static void save_cur(vc_data *vc) { vc->saved_state = vc->state; }

static void restore_cur(vc_data *vc)
{
    // Copying the state back is not enough: the cell pointer, the translation table and the
    // attribute byte are derived from it, so each is computed again below.
    vc->state = vc->saved_state;
    gotoxy(vc, int(vc->state.x), int(vc->state.y));
    vc->translate = set_translate(vc->state.g_sets[vc->state.active_set], vc);
    update_attr(vc);
    vc->wrap_pending = false;
}

// One bit per column, spread over words: with 64-bit words, column 70 is bit 6 of word 1. There is
// no range check here, so callers keep col below 256.
static bool tab_stop_set(const vc_data *vc, unsigned col)
{
    return vc->tab_stops[col / BITS_PER_TAB_WORD] & (1ul << (col % BITS_PER_TAB_WORD));
}

static void set_tab_stop(vc_data *vc, unsigned col, bool on)
{
    unsigned long bit = 1ul << (col % BITS_PER_TAB_WORD);
    if (on)
        vc->tab_stops[col / BITS_PER_TAB_WORD] |= bit;
    else
        vc->tab_stops[col / BITS_PER_TAB_WORD] &= ~bit;
}

static void do_tab(vc_data *vc)
{
    // Tab stops are only looked up below column 256 and before the last column. When the search
    // reaches that limit the cursor goes to the last column: on 80 columns with no stop ahead, x
    // becomes 79.
    unsigned limit = min(vc->cols - 1, 256u);
    unsigned x = vc->state.x + 1;
    while (x < limit && !tab_stop_set(vc, x))
        x++;
    if (x >= limit)
        x = vc->cols - 1;
    // pos counts cells and must move together with state.x; going from column 3 to a stop at 8
    // advances it by 5.
    vc->pos += int(x) - int(vc->state.x);
    vc->state.x = x;
    notify_write(vc, '\t');
}

// Changes only the state; the caller runs update_attr afterwards for the attribute byte to follow.
static void reset_sgr(vc_data *vc)
{
    vc->state.intensity = VCI_NORMAL;
    vc->state.italic = vc->state.underline = vc->state.blink = vc->state.reverse = 0;
    vc->state.color = vc->default_color;
}

// 256-colour and direct-colour forms; returns the index of the last parameter consumed.
static unsigned vc_t416_color(vc_data *vc, unsigned i, bool foreground)
{
    unsigned r, g, b;
    // params[i] is the 38 or 48 itself, so the palette form needs two more parameters and the
    // direct form four. Checking against param_index keeps a truncated sequence from being read as
    // a colour with zeros.
    if (i + 2 <= vc->param_index && vc->params[i + 1] == 5) {
        unsigned k = vc->params[i + 2];
        if (k < 8) {
            r = (k & 1) ? 170 : 0;
            g = (k & 2) ? 170 : 0;
            b = (k & 4) ? 170 : 0;
        } else if (k < 16) {
            r = (k & 1) ? 255 : 85;
            g = (k & 2) ? 255 : 85;
            b = (k & 4) ? 255 : 85;
        } else if (k < 232) {
            // Entries 16 to 231 form a 6x6x6 cube whose steps 0 to 5 scale to 0 to 212. For k =
            // 196, k - 16 is 180, so red is 180 / 36 = 5, giving 5 * 85 / 2 = 212, while green and
            // blue come to 0.
            r = (k - 16) / 36 * 85 / 2;
            g = (k - 16) / 6 % 6 * 85 / 2;
            b = (k - 16) % 6 * 85 / 2;
        } else {
            // The last 24 entries are a grey ramp from 8 (k = 232) to 238 (k = 255).
            r = g = b = (k - 232) * 10 + 8;
        }
        i += 2;
    } else if (i + 4 <= vc->param_index && vc->params[i + 1] == 2) {
        r = vc->params[i + 2] & 0xff;
        g = vc->params[i + 3] & 0xff;
        b = vc->params[i + 4] & 0xff;
        i += 4;
    } else {
        // An unknown or truncated form also consumes the parameter after the 38 or 48, so that the
        // selector is not then taken as an attribute of its own.
        return i + 1;
    }
    if (foreground) {
        // The colour is reduced to three hue bits plus intensity: a component counts when it
        // exceeds half of the strongest one. With 212, 0, 0 the threshold is 106, so only the red
        // bit (4) is set, and 212 > 0xaa makes it bold.
        unsigned m = max(r, max(g, b));
        u8 hue = u8((r > m / 2 ? 4 : 0) | (g > m / 2 ? 2 : 0) | (b > m / 2 ? 1 : 0));
        // A dark grey has all three hue bits set and would come out as white. It becomes bold
        // black instead: entry 8 is 85, 85, 85, giving hue 7 with m equal to 0x55.
        if (hue == 7 && m <= 0x55) {
            hue = 0;
            vc->state.intensity = VCI_BOLD;
        } else if (m > 0xaa) {
            vc->state.intensity = VCI_BOLD;
        } else {
            vc->state.intensity = VCI_NORMAL;
        }
        vc->state.color = u8((vc->state.color & 0xf0) | hue);
    } else {
        // A background has no intensity field to use, so only the top bit of each component
        // counts: red lands in 0x40, green in 0x20, blue in 0x10. Mask 0x8f keeps the foreground
        // and bit 7.
        vc->state.color = u8((vc->state.color & 0x8f) | ((r & 0x80) >> 1) | ((g & 0x80) >> 2) | ((b & 0x80) >> 3));
    }
    return i;
}

// Parameters apply from left to right, so "0;1;31" resets first and then sets bold red. A sequence
// with no parameters still has params[0] equal to 0 and acts as a reset.
static void csi_m(vc_data *vc)
{
    for (unsigned i = 0; i <= vc->param_index; i++) {
        unsigned p = vc->params[i];
        switch (p) {
        case 0:
            reset_sgr(vc);
            break;
        case 1:
            vc->state.intensity = VCI_BOLD;
            break;
        case 2:
            vc->state.intensity = VCI_HALF_BRIGHT;
            break;
        case 3:
            vc->state.italic = 1;
            break;
        case 4:
        case 21:
            vc->state.underline = 1;
            break;
        case 5:
            vc->state.blink = 1;
            break;
        case 7:
            vc->state.reverse = 1;
            break;
        case 10:
            vc->translate = set_translate(vc->state.g_sets[vc->state.active_set], vc);
            vc->display_ctrl = false;
            vc->toggle_meta = false;
            break;
        // Selects the IBM PC map directly without touching g_sets, which is how parameter 10 can
        // return to the set that was active. display_ctrl also makes most control codes draw as
        // glyphs.
        case 11:
            vc->translate = set_translate(IBMPC_MAP, vc);
            vc->display_ctrl = true;
            vc->toggle_meta = false;
            break;
        case 12:
            vc->translate = set_translate(IBMPC_MAP, vc);
            vc->display_ctrl = true;
            vc->toggle_meta = true;
            break;
        // Bold and half-bright share the one intensity field, so this single code ends either of
        // them.
        case 22:
            vc->state.intensity = VCI_NORMAL;
            break;
        case 23:
            vc->state.italic = 0;
            break;
        case 24:
            vc->state.underline = 0;
            break;
        case 25:
            vc->state.blink = 0;
            break;
        case 27:
            vc->state.reverse = 0;
            break;
        case 38:
            // The helper returns the last index it consumed and the loop's i++ steps past it. In
            // "38;5;196;1" it returns 2, so the 1 at index 3 is still read as bold.
            i = vc_t416_color(vc, i, true);
            break;
        case 48:
            i = vc_t416_color(vc, i, false);
            break;
        case 39:
            vc->state.color = u8((vc->default_color & 0x0f) | (vc->state.color & 0xf0));
            break;
        case 49:
            vc->state.color = u8((vc->default_color & 0xf0) | (vc->state.color & 0x0f));
            break;
        default:
            // The bright ranges are folded onto the normal ones by subtracting 60. 91 becomes 31
            // with bold added; 104 becomes 44, and the background gets no extra brightness.
            if (p >= 90 && p <= 107) {
                if (p < 100)
                    vc->state.intensity = VCI_BOLD;
                p -= 60;
            }
            if (p >= 30 && p <= 37)
                vc->state.color = u8(color_table[p - 30] | (vc->state.color & 0xf0));
            else if (p >= 40 && p <= 47)
                vc->state.color = u8((color_table[p - 40] << 4) | (vc->state.color & 0x0f));
            break;
        }
    }
    // One refresh after the loop covers all the parameters, since the cases above change only the
    // state.
    update_attr(vc);
}

static void enter_alt_screen(vc_data *vc)
{
    // A second request while the alternate screen is active must do nothing; it would otherwise
    // replace the saved main screen with the alternate one.
    if (vc->alt_screen)
        return;
    unsigned size = vc->rows * vc->cols * 2;
    auto *copy = static_cast<u16 *>(kmalloc(size, GFP_KERNEL));
    // If memory is short the console stays on the main screen, neither saved nor cleared.
    // alt_screen remains null, so the matching leave request does nothing either.
    if (!copy)
        return;
    memcpy(copy, vc->origin, size);
    vc->alt_screen = copy;
    // The code-point rows are handed over, not copied. Clearing uni_lines before the erase below
    // keeps that erase from touching the saved rows.
    vc->alt_uni_lines = vc->uni_lines;
    vc->uni_lines = nullptr;
    // The size is kept because the console may be resized before the main screen comes back.
    vc->alt_rows = vc->rows;
    vc->alt_cols = vc->cols;
    save_cur(vc);
    csi_J(vc, 2);
}

static void leave_alt_screen(vc_data *vc)
{
    if (!vc->alt_screen)
        return;
    // Only the area common to both sizes is copied, each side using its own row length. A 25x80
    // screen restored to 30x100 copies 25 rows of 80 cells, reading every 80 cells and writing
    // every 100.
    unsigned rows = min(vc->alt_rows, vc->rows), cols = min(vc->alt_cols, vc->cols);
    for (unsigned r = 0; r < rows; r++)
        memcpy(vc->origin + r * vc->cols, vc->alt_screen + r * vc->alt_cols, cols * 2);
    u32 **saved = vc->alt_uni_lines;
    // The saved code-point rows fit only the old size, so after a resize they are copied into rows
    // of the new size. If that allocation fails, saved becomes null and the console goes on
    // without the saved code points.
    if (saved && (vc->alt_rows != vc->rows || vc->alt_cols != vc->cols)) {
        u32 **fresh = vc_uniscr_alloc(vc->cols, vc->rows);
        if (fresh) {
            for (unsigned r = 0; r < rows; r++)
                memcpy(fresh[r], saved[r], cols * sizeof(u32));
        }
        kfree(saved);
        saved = fresh;
    }
    vc_uniscr_set(vc, saved);
    vc->alt_uni_lines = nullptr;
    // Follows the cell copy so that position, colours and character set belong to the restored
    // screen before it is redrawn.
    restore_cur(vc);
    if (con_should_update(vc))
        do_update_region(vc, vc->origin, vc->screen_bytes / 2);
    kfree(vc->alt_screen);
    vc->alt_screen = nullptr;
}

// A mode bit of the console's keyboard, set or cleared by a mode sequence.
static void kbd_mode_bit(vc_data *vc, unsigned bit, bool on)
{
    if (on)
        vt_set_kbd_mode_bit(vc->num, int(bit));
    else
        vt_clr_kbd_mode_bit(vc->num, int(bit));
}

static void csi_DEC_hl(vc_data *vc, bool on)
{
    for (unsigned i = 0; i <= vc->param_index; i++) {
        switch (vc->params[i]) {
        case 5:
            // invert_screen flips the cells already on screen, so setting the mode twice would
            // undo the effect. It runs only when the mode really changes.
            if (vc->screen_reverse != on) {
                vc->screen_reverse = on;
                invert_screen(vc, 0, int(vc->screen_bytes), false);
                update_attr(vc);
            }
            break;
        case 6:
            vc->origin_mode = on;
            // The cursor goes home after the flag is set, because what 0,0 means to gotoxay
            // depends on the origin mode.
            gotoxay(vc, 0, 0);
            break;
        case 7:
            vc->autowrap = on;
            break;
        case 9:
            vc->mouse_report_mode = on ? 1 : 0;
            break;
        case 25:
            vc->cursor_visible = on;
            break;
        case 1000:
            vc->mouse_report_mode = on ? 2 : 0;
            break;
        // Mode 1049 combines saving the cursor, switching and clearing; both helpers ignore a
        // request that matches the current state.
        case 1049:
            if (on)
                enter_alt_screen(vc);
            else
                leave_alt_screen(vc);
            break;
        case 2004:
            vc->bracketed_paste = on;
            break;
        case 1:
            kbd_mode_bit(vc, MODE_APP_CURSOR, on);
            break;
        case 8:
            kbd_mode_bit(vc, MODE_REPEAT, on);
            break;
        default:
            break;
        }
    }
}

static void csi_ECMA_hl(vc_data *vc, bool on)
{
    for (unsigned i = 0; i <= vc->param_index; i++) {
        switch (vc->params[i]) {
        case 3:
            vc->display_ctrl = on;
            break;
        case 4:
            vc->insert_mode = on;
            break;
        case 20:
            kbd_mode_bit(vc, MODE_CRLF, on);
            break;
        default:
            break;
        }
    }
}

static void csi_settings(vc_data *vc)
{
    // An omitted parameter reads as 0, since the array is cleared at the start of every CSI
    // sequence. has_m separates that from an explicit 0 where the default differs.
    unsigned m = vc->params[1];
    bool has_m = vc->param_index >= 1;
    switch (vc->params[0]) {
    case 1:
        if (vc->has_color && m < 16) {
            vc->underline_color = color_table[m];
            if (vc->state.underline)
                update_attr(vc);
        }
        break;
    case 2:
        if (vc->has_color && m < 16) {
            vc->half_bright_color = color_table[m];
            if (vc->state.intensity == VCI_HALF_BRIGHT)
                update_attr(vc);
        }
        break;
    case 8:
        // When glyph9_mask is 0x100 the ninth glyph bit takes the lowest bit of the attribute byte
        // and the colours sit one place higher, so the shift brings them back to the form of
        // default_color.
        vc->default_color = vc->glyph9_mask == 0x100 ? u8(vc->attr >> 1) : vc->attr;
        reset_sgr(vc);
        update_attr(vc);
        break;
    case 10:
        vc->bell_pitch = has_m ? m : 750;
        break;
    case 11:
        // A length of 2000 ms or more becomes 0, which silences the bell because the BEL handler
        // sounds only for a non-zero duration.
        vc->bell_duration = has_m ? (m < 2000 ? unsigned(msecs_to_jiffies(m)) : 0) : 125;
        break;
    case 16:
        vc->cursor_blink_ms = (has_m && m >= 50 && m <= 65535) ? u16(m) : 200;
        break;
    case 9:
        // The parameter is in minutes, capped at 60; 10 passes 600. Leaving it out passes 0.
        vt_set_blank_interval(int(min(has_m ? m : 0u, 60u)) * 60);
        poke_blanked_console();
        break;
    case 12:
        // Consoles are numbered from 1 in the sequence and from 0 in the kernel. Testing m >= 1
        // first keeps m - 1 from wrapping to a huge index.
        if (has_m && m >= 1 && vc_cons_allocated(m - 1))
            set_console(m - 1);
        break;
    case 13:
        poke_blanked_console();
        break;
    case 14:
        vt_set_powerdown_interval(min(has_m ? m : 0u, 60u) * 60000ul);
        break;
    case 15:
        set_console(previous_console);
        break;
    default:
        break;
    }
}

static void csi_ECMA(vc_data *vc, tty_struct *tty, u8 c)
{
    // Zero stands for an omitted parameter as well as a written 0. Counts use cnt, which turns it
    // into 1, while commands where 0 has its own meaning use n.
    unsigned n = vc->params[0], m = vc->params[1];
    unsigned cnt = n ? n : 1;
    int x = int(vc->state.x), y = int(vc->state.y);
    switch (c) {
    case '@':
        // The count is limited to the cells from the cursor to the end of the row, so at column 70
        // of 80 at most 10 are inserted.
        insert_char(vc, min(cnt, vc->cols - vc->state.x));
        return;
    case 'A':
        // Parameters can be as large as an unsigned allows. The cap of 0x7fff keeps the conversion
        // to int and the sum with the position from overflowing; any screen edge is left to
        // gotoxy.
        gotoxy(vc, x, y - int(min(cnt, 0x7fffu)));
        return;
    case 'B':
    case 'e':
        gotoxy(vc, x, y + int(min(cnt, 0x7fffu)));
        return;
    case 'C':
    case 'a':
        gotoxy(vc, x + int(min(cnt, 0x7fffu)), y);
        return;
    case 'D':
        gotoxy(vc, x - int(min(cnt, 0x7fffu)), y);
        return;
    case 'E':
        gotoxy(vc, 0, y + int(min(cnt, 0x7fffu)));
        return;
    case 'F':
        gotoxy(vc, 0, y - int(min(cnt, 0x7fffu)));
        return;
    case 'G':
    case '`':
        gotoxy(vc, int(min(n ? n - 1 : 0, 0x7fffu)), y);
        return;
    case 'H':
    case 'f':
        // Row comes first in the sequence, column second, both counted from 1: "5;10H" goes to x =
        // 9, y = 4. Zero and one both mean the first position.
        gotoxay(vc, int(min(m ? m - 1 : 0, 0x7fffu)), int(min(n ? n - 1 : 0, 0x7fffu)));
        return;
    case 'J':
        csi_J(vc, n);
        return;
    case 'K':
        csi_K(vc, n);
        return;
    case 'L':
        con_scroll(vc, vc->state.y, vc->bottom, SCROLL_DOWN, min(cnt, vc->rows - vc->state.y));
        vc->wrap_pending = false;
        return;
    case 'M':
        con_scroll(vc, vc->state.y, vc->bottom, SCROLL_UP, min(cnt, vc->rows - vc->state.y));
        vc->wrap_pending = false;
        return;
    case 'P':
        delete_char(vc, min(cnt, vc->cols - vc->state.x));
        return;
    case 'X':
        csi_X(vc, n);
        return;
    case ']':
        csi_settings(vc);
        return;
    case 'c':
        if (!n)
            respond(vc, tty, "\033[?6c");
        return;
    case 'd':
        gotoxay(vc, x, int(min(n ? n - 1 : 0, 0x7fffu)));
        return;
    case 'g':
        // The stop table covers 256 columns; a cursor beyond that has no bit to clear.
        if (n == 0 && vc->state.x < 256)
            set_tab_stop(vc, vc->state.x, false);
        else if (n == 3)
            memset(vc->tab_stops, 0, sizeof(vc->tab_stops));
        return;
    case 'h':
        csi_ECMA_hl(vc, true);
        return;
    case 'l':
        csi_ECMA_hl(vc, false);
        return;
    case 'm':
        csi_m(vc);
        return;
    case 'n':
        if (n == 5) {
            respond(vc, tty, "\033[0n");
        } else if (n == 6) {
            char buf[40];
            snprintf(buf, sizeof(buf), "\033[%d;%dR", int(vc->state.y + (vc->origin_mode ? vc->top + 1 : 1)),
                     int(vc->state.x + 1));
            respond(vc, tty, buf);
        }
        return;
    case 'q':
        if (n < 4)
            vt_set_led_state(vc->num, n < 3 ? int(n) : 4);
        return;
    case 'r': {
        // Rows arrive counted from 1 and inclusive, while the region is stored as a zero-based
        // first row and an exclusive end. "5;10r" gives top = 4 and bottom = 10, covering rows 4
        // to 9. A region of fewer than two rows, or one past the screen, is ignored.
        unsigned top = n ? n : 1, bottom = m ? m : vc->rows;
        if (top < bottom && bottom <= vc->rows) {
            vc->top = top - 1;
            vc->bottom = bottom;
            gotoxay(vc, 0, 0);
        }
        return;
    }
    case 's':
        save_cur(vc);
        return;
    case 'u':
        restore_cur(vc);
        return;
    default:
        return;
    }
}

static void csi_DEC(vc_data *vc, tty_struct *tty, u8 c)
{
    switch (c) {
    case 'c':
        // Three parameters are packed into one word, the first in the low byte: "17;0;64" becomes
        // 0x400011. A first parameter of 0 returns to the default cursor.
        vc->cursor_type = vc->params[0] ? (vc->params[0] | vc->params[1] << 8 | vc->params[2] << 16)
                                        : u32(vt_cur_default);
        return;
    case 'h':
        csi_DEC_hl(vc, true);
        return;
    case 'l':
        csi_DEC_hl(vc, false);
        return;
    case 'm':
        clear_selection();
        vc->complement_mask = vc->params[0] ? u16(vc->params[0] << 8 | vc->params[1]) : vc->saved_complement_mask;
        return;
    case 'n':
        csi_ECMA(vc, tty, c);
        return;
    default:
        return;
    }
}

// param_index stays below NPAR, so the digit code can index params without a check. Once the array
// is full the state becomes PS_CSI_IGNORE, and the whole sequence is dropped instead of acting on
// part of its parameters.
static void next_param(vc_data *vc)
{
    if (vc->param_index < NPAR - 1)
        vc->param_index++;
    else
        vc->parser_state = PS_CSI_IGNORE;
}

static int hexval(u8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static void select_g(vc_data *vc, unsigned set, u8 c)
{
    u8 sel;
    switch (c) {
    case '0':
        sel = GRAF_MAP;
        break;
    case 'B':
        sel = LAT1_MAP;
        break;
    case 'U':
        sel = IBMPC_MAP;
        break;
    case 'K':
        sel = USER_MAP;
        break;
    default:
        return;
    }
    vc->state.g_sets[set] = sel;
    // Loading the inactive set only records it; it takes effect when shift-out or shift-in selects
    // it.
    if (vc->state.active_set == set)
        vc->translate = set_translate(sel, vc);
}

// Three stages in a fixed order: string states swallow their bytes, then control codes act in
// whatever state remains, then the byte is read according to the state. A control code inside a
// sequence therefore acts at once: a line feed between the digits of a CSI sequence moves the
// cursor and the sequence continues.
static void do_con_trol(vc_data *vc, tty_struct *tty, u8 c)
{
    // Strings of the operating-system, application, privacy and device-control kinds are
    // skipped to their end.
    switch (vc->parser_state) {
    case PS_OSC:
    case PS_APC:
    case PS_PM:
    case PS_DCS:
        // BEL ends the string here and does not sound. ESC ends it too and opens a new sequence,
        // so the usual ESC backslash terminator works: the backslash arrives in PS_ESC, matches
        // nothing and leaves the parser in its normal state.
        if (c == 0x07 || c == 0x18 || c == 0x1a)
            vc->parser_state = PS_NORMAL;
        else if (c == 0x1b)
            vc->parser_state = PS_ESC;
        else if (c == 0x9b)
            vc->parser_state = PS_CSI_START;
        return;
    default:
        break;
    }

    switch (c) {
    case 0x00:
        return;
    case 0x07:
        if (vc->bell_duration)
            kd_mksound(vc->bell_pitch, vc->bell_duration);
        return;
    case 0x08:
        bs(vc);
        return;
    case 0x09:
        do_tab(vc);
        return;
    case 0x0a:
    case 0x0b:
    case 0x0c:
        lf(vc);
        if (vt_get_kbd_mode_bit(vc->num, int(MODE_CRLF)))
            cr(vc);
        return;
    case 0x0d:
        cr(vc);
        return;
    case 0x0e:
        vc->state.active_set = 1;
        vc->translate = set_translate(vc->state.g_sets[1], vc);
        // With the second set active, most control codes are drawn as glyphs, and UTF-8 decoding
        // is bypassed until shift-in clears the flag.
        vc->display_ctrl = true;
        return;
    case 0x0f:
        vc->state.active_set = 0;
        vc->translate = set_translate(vc->state.g_sets[0], vc);
        vc->display_ctrl = false;
        return;
    case 0x18:
    case 0x1a:
        vc->parser_state = PS_NORMAL;
        return;
    case 0x1b:
        vc->parser_state = PS_ESC;
        return;
    case 0x7f:
        return;
    case 0x9b:
        vc->parser_state = PS_CSI_START;
        return;
    default:
        break;
    }

    switch (vc->parser_state) {
    case PS_NORMAL:
    case PS_FUNCKEY:
        vc->parser_state = PS_NORMAL;
        return;
    case PS_ESC:
        // Set before the inner switch, so that an unknown letter ends the sequence and only the
        // cases that expect more bytes choose another state.
        vc->parser_state = PS_NORMAL;
        switch (c) {
        case '#':
            vc->parser_state = PS_HASH;
            return;
        case '%':
            vc->parser_state = PS_PERCENT;
            return;
        case '(':
            vc->parser_state = PS_SET_G0;
            return;
        case ')':
            vc->parser_state = PS_SET_G1;
            return;
        case '7':
            save_cur(vc);
            return;
        case '8':
            restore_cur(vc);
            return;
        case 'D':
            lf(vc);
            return;
        case 'E':
            cr(vc);
            lf(vc);
            return;
        case 'H':
            if (vc->state.x < 256)
                set_tab_stop(vc, vc->state.x, true);
            return;
        case 'M':
            ri(vc);
            return;
        case 'P':
            vc->parser_state = PS_DCS;
            return;
        case 'Z':
            respond(vc, tty, "\033[?6c");
            return;
        case '[':
            vc->parser_state = PS_CSI_START;
            return;
        case ']':
            vc->parser_state = PS_OSC_START;
            return;
        case '^':
            vc->parser_state = PS_PM;
            return;
        case '_':
            vc->parser_state = PS_APC;
            return;
        case 'c':
            reset_terminal(vc, true);
            return;
        case '=':
            vt_set_kbd_mode_bit(vc->num, int(MODE_APP_KEYPAD));
            return;
        case '>':
            vt_clr_kbd_mode_bit(vc->num, int(MODE_APP_KEYPAD));
            return;
        default:
            return;
        }
    case PS_OSC_START:
        // The palette form has a fixed length and no terminator, unlike the numbered strings,
        // which are skipped until one arrives.
        if (c == 'P') {
            memset(vc->params, 0, sizeof(vc->params));
            vc->param_index = 0;
            vc->parser_state = PS_PALETTE;
        } else if (c >= '0' && c <= '9') {
            vc->parser_state = PS_OSC;
        } else {
            if (c == 'R')
                reset_palette(vc);
            vc->parser_state = PS_NORMAL;
        }
        return;
    case PS_PALETTE: {
        int v = hexval(c);
        if (v < 0) {
            vc->parser_state = PS_NORMAL;
            return;
        }
        vc->params[vc->param_index++] = unsigned(v);
        // One digit for the entry and two for each component. "P1FF8000" gives params[0] = 1, so i
        // = 3, and bytes 3 to 5 of the palette become 255, 128 and 0. Any non-hex byte before the
        // seventh digit abandons the change.
        if (vc->param_index == 7) {
            unsigned i = vc->params[0] * 3;
            vc->palette[i] = u8(16 * vc->params[1] + vc->params[2]);
            vc->palette[i + 1] = u8(16 * vc->params[3] + vc->params[4]);
            vc->palette[i + 2] = u8(16 * vc->params[5] + vc->params[6]);
            set_palette(vc);
            vc->parser_state = PS_NORMAL;
        }
        return;
    }
    case PS_CSI_START:
        // Clearing all parameters is what makes omitted ones read as 0, on which the CSI handlers
        // depend.
        memset(vc->params, 0, sizeof(vc->params));
        vc->param_index = 0;
        vc->parser_state = PS_CSI_PARAMS;
        switch (c) {
        case '[':
            // A doubled bracket is a function-key code: the next byte is swallowed by PS_FUNCKEY
            // instead of being drawn.
            vc->parser_state = PS_FUNCKEY;
            return;
        case '?':
            vc->private_prefix = 1;
            return;
        case '=':
            vc->private_prefix = 2;
            return;
        case '>':
            vc->private_prefix = 3;
            return;
        case '<':
            vc->private_prefix = 4;
            return;
        default:
            vc->private_prefix = 0;
            break;
        }
        // A first byte that is not a prefix is already a digit, a separator or the final letter,
        // so it is handled at once by the parameter code.
        fallthrough;
    case PS_CSI_PARAMS:
    case PS_CSI_SUBPARAMS:
        if (c >= '0' && c <= '9') {
            vc->params[vc->param_index] = vc->params[vc->param_index] * 10 + (c - '0');
            return;
        }
        if (c == ';') {
            // Must precede next_param, which may set PS_CSI_IGNORE; in the other order that state
            // would be overwritten.
            if (vc->parser_state == PS_CSI_SUBPARAMS)
                vc->parser_state = PS_CSI_PARAMS;
            next_param(vc);
            return;
        }
        if (c == ':') {
            if (vc->parser_state == PS_CSI_SUBPARAMS) {
                next_param(vc);
                return;
            }
            unsigned p = vc->params[vc->param_index];
            // Colons are accepted only after these colour selectors, and their parts are stored as
            // ordinary parameters, so "38:5:196" reaches csi_m like "38;5;196". After any other
            // number, as in "4:3m", the whole sequence is ignored, so the 3 is not taken for
            // italic.
            if (p == 38 || p == 48 || p == 58) {
                vc->parser_state = PS_CSI_SUBPARAMS;
                next_param(vc);
            } else {
                vc->parser_state = PS_CSI_IGNORE;
            }
            return;
        }
        if (c >= 0x20 && c <= 0x3f) {
            vc->parser_state = PS_CSI_IGNORE;
            return;
        }
        // Any other byte is the final one. The sequence ends here whether or not a handler knows
        // the letter, and the prefixes numbered 2 to 4 are consumed with no effect.
        vc->parser_state = PS_NORMAL;
        switch (vc->private_prefix) {
        case 0:
            csi_ECMA(vc, tty, c);
            break;
        case 1:
            csi_DEC(vc, tty, c);
            break;
        default:
            break;
        }
        return;
    case PS_CSI_IGNORE:
        // Keeps discarding parameter and intermediate bytes; the first byte outside 0x20 to 0x3f
        // is taken as the final letter and dropped as well.
        if (c < 0x20 || c > 0x3f)
            vc->parser_state = PS_NORMAL;
        return;
    case PS_HASH:
        vc->parser_state = PS_NORMAL;
        if (c == '8') {
            // The screen is filled with E by lending that letter to the blank cell for one full
            // erase. The space must be put back straight after, or later erases would also write
            // E.
            vc->blank_cell = u16((vc->blank_cell & 0xff00) | 'E');
            csi_J(vc, 2);
            vc->blank_cell = u16((vc->blank_cell & 0xff00) | ' ');
            do_update_region(vc, vc->origin, vc->screen_bytes / 2);
        }
        return;
    case PS_SET_G0:
        select_g(vc, 0, c);
        vc->parser_state = PS_NORMAL;
        return;
    case PS_SET_G1:
        select_g(vc, 1, c);
        vc->parser_state = PS_NORMAL;
        return;
    case PS_PERCENT:
        if (c == '@')
            vc->utf8 = false;
        else if (c == 'G' || c == '8')
            vc->utf8 = true;
        vc->parser_state = PS_NORMAL;
        return;
    default:
        vc->parser_state = PS_NORMAL;
        return;
    }
}

// UTF-8 decoding of one byte.  Returns the code point, -1 when more bytes are needed; *rescan
// asks for the byte to be processed again after the returned replacement.
static int vc_translate_unicode(vc_data *vc, u8 c, bool *rescan)
{
    static constexpr u32 utf8_length_limits[] = {0x7f, 0x7ff, 0xffff, 0x10ffff};
    if ((c & 0xc0) == 0x80) {
        if (!vc->utf_left)
            return int(UCS_REPLACEMENT);
        vc->utf_acc = (vc->utf_acc << 6) | (c & 0x3f);
        // param_index doubles as the count of continuation bytes. This does not disturb the CSI
        // parser, because decoding happens only in the normal state and a CSI sequence resets the
        // index when it starts.
        vc->param_index++;
        if (--vc->utf_left)
            return -1;
        u32 v = u32(vc->utf_acc);
        unsigned extra = vc->param_index;
        // The value must need exactly the length used. E2 82 AC gives 0x20AC with extra = 2, which
        // lies above 0x7ff and within 0xffff. C0 80 gives 0 with extra = 1, which one byte could
        // hold, so it is replaced.
        if (extra < 1 || extra > 3 || v <= utf8_length_limits[extra - 1] || v > utf8_length_limits[extra])
            return int(UCS_REPLACEMENT);
        // Surrogate halves are not characters in their own right, so their encoded forms are
        // replaced.
        if (v >= 0xd800 && v <= 0xdfff)
            return int(UCS_REPLACEMENT);
        return int(v);
    }
    if (vc->utf_left) {
        // A character was cut short by a byte that does not continue it. For C3 41, the caller
        // draws the replacement for C3 and then decodes 41 afresh as A.
        vc->utf_left = 0;
        *rescan = true;
        return int(UCS_REPLACEMENT);
    }
    if (c < 0x80)
        return c;
    vc->param_index = 0;
    if ((c & 0xe0) == 0xc0) {
        vc->utf_left = 1;
        vc->utf_acc = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        vc->utf_left = 2;
        vc->utf_acc = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        vc->utf_left = 3;
        vc->utf_acc = c & 0x07;
    } else {
        return int(UCS_REPLACEMENT);
    }
    return -1;
}

static bool vc_is_control(const vc_data *vc, int tc, int c)
{
    // Inside a sequence every byte belongs to the state machine, printable or not.
    if (vc->parser_state != PS_NORMAL)
        return true;
    if (!tc)
        return true;
    if (c < 0x20) {
        // While control codes are displayed, only those that would leave the console unusable as
        // glyphs still act. BEL (0x07), for instance, is drawn here, and ESC still works so that
        // the mode can be left.
        if (vc->display_ctrl)
            return c == 0x00 || c == 0x08 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x0e || c == 0x0f ||
                   c == 0x1b;
        if (vc->utf8)
            return true;
        // With single-byte sets, the codes not listed, such as 0x01, have glyphs of their own and
        // are drawn.
        return c == 0x00 || (c >= 0x07 && c <= 0x0f) || c == 0x18 || c == 0x1a || c == 0x1b;
    }
    if (c == 0x7f && !vc->display_ctrl)
        return true;
    // In UTF-8 this is the code point U+009B, encoded C2 9B. The caller passes on the raw last
    // byte, also 0x9b, so it starts a CSI sequence in both encodings.
    if (c == 0x9b)
        return true;
    return false;
}

// Moves back over the previous cell for a character that combines with it.
static void step_back(vc_data *vc)
{
    // With a wrap pending the cursor still stands on the last cell written, so cancelling the wrap
    // is enough; moving as well would land one cell too far left.
    if (vc->state.x > 0 && !vc->wrap_pending) {
        vc->pos--;
        vc->state.x--;
    }
    vc->wrap_pending = false;
}

[[gnu::always_inline]] static inline void put_cell(vc_data *vc, u16 glyph, u8 attr, u32 uc)
{
    // Wrapping changes the row and may scroll, and inserting shifts cells, so the pending run is
    // drawn while its row and cells are still as recorded.
    if (vc->wrap_pending || vc->insert_mode)
        con_flush(vc);
    if (vc->wrap_pending) {
        cr(vc);
        lf(vc);
    }
    if (vc->insert_mode)
        insert_char(vc, 1);
    vc_uniscr_putc(vc, uc);
    u16 cell = u16(attr << 8 | (glyph & 0xff));
    // The low eight glyph bits share the cell with the attribute; bit 8 goes wherever glyph9_mask
    // says. Glyph 0x1A5 stores 0xA5 plus the mask.
    if (vc->glyph9_mask && (glyph & 0x100))
        cell |= vc->glyph9_mask;
    *vc->pos = cell;
    if (vc->draw_x < 0 && vc_is_drawn(vc)) {
        vc->draw_x = int(vc->state.x);
        vc->draw_from = vc->pos;
    }
    if (vc->draw_x >= 0)
        vc->draw_to = vc->pos + 1;
    if (vc->state.x == vc->cols - 1) {
        // The wrap is put off until another character arrives, so filling the last column does not
        // scroll by itself. With autowrap off, the next character overwrites the same cell.
        vc->wrap_pending = vc->autowrap;
    } else {
        vc->state.x++;
        vc->pos++;
    }
}

// Whether a code point may be double or zero width: none below the first entries of the two
// tables is, so printable ASCII skips both searches.
[[gnu::always_inline]] static inline bool ucs_may_be_wide_or_zero(u32 cp)
{
    return cp >= ucs_zero_width_bmp[0].first || cp >= ucs_double_width_bmp[0].first;
}

// Draws one glyph (or drops the character).
[[gnu::always_inline]] static inline void vc_con_write_normal(vc_data *vc, int tc, int c)
{
    unsigned width = 1;
    u16 charmask = vc->glyph9_mask ? 0x1ff : 0xff;
    // The code point remembered for the cell, kept apart from the glyph so that the text can be
    // known even when a substitute is drawn.
    u32 record = u32(c);
    bool legacy = !vc->utf8 || vc->display_ctrl;
    if (!legacy && ucs_may_be_wide_or_zero(u32(c))) {
        if (ucs_is_double_width(u32(c))) {
            width = 2;
            vc_uniscr_check(vc);
        } else if (ucs_is_zero_width(u32(c))) {
            u32 prev = vc_uniscr_getc(vc, -1);
            // The previous character was double width: its second cell holds the filler 0x200B.
            // The mark takes over that filler, drawn as a space, so no extra column is used.
            if (ucs_is_double_width(vc_uniscr_getc(vc, -2)) && prev == 0x200B) {
                step_back(vc);
                tc = ' ';
            } else if (c == 0xFE0F && prev) {
                // The variation selector gets a cell of its own, drawn as a space, which widens
                // the character before it to two columns.
                tc = ' ';
            } else if (u32 composed = prev ? ucs_recompose(prev, u32(c)) : 0) {
                // Base and mark have a single combined form, as e followed by U+0301 has U+00E9,
                // so the base's cell is drawn again with that character.
                step_back(vc);
                tc = int(composed);
                c = int(composed);
                record = composed;
            } else {
                notify_write(vc, unsigned(c));
                return;
            }
        }
    }

    int u = tc, glyph = -1;
    bool inverse = false;
    // Each try may swap the character for its fallback and look again; the limit of four ends the
    // search even if fallbacks lead in a circle.
    for (int tries = 0; tries < 4; tries++) {
        int g = uni_to_pc(vc, u);
        if (g >= 0 && g <= charmask) {
            glyph = g;
            break;
        }
        if (g == -1)
            return; // nothing to display
        // A single-byte set may use the code itself as the glyph index when the map has no entry;
        // in UTF-8 that is allowed for ASCII only.
        if ((legacy || u < 0x80) && u >= 0 && u <= charmask) {
            glyph = u;
            break;
        }
        vc_uniscr_check(vc);
        u32 f = ucs_get_fallback(u32(u));
        if (f && int(f) != u) {
            u = int(f);
            continue;
        }
        g = uni_to_pc(vc, UCS_REPLACEMENT);
        if (g >= 0 && g <= charmask) {
            glyph = g;
        } else {
            glyph = '?';
            inverse = true;
        }
        break;
    }
    if (glyph < 0) {
        glyph = '?';
        inverse = true;
    }

    u8 attr = vc->attr;
    if (inverse) {
        con_flush(vc);
        if (!vc->has_color)
            attr ^= 0x08;
        else
            attr = u8((attr & 0x88) | ((attr & 0x70) >> 4) | ((attr & 0x07) << 4));
    }
    put_cell(vc, u16(glyph), attr, record);
    if (width == 2) {
        int sp = uni_to_pc(vc, ' ');
        // The second half of a wide character is a blank cell recorded as 0x200B, the mark that
        // the zero-width code above looks for.
        put_cell(vc, u16(sp >= 0 ? sp : ' '), vc->attr, 0x200B);
    }
    if (inverse)
        con_flush(vc);
    notify_write(vc, unsigned(c));
}

// Printable ASCII on a UTF-8 console in its plain state, with no notifier to ask first: the
// bulk of what is written, drawn as vc_con_write_normal draws it without its general steps (no
// decoding, no control test, no width searches, no fallbacks).  Draws such bytes from buf[n]
// on and returns the index of the first it leaves, untouched, to the general path.  The state
// tested once is the parser's own, and the code-point map changes only under the console lock
// this writer holds: drawing and scrolling change neither.
static int vc_put_plain_run(vc_data *vc, tty_struct *tty, const u8 *buf, int n, int count)
{
    // utf_left matters here too: an ASCII byte that interrupts an unfinished character must first
    // produce a replacement, which only the general path does.
    if (vc->parser_state != PS_NORMAL || !vc->utf8 || vc->display_ctrl || vc->utf_left)
        return n;
    unicode_map *p = vc->unimap_loc ? *vc->unimap_loc : nullptr;
    u16 **dir = p ? p->dir[0] : nullptr;
    if (!dir)
        return n;
    // uni_to_pc specialised to printable ASCII, which lies in the first directory's first two
    // rows: the map, directory and rows are looked up once for the run, and the glyph test
    // against charmask covers uni_to_pc's MAX_GLYPH test.
    u16 *rows[2] = {dir[0], dir[1]};
    const int charmask = vc->glyph9_mask ? 0x1ff : 0xff;
    for (; n < count; n++) {
        if (tty && tty->flow.stopped)
            break;
        u8 c = buf[n];
        // The unsigned subtraction tests both ends at once: 0x20 to 0x7e give 0 to 0x5e, while
        // 0x1f wraps to 0xff and 0x7f gives 0x5f.
        if (u8(c - 0x20) >= 0x5f || !vt_notifier_chain_idle())
            break;
        // The map's rows hold 64 entries each: for A, 0x41 >> 6 selects row 1 and 0x41 & 0x3f
        // entry 1.
        const u16 *row = rows[c >> 6];
        if (!row)
            break;
        int g = row[c & 0x3f];
        if (g > charmask)
            break;
        put_cell(vc, u16(g), vc->attr, c);
        notify_write(vc, c);
    }
    return n;
}

// Returns how many bytes were consumed, which is less than count when the tty is stopped part way,
// so the caller can offer the rest later.
int vc_do_con_write(vc_data *vc, tty_struct *tty, const u8 *buf, int count)
{
    int n = 0;
    if (vc->num == foreground_console)
        hide_cursor(vc);
    vc->draw_x = -1;
    for (; n < count; n++) {
        if (tty && tty->flow.stopped)
            break;
        n = vc_put_plain_run(vc, tty, buf, n, count);
        // The plain run may have used up the buffer or met a stopped tty; buf[n] must not be read
        // in the first case nor consumed in the second.
        if (n == count || (tty && tty->flow.stopped))
            break;
        u8 orig = buf[n];
        bool rescan;
        do {
            rescan = false;
            int tc, c;
            if (vc->parser_state != PS_NORMAL) {
                tc = c = orig;
            } else if (vc->utf8 && !vc->display_ctrl) {
                c = vc_translate_unicode(vc, orig, &rescan);
                // Nothing to draw yet: the partial character stays in utf_acc and utf_left until
                // the next byte, even across calls.
                if (c < 0)
                    break;
                tc = c;
            } else {
                // The toggled-meta map shows the upper half of the set, so 0x41 is looked up as
                // 0xC1.
                u8 b = vc->toggle_meta ? u8(orig | 0x80) : orig;
                c = b;
                tc = vc->translate[b];
            }
            if (!vt_notifier_chain_idle() && vt_notifier_call(VTN_PREWRITE, vc, unsigned(tc)) == notifier_stop)
                break;
            if (vc_is_control(vc, tc, c)) {
                // Control codes may move the cursor, scroll or erase, so the run is drawn before
                // any of them acts.
                con_flush(vc);
                do_con_trol(vc, tty, orig);
                break;
            }
            vc_con_write_normal(vc, tc, c);
        } while (rescan);
    }
    con_flush(vc);
    notify_update(vc);
    return n;
}

int do_con_write(tty_struct *tty, const u8 *buf, int count)
{
    // The console lock cannot be taken in interrupt context. The output is dropped but reported as
    // written, so that the caller does not retry.
    if (in_interrupt())
        return count;
    console_lock();
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    // Checked under the lock, so that the console cannot be judged before it is held; the index
    // range is tested before vc_cons is indexed with it.
    if (!vc || unsigned(tty->index) >= MAX_CONSOLES || vc_cons[tty->index].d != vc) {
        pr_warn_once("con_write: tty %d not allocated\n", tty->index);
        console_unlock();
        return 0;
    }
    int n = vc_do_con_write(vc, tty, buf, count);
    console_unlock();
    return n;
}

// Takes no lock itself: the caller must already hold the console lock, as do_con_write does around
// the same call.
int vc_write_bytes(vc_data *vc, const u8 *buf, int count)
{
    return vc_do_con_write(vc, vc->port.tty, buf, count);
}

void mouse_report(tty_struct *tty, int butt, int mrx, int mry)
{
    // Each value is sent as one printable byte. Positions count from 0 here and from 1 in the
    // report, hence '!' instead of a space: column 9 is sent as 33 + 9 = 42, an asterisk.
    char buf[8] = {'\033', '[', 'M', char(' ' + butt), char('!' + mrx), char('!' + mry), 0};
    respond_string(buf, 6, tty->port);
}

// Reports the foreground console's mode: 1 after private mode 9, 2 after mode 1000, and 0 when
// reporting is off or no console is there.
int mouse_reporting()
{
    vc_data *vc = vc_cons[foreground_console].d;
    return vc ? vc->mouse_report_mode : 0;
}

} // namespace vorel
