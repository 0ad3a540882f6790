// Local (Unix-domain) sockets from user space, as /init: a socket pair carries a ping-pong and
// a checksummed 64 KiB transfer between two processes; descriptors and credentials travel as
// control messages; automatic, abstract and path names with the socket node, the refusals of
// bind and connect, /proc/net/unix, the datagram queue limit, the collector freeing a socket
// sent over itself, the network-namespace rule for abstract names, socket-level options read
// through a local socket, and stream bytes spliced into a pipe.  It powers the console off at the end.
// With "bench N" or "bulk N" it is the benchmark instead: N round trips of one byte, or N
// transfers of 64 KiB in 4 KiB writes, between two processes over a socket pair, for a warm-up
// and then N and 4N rounds, each loop counted in the program (bench_count.h).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/un.h>
#include <uapi/vorel/wait.h>

#include "bench_count.h"

namespace {

constexpr const char *PROC = "/tmp/unix-proc";
constexpr long NEWNET = 0x40000000;
constexpr unsigned SPLICE_F_NONBLOCK = 0x2;

long sys_socket(int family, int type, int proto) { return syscall(__NR_socket, family, type, proto); }
long sys_socketpair(int type, int sv[2]) { return syscall(__NR_socketpair, AF_UNIX, type, 0, long(sv)); }
long sys_bind(int fd, const void *addr, int len) { return syscall(__NR_bind, fd, long(addr), len); }
long sys_connect(int fd, const void *addr, int len) { return syscall(__NR_connect, fd, long(addr), len); }
long sys_listen(int fd, int backlog) { return syscall(__NR_listen, fd, backlog); }
long sys_accept(int fd) { return syscall(__NR_accept4, fd, 0, 0, 0); }
long sys_getsockname(int fd, void *addr, int *len) { return syscall(__NR_getsockname, fd, long(addr), long(len)); }
long sys_sendmsg(int fd, const user_msghdr *m, int flags) { return syscall(__NR_sendmsg, fd, long(m), flags); }
long sys_recvmsg(int fd, user_msghdr *m, int flags) { return syscall(__NR_recvmsg, fd, long(m), flags); }
long sys_sendto(int fd, const void *buf, unsigned long len, int flags, const void *addr, int alen)
{
    return syscall(__NR_sendto, fd, long(buf), long(len), flags, long(addr), alen);
}
long sys_setsockopt(int fd, int level, int name, const void *val, int len)
{
    return syscall(__NR_setsockopt, fd, level, name, long(val), len);
}
long sys_getsockopt(int fd, int level, int name, void *val, int *len)
{
    return syscall(__NR_getsockopt, fd, level, name, long(val), long(len));
}

int addr_of(sockaddr_un *a, const char *name, int namelen)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, name, unsigned(namelen));
    return 2 + namelen;
}

bool read_full(int fd, void *buf, unsigned long len)
{
    auto *p = static_cast<char *>(buf);
    while (len) {
        long n = read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= unsigned(n);
    }
    return true;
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

// The /proc/net/unix line of an inode, or NULL.
const char *proc_line_of_inode(const char *text, unsigned long ino)
{
    char want[32];
    snprintf(want, sizeof want, " %5lu", ino);
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        unsigned long len = end ? unsigned(end - line) : strlen(line);
        // The inode is the seventh field: after "Num: RefCount Protocol Flags Type St".
        const char *p = line;
        int fields = 0;
        while (p < line + len && fields < 6) {
            while (p < line + len && *p != ' ')
                p++;
            while (p < line + len && *p == ' ')
                p++;
            fields++;
        }
        unsigned long v = 0;
        bool digits = false;
        while (p < line + len && *p >= '0' && *p <= '9') {
            v = v * 10 + unsigned(*p++ - '0');
            digits = true;
        }
        if (digits && v == ino)
            return line;
        if (!end)
            break;
        line = end + 1;
    }
    (void)want;
    return nullptr;
}

