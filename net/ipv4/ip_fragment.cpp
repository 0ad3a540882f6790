// IPv4 reassembly: fragments collected per datagram (source, destination, user, identification,
// protocol) in the fragment-queue engine's queues and glued back into one packet, the stale-
// fragment check through the source's inet peer, expiry with ICMP time exceeded, and the
// per-namespace limits with their settings under "net/ipv4".
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/icmp.h>
#include <vorel/inet_frag.h>
#include <vorel/inetpeer.h>
#include <vorel/ip.h>
#include <vorel/jhash.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/route.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>

namespace vorel {

// An IPv4 reassembly queue.
struct ipq {
    inet_frag_queue q;
    u8 ecn;           // the ECN codepoints seen, one bit each
    u16 max_df_size;  // largest fragment that had DF set
    int iif;          // the device of the last fragment
    unsigned int rid; // the last sequence number taken from the peer
    inet_peer *peer;
};

static frag_engine_proto ip4_frags;


static int ip_frag_reasm(ipq *qp, skbuff *skb, skbuff *prev_tail, net_device *dev, int *refs);

static void ip4_frag_init(inet_frag_queue *q, const void *a)
{
    ipq *qp = container_of(q, ipq, q);
    net *n = q->fqdir->net;
    const auto *key = static_cast<const ipv4_frag_key *>(a);
    q->key.v4 = *key;
    qp->ecn = 0;
    qp->peer = nullptr;
    if (q->fqdir->max_dist && n->ipv4.peers) {
        inet_peer *p = inet_getpeer_v4(n->ipv4.peers, key->saddr);
        if (p && refcount_inc_not_zero(&p->refcnt))
            qp->peer = p;
    }
}

static void ip4_frag_free(inet_frag_queue *q)
{
    ipq *qp = container_of(q, ipq, q);
    if (qp->peer)
        inet_putpeer(qp->peer);
}

static void ipq_kill(ipq *ipq, int *refs) { *refs = inet_frag_kill(&ipq->q, *refs); }

// Expiry: the queue did not complete within the timeout.
void ip_expire(timer_list *t)
{
    inet_frag_queue *frag = container_of(t, inet_frag_queue, timer);
    ipq *qp = container_of(frag, ipq, q);
    net *n = qp->q.fqdir->net;
    drop_reason reason = SKB_DROP_REASON_FRAG_REASM_TIMEOUT;
    skbuff *head = nullptr;
    int refs = 1;
    const iphdr *iph;
    u32 user;

    rcu_read_lock();
    spin_lock(&qp->q.lock);
    if (qp->q.flags & INET_FRAG_COMPLETE)
        goto out;

    qp->q.flags |= INET_FRAG_DROP;
    ipq_kill(qp, &refs);

    // A dying namespace counts and answers nothing.
    if (READ_ONCE(qp->q.fqdir->dead)) {
        inet_frag_queue_flush(&qp->q, 0);
        goto out;
    }
    IP_INC_STATS(n, IPSTATS_MIB_REASMFAILS);
    IP_INC_STATS(n, IPSTATS_MIB_REASMTIMEOUT);

    if (!(qp->q.flags & INET_FRAG_FIRST_IN))
        goto out;

    // The answer needs the first fragment.
    head = inet_frag_pull_head(&qp->q);
    if (!head)
        goto out;
    head->dev = dev_get_by_index_rcu(n, qp->iif);
    if (!head->dev)
        goto out;

    // Route the fragment again: its earlier route was dropped when it was queued.
    iph = ip_hdr(head);
    reason = ip_route_input_noref(head, iph->daddr, iph->saddr, u8(iph->tos & 0xfc), head->dev);
    if (reason)
        goto out;

    // Only an end host answers, unless the datagram was addressed to this host.
    user = qp->q.key.v4.user;
    if (((user >= 2 && user <= 65537) || (user >= 131074 && user <= 196609) || user == IP_DEFRAG_AF_PACKET) &&
        skb_rtable(head)->rt_type != RTN_LOCAL)
        goto out;

    spin_unlock(&qp->q.lock);
    __icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0, &IPCB(head)->opt);
    goto out_rcu_unlock;

out:
    spin_unlock(&qp->q.lock);
out_rcu_unlock:
    rcu_read_unlock();
    if (head)
        kfree_skb_reason(head, reason ? reason : SKB_DROP_REASON_FRAG_REASM_TIMEOUT);
    inet_frag_putn(&qp->q, refs);
}

