// Typing on the consoles and switching between them: the product image boots with an ASCII
// keyboard on SI port 2 whose keys an events file scripts, and user/tests/vtkbd.cpp as /init
// reads them on /dev/tty1 in non-canonical mode: 'h', 'i' and Enter (scan bytes 0x17, 0x18,
// 0x61: keys 35, 23, 28) arrive as "hi\n" (Enter's carriage return turned into a newline by the
// line discipline), Shift (0x54) with 'h' as "H"; key 'a' (0x10) in medium-raw and raw mode as
// its key code and its PC scan codes with the release bit; Up (0x5e) and Enter, after the
// console asked for application cursor keys and line-feed mode, as ESC O A and two newlines;
// Alt (0x57) with F2 (0x41) switches to console 2, which /sys/class/tty/tty0/active and
// VTIOC_GET_STATE report.  Between them the program checks the keyboard and console ioctls and
// a process-controlled switch with its release and acquire signals.  The program blocks in each
// read until its keys come, and sets each mode well before the events file types in it: a key
// lost or read in the wrong mode shows as a missing or different line.
#include <gtest/gtest.h>

#include <png.h>

#include <string>
#include <vector>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

constexpr unsigned W = 640, H = 448;

std::vector<uint8_t> read_png(const std::string &path)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return {};
    img.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) || img.width != W || img.height < H)
        return {};
    return px;
}

// Lit pixels (brighter than the black background) in pixel rows [y0, y1).
unsigned lit(const std::vector<uint8_t> &px, unsigned y0, unsigned y1)
{
    unsigned n = 0;
    for (unsigned y = y0; y < y1 && (y + 1) * W <= px.size(); y++)
        for (unsigned x = 0; x < W; x++)
            n += px[y * W + x] > 40;
    return n;
}

// The keys: h, i, Enter, Shift+h; a twice (medium raw, raw); Up and Enter; Alt+F2.
constexpr const char *typing_events = "3s si-keys 2 17 00 00\n"
    "3050ms si-keys 2 00 00 00\n"
    "3100ms si-keys 2 18 00 00\n"
    "3150ms si-keys 2 00 00 00\n"
    "3200ms si-keys 2 61 00 00\n"
    "3250ms si-keys 2 00 00 00\n"
    "3300ms si-keys 2 54 00 00\n"
    "3350ms si-keys 2 54 17 00\n"
    "3400ms si-keys 2 00 00 00\n"
    "5s si-keys 2 10 00 00\n"
    "5050ms si-keys 2 00 00 00\n"
    "5500ms si-keys 2 10 00 00\n"
    "5550ms si-keys 2 00 00 00\n"
    "6s si-keys 2 5e 00 00\n"
    "6050ms si-keys 2 00 00 00\n"
    "6100ms si-keys 2 61 00 00\n"
    "6150ms si-keys 2 00 00 00\n"
    "7s si-keys 2 57 00 00\n"
    "7050ms si-keys 2 57 41 00\n"
    "7100ms si-keys 2 00 00 00\n";

} // namespace

TEST(vtkbd, keys_reach_the_console_tty_and_switch_consoles)
{
    std::string ev = temp_text(typing_events);
    std::string before = temp_path("vtkbd-console1"), graphics = temp_path("vtkbd-graphics"),
                after = temp_path("vtkbd-console2");
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/vtkbd.cpio", "--cmdline", "panic=-1", "--si",
                     "2:keyboard", "--events", ev, "--max-instructions", "5000000000", "--screenshot",
                     "2900ms:" + before, "--screenshot", "3700ms:" + graphics, "--screenshot", "7600ms:" + after});
    EXPECT_TRUE(lines_in_order(r.out, {"port 2: GameCube ASCII keyboard (0x0820)\r\n", "Run /init as init process",
                                       "vtkbd: ready\r\n", "vtkbd: typed: 68 69 0a 48\r\n",
                                       "vtkbd: first free console 3\r\n", "vtkbd: key entry 0 30 0b61\r\n",
                                       "vtkbd: leds 04\r\n", "vtkbd: font 8x16, 256 glyphs\r\n",
                                       "vtkbd: glyph 41: 00 00 10 38 6c c6 c6 fe c6 c6 c6 c6 00 00 00 00\r\n", "vtkbd: graphics mode\r\n",
                                       "vtkbd: medium raw\r\n", "vtkbd: medium raw: 1e 9e\r\n", "vtkbd: raw\r\n",
                                       "vtkbd: raw: 1e 9e\r\n", "vtkbd: cursor keys\r\n",
                                       "vtkbd: cursor keys: 1b 4f 41 0a 0a\r\n",
                                       "vtkbd: paste: 1b 5b 32 30 30 7e 66 6f 6f 2d 62 61 72 2e 62 61 7a 1b 5b 32 30 31 7e\r\n",
                                       "vtkbd: release signal 1\r\n",
                                       "vtkbd: acquire signal 1\r\n", "vtkbd: waiting for Alt+F2\r\n",
                                       "vtkbd: active tty2\r\n", "vtkbd: ", " passed, 0 failed\r\n",
                                       "vtkbd: child status 0\r\n", "vtkbd: deallocate 1: 0\r\n",
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    // The screen: console 1 with the boot log over many rows; in graphics mode the console draws
    // nothing more (the picture is the one left when the mode changed, less the blinking cursor:
    // the text written meanwhile does not appear); after Alt+F2 console 2's one line (and the
    // cursor below it) where console 1's text was, the rest black.
    std::vector<uint8_t> one = read_png(before), gfx = read_png(graphics), two = read_png(after);
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(gfx.empty());
    ASSERT_FALSE(two.empty());
    EXPECT_GT(lit(one, 64, H), 1000u);
    ASSERT_EQ(gfx.size(), one.size());
    unsigned changed = 0;
    for (size_t i = 0; i < W * H; i++)
        changed += (gfx[i] > 40) != (one[i] > 40);
    EXPECT_LE(changed, 16u); // at most the cursor's two underline rows of one cell
    EXPECT_GT(lit(two, 0, 16), 100u);
    EXPECT_EQ(lit(two, 32, H), 0u);
    for (const std::string &f : {before, graphics, after, ev})
        unlink(f.c_str());
}

TEST(vtkbd, consoleblank_blanks_the_screen_and_a_key_brings_it_back)
{
    std::string ev = temp_text(typing_events);
    std::string blank = temp_path("vtkbd-blank"), woken = temp_path("vtkbd-woken");
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/vtkbd.cpio", "--cmdline", "panic=-1 consoleblank=1",
                     "--si", "2:keyboard", "--events", ev, "--max-instructions", "5000000000", "--screenshot",
                     "2500ms:" + blank, "--screenshot", "3030ms:" + woken});
    EXPECT_TRUE(lines_in_order(r.out, {"vtkbd: ready\r\n", "vtkbd: typed: 68 69 0a 48\r\n", "vtkbd: ",
                                       " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    // A second without a key blanks the screen; the first key at 3 s unblanks it.
    std::vector<uint8_t> black = read_png(blank), back = read_png(woken);
    ASSERT_FALSE(black.empty());
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(lit(black, 0, H), 0u);
    EXPECT_GT(lit(back, 0, H), 1000u);
    for (const std::string &f : {blank, woken, ev})
        unlink(f.c_str());
}
