// Address conversion of the linear map in the hosted build, where RAM is mapped at the
// console's addresses.  __pa also checks what the console cannot: an address outside the linear
// map (a host object, such as a test's static variable) has no physical address, and asking
// for one stops the test.
#pragma once

#include <asm/layout.h>
#include <vorel/compiler.h>

namespace vorel {

[[noreturn]] void hosted_bad_pa(unsigned long va);
extern u32 hosted_linear_end; // PAGE_OFFSET + the end of the last RAM bank

__always_inline phys_addr_t __pa(unsigned long va)
{
    if (va < PAGE_OFFSET || va >= hosted_linear_end)
        hosted_bad_pa(va);
    return phys_addr_t(va - PAGE_OFFSET);
}
__always_inline void *__va(phys_addr_t pa) { return reinterpret_cast<void *>(uintptr_t(pa) + PAGE_OFFSET); }
template <typename T> __always_inline phys_addr_t __pa(T *p) { return __pa(reinterpret_cast<unsigned long>(p)); }

// The shared page of zeroes, in RAM (the image area) like the console's.
void *zero_page_address();

} // namespace vorel
