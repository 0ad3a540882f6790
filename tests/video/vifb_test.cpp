// The video-interface framebuffer's pure parts and the framebuffer core on the booted kernel:
// the variable check and the VI register values for NTSC 480i and PAL 576i against the known
// register sets, the check's adjustments and refusals (the virtual-size product taken without
// wrapping), the boot options, the retrace's pixel-pair conversion and its interrupt cases on a
// register block in memory; the core's mode-change, pan, blank and registration rules and the
// colour-map copies with a small test driver.
#include "tests/base/driver_core_env.h"
#include "tests/shared/printk_capture.h"

#include "drivers/video/fbdev/gcn-vifb.h"

#include <hosted/bus.h>
#include <sim/hw/device.h>
#include <vorel/io.h>

#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/slab.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vorel;
using namespace dcore_test;

namespace {

// The search covers the whole captured log, so a message left by an earlier case would also match;
// callers clear the log before the call they check.
bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

// A controller on the given mode row with the console's XFB size, its device a bare one.
struct vifb_fixture {
    // Members are initialised in declaration order, which matters here: the allocation needs dev,
    // and ctl is read out of the finished info.
    device *dev = new_device("vi", nullptr);
    fb_info *info = framebuffer_alloc(sizeof(vi_ctl), dev);
    vi_ctl *ctl = static_cast<vi_ctl *>(info->par);
    explicit vifb_fixture(unsigned row)
    {
        // No probe runs in these tests, so the fixture fills in by hand the fields that the check
        // and the conversion to register values work from.
        ctl->mode = &vi_tv_modes[row];
        ctl->dev = dev;
        ctl->info = info;
        // 0x168000 is 1474560 bytes. One 640x448 frame at 16 bits takes 573440, so two fit, while
        // the 640x1200 virtual size tried below needs 1536000 and does not.
        info->fix.smem_len = 0x168000;
        info->var.bits_per_pixel = 16;
        info->var.xres = vi_tv_modes[row].width;
        info->var.yres = vi_tv_modes[row].height;
    }
    ~vifb_fixture()
    {
        // Released in the reverse order of construction, since info was allocated against dev.
        framebuffer_release(info);
        put_device(dev);
    }
};

} // namespace

TEST(vifb, timings_and_registers_of_ntsc_480i_and_pal_576i)
{
    run([] {
        {
            vifb_fixture f(0);
            // The check has to come first: besides adjusting var it fills ctl->timings, which the
            // next call turns into register values.
            ASSERT_EQ(vifb_check_var(&f.info->var, f.info), 0);
            vi_tv_regs r;
            vi_tv_register_values(f.ctl->mode, &f.ctl->timings, &f.info->var, &r);
            // 0x0e06 is 224 << 4 | 6, and 224 is half of the 448 visible lines, because an
            // interlaced field carries every second line.
            EXPECT_EQ(r.vtr, 0x0e06);
            EXPECT_EQ(r.htr0, 0x476901adu);
            EXPECT_EQ(r.htr1, 0x02e850c0u);
            EXPECT_EQ(r.vto, 0x00130028u);
            EXPECT_EQ(r.vte, 0x00120029u);
            EXPECT_EQ(r.bboi, 0x410c410cu);
            EXPECT_EQ(r.bbei, 0x40ed40edu);
            EXPECT_EQ(r.di1, 0x90e901aeu);
            EXPECT_EQ(r.hsw, 0x2850);
            EXPECT_EQ(r.dcr, 0x0001);
            // The pixel clock is a period in picoseconds: 10^12 / 13500000 Hz gives 74074 after
            // truncation.
            EXPECT_EQ(f.info->var.pixclock, 74074u);
            EXPECT_EQ(f.info->var.sync, u32(FB_SYNC_BROADCAST));
            EXPECT_EQ(f.info->var.vmode, u32(FB_VMODE_INTERLACED));
        }
        {
            vifb_fixture f(2);
            ASSERT_EQ(vifb_check_var(&f.info->var, f.info), 0);
            vi_tv_regs r;
            vi_tv_register_values(f.ctl->mode, &f.ctl->timings, &f.info->var, &r);
            EXPECT_EQ(f.ctl->timings.top_blank, 0u);
            // The same number shows up in vtr below: 0x11f5 is 287 << 4 | 5.
            EXPECT_EQ(f.ctl->timings.active_lines, 287);
            EXPECT_EQ(r.dcr, 0x0101);
            EXPECT_EQ(r.vtr, 0x11f5);
        }
    });
}

