// The machine record: how the generic kernel reaches the platform.  57 slots of 32 bits; the
// selected record is copied into ppc_md and every hook is called through it.  An empty slot
// means the hook is not provided.  Slots no code of this kernel reads stay empty (unused_*),
// so that the positions stay those of the record's format.
#pragma once

#include <vorel/bug.h>
#include <vorel/init.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct seq_file;
struct rtc_time;

struct machine_desc_ops {
    const char *name;                                        // 0
    const char *compatible;                                  // 1
    const char *const *compatibles;                          // 2
    void *unused_3;                                          // 3
    int (*probe)();                                          // 4
    void (*setup_arch)();                                    // 5
    void (*show_cpuinfo)(seq_file *m);                       // 6
    unsigned long (*get_proc_freq)(unsigned int cpu);        // 7
    void (*init_IRQ)();                                      // 8
    unsigned int (*get_irq)();                               // 9
    void *unused_10[5];                                      // 10-14
    void (*restart)(char *cmd);                              // 15
    void (*halt)();                                          // 16
    void (*panic)(char *str);                                // 17
    long (*time_init)();                                     // 18
    int (*set_rtc_time)(rtc_time *tm);                       // 19
    void (*get_rtc_time)(rtc_time *tm);                      // 20
    s64 (*get_boot_time)();                                  // 21
    void (*calibrate_decr)();                                // 22
    void (*progress)(const char *text, unsigned short code); // 23
    void *unused_24;                                         // 24
    unsigned char (*nvram_read_val)(int addr);               // 25
    void (*nvram_write_val)(int addr, unsigned char val);    // 26
    ssize_t (*nvram_write)(char *buf, size_t count, loff_t *index); // 27
    ssize_t (*nvram_read)(char *buf, size_t count, loff_t *index);  // 28
    ssize_t (*nvram_size)();                                 // 29
    void (*nvram_sync)();                                    // 30
    int (*system_reset_exception)(pt_regs *regs);            // 31
    int (*machine_check_exception)(pt_regs *regs);           // 32
    int (*hmi_exception_early)(pt_regs *regs);               // 33
    void *unused_34[6];                                      // 34-39
    u32 (*phys_mem_access_prot)(unsigned long pfn, unsigned long size, u32 prot); // 40
    void (*power_save)();                                    // 41
    void (*enable_pmcs)();                                   // 42
    int (*set_dabr)(unsigned long dabr, unsigned long dabrx); // 43
    void *unused_44;                                         // 44
    void (*init)();                                          // 45
    void *unused_46[7];                                      // 46-52
    void (*machine_shutdown)();                              // 53
    void *unused_54;                                         // 54
    void (*machine_kexec)(void *image);                      // 55
    bool (*get_random_seed)(unsigned long *v);               // 56
};
static_assert(sizeof(machine_desc_ops) == 228);
static_assert(__builtin_offsetof(machine_desc_ops, get_irq) == 9 * 4);
static_assert(__builtin_offsetof(machine_desc_ops, restart) == 15 * 4);
static_assert(__builtin_offsetof(machine_desc_ops, system_reset_exception) == 31 * 4);
static_assert(__builtin_offsetof(machine_desc_ops, phys_mem_access_prot) == 40 * 4);
static_assert(__builtin_offsetof(machine_desc_ops, init) == 45 * 4);
static_assert(__builtin_offsetof(machine_desc_ops, machine_shutdown) == 53 * 4);
static_assert(__builtin_offsetof(machine_desc_ops, get_random_seed) == 56 * 4);

// The selected machine's record (empty until the machine is chosen).
extern machine_desc_ops ppc_md;
// The progress hook once boot memory is freed: an information line with the text.
void ppc_printk_progress(const char *text, unsigned short code);
// The record the boot chose, or null before the choice.
extern const machine_desc_ops *machine_id;

// The machine records of the image, one after another in the section "machine_desc", in link
// order; setup_arch copies the first that fits the device tree into ppc_md.
extern "C" const machine_desc_ops __start_machine_desc[], __stop_machine_desc[];
#define define_machine(name)                                                                       \
    extern const machine_desc_ops machine_desc_##name;                                            \
    __attribute__((used, section("machine_desc"), aligned(4))) constinit const machine_desc_ops machine_desc_##name

// An initcall of one machine: at the given level, fn runs only when the boot chose the record
// machine_desc_<mach>; running before any record was chosen is a warning.
#define __define_machine_initcall(mach, fn, level)                                                 \
    int __machine_initcall_##mach##_##fn()                                                         \
    {                                                                                              \
        extern const machine_desc_ops machine_desc_##mach;                                         \
        WARN_ON(!::vorel::machine_id);                                                             \
        return ::vorel::machine_id == &machine_desc_##mach ? fn() : 0;                             \
    }                                                                                              \
    level(__machine_initcall_##mach##_##fn)
#define machine_device_initcall(mach, fn) __define_machine_initcall(mach, fn, device_initcall)

// Machine selection over the records [first, last): reports slots of ppc_md filled before it,
// then copies the first record whose compatible string (or list) the device-tree root matches
// and whose probe hook accepts into ppc_md; returns it, or null after "No suitable machine
// description found !" (setup_arch then stops for good).
const machine_desc_ops *probe_machine_in(const machine_desc_ops *first, const machine_desc_ops *last);
// Spins for ever with interrupts off: the end of a restart, halt or power-off that did not
// take, and of a failed machine selection (no console may exist yet, so no panic).  The hosted
// layer ends the run there, as halted.
[[noreturn]] void ppc_spin_forever();

// The power-saving idle routine for the processor's features (the power_save slot).
void setup_power_save();

} // namespace vorel
