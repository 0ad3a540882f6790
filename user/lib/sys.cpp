// Typed system-call wrappers: each passes its arguments to the kernel unchanged, in the order and
// register words of this processor's ABI, and returns the kernel's result.
#include <rt/sys.h>

namespace {

// A null pointer becomes the argument 0 on this platform.
inline long word(const void *p)
{
    return reinterpret_cast<long>(p);
}

// A 64-bit value as the two argument words of a register pair, high word first.
inline long high_word(long long v)
{
    // The value is made unsigned before the shift, so no sign bits are smeared in: 0x123456789
    // gives 1 here and 0x23456789 from low_word.
    return static_cast<long>(static_cast<unsigned long long>(v) >> 32);
}
inline long low_word(long long v)
{
    return static_cast<long>(static_cast<unsigned long long>(v) & 0xffffffffu);
}


// The system call itself, inlined with exactly its arguments: the number in r0, the arguments
// in r3-r8, the result in r3, negated when the kernel sets CR0.SO.  The kernel keeps r1, r2 and
// r13-r31; r0, r4-r12, CTR, XER and CR0 come back undefined.
#define SC_CLOBBERS "r9", "r10", "r11", "r12", "ctr", "xer", "cr0", "memory"
// The branch skips the negation when SO is clear. With SO set, an error number 2 in r3 becomes -2,
// so a wrapper's caller sees failure as a negative result and no separate error variable is
// involved.
#define SC_BODY "sc\n\tbns+ 1f\n\tneg 3,3\n1:"

// The overloads differ only in how many arguments they load. Registers without an argument are
// still listed as outputs, because the kernel leaves them undefined and the compiler must not
// expect old values there; a register already bound to an operand may not also stand in the
// clobber list.
inline long sc(long nr)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3");
    register long r4 __asm__("r4"), r5 __asm__("r5"), r6 __asm__("r6"), r7 __asm__("r7"), r8 __asm__("r8");
    // volatile keeps the call even when its result is unused, as in exit. The "memory" clobber
    // makes the compiler finish pending stores before the call and reload afterwards, which
    // matters for buffers the kernel reads or fills through a pointer passed as a plain number.
    __asm__ volatile(SC_BODY : "+r"(r0), "=r"(r3), "=r"(r4), "=r"(r5), "=r"(r6), "=r"(r7), "=r"(r8) : : SC_CLOBBERS);
    return r3;
}
inline long sc(long nr, long a)
{
    register long r0 __asm__("r0") = nr;
    // r3 carries the first argument in and the result out, hence "+r" below. Nothing that could
    // become a function call may come between these assignments and the asm, since a call may
    // overwrite the argument registers.
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4"), r5 __asm__("r5"), r6 __asm__("r6"), r7 __asm__("r7"), r8 __asm__("r8");
    __asm__ volatile(SC_BODY : "+r"(r0), "+r"(r3), "=r"(r4), "=r"(r5), "=r"(r6), "=r"(r7), "=r"(r8) : : SC_CLOBBERS);
    return r3;
}
inline long sc(long nr, long a, long b)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5"), r6 __asm__("r6"), r7 __asm__("r7"), r8 __asm__("r8");
    __asm__ volatile(SC_BODY : "+r"(r0), "+r"(r3), "+r"(r4), "=r"(r5), "=r"(r6), "=r"(r7), "=r"(r8) : : SC_CLOBBERS);
    return r3;
}
inline long sc(long nr, long a, long b, long c)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    register long r6 __asm__("r6"), r7 __asm__("r7"), r8 __asm__("r8");
    __asm__ volatile(SC_BODY : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "=r"(r6), "=r"(r7), "=r"(r8) : : SC_CLOBBERS);
    return r3;
}
inline long sc(long nr, long a, long b, long c, long d)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    register long r6 __asm__("r6") = d;
    register long r7 __asm__("r7"), r8 __asm__("r8");
    __asm__ volatile(SC_BODY : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "=r"(r7), "=r"(r8) : : SC_CLOBBERS);
    return r3;
}
inline long sc(long nr, long a, long b, long c, long d, long e)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    register long r6 __asm__("r6") = d;
    register long r7 __asm__("r7") = e;
    register long r8 __asm__("r8");
    __asm__ volatile(SC_BODY : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "=r"(r8) : : SC_CLOBBERS);
    return r3;
}
// The largest form: r3 to r8 all carry arguments, so no output-only register is left.
inline long sc(long nr, long a, long b, long c, long d, long e, long f)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    register long r6 __asm__("r6") = d;
    register long r7 __asm__("r7") = e;
    register long r8 __asm__("r8") = f;
    __asm__ volatile(SC_BODY : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8) : : SC_CLOBBERS);
    return r3;
}