// The queue of the datagram iph belongs to, for user; null without one.
static ipq *ip_find(net *n, const iphdr *iph, u32 user, int vif)
{
    ipv4_frag_key key = {};
    key.saddr = iph->saddr;
    key.daddr = iph->daddr;
    key.user = user;
    key.vif = u32(vif);
    key.id = iph->id;
    key.protocol = iph->protocol;
    inet_frag_queue *q = inet_frag_find(n->ipv4.fqdir, &key);
    return q ? container_of(q, ipq, q) : nullptr;
}

// A fragment too far behind the source's other fragmented datagrams: true when the queue had to
// be killed.
static bool ip_frag_too_far(ipq *qp)
{
    inet_peer *peer = qp->peer;
    unsigned int max = unsigned(qp->q.fqdir->max_dist);
    if (!peer || !max)
        return false;
    unsigned int start = qp->rid;
    unsigned int end = unsigned(atomic_inc_return(&peer->rid));
    qp->rid = end;
    bool rc = qp->q.fragments_tail && (end - start) > max;
    if (rc)
        IP_INC_STATS(qp->q.fqdir->net, IPSTATS_MIB_REASMFAILS);
    return rc;
}

// Starts the queue over; -ETIMEDOUT when its timer already fired (the queue is then killed).
static int ip_frag_reinit(ipq *qp)
{
    if (!mod_timer_pending(&qp->q.timer, jiffies + static_cast<unsigned long>(qp->q.fqdir->timeout)))
        return -ETIMEDOUT;
    unsigned int sum = inet_frag_rbtree_purge(&qp->q.rb_fragments, SKB_DROP_REASON_FRAG_TOO_FAR);
    atomic_long_add(-long(sum), &qp->q.fqdir->mem);
    qp->q.flags = 0;
    qp->q.len = 0;
    qp->q.meat = 0;
    qp->q.rb_fragments = rbtree_root{};
    qp->q.fragments_tail = nullptr;
    qp->q.last_run_head = nullptr;
    qp->iif = 0;
    qp->ecn = 0;
    return 0;
}

