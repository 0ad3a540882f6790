// The video interface's framebuffer "gcn-vifb": programs and the console draw RGB pixels into a
// shadow buffer in virtual memory, which the retrace interrupt converts into the YUV 4:2:2
// external framebuffer the video interface scans out.  The driver picks the TV mode from the
// boot options, the boot loader's display configuration and the audio/video encoder, computes
// the scan timings for the requested resolution and programs the VI.
#include "gcn-vifb.h"

#include <vorel/atomic.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/of.h>
#include <vorel/of_irq.h>
#include <vorel/page-flags.h>
#include <vorel/platform_device.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/pfn.h>
#include <vorel/vmalloc.h>

#include <asm/pgtable.h>

namespace vorel {

namespace {

// Keeps two pictures of the screen: an RGB shadow buffer that drawing, writes and mappings change,
// and the external framebuffer (XFB) that the hardware scans. vifb_check_var validates a
// resolution and stores its timings in the controller, vifb_set_par programs the hardware from
// them and turns the retrace interrupt on, and vi_irq_handler then converts the shadow buffer when
// it is marked dirty or mapped. Buffers, options and the colour format are file-wide variables, so
// they describe one display. Probe must choose a TV mode before it checks the resolution, because
// the mode sets the limits.
constexpr const char *DRV_MODULE_NAME = "gcn-vifb";
constexpr const char *DRV_DESCRIPTION = "Nintendo GameCube/Wii Video Interface (VI) driver";
constexpr const char *DRV_VERSION = "2.4t";

} // namespace

// vi_detect_tv_mode picks entries by index, so the order matters: 0 and 1 are NTSC interlaced and
// progressive, 2 is PAL with 625 lines, 3 PAL with 525 lines, 4 PAL progressive. Width and height
// are the largest resolution vifb_check_var accepts, and the line count selects the timing
// formulas.
const vi_tv_mode vi_tv_modes[VI_TV_MODES] = {
    {"NTSC 480i", 0, 640, 448, 525},
    {"NTSC 480p", VI_MODE_PROGRESSIVE, 640, 448, 525},
    {"PAL 576i", VI_MODE_PAL, 640, 574, 625},
    {"PAL 480i 60Hz", VI_MODE_PAL, 640, 448, 525},
    {"PAL 480p", VI_MODE_PAL | VI_MODE_PROGRESSIVE, 672, 448, 525},
};

i2c_client *vifb_ave_client;
// The controller that a later encoder probe attaches to; it is cleared when that controller goes,
// which makes the encoder's probe defer again.
vi_ctl *vifb_first_ctl;
u32 vifb_colorspace;
// In all three, 0 means automatic. Scan: 1 interlaced, 2 progressive. Refresh: 1 for 50Hz, 2 for
// 60Hz. TV: 1 NTSC, 2 PAL.
int vifb_scan_option, vifb_refresh_option, vifb_tv_option;
bool vifb_ypan = true;

namespace {

u32 vifb_pseudo_palette[16];
u8 *vifb_shadow;
// Rounded up to whole pages, so it can exceed vifb_xfb_size; the conversions check against both
// sizes.
unsigned long vifb_shadow_size;
u32 vifb_xfb_phys;
unsigned long vifb_xfb_size;
u32 __iomem *vifb_xfb;

// The resolution stays 0 here because it depends on the detected TV mode; vifb_of_probe fills it
// in before the first vifb_check_var.
constexpr fb_var_screeninfo vifb_var_default = [] {
    fb_var_screeninfo v{};
    v.bits_per_pixel = 16;
    v.height = 448;
    v.width = 640;
    v.vmode = FB_VMODE_INTERLACED;
    return v;
}();

constexpr fb_fix_screeninfo vifb_fix_default = [] {
    fb_fix_screeninfo f{};
    const char id[] = "gcn-vifb";
    for (unsigned k = 0; k < sizeof id; k++)
        f.id[k] = id[k];
    f.type = FB_TYPE_PACKED_PIXELS;
    f.visual = FB_VISUAL_TRUECOLOR;
    f.capabilities = FB_CAP_FOURCC;
    return f;
}();

// The registers are big-endian and either 16 or 32 bits wide; the reg argument is a byte offset
// from the mapped base.
u16 vi_read16(const vi_ctl *ctl, u32 reg) { return in_be16(reinterpret_cast<volatile u16 __iomem *>(ctl->regs + reg)); }
u32 vi_read32(const vi_ctl *ctl, u32 reg) { return in_be32(reinterpret_cast<volatile u32 __iomem *>(ctl->regs + reg)); }
void vi_write16(const vi_ctl *ctl, u32 reg, u16 v) { out_be16(reinterpret_cast<volatile u16 __iomem *>(ctl->regs + reg), v); }
void vi_write32(const vi_ctl *ctl, u32 reg, u32 v) { out_be32(reinterpret_cast<volatile u32 __iomem *>(ctl->regs + reg), v); }

bool vi_mode_progressive(const vi_tv_mode *m) { return m->flags & VI_MODE_PROGRESSIVE; }

} // namespace

// Splits the pixels left over from 714 evenly on both sides. With xres 640, b is 37, blanking
// starts at 409 - 37 = 372 and ends at 838 - 640 - 37 = 161. The margins are 97 and 57, and 97 +
// 640 + 57 + 64 of sync give 858, twice the half line of 429.
int vi_ntsc_525_calc_horz_timings(vi_mode_timings *t, fb_var_screeninfo *var)
{
    if (var->xres > 714)
        return -EINVAL;
    u32 b = (714 - var->xres) / 2;
    t->half_line_width = 429;
    t->hsync_width = 64;
    t->hsync_to_burst_start = 71;
    t->hsync_to_burst_end = 105;
    t->half_line_to_hblank_start = u16(409 - b);
    t->hsync_to_hblank_end = u16(838 - var->xres - b);
    t->retrace_hpos = 430;
    var->left_margin = 774 - var->xres - b;
    var->right_margin = b + 20;
    var->hsync_len = 64;
    return 0;
}

// The same idea with 702 usable pixels and a half line of 432. An odd remainder gives its extra
// pixel to the left side. With xres 640 both shares are 31, the margins are 107 and 53, and 107 +
// 640 + 53 + 64 make 864.
int vi_pal_625_calc_horz_timings(vi_mode_timings *t, fb_var_screeninfo *var)
{
    if (var->xres > 702)
        return -EINVAL;
    u32 blank = 702 - var->xres;
    u32 c = blank / 2, rest = blank - c;
    t->half_line_width = 432;
    t->hsync_width = 64;
    t->hsync_to_burst_start = 75;
    t->hsync_to_burst_end = 105;
    t->half_line_to_hblank_start = u16(410 - c);
    t->hsync_to_hblank_end = u16(rest + 140);
    t->retrace_hpos = 433;
    var->left_margin = rest + 76;
    var->right_margin = c + 22;
    var->hsync_len = 64;
    return 0;
}

// Centres yres within max lines and derives the blanking of both fields. For 448 of 484 interlaced
// lines with base 22 and equ 6, e and f are 18, so the even field gets 41 before and 18 after, the
// odd field 40 and 19. Each field then adds up to 525: 3 * 6 + 41 + 448 + 18, or 3 * 6 + 40 + 448
// + 19.
int vi_calc_vert_timings(vi_mode_timings *t, fb_var_screeninfo *var, u32 max, u32 base, u32 equ)
{
    if (var->yres > max)
        return -EINVAL;
    bool interlaced = var->vmode & FB_VMODE_INTERLACED;
    u32 d = max - var->yres, e = d / 2, f = d - e;
    // Exactly one of i and s is 1. Interlaced adds a half line to one field; progressive doubles
    // the counts by shifting, so 448 lines give 80 before and 38 after in both fields.
    u32 i = interlaced ? 1 : 0, s = 1 - i;
    t->top_blank = e;
    t->active_lines = u16(interlaced ? var->yres / 2 : var->yres);
    t->retrace_line = interlaced ? (var->yres + e) / 2 : var->yres + e;
    t->equ = u8(equ << s);
    u16 p = u16((i + base + e) << s), q = u16((s + f) << s), r = u16((base + e) << s), ss = u16((f + 1) << s);
    // The parity of the top blank decides which field carries the extra half line.
    // vi_set_framebuffer tests the same parity to choose the field that starts on the second line,
    // so the two must change together.
    if (e & 1) {
        t->odd_pre_blank = p;
        t->odd_post_blank = q;
        t->even_pre_blank = r;
        t->even_post_blank = ss;
    } else {
        t->even_pre_blank = p;
        t->even_post_blank = q;
        t->odd_pre_blank = r;
        t->odd_post_blank = ss;
    }
    var->upper_margin = (e + 1) / 2;
    var->lower_margin = (base + f) / 2;
    var->vsync_len = 3 * t->equ / 2;
    return 0;
}

// Rounds and completes the request in place, or refuses it with -EINVAL. On success it also
// replaces ctl->timings, from which the register values and the interrupt position are later
// taken.
int vifb_check_var(fb_var_screeninfo *var, fb_info *info)
{
    auto *ctl = static_cast<vi_ctl *>(info->par);
    const vi_tv_mode *mode = ctl->mode;
    device *dev = ctl->dev;
    if (var->xoffset || var->yoffset) {
        dev_err(dev, "Non-zero x/y offsets are not supported\n");
        return -EINVAL;
    }
    if (var->grayscale > 1) {
        // The retrace converts only RGB shadow buffers: nothing would carry YUYV data from
        // the framebuffer into the XFB, so FOURCC requests are refused.
        return -EINVAL;
    }
    var->nonstd = 0;
    var->grayscale = 0;
    switch (var->bits_per_pixel) {
    case 16:
        var->red = {11, 5, 0};
        var->green = {5, 6, 0};
        var->blue = {0, 5, 0};
        var->transp = {0, 0, 0};
        break;
    case 32:
        var->red = {16, 8, 0};
        var->green = {8, 8, 0};
        var->blue = {0, 8, 0};
        var->transp = {24, 8, 0};
        break;
    default:
        dev_err(dev, "unsupported depth %u\n", var->bits_per_pixel);
        return -EINVAL;
    }
    // Interlaced fields take half the lines each, so an odd height such as 447 becomes 448. The
    // largest u32 wraps to 0 here and falls to the minimum of 16 below.
    if (var->yres & 1)
        var->yres++;
    if (var->yres > mode->height) {
        dev_err(dev, "yres %u out of bounds\n", var->yres);
        return -EINVAL;
    }
    if (var->yres < 16) {
        dev_err(dev, "yres %u < 16 is too small\n", var->yres);
        return -EINVAL;
    }
    if (!var->yres_virtual || var->yres_virtual < var->yres)
        var->yres_virtual = var->yres;

    // Widths go in steps of 16 pixels, the unit of the VI_HSW register: 630 becomes 640. A result
    // smaller than the request means the rounding wrapped, and a width of 0 selects the full width
    // of the mode.
    u32 xres = (var->xres + 15) & ~15u;
    if (xres < var->xres || xres > mode->width) {
        dev_err(dev, "xres %u (%u) out of bounds (max %u)\n", var->xres, xres, mode->width);
        return -EINVAL;
    }
    var->xres = xres ? xres : mode->width;
    u32 xv = (var->xres_virtual + 15) & ~15u;
    if (xv < var->xres_virtual)
        xv = 0xfffffff0u; // rounding wrapped: far too large, refused below
    var->xres_virtual = (!xv || xv < var->xres) ? var->xres : xv;

    // The product is taken in 64 bits: user space chooses both virtual sizes.
    u64 need = u64(var->bits_per_pixel / 8) * var->xres_virtual * var->yres_virtual;
    // 640x448 at 16 bits needs 573440 bytes, and twice that at 32 bits. The limit is the size of
    // the XFB, which the shadow buffer covers as well.
    if (need > info->fix.smem_len) {
        dev_err(dev, "not enough memory for virtual resolution (%ux%ux%u)\n", var->xres_virtual,
                var->yres_virtual, var->bits_per_pixel);
        return -EINVAL;
    }

    // Progressive scan needs the cable, a progressive TV mode and no "interlaced" option; every
    // other combination ends up interlaced.
    var->vmode = FB_VMODE_INTERLACED;
    if (vifb_scan_option != 1 && (ctl->flags & VI_FLAG_CABLE))
        var->vmode = vi_mode_progressive(mode) ? FB_VMODE_NONINTERLACED : FB_VMODE_INTERLACED;

    vi_mode_timings t{};
    int err;
    // Both progressive modes have 525 lines, so NTSC and PAL share these formulas. The widest,
    // 672, still fits the 714 pixels they allow.
    if (!(var->vmode & FB_VMODE_INTERLACED)) {
        err = vi_ntsc_525_calc_horz_timings(&t, var);
        if (!err)
            err = vi_calc_vert_timings(&t, var, 484, 22, 6);
        for (unsigned k = 0; k < 4; k++) {
            t.burst_start[k] = 0x18;
            t.burst_end[k] = 0x40e;
        }
    } else if (mode->lines == 625) {
        err = vi_pal_625_calc_horz_timings(&t, var);
        if (!err)
            err = vi_calc_vert_timings(&t, var, 574, 35, 5);
        const u8 bs[] = {0x0c, 0x0b, 0x0a, 0x0d};
        // Values are cut to 11 bits when vi_tv_register_values packs them, so 0xfff7 reaches the
        // register as 0x7f7.
        const u16 be[] = {0x26a, 0xfff7, 0x26c, 0x26b};
        memcpy(t.burst_start, bs, sizeof bs);
        memcpy(t.burst_end, be, sizeof be);
    } else {
        err = vi_ntsc_525_calc_horz_timings(&t, var);
        if (!err)
            err = vi_calc_vert_timings(&t, var, 484, 22, 6);
        const u8 bs[] = {0x0c, 0x0d, 0x0c, 0x0d};
        const u16 be[] = {0x208, 0x207, 0x208, 0x207};
        memcpy(t.burst_start, bs, sizeof bs);
        memcpy(t.burst_end, be, sizeof be);
    }
    if (err)
        return err;
    // Stored only once both calculations have succeeded, so a refused request leaves the previous
    // timings in force.
    ctl->timings = t;
    // In picoseconds, which is a pixel clock of about 13.5 MHz.
    var->pixclock = 74074;
    var->sync = FB_SYNC_BROADCAST;
    return 0;
}

// Packs the mode and timings into register images without touching the hardware. Each field is
// masked to its width before it is shifted, so an oversized value cannot spill into its neighbour.
// For NTSC at 640x448 interlaced, vtr is 224 << 4 | 6 = 0xe06 and htr0 is 0x476901ad.
void vi_tv_register_values(const vi_tv_mode *mode, const vi_mode_timings *t, const fb_var_screeninfo *var,
                           vi_tv_regs *r)
{
    bool progressive = vi_mode_progressive(mode);
    bool interlaced = var->vmode & FB_VMODE_INTERLACED;
    // Bit 8 marks the 625-line format; vi_detect_tv_mode reads it back as format 1.
    r->dcr = u16(VI_DCR_ENABLE | (progressive ? VI_DCR_PROGRESSIVE : 0) | (mode->lines == 625 ? 1u << 8 : 0));
    r->vtr = u16(((t->active_lines << 4) & 0x3ff0) | (t->equ & 0xf));
    r->htr0 = (t->half_line_width & 0x1ffu) | (u32(t->hsync_to_burst_end & 0x7f) << 16) |
              (u32(t->hsync_to_burst_start & 0x7f) << 24);
    r->htr1 = (t->hsync_width & 0x7fu) | (u32(t->hsync_to_hblank_end & 0x3ff) << 7) |
              (u32(t->half_line_to_hblank_start & 0x3ff) << 17);
    r->vto = (t->odd_pre_blank & 0x3ffu) | (u32(t->odd_post_blank & 0x3ff) << 16);
    r->vte = (t->even_pre_blank & 0x3ffu) | (u32(t->even_post_blank & 0x3ff) << 16);
    auto burst = [](u8 s1, u16 e1, u8 s2, u16 e2) {
        return (s1 & 0x1fu) | (u32(e1 & 0x7ff) << 5) | (u32(s2 & 0x1f) << 16) | (u32(e2 & 0x7ff) << 21);
    };
    r->bboi = burst(t->burst_start[0], t->burst_end[0], t->burst_start[2], t->burst_end[2]);
    r->bbei = burst(t->burst_start[1], t->burst_end[1], t->burst_start[3], t->burst_end[3]);
    // Both numbers count units of 16 pixels. Interlaced fields skip the other field's lines, hence
    // the doubled stride: 640 pixels give width 40 and stride 80, so hsw is 0x2850.
    u32 width = ((var->xoffset & 15) + var->xres + 15) / 16;
    u32 stride = (var->xres_virtual / 16) * (interlaced ? 2 : 1);
    r->hsw = u16((width << 8) | (stride & 0xff));
    r->di1 = VI_DI_INT | VI_DI_ENABLE | ((t->retrace_line & 0x3ff) << 16) | (t->retrace_hpos & 0x3ff);
}

namespace {

// VI_DI1 is placed at the retrace position of the current timings, so those must be valid before
// interrupts go on. Turning them off clears all four registers, including any pending state.
void vi_enable_interrupts(vi_ctl *ctl, bool on)
{
    if (on) {
        vi_write32(ctl, VI_DI1, VI_DI_INT | VI_DI_ENABLE | ((ctl->timings.retrace_line & 0x3ff) << 16) |
                                    (ctl->timings.retrace_hpos & 0x3ff));
        vi_write32(ctl, VI_DI0, 0x90010001);
    } else {
        vi_write32(ctl, VI_DI0, 0);
        vi_write32(ctl, VI_DI1, 0);
    }
    vi_write32(ctl, VI_DI2, 0);
    vi_write32(ctl, VI_DI3, 0);
}

void vi_set_framebuffer(vi_ctl *ctl, u32 addr)
{
    fb_info *info = ctl->info;
    // line_length describes the shadow buffer. At 32 bits a pixel takes 4 bytes there and 2 in the
    // XFB, so 2560 bytes shrink to 1280; at 16 bits the strides agree.
    u32 stride = info->fix.line_length;
    if (vifb_colorspace == VI_FOURCC_RGB4)
        stride /= 2;
    u32 top = addr, bottom = addr;
    // The two fields start one line apart, and an odd top blank swaps which of them takes the
    // first line. In progressive mode both registers get the same address.
    if (info->var.vmode & FB_VMODE_INTERLACED) {
        if (ctl->timings.top_blank & 1)
            top = addr + stride;
        else
            bottom = addr + stride;
    }
    // The registers hold the address in units of 32 bytes. Bits 1 to 4 of the top address go
    // separately into bits 24 to 27.
    vi_write32(ctl, VI_TFBL, 0x10000000 | ((top << 23) & 0x0f000000) | (top >> 5));
    vi_write32(ctl, VI_BFBL, 0x10000000 | (bottom >> 5));
}

// Finds the TV mode from the options first, then the encoder, then the format bits already in
// VI_DCR. When these settle nothing it returns -EINVAL and leaves ctl->mode as it was.
int vi_detect_tv_mode(vi_ctl *ctl)
{
    u16 dcr = vi_read16(ctl, VI_DCR);
    u16 visel = vi_read16(ctl, VI_VISEL);
    if (visel & 1)
        ctl->flags |= VI_FLAG_CABLE;
    else
        ctl->flags &= u8(~VI_FLAG_CABLE);
    bool cable = ctl->flags & VI_FLAG_CABLE;
    u32 format = (dcr >> 8) & 3;
    // Without the cable the scan is never progressive. With it, the option decides, or in
    // automatic mode the progressive bit that VI_DCR already holds.
    bool progressive = cable && (vifb_scan_option == 2 || (vifb_scan_option == 0 && (dcr & VI_DCR_PROGRESSIVE)));
    // This is the table entry to use should the signal turn out to be PAL; NTSC chooses between
    // entries 0 and 1 by the scan alone.
    unsigned index;
    if (progressive)
        index = 4;
    else if (vifb_refresh_option == 1)
        index = 2;
    else if (vifb_refresh_option == 2)
        index = 3;
    else
        index = format == 1 ? 2 : 3;

    const vi_tv_mode *mode;
    bool pal;
    const char *source = "forced";
    if (vifb_tv_option == 2) {
        mode = &vi_tv_modes[index];
        pal = true;
    } else if (vifb_tv_option == 1) {
        mode = &vi_tv_modes[progressive ? 1 : 0];
        // Entry 2 is PAL with 625 lines and has no NTSC counterpart, so the encoder need not be
        // asked.
        pal = false;
    } else if (index == 2) {
        mode = &vi_tv_modes[2];
        pal = true;
    } else {
        u8 value = 0;
        int err = vi_ave_get_video_format(ctl, &value);
        if (!err) {
            // The low five bits equal 2 for PAL, the value vi_ave_setup writes for a PAL mode.
            // With the cable the register holds 0x22, and the mask reduces it to 2.
            pal = (value & 0x1f) == 2;
            mode = pal ? &vi_tv_modes[index] : &vi_tv_modes[progressive ? 1 : 0];
            source = "AVE";
        } else {
            dev_warn(ctl->dev, "could not get video format from AVE: %d\n", -ENODEV);
            if (format == 0) {
                pal = false;
                mode = &vi_tv_modes[progressive ? 1 : 0];
            } else if (format == 1) {
                pal = true;
                mode = &vi_tv_modes[index];
            } else {
                return -EINVAL;
            }
            source = "DCR";
        }
    }
    ctl->mode = mode;
    dev_info(ctl->dev, "format picked is: %d (source: %s)\n", pal ? 1 : 0, source);
    dev_info(ctl->dev, "%s%s\n", mode->name, source);
    return 0;
}

} // namespace

// Detects the mode again when forced or when the cable was plugged or pulled since the last
// detection, then writes the whole register set. A failed detection returns before the first
// register write. The timings are those of the last successful vifb_check_var.
int vi_setup_tv_mode(vi_ctl *ctl, bool force_detect)
{
    bool cable = vi_read16(ctl, VI_VISEL) & 1;
    if (force_detect || cable != bool(ctl->flags & VI_FLAG_CABLE)) {
        int err = vi_detect_tv_mode(ctl);
        if (err)
            return err;
    }
    fb_info *info = ctl->info;
    vi_tv_regs r;
    vi_tv_register_values(ctl->mode, &ctl->timings, &info->var, &r);
    vi_write16(ctl, VI_DCR, r.dcr);
    vi_write16(ctl, VI_VTR, r.vtr);
    vi_write32(ctl, VI_HTR0, r.htr0);
    vi_write32(ctl, VI_HTR1, r.htr1);
    vi_write32(ctl, VI_VTO, r.vto);
    vi_write32(ctl, VI_VTE, r.vte);
    vi_write32(ctl, VI_BBOI, r.bboi);
    vi_write32(ctl, VI_BBEI, r.bbei);
    vi_write32(ctl, VI_TFBR, 0);
    vi_write32(ctl, VI_BFBR, 0);
    vi_write16(ctl, VI_HSW, r.hsw);
    vi_write16(ctl, VI_HSR, 0x100);
    static const u32 coefficients[] = {0x1ae771f0, 0x0db4a574, 0x00c1188e, 0xc4c0cbe2,
                                       0xfcecdecf, 0x13130f08, 0x00080c0f, 0x00ff0000};
    // Eight 32-bit registers in a row, 4 bytes apart from VI_FCT0.
    for (unsigned k = 0; k < 8; k++)
        vi_write32(ctl, VI_FCT0 + 4 * k, coefficients[k]);
    vi_write16(ctl, VI_VICLK, vi_mode_progressive(ctl->mode) ? 1 : 0);
    vi_write16(ctl, 0x72, 0);
    vi_write16(ctl, 0x74, 0);
    vi_write16(ctl, 0x76, 0xff);
    vi_write32(ctl, 0x78, 0x00ff00ff);
    vi_write32(ctl, 0x7c, 0x00ff00ff);
    return 0;
}

// A controller takes one encoder: a second attach gives -EBUSY, even for the same client. The test
// and the store run with preemption off so that no other task on this CPU comes between them. Both
// probes call this, whichever of the two devices arrives last.
int vi_attach_ave(vi_ctl *ctl, i2c_client *client)
{
    if (!ctl)
        return -ENODEV;
    if (!client)
        return -EINVAL;
    int ret = 0;
    preempt_disable();
    if (ctl->ave)
        ret = -EBUSY;
    else
        ctl->ave = client;
    preempt_enable();
    if (!ret)
        dev_info(ctl->dev, "AVE-RVL support loaded\n");
    return ret;
}

namespace {

// The pointer is taken and cleared in one step and the message printed afterwards; with no encoder
// attached nothing is logged.
void vi_dettach_ave(vi_ctl *ctl)
{
    preempt_disable();
    i2c_client *ave = ctl->ave;
    ctl->ave = nullptr;
    preempt_enable();
    if (ave)
        dev_info(ctl->dev, "AVE-RVL support unloaded\n");
}

// Zero is black in the RGB shadow buffer but not in the XFB, where black has luma 16 and chroma
// 128, so the two need different fills.
void vifb_clear(fb_info *info)
{
    memset(vifb_shadow, 0, vifb_shadow_size);
    // Sixteen words a store: the XFB is large and uncached, and this runs at every mode set-up.
    cfb_fill_words(vifb_xfb, vifb_xfb_size / 4, VI_XFB_BLACK);
    (void)info;
}

int vifb_set_par(fb_info *info)
{
    auto *ctl = static_cast<vi_ctl *>(info->par);
    fb_var_screeninfo *var = &info->var;
    // Line length and colour format come first because vi_set_framebuffer computes its stride from
    // both.
    info->fix.line_length = var->bits_per_pixel / 8 * var->xres_virtual;
    vifb_colorspace = var->bits_per_pixel == 32 ? VI_FOURCC_RGB4 : VI_FOURCC_RGBP;
    info->flags |= FBINFO_VIRTFB | FBINFO_READS_FAST;
    {
        // The two field addresses belong together, so interrupts and preemption stay off until
        // both are written.
        unsigned long flags;
        local_irq_save(flags);
        preempt_disable();
        vi_set_framebuffer(ctl, vifb_xfb_phys);
        preempt_enable_no_resched();
        local_irq_restore(flags);
    }
    if (vifb_ypan) {
        info->fix.xpanstep = 2;
        info->fix.ypanstep = 1;
        info->flags |= FBINFO_HWACCEL_YPAN;
    } else {
        info->fix.xpanstep = 0;
        info->fix.ypanstep = 0;
    }
    vifb_clear(info);
    vi_setup_tv_mode(ctl, false);
    vi_ave_setup(ctl);
    // Interrupts go on last, when the buffers are cleared and the registers hold the new mode.
    vi_enable_interrupts(ctl, true);
    return 0;
}

// Channels arrive as 16-bit values and the top bits of each are kept. In the 5-6-5 layout red
// 0xffff, green 0x8000 and blue 0 give 0xf800 | 0x400 = 0xfc00. A register number outside the
// colour map returns 1.
int vifb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp, fb_info *info)
{
    if (regno >= info->cmap.len)
        return 1;
    if (info->var.bits_per_pixel == 16) {
        if (info->var.red.offset == 10)
            vifb_pseudo_palette[regno % 16] = ((red >> 1) & 0x7c00) | ((green >> 6) & 0x3e0) | (blue >> 11);
        else
            vifb_pseudo_palette[regno % 16] = (red & 0xf800) | ((green >> 5) & 0x7e0) | (blue >> 11);
    }
    return 0;
}

// The retrace converts the shadow buffer only when it may have changed since the last
// conversion: after a drawing operation or a write, after a mode change, and at every retrace
// while user space has the buffer mapped (its stores are not seen).  An unchanged picture
// converts to the same external framebuffer, so skipping it changes nothing on the screen.
bool vifb_dirty = true;
// Counts live mappings of the shadow buffer; while it is above 0 each retrace interrupt converts.
atomic_t vifb_user_maps;

// To be called after the drawing. Marked before it, the flag could be taken by a retrace in the
// middle and the remaining pixels would stay unconverted.
void vifb_mark_dirty() { WRITE_ONCE(vifb_dirty, true); }

ssize_t vifb_write(fb_info *info, const char *buf, size_t count, loff_t *ppos)
{
    ssize_t ret = fb_sys_write(info, buf, count, ppos);
    // Marked whatever the result, as a write that ends early may still have changed part of the
    // buffer.
    vifb_mark_dirty();
    return ret;
}

void vifb_fillrect(fb_info *info, const fb_fillrect *rect)
{
    cfb_fillrect(info, rect);
    vifb_mark_dirty();
}

void vifb_copyarea(fb_info *info, const fb_copyarea *area)
{
    cfb_copyarea(info, area);
    vifb_mark_dirty();
}

// The soft cursor also arrives here, through fb_imageblit, so a moved or blinking cursor reaches
// the screen.
void vifb_imageblit(fb_info *info, const fb_image *image)
{
    cfb_imageblit(info, image);
    vifb_mark_dirty();
}

// Counts further copies of a mapped area; the first one is counted by vfb_mmap itself.
void vifb_vm_open(vm_area_struct *) { atomic_inc(&vifb_user_maps); }
// Stores made since the last retrace are converted once more after the mapping goes.
void vifb_vm_close(vm_area_struct *)
{
    vifb_mark_dirty();
    atomic_dec(&vifb_user_maps);
}

constinit const vm_operations_struct vifb_vm_ops = {
    .open = vifb_vm_open,
    .close = vifb_vm_close,
};

int vfb_mmap(fb_info *info, vm_area_struct *vma)
{
    unsigned long offset = vma->pgoff << PAGE_SHIFT;
    unsigned long size = vma->end - vma->start;
    // The offset is compared first, so the subtraction cannot wrap below zero.
    if (offset > info->fix.smem_len || size > info->fix.smem_len - offset)
        return -EINVAL;
    u32 prot = vm_get_page_prot(VM_READ | VM_WRITE | VM_SHARED);
    // smem_start holds the shadow buffer's virtual address. Its pages need not be contiguous in
    // physical memory, so each is looked up and mapped on its own.
    const u8 *pos = reinterpret_cast<const u8 *>(uintptr_t(info->fix.smem_start)) + offset;
    unsigned long start = vma->start;
    while (size > 0) {
        unsigned long pfn = vmalloc_to_pfn(pos);
        if (!pfn || remap_pfn_range(vma, start, pfn, PAGE_SIZE, prot))
            return -EAGAIN;
        start += PAGE_SIZE;
        pos += PAGE_SIZE;
        size = size > PAGE_SIZE ? size - PAGE_SIZE : 0;
    }
    vma->flags |= VM_DONTEXPAND | VM_DONTDUMP;
    vma->ops = &vifb_vm_ops;
    // Reached only when every page is mapped, so a failed attempt adds nothing to the count.
    atomic_inc(&vifb_user_maps);
    return 0;
}

// The pages lose the reserved mark set in probe before they are freed. Clearing the pointer makes
// a second call return at once.
void vifb_free_shadow()
{
    if (!vifb_shadow)
        return;
    for (unsigned long off = 0; off < vifb_shadow_size; off += PAGE_SIZE)
        ClearPageReserved(vmalloc_to_page(vifb_shadow + off));
    vfree(vifb_shadow);
    vifb_shadow = nullptr;
}

// The last reference to a removed framebuffer is gone: a file that stayed open (and its
// mappings of the shadow buffer) kept the record and the buffer alive until now.
void vifb_destroy(fb_info *info)
{
    // Frees the buffer only while the global pointer still names the one this record was using.
    if (vifb_shadow == info->screen_base)
        vifb_free_shadow();
    framebuffer_release(info);
}

constinit const fb_ops vifb_ops = {
    .fb_read = fb_sys_read,
    .fb_write = vifb_write,
    .fb_check_var = vifb_check_var,
    .fb_set_par = vifb_set_par,
    .fb_setcolreg = vifb_setcolreg,
    .fb_fillrect = vifb_fillrect,
    .fb_copyarea = vifb_copyarea,
    .fb_imageblit = vifb_imageblit,
    .fb_mmap = vfb_mmap,
    .fb_destroy = vifb_destroy,
};

// Maps the registers and the XFB, allocates the shadow buffer, detects the TV mode and validates
// the resolution before the framebuffer is registered. Each failure jumps to the label that undoes
// just the steps taken so far, in reverse order.
int vifb_of_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    device_node *np = dev->of_node;
    resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!res) {
        dev_err(dev, "no io memory range found\n");
        return -ENODEV;
    }
    u32 xfb_start, xfb_size;
    if (of_property_read_u32(np, "xfb-start", &xfb_start)) {
        dev_err(dev, "no xfb start found\n");
        return -ENODEV;
    }
    if (of_property_read_u32(np, "xfb-size", &xfb_size)) {
        dev_err(dev, "no xfb size found\n");
        return -ENODEV;
    }
    unsigned irq = irq_of_parse_and_map(np, 0);

    fb_info *info = framebuffer_alloc(sizeof(vi_ctl), dev);
    if (!info)
        return -EINVAL;
    auto *ctl = static_cast<vi_ctl *>(info->par);
    info->fbops = &vifb_ops;
    info->var = vifb_var_default;
    info->fix = vifb_fix_default;
    ctl->irq = irq;
    ctl->info = info;
    ctl->dev = dev;
    int err;

    ctl->regs = static_cast<u8 __iomem *>(devm_ioremap_wc(dev, res->start, resource_size(res)));
    if (!ctl->regs) {
        dev_err(dev, "failed to ioremap video card ports at %p (%dk)\n", reinterpret_cast<void *>(uintptr_t(res->start)),
                int(resource_size(res) / 1024));
        err = -EIO;
        goto err_info;
    }
    vifb_xfb = static_cast<u32 __iomem *>(devm_ioremap(dev, xfb_start, xfb_size));
    if (!vifb_xfb) {
        dev_err(dev, "failed to ioremap video memory at %p (%ldk)\n", reinterpret_cast<void *>(uintptr_t(xfb_start)),
                long(xfb_size / 1024));
        err = -EIO;
        goto err_info;
    }
    vifb_xfb_phys = xfb_start;
    vifb_xfb_size = xfb_size;
    dev_info(dev, "framebuffer at 0x%p mapped to 0x%p, size %ldk\n", reinterpret_cast<void *>(uintptr_t(xfb_start)),
             static_cast<void *>(vifb_xfb), long(xfb_size / 1024));

    // The usable length is the exact XFB size, while the allocation is rounded up so that whole
    // pages can be marked and mapped.
    info->fix.smem_len = xfb_size;
    vifb_shadow_size = PAGE_ALIGN(xfb_size);
    vifb_shadow = static_cast<u8 *>(vmalloc_32(vifb_shadow_size));
    if (!vifb_shadow) {
        info->fix.smem_len = 0;
        dev_err(dev, "failed to allocate virtual framebuffer\n");
        err = -ENOMEM;
        goto err_xfb;
    }
    // The virtual address is kept in this field for vfb_mmap, which walks the buffer from it page
    // by page.
    info->fix.smem_start = u32(uintptr_t(vifb_shadow));
    info->screen_base = vifb_shadow;
    for (unsigned long off = 0; off < vifb_shadow_size; off += PAGE_SIZE)
        SetPageReserved(vmalloc_to_page(vifb_shadow + off));
    dev_info(dev, "virtual framebuffer at 0x%px, size %ldk\n", static_cast<void *>(vifb_shadow),
             long(vifb_shadow_size / 1024));

    {
        // Pulses the reset bit and writes the other bits back as they were, so the format and scan
        // bits are still there for the detection that follows.
        u16 dcr = vi_read16(ctl, VI_DCR);
        vi_write16(ctl, VI_DCR, u16(dcr | VI_DCR_RESET));
        vi_write16(ctl, VI_DCR, u16(dcr & ~VI_DCR_RESET));
    }
    // A valid default, because detection can fail without setting a mode and its result is not
    // checked here.
    ctl->mode = &vi_tv_modes[0];
    vi_detect_tv_mode(ctl);
    if (!vifb_first_ctl)
        vifb_first_ctl = ctl;
    // An encoder that has not probed yet attaches itself when it does (its probe waits for
    // this controller), so only an encoder already known is attached here.
    if (vifb_ave_client) {
        err = vi_attach_ave(ctl, vifb_ave_client);
        if (err)
            dev_err(dev, "unable to attach AVE: error %d\n", err);
        else
            dev_info(dev, "AVE attached successfully\n");
    }

    // Starts at the largest resolution of the mode, for example 640x574 for "PAL 576i".
    info->var.xres = ctl->mode->width;
    info->var.yres = ctl->mode->height;
    info->pseudo_palette = vifb_pseudo_palette;
    if (fb_alloc_cmap(&info->cmap, 16, 0)) {
        err = -ENOMEM;
        goto err_shadow;
    }
    // Fills in the colour layout and computes the timings that later register writes depend on.
    err = vifb_check_var(&info->var, info);
    if (err)
        goto err_cmap;
    dev_info(dev, "mode is %dx%dx%d (FOURCC colorspace = 0x%x)\n", info->var.xres, info->var.yres,
             info->var.bits_per_pixel, info->var.colorspace);
    vifb_clear(info);
    platform_set_drvdata(pdev, info);
    // The sources are silenced before the handler is installed; vifb_set_par enables them once a
    // mode is set.
    vi_enable_interrupts(ctl, false);

    // The handler receives info, and free_irq must be given the same pointer.
    err = request_irq(irq, vi_irq_handler, IRQF_COND_ONESHOT, DRV_MODULE_NAME, info);
    if (err) {
        dev_err(dev, "unable to register IRQ %u\n", irq);
        goto err_drvdata;
    }
    if (register_framebuffer(info) < 0) {
        free_irq(irq, info);
        err = -EINVAL;
        goto err_drvdata;
    }
    dev_info(dev, "fb%d: %s frame buffer device\n", info->node, info->fix.id);
    return 0;

