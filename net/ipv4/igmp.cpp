// IPv4 multicast membership.  Each device's IPv4 state keeps the groups the host belongs to on
// it, with the source filter combined from every member, and reports that membership to
// multicast routers with IGMP versions 1 to 3, falling back to an older version while an older
// querier is heard.  Deleted groups wait in the device's tomb until their change records are
// sent.  On top of that sockets join groups and keep their own source lists; every change is
// turned into the device-level operations here, and received datagrams are filtered with them.
//
// Group lists change under RTNL and are read under RCU; each group's sources, counts, flags
// and timer are guarded by the group's lock; records are freed after a grace period.
#include <vorel/arp.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/igmp.h>
#include <vorel/inet.h>
#include <vorel/inet_sock.h>
#include <vorel/inetdevice.h>
#include <vorel/ip.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/seq_file.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/rtnetlink.h>

namespace vorel {

namespace {

constexpr u32 ip4(u32 host) { return be32::from_cpu(host).raw; }
constexpr u32 IGMP_ALL_HOSTS = ip4(0xE0000001u), IGMP_ALL_ROUTER = ip4(0xE0000002u), IGMPV3_ALL_MCR = ip4(0xE0000016u);
constexpr u32 RTNLGRP_IPV4_MCADDR = 37;
constexpr int RTM_NEWMULTICAST_T = 56, RTM_DELMULTICAST_T = 57;
constexpr u32 TC_PRIO_CONTROL = 7;
// The smallest MTU every IPv4 link must carry. add_grec writes no record for a device below it,
// which also guarantees that the 32 bytes of headers in a fresh report leave room for a record.
constexpr int IGMP_MIN_MTU = 68;
constexpr unsigned int IGMP_REPORT_ROOM = 24 + 8; // IP header with router alert, report header

// Protocol 2 with only a receive handler.
int igmp_rcv_handler(skbuff *skb) { return igmp_rcv(skb); }
constexpr net_protocol igmp_protocol = {.handler = igmp_rcv_handler, .err_handler = nullptr, .flags = 0};

// READ_ONCE because the setting can be changed at run time while this runs without a lock shared
// with the writer.
int net_qrv(const in_device *in_dev) { return READ_ONCE(in_dev_net(in_dev)->ipv4.sysctl_igmp_qrv); }
// The device's robustness, or the namespace's when it is 0.
u8 igmp_robustness(const in_device *in_dev) { return in_dev->mr_qrv ? in_dev->mr_qrv : u8(net_qrv(in_dev)); }

int dev_conf(const in_device *in_dev, int index) { return ipv4_devconf_get_raw(&in_dev->cnf, index); }

// Tells whether the host must behave as an older version: it is forced for the whole namespace,
// forced on this device, or a querier of that version was heard and its timeout is still running.
// seen is the jiffies value at which that timeout ends, and 0 means none was ever heard, which is
// why it is tested before time_before.
bool igmp_version_seen(const in_device *in_dev, int version, unsigned long seen)
{
    net *n = in_dev_net(in_dev);
    // Configuration indices start at 1 while the data array starts at 0, hence the minus one.
    int all = READ_ONCE(n->ipv4.devconf_all->data[IPV4_DEVCONF_FORCE_IGMP_VERSION - 1]);
    return all == version || dev_conf(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == version ||
           (seen && time_before(jiffies, seen));
}
// Both this and IGMP_V2_SEEN can be true at once. Code that picks one version tests version 1
// first, so the oldest querier wins.
bool IGMP_V1_SEEN(const in_device *in_dev) { return igmp_version_seen(in_dev, 1, in_dev->mr_v1_seen); }
bool IGMP_V2_SEEN(const in_device *in_dev) { return igmp_version_seen(in_dev, 2, in_dev->mr_v2_seen); }

// The upper bound, in jiffies, for the random gap between repeated unsolicited reports. The
// setting depends on the version in force at the time of the call, so it can change between two
// repeats of the same report.
unsigned long unsolicited_report_interval(const in_device *in_dev)
{
    int ms = IGMP_V1_SEEN(in_dev) || IGMP_V2_SEEN(in_dev)
                 ? dev_conf(in_dev, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                 : dev_conf(in_dev, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL);
    // A negative setting counts as 0, and 0 is raised to one jiffy so that callers always get a
    // usable bound.
    unsigned long t = msecs_to_jiffies(unsigned(ms < 0 ? 0 : ms));
    return t ? t : 1;
}

// Groups that are never reported: all hosts, and the link-local block when reports are off.
bool igmp_never_reported(net *n, u32 group)
{
    if (group == IGMP_ALL_HOSTS)
        return true;
    return ipv4_is_local_multicast(group) && !READ_ONCE(n->ipv4.sysctl_igmp_llm_reports);
}

// Multiplicative hash that keeps the top MC_HASH_SZ_LOG bits of the 32-bit product, since the high
// bits depend on all lower bits of the address. Adding, removing and searching must all use this
// function, or a group is looked for in the wrong bucket.
u32 ip_mc_hash(u32 addr) { return (be32_to_cpu(be32{addr}) * 0x61C88647u) >> (32 - MC_HASH_SZ_LOG); }

void ip_ma_put(in_mc_group *im);

// ---- timers ----

void igmp_stop_timer(in_mc_group *im)
{
    // A pending timer owns one reference to the group. timer_delete returns true only when it took
    // the timer off before it ran, and then that reference is dropped here. If the handler has
    // already started it drops the reference itself. The caller must hold a reference of its own,
    // because refcount_dec does not free.
    spin_lock_bh(&im->lock);
    if (timer_delete(&im->timer))
        refcount_dec(&im->refcnt);
    im->tm_running = 0;
    // Clearing reporter records that this host was not the last to report the group, so a later
    // version 2 leave sends no leave message. __igmp_group_dropped therefore saves the flag before
    // it calls this.
    im->reporter = 0;
    im->unsolicit_count = 0;
    spin_unlock_bh(&im->lock);
}

// Lock held.
void igmp_start_timer(in_mc_group *im, unsigned long max_delay)
{
    // The random delay spreads the answers of many hosts. With max_delay 100 the value lies in 0
    // to 99, so the timer fires 2 to 101 jiffies from now. A max_delay of 0 is treated as 1, as
    // the random range must not be empty.
    unsigned long tv = get_random_u32_below(u32(max_delay ? max_delay : 1));
    im->tm_running = 1;
    // The armed timer needs a reference. When the count is already zero the group is on its way to
    // being freed and must not be revived, so the timer is left alone.
    if (!refcount_inc_not_zero(&im->refcnt))
        return;
    // A nonzero result means the timer was already pending and already had its reference, so the
    // one just taken is surplus.
    if (mod_timer(&im->timer, jiffies + tv + 2))
        refcount_dec(&im->refcnt);
}

// Schedules the single answer to a version 3 general query, which covers all groups of the device.
// The delay is random below mr_maxdelay, taken from the latest query. A pending answer that would
// go out no later than the new time is kept, so repeated queries cannot push it back forever.
void igmp_gq_start_timer(in_device *in_dev)
{
    unsigned long tv = get_random_u32_below(u32(in_dev->mr_maxdelay ? in_dev->mr_maxdelay : 1));
    unsigned long exp = jiffies + tv + 2;
    if (in_dev->mr_gq_running && time_after_eq(exp, in_dev->mr_gq_timer.expires))
        return;
    in_dev->mr_gq_running = 1;
    // mod_timer returns 0 when the timer was idle. Only then is a device reference taken, so one
    // pending timer holds exactly one, which igmp_gq_timer_expire or ip_mc_down gives back.
    if (!mod_timer(&in_dev->mr_gq_timer, exp))
        in_dev_hold(in_dev);
}

// Arms the timer that sends state-change reports. Unlike the general query timer it is moved to
// the new time even when it is pending. A delay of 1 leaves 0 as the only random value, so it
// fires after two jiffies. The device reference follows the same rule as in igmp_gq_start_timer.
void igmp_ifc_start_timer(in_device *in_dev, unsigned long delay)
{
    unsigned long tv = get_random_u32_below(u32(delay ? delay : 1));
    if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + tv + 2))
        in_dev_hold(in_dev);
}

// Lock held: keep a timer that fires within max_delay, else restart it.
void igmp_mod_timer(in_mc_group *im, unsigned long max_delay)
{
    // Taking the timer off first keeps its expiry stable while it is examined, as the handler can
    // no longer start. With 30 jiffies left and max_delay 100 the old expiry is kept. With 500
    // left it is replaced by a new random delay below 100.
    if (timer_delete(&im->timer)) {
        // The signed difference stays right when jiffies wraps around. The timer put back keeps
        // the reference it already had, so the count is not touched on this path.
        if (long(im->timer.expires - jiffies) < long(max_delay)) {
            add_timer(&im->timer);
            im->tm_running = 1;
            return;
        }
        // The old timer's reference is returned here because igmp_start_timer takes a new one.
        refcount_dec(&im->refcnt);
    }
    igmp_start_timer(im, max_delay);
}

// ---- sending ----

// The source of a report: the route's when it is an address of the device.
u32 igmpv3_get_srcaddr(net_device *dev, const flowi4 *fl4)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return 0;
    in_dev_for_each_ifa_rcu(ifa, in_dev)
    {
        if (fl4->saddr == ifa->ifa_local)
            return fl4->saddr;
    }
    return 0;
}

// The IPv4 header every IGMP message carries (24 bytes with the router-alert option).
void igmp_build_iphdr(skbuff *skb, u32 saddr, u32 daddr)
{
    // Expects a buffer whose link-layer headroom is already reserved. It leaves the transport
    // header pointing just behind the 24 bytes, and the callers then append the IGMP message
    // there.
    skb_reset_network_header(skb);
    auto *pip = reinterpret_cast<iphdr *>(skb_put(skb, sizeof(iphdr) + 4));
    // The header length is counted in 32-bit words: 20 bytes plus 4 of options make 6.
    iph_set_version_ihl(pip, 4, (sizeof(iphdr) + 4) / 4);
    pip->tos = 0xc0;
    pip->tot_len = be16{0};
    pip->frag_off = cpu_to_be16(IP_DF);
    pip->id = be16{0};
    // IGMP speaks only to the local link, so a time to live of 1 keeps routers from forwarding the
    // message.
    pip->ttl = 1;
    pip->protocol = IPPROTO_IGMP;
    pip->check = be16{0};
    pip->saddr = saddr;
    pip->daddr = daddr;
    // The router alert option makes a router look at the packet although it is not addressed to
    // the router. It takes four bytes: type, length 4 and a two-byte value of zero.
    u8 *ra = reinterpret_cast<u8 *>(pip + 1);
    ra[0] = IPOPT_RA;
    ra[1] = 4;
    ra[2] = 0;
    ra[3] = 0;
    skb->transport_header = u16(skb->network_header + sizeof(iphdr) + 4);
}

// The room left in a report under construction (limited to the device MTU).
int igmp_avail(const skbuff *skb)
{
    // The smaller of what the MTU still allows and what the buffer can still hold, after keeping
    // back the tail the device needs. The second limit matters when igmpv3_newpack had to settle
    // for a smaller buffer. With MTU 1500 and only the 24-byte IP and 8-byte report headers
    // present, 1468 bytes remain: an 8-byte record header and 365 sources of 4 bytes. The result
    // is signed because it can drop below zero.
    int mtu_room = int(skb->dev->mtu) - int(skb->len);
    int tail = skb_tailroom(skb) - int(skb->dev->needed_tailroom);
    return mtu_room < tail ? mtu_room : tail;
}

// Makes an empty version 3 report: route, IP header and report header with a record count of zero.
// It returns null when memory or a route is lacking, and the callers then go on without a report.
// It allocates atomically because it is called from timer handlers and with group locks held.
skbuff *igmpv3_newpack(net_device *dev, unsigned int mtu)
{
    net *n = dev_net(dev);
    unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
    unsigned int size = mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
    skbuff *skb;
    for (;;) {
        skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
        if (skb)
            break;
        // On a memory shortage half the size is tried, down to 256 bytes. An MTU of 1500 gives
        // attempts at 1500, 750 and 375; 187 is below the limit and ends the search. A smaller
        // buffer only means that more reports are needed.
        size >>= 1;
        if (size < 256)
            return nullptr;
    }
    skb->priority = TC_PRIO_CONTROL;
    flowi4 fl4;
    rtable *rt = ip_route_output_ports(n, &fl4, nullptr, IGMPV3_ALL_MCR, 0, 0, 0, IPPROTO_IGMP, 0, dev->ifindex);
    if (IS_ERR(rt)) {
        kfree_skb(skb);
        return nullptr;
    }
    // From here the buffer owns the route reference, so freeing the buffer releases both.
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    skb_reserve(skb, int(hlen));
    rcu_read_lock();
    u32 saddr = igmpv3_get_srcaddr(dev, &fl4);
    rcu_read_unlock();
    igmp_build_iphdr(skb, saddr, fl4.daddr);
    auto *pig = reinterpret_cast<igmpv3_report *>(skb_put(skb, sizeof(igmpv3_report)));
    pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
    pig->resv1 = 0;
    // Must be zero while igmpv3_sendpack sums the message, since the sum covers this field too.
    pig->csum = be16{0};
    pig->resv2 = be16{0};
    pig->ngrec = be16{0};
    return skb;
}

// Closes a report and sends it. The checksum runs from the transport header to the end of the
// data, so record counts and sources must be final before the call. The buffer is given away, and
// callers must not touch it or any record pointer into it afterwards.
int igmpv3_sendpack(skbuff *skb)
{
    auto *pig = reinterpret_cast<igmpv3_report *>(skb_transport_header(skb));
    int igmplen = int(skb_tail_pointer(skb) - skb_transport_header(skb));
    pig->csum = cpu_to_be16(csum_fold(csum_partial(pig, igmplen, 0)));
    return ip_local_out(dev_net(skb_dst(skb)->dev), skb->sk, skb);
}


// Appends the header of one group record and counts it in the report, creating the report first
// when skb is null. The caller must have checked that the header fits. The source count stays 0
// here; the record's address goes out through ppgr so that add_grec can fill in the count once it
// is known. A null return leaves ppgr unchanged.
skbuff *add_grhead(skbuff *skb, in_mc_group *pmc, int type, igmpv3_grec **ppgr, unsigned int mtu)
{
    if (!skb) {
        skb = igmpv3_newpack(pmc->interface->dev, mtu);
        if (!skb)
            return nullptr;
    }
    auto *pgr = reinterpret_cast<igmpv3_grec *>(skb_put(skb, sizeof(igmpv3_grec)));
    pgr->grec_type = u8(type);
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = be16{0};
    pgr->grec_mca = pmc->multiaddr;
    auto *pih = reinterpret_cast<igmpv3_report *>(skb_transport_header(skb));
    pih->ngrec = cpu_to_be16(u16(be16_to_cpu(pih->ngrec) + 1));
    *ppgr = pgr;
    return skb;
}

// Whether the source belongs in a record of the given type.
bool is_in(in_mc_group *pmc, in_mc_source *psf, int type, bool gdeleted, bool sdeleted)
{
    // The core of report building. gdeleted says the group comes from the device's tomb, and
    // sdeleted that the source comes from the group's tomb. Current-state and mode-change records
    // describe the present filter only, so they reject anything deleted.
    switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        // During a group-and-source query only the sources marked in sf_gsresp by igmp_marksources
        // are answered. Without such a query every source is a candidate.
        if (!(pmc->gsquery && !psf->sf_gsresp)) {
            if (pmc->sfmode == MCAST_MODE_INCLUDE)
                return true;
            // Don't include if this source is excluded in all filters.
            if (psf->sf_count[MCAST_MODE_INCLUDE])
                return type == IGMPV3_MODE_IS_INCLUDE;
            // In exclude mode a source is really blocked only when every excluding member lists
            // it. With two excluding members and a source listed by one of them the test is 2 ==
            // 1, so the source is left out of the exclude record and keeps flowing to the other
            // member.
            return pmc->sfcount[MCAST_MODE_EXCLUDE] == psf->sf_count[MCAST_MODE_EXCLUDE];
        }
        return false;
    case IGMPV3_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->sf_count[MCAST_MODE_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        // A source that some member explicitly includes must not be named as excluded, even when
        // all excluding members list it.
        if (pmc->sfcount[MCAST_MODE_EXCLUDE] == 0 || psf->sf_count[MCAST_MODE_INCLUDE])
            return false;
        return pmc->sfcount[MCAST_MODE_EXCLUDE] == psf->sf_count[MCAST_MODE_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
        // sf_crcount is the number of times this source's change still has to be announced.
        if (gdeleted || !psf->sf_crcount)
            return false;
        // In include mode a live source with a pending count is newly wanted. In exclude mode it
        // is the deleted source, one no longer blocked, that becomes allowed. Hence exactly one of
        // the two conditions must hold.
        return (pmc->sfmode == MCAST_MODE_INCLUDE) ^ sdeleted;
    case IGMPV3_BLOCK_OLD_SOURCES:
        // The mirror of the allow case. In include mode removed sources are blocked, and when the
        // whole group is deleted so are all of its sources. In exclude mode the live sources with
        // a pending count are the newly blocked ones.
        if (pmc->sfmode == MCAST_MODE_INCLUDE)
            return gdeleted || (psf->sf_crcount && sdeleted);
        return psf->sf_crcount && !gdeleted && !sdeleted;
    }
    return false;
}

// Counts the sources a record of this type would carry. It walks the live list whatever sdeleted
// says, which suits its one use: add_grec asks only for exclude records, and those are built from
// live sources.
int igmp_scount(in_mc_group *pmc, int type, bool gdeleted, bool sdeleted)
{
    int scount = 0;
    for (in_mc_source *psf = pmc->sources; psf; psf = psf->sf_next)
        if (is_in(pmc, psf, type, gdeleted, sdeleted))
            scount++;
    return scount;
}

// Adds one group's record of the given type to the report under construction and returns the
// report to continue with. That may be a new buffer, when the old one was full and has been sent,
// or null. Callers must always replace their pointer with the result. The walk also consumes
// state: it counts sf_crcount down, frees deleted sources that reach zero and clears query marks,
// so the lock guarding the group's lists must be held.
skbuff *add_grec(skbuff *skb, in_mc_group *pmc, int type, bool gdeleted, bool sdeleted)
{
    in_device *in_dev = pmc->interface;
    net_device *dev = in_dev->dev;
    net *n = dev_net(dev);
    if (igmp_never_reported(n, pmc->multiaddr))
        return skb;
    unsigned int mtu = READ_ONCE(dev->mtu);
    if (mtu < unsigned(IGMP_MIN_MTU))
        return skb;

    bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    // Exclude records are not split over several reports. A router takes each one as the complete
    // list, so a second part would replace the first. If the list is too long it is cut instead;
    // the router then forwards a few unwanted sources but loses no wanted one.
    bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
    in_mc_source **psf_list = sdeleted ? &pmc->tomb : &pmc->sources;
    igmpv3_grec *pgr = nullptr;
    int scount = 0;
    bool first = true;

    // An empty list can still need a record without sources, for example an exclude record that
    // blocks nobody.
    if (!*psf_list)
        goto empty_source;

    // A truncating record that does not fit the current report goes into a report of its own.
    if (truncate && skb) {
        auto *pih = reinterpret_cast<igmpv3_report *>(skb_transport_header(skb));
        // A report that holds no record yet is already as empty as a new one would be, so it is
        // kept even when the list will not fit. With 60 bytes left and 20 sources the record needs
        // 8 + 80 = 88 bytes, so the current report is sent first.
        if (pih->ngrec != be16{0} &&
            igmp_avail(skb) < int(sizeof(igmpv3_grec)) + 4 * igmp_scount(pmc, type, gdeleted, sdeleted)) {
            igmpv3_sendpack(skb);
            skb = igmpv3_newpack(dev, mtu);
        }
    }
    {
        in_mc_source *psf_prev = nullptr;
        for (in_mc_source *psf = *psf_list, *psf_next; psf; psf = psf_next) {
            // Saved early because the source may be freed at the end of this round.
            psf_next = psf->sf_next;
            if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
                psf_prev = psf;
                continue;
            }
            // Sources whose change count belongs to the group's mode change are left out of
            // allow/block records, but still count down.
            if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) &&
                ((gdeleted && pmc->sfmode == MCAST_MODE_EXCLUDE) || (!gdeleted && pmc->crcount)) &&
                psf->sf_crcount)
                goto decrease_sf_crcount;
            // The mark has served its purpose once the source is answered, and a later query
            // starts from clean marks.
            if (isquery)
                psf->sf_gsresp = 0;
            // A source needs 4 bytes, and the first one of a record also needs the 8-byte record
            // header. Reserving both together avoids a header at the end of a report with no room
            // for a source behind it.
            if (!skb || igmp_avail(skb) < 4 + (first ? int(sizeof(igmpv3_grec)) : 0)) {
                if (truncate && !first)
                    break; // truncate these
                // The full report is leaving, so the open record's source count has to be written
                // now, while pgr still points into a live buffer.
                if (pgr)
                    pgr->grec_nsrcs = cpu_to_be16(u16(scount));
                if (skb)
                    igmpv3_sendpack(skb);
                skb = igmpv3_newpack(dev, mtu);
                // The next report starts its own record for the same group, with the count
                // restarting at zero. This splitting is correct for allow, block and include
                // records, whose parts add up.
                first = true;
                scount = 0;
            }
            if (first) {
                skb = add_grhead(skb, pmc, type, &pgr, mtu);
                first = false;
            }
            // No buffer could be had. Sources not reached keep their change counts, so a later
            // round can still announce them.
            if (!skb)
                return nullptr;
            {
                auto *psrc = reinterpret_cast<u32 *>(skb_put(skb, sizeof(u32)));
                *psrc = psf->sf_inaddr;
                scount++;
            }
        decrease_sf_crcount:
            if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) {
                // One announcement of this source is used up, whether it was written or left to
                // the group's mode change.
                psf->sf_crcount--;
                // Only entries of deleted sources or deleted groups are released when the count
                // runs out. A live source stays in the list because members still refer to it.
                if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
                    if (psf_prev)
                        psf_prev->sf_next = psf->sf_next;
                    else
                        *psf_list = psf->sf_next;
                    kfree(psf);
                    // The freed entry must not become psf_prev, so the bookkeeping at the end of
                    // the loop is skipped.
                    continue;
                }
            }
            psf_prev = psf;
        }
    }

