// Address conversion of the linear map on the console.
#pragma once

#include <asm/layout.h>
#include <vorel/compiler.h>

namespace vorel {

__always_inline phys_addr_t __pa(unsigned long va) { return phys_addr_t(va - PAGE_OFFSET); }
__always_inline void *__va(phys_addr_t pa) { return reinterpret_cast<void *>(uintptr_t(pa) + PAGE_OFFSET); }
template <typename T> __always_inline phys_addr_t __pa(T *p) { return __pa(reinterpret_cast<unsigned long>(p)); }

// The page of zeroes that read-only mappings of untouched memory share (in the image's data).
extern "C" u8 empty_zero_page[];
__always_inline void *zero_page_address() { return empty_zero_page; }

} // namespace vorel
