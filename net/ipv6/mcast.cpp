// IPv6 multicast listening.  Each device's IPv6 state keeps the groups it listens to, with the
// source filter merged from every member, and tells routers on the link through multicast
// listener discovery: version 2 (current-state, filter-mode-change and source-list-change
// records, each change repeated robustness times) and version 1 (reports and done messages)
// while a version 1 querier is heard.  Left groups wait on the device's deleted list until
// their change records are sent.  Sockets join groups and keep their own source lists on top;
// every change is turned into the device-level operations here, and received datagrams are
// filtered with them.
//
// Group lists, source lists and the per-device counters change under the device's mld_lock
// and are read under RCU; records and sources are freed after a grace period.  Every report,
// query answer and received packet is handled by a work item of the ordered "mld" queue.
#include <vorel/addrconf.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inet_sock.h>
#include <vorel/ip6_fib.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/mcast6.h>
#include <vorel/ndisc.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/rtnetlink.h>

namespace vorel {

// Runs the delayed work of the devices and groups in here; igmp6_init creates it, and
// igmp6_cleanup destroys it and sets the pointer back to null. Because the queue is ordered, a
// group's report timer, a change report and a batch of received packets never run at the same
// moment, not even for different devices.
workqueue *mld_wq;

namespace {

constexpr in6_addr mld2_all_mcr = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}};
constexpr in6_addr all_nodes = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr in6_addr all_routers = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}};

constexpr u32 TC_PRIO_CONTROL = 7;
constexpr u32 RTNLGRP_IPV6_MCADDR = 38;
constexpr int RTM_NEWMULTICAST = 56, RTM_DELMULTICAST = 57;

// These two defaults hold until a version 2 query brings the querier's own values, and ipv6_mc_up
// puts them back. They also set how long a version 1 querier is remembered.
constexpr unsigned long MLD_QI_DEFAULT = 125 * HZ;  // query interval
constexpr unsigned long MLD_QRI_DEFAULT = 10 * HZ;  // query response interval
// The length tells the versions apart: 24 bytes is a version 1 query, 28 or more is version 2. A
// length of 25 to 27 is dropped by __mld_query_work unless the device is already in version 1
// mode.
constexpr unsigned int MLD_V1_QUERY_LEN = 24, MLD_V2_QUERY_LEN = 28;
// 40 bytes of IPv6 header and 8 of hop-by-hop header in front of every message.
constexpr unsigned int MLD_HDRS = 40 + 8;

// Starting robustness of a device before a querier announces one. It is read again at each
// ipv6_mc_up, so a changed sysctl reaches a device when it next comes up, while later queries may
// override it.
u8 mld_qrv_default() { return u8(READ_ONCE(sysctl_mld_qrv)); }

// Decides the protocol version afresh on each call, so no timer is needed to go back to version 2.
// A nonzero namespace-wide setting beats the device's own; 2 forces version 2 even when a version
// 1 querier is heard, 1 forces version 1, and other values leave the choice to the time window.
bool mld_in_v1_mode(const inet6_dev *idev)
{
    net *n = dev_net(idev->dev);
    int force = n->ipv6.devconf_all->force_mld_version;
    if (!force)
        force = idev->conf.force_mld_version;
    if (force == 2)
        return false;
    if (force == 1)
        return true;
    // Zero means that no version 1 querier was heard. It needs its own test because time_before
    // compares by signed difference, so for half of the jiffies range a plain 0 would count as
    // lying in the future.
    return idev->mld_v1_until && time_before(jiffies, idev->mld_v1_until);
}

unsigned long unsolicited_report_interval(const inet6_dev *idev)
{
    int iv = mld_in_v1_mode(idev) ? idev->conf.mldv1_unsolicited_report_interval
                                  : idev->conf.mldv2_unsolicited_report_interval;
    // Zero and negative settings become 1, since callers use the result as the bound of a random
    // number.
    return iv > 0 ? static_cast<unsigned long>(iv) : 1;
}

// Groups never reported: all-nodes, and interface-local or reserved scopes.
bool mld_no_report(const in6_addr *a)
{
    return ipv6_addr_is_ll_all_nodes(a) || ipv6_multicast_scope(a) < IPV6_ADDR_SCOPE_LINKLOCAL;
}

void ma_put(ifmcaddr6 *mc);

void mld_source_free_rcu(rcu_head *h) { kfree(container_of(h, mld_source, rcu)); }
// The source must be unlinked first. Its memory stays until the grace period ends because
// ipv6_chk_mcast_addr or a proc reader may still stand on it and follow its next pointer.
void mld_source_free(mld_source *psf) { call_rcu(&psf->rcu, mld_source_free_rcu); }
void mld_source_list_free(mld_source *psf)
{
    for (mld_source *nx; psf; psf = nx) {
        // The next pointer is read before the source is handed over, since from then on it may be
        // freed.
        nx = psf->next;
        mld_source_free(psf);
    }
}

// ---- work scheduling ----

// Queues a device work item after a random part below bound plus 2 jiffies; a newly queued
// item holds a device reference.
void mld_start_dev_work(inet6_dev *idev, delayed_work *dw, unsigned long bound)
{
    // A bound of 0 is taken as 1. With a bound of 1000 the delay lies between 2 and 1001 jiffies.
    // When the item was already pending, mod_delayed_work returns true and the reference taken
    // earlier simply carries on, so there is one reference per pending item.
    unsigned long tv = get_random_u32_below(u32(bound ? bound : 1));
    if (!mod_delayed_work(mld_wq, dw, tv + 2))
        in6_dev_hold(idev);
}

void mld_stop_dev_work(inet6_dev *idev, delayed_work *dw)
{
    // A true result means the item was still pending and will not run, so its reference is given
    // back here. An item that is already running drops its own reference at its end. This call
    // does not wait, so it can be made with mld_lock held, which a running item may be waiting
    // for.
    if (cancel_delayed_work(dw))
        in6_dev_put(idev);
}

void mld_gq_start_work(inet6_dev *idev)
{
    // The answer to a general query is spread over the querier's maximum delay, so that the
    // listeners on a link do not all reply together. A second query while one is pending sets a
    // new time but takes no further reference.
    unsigned long tv = get_random_u32_below(u32(idev->mld_max_delay ? idev->mld_max_delay : 1));
    idev->mld_general_pending = 1;
    if (!mod_delayed_work(mld_wq, &idev->mld_gq_work, tv + 2))
        in6_dev_hold(idev);
}

void mld_gq_stop_work(inet6_dev *idev)
{
    idev->mld_general_pending = 0;
    mld_stop_dev_work(idev, &idev->mld_gq_work);
}

void mld_ifc_stop_work(inet6_dev *idev)
{
    idev->mld_change_reports_left = 0;
    mld_stop_dev_work(idev, &idev->mld_ifc_work);
}

// Starts the run of change reports. The bound of 1 makes the random part 0, so the first report
// goes out about 2 jiffies later and changes made in between share it. Setting the counter anew
// gives a change that comes in the middle of a run its full number of repeats.
void mld_ifc_event(inet6_dev *idev)
{
    if (mld_in_v1_mode(idev))
        return;
    idev->mld_change_reports_left = idev->mld_robustness;
    mld_start_dev_work(idev, &idev->mld_ifc_work, 1);
}

// The group's report timer: queued at most once, holding a group reference while pending.
void mld_group_start_timer(ifmcaddr6 *mc, unsigned long delay)
{
    // The reference is taken before the item is queued, because the timer may fire and drop it at
    // once. If the timer was already pending it has a reference, and the extra one is given back.
    refcount_inc(&mc->refcount);
    if (mod_delayed_work(mld_wq, &mc->report_timer, delay))
        refcount_dec(&mc->refcount);
    mc->flags |= MAF_TIMER_RUNNING;
}

void mld_group_stop_timer(ifmcaddr6 *mc)
{
    // This does not bring the count to zero: callers reach the group through the list or, in
    // igmp6_group_dropped, still hold the list's reference. A timer that is already running is not
    // cancelled and drops its own reference in mld_mca_work.
    if (cancel_delayed_work(&mc->report_timer))
        refcount_dec(&mc->refcount);
    mc->flags &= ~MAF_TIMER_RUNNING;
}

// Time until the pending report timer fires, or ULONG_MAX.
unsigned long mld_timer_left(ifmcaddr6 *mc)
{
    if (!delayed_work_pending(&mc->report_timer))
        return ~0ul;
    // The signed difference stays right when jiffies wraps. A timer that is due but has not yet
    // run gives a negative value, reported as 0.
    long d = long(mc->report_timer.timer.expires - jiffies);
    return d < 0 ? 0 : static_cast<unsigned long>(d);
}

// ---- sending ----

void mld_count_out(net *n, inet6_dev *idev, u8 type, bool ok)
{
    // A failed message counts as a request and as a discard, but not as an ICMPv6 message sent.
    ip6_stats_inc(n, idev, IPSTATS_MIB_OUTREQUESTS);
    if (ok)
        icmp6_count_msg_out(n, idev, type);
    else
        ip6_stats_inc(n, idev, IPSTATS_MIB_OUTDISCARDS);
}

// Every message is owned by the namespace's control sock.
void mld_own(skbuff *skb)
{
    // Without a control sock the message stays unowned; ip6_mc_hdr then falls back to a hop limit
    // of 1 by itself.
    if (sock *sk = dev_net(skb->dev)->ipv6.igmp_sk)
        skb_set_owner_w(skb, sk);
}

// The IPv6 and hop-by-hop headers of every message: the control sock's hop limit (1), router
// alert 0, PadN.
void ip6_mc_hdr(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr)
{
    sock *sk = dev_net(skb->dev)->ipv6.igmp_sk;
    ipv6_sock_info *np = sk ? inet6_sk(sk) : nullptr;
    skb_reset_network_header(skb);
    auto *hdr = reinterpret_cast<ipv6hdr *>(skb_put(skb, sizeof(ipv6hdr)));
    ip6_flow_hdr(hdr, 0, 0);
    // The length is not known yet; mld_finish_send fills it in when the records are in place.
    hdr->payload_len = cpu_to_be16(0);
    hdr->nexthdr = NEXTHDR_HOP;
    hdr->hop_limit = np ? u8(np->hop_limit) : 1;
    hdr->saddr = *saddr;
    hdr->daddr = *daddr;
    u8 *hbh = skb_put(skb, 8);
    static constexpr u8 ra[8] = {IPPROTO_ICMPV6, 0, 5, 2, 0, 0, 1, 0};
    memcpy(hbh, ra, 8);
    // Points just past the two headers, where the caller puts the message next. add_grhead and
    // mld_finish_send find the report through this offset, so it has to be set before the first
    // record is added.
    skb->transport_header = u16(skb->network_header + MLD_HDRS);
    skb->protocol = cpu_to_be16(0x86DD);
    skb->priority = TC_PRIO_CONTROL;
}

// The device's first non-tentative link-local address, or ::.
in6_addr mld_source_addr(net_device *dev)
{
    in6_addr a = {};
    if (ipv6_get_lladdr(dev, &a, IFA_F_TENTATIVE))
        a = in6addr_any;
    return a;
}

// Finishes a message (payload length, ICMPv6 checksum) and sends it on the device.
int mld_finish_send(skbuff *skb, u8 type)
{
    net_device *dev = skb->dev;
    net *n = dev_net(dev);
    inet6_dev *idev = __in6_dev_get(dev);
    ipv6hdr *hdr = ipv6_hdr(skb);
    // The lengths come from what was put into the buffer. A report with one record of two sources
    // is 40 + 8 + 8 + 20 + 32 = 108 bytes, so plen is 68 and mldlen, which leaves out the
    // hop-by-hop header, is 60.
    unsigned int plen = unsigned(skb_tail_pointer(skb) - skb_network_header(skb)) - sizeof(ipv6hdr);
    unsigned int mldlen = plen - 8;
    hdr->payload_len = cpu_to_be16(u16(plen));
    u8 *icmp = skb_transport_header(skb);
    // The checksum field must be zero while the sum is taken over the message.
    icmp[2] = icmp[3] = 0;
    sum16 csum = csum_ipv6_magic(&hdr->saddr, &hdr->daddr, mldlen, IPPROTO_ICMPV6,
                                 csum_partial(icmp, int(mldlen), 0));
    icmp[2] = u8(csum >> 8);
    icmp[3] = u8(csum);
    flowi6 fl6;
    icmpv6_flow_init(nullptr, &fl6, type, &hdr->saddr, &hdr->daddr, dev->ifindex);
    dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
    // The packet is used up on this path too: it is freed here when no route entry can be made,
    // and otherwise handed to ip6_local_out. Callers must not touch it afterwards.
    if (IS_ERR(dst)) {
        mld_count_out(n, idev, type, false);
        kfree_skb(skb);
        return int(PTR_ERR(dst));
    }
    skb_dst_set(skb, dst);
    int err = ip6_local_out(n, skb->sk, skb);
    mld_count_out(n, idev, type, err == 0);
    return err;
}

// The room left in a report under construction (the MTU bounds the data).
int mld_avail(const skbuff *skb)
{
    // The smaller of the two limits counts, and the result is signed because the device's MTU can
    // shrink while a report is being built. At MTU 1500 a fresh report holds 56 bytes and leaves
    // 1444, room for one 20-byte record header and 89 sources of 16 bytes.
    int mtu_room = int(skb->dev->mtu) - int(skb->len);
    int tail = skb_tailroom(skb) - int(skb->dev->needed_tailroom);
    return mtu_room < tail ? mtu_room : tail;
}