TEST(vifb, the_variable_check_adjusts_and_refuses)
{
    run([] {
        // Sizes are rounded up before they are compared with the limits. The width goes to a
        // multiple of 16 (600 becomes 608, 650 becomes 656 and then exceeds 640) and the height to
        // an even number (15 becomes 16 and passes the minimum, 14 stays and fails). A zero width
        // selects the mode's own 640.
        const struct {
            const char *what;
            // A plain function pointer is enough because the lambdas in the table capture nothing.
            void (*change)(fb_var_screeninfo &);
            int result;
            u32 xres, yres;   // after the check, when it passes
            const char *says; // nullptr: no message
        } cases[] = {
            {"yres 14", [](fb_var_screeninfo &v) { v.yres = 14; }, -EINVAL, 0, 0, "yres 14 < 16 is too small\n"},
            {"yres 15", [](fb_var_screeninfo &v) { v.yres = 15; }, 0, 640, 16, nullptr},
            {"yres 17", [](fb_var_screeninfo &v) { v.yres = 17; }, 0, 640, 18, nullptr},
            {"yres 450", [](fb_var_screeninfo &v) { v.yres = 450; }, -EINVAL, 0, 0, "yres 450 out of bounds\n"},
            {"xres 600", [](fb_var_screeninfo &v) { v.xres = 600; }, 0, 608, 448, nullptr},
            {"xres 0", [](fb_var_screeninfo &v) { v.xres = 0; }, 0, 640, 448, nullptr},
            {"xres 650", [](fb_var_screeninfo &v) { v.xres = 650; }, -EINVAL, 0, 0,
             "xres 650 (656) out of bounds (max 640)\n"},
            {"depth 24", [](fb_var_screeninfo &v) { v.bits_per_pixel = 24; }, -EINVAL, 0, 0, "unsupported depth 24\n"},
            {"offsets", [](fb_var_screeninfo &v) { v.yoffset = 1; }, -EINVAL, 0, 0,
             "Non-zero x/y offsets are not supported\n"},
            {"YUYV", [](fb_var_screeninfo &v) { v.grayscale = VI_FOURCC_YUYV; }, -EINVAL, 0, 0, nullptr},
            {"virtual past the buffer", [](fb_var_screeninfo &v) { v.yres_virtual = 1200; }, -EINVAL, 0, 0,
             "not enough memory for virtual resolution (640x1200x16)\n"},
            // 65536 x 65536 x 4 is 0 in 32 bits.
            {"virtual product wrapping",
             [](fb_var_screeninfo &v) {
                 v.bits_per_pixel = 32;
                 v.xres_virtual = 65536;
                 v.yres_virtual = 65536;
             },
             -EINVAL, 0, 0, "not enough memory for virtual resolution (65536x65536x32)\n"},
            {"32 bits", [](fb_var_screeninfo &v) { v.bits_per_pixel = 32; }, 0, 640, 448, nullptr},
        };
        for (auto &c : cases) {
            // A new controller for each case, because the check also writes to the controller and
            // one case's timings must not reach the next.
            vifb_fixture f(0);
            fb_var_screeninfo var = f.info->var;
            c.change(var);
            // Taken after the change and before the check, so that a refused request can be
            // compared with what was asked for.
            fb_var_screeninfo before = var;
            test_log::clear();
            EXPECT_EQ(vifb_check_var(&var, f.info), c.result) << c.what;
            if (c.result == 0) {
                EXPECT_EQ(var.xres, c.xres) << c.what;
                EXPECT_EQ(var.yres, c.yres) << c.what;
                // The cases that pass leave the virtual size alone, so this holds the check to
                // making it at least as large as the rounded visible size.
                EXPECT_GE(var.xres_virtual, var.xres) << c.what;
                EXPECT_GE(var.yres_virtual, var.yres) << c.what;
            }
            if (c.says)
                EXPECT_TRUE(logged(c.says)) << c.what << ": " << test_log::plain();
            // Only the YUYV case gets here, being refused without a message; the format it asked
            // for must still be in var afterwards.
            if (c.result && !c.says)
                EXPECT_EQ(var.grayscale, before.grayscale) << c.what;
        }
        vifb_fixture f(0);
        fb_var_screeninfo var = f.info->var;
        // At 32 bits the check also describes the channels: red starts at bit 16 and the eight
        // transparency bits fill the top byte.
        var.bits_per_pixel = 32;
        ASSERT_EQ(vifb_check_var(&var, f.info), 0);
        EXPECT_EQ(var.red.offset, 16u);
        EXPECT_EQ(var.transp.offset, 24u);
        EXPECT_EQ(var.transp.length, 8u);
    });
}

