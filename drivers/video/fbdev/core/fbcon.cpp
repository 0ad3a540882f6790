// The framebuffer console: the console back end fb_con that shows virtual consoles on
// framebuffers.  It keeps each console's display record, the per-framebuffer state with the
// cursor blinking, the fonts and the mode bookkeeping; it draws through fbcon_bit_ops
// (bitblit.cpp).  Consoles are mapped to framebuffers as they register (con2fb_map), moved or
// released as they go, and follow their mode changes.  No rotation and no logo are drawn.
#include "fbcon.h"

#include <vorel/bug.h>
#include <vorel/console.h>
#include <vorel/crash_services.h>
#include <vorel/crc.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/module.h>
#include <vorel/moduleparam.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

// Indexed by console number, not by framebuffer, so a console's font reference and mode stay with
// it when set_con2fb_map moves it to another framebuffer.
constinit fbcon_display fb_display[MAX_CONSOLES] = {};

// The framebuffer index each console draws on, or -1 for none. fb_console_init must write the -1
// entries, because the static zeroes would mean framebuffer 0. The entries are s8, so framebuffer
// indexes have to fit in that type.
constinit s8 con2fb_map[MAX_CONSOLES];
// The wanted mapping, as opposed to the current one: filled by "fbcon=map:" and by set_con2fb_map,
// and consulted when a framebuffer registers. Without the option it is all zeroes, so every
// console waits for framebuffer 0.
constinit s8 con2fb_map_boot[MAX_CONSOLES];
// The framebuffer given to consoles that have no mapping of their own. While it is -1 no takeover
// has succeeded, and fbcon_fb_registered tries one for a framebuffer that the boot map names.
constinit int info_idx = -1;
// First and last console the framebuffer console may take, counted from 0 and both included. The
// "vc:" option counts from 1.
constinit int first_fb_vc = 0;
constinit int last_fb_vc = MAX_CONSOLES - 1;
constinit bool fbcon_is_default = true;
// -1 means that no "rotate:" option was given, and then the framebuffer's rotate_hint is used for
// con_rotate.
constinit int initial_rotation = -1;
constinit u32 margin_color;
constinit char fontname[40];

namespace {

// Indexed by info->node. The slots may have gaps after an unregistration, so loops test each one
// for null instead of stopping at fbcon_num_registered_fb.
constinit fb_info *fbcon_registered_fb[FB_MAX];
constinit int fbcon_num_registered_fb;
constinit int primary_device = -1;
// Holds either one of the negative FBCON_LOGO_ states or, once fbcon_switch has handled the draw
// state, the number of the console concerned. Tests for a value of at least 0 therefore ask
// whether a console is recorded.
constinit int logo_shown = FBCON_LOGO_CANSHOW;
constinit u32 logo_lines;
constinit bool fbcon_has_console_bind;
constinit bool fbcon_cursor_blink = true;
constinit bool lockless_register_fb;
// Raised while a registration runs without the console lock ("fb.lockless_register_fb").
constinit int ignore_console_lock_warning;
constinit device *fbcon_device;

// One palette buffer shared by all framebuffers: fbcon_set_palette fills it and loads it at once,
// so its contents matter only during that call.
constinit u16 palette_red[16], palette_green[16], palette_blue[16];
constinit fb_cmap palette_cmap = {0, 16, palette_red, palette_green, palette_blue, nullptr};

module_param_named("fb.", lockless_register_fb, lockless_register_fb, bool, 0400);

// Checks that the console lock is held. The check is skipped during a lockless registration and
// while an oops is printing, when the lock may not be obtainable.
void warn_unlocked()
{
    if (!ignore_console_lock_warning)
        WARN_ON_ONCE(!is_console_locked() && !oops_in_progress);
}

// Goes from console to framebuffer through con2fb_map. It returns null for a bad console number,
// an unmapped console or an empty slot, so callers must test the result. The map changes under the
// console lock, which the caller is expected to hold.
fb_info *fbcon_info_from_console(int console)
{
    warn_unlocked();
    if (console < 0 || unsigned(console) >= MAX_CONSOLES)
        return nullptr;
    int fb = con2fb_map[console];
    if (fb < 0 || fb >= int(FB_MAX))
        return nullptr;
    return fbcon_registered_fb[fb];
}

inline int fg_console() { return int(foreground_console); }

// Tells whether drawing is allowed now. It is false when the framebuffer is suspended, the console
// is not in text mode, no fbcon_par exists yet or graphics owns the screen. During a panic it is
// also false for framebuffers that set skip_panic. A true result proves that par is not null, and
// the drawing functions rely on that.
bool fbcon_is_active(vc_data *vc, fb_info *info)
{
    fbcon_par *par = fbcon_info_par(info);
    return info->state == FBINFO_STATE_RUNNING && vc->mode == TEXT_MODE && par && !par->graphics &&
           !(info->skip_panic && panic_in_progress());
}

// The screen counts as blanked while the framebuffer's console blank level is nonzero.
bool fbcon_blanked(fb_info *info)
{
    fbcon_par *par = fbcon_info_par(info);
    return par && par->blank_state;
}

// The colour of a cell on a framebuffer of colour depth `depth`, blanked or not.
static inline int cell_color(vc_data *vc, fb_info *info, u16 c, bool is_fg, int depth, bool blanked)
{
    int color = 0;
    // Masking the blank cell to its glyph bits leaves attribute 0, so both colours come out as 0
    // and text vanishes into the background. Depth 1 is set separately below, because there the
    // blank value depends on the visual.
    if (blanked) {
        u16 charmask = vc->glyph9_mask ? 0x1ff : 0xff;
        c = u16(vc->blank_cell & charmask);
    }
    // A cell holds the glyph in bits 0-7, the foreground in 8-11 and the background in 12-15. With
    // a 512-glyph font the glyph takes bit 8 too, and the colours move up to 9-12 and 13-15,
    // leaving the background three bits.
    if (depth != 1)
        color = is_fg ? (c >> (vc->glyph9_mask ? 9 : 8)) & 0x0f : (c >> (vc->glyph9_mask ? 13 : 12)) & 0x0f;
    switch (depth) {
    case 1: {
        u32 len = info->var.green.length;
        if (info->var.red.length > len)
            len = info->var.red.length;
        if (info->var.blue.length > len)
            len = info->var.blue.length;
        // Sets as many low bits as the widest colour field has, cut to 8: a length of 1 gives
        // 0x01, a length of 8 or more gives 0xff. FB_VISUAL_MONO01 swaps which of 0 and this value
        // is the foreground.
        int col = int(~(0xfffu << len) & 0xff);
        if (info->fix.visual == FB_VISUAL_MONO01)
            color = is_fg ? 0 : col;
        else
            color = is_fg ? col : 0;
        if (blanked)
            color = info->fix.visual == FB_VISUAL_MONO01 ? col : 0;
        break;
    }
    // Folds 16 colours into 4: 0 stays 0, 1 to 6 become 2, 7 and 8 become 1, and 9 to 15 become 3.
    case 2:
        if (color == 0)
            color = 0;
        else if (color <= 6)
            color = 2;
        else if (color <= 8)
            color = 1;
        else
            color = 3;
        break;
    case 3:
        color &= 7;
        break;
    default:
        break;
    }
    return color;
}

int get_color(vc_data *vc, fb_info *info, u16 c, bool is_fg)
{
    return cell_color(vc, info, c, is_fg, fb_get_color_depth(&info->var, &info->fix), fbcon_blanked(info));
}

inline int attr_fgcol(vc_data *vc, fb_info *info, u16 c) { return get_color(vc, info, c, true); }
inline int attr_bgcol(vc_data *vc, fb_info *info, u16 c) { return get_color(vc, info, c, false); }

// Arms the blink timer unless blinking is switched off through cursor_blink. Work that is already
// pending is left as it is, so repeated calls do not stack up.
void fbcon_add_cursor_work(fb_info *info)
{
    fbcon_par *par = fbcon_info_par(info);
    if (par && fbcon_cursor_blink)
        queue_delayed_work(system_wq, &par->cursor_work, par->cur_blink_jiffies);
}

// Waits for a running fb_flashcursor to end. Callers usually hold the console lock here, which
// works only because fb_flashcursor tries for that lock and never blocks on it.
void fbcon_del_cursor_work(fb_info *info)
{
    fbcon_par *par = fbcon_info_par(info);
    if (par)
        cancel_delayed_work_sync(&par->cursor_work);
}

void fbcon_cursor(vc_data *vc, bool enable);

// One blink step: inverts the shown state, draws it and queues itself again. It gives up without
// requeueing when the cursor's console is gone, hidden or mapped elsewhere; a later
// fbcon_add_cursor_work starts the blinking again.
void fb_flashcursor(work_item *work)
{
    fbcon_par *par = container_of(to_delayed_work(work), fbcon_par, cursor_work);
    // Must stay a trylock. fbcon_del_cursor_work waits for this function while its caller may hold
    // the console lock, so blocking here would deadlock the two.
    if (!console_trylock())
        return;
    fb_info *info = par->info;
    vc_data *vc = par->currcon >= 0 ? vc_cons[par->currcon].d : nullptr;
    if (!vc || !con_is_visible(vc) || fbcon_info_from_console(vc->num) != info || !vc->cursor_visible) {
        console_unlock();
        return;
    }
    // While cursor_flash is off, the result is always false, so a cursor that fbcon_cursor has
    // hidden is not brought back by the timer.
    bool enable = par->cursor_flash && !par->cursor_flash_shown;
    par->cursor_flash_shown = enable;
    par->bitops->cursor(vc, info, enable, attr_fgcol(vc, info, *vc->pos), attr_bgcol(vc, info, *vc->pos));
    console_unlock();
    queue_delayed_work(system_wq, &par->cursor_work, par->cur_blink_jiffies);
}

int fbcon_open(fb_info *info);
void fbcon_release(fb_info *info);

// Points the framebuffer's state at this console's display record and installs the unrotated
// drawing operations. It uses fbcon_par without a test, so fbcon_open must have succeeded before.
// The last console passed in is the one par->p refers to.
void set_blitting_type(vc_data *vc, fb_info *info)
{
    fbcon_par *par = fbcon_info_par(info);
    info->flags &= ~FBINFO_MISC_TILEBLITTING;
    par->p = &fb_display[vc->num];
    par->rotate = 0;
    fbcon_set_bitops_ur(par);
}

// Computes how many text rows the virtual screen can hold, leaving out what the visible screen
// cannot use. With a font height of 16, 37 rows, yres 600 and yres_virtual 1200, it starts at 75.
// The 8 spare lines at the bottom of the visible screen do not fit in the remainder of 0, so the
// result is 74. A zero font height leaves vrows unchanged.
void updatescrollmode(fbcon_display *p, fb_info *info, vc_data *vc)
{
    int fh = int(vc->font.height);
    int yres = int(info->var.yres), vyres = int(info->var.yres_virtual);
    if (!fh)
        return;
    p->vrows = vyres / fh;
    if (fh * (int(vc->rows) + 1) < yres)
        p->vrows -= (yres - fh * int(vc->rows)) / fh;
    if ((yres % fh) && (vyres % fh < yres % fh))
        p->vrows--;
}

// Derives the colour capability and the masks from the depth and the glyph count. The complement
// mask is set afresh before the shift, so repeated calls do not shift it twice: 0x7700 becomes
// 0xee00 for a 512-glyph font.
void update_colors(vc_data *vc, fb_info *info)
{
    vc->has_color = fb_get_color_depth(&info->var, &info->fix) != 1;
    vc->complement_mask = vc->has_color ? 0x7700 : 0x0800;
    if (vc->font.charcount == 256) {
        vc->glyph9_mask = 0;
    } else {
        vc->glyph9_mask = 0x100;
        if (vc->has_color)
            vc->complement_mask <<= 1;
    }
}

// The display record's copy of a screen description; -EINVAL when the mode is not listed.
int var_to_display(fbcon_display *disp, const fb_var_screeninfo *var, fb_info *info)
{
    disp->xres_virtual = var->xres_virtual;
    disp->yres_virtual = var->yres_virtual;
    disp->bits_per_pixel = var->bits_per_pixel;
    disp->grayscale = var->grayscale;
    disp->nonstd = var->nonstd;
    disp->accel_flags = var->accel_flags;
    disp->height = var->height;
    disp->width = var->width;
    disp->red = var->red;
    disp->green = var->green;
    disp->blue = var->blue;
    disp->transp = var->transp;
    disp->rotate = var->rotate;
    // The record keeps a pointer into the framebuffer's mode list, not a copy, which is why
    // fbcon_delete_modelist must clear it before the entries go. The other fields are stored even
    // when no mode matches.
    disp->mode = fb_match_mode(var, &info->modelist);
    if (!disp->mode)
        return -EINVAL;
    return 0;
}

// The mode is expanded first and the record's own fields are written after it, so the saved
// virtual size and pixel layout win over anything the mode conversion set. Without a mode, the
// caller's timings stay in var.
void display_to_var(fb_var_screeninfo *var, const fbcon_display *disp)
{
    if (disp->mode)
        fb_videomode_to_var(var, disp->mode);
    var->xres_virtual = disp->xres_virtual;
    var->yres_virtual = disp->yres_virtual;
    var->bits_per_pixel = disp->bits_per_pixel;
    var->grayscale = disp->grayscale;
    var->nonstd = disp->nonstd;
    var->accel_flags = disp->accel_flags;
    var->height = disp->height;
    var->width = disp->width;
    var->red = disp->red;
    var->green = disp->green;
    var->blue = disp->blue;
    var->transp = disp->transp;
    var->rotate = disp->rotate;
}

// The font of a console that has none: the one named by "fbcon=font:" or the default one.
const font_desc *fbcon_pick_font(fb_info *info)
{
    const font_desc *font = nullptr;
    if (fontname[0])
        font = find_font(fontname);
    if (!font)
        font = get_default_font(int(info->var.xres), int(info->var.yres), &info->pixmap.blit_x,
                                info->pixmap.blit_y);
    return font;
}

// Makes the console use a font and takes a reference for the display record, which fbcon_free_font
// drops later. The record must not hold another font at this point, because its reference would be
// lost.
void vc_take_font(vc_data *vc, fbcon_display *p, const font_desc *font)
{
    vc->font.width = font->width;
    vc->font.height = font->height;
    vc->font.charcount = font->charcount;
    vc->font.data = const_cast<u8 *>(font->data);
    p->fontdata = font->data;
    font_data_get(p->fontdata);
}

// Both consoles then use the same glyph data, each with its own reference, so either can drop the
// font first.
void vc_share_font(vc_data *vc, fbcon_display *p, const vc_data *from, const fbcon_display *fp)
{
    p->fontdata = fp->fontdata;
    vc->font.data = const_cast<u8 *>(fp->fontdata);
    vc->font.width = from->font.width;
    vc->font.height = from->font.height;
    vc->font.charcount = from->font.charcount;
    font_data_get(p->fontdata);
}

void fbcon_clear_margins(vc_data *vc, bool bottom_only)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (info && fbcon_is_active(vc, info))
        fbcon_info_par(info)->bitops->clear_margins(vc, info, int(margin_color), bottom_only);
}

