// The interrupt files: the /proc/interrupts text, the /proc/irq directories with their
// "spurious" text, and the /sys/kernel/irq/<n>/ attribute texts.
#include <vorel/jiffies.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "internals.h"

namespace vorel {

// Formats interrupt line state as text for proc and sysfs readers, and makes or removes the proc
// directories that hold part of it. init_irq_proc comes first: until root_irq_dir is set,
// registering a line does nothing, and once it is set the existing descriptors are walked to catch
// up. A line's directory is kept in desc->dir and handler directories hang beneath it, so a
// handler gets one only after its line has. show_interrupts prints one line per call, while
// irq_sysfs_show builds one attribute's text under the descriptor lock guard.
int irq_spurious_proc_show(seq_file *m, void *)
{
    auto *desc = static_cast<irq_desc *>(m->private_);
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
               jiffies_to_msecs(desc->last_unhandled));
    return 0;
}

// /proc/irq, once made.
static constinit proc_dir_entry *root_irq_dir = nullptr;
// Serialises the making and removal of the per-line directories.
static DEFINE_MUTEX(register_lock);

// Skips new_action by pointer, so the answer is the same whether or not it is already linked into
// the line's list. new_action->name must not be null.
static bool name_unique(irq_desc *desc, irqaction *new_action)
{
    desc_lock_guard g;
    for (irqaction *action = desc->action; action; action = action->next)
        if (action != new_action && action->name && !strcmp(new_action->name, action->name))
            return false;
    return true;
}

void register_handler_proc(unsigned int irq, irqaction *action)
{
    irq_desc *desc = irq_to_desc(irq);
    // An existing action->dir makes a repeated call a no-op. The name test has to precede
    // name_unique, which hands the name to strcmp.
    if (!desc || !desc->dir || action->dir || !action->name || !name_unique(desc, action))
        return;
    char name[128];
    snprintf(name, sizeof(name), "%s", action->name);
    action->dir = proc_mkdir(name, static_cast<proc_dir_entry *>(desc->dir));
}

void register_irq_proc(unsigned int irq, irq_desc *desc)
{
    if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
        return;
    // Testing desc->dir and filling it form one step under the mutex, so two callers cannot both
    // make the directory.
    mutex_lock(&register_lock);
    if (!desc->dir) {
        // Fits the longest 32-bit number, 4294967295, which takes ten digits and the terminator.
        char name[12];
        snprintf(name, sizeof(name), "%u", irq);
        auto *dir = proc_mkdir(name, root_irq_dir);
        desc->dir = dir;
        // After a failed mkdir desc->dir stays null, so a later call tries again. desc comes back
        // to irq_spurious_proc_show as the file's private data.
        if (dir)
            proc_create_single_data("spurious", 0444, dir, irq_spurious_proc_show, desc);
    }
    mutex_unlock(&register_lock);
}

void unregister_irq_proc(unsigned int irq, irq_desc *desc)
{
    if (!root_irq_dir || !desc->dir)
        return;
    auto *dir = static_cast<proc_dir_entry *>(desc->dir);
    // The file goes before the directory that contains it.
    remove_proc_entry("spurious", dir);
    char name[12];
    snprintf(name, sizeof(name), "%u", irq);
    remove_proc_entry(name, root_irq_dir);
    desc->dir = nullptr;
}

void unregister_handler_proc(unsigned int irq, irqaction *action)
{
    proc_remove(static_cast<proc_dir_entry *>(action->dir));
    action->dir = nullptr;
}

void init_irq_proc()
{
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir)
        return;
    for (unsigned int irq = 0; irq < nr_irqs; irq++) {
        irq_desc *desc = irq_to_desc(irq);
        if (desc)
            register_irq_proc(irq, desc);
    }
}

// Width of the number column: 3 for nr_irqs up to 999, 4 for 1000 to 9999, at most 10. The cap
// also ends the loop before a wrapped j could be compared.
static int irq_proc_prec()
{
    int prec = 3;
    for (unsigned int j = 1000; prec < 10 && j <= nr_irqs; j *= 10)
        prec++;
    return prec;
}

