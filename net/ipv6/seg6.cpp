// Segment routing over IPv6: validation and lookup of segment-routing headers, the
// per-namespace tunnel source address, and the generic netlink family "SEG6" that sets and
// reads it (keyed-hash authentication of headers is not offered: its commands answer
// -ENOTSUPP).
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/genetlink.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/mutex.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// The size of a reply: one page's worth less the buffer's own overhead.
static constexpr size_t SEG6_MSG_SIZE = 3840;

// One per namespace, reached through net->ipv6.seg6_data. Writers swap tun_src under lock, while
// readers take no lock and rely on RCU.
struct seg6_pernet_data {
    mutex lock;
    // Points at the addr member of a seg6_tun_src_box, so the allocation to free is found with
    // container_of, not from this pointer directly. It is set from seg6_net_init on.
    in6_addr *tun_src; // RCU
};

// Commands and attributes of the family.
enum : u8 { SEG6_CMD_SETHMAC = 1, SEG6_CMD_DUMPHMAC = 2, SEG6_CMD_SET_TUNSRC = 3, SEG6_CMD_GET_TUNSRC = 4 };
// The numbers index seg6_genl_policy, which has SEG6_ATTR_MAX + 1 entries. A new attribute needs a
// policy entry at the same position.
enum : int { SEG6_ATTR_DST = 1, SEG6_ATTR_DSTLEN = 2, SEG6_ATTR_HMACKEYID = 3, SEG6_ATTR_SECRET = 4,
             SEG6_ATTR_SECRETLEN = 5, SEG6_ATTR_ALGID = 6, SEG6_ATTR_HMACINFO = 7, SEG6_ATTR_MAX = 7 };

// Accepts a header whose stated length equals len, whose segment list fits inside it and whose
// remaining bytes are filled exactly by TLVs. The caller must have all len bytes readable. With
// reduced set, segments_left may be one past first_segment, for a list that leaves out its first
// segment.
bool seg6_validate_srh(const ipv6_sr_hdr *srh, int len, bool reduced)
{
    if (srh->type != IPV6_SRCRT_TYPE_4)
        return false;
    // hdrlen leaves out the first 8 bytes: a value of 4 means 40 bytes.
    if ((int(srh->hdrlen) + 1) << 3 != len)
        return false;
    if (!reduced && srh->segments_left > srh->first_segment)
        return false;
    // A segment takes two 8-byte units, so hdrlen 4 holds two segments and the highest index is 1.
    // A hdrlen of 0 gives -1, which refuses every first_segment.
    int max_last_entry = (srh->hdrlen / 2) - 1;
    if (srh->first_segment > max_last_entry)
        return false;
    if (srh->segments_left > srh->first_segment + 1)
        return false;

    // The TLVs start behind the last segment. With first_segment = 1 that is 8 + 32 = 40, which
    // leaves nothing over when len is 40.
    int tlv_offset = int(sizeof(ipv6_sr_hdr)) + ((srh->first_segment + 1) << 4);
    int trailing = len - tlv_offset;
    if (trailing < 0)
        return false;
    const u8 *p = reinterpret_cast<const u8 *>(srh) + tlv_offset;
    while (trailing) {
        // The type and length bytes must both be there before the length is read.
        if (trailing < 2)
            return false;
        // The length byte does not count these two bytes. The sum is thus at least 2, so each
        // round shortens trailing and the loop ends.
        int tlv_len = p[1] + 2;
        if (tlv_len > trailing)
            return false;
        trailing -= tlv_len;
        p += tlv_len;
    }
    return true;
}

// The result points into the packet's linear data and is good until the next pull or other change
// of the head. Null means no routing header, a truncated one or one that fails validation.
ipv6_sr_hdr *seg6_get_srh(skbuff *skb, int flags)
{
    unsigned int srhoff = 0;
    if (ipv6_find_hdr(skb, &srhoff, NEXTHDR_ROUTING, nullptr, &flags) < 0)
        return nullptr;
    // The fixed part has to be linear before hdrlen can be read from it. The second pull then
    // covers the full length.
    if (!pskb_may_pull(skb, srhoff + sizeof(ipv6_sr_hdr)))
        return nullptr;
    auto *srh = reinterpret_cast<ipv6_sr_hdr *>(skb->data + srhoff);
    int len = (int(srh->hdrlen) + 1) << 3;
    if (!pskb_may_pull(skb, srhoff + unsigned(len)))
        return nullptr;
    // The pull may have moved the data.
    srh = reinterpret_cast<ipv6_sr_hdr *>(skb->data + srhoff);
    // Reduced lists are accepted here, as the packet may have been built by another host.
    if (!seg6_validate_srh(srh, len, true))
        return nullptr;
    return srh;
}

