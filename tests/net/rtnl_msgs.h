// Routing-netlink requests and answers from the tests' side: attributes built from bytes, the
// messages of a datagram split apart, attribute streams parsed, a request sent and its
// acknowledgement read, dumps collected to their end, and group listeners drained.
#pragma once

#include "net/nl_env.h"

#include <uapi/vorel/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace rtnl_test {

using namespace vorel;
using namespace nl_test;

// The length is explicit, so zero bytes inside the object stay in the string.
inline std::string bytes_of(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }
template <typename T> std::string bytes(const T &v) { return bytes_of(&v, sizeof(v)); }

inline std::string attr(u16 type, const std::string &payload)
{
    // The length counts the 4-byte header and the payload but not the padding: a one-byte payload
    // gives attr_len 5 in an 8-byte string. The field is 16 bits wide, so a payload may have at
    // most 65531 bytes.
    nlattr a = {u16(4 + payload.size()), type};
    std::string s = bytes_of(&a, 4) + payload;
    // The zero padding lets attributes be joined with + and still start on 4-byte boundaries.
    s.resize(NLA_ALIGN(int(s.size())), '\0');
    return s;
}
inline std::string attr_u8(u16 type, u8 v) { return attr(type, bytes(v)); }
inline std::string attr_u16(u16 type, u16 v) { return attr(type, bytes(v)); }
inline std::string attr_u32(u16 type, u32 v) { return attr(type, bytes(v)); }
// The terminating zero is part of the payload and its length: "tf0" gives attr_len 8.
inline std::string attr_str(u16 type, const std::string &v) { return attr(type, v + std::string(1, '\0')); }
template <typename T> std::string attr_rec(u16 type, const T &rec) { return attr(type, bytes(rec)); }

struct attribute {
    u16 type; // with its flag bits
    std::string payload;
    u16 kind() const { return u16(type & NLA_TYPE_MASK); }
    // An empty payload reads as 0xee, so a missing value is not mistaken for 0.
    u8 u8v() const { return payload.empty() ? 0xee : u8(payload[0]); }
    u16 u16v() const
    {
        u16 v = 0;
        // Copies only what is there: a shorter payload leaves the remaining bytes of v zero, a
        // longer one is cut to its first two. The value stays in host byte order.
        std::memcpy(&v, payload.data(), payload.size() < 2 ? payload.size() : 2);
        return v;
    }
    u32 u32v() const
    {
        u32 v = 0;
        std::memcpy(&v, payload.data(), payload.size() < 4 ? payload.size() : 4);
        return v;
    }
};

inline std::vector<attribute> parse_attrs(const std::string &s)
{
    std::vector<attribute> out;
    size_t at = 0;
    while (at + 4 <= s.size()) {
        nlattr na;
        std::memcpy(&na, s.data() + at, 4);
        EXPECT_GE(na.attr_len, 4);
        EXPECT_LE(at + na.attr_len, s.size());
        // The expectations above record a failure but do not stop the loop. Without this break a
        // length of 0 would never advance, and an oversized one would run past the stream.
        if (na.attr_len < 4 || at + na.attr_len > s.size())
            break;
        out.push_back({na.attr_type, s.substr(at + 4, na.attr_len - 4u)});
        at += NLA_ALIGN(na.attr_len);
    }
    // Also fails when the last attribute lacks its padding: a 5-byte stream holding one attribute
    // of length 5 moves at to 8.
    EXPECT_EQ(at, s.size()) << "trailing bytes after the attributes";
    return out;
}

inline std::vector<u16> kinds(const std::vector<attribute> &a)
{
    std::vector<u16> t;
    for (const auto &x : a)
        t.push_back(x.kind());
    return t;
}

// Returns the first match, or nullptr. The pointer goes into a, so the vector must outlive it and
// stay unchanged.
inline const attribute *find(const std::vector<attribute> &a, u16 kind)
{
    for (const auto &x : a)
        if (x.kind() == kind)
            return &x;
    return nullptr;
}

// The messages of one datagram.
inline std::vector<std::string> split(const std::string &d)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= d.size()) {
        nlmsghdr h = header_of(d, at);
        // A length below the header size could keep at from advancing, so the rest of the datagram
        // is given up.
        if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > d.size()) {
            ADD_FAILURE() << "cut message at " << at;
            break;
        }
        out.push_back(d.substr(at, h.nlmsg_len));
        at += NLMSG_ALIGN(h.nlmsg_len);
    }
    return out;
}

