// The video interface through the machine's bus at the table's window: the register values the
// framebuffer driver writes for NTSC 480i, the boot loader's state for each standard, the
// access widths, the raster's fields and display interrupts on virtual time, and the picture a
// screenshot takes from the external framebuffer, down to the PNG file read back with libpng.
// Expected figures are the driver's register values, the raster's line lengths and field sizes,
// and colours worked out by hand from ITU-R BT.601's conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <png.h>

#include "sim/machine/machine.h"
#include "sim/machine/screenshot.h"

using namespace sim;

namespace {

using V = video_interface;
constexpr uint32_t DI1 = V::reg_di0 + 4;
constexpr unsigned vi_line = window("vi").irq;

struct vi_board {
    char *log_buf = nullptr;
    size_t log_len = 0;
    FILE *log = open_memstream(&log_buf, &log_len);
    machine m;

    static machine_config config(V::tv_standard tv, bool cable, FILE *log)
    {
        machine_config c;
        c.gecko_out = [](uint8_t) {};
        c.tv = tv;
        c.component_cable = cable;
        c.log = log;
        return c;
    }
    explicit vi_board(V::tv_standard tv = V::tv_standard::ntsc, bool cable = false) : m(config(tv, cable, log)) {}
    ~vi_board()
    {
        fclose(log);
        free(log_buf);
    }

    uint32_t rd(uint32_t off, unsigned width)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m.mmio_read(window("vi").base + off, width, v));
        return v;
    }
    void wr(uint32_t off, uint32_t v, unsigned width) { EXPECT_TRUE(m.mmio_write(window("vi").base + off, width, v)); }
    bool line8() { return (m.flipper().cause() >> vi_line) & 1; }
    uint32_t xfb_word(uint32_t off)
    {
        uint8_t b[4];
        EXPECT_TRUE(m.copy_out(xfb_base + off, b, 4));
        return uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    }
    void put_words(uint32_t pa, const std::vector<uint32_t> &words)
    {
        for (size_t i = 0; i < words.size(); i++) {
            uint8_t b[4] = {uint8_t(words[i] >> 24), uint8_t(words[i] >> 16), uint8_t(words[i] >> 8), uint8_t(words[i])};
            ASSERT_TRUE(m.copy_in(pa + uint32_t(4 * i), b, 4));
        }
    }
};

// NTSC 480i at 640 x 448, as the framebuffer driver programs it (display interrupt 1 is the
// retrace at line 233, count 430).
struct reg_value {
    uint32_t offset;
    unsigned width;
    uint32_t value;
};
const reg_value ntsc_480i[] = {
    {V::reg_vtr, 2, 0x0e06},        {V::reg_dcr, 2, 0x0001},        {V::reg_htr0, 4, 0x476901ad},
    {V::reg_htr1, 4, 0x02e850c0},   {V::reg_vto, 4, 0x00130028},    {V::reg_vte, 4, 0x00120029},
    {V::reg_bboi, 4, 0x410c410c},   {V::reg_bbei, 4, 0x40ed40ed},   {V::reg_top_right, 4, 0},
    {V::reg_bottom_right, 4, 0},    {V::reg_picture, 2, 0x2850},    {V::reg_scale, 2, 0x100},
    {0x4c, 4, 0x1ae771f0},          {0x50, 4, 0x0db4a574},          {0x54, 4, 0x00c1188e},
    {0x58, 4, 0xc4c0cbe2},          {0x5c, 4, 0xfcecdecf},          {0x60, 4, 0x13130f08},
    {0x64, 4, 0x00080c0f},          {0x68, 4, 0x00ff0000},          {V::reg_clock, 2, 0},
    {0x72, 2, 0},                   {0x74, 2, 0},                   {0x76, 2, 0xff},
    {0x78, 4, 0x00ff00ff},          {0x7c, 4, 0x00ff00ff},          {DI1, 4, 0x90e901ae},
    {V::reg_di0, 4, 0x90010001},
};

