// IPv6 reassembly: the handler of the fragment header.  Fragments are collected per packet
// (source, destination, identification, and the receiving interface for link-local and
// multicast destinations) in the shared fragment-queue engine, checked against the rules of the
// fragment header, and the rebuilt packet is handed back to the extension-header loop.  Queues
// that do not complete expire with ICMPv6 time exceeded.
#include <vorel/errno.h>
#include <vorel/icmpv6.h>
#include <vorel/inet_frag.h>
#include <vorel/ip6_fib.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_frag.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jhash.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv6.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>

namespace vorel {

// Turns IPv6 fragments into whole packets. The handler registered for the fragment header
// validates a packet, finds the queue for its key and, under the queue lock, inserts the fragment.
// Once the first and last fragments are in and the byte counts agree, the same call rebuilds the
// packet in the buffer of the fragment that completed it, and returns 1 so that header processing
// goes on. A timer ends queues that stay incomplete. Code that kills a queue only counts the
// references to give up; they are dropped after the lock is released. One engine description
// serves the fragment directories of every namespace.
static frag_engine_proto ip6_frags;


// Constructor the engine runs on a new queue. It stores the lookup key, which the hash callbacks
// read later, and zeroes the ECN bits, because ip6_frag_queue only ORs into them.
static void ip6frag_init(inet_frag_queue *q, const void *a)
{
    q->key.v6 = *static_cast<const ipv6_frag_key *>(a);
    container_of(q, frag_queue, q)->ecn = 0;
}

// Kills the queue and leaves the number of references to drop in *refs. The caller hands that
// number to inet_frag_putn after unlocking, since the last put may free the queue together with
// its lock.
static void fq_kill(frag_queue *fq, int *refs) { *refs = inet_frag_kill(&fq->q, *refs); }

void ip6_frag_expire(timer_list *t)
{
    inet_frag_queue *frag = container_of(t, inet_frag_queue, timer);
    frag_queue *fq = container_of(frag, frag_queue, q);
    net *n = fq->q.fqdir->net;
    skbuff *head = nullptr;
    net_device *dev;
    // Starts at one for the reference the running timer owns; fq_kill adds what it takes over from
    // the engine.
    int refs = 1;

    rcu_read_lock();
    spin_lock(&fq->q.lock);
    // A queue that was completed or killed before the timer got the lock needs no answer, only the
    // timer's reference dropped.
    if (fq->q.flags & INET_FRAG_COMPLETE)
        goto out;

    fq->q.flags |= INET_FRAG_DROP;
    fq_kill(fq, &refs);

    // A dying namespace answers nothing.
    if (READ_ONCE(fq->q.fqdir->dead)) {
        inet_frag_queue_flush(&fq->q, 0);
        goto out;
    }
    // The interface is looked up by index because queued fragments keep no device. If it has gone,
    // there is nothing to count on or answer from.
    dev = dev_get_by_index_rcu(n, fq->iif);
    if (!dev)
        goto out;
    ip6_stats_inc(n, __in6_dev_get(dev), IPSTATS_MIB_REASMFAILS);
    ip6_stats_inc(n, __in6_dev_get(dev), IPSTATS_MIB_REASMTIMEOUT);

    // The answer quotes the first fragment.
    if (!(fq->q.flags & INET_FRAG_FIRST_IN))
        goto out;
    // Taking the first fragment out of the queue makes this function its owner, so it survives the
    // unlock below.
    head = inet_frag_pull_head(&fq->q);
    if (!head)
        goto out;
    head->dev = dev;
    // The lock is released before the ICMPv6 message is sent, so the transmit path never runs
    // under the queue lock. This is why the path skips the out label, which would unlock again.
    spin_unlock(&fq->q.lock);
    icmpv6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
    kfree_skb_reason(head, SKB_DROP_REASON_FRAG_REASM_TIMEOUT);
    goto out_rcu_unlock;

out:
    spin_unlock(&fq->q.lock);
out_rcu_unlock:
    rcu_read_unlock();
    inet_frag_putn(&fq->q, refs);
}

// The queue of the packet hdr belongs to; null without one (memory, or above the threshold).
static frag_queue *fq_find(net *n, u32 id, const ipv6hdr *hdr, int iif)
{
    // The key must start zeroed: it is hashed and compared as raw memory, so a stray byte would
    // split one packet over two queues.
    ipv6_frag_key key = {};
    memcpy(key.saddr, hdr->saddr.s6_addr, 16);
    memcpy(key.daddr, hdr->daddr.s6_addr, 16);
    key.id = id;
    key.user = 0;
    key.iif = u32(iif);
    // Link-local and multicast destinations are per interface; others are not.
    if (!(ipv6_addr_type(&hdr->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)))
        key.iif = 0;
    inet_frag_queue *q = inet_frag_find(n->ipv6.fqdir, &key);
    return q ? container_of(q, frag_queue, q) : nullptr;
}

static int ip6_frag_reasm(frag_queue *fq, skbuff *skb, skbuff *prev_tail, net_device *dev, int *refs);

// Adds a fragment (skb's data at the fragment header) to the queue.  *prob_offset gets the
// position of a field a parameter problem must point at.
static int ip6_frag_queue(net *n, frag_queue *fq, skbuff *skb, const frag_hdr *fhdr, int nhoff, u32 *prob_offset,
                          int *refs)
{
    int offset, end, fragsize;
    skbuff *prev_tail;
    net_device *dev;
    int err = -ENOENT;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    u8 ecn;

    // A packet already taken.
    if (fq->q.flags & INET_FRAG_COMPLETE) {
        reason = SKB_DROP_REASON_DUP_FRAG;
        goto err;
    }

    err = -EINVAL;
    // The field keeps the offset in its upper 13 bits in units of 8 bytes, so clearing the low
    // three bits gives bytes directly. A raw value of 0x05a9 is offset 1448 with the
    // more-fragments bit set.
    offset = be16_to_cpu(fhdr->frag_off) & ~7;
    // The end is the offset plus the bytes after the fragment header. With payload length 1456 and
    // no other extension header, 1456 - 8 = 1448 bytes follow, so at offset 1448 the end is 2896.
    end = offset + (be16_to_cpu(ipv6_hdr(skb)->payload_len) -
                    int(reinterpret_cast<const u8 *>(fhdr + 1) - (skb_network_header(skb) + sizeof(ipv6hdr))));

    if (unsigned(end) > IPV6_MAXPLEN) {
        *prob_offset = u32(reinterpret_cast<const u8 *>(&fhdr->frag_off) - skb_network_header(skb));
        // The packet is freed by the parameter problem's sender.
        return -1;
    }

    ecn = ip_frag_ecn(ipv6_get_dsfield(ipv6_hdr(skb)));

    // The hardware sum covers the headers too. They are subtracted up to the end of the fragment
    // header, so that the sums of the fragments can be added to each other.
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        const u8 *nh = skb_network_header(skb);
        skb->csum = csum_sub(skb->csum, csum_partial(nh, int(reinterpret_cast<const u8 *>(fhdr + 1) - nh), 0));
    }