void seg6_icmp_srh(skbuff *skb, inet6_skb_cb *opt)
{
    // The quoted packet starts at the data: look at it as a network header for a moment.
    u16 network_header = skb->network_header;
    skb_reset_network_header(skb);
    ipv6_sr_hdr *srh = seg6_get_srh(skb, 0);
    if (srh) {
        opt->cb_flags |= IP6SKB_SEG6;
        // Kept as an offset from the data, which stays right when the buffer is reallocated. A
        // packet without a usable header leaves opt untouched.
        opt->srh_off = u16(reinterpret_cast<u8 *>(srh) - skb->data);
    }
    skb->network_header = network_header;
}

static seg6_pernet_data *seg6_pernet(net *net) { return net->ipv6.seg6_data; }

// Call under rcu_read_lock and stop using the address before unlocking: seg6_genl_set_tunsrc frees
// a replaced one after a grace period.
const in6_addr *seg6_tunsrc(net *net) { return rcu_dereference(seg6_pernet(net)->tun_src); }

// ---- the family ------------------------------------------------------------------------------------

static int seg6_genl_sethmac(skbuff *, genl_request *) { return -ENOTSUPP; }
// Start and done succeed so that the dump callback itself gets to deliver the -ENOTSUPP.
static int seg6_genl_dumphmac_start(netlink_callback *) { return 0; }
static int seg6_genl_dumphmac(skbuff *, netlink_callback *) { return -ENOTSUPP; }
static int seg6_genl_dumphmac_done(netlink_callback *) { return 0; }

static void seg6_free_tun_src(rcu_head *head);

// Holds the address together with the rcu_head that its delayed release needs, so replacing an
// address allocates nothing for the freeing.
struct seg6_tun_src_box {
    in6_addr addr;
    rcu_head rcu;
};

static int seg6_genl_set_tunsrc(skbuff *, genl_request *info)
{
    net *net = genl_info_net(info);
    seg6_pernet_data *sdata = seg6_pernet(net);
    // A missing or short attribute is refused here because the copy below reads a full 16 bytes.
    if (!info->attrs[SEG6_ATTR_DST] || nla_len(info->attrs[SEG6_ATTR_DST]) < int(sizeof(in6_addr)))
        return -EINVAL;
    auto *box = static_cast<seg6_tun_src_box *>(kzalloc(sizeof(seg6_tun_src_box), GFP_KERNEL));
    if (!box)
        return -ENOMEM;
    // The box is filled before it is published, so a reader sees the old address or the whole new
    // one.
    memcpy(&box->addr, nla_data(info->attrs[SEG6_ATTR_DST]), sizeof(in6_addr));
    mutex_lock(&sdata->lock);
    // Read under the lock, so two concurrent writers cannot pick up the same old box and free it
    // twice.
    in6_addr *old = sdata->tun_src;
    rcu_assign_pointer(sdata->tun_src, &box->addr);
    mutex_unlock(&sdata->lock);
    // Readers may still hold the old address, hence the wait for a grace period. The request
    // itself does not block for it.
    call_rcu(&container_of(old, seg6_tun_src_box, addr)->rcu, seg6_free_tun_src);
    return 0;
}

static void seg6_free_tun_src(rcu_head *head) { kfree(container_of(head, seg6_tun_src_box, rcu)); }

extern genl_family seg6_genl_family;

static int seg6_genl_get_tunsrc(skbuff *, genl_request *info)
{
    net *net = genl_info_net(info);
    skbuff *msg = genlmsg_new(SEG6_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &seg6_genl_family, 0, SEG6_CMD_GET_TUNSRC);
    if (!hdr)
        goto free_msg;
    // Covers the lookup of the address and its copy into the message. Both ways out of the block
    // unlock.
    rcu_read_lock();
    if (nla_put(msg, SEG6_ATTR_DST, sizeof(in6_addr), seg6_tunsrc(net))) {
        rcu_read_unlock();
        goto free_msg;
    }
    rcu_read_unlock();
    genlmsg_end(msg, hdr);
    {
        // The reply takes over msg, so this path must not reach free_msg.
        int err = genlmsg_reply(msg, info);
        return err > 0 ? 0 : err;
    }
free_msg:
    kfree_skb(msg);
    return -ENOMEM;
}

