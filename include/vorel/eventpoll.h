// epoll (fs/eventpoll.cpp): instances that watch sets of files and keep a ready list that the
// files' wake-ups fill, the system calls that create, control and wait on them, and the kernel
// forms used by asynchronous submission (non-blocking control, collecting without sleeping).
// The last close of a watched file calls eventpoll_release_file (declared with the open files).
#pragma once

#include <vorel/time64.h>
#include <vorel/types.h>
#include <uapi/vorel/eventpoll.h>

namespace vorel {

struct ctl_table;
struct file;
struct pt_regs;

// Kernel-only bits of a wake-up key and of an item's mask: the waker is asynchronous
// submission's own wake-up; the wait queue is about to be freed.
constexpr u32 EP_URING_WAKE = 0x08000000;
constexpr u32 POLL_KEY_FREE = 0x4000;
// The input flags: an item's events other than these are the poll bits it wants.
constexpr u32 EP_PRIVATE_BITS = EP_WAKE_LOCK | EP_ONE_SHOT | EP_EDGE_TRIGGERED | EP_EXCLUSIVE_WAKE;
// The deepest chain of instances watching instances, and the most events one wait returns.
constexpr int EP_MAX_NESTS = 4;
constexpr int EP_MAX_EVENTS = 0x7fffffff / 16;

// epoll_create (236), epoll_ctl (237), epoll_wait (238), epoll_pwait (303), epoll_create1 (315),
// epoll_pwait2 (441).
long sys_epoll_create(const pt_regs *regs);
long sys_epoll_create1(const pt_regs *regs);
long sys_epoll_ctl(const pt_regs *regs);
long sys_epoll_wait(const pt_regs *regs);
long sys_epoll_pwait(const pt_regs *regs);
long sys_epoll_pwait2(const pt_regs *regs);

// A new instance's descriptor, or -EINVAL (flags other than EP_CLOEXEC), -ENOMEM or the
// descriptor table's error.
int do_epoll_create(int flags);
// Adds, modifies or removes the watch of fd in instance epfd; epds is a kernel copy of the
// record (not read for EP_CTL_DEL).  With nonblock every mutex is tried instead of waited for
// (-EAGAIN when one is held).
int do_epoll_ctl(int epfd, int op, int fd, epoll_event_record *epds, bool nonblock);
// Collects up to maxevents events into the user array, waiting until the absolute monotonic end
// time (null: no limit; zero: do not wait).
int do_epoll_wait(int epfd, epoll_event_record *events, int maxevents, timespec64 *to);
// Checks the arguments and collects events without sleeping when some are available; 0 when
// none are.
int epoll_sendevents(struct file *file, epoll_event_record *events, int maxevents);
// Whether the file is an epoll instance.
bool is_file_epoll(const struct file *f);

// fs.epoll.max_user_watches: the watches one user may hold across its instances.
extern unsigned long max_user_watches;
extern const ctl_table epoll_table[];
constexpr unsigned int epoll_table_size = 1;

// The caches, the default limit and the "fs/epoll" table (start-up).
int eventpoll_init();

} // namespace vorel
