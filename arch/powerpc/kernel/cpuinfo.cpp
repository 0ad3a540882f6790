// /proc/cpuinfo: a block per online CPU (its name, clock, revision from the PVR and the delay
// constant as BogoMIPS), then the machine's lines after the last one.  The sequence token is
// the CPU number + 1, so that CPU 0 is not the end marker.
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/mmu_32.h>
#include <asm/prom.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <vorel/cpumask.h>
#include <vorel/of.h>
#include <vorel/seq_file.h>

namespace vorel {

// The first online CPU at or after cpu, or nr_cpu_ids.
static unsigned cpuinfo_next_online(unsigned long cpu)
{
    for (; cpu < nr_cpu_ids; cpu++)
        if (cpu_online(unsigned(cpu)))
            return unsigned(cpu);
    return nr_cpu_ids;
}

static bool cpuinfo_is_last(unsigned long cpu) { return cpuinfo_next_online(cpu + 1) >= nr_cpu_ids; }

// Major and minor revision from the PVR, by processor version.
static void cpuinfo_revision(u32 pvr, unsigned short *maj, unsigned short *min)
{
    unsigned short version = pvr >> 16;
    if (version & 0x8000) {
        *min = pvr & 0xf;
        *maj = version <= 0x8004 || version == 0x800c ? (pvr >> 8) & 0xf : (pvr >> 4) & 0xf;
    } else {
        *min = pvr & 0xff;
        if (version == 0x80 || version == 0x4e)
            *maj = (pvr >> 8) & 0xf;
        else if (version == 0x1008)
            *maj = ((pvr >> 8) & 0xff) - 1;
        else
            *maj = (pvr >> 8) & 0xff;
    }
}

static void show_cpuinfo_summary(seq_file *m)
{
    seq_printf(m, "timebase\t: %lu\n", tb_frequency);
    if (ppc_md.name)
        seq_printf(m, "platform\t: %s\n", ppc_md.name);
    const char *model = nullptr;
    if (of_root && !of_property_read_string(of_root, "model", &model))
        seq_printf(m, "model\t\t: %s\n", model);
    if (ppc_md.show_cpuinfo)
        ppc_md.show_cpuinfo(m);
    seq_printf(m, "Memory\t\t: %d MB\n", int(total_memory / (1024 * 1024)));
}

int show_cpuinfo(seq_file *m, void *v)
{
    unsigned long cpu_id = reinterpret_cast<unsigned long>(v) - 1;
    u32 pvr = mfspr_pvr();

    seq_printf(m, "processor\t: %lu\ncpu\t\t: ", cpu_id);
    if (cur_cpu_spec->pvr_mask && cur_cpu_spec->cpu_name)
        seq_puts(m, cur_cpu_spec->cpu_name);
    else
        seq_printf(m, "unknown (%08x)", pvr);
    seq_puts(m, "\n");

    unsigned long proc_freq = ppc_md.get_proc_freq ? ppc_md.get_proc_freq(unsigned(cpu_id)) : cpu_clock_hz;
    if (proc_freq)
        seq_printf(m, "clock\t\t: %lu.%06luMHz\n", proc_freq / 1000000, proc_freq % 1000000);

    unsigned short maj, min;
    cpuinfo_revision(pvr, &maj, &min);
    seq_printf(m, "revision\t: %hd.%hd (pvr %04x %04x)\n", maj, min, pvr >> 16, pvr & 0xffff);

    seq_printf(m, "bogomips\t: %lu.%02lu\n", loops_per_tick / 500, (loops_per_tick / 5) % 100);
    seq_puts(m, "\n");

    if (cpuinfo_is_last(cpu_id))
        show_cpuinfo_summary(m);
    return 0;
}

void *c_start(seq_file *, loff_t *pos)
{
    unsigned cpu = cpuinfo_next_online(*pos ? static_cast<unsigned long>(*pos - 1) : 0);
    if (cpu >= nr_cpu_ids)
        return nullptr;
    *pos = cpu + 1;
    return reinterpret_cast<void *>(static_cast<unsigned long>(cpu) + 1);
}

void *c_next(seq_file *m, void *, loff_t *pos)
{
    (*pos)++;
    return c_start(m, pos);
}

void c_stop(seq_file *, void *) {}

const seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};

} // namespace vorel