// Advances virtual time by `ticks`, event by event, calling `at` after each event.
template <typename F>
void run_for(machine &m, uint64_t ticks, F at)
{
    uint64_t until = m.clock().now() + ticks;
    while (m.clock().next_due() < until) {
        m.clock().advance_to(m.clock().next_due());
        at();
    }
    m.clock().advance_to(until);
}

} // namespace

TEST(vi_registers, the_drivers_ntsc_480i_values_read_back_at_their_widths)
{
    vi_board b;
    for (const reg_value &r : ntsc_480i)
        b.wr(r.offset, r.value, r.width);
    for (const reg_value &r : ntsc_480i) {
        SCOPED_TRACE(r.offset);
        // A display interrupt's status is only ever cleared by a write: it reads 0 until it fires.
        uint32_t want = r.offset >= V::reg_di0 && r.offset < V::reg_di0 + 16 ? r.value & ~V::di_status : r.value;
        EXPECT_EQ(b.rd(r.offset, r.width), want);
    }
    // An aligned pair of 16-bit registers reads and writes as one word.
    EXPECT_EQ(b.rd(V::reg_vtr, 4), 0x0e060001u);
    b.wr(V::reg_picture, 0x28500100, 4);
    EXPECT_EQ(b.rd(V::reg_picture, 2), 0x2850u);
    EXPECT_EQ(b.rd(V::reg_scale, 2), 0x0100u);
}

TEST(vi_registers, the_boot_loaders_state_follows_the_tv_standard_and_the_cable)
{
    const struct {
        V::tv_standard tv;
        bool cable;
        uint16_t dcr, vtr;
    } cases[] = {
        {V::tv_standard::ntsc, false, 0x0001, 0x0e06},
        {V::tv_standard::pal, true, 0x0101, 0x11f5}, // 287 active lines, equalisation 5
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.dcr);
        vi_board b(c.tv, c.cable);
        EXPECT_EQ(b.rd(V::reg_dcr, 2), c.dcr);
        EXPECT_EQ(b.rd(V::reg_vtr, 2), c.vtr);
        EXPECT_EQ(b.rd(V::reg_picture, 2), 0x2850u) << "640 pixels, a field line every two frame lines";
        EXPECT_EQ(b.rd(V::reg_cable, 2), c.cable ? 1u : 0u);
        // Both fields in the XFB: the top one at its start, the bottom one a frame line (640
        // pixels of 2 bytes) in.
        EXPECT_EQ(b.rd(V::reg_top_base, 4), 0x10000000u | xfb_base >> 5);
        EXPECT_EQ(b.rd(V::reg_bottom_base, 4), 0x10000000u | (xfb_base + 1280) >> 5);
        for (uint32_t i = 0; i < 4; i++)
            EXPECT_EQ(b.rd(V::reg_di0 + 4 * i, 4), 0u) << "display interrupt " << i;
        // The whole XFB is black.
        for (uint32_t off : {0u, 4u, xfb_size / 2, xfb_size - 4})
            EXPECT_EQ(b.xfb_word(off), 0x10801080u) << off;
        EXPECT_EQ(b.m.clock().next_due(), UINT64_MAX) << "no display interrupt enabled, no clock event";
    }
}

TEST(vi_registers, the_reset_pulse_keeps_the_display_configuration)
{
    for (V::tv_standard tv : {V::tv_standard::ntsc, V::tv_standard::pal}) {
        vi_board b(tv);
        uint32_t dcr = b.rd(V::reg_dcr, 2);
        b.wr(V::reg_dcr, dcr | V::dcr_reset, 2);
        EXPECT_EQ(b.rd(V::reg_dcr, 2), dcr | V::dcr_reset);
        EXPECT_FALSE(b.m.vi().where().running) << "held in reset";
        b.wr(V::reg_dcr, b.rd(V::reg_dcr, 2) & ~uint32_t(V::dcr_reset), 2);
        EXPECT_EQ(b.rd(V::reg_dcr, 2), dcr);
        EXPECT_TRUE(b.m.vi().where().running);
        EXPECT_EQ(b.rd(V::reg_vtr, 2), tv == V::tv_standard::pal ? 0x11f5u : 0x0e06u) << "the timings stay";
    }
}