empty_source:
    if (!scount) {
        // An allow or block record without sources would say nothing, so the report is returned as
        // it was.
        if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
            return skb;
        // A mode change or a query answer carries its meaning even without sources.
        // Change-to-include with an empty list is how version 3 leaves a group, and
        // change-to-exclude with an empty list is an ordinary join.
        if (pmc->crcount || isquery) {
            // Make sure a record with no sources fits.
            if (skb && igmp_avail(skb) < int(sizeof(igmpv3_grec))) {
                igmpv3_sendpack(skb);
                skb = nullptr;
            }
            skb = add_grhead(skb, pmc, type, &pgr, mtu);
        }
    }
    if (pgr)
        pgr->grec_nsrcs = cpu_to_be16(u16(scount));
    if (isquery)
        pmc->gsquery = 0; // clear the query state
    return skb;
}

// Sends the current state, as an answer to a query or as a repeat. With pmc null one report
// collects all groups of the device; otherwise it covers that group alone. Each record is built
// under its group's lock, while the buffer is carried from group to group. Having nothing to say
// is a success and returns 0.
int igmpv3_send_report(in_device *in_dev, in_mc_group *pmc)
{
    skbuff *skb = nullptr;
    net *n = dev_net(in_dev->dev);
    if (!pmc) {
        rcu_read_lock();
        for (in_mc_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
            if (igmp_never_reported(n, im->multiaddr))
                continue;
            spin_lock_bh(&im->lock);
            // The type follows the count of excluding members: a single one is enough to make the
            // combined filter an exclude filter.
            int type = im->sfcount[MCAST_MODE_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
            skb = add_grec(skb, im, type, false, false);
            spin_unlock_bh(&im->lock);
        }
        rcu_read_unlock();
    } else {
        spin_lock_bh(&pmc->lock);
        int type = pmc->sfcount[MCAST_MODE_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
        skb = add_grec(skb, pmc, type, false, false);
        spin_unlock_bh(&pmc->lock);
    }
    if (!skb)
        return 0;
    return igmpv3_sendpack(skb);
}

// Drops the sources whose change records are all sent.
void igmpv3_clear_zeros(in_mc_source **ppsf)
{
    // Works on either list of a group. Entries with announcements left stay in their order. No
    // grace period is awaited, so the lists must be reached only under the lock the caller holds.
    in_mc_source *psf_prev = nullptr;
    for (in_mc_source *psf = *ppsf, *psf_next; psf; psf = psf_next) {
        psf_next = psf->sf_next;
        if (psf->sf_crcount == 0) {
            if (psf_prev)
                psf_prev->sf_next = psf->sf_next;
            else
                *ppsf = psf->sf_next;
            kfree(psf);
        } else {
            psf_prev = psf;
        }
    }
}

// Frees a tomb entry at once, as such entries are found only under mc_tomb_lock and not by RCU
// readers. It also returns the device reference taken in igmpv3_add_delrec. The source lists are
// not freed here, so they must be empty or already released.
void kfree_pmc(in_mc_group *pmc)
{
    in_dev_put(pmc->interface);
    kfree(pmc);
}

// Sends one round of change reports, run from the interface change timer. The rounds repeat
// because reports can be lost: each pending change carries a count, starting at the robustness
// value, that falls by one per round. Deleted groups come first, then live ones, and all share
// buffers as far as they fit.
void igmpv3_send_cr(in_device *in_dev)
{
    skbuff *skb = nullptr;
    // The deleted groups first.
    spin_lock_bh(&in_dev->mc_tomb_lock);
    in_mc_group *pmc_prev = nullptr;
    for (in_mc_group *pmc = in_dev->mc_tomb, *pmc_next; pmc; pmc = pmc_next) {
        pmc_next = pmc->next_rcu;
        if (pmc->sfmode == MCAST_MODE_INCLUDE) {
            // A deleted include-mode group is announced by blocking its sources, both those still
            // in its list and those that were already waiting in its own tomb. Each call also
            // counts the sources down and frees the finished ones.
            skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
            skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
        }
        if (pmc->crcount) {
            // With gdeleted set no source qualifies for this record, so it goes out empty and
            // tells the router that nothing is wanted any more.
            if (pmc->sfmode == MCAST_MODE_EXCLUDE)
                skb = add_grec(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
            pmc->crcount--;
            if (pmc->crcount == 0) {
                // After the last round the sources without announcements left are dropped, so that
                // the test below can find both lists empty and release the entry.
                igmpv3_clear_zeros(&pmc->tomb);
                igmpv3_clear_zeros(&pmc->sources);
            }
        }
        if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
            if (pmc_prev)
                pmc_prev->next_rcu = pmc_next;
            else
                in_dev->mc_tomb = pmc_next;
            kfree_pmc(pmc);
        } else {
            pmc_prev = pmc;
        }
    }
    spin_unlock_bh(&in_dev->mc_tomb_lock);

    // Then the filter changes of every group.
    rcu_read_lock();
    for (in_mc_group *pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        spin_lock_bh(&pmc->lock);
        int type, dtype;
        // In exclude mode the live sources are the blocked ones, and a deleted source means it is
        // allowed again. In include mode it is the other way round. This pairing matches the two
        // cases at the end of is_in.
        if (pmc->sfcount[MCAST_MODE_EXCLUDE]) {
            type = IGMPV3_BLOCK_OLD_SOURCES;
            dtype = IGMPV3_ALLOW_NEW_SOURCES;
        } else {
            type = IGMPV3_ALLOW_NEW_SOURCES;
            dtype = IGMPV3_BLOCK_OLD_SOURCES;
        }
        skb = add_grec(skb, pmc, type, false, false);
        skb = add_grec(skb, pmc, dtype, false, true);
        // The source records must be tried before the mode change is counted down. While crcount
        // is positive add_grec writes no allow or block entries but still lowers their counts,
        // because the mode-change record already carries the whole list.
        if (pmc->crcount) {
            type = pmc->sfmode == MCAST_MODE_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
            skb = add_grec(skb, pmc, type, false, false);
            pmc->crcount--;
        }
        spin_unlock_bh(&pmc->lock);
    }
    rcu_read_unlock();
    if (skb)
        igmpv3_sendpack(skb);
}

// Sends one report of the given type for a group. Version 3 goes to the record builder; versions 1
// and 2 and the version 2 leave share the fixed 8-byte message built here. A null pmc makes sense
// only for version 3, since the older messages name exactly one group.
int igmp_send_report(in_device *in_dev, in_mc_group *pmc, int type)
{
    if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
        return igmpv3_send_report(in_dev, pmc);
    net_device *dev = in_dev->dev;
    net *n = dev_net(dev);
    u32 group = pmc ? pmc->multiaddr : 0;
    if (ipv4_is_local_multicast(group) && !READ_ONCE(n->ipv4.sysctl_igmp_llm_reports))
        return 0;
    // Older reports go to the group itself, so that other members hear them and can stay silent. A
    // leave concerns only routers and goes to 224.0.0.2.
    u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
    flowi4 fl4;
    rtable *rt = ip_route_output_ports(n, &fl4, nullptr, dst, 0, 0, 0, IPPROTO_IGMP, 0, dev->ifindex);
    if (IS_ERR(rt))
        return -1;
    unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
    skbuff *skb = alloc_skb(IGMP_REPORT_ROOM + hlen + tlen, GFP_ATOMIC);
    if (!skb) {
        // The route has not been attached to a buffer yet, so it has to be released by hand.
        ip_rt_put(rt);
        return -1;
    }
    skb->priority = TC_PRIO_CONTROL;
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    skb_reserve(skb, int(hlen));
    igmp_build_iphdr(skb, fl4.saddr, dst);
    auto *ih = reinterpret_cast<igmphdr *>(skb_put(skb, sizeof(igmphdr)));
    ih->type = u8(type);
    ih->code = 0;
    ih->csum = be16{0};
    ih->group = group;
    // Computed last and over the zeroed field, because the sum covers the complete message.
    ih->csum = cpu_to_be16(csum_fold(csum_partial(ih, sizeof(igmphdr), 0)));
    return ip_local_out(n, nullptr, skb);
}

// ---- timer handlers ----

void igmp_gq_timer_expire(timer_list *t)
{
    in_device *in_dev = container_of(t, in_device, mr_gq_timer);
    // Cleared before the report is built, so that a query arriving meanwhile can arm the timer
    // again. The device reference released at the end is the one taken when the timer was armed.
    in_dev->mr_gq_running = 0;
    igmpv3_send_report(in_dev, nullptr);
    in_dev_put(in_dev);
}

// Sends one round of changes and arms itself again while mr_ifc_count is positive. With the count
// at 2 it fires three times, going 2, 1, 0. Changes with a robustness of 2 are used up in the
// first two rounds, and the last round finds nothing left to add for them.
void igmp_ifc_timer_expire(timer_list *t)
{
    in_device *in_dev = container_of(t, in_device, mr_ifc_timer);
    igmpv3_send_cr(in_dev);
    // Count one report down while any remain.
    int count = atomic_read(&in_dev->mr_ifc_count);
    // A new change may reset the count, and ip_mc_down may clear it, at the same moment. The
    // exchange succeeds only if the value is still the one read; on failure it reloads count and
    // the loop decides afresh. Afterwards count holds the value before the decrement.
    while (count > 0 && !atomic_try_cmpxchg(&in_dev->mr_ifc_count, &count, count - 1)) {
    }
    if (count > 0)
        igmp_ifc_start_timer(in_dev, unsolicited_report_interval(in_dev));
    in_dev_put(in_dev);
}

// Starts a series of change reports after a group or filter has changed. Versions 1 and 2 know no
// change records, so nothing is scheduled while an older querier is present. It touches only an
// atomic and a timer, so it can be called with a group's lock held.
void igmp_ifc_event(in_device *in_dev)
{
    if (IGMP_V1_SEEN(in_dev) || IGMP_V2_SEEN(in_dev))
        return;
    atomic_set(&in_dev->mr_ifc_count, igmp_robustness(in_dev));
    igmp_ifc_start_timer(in_dev, 1);
}

// Sends a group's own report, either an unsolicited repeat or the answer to a query. It runs in
// the timer's softirq context, so the plain spin_lock is enough here where other callers use the
// _bh form.
void igmp_timer_expire(timer_list *t)
{
    in_mc_group *im = container_of(t, in_mc_group, timer);
    in_device *in_dev = im->interface;
    spin_lock(&im->lock);
    im->tm_running = 0;
    // The count includes the report being sent now. Starting from 2, the first run lowers it to 1
    // and arms the timer again; the second lowers it to 0 and stops. A count of 0 means this is a
    // query answer, which is sent once.
    if (im->unsolicit_count && --im->unsolicit_count)
        igmp_start_timer(im, unsolicited_report_interval(in_dev));
    // Remembers that this host reported last, which obliges it to send a version 2 leave later.
    im->reporter = 1;
    spin_unlock(&im->lock);
    if (IGMP_V1_SEEN(in_dev))
        igmp_send_report(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
    else if (IGMP_V2_SEEN(in_dev))
        igmp_send_report(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
    else
        igmp_send_report(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
    // Returns the reference the armed timer held. If the timer was started again above, that start
    // took its own.
    ip_ma_put(im);
}

// ---- the tomb ----

void igmpv3_add_delrec(in_device *in_dev, in_mc_group *im, gfp_t gfp)
{
    auto *pmc = static_cast<in_mc_group *>(kzalloc(sizeof(in_mc_group), gfp));
    if (!pmc)
        return;
    spin_lock_init(&pmc->lock);
    spin_lock_bh(&im->lock);
    pmc->interface = im->interface;
    in_dev_hold(in_dev);
    pmc->multiaddr = im->multiaddr;
    pmc->crcount = igmp_robustness(in_dev);
    pmc->sfmode = im->sfmode;
    // Only include mode needs the sources, since they have to be blocked by name. They are moved
    // rather than copied, so the group is left with empty lists and nothing is freed twice. An
    // exclude-mode entry only needs crcount.
    if (pmc->sfmode == MCAST_MODE_INCLUDE) {
        pmc->tomb = im->tomb;
        pmc->sources = im->sources;
        im->tomb = nullptr;
        im->sources = nullptr;
        for (in_mc_source *psf = pmc->sources; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->crcount;
    }
    spin_unlock_bh(&im->lock);
    spin_lock_bh(&in_dev->mc_tomb_lock);
    pmc->next_rcu = in_dev->mc_tomb;
    in_dev->mc_tomb = pmc;
    spin_unlock_bh(&in_dev->mc_tomb_lock);
}

// Cancels the pending departure of a group that is joined again or whose device comes back. The
// entry is unhooked under the tomb lock and then merged under the group's lock, so the two locks
// are never nested here.
void igmpv3_del_delrec(in_device *in_dev, in_mc_group *im)
{
    spin_lock_bh(&in_dev->mc_tomb_lock);
    in_mc_group *pmc_prev = nullptr, *pmc;
    for (pmc = in_dev->mc_tomb; pmc; pmc = pmc->next_rcu) {
        if (pmc->multiaddr == im->multiaddr)
            break;
        pmc_prev = pmc;
    }
    if (pmc) {
        if (pmc_prev)
            pmc_prev->next_rcu = pmc->next_rcu;
        else
            in_dev->mc_tomb = pmc->next_rcu;
    }
    spin_unlock_bh(&in_dev->mc_tomb_lock);

    spin_lock_bh(&im->lock);
    if (pmc) {
        im->interface = pmc->interface;
        // The lists are exchanged, which gives a group that was only dropped with its device its
        // source filter back. Its sources then count as changes to announce again. In exclude mode
        // the mode change itself is announced instead.
        if (im->sfmode == MCAST_MODE_INCLUDE) {
            in_mc_source *t = im->tomb;
            im->tomb = pmc->tomb;
            pmc->tomb = t;
            t = im->sources;
            im->sources = pmc->sources;
            pmc->sources = t;
            for (in_mc_source *psf = im->sources; psf; psf = psf->sf_next)
                psf->sf_crcount = igmp_robustness(in_dev);
        } else {
            im->crcount = igmp_robustness(in_dev);
        }
        // The entry and the group each held a device reference. Only the entry's is returned, so
        // the group keeps its own.
        in_dev_put(pmc->interface);
        // The entry's remaining lists belong to nobody now.
        for (in_mc_source *psf = pmc->tomb, *nx; psf; psf = nx) {
            nx = psf->sf_next;
            kfree(psf);
        }
        for (in_mc_source *psf = pmc->sources, *nx; psf; psf = nx) {
            nx = psf->sf_next;
            kfree(psf);
        }
        kfree(pmc);
    }
    spin_unlock_bh(&im->lock);
}

// Forgets every change still waiting to be announced as a deletion. It is used when an older
// querier appears, which could not understand such records, and when the device state is
// destroyed.
void igmpv3_clear_delrec(in_device *in_dev)
{
    spin_lock_bh(&in_dev->mc_tomb_lock);
    // The whole list is detached under the lock and freed outside it, which keeps the time under
    // the lock short.
    in_mc_group *pmc = in_dev->mc_tomb;
    in_dev->mc_tomb = nullptr;
    spin_unlock_bh(&in_dev->mc_tomb_lock);
    for (in_mc_group *nextpmc; pmc; pmc = nextpmc) {
        nextpmc = pmc->next_rcu;
        for (in_mc_source *psf = pmc->tomb, *nx; psf; psf = nx) {
            nx = psf->sf_next;
            kfree(psf);
        }
        for (in_mc_source *psf = pmc->sources, *nx; psf; psf = nx) {
            nx = psf->sf_next;
            kfree(psf);
        }
        kfree_pmc(pmc);
    }
    // Clear the deleted sources of every live group.
    rcu_read_lock();
    for (in_mc_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        spin_lock_bh(&im->lock);
        in_mc_source *psf = im->tomb;
        im->tomb = nullptr;
        spin_unlock_bh(&im->lock);
        for (in_mc_source *nx; psf; psf = nx) {
            nx = psf->sf_next;
            kfree(psf);
        }
    }
    rcu_read_unlock();
}

// ---- group state ----

void ip_mc_rcu_free(rcu_head *head)
{
    // Runs after the grace period, when no RCU reader can still see the group. The device
    // reference is dropped only now because such a reader may have followed im->interface.
    in_mc_group *im = container_of(head, in_mc_group, rcu);
    in_dev_put(im->interface);
    kfree(im);
}

// Drops one reference. The device list holds one and a pending timer another, so a group removed
// from the list survives until its timer handler is done.
void ip_ma_put(in_mc_group *im)
{
    if (refcount_dec_and_test(&im->refcnt))
        call_rcu(&im->rcu, ip_mc_rcu_free);
}

// Frees both source lists and resets the filter to exclude nobody, counted as one member. The
// lists are taken off under the lock and freed after it. When a group is dropped this must come
// after __igmp_group_dropped, which may want to move the sources into the tomb.
void ip_mc_clear_src(in_mc_group *pmc)
{
    spin_lock_bh(&pmc->lock);
    in_mc_source *tomb = pmc->tomb, *sources = pmc->sources;
    pmc->tomb = pmc->sources = nullptr;
    pmc->sfmode = MCAST_MODE_EXCLUDE;
    pmc->sfcount[MCAST_MODE_INCLUDE] = 0;
    pmc->sfcount[MCAST_MODE_EXCLUDE] = 1;
    spin_unlock_bh(&pmc->lock);
    for (in_mc_source *psf = tomb, *nx; psf; psf = nx) {
        nx = psf->sf_next;
        kfree(psf);
    }
    for (in_mc_source *psf = sources, *nx; psf; psf = nx) {
        nx = psf->sf_next;
        kfree(psf);
    }
}

// Writes one group as an rtnetlink address message, for notifications as well as dumps. When the
// buffer is too small it returns -EMSGSIZE and the started message is cancelled, so no partial
// entry stays behind and a dump can continue with the same group in the next buffer.
int inet_fill_ifmcaddr(skbuff *skb, net_device *dev, const in_mc_group *im, u32 portid, u32 seq, int event,
                       u16 flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = 32;
    ifm->ifa_flags = IFA_F_PERMANENT;
    ifm->ifa_scope = 0;
    ifm->ifa_index = u32(dev->ifindex);
    ifa_cacheinfo ci;
    ci.ifa_prefered = INFINITY_LIFE_TIME;
    ci.ifa_valid = INFINITY_LIFE_TIME;
    // A membership has no lifetime of its own and is never updated, so both lifetimes are infinite
    // and the update time equals the creation time.
    ci.cstamp = cstamp_delta(READ_ONCE(im->mca_cstamp));
    ci.tstamp = ci.cstamp;
    if (nla_put_u32(skb, IFA_MULTICAST, im->multiaddr) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

void inet_ifmcaddr_notify(net_device *dev, const in_mc_group *im, int event)
{
    net *n = dev_net(dev);
    skbuff *skb = nlmsg_new(52, GFP_KERNEL);
    int err = -ENOMEM;
    if (skb) {
        err = inet_fill_ifmcaddr(skb, dev, im, 0, 0, event, 0);
        if (err >= 0) {
            rtnl_notify(skb, n, 0, RTNLGRP_IPV4_MCADDR, nullptr, GFP_KERNEL);
            return;
        }
        kfree_skb(skb);
    }
    // Listeners that could not be given the message get an error on their socket instead, from
    // which they can tell that an event was missed.
    rtnl_set_sk_err(n, RTNLGRP_IPV4_MCADDR, err);
}

void igmp_group_added(in_mc_group *im)
{
    in_device *in_dev = im->interface;
    net *n = dev_net(in_dev->dev);
    if (!im->loaded) {
        im->loaded = 1;
        u8 buf[MAX_ADDR_LEN];
        if (arp_mc_map(im->multiaddr, buf, in_dev->dev, 0) == 0)
            dev_mc_add(in_dev->dev, buf);
    }
    // The link-layer address is added even for groups that are never reported, since the host must
    // still receive them. That is why this test comes second.
    if (igmp_never_reported(n, im->multiaddr) || in_dev->dead)
        return;
    im->unsolicit_count = u8(net_qrv(in_dev));
    if (IGMP_V1_SEEN(in_dev) || IGMP_V2_SEEN(in_dev)) {
        spin_lock_bh(&im->lock);
        // Older versions announce a join with the group's own timer. The bound of 1 makes the
        // first report go out after two jiffies, and unsolicit_count brings the repeats.
        igmp_start_timer(im, 1);
        spin_unlock_bh(&im->lock);
        return;
    }
    // Joining in exclude mode is a mode change from the implied empty include filter. A join in
    // include mode changes no mode, so only its sources are announced, as allow records.
    if (im->sfmode == MCAST_MODE_EXCLUDE)
        im->crcount = igmp_robustness(in_dev);
    igmp_ifc_event(in_dev);
}

// The reverse of igmp_group_added. It is used when the last member leaves, and also when the
// device goes down while the group stays in the list. How the departure is announced depends on
// the version: version 1 says nothing, version 2 sends a leave message, and version 3 puts an
// entry into the tomb.
void __igmp_group_dropped(in_mc_group *im, gfp_t gfp)
{
    in_device *in_dev = im->interface;
    net *n = dev_net(in_dev->dev);
    if (im->loaded) {
        im->loaded = 0;
        u8 buf[MAX_ADDR_LEN];
        if (arp_mc_map(im->multiaddr, buf, in_dev->dev, 0) == 0)
            dev_mc_del(in_dev->dev, buf);
    }
    if (igmp_never_reported(n, im->multiaddr))
        return;
    // Has to be read before igmp_stop_timer, which clears it.
    bool reporter = im->reporter;
    igmp_stop_timer(im);
    if (in_dev->dead)
        return;
    if (IGMP_V1_SEEN(in_dev))
        return;
    if (IGMP_V2_SEEN(in_dev)) {
        // If another host reported last, that host is still a member, so the router need not be
        // told.
        if (reporter)
            igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
        return;
    }
    igmpv3_add_delrec(in_dev, im, gfp);
    igmp_ifc_event(in_dev);
}

// Enters a group into the device's hash table, building the table once there are
// IP_MC_HASH_THRESHOLD groups. The group must already be in mc_list and counted, because the first
// build fills the table from that list. If memory is lacking, lookups simply keep using the list
// and the next join tries again.
void ip_mc_hash_add(in_device *in_dev, in_mc_group *im)
{
    in_mc_group **mc_hash = in_dev->mc_hash;
    if (mc_hash) {
        u32 hash = ip_mc_hash(im->multiaddr);
        // The new entry is linked to the old chain before it is published, so a reader sees either
        // the old chain or the complete new one.
        im->next_hash = mc_hash[hash];
        rcu_assign_pointer(mc_hash[hash], im);
        return;
    }
    // Not enough groups yet for a hash.
    if (in_dev->mc_count < IP_MC_HASH_THRESHOLD)
        return;
    mc_hash = static_cast<in_mc_group **>(kzalloc(sizeof(in_mc_group *) * MC_HASH_SZ, GFP_KERNEL));
    if (!mc_hash)
        return;
    for (in_mc_group *aux = in_dev->mc_list; aux; aux = aux->next_rcu) {
        u32 hash = ip_mc_hash(aux->multiaddr);
        aux->next_hash = mc_hash[hash];
        mc_hash[hash] = aux;
    }
    // The table becomes visible only after every group is in it, because ip_mc_find_group treats a
    // miss in the table as final.
    rcu_assign_pointer(in_dev->mc_hash, mc_hash);
}

// Requires that the group is in the table if there is one, as the search loop has no other end.
// The removed entry keeps its next_hash, so a reader standing on it can still walk on.
void ip_mc_hash_remove(in_device *in_dev, in_mc_group *im)
{
    in_mc_group **mc_hash = in_dev->mc_hash;
    if (!mc_hash)
        return;
    in_mc_group **mcp = &mc_hash[ip_mc_hash(im->multiaddr)];
    while (*mcp != im)
        mcp = &(*mcp)->next_hash;
    *mcp = im->next_hash;
}

// The group of the device for addr (RTNL or RCU).
in_mc_group *ip_mc_find_group(in_device *in_dev, u32 addr)
{
    // With a table only one chain is searched, and without one the whole list. The result carries
    // no reference, so it is valid only as long as the caller's RTNL or RCU protection lasts.
    in_mc_group **mc_hash = rcu_dereference(in_dev->mc_hash);
    if (mc_hash) {
        for (in_mc_group *im = rcu_dereference(mc_hash[ip_mc_hash(addr)]); im; im = rcu_dereference(im->next_hash))
            if (im->multiaddr == addr)
                return im;
        return nullptr;
    }
    for (in_mc_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu))
        if (im->multiaddr == addr)
            return im;
    return nullptr;
}

// ---- source filters ----

int ip_mc_del1_src(in_mc_group *pmc, int sfmode, u32 *psfsrc)
{
    // Takes one member's entry for a source out of the given mode's count. It returns 1 when the
    // source is gone and a deletion record was queued, 0 when nothing has to be announced because
    // of the removal itself, and -ESRCH when the source was not counted in that mode. The group's
    // lock is held and sf_markstate must have run before.
    in_mc_source *psf, *psf_prev = nullptr;
    for (psf = pmc->sources; psf; psf = psf->sf_next) {
        if (psf->sf_inaddr == *psfsrc)
            break;
        psf_prev = psf;
    }
    if (!psf || psf->sf_count[sfmode] == 0)
        return -ESRCH; // source filter not found, or count wrong
    psf->sf_count[sfmode]--;
    if (psf->sf_count[sfmode] == 0)
        ip_rt_multicast_event(pmc->interface);
    int rv = 0;
    if (!psf->sf_count[MCAST_MODE_INCLUDE] && !psf->sf_count[MCAST_MODE_EXCLUDE]) {
        in_device *in_dev = pmc->interface;
        // No more filters for this source.
        if (psf_prev)
            psf_prev->sf_next = psf->sf_next;
        else
            pmc->sources = psf->sf_next;
        // sf_oldin says whether the source was part of the announced filter before this change.
        // Only then does the router need to hear of its removal, and only version 3 can say it, so
        // the entry moves to the tomb. Otherwise it is freed.
        if (psf->sf_oldin && !IGMP_V1_SEEN(in_dev) && !IGMP_V2_SEEN(in_dev)) {
            psf->sf_crcount = igmp_robustness(in_dev);
            psf->sf_next = pmc->tomb;
            pmc->tomb = psf;
            rv = 1;
        } else {
            kfree(psf);
        }
    }
    return rv;
}

// Counts one more member for a source in the given mode, appending an entry when the source is
// new. A new entry is zeroed, so sf_oldin is false and sf_setstate will see it as newly active.
// Memory is taken atomically because the group's lock is held.
int ip_mc_add1_src(in_mc_group *pmc, int sfmode, const u32 *psfsrc)
{
    in_mc_source *psf, *psf_prev = nullptr;
    for (psf = pmc->sources; psf; psf = psf->sf_next) {
        if (psf->sf_inaddr == *psfsrc)
            break;
        psf_prev = psf;
    }
    if (!psf) {
        psf = static_cast<in_mc_source *>(kzalloc(sizeof(in_mc_source), GFP_ATOMIC));
        if (!psf)
            return -ENOBUFS;
        psf->sf_inaddr = *psfsrc;
        if (psf_prev)
            psf_prev->sf_next = psf;
        else
            pmc->sources = psf;
    }
    psf->sf_count[sfmode]++;
    if (psf->sf_count[sfmode] == 1)
        ip_rt_multicast_event(pmc->interface);
    return 0;
}

// Whether the source is part of the combined filter. With excluding members present that means
// every one of them lists it and no member includes it; otherwise one including member is enough.
// With two excluding members a source listed by both is active (2 == 2), and one listed by a
// single member is not.
bool sf_is_active(in_mc_group *pmc, in_mc_source *psf)
{
    if (pmc->sfcount[MCAST_MODE_EXCLUDE])
        return pmc->sfcount[MCAST_MODE_EXCLUDE] == psf->sf_count[MCAST_MODE_EXCLUDE] &&
               !psf->sf_count[MCAST_MODE_INCLUDE];
    return psf->sf_count[MCAST_MODE_INCLUDE] != 0;
}

// Notes the state of each source before a change. It must run under the same hold of the lock as
// the change and the later sf_setstate, which compares against these notes.
void sf_markstate(in_mc_group *pmc)
{
    for (in_mc_source *psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_oldin = sf_is_active(pmc, psf);
}

// Finds the sources whose activity differs from what sf_markstate noted and gives each the
// announcements it needs. The result is the number of changes, and zero means no report is
// necessary. Sources already unlinked by ip_mc_del1_src are not seen here.
int sf_setstate(in_mc_group *pmc)
{
    int qrv = pmc->interface->mr_qrv;
    int rv = 0;
    for (in_mc_source *psf = pmc->sources; psf; psf = psf->sf_next) {
        bool new_in = sf_is_active(pmc, psf);
        if (new_in) {
            if (!psf->sf_oldin) {
                in_mc_source *prev = nullptr, *dpsf;
                // The source is active again while its removal may still be waiting. The two
                // announcements would contradict each other, so the old deletion record is
                // dropped.
                for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next) {
                    if (dpsf->sf_inaddr == psf->sf_inaddr)
                        break;
                    prev = dpsf;
                }
                if (dpsf) {
                    if (prev)
                        prev->sf_next = dpsf->sf_next;
                    else
                        pmc->tomb = dpsf->sf_next;
                    kfree(dpsf);
                }
                psf->sf_crcount = u8(qrv);
                rv++;
            }
        } else if (psf->sf_oldin) {
            // The live entry stays because members still count on it, but its own announcement is
            // void. The deletion is announced through a separate copy in the tomb, and an existing
            // copy is reused so that a source appears there only once.
            psf->sf_crcount = 0;
            // Add or update a "delete" record for a source that was active.
            in_mc_source *dpsf;
            for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next)
                if (dpsf->sf_inaddr == psf->sf_inaddr)
                    break;
            if (!dpsf) {
                dpsf = static_cast<in_mc_source *>(kmalloc(sizeof(in_mc_source), GFP_ATOMIC));
                // Without memory the removal is not announced for this source, and the others are
                // still handled.
                if (!dpsf)
                    continue;
                *dpsf = *psf;
                dpsf->sf_next = pmc->tomb;
                pmc->tomb = dpsf;
            }
            dpsf->sf_crcount = u8(qrv);
            rv++;
        }
    }
    return rv;
}

} // namespace

// Withdraws a member's sources from a group's combined filter. delta 0 means that the member's
// whole filter goes, so the count of members in that mode drops too. A nonzero delta only edits
// the list of a member that stays in its mode. Errors for single sources do not stop the loop; the
// first one is returned at the end.
int ip_mc_del_src(in_device *in_dev, const u32 *pmca, int sfmode, int sfcount, const u32 *psfsrc, int delta)
{
    if (!in_dev)
        return -ENODEV;
    rcu_read_lock();
    in_mc_group *pmc = ip_mc_find_group(in_dev, *pmca);
    rcu_read_unlock();
    if (!pmc)
        return -ESRCH;
    spin_lock_bh(&pmc->lock);
    sf_markstate(pmc);
    int err = 0;
    if (!delta) {
        err = -EINVAL;
        if (!pmc->sfcount[sfmode])
            goto out_unlock;
        pmc->sfcount[sfmode]--;
    }
    {
        bool changerec = false;
        err = 0;
        for (int i = 0; i < sfcount; i++) {
            int rv = ip_mc_del1_src(pmc, sfmode, const_cast<u32 *>(&psfsrc[i]));
            changerec |= rv > 0;
            if (!err && rv < 0)
                err = rv;
        }
        // The last excluding member has gone while including members remain. With counts of one
        // excluding and one including, the exclude count falls to 0 and the group turns to include
        // mode.
        if (pmc->sfmode == MCAST_MODE_EXCLUDE && pmc->sfcount[MCAST_MODE_EXCLUDE] == 0 &&
            pmc->sfcount[MCAST_MODE_INCLUDE]) {
            // No more exclude filters: switch to include.
            pmc->sfmode = MCAST_MODE_INCLUDE;
            pmc->crcount = igmp_robustness(in_dev);
            atomic_set(&in_dev->mr_ifc_count, pmc->crcount);
            // The mode-change record lists all active sources, so separate announcements for them
            // are superfluous.
            for (in_mc_source *psf = pmc->sources; psf; psf = psf->sf_next)
                psf->sf_crcount = 0;
            igmp_ifc_event(pmc->interface);
        } else if (sf_setstate(pmc) || changerec) {
            igmp_ifc_event(pmc->interface);
        }
    }
out_unlock:
    spin_unlock_bh(&pmc->lock);
    return err;
}

// Adds a member's sources to a group's combined filter, with delta as in ip_mc_del_src. It either
// takes all sources or none: on a memory failure the counts already raised are lowered again.
// Calling it with no sources and delta 0 just registers another member in that mode.
int ip_mc_add_src(in_device *in_dev, const u32 *pmca, int sfmode, int sfcount, const u32 *psfsrc, int delta)
{
    if (!in_dev)
        return -ENODEV;
    rcu_read_lock();
    in_mc_group *pmc = ip_mc_find_group(in_dev, *pmca);
    rcu_read_unlock();
    if (!pmc)
        return -ESRCH;
    spin_lock_bh(&pmc->lock);
    sf_markstate(pmc);
    bool isexclude = pmc->sfmode == MCAST_MODE_EXCLUDE;
    if (!delta)
        pmc->sfcount[sfmode]++;
    int err = 0, i;
    for (i = 0; i < sfcount; i++) {
        err = ip_mc_add1_src(pmc, sfmode, &psfsrc[i]);
        if (err)
            break;
    }
    if (err) {
        if (!delta)
            pmc->sfcount[sfmode]--;
        // Entry i is the one that failed, so only those before it are taken back.
        for (int j = 0; j < i; j++)
            ip_mc_del1_src(pmc, sfmode, const_cast<u32 *>(&psfsrc[j]));
    } else if (isexclude != (pmc->sfcount[MCAST_MODE_EXCLUDE] != 0)) {
        // The filter mode changed.
        if (pmc->sfcount[MCAST_MODE_EXCLUDE])
            pmc->sfmode = MCAST_MODE_EXCLUDE;
        else if (pmc->sfcount[MCAST_MODE_INCLUDE])
            pmc->sfmode = MCAST_MODE_INCLUDE;
        pmc->crcount = igmp_robustness(in_dev);
        atomic_set(&in_dev->mr_ifc_count, pmc->crcount);
        for (in_mc_source *psf = pmc->sources; psf; psf = psf->sf_next)
            psf->sf_crcount = 0;
        igmp_ifc_event(in_dev);
    } else if (sf_setstate(pmc)) {
        igmp_ifc_event(in_dev);
    }
    spin_unlock_bh(&pmc->lock);
    return err;
}

// ---- joining and leaving at device level ----

void ____ip_mc_inc_group(in_device *in_dev, u32 addr, unsigned int mode, gfp_t gfp)
{
    // The way onto a device for every membership, and RTNL keeps the group list stable throughout.
    // A known group only gains a user and a filter count. A new one is built completely, then
    // published, then announced. Nothing is returned, so callers do not learn of a failed
    // allocation.
    ASSERT_RTNL();
    in_mc_group *im;
    for (im = in_dev->mc_list; im; im = im->next_rcu) {
        if (im->multiaddr == addr) {
            im->users++;
            ip_mc_add_src(in_dev, &addr, int(mode), 0, nullptr, 0);
            return;
        }
    }
    im = static_cast<in_mc_group *>(kzalloc(sizeof(in_mc_group), gfp));
    if (!im)
        return;
    im->users = 1;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    im->mca_cstamp = jiffies;
    im->mca_tstamp = im->mca_cstamp;
    // The mode's count: sources start in the mode of the first member.
    im->sfmode = mode;
    im->sfcount[mode] = 1;
    // This first reference belongs to the device's list and is dropped when the group leaves it.
    refcount_set(&im->refcnt, 1);
    spin_lock_init(&im->lock);
    timer_setup(&im->timer, igmp_timer_expire, 0);
    im->next_rcu = in_dev->mc_list;
    in_dev->mc_count++;
    // Readers can find the group from here on, so its lock, timer and filter have to be ready
    // before this line. The hash comes second because it may be built from the list.
    rcu_assign_pointer(in_dev->mc_list, im);
    ip_mc_hash_add(in_dev, im);
    // An earlier membership in the same group may still have its departure waiting. It has to be
    // cancelled before the join is announced, or the router would be told of both.
    igmpv3_del_delrec(in_dev, im);
    igmp_group_added(im);
    inet_ifmcaddr_notify(in_dev->dev, im, RTM_NEWMULTICAST_T);
    if (!in_dev->dead)
        ip_rt_multicast_event(in_dev);
}

// Exclude mode with no sources means traffic from anyone, which is what a plain join asks for.
void __ip_mc_inc_group(in_device *in_dev, u32 addr, gfp_t gfp) { ____ip_mc_inc_group(in_dev, addr, MCAST_MODE_EXCLUDE, gfp); }

void ip_mc_inc_group(in_device *in_dev, u32 addr) { __ip_mc_inc_group(in_dev, addr, GFP_KERNEL); }

void __ip_mc_dec_group(in_device *in_dev, u32 addr, gfp_t gfp)
{
    // Takes one user off the group, and the last one removes it. The member's filter is not
    // touched here; sockets withdraw theirs through ip_mc_leave_src first. An address that is not
    // in the list is ignored.
    ASSERT_RTNL();
    in_mc_group **ip = &in_dev->mc_list;
    for (in_mc_group *i; (i = *ip) != nullptr; ip = &i->next_rcu) {
        if (i->multiaddr != addr)
            continue;
        if (--i->users == 0) {
            // Both indexes let go of the group before it is dropped. Its next pointers are left
            // alone, so a reader that is on it can finish its walk.
            ip_mc_hash_remove(in_dev, i);
            *ip = i->next_rcu;
            in_dev->mc_count--;
            // The steps keep this order because the departure may take over the source lists, the
            // notification still reads the group, and only then are the remaining sources freed
            // and the list's reference returned.
            __igmp_group_dropped(i, gfp);
            inet_ifmcaddr_notify(in_dev->dev, i, RTM_DELMULTICAST_T);
            ip_mc_clear_src(i);
            if (!in_dev->dead)
                ip_rt_multicast_event(in_dev);
            ip_ma_put(i);
        }
        return;
    }
}

// ---- device hooks ----

void ip_mc_init_dev(in_device *in_dev)
{
    // Prepares the empty multicast state of a new device. It must run before any other operation
    // on the device, since they rely on the tomb lock and the two timers being set up.
    ASSERT_RTNL();
    in_dev->mc_list = nullptr;
    in_dev->mc_hash = nullptr;
    in_dev->mc_count = 0;
    in_dev->mc_tomb = nullptr;
    spin_lock_init(&in_dev->mc_tomb_lock);
    timer_setup(&in_dev->mr_gq_timer, igmp_gq_timer_expire, 0);
    timer_setup(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, 0);
    in_dev->mr_qi = IGMP_QUERY_INTERVAL;
    in_dev->mr_qri = IGMP_QUERY_RESPONSE_INTERVAL;
    in_dev->mr_qrv = u8(net_qrv(in_dev));
}

void ip_mc_up(in_device *in_dev)
{
    ASSERT_RTNL();
    in_dev->mr_qi = IGMP_QUERY_INTERVAL;
    in_dev->mr_qri = IGMP_QUERY_RESPONSE_INTERVAL;
    in_dev->mr_qrv = u8(net_qrv(in_dev));
    ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
    for (in_mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu) {
        // ip_mc_down put an entry for each version 3 group into the tomb. Taking it back restores
        // an include-mode group's sources before the group is announced again.
        igmpv3_del_delrec(in_dev, pmc);
        igmp_group_added(pmc);
    }
}

void ip_mc_down(in_device *in_dev)
{
    ASSERT_RTNL();
    for (in_mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        __igmp_group_dropped(pmc, GFP_KERNEL);
    // Has to follow the loop, since dropping a version 3 group sets this count and arms the timer.
    // A timer removed while pending returns its device reference here instead of in its handler.
    atomic_set(&in_dev->mr_ifc_count, 0);
    if (timer_delete(&in_dev->mr_ifc_timer))
        in_dev_put(in_dev);
    in_dev->mr_gq_running = 0;
    if (timer_delete(&in_dev->mr_gq_timer))
        in_dev_put(in_dev);
    ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

// Withdraws all groups from the link but leaves the device's timers running and the list intact.
// It is the counterpart of ip_mc_remap.
void ip_mc_unmap(in_device *in_dev)
{
    ASSERT_RTNL();
    for (in_mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        __igmp_group_dropped(pmc, GFP_KERNEL);
}

void ip_mc_remap(in_device *in_dev)
{
    ASSERT_RTNL();
    for (in_mc_group *pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu) {
        // The same two steps as in ip_mc_up, in the same order: the tomb entry gives back the
        // sources, then the group is loaded and announced again.
        igmpv3_del_delrec(in_dev, pmc);
        igmp_group_added(pmc);
    }
}

void ip_mc_destroy_dev(in_device *in_dev)
{
    ASSERT_RTNL();
    // Deactivate the timers.
    ip_mc_down(in_dev);
    igmpv3_clear_delrec(in_dev);
    // Each group loses the list's reference and is freed after a grace period. The tomb has been
    // emptied before, and its entries returned their own device references.
    while (in_mc_group *i = in_dev->mc_list) {
        in_dev->mc_list = i->next_rcu;
        in_dev->mc_count--;
        ip_mc_clear_src(i);
        ip_ma_put(i);
    }
    in_mc_group **hash = in_dev->mc_hash;
    in_dev->mc_hash = nullptr;
    kfree(hash);
}

// ---- reception ----

namespace {

// Decides for an exclude-mode group whether a query about certain sources needs an answer. It
// counts the queried sources that are effectively blocked; if all are, the host wants none of them
// and stays silent. For a query about A and B with only A blocked the count is 1 of 2, so it
// answers.
bool igmp_xmarksources(in_mc_group *pmc, int nsrcs, const u32 *srcs)
{
    int scount = 0;
    for (in_mc_source *psf = pmc->sources; psf; psf = psf->sf_next) {
        if (scount == nsrcs)
            break;
        for (int i = 0; i < nsrcs; i++) {
            // Skip inactive filters.
            if (psf->sf_count[MCAST_MODE_INCLUDE] ||
                pmc->sfcount[MCAST_MODE_EXCLUDE] != psf->sf_count[MCAST_MODE_EXCLUDE])
                break;
            if (srcs[i] == psf->sf_inaddr) {
                scount++;
                break;
            }
        }
    }
    // The answer will be the full current state instead of a selection, since the exclude list
    // already says everything.
    pmc->gsquery = 0;
    // All of the listed sources are excluded: nothing changed.
    return scount != nsrcs;
}

// Prepares the answer to a group-and-source query and tells whether one is due. In include mode
// the queried sources the host wants are marked, and is_in later limits the record to them. If
// none match, the query does not concern this host. The group's lock is held.
bool igmp_marksources(in_mc_group *pmc, int nsrcs, const u32 *srcs)
{
    if (pmc->sfmode == MCAST_MODE_EXCLUDE)
        return igmp_xmarksources(pmc, nsrcs, srcs);
    // Mark the include-mode sources the query names.
    int scount = 0;
    for (in_mc_source *psf = pmc->sources; psf; psf = psf->sf_next) {
        if (scount == nsrcs)
            break;
        for (int i = 0; i < nsrcs; i++) {
            if (srcs[i] == psf->sf_inaddr) {
                psf->sf_gsresp = 1;
                scount++;
                break;
            }
        }
    }
    if (!scount) {
        pmc->gsquery = 0;
        return false;
    }
    pmc->gsquery = 1;
    return true;
}

// Another host's report: this host need not answer for the group.
void igmp_heard_report(in_device *in_dev, u32 group)
{
    // Used for version 1 and 2 reports, where one answer per link is enough. Stopping the timer
    // cancels this host's pending answer and its unsolicited repeats, and also clears reporter.
    net *n = dev_net(in_dev->dev);
    if (igmp_never_reported(n, group))
        return;
    rcu_read_lock();
    for (in_mc_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (im->multiaddr == group) {
            igmp_stop_timer(im);
            break;
        }
    }
    rcu_read_unlock();
}

// false: the query is ignored.
bool igmp_heard_query(in_device *in_dev, skbuff *skb, int len)
{
    // Works out the version and the longest allowed delay from the message length, then arms the
    // timers that will answer. A version 3 general query is answered once for the device; all
    // other accepted queries start a timer per matching group. The group address is copied first,
    // so it stays valid if the buffer is moved later.
    auto *ih = reinterpret_cast<igmphdr *>(skb_transport_header(skb));
    auto *ih3 = reinterpret_cast<igmpv3_query *>(skb_transport_header(skb));
    u32 group = ih->group;
    unsigned long max_delay;
    bool mark = false;
    net *n = dev_net(in_dev->dev);

    if (len == 8) {
        if (ih->code == 0) {
            // An old version 1 querier.
            max_delay = IGMP_V1_MAX_DELAY;
            // How long the host keeps to version 1 after such a query. With a robustness of 2, an
            // interval of 125 seconds and a response time of 10 seconds this is 2 * 125 + 10 = 260
            // seconds. Version 1 queries are always general, so the group is cleared.
            in_dev->mr_v1_seen = jiffies + (in_dev->mr_qrv * in_dev->mr_qi) + in_dev->mr_qri;
            group = 0;
        } else {
            // A version 2 querier.
            max_delay = ih->code * (HZ / 10);
            in_dev->mr_v2_seen = jiffies + (in_dev->mr_qrv * in_dev->mr_qi) + in_dev->mr_qri;
        }
        // Cancel the interface change timer.
        atomic_set(&in_dev->mr_ifc_count, 0);
        if (timer_delete(&in_dev->mr_ifc_timer))
            in_dev_put(in_dev);
        // Clear the deleted-record state.
        igmpv3_clear_delrec(in_dev);
    } else if (len < 12) {
        return true; // ignore bogus packet
    } else if (IGMP_V1_SEEN(in_dev)) {
        // This is a version 3 query with version 1 queriers present.
        max_delay = IGMP_V1_MAX_DELAY;
        group = 0;
    } else if (IGMP_V2_SEEN(in_dev)) {
        // Version 3 query with version 2 queriers present: treat it as version 2.
        max_delay = igmpv3_exp_decode(ih3->code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
    } else {
        // Version 3.
        u16 nsrcs = be16_to_cpu(ih3->nsrcs);
        if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + sizeof(igmpv3_query) + 4u * nsrcs))
            return true;
        // The pull may have moved the headers to new memory, so the pointer has to be taken again
        // before the rest is read.
        ih3 = reinterpret_cast<igmpv3_query *>(skb_transport_header(skb));
        if (skb->len < unsigned(skb_transport_offset(skb)) + sizeof(igmpv3_query) + 4u * nsrcs)
            return true;
        max_delay = igmpv3_exp_decode(ih3->code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
        in_dev->mr_maxdelay = max_delay;
        // The querier's robustness and interval, or the defaults.
        in_dev->mr_qrv = (ih3->qrv_s & 7) ? (ih3->qrv_s & 7) : u8(READ_ONCE(n->ipv4.sysctl_igmp_qrv));
        in_dev->mr_qi = igmpv3_exp_decode(ih3->qqic) * HZ ? igmpv3_exp_decode(ih3->qqic) * HZ : IGMP_QUERY_INTERVAL;
        // The response interval must stay below the query interval.
        if (in_dev->mr_qri >= in_dev->mr_qi)
            in_dev->mr_qri = (in_dev->mr_qi / HZ - 1) * HZ;
        if (!group) {
            // A general query asks about all groups, so a source list in it makes no sense and the
            // query is dropped.
            if (ih3->nsrcs != be16{0})
                return true; // no sources allowed
            igmp_gq_start_timer(in_dev);
            return false;
        }
        // A group-and-source query when it names sources.
        mark = ih3->nsrcs != be16{0};
    }

    rcu_read_lock();
    for (in_mc_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (group && group != im->multiaddr)
            continue;
        if (igmp_never_reported(n, im->multiaddr))
            continue;
        spin_lock_bh(&im->lock);
        bool changed;
        // An answer already waiting may have been asked for by an earlier query. If that one
        // wanted the full state, gsquery stays 0 so that the answer is not narrowed. If both name
        // sources, the marks add up. With no timer running the new query alone decides.
        if (im->tm_running)
            im->gsquery = im->gsquery && mark;
        else
            im->gsquery = mark;
        // The source list is looked at only when gsquery is set, and that requires mark, which is
        // set on the version 3 path alone. Shorter messages therefore never reach this read.
        changed = !im->gsquery || igmp_marksources(im, be16_to_cpu(ih3->nsrcs), ih3->srcs);
        if (changed) {
            // The answer to the query takes the place of the unsolicited repeats still due.
            im->unsolicit_count = 0;
            igmp_mod_timer(im, max_delay);
        }
        spin_unlock_bh(&im->lock);
    }
    rcu_read_unlock();
    return false;
}

} // namespace

// Takes a received IGMP message whose data starts at the IGMP header. It always consumes the
// buffer and returns 0, whether the message was used or dropped. The inner block keeps its
// variables out of scope at the drop label, so that the jumps to it do not skip an initialisation
// that is still visible there.
int igmp_rcv(skbuff *skb)
{
    net_device *dev = skb->dev;
    {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            goto drop;
        if (!pskb_may_pull(skb, sizeof(igmphdr)))
            goto drop;
        int len = int(skb->len);
        // The sum includes the checksum field, so an intact message folds to zero.
        if (csum_fold(skb_checksum(skb, 0, len, 0)) != 0)
            goto drop;
        auto *ih = reinterpret_cast<igmphdr *>(skb_transport_header(skb));
        switch (ih->type) {
        case IGMP_HOST_MEMBERSHIP_QUERY:
            igmp_heard_query(in_dev, skb, len);
            break;
        case IGMP_HOST_MEMBERSHIP_REPORT:
        case IGMPV2_HOST_MEMBERSHIP_REPORT:
            // A looped-back report of this host's own, or one not sent to a link multicast, is not
            // another host's answer.
            if (skb_rtable(skb) && rt_is_output_route(skb_rtable(skb)))
                break;
            if (skb->pkttype == PACKET_MULTICAST || skb->pkttype == PACKET_BROADCAST)
                igmp_heard_report(in_dev, ih->group);
            break;
        default:
            break;
        }
    }
drop:
    kfree_skb(skb);
    return 0;
}

// Tells whether the device should accept a datagram for a group, judged by the combined filter of
// all members; each socket's own filter is applied later in ip_mc_sf_allow. IGMP messages and an
// unspecified source pass as soon as the group is joined. The caller holds rcu_read_lock.
int ip_check_mc_rcu(in_device *in_dev, u32 mc_addr, u32 src_addr, u8 proto)
{
    in_mc_group *im = ip_mc_find_group(in_dev, mc_addr);
    if (!im)
        return 0;
    if (proto == IPPROTO_IGMP || !src_addr)
        return 1;
    spin_lock_bh(&im->lock);
    in_mc_source *psf;
    for (psf = im->sources; psf; psf = psf->sf_next)
        if (psf->sf_inaddr == src_addr)
            break;
    int rv;
    // A listed source is accepted when someone includes it or when not all excluding members list
    // it. With three excluding members and two of them blocking the source, 2 != 3 lets it in for
    // the third.
    if (psf)
        rv = psf->sf_count[MCAST_MODE_INCLUDE] ||
             psf->sf_count[MCAST_MODE_EXCLUDE] != im->sfcount[MCAST_MODE_EXCLUDE];
    else
        rv = im->sfcount[MCAST_MODE_EXCLUDE] != 0;
    spin_unlock_bh(&im->lock);
    return rv;
}

// Validates an IGMP packet from its IPv4 header on and sets the transport header, without changing
// any membership. It returns 0 for a well-formed message of a known type, -EINVAL for a damaged
// one, and -ENOMSG when the packet is sound but is not IGMP or has another type.
int ip_mc_check_igmp(skbuff *skb)
{
    // The IPv4 header.
    if (!pskb_may_pull(skb, unsigned(skb_network_offset(skb)) + sizeof(iphdr)))
        return -EINVAL;
    const iphdr *iph = ip_hdr(skb);
    if (iph_version(iph) != 4 || iph_ihl(iph) < 5)
        return -EINVAL;
    unsigned int hlen = iph_ihl(iph) * 4;
    if (!pskb_may_pull(skb, unsigned(skb_network_offset(skb)) + hlen))
        return -EINVAL;
    // Pulling in the options may have moved the header, so the pointer is refreshed.
    iph = ip_hdr(skb);
    if (ip_fast_csum(iph, iph_ihl(iph)) != 0)
        return -EINVAL;
    unsigned int tot = be16_to_cpu(iph->tot_len);
    if (tot < hlen || skb->len < unsigned(skb_network_offset(skb)) + tot)
        return -EINVAL;
    if (iph->protocol != IPPROTO_IGMP)
        return -ENOMSG;
    skb->transport_header = u16(skb->network_header + hlen);
    // Taken from the IP total length and not from the buffer, because short frames can carry
    // padding behind the datagram that must not enter the checksum.
    unsigned int len = tot - hlen;
    if (len < sizeof(igmphdr) || !pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + len))
        return -EINVAL;
    if (csum_fold(skb_checksum(skb, skb_transport_offset(skb), int(len), 0)) != 0)
        return -EINVAL;
    auto *ih = reinterpret_cast<igmphdr *>(skb_transport_header(skb));
    switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
        // A query is either exactly 8 bytes long, as in versions 1 and 2, or at least as long as
        // the version 3 header. Lengths in between belong to no version.
        if (len != sizeof(igmphdr) && len < sizeof(igmpv3_query))
            return -EINVAL;
        // A query without a group address is a general one, and those have to be sent to
        // 224.0.0.1.
        if (ih->group == 0 && ip_hdr(skb)->daddr != IGMP_ALL_HOSTS)
            return -EINVAL;
        return 0;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
    case IGMP_HOST_LEAVE_MESSAGE:
        return 0;
    case IGMPV3_HOST_MEMBERSHIP_REPORT:
        return len >= sizeof(igmpv3_report) ? 0 : -EINVAL;
    default:
        return -ENOMSG;
    }
}

int in_dev_dump_ifmcaddr(in_device *in_dev, skbuff *skb, netlink_callback *cb, long *s_idx, u32 portid, u32 seq,
                         int event, u16 flags)
{
    // Dumps the groups of one device over as many buffers as it takes. *s_idx is where to start,
    // and it is updated for the next call: if the buffer fills at the group with index 7, 7 is
    // stored and that group comes first next time. After a complete walk it is reset to 0, ready
    // for the next device.
    long idx = 0;
    int err = 0;
    for (in_mc_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu), idx++) {
        if (idx < *s_idx)
            continue;
        err = inet_fill_ifmcaddr(skb, in_dev->dev, im, portid, seq, event, flags);
        if (err < 0)
            break;
    }
    *s_idx = err ? idx : 0;
    return err;
}

// ---- socket memberships ----

in_device *ip_mc_find_dev(net *n, ip_mreqn_k *imr)
{
    // Chooses the device for a request: by index if given, else by a local address, else by the
    // route to the group. In the last two cases the index found is written back to imr, and
    // callers depend on that when they compare memberships. An index that is given is not checked
    // against the address.
    net_device *dev = nullptr;
    in_device *idev = nullptr;
    if (imr->imr_ifindex) {
        idev = inetdev_by_index(n, imr->imr_ifindex);
        return idev;
    }
    if (imr->imr_address) {
        dev = __ip_dev_find(n, imr->imr_address, false);
        // An address that was given but belongs to no device is an error and does not fall back to
        // the route.
        if (!dev)
            return nullptr;
    }
    if (!dev) {
        rtable *rt = ip_route_output(n, imr->imr_multiaddr, 0, 0, 0, 0);
        if (!IS_ERR(rt)) {
            dev = rt->dst.dev;
            ip_rt_put(rt);
        }
    }
    if (dev) {
        imr->imr_ifindex = dev->ifindex;
        idev = __in_dev_get_rtnl(dev);
    }
    return idev;
}

namespace {

// RCU callbacks for a socket's source list and membership record. They only free memory; the
// option memory charge has been returned earlier by whoever queued them.
void ip_sf_list_free_rcu(rcu_head *head) { kfree(container_of(head, in_mc_sflist, rcu)); }
void ip_mc_socklist_free_rcu(rcu_head *head) { kfree(container_of(head, in_mc_membership, rcu)); }

// Withdraws a membership's filter from the device and releases its source list. in_dev may be null
// when the device is gone: ip_mc_del_src then returns -ENODEV, which is ignored, and the list is
// released all the same.
void ip_mc_leave_src(sock *sk, in_mc_membership *iml, in_device *in_dev)
{
    in_mc_sflist *psf = iml->sflist;
    if (!psf) {
        // Any-source empty exclude case.
        ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr, int(iml->sfmode), 0, nullptr, 0);
        return;
    }
    ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr, int(iml->sfmode), int(psf->sl_count), psf->sl_addr, 0);
    rcu_assign_pointer(iml->sflist, nullptr);
    // Decrease the sock's option memory now; the list goes after a grace period.
    atomic_sub(IP_SFLCHARGE(psf->sl_max), &sk->sk_omem_alloc);
    call_rcu(&psf->rcu, ip_sf_list_free_rcu);
}

// Records live in the sock's option memory; their sizes are the charges the accounting uses.
static_assert(sizeof(in_mc_membership) == IP_MC_MEMBERSHIP_CHARGE);
static_assert(sizeof(in_mc_sflist) == 16);

// Joins a socket to a group in the given mode, with no sources yet. A socket may join the same
// group on several devices but only once on each. The request is checked completely before
// anything is changed, so a failure leaves no trace on the device.
int __ip_mc_join_group(sock *sk, ip_mreqn_k *imr, unsigned int mode)
{
    u32 addr = imr->imr_multiaddr;
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    ASSERT_RTNL();
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    in_device *in_dev = ip_mc_find_dev(n, imr);
    if (!in_dev)
        return -ENODEV;
    int count = 0;
    // Read after ip_mc_find_dev, which fills it in when the caller named no index.
    int ifindex = imr->imr_ifindex;
    for (in_mc_membership *i = inet->mc_list; i; i = i->next_rcu) {
        if (i->multi.imr_multiaddr == addr && i->multi.imr_ifindex == ifindex)
            return -EADDRINUSE;
        count++;
    }
    if (count >= READ_ONCE(n->ipv4.sysctl_igmp_max_memberships))
        return -ENOBUFS;
    auto *iml = static_cast<in_mc_membership *>(
        sock_kmalloc(sk, IP_MC_MEMBERSHIP_CHARGE, GFP_KERNEL));
    if (!iml)
        return -ENOBUFS;
    // The record is finished before it is published, since ip_mc_sf_allow walks this list under
    // RCU only. The device is told last.
    iml->multi = *imr;
    iml->next_rcu = inet->mc_list;
    iml->sflist = nullptr;
    iml->sfmode = mode;
    rcu_assign_pointer(inet->mc_list, iml);
    ____ip_mc_inc_group(in_dev, addr, mode, GFP_KERNEL);
    return 0;
}

} // namespace

int ip_mc_join_group(sock *sk, ip_mreqn_k *imr) { return __ip_mc_join_group(sk, imr, MCAST_MODE_EXCLUDE); }

// A join in include mode starts with an empty list and so receives nothing until ip_mc_source adds
// the first source.
int ip_mc_join_group_ssm(sock *sk, ip_mreqn_k *imr, unsigned int mode) { return __ip_mc_join_group(sk, imr, mode); }

// Removes one membership of a socket, undoing the filter and the device's use count. The device
// may have vanished: as long as the request names an index or an address the record can still be
// found and released. Only a request with neither, and no route, fails with -ENODEV.
int ip_mc_leave_group(sock *sk, ip_mreqn_k *imr)
{
    inet_sock *inet = inet_sk(sk);
    u32 group = imr->imr_multiaddr;
    ASSERT_RTNL();
    in_device *in_dev = ip_mc_find_dev(sock_net(sk), imr);
    if (!imr->imr_ifindex && !imr->imr_address && !in_dev)
        return -ENODEV;
    int ifindex = imr->imr_ifindex;
    in_mc_membership **imlp = &inet->mc_list;
    for (in_mc_membership *iml; (iml = *imlp) != nullptr; imlp = &iml->next_rcu) {
        if (iml->multi.imr_multiaddr != group)
            continue;
        // An index decides alone. Without one a given address must match the one stored at the
        // join, and with neither the first membership in the group is taken.
        if (ifindex) {
            if (iml->multi.imr_ifindex != ifindex)
                continue;
        } else if (imr->imr_address && imr->imr_address != iml->multi.imr_address) {
            continue;
        }
        // The filter is withdrawn while the group surely still has this user; lowering the use
        // count first could remove the group together with its lists.
        ip_mc_leave_src(sk, iml, in_dev);
        *imlp = iml->next_rcu;
        if (in_dev)
            ip_mc_dec_group(in_dev, group);
        // The charge is returned at once, while the record itself waits for readers to finish.
        atomic_sub(IP_MC_MEMBERSHIP_CHARGE, &sk->sk_omem_alloc);
        call_rcu(&iml->rcu, ip_mc_socklist_free_rcu);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

// Adds a source to a socket's list for a group or removes one, keeping the device's combined
// filter in step. omode is the mode the request implies, and the socket must already have joined.
// A mode switch is allowed only while the membership has no source list.
int ip_mc_source(int add, int omode, sock *sk, ip_mreq_source_k *mreqs, int ifindex)
{
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    u32 addr = mreqs->imr_multiaddr;
    ASSERT_RTNL();
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    ip_mreqn_k imr = {mreqs->imr_multiaddr, mreqs->imr_interface, ifindex};
    in_device *in_dev = ip_mc_find_dev(n, &imr);
    if (!in_dev)
        return -ENODEV;
    in_mc_membership *pmc;
    for (pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr == imr.imr_multiaddr && pmc->multi.imr_ifindex == imr.imr_ifindex)
            break;
    if (!pmc) // must have a prior join
        return -EINVAL;
    // A filter mode change.
    if (pmc->sfmode != unsigned(omode)) {
        if (pmc->sflist)
            return -EINVAL;
        // The new mode is registered before the old one is withdrawn, so the member is counted
        // throughout. For a sole member going from exclude to include the counts run from 1 and 0
        // to 1 and 1, then 0 and 1, and the group changes its mode in the second step.
        ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 0, nullptr, 0);
        ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, int(pmc->sfmode), 0, nullptr, 0);
        pmc->sfmode = unsigned(omode);
    }
    in_mc_sflist *psl = pmc->sflist;
    if (!add) {
        if (!psl)
            return -EADDRNOTAVAIL;
        unsigned int i;
        for (i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
                break;
        if (i == psl->sl_count)
            return -EADDRNOTAVAIL; // not found
        // The last include source leaves the group.
        if (psl->sl_count == 1 && omode == MCAST_MODE_INCLUDE)
            return ip_mc_leave_group(sk, &imr);
        // Update the device's filter first.
        ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
        // Closes the gap so that the first sl_count entries are always the valid ones.
        for (unsigned int j = i + 1; j < psl->sl_count; j++)
            psl->sl_addr[j - 1] = psl->sl_addr[j];
        psl->sl_count--;
        return 0;
    }
    // Addition.
    if (psl && psl->sl_count >= unsigned(READ_ONCE(n->ipv4.sysctl_igmp_max_msf)))
        return -ENOBUFS;
    if (!psl || psl->sl_count == psl->sl_max) {
        // The list grows by IP_SFBLOCK entries at a time. With a block of 10, for instance, a full
        // list of 10 is replaced by one with room for 20 whose count starts at 10; a first list
        // has room for 10 and starts at 0.
        unsigned int count = IP_SFBLOCK + (psl ? psl->sl_max : 0);
        auto *newpsl = static_cast<in_mc_sflist *>(sock_kmalloc(sk, IP_SFLSIZE(count), GFP_KERNEL));
        if (!newpsl)
            return -ENOBUFS;
        newpsl->sl_max = count;
        newpsl->sl_count = count - IP_SFBLOCK;
        if (psl) {
            for (unsigned int i = 0; i < psl->sl_count; i++)
                newpsl->sl_addr[i] = psl->sl_addr[i];
            atomic_sub(IP_SFLCHARGE(psl->sl_max), &sk->sk_omem_alloc);
            call_rcu(&psl->rcu, ip_sf_list_free_rcu);
        }
        rcu_assign_pointer(pmc->sflist, newpsl);
        psl = newpsl;
    }
    for (unsigned int i = 0; i < psl->sl_count; i++)
        if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
            return -EADDRNOTAVAIL; // already there
    psl->sl_addr[psl->sl_count] = mreqs->imr_sourceaddr;
    WRITE_ONCE(psl->sl_count, psl->sl_count + 1);
    // Update the device's filter last.
    ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
    return 0;
}

// Replaces a socket's whole filter for a group, mode and sources together. The new filter is added
// to the device before the old one is taken away. A source present in both, in the same mode, goes
// from count 1 to 2 and back to 1, so it is not announced as a change.
int ip_mc_msfilter(sock *sk, ip_msfilter_k *msf, int ifindex)
{
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    u32 addr = msf->imsf_multiaddr;
    ASSERT_RTNL();
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    if (msf->imsf_fmode != MCAST_MODE_INCLUDE && msf->imsf_fmode != MCAST_MODE_EXCLUDE)
        return -EINVAL;
    ip_mreqn_k imr = {msf->imsf_multiaddr, msf->imsf_interface, ifindex};
    in_device *in_dev = ip_mc_find_dev(n, &imr);
    if (!in_dev)
        return -ENODEV;
    // Include with no sources: leave the group.
    if (msf->imsf_fmode == MCAST_MODE_INCLUDE && msf->imsf_numsrc == 0)
        return ip_mc_leave_group(sk, &imr);
    in_mc_membership *pmc;
    for (pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr == msf->imsf_multiaddr && pmc->multi.imr_ifindex == imr.imr_ifindex)
            break;
    if (!pmc)
        return -EINVAL;
    in_mc_sflist *newpsl = nullptr;
    if (msf->imsf_numsrc) {
        newpsl = static_cast<in_mc_sflist *>(
            sock_kmalloc(sk, IP_SFLSIZE(msf->imsf_numsrc), GFP_KERNEL));
        if (!newpsl)
            return -ENOBUFS;
        newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
        memcpy(newpsl->sl_addr, msf->imsf_slist_flex, size_t(msf->imsf_numsrc) * sizeof(u32));
        int err = ip_mc_add_src(in_dev, &msf->imsf_multiaddr, int(msf->imsf_fmode), int(newpsl->sl_count),
                                newpsl->sl_addr, 0);
        if (err) {
            // The device refused the new sources and has already undone its part, so the old
            // filter is still fully in force. Only the new list has to be returned, together with
            // its charge.
            sock_kfree_s(sk, newpsl, IP_SFLCHARGE(newpsl->sl_max));
            return err;
        }
    } else {
        // Exclude mode without sources, the only empty case left here: the member accepts
        // everyone, and no list is kept for it.
        ip_mc_add_src(in_dev, &msf->imsf_multiaddr, int(msf->imsf_fmode), 0, nullptr, 0);
    }
    in_mc_sflist *psl = pmc->sflist;
    if (psl) {
        // Withdrawn with the old mode and the old list, which is why pmc is updated only
        // afterwards.
        ip_mc_del_src(in_dev, &msf->imsf_multiaddr, int(pmc->sfmode), int(psl->sl_count), psl->sl_addr, 0);
        atomic_sub(IP_SFLCHARGE(psl->sl_max), &sk->sk_omem_alloc);
        call_rcu(&psl->rcu, ip_sf_list_free_rcu);
    } else {
        ip_mc_del_src(in_dev, &msf->imsf_multiaddr, int(pmc->sfmode), 0, nullptr, 0);
    }
    rcu_assign_pointer(pmc->sflist, newpsl);
    pmc->sfmode = msf->imsf_fmode;
    return 0;
}

// Reports a socket's filter for a group. At most as many sources are copied as the caller has room
// for, but the number returned is the full one, so the caller can notice and ask again with more
// room. With 5 sources and room for 3, three are copied, optlen covers those three and imsf_numsrc
// says 5.
int ip_mc_msfget(sock *sk, ip_msfilter_k *msf, sockptr_t optval, sockptr_t optlen)
{
    inet_sock *inet = inet_sk(sk);
    u32 addr = msf->imsf_multiaddr;
    ASSERT_RTNL();
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    ip_mreqn_k imr = {msf->imsf_multiaddr, msf->imsf_interface, 0};
    in_device *in_dev = ip_mc_find_dev(sock_net(sk), &imr);
    if (!in_dev)
        return -ENODEV;
    in_mc_membership *pmc;
    for (pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr == msf->imsf_multiaddr && pmc->multi.imr_ifindex == imr.imr_ifindex)
            break;
    if (!pmc)
        return -EADDRNOTAVAIL;
    msf->imsf_fmode = pmc->sfmode;
    in_mc_sflist *psl = pmc->sflist;
    unsigned int count = psl ? psl->sl_count : 0;
    unsigned int copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
    int len = int(sizeof(ip_msfilter_k) + copycount * sizeof(u32));
    msf->imsf_numsrc = count;
    if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, msf, sizeof(ip_msfilter_k)))
        return -EFAULT;
    if (copycount) {
        sockptr_t dst = optval;
        // The sources follow directly behind the fixed part of the structure.
        dst.ptr = static_cast<u8 *>(dst.ptr) + sizeof(ip_msfilter_k);
        if (copy_to_sockptr(dst, psl->sl_addr, copycount * sizeof(u32)))
            return -EFAULT;
    }
    return 0;
}

// Like ip_mc_msfget, but with socket addresses in place of plain ones. gsfv is handled as bytes at
// fixed offsets: interface index at 0, address family at 4, group address at 8, mode at 132 and
// source count at 136. Mode and count are written back into that buffer for the caller; only the
// sources go to optval here, from ss_offset on.
int ip_mc_gsfget(sock *sk, void *gsfv, sockptr_t optval, size_t ss_offset)
{
    inet_sock *inet = inet_sk(sk);
    auto *gsf = static_cast<u8 *>(gsfv);
    ASSERT_RTNL();
    u16 family;
    memcpy(&family, gsf + 4, 2);
    u32 addr;
    memcpy(&addr, gsf + 8, 4);
    if (family != AF_INET || !ipv4_is_multicast(addr))
        return -EINVAL;
    u32 ifindex;
    memcpy(&ifindex, gsf, 4);
    in_mc_membership *pmc;
    for (pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr == addr && pmc->multi.imr_ifindex == int(ifindex))
            break;
    if (!pmc)
        return -EADDRNOTAVAIL;
    u32 fmode = pmc->sfmode;
    memcpy(gsf + 132, &fmode, 4);
    in_mc_sflist *psl = pmc->sflist;
    u32 count = psl ? psl->sl_count : 0;
    // The caller's room has to be read before the same field is overwritten with the real number.
    u32 requested;
    memcpy(&requested, gsf + 136, 4);
    u32 copycount = count < requested ? count : requested;
    memcpy(gsf + 136, &count, 4);
    for (u32 i = 0; i < copycount; i++) {
        // Each source fills a slot of 128 bytes, with the family at 0 and the address at 4. The
        // slot is zeroed first, so no stale stack bytes are copied out.
        u8 ss[128] = {};
        u16 f = AF_INET;
        memcpy(ss, &f, 2);
        memcpy(ss + 4, &psl->sl_addr[i], 4);
        sockptr_t dst = optval;
        dst.ptr = static_cast<u8 *>(dst.ptr) + ss_offset + 128 * size_t(i);
        if (copy_to_sockptr(dst, ss, sizeof(ss)))
            return -EFAULT;
    }
    return 0;
}

// Decides whether one socket receives a multicast datagram. It applies the socket's own filter,
// where ip_check_mc_rcu uses the combined one, because a source wanted by one socket may be
// blocked by another. It runs per datagram and takes only rcu_read_lock.
bool ip_mc_sf_allow(const sock *sk, u32 loc_addr, u32 rmt_addr, int dif, int sdif)
{
    const inet_sock *inet = inet_sk(sk);
    if (!ipv4_is_multicast(loc_addr))
        return true;
    // The answer for a socket that has not joined the group on this device. The flag lets such a
    // socket still receive groups that others on the host have joined.
    bool ret = inet_test_bit(inet, INET_FLAGS_MC_ALL);
    rcu_read_lock();
    in_mc_membership *pmc;
    for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        if (pmc->multi.imr_multiaddr == loc_addr &&
            (pmc->multi.imr_ifindex == dif || (sdif && pmc->multi.imr_ifindex == sdif)))
            break;
    }
    if (pmc) {
        in_mc_sflist *psl = rcu_dereference(pmc->sflist);
        // Without a source list exclude mode takes everything and include mode nothing.
        ret = pmc->sfmode == MCAST_MODE_EXCLUDE;
        if (psl) {
            unsigned int i, count = READ_ONCE(psl->sl_count);
            for (i = 0; i < count; i++)
                if (psl->sl_addr[i] == rmt_addr)
                    break;
            if (pmc->sfmode == MCAST_MODE_INCLUDE)
                ret = i < count;
            else
                ret = i >= count;
        }
    }
    rcu_read_unlock();
    return ret;
}

// Releases all memberships when a socket goes away. It takes RTNL itself, so the caller must not
// hold it; a socket without memberships returns before that and avoids the lock.
void ip_mc_drop_socket(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    if (!inet->mc_list)
        return;
    net *n = sock_net(sk);
    rtnl_lock();
    while (in_mc_membership *iml = inet->mc_list) {
        inet->mc_list = iml->next_rcu;
        // Looked up by the stored index for each membership, as the device may no longer exist. In
        // that case only the socket's own records are released.
        in_device *in_dev = inetdev_by_index(n, iml->multi.imr_ifindex);
        ip_mc_leave_src(sk, iml, in_dev);
        if (in_dev)
            ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
        atomic_sub(IP_MC_MEMBERSHIP_CHARGE, &sk->sk_omem_alloc);
        call_rcu(&iml->rcu, ip_mc_socklist_free_rcu);
    }
    rtnl_unlock();
}

// Joins or leaves a group on behalf of a configured address, using a kernel socket of the
// namespace as the member. It therefore counts against that socket's limits like any other
// membership. Because the index is set, the device is chosen by it and not by the address.
int ip_mc_autojoin_config(net *n, bool join, const in_ifaddr *ifa)
{
    sock *sk = n->ipv4.mc_autojoin_sk;
    if (!sk)
        return -ENODEV;
    ASSERT_RTNL();
    ip_mreqn_k mreq = {ifa->ifa_address, ifa->ifa_local, ifa->ifa_dev->dev->ifindex};
    lock_sock(sk);
    int ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    release_sock(sk);
    return ret;
}

// ---- /proc/net/igmp and /proc/net/mcfilter ----

namespace {

// The position of a walk through the proc files. dev, in_dev and im belong together and are all
// null at the end. psf is used by the mcfilter file alone; while it is set, the lock of im is
// held.
struct igmp_mc_iter_state {
    net_device *dev;
    in_device *in_dev;
    in_mc_group *im;
    in_mc_source *psf;
};

// The namespace is the data pointer given when the proc entry was created in igmp_net_init.
net *igmp_seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }
igmp_mc_iter_state *igmp_mc_seq_private(seq_file *seq) { return static_cast<igmp_mc_iter_state *>(seq->private_); }

// The device after dev in the namespace's list (the first with dev null), or null.
net_device *igmp_next_dev(net *n, net_device *dev)
{
    // The list is circular with its head inside the namespace, so coming back to the head means
    // the end. The caller holds rcu_read_lock.
    list_head *head = &n->devices->dev_base_head;
    list_head *pos = dev ? rcu_dereference(dev->dev_list.next) : rcu_dereference(head->next);
    if (pos == head)
        return nullptr;
    return container_of(pos, net_device, dev_list);
}

// The first group of the device from dev on (state filled), or null.
in_mc_group *igmp_mc_from_dev(seq_file *seq, net_device *dev)
{
    igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    // Devices without IPv4 state or without groups are skipped. The state is written only for a
    // match or at the end, so it never points to a device that has nothing to show.
    for (; dev; dev = igmp_next_dev(igmp_seq_net(seq), dev)) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        in_mc_group *im = rcu_dereference(in_dev->mc_list);
        if (im) {
            state->dev = dev;
            state->in_dev = in_dev;
            state->im = im;
            return im;
        }
    }
    state->dev = nullptr;
    state->in_dev = nullptr;
    state->im = nullptr;
    return nullptr;
}