unsigned long inode_of(int fd)
{
    struct stat64 st;
    return fstat64(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

// Sends one byte with an SCM_RIGHTS message of n descriptors (all fd).
long send_fds(int sock, int fd, int n)
{
    static char ctl[CMSG_SPACE(sizeof(int) * 256)];
    char byte = 'x';
    iovec iov = {&byte, 1};
    auto *c = reinterpret_cast<cmsghdr *>(ctl);
    c->cmsg_len = unsigned(CMSG_LEN(sizeof(int) * unsigned(n)));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    int *fds = reinterpret_cast<int *>(CMSG_DATA(c));
    for (int i = 0; i < n; i++)
        fds[i] = fd;
    user_msghdr m = {nullptr, 0, &iov, 1, ctl, unsigned(CMSG_SPACE(sizeof(int) * unsigned(n))), 0};
    return sys_sendmsg(sock, &m, 0);
}

// Receives one byte and its descriptors into fds (at most max): the count, or a negative error.
long recv_fds(int sock, int *fds, int max, unsigned *flags = nullptr)
{
    static char ctl[CMSG_SPACE(sizeof(int) * 256)];
    char byte = 0;
    iovec iov = {&byte, 1};
    user_msghdr m = {nullptr, 0, &iov, 1, ctl, unsigned(CMSG_SPACE(sizeof(int) * unsigned(max))), 0};
    long r = sys_recvmsg(sock, &m, 0);
    if (flags)
        *flags = m.msg_flags;
    if (r < 0)
        return r;
    auto *c = reinterpret_cast<cmsghdr *>(ctl);
    if (m.msg_controllen < sizeof(cmsghdr) || c->cmsg_type != SCM_RIGHTS)
        return 0;
    int n = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    memcpy(fds, CMSG_DATA(c), sizeof(int) * unsigned(n));
    return n;
}

unsigned checksum(const unsigned char *p, unsigned long n, unsigned sum)
{
    for (unsigned long i = 0; i < n; i++)
        sum = sum * 31 + p[i];
    return sum;
}

unsigned char bulk_buf[65536];

void stream_pair_checks()
{
    int sv[2];
    CHECK_EQ(sys_socketpair(SOCK_STREAM, sv), 0l);
    long child = fork();
    if (child == 0) {
        close(sv[0]);
        char c;
        for (int i = 0; i < 100; i++) {
            if (read(sv[1], &c, 1) != 1)
                exit(1);
            c++;
            if (write(sv[1], &c, 1) != 1)
                exit(2);
        }
        // 64 KiB in 4 KiB writes.
        for (unsigned i = 0; i < sizeof bulk_buf; i++)
            bulk_buf[i] = (unsigned char)(i * 7 + (i >> 8));
        for (unsigned off = 0; off < sizeof bulk_buf; off += 4096)
            if (write(sv[1], bulk_buf + off, 4096) != 4096)
                exit(3);
        exit(0);
    }
    close(sv[1]);
    bool pingpong = true;
    for (int i = 0; i < 100; i++) {
        char c = char(i), r = 0;
        pingpong &= write(sv[0], &c, 1) == 1 && read(sv[0], &r, 1) == 1 && r == char(i + 1);
    }
    CHECK(pingpong);
    unsigned want = 0;
    for (unsigned i = 0; i < sizeof bulk_buf; i++) {
        unsigned char b = (unsigned char)(i * 7 + (i >> 8));
        want = want * 31 + b;
    }
    memset(bulk_buf, 0, sizeof bulk_buf);
    bool got = read_full(sv[0], bulk_buf, sizeof bulk_buf);
    unsigned sum = checksum(bulk_buf, sizeof bulk_buf, 0);
    char extra;
    long eof = read(sv[0], &extra, 1);
    int status = -1;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    printf("unix: ping-pong 100 rounds %s, 64 KiB %s (sum %s), then read=%ld, child status %d\n",
           pingpong ? "ok" : "bad", got ? "read" : "short", sum == want ? "ok" : "bad", eof, status);
    CHECK(got);
    CHECK_EQ(sum, want);
    CHECK_EQ(eof, 0l);
    CHECK_EQ(status, 0);
    close(sv[0]);
}

long sys_splice(int in, int out, unsigned long len, unsigned flags)
{
    return syscall(__NR_splice, in, 0, out, 0, long(len), long(flags));
}

// Stream bytes spliced into a pipe (page references of the packets, the linear parts copied
// once) read back intact from the pipe; an empty socket refuses a non-blocking splice.
void splice_checks()
{
    int sv[2], p[2];
    CHECK_EQ(sys_socketpair(SOCK_STREAM, sv), 0l);
    CHECK_EQ(pipe2(p, 0), 0l);
    long empty = sys_splice(sv[1], p[1], 4096, SPLICE_F_NONBLOCK);
    // Packets of 1000 linear bytes, of 904 linear bytes and one page, and of 1712 linear bytes
    // and three pages.
    const unsigned sizes[] = {1000, 5000, 14000};
    unsigned total = 0, want = 0;
    bool sent = true;
    for (unsigned n : sizes) {
        for (unsigned i = 0; i < n; i++)
            bulk_buf[i] = (unsigned char)((total + i) * 13 + ((total + i) >> 9));
        want = checksum(bulk_buf, n, want);
        sent &= write(sv[0], bulk_buf, n) == long(n);
        total += n;
    }
    long moved = 0, calls = 0;
    while (moved < long(total) && calls++ < 16) {
        long n = sys_splice(sv[1], p[1], 65536, SPLICE_F_NONBLOCK);
        if (n <= 0)
            break;
        moved += n;
    }
    memset(bulk_buf, 0, sizeof bulk_buf);
    bool got = moved == long(total) && read_full(p[0], bulk_buf, total);
    unsigned sum = checksum(bulk_buf, total, 0);
    printf("unix: splice into a pipe moved %ld of %u bytes (sum %s), an empty socket with SPLICE_F_NONBLOCK=%ld\n",
           moved, total, got && sum == want ? "ok" : "bad", empty);
    CHECK(sent);
    CHECK_EQ(moved, long(total));
    CHECK(got);
    CHECK_EQ(sum, want);
    CHECK_EQ(empty, -11l);
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
}

void rights_checks()
{
    int sv[2], pfd[2];
    CHECK_EQ(sys_socketpair(SOCK_STREAM, sv), 0l);
    CHECK_EQ(pipe2(pfd, 0), 0l);
    CHECK_EQ(write(pfd[1], "hello", 5), 5l);
    CHECK_EQ(send_fds(sv[0], pfd[0], 1), 1l);
    close(pfd[0]);
    int got[256];
    long n = recv_fds(sv[1], got, 4);
    char buf[8] = {};
    long r = n == 1 ? read(got[0], buf, 5) : -1;
    printf("unix: SCM_RIGHTS passed %ld descriptor, the pipe gave %ld bytes \"%s\"\n", n, r, buf);
    CHECK_EQ(n, 1l);
    CHECK_EQ(r, 5l);
    CHECK_EQ(strcmp(buf, "hello"), 0);
    if (n == 1)
        close(got[0]);

    long ok253 = send_fds(sv[0], pfd[1], 253);
    long bad254 = send_fds(sv[0], pfd[1], 254);
    unsigned flags = 0;
    long n253 = recv_fds(sv[1], got, 256, &flags);
    printf("unix: 253 descriptors send=%ld received=%ld, 254 send=%ld\n", ok253, n253, bad254);
    CHECK_EQ(ok253, 1l);
    CHECK_EQ(n253, 253l);
    CHECK_EQ(bad254, long(-EINVAL));
    for (long i = 0; i < n253; i++)
        close(got[i]);
    close(pfd[1]);

    // Credentials: the receiver asks for them and sees the sender's pid.
    int on = 1;
    CHECK_EQ(sys_setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, 4), 0l);
    long child = fork();
    if (child == 0) {
        exit(write(sv[0], "c", 1) == 1 ? 0 : 1);
    }
    int status;
    wait4(int(child), &status, 0, nullptr);
    char ctl[CMSG_SPACE(sizeof(ucred))] = {};
    char byte;
    iovec iov = {&byte, 1};
    user_msghdr m = {nullptr, 0, &iov, 1, ctl, sizeof ctl, 0};
    long rr = sys_recvmsg(sv[1], &m, 0);
    auto *c = reinterpret_cast<cmsghdr *>(ctl);
    ucred uc = {};
    memcpy(&uc, CMSG_DATA(c), sizeof uc);
    printf("unix: SO_PASSCRED recv=%ld type=%d pid matches sender=%d uid=%u\n", rr, c->cmsg_type,
           uc.pid == unsigned(child), uc.uid);
    CHECK_EQ(rr, 1l);
    CHECK_EQ(c->cmsg_level, SOL_SOCKET);
    CHECK_EQ(c->cmsg_type, SCM_CREDENTIALS);
    CHECK_EQ(uc.pid, unsigned(child));

    // Socket-level options through a local socket.
    int v = 1000, len = 4;
    CHECK_EQ(sys_setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &v, 4), 0l);
    CHECK_EQ(sys_getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &v, &len), 0l);
    int rcv = 1000;
    len = 4;
    CHECK_EQ(sys_setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &rcv, 4), 0l);
    CHECK_EQ(sys_getsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &rcv, &len), 0l);
    sock_timeval_old tv = {0, 1000000};
    long edom = sys_setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO_OLD, &tv, sizeof tv);
    ucred pc = {};
    len = sizeof pc;
    CHECK_EQ(sys_getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &pc, &len), 0l);
    unsigned long long c1 = 0, c2 = 0;
    len = 8;
    CHECK_EQ(sys_getsockopt(sv[0], SOL_SOCKET, SO_COOKIE, &c1, &len), 0l);
    len = 8;
    CHECK_EQ(sys_getsockopt(sv[0], SOL_SOCKET, SO_COOKIE, &c2, &len), 0l);
    printf("unix: SO_SNDBUF 1000 reads %d, SO_RCVBUF 1000 reads %d, SO_RCVTIMEO {0,1000000}=%ld, SO_PEERCRED "
           "pid is mine=%d, SO_COOKIE non-zero=%d stable=%d\n",
           v, rcv, edom, pc.pid == unsigned(getpid()), c1 != 0, c1 == c2);
    CHECK_EQ(v, 4480);
    CHECK_EQ(rcv, 2240);
    CHECK_EQ(edom, long(-EDOM));
    CHECK_EQ(pc.pid, unsigned(getpid()));
    CHECK(c1 != 0);
    CHECK_EQ(c1, c2);
    close(sv[0]);
    close(sv[1]);
}

