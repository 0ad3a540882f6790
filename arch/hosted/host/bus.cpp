// The hosted machine's physical bus: RAM through the linear mapping, device registers through
// the attached models (see hosted/bus.h).
#include <vector>

#include <asm/page.h>
#include <hosted/bus.h>
#include <hosted/irq.h>
#include <hosted/memory.h>
#include <hosted/mmio.h>

namespace vorel {

namespace {

// Routes physical addresses either to RAM or to the one attached device that covers the access.
// Attaching keeps ranges apart from one another, so the order of the list never decides a match.
// The list holds plain pointers and deletes nothing, so a model has to outlive its attachment.
struct attached {
    uint32_t base, size;
    sim::device *dev;
};
std::vector<attached> devices;
const char *pending_end;

const attached *decode(uint32_t pa, unsigned width)
{
    // The whole access must fit: with base 0x1000 and size 0x100, four bytes at 0x10fc match and
    // four at 0x10fe do not. The 64-bit sums keep accesses near 4 GiB from wrapping.
    for (auto &d : devices)
        if (pa >= d.base && uint64_t(pa) + width <= uint64_t(d.base) + d.size)
            return &d;
    return nullptr;
}

class hosted_phys_bus : public sim::phys_bus {
public:
    uint8_t *ram(uint32_t pa) override
    {
        return hosted_phys_is_ram(pa, 1) ? static_cast<uint8_t *>(__va(pa)) : nullptr;
    }
    bool mmio_read(uint32_t pa, unsigned width, uint32_t &value) override { return hosted_phys_read(pa, width, &value); }
    bool mmio_write(uint32_t pa, unsigned width, uint32_t value) override { return hosted_phys_write(pa, width, value); }
};

} // namespace

bool hosted_attach_device(uint32_t base, uint32_t size, sim::device *dev)
{
    if (!size || !dev || uint64_t(base) + size > 0x100000000ull || hosted_phys_is_ram(base, 1))
        return false;
    for (auto &d : devices)
        if (base < d.base + uint64_t(d.size) && d.base < base + uint64_t(size))
            return false;
    // Adjoining ranges pass the half-open overlap test.
    devices.push_back({base, size, dev});
    return true;
}

void hosted_detach_devices()
{
    devices.clear();
    pending_end = nullptr;
}

sim::run_end hosted_model_run_end()
{
    // Only the pointer is kept, so the text must live until hosted_take_model_run_end fetches it,
    // which also clears it.
    return [](const char *status) { pending_end = status; };
}

const char *hosted_take_model_run_end()
{
    const char *s = pending_end;
    pending_end = nullptr;
    return s;
}

sim::irq_line::sink hosted_cpu_interrupt_input()
{
    return [](bool level) { hosted_set_external_level(level); };
}

sim::phys_bus &hosted_bus()
{
    static hosted_phys_bus bus;
    return bus;
}

bool hosted_phys_read(u32 pa, unsigned width, u32 *value)
{
    const attached *d = decode(pa, width);
    if (!d)
        return false;
    *value = d->dev->read(pa - d->base, width);
    return true;
}

bool hosted_phys_write(u32 pa, unsigned width, u32 value)
{
    const attached *d = decode(pa, width);
    if (!d)
        return false;
    d->dev->write(pa - d->base, width, value);
    return true;
}

} // namespace vorel
