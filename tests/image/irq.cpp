// The interrupt core on the console: a line of a test domain delivered by software inside the
// hard-interrupt bracket, and the GPIO device line through the Hollywood and Flipper
// controllers taken as a real external interrupt, each handled through a requested handler
// that schedules a tasklet; then the /proc/interrupts text and the /sys/kernel/irq files of the
// lines, read by path, and the directory gone once its descriptor is freed.  A second routine
// takes the video interface's display interrupt while only the idle task runs, so that it wakes
// the idle routine from doze, and records the interrupt's register block.
#include "image_test.h"
#include "sysfs_path.h"
#include "user_space.h"

#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/errno.h>
#include <vorel/irqdomain.h>
#include <vorel/io.h>
#include <vorel/irqflags.h>
#include <vorel/kobject.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/sched.h>
#include <vorel/static_call.h>
#include <vorel/string.h>

#include "sim/machine/machine_table.h"

namespace vorel {

using namespace image;

static constinit char soft_chip_log[64] = {};
static void soft_note(const char *what)
{
    size_t n = strlen(soft_chip_log);
    if (n && n + 1 < sizeof soft_chip_log)
        soft_chip_log[n++] = ',';
    for (; *what && n + 1 < sizeof soft_chip_log; what++)
        soft_chip_log[n++] = *what;
    soft_chip_log[n] = 0;
}
static void soft_mask(irq_data *) { soft_note("mask"); }
static void soft_unmask(irq_data *) { soft_note("unmask"); }
static void soft_ack(irq_data *) { soft_note("ack"); }

static constexpr irq_chip soft_chip = {
    .name = "soft",
    .irq_ack = soft_ack,
    .irq_mask = soft_mask,
    .irq_unmask = soft_unmask,
};

static int soft_map(irq_domain *, unsigned int virq, unsigned long)
{
    irq_set_chip_and_handler_name(virq, &soft_chip, handle_level_irq, "level");
    return 0;
}
static constexpr irq_domain_ops soft_ops = {.map = soft_map};

static constinit int handler_runs = 0, tasklet_runs = 0, device_runs = 0;
static constinit bool handler_in_hardirq = false, tasklet_in_softirq = false;
static constinit tasklet_struct image_tasklet = {};

static void image_tasklet_fn(tasklet_struct *)
{
    tasklet_runs++;
    tasklet_in_softirq = in_serving_softirq();
}

static irqreturn_t soft_handler(int, void *)
{
    handler_runs++;
    handler_in_hardirq = in_hardirq();
    tasklet_schedule(&image_tasklet);
    return IRQ_HANDLED;
}

static irqreturn_t device_handler(int, void *)
{
    device_runs++;
    device_line_lower();
    tasklet_schedule(&image_tasklet);
    return IRQ_HANDLED;
}

static void print_interrupts()
{
    static char buf[2048];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf;
    for (loff_t pos = 0; pos < loff_t(nr_irqs); pos++)
        show_interrupts(&m, &pos);
    buf[m.count < sizeof buf ? m.count : sizeof buf - 1] = 0;
    for (char *line = buf, *end; *line; line = end) {
        end = strchrnul(line, '\n');
        bool more = *end;
        *end = 0;
        printk(KERN_INFO "irq-test: /proc/interrupts: %s\n", line);
        end += more;
    }
}

// The line's /sys/kernel/irq files, read by path.
static bool print_sysfs(unsigned int irq)
{
    static const char *const names[] = {"per_cpu_count", "chip_name", "hwirq", "type", "wakeup", "name", "actions"};
    char path[48], buf[64];
    for (const char *f : names) {
        snprintf(path, sizeof path, "kernel/irq/%u/%s", irq, f);
        ssize_t n = read_path(path, buf, sizeof buf);
        if (n < 0)
            return false;
        if (n > 0 && buf[n - 1] == '\n')
            buf[n - 1] = 0;
        printk(KERN_INFO "irq-test: /sys/%s: %s\n", path, buf);
    }
    return true;
}

IMAGE_TEST(irq)
{
    // Process 1 makes /sys/kernel and then, at its core-level initcalls, /sys/kernel/irq with
    // the boot descriptors; the test image stops before process 1, so make them as it would.
    IMAGE_CHECK(kernel_kobj || ksysfs_init() == 0);
    IMAGE_CHECK(irq_sysfs_init() == 0);
    char buf[64];
    IMAGE_CHECK(read_path("kernel/irq/3/type", buf, sizeof buf) > 0);
    tasklet_setup(&image_tasklet, image_tasklet_fn);
    irq_domain *d = irq_domain_create_linear(nullptr, 4, &soft_ops, nullptr);
    IMAGE_CHECK(d);
    unsigned int virq = irq_create_mapping(d, 2);
    IMAGE_CHECK(virq);
    IMAGE_CHECK(irq_create_mapping(d, 2) == virq);
    static int dev;
    IMAGE_CHECK(request_irq(virq, soft_handler, 0, "soft-dev", &dev) == 0);
    printk(KERN_INFO "irq-test: domain %s maps hwirq 2 to irq %u\n", d->name, virq);

    // Software delivery through the domain, as a cascaded controller makes it.
    soft_chip_log[0] = 0;
    {
        irq_save_guard g;
        irq_enter();
        IMAGE_CHECK(generic_handle_domain_irq(d, 2) == 0);
        irq_exit();
    }
    printk(KERN_INFO "irq-test: soft delivery: handler %d (hardirq %d), tasklet %d (softirq %d), chip %s\n",
           handler_runs, handler_in_hardirq, tasklet_runs, tasklet_in_softirq, soft_chip_log);
    IMAGE_CHECK(handler_runs == 1 && handler_in_hardirq);
    IMAGE_CHECK(tasklet_runs == 1 && tasklet_in_softirq);
    IMAGE_CHECK(!strcmp(soft_chip_log, "mask,ack,unmask"));

    // Disabled twice, enabled once: still off.
    disable_irq(virq);
    disable_irq(virq);
    enable_irq(virq);
    IMAGE_CHECK(irq_to_desc(virq)->depth == 1);
    enable_irq(virq);
    IMAGE_CHECK(irq_to_desc(virq)->depth == 0);

    // The device line: a real external interrupt through do_IRQ.
    unsigned int dirq = device_line_irq();
    IMAGE_CHECK(device_line_arm());
    irq_set_chip_and_handler_name(dirq, &dummy_irq_chip, handle_level_irq, "level");
    irq_clear_status_flags(dirq, IRQ_NOREQUEST);
    IMAGE_CHECK(request_irq(dirq, device_handler, 0, "gpio-line", &dev) == 0);
    for (int i = 0; i < 3; i++) {
        *reinterpret_cast<volatile u32 *>(gpio_intmask_kernel()) = DEVICE_GPIO_LINE;
        __asm__ __volatile__("eieio" ::: "memory");
        local_irq_enable();
        udelay(10);
        local_irq_disable();
    }
    device_line_disarm();
    printk(KERN_INFO "irq-test: device line: handler %d, tasklet %d, deliveries %u\n", device_runs, tasklet_runs,
           irq_to_desc(dirq)->tot_count);
    IMAGE_CHECK(device_runs == 3);
    IMAGE_CHECK(tasklet_runs == 4);

    print_interrupts();
    IMAGE_CHECK(print_sysfs(virq));
    IMAGE_CHECK(!strcmp(static_cast<const char *>(free_irq(dirq, &dev)), "gpio-line"));
    IMAGE_CHECK(!strcmp(static_cast<const char *>(free_irq(virq, &dev)), "soft-dev"));
    irq_dispose_mapping(virq);
    // Freeing the descriptor removes its directory.
    char path[48];
    snprintf(path, sizeof path, "kernel/irq/%u/type", virq);
    ssize_t gone = read_path(path, buf, sizeof buf);
    printk(KERN_INFO "irq-test: after the free, /sys/%s reads %d\n", path, int(gone));
    IMAGE_CHECK(gone == -ENOENT);
    irq_domain_remove(d);
    return 0;
}

// The display interrupt as an external interrupt that wakes the idle routine: display
// interrupt 0 of the video interface, enabled for the first line of every field, reaches the
// processor through the Flipper controller; the routine's own get_irq hook gives it a spare
// descriptor whose flow handler records get_irq_regs() and turns the display interrupt off.
// The boot task sleeps a tick at a time until it has come, so that only the idle task runs
// and the processor dozes when the field starts.
struct idle_wake_seen {
    unsigned count;
    bool regs_set, in_hardirq;
    unsigned long nip, link, msr;
};
static constinit idle_wake_seen idle_wake = {};
static constinit volatile u32 *idle_wake_pi = nullptr, *idle_wake_vi = nullptr;
static constinit unsigned int idle_wake_irq = 0;

constexpr u32 FLIPPER_CAUSE = 0x00 / 4, FLIPPER_MASK = 0x04 / 4;
constexpr u32 VI_DI0 = 0x30 / 4;
constexpr u32 VI_DI_ENABLE = 1u << 28;
constexpr u32 VI_DI_FIRST_LINE = 1u << 16 | 1; // line 1, horizontal count 1: the field's start

static void idle_wake_wr(volatile u32 *r, u32 v)
{
    *r = v;
    __asm__ __volatile__("eieio" ::: "memory");
}

static unsigned int idle_wake_get_irq()
{
    u32 bit = 1u << sim::window("vi").irq;
    return (idle_wake_pi[FLIPPER_CAUSE] & idle_wake_pi[FLIPPER_MASK] & bit) ? idle_wake_irq : 0;
}

static void idle_wake_flow(irq_desc *)
{
    pt_regs *regs = get_irq_regs();
    if (!idle_wake.count++) {
        idle_wake.regs_set = regs;
        idle_wake.in_hardirq = in_hardirq();
        if (regs) {
            idle_wake.nip = regs->nip;
            idle_wake.link = regs->link;
            idle_wake.msr = regs->msr;
        }
    }
    // Disabled with its status cleared, the display interrupt drops the line; then the
    // controller's latch of its rise is acknowledged.
    idle_wake_wr(idle_wake_vi + VI_DI0, 0);
    idle_wake_wr(idle_wake_pi + FLIPPER_CAUSE, 1u << sim::window("vi").irq);
}

IMAGE_TEST(irq_idle_wake)
{
    const sim::device_window &pi = sim::window("pi"), &vi = sim::window("vi");
    idle_wake_pi = static_cast<volatile u32 *>(ioremap(pi.base, pi.size));
    idle_wake_vi = static_cast<volatile u32 *>(ioremap(vi.base, vi.size));
    IMAGE_CHECK(idle_wake_pi && idle_wake_vi);
    int irq = irq_alloc_descs(-1, 64, 1, -1);
    IMAGE_CHECK(irq > 0);
    idle_wake_irq = unsigned(irq);
    irq_set_chip_and_handler(idle_wake_irq, &dummy_irq_chip, idle_wake_flow);

    u32 bit = 1u << vi.irq;
    static_call_update(ppc_get_irq, idle_wake_get_irq);
    idle_wake_wr(idle_wake_vi + VI_DI0, VI_DI_ENABLE | VI_DI_FIRST_LINE);
    idle_wake_wr(idle_wake_pi + FLIPPER_MASK, idle_wake_pi[FLIPPER_MASK] | bit);
    local_irq_enable();
    for (int ticks = 0; !READ_ONCE(idle_wake.count) && ticks < 100; ticks++)
        schedule_timeout_uninterruptible(1);
    local_irq_disable();
    idle_wake_wr(idle_wake_pi + FLIPPER_MASK, idle_wake_pi[FLIPPER_MASK] & ~bit);
    idle_wake_wr(idle_wake_vi + VI_DI0, 0);
    static_call_update(ppc_get_irq, ppc_md.get_irq ? ppc_md.get_irq : ppc_no_irq);

    printk(KERN_INFO "irq-idle-wake: deliveries %u, in hardirq %d, irq regs %s\n", idle_wake.count,
           idle_wake.in_hardirq, idle_wake.regs_set ? "set" : "null");
    IMAGE_CHECK(idle_wake.count == 1 && idle_wake.in_hardirq);
    IMAGE_CHECK(idle_wake.regs_set);
    printk(KERN_INFO "irq-idle-wake: interrupted %s mode at %ps, nip %s link\n",
           (idle_wake.msr & MSR_PR) ? "user" : "kernel", reinterpret_cast<void *>(idle_wake.nip),
           idle_wake.nip == idle_wake.link ? "==" : "!=");
    IMAGE_CHECK(!(idle_wake.msr & MSR_PR));
    IMAGE_CHECK(idle_wake.nip == idle_wake.link);
    irq_free_descs(idle_wake_irq, 1);
    iounmap(const_cast<u32 *>(idle_wake_vi));
    iounmap(const_cast<u32 *>(idle_wake_pi));
    return 0;
}

} // namespace vorel
