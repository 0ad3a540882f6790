// The video-interface framebuffer on the product image: the driver and its encoder bind at
// boot (the encoder once the video interface has probed) and pick NTSC 480i from the encoder,
// or the PAL row with wiisim's --tv pal; the framebuffer program (user/tests/fb.cpp) as /init
// reads /proc/fb and /dev/fb0's descriptions, sets the mode, draws six bands and counts the
// retrace interrupts, replaces the mode list through the "modes" attribute and chooses a listed
// mode through "mode", while --trace-ave shows the encoder's set-up and a screenshot, read back
// with libpng, shows every pixel of each band in the colour its XFB word gives.  The boots map
// the consoles to a framebuffer that never registers ("fbcon=map:1"), so the console neither
// sets the mode before the encoder attaches nor draws into the program's picture.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include <png.h>

#include "tests/system/run.h"

using namespace systest;

namespace {

struct rgb {
    int r, g, b;
    bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream &operator<<(std::ostream &o, const rgb &c) { return o << c.r << "," << c.g << "," << c.b; }

int clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The left pixel of an XFB word Y0 Cb Y1 Cr, by ITU-R BT.601 as the screenshot converts it.
rgb bt601(uint32_t word)
{
    int y = int(word >> 24), cb = int((word >> 16) & 0xff) - 128, cr = int(word & 0xff) - 128;
    return {clamp((298 * (y - 16) + 409 * cr + 128) >> 8), clamp((298 * (y - 16) - 100 * cb - 208 * cr + 128) >> 8),
            clamp((298 * (y - 16) + 516 * cb + 128) >> 8)};
}

const std::vector<std::string> driver_lines = {
    "gcn-vifb: Nintendo GameCube/Wii Video Interface (VI) driver - version 2.4t\r\n",
    "gcn-vifb c002000.vi: mode is 640x448x16 (FOURCC colorspace = 0x0)\r\n",
    "gcn-vifb c002000.vi: fb0: gcn-vifb frame buffer device\r\n",
    "gcn-vifb c002000.vi: AVE-RVL support loaded\r\n",
    "gcn-vifb 0-0070: vi_ave_probe(): AVE attached successfully\r\n",
};

} // namespace

TEST(fb, the_driver_and_encoder_bind_and_pick_ntsc_from_the_encoder)
{
    result r = boot({"--cmdline", "panic=-1 fbcon=map:1", "--max-instructions", "1500000000"});
    std::vector<std::string> lines = driver_lines;
    lines.push_back("gcn-vifb c002000.vi: format picked is: 0 (source: AVE)\r\n");
    lines.push_back("gcn-vifb c002000.vi: NTSC 480iAVE\r\n");
    EXPECT_TRUE(lines_in_order(r.out, lines)) << r.out;
    EXPECT_FALSE(has(r.out, "trying to set up AVE with no client?")) << r.out;
}

TEST(fb, pal_from_the_boot_loaders_format)
{
    result r = boot({"--cmdline", "panic=-1 fbcon=map:1", "--max-instructions", "1500000000", "--tv", "pal"});
    EXPECT_TRUE(lines_in_order(r.out, {"gcn-vifb c002000.vi: format picked is: 1 (source: forced)\r\n",
                                       "gcn-vifb c002000.vi: PAL 576iforced\r\n",
                                       "gcn-vifb c002000.vi: mode is 640x574x16 (FOURCC colorspace = 0x0)\r\n",
                                       "gcn-vifb c002000.vi: fb0: gcn-vifb frame buffer device\r\n"}))
        << r.out;
}

TEST(fb, a_program_draws_through_dev_fb0_and_the_screenshot_shows_every_band)
{
    std::string shot = temp_path("fb-bands");
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/fb.cpio", "--cmdline", "panic=-1 fbcon=map:1",
                     "--max-instructions", "3000000000", "--trace-ave", "--screenshot", "300ms:" + shot});
    std::vector<std::string> lines = driver_lines;
    lines.insert(lines.end(), {"Run /init as init process", "fb: 640x448, 16 bits, gcn-vifb, 0x168000 bytes\r\n",
                               "fb: open of minor 5 requested module fb5\r\n",
                               "fb: drawn\r\n", "fb: gcn-vifb interrupts in one second: ",
                               "fb: modes U:640x448i-60\r\nU:320x224i-60\r\n", "fb: mode U:320x224i-60\r\n",
                               "gcn-vifb c002000.vi: AVE-RVL support unloaded\r\n", "fb: ",
                               " passed, 0 failed\r\n", "Attempted to kill init! exitcode=0x00000000"});
    EXPECT_TRUE(lines_in_order(r.out, lines)) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;

    // The encoder set-up of the probe and again of the mode setting: NTSC 480i, composite.
    std::string after_probe = r.err.substr(r.err.find("wiisim: ave: 6e: 00\n") + 1);
    for (const std::string &part : {r.err, after_probe}) {
        EXPECT_TRUE(lines_in_order(part, {"wiisim: ave: 6a: 01\n", "wiisim: ave: 01: 00\n", "wiisim: ave: 00: 00\n",
                                          "wiisim: ave: 03: 01\n", "wiisim: ave: 6e: 00\n"}))
            << part;
    }
    EXPECT_FALSE(has(r.err, "wiisim: ave: 62:")) << r.err;

    // The VI as programmed: 640 pixels by 2 x 224 active lines.
    EXPECT_TRUE(has(r.err, "wiisim: screenshot " + shot + ": 640x448 at")) << r.err;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, shot.c_str())) << img.message;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << img.message;
    ASSERT_EQ(img.width, 640u);
    ASSERT_EQ(img.height, 448u);
    // Bands of 64 lines: white, red, blue, green and black by write(), red through the
    // mapping, and the cleared rest; each as the retrace's XFB word for its pixel pair.
    const uint32_t words[] = {0xeb80eb80, 0x5c545cf0, 0x2df02d6b, 0xa52ba515, 0x00800080, 0x5c545cf0, 0x00800080};
    unsigned wrong = 0;
    for (unsigned y = 0; y < 448; y++) {
        rgb want = bt601(words[y / 64]);
        for (unsigned x = 0; x < 640; x++) {
            const uint8_t *p = &px[(size_t(y) * 640 + x) * 3];
            rgb got{p[0], p[1], p[2]};
            if (!(got == want) && wrong++ < 5)
                ADD_FAILURE() << x << "," << y << ": " << got << " not " << want;
        }
    }
    EXPECT_EQ(wrong, 0u);
    unlink(shot.c_str());
}
