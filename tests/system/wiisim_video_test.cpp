// wiisim's video interface and audio/video encoder with guests: the bare-metal program sets NTSC
// 480i with colour bars and counts retrace interrupts while a screenshot, read back with libpng,
// shows the bars and the interlace; it reads the encoder's register 0x01 over the GPIO lines;
// the kernel image boots with a screenshot to the same end as without, its picture the boot
// loader's black; bad video options and a screenshot that cannot be written end the run with a
// message and the error status.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <png.h>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

struct png_file {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    struct px {
        uint8_t r, g, b;
        bool operator==(const px &o) const { return r == o.r && g == o.g && b == o.b; }
    };
    px at(unsigned x, unsigned y) const
    {
        const uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};
std::ostream &operator<<(std::ostream &o, const png_file::px &c) { return o << int(c.r) << "," << int(c.g) << "," << int(c.b); }

// The file as libpng reads it, as 8-bit RGB.
png_file read_png(const std::string &path)
{
    png_file f;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        ADD_FAILURE() << path << ": " << img.message;
        return f;
    }
    EXPECT_EQ(img.format & PNG_FORMAT_FLAG_ALPHA, 0u) << "RGB without alpha";
    img.format = PNG_FORMAT_RGB;
    f.rgb.resize(PNG_IMAGE_SIZE(img));
    EXPECT_TRUE(png_image_finish_read(&img, nullptr, f.rgb.data(), 0, nullptr)) << img.message;
    f.width = img.width;
    f.height = img.height;
    return f;
}

uint32_t value_after(const std::string &out, const std::string &label)
{
    size_t at = out.find(label + " 0x");
    EXPECT_NE(at, std::string::npos) << label << "\n" << out;
    return at == std::string::npos ? 0 : uint32_t(strtoul(out.c_str() + at + label.size() + 1, nullptr, 16));
}

result video_program(const std::string &shot)
{
    return run_image(BAREMETAL_ELF, {"--cmdline", "video", "--max-instructions", "400000000", "--screenshot",
                                     "200ms:" + shot});
}

} // namespace

TEST(wiisim_video, bare_metal_colour_bars_retraces_and_a_screenshot_of_the_interlace)
{
    std::string shot = temp_path("video-bars");
    result r = video_program(shot);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"baremetal: video: display configuration 0x00000001\r\n",
                                       "baremetal: video: vertical timing 0x00000e06\r\n",
                                       "baremetal: video: retrace interrupts 0x00000007\r\n",
                                       "baremetal: video: field-start interrupts ",
                                       "baremetal: video: six fields in time-base ticks ",
                                       "baremetal: video: done\r\n", "baremetal: halting\r\n"}));
    // Six NTSC fields are three frames of 525 lines of 3861 ticks; the handler runs the same
    // few instructions after each interrupt.
    EXPECT_NEAR(double(value_after(r.out, "baremetal: video: six fields in time-base ticks")), 3 * 525 * 3861.0, 50);
    uint32_t starts = value_after(r.out, "baremetal: video: field-start interrupts");
    EXPECT_GE(starts, 6u);
    EXPECT_LE(starts, 7u);
    EXPECT_TRUE(has(r.err, "wiisim: screenshot " + shot + ": 640x448 at 12150000 time-base ticks\n")) << r.err;

    png_file p = read_png(shot);
    ASSERT_EQ(p.width, 640u);
    ASSERT_EQ(p.height, 448u);
    // Bars of 128 pixels: white, red, green, blue, black, as BT.601 gives them for the pairs
    // 0xeb80eb80, 0x5c545cf0, 0xa52ba515, 0x2df02d6b, 0x10801080.
    const png_file::px bars[] = {{255, 255, 255}, {255, 15, 0}, {2, 255, 2}, {0, 7, 255}, {0, 0, 0}};
    for (unsigned y : {0u, 1u, 200u, 399u})
        for (unsigned i = 0; i < 5; i++)
            for (unsigned x : {i * 128, i * 128 + 64, i * 128 + 127})
                EXPECT_EQ(p.at(x, y), bars[i]) << x << "," << y;
    // The stripes: even frame lines come from the top field, odd ones from the bottom field.
    for (unsigned y = 400; y < 448; y++)
        for (unsigned x : {0u, 320u, 639u})
            EXPECT_EQ(p.at(x, y), y % 2 ? bars[4] : bars[0]) << x << "," << y;
    unlink(shot.c_str());
}

