// The generic packed-pixel drawing routines and the built-in fonts.  The drawing checks use a
// bit-stream model of the screen (32-bit words, leftmost pixel in the most significant bits):
// a 1-pixel fill at an odd x at 16 bits per pixel, the three-word pattern of a 24-bit fill,
// overlapping copies against a pixel-by-pixel copy, a glyph at an odd x leaving its
// neighbours, XOR fills undone by a second one, and clipping at the screen's edge.  The font
// checks: lookups, the choice by screen size, glyph bytes of the VGA fonts, static and imported
// font data with their checksums, sizes and exports.
#include "tests/base/driver_core_env.h"

#include <vorel/crc.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/font.h>
#include <vorel/vt.h>

#include <cstring>
#include <vector>

using namespace vorel;
using namespace dcore_test;

namespace {

constexpr fb_ops plain_ops = {};

// A screen of width x height pixels at bpp in ordinary memory (one spare word after it).
struct screen {
    std::vector<u32> words;
    fb_info info{};
    screen(u32 width, u32 height, u32 bpp, u32 pitch_bytes = 0)
    {
        u32 pitch = pitch_bytes ? pitch_bytes : (width * bpp + 31) / 32 * 4;
        words.assign(pitch / 4 * height + 1, 0);
        info.fbops = &plain_ops;
        info.screen_base = reinterpret_cast<u8 *>(words.data());
        info.var.xres = info.var.xres_virtual = width;
        info.var.yres = info.var.yres_virtual = height;
        info.var.bits_per_pixel = bpp;
        info.fix.line_length = pitch;
        info.fix.visual = FB_VISUAL_PSEUDOCOLOR;
        info.state = FBINFO_STATE_RUNNING;
        info.flags = FBINFO_VIRTFB;
    }
    u64 pos(u32 x, u32 y) const { return u64(y) * info.fix.line_length * 8 + u64(x) * info.var.bits_per_pixel; }
    u32 bit(u64 p) const { return (words[p / 32] >> (31 - p % 32)) & 1; }
    void set_bit(u64 p, u32 v)
    {
        u32 m = 1u << (31 - p % 32);
        words[p / 32] = v ? words[p / 32] | m : words[p / 32] & ~m;
    }
    u32 get(u32 x, u32 y) const
    {
        u32 v = 0;
        for (u32 i = 0; i < info.var.bits_per_pixel; i++)
            v = v << 1 | bit(pos(x, y) + i);
        return v;
    }
    void put(u32 x, u32 y, u32 v)
    {
        u32 bpp = info.var.bits_per_pixel;
        for (u32 i = 0; i < bpp; i++)
            set_bit(pos(x, y) + i, (v >> (bpp - 1 - i)) & 1);
    }
    // Distinct values in every pixel.
    void scribble()
    {
        u32 bpp = info.var.bits_per_pixel;
        for (u32 y = 0; y < info.var.yres; y++)
            for (u32 x = 0; x < info.var.xres; x++)
                put(x, y, (x * 7 + y * 131 + 5) & (bpp == 32 ? ~0u : (1u << bpp) - 1));
    }
};

} // namespace

