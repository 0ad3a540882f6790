// The hosted kernel's image is the host program: its code from the program's start to the end
// of text, its read-only data up to the writable data, its data and zero-initialised data as
// the host linker bounds them.
#include <vorel/sections.h>

extern "C" const char __executable_start[], etext[], __data_start[], edata[], __bss_start[], end[];

// The host program carries no ELF notes of the kernel's, no boot-only area and no
// read-only-after-init area: the bounds of each are one address.
asm(".pushsection .rodata\n"
    ".globl __start_notes\n.globl __stop_notes\n__start_notes:\n__stop_notes:\n"
    ".globl _sinittext\n.globl _einittext\n_sinittext:\n_einittext:\n"
    ".globl __init_begin\n.globl __init_end\n__init_begin:\n__init_end:\n"
    ".globl __start_ro_after_init\n.globl __end_ro_after_init\n__start_ro_after_init:\n__end_ro_after_init:\n"
    ".popsection\n");

// The tables whose bounds the host linker makes from their sections: each gets an empty piece
// here, so that a program with no entry in one still has the section, and its bounds, empty.
// Every host program links this file (the build asks for hosted_section_bounds).
#define HOSTED_EMPTY_SECTION(name, flags) ".pushsection " #name ",\"" flags "\"\n.popsection\n"
asm(HOSTED_EMPTY_SECTION(boot_options, "a") HOSTED_EMPTY_SECTION(__param, "a") HOSTED_EMPTY_SECTION(__modver, "a")
    HOSTED_EMPTY_SECTION(machine_desc, "a") HOSTED_EMPTY_SECTION(reserved_mem_types, "a")
    HOSTED_EMPTY_SECTION(__ex_table, "aw") HOSTED_EMPTY_SECTION(__bug_table, "aw") HOSTED_EMPTY_SECTION(data_once, "aw")
    HOSTED_EMPTY_SECTION(__jump_table, "aw") HOSTED_EMPTY_SECTION(static_call_sites, "aw")
    HOSTED_EMPTY_SECTION(sched_text, "ax") HOSTED_EMPTY_SECTION(cpuidle_text, "ax") HOSTED_EMPTY_SECTION(irqentry_text, "ax")
    HOSTED_EMPTY_SECTION(__ftr_fixup, "a") HOSTED_EMPTY_SECTION(__mmu_ftr_fixup, "a")
    HOSTED_EMPTY_SECTION(__lwsync_fixup, "a") HOSTED_EMPTY_SECTION(initcall_early, "a")
    HOSTED_EMPTY_SECTION(initcall0, "a") HOSTED_EMPTY_SECTION(initcall0s, "a") HOSTED_EMPTY_SECTION(initcall1, "a")
    HOSTED_EMPTY_SECTION(initcall1s, "a") HOSTED_EMPTY_SECTION(initcall2, "a") HOSTED_EMPTY_SECTION(initcall2s, "a")
    HOSTED_EMPTY_SECTION(initcall3, "a") HOSTED_EMPTY_SECTION(initcall3s, "a") HOSTED_EMPTY_SECTION(initcall4, "a")
    HOSTED_EMPTY_SECTION(initcall4s, "a") HOSTED_EMPTY_SECTION(initcall5, "a") HOSTED_EMPTY_SECTION(initcall5s, "a")
    HOSTED_EMPTY_SECTION(initcall6, "a") HOSTED_EMPTY_SECTION(initcall6s, "a") HOSTED_EMPTY_SECTION(initcall7, "a")
    HOSTED_EMPTY_SECTION(initcall7s, "a"));
#undef HOSTED_EMPTY_SECTION

extern "C" {
constinit char hosted_section_bounds = 0;
}

namespace vorel {

void arch_kernel_section_bounds(kernel_section_bounds *b)
{
    auto a = [](const char *p) { return reinterpret_cast<unsigned long>(p); };
    *b = {a(__executable_start), a(etext), a(etext), a(__data_start), 0, 0, a(__data_start), a(edata),
          a(__bss_start), a(end)};
}

} // namespace vorel
