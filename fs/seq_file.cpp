// Sequence files: the read engine (restart at a byte position, buffer doubling on overflow),
// seek, opening and closing, the output operations over the record's buffer and the
// iteration helpers for lists and hash lists.  Every output operation keeps count below size
// or sets the overflow state (count == size) and then writes nothing more.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/hexdump.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/string_helpers.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>

namespace vorel {

static kmem_cache *seq_file_cache;

// The first buffer of a record, and what the traversal starts with.
static constexpr u32 SEQ_FIRST_BUF = 4096;

static void seq_set_overflow(seq_file *m) { m->count = m->size; }

void *seq_buf_alloc(unsigned long size)
{
    if (unlikely(size > SEQ_BUF_MAX))
        return nullptr;
    return kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

int seq_open(struct file *file, const seq_operations *op)
{
    WARN_ON(file->private_data);
    auto *p = static_cast<seq_file *>(kmem_cache_zalloc(seq_file_cache, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    file->private_data = p;
    mutex_init(&p->lock);
    p->op = op;
    p->file = file;
    // A sequence file's text is generated, so writing at a position means nothing to it.
    file->f_mode &= ~FMODE_PWRITE;
    return 0;
}

int seq_release(struct inode *, struct file *file)
{
    auto *m = static_cast<seq_file *>(file->private_data);
    kvfree(m->buf);
    kmem_cache_free(seq_file_cache, m);
    return 0;
}

void *__seq_open_private(struct file *f, const seq_operations *ops, int psize)
{
    void *priv = kzalloc(size_t(psize), GFP_KERNEL_ACCOUNT);
    if (!priv)
        return nullptr;
    if (seq_open(f, ops) < 0) {
        kfree(priv);
        return nullptr;
    }
    static_cast<seq_file *>(f->private_data)->private_ = priv;
    return priv;
}

int seq_open_private(struct file *filp, const seq_operations *ops, int psize)
{
    return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
    auto *seq = static_cast<seq_file *>(file->private_data);
    kfree(seq->private_);
    seq->private_ = nullptr;
    return seq_release(inode, file);
}

static void *single_start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

static void *single_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return nullptr;
}

static void single_stop(seq_file *, void *) {}

int single_open(struct file *file, int (*show)(seq_file *, void *), void *data)
{
    auto *op = static_cast<seq_operations *>(kmalloc(sizeof(seq_operations), GFP_KERNEL_ACCOUNT));
    if (!op)
        return -ENOMEM;
    op->start = single_start;
    op->next = single_next;
    op->stop = single_stop;
    op->show = show;
    int res = seq_open(file, op);
    if (!res)
        static_cast<seq_file *>(file->private_data)->private_ = data;
    else
        kfree(op);
    return res;
}

int single_open_size(struct file *file, int (*show)(seq_file *, void *), void *data, size_t size)
{
    auto *buf = static_cast<char *>(seq_buf_alloc(size));
    if (!buf)
        return -ENOMEM;
    int ret = single_open(file, show, data);
    if (ret) {
        kvfree(buf);
        return ret;
    }
    auto *m = static_cast<seq_file *>(file->private_data);
    m->buf = buf;
    m->size = u32(size);
    return 0;
}

int single_release(struct inode *inode, struct file *file)
{
    const seq_operations *op = static_cast<seq_file *>(file->private_data)->op;
    int res = seq_release(inode, file);
    kfree(op);
    return res;
}

// Drops the buffer after an overflow and allocates one twice the size.
static int seq_grow(seq_file *m)
{
    kvfree(m->buf);
    m->count = 0;
    m->size <<= 1;
    m->buf = static_cast<char *>(seq_buf_alloc(m->size));
    return m->buf ? 0 : -ENOMEM;
}

// Regenerates the text up to byte offset: afterwards the buffer holds the tail of the record
// that contains that byte, from pointing at it, and index names the next record.  -EAGAIN
// asks to run again with the larger buffer a too-long record made.
static int traverse(seq_file *m, loff_t offset)
{
    loff_t pos = 0;
    int error = 0;

    m->index = 0;
    m->count = m->from = 0;
    if (!offset)
        return 0;
    if (!m->buf) {
        m->size = SEQ_FIRST_BUF;
        m->buf = static_cast<char *>(seq_buf_alloc(m->size));
        if (!m->buf)
            return -ENOMEM;
    }
    void *p = m->op->start(m, &m->index);
    while (p) {
        if (IS_ERR(p)) {
            error = int(PTR_ERR(p));
            break;
        }
        error = m->op->show(m, p);
        if (error < 0)
            break;
        if (unlikely(error)) {
            error = 0;
            m->count = 0;
        }
        if (seq_has_overflowed(m)) {
            m->op->stop(m, p);
            return seq_grow(m) ? -ENOMEM : -EAGAIN;
        }
        p = m->op->next(m, p, &m->index);
        if (pos + m->count > offset) {
            m->from = u32(offset - pos);
            m->count -= m->from;
            break;
        }
        pos += m->count;
        m->count = 0;
        if (pos == offset)
            break;
    }
    m->op->stop(m, p);
    return error;
}

ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos)
{
    kiocb kiocb;
    iov_iter iter;
    init_sync_kiocb(&kiocb, file);
    iov_iter_ubuf(&iter, ITER_DEST, buf, size);
    kiocb.ki_pos = *ppos;
    ssize_t ret = seq_read_iter(&kiocb, &iter);
    *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t seq_read_iter(kiocb *iocb, iov_iter *iter)
{
    auto *m = static_cast<seq_file *>(iocb->ki_filp->private_data);
    size_t copied = 0;
    size_t n;
    void *p;
    int err = 0;

    if (!iov_iter_count(iter))
        return 0;

    mutex_lock(&m->lock);

    // A read from the start walks again from the first record.
    if (iocb->ki_pos == 0) {
        m->index = 0;
        m->count = 0;
    }

    // Not where the last read left off: regenerate up to the wanted byte.
    if (unlikely(iocb->ki_pos != m->read_pos)) {
        while ((err = traverse(m, iocb->ki_pos)) == -EAGAIN)
            ;
        if (err) {
            m->read_pos = 0;
            m->index = 0;
            m->count = 0;
            goto done;
        }
        m->read_pos = iocb->ki_pos;
    }

    if (!m->buf) {
        m->size = SEQ_FIRST_BUF;
        m->buf = static_cast<char *>(seq_buf_alloc(m->size));
        if (!m->buf) {
            err = -ENOMEM;
            goto done;
        }
    }

    // What the last read left in the buffer goes first.
    if (m->count) {
        n = copy_to_iter(m->buf + m->from, m->count, iter);
        m->count -= u32(n);
        m->from += u32(n);
        copied += n;
        if (m->count) // the destination is full or faulted
            goto done;
    }

    // Get at least one non-empty record, growing the buffer until it fits.
    m->from = 0;
    p = m->op->start(m, &m->index);
    for (;;) {
        if (!p || IS_ERR(p)) {
            err = int(PTR_ERR(p));
            break;
        }
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->count = 0;
        if (unlikely(!m->count)) {
            p = m->op->next(m, p, &m->index);
            continue;
        }
        if (!seq_has_overflowed(m))
            goto fill;
        m->op->stop(m, p);
        if (seq_grow(m)) {
            err = -ENOMEM;
            goto done;
        }
        p = m->op->start(m, &m->index);
    }
    // The walk ended (or failed) before a record was in the buffer.
    m->op->stop(m, p);
    m->count = 0;
    goto done;

fill:
    // Add as many whole records as the reader has room for.
    for (;;) {
        size_t offs = m->count;
        loff_t pos = m->index;

        p = m->op->next(m, p, &m->index);
        if (pos == m->index) {
            pr_info_ratelimited("seq_file: buggy .next function %ps did not update position index\n",
                                reinterpret_cast<void *>(m->op->next));
            m->index++;
        }
        if (!p || IS_ERR(p))
            break;
        if (m->count >= iov_iter_count(iter))
            break;
        err = m->op->show(m, p);
        if (err > 0) { // the record was skipped
            m->count = u32(offs);
        } else if (err || seq_has_overflowed(m)) {
            m->count = u32(offs);
            break;
        }
    }
    m->op->stop(m, p);
    n = copy_to_iter(m->buf, m->count, iter);
    copied += n;
    m->count -= u32(n);
    m->from = u32(n);

done:
    if (unlikely(!copied)) {
        copied = m->count ? size_t(-EFAULT) : size_t(err);
    } else {
        iocb->ki_pos += loff_t(copied);
        m->read_pos += loff_t(copied);
    }
    mutex_unlock(&m->lock);
    return ssize_t(copied);
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
    auto *m = static_cast<seq_file *>(file->private_data);
    loff_t retval = -EINVAL;

    mutex_lock(&m->lock);
    switch (whence) {
    case SEEK_CUR:
        offset += file->f_pos;
        fallthrough;
    case SEEK_SET:
        if (offset < 0)
            break;
        retval = offset;
        if (offset != m->read_pos) {
            while ((retval = traverse(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                // A failed walk leaves the file at the start.
                file->f_pos = 0;
                m->read_pos = 0;
                m->index = 0;
                m->count = 0;
            } else {
                m->read_pos = offset;
                retval = file->f_pos = offset;
            }
        } else {
            file->f_pos = offset;
        }
        break;
    default:
        break;
    }
    mutex_unlock(&m->lock);
    return retval;
}

void seq_vprintf(seq_file *m, const char *fmt, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        if (m->count + u32(len) < m->size) {
            m->count += u32(len);
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_printf(seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    seq_vprintf(m, fmt, args);
    va_end(args);
}

void seq_putc(seq_file *m, char c)
{
    if (m->count >= m->size)
        return;
    m->buf[m->count++] = c;
}

int seq_write(seq_file *m, const void *data, size_t len)
{
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += u32(len);
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

void __seq_puts(seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }

static void seq_put_delimiter(seq_file *m, const char *delimiter)
{
    if (!delimiter || !delimiter[0])
        return;
    if (delimiter[1] == 0)
        seq_putc(m, delimiter[0]);
    else
        __seq_puts(m, delimiter);
}

// The decimal digits into the rest of the buffer; a number that does not fit overflows.
static void seq_put_num(seq_file *m, unsigned long long num, unsigned int width)
{
    int len = num_to_str(m->buf + m->count, int(m->size - m->count), num, width);
    if (!len)
        seq_set_overflow(m);
    else
        m->count += u32(len);
}

void seq_put_decimal_ull_width(seq_file *m, const char *delimiter, unsigned long long num, unsigned int width)
{
    if (m->count + 2 >= m->size) // at least one digit and the delimiter's first byte
        goto overflow;
    seq_put_delimiter(m, delimiter);
    if (!width)
        width = 1;
    if (m->count + width >= m->size)
        goto overflow;
    seq_put_num(m, num, width);
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num)
{
    seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num)
{
    if (m->count + 3 >= m->size) // sign, a digit and the delimiter's first byte
        goto overflow;
    seq_put_delimiter(m, delimiter);
    if (m->count + 2 >= m->size)
        goto overflow;
    if (num < 0) {
        m->buf[m->count++] = '-';
        num = -num;
    }
    if (num < 10) {
        m->buf[m->count++] = char(num + '0');
        return;
    }
    seq_put_num(m, (unsigned long long)num, 0);
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_hex_ll(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
    static const char hex[] = "0123456789abcdef";
    seq_put_delimiter(m, delimiter);

    // Digits the value needs: one per started nibble, one for zero.
    unsigned int len = 1;
    for (unsigned long long t = v >> 4; t; t >>= 4)
        len++;
    if (len < width)
        len = width;
    if (m->count + len > m->size) {
        seq_set_overflow(m);
        return;
    }
    for (unsigned int i = len; i-- > 0;) {
        m->buf[m->count + i] = hex[v & 0xf];
        v >>= 4;
    }
    m->count += len;
}

void seq_pad(seq_file *m, char c)
{
    u32 size = m->pad_until - m->count;
    if (m->pad_until > m->count) {
        if (m->pad_until > m->size) {
            seq_set_overflow(m);
            return;
        }
        memset(m->buf + m->count, ' ', size);
        m->count += size;
    }
    if (c)
        seq_putc(m, c);
}

size_t seq_get_buf(seq_file *m, char **bufp)
{
    if (m->count < m->size)
        *bufp = m->buf + m->count;
    else
        *bufp = nullptr;
    return m->size - m->count;
}

void seq_commit(seq_file *m, int num)
{
    if (num < 0)
        seq_set_overflow(m);
    else
        m->count += u32(num); // the provider stayed within the room it was given
}

void seq_escape_mem(seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int ret = string_escape_mem(src, len, buf, size, flags, esc);
    seq_commit(m, size_t(ret) < size ? ret : -1);
}

void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize, const void *buf,
                  size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    size_t remaining = len;

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    for (size_t i = 0; i < len && !seq_has_overflowed(m); i += size_t(rowsize)) {
        size_t linelen = remaining < size_t(rowsize) ? remaining : size_t(rowsize);
        remaining -= size_t(rowsize);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            seq_printf(m, "%s%p: ", prefix_str, ptr + i);
            break;
        case DUMP_PREFIX_OFFSET:
            seq_printf(m, "%s%.8x: ", prefix_str, unsigned(i));
            break;
        default:
            seq_printf(m, "%s", prefix_str);
            break;
        }
        char *dst;
        size_t size = seq_get_buf(m, &dst);
        int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, dst, size, ascii);
        seq_commit(m, size_t(ret) < size ? ret : -1);
        seq_putc(m, '\n');
    }
}

char *mangle_path(char *s, const char *p, const char *esc)
{
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            *s++ = '\\';
            *s++ = char('0' + ((u8(c) & 0300) >> 6));
            *s++ = char('0' + ((u8(c) & 070) >> 3));
            *s++ = char('0' + (u8(c) & 07));
        }
    }
    return nullptr;
}

// The path text p (which ends at the end of the free room, or an error) escaped to the front
// of the free room: its committed length, or -1 after marking the overflow.
static int seq_commit_mangled(seq_file *m, char *buf, size_t size, char *p, const char *esc)
{
    int res = -1;
    if (size && !IS_ERR(p)) {
        char *end = mangle_path(buf, p, esc);
        if (end)
            res = int(end - buf);
    }
    seq_commit(m, res);
    return res;
}

int seq_path(seq_file *m, const struct path *path, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    char *p = size ? d_path(path, buf, int(size)) : ERR_PTR<char>(-ENAMETOOLONG);
    return seq_commit_mangled(m, buf, size, p, esc);
}

int seq_file_path(seq_file *m, struct file *file, const char *esc) { return seq_path(m, &file->f_path, esc); }

int seq_dentry(seq_file *m, struct dentry *dentry, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    char *p = size ? dentry_path(dentry, buf, int(size)) : ERR_PTR<char>(-ENAMETOOLONG);
    return seq_commit_mangled(m, buf, size, p, esc);
}

int seq_path_root(seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -ENAMETOOLONG;
    if (size) {
        char *p = __d_path(path, root, buf, int(size));
        if (!p)
            return SEQ_SKIP; // not reachable from root: nothing is printed
        res = PTR_ERR_OR_ZERO(p);
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            res = end ? int(end - buf) : -ENAMETOOLONG;
        }
    }
    seq_commit(m, res);
    // A text that did not fit is retried by the read with a larger buffer.
    return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

// The plain and the RCU forms read the links the same way (one load each, as RCU readers
// must), so they share one walk.
static list_head *seq_list_at(list_head *head, loff_t pos)
{
    for (list_head *lh = rcu_dereference(head->next); lh != head; lh = rcu_dereference(lh->next))
        if (pos-- == 0)
            return lh;
    return nullptr;
}

static list_head *seq_list_after(void *v, list_head *head, loff_t *ppos)
{
    list_head *lh = rcu_dereference(static_cast<list_head *>(v)->next);
    ++*ppos;
    return lh == head ? nullptr : lh;
}

static hlist_node *seq_hlist_at(hlist_head *head, loff_t pos)
{
    for (hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
        if (pos-- == 0)
            return node;
    return nullptr;
}

static hlist_node *seq_hlist_after(void *v, hlist_head *head, loff_t *ppos)
{
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return rcu_dereference(head->first);
    return rcu_dereference(static_cast<hlist_node *>(v)->next);
}

list_head *seq_list_start(list_head *head, loff_t pos) { return seq_list_at(head, pos); }
list_head *seq_list_start_head(list_head *head, loff_t pos) { return pos ? seq_list_at(head, pos - 1) : head; }
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos) { return seq_list_after(v, head, ppos); }
list_head *seq_list_start_rcu(list_head *head, loff_t pos) { return seq_list_at(head, pos); }
list_head *seq_list_start_head_rcu(list_head *head, loff_t pos) { return pos ? seq_list_at(head, pos - 1) : head; }
list_head *seq_list_next_rcu(void *v, list_head *head, loff_t *ppos) { return seq_list_after(v, head, ppos); }

hlist_node *seq_hlist_start(hlist_head *head, loff_t pos) { return seq_hlist_at(head, pos); }
hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos)
{
    return pos ? seq_hlist_at(head, pos - 1) : static_cast<hlist_node *>(SEQ_START_TOKEN);
}
hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos) { return seq_hlist_after(v, head, ppos); }
hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos) { return seq_hlist_at(head, pos); }
hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos) { return seq_hlist_start_head(head, pos); }
hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos) { return seq_hlist_after(v, head, ppos); }

// The per-processor lists: one list head per possible processor, one processor here.
hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos)
{
    for (*cpu = 0; *cpu < int(NR_CPUS); ++*cpu) {
        for (hlist_node *node = head[*cpu].first; node; node = node->next) {
            if (pos-- == 0)
                return node;
        }
    }
    return nullptr;
}

hlist_node *seq_hlist_next_percpu(void *v, hlist_head *head, int *cpu, loff_t *pos)
{
    auto *node = static_cast<hlist_node *>(v);
    ++*pos;
    if (node->next)
        return node->next;
    for (*cpu = *cpu + 1; *cpu < int(NR_CPUS); ++*cpu) {
        if (head[*cpu].first)
            return head[*cpu].first;
    }
    return nullptr;
}

void seq_file_init()
{
    seq_file_cache = kmem_cache_create("seq_file", sizeof(seq_file), 8, SLABF_PANIC, nullptr);
}

} // namespace vorel
