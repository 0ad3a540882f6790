// Generic image drawing for packed-pixel screens at 1 to 32 bits per pixel.  A monochrome
// bitmap (depth 1) becomes foreground and background pixels: through lookup tables at 8, 16
// and 32 bits per pixel when the lines are word aligned, otherwise four pixels at a time (1 to
// 8 bits per pixel) or pixel by pixel.  A colour image gives one colour index per byte.
#include "cfb.h"

namespace vorel {

// Lines of a monochrome bitmap at 16 bits per pixel through a table of 256 four-word entries
// (assembly on the console; C in the host build).
extern "C" void cfb_mono16_lines(const u8 *src, unsigned long spitch, u32 *dst, unsigned long dpitch,
                                 unsigned long bytes, unsigned long lines, const u32 *table);

namespace {

bool image_warned;

// Replication factors: bits 0, bpp, 2 bpp and 3 bpp set, for bpp 1..8.
constexpr u32 nibble_repeat[9] = {0, 0xf, 0x55, 0x249, 0x1111, 0x8421, 0x41041, 0x204081, 0x1010101};

// For each bpp and nibble, a field of bpp ones at bits i x bpp for every set bit i.
struct nibble_masks {
    u32 t[9][16];
};
constexpr nibble_masks nibble_mask = [] {
    nibble_masks m{};
    for (u32 bpp = 1; bpp <= 8; bpp++)
        for (u32 n = 0; n < 16; n++)
            for (u32 i = 0; i < 4; i++)
                if (n & (1u << i))
                    m.t[bpp][n] |= ((1u << bpp) - 1) << (i * bpp);
    return m;
}();

// Byte i (from the least significant) is 0xff when bit i of the nibble is set.
constexpr u32 nibble_bytes[16] = {
    0x00000000, 0x000000ff, 0x0000ff00, 0x0000ffff, 0x00ff0000, 0x00ff00ff, 0x00ffff00, 0x00ffffff,
    0xff000000, 0xff0000ff, 0xff00ff00, 0xff00ffff, 0xffff0000, 0xffff00ff, 0xffffff00, 0xffffffff,
};

// A line's bit stream: bits are appended left to right and stored word by word; the bits left
// of the start and right of the end keep the screen's contents.
struct line_writer {
    u32 *d;
    u32 shift;
    u32 val;

    line_writer(u32 *word, u32 off) : d(word), shift(off), val(off ? *word & ~(~0u >> off) : 0) {}

    // Appends the low k bits (1..32) of v.
    void put(u32 v, u32 k)
    {
        if (shift + k <= 32) {
            if (k < 32)
                val |= v << (32 - shift - k);
            else
                val = v;
            shift += k;
            if (shift == 32) {
                *d++ = val;
                val = 0;
                shift = 0;
            }
        } else {
            u32 over = shift + k - 32;
            val |= v >> over;
            *d++ = val;
            shift = over;
            val = v << (32 - over);
        }
    }