err_drvdata:
    platform_set_drvdata(pdev, nullptr);
err_cmap:
    fb_dealloc_cmap(&info->cmap);
err_shadow:
    vi_dettach_ave(ctl);
    if (vifb_first_ctl == ctl)
        vifb_first_ctl = nullptr;
    vifb_free_shadow();
err_xfb:
    devm_iounmap(dev, vifb_xfb);
    vifb_xfb = nullptr;
err_info:
    // The registers are unmapped only if mapping them succeeded, since that failure jumps here
    // too.
    if (ctl->regs)
        devm_iounmap(dev, ctl->regs);
    framebuffer_release(info);
    return err;
}

void vifb_of_remove(platform_device *pdev)
{
    auto *info = static_cast<fb_info *>(platform_get_drvdata(pdev));
    auto *ctl = static_cast<vi_ctl *>(info->par);
    // The interrupt is silenced and released before anything is unmapped, because the handler
    // reads the registers and writes the XFB.
    vi_enable_interrupts(ctl, false);
    free_irq(ctl->irq, info);
    // The remove's own reference: an open file may hold the record past its unregistration,
    // and the steps below still use it.
    refcount_inc(&info->count);
    unregister_framebuffer(info);
    fb_dealloc_cmap(&info->cmap);
    devm_iounmap(ctl->dev, vifb_xfb);
    vifb_xfb = nullptr;
    platform_set_drvdata(pdev, nullptr);
    devm_iounmap(ctl->dev, ctl->regs);
    // The controller lives inside the fb_info record, so the encoder and the global pointer let go
    // of it before the reference is dropped.
    vi_dettach_ave(ctl);
    if (vifb_first_ctl == ctl)
        vifb_first_ctl = nullptr;
    // The shadow buffer and the record go with the last reference (`vifb_destroy`): now, or
    // at the last close of a file that still has the framebuffer open.
    put_fb_info(info);
}