    if (!(fhdr->frag_off & cpu_to_be16(IP6_MF))) {
        // The last fragment: its end is the packet's length; a second one must agree.
        if (end < fq->q.len || ((fq->q.flags & INET_FRAG_LAST_IN) && end != fq->q.len))
            goto discard_fq;
        fq->q.flags |= INET_FRAG_LAST_IN;
        fq->q.len = end;
    } else {
        // Every fragment but the last carries a multiple of 8 bytes.
        if (end & 7) {
            *prob_offset = u32(offsetof(ipv6hdr, payload_len));
            // The field offset stored above is not zero, and neither is the one of the length
            // check before it. ipv6_frag_rcv relies on that: a non-zero *prob_offset tells it that
            // the packet is still alive and must be answered.
            return -1;
        }
        // While the last fragment is missing, len is the furthest end seen. After it has arrived
        // len is final, and data beyond it condemns the whole queue.
        if (end > fq->q.len) {
            if (fq->q.flags & INET_FRAG_LAST_IN)
                goto discard_fq;
            fq->q.len = end;
        }
    }
    // A fragment without data could never advance the reassembly, so it discards the queue.
    if (end == offset)
        goto discard_fq;

    err = -ENOMEM;
    // From here skb->data is the first payload byte, which is what the insert, the meat count and
    // the rebuild expect.
    if (!pskb_pull(skb, unsigned(reinterpret_cast<const u8 *>(fhdr + 1) - skb->data)))
        goto discard_fq;
    // Cuts link-layer padding: bytes after the end given by the IPv6 length must not count as
    // payload.
    err = pskb_trim_rcsum(skb, unsigned(end - offset));
    if (err)
        goto discard_fq;