// Moves to the next group of the same device, or to the first group of a later one. The state
// follows along, because the show function takes the device from there.
in_mc_group *igmp_mc_get_next(seq_file *seq, in_mc_group *im)
{
    igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    in_mc_group *next = rcu_dereference(im->next_rcu);
    if (next) {
        state->im = next;
        return next;
    }
    return igmp_mc_from_dev(seq, igmp_next_dev(igmp_seq_net(seq), state->dev));
}

// Position 0 is the heading and position 1 the first group. For position 3 the walk starts at the
// first group and takes two more steps. The RCU lock taken here is held until igmp_mc_seq_stop,
// which the seq_file code calls even after a null return.
void *igmp_mc_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    in_mc_group *im = igmp_mc_from_dev(seq, igmp_next_dev(igmp_seq_net(seq), nullptr));
    for (loff_t p = *pos - 1; im && p > 0; p--)
        im = igmp_mc_get_next(seq, im);
    return im;
}

void *igmp_mc_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return igmp_mc_from_dev(seq, igmp_next_dev(igmp_seq_net(seq), nullptr));
    return igmp_mc_get_next(seq, static_cast<in_mc_group *>(v));
}

void igmp_mc_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int igmp_mc_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
        return 0;
    }
    auto *im = static_cast<in_mc_group *>(v);
    igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    in_device *in_dev = state->in_dev;
    // The device's own line is printed just before its first group, which is recognised by being
    // the head of the list.
    if (READ_ONCE(in_dev->mc_list) == im) {
        const char *querier = IGMP_V1_SEEN(in_dev) ? "V1" : IGMP_V2_SEEN(in_dev) ? "V2" : "V3";
        seq_printf(seq, "%d\t%-10s: %5d %7s\n", state->dev->ifindex, state->dev->name, in_dev->mc_count, querier);
    }
    // The timer may have expired already without its handler having run. The signed difference is
    // then negative and is shown as 0 rather than as a huge number.
    long delta = long(im->timer.expires - jiffies);
    unsigned long remaining = im->tm_running ? (delta < 0 ? 0 : jiffies_to_clock_t(static_cast<unsigned long>(delta))) : 0;
    seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", unsigned(be32_to_cpu(be32{im->multiaddr})), im->users,
               im->tm_running, remaining, im->reporter);
    return 0;
}

