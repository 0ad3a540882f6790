// io_uring on local sockets from user space, as /init: RECV of a datagram, multishot RECVMSG with
// its per-buffer header and name, a multishot RECV with a total limit, a bundle RECV over ring
// buffers, the refusals of SENDMSG and SEND_ZC, MSG_WAITALL transfers retried until whole,
// RECVMSG on a pipe, ACCEPT with a fixed slot, CONNECT, a listener made with SOCKET, BIND,
// LISTEN and ACCEPT, the socket passthrough commands, and NAPI registration with the ring's
// fdinfo.  Each check prints one line; then the console powers off.  With "bench recv N" or
// "bench uring N" it is the benchmark instead: N receives of 64 bytes on a Unix-domain stream
// socket by recv(2) or by one RECV per enter, only the receives counted.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/io_uring.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/un.h>

#include "bench_count.h"
#include "uring_ring.h"

namespace {

using uring::get_sqe;
using uring::reap;
using uring::ring;

constexpr unsigned char OP_SENDMSG = 9, OP_RECVMSG = 10, OP_ACCEPT = 13, OP_CONNECT = 16, OP_SEND = 26,
                        OP_RECV = 27, OP_SOCKET = 45, OP_URING_CMD = 46, OP_SEND_ZC = 47, OP_BIND = 56,
                        OP_LISTEN = 57;
constexpr unsigned short RECV_MULTISHOT = 0x2, RECVSEND_BUNDLE = 0x10, ACCEPT_MULTISHOT = 0x1;
constexpr unsigned REGISTER_BUFFERS_RING = REGISTER_PBUF_RING;

long sys_socketpair(int type, int sv[2]) { return syscall(__NR_socketpair, AF_UNIX, type, 0, long(sv)); }
long sys_socket(int type) { return syscall(__NR_socket, AF_UNIX, type, 0); }
long sys_bind(int fd, const void *addr, int len) { return syscall(__NR_bind, fd, long(addr), len); }
long sys_listen(int fd, int backlog) { return syscall(__NR_listen, fd, backlog); }
long sys_connect(int fd, const void *addr, int len) { return syscall(__NR_connect, fd, long(addr), len); }
long sys_getsockname(int fd, void *addr, int *len) { return syscall(__NR_getsockname, fd, long(addr), long(len)); }
// Passing a null address and zero length to recvfrom makes this plain recv(2). MSG_DONTWAIT in
// flags turns an empty socket into an error instead of a wait.
long sys_recv(int fd, void *buf, unsigned long len, int flags)
{
    return syscall(__NR_recvfrom, fd, long(buf), long(len), flags, 0, 0);
}
long sys_setsockopt(int fd, int level, int name, const void *val, int len)
{
    return syscall(__NR_setsockopt, fd, level, name, long(val), len);
}

// Builds a Unix address and returns the exact length to pass with it: two bytes of family, the
// path and its NUL. "/tmp/mrx" has 8 characters, so the length is 11. The NUL comes from the
// memset, not from the copy, so the path must be shorter than sun_path.
int path_addr(sockaddr_un *a, const char *path)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    unsigned n = unsigned(strlen(path));
    memcpy(a->sun_path, path, n);
    return int(2 + n + 1);
}

// Writes v at a byte offset of the SQE (the fields the header's names do not cover).
template <typename T> void sqe_put(io_uring_sqe *sqe, unsigned off, T v)
{
    // The copy works at offsets where a typed store could break alignment or aliasing rules.
    memcpy(reinterpret_cast<char *>(sqe) + off, &v, sizeof v);
}

// Fills the fields that nearly every socket request shares and hands the entry back, so a caller
// can still add ioprio, flags or off. Those additions must be made before the enter that submits
// the entry.
io_uring_sqe *net_sqe(ring *r, unsigned char op, int fd, const void *addr, unsigned len, unsigned long long data)
{
    io_uring_sqe *sqe = get_sqe(r, op, data);
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<unsigned long>(addr);
    sqe->len = len;
    return sqe;
}

// Takes one completion, entering the kernel only if none is already there. An early hit skips the
// submission too, so a caller with a new entry must have drained the ring first. Pass submit 0
// when the request went in with an earlier enter. If nothing arrives, the result stays -9999,
// which no check accepts.
io_uring_cqe wait_one(ring *r, unsigned submit = 1)
{
    io_uring_cqe c = {~0ull, -9999, 0};
    if (reap(r, &c))
        return c;
    uring::enter(r->fd, submit, 1, ENTER_GETEVENTS);
    reap(r, &c);
    return c;
}

