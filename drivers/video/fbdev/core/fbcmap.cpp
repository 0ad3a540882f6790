// Colour maps: allocation with the default palette, copies between overlapping register
// ranges, loading into the driver and the exchange with user space.
#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// The default maps below are const but point at writable arrays, because fb_invert_cmaps rewrites
// these entries in place.
u16 red2[] = {0x0000, 0xaaaa};
u16 green2[] = {0x0000, 0xaaaa};
u16 blue2[] = {0x0000, 0xaaaa};
u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 green4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 blue4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 red8[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
u16 green8[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
u16 blue8[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};
u16 red16[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
               0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 green16[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                 0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 blue16[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

const fb_cmap default_2_colors = {0, 2, red2, green2, blue2, nullptr};
const fb_cmap default_4_colors = {0, 4, red4, green4, blue4, nullptr};
const fb_cmap default_8_colors = {0, 8, red8, green8, blue8, nullptr};
const fb_cmap default_16_colors = {0, 16, red16, green16, blue16, nullptr};

// The overlap of two register ranges: the source and destination skips and the count, or
// -EINVAL when they do not overlap.
int cmap_overlap(const fb_cmap *from, const fb_cmap *to, u32 *fromoff, u32 *tooff, u32 *count)
{
    *fromoff = 0;
    *tooff = 0;
    if (to->start > from->start)
        *fromoff = to->start - from->start;
    else
        *tooff = from->start - to->start;
    // Checked before the subtractions below, which would wrap in unsigned arithmetic once a skip
    // passed the end of its range. A source at 0 of length 16 and a destination at 8 of length 256
    // give fromoff 8, tooff 0 and a count of 8.
    if (*fromoff >= from->len || *tooff >= to->len)
        return -EINVAL;
    *count = from->len - *fromoff < to->len - *tooff ? from->len - *fromoff : to->len - *tooff;
    return 0;
}

} // namespace

// Arrays are replaced only when the length changes; with an equal length they are kept and transp
// is not looked at. The old len and pointers are read and freed, so the map must be initialised.
// The default palette fills at most 16 entries: in a new 256-entry map, entries 16 to 255 stay
// zero. A failure leaves the map empty.
int fb_alloc_cmap_gfp(fb_cmap *cmap, int len, int transp, gfp_t flags)
{
    flags |= __GFP_NOWARN;
    if (cmap->len != u32(len)) {
        fb_dealloc_cmap(cmap);
        if (!len)
            return 0;
        size_t size = size_t(len) * sizeof(u16);
        cmap->red = static_cast<u16 *>(kzalloc(size, flags));
        cmap->green = static_cast<u16 *>(kzalloc(size, flags));
        cmap->blue = static_cast<u16 *>(kzalloc(size, flags));
        if (!cmap->red || !cmap->green || !cmap->blue)
            goto fail;
        if (transp) {
            cmap->transp = static_cast<u16 *>(kzalloc(size, flags));
            if (!cmap->transp)
                goto fail;
        } else {
            cmap->transp = nullptr;
        }
    }
    cmap->start = 0;
    cmap->len = u32(len);
    if (int ret = fb_copy_cmap(fb_default_cmap(len), cmap)) {
        fb_dealloc_cmap(cmap);
        return ret;
    }
    return 0;
fail:
    fb_dealloc_cmap(cmap);
    return -ENOMEM;
}

int fb_alloc_cmap(fb_cmap *cmap, int len, int transp) { return fb_alloc_cmap_gfp(cmap, len, transp, GFP_ATOMIC); }

// kfree accepts null, so this also cleans up a half-allocated map on the failure path. Clearing
// the pointers and the length makes a second call harmless.
void fb_dealloc_cmap(fb_cmap *cmap)
{
    kfree(cmap->red);
    kfree(cmap->green);
    kfree(cmap->blue);
    kfree(cmap->transp);
    cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
    cmap->start = cmap->len = 0;
}

// Only registers present in both maps are written; the rest of the destination keeps its values.
// Transparency is copied only when both sides have it.
int fb_copy_cmap(const fb_cmap *from, fb_cmap *to)
{
    u32 fromoff, tooff, count;
    if (cmap_overlap(from, to, &fromoff, &tooff, &count))
        return -EINVAL;
    size_t size = count * sizeof(u16);
    memcpy(to->red + tooff, from->red + fromoff, size);
    memcpy(to->green + tooff, from->green + fromoff, size);
    memcpy(to->blue + tooff, from->blue + fromoff, size);
    if (from->transp && to->transp)
        memcpy(to->transp + tooff, from->transp + fromoff, size);
    return 0;
}

int fb_cmap_to_user(const fb_cmap *from, fb_cmap_user *to)
{
    // cmap_overlap reads only the start and length, so a kernel-side map without arrays is enough;
    // the user pointers are touched by copy_to_user alone.
    fb_cmap dst = {to->start, to->len, nullptr, nullptr, nullptr, nullptr};
    u32 fromoff, tooff, count;
    if (cmap_overlap(from, &dst, &fromoff, &tooff, &count))
        return -EINVAL;
    size_t size = count * sizeof(u16);
    if (copy_to_user(to->red + tooff, from->red + fromoff, size) ||
        copy_to_user(to->green + tooff, from->green + fromoff, size) ||
        copy_to_user(to->blue + tooff, from->blue + fromoff, size))
        return -EFAULT;
    if (from->transp && to->transp && copy_to_user(to->transp + tooff, from->transp + fromoff, size))
        return -EFAULT;
    return 0;
}

// fb_setcmap is preferred when the driver has both hooks. With fb_setcolreg, the first refused
// register ends the loop and the result is still 0.
int fb_set_cmap(fb_cmap *cmap, fb_info *info)
{
    if (int(cmap->start) < 0 || (!info->fbops->fb_setcolreg && !info->fbops->fb_setcmap))
        return -EINVAL;
    if (info->fbops->fb_setcmap) {
        int rc = info->fbops->fb_setcmap(cmap, info);
        if (rc)
            return rc;
    } else {
        u32 start = cmap->start;
        for (u32 i = 0; i < cmap->len; i++) {
            unsigned trans = cmap->transp ? cmap->transp[i] : 0xffff;
            if (info->fbops->fb_setcolreg(start++, cmap->red[i], cmap->green[i], cmap->blue[i], trans, info))
                break;
        }
    }
    // The result is ignored: info->cmap may be empty or cover other registers, and then nothing is
    // recorded.
    fb_copy_cmap(cmap, &info->cmap);
    return 0;
}

int fb_set_user_cmap(fb_cmap_user *cmap, fb_info *info)
{
    // The 64-bit product cannot wrap. At most 0x3fffffff entries pass, which also keeps
    // int(cmap->len) positive below.
    if (u64(cmap->len) * sizeof(u16) > 0x7fffffffull)
        return -E2BIG;
    // Registers past the framebuffer's own map would be refused one by one and the request
    // reported as done: refuse it whole.
    if (info->cmap.len && u64(cmap->start) + cmap->len > info->cmap.len)
        return -EINVAL;
    fb_cmap umap{};
    int rc = fb_alloc_cmap_gfp(&umap, int(cmap->len), cmap->transp != nullptr, GFP_KERNEL);
    if (rc)
        return rc;
    size_t size = cmap->len * sizeof(u16);
    if (copy_from_user(umap.red, cmap->red, size) || copy_from_user(umap.green, cmap->green, size) ||
        copy_from_user(umap.blue, cmap->blue, size) ||
        (cmap->transp && copy_from_user(umap.transp, cmap->transp, size))) {
        rc = -EFAULT;
        goto out;
    }
    // Set only now, because fb_alloc_cmap_gfp resets start to 0.
    umap.start = cmap->start;
    // The lock covers the driver call only; the user copies, which may fault and sleep, are
    // finished by now.
    mutex_lock(&info->lock);
    rc = fb_set_cmap(&umap, info);
    mutex_unlock(&info->lock);
out:
    fb_dealloc_cmap(&umap);
    return rc;
}

// Rounds the length up to the next palette: 3 gives the 4-colour map, and anything above 8, such
// as 256, gives the 16-colour one.
const fb_cmap *fb_default_cmap(int len)
{
    if (len <= 2)
        return &default_2_colors;
    if (len <= 4)
        return &default_4_colors;
    if (len <= 8)
        return &default_8_colors;
    return &default_16_colors;
}

// Complements each entry, so 0xaaaa becomes 0x5555 and a second call restores it. Maps filled
// earlier hold copies and do not change.
void fb_invert_cmaps()
{
    auto invert = [](u16 *a, unsigned n) {
        for (unsigned i = 0; i < n; i++)
            a[i] = u16(~a[i]);
    };
    invert(red2, 2), invert(green2, 2), invert(blue2, 2);
    invert(red4, 4), invert(green4, 4), invert(blue4, 4);
    invert(red8, 8), invert(green8, 8), invert(blue8, 8);
    invert(red16, 16), invert(green16, 16), invert(blue16, 16);
}

} // namespace vorel
