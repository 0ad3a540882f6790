// The packet family's user interface: the link-layer address, the option numbers of level
// SOL_PACKET, the ring request and frame formats, the status bits of ring frames and the
// records of memberships, statistics and auxiliary data.
#pragma once

#include <uapi/vorel/types.h>

struct sockaddr_ll {
    __u16 sll_family;
    __u16 sll_protocol; // network byte order
    __s32 sll_ifindex;
    __u16 sll_hatype;
    __u8 sll_pkttype;
    __u8 sll_halen;
    __u8 sll_addr[8];
};

// The legacy (SOCK_PACKET) address.
struct sockaddr_pkt {
    __u16 spkt_family;
    __u8 spkt_device[14];
    __u16 spkt_protocol; // network byte order
};

#define SOL_PACKET 263


// Options.
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_RX_RING 5
#define PACKET_STATISTICS 6
#define PACKET_COPY_THRESH 7
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9
#define PACKET_VERSION 10
#define PACKET_HDRLEN 11
#define PACKET_RESERVE 12
#define PACKET_TX_RING 13
#define PACKET_LOSS 14
#define PACKET_VNET_HDR 15
#define PACKET_TX_TIMESTAMP 16
#define PACKET_TIMESTAMP 17
#define PACKET_FANOUT 18
#define PACKET_TX_HAS_OFF 19
#define PACKET_QDISC_BYPASS 20
#define PACKET_ROLLOVER_STATS 21
#define PACKET_FANOUT_DATA 22
#define PACKET_IGNORE_OUTGOING 23
#define PACKET_VNET_HDR_SZ 24

// Fanout modes (low byte) and flags (high byte) of the fanout option's type word.
#define PACKET_FANOUT_HASH 0
#define PACKET_FANOUT_LB 1
#define PACKET_FANOUT_CPU 2
#define PACKET_FANOUT_ROLLOVER 3
#define PACKET_FANOUT_RND 4
#define PACKET_FANOUT_QM 5
#define PACKET_FANOUT_CBPF 6
#define PACKET_FANOUT_EBPF 7
#define PACKET_FANOUT_FLAG_ROLLOVER 0x1000
#define PACKET_FANOUT_FLAG_UNIQUEID 0x2000
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#define PACKET_FANOUT_FLAG_DEFRAG 0x8000

// Membership types.
#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3

// Ring versions.
#define TPACKET_V1 0
#define TPACKET_V2 1
#define TPACKET_V3 2

// Receive status bits.
#define TP_STATUS_KERNEL 0
#define TP_STATUS_USER 0x1
#define TP_STATUS_COPY 0x2
#define TP_STATUS_LOSING 0x4
#define TP_STATUS_CSUMNOTREADY 0x8
#define TP_STATUS_VLAN_VALID 0x10
#define TP_STATUS_BLK_TMO 0x20
#define TP_STATUS_VLAN_TPID_VALID 0x40
#define TP_STATUS_CSUM_VALID 0x80
#define TP_STATUS_GSO_TCP 0x100
#define TP_STATUS_TS_SOFTWARE 0x20000000
#define TP_STATUS_TS_RAW_HARDWARE 0x80000000u
// Transmit status values.
#define TP_STATUS_AVAILABLE 0
#define TP_STATUS_SEND_REQUEST 0x1
#define TP_STATUS_SENDING 0x2
#define TP_STATUS_WRONG_FORMAT 0x4

// Feature bits of a version 3 ring request.
#define TP_FT_REQ_FILL_RXHASH 0x1

struct ring_request {
    __u32 block_size;
    __u32 block_nr;
    __u32 frame_size;
    __u32 frame_nr;
};

struct ring_request_v3 {
    __u32 block_size;
    __u32 block_nr;
    __u32 frame_size;
    __u32 frame_nr;
    __u32 retire_blk_tov;
    __u32 sizeof_priv;
    __u32 feature_req_word;
};

struct frame_header_v1 {
    __u32 status;
    __u32 len;
    __u32 snaplen;
    __u16 mac;
    __u16 net;
    __u32 sec;
    __u32 usec;
};

struct frame_header_v2 {
    __u32 status;
    __u32 len;
    __u32 snaplen;
    __u16 mac;
    __u16 net;
    __u32 sec;
    __u32 nsec;
    __u16 vlan_tci;
    __u16 vlan_tpid;
    __u8 reserved[4];
};

struct frame_header_v3 {
    __u32 next_offset;
    __u32 sec;
    __u32 nsec;
    __u32 snaplen;
    __u32 len;
    __u32 status;
    __u16 mac;
    __u16 net;
    __u32 rxhash;
    __u32 vlan_tci;
    __u16 vlan_tpid;
    __u16 reserved;
    __u8 reserved2[8];
};

struct block_descriptor {
    __u32 version;
    __u32 offset_to_priv;
    __u32 block_status;
    __u32 num_pkts;
    __u32 offset_to_first_pkt;
    __u32 blk_len;
    __u64 seq_num;
    __u32 first_sec, first_nsec;
    __u32 last_sec, last_nsec;
};

// Frame header sizes of the versions and the offset of the address after them.
#define TPACKET_ALIGNMENT 16
#define TPACKET_ALIGN(x) (((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))
#define TPACKET_HDRLEN (TPACKET_ALIGN(sizeof(struct frame_header_v1)) + sizeof(struct sockaddr_ll))
#define TPACKET2_HDRLEN (TPACKET_ALIGN(sizeof(struct frame_header_v2)) + sizeof(struct sockaddr_ll))
#define TPACKET3_HDRLEN (TPACKET_ALIGN(sizeof(struct frame_header_v3)) + sizeof(struct sockaddr_ll))

struct membership_request {
    __s32 mr_ifindex;
    __u16 mr_type;
    __u16 mr_alen;
    __u8 mr_address[32];
};

struct packet_stats {
    __u32 tp_packets;
    __u32 tp_drops;
};

struct packet_stats_v3 {
    __u32 tp_packets;
    __u32 tp_drops;
    __u32 tp_freeze_q_cnt;
};

struct rollover_stats {
    __u64 tp_all;
    __u64 tp_huge;
    __u64 tp_failed;
} __attribute__((aligned(8)));

struct aux_data {
    __u32 tp_status;
    __u32 tp_len;
    __u32 tp_snaplen;
    __u16 tp_mac;
    __u16 tp_net;
    __u16 tp_vlan_tci;
    __u16 tp_vlan_tpid;
};

