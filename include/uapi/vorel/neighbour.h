// Neighbour messages for programs: the header of neighbour and forwarding-database requests,
// answers and events, their attribute numbers, the entry flags and the permanent state.
#pragma once

#include <uapi/vorel/types.h>

// The neighbour message header (host byte order).
struct ndmsg {
    __u8 ndm_family;
    __u8 ndm_pad1;
    __u16 ndm_pad2;
    __s32 ndm_ifindex;
    __u16 ndm_state;
    __u8 ndm_flags;
    __u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12);

// Attributes.
#define NDA_UNSPEC 0
#define NDA_DST 1
#define NDA_LLADDR 2       // the link-layer address
#define NDA_CACHEINFO 3
#define NDA_PROBES 4
#define NDA_VLAN 5         // u16 VLAN id
#define NDA_PORT 6
#define NDA_VNI 7          // u32
#define NDA_IFINDEX 8      // u32 port index
#define NDA_MASTER 9       // u32 master index
#define NDA_LINK_NETNSID 10
#define NDA_SRC_VNI 11
#define NDA_PROTOCOL 12
#define NDA_NH_ID 13
#define NDA_FDB_EXT_ATTRS 14
#define NDA_FLAGS_EXT 15   // u32 extended entry flags
#define NDA_NDM_STATE_MASK 16
#define NDA_NDM_FLAGS_MASK 17
#define NDA_MAX 17

// Entry flags (ndm_flags).
#define NTF_SELF 0x02      // the device itself
#define NTF_MASTER 0x04    // the device's master

// Entry states (ndm_state).
#define NUD_PERMANENT 0x80 // a permanent (local) entry

// ---- neighbour entries and tables --------------------------------------------------------------

// More entry flags (ndm_flags): in use, proxy entry, externally learned, router.  The extended
// flags (NDA_FLAGS_EXT) are managed and externally validated.
#define NTF_USE 0x01
#define NTF_PROXY 0x08
#define NTF_EXT_LEARNED 0x10
#define NTF_OFFLOADED 0x20
#define NTF_STICKY 0x40
#define NTF_ROUTER 0x80
#define NTF_EXT_MANAGED 0x01
#define NTF_EXT_EXT_VALIDATED 0x04

// Entry states (one bit each).
#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40

// The cache information of an entry: ages in 1/100 s and the references other than the
// table's own.
struct nda_cacheinfo {
    __u32 ndm_confirmed;
    __u32 ndm_used;
    __u32 ndm_updated;
    __u32 ndm_refcnt;
};
static_assert(sizeof(nda_cacheinfo) == 16);

// The answer type of table requests.
#ifndef RTM_NEWNEIGHTBL
#define RTM_NEWNEIGHTBL 64
#endif

// The neighbour-table message header.
struct ndtmsg {
    __u8 ndtm_family;
    __u8 ndtm_pad1;
    __u16 ndtm_pad2;
};
static_assert(sizeof(ndtmsg) == 4);

// Table attributes.
#define NDTA_UNSPEC 0
#define NDTA_NAME 1
#define NDTA_THRESH1 2
#define NDTA_THRESH2 3
#define NDTA_THRESH3 4
#define NDTA_CONFIG 5
#define NDTA_PARMS 6
#define NDTA_STATS 7
#define NDTA_GC_INTERVAL 8
#define NDTA_PAD 9
#define NDTA_MAX 9

// The table's configuration (NDTA_CONFIG).
struct ndt_config {
    __u16 ndtc_key_len;
    __u16 ndtc_entry_size;
    __u32 ndtc_entries;
    __u32 ndtc_last_flush;  // ms since the last forced flush
    __u32 ndtc_last_rand;   // ms since the last randomisation of the reachable times
    __u32 ndtc_hash_rnd;
    __u32 ndtc_hash_mask;
    __u32 ndtc_hash_chain_gc;
    __u32 ndtc_proxy_qlen;
};
static_assert(sizeof(ndt_config) == 32);

// The table's counters (NDTA_STATS).
struct ndt_stats {
    __u64 ndts_allocs;
    __u64 ndts_destroys;
    __u64 ndts_hash_grows;
    __u64 ndts_res_failed;
    __u64 ndts_lookups;
    __u64 ndts_hits;
    __u64 ndts_rcv_probes_mcast;
    __u64 ndts_rcv_probes_ucast;
    __u64 ndts_periodic_gc_runs;
    __u64 ndts_forced_gc_runs;
    __u64 ndts_table_fulls;
};
static_assert(sizeof(ndt_stats) == 88);

// Parameter attributes, nested in NDTA_PARMS.
#define NDTPA_UNSPEC 0
#define NDTPA_IFINDEX 1
#define NDTPA_REFCNT 2
#define NDTPA_REACHABLE_TIME 3
#define NDTPA_BASE_REACHABLE_TIME 4
#define NDTPA_RETRANS_TIME 5
#define NDTPA_GC_STALETIME 6
#define NDTPA_DELAY_PROBE_TIME 7
#define NDTPA_QUEUE_LEN 8
#define NDTPA_APP_PROBES 9
#define NDTPA_UCAST_PROBES 10
#define NDTPA_MCAST_PROBES 11
#define NDTPA_ANYCAST_DELAY 12
#define NDTPA_PROXY_DELAY 13
#define NDTPA_PROXY_QLEN 14
#define NDTPA_LOCKTIME 15
#define NDTPA_QUEUE_LENBYTES 16
#define NDTPA_MCAST_REPROBES 17
#define NDTPA_PAD 18
#define NDTPA_INTERVAL_PROBE_TIME_MS 19
#define NDTPA_MAX 19
