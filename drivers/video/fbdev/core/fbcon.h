// The framebuffer console's own state: the per-console display record, the per-framebuffer
// console state with its drawing operations, and what fbcon.cpp, bitblit.cpp and
// softcursor.cpp share.
#pragma once

#include <vorel/fb.h>
#include <vorel/font.h>
#include <vorel/vt.h>
#include <vorel/workqueue.h>

namespace vorel {

// One console's view of its framebuffer.
struct fbcon_display {
    font_data_t fontdata;
    s16 yscroll;
    s32 vrows;
    u32 cursor_shape;
    s32 con_rotate;
    u32 xres_virtual, yres_virtual;
    u32 height, width;
    u32 bits_per_pixel;
    u32 grayscale;
    u32 nonstd;
    u32 accel_flags;
    u32 rotate;
    fb_bitfield red, green, blue, transp;
    const fb_videomode *mode;
};

struct fbcon_par;

// The drawing operations; positions in character cells, colours resolved.
struct fbcon_bitops {
    void (*bmove)(vc_data *vc, fb_info *info, int sy, int sx, int dy, int dx, int height, int width);
    void (*clear)(vc_data *vc, fb_info *info, int sy, int sx, int height, int width, int fg, int bg);
    void (*putcs)(vc_data *vc, fb_info *info, const u16 *s, int count, int yy, int xx, int fg, int bg);
    void (*clear_margins)(vc_data *vc, fb_info *info, int color, int bottom_only);
    void (*cursor)(vc_data *vc, fb_info *info, bool enable, int fg, int bg);
    int (*update_start)(fb_info *info);
    int (*rotate_font)(fb_info *info, vc_data *vc);
};

// The console's state for one framebuffer (fb_info.fbcon_par).
struct fbcon_par {
    fb_var_screeninfo var;
    delayed_work cursor_work;
    fb_info *info;
    fbcon_display *p;
    s32 currcon;
    u32 cur_blink_jiffies;
    s32 cursor_flash;
    s32 cursor_reset;
    bool cursor_flash_shown; // the blinking cursor is drawn at the moment
    s32 blank_state;
    s32 graphics;
    bool initialized;
    s32 rotate;
    fb_cursor last_cursor;
    u8 *cursor_data;
    u8 *cursor_src;
    u32 cursor_size;
    const fbcon_bitops *bitops;
};

inline fbcon_par *fbcon_info_par(const fb_info *info) { return static_cast<fbcon_par *>(info->fbcon_par); }

constexpr u32 FBCON_ATTRIBUTE_UNDERLINE = 1;
constexpr u32 FBCON_ATTRIBUTE_REVERSE = 2;
constexpr u32 FBCON_ATTRIBUTE_BOLD = 4;

constexpr s32 FBCON_LOGO_CANSHOW = -1;
constexpr s32 FBCON_LOGO_DRAW = -2;
constexpr s32 FBCON_LOGO_DONTSHOW = -3;

// The attribute set drawn by the console itself on monochrome framebuffers.
__always_inline u32 get_attribute(const fb_info *info, u16 c)
{
    u32 attribute = 0;
    if (fb_get_color_depth(&info->var, &info->fix) == 1) {
        if (c & 0x400)
            attribute |= FBCON_ATTRIBUTE_UNDERLINE;
        if (c & 0x800)
            attribute |= FBCON_ATTRIBUTE_REVERSE;
        if (c & 0x200)
            attribute |= FBCON_ATTRIBUTE_BOLD;
    }
    return attribute;
}

extern fbcon_display fb_display[MAX_CONSOLES];
extern const fbcon_bitops fbcon_bit_ops;
extern const console_switch fb_con;

// Screen row y drawn at its row in the virtual screen.
inline int real_y(const fbcon_display *p, int ypos)
{
    int rows = p->vrows;
    ypos += p->yscroll;
    return ypos < rows ? ypos : ypos - rows;
}

// The console map and the boot options' state (fbcon.cpp).
extern s8 con2fb_map[MAX_CONSOLES];
extern s8 con2fb_map_boot[MAX_CONSOLES];
extern int info_idx, first_fb_vc, last_fb_vc, initial_rotation;
extern bool fbcon_is_default;
extern u32 margin_color;
extern char fontname[40];
// "fbcon=": the options, comma separated.
int fb_console_setup(char *options);
// Switches a console between the 256- and 512-glyph cell layouts.
void set_vc_hi_font(vc_data *vc, bool set);

void fbcon_set_bitops_ur(fbcon_par *par);
void fbcon_fill_cursor_mask(fbcon_par *par, vc_data *vc, u8 *mask);
int soft_cursor(fb_info *info, fb_cursor *cursor);
// Attribute conversion of one glyph into dst (cellsize bytes).
void fbcon_update_attr(u8 *dst, const u8 *src, u32 attribute, vc_data *vc);

} // namespace vorel