// The logo step: the system carries no logo, so no room is made and the height is 0.
void fbcon_prepare_logo(vc_data *vc, fb_info *info, int, int, int, int)
{
    if (info->fbops->owner) {
        logo_shown = FBCON_LOGO_DONTSHOW;
        return;
    }
    logo_lines = 0;
    if (con_is_visible(vc) && vc->mode == TEXT_MODE) {
        fbcon_clear_margins(vc, false);
        update_region(vc, vc->origin, vc->screen_bytes / 2);
    }
    // Only moves the state on to the draw value; fbcon_switch later replaces it with the
    // foreground console's number.
    if (logo_shown != FBCON_LOGO_DONTSHOW) {
        logo_shown = FBCON_LOGO_DRAW;
        vc->top = logo_lines;
    }
}

// Opens the chosen framebuffer and prepares the foreground console's font and size. Having no
// framebuffer yet is not an error, so the name is still returned; null reports that the
// framebuffer is missing or could not be opened.
const char *fbcon_startup()
{
    if (!fbcon_num_registered_fb || info_idx == -1)
        return "frame buffer device";
    fb_info *info = fbcon_registered_fb[info_idx];
    if (!info || fbcon_open(info))
        return nullptr;
    fbcon_par *par = fbcon_info_par(info);
    par->currcon = -1;
    // Marks the screen as not ours to draw on, so fbcon_is_active stays false until fbcon_init or
    // con2fb_init_display clears the flag.
    par->graphics = 1;
    vc_data *vc = vc_cons[fg_console()].d;
    fbcon_display *p = &fb_display[fg_console()];
    p->con_rotate = initial_rotation != -1 ? initial_rotation : info->rotate_hint > 0 ? info->rotate_hint : 0;
    set_blitting_type(vc, info);
    if (!p->fontdata) {
        const font_desc *font = fbcon_pick_font(info);
        if (font)
            vc_take_font(vc, p, font);
    }
    if (vc->font.width && vc->font.height)
        __vc_resize(vc, info->var.xres / vc->font.width, info->var.yres / vc->font.height, false);
    fbcon_add_cursor_work(info);
    return "frame buffer device";
}