void name_checks()
{
    // Automatic name.
    long s = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    addr_of(&a, "", 0);
    long b = sys_bind(int(s), &a, 2);
    sockaddr_un got = {};
    int len = sizeof got;
    CHECK_EQ(sys_getsockname(int(s), &got, &len), 0l);
    bool hex = got.sun_path[0] == 0;
    for (int i = 1; i < 6; i++)
        hex &= (got.sun_path[i] >= '0' && got.sun_path[i] <= '9') || (got.sun_path[i] >= 'a' && got.sun_path[i] <= 'f');
    printf("unix: bind length 2=%ld, getsockname length %d, NUL and five hex digits=%d\n", b, len, hex);
    CHECK_EQ(b, 0l);
    CHECK_EQ(len, 8);
    CHECK(hex);
    long again = sys_bind(int(s), &a, 2);
    CHECK_EQ(again, 0l);
    close(int(s));

    // Bad addresses.
    s = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    a.sun_family = 2;
    long badfam = sys_bind(int(s), &a, 2);
    a.sun_family = AF_UNIX;
    long len1 = sys_bind(int(s), &a, 1), len111 = sys_bind(int(s), &a, 111);
    printf("unix: bind family 2=%ld, length 1=%ld, length 111=%ld\n", badfam, len1, len111);
    CHECK_EQ(badfam, long(-EINVAL));
    CHECK_EQ(len1, long(-EINVAL));
    CHECK_EQ(len111, long(-EINVAL));
    close(int(s));

    // A path name: the node, a second bind, connects that are refused.
    syscall(__NR_umask, 022);
    long srv = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    int plen = addr_of(&a, "/tmp/srv", 8);
    CHECK_EQ(sys_bind(int(srv), &a, plen), 0l);
    struct stat64 st = {};
    CHECK_EQ(stat64("/tmp/srv", &st), 0l);
    long other = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    long inuse = sys_bind(int(other), &a, plen);
    sockaddr_un a2;
    int a2len = addr_of(&a2, "/tmp/srv2", 9);
    long rebound = sys_bind(int(srv), &a2, a2len);
    struct stat64 st2;
    long no_node = stat64("/tmp/srv2", &st2);
    printf("unix: path bind mode 0%o, second bind=%ld, bind of a bound socket=%ld (node: %ld)\n",
           unsigned(st.st_mode), inuse, rebound, no_node);
    CHECK_EQ(unsigned(st.st_mode), 0140755u);
    CHECK_EQ(inuse, long(-EADDRINUSE));
    CHECK_EQ(rebound, long(-EINVAL));
    CHECK_EQ(no_node, long(-ENOENT));
    CHECK_EQ(sys_listen(int(srv), 4), 0l);
    long cli = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ(sys_connect(int(cli), &a, plen), 0l);
    long acc = sys_accept(int(srv));
    CHECK(acc >= 0);
    char buf[8] = {};
    long w = write(int(cli), "ping", 4), r = read(int(acc), buf, sizeof buf);
    printf("unix: connect and accept: write=%ld read=%ld \"%s\"\n", w, r, buf);
    CHECK_EQ(r, 4l);
    CHECK_EQ(strcmp(buf, "ping"), 0);
    close(int(acc));
    // A send after the peer closed: EPIPE (MSG_NOSIGNAL keeps SIGPIPE away).
    long pipe_err = sys_sendto(int(cli), "x", 1, MSG_NOSIGNAL, nullptr, 0);
    printf("unix: send after the peer closed=%ld\n", pipe_err);
    CHECK_EQ(pipe_err, long(-EPIPE));
    close(int(cli));

    long fd = open("/tmp/plain", O_CREAT | O_WRONLY, 0644);
    close(int(fd));
    sockaddr_un f;
    int flen = addr_of(&f, "/tmp/plain", 10);
    long c2 = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    long refused = sys_connect(int(c2), &f, flen);
    long dg = sys_socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un d;
    int dlen = addr_of(&d, "/tmp/dgram", 10);
    CHECK_EQ(sys_bind(int(dg), &d, dlen), 0l);
    long prototype = sys_connect(int(c2), &d, dlen);
    close(int(srv));
    long c3 = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    long closed = sys_connect(int(c3), &a, plen);
    printf("unix: connect to a regular file=%ld, to a datagram socket's path=%ld, to a closed socket's path=%ld\n",
           refused, prototype, closed);
    CHECK_EQ(refused, long(-ECONNREFUSED));
    CHECK_EQ(prototype, long(-EPROTOTYPE));
    CHECK_EQ(closed, long(-ECONNREFUSED));
    close(int(c2));
    close(int(c3));
    close(int(dg));
    close(int(other));
}