TEST(cfb, fills_at_16_and_24_bits_and_xor)
{
    run([] {
        {
            // One pixel at an odd x: only the low half of its word changes.
            screen s(8, 2, 16);
            s.scribble();
            std::vector<u32> before = s.words;
            fb_fillrect r{3, 1, 1, 1, 0xabcd, ROP_COPY};
            cfb_fillrect(&s.info, &r);
            u32 w = (1 * s.info.fix.line_length) / 4 + 1;
            EXPECT_EQ(s.words[w] >> 16, before[w] >> 16);
            EXPECT_EQ(s.words[w] & 0xffff, 0xabcdu);
            for (size_t i = 0; i < s.words.size(); i++)
                if (i != w)
                    EXPECT_EQ(s.words[i], before[i]) << i;
        }
        {
            // 24 bits: every line repeats the three-word pattern of four pixels.
            screen s(16, 3, 24);
            fb_fillrect r{0, 0, 16, 3, 0x123456, ROP_COPY};
            cfb_fillrect(&s.info, &r);
            for (u32 y = 0; y < 3; y++)
                for (u32 k = 0; k < 12; k += 3) {
                    u32 *line = &s.words[y * s.info.fix.line_length / 4];
                    EXPECT_EQ(line[k], 0x12345612u) << y << " " << k;
                    EXPECT_EQ(line[k + 1], 0x34561234u);
                    EXPECT_EQ(line[k + 2], 0x56123456u);
                }
            // An odd start and width: exactly the rectangle's pixels.
            s.scribble();
            screen model = s;
            fb_fillrect r2{3, 1, 7, 2, 0xfedcba, ROP_COPY};
            cfb_fillrect(&s.info, &r2);
            for (u32 y = 1; y < 3; y++)
                for (u32 x = 3; x < 10; x++)
                    model.put(x, y, 0xfedcba);
            for (u32 y = 0; y < 3; y++)
                for (u32 x = 0; x < 16; x++)
                    EXPECT_EQ(s.get(x, y), model.get(x, y)) << x << "," << y;
        }
        for (u32 bpp : {1u, 2u, 4u, 8u, 12u, 16u, 24u, 32u}) {
            // XOR twice restores; once, every pixel of the rectangle is changed by the colour.
            screen s(40, 5, bpp);
            s.scribble();
            std::vector<u32> before = s.words;
            screen model = s;
            fb_fillrect r{1, 1, 37, 3, 0x5, ROP_XOR};
            cfb_fillrect(&s.info, &r);
            for (u32 y = 1; y < 4; y++)
                for (u32 x = 1; x < 38; x++)
                    model.put(x, y, model.get(x, y) ^ 5);
            for (u32 y = 0; y < 5; y++)
                for (u32 x = 0; x < 40; x++)
                    ASSERT_EQ(s.get(x, y), model.get(x, y)) << bpp << ": " << x << "," << y;
            cfb_fillrect(&s.info, &r);
            EXPECT_EQ(s.words, before) << bpp;
        }
        {
            // A rectangle past the screen is cut at its edge; one that starts outside draws nothing.
            screen s(8, 4, 16);
            fb_fillrect r{6, 2, 100, 100, 0xffff, ROP_COPY};
            cfb_fillrect(&s.info, &r);
            EXPECT_EQ(s.get(7, 3), 0xffffu);
            EXPECT_EQ(s.get(5, 3), 0u);
            EXPECT_EQ(s.words.back(), 0u) << "nothing past the screen";
            fb_fillrect out{8, 0, 1, 1, 0xffff, ROP_COPY};
            cfb_fillrect(&s.info, &out);
            EXPECT_EQ(s.words.back(), 0u);
            // A framebuffer that is not running draws nothing.
            s.info.state = FBINFO_STATE_SUSPENDED;
            fb_fillrect all{0, 0, 8, 4, 0x1, ROP_COPY};
            cfb_fillrect(&s.info, &all);
            EXPECT_EQ(s.get(0, 0), 0u);
        }
    });
}

TEST(cfb, copies_match_a_pixel_by_pixel_copy)
{
    run([] {
        struct copy_case {
            u32 bpp, dx, dy, sx, sy, w, h;
        } cases[] = {
            {16, 1, 0, 0, 0, 20, 3},  // one pixel right onto itself, same lines
            {16, 0, 0, 1, 0, 20, 3},  // one pixel left
            {8, 3, 2, 1, 0, 25, 4},   // down and right, overlapping
            {8, 1, 0, 3, 2, 25, 4},   // up and left
            {24, 5, 1, 2, 1, 9, 3},   // 24 bits, same line, shifted
            {1, 7, 0, 2, 0, 50, 2},   // 1 bit, odd shift
            {32, 2, 3, 2, 0, 10, 3},  // straight down
            {4, 9, 0, 9, 0, 10, 1},   // onto itself
        };
        for (const copy_case &c : cases) {
            screen s(64, 8, c.bpp);
            s.scribble();
            screen model = s;
            std::vector<u32> src(c.w * c.h);
            for (u32 y = 0; y < c.h; y++)
                for (u32 x = 0; x < c.w; x++)
                    src[y * c.w + x] = model.get(c.sx + x, c.sy + y);
            for (u32 y = 0; y < c.h; y++)
                for (u32 x = 0; x < c.w; x++)
                    model.put(c.dx + x, c.dy + y, src[y * c.w + x]);
            fb_copyarea a{c.dx, c.dy, c.w, c.h, c.sx, c.sy};
            cfb_copyarea(&s.info, &a);
            for (u32 y = 0; y < 8; y++)
                for (u32 x = 0; x < 64; x++)
                    ASSERT_EQ(s.get(x, y), model.get(x, y)) << c.bpp << " " << c.dx << "," << c.dy << ": " << x << "," << y;
        }
    });
}

