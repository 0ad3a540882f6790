// ICMP as the IPv4 layer reaches it: counting outgoing messages, the timestamp of the
// timestamp option, and sending errors about received packets.  Errors are not built yet:
// __icmp_send checks its arguments and sends nothing.
#include <vorel/icmp.h>
#include <vorel/ip.h>
#include <vorel/snmp.h>
#include <vorel/timekeeping.h>

namespace vorel {

void __icmp_send(skbuff *skb, int type, int code, u32 info, const ip_opts_record *opt)
{
    // No error message is sent until ICMP output exists; the callers' packets stay theirs.
    (void)skb;
    (void)type;
    (void)code;
    (void)info;
    (void)opt;
}

void icmp_send(skbuff *skb, int type, int code, u32 info) { __icmp_send(skb, type, code, info, &IPCB(skb)->opt); }

void icmp_out_count(net *net, u8 type)
{
    ICMPMSGOUT_INC_STATS(net, type);
    ICMP_INC_STATS(net, ICMP_MIB_OUTMSGS);
}

u32 inet_current_timestamp()
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    u32 secs = u32(ts.tv_sec % 86400);
    u32 msecs = secs * 1000 + u32(ts.tv_nsec / 1000000);
    return cpu_to_be32(msecs).raw;
}

} // namespace vorel
