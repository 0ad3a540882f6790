// The framebuffer console on the product image: the boot log says the console switched to the
// frame buffer, and the screen shows the consoles.  The framebuffer-console program
// (user/tests/fbcon.cpp) as /init prints what /dev/vcsa1 holds in each of its phases and keeps
// the screen steady meanwhile; the test renders those cells itself (the VGA 8x16 glyphs read
// from console-data's font, the consoles' default palette, the 5-6-5 pixels and the retrace's
// YCbCr pairs, and the screenshot's BT.601 back to RGB) and compares the screenshots pixel for
// pixel: the boot log, the scrolled screen with its colours, the blinking underline cursor,
// the cursor hidden and shown, and blinking stopped through sysfs.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "tests/system/run.h"

using namespace systest;

namespace {

constexpr unsigned W = 640, H = 448, COLS = 80, ROWS = 28, FW = 8, FH = 16;

// The VGA 8x16 glyphs of code page 437, from Debian's console-data (a PSF1 font).
std::vector<uint8_t> load_font()
{
    std::vector<uint8_t> data;
    gzFile f = gzopen("/usr/share/consolefonts/default8x16.psf.gz", "rb");
    if (!f)
        return data;
    uint8_t buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        data.insert(data.end(), buf, buf + n);
    gzclose(f);
    if (data.size() < 4 + 256 * 16 || data[0] != 0x36 || data[1] != 0x04 || data[3] != 16)
        return {};
    return std::vector<uint8_t>(data.begin() + 4, data.begin() + 4 + 256 * 16);
}

// The consoles' default palette (red, green, blue of colours 0..15) and the map from an
// attribute colour to its palette entry.
constexpr uint8_t pal_r[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
constexpr uint8_t pal_g[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
constexpr uint8_t pal_b[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};
constexpr int color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// The 5-6-5 pixel of attribute colour c: 16-bit components v x 257, top bits kept.
uint32_t pixel565(int c)
{
    int i = 0;
    while (color_table[i] != c)
        i++;
    uint32_t r = pal_r[i] * 257u, g = pal_g[i] * 257u, b = pal_b[i] * 257u;
    return (r & 0xf800) | ((g >> 5) & 0x7e0) | (b >> 11);
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The retrace's word for a pair of 5-6-5 pixels (left in the high half).
uint32_t xfb_word(uint32_t l, uint32_t r)
{
    if (!l && !r)
        return 0x00800080;
    auto widen = [](uint32_t p, int &R, int &G, int &B) {
        int r5 = int(p >> 11) & 31, g6 = int(p >> 5) & 63, b5 = int(p) & 31;
        R = r5 << 3 | r5 >> 2;
        G = g6 << 2 | g6 >> 4;
        B = b5 << 3 | b5 >> 2;
    };
    auto luma = [](int R, int G, int B) { return std::min(((19595 * R + 38469 * G + 7471 * B) >> 16) + 16, 235); };
    int r0, g0, b0, r1, g1, b1;
    widen(l, r0, g0, b0);
    widen(r, r1, g1, b1);
    int y0 = luma(r0, g0, b0), y1 = l == r ? y0 : luma(r1, g1, b1);
    int R = l == r ? r0 : (r0 + r1) >> 1, G = l == r ? g0 : (g0 + g1) >> 1, B = l == r ? b0 : (b0 + b1) >> 1;
    int cr = clampi((((R << 15) - 27459 * G - 5308 * B) >> 16) + 128, 16, 240);
    int cb = clampi((((B << 15) - 11075 * R - 21692 * G) >> 16) + 128, 16, 240);
    return uint32_t(y0) << 24 | uint32_t(cb) << 16 | uint32_t(y1) << 8 | uint32_t(cr);
}

// ITU-R BT.601 back to RGB, as the screenshot converts each pixel.
void bt601(int y, int cb, int cr, uint8_t out[3])
{
    int c = 298 * (y - 16), d = cb - 128, e = cr - 128;
    out[0] = uint8_t(clampi((c + 409 * e + 128) >> 8, 0, 255));
    out[1] = uint8_t(clampi((c - 100 * d - 208 * e + 128) >> 8, 0, 255));
    out[2] = uint8_t(clampi((c + 516 * d + 128) >> 8, 0, 255));
}

struct screen {
    unsigned rows = 0, cols = 0, x = 0, y = 0;
    long at = -1, until = -1; // the steady window in virtual milliseconds
    std::vector<uint16_t> cells; // attribute << 8 | glyph
};

// The phases the program printed: "fbcon: P at T ms: vcsa R C X Y", the rows, and
// "fbcon: P window ends at T ms, screen steady".
std::map<std::string, screen> parse(const std::string &out)
{
    std::map<std::string, screen> phases;
    std::istringstream in(out);
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        char name[32];
        long t;
        unsigned a, b, c, d, row;
        char hex[1024];
        if (sscanf(line.c_str(), "fbcon: %31s at %ld ms: vcsa %u %u %u %u", name, &t, &a, &b, &c, &d) == 6) {
            current = name;
            screen &s = phases[current];
            s.at = t, s.rows = a, s.cols = b, s.x = c, s.y = d;
        } else if (sscanf(line.c_str(), "fbcon: row %u %1023s", &row, hex) == 2 && phases.count(current)) {
            screen &s = phases[current];
            for (unsigned i = 0; i + 4 <= strlen(hex); i += 4) {
                unsigned v;
                sscanf(std::string(hex + i, 4).c_str(), "%4x", &v);
                s.cells.push_back(uint16_t(v));
            }
        } else if (sscanf(line.c_str(), "fbcon: %31s window ends at %ld ms, screen steady", name, &t) == 2 &&
                   phases.count(name)) {
            phases[name].until = t;
        }
    }
    return phases;
}

// The picture the cells give, as RGB; with cursor, the cursor cell's last two glyph rows are
// inverted (the underline cursor of an 8x16 font).
std::vector<uint8_t> render(const screen &s, const std::vector<uint8_t> &font, bool cursor = false)
{
    std::vector<uint32_t> px(W * H, 0);
    for (unsigned r = 0; r < ROWS; r++)
        for (unsigned c = 0; c < COLS; c++) {
            uint16_t cell = s.cells[r * COLS + c];
            int fg = (cell >> 8) & 15, bg = (cell >> 12) & 15;
            const uint8_t *g = &font[(cell & 0xff) * FH];
            for (unsigned y = 0; y < FH; y++)
                for (unsigned x = 0; x < FW; x++) {
                    uint8_t bits = g[y];
                    if (cursor && r == s.y && c == s.x && y >= FH - 2)
                        bits = uint8_t(~bits);
                    px[(r * FH + y) * W + c * FW + x] = pixel565((bits & (0x80 >> x)) ? fg : bg);
                }
        }
    std::vector<uint8_t> rgb(W * H * 3);
    for (unsigned i = 0; i < W * H; i += 2) {
        uint32_t w = xfb_word(px[i], px[i + 1]);
        bt601(int(w >> 24), int((w >> 16) & 0xff), int(w & 0xff), &rgb[i * 3]);
        bt601(int((w >> 8) & 0xff), int((w >> 16) & 0xff), int(w & 0xff), &rgb[(i + 1) * 3]);
    }
    return rgb;
}

std::vector<uint8_t> read_png(const std::string &path)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return {};
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) || img.width != W || img.height != H)
        return {};
    return px;
}

