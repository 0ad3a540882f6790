// Generic netlink tests' common ground: the netlink family, generic netlink and the handshake
// family started once per program (initcalls in the image), user sockets of protocol 16 driven
// through the socket calls, request building and a reader of answers and their attributes.
#pragma once

#include "cred/cred_env.h"
#include "net/sock_env.h"
#include "net/netlink/af_netlink.h"

#include <tests/shared/user_memory.h>
#include <uapi/vorel/genetlink.h>
#include <uapi/vorel/netlink.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/genetlink.h>
#include <vorel/handshake.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/task_work.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace genl_test {

using namespace vorel;

inline void ensure_genl()
{
    static bool done;
    sock_test::ensure_socket_layer();
    if (!done) {
        done = true;
        if (!nl_table)
            ASSERT_EQ(netlink_proto_init(), 0);
        ASSERT_EQ(genl_init(), 0);
        ASSERT_EQ(handshake_init(), 0);
    }
}

// User memory reused by the helpers (fresh pages per call would fill the user area of long
// loops): four regions, placed once for each process and each test.
inline const char scratch_key = 0;
inline void *scratch(int region, const void *data = nullptr, size_t len = 0)
{
    constexpr size_t REGION = 20 * 1024;
    void *u = static_cast<char *>(test_user::place_once(&scratch_key, 4 * REGION)) + size_t(region) * REGION;
    if (data)
        test_user::write(u, data, len);
    return u;
}

struct genl_env : cred_test::cred_env {
    void SetUp() override
    {
        cred_env::SetUp();
        ensure_genl();
    }
};

inline void close_now(long fd)
{
    close_fd(unsigned(fd));
    task_work_run();
    wq_test::flush_fputs();
}

inline int genl_socket()
{
    int fd = __sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    EXPECT_EQ(__sys_bind(fd, scratch(1, &a, sizeof(a)), sizeof(a)), 0);
    return fd;
}

inline int setopt(int fd, int opt, int val)
{
    return __sys_setsockopt(fd, SOL_NETLINK, opt, scratch(3, &val, sizeof(val)), sizeof(val));
}

// A request: the headers, then attributes.
struct request {
    std::string m;
    request(u16 type, u16 flags, u8 cmd, u16 reserved = 0, u32 seq = 1)
    {
        nlmsghdr h = {0, type, flags, seq, 0};
        genlmsghdr g = {cmd, 1, reserved};
        m.assign(reinterpret_cast<const char *>(&h), sizeof(h));
        m.append(reinterpret_cast<const char *>(&g), sizeof(g));
    }
    request &put(u16 type, const void *data, size_t n)
    {
        nlattr a = {u16(4 + n), type};
        m.append(reinterpret_cast<const char *>(&a), 4);
        m.append(static_cast<const char *>(data), n);
        m.resize((m.size() + 3) & ~size_t(3), '\0');
        return *this;
    }
    request &u32_attr(u16 type, u32 v) { return put(type, &v, 4); }
    request &str(u16 type, const char *s) { return put(type, s, std::strlen(s) + 1); }
    std::string bytes() const
    {
        std::string out = m;
        u32 len = u32(out.size());
        std::memcpy(&out[0], &len, 4);
        return out;
    }
};

inline int send_to_kernel(int fd, const std::string &data)
{
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    return __sys_sendto(fd, scratch(0, data.data(), data.size()), data.size(), 0, scratch(1, &a, sizeof(a)),
                        sizeof(a));
}

// One datagram, or "" with the error in *err.
inline std::string recv_one(int fd, int *err = nullptr)
{
    constexpr size_t SIZE = 16384;
    void *buf = scratch(2);
    int n = __sys_recvfrom(fd, buf, SIZE, MSG_DONTWAIT, nullptr, nullptr);
    if (err)
        *err = n < 0 ? n : 0;
    return n > 0 ? test_user::read(buf, size_t(n)) : std::string();
}

// The messages of a datagram.
inline std::vector<std::string> messages(const std::string &d)
{
    std::vector<std::string> out;
    for (size_t at = 0; at + 16 <= d.size();) {
        u32 len;
        std::memcpy(&len, d.data() + at, 4);
        if (len < 16 || at + len > d.size())
            break;
        out.push_back(d.substr(at, len));
        at += (len + 3) & ~3u;
    }
    return out;
}

inline nlmsghdr header(const std::string &m)
{
    nlmsghdr h;
    std::memcpy(&h, m.data(), sizeof(h));
    return h;
}
inline u8 genl_cmd(const std::string &m) { return u8(m[16]); }

// The attributes of a stream: type (flags removed) to the payloads, in order.
using attrs = std::multimap<u16, std::string>;
inline attrs parse(const std::string &s)
{
    attrs out;
    for (size_t at = 0; at + 4 <= s.size();) {
        u16 len, type;
        std::memcpy(&len, s.data() + at, 2);
        std::memcpy(&type, s.data() + at + 2, 2);
        if (len < 4 || at + len > s.size())
            break;
        out.emplace(u16(type & NLA_TYPE_MASK), s.substr(at + 4, len - 4u));
        at += (len + 3u) & ~3u;
    }
    return out;
}
// The attributes after the generic header.
inline attrs genl_attrs(const std::string &m) { return parse(m.substr(20)); }
inline u32 as_u32(const std::string &p)
{
    u32 v = 0;
    std::memcpy(&v, p.data(), p.size() < 4 ? p.size() : 4);
    return v;
}
inline u16 as_u16(const std::string &p)
{
    u16 v = 0;
    std::memcpy(&v, p.data(), p.size() < 2 ? p.size() : 2);
    return v;
}

// An error message: its number and extended attributes (the sockets ask for capped answers).
struct ack {
    int error = 1;
    attrs tlvs;
};
inline ack ack_of(const std::string &m)
{
    ack a;
    if (m.size() < 36 || header(m).nlmsg_type != NLMSG_ERROR)
        return a;
    std::memcpy(&a.error, m.data() + 16, 4);
    a.tlvs = parse(m.substr(36));
    return a;
}

// Sends a request and reads the single answer.
inline std::string ask(int fd, const request &r)
{
    EXPECT_EQ(send_to_kernel(fd, r.bytes()), int(r.bytes().size()));
    return recv_one(fd);
}

// The family id of a name through the controller (0 when unknown).
inline u16 family_id(int fd, const char *name)
{
    request r(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
    r.str(CTRL_ATTR_FAMILY_NAME, name);
    std::string m = ask(fd, r);
    if (m.empty() || header(m).nlmsg_type != GENL_ID_CTRL)
        return 0;
    auto a = genl_attrs(m);
    return a.count(CTRL_ATTR_FAMILY_ID) ? as_u16(a.find(CTRL_ATTR_FAMILY_ID)->second) : 0;
}

} // namespace genl_test