TEST(vi_registers, other_widths_and_read_only_registers_are_open_bus)
{
    vi_board b;
    testing::internal::CaptureStderr();
    const struct {
        uint32_t offset;
        unsigned width;
    } refused[] = {
        {V::reg_dcr, 1},  {V::reg_htr0, 2}, {V::reg_htr0 + 2, 2}, {V::reg_dcr, 4}, // 0x02: not a pair's start
        {0x70, 4},        {0x40, 4},        {0x80, 2},            {0x71, 1},
    };
    for (auto &r : refused) {
        SCOPED_TRACE(r.offset);
        EXPECT_EQ(b.rd(r.offset, r.width), r.width == 4 ? 0xffffffffu : (1u << (8 * r.width)) - 1);
        b.wr(r.offset, 0, r.width);
    }
    EXPECT_EQ(b.rd(V::reg_htr0, 4), 0x476901adu) << "refused writes change nothing";
    EXPECT_EQ(b.rd(V::reg_dcr, 2), 1u);
    // The cable bit and the raster position are read only.
    b.wr(V::reg_cable, 1, 2);
    b.wr(V::reg_clock, 0x00010001, 4);
    EXPECT_EQ(b.rd(V::reg_cable, 2), 0u);
    EXPECT_EQ(b.rd(V::reg_clock, 2), 1u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("wiisim: vi: unhandled"), std::string::npos) << err;
    b.m.vi().set_component_cable(true);
    EXPECT_EQ(b.rd(V::reg_cable, 2), 1u);
}

// The raster as a table: for each mode, the display interrupts the driver enables count the
// fields of a virtual second, the retrace sits 232 lines and 429/858 of a line after the field
// start, the status holds the line until written back with bit 31 clear, and 0x2c/0x2e read
// the line and count the retrace interrupt names.
TEST(vi_raster, fields_interrupts_and_position_per_mode)
{
    const uint64_t second = cpu_table.timebase_frequency;
    const struct {
        const char *name;
        V::tv_standard tv;
        uint16_t dcr;
        double line_ticks;
        unsigned lines[2]; // per field; one field a frame when progressive
        double rate;       // fields a second
    } modes[] = {
        {"NTSC 480i", V::tv_standard::ntsc, 0x0001, 3861, {263, 262}, 59.94},
        {"PAL 576i", V::tv_standard::pal, 0x0101, 3888, {313, 312}, 50},
        {"NTSC 480p", V::tv_standard::ntsc, 0x0005, 3861 / 2.0, {525, 0}, 59.94},
    };
    for (auto &mode : modes) {
        SCOPED_TRACE(mode.name);
        vi_board b(mode.tv);
        b.wr(V::reg_dcr, mode.dcr, 2);
        uint64_t start = b.m.clock().now();
        b.wr(V::reg_htr0, 0x476901ad, 4); // half-line width 429: 858 counts a line
        b.wr(DI1, 0x90e901ae, 4);
        b.wr(V::reg_di0, 0x90010001, 4);
        // The field starts of a second, from the mode's line and field lengths.
        unsigned fields = 0;
        for (double t = 0; t < double(second); fields++)
            t += mode.lines[mode.lines[1] ? fields % 2 : 0] * mode.line_ticks;
        EXPECT_NEAR(double(fields), mode.rate, 0.1);
        std::vector<uint64_t> field_starts, retraces;
        bool checked_ack = false;
        run_for(b.m, second, [&] {
            for (uint32_t di : {V::reg_di0, DI1}) {
                uint32_t v = b.rd(di, 4);
                if (!(v & V::di_status))
                    continue;
                EXPECT_TRUE(b.line8());
                (di == V::reg_di0 ? field_starts : retraces).push_back(b.m.clock().now() - start);
                if (di == DI1 && retraces.size() == 1) {
                    EXPECT_EQ(b.rd(V::reg_line, 2), 233u);
                    EXPECT_EQ(b.rd(V::reg_count, 2), 430u);
                }
                if (!checked_ack) { // bit 31 written as 1 leaves the status, as 0 clears it
                    b.wr(di, v, 4);
                    EXPECT_TRUE(b.rd(di, 4) & V::di_status);
                    checked_ack = true;
                }
                b.wr(di, v & ~V::di_status, 4);
                EXPECT_FALSE(b.rd(di, 4) & V::di_status);
            }
            b.m.flipper().write(flipper_pic::reg_cause, 4, 1u << vi_line);
            EXPECT_FALSE(b.line8()) << "both acknowledged, the line is down";
        });
        EXPECT_EQ(field_starts.size(), fields);
        EXPECT_EQ(retraces.size(), fields);
        ASSERT_FALSE(field_starts.empty());
        EXPECT_EQ(field_starts[0], 0u) << "the first field starts when the raster does";
        // 232 lines and half a line (429 of 858 counts) after each field's start.
        double want = (232 + 429.0 / 858) * mode.line_ticks;
        for (size_t i = 0; i < std::min(field_starts.size(), retraces.size()); i++)
            EXPECT_NEAR(double(retraces[i] - field_starts[i]), want, 1.0) << i;
        double frame = (mode.lines[0] + mode.lines[1]) * mode.line_ticks;
        if (field_starts.size() > 2)
            EXPECT_NEAR(double(field_starts[2] - field_starts[0]), mode.lines[1] ? frame : 2 * frame, 1.0);
    }
}

