// /proc/stat: the CPU-time counters in ticks of 1/100 s, the interrupt counts of every
// interrupt number in use, context switches, boot time, forks, running and blocked tasks, and
// the soft-interrupt counts.  The file's buffer is sized from the interrupt count up front so
// that one pass normally fills it.
#include <asm/hardirq.h>

#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/kernel_stat.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/task.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>

namespace vorel {

static void show_cputimes(seq_file *p, const char *label, const u64 *t)
{
    seq_puts(p, label);
    static constexpr cpu_usage_stat order[] = {CPUTIME_USER,   CPUTIME_NICE, CPUTIME_SYSTEM,   CPUTIME_IDLE,
                                               CPUTIME_IOWAIT, CPUTIME_IRQ,  CPUTIME_SOFTIRQ,  CPUTIME_STEAL,
                                               CPUTIME_GUEST,  CPUTIME_GUEST_NICE};
    for (cpu_usage_stat s : order)
        seq_put_decimal_ull(p, " ", nsec_to_clock_t(t[s]));
    seq_putc(p, '\n');
}

// The counts of every interrupt number below nr: absent descriptors are written as " 0" in
// runs of up to sixteen from a constant string.
static void show_all_irqs(seq_file *p)
{
    static constexpr char zeros[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    unsigned int nr = irq_get_nr_irqs();
    unsigned int next = 0;
    for (unsigned int i = irq_get_next_irq(0); i < nr; i = irq_get_next_irq(i + 1)) {
        for (unsigned int gap = i - next; gap;) {
            unsigned int n = gap < 16 ? gap : 16;
            seq_write(p, zeros, 2 * n);
            gap -= n;
        }
        seq_put_decimal_ull(p, " ", kstat_irqs_usr(i));
        next = i + 1;
    }
    for (unsigned int gap = nr > next ? nr - next : 0; gap;) {
        unsigned int n = gap < 16 ? gap : 16;
        seq_write(p, zeros, 2 * n);
        gap -= n;
    }
}

static int show_stat(seq_file *p, void *)
{
    const u64 *cpustat = kcpustat_cpu(0).cpustat;
    u64 sum = u64(READ_ONCE(kstat_irqs_all)) + arch_irq_stat_cpu(0);
    unsigned int sum_softirq = 0;
    unsigned int per_softirq_sums[NR_SOFTIRQS];
    for (unsigned int j = 0; j < NR_SOFTIRQS; j++) {
        per_softirq_sums[j] = READ_ONCE(softirq_counts[j]);
        sum_softirq += per_softirq_sums[j];
    }

    timespec64 boottime;
    getboottime64(&boottime);
    boottime = timespec64_sub(boottime, current_time_ns()->offsets.boottime);

    show_cputimes(p, "cpu ", cpustat);
    show_cputimes(p, "cpu0", cpustat);

    seq_put_decimal_ull(p, "intr ", sum);
    show_all_irqs(p);

    seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
               (unsigned long long)nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks,
               nr_running(), nr_iowait());

    seq_put_decimal_ull(p, "softirq ", sum_softirq);
    for (unsigned int j = 0; j < NR_SOFTIRQS; j++)
        seq_put_decimal_ull(p, " ", per_softirq_sums[j]);
    seq_putc(p, '\n');
    return 0;
}

static int stat_open(inode *inode, struct file *file)
{
    size_t size = 1024 + 128 + 2 * size_t(irq_get_nr_irqs());
    return single_open_size(file, show_stat, nullptr, size);
}

static constinit const proc_ops stat_proc_ops = {
    .flags = PROC_ENTRY_PERMANENT,
    .open = stat_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = single_release,
};

int proc_stat_init()
{
    proc_create("stat", 0, nullptr, &stat_proc_ops);
    return 0;
}
fs_initcall(proc_stat_init);

} // namespace vorel
