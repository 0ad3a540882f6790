// Stack dumps of the current context: the identifying header, then the processor layer's
// stack walk, with interrupts off so that the lines stay together.
#include <vorel/crash_services.h>
#include <vorel/cred.h>
#include <vorel/dump_stack.h>
#include <vorel/irqflags.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

static char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
    va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
    const char *version = kernel_version();
    printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s %s %s\n", log_lvl, 0, task_euid(current),
           task_pid_nr(current), task_comm(current), "", print_tainted(), kernel_release(),
           int(strcspn(version, " ")), version, preempt_model_str(), "");
    if (get_taint())
        printk("%s%s\n", log_lvl, print_tainted_verbose());
    if (dump_stack_arch_desc_str[0])
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
    print_worker_info(log_lvl, current);
}

void show_regs_print_info(const char *log_lvl) { dump_stack_print_info(log_lvl); }

void dump_stack_lvl(const char *log_lvl)
{
    // The panicking processor keeps its interrupt state (a panic may wait with them on).
    bool irq_off = !panic_on_this_cpu();
    unsigned long flags = 0;
    if (irq_off)
        local_irq_save(flags);
    dump_stack_print_info(log_lvl);
    show_stack(nullptr, nullptr, log_lvl);
    if (irq_off)
        local_irq_restore(flags);
}

void dump_stack() { dump_stack_lvl(KERN_DEFAULT); }

} // namespace vorel
