// The Hollywood's USB controllers only move data reliably into MEM2 and want every buffer on a
// 32-byte cache line.  A URB that already keeps to that is mapped in place by the core; any
// other has its setup packet and data swapped for copies in a pool of reserved MEM2 memory, and
// swapped back when it is given back.  Both Hollywood controllers use these slots.
#include <vorel/bug.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/genalloc.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/of.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/string.h>
#include <vorel/usb/hcd.h>
#include <vorel/vmalloc.h>

#include <asm/page.h>

namespace vorel {

constexpr phys_addr_t HLWD_MEM2_START = 0x10000000;
constexpr size_t HLWD_BOUNCE_ALIGN = 32;
constexpr int HLWD_BOUNCE_ORDER = 5;

gen_pool *hlwd_bounce_pool;
static DEFINE_MUTEX(hlwd_bounce_pool_lock);

// One buffer as the caller gave it; a copy sits in the last 32 bytes of its bounce block.
struct hlwd_tmpbuf {
    u32 length;
    void *buffer;
    dma_addr_t dma;
    int num_sgs;
    scatterlist *sg;
    u32 urb_flags; // the URB's URB_NO_TRANSFER_DMA_MAP, given back with the buffer
};
static_assert(sizeof(hlwd_tmpbuf) <= HLWD_BOUNCE_ALIGN);

int hlwd_bounce_pool_init(device *dev)
{
    mutex_lock(&hlwd_bounce_pool_lock);
    int ret = 0;
    if (hlwd_bounce_pool)
        goto out;
    {
        device_node *np = of_parse_phandle(dev->of_node, "memory-region", 1);
        if (!np) {
            dev_err(dev, "no MEM2 bounce memory-region (index 1)\n");
            ret = -ENODEV;
            goto out;
        }
        reserved_mem *rmem = of_reserved_mem_lookup(np);
        of_node_put(np);
        if (!rmem) {
            dev_err(dev, "bounce memory-region lookup failed\n");
            ret = -ENODEV;
            goto out;
        }
        phys_addr_t base = rmem->base;
        if (base < HLWD_MEM2_START) {
            dev_err(dev, "bounce region %pa is not in MEM2\n", &base);
            ret = -EINVAL;
            goto out;
        }
        // The pool is reached through the kernel's linear mapping and its pages: the whole region
        // must lie in one region of the kernel's memory, which memory limits (mem=) trim.
        if (!rmem->size || !memblock_is_region_memory(base, rmem->size)) {
            dev_err(dev, "bounce region %pa is outside the kernel's memory\n", &base);
            ret = -ENODEV;
            goto out;
        }
        gen_pool *pool = gen_pool_create(HLWD_BOUNCE_ORDER, -1);
        if (!pool) {
            ret = -ENOMEM;
            goto out;
        }
        ret = gen_pool_add_virt(pool, reinterpret_cast<unsigned long>(__va(base)), base, size_t(rmem->size), -1);
        if (ret) {
            gen_pool_destroy(pool);
            goto out;
        }
        hlwd_bounce_pool = pool;
        dev_info(dev, "USB MEM2 bounce pool: %pa (%llu KiB)\n", &base, (unsigned long long)(rmem->size / 1024));
    }
out:
    mutex_unlock(&hlwd_bounce_pool_lock);
    return ret;
}

static size_t hlwd_block_size(u32 length) { return ALIGN(size_t(length), HLWD_BOUNCE_ALIGN) + HLWD_BOUNCE_ALIGN; }

static hlwd_tmpbuf *hlwd_tmpbuf_struct(void *block, size_t size)
{
    return reinterpret_cast<hlwd_tmpbuf *>(static_cast<char *>(block) + size - HLWD_BOUNCE_ALIGN);
}

static void hlwd_bounce_free(void *block, size_t size)
{
    if (!block || !hlwd_bounce_pool)
        return;
    gen_pool_free(hlwd_bounce_pool, reinterpret_cast<unsigned long>(block), size);
}

static phys_addr_t sg_phys_addr(const scatterlist *sg)
{
    return (phys_addr_t(page_to_pfn(sg_page(sg))) << PAGE_SHIFT) + sg->pg_offset;
}

// Swaps the buffer of desc for a pool block; true when it did.  Towards the device the data is
// copied in.  zero: the block starts zeroed (an isochronous IN whose packets may leave gaps).
static bool hlwd_tmpbuf_map(hlwd_tmpbuf *desc, device *dev, dma_direction dir, bool zero)
{
    BUG_ON(!dev);
    u32 len = desc->length;
    if (desc->num_sgs > 0) {
        size_t sum = 0;
        scatterlist *sg;
        int i;
        for_each_sg(desc->sg, sg, desc->num_sgs, i)
            sum += sg->length;
        if (sum < len)
            len = u32(sum);
    }
    if (!hlwd_bounce_pool)
        return false;
    size_t size = hlwd_block_size(len);
    void *block = reinterpret_cast<void *>(gen_pool_alloc(hlwd_bounce_pool, size));
    if (!block)
        return false;
    if (!IS_ALIGNED(reinterpret_cast<unsigned long>(block), HLWD_BOUNCE_ALIGN)) {
        hlwd_bounce_free(block, size);
        return false;
    }
    hlwd_tmpbuf *saved = hlwd_tmpbuf_struct(block, size);
    *saved = *desc;
    if (zero)
        memset(block, 0, len);
    if (dir == DIR_TO_DEVICE) {
        if (desc->num_sgs > 0) {
            size_t copied = sg_copy_to_buffer(desc->sg, unsigned(desc->num_sgs), block, len);
            BUG_ON(copied != len);
        } else if (desc->sg) {
            memcpy(block, sg_virt(desc->sg), len);
        } else if (desc->buffer) {
            memcpy(block, desc->buffer, len);
        }
    }
    desc->length = len;
    desc->buffer = block;
    desc->num_sgs = 0;
    desc->sg = nullptr;

    dma_addr_t dma = DMA_ADDR_INVALID;
    if (is_vmalloc_addr(block)) {
        WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(dev), dev_name(dev));
    } else {
        dma = dma_map_page_attrs(dev, virt_to_page(block), size_t(reinterpret_cast<unsigned long>(block) & (PAGE_SIZE - 1)), len, dir, 0);
    }
    if (dma_mapping_error(dev, dma)) {
        *desc = *saved;
        hlwd_bounce_free(block, size);
        return false;
    }
    desc->dma = dma;
    return true;
}