// Adds a fragment to the queue.
static int ip_frag_queue(ipq *qp, skbuff *skb, int *refs)
{
    net *n = qp->q.fqdir->net;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    int ihl, end, flags, offset;
    skbuff *prev_tail;
    net_device *dev;
    unsigned int fragsize;
    int err = -ENOENT;
    u8 ecn;

    // Fragments after the datagram was taken or dropped.
    if (qp->q.flags & INET_FRAG_COMPLETE) {
        reason = SKB_DROP_REASON_DUP_FRAG;
        goto err;
    }

    err = -EINVAL;
    if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp))) {
        err = ip_frag_reinit(qp);
        if (unlikely(err)) {
            ipq_kill(qp, refs);
            goto err;
        }
        err = -EINVAL;
    }

    ecn = ip_frag_ecn(ip_hdr(skb)->tos);
    offset = be16_to_cpu(ip_hdr(skb)->frag_off);
    flags = offset & ~IP_OFFSET;
    offset &= IP_OFFSET;
    offset <<= 3; // offset is in 8-byte chunks
    ihl = int(ip_hdrlen(skb));

    // The end of this fragment's payload.
    end = offset + int(skb->len) - skb_network_offset(skb) - ihl;

    if ((flags & IP_MF) == 0) {
        // The last fragment: its end is the datagram's length; a second one must agree.
        if (end < qp->q.len || ((qp->q.flags & INET_FRAG_LAST_IN) && end != qp->q.len))
            goto discard_qp;
        qp->q.flags |= INET_FRAG_LAST_IN;
        qp->q.len = end;
    } else {
        if (end & 7) {
            end &= ~7;
            if (skb->ip_summed != CHECKSUM_UNNECESSARY)
                skb->ip_summed = CHECKSUM_NONE;
        }
        if (end > qp->q.len) {
            // Data beyond a seen last fragment is a fault.
            if (qp->q.flags & INET_FRAG_LAST_IN)
                goto discard_qp;
            qp->q.len = end;
        }
    }
    if (end == offset)
        goto discard_qp;

    err = -ENOMEM;
    if (!pskb_pull(skb, unsigned(skb_network_offset(skb) + ihl)))
        goto discard_qp;

    err = pskb_trim(skb, unsigned(end - offset));
    if (err)
        goto discard_qp;

    // The tree links share the device's storage: keep the device aside.
    dev = skb->dev;
    prev_tail = qp->q.fragments_tail;
    err = inet_frag_queue_insert(&qp->q, skb, offset, end);
    if (err)
        goto insert_error;

    if (dev)
        qp->iif = dev->ifindex;

    qp->q.stamp = skb->timestamp;
    qp->q.tstamp_type = skb->tstamp_type;
    qp->q.meat += int(skb->len);
    qp->ecn |= ecn;
    atomic_long_add(long(skb->truesize), &qp->q.fqdir->mem);
    if (offset == 0)
        qp->q.flags |= INET_FRAG_FIRST_IN;

    fragsize = skb->len + unsigned(ihl);
    if (fragsize > qp->q.max_size)
        qp->q.max_size = u16(fragsize);
    if ((ip_hdr(skb)->frag_off & cpu_to_be16(IP_DF)) && fragsize > qp->max_df_size)
        qp->max_df_size = u16(fragsize);

    if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
        unsigned long orefdst = skb->dst_ref;
        skb->dst_ref = 0;
        err = ip_frag_reasm(qp, skb, prev_tail, dev, refs);
        skb->dst_ref = orefdst;
        return err;
    }

    skb_dst_drop(skb);
    skb_orphan(skb);
    return -EINPROGRESS;

insert_error:
    if (err == IPFRAG_DUP) {
        // The datagram goes on; the copy is dropped.
        skb->dev = dev;
        kfree_skb_reason(skb, SKB_DROP_REASON_DUP_FRAG);
        return -EINVAL;
    }
    skb->dev = dev;
    err = -EINVAL;
    IP_INC_STATS(n, IPSTATS_MIB_REASM_OVERLAPS);
discard_qp:
    ipq_kill(qp, refs);
    IP_INC_STATS(n, IPSTATS_MIB_REASMFAILS);
err:
    kfree_skb_reason(skb, reason);
    return err;
}

