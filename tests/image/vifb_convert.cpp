// The retrace's conversion on the console, where whole blocks of 16 words go through the
// assembly routine: frames of each kind converted by vi_convert_rgbp_lines and word by word by
// vi_rgbp_pair (which the host tests check against the conversion's formulas), every XFB word
// compared and nothing written past the lines that fit.  The kinds reach each path of the
// routine: black blocks, black words in other blocks, the three recent words, the pair cache,
// a word found in neither at every position of a block, and line ends short of a block.
#include "image_test.h"

#include "drivers/video/fbdev/gcn-vifb.h"

#include <vorel/vmalloc.h>

namespace vorel {

namespace {

struct lcg {
    u32 s;
    u32 next()
    {
        s = s * 1103515245u + 12345u;
        return s ^ (s >> 16);
    }
};

struct frame_case {
    const char *name;
    u32 line_length, lines;
    unsigned long room; // bytes of both buffers
    int kind;           // 0 any words, 1 mostly black, 2 text in a few colours, 3 one colour, 4 many colours
};

u32 frame_word(lcg &rng, int kind)
{
    static const u32 colours[] = {0xad55, 0xffff, 0xa800, 0x57ea, 0x0015, 0x0540};
    u32 v = rng.next();
    switch (kind) {
    case 0:
        return v;
    case 1:
        return (v >> 24) < 8 ? rng.next() : 0;
    case 2: {
        u32 fg = colours[(v >> 8) % 6], bg = (v >> 16) % 9 ? 0 : colours[(v >> 4) % 6];
        return ((v & 1) ? fg : bg) << 16 | ((v & 2) ? fg : bg);
    }
    case 3:
        // Text of one colour: mostly black, its words the colour left, right or on both sides.
        return (v >> 20) % 3 ? 0 : ((v & 1) ? 0xad55u : 0) << 16 | ((v & 2) ? 0xad55u : 0);
    default:
        // More different words than the cache holds, each met again now and then.
        return (v >> 24) < 128 ? 0 : 0x10001u * ((v >> 4) % 200 + 1);
    }
}

int convert_case(const frame_case &c, u32 seed, u32 *src, u32 *xfb, unsigned long cap)
{
    unsigned long stride = c.line_length & ~3u, words = stride * c.lines / 4 + 16;
    IMAGE_CHECK(words <= cap);
    lcg rng{seed * 7919u + c.line_length + u32(c.kind)};
    for (unsigned long i = 0; i < words; i++) {
        src[i] = frame_word(rng, c.kind);
        xfb[i] = 0x5a5a5a5a;
    }
    vi_convert_rgbp_lines(reinterpret_cast<const u8 *>(src), xfb, c.line_length, c.lines, c.room);
    unsigned long lines = stride && c.lines > c.room / stride ? c.room / stride : c.lines;
    unsigned long converted = stride ? lines * stride / 4 : 0;
    for (unsigned long i = 0; i < words; i++) {
        u32 want = i < converted ? vi_rgbp_pair(src[i]) : 0x5a5a5a5au;
        if (xfb[i] != want) {
            printk(KERN_ERR "image-test: vifb_convert: %s seed %u: word %lu source %08x gave %08x not %08x\n", c.name,
                   seed, i, src[i], xfb[i], want);
            return 1;
        }
    }
    return 0;
}

} // namespace

IMAGE_TEST(vifb_convert)
{
    const frame_case cases[] = {
        {"640x448 any words", 1280, 448, 0x168000, 0},
        {"640x448 mostly black", 1280, 448, 0x168000, 1},
        {"640x448 text in a few colours", 1280, 448, 0x168000, 2},
        {"640x448 text in one colour", 1280, 448, 0x168000, 3},
        {"640x448 many colours", 1280, 448, 0x168000, 4},
        {"100 pixels a line, not a whole block", 200, 37, 0x168000, 1},
        {"an odd line length", 1282, 20, 0x168000, 3},
        {"more lines than fit", 1280, 448, 1280 * 10 + 100, 2},
        {"a line shorter than a word", 2, 8, 0x168000, 0},
    };
    constexpr unsigned long cap = 1280 * 448 / 4 + 16;
    auto *src = static_cast<u32 *>(vmalloc(cap * 4));
    auto *xfb = static_cast<u32 *>(vmalloc(cap * 4));
    int failed = !src || !xfb;
    for (u32 seed = 1; !failed && seed <= 2; seed++)
        for (const frame_case &c : cases)
            if ((failed = convert_case(c, seed, src, xfb, cap)))
                break;
    vfree(src);
    vfree(xfb);
    IMAGE_CHECK(!failed);
    printk(KERN_INFO "image-test: vifb_convert: %u frames match\n", unsigned(2 * (sizeof cases / sizeof cases[0])));
    return 0;
}

} // namespace vorel