#undef SC_BODY
#undef SC_CLOBBERS

} // namespace

extern "C" {

// The result is the number of bytes read, which may be less than count, 0 at end of file, or a
// negated error. Nothing is added after the data, so a caller wanting a string leaves room for the
// terminator, as show_sysctl does with sizeof text - 1.
long read(int fd, void *buf, unsigned long count)
{
    return sc(__NR_read, fd, word(buf), count);
}

// A short count is possible here too; the wrapper does not loop to write the rest.
long write(int fd, const void *buf, unsigned long count)
{
    return sc(__NR_write, fd, word(buf), count);
}

// The mode matters only when the flags ask for a file to be created.
long open(const char *path, int flags, unsigned mode)
{
    return sc(__NR_open, word(path), flags, mode);
}

long openat(int dirfd, const char *path, int flags, unsigned mode)
{
    return sc(__NR_openat, dirfd, word(path), flags, mode);
}

long close(int fd)
{
    return sc(__NR_close, fd);
}

// offset and result are single 32-bit words here; positions beyond that range go through _llseek.
long lseek(int fd, long offset, int whence)
{
    return sc(__NR_lseek, fd, offset, whence);
}

// The new position is stored through result, since 64 bits do not fit the returned word; the
// return value only tells success from failure. Offset 0x180000000 is passed as high 1 and low
// 0x80000000.
long _llseek(int fd, unsigned long offset_high, unsigned long offset_low, long long *result,
             unsigned whence)
{
    return sc(__NR_llseek, fd, offset_high, offset_low, word(result), whence);
}

// The position takes the pair r7:r8; r6 is skipped to reach it.
long pread64(int fd, void *buf, unsigned long count, long long pos)
{
    // The six words land as fd in r3, buf in r4, count in r5, the filler 0 in r6, and the position
    // in r7 and r8. Dropping the filler would shift the high word into r6.
    return sc(__NR_ppc_pread64, fd, word(buf), count, 0, high_word(pos), low_word(pos));
}

// Same register layout as pread64: a position of 0x100000000 puts 1 in r7 and 0 in r8.
long pwrite64(int fd, const void *buf, unsigned long count, long long pos)
{
    return sc(__NR_ppc_pwrite64, fd, word(buf), count, 0, high_word(pos), low_word(pos));
}

long dup(int fd)
{
    return sc(__NR_dup, fd);
}

long dup2(int oldfd, int newfd)
{
    return sc(__NR_dup2, oldfd, newfd);
}

long dup3(int oldfd, int newfd, int flags)
{
    return sc(__NR_dup3, oldfd, newfd, flags);
}

// On success fds[0] is the read end and fds[1] the write end.
long pipe2(int fds[2], int flags)
{
    return sc(__NR_pipe2, word(fds), flags);
}

// Returns twice on success: 0 in the child and the child's process id in the parent.
long fork()
{
    return sc(__NR_fork);
}

long clone(unsigned long flags, void *stack, int *parent_tid, unsigned long tls, int *child_tid)
{
    return sc(__NR_clone, flags, word(stack), word(parent_tid), tls, word(child_tid));
}

// Returns only on failure, because success replaces the calling program. Both arrays end with a
// null pointer; __rt_start in the new program walks the environment up to that null.
long execve(const char *path, char *const argv[], char *const envp[])
{
    return sc(__NR_execve, word(path), word(argv), word(envp));
}

long execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags)
{
    return sc(__NR_execveat, dirfd, word(path), word(argv), word(envp), flags);
}

