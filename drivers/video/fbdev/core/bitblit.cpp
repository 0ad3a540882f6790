// The framebuffer console's drawing operations for upright screens: character rectangles
// become fills and copies, runs of glyphs become one monochrome image per pixmap-full, and the
// cursor goes to the driver or to the soft cursor.
#include "fbcon.h"

#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// The glyphs of a run of cells in an 8x16 font into a monochrome image, a byte column each
// (assembly on the console; C in the host build).
extern "C" void fb_glyphs_8x16(const u16 *cells, unsigned long count, u8 *dst, unsigned long pitch, const u8 *font,
                               unsigned long charmask, unsigned long charcount);

// Writes a copy of one glyph with the attributes baked into its pixels; src stays untouched. The
// steps run in a fixed order: the underline is set first, so reverse turns it into a cleared line
// on a filled cell. dst must hold a whole cell, that is, the byte width times the height.
void fbcon_update_attr(u8 *dst, const u8 *src, u32 attribute, vc_data *vc)
{
    u32 width = (vc->font.width + 7) >> 3;
    u32 cellsize = width * vc->font.height;
    u32 offset = vc->font.height < 10 ? 1 : 2;
    // For an 8x16 font the cell is 16 bytes and the offset 2, so the underline starts at byte 14
    // and fills the last two rows. Fonts under 10 rows get a single row.
    u32 underline_start = cellsize - offset * width;
    for (u32 i = 0; i < cellsize; i++) {
        u8 c = src[i];
        if ((attribute & FBCON_ATTRIBUTE_UNDERLINE) && i >= underline_start)
            c = 0xff;
        // Each set pixel also sets its right neighbour: 0x18 becomes 0x1c.
        if (attribute & FBCON_ATTRIBUTE_BOLD)
            c |= c >> 1;
        if (attribute & FBCON_ATTRIBUTE_REVERSE)
            c = u8(~c);
        dst[i] = c;
    }
}

#if !defined(__powerpc__)
// The console's assembly routine (arch/powerpc/lib/fb_glyphs.S) in C.
extern "C" void fb_glyphs_8x16(const u16 *cells, unsigned long count, u8 *dst, unsigned long pitch, const u8 *font,
                               unsigned long charmask, unsigned long charcount)
{
    for (; count; count--, dst++) {
        unsigned long ch = *cells++ & charmask;
        // A glyph number past the font's count is drawn as glyph 0, which keeps the read inside
        // the font data. The same rule holds in glyph_font::of, so both ways of drawing show the
        // same picture.
        const u8 *glyph = font + 16 * (ch < charcount ? ch : 0);
        for (unsigned i = 0; i < 16; i++)
            dst[i * pitch] = glyph[i];
    }
}
#endif

namespace {

// Coordinates and sizes come in character cells and are scaled to pixels by the font size. With an
// 8x16 font, row 2 and column 3 become y 32 and x 24.
void bit_bmove(vc_data *vc, fb_info *info, int sy, int sx, int dy, int dx, int height, int width)
{
    fb_copyarea area;
    area.sx = u32(sx) * vc->font.width;
    area.sy = u32(sy) * vc->font.height;
    area.dx = u32(dx) * vc->font.width;
    area.dy = u32(dy) * vc->font.height;
    area.height = u32(height) * vc->font.height;
    area.width = u32(width) * vc->font.width;
    if (info->fbops->fb_copyarea)
        info->fbops->fb_copyarea(info, &area);
}

// Only the background colour is painted; fg does not affect the result.
void bit_clear(vc_data *vc, fb_info *info, int sy, int sx, int height, int width, int fg, int bg)
{
    fb_fillrect region;
    region.color = u32(bg);
    region.dx = u32(sx) * vc->font.width;
    region.dy = u32(sy) * vc->font.height;
    region.width = u32(width) * vc->font.width;
    region.height = u32(height) * vc->font.height;
    region.rop = ROP_COPY;
    if (info->fbops->fb_fillrect)
        info->fbops->fb_fillrect(info, &region);
}

// The console's font as the drawing loops read it, taken once before a run of cells: the
// stores into the screen could otherwise be taken for stores to the console's record.
struct glyph_font {
    const u8 *data;
    u32 charmask, charcount, cellsize;