TEST(vi_raster, misprogrammed_interrupts_never_fire)
{
    const struct {
        const char *what;
        uint32_t htr0, di;
    } cases[] = {
        {"line 0", 0x476901ad, 0x10000001},
        {"a line past both fields", 0x476901ad, 0x10000000 | 264 << 16 | 1},
        {"count 0", 0x476901ad, 0x10010000},
        {"a count past the line", 0x476901ad, 0x10010000 | 859},
        {"half-line width 0", 0x47690000, 0x10010001},
        {"not enabled", 0x476901ad, 0x00010001},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        vi_board b;
        b.wr(V::reg_htr0, c.htr0, 4);
        b.wr(V::reg_di0, c.di, 4);
        EXPECT_EQ(b.m.clock().next_due(), UINT64_MAX) << "no clock event";
        b.m.clock().advance(cpu_table.timebase_frequency / 10);
        EXPECT_FALSE(b.rd(V::reg_di0, 4) & V::di_status);
        EXPECT_FALSE(b.line8());
    }
    // Line 263 exists in the first NTSC field only: 30 times a second.
    vi_board b;
    b.wr(V::reg_di0, 0x10000000 | 263 << 16 | 1, 4);
    unsigned fired = 0;
    run_for(b.m, cpu_table.timebase_frequency, [&] {
        uint32_t v = b.rd(V::reg_di0, 4);
        if (v & V::di_status) {
            fired++;
            b.wr(V::reg_di0, v & ~V::di_status, 4);
        }
    });
    EXPECT_EQ(fired, 30u);
}

TEST(vi_raster, the_raster_stands_while_the_display_is_off_or_in_reset)
{
    vi_board b;
    b.wr(V::reg_di0, 0x10010001, 4);
    b.m.clock().advance(1000);
    EXPECT_TRUE(b.rd(V::reg_di0, 4) & V::di_status) << "the field started at power-on";
    b.wr(V::reg_di0, 0x10010001, 4);
    EXPECT_EQ(b.rd(V::reg_line, 2), 1u);
    EXPECT_EQ(b.rd(V::reg_count, 2), 1u + 1000 * 858 / 3861);
    for (uint16_t dcr : {uint16_t(0x0000), uint16_t(0x0003)}) {
        SCOPED_TRACE(dcr);
        b.wr(V::reg_dcr, dcr, 2);
        EXPECT_EQ(b.m.clock().next_due(), UINT64_MAX);
        b.m.clock().advance(cpu_table.timebase_frequency / 10);
        EXPECT_FALSE(b.rd(V::reg_di0, 4) & V::di_status);
        EXPECT_EQ(b.rd(V::reg_line, 2), 0u);
        // Running again, the raster starts at the first field: the interrupt of line 1, count 1
        // fires at once.
        b.wr(V::reg_dcr, 0x0001, 2);
        EXPECT_EQ(b.m.clock().next_due(), b.m.clock().now());
        b.m.clock().advance(0);
        EXPECT_TRUE(b.rd(V::reg_di0, 4) & V::di_status);
        b.wr(V::reg_di0, 0x10010001, 4);
    }
}