void proc_and_dgram_checks()
{
    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);
    long s = sys_socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a;
    int alen = addr_of(&a, "\0a\0b", 4);
    CHECK_EQ(sys_bind(int(s), &a, alen), 0l);
    static char text[16384];
    char path[64];
    snprintf(path, sizeof path, "%s/net/unix", PROC);
    long n = read_file(path, text, sizeof text);
    const char *line = proc_line_of_inode(text, inode_of(int(s)));
    const char *nl = line ? strchr(line, '\n') : nullptr;
    char shown[128] = {};
    if (line)
        memcpy(shown, line, nl ? unsigned(nl - line) < sizeof shown - 1 ? unsigned(nl - line) : sizeof shown - 1 : 0);
    const char *name = line ? strchr(shown, '@') : nullptr;
    printf("unix: /proc/net/unix (%ld bytes) starts \"%.55s\", the socket's name %s\n", n, text,
           name ? name : "(none)");
    CHECK_EQ(strncmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56), 0);
    CHECK(name && strcmp(name, "@a@b") == 0);

    // The queue limit: 11 messages fit a receiver not connected back, the 12th would wait.
    sockaddr_un q;
    int qlen = addr_of(&q, "\0queue", 6);
    long rcv = sys_socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK_EQ(sys_bind(int(rcv), &q, qlen), 0l);
    long snd = sys_socket(AF_UNIX, SOCK_DGRAM, 0);
    int queued = 0;
    for (int i = 0; i < 11; i++)
        queued += sys_sendto(int(snd), "m", 1, MSG_DONTWAIT, &q, qlen) == 1;
    long twelfth = sys_sendto(int(snd), "m", 1, MSG_DONTWAIT, &q, qlen);
    char qv[8] = {};
    snprintf(path, sizeof path, "%s/sys/net/unix/max_dgram_qlen", PROC);
    read_file(path, qv, sizeof qv);
    if (char *e = strchr(qv, '\n'))
        *e = 0;
    printf("unix: max_dgram_qlen %s queued %d, the 12th send=%ld\n", qv, queued, twelfth);
    CHECK_EQ(queued, 11);
    CHECK_EQ(twelfth, long(-EAGAIN));
    close(int(snd));
    close(int(rcv));

    // Receive timestamps: none before a packet, then an 8-byte SO_TIMESTAMP_OLD message.
    int tp[2];
    CHECK_EQ(sys_socketpair(SOCK_DGRAM, tp), 0l);
    int tv[2] = {0, 0};
    long nostamp = ioctl(tp[1], SIOCGSTAMP_OLD, tv);
    int on = 1;
    CHECK_EQ(sys_setsockopt(tp[1], SOL_SOCKET, SO_TIMESTAMP_OLD, &on, 4), 0l);
    CHECK_EQ(write(tp[0], "t", 1), 1l);
    char ctl[64] = {}, byte;
    iovec iov = {&byte, 1};
    user_msghdr m = {nullptr, 0, &iov, 1, ctl, sizeof ctl, 0};
    long tr = sys_recvmsg(tp[1], &m, 0);
    auto *c = reinterpret_cast<cmsghdr *>(ctl);
    printf("unix: SIOCGSTAMP before any packet=%ld, SO_TIMESTAMP message level %d type %d length %u\n", nostamp,
           c->cmsg_level, c->cmsg_type, c->cmsg_len);
    CHECK_EQ(nostamp, long(-ENOENT));
    CHECK_EQ(tr, 1l);
    CHECK_EQ(c->cmsg_type, SO_TIMESTAMP_OLD);
    CHECK_EQ(c->cmsg_len, unsigned(CMSG_LEN(8)));
    close(tp[0]);
    close(tp[1]);

    // A socket sent over itself and closed: only the message on its own queue holds it, and
    // the collector frees it.
    int sv[2];
    CHECK_EQ(sys_socketpair(SOCK_DGRAM, sv), 0l);
    unsigned long ino = inode_of(sv[0]);
    CHECK_EQ(send_fds(sv[1], sv[0], 1), 1l);
    close(sv[0]);
    close(sv[1]);
    snprintf(path, sizeof path, "%s/net/unix", PROC);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; i++) {
        old_timespec32 t = {0, 20000000};
        nanosleep(&t, nullptr);
        read_file(path, text, sizeof text);
        gone = proc_line_of_inode(text, ino) == nullptr;
    }
    printf("unix: a socket sent over itself and closed is %s /proc/net/unix\n", gone ? "gone from" : "still in");
    CHECK(gone);

    // In a new network namespace the abstract name is not found, the path name is.
    sockaddr_un p;
    int plen = addr_of(&p, "/tmp/ns", 7);
    long ps = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ(sys_bind(int(ps), &p, plen), 0l);
    CHECK_EQ(sys_listen(int(ps), 2), 0l);
    sockaddr_un ab;
    int ablen = addr_of(&ab, "\0nsab", 5);
    long as = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ(sys_bind(int(as), &ab, ablen), 0l);
    CHECK_EQ(sys_listen(int(as), 2), 0l);
    long child = fork();
    if (child == 0) {
        long u = syscall(__NR_unshare, NEWNET);
        long c1 = sys_socket(AF_UNIX, SOCK_STREAM, 0);
        long abstract = sys_connect(int(c1), &ab, ablen);
        long c2 = sys_socket(AF_UNIX, SOCK_STREAM, 0);
        long pathc = sys_connect(int(c2), &p, plen);
        printf("unix: after unshare(CLONE_NEWNET)=%ld the abstract name=%ld, the path name=%ld\n", u, abstract, pathc);
        exit(u == 0 && abstract == -ECONNREFUSED && pathc == 0 ? 0 : 1);
    }
    int status = -1;
    wait4(int(child), &status, 0, nullptr);
    CHECK_EQ(status, 0);
    close(int(ps));
    close(int(as));
    close(int(s));
}