    // The glyph bitmap of a cell: glyphs past the font's count are drawn as glyph 0.
    const u8 *of(u16 c) const
    {
        u32 ch = c & charmask;
        if (ch >= charcount)
            ch = 0;
        return data + ch * cellsize;
    }
};

// The mask strips the attribute bits from a cell: nine bits are kept when the console has a ninth
// glyph bit (up to 512 glyphs), otherwise eight (up to 256).
inline glyph_font glyph_font_of(const vc_data *vc, u32 cellsize)
{
    return {vc->font.data, vc->glyph9_mask ? 0x1ffu : 0xffu, vc->font.charcount, cellsize};
}

// Draws cells whose font width is a multiple of 8, so each glyph starts on a byte boundary and dst
// moves on by s_pitch per cell. With a nonzero attr, buf must hold one cell; it is overwritten for
// every glyph.
void bit_putcs_aligned(vc_data *vc, const u16 *s, u32 attr, u32 cnt, u32 d_pitch, u32 s_pitch, u32 cellsize,
                       fb_image *image, u8 *buf, u8 *dst)
{
    // The font and the image's height are read once (see glyph_font).
    u32 idx = vc->font.width >> 3, height = image->height;
    const glyph_font font = glyph_font_of(vc, cellsize);
    // The routine writes 16 rows whatever the image says, so an image cut off at the bottom of the
    // screen, with a height below 16, must go through the loop below.
    if (idx == 1 && height == 16 && cellsize == 16 && !attr && cnt) {
        // The 8x16 font: each glyph's 16 bytes go down its byte column of the image.
        fb_glyphs_8x16(s, cnt, dst, d_pitch, font.data, font.charmask, font.charcount);
        return;
    }
    while (cnt--) {
        const u8 *src = font.of(*s++);
        if (attr) {
            fbcon_update_attr(buf, src, attr, vc);
            src = buf;
        }
        if (idx == 1) {
            u8 *p = dst;
#pragma GCC unroll 4
            for (u32 i = 0; i < height; i++, p += d_pitch)
                *p = src[i];
        } else {
            fb_pad_aligned_buffer(dst, d_pitch, src, idx, height);
        }
        dst += s_pitch;
    }
}

// Draws cells whose font width is not a multiple of 8, so glyphs are packed bit by bit and
// neighbours share bytes. shift_low is the number of bits already used in the byte at dst, and
// shift_high is what remains of it.
void bit_putcs_unaligned(vc_data *vc, const u16 *s, u32 attr, u32 cnt, u32 d_pitch, u32 s_pitch, u32 cellsize,
                         fb_image *image, u8 *buf, u8 *dst)
{
    u32 shift_low = 0, mod = vc->font.width % 8;
    u32 shift_high = 8;
    u32 idx = vc->font.width / 8;
    const glyph_font font = glyph_font_of(vc, cellsize);
    while (cnt--) {
        const u8 *src = font.of(*s++);
        if (attr) {
            fbcon_update_attr(buf, src, attr, vc);
            src = buf;
        }
        fb_pad_unaligned_buffer(dst, d_pitch, src, idx, image->height, shift_high, shift_low, mod);
        shift_low += mod;
        // With a 6-pixel font s_pitch is 1 and shift_low goes 0, 6, 12. After the first glyph dst
        // stays put, since two bits of its byte are free; after the second it moves on one byte
        // and shift_low wraps to 4. Four glyphs end exactly three bytes on, with shift_low back at
        // 0.
        dst += (shift_low >= 8) ? s_pitch : s_pitch - 1;
        shift_low &= 7;
        shift_high = 8 - shift_low;
    }
}

// False when the colour depth is not 1, so that no cell has an attribute set: a colour visual
// with a green field of two bits or more (the depth is then that length or a sum with it).
__always_inline bool bit_may_have_attribute(const fb_info *info)
{
    return info->fix.visual == FB_VISUAL_MONO01 || info->fix.visual == FB_VISUAL_MONO10 || info->var.green.length < 2;
}

// The common run: an 8x16 font without attributes, one pixmap-full that lies wholly on the
// screen, the pixmap aligned per byte.  It does what the general path below does for such a
// run, without the general path's set-up.  Returns false, having done nothing, for any other.
__always_inline bool bit_putcs_8x16(vc_data *vc, fb_info *info, const u16 *s, int count, int yy, int xx, int fg,
                                     int bg)
{
    u32 cnt = u32(count);
    u32 dx = u32(xx) * 8, dy = u32(yy) * 16;
    fb_pixmap *pixmap = &info->pixmap;
    // The order of these tests matters. The count is checked before the first cell is read, and dy
    // and dx are checked against the screen size before being subtracted from it, so the unsigned
    // differences cannot wrap. On a 640-pixel line, column 70 starts at pixel 560 and leaves 80
    // pixels: ten cells are taken here, eleven go to the general path.
    if (vc->font.width != 8 || vc->font.height != 16 || count <= 0 || cnt > pixmap->size / 16 || pixmap->scan_align > 1 ||
        pixmap->buf_align > 1 || !info->fbops->fb_imageblit || !pixmap->addr || dy >= info->var.yres ||
        info->var.yres - dy < 16 || dx >= info->var.xres || cnt * 8 > info->var.xres - dx ||
        (bit_may_have_attribute(info) && get_attribute(info, *s)))
        return false;
    fb_image image;
    image.fg_color = u32(fg);
    image.bg_color = u32(bg);
    image.dx = dx;
    image.dy = dy;
    image.width = cnt * 8;
    image.height = 16;
    image.depth = 1;
    image.cmap.start = image.cmap.len = 0;
    image.cmap.red = image.cmap.green = image.cmap.blue = image.cmap.transp = nullptr;
    // At one bit per pixel, a row of cnt 8-pixel glyphs is exactly cnt bytes, so cnt serves as the
    // pitch and cnt * 16 as the image size.
    u8 *dst = fb_get_buffer_offset(info, pixmap, cnt * 16);
    image.data = dst;
    fb_glyphs_8x16(s, cnt, dst, cnt, vc->font.data, vc->glyph9_mask ? 0x1ffu : 0xffu, vc->font.charcount);
    info->fbops->fb_imageblit(info, &image);
    return true;
}

// Any run, as the drawing operation's algorithm says (out of line: the common run's path
// does not pay for this one's set-up).
noinline void bit_putcs_general(vc_data *vc, fb_info *info, const u16 *s, int count, int yy, int xx, int fg, int bg)
{
    u32 fw = vc->font.width, fh = vc->font.height;
    u32 spitch = (fw + 7) / 8;
    u32 cellsize = spitch * fh;
    // The number of whole cells that fit in the pixmap: 8192 bytes hold 512 cells of an 8x16 font.
    // A zero cell size gives 0, which avoids the division and makes the function return below.
    u32 maxcnt = cellsize ? info->pixmap.size / cellsize : 0;
    // The alignments become masks for rounding up, 4 giving 3, which works for powers of two. An
    // alignment of 0 or 1 gives mask 0 and no rounding.
    u32 scan_align = info->pixmap.scan_align ? info->pixmap.scan_align - 1 : 0;
    u32 buf_align = info->pixmap.buf_align ? info->pixmap.buf_align - 1 : 0;
    // The first cell's attribute is applied to the whole run, so a caller must end a run where the
    // attribute changes.
    u32 attribute = get_attribute(info, *s);
    if (!maxcnt || count <= 0 || !info->fbops->fb_imageblit || !info->pixmap.addr)
        return;
    fb_image image;
    image.fg_color = u32(fg);
    image.bg_color = u32(bg);
    image.dx = u32(xx) * fw;
    image.dy = u32(yy) * fh;
    image.height = fh;
    image.depth = 1;
    image.cmap.start = image.cmap.len = 0;
    image.cmap.red = image.cmap.green = image.cmap.blue = image.cmap.transp = nullptr;
    // A run starting below the screen is dropped. This has to come before the subtraction that
    // trims the height, which would otherwise wrap.
    if (image.dy >= info->var.yres)
        return;
    if (image.height > info->var.yres - image.dy)
        image.height = info->var.yres - image.dy;
    u8 *buf = nullptr;
    // One scratch cell serves the whole run and is needed only for attributes. The allocation is
    // atomic because it must not sleep; if it fails, the run is left undrawn.
    if (attribute) {
        buf = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC));
        if (!buf)
            return;
    }
    u32 left = u32(count);
    while (left) {
        u32 cnt = left > maxcnt ? maxcnt : left;
        image.width = fw * cnt;
        if (image.dx >= info->var.xres)
            break;
        // Only whole cells are drawn at the right edge. With 1366 pixels and an 8-pixel font, a
        // run reaching x 1360 has 6 pixels left, so cnt becomes 0 and the loop ends. After a
        // trimmed piece less than one cell of room remains, so the next turn always stops.
        if (image.dx + image.width > info->var.xres) {
            image.width = info->var.xres - image.dx;
            cnt = image.width / fw;
            if (cnt == 0)
                break;
            image.width = cnt * fw;
        }
        // Rows are padded to the scan alignment: five 8-pixel cells are 40 pixels or 5 bytes, and
        // a scan alignment of 4 makes the pitch 8.
        u32 pitch = ((image.width + 7) >> 3) + scan_align;
        pitch &= ~scan_align;
        u32 size = pitch * image.height + buf_align;
        size &= ~buf_align;
        u8 *dst = fb_get_buffer_offset(info, &info->pixmap, size);
        image.data = dst;
        if (!(fw & 7))
            bit_putcs_aligned(vc, s, attribute, cnt, pitch, spitch, cellsize, &image, buf, dst);
        else
            bit_putcs_unaligned(vc, s, attribute, cnt, pitch, spitch, cellsize, &image, buf, dst);
        info->fbops->fb_imageblit(info, &image);
        image.dx += cnt * fw;
        left -= cnt;
        s += cnt;
    }
    if (buf)
        kfree(buf);
}