skbuff *mld_newpack(inet6_dev *idev, unsigned int mtu)
{
    net_device *dev = idev->dev;
    unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
    // The buffer is capped at 2048 bytes even on links with a larger MTU; mld_avail then finds the
    // tail room to be the tighter limit and the report is split earlier. The allocation may sleep,
    // which fits with mld_lock being a mutex.
    unsigned int size = mtu < 2048 ? mtu : 2048;
    skbuff *skb = alloc_skb(size + hlen + tlen, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, int(hlen));
    // The device has to be set before mld_own and ip6_mc_hdr run, as both look up the namespace
    // through it.
    skb->dev = dev;
    mld_own(skb);
    in6_addr src = mld_source_addr(dev);
    ip6_mc_hdr(skb, &src, &mld2_all_mcr);
    auto *r = reinterpret_cast<mld2_report *>(skb_put(skb, sizeof(mld2_report)));
    memset(r, 0, sizeof(*r));
    r->mld2r_type = ICMPV6_MLD2_REPORT;
    return skb;
}

void mld_sendpack(skbuff *skb) { mld_finish_send(skb, ICMPV6_MLD2_REPORT); }

// Opens a record, starting a new report when skb is null. The report's record count goes up here,
// while the source count stays 0 until add_grec closes the record through the returned pointer.
// When no report can be allocated, null comes back and *ppgr is left as it was.
skbuff *add_grhead(skbuff *skb, ifmcaddr6 *pmc, int type, mld2_grec **ppgr, unsigned int mtu)
{
    if (!skb) {
        skb = mld_newpack(pmc->idev, mtu);
        if (!skb)
            return nullptr;
    }
    auto *pgr = reinterpret_cast<mld2_grec *>(skb_put(skb, sizeof(mld2_grec)));
    pgr->grec_type = u8(type);
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = cpu_to_be16(0);
    pgr->grec_mca = pmc->group;
    auto *pmr = reinterpret_cast<mld2_report *>(skb_transport_header(skb));
    pmr->mld2r_ngrec = cpu_to_be16(u16(be16_to_cpu(pmr->mld2r_ngrec) + 1));
    *ppgr = pgr;
    return skb;
}

// Whether a source belongs in a record of the given type.
bool is_in(ifmcaddr6 *pmc, mld_source *psf, int type, bool gdeleted, bool sdeleted)
{
    switch (type) {
    case MLD2_MODE_IS_INCLUDE:
    case MLD2_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        // After a group-and-source query, the sources that mld_marksources did not mark are left
        // out of the answer.
        if (!((pmc->flags & MAF_GSQUERY) && !psf->answer_query)) {
            if (pmc->filter_mode == MCAST_INCLUDE)
                return true;
            // A source that an include member wants must not show up as excluded, even when the
            // exclude members all block it.
            if (psf->mode_users[MCAST_INCLUDE])
                return type == MLD2_MODE_IS_INCLUDE;
            // A source is blocked for the whole group when each exclude member lists it. With two
            // exclude members and one of them listing the source, the counts are 2 and 1, so it is
            // left out and traffic from it still arrives.
            return pmc->mode_users[MCAST_EXCLUDE] == psf->mode_users[MCAST_EXCLUDE];
        }
        return false;
    case MLD2_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->mode_users[MCAST_INCLUDE] != 0;
    case MLD2_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (pmc->mode_users[MCAST_EXCLUDE] == 0 || psf->mode_users[MCAST_INCLUDE])
            return false;
        return pmc->mode_users[MCAST_EXCLUDE] == psf->mode_users[MCAST_EXCLUDE];
    case MLD2_ALLOW_NEW_SOURCES:
        if (gdeleted || !psf->change_reports_left)
            return false;
        // In an include group the allowed sources are the live ones, in an exclude group they are
        // the deleted ones, whose block was lifted. The exclusive or picks the right list for each
        // mode.
        return (pmc->filter_mode == MCAST_INCLUDE) ^ sdeleted;
    case MLD2_BLOCK_OLD_SOURCES:
        // The mirror case. An include group blocks sources that were taken off its filter, and
        // when the group itself is deleted its sources count as blocked without a look at their
        // counters. An exclude group blocks the sources newly added to its list.
        if (pmc->filter_mode == MCAST_INCLUDE)
            return gdeleted || (psf->change_reports_left && sdeleted);
        return psf->change_reports_left && !gdeleted && !sdeleted;
    }
    return false;
}

int mld_scount(ifmcaddr6 *pmc, int type, bool gdeleted, bool sdeleted)
{
    // Counts on the live list. add_grec uses the number to see whether a whole exclude-type record
    // fits into the report at hand.
    int n = 0;
    for (mld_source *psf = pmc->sources; psf; psf = psf->next)
        if (is_in(pmc, psf, type, gdeleted, sdeleted))
            n++;
    return n;
}

// Appends one record to the open report, sending reports that fill up on the way. The caller must
// go on with the returned pointer, which may be a new report or null, and send the last one
// itself. gdeleted says that the group is on the deleted list, sdeleted walks its deleted sources,
// and crsend forces the sources and the record in for the initial reports.
skbuff *add_grec(skbuff *skb, ifmcaddr6 *pmc, int type, bool gdeleted, bool sdeleted, bool crsend)
{
    inet6_dev *idev = pmc->idev;
    net_device *dev = idev->dev;
    if (pmc->flags & MAF_NOREPORT)
        return skb;
    unsigned int mtu = READ_ONCE(dev->mtu);
    // A link below the IPv6 minimum MTU gets no record, and the report under way is handed back
    // unchanged.
    if (mtu < unsigned(IPV6_MIN_MTU))
        return skb;

    bool isquery = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
    bool truncate = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
    mld_source **psf_list = sdeleted ? &pmc->deleted_sources : &pmc->sources;
    mld2_grec *pgr = nullptr;
    int scount = 0;
    bool first = true;

    // With no sources to walk, the end of the function still decides whether a record without
    // sources has to be sent.
    if (!*psf_list)
        goto empty_source;

    // An exclude-type record that does not fit the current report goes into one of its own.
    if (truncate && skb) {
        // The open report is sent early only if it already holds a record. An empty one would gain
        // no room from being replaced.
        auto *pmr = reinterpret_cast<mld2_report *>(skb_transport_header(skb));
        if (pmr->mld2r_ngrec != cpu_to_be16(0) &&
            mld_avail(skb) < int(sizeof(mld2_grec)) + 16 * mld_scount(pmc, type, gdeleted, sdeleted)) {
            mld_sendpack(skb);
            skb = mld_newpack(idev, mtu);
        }
    }
    {
        mld_source *psf_prev = nullptr;
        for (mld_source *psf = *psf_list, *psf_next; psf; psf = psf_next) {
            psf_next = psf->next;
            if (!is_in(pmc, psf, type, gdeleted, sdeleted) && !crsend) {
                // Skipped sources still move psf_prev forward, as the unlinking further down needs
                // the true predecessor.
                psf_prev = psf;
                continue;
            }
            // While a filter-mode change is reported, allow/block records leave their sources
            // out; the counters still run down.
            if ((type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES) &&
                ((gdeleted && pmc->filter_mode == MCAST_EXCLUDE) || (!gdeleted && pmc->change_reports_left)) &&
                psf->change_reports_left)
                goto decrease;
            // The mark is used up once the source goes into an answer, so an old query does not
            // shape a later one.
            if (isquery)
                psf->answer_query = 0;
            // A source that opens a record also needs room for the record header, 36 bytes in
            // place of 16.
            if (!skb || mld_avail(skb) < 16 + (first ? int(sizeof(mld2_grec)) : 0)) {
                if (truncate && !first)
                    break; // exclude-type records are truncated, not split
                // The full record is closed with its own count before the report leaves, and the
                // rest continues under a new header. At MTU 1500, an allow record of 100 sources
                // that starts in an empty report goes out as 89 and then 11.
                if (pgr)
                    pgr->grec_nsrcs = cpu_to_be16(u16(scount));
                if (skb)
                    mld_sendpack(skb);
                skb = mld_newpack(idev, mtu);
                first = true;
                scount = 0;
            }
            if (first) {
                skb = add_grhead(skb, pmc, type, &pgr, mtu);
                first = false;
            }
            // Both the new report and the second attempt inside add_grhead have failed by now, so
            // the sources that remain are not reached in this call.
            if (!skb)
                return nullptr;
            {
                auto *psrc = reinterpret_cast<in6_addr *>(skb_put(skb, sizeof(in6_addr)));
                *psrc = psf->source;
                scount++;
            }
        decrease:
            if (type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES) {
                // Each report that covers the source uses up one repeat, also when the source was
                // left out because of a mode change.
                psf->change_reports_left--;
                // Entries of deleted sources or deleted groups exist just to be reported, so the
                // last repeat frees them. Live sources stay with a counter of 0. After an unlink
                // psf_prev must not move, hence the continue.
                if ((sdeleted || gdeleted) && psf->change_reports_left == 0) {
                    if (psf_prev)
                        psf_prev->next = psf->next;
                    else
                        *psf_list = psf->next;
                    mld_source_free(psf);
                    continue;
                }
            }
            psf_prev = psf;
        }
    }

empty_source:
    // Allow and block records without sources say nothing and are dropped. Mode records mean
    // something even when empty: an exclude record with no sources asks for traffic from every
    // source, and a change to include with none tells routers that the group was left.
    if (!scount) {
        if (type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES)
            return skb;
        if (pmc->change_reports_left || isquery || crsend) {
            if (skb && mld_avail(skb) < int(sizeof(mld2_grec))) {
                mld_sendpack(skb);
                skb = nullptr;
            }
            skb = add_grhead(skb, pmc, type, &pgr, mtu);
        }
    }
    // Closes the last open record. The pointer is null when no record was started.
    if (pgr)
        pgr->grec_nsrcs = cpu_to_be16(u16(scount));
    // The group has answered, so the next report is no longer limited to marked sources.
    if (isquery)
        pmc->flags &= ~MAF_GSQUERY;
    return skb;
}

