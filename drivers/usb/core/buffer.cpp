// DMA mapping of URBs and the controllers' buffer allocators.  On a controller that may not
// use coherent memory every buffer is whole 32-byte cache lines of ordinary memory, mapped for
// streaming DMA and synchronised by hand.
#include "usb.h"

#include <vorel/bug.h>
#include <vorel/dmapool.h>
#include <vorel/genalloc.h>
#include <vorel/gfp.h>
#include <vorel/io.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

// The unit of cache maintenance.
constexpr size_t USB_CACHE_LINE = 32;

static const size_t pool_max[4] = {32, 128, 512, 2048};

static dma_addr_t map_single(device *dev, void *ptr, size_t size, dma_direction dir)
{
    return dma_map_phys(dev, __pa(ptr), size, dir, 0);
}

static void unmap_single(device *dev, dma_addr_t dma, size_t size, dma_direction dir)
{
    dma_unmap_phys(dev, dma, size, dir, 0);
}

// ---- Buffer pools ----------------------------------------------------------------------------

int hcd_buffer_create(usb_hcd *hcd)
{
    if (hcd->localmem_pool || !hcd_uses_dma(hcd) || (hcd->driver->flags & HCD_NO_COHERENT_MEM))
        return 0;
    for (int i = 0; i < 4; i++) {
        char name[16];
        size_t size = pool_max[i];
        snprintf(name, sizeof(name), "buffer-%zu", size);
        hcd->pool[i] = dma_pool_create(name, hcd->self.sysdev, size, size, 0);
        if (!hcd->pool[i]) {
            hcd_buffer_destroy(hcd);
            return -ENOMEM;
        }
    }
    return 0;
}

void hcd_buffer_destroy(usb_hcd *hcd)
{
    if (hcd->driver->flags & HCD_NO_COHERENT_MEM)
        return;
    for (int i = 0; i < 4; i++) {
        dma_pool_destroy(hcd->pool[i]);
        hcd->pool[i] = nullptr;
    }
}

// A whole number of cache lines of zeroed memory, mapped both ways for the buffer's life.
static void *hcd_no_coherent_alloc(usb_hcd *hcd, size_t size, gfp_t mem_flags, dma_addr_t *dma)
{
    size = ALIGN(size, USB_CACHE_LINE);
    void *buf = kzalloc(size, mem_flags);
    if (!buf)
        return nullptr;
    if (!IS_ALIGNED(reinterpret_cast<unsigned long>(buf), USB_CACHE_LINE)) {
        kfree(buf);
        return nullptr;
    }
    if (is_vmalloc_addr(buf)) {
        WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(hcd->self.sysdev),
                  dev_name(hcd->self.sysdev));
        kfree(buf);
        return nullptr;
    }
    *dma = map_single(hcd->self.sysdev, buf, size, DIR_BIDIRECTIONAL);
    if (dma_mapping_error(hcd->self.sysdev, *dma)) {
        kfree(buf);
        return nullptr;
    }
    return buf;
}

static void hcd_no_coherent_free(usb_hcd *hcd, size_t size, void *addr, dma_addr_t dma)
{
    size = ALIGN(size, USB_CACHE_LINE);
    unmap_single(hcd->self.sysdev, dma, size, DIR_BIDIRECTIONAL);
    kfree(addr);
}

void *hcd_buffer_alloc(usb_bus *bus, size_t size, gfp_t mem_flags, dma_addr_t *dma)
{
    usb_hcd *hcd = bus_to_hcd(bus);
    if (!size)
        return nullptr;
    if (hcd->driver->flags & HCD_NO_COHERENT_MEM)
        return hcd_no_coherent_alloc(hcd, size, mem_flags, dma);
    if (hcd->localmem_pool)
        return gen_pool_dma_alloc(hcd->localmem_pool, size, dma);
    if (!hcd_uses_dma(hcd)) {
        *dma = DMA_ADDR_INVALID;
        return kmalloc(size, mem_flags);
    }
    for (int i = 0; i < 4; i++)
        if (size <= pool_max[i])
            return dma_pool_alloc(hcd->pool[i], mem_flags, dma);
    return dma_alloc_attrs(hcd->self.sysdev, size, dma, mem_flags, (mem_flags & __GFP_NOWARN) ? DMAF_NO_WARN : 0);
}

