// What the terminal core's files share among themselves.
#pragma once

#include <vorel/tty.h>
#include <vorel/poll.h>
#include <vorel/uaccess.h>

namespace vorel {

// Wake-ups that tell poll waiters the event mask.
inline void tty_wake_poll(wait_queue_head *wq, unsigned int mask) { __wake_up(wq, TASK_NORMAL, 1, poll_to_key(mask)); }
inline void tty_wake_poll_interruptible(wait_queue_head *wq, unsigned int mask)
{
    __wake_up(wq, TASK_INTERRUPTIBLE, 1, poll_to_key(mask));
}

// Messages about a terminal begin with the driver name and the terminal name.
#define tty_msg(level, tty, fmt, ...)                                                              \
    ::vorel::printk(level "%s %s: " fmt, ::vorel::tty_driver_name(tty), ::vorel::tty_name(tty), ##__VA_ARGS__)
#define tty_err(tty, fmt, ...) tty_msg(KERN_ERR, tty, fmt, ##__VA_ARGS__)
#define tty_warn(tty, fmt, ...) tty_msg(KERN_WARNING, tty, fmt, ##__VA_ARGS__)
#define tty_info(tty, fmt, ...) tty_msg(KERN_INFO, tty, fmt, ##__VA_ARGS__)

// Ioctl arguments: the user address, and a 32-bit value stored there (-EFAULT).
inline void *tty_uarg(unsigned long arg) { return reinterpret_cast<void *>(arg); }
inline int tty_put_u32(unsigned long arg, u32 v) { return copy_to_user(tty_uarg(arg), &v, sizeof v) ? -EFAULT : 0; }

// The terminal the window-size, device and settings ioctls act on: a pseudo-terminal
// master's slave, else the terminal itself.
inline tty_struct *tty_pair_get_tty(tty_struct *tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        return tty->link;
    return tty;
}

// The hung-up mask of poll: EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDNORM, EPOLLWRNORM.
int __tty_fasync(int fd, struct file *filp, int on);
constexpr unsigned int TTY_HUNG_UP_POLL = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
static_assert(TTY_HUNG_UP_POLL == 0x15d);


} // namespace vorel