void bit_putcs(vc_data *vc, fb_info *info, const u16 *s, int count, int yy, int xx, int fg, int bg)
{
    // The fast path returns false only before drawing anything, so the general path can start the
    // run from its beginning.
    if (!bit_putcs_8x16(vc, info, s, count, yy, xx, fg, bg))
        bit_putcs_general(vc, info, s, count, yy, xx, fg, bg);
}

// Clears the strips that are too small to hold a whole cell. With 1366x1080 pixels and 170 by 67
// cells of 8x16, the right strip is 6 pixels wide from x 1360 and the bottom one 8 rows high from
// y 1072.
void bit_clear_margins(vc_data *vc, fb_info *info, int color, int bottom_only)
{
    u32 cw = vc->font.width, ch = vc->font.height;
    int rw = int(info->var.xres) - int(vc->cols * cw);
    int bh = int(info->var.yres) - int(vc->rows * ch);
    u32 rs = info->var.xres - u32(rw);
    u32 bs = info->var.yres - u32(bh);
    fb_fillrect region;
    region.color = u32(color);
    region.rop = ROP_COPY;
    if (!info->fbops->fb_fillrect)
        return;
    if (rw > 0 && !bottom_only) {
        region.dx = info->var.xoffset + rs;
        region.dy = 0;
        region.width = u32(rw);
        // The right strip spans the full virtual height from row 0, so it stays cleared when the
        // display pans vertically.
        region.height = info->var.yres_virtual;
        info->fbops->fb_fillrect(info, &region);
    }
    if (bh > 0) {
        region.dx = info->var.xoffset;
        region.dy = info->var.yoffset + bs;
        // The bottom strip ends where the right strip begins, and it is placed relative to the
        // current pan offset.
        region.width = rs;
        region.height = u32(bh);
        info->fbops->fb_fillrect(info, &region);
    }
}

