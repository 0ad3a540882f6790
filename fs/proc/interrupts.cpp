// /proc/interrupts: one position per interrupt number in use and one more for the summary rows,
// each handed to the interrupt core's printer.
#include <vorel/init.h>
#include <vorel/irqdesc.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>

namespace vorel {

static void *int_seq_start(seq_file *, loff_t *pos)
{
    return *pos <= loff_t(irq_get_nr_irqs()) ? pos : nullptr;
}

static void *int_seq_next(seq_file *, void *, loff_t *pos)
{
    (*pos)++;
    if (*pos > loff_t(irq_get_nr_irqs()))
        return nullptr;
    return pos;
}

static void int_seq_stop(seq_file *, void *) {}

static constinit const seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = show_interrupts,
};

int proc_interrupts_init()
{
    proc_create_seq("interrupts", 0, nullptr, &int_seq_ops);
    return 0;
}
fs_initcall(proc_interrupts_init);

} // namespace vorel