// Frees a buffer of a controller without coherent memory or with local memory; false for
// the other kinds, whose buffers the callers free their own way.
static bool hcd_free_streaming_or_local(usb_hcd *hcd, size_t size, void *addr, dma_addr_t dma)
{
    if (hcd->driver->flags & HCD_NO_COHERENT_MEM) {
        hcd_no_coherent_free(hcd, size, addr, dma);
        return true;
    }
    if (hcd->localmem_pool) {
        gen_pool_free(hcd->localmem_pool, reinterpret_cast<unsigned long>(addr), size);
        return true;
    }
    return false;
}

void hcd_buffer_free(usb_bus *bus, size_t size, void *addr, dma_addr_t dma)
{
    usb_hcd *hcd = bus_to_hcd(bus);
    if (!addr || hcd_free_streaming_or_local(hcd, size, addr, dma))
        return;
    if (!hcd_uses_dma(hcd)) {
        kfree(addr);
        return;
    }
    for (int i = 0; i < 4; i++)
        if (size <= pool_max[i]) {
            dma_pool_free(hcd->pool[i], addr, dma);
            return;
        }
    dma_free_coherent(hcd->self.sysdev, size, addr, dma);
}

void *hcd_buffer_alloc_pages(usb_hcd *hcd, size_t size, gfp_t mem_flags, dma_addr_t *dma)
{
    if (!size)
        return nullptr;
    if (hcd->driver->flags & HCD_NO_COHERENT_MEM)
        return hcd_no_coherent_alloc(hcd, size, mem_flags, dma);
    if (hcd->localmem_pool)
        return gen_pool_dma_alloc_align(hcd->localmem_pool, size, dma, int(PAGE_SIZE));
    if (!hcd_uses_dma(hcd)) {
        *dma = DMA_ADDR_INVALID;
        return reinterpret_cast<void *>(__get_free_pages(mem_flags, dma_size_order(size)));
    }
    return dma_alloc_coherent(hcd->self.sysdev, size, dma, mem_flags);
}

void hcd_buffer_free_pages(usb_hcd *hcd, size_t size, void *addr, dma_addr_t dma)
{
    if (!addr || hcd_free_streaming_or_local(hcd, size, addr, dma))
        return;
    if (!hcd_uses_dma(hcd)) {
        free_pages(reinterpret_cast<unsigned long>(addr), dma_size_order(size));
        return;
    }
    dma_free_coherent(hcd->self.sysdev, size, addr, dma);
}

int usb_hcd_setup_local_mem(usb_hcd *hcd, phys_addr_t phys_addr, dma_addr_t dma, size_t size)
{
    hcd->localmem_pool = devm_gen_pool_create(hcd->self.sysdev, 5, -1, dev_name(hcd->self.sysdev));
    if (IS_ERR_OR_NULL(hcd->localmem_pool)) {
        int err = hcd->localmem_pool ? int(PTR_ERR(hcd->localmem_pool)) : -ENOMEM;
        hcd->localmem_pool = nullptr;
        return err;
    }
    void *local_mem;
    if (phys_addr)
        local_mem = devm_memremap(hcd->self.sysdev, phys_addr, size, MEMREMAP_WC);
    else
        local_mem = dmam_alloc_attrs(hcd->self.sysdev, size, &dma, GFP_KERNEL, 0);
    if (IS_ERR_OR_NULL(local_mem))
        return local_mem ? int(PTR_ERR(local_mem)) : -ENOMEM;
    int err = gen_pool_add_virt(hcd->localmem_pool, reinterpret_cast<unsigned long>(local_mem), dma, size, -1);
    if (err < 0) {
        dev_err(hcd->self.sysdev, "gen_pool_add_virt failed with %d\n", err);
        return err;
    }
    return 0;
}

// ---- Local-memory copies ---------------------------------------------------------------------

// A copy of a buffer in controller-local memory, followed by the caller's own pointer.
static int hcd_alloc_coherent(usb_bus *bus, gfp_t mem_flags, dma_addr_t *dma_handle, void **vaddr_handle,
                              size_t size, dma_direction dir)
{
    if (!*vaddr_handle)
        return -EFAULT;
    u8 *vaddr = static_cast<u8 *>(hcd_buffer_alloc(bus, size + sizeof(void *), mem_flags, dma_handle));
    if (!vaddr)
        return -ENOMEM;
    void *orig = *vaddr_handle;
    memcpy(vaddr + size, &orig, sizeof(orig));
    if (dir == DIR_TO_DEVICE)
        memcpy(vaddr, *vaddr_handle, size);
    *vaddr_handle = vaddr;
    return 0;
}

