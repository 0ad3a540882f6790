// Virtual consoles: the table of consoles, allocation, release, resizing and redrawing, the
// Unicode shadow screen, the screen primitives, the console tty driver "tty" (4, 1..63), the
// kernel console "tty", and the boot-time set-up (con_init at console initialisation, vty_init
// from tty_init).  All console state is serialised by the console lock.
#include <vorel/bug.h>
#include <vorel/cdev.h>
#include <vorel/console.h>
#include <vorel/crash_services.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/keyboard.h>
#include <vorel/moduleparam.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/tty_flip.h>
#include <vorel/vt.h>

#include "vt_internal.h"

namespace vorel {

// Keeps the state of the virtual consoles and the display in step. A console is a vc_data reached
// through vc_cons; its text is a buffer of cells, mirrored as code points in uni_lines when that
// exists, and the primitives change the memory first and then call the back end in vc->sw if the
// console is drawn. set_origin must follow a change of buffer, size or visibility, since origin,
// screen_end and pos derive from them. con_init makes console 0 and registers the kernel console,
// vty_init later registers the tty driver, and con_install allocates a console when its tty is
// installed.
constinit vc vc_cons[MAX_CONSOLES] = {};
constinit unsigned foreground_console = 0, previous_console = 0;
// visual_init points a console's display_owner_ref here, and redraw_screen stores the new
// console's number through that pointer on a switch.
constinit unsigned display_fg_console = 0;
constinit const console_switch *default_switch = nullptr;
// The back end chosen for a console number; visual_init takes default_switch where the entry is
// null.
constinit const console_switch *switch_map[MAX_CONSOLES] = {};
constinit tty_driver *vt_tty_driver = nullptr;
// An atomic chain, so its callbacks must not sleep.
constinit ATOMIC_NOTIFIER_HEAD(vt_notifier_chain);
// The cell under the soft cursor, -1 when none is drawn.
constinit int softcursor_original = -1;
// The remembered pointer cell of complement_pos.
static constinit u16 *complement_p = nullptr;
// The cell's value before it was inverted, with its column and row, so that complement_pos can put
// it back and redraw it.
static constinit u16 complement_old = 0, complement_oldx = 0, complement_oldy = 0;
// Set near the end of con_init; until then vt_console_print drops its text.
constinit bool printable = false;

// ANSI colour numbers to palette order.
constinit const u8 color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// The default palette by colour number, one table for each component: entry 1 is 170, 0, 0, a red.
// vc_init and reset_palette copy it into the console, so a change here does not reach an existing
// console by itself.
constinit u8 default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
constinit u8 default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
constinit u8 default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};

// Read by reset_terminal, so a new value takes effect at a console's next reset. vty_init also
// takes the tty driver's initial IUTF8 flag from it.
constinit int vt_default_utf8 = 1;
// -1 means not chosen; con_init or vc_allocate then makes it 1. reset_terminal shows the cursor
// for a nonzero value.
constinit int vt_global_cursor_default = -1;
constinit int vt_cur_default = int(CURSOR_UNDERLINE);
static constinit int default_color = 7;
static constinit int default_underline_color = 3;
static constinit int default_italic_color = 2;
module_param_named("vt.", default_utf8, vt_default_utf8, int, 0644);
module_param_named("vt.", global_cursor_default, vt_global_cursor_default, int, 0644);
module_param_named("vt.", cur_default, vt_cur_default, int, 0644);
module_param_named("vt.", color, default_color, int, 0644);
module_param_named("vt.", underline, default_underline_color, int, 0644);
module_param_named("vt.", italic, default_italic_color, int, 0644);
static constinit kparam_array default_red_arr = {16, 1, nullptr, &param_ops_byte, default_red};
static constinit kparam_array default_grn_arr = {16, 1, nullptr, &param_ops_byte, default_grn};
static constinit kparam_array default_blu_arr = {16, 1, nullptr, &param_ops_byte, default_blu};
module_param_cb("vt.", default_red, &param_array_ops, &default_red_arr, 0644);
module_param_cb("vt.", default_grn, &param_array_ops, &default_grn_arr, 0644);
module_param_cb("vt.", default_blu, &param_array_ops, &default_blu_arr, 0644);

static inline void warn_console_unlocked()
{
    // An oops may have to print without the lock, so no warning is given then.
    WARN_ON(!is_console_locked() && !oops_in_progress);
}

int register_vt_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&vt_notifier_chain, nb); }
int unregister_vt_notifier(notifier_block *nb) { return atomic_notifier_chain_unregister(&vt_notifier_chain, nb); }

int vt_notifier_call(unsigned long event, vc_data *vc, unsigned unicode)
{
    vt_notifier_param param = {vc, unicode};
    return atomic_notifier_call_chain(&vt_notifier_chain, event, &param);
}

void notify_update(vc_data *vc)
{
    vt_notifier_param param = {vc, 0};
    atomic_notifier_call_chain(&vt_notifier_chain, VTN_UPDATE, &param);
}

// A console is drawn while it is shown and the screen is not blanked.
bool con_should_update(const vc_data *vc) { return vc_is_drawn(vc); }

bool vc_cons_allocated(unsigned n) { return n < MAX_CONSOLES && vc_cons[n].d; }

// ---- Unicode shadow screen -------------------------------------------------------------------

u32 **vc_uniscr_alloc(unsigned cols, unsigned rows)
{
    // One block holds the row pointers followed by the code points, so a single kfree releases
    // both. For 25 rows of 80 columns with 8-byte pointers it is 25 * 8 + 2000 * 4 = 8200 bytes.
    size_t size = size_t(rows) * sizeof(u32 *) + size_t(rows) * cols * sizeof(u32);
    auto **uni_lines = static_cast<u32 **>(kmalloc(size, GFP_KERNEL));
    if (!uni_lines)
        return nullptr;
    u32 *p = reinterpret_cast<u32 *>(uni_lines + rows);
    for (unsigned r = 0; r < rows; r++) {
        uni_lines[r] = p;
        for (unsigned c = 0; c < cols; c++)
            p[c] = ' ';
        p += cols;
    }
    return uni_lines;
}

// Takes ownership of n and frees the block it replaces; null drops the shadow screen.
void vc_uniscr_set(vc_data *vc, u32 **n)
{
    kfree(vc->uni_lines);
    vc->uni_lines = n;
}

static void vc_uniscr_insert(vc_data *vc, unsigned nr)
{
    if (!vc->uni_lines)
        return;
    u32 *ln = vc->uni_lines[vc->state.y];
    unsigned x = vc->state.x, cols = vc->cols;
    // nr must not exceed cols - x, or the unsigned length wraps. With 80 columns, x = 10 and nr =
    // 3, 67 code points move from column 10 to column 13, and columns 10 to 12 become spaces.
    memmove(&ln[x + nr], &ln[x], (cols - x - nr) * sizeof(u32));
    for (unsigned i = 0; i < nr; i++)
        ln[x + i] = ' ';
}

static void vc_uniscr_delete(vc_data *vc, unsigned nr)
{
    if (!vc->uni_lines)
        return;
    u32 *ln = vc->uni_lines[vc->state.y];
    unsigned x = vc->state.x, cols = vc->cols;
    memmove(&ln[x], &ln[x + nr], (cols - x - nr) * sizeof(u32));
    for (unsigned i = cols - nr; i < cols; i++)
        ln[i] = ' ';
}

static void vc_uniscr_clear_line(vc_data *vc, unsigned x, unsigned nr)
{
    if (!vc->uni_lines)
        return;
    u32 *ln = vc->uni_lines[vc->state.y];
    for (unsigned i = 0; i < nr; i++)
        ln[x + i] = ' ';
}

static void vc_uniscr_clear_lines(vc_data *vc, unsigned y, unsigned nr)
{
    if (!vc->uni_lines)
        return;
    while (nr--) {
        u32 *ln = vc->uni_lines[y++];
        for (unsigned i = 0; i < vc->cols; i++)
            ln[i] = ' ';
    }
}