// Ends by system call alone and flushes no output; rt_exit is the path that calls flush_all first.
// The loop repeats the call should it ever come back, so control cannot run on into the caller.
void exit(int status)
{
    for (;;)
        sc(__NR_exit, status);
}

// rt_exit ends here after flushing. As in exit, the loop keeps the function from returning.
void exit_group(int status)
{
    for (;;)
        sc(__NR_exit_group, status);
}

// status and the child's process id come back separately, the first through the pointer and the
// second as the result.
long wait4(int pid, int *status, int options, struct rusage *usage)
{
    return sc(__NR_wait4, pid, word(status), options, word(usage));
}

long pidfd_open(int pid, unsigned flags) { return sc(__NR_pidfd_open, pid, flags); }

long pidfd_getfd(int pidfd, int targetfd, unsigned flags)
{
    return sc(__NR_pidfd_getfd, pidfd, targetfd, flags);
}

long getpid()
{
    return sc(__NR_getpid);
}

long getppid()
{
    return sc(__NR_getppid);
}

long kill(int pid, int sig)
{
    return sc(__NR_kill, pid, sig);
}

long mkdir(const char *path, unsigned mode)
{
    return sc(__NR_mkdir, word(path), mode);
}

long mknod(const char *path, unsigned mode, unsigned dev)
{
    return sc(__NR_mknod, word(path), mode, dev);
}

long unlink(const char *path)
{
    return sc(__NR_unlink, word(path));
}

long rmdir(const char *path)
{
    return sc(__NR_rmdir, word(path));
}

long rename(const char *oldpath, const char *newpath)
{
    return sc(__NR_rename, word(oldpath), word(newpath));
}

long symlink(const char *target, const char *linkpath)
{
    return sc(__NR_symlink, word(target), word(linkpath));
}

long link(const char *oldpath, const char *newpath)
{
    return sc(__NR_link, word(oldpath), word(newpath));
}

// The kernel adds no terminator, so the result is the only record of the text's length.
long readlink(const char *path, char *buf, unsigned long size)
{
    return sc(__NR_readlink, word(path), word(buf), size);
}

long stat64(const char *path, struct stat64 *st)
{
    return sc(__NR_stat64, word(path), word(st));
}

long fstat64(int fd, struct stat64 *st)
{
    return sc(__NR_fstat64, fd, word(st));
}

long statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *stx)
{
    return sc(__NR_statx, dirfd, word(path), flags, mask, word(stx));
}

// One call may fill the buffer with several records of varying length; the result is the bytes
// used, and 0 means the directory is exhausted.
long getdents64(int fd, void *buf, unsigned long count)
{
    return sc(__NR_getdents64, fd, word(buf), count);
}

// arg is an untyped word: depending on cmd it is a number or an address the caller has already
// converted.
long fcntl64(int fd, unsigned cmd, unsigned long arg)
{
    return sc(__NR_fcntl64, fd, cmd, arg);
}

long fcntl(int fd, unsigned cmd, unsigned long arg)
{
    return sc(__NR_fcntl, fd, cmd, arg);
}

long flock(int fd, unsigned operation)
{
    return sc(__NR_flock, fd, operation);
}

long ioctl(int fd, unsigned cmd, unsigned long arg)
{
    return sc(__NR_ioctl, fd, cmd, arg);
}

long poll(struct pollfd *fds, unsigned long nfds, int timeout_ms)
{
    return sc(__NR_poll, word(fds), nfds, timeout_ms);
}