// Attaches one console to its framebuffer: maps it if needed, records the mode, opens the
// framebuffer on first use, finds a font and sets the size from resolution and font. It returns
// early, leaving the console without these settings, when the current mode is not in the mode list
// or the open fails.
void fbcon_init(vc_data *vc, bool init)
{
    if (WARN_ON(info_idx == -1))
        return;
    if (con2fb_map[vc->num] == -1)
        con2fb_map[vc->num] = s8(info_idx);
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info)
        return;
    if (logo_shown < 0 && console_level <= 4)
        logo_shown = FBCON_LOGO_DONTSHOW;
    bool logo = vc == vc_cons[fg_console()].d && logo_shown != FBCON_LOGO_DONTSHOW && info->fix.type != 3;
    fbcon_display *p = &fb_display[vc->num];
    if (var_to_display(p, &info->var, info))
        return;
    if (!info->fbcon_par) {
        if (fbcon_open(info))
            return;
        set_blitting_type(vc, info);
    }
    fbcon_par *par = fbcon_info_par(info);
    vc_data *svc = vc_cons[fg_console()].d;
    fbcon_display *t = &fb_display[fg_console()];
    if (!p->fontdata) {
        // Sharing the foreground console's font comes first, so that new consoles look like the
        // one in use; the boot option or the default font is the fallback.
        if (t->fontdata && svc && svc != vc) {
            vc_share_font(vc, p, svc, t);
        } else if (const font_desc *font = fbcon_pick_font(info)) {
            vc_take_font(vc, p, font);
        }
    }
    update_colors(vc, info);
    if (svc && !*svc->unimap_loc)
        con_set_default_unimap(svc);
    if (!*vc->unimap_loc && svc)
        con_copy_unimap(vc, svc);
    par->cur_blink_jiffies = u32(msecs_to_jiffies(vc->cursor_blink_ms));
    p->con_rotate = initial_rotation != -1 ? initial_rotation : info->rotate_hint > 0 ? info->rotate_hint : 0;
    set_blitting_type(vc, info);
    int cols = int(vc->cols), rows = int(vc->rows);
    int new_cols = vc->font.width ? int(info->var.xres / vc->font.width) : cols;
    int new_rows = vc->font.height ? int(info->var.yres / vc->font.height) : rows;
    if (con_is_visible(vc) && vc->mode == TEXT_MODE) {
        // The driver programs its mode once per framebuffer: initialized stays set until
        // fbcon_deinit clears it. A failure is logged and the setup goes on.
        if (info->fbops->fb_set_par && !par->initialized) {
            int ret = info->fbops->fb_set_par(info);
            if (ret)
                pr_err("fbcon_init: detected unhandled fb_set_par error, error code %d\n", ret);
        }
        par->initialized = true;
    }
    par->graphics = 0;
    // With init set, the size is only stored; otherwise the console already has a screen and must
    // go through the real resize. At 1024x768 with an 8x16 font, both give 128 columns and 48
    // rows.
    if (init) {
        vc->cols = u32(new_cols);
        vc->rows = u32(new_rows);
    } else {
        __vc_resize(vc, u32(new_cols), u32(new_rows), false);
    }
    if (logo)
        fbcon_prepare_logo(vc, info, cols, rows, new_cols, new_rows);
    if (vc == svc && !vc_cons[fg_console()].d)
        return;
    // set_blitting_type has pointed par->p at the console being set up, which may be in the
    // background; this points it back at the foreground console.
    par->p = &fb_display[fg_console()];
    updatescrollmode(p, info, vc);
}

// Clearing the pointer makes a repeated call harmless, and fbcon_deinit does call this twice.
void fbcon_free_font(fbcon_display *p)
{
    if (p->fontdata)
        font_data_put(p->fontdata);
    p->fontdata = nullptr;
}

void fbcon_deinit(vc_data *vc)
{
    fbcon_display *p = &fb_display[vc->num];
    fbcon_free_font(p);
    int idx = con2fb_map[vc->num];
    if (idx >= 0) {
        fb_info *info = fbcon_registered_fb[idx];
        if (info && info->fbcon_par) {
            if (con_is_visible(vc))
                fbcon_del_cursor_work(info);
            fbcon_info_par(info)->initialized = false;
        }
    }
    fbcon_free_font(p);
    vc->font.data = nullptr;
    // With the 512-glyph font gone, the stored cells are converted back to the 8-bit glyph layout
    // so that they stay readable to whatever shows them next.
    if (vc->glyph9_mask && vc->cells)
        set_vc_hi_font(vc, false);
    // Once no console is bound to fb_con any more, all mappings are dropped. Each framebuffer is
    // released once, however many consoles were mapped to it, because fbcon_open ran once for it.
    if (!con_is_bound(&fb_con)) {
        for (int i = 0; i < int(FB_MAX); i++) {
            fb_info *info = fbcon_registered_fb[i];
            if (!info)
                continue;
            bool mapped = false;
            for (int j = first_fb_vc; j <= last_fb_vc; j++)
                if (con2fb_map[j] == i) {
                    mapped = true;
                    con2fb_map[j] = -1;
                }
            if (mapped)
                fbcon_release(info);
        }
    }
    if (vc->num == logo_shown)
        logo_shown = FBCON_LOGO_CANSHOW;
}

void __fbcon_clear(vc_data *vc, unsigned sy, unsigned sx, unsigned height, unsigned width)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info || !fbcon_is_active(vc, info) || !height || !width)
        return;
    fbcon_par *par = fbcon_info_par(info);
    fbcon_display *p = &fb_display[vc->num];
    if (sy < vc->top && vc->top == logo_lines) {
        vc->top = 0;
        fbcon_clear_margins(vc, false);
    }
    int fg = get_color(vc, info, vc->blank_cell, true), bg = get_color(vc, info, vc->blank_cell, false);
    // The first row, counted from the top of the screen, that wraps round to the start of the
    // virtual screen. An area crossing it is cleared in two parts, since its rows are not
    // contiguous there. With vrows 74 and yscroll 50 the break is at 24, so clearing 10 rows from
    // row 20 does 4 rows and then 6.
    int y_break = p->vrows - p->yscroll;
    if (int(sy) < y_break && int(sy + height - 1) >= y_break) {
        u32 b = u32(y_break) - sy;
        par->bitops->clear(vc, info, real_y(p, int(sy)), int(sx), int(b), int(width), fg, bg);
        par->bitops->clear(vc, info, real_y(p, int(sy + b)), int(sx), int(height - b), int(width), fg, bg);
    } else {
        par->bitops->clear(vc, info, real_y(p, int(sy)), int(sx), int(height), int(width), fg, bg);
    }
}

void fbcon_clear(vc_data *vc, unsigned y, unsigned x, unsigned count) { __fbcon_clear(vc, y, x, 1, count); }

// Shows or hides the cursor and sets up its blinking. The blink interval is refreshed even if
// nothing can be drawn, so a changed setting is picked up later. A CURSOR_SOFT cursor does not
// blink, so its timer is stopped.
void fbcon_cursor(vc_data *vc, bool enable)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info)
        return;
    fbcon_par *par = fbcon_info_par(info);
    if (par)
        par->cur_blink_jiffies = u32(msecs_to_jiffies(vc->cursor_blink_ms));
    if (!fbcon_is_active(vc, info) || !vc->cursor_visible)
        return;
    if (vc->cursor_type & CURSOR_SOFT)
        fbcon_del_cursor_work(info);
    else
        fbcon_add_cursor_work(info);
    // Both flags are set to what is drawn now, so the next fb_flashcursor step starts from the
    // true state and inverts it.
    par->cursor_flash = enable;
    par->cursor_flash_shown = enable;
    par->bitops->cursor(vc, info, enable, get_color(vc, info, *vc->pos, true), get_color(vc, info, *vc->pos, false));
}

// What fbcon_putcs looks up before it draws, taken once for the many runs of a redraw: the
// framebuffer and the console's activity, the depth and blanking the colours depend on, and the
// colours of the attribute last drawn.  Nothing a run draws changes any of them.
struct fbcon_runs {
    vc_data *vc;
    fb_info *info;
    fbcon_display *p;
    void (*putcs)(vc_data *vc, fb_info *info, const u16 *s, int count, int yy, int xx, int fg, int bg);
    int depth;
    bool blanked;
    u32 attr; // the attribute byte the colours are for; above 0xffff: none yet
    int fg, bg;
};

// False when fbcon_putcs would draw nothing on this console now.
bool fbcon_runs_begin(fbcon_runs *r, vc_data *vc)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info || !fbcon_is_active(vc, info))
        return false;
    r->vc = vc;
    r->info = info;
    r->p = &fb_display[vc->num];
    r->putcs = fbcon_info_par(info)->bitops->putcs;
    r->depth = fb_get_color_depth(&info->var, &info->fix);
    r->blanked = fbcon_blanked(info);
    // Attributes are masked to 0xff00 before the comparison, so this value cannot match and the
    // first run always computes its colours.
    r->attr = ~0u;
    return true;
}

// fbcon_putcs of count (at least one) cells of one attribute at (xpos, ypos).
inline void fbcon_runs_putcs(fbcon_runs *r, const u16 *s, unsigned count, unsigned ypos, unsigned xpos)
{
    // With a 512-glyph font, bit 8 belongs to the glyph but is compared as well. That only costs a
    // needless recomputation; equal upper bytes still guarantee equal colours.
    u32 attr = *s & 0xff00u;
    if (attr != r->attr) {
        r->attr = attr;
        r->fg = cell_color(r->vc, r->info, *s, true, r->depth, r->blanked);
        r->bg = cell_color(r->vc, r->info, *s, false, r->depth, r->blanked);
    }
    r->putcs(r->vc, r->info, s, int(count), real_y(r->p, int(ypos)), int(xpos), r->fg, r->bg);
}

void fbcon_putcs(vc_data *vc, const u16 *s, unsigned count, unsigned ypos, unsigned xpos)
{
    fbcon_runs r;
    // The zero test has to come first, because fbcon_runs_putcs reads the first cell without a
    // check.
    if (count && fbcon_runs_begin(&r, vc))
        fbcon_runs_putcs(&r, s, count, ypos, xpos);
}

// The first index from i on (below n) where s and d differ, n when none: two cells at a time
// where both rows allow word loads.
inline u32 fbcon_same_cells(const u16 *s, const u16 *d, u32 i, u32 n)
{
    // Word loads need both rows at the same offset within a 4-byte word. If the rows start on an
    // odd cell, one cell is compared alone to reach the boundary.
    if (!((uintptr_t(s) ^ uintptr_t(d)) & 3)) {
        if (uintptr_t(s + i) & 3) {
            if (i >= n || s[i] != d[i])
                return i;
            i++;
        }
        while (i + 2 <= n && *reinterpret_cast<const u32 *>(s + i) == *reinterpret_cast<const u32 *>(d + i))
            i += 2;
    }
    // Finds which cell of an unequal pair differs and handles an odd last cell. It does the whole
    // comparison when the rows are aligned differently.
    while (i < n && s[i] == d[i])
        i++;
    return i;
}