// One message of a known fixed header: that header and the attributes after it.
template <typename H> struct msg {
    nlmsghdr h = {};
    H fixed = {};
    std::vector<attribute> attrs;
};
template <typename H> msg<H> parse_msg(const std::string &m)
{
    msg<H> out;
    // Copied before the size check, so m must hold at least a netlink header, as the messages from
    // split do.
    std::memcpy(&out.h, m.data(), sizeof(out.h));
    EXPECT_GE(m.size(), sizeof(nlmsghdr) + sizeof(H));
    // A message too short for H comes back with fixed zeroed and no attributes.
    if (m.size() < sizeof(nlmsghdr) + sizeof(H))
        return out;
    std::memcpy(&out.fixed, m.data() + sizeof(nlmsghdr), sizeof(H));
    // Attributes start at the next 4-byte boundary after the fixed header: a one-byte H puts them
    // at 16 + 4 = 20.
    out.attrs = parse_attrs(m.substr(sizeof(nlmsghdr) + NLMSG_ALIGN(sizeof(H))));
    return out;
}

inline int route_socket(u32 groups = 0)
{
    int fd = nl_socket(NETLINK_ROUTE);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(nl_bind(fd, 0, groups), 0);
    EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    return fd;
}

// A listener of one group (any number, through the membership option).
inline int group_listener(int group)
{
    int fd = route_socket();
    EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, group), 0);
    return fd;
}

// Every message waiting on fd.
inline std::vector<std::string> drain(int fd)
{
    std::vector<std::string> out;
    for (;;) {
        int err = 0;
        std::string d = nl_recv(fd, 65536, &err);
        if (d.empty())
            break;
        for (auto &m : split(d))
            out.push_back(m);
    }
    return out;
}

// A request with the acknowledgement flag: its acknowledgement (error 0 and no text on success).
inline ack rtnl_request(int fd, u16 type, u16 flags, const std::string &payload, u32 seq = 1)
{
    EXPECT_GT(nl_send(fd, message(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), seq, payload)), 0);
    // Takes everything queued on fd, so other messages waiting there are dropped. The sequence
    // number is not compared, so no earlier acknowledgement may be left unread.
    std::vector<std::string> got = drain(fd);
    for (auto &m : got)
        if (header_of(m).nlmsg_type == NLMSG_ERROR)
            return ack_of(m);
    ADD_FAILURE() << "no acknowledgement";
    return {};
}

// A dump: its messages up to the end, the end's status (0, or the dump's error with its text).
struct dump_result {
    std::vector<std::string> msgs;
    ack end;
    int datagrams = 0;
};
inline dump_result dump(int fd, u16 type, const std::string &payload, u16 flags = 0, u32 seq = 9)
{
    dump_result r;
    EXPECT_GT(nl_send(fd, message(type, u16(NLM_F_REQUEST | NLM_F_DUMP | flags), seq, payload)), 0);
    // The bound turns a dump that never ends into a failure instead of a hang.
    for (int round = 0; round < 1000; round++) {
        int err = 0;
        std::string d = nl_recv(fd, 65536, &err);
        if (d.empty()) {
            ADD_FAILURE() << "dump ended without its end message: " << err;
            return r;
        }
        // Counts the datagram carrying the end marker too, so one data datagram and a separate end
        // give 2.
        r.datagrams++;
        for (auto &m : split(d)) {
            nlmsghdr h = header_of(m);
            if (h.nlmsg_type == NLMSG_DONE) {
                r.end.error = error_of(m);
                // The end's text follows its status.
                size_t at = sizeof(nlmsghdr) + 4;
                while (at + 4 <= m.size()) {
                    nlattr na;
                    std::memcpy(&na, m.data() + at, 4);
                    // A length below 4, such as zeroed trailing bytes, would stall the walk.
                    if (na.attr_len < 4)
                        break;
                    if (na.attr_type == NLMSGERR_ATTR_MSG)
                        r.end.msg = std::string(m.data() + at + 4);
                    at += NLA_ALIGN(na.attr_len);
                }
                return r;
            }
            if (h.nlmsg_type == NLMSG_ERROR) {
                r.end = ack_of(m);
                return r;
            }
            r.msgs.push_back(m);
        }
    }
    ADD_FAILURE() << "dump did not end";
    return r;
}

} // namespace rtnl_test