// Rotates rows top..bottom-1 by nr (up) or bottom-top-nr (down), blanking the uncovered rows.
static void vc_uniscr_scroll(vc_data *vc, unsigned t, unsigned b, con_scroll_dir dir, unsigned nr)
{
    if (!vc->uni_lines)
        return;
    u32 **ul = vc->uni_lines;
    unsigned size = b - t;
    // The row pointers move, not the text. Scrolling down is a left rotation by size - nr: with 5
    // rows and nr 1, k is 4 and the last row's pointer comes to the top, where the row is then
    // blanked.
    unsigned k = dir == SCROLL_UP ? nr : size - nr;
    // Rotate left by k (a simple triple reversal).
    auto rev = [&](unsigned a, unsigned e) {
        while (a + 1 < e + 1 && a < e) {
            u32 *tmp = ul[t + a];
            ul[t + a] = ul[t + e];
            ul[t + e] = tmp;
            a++;
            e--;
        }
    };
    if (k && k < size) {
        // Reversing both parts and then the whole rotates the rows: 0 1 2 3 4 with k = 1 becomes 0
        // 4 3 2 1 and then 1 2 3 4 0.
        rev(0, k - 1);
        rev(k, size - 1);
        rev(0, size - 1);
    }
    if (dir == SCROLL_UP)
        vc_uniscr_clear_lines(vc, b - nr, nr);
    else
        vc_uniscr_clear_lines(vc, t, nr);
}

// Makes sure a shadow screen exists, building it on first demand from the cells. Text already on
// the screen comes back as the code point inverse_translate gives for its glyph, which need not be
// the one first written.
int vc_uniscr_check(vc_data *vc)
{
    if (!vc->utf8)
        return -ENODATA;
    if (vc->uni_lines)
        return 0;
    u32 **uni_lines = vc_uniscr_alloc(vc->cols, vc->rows);
    if (!uni_lines)
        return -ENOMEM;
    u16 *p = vc->origin;
    // Selects the glyph bits of a cell: the low byte and, if glyph9_mask is set, the attribute bit
    // that serves as the ninth glyph bit.
    u16 mask = u16(0xff | vc->glyph9_mask);
    for (unsigned y = 0; y < vc->rows; y++) {
        for (unsigned x = 0; x < vc->cols; x++) {
            u16 glyph = *p++ & mask;
            uni_lines[y][x] = inverse_translate(vc, glyph, true);
        }
    }
    // Stored when the rows are complete, so an allocation failure leaves the console without a
    // shadow screen rather than with a partial one.
    vc->uni_lines = uni_lines;
    return 0;
}

void vc_uniscr_copy_line(const vc_data *vc, void *dest, bool viewed, unsigned row, unsigned col, unsigned nr)
{
    auto *d = static_cast<u32 *>(dest);
    u32 **uni_lines = vc->uni_lines;
    if (!uni_lines)
        return;
    // Negative while the view is scrolled back. Five rows back at 80 columns is -400 / 80 = -5:
    // shown row 0 gives y = -5, outside the shadow screen, and shown row 5 gives its row 0.
    long offset = viewed ? (vc->visible_origin - vc->origin) / long(vc->cols) : 0;
    long y = long(row) + offset;
    if (y >= 0 && y < long(vc->rows)) {
        memcpy(d, &uni_lines[y][col], nr * sizeof(u32));
        return;
    }
    // A line of the back end's scrollback: read it back through the inverse translation.
    u16 *p = (viewed ? vc->visible_origin : vc->origin) + row * vc->cols + col;
    u16 mask = u16(0xff | vc->glyph9_mask);
    for (unsigned i = 0; i < nr; i++)
        d[i] = inverse_translate(vc, p[i] & mask, true);
}

u32 vc_uniscr_getc(vc_data *vc, int relative_pos)
{
    // With a wrap pending the cursor still stands on the last character written, so one is added;
    // relative_pos -1 then means that character. Positions outside the row give 0.
    int pos = int(vc->state.x) + (vc->wrap_pending ? 1 : 0) + relative_pos;
    if (vc->uni_lines && pos >= 0 && pos < int(vc->cols))
        return vc->uni_lines[vc->state.y][pos];
    return 0;
}

// ---- Screen access ---------------------------------------------------------------------------

u16 *screen_pos(const vc_data *vc, unsigned w_offset, bool viewed)
{
    return (viewed ? vc->visible_origin : vc->origin) + w_offset;
}

// offset counts bytes on the visible screen. Where the font's ninth glyph bit is kept in the
// attribute, it comes back as bit 8 of the result.
u16 screen_glyph(const vc_data *vc, unsigned offset)
{
    u16 w = vcs_scr_readw(vc, screen_pos(vc, offset / 2, true));
    u16 c = w & 0xff;
    if (w & vc->glyph9_mask)
        c |= 0x100;
    return c;
}

u32 screen_glyph_unicode(const vc_data *vc, unsigned n)
{
    if (vc->uni_lines)
        return vc->uni_lines[n / vc->cols][n % vc->cols];
    // n counts cells while screen_glyph takes a byte offset, hence n * 2.
    return inverse_translate(vc, screen_glyph(vc, n * 2), true);
}

void getconsxy(const vc_data *vc, u8 xy[2])
{
    xy[0] = u8(min(vc->state.x, 0xFFu));
    xy[1] = u8(min(vc->state.y, 0xFFu));
}

void putconsxy(vc_data *vc, const u8 xy[2])
{
    // Hidden before the move, because hide_cursor puts the saved cell back at the place vc->pos
    // names.
    hide_cursor(vc);
    gotoxy(vc, xy[0], xy[1]);
    set_cursor(vc);
}

u16 vcs_scr_readw(const vc_data *vc, const u16 *org)
{
    // While the soft cursor is drawn, the cell at pos holds its altered colours; the text's own
    // cell is the saved one.
    if (org == vc->pos && softcursor_original != -1)
        return u16(softcursor_original);
    return *org;
}

static void add_softcursor(vc_data *vc);

void vcs_scr_writew(vc_data *vc, u16 val, u16 *org)
{
    *org = val;
    // The new text replaces what the soft cursor had saved, so that value is dropped and the
    // cursor drawn again over the new cell. Otherwise hide_cursor would bring the old text back.
    if (org == vc->pos) {
        softcursor_original = -1;
        add_softcursor(vc);
    }
}

void vcs_scr_updated(vc_data *vc) { notify_update(vc); }

void con_debug_enter(vc_data *) {}
void con_debug_leave() {}

// ---- Screen primitives -----------------------------------------------------------------------

static u8 build_attr(vc_data *vc, u8 color, vc_intensity intensity, bool blink, bool underline, bool reverse,
                     bool italic)
{
    if (vc->sw->con_build_attr)
        return vc->sw->con_build_attr(vc, color, intensity, blink, underline, reverse, italic);
    // Without colour the attribute is a set of flags: intensity in the low bits, 2 for italic, 4
    // for underline, 8 for reverse and 0x80 for blink.
    if (!vc->has_color)
        return u8(intensity | (italic << 1) | (underline << 2) | (reverse << 3) | (blink << 7));
    // With colour, italic, underline and half-bright are shown by a substitute foreground colour.
    // If several are set, italic wins over underline and underline over half-bright.
    u8 a = color;
    if (italic)
        a = u8((a & 0xF0) | vc->italic_color);
    else if (underline)
        a = u8((a & 0xF0) | vc->underline_color);
    else if (intensity == VCI_HALF_BRIGHT)
        a = u8((a & 0xF0) | vc->half_bright_color);
    // Swaps the three-bit foreground and background colours and leaves bits 3 and 7 where they
    // are: 0x17 becomes 0x71.
    if (reverse)
        a = u8((a & 0x88) | (((a >> 4) | (a << 4)) & 0x77));
    if (blink)
        a ^= 0x80;
    if (intensity == VCI_BOLD)
        a ^= 0x08;
    // Bit 8 of the cell belongs to the glyph here, so the colours move up by one bit: 0x07 becomes
    // 0x0E.
    if (vc->glyph9_mask == 0x100)
        a = u8(a << 1);
    return a;
}