// The sets are passed as arrays of words and are overwritten with the ready descriptors, so a
// caller that loops must fill them again each time.
long select(int nfds, unsigned long *readfds, unsigned long *writefds, unsigned long *exceptfds,
            struct old_timeval32 *timeout)
{
    return sc(__NR_select, nfds, word(readfds), word(writefds), word(exceptfds), word(timeout));
}

long mount(const char *source, const char *target, const char *fstype, unsigned long flags,
           const void *data)
{
    return sc(__NR_mount, word(source), word(target), word(fstype), flags, word(data));
}

// umount with flags is the call named "umount"; the one-argument form is "oldumount".
long umount2(const char *target, int flags)
{
    return sc(__NR_umount, word(target), flags);
}

long chdir(const char *path)
{
    return sc(__NR_chdir, word(path));
}

long chroot(const char *path)
{
    return sc(__NR_chroot, word(path));
}

// The result is the mapped address as a signed number. An address of 0x80000000 or more would also
// read as negative, so a plain test for below zero does not by itself separate addresses from
// negated errors.
long mmap(void *addr, unsigned long length, int prot, int flags, int fd, long offset)
{
    return sc(__NR_mmap, word(addr), length, prot, flags, fd, offset);
}

long munmap(void *addr, unsigned long length)
{
    return sc(__NR_munmap, word(addr), length);
}

long madvise(void *addr, unsigned long length, int advice)
{
    return sc(__NR_madvise, word(addr), length, advice);
}

long process_madvise(int pidfd, const struct iovec *vec, unsigned long vlen, int advice, unsigned flags)
{
    return sc(__NR_process_madvise, pidfd, word(vec), vlen, advice, flags);
}

long mincore(void *addr, unsigned long length, unsigned char *vec)
{
    return sc(__NR_mincore, word(addr), length, word(vec));
}

long msync(void *addr, unsigned long length, int flags)
{
    return sc(__NR_msync, word(addr), length, flags);
}

// Data moves from the remote ranges into the local ones; each count belongs to the array just
// before it. All six argument registers are in use.
long process_vm_readv(int pid, const struct iovec *local, unsigned long liovcnt, const struct iovec *remote,
                      unsigned long riovcnt, unsigned long flags)
{
    return sc(__NR_process_vm_readv, pid, word(local), liovcnt, word(remote), riovcnt, flags);
}

// The argument order matches process_vm_readv, local first, although the data now flows from local
// to remote.
long process_vm_writev(int pid, const struct iovec *local, unsigned long liovcnt, const struct iovec *remote,
                       unsigned long riovcnt, unsigned long flags)
{
    return sc(__NR_process_vm_writev, pid, word(local), liovcnt, word(remote), riovcnt, flags);
}

long brk(void *addr)
{
    return sc(__NR_brk, word(addr));
}

// Uses the 32-bit time layout, unlike clock_nanosleep below, so the two structures are not
// interchangeable.
long nanosleep(const struct old_timespec32 *req, struct old_timespec32 *rem)
{
    return sc(__NR_nanosleep_time32, word(req), word(rem));
}

// Does not flush buffered output itself; rt_power_off calls flush_all before coming here and
// supplies both magic values.
long reboot(unsigned magic1, unsigned magic2, unsigned cmd, void *arg)
{
    return sc(__NR_reboot, magic1, magic2, cmd, word(arg));
}

long clock_gettime(int clock, struct __kernel_timespec *ts)
{
    return sc(__NR_clock_gettime, clock, word(ts));
}

long clock_getres(int clock, struct __kernel_timespec *ts)
{
    return sc(__NR_clock_getres, clock, word(ts));
}

long clock_nanosleep(int clock, int flags, const struct __kernel_timespec *req, struct __kernel_timespec *rem)
{
    return sc(__NR_clock_nanosleep, clock, flags, word(req), word(rem));
}