// Redraws count rows from line, taking each row's cells from offset cells away: each run of
// changed cells of one attribute (the attribute byte, bits 8-15) is drawn in one call, cells
// equal to the ones they replace are skipped, and every cell is copied.
void fbcon_redraw(vc_data *vc, int line, int count, int offset)
{
    // The walk direction follows the sign of offset so that a source row is read before it is
    // overwritten: downwards from line when rows come from below, upwards when they come from
    // above. line must therefore be the bottom row for a negative offset.
    u32 cols = vc->cols;
    unsigned short *d = vc->origin + u32(line) * cols;
    unsigned short *s = d + offset;
    fbcon_runs runs;
    bool active = fbcon_runs_begin(&runs, vc);
    while (count--) {
        u32 i = 0;
        while (i < cols) {
            i = fbcon_same_cells(s, d, i, cols);
            if (i == cols)
                break;
            u32 start = i;
            u16 c = s[i];
            u32 attr = c & 0xff00u;
            for (;;) {
                d[i] = c;
                if (++i == cols)
                    break;
                c = s[i];
                // The exclusive or clears the upper byte when the attributes agree. With attr
                // 0x0700, cell 0x0741 gives 0x0041 and continues the run, while 0x1741 gives
                // 0x1041 and ends it.
                if (c == d[i] || (c ^ attr) > 0xffu)
                    break;
            }
            // Cells are copied even when the console is inactive; only the drawing is left out.
            if (active)
                fbcon_runs_putcs(&runs, s + start, i - start, unsigned(line), start);
        }
        if (offset < 0) {
            d -= cols;
            s -= cols;
            line--;
        } else {
            d += cols;
            s += cols;
            line++;
        }
    }
}

void fill_cells(u16 *p, u16 cell, u32 n)
{
    while (n--)
        *p++ = cell;
}

// Scrolls rows t up to but not including b, on screen and in the cell buffer together. Pixels are
// not moved: fbcon_redraw draws the cells that changed, then the freed rows are cleared and filled
// with blank cells.
bool fbcon_scroll(vc_data *vc, unsigned t, unsigned b, con_scroll_dir dir, unsigned count)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info || !fbcon_is_active(vc, info))
        return true;
    // The cursor is taken off first, while the cell under it still has its old contents.
    fbcon_cursor(vc, false);
    if (count > vc->rows)
        count = vc->rows;
    // Limits the count to the height of the region, and to 0 for an empty or reversed one, so that
    // b - t - count below cannot go negative.
    if (b <= t || count > b - t)
        count = b > t ? b - t : 0;
    if (!count)
        return true;
    switch (dir) {
    case SCROLL_UP:
        // For t 0, b 25, count 1 and 80 columns, 24 rows are redrawn from row 0 downwards with
        // cells 80 further on, and then row 24 is blanked.
        fbcon_redraw(vc, int(t), int(b - t - count), int(count * vc->cols));
        __fbcon_clear(vc, b - count, 0, count, vc->cols);
        fill_cells(vc->origin + (b - count) * vc->cols, vc->blank_cell, count * vc->cols);
        return true;
    case SCROLL_DOWN:
        // The mirror case starts at the bottom: with the same numbers, 24 rows from row 24 upwards
        // take cells 80 back, and then row 0 is blanked.
        fbcon_redraw(vc, int(b - 1), int(b - t - count), -int(count * vc->cols));
        __fbcon_clear(vc, t, 0, count, vc->cols);
        fill_cells(vc->origin + t * vc->cols, vc->blank_cell, count * vc->cols);
        return true;
    }
    return false;
}

void fbcon_set_palette(vc_data *vc, const u8 *table);

// Brings a console to the front: restores its saved mode, moves the cursor timer to the right
// framebuffer, resets panning and loads the palette. It returns false when it has redrawn the text
// itself, and true otherwise.
bool fbcon_switch(vc_data *vc)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info)
        return true;
    fbcon_par *par = fbcon_info_par(info);
    fbcon_display *p = &fb_display[vc->num];
    if (!par)
        return true;
    if (logo_shown >= 0) {
        vc_data *conp2 = vc_cons[logo_shown].d;
        if (conp2 && conp2->top == logo_lines && conp2->bottom == conp2->rows)
            conp2->top = 0;
        logo_shown = FBCON_LOGO_CANSHOW;
    }
    // The previous framebuffer must be looked up before the loop below overwrites currcon on every
    // opened framebuffer.
    fb_info *old_info = nullptr;
    if (fbcon_info_par(info)->currcon >= 0)
        old_info = fbcon_info_from_console(fbcon_info_par(info)->currcon);
    for (int i = 0; i < int(FB_MAX); i++)
        if (fbcon_registered_fb[i] && fbcon_registered_fb[i]->fbcon_par)
            fbcon_info_par(fbcon_registered_fb[i])->currcon = vc->num;
    fb_var_screeninfo var = info->var;
    display_to_var(&var, p);
    var.activate = FB_ACTIVATE_NOW;
    // activate is written to both records so that the wanted and the current settings do not
    // differ in this field alone.
    info->var.activate = var.activate;
    var.vmode |= info->var.vmode & ~FB_VMODE_MASK;
    fb_set_var(info, &var);
    // Copied back after the call, because the driver may have adjusted the values it was given.
    par->var = info->var;
    // Coming from another framebuffer, the hardware may need its mode programmed again even if the
    // settings are unchanged; drivers can also ask for this on every switch through the flag.
    if ((old_info && old_info != info) || (info->flags & FBINFO_MISC_ALWAYS_SETPAR)) {
        if (info->fbops->fb_set_par) {
            int ret = info->fbops->fb_set_par(info);
            if (ret)
                pr_err("fbcon_switch: detected unhandled fb_set_par error, error code %d\n", ret);
        }
        if (old_info && old_info != info)
            fbcon_del_cursor_work(old_info);
    }
    if (!fbcon_is_active(vc, info) || par->blank_state != FB_BLANK_UNBLANK)
        fbcon_del_cursor_work(info);
    else
        fbcon_add_cursor_work(info);
    set_blitting_type(vc, info);
    par->cursor_reset = 1;
    vc->has_color = fb_get_color_depth(&info->var, &info->fix) != 1;
    // Started from the base value on each switch, so the shift for large fonts is applied once and
    // does not build up.
    vc->complement_mask = vc->has_color ? 0x7700 : 0x0800;
    if (vc->font.charcount > 256)
        vc->complement_mask <<= 1;
    updatescrollmode(p, info, vc);
    // The new console starts unscrolled: the row offset and the pan offsets go to 0 together, and
    // update_start passes the pan to the hardware. Resetting only one of them would put text on
    // the wrong lines.
    if (fbcon_is_active(vc, info)) {
        p->yscroll = 0;
        par->var.xoffset = par->var.yoffset = 0;
        par->bitops->update_start(info);
    }
    fbcon_set_palette(vc, color_table);
    fbcon_clear_margins(vc, false);
    if (logo_shown == FBCON_LOGO_DRAW) {
        logo_shown = fg_console();
        update_region(vc, vc->origin + vc->top * vc->cols, (vc->bottom - vc->top) * vc->row_bytes / 2);
        return false;
    }
    return true;
}

// Blanks by painting, for drivers whose fb_blank fails. The blank cell is cut to its glyph bits
// for the clear, which gives attribute 0, and is restored afterwards so that later erasing uses
// the normal colours.
void fbcon_generic_blank(vc_data *vc, fb_info *info, int blank)
{
    if (blank) {
        u16 charmask = vc->glyph9_mask ? 0x1ff : 0xff;
        u16 oldc = vc->blank_cell;
        vc->blank_cell &= charmask;
        __fbcon_clear(vc, 0, 0, vc->rows, vc->cols);
        vc->blank_cell = oldc;
    }
}

// Handles two things: the change between text and graphics mode (mode_switch) and the blank level.
// Going to graphics leaves par->graphics set, which stops all drawing here; coming back forces the
// mode to be programmed again before the flag is cleared.
bool fbcon_blank(vc_data *vc, int blank, bool mode_switch)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info)
        return false;
    fbcon_par *par = fbcon_info_par(info);
    if (!par)
        return false;
    if (mode_switch) {
        fb_var_screeninfo var = info->var;
        par->graphics = 1;
        if (!blank) {
            var.activate = FB_ACTIVATE_NOW | FB_ACTIVATE_FORCE | FB_ACTIVATE_KD_TEXT;
            fb_set_var(info, &var);
            par->graphics = 0;
            par->var = info->var;
        }
    }
    if (fbcon_is_active(vc, info)) {
        if (par->blank_state != blank) {
            // Stored before the cursor call, because the colours are computed from blank_state and
            // the cursor has to be drawn with those of the new state.
            par->blank_state = blank;
            fbcon_cursor(vc, !blank);
            par->cursor_flash = !blank;
            if (fb_blank(info, blank) && blank)
                fbcon_generic_blank(vc, info, blank);
        }
        if (!blank)
            update_screen(vc);
    }
    // The timer runs only while text is shown and the screen is unblanked; all other cases stop
    // it.
    if (mode_switch || !fbcon_is_active(vc, info) || par->blank_state != FB_BLANK_UNBLANK)
        fbcon_del_cursor_work(info);
    else
        fbcon_add_cursor_work(info);
    return false;
}