void update_attr(vc_data *vc)
{
    // A reversed character on a reversed screen comes out normal, hence the exclusive or.
    vc->attr = build_attr(vc, vc->state.color, vc_intensity(vc->state.intensity), vc->state.blink,
                          vc->state.underline, vc->state.reverse ^ vc->screen_reverse, vc->state.italic);
    // Erased cells keep the colour, the blink and the screen-wide reverse but drop intensity,
    // underline, italic and the character's own reverse. Colour 0x07 with none of these gives
    // 0x0720, unless the back end builds attributes itself or bit 8 belongs to the glyph.
    vc->blank_cell = u16(build_attr(vc, vc->state.color, VCI_NORMAL, vc->state.blink, false, vc->screen_reverse,
                                    false)
                             << 8 |
                         ' ');
}

void vc_putc(vc_data *vc, u16 cell, unsigned y, unsigned x)
{
    // A back end may leave out con_putc, but con_putcs is called without a test and must be there.
    if (vc->sw->con_putc)
        vc->sw->con_putc(vc, cell, y, x);
    else
        vc->sw->con_putcs(vc, &cell, 1, y, x);
}

// Draws cells from the buffer without changing them, and does not check that the console is drawn.
// A start before origin, as in scrolled-back text, draws nothing, and drawing stops after the last
// row.
void do_update_region(vc_data *vc, u16 *start, unsigned count)
{
    u16 *p = start;
    long off = p - vc->origin;
    if (off < 0)
        return;
    unsigned y = unsigned(off) / vc->cols, x = unsigned(off) % vc->cols;
    while (count && y < vc->rows) {
        u16 *run = p;
        unsigned startx = x;
        u16 attrib = *p & 0xff00;
        while (x < vc->cols && count) {
            // con_putcs gets cells of one attribute within one row. A row with 30 cells of 0x07
            // followed by 50 of 0x17 makes two calls: 30 cells at column 0 and 50 at column 30.
            if ((*p & 0xff00) != attrib) {
                if (p > run)
                    vc->sw->con_putcs(vc, run, unsigned(p - run), y, startx);
                startx = x;
                run = p;
                attrib = *p & 0xff00;
            }
            p++;
            x++;
            count--;
        }
        if (p > run)
            vc->sw->con_putcs(vc, run, unsigned(p - run), y, startx);
        x = 0;
        y++;
    }
}

void update_region(vc_data *vc, u16 *start, unsigned count)
{
    warn_console_unlocked();
    if (con_should_update(vc)) {
        // The soft cursor alters its cell in the buffer, so it is taken off before the cells are
        // drawn and put back afterwards.
        hide_cursor(vc);
        do_update_region(vc, start, count);
        set_cursor(vc);
    }
}