// Current-state records for one group, or (pmc null) every reported group.  mld_lock held.
void mld_send_report(inet6_dev *idev, ifmcaddr6 *pmc)
{
    // One report runs through the whole list, so the records of many groups share packets and
    // add_grec sends what fills up. The record type follows the presence of an exclude member,
    // whatever the sources are.
    skbuff *skb = nullptr;
    if (!pmc) {
        for (ifmcaddr6 *mc = idev->mc_groups; mc; mc = mc->next) {
            if (mc->flags & MAF_NOREPORT)
                continue;
            int type = mc->mode_users[MCAST_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
            skb = add_grec(skb, mc, type, false, false, false);
        }
    } else {
        int type = pmc->mode_users[MCAST_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
        skb = add_grec(skb, pmc, type, false, false, false);
    }
    if (skb)
        mld_sendpack(skb);
}

void mld_clear_zeros(mld_source **ppsf)
{
    // Unlinks the sources that have no report left to make. mld_send_cr uses it when a deleted
    // group's own counter has run out; sources with repeats left stay and keep the group on the
    // list until they are done.
    mld_source *prev = nullptr;
    for (mld_source *psf = *ppsf, *nx; psf; psf = nx) {
        nx = psf->next;
        if (psf->change_reports_left == 0) {
            if (prev)
                prev->next = nx;
            else
                *ppsf = nx;
            mld_source_free(psf);
        } else {
            prev = psf;
        }
    }
}

void mld_free_deleted(ifmcaddr6 *pmc)
{
    // Gives back the device reference that mld_add_delrec took. The record is freed at once,
    // without a grace period, because the deleted list is walked with mld_lock held and not by RCU
    // readers.
    in6_dev_put(pmc->idev);
    kfree(pmc);
}

// Change reports: deleted groups first, then every group's source and mode changes.
void mld_send_cr(inet6_dev *idev)
{
    skbuff *skb = nullptr;
    ifmcaddr6 *prev = nullptr;
    for (ifmcaddr6 *pmc = idev->mc_deleted, *nx; pmc; pmc = nx) {
        nx = pmc->next;
        // A left include group is announced by blocking its sources, those on its live list as
        // well as those removed shortly before the leave.
        if (pmc->filter_mode == MCAST_INCLUDE) {
            skb = add_grec(skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, false, false);
            skb = add_grec(skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, true, false);
        }
        if (pmc->change_reports_left) {
            // A left exclude group is announced as a change to include. is_in turns every source
            // of a deleted group down for this type, so the record is empty, which is how a leave
            // is written.
            if (pmc->filter_mode == MCAST_EXCLUDE)
                skb = add_grec(skb, pmc, MLD2_CHANGE_TO_INCLUDE, true, false, false);
            pmc->change_reports_left--;
            if (pmc->change_reports_left == 0) {
                mld_clear_zeros(&pmc->deleted_sources);
                mld_clear_zeros(&pmc->sources);
            }
        }
        // The record goes away when its own repeats and both source lists are used up. The next
        // pointer was read at the top of the loop because of this free.
        if (pmc->change_reports_left == 0 && !pmc->deleted_sources && !pmc->sources) {
            if (prev)
                prev->next = nx;
            else
                idev->mc_deleted = nx;
            mld_free_deleted(pmc);
        } else {
            prev = pmc;
        }
    }
    for (ifmcaddr6 *pmc = idev->mc_groups; pmc; pmc = pmc->next) {
        int type, dtype;
        // The first type serves the live sources and the second the deleted ones. In an exclude
        // group a new live source is a new block, while a deleted one is allowed again; in an
        // include group it is the other way round.
        if (pmc->mode_users[MCAST_EXCLUDE]) {
            type = MLD2_BLOCK_OLD_SOURCES;
            dtype = MLD2_ALLOW_NEW_SOURCES;
        } else {
            type = MLD2_ALLOW_NEW_SOURCES;
            dtype = MLD2_BLOCK_OLD_SOURCES;
        }
        skb = add_grec(skb, pmc, type, false, false, false);
        skb = add_grec(skb, pmc, dtype, false, true, false);
        if (pmc->change_reports_left) {
            type = pmc->filter_mode == MCAST_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
            skb = add_grec(skb, pmc, type, false, false, false);
            // The counter goes down only after the source records above, as add_grec reads it to
            // leave their sources out. Since the mode record lists the whole filter, those source
            // changes need no record of their own.
            pmc->change_reports_left--;
        }
    }
    if (skb)
        mld_sendpack(skb);
}

// A version 1 message: a report to the group, or a done message (132) to all routers.
void igmp6_send(const in6_addr *addr, net_device *dev, u8 type)
{
    unsigned int hlen = ll_reserved_space(dev), tlen = dev->needed_tailroom;
    // The buffer has exactly the room for the headers and one fixed-size message, so nothing may
    // be added behind it.
    skbuff *skb = alloc_skb(hlen + tlen + MLD_HDRS + sizeof(mld_msg), GFP_KERNEL);
    if (!skb) {
        ip6_stats_inc(dev_net(dev), __in6_dev_get(dev), IPSTATS_MIB_OUTDISCARDS);
        return;
    }
    skb_reserve(skb, int(hlen));
    skb->dev = dev;
    mld_own(skb);
    in6_addr src = mld_source_addr(dev);
    // A report goes to the group's own address, so other listeners on the link hear it and can
    // drop their own pending reports, as __mld_report_work does here.
    ip6_mc_hdr(skb, &src, type == ICMPV6_MGM_REDUCTION ? &all_routers : addr);
    auto *hdr = reinterpret_cast<mld_msg *>(skb_put(skb, sizeof(mld_msg)));
    memset(hdr, 0, sizeof(*hdr));
    hdr->mld_type = type;
    hdr->mld_mca = *addr;
    mld_finish_send(skb, type);
}

// Initial reports: a change-to-exclude or allow record for every group.
void mld_send_initial_cr(inet6_dev *idev)
{
    // Version 1 has no such records. The last argument below forces a record even for groups with
    // no pending change, since routers may not have taken notice of reports sent before the
    // link-local address was ready.
    if (mld_in_v1_mode(idev))
        return;
    skbuff *skb = nullptr;
    for (ifmcaddr6 *pmc = idev->mc_groups; pmc; pmc = pmc->next) {
        int type = pmc->mode_users[MCAST_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_ALLOW_NEW_SOURCES;
        skb = add_grec(skb, pmc, type, false, false, true);
    }
    if (skb)
        mld_sendpack(skb);
}

// ---- deleted records ----

void mld_add_delrec(inet6_dev *idev, ifmcaddr6 *im)
{
    // Keeps what is needed to announce a leave after the group itself has gone. Without memory the
    // leave is not announced, and the source lists stay with the group for the caller to free.
    auto *pmc = static_cast<ifmcaddr6 *>(kzalloc(sizeof(ifmcaddr6), GFP_KERNEL));
    if (!pmc)
        return;
    pmc->idev = im->idev;
    in6_dev_hold(idev);
    pmc->group = im->group;
    pmc->change_reports_left = idev->mld_robustness;
    pmc->filter_mode = im->filter_mode;
    // The source lists move over instead of being copied, and the group's own pointers are cleared
    // so that ip6_mc_clear_src does not free them a second time. In exclude mode the leave record
    // needs no sources, so the lists stay where they are.
    if (pmc->filter_mode == MCAST_INCLUDE) {
        pmc->deleted_sources = im->deleted_sources;
        pmc->sources = im->sources;
        im->deleted_sources = nullptr;
        im->sources = nullptr;
        for (mld_source *psf = pmc->sources; psf; psf = psf->next)
            psf->change_reports_left = pmc->change_reports_left;
    }
    pmc->next = idev->mc_deleted;
    idev->mc_deleted = pmc;
}

void mld_del_delrec(inet6_dev *idev, ifmcaddr6 *im)
{
    // A join cancels a leave of the same group that is still being announced. Otherwise routers
    // could be told of the leave after they had heard of the new join.
    ifmcaddr6 *prev = nullptr, *pmc;
    for (pmc = idev->mc_deleted; pmc; pmc = pmc->next) {
        if (ipv6_addr_equal(&pmc->group, &im->group))
            break;
        prev = pmc;
    }
    if (!pmc)
        return;
    if (prev)
        prev->next = pmc->next;
    else
        idev->mc_deleted = pmc->next;
    // The lists are swapped, so the new group takes over the saved sources while its own old lists
    // end up in the record and are freed with it below. The saved sources get a full set of
    // repeats, as they have to be announced as allowed again.
    if (im->filter_mode == MCAST_INCLUDE) {
        mld_source *t = im->deleted_sources;
        im->deleted_sources = pmc->deleted_sources;
        pmc->deleted_sources = t;
        t = im->sources;
        im->sources = pmc->sources;
        pmc->sources = t;
        for (mld_source *psf = im->sources; psf; psf = psf->next)
            psf->change_reports_left = idev->mld_robustness;
    } else {
        // An exclude group takes no sources over; its mode change is announced a full number of
        // times.
        im->change_reports_left = idev->mld_robustness;
    }
    mld_source_list_free(pmc->deleted_sources);
    mld_source_list_free(pmc->sources);
    mld_free_deleted(pmc);
}

void mld_clear_delrec(inet6_dev *idev)
{
    // Forgets pending leaves and removed sources. It runs when a version 1 query arrives, as
    // version 1 has no records to carry them, and when the device's state is torn down. The live
    // sources of the groups are not touched.
    ifmcaddr6 *pmc = idev->mc_deleted;
    idev->mc_deleted = nullptr;
    for (ifmcaddr6 *nx; pmc; pmc = nx) {
        nx = pmc->next;
        mld_source_list_free(pmc->deleted_sources);
        mld_source_list_free(pmc->sources);
        mld_free_deleted(pmc);
    }
    for (ifmcaddr6 *mc = idev->mc_groups; mc; mc = mc->next) {
        mld_source_list_free(mc->deleted_sources);
        mc->deleted_sources = nullptr;
    }
}

// ---- group state ----

void ma_free_rcu(rcu_head *h)
{
    ifmcaddr6 *mc = container_of(h, ifmcaddr6, rcu);
    // The group gives back its device reference only after the grace period, so a reader that
    // still holds the group can use its idev.
    in6_dev_put(mc->idev);
    kfree(mc);
}

void ma_put(ifmcaddr6 *mc)
{
    if (refcount_dec_and_test(&mc->refcount))
        call_rcu(&mc->rcu, ma_free_rcu);
}

void ip6_mc_clear_src(ifmcaddr6 *pmc)
{
    mld_source_list_free(pmc->deleted_sources);
    mld_source_list_free(pmc->sources);
    // Leaves the group as a plain listener: exclude mode, one exclude user and no sources. On a
    // leave this must come after igmp6_group_dropped, which may still hand the source lists to the
    // deleted record.
    pmc->deleted_sources = pmc->sources = nullptr;
    pmc->filter_mode = MCAST_EXCLUDE;
    pmc->mode_users[MCAST_INCLUDE] = 0;
    pmc->mode_users[MCAST_EXCLUDE] = 1;
}

// Version 1 join: a report at once, then another after a random delay.
void igmp6_join_group(ifmcaddr6 *ma)
{
    if (ma->flags & MAF_NOREPORT)
        return;
    igmp6_send(&ma->group, ma->idev->dev, ICMPV6_MGM_REPORT);
    unsigned long delay = get_random_u32_below(u32(unsolicited_report_interval(ma->idev)));
    // A report that is already due sooner is not pushed back. If 300 jiffies are left and the new
    // draw is 700, the timer stays at 300.
    unsigned long left = mld_timer_left(ma);
    if (left != ~0ul && left < delay)
        delay = left;
    mld_group_start_timer(ma, delay);
    // The host counts as the last reporter from now on, so it will send the done message on
    // leaving, unless another listener's report clears the flag first.
    ma->flags |= MAF_TIMER_RUNNING | MAF_LAST_REPORTER;
}

void igmp6_leave_group(ifmcaddr6 *ma)
{
    // In version 1 only the last reporter says that it is done; if someone else reported later,
    // there is still a listener on the link. In version 2 each host speaks for itself, so the
    // leave is recorded and then repeated by the change-report work.
    if (mld_in_v1_mode(ma->idev)) {
        if (ma->flags & MAF_LAST_REPORTER)
            igmp6_send(&ma->group, ma->idev->dev, ICMPV6_MGM_REDUCTION);
    } else {
        mld_add_delrec(ma->idev, ma);
        mld_ifc_event(ma->idev);
    }
}

void igmp6_group_added(ifmcaddr6 *mc)
{
    net_device *dev = mc->idev->dev;
    if (ipv6_multicast_scope(&mc->group) < IPV6_ADDR_SCOPE_LINKLOCAL)
        return;
    // The flag pairs dev_mc_add with dev_mc_del. ipv6_mc_up can call this for a group that is
    // already loaded, and a second add would leave the device's address count too high after one
    // delete.
    if (!(mc->flags & MAF_LOADED)) {
        mc->flags |= MAF_LOADED;
        u8 buf[MAX_ADDR_LEN];
        if (ndisc_mc_map(&mc->group, buf, dev, 0) == 0)
            dev_mc_add(dev, buf);
    }
    // While the device is down the link-layer address is loaded but nothing is reported;
    // ipv6_mc_up calls this again later and the report follows then.
    if (!(dev->flags & IFF_UP) || (mc->flags & MAF_NOREPORT))
        return;
    if (mld_in_v1_mode(mc->idev)) {
        igmp6_join_group(mc);
        return;
    }
    // An exclude join is announced as a filter-mode change. An include join is announced through
    // the repeat counters of its sources, so the group's counter stays as it is.
    if (mc->filter_mode == MCAST_EXCLUDE)
        mc->change_reports_left = mc->idev->mld_robustness;
    mld_ifc_event(mc->idev);
}

void igmp6_group_dropped(ifmcaddr6 *mc)
{
    // Undoes igmp6_group_added. The group may stay on the list afterwards, as it does when the
    // device goes down, so this touches neither its users nor its list reference.
    net_device *dev = mc->idev->dev;
    if (ipv6_multicast_scope(&mc->group) < IPV6_ADDR_SCOPE_LINKLOCAL)
        return;
    if (mc->flags & MAF_LOADED) {
        mc->flags &= ~MAF_LOADED;
        u8 buf[MAX_ADDR_LEN];
        if (ndisc_mc_map(&mc->group, buf, dev, 0) == 0)
            dev_mc_del(dev, buf);
    }
    // A device that is being destroyed sends no leave and gets no new deleted record.
    if (!(mc->flags & MAF_NOREPORT) && !mc->idev->dead)
        igmp6_leave_group(mc);
    mld_group_stop_timer(mc);
}

ifmcaddr6 *mld_find_group(inet6_dev *idev, const in6_addr *addr)
{
    for (ifmcaddr6 *mc = idev->mc_groups; mc; mc = mc->next)
        if (ipv6_addr_equal(&mc->group, addr))
            return mc;
    return nullptr;
}

// ---- source filters ----

int ip6_mc_del1_src(ifmcaddr6 *pmc, int sfmode, const in6_addr *psfsrc)
{
    mld_source *psf, *prev = nullptr;
    for (psf = pmc->sources; psf; psf = psf->next) {
        if (ipv6_addr_equal(&psf->source, psfsrc))
            break;
        prev = psf;
    }
    // The source is unknown or has no user in this mode, so there is nothing to take back.
    if (!psf || psf->mode_users[sfmode] == 0)
        return -ESRCH;
    psf->mode_users[sfmode]--;
    int rv = 0;
    if (!psf->mode_users[MCAST_INCLUDE] && !psf->mode_users[MCAST_EXCLUDE]) {
        inet6_dev *idev = pmc->idev;
        if (prev)
            prev->next = psf->next;
        else
            pmc->sources = psf->next;
        // was_included was set by sf_markstate before any count changed. Only a source that was
        // part of the merged filter has to be withdrawn from routers; it then moves to the deleted
        // list with full repeats, and the return value 1 asks the caller to start the change
        // reports.
        if (psf->was_included && !(pmc->flags & MAF_NOREPORT) && !mld_in_v1_mode(idev)) {
            psf->change_reports_left = idev->mld_robustness;
            psf->next = pmc->deleted_sources;
            pmc->deleted_sources = psf;
            rv = 1;
        } else {
            mld_source_free(psf);
        }
    }
    return rv;
}

int ip6_mc_add1_src(ifmcaddr6 *pmc, int sfmode, const in6_addr *psfsrc)
{
    mld_source *psf, *prev = nullptr;
    for (psf = pmc->sources; psf; psf = psf->next) {
        if (ipv6_addr_equal(&psf->source, psfsrc))
            break;
        prev = psf;
    }
    // Members that name the same source share one entry and are told apart by the counts. A new
    // entry is zeroed, so was_included is false and sf_setstate will see the source as newly
    // added.
    if (!psf) {
        psf = static_cast<mld_source *>(kzalloc(sizeof(mld_source), GFP_KERNEL));
        if (!psf)
            return -ENOBUFS;
        psf->source = *psfsrc;
        if (prev)
            rcu_assign_pointer(prev->next, psf);
        else
            rcu_assign_pointer(pmc->sources, psf);
    }
    psf->mode_users[sfmode]++;
    return 0;
}

bool sf_is_active(ifmcaddr6 *pmc, mld_source *psf)
{
    // Tells whether the source is part of the merged filter: blocked in exclude mode, wanted in
    // include mode. With three exclude members, a source listed by two of them is not active; it
    // becomes active when the third lists it, unless an include member wants it.
    if (pmc->mode_users[MCAST_EXCLUDE])
        return pmc->mode_users[MCAST_EXCLUDE] == psf->mode_users[MCAST_EXCLUDE] && !psf->mode_users[MCAST_INCLUDE];
    return psf->mode_users[MCAST_INCLUDE] != 0;
}

void sf_markstate(ifmcaddr6 *pmc)
{
    // Takes a picture of the merged filter before the counts change. sf_setstate and
    // ip6_mc_del1_src compare against it, so it has to run first in each add or delete.
    for (mld_source *psf = pmc->sources; psf; psf = psf->next)
        psf->was_included = sf_is_active(pmc, psf);
}

// Compares the merged filter with the picture taken by sf_markstate and sets up the repeats for
// each source that changed. Returns how many changes have to be reported, so 0 means that no
// report is needed.
int sf_setstate(ifmcaddr6 *pmc)
{
    u8 qrv = pmc->idev->mld_robustness;
    int rv = 0;
    for (mld_source *psf = pmc->sources; psf; psf = psf->next) {
        bool now_in = sf_is_active(pmc, psf);
        if (now_in) {
            if (!psf->was_included) {
                mld_source *prev = nullptr, *dpsf;
                // A pending record for the same source on the deleted list would now say the
                // opposite of the new state, so it is dropped before the source gets its own
                // repeats.
                for (dpsf = pmc->deleted_sources; dpsf; dpsf = dpsf->next) {
                    if (ipv6_addr_equal(&dpsf->source, &psf->source))
                        break;
                    prev = dpsf;
                }
                if (dpsf) {
                    if (prev)
                        prev->next = dpsf->next;
                    else
                        pmc->deleted_sources = dpsf->next;
                    mld_source_free(dpsf);
                }
                psf->change_reports_left = qrv;
                rv++;
            }
        } else if (psf->was_included) {
            // The source fell out of the filter but still has users, for instance when a new
            // exclude member does not block it. The live entry has to stay with its counts, so a
            // copy on the deleted list carries the report.
            psf->change_reports_left = 0;
            mld_source *dpsf;
            for (dpsf = pmc->deleted_sources; dpsf; dpsf = dpsf->next)
                if (ipv6_addr_equal(&dpsf->source, &psf->source))
                    break;
            if (!dpsf) {
                dpsf = static_cast<mld_source *>(kmalloc(sizeof(mld_source), GFP_KERNEL));
                // Without memory this change is not reported; the live filter itself is already
                // right.
                if (!dpsf)
                    continue;
                *dpsf = *psf;
                dpsf->next = pmc->deleted_sources;
                pmc->deleted_sources = dpsf;
            }
            dpsf->change_reports_left = qrv;
            rv++;
        }
    }
    return rv;
}

} // namespace

// Takes a member's sources out of the group's merged filter; the caller holds mld_lock. With delta
// 0 the member's whole share in sfmode goes, so the mode count drops too; with delta set only the
// sources change and the member stays. Missing sources do not stop the loop, and the first error
// is returned at the end.
int ip6_mc_del_src(inet6_dev *idev, const in6_addr *pmca, int sfmode, int sfcount, const in6_addr *psfsrc,
                   int delta)
{
    if (!idev)
        return -ENODEV;
    ifmcaddr6 *pmc = mld_find_group(idev, pmca);
    if (!pmc)
        return -ESRCH;
    sf_markstate(pmc);
    if (!delta) {
        if (!pmc->mode_users[sfmode])
            return -EINVAL;
        pmc->mode_users[sfmode]--;
    }
    int err = 0;
    // Set when a source left the live list, which sf_setstate cannot notice, as it walks the live
    // sources.
    bool changerec = false;
    for (int i = 0; i < sfcount; i++) {
        int rv = ip6_mc_del1_src(pmc, sfmode, &psfsrc[i]);
        changerec |= rv > 0;
        if (!err && rv < 0)
            err = rv;
    }
    if (pmc->filter_mode == MCAST_EXCLUDE && pmc->mode_users[MCAST_EXCLUDE] == 0 &&
        pmc->mode_users[MCAST_INCLUDE]) {
        // No exclude member left: the group changes to include mode.
        pmc->filter_mode = MCAST_INCLUDE;
        // The change-to-include record lists the sources that are still wanted, so their single
        // repeats are cleared below and would otherwise announce the same thing twice.
        pmc->change_reports_left = idev->mld_robustness;
        idev->mld_change_reports_left = pmc->change_reports_left;
        for (mld_source *psf = pmc->sources; psf; psf = psf->next)
            psf->change_reports_left = 0;
        mld_ifc_event(idev);
    } else if (sf_setstate(pmc) || changerec) {
        mld_ifc_event(idev);
    }
    return err;
}

// Adds a member's sources to the merged filter, under the same lock and with the same meaning of
// delta as ip6_mc_del_src. It is all or nothing: on an error the counts already raised are taken
// back.
int ip6_mc_add_src(inet6_dev *idev, const in6_addr *pmca, int sfmode, int sfcount, const in6_addr *psfsrc,
                   int delta)
{
    if (!idev)
        return -ENODEV;
    ifmcaddr6 *pmc = mld_find_group(idev, pmca);
    if (!pmc)
        return -ESRCH;
    sf_markstate(pmc);
    bool isexclude = pmc->filter_mode == MCAST_EXCLUDE;
    if (!delta)
        pmc->mode_users[sfmode]++;
    int err = 0, i;
    for (i = 0; i < sfcount; i++) {
        err = ip6_mc_add1_src(pmc, sfmode, &psfsrc[i]);
        if (err)
            break;
    }
    if (err) {
        if (!delta)
            pmc->mode_users[sfmode]--;
        // Only the first i sources were added, so just those are removed again; the one at index i
        // failed.
        for (int j = 0; j < i; j++)
            ip6_mc_del1_src(pmc, sfmode, &psfsrc[j]);
    } else if (isexclude != (pmc->mode_users[MCAST_EXCLUDE] != 0)) {
        // One exclude member is enough to put the group into exclude mode. If a group with one
        // include member gets an exclude member, isexclude is false while the exclude count is now
        // 1, so the mode flips and a filter-mode change is reported in place of single sources.
        if (pmc->mode_users[MCAST_EXCLUDE])
            pmc->filter_mode = MCAST_EXCLUDE;
        else if (pmc->mode_users[MCAST_INCLUDE])
            pmc->filter_mode = MCAST_INCLUDE;
        pmc->change_reports_left = idev->mld_robustness;
        idev->mld_change_reports_left = pmc->change_reports_left;
        for (mld_source *psf = pmc->sources; psf; psf = psf->next)
            psf->change_reports_left = 0;
        mld_ifc_event(idev);
    } else if (sf_setstate(pmc)) {
        mld_ifc_event(idev);
    }
    return err;
}

// ---- notifications ----

void inet6_ifmcaddr_notify(net_device *dev, const ifmcaddr6 *ifmca, int event)
{
    net *n = dev_net(dev);
    skbuff *skb = nlmsg_new(64, GFP_KERNEL);
    int err = -ENOMEM;
    if (skb) {
        err = inet6_fill_ifmc_or_ac(skb, dev->ifindex, &ifmca->group, IFA_MULTICAST, ifmca->created_at,
                                    ifmca->updated_at, 0, 0, event, 0, -1, true);
        if (err >= 0) {
            rtnl_notify(skb, n, 0, RTNLGRP_IPV6_MCADDR, nullptr, GFP_KERNEL);
            return;
        }
        kfree_skb(skb);
    }
    // Marks the error on the listening sockets, so that they can tell they missed a change.
    rtnl_set_sk_err(n, RTNLGRP_IPV6_MCADDR, err);
}

// ---- joining and leaving at device level ----

namespace {

void mld_mca_work(work_item *work);

// users counts the joins, while refcount counts the pointers to the group: one for the list and
// one for a pending report timer. A group without users can therefore outlive its removal from the
// list until its timer has finished.
ifmcaddr6 *mca_alloc(inet6_dev *idev, const in6_addr *addr, unsigned int mode)
{
    auto *mc = static_cast<ifmcaddr6 *>(kzalloc(sizeof(ifmcaddr6), GFP_KERNEL));
    if (!mc)
        return nullptr;
    INIT_DELAYED_WORK(&mc->report_timer, mld_mca_work);
    mc->group = *addr;
    mc->idev = idev;
    mc->users = 1;
    mc->created_at = mc->updated_at = jiffies;
    refcount_set(&mc->refcount, 1);
    mc->filter_mode = int(mode);
    mc->mode_users[mode] = 1;
    if (mld_no_report(addr))
        mc->flags |= MAF_NOREPORT;
    return mc;
}

} // namespace

int __ipv6_dev_mc_inc(net_device *dev, const in6_addr *addr, unsigned int mode)
{
    inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -EINVAL;
    if (!idev->mld_inited) {
        in6_dev_put(idev);
        return -EINVAL;
    }
    mutex_lock(&idev->mld_lock);
    // Checked under the lock, so that no group is added to a device whose state is being torn
    // down.
    if (idev->dead) {
        mutex_unlock(&idev->mld_lock);
        in6_dev_put(idev);
        return -ENODEV;
    }
    // A further join just raises the counts. The call with no sources still matters, since an
    // exclude join can turn an include group around. The device reference taken above is given
    // back because the group already has its own.
    if (ifmcaddr6 *mc = mld_find_group(idev, addr)) {
        mc->users++;
        ip6_mc_add_src(idev, &mc->group, int(mode), 0, nullptr, 0);
        mutex_unlock(&idev->mld_lock);
        in6_dev_put(idev);
        return 0;
    }
    ifmcaddr6 *mc = mca_alloc(idev, addr, mode);
    if (!mc) {
        mutex_unlock(&idev->mld_lock);
        in6_dev_put(idev);
        return -ENOMEM;
    }
    // The group keeps the reference taken above.
    mc->next = idev->mc_groups;
    rcu_assign_pointer(idev->mc_groups, mc);
    // Runs before igmp6_group_added, so a leave still being announced is cancelled and its saved
    // sources are taken over before the join is reported.
    mld_del_delrec(idev, mc);
    igmp6_group_added(mc);
    inet6_ifmcaddr_notify(dev, mc, RTM_NEWMULTICAST);
    mutex_unlock(&idev->mld_lock);
    return 0;
}

int ipv6_dev_mc_inc(net_device *dev, const in6_addr *addr) { return __ipv6_dev_mc_inc(dev, addr, MCAST_EXCLUDE); }

// Gives up one join and removes the group with the last one. The filter counts are not lowered
// here, so a socket withdraws its filter first, as __ipv6_sock_mc_drop does. Returns -ENOENT when
// the group is not on the list.
int __ipv6_dev_mc_dec(inet6_dev *idev, const in6_addr *addr)
{
    mutex_lock(&idev->mld_lock);
    for (ifmcaddr6 **p = &idev->mc_groups; ifmcaddr6 *mc = *p; p = &mc->next) {
        if (!ipv6_addr_equal(&mc->group, addr))
            continue;
        if (--mc->users == 0) {
            rcu_assign_pointer(*p, mc->next);
            igmp6_group_dropped(mc);
            inet6_ifmcaddr_notify(idev->dev, mc, RTM_DELMULTICAST);
            // Comes after igmp6_group_dropped, as the leave record takes over the sources of an
            // include group. Clearing first would leave nothing to announce.
            ip6_mc_clear_src(mc);
            mutex_unlock(&idev->mld_lock);
            ma_put(mc);
            return 0;
        }
        mutex_unlock(&idev->mld_lock);
        return 0;
    }
    mutex_unlock(&idev->mld_lock);
    return -ENOENT;
}

int ipv6_dev_mc_dec(net_device *dev, const in6_addr *addr)
{
    inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    int err = idev->mld_inited ? __ipv6_dev_mc_dec(idev, addr) : -ENOENT;
    in6_dev_put(idev);
    return err;
}

bool ipv6_dev_mc_joined(inet6_dev *idev, const in6_addr *addr)
{
    // Follows the list by RCU, so the caller must be in a read-side section or keep the list from
    // changing.
    for (ifmcaddr6 *mc = rcu_dereference(idev->mc_groups); mc; mc = rcu_dereference(mc->next))
        if (ipv6_addr_equal(&mc->group, addr))
            return true;
    return false;
}

bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group, const in6_addr *src_addr)
{
    inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
    if (!idev || !group)
        return false;
    bool rv = false;
    rcu_read_lock();
    for (ifmcaddr6 *mc = rcu_dereference(idev->mc_groups); mc; mc = rcu_dereference(mc->next)) {
        if (!ipv6_addr_equal(&mc->group, group))
            continue;
        // Without a known source, being in the group is enough to accept.
        if (!src_addr || ipv6_addr_any(src_addr)) {
            rv = true;
            break;
        }
        mld_source *psf;
        for (psf = rcu_dereference(mc->sources); psf; psf = rcu_dereference(psf->next))
            if (ipv6_addr_equal(&psf->source, src_addr))
                break;
        // A listed source passes when an include member wants it or when at least one exclude
        // member does not block it: two exclude members and one block give 1 against 2, so it
        // passes. An unlisted source passes if there is an exclude member at all. The sockets
        // apply their own filters afterwards in inet6_mc_check.
        if (psf)
            rv = psf->mode_users[MCAST_INCLUDE] || psf->mode_users[MCAST_EXCLUDE] != mc->mode_users[MCAST_EXCLUDE];
        else
            rv = mc->mode_users[MCAST_EXCLUDE] != 0;
        break;
    }
    rcu_read_unlock();
    return rv;
}

// ---- work items ----

namespace {

void mld_mca_work(work_item *work)
{
    ifmcaddr6 *ma = container_of(to_delayed_work(work), ifmcaddr6, report_timer);
    inet6_dev *idev = ma->idev;
    mutex_lock(&idev->mld_lock);
    if (!idev->dead) {
        // The version is looked up when the timer fires, so a version 1 query heard since the
        // timer was set already counts.
        if (mld_in_v1_mode(idev))
            igmp6_send(&ma->group, idev->dev, ICMPV6_MGM_REPORT);
        else
            mld_send_report(idev, ma);
    }
    ma->flags &= ~MAF_TIMER_RUNNING;
    ma->flags |= MAF_LAST_REPORTER;
    mutex_unlock(&idev->mld_lock);
    // Drops the timer's reference, which may be the last one if the group was left while this item
    // was waiting for the lock.
    ma_put(ma);
}

void mld_gq_work(work_item *work)
{
    inet6_dev *idev = container_of(to_delayed_work(work), inet6_dev, mld_gq_work);
    mutex_lock(&idev->mld_lock);
    if (!idev->dead)
        mld_send_report(idev, nullptr);
    idev->mld_general_pending = 0;
    mutex_unlock(&idev->mld_lock);
    in6_dev_put(idev);
}

void mld_ifc_work(work_item *work)
{
    inet6_dev *idev = container_of(to_delayed_work(work), inet6_dev, mld_ifc_work);
    mutex_lock(&idev->mld_lock);
    if (!idev->dead) {
        mld_send_cr(idev);
        // Counts the run down. With a robustness of 2, mld_ifc_event sets 2; the first run sends
        // and leaves 1, so it queues another, and the second leaves 0 and stops. The requeue takes
        // its own device reference, so the one of this run is still dropped below.
        if (idev->mld_change_reports_left) {
            idev->mld_change_reports_left--;
            if (idev->mld_change_reports_left)
                mld_start_dev_work(idev, &idev->mld_ifc_work, unsolicited_report_interval(idev));
        }
    }
    mutex_unlock(&idev->mld_lock);
    in6_dev_put(idev);
}

void mld_dad_work(work_item *work)
{
    inet6_dev *idev = container_of(to_delayed_work(work), inet6_dev, mld_dad_work);
    mutex_lock(&idev->mld_lock);
    if (!idev->dead) {
        mld_send_initial_cr(idev);
        // ipv6_mc_dad_complete has sent the first initial report itself and counted it, so with a
        // robustness of 2 this item runs once.
        if (idev->mld_initial_reports_left) {
            idev->mld_initial_reports_left--;
            if (idev->mld_initial_reports_left)
                mld_start_dev_work(idev, &idev->mld_dad_work, unsolicited_report_interval(idev));
        }
    }
    mutex_unlock(&idev->mld_lock);
    in6_dev_put(idev);
}

void igmp6_group_queried(ifmcaddr6 *ma, unsigned long resptime)
{
    if (ipv6_addr_is_ll_all_nodes(&ma->group) || ipv6_multicast_scope(&ma->group) < IPV6_ADDR_SCOPE_LINKLOCAL)
        return;
    // The answer time is random within the querier's limit, but a report that is due sooner keeps
    // its earlier time, as this query may not delay the answer to a previous one.
    unsigned long delay = get_random_u32_below(u32(resptime ? resptime : 1));
    unsigned long left = mld_timer_left(ma);
    if (left != ~0ul && left < delay)
        delay = left;
    mld_group_start_timer(ma, delay);
}

// Marks the sources a group-and-source query names; false when nothing is to be answered.
bool mld_xmarksources(ifmcaddr6 *pmc, int nsrcs, const in6_addr *srcs)
{
    // The exclude-mode case. If the group blocks every source asked about, there is nothing to
    // answer. If the query names two sources and one is blocked, the count is 1 against 2 and an
    // answer is due. No source is marked, so the flag is cleared and the whole exclude list is
    // sent.
    int scount = 0;
    for (mld_source *psf = pmc->sources; psf; psf = psf->next) {
        if (scount == nsrcs)
            break;
        for (int i = 0; i < nsrcs; i++) {
            // Skip inactive filters.
            if (psf->mode_users[MCAST_INCLUDE] || pmc->mode_users[MCAST_EXCLUDE] != psf->mode_users[MCAST_EXCLUDE])
                break;
            if (ipv6_addr_equal(&srcs[i], &psf->source)) {
                scount++;
                break;
            }
        }
    }
    pmc->flags &= ~MAF_GSQUERY;
    return scount != nsrcs;
}

bool mld_marksources(ifmcaddr6 *pmc, int nsrcs, const in6_addr *srcs)
{
    // In include mode the sources that are both asked about and listed are marked, and only those
    // go into the answer. When none match, the flag is cleared and the query goes unanswered.
    if (pmc->filter_mode == MCAST_EXCLUDE)
        return mld_xmarksources(pmc, nsrcs, srcs);
    int scount = 0;
    for (mld_source *psf = pmc->sources; psf; psf = psf->next) {
        if (scount == nsrcs)
            break;
        for (int i = 0; i < nsrcs; i++) {
            if (ipv6_addr_equal(&srcs[i], &psf->source)) {
                psf->answer_query = 1;
                scount++;
                break;
            }
        }
    }
    if (!scount) {
        pmc->flags &= ~MAF_GSQUERY;
        return false;
    }
    pmc->flags |= MAF_GSQUERY;
    return true;
}

// Whether the packet carried a router-alert option with value 0.
bool mld_router_alert(const skbuff *skb)
{
    return (IP6CB(skb)->cb_flags & IP6SKB_ROUTERALERT) && IP6CB(skb)->ra_value == cpu_to_be16(0);
}

unsigned long mld_clamp_delay(unsigned long ms)
{
    unsigned long j = msecs_to_jiffies(static_cast<unsigned int>(ms));
    // A delay of 0 becomes 1 jiffy, so the result can serve as a random bound.
    return j ? j : 1;
}

// Whether n bytes from the transport header are in the linear part (made so when they are in
// the packet); the receive path may have pulled the data pointer past the header already.
bool mld_pull(skbuff *skb, unsigned int n)
{
    // With the data pointer 8 bytes past the transport header, asking for 24 bytes needs 16 more;
    // with zero or less there is nothing to pull. A pull can move the packet's head, so pointers
    // into the headers have to be fetched again after it.
    long need = long(skb_transport_header(skb) - skb->data) + long(n);
    return need <= 0 || pskb_may_pull(skb, unsigned(need));
}

// One query (mld_lock held).
void __mld_query_work(skbuff *skb)
{
    inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev || idev->dead)
        return;
    unsigned int toff = unsigned(skb_transport_header(skb) - skb_network_header(skb));
    // Works out the length of the message itself. A payload length of 32 with an 8-byte hop-by-hop
    // header gives 32 + 40 - 48 = 24, a version 1 query.
    unsigned int len = be16_to_cpu(ipv6_hdr(skb)->payload_len) + 40;
    if (len < toff || !mld_pull(skb, 16))
        return;
    len -= toff;
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    // A real query comes from a router on this link. A link-local source, a hop limit of 1 and the
    // router alert are all required, as a forwarded packet would not meet them.
    if (!(ipv6_addr_type(&ip6->saddr) & IPV6_ADDR_LINKLOCAL) || ip6->hop_limit != 1 || !mld_router_alert(skb))
        return;
    if (len < MLD_V1_QUERY_LEN || !mld_pull(skb, MLD_V1_QUERY_LEN))
        return;
    auto *mld = reinterpret_cast<mld_msg *>(skb_transport_header(skb));
    in6_addr group = mld->mld_mca;
    int group_type = ipv6_addr_type(&group);
    if (group_type != IPV6_ADDR_ANY && !(group_type & IPV6_ADDR_MULTICAST))
        return;

    unsigned long max_delay;
    bool sources_query = false;
    mld2_query *mlh2 = nullptr;
    // A longer query is also handled the version 1 way while the device is in that mode, because
    // an older router on the link would not understand version 2 answers.
    if (len == MLD_V1_QUERY_LEN || mld_in_v1_mode(idev)) {
        net *n = dev_net(idev->dev);
        int force = n->ipv6.devconf_all->force_mld_version;
        if (!force)
            force = idev->conf.force_mld_version;
        // A device forced to version 2 ignores version 1 queries altogether.
        if (force == 2)
            return;
        unsigned long d = be16_to_cpu(mld->mld_maxdelay);
        // In version 2 queries, values from 32768 up are coded with an exponent, so reading them
        // as plain milliseconds would be wrong; they are cut to the largest plain value.
        if (len != MLD_V1_QUERY_LEN && d > 32767)
            d = 32767;
        max_delay = mld_clamp_delay(d);
        // Only a true version 1 query extends the window. With the default intervals and a
        // robustness of 2 it lasts 2 * 125 + 10 = 260 seconds after the last such query.
        if (len == MLD_V1_QUERY_LEN)
            idev->mld_v1_until = jiffies + idev->mld_robustness * idev->mld_query_interval +
                                 idev->mld_query_response_interval;
        // Version 2 answers and change reports that are still waiting make no sense to a version 1
        // querier, so they are stopped and the records of left groups are dropped.
        mld_gq_stop_work(idev);
        mld_ifc_stop_work(idev);
        mld_clear_delrec(idev);
    } else if (len >= MLD_V2_QUERY_LEN) {
        if (!mld_pull(skb, MLD_V2_QUERY_LEN))
            return;
        mlh2 = reinterpret_cast<mld2_query *>(skb_transport_header(skb));
        max_delay = mld_clamp_delay(mldv2_mrc(mlh2));
        u8 qrv = mld2q_qrv(mlh2);
        // A query that carries 0 keeps the robustness in force.
        if (qrv)
            idev->mld_robustness = qrv;
        // The floor is the sysctl value or 2, whichever is lower. If a querier announces 1 while
        // the sysctl is 2, the device goes on with 2, so a single lost report does not hide a
        // change.
        int floor = READ_ONCE(sysctl_mld_qrv) < 2 ? READ_ONCE(sysctl_mld_qrv) : 2;
        if (idev->mld_robustness < floor) {
            if (!idev->mld_robustness)
                pr_warn_ratelimited("IPv6: MLD: robustness of %s is 0\n", idev->dev->name);
            pr_warn_ratelimited("IPv6: MLD: clamping QRV from %u to %u!\n", unsigned(idev->mld_robustness),
                                unsigned(floor));
            idev->mld_robustness = u8(floor);
        }
        idev->mld_query_interval = mldv2_qqi(mlh2) * HZ;
        idev->mld_query_response_interval = msecs_to_jiffies(static_cast<unsigned int>(mldv2_mrc(mlh2)));
        idev->mld_max_delay = max_delay;
        unsigned int nsrcs = be16_to_cpu(mlh2->mld2q_nsrcs);
        if (group_type == IPV6_ADDR_ANY) {
            // A general query with sources is malformed.
            if (nsrcs)
                return;
            // One timer for the device answers for all of its groups in shared reports, unlike
            // version 1, which needs one timer per group.
            mld_gq_start_work(idev);
            return;
        }
        if (nsrcs) {
            unsigned int srcs_len = nsrcs * sizeof(in6_addr);
            // The source count comes from the packet and is checked against the real length before
            // the list is read: 3 sources need 28 + 48 = 76 bytes.
            if (len < MLD_V2_QUERY_LEN + srcs_len || !mld_pull(skb, MLD_V2_QUERY_LEN + srcs_len))
                return;
            // Fetched again, because the pull for the sources may have moved the header.
            mlh2 = reinterpret_cast<mld2_query *>(skb_transport_header(skb));
            sources_query = true;
        }
    } else {
        return;
    }

    // Only version 1 general queries get this far, as the version 2 ones have returned above.
    if (group_type == IPV6_ADDR_ANY) {
        for (ifmcaddr6 *ma = idev->mc_groups; ma; ma = ma->next)
            igmp6_group_queried(ma, max_delay);
        return;
    }
    for (ifmcaddr6 *ma = idev->mc_groups; ma; ma = ma->next) {
        if (!ipv6_addr_equal(&group, &ma->group))
            continue;
        // With an answer already pending, a plain group query widens it to the full filter. A
        // source query leaves the flag alone: if it is set, the new marks join the earlier ones,
        // and if it is clear, the full answer stays.
        if (ma->flags & MAF_TIMER_RUNNING) {
            // A pending general answer covers a source-specific one.
            if (!sources_query)
                ma->flags &= ~MAF_GSQUERY;
        } else {
            if (sources_query)
                ma->flags |= MAF_GSQUERY;
            else
                ma->flags &= ~MAF_GSQUERY;
        }
        // mlh2 is null on the version 1 path, but sources_query is false there and the flag has
        // just been cleared, so the first half of the test keeps it from being read.
        if (!(ma->flags & MAF_GSQUERY) ||
            mld_marksources(ma, int(be16_to_cpu(mlh2->mld2q_nsrcs)), mlh2->mld2q_srcs))
            igmp6_group_queried(ma, max_delay);
        break;
    }
}

// One report from another listener (mld_lock held).
void __mld_report_work(skbuff *skb)
{
    inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev || idev->dead)
        return;
    // Our own looped-back reports, and packets not sent to a group, are not another listener's.
    if (skb->pkttype == PACKET_LOOPBACK)
        return;
    if (skb->pkttype != PACKET_MULTICAST && skb->pkttype != PACKET_BROADCAST)
        return;
    if (!mld_pull(skb, 8 + 16))
        return;
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    int addr_type = ipv6_addr_type(&ip6->saddr);
    // The unspecified source is accepted, since a host may report a group before it has a usable
    // link-local address.
    if (addr_type != IPV6_ADDR_ANY && !(addr_type & IPV6_ADDR_LINKLOCAL))
        return;
    auto *mld = reinterpret_cast<mld_msg *>(skb_transport_header(skb));
    for (ifmcaddr6 *ma = idev->mc_groups; ma; ma = ma->next) {
        if (ipv6_addr_equal(&ma->group, &mld->mld_mca)) {
            // One report per group is enough for a version 1 router, so the pending one is
            // dropped. The other host is now the last reporter, so this one will not send a done
            // message when it leaves.
            mld_group_stop_timer(ma);
            ma->flags &= ~(MAF_LAST_REPORTER | MAF_TIMER_RUNNING);
            break;
        }
    }
}

