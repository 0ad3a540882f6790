// The framebuffer core: the record of one framebuffer (fb_info) with the driver's operations,
// the table of registered framebuffers, mode changes, panning and blanking
// (drivers/video/fbdev/core/fbmem.cpp, fb_info.cpp); colour maps (fbcmap.cpp) and video modes
// (modedb.cpp); the device file /dev/fbN, /proc/fb (fb_chrdev.cpp) and the class device's
// attributes (fbsysfs.cpp); the read and write routines for framebuffers in ordinary memory
// (fb_sys_fops.cpp); the "video=" option store (drivers/video/cmdline.cpp) and the calls into
// the framebuffer console (fbcon.cpp).
#pragma once

#include <uapi/vorel/fb.h>
#include <vorel/compiler.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/notifier.h>
#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct device_class;
struct file;
struct fb_info;
struct vm_area_struct;

// Flags of fb_info.
constexpr u32 FBINFO_VIRTFB = 0x4;
constexpr u32 FBINFO_READS_FAST = 0x80;
constexpr u32 FBINFO_HWACCEL_YPAN = 0x2000;
constexpr u32 FBINFO_MISC_TILEBLITTING = 0x20000;
constexpr u32 FBINFO_MISC_ALWAYS_SETPAR = 0x40000;
constexpr u32 FBINFO_FOREIGN_ENDIAN = 0x100000;
constexpr u32 FBINFO_HIDE_SMEM_START = 0x200000;

constexpr u32 FBINFO_STATE_RUNNING = 0;
constexpr u32 FBINFO_STATE_SUSPENDED = 1;

constexpr u32 FB_PIXMAP_DEFAULT = 1;
constexpr u32 FB_PIXMAP_IO = 4;
constexpr u32 FB_PIXMAP_SYNC = 256;

// A colour map: 16-bit components, transp optional.
struct fb_cmap {
    u32 start;
    u32 len;
    u16 *red;
    u16 *green;
    u16 *blue;
    u16 *transp;
};

struct fb_modelist {
    list_head list;
    fb_videomode mode;
};

constexpr u16 FB_MISC_1ST_DETAIL = 2;

struct fb_monspecs {
    u32 hfmin, hfmax;
    u32 dclkmin, dclkmax;
    u16 vfmin, vfmax;
    u16 misc;
    u8 max_x, max_y;
};

struct fb_pixmap {
    u8 *addr;
    u32 size;
    u32 offset;
    u32 buf_align;
    u32 scan_align;
    u32 access_align;
    u32 flags;
    u64 blit_x;
    u64 blit_y[2];
};

// Drawing records: positions and sizes in pixels, colours as colour indices.
constexpr u32 ROP_COPY = 0;
constexpr u32 ROP_XOR = 1;

struct fb_fillrect {
    u32 dx, dy, width, height;
    u32 color;
    u32 rop;
};

struct fb_copyarea {
    u32 dx, dy, width, height;
    u32 sx, sy;
};

// depth 1: a bitmap, one bit per pixel, most significant bit first, rows padded to bytes.
struct fb_image {
    u32 dx, dy, width, height;
    u32 fg_color, bg_color;
    u8 depth;
    const u8 *data;
    fb_cmap cmap;
};

constexpr u16 FB_CUR_SETIMAGE = 0x01;
constexpr u16 FB_CUR_SETPOS = 0x02;
constexpr u16 FB_CUR_SETHOT = 0x04;
constexpr u16 FB_CUR_SETCMAP = 0x08;
constexpr u16 FB_CUR_SETSHAPE = 0x10;
constexpr u16 FB_CUR_SETSIZE = 0x20;

struct fbcurpos {
    u16 x, y;
};

struct fb_cursor {
    u16 set;
    u16 enable;
    u16 rop;
    const u8 *mask;
    fbcurpos hot;
    fb_image image;
};
// Glyph widths (bit w-1) and heights (bit h-1) and the glyph count a mode can draw; in a
// requirement, flags bit 0 asks for every console.
struct fb_blit_caps {
    u64 x;
    u64 y[2];
    u32 len;
    u32 flags;
};

struct module;

