// Flip buffers: a queue of buffers per port from the driver (producer, never sleeping) to the
// port's client (the flip worker, the single consumer).  The producer publishes characters by
// advancing `commit` and links a new tail through `next`, both with release ordering; the
// worker reads them with acquire ordering, so neither side needs the other's lock.  Character
// capacity in the queue is counted in `mem_used` and bounded by `mem_limit`.
#include <asm/barrier.h>
#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/compiler.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_port.h>

namespace vorel {

namespace {

void tty_buffer_reset(tty_buffer *p, size_t size)
{
    p->used = 0;
    p->size = unsigned(size);
    p->next = nullptr;
    p->commit = 0;
    p->lookahead = 0;
    p->read = 0;
    p->flags = true;
}

inline unsigned int load_commit(tty_buffer *b)
{
    unsigned int c = READ_ONCE(b->commit);
    smp_rmb();
    return c;
}
inline tty_buffer *load_next(tty_buffer *b)
{
    tty_buffer *n = READ_ONCE(b->next);
    smp_rmb();
    return n;
}

tty_buffer *tty_buffer_alloc(tty_port *port, size_t size)
{
    size = (size + TTYB_ALIGN_MASK) & ~size_t(TTYB_ALIGN_MASK);
    tty_buffer *p = nullptr;
    if (size <= MIN_TTYB_SIZE) {
        llist_node *free = llist_del_first(&port->buf.free);
        if (free) {
            p = container_of(free, tty_buffer, free);
            goto found;
        }
    }
    // The limit is tested before the new buffer is counted.
    if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
        return nullptr;
    p = static_cast<tty_buffer *>(kmalloc(sizeof(tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN));
    if (!p)
        return nullptr;
found:
    tty_buffer_reset(p, size);
    atomic_add(int(size), &port->buf.mem_used);
    return p;
}

void tty_buffer_free(tty_port *port, tty_buffer *b)
{
    tty_bufhead *buf = &port->buf;
    // The sentinel (size 0) is never freed.
    WARN_ON(atomic_sub_return(int(b->size), &buf->mem_used) < 0);
    if (b->size > MIN_TTYB_SIZE)
        kfree(b);
    else if (b->size > 0)
        llist_add(&b->free, &buf->free);
}

int __tty_buffer_request_room(tty_port *port, size_t size, bool flags)
{
    tty_bufhead *buf = &port->buf;
    tty_buffer *b = buf->tail;
    // A buffer without flag array may use its flag area for characters.
    size_t left = (b->flags ? 1 : 2) * b->size - b->used;
    bool change = !b->flags && flags;

    if (!change && left >= size)
        return int(size);
    tty_buffer *n = tty_buffer_alloc(port, size);
    if (!n)
        return change ? 0 : int(left);
    n->flags = flags;
    buf->tail = n;
    // The worker may take the old tail as soon as it sees next: publish its last characters
    // first.
    smp_wmb();
    WRITE_ONCE(b->commit, b->used);
    smp_wmb();
    WRITE_ONCE(b->next, n);
    return int(size);
}

workqueue *flip_queue(tty_port *port) { return port->buf.flip_wq ? port->buf.flip_wq : system_unbound_wq; }

void queue_flip(tty_port *port) { queue_work(flip_queue(port), &port->buf.work); }

size_t receive_buf(tty_port *port, tty_buffer *head, size_t count)
{
    u8 *p = char_buf_ptr(head, head->read);
    const u8 *f = head->flags ? flag_buf_ptr(head, head->read) : nullptr;
    size_t n = port->client_ops->receive_buf(port, p, f, count);
    if (n > 0)
        memset(p, 0, n);
    return n;
}

// Offers the characters the client has not seen yet to its lookahead, each exactly once.
void lookahead_bufs(tty_port *port, tty_buffer *head)
{
    head->lookahead = max(head->lookahead, head->read);
    while (head) {
        unsigned int count = load_commit(head) - head->lookahead;
        if (count) {
            const u8 *p = char_buf_ptr(head, head->lookahead);
            const u8 *f = head->flags ? flag_buf_ptr(head, head->lookahead) : nullptr;
            if (port->client_ops->lookahead_buf)
                port->client_ops->lookahead_buf(port, p, f, count);
        }
        head->lookahead += count;
        head = load_next(head);
    }
}

void flush_to_ldisc(work_item *work)
{
    tty_port *port = container_of(work, tty_port, buf.work);
    tty_bufhead *buf = &port->buf;

    mutex_lock(&buf->lock);
    while (true) {
        // An exclusive user waits: give the lock up at once.
        if (atomic_read(&buf->priority))
            break;
        tty_buffer *head = buf->head;
        // next is read before commit, so a buffer seen complete stays complete.
        tty_buffer *next = load_next(head);
        unsigned int count = load_commit(head) - head->read;
        if (!count) {
            if (!next)
                break;
            buf->head = next;
            tty_buffer_free(port, head);
            continue;
        }
        size_t rcvd = receive_buf(port, head, count);
        head->read += unsigned(rcvd);
        if (rcvd < count)
            lookahead_bufs(port, head);
        // The client is full: it restarts the worker when it has room again.
        if (!rcvd)
            break;
        cond_resched();
    }
    mutex_unlock(&buf->lock);
}

} // namespace

unsigned int tty_buffer_space_avail(tty_port *port)
{
    int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return unsigned(max(space, 0));
}

void tty_buffer_free_all(tty_port *port)
{
    tty_bufhead *buf = &port->buf;
    tty_buffer *p;
    int freed = 0;
    while ((p = buf->head) != nullptr) {
        buf->head = p->next;
        freed += int(p->size);
        if (p->size > 0)
            kfree(p);
    }
    llist_node *llist = llist_del_all(&buf->free);
    for (llist_node *n = llist; n;) {
        llist_node *nn = n->next;
        kfree(container_of(n, tty_buffer, free));
        n = nn;
    }
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    int still_used = atomic_xchg(&buf->mem_used, 0);
    WARN(still_used != freed, "we still have not freed %d bytes!", still_used - freed);
}

void tty_buffer_lock_exclusive(tty_port *port)
{
    tty_bufhead *buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(tty_port *port)
{
    tty_bufhead *buf = &port->buf;
    bool restart = buf->head->commit != buf->head->read;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
    if (restart)
        queue_flip(port);
}

void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld)
{
    tty_port *port = tty->port;
    tty_bufhead *buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
    // What the driver appended but did not commit in the last buffer survives.
    tty_buffer *next;
    while ((next = load_next(buf->head)) != nullptr) {
        tty_buffer_free(port, buf->head);
        buf->head = next;
    }
    buf->head->read = load_commit(buf->head);
    buf->head->lookahead = buf->head->read;
    if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
}

unsigned int tty_buffer_request_room(tty_port *port, size_t size)
{
    return unsigned(__tty_buffer_request_room(port, size, true));
}

size_t __tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
                                      size_t size)
{
    bool need_flags = mutable_flags || flags[0] != TTY_NORMAL;
    size_t copied = 0;
    do {
        size_t goal = min(size - copied, size_t(TTY_BUFFER_PAGE));
        int space = __tty_buffer_request_room(port, goal, need_flags);
        tty_buffer *tb = port->buf.tail;
        if (unlikely(space == 0))
            break;
        memcpy(char_buf_ptr(tb, tb->used), chars, size_t(space));
        if (mutable_flags) {
            memcpy(flag_buf_ptr(tb, tb->used), flags, size_t(space));
            flags += space;
        } else if (tb->flags) {
            memset(flag_buf_ptr(tb, tb->used), flags[0], size_t(space));
        } else {
            // Cannot happen after a successful request for flags.
            WARN_ON_ONCE(need_flags);
        }
        tb->used += unsigned(space);
        copied += size_t(space);
        chars += space;
    } while (unlikely(size > copied));
    return copied;
}

size_t tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size)
{
    int space = __tty_buffer_request_room(port, size, false);
    if (likely(space)) {
        tty_buffer *tb = port->buf.tail;
        *chars = char_buf_ptr(tb, tb->used);
        if (tb->flags)
            memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, size_t(space));
        tb->used += unsigned(space);
    }
    return size_t(space);
}