// Takes up to eight packets from a queue, handles them and requeues itself when it took eight.
void mld_rx_work(inet6_dev *idev, delayed_work *dw, skbuff_queue *q, spinlock_t *lock, void (*handle)(skbuff *))
{
    // The packets are moved to a private list under the spinlock, so the handlers can run under
    // the mutex and the receive path can go on adding packets meanwhile. Stopping after a full
    // batch lets other items of the ordered queue have their turn.
    skbuff_queue batch;
    __skb_queue_head_init(&batch);
    spin_lock_bh(lock);
    unsigned int cnt = 0;
    while (cnt < MLD_MAX_SKBS) {
        skbuff *skb = __skb_dequeue(q);
        if (!skb)
            break;
        __skb_queue_tail(&batch, skb);
        cnt++;
    }
    spin_unlock_bh(lock);
    mutex_lock(&idev->mld_lock);
    while (skbuff *skb = __skb_dequeue(&batch)) {
        handle(skb);
        consume_skb(skb);
    }
    mutex_unlock(&idev->mld_lock);
    if (cnt == MLD_MAX_SKBS && !idev->dead) {
        // The reference carries over to the requeued run.
        if (!queue_delayed_work(mld_wq, dw, 0))
            in6_dev_put(idev);
        return;
    }
    in6_dev_put(idev);
}