void vifb_of_shutdown(platform_device *pdev)
{
    auto *info = static_cast<fb_info *>(platform_get_drvdata(pdev));
    auto *ctl = static_cast<vi_ctl *>(info->par);
    vi_enable_interrupts(ctl, false);
    u16 dcr = vi_read16(ctl, VI_DCR);
    vi_write16(ctl, VI_DCR, u16(dcr | VI_DCR_RESET));
    vi_write16(ctl, VI_DCR, u16(dcr & ~VI_DCR_RESET));
    // After the reset pulse the whole register is cleared, enable bit included, which leaves the
    // interface off.
    vi_write16(ctl, VI_DCR, 0);
}

constexpr of_device_id vifb_of_match[] = {
    {.compatible = "nintendo,flipper-vi"},
    {.compatible = "nintendo,hollywood-vi"},
    {},
};

} // namespace

// Retrace conversion.

namespace {

u32 clamp_u32(int v, int lo, int hi) { return u32(v < lo ? lo : v > hi ? hi : v); }

u32 luma(int r, int g, int b)
{
    // The weights are 16-bit fractions that sum to 65535, and 16 is the black level. The sum is
    // not scaled down, so bright values hit the ceiling: grey 219 gives 234, and from 220 upwards
    // the result is 235.
    int y = ((19595 * r + 38469 * g + 7471 * b) >> 16) + 16;
    return u32(y > 235 ? 235 : y);
}

// The XFB word of two pixels given as 8-bit channels; same says whether they are identical.
u32 yuv_pair(int r0, int g0, int b0, int r1, int g1, int b1, bool same)
{
    u32 y0 = luma(r0, g0, b0), y1;
    int r, g, b;
    if (same) {
        y1 = y0;
        r = r0, g = g0, b = b0;
    } else {
        y1 = luma(r1, g1, b1);
        // The two pixels share one chroma pair, so it is computed from their average while each
        // keeps its own luma. Red beside black counts as red 127 for the chroma.
        r = (r0 + r1) >> 1, g = (g0 + g1) >> 1, b = (b0 + b1) >> 1;
    }
    // The results are offset by 128 and limited to 16..240: pure red reaches 127 + 128 = 255 and
    // is cut to 240.
    u32 cr = clamp_u32((((r << 15) - 27459 * g - 5308 * b) >> 16) + 128, 16, 240);
    u32 cb = clamp_u32((((b << 15) - 11075 * r - 21692 * g) >> 16) + 128, 16, 240);
    // From the top byte down: first luma, Cb, second luma, Cr. Two black pixels give 0x10801080.
    return y0 << 24 | cb << 16 | y1 << 8 | cr;
}

} // namespace

