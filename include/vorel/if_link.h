// What a driver reports about one of its virtual functions when a link message is written: the
// configuration record (the writer presets the fields a driver may leave alone) and the
// traffic counters.
#pragma once

#include <uapi/vorel/if_link.h>
#include <vorel/byteorder.h>
#include <vorel/types.h>

namespace vorel {

struct ifla_vf_info {
    u32 vf;
    u8 mac[32];
    u32 vlan;
    u32 qos;
    u32 spoofchk;      // preset to -1
    u32 linkstate;
    u32 min_tx_rate;
    u32 max_tx_rate;
    u32 rss_query_en;  // preset to -1
    u32 trusted;       // preset to -1
    be16 vlan_proto;   // preset to 802.1Q
};

struct ifla_vf_stats {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, broadcast, multicast, rx_dropped, tx_dropped;
};

} // namespace vorel