    // The tree links share the device's storage: keep the device aside.
    dev = skb->dev;
    prev_tail = fq->q.fragments_tail;
    err = inet_frag_queue_insert(&fq->q, skb, offset, end);
    if (err)
        goto insert_error;

    if (dev)
        fq->iif = dev->ifindex;
    fq->q.stamp = skb->timestamp;
    fq->q.tstamp_type = skb->tstamp_type;
    fq->q.meat += int(skb->len);
    fq->ecn |= ecn;
    atomic_long_add(long(skb->truesize), &fq->q.fqdir->mem);

    // Size of this fragment as received, network header included; the largest one becomes
    // max_frag_size of the rebuilt packet.
    fragsize = int(-skb_network_offset(skb) + int(skb->len));
    if (fragsize > fq->q.max_size)
        fq->q.max_size = u16(fragsize);

    // The first fragment records where the next-header value of the rebuilt packet goes.
    if (offset == 0) {
        fq->nhoffset = u16(nhoff);
        fq->q.flags |= INET_FRAG_FIRST_IN;
    }

    // The comparison is for equality, so a queue that also has the complete or drop bit set is not
    // rebuilt. With both ends present and meat equal to len there is no gap, as overlapping
    // fragments were refused on insertion.
    if (fq->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
        // The route reference is set aside while the buffer is rearranged and put back afterwards,
        // so the rebuilt packet keeps its route.
        unsigned long orefdst = skb->dst_ref;
        skb->dst_ref = 0;
        err = ip6_frag_reasm(fq, skb, prev_tail, dev, refs);
        skb->dst_ref = orefdst;
        return err;
    }
    // A waiting fragment must not pin a route for as long as the queue lives.
    skb_dst_drop(skb);
    return -EINPROGRESS;

insert_error:
    // An exact duplicate costs only itself. Any other insertion failure, such as a partial
    // overlap, falls through and kills the queue. In both cases the device pointer, overwritten by
    // the tree links, is restored before the buffer is freed.
    if (err == IPFRAG_DUP) {
        skb->dev = dev;
        kfree_skb_reason(skb, SKB_DROP_REASON_DUP_FRAG);
        return -EINVAL;
    }
    skb->dev = dev;
    err = -EINVAL;
    ip6_stats_inc(n, __in6_dev_get(dev), IPSTATS_MIB_REASM_OVERLAPS);
discard_fq:
    fq_kill(fq, refs);
    ip6_stats_inc(n, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_REASMFAILS);
err:
    kfree_skb_reason(skb, reason);
    return err;
}

