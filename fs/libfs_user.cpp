// The parts of the in-memory file-system library that copy to and from user memory: reads
// served from a buffer in kernel memory, writes into one, single-shot transaction files and
// files that show and set one 64-bit number.
#include <asm/barrier.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/kstrtox.h>
#include <vorel/mutex.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available || !count)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    size_t left = copy_to_user(to, static_cast<const char *>(from) + pos, count);
    if (left == count)
        return -EFAULT;
    count -= left;
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from, size_t count)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available || !count)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    size_t left = copy_from_user(static_cast<char *>(to) + pos, from, count);
    if (left == count)
        return -EFAULT;
    count -= left;
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

// ---- Transaction files ---------------------------------------------------------------------------

// Makes the one-write-per-open-file rule atomic.
static DEFINE_SPINLOCK(simple_transaction_lock);

char *simple_transaction_get(struct file *file, const char *buf, size_t size)
{
    if (size > SIMPLE_TRANSACTION_LIMIT - 1)
        return ERR_PTR<char>(-EFBIG);
    auto *ar = reinterpret_cast<simple_transaction_argresp *>(get_zeroed_page(GFP_KERNEL));
    if (!ar)
        return ERR_PTR<char>(-ENOMEM);
    spin_lock(&simple_transaction_lock);
    // Only one write per open file: a page already attached stays the file's answer.
    if (file->private_data) {
        spin_unlock(&simple_transaction_lock);
        free_page(reinterpret_cast<unsigned long>(ar));
        return ERR_PTR<char>(-EBUSY);
    }
    file->private_data = ar;
    spin_unlock(&simple_transaction_lock);
    if (copy_from_user(ar->data, buf, size))
        return ERR_PTR<char>(-EFAULT);
    return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
    auto *ar = static_cast<simple_transaction_argresp *>(file->private_data);
    if (n > SIMPLE_TRANSACTION_LIMIT)
        n = SIMPLE_TRANSACTION_LIMIT;
    // The answer is in place before its size, which readers use to decide what to copy.
    smp_mb();
    WRITE_ONCE(ar->size, u32(n));
}

ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos)
{
    auto *ar = static_cast<simple_transaction_argresp *>(READ_ONCE(file->private_data));
    if (!ar)
        return 0;
    size_t n = READ_ONCE(ar->size);
    smp_rmb();
    return simple_read_from_buffer(buf, size, pos, ar->data, n);
}

int simple_transaction_release(inode *, struct file *file)
{
    free_page(reinterpret_cast<unsigned long>(file->private_data));
    return 0;
}

// ---- Numeric attribute files ---------------------------------------------------------------------

struct simple_attr {
    int (*get)(void *, u64 *);
    int (*set)(void *, u64);
    char get_buf[24]; // the text of the last read
    char set_buf[24]; // the input of a write
    void *data;
    const char *fmt; // the format of the text, applied to the value
    mutex lock;      // serialises reads and writes of the open file
};

int simple_attr_open(inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt)
{
    auto *attr = static_cast<simple_attr *>(kzalloc(sizeof(simple_attr), GFP_KERNEL));
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = inode->i_private;
    attr->fmt = fmt;
    mutex_init(&attr->lock);
    file->private_data = attr;
    return nonseekable_open(inode, file);
}

int simple_attr_release(inode *, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static size_t simple_attr_format(simple_attr *attr, u64 val)
{
    return size_t(scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, static_cast<unsigned long long>(val)));
}
#pragma GCC diagnostic pop

ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
    auto *attr = static_cast<simple_attr *>(file->private_data);
    if (!attr->get)
        return -EACCES;
    ssize_t ret = mutex_lock_interruptible(&attr->lock);
    if (ret)
        return ret;
    size_t size;
    if (*ppos && attr->get_buf[0]) {
        // A continued read goes on in the text of the first.
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret)
            goto out;
        size = simple_attr_format(attr, val);
    }
    ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
    mutex_unlock(&attr->lock);
    return ret;
}

static ssize_t simple_attr_write_xsigned(struct file *file, const char *buf, size_t len, bool is_signed)
{
    auto *attr = static_cast<simple_attr *>(file->private_data);
    if (!attr->set)
        return -EACCES;
    ssize_t ret = mutex_lock_interruptible(&attr->lock);
    if (ret)
        return ret;
    size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
    u64 val;
    if (copy_from_user(attr->set_buf, buf, size)) {
        ret = -EFAULT;
        goto out;
    }
    attr->set_buf[size] = '\0';
    if (is_signed)
        ret = kstrtoll(attr->set_buf, 0, reinterpret_cast<long long *>(&val));
    else
        ret = kstrtoull(attr->set_buf, 0, reinterpret_cast<unsigned long long *>(&val));
    if (ret)
        goto out;
    ret = attr->set(attr->data, val);
    if (!ret)
        ret = ssize_t(len); // the rest of the input is not looked at
out:
    mutex_unlock(&attr->lock);
    return ret;
}

ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *)
{
    return simple_attr_write_xsigned(file, buf, len, false);
}

ssize_t simple_attr_write_signed(struct file *file, const char *buf, size_t len, loff_t *)
{
    return simple_attr_write_xsigned(file, buf, len, true);
}

} // namespace vorel