static void hcd_free_coherent(usb_bus *bus, dma_addr_t *dma_handle, void **vaddr_handle, size_t size,
                              dma_direction dir)
{
    u8 *vaddr = static_cast<u8 *>(*vaddr_handle);
    void *orig;
    memcpy(&orig, vaddr + size, sizeof(orig));
    if (dir == DIR_FROM_DEVICE)
        memcpy(orig, vaddr, size);
    hcd_buffer_free(bus, size + sizeof(void *), vaddr, *dma_handle);
    *vaddr_handle = orig;
    *dma_handle = 0;
}

// ---- Mapping ---------------------------------------------------------------------------------

static void print_unmapped(const char *what, const urb *u)
{
    printk("# TODO %s with HCD_NO_COHERENT_MEM\n", what);
    printk("#  size=%zu\n", size_t(0));
    printk("#  urb->num_sgs=%d\n", u->num_sgs);
    printk("#  urb->sg=%px\n", u->sg);
    printk("#  urb->transfer_buffer_length=%d\n", int(u->transfer_buffer_length));
    printk("#  urb->transfer_buffer=%px\n", u->transfer_buffer);
    printk("#  urb->transfer_dma=%pad\n", &u->transfer_dma);
}

void usb_hcd_unmap_urb_setup_for_dma(usb_hcd *hcd, urb *u)
{
    if (u->transfer_flags & URB_SETUP_MAP_SINGLE)
        unmap_single(hcd->self.sysdev, u->setup_dma, sizeof(usb_ctrlrequest), DIR_TO_DEVICE);
    else if (u->transfer_flags & URB_SETUP_MAP_LOCAL)
        hcd_free_coherent(&hcd->self, &u->setup_dma, reinterpret_cast<void **>(&u->setup_packet),
                          sizeof(usb_ctrlrequest), DIR_TO_DEVICE);
    u->transfer_flags &= ~(URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL);
}

void usb_hcd_unmap_urb_for_dma(usb_hcd *hcd, urb *u)
{
    usb_hcd_unmap_urb_setup_for_dma(hcd, u);
    dma_direction dir = usb_urb_dir_in(u) ? DIR_FROM_DEVICE : DIR_TO_DEVICE;
    device *sysdev = hcd->self.sysdev;

    if (u->transfer_flags & URB_DMA_MAP_SG) {
        dma_unmap_sg_attrs(sysdev, u->sg, u->num_sgs, dir, 0);
    } else if (u->transfer_flags & URB_DMA_MAP_PAGE) {
        dma_unmap_page_attrs(sysdev, u->transfer_dma, u->transfer_buffer_length, dir, 0);
    } else if (u->transfer_flags & URB_DMA_MAP_SINGLE) {
        unmap_single(sysdev, u->transfer_dma, u->transfer_buffer_length, dir);
    } else if (u->transfer_flags & URB_MAP_LOCAL) {
        hcd_free_coherent(&hcd->self, &u->transfer_dma, &u->transfer_buffer, u->transfer_buffer_length, dir);
    } else if (u->transfer_flags & URB_NO_TRANSFER_DMA_MAP) {
        if (u->sgt) {
            __dma_sync_sg_for_cpu(sysdev, u->sgt->sgl, int(u->sgt->built_nents), dir);
        } else if (u->transfer_buffer_length && (hcd->driver->flags & HCD_NO_COHERENT_MEM)) {
            if (u->transfer_dma)
                __dma_sync_single_for_cpu(sysdev, u->transfer_dma, ALIGN(size_t(u->transfer_buffer_length),
                                                                         USB_CACHE_LINE), dir);
            else
                print_unmapped("usb_hcd_unmap_urb_for_dma", u);
        }
    }
    u->transfer_flags &= ~(URB_DMA_MAP_SG | URB_DMA_MAP_PAGE | URB_DMA_MAP_SINGLE | URB_MAP_LOCAL);
}