// Converts two RGB565 pixels, the left one in the upper half of the word. Two black pixels skip
// the arithmetic.
u32 vi_rgbp_pair(u32 word)
{
    if (!word)
        return VI_XFB_PAIR_BLACK;
    auto widen = [](u32 px, int &r, int &g, int &b) {
        u32 r5 = (px >> 11) & 0x1f, g6 = (px >> 5) & 0x3f, b5 = px & 0x1f;
        // Repeating the top bits below the value stretches it over the full 8-bit range: 31
        // becomes 255, 16 becomes 132 and 0 stays 0.
        r = int(r5 << 3 | r5 >> 2);
        g = int(g6 << 2 | g6 >> 4);
        b = int(b5 << 3 | b5 >> 2);
    };
    int r0, g0, b0, r1, g1, b1;
    widen(word >> 16, r0, g0, b0);
    widen(word & 0xffff, r1, g1, b1);
    return yuv_pair(r0, g0, b0, r1, g1, b1, (word >> 16) == (word & 0xffff));
}

// The top byte of each pixel plays no part in the colour. Pixels that differ only there take the
// averaging path, which yields the same word as the path for equal pixels.
u32 vi_rgb4_pair(u32 left, u32 right)
{
    if (!left && !right)
        return VI_XFB_PAIR_BLACK;
    return yuv_pair(int((left >> 16) & 0xff), int((left >> 8) & 0xff), int(left & 0xff), int((right >> 16) & 0xff),
                    int((right >> 8) & 0xff), int(right & 0xff), left == right);
}