// Compares the wanted cursor with the state kept in par->last_cursor and flags only what changed,
// so a driver can skip the rest. cursor_reset forces every part to be flagged. The state must be
// updated together with its flag, or a later call would miss a change.
void bit_cursor(vc_data *vc, fb_info *info, bool enable, int fg, int bg)
{
    fbcon_par *par = fbcon_info_par(info);
    u32 w = (vc->font.width + 7) / 8, cellsize = w * vc->font.height;
    int y = real_y(par->p, int(vc->state.y));
    // Starts as a failure, so a driver without a cursor operation gets the soft cursor, as does
    // one whose operation returns nonzero.
    int err = 1;
    if (!vc->font.data)
        return;
    u16 c = *vc->pos;
    u32 attribute = get_attribute(info, c);
    u32 charmask = vc->glyph9_mask ? 0x1ff : 0xff;
    const u8 *src = vc->font.data + (c & charmask) * cellsize;
    fb_cursor cursor = {};
    if (par->cursor_reset) {
        cursor.set = FB_CUR_SETIMAGE | FB_CUR_SETPOS | FB_CUR_SETHOT | FB_CUR_SETCMAP | FB_CUR_SETSHAPE |
                     FB_CUR_SETSIZE;
    }
    // The remembered address is that of the glyph in the font, not of the attributed copy made
    // below, so the comparison means the same on each call.
    if (par->last_cursor.image.data != src || par->cursor_reset) {
        par->last_cursor.image.data = src;
        cursor.set |= FB_CUR_SETIMAGE;
    }
    if (attribute) {
        u8 *dst = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC));
        if (!dst)
            return;
        // The old copy is released only once the new one is allocated. par->cursor_data owns the
        // buffer, which has to outlive this call's use of src.
        kfree(par->cursor_data);
        par->cursor_data = dst;
        fbcon_update_attr(dst, src, attribute, vc);
        src = dst;
    }
    if (par->last_cursor.image.fg_color != u32(fg) || par->last_cursor.image.bg_color != u32(bg) ||
        par->cursor_reset) {
        par->last_cursor.image.fg_color = u32(fg);
        par->last_cursor.image.bg_color = u32(bg);
        cursor.set |= FB_CUR_SETCMAP;
    }
    if (par->last_cursor.image.dx != vc->font.width * vc->state.x ||
        par->last_cursor.image.dy != vc->font.height * u32(y) || par->cursor_reset) {
        par->last_cursor.image.dx = vc->font.width * vc->state.x;
        par->last_cursor.image.dy = vc->font.height * u32(y);
        cursor.set |= FB_CUR_SETPOS;
    }
    if (par->last_cursor.image.height != vc->font.height || par->last_cursor.image.width != vc->font.width ||
        par->cursor_reset) {
        par->last_cursor.image.height = vc->font.height;
        par->last_cursor.image.width = vc->font.width;
        cursor.set |= FB_CUR_SETSIZE;
    }
    // The hot spot is kept at the cell's top left corner; it is flagged only when it was elsewhere
    // or on a reset.
    if (par->last_cursor.hot.x || par->last_cursor.hot.y || par->cursor_reset) {
        par->last_cursor.hot.x = 0;
        par->last_cursor.hot.y = 0;
        cursor.set |= FB_CUR_SETHOT;
    }
    // The mask depends on both the cell size and the cursor shape, so a change of either rebuilds
    // it, as does having none yet.
    if ((cursor.set & FB_CUR_SETSIZE) || vc->cursor_type != par->p->cursor_shape || !par->last_cursor.mask ||
        par->cursor_reset) {
        u8 *mask = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC));
        if (!mask)
            return;
        fbcon_fill_cursor_mask(par, vc, mask);
        // The old mask is freed only after its replacement is filled, so a failed allocation above
        // leaves last_cursor.mask valid.
        kfree(const_cast<u8 *>(par->last_cursor.mask));
        par->last_cursor.mask = mask;
        par->p->cursor_shape = vc->cursor_type;
        cursor.set |= FB_CUR_SETSHAPE;
    }
    // A cursor type with CURSOR_SOFT set is passed on as disabled even when the caller asks for it
    // to be shown.
    par->last_cursor.enable = enable && !(vc->cursor_type & CURSOR_SOFT);
    // This may be the attributed copy, whereas last_cursor keeps the font's own glyph.
    cursor.image.data = src;
    cursor.image.fg_color = par->last_cursor.image.fg_color;
    cursor.image.bg_color = par->last_cursor.image.bg_color;
    cursor.image.dx = par->last_cursor.image.dx;
    cursor.image.dy = par->last_cursor.image.dy;
    cursor.image.width = par->last_cursor.image.width;
    cursor.image.height = par->last_cursor.image.height;
    cursor.image.depth = 1;
    cursor.rop = ROP_XOR;
    cursor.mask = par->last_cursor.mask;
    cursor.hot = par->last_cursor.hot;
    cursor.enable = par->last_cursor.enable;
    if (info->fbops->fb_cursor)
        err = info->fbops->fb_cursor(info, &cursor);
    if (err)
        soft_cursor(info, &cursor);
    // Cleared only at the end: the early returns above leave a pending reset in force for the next
    // call.
    par->cursor_reset = 0;
}