void mld_query_work(work_item *work)
{
    inet6_dev *idev = container_of(to_delayed_work(work), inet6_dev, mld_qwork);
    mld_rx_work(idev, &idev->mld_qwork, &idev->mld_rx->query_queue, &idev->mld_rx->query_lock, __mld_query_work);
}

void mld_report_work(work_item *work)
{
    inet6_dev *idev = container_of(to_delayed_work(work), inet6_dev, mld_report_work);
    mld_rx_work(idev, &idev->mld_report_work, &idev->mld_rx->report_queue, &idev->mld_rx->report_lock,
                __mld_report_work);
}

int mld_enqueue(skbuff *skb, bool query)
{
    // Takes over the packet, also when it is dropped because the device has no usable listening
    // state or the queue is full; the result is 0 in each case. This side just queues, as the
    // handling takes a mutex.
    inet6_dev *idev = skb->dev ? __in6_dev_get(skb->dev) : nullptr;
    if (!idev || idev->dead || !idev->mld_inited || !idev->mld_rx) {
        kfree_skb(skb);
        return 0;
    }
    skbuff_queue *q = query ? &idev->mld_rx->query_queue : &idev->mld_rx->report_queue;
    spinlock_t *lock = query ? &idev->mld_rx->query_lock : &idev->mld_rx->report_lock;
    delayed_work *dw = query ? &idev->mld_qwork : &idev->mld_report_work;
    spin_lock_bh(lock);
    // The limit keeps a flood of messages from using up memory; what comes above it is dropped.
    if (skb_queue_len(q) >= MLD_MAX_QUEUE) {
        spin_unlock_bh(lock);
        kfree_skb(skb);
        return 0;
    }
    __skb_queue_tail(q, skb);
    // A reference is taken only when the item was not yet queued. Holding the spinlock here
    // matters: the item needs the same lock before it can finish and drop that reference.
    if (queue_delayed_work(mld_wq, dw, 0))
        in6_dev_hold(idev);
    spin_unlock_bh(lock);
    return 0;
}

} // namespace

