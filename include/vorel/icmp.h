// ICMP (net/ipv4/icmp.cpp): the message types and codes, the receive handler and its control
// table, sending replies and errors about received packets with the namespace credit and the
// per-destination limit, counting outgoing messages, the extended echo probe, the extension
// check of received errors, and the timestamp of the timestamp option.
#pragma once

#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

// A message with a bad checksum (ICMP and ICMPv6 input).
constexpr drop_reason SKB_DROP_REASON_ICMP_CSUM = 83;

struct ip_opts_record;
struct net;
struct net_device;
struct skbuff;

// ---- the extension structure of error messages (RFC 4884) with the interface object (RFC 5837)

constexpr u8 ICMP_EXT_VERSION_2 = 2;
constexpr u8 ICMP_EXT_OBJ_CLASS_IIO = 2;
// C-type bits of the interface object: role "incoming interface" (0) and the parts present.
constexpr u8 ICMP_EXT_CTYPE_IIO_ROLE_IN = 0x00;
constexpr u8 ICMP_EXT_IIO_IFINDEX = 0x08, ICMP_EXT_IIO_IPADDR = 0x04, ICMP_EXT_IIO_NAME = 0x02, ICMP_EXT_IIO_MTU = 0x01;
// Address family numbers of the object's address part.
constexpr u16 ICMP_AFI_IP = 1, ICMP_AFI_IP6 = 2;
// The largest interface object: header, index, an IPv6 address part, the name part, the MTU.
constexpr unsigned int ICMP_EXT_IIO_MAX_LEN = 4 + 4 + 20 + 20 + 4;
// The extension header that precedes the objects.
constexpr unsigned int ICMP_EXT_HDR_LEN = 4;

// Writes the incoming-interface object to obj (room for ICMP_EXT_IIO_MAX_LEN bytes): the
// interface index, then, when dev is given, the address part (when addr is given: afi
// ICMP_AFI_IP with 4 bytes, ICMP_AFI_IP6 with 16), the name part and the MTU.  Its length.
unsigned int icmp_ext_iio_fill(u8 *obj, u32 ifindex, const net_device *dev, u16 afi, const void *addr);
// Completes the extension header at ext for obj_len bytes of objects behind it: version 2 and
// the checksum over header and objects.
void icmp_ext_hdr_fill(u8 *ext, unsigned int obj_len);

// Message types.
constexpr u8 ICMP_ECHOREPLY = 0, ICMP_DEST_UNREACH = 3, ICMP_SOURCE_QUENCH = 4, ICMP_REDIRECT = 5, ICMP_ECHO = 8,
             ICMP_TIME_EXCEEDED = 11, ICMP_PARAMETERPROB = 12, ICMP_TIMESTAMP = 13, ICMP_TIMESTAMPREPLY = 14,
             ICMP_INFO_REQUEST = 15, ICMP_INFO_REPLY = 16, ICMP_ADDRESS = 17, ICMP_ADDRESSREPLY = 18,
             NR_ICMP_TYPES = 18, ICMP_EXT_ECHO = 42, ICMP_EXT_ECHOREPLY = 43;
// The extended-echo reply type of an ICMPv6 probe.
constexpr u8 ICMPV6_EXT_ECHO_REPLY = 161;
// Extended-echo reply codes and status bits (low byte of the sequence field).
constexpr u8 ICMP_EXT_CODE_MAL_QUERY = 1, ICMP_EXT_CODE_NO_IF = 2;
constexpr u8 ICMP_EXT_ECHOREPLY_ACTIVE = 0x04, ICMP_EXT_ECHOREPLY_IPV4 = 0x02, ICMP_EXT_ECHOREPLY_IPV6 = 0x01;
constexpr u16 ICMP_EXT_ECHO_LOCAL = 0x0001; // the local bit of the sequence field
// Extended-echo object C-types: by name, by index, by address.
constexpr u8 ICMP_EXT_ECHO_CTYPE_NAME = 1, ICMP_EXT_ECHO_CTYPE_INDEX = 2, ICMP_EXT_ECHO_CTYPE_ADDR = 3;
// The "time exceeded received" ICMP statistic.
constexpr int ICMP_MIB_INTIMEEXCDS = 4;
// The source of errors that have no better one: 192.0.0.8 (host order).
constexpr u32 ICMP_DUMMY_SOURCE = 0xc0000008;
// Destination-unreachable codes.
constexpr u8 ICMP_NET_UNREACH = 0, ICMP_HOST_UNREACH = 1, ICMP_PROT_UNREACH = 2, ICMP_PORT_UNREACH = 3,
             ICMP_FRAG_NEEDED = 4, ICMP_SR_FAILED = 5, ICMP_PKT_FILTERED = 13;
// Redirect codes.
constexpr u8 ICMP_REDIR_NET = 0, ICMP_REDIR_HOST = 1;
// Time-exceeded codes.
constexpr u8 ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1;

// The ICMP header.
struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum; // network order
    u32 un;       // echo identifier and sequence, gateway, or the MTU word
};
static_assert(sizeof(icmphdr) == 8);

inline icmphdr *icmp_hdr(const skbuff *skb);

// Whether the type is an error message (types above 18 count as errors).
bool icmp_is_err(int type);

// The receive handler of protocol 1 (0: consumed, 1: dropped) and the error handler for the
// messages this host sent.
int icmp_rcv(skbuff *skb);
int icmp_err(skbuff *skb, u32 info);

// The errno a destination-unreachable code (0..15) reports and whether it ends a connection.
struct icmp_err_entry {
    int errno_val;
    bool fatal;
};
constexpr unsigned int NR_ICMP_UNREACH = 15;
extern const icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1];
// The protocol record of protocol 1 (no-policy).
struct net_protocol;
extern const net_protocol icmp_protocol;

// The namespace credit: whether one more message may go, and spending from it.
bool icmp_global_allow(net *net);
void icmp_global_consume(net *net);
// Fills the code and status of an extended-echo reply to the request header icmphdr; false
// when no reply is to be sent.
bool icmp_build_probe(skbuff *skb, icmphdr *icmph);

// The extension of a received error as the error queue reports it.
struct sock_ee_data_rfc4884 {
    u16 len;   // payload length, 0: none
    u8 flags;  // bit 0: the extension is invalid
    u8 reserved;
};
constexpr u8 SO_EE_RFC4884_FLAG_INVALID = 1;
void ip_icmp_error_rfc4884(const skbuff *skb, sock_ee_data_rfc4884 *out, int thlen, int off);

// Start-up: the control socket and the per-namespace defaults (0 or the error).
int icmp_init();

// Sends an error of type and code with the 32-bit info word (host order: a parameter problem's
// pointer in its top byte, the MTU of a fragmentation-needed error) about the received packet
// skb, whose IP options are opt; returns nothing.
void __icmp_send(skbuff *skb, int type, int code, u32 info, const ip_opts_record *opt);
// The same with the packet's own control-block options.
void icmp_send(skbuff *skb, int type, int code, u32 info);
// Counts one outgoing message of type ("OutMsgs" and the type's output counter).
void icmp_out_count(net *net, u8 type);
// Milliseconds since midnight UTC, network order.
u32 inet_current_timestamp();

inline icmphdr *icmp_hdr(const skbuff *skb) { return reinterpret_cast<icmphdr *>(skb_transport_header(skb)); }

} // namespace vorel
