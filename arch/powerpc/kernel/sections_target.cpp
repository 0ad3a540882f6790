// Where the console's linker script puts the image's sections (arch/powerpc/kernel/vorel.lds).
#include <vorel/sections.h>

extern "C" char __start_rodata[], __end_rodata[], _sdata[], __bss_start[], __bss_stop[];

namespace vorel {

void arch_kernel_section_bounds(kernel_section_bounds *b)
{
    auto a = [](const char *p) { return reinterpret_cast<unsigned long>(p); };
    *b = {a(_stext),        a(_etext),     a(__start_rodata), a(__end_rodata), a(__init_begin),
          a(__init_end),    a(_sdata),     a(_edata),         a(__bss_start),  a(__bss_stop)};
}

} // namespace vorel