// ---- Buffer rings ----

struct buf_reg {
    unsigned long long ring_addr;
    unsigned ring_entries;
    unsigned short bgid, flags;
    unsigned min_left;
    unsigned resv[5];
};
// One 16-byte slot of a buffer ring. The tail of the whole ring lives in the last two bytes of
// slot 0, so the other fields of that slot must be written without disturbing it.
struct buf_entry {
    unsigned long long addr;
    unsigned len;
    unsigned short bid, tail;
};
// Status query: the caller sets buf_group and the kernel fills in head.
struct buf_status {
    unsigned buf_group;
    unsigned head;
    unsigned resv[8];
};

// The ring memory must start on a page boundary to be registered. It and the pool are shared by
// all checks that use buffer rings, so each check sets them up again on its own ring and closes
// that ring before the next one starts.
alignas(4096) char ring_mem[4096];
// Bounds for buf_ring: n can be at most 8 and len at most 512.
char pool[8][512];

// Registers group bgid as a ring of n buffers of len bytes (ids first_bid...): its result.
long buf_ring(ring *r, unsigned short bgid, unsigned n, unsigned len, unsigned short first_bid)
{
    // Clearing the page also resets the tail left by the previous check.
    memset(ring_mem, 0, sizeof ring_mem);
    auto *ents = reinterpret_cast<buf_entry *>(ring_mem);
    for (unsigned i = 0; i < n; i++) {
        ents[i].addr = reinterpret_cast<unsigned long>(pool[i]);
        ents[i].len = len;
        ents[i].bid = static_cast<unsigned short>(first_bid + i);
    }
    // The tail is published last, with release order, so the kernel cannot see a count of n before
    // the n entries are in place.
    __atomic_store_n(&ents[0].tail, static_cast<unsigned short>(n), __ATOMIC_RELEASE);
    buf_reg reg;
    memset(&reg, 0, sizeof reg);
    reg.ring_addr = reinterpret_cast<unsigned long>(ring_mem);
    // The ring size is a power of two and stays 8 even when fewer buffers are offered. With n = 4,
    // slots 4 to 7 are empty and the tail of 4 keeps the kernel out of them.
    reg.ring_entries = 8;
    reg.bgid = bgid;
    return uring::register_op(r->fd, REGISTER_BUFFERS_RING, &reg, 1);
}

// Returns how many buffers the kernel has consumed from the group, since head starts at 0 and
// nothing here recycles buffers. If the query fails, the cleared st gives 0.
unsigned ring_head(ring *r, unsigned bgid)
{
    buf_status st;
    memset(&st, 0, sizeof st);
    st.buf_group = bgid;
    uring::register_op(r->fd, REGISTER_PBUF_STATUS, &st, 1);
    return st.head;
}

// ---- The checks ----

void datagram_recv()
{
    ring r;
    CHECK(uring::opened(&r, 8));
    int sv[2];
    CHECK_EQ(sys_socketpair(SOCK_DGRAM, sv), 0l);
    write(sv[1], "datagram-one", 12);
    // The zero fill ends the 12 received bytes with a NUL, which the string comparison needs.
    char buf[64] = {};
    net_sqe(&r, OP_RECV, sv[0], buf, sizeof buf, 1);
    io_uring_cqe c = wait_one(&r);
    printf("uring_net: RECV on a datagram pair: res %d \"%s\"\n", c.res, buf);
    CHECK_EQ(c.res, 12);
    CHECK_STR(buf, "datagram-one");

    int p[2];
    pipe2(p, 0);
    user_msghdr m;
    memset(&m, 0, sizeof m);
    // A pipe end is a valid descriptor but not a socket, so the request must fail with ENOTSOCK
    // and not with a bad descriptor error.
    net_sqe(&r, OP_RECVMSG, p[0], &m, 0, 2);
    io_uring_cqe np = wait_one(&r);
    printf("uring_net: RECVMSG on a pipe: %d\n", np.res);
    CHECK_EQ(np.res, -ENOTSOCK);
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
    uring::close(&r);
}

