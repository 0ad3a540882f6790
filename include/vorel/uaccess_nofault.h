// Reads that may fault and report it instead of oopsing: of kernel memory (only kernel
// addresses may be read this way) and of the current task's user memory.
#pragma once

#include <vorel/types.h>

namespace vorel {

// 0, -ERANGE for an address that may not be read this way, or -EFAULT.
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long copy_from_user_nofault(void *dst, const void *src, size_t size);
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);

// The processor layer's faulting loads: 0 or -EFAULT.
extern "C" int __get_nofault_u32(u32 *dst, const void *src);
extern "C" int __get_nofault_u8(u8 *dst, const void *src);

} // namespace vorel
