// The timer list: a diagnostic text of every hrtimer clock base with its queued timers, then the
// tick device with its clock-event device, read through a sequence file (/proc/timer_list) or
// written to the kernel log (the system-request key).  A reading takes the monotonic time once,
// when it starts at offset 0, and keeps it for the whole text.  Each queued timer is found by
// walking from the queue's head with interrupts off and printed from a copy after they are on
// again, so timers that come and go meanwhile may be skipped or repeated.
#include <vorel/clockchips.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/seq_file.h>
#include <vorel/timer_list.h>
#include <vorel/init.h>
#include <vorel/proc_fs.h>

namespace vorel {

namespace {

// Whether the log's last piece left its line open: the next piece continues it.
constinit bool log_line_open = false;

__printf(2, 3) void SEQ_printf(seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (m) {
        seq_vprintf(m, fmt, args);
    } else {
        char piece[160];
        int n = vsnprintf(piece, sizeof(piece), fmt, args);
        printk(log_line_open ? KERN_CONT "%s" : "%s", piece);
        log_line_open = n > 0 && piece[min(size_t(n), sizeof(piece) - 1) - 1] != '\n';
    }
    va_end(args);
}

void print_name_offset(seq_file *m, const void *sym) { SEQ_printf(m, "%ps", sym); }

void print_timer(seq_file *m, const hrtimer *taddr, const hrtimer *timer, int idx, u64 now)
{
    SEQ_printf(m, " #%d: <%p>, ", idx, static_cast<const void *>(taddr));
    print_name_offset(m, reinterpret_cast<const void *>(timer->function));
    SEQ_printf(m, ", S:%02x", timer->state);
    SEQ_printf(m, "\n");
    SEQ_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
               (unsigned long long)hrtimer_get_softexpires(timer), (unsigned long long)hrtimer_get_expires(timer),
               (long long)(hrtimer_get_softexpires(timer) - s64(now)), (long long)(hrtimer_get_expires(timer) - s64(now)));
}

void print_active_timers(seq_file *m, hrtimer_clock_base *base, u64 now)
{
    for (int next = 0;; next++) {
        hrtimer tmp;
        const hrtimer *taddr = nullptr;
        {
            irq_save_guard g;
            timerqueue_linked_entry *curr = timerqueue_linked_first(&base->active);
            // The n-th timer from the head; the walk starts again for the next one.
            for (int i = 0; curr && i < next; i++)
                curr = timerqueue_linked_next(curr);
            if (curr) {
                taddr = container_of_member(curr, &hrtimer::node);
                tmp = *taddr;
            }
        }
        if (!taddr)
            return;
        print_timer(m, taddr, &tmp, next, now);
    }
}

void print_base(seq_file *m, hrtimer_clock_base *base, u64 now)
{
    SEQ_printf(m, "  .base:       %p\n", static_cast<void *>(base));
    SEQ_printf(m, "  .index:      %d\n", int(base->index));
    SEQ_printf(m, "  .resolution: %u nsecs\n", HRTIMER_RESOLUTION_NS);
    SEQ_printf(m, "active timers:\n");
    print_active_timers(m, base, now + u64(base->offset));
}

void print_cpu(seq_file *m, int cpu, u64 now)
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases;
    SEQ_printf(m, "cpu: %d\n", cpu);
    for (int i = 0; i < int(HRTIMER_MAX_CLOCK_BASES); i++) {
        SEQ_printf(m, " clock %d:\n", i);
        print_base(m, &cpu_base->clock_base[i], now);
    }
    SEQ_printf(m, "\n");
}