void multishot_recvmsg()
{
    ring r;
    CHECK(uring::opened(&r, 16));
    long reg = buf_ring(&r, 3, 4, 128, 0);
    long rx = sys_socket(SOCK_DGRAM), tx = sys_socket(SOCK_DGRAM);
    sockaddr_un a, b;
    int alen = path_addr(&a, "/tmp/mrx"), blen = path_addr(&b, "/tmp/mtx");
    CHECK_EQ(sys_bind(int(rx), &a, alen), 0l);
    CHECK_EQ(sys_bind(int(tx), &b, blen), 0l);
    // The sender is bound as well as connected, because an unbound Unix socket has no name for
    // RECVMSG to report.
    CHECK_EQ(sys_connect(int(tx), &a, alen), 0l);
    // The sender's name as the socket layer reports it.
    sockaddr_un named;
    int named_len = sizeof named;
    sys_getsockname(int(tx), &named, &named_len);

    user_msghdr m;
    memset(&m, 0, sizeof m);
    // In multishot mode this is the room reserved for the name in every buffer, not the size of a
    // buffer at msg_name. The payload therefore starts at a fixed offset, 16 + 16 = 32, however
    // short the real name is.
    m.msg_namelen = 16;
    io_uring_sqe *sqe = net_sqe(&r, OP_RECVMSG, int(rx), &m, 0, 9);
    sqe->ioprio = RECV_MULTISHOT;
    sqe->flags = SQE_BUFFER_SELECT;
    sqe->buf_index = 3;
    // Submits without waiting, so the request is already armed when the first datagram is sent.
    uring::enter(r.fd, 1, 0, 0);
    static const char *const msgs[2] = {"first datagram", "second"};
    int good = 0, more = 0, cqes = 0;
    unsigned hdr_name = 0, hdr_payload = 0, hdr_ctl = 9;
    for (int i = 0; i < 2; i++) {
        write(int(tx), msgs[i], strlen(msgs[i]));
        io_uring_cqe c;
        // Waiting after each write keeps the completions in step with msgs[i], which the inner
        // loop uses to judge them.
        uring::enter(r.fd, 0, 1, ENTER_GETEVENTS);
        while (reap(&r, &c)) {
            cqes++;
            if (c.flags & CQE_MORE)
                more++;
            // The kernel puts the id of the buffer it picked in the upper 16 bits of flags, valid
            // only with CQE_BUFFER set.
            unsigned bid = c.flags >> 16;
            if (!(c.flags & CQE_BUFFER) || bid >= 4)
                continue;
            const char *p = pool[bid];
            // The four words at the front of the buffer are name length, control length, payload
            // length and message flags.
            unsigned h[4];
            memcpy(h, p, sizeof h);
            unsigned len = unsigned(strlen(msgs[i]));
            hdr_name = h[0];
            hdr_ctl = h[1];
            hdr_payload = h[2];
            unsigned cmp = named_len < 16 ? unsigned(named_len) : 16u;
            // The result counts the header and the full name area as well as the data. "first
            // datagram" is 14 bytes, so res must be 16 + 16 + 14 = 46; for "second" it is 38. The
            // name length in the header is the real one, and only the part that fits in 16 bytes
            // is compared.
            if (c.res == int(16 + 16 + len) && h[0] == unsigned(named_len) && h[1] == 0 && h[2] == len &&
                !memcmp(p + 16, &named, cmp) && !memcmp(p + 32, msgs[i], len))
                good++;
        }
    }
    printf("uring_net: multishot RECVMSG, name length 16: register %ld; %d CQEs, %d with CQE_MORE, %d laid out "
           "as header + 16 name bytes + datagram; the last header: name length of getsockname %d, control %u, "
           "payload %u\n",
           reg, cqes, more, good, hdr_name == unsigned(named_len) ? 1 : 0, hdr_ctl, hdr_payload);
    CHECK(reg == 0 && cqes == 2 && more == 2 && good == 2);
    close(int(rx));
    close(int(tx));
    uring::close(&r);
}