// core_pattern "@/cs": the dump of a faulting child arrives at the listener there.
void coredump_check()
{
    sockaddr_un a;
    int alen = addr_of(&a, "/cs", 3);
    long l = sys_socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK_EQ(sys_bind(int(l), &a, alen), 0l);
    CHECK_EQ(sys_listen(int(l), 1), 0l);
    char path[64];
    snprintf(path, sizeof path, "%s/sys/kernel/core_pattern", PROC);
    long pf = open(path, O_WRONLY);
    long pw = write(int(pf), "@/cs", 4);
    close(int(pf));
    CHECK_EQ(pw, 4l);
    long child = fork();
    if (child == 0) {
        struct {
            unsigned cur, max;
        } lim = {0xffffffffu, 0xffffffffu};
        syscall(__NR_setrlimit, 4, long(&lim));
        *reinterpret_cast<volatile int *>(16) = 1; // a fault
        exit(99);
    }
    long c = sys_accept(int(l));
    unsigned char head[4] = {};
    long total = 0;
    bool first = true;
    for (;;) {
        long n = read(int(c), bulk_buf, sizeof bulk_buf);
        if (n <= 0)
            break;
        if (first && n >= 4)
            memcpy(head, bulk_buf, 4);
        first = false;
        total += n;
    }
    int status = 0;
    wait4(int(child), &status, 0, nullptr);
    printf("unix: core_pattern \"@/cs\": accepted=%d, the dump starts ELF=%d, %s bytes, child signal %d core %d\n",
           c >= 0, head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F', total > 4096 ? "over 4096" : "few",
           status & 0x7f, (status & 0x80) != 0);
    CHECK(c >= 0);
    CHECK(head[0] == 0x7f && head[1] == 'E');
    CHECK(total > 4096);
    CHECK_EQ(status & 0x7f, 11);
    CHECK((status & 0x80) != 0);
    close(int(c));
    close(int(l));
    pf = open(path, O_WRONLY);
    write(int(pf), "core", 4);
    close(int(pf));
}