// Indexed by attribute number, with entry 0 unused.
constexpr nla_policy seg6_genl_policy[SEG6_ATTR_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_BINARY, sizeof(in6_addr)), // destination
    NLA_POLICY(NLA_S32),                      // destination length
    NLA_POLICY(NLA_U32),                      // key id
    NLA_POLICY(NLA_BINARY),                   // secret
    NLA_POLICY(NLA_U8),                       // secret length
    NLA_POLICY(NLA_U8),                       // algorithm
    NLA_POLICY(NLA_NESTED),                   // information
};

constexpr u8 SEG6_VALIDATE = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;

constexpr genl_split_ops seg6_genl_ops[] = {
    genl_split_do(SEG6_CMD_SETHMAC, seg6_genl_sethmac, seg6_genl_policy, SEG6_ATTR_MAX, GENL_ADMIN_PERM,
                  SEG6_VALIDATE),
    genl_split_dump(SEG6_CMD_DUMPHMAC, seg6_genl_dumphmac_start, seg6_genl_dumphmac, seg6_genl_dumphmac_done,
                    seg6_genl_policy, SEG6_ATTR_MAX, GENL_ADMIN_PERM, SEG6_VALIDATE),
    genl_split_do(SEG6_CMD_SET_TUNSRC, seg6_genl_set_tunsrc, seg6_genl_policy, SEG6_ATTR_MAX, GENL_ADMIN_PERM,
                  SEG6_VALIDATE),
    genl_split_do(SEG6_CMD_GET_TUNSRC, seg6_genl_get_tunsrc, seg6_genl_policy, SEG6_ATTR_MAX, GENL_ADMIN_PERM,
                  SEG6_VALIDATE),
};

// Requests run in parallel, so the handlers do their own locking, as seg6_genl_set_tunsrc does
// with the namespace's mutex.
genl_family seg6_genl_family = {
    .hdrsize = 0,
    .name = "SEG6",
    .version = 1,
    .maxattr = SEG6_ATTR_MAX,
    .netnsok = true,
    .parallel_ops = true,
    .n_ops = 0,
    .n_small_ops = 0,
    .n_split_ops = sizeof(seg6_genl_ops) / sizeof(seg6_genl_ops[0]),
    .n_mcgrps = 0,
    .resv_start_op = SEG6_CMD_GET_TUNSRC + 1,
    .policy = seg6_genl_policy,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .ops = nullptr,
    .small_ops = nullptr,
    .split_ops = seg6_genl_ops,
    .mcgrps = nullptr,
    .module = nullptr,
    .sock_priv_size = 0,
    .sock_priv_init = nullptr,
    .sock_priv_destroy = nullptr,
    .id = 0,
    .mcgrp_offset = 0,
    .sock_privs = nullptr,
};

// ---- namespaces and start-up ----------------------------------------------------------------------

static int seg6_net_init(net *net)
{
    auto *sdata = static_cast<seg6_pernet_data *>(kzalloc(sizeof(seg6_pernet_data), GFP_KERNEL));
    if (!sdata)
        return -ENOMEM;
    // The box is zeroed, so a new namespace starts with :: as its source and tun_src can be
    // dereferenced without a null test.
    auto *box = static_cast<seg6_tun_src_box *>(kzalloc(sizeof(seg6_tun_src_box), GFP_KERNEL));
    if (!box) {
        kfree(sdata);
        return -ENOMEM;
    }
    mutex_init(&sdata->lock);
    sdata->tun_src = &box->addr;
    // Stored last, once the lock and the address are ready.
    net->ipv6.seg6_data = sdata;
    return 0;
}

static void seg6_net_exit(net *net)
{
    seg6_pernet_data *sdata = net->ipv6.seg6_data;
    if (!sdata)
        return;
    // Detached first, then the wait lets current readers finish before the address and the record
    // are freed.
    net->ipv6.seg6_data = nullptr;
    synchronize_net();
    kfree(container_of(sdata->tun_src, seg6_tun_src_box, addr));
    kfree(sdata);
}

static constinit pernet_operations seg6_net_ops = {
    .list = {},
    .init = seg6_net_init,
    .pre_exit = nullptr,
    .exit = seg6_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Namespaces come first, so that a request arriving as soon as the family is registered finds its
// seg6_data.
int seg6_init()
{
    int err = register_pernet_subsys(&seg6_net_ops);
    if (err)
        return err;
    err = genl_register_family(&seg6_genl_family);
    if (err) {
        // Undone here, as a failed start leaves nothing registered.
        unregister_pernet_subsys(&seg6_net_ops);
        return err;
    }
    pr_info("Segment Routing with IPv6\n");
    return 0;
}

void seg6_exit()
{
    // The family goes first: its handlers use the per-namespace data that the second call frees.
    genl_unregister_family(&seg6_genl_family);
    unregister_pernet_subsys(&seg6_net_ops);
}

} // namespace vorel
