// /proc/softirqs: the run count of each soft-interrupt kind per CPU, under a header of the CPUs.
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>

namespace vorel {

static int show_softirqs(seq_file *p, void *)
{
    seq_puts(p, "                    ");
    seq_printf(p, "CPU%-8d", 0);
    seq_putc(p, '\n');
    for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
        seq_printf(p, "%12s:", softirq_to_name[i]);
        seq_put_decimal_ull_width(p, " ", READ_ONCE(softirq_counts[i]), 10);
        seq_putc(p, '\n');
    }
    return 0;
}

int proc_softirqs_init()
{
    proc_dir_entry *pde = proc_create_single("softirqs", 0, nullptr, show_softirqs);
    if (pde)
        pde->flags |= PDE_PERMANENT;
    return 0;
}
fs_initcall(proc_softirqs_init);

} // namespace vorel