TEST(vifb, boot_options)
{
    run([] {
        // The numbers are positions in the option lists, 0 meaning not set. A forced 50Hz is
        // dropped, with a message, when NTSC or progressive scan was chosen before it. The tv
        // names match by prefix, so "tv=PALX" counts as PAL while "tv=NTS" is too short to match.
        // Empty and unknown entries are passed over without stopping the parse.
        const struct {
            const char *options;
            int scan, refresh, tv;
            bool ypan, ignoring;
        } cases[] = {
            {"tv=NTSC,50Hz", 0, 0, 1, true, true},
            {"progressive,50Hz", 2, 0, 0, true, true},
            {"50Hz", 0, 1, 0, true, false},
            {"redraw,,interlaced,60Hz,tv=PALX,bogus", 1, 2, 2, false, false},
            {"tv=NTS", 0, 0, 0, true, false},
        };
        for (auto &c : cases) {
            // The options live in globals that vifb_setup changes only for the words it finds, so
            // without this reset one case's settings would carry into the next.
            vifb_scan_option = vifb_refresh_option = vifb_tv_option = 0;
            vifb_ypan = true;
            test_log::clear();
            // A writable copy leaves the table's string whole for the failure messages and the log
            // check below. The longest entry is 37 characters, well inside the 64 bytes.
            char buf[64];
            std::strcpy(buf, c.options);
            vifb_setup(buf);
            EXPECT_EQ(vifb_scan_option, c.scan) << c.options;
            EXPECT_EQ(vifb_refresh_option, c.refresh) << c.options;
            EXPECT_EQ(vifb_tv_option, c.tv) << c.options;
            EXPECT_EQ(vifb_ypan, c.ypan) << c.options;
            EXPECT_EQ(logged("gcn-vifb: ignoring forced 50Hz setting\n"), c.ignoring) << c.options;
            // The logged line must show the full string with its commas, as it was before any
            // splitting.
            EXPECT_TRUE(logged(std::string("gcn-vifb: options: ") + c.options)) << c.options;
        }
        // Put back the starting values, so tests that run later in the same process do not inherit
        // the last case.
        vifb_scan_option = vifb_refresh_option = vifb_tv_option = 0;
        vifb_ypan = true;
    });
}