// Pixels that differ between a and b, outside the cell (sx, sy) when skip is set; the first
// difference is described in first.
unsigned differences(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, bool skip, unsigned sx,
                     unsigned sy, std::string *first = nullptr)
{
    unsigned wrong = 0;
    for (unsigned y = 0; y < H; y++)
        for (unsigned x = 0; x < W; x++) {
            if (skip && x / FW == sx && y / FH == sy)
                continue;
            const uint8_t *p = &a[(y * W + x) * 3], *q = &b[(y * W + x) * 3];
            if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) {
                if (!wrong++ && first) {
                    std::ostringstream o;
                    o << "pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1]) << "," << int(p[2])
                      << " not " << int(q[0]) << "," << int(q[1]) << "," << int(q[2]);
                    *first = o.str();
                }
            }
        }
    return wrong;
}

struct shot {
    std::string phase;
    long at_ms;
    std::string path;
};

} // namespace

TEST(fbcon, the_screen_shows_the_boot_log_and_the_consoles)
{
    std::vector<uint8_t> font = load_font();
    ASSERT_EQ(font.size(), 256u * 16) << "console-data's default8x16.psf.gz";
    // Glyphs 0x41 and 0x48 of the code page 437 VGA font.
    const uint8_t glyph_a[16] = {0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0};
    const uint8_t glyph_h[16] = {0, 0, 0xc6, 0xc6, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0};
    ASSERT_EQ(0, memcmp(&font[0x41 * 16], glyph_a, 16));
    ASSERT_EQ(0, memcmp(&font[0x48 * 16], glyph_h, 16));

    std::vector<shot> shots = {{"boot", 500, ""},    {"text", 1300, ""},   {"text", 1500, ""},
                               {"hidden", 2300, ""}, {"steady", 2900, ""}, {"steady", 3100, ""}};
    std::vector<std::string> args = {"--initrd", std::string(VOREL_WII_USER_DIR) + "/fbcon.cpio", "--cmdline",
                                     "panic=-1", "--max-instructions", "3000000000"};
    for (shot &s : shots) {
        s.path = temp_path(("fbcon-" + s.phase).c_str());
        args.push_back("--screenshot");
        args.push_back(std::to_string(s.at_ms) + "ms:" + s.path);
    }
    result r = boot(args);
    EXPECT_TRUE(lines_in_order(r.out, {"fb0: cfb_imageblit: framebuffer is not in I/O address space.\r\n",
                                       "Console: switching to colour frame buffer device 80x28\r\n",
                                       "gcn-vifb c002000.vi: fb0: gcn-vifb frame buffer device\r\n",
                                       "Run /init as init process", "fbcon: boot at ", "fbcon: cursor_blink 1\r\n",
                                       "fbcon: cursor_blink write 2\r\n", "fbcon: cursor_blink 0\r\n",
                                       "fbcon: done\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "screen changed")) << r.out;

    std::map<std::string, screen> phases = parse(r.out);
    std::map<std::string, std::vector<uint8_t>> want;
    for (auto &[name, s] : phases) {
        ASSERT_EQ(s.rows, ROWS) << name;
        ASSERT_EQ(s.cols, COLS) << name;
        ASSERT_EQ(s.cells.size(), size_t(ROWS * COLS)) << name;
        want[name] = render(s, font);
    }
    ASSERT_EQ(phases.size(), 4u) << r.out;

    std::vector<std::vector<uint8_t>> got;
    for (const shot &s : shots) {
        const screen &p = phases[s.phase];
        EXPECT_LT(p.at, s.at_ms) << s.phase << ": the screenshot is taken inside the steady window";
        EXPECT_GT(p.until, s.at_ms) << s.phase << ": the screenshot is taken inside the steady window";
        got.push_back(read_png(s.path));
        ASSERT_EQ(got.back().size(), size_t(W * H * 3)) << s.path;
        std::string first;
        EXPECT_EQ(differences(got.back(), want[s.phase], true, p.x, p.y, &first), 0u) << s.phase << ": " << first;
        unlink(s.path.c_str());
    }

    // The scrolled screen: 40 lines and the coloured line moved the text up; the bottom row is
    // blank in the background colour and the coloured words use their palette colours.
    const screen &text = phases["text"];
    EXPECT_EQ(text.y, ROWS - 1);
    EXPECT_EQ(text.x, 0u);
    for (unsigned c = 0; c < COLS; c++)
        EXPECT_EQ(text.cells[(ROWS - 1) * COLS + c], 0x0720) << c;
    const uint16_t *colored = &text.cells[(ROWS - 2) * COLS];
    EXPECT_EQ(colored[0], 0x0400 | 'r');          // ESC [31m: red foreground
    EXPECT_EQ(colored[4], 0x0a00 | 'b');          // ESC [1;32m: bright green
    EXPECT_EQ(colored[17], 0x1700 | 'b');         // ESC [44m: blue background
    EXPECT_EQ(text.cells[(ROWS - 3) * COLS], 0x0700 | 'l'); // "line 40" above it
    auto rgb_at = [&](const std::vector<uint8_t> &img, unsigned x, unsigned y) {
        const uint8_t *p = &img[(y * W + x) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    // The palette's colours of those cells through 5-6-5: red (170,0,0), bright green
    // (85,255,85), blue (0,0,170).
    EXPECT_EQ(pixel565(4), 0xa800u);
    EXPECT_EQ(pixel565(10), 0x57eau);
    EXPECT_EQ(pixel565(1), 0x0015u);
    // The glyphs 'A' and 'H' on the screen: foreground exactly where the font's bit is set.
    unsigned a_col = 0;
    for (unsigned c = 0; c < COLS; c++)
        if ((colored[c] & 0xff) == 'A')
            a_col = c;
    ASSERT_GT(a_col, 0u);
    auto black = rgb_at(got[1], W - 1, (ROWS - 2) * FH); // the line's blank end
    for (unsigned y = 0; y < FH; y++)
        for (unsigned x = 0; x < FW; x++) {
            auto a = rgb_at(got[1], a_col * FW + x, (ROWS - 2) * FH + y);
            auto h = rgb_at(got[1], (a_col + 1) * FW + x, (ROWS - 2) * FH + y);
            EXPECT_EQ(a != black, bool(glyph_a[y] & (0x80 >> x))) << "A " << x << "," << y;
            EXPECT_EQ(h != black, bool(glyph_h[y] & (0x80 >> x))) << "H " << x << "," << y;
        }

    // The blinking underline cursor: of the two screenshots 200 ms apart one shows the cursor
    // cell's last two glyph rows inverted and the other the plain cell; nothing else differs.
    std::vector<uint8_t> with_cursor = render(text, font, true), without = want["text"];
    std::string first;
    EXPECT_EQ(differences(got[1], got[2], true, text.x, text.y, &first), 0u) << first;
    bool on1 = !differences(got[1], with_cursor, false, 0, 0), off1 = !differences(got[1], without, false, 0, 0);
    bool on2 = !differences(got[2], with_cursor, false, 0, 0), off2 = !differences(got[2], without, false, 0, 0);
    EXPECT_TRUE((on1 && off2) || (off1 && on2)) << on1 << off1 << on2 << off2;
    // ESC [?25l: the cursor cell is the plain cell.
    EXPECT_EQ(differences(got[3], want["hidden"], false, 0, 0, &first), 0u) << first;
    // ESC [?25h and cursor_blink 0: the cursor is shown and stays.
    std::vector<uint8_t> steady = render(phases["steady"], font, true);
    EXPECT_EQ(differences(got[4], steady, false, 0, 0, &first), 0u) << first;
    EXPECT_EQ(differences(got[5], steady, false, 0, 0, &first), 0u) << first;
}