namespace {

// Pairs converted during one conversion, found again by a hash of their source word: a screen
// of text holds only a few distinct pairs (each colour beside the background and beside
// itself), so most words cost a lookup instead of the arithmetic.  A key of 0 is an empty
// entry: black words never come here.
struct vi_pair_entry {
    u32 key, val;
};
// 6 bits make 64 entries; vi_pair_hash keeps the top 6 bits of its product, so an index always
// fits.
constexpr u32 VI_PAIR_CACHE_BITS = 6;

// The slot of a source word; the console's assembly routine computes the same.  Folding the
// halves first keeps a colour beside black apart from black beside it.
inline u32 vi_pair_hash(u32 w) { return ((w ^ (w >> 15)) * 0x9e3779b1u) >> (32 - VI_PAIR_CACHE_BITS); }

// Each word has a single possible slot. A miss computes the pair and overwrites whatever other
// word was there, so a collision costs time and never gives a wrong colour.
inline u32 vi_rgbp_cached(u32 w, vi_pair_entry *cache)
{
    if (!w)
        return VI_XFB_PAIR_BLACK;
    vi_pair_entry *e = &cache[vi_pair_hash(w)];
    if (e->key == w)
        return e->val;
    u32 v = vi_rgbp_pair(w);
    e->key = w;
    e->val = v;
    return v;
}

constexpr unsigned long VI_BLOCK_WORDS = 16;

// The state of one conversion: the pair cache, and before it 16 black pairs, the console's
// source for storing a black block.
struct vi_convert_state {
    u32 black[VI_BLOCK_WORDS];
    vi_pair_entry cache[1u << VI_PAIR_CACHE_BITS];
};
// vi_xfb_rgbp_blocks receives only the cache pointer, so the black pairs must end exactly where
// the cache begins: 16 words of 4 bytes, an offset of 64.
static_assert(offsetof(vi_convert_state, cache) == sizeof(u32) * VI_BLOCK_WORDS);

#if !defined(__powerpc__)
// The console's assembly routine (arch/powerpc/lib/vi_xfb.S) in C: whole blocks, word by word
// from the cache; a word the cache lacks ends it, and the words left from that word on
// are returned (0 when all blocks are done).
unsigned long vi_xfb_rgbp_blocks(const u32 *s, u32 __iomem *d, unsigned long blocks, vi_pair_entry *cache)
{
    for (; blocks; blocks--, s += VI_BLOCK_WORDS, d += VI_BLOCK_WORDS) {
        for (unsigned long i = 0; i < VI_BLOCK_WORDS; i++) {
            u32 w = s[i];
            // Black is handled before the lookup, since a 0 word would match the key of an empty
            // entry and store its value.
            if (!w) {
                d[i] = VI_XFB_PAIR_BLACK;
                continue;
            }
            vi_pair_entry *e = &cache[vi_pair_hash(w)];
            // The count includes the missing word itself: with 2 blocks to go and a miss at index
            // 5, 32 - 5 = 27 is returned.
            if (e->key != w)
                return blocks * VI_BLOCK_WORDS - i;
            d[i] = e->val;
        }
    }
    return 0;
}
#endif

// Converts n consecutive source words: whole blocks by vi_xfb_rgbp_blocks, a word it finds in
// no cache with the rest of its block here, and the last words short of a block.
void vi_convert_rgbp_words(const u32 *s, u32 __iomem *d, unsigned long n, vi_convert_state *st)
{
    // For 50 words blocks starts at 3. A miss on the sixth word of the second block returns 27, so
    // 48 - 27 = 21 words are done. The remaining 11 of that block are converted here, filling the
    // cache, and one block is left for the next round. The last 2 words follow after the loop.
    for (unsigned long blocks = n / VI_BLOCK_WORDS; blocks;) {
        unsigned long left = vi_xfb_rgbp_blocks(s, d, blocks, st->cache);
        unsigned long done = blocks * VI_BLOCK_WORDS - left;
        s += done;
        d += done;
        if (!left)
            break;
        // A miss on the first word of a block leaves a multiple of 16. The whole block is then
        // converted here; a rest of 0 would repeat the same miss without end.
        unsigned long rest = left % VI_BLOCK_WORDS ? left % VI_BLOCK_WORDS : VI_BLOCK_WORDS;
        for (unsigned long i = 0; i < rest; i++)
            d[i] = vi_rgbp_cached(s[i], st->cache);
        s += rest;
        d += rest;
        blocks = (left - rest) / VI_BLOCK_WORDS;
    }
    for (n %= VI_BLOCK_WORDS; n; n--)
        *d++ = vi_rgbp_cached(*s++, st->cache);
}

} // namespace