constexpr seq_operations igmp_mc_seq_ops = {
    .start = igmp_mc_seq_start,
    .stop = igmp_mc_seq_stop,
    .next = igmp_mc_seq_next,
    .show = igmp_mc_seq_show,
};

// The mcfilter walk: every source of every group of every device.  The group's lock is held
// while its sources are walked.
in_mc_source *igmp_mcf_from_group(seq_file *seq, in_mc_group *im)
{
    // Finds the first source from the given group on and returns with that group's lock held,
    // which keeps the source alive while it is printed. Groups without sources are unlocked again
    // and passed over. At the end psf is null, which tells igmp_mcf_seq_stop that no lock is held.
    igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    while (im) {
        spin_lock_bh(&im->lock);
        if (im->sources) {
            state->psf = im->sources;
            return im->sources;
        }
        spin_unlock_bh(&im->lock);
        im = igmp_mc_get_next(seq, im);
    }
    state->psf = nullptr;
    return nullptr;
}

in_mc_source *igmp_mcf_get_first(seq_file *seq)
{
    return igmp_mcf_from_group(seq, igmp_mc_from_dev(seq, igmp_next_dev(igmp_seq_net(seq), nullptr)));
}

// Stays in the current group, under its lock, while it has more sources. Otherwise the lock is
// released before the walk moves on, so two group locks are never held together.
in_mc_source *igmp_mcf_get_next(seq_file *seq, in_mc_source *psf)
{
    igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    if (psf->sf_next) {
        state->psf = psf->sf_next;
        return psf->sf_next;
    }
    in_mc_group *im = state->im;
    spin_unlock_bh(&im->lock);
    return igmp_mcf_from_group(seq, igmp_mc_get_next(seq, im));
}

