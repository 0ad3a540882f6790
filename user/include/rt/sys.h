// System calls for user programs: one stub that enters the kernel, and a typed wrapper per call.
// A wrapper returns what the kernel returns: the result, or a negative error number (there is
// no errno).  Arguments pass through unchanged, so a program may hand the kernel bad pointers,
// lengths or flags on purpose.  A 64-bit argument takes an odd-aligned register pair, high
// word first.
#pragma once

#include <uapi/vorel/aio_abi.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/eventpoll.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/fs.h>
#include <uapi/vorel/poll.h>
#include <uapi/vorel/resource.h>
#include <uapi/vorel/signalfd.h>
#include <uapi/vorel/stat.h>
#include <uapi/vorel/time.h>
#include <rt/time.h>
#include <uapi/vorel/timerfd.h>
#include <uapi/vorel/unistd.h>

extern "C" {

// Number in r0, arguments in r3-r8; a failure (CR0.SO set) comes back as the negated r3.
long syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);

long read(int fd, void *buf, unsigned long count);
long write(int fd, const void *buf, unsigned long count);
long open(const char *path, int flags, unsigned mode = 0);
long openat(int dirfd, const char *path, int flags, unsigned mode = 0);
long close(int fd);
long lseek(int fd, long offset, int whence);
long _llseek(int fd, unsigned long offset_high, unsigned long offset_low, long long *result,
             unsigned whence);
long pread64(int fd, void *buf, unsigned long count, long long pos);
long pwrite64(int fd, const void *buf, unsigned long count, long long pos);
long dup(int fd);
long dup2(int oldfd, int newfd);
long dup3(int oldfd, int newfd, int flags);
long pipe2(int fds[2], int flags);

long fork();
// Runs without touching the stack, so the child may borrow the parent's stack until it execs
// or exits.
long vfork();
long clone(unsigned long flags, void *stack, int *parent_tid, unsigned long tls, int *child_tid);
// A thread: clone with the child on stack_top (16-byte aligned, the end of its area), where it
// calls fn(arg) and exits with its result.  The parent gets clone's result.
long rt_clone_thread(unsigned long flags, void *stack_top, int *parent_tid, unsigned long tls, int *child_tid,
                     int (*fn)(void *), void *arg);
long execve(const char *path, char *const argv[], char *const envp[]);
long execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags);
[[noreturn]] void exit(int status);
[[noreturn]] void exit_group(int status);
long wait4(int pid, int *status, int options, struct rusage *usage);
// Process file descriptors.
long pidfd_open(int pid, unsigned flags);
long pidfd_getfd(int pidfd, int targetfd, unsigned flags);
long getpid();
long getppid();
long kill(int pid, int sig);

long mkdir(const char *path, unsigned mode);
long mknod(const char *path, unsigned mode, unsigned dev);
long unlink(const char *path);
long rmdir(const char *path);
long rename(const char *oldpath, const char *newpath);
long symlink(const char *target, const char *linkpath);
long link(const char *oldpath, const char *newpath);
long readlink(const char *path, char *buf, unsigned long size);
long stat64(const char *path, struct stat64 *st);
long fstat64(int fd, struct stat64 *st);
long statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *stx);
long getdents64(int fd, void *buf, unsigned long count);
long fcntl64(int fd, unsigned cmd, unsigned long arg);
long fcntl(int fd, unsigned cmd, unsigned long arg);
long flock(int fd, unsigned operation);
long ioctl(int fd, unsigned cmd, unsigned long arg);
long poll(struct pollfd *fds, unsigned long nfds, int timeout_ms);
// The sets are arrays of 32-bit words: descriptor n is bit n % 32 of word n / 32.
long select(int nfds, unsigned long *readfds, unsigned long *writefds, unsigned long *exceptfds,
            struct old_timeval32 *timeout);
long mount(const char *source, const char *target, const char *fstype, unsigned long flags,
           const void *data);
long umount2(const char *target, int flags);
long chdir(const char *path);
long chroot(const char *path);

// mmap takes a byte offset (a multiple of 4096); the result is an address or -4095..-1.
long mmap(void *addr, unsigned long length, int prot, int flags, int fd, long offset);
long munmap(void *addr, unsigned long length);
// Memory advice (ADV_*), residency (one byte per page, bit 0 resident), write-back of shared
// mappings (MS_*), and copies between address spaces.  A vector entry is {base, length}.
struct iovec {
    void *iov_base;
    unsigned long iov_len;
};
long madvise(void *addr, unsigned long length, int advice);
long process_madvise(int pidfd, const struct iovec *vec, unsigned long vlen, int advice, unsigned flags);
long mincore(void *addr, unsigned long length, unsigned char *vec);
long msync(void *addr, unsigned long length, int flags);
long process_vm_readv(int pid, const struct iovec *local, unsigned long liovcnt, const struct iovec *remote,
                      unsigned long riovcnt, unsigned long flags);
long process_vm_writev(int pid, const struct iovec *local, unsigned long liovcnt, const struct iovec *remote,
                       unsigned long riovcnt, unsigned long flags);