// The size is filled in before the checks, so the caller learns the height even when vpitch is too
// small and -ENOSPC is returned.
int fbcon_get_font(vc_data *vc, console_font *font, unsigned vpitch)
{
    fbcon_display *p = &fb_display[vc->num];
    font->width = vc->font.width;
    font->height = vc->font.height;
    if (font->height > vpitch)
        return -ENOSPC;
    font->charcount = vc->glyph9_mask ? 512 : 256;
    if (!p->fontdata)
        return -EINVAL;
    return font_data_export(p->fontdata, font, vpitch);
}

} // namespace

// Converts the console between 8-bit and 9-bit glyph numbers. On colour consoles each attribute
// moves by one bit to make room for glyph bit 8, so the cells, the blank cell, the masks and the
// current attribute must change together.
void set_vc_hi_font(vc_data *vc, bool set)
{
    if (set) {
        vc->glyph9_mask = 0x100;
        if (!vc->has_color) {
            for (u32 i = 0; i < vc->screen_bytes / 2; i++)
                vc->cells[i] &= ~0x100;
            vc->blank_cell &= ~0x100;
            return;
        }
        vc->complement_mask <<= 1;
        vc->saved_complement_mask <<= 1;
        for (u32 i = 0; i < vc->screen_bytes / 2; i++) {
            u16 c = vc->cells[i];
            // Cell 0x0741 becomes 0x0e41: same glyph, attribute one bit higher. The former bit 15
            // falls off in the cast to u16.
            vc->cells[i] = u16(((c & 0xff00) << 1) | (c & 0xff));
        }
        vc->blank_cell = u16(((vc->blank_cell & 0xff00) << 1) | (vc->blank_cell & 0xff));
        vc->attr = u8(vc->attr << 1);
    } else {
        vc->glyph9_mask = 0;
        if (!vc->has_color)
            return;
        vc->complement_mask >>= 1;
        vc->saved_complement_mask >>= 1;
        for (u32 i = 0; i < vc->screen_bytes / 2; i++) {
            u16 c = vc->cells[i];
            // The reverse: 0x0e41 becomes 0x0741. Glyph bit 8 is dropped, so glyph 0x141 turns
            // into 0x41.
            vc->cells[i] = u16(((c & 0xfe00) >> 1) | (c & 0xff));
        }
        vc->blank_cell = u16(((vc->blank_cell & 0xfe00) >> 1) | (vc->blank_cell & 0xff));
        vc->attr = u8(vc->attr >> 1);
    }
}

namespace {

// Installs a font and resizes the console to suit, or puts everything back. It takes its own
// reference to data, so the caller keeps and drops the one it holds. The width and height must not
// be 0, as the resolution is divided by them.
int fbcon_do_set_font(vc_data *vc, u32 w, u32 h, u32 charcount, font_data_t data)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    fbcon_display *p = &fb_display[vc->num];
    if (!info)
        return -ENODEV;
    font_data_get(data);
    font_data_t old_fontdata = p->fontdata;
    u8 *old_data = vc->font.data;
    u32 old_width = vc->font.width, old_height = vc->font.height, old_charcount = vc->font.charcount;
    bool old_hi = vc->glyph9_mask != 0;
    // The new font must be in place before __vc_resize, because fbcon_resize works from the
    // console's font fields and checks them against fontdata.
    p->fontdata = data;
    vc->font.data = const_cast<u8 *>(data);
    vc->font.width = w;
    vc->font.height = h;
    vc->font.charcount = charcount;
    if (vc->glyph9_mask && charcount == 256)
        set_vc_hi_font(vc, false);
    else if (!vc->glyph9_mask && charcount == 512)
        set_vc_hi_font(vc, true);
    if (old_width != w || old_height != h) {
        int err = __vc_resize(vc, info->var.xres / w, info->var.yres / h, false);
        if (err) {
            // The old font is still valid here, since its reference is dropped only on success.
            // The cell layout is converted back only if it was really changed above.
            p->fontdata = old_fontdata;
            vc->font.data = old_data;
            vc->font.width = old_width;
            vc->font.height = old_height;
            vc->font.charcount = old_charcount;
            if (old_hi != (vc->glyph9_mask != 0))
                set_vc_hi_font(vc, old_hi);
            font_data_put(data);
            return err;
        }
    } else if (con_is_visible(vc) && vc->mode == TEXT_MODE) {
        fbcon_clear_margins(vc, false);
        update_screen(vc);
    }
    if (old_fontdata)
        font_data_put(old_fontdata);
    return 0;
}

int fbcon_set_font(vc_data *vc, const console_font *font, unsigned vpitch, unsigned flags)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info)
        return -ENODEV;
    u32 charcount = font->charcount, w = font->width, h = font->height;
    if (charcount != 256 && charcount != 512)
        return -EINVAL;
    u32 xres = info->var.xres, yres = info->var.yres;
    // A quarter turn swaps the sides, so the font limits have to be compared with the swapped
    // resolution.
    if (info->var.rotate == 1 || info->var.rotate == 3) {
        u32 tmp = xres;
        xres = yres;
        yres = tmp;
    }
    if (!w || !h || w > xres || h > yres || w > 64 || h > 128)
        return -EINVAL;
    // Bit n - 1 of the masks says whether a glyph size of n is supported. Heights use two 64-bit
    // words: a height of 80 is bit 15 of word 1. The limits of 64 and 128 above keep these shifts
    // and the index in range.
    if (!((info->pixmap.blit_x >> (w - 1)) & 1) || !((info->pixmap.blit_y[(h - 1) / 64] >> ((h - 1) % 64)) & 1))
        return -EINVAL;
    if (!font->data)
        return -EINVAL;
    font_data_t data = font_data_import(font, vpitch, crc32_le);
    if (IS_ERR(data))
        return int(PTR_ERR(data));
    // If a console already uses an identical font, that copy is shared and the new import dropped.
    // The reference to the shared copy is taken first, so that data always refers to something
    // held.
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        fbcon_display *q = &fb_display[i];
        if (!vc_cons[i].d || !q->fontdata || q->fontdata == data)
            continue;
        if (font_data_is_equal(q->fontdata, data)) {
            font_data_get(q->fontdata);
            font_data_put(data);
            data = q->fontdata;
            break;
        }
    }
    int ret = fbcon_do_set_font(vc, w, h, charcount, data);
    // Drops the reference from the import or the search; on success the display record holds its
    // own.
    font_data_put(data);
    return ret;
}

int fbcon_set_def_font(vc_data *vc, console_font *font, const char *name)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info)
        return -ENODEV;
    const font_desc *f;
    if (name) {
        f = find_font(name);
        if (!f)
            return -ENOENT;
    } else {
        f = get_default_font(int(info->var.xres), int(info->var.yres), &info->pixmap.blit_x, info->pixmap.blit_y);
    }
    font->width = f->width;
    font->height = f->height;
    return fbcon_do_set_font(vc, f->width, f->height, f->charcount, f->data);
}

// Checks whether the wanted rows and columns fit the current mode, and otherwise looks for a mode
// that holds them. Returning -EINVAL leaves both the mode and the display record as they were.
int fbcon_resize(vc_data *vc, unsigned width, unsigned height, bool from_user)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info)
        return -ENODEV;
    fbcon_par *par = fbcon_info_par(info);
    fbcon_display *p = &fb_display[vc->num];
    fb_var_screeninfo var = info->var;
    if (p->fontdata) {
        // Guards against a font description that claims more glyph data than the console's font
        // holds.
        u32 size = vc_font_size(&vc->font);
        if (!size || size > font_data_size(p->fontdata))
            return -EINVAL;
    }
    u32 fw = vc->font.width, fh = vc->font.height;
    if (!fw || !fh)
        return -EINVAL;
    u32 virt_w = width * fw, virt_h = height * fh;
    u32 x_diff = info->var.xres - virt_w, y_diff = info->var.yres - virt_h;
    // The mode is kept if the text fits with at most one cell to spare each way. The first two
    // tests must hold for the unsigned differences to mean anything. At 1024x768 with an 8x16
    // font, 128 by 48 fits exactly, while 100 by 37 leaves 224 pixels of width and needs another
    // mode.
    if (info->var.xres >= virt_w && info->var.yres >= virt_h && x_diff <= fw && y_diff <= fh) {
        updatescrollmode(p, info, vc);
        return 0;
    }
    var.xres = virt_w;
    var.yres = virt_h;
    const fb_videomode *mode = fb_find_best_mode(&var, &info->modelist);
    if (!mode)
        return -EINVAL;
    // The order matters: the record supplies the pixel layout, then the chosen mode overwrites the
    // timings that came from the record's old mode.
    display_to_var(&var, p);
    fb_videomode_to_var(&var, mode);
    if (var.xres / fw < width || var.yres / fh < height)
        return -EINVAL;
    // The hardware is switched only for the console being shown; for a hidden one the request is
    // just validated.
    if (con_is_visible(vc) && vc->mode == TEXT_MODE) {
        var.activate = FB_ACTIVATE_NOW | FB_ACTIVATE_FORCE;
        fb_set_var(info, &var);
    }
    var_to_display(p, &info->var, info);
    if (par)
        par->var = info->var;
    updatescrollmode(p, info, vc);
    return 0;
}

