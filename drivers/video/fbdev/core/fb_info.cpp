// Allocation and release of a framebuffer record with the driver's private area behind it.
#include <vorel/bug.h>
#include <vorel/fb.h>
#include <vorel/slab.h>

namespace vorel {

fb_info *framebuffer_alloc(size_t size, device *parent)
{
    constexpr size_t padding = sizeof(long) - sizeof(fb_info) % sizeof(long);
    size_t fb_size = sizeof(fb_info) + (padding == sizeof(long) ? 0 : padding);
    auto *p = static_cast<u8 *>(kzalloc(fb_size + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    auto *info = reinterpret_cast<fb_info *>(p);
    if (size)
        info->par = p + fb_size;
    info->device_ = parent;
    info->rotate_hint = -1;
    info->blank = FB_BLANK_UNBLANK;
    return info;
}

void framebuffer_release(fb_info *info)
{
    if (!info)
        return;
    if (WARN_ON(refcount_read(&info->count)))
        return;
    kfree(info);
}

} // namespace vorel
