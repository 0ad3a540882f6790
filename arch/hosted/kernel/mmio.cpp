// Device-register accesses of the hosted build (asm/io.h): translation of the kernel virtual
// address (see hosted/mmio.h), then RAM or the model at the physical address.  A read advances
// the virtual clock by one polling quantum, so loops that wait on a device make progress; no
// interrupt is delivered inside an access.
#include <asm/io.h>
#include <asm/mmu_32.h>
#include <asm/page.h>
#include <hosted/clock.h>
#include <hosted/harness.h>
#include <hosted/memory.h>
#include <hosted/mmio.h>
#include <hosted/print.h>
#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

constinit u32 *hosted_kernel_pgdir = swapper_pg_dir;

namespace {

struct block {
    u32 va, pa, size;
};
constexpr unsigned MAX_BLOCKS = 8;
constinit block blocks[MAX_BLOCKS]{};

[[noreturn]] void bad_access(const char *what, u32 addr, unsigned width)
{
    hosted_puts("hosted: ");
    hosted_puts(what);
    hosted_puts(" ");
    hosted_puthex(addr);
    hosted_puts(" (width ");
    hosted_putdec(width);
    hosted_fatal_tail(")");
}

u32 ram_read(u32 pa, unsigned width)
{
    auto *p = static_cast<const volatile u8 *>(__va(pa));
    u32 v = 0;
    for (unsigned i = 0; i < width; i++)
        v = (v << 8) | p[i]; // the console's bus is big-endian
    return v;
}

void ram_write(u32 pa, unsigned width, u32 v)
{
    auto *p = static_cast<volatile u8 *>(__va(pa));
    for (unsigned i = width; i-- > 0; v >>= 8)
        p[i] = u8(v);
}

// A model that ended the run during the access (power-off, restart) takes effect once the
// access is complete, as the console stops after the store that caused it.
void end_if_asked()
{
    const char *s = hosted_take_model_run_end();
    if (!s)
        return;
    if (!strcmp(s, "power-off"))
        hosted_machine_end(hosted_status::power_off);
    if (!strcmp(s, "restarted"))
        hosted_machine_end(hosted_status::restart);
    hosted_puts("hosted: a device model ended the run with an unknown status: ");
    hosted_fatal_tail(s);
}

u32 physical_of(const volatile void *addr, unsigned width)
{
    u32 va = u32(reinterpret_cast<uintptr_t>(addr));
    if (va & (width - 1))
        bad_access("misaligned device-register access at", va, width);
    u32 pa;
    if (!hosted_kernel_translate(va, &pa))
        bad_access("device-register access to an unmapped virtual address", va, width);
    return pa;
}

} // namespace

int hosted_block_map(u32 va, u32 pa, u32 size)
{
    if (!size || ((va | pa | size) & (PAGE_SIZE - 1)))
        return -EINVAL;
    for (auto &b : blocks)
        if (!b.size) {
            b = {va, pa, size};
            return 0;
        }
    return -ENOSPC;
}

void hosted_block_unmap(u32 va)
{
    for (auto &b : blocks)
        if (b.size && b.va == va)
            b = {};
}

void hosted_block_reset()
{
    for (auto &b : blocks)
        b = {};
    hosted_kernel_pgdir = swapper_pg_dir;
}

bool hosted_kernel_translate(u32 va, u32 *pa)
{
    for (auto &b : blocks)
        if (b.size && va - b.va < b.size) {
            *pa = b.pa + (va - b.va);
            return true;
        }
    if (va >= PAGE_OFFSET && va < hosted_linear_end && hosted_phys_is_ram(va - PAGE_OFFSET, 1)) {
        *pa = va - PAGE_OFFSET;
        return true;
    }
    if (!hosted_kernel_pgdir)
        return false;
    u32 pde = hosted_kernel_pgdir[va >> PGDIR_SHIFT] & PTE_RPN_MASK;
    if (!pde || !hosted_phys_is_ram(pde, PAGE_SIZE))
        return false;
    u32 pte = static_cast<const u32 *>(__va(pde))[(va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
    if (!(pte & _PAGE_PRESENT))
        return false;
    *pa = (pte & PTE_RPN_MASK) | (va & ~PAGE_MASK);
    return true;
}

void (*hosted_io_access_hook)(u32 pa, unsigned width, bool write) = nullptr;

u32 hosted_mmio_read(const volatile void *addr, unsigned width)
{
    u32 pa = physical_of(addr, width), v;
    if (hosted_phys_is_ram(pa, width))
        v = ram_read(pa, width);
    else if (!hosted_phys_read(pa, width, &v))
        bad_access("device-register read of an unmapped physical address (no device decodes it):", pa, width);
    end_if_asked();
    if (hosted_io_access_hook)
        hosted_io_access_hook(pa, width, false);
    hosted_clock_advance(HOSTED_POLL_QUANTUM);
    return v;
}

void hosted_mmio_write(volatile void *addr, unsigned width, u32 value)
{
    u32 pa = physical_of(addr, width);
    if (hosted_phys_is_ram(pa, width))
        ram_write(pa, width, value);
    else if (!hosted_phys_write(pa, width, value))
        bad_access("device-register write of an unmapped physical address (no device decodes it):", pa, width);
    end_if_asked();
    if (hosted_io_access_hook)
        hosted_io_access_hook(pa, width, true);
}

} // namespace vorel