// Source and XFB lines have the same stride and each line converts stride / 4 words, so the
// lines that fit both buffers are one run of words.
void vi_convert_rgbp_lines(const u8 *src, u32 __iomem *xfb, u32 line_length, u32 lines, unsigned long room)
{
    unsigned long stride = line_length & ~3u;
    // A line shorter than one word converts nothing, and returning here also keeps the division
    // below from dividing by zero.
    if (!stride)
        return;
    unsigned long n = lines;
    // Limits the run to whole lines that fit: with a stride of 1280 and room for 500000 bytes, 390
    // lines are converted.
    if (n > room / stride)
        n = room / stride;
    vi_convert_state st;
    for (u32 &b : st.black)
        b = VI_XFB_PAIR_BLACK;
    // Key 0 marks an empty entry, so the cache must start zeroed; it lives on the stack for one
    // conversion only.
    memset(st.cache, 0, sizeof st.cache);
    vi_convert_rgbp_words(reinterpret_cast<const u32 *>(src), xfb, n * (stride / 4), &st);
}

namespace {

void vi_convert_rgbp(const fb_info *info)
{
    // The smaller buffer sets the limit, as the run reads one and writes the other at equal
    // offsets.
    unsigned long room = vifb_xfb_size < vifb_shadow_size ? vifb_xfb_size : vifb_shadow_size;
    vi_convert_rgbp_lines(info->screen_base, vifb_xfb, info->fix.line_length, info->var.yres, room);
}

void vi_convert_rgb4(const fb_info *info)
{
    // Two 4-byte pixels become one 4-byte XFB word, so a source line of 2560 bytes fills 1280. The
    // masks keep both strides to whole pairs.
    u32 sstride = info->fix.line_length & ~7u, dstride = (info->fix.line_length / 2) & ~3u;
    const u8 *src = info->screen_base;
    u8 __iomem *dst = reinterpret_cast<u8 __iomem *>(vifb_xfb);
    for (u32 line = 0; line < info->var.yres; line++) {
        // Stops at the first line that would pass the end of either buffer; the products are taken
        // in 64 bits so that they cannot wrap.
        if (u64(line + 1) * dstride > vifb_xfb_size || u64(line + 1) * sstride > vifb_shadow_size)
            break;
        const u32 *s = reinterpret_cast<const u32 *>(src + line * sstride);
        u32 __iomem *d = reinterpret_cast<u32 __iomem *>(dst + line * dstride);
        for (u32 i = dstride / 4; i--;)
            d[i] = vi_rgb4_pair(s[2 * i], s[2 * i + 1]);
    }
}

} // namespace