int show_interrupts(seq_file *p, void *v)
{
    int i = *static_cast<loff_t *>(v);
    int prec = irq_proc_prec();
    if (i > int(nr_irqs))
        return 0;
    // The position one past the last line number is used for the architecture's own rows.
    if (i == int(nr_irqs)) {
        arch_show_interrupts(p, prec);
        return 0;
    }
    if (i == 0) {
        // With prec 3, 11 blanks and "CPU0" end at column 15, just where a row's "%3d:" and "
        // %10u" end.
        seq_printf(p, "%*s", prec + 8, "");
        seq_printf(p, "CPU%-8d", 0);
        seq_putc(p, '\n');
    }
    // Held until return, so the descriptor lookup and the walk along the actions lie in one read
    // section.
    rcu_read_guard g;
    irq_desc *desc = irq_to_desc(unsigned(i));
    if (!desc || (desc->status & IRQ_HIDDEN))
        return 0;
    irqaction *action = desc->action;
    if (!action || action == &chained_action || !desc->kstat_irqs)
        return 0;
    seq_printf(p, "%*d:", prec, i);
    seq_printf(p, " %10u", *desc->kstat_irqs);
    seq_putc(p, ' ');
    const irq_chip *chip = desc->irq_data.chip;
    if (chip) {
        if (chip->irq_print_chip)
            chip->irq_print_chip(&desc->irq_data, p);
        else
            seq_printf(p, "%8s", chip->name ? chip->name : "-");
    } else {
        seq_printf(p, "%8s", "None");
    }
    // Without a domain, blanks of equal width keep the trigger column aligned.
    if (desc->irq_data.domain)
        seq_printf(p, " %*lu", prec, desc->irq_data.hwirq);
    else
        seq_printf(p, " %*s", prec, "");
    seq_printf(p, " %-8s", (desc->state & IRQD_LEVEL) ? "Level" : "Edge");
    if (desc->name)
        seq_printf(p, "-%-8s", desc->name);
    seq_printf(p, "  %s", action->name);
    for (action = action->next; action; action = action->next)
        seq_printf(p, ", %s", action->name);
    seq_putc(p, '\n');
    return 0;
}

ssize_t irq_sysfs_show(irq_desc *desc, irq_sysfs_file which, char *buf, size_t size)
{
    desc_lock_guard g;
    int ret = 0;
    switch (which) {
    case IRQ_SYSFS_PER_CPU_COUNT:
        // scnprintf returns the characters really stored, so with a nonzero size buf + ret stays
        // inside the buffer even after truncation.
        ret = scnprintf(buf, size, "%s%u", "", *desc->kstat_irqs);
        ret += scnprintf(buf + ret, size - ret, "\n");
        break;
    case IRQ_SYSFS_CHIP_NAME:
        if (desc->irq_data.chip && desc->irq_data.chip->name)
            ret = scnprintf(buf, size, "%s\n", desc->irq_data.chip->name);
        break;
    case IRQ_SYSFS_HWIRQ:
        if (desc->irq_data.domain)
            ret = scnprintf(buf, size, "%lu\n", desc->irq_data.hwirq);
        break;
    case IRQ_SYSFS_TYPE:
        ret = scnprintf(buf, size, "%s\n", (desc->state & IRQD_LEVEL) ? "level" : "edge");
        break;
    case IRQ_SYSFS_WAKEUP:
        ret = scnprintf(buf, size, "%s\n", (desc->state & IRQD_WAKEUP_STATE) ? "enabled" : "disabled");
        break;
    case IRQ_SYSFS_NAME:
        if (desc->name)
            ret = scnprintf(buf, size, "%s\n", desc->name);
        break;
    case IRQ_SYSFS_ACTIONS: {
        const char *sep = "";
        for (irqaction *action = desc->action; action; action = action->next) {
            ret += scnprintf(buf + ret, size - ret, "%s%s", sep, action->name);
            sep = ",";
        }
        // Actions "a" and "b" give "a,b" and a newline; a line without actions gives empty text.
        if (ret)
            ret += scnprintf(buf + ret, size - ret, "\n");
        break;
    }
    }
    return ret;
}

} // namespace vorel