// Glues the queue's fragments into skb, the fragment that completed the datagram.
static int ip_frag_reasm(ipq *qp, skbuff *skb, skbuff *prev_tail, net_device *dev, int *refs)
{
    net *n = qp->q.fqdir->net;
    iphdr *iph;
    void *reasm_data;
    int len, err;
    u8 ecn;

    ipq_kill(qp, refs);

    ecn = ip_frag_ecn_table[qp->ecn];
    if (unlikely(ecn == 0xff)) {
        err = -EINVAL;
        goto out_fail;
    }

    // Make the one we just received the head.
    reasm_data = inet_frag_reasm_prepare(&qp->q, skb, prev_tail);
    if (!reasm_data)
        goto out_nomem;

    len = int(ip_hdrlen(skb)) + qp->q.len;
    err = -E2BIG;
    if (len > 65535)
        goto out_oversize;

    inet_frag_reasm_finish(&qp->q, skb, reasm_data, qp->q.key.v4.user == IP_DEFRAG_LOCAL_DELIVER);

    skb->dev = dev;
    IPCB(skb)->frag_max_size = qp->max_df_size > qp->q.max_size ? qp->max_df_size : qp->q.max_size;

    iph = ip_hdr(skb);
    iph->tot_len = cpu_to_be16(u16(len));
    iph->tos |= ecn;

    // A datagram whose largest fragment had DF keeps DF, so that forwarding refragments it at
    // most at that size.
    if (qp->max_df_size == qp->q.max_size) {
        IPCB(skb)->flags |= IPSKB_FRAG_PMTU;
        iph->frag_off = cpu_to_be16(IP_DF);
    } else {
        iph->frag_off = be16{};
    }
    ip_send_check(iph);

    IP_INC_STATS(n, IPSTATS_MIB_REASMOKS);
    qp->q.rb_fragments = rbtree_root{};
    qp->q.fragments_tail = nullptr;
    qp->q.last_run_head = nullptr;
    return 0;

out_nomem:
    err = -ENOMEM;
    goto out_fail;
out_oversize:
    pr_info_ratelimited("IPv4: Oversized IP packet from %pI4\n", &qp->q.key.v4.saddr);
out_fail:
    IP_INC_STATS(n, IPSTATS_MIB_REASMFAILS);
    return err;
}

int ip_defrag(net *n, skbuff *skb, u32 user)
{
    int vif = 0;

    IP_INC_STATS(n, IPSTATS_MIB_REASMREQDS);

    rcu_read_lock();
    ipq *qp = ip_find(n, ip_hdr(skb), user, vif);
    if (qp) {
        int ret, refs = 0;
        spin_lock(&qp->q.lock);
        ret = ip_frag_queue(qp, skb, &refs);
        spin_unlock(&qp->q.lock);
        rcu_read_unlock();
        inet_frag_putn(&qp->q, refs);
        return ret;
    }
    rcu_read_unlock();

    IP_INC_STATS(n, IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -ENOMEM;
}

skbuff *ip_check_defrag(net *n, skbuff *skb, u32 user)
{
    iphdr iph;
    u32 len;

    if (skb->protocol != cpu_to_be16(0x0800))
        return skb;

    int netoff = skb_network_offset(skb);
    if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
        return skb;
    if (iph_ihl(&iph) < 5 || (iph.version_ihl >> 4) != 4)
        return skb;
    len = be16_to_cpu(iph.tot_len);
    if (skb->len < unsigned(netoff) + len || len < iph_ihl(&iph) * 4)
        return skb;
    if (!ip_is_fragment(&iph))
        return skb;

    // The packet is changed below: it must be this holder's own.
    if (refcount_read(&skb->users) != 1) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        consume_skb(skb);
        if (!nskb)
            return nullptr;
        skb = nskb;
    }
    if (!pskb_may_pull(skb, unsigned(netoff) + iph_ihl(&iph) * 4) || pskb_trim_rcsum(skb, unsigned(netoff) + len)) {
        kfree_skb(skb);
        return nullptr;
    }
    memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    if (ip_defrag(n, skb, user))
        return nullptr;
    skb->hash = 0;
    skb->sw_hash = 0;
    skb->l4_hash = 0;
    return skb;
}

// ---- hash callbacks -------------------------------------------------------------------------------

static u32 ip4_key_hashfn(const void *data, u32, u32 seed) { return jhash2(static_cast<const u32 *>(data), 5, seed); }

static u32 ip4_obj_hashfn(const void *data, u32, u32 seed)
{
    const auto *fq = static_cast<const inet_frag_queue *>(data);
    return jhash2(reinterpret_cast<const u32 *>(&fq->key.v4), 5, seed);
}

static int ip4_obj_cmpfn(rhashtable_compare_arg *arg, const void *ptr)
{
    const auto *key = static_cast<const ipv4_frag_key *>(arg->obj);
    const auto *fq = static_cast<const inet_frag_queue *>(ptr);
    return memcmp(&fq->key.v4, key, sizeof(*key));
}

