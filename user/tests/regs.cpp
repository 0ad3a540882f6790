// Every wrapper that returns keeps r1, r2 and r13-r31: each is called from an assembly harness
// that fills those registers with distinct patterns and reports the ones that changed.  The
// calls that make a child (fork, vfork, clone) check the child too: it exits with status 0 only
// when its registers came back intact.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/sys.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/signal.h>
#include <uapi/vorel/wait.h>

// Runs a table of system-call wrappers, one row at a time, through an assembly harness and checks
// two things for each: that no preserved register changed and that the result is of the kind its
// row expects. Arguments travel as plain words, so one loop serves wrappers of every signature.
// Most rows use a bad descriptor or a missing path, so the call returns at once and leaves nothing
// behind. The rows run in table order, and some depend on it: the pipe is written before it is
// read, and children are reaped before the wait4 row.
extern "C" unsigned long call_checked(const void *fn, const long args[6], long *result,
                                      int child_exits);

namespace {

// How strictly a result is judged. With any, only the registers count: mmap, for one, may return
// an address such as 0xb0000000, which is negative as a 32-bit long.
enum expect { any, exact, nonnegative, child_pid };

// One row of the table. Arguments a row leaves out are zero, by aggregate initialisation.
struct call {
    const char *name;
    const void *fn;
    long args[6];
    expect kind;
    // Compared only when kind is exact; the other kinds ignore it.
    long want;
};

// Drops the function's type, so that wrappers with different signatures fit in one table.
template <typename F> const void *fn_address(F *f)
{
    return reinterpret_cast<const void *>(f);
}

char buf[64];
// Long enough for the kernel's user copy to move it in its longest units (64-byte string moves).
char big[1024];
int fds[2], big_fds[2];
long long llseek_result;
struct stat64 st;
struct statx stx;
struct pollfd no_fds[1];
// A zero timeout makes select return 0 at once; a null pointer there would wait for ever.
struct old_timeval32 zero_tv;
struct old_timespec32 short_sleep = {0, 1000};
int wait_status;
// The parent directory is missing too, so even calls that create a name, such as mkdir and
// symlink, fail with -ENOENT and make nothing.
const char missing[] = "/nonexistent/vorel-regs-test";
char *const empty_argv[] = {nullptr};

long w(const void *p)
{
    return reinterpret_cast<long>(p);
}

} // namespace