int usb_hcd_map_urb_for_dma(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
    device *sysdev = hcd->self.sysdev;
    int ret = 0;

    if (usb_endpoint_xfer_control(&u->ep->desc)) {
        if (hcd->self.uses_pio_for_control)
            return ret;
        if (hcd->localmem_pool) {
            ret = hcd_alloc_coherent(&hcd->self, mem_flags, &u->setup_dma, reinterpret_cast<void **>(&u->setup_packet),
                                     sizeof(usb_ctrlrequest), DIR_TO_DEVICE);
            if (ret)
                return ret;
            u->transfer_flags |= URB_SETUP_MAP_LOCAL;
        } else if (hcd_uses_dma(hcd)) {
            if (object_is_on_stack(u->setup_packet)) {
                WARN_ONCE(1, "setup packet is on stack\n");
                return -EAGAIN;
            }
            u->setup_dma = map_single(sysdev, u->setup_packet, sizeof(usb_ctrlrequest), DIR_TO_DEVICE);
            if (dma_mapping_error(sysdev, u->setup_dma))
                return -EAGAIN;
            u->transfer_flags |= URB_SETUP_MAP_SINGLE;
        }
    }

    dma_direction dir = usb_urb_dir_in(u) ? DIR_FROM_DEVICE : DIR_TO_DEVICE;

    if (u->transfer_flags & URB_NO_TRANSFER_DMA_MAP) {
        if (hcd->driver->flags & HCD_NO_COHERENT_MEM) {
            if (u->transfer_dma) {
                // A pre-mapped address must start a cache line: only whole lines are synchronised.
                if (!IS_ALIGNED(u->transfer_dma, USB_CACHE_LINE)) {
                    ret = -EINVAL;
                    goto fail;
                }
                __dma_sync_single_for_device(sysdev, u->transfer_dma,
                                             ALIGN(size_t(u->transfer_buffer_length), USB_CACHE_LINE), dir);
            } else if (u->transfer_buffer_length) {
                print_unmapped("usb_hcd_map_urb_for_dma", u);
            }
        } else if (u->sgt) {
            __dma_sync_sg_for_device(sysdev, u->sgt->sgl, int(u->sgt->built_nents), dir);
        }
        return 0;
    }

    if (u->transfer_buffer_length != 0) {
        if (hcd->localmem_pool) {
            ret = hcd_alloc_coherent(&hcd->self, mem_flags, &u->transfer_dma, &u->transfer_buffer,
                                     u->transfer_buffer_length, dir);
            if (ret == 0)
                u->transfer_flags |= URB_MAP_LOCAL;
        } else if (hcd_uses_dma(hcd)) {
            if (u->num_sgs) {
                if (usb_endpoint_xfer_isoc(&u->ep->desc)) {
                    WARN_ON(1);
                    ret = -EINVAL;
                    goto fail;
                }
                int n = int(dma_map_sg_attrs(sysdev, u->sg, u->num_sgs, dir, 0));
                if (!n) {
                    ret = -EAGAIN;
                } else {
                    u->transfer_flags |= URB_DMA_MAP_SG;
                    u->num_mapped_sgs = n;
                    if (n != u->num_sgs)
                        u->transfer_flags |= URB_DMA_SG_COMBINED;
                }
            } else if (u->sg) {
                scatterlist *sg = u->sg;
                u->transfer_dma = dma_map_page_attrs(sysdev, sg_page(sg), sg->pg_offset, u->transfer_buffer_length,
                                                     dir, 0);
                if (dma_mapping_error(sysdev, u->transfer_dma))
                    ret = -EAGAIN;
                else
                    u->transfer_flags |= URB_DMA_MAP_PAGE;
            } else if (object_is_on_stack(u->transfer_buffer)) {
                WARN_ONCE(1, "transfer buffer is on stack\n");
                ret = -EAGAIN;
            } else if (is_vmalloc_addr(u->transfer_buffer)) {
                WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(sysdev),
                          dev_name(sysdev));
                ret = -EAGAIN;
            } else {
                u->transfer_dma = map_single(sysdev, u->transfer_buffer, u->transfer_buffer_length, dir);
                if (dma_mapping_error(sysdev, u->transfer_dma))
                    ret = -EAGAIN;
                else
                    u->transfer_flags |= URB_DMA_MAP_SINGLE;
            }
        }
    }
fail:
    if (ret && (u->transfer_flags & (URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL)))
        usb_hcd_unmap_urb_for_dma(hcd, u);
    return ret;
}

} // namespace vorel