    void finish()
    {
        if (shift) {
            u32 keep = ~0u >> shift;
            *d = val | (*d & keep);
        }
    }
};

void blit_mono_general(const fb_info *info, const fb_image *image, u32 fg, u32 bg, u32 height)
{
    u32 bpp = info->var.bits_per_pixel;
    u32 spitch = (image->width + 7) / 8;
    ulong line_bits = ulong(info->fix.line_length) * 8;
    cfb_pos pos = cfb_pixel_pos(info, image->dx, image->dy);
    ulong bit = pos.bit;
    const u8 *src = image->data;
    for (u32 y = 0; y < height; y++, bit += line_bits, src += spitch) {
        line_writer w(pos.word + bit / 32, u32(bit % 32));
        if (bpp <= 8) {
            u32 m = nibble_repeat[bpp], eor = (fg ^ bg) * m, back = bg * m;
            const u32 *t = nibble_mask.t[bpp];
            u32 x = 0;
            for (; x + 4 <= image->width; x += 4) {
                u32 n = (src[x / 8] >> (x % 8 ? 0 : 4)) & 0xf;
                w.put((eor & t[n]) ^ back, 4 * bpp);
            }
            if (u32 k = image->width - x) {
                u32 n = ((src[x / 8] >> (x % 8 ? 0 : 4)) & 0xf) >> (4 - k);
                u32 v = (eor & t[n]) ^ back;
                w.put(v & ((1u << (k * bpp)) - 1), k * bpp);
            }
        } else {
            for (u32 x = 0; x < image->width; x++)
                w.put((src[x / 8] & (0x80 >> (x % 8))) ? fg : bg, bpp);
        }
        w.finish();
    }
}

void blit_mono_32(const fb_info *info, const fb_image *image, u32 fg, u32 bg, u32 height)
{
    u32 spitch = (image->width + 7) / 8;
    cfb_pos pos = cfb_pixel_pos(info, image->dx, image->dy);
    u32 *line = pos.word;
    const u8 *src = image->data;
    for (u32 y = 0; y < height; y++, line += info->fix.line_length / 4, src += spitch) {
        u32 *d = line;
        for (u32 x = 0; x < image->width; x++)
            *d++ = (src[x / 8] & (0x80 >> (x % 8))) ? fg : bg;
    }
}

// The words of the eight pixels of every bitmap byte at 16 bits per pixel, for the last
// foreground and background pixel values they were made for: a console draws run after run in
// the same two colours.  Drawing runs under the console lock (the framebuffer console and its
// cursor are the only callers), one table for every screen: 256 entries of four words and three
// spare ones (read, and not used, after entry 255 by the console's four-entry loads), 4144
// bytes on a 4 KiB boundary, so that the console's routine finds an entry by inserting the
// byte into the table's address.
constexpr u32 BYTE16_SPARE = 3;
constinit u32 byte16_words[256 + BYTE16_SPARE][4] __attribute__((aligned(4096))) = {};
struct byte_words16_key {
    u32 fg, bg;
    bool valid;
};
constinit byte_words16_key byte16 = {};

// Below this many bitmap bytes an image in two new colours is drawn through the nibble table
// instead: making the byte table costs about as much as drawing 256 bytes.
constexpr u32 BYTE16_MIN_BYTES = 256;

const u32 (*byte_words_16(u32 fg, u32 bg))[4]
{
    u32(*w)[4] = byte16_words;
    const u32 pair[4] = {bg << 16 | bg, bg << 16 | fg, fg << 16 | bg, fg << 16 | fg};
    for (u32 b = 0; b < 256; b++) {
        w[b][0] = pair[b >> 6];
        w[b][1] = pair[(b >> 4) & 3];
        w[b][2] = pair[(b >> 2) & 3];
        w[b][3] = pair[b & 3];
    }
    byte16.fg = fg;
    byte16.bg = bg;
    byte16.valid = true;
    return w;
}

} // namespace

#if !defined(__powerpc__)
// The console's assembly routine (arch/powerpc/lib/cfb_mono16.S) in C: each bitmap byte of a
// line becomes the four words of its table entry.
extern "C" void cfb_mono16_lines(const u8 *src, unsigned long spitch, u32 *dst, unsigned long dpitch,
                                 unsigned long bytes, unsigned long lines, const u32 *table)
{
    for (; lines; lines--, src += spitch, dst = reinterpret_cast<u32 *>(reinterpret_cast<u8 *>(dst) + dpitch)) {
        u32 *d = dst;
        for (unsigned long i = 0; i < bytes; i++, d += 4) {
            const u32 *e = table + 4 * src[i];
            d[0] = e[0];
            d[1] = e[1];
            d[2] = e[2];
            d[3] = e[3];
        }
    }
}
#endif

namespace {

void blit_mono_16(const fb_info *info, const fb_image *image, u32 fg, u32 bg, u32 height, u32 *line)
{
    u32 spitch = (image->width + 7) / 8;
    const u8 *src = image->data;
    // The sizes are read once: the screen's stores could otherwise be taken for stores to the
    // records and make every line read them again.
    u32 dstride = info->fix.line_length / 4;
    u32 bytes = image->width / 8, rest = (image->width / 2) % 4;
    // Whole bytes in the table's colours went to the table's routine from cfb_imageblit: here
    // the table is remade for new colours when the image is large enough to pay for it.
    if (bytes && !rest && bytes * height >= BYTE16_MIN_BYTES) {
        cfb_mono16_lines(src, spitch, line, info->fix.line_length, bytes, height, byte_words_16(fg, bg)[0]);
        return;
    }
    const u32 tab[4] = {bg << 16 | bg, bg << 16 | fg, fg << 16 | bg, fg << 16 | fg};
    // The two words of each nibble (four pixels): one lookup gives a nibble's pair of words.
    u32 nib[16][2];
    for (u32 n = 0; n < 16; n++) {
        nib[n][0] = tab[n >> 2];
        nib[n][1] = tab[n & 3];
    }
    for (u32 y = height; y; y--) {
        u32 *d = line;
        const u8 *s = src, *end = src + bytes;
        for (; s != end; d += 4) {
            u32 b = *s++;
            const u32 *hi = nib[b >> 4], *lo = nib[b & 15];
            d[0] = hi[0];
            d[1] = hi[1];
            d[2] = lo[0];
            d[3] = lo[1];
        }
        if (rest) {
            u32 b = *s;
            for (u32 i = 0; i < rest; i++)
                *d++ = tab[(b >> (6 - 2 * i)) & 3];
        }
        line += dstride;
        src += spitch;
    }
}

void blit_mono_8(const fb_info *info, const fb_image *image, u32 fg, u32 bg, u32 height)
{
    u32 b4 = (bg & 0xff) * 0x01010101, diff = b4 ^ ((fg & 0xff) * 0x01010101);
    u32 spitch = (image->width + 7) / 8;
    cfb_pos pos = cfb_pixel_pos(info, image->dx, image->dy);
    u32 *line = pos.word;
    const u8 *src = image->data;
    for (u32 y = 0; y < height; y++, line += info->fix.line_length / 4, src += spitch) {
        u32 *d = line;
        u32 x = 0;
        for (; x + 8 <= image->width; x += 8) {
            u8 b = src[x / 8];
            *d++ = b4 ^ (diff & nibble_bytes[b >> 4]);
            *d++ = b4 ^ (diff & nibble_bytes[b & 0xf]);
        }
        if (x < image->width)
            *d = b4 ^ (diff & nibble_bytes[src[x / 8] >> 4]);
    }
}

noinline void blit_color(const fb_info *info, const fb_image *image, u32 height)
{
    u32 bpp = info->var.bits_per_pixel;
    ulong line_bits = ulong(info->fix.line_length) * 8;
    cfb_pos pos = cfb_pixel_pos(info, image->dx, image->dy);
    ulong bit = pos.bit;
    const u8 *src = image->data;
    for (u32 y = 0; y < height; y++, bit += line_bits, src += image->width) {
        line_writer w(pos.word + bit / 32, u32(bit % 32));
        for (u32 x = 0; x < image->width; x++)
            w.put(cfb_pixel_bits(cfb_color(info, src[x]), bpp), bpp);
        w.finish();
    }
}

} // namespace

namespace {

// A depth-1 image through the path its depth, alignment and width allow (out of line: the
// console's glyph runs take the table's routine without this one's set-up).
noinline void blit_mono(const fb_info *info, const fb_image *image, u32 fg, u32 bg, u32 height, cfb_pos pos)
{
    u32 bpp = info->var.bits_per_pixel, width = image->width;
    bool aligned = pos.bit == 0 && (info->fix.line_length * 8) % 32 == 0;
    if (aligned && bpp == 32)
        blit_mono_32(info, image, fg, bg, height);
    else if (aligned && bpp == 16 && !(width & 1))
        blit_mono_16(info, image, fg, bg, height, pos.word);
    else if (aligned && bpp == 8 && !(width & 3))
        blit_mono_8(info, image, fg, bg, height);
    else
        blit_mono_general(info, image, fg, bg, height);
}

} // namespace

void cfb_imageblit(fb_info *info, const fb_image *image)
{
    if (!cfb_begin(info, &image_warned, "cfb_imageblit"))
        return;
    u32 vx = info->var.xres_virtual, vy = info->var.yres_virtual;
    u32 width = image->width, dx = image->dx, dy = image->dy;
    // An image must fit the virtual screen's width; rows below the screen are not drawn.
    if (!width || !image->height || !image->data || dx >= vx || dy >= vy || width > vx - dx)
        return;
    u32 height = image->height > vy - dy ? vy - dy : image->height;
    if (image->depth != 1) {
        blit_color(info, image, height);
        return;
    }
    u32 bpp = info->var.bits_per_pixel;
    u32 fg = cfb_pixel_bits(cfb_color(info, image->fg_color), bpp);
    u32 bg = cfb_pixel_bits(cfb_color(info, image->bg_color), bpp);
    u32 line_length = info->fix.line_length;
    cfb_pos pos = cfb_pixel_pos(info, dx, dy);
    // The console's glyph runs: whole bitmap bytes at 16 bits per pixel, word aligned, in the
    // colours the byte table was made for go straight to the table's routine.
    if (bpp == 16 && !pos.bit && !(line_length & 3) && !(width & 7) && byte16.valid && byte16.fg == fg &&
        byte16.bg == bg) {
        cfb_mono16_lines(image->data, width / 8, pos.word, line_length, width / 8, height, byte16_words[0]);
        return;
    }
    blit_mono(info, image, fg, bg, height, pos);
}

} // namespace vorel