TEST(vifb, retrace_pixel_pairs)
{
    // The high half of a pair is the left pixel, and a result holds luma, Cb, luma, Cr from the
    // top byte down. For 0x00010000 the left blue of 1 widens to 8 and averages to 4 over the
    // pair: Cb is 128 + 2 = 0x82, Cr rounds down to 127 = 0x7f, and both lumas stay at 16.
    const struct {
        u32 pair, xfb;
    } rgbp[] = {
        {0xffffffff, 0xeb80eb80}, {0xf800f800, 0x5c545cf0}, {0x001f001f, 0x2df02d6b}, {0x07e007e0, 0xa52ba515},
        {0x0000ffff, 0x1080eb80}, {0x00010000, 0x1082107f}, {0x00000000, 0x00800080},
    };
    for (auto &c : rgbp)
        EXPECT_EQ(vi_rgbp_pair(c.pair), c.xfb) << std::hex << c.pair;
    EXPECT_EQ(vi_rgb4_pair(0x00ffffff, 0x00ffffff), 0xeb80eb80u);
    // Red beside blue: the lumas are 92 (0x5c) and 45 (0x2d), and the averaged colour (127, 0,
    // 127) gives Cb 170 (0xaa) and Cr 181 (0xb5).
    EXPECT_EQ(vi_rgb4_pair(0x00ff0000, 0x000000ff), 0x5caa2db5u);
    EXPECT_EQ(vi_rgb4_pair(0, 0), 0x00800080u);
}

namespace {

// The retrace's word for a 5-6-5 pair, transcribed from the conversion's formulas: channels
// widened by repeating their top bits, luma per pixel limited to 235, the chroma of the pair's
// average (or of the pixel when both are the same) limited to 16..240, zero pairs 0x00800080.
u32 model_pair(u32 word)
{
    // This has to come before the formulas, which would give two black pixels a luma of 16 and so
    // 0x10801080.
    if (!word)
        return 0x00800080;
    auto channels = [](u32 p, int &r, int &g, int &b) {
        int r5 = int(p >> 11) & 31, g6 = int(p >> 5) & 63, b5 = int(p) & 31;
        // Repeating the top bits stretches the range to its full end: 31 becomes 248 | 7 = 255,
        // where a bare shift would stop at 248.
        r = r5 << 3 | r5 >> 2;
        g = g6 << 2 | g6 >> 4;
        b = b5 << 3 | b5 >> 2;
    };
    auto y_of = [](int r, int g, int b) {
        // The weights add up to 65535, just under 1.0 in 16-bit fixed point. White therefore gives
        // 254 + 16 = 270, which is why the upper limit is needed; no lower one is, as the sum is
        // never negative.
        int y = ((19595 * r + 38469 * g + 7471 * b) >> 16) + 16;
        return y > 235 ? 235 : y;
    };
    auto limit = [](int v) { return v < 16 ? 16 : v > 240 ? 240 : v; };
    int r0, g0, b0, r1, g1, b1;
    channels(word >> 16, r0, g0, b0);
    channels(word & 0xffff, r1, g1, b1);
    // Averaging a value with itself returns it unchanged, so this shortcut saves work without
    // altering the result.
    bool same = (word >> 16) == (word & 0xffff);
    int y0 = y_of(r0, g0, b0), y1 = same ? y0 : y_of(r1, g1, b1);
    int r = same ? r0 : (r0 + r1) >> 1, g = same ? g0 : (g0 + g1) >> 1, b = same ? b0 : (b0 + b1) >> 1;
    // The three weights nearly cancel (32768 - 27459 - 5308 = 1), so greys land on 128. The shift
    // of a negative sum rounds down, not towards zero: -21232 >> 16 is -1, giving 127.
    int cr = limit((((r << 15) - 27459 * g - 5308 * b) >> 16) + 128);
    int cb = limit((((b << 15) - 11075 * r - 21692 * g) >> 16) + 128);
    return u32(y0) << 24 | u32(cb) << 16 | u32(y1) << 8 | u32(cr);
}

// A fixed recurrence in wrapping 32-bit arithmetic, so a failing seed printed by the test
// reproduces the same frame on any host.
struct lcg {
    u32 x;
    u32 next() { return x = x * 1664525u + 1013904223u; }
};

} // namespace