int igmp6_event_query(skbuff *skb) { return mld_enqueue(skb, true); }
int igmp6_event_report(skbuff *skb) { return mld_enqueue(skb, false); }

// ---- device hooks ----

void ipv6_mc_init_dev(inet6_dev *idev)
{
    idev->mc_groups = nullptr;
    idev->mc_deleted = nullptr;
    mutex_init(&idev->mld_lock);
    INIT_DELAYED_WORK(&idev->mld_gq_work, mld_gq_work);
    INIT_DELAYED_WORK(&idev->mld_ifc_work, mld_ifc_work);
    INIT_DELAYED_WORK(&idev->mld_dad_work, mld_dad_work);
    INIT_DELAYED_WORK(&idev->mld_qwork, mld_query_work);
    INIT_DELAYED_WORK(&idev->mld_report_work, mld_report_work);
    idev->mld_rx = static_cast<mld_rx_queues *>(kzalloc(sizeof(mld_rx_queues), GFP_KERNEL));
    // Without memory for the queues the device still works for joining and reporting; mld_enqueue
    // then drops what is received.
    if (idev->mld_rx) {
        skb_queue_head_init(&idev->mld_rx->query_queue);
        skb_queue_head_init(&idev->mld_rx->report_queue);
        spin_lock_init(&idev->mld_rx->query_lock);
        spin_lock_init(&idev->mld_rx->report_lock);
    }
    idev->mld_robustness = mld_qrv_default();
    idev->mld_general_pending = 0;
    idev->mld_change_reports_left = 0;
    idev->mld_initial_reports_left = 0;
    idev->mld_v1_until = 0;
    idev->mld_query_interval = MLD_QI_DEFAULT;
    idev->mld_query_response_interval = MLD_QRI_DEFAULT;
    // Has to follow the clearing of mld_v1_until, because the interval depends on the version in
    // use.
    idev->mld_max_delay = unsolicited_report_interval(idev);
    // Set last, as the other entry points take this flag to mean that the lock, the work items and
    // the lists are ready.
    idev->mld_inited = true;
}

void ipv6_mc_up(inet6_dev *idev)
{
    if (!idev->mld_inited)
        return;
    mutex_lock(&idev->mld_lock);
    // What an earlier querier announced is forgotten, since the device may now be on another link.
    idev->mld_robustness = mld_qrv_default();
    idev->mld_query_interval = MLD_QI_DEFAULT;
    idev->mld_query_response_interval = MLD_QRI_DEFAULT;
    idev->mld_v1_until = 0;
    idev->mld_max_delay = unsolicited_report_interval(idev);
    for (ifmcaddr6 *mc = idev->mc_groups; mc; mc = mc->next) {
        // Takes back the leave that ipv6_mc_down recorded for a group that is still joined, before
        // igmp6_group_added loads its link-layer address and reports it again.
        mld_del_delrec(idev, mc);
        igmp6_group_added(mc);
    }
    mutex_unlock(&idev->mld_lock);
}

void ipv6_mc_down(inet6_dev *idev)
{
    if (!idev->mld_inited)
        return;
    mutex_lock(&idev->mld_lock);
    // The groups stay on the list with their users, so ipv6_mc_up can bring them back.
    for (ifmcaddr6 *mc = idev->mc_groups; mc; mc = mc->next)
        igmp6_group_dropped(mc);
    mutex_unlock(&idev->mld_lock);
    // The receive items are waited for (they take the lock themselves).
    if (cancel_delayed_work_sync(&idev->mld_qwork))
        in6_dev_put(idev);
    // A cancelled item will not run, so its device reference is given back here. The lock must be
    // free during the wait, as the running item needs it to finish.
    if (cancel_delayed_work_sync(&idev->mld_report_work))
        in6_dev_put(idev);
    // The timers are stopped after the receive items, because a query still being handled could
    // start them again.
    mutex_lock(&idev->mld_lock);
    mld_ifc_stop_work(idev);
    mld_gq_stop_work(idev);
    idev->mld_initial_reports_left = 0;
    mld_stop_dev_work(idev, &idev->mld_dad_work);
    mutex_unlock(&idev->mld_lock);
}

void ipv6_mc_unmap(inet6_dev *idev)
{
    // Like ipv6_mc_down this takes the groups off the device, but received packets and pending
    // work go on. ipv6_mc_remap undoes it.
    if (!idev->mld_inited)
        return;
    mutex_lock(&idev->mld_lock);
    for (ifmcaddr6 *mc = idev->mc_groups; mc; mc = mc->next)
        igmp6_group_dropped(mc);
    mutex_unlock(&idev->mld_lock);
}

void ipv6_mc_remap(inet6_dev *idev) { ipv6_mc_up(idev); }

void ipv6_mc_destroy_dev(inet6_dev *idev)
{
    if (!idev->mld_inited)
        return;
    ipv6_mc_down(idev);
    mutex_lock(&idev->mld_lock);
    // ipv6_mc_down may just have added leave records for the groups; each holds a device
    // reference, so they are freed here and not left to a work item.
    mld_clear_delrec(idev);
    mutex_unlock(&idev->mld_lock);
    if (idev->mld_rx) {
        skb_queue_purge(&idev->mld_rx->query_queue);
        skb_queue_purge(&idev->mld_rx->report_queue);
    }
    __ipv6_dev_mc_dec(idev, &all_nodes);
    if (idev->conf.forwarding)
        __ipv6_dev_mc_dec(idev, &all_routers);
    mutex_lock(&idev->mld_lock);
    // Removes groups that still have users, without a leave or a notification. Each timer is
    // stopped before the list's reference is dropped, so that no pending report keeps the group
    // alive.
    while (ifmcaddr6 *mc = idev->mc_groups) {
        rcu_assign_pointer(idev->mc_groups, mc->next);
        mld_group_stop_timer(mc);
        ip6_mc_clear_src(mc);
        ma_put(mc);
    }
    mutex_unlock(&idev->mld_lock);
    // The queues can go now, as ipv6_mc_down has waited for the items that read them.
    kfree(idev->mld_rx);
    idev->mld_rx = nullptr;
}

void ipv6_mc_dad_complete(inet6_dev *idev)
{
    if (!idev->mld_inited)
        return;
    mutex_lock(&idev->mld_lock);
    // Once the link-local address is usable the groups are reported again, since earlier reports
    // may have gone out from the unspecified address. The first report is sent at once and
    // mld_dad_work sends the others.
    idev->mld_initial_reports_left = idev->mld_robustness;
    if (idev->mld_initial_reports_left) {
        mld_send_initial_cr(idev);
        idev->mld_initial_reports_left--;
        if (idev->mld_initial_reports_left)
            mld_start_dev_work(idev, &idev->mld_dad_work, unsolicited_report_interval(idev));
    }
    mutex_unlock(&idev->mld_lock);
}

// ---- the packet validator ----

int ipv6_mc_check_mld(skbuff *skb)
{
    // Returns 0 for a well-formed listener message, -ENOMSG for a packet that is not ICMPv6 behind
    // a hop-by-hop header, -ENODATA for another or too short ICMPv6 message, -EINVAL for a
    // malformed packet and -ENOMEM when the checksum buffer cannot be had. The network offset is
    // added throughout, as the packet need not start at its IPv6 header.
    unsigned int noff = unsigned(skb_network_offset(skb));
    if (!pskb_may_pull(skb, noff + sizeof(ipv6hdr)))
        return -EINVAL;
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    if (ipv6_hdr_version(ip6) != 6)
        return -EINVAL;
    unsigned int plen = be16_to_cpu(ip6->payload_len);
    if (!plen || skb->len < noff + sizeof(ipv6hdr) + plen)
        return -EINVAL;
    if (ip6->nexthdr != NEXTHDR_HOP)
        return -ENOMSG;
    // Walk the extension headers to the upper-layer one.
    u8 nexthdr = ip6->nexthdr;
    unsigned int off = noff + sizeof(ipv6hdr);
    unsigned int end = noff + sizeof(ipv6hdr) + plen;
    while (nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_DEST) {
        u8 h[2];
        if (off + 2 > end || skb_copy_bits(skb, int(off), h, 2) < 0)
            return -EINVAL;
        nexthdr = h[0];
        // The length byte counts units of 8 bytes beyond the first: 0 stands for 8 bytes, 1 for
        // 16. The step may pass the end of the packet, which is caught by the loop's own check or
        // right after it.
        off += (unsigned(h[1]) + 1) * 8;
    }
    if (nexthdr != IPPROTO_ICMPV6)
        return -ENOMSG;
    if (off > end)
        return -EINVAL;
    unsigned int tlen = end - off; // the transport length
    if (tlen < 4 || !pskb_may_pull(skb, off + 4))
        return -EINVAL;
    // Set for the caller as well, who finds the message through it.
    skb_set_transport_header(skb, int(off));
    ip6 = ipv6_hdr(skb);
    {
        // The checksum over the transport length.
        u8 *buf = static_cast<u8 *>(kmalloc(tlen, GFP_ATOMIC));
        if (!buf)
            return -ENOMEM;
        if (skb_copy_bits(skb, int(off), buf, int(tlen)) < 0) {
            kfree(buf);
            return -EINVAL;
        }
        // The sum covers the checksum field too, so a correct message gives 0. It is taken over a
        // copy, as the packet may lie in several fragments.
        sum16 c = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, tlen, IPPROTO_ICMPV6, csum_partial(buf, int(tlen), 0));
        kfree(buf);
        if (c)
            return -EINVAL;
    }
    if (tlen < sizeof(mld_msg) || !pskb_may_pull(skb, off + sizeof(mld_msg)))
        return -ENODATA;
    ip6 = ipv6_hdr(skb);
    auto *mld = reinterpret_cast<const mld_msg *>(skb_transport_header(skb));
    switch (mld->mld_type) {
    case ICMPV6_MGM_REPORT:
    case ICMPV6_MGM_REDUCTION:
        return 0;
    case ICMPV6_MLD2_REPORT:
        return 0; // the 8-byte header is within the 24 bytes checked above
    case ICMPV6_MGM_QUERY:
        if (!(ipv6_addr_type(&ip6->saddr) & IPV6_ADDR_LINKLOCAL))
            return -EINVAL;
        // Accepts exactly 24 bytes or at least 28, the same split that __mld_query_work uses.
        if (tlen != MLD_V1_QUERY_LEN && (tlen < MLD_V2_QUERY_LEN || !pskb_may_pull(skb, off + MLD_V2_QUERY_LEN)))
            return -EINVAL;
        ip6 = ipv6_hdr(skb);
        mld = reinterpret_cast<const mld_msg *>(skb_transport_header(skb));
        // A general query has to be sent to all nodes; one aimed at another address would draw
        // answers from just some of the listeners.
        if (ipv6_addr_any(&mld->mld_mca) && !ipv6_addr_is_ll_all_nodes(&ip6->daddr))
            return -EINVAL;
        return 0;
    default:
        return -ENODATA;
    }
}

// ---- socket memberships ----

