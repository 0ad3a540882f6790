// The video-mode library: the built-in database, mode strings searched through it (exact,
// another refresh, best fit, the defaults, names of a caller's database), timings computed by
// the CVT formula with its reports and refusals, the check against the monitor's limits and the
// monitor routines.  The expected CVT timings are worked out by hand from the formula's steps;
// the database's rows given in full are compared field by field.
#include "tests/base/driver_core_env.h"
#include "tests/shared/printk_capture.h"

#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/list.h>
#include <vorel/slab.h>

#include <string>

using namespace vorel;
using namespace dcore_test;

namespace {

// Checks the mode database, the mode search, the CVT calculation and the monitor-limit checks by
// comparing results with fixed numbers. Searches go through a fixture holding a framebuffer and a
// screen description; its driver callback reads the acceptance rule from one shared object and
// writes back what it was asked. Building a fixture resets that object, so fixtures are used one
// after another, never nested. Log checks look for text in the whole captured output, which is why
// the log is cleared before a call whose messages matter.
bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

// A driver whose check accepts what accept allows, and records the activation it was shown.
struct mode_driver {
    // Null accepts every mode. It is a plain function pointer, so a test can pass a lambda only if
    // that lambda captures nothing.
    bool (*accept)(const fb_var_screeninfo *) = nullptr;
    // Overwritten by every check, so after a search it holds the activation of the last candidate
    // tried, not of the first.
    u32 activate_seen = 0;
    int checks = 0;
};
// Shared because the callback is reached through a constant operations table and ignores its
// fb_info argument, which leaves it no per-fixture state to use.
mode_driver mdrv;

int md_check(fb_var_screeninfo *var, fb_info *)
{
    mdrv.checks++;
    mdrv.activate_seen = var->activate;
    // The conditional operator binds more loosely than ||, so this reads as (no rule, or the rule
    // accepts) ? 0 : -EINVAL. The null test comes first and keeps an empty rule from being called.
    return !mdrv.accept || mdrv.accept(var) ? 0 : -EINVAL;
}
constexpr fb_ops md_ops = {.fb_check_var = md_check};

struct mode_fixture {
    fb_info *info = framebuffer_alloc(0, nullptr);
    fb_var_screeninfo var{};
    mode_fixture(bool (*accept)(const fb_var_screeninfo *) = nullptr)
    {
        // The full reset must come before the rule is stored. It also drops the rule and the
        // recorded activation of the previous fixture, so one test block cannot influence the
        // next.
        mdrv = {};
        mdrv.accept = accept;
        info->fbops = &md_ops;
    }
    ~mode_fixture() { framebuffer_release(info); }
    // Runs a search with no default mode and depth 0, so the fallback is the first row of the
    // searched database at 8 bits per pixel. A null db selects the built-in one. The result stays
    // in var, which is not cleared between calls on the same fixture.
    int find(const char *option, const fb_videomode *db = nullptr, unsigned dbsize = 0)
    {
        return fb_find_mode(&var, info, option, db, dbsize, nullptr, 0);
    }
};

// Compares only timings and sync; resolution, refresh and vmode are left to the caller. The checks
// are non-fatal, so one wrong row reports all its differing fields, but only the pixclock message
// names the mode.
void expect_timings(const fb_videomode &m, u32 pixclock, u32 left, u32 right, u32 upper, u32 lower, u32 hsync,
                    u32 vsync, u32 sync)
{
    EXPECT_EQ(m.pixclock, pixclock) << m.xres << "x" << m.yres;
    EXPECT_EQ(m.left_margin, left);
    EXPECT_EQ(m.right_margin, right);
    EXPECT_EQ(m.upper_margin, upper);
    EXPECT_EQ(m.lower_margin, lower);
    EXPECT_EQ(m.hsync_len, hsync);
    EXPECT_EQ(m.vsync_len, vsync);
    EXPECT_EQ(m.sync, sync);
}

} // namespace

