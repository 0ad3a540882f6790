// Log dump handlers and their iterators.  The handler list is changed under a spin lock with
// interrupts off and walked under RCU, so a panic or an oops can call the handlers from any
// context; each handler reads the log lock-free through its own iterator.
#include "internal.h"

#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/kmsg_dump.h>
#include <vorel/moduleparam.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>

namespace vorel {

constinit bool always_kmsg_dump = false;
module_param_named("printk.", always_kmsg_dump, always_kmsg_dump, bool, 0644);

namespace {

constinit DEFINE_SPINLOCK(dump_list_lock);
constinit list_head dump_list = LIST_HEAD_INIT(dump_list);

} // namespace

int kmsg_dump_register(log_dumper *dumper)
{
    if (!dumper->dump)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&dump_list_lock, flags);
    int err = -EBUSY;
    if (!dumper->registered) {
        dumper->registered = true;
        list_add_tail_rcu(&dumper->list, &dump_list);
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    return err;
}

int kmsg_dump_unregister(log_dumper *dumper)
{
    unsigned long flags;
    spin_lock_irqsave(&dump_list_lock, flags);
    int err = -EINVAL;
    if (dumper->registered) {
        dumper->registered = false;
        list_del_rcu(&dumper->list);
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    synchronize_rcu();
    return err;
}

const char *kmsg_dump_reason_str(kmsg_dump_reason reason)
{
    switch (reason) {
    case KMSG_DUMP_PANIC:
        return "Panic";
    case KMSG_DUMP_OOPS:
        return "Oops";
    case KMSG_DUMP_EMERG:
        return "Emergency";
    case KMSG_DUMP_SHUTDOWN:
        return "Shutdown";
    default:
        return "Unknown";
    }
}

void kmsg_dump_desc(kmsg_dump_reason reason, const char *desc)
{
    kmsg_dump_detail detail = {.reason = reason, .description = desc};
    rcu_read_lock();
    for (list_head *l = READ_ONCE(dump_list.next); l != &dump_list; l = READ_ONCE(l->next)) {
        log_dumper *dumper = list_entry(l, &log_dumper::list);
        kmsg_dump_reason max_reason = dumper->reason_limit;
        // The default limit takes panics and oopses, or every reason when asked to.
        if (max_reason == KMSG_DUMP_UNDEF)
            max_reason = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
        if (reason > max_reason)
            continue;
        dumper->dump(dumper, &detail);
    }
    rcu_read_unlock();
}

void kmsg_dump_rewind(log_dump_iter *iter)
{
    iter->iter_seq = latched_seq_read_nolock(&clear_seq);
    iter->iter_end = prb_next_seq(prb);
}

bool kmsg_dump_get_line(log_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len)
{
    u64 min_seq = latched_seq_read_nolock(&clear_seq);
    printk_info info;
    unsigned int line_count;
    prb_record r;
    size_t l = 0;
    bool ret = false;

    if (iter->iter_seq < min_seq)
        iter->iter_seq = min_seq;
    prb_rec_init_rd(&r, &info, line, unsigned(size));
    if (line) {
        if (!prb_read_valid(prb, iter->iter_seq, &r))
            goto out;
        l = record_print_text(&r, syslog, printk_time);
    } else {
        if (!prb_read_valid_info(prb, iter->iter_seq, &info, &line_count))
            goto out;
        l = get_record_print_text_size(&info, line_count, syslog, printk_time);
    }
    iter->iter_seq = r.info->seq + 1;
    ret = true;
out:
    if (len)
        *len = l;
    return ret;
}

bool kmsg_dump_get_buffer(log_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out)
{
    u64 min_seq = latched_seq_read_nolock(&clear_seq);
    printk_info info;
    prb_record r;
    size_t len = 0;
    bool time = printk_time;
    bool ret = false;

    if (!buf || !size)
        goto out;
    if (iter->iter_seq < min_seq)
        iter->iter_seq = min_seq;
    if (prb_read_valid_info(prb, iter->iter_seq, &info, nullptr)) {
        if (info.seq != iter->iter_seq)
            iter->iter_seq = info.seq; // records were lost: start at the oldest left
    }
    if (iter->iter_seq >= iter->iter_end)
        goto out;

    {
        // The newest records before the end that fit, with room for a terminator.
        u64 seq = find_first_fitting_seq(iter->iter_seq, iter->iter_end, size - 1, syslog, time);
        u64 next_seq = seq;
        prb_rec_init_rd(&r, &info, buf, unsigned(size));
        while (prb_read_valid(prb, seq, &r)) {
            if (r.info->seq >= iter->iter_end)
                break;
            len += record_print_text(&r, syslog, time);
            seq = r.info->seq + 1;
            // Each record is formatted right after the previous one.
            prb_rec_init_rd(&r, &info, buf + len, unsigned(size - len));
        }
        iter->iter_end = next_seq;
        ret = true;
    }
out:
    if (len_out)
        *len_out = len;
    return ret;
}

} // namespace vorel