void fbcon_set_palette(vc_data *vc, const u8 *table)
{
    fb_info *info = fbcon_info_from_console(vc->num);
    if (!info || !fbcon_is_active(vc, info) || !con_is_visible(vc))
        return;
    int depth = fb_get_color_depth(&info->var, &info->fix);
    if (depth > 3) {
        for (int i = 0; i < 16; i++) {
            int k = table[i];
            // Multiplying by 257 spreads 8 bits over 16, so 0xff becomes 0xffff and 0xaa becomes
            // 0xaaaa. table gives the register in which each console colour belongs.
            palette_red[k] = u16(vc->palette[3 * i] * 257);
            palette_green[k] = u16(vc->palette[3 * i + 1] * 257);
            palette_blue[k] = u16(vc->palette[3 * i + 2] * 257);
        }
        palette_cmap.len = 16;
        palette_cmap.start = 0;
    } else {
        // Up to 3 bits of depth there are too few registers for the console's palette, so the
        // default map of 2, 4 or 8 colours is used.
        fb_copy_cmap(fb_default_cmap(1 << depth), &palette_cmap);
    }
    fb_set_cmap(&palette_cmap, info);
}

// Swaps foreground and background but leaves the top bit of the foreground in place, so applying
// it twice restores the text. With 8-bit glyphs 0x0741 becomes 0x7041. The 9-bit variant does the
// same one bit higher and keeps glyph bit 8.
void fbcon_invert_region(vc_data *vc, u16 *p, int cnt)
{
    while (cnt-- > 0) {
        u16 a = *p;
        if (!vc->has_color)
            a ^= 0x0800;
        else if (vc->glyph9_mask)
            a = u16((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
        else
            a = u16((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
        *p++ = a;
    }
}

} // namespace

// The address of this table identifies the driver to the console layer: takeover, unbinding and
// the con_is_bound tests all use it.
constinit const console_switch fb_con = {
    .owner = nullptr,
    .con_startup = fbcon_startup,
    .con_init = fbcon_init,
    .con_deinit = fbcon_deinit,
    .con_clear = fbcon_clear,
    .con_putc = nullptr,
    .con_putcs = fbcon_putcs,
    .con_cursor = fbcon_cursor,
    .con_scroll = fbcon_scroll,
    .con_switch = fbcon_switch,
    .con_blank = fbcon_blank,
    .con_font_set = fbcon_set_font,
    .con_font_get = fbcon_get_font,
    .con_font_default = fbcon_set_def_font,
    .con_resize = fbcon_resize,
    .con_set_palette = fbcon_set_palette,
    .con_scrolldelta = nullptr,
    .con_set_origin = nullptr,
    .con_save_screen = nullptr,
    .con_build_attr = nullptr,
    .con_invert_region = fbcon_invert_region,
};

namespace {

// Takes the module reference, opens the driver and creates the console's state. It must run once
// per framebuffer and be paired with fbcon_release, since a second call would replace fbcon_par
// without freeing it.
int fbcon_open(fb_info *info)
{
    if (!try_module_get(info->fbops->owner))
        return -ENODEV;
    mutex_lock(&info->lock);
    if (info->fbops->fb_open && info->fbops->fb_open(info, 0)) {
        mutex_unlock(&info->lock);
        module_put(info->fbops->owner);
        return -ENODEV;
    }
    mutex_unlock(&info->lock);
    auto *par = static_cast<fbcon_par *>(kzalloc(sizeof(fbcon_par), GFP_KERNEL));
    if (!par) {
        // fbcon_par is still null here, so this undoes just the driver open and the module
        // reference.
        fbcon_release(info);
        return -ENOMEM;
    }
    // The work has to be initialised before par is published in info, since fbcon_del_cursor_work
    // cancels it for any framebuffer that has a par.
    INIT_DELAYED_WORK(&par->cursor_work, fb_flashcursor);
    par->info = info;
    par->currcon = -1;
    par->cur_blink_jiffies = 200;
    info->fbcon_par = par;
    return 0;
}

void fbcon_release(fb_info *info)
{
    mutex_lock(&info->lock);
    if (info->fbops->fb_release)
        info->fbops->fb_release(info, 0);
    mutex_unlock(&info->lock);
    module_put(info->fbops->owner);
    if (fbcon_par *par = fbcon_info_par(info)) {
        // The cancel waits for a running blink step, so par can be freed below without the timer
        // using it afterwards.
        fbcon_del_cursor_work(info);
        kfree(const_cast<u8 *>(par->last_cursor.mask));
        kfree(par->cursor_data);
        kfree(par->cursor_src);
        kfree(par);
        info->fbcon_par = nullptr;
    }
}

} // namespace

// Boot options.

int fb_console_setup(char *this_opt)
{
    // Parses a comma-separated list in place, overwriting each comma with a terminator. Unknown
    // options are ignored.
    if (!this_opt || !*this_opt)
        return 1;
    char *options = this_opt;
    while (options && *options) {
        char *opt = options;
        char *comma = strchr(options, ',');
        if (comma) {
            *comma = 0;
            options = comma + 1;
        } else {
            options = nullptr;
        }
        if (!strncmp(opt, "font:", 5)) {
            strscpy(fontname, opt + 5, sizeof fontname);
            continue;
        }
        if (!strncmp(opt, "scrollback:", 11)) {
            pr_warn("Ignoring scrollback size option\n");
            continue;
        }
        if (!strncmp(opt, "map:", 4)) {
            const char *digits = opt + 4;
            if (*digits) {
                const char *d = digits;
                // The digits repeat until every console has one: "map:01" gives framebuffers 0, 1,
                // 0, 1 and so on.
                for (unsigned i = 0; i < MAX_CONSOLES; i++) {
                    if (!*d)
                        d = digits;
                    con2fb_map_boot[i] = s8((int(*d++) - '0') % int(FB_MAX));
                }
            }
            continue;
        }
        if (!strncmp(opt, "vc:", 3)) {
            char *s = opt + 3;
            if (*s) {
                char *end;
                // "vc:2-4" gives consoles 1 to 3. A first number of 0 becomes -1, which is out of
                // range as unsigned and falls back to 0. Without a second number, the last console
                // keeps its previous value.
                first_fb_vc = int(simple_strtoul(s, &end, 10)) - 1;
                if (unsigned(first_fb_vc) >= MAX_CONSOLES)
                    first_fb_vc = 0;
                if (*end == '-')
                    last_fb_vc = int(simple_strtoul(end + 1, &end, 10)) - 1;
            }
            if (last_fb_vc < first_fb_vc || unsigned(last_fb_vc) >= MAX_CONSOLES)
                last_fb_vc = MAX_CONSOLES - 1;
            fbcon_is_default = false;
            continue;
        }
        if (!strncmp(opt, "rotate:", 7)) {
            initial_rotation = int(simple_strtoul(opt + 7, nullptr, 0));
            if (initial_rotation > 3)
                initial_rotation = 0;
            continue;
        }
        if (!strncmp(opt, "margin:", 7)) {
            margin_color = u32(simple_strtoul(opt + 7, nullptr, 0));
            continue;
        }
    }
    return 1;
}

__setup("fbcon=", fb_console_setup);

// Mapping consoles to framebuffers.

namespace {

bool search_fb_in_map(int idx)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] == idx)
            return true;
    return false;
}

bool search_for_mapped_con()
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] != -1)
            return true;
    return false;
}

// Gives the whole console range to framebuffer info_idx. The map is filled before the takeover,
// because fbcon_init looks consoles up in it. On failure the map and info_idx go back to -1, so a
// later registration can try again.
int do_fbcon_takeover(bool show_logo)
{
    if (!fbcon_num_registered_fb)
        return -ENODEV;
    if (!show_logo)
        logo_shown = FBCON_LOGO_DONTSHOW;
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        con2fb_map[i] = s8(info_idx);
    int err = do_take_over_console(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
    if (err) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            con2fb_map[i] = -1;
        info_idx = -1;
    } else {
        fbcon_has_console_bind = true;
    }
    return err;
}

// Applies a screen description to one console and its framebuffer, then resizes the console to the
// resulting resolution. It stops before touching the hardware when the mode is not in the list or
// the console does not exist.
void fbcon_set_disp(fb_info *info, fb_var_screeninfo *var, int unit)
{
    fbcon_display *p = &fb_display[unit];
    if (var_to_display(p, var, info))
        return;
    vc_data *vc = vc_cons[unit].d;
    if (!vc)
        return;
    vc_data *svc = *vc->display_owner_ref < MAX_CONSOLES ? vc_cons[*vc->display_owner_ref].d : nullptr;
    fbcon_display *t = svc ? &fb_display[svc->num] : nullptr;
    if (!p->fontdata && t && t->fontdata && svc != vc)
        vc_share_font(vc, p, svc, t);
    var->activate = FB_ACTIVATE_NOW;
    info->var.activate = var->activate;
    // The current pan position is kept, so setting the mode does not move the visible part of the
    // screen.
    var->xoffset = info->var.xoffset;
    var->yoffset = info->var.yoffset;
    fb_set_var(info, var);
    fbcon_par *par = fbcon_info_par(info);
    if (par)
        par->var = info->var;
    update_colors(vc, info);
    if (svc && !*svc->unimap_loc)
        con_set_default_unimap(svc);
    if (!*vc->unimap_loc && svc)
        con_copy_unimap(vc, svc);
    if (!vc->font.width || !vc->font.height)
        return;
    u32 cols = info->var.xres / vc->font.width, rows = info->var.yres / vc->font.height;
    int err = vc_do_resize(nullptr, vc, cols, rows, false);
    if (!err && con_is_visible(vc)) {
        updatescrollmode(p, info, vc);
        update_screen(vc);
    }
}