namespace {

ipv6_mc_socklist *&sk_mc_list(const sock *sk)
{
    // Returns a reference to the head pointer, so callers can assign to it as well as read it.
    return *reinterpret_cast<ipv6_mc_socklist **>(&inet6_sk(sk)->ipv6_mc_list);
}

void ip6_sf_list_free_rcu(rcu_head *h) { kfree(container_of(h, ip6_sf_socklist, rcu)); }
void ip6_mc_socklist_free_rcu(rcu_head *h) { kfree(container_of(h, ipv6_mc_socklist, rcu)); }

void sk_uncharge_free_sflist(sock *sk, ip6_sf_socklist *psl)
{
    // The charge is taken back at once, although the memory waits for readers in inet6_mc_check.
    // It is based on sl_max, the size that was allocated, not on the number of sources in use.
    atomic_sub(int(IP6_SFLSIZE(psl->sl_max)), &sk->sk_omem_alloc);
    call_rcu(&psl->rcu, ip6_sf_list_free_rcu);
}

// Removes a membership's filter from the device (idev may be null).
void ip6_mc_leave_src(sock *sk, ipv6_mc_socklist *iml, inet6_dev *idev)
{
    ip6_sf_socklist *psl = iml->sflist;
    // With no device left there is no merged filter to correct, and just the socket's own list is
    // released.
    if (idev)
        mutex_lock(&idev->mld_lock);
    if (!psl) {
        if (idev)
            ip6_mc_del_src(idev, &iml->addr, int(iml->sfmode), 0, nullptr, 0);
    } else {
        if (idev)
            ip6_mc_del_src(idev, &iml->addr, int(iml->sfmode), int(psl->sl_count), psl->sl_addr, 0);
        rcu_assign_pointer(iml->sflist, nullptr);
        sk_uncharge_free_sflist(sk, psl);
    }
    if (idev)
        mutex_unlock(&idev->mld_lock);
}

void __ipv6_sock_mc_drop(sock *sk, ipv6_mc_socklist *mc_lst)
{
    net *n = sock_net(sk);
    net_device *dev = dev_get_by_index(n, mc_lst->ifindex);
    inet6_dev *idev = dev ? in6_dev_get(dev) : nullptr;
    if (idev && !idev->mld_inited) {
        in6_dev_put(idev);
        idev = nullptr;
    }
    // The filter has to go before the join itself. If this was the last user, the device-level
    // leave removes the group, and the sources could then no longer be taken out and announced.
    ip6_mc_leave_src(sk, mc_lst, idev);
    if (idev) {
        __ipv6_dev_mc_dec(idev, &mc_lst->addr);
        in6_dev_put(idev);
    }
    if (dev)
        netdev_put(dev);
    // Matches the charge made by sock_kmalloc at the join; the memory itself is freed after a
    // grace period.
    atomic_sub(int(sizeof(*mc_lst)), &sk->sk_omem_alloc);
    call_rcu(&mc_lst->rcu, ip6_mc_socklist_free_rcu);
}

// The membership for group with exactly ifindex (any index when ifindex is 0 and any is set).
ipv6_mc_socklist *sk_find_membership(const sock *sk, const in6_addr *group, int ifindex, bool any)
{
    for (ipv6_mc_socklist *p = sk_mc_list(sk); p; p = p->next)
        if (ipv6_addr_equal(&p->addr, group) && (p->ifindex == ifindex || (any && !ifindex)))
            return p;
    return nullptr;
}

int __ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *addr, unsigned int mode)
{
    net *n = sock_net(sk);
    if (!ipv6_addr_is_multicast(addr))
        return -EINVAL;
    // With interface index 0 a membership of the same group on another device also counts as a
    // duplicate.
    if (sk_find_membership(sk, addr, ifindex, true))
        return -EADDRINUSE;
    auto *mc_lst = static_cast<ipv6_mc_socklist *>(sock_kmalloc(sk, sizeof(ipv6_mc_socklist), GFP_KERNEL));
    if (!mc_lst)
        return -ENOMEM;
    mc_lst->next = nullptr;
    mc_lst->addr = *addr;
    net_device *dev = ip6_mc_find_dev(n, addr, ifindex);
    if (!dev) {
        sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
        return -ENODEV;
    }
    // Stores the index of the device that was found, not the one asked for, so that a later leave
    // reaches the same device even if the routes have changed.
    mc_lst->ifindex = dev->ifindex;
    mc_lst->sfmode = mode;
    mc_lst->sflist = nullptr;
    // The device join comes before the entry is linked, so a failure needs no unlinking and
    // readers do not see a half-made membership.
    int err = __ipv6_dev_mc_inc(dev, addr, mode);
    netdev_put(dev);
    if (err) {
        sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
        return err;
    }
    mc_lst->next = sk_mc_list(sk);
    rcu_assign_pointer(sk_mc_list(sk), mc_lst);
    return 0;
}

} // namespace

net_device *ip6_mc_find_dev(net *n, const in6_addr *group, int ifindex)
{
    // Returns the device with a reference that the caller must drop, or null. Without an index,
    // the route to the group picks the device.
    if (ifindex)
        return dev_get_by_index(n, ifindex);
    flowi6 fl6 = {};
    fl6.daddr = *group;
    fl6.flowi6_flags = FLOWI_FLAG_ANYSRC;
    dst_entry *dst = ip6_route_output(n, nullptr, &fl6);
    net_device *dev = nullptr;
    if (!dst->error && dst->dev) {
        dev = dst->dev;
        dev_hold(dev);
    }
    dst_release(dst);
    return dev;
}

int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *addr)
{
    return __ipv6_sock_mc_join(sk, ifindex, addr, MCAST_EXCLUDE);
}

int ipv6_sock_mc_join_ssm(sock *sk, int ifindex, const in6_addr *addr, unsigned int mode)
{
    return __ipv6_sock_mc_join(sk, ifindex, addr, mode);
}

int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *addr)
{
    if (!ipv6_addr_is_multicast(addr))
        return -EINVAL;
    for (ipv6_mc_socklist **lnk = &sk_mc_list(sk); ipv6_mc_socklist *mc_lst = *lnk; lnk = &mc_lst->next) {
        // With index 0 the first membership of the group is left, whatever its device.
        if ((ifindex == 0 || mc_lst->ifindex == ifindex) && ipv6_addr_equal(&mc_lst->addr, addr)) {
            *lnk = mc_lst->next;
            __ipv6_sock_mc_drop(sk, mc_lst);
            return 0;
        }
    }
    return -EADDRNOTAVAIL;
}

void __ipv6_sock_mc_close(sock *sk)
{
    while (ipv6_mc_socklist *mc_lst = sk_mc_list(sk)) {
        // Unlinked before the drop, so the loop always goes on from a valid head. The caller holds
        // the socket lock.
        sk_mc_list(sk) = mc_lst->next;
        __ipv6_sock_mc_drop(sk, mc_lst);
    }
}

void ipv6_sock_mc_close(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    // Sockets without memberships are spared the lock.
    if (!np || !np->ipv6_mc_list)
        return;
    lock_sock(sk);
    __ipv6_sock_mc_close(sk);
    release_sock(sk);
}

int ip6_mc_source(int add, int omode, sock *sk, const ip6_mc_source_req *pgsr)
{
    net *n = sock_net(sk);
    const in6_addr *source = &pgsr->source, *group = &pgsr->group;
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    net_device *dev = ip6_mc_find_dev(n, group, pgsr->ifindex);
    if (!dev)
        return -ENODEV;
    inet6_dev *idev = in6_dev_get(dev);
    netdev_put(dev);
    if (!idev)
        return -ENODEV;
    if (!idev->mld_inited) {
        in6_dev_put(idev);
        return -ENODEV;
    }
    int err = 0;
    // The drop has to wait until the device lock is released, because ipv6_sock_mc_drop takes that
    // lock itself.
    bool leave = false;
    mutex_lock(&idev->mld_lock);
    if (idev->dead) {
        err = -ENODEV;
        goto done;
    }
    {
        ipv6_mc_socklist *pmc = nullptr;
        for (ipv6_mc_socklist *p = sk_mc_list(sk); p; p = p->next) {
            if (pgsr->ifindex && p->ifindex != idev->dev->ifindex)
                continue;
            if (ipv6_addr_equal(&p->addr, group)) {
                pmc = p;
                break;
            }
        }
        if (!pmc) { // a join must come first
            err = -EINVAL;
            goto done;
        }
        // Once sources are listed, a request of the other mode is refused; the list would mean the
        // opposite.
        if (pmc->sflist) {
            if (pmc->sfmode != unsigned(omode)) {
                err = -EINVAL;
                goto done;
            }
        } else if (pmc->sfmode != unsigned(omode)) {
            // The empty filter changes mode.
            ip6_mc_add_src(idev, group, omode, 0, nullptr, 0);
            // Follows the add, so the group has a member in one of the modes throughout and does
            // not pass through a state without listeners.
            ip6_mc_del_src(idev, group, int(pmc->sfmode), 0, nullptr, 0);
            pmc->sfmode = unsigned(omode);
        }
        ip6_sf_socklist *psl = pmc->sflist;
        if (!add) {
            if (!psl) {
                err = -EADDRNOTAVAIL;
                goto done;
            }
            unsigned int i;
            for (i = 0; i < psl->sl_count; i++)
                if (ipv6_addr_equal(&psl->sl_addr[i], source))
                    break;
            if (i == psl->sl_count) {
                err = -EADDRNOTAVAIL;
                goto done;
            }
            // The last include source leaves the group.
            if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
                leave = true;
                goto done;
            }
            // The last argument is 1 because the membership stays and just one of its sources
            // goes.
            ip6_mc_del_src(idev, group, omode, 1, source, 1);
            for (unsigned int j = i + 1; j < psl->sl_count; j++)
                psl->sl_addr[j - 1] = psl->sl_addr[j];
            psl->sl_count--;
            goto done;
        }
        if (psl && psl->sl_count >= unsigned(READ_ONCE(sysctl_mld_max_msf))) {
            err = -ENOBUFS;
            goto done;
        }
        if (!psl || psl->sl_count == psl->sl_max) {
            // The list grows by a fixed block into a new allocation. The old one may still be read
            // under RCU, so it is copied and freed later.
            unsigned int count = IP6_SFBLOCK + (psl ? psl->sl_max : 0);
            auto *newpsl = static_cast<ip6_sf_socklist *>(sock_kmalloc(sk, IP6_SFLSIZE(count), GFP_KERNEL));
            if (!newpsl) {
                err = -ENOBUFS;
                goto done;
            }
            newpsl->sl_max = count;
            // A list is replaced only when it is full, so its old capacity equals the number of
            // sources in it; for a first list this gives 0.
            newpsl->sl_count = count - IP6_SFBLOCK;
            if (psl) {
                for (unsigned int i = 0; i < psl->sl_count; i++)
                    newpsl->sl_addr[i] = psl->sl_addr[i];
                sk_uncharge_free_sflist(sk, psl);
            }
            psl = newpsl;
            rcu_assign_pointer(pmc->sflist, psl);
        }
        // A source that is already listed is refused; otherwise one member would count twice for
        // it in the group's filter.
        for (unsigned int i = 0; i < psl->sl_count; i++) {
            if (ipv6_addr_equal(&psl->sl_addr[i], source)) {
                err = -EADDRNOTAVAIL;
                goto done;
            }
        }
        psl->sl_addr[psl->sl_count++] = *source;
        ip6_mc_add_src(idev, group, omode, 1, source, 1);
    }
done:
    mutex_unlock(&idev->mld_lock);
    in6_dev_put(idev);
    if (leave)
        err = ipv6_sock_mc_drop(sk, pgsr->ifindex, group);
    return err;
}

int ip6_mc_msfilter(sock *sk, const ip6_mc_filter_req *gsf, const sockaddr_storage *list)
{
    net *n = sock_net(sk);
    const in6_addr *group = &gsf->group;
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    if (gsf->fmode != MCAST_INCLUDE && gsf->fmode != MCAST_EXCLUDE)
        return -EINVAL;
    net_device *dev = ip6_mc_find_dev(n, group, gsf->ifindex);
    if (!dev)
        return -ENODEV;
    inet6_dev *idev = in6_dev_get(dev);
    netdev_put(dev);
    if (!idev)
        return -ENODEV;
    if (!idev->mld_inited) {
        in6_dev_put(idev);
        return -ENODEV;
    }
    // An include filter without sources accepts nothing, which is the same as leaving the group.
    // This is settled before the lock is taken, as the drop takes it too.
    if (gsf->fmode == MCAST_INCLUDE && gsf->numsrc == 0) {
        in6_dev_put(idev);
        return ipv6_sock_mc_drop(sk, gsf->ifindex, group);
    }
    int err = 0;
    mutex_lock(&idev->mld_lock);
    if (idev->dead) {
        err = -ENODEV;
        goto done;
    }
    {
        ipv6_mc_socklist *pmc;
        for (pmc = sk_mc_list(sk); pmc; pmc = pmc->next) {
            if (pmc->ifindex != gsf->ifindex)
                continue;
            if (ipv6_addr_equal(&pmc->addr, group))
                break;
        }
        if (!pmc) {
            err = -EINVAL;
            goto done;
        }
        ip6_sf_socklist *newpsl = nullptr;
        if (gsf->numsrc) {
            newpsl = static_cast<ip6_sf_socklist *>(sock_kmalloc(sk, IP6_SFLSIZE(gsf->numsrc), GFP_KERNEL));
            if (!newpsl) {
                err = -ENOBUFS;
                goto done;
            }
            newpsl->sl_max = newpsl->sl_count = gsf->numsrc;
            // The entries are 128 bytes apart and hold the address at byte 8, so entry 2 has its
            // address at byte 264.
            const u8 *p = reinterpret_cast<const u8 *>(list);
            for (unsigned int i = 0; i < newpsl->sl_count; i++)
                memcpy(&newpsl->sl_addr[i], p + i * 128 + 8, sizeof(in6_addr));
            // The new filter goes in before the old one comes out. If it fails the old filter
            // stays in force, and a source found in both keeps at least one user, so it is not
            // withdrawn and announced again.
            err = ip6_mc_add_src(idev, group, int(gsf->fmode), int(newpsl->sl_count), newpsl->sl_addr, 0);
            if (err) {
                sock_kfree_s(sk, newpsl, IP6_SFLSIZE(newpsl->sl_max));
                goto done;
            }
        } else {
            ip6_mc_add_src(idev, group, int(gsf->fmode), 0, nullptr, 0);
        }
        ip6_sf_socklist *psl = pmc->sflist;
        if (psl) {
            // Takes out the whole old share, with the mode the socket had until now; sfmode is
            // therefore overwritten after this.
            ip6_mc_del_src(idev, group, int(pmc->sfmode), int(psl->sl_count), psl->sl_addr, 0);
            sk_uncharge_free_sflist(sk, psl);
        } else {
            ip6_mc_del_src(idev, group, int(pmc->sfmode), 0, nullptr, 0);
        }
        rcu_assign_pointer(pmc->sflist, newpsl);
        pmc->sfmode = gsf->fmode;
    }
done:
    mutex_unlock(&idev->mld_lock);
    in6_dev_put(idev);
    return err;
}