TEST(cfb, images_by_the_fast_and_general_paths)
{
    run([] {
        const u8 *glyph = font_vga_8x16.data + 'A' * 16;
        for (u32 bpp : {1u, 2u, 4u, 8u, 16u, 24u, 32u}) {
            for (u32 dx : {0u, 1u, 8u, 13u}) {
                // An 8x16 glyph at 16 bits with an odd x takes the pixel path; the neighbours of
                // the first and last words keep their pixels.
                screen s(40, 18, bpp);
                s.scribble();
                screen model = s;
                u32 fg = bpp == 1 ? 1 : 3, bg = bpp == 1 ? 0 : 2;
                fb_image img{};
                img.dx = dx;
                img.dy = 1;
                img.width = 8;
                img.height = 16;
                img.fg_color = fg;
                img.bg_color = bg;
                img.depth = 1;
                img.data = glyph;
                cfb_imageblit(&s.info, &img);
                for (u32 y = 0; y < 16; y++)
                    for (u32 x = 0; x < 8; x++)
                        model.put(dx + x, 1 + y, (glyph[y] & (0x80 >> x)) ? fg : bg);
                for (u32 y = 0; y < 18; y++)
                    for (u32 x = 0; x < 40; x++)
                        ASSERT_EQ(s.get(x, y), model.get(x, y)) << bpp << " dx " << dx << ": " << x << "," << y;
            }
        }
        {
            // Widths that are not a multiple of 8 (rows padded to bytes), and 12 pixels at 8
            // bits (the word from the next byte's high nibble).
            const u8 bits[] = {0xa5, 0xf0, 0x3c, 0x0f, 0x81, 0x7e};
            for (u32 bpp : {8u, 16u, 32u, 3u, 12u})
                for (u32 width : {12u, 6u, 3u}) {
                    screen s(32, 4, bpp);
                    s.scribble();
                    screen model = s;
                    fb_image img{};
                    img.dx = 4;
                    img.dy = 0;
                    img.width = width;
                    img.height = 3;
                    img.fg_color = 1;
                    img.bg_color = 6;
                    img.depth = 1;
                    img.data = bits;
                    cfb_imageblit(&s.info, &img);
                    u32 pitch = (width + 7) / 8;
                    for (u32 y = 0; y < 3; y++)
                        for (u32 x = 0; x < width; x++)
                            model.put(4 + x, y, (bits[y * pitch + x / 8] & (0x80 >> (x % 8))) ? 1 : 6);
                    for (u32 y = 0; y < 4; y++)
                        for (u32 x = 0; x < 32; x++)
                            ASSERT_EQ(s.get(x, y), model.get(x, y)) << bpp << " w " << width << ": " << x << "," << y;
                }
        }
        {
            // True colour goes through the pseudo palette; a colour image gives an index per byte.
            screen s(8, 2, 16);
            u32 pal[16] = {};
            pal[1] = 0xf800;
            pal[2] = 0x07e0;
            s.info.pseudo_palette = pal;
            s.info.fix.visual = FB_VISUAL_TRUECOLOR;
            const u8 idx[] = {1, 2, 1, 2, 2, 1};
            fb_image img{};
            img.dx = 1;
            img.width = 3;
            img.height = 2;
            img.depth = 8;
            img.data = idx;
            cfb_imageblit(&s.info, &img);
            EXPECT_EQ(s.get(1, 0), 0xf800u);
            EXPECT_EQ(s.get(2, 0), 0x07e0u);
            EXPECT_EQ(s.get(3, 1), 0xf800u);
            EXPECT_EQ(s.get(0, 0), 0u);
            // An image wider than the rest of the line draws nothing.
            img.dx = 6;
            cfb_imageblit(&s.info, &img);
            EXPECT_EQ(s.get(6, 0), 0u);
        }
    });
}