TEST(modedb, the_database_of_standard_modes)
{
    // Must be fatal: the loops below index rows up to 60, and a shorter table would be read past
    // its end.
    ASSERT_EQ(modedb_size, 61u);
    struct row {
        unsigned index;
        u32 refresh, xres, yres, pixclock, left, right, upper, lower, hsync, vsync, sync, vmode;
    };
    // The columns fit together. Row 0 has 640+40+24+96 = 800 pixels by 400+39+9+2 = 450 lines, and
    // 39721 ps is about 25.18 MHz, which gives 69.9 Hz. Row 58 is interlaced: 864 by 625 at 13.5
    // MHz is 25 frames, hence 50 fields. Row 44 scans each line twice: 400 by 2 x 262 at 12.59 MHz
    // gives 60 Hz.
    const row rows[] = {
        {0, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0},
        {1, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0},
        {7, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0},
        {11, 60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0},
        {20, 61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, 0},
        {44, 60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, 2},
        {53, 60, 1920, 1080, 6734, 148, 88, 36, 4, 44, 5, 3, 0},
        {58, 50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, 1},
        {60, 60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        const fb_videomode &m = modedb[r.index];
        EXPECT_EQ(m.refresh, r.refresh) << r.index;
        EXPECT_EQ(m.xres, r.xres) << r.index;
        EXPECT_EQ(m.yres, r.yres) << r.index;
        EXPECT_EQ(m.vmode, r.vmode) << r.index;
        expect_timings(m, r.pixclock, r.left, r.right, r.upper, r.lower, r.hsync, r.vsync, r.sync);
    }
    // The order of resolutions and rates, and rows whose timings were computed: every row
    // scans at about its stated rate.
    const u32 order[][3] = {{640, 400, 70},   {640, 480, 60},   {800, 600, 56},   {1024, 768, 87},
                            {640, 400, 85},   {640, 480, 72},   {640, 480, 75},   {800, 600, 60},
                            {640, 480, 85},   {1152, 864, 89},  {800, 600, 72},   {1024, 768, 60},
                            {640, 480, 100},  {1152, 864, 60},  {800, 600, 85},   {1024, 768, 70},
                            {1280, 1024, 87}, {800, 600, 100},  {1024, 768, 76},  {1152, 864, 70},
                            {1280, 1024, 61}, {1400, 1050, 60}, {1400, 1050, 75}, {1400, 1050, 60},
                            {1024, 768, 85},  {1152, 864, 78},  {1280, 1024, 70}, {1600, 1200, 60},
                            {1152, 864, 84},  {1280, 1024, 74}, {1024, 768, 100}, {1280, 1024, 76},
                            {1600, 1200, 70}, {1152, 864, 100}, {1280, 1024, 85}, {1600, 1200, 75},
                            {1680, 1050, 60}, {1600, 1200, 85}, {1280, 1024, 100}, {1800, 1440, 64},
                            {1800, 1440, 70}, {512, 384, 78},   {512, 384, 85},   {320, 200, 70},
                            {320, 240, 60},   {320, 240, 72},   {400, 300, 56},   {400, 300, 60},
                            {400, 300, 72},   {480, 300, 56},   {480, 300, 60},   {480, 300, 63},
                            {480, 300, 72},   {1920, 1080, 60}, {1920, 1200, 60}, {1152, 768, 60},
                            {1366, 768, 60},  {1280, 800, 60},  {720, 576, 50},   {800, 520, 50},
                            {864, 480, 60}};
    // Position matters as much as content, because the searches tested further down fall back to
    // the first row and settle equal candidates by order. Inserting or moving a row changes their
    // results.
    for (unsigned i = 0; i < 61; i++) {
        const fb_videomode &m = modedb[i];
        EXPECT_EQ(m.xres, order[i][0]) << i;
        EXPECT_EQ(m.yres, order[i][1]) << i;
        EXPECT_EQ(m.refresh, order[i][2]) << i;
        EXPECT_EQ(m.flag, 0u) << i;
        EXPECT_EQ(m.name, nullptr) << i;
        // Its totals are 866 by 482, and 27777 ps is about 36 MHz, so the computed rate would be
        // about 86 Hz against the stated 60, far outside the tolerance.
        if (i == 60)
            continue; // the last row's totals are not those of a real scan
        fb_var_screeninfo var{};
        fb_videomode back;
        // The screen description carries timings but no refresh rate, so the way back has to
        // recompute the rate from the pixel clock and the totals. That makes the round trip a test
        // of the row's own numbers.
        fb_videomode_to_var(&var, &m);
        fb_var_to_videomode(&back, &var);
        // The tolerance absorbs integer rounding and rates stated only roughly. Converting to
        // double first keeps the difference of two unsigned values from wrapping.
        EXPECT_NEAR(double(back.refresh), double(m.refresh), 3.0) << i << ": " << m.xres << "x" << m.yres;
    }
    EXPECT_EQ(modedb[3].vmode, u32(FB_VMODE_INTERLACED));
    EXPECT_EQ(modedb[43].vmode, u32(FB_VMODE_DOUBLE));
    EXPECT_EQ(modedb[58].vmode, u32(FB_VMODE_INTERLACED));
}

TEST(modedb, cvt_timings_reports_and_refusals)
{
    run([] {
        // 1024x768 at 60 Hz: hperiod 2 x ((16666666 - 550000) / 1542) = 20902; 30 blanking lines
        // (vtotal 798); ideal blanking 23729 gives 318, 304 in 16s (htotal 1328); hsync 104;
        // 1328 x 1000000 / 20902 = 63534 kHz, 63500000 Hz, 15748 ps.
        fb_videomode m{};
        m.xres = 1024;
        m.yres = 768;
        m.refresh = 60;
        test_log::clear();
        ASSERT_EQ(fb_find_mode_cvt(&m, 0, 0), 0);
        // The name is built from the pixel count, 1024 x 768 = 786432 or .786 million, followed by
        // a mark for the 4:3 shape. The reduced-blanking name below has A for 16:10 and the suffix
        // -R.
        EXPECT_TRUE(logged("fbcvt: 1024x768@60: CVT Name - .786M3\n")) << test_log::plain();
        expect_timings(m, 15748, 152, 48, 23, 3, 104, 4, FB_SYNC_VERT_HIGH_ACT);
        EXPECT_EQ(m.refresh, 60u);

        // Reduced blanking, 1280x800: hperiod 2 x ((16666666 - 460000) / 1600) = 20258; 23
        // blanking lines (vtotal 823); htotal 1440; 60 x 823 x 1440 / 1000 = 71107 kHz, 71000000
        // Hz, 14084 ps; back porch 80, front 48, sync 32; vertical back 823 - 800 - 3 - 6 = 14.
        m = {};
        m.xres = 1280;
        m.yres = 800;
        m.refresh = 60;
        // Two input flags with different fates: broadcast must survive, while the vertical
        // polarity must be replaced, since reduced blanking is marked by positive horizontal and
        // negative vertical sync.
        m.sync = FB_SYNC_BROADCAST | FB_SYNC_VERT_HIGH_ACT;
        test_log::clear();
        ASSERT_EQ(fb_find_mode_cvt(&m, 0, 1), 0);
        EXPECT_TRUE(logged("fbcvt: 1280x800@60: CVT Name - 1.024MA-R\n")) << test_log::plain();
        expect_timings(m, 14084, 80, 48, 14, 3, 32, 6, FB_SYNC_BROADCAST | FB_SYNC_HOR_HIGH_ACT);

        // Interlaced 1920x1080 at 30 frames: fields at 60 Hz, 540 lines each.
        m = {};
        m.xres = 1920;
        m.yres = 1080;
        m.refresh = 30;
        m.vmode = FB_VMODE_INTERLACED;
        test_log::clear();
        ASSERT_EQ(fb_find_mode_cvt(&m, 0, 0), 0);
        // The call rewrites refresh in the caller's mode, from 30 to 60, so passing the same
        // structure in again would ask for a different mode. The log line still shows the
        // requested 30, and its pixel figure counts one field: 1920 x 540 = 1036800.
        EXPECT_EQ(m.refresh, 60u) << "the field rate";
        EXPECT_TRUE(logged("fbcvt: Refresh rate not CVT standard\n"));
        EXPECT_TRUE(logged("fbcvt: 1920x1080@30: CVT Name - Not a CVT standard - 1.036 Mega Pixel Image\n"))
            << test_log::plain();

        struct refusal {
            u32 xres, yres, refresh;
            int rb;
            const char *message;
            int result;
        };
        // Result 1 means refused and 0 means computed; the last four rows only draw a remark in
        // the log and still yield timings. The 1366 row shows the width being cut to a multiple of
        // 8: 1360 x 768 = 1044480, printed as 1.044, where 1366 would have given 1.049.
        const refusal cases[] = {
            {1024, 768, 0, 0, "fbcvt: Invalid input parameters\n", 1},
            {0, 768, 60, 0, "fbcvt: Invalid input parameters\n", 1},
            {1024, 0, 60, 0, "fbcvt: Invalid input parameters\n", 1},
            {1024, 768, 0x80000000u, 0, "fbcvt: Invalid input parameters\n", 1},
            // Too few pixels for a clock: nothing to divide by, refused instead.
            {8, 2, 60, 0, "fbcvt: Invalid input parameters\n", 1},
            {0xffffffffu, 0xffffffffu, 60, 0, "fbcvt: Invalid input parameters\n", 1},
            {0xffffffffu, 0xffffffffu, 60, 1, "fbcvt: Invalid input parameters\n", 1},
            {1024, 768, 75, 0, "fbcvt: Refresh rate not CVT standard\n", 0},
            {1024, 768, 50, 1, "fbcvt: 60Hz refresh rate advised for reduced blanking\n", 0},
            {1366, 768, 60, 0, "fbcvt: Aspect ratio not CVT standard\n", 0},
            {1366, 768, 60, 0, "CVT Name - Not a CVT standard - 1.044 Mega Pixel Image\n", 0},
        };
        for (const refusal &c : cases) {
            fb_videomode r{};
            r.xres = c.xres;
            r.yres = c.yres;
            r.refresh = c.refresh;
            fb_videomode before = r;
            test_log::clear();
            EXPECT_EQ(fb_find_mode_cvt(&r, 0, c.rb), c.result) << c.xres << "x" << c.yres << "@" << c.refresh;
            EXPECT_TRUE(logged(c.message)) << c.message << test_log::plain();
            // Only the clock is compared with the copy taken before the call. It starts at zero,
            // so a nonzero value here would mean that timings were written before the refusal.
            if (c.result)
                EXPECT_EQ(r.pixclock, before.pixclock) << "a refused mode is left alone";
        }

        // Margins: 1.8 % of the width in 8s on each side, 1.8 % of the lines.
        m = {};
        m.xres = 1024;
        m.yres = 768;
        m.refresh = 60;
        ASSERT_EQ(fb_find_mode_cvt(&m, 1, 0), 0);
        // The front porch of 3 lines grows by the margin: 1.8 % of 768 is 13.8, cut to 13.
        EXPECT_EQ(m.lower_margin, 3u + 13u);
    });
}

TEST(modedb, mode_strings_searched_through_the_database)
{
    run([] {
        struct search {
            const char *option;
            int result;
            u32 xres, yres, bpp, pixclock;
        };
        // The result tells how the mode was found: 1 as asked, 2 right size at another rate, 3 the
        // default, 4 the first usable row, 5 the best fit by size, 0 nothing. For 640x480@67 the
        // 72 Hz row is 5 away and the 60 Hz row 7. For 5000x5000 the 1800x1440 row is 3200 + 3560
        // = 6760 away, closer than 1920x1200 with 3080 + 3800 = 6880.
        const search cases[] = {
            {"1024x768-16@60", 1, 1024, 768, 16, 15384},
            {"1024x768M@60", 1, 1024, 768, 8, 15748},       // computed
            {"1024x768MR-16@60", 1, 1024, 768, 16, 0},      // computed, reduced blanking
            {"1024x768@60M", 1, 1024, 768, 8, 15384},       // the '@' switched the M off
            {"640x480", 1, 640, 480, 8, 39721},             // 60 Hz preferred
            {"640x480@67", 2, 640, 480, 8, modedb[5].pixclock}, // the nearest rate, 72 Hz
            {"640x480@75", 1, 640, 480, 8, modedb[6].pixclock},
            {"720x576@50i", 1, 720, 576, 8, 74074},
            {"1000x700", 5, 1024, 768, 8, modedb[3].pixclock}, // the first 1024x768 row
            // Nothing large enough: the nearest smaller mode, first of its size.
            {"5000x5000", 5, 1800, 1440, 8, modedb[39].pixclock},
            {"banana", 3, 640, 400, 8, 39721},
            {"", 3, 640, 400, 8, 39721},
            {"x", 3, 640, 400, 8, 39721},
            {"-@x", 3, 640, 400, 8, 39721},
        };
        for (const search &c : cases) {
            mode_fixture f;
            EXPECT_EQ(f.find(c.option), c.result) << c.option;
            EXPECT_EQ(f.var.xres, c.xres) << c.option;
            EXPECT_EQ(f.var.yres, c.yres) << c.option;
            EXPECT_EQ(f.var.xres_virtual, c.xres) << c.option;
            EXPECT_EQ(f.var.bits_per_pixel, c.bpp) << c.option;
            // A zero in the table means the clock is not compared, as for the computed
            // reduced-blanking mode.
            if (c.pixclock)
                EXPECT_EQ(f.var.pixclock, c.pixclock) << c.option;
            // The test flag has to be gone from the result: a caller that applies var with it
            // still set would only have the mode checked, not set.
            EXPECT_EQ(f.var.activate & FB_ACTIVATE_TEST, 0u) << "the test activation is taken off again";
            EXPECT_TRUE(mdrv.activate_seen & FB_ACTIVATE_TEST) << "the driver is asked with it";
        }
        {
            mode_fixture f;
            // The digits exceed 32 bits in every number. Which mode comes out is left open; the
            // search only has to end with some usable one.
            EXPECT_NE(f.find("99999999999999999999x99999999999999999999-99999999999999999@9999999999999"), 0);
            EXPECT_EQ(f.find("1024x768MR-16@60"), 1);
            // A sync of 32 pixels with positive polarity proves that the R was honoured; the
            // standard formula gives 104 for this size.
            EXPECT_EQ(f.var.hsync_len, 32u);
            EXPECT_EQ(f.var.sync & FB_SYNC_HOR_HIGH_ACT, u32(FB_SYNC_HOR_HIGH_ACT));
        }

        // A driver that takes nothing wider than 800 pixels.
        {
            mode_fixture f([](const fb_var_screeninfo *v) { return v->xres <= 800; });
            // Every row of the requested size and every larger one is refused, so the search turns
            // to smaller rows: 800x600 is 224 + 168 = 392 away, 800x520 is 472 and 720x576 is 496.
            EXPECT_EQ(f.find("1024x768"), 5) << "the nearest mode the driver takes";
            EXPECT_EQ(f.var.xres, 800u);
            EXPECT_EQ(f.var.yres, 600u);
        }
        // A driver that takes only 16 bits per pixel: the default depth 8 is refused everywhere.
        {
            mode_fixture f([](const fb_var_screeninfo *v) { return v->bits_per_pixel == 16; });
            // The default row and then every other row are tried at 8 bits, so the search ends
            // with 0. The depth is never changed to please the driver; only the mode string or the
            // caller's default depth sets it.
            EXPECT_EQ(f.find("banana"), 0);
            EXPECT_EQ(f.find("800x600-16"), 1);
        }
        // A driver whose check refuses the default mode only: the first usable row.
        {
            mode_fixture f([](const fb_var_screeninfo *v) { return v->yres != 400; });
            // The default, row 0, has 400 lines and is refused, so the walk through the database
            // stops at row 1, 640x480.
            EXPECT_EQ(f.find("banana"), 4);
            EXPECT_EQ(f.var.xres, 640u);
            EXPECT_EQ(f.var.yres, 480u);
        }

        // A caller's database with names.
        static const fb_videomode named[] = {
            {"ntsc", 60, 640, 448, 74074, 1, 2, 3, 4, 5, 6, 0, FB_VMODE_INTERLACED, 0},
            {"pal", 50, 640, 574, 74074, 7, 8, 9, 10, 11, 12, 0, FB_VMODE_INTERLACED, 0},
            {"pal", 59, 640, 448, 74074, 7, 8, 9, 10, 11, 12, 0, FB_VMODE_INTERLACED, 0},
            {"hi", 75, 640, 448, 74074, 13, 8, 9, 10, 11, 12, 0, FB_VMODE_INTERLACED, 0},
        };
        {
            mode_fixture f;
            EXPECT_EQ(f.find("pal-16", named, 4), 1);
            // Two rows are called pal. At 59 Hz the second is 1 away from the assumed 60, the
            // first at 50 Hz is 10 away, so the later row wins. Asking for @50 below reverses
            // that.
            EXPECT_EQ(f.var.yres, 448u) << "without a rate the row nearest 60 Hz";
            EXPECT_EQ(f.var.bits_per_pixel, 16u);
            EXPECT_EQ(f.find("pal@50", named, 4), 1);
            EXPECT_EQ(f.var.yres, 574u);
            EXPECT_EQ(f.find("pa", named, 4), 3) << "a name matches whole";
            EXPECT_EQ(f.var.yres, 448u) << "the caller's first row is the default";
        }
        // The monitor's limits make the highest rate preferred in a caller's database.
        {
            mode_fixture f;
            EXPECT_EQ(f.find("640x448", named, 4), 1);
            EXPECT_EQ(f.var.left_margin, 1u) << "60 Hz";
            // The initializer is positional: horizontal limits in Hz, pixel clock limits in Hz,
            // then vertical limits in Hz. With them the preferred rate rises from 60 to 1000, and
            // 75 Hz is 925 away while 60 Hz is 940.
            f.info->monspecs = {30000, 70000, 1, 100000000, 50, 75, 0, 0, 0};
            EXPECT_EQ(f.find("640x448", named, 4), 1);
            EXPECT_EQ(f.var.left_margin, 13u) << "75 Hz, the closest to 1000";
        }
    });
}

TEST(modedb, the_global_video_option_is_the_default_string)
{
    run([] {
        mode_fixture f;
        char *global = nullptr;
        fb_get_options(nullptr, &global);
        // Boot options outlive a single test, so another test in the same process may have set the
        // global string already. In that case -1 skips the checks that rely on there being none.
        int expected = global ? -1 : 3;
        kfree(global);
        if (expected == 3) {
            EXPECT_EQ(fb_find_mode(&f.var, f.info, nullptr, nullptr, 0, nullptr, 0), 3);
            EXPECT_EQ(f.var.xres, 640u);
            EXPECT_EQ(f.var.yres, 400u);
            EXPECT_EQ(f.var.bits_per_pixel, 8u);
        }
        // A caller's own default mode and depth.
        EXPECT_EQ(fb_find_mode(&f.var, f.info, "banana", nullptr, 0, &modedb[11], 32), 3);
        EXPECT_EQ(f.var.xres, 1024u);
        EXPECT_EQ(f.var.bits_per_pixel, 32u);
    });
}

TEST(modedb, validation_against_the_monitor_and_the_monitor_routines)
{
    run([] {
        mode_fixture f;
        fb_var_screeninfo var{};
        fb_videomode_to_var(&var, &modedb[1]); // 640x480 at 60 Hz: 31 kHz, 25175000 Hz
        // The fixture's monitor limits are still all zero here, which makes the check use its
        // default range; a 31 kHz line rate lies just above it.
        EXPECT_EQ(fb_validate_mode(&var, f.info), -EINVAL) << "the default limits end at 30 kHz";
        f.info->monspecs = {30000, 70000, 0, 100000000, 50, 75, 0, 0, 0};
        EXPECT_EQ(fb_validate_mode(&var, f.info), 0);
        // From here one limit is changed at a time and put back before the next, so each refusal
        // has a single cause.
        f.info->monspecs.vfmin = 60;
        EXPECT_EQ(fb_validate_mode(&var, f.info), -EINVAL) << "31000 / 525 is 59 Hz";
        f.info->monspecs.vfmin = 50;
        f.info->monspecs.dclkmax = 25000000;
        EXPECT_EQ(fb_validate_mode(&var, f.info), -EINVAL) << "the clock";
        f.info->monspecs.dclkmax = 100000000;
        f.info->monspecs.hfmin = 80000; // above hfmax: the default limits apply
        EXPECT_EQ(fb_validate_mode(&var, f.info), -EINVAL);
        f.info->monspecs.hfmin = 30000;
        var.pixclock = 0;
        EXPECT_EQ(fb_validate_mode(&var, f.info), -EINVAL);
        fb_var_screeninfo empty{};
        empty.pixclock = 39721;
        EXPECT_EQ(fb_validate_mode(&empty, f.info), -EINVAL) << "no totals";

        // The best display of a list: the first detailed mode, the best fit to the screen size,
        // or the first entry.
        list_head list;
        // An initialised head points to itself, while the zeroed one below holds null links. Both
        // must count as empty instead of being walked.
        INIT_LIST_HEAD(&list);
        fb_monspecs specs{};
        EXPECT_EQ(fb_find_best_display(&specs, &list), nullptr);
        list_head never{};
        EXPECT_EQ(fb_find_best_display(&specs, &never), nullptr);
        ASSERT_EQ(fb_videomode_to_modelist(modedb, 3, &list), 0);
        fb_videomode first = modedb[7];
        // The flag marks this entry as the first detailed mode. It is the only one in the list to
        // carry it, so the lookups below can be told apart by it.
        first.flag = FB_MODE_IS_FIRST;
        ASSERT_EQ(fb_add_videomode(&first, &list), 0);
        ASSERT_EQ(fb_add_videomode(&first, &list), 0);
        unsigned n = 0;
        for (fb_modelist *m : list_entries(&list, &fb_modelist::list)) {
            (void)m;
            n++;
        }
        // Three rows from the database plus one added mode; the second add reports success but
        // leaves the list unchanged.
        EXPECT_EQ(n, 4u) << "a mode added twice is listed once";
        specs.misc = FB_MISC_1ST_DETAIL;
        const fb_videomode *md = fb_find_best_display(&specs, &list);
        ASSERT_NE(md, nullptr);
        EXPECT_EQ(md->flag, u32(FB_MODE_IS_FIRST));
        specs.misc = 0;
        specs.max_x = 22; // 623 x 453 pixels
        specs.max_y = 16;
        // With a size given and the detail bit cleared, the fit decides: 640x480 is 17 and 27
        // pixels off 623 x 453, 640x400 is 17 and 53 off, and the 800x600 entries are much further
        // away.
        const fb_videomode *fit = fb_find_best_display(&specs, &list);
        ASSERT_NE(fit, nullptr);
        EXPECT_EQ(fit->xres, 640u);
        EXPECT_EQ(fit->yres, 480u);
        specs.max_x = specs.max_y = 0;
        // Compares pointers, so the lookup must return the list's own entry and not a copy.
        EXPECT_EQ(fb_find_best_display(&specs, &list), md) << "without a size: the first detailed mode";
        fb_delete_videomode(&first, &list);
        // The list now holds only database rows 0 to 2. Finding the 800-pixel row 2 in front shows
        // that new modes go to the head, so the last one added comes first.
        EXPECT_EQ(fb_find_best_display(&specs, &list)->xres, 800u) << "the list's first entry";
        fb_destroy_modelist(&list);

        // Failure is reported differently by each of these three routines: a positive 1, a
        // negative error code and a null pointer. One common test for a negative result would miss
        // two of them.
        EXPECT_EQ(fb_parse_edid(nullptr, &var), 1);
        EXPECT_EQ(fb_get_mode(0, 0, &var, f.info), -EINVAL);
        EXPECT_EQ(fb_firmware_edid(nullptr), nullptr);
    });
}
