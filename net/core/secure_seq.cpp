// Keyed hashes for TCP initial sequence numbers and timestamp offsets and for the per-destination
// offsets of connect-time port selection.  The secret is drawn once and never changes, so the
// same addresses and ports always hash alike: sequence numbers of two such connections differ
// only by the 64-nanosecond clock.
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/once.h>
#include <vorel/random.h>
#include <vorel/secure_seq.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

namespace vorel {

constinit siphash_key_t net_secret = {};

static void net_secret_fill(siphash_key_t *key) { get_random_bytes(key, sizeof(*key)); }

static void net_secret_init() { DO_ONCE(net_secret_fill, &net_secret); }

// The hash's high half advanced by the real-time clock in 64 ns units; the low half is the
// timestamp offset when the namespace's TCP timestamps setting is exactly 1.
static tcp_seq_and_ts_off seq_and_ts_off(const net *net, u64 hash)
{
    u32 clock = u32(ktime_get_real_ns() >> 6);
    return {u32(hash >> 32) + clock, READ_ONCE(net->ipv4.sysctl_tcp_timestamps) == 1 ? u32(hash) : 0};
}

tcp_seq_and_ts_off secure_tcp_seq_and_ts_off(const net *net, u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    net_secret_init();
    u64 hash = siphash_3u32(saddr, daddr, u32(sport) << 16 | dport, &net_secret);
    return seq_and_ts_off(net, hash);
}

tcp_seq_and_ts_off secure_tcpv6_seq_and_ts_off(const net *net, const u32 *saddr, const u32 *daddr, u16 sport,
                                               u16 dport)
{
    // Source and destination addresses, source and destination ports: 36 bytes.
    u8 combined[36];
    net_secret_init();
    memcpy(combined, saddr, 16);
    memcpy(combined + 16, daddr, 16);
    memcpy(combined + 32, &sport, 2);
    memcpy(combined + 34, &dport, 2);
    return seq_and_ts_off(net, siphash(combined, sizeof combined, &net_secret));
}

// The current 10-second slot.
static u32 port_time_slot() { return u32(jiffies / (10 * HZ)); }

u64 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
    net_secret_init();
    u32 words[4] = {saddr, daddr, dport, port_time_slot()};
    return siphash(words, sizeof words, &net_secret);
}

u64 secure_ipv6_port_ephemeral(const u32 *saddr, const u32 *daddr, u16 dport)
{
    // Source and destination addresses, the time slot and the destination port: 38 bytes.
    u8 combined[38];
    net_secret_init();
    u32 slot = port_time_slot();
    memcpy(combined, saddr, 16);
    memcpy(combined + 16, daddr, 16);
    memcpy(combined + 32, &slot, 4);
    memcpy(combined + 36, &dport, 2);
    return siphash(combined, sizeof combined, &net_secret);
}

} // namespace vorel
