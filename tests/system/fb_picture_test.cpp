// The picture on the screen stays the same pixel for pixel: the fixed picture program as /init
// (user/tests/fb_picture.cpp: coloured text through the framebuffer console and pseudo-random
// pixels through /dev/fb0) is shot and compared with the shot the kernel gave before the
// drawing and retrace code was made faster (tests/system/fixtures/fb_picture.png).
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include <png.h>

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
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) || img.width != W || img.height != H)
        return {};
    return px;
}

} // namespace

TEST(fb_picture, the_screenshot_is_the_recorded_one)
{
    std::vector<uint8_t> want = read_png(VOREL_FIXTURE_DIR "/fb_picture.png");
    ASSERT_EQ(want.size(), size_t(W * H * 3)) << "the recorded picture";
    std::string shot = temp_path("fb-picture");
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/fb_picture.cpio", "--cmdline",
                     "panic=-1 loglevel=1", "--max-instructions", "3000000000", "--screenshot", "900ms:" + shot});
    EXPECT_TRUE(lines_in_order(r.out, {"fb_picture: drawn, 20480 bytes of pixels\r\n", "fb_picture: done\r\n"}))
        << r.out;
    EXPECT_TRUE(has(r.err, "wiisim: screenshot " + shot + ": 640x448 at")) << r.err;
    std::vector<uint8_t> got = read_png(shot);
    unlink(shot.c_str());
    ASSERT_EQ(got.size(), size_t(W * H * 3)) << shot;
    unsigned wrong = 0, first = 0;
    for (unsigned i = 0; i < W * H; i++)
        if (memcmp(&got[i * 3], &want[i * 3], 3) && !wrong++)
            first = i;
    EXPECT_EQ(wrong, 0u) << "first difference at pixel " << first % W << "," << first / W << ": "
                         << int(got[first * 3]) << "," << int(got[first * 3 + 1]) << "," << int(got[first * 3 + 2])
                         << " not " << int(want[first * 3]) << "," << int(want[first * 3 + 1]) << ","
                         << int(want[first * 3 + 2]);
    // The picture is not a blank one: both its text rows and its pixel lines have colour.
    unsigned lit = 0;
    for (unsigned i = 0; i < W * H * 3; i++)
        lit += want[i] != 0;
    EXPECT_GT(lit, W * H / 2);
}
