// Message bodies in kernel memory: the header with the first DATALEN_MSG bytes of text in one
// allocation, each further DATALEN_SEG bytes in a segment of its own, copied in whole before a
// queue is touched.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/msg.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>

namespace vorel {

struct msg_msgseg {
    msg_msgseg *next;
    char text[];
};

static char *msg_text(msg_msg *msg) { return reinterpret_cast<char *>(msg + 1); }

// The size buckets of message bodies; their user-copy window is the text of a first piece.
static constinit void *msg_buckets = nullptr;

void msg_buckets_init()
{
    msg_buckets = kmem_buckets_create("msg_msg", 0, 24, unsigned(DATALEN_MSG), nullptr);
}

static msg_msg *alloc_msg(size_t len)
{
    size_t alen = min(len, DATALEN_MSG);
    auto *msg = static_cast<msg_msg *>(kmalloc(sizeof(msg_msg) + alen, GFP_KERNEL_ACCOUNT));
    if (!msg)
        return nullptr;
    msg->next = nullptr;
    len -= alen;
    msg_msgseg **pseg = &msg->next;
    while (len > 0) {
        alen = min(len, DATALEN_SEG);
        auto *seg = static_cast<msg_msgseg *>(kmalloc(sizeof(msg_msgseg) + alen, GFP_KERNEL_ACCOUNT));
        if (!seg) {
            free_msg(msg);
            return nullptr;
        }
        seg->next = nullptr;
        *pseg = seg;
        pseg = &seg->next;
        len -= alen;
    }
    return msg;
}

msg_msg *load_msg(const void *src, size_t len)
{
    msg_msg *msg = alloc_msg(len);
    if (!msg)
        return ERR_PTR<msg_msg>(-ENOMEM);
    const char *from = static_cast<const char *>(src);
    size_t alen = min(len, DATALEN_MSG);
    if (copy_from_user(msg_text(msg), from, alen))
        goto fault;
    len -= alen;
    from += alen;
    for (msg_msgseg *seg = msg->next; seg; seg = seg->next) {
        alen = min(len, DATALEN_SEG);
        if (copy_from_user(seg->text, from, alen))
            goto fault;
        len -= alen;
        from += alen;
    }
    return msg;
fault:
    free_msg(msg);
    return ERR_PTR<msg_msg>(-EFAULT);
}

int store_msg(void *dest, msg_msg *msg, size_t len)
{
    char *to = static_cast<char *>(dest);
    size_t alen = min(len, DATALEN_MSG);
    if (copy_to_user(to, msg_text(msg), alen))
        return -EFAULT;
    len -= alen;
    to += alen;
    for (msg_msgseg *seg = msg->next; seg && len; seg = seg->next) {
        alen = min(len, DATALEN_SEG);
        if (copy_to_user(to, seg->text, alen))
            return -EFAULT;
        len -= alen;
        to += alen;
    }
    return 0;
}

void free_msg(msg_msg *msg)
{
    msg_msgseg *seg = msg->next;
    kfree(msg);
    while (seg) {
        msg_msgseg *next = seg->next;
        kfree(seg);
        seg = next;
    }
}

} // namespace vorel