// The new timer's number is stored through timer_id; the other timer calls take that number, not
// the pointer.
long timer_create(int clock, struct sigevent *event, int *timer_id)
{
    return sc(__NR_timer_create, clock, word(event), word(timer_id));
}

long timer_settime(int timer_id, int flags, const struct __kernel_itimerspec *value, struct __kernel_itimerspec *old)
{
    return sc(__NR_timer_settime, timer_id, flags, word(value), word(old));
}

long timer_gettime(int timer_id, struct __kernel_itimerspec *value)
{
    return sc(__NR_timer_gettime, timer_id, word(value));
}

long timer_getoverrun(int timer_id)
{
    return sc(__NR_timer_getoverrun, timer_id);
}

long timer_delete(int timer_id)
{
    return sc(__NR_timer_delete, timer_id);
}

long setitimer(int which, const struct old_itimerval32 *value, struct old_itimerval32 *old)
{
    return sc(__NR_setitimer, which, word(value), word(old));
}

long getitimer(int which, struct old_itimerval32 *value)
{
    return sc(__NR_getitimer, which, word(value));
}

long alarm(unsigned seconds)
{
    return sc(__NR_alarm, long(seconds));
}

// Calls the 32-bit variant, which is why t points to an int.
long time(int *t)
{
    return sc(__NR_time32, word(t));
}

long gettimeofday(struct old_timeval32 *tv, void *tz)
{
    return sc(__NR_gettimeofday, word(tv), word(tz));
}

// A constant 8 is added as the fourth word, which callers neither see nor choose. The three signal
// calls that follow append the same constant.
long rt_sigaction(int sig, const struct rt_sigaction_rec *act, struct rt_sigaction_rec *old)
{
    return sc(__NR_rt_sigaction, sig, word(act), word(old), 8);
}

long rt_sigprocmask(int how, const struct rt_sigset *set, struct rt_sigset *old)
{
    return sc(__NR_rt_sigprocmask, how, word(set), word(old), 8);
}

long rt_sigsuspend(const struct rt_sigset *mask)
{
    return sc(__NR_rt_sigsuspend, word(mask), 8);
}

long rt_sigtimedwait(const struct rt_sigset *set, struct rt_siginfo *info, const struct __kernel_timespec *timeout)
{
    return sc(__NR_rt_sigtimedwait, word(set), word(info), word(timeout), 8);
}

long epoll_create(int size)
{
    return sc(__NR_epoll_create, size);
}

long epoll_create1(int flags)
{
    return sc(__NR_epoll_create1, flags);
}

long epoll_ctl(int epfd, int op, int fd, struct epoll_event_record *event)
{
    return sc(__NR_epoll_ctl, epfd, op, fd, word(event));
}

// The timeout is a count of milliseconds in a plain word; epoll_pwait2 takes a pointer to a time
// structure instead.
long epoll_wait(int epfd, struct epoll_event_record *events, int maxevents, int timeout_ms)
{
    return sc(__NR_epoll_wait, epfd, word(events), maxevents, timeout_ms);
}

// Unlike the rt_sig wrappers, this one leaves the set's size to the caller. Six arguments fill r3
// to r8.
long epoll_pwait(int epfd, struct epoll_event_record *events, int maxevents, int timeout_ms,
                 const void *sigmask, unsigned long sigsetsize)
{
    return sc(__NR_epoll_pwait, epfd, word(events), maxevents, timeout_ms, word(sigmask),
                   sigsetsize);
}

long epoll_pwait2(int epfd, struct epoll_event_record *events, int maxevents,
                  const struct __kernel_timespec *timeout, const void *sigmask,
                  unsigned long sigsetsize)
{
    return sc(__NR_epoll_pwait2, epfd, word(events), maxevents, word(timeout), word(sigmask),
                   sigsetsize);
}

