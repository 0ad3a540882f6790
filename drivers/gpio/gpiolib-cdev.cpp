// The GPIO character devices: a node "gpiochip%d" per GPIO device through which programs read
// the chip's and its lines' information, watch other users' changes to line state, and request
// sets of lines as one file ("gpio-line") that reads and writes their values, reconfigures
// them and delivers time-stamped (optionally debounced) edge events.
#include "gpiolib.h"
#include "gpiolib-cdev.h"

#include <vorel/atomic.h>
#include <vorel/irqdesc.h>
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/anon_inodes.h>
#include <vorel/cdev.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/gpio/consumer.h>
#include <vorel/gpio/driver.h>
#include <vorel/interrupt.h>
#include <vorel/jiffies.h>
#include <vorel/kfifo.h>
#include <vorel/mutex.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/refcount.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/gpio.h>
#include <uapi/vorel/poll.h>


namespace vorel {

namespace {

// The kfifo masks its indices over change_buf, so this count must stay a power of two.
constexpr unsigned CHANGE_FIFO_SIZE = 32;
constexpr unsigned EVENT_BUFFER_MAX = 1024;
// Used when the caller names no buffer size: a request for 4 lines gets 64 records, and one for 64
// lines gets 1024, which is exactly EVENT_BUFFER_MAX.
constexpr unsigned EVENT_BUFFER_PER_LINE = 16;
constexpr u64 VALID_FLAGS = 0x1ffe; // active-low to the hardware clock
// The part of a line's flags that its edge detector depends on. line_set_config compares this
// subset to decide whether the detector must be rebuilt, so a change of bias alone leaves it
// running. Active-low belongs here because it swaps which physical edge counts as rising.
constexpr u64 EDGE_DETECTOR_FLAGS =
    GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING |
    GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;
constexpr u64 EDGE_FLAGS = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr u64 DRIVE_FLAGS = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr u64 BIAS_FLAGS =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr unsigned POLL_READABLE = POLLIN | POLLRDNORM;
constexpr unsigned POLL_GONE = POLLHUP | POLLERR;

// The answer holds for the moment of the call, since the read section ends before the return. Code
// that goes on to dereference gdev->chip needs a read section of its own, as line_info_fill has.
bool chip_present(gpio_device *gdev)
{
    int idx = srcu_read_lock(&gdev->srcu);
    bool present = rcu_dereference(gdev->chip) != nullptr;
    srcu_read_unlock(&gdev->srcu, idx);
    return present;
}

bool flag(const gpio_desc *desc, unsigned bit) { return test_bit(bit, &desc->flags); }

void assign_bit(unsigned bit, unsigned long *addr, bool value)
{
    if (value)
        set_bit(bit, addr);
    else
        clear_bit(bit, addr);
}

// ---- line information ----------------------------------------------------------------------

void line_info_fill(gpio_desc *desc, gpio_line_info_record *info)
{
    // Zeroing the record first means that unset fields and padding reach user space as zeros. If
    // the chip has gone, the record stays entirely zero, the offset included.
    memset(info, 0, sizeof *info);
    gpio_device *gdev = desc->gdev;
    int idx = srcu_read_lock(&gdev->srcu);
    gpio_chip *gc = rcu_dereference(gdev->chip);
    if (gc) {
        unsigned hw = gpio_chip_hwgpio(desc);
        info->offset = hw;
        if (desc->name)
            strscpy(info->name, desc->name, sizeof info->name);
        bool requested = flag(desc, GPIOD_FLAG_REQUESTED);
        if (requested)
            gpiod_get_label_copy(desc, info->consumer, sizeof info->consumer);
        u64 f = 0;
        // Used means unavailable to a new requester, so it covers hogged and exported lines and
        // those the chip marks invalid, not just requested ones. The consumer name above is filled
        // in for requested lines alone.
        if (requested || flag(desc, GPIOD_FLAG_IS_HOGGED) || flag(desc, GPIOD_FLAG_EXPORT) ||
            !gpiochip_line_is_valid(gc, hw))
            f |= GPIO_V2_LINE_FLAG_USED;
        f |= flag(desc, GPIOD_FLAG_IS_OUT) ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
        static constexpr struct {
            unsigned bit;
            u64 line_flag;
        } map[] = {
            {GPIOD_FLAG_ACTIVE_LOW, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
            {GPIOD_FLAG_OPEN_DRAIN, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
            {GPIOD_FLAG_OPEN_SOURCE, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
            {GPIOD_FLAG_BIAS_DISABLE, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
            {GPIOD_FLAG_PULL_DOWN, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
            {GPIOD_FLAG_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
            {GPIOD_FLAG_EDGE_RISING, GPIO_V2_LINE_FLAG_EDGE_RISING},
            {GPIOD_FLAG_EDGE_FALLING, GPIO_V2_LINE_FLAG_EDGE_FALLING},
            {GPIOD_FLAG_EVENT_CLOCK_REALTIME, GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME},
            {GPIOD_FLAG_EVENT_CLOCK_HTE, GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE},
        };
        for (auto &m : map)
            if (flag(desc, m.bit))
                f |= m.line_flag;
        info->flags = f;
        // Read once into a local so that the value tested and the value reported are the same even
        // if the line is reconfigured meanwhile.
        unsigned debounce = READ_ONCE(desc->debounce_period_us);
        if (debounce) {
            info->attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
            info->attrs[0].debounce_period_us = debounce;
            info->num_attrs = 1;
        }
    }
    srcu_read_unlock(&gdev->srcu, idx);
}

// ---- chip files ----------------------------------------------------------------------------

struct gpio_chip_file {
    refcount_t refs; // the open file and each change in flight
    gpio_device *gdev;
    // Woken by line_change_work when a record is stored and by chip_file_unregistered when the
    // device goes away.
    wait_queue_head wait;
    // Guards the change FIFO between line_change_work, which fills it, and readers of the file.
    spinlock_t fifo_lock;
    __kfifo changes;
    gpio_line_info_changed_record change_buf[CHANGE_FIFO_SIZE];
    notifier_block line_state_nb;
    notifier_block device_unregistered_nb;
    // One bit per line of the chip, set by the watch ioctl, cleared by the unwatch ioctl and
    // tested in line_state_notify. It is sized by ngpio, so an offset must be checked against that
    // before it is used here.
    unsigned long *watched_lines;
};

// Drops one reference and frees the file state with the last. Either chip_release or a
// line_change_work that outlives the open file may be the one to do so, which is why the
// gpio_device reference is given up here and not in chip_release.
void chip_file_put(gpio_chip_file *cf)
{
    if (!refcount_dec_and_test(&cf->refs))
        return;
    bitmap_free(cf->watched_lines);
    gpio_device_put(cf->gdev);
    kfree(cf);
}

// Carries one change from line_state_notify to line_change_work, which frees it. It owns a
// reference on cf for as long as it exists.
struct line_change_ctx {
    work_item work;
    gpio_chip_file *cf;
    gpio_line_info_changed_record chg;
};

void line_change_work(work_item *work)
{
    auto *ctx = container_of(work, line_change_ctx, work);
    gpio_chip_file *cf = ctx->cf;
    unsigned long flags;
    spin_lock_irqsave(&cf->fifo_lock, flags);
    // When all 32 slots are taken the new record is dropped and the older ones are kept, the
    // opposite of what put_event does for edge events.
    unsigned stored = __kfifo_unused(&cf->changes) ? __kfifo_in(&cf->changes, &ctx->chg, 1) : 0;
    spin_unlock_irqrestore(&cf->fifo_lock, flags);
    if (stored)
        __wake_up(&cf->wait, TASK_NORMAL, 1, reinterpret_cast<void *>(uintptr_t(POLL_READABLE)));
    // The work item's reference goes last, because cf may be freed by this call if the file was
    // closed in the meantime.
    chip_file_put(cf);
    kfree(ctx);
}

// Runs on the line state chain and hands the change over to the workqueue. The chain is guarded by
// a spinning lock, so nothing here may sleep; hence GFP_ATOMIC and the deferred FIFO insertion.
int line_state_notify(notifier_block *nb, unsigned long action, void *data)
{
    auto *cf = container_of(nb, gpio_chip_file, line_state_nb);
    auto *desc = static_cast<gpio_desc *>(data);
    gpio_device *gdev = cf->gdev;
    // A null workqueue means that the device is being unregistered, or has not finished
    // registering, and there is nowhere to queue the change.
    if (!test_bit(gpio_chip_hwgpio(desc), cf->watched_lines) || !gdev->line_state_wq)
        return notifier_done;
    // The work item needs its own reference: the file may be closed, and its reference dropped,
    // before the work runs.
    if (!refcount_inc_not_zero(&cf->refs))
        return notifier_done;
    auto *ctx = static_cast<line_change_ctx *>(kzalloc(sizeof(line_change_ctx), GFP_ATOMIC));
    if (!ctx) {
        pr_err("Failed to allocate memory for line info notification\n");
        chip_file_put(cf);
        return notifier_done;
    }
    ctx->cf = cf;
    ctx->chg.event_type = u32(action);
    // Time and line state are captured now and not in the work, so the record describes the line
    // as it was at this change even if it changes again before the worker runs.
    ctx->chg.timestamp_ns = ktime_get_ns();
    line_info_fill(desc, &ctx->chg.info);
    INIT_WORK(&ctx->work, line_change_work);
    // The queue is an ordered one, which runs its items one at a time in queueing order, so
    // records enter the FIFO in the order in which they were queued.
    queue_work(gdev->line_state_wq, &ctx->work);
    return notifier_ok;
}

int chip_file_unregistered(notifier_block *nb, unsigned long, void *)
{
    auto *cf = container_of(nb, gpio_chip_file, device_unregistered_nb);
    // An exclusive count of 0 wakes all waiters. Blocked readers then re-evaluate their gone()
    // test, and pollers see the error bit in the wake-up key.
    __wake_up(&cf->wait, TASK_NORMAL, 0, reinterpret_cast<void *>(uintptr_t(POLLIN | POLLERR)));
    return notifier_ok;
}

int chip_open(inode *inode, struct file *file)
{
    gpio_device *gdev = container_of(inode->i_cdev, gpio_device, chrdev);
    if (!chip_present(gdev))
        return -ENODEV;
    auto *cf = static_cast<gpio_chip_file *>(kzalloc(sizeof(gpio_chip_file), GFP_KERNEL));
    if (!cf)
        return -ENOMEM;
    cf->watched_lines = bitmap_zalloc(gdev->ngpio, GFP_KERNEL);
    if (!cf->watched_lines) {
        kfree(cf);
        return -ENOMEM;
    }
    // This first reference belongs to the open file and is dropped in chip_release, or at out_put
    // if opening fails.
    refcount_set(&cf->refs, 1);
    init_waitqueue_head(&cf->wait);
    spin_lock_init(&cf->fifo_lock);
    __kfifo_init(&cf->changes, cf->change_buf, sizeof cf->change_buf, sizeof(gpio_line_info_changed_record));
    cf->gdev = gpio_device_get(gdev);
    cf->line_state_nb.callback = line_state_notify;
    unsigned long flags;
    // A raw notifier chain does no locking of its own, so line_state_lock must be held for writing
    // around each registration and removal. The device chain is a blocking one and locks itself.
    write_lock_irqsave(&gdev->line_state_lock, flags);
    int ret = raw_notifier_chain_register(&gdev->line_state_notifier, &cf->line_state_nb);
    write_unlock_irqrestore(&gdev->line_state_lock, flags);
    if (ret)
        goto out_put;
    // From here on a failure must also take the line state notifier off its chain before cf is
    // freed, or the chain would keep a pointer into freed memory. The two labels below undo the
    // steps in reverse order.
    cf->device_unregistered_nb.callback = chip_file_unregistered;
    ret = blocking_notifier_chain_register(&gdev->device_notifier, &cf->device_unregistered_nb);
    if (ret)
        goto out_unregister_line_state;
    file->private_data = cf;
    return nonseekable_open(inode, file);

out_unregister_line_state:
    write_lock_irqsave(&gdev->line_state_lock, flags);
    raw_notifier_chain_unregister(&gdev->line_state_notifier, &cf->line_state_nb);
    write_unlock_irqrestore(&gdev->line_state_lock, flags);
out_put:
    chip_file_put(cf);
    return ret;
}

int chip_release(inode *, struct file *file)
{
    auto *cf = static_cast<gpio_chip_file *>(file->private_data);
    gpio_device *gdev = cf->gdev;
    // Both notifiers leave their chains before the file's reference is dropped, so no new work can
    // be queued for cf. Work already queued holds references of its own and frees cf when the last
    // one finishes.
    blocking_notifier_chain_unregister(&gdev->device_notifier, &cf->device_unregistered_nb);
    unsigned long flags;
    write_lock_irqsave(&gdev->line_state_lock, flags);
    raw_notifier_chain_unregister(&gdev->line_state_notifier, &cf->line_state_nb);
    write_unlock_irqrestore(&gdev->line_state_lock, flags);
    chip_file_put(cf);
    return 0;
}

unsigned int chip_poll(struct file *file, poll_table_struct *wait)
{
    auto *cf = static_cast<gpio_chip_file *>(file->private_data);
    // Once the chip has gone the file reports hang-up and error, even if records are still queued;
    // chip_read likewise fails with -ENODEV then.
    if (!chip_present(cf->gdev))
        return POLL_GONE;
    poll_wait(file, &cf->wait, wait);
    return __kfifo_used(&cf->changes) ? POLL_READABLE : 0;
}

// The read loop of both file kinds: whole records out of a FIFO guarded by a lock, waiting
// (interruptibly) for the first unless the file is non-blocking.
template <typename Gone>
ssize_t read_records(struct file *file, char *buf, size_t count, wait_queue_head *wq, spinlock_t *lock,
                     __kfifo *fifo, size_t size, Gone gone)
{
    // A missing chip takes precedence over a bad count. A buffer smaller than one record is
    // refused, and a larger one is filled with whole records: room for two and a half yields at
    // most two.
    if (gone())
        return -ENODEV;
    if (count < size)
        return -EINVAL;
    size_t done = 0;
    // Shared by both record kinds, so it has to be at least as large as either; __kfifo_out writes
    // a whole FIFO element into it whatever count is. A new, larger record type would need this
    // buffer to grow.
    char rec[sizeof(gpio_line_info_changed_record)];
    do {
        spin_lock_irq(lock);
        // A line request without edge detection has no FIFO storage yet, which is treated like an
        // empty FIFO: the reader waits, or gets -EAGAIN on a non-blocking file.
        if (!fifo->data || !__kfifo_used(fifo)) {
            spin_unlock_irq(lock);
            if (done)
                return ssize_t(done);
            if (file->f_flags & O_NONBLOCK)
                return -EAGAIN;
            // The lock is released before sleeping, so the condition is evaluated without it and
            // serves as a hint. The test at the top of the loop, under the lock, is the one that
            // decides.
            int ret = wait_event_interruptible(*wq, (fifo->data && __kfifo_used(fifo)) || gone());
            if (ret)
                return ret;
            if (gone())
                return -ENODEV;
            // Another reader may have taken the record between the wake-up and this point, so go
            // back and check again under the lock. Nothing has been copied yet, so the loop
            // condition holds.
            continue;
        }
        unsigned got = __kfifo_out(fifo, rec, 1);
        spin_unlock_irq(lock);
        if (got != 1) {
            pr_warn("failed to read from non-empty kfifo\n");
            return -EIO;
        }
        // Copying to user space may fault and sleep, so it happens after the spinlock is released.
        // The record has already left the FIFO by then and is not put back if the copy fails.
        if (copy_to_user(buf + done, rec, size))
            return -EFAULT;
        done += size;
    } while (count >= done + size);
    return ssize_t(done);
}

ssize_t chip_read(struct file *file, char *buf, size_t count, loff_t *)
{
    auto *cf = static_cast<gpio_chip_file *>(file->private_data);
    return read_records(file, buf, count, &cf->wait, &cf->fifo_lock, &cf->changes,
                        sizeof(gpio_line_info_changed_record), [cf] { return !chip_present(cf->gdev); });
}

// ---- line requests -------------------------------------------------------------------------

struct gpio_line_request;

// State of one line within a request. Its address is the cookie for the interrupt handlers and its
// work member is what debounce_work starts from, so it must stay in place until edge_detector_stop
// has run.
struct gpio_requested_line {
    // Null until gpiod_request has succeeded for the line; line_request_free relies on that to
    // skip lines that were never obtained.
    gpio_desc *desc;
    gpio_line_request *req;
    // Zero while no handler is installed, which tells edge_detector_stop that there is nothing to
    // free.
    unsigned irq;
    // Owned copy of the consumer label that the interrupt was requested under. It must outlive the
    // handler, so it is freed after free_irq.
    char *irq_label;
    // The EDGE_DETECTOR_FLAGS subset in force. The interrupt thread and debounce_work read it to
    // choose which edges to report.
    u64 edflags;
    // Passed from the hard interrupt handler to its thread. Zero means that the hard handler did
    // not run for this event.
    u64 timestamp_ns;
    // The request-wide number taken in the hard handler, used when the request has more than one
    // line.
    u32 req_seqno;
    atomic_t line_seqno;
    delayed_work work;
    // True while edges come from debounce_work rather than from the edge interrupt thread;
    // line_get_values then reports the level below instead of the pin's present state.
    bool sw_debounced;
    // The last settled physical level, before active-low is applied. It is seeded when debouncing
    // is set up and updated by debounce_work.
    int level;
};

struct gpio_line_request {
    gpio_device *gdev;
    // Owned copy of the consumer name, or null if the caller gave none.
    const char *label;
    u32 num_lines;
    // Its internal lock also guards the events FIFO, so put_event can store an event and wake
    // readers under a single lock.
    wait_queue_head wait;
    notifier_block device_unregistered_nb;
    u32 event_buffer_size;
    // Storage is allocated when edge detection is first enabled on one of the lines, and is then
    // kept until the request is freed. A null data pointer means that this has not happened.
    __kfifo events;
    atomic_t seqno;
    // Serialises setting values against reconfiguration, so that values are not written while
    // lines are changing direction.
    mutex config_mutex;
    gpio_requested_line lines[];
};

// The effective settings of line i of a request under a configuration.
u64 line_config_flags(const gpio_line_config_record *lc, unsigned i)
{
    for (unsigned a = 0; a < lc->num_attrs; a++)
        if (lc->attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && (lc->attrs[a].mask & (1ull << i)))
            return lc->attrs[a].attr.flags;
    return lc->flags;
}

// Both mask and values are indexed by the line's position in the request, not by its chip offset.
// A line that no attribute covers starts at 0.
int line_config_output_value(const gpio_line_config_record *lc, unsigned i)
{
    for (unsigned a = 0; a < lc->num_attrs; a++)
        if (lc->attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (lc->attrs[a].mask & (1ull << i)))
            return (lc->attrs[a].attr.values >> i) & 1;
    return 0;
}

// The result says whether debounce was mentioned at all, which a period of 0 alone could not.
// edge_detector_setup needs the difference: an explicit 0 is passed on to the hardware, while
// silence leaves the hardware setting untouched.
bool line_config_debounce(const gpio_line_config_record *lc, unsigned i, u32 *period)
{
    for (unsigned a = 0; a < lc->num_attrs; a++)
        if (lc->attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE && (lc->attrs[a].mask & (1ull << i))) {
            *period = lc->attrs[a].attr.debounce_period_us;
            return true;
        }
    *period = 0;
    return false;
}

// Checks one line's effective flags for contradictions. A line with neither direction is accepted
// and means "leave as is", but it may not then ask for edges, drive or bias, since these depend on
// an explicit direction.
int line_flags_validate(u64 f)
{
    if (f & ~VALID_FLAGS)
        return -EINVAL;
    // The bit is a known one, hence a different error from that for unknown bits. As it is refused
    // here, it does not reach a line's edflags.
    if (f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE)
        return -EOPNOTSUPP;
    bool in = f & GPIO_V2_LINE_FLAG_INPUT, out = f & GPIO_V2_LINE_FLAG_OUTPUT;
    if (in && out)
        return -EINVAL;
    if ((f & EDGE_FLAGS) && !in)
        return -EINVAL;
    if ((f & DRIVE_FLAGS) == DRIVE_FLAGS || ((f & DRIVE_FLAGS) && !out))
        return -EINVAL;
    if ((f & BIAS_FLAGS) && !in && !out)
        return -EINVAL;
    if ((f & GPIO_V2_LINE_FLAG_BIAS_DISABLED) &&
        (f & (GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN)))
        return -EINVAL;
    if ((f & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) && (f & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN))
        return -EINVAL;
    return 0;
}

} // namespace

// Run on a whole configuration before any line is touched, by both line_create and
// line_set_config, so that the later steps can rely on num_attrs being in range and on each line's
// flags being consistent.
int gpio_line_config_validate(const gpio_line_config_record *lc, unsigned num_lines)
{
    if (lc->num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX)
        return -EINVAL;
    for (u32 p : lc->padding)
        if (p)
            return -EINVAL;
    // Goes over the full array and not just the used part: slots beyond num_attrs must be entirely
    // zero, so that stray data there is rejected rather than ignored.
    for (unsigned a = 0; a < GPIO_V2_LINE_NUM_ATTRS_MAX; a++) {
        const auto &at = lc->attrs[a];
        if (a < lc->num_attrs) {
            if (at.attr.padding)
                return -EINVAL;
        } else if (at.attr.id || at.attr.padding || at.attr.values || at.mask) {
            return -EINVAL;
        }
    }
    for (unsigned i = 0; i < num_lines; i++) {
        // The check is on the flags that each line ends up with, after overrides. The default
        // flags are thus judged through the lines that fall back to them.
        u64 f = line_config_flags(lc, i);
        int ret = line_flags_validate(f);
        if (ret)
            return ret;
        u32 period;
        if (line_config_debounce(lc, i, &period) && !(f & GPIO_V2_LINE_FLAG_INPUT))
            return -EINVAL;
    }
    return 0;
}

namespace {

// Overwrites the descriptor's settings with those in f, so a flag that is left out is cleared.
// Direction is the exception: with neither input nor output in f, the direction bit keeps its
// value.
void desc_write_flags(gpio_desc *desc, u64 f)
{
    unsigned long *fl = &desc->flags;
    assign_bit(GPIOD_FLAG_ACTIVE_LOW, fl, f & GPIO_V2_LINE_FLAG_ACTIVE_LOW);
    if (f & GPIO_V2_LINE_FLAG_OUTPUT)
        set_bit(GPIOD_FLAG_IS_OUT, fl);
    else if (f & GPIO_V2_LINE_FLAG_INPUT)
        clear_bit(GPIOD_FLAG_IS_OUT, fl);
    assign_bit(GPIOD_FLAG_EDGE_RISING, fl, f & GPIO_V2_LINE_FLAG_EDGE_RISING);
    assign_bit(GPIOD_FLAG_EDGE_FALLING, fl, f & GPIO_V2_LINE_FLAG_EDGE_FALLING);
    assign_bit(GPIOD_FLAG_OPEN_DRAIN, fl, f & GPIO_V2_LINE_FLAG_OPEN_DRAIN);
    assign_bit(GPIOD_FLAG_OPEN_SOURCE, fl, f & GPIO_V2_LINE_FLAG_OPEN_SOURCE);
    assign_bit(GPIOD_FLAG_PULL_UP, fl, f & GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
    assign_bit(GPIOD_FLAG_PULL_DOWN, fl, f & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN);
    assign_bit(GPIOD_FLAG_BIAS_DISABLE, fl, f & GPIO_V2_LINE_FLAG_BIAS_DISABLED);
    assign_bit(GPIOD_FLAG_EVENT_CLOCK_REALTIME, fl, f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME);
    assign_bit(GPIOD_FLAG_EVENT_CLOCK_HTE, fl, f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE);
}

u64 line_timestamp(const gpio_requested_line *line)
{
    return flag(line->desc, GPIOD_FLAG_EVENT_CLOCK_REALTIME) ? ktime_get_real_ns() : ktime_get_ns();
}

// Adds an event, discarding the oldest if the FIFO is full. With room for 16 and events 1 to 16
// queued, event 17 pushes out 1 and the reader gets 2 to 17; the gap in the sequence numbers shows
// the loss.
void put_event(gpio_line_request *lr, gpio_line_event_record *ev)
{
    unsigned long flags;
    spin_lock_irqsave(&lr->wait.lock, flags);
    bool overflow = !__kfifo_unused(&lr->events);
    if (overflow) {
        gpio_line_event_record old;
        __kfifo_out(&lr->events, &old, 1);
    }
    __kfifo_in(&lr->events, ev, 1);
    // A full FIFO was readable already, so replacing a record in it gives waiters nothing new to
    // be told. The locked variant is needed because wait.lock is held here.
    if (!overflow)
        __wake_up_locked_key(&lr->wait, TASK_NORMAL, reinterpret_cast<void *>(uintptr_t(POLL_READABLE)));
    spin_unlock_irqrestore(&lr->wait.lock, flags);
}

// The hard half of edge detection. It takes the timestamp and the request-wide number as close to
// the edge as possible, so that neither depends on when the threads of the different lines get to
// run.
irqreturn_t edge_irq_handler(int, void *p)
{
    auto *line = static_cast<gpio_requested_line *>(p);
    line->timestamp_ns = line_timestamp(line);
    if (line->req->num_lines > 1)
        line->req_seqno = u32(atomic_inc_return(&line->req->seqno));
    return IRQ_WAKE_THREAD;
}

irqreturn_t edge_irq_thread(int, void *p)
{
    auto *line = static_cast<gpio_requested_line *>(p);
    gpio_line_request *lr = line->req;
    gpio_line_event_record ev;
    memset(&ev, 0, sizeof ev);
    // Some interrupts, such as those nested in another interrupt's thread, run the thread function
    // without the hard handler. The timestamp and the number are then taken here, later than the
    // edge but in the same way.
    if (line->timestamp_ns) {
        ev.timestamp_ns = line->timestamp_ns;
    } else {
        ev.timestamp_ns = line_timestamp(line);
        if (lr->num_lines > 1)
            line->req_seqno = u32(atomic_inc_return(&lr->seqno));
    }
    // Cleared so that a later run without the hard handler does not reuse this event's time.
    line->timestamp_ns = 0;
    switch (line->edflags & EDGE_FLAGS) {
    // With both edges enabled the interrupt does not say which one occurred, so the current
    // logical level decides: 1 is reported as a rising edge. With one edge enabled, the trigger
    // type has already settled it.
    case EDGE_FLAGS:
        ev.id = gpiod_get_value_cansleep(line->desc) == 1 ? GPIO_V2_LINE_EVENT_RISING_EDGE
                                                           : GPIO_V2_LINE_EVENT_FALLING_EDGE;
        break;
    case GPIO_V2_LINE_FLAG_EDGE_RISING:
        ev.id = GPIO_V2_LINE_EVENT_RISING_EDGE;
        break;
    case GPIO_V2_LINE_FLAG_EDGE_FALLING:
        ev.id = GPIO_V2_LINE_EVENT_FALLING_EDGE;
        break;
    default:
        return IRQ_NONE;
    }
    ev.line_seqno = u32(atomic_inc_return(&line->line_seqno));
    // For a single line both counters would be equal, so the line's own number serves for both.
    // This is why the handlers touch the request-wide counter just for requests with several
    // lines.
    ev.seqno = lr->num_lines == 1 ? ev.line_seqno : line->req_seqno;
    ev.offset = gpio_chip_hwgpio(line->desc);
    put_event(lr, &ev);
    return IRQ_HANDLED;
}

// Each edge pushes the pending work back by a full period, so debounce_work runs once the line has
// been quiet that long. At 5000 us, edges at 0, 2 and 4 ms lead to one run at about 9 ms.
irqreturn_t debounce_irq_handler(int, void *p)
{
    auto *line = static_cast<gpio_requested_line *>(p);
    mod_delayed_work(system_wq, &line->work, usecs_to_jiffies(READ_ONCE(line->desc->debounce_period_us)));
    return IRQ_HANDLED;
}

void debounce_work(work_item *work)
{
    auto *line = container_of(to_delayed_work(work), gpio_requested_line, work);
    int level = gpiod_get_raw_value_cansleep(line->desc);
    // A level equal to the last settled one means that the line bounced and came back, which is
    // not an edge. A failed read leaves the state as it was.
    if (level < 0 || level == READ_ONCE(line->level))
        return;
    // Stored before the edge flags are examined, because line_get_values reports this level for
    // debounced lines even when no edge events are wanted.
    WRITE_ONCE(line->level, level);
    u64 ed = READ_ONCE(line->edflags);
    if (!(ed & EDGE_FLAGS))
        return;
    // Edges are defined on the logical value. On an active-low line a physical fall to 0 becomes
    // logical 1 here and is reported as a rising edge.
    if (ed & GPIO_V2_LINE_FLAG_ACTIVE_LOW)
        level = !level;
    if (!level && (ed & EDGE_FLAGS) == GPIO_V2_LINE_FLAG_EDGE_RISING)
        return;
    if (level && (ed & EDGE_FLAGS) == GPIO_V2_LINE_FLAG_EDGE_FALLING)
        return;
    gpio_line_request *lr = line->req;
    gpio_line_event_record ev;
    memset(&ev, 0, sizeof ev);
    ev.timestamp_ns = line_timestamp(line);
    ev.line_seqno = u32(atomic_inc_return(&line->line_seqno));
    ev.seqno = lr->num_lines == 1 ? ev.line_seqno : u32(atomic_inc_return(&lr->seqno));
    ev.offset = gpio_chip_hwgpio(line->desc);
    ev.id = level ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
    put_event(lr, &ev);
}

// Returns a copy that the caller owns, or null if memory runs out. Slashes are replaced because
// interrupt names are used as directory names under /proc/irq.
char *make_irq_label(const char *label)
{
    char *s = kstrdup(label ? label : "", GFP_KERNEL);
    if (s)
        for (char *c = s; *c; c++)
            if (*c == '/')
                *c = ':';
    return s;
}

// Undoes edge_detector_setup and may be called when nothing was set up. The interrupt is freed
// first, because its handler could otherwise queue the work again after it was cancelled. It may
// sleep, as free_irq and the cancel both wait for running handlers.
void edge_detector_stop(gpio_requested_line *line)
{
    if (line->irq) {
        free_irq(line->irq, line);
        line->irq = 0;
    }
    kfree(line->irq_label);
    line->irq_label = nullptr;
    cancel_delayed_work_sync(&line->work);
    line->sw_debounced = false;
    WRITE_ONCE(line->edflags, 0);
    WRITE_ONCE(line->desc->debounce_period_us, 0u);
}

// Prepares a line for events and debouncing. Debouncing is offered to the hardware first and done
// in software if the driver does not support it; in the software case the debounce interrupt also
// provides the edges. The line must have no interrupt installed on entry.
int edge_detector_setup(gpio_requested_line *line, const gpio_line_config_record *lc, unsigned i, u64 edflags)
{
    gpio_line_request *lr = line->req;
    if ((edflags & EDGE_FLAGS) && !lr->events.data) {
        // A kfifo needs a power of two of at least 2. A requested size of 100 becomes 128, while a
        // size of 1 stays 1 and is refused.
        unsigned size = roundup_pow_of_two(lr->event_buffer_size);
        if (size < 2)
            return -EINVAL;
        if (__kfifo_alloc(&lr->events, size, sizeof(gpio_line_event_record), GFP_KERNEL))
            return -ENOMEM;
    }
    u32 period;
    if (line_config_debounce(lc, i, &period)) {
        int ret = gpiod_set_config(line->desc, pinconf_to_config_packed(PIN_CONFIG_INPUT_DEBOUNCE, period));
        if (!ret) {
            WRITE_ONCE(line->desc->debounce_period_us, period);
        } else if (ret != -ENOTSUPP) {
            // The driver supports debouncing but could not apply this setting; that is passed on
            // and not papered over with software debouncing.
            return ret;
        } else if (period == 0) {
            // With no hardware debouncer and a period of 0 there is nothing to switch off and no
            // need for the software one.
            WRITE_ONCE(line->desc->debounce_period_us, 0u);
        } else {
            int level = gpiod_get_raw_value_cansleep(line->desc);
            if (level < 0)
                return level;
            // The starting level has to be known before the interrupt is enabled, since
            // debounce_work detects a change by comparing with it.
            line->level = level;
            int irq = gpiod_to_irq(line->desc);
            if (irq <= 0)
                return -ENXIO;
            char *label = make_irq_label(lr->label);
            if (!label)
                return -ENOMEM;
            // Stored before the interrupt is requested, because the handler may fire at once and
            // reads the period from here.
            WRITE_ONCE(line->desc->debounce_period_us, period);
            int r = request_irq(unsigned(irq), debounce_irq_handler,
                                IRQ_TYPE_EDGE_RISING | IRQ_TYPE_EDGE_FALLING | IRQF_COND_ONESHOT, label, line);
            if (r) {
                kfree(label);
                WRITE_ONCE(line->desc->debounce_period_us, 0u);
                return r;
            }
            line->irq_label = label;
            line->sw_debounced = true;
            line->irq = unsigned(irq);
        }
    }
    // With software debouncing the line's interrupt is already taken by debounce_irq_handler, so
    // no second one is requested. The callers store edflags afterwards, and debounce_work starts
    // reporting edges from then on.
    if (!(edflags & EDGE_FLAGS) || line->sw_debounced)
        return 0;
    int irq = gpiod_to_irq(line->desc);
    if (irq <= 0)
        return -ENXIO;
    // Edges are requested in logical terms but triggers are physical. A rising edge on an
    // active-low line is the pin going from 1 to 0, so the falling trigger is used.
    bool active_low = edflags & GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    unsigned long irqflags = IRQF_ONESHOT;
    if (edflags & GPIO_V2_LINE_FLAG_EDGE_RISING)
        irqflags |= active_low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
    if (edflags & GPIO_V2_LINE_FLAG_EDGE_FALLING)
        irqflags |= active_low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
    char *label = make_irq_label(lr->label);
    if (!label)
        return -ENOMEM;
    // Set before the interrupt is requested, because its thread picks the event type from these
    // flags and may run immediately.
    WRITE_ONCE(line->edflags, edflags);
    int r = request_threaded_irq(unsigned(irq), edge_irq_handler, edge_irq_thread, irqflags, label, line);
    if (r) {
        kfree(label);
        WRITE_ONCE(line->edflags, 0);
        return r;
    }
    kfree(line->irq_label);
    line->irq_label = label;
    line->irq = unsigned(irq);
    return 0;
}

// Releases a request in any state of construction, which is why line_create can use it on its
// error paths. It does not touch the device notifier, so a caller that has registered it must
// unregister it first.
void line_request_free(gpio_line_request *lr)
{
    for (unsigned i = 0; i < lr->num_lines; i++) {
        gpio_requested_line *line = &lr->lines[i];
        if (!line->desc)
            continue;
        // The detector is stopped while the line is still held, and before the FIFO below is
        // freed, because its handlers use both.
        edge_detector_stop(line);
        gpiod_free(line->desc);
    }
    if (lr->events.data)
        __kfifo_free(&lr->events);
    kfree(lr->label);
    gpio_device_put(lr->gdev);
    kfree(lr);
}

int line_request_unregistered(notifier_block *nb, unsigned long, void *)
{
    auto *lr = container_of(nb, gpio_line_request, device_unregistered_nb);
    // The core has freed every handler left on the chip's interrupts.
    for (unsigned i = 0; i < lr->num_lines; i++)
        lr->lines[i].irq = 0;
    // Wakes all waiters so that blocked readers find the chip gone and return -ENODEV. With irq
    // cleared above, a later edge_detector_stop does not free the handlers a second time.
    __wake_up(&lr->wait, TASK_NORMAL, 0, reinterpret_cast<void *>(uintptr_t(POLLIN | POLLERR)));
    return notifier_ok;
}

int line_release(inode *, struct file *file)
{
    auto *lr = static_cast<gpio_line_request *>(file->private_data);
    blocking_notifier_chain_unregister(&lr->gdev->device_notifier, &lr->device_unregistered_nb);
    line_request_free(lr);
    return 0;
}

unsigned int line_poll(struct file *file, poll_table_struct *wait)
{
    auto *lr = static_cast<gpio_line_request *>(file->private_data);
    if (!chip_present(lr->gdev))
        return POLL_GONE;
    poll_wait(file, &lr->wait, wait);
    return lr->events.data && __kfifo_used(&lr->events) ? POLL_READABLE : 0;
}

ssize_t line_read(struct file *file, char *buf, size_t count, loff_t *)
{
    auto *lr = static_cast<gpio_line_request *>(file->private_data);
    // The wait queue's own lock is passed as the FIFO lock because put_event fills the FIFO under
    // it.
    return read_records(file, buf, count, &lr->wait, &lr->wait.lock, &lr->events, sizeof(gpio_line_event_record),
                        [lr] { return !chip_present(lr->gdev); });
}

long line_get_values(gpio_line_request *lr, void *arg)
{
    gpio_line_values_record lv;
    if (copy_from_user(&lv, arg, sizeof lv))
        return -EFAULT;
    // A shift by 64 is undefined, so a full set of 64 lines needs its own case. For 3 lines the
    // valid mask is (1 << 3) - 1 = 7.
    u64 mask = lv.mask & (lr->num_lines == 64 ? ~0ull : (1ull << lr->num_lines) - 1);
    if (!lv.mask)
        return -EINVAL;
    if (mask != lv.mask)
        return -EINVAL;
    gpio_desc *descs[GPIO_V2_LINES_MAX];
    unsigned idx[GPIO_V2_LINES_MAX];
    unsigned n = 0;
    for (unsigned i = 0; i < lr->num_lines; i++)
        if (mask & (1ull << i)) {
            idx[n] = i;
            descs[n++] = lr->lines[i].desc;
        }
    DECLARE_BITMAP(vals, GPIO_V2_LINES_MAX);
    bitmap_zero(vals, GPIO_V2_LINES_MAX);
    int ret = gpiod_get_array_value_complex(false, true, n, descs, nullptr, vals);
    if (ret)
        return ret;
    lv.bits = 0;
    for (unsigned j = 0; j < n; j++) {
        gpio_requested_line *line = &lr->lines[idx[j]];
        int v = test_bit(j, vals);
        // The pin itself may be bouncing, so a software-debounced line reports its last settled
        // level. That level is physical, so active-low is applied here; the array call has already
        // applied it for the others.
        if (line->sw_debounced)
            v = READ_ONCE(line->level) ^ flag(line->desc, GPIOD_FLAG_ACTIVE_LOW);
        if (v)
            lv.bits |= 1ull << idx[j];
    }
    return copy_to_user(arg, &lv, sizeof lv) ? -EFAULT : 0;
}

long line_set_values(gpio_line_request *lr, void *arg)
{
    gpio_line_values_record lv;
    if (copy_from_user(&lv, arg, sizeof lv))
        return -EFAULT;
    u64 all = lr->num_lines == 64 ? ~0ull : (1ull << lr->num_lines) - 1;
    if (!lv.mask || (lv.mask & ~all))
        return -EINVAL;
    gpio_desc *descs[GPIO_V2_LINES_MAX];
    DECLARE_BITMAP(vals, GPIO_V2_LINES_MAX);
    bitmap_zero(vals, GPIO_V2_LINES_MAX);
    unsigned n = 0;
    for (unsigned i = 0; i < lr->num_lines; i++)
        if (lv.mask & (1ull << i)) {
            // The bit moves from the line's index in the request to its place in the dense list:
            // for mask 0b100, bit 2 of lv.bits becomes bit 0 of vals.
            assign_bit(n, vals, (lv.bits >> i) & 1);
            descs[n++] = lr->lines[i].desc;
        }
    mutex_lock(&lr->config_mutex);
    int ret = gpiod_set_array_value_complex(false, true, n, descs, nullptr, vals);
    mutex_unlock(&lr->config_mutex);
    return ret;
}

// Drives an output line or switches an input line, setting up its edge detector.
int line_apply(gpio_requested_line *line, const gpio_line_config_record *lc, unsigned i, u64 f)
{
    if (f & GPIO_V2_LINE_FLAG_OUTPUT) {
        // The detector goes first, so that driving the line does not produce edge events and the
        // interrupt is not held on an output.
        edge_detector_stop(line);
        return gpiod_direction_output(line->desc, line_config_output_value(lc, i));
    }
    // The line is made an input before its detector is set up, since setup may read the level and
    // request an interrupt on it.
    int ret = gpiod_direction_input(line->desc);
    if (ret)
        return ret;
    return edge_detector_setup(line, lc, i, f & EDGE_DETECTOR_FLAGS);
}

// The whole configuration is validated before anything changes. Lines are then applied in order
// and the loop stops at the first failure; lines already handled keep their new settings.
long line_set_config(gpio_line_request *lr, void *arg)
{
    gpio_line_config_record lc;
    if (copy_from_user(&lc, arg, sizeof lc))
        return -EFAULT;
    int ret = gpio_line_config_validate(&lc, lr->num_lines);
    if (ret)
        return ret;
    mutex_lock(&lr->config_mutex);
    for (unsigned i = 0; i < lr->num_lines && !ret; i++) {
        gpio_requested_line *line = &lr->lines[i];
        u64 f = line_config_flags(&lc, i);
        // A line without a direction is left exactly as it is, flags included, and causes no
        // notification.
        if (!(f & (GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT)))
            continue;
        desc_write_flags(line->desc, f);
        u64 edflags = f & EDGE_DETECTOR_FLAGS;
        u32 period;
        line_config_debounce(&lc, i, &period);
        if ((f & GPIO_V2_LINE_FLAG_INPUT) && line->edflags == edflags &&
            READ_ONCE(line->desc->debounce_period_us) == period) {
            // The detector's settings are unchanged, so its interrupt stays installed and no edge
            // is missed through a needless teardown.
            ret = gpiod_direction_input(line->desc);
        } else if ((f & GPIO_V2_LINE_FLAG_INPUT) && line->sw_debounced && period) {
            // Software debouncing goes on with another period. Its interrupt already triggers on
            // both edges and the handler reads the period each time, so there is no need to
            // request it again.
            ret = gpiod_direction_input(line->desc);
            WRITE_ONCE(line->desc->debounce_period_us, period);
            if (!ret && (edflags & EDGE_FLAGS) && !lr->events.data) {
                unsigned size = roundup_pow_of_two(lr->event_buffer_size);
                ret = size < 2 ? -EINVAL
                               : __kfifo_alloc(&lr->events, size, sizeof(gpio_line_event_record), GFP_KERNEL)
                                     ? -ENOMEM
                                     : 0;
            }
            WRITE_ONCE(line->edflags, edflags);
        } else {
            // Setup expects a line without an interrupt, so the old detector is removed first. For
            // outputs line_apply does this itself.
            if (f & GPIO_V2_LINE_FLAG_INPUT)
                edge_detector_stop(line);
            ret = line_apply(line, &lc, i, f);
        }
        if (!ret) {
            WRITE_ONCE(line->edflags, edflags);
            gpiod_line_state_notify(line->desc, GPIO_V2_LINE_CHANGED_CONFIG);
        }
    }
    mutex_unlock(&lr->config_mutex);
    return ret;
}

long line_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *lr = static_cast<gpio_line_request *>(file->private_data);
    if (!chip_present(lr->gdev))
        return -ENODEV;
    void *p = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case GPIO_V2_LINE_GET_VALUES_IOCTL:
        return line_get_values(lr, p);
    case GPIO_V2_LINE_SET_VALUES_IOCTL:
        return line_set_values(lr, p);
    case GPIO_V2_LINE_SET_CONFIG_IOCTL:
        return line_set_config(lr, p);
    default:
        return -EINVAL;
    }
}

void line_show_fdinfo(seq_file *out, struct file *file)
{
    auto *lr = static_cast<gpio_line_request *>(file->private_data);
    seq_printf(out, "gpio-chip:\t%s\n", dev_name(&lr->gdev->dev));
    for (unsigned i = 0; i < lr->num_lines; i++)
        seq_printf(out, "gpio-line:\t%d\n", int(gpio_chip_hwgpio(lr->lines[i].desc)));
}

constexpr file_ops line_fops = [] {
    file_ops f = {};
    f.read = line_read;
    f.poll = line_poll;
    f.ioctl = line_ioctl;
    f.compat_ioctl = line_ioctl;
    f.release = line_release;
    f.show_fdinfo = line_show_fdinfo;
    return f;
}();

// Builds a request and returns it to the caller as a new file descriptor. Until the file exists
// each failure is undone through line_request_free; once it exists, the file owns the request.
long line_create(gpio_device *gdev, void *arg)
{
    gpio_line_request_record ulr;
    if (copy_from_user(&ulr, arg, sizeof ulr))
        return -EFAULT;
    // Line masks are 64 bits wide and the get and set calls keep fixed arrays of GPIO_V2_LINES_MAX
    // entries, so this limit is what keeps later indexing by num_lines in bounds.
    if (ulr.num_lines == 0 || ulr.num_lines > GPIO_V2_LINES_MAX)
        return -EINVAL;
    for (u32 p : ulr.padding)
        if (p)
            return -EINVAL;
    int ret = gpio_line_config_validate(&ulr.config, ulr.num_lines);
    if (ret)
        return ret;
    auto *lr = static_cast<gpio_line_request *>(
        kzalloc(sizeof(gpio_line_request) + ulr.num_lines * sizeof(gpio_requested_line), GFP_KERNEL));
    if (!lr)
        return -ENOMEM;
    lr->gdev = gpio_device_get(gdev);
    lr->num_lines = ulr.num_lines;
    // Done for all lines before anything can fail, because line_request_free may stop the detector
    // of any line obtained, and that cancels this work.
    for (unsigned i = 0; i < ulr.num_lines; i++) {
        lr->lines[i].req = lr;
        INIT_DELAYED_WORK(&lr->lines[i].work, debounce_work);
    }
    // The name comes from user space and may lack a terminator, which kstrdup needs.
    ulr.consumer[sizeof ulr.consumer - 1] = 0;
    if (ulr.consumer[0]) {
        lr->label = kstrdup(ulr.consumer, GFP_KERNEL);
        if (!lr->label) {
            line_request_free(lr);
            return -ENOMEM;
        }
    }
    mutex_init(&lr->config_mutex);
    init_waitqueue_head(&lr->wait);
    // An oversized wish is cut to EVENT_BUFFER_MAX rather than refused.
    lr->event_buffer_size = ulr.event_buffer_size ? min(ulr.event_buffer_size, EVENT_BUFFER_MAX)
                                                  : ulr.num_lines * EVENT_BUFFER_PER_LINE;
    for (unsigned i = 0; i < ulr.num_lines; i++) {
        gpio_requested_line *line = &lr->lines[i];
        gpio_desc *desc = gpio_device_get_desc(gdev, ulr.offsets[i]);
        if (IS_ERR(desc)) {
            line_request_free(lr);
            return -EINVAL;
        }
        ret = gpiod_request(desc, lr->label);
        if (ret) {
            line_request_free(lr);
            return ret == -EPROBE_DEFER ? -ENODEV : ret;
        }
        // Stored only after the request succeeded, so that cleanup does not free a line that
        // belongs to someone else.
        line->desc = desc;
        u64 f = line_config_flags(&ulr.config, i);
        desc_write_flags(desc, f);
        ret = gpiod_set_transitory(desc, false);
        if (ret < 0) {
            line_request_free(lr);
            return ret;
        }
        if (f & GPIO_V2_LINE_FLAG_OUTPUT || f & GPIO_V2_LINE_FLAG_INPUT)
            ret = line_apply(line, &ulr.config, i, f);
        if (ret) {
            line_request_free(lr);
            return ret;
        }
        // For a software-debounced line this is where edge reporting begins, since
        // edge_detector_setup returned without storing the flags.
        WRITE_ONCE(line->edflags, f & EDGE_DETECTOR_FLAGS);
        gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_REQUESTED);
    }
    // From here on line_request_free is no longer enough on its own: each error path must first
    // take the notifier off the chain.
    lr->device_unregistered_nb.callback = line_request_unregistered;
    ret = blocking_notifier_chain_register(&gdev->device_notifier, &lr->device_unregistered_nb);
    if (ret) {
        line_request_free(lr);
        return ret;
    }
    // This merely reserves a number; it cannot be used by the program until fd_install, so backing
    // out is still possible.
    int fd = get_unused_fd_flags(O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        blocking_notifier_chain_unregister(&gdev->device_notifier, &lr->device_unregistered_nb);
        line_request_free(lr);
        return fd;
    }
    struct file *file = anon_inode_getfile("gpio-line", &line_fops, lr, O_RDONLY | O_CLOEXEC);
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        blocking_notifier_chain_unregister(&gdev->device_notifier, &lr->device_unregistered_nb);
        line_request_free(lr);
        return PTR_ERR(file);
    }
    ulr.fd = fd;
    if (copy_to_user(static_cast<char *>(arg) + offsetof(gpio_line_request_record, fd), &ulr.fd, sizeof ulr.fd)) {
        // The file's release frees the request.
        fput(file);
        put_unused_fd(unsigned(fd));
        return -EFAULT;
    }
    // Has to be the last step. Once installed, another thread may use or close the descriptor, so
    // nothing after this could safely fail or touch the request.
    fd_install(unsigned(fd), file);
    return 0;
}

long chip_get_info(gpio_device *gdev, void *arg)
{
    gpio_chip_info_record ci;
    memset(&ci, 0, sizeof ci);
    strscpy(ci.name, dev_name(&gdev->dev), sizeof ci.name);
    strscpy(ci.label, gdev->label ? gdev->label : "", sizeof ci.label);
    ci.lines = gdev->ngpio;
    return copy_to_user(arg, &ci, sizeof ci) ? -EFAULT : 0;
}

long chip_get_line_info(gpio_chip_file *cf, void *arg, bool watch)
{
    gpio_device *gdev = cf->gdev;
    gpio_line_info_record info;
    if (copy_from_user(&info, arg, sizeof info))
        return -EFAULT;
    for (u32 p : info.padding)
        if (p)
            return -EINVAL;
    gpio_desc *desc = gpio_device_get_desc(gdev, info.offset);
    if (IS_ERR(desc))
        return -EINVAL;
    // Setting the bit before the information is read means that a change in between is queued
    // rather than lost. A line already watched through this file gives -EBUSY.
    if (watch && test_and_set_bit(info.offset, cf->watched_lines))
        return -EBUSY;
    line_info_fill(desc, &info);
    if (copy_to_user(arg, &info, sizeof info)) {
        // The caller did not get the information, so the watch is withdrawn and the call can be
        // repeated without -EBUSY.
        if (watch)
            clear_bit(info.offset, cf->watched_lines);
        return -EFAULT;
    }
    return 0;
}

long chip_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *cf = static_cast<gpio_chip_file *>(file->private_data);
    gpio_device *gdev = cf->gdev;
    if (!chip_present(gdev))
        return -ENODEV;
    void *p = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case GPIO_GET_CHIPINFO_IOCTL:
        return chip_get_info(gdev, p);
    case GPIO_V2_GET_LINEINFO_IOCTL:
        return chip_get_line_info(cf, p, false);
    case GPIO_V2_GET_LINEINFO_WATCH_IOCTL:
        return chip_get_line_info(cf, p, true);
    case GPIO_GET_LINEINFO_UNWATCH_IOCTL: {
        u32 offset;
        if (copy_from_user(&offset, p, sizeof offset))
            return -EFAULT;
        if (offset >= gdev->ngpio)
            return -EINVAL;
        // Unwatching a line that is not being watched is an error, reported with the same code as
        // watching one twice.
        if (!test_and_clear_bit(offset, cf->watched_lines))
            return -EBUSY;
        return 0;
    }
    case GPIO_V2_GET_LINE_IOCTL:
        return line_create(gdev, p);
    default:
        return -EINVAL;
    }
}

constexpr file_ops chip_fops = [] {
    file_ops f = {};
    f.read = chip_read;
    f.poll = chip_poll;
    f.ioctl = chip_ioctl;
    f.compat_ioctl = chip_ioctl;
    f.open = chip_open;
    f.release = chip_release;
    return f;
}();

} // namespace

u32 gpio_devt;

int gpiolib_cdev_region_init()
{
    return alloc_chrdev_region(&gpio_devt, 0, GPIO_DEV_MAX, "gpiochip");
}

// Makes the device node available. The workqueue is created and published before cdev_device_add,
// since a program may open the node and watch lines as soon as that call makes it visible.
int gpiolib_cdev_register(gpio_device *gdev, u32 devt)
{
    cdev_init(&gdev->chrdev, &chip_fops);
    gdev->dev.devt = MKDEV(MAJOR(devt), unsigned(gdev->id));
    workqueue *wq = alloc_ordered_workqueue("%s", WQ_HIGHPRI, dev_name(&gdev->dev));
    if (!wq)
        return -ENOMEM;
    unsigned long flags;
    write_lock_irqsave(&gdev->line_state_lock, flags);
    gdev->line_state_wq = wq;
    write_unlock_irqrestore(&gdev->line_state_lock, flags);
    int ret = cdev_device_add(&gdev->chrdev, &gdev->dev);
    if (ret) {
        // The pointer is cleared under the lock before the queue is destroyed, so that no notifier
        // can pick up a queue that is being freed.
        write_lock_irqsave(&gdev->line_state_lock, flags);
        gdev->line_state_wq = nullptr;
        write_unlock_irqrestore(&gdev->line_state_lock, flags);
        destroy_workqueue(wq);
    }
    return ret;
}

// Ends change reporting, then removes the node, then wakes those still waiting. Files that are
// already open outlive this and keep the gpio_device through their own references.
void gpiolib_cdev_unregister(gpio_device *gdev)
{
    unsigned long flags;
    write_lock_irqsave(&gdev->line_state_lock, flags);
    // The queue is detached under the lock but destroyed outside it, because destroying waits for
    // queued work and may sleep. That wait also lets changes already queued reach their files.
    workqueue *wq = gdev->line_state_wq;
    gdev->line_state_wq = nullptr;
    write_unlock_irqrestore(&gdev->line_state_lock, flags);
    if (wq)
        destroy_workqueue(wq);
    cdev_device_del(&gdev->chrdev, &gdev->dev);
    // Comes after the node is removed, so that no new file can be opened and miss this notice. It
    // runs chip_file_unregistered and line_request_unregistered for the files still open.
    blocking_notifier_call_chain(&gdev->device_notifier, 0, nullptr);
}

} // namespace vorel