// Skips *pos - 1 sources by walking from the start, as in igmp_mc_seq_start.
void *igmp_mcf_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    // The private state lives on between reads. Clearing psf first makes sure that a stop right
    // after the heading does not release a lock that was never taken.
    igmp_mc_seq_private(seq)->psf = nullptr;
    if (!*pos)
        return SEQ_START_TOKEN;
    in_mc_source *psf = igmp_mcf_get_first(seq);
    for (loff_t p = *pos - 1; psf && p > 0; p--)
        psf = igmp_mcf_get_next(seq, psf);
    return psf;
}

void *igmp_mcf_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return igmp_mcf_get_first(seq);
    return igmp_mcf_get_next(seq, static_cast<in_mc_source *>(v));
}

// Releases the lock of the group at which the walk stopped, if there is one, before it leaves the
// RCU section that keeps that group in memory.
void igmp_mcf_seq_stop(seq_file *seq, void *)
{
    igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    if (state->psf && state->im)
        spin_unlock_bh(&state->im->lock);
    state->psf = nullptr;
    rcu_read_unlock();
}

// Prints one source with its including and excluding member counts. Device and group come from the
// walk's state, which matches psf because the walk moves them together.
int igmp_mcf_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
        return 0;
    }
    auto *psf = static_cast<in_mc_source *>(v);
    igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", state->dev->ifindex, state->dev->name,
               unsigned(be32_to_cpu(be32{state->im->multiaddr})), unsigned(be32_to_cpu(be32{psf->sf_inaddr})),
               psf->sf_count[MCAST_MODE_INCLUDE], psf->sf_count[MCAST_MODE_EXCLUDE]);
    return 0;
}

