// Generic area copy for packed-pixel screens at 1 to 32 bits per pixel.  Each destination word
// of a line is assembled from the source bits it receives (one or two source words, never a
// word outside the span) and merged under its mask at the ends of the line; overlapping areas
// are copied backwards when the destination lies after the source.
#include "cfb.h"

namespace vorel {

namespace {

bool copy_warned;

// k (1..32) bits of the stream at bit position pos from base, left-aligned.
inline u32 read_bits(const u32 *base, ulong pos, u32 k)
{
    const u32 *w = base + pos / 32;
    u32 s = u32(pos % 32);
    u32 v = w[0] << s;
    if (s + k > 32)
        v |= w[1] >> (32 - s);
    return k == 32 ? v : v & ~(~0u >> k);
}

// Destination word w (index from base) of a line whose span starts at stream bit dpos (n bits),
// receiving source bits from spos.
inline void copy_word(u32 *base, ulong w, ulong dpos, ulong spos, ulong n)
{
    ulong wstart = w * 32;
    ulong lo = dpos > wstart ? dpos : wstart;
    ulong hi = dpos + n < wstart + 32 ? dpos + n : wstart + 32;
    u32 k = u32(hi - lo);
    u32 val = read_bits(base, spos + (lo - dpos), k) >> (lo - wstart);
    u32 mask = ~0u >> (lo - wstart);
    if (hi - wstart < 32)
        mask &= ~(~0u >> (hi - wstart));
    u32 *d = base + w;
    *d = mask == ~0u ? val : (val & mask) | (*d & ~mask);
}

void copy_line(u32 *base, ulong dpos, ulong spos, ulong n, bool backward)
{
    ulong first = dpos / 32, last = (dpos + n - 1) / 32;
    if (!backward) {
        for (ulong w = first; w <= last; w++)
            copy_word(base, w, dpos, spos, n);
    } else {
        for (ulong w = last + 1; w-- > first;)
            copy_word(base, w, dpos, spos, n);
    }
}

} // namespace

void cfb_copyarea(fb_info *info, const fb_copyarea *area)
{
    if (!cfb_begin(info, &copy_warned, "cfb_copyarea"))
        return;
    u32 vx = info->var.xres_virtual, vy = info->var.yres_virtual;
    u32 dx = area->dx, dy = area->dy, sx = area->sx, sy = area->sy;
    if (dx >= vx || sx >= vx || dy >= vy || sy >= vy || !area->width || !area->height)
        return;
    // Both rectangles stay inside the virtual screen.
    u32 width = area->width, height = area->height;
    u32 maxx = vx - (dx > sx ? dx : sx), maxy = vy - (dy > sy ? dy : sy);
    if (width > maxx)
        width = maxx;
    if (height > maxy)
        height = maxy;
    u32 bpp = info->var.bits_per_pixel;
    cfb_pos d = cfb_pixel_pos(info, dx, dy), s = cfb_pixel_pos(info, sx, sy);
    // Bit positions counted from one base word.
    u32 *base = reinterpret_cast<u32 *>(uintptr_t(info->screen_base) & ~uintptr_t(3));
    ulong dpos = ulong(d.word - base) * 32 + d.bit, spos = ulong(s.word - base) * 32 + s.bit;
    ulong line_bits = ulong(info->fix.line_length) * 8, n = ulong(width) * bpp;
    bool backward = dy > sy || (dy == sy && sx < dx);
    if (backward) {
        dpos += (height - 1) * line_bits;
        spos += (height - 1) * line_bits;
    }
    for (u32 y = 0; y < height; y++) {
        copy_line(base, dpos, spos, n, backward);
        if (backward) {
            dpos -= line_bits;
            spos -= line_bits;
        } else {
            dpos += line_bits;
            spos += line_bits;
        }
    }
}

} // namespace vorel
