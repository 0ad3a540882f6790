// The syslog reader of the kernel log: the syslog system call and /proc/kmsg behind it.  One
// destructive reader position (with the bytes of a record already handed out) and the log-wide
// clear mark, both changed under the syslog mutex; user copies happen without it.
#include "internal.h"


#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/mutex.h>
#include <asm/ptrace.h>
#include <vorel/slab.h>
#include <vorel/syscalls.h>
#include <vorel/syslog.h>
#include <vorel/uaccess.h>

namespace vorel {

constinit int dmesg_restrict = 0;

constinit DEFINE_MUTEX(syslog_lock);
constinit latched_seq clear_seq = {};

namespace {

constinit u32 syslog_part_len = 0; // bytes of the record at syslog_seq already returned
constinit bool syslog_part_time = false; // that record is formatted with time stamps
constinit int saved_console_loglevel = LOGLEVEL_DEFAULT; // the level before "console off"

constexpr unsigned SYSLOG_TEXT_SIZE = PRINTK_MESSAGE_MAX;

} // namespace

u64 latched_seq_read_nolock(latched_seq *ls)
{
    for (;;) {
        u32 seq = READ_ONCE(ls->latch);
        smp_rmb();
        u64 val = READ_ONCE(ls->val[seq & 1]);
        smp_rmb();
        if (READ_ONCE(ls->latch) == seq)
            return val;
    }
}

void latched_seq_write(latched_seq *ls, u64 val)
{
    WRITE_ONCE(ls->latch, ls->latch + 1);
    smp_wmb();
    WRITE_ONCE(ls->val[0], val);
    WRITE_ONCE(ls->latch, ls->latch + 1);
    smp_wmb();
    WRITE_ONCE(ls->val[1], val);
}

u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time)
{
    printk_info info;
    unsigned int line_count;
    size_t len = 0;
    u64 seq;
    // The length of every record from start_seq up to max_seq...
    for (seq = start_seq; prb_read_valid_info(prb, seq, &info, &line_count); seq = info.seq + 1) {
        if (info.seq >= max_seq)
            break;
        len += get_record_print_text_size(&info, line_count, syslog, time);
    }
    // ...then records dropped from the front until the rest fits.
    for (seq = start_seq; prb_read_valid_info(prb, seq, &info, &line_count); seq = info.seq + 1) {
        if (len <= size || info.seq >= max_seq)
            break;
        len -= get_record_print_text_size(&info, line_count, syslog, time);
    }
    return seq;
}

u64 syslog_copy_records(u64 seq, char *buf, int size, bool time, char *text, int *lenp)
{
    printk_info info;
    prb_record r;
    int len = 0;
    prb_rec_init_rd(&r, &info, text, SYSLOG_TEXT_SIZE);
    while (prb_read_valid(prb, seq, &r)) {
        if (r.info->seq > seq)
            seq = r.info->seq;
        int textlen = int(record_print_text(&r, true, time));
        // A record that does not fit (the log grew since the sizes were summed) ends the copy:
        // it is the first record not returned, so a clear leaves it for the next read.
        if (len + textlen > size)
            break;
        if (copy_to_user(buf + len, text, unsigned(textlen))) {
            len = -EFAULT;
            break;
        }
        len += textlen;
        seq = r.info->seq + 1;
    }
    *lenp = len;
    return seq;
}