// Gives the caller's buffer back; from the device the first copy_len bytes are copied back
// (what the controller actually wrote: bytes of the block past it are stale pool contents).
static void hlwd_tmpbuf_unmap(hlwd_tmpbuf *desc, device *dev, dma_direction dir, u32 copy_len)
{
    dma_unmap_page_attrs(dev, desc->dma, desc->length, dir, 0);
    size_t size = hlwd_block_size(desc->length);
    void *block = desc->buffer;
    hlwd_tmpbuf *saved = hlwd_tmpbuf_struct(block, size);
    if (copy_len > desc->length)
        copy_len = desc->length;
    if (dir == DIR_FROM_DEVICE) {
        if (saved->num_sgs > 0) {
            size_t copied = sg_copy_from_buffer(saved->sg, unsigned(saved->num_sgs), block, copy_len);
            BUG_ON(copied != copy_len);
        } else if (saved->sg) {
            memcpy(sg_virt(saved->sg), block, copy_len);
        } else if (saved->buffer) {
            memcpy(saved->buffer, block, copy_len);
        }
    }
    *desc = *saved;
    hlwd_bounce_free(block, size);
}

static bool aligned_ptr(const void *p) { return IS_ALIGNED(reinterpret_cast<unsigned long>(p), HLWD_BOUNCE_ALIGN); }

// Whether the URB may be mapped where it is.
static bool hlwd_urb_fits(urb *u, bool in)
{
    if (!aligned_ptr(u->setup_packet))
        return false;
    if (u->num_sgs > 0) {
        BUG_ON(!u->sg);
        scatterlist *sg;
        int i;
        for_each_sg(u->sg, sg, u->num_sgs, i) {
            if (!aligned_ptr(sg_virt(sg)))
                return false;
            if (in && sg_phys_addr(sg) < HLWD_MEM2_START)
                return false;
        }
        return true;
    }
    if (u->sg) {
        if (!aligned_ptr(sg_virt(u->sg)))
            return false;
        return !(in && sg_phys_addr(u->sg) < HLWD_MEM2_START);
    }
    if (u->transfer_buffer) {
        if (!aligned_ptr(u->transfer_buffer))
            return false;
        return !(in && __pa(reinterpret_cast<unsigned long>(u->transfer_buffer)) < HLWD_MEM2_START);
    }
    return true;
}