namespace {

struct rgb {
    uint8_t r, g, b;
    bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream &operator<<(std::ostream &o, const rgb &c) { return o << int(c.r) << "," << int(c.g) << "," << int(c.b); }

rgb pixel(const V::picture &p, unsigned x, unsigned y)
{
    const uint8_t *q = &p.rgb[(size_t(y) * p.width + x) * 3];
    return {q[0], q[1], q[2]};
}

// The converter's pairs: XFB words (Y0 Cb Y1 Cr) and their two pixels, from
// R = (298(Y-16) + 409(Cr-128) + 128) >> 8, G = (298(Y-16) - 100(Cb-128) - 208(Cr-128) + 128) >> 8,
// B = (298(Y-16) + 516(Cb-128) + 128) >> 8 by hand, clamped.
const struct {
    uint32_t word;
    rgb left, right;
} pairs[] = {
    {0xeb80eb80, {255, 255, 255}, {255, 255, 255}}, // white
    {0x5c545cf0, {255, 15, 0}, {255, 15, 0}},       // red: R 267 clamped, G 3880 >> 8, B 72 >> 8
    {0x2df02d6b, {0, 7, 255}, {0, 7, 255}},         // blue: R 181 >> 8, G 1938 >> 8, B 260 clamped
    {0xa52ba515, {2, 255, 2}, {2, 255, 2}},         // green: R 767 >> 8, G 294 clamped, B 670 >> 8
    {0x1080eb80, {0, 0, 0}, {255, 255, 255}},       // black, white
    {0x00800080, {0, 0, 0}, {0, 0, 0}},             // luma 0: -4640 >> 8 clamped
};

std::string temp_png()
{
    char name[] = "/tmp/wiisim-vi-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    return name;
}

} // namespace

TEST(vi_picture, the_converter_gives_bt601_colours)
{
    vi_board b;
    std::vector<uint32_t> words;
    for (auto &p : pairs)
        words.push_back(p.word);
    b.put_words(xfb_base, words);
    V::picture p = b.m.vi().shown();
    ASSERT_EQ(p.width, 640u);
    ASSERT_EQ(p.height, 448u);
    EXPECT_TRUE(p.notes.empty());
    for (size_t i = 0; i < std::size(pairs); i++) {
        EXPECT_EQ(pixel(p, unsigned(2 * i), 0), pairs[i].left) << std::hex << pairs[i].word;
        EXPECT_EQ(pixel(p, unsigned(2 * i + 1), 0), pairs[i].right) << std::hex << pairs[i].word;
    }
    EXPECT_EQ(pixel(p, 12, 0), (rgb{0, 0, 0})) << "the rest is the boot loader's black";
    EXPECT_EQ(pixel(p, 639, 447), (rgb{0, 0, 0}));

    // The PNG file, read back with libpng, holds the same picture.
    std::string path = temp_png();
    std::string err;
    ASSERT_TRUE(write_png(path, p, err)) << err;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
    EXPECT_EQ(img.width, 640u);
    EXPECT_EQ(img.height, 448u);
    EXPECT_EQ(img.format & PNG_FORMAT_FLAG_COLOR, unsigned(PNG_FORMAT_FLAG_COLOR));
    EXPECT_EQ(img.format & PNG_FORMAT_FLAG_ALPHA, 0u);
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr)) << img.message;
    EXPECT_EQ(back, p.rgb);
    unlink(path.c_str());
    // A file that cannot be made is an error with its reason.
    EXPECT_FALSE(write_png("/nonexistent/dir/shot.png", p, err));
    EXPECT_EQ(err, "/nonexistent/dir/shot.png: No such file or directory");
}

