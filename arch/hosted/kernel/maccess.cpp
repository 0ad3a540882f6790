// The faulting loads of the hosted build: a kernel-window address reads RAM through the
// kernel's translation (anything else faults); a user address goes through the software walk
// of the current address space, whose fault path ends at the layer's fix-up.
#include <asm/layout.h>
#include <asm/page.h>
#include <hosted/memory.h>
#include <hosted/mmio.h>
#include <hosted/uaccess.h>
#include <vorel/errno.h>
#include <vorel/uaccess_nofault.h>

namespace vorel {

static const void *nofault_source(const void *src, unsigned size)
{
    auto a = u32(reinterpret_cast<uintptr_t>(src));
    if (a < user_addr_limit)
        return hosted_user_translate(a, hosted_access::load, false);
    u32 pa;
    if (a >= PAGE_OFFSET && hosted_kernel_translate(a, &pa) && hosted_phys_is_ram(pa, size))
        return __va(pa);
    return nullptr;
}

extern "C" int __get_nofault_u32(u32 *dst, const void *src)
{
    auto *p = static_cast<const u32 *>(nofault_source(src, 4));
    if (!p)
        return -EFAULT;
    *dst = *p;
    return 0;
}

extern "C" int __get_nofault_u8(u8 *dst, const void *src)
{
    auto *p = static_cast<const u8 *>(nofault_source(src, 1));
    if (!p)
        return -EFAULT;
    *dst = *p;
    return 0;
}

} // namespace vorel
