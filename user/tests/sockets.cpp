// Sockets as user space sees them for families nothing registered: socket()
// of an unknown family refused after one module request (this program is also the image's
// /sbin/modprobe and reports the request), bad types and flags, the socketcall multiplexer,
// the socket calls on descriptors that are no sockets, SO_ZEROCOPY refused on a local stream
// socket for any value and its empty error queue, and /proc/net/protocols holding its
// header and the local family's two protocols in the initial namespace and in one made by
// unshare.  It runs as /init and then
// powers the console off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/wait.h>

#include "module_loader.h"

namespace {

constexpr const char *PROC = "/tmp/sockets-proc";
constexpr long NEWNET = 0x40000000;

// The header the protocols file starts with, built here from its format and words.
void expected_header(char *buf, unsigned long size)
{
    snprintf(buf, size, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
             "press", "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re bi br ha uh gp em\n");
}

long read_file(const char *path, char *buf, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long n = read(int(fd), buf + total, size - 1 - total);
        if (n <= 0)
            break;
        total += n;
    }
    close(int(fd));
    buf[total] = '\0';
    return total;
}

// The protocols file of the reader's namespace: the header, then the packet family's line
// (registered last, listed first), the two protocols of the local family, stream first, and
// the netlink family's line.
bool protocols_lists_families(const char *who)
{
    char path[96], text[4096], want[256];
    snprintf(path, sizeof path, "%s/self/net/protocols", PROC);
    long n = read_file(path, text, sizeof text);
    expected_header(want, sizeof want);
    printf("sockets: %s /proc/net/protocols (%ld bytes):\n%s", who, n, text);
    unsigned long hl = strlen(want);
    if (n <= 0 || strncmp(text, want, hl) != 0)
        return false;
    return strncmp(text + hl, "PACKET ", 7) == 0 && strstr(text + hl, "\nUNIX-STREAM ") != nullptr &&
           strstr(text + hl, "\nUNIX ") != nullptr && strstr(text + hl, "\nNETLINK ") != nullptr;
}

long sc(long call, const unsigned *args) { return syscall(__NR_socketcall, call, long(args)); }

} // namespace

int main(int argc, char **argv, char **)
{
    if (started_as_module_loader(argc, argv, "sockets"))
        return 1;

    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);

    long r = syscall(__NR_socket, 46, SOCK_STREAM, 0);
    printf("sockets: socket(46, 1, 0) = %ld\n", r);
    CHECK_EQ(r, long(-EAFNOSUPPORT));
    r = syscall(__NR_socket, 40, SOCK_STREAM, 0);
    printf("sockets: socket(40, 1, 0) = %ld\n", r);
    CHECK_EQ(r, long(-EAFNOSUPPORT));
    r = syscall(__NR_socket, AF_UNIX, 11, 0);
    printf("sockets: socket(1, 11, 0) = %ld\n", r);
    CHECK_EQ(r, long(-EINVAL));
    r = syscall(__NR_socket, AF_UNIX, SOCK_STREAM | 0x100, 0);
    printf("sockets: socket(1, SOCK_STREAM | 0x100, 0) = %ld\n", r);
    CHECK_EQ(r, long(-EINVAL));

    const unsigned args[6] = {46, SOCK_STREAM, 0, 0, 0, 0};
    long r0 = sc(0, args), r21 = sc(21, args), r1 = sc(SYS_SOCKET, args);
    long rfault = syscall(__NR_socketcall, SYS_SOCKET, 0x10);
    printf("sockets: socketcall(0) = %ld, socketcall(21) = %ld, socketcall(1, {46, 1, 0}) = %ld, unmapped "
           "arguments = %ld\n",
           r0, r21, r1, rfault);
    CHECK_EQ(r0, long(-EINVAL));
    CHECK_EQ(r21, long(-EINVAL));
    CHECK_EQ(r1, long(-EAFNOSUPPORT));
    CHECK_EQ(rfault, long(-EFAULT));

    int fds[2];
    CHECK_EQ(pipe2(fds, 0), 0l);
    struct {
        const char *name;
        long nr;
    } calls[] = {{"accept", __NR_accept}, {"bind", __NR_bind}, {"getsockopt", __NR_getsockopt},
                 {"sendmsg", __NR_sendmsg}};
    char addr[16] = {};
    int len = 16;
    user_msghdr mh = {};
    for (auto &c : calls) {
        long a1 = c.nr == __NR_sendmsg ? long(&mh) : long(addr);
        long a2 = c.nr == __NR_bind ? 16 : c.nr == __NR_sendmsg ? 0 : long(&len);
        long on_pipe = c.nr == __NR_getsockopt ? syscall(c.nr, fds[0], SOL_SOCKET, SO_TYPE, long(addr), long(&len))
                                               : syscall(c.nr, fds[0], a1, a2);
        long on_99 = c.nr == __NR_getsockopt ? syscall(c.nr, 99, SOL_SOCKET, SO_TYPE, long(addr), long(&len))
                                             : syscall(c.nr, 99, a1, a2);
        printf("sockets: %s on a pipe = %ld, on descriptor 99 = %ld\n", c.name, on_pipe, on_99);
        CHECK_EQ(on_pipe, long(-ENOTSOCK));
        CHECK_EQ(on_99, long(-EBADF));
    }
    close(fds[0]);
    close(fds[1]);

    // Zero-copy sending: the local family offers none, and that is checked before the value;
    // the error queue of a new socket is empty.
    int sv[2] = {-1, -1};
    CHECK_EQ(syscall(__NR_socketpair, AF_UNIX, SOCK_STREAM, 0, long(sv)), 0l);
    int one = 1, two = 2;
    long zc1 = syscall(__NR_setsockopt, sv[0], SOL_SOCKET, SO_ZEROCOPY, long(&one), long(sizeof one));
    long zc2 = syscall(__NR_setsockopt, sv[0], SOL_SOCKET, SO_ZEROCOPY, long(&two), long(sizeof two));
    char byte = 0;
    struct {
        void *base;
        unsigned long len;
    } iov = {&byte, 1};
    user_msghdr rm = {};
    rm.msg_iov = &iov;
    rm.msg_iovlen = 1;
    long errq = syscall(__NR_recvmsg, sv[0], long(&rm), MSG_ERRQUEUE | MSG_DONTWAIT);
    printf("sockets: SO_ZEROCOPY on a local stream socket: value 1 = %ld, value 2 = %ld; MSG_ERRQUEUE read = %ld\n",
           zc1, zc2, errq);
    CHECK_EQ(zc1, long(-EOPNOTSUPP));
    CHECK_EQ(zc2, long(-EOPNOTSUPP));
    CHECK_EQ(errq, long(-EAGAIN));
    close(sv[0]);
    close(sv[1]);

    CHECK(protocols_lists_families("initial"));

    long child = fork();
    if (child == 0) {
        long u = syscall(__NR_unshare, NEWNET);
        printf("sockets: child unshare(CLONE_NEWNET) = %ld\n", u);
        CHECK_EQ(u, 0l);
        CHECK(protocols_lists_families("unshared"));
        exit(check_summary("sockets child"));
    }
    CHECK(child > 0);
    int status = 0;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    printf("sockets: child exit status %d\n", (status >> 8) & 0xff);
    CHECK_EQ(status, 0);

    CHECK_EQ(umount2(PROC, 0), 0l);
    int result = check_summary("sockets");
    if (getpid() == 1)
        rt_power_off();
    return result;
}
