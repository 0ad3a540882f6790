// The poll table a file's poll slot is handed: the callback through which the slot registers
// each wait queue on which a change of the file's state is announced, and the events the caller wants.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct file;
struct wait_queue_head;
struct poll_table_struct;

// Event bits of a poll mask.
constexpr unsigned int POLLIN = 0x1;
constexpr unsigned int POLLPRI = 0x2;
constexpr unsigned int POLLOUT = 0x4;
constexpr unsigned int POLLERR = 0x8;
constexpr unsigned int POLLHUP = 0x10;
constexpr unsigned int POLLNVAL = 0x20;
constexpr unsigned int POLLRDNORM = 0x40;
constexpr unsigned int POLLRDBAND = 0x80;
constexpr unsigned int POLLWRNORM = 0x100;
constexpr unsigned int POLLWRBAND = 0x200;
// In, out, read-normal, write-normal: the answer for a file without a poll slot.
constexpr unsigned int POLL_DEFAULT_MASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

using poll_queue_proc = void (*)(struct file *, wait_queue_head *, poll_table_struct *);

struct poll_table_struct {
    poll_queue_proc _qproc; // null: the caller only wants the mask
    unsigned int _key;      // the events the caller is interested in
};
using poll_table = poll_table_struct;

// Registers the wait queue with the caller's table, when there is a table, a callback and a queue.
inline void poll_wait(struct file *filp, wait_queue_head *wait_address, poll_table *p)
{
    if (p && p->_qproc && wait_address)
        p->_qproc(filp, wait_address, p);
}

inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~0u;
}

} // namespace vorel