void multishot_recv_limit()
{
    ring r;
    CHECK(uring::opened(&r, 16));
    // Eight buffers of 250 hold 2000 bytes, so neither the buffers nor the 1200 queued bytes end
    // the receive before the limit does.
    long reg = buf_ring(&r, 4, 8, 250, 0);
    int sv[2];
    sys_socketpair(SOCK_STREAM, sv);
    static char data[1200];
    for (unsigned i = 0; i < sizeof data; i++)
        data[i] = char('a' + i % 26);
    write(sv[1], data, sizeof data);
    io_uring_sqe *sqe = net_sqe(&r, OP_RECV, sv[0], nullptr, 0, 4);
    sqe->ioprio = RECV_MULTISHOT;
    sqe->flags = SQE_BUFFER_SELECT;
    sqe->buf_index = 4;
    // For a multishot RECV this field carries the total byte limit. 1000 bytes fill four buffers
    // of 250, after which the request must end by itself.
    sqe->file_index = 1000;
    uring::enter(r.fd, 1, 0, 0);
    int cqes = 0, more = 0;
    long total = 0;
    io_uring_cqe last = {0, -9999, 0}, c;
    // Stops at the first completion without CQE_MORE, which marks the end of a multishot request.
    // The test on cqes is needed because last starts with zero flags and would otherwise look
    // final before anything arrived.
    for (int tries = 0; tries < 4 && !(cqes && !(last.flags & CQE_MORE)); tries++) {
        uring::enter(r.fd, 0, 1, ENTER_GETEVENTS);
        while (reap(&r, &c)) {
            cqes++;
            last = c;
            if (c.flags & CQE_MORE)
                more++;
            if (c.res > 0)
                total += c.res;
        }
    }
    char rest[400];
    // Larger than the 200 bytes expected, so a request that stopped too early shows up as a bigger
    // count. MSG_DONTWAIT keeps the check from hanging if the request took everything.
    long left = sys_recv(sv[0], rest, sizeof rest, MSG_DONTWAIT);
    printf("uring_net: multishot RECV with a total limit of 1000, 1200 bytes queued: register %ld; %d CQEs, %d with "
           "CQE_MORE, %ld bytes; the last flags 0x%x has CQE_MORE %d; left on the socket %ld\n",
           reg, cqes, more, total, last.flags, (last.flags & CQE_MORE) ? 1 : 0, left);
    // Every completion but the last must carry CQE_MORE, and the bytes over the limit must still
    // be queued.
    CHECK(reg == 0 && total == 1000 && !(last.flags & CQE_MORE) && more == cqes - 1 && left == 200);
    close(sv[0]);
    close(sv[1]);
    uring::close(&r);
}

void bundle_recv()
{
    ring r;
    CHECK(uring::opened(&r, 8));
    // Ids start at 10 so that a buffer id cannot be mistaken for a ring index: pool[0] is id 10.
    long reg = buf_ring(&r, 6, 4, 100, 10);
    int sv[2];
    sys_socketpair(SOCK_STREAM, sv);
    static char data[250];
    for (unsigned i = 0; i < sizeof data; i++)
        data[i] = char(i);
    write(sv[1], data, sizeof data);
    // The length covers all four buffers, so only the 250 queued bytes limit the transfer. They
    // fill 100, 100 and 50.
    io_uring_sqe *sqe = net_sqe(&r, OP_RECV, sv[0], nullptr, 400, 6);
    sqe->ioprio = RECVSEND_BUNDLE;
    sqe->flags = SQE_BUFFER_SELECT;
    sqe->buf_index = 6;
    io_uring_cqe c = wait_one(&r);
    unsigned head = ring_head(&r, 6);
    bool bytes = !memcmp(pool[0], data, 100) && !memcmp(pool[1], data + 100, 100) && !memcmp(pool[2], data + 200, 50);
    printf("uring_net: bundle RECV, 4 buffers of 100 with 250 queued: register %ld; res %d, CQE_BUFFER %d, first id "
           "%u; buffers used %u; bytes match %d\n",
           reg, c.res, (c.flags & CQE_BUFFER) ? 1 : 0, c.flags >> 16, head, bytes ? 1 : 0);
    // One completion covers the whole bundle and names only its first buffer, id 10. The ring head
    // tells how many were used: 3, as the half-filled third buffer counts as consumed.
    CHECK(reg == 0 && c.res == 250 && (c.flags & CQE_BUFFER) && (c.flags >> 16) == 10 && head == 3 && bytes);
    close(sv[0]);
    close(sv[1]);
    uring::close(&r);
}