// ---- settings -------------------------------------------------------------------------------------

static int ipfrag_secret_interval_value = 10 * 60 * HZ; // unused

static ctl_table ip4_frags_ns_ctl_table[] = {
    {"ipfrag_high_thresh", nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_low_thresh", nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_time", nullptr, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"ipfrag_max_dist", nullptr, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, nullptr},
};

static ctl_table ip4_frags_ctl_table[] = {
    {"ipfrag_secret_interval", &ipfrag_secret_interval_value, sizeof(int), 0644, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
};


// ---- namespaces -----------------------------------------------------------------------------------

static int ipv4_frags_init_net(net *n)
{
    int res = fqdir_init(&n->ipv4.fqdir, &ip4_frags, n);
    if (res < 0)
        return res;
    fqdir *fq = n->ipv4.fqdir;
    // Above the high threshold no fragment is taken; the low one only bounds the setting.
    fq->high_thresh = 4 * 1024 * 1024;
    fq->low_thresh = 3 * 1024 * 1024;
    fq->timeout = 30 * HZ;
    fq->max_dist = 64;

    res = inet_frags_ns_ctl_register(n, "net/ipv4", ip4_frags_ns_ctl_table, ARRAY_SIZE(ip4_frags_ns_ctl_table), fq,
                                     &n->ipv4.frags_hdr);
    if (res < 0)
        inet_frags_ns_exit(&n->ipv4.fqdir, &n->ipv4.frags_hdr, ip4_frags_ns_ctl_table);
    return res;
}

static void ipv4_frags_pre_exit_net(net *n)
{
    if (n->ipv4.fqdir)
        fqdir_pre_exit(n->ipv4.fqdir);
}

static void ipv4_frags_exit_net(net *n)
{
    inet_frags_ns_exit(&n->ipv4.fqdir, &n->ipv4.frags_hdr, ip4_frags_ns_ctl_table);
}

static constinit pernet_operations ip4_frags_ops = {
    .list = {},
    .init = ipv4_frags_init_net,
    .pre_exit = ipv4_frags_pre_exit_net,
    .exit = ipv4_frags_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

void ipfrag_init()
{
    // Directory destruction runs here, one item at a time.
    inet_frag_wq = alloc_workqueue("inet_frag_wq", WQ_PERCPU | WQ_MEM_RECLAIM, 1);
    if (!inet_frag_wq)
        panic("Could not create inet frag workq");

    ip4_frags.constructor = ip4_frag_init;
    ip4_frags.destructor = ip4_frag_free;
    ip4_frags.qsize = sizeof(ipq);
    ip4_frags.frag_expire = ip_expire;
    ip4_frags.frags_cache_name = "ip4-frags";
    ip4_frags.rhash_params = {};
    ip4_frags.rhash_params.key_len = sizeof(ipv4_frag_key);
    ip4_frags.rhash_params.key_offset = u16(offsetof(inet_frag_queue, key));
    ip4_frags.rhash_params.head_offset = u16(offsetof(inet_frag_queue, node));
    ip4_frags.rhash_params.automatic_shrinking = true;
    ip4_frags.rhash_params.hashfn = ip4_key_hashfn;
    ip4_frags.rhash_params.obj_hashfn = ip4_obj_hashfn;
    ip4_frags.rhash_params.obj_cmpfn = ip4_obj_cmpfn;
    if (inet_frags_init(&ip4_frags))
        panic("IP: failed to allocate ip4_frags cache\n");
    // The global row lives in the initial namespace's "net/ipv4" directory.
    (void)register_net_sysctl_sz(&init_net, "net/ipv4", ip4_frags_ctl_table, ARRAY_SIZE(ip4_frags_ctl_table));
    if (register_pernet_subsys(&ip4_frags_ops))
        panic("IP: failed to register the reassembly namespace operations\n");
}

} // namespace vorel