constexpr seq_operations igmp_mcf_seq_ops = {
    .start = igmp_mcf_seq_start,
    .stop = igmp_mcf_seq_stop,
    .next = igmp_mcf_seq_next,
    .show = igmp_mcf_seq_show,
};

// Sets up the namespace's two proc files and the socket used by ip_mc_autojoin_config. On failure
// the labels undo the finished steps in reverse order. Every failure is returned as -ENOMEM, and
// the socket's own error code appears only in the log.
int igmp_net_init(net *n)
{
    if (!proc_create_seq_private("igmp", 0444, n->proc_net, &igmp_mc_seq_ops, sizeof(igmp_mc_iter_state), n))
        goto out_igmp;
    if (!proc_create_seq_private("mcfilter", 0444, n->proc_net, &igmp_mcf_seq_ops, sizeof(igmp_mc_iter_state), n))
        goto out_mcfilter;
    {
        int err = inet_ctl_sock_create(&n->ipv4.mc_autojoin_sk, AF_INET, SOCK_DGRAM, 0, n);
        if (err < 0) {
            pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
            goto out_sock;
        }
    }
    return 0;
out_sock:
    remove_proc_entry("mcfilter", n->proc_net);
out_mcfilter:
    remove_proc_entry("igmp", n->proc_net);
out_igmp:
    return -ENOMEM;
}

