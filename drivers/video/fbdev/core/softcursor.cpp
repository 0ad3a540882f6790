// The soft cursor: a cursor record drawn as a monochrome image, the glyph combined with the
// cursor mask (XOR for the console's cursor), assembled in the framebuffer's pixmap.
#include "fbcon.h"

#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Builds the cursor's picture in a scratch buffer kept in the console's fbcon_par, pads its rows
// into the framebuffer's pixmap and hands the result to the driver's fb_imageblit. A framebuffer
// that is not running, or has no blit or no pixmap, gives 0 with nothing drawn.
int soft_cursor(fb_info *info, fb_cursor *cursor)
{
    fbcon_par *par = fbcon_info_par(info);
    if (info->state != FBINFO_STATE_RUNNING || !info->fbops->fb_imageblit || !info->pixmap.addr)
        return 0;
    u32 scan_align = info->pixmap.scan_align ? info->pixmap.scan_align - 1 : 0;
    u32 buf_align = info->pixmap.buf_align ? info->pixmap.buf_align - 1 : 0;
    u32 s_pitch = (cursor->image.width + 7) >> 3;
    u32 dsize = s_pitch * cursor->image.height;
    u32 total = u32(sizeof(fb_image)) + dsize;
    // The scratch buffer holds an fb_image followed by the glyph bytes and is reallocated only
    // when their total changes. A failed allocation leaves the size at 0, so the next call tries
    // again.
    if (par->cursor_size != total) {
        kfree(par->cursor_src);
        par->cursor_src = static_cast<u8 *>(kmalloc(total, GFP_ATOMIC));
        if (!par->cursor_src) {
            par->cursor_size = 0;
            return -ENOMEM;
        }
        par->cursor_size = total;
    }
    auto *image = reinterpret_cast<fb_image *>(par->cursor_src);
    u8 *src = par->cursor_src + sizeof(fb_image);
    *image = cursor->image;
    // Rounding with a mask needs a power-of-two alignment: a 1-byte row with scan_align 4 becomes
    // 4 bytes.
    u32 d_pitch = (s_pitch + scan_align) & ~scan_align;
    u32 size = ((d_pitch * image->height) + buf_align) & ~buf_align;
    u8 *dst = fb_get_buffer_offset(info, &info->pixmap, size);
    if (cursor->enable) {
        if (cursor->rop == ROP_XOR) {
            for (u32 i = 0; i < dsize; i++)
                src[i] = image->data[i] ^ cursor->mask[i];
        } else {
            for (u32 i = 0; i < dsize; i++)
                src[i] = image->data[i] & cursor->mask[i];
        }
    } else {
        memcpy(src, image->data, dsize);
    }
    fb_pad_aligned_buffer(dst, d_pitch, src, s_pitch, image->height);
    image->data = dst;
    info->fbops->fb_imageblit(info, image);
    return 0;
}

} // namespace vorel
