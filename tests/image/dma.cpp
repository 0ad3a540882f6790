// DMA on the console: the atomic pool as its postcore initcall makes it; a streaming map, sync
// and unmap of a page buffer and of a 64-entry table; a range wrapping past the top of the bus
// refused (a routine of its own, for its warning); a coherent allocation from the atomic pool (and its refill), an uncached one for a
// sleeping caller; a DMA block pool and the device's "pools" attribute.  Each step prints one
// line for the system test.
#include "image_test.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include "drivers/base/base.h"

#include <asm/pgtable.h>
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/dmapool.h>
#include <vorel/genalloc.h>
#include <vorel/init.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

const bus_type img_dma_bus = {.name = "dmabus"};

void img_dma_release(device *dev) { kfree(dev); }

u32 kernel_pte(unsigned long addr)
{
    // Without the mark of an entry in the hash table.
    u32 *pmd = pmd_off_k(addr);
    return pmd_none(*pmd) ? 0 : *pte_offset_kernel(pmd, addr) & ~_PAGE_HASHPTE;
}

phys_addr_t phys_of(page *pg) { return phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT; }

int dma_body()
{
    if (!devices_kset)
        driver_init();

    // The atomic pool, made here as the product's postcore initcall makes it.
    IMAGE_CHECK(image_in_initcalls(2, dma_atomic_pool_init));
    if (!dma_atomic_pool_kernel())
        IMAGE_CHECK(dma_atomic_pool_init() == 0);
    gen_pool *pool = dma_atomic_pool_kernel();
    IMAGE_CHECK(pool);
    printk(KERN_INFO "image-test: dma: atomic pool of %zu KiB, %zu KiB free, target %zu KiB\n",
           gen_pool_size(pool) >> 10, gen_pool_avail(pool) >> 10, atomic_pool_size >> 10);

    IMAGE_CHECK(bus_register(&img_dma_bus) == 0);
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    IMAGE_CHECK(dev);
    device_initialize(dev);
    dev->bus = &img_dma_bus;
    dev->release = img_dma_release;
    dev_set_name(dev, "dma0");
    dev->coherent_mask = 0xffffffff;
    dev->stream_mask = &dev->coherent_mask;
    IMAGE_CHECK(device_add(dev) == 0);

    // A streaming buffer the device fills: map, hand back to the processor, to the device, unmap.
    page *pg = alloc_page(GFP_KERNEL);
    IMAGE_CHECK(pg);
    auto *cpu = static_cast<u8 *>(page_address(pg));
    memset(cpu, 0x5a, PAGE_SIZE);
    dma_addr_t bus = dma_map_page_attrs(dev, pg, 0, 128, DIR_FROM_DEVICE, 0);
    IMAGE_CHECK(bus == phys_of(pg));
    __dma_sync_single_for_cpu(dev, bus, 128, DIR_FROM_DEVICE);
    __dma_sync_single_for_device(dev, bus, 128, DIR_FROM_DEVICE);
    dma_unmap_page_attrs(dev, bus, 128, DIR_FROM_DEVICE, 0);
    bus = dma_map_phys(dev, phys_of(pg) + 16, 100, DIR_TO_DEVICE, 0);
    IMAGE_CHECK(bus == phys_of(pg) + 16);
    dma_unmap_phys(dev, bus, 100, DIR_TO_DEVICE, 0);
    IMAGE_CHECK(cpu[0] == 0x5a && cpu[127] == 0x5a && cpu[4095] == 0x5a);
    printk(KERN_INFO "image-test: dma: streaming map, sync and unmap at bus = physical, both directions\n");

    IMAGE_CHECK(dma_map_resource(dev, 0x0d806000, 0x40, DIR_TO_DEVICE, 0) == 0x0d806000);

    // A 64-entry table over one page, 64 bytes an entry.
    auto *sgl = static_cast<scatterlist *>(kmalloc_array(64, sizeof(scatterlist), GFP_KERNEL));
    IMAGE_CHECK(sgl);
    sg_init_table(sgl, 64);
    for (unsigned i = 0; i < 64; i++)
        sg_set_page(&sgl[i], pg, 64, i * 64);
    IMAGE_CHECK(dma_map_sg_attrs(dev, sgl, 64, DIR_BIDIRECTIONAL, 0) == 64);
    IMAGE_CHECK(sgl[63].bus_addr == phys_of(pg) + 63 * 64 && sgl[63].bus_len == 64);
    __dma_sync_sg_for_cpu(dev, sgl, 64, DIR_BIDIRECTIONAL);
    dma_unmap_sg_attrs(dev, sgl, 64, DIR_BIDIRECTIONAL, 0);
    kfree(sgl);
    __free_page(pg);
    printk(KERN_INFO "image-test: dma: 64-entry table mapped, synced and unmapped\n");

    // A coherent buffer for a caller that cannot sleep: zeroed, from the atomic pool, whose
    // refill then grows it by its own size.
    size_t before = gen_pool_size(pool);
    void *c = dma_alloc_coherent(dev, 256, &bus, GFP_ATOMIC);
    IMAGE_CHECK(c);
    auto a = reinterpret_cast<unsigned long>(c);
    IMAGE_CHECK(gen_pool_has_addr(pool, a, 256) && bus == gen_pool_virt_to_phys(pool, a));
    IMAGE_CHECK((kernel_pte(a) & 0xfff) == 0x5ad);
    for (int i = 0; i < 256; i++)
        IMAGE_CHECK(static_cast<u8 *>(c)[i] == 0);
    flush_workqueue(system_wq);
    printk(KERN_INFO "image-test: dma: atomic coherent block uncached and zeroed; refill grew the pool from %zu to "
                     "%zu KiB\n",
           before >> 10, gen_pool_size(pool) >> 10);
    dma_free_coherent(dev, 256, c, bus);

    // A sleeping caller's coherent buffer: an uncached remapping of fresh pages.
    c = dma_alloc_coherent(dev, 8192, &bus, GFP_KERNEL);
    IMAGE_CHECK(c && is_vmalloc_addr(c));
    a = reinterpret_cast<unsigned long>(c);
    IMAGE_CHECK((kernel_pte(a) & 0xfff) == 0x5ad && (kernel_pte(a + 4096) >> 12) == (bus >> 12) + 1);
    dma_free_coherent(dev, 8192, c, bus);
    IMAGE_CHECK(!find_vm_area(c));
    printk(KERN_INFO "image-test: dma: sleeping coherent buffer remapped 0x5ad and unmapped\n");

    // A block pool: 128 blocks of 32 bytes a page, listed in the device's "pools".
    dma_pool *dp = dma_pool_create("img-descs", dev, 1, 0, 0);
    IMAGE_CHECK(dp);
    dma_addr_t b[3];
    void *p[3];
    for (int i = 0; i < 3; i++) {
        p[i] = dma_pool_alloc(dp, GFP_KERNEL, &b[i]);
        IMAGE_CHECK(p[i] && b[i] % 32 == 0);
    }
    IMAGE_CHECK(b[1] == b[0] + 32 && b[2] == b[1] + 32);
    char text[128];
    IMAGE_CHECK(read_path("devices/dma0/pools", text, sizeof(text)) > 0);
    char *line = strchr(text, '\n');
    IMAGE_CHECK(line);
    *strchr(line + 1, '\n') = '\0';
    printk(KERN_INFO "image-test: dma: pools \"%s\"\n", line + 1);
    for (int i = 0; i < 3; i++)
        dma_pool_free(dp, p[i], b[i]);
    dma_pool_destroy(dp);
    IMAGE_CHECK(read_path("devices/dma0/pools", text, sizeof(text)) < 0);
    printk(KERN_INFO "image-test: dma: pool destroyed, its attribute gone\n");

    device_del(dev);
    put_device(dev);
    bus_unregister(&img_dma_bus);
    return 0;
}

} // namespace

IMAGE_TEST(dma) { return image_run_with_workqueues(dma_body); }

// A register window at the top of the bus whose end wraps past 0xffffffff is refused with the
// overflow warning (once: the second refusal is silent).
IMAGE_TEST(dma_wrap)
{
    static device dev;
    static u64 mask = 0xffffffff;
    device_initialize(&dev);
    dev.init_name = "dma1";
    dev.bus = &img_dma_bus;
    dev.stream_mask = &mask;
    IMAGE_CHECK(dma_map_resource(&dev, 0xfffff000, 0x2000, DIR_TO_DEVICE, 0) == DMA_ADDR_INVALID);
    IMAGE_CHECK(dma_map_resource(&dev, 0xffffff00, 0x101, DIR_TO_DEVICE, 0) == DMA_ADDR_INVALID);
    IMAGE_CHECK(dma_map_resource(&dev, 0xfffff000, 0xfff, DIR_TO_DEVICE, 0) == 0xfffff000);
    printk(KERN_INFO "image-test: dma_wrap: ranges wrapping past the top of the bus refused\n");
    return 0;
}

} // namespace vorel