// One counted run of the benchmark: a child echoes (or drains) rounds rounds over a fresh socket
// pair while the parent's loop is counted.
long bench_run(bool bulk, long rounds, bench_count::span &s)
{
    int sv[2];
    if (sys_socketpair(SOCK_STREAM, sv) != 0)
        return 1;
    flush_all();
    long child = fork();
    if (child == 0) {
        char c;
        for (long i = 0; i < rounds; i++) {
            if (bulk) {
                if (!read_full(sv[1], bulk_buf, sizeof bulk_buf))
                    exit(1);
            } else if (read(sv[1], &c, 1) != 1 || write(sv[1], &c, 1) != 1) {
                exit(1);
            }
        }
        exit(0);
    }
    long failed = child < 0;
    s.start();
    for (long i = 0; i < rounds && !failed; i++) {
        if (bulk) {
            for (unsigned off = 0; off < sizeof bulk_buf; off += 4096)
                failed += write(sv[0], bulk_buf + off, 4096) != 4096;
        } else {
            char c = 'p';
            failed += write(sv[0], &c, 1) != 1 || read(sv[0], &c, 1) != 1;
        }
    }
    s.stop();
    int status = -1;
    wait4(int(child), &status, 0, nullptr);
    failed += status != 0;
    close(sv[0]);
    close(sv[1]);
    return failed;
}

int bench(bool bulk, const char *arg)
{
    long rounds = 0;
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    const char *mode = bulk ? "bulk" : "pingpong";
    long failed = bench_count::run("unix_bench", mode, rounds,
                                   [&](long k, bench_count::span &s) { return bench_run(bulk, k, s); });
    printf("unix_bench: %s %ld rounds, %ld failed\n", mode, rounds, failed);
    rt_power_off();
    return 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 2 && strcmp(argv[1], "bench") == 0)
        return bench(false, argv[2]);
    if (argc > 2 && strcmp(argv[1], "bulk") == 0)
        return bench(true, argv[2]);
    stream_pair_checks();
    splice_checks();
    rights_checks();
    name_checks();
    proc_and_dgram_checks();
    coredump_check();
    umount2(PROC, 0);
    int result = check_summary("unix");
    if (getpid() == 1)
        rt_power_off();
    return result;
}