void invert_screen(vc_data *vc, int offset, int count, bool viewed)
{
    warn_console_unlocked();
    // offset and count come in bytes; from here on count is in cells.
    count /= 2;
    u16 *p = screen_pos(vc, unsigned(offset / 2), viewed);
    if (vc->sw->con_invert_region) {
        vc->sw->con_invert_region(vc, p, count);
    } else {
        u16 *q = p;
        for (int cnt = count; cnt > 0; cnt--, q++) {
            u16 a = *q;
            // Applying this twice gives the cell back. Monochrome flips 0x0800, the reverse flag
            // build_attr sets. Colour swaps the foreground and background fields, so 0x1741
            // becomes 0x7141; with a ninth glyph bit these fields lie one bit higher and 0x0100
            // stays with the glyph.
            if (!vc->has_color)
                a ^= 0x0800;
            else if (vc->glyph9_mask == 0x100)
                a = u16((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
            else
                a = u16((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
            *q = a;
        }
    }
    if (con_should_update(vc))
        do_update_region(vc, p, unsigned(count));
    notify_update(vc);
}

void complement_pos(vc_data *vc, int offset)
{
    warn_console_unlocked();
    // The remembered cell may lie in another console's buffer. It is put back only if it falls
    // within this console's present screen.
    if (complement_p && complement_p >= vc->origin && complement_p < vc->screen_end) {
        *complement_p = complement_old;
        if (con_should_update(vc))
            vc_putc(vc, complement_old, complement_oldy, complement_oldx);
        notify_update(vc);
    }
    // offset is in bytes from the visible origin. -1, or an offset beyond the screen, leaves no
    // pointer drawn.
    if (offset != -1 && offset >= 0 && unsigned(offset) < vc->screen_bytes) {
        complement_p = screen_pos(vc, unsigned(offset / 2), true);
        complement_old = *complement_p;
        u16 n = complement_old ^ vc->complement_mask;
        *complement_p = n;
        complement_oldx = u16((offset / 2) % vc->cols);
        complement_oldy = u16((offset / 2) / vc->cols);
        if (con_should_update(vc))
            vc_putc(vc, n, complement_oldy, complement_oldx);
        notify_update(vc);
    } else {
        complement_p = nullptr;
    }
}

void clear_buffer_attributes(vc_data *vc)
{
    u16 mask = u16(0xff | vc->glyph9_mask);
    // Keeps the glyph bits and gives the cells the blank cell's colours. redraw_screen needs this
    // when the console gains or loses colour, since old attributes then mean something else.
    for (u16 *p = vc->origin; p < vc->origin + vc->screen_bytes / 2; p++)
        *p = u16((*p & mask) | (vc->blank_cell & ~mask));
}

void gotoxy(vc_data *vc, int new_x, int new_y)
{
    int min_y, max_y;
    if (new_x < 0)
        vc->state.x = 0;
    else
        vc->state.x = min(unsigned(new_x), vc->cols - 1);
    // In origin mode the row is held inside the scrolling region. bottom and rows are exclusive
    // limits: on 25 rows a new_y of 25 lands on row 24.
    if (vc->origin_mode) {
        min_y = int(vc->top);
        max_y = int(vc->bottom);
    } else {
        min_y = 0;
        max_y = int(vc->rows);
    }
    if (new_y < min_y)
        vc->state.y = unsigned(min_y);
    else if (new_y >= max_y)
        vc->state.y = unsigned(max_y - 1);
    else
        vc->state.y = unsigned(new_y);
    // The primitives write through pos, so it must move together with x and y; the clamping above
    // keeps it inside the screen.
    vc->pos = vc->origin + vc->state.y * vc->cols + vc->state.x;
    vc->wrap_pending = false;
}

// Cursor position relative to the scrolling region in origin mode.
void gotoxay(vc_data *vc, int new_x, int new_y)
{
    gotoxy(vc, new_x, vc->origin_mode ? int(vc->top) + new_y : new_y);
}

void scr_memsetw(u16 *p, u16 v, unsigned bytes)
{
    // The length is in bytes, to match row_bytes, and is halved to cells here.
    for (unsigned i = 0; i < bytes / 2; i++)
        p[i] = v;
}

void con_scroll(vc_data *vc, unsigned t, unsigned b, con_scroll_dir dir, unsigned nr)
{
    // At most b - t - 1 rows scroll: in rows 0 to 24 a request for 30 becomes 24. With t >= b this
    // subtraction can wrap, which the next test catches.
    if (t + nr >= b)
        nr = b - t - 1;
    if (b > vc->rows || t >= b || nr < 1)
        return;
    vc_uniscr_scroll(vc, t, b, dir, nr);
    // The back end of a visible console goes first. If it returns true it has dealt with the cells
    // too; otherwise they are moved below. The shadow screen was scrolled before this, so both
    // ways keep it in step.
    if (con_is_visible(vc) && vc->sw->con_scroll(vc, t, b, dir, nr))
        return;
    u16 *s = vc->origin + vc->cols * t;
    u16 *d = s;
    // Going up by 2 in rows 0 to 24, s starts at row 2, 23 rows move to row 0 and clearing starts
    // at row 23. Going down, those 23 rows move to row 2 and the top two are cleared. The areas
    // overlap, hence memmove.
    unsigned rows = b - t - nr;
    u16 *clear = s;
    if (dir == SCROLL_UP) {
        s += vc->cols * nr;
        clear = d + vc->cols * rows;
    } else {
        d += vc->cols * nr;
    }
    memmove(d, s, rows * vc->row_bytes);
    scr_memsetw(clear, vc->blank_cell, vc->row_bytes * nr);
}

void lf(vc_data *vc)
{
    // The region scrolls only when the cursor is on its last row. A cursor below the region moves
    // down and stops at the last row of the screen.
    if (vc->state.y + 1 == vc->bottom)
        con_scroll(vc, vc->top, vc->bottom, SCROLL_UP, 1);
    else if (vc->state.y < vc->rows - 1) {
        vc->state.y++;
        vc->pos += vc->cols;
    }
    vc->wrap_pending = false;
    notify_write(vc, '\n');
}

void ri(vc_data *vc)
{
    // The reverse of lf: the region scrolls down from its first row, and a cursor above it stops
    // at row 0.
    if (vc->state.y == vc->top)
        con_scroll(vc, vc->top, vc->bottom, SCROLL_DOWN, 1);
    else if (vc->state.y > 0) {
        vc->state.y--;
        vc->pos -= vc->cols;
    }
    vc->wrap_pending = false;
}

void cr(vc_data *vc)
{
    vc->pos -= vc->state.x;
    vc->state.x = 0;
    vc->wrap_pending = false;
    notify_write(vc, '\r');
}

void bs(vc_data *vc)
{
    // At column 0 nothing changes, not even wrap_pending; the cursor does not go back to the row
    // above.
    if (vc->state.x) {
        vc->pos--;
        vc->state.x--;
        vc->wrap_pending = false;
        notify_write(vc, '\b');
    }
}

// The soft cursor: drawn by altering the cell under the cursor, put back by hide_cursor.
static void add_softcursor(vc_data *vc)
{
    u16 i = *vc->pos;
    u32 type = vc->cursor_type;
    if (!(type & CURSOR_SOFT))
        return;
    // Already drawn. Saving again would take the altered cell for the text and lose the original.
    if (softcursor_original != -1)
        return;
    softcursor_original = i;
    // Bits 16 to 23 of type are set in the attribute, then bits 8 to 15 are flipped. If only
    // 0x7000 is flipped, 0x0741 becomes 0x7741, with equal foreground and background;
    // CURSOR_SPLIT_FG_BG then flips the foreground, giving 0x7041, which can be read.
    i = u16((i | ((type >> 8) & 0xff00)) ^ (type & 0xff00));
    // If the masks left the background as it was, the cursor would not stand out, so this flag
    // flips the background.
    if ((type & CURSOR_FORCE_BG) && (i & 0x7000) == (softcursor_original & 0x7000))
        i ^= 0x7000;
    if ((type & CURSOR_SPLIT_FG_BG) && (i & 0x0700) == ((i & 0x7000) >> 4))
        i ^= 0x0700;
    *vc->pos = i;
    if (con_should_update(vc))
        vc_putc(vc, i, vc->state.y, vc->state.x);
}

void hide_cursor(vc_data *vc)
{
    // A selection on this console is dropped whenever the cursor is hidden, so output that hides
    // the cursor first also ends the selection.
    if (vc_is_sel(vc))
        clear_selection();
    vc->sw->con_cursor(vc, false);
    // The saved cell goes back to where pos points now, so pos must not change while the soft
    // cursor is drawn.
    if (softcursor_original != -1) {
        *vc->pos = u16(softcursor_original);
        if (con_should_update(vc))
            vc_putc(vc, u16(softcursor_original), vc->state.y, vc->state.x);
        softcursor_original = -1;
    }
}

void set_cursor(vc_data *vc)
{
    // A background console gets no cursor, since softcursor_original has room for one saved cell;
    // in graphics mode there is no text to mark.
    if (vc->num != foreground_console || vc->mode == GRAPHICS_MODE)
        return;
    if (vc->cursor_visible) {
        add_softcursor(vc);
        if ((vc->cursor_type & CURSOR_SIZE_MASK) != CURSOR_HIDDEN)
            vc->sw->con_cursor(vc, true);
    } else {
        hide_cursor(vc);
    }
}

void set_origin(vc_data *vc)
{
    warn_console_unlocked();
    // A visible console may work directly in memory the back end supplies by setting origin and
    // returning true. In the other cases origin is the console's own cells.
    if (!con_is_visible(vc) || !vc->sw->con_set_origin || !vc->sw->con_set_origin(vc))
        vc->origin = vc->cells;
    // The view returns to the live screen, and the pointers that derive from origin follow it.
    // Leaving one of them out would keep it in the old buffer.
    vc->visible_origin = vc->origin;
    vc->screen_end = vc->origin + vc->screen_bytes / 2;
    vc->pos = vc->origin + vc->cols * vc->state.y + vc->state.x;
}

void save_screen(vc_data *vc)
{
    warn_console_unlocked();
    if (vc->sw->con_save_screen)
        vc->sw->con_save_screen(vc);
}

void insert_char(vc_data *vc, unsigned nr)
{
    u16 *p = vc->pos;
    vc_uniscr_insert(vc, nr);
    // nr must not exceed cols - x, as for the shadow row. The rest of the row shifts, so the
    // redraw runs from the cursor to the end of the row.
    memmove(p + nr, p, (vc->cols - vc->state.x - nr) * 2);
    scr_memsetw(p, vc->blank_cell, nr * 2);
    vc->wrap_pending = false;
    if (con_should_update(vc))
        do_update_region(vc, vc->pos, vc->cols - vc->state.x);
}

void delete_char(vc_data *vc, unsigned nr)
{
    u16 *p = vc->pos;
    vc_uniscr_delete(vc, nr);
    memmove(p, p + nr, (vc->cols - vc->state.x - nr) * 2);
    // The last nr cells of the row become blank: at column 10 of 80 with nr 3, p + 67 is column
    // 77.
    scr_memsetw(p + vc->cols - vc->state.x - nr, vc->blank_cell, nr * 2);
    vc->wrap_pending = false;
    if (con_should_update(vc))
        do_update_region(vc, vc->pos, vc->cols - vc->state.x);
}

void set_palette(vc_data *vc)
{
    warn_console_unlocked();
    // In graphics mode the display belongs to a program, so the back end is not told;
    // redraw_screen calls this again on a later redraw.
    if (vc->mode != GRAPHICS_MODE && vc->sw->con_set_palette)
        vc->sw->con_set_palette(vc, color_table);
}

void reset_palette(vc_data *vc)
{
    for (unsigned j = 0, k = 0; j < 16; j++) {
        vc->palette[k++] = default_red[j];
        vc->palette[k++] = default_grn[j];
        vc->palette[k++] = default_blu[j];
    }
    set_palette(vc);
}

// ---- Erasing (shared with the parser) ----------------------------------------------------------

void csi_J(vc_data *vc, unsigned vpar)
{
    unsigned count;
    u16 *start;
    // 0 erases from the cursor to the end, 1 from the start through the cursor, 2 the whole screen
    // and 3 the whole screen after resetting the view; other values do nothing. count is in cells,
    // and the cursor does not move.
    switch (vpar) {
    case 0:
        vc_uniscr_clear_line(vc, vc->state.x, vc->cols - vc->state.x);
        vc_uniscr_clear_lines(vc, vc->state.y + 1, vc->rows - vc->state.y - 1);
        count = unsigned(vc->screen_end - vc->pos);
        start = vc->pos;
        break;
    case 1:
        vc_uniscr_clear_line(vc, 0, vc->state.x + 1);
        vc_uniscr_clear_lines(vc, 0, vc->state.y);
        // The cursor's own cell is included: at row 2, column 5 of 80 columns this is 165 + 1 =
        // 166 cells.
        count = unsigned(vc->pos - vc->origin) + 1;
        start = vc->origin;
        break;
    case 3:
        // Brings the visible origin back to the live screen and has the back end take up the
        // console afresh before the erasing that case 2 does.
        set_origin(vc);
        if (con_is_visible(vc)) {
            hide_cursor(vc);
            vc->sw->con_switch(vc);
            set_cursor(vc);
        }
        fallthrough;
    case 2:
        vc_uniscr_clear_lines(vc, 0, vc->rows);
        count = vc->cols * vc->rows;
        start = vc->origin;
        break;
    default:
        return;
    }
    scr_memsetw(start, vc->blank_cell, 2 * count);
    if (con_should_update(vc))
        do_update_region(vc, start, count);
    vc->wrap_pending = false;
}

void csi_K(vc_data *vc, unsigned vpar)
{
    unsigned count;
    u16 *start = vc->pos;
    unsigned offset;
    switch (vpar) {
    case 0:
        offset = 0;
        count = vc->cols - vc->state.x;
        break;
    case 1:
        offset = vc->state.x;
        count = vc->state.x + 1;
        break;
    case 2:
        offset = vc->state.x;
        count = vc->cols;
        break;
    default:
        return;
    }
    // Back from the cursor to the first column to erase. At column 10 of 80, vpar 1 covers columns
    // 0 to 10 and vpar 2 the 80 columns from 0; vpar 0 starts at the cursor.
    start -= offset;
    vc_uniscr_clear_line(vc, vc->state.x - offset, count);
    scr_memsetw(start, vc->blank_cell, 2 * count);
    vc->wrap_pending = false;
    if (con_should_update(vc))
        do_update_region(vc, start, count);
}

void csi_X(vc_data *vc, unsigned vpar)
{
    if (!vpar)
        vpar++;
    // Erasing stops at the end of the row, and a parameter of 0 counts as 1. The cells to the
    // right stay in place, unlike in delete_char.
    unsigned count = min(vpar, vc->cols - vc->state.x);
    vc_uniscr_clear_line(vc, vc->state.x, count);
    scr_memsetw(vc->pos, vc->blank_cell, 2 * count);
    if (con_should_update(vc))
        vc->sw->con_clear(vc, vc->state.y, vc->state.x, count);
    vc->wrap_pending = false;
}

// ---- Console records -------------------------------------------------------------------------

static void vc_port_destruct(tty_port *port)
{
    vc_data *vc = container_of(port, vc_data, port);
    // Runs when the port's last reference is dropped. boot_vc0 is static and has allocated false,
    // so it must not go to kfree.
    if (vc->allocated)
        kfree(vc);
}

static const tty_port_operations vc_port_ops = {
    .carrier_raised = nullptr, .dtr_rts = nullptr, .shutdown = nullptr, .activate = nullptr,
    .destruct = vc_port_destruct,
};

// Binds the console to its back end and derives the buffer sizes. con_init is expected to set cols
// and rows, since a new record holds zeros; init tells it whether the console is new.
void visual_init(vc_data *vc, unsigned num, bool init)
{
    vc->sw = switch_map[num] ? switch_map[num] : default_switch;
    vc->num = u16(num);
    vc->display_owner_ref = &display_fg_console;
    if (vc->unimap_loc && *vc->unimap_loc && vc->unimap_loc == &vc->unimap && !init)
        ; // the console keeps its map across a back-end change
    else {
        // A map reached through a pointer to some other place, or held when the console is set up
        // anew, is let go, and the pointer returns to the console's own slot.
        if (vc->unimap_loc)
            con_free_unimap(vc);
        vc->unimap_loc = &vc->unimap;
    }
    vc->glyph9_mask = 0;
    vc->complement_mask = 0;
    vc->has_color = false;
    vc->cursor_blink_ms = 200;
    vc->sw->con_init(vc, init);
    // The back end may set its own mask in con_init. Otherwise colour consoles flip both colour
    // fields and monochrome ones the reverse flag.
    if (!vc->complement_mask)
        vc->complement_mask = vc->has_color ? 0x7700 : 0x0800;
    vc->saved_complement_mask = vc->complement_mask;
    // A cell takes two bytes: 80 columns give 160 bytes a row, and 25 rows give 4000 for the
    // screen.
    vc->row_bytes = vc->cols << 1;
    vc->screen_bytes = vc->rows * vc->row_bytes;
}

static void set_translate_vc(vc_data *vc, int m) { vc->translate = set_translate(m, vc); }

// Puts the terminal state back to its defaults. Size, palette and cell buffer stay as they are,
// and the text is erased only when do_clear is set.
void reset_terminal(vc_data *vc, bool do_clear)
{
    vc->top = 0;
    vc->bottom = vc->rows;
    vc->parser_state = PS_NORMAL;
    vc->private_prefix = 0;
    vc->param_index = 0;
    set_translate_vc(vc, LAT1_MAP);
    vc->state.g_sets[0] = LAT1_MAP;
    vc->state.g_sets[1] = GRAF_MAP;
    vc->state.active_set = 0;
    vc->wrap_pending = false;
    vc->mouse_report_mode = 0;
    vc->bracketed_paste = false;
    vc->display_ctrl = false;
    vc->toggle_meta = false;
    vc->screen_reverse = false;
    vc->origin_mode = false;
    vc->insert_mode = false;
    vc->utf8 = vt_default_utf8 != 0;
    vc->utf_left = 0;
    vc->autowrap = true;
    vc->cursor_visible = vt_global_cursor_default != 0;
    vt_reset_keyboard(vc->num);
    // Discard an alternate screen.
    kfree(vc->alt_screen);
    // Cleared after the kfree, since a later reset and vc_deallocate free the same pointers again.
    vc->alt_screen = nullptr;
    kfree(vc->alt_uni_lines);
    vc->alt_uni_lines = nullptr;
    vc->cursor_type = u32(vt_cur_default);
    vc->complement_mask = vc->saved_complement_mask;
    vc->state.intensity = VCI_NORMAL;
    vc->state.italic = vc->state.underline = vc->state.blink = vc->state.reverse = 0;
    vc->state.color = vc->default_color;
    // Needs the colour and screen_reverse set above, and must come before csi_J, which fills the
    // screen with the blank cell built here.
    update_attr(vc);
    memset(vc->tab_stops, 0, sizeof(vc->tab_stops));
    // A tab stop at every eighth of 256 columns, kept as a bitmap. With 64-bit longs, column 72 is
    // bit 8 of word 1.
    for (unsigned i = 0; i < 256; i += 8)
        vc->tab_stops[i / (8 * sizeof(unsigned long))] |= 1ul << (i % (8 * sizeof(unsigned long)));
    vc->bell_pitch = 750;
    vc->bell_duration = 125;
    vc->cursor_blink_ms = 200;
    gotoxy(vc, 0, 0);
    // Gives the saved state a valid value, so restoring a cursor that was not saved goes to the
    // top left with default attributes.
    vc->saved_state = vc->state;
    if (do_clear)
        csi_J(vc, 2);
}

void vc_init(vc_data *vc, bool do_clear)
{
    // The cell buffer and the sizes must be in place by now, because set_origin derives the
    // pointers from them.
    set_origin(vc);
    vc->pos = vc->origin;
    vc->switch_mode = 0;
    vc->switch_pid = nullptr;
    vc->new_vt = -1;
    // The same copy as reset_palette makes, but without telling the back end; the colours reach it
    // through set_palette when the console is redrawn.
    for (unsigned j = 0, k = 0; j < 16; j++) {
        vc->palette[k++] = default_red[j];
        vc->palette[k++] = default_grn[j];
        vc->palette[k++] = default_blu[j];
    }
    // These come before reset_terminal, which copies default_color into the current state and
    // builds the attributes from them.
    vc->default_color = u8(default_color);
    vc->underline_color = u8(default_underline_color);
    vc->italic_color = u8(default_italic_color);
    vc->half_bright_color = 0x08;
    init_waitqueue_head(&vc->paste_wait);
    vc->draw_x = -1;
    reset_terminal(vc, do_clear);
}

// Makes console n, or returns 0 at once if it exists. The record is entered in vc_cons before it
// is complete, so the console lock must be held throughout.
int vc_allocate(unsigned n)
{
    warn_console_unlocked();
    if (n >= MAX_CONSOLES)
        return -ENXIO;
    if (vc_cons[n].d)
        return 0;
    auto *vc = static_cast<vc_data *>(kzalloc(sizeof(vc_data), GFP_KERNEL));
    if (!vc)
        return -ENOMEM;
    // Tells vc_port_destruct that this record came from kzalloc and may be freed.
    vc->allocated = true;
    vc_cons[n].d = vc;
    tty_port_init(&vc->port);
    vc->port.ops = &vc_port_ops;
    INIT_WORK(&vc_cons[n].sak_work, vc_SAK);

    visual_init(vc, n, true);
    // The back end may have given the console a map in con_init; the default is loaded if it did
    // not.
    if (!*vc->unimap_loc)
        con_set_default_unimap(vc);

    int err = -EINVAL;
    // The size comes from the back end, so it is checked before it is used as an allocation
    // length. A back end that sets no size leaves screen_bytes at 0 and is refused here.
    if (vc->cols > VC_MAXCOL || vc->rows > VC_MAXROW || vc->screen_bytes == 0 ||
        vc->screen_bytes > VC_MAX_SCREEN_BYTES)
        goto err_free;
    err = -ENOMEM;
    vc->cells = static_cast<u16 *>(kzalloc(vc->screen_bytes, GFP_KERNEL));
    if (!vc->cells)
        goto err_free;
    if (vt_global_cursor_default == -1)
        vt_global_cursor_default = 1;
    vc_init(vc, true);
    vcs_make_sysfs(int(n));
    {
        // Announced when the console is complete, so that listeners may use the record.
        vt_notifier_param param = {vc, 0};
        atomic_notifier_call_chain(&vt_notifier_chain, VTN_ALLOCATE, &param);
    }
    return 0;
err_free:
    // Both jumps here come before a cell buffer is held, so there is none to free. The back end
    // and the map are released while vc is still valid.
    vc->sw->con_deinit(vc);
    con_free_unimap(vc);
    vc_cons[n].d = nullptr;
    tty_port_destroy(&vc->port);
    kfree(vc);
    return err;
}

// Takes console n down and returns its record, or null if there is none. The record itself is not
// freed here: that happens in vc_port_destruct when the port's last reference is dropped.
vc_data *vc_deallocate(unsigned n)
{
    warn_console_unlocked();
    if (!vc_cons_allocated(n))
        return nullptr;
    vc_data *vc = vc_cons[n].d;
    vt_notifier_param param = {vc, 0};
    // Listeners run while the record is still whole and listed in vc_cons, so the screen devices
    // can match its number.
    atomic_notifier_call_chain(&vt_notifier_chain, VTN_DEALLOCATE, &param);
    vcs_remove_sysfs(int(n));
    vc->sw->con_deinit(vc);
    con_free_unimap(vc);
    put_pid(vc->switch_pid);
    vc->switch_pid = nullptr;
    vc_uniscr_set(vc, nullptr);
    kfree(vc->cells);
    vc->cells = nullptr;
    vc_cons[n].d = nullptr;
    kfree(vc->alt_screen);
    vc->alt_screen = nullptr;
    kfree(vc->alt_uni_lines);
    vc->alt_uni_lines = nullptr;
    return vc;
}

// Changes the size and carries over the text that fits. A 0 for cols or lines keeps the present
// value. The console lock must be held.
int vc_do_resize(tty_struct *tty, vc_data *vc, unsigned cols, unsigned lines, bool from_user)
{
    warn_console_unlocked();
    if (!vc)
        return -ENXIO;
    if (cols > VC_MAXCOL || lines > VC_MAXROW)
        return -EINVAL;
    unsigned new_cols = cols ? cols : vc->cols;
    unsigned new_rows = lines ? lines : vc->rows;
    unsigned new_row_size = new_cols << 1;
    unsigned new_screen_size = new_row_size * new_rows;
    // With the size unchanged the buffers stay, but the back end is still told and its answer
    // returned.
    if (new_cols == vc->cols && new_rows == vc->rows)
        return vc->sw->con_resize ? vc->sw->con_resize(vc, new_cols, new_rows, from_user) : 0;
    if (new_screen_size == 0 || new_screen_size > VC_MAX_SCREEN_BYTES)
        return -EINVAL;
    // Both buffers are allocated before a field of vc changes, so running out of memory leaves the
    // console as it was.
    auto *newscreen = static_cast<u16 *>(kzalloc(new_screen_size, GFP_USER));
    if (!newscreen)
        return -ENOMEM;
    u32 **new_uniscr = nullptr;
    if (vc->uni_lines) {
        new_uniscr = vc_uniscr_alloc(new_cols, new_rows);
        if (!new_uniscr) {
            kfree(newscreen);
            return -ENOMEM;
        }
    }
    if (vc_is_sel(vc))
        clear_selection();
    if (vc->sw->con_resize) {
        // The back end can still refuse the size. vc has its old size until this succeeds, so the
        // new buffers are all there is to undo.
        int err = vc->sw->con_resize(vc, new_cols, new_rows, from_user);
        if (err) {
            kfree(newscreen);
            kfree(new_uniscr);
            return err;
        }
    }
    unsigned old_rows = vc->rows, old_cols = vc->cols;
    unsigned old_row_size = vc->row_bytes;
    vc->rows = new_rows;
    vc->cols = new_cols;
    vc->row_bytes = new_row_size;
    vc->screen_bytes = new_screen_size;

    // rlth bytes of a row are copied and rrem are filled with blanks. Going from 80 to 100 columns
    // these are 160 and 40; from 100 to 80 they are 160 and 0.
    unsigned rlth = min(old_row_size, new_row_size);
    unsigned rrem = new_row_size - rlth;
    unsigned first_copied_row = 0;
    // Chooses which rows survive, to keep the cursor's text. From 50 rows to 25 with the cursor on
    // row 45, 50 - 45 = 5 is below 25, so rows 25 to 49 are kept. From 100 rows to 25 with it on
    // row 50, the rows around it are kept, from 50 - 12 = 38 on.
    if (vc->state.y > new_rows) {
        if (old_rows - vc->state.y < new_rows)
            first_copied_row = old_rows - new_rows;
        else
            first_copied_row = vc->state.y - new_rows / 2;
    }
    // Read through origin, not cells, since the live text may be in the back end's memory.
    u16 *old_origin = vc->origin + first_copied_row * old_cols;
    u16 *new_origin = newscreen;
    unsigned copy_rows = min(old_rows, new_rows);
    for (unsigned r = 0; r < copy_rows; r++) {
        memcpy(new_origin, old_origin, rlth);
        if (rrem)
            scr_memsetw(reinterpret_cast<u16 *>(reinterpret_cast<u8 *>(new_origin) + rlth), vc->blank_cell, rrem);
        // The two pointers advance by different row lengths, so rows keep their place when the
        // width changes.
        old_origin += old_cols;
        new_origin += new_cols;
    }
    if (new_rows > copy_rows)
        scr_memsetw(new_origin, vc->blank_cell, (new_rows - copy_rows) * new_row_size);
    if (new_uniscr) {
        // The rows are copied one at a time, because scrolling may have left the old row pointers
        // in any order. The rest of a new row already holds spaces.
        for (unsigned r = 0; r < copy_rows; r++)
            memcpy(new_uniscr[r], vc->uni_lines[first_copied_row + r], min(old_cols, new_cols) * sizeof(u32));
        vc_uniscr_set(vc, new_uniscr);
    }
    update_attr(vc);
    kfree(vc->cells);
    vc->cells = newscreen;
    // Until this call origin, screen_end and pos still refer to the old buffer.
    set_origin(vc);
    vc->top = 0;
    vc->bottom = vc->rows;
    // The cursor moves up with the text: row 45 becomes 45 - 25 = 20 when the first 25 rows are
    // dropped. gotoxy also holds it inside the new size and sets pos.
    gotoxy(vc, int(vc->state.x), int(vc->state.y) - int(first_copied_row));
    vc->saved_state = vc->state;
    // There is no tty while the console is not open; then there is no window size to pass on.
    if (tty) {
        winsize ws = {};
        ws.ws_row = u16(vc->rows);
        ws.ws_col = u16(vc->cols);
        ws.ws_ypixel = u16(vc->scan_lines);
        tty_do_resize(tty, &ws);
    }
    if (con_is_visible(vc))
        update_screen(vc);
    notify_update(vc);
    return 0;
}

int __vc_resize(vc_data *vc, unsigned cols, unsigned rows, bool from_user)
{
    return vc_do_resize(vc->port.tty, vc, cols, rows, from_user);
}

static int vt_resize(tty_struct *tty, winsize *ws)
{
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    console_lock();
    int ret = vc_do_resize(tty, vc, ws->ws_col, ws->ws_row, false);
    console_unlock();
    return ret;
}

// ---- Redrawing -------------------------------------------------------------------------------

static device *tty0dev = nullptr;

// Makes vc the foreground console if is_switch is set, otherwise redraws it in place. A null
// console, or a switch to the one already in front, does nothing.
void redraw_screen(vc_data *vc, bool is_switch)
{
    bool redraw = false;
    warn_console_unlocked();
    if (!vc)
        return;
    if (is_switch) {
        vc_data *old_vc = vc_cons[foreground_console].d;
        if (old_vc == vc)
            return;
        // Tested before the display owner changes below; afterwards the new console would count as
        // visible and the redraw would be skipped.
        if (!con_is_visible(vc))
            redraw = true;
        *vc->display_owner_ref = vc->num;
        foreground_console = vc->num;
        if (old_vc) {
            // The old console's cursor goes first, so that it is not saved as text. Once the
            // console is out of sight its screen is saved, and set_origin then turns origin back
            // to its own cells; the other order would leave save_screen with a changed origin.
            hide_cursor(old_vc);
            if (!con_is_visible(old_vc)) {
                save_screen(old_vc);
                set_origin(old_vc);
            }
        }
        if (tty0dev)
            sysfs_notify(&tty0dev->kobj, nullptr, "active");
    } else {
        hide_cursor(vc);
        redraw = true;
    }
    if (redraw) {
        // con_switch may change has_color. The attributes in the buffer were built for the old
        // setting, so they are reset before the text is drawn.
        bool old_was_color = vc->has_color;
        set_origin(vc);
        bool update = vc->sw->con_switch(vc);
        set_palette(vc);
        if (old_was_color != vc->has_color) {
            update_attr(vc);
            clear_buffer_attributes(vc);
        }
        // con_switch returns true when it wants the text drawn from the buffer.
        if (update && vc->mode != GRAPHICS_MODE)
            do_update_region(vc, vc->origin, vc->screen_bytes / 2);
    }
    set_cursor(vc);
    if (is_switch)
        notify_update(vc);
}

void update_screen(vc_data *vc) { redraw_screen(vc, false); }

// ---- The console tty -------------------------------------------------------------------------

void respond_string(const char *p, size_t len, tty_port *port)
{
    // The reply goes into the tty's input, as typed characters do, where the program that asked
    // can read it.
    tty_insert_flip_string(port, reinterpret_cast<const u8 *>(p), len);
    tty_flip_buffer_push(port);
}

static int con_install(tty_driver *driver, tty_struct *tty)
{
    unsigned currcons = unsigned(tty->index);
    console_lock();
    int ret = vc_allocate(currcons);
    if (ret)
        goto unlock;
    {
        vc_data *vc = vc_cons[currcons].d;
        // An earlier tty of this console is still being taken down and con_shutdown has not yet
        // cleared the link. -ERESTARTSYS has the open tried again.
        if (vc->port.tty) {
            ret = -ERESTARTSYS;
            goto unlock;
        }
        ret = tty_port_install(&vc->port, driver, tty);
        if (ret)
            goto unlock;
        tty->driver_data = vc;
        vc->port.tty = tty;
        // The tty's own reference, dropped in con_cleanup. It keeps the record alive for as long
        // as driver_data points to it.
        refcount_inc(&vc->port.kref);
        // The console's size is filled in only if the tty has none; a size it already carries is
        // kept.
        if (!tty->winsize_.ws_row && !tty->winsize_.ws_col) {
            tty->winsize_.ws_row = u16(vc->rows);
            tty->winsize_.ws_col = u16(vc->cols);
        }
        if (vc->utf8)
            tty->termios.c_iflag |= IUTF8;
        else
            tty->termios.c_iflag &= ~IUTF8;
    }
unlock:
    console_unlock();
    return ret;
}

static int con_open(tty_struct *, file *) { return 0; }
static void con_close(tty_struct *, file *) {}

static void con_shutdown(tty_struct *tty)
{
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    console_lock();
    // Lets con_install accept a new tty. The reference stays until con_cleanup, since driver_data
    // is still in use.
    vc->port.tty = nullptr;
    console_unlock();
}

static void con_cleanup(tty_struct *tty)
{
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    tty_port_put(&vc->port);
}

static void con_flush_chars(tty_struct *tty)
{
    // console_lock can sleep, which is not allowed in interrupt context.
    if (in_interrupt())
        return;
    console_lock();
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    if (vc)
        set_cursor(vc);
    console_unlock();
}

static ssize_t con_write(tty_struct *tty, const u8 *buf, size_t count)
{
    // do_con_write takes an int, so a longer request is cut to 0x7fffffff bytes and the caller
    // sees a short write.
    int retval = do_con_write(tty, buf, int(min(count, size_t(0x7fffffff))));
    con_flush_chars(tty);
    return retval;
}

static int con_put_char(tty_struct *tty, u8 ch) { return do_con_write(tty, &ch, 1); }

static unsigned con_write_room(tty_struct *tty)
{
    // Output goes straight to the screen without a queue, so the room is a fixed figure, or 0
    // while output is stopped.
    if (tty->flow.stopped)
        return 0;
    return 32768;
}

static void con_throttle(tty_struct *) {}
static void con_unthrottle(tty_struct *tty)
{
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    wake_up_interruptible(&vc->paste_wait);
}
// Stopping and restarting the output shows on the Scroll Lock LED.
static void con_stop(tty_struct *tty)
{
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    if (vc)
        vt_kbd_con_stop(vc->num);
}
static void con_start(tty_struct *tty)
{
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    if (vc)
        vt_kbd_con_start(vc->num);
}
static int con_ldisc_ok(tty_struct *, int ldisc) { return ldisc == N_TTY ? 0 : -EINVAL; }

static const tty_operations con_ops = {
    .lookup = nullptr,
    .install = con_install,
    .remove = nullptr,
    .open = con_open,
    .close = con_close,
    .shutdown = con_shutdown,
    .cleanup = con_cleanup,
    .write = con_write,
    .put_char = con_put_char,
    .flush_chars = con_flush_chars,
    .write_room = con_write_room,
    .chars_in_buffer = nullptr,
    .ioctl = vt_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = nullptr,
    .throttle = con_throttle,
    .unthrottle = con_unthrottle,
    .stop = con_stop,
    .start = con_start,
    .hangup = nullptr,
    .break_ctl = nullptr,
    .flush_buffer = nullptr,
    .ldisc_ok = con_ldisc_ok,
    .set_ldisc = nullptr,
    .wait_until_sent = nullptr,
    .send_xchar = nullptr,
    .tiocmget = nullptr,
    .tiocmset = nullptr,
    .resize = vt_resize,
};

// ---- The kernel console ----------------------------------------------------------------------

static constinit int printing = 0;

static void vt_console_print(console *, const char *b, unsigned count)
{
    // The target counts consoles from 1: 3 means vc_cons[2]. If it is 0 or that console does not
    // exist, the text goes to the foreground console.
    int target = vt_kmsg_redirect(-1);
    vc_data *vc = target > 0 && vc_cons_allocated(unsigned(target - 1)) ? vc_cons[target - 1].d
                                                                         : vc_cons[foreground_console].d;
    if (!printable || !vc)
        return;
    // Re-entry (a message printed from inside this path) is dropped.
    if (__atomic_exchange_n(&printing, 1, __ATOMIC_ACQUIRE))
        return;
    if (vc->mode == GRAPHICS_MODE)
        goto quit;
    if (con_is_visible(vc))
        hide_cursor(vc);
    {
        u16 *start = vc->pos;
        unsigned start_x = vc->state.x, cnt = 0;
        while (count--) {
            u8 c = u8(*b++);
            // Cells are stored one by one but drawn in runs. For "AB\nC" the line feed ends the
            // run, A and B are drawn with one con_putcs, and C is drawn after the loop. start and
            // start_x are then set to the new cursor position.
            if (c == 10 || c == 13 || c == 8 || vc->wrap_pending) {
                if (cnt && con_is_visible(vc))
                    vc->sw->con_putcs(vc, start, cnt, vc->state.y, start_x);
                cnt = 0;
                if (c == 8) {
                    bs(vc);
                    start = vc->pos;
                    start_x = vc->state.x;
                    continue;
                }
                // A line feed or a pending wrap goes to the next line; a carriage return only goes
                // to column 0. After a wrap an ordinary character has not been used up, so it
                // falls through and is stored at column 0.
                if (c != 13)
                    lf(vc);
                cr(vc);
                start = vc->pos;
                start_x = vc->state.x;
                if (c == 10 || c == 13)
                    continue;
            }
            // The byte is taken as it is, both as code point and as glyph; no UTF-8 is decoded
            // here.
            vc_uniscr_putc(vc, c);
            *vc->pos = u16(vc->attr << 8 | c);
            notify_write(vc, c);
            cnt++;
            if (vc->state.x == vc->cols - 1) {
                // The cursor stays on the last column and the wrap waits for the next character,
                // so a full line followed by a line feed does not leave an empty line.
                vc->wrap_pending = true;
            } else {
                vc->pos++;
                vc->state.x++;
            }
        }
        if (cnt && con_is_visible(vc))
            vc->sw->con_putcs(vc, start, cnt, vc->state.y, start_x);
    }
    set_cursor(vc);
    notify_update(vc);
quit:
    __atomic_store_n(&printing, 0, __ATOMIC_RELEASE);
}

// Index 0 means the foreground console. Other indexes count from 1 and the tty driver's from 0, so
// index 3 gives 2.
static tty_driver *vt_console_device(console *c, int *index)
{
    *index = c->index ? c->index - 1 : int(foreground_console);
    return vt_tty_driver;
}

static int vt_console_setup(console *co, char *)
{
    return co->index < int(MAX_CONSOLES) ? 0 : -EINVAL;
}

static constinit console vt_console_driver = {
    .name = "tty",
    .write = vt_console_print,
    .read = nullptr,
    .device = vt_console_device,
    .unblank = nullptr,
    .setup = vt_console_setup,
    .exit = nullptr,
    .match = nullptr,
    .flags = CON_PRINTBUFFER,
    .index = -1,
};

// ---- Boot ------------------------------------------------------------------------------------

// Console 0 is made before the allocators may sleep: its record is static.
static constinit vc_data boot_vc0 = {};

// Sets up the back end and console 0. If the back end finds no display or the cells cannot be
// allocated, it returns with printable still false and the kernel console unregistered.
void con_init()
{
    console_lock();
    if (!default_switch)
        default_switch = &dummy_con;
    const char *display_desc = default_switch->con_startup();
    if (!display_desc) {
        foreground_console = 0;
        console_unlock();
        return;
    }
    vt_backends_boot(default_switch, display_desc);
    // Gives the consoles allocated later the same back end.
    for (auto &s : switch_map)
        s = default_switch;

    vc_data *vc = &boot_vc0;
    vc_cons[0].d = vc;
    INIT_WORK(&vc_cons[0].sak_work, vc_SAK);
    tty_port_init(&vc->port);
    vc->port.ops = &vc_port_ops;
    visual_init(vc, 0, true);
    con_set_default_unimap(vc);
    // GFP_NOWAIT, since the allocator may not sleep this early.
    vc->cells = static_cast<u16 *>(kzalloc(vc->screen_bytes, GFP_NOWAIT));
    if (!vc->cells) {
        vc_cons[0].d = nullptr;
        console_unlock();
        return;
    }
    if (vt_global_cursor_default == -1)
        vt_global_cursor_default = 1;
    // A back end with con_save_screen can take over the text already on the display, so the screen
    // is not cleared here; save_screen below brings that text in.
    vc_init(vc, !vc->sw->con_save_screen);
    foreground_console = 0;
    display_fg_console = 0;
    set_origin(vc);
    save_screen(vc);
    gotoxy(vc, int(vc->state.x), int(vc->state.y));
    // Erases from the cursor to the end only, so text taken over above it stays.
    csi_J(vc, 0);
    update_screen(vc);
    pr_info("Console: %s %s %dx%d\n", vc->has_color ? "colour" : "mono", display_desc, int(vc->cols),
            int(vc->rows));
    // Must be set before the console is registered: CON_PRINTBUFFER asks for the earlier messages
    // to be printed then, and vt_console_print would drop them.
    printable = true;
    vt_blank_boot();
    console_unlock();
    register_console(&vt_console_driver);
}

static constinit cdev vc0_cdev = {};

static ssize_t active_show(device *, device_attribute *, char *buf)
{
    // Names count from 1, so foreground console 0 reads as tty1.
    return sysfs_emit(buf, "tty%d\n", int(foreground_console) + 1);
}
static DEVICE_ATTR_RO(active);

static sysfs_attribute *vt_dev_attrs[] = {&dev_attr_active.attr, nullptr};
static const attribute_group vt_dev_group = {.name = nullptr, .attrs = vt_dev_attrs};
static const attribute_group *vt_dev_groups[] = {&vt_dev_group, nullptr};

int vty_init(const file_ops *console_fops)
{
    cdev_init(&vc0_cdev, console_fops);
    // Minor 0 is a character device of its own, as the tty driver below starts at minor 1.
    if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
        panic("Couldn't register /dev/tty0 driver\n");
    device *d = device_create_with_groups(&tty_class, nullptr, MKDEV(TTY_MAJOR, 0), nullptr, vt_dev_groups, "tty0");
    // A failure here is tolerated: redraw_screen then skips the notification of "active".
    tty0dev = IS_ERR(d) ? nullptr : d;
    // Consoles that exist by now, such as console 0 from con_init, get their screen device nodes
    // here.
    vcs_init();

    tty_driver *drv = tty_alloc_driver(MAX_CONSOLES, TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
    if (IS_ERR(drv))
        panic("Couldn't allocate console driver\n");
    drv->name = "tty";
    // Driver index 0 is tty1 with minor 1; con_install uses the same index for vc_cons.
    drv->name_base = 1;
    drv->major = int(TTY_MAJOR);
    drv->minor_start = 1;
    drv->type = TTY_DRIVER_TYPE_CONSOLE;
    drv->init_termios = tty_std_termios;
    if (vt_default_utf8)
        drv->init_termios.c_iflag |= IUTF8;
    tty_set_operations(drv, &con_ops);
    if (tty_register_driver(drv))
        panic("Couldn't register console driver\n");
    // Set after registration succeeded, as vt_console_device hands this pointer out.
    vt_tty_driver = drv;
    kbd_init();
    console_lock();
    console_map_init();
    console_unlock();
    return 0;
}

} // namespace vorel