// Chooses the converter by the format vifb_set_par stored; with any other value the XFB is left as
// it is.
void vi_convert(const fb_info *info)
{
    if (vifb_colorspace == VI_FOURCC_RGBP)
        vi_convert_rgbp(info);
    else if (vifb_colorspace == VI_FOURCC_RGB4)
        vi_convert_rgb4(info);
}

irqreturn_t vi_irq_handler(int irq, void *dev)
{
    auto *info = static_cast<fb_info *>(dev);
    auto *ctl = static_cast<vi_ctl *>(info->par);
    u32 di0 = vi_read32(ctl, VI_DI0);
    // VI_DI0 is only acknowledged. The conversion hangs on VI_DI1, and with neither pending the
    // interrupt is reported as not ours.
    if (di0 & VI_DI_INT) {
        vi_write32(ctl, VI_DI0, di0 & ~VI_DI_INT);
        return IRQ_HANDLED;
    }
    u32 di1 = vi_read32(ctl, VI_DI1);
    if (!(di1 & VI_DI_INT))
        return IRQ_NONE;
    // The flag is taken before the conversion: a drawing that ends meanwhile marks the buffer
    // again, and the next retrace converts its result.
    if (READ_ONCE(vifb_dirty) || atomic_read(&vifb_user_maps)) {
        WRITE_ONCE(vifb_dirty, false);
        vi_convert(info);
    }
    // Acknowledged after the conversion; only the pending bit is cleared, so the enable bit and
    // the retrace position stay set for the next one.
    vi_write32(ctl, VI_DI1, di1 & ~VI_DI_INT);
    return IRQ_HANDLED;
}