void refusals()
{
    ring r;
    CHECK(uring::opened(&r, 8));
    int sv[2];
    sys_socketpair(SOCK_STREAM, sv);
    user_msghdr m;
    memset(&m, 0, sizeof m);
    io_uring_sqe *sqe = net_sqe(&r, OP_SENDMSG, sv[0], &m, 0, 1);
    sqe->ioprio = RECVSEND_BUNDLE;
    long bundle = wait_one(&r).res;
    char b[4] = "abc";
    // The length is one above the largest signed int. It must be refused before any data is read,
    // since b holds only 4 bytes.
    net_sqe(&r, OP_SEND, sv[0], b, 0x80000000u, 2);
    long toolong = wait_one(&r).res;
    printf("uring_net: SENDMSG with bundle: %ld; SEND of length 0x80000000: %ld\n", bundle, toolong);
    CHECK_EQ(bundle, -22l);
    CHECK_EQ(toolong, -22l);

    net_sqe(&r, OP_SEND_ZC, sv[0], b, 3, 0x55);
    // Waits for two completions, because a zero-copy send reports its result first and then posts
    // a notification that the buffer is free again.
    uring::enter(r.fd, 1, 2, ENTER_GETEVENTS);
    io_uring_cqe c1 = {0, -9999, 0}, c2 = {0, -9999, 0};
    reap(&r, &c1);
    reap(&r, &c2);
    printf("uring_net: SEND_ZC on a local socket: {%llu, %d, 0x%x} then {%llu, %d, 0x%x}\n", c1.user_data, c1.res,
           c1.flags, c2.user_data, c2.res, c2.flags);
    // Even a failed send keeps the two-part form: the error comes with CQE_MORE, and the
    // notification follows under the same user_data.
    CHECK(c1.user_data == 0x55 && c1.res == -EOPNOTSUPP && c1.flags == CQE_MORE);
    CHECK(c2.user_data == 0x55 && c2.res == 0 && c2.flags == CQE_NOTIF);

    long lsn = sys_socket(SOCK_STREAM);
    sqe = net_sqe(&r, OP_ACCEPT, int(lsn), nullptr, 0, 3);
    // A multishot accept yields many connections, which cannot all go into one chosen slot, so the
    // pair is refused. The socket needs no bind or listen for this.
    sqe->ioprio = ACCEPT_MULTISHOT;
    sqe->file_index = 1;
    long acc = wait_one(&r).res;
    printf("uring_net: multishot ACCEPT into fixed slot 1: %ld\n", acc);
    CHECK_EQ(acc, -22l);
    close(int(lsn));
    close(sv[0]);
    close(sv[1]);
    uring::close(&r);
}

void waitall()
{
    ring r;
    CHECK(uring::opened(&r, 8));
    int sv[2];
    sys_socketpair(SOCK_STREAM, sv);
    static char got[100];
    write(sv[1], "0123456789012345678901234567890123456789", 40);
    io_uring_sqe *sqe = net_sqe(&r, OP_RECV, sv[0], got, sizeof got, 1);
    sqe->rw_flags = MSG_WAITALL;
    // At this point 40 of the 100 bytes are queued. The request has to keep them and wait, so the
    // reap below must find nothing.
    uring::enter(r.fd, 1, 0, 0);
    io_uring_cqe c;
    int early = reap(&r, &c) ? 1 : 0;
    static char rest[60];
    memset(rest, 'z', sizeof rest);
    write(sv[1], rest, sizeof rest);
    // The request was submitted above, so this only waits. The second write brings the total to 40
    // + 60 = 100.
    c = wait_one(&r, 0);
    int cqes = 1;
    io_uring_cqe extra;
    // A retried transfer must report once, so any further completion is counted against it.
    while (reap(&r, &extra))
        cqes++;
    printf("uring_net: RECV with MSG_WAITALL of 100, 40 then 60 written: completed early %d; res %d in %d CQE\n", early,
           c.res, cqes);
    CHECK(early == 0 && c.res == 100 && cqes == 1 && !memcmp(got, "0123", 4) && got[99] == 'z');

    // A send that the socket takes only in part: a small buffer, 200000 bytes with MSG_WAITALL.
    int small = 4096;
    sys_setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    static char big[200000];
    for (unsigned i = 0; i < sizeof big; i++)
        big[i] = char(i * 13);
    sqe = net_sqe(&r, OP_SEND, sv[0], big, sizeof big, 2);
    sqe->rw_flags = MSG_WAITALL;
    // Must not wait here: the send can finish only while this same thread drains the other end.
    uring::enter(r.fd, 1, 0, 0);
    // An empty socket must make read return at once, or the loop would block without giving the
    // send its chance to continue.
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    static char sink[8192];
    long received = 0;
    bool same = true;
    int sends = 0;
    io_uring_cqe sc = {0, -9999, 0};
    // Runs until both the data and the completion have arrived, as either may come last. The cap
    // on rounds ends the loop if the send stalls.
    for (int rounds = 0; rounds < 100000 && (received < long(sizeof big) || !sends); rounds++) {
        long n = read(sv[1], sink, sizeof sink);
        if (n > 0) {
            if (memcmp(sink, big + received, unsigned(n)))
                same = false;
            received += n;
        }
        // Entering with nothing to submit or wait for lets the kernel run the pending retry of the
        // send and post its completion.
        uring::enter(r.fd, 0, 0, 0);
        while (reap(&r, &c)) {
            sc = c;
            sends++;
        }
    }
    printf("uring_net: SEND with MSG_WAITALL of 200000 through a 4096-byte send buffer: res %d in %d CQE; read %ld, "
           "bytes match %d\n",
           sc.res, sends, received, same ? 1 : 0);
    CHECK(sc.res == 200000 && sends == 1 && received == 200000 && same);
    close(sv[0]);
    close(sv[1]);
    uring::close(&r);
}

