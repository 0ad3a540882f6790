// What the generic packed-pixel drawing routines share: the screen memory as a stream of
// aligned 32-bit words in the machine's byte order, the leftmost pixel of a word in its most
// significant bits, and the common opening of every routine.
#pragma once

#include <vorel/fb.h>

namespace vorel {

// A bit position in the screen memory: an aligned word and a bit offset 0..31 (0 = most
// significant bit).
struct cfb_pos {
    u32 *word;
    u32 bit;
};

// The position of pixel (x, y); a screen_base that is not word aligned counts its missing
// bytes as bits.
__always_inline cfb_pos cfb_pixel_pos(const fb_info *info, u32 x, u32 y)
{
    uintptr_t base = uintptr_t(info->screen_base);
    u32 *w = reinterpret_cast<u32 *>(base & ~uintptr_t(3));
    unsigned long bits = (base & 3) * 8 + ulong(y) * info->fix.line_length * 8 + ulong(x) * info->var.bits_per_pixel;
    return {w + bits / 32, u32(bits % 32)};
}

// The pixel value of a colour index: through the pseudo palette for true and direct colour.
__always_inline u32 cfb_color(const fb_info *info, u32 c)
{
    if (info->fix.visual == FB_VISUAL_TRUECOLOR || info->fix.visual == FB_VISUAL_DIRECTCOLOR)
        return info->pseudo_palette ? info->pseudo_palette[c & 0xff] : c;
    return c;
}

// The low bpp bits of a pixel value.
__always_inline u32 cfb_pixel_bits(u32 v, u32 bpp) { return bpp >= 32 ? v : v & ((1u << bpp) - 1); }

// The once-per-routine notice about a framebuffer in ordinary memory.
void cfb_warn_virtfb(const fb_info *info, bool *warned, const char *routine);

// The common opening: false when nothing may be drawn.  *warned holds the once-per-routine
// notice about a framebuffer in ordinary memory.  In line: it opens every glyph run.
inline bool cfb_begin(fb_info *info, bool *warned, const char *routine)
{
    if (info->state != FBINFO_STATE_RUNNING)
        return false;
    if ((info->flags & FBINFO_VIRTFB) && !*warned)
        cfb_warn_virtfb(info, warned, routine);
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    u32 bpp = info->var.bits_per_pixel;
    return bpp >= 1 && bpp <= 32 && info->screen_base;
}

} // namespace vorel
