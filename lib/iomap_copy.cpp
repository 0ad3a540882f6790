// Copies between memory and device memory in 32-bit words, each a single access of the
// register width in ascending address order, as device buffers require; and the port
// mappings, which are the port numbers themselves here.
#include <asm/io.h>
#include <vorel/io.h>

namespace vorel {

void __iowrite32_copy(void *to, const void *from, size_t count)
{
    auto *dst = static_cast<volatile u32 *>(to);
    const u32 *src = static_cast<const u32 *>(from);
    for (size_t i = 0; i < count; i++)
        out_be32(dst + i, src[i]);
}

void __ioread32_copy(void *to, const void *from, size_t count)
{
    u32 *dst = static_cast<u32 *>(to);
    const auto *src = static_cast<const volatile u32 *>(from);
    for (size_t i = 0; i < count; i++)
        dst[i] = in_be32(src + i);
}

void __iowrite64_copy(void *to, const void *from, size_t count) { __iowrite32_copy(to, from, count * 2); }

void *ioport_map(unsigned long port, unsigned int nr) { return reinterpret_cast<void *>(port); }

void ioport_unmap(void *) {}

} // namespace vorel