int hlwd_map_urb_for_dma(usb_hcd *hcd, urb *u, gfp_t mem_flags)
{
    BUG_ON(!hcd_uses_dma(hcd));
    device *dev = hcd->self.sysdev;
    bool in = u->transfer_flags & URB_DIR_IN;

    if (!hcd->self.uses_pio_for_control && hlwd_urb_fits(u, in)) {
        if (usb_hcd_map_urb_for_dma(hcd, u, mem_flags) == 0)
            return 0;
    }

    hlwd_tmpbuf setup = {8, u->setup_packet, u->setup_dma, 0, nullptr, 0};
    if (u->setup_packet) {
        if (!hlwd_tmpbuf_map(&setup, dev, DIR_TO_DEVICE, false))
            return -ENOMEM;
        u->setup_packet = static_cast<unsigned char *>(setup.buffer);
        u->setup_dma = setup.dma;
    }

    // The core must not take the pool block for a premapped buffer; the flag comes back at unmap.
    u32 no_map = u->transfer_flags & URB_NO_TRANSFER_DMA_MAP;
    u->transfer_flags &= ~URB_NO_TRANSFER_DMA_MAP;
    if (u->num_sgs > 0 || u->sg || u->transfer_buffer) {
        hlwd_tmpbuf data = {u->transfer_buffer_length, u->transfer_buffer, u->transfer_dma, u->num_sgs, u->sg,
                            no_map};
        // An isochronous IN URB's packets land at their offsets and may leave holes: the block
        // starts zeroed so that no earlier transfer's bytes reach the caller.
        bool zero = in && usb_pipeisoc(u->pipe);
        if (!hlwd_tmpbuf_map(&data, dev, in ? DIR_FROM_DEVICE : DIR_TO_DEVICE, zero)) {
            u->transfer_flags |= no_map;
            if (u->setup_packet) {
                hlwd_tmpbuf_unmap(&setup, dev, DIR_TO_DEVICE, 0);
                u->setup_packet = static_cast<unsigned char *>(setup.buffer);
                u->setup_dma = setup.dma;
            }
            return -ENOMEM;
        }
        u->transfer_buffer_length = data.length;
        u->transfer_buffer = data.buffer;
        u->transfer_dma = data.dma;
        u->num_sgs = 0;
        u->sg = nullptr;
    }
    u->transfer_flags |= URB_ALIGNED_TEMP_BUFFER;
    return 0;
}

void hlwd_unmap_urb_for_dma(usb_hcd *hcd, urb *u)
{
    if (!(u->transfer_flags & URB_ALIGNED_TEMP_BUFFER)) {
        usb_hcd_unmap_urb_for_dma(hcd, u);
        return;
    }
    device *dev = hcd->self.sysdev;
    bool in = u->transfer_flags & URB_DIR_IN;
    if (u->setup_packet) {
        hlwd_tmpbuf setup = {8, u->setup_packet, u->setup_dma, 0, nullptr, 0};
        hlwd_tmpbuf_unmap(&setup, dev, DIR_TO_DEVICE, 0);
        u->setup_packet = static_cast<unsigned char *>(setup.buffer);
        u->setup_dma = setup.dma;
    }
    if (u->transfer_buffer) {
        hlwd_tmpbuf data = {u->transfer_buffer_length, u->transfer_buffer, u->transfer_dma, 0, nullptr, 0};
        // Only what the controller wrote goes back: the whole block for an isochronous URB
        // (zeroed at mapping, its packets at their offsets), actual_length bytes otherwise.
        u32 copy = usb_pipeisoc(u->pipe) ? data.length : u->actual_length;
        hlwd_tmpbuf_unmap(&data, dev, in ? DIR_FROM_DEVICE : DIR_TO_DEVICE, copy);
        u->transfer_buffer_length = data.length;
        u->transfer_buffer = data.buffer;
        u->transfer_dma = data.dma;
        u->num_sgs = data.num_sgs;
        u->sg = data.sg;
        u->transfer_flags |= data.urb_flags;
    }
    u->transfer_flags &= ~URB_ALIGNED_TEMP_BUFFER;
}

} // namespace vorel