// Rebuilds the packet into skb, the fragment that completed it: 1, or -1 on failure.
static int ip6_frag_reasm(frag_queue *fq, skbuff *skb, skbuff *prev_tail, net_device *dev, int *refs)
{
    net *n = fq->q.fqdir->net;
    unsigned int nhoff;
    void *reasm_data;
    int payload_len;
    u8 ecn;
    inet6_dev *cidev = nullptr;

    // The queue is killed first, so neither the timer nor a late fragment can work on it during
    // the rebuild.
    fq_kill(fq, refs);

    // Maps the set of ECN values seen to the value for the whole packet; 0xff marks a mixture for
    // which the packet must be dropped.
    ecn = ip_frag_ecn_table[fq->ecn];
    if (ecn == 0xff)
        goto out_fail;

    reasm_data = inet_frag_reasm_prepare(&fq->q, skb, prev_tail);
    if (!reasm_data)
        goto out_oom;

    // The unfragmentable headers after the IPv6 header, and the fragmentable bytes.
    payload_len = int(skb->data - skb_network_header(skb)) - int(sizeof(ipv6hdr)) + fq->q.len - int(sizeof(frag_hdr));
    if (payload_len > int(IPV6_MAXPLEN))
        goto out_oversize;

    // The fragment header's next header takes its place in the chain; the header goes.
    nhoff = fq->nhoffset;
    skb_network_header(skb)[nhoff] = skb_transport_header(skb)[0];
    // Everything in front of the fragment header moves up by 8 bytes and covers it. The MAC and
    // network offsets then grow by the same 8 bytes.
    memmove(skb->head + sizeof(frag_hdr), skb->head, unsigned(skb->data - skb->head) - sizeof(frag_hdr));
    if (skb_mac_header_was_set(skb))
        skb->mac_header = u16(skb->mac_header + sizeof(frag_hdr));
    skb->network_header = u16(skb->network_header + sizeof(frag_hdr));
    skb_reset_transport_header(skb);

    inet_frag_reasm_finish(&fq->q, skb, reasm_data, true);

    skb->dev = dev;
    ipv6_hdr(skb)->payload_len = cpu_to_be16(u16(payload_len));
    {
        ipv6hdr *h = ipv6_hdr(skb);
        // The combined ECN value joins the traffic class (its low two bits).
        u8 ds = u8(ipv6_get_dsfield(h) | ecn);
        h->vtc = u8((h->vtc & 0xf0) | (ds >> 4));
        h->tc_flow = u8((h->tc_flow & 0x0f) | u8(ds << 4));
    }
    IP6CB(skb)->nexthdr_off = u16(nhoff);
    IP6CB(skb)->cb_flags |= IP6SKB_FRAGMENTED;
    IP6CB(skb)->max_frag_size = fq->q.max_size;

    // A complete sum covers the network headers again.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_add(skb->csum, csum_partial(skb_network_header(skb),
                                                     int(skb->data - skb_network_header(skb)), 0));

    cidev = __in6_dev_get(dev);
    ip6_stats_inc(n, cidev, IPSTATS_MIB_REASMOKS);
    // The fragments now hang on skb. Emptying the queue's links keeps its destruction from freeing
    // them a second time.
    fq->q.rb_fragments = rbtree_root{};
    fq->q.fragments_tail = nullptr;
    fq->q.last_run_head = nullptr;
    return 1;

out_oversize:
    pr_debug("IPv6: payload len %d too large\n", payload_len);
    goto out_fail;
out_oom:
    pr_debug("IPv6: ip6_frag_reasm: no memory for reassembly\n");
out_fail:
    ip6_stats_inc(n, __in6_dev_get(dev), IPSTATS_MIB_REASMFAILS);
    fq_kill(fq, refs);
    return -1;
}

// Whether a first fragment stops before the end of its upper-layer header (the header chain is
// walked from the IPv6 header).
static bool ipv6frag_thdr_truncated(skbuff *skb, u8 *nexthdrp)
{
    // The header walk needs data to start at the IPv6 header, so the pulled bytes are pushed back
    // and pulled again before returning.
    int pushed = int(skb->data - skb_network_header(skb));
    skb_push(skb, unsigned(pushed));
    be16 frag_off;
    int offset = ipv6_skip_exthdr(skb, int(sizeof(ipv6hdr)), nexthdrp, &frag_off);
    bool truncated = false;
    if (offset >= 0 && !(be16_to_cpu(frag_off) & IP6_OFFSET)) {
        // Minimum bytes needed behind the chain: 20 for TCP, 8 for UDP and ICMPv6, 1 otherwise.
        // With 12 bytes of TCP after 48 bytes of headers, 48 + 20 = 68 exceeds 60 and the fragment
        // is truncated. Later fragments and unparsable chains report false.
        switch (*nexthdrp) {
        case IPPROTO_TCP:
            offset += 20;
            break;
        case IPPROTO_UDP:
        case IPPROTO_ICMPV6:
            offset += 8;
            break;
        default:
            offset += 1;
            break;
        }
        truncated = offset > int(skb->len);
    }
    skb_pull(skb, unsigned(pushed));
    return truncated;
}

