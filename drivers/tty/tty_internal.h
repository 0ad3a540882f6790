// What the terminal core's files share among themselves.
#pragma once

#include <vorel/tty.h>
#include <uapi/vorel/poll.h>

namespace vorel {

// The event mask a wake-up passes to poll waiters.
inline void *tty_poll_key(unsigned int mask) { return reinterpret_cast<void *>(uintptr_t(mask)); }
inline void tty_wake_poll(wait_queue_head *wq, unsigned int mask) { __wake_up(wq, TASK_NORMAL, 1, tty_poll_key(mask)); }
inline void tty_wake_poll_interruptible(wait_queue_head *wq, unsigned int mask)
{
    __wake_up(wq, TASK_INTERRUPTIBLE, 1, tty_poll_key(mask));
}

// Messages about a terminal begin with the driver name and the terminal name.
#define tty_msg(level, tty, fmt, ...)                                                              \
    ::vorel::printk(level "%s %s: " fmt, ::vorel::tty_driver_name(tty), ::vorel::tty_name(tty), ##__VA_ARGS__)
#define tty_err(tty, fmt, ...) tty_msg(KERN_ERR, tty, fmt, ##__VA_ARGS__)
#define tty_warn(tty, fmt, ...) tty_msg(KERN_WARNING, tty, fmt, ##__VA_ARGS__)
#define tty_info(tty, fmt, ...) tty_msg(KERN_INFO, tty, fmt, ##__VA_ARGS__)

// The hung-up mask of poll: EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDNORM, EPOLLWRNORM.
constexpr unsigned int TTY_HUNG_UP_POLL = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
static_assert(TTY_HUNG_UP_POLL == 0x15d);


} // namespace vorel