namespace {

bool syslog_action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    // Everyone may read the whole log and ask its size; the rest changes or consumes it.
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int syslog_print(char *buf, int size)
{
    char *text = static_cast<char *>(kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    printk_info info;
    prb_record r;
    prb_rec_init_rd(&r, &info, text, SYSLOG_TEXT_SIZE);
    int len = 0;

    mutex_lock(&syslog_lock);
    // Wait until a record is readable at the reader position; another reader may have taken it
    // meanwhile, then wait again.
    for (;;) {
        u64 seq = syslog_seq;
        mutex_unlock(&syslog_lock);
        int err = wait_event_interruptible(log_wait, prb_read_valid(prb, seq, nullptr));
        if (err) {
            kfree(text);
            return err;
        }
        mutex_lock(&syslog_lock);
        if (syslog_seq == seq)
            break;
    }

    while (size > 0) {
        if (!prb_read_valid(prb, syslog_seq, &r))
            break;
        if (r.info->seq != syslog_seq) {
            // Records were lost: go on with the oldest that is left.
            syslog_seq = r.info->seq;
            syslog_part_len = 0;
        }
        // The time switch of a record is fixed when its first bytes go out.
        if (!syslog_part_len)
            syslog_part_time = printk_time;
        u32 skip = syslog_part_len;
        u32 n = record_print_text(&r, true, syslog_part_time);
        if (n - syslog_part_len <= u32(size)) {
            syslog_seq = r.info->seq + 1;
            n -= syslog_part_len;
            syslog_part_len = 0;
        } else if (!len) {
            // Part of a record that does not fit at all.
            n = u32(size);
            syslog_part_len += n;
        } else {
            n = 0;
        }
        if (!n)
            break;

        mutex_unlock(&syslog_lock);
        unsigned long left = copy_to_user(buf, text + skip, n);
        mutex_lock(&syslog_lock);
        if (left) {
            if (!len)
                len = -EFAULT;
            break;
        }
        len += int(n);
        size -= int(n);
        buf += n;
    }
    mutex_unlock(&syslog_lock);
    kfree(text);
    return len;
}

int syslog_print_all(char *buf, int size, bool clear)
{
    char *text = static_cast<char *>(kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    bool time = printk_time;
    int len = 0;
    // The newest records that fit, from the clear mark on.
    u64 seq = find_first_fitting_seq(latched_seq_read_nolock(&clear_seq), ~0ull, size_t(size), true, time);
    seq = syslog_copy_records(seq, buf, size, time, text, &len);
    if (clear && len >= 0) {
        mutex_lock(&syslog_lock);
        latched_seq_write(&clear_seq, seq);
        mutex_unlock(&syslog_lock);
    }
    kfree(text);
    return len;
}

void syslog_clear()
{
    mutex_lock(&syslog_lock);
    latched_seq_write(&clear_seq, prb_next_seq(prb));
    mutex_unlock(&syslog_lock);
}

int syslog_read_args(char *buf, int len)
{
    if (!buf || len < 0)
        return -EINVAL;
    if (!len)
        return 0;
    if (!access_ok(buf, (unsigned long)(len)))
        return -EFAULT;
    return 1;
}

} // namespace

int check_syslog_permissions(int type, int source)
{
    // A /proc/kmsg file was checked when it was opened.
    if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (syslog_action_restricted(type) && !capable(CAP_SYSLOG))
        return -EPERM;
    return 0;
}

int do_syslog(int type, char *buf, int len, int source)
{
    int error = check_syslog_permissions(type, source);
    if (error)
        return error;

    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
        error = syslog_read_args(buf, len);
        return error <= 0 ? error : syslog_print(buf, len);
    case SYSLOG_ACTION_READ_CLEAR:
    case SYSLOG_ACTION_READ_ALL:
        error = syslog_read_args(buf, len);
        return error <= 0 ? error : syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR:
        syslog_clear();
        return 0;
    case SYSLOG_ACTION_CONSOLE_OFF:
        if (saved_console_loglevel == LOGLEVEL_DEFAULT)
            saved_console_loglevel = console_level;
        console_level = minimum_console_level;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
            console_level = saved_console_loglevel;
            saved_console_loglevel = LOGLEVEL_DEFAULT;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_level)
            len = minimum_console_level;
        console_level = len;
        saved_console_loglevel = LOGLEVEL_DEFAULT;
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD: {
        printk_info info;
        unsigned int line_count;
        mutex_lock(&syslog_lock);
        if (!prb_read_valid_info(prb, syslog_seq, &info, nullptr)) {
            mutex_unlock(&syslog_lock);
            return 0;
        }
        if (info.seq != syslog_seq) {
            syslog_seq = info.seq;
            syslog_part_len = 0;
        }
        if (source == SYSLOG_FROM_PROC) {
            // Records, not bytes: what the file's poll and non-blocking read ask.
            error = int(prb_next_seq(prb) - syslog_seq);
        } else {
            bool time = syslog_part_len ? syslog_part_time : printk_time;
            error = 0;
            for (u64 seq = syslog_seq; prb_read_valid_info(prb, seq, &info, &line_count); seq = info.seq + 1) {
                error += int(get_record_print_text_size(&info, line_count, true, time));
                time = printk_time;
            }
            error -= int(syslog_part_len);
        }
        mutex_unlock(&syslog_lock);
        return error;
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
        return int(log_buf_len_get());
    default:
        return -EINVAL;
    }
}

long sys_syslog(int type, char *buf, int len) { return do_syslog(type, buf, len, SYSLOG_FROM_READER); }

long sys_syslog(const pt_regs *regs)
{
    return sys_syslog(int(regs->gpr[3]), reinterpret_cast<char *>(regs->gpr[4]), int(regs->gpr[5]));
}

} // namespace vorel