int ip6_mc_msfget(sock *sk, ip6_mc_filter_req *gsf, void *optval, size_t offset)
{
    const in6_addr *group = &gsf->group;
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    ipv6_mc_socklist *pmc;
    for (pmc = sk_mc_list(sk); pmc; pmc = pmc->next) {
        if (pmc->ifindex != gsf->ifindex)
            continue;
        if (ipv6_addr_equal(group, &pmc->addr))
            break;
    }
    if (!pmc)
        return -EADDRNOTAVAIL;
    gsf->fmode = pmc->sfmode;
    ip6_sf_socklist *psl = pmc->sflist;
    unsigned int count = psl ? psl->sl_count : 0;
    // On entry numsrc is the caller's room, on return the full number of sources. With 5 sources
    // and room for 3, three are copied and 5 is reported, so the caller can see that the list was
    // cut.
    unsigned int copycount = count < gsf->numsrc ? count : gsf->numsrc;
    gsf->numsrc = count;
    for (unsigned int i = 0; i < copycount; i++) {
        // Zeroed first, so no stale stack bytes reach user space. The layout is the one that
        // ip6_mc_msfilter reads.
        u8 ss[128] = {};
        ss[0] = u8(AF_INET6 & 0xff);
        ss[1] = u8(AF_INET6 >> 8);
        memcpy(ss + 8, &psl->sl_addr[i], sizeof(in6_addr));
        if (copy_to_user(static_cast<u8 *>(optval) + offset + i * 128, ss, sizeof(ss)))
            return -EFAULT;
    }
    return 0;
}

bool inet6_mc_check(const sock *sk, const in6_addr *mc_addr, const in6_addr *src_addr)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (!np)
        return true;
    bool rv = true;
    rcu_read_lock();
    ipv6_mc_socklist *mc;
    for (mc = rcu_dereference(sk_mc_list(sk)); mc; mc = rcu_dereference(mc->next))
        if (ipv6_addr_equal(&mc->addr, mc_addr))
            break;
    if (!mc) {
        rcu_read_unlock();
        // A socket that did not join the group itself goes by its own flag, which decides whether
        // it gets groups joined by others.
        return inet_test_bit(inet_sk(sk), INET_FLAGS_MC6_ALL);
    }
    ip6_sf_socklist *psl = rcu_dereference(mc->sflist);
    if (!psl) {
        // Without a list, exclude mode accepts every source and include mode none.
        rv = mc->sfmode == MCAST_EXCLUDE;
    } else {
        unsigned int i;
        for (i = 0; i < psl->sl_count; i++)
            if (ipv6_addr_equal(&psl->sl_addr[i], src_addr))
                break;
        // Here i equals the count when the source is not listed, so include mode refuses unlisted
        // sources and exclude mode refuses listed ones.
        if (mc->sfmode == MCAST_INCLUDE && i >= psl->sl_count)
            rv = false;
        if (mc->sfmode == MCAST_EXCLUDE && i < psl->sl_count)
            rv = false;
    }
    rcu_read_unlock();
    return rv;
}

// ---- /proc/net/igmp6 and /proc/net/mcfilter6 ----

namespace {

// The place of a reader in the group listing. It holds plain pointers without references, which is
// enough because the RCU read lock is held from start to stop.
struct igmp6_iter_state {
    net_device *dev;
    inet6_dev *idev;
    ifmcaddr6 *im;
};

net *igmp6_seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }
igmp6_iter_state *igmp6_state(seq_file *seq) { return static_cast<igmp6_iter_state *>(seq->private_); }

net_device *igmp6_next_dev(net *n, net_device *dev)
{
    list_head *head = &n->devices->dev_base_head;
    // A null device starts at the head of the list, and reaching the head again ends the walk.
    list_head *pos = dev ? rcu_dereference(dev->dev_list.next) : rcu_dereference(head->next);
    if (pos == head)
        return nullptr;
    return container_of(pos, net_device, dev_list);
}

ifmcaddr6 *igmp6_mc_from_dev(seq_file *seq, net_device *dev)
{
    igmp6_iter_state *st = igmp6_state(seq);
    for (; dev; dev = igmp6_next_dev(igmp6_seq_net(seq), dev)) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        // Devices without groups are passed over, so the state always points to a real group or is
        // cleared at the end.
        if (ifmcaddr6 *im = rcu_dereference(idev->mc_groups)) {
            st->dev = dev;
            st->idev = idev;
            st->im = im;
            return im;
        }
    }
    st->dev = nullptr;
    st->idev = nullptr;
    st->im = nullptr;
    return nullptr;
}

ifmcaddr6 *igmp6_mc_next(seq_file *seq, ifmcaddr6 *im)
{
    igmp6_iter_state *st = igmp6_state(seq);
    if (ifmcaddr6 *nx = rcu_dereference(im->next)) {
        st->im = nx;
        return nx;
    }
    return igmp6_mc_from_dev(seq, igmp6_next_dev(igmp6_seq_net(seq), st->dev));
}

void *igmp6_mc_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    ifmcaddr6 *im = igmp6_mc_from_dev(seq, igmp6_next_dev(igmp6_seq_net(seq), nullptr));
    // Each read starts over and counts forward to the position, so groups that come or go between
    // two reads can shift the listing.
    for (loff_t p = *pos; im && p > 0; p--)
        im = igmp6_mc_next(seq, im);
    return im;
}

void *igmp6_mc_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return igmp6_mc_next(seq, static_cast<ifmcaddr6 *>(v));
}

void igmp6_mc_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int igmp6_mc_seq_show(seq_file *seq, void *v)
{
    auto *im = static_cast<ifmcaddr6 *>(v);
    igmp6_iter_state *st = igmp6_state(seq);
    long left = 0;
    if (im->flags & MAF_TIMER_RUNNING) {
        // The time left is shown in clock ticks; a timer that is overdue shows 0.
        long d = long(im->report_timer.timer.expires - jiffies);
        left = d < 0 ? 0 : long(jiffies_to_clock_t(static_cast<unsigned long>(d)));
    }
    seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", st->dev->ifindex, st->dev->name, &im->group, im->users,
               unsigned(im->flags), left);
    return 0;
}

constexpr seq_operations igmp6_mc_seq_ops = {
    .start = igmp6_mc_seq_start,
    .stop = igmp6_mc_seq_stop,
    .next = igmp6_mc_seq_next,
    .show = igmp6_mc_seq_show,
};

// The place in the source listing. The show function prints the group and device from here, since
// a source has no pointer back to its group.
struct igmp6_mcf_state {
    net_device *dev;
    inet6_dev *idev;
    ifmcaddr6 *im;
    mld_source *psf;
};

igmp6_mcf_state *mcf_state(seq_file *seq) { return static_cast<igmp6_mcf_state *>(seq->private_); }

// The first source from group im (or the first group of dev) on, state filled.
mld_source *mcf_from(seq_file *seq, net_device *dev, ifmcaddr6 *im)
{
    igmp6_mcf_state *st = mcf_state(seq);
    net *n = igmp6_seq_net(seq);
    for (; dev; dev = igmp6_next_dev(n, dev), im = nullptr) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        // A given group is used for the first device alone; the loop step clears it, so later
        // devices start with their first group. Groups without sources are passed over.
        for (im = im ? im : rcu_dereference(idev->mc_groups); im; im = rcu_dereference(im->next)) {
            if (mld_source *psf = rcu_dereference(im->sources)) {
                st->dev = dev;
                st->idev = idev;
                st->im = im;
                st->psf = psf;
                return psf;
            }
        }
    }
    *st = {};
    return nullptr;
}

mld_source *mcf_next(seq_file *seq, mld_source *psf)
{
    igmp6_mcf_state *st = mcf_state(seq);
    // Goes on to the next source of the group, then to the next group of the device, then to the
    // next device.
    if (mld_source *nx = rcu_dereference(psf->next)) {
        st->psf = nx;
        return nx;
    }
    if (ifmcaddr6 *nim = rcu_dereference(st->im->next))
        return mcf_from(seq, st->dev, nim);
    return mcf_from(seq, igmp6_next_dev(igmp6_seq_net(seq), st->dev), nullptr);
}

void *igmp6_mcf_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    mld_source *psf = mcf_from(seq, igmp6_next_dev(igmp6_seq_net(seq), nullptr), nullptr);
    // Position 0 is the heading line, so position 1 is the first source and needs no step forward.
    for (loff_t p = *pos - 1; psf && p > 0; p--)
        psf = mcf_next(seq, psf);
    return psf;
}

void *igmp6_mcf_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return mcf_from(seq, igmp6_next_dev(igmp6_seq_net(seq), nullptr), nullptr);
    return mcf_next(seq, static_cast<mld_source *>(v));
}

void igmp6_mcf_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int igmp6_mcf_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
        return 0;
    }
    auto *psf = static_cast<mld_source *>(v);
    igmp6_mcf_state *st = mcf_state(seq);
    seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", st->dev->ifindex, st->dev->name, &st->im->group,
               &psf->source, psf->mode_users[MCAST_INCLUDE], psf->mode_users[MCAST_EXCLUDE]);
    return 0;
}

constexpr seq_operations igmp6_mcf_seq_ops = {
    .start = igmp6_mcf_seq_start,
    .stop = igmp6_mcf_seq_stop,
    .next = igmp6_mcf_seq_next,
    .show = igmp6_mcf_seq_show,
};

void mld_release_sock(sock **skp)
{
    // Clears the pointer as well, so a second call does nothing.
    if (*skp)
        sock_release((*skp)->sk_socket);
    *skp = nullptr;
}

} // namespace

// The namespace's control sock (the sender of every message, hop limit 1) and the sock on
// which addresses carrying the auto-join flag join their groups; then the proc files.
int igmp6_net_init(net *n)
{
    sock *sk;
    int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, n);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
        return err;
    }
    // ip6_mc_hdr copies this value into each message, which keeps them on the link.
    inet6_sk(sk)->hop_limit = 1;
    sk->sk_allocation = GFP_KERNEL;
    n->ipv6.igmp_sk = sk;
    err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, n);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
        mld_release_sock(&n->ipv6.igmp_sk);
        return err;
    }
    n->ipv6.mc_autojoin_sk = sk;
    if (!proc_create_seq_private("igmp6", 0444, n->proc_net, &igmp6_mc_seq_ops, sizeof(igmp6_iter_state), n)) {
        err = -ENOMEM;
        goto out_socks;
    }
    if (!proc_create_seq_private("mcfilter6", 0444, n->proc_net, &igmp6_mcf_seq_ops, sizeof(igmp6_mcf_state),
                                 n)) {
        remove_proc_entry("igmp6", n->proc_net);
        err = -ENOMEM;
        goto out_socks;
    }
    return 0;
out_socks:
    // Reached only after both socks exist; the earlier failures clean up for themselves.
    mld_release_sock(&n->ipv6.mc_autojoin_sk);
    mld_release_sock(&n->ipv6.igmp_sk);
    return err;
}

void igmp6_net_exit(net *n)
{
    mld_release_sock(&n->ipv6.igmp_sk);
    mld_release_sock(&n->ipv6.mc_autojoin_sk);
    remove_proc_entry("mcfilter6", n->proc_net);
    remove_proc_entry("igmp6", n->proc_net);
}

namespace {

constinit pernet_operations igmp6_net_ops = {
    .list = {},
    .init = igmp6_net_init,
    .pre_exit = nullptr,
    .exit = igmp6_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int ipv6_mc_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    if (event != NETDEV_RESEND_IGMP)
        return 0;
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev || !idev->mld_inited)
        return 0;
    // Repeats the memberships on request: one report per group in version 1, shared current-state
    // reports in version 2. The filters and the repeat counters are left as they are.
    mutex_lock(&idev->mld_lock);
    if (mld_in_v1_mode(idev)) {
        for (ifmcaddr6 *mc = idev->mc_groups; mc; mc = mc->next)
            igmp6_join_group(mc);
    } else {
        mld_send_report(idev, nullptr);
    }
    mutex_unlock(&idev->mld_lock);
    return 0;
}

constinit notifier_block igmp6_netdev_notifier = {.callback = ipv6_mc_netdev_event, .next = nullptr, .priority = 0};

} // namespace

int igmp6_init()
{
    // The namespaces come first, so a failure to get the queue has to unregister them again.
    int err = register_pernet_subsys(&igmp6_net_ops);
    if (err)
        return err;
    mld_wq = alloc_ordered_workqueue("mld", WQ_MEM_RECLAIM);
    if (!mld_wq) {
        unregister_pernet_subsys(&igmp6_net_ops);
        return -ENOMEM;
    }
    return 0;
}

int igmp6_late_init() { return register_netdevice_notifier(&igmp6_netdev_notifier); }

void igmp6_late_cleanup() { unregister_netdevice_notifier(&igmp6_netdev_notifier); }

void igmp6_cleanup()
{
    unregister_pernet_subsys(&igmp6_net_ops);
    // Destroyed after the namespaces have gone, whose teardown may still wait for work on this
    // queue.
    destroy_workqueue(mld_wq);
    mld_wq = nullptr;
}

} // namespace vorel