void connects_and_listeners()
{
    ring r;
    CHECK(uring::opened(&r, 8));
    sockaddr_un a, b;
    int alen = path_addr(&a, "/tmp/lsn"), blen = path_addr(&b, "/tmp/idle");
    long lsn = sys_socket(SOCK_STREAM), idle = sys_socket(SOCK_STREAM);
    sys_bind(int(lsn), &a, alen);
    sys_listen(int(lsn), 4);
    sys_bind(int(idle), &b, blen);
    long c1 = sys_socket(SOCK_STREAM), c2 = sys_socket(SOCK_STREAM);
    io_uring_sqe *sqe = net_sqe(&r, OP_CONNECT, int(c1), &a, 0, 1);
    // CONNECT takes the address length in off and leaves len at 0; BIND below does the same.
    sqe->off = unsigned(alen);
    // The connection completes without an accept because it fits in the listener's backlog.
    long to_listener = wait_one(&r).res;
    sqe = net_sqe(&r, OP_CONNECT, int(c2), &b, 0, 2);
    sqe->off = unsigned(blen);
    long to_idle = wait_one(&r).res;
    printf("uring_net: CONNECT to a listening path: %ld; to a path bound without listen: %ld\n", to_listener, to_idle);
    CHECK_EQ(to_listener, 0l);
    // The path exists and has a socket bound to it, but without listen the connection is refused.
    CHECK_EQ(to_idle, -ECONNREFUSED);
    close(int(c1));
    close(int(c2));
    close(int(lsn));
    close(int(idle));

    // A listener made by the ring alone.
    sqe = net_sqe(&r, OP_SOCKET, AF_UNIX, nullptr, 0, 3);
    sqe->off = SOCK_STREAM;
    long sfd = wait_one(&r).res;
    sockaddr_un c;
    int clen = path_addr(&c, "/tmp/ring-lsn");
    sqe = net_sqe(&r, OP_BIND, int(sfd), &c, 0, 4);
    sqe->off = unsigned(clen);
    long bound = wait_one(&r).res;
    // For LISTEN, len is the backlog.
    sqe = net_sqe(&r, OP_LISTEN, int(sfd), nullptr, 8, 5);
    long listening = wait_one(&r).res;
    net_sqe(&r, OP_ACCEPT, int(sfd), nullptr, 0, 6);
    // The accept goes in before there is a client, so it has to stay pending and be completed by
    // the connect.
    uring::enter(r.fd, 1, 0, 0);
    long peer = sys_socket(SOCK_STREAM);
    long conn = sys_connect(int(peer), &c, clen);
    long afd = wait_one(&r, 0).res;
    write(int(peer), "over the ring", 13);
    // Zero filled and read one byte short, so the text printed below is always terminated.
    char got[16] = {};
    long n = afd >= 0 ? read(int(afd), got, sizeof got - 1) : -1;
    printf("uring_net: SOCKET %s, BIND %ld, LISTEN %ld, connect %ld, ACCEPT %s; read %ld \"%s\"\n",
           sfd >= 0 ? "a descriptor" : "failed", bound, listening, conn, afd >= 0 ? "a descriptor" : "failed", n, got);
    CHECK(sfd >= 0 && bound == 0 && listening == 0 && conn == 0 && afd >= 0 && n == 13);
    close(int(peer));
    if (afd >= 0)
        close(int(afd));
    close(int(sfd));
    uring::close(&r);
}

