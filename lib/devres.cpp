// Managed I/O mappings: register mappings, the memory regions they claim and port mappings
// tied to a device, undone with its other managed resources when the driver unbinds; and
// bitmaps freed then.  The processor has no memory-type registers, so the write-combining
// reservations record nothing but themselves.
#include <vorel/bitmap.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/of_address.h>

namespace vorel {

namespace {

enum devm_ioremap_type {
    DEVM_IOREMAP = 0,
    DEVM_IOREMAP_UC, // uncached without guarding: not provided by this build
    DEVM_IOREMAP_WC,
    DEVM_IOREMAP_NP, // non-posted: not provided by this build
};

// The record holds only the mapping's address, so res points to a pointer and is dereferenced once
// before unmapping.
void devm_ioremap_release(device *, void *res) { iounmap(*static_cast<void **>(res)); }

// Compares the stored address itself: a mapping is found only by the exact address that was
// returned for it, not by one inside it.
int devm_ioremap_match(device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }

// The record is allocated before the mapping is made, so that nothing can fail once the mapping
// exists. Failure is a null pointer here, not an ERR_PTR.
void *__devm_ioremap(device *dev, resource_size_t offset, resource_size_t size, devm_ioremap_type type)
{
    auto **ptr = static_cast<void **>(
        __devres_alloc_node(devm_ioremap_release, sizeof(void *), GFP_KERNEL, -1, "devm_ioremap_release"));
    if (!ptr)
        return nullptr;
    void *addr = nullptr;
    switch (type) {
    case DEVM_IOREMAP:
        addr = ioremap(offset, size);
        break;
    case DEVM_IOREMAP_WC:
        addr = ioremap_wc(offset, size);
        break;
    // DEVM_IOREMAP_UC and DEVM_IOREMAP_NP end here with addr still null, so callers see them as a
    // failed mapping.
    default:
        break;
    }
    if (!addr) {
        // The record is not yet attached to the device, so it is freed directly and its release
        // function has no address to unmap.
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

// Checks the resource, claims its region, then maps it. Each failure comes back as an ERR_PTR, so
// callers test with IS_ERR and not for null.
void *__devm_ioremap_resource(device *dev, const resource *res, devm_ioremap_type type)
{
    BUG_ON(!dev);
    if (!res || resource_type(res) != IORESOURCE_MEM)
        return ERR_PTR(dev_err_probe(dev, -EINVAL, "invalid resource %pR\n", res));
    // Only a plain request is changed by the flag; a write-combining one keeps its type. The
    // changed type has no mapping call in __devm_ioremap, so such a resource ends in -ENOMEM with
    // its region given back.
    if (type == DEVM_IOREMAP && (res->flags & IORESOURCE_MEM_NONPOSTED))
        type = DEVM_IOREMAP_NP;
    resource_size_t size = resource_size(res);
    // The name is managed memory too, so the error paths below need not free it.
    const char *pretty = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name)
                                   : devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
    if (!pretty)
        return ERR_PTR(dev_err_probe(dev, -ENOMEM, "can't generate pretty name for resource %pR\n", res));
    if (!devm_request_mem_region(dev, res->start, size, pretty))
        return ERR_PTR(dev_err_probe(dev, -EBUSY, "can't request region for resource %pR\n", res));
    void *dest = __devm_ioremap(dev, res->start, size, type);
    if (!dest) {
        // Without this the range would stay claimed until the driver unbinds, and a second attempt
        // would fail with -EBUSY.
        devm_release_mem_region(dev, res->start, size);
        return ERR_PTR(dev_err_probe(dev, -ENOMEM, "ioremap failed for resource %pR\n", res));
    }
    return dest;
}

void devm_ioport_map_release(device *, void *res) { ioport_unmap(*static_cast<void **>(res)); }

int devm_ioport_map_match(device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }

struct arch_wc_devres {
    unsigned long start, size;
};

void devm_bitmap_free(void *data) { bitmap_free(static_cast<unsigned long *>(data)); }

// Nothing to undo for either kind of reservation: devm_arch_reservation only stores the range.
void devm_arch_phys_ac_add_release(device *, void *) {}
void devm_arch_io_free_memtype_wc_release(device *, void *) {}

// A reservation record that undoes nothing: the bookkeeping a driver expects, no registers.
int devm_arch_reservation(device *dev, dr_release_t release, const char *name, unsigned long start,
                          unsigned long size)
{
    auto *dr = static_cast<arch_wc_devres *>(__devres_alloc_node(release, sizeof(arch_wc_devres), GFP_KERNEL, -1, name));
    if (!dr)
        return -ENOMEM;
    dr->start = start;
    dr->size = size;
    devres_add(dev, dr);
    return 0;
}

} // namespace

void *devm_ioremap(device *dev, resource_size_t offset, resource_size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP);
}

void *devm_ioremap_uc(device *dev, resource_size_t offset, resource_size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_UC);
}

