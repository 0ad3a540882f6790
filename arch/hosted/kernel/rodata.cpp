// The read-only data of the hosted kernel is the host program's: from the end of its code to
// the start of its writable data (bounds the host linker provides).
#include <vorel/types.h>

extern "C" const char etext[];
extern "C" const char __data_start[];

namespace vorel {

bool arch_is_kernel_rodata(unsigned long addr)
{
    return addr >= reinterpret_cast<unsigned long>(etext) && addr < reinterpret_cast<unsigned long>(__data_start);
}

} // namespace vorel