TEST(wiisim_video, two_runs_are_identical_to_the_pixel)
{
    std::string a = temp_path("video-a"), b = temp_path("video-b");
    result x = video_program(a), y = video_program(b);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.out, y.out);
    EXPECT_NE(end_line(x.err), "");
    EXPECT_EQ(end_line(x.err), end_line(y.err));
    EXPECT_EQ(slurp(a), slurp(b));
    unlink(a.c_str());
    unlink(b.c_str());
}

TEST(wiisim_video, bare_metal_reads_the_encoders_register_over_the_gpio_lines)
{
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{}, "baremetal: ave: register 0x01 0x00000000\r\n"},
        {{"--tv", "pal"}, "baremetal: ave: register 0x01 0x00000002\r\n"},
        {{"--tv", "pal", "--ave-fault", "nak"}, "baremetal: ave: no acknowledge\r\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"--cmdline", "ave", "--trace-ave"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        result r = run_image(BAREMETAL_ELF, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(lines_in_order(r.out, {"baremetal: ave: lines 0x0000c000\r\n", c.says, "baremetal: halting\r\n"}))
            << c.says;
        // The register number written before the repeated start, when the encoder took it.
        EXPECT_EQ(has(r.err, "wiisim: ave: 01:\n"), c.says.find("register") != std::string::npos) << r.err;
    }
}

TEST(wiisim_video, the_kernel_boots_with_a_screenshot_to_the_same_end_and_a_black_picture)
{
    std::string shot = temp_path("video-kernel");
    std::vector<std::string> args = {"--cmdline", "panic=-1", "--max-instructions", "1500000000"};
    result without = boot(args);
    args.insert(args.end(), {"--screenshot", "20ms:" + shot}); // before the panic restarts it
    result with = boot(args);
    EXPECT_EQ(with.status, without.status) << with.err;
    EXPECT_EQ(with.out, without.out);
    EXPECT_NE(end_line(with.err), "");
    EXPECT_EQ(end_line(with.err), end_line(without.err));
    EXPECT_TRUE(has(with.err, "wiisim: screenshot " + shot + ": 640x448 at")) << with.err;
    png_file p = read_png(shot);
    ASSERT_EQ(p.width, 640u);
    ASSERT_EQ(p.height, 448u);
    EXPECT_EQ(p.rgb, std::vector<uint8_t>(640 * 448 * 3, 0)) << "the boot loader's black";
    unlink(shot.c_str());
}

TEST(wiisim_video, bad_video_input_gives_a_message_and_the_error_status)
{
    std::string events = temp_path("video-events");
    FILE *f = fopen(events.c_str(), "w");
    fputs("1ms video-cable component\n2ms video-cable scart\n", f);
    fclose(f);
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--screenshot", "10ms"}, "wiisim: option --screenshot: not TIME:FILE: \"10ms\""},
        {{"--screenshot", "later:x.png"}, "wiisim: option --screenshot: not a virtual time: \"later:x.png\""},
        {{"--tv", "secam"}, "wiisim: option --tv: not ntsc or pal: \"secam\""},
        {{"--ave-fault", "stuck"}, "wiisim: option --ave-fault: not nak or sda-low: \"stuck\""},
        {{"--events", events}, "wiisim: " + events + ":2: video-cable takes component or composite, not \"scart\""},
    };
    for (auto &c : cases) {
        result r = run_image(BAREMETAL_ELF, c.args);
        EXPECT_EQ(r.status, 1) << c.says << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << c.says << "\n" << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A screenshot that cannot be written ends the run at its time.
    result r = run_image(BAREMETAL_ELF, {"--screenshot", "0:/nonexistent/dir/shot.png"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "wiisim: --screenshot: /nonexistent/dir/shot.png: No such file or directory\n")) << r.err;
    EXPECT_EQ(end_line(r.err).rfind("wiisim: error after ", 0), 0u) << r.err;
    EXPECT_FALSE(has(r.out, "baremetal: halting")) << r.out;
    unlink(events.c_str());
}
