// Bounds of the kernel image's sections, as the linker provides them.  Every link that uses
// one defines it (the console's script, or the hosted layer for the host's programs), so a
// bound that went missing fails the link rather than reading as an empty range.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

extern "C" {
extern char _stext[], _etext[];          // main text
extern char _sinittext[], _einittext[];  // init text (freed after start-up)
extern char __init_begin[], __init_end[]; // the whole init area
extern char __start_ro_after_init[], __end_ro_after_init[]; // written during start-up only
extern char _edata[], _end[];             // end of the data, of the image
extern char __start_sched_text[], __stop_sched_text[]; // the scheduler's text (__sched)
extern char __start_cpuidle_text[], __stop_cpuidle_text[]; // the idle text (__cpuidle)
extern char __start_notes[], __stop_notes[];       // the image's ELF notes
extern char __start_irqentry_text[], __stop_irqentry_text[]; // interrupt entry (__irq_entry)
}

// Data that only start-up writes: it lies in the read-only-after-init area.
#define __ro_after_init __section(".data..ro_after_init")

// The image's ranges as the memory report counts them: code, read-only data, boot-only (init)
// text and data, writable data and zero-initialised data ([start, end) addresses; an absent
// range is empty).  The architecture knows where its linker puts them.
struct kernel_section_bounds {
    unsigned long text_start, text_end;
    unsigned long rodata_start, rodata_end;
    unsigned long init_start, init_end;
    unsigned long data_start, data_end;
    unsigned long bss_start, bss_end;
};
void arch_kernel_section_bounds(kernel_section_bounds *b);

// The interrupt entry's own text, where traces taken in interrupts are cut (filter_irq_stacks).
#define __irq_entry __attribute__((__section__("irqentry_text")))
// The idle loop's waiting code (cpu_in_idle); never inlined into a caller outside it.
#define __cpuidle __attribute__((__section__("cpuidle_text"), __noinline__))

inline bool addr_in(unsigned long addr, const char *start, const char *end)
{
    return addr >= reinterpret_cast<unsigned long>(start) && addr < reinterpret_cast<unsigned long>(end);
}

inline bool is_kernel_core_text(unsigned long addr) { return addr_in(addr, _stext, _etext); }
inline bool is_kernel_inittext(unsigned long addr) { return addr_in(addr, _sinittext, _einittext); }
inline bool init_section_contains(unsigned long addr) { return addr_in(addr, __init_begin, __init_end); }
inline bool is_kernel_ro_after_init(unsigned long addr)
{
    return addr_in(addr, __start_ro_after_init, __end_ro_after_init);
}

} // namespace vorel
