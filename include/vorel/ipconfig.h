// Boot-time IPv4 configuration: the "ip=" (or "nfsaddrs="), "dhcpclass=" and
// "carrier_timeout=" options, and the late start-up step that configures one interface of the
// initial namespace from them or from a DHCP, BOOTP or RARP server.  Its results stay readable
// in /proc/net/pnp and /proc/net/ipconfig/ntp_servers.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct net_device;

// An unset address.
constexpr u32 IC_NONE = 0xffffffffu;
// Protocol bits: BOOTP, RARP, and DHCP on the BOOTP path.
constexpr int IC_BOOTP = 0x01, IC_RARP = 0x02, IC_PROTO_MASK = IC_BOOTP | IC_RARP, IC_USE_DHCP = 0x100;
constexpr int IC_CONF_SERVERS = 3;

// The configuration the options and the servers' answers fill in.
struct ic_config {
    int autoconfig_enabled;
    int set_manually;
    int protocols_enabled;
    u32 client_addr, server_addr, gateway_addr, netmask, root_server, answering_server;
    u32 name_servers[IC_CONF_SERVERS];
    u32 ntp_servers[IC_CONF_SERVERS];
    bool name_server_fallback;
    char requested_device[16];
    bool host_name_set;
    char domain[64];
    char root_path[256];
    int reply_mtu;
    char vendor_class[253];
    u8 client_id[253]; // the type byte, then the identifier
    unsigned int carrier_timeout; // seconds
    int got_reply;     // 0, IC_BOOTP or IC_RARP
    int dhcp_msg_type; // the last DHCP message type seen
    int protocol_used;
    net_device *chosen_device;
};
extern ic_config ic;

// The boot defaults of every value (start-up state; also what a new configuration starts from).
void ic_reset_config();

// The option parsers (1: taken).
int ip_auto_config_setup(char *addrs);
int vendor_class_identifier_setup(char *addrs);
int set_carrier_timeout(char *str);
// Splits a leading dotted address off a server path ("a.b.c.d:path" becomes "path"): the
// address, or IC_NONE with the path unchanged.
u32 root_nfs_parse_addr(char *name);

// The late start-up step: 0, -ENODEV, or -1 when the configuration failed.
int ip_auto_config();

} // namespace vorel