// Frames of each kind, converted by the retrace's loop and by the model, every XFB word
// compared, and nothing written past the lines that fit.
TEST(vifb, retrace_conversion_of_random_frames_matches_the_formulas)
{
    struct frame_case {
        const char *name;
        u32 line_length, lines;
        unsigned long room; // bytes of both buffers
        int kind;           // 0 any words, 1 mostly black, 2 text in a few colours, 3 equal pairs
    };
    const frame_case cases[] = {
        {"640x448 any words", 1280, 448, 0x168000, 0},
        {"640x448 mostly black", 1280, 448, 0x168000, 1},
        {"640x448 text in a few colours", 1280, 448, 0x168000, 2},
        {"640x448 equal pairs", 1280, 448, 0x168000, 3},
        {"100 pixels a line, not a whole run", 200, 37, 0x168000, 1},
        {"an odd line length", 1282, 20, 0x168000, 0},
        {"more lines than fit", 1280, 448, 1280 * 10 + 100, 2},
        {"a line shorter than a word", 2, 8, 0x168000, 0},
    };
    const u32 colours[] = {0xad55, 0xffff, 0xa800, 0x57ea, 0x0015, 0x0540};
    for (u32 seed = 1; seed <= 3; seed++)
        for (const frame_case &c : cases) {
            // Lines are cut down to whole words and follow one another at that shortened distance,
            // in the source as well. The extra 64 bytes keep src from being empty when the stride
            // is 0.
            unsigned long stride = c.line_length & ~3u, bytes = stride * c.lines + 64;
            // The fill value marks words the conversion has not touched. xfb runs 32 words past
            // the frame's lines, so an overrun shows up as a changed marker rather than as stray
            // memory.
            std::vector<u32> src(bytes / 4), xfb(bytes / 4 + 16, 0x5a5a5a5a);
            lcg rng{seed * 7919u + c.line_length};
            for (size_t i = 0; i < src.size(); i++) {
                u32 v = rng.next();
                switch (c.kind) {
                case 0:
                    src[i] = v;
                    break;
                case 1:
                    // About 20 words in 256 get a colour, which leaves long black runs broken at
                    // irregular places.
                    src[i] = (v >> 24) < 20 ? rng.next() : 0;
                    break;
                case 2: {
                    // The background is black about eight times in nine. Bits 0 and 1 of v then
                    // choose foreground or background for the right and left pixel separately.
                    u32 fg = colours[(v >> 8) % 6], bg = (v >> 16) % 9 ? 0 : colours[(v >> 4) % 6];
                    src[i] = ((v & 1) ? fg : bg) << 16 | ((v & 2) ? fg : bg);
                    break;
                }
                default:
                    // Multiplying by 0x10001 copies the low half into the high half: 0x1234
                    // becomes 0x12341234.
                    src[i] = (v & 0xffff) * 0x10001u;
                    break;
                }
            }
            vi_convert_rgbp_lines(reinterpret_cast<const u8 *>(src.data()), xfb.data(), c.line_length, c.lines, c.room);
            // The expected line count is the smaller of the lines asked for and the whole lines
            // that fit. With a stride of 0 the divisor becomes 1, the first branch is taken, and
            // the unguarded division after the colon is not reached.
            unsigned long lines = c.lines < c.room / (stride ? stride : 1) ? c.lines : c.room / stride;
            unsigned long words = stride ? lines * stride / 4 : 0;
            size_t wrong = 0, first = 0;
            for (size_t i = 0; i < xfb.size(); i++) {
                u32 want = i < words ? model_pair(src[i]) : 0x5a5a5a5au;
                // The counter moves only on a mismatch, and its old value being zero singles out
                // the first one for the message.
                if (xfb[i] != want && !wrong++)
                    first = i;
            }
            // xfb is longer than src, so the first wrong word may have no source word; the index
            // is bounded before src is read for the message.
            EXPECT_EQ(wrong, 0u) << c.name << " seed " << seed << ": word " << first << " source " << std::hex
                                 << src[first < src.size() ? first : 0] << " gave " << xfb[first] << " not "
                                 << (first < words ? model_pair(src[first]) : 0x5a5a5a5au);
        }
}

