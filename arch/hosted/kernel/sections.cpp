// The hosted kernel's image is the host program: its code from the program's start to the end
// of text, its read-only data up to the writable data, its data and zero-initialised data as
// the host linker bounds them.  It has no boot-only area.
#include <vorel/sections.h>

extern "C" const char __executable_start[], etext[], __data_start[], edata[], __bss_start[], end[];

// The host program carries no ELF notes of the kernel's: their bounds are one address.
asm(".globl __start_notes\n.globl __stop_notes\n.section .rodata\n__start_notes:\n__stop_notes:\n.previous\n");

namespace vorel {

void arch_kernel_section_bounds(kernel_section_bounds *b)
{
    auto a = [](const char *p) { return reinterpret_cast<unsigned long>(p); };
    *b = {a(__executable_start), a(etext), a(etext), a(__data_start), 0, 0, a(__data_start), a(edata),
          a(__bss_start), a(end)};
}

} // namespace vorel