// The options of "video=gcn-vifb:...", comma separated.
void vifb_setup(char *options)
{
    pr_info("%s: options: %s\n", DRV_MODULE_NAME, options);
    char *next = options;
    // Cuts the string up in place by replacing commas with terminators. Empty entries are skipped
    // and unknown ones ignored; "progressive,tv=PAL" sets the scan option to 2 and the TV option
    // to 2.
    while (next && *next) {
        char *this_opt = next;
        char *comma = strchr(next, ',');
        if (comma) {
            *comma = 0;
            next = comma + 1;
        } else {
            next = nullptr;
        }
        if (!*this_opt)
            continue;
        if (!strcmp(this_opt, "redraw"))
            vifb_ypan = false;
        else if (!strcmp(this_opt, "interlaced"))
            vifb_scan_option = 1;
        else if (!strcmp(this_opt, "progressive"))
            vifb_scan_option = 2;
        else if (!strcmp(this_opt, "50Hz"))
            vifb_refresh_option = 1;
        else if (!strcmp(this_opt, "60Hz"))
            vifb_refresh_option = 2;
        else if (!strncmp(this_opt, "tv=", 3)) {
            // Only the beginning is compared, so longer values that start with PAL or NTSC count
            // too.
            if (!strncmp(this_opt + 3, "PAL", 3))
                vifb_tv_option = 2;
            else if (!strncmp(this_opt + 3, "NTSC", 4))
                vifb_tv_option = 1;
        }
    }
    // 50Hz exists only as interlaced PAL in the mode table, so it gives way to a forced
    // progressive scan or NTSC and the refresh returns to automatic.
    if (vifb_refresh_option == 1 && (vifb_scan_option == 2 || vifb_tv_option == 1)) {
        pr_info("%s: ignoring forced 50Hz setting\n", DRV_MODULE_NAME);
        vifb_refresh_option = 0;
    }
}

platform_driver vifb_of_driver = {
    .probe = vifb_of_probe,
    .remove = vifb_of_remove,
    .shutdown = vifb_of_shutdown,
    .driver = {.name = "gcn-vifb", .of_match_table = vifb_of_match},
};

namespace {

int vifb_init_module()
{
    pr_info("%s: %s - version %s\n", DRV_MODULE_NAME, DRV_DESCRIPTION, DRV_VERSION);
    char *option = nullptr;
    // The options are looked up under the driver's name and, if nothing is found, under "gcnfb". A
    // nonzero result keeps the driver from loading.
    int off = fb_get_options(DRV_MODULE_NAME, &option);
    if (!off && !option)
        off = fb_get_options("gcnfb", &option);
    if (off) {
        kfree(option);
        return -ENODEV;
    }
    if (option && *option)
        vifb_setup(option);
    // vifb_setup keeps only numbers and flags, no pointers into the string, so it can be freed
    // here.
    kfree(option);
    // The encoder's driver may register first, as its probe defers until a controller exists. Its
    // failure is only logged, and the display driver is registered regardless.
    int ret = i2c_add_driver(&vi_ave_driver);
    if (ret)
        pr_err("%s: failed to register AVE (%d)\n", DRV_MODULE_NAME, ret);
    return platform_driver_register(&vifb_of_driver);
}
device_initcall(vifb_init_module);

} // namespace

} // namespace vorel
