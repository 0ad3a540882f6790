// File-change notification for programs (fs/notify/inotify, fs/notify/dnotify): the inotify
// system calls and the per-user limits with their sysctl tables, and directory notification by
// signal through fcntl's F_DIR_NOTIFY.
#pragma once

#include <vorel/types.h>
#include <uapi/vorel/inotify.h>

namespace vorel {

struct ctl_table;
struct file;
struct pt_regs;

// inotify_init (275), inotify_init1 (318), inotify_add_watch (276), inotify_rm_watch (277).
long sys_inotify_init(const pt_regs *regs);
long sys_inotify_init1(const pt_regs *regs);
long sys_inotify_add_watch(const pt_regs *regs);
long sys_inotify_rm_watch(const pt_regs *regs);
int do_inotify_init(int flags);
int do_inotify_add_watch(int fd, const char *pathname, u32 mask);
int do_inotify_rm_watch(int fd, int wd);

// The queue limit given to each new instance (fs.inotify.max_queued_events).
extern int inotify_max_queued_events;
// The "fs/inotify" table: max_user_instances, max_user_watches, max_queued_events.
extern const ctl_table inotify_table[];
constexpr unsigned int inotify_table_size = 3;

// The caches, the default limits and the operations of the instances (start-up).
int inotify_user_setup();

// fcntl(fd, F_DIR_NOTIFY, arg): 0 or an error.
int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg);
// fs.dir-notify-enable: 0 turns F_DIR_NOTIFY off.
extern int dir_notify_enable;
// The "fs" table of fs.dir-notify-enable.
extern const ctl_table dnotify_sysctls[];
constexpr unsigned int dnotify_sysctls_size = 1;
// The caches and the system's dnotify group (start-up).
int dnotify_init();

} // namespace vorel
