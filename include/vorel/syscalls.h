// System-call handlers, and the services that the architecture's handlers hand their
// arguments to.  A handler takes the address of the caller's register block and reads its
// arguments from gpr 3-8; it returns a signed word, a negative error number on failure (the
// system-call exit turns -4095..-1 into the ABI's error convention).
//
// The table (arch/powerpc/kernel/syscall.cpp) is made at build time from the list of call
// numbers (arch/powerpc/kernel/syscalls.list).  A number's named handler is taken from the
// declarations this header gathers (its own and those of the headers it includes): a handler
// declared here with the signature below is the table's entry for its number, and a number
// whose handler is not declared takes sys_ni_syscall.
#pragma once

#include <vorel/fs_types.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;

using syscall_fn = long (*)(const pt_regs *regs);

// Numbers 0 to NR_syscalls - 1; anything above returns -ENOSYS without a handler.
constexpr unsigned long NR_syscalls = 472;

// Unassigned numbers and calls the build does not provide: -ENOSYS (kernel/sys_ni.cpp).
long sys_ni_syscall(const pt_regs *regs);

// Calls this kernel does not build: each only returns -ENOSYS, under the call's own name
// (kernel/sys_ni.cpp).
#define VOREL_ENOSYS_CALLS(X)                                                                      \
    X(io_getevents) X(quotactl) X(quotactl_fd) X(acct) X(mq_open) X(mq_unlink) X(mq_timedsend)   \
    X(mq_timedsend_time32) X(mq_timedreceive) X(mq_timedreceive_time32) X(mq_notify)             \
    X(mq_getsetattr) X(landlock_create_ruleset) X(landlock_add_rule) X(landlock_restrict_self)   \
    X(lsm_get_self_attr) X(lsm_set_self_attr) X(lsm_list_modules) X(mbind) X(get_mempolicy)     \
    X(set_mempolicy) X(migrate_pages) X(move_pages) X(set_mempolicy_home_node) X(mseal)         \
    X(perf_event_open) X(fanotify_init) X(fanotify_mark) X(kcmp) X(seccomp) X(bpf)              \
    X(userfaultfd) X(pkey_mprotect) X(pkey_alloc) X(pkey_free) X(memfd_secret)                  \
    X(pciconfig_read) X(pciconfig_write) X(pciconfig_iobase) X(kexec_file_load) X(rtas)         \
    X(spu_run) X(spu_create) X(subpage_prot) X(uselib) X(sysfs) X(rseq_slice_yield)
#define VOREL_DECLARE_ENOSYS(name) long sys_##name(const pt_regs *regs);
VOREL_ENOSYS_CALLS(VOREL_DECLARE_ENOSYS)
#undef VOREL_DECLARE_ENOSYS

// File and page-cache services behind the 64-bit-argument calls, and the mapping service
// behind mmap and mmap2 (their subsystems define them).
ssize_t ksys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
ssize_t ksys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
ssize_t ksys_readahead(int fd, loff_t offset, size_t count);
long ksys_truncate(const char *pathname, loff_t length);
// large = 1: a 64-bit length (ftruncate64); plain ftruncate passes 0 with a sign-extended length.
long ksys_ftruncate(unsigned int fd, loff_t length, int large);
int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len);
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                              unsigned long fd, unsigned long pgoff);

// The mapping calls (mm/mmap.cpp): mmap (r8 a byte offset, page aligned) and mmap2 (r8 in
// pages) check the protection bits and map through ksys_mmap_pgoff; munmap, brk and the
// deprecated remap_file_pages.
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
                    unsigned long pgoff);
long sys_mmap(const pt_regs *regs);
long sys_mmap2(const pt_regs *regs);
long sys_munmap(unsigned long addr, size_t len);
long sys_munmap(const pt_regs *regs);
// Protection changes (mm/mprotect.cpp), remapping (mm/mremap.cpp) and memory locking
// (mm/mlock.cpp).
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_mprotect(const pt_regs *regs);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr);
long sys_mremap(const pt_regs *regs);
long sys_mlock(unsigned long start, size_t len);
long sys_mlock(const pt_regs *regs);
long sys_mlock2(unsigned long start, size_t len, int flags);
long sys_mlock2(const pt_regs *regs);
long sys_munlock(unsigned long start, size_t len);
long sys_munlock(const pt_regs *regs);
long sys_mlockall(int flags);
long sys_mlockall(const pt_regs *regs);
long sys_munlockall();
long sys_munlockall(const pt_regs *regs);
// Advice (mm/madvise.cpp), residency (mm/mincore.cpp), write-back of shared mappings
// (mm/msync.cpp) and copies between address spaces (mm/process_vm_access.cpp).
struct iovec;
long sys_madvise(unsigned long start, size_t len, int behavior);
long sys_madvise(const pt_regs *regs);
long sys_process_madvise(int pidfd, const iovec *vec, size_t vlen, int behavior, unsigned int flags);
long sys_process_madvise(const pt_regs *regs);
long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
long sys_mincore(const pt_regs *regs);
long sys_msync(unsigned long start, size_t len, int flags);
long sys_msync(const pt_regs *regs);
long sys_process_vm_readv(int pid, const iovec *lvec, unsigned long liovcnt, const iovec *rvec,
                          unsigned long riovcnt, unsigned long flags);