void socket_commands()
{
    ring r;
    CHECK(uring::opened(&r, 8));
    long s = sys_socket(SOCK_STREAM);
    int val = -1, len = 4;
    io_uring_sqe *sqe = net_sqe(&r, OP_URING_CMD, int(s), nullptr, 0, 1);
    // The socket command fields lie at fixed offsets: 8 the command, 16 the level, 20 the option
    // name, 44 the option length and 48 the pointer to the value.
    sqe_put<unsigned>(sqe, 8, 2);   // get option
    sqe_put<unsigned>(sqe, 16, 6);  // level 6
    sqe_put<unsigned>(sqe, 20, SO_TYPE);
    sqe_put<unsigned>(sqe, 44, sizeof val);
    sqe_put<unsigned long long>(sqe, 48, reinterpret_cast<unsigned long>(&val));
    long lvl6 = wait_one(&r).res;
    sqe = net_sqe(&r, OP_URING_CMD, int(s), nullptr, 0, 2);
    sqe_put<unsigned>(sqe, 8, 2);
    sqe_put<unsigned>(sqe, 16, SOL_SOCKET);
    sqe_put<unsigned>(sqe, 20, SO_TYPE);
    sqe_put<unsigned>(sqe, 44, unsigned(len));
    sqe_put<unsigned long long>(sqe, 48, reinterpret_cast<unsigned long>(&val));
    long lvl1 = wait_one(&r).res;
    sqe = net_sqe(&r, OP_URING_CMD, int(s), nullptr, 0, 3);
    sqe_put<unsigned>(sqe, 8, 99);
    long other = wait_one(&r).res;
    printf("uring_net: socket command 2 at level 6: %ld; at level 1 for SO_TYPE: %ld, value %d; command 99: %ld\n",
           lvl6, lvl1, val, other);
    CHECK_EQ(lvl6, -EOPNOTSUPP);
    // A successful get returns the length of the option, 4 for an int, where getsockopt(2) would
    // return 0.
    CHECK_EQ(lvl1, 4l);
    CHECK_EQ(val, SOCK_STREAM);
    CHECK_EQ(other, -EOPNOTSUPP);
    close(int(s));
    uring::close(&r);
}

// The 16-byte NAPI registration record.
struct napi_reg {
    unsigned busy_poll_to;
    unsigned char prefer_busy_poll, opcode, pad[2];
    unsigned op_param;
    unsigned resv;
};

// Tells whether the ring's fdinfo contains the text. A file that cannot be opened counts as not
// containing it, so a caller expecting the text fails its check.
bool fdinfo_has(ring *r, const char *text)
{
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", r->fd);
    static char buf[4096];
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    long total = 0, n;
    // A proc file may come in several pieces. One byte is held back for the NUL, and a full buffer
    // makes the read size 0, which ends the loop.
    while ((n = read(int(fd), buf + total, sizeof buf - 1 - total)) > 0)
        total += n;
    close(int(fd));
    buf[total] = 0;
    return strstr(buf, text) != nullptr;
}

void napi()
{
    ring r;
    CHECK(uring::opened(&r, 8));
    napi_reg n;
    memset(&n, 0, sizeof n);
    n.busy_poll_to = 50000;
    // With opcode 0 this registers NAPI settings, and 1 selects static tracking, where ids are
    // added by hand.
    n.op_param = 1;
    long first = uring::register_op(r.fd, REGISTER_NAPI, &n, 1);
    // The call overwrites n with the settings that were in force before it, so they are saved
    // before n is reused.
    napi_reg prev = n;
    memset(&n, 0, sizeof n);
    n.busy_poll_to = 20;
    n.op_param = 1;
    long second = uring::register_op(r.fd, REGISTER_NAPI, &n, 1);
    bool enabled = fdinfo_has(&r, "NAPI:\tenabled\n"), tracking = fdinfo_has(&r, "napi tracking:\tstatic\n");
    printf("uring_net: NAPI static with 50000 us: %ld, written back {%u us, mode %u}; again: %ld, written back {%u us, "
           "prefer %u, mode %u}; fdinfo enabled %d, static %d\n",
           first, prev.busy_poll_to, prev.op_param, second, n.busy_poll_to, unsigned(n.prefer_busy_poll), n.op_param,
           enabled ? 1 : 0, tracking ? 1 : 0);
    // Before the first call NAPI was off, reported as mode 255. The second call returns what the
    // first one set, and shows that the requested 50000 us was cut to 10000.
    CHECK(first == 0 && prev.op_param == 255 && second == 0 && n.busy_poll_to == 10000 && n.op_param == 1 &&
          enabled && tracking);
    auto op = [&](unsigned char opcode, unsigned param) {
        napi_reg q;
        memset(&q, 0, sizeof q);
        q.opcode = opcode;
        q.op_param = param;
        return uring::register_op(r.fd, REGISTER_NAPI, &q, 1);
    };
    // Opcode 1 adds an id and 2 removes it, and the order matters: the second add must find 7
    // present and the second remove must find it gone. Id 1 is refused because it lies below the
    // range of valid NAPI ids.
    long id1 = op(1, 1), add = op(1, 7), again = op(1, 7), del = op(2, 7), del_again = op(2, 7);
    napi_reg pad;
    memset(&pad, 0, sizeof pad);
    // Reserved bytes must be zero, so one set byte is enough for EINVAL.
    pad.pad[1] = 1;
    long padded = uring::register_op(r.fd, REGISTER_NAPI, &pad, 1);
    long unreg = uring::register_op(r.fd, UNREGISTER_NAPI, nullptr, 1);
    bool disabled = fdinfo_has(&r, "NAPI:\tdisabled\n");
    printf("uring_net: NAPI add id 1: %ld; id 7: %ld, twice: %ld; remove 7: %ld, again: %ld; pad byte set: %ld; "
           "unregister %ld, fdinfo disabled %d\n",
           id1, add, again, del, del_again, padded, unreg, disabled ? 1 : 0);
    CHECK(id1 == -EINVAL && add == 0 && again == -EEXIST && del == 0 && del_again == -ENOENT && padded == -EINVAL &&
          unreg == 0 && disabled);
    uring::close(&r);
}

