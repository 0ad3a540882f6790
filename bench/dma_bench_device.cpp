// The DMA benchmarks' device: set up for 32-bit DMA, with a sysfs directory for the block
// pool's attribute, on the booted kernel.
#include <vorel/device.h>
#include <vorel/irqflags.h>
#include <vorel/kobject.h>
#include <vorel/slab.h>

void bench_memory_boot();

vorel::device *dma_bench_device()
{
    using namespace vorel;
    static device *dev;
    if (dev)
        return dev;
    bench_memory_boot();
    local_irq_enable();
    dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    device_initialize(dev);
    dev->coherent_mask = 0xffffffff;
    dev->stream_mask = &dev->coherent_mask;
    if (kobject_add(&dev->kobj, nullptr, "dmabench"))
        __builtin_trap();
    return dev;
}