// Returns the new break, or the current one when the request could not be met.
long brk(void *addr);
long nanosleep(const struct old_timespec32 *req, struct old_timespec32 *rem);
long reboot(unsigned magic1, unsigned magic2, unsigned cmd, void *arg);
// A handle of the file at path (its record's handle_bytes is the room offered), and a new
// descriptor of the file a handle names.
long name_to_handle_at(int dirfd, const char *path, struct file_handle_record *handle, int *mount_id,
                       int flags);
long open_by_handle_at(int mount_fd, struct file_handle_record *handle, int flags);

// Clocks and timers (the 64-bit time calls), the interval timers and the classic time calls.
long clock_gettime(int clock, struct __kernel_timespec *ts);
long clock_getres(int clock, struct __kernel_timespec *ts);
long clock_nanosleep(int clock, int flags, const struct __kernel_timespec *req, struct __kernel_timespec *rem);
long timer_create(int clock, struct sigevent *event, int *timer_id);
long timer_settime(int timer_id, int flags, const struct __kernel_itimerspec *value, struct __kernel_itimerspec *old);
long timer_gettime(int timer_id, struct __kernel_itimerspec *value);
long timer_getoverrun(int timer_id);
long timer_delete(int timer_id);
long setitimer(int which, const struct old_itimerval32 *value, struct old_itimerval32 *old);
long getitimer(int which, struct old_itimerval32 *value);
long alarm(unsigned seconds);
long time(int *t);
long gettimeofday(struct old_timeval32 *tv, void *tz);
// Signals: the sets are 8 bytes.
long rt_sigaction(int sig, const struct rt_sigaction_rec *act, struct rt_sigaction_rec *old);
long rt_sigprocmask(int how, const struct rt_sigset *set, struct rt_sigset *old);
long rt_sigsuspend(const struct rt_sigset *mask);
long rt_sigtimedwait(const struct rt_sigset *set, struct rt_siginfo *info, const struct __kernel_timespec *timeout);
// epoll and eventfd.  The wait calls fill bytes 0-3 and 8-15 of each record; a negative
// timeout waits without limit.  The signal masks are 8 bytes.
long epoll_create(int size);
long epoll_create1(int flags);
long epoll_ctl(int epfd, int op, int fd, struct epoll_event_record *event);
long epoll_wait(int epfd, struct epoll_event_record *events, int maxevents, int timeout_ms);
long epoll_pwait(int epfd, struct epoll_event_record *events, int maxevents, int timeout_ms,
                 const void *sigmask, unsigned long sigsetsize);
long epoll_pwait2(int epfd, struct epoll_event_record *events, int maxevents,
                  const struct __kernel_timespec *timeout, const void *sigmask,
                  unsigned long sigsetsize);
long eventfd(unsigned count);
long eventfd2(unsigned count, int flags);

// signalfd and timerfd.  The signal mask is 8 bytes (two words, signals 1-32 first); a
// signalfd read returns 128-byte records, a timerfd read one 8-byte count.
long signalfd(int fd, const void *mask, unsigned long masksize);
long signalfd4(int fd, const void *mask, unsigned long masksize, int flags);
long timerfd_create(int clockid, int flags);
long timerfd_settime(int fd, int flags, const struct timerfd_spec_record *new_value,
                     struct timerfd_spec_record *old_value);
long timerfd_gettime(int fd, struct timerfd_spec_record *cur);
long timerfd_settime32(int fd, int flags, const struct timerfd_spec32_record *new_value,
                       struct timerfd_spec32_record *old_value);
long timerfd_gettime32(int fd, struct timerfd_spec32_record *cur);

// Native asynchronous I/O.  The context handle is the ring's address (one word); io_submit
// takes an array of request-record pointers; io_getevents takes a 32-bit time record (seconds,
// nanoseconds; null waits without limit), io_pgetevents a 64-bit one and the signal record.
long io_setup(unsigned nr_events, unsigned long *ctxp);
long io_destroy(unsigned long ctx);
long io_submit(unsigned long ctx, long nr, struct aio_iocb_record **iocbpp);
long io_cancel(unsigned long ctx, struct aio_iocb_record *iocb, struct aio_event_record *result);
long io_getevents(unsigned long ctx, long min_nr, long nr, struct aio_event_record *events,
                  const struct old_timespec32 *timeout);
long io_pgetevents(unsigned long ctx, long min_nr, long nr, struct aio_event_record *events,
                   const struct __kernel_timespec *timeout, const struct aio_sigset_record *sig);

} // extern "C"

// A pointer argument for ioctl and fcntl64, passed as its address.
template <typename T> inline long ioctl(int fd, unsigned cmd, T *arg)
{
    return ioctl(fd, cmd, reinterpret_cast<unsigned long>(arg));
}
template <typename T> inline long fcntl64(int fd, unsigned cmd, T *arg)
{
    return fcntl64(fd, cmd, reinterpret_cast<unsigned long>(arg));
}
template <typename T> inline long fcntl(int fd, unsigned cmd, T *arg)
{
    return fcntl(fd, cmd, reinterpret_cast<unsigned long>(arg));
}