// Asks for the pan position held in par->var, then copies back what info reports. This happens on
// failure too, so par->var follows the position in effect and not the one requested.
int bit_update_start(fb_info *info)
{
    fbcon_par *par = fbcon_info_par(info);
    int err = fb_pan_display(info, &par->var);
    par->var.xoffset = info->var.xoffset;
    par->var.yoffset = info->var.yoffset;
    par->var.vmode = info->var.vmode;
    return err;
}

} // namespace

// Fills a one-cell mask with clear rows on top and cur_height set rows at the bottom. mask must
// hold the byte width times the font height.
void fbcon_fill_cursor_mask(fbcon_par *par, vc_data *vc, u8 *mask)
{
    static constexpr u8 pattern = 0xff;
    u32 fh = vc->font.height, w = (vc->font.width + 7) / 8;
    u32 cur_height;
    switch (vc->cursor_type & CURSOR_SIZE_MASK) {
    case CURSOR_HIDDEN:
        cur_height = 0;
        break;
    case CURSOR_UNDERLINE:
        cur_height = fh < 10 ? 1 : 2;
        break;
    case 3: // lower third
        cur_height = fh / 3;
        break;
    case 4: // lower half
        cur_height = fh / 2;
        break;
    case 5: // two thirds
        // Multiplying before dividing keeps the precision: 16 rows give 32 / 3 = 10.
        cur_height = (fh << 1) / 3;
        break;
    default: // the default and block cursors
        cur_height = fh;
        break;
    }
    (void)par;
    // For an 8x16 underline cursor, cur_height is 2, so 14 bytes are cleared and the last 2 set. A
    // hidden cursor clears the whole cell, and a block cursor sets all of it.
    u32 size = (fh - cur_height) * w;
    memset(mask, 0, size);
    memset(mask + size, pattern, cur_height * w);
}

constinit const fbcon_bitops fbcon_bit_ops = {
    .bmove = bit_bmove,
    .clear = bit_clear,
    .putcs = bit_putcs,
    .clear_margins = bit_clear_margins,
    .cursor = bit_cursor,
    .update_start = bit_update_start,
    .rotate_font = nullptr,
};

// The table is constant and shared by all consoles using it, so par only borrows it and nothing
// has to be freed.
void fbcon_set_bitops_ur(fbcon_par *par) { par->bitops = &fbcon_bit_ops; }

} // namespace vorel