int main(int, char **, char **)
{
    // A pointer of exact type selects one signature, which fn_address needs to deduce its template
    // parameter.
    long (*ioctl_word)(int, unsigned, unsigned long) = ioctl;
    long (*fcntl64_word)(int, unsigned, unsigned long) = fcntl64;
    // Must come before the table, which copies the descriptor numbers out of big_fds when it is
    // initialised.
    CHECK_EQ(pipe2(big_fds, 0), 0);
    for (unsigned i = 0; i < sizeof(big); i++)
        big[i] = char(i * 7 + 1);
    // A 64-bit argument takes two words, high half first: 1, 5 is the offset 0x100000005. In the
    // pread64 and pwrite64 rows the 0 before it is filler, as such a pair must start in an odd
    // register (r7 here).
    const call calls[] = {
        {"read", fn_address(read), {-1, w(buf), 1}, exact, -EBADF},
        {"write", fn_address(write), {-1, w(buf), 1}, exact, -EBADF},
        // 1 KiB into a pipe and back: long copies from and to user memory.
        {"write", fn_address(write), {big_fds[1], w(big), sizeof(big)}, exact, long(sizeof(big))},
        {"read", fn_address(read), {big_fds[0], w(big), sizeof(big)}, exact, long(sizeof(big))},
        {"open", fn_address(open), {w(missing), O_RDONLY}, exact, -ENOENT},
        {"openat", fn_address(openat), {AT_FDCWD, w(missing), O_RDONLY}, exact, -ENOENT},
        {"close", fn_address(close), {-1}, exact, -EBADF},
        {"lseek", fn_address(lseek), {-1, 0, SEEK_SET}, exact, -EBADF},
        {"_llseek", fn_address(_llseek), {-1, 1, 5, w(&llseek_result), SEEK_SET}, exact, -EBADF},
        {"pread64", fn_address(pread64), {-1, w(buf), 1, 0, 1, 5}, exact, -EBADF},
        {"pwrite64", fn_address(pwrite64), {-1, w(buf), 1, 0, 1, 5}, exact, -EBADF},
        {"dup", fn_address(dup), {-1}, exact, -EBADF},
        {"dup2", fn_address(dup2), {1, 1}, exact, 1},
        {"dup3", fn_address(dup3), {-1, 1, 0}, exact, -EBADF},
        {"pipe2", fn_address(pipe2), {w(fds), 0}, exact, 0},
        {"fork", fn_address(fork), {}, child_pid, 0},
        {"vfork", fn_address(vfork), {}, child_pid, 0},
        {"clone", fn_address(clone), {SIGCHLD, 0, 0, 0, 0}, child_pid, 0},
        {"execve", fn_address(execve), {w(missing), w(empty_argv), w(empty_argv)}, exact, -ENOENT},
        // qemu-ppc refuses execveat, and ioctl commands it does not know, with -ENOSYS itself.
        {"execveat", fn_address(execveat), {AT_FDCWD, w(missing), w(empty_argv), w(empty_argv), 0},
         any, 0},
        {"wait4", fn_address(wait4), {-1, w(&wait_status), WNOHANG, 0}, exact, -ECHILD},
        {"getpid", fn_address(getpid), {}, nonnegative, 0},
        {"getppid", fn_address(getppid), {}, nonnegative, 0},
        {"kill", fn_address(kill), {0, 0}, exact, 0},
        {"mkdir", fn_address(mkdir), {w(missing), 0755}, exact, -ENOENT},
        {"mknod", fn_address(mknod), {w(missing), S_IFIFO | 0644, 0}, exact, -ENOENT},
        {"unlink", fn_address(unlink), {w(missing)}, exact, -ENOENT},
        {"rmdir", fn_address(rmdir), {w(missing)}, exact, -ENOENT},
        {"rename", fn_address(rename), {w(missing), w(missing)}, exact, -ENOENT},
        {"symlink", fn_address(symlink), {w("target"), w(missing)}, exact, -ENOENT},
        {"link", fn_address(link), {w(missing), w(missing)}, exact, -ENOENT},
        {"readlink", fn_address(readlink), {w(missing), w(buf), sizeof(buf)}, exact, -ENOENT},
        {"stat64", fn_address(stat64), {w(missing), w(&st)}, exact, -ENOENT},
        {"fstat64", fn_address(fstat64), {-1, w(&st)}, exact, -EBADF},
        {"statx", fn_address(statx), {AT_FDCWD, w(missing), 0, STATX_BASIC_STATS, w(&stx)}, exact,
         -ENOENT},
        {"getdents64", fn_address(getdents64), {-1, w(buf), sizeof(buf)}, exact, -EBADF},
        {"fcntl64", fn_address(fcntl64_word), {-1, F_GETFD, 0}, exact, -EBADF},
        {"ioctl", fn_address(ioctl_word), {-1, 0, 0}, any, 0},
        {"poll", fn_address(poll), {w(no_fds), 0, 0}, exact, 0},
        {"select", fn_address(select), {0, 0, 0, 0, w(&zero_tv)}, exact, 0},
        {"mount", fn_address(mount), {w("none"), w(missing), w("tmpfs"), 0, 0}, any, 0},
        {"umount2", fn_address(umount2), {w(missing), 0}, any, 0},
        {"chdir", fn_address(chdir), {w(".")}, exact, 0},
        {"chroot", fn_address(chroot), {w(missing)}, any, 0},
        {"mmap", fn_address(mmap), {0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0},
         any, 0},
        {"munmap", fn_address(munmap), {0, 0}, exact, -EINVAL},
        {"brk", fn_address(brk), {0}, nonnegative, 0},
        {"nanosleep", fn_address(nanosleep), {w(&short_sleep), 0}, exact, 0},
        // A bad magic number: refused before anything else is looked at.
        {"reboot", fn_address(reboot), {0, 0, 0, 0}, any, 0},
    };
    for (auto &c : calls) {
        check_case("%s", c.name);
        long result = 0;
        // The last argument is true for the rows that make a child, which has to exit inside the
        // harness: returning here, it would run the rest of the table a second time.
        unsigned long changed = call_checked(c.fn, c.args, &result, c.kind == child_pid);
        CHECK_EQ(changed, 0ul);
        switch (c.kind) {
        case exact:
            CHECK_EQ(result, c.want);
            break;
        case nonnegative:
            CHECK(result >= 0);
            break;
        case child_pid: {
            CHECK(result > 0);
            int status = -1;
            // Waits for this very child and reaps it; one left over would keep the later wait4 row
            // from getting -ECHILD.
            CHECK_EQ(wait4(result, &status, 0, nullptr), result);
            CHECK_EQ(status, 0); // the child's registers were intact
            break;
        }
        case any:
            break;
        }
    }
    check_case(nullptr);
    // The pipe2 row checks only the return value. Both numbers start as 0, so this shows that the
    // call stored new descriptors, above the standard three.
    CHECK(fds[0] > 2 && fds[1] > 2);
    return check_summary("regs");
}