void igmp_net_exit(net *n)
{
    remove_proc_entry("mcfilter", n->proc_net);
    remove_proc_entry("igmp", n->proc_net);
    if (n->ipv4.mc_autojoin_sk && n->ipv4.mc_autojoin_sk->sk_socket)
        sock_release(n->ipv4.mc_autojoin_sk->sk_socket);
    // Once this is null, ip_mc_autojoin_config answers -ENODEV.
    n->ipv4.mc_autojoin_sk = nullptr;
}

constinit pernet_operations igmp_net_ops = {
    .list = {},
    .init = igmp_net_init,
    .pre_exit = nullptr,
    .exit = igmp_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Repeats the reports at once when a device asks for it, for instance after traffic has moved to
// another port and the switches there must learn the groups. Other events are ignored. The reports
// go out directly, without timers or random delays.
int igmp_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    if (event != NETDEV_RESEND_IGMP)
        return 0;
    ASSERT_RTNL();
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return 0;
    // One report of the version in force for every reported group.
    net *n = dev_net(dev);
    for (in_mc_group *im = in_dev->mc_list; im; im = im->next_rcu) {
        if (igmp_never_reported(n, im->multiaddr))
            continue;
        int type = IGMP_V1_SEEN(in_dev)   ? IGMP_HOST_MEMBERSHIP_REPORT
                   : IGMP_V2_SEEN(in_dev) ? IGMPV2_HOST_MEMBERSHIP_REPORT
                                          : IGMPV3_HOST_MEMBERSHIP_REPORT;
        igmp_send_report(in_dev, im, type);
    }
    return 0;
}

constinit notifier_block igmp_notifier = {.callback = igmp_netdev_event, .next = nullptr, .priority = 0};

} // namespace

// Registers the namespace hooks before the device notifier and removes them again if the notifier
// fails, so a failed start leaves nothing registered.
int igmp_mc_init()
{
    int err = register_pernet_subsys(&igmp_net_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&igmp_notifier);
    if (err)
        unregister_pernet_subsys(&igmp_net_ops);
    return err;
}

// Kept apart from igmp_mc_init, so the caller decides when IGMP messages start to arrive in
// igmp_rcv.
int igmp_add_protocol() { return inet_add_protocol(&igmp_protocol, IPPROTO_IGMP); }

} // namespace vorel
