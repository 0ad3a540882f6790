// Parsing a netlink message of 16 attributes against a strict policy, written into a socket
// buffer by the attribute writers; and the byte queue limits per packet: one packet queued and
// one completed, one packet in flight.
#include "bench.h"

#include <vorel/dynamic_queue_limits.h>
#include <vorel/nlattr.h>

namespace {

using namespace vorel;

constexpr int MAXTYPE = 16;

// Indexed by attribute type, so type 0 takes an empty slot; the 2 passed with this table below is
// the highest type, not the number of entries.
constexpr nla_policy inner[] = {{}, NLA_POLICY(NLA_U32), NLA_POLICY(NLA_U16)};
constexpr nla_policy policy[MAXTYPE + 1] = {
    {},
    NLA_POLICY(NLA_U8),
    NLA_POLICY(NLA_U16),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U64),
    NLA_POLICY(NLA_STRING, 15),
    NLA_POLICY(NLA_FLAG),
    NLA_POLICY_RANGE(NLA_U32, 1, 1000),
    NLA_POLICY_NESTED(inner, 2),
    NLA_POLICY(NLA_BINARY, 16),
    NLA_POLICY(NLA_S32),
    NLA_POLICY_MASK(NLA_U32, 0xff),
    NLA_POLICY(NLA_BE16),
    NLA_POLICY(NLA_UINT),
    NLA_POLICY(NLA_NUL_STRING, 15),
    NLA_POLICY_RANGE(NLA_S16, -100, 100),
    NLA_POLICY(NLA_MSECS),
};

// The buffer's pointers aim into the message's own area, so a copied message would still point at
// the old one; use it where it was built.
struct message {
    alignas(8) u8 area[512];
    skbuff skb{};
    message()
    {
        // Head, data and tail start together at length zero; each put below appends at tail and
        // grows len, which later bounds the parse.
        skb = {.len = 0, .data_len = 0, .tail = area, .end = area + sizeof(area), .head = area, .data = area};
        u8 u8v = 7;
        u16 u16v = 300;
        // These pass their checks: 500 lies in 1 to 1000, and 0x3f has no bit outside 0xff.
        u32 u32v = 70000, ranged = 500, masked = 0x3f;
        u64 u64v = 1ull << 40, msecs = 1500;
        s32 s32v = -5;
        s16 s16v = -50;
        be16 port = cpu_to_be16(8080);
        u8 blob[12] = {1, 2, 3};
        nla_put(&skb, 1, 1, &u8v);
        nla_put(&skb, 2, 2, &u16v);
        nla_put(&skb, 3, 4, &u32v);
        nla_put_64bit(&skb, 4, 8, &u64v, 0);
        nla_put(&skb, 5, 7, "eth0.10");
        nla_put(&skb, 6, 0, nullptr);
        nla_put(&skb, 7, 4, &ranged);
        // Reserves a header and 16 payload bytes, which the loop below must fill. Strict
        // validation wants the nested flag on this type.
        nlattr *nest = nla_reserve(&skb, 8 | NLA_F_NESTED, 16);
        u8 *p = static_cast<u8 *>(nla_data(nest));
        const u8 in[16] = {8, 0, 1, 0, 0x10, 0, 0, 0, 6, 0, 2, 0, 0x20, 0, 0, 0};
        for (int i = 0; i < 16; i++)
            p[i] = in[i];
        nla_put(&skb, 9, 12, blob);
        nla_put(&skb, 10, 4, &s32v);
        nla_put(&skb, 11, 4, &masked);
        nla_put(&skb, 12, 2, &port);
        nla_put(&skb, 13, 8, &u64v);
        nla_put(&skb, 14, 6, "wlan0");
        nla_put(&skb, 15, 2, &s16v);
        nla_put(&skb, 16, 8, &msecs);
    }
};

} // namespace

BENCH(nla_parse)
{
    static message m;
    nlattr *tb[MAXTYPE + 1];
    int err = 0;
    bench::report("__nla_parse 16 attributes (strict)", bench::measure([&](uint64_t n) {
                      for (uint64_t i = 0; i < n; i++) {
                          err |= __nla_parse(tb, MAXTYPE, reinterpret_cast<const nlattr *>(m.area), int(m.skb.len),
                                             policy, NL_VALIDATE_STRICT, nullptr);
                          bench::clobber();
                      }
                  }),
                  m.skb.len);
    // Errors are gathered across the loop and checked once here; a refused message would end its
    // parse early and make the time meaningless.
    if (err)
        __builtin_trap();
    bench::keep(tb[16]);
}

BENCH(dql_completed)
{
    dql q{};
    dql_init(&q, 1000);
    // Leaves 1500 bytes in flight before timing: each round rises to 3000 and falls back to 1500,
    // so the queue never runs empty and no completion exceeds what was queued.
    dql_queued(&q, 1500);
    bench::report("dql_queued + dql_completed per packet", bench::measure([&](uint64_t n) {
                      for (uint64_t i = 0; i < n; i++) {
                          dql_queued(&q, 1500);
                          dql_completed(&q, 1500);
                          bench::clobber();
                      }
                  }));
    bench::keep(q.limit);
}
