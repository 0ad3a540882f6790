// Video modes: conversions between screen descriptions and mode records, comparison, the
// per-framebuffer mode lists, the built-in database of standard modes, mode strings ("video="
// options such as 1024x768M-16@60), timings computed by the Coordinated Video Timings formula
// and the check of a mode against the monitor's limits.  All arithmetic is on integers.
#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/utility.h>

namespace vorel {

namespace {

// The formula's constants: an 8-pixel cell; the blanking formula's offset 40 %, weighting 20,
// scaling 128 and gradient 600 %/kHz folded into one offset and one gradient; the minimum
// vertical sync plus back porch, front porch and back porch; the reduced-blanking minimum
// vertical blanking and its fixed horizontal blanking, sync and vertical front porch.
constexpr int FB_CVT_CELLSIZE = 8;
constexpr int FB_CVT_GTF_C = 40;
constexpr int FB_CVT_GTF_J = 20;
constexpr int FB_CVT_GTF_K = 128;
constexpr int FB_CVT_GTF_M = 600;
// The fold is (40 - 20) * 128 / 256 + 20 = 30, times 256 and 1000, which gives 7680000.
// fb_cvt_compute shifts the 256 out again, so its blanking share comes in thousandths of a
// percent.
constexpr s64 FB_CVT_C_PRIME = ((FB_CVT_GTF_C - FB_CVT_GTF_J) * FB_CVT_GTF_K / 256 + FB_CVT_GTF_J) * 256 * 1000;
constexpr s64 FB_CVT_M_PRIME = FB_CVT_GTF_K * FB_CVT_GTF_M;
static_assert(FB_CVT_C_PRIME == 7680000 && FB_CVT_M_PRIME == 76800);
constexpr s64 FB_CVT_MIN_VSYNC_BP = 550;
constexpr s64 FB_CVT_MIN_VPORCH = 3;
constexpr s64 FB_CVT_MIN_BPORCH = 6;
constexpr s64 FB_CVT_RB_MIN_VBLANK = 460;
constexpr s64 FB_CVT_RB_HBLANK = 160;
constexpr s64 FB_CVT_RB_HSYNC = 32;
constexpr s64 FB_CVT_RB_V_FPORCH = 3;

// The values index aspect_letter in fb_find_mode_cvt, so the order here and the order there must
// change together.
enum cvt_aspect { CVT_4_3, CVT_16_9, CVT_16_10, CVT_5_4, CVT_15_9, CVT_OTHER };

// What the formula found, for the report: the aspect, and whether anything was outside the
// standard (status) or the input was unusable (invalid).
struct cvt_outcome {
    bool invalid;
    bool refresh_not_standard;
    bool rb_not_60;
    bool aspect_not_standard;
    cvt_aspect aspect;
    // xres is the width rounded down to whole cells, and lines counts a single field when the mode
    // is interlaced.
    s64 xres, lines;
};

constexpr s64 cvt_max(s64 a, s64 b) { return a > b ? a : b; }

// Fills mode's timings from its xres, yres, refresh and interlace bit.
constexpr cvt_outcome fb_cvt_compute(fb_videomode *mode, bool margins, bool rb)
{
    cvt_outcome out{};
    s64 xres = mode->xres, yres = mode->yres, refresh = s32(mode->refresh);
    bool interlaced = mode->vmode & FB_VMODE_INTERLACED;
    s64 f_refresh = refresh, interlace = 1;
    // Each return with invalid set comes before the first write to mode, so unusable input leaves
    // the record as it was.
    if (!xres || !yres || refresh <= 0) {
        out.invalid = true;
        return out;
    }
    if (refresh != 50 && refresh != 60 && refresh != 70 && refresh != 85)
        out.refresh_not_standard = true;
    // Timings are computed for whole 8-pixel cells: a width of 1366 is treated as 1360.
    xres -= xres % FB_CVT_CELLSIZE;
    if (interlaced) {
        interlace = 2;
        // From here on f_refresh counts fields, so 43 interlaced frames become 86, and the line
        // counts below are per field as well.
        f_refresh *= 2;
    }
    if (rb && refresh != 60)
        out.rb_not_60 = true;

    s64 h_margin = 0, v_margin = 0;
    if (margins) {
        // The margin is 1.8 % on each side, rounded down to whole cells across: 1024 gives 18,
        // then 16, and 768 lines give 13.
        h_margin = xres * 18 / 1000;
        h_margin -= h_margin % FB_CVT_CELLSIZE;
        v_margin = (yres / interlace) * 18 / 1000;
    }

    cvt_aspect aspect = CVT_OTHER;
    // The vertical sync width tells the aspect ratio. For 1024x768 both 1024 * 3 and 768 * 4 are
    // 3072, so it is 4 lines; 10 stays for a ratio that matches none. The remainder tests turn
    // away heights for which only the rounded quotient fits.
    s64 vsync = 10;
    if (xres * 3 == yres * 4) {
        aspect = CVT_4_3;
        vsync = 4;
    } else if (xres == yres * 16 / 9 && (yres * 16) % 9 == 0) {
        aspect = CVT_16_9;
        vsync = 5;
    } else if (xres * 10 == yres * 16) {
        aspect = CVT_16_10;
        vsync = 6;
    } else if (xres == yres * 5 / 4 && (yres * 5) % 4 == 0) {
        aspect = CVT_5_4;
        vsync = 7;
    } else if (xres == yres * 15 / 9 && (yres * 15) % 9 == 0) {
        aspect = CVT_15_9;
        vsync = 7;
    } else {
        out.aspect_not_standard = true;
    }

    s64 active = xres + 2 * h_margin;
    s64 lines = yres / interlace;

    // The line period in nanoseconds, estimated from the frame time left after the minimum
    // vertical blanking. For 1024x768 at 60: 16666666 - 550000 = 16116666, divided by 2 * 771 is
    // 10451, and doubled 20902.
    s64 hperiod;
    if (rb)
        hperiod = 2 * ((1000000000 / f_refresh - FB_CVT_RB_MIN_VBLANK * 1000) / (2 * (lines + 2 * v_margin)));
    else
        hperiod = 2 * ((1000000000 / f_refresh - FB_CVT_MIN_VSYNC_BP * 1000) /
                       (2 * (lines + 2 * v_margin + FB_CVT_MIN_VPORCH + interlace / 2)));
    // So many lines that a line lasts no time: nothing to divide by.
    if (hperiod <= 0) {
        out.invalid = true;
        return out;
    }

    // Lines needed to fill the minimum blanking time, but never fewer than sync and porches take.
    // In the example 550000 / 20902 is 26, plus 1 and 3 makes 30, well above the floor of 4 + 6 +
    // 3 = 13.
    s64 vbi_lines;
    if (rb)
        vbi_lines = cvt_max(FB_CVT_RB_MIN_VBLANK * 1000 / hperiod + 1, FB_CVT_RB_V_FPORCH + vsync + FB_CVT_MIN_BPORCH);
    else
        vbi_lines = cvt_max(FB_CVT_MIN_VSYNC_BP * 1000 / hperiod + 1 + FB_CVT_MIN_VPORCH,
                            vsync + FB_CVT_MIN_BPORCH + FB_CVT_MIN_VPORCH);
    // For an interlaced mode interlace / 2 is 1 and the OR makes the total odd; for a progressive
    // one it is 0 and changes nothing. The example gives 768 + 30 = 798.
    s64 vtotal = (lines + 2 * v_margin + interlace / 2 + vbi_lines) | (interlace / 2);

    s64 hblank;
    if (rb) {
        hblank = FB_CVT_RB_HBLANK;
    } else {
        // The share of the line spent on blanking, in thousandths of a percent. A period of 20902
        // gives 23729, or 23.729 %, and 1024 * 23729 / 76271 makes 318 pixels of blanking.
        s64 ideal = (FB_CVT_C_PRIME - FB_CVT_M_PRIME * hperiod / 1000) >> 8;
        // Blanking never goes below 20 % of the whole line, which is a quarter of the active part.
        if (ideal < 20000)
            hblank = active * 20000 / 80000;
        else
            hblank = active * ideal / (100000 - ideal);
    }
    // Rounding to two cells lets the blanking split into halves of whole cells: 318 becomes 304,
    // and its half is 152.
    hblank -= hblank % (2 * FB_CVT_CELLSIZE);

    s64 htotal = active + hblank;
    // Without reduced blanking the sync takes 8 % of the line, rounded down to cells: 1328 gives
    // 106, then 104.
    s64 hsync = rb ? FB_CVT_RB_HSYNC : htotal * 8 / 100;
    hsync -= hsync % FB_CVT_CELLSIZE;

    // In kHz at first, rounded down to a step of 250, then in Hz. The example gives 1328 * 1000000
    // / 20902 = 63534, which becomes 63500. With reduced blanking at 1400x1050 it is 60 * 1080 *
    // 1560 / 1000 = 101088, which becomes 101000.
    s64 pixclock;
    if (rb)
        pixclock = f_refresh * vtotal * htotal / 1000;
    else
        pixclock = htotal * 1000000 / hperiod;
    pixclock -= pixclock % 250;
    pixclock *= 1000;
    // Below 250 kHz the clock rounds to nothing: no pixel period exists.
    if (!pixclock) {
        out.invalid = true;
        return out;
    }

    // The back porch takes half the blanking and the front porch what the sync leaves of the other
    // half: 152 and 304 - 104 - 152 = 48. Each side also gets one margin. Vertically the back
    // porch takes the remainder, 798 - 768 - 3 - 4 = 23.
    s64 h_back = hblank / 2 + h_margin;
    s64 h_front = hblank - hsync - h_back + 2 * h_margin;
    s64 v_front = FB_CVT_MIN_VPORCH + v_margin;
    s64 v_back = vtotal - lines - v_front - vsync;

    // For an interlaced mode this turns the caller's frame rate into a field rate, so a result
    // must not be fed back in as input.
    mode->refresh = u32(f_refresh);
    // Converted to a pixel period in picoseconds: 1000000000 / 63500 = 15748.
    mode->pixclock = u32(1000000000 / (pixclock / 1000));
    mode->left_margin = u32(h_back);
    mode->right_margin = u32(h_front);
    mode->hsync_len = u32(hsync);
    mode->upper_margin = u32(v_back);
    mode->lower_margin = u32(v_front);
    mode->vsync_len = u32(vsync);
    // The polarities tell the two kinds of timing apart: horizontal high for reduced blanking,
    // vertical high otherwise.
    mode->sync &= ~u32(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT);
    mode->sync |= rb ? FB_SYNC_HOR_HIGH_ACT : FB_SYNC_VERT_HIGH_ACT;

    out.aspect = aspect;
    out.xres = xres;
    out.lines = lines;
    return out;
}

// A database row given in full.
constexpr fb_videomode dbrow(u32 refresh, u32 xres, u32 yres, u32 pixclock, u32 left, u32 right, u32 upper,
                             u32 lower, u32 hsync, u32 vsync, u32 sync, u32 vmode)
{
    // The name stays null, as it does in the computed rows, so fb_find_mode_in can find built-in
    // modes by size but not by name.
    return {nullptr, refresh, xres, yres, pixclock, left, right, upper, lower, hsync, vsync, sync, vmode, 0};
}

// A database row whose timings the formula computes.  An interlaced row's refresh is its field
// rate (the formula takes frames); a double-scan row is the mode of twice its size with every
// horizontal and vertical count halved and the pixel period doubled.
constexpr fb_videomode cvtrow(u32 refresh, u32 xres, u32 yres, u32 vmode, bool rb = false)
{
    fb_videomode m{};
    bool doubled = vmode & FB_VMODE_DOUBLE;
    m.xres = doubled ? 2 * xres : xres;
    m.yres = doubled ? 2 * yres : yres;
    // A row of 87 fields is computed as 43 frames, which the formula turns into 86 fields; the
    // stated 87 is put back below.
    m.refresh = (vmode & FB_VMODE_INTERLACED) ? refresh / 2 : refresh;
    m.vmode = vmode & FB_VMODE_INTERLACED;
    fb_cvt_compute(&m, false, rb);
    if (doubled) {
        m.pixclock *= 2;
        m.left_margin /= 2;
        m.right_margin /= 2;
        m.hsync_len /= 2;
        m.upper_margin /= 2;
        m.lower_margin /= 2;
        // Halving must not lose the sync pulse altogether, so at least one line stays.
        m.vsync_len = m.vsync_len / 2 ? m.vsync_len / 2 : 1;
    }
    // The formula worked on the doubled size and wrote its own refresh, so the row's stated values
    // are restored.
    m.xres = xres;
    m.yres = yres;
    m.refresh = refresh;
    m.vmode = vmode;
    m.flag = 0;
    return m;
}

constexpr u32 I = FB_VMODE_INTERLACED, D = FB_VMODE_DOUBLE;

} // namespace

// The built-in database: 61 standard modes; the first is the default.
constexpr fb_videomode modedb[] = {
    dbrow(70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0),
    dbrow(60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0),
    cvtrow(56, 800, 600, 0),
    cvtrow(87, 1024, 768, I),
    cvtrow(85, 640, 400, 0),
    cvtrow(72, 640, 480, 0),
    cvtrow(75, 640, 480, 0),
    dbrow(60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0),
    cvtrow(85, 640, 480, 0),
    cvtrow(89, 1152, 864, I),
    cvtrow(72, 800, 600, 0),
    dbrow(60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0),
    cvtrow(100, 640, 480, 0),
    cvtrow(60, 1152, 864, 0),
    cvtrow(85, 800, 600, 0),
    cvtrow(70, 1024, 768, 0),
    cvtrow(87, 1280, 1024, I),
    cvtrow(100, 800, 600, 0),
    cvtrow(76, 1024, 768, 0),
    cvtrow(70, 1152, 864, 0),
    dbrow(61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, 0),
    cvtrow(60, 1400, 1050, 0),
    cvtrow(75, 1400, 1050, 0),
    cvtrow(60, 1400, 1050, 0, true),
    cvtrow(85, 1024, 768, 0),
    cvtrow(78, 1152, 864, 0),
    cvtrow(70, 1280, 1024, 0),
    cvtrow(60, 1600, 1200, 0),
    cvtrow(84, 1152, 864, 0),
    cvtrow(74, 1280, 1024, 0),
    cvtrow(100, 1024, 768, 0),
    cvtrow(76, 1280, 1024, 0),
    cvtrow(70, 1600, 1200, 0),
    cvtrow(100, 1152, 864, 0),
    cvtrow(85, 1280, 1024, 0),
    cvtrow(75, 1600, 1200, 0),
    cvtrow(60, 1680, 1050, 0),
    cvtrow(85, 1600, 1200, 0),
    cvtrow(100, 1280, 1024, 0),
    cvtrow(64, 1800, 1440, 0),
    cvtrow(70, 1800, 1440, 0),
    cvtrow(78, 512, 384, 0),
    cvtrow(85, 512, 384, 0),
    cvtrow(70, 320, 200, D),
    dbrow(60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, D),
    cvtrow(72, 320, 240, D),
    cvtrow(56, 400, 300, D),
    cvtrow(60, 400, 300, D),
    cvtrow(72, 400, 300, D),
    cvtrow(56, 480, 300, D),
    cvtrow(60, 480, 300, D),
    cvtrow(63, 480, 300, D),
    cvtrow(72, 480, 300, D),
    dbrow(60, 1920, 1080, 6734, 148, 88, 36, 4, 44, 5, 3, 0),
    cvtrow(60, 1920, 1200, 0),
    cvtrow(60, 1152, 768, 0),
    cvtrow(60, 1366, 768, 0),
    cvtrow(60, 1280, 800, 0),
    dbrow(50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, I),
    cvtrow(50, 800, 520, I),
    dbrow(60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0, 0),
};
// Breaks the build if a row is added or dropped without updating the count.
static_assert(ARRAY_SIZE(modedb) == 61);
const unsigned modedb_size = ARRAY_SIZE(modedb);

namespace {

// The pixels of a line and the lines of a frame scan (a field when interlaced, each line twice
// when double scanned).
void fb_var_totals(const fb_var_screeninfo *var, u32 *htotal, u32 *vtotal)
{
    *htotal = var->xres + var->right_margin + var->hsync_len + var->left_margin;
    *vtotal = var->yres + var->lower_margin + var->vsync_len + var->upper_margin;
    // For the 720x576 interlaced row the lines add up to 576 + 5 + 5 + 39 = 625, so a field has
    // 312. Its 13500000 Hz clock over 864 pixels and 312 lines then gives 50.
    if (var->vmode & FB_VMODE_INTERLACED)
        *vtotal /= 2;
    if (var->vmode & FB_VMODE_DOUBLE)
        *vtotal *= 2;
}

} // namespace

// The refresh rate is worked out from the timings and is 0 when the clock or a total is zero. The
// flag marks the record as derived from a var rather than taken from a mode list.
void fb_var_to_videomode(fb_videomode *mode, const fb_var_screeninfo *var)
{
    mode->name = nullptr;
    mode->xres = var->xres;
    mode->yres = var->yres;
    mode->pixclock = var->pixclock;
    mode->hsync_len = var->hsync_len;
    mode->vsync_len = var->vsync_len;
    mode->left_margin = var->left_margin;
    mode->right_margin = var->right_margin;
    mode->upper_margin = var->upper_margin;
    mode->lower_margin = var->lower_margin;
    mode->sync = var->sync;
    mode->vmode = var->vmode & FB_VMODE_MASK;
    mode->flag = FB_MODE_IS_FROM_VAR;
    mode->refresh = 0;
    if (!var->pixclock)
        return;
    // var->pixclock is a period in picoseconds and this is the frequency in Hz, cut to whole kHz.
    // A period of 39721 gives 25175000; over 800 pixels and 525 lines the refresh is 59, not 60,
    // because each division truncates.
    u32 pixclock = (1000000000u / var->pixclock) * 1000u;
    u32 htotal, vtotal;
    fb_var_totals(var, &htotal, &vtotal);
    if (!htotal || !vtotal)
        return;
    mode->refresh = pixclock / htotal / vtotal;
}

// Sets only size, offsets, timings, sync and vmode. Depth, colour layout and activate keep the
// caller's values, so var must already be filled in.
void fb_videomode_to_var(fb_var_screeninfo *var, const fb_videomode *mode)
{
    var->xres = mode->xres;
    var->yres = mode->yres;
    var->xres_virtual = mode->xres;
    var->yres_virtual = mode->yres;
    var->xoffset = 0;
    var->yoffset = 0;
    var->pixclock = mode->pixclock;
    var->left_margin = mode->left_margin;
    var->right_margin = mode->right_margin;
    var->upper_margin = mode->upper_margin;
    var->lower_margin = mode->lower_margin;
    var->hsync_len = mode->hsync_len;
    var->vsync_len = mode->vsync_len;
    var->sync = mode->sync;
    var->vmode = mode->vmode & FB_VMODE_MASK;
}

// Name, refresh and flag are left out of the comparison. A mode derived from a var can therefore
// equal a list entry although its refresh was rounded differently.
int fb_mode_is_equal(const fb_videomode *m1, const fb_videomode *m2)
{
    return m1->xres == m2->xres && m1->yres == m2->yres && m1->pixclock == m2->pixclock &&
           m1->hsync_len == m2->hsync_len && m1->vsync_len == m2->vsync_len &&
           m1->left_margin == m2->left_margin && m1->right_margin == m2->right_margin &&
           m1->upper_margin == m2->upper_margin && m1->lower_margin == m2->lower_margin &&
           m1->sync == m2->sync && m1->vmode == m2->vmode;
}

// Adding a mode that is already in the list succeeds and changes nothing. The list owns a copy, so
// the caller's record may go away.
int fb_add_videomode(const fb_videomode *mode, list_head *head)
{
    for (fb_modelist *m : list_entries(head, &fb_modelist::list))
        if (fb_mode_is_equal(&m->mode, mode))
            return 0;
    auto *m = static_cast<fb_modelist *>(kmalloc(sizeof(fb_modelist), GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    m->mode = *mode;
    list_add(&m->list, head);
    return 0;
}

void fb_delete_videomode(const fb_videomode *mode, list_head *head)
{
    // The safe walk is needed because the current entry is freed inside the loop.
    for (fb_modelist *m : list_entries_safe(head, &fb_modelist::list))
        if (fb_mode_is_equal(&m->mode, mode)) {
            list_del(&m->list);
            kfree(m);
        }
}

void fb_destroy_modelist(list_head *head)
{
    for (fb_modelist *m : list_entries_safe(head, &fb_modelist::list)) {
        list_del(&m->list);
        kfree(m);
    }
}

// The result points into the list and is good only until that entry is freed.
const fb_videomode *fb_match_mode(const fb_var_screeninfo *var, list_head *head)
{
    fb_videomode m;
    fb_var_to_videomode(&m, var);
    for (fb_modelist *modelist : list_entries(head, &fb_modelist::list))
        if (fb_mode_is_equal(&m, &modelist->mode))
            return &modelist->mode;
    return nullptr;
}

// Considers only modes at least as large as var in both directions and takes the one with the
// fewest surplus pixels; the higher refresh decides a tie. For 1133x850, 1152x864 has a surplus of
// 19 + 14 = 33 and beats 1280x1024 with 321.
const fb_videomode *fb_find_best_mode(const fb_var_screeninfo *var, list_head *head)
{
    const fb_videomode *best = nullptr;
    u32 diff = ~0u;
    for (fb_modelist *modelist : list_entries(head, &fb_modelist::list)) {
        const fb_videomode *m = &modelist->mode;
        if (m->xres < var->xres || m->yres < var->yres)
            continue;
        u32 d = (m->xres - var->xres) + (m->yres - var->yres);
        if (d < diff || (d == diff && best && m->refresh > best->refresh)) {
            diff = d;
            best = m;
        }
    }
    return best;
}

// Unlike fb_find_best_mode this also accepts smaller modes, and a tie in size goes to the closer
// refresh. An empty list gives null.
const fb_videomode *fb_find_nearest_mode(const fb_videomode *mode, list_head *head)
{
    const fb_videomode *best = nullptr;
    u32 diff = ~0u, diff_refresh = ~0u;
    auto absdiff = [](u32 a, u32 b) { return a > b ? a - b : b - a; };
    for (fb_modelist *modelist : list_entries(head, &fb_modelist::list)) {
        const fb_videomode *m = &modelist->mode;
        u32 d = absdiff(m->xres, mode->xres) + absdiff(m->yres, mode->yres);
        u32 r = absdiff(m->refresh, mode->refresh);
        if (d < diff || (d == diff && r < diff_refresh)) {
            diff = d;
            diff_refresh = r;
            best = m;
        }
    }
    return best;
}

// The head is initialised first, so entries still on it would be lost; the caller must move or
// free them beforehand. If an allocation fails, the modes added so far remain on the list.
int fb_videomode_to_modelist(const fb_videomode *modedb, int num, list_head *head)
{
    INIT_LIST_HEAD(head);
    for (int i = 0; i < num; i++)
        if (int err = fb_add_videomode(&modedb[i], head))
            return err;
    return 0;
}

// Trims a freshly built list to what the driver supports. Returns 1 when no mode is left or the
// current one cannot be added, and store_modes then puts its old list back.
int fb_new_modelist(fb_info *info)
{
    fb_var_screeninfo var = info->var;
    for (fb_modelist *modelist : list_entries_safe(&info->modelist, &fb_modelist::list)) {
        fb_videomode *m = &modelist->mode;
        fb_videomode_to_var(&var, m);
        // With the test flag fb_set_var stops after the driver's check, so trying out the list
        // does not disturb the display.
        var.activate = FB_ACTIVATE_TEST;
        int err = fb_set_var(info, &var);
        fb_videomode result;
        fb_var_to_videomode(&result, &var);
        // A mode also goes when the driver accepted it only by altering its timings.
        if (err || !fb_mode_is_equal(&result, m)) {
            list_del(&modelist->list);
            kfree(modelist);
        }
    }
    if (list_empty(&info->modelist))
        return 1;
    // The mode in use must be in the list, so it is added if the new list lacks it.
    if (!fb_match_mode(&info->var, &info->modelist)) {
        fb_videomode mode;
        fb_var_to_videomode(&mode, &info->var);
        if (fb_add_videomode(&mode, &info->modelist))
            return 1;
        return 0;
    }
    fbcon_new_modelist(info);
    return 0;
}

int fb_find_mode_cvt(fb_videomode *mode, int margins, int rb)
{
    u32 xres = mode->xres, yres = mode->yres, refresh = mode->refresh;
    // The formula works on a copy, so the caller's record stays unchanged when the input is
    // invalid.
    fb_videomode m = *mode;
    cvt_outcome out = fb_cvt_compute(&m, margins, rb);
    if (!xres || !yres || s32(refresh) <= 0 || out.invalid) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }
    if (out.refresh_not_standard)
        pr_info("fbcvt: Refresh rate not CVT standard\n");
    if (out.rb_not_60)
        pr_info("fbcvt: 60Hz refresh rate advised for reduced blanking\n");
    if (out.aspect_not_standard)
        pr_info("fbcvt: Aspect ratio not CVT standard\n");

    constexpr size_t CVT_REPORT = 256;
    // The buffer serves only the log message; if it cannot be allocated, the computed mode is
    // still returned.
    if (char *buf = static_cast<char *>(kzalloc(CVT_REPORT, GFP_KERNEL))) {
        size_t n = size_t(snprintf(buf, CVT_REPORT, "fbcvt: %dx%d@%d: CVT Name - ", xres, yres, refresh));
        s64 pixels = out.xres * out.lines;
        bool status = out.refresh_not_standard || out.rb_not_60 || out.aspect_not_standard;
        if (status) {
            snprintf(buf + n, CVT_REPORT - n, "Not a CVT standard - %d.%03d Mega Pixel Image\n",
                     int(pixels / 1000000), int((pixels % 1000000) / 1000));
        } else {
            // A standard mode is named by its size in megapixels and an aspect letter: 1024x768 is
            // 786432 pixels and gives ".786M3", 1400x1050 gives "1.470M3", with "-R" added for
            // reduced blanking.
            if (pixels > 999999)
                n += size_t(snprintf(buf + n, CVT_REPORT - n, "%d", int(pixels / 1000000)));
            n += size_t(snprintf(buf + n, CVT_REPORT - n, ".%03dM", int((pixels % 1000000) / 1000)));
            static constexpr const char *aspect_letter[] = {"3", "9", "A", "4", "9", ""};
            n += size_t(snprintf(buf + n, CVT_REPORT - n, "%s", aspect_letter[out.aspect]));
            if (rb)
                snprintf(buf + n, CVT_REPORT - n, "-R");
        }
        pr_info("%s\n", buf);
        kfree(buf);
    }
    *mode = m;
    return 0;
}

// Fills var from the mode and asks the driver whether it would take it; 0 means yes. var is
// overwritten even when the mode is refused. Without an info or a check hook each mode passes.
int fb_try_mode(fb_var_screeninfo *var, fb_info *info, const fb_videomode *mode, unsigned bpp)
{
    int err = 0;
    fb_videomode_to_var(var, mode);
    // The mode's whole vmode word, double-scan and flags included, is tried.
    var->vmode = mode->vmode;
    var->bits_per_pixel = bpp;
    var->activate |= FB_ACTIVATE_TEST;
    if (info && info->fbops && info->fbops->fb_check_var)
        err = info->fbops->fb_check_var(var, info);
    var->activate &= ~u32(FB_ACTIVATE_TEST);
    return err;
}

namespace {

u32 udiff(u32 a, u32 b) { return a > b ? a - b : b - a; }

// A mode string read from its end: "<xres>x<yres>[M][R][-<bpp>][@<refresh>][i][m][p]", or a
// mode name of namelen characters followed by the same suffixes.
struct mode_request {
    unsigned namelen;
    u32 xres, yres, bpp, refresh;
    bool res_specified, yres_specified, bpp_specified, refresh_specified;
    bool cvt, rb, margins, interlace_specified;
    u32 interlace;
};

// Reading backwards meets the suffixes before the size. In 1024x768M-16@60 the @ gives refresh 60,
// the - gives 16 bits and cuts namelen to 9, M asks for computed timings, x gives 768, and the
// digits run out at the start, leaving 1024 as the width.
mode_request fb_parse_mode_option(const char *name, u32 default_bpp)
{
    mode_request r{};
    r.namelen = unsigned(strlen(name));
    r.bpp = default_bpp;
    int i;
    for (i = int(r.namelen) - 1; i >= 0; i--) {
        char c = name[i];
        if (c == '@') {
            r.namelen = unsigned(i);
            // A part that comes too early or twice ends the scan; what stands before it then
            // counts only as a mode name.
            if (r.refresh_specified || r.bpp_specified || r.yres_specified)
                break;
            r.refresh = u32(simple_strtoul(&name[i + 1], nullptr, 10));
            r.refresh_specified = true;
            r.cvt = false;
        } else if (c == '-') {
            r.namelen = unsigned(i);
            if (r.bpp_specified || r.yres_specified)
                break;
            r.bpp = u32(simple_strtoul(&name[i + 1], nullptr, 10));
            r.bpp_specified = true;
            r.cvt = false;
        } else if (c == 'x') {
            if (r.yres_specified)
                break;
            r.yres = u32(simple_strtoul(&name[i + 1], nullptr, 10));
            r.yres_specified = true;
        } else if (c >= '0' && c <= '9') {
            continue;
        } else if (c == 'M') {
            // An M counts only while the height has not been read, which means it stands after the
            // size. The letters R, m, i and p must follow it, so they are taken only before cvt is
            // set.
            if (!r.yres_specified)
                r.cvt = true;
        } else if (c == 'R') {
            if (!r.cvt)
                r.rb = true;
        } else if (c == 'm') {
            if (!r.cvt)
                r.margins = true;
        } else if (c == 'i' || c == 'p') {
            if (!r.cvt) {
                r.interlace = c == 'i';
                r.interlace_specified = true;
            }
        } else {
            break;
        }
    }
    // Only a scan that reached the start of the string saw nothing but size and suffixes;
    // otherwise the text can match by name alone.
    if (i < 0 && r.yres_specified) {
        r.xres = u32(simple_strtoul(name, nullptr, 10));
        r.res_specified = true;
    }
    return r;
}

// Tries the request in steps and reports the one that worked: 1 for the mode asked for, 2 for its
// size at another refresh, 5 for the closest size, 3 for the default mode, 4 for the first mode
// that passes, 0 for none. On success var holds the chosen mode.
int fb_find_mode_in(fb_var_screeninfo *var, fb_info *info, const char *name, const fb_videomode *db,
                    unsigned dbsize, const fb_videomode *default_mode, unsigned default_bpp)
{
    if (name) {
        mode_request r = fb_parse_mode_option(name, default_bpp);
        if (r.cvt) {
            fb_videomode cvt_mode{};
            cvt_mode.xres = r.xres;
            cvt_mode.yres = r.yres;
            cvt_mode.refresh = r.refresh ? r.refresh : 60;
            cvt_mode.vmode = r.interlace ? FB_VMODE_INTERLACED : FB_VMODE_NONINTERLACED;
            if (!fb_find_mode_cvt(&cvt_mode, r.margins, r.rb) && !fb_try_mode(var, info, &cvt_mode, r.bpp))
                return 1;
        }
        if (!r.refresh_specified) {
            const fb_monspecs *specs = info ? &info->monspecs : nullptr;
            // With a driver's own table and known monitor limits, 1000 stands in for the missing
            // refresh, so the highest rate comes out closest. Otherwise 60 is assumed.
            if (db != modedb && specs && specs->vfmin && specs->vfmax && specs->hfmin && specs->hfmax &&
                specs->dclkmax)
                r.refresh = 1000;
            else
                r.refresh = 60;
        }

        int best = -1;
        u32 diff = ~0u;
        for (unsigned i = 0; i < dbsize; i++) {
            const fb_videomode &m = db[i];
            bool named = m.name && strlen(m.name) == r.namelen && !strncmp(name, m.name, r.namelen);
            bool sized = r.res_specified && m.xres == r.xres && m.yres == r.yres;
            if (!(named || sized) || fb_try_mode(var, info, &m, r.bpp))
                continue;
            u32 m_interlace = m.vmode & FB_VMODE_INTERLACED;
            u32 score = udiff(m.refresh, r.refresh);
            if (r.interlace_specified)
                score += udiff(m_interlace, r.interlace);
            // An exact match can return at once, because fb_try_mode has just filled var with this
            // mode.
            if (r.refresh_specified && m.refresh == r.refresh &&
                (!r.interlace_specified || m_interlace == r.interlace))
                return 1;
            if (score < diff) {
                diff = score;
                best = int(i);
            }
        }
        if (best != -1) {
            // Later candidates have overwritten var, so the best one is applied to it again.
            fb_try_mode(var, info, &db[best], r.bpp);
            return r.refresh_specified ? 2 : 1;
        }

        // For a request of 1000x700 the limit starts at 3400. A mode of 1024x768 scores 92, while
        // 800x600 scores 300 plus a penalty of 1700 for being too small. A request without a size
        // starts at 0, so nothing is below it and the default mode is tried next.
        diff = 2 * (r.xres + r.yres);
        best = -1;
        for (unsigned i = 0; i < dbsize; i++) {
            const fb_videomode &m = db[i];
            if (fb_try_mode(var, info, &m, r.bpp))
                continue;
            u32 d = udiff(m.xres, r.xres) + udiff(m.yres, r.yres);
            if (m.xres < r.xres || m.yres < r.yres)
                d += r.xres + r.yres;
            if (d < diff) {
                diff = d;
                best = int(i);
            }
        }
        if (best != -1) {
            fb_try_mode(var, info, &db[best], r.bpp);
            return 5;
        }
    }

    if (!fb_try_mode(var, info, default_mode, default_bpp))
        return 3;
    for (unsigned i = 0; i < dbsize; i++)
        if (!fb_try_mode(var, info, &db[i], default_bpp))
            return 4;
    return 0;
}

} // namespace

int fb_find_mode(fb_var_screeninfo *var, fb_info *info, const char *mode_option, const fb_videomode *db,
                 unsigned dbsize, const fb_videomode *default_mode, unsigned default_bpp)
{
    // Without a table dbsize is ignored and the built-in database is used, whose first row then
    // also serves as the default unless the caller gave one.
    if (!db) {
        db = modedb;
        dbsize = modedb_size;
    }
    if (!default_mode)
        default_mode = &db[0];
    if (!default_bpp)
        default_bpp = 8;
    char *global = nullptr;
    if (!mode_option) {
        fb_get_options(nullptr, &global);
        mode_option = global;
    }
    int ret = fb_find_mode_in(var, info, mode_option, db, dbsize, default_mode, default_bpp);
    // Only the option string fetched here is released; a caller's mode_option stays the caller's.
    kfree(global);
    return ret;
}

int fb_validate_mode(const fb_var_screeninfo *var, fb_info *info)
{
    const fb_monspecs *specs = &info->monspecs;
    u32 hfmin = 29000, hfmax = 30000, vfmin = 60, vfmax = 60, dclkmin = 0, dclkmax = 25000000;
    // The monitor's limits replace the built-in ranges only as a complete set: all three maxima
    // present and none below its minimum.
    if (specs->hfmax && specs->vfmax && specs->dclkmax && specs->hfmax >= specs->hfmin &&
        specs->vfmax >= specs->vfmin && specs->dclkmax >= specs->dclkmin) {
        hfmin = specs->hfmin;
        hfmax = specs->hfmax;
        vfmin = specs->vfmin;
        vfmax = specs->vfmax;
        dclkmin = specs->dclkmin;
        dclkmax = specs->dclkmax;
    }
    if (!var->pixclock)
        return -EINVAL;
    u32 pixclock = (1000000000u / var->pixclock) * 1000u;
    u32 htotal, vtotal;
    fb_var_totals(var, &htotal, &vtotal);
    // A mode without totals has no frequencies and fits no monitor.
    if (!htotal || !vtotal)
        return -EINVAL;
    u32 hfreq = pixclock / htotal;
    // The line rate is rounded to whole kHz and the vertical rate is derived from the rounded
    // value. A rate of 31468 becomes 31000, and over 525 lines that gives 59.
    hfreq = (hfreq + 500) / 1000 * 1000;
    u32 vfreq = hfreq / vtotal;
    if (vfreq < vfmin || vfreq > vfmax || hfreq < hfmin || hfreq > hfmax || pixclock < dclkmin || pixclock > dclkmax)
        return -EINVAL;
    return 0;
}

// Picks a starting mode for a monitor: the entry flagged first if the monitor says so, else the
// one that suits its size, else the flagged entry or the head of the list. The result points into
// the list, and a missing or empty list gives null.
const fb_videomode *fb_find_best_display(const fb_monspecs *specs, list_head *head)
{
    if (!head || !head->prev || !head->next || list_empty(head))
        return nullptr;
    const fb_videomode *m1 = nullptr, *md = nullptr;
    for (fb_modelist *modelist : list_entries(head, &fb_modelist::list)) {
        const fb_videomode *m = &modelist->mode;
        if (!m1)
            m1 = m;
        if (m->flag & FB_MODE_IS_FIRST) {
            md = m;
            break;
        }
    }
    // In this case the result is null if no entry carries the first flag.
    if (specs->misc & FB_MISC_1ST_DETAIL)
        return md;
    if (specs->max_x && specs->max_y) {
        fb_var_screeninfo var{};
        // Turns the monitor's size into a pixel count to look for: 40 gives 1133 and 30 gives 850,
        // and fb_find_best_mode then looks for the smallest mode that covers them.
        var.xres = u32(specs->max_x) * 7200 / 254;
        var.yres = u32(specs->max_y) * 7200 / 254;
        if (const fb_videomode *best = fb_find_best_mode(&var, head))
            return best;
    }
    return md ? md : m1;
}

// No monitor identification data reaches this system: nothing is parsed and no monitor mode is
// known.
int fb_parse_edid(const u8 *, fb_var_screeninfo *) { return 1; }
// Leaves the record as it was, so limits that are zero stay zero and fb_validate_mode keeps to its
// built-in ranges.
void fb_edid_to_monspecs(const u8 *, fb_monspecs *) {}
void fb_destroy_modedb(fb_videomode *) {}
int fb_get_mode(int, u32, fb_var_screeninfo *, fb_info *) { return -EINVAL; }
const u8 *fb_firmware_edid(device *) { return nullptr; }

} // namespace vorel