namespace {

// A plain register file in the VI's window: what is written reads back.
struct register_file : sim::device {
    uint8_t bytes[0x100] = {};
    const char *name() const override { return "vi-registers"; }
    uint32_t read(uint32_t offset, unsigned width) override
    {
        // Bytes are joined with the lowest offset as the most significant, in the big-endian order
        // of the console, so narrow and wide accesses to a register agree.
        uint32_t v = 0;
        for (unsigned i = 0; i < width; i++)
            v = v << 8 | bytes[offset + i];
        return v;
    }
    void write(uint32_t offset, unsigned width, uint32_t value) override
    {
        // Fills from the last byte backwards: a 4-byte write of 0x90010001 ends with 0x90 in
        // bytes[offset], matching what read() expects.
        for (unsigned i = width; i--; value >>= 8)
            bytes[offset + i] = uint8_t(value);
    }
};

} // namespace

TEST(vifb, retrace_interrupt_cases)
{
    run([] {
        // Static, because a failed ASSERT returns from the lambda before the detach at its end,
        // and the bus would still refer to the device.
        static register_file regs;
        ASSERT_TRUE(hosted_attach_device(0x0c002000, 0x100, &regs));
        vifb_fixture f(0);
        f.ctl->regs = static_cast<u8 *>(ioremap(0x0c002000, 0x100));
        ASSERT_TRUE(f.ctl->regs);
        vifb_colorspace = 0; // nothing to convert: only the acknowledgements are seen
        // The top bit of each register is its pending flag. Both start out pending, to show that
        // one call of the handler deals with one cause.
        regs.write(VI_DI0, 4, 0x90010001);
        regs.write(VI_DI1, 4, 0x90e901ae);
        EXPECT_EQ(vi_irq_handler(0, f.info), IRQ_HANDLED);
        EXPECT_EQ(regs.read(VI_DI0, 4), 0x10010001u) << "field start acknowledged alone";
        EXPECT_EQ(regs.read(VI_DI1, 4), 0x90e901aeu) << "the retrace is left for its own entry";
        // The second call finds only the retrace pending, and the acknowledgement clears bit 31
        // while the position bits stay: 0x90e901ae becomes 0x10e901ae.
        EXPECT_EQ(vi_irq_handler(0, f.info), IRQ_HANDLED);
        EXPECT_EQ(regs.read(VI_DI1, 4), 0x10e901aeu);
        // With both flags clear the handler must disown the interrupt and leave the registers as
        // they were.
        EXPECT_EQ(vi_irq_handler(0, f.info), IRQ_NONE) << "neither pending";
        EXPECT_EQ(regs.read(VI_DI0, 4), 0x10010001u);
        EXPECT_EQ(regs.read(VI_DI1, 4), 0x10e901aeu);
        iounmap(f.ctl->regs);
        hosted_detach_devices();
    });
}

// The core with a small test driver.

namespace {

// The hooks record into one global because they are handed nothing but the fb_info. A test resets
// it with drv = {} before it relies on the counts; blank_level starts at -1 so that a call to the
// hook is noticeable.
struct test_driver {
    int check_calls = 0, set_par_calls = 0, blank_level = -1, destroyed = 0;
    bool shrink_virtual = false;
};
test_driver drv;

int td_check(fb_var_screeninfo *var, fb_info *)
{
    drv.check_calls++;
    // Imitates a driver that leaves the virtual width below the visible one: 64 becomes 56.
    if (drv.shrink_virtual)
        var->xres_virtual = var->xres - 8;
    return 0;
}
int td_set_par(fb_info *)
{
    drv.set_par_calls++;
    return 0;
}
int td_blank(int level, fb_info *)
{
    drv.blank_level = level;
    return 0;
}
int td_pan(fb_var_screeninfo *, fb_info *) { return 0; }
void td_destroy(fb_info *) { drv.destroyed++; }
int td_setcolreg(unsigned regno, unsigned, unsigned, unsigned, unsigned transp, fb_info *info)
{
    // The private area is 16 words long, as new_fb allocates it, and the remainder keeps the index
    // inside. Only the transparency is kept, which is what the colour-map test looks at.
    static_cast<u32 *>(info->par)[regno % 16] = transp;
    return 0;
}

constexpr fb_ops td_ops = {
    .fb_check_var = td_check,
    .fb_set_par = td_set_par,
    .fb_setcolreg = td_setcolreg,
    .fb_blank = td_blank,
    .fb_pan_display = td_pan,
    .fb_destroy = td_destroy,
};
// Without a blank hook, so that the blank state after registration can be compared with that of
// td_ops.
constexpr fb_ops td_ops_noblank = {.fb_check_var = td_check, .fb_set_par = td_set_par, .fb_destroy = td_destroy};

fb_info *new_fb(const fb_ops *ops = &td_ops)
{
    fb_info *info = framebuffer_alloc(16 * sizeof(u32), nullptr);
    info->fbops = ops;
    info->var.xres = info->var.xres_virtual = 64;
    info->var.yres = info->var.yres_virtual = 32;
    info->var.bits_per_pixel = 16;
    std::strcpy(info->fix.id, "testfb");
    // A step of 2 makes odd y offsets invalid, which the pan test depends on.
    info->fix.ypanstep = 2;
    return info;
}

void free_fb(fb_info *info)
{
    // td_destroy only counts, so dropping the last reference frees nothing and each record has to
    // be given back here. The count is forced to zero first, whatever references the test left on
    // it.
    refcount_set(&info->count, 0);
    framebuffer_release(info);
}

} // namespace