// A RECV at the SQ tail with each field of the entry written once, as a program preparing its
// own entries does (the checks above clear an entry and then fill it).
void queue_recv(ring *r, int fd, void *buf, unsigned len, unsigned long long data)
{
    unsigned tail = *r->sq_tail;
    // The ring size is a power of two, so the mask wraps the running tail: with 4 entries, tail 5
    // uses slot 1. There is no test for a full queue; the benchmark submits each entry before
    // queueing the next.
    unsigned idx = tail & (r->p.sq_size - 1);
    io_uring_sqe *sqe = &r->sqes[idx];
    sqe->opcode = OP_RECV;
    // Slots are reused without being cleared, so the fields that are not needed are zeroed too. A
    // leftover flag or buf_index would change what the receive does.
    sqe->flags = 0;
    sqe->ioprio = 0;
    sqe->fd = fd;
    sqe->off = 0;
    sqe->addr = reinterpret_cast<unsigned long>(buf);
    sqe->len = len;
    sqe->rw_flags = 0;
    sqe->user_data = data;
    sqe->buf_index = 0;
    sqe->personality = 0;
    sqe->file_index = 0;
    sqe->addr3 = 0;
    sqe->pad = 0;
    r->sq_array[idx] = idx;
    // The release store makes the entry and its index visible before the new tail.
    __atomic_store_n(r->sq_tail, tail + 1, __ATOMIC_RELEASE);
}

// The benchmark: rounds of one 64-byte receive on a Unix stream socket, the writes outside the
// count.
int bench(const char *how, const char *count)
{
    long n = 0;
    // Reads leading digits only, so "12x" gives 12 and text without a digit gives 0 rounds.
    for (const char *c = count; *c >= '0' && *c <= '9'; c++)
        n = n * 10 + (*c - '0');
    int sv[2];
    sys_socketpair(SOCK_STREAM, sv);
    static char msg[64], b[64];
    ring r;
    bool by_recv = !strcmp(how, "recv");
    if (!by_recv && !uring::opened(&r, 4))
        return 1;
    long failed = bench_count::run("uring_net", how, n, [&](long rounds, bench_count::span &s) {
        long bad = 0;
        unsigned ticks = 0;
        io_uring_cqe c;
        for (long i = 0; i < rounds; i++) {
            // Exactly the 64 bytes the receive asks for are sent each round, so data is ready
            // before the count starts and nothing is left for the next round.
            write(sv[1], msg, sizeof msg);
            s.start();
            if (by_recv) {
                bad += sys_recv(sv[0], b, sizeof b, 0) != 64;
            } else {
                queue_recv(&r, sv[0], b, sizeof b, 1);
                // One call both submits the receive and waits for it, which makes a round one
                // system call, as with recv.
                uring::enter(r.fd, 1, 1, ENTER_GETEVENTS);
                reap(&r, &c);
                bad += c.res != 64;
            }
            s.stop();
            ticks += s.ticks;
        }
        // Each round is timed separately and summed, so the writes between the rounds stay out of
        // the total handed back in s.
        s.ticks = ticks;
        return bad;
    });
    printf("uring_net bench: %s %ld rounds, %ld failed\n", how, n, failed);
    rt_power_off();
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    // fdinfo_has needs /proc, and the bound sockets need a writable /tmp. The socket files are
    // never unlinked; the fresh tmpfs and a different path for each bind keep the names from
    // colliding.
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mkdir("/tmp", 01777);
    mount("tmpfs", "/tmp", "tmpfs", 0, nullptr);
    if (argc == 4 && !strcmp(argv[1], "bench"))
        return bench(argv[2], argv[3]);
    datagram_recv();
    multishot_recvmsg();
    multishot_recv_limit();
    bundle_recv();
    refusals();
    waitall();
    connects_and_listeners();
    socket_commands();
    napi();
    check_summary("uring_net");
    rt_power_off();
    // Reached only if the power-off returns.
    return 1;
}