// Returns 1 when skb is a whole packet to continue with; any other value means that the buffer was
// queued or freed and must not be touched again.
int ipv6_frag_rcv(skbuff *skb)
{
    inet6_skb_cb *cb = IP6CB(skb);
    net *n = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
    inet6_dev *rt_idev = ip6_dst_idev(skb_dst(skb));
    const ipv6hdr *hdr = ipv6_hdr(skb);
    const frag_hdr *fhdr;
    frag_queue *fq;
    u8 nexthdr;
    int iif;

    // The flag says a fragment header was already handled in this packet, so a second one is
    // answered as a header error.
    if (cb->cb_flags & IP6SKB_FRAGMENTED)
        goto fail_hdr;

    ip6_stats_inc(n, rt_idev, IPSTATS_MIB_REASMREQDS);

    // Jumbo payloads cannot be fragmented.
    if (hdr->payload_len == be16{0})
        goto fail_hdr;
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + sizeof(frag_hdr)))
        goto fail_hdr;

    // The pull may have moved the header, so both pointers are read again.
    hdr = ipv6_hdr(skb);
    fhdr = reinterpret_cast<const frag_hdr *>(skb_transport_header(skb));

    if (!(fhdr->frag_off & cpu_to_be16(IP6_OFFSET | IP6_MF))) {
        // An atomic fragment: the only one of its packet.
        skb->transport_header = u16(skb->transport_header + sizeof(frag_hdr));
        ip6_stats_inc(n, rt_idev, IPSTATS_MIB_REASMOKS);
        // The first byte of the fragment header is its next-header field, so its offset tells the
        // header loop where to read the following protocol.
        cb->nexthdr_off = u16(reinterpret_cast<const u8 *>(fhdr) - skb_network_header(skb));
        cb->cb_flags |= IP6SKB_FRAGMENTED;
        cb->max_frag_size = u16(be16_to_cpu(hdr->payload_len) + sizeof(ipv6hdr));
        return 1;
    }

    // A first fragment must hold the whole header chain through the upper-layer header.
    nexthdr = hdr->nexthdr;
    if (ipv6frag_thdr_truncated(skb, &nexthdr)) {
        ip6_stats_inc(n, __in6_dev_get(skb->dev), IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_INCOMP, 0);
        return -1;
    }

    iif = skb->dev ? skb->dev->ifindex : 0;
    fq = fq_find(n, fhdr->identification, hdr, iif);
    if (fq) {
        // Zero means no parameter problem. The queue is killed under the lock, but the ICMPv6
        // answer waits until after unlock and put.
        u32 prob_offset = 0;
        int ret, refs = 0;
        spin_lock(&fq->q.lock);
        fq->iif = iif;
        ret = ip6_frag_queue(n, fq, skb, fhdr, cb->nexthdr_off, &prob_offset, &refs);
        if (prob_offset) {
            fq_kill(fq, &refs);
            ip6_stats_inc(n, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_REASMFAILS);
        }
        spin_unlock(&fq->q.lock);
        inet_frag_putn(&fq->q, refs);
        if (prob_offset) {
            ip6_stats_inc(n, __in6_dev_get(skb->dev), IPSTATS_MIB_INHDRERRORS);
            // The parameter problem frees the packet.
            icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, int(prob_offset));
        }
        return ret;
    }

    ip6_stats_inc(n, rt_idev, IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -1;

fail_hdr:
    ip6_stats_inc(n, __in6_dev_get(skb->dev), IPSTATS_MIB_INHDRERRORS);
    icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, int(skb->transport_header - skb->network_header));
    return -1;
}

// ---- hash callbacks -------------------------------------------------------------------------------

constexpr u32 IP6_FRAG_KEY_WORDS = sizeof(ipv6_frag_key) / sizeof(u32);

static u32 ip6frag_key_hashfn(const void *data, u32, u32 seed)
{
    // Hashes the key as 32-bit words; it must agree with ip6frag_obj_hashfn, which hashes the copy
    // inside a queue, or lookups would miss existing queues.
    return jhash2(static_cast<const u32 *>(data), IP6_FRAG_KEY_WORDS, seed);
}

static u32 ip6frag_obj_hashfn(const void *data, u32, u32 seed)
{
    const auto *fq = static_cast<const inet_frag_queue *>(data);
    return jhash2(reinterpret_cast<const u32 *>(&fq->key.v6), IP6_FRAG_KEY_WORDS, seed);
}

// Zero means equal, as the hash table expects.
static int ip6frag_obj_cmpfn(rhashtable_compare_arg *arg, const void *ptr)
{
    const auto *key = static_cast<const ipv6_frag_key *>(arg->obj);
    const auto *fq = static_cast<const inet_frag_queue *>(ptr);
    return memcmp(&fq->key.v6, key, sizeof(*key));
}

// ---- settings -------------------------------------------------------------------------------------

static int ip6frag_secret_interval_value = 10 * 60 * HZ; // kept for compatibility, unused