TEST(fbcore, mode_changes_pans_and_blanks)
{
    run([] {
        drv = {};
        fb_info *info = new_fb();
        fb_var_screeninfo var = info->var;
        EXPECT_EQ(fb_set_var(info, &var), 0);
        EXPECT_EQ(drv.check_calls, 0) << "an equal var without FORCE";
        var.xres = 7;
        EXPECT_EQ(fb_set_var(info, &var), -EINVAL);
        EXPECT_EQ(drv.check_calls, 0) << "xres 7 refused before the driver's check";
        // Start again from the current settings, as var still holds the refused width.
        var = info->var;
        var.activate = FB_ACTIVATE_TEST;
        var.xres = 48;
        EXPECT_EQ(fb_set_var(info, &var), 0);
        EXPECT_EQ(drv.check_calls, 1);
        EXPECT_EQ(drv.set_par_calls, 0);
        EXPECT_EQ(info->var.xres, 64u) << "a test changes nothing";
        drv.shrink_virtual = true;
        var = info->var;
        // var equals the current settings, and an equal var returns early as shown above; FORCE is
        // what makes the driver's check run at all.
        var.activate = FB_ACTIVATE_FORCE;
        test_log::clear();
        EXPECT_EQ(fb_set_var(info, &var), -EINVAL);
        EXPECT_TRUE(logged("WARNING: fbcon: Driver 'testfb' missed to adjust virtual screen size (56x32 vs. 64x32)"))
            << test_log::plain();
        drv.shrink_virtual = false;

        // Twice the visible 32 lines, so that a pan has somewhere to go.
        info->var.yres_virtual = 64;
        var = info->var;
        var.yoffset = 3;
        EXPECT_EQ(fb_pan_display(info, &var), -EINVAL) << "yoffset 3 with ypanstep 2";
        var.yoffset = 4;
        EXPECT_EQ(fb_pan_display(info, &var), 0);
        EXPECT_EQ(info->var.yoffset, 4u);
        // With a step of 0 the driver cannot pan, and offset 0 is the one position still accepted.
        info->fix.ypanstep = 0;
        EXPECT_EQ(fb_pan_display(info, &var), -EINVAL) << "no step, nonzero yoffset";
        var.yoffset = 0;
        EXPECT_EQ(fb_pan_display(info, &var), 0);

        // A level beyond the last one is brought down to the deepest, not refused.
        EXPECT_EQ(fb_blank(info, 9), 0);
        EXPECT_EQ(drv.blank_level, FB_BLANK_POWERDOWN);
        free_fb(info);
    });
}