TEST(cfb, sixteen_bit_images_in_changing_colours)
{
    // Runs of glyphs in two colour pairs, wide and narrow, in an order that makes the drawing
    // keep, replace and bypass what it kept from earlier images; every image against the model,
    // with bitmaps holding every byte value.
    run([] {
        u8 bits[256];
        for (u32 i = 0; i < 256; i++)
            bits[i] = u8(i * 37 + 11);
        struct step {
            u32 dx, width, height, fg, bg;
        } steps[] = {
            {0, 128, 16, 3, 2},  // 256 bytes in the first pair
            {16, 8, 16, 5, 9},   // one glyph in a second pair
            {24, 8, 16, 3, 2},   // one glyph in the first pair again
            {8, 128, 16, 5, 9},  // wide in the second pair
            {32, 8, 16, 3, 2},   // narrow in the first pair
            {40, 16, 3, 7, 7},   // equal colours
            {0, 160, 1, 2, 3},   // one line across the screen, the pair swapped
        };
        screen s(160, 18, 16);
        s.scribble();
        screen model = s;
        u32 pal[16];
        for (u32 i = 0; i < 16; i++)
            pal[i] = 0x1000u * i + 0x21u * i + 0x8000u;
        for (screen *t : {&s, &model}) {
            t->info.pseudo_palette = pal;
            t->info.fix.visual = FB_VISUAL_TRUECOLOR;
        }
        for (const step &st : steps) {
            fb_image img{};
            img.dx = st.dx;
            img.dy = 1;
            img.width = st.width;
            img.height = st.height;
            img.fg_color = st.fg;
            img.bg_color = st.bg;
            img.depth = 1;
            img.data = bits;
            cfb_imageblit(&s.info, &img);
            u32 pitch = st.width / 8;
            for (u32 y = 0; y < st.height; y++)
                for (u32 x = 0; x < st.width; x++)
                    model.put(st.dx + x, 1 + y,
                              (bits[y * pitch + x / 8] & (0x80 >> (x % 8))) ? pal[st.fg] & 0xffff : pal[st.bg] & 0xffff);
            for (u32 y = 0; y < 18; y++)
                for (u32 x = 0; x < 160; x++)
                    ASSERT_EQ(s.get(x, y), model.get(x, y)) << "dx " << st.dx << " w " << st.width << ": " << x << "," << y;
        }
    });
}

TEST(fonts, lookups_choice_and_glyphs)
{
    EXPECT_EQ(find_font("VGA8x16"), &font_vga_8x16);
    EXPECT_EQ(find_font("VGA8x8"), &font_vga_8x8);
    EXPECT_EQ(find_font("vga8x16"), nullptr);
    EXPECT_EQ(find_font(nullptr), nullptr);
    EXPECT_EQ(get_default_font(640, 480, nullptr, nullptr), &font_vga_8x16);
    EXPECT_EQ(get_default_font(640, 400, nullptr, nullptr), &font_vga_8x16);
    EXPECT_EQ(get_default_font(640, 448, nullptr, nullptr), &font_vga_8x16);
    EXPECT_EQ(get_default_font(320, 200, nullptr, nullptr), &font_vga_8x8);
    // A screen that cannot draw 16-row glyphs gets the 8x8 font.
    u64 w = ~0ull, h[2] = {1ull << 7, 0};
    EXPECT_EQ(get_default_font(640, 480, &w, h), &font_vga_8x8);
    // Code page 437 glyphs 'A' and 'H' of the 8x16 font, and the 8x8 'A'.
    const u8 a16[16] = {0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0};
    const u8 h16[16] = {0, 0, 0xc6, 0xc6, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(font_vga_8x16.data + 0x41 * 16, a16, 16));
    EXPECT_EQ(0, std::memcmp(font_vga_8x16.data + 0x48 * 16, h16, 16));
    const u8 a8[8] = {0x38, 0x6c, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0x00};
    EXPECT_EQ(0, std::memcmp(font_vga_8x8.data + 0x41 * 8, a8, 8));
    EXPECT_EQ(font_data_size(font_vga_8x8.data), 2048u);
    EXPECT_EQ(font_data_size(font_vga_8x16.data), 4096u);
}

