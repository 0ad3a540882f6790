// The kernel's read-only data: from its start up to the start of the start-up code, as the
// kernel's linker script places them.
#include <vorel/types.h>

extern "C" const char __start_rodata[];
extern "C" const char __init_begin[];

namespace vorel {

bool arch_is_kernel_rodata(unsigned long addr)
{
    auto start = reinterpret_cast<unsigned long>(__start_rodata);
    auto end = reinterpret_cast<unsigned long>(__init_begin);
    return addr >= start && addr < end;
}

} // namespace vorel
