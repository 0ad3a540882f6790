// The video-interface framebuffer "gcn-vifb" and its audio/video encoder: what the VI driver
// (gcn-vifb.cpp) and the encoder's I2C driver (gcn-vifb-ave.cpp) share, and the pure pieces
// (timings, register values, the retrace conversion) the host tests check.
#pragma once

#include <asm/io.h>
#include <vorel/fb.h>
#include <vorel/i2c.h>
#include <vorel/interrupt.h>
#include <vorel/types.h>

namespace vorel {

struct device;

struct vi_tv_mode {
    const char *name;
    u32 flags; // bit 0 PAL family, bit 1 progressive
    u32 width;
    u32 height;
    u32 lines;
};

constexpr u32 VI_MODE_PAL = 1;
constexpr u32 VI_MODE_PROGRESSIVE = 2;
constexpr unsigned VI_TV_MODES = 5;
extern const vi_tv_mode vi_tv_modes[VI_TV_MODES];

struct vi_mode_timings {
    u32 top_blank;
    u32 retrace_hpos;
    u32 retrace_line;
    u16 active_lines;
    u8 equ;
    u16 odd_pre_blank, even_pre_blank, odd_post_blank, even_post_blank;
    u8 burst_start[4];
    u16 burst_end[4];
    u16 half_line_width;
    u8 hsync_width;
    u8 hsync_to_burst_start;
    u8 hsync_to_burst_end;
    u16 half_line_to_hblank_start;
    u16 hsync_to_hblank_end;
};

constexpr u8 VI_FLAG_CABLE = 0x80;

struct vi_ctl {
    u8 __iomem *regs;
    unsigned irq;
    const vi_tv_mode *mode;
    vi_mode_timings timings;
    u8 flags;
    fb_info *info;
    i2c_client *ave;
    device *dev;
};

// FOURCC colour spaces of the shadow buffer.
constexpr u32 VI_FOURCC_RGBP = 0x50424752;
constexpr u32 VI_FOURCC_RGB4 = 0x34424752;
constexpr u32 VI_FOURCC_YUYV = 0x56595559;

constexpr u32 VI_XFB_BLACK = 0x10801080;
// The retrace's word for a pair of two black (zero) pixels.
constexpr u32 VI_XFB_PAIR_BLACK = 0x00800080;

// VI register offsets.
constexpr u32 VI_VTR = 0x00, VI_DCR = 0x02, VI_HTR0 = 0x04, VI_HTR1 = 0x08, VI_VTO = 0x0c, VI_VTE = 0x10,
              VI_BBOI = 0x14, VI_BBEI = 0x18, VI_TFBL = 0x1c, VI_TFBR = 0x20, VI_BFBL = 0x24, VI_BFBR = 0x28,
              VI_DI0 = 0x30, VI_DI1 = 0x34, VI_DI2 = 0x38, VI_DI3 = 0x3c, VI_HSW = 0x48, VI_HSR = 0x4a,
              VI_FCT0 = 0x4c, VI_VICLK = 0x6c, VI_VISEL = 0x6e;
constexpr u32 VI_DCR_ENABLE = 1, VI_DCR_RESET = 2, VI_DCR_PROGRESSIVE = 4;
constexpr u32 VI_DI_INT = 0x80000000u, VI_DI_ENABLE = 0x10000000u;

// Driver-wide state.
extern i2c_client *vifb_ave_client;
extern vi_ctl *vifb_first_ctl;
extern u32 vifb_colorspace;
extern int vifb_scan_option, vifb_refresh_option, vifb_tv_option;
extern bool vifb_ypan;

// Timing calculators: 0 or -EINVAL; they also fill var's margins.
int vi_ntsc_525_calc_horz_timings(vi_mode_timings *t, fb_var_screeninfo *var);
int vi_pal_625_calc_horz_timings(vi_mode_timings *t, fb_var_screeninfo *var);
int vi_calc_vert_timings(vi_mode_timings *t, fb_var_screeninfo *var, u32 max, u32 base, u32 equ);

// The register values of vi_setup_tv_mode for a mode row, timings and var, in programming
// order: vertical timing, DCR, the two horizontal timings, the two field timings, the two
// burst blanking registers and the picture configuration.
struct vi_tv_regs {
    u16 vtr, dcr;
    u32 htr0, htr1, vto, vte, bboi, bbei;
    u16 hsw;
    u32 di1;
};
void vi_tv_register_values(const vi_tv_mode *mode, const vi_mode_timings *t, const fb_var_screeninfo *var,
                           vi_tv_regs *regs);

// The boot options string of "video=gcn-vifb:...".
void vifb_setup(char *options);

int vifb_check_var(fb_var_screeninfo *var, fb_info *info);
int vi_attach_ave(vi_ctl *ctl, i2c_client *client);
int vi_setup_tv_mode(vi_ctl *ctl, bool force_detect);

// Retrace conversion of one pair of pixels into an XFB word.
u32 vi_rgbp_pair(u32 word);
u32 vi_rgb4_pair(u32 left, u32 right);
// The RGBP conversion of lines source lines of line_length bytes into the XFB, as many as fit
// in room bytes of both buffers.
void vi_convert_rgbp_lines(const u8 *src, u32 __iomem *xfb, u32 line_length, u32 lines, unsigned long room);
#if defined(__powerpc__)
// The console's conversion of whole 16-word blocks (arch/powerpc/lib/vi_xfb.S) against the
// pair cache of a conversion, whose 64 bytes before it hold 16 black pairs: the number of
// words left from the first word the cache lacks, 0 when all blocks are done.
extern "C" unsigned long vi_xfb_rgbp_blocks(const u32 *src, u32 __iomem *xfb, unsigned long blocks, void *cache);
#endif
// Converts the whole visible shadow buffer of info into the XFB by vifb_colorspace (nothing
// for YUYV): the retrace's work, in hard-interrupt context or with interrupts off.
void vi_convert(const fb_info *info);
irqreturn_t vi_irq_handler(int irq, void *dev);

// The encoder (gcn-vifb-ave.cpp).
extern i2c_client_driver vi_ave_driver;
void vi_ave_setup(vi_ctl *ctl);
int vi_ave_get_video_format(vi_ctl *ctl, u8 *format);

} // namespace vorel
