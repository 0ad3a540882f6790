// Netlink sockets from the tests' side: user sockets of a protocol made, bound and read through
// the system calls, with user memory reused across calls, messages built and answers picked
// apart, and the netlink family set up once per program.
#pragma once

#include "net/sock_env.h"
#include "net/netlink/af_netlink.h"

#include <tests/shared/user_memory.h>
#include <uapi/vorel/netlink.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/net.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/task_work.h>

#include <cstring>
#include <string>
#include <vector>

namespace nl_test {

using namespace vorel;

// The family (and with it the routing netlink kernel socket of every namespace), once.
inline void ensure_netlink_family()
{
    static bool done;
    sock_test::ensure_socket_layer();
    if (!done) {
        done = true;
        // The generic netlink tests' start-up may have started it already in this program.
        if (!nl_table)
            ASSERT_EQ(netlink_proto_init(), 0);
    }
}

// User memory reused by the helpers below (fresh pages per call would fill the user area of
// the long loops): three regions, placed once for each process and each test.
inline const char scratch_key = 0;

inline void *scratch(int region)
{
    constexpr size_t REGION = 96 * 1024;
    return static_cast<char *>(test_user::place_once(&scratch_key, 3 * REGION)) + size_t(region) * REGION;
}

inline void *uput(int region, const void *data, size_t len)
{
    void *u = scratch(region);
    test_user::write(u, data, len);
    return u;
}

inline void close_now(long fd)
{
    close_fd(unsigned(fd));
    task_work_run();
    wq_test::flush_fputs();
}

inline int nl_socket(int protocol) { return __sys_socket(AF_NETLINK, SOCK_RAW, protocol); }

inline int nl_bind(int fd, u32 pid, u32 groups)
{
    sockaddr_nl a = {AF_NETLINK, 0, pid, groups};
    return __sys_bind(fd, test_user::place(&a, sizeof(a)), sizeof(a));
}

inline u32 nl_port(int fd)
{
    void *a = test_user::place(nullptr, sizeof(sockaddr_nl));
    int len = sizeof(sockaddr_nl);
    auto *ulen = static_cast<int *>(test_user::place(&len, sizeof(len)));
    EXPECT_EQ(__sys_getsockname(fd, a, ulen, 0), 0);
    sockaddr_nl got;
    std::memcpy(&got, test_user::read(a, sizeof(got)).data(), sizeof(got));
    return got.nl_pid;
}

inline int nl_send(int fd, const std::string &data, u32 pid = 0, u32 groups = 0, unsigned flags = 0)
{
    sockaddr_nl a = {AF_NETLINK, 0, pid, groups};
    return __sys_sendto(fd, uput(0, data.data(), data.size()), data.size(), flags, uput(1, &a, sizeof(a)), sizeof(a));
}

// One message: the header and the payload (padded).
inline std::string message(u16 type, u16 flags, u32 seq, const std::string &payload = "")
{
    nlmsghdr h = {u32(sizeof(h) + payload.size()), type, flags, seq, 0};
    std::string m(reinterpret_cast<const char *>(&h), sizeof(h));
    m += payload;
    m.resize(NLMSG_ALIGN(m.size()), '\0');
    return m;
}

// One datagram read into pieces of 1 KiB (the 3840-byte answer packets of the dump engine need
// four), or "" with the error in *err.
inline std::string nl_recv_kib(int fd, int *err)
{
    constexpr size_t PIECE = 1024, PIECES = 4;
    std::vector<void *> bufs;
    iovec iov[PIECES];
    for (size_t i = 0; i < PIECES; i++) {
        bufs.push_back(static_cast<char *>(scratch(2)) + i * 2 * PIECE);
        iov[i] = {bufs.back(), PIECE};
    }
    user_msghdr m = {};
    m.msg_iov = uput(0, iov, sizeof(iov));
    m.msg_iovlen = PIECES;
    long n = __sys_recvmsg(fd, static_cast<user_msghdr *>(uput(1, &m, sizeof(m))), MSG_DONTWAIT);
    *err = n < 0 ? int(n) : 0;
    std::string out;
    for (size_t i = 0; n > 0 && i < PIECES; i++) {
        size_t take = size_t(n) - out.size() < PIECE ? size_t(n) - out.size() : PIECE;
        out += test_user::read(bufs[i], take);
        if (out.size() == size_t(n))
            break;
    }
    return out;
}

// One datagram, or "" with the error in *err.
inline std::string nl_recv(int fd, size_t size = 8192, int *err = nullptr, unsigned flags = MSG_DONTWAIT)
{
    void *buf = scratch(2);
    int n = __sys_recvfrom(fd, buf, size, flags, nullptr, nullptr);
    if (err)
        *err = n < 0 ? n : 0;
    return n > 0 ? test_user::read(buf, size_t(n)) : std::string();
}

inline int setopt(int fd, int opt, int val, int len = 4)
{
    return __sys_setsockopt(fd, SOL_NETLINK, opt, test_user::place(&val, sizeof(val)), len);
}

inline nlmsghdr header_of(const std::string &m, size_t at = 0)
{
    nlmsghdr h;
    std::memcpy(&h, m.data() + at, sizeof(h));
    return h;
}

inline int error_of(const std::string &m)
{
    int e;
    std::memcpy(&e, m.data() + sizeof(nlmsghdr), sizeof(e));
    return e;
}

// The error of the acknowledgement that answers a request, with its extended-ack text.
struct ack {
    int error = 1;
    std::string msg;
};

inline ack ack_of(const std::string &m)
{
    ack a;
    if (m.size() < sizeof(nlmsghdr) + sizeof(nlmsgerr) || header_of(m).nlmsg_type != NLMSG_ERROR)
        return a;
    a.error = error_of(m);
    nlmsghdr h = header_of(m);
    nlmsghdr req = header_of(m, sizeof(nlmsghdr) + 4);
    size_t at = sizeof(nlmsghdr) + 4 + ((h.nlmsg_flags & NLM_F_CAPPED) ? sizeof(nlmsghdr) : NLMSG_ALIGN(req.nlmsg_len));
    while (at + 4 <= m.size()) {
        nlattr na;
        std::memcpy(&na, m.data() + at, 4);
        if (na.attr_len < 4)
            break;
        if (na.attr_type == NLMSGERR_ATTR_MSG)
            a.msg = std::string(m.data() + at + 4);
        at += NLA_ALIGN(na.attr_len);
    }
    return a;
}

} // namespace nl_test