void print_tickdevice(seq_file *m, tick_device *td, int cpu)
{
    clock_event_device *dev = td->evtdev;
    SEQ_printf(m, "Tick Device: mode:     %d\n", int(td->mode));
    if (cpu < 0)
        SEQ_printf(m, "Broadcast device\n");
    else
        SEQ_printf(m, "Per CPU device: %d\n", cpu);
    SEQ_printf(m, "Clock Event Device: ");
    if (!dev) {
        SEQ_printf(m, "<NULL>\n");
        return;
    }
    SEQ_printf(m, "%s\n", dev->name);
    SEQ_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    SEQ_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    SEQ_printf(m, " mult:           %u\n", dev->mult);
    SEQ_printf(m, " shift:          %u\n", dev->shift);
    SEQ_printf(m, " mode:           %d\n", int(dev->state));
    SEQ_printf(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
    SEQ_printf(m, " set_next_event: ");
    print_name_offset(m, reinterpret_cast<const void *>(dev->set_next_event));
    SEQ_printf(m, "\n");
    struct {
        const char *label;
        int (*fn)(clock_event_device *);
    } const states[] = {
        {" shutdown:       ", dev->set_state_shutdown},
        {" periodic:       ", dev->set_state_periodic},
        {" oneshot:        ", dev->set_state_oneshot},
        {" oneshot stopped: ", dev->set_state_oneshot_stopped},
        {" resume:         ", dev->tick_resume},
    };
    for (const auto &st : states) {
        if (!st.fn)
            continue;
        SEQ_printf(m, "%s", st.label);
        print_name_offset(m, reinterpret_cast<const void *>(st.fn));
        SEQ_printf(m, "\n");
    }
    SEQ_printf(m, " event_handler:  ");
    print_name_offset(m, reinterpret_cast<const void *>(dev->event_handler));
    SEQ_printf(m, "\n");
    SEQ_printf(m, "\n");
    SEQ_printf(m, " retries:        %lu\n", dev->retries);
    SEQ_printf(m, "\n");
}

void timer_list_header(seq_file *m, u64 now)
{
    SEQ_printf(m, "Timer List Version: v0.10\n");
    SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", int(HRTIMER_MAX_CLOCK_BASES));
    SEQ_printf(m, "now at %Ld nsecs\n", (long long)now);
    SEQ_printf(m, "\n");
}

int timer_list_show(seq_file *m, void *v)
{
    auto *iter = static_cast<timer_list_iter *>(v);
    if (iter->cpu == -1 && !iter->second_pass)
        timer_list_header(m, iter->now);
    else if (!iter->second_pass)
        print_cpu(m, iter->cpu, iter->now);
    else if (iter->cpu >= 0)
        print_tickdevice(m, tick_get_device(), iter->cpu);
    return 0;
}

// One step: header, CPU 0, (the broadcast position, which prints nothing), CPU 0's tick device.
timer_list_iter *move_iter(timer_list_iter *iter, loff_t offset)
{
    for (; offset; offset--) {
        if (iter->cpu < 0) {
            iter->cpu = 0;
        } else if (!iter->second_pass) {
            iter->cpu = -1;
            iter->second_pass = true;
        } else {
            return nullptr;
        }
    }
    return iter;
}

void *timer_list_start(seq_file *file, loff_t *offset)
{
    auto *iter = static_cast<timer_list_iter *>(file->private_);
    if (!*offset)
        iter->now = u64(ktime_get());
    iter->cpu = -1;
    iter->second_pass = false;
    return move_iter(iter, *offset);
}

void *timer_list_next(seq_file *file, void *v, loff_t *offset)
{
    auto *iter = static_cast<timer_list_iter *>(file->private_);
    ++*offset;
    return move_iter(iter, 1);
}

void timer_list_stop(seq_file *, void *) {}

} // namespace

constexpr seq_operations timer_list_sops = {
    .start = timer_list_start,
    .stop = timer_list_stop,
    .next = timer_list_next,
    .show = timer_list_show,
};

int timer_list_open(file *f)
{
    return seq_open_private(f, &timer_list_sops, sizeof(timer_list_iter));
}

// /proc/timer_list, readable by its owner only.
int init_timer_list_procfs()
{
    if (!proc_create_seq_private("timer_list", 0400, nullptr, &timer_list_sops, sizeof(timer_list_iter), nullptr))
        return -ENOMEM;
    return 0;
}
device_initcall(init_timer_list_procfs);

void sysrq_timer_list_show()
{
    u64 now = u64(ktime_get());
    timer_list_header(nullptr, now);
    print_cpu(nullptr, 0, now);
    print_tickdevice(nullptr, tick_get_device(), 0);
}

} // namespace vorel