static ctl_table ip6_frags_ns_ctl_table[] = {
    {"ip6frag_high_thresh", nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_low_thresh", nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_time", nullptr, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
};

static ctl_table ip6_frags_ctl_table[] = {
    {"ip6frag_secret_interval", &ip6frag_secret_interval_value, sizeof(int), 0644, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
};


static ctl_table_header *ip6_ctl_header;

// ---- namespaces -----------------------------------------------------------------------------------

static int ipv6_frags_init_net(net *n)
{
    int res = fqdir_init(&n->ipv6.fqdir, &ip6_frags, n);
    if (res < 0)
        return res;
    fqdir *fq = n->ipv6.fqdir;
    fq->high_thresh = IPV6_FRAG_HIGH_THRESH;
    fq->low_thresh = IPV6_FRAG_LOW_THRESH;
    fq->timeout = 60 * HZ;

    res = inet_frags_ns_ctl_register(n, "net/ipv6", ip6_frags_ns_ctl_table, ARRAY_SIZE(ip6_frags_ns_ctl_table), fq,
                                     &n->ipv6.frags_hdr);
    // A failed registration releases the directory made above, so the namespace is left without
    // half of its state.
    if (res < 0)
        inet_frags_ns_exit(&n->ipv6.fqdir, &n->ipv6.frags_hdr, ip6_frags_ns_ctl_table);
    return res;
}

static void ipv6_frags_pre_exit_net(net *n)
{
    if (n->ipv6.fqdir)
        fqdir_pre_exit(n->ipv6.fqdir);
}

static void ipv6_frags_exit_net(net *n)
{
    inet_frags_ns_exit(&n->ipv6.fqdir, &n->ipv6.frags_hdr, ip6_frags_ns_ctl_table);
}

static constinit pernet_operations ip6_frags_ops = {
    .list = {},
    .init = ipv6_frags_init_net,
    .pre_exit = ipv6_frags_pre_exit_net,
    .exit = ipv6_frags_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

static const inet6_protocol frag_protocol = {
    .handler = ipv6_frag_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

int ipv6_frag_init()
{
    ip6_frags.constructor = ip6frag_init;
    ip6_frags.destructor = nullptr;
    ip6_frags.qsize = sizeof(frag_queue);
    ip6_frags.frag_expire = ip6_frag_expire;
    ip6_frags.frags_cache_name = "ip6-frags";
    ip6_frags.rhash_params = {};
    ip6_frags.rhash_params.key_len = sizeof(ipv6_frag_key);
    ip6_frags.rhash_params.key_offset = u16(offsetof(inet_frag_queue, key));
    ip6_frags.rhash_params.head_offset = u16(offsetof(inet_frag_queue, node));
    ip6_frags.rhash_params.automatic_shrinking = true;
    ip6_frags.rhash_params.hashfn = ip6frag_key_hashfn;
    ip6_frags.rhash_params.obj_hashfn = ip6frag_obj_hashfn;
    ip6_frags.rhash_params.obj_cmpfn = ip6frag_obj_cmpfn;
    // The engine comes first because the handler and the namespaces use it. Each failure below
    // undoes the completed steps in reverse order.
    int ret = inet_frags_init(&ip6_frags);
    if (ret)
        return ret;
    ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    if (ret)
        goto err_protocol;
    ip6_ctl_header = register_net_sysctl_sz(&init_net, "net/ipv6", ip6_frags_ctl_table,
                                            ARRAY_SIZE(ip6_frags_ctl_table));
    if (!ip6_ctl_header) {
        ret = -ENOMEM;
        goto err_sysctl;
    }
    ret = register_pernet_subsys(&ip6_frags_ops);
    if (ret)
        goto err_pernet;
    return 0;

err_pernet:
    unregister_net_sysctl_table(ip6_ctl_header);
    ip6_ctl_header = nullptr;
err_sysctl:
    inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
err_protocol:
    inet_frags_fini(&ip6_frags);
    return ret;
}

void ipv6_frag_exit()
{
    // The namespaces go before the engine, since their directories point into ip6_frags.
    unregister_pernet_subsys(&ip6_frags_ops);
    if (ip6_ctl_header)
        unregister_net_sysctl_table(ip6_ctl_header);
    ip6_ctl_header = nullptr;
    inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    inet_frags_fini(&ip6_frags);
}

} // namespace vorel