struct fb_ops {
    module *owner;
    int (*fb_open)(fb_info *info, int user);
    int (*fb_release)(fb_info *info, int user);
    ssize_t (*fb_read)(fb_info *info, char *buf, size_t count, loff_t *ppos);
    ssize_t (*fb_write)(fb_info *info, const char *buf, size_t count, loff_t *ppos);
    int (*fb_check_var)(fb_var_screeninfo *var, fb_info *info);
    int (*fb_set_par)(fb_info *info);
    int (*fb_setcolreg)(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp, fb_info *info);
    int (*fb_setcmap)(fb_cmap *cmap, fb_info *info);
    int (*fb_blank)(int blank, fb_info *info);
    int (*fb_pan_display)(fb_var_screeninfo *var, fb_info *info);
    void (*fb_fillrect)(fb_info *info, const fb_fillrect *rect);
    void (*fb_copyarea)(fb_info *info, const fb_copyarea *area);
    void (*fb_imageblit)(fb_info *info, const fb_image *image);
    int (*fb_cursor)(fb_info *info, fb_cursor *cursor);
    int (*fb_sync)(fb_info *info);
    int (*fb_ioctl)(fb_info *info, unsigned int cmd, unsigned long arg);
    int (*fb_compat_ioctl)(fb_info *info, unsigned int cmd, unsigned long arg);
    int (*fb_mmap)(fb_info *info, vm_area_struct *vma);
    void (*fb_get_caps)(fb_info *info, fb_blit_caps *caps, fb_var_screeninfo *var);
    void (*fb_destroy)(fb_info *info);
};

struct fb_info {
    refcount_t count;
    int node;
    u32 flags;
    int rotate_hint;
    mutex lock;
    mutex mm_lock;
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    fb_monspecs monspecs;
    fb_pixmap pixmap;
    fb_pixmap sprite;
    fb_cmap cmap;
    list_head modelist;
    fb_videomode *mode;
    int blank;
    device *dev;
    const fb_ops *fbops;
    device *device_;
    u8 *screen_base;
    u32 screen_size;
    u32 *pseudo_palette;
    u32 state;
    void *fbcon_par;
    void *par;
    bool skip_switch;
    bool skip_panic;
};

// fbmem.cpp, fb_info.cpp
fb_info *framebuffer_alloc(size_t size, device *parent);
void framebuffer_release(fb_info *info);
int register_framebuffer(fb_info *info);
void unregister_framebuffer(fb_info *info);
int devm_register_framebuffer(device *dev, fb_info *info);
fb_info *get_fb_info(unsigned idx);
void put_fb_info(fb_info *info);
int fb_set_var(fb_info *info, fb_var_screeninfo *var);
int fb_pan_display(fb_info *info, fb_var_screeninfo *var);
int fb_blank(fb_info *info, int blank);
void fb_set_suspend(fb_info *info, int state);
// The colour depth of a screen description: 1 for monochrome visuals, the common length of
// equal colour fields, else the sum of the red, green and blue lengths.  In line, as is the
// pixmap reservation below: the framebuffer console asks for both at every glyph run.
__always_inline int fb_get_color_depth(const fb_var_screeninfo *var, const fb_fix_screeninfo *fix)
{
    if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10)
        return 1;
    if (var->green.length == var->blue.length && var->green.length == var->red.length &&
        var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
        return int(var->green.length);
    return int(var->green.length + var->red.length + var->blue.length);
}
// Reserves size bytes of the pixmap (a ring: from its start again when the rest is too small,
// after the driver's sync when the pixmap asks for it); an I/O pixmap is always its start.
__always_inline u8 *fb_get_buffer_offset(fb_info *info, fb_pixmap *buf, u32 size)
{
    if (buf->flags & FB_PIXMAP_IO) {
        if (info->fbops->fb_sync && (buf->flags & FB_PIXMAP_SYNC))
            info->fbops->fb_sync(info);
        return buf->addr;
    }
    u32 align = buf->buf_align ? buf->buf_align - 1 : 0;
    u32 offset = (buf->offset + align) & ~align;
    if (offset + size > buf->size) {
        if (info->fbops->fb_sync && (buf->flags & FB_PIXMAP_SYNC))
            info->fbops->fb_sync(info);
        offset = 0;
    }
    buf->offset = offset + size;
    return buf->addr + offset;
}
void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, const u8 *src, u32 s_pitch, u32 height);
void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, const u8 *src, u32 idx, u32 height, u32 shift_high,
                             u32 shift_low, u32 mod);
int fb_register_client(notifier_block *nb);
int fb_unregister_client(notifier_block *nb);
int fb_notifier_call_chain(unsigned long val, void *v);
// Stores pat into words words from d (word aligned): sixteen a store-multiple on the console,
// groups of four in the host build.
extern "C" void cfb_fill_words(u32 *d, unsigned long words, u32 pat);

extern fb_info *registered_fb[FB_MAX];
extern int num_registered_fb;
extern mutex registration_lock;
extern const device_class *fb_class;
// Boot: the class "graphics", /proc/fb and major 29.
int fbmem_init();

// fbcmap.cpp
int fb_alloc_cmap(fb_cmap *cmap, int len, int transp);
int fb_alloc_cmap_gfp(fb_cmap *cmap, int len, int transp, gfp_t flags);
void fb_dealloc_cmap(fb_cmap *cmap);
int fb_copy_cmap(const fb_cmap *from, fb_cmap *to);
int fb_cmap_to_user(const fb_cmap *from, fb_cmap_user *to);
int fb_set_cmap(fb_cmap *cmap, fb_info *info);
int fb_set_user_cmap(fb_cmap_user *cmap, fb_info *info);
const fb_cmap *fb_default_cmap(int len);
void fb_invert_cmaps();

