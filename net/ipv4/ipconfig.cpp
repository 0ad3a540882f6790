// Boot-time IPv4 configuration of one interface of the initial namespace, before user space
// starts: from the "ip=" option alone, or from a DHCP, BOOTP or RARP server reached through
// every qualifying device.  The step opens the candidate devices, waits for a carrier, runs the
// exchange, sets address, netmask and broadcast of the chosen device, adds the default route,
// records names and servers and closes the other devices again.  Everything but what the two
// /proc files show is used once; replies are read in the receive path while the boot thread
// polls for them.
#include <vorel/ipconfig.h>

#include <vorel/arp.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/device_link.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/inetdevice.h>
#include <vorel/init.h>
#include <vorel/ip.h>
#include <vorel/ip_fib.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/ratelimit.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/utsname.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/in.h>

namespace vorel {

namespace {
// The boot defaults: autoconfiguration off until an option asks for it, DHCP over BOOTP and
// RARP, every address unset, 120 seconds for a carrier.
constexpr ic_config ic_boot_defaults()
{
    // Every address starts as IC_NONE, because later code fills in a value only where it still
    // finds IC_NONE; a zero left here would count as a configured address.
    ic_config c = {};
    c.protocols_enabled = IC_PROTO_MASK | IC_USE_DHCP;
    c.client_addr = c.server_addr = c.gateway_addr = c.netmask = c.root_server = IC_NONE;
    c.answering_server = IC_NONE;
    for (int i = 0; i < IC_CONF_SERVERS; i++)
        c.name_servers[i] = c.ntp_servers[i] = IC_NONE;
    c.carrier_timeout = 120;
    return c;
}
} // namespace

// constinit makes these defaults part of the load image. With a run-time initializer, values that
// the option handlers store early in boot could be overwritten afterwards.
constinit ic_config ic = ic_boot_defaults();

namespace {

// DHCP message types.
constexpr u8 DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5;
constexpr u8 ic_bootp_cookie[4] = {99, 130, 83, 99};
// The vendor area takes what is left of a 576-byte packet: 20 bytes of IP header, 8 of UDP and 236
// of BOOTP fields make 264, and 264 + 312 = 576. The static_assert below holds bootp_pkt to that
// sum.
constexpr unsigned int IC_VENDOR_LEN = 312;
constexpr int IC_MAX_DEV_WAIT_ROUNDS = 12;
// Counts full passes over the device list in ic_dynamic, not single packets.
constexpr int IC_RETRIES = 6;
constexpr unsigned long IC_TIMEOUT_MAX = 30000;
constexpr unsigned int IC_BOOTP_MIN_MTU = 364;

// The request and reply on the wire, from the IPv4 header on.
struct bootp_pkt {
    // The struct is laid directly over packet bytes, for sending and receiving. Field order and
    // widths are therefore the wire format, and nothing may be inserted or widened.
    iphdr iph;
    be16 sport, dport, ulen;
    u16 ucheck;
    u8 op;
    u8 htype;
    u8 hlen;
    u8 hops;
    // Sent and compared as raw bits, so it needs no byte-order conversion.
    u32 xid;
    be16 secs;
    be16 flags;
    u32 client_ip;
    u32 your_ip;
    u32 server_ip;
    u32 relay_ip;
    u8 hw_addr[16];
    u8 serv_name[64];
    u8 boot_file[128];
    // A reply may end before or inside this area, so the receive path bounds its reads by the UDP
    // length and never by sizeof.
    u8 exten[IC_VENDOR_LEN];
};
static_assert(sizeof(bootp_pkt) == 576);
// The BOOTP header without the vendor area, from the UDP header on.
constexpr unsigned int IC_BOOTP_UDP_MIN = 8 + 236;

// One device opened for the exchange.
struct ic_device {
    ic_device *next;
    net_device *dev;
    // Saved so that closing can put the device back into the state it was found in.
    unsigned short flags; // before opening
    // The protocols this device can run, already limited to the enabled ones. ic_dynamic tests it
    // before each send.
    unsigned short able;
    // Random per device when BOOTP is possible, otherwise 0. A reply must echo the value of the
    // very device it arrives on.
    u32 xid;
};

// The list is built before the packet handlers are registered and freed after they are removed, so
// the receive path can walk it without the list changing. Keep that order when moving calls.
ic_device *ic_first_dev;
// Set by the receive handlers under ic_recv_lock, or by ip_auto_config when the address was given
// and just one device is open. It points into the list above.
ic_device *ic_dev; // the chosen one
// The union of able over all opened devices. It decides which packet handlers ic_dynamic
// registers.
int ic_proto_have_if;
// Guards the reply state in ic and ic_dev between the receive handlers and the polling boot
// thread. The thread takes it with the _bh variant, since a handler running on the same CPU would
// otherwise spin on a lock its own CPU holds.
DEFINE_SPINLOCK(ic_recv_lock);
// Kept outside ic on purpose of lifetime: ic_reset_config replaces ic as a whole, and a later run
// must still know that the /proc entries exist.
bool ic_procs_made;

inline new_utsname *ic_uts() { return &init_uts_ns.name; }

void ic_nameservers_predef()
{
    for (int i = 0; i < IC_CONF_SERVERS; i++)
        ic.name_servers[i] = IC_NONE;
}
void ic_ntp_servers_predef()
{
    for (int i = 0; i < IC_CONF_SERVERS; i++)
        ic.ntp_servers[i] = IC_NONE;
}

// A dotted address of a field; 0.0.0.0 is stored as unset, a bad text leaves *out alone.
void ic_parse_addr(const char *s, u32 *out)
{
    u8 b[4];
    const char *end = nullptr;
    if (!in4_pton(s, -1, b, -1, &end) || *end)
        return;
    u32 a;
    memcpy(&a, b, 4);
    *out = a ? a : IC_NONE;
}

// Copies at most max characters of a length-counted text, always terminated.
void ic_copy_string(char *dest, const u8 *src, unsigned int len, unsigned int max)
{
    // dest needs room for max + 1 bytes, because the terminator goes behind the copied text.
    // Callers pass the buffer size less one, or a smaller limit.
    if (len > max)
        len = max;
    memcpy(dest, src, len);
    dest[len] = 0;
}

// A protocol word: 1 when name is one (and the protocols follow it), else 0.
int ic_proto_name(char *name)
{
    if (!strcmp(name, "on") || !strcmp(name, "any"))
        return 1;
    if (!strcmp(name, "off") || !strcmp(name, "none"))
        return 0;
    // Only the first four characters are compared, so the identifier may follow directly. Clearing
    // IC_RARP leaves BOOTP and the DHCP flag as they were, which by default means DHCP alone.
    if (!strncmp(name, "dhcp", 4)) {
        ic.protocols_enabled &= ~IC_RARP;
        // "dhcp,TYPE,IDENTIFIER": a client identifier of that type.
        char *client_id = strstr(name, "dhcp,");
        // For "dhcp,1,box" client_id points at "1,box". The comma is cut to parse the type 1 into
        // client_id[0], "box" goes in from client_id[1] on, and the comma is put back so the
        // option text stays whole.
        if (client_id) {
            client_id += 5;
            char *v = strchr(client_id, ',');
            if (!v)
                return 1;
            *v = 0;
            u8 type;
            // A type that is no 8-bit number keeps the previous type byte, but the identifier
            // behind it is stored all the same.
            if (kstrtou8(client_id, 0, &type) == 0)
                ic.client_id[0] = type;
            strscpy(reinterpret_cast<char *>(ic.client_id + 1), v + 1, sizeof(ic.client_id) - 1);
            *v = ',';
        }
        return 1;
    }
    if (!strcmp(name, "rarp")) {
        // Replaces the whole protocol set, including the DHCP flag, unlike the words that only
        // clear bits.
        ic.protocols_enabled = (ic.protocols_enabled & ~(IC_PROTO_MASK | IC_USE_DHCP)) | IC_RARP;
        return 1;
    }
    if (!strcmp(name, "both")) {
        // With the defaults this leaves BOOTP and RARP, so both kinds of request go out on each
        // pass.
        ic.protocols_enabled &= ~IC_USE_DHCP;
        return 1;
    }
    return 0;
}

// Length of the text without the type byte in front of it: 3 for "box". The option that carries
// the identifier is one byte longer.
int ic_client_id_len() { return int(strlen(reinterpret_cast<const char *>(ic.client_id + 1))); }

// ---- devices ------------------------------------------------------------------------------------

bool ic_is_init_dev(net_device *dev)
{
    // Tested first, so loopback never qualifies, even when it is the device asked for by name.
    if (dev->flags & IFF_LOOPBACK)
        return false;
    // A requested name replaces the flag and "dummy" tests below: a device picked by name
    // qualifies whatever its type.
    if (ic.requested_device[0])
        return !strcmp(dev->name, ic.requested_device);
    return (dev->flags & (IFF_BROADCAST | IFF_POINTOPOINT)) && strncmp(dev->name, "dummy", 5);
}

bool ic_has_init_dev()
{
    bool found = false;
    // The RTNL lock keeps the device list stable during the walk. It is dropped before the caller
    // sleeps.
    rtnl_lock();
    for (net_device *dev : list_entries(&init_net.devices->dev_base_head, &net_device::dev_list)) {
        if (ic_is_init_dev(dev)) {
            found = true;
            break;
        }
    }
    rtnl_unlock();
    return found;
}

// Waits for a device that qualifies: up to 12 rounds a second apart.
int ic_wait_for_devices()
{
    for (int i = 0; i < IC_MAX_DEV_WAIT_ROUNDS; i++) {
        // Probing is waited for again in each round, since a driver may start registering its
        // device only after an earlier round has looked.
        wait_for_device_probe();
        if (ic_has_init_dev())
            return 0;
        // A network root may need devices no one has probed yet.
        if (i == 0 && (root_dev == 0xfe || root_dev == 0xff))
            wait_for_init_devices_probe();
        msleep(1000);
    }
    return -ENODEV;
}

void ic_close_devs()
{
    rtnl_lock();
    ic_device *next;
    for (ic_device *d = ic_first_dev; d; d = next) {
        next = d->next;
        if (!ic_dev || d->dev != ic_dev->dev)
            dev_change_flags(d->dev, d->flags, nullptr);
        kfree(d);
    }
    ic_first_dev = nullptr;
    rtnl_unlock();
}

int ic_open_devs()
{
    ic_proto_have_if = 0;
    ic_device **last = &ic_first_dev;
    rtnl_lock();
    // Loopback is brought up here but gets no list entry, so it takes no part in the exchange and
    // is not closed afterwards.
    for (net_device *dev : list_entries(&init_net.devices->dev_base_head, &net_device::dev_list)) {
        if ((dev->flags & IFF_LOOPBACK) && dev_change_flags(dev, dev->flags | IFF_UP, nullptr) < 0)
            printk("\0013IP-Config: Failed to open %s\n", dev->name);
    }
    for (net_device *dev : list_entries(&init_net.devices->dev_base_head, &net_device::dev_list)) {
        if (!ic_is_init_dev(dev))
            continue;
        unsigned short able = 0;
        if (dev->mtu >= IC_BOOTP_MIN_MTU)
            able |= IC_BOOTP;
        else
            printk("\0014DHCP/BOOTP: Ignoring device %s, MTU %d too small\n", dev->name, int(dev->mtu));
        if (!(dev->flags & IFF_NOARP))
            able |= IC_RARP;
        // Drops what the options switched off. With RARP disabled, an Ethernet device ends up with
        // IC_BOOTP alone; a small MTU would then leave 0, and the next test skips the device.
        able &= u16(ic.protocols_enabled);
        // With no protocol enabled at all, able is 0 everywhere. The device is still opened then,
        // because a fixed address needs one too.
        if (ic.protocols_enabled && !able)
            continue;
        // Must be read before the device is opened, or IFF_UP would be saved as part of the
        // original state.
        unsigned short oflags = u16(dev->flags);
        if (dev_change_flags(dev, oflags | IFF_UP, nullptr) < 0) {
            printk("\0013IP-Config: Failed to open %s\n", dev->name);
            continue;
        }
        auto *d = static_cast<ic_device *>(kzalloc(sizeof(ic_device), GFP_KERNEL));
        if (!d)
            continue;
        d->dev = dev;
        d->flags = oflags;
        d->able = able;
        d->xid = (able & IC_BOOTP) ? get_random_u32() : 0;
        *last = d;
        // last points at the link to fill next, so the list keeps the order of the device list and
        // needs no special case for its first entry.
        last = &d->next;
        ic_proto_have_if |= able;
    }
    // The carrier wait below can take minutes, so it runs without the RTNL lock.
    rtnl_unlock();

    // Wait for a carrier on one of them, at most carrier_timeout seconds.
    unsigned long start = jiffies, next_msg = start + 20 * HZ;
    for (;;) {
        bool carrier = false;
        // One device with a carrier is enough. The exchange then starts on all of them, whether or
        // not the others have a link yet.
        for (ic_device *d = ic_first_dev; d; d = d->next)
            if (netif_carrier_ok(d->dev)) {
                carrier = true;
                break;
            }
        if (carrier || !ic_first_dev)
            break;
        // Running out of time is no error: the devices stay open and the caller goes on without a
        // carrier.
        if (time_after(jiffies, start + ic.carrier_timeout * HZ))
            break;
        if (time_after_eq(jiffies, next_msg)) {
            // The 500 rounds to the nearest second. With a limit of 120 and 20000 ms elapsed,
            // (120000 + 500 - 20000) / 1000 prints 100.
            unsigned long elapsed = jiffies_to_msecs(jiffies - start);
            printk("\0016Waiting up to %d more seconds for network.\n",
                   int((ic.carrier_timeout * 1000 + 500 - elapsed) / 1000));
            next_msg = jiffies + 20 * HZ;
        }
        msleep(1);
    }

    if (!ic_first_dev) {
        if (ic.requested_device[0])
            printk("\0013IP-Config: Device `%s' not found\n", ic.requested_device);
        else
            printk("\0013IP-Config: No network devices available\n");
        return -ENODEV;
    }
    return 0;
}

ic_device *ic_find_dev(const net_device *dev)
{
    // Returns null for a device that was not opened here, which makes the receive handlers drop
    // its packets.
    for (ic_device *d = ic_first_dev; d; d = d->next)
        if (d->dev == dev)
            return d;
    return nullptr;
}

// ---- RARP ---------------------------------------------------------------------------------------

void ic_rarp_send_if(ic_device *d)
{
    net_device *dev = d->dev;
    // Names the device's own hardware address as both source and target: it asks for the IP
    // address that belongs to this device.
    arp_send(ARPOP_RREQUEST, ETH_P_RARP_PROTO, 0, dev, 0, nullptr, dev->dev_addr, dev->dev_addr);
}

int ic_rarp_recv(skbuff *skb, net_device *dev, packet_type *, net_device *)
{
    if (!net_eq(dev_net(dev), &init_net))
        goto drop;
    // The handler pulls data and resets the header offset, which must not show to other holders of
    // the buffer. It therefore works on a clone and gives up its reference to the shared one.
    if (skb_shared(skb)) {
        skbuff *n = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!n)
            return NET_RX_DROP;
        skb = n;
    }
    if (!pskb_may_pull(skb, arp_hdr_len(dev->addr_len)))
        goto drop;
    {
        skb_reset_network_header(skb);
        auto *rarp = reinterpret_cast<arp_header *>(skb_network_header(skb));
        // The address lengths must match the device before the payload is split, because the
        // offsets below are computed from addr_len.
        if (be16_to_cpu(rarp->ar_hrd) != dev->type || rarp->ar_hln != dev->addr_len || rarp->ar_pln != 4)
            goto drop;
        if (be16_to_cpu(rarp->ar_op) != ARPOP_RREPLY || be16_to_cpu(rarp->ar_pro) != ETH_P_IP)
            goto drop;
        spin_lock(&ic_recv_lock);
        // Once a reply has been taken, d is null and later ones fall through to the drop, so the
        // first valid answer wins.
        ic_device *d = ic.got_reply ? nullptr : ic_find_dev(dev);
        if (d) {
            // The payload holds sender hardware address, sender IP, target hardware address and
            // target IP. On Ethernet, with 6-byte addresses, they start at offsets 0, 6, 10 and
            // 16. The IP addresses are copied with memcpy as they may be unaligned.
            u8 *p = reinterpret_cast<u8 *>(rarp + 1);
            u8 *sha = p;
            u32 sip, tip;
            p += dev->addr_len;
            memcpy(&sip, p, 4);
            p += 4;
            u8 *tha = p;
            p += dev->addr_len;
            memcpy(&tip, p, 4);
            // The reply must name this device's hardware address, and when a server was set
            // beforehand it must come from that server.
            if (!memcmp(tha, dev->dev_addr, dev->addr_len) && (ic.server_addr == IC_NONE || ic.server_addr == sip)) {
                (void)sha;
                ic_dev = d;
                // An address given on the command line is kept; RARP then serves to find the
                // device and the server.
                if (ic.client_addr == IC_NONE)
                    ic.client_addr = tip;
                ic.server_addr = sip;
                ic.answering_server = sip;
                // Written last, inside the lock. The boot thread polls this field, then takes the
                // same lock and so sees the values above complete.
                ic.got_reply = IC_RARP;
            }
        }
        spin_unlock(&ic_recv_lock);
    }
drop:
    // Reached by accepted packets as well: the handler owns the buffer and frees it on every path
    // from here.
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// Type and handler are filled in by ic_dynamic just before registration.
constinit packet_type rarp_packet_type = {};

// ---- BOOTP and DHCP ------------------------------------------------------------------------------

// Appends option code with len bytes of data when it fits the vendor area with room left for the
// end mark: the new end, or e unchanged.
u8 *ic_put_option(u8 *base, u8 *e, u8 code, const void *data, unsigned int len)
{
    // Counts code, length, data and one byte for the end mark. At offset 300 of 312, data of 9
    // bytes still fits (300 + 2 + 9 + 1 = 312) and 10 do not. An option that does not fit is left
    // out whole, and callers can always write the end mark at the returned position.
    if (len > 255 || (e - base) + 2 + len + 1 > IC_VENDOR_LEN)
        return e;
    *e++ = code;
    *e++ = u8(len);
    // Null data reserves a zeroed field of that length, which ic_bootp_init_ext uses for values
    // the server is to supply.
    if (data)
        memcpy(e, data, len);
    else
        memset(e, 0, len);
    return e + len;
}

void ic_dhcp_init_options(u8 *options)
{
    u8 *e = options;
    memcpy(e, ic_bootp_cookie, 4);
    e += 4;
    // The server address doubles as the exchange state. Unset, the packet is a DISCOVER; once an
    // offer has filled it in, the next packet is a REQUEST naming that server and the offered
    // address.
    u8 mt = (ic.server_addr == IC_NONE) ? DHCPDISCOVER : DHCPREQUEST;
    e = ic_put_option(options, e, 53, &mt, 1);
    if (mt == DHCPREQUEST) {
        e = ic_put_option(options, e, 54, &ic.server_addr, 4);
        e = ic_put_option(options, e, 50, &ic.client_addr, 4);
    }
    // These are the nine codes ic_do_bootp_ext handles. A new case there needs its code here too,
    // or servers may not send the option.
    static constexpr u8 ic_req_params[9] = {1, 3, 6, 12, 15, 17, 26, 40, 42};
    e = ic_put_option(options, e, 55, ic_req_params, sizeof(ic_req_params));
    // The name may come from the command line or from an earlier offer, since taking a host name
    // from a reply also sets the flag.
    if (ic.host_name_set) {
        const char *node = ic_uts()->nodename;
        e = ic_put_option(options, e, 12, node, unsigned(strlen(node)));
    }
    if (ic.vendor_class[0]) {
        printk("\0016DHCP: sending class identifier \"%s\"\n", ic.vendor_class);
        e = ic_put_option(options, e, 60, ic.vendor_class, unsigned(strlen(ic.vendor_class)));
    }
    // The identifier goes out only when its text is not empty; a type byte alone sends nothing.
    // "box" with type 1 becomes an option of length 4.
    int idlen = ic_client_id_len();
    if (idlen > 0 && idlen < int(IC_VENDOR_LEN) - int(e - options) - 1)
        e = ic_put_option(options, e, 61, ic.client_id, unsigned(idlen + 1));
    *e = 255;
}

void ic_bootp_init_ext(u8 *e)
{
    // base stays at the start of the vendor area, because ic_put_option measures the used space
    // from there and not from the cookie's end.
    u8 *base = e;
    memcpy(e, ic_bootp_cookie, 4);
    e += 4;
    e = ic_put_option(base, e, 1, nullptr, 4);
    e = ic_put_option(base, e, 3, nullptr, 4);
    e = ic_put_option(base, e, 6, nullptr, 12);
    e = ic_put_option(base, e, 12, nullptr, 32);
    e = ic_put_option(base, e, 40, nullptr, 32);
    e = ic_put_option(base, e, 17, nullptr, 40);
    // The value is split into two bytes, high byte first: 406 becomes 1 and 150, as 1 * 256 + 150
    // = 406.
    static constexpr u8 max_size[2] = {406 >> 8, 406 & 0xff};
    e = ic_put_option(base, e, 57, max_size, 2);
    *e = 255;
}

void ic_bootp_send_if(ic_device *d, unsigned long jiffies_diff)
{
    net_device *dev = d->dev;
    // Headroom and tailroom come from the device. The headroom is reserved before the packet is
    // laid down so that dev_hard_header can put the link header in front without moving data.
    int hlen = int(ll_reserved_space(dev));
    int tlen = dev->needed_tailroom;
    skbuff *skb = alloc_skb(sizeof(bootp_pkt) + unsigned(hlen + tlen) + 15, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, hlen);
    auto *b = reinterpret_cast<bootp_pkt *>(skb_put(skb, sizeof(bootp_pkt)));
    memset(b, 0, sizeof(*b));
    skb_reset_network_header(skb);

    iphdr *h = &b->iph;
    iph_set_version_ihl(h, 4, 5);
    h->tot_len = cpu_to_be16(sizeof(bootp_pkt));
    h->frag_off = cpu_to_be16(IP_DF);
    h->ttl = 64;
    h->protocol = IPPROTO_UDP;
    h->daddr = 0xffffffffu;
    // Computed after the other header fields are set, over the 5 words of a header without
    // options. A field changed later would make the checksum wrong.
    h->check = cpu_to_be16(ip_fast_csum(h, 5));

    b->sport = cpu_to_be16(68);
    b->dport = cpu_to_be16(67);
    // The UDP length leaves out the IP header: 576 - 20 = 556.
    b->ulen = cpu_to_be16(sizeof(bootp_pkt) - sizeof(iphdr));

    b->op = 1;
    // The wire field has one byte. Larger device types do not fit: 774 is sent as 1, and others
    // are cut to their low byte with a warning, so 801 would go out as 33.
    if (dev->type < 256) {
        b->htype = u8(dev->type);
    } else if (dev->type == 774) {
        b->htype = 1;
    } else {
        printk("\0014Unknown ARP type 0x%04x for device %s\n", unsigned(dev->type), dev->name);
        b->htype = u8(dev->type);
    }
    b->hlen = u8(dev->addr_len);
    memcpy(b->hw_addr, dev->dev_addr, dev->addr_len < 16 ? dev->addr_len : 16);
    // Seconds since the exchange began, so the value grows from pass to pass.
    b->secs = cpu_to_be16(u16(jiffies_diff / HZ));
    b->xid = d->xid;

    if (ic.protocols_enabled & IC_USE_DHCP)
        ic_dhcp_init_options(b->exten);
    else
        ic_bootp_init_ext(b->exten);

    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // Sent to the link broadcast address, as no server is known by hardware address. When no
    // header can be built the packet was not queued, so it is freed here.
    if (dev_hard_header(skb, dev, ETH_P_IP, dev->broadcast, dev->dev_addr, skb->len) < 0) {
        kfree_skb(skb);
        printk("E");
        return;
    }
    if (dev_queue_xmit(skb) < 0)
        printk("E");
}

// Applies one vendor option (code, length, data).
void ic_do_bootp_ext(const u8 *ext)
{
    // Reads the length and data without checks. The caller must have passed the list through
    // ic_options_fit and skipped the one-byte pads.
    u8 code = ext[0], len = ext[1];
    const u8 *v = ext + 2;
    switch (code) {
    case 1: // netmask
        // The first value wins. A netmask from the command line survives the reply, and one from
        // an offer survives the acknowledgement. The gateway, domain and root path cases follow
        // the same rule.
        if (ic.netmask == IC_NONE && len >= 4)
            memcpy(&ic.netmask, v, 4);
        break;
    case 3: // gateways: the first one
        if (ic.gateway_addr == IC_NONE && len >= 4)
            memcpy(&ic.gateway_addr, v, 4);
        break;
    case 6: // name servers; the boot server as a fallback gives way
        if (ic.name_servers[0] == IC_NONE || ic.name_server_fallback) {
            ic.name_server_fallback = false;
            // Each address takes 4 bytes and a remainder is ignored: a length of 10 gives 2
            // servers. The count is capped at the array size.
            int servers = len / 4;
            if (servers > IC_CONF_SERVERS)
                servers = IC_CONF_SERVERS;
            for (int i = 0; i < servers; i++)
                memcpy(&ic.name_servers[i], v + 4 * i, 4);
        }
        break;
    case 12: // host name
        if (!ic.host_name_set) {
            ic_copy_string(ic_uts()->nodename, v, len, __NEW_UTS_LEN - 1);
            ic.host_name_set = true;
        }
        break;
    case 15: // domain
        if (!ic.domain[0])
            ic_copy_string(ic.domain, v, len, sizeof(ic.domain) - 1);
        break;
    case 17: // root path
        if (!ic.root_path[0])
            ic_copy_string(ic.root_path, v, len, sizeof(ic.root_path) - 1);
        break;
    case 26: // interface MTU
        if (len >= 2)
            ic.reply_mtu = int(u32(v[0]) << 8 | v[1]);
        break;
    case 40: // NIS domain name
        // Unlike the host name, this overwrites whatever was there, so the last reply decides.
        ic_copy_string(ic_uts()->domainname, v, len, __NEW_UTS_LEN - 1);
        break;
    case 42: // NTP servers
        if (ic.ntp_servers[0] == IC_NONE) {
            int servers = len / 4;
            if (servers > IC_CONF_SERVERS)
                servers = IC_CONF_SERVERS;
            for (int i = 0; i < servers; i++)
                memcpy(&ic.ntp_servers[i], v + 4 * i, 4);
        }
        break;
    default:
        break;
    }
}

// Checks the vendor area's option list: every option (up to the end mark or the area's end)
// lies inside it.
bool ic_options_fit(const u8 *ext, const u8 *end)
{
    while (ext < end && *ext != 255) {
        // Code 0 is a pad without a length byte, so it advances by one. The walks in ic_bootp_recv
        // use the same step.
        if (*ext == 0) {
            ext++;
            continue;
        }
        // The first half makes sure the length byte itself lies inside the area before the second
        // half reads it. A code in the very last byte is refused that way.
        if (ext + 2 > end || ext + 2 + ext[1] > end)
            return false;
        ext += 2 + ext[1];
    }
    return true;
}

int ic_bootp_recv(skbuff *skb, net_device *dev, packet_type *, net_device *)
{
    if (skb->pkttype == PACKET_OTHERHOST || !net_eq(dev_net(dev), &init_net))
        goto drop;
    if (skb_shared(skb)) {
        skbuff *n = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!n)
            return NET_RX_DROP;
        skb = n;
    }
    // Only the 28 bytes of IP and UDP header are made linear at first, which covers the fields
    // checked before the second pull.
    if (!pskb_may_pull(skb, sizeof(iphdr) + 8))
        goto drop;
    {
        // The braces end the scope of the locals before the drop label; C++ does not allow a goto
        // past their initialization into the same scope.
        skb_reset_network_header(skb);
        auto *b = reinterpret_cast<bootp_pkt *>(skb_network_header(skb));
        iphdr *h = &b->iph;
        if (iph_version(h) != 4 || iph_ihl(h) != 5 || h->protocol != IPPROTO_UDP)
            goto drop;
        if (be16_to_cpu(h->frag_off) & (IP_OFFSET | IP_MF)) {
            if (net_ratelimit())
                printk("\0013DHCP/BOOTP: Ignoring fragmented reply\n");
            goto drop;
        }
        // The buffer may be longer than the packet because of link padding, so all later bounds
        // come from tot_len and not from skb->len.
        unsigned int tot = be16_to_cpu(h->tot_len);
        if (skb->len < tot || tot < sizeof(iphdr) + 8)
            goto drop;
        // Summing a valid header including its checksum field gives 0.
        if (ip_fast_csum(h, 5))
            goto drop;
        if (be16_to_cpu(b->sport) != 67 || be16_to_cpu(b->dport) != 68)
            goto drop;
        unsigned int ulen = be16_to_cpu(b->ulen);
        // The UDP length must fit the IP packet and cover every field before the vendor area. At
        // the minimum of 244 the data ends at 20 + 244 = 264, exactly where exten begins, so end -
        // ext below is never negative.
        if (ulen > tot - sizeof(iphdr) || ulen < IC_BOOTP_UDP_MIN)
            goto drop;
        if (!pskb_may_pull(skb, sizeof(iphdr) + ulen))
            goto drop;
        // The pull may have moved the header data to a new buffer, so both pointers are taken
        // afresh.
        b = reinterpret_cast<bootp_pkt *>(skb_network_header(skb));
        h = &b->iph;

        spin_lock(&ic_recv_lock);
        ic_device *d = ic.got_reply ? nullptr : ic_find_dev(dev);
        if (!d)
            goto drop_unlock;
        // Takes only replies whose xid matches the one sent from this same device; an answer to
        // another device's request is dropped.
        if (b->op != 2 || b->xid != d->xid) {
            if (net_ratelimit())
                printk("\0013DHCP/BOOTP: Reply not for us on %s, op[%x] xid[%x]\n", dev->name, unsigned(b->op),
                       unsigned(b->xid));
            goto drop_unlock;
        }
        {
            const u8 *ext = b->exten;
            const u8 *end = reinterpret_cast<const u8 *>(b) + sizeof(iphdr) + ulen;
            // A plain BOOTP reply may come without the cookie. Its fixed fields are then used and
            // the vendor area is ignored.
            bool cookie = end - ext >= 4 && !memcmp(ext, ic_bootp_cookie, 4);
            bool dhcp = ic.protocols_enabled & IC_USE_DHCP;
            // A DHCP exchange takes only replies that carry their options.
            if (dhcp && !cookie)
                goto drop_unlock;
            u32 server_ip = b->server_ip;
            if (cookie) {
                ext += 4;
                if (!ic_options_fit(ext, end))
                    goto drop_unlock;
                if (dhcp) {
                    u8 mt = 0;
                    u32 server_id = IC_NONE;
                    // Message type and server are looked up in a pass of their own, before the
                    // other options are applied. A refused message thus leaves netmask, names and
                    // servers untouched.
                    for (const u8 *o = ext; o < end && *o != 255; o += (*o ? 2 + o[1] : 1)) {
                        if (o[0] == 53 && o[1] >= 1)
                            mt = o[2];
                        else if (o[0] == 54 && o[1] >= 4)
                            memcpy(&server_id, o + 2, 4);
                    }
                    switch (mt) {
                    case DHCPOFFER:
                        // An address is already held or being requested, so further offers are
                        // ignored until it is reset.
                        if (ic.client_addr != IC_NONE)
                            goto drop_unlock;
                        ic.client_addr = b->your_ip;
                        ic.server_addr = server_id;
                        // The server named in the options takes precedence over the one in the
                        // fixed header, so the REQUEST goes to the server that made the offer.
                        // Without that option the header field is used.
                        if (server_id != IC_NONE && server_ip != server_id)
                            server_ip = server_id;
                        break;
                    case DHCPACK:
                        if (memcmp(dev->dev_addr, b->hw_addr, dev->addr_len))
                            goto drop_unlock;
                        break;
                    default:
                        // Any other type, a refusal for example, clears both addresses. got_reply
                        // stays 0, so the boot thread goes on and its next packet is a DISCOVER
                        // again.
                        ic.client_addr = IC_NONE;
                        ic.server_addr = IC_NONE;
                        goto drop_unlock;
                    }
                    // Lets ic_dynamic tell an offer, which needs another round, from the
                    // acknowledgement that ends the exchange.
                    ic.dhcp_msg_type = mt;
                }
                for (const u8 *o = ext; o < end && *o != 255; o += (*o ? 2 + o[1] : 1)) {
                    if (*o)
                        ic_do_bootp_ext(o);
                }
            }
            ic_dev = d;
            ic.chosen_device = dev;
            // From here on offers and acknowledgements are treated alike: an offer fills in the
            // address that the REQUEST will name, and the acknowledgement confirms or replaces it.
            ic.client_addr = b->your_ip;
            ic.server_addr = server_ip;
            ic.answering_server = h->saddr;
            // Runs after the options, so a gateway option or a command-line gateway takes
            // precedence over the relay.
            if (ic.gateway_addr == IC_NONE && b->relay_ip)
                ic.gateway_addr = b->relay_ip;
            if (ic.name_servers[0] == IC_NONE) {
                // The boot server stands in when no name server is known. The flag lets a later
                // reply with a real list replace it, as when the offer had none and the
                // acknowledgement has one.
                ic.name_servers[0] = ic.server_addr;
                ic.name_server_fallback = true;
            }
            // Set last, as the boot thread ends its wait on it. For an offer, the thread clears it
            // again.
            ic.got_reply = IC_BOOTP;
        }
    drop_unlock:
        spin_unlock(&ic_recv_lock);
    }
drop:
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

constinit packet_type bootp_packet_type = {};

// Runs the exchange on every opened device: 0 with a reply, -1 without.
int ic_dynamic()
{
    bool do_bootp = ic_proto_have_if & IC_BOOTP;
    bool do_rarp = ic_proto_have_if & IC_RARP;
    if (!(ic.protocols_enabled & IC_PROTO_MASK)) {
        printk("\0013IP-Config: Incomplete network configuration information\n");
        return -1;
    }
    if ((ic.protocols_enabled & IC_BOOTP) && !do_bootp)
        printk("\0013DHCP/BOOTP: No suitable device found\n");
    if ((ic.protocols_enabled & IC_RARP) && !do_rarp)
        printk("\0013RARP: No suitable device found\n");
    // Both early returns come before any handler is registered, so there is nothing to undo.
    if (!ic_proto_have_if)
        return -1;

    if (do_bootp) {
        // Servers given on the command line are dropped before the exchange, because
        // ic_do_bootp_ext fills these lists only while their first entry is unset.
        ic_nameservers_predef();
        ic_ntp_servers_predef();
        bootp_packet_type.type = cpu_to_be16(ETH_P_IP);
        bootp_packet_type.rcv = ic_bootp_recv;
        dev_add_pack(&bootp_packet_type);
    }
    if (do_rarp) {
        rarp_packet_type.type = cpu_to_be16(ETH_P_RARP_PROTO);
        rarp_packet_type.rcv = ic_rarp_recv;
        dev_add_pack(&rarp_packet_type);
    }
    bool dhcp = ic.protocols_enabled & IC_USE_DHCP;
    printk("\0015Sending %s%s%s requests .", do_bootp ? (dhcp ? "DHCP" : "BOOTP") : "",
           do_bootp && do_rarp ? " and " : "", do_rarp ? "RARP" : "");

    unsigned long start_jiffies = jiffies;
    ic_device *d = ic_first_dev;
    int retries = IC_RETRIES;
    // Starts at 2000 to 2999 jiffies. The random part keeps machines that boot together from
    // sending in step.
    unsigned long timeout = 2000 + get_random_u32() % 1000;
    for (;;) {
        if (do_bootp && (d->able & IC_BOOTP))
            ic_bootp_send_if(d, jiffies - start_jiffies);
        if (do_rarp && (d->able & IC_RARP))
            ic_rarp_send_if(d);
        // Requests go out on all devices back to back, and only after the last one does the thread
        // wait, so a pass costs one timeout however many devices there are.
        if (!d->next) {
            unsigned long until = jiffies + timeout;
            // Polls one tick at a time without the lock; READ_ONCE makes each turn read memory
            // again. The decision is made on the copy taken under the lock below.
            while (time_before(jiffies, until) && !READ_ONCE(ic.got_reply))
                schedule_timeout_uninterruptible(1);
        }
        spin_lock_bh(&ic_recv_lock);
        int got = ic.got_reply;
        if ((got & IC_BOOTP) && dhcp && ic.dhcp_msg_type != DHCPACK) {
            // An offer: forget the reply and ask the server that made it for the address.
            ic.got_reply = 0;
            // Resumes at the device that got the offer. server_addr is set by now, so the packet
            // sent next is a REQUEST. Neither the retry count nor the timeout starts over.
            d = ic_dev;
            spin_unlock_bh(&ic_recv_lock);
            pr_cont(",");
            continue;
        }
        spin_unlock_bh(&ic_recv_lock);
        if (got) {
            pr_cont(" OK\n");
            break;
        }
        // More devices are left in this pass: send on the next one without counting a retry.
        if ((d = d->next))
            continue;
        if (!--retries) {
            pr_cont(" timed out!\n");
            break;
        }
        d = ic_first_dev;
        // Grows by three quarters per pass. From 2000 the waits are 2000, 3500, 6125, 10718, 18756
        // and then 30000, since 32823 is capped; after the sixth pass the exchange gives up.
        timeout = timeout * 7 / 4;
        if (timeout > IC_TIMEOUT_MAX)
            timeout = IC_TIMEOUT_MAX;
        pr_cont(".");
    }

    // The handlers are removed before returning, since the caller frees the device list they
    // search.
    if (do_bootp)
        dev_remove_pack(&bootp_packet_type);
    if (do_rarp)
        dev_remove_pack(&rarp_packet_type);
    if (!ic.got_reply) {
        // An offer that was never acknowledged may have left its address here. If it stayed, the
        // receive path would ignore every offer of the next attempt.
        ic.client_addr = IC_NONE;
        return -1;
    }
    printk("\0016IP-Config: Got %s answer from %pI4, my address is %pI4\n",
           ic.got_reply == IC_RARP ? "RARP" : (dhcp ? "DHCP" : "BOOTP"), &ic.answering_server, &ic.client_addr);
    return 0;
}

// ---- configuring the device ------------------------------------------------------------------------

void ic_set_sockaddr(sockaddr *sa, u32 addr)
{
    auto *sin = reinterpret_cast<sockaddr_in *>(sa);
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    sin->sin_addr = addr;
}

int ic_devinet_ioctl(unsigned int cmd, u32 addr)
{
    ifreq ir;
    memset(&ir, 0, sizeof(ir));
    // The device is named, not passed, so ic_dev must be set before the first call.
    strscpy(ir.ifr_name, ic_dev->dev->name, sizeof(ir.ifr_name));
    ic_set_sockaddr(&ir.ifr_addr, addr);
    return devinet_ioctl(&init_net, cmd, &ir);
}

constexpr unsigned int IC_SIOCSIFADDR = 0x8916, IC_SIOCSIFBRDADDR = 0x891A, IC_SIOCSIFNETMASK = 0x891C;

int ic_setup_if()
{
    int err = ic_devinet_ioctl(IC_SIOCSIFADDR, ic.client_addr);
    if (err < 0) {
        printk("\0013IP-Config: Unable to set interface address (%d)\n", err);
        return -1;
    }
    err = ic_devinet_ioctl(IC_SIOCSIFNETMASK, ic.netmask);
    if (err < 0) {
        printk("\0013IP-Config: Unable to set interface netmask (%d)\n", err);
        return -1;
    }
    err = ic_devinet_ioctl(IC_SIOCSIFBRDADDR, ic.client_addr | ~ic.netmask);
    if (err < 0) {
        printk("\0013IP-Config: Unable to set interface broadcast address (%d)\n", err);
        return -1;
    }
    if (ic.reply_mtu) {
        rtnl_lock();
        // An MTU the device refuses is only logged. The address is usable without it, so the step
        // still succeeds.
        err = dev_set_mtu(ic_dev->dev, ic.reply_mtu);
        rtnl_unlock();
        if (err < 0)
            printk("\0013IP-Config: Unable to set interface mtu to %d (%d)\n", ic.reply_mtu, err);
    }
    return 0;
}

int ic_setup_routes()
{
    if (ic.gateway_addr == IC_NONE)
        return 0;
    if ((ic.gateway_addr ^ ic.client_addr) & ic.netmask) {
        printk("\0013IP-Config: Gateway not on directly connected network\n");
        return -1;
    }
    rtentry rm;
    // Destination and mask stay zero, which matches every address and makes this the default
    // route.
    memset(&rm, 0, sizeof(rm));
    rm.rt_dst.family = AF_INET;
    rm.rt_genmask.family = AF_INET;
    rm.rt_gateway.family = AF_INET;
    rm.rt_gateway.addr = ic.gateway_addr;
    rm.rt_flags = RTF_UP | RTF_GATEWAY;
    int err = ip_rt_ioctl(&init_net, SIOCADDRT, &rm);
    if (err < 0) {
        printk("\0013IP-Config: Cannot add default route (%d)\n", err);
        return -1;
    }
    return 0;
}

// The netmask of an address's class when none was given: 0 or -1 for a class D address.
int ic_defaults()
{
    // Without a configured name, the dotted address becomes the host name.
    if (!ic.host_name_set)
        snprintf(ic_uts()->nodename, sizeof(ic_uts()->nodename), "%pI4", &ic.client_addr);
    if (ic.root_server == IC_NONE)
        ic.root_server = ic.server_addr;
    if (ic.netmask == IC_NONE) {
        u8 top = reinterpret_cast<const u8 *>(&ic.client_addr)[0];
        u32 mask;
        if (!(top & 0x80))
            mask = 0xff000000u;
        else if ((top & 0xc0) == 0x80)
            mask = 0xffff0000u;
        else if ((top & 0xe0) == 0xc0)
            mask = 0xffffff00u;
        else if ((top & 0xf0) == 0xf0)
            mask = 0xffffffffu;
        else {
            printk("\0013IP-Config: Unable to guess netmask for address %pI4\n", &ic.client_addr);
            return -1;
        }
        // The masks above are written in host order, while ic.netmask is kept in network order
        // like the addresses.
        ic.netmask = cpu_to_be32(mask).raw;
        printk("\0015IP-Config: Guessing netmask %pI4\n", &ic.netmask);
    }
    return 0;
}

void ic_print_servers(const u32 *servers, const char *name)
{
    bool any = false;
    for (int i = 0; i < IC_CONF_SERVERS; i++) {
        if (servers[i] == IC_NONE)
            continue;
        if (i == 0)
            printk("\0016     %s%u=%pI4", name, unsigned(i), &servers[i]);
        else
            pr_cont(", %s%u=%pI4", name, unsigned(i), &servers[i]);
        any = true;
    }
    if (any)
        pr_cont("\n");
}

// ---- /proc -------------------------------------------------------------------------------------------

int pnp_seq_show(seq_file *seq, void *)
{
    if (ic.protocol_used & IC_PROTO_MASK) {
        // RARP is tested first because the DHCP flag in protocol_used reflects the setting and can
        // be set alongside it.
        seq_printf(seq, "#PROTO: %s\n",
                   (ic.protocol_used & IC_RARP) ? "RARP" : (ic.protocol_used & IC_USE_DHCP) ? "DHCP" : "BOOTP");
    } else {
        seq_puts(seq, "#MANUAL\n");
    }
    if (ic.domain[0])
        seq_printf(seq, "domain %s\n", ic.domain);
    for (int i = 0; i < IC_CONF_SERVERS; i++)
        if (ic.name_servers[i] != IC_NONE)
            seq_printf(seq, "nameserver %pI4\n", &ic.name_servers[i]);
    if (ic.server_addr != IC_NONE)
        seq_printf(seq, "bootserver %pI4\n", &ic.server_addr);
    return 0;
}

int ntp_servers_show(seq_file *seq, void *)
{
    for (int i = 0; i < IC_CONF_SERVERS; i++)
        if (ic.ntp_servers[i] != IC_NONE)
            seq_printf(seq, "%pI4\n", &ic.ntp_servers[i]);
    return 0;
}

void ic_make_procs()
{
    if (ic_procs_made)
        return;
    ic_procs_made = true;
    proc_create_single("pnp", 0444, init_net.proc_net, pnp_seq_show);
    if (proc_dir_entry *dir = proc_net_mkdir(&init_net, "ipconfig", init_net.proc_net))
        proc_create_single("ntp_servers", 0444, dir, ntp_servers_show);
}

} // namespace

void ic_reset_config()
{
    ic = ic_boot_defaults();
    // ic_dev lies outside ic and would otherwise keep pointing at a record of the previous run.
    ic_dev = nullptr;
}

u32 root_nfs_parse_addr(char *name)
{
    // Four dot-separated groups of 1 to 3 digits, then ':' or the end.
    const char *cp = name;
    int octets = 0;
    while (octets < 4) {
        int digits = 0;
        // Reads up to four digits although three are allowed, so a group such as "1234" is seen as
        // too long and refused.
        while (*cp >= '0' && *cp <= '9' && digits < 4) {
            cp++;
            digits++;
        }
        if (digits == 0 || digits > 3)
            return IC_NONE;
        octets++;
        if (octets < 4) {
            if (*cp != '.')
                return IC_NONE;
            cp++;
        }
    }
    if (*cp != ':' && *cp != 0)
        return IC_NONE;
    u8 b[4];
    // The scan above checks only the shape; values over 255 are refused here.
    if (!in4_pton(name, int(cp - name), b, -1, nullptr))
        return IC_NONE;
    u32 addr;
    memcpy(&addr, b, 4);
    if (*cp == ':')
        cp++;
    memmove(name, cp, strlen(cp) + 1);
    return addr;
}

int ip_auto_config_setup(char *addrs)
{
    // Tells ip_auto_config to keep the server lists, which it would otherwise reset at its start.
    ic.set_manually = 1;
    ic.autoconfig_enabled = 1;
    // A protocol word alone selects the protocols and nothing else.
    if (ic_proto_name(addrs))
        return 1;
    if (!*addrs || !strcmp(addrs, "off") || !strcmp(addrs, "none")) {
        ic.autoconfig_enabled = 0;
        return 1;
    }
    ic_nameservers_predef();
    ic_ntp_servers_predef();

    char *ip = addrs;
    for (int num = 0; ip && *ip && num < 10; num++) {
        char *cp = strchr(ip, ':');
        if (cp)
            *cp++ = 0;
        if (*ip) {
            switch (num) {
            case 0:
                ic_parse_addr(ip, &ic.client_addr);
                break;
            case 1:
                ic_parse_addr(ip, &ic.server_addr);
                break;
            case 2:
                ic_parse_addr(ip, &ic.gateway_addr);
                break;
            case 3:
                ic_parse_addr(ip, &ic.netmask);
                break;
            case 4: {
                // "box.lan" is split at its first dot: "box" becomes the host name and "lan" the
                // NIS domain name.
                char *dp = strchr(ip, '.');
                if (dp) {
                    *dp++ = 0;
                    strscpy(ic_uts()->domainname, dp, __NEW_UTS_LEN);
                }
                strscpy(ic_uts()->nodename, ip, __NEW_UTS_LEN + 1);
                ic.host_name_set = true;
                break;
            }
            case 5:
                strscpy(ic.requested_device, ip, sizeof(ic.requested_device));
                break;
            case 6:
                // A word such as "off" ends the step only when no client address was given. With
                // one, the step must still run to put that address on the device.
                if (ic_proto_name(ip) == 0 && ic.client_addr == IC_NONE)
                    ic.autoconfig_enabled = 0;
                break;
            case 7:
                ic_parse_addr(ip, &ic.name_servers[0]);
                break;
            case 8:
                ic_parse_addr(ip, &ic.name_servers[1]);
                break;
            case 9:
                ic_parse_addr(ip, &ic.ntp_servers[0]);
                break;
            }
        }
        // Null after the last field, which ends the loop; fields not reached keep their defaults.
        ip = cp;
    }
    return 1;
}

int vendor_class_identifier_setup(char *addrs)
{
    // A negative result means the text was cut. The shortened class is still used.
    if (strscpy(ic.vendor_class, addrs, sizeof(ic.vendor_class)) < 0)
        printk("\0014DHCP: vendorclass too long, truncated to \"%s\"\n", ic.vendor_class);
    return 1;
}

int set_carrier_timeout(char *str)
{
    unsigned int v;
    // Base 0 also accepts hexadecimal and octal numbers. A bad text keeps the previous limit.
    if (kstrtouint(str, 0, &v) == 0)
        ic.carrier_timeout = v;
    return 1;
}

int ip_auto_config()
{
    if (!ic.set_manually) {
        ic_nameservers_predef();
        ic_ntp_servers_predef();
    }
    // Done before the check for autoconfiguration, so the /proc files exist even when the step is
    // switched off.
    ic_make_procs();
    if (!ic.autoconfig_enabled)
        return 0;

    bool retried = false;
    int err;
try_try_again:
    err = ic_wait_for_devices();
    if (err)
        return err;
    err = ic_open_devs();
    if (err)
        return err;
    msleep(10);

    // With several devices open the exchange runs even for a fixed address, because the answer
    // decides which device to use. The list is not empty here, as ic_open_devs fails when it
    // opened none.
    if (ic.client_addr == IC_NONE || ic_first_dev->next) {
        if (ic_dynamic() < 0) {
            // An unfinished exchange may have set a device. It is forgotten first, so that
            // ic_close_devs treats none as chosen and no pointer to a freed record remains.
            ic_dev = nullptr;
            ic.chosen_device = nullptr;
            ic_close_devs();
            if (!retried) {
                printk("\0013IP-Config: Reopening network devices...\n");
                // One more full attempt is made, beginning with the wait for devices; a second
                // failure is final.
                retried = true;
                goto try_try_again;
            }
            printk("\0013IP-Config: Auto-configuration of network failed\n");
            return -1;
        }
    } else {
        ic_dev = ic_first_dev;
        ic.chosen_device = ic_dev->dev;
    }

    // An address in front of the root path comes before the boot server, which ic_defaults uses
    // only if this still leaves IC_NONE. The call also strips that address from root_path.
    if (ic.root_server == IC_NONE)
        ic.root_server = root_nfs_parse_addr(ic.root_path);
    if (ic_defaults() < 0) {
        ic_close_devs();
        return -1;
    }
    // For a fixed address got_reply is 0, so at most the DHCP flag remains. That is outside
    // IC_PROTO_MASK, and /proc shows "#MANUAL".
    ic.protocol_used = ic.got_reply | (ic.protocols_enabled & IC_USE_DHCP);

    net_device *dev = ic_dev->dev;
    printk("\0016IP-Config: Complete:\n");
    printk("\0016     device=%s, hwaddr=%*phC, ipaddr=%pI4, mask=%pI4, gw=%pI4\n", dev->name, int(dev->addr_len),
           dev->dev_addr, &ic.client_addr, &ic.netmask, &ic.gateway_addr);
    printk("\0016     host=%s, domain=%s, nis-domain=%s\n", ic_uts()->nodename, ic.domain, ic_uts()->domainname);
    printk("\0016     bootserver=%pI4, rootserver=%pI4, rootpath=%s", &ic.server_addr, &ic.root_server, ic.root_path);
    if (ic.reply_mtu)
        pr_cont(", mtu=%d", ic.reply_mtu);
    ic_print_servers(ic.name_servers, "nameserver");
    ic_print_servers(ic.ntp_servers, "ntpserver");

    err = ic_setup_if();
    // The route needs the interface address in place, so it is tried only when ic_setup_if
    // succeeded.
    if (!err)
        err = ic_setup_routes();
    ic_close_devs();
    return err;
}

namespace {
int ip_auto_config_initcall()
{
    // The result is dropped: the messages have been printed, and boot goes on without a network.
    ip_auto_config();
    return 0;
}
} // namespace

late_initcall(ip_auto_config_initcall);
__setup("ip=", ip_auto_config_setup);
// A second option name for the same parser. It needs an identifier of its own because ip= already
// registers that handler.
__setup_param("nfsaddrs=", nfsaddrs_config_setup, ip_auto_config_setup, 0);
__setup("dhcpclass=", vendor_class_identifier_setup);
__setup("carrier_timeout=", set_carrier_timeout);

} // namespace vorel
