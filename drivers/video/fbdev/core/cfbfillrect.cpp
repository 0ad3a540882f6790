// Generic rectangle fill for packed-pixel screens at 1 to 32 bits per pixel: a 32-bit pattern
// of repeated pixels is written word by word along each line, rotated from word to word when
// the pixel size does not divide 32.
#include "cfb.h"

#include <vorel/printk.h>

namespace vorel {

void cfb_warn_virtfb(const fb_info *info, bool *warned, const char *routine)
{
    *warned = true;
    pr_warn("fb%d: %s: framebuffer is not in I/O address space.\n", info->node, routine);
}

#if !defined(__powerpc__)
// The console's assembly routine (arch/powerpc/lib/cfb_fill.S) in C: groups of four, then
// single words.
extern "C" void cfb_fill_words(u32 *d, unsigned long words, u32 pat)
{
    for (; words >= 4; words -= 4) {
        d[0] = pat;
        d[1] = pat;
        d[2] = pat;
        d[3] = pat;
        d += 4;
    }
    for (; words; words--)
        *d++ = pat;
}
#endif

namespace {

bool fill_warned;

// A 1 at every bpp-th bit from bit 0, for bpp 1..7.
constexpr u32 pattern_repeat[8] = {0, 0xffffffff, 0x55555555, 0x49249249, 0x11111111, 0x42108421, 0x41041041, 0x10204081};

// The left-aligned 32-bit pattern of pixel value p repeated.
u32 pixel_to_pat(u32 bpp, u32 p)
{
    if (bpp == 32)
        return p;
    u32 q;
    if (bpp < 8) {
        q = p * pattern_repeat[bpp];
    } else if (bpp < 16) {
        q = p | p << bpp;
        q |= q << (2 * bpp);
    } else {
        q = p | p << bpp;
    }
    q <<= 32 - bpp * (32 / bpp);
    q |= q >> bpp;
    return q;
}

struct fill_line_state {
    u32 pat;
    u32 rot_left, rot_right; // 0 when the pattern fits every word
    u32 rop;
};

inline void put_word(u32 *d, u32 pat, u32 mask, u32 rop)
{
    if (rop == ROP_XOR) {
        if (pat & mask)
            *d ^= pat & mask;
    } else {
        *d = (pat & mask) | (*d & ~mask);
    }
}

inline u32 next_pat(const fill_line_state &s, u32 pat)
{
    return s.rot_left ? (pat << s.rot_left | pat >> s.rot_right) : pat;
}

void fill_line(u32 *d, u32 off, u32 n, fill_line_state s)
{
    u32 pat = s.pat;
    u32 end = off + n;
    if (end <= 32) {
        u32 mask = ~0u >> off;
        if (end < 32)
            mask &= ~(~0u >> end);
        put_word(d, pat, mask, s.rop);
        return;
    }
    if (off) {
        put_word(d++, pat, ~0u >> off, s.rop);
        pat = next_pat(s, pat);
        n -= 32 - off;
    }
    u32 words = n / 32;
    if (s.rop == ROP_XOR) {
        for (; words; words--) {
            *d++ ^= pat;
            pat = next_pat(s, pat);
        }
    } else if (!s.rot_left) {
        cfb_fill_words(d, words, pat);
        d += words;
    } else {
        for (; words; words--) {
            *d++ = pat;
            pat = next_pat(s, pat);
        }
    }
    if (n % 32)
        put_word(d, pat, ~(~0u >> (n % 32)), s.rop);
}

} // namespace

void cfb_fillrect(fb_info *info, const fb_fillrect *rect)
{
    if (!cfb_begin(info, &fill_warned, "cfb_fillrect"))
        return;
    u32 bpp = info->var.bits_per_pixel;
    // Only the virtual screen is drawn on.
    u32 vx = info->var.xres_virtual, vy = info->var.yres_virtual;
    if (rect->dx >= vx || rect->dy >= vy || !rect->width || !rect->height)
        return;
    u32 width = rect->width > vx - rect->dx ? vx - rect->dx : rect->width;
    u32 height = rect->height > vy - rect->dy ? vy - rect->dy : rect->height;
    u32 p = cfb_pixel_bits(cfb_color(info, rect->color), bpp);
    fill_line_state s{pixel_to_pat(bpp, p), 0, 0, rect->rop};
    if (32 % bpp) {
        s.rot_left = 32 % bpp;
        s.rot_right = bpp - s.rot_left;
    }
    cfb_pos pos = cfb_pixel_pos(info, rect->dx, rect->dy);
    unsigned long line_bits = ulong(info->fix.line_length) * 8;
    unsigned long bit = pos.bit;
    for (u32 y = 0; y < height; y++, bit += line_bits) {
        u32 *d = pos.word + bit / 32;
        u32 off = u32(bit % 32);
        fill_line_state ls = s;
        if (s.rot_left) {
            u32 r = off % bpp;
            if (r)
                ls.pat = s.pat >> r | s.pat << (bpp - r);
        }
        fill_line(d, off, width * bpp, ls);
    }
}

} // namespace vorel