// modedb.cpp
void fb_var_to_videomode(fb_videomode *mode, const fb_var_screeninfo *var);
void fb_videomode_to_var(fb_var_screeninfo *var, const fb_videomode *mode);
int fb_mode_is_equal(const fb_videomode *m1, const fb_videomode *m2);
int fb_add_videomode(const fb_videomode *mode, list_head *head);
void fb_delete_videomode(const fb_videomode *mode, list_head *head);
void fb_destroy_modelist(list_head *head);
const fb_videomode *fb_match_mode(const fb_var_screeninfo *var, list_head *head);
const fb_videomode *fb_find_best_mode(const fb_var_screeninfo *var, list_head *head);
const fb_videomode *fb_find_nearest_mode(const fb_videomode *mode, list_head *head);
int fb_videomode_to_modelist(const fb_videomode *modedb, int num, list_head *head);
int fb_new_modelist(fb_info *info);
// The built-in database of standard modes and the search through a database by mode string;
// fb_find_mode returns 0 when no mode fits, 1 for the asked mode (also a computed one), 2 for
// the asked resolution at another refresh, 3 for the default mode, 4 for the first usable
// database mode and 5 for the nearest larger one.
extern const fb_videomode modedb[];
extern const unsigned modedb_size;
int fb_try_mode(fb_var_screeninfo *var, fb_info *info, const fb_videomode *mode, unsigned bpp);
int fb_find_mode(fb_var_screeninfo *var, fb_info *info, const char *mode_option, const fb_videomode *db,
                 unsigned dbsize, const fb_videomode *default_mode, unsigned default_bpp);
int fb_find_mode_cvt(fb_videomode *mode, int margins, int rb);
int fb_validate_mode(const fb_var_screeninfo *var, fb_info *info);
const fb_videomode *fb_find_best_display(const fb_monspecs *specs, list_head *head);
int fb_parse_edid(const u8 *edid, fb_var_screeninfo *var);
void fb_edid_to_monspecs(const u8 *edid, fb_monspecs *specs);
void fb_destroy_modedb(fb_videomode *modedb);
int fb_get_mode(int flags, u32 val, fb_var_screeninfo *var, fb_info *info);
const u8 *fb_firmware_edid(device *dev);

// fb_chrdev.cpp, fbsysfs.cpp
int fb_register_chrdev();
void fb_unregister_chrdev();
int fb_init_procfs();
void fb_cleanup_procfs();
int fb_device_create(fb_info *info);
void fb_device_destroy(fb_info *info);
fb_info *file_fb_info(file *file);

// The generic drawing routines for packed-pixel screens in ordinary memory (cfbfillrect.cpp,
// cfbcopyarea.cpp, cfbimgblt.cpp).
void cfb_fillrect(fb_info *info, const fb_fillrect *rect);
void cfb_copyarea(fb_info *info, const fb_copyarea *area);
void cfb_imageblit(fb_info *info, const fb_image *image);

// fb_sys_fops.cpp
ssize_t fb_sys_read(fb_info *info, char *buf, size_t count, loff_t *ppos);
ssize_t fb_sys_write(fb_info *info, const char *buf, size_t count, loff_t *ppos);

// The framebuffer console's side of the core (fbcon.cpp): registrations map and take over
// consoles, mode changes resize them, and the core asks which modes the consoles allow.
void fb_console_init();
void fbcon_remap_all(fb_info *info);
int fbcon_fb_registered(fb_info *info);
void fbcon_fb_unregistered(fb_info *info);
void fbcon_fb_unbind(fb_info *info);
void fbcon_delete_modelist(list_head *head);
void fbcon_new_modelist(fb_info *info);
void fbcon_suspended(fb_info *info);
void fbcon_resumed(fb_info *info);
int fbcon_modechange_possible(fb_info *info, fb_var_screeninfo *var);
void fbcon_update_vcs(fb_info *info, bool all);
void fbcon_fb_blanked(fb_info *info, int blank);
int fbcon_mode_deleted(fb_info *info, fb_videomode *mode);
void fbcon_get_requirement(fb_info *info, fb_blit_caps *caps);
int fbcon_get_con2fb_map_ioctl(void *argp);
int fbcon_set_con2fb_map_ioctl(void *argp);

// drivers/video/cmdline.cpp
int fb_get_options(const char *name, char **option);
const char *video_get_options(const char *name);
bool video_firmware_drivers_only();
bool fb_modesetting_disabled(const char *drvname);

} // namespace vorel