void con2fb_init_display(vc_data *vc, fb_info *info, int unit, bool show_logo)
{
    fbcon_par *par = fbcon_info_par(info);
    vc_data *fg_vc = vc_cons[fg_console()].d;
    par->currcon = fg_console();
    if (info->fbops->fb_set_par && !par->initialized) {
        int ret = info->fbops->fb_set_par(info);
        if (ret)
            pr_err("con2fb_init_display: detected unhandled fb_set_par error, error code %d\n", ret);
    }
    par->initialized = true;
    par->graphics = 0;
    fbcon_set_disp(info, &info->var, unit);
    if (show_logo && fg_vc)
        fbcon_prepare_logo(fg_vc, info, int(fg_vc->cols), int(fg_vc->rows), int(fg_vc->cols), int(fg_vc->rows));
    if (unit != fg_console() && fg_vc)
        update_screen(fg_vc);
}

// Moves one console to another framebuffer; the console lock must be held. If fb_con holds no
// consoles yet, the request becomes a takeover of the whole range by the new framebuffer.
int set_con2fb_map(int unit, int newidx, bool user)
{
    vc_data *vc = vc_cons[unit].d;
    int oldidx = con2fb_map[unit];
    fb_info *info = newidx >= 0 && newidx < int(FB_MAX) ? fbcon_registered_fb[newidx] : nullptr;
    if (oldidx == newidx)
        return 0;
    if (!info)
        return -EINVAL;
    if (!search_for_mapped_con() || !con_is_bound(&fb_con)) {
        info_idx = newidx;
        return do_fbcon_takeover(false);
    }
    fb_info *oldinfo = oldidx >= 0 ? fbcon_registered_fb[oldidx] : nullptr;
    // Looked up before the map changes: only the first console to arrive opens the framebuffer. In
    // the same way, the old one is released below only after its last console has left the map.
    bool found = search_fb_in_map(newidx);
    if (!found) {
        int err = fbcon_open(info);
        if (err)
            return err;
        if (vc)
            set_blitting_type(vc, info);
        fbcon_add_cursor_work(info);
    } else if (vc) {
        set_blitting_type(vc, info);
    }
    con2fb_map[unit] = s8(newidx);
    if (oldinfo && !search_fb_in_map(oldidx)) {
        fbcon_release(oldinfo);
        // Releasing the old framebuffer can disturb hardware that both share, so the new one
        // programs its mode again.
        if (info->fbops->fb_set_par) {
            int ret = info->fbops->fb_set_par(info);
            if (ret)
                pr_err("con2fb_release_oldinfo: detected unhandled fb_set_par error, error code %d\n", ret);
        }
    }
    bool show_logo = fg_console() == 0 && !user && logo_shown != FBCON_LOGO_DONTSHOW;
    con2fb_map_boot[unit] = s8(newidx);
    con2fb_init_display(vc, info, unit, show_logo);
    // If no console uses the default framebuffer any longer, the new one takes over that role.
    if (!search_fb_in_map(info_idx))
        info_idx = newidx;
    return 0;
}

// Adapts the console in front after its framebuffer changed mode: records the mode, recomputes
// rows and columns, resets scrolling and redraws. Nothing happens if that console is in graphics
// mode or has been mapped elsewhere.
void fbcon_modechanged(fb_info *info)
{
    fbcon_par *par = fbcon_info_par(info);
    if (!par || par->currcon < 0)
        return;
    vc_data *vc = vc_cons[par->currcon].d;
    if (!vc || vc->mode != TEXT_MODE || fbcon_info_from_console(par->currcon) != info)
        return;
    fbcon_display *p = &fb_display[vc->num];
    set_blitting_type(vc, info);
    if (con_is_visible(vc)) {
        var_to_display(p, &info->var, info);
        if (vc->font.width && vc->font.height)
            vc_do_resize(nullptr, vc, info->var.xres / vc->font.width, info->var.yres / vc->font.height, false);
        updatescrollmode(p, info, vc);
        if (fbcon_is_active(vc, info)) {
            par->var.xoffset = par->var.yoffset = 0;
            p->yscroll = 0;
            par->bitops->update_start(info);
        }
        fbcon_set_palette(vc, color_table);
        update_screen(vc);
    }
}

} // namespace

// With all set, hidden consoles are only resized. The visible one comes last through
// fbcon_modechanged, which also points par->p back at the current console after the loop has moved
// it.
void fbcon_update_vcs(fb_info *info, bool all)
{
    if (!all) {
        fbcon_modechanged(info);
        return;
    }
    fbcon_par *par = fbcon_info_par(info);
    if (!par || par->currcon < 0)
        return;
    bool fg = false;
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        vc_data *vc = vc_cons[i].d;
        if (!vc || vc->mode != TEXT_MODE || fbcon_info_from_console(i) != info)
            continue;
        if (con_is_visible(vc)) {
            fg = true;
            continue;
        }
        fbcon_display *p = &fb_display[vc->num];
        set_blitting_type(vc, info);
        var_to_display(p, &info->var, info);
        if (vc->font.width && vc->font.height)
            vc_do_resize(nullptr, vc, info->var.xres / vc->font.width, info->var.yres / vc->font.height, false);
    }
    if (fg)
        fbcon_modechanged(info);
}

// Returns 1 if a console on this framebuffer still uses the mode, so that the caller can refuse to
// delete it. Modes are compared by value.
int fbcon_mode_deleted(fb_info *info, fb_videomode *mode)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        if (fbcon_info_from_console(i) != info)
            continue;
        const fb_videomode *m = fb_display[i].mode;
        if (m && fb_mode_is_equal(m, mode))
            return 1;
    }
    return 0;
}

// Clears pointers into a list that is about to go away. Here addresses are compared, since only
// records pointing at these very entries would dangle; display_to_var copes with a null mode.
void fbcon_delete_modelist(list_head *head)
{
    for (fb_modelist *modelist : list_entries(head, &fb_modelist::list))
        for (auto &d : fb_display)
            if (d.mode == &modelist->mode)
                d.mode = nullptr;
}

// Moves each console to the closest mode in the new list. Consoles without a recorded mode are
// passed over, as there is nothing to compare with.
void fbcon_new_modelist(fb_info *info)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        if (fbcon_info_from_console(i) != info || !fb_display[i].mode || !vc_cons[i].d)
            continue;
        fb_var_screeninfo var = {};
        display_to_var(&var, &fb_display[i]);
        const fb_videomode *mode = fb_find_nearest_mode(fb_display[i].mode, &info->modelist);
        if (!mode)
            continue;
        fb_videomode_to_var(&var, mode);
        fbcon_set_disp(info, &var, i);
    }
}

// Refuses a resolution too small for even one character of a text console on this framebuffer. For
// a quarter turn, width and height are compared crosswise.
int fbcon_modechange_possible(fb_info *info, fb_var_screeninfo *var)
{
    warn_unlocked();
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        vc_data *vc = vc_cons[i].d;
        if (!vc || vc->mode != TEXT_MODE || fbcon_info_from_console(i) != info)
            continue;
        if (var->rotate == 0 || var->rotate == 2) {
            if (vc->font.width > var->xres || vc->font.height > var->yres)
                return -EINVAL;
        } else {
            if (vc->font.width > var->yres || vc->font.height > var->xres)
                return -EINVAL;
        }
    }
    return 0;
}

// Reports the glyph sizes in use, as bit n - 1 for size n: an 8x16 font sets bit 7 of x and bit 15
// of y[0]. With flags set, the bits of all consoles are added to what caps already holds, so the
// caller must clear it first; otherwise only the foreground console counts.
void fbcon_get_requirement(fb_info *info, fb_blit_caps *caps)
{
    if (caps->flags) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++) {
            vc_data *vc = vc_cons[i].d;
            if (!vc || vc->mode != TEXT_MODE || fbcon_info_from_console(i) != info || !vc->font.width ||
                !vc->font.height)
                continue;
            caps->x |= 1ull << (vc->font.width - 1);
            caps->y[(vc->font.height - 1) / 64] |= 1ull << ((vc->font.height - 1) % 64);
            u32 charcnt = vc->font.charcount;
            if (caps->len < charcnt)
                caps->len = charcnt;
        }
    } else {
        vc_data *vc = vc_cons[fg_console()].d;
        if (vc && vc->mode == TEXT_MODE && fbcon_info_from_console(fg_console()) == info && vc->font.width &&
            vc->font.height) {
            caps->x = 1ull << (vc->font.width - 1);
            caps->y[0] = caps->y[1] = 0;
            caps->y[(vc->font.height - 1) / 64] = 1ull << ((vc->font.height - 1) % 64);
            caps->len = vc->font.charcount;
        }
    }
}