TEST(fonts, font_data_references_checksums_imports_and_exports)
{
    run([] {
        // Built-in data is static: never counted or freed.
        font_data_get(font_vga_8x16.data);
        EXPECT_FALSE(font_data_put(font_vga_8x16.data));
        EXPECT_FALSE(font_data_put(font_vga_8x16.data));

        // 32 x 32 with 512 glyphs: 65536 bytes of glyph data.
        std::vector<u8> big(512 * 32 * 4);
        for (size_t i = 0; i < big.size(); i++)
            big[i] = u8(i * 13);
        console_font f{32, 32, 512, big.data()};
        font_data_t d = font_data_import(&f, 32, crc32_le);
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(font_data_size(d), 65536u);
        EXPECT_EQ(font_data_checksum(d), crc32_le(0, big.data(), big.size()));
        EXPECT_EQ(0, std::memcmp(d, big.data(), big.size()));
        font_data_get(d);
        EXPECT_FALSE(font_data_put(d));
        EXPECT_TRUE(font_data_put(d)) << "the last reference frees it";

        // Glyphs vpitch rows apart are packed; equal glyphs with different checksums differ,
        // a zero checksum compares by the bytes alone, static and imported never compare equal.
        std::vector<u8> spaced(256 * 32, 0);
        for (unsigned g = 0; g < 256; g++)
            std::memcpy(&spaced[g * 32], font_vga_8x16.data + g * 16, 16);
        console_font v{8, 16, 256, spaced.data()};
        font_data_t a = font_data_import(&v, 32, crc32_le);
        font_data_t b = font_data_import(&v, 32, nullptr);
        font_data_t c = font_data_import(&v, 32, [](u32, const u8 *, size_t) { return 0x1234u; });
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        ASSERT_FALSE(IS_ERR(c));
        EXPECT_EQ(0, std::memcmp(a, font_vga_8x16.data, 4096));
        EXPECT_TRUE(font_data_is_equal(a, b));
        EXPECT_FALSE(font_data_is_equal(a, c));
        EXPECT_TRUE(font_data_is_equal(b, c));
        EXPECT_FALSE(font_data_is_equal(a, font_vga_8x16.data));

        // Export: glyphs padded to vpitch rows; a font bigger than the data is refused; an
        // empty record copies nothing.
        std::vector<u8> out(256 * 32, 0xee);
        console_font e{8, 16, 256, out.data()};
        EXPECT_EQ(font_data_export(a, &e, 32), 0);
        EXPECT_EQ(0, std::memcmp(out.data(), spaced.data(), out.size()));
        console_font too_big{8, 16, 512, out.data()};
        EXPECT_EQ(font_data_export(a, &too_big, 32), -EINVAL);
        console_font empty{0, 16, 256, out.data()};
        EXPECT_EQ(font_data_export(a, &empty, 32), 0);
        font_data_put(a);
        font_data_put(b);
        font_data_put(c);

        // Sizes that overflow are refused.
        console_font huge{32, 32, 0x40000000u, big.data()};
        EXPECT_EQ(PTR_ERR(font_data_import(&huge, 32, nullptr)), -EINVAL);
    });
}