long eventfd(unsigned count)
{
    return sc(__NR_eventfd, count);
}

// Reading the descriptor yields an 8-byte counter, so the buffer must hold 8 bytes; the aio test
// reads 3 after three completions.
long eventfd2(unsigned count, int flags)
{
    return sc(__NR_eventfd2, count, flags);
}

long name_to_handle_at(int dirfd, const char *path, struct file_handle_record *handle, int *mount_id,
                       int flags)
{
    return sc(__NR_name_to_handle_at, dirfd, word(path), word(handle), word(mount_id), flags);
}

long open_by_handle_at(int mount_fd, struct file_handle_record *handle, int flags)
{
    return sc(__NR_open_by_handle_at, mount_fd, word(handle), flags);
}

long signalfd(int fd, const void *mask, unsigned long masksize)
{
    return sc(__NR_signalfd, fd, word(mask), masksize);
}

long signalfd4(int fd, const void *mask, unsigned long masksize, int flags)
{
    return sc(__NR_signalfd4, fd, word(mask), masksize, flags);
}

long timerfd_create(int clockid, int flags)
{
    return sc(__NR_timerfd_create, clockid, flags);
}

// new_value and old_value use a different record type from timerfd_settime32, and each record must
// go with its own call number.
long timerfd_settime(int fd, int flags, const struct timerfd_spec_record *new_value,
                     struct timerfd_spec_record *old_value)
{
    return sc(__NR_timerfd_settime, fd, flags, word(new_value), word(old_value));
}

long timerfd_gettime(int fd, struct timerfd_spec_record *cur)
{
    return sc(__NR_timerfd_gettime, fd, word(cur));
}

long timerfd_settime32(int fd, int flags, const struct timerfd_spec32_record *new_value,
                       struct timerfd_spec32_record *old_value)
{
    return sc(__NR_timerfd_settime32, fd, flags, word(new_value), word(old_value));
}

long timerfd_gettime32(int fd, struct timerfd_spec32_record *cur)
{
    return sc(__NR_timerfd_gettime32, fd, word(cur));
}


// The handle is stored through ctxp, and callers set it to 0 beforehand. The aio test then uses
// the handle as the address of the mapped ring header.
long io_setup(unsigned nr_events, unsigned long *ctxp)
{
    return sc(__NR_io_setup, nr_events, word(ctxp));
}

// The handle is passed by value, so the caller's copy keeps its old number and must not be used
// afterwards.
long io_destroy(unsigned long ctx)
{
    return sc(__NR_io_destroy, long(ctx));
}

// iocbpp is an array of nr pointers to requests, not an array of requests. The result is the
// number accepted: the aio test expects 2 for its read and poll.
long io_submit(unsigned long ctx, long nr, struct aio_iocb_record **iocbpp)
{
    return sc(__NR_io_submit, long(ctx), nr, word(iocbpp));
}

long io_cancel(unsigned long ctx, struct aio_iocb_record *iocb, struct aio_event_record *result)
{
    return sc(__NR_io_cancel, long(ctx), word(iocb), word(result));
}

// Waits for at least min_nr events and stores at most nr. A null timeout sets no time limit, while
// one of zero returns at once. The time structure is the 32-bit one.
long io_getevents(unsigned long ctx, long min_nr, long nr, struct aio_event_record *events,
                  const struct old_timespec32 *timeout)
{
    return sc(__NR_io_getevents_time32, long(ctx), min_nr, nr, word(events), word(timeout));
}

// Differs from io_getevents in taking the __kernel_timespec layout and, as sixth argument, a
// signal-set record.
long io_pgetevents(unsigned long ctx, long min_nr, long nr, struct aio_event_record *events,
                   const struct __kernel_timespec *timeout, const struct aio_sigset_record *sig)
{
    return sc(__NR_io_pgetevents, long(ctx), min_nr, nr, word(events), word(timeout), word(sig));
}

} // extern "C"
