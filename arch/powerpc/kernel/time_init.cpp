// The time base's rate, read once from the device tree's first "cpu" node (or the machine's
// own calibration), the scale and shift that turn time-base ticks into nanoseconds, and the
// registration of the time base as a clocksource and of the decrementer as a clock-event
// device.
#include <asm/machdep.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <vorel/bitops.h>
#include <vorel/of_fdt.h>
#include <vorel/printk.h>
#include <vorel/string.h>
#include <vorel/time64.h>
#include <vorel/vdso_datapage.h>

namespace vorel {

namespace {

int find_cpu_node(unsigned long node, const char *, int, void *data)
{
    int len;
    auto *type = static_cast<const char *>(of_get_flat_dt_prop(node, "device_type", &len));
    if (!type || len < 4 || strcmp(type, "cpu") != 0)
        return 0;
    *static_cast<unsigned long *>(data) = node;
    return 1;
}

// The low 32 bits of node's cells-cell property name in *value: 1, or 0 when it has none.
int cpu_node_freq(unsigned long node, const char *name, int cells, unsigned long *value)
{
    int len;
    auto *prop = static_cast<const u32 *>(of_get_flat_dt_prop(node, name, &len));
    if (!prop || len < cells * 4)
        return 0;
    *value = static_cast<unsigned long>(dt_mem_next_cell(cells, &prop));
    return 1;
}

} // namespace

// The four frequency properties are read from one search for the "cpu" node.
void generic_calibrate_decr()
{
    unsigned long cpu = 0;
    bool have_cpu = of_scan_flat_dt(find_cpu_node, &cpu) != 0;
    tb_frequency = TB_FREQUENCY_DEFAULT;
    if (!have_cpu || (!cpu_node_freq(cpu, "ibm,extended-timebase-frequency", 2, &tb_frequency) &&
                      !cpu_node_freq(cpu, "timebase-frequency", 1, &tb_frequency)))
        printk(KERN_ERR "WARNING: Estimating decrementer frequency (not found)\n");
    cpu_clock_hz = 1000000000;
    if (!have_cpu || (!cpu_node_freq(cpu, "ibm,extended-clock-frequency", 2, &cpu_clock_hz) &&
                      !cpu_node_freq(cpu, "clock-frequency", 1, &cpu_clock_hz)))
        printk(KERN_ERR "WARNING: Estimating processor frequency (not found)\n");
}

static void clocksource_init()
{
    clocksource *clock = &clocksource_timebase;
    if (clocksource_register_hz(clock, u32(tb_ticks_per_sec))) {
        printk(KERN_ERR "clocksource: %s is already registered\n", clock->name);
        return;
    }
    printk(KERN_INFO "clocksource: %s mult[%x] shift[%d] registered\n", clock->name, clock->mult, clock->shift);
}

void time_init()
{
    if (ppc_md.calibrate_decr)
        ppc_md.calibrate_decr();
    else
        generic_calibrate_decr();
    printk(KERN_DEBUG "time_init: decrementer frequency = %lu.%.6lu MHz\n", tb_frequency / 1000000,
           tb_frequency % 1000000);
    printk(KERN_DEBUG "time_init: processor frequency   = %lu.%.6lu MHz\n", cpu_clock_hz / 1000000,
           cpu_clock_hz % 1000000);
    tb_ticks_per_sec = tb_frequency;
    tb_ticks_per_tick = tb_frequency / 1000;
    tb_ticks_per_usec = tb_frequency / 1000000;

    // Q = 10^9 * 2^64 / rate, by long division: the integer part, then two 32-bit fraction
    // words.  The scale keeps Q's 64 most significant bits from the integer part's top bit.
    u32 freq = u32(tb_ticks_per_sec);
    u64 rem = 1000000000;
    u32 ip = u32(rem / freq);
    rem %= freq;
    u32 frac_hi = u32((rem << 32) / freq);
    rem = (rem << 32) % freq;
    u32 frac_lo = u32((rem << 32) / freq);
    unsigned shift = unsigned(fls(ip));
    u64 q_low = (u64(frac_hi) << 32) | frac_lo;
    tb_to_ns_scale = shift ? (u64(ip) << (64 - shift)) | (q_low >> shift) : q_low;
    tb_to_ns_shift = shift;

    boot_tb = get_tb();

    if (timezone_offset) {
        sys_tz.tz_minuteswest = int(-timezone_offset / 60);
        sys_tz.tz_dsttime = 0;
    }
    vdso_arch_page->tb_ticks_per_sec = tb_ticks_per_sec;
    clocksource_init();
    register_decrementer_clockevent(0);
}

} // namespace vorel