TEST(fbcore, registrations_and_references)
{
    run([] {
        // Another test in the process may already have set up the class, and setting it up twice
        // is to be avoided.
        if (!fb_class)
            ASSERT_EQ(fbmem_init(), 0);
        drv = {};
        fb_info *with_blank = new_fb(), *without = new_fb(&td_ops_noblank);
        ASSERT_EQ(register_framebuffer(with_blank), 0);
        ASSERT_EQ(register_framebuffer(without), 0);
        EXPECT_EQ(with_blank->blank, FB_BLANK_POWERDOWN);
        EXPECT_EQ(without->blank, FB_BLANK_UNBLANK);
        ASSERT_TRUE(with_blank->dev) << "the class device fbN";
        EXPECT_STREQ(dev_name(with_blank->dev), ("fb" + std::to_string(with_blank->node)).c_str());
        // An opener's reference keeps the record past its unregistration.
        fb_info *held = get_fb_info(unsigned(without->node));
        ASSERT_EQ(held, without);
        // This drops the registration's reference, but held still counts, so the destroy hook must
        // wait for put_fb_info below.
        unregister_framebuffer(without);
        EXPECT_EQ(drv.destroyed, 0);
        put_fb_info(held);
        EXPECT_EQ(drv.destroyed, 1);
        // The lookup reports a number with no framebuffer as an error pointer, which a test
        // against null would miss.
        EXPECT_TRUE(IS_ERR(get_fb_info(40)));

        fb_info *many[FB_MAX] = {};
        // Starts at 1 for with_blank, which still holds a slot. FB_MAX - 1 more fit, so the last
        // element of many is the one refused and ends the loop.
        int registered = 1;
        for (auto &m : many) {
            m = new_fb();
            if (register_framebuffer(m) == 0)
                registered++;
            else
                break;
        }
        EXPECT_EQ(registered, FB_MAX);
        fb_info *extra = many[FB_MAX - 1];
        EXPECT_EQ(register_framebuffer(extra = new_fb()), -ENXIO);
        free_fb(extra);
        // The refused record is in many too but not in the table. Its node is tested before it is
        // used as an index, and the entry must be this very record.
        for (auto &m : many)
            if (m && m->node >= 0 && registered_fb[m->node] == m)
                unregister_framebuffer(m);
        unregister_framebuffer(with_blank);
        for (auto &m : many)
            if (m)
                free_fb(m);
        free_fb(with_blank);
        free_fb(without);
    });
}

TEST(fbcore, colour_maps)
{
    run([] {
        fb_cmap from{}, to{};
        ASSERT_EQ(fb_alloc_cmap(&from, 16, 0), 0);
        ASSERT_EQ(fb_alloc_cmap(&to, 16, 0), 0);
        for (u16 i = 0; i < 16; i++)
            from.red[i] = u16(100 + i);
        // Maps are matched by colour number, not by array position. to now covers 8 to 23 and from
        // covers 0 to 15, so 8 to 15 are copied and to.red[0] receives from.red[8], which is 108.
        to.start = 8;
        ASSERT_EQ(fb_copy_cmap(&from, &to), 0);
        for (unsigned i = 0; i < 8; i++)
            EXPECT_EQ(to.red[i], 108 + i) << i;
        EXPECT_EQ(to.red[8], 0x5555) << "beyond the overlap: the default map";
        // The destination now begins just after the source's last colour, 15, so there is no
        // overlap and the copy is refused.
        to.start = 16;
        EXPECT_EQ(fb_copy_cmap(&from, &to), -EINVAL);

        fb_info *info = new_fb();
        ASSERT_EQ(fb_alloc_cmap(&info->cmap, 16, 0), 0);
        auto *seen = static_cast<u32 *>(info->par);
        // The map goes to the driver's setcolreg entry by entry, and is also stored in info->cmap,
        // which is why that was allocated first.
        ASSERT_EQ(fb_set_cmap(&from, info), 0);
        for (unsigned i = 0; i < 16; i++)
            EXPECT_EQ(seen[i], 0xffffu) << "no transparency array: 0xffff";
        EXPECT_EQ(info->cmap.red[3], 103);
        // Must precede free_fb, after which info and the map pointers in it are gone.
        fb_dealloc_cmap(&info->cmap);
        fb_dealloc_cmap(&from);
        fb_dealloc_cmap(&to);
        free_fb(info);
    });
}