size_t tty_ldisc_receive_buf(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
    if (ld->ops->receive_buf2)
        return ld->ops->receive_buf2(ld->tty, p, f, count);
    // A discipline that takes no input leaves it in the buffers.
    if (!ld->ops->receive_buf)
        return 0;
    count = min(count, size_t(ld->tty->receive_room));
    if (count)
        ld->ops->receive_buf(ld->tty, p, f, count);
    return count;
}

static inline void tty_flip_buffer_commit(tty_buffer *tail)
{
    smp_wmb();
    WRITE_ONCE(tail->commit, tail->used);
}

void tty_flip_buffer_push(tty_port *port)
{
    tty_flip_buffer_commit(port->buf.tail);
    queue_flip(port);
}

size_t tty_insert_flip_string_and_push_buffer(tty_port *port, const u8 *chars, size_t size)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    size = tty_insert_flip_string(port, chars, size);
    if (size)
        tty_flip_buffer_commit(port->buf.tail);
    spin_unlock_irqrestore(&port->lock, flags);
    queue_flip(port);
    return size;
}

void tty_buffer_init(tty_port *port)
{
    tty_bufhead *buf = &port->buf;
    mutex_init(&buf->lock);
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    init_llist_head(&buf->free);
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, flush_to_ldisc);
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

int tty_buffer_set_limit(tty_port *port, int limit)
{
    if (limit < int(MIN_TTYB_SIZE))
        return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}

bool tty_buffer_restart_work(tty_port *port) { return queue_work(flip_queue(port), &port->buf.work); }

bool tty_buffer_cancel_work(tty_port *port) { return cancel_work_sync(&port->buf.work); }

bool tty_buffer_flush_work(tty_port *port) { return flush_work(&port->buf.work); }

} // namespace vorel
