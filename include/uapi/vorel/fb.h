// The framebuffer device's records for programs: the variable and fixed screen descriptions,
// the user form of a colour map, the mode record of the "modes" attribute, and the ioctl numbers
// of /dev/fbN (major 29).
#pragma once

#include <uapi/vorel/types.h>

#define FB_MAJOR 29
#define FB_MAX 32

// Ioctls: type 'F', no direction or size bits except FBIO_CURSOR.
#define FBIOGET_VSCREENINFO 0x4600
#define FBIOPUT_VSCREENINFO 0x4601
#define FBIOGET_FSCREENINFO 0x4602
#define FBIOGETCMAP 0x4604
#define FBIOPUTCMAP 0x4605
#define FBIOPAN_DISPLAY 0x4606
#define FBIO_CURSOR 0xc0484608u
#define FBIOGET_CON2FBMAP 0x460f
#define FBIOPUT_CON2FBMAP 0x4610
#define FBIOBLANK 0x4611

// fix.type, fix.visual, fix.capabilities.
#define FB_TYPE_PACKED_PIXELS 0
#define FB_TYPE_TEXT 3
#define FB_VISUAL_MONO01 0
#define FB_VISUAL_MONO10 1
#define FB_VISUAL_TRUECOLOR 2
#define FB_VISUAL_PSEUDOCOLOR 3
#define FB_VISUAL_DIRECTCOLOR 4
#define FB_VISUAL_FOURCC 6
#define FB_CAP_FOURCC 1

// var.activate.
#define FB_ACTIVATE_NOW 0
#define FB_ACTIVATE_TEST 2
#define FB_ACTIVATE_MASK 15
#define FB_ACTIVATE_ALL 64
#define FB_ACTIVATE_FORCE 128
#define FB_ACTIVATE_INV_MODE 256
#define FB_ACTIVATE_KD_TEXT 512

// var.sync and var.vmode.
#define FB_SYNC_HOR_HIGH_ACT 1
#define FB_SYNC_VERT_HIGH_ACT 2
#define FB_SYNC_BROADCAST 16
#define FB_VMODE_NONINTERLACED 0
#define FB_VMODE_INTERLACED 1
#define FB_VMODE_DOUBLE 2
#define FB_VMODE_MASK 255
#define FB_VMODE_YWRAP 256

// Blanking levels (FBIOBLANK).
#define FB_BLANK_UNBLANK 0
#define FB_BLANK_NORMAL 1
#define FB_BLANK_VSYNC_SUSPEND 2
#define FB_BLANK_HSYNC_SUSPEND 3
#define FB_BLANK_POWERDOWN 4

struct fb_bitfield {
    __u32 offset;
    __u32 length;
    __u32 msb_right;
};

// 160 bytes.
struct fb_var_screeninfo {
    __u32 xres, yres;
    __u32 xres_virtual, yres_virtual;
    __u32 xoffset, yoffset;
    __u32 bits_per_pixel;
    __u32 grayscale;
    struct fb_bitfield red, green, blue, transp;
    __u32 nonstd;
    __u32 activate;
    __u32 height, width;
    __u32 accel_flags;
    __u32 pixclock;
    __u32 left_margin, right_margin, upper_margin, lower_margin;
    __u32 hsync_len, vsync_len;
    __u32 sync;
    __u32 vmode;
    __u32 rotate;
    __u32 colorspace;
    __u32 reserved[4];
};

// 68 bytes.
struct fb_fix_screeninfo {
    char id[16];
    __u32 smem_start;
    __u32 smem_len;
    __u32 type;
    __u32 type_aux;
    __u32 visual;
    __u16 xpanstep, ypanstep, ywrapstep;
    __u32 line_length;
    __u32 mmio_start;
    __u32 mmio_len;
    __u32 accel;
    __u16 capabilities;
    __u16 reserved[2];
};

// The user form of a colour map: 24 bytes of start, length and four array pointers (transp
// may be empty).
struct fb_cmap_user {
    __u32 start;
    __u32 len;
    __u16 *red;
    __u16 *green;
    __u16 *blue;
    __u16 *transp;
};

// 56 bytes: the records written to the "modes" attribute.
struct fb_videomode {
    const char *name;
    __u32 refresh;
    __u32 xres, yres;
    __u32 pixclock;
    __u32 left_margin, right_margin, upper_margin, lower_margin;
    __u32 hsync_len, vsync_len;
    __u32 sync;
    __u32 vmode;
    __u32 flag;
};

#define FB_MODE_IS_UNKNOWN 0
#define FB_MODE_IS_DETAILED 1
#define FB_MODE_IS_STANDARD 2
#define FB_MODE_IS_VESA 4
#define FB_MODE_IS_CALCULATED 8
#define FB_MODE_IS_FIRST 16
#define FB_MODE_IS_FROM_VAR 32

struct fb_con2fbmap {
    __u32 console;
    __u32 framebuffer;
};