// Registers a framebuffer and gives it the consoles the boot map assigns to it. If no framebuffer
// has been chosen yet, one matching console is enough to start the takeover; without a match
// nothing is taken and 0 is returned.
int fbcon_fb_registered(fb_info *info)
{
    if (!lockless_register_fb)
        console_lock();
    else
        ignore_console_lock_warning++;
    int ret = 0;
    int idx = info->node;
    fbcon_registered_fb[idx] = info;
    fbcon_num_registered_fb++;
    if (info_idx == -1) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++) {
            if (con2fb_map_boot[i] == idx) {
                info_idx = idx;
                break;
            }
        }
        if (info_idx != -1)
            ret = do_fbcon_takeover(true);
    } else {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map_boot[i] == idx)
                set_con2fb_map(i, idx, false);
    }
    if (!lockless_register_fb)
        console_unlock();
    else
        ignore_console_lock_warning--;
    return ret;
}

// Takes all consoles off a framebuffer. They move to the first other framebuffer found in the map;
// if there is none, the framebuffer is released and the driver is unbound.
void fbcon_fb_unbind(fb_info *info)
{
    console_lock();
    if (!fbcon_has_console_bind) {
        console_unlock();
        return;
    }
    int idx = info->node;
    int new_idx = -1;
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] != idx && con2fb_map[i] != -1) {
            new_idx = con2fb_map[i];
            break;
        }
    if (new_idx != -1) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map[i] == idx)
                set_con2fb_map(i, new_idx, false);
    } else {
        fb_info *rinfo = fbcon_registered_fb[idx];
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map[i] == idx) {
                con2fb_map[i] = -1;
                // True only when the last console mapped here has been cleared, so the release
                // happens once.
                if (!search_fb_in_map(idx) && rinfo)
                    fbcon_release(rinfo);
            }
        if (!do_unbind_con_driver(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default))
            fbcon_has_console_bind = false;
    }
    console_unlock();
}

// Forgets a framebuffer. If it was the default, the lowest registered index replaces it, and
// unmapped consoles are assigned to the default. That changes the map only: nothing is drawn on a
// framebuffer until it has a fbcon_par.
void fbcon_fb_unregistered(fb_info *info)
{
    console_lock();
    int idx = info->node;
    fbcon_registered_fb[idx] = nullptr;
    fbcon_num_registered_fb--;
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] == idx)
            con2fb_map[i] = -1;
    // A framebuffer still holding the console's state (the consoles were never bound) lets it go.
    if (info->fbcon_par)
        fbcon_release(info);
    if (idx == info_idx) {
        info_idx = -1;
        for (int i = 0; i < int(FB_MAX); i++)
            if (fbcon_registered_fb[i]) {
                info_idx = i;
                break;
            }
    }
    if (info_idx != -1)
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map[i] == -1)
                con2fb_map[i] = s8(info_idx);
    if (primary_device == idx)
        primary_device = -1;
    if (!fbcon_num_registered_fb)
        do_unregister_con_driver(&fb_con);
    console_unlock();
}

void fbcon_remap_all(fb_info *info)
{
    int idx = info->node;
    console_lock();
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        set_con2fb_map(i, idx, false);
    if (con_is_bound(&fb_con)) {
        pr_info("fbcon: Remapping primary device, fb%i, to tty %i-%i\n", idx, first_fb_vc + 1, last_fb_vc + 1);
        info_idx = idx;
    }
    console_unlock();
}

void fbcon_suspended(fb_info *info)
{
    fbcon_par *par = fbcon_info_par(info);
    if (!par || par->currcon < 0)
        return;
    if (vc_data *vc = vc_cons[par->currcon].d)
        fbcon_cursor(vc, false);
}

void fbcon_resumed(fb_info *info)
{
    fbcon_par *par = fbcon_info_par(info);
    if (!par || par->currcon < 0)
        return;
    if (vc_data *vc = vc_cons[par->currcon].d)
        update_screen(vc);
}

void fbcon_fb_blanked(fb_info *info, int blank)
{
    fbcon_par *par = fbcon_info_par(info);
    if (!par || par->currcon < 0)
        return;
    vc_data *vc = vc_cons[par->currcon].d;
    if (!vc || vc->mode != TEXT_MODE || fbcon_info_from_console(vc->num) != info)
        return;
    // The console's own blank entry stands for the screen blanking of the consoles.
    if (con_is_visible(vc))
        fbcon_blank(vc, blank, false);
    // Recorded for hidden consoles as well, so that the next switch sees the right blank level.
    par->blank_state = blank;
}

int fbcon_set_con2fb_map_ioctl(void *argp)
{
    fb_con2fbmap con2fb;
    if (copy_from_user(&con2fb, argp, sizeof con2fb))
        return -EFAULT;
    if (con2fb.console < 1 || con2fb.console > MAX_CONSOLES)
        return -EINVAL;
    if (con2fb.framebuffer >= FB_MAX)
        return -EINVAL;
    // Called before taking the console lock, because a driver that loads now registers its
    // framebuffer, and fbcon_fb_registered normally takes that lock itself. The slot is tested
    // again afterwards, as loading may not have produced the framebuffer.
    if (!fbcon_registered_fb[con2fb.framebuffer])
        __request_module(true, "fb%d", con2fb.framebuffer);
    if (!fbcon_registered_fb[con2fb.framebuffer])
        return -EINVAL;
    console_lock();
    int ret = set_con2fb_map(int(con2fb.console) - 1, int(con2fb.framebuffer), true);
    console_unlock();
    return ret;
}

int fbcon_get_con2fb_map_ioctl(void *argp)
{
    fb_con2fbmap con2fb;
    if (copy_from_user(&con2fb, argp, sizeof con2fb))
        return -EFAULT;
    if (con2fb.console < 1 || con2fb.console > MAX_CONSOLES)
        return -EINVAL;
    console_lock();
    // An unmapped console's -1 is sign-extended, so user space reads 0xffffffff.
    con2fb.framebuffer = u32(s32(con2fb_map[con2fb.console - 1]));
    console_unlock();
    if (copy_to_user(argp, &con2fb, sizeof con2fb))
        return -EFAULT;
    return 0;
}

// The device "fbcon" of the class "graphics".

namespace {

ssize_t rotate_store(device *, device_attribute *, const char *buf, size_t count)
{
    console_lock();
    if (fbcon_info_from_console(fg_console()))
        (void)simple_strtoul(buf, nullptr, 0);
    console_unlock();
    return ssize_t(count);
}

ssize_t rotate_all_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    return rotate_store(dev, attr, buf, count);
}

ssize_t rotate_show(device *, device_attribute *, char *buf)
{
    console_lock();
    fb_info *info = fbcon_info_from_console(fg_console());
    int rotate = info && info->fbcon_par ? fbcon_info_par(info)->rotate : 0;
    console_unlock();
    return snprintf(buf, PAGE_SIZE, "%d\n", rotate);
}

// Reports whether a blink step is queued at this moment, or -1 when the foreground console has no
// opened framebuffer.
ssize_t cursor_blink_show(device *, device_attribute *, char *buf)
{
    int blink = -1;
    console_lock();
    fb_info *info = fbcon_info_from_console(fg_console());
    if (info && info->fbcon_par)
        blink = delayed_work_pending(&fbcon_info_par(info)->cursor_work) ? 1 : 0;
    console_unlock();
    return snprintf(buf, PAGE_SIZE, "%d\n", blink);
}

ssize_t cursor_blink_store(device *, device_attribute *, const char *buf, size_t count)
{
    console_lock();
    fb_info *info = fbcon_info_from_console(fg_console());
    if (info && info->fbcon_par) {
        if (simple_strtoul(buf, nullptr, 0)) {
            fbcon_cursor_blink = true;
            fbcon_add_cursor_work(info);
        } else {
            // Cleared before the cancel, so that later fbcon_add_cursor_work calls do not start
            // the timer again.
            fbcon_cursor_blink = false;
            fbcon_del_cursor_work(info);
        }
    }
    console_unlock();
    return ssize_t(count);
}

constinit device_attribute dev_attr_rotate = {{"rotate", 0644}, rotate_show, rotate_store};
constinit device_attribute dev_attr_rotate_all = {{"rotate_all", 0200}, nullptr, rotate_all_store};
constinit device_attribute dev_attr_cursor_blink = {{"cursor_blink", 0644}, cursor_blink_show, cursor_blink_store};

constinit sysfs_attribute *fbcon_device_attrs[] = {&dev_attr_rotate.attr, &dev_attr_rotate_all.attr,
                                                  &dev_attr_cursor_blink.attr, nullptr};
constinit attribute_group fbcon_device_attr_group = {.attrs = fbcon_device_attrs};
constinit const attribute_group *fbcon_device_groups[] = {&fbcon_device_attr_group, nullptr};

} // namespace

// Must run before the first framebuffer registers, as it resets the whole map to -1. Failing to
// create the device costs only the sysfs files; the console works without them.
void fb_console_init()
{
    console_lock();
    device *dev = device_create_with_groups(fb_class, nullptr, 0, nullptr, fbcon_device_groups, "fbcon");
    if (IS_ERR_OR_NULL(dev)) {
        pr_warn("Unable to create device for fbcon; errno = %ld\n", dev ? PTR_ERR(dev) : long(-ENOMEM));
        dev = nullptr;
    }
    fbcon_device = dev;
    for (auto &m : con2fb_map)
        m = -1;
    warn_unlocked();
    console_unlock();
}

} // namespace vorel