TEST(vi_picture, frame_lines_alternate_between_the_fields)
{
    vi_board b;
    // 32 pixels wide, 4 active lines a field, a field line every 96 bytes; the top field at
    // 0x00200000 with fine bits adding 4 bytes (one word), the bottom one given in bytes (bit 28
    // clear) at 0x00300000.
    const uint32_t top = 0x00200000, bottom = 0x00300000, stride = 96;
    b.wr(V::reg_picture, 2 << 8 | stride / 32, 2);
    b.wr(V::reg_vtr, 4 << 4 | 6, 2);
    b.wr(V::reg_top_base, 0x10000000 | 2 << 24 | top >> 5, 4);
    b.wr(V::reg_bottom_base, bottom, 4);
    EXPECT_EQ(V::field_address(b.rd(V::reg_top_base, 4), true), top + 4);
    EXPECT_EQ(V::field_address(0x10000000 | 2 << 24 | top >> 5, false), top) << "fine bits are the top base's";
    for (uint32_t k = 0; k < 4; k++) {
        b.put_words(top + 4 + k * stride, std::vector<uint32_t>(16, k % 2 ? pairs[1].word : pairs[0].word));
        b.put_words(bottom + k * stride, std::vector<uint32_t>(16, k % 2 ? pairs[3].word : pairs[2].word));
    }
    V::picture p = b.m.vi().shown();
    ASSERT_EQ(p.width, 32u);
    ASSERT_EQ(p.height, 8u);
    for (unsigned y = 0; y < 8; y++) {
        unsigned k = y / 2;
        rgb want = y % 2 ? (k % 2 ? pairs[3].left : pairs[2].left) : (k % 2 ? pairs[1].left : pairs[0].left);
        EXPECT_EQ(pixel(p, 0, y), want) << y;
        EXPECT_EQ(pixel(p, 31, y), want) << y;
    }
    // Progressive: every frame line from the top field, a field line each.
    b.wr(V::reg_dcr, 0x0005, 2);
    p = b.m.vi().shown();
    ASSERT_EQ(p.height, 4u);
    for (unsigned y = 0; y < 4; y++)
        EXPECT_EQ(pixel(p, 5, y), y % 2 ? pairs[1].left : pairs[0].left) << y;
}

TEST(vi_picture, a_picture_with_nothing_to_show_is_black_and_says_why)
{
    const struct {
        const char *what;
        reg_value reg;
        unsigned width, height;
        const char *note;
    } cases[] = {
        {"display off", {V::reg_dcr, 2, 0x0000}, 640, 448, "the display is off: black"},
        {"held in reset", {V::reg_dcr, 2, 0x0003}, 640, 448, "the display is held in reset: black"},
        {"no width", {V::reg_picture, 2, 0x0050}, 640, 480, "the picture has no size (0x448): black 640x480"},
        {"no lines", {V::reg_vtr, 2, 0x0006}, 640, 480, "the picture has no size (640x0): black 640x480"},
        {"top base outside RAM", {V::reg_top_base, 4, 0x10ffffff}, 640, 448,
         "frame line 0 at 0x1fffffe0 is outside RAM: black"},
        {"a bottom line across MEM1's end", {V::reg_bottom_base, 4, 0x10000000 | 0x017ffc00 >> 5}, 640, 448,
         "frame line 1 at 0x17ffc00 is outside RAM: black"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        vi_board b;
        b.put_words(xfb_base, std::vector<uint32_t>(320, pairs[0].word)); // frame line 0 white
        b.wr(c.reg.offset, c.reg.value, c.reg.width);
        V::picture p = b.m.vi().shown();
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        ASSERT_EQ(p.notes.size(), 1u);
        EXPECT_EQ(p.notes[0], c.note);
        EXPECT_EQ(pixel(p, 0, 1), (rgb{0, 0, 0}));
        EXPECT_EQ(pixel(p, 0, 0), c.reg.offset == V::reg_bottom_base ? (rgb{255, 255, 255}) : (rgb{0, 0, 0}));
    }
}