long sys_process_vm_readv(const pt_regs *regs);
long sys_process_vm_writev(int pid, const iovec *lvec, unsigned long liovcnt, const iovec *rvec,
                           unsigned long riovcnt, unsigned long flags);
long sys_process_vm_writev(const pt_regs *regs);
long sys_brk(unsigned long brk);
long sys_brk(const pt_regs *regs);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags);
long sys_remap_file_pages(const pt_regs *regs);

// The working directory's path: the length with the terminator, -ENOENT when it was removed,
// -ERANGE for a short buffer (fs/d_path.cpp).
long sys_getcwd(char *buf, unsigned long size);
long sys_getcwd(const pt_regs *regs);

// Creating, linking, removing and renaming names (fs/namei.cpp).
long sys_mknod(const pt_regs *regs);
long sys_mknodat(const pt_regs *regs);
long sys_mkdir(const pt_regs *regs);
long sys_mkdirat(const pt_regs *regs);
long sys_rmdir(const pt_regs *regs);
long sys_unlink(const pt_regs *regs);
long sys_unlinkat(const pt_regs *regs);
long sys_symlink(const pt_regs *regs);
long sys_symlinkat(const pt_regs *regs);
long sys_link(const pt_regs *regs);
long sys_linkat(const pt_regs *regs);
long sys_rename(const pt_regs *regs);
long sys_renameat(const pt_regs *regs);
long sys_renameat2(const pt_regs *regs);

// The attribute calls (fs/open.cpp): truncate and ftruncate with a 32-bit signed length, the
// access tests, the working directory and root, and the mode and owner changes.
long sys_truncate(const pt_regs *regs);
long sys_ftruncate(const pt_regs *regs);
long sys_access(const pt_regs *regs);
long sys_faccessat(const pt_regs *regs);
long sys_faccessat2(const pt_regs *regs);
long sys_chdir(const pt_regs *regs);
long sys_fchdir(const pt_regs *regs);
long sys_chroot(const pt_regs *regs);
long sys_chmod(const pt_regs *regs);
long sys_fchmod(const pt_regs *regs);
long sys_fchmodat(const pt_regs *regs);
long sys_fchmodat2(const pt_regs *regs);
long sys_chown(const pt_regs *regs);
long sys_lchown(const pt_regs *regs);
long sys_fchown(const pt_regs *regs);
long sys_fchownat(const pt_regs *regs);
long ksys_chdir(const char *filename);
long ksys_fchdir(unsigned int fd);
long ksys_chroot(const char *filename);
long ksys_fchmod(unsigned int fd, umode_t mode);
long ksys_fchown(unsigned int fd, u32 user, u32 group);

// Syncing (fs/sync.cpp) and time stamps (fs/utimes.cpp).
long sys_sync(const pt_regs *regs);
long sys_syncfs(const pt_regs *regs);
long sys_fsync(const pt_regs *regs);
long sys_fdatasync(const pt_regs *regs);
long sys_utime32(const pt_regs *regs);
long sys_utimes_time32(const pt_regs *regs);
long sys_futimesat_time32(const pt_regs *regs);
long sys_utimensat_time32(const pt_regs *regs);
long sys_utimensat(const pt_regs *regs);

// A relative sleep on the monotonic clock with the old 32-bit time record, the time left
// written to r4's record when the sleep is interrupted (kernel/time/sleep_timeout.cpp).
long sys_nanosleep_time32(const pt_regs *regs);

// The kernel log's syslog interface (kernel/printk/syslog.cpp): r3 the action, r4 the buffer,
// r5 the length.
long sys_syslog(int type, char *buf, int len);
long sys_syslog(const pt_regs *regs);

} // namespace vorel

// The architecture's own handlers.
#include <asm/syscalls.h>
// The subsystems' handlers.
#include <vorel/sched_syscalls.h>
#include <vorel/task.h>
#include <vorel/exit.h>
#include <vorel/membarrier.h>
#include <vorel/personality.h>
#include <vorel/capability.h>
#include <vorel/mount.h>
#include <vorel/file.h>
#include <vorel/read_write.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>
#include <vorel/sys.h>
#include <vorel/futex.h>
#include <vorel/nsproxy.h>
#include <vorel/xattr.h>
#include <vorel/posix-timers.h>
#include <vorel/time.h>
#include <vorel/rseq.h>
#include <vorel/ptrace.h>
#include <vorel/fcntl.h>
#include <vorel/filelock.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/splice.h>
#include <vorel/poll.h>
#include <vorel/reboot.h>
#include <vorel/kexec.h>
#include <vorel/binfmts.h>
#include <vorel/inotify.h>
#include <vorel/eventpoll.h>
#include <vorel/eventfd.h>
#include <vorel/io_uring.h>
#include <vorel/ioctl.h>
#include <vorel/fileattr.h>
#include <vorel/exportfs.h>
#include <vorel/signalfd.h>
#include <vorel/timerfd.h>
#include <vorel/fadvise.h>
#include <vorel/memfd.h>
#include <vorel/net.h>
#include <vorel/oom.h>
#include <vorel/aio.h>
#include <vorel/pidfs.h>
#include <vorel/random.h>
#include <vorel/module.h>
#include <vorel/msg.h>
#include <vorel/sem.h>
#include <vorel/shm.h>
#include <vorel/key.h>
#include <vorel/ioprio.h>
#include <vorel/swap.h>
