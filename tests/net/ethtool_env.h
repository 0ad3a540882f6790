// The ethtool tests' common ground: generic netlink and the "ethtool" family started once per
// program (initcalls in the image), a driver of the tests' own whose ethtool operations read a
// per-test state and log their calls, and the request and answer helpers of the family.
#pragma once

#include "net/genl_env.h"
#include "net/netdev_env.h"
#include "../../net/ethtool/netlink.h"

#include <uapi/vorel/ethtool_netlink.h>
#include <vorel/ethtool.h>

#include <cstring>
#include <string>
#include <vector>

namespace ethtool_test {

using namespace vorel;
using namespace genl_test;

inline void ensure_ethnl()
{
    static bool done;
    ensure_genl();
    if (!done) {
        done = true;
        ASSERT_EQ(ethnl_init(), 0);
    }
}

// What the test driver answers and what it was asked.
struct driver_state {
    ethtool_link_ksettings ks = {};
    int set_result = 0;
    u32 link = 1;
    int ext_state_result = -EOPNOTSUPP;
    ethtool_link_ext_state_info ext_state = {};
    u64 link_down_events = ETHTOOL_STAT_NOT_SET;
    std::vector<std::string> stats_names; // string set 1
    int sset_calls = 0;
    std::vector<std::string> log;         // "set_link_ksettings", "begin", "complete"
};
inline driver_state drv;

inline int drv_get_ks(net_device *, ethtool_link_ksettings *ks)
{
    *ks = drv.ks;
    return 0;
}
inline int drv_set_ks(net_device *, const ethtool_link_ksettings *ks)
{
    drv.log.push_back("set_link_ksettings");
    if (drv.set_result)
        return drv.set_result;
    drv.ks = *ks;
    return 0;
}
inline u32 drv_get_link(net_device *) { return drv.link; }
inline int drv_get_ext_state(net_device *, ethtool_link_ext_state_info *info)
{
    *info = drv.ext_state;
    return drv.ext_state_result;
}
inline void drv_get_ext_stats(net_device *, ethtool_link_ext_stats *stats)
{
    stats->link_down_events = drv.link_down_events;
}
inline int drv_sset_count(net_device *, int sset)
{
    drv.sset_calls++;
    return sset == ETH_SS_STATS ? int(drv.stats_names.size()) : 0;
}
inline void drv_get_strings(net_device *, u32 sset, u8 *data)
{
    if (sset != ETH_SS_STATS)
        return;
    for (const std::string &s : drv.stats_names)
        ethtool_puts(&data, s.c_str());
}
inline int drv_begin(net_device *)
{
    drv.log.push_back("begin");
    return 0;
}
inline void drv_complete(net_device *) { drv.log.push_back("complete"); }

// A driver with link settings, link state, extended state and statistics strings.
inline ethtool_ops full_ops()
{
    ethtool_ops o = {};
    o.get_link = drv_get_link;
    o.get_link_ext_state = drv_get_ext_state;
    o.get_link_ext_stats = drv_get_ext_stats;
    o.get_link_ksettings = drv_get_ks;
    o.set_link_ksettings = drv_set_ks;
    o.get_sset_count = drv_sset_count;
    o.get_strings = drv_get_strings;
    o.begin = drv_begin;
    o.complete = drv_complete;
    return o;
}

inline void set_bit(u32 *mask, unsigned bit) { mask[bit / 32] |= 1u << (bit % 32); }
inline bool test_bit(const u32 *mask, unsigned bit) { return mask[bit / 32] & (1u << (bit % 32)); }

// A nested attribute of the given attributes (already encoded), with the nested flag.
inline std::string nest(u16 type, const std::string &inner)
{
    nlattr a = {u16(4 + inner.size()), u16(type | NLA_F_NESTED)};
    std::string s(reinterpret_cast<const char *>(&a), 4);
    s += inner;
    s.resize((s.size() + 3) & ~size_t(3), '\0');
    return s;
}
inline std::string tlv(u16 type, const void *data, size_t n)
{
    nlattr a = {u16(4 + n), type};
    std::string s(reinterpret_cast<const char *>(&a), 4);
    s.append(static_cast<const char *>(data), n);
    s.resize((s.size() + 3) & ~size_t(3), '\0');
    return s;
}
inline std::string tlv_u32(u16 type, u32 v) { return tlv(type, &v, 4); }
inline std::string tlv_u8(u16 type, u8 v) { return tlv(type, &v, 1); }
inline std::string tlv_str(u16 type, const char *s) { return tlv(type, s, std::strlen(s) + 1); }
inline std::string tlv_flag(u16 type) { return tlv(type, nullptr, 0); }

// A request header naming a device by name (and flags when non-zero).
inline std::string header_name(const char *name, u32 flags = 0)
{
    std::string in = tlv_str(ETHTOOL_A_HEADER_DEV_NAME, name);
    if (flags)
        in += tlv_u32(ETHTOOL_A_HEADER_FLAGS, flags);
    return nest(1, in);
}

// An ethtool socket (extended, capped acknowledgements) and the family's id.
struct ethsock {
    int fd = -1;
    u16 id = 0;
    ethsock()
    {
        fd = genl_socket();
        EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
        EXPECT_EQ(setopt(fd, NETLINK_CAP_ACK, 1), 0);
        id = family_id(fd, ETHTOOL_GENL_NAME);
        EXPECT_NE(id, 0);
    }
    ~ethsock() { close_now(fd); }
    // Sends a request of cmd with the encoded attributes.
    void send(u8 cmd, const std::string &attrs, u16 flags = NLM_F_REQUEST)
    {
        genl_test::request r(id, flags, cmd);
        r.m += attrs;
        EXPECT_EQ(send_to_kernel(fd, r.bytes()), int(r.bytes().size()));
    }
    // All messages waiting on the socket.
    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        for (;;) {
            std::string d = recv_one(fd);
            if (d.empty())
                return out;
            for (auto &m : messages(d))
                out.push_back(m);
        }
    }
    // A request with an acknowledgement asked for: the first answer (the error message of a set).
    std::string ask_ack(u8 cmd, const std::string &attrs)
    {
        send(cmd, attrs, NLM_F_REQUEST | NLM_F_ACK);
        return recv_one(fd);
    }
    std::string ask(u8 cmd, const std::string &attrs)
    {
        send(cmd, attrs);
        return recv_one(fd);
    }
};

inline std::string first(const attrs &a, u16 type)
{
    auto it = a.find(type);
    return it == a.end() ? std::string() : it->second;
}

} // namespace ethtool_test