void *devm_ioremap_wc(device *dev, resource_size_t offset, resource_size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_WC);
}

void *devm_ioremap_resource(device *dev, const resource *res) { return __devm_ioremap_resource(dev, res, DEVM_IOREMAP); }

void *devm_ioremap_resource_wc(device *dev, const resource *res)
{
    return __devm_ioremap_resource(dev, res, DEVM_IOREMAP_WC);
}

// A failed address lookup gives -EINVAL and leaves *size untouched. After that *size is written
// before the mapping is tried, so it can be set even when an ERR_PTR is returned.
void *devm_of_iomap(device *dev, const device_node *node, int index, resource_size_t *size)
{
    resource res;
    if (of_address_to_resource(node, index, &res))
        return ERR_PTR(-EINVAL);
    if (size)
        *size = resource_size(&res);
    return devm_ioremap_resource(dev, &res);
}

// Releases the mapping's record only. A region claimed by devm_ioremap_resource has a record of
// its own and stays claimed. The warning reports an address with no matching record.
void devm_iounmap(device *dev, void *addr)
{
    WARN_ON(devres_release(dev, devm_ioremap_release, devm_ioremap_match, addr));
}

void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr)
{
    auto **ptr = static_cast<void **>(
        __devres_alloc_node(devm_ioport_map_release, sizeof(void *), GFP_KERNEL, -1, "devm_ioport_map_release"));
    if (!ptr)
        return nullptr;
    void *addr = ioport_map(port, nr);
    if (!addr) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

// Port mappings are searched under their own release function, so an address from devm_ioremap is
// not found here.
void devm_ioport_unmap(device *dev, void *addr)
{
    WARN_ON(devres_release(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

int devm_arch_phys_wc_add(device *dev, unsigned long base, unsigned long size)
{
    return devm_arch_reservation(dev, devm_arch_phys_ac_add_release, "devm_arch_phys_ac_add_release", base, size);
}

int devm_arch_io_reserve_memtype_wc(device *dev, resource_size_t start, resource_size_t size)
{
    return devm_arch_reservation(dev, devm_arch_io_free_memtype_wc_release, "devm_arch_io_free_memtype_wc_release",
                                 start, size);
}

unsigned long *devm_bitmap_alloc(device *dev, unsigned nbits, gfp_t flags)
{
    unsigned long *bitmap = bitmap_alloc(nbits, flags);
    if (!bitmap)
        return nullptr;
    // On failure this call has already run devm_bitmap_free on the bitmap, so freeing it again
    // here would be a double free.
    if (__devm_add_action_or_reset(dev, devm_bitmap_free, bitmap, "devm_bitmap_free"))
        return nullptr;
    return bitmap;
}

unsigned long *devm_bitmap_zalloc(device *dev, unsigned nbits, gfp_t flags)
{
    return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}

} // namespace vorel
