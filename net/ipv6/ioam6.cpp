// In-situ OAM over IPv6: the IOAM namespaces and opaque schemas of each network namespace
// (managed through the generic netlink family "IOAM6"), the filling of pre-allocated trace
// options with this node's data, and the trace events multicast to "ioam6_events".
// Namespaces and schemas are kept in RCU lists changed under the per-namespace mutex; the
// tables are small (a handful of entries configured by an administrator).
#include <vorel/errno.h>
#include <vorel/genetlink.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/mutex.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sch_generic.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

namespace vorel {

// The mutex serialises the netlink handlers that add, unlink and bind entries. The trace path
// takes no lock and follows the pointers with rcu_dereference, so an entry must be complete before
// it is published and must outlive a grace period once unlinked. A namespace and a schema can
// point at each other, one to one, and both pointers must be changed under the same hold of the
// mutex.
struct ioam6_pernet_data {
    mutex lock;
    ioam6_ns *namespaces; // RCU list
    ioam6_schema *schemas; // RCU list
};

enum : u8 { IOAM6_CMD_ADD_NAMESPACE = 1, IOAM6_CMD_DEL_NAMESPACE = 2, IOAM6_CMD_DUMP_NAMESPACES = 3,
            IOAM6_CMD_ADD_SCHEMA = 4, IOAM6_CMD_DEL_SCHEMA = 5, IOAM6_CMD_DUMP_SCHEMAS = 6,
            IOAM6_CMD_NS_SET_SCHEMA = 7 };
enum : int { IOAM6_ATTR_NS_ID = 1, IOAM6_ATTR_NS_DATA = 2, IOAM6_ATTR_NS_DATA_WIDE = 3, IOAM6_ATTR_SC_ID = 4,
             IOAM6_ATTR_SC_DATA = 5, IOAM6_ATTR_SC_NONE = 6, IOAM6_ATTR_PAD = 7, IOAM6_ATTR_MAX = 7 };
enum : int { IOAM6_EVENT_ATTR_TRACE_NAMESPACE = 1, IOAM6_EVENT_ATTR_TRACE_NODELEN = 2,
             IOAM6_EVENT_ATTR_TRACE_TYPE = 3, IOAM6_EVENT_ATTR_TRACE_DATA = 4 };
// The header word built in ioam6_genl_addsc keeps the length in its top 8 bits, in units of 4
// bytes, so it can express at most 255 units, or 1020 bytes.
constexpr int IOAM6_MAX_SCHEMA_DATA_LEN = 255 * 4;
// All ones has two roles: a trace field this node cannot supply, and namespace data the
// administrator did not give. A namespace explicitly set to this value looks the same as an unset
// one, and the dump leaves the attribute out for both.
constexpr u32 IOAM6_U32_UNAVAILABLE = 0xffffffffu;
constexpr u64 IOAM6_U64_UNAVAILABLE = ~0ull;
// When the attributes of an event do not fit in this room, the nla_put calls fail and the event is
// dropped as a whole rather than cut short.
static constexpr size_t IOAM6_MSG_SIZE = 3840;

static ioam6_pernet_data *ioam6_pernet(net *net) { return net->ipv6.ioam6_data; }

// Takes no mutex, so the caller must be in an RCU read section and stay there while it uses the
// result: ioam6_genl_delns frees an entry one grace period after unlinking it. Null stands for an
// unknown id and for a network namespace whose state is not set up.
ioam6_ns *ioam6_namespace(net *net, u16 id)
{
    ioam6_pernet_data *nsdata = ioam6_pernet(net);
    if (!nsdata)
        return nullptr;
    for (ioam6_ns *ns = rcu_dereference(nsdata->namespaces); ns; ns = rcu_dereference(ns->next))
        if (ns->id == id)
            return ns;
    return nullptr;
}

// Uses plain loads, which requires the mutex; both callers, the add and the bind handler, hold it.
static ioam6_schema *ioam6_schema_find(ioam6_pernet_data *nsdata, u32 id)
{
    for (ioam6_schema *sc = nsdata->schemas; sc; sc = sc->next)
        if (sc->id == id)
            return sc;
    return nullptr;
}

// ---- trace filling ----------------------------------------------------------------------------------

u8 ioam6_trace_compute_nodelen(u32 trace_type)
{
    // Bits 0-7 and 11-21 add 4 bytes each, bits 8-10 add 8 (the wide fields).
    return u8(__builtin_popcount(trace_type & 0xFF1FFC00u) + 2 * __builtin_popcount(trace_type & 0x00E00000u));
}

// The cursor is passed by reference and moves on by 4, so a run of calls lays the fields out back
// to back. The memcpy puts no alignment demand on the destination.
static void put_be32(u8 *&p, u32 v)
{
    be32 b = cpu_to_be32(v);
    memcpy(p, &b, 4);
    p += 4;
}

static void put_be64(u8 *&p, u64 v)
{
    put_be32(p, u32(v >> 32));
    put_be32(p, u32(v));
}

// The bit of a trace type, bit 0 being the most significant flag.
static bool trace_bit(u32 type, int bit) { return type & (0x80000000u >> bit); }

// Writes the requested fields in ascending bit order, which is how a reader of the trace finds
// them, so a new field must go in at its own bit's place and have the same size in
// ioam6_trace_compute_nodelen. A value that cannot be supplied is written as all ones, not left
// out, because the sizes follow from the trace type alone.
static void ioam6_fill_one(skbuff *skb, ioam6_ns *ns, u32 type, u8 *data, u8 sclen, bool is_input)
{
    dst_entry *dst = skb_dst(skb);
    net_device *out = dst ? dst->dev : nullptr;
    // The outgoing device decides the network namespace if a route is attached, otherwise the
    // receiving device does; one of the two must be set.
    net *net = dev_net(out ? out : skb->dev);
    inet6_dev *in_idev = skb->dev ? __in6_dev_get(skb->dev) : nullptr;
    inet6_dev *out_idev = out ? __in6_dev_get(out) : nullptr;
    // With is_input set the recorded hop limit is one below the header's: 64 is recorded as 63.
    u8 hlim = ipv6_hdr(skb)->hop_limit - (is_input ? 1 : 0);
    // No route or a loopback device counts as no egress, which turns the egress ids and the queue
    // depth below into all ones.
    bool out_loop = !out || (out->flags & IFF_LOOPBACK);

    // Bit 0: hop limit and node id.
    if (trace_bit(type, 0))
        put_be32(data, (u32(hlim) << 24) | (READ_ONCE(net->ipv6.sysctl.ioam6_id) & 0xffffff));
    // Bit 1: ingress and egress interface ids.
    if (trace_bit(type, 1)) {
        // Each id falls back to 0xffff on its own, and the ingress id takes the upper half:
        // ingress 5 with a loopback egress gives 0x0005ffff.
        u16 in_id = !skb->dev || !in_idev ? 0xffff : u16(READ_ONCE(in_idev->conf.ioam6_id));
        u16 out_id = out_loop || !out_idev ? 0xffff : u16(READ_ONCE(out_idev->conf.ioam6_id));
        put_be32(data, (u32(in_id) << 16) | out_id);
    }
    // Bits 2 and 3: the receive time, seconds and microseconds.
    if (trace_bit(type, 2) || trace_bit(type, 3)) {
        if (!skb->dev) {
            if (trace_bit(type, 2))
                put_be32(data, IOAM6_U32_UNAVAILABLE);
            if (trace_bit(type, 3))
                put_be32(data, IOAM6_U32_UNAVAILABLE);
        } else {
            // The packet's stamp is used if it is set and tstamp_type is 0, otherwise the current
            // wall-clock time. Both fields come from this one reading, so they belong together:
            // 1500250000 ns gives 1 second and 500250 microseconds.
            s64 t = (!skb->timestamp || skb->tstamp_type) ? ktime_get_real() : skb->timestamp;
            timespec64 ts = ns_to_timespec64(t);
            if (trace_bit(type, 2))
                put_be32(data, u32(ts.tv_sec));
            if (trace_bit(type, 3))
                put_be32(data, u32(ts.tv_nsec / 1000));
        }
    }
    // Bit 4: transit delay (not measured).
    if (trace_bit(type, 4))
        put_be32(data, IOAM6_U32_UNAVAILABLE);
    // Bit 5: namespace data.
    if (trace_bit(type, 5))
        put_be32(data, ns->data);
    // Bit 6: queue depth of the outgoing queue.
    if (trace_bit(type, 6)) {
        // The depth is that of transmit queue 0 alone. A queue without a qdisc reports 0, while a
        // missing egress or a device without transmit queues leaves all ones.
        u32 backlog = IOAM6_U32_UNAVAILABLE;
        if (!out_loop && out->real_num_tx_queues) {
            qdisc *q = rcu_dereference(netdev_get_tx_queue(out, 0)->cur_qdisc);
            backlog = q ? q->qstats.backlog : 0;
        }
        put_be32(data, backlog);
    }
    // Bit 7: checksum complement (not used).
    if (trace_bit(type, 7))
        put_be32(data, IOAM6_U32_UNAVAILABLE);
    // Bit 8: hop limit and wide node id.
    if (trace_bit(type, 8))
        put_be64(data, (u64(hlim) << 56) | (READ_ONCE(net->ipv6.sysctl.ioam6_id_wide) & 0x00ffffffffffffffull));
    // Bit 9: wide interface ids.
    if (trace_bit(type, 9)) {
        u32 in_id = !skb->dev || !in_idev ? 0xffffffffu : READ_ONCE(in_idev->conf.ioam6_id_wide);
        u32 out_id = out_loop || !out_idev ? 0xffffffffu : READ_ONCE(out_idev->conf.ioam6_id_wide);
        put_be32(data, in_id);
        put_be32(data, out_id);
    }
    // Bit 10: wide namespace data.
    if (trace_bit(type, 10))
        put_be64(data, ns->data_wide);
    // Bits 11-21: buffer occupancy and the unassigned fields.
    for (int bit = 11; bit <= 21; bit++)
        if (trace_bit(type, bit))
            put_be32(data, IOAM6_U32_UNAVAILABLE);
    // Bit 22: the opaque state snapshot.
    if (trace_bit(type, 22)) {
        ioam6_schema *sc = rcu_dereference(ns->schema);
        if (!sc) {
            // Without a schema the snapshot is a single word: length 0 in the top byte and an id
            // of 24 one bits.
            put_be32(data, 0x00ffffffu);
        } else {
            // The header word was put in network order when the schema was added, so it is copied
            // raw; put_be32 would convert it a second time.
            memcpy(data, &sc->hdr, 4);
            data += 4;
            memcpy(data, sc->data, size_t(sc->len));
            data += sc->len;
        }
    }
    (void)sclen;
}

// Reserves room at the end of the free part, lets ioam6_fill_one write there and lowers the
// remaining length, all counted in 4-byte words. With remlen 10, nodelen 3 and no snapshot, the
// data starts at byte (10 - 3) * 4 = 28, fills bytes 28 to 39 and leaves remlen 7 for the next
// node. The caller must be in an RCU read section.
void ioam6_fill_trace_data(skbuff *skb, ioam6_ns *ns, ioam6_trace_hdr *trace, bool is_input)
{
    // An option already marked as full is left as it is, so a later node cannot add its data after
    // one that was left out.
    if (trace->overflow())
        return;
    u32 type = be32_to_cpu(be32{trace->type_be32});
    u8 sclen = 0;
    if (trace_bit(type, 22)) {
        ioam6_schema *sc = rcu_dereference(ns->schema);
        sclen = u8(1 + (sc ? sc->len / 4 : 0));
    }
    unsigned int nodelen = trace->nodelen();
    // Too little room raises the flag and writes nothing. A remlen of 0 does so even when the node
    // would have nothing to add.
    if (!trace->remlen() || trace->remlen() < nodelen + sclen) {
        trace->set_overflow();
        return;
    }
    // Nodes fill the data area from its end towards its start.
    u8 *data = trace->data + (trace->remlen() - nodelen - sclen) * 4;
    ioam6_fill_one(skb, ns, type, data, sclen, is_input);
    trace->set_remlen(trace->remlen() - nodelen - sclen);
}

// ---- the family ------------------------------------------------------------------------------------

extern genl_family ioam6_genl_family;

// Sends the used part of a trace to the listeners. The area is filled from its end, so the first
// remlen words are still empty and are left out: of 24 data bytes with remlen 4, the first 16 are
// skipped and 8 are sent. The caller learns of no failure; the event is then simply not sent.
void ioam6_event(int type, net *net, gfp_t gfp, void *opt, unsigned int opt_len)
{
    // Tested first, so a packet costs no allocation when nobody has joined the group.
    if (!genl_has_listeners(&ioam6_genl_family, net, 0))
        return;
    auto *trace = static_cast<ioam6_trace_hdr *>(opt);
    // This must stay ahead of the subtraction below, which is unsigned and would wrap to a huge
    // length for a short option.
    if (opt_len < sizeof(ioam6_trace_hdr) + trace->remlen() * 4)
        return;
    skbuff *skb = genlmsg_new(IOAM6_MSG_SIZE, gfp);
    if (!skb)
        return;
    void *nlh = genlmsg_put(skb, 0, 0, &ioam6_genl_family, 0, u8(type));
    if (!nlh)
        goto nla_put_failure;
    {
        unsigned int len = opt_len - sizeof(ioam6_trace_hdr) - trace->remlen() * 4;
        if (nla_put_u16(skb, IOAM6_EVENT_ATTR_TRACE_NAMESPACE, be16_to_cpu(be16{trace->namespace_id})) ||
            nla_put_u8(skb, IOAM6_EVENT_ATTR_TRACE_NODELEN, u8(trace->nodelen())) ||
            nla_put_u32(skb, IOAM6_EVENT_ATTR_TRACE_TYPE, be32_to_cpu(be32{trace->type_be32})) ||
            nla_put(skb, IOAM6_EVENT_ATTR_TRACE_DATA, int(len), trace->data + trace->remlen() * 4))
            goto nla_put_failure;
    }
    genlmsg_end(skb, nlh);
    // The multicast call takes over the buffer, so this path must not free it; the label below
    // serves the failures before this point.
    genlmsg_multicast_netns(&ioam6_genl_family, net, skb, 0, 0, gfp);
    return;
nla_put_failure:
    kfree_skb(skb);
}

static int ioam6_genl_addns(skbuff *, genl_request *info)
{
    ioam6_pernet_data *nsdata = ioam6_pernet(genl_info_net(info));
    if (!info->attrs[IOAM6_ATTR_NS_ID])
        return -EINVAL;
    u16 id = nla_get_u16(info->attrs[IOAM6_ATTR_NS_ID]);
    int err = 0;
    // The search for a duplicate and the insertion share one hold of the mutex. Otherwise two
    // requests for the same id, which the family may run in parallel, could both find it free.
    mutex_lock(&nsdata->lock);
    for (ioam6_ns *ns = nsdata->namespaces; ns; ns = ns->next)
        if (ns->id == id) {
            err = -EEXIST;
            goto out;
        }
    {
        auto *ns = static_cast<ioam6_ns *>(kzalloc(sizeof(ioam6_ns), GFP_KERNEL));
        if (!ns) {
            err = -ENOMEM;
            goto out;
        }
        ns->id = id;
        ns->data = info->attrs[IOAM6_ATTR_NS_DATA] ? nla_get_u32(info->attrs[IOAM6_ATTR_NS_DATA])
                                                   : IOAM6_U32_UNAVAILABLE;
        ns->data_wide = info->attrs[IOAM6_ATTR_NS_DATA_WIDE] ? nla_get_u64(info->attrs[IOAM6_ATTR_NS_DATA_WIDE])
                                                             : IOAM6_U64_UNAVAILABLE;
        ns->next = nsdata->namespaces;
        // Published last: the fields and the next pointer are already set, so a packet walking the
        // list meets the old head or a complete entry.
        rcu_assign_pointer(nsdata->namespaces, ns);
    }
out:
    mutex_unlock(&nsdata->lock);
    return err;
}

static int ioam6_genl_delns(skbuff *, genl_request *info)
{
    ioam6_pernet_data *nsdata = ioam6_pernet(genl_info_net(info));
    if (!info->attrs[IOAM6_ATTR_NS_ID])
        return -EINVAL;
    u16 id = nla_get_u16(info->attrs[IOAM6_ATTR_NS_ID]);
    int err = -ENOENT;
    mutex_lock(&nsdata->lock);
    // pp points at the link that leads to ns, so removing the head needs no case of its own.
    for (ioam6_ns **pp = &nsdata->namespaces, *ns; (ns = *pp) != nullptr; pp = &ns->next) {
        if (ns->id != id)
            continue;
        rcu_assign_pointer(*pp, ns->next);
        // The schema outlives the namespace and must forget it, or the next dump or binding would
        // follow a pointer to freed memory.
        if (ns->schema)
            WRITE_ONCE(ns->schema->ns, nullptr);
        kfree_rcu(ns, &ioam6_ns::rcu);
        err = 0;
        break;
    }
    mutex_unlock(&nsdata->lock);
    return err;
}

static int ioam6_genl_addsc(skbuff *, genl_request *info)
{
    ioam6_pernet_data *nsdata = ioam6_pernet(genl_info_net(info));
    if (!info->attrs[IOAM6_ATTR_SC_ID] || !info->attrs[IOAM6_ATTR_SC_DATA])
        return -EINVAL;
    u32 id = nla_get_u32(info->attrs[IOAM6_ATTR_SC_ID]);
    int len = nla_len(info->attrs[IOAM6_ATTR_SC_DATA]);
    if (len > IOAM6_MAX_SCHEMA_DATA_LEN)
        return -EINVAL;
    // Rounds up to whole words: 10 becomes 12, and 12 stays 12. The rounded length is the one
    // stored, so a dump returns the payload with its padding.
    int len_aligned = (len + 3) & ~3;
    int err = 0;
    mutex_lock(&nsdata->lock);
    if (ioam6_schema_find(nsdata, id)) {
        err = -EEXIST;
        goto out;
    }
    {
        // The zeroing matters: fewer bytes than len_aligned may be copied in, and the padding goes
        // out in packets and dumps, where old heap contents must not appear.
        auto *sc = static_cast<ioam6_schema *>(kzalloc(sizeof(ioam6_schema) + size_t(len_aligned), GFP_KERNEL));
        if (!sc) {
            err = -ENOMEM;
            goto out;
        }
        sc->id = id;
        sc->len = len_aligned;
        // The length in words goes in the top byte and the id below it: 12 bytes with id 5 give
        // 0x03000005.
        sc->hdr = cpu_to_be32(u32(sc->len / 4) << 24 | id).raw;
        memcpy(sc->data, nla_data(info->attrs[IOAM6_ATTR_SC_DATA]), size_t(len));
        sc->next = nsdata->schemas;
        rcu_assign_pointer(nsdata->schemas, sc);
    }
out:
    mutex_unlock(&nsdata->lock);
    return err;
}

static int ioam6_genl_delsc(skbuff *, genl_request *info)
{
    ioam6_pernet_data *nsdata = ioam6_pernet(genl_info_net(info));
    if (!info->attrs[IOAM6_ATTR_SC_ID])
        return -EINVAL;
    u32 id = nla_get_u32(info->attrs[IOAM6_ATTR_SC_ID]);
    int err = -ENOENT;
    mutex_lock(&nsdata->lock);
    for (ioam6_schema **pp = &nsdata->schemas, *sc; (sc = *pp) != nullptr; pp = &sc->next) {
        if (sc->id != id)
            continue;
        rcu_assign_pointer(*pp, sc->next);
        // The namespace lets go before the schema is handed to RCU. A packet that loads the
        // pointer later finds no schema; one that loaded it earlier can finish with the old one.
        if (sc->ns)
            rcu_assign_pointer(sc->ns->schema, static_cast<ioam6_schema *>(nullptr));
        kfree_rcu(sc, &ioam6_schema::rcu);
        err = 0;
        break;
    }
    mutex_unlock(&nsdata->lock);
    return err;
}

static int ioam6_genl_ns_set_schema(skbuff *, genl_request *info)
{
    ioam6_pernet_data *nsdata = ioam6_pernet(genl_info_net(info));
    if (!info->attrs[IOAM6_ATTR_NS_ID] || (!info->attrs[IOAM6_ATTR_SC_ID] && !info->attrs[IOAM6_ATTR_SC_NONE]))
        return -EINVAL;
    u16 ns_id = nla_get_u16(info->attrs[IOAM6_ATTR_NS_ID]);
    int err = 0;
    mutex_lock(&nsdata->lock);
    ioam6_ns *ns = nullptr;
    for (ioam6_ns *n = nsdata->namespaces; n; n = n->next)
        if (n->id == ns_id)
            ns = n;
    if (!ns) {
        err = -ENOENT;
        goto out;
    }
    // The flag wins over a schema id sent along with it. Unbinding a namespace that has no schema
    // succeeds and changes nothing.
    if (info->attrs[IOAM6_ATTR_SC_NONE]) {
        if (ns->schema) {
            WRITE_ONCE(ns->schema->ns, nullptr);
            rcu_assign_pointer(ns->schema, static_cast<ioam6_schema *>(nullptr));
        }
    } else {
        ioam6_schema *sc = ioam6_schema_find(nsdata, nla_get_u32(info->attrs[IOAM6_ATTR_SC_ID]));
        if (!sc) {
            err = -ENOENT;
            goto out;
        }
        // Both old ties are cut before the new one is made: the namespace's former schema forgets
        // it, and the namespace that had the wanted schema loses it. Binding the same pair again
        // works too, since the first step has cleared sc->ns and the second is then skipped.
        if (ns->schema)
            WRITE_ONCE(ns->schema->ns, nullptr);
        if (sc->ns)
            rcu_assign_pointer(sc->ns->schema, static_cast<ioam6_schema *>(nullptr));
        rcu_assign_pointer(ns->schema, sc);
        WRITE_ONCE(sc->ns, ns);
    }
out:
    mutex_unlock(&nsdata->lock);
    return err;
}

// Dumps: the position (entries already sent) is kept in the callback's context.
static int ioam6_genl_dump_start(netlink_callback *cb)
{
    memset(cb->ctx, 0, sizeof(long));
    return 0;
}
static int ioam6_genl_dump_done(netlink_callback *) { return 0; }

// Sends one message per namespace, starting at position skip. If one does not fit, idx stops at it
// and the next call begins there. Once the list is through, idx equals its length, so the
// following call writes nothing and returns 0, which ends the dump.
static int ioam6_genl_dumpns(skbuff *skb, netlink_callback *cb)
{
    ioam6_pernet_data *nsdata = ioam6_pernet(sock_net(skb->sk));
    long skip;
    memcpy(&skip, cb->ctx, sizeof(skip));
    long idx = 0;
    int err = 0;
    mutex_lock(&nsdata->lock);
    for (ioam6_ns *ns = nsdata->namespaces; ns; ns = ns->next, idx++) {
        if (idx < skip)
            continue;
        void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, &ioam6_genl_family, NLM_F_MULTI,
                                IOAM6_CMD_DUMP_NAMESPACES);
        if (!hdr) {
            err = -EMSGSIZE;
            break;
        }
        if (nla_put_u16(skb, IOAM6_ATTR_NS_ID, ns->id) ||
            (ns->data != IOAM6_U32_UNAVAILABLE && nla_put_u32(skb, IOAM6_ATTR_NS_DATA, ns->data)) ||
            (ns->data_wide != IOAM6_U64_UNAVAILABLE &&
             nla_put_u64_64bit(skb, IOAM6_ATTR_NS_DATA_WIDE, ns->data_wide, IOAM6_ATTR_PAD)) ||
            (ns->schema && nla_put_u32(skb, IOAM6_ATTR_SC_ID, ns->schema->id))) {
            // Takes the half-written message out again, so the buffer ends with a whole one and
            // this namespace is sent in full next time.
            genlmsg_cancel(skb, hdr);
            err = -EMSGSIZE;
            break;
        }
        genlmsg_end(skb, hdr);
    }
    mutex_unlock(&nsdata->lock);
    memcpy(cb->ctx, &idx, sizeof(idx));
    // A full buffer counts as an error only if it is empty of messages: an entry too large for a
    // fresh buffer ends the dump with -EMSGSIZE.
    if (err && skb->len)
        return int(skb->len);
    return err ? err : int(skb->len);
}

// Works like ioam6_genl_dumpns. The id behind sc->ns can be read because ioam6_genl_delns clears
// that pointer under the same mutex before it frees the namespace.
static int ioam6_genl_dumpsc(skbuff *skb, netlink_callback *cb)
{
    ioam6_pernet_data *nsdata = ioam6_pernet(sock_net(skb->sk));
    long skip;
    memcpy(&skip, cb->ctx, sizeof(skip));
    long idx = 0;
    int err = 0;
    mutex_lock(&nsdata->lock);
    for (ioam6_schema *sc = nsdata->schemas; sc; sc = sc->next, idx++) {
        if (idx < skip)
            continue;
        void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, &ioam6_genl_family, NLM_F_MULTI,
                                IOAM6_CMD_DUMP_SCHEMAS);
        if (!hdr) {
            err = -EMSGSIZE;
            break;
        }
        if (nla_put_u32(skb, IOAM6_ATTR_SC_ID, sc->id) || nla_put(skb, IOAM6_ATTR_SC_DATA, sc->len, sc->data) ||
            (sc->ns && nla_put_u16(skb, IOAM6_ATTR_NS_ID, sc->ns->id))) {
            genlmsg_cancel(skb, hdr);
            err = -EMSGSIZE;
            break;
        }
        genlmsg_end(skb, hdr);
    }
    mutex_unlock(&nsdata->lock);
    memcpy(cb->ctx, &idx, sizeof(idx));
    if (err && skb->len)
        return int(skb->len);
    return err ? err : int(skb->len);
}

// Policies are indexed by attribute number, so the position in the array carries the meaning and
// gaps are filled with NLA_UNSPEC.
constexpr nla_policy ioam6_genl_policy_addns[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U16), NLA_POLICY(NLA_U32), NLA_POLICY(NLA_U64)};
constexpr nla_policy ioam6_genl_policy_delns[] = {NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U16)};
constexpr nla_policy ioam6_genl_policy_addsc[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32), NLA_POLICY(NLA_BINARY, IOAM6_MAX_SCHEMA_DATA_LEN)};
constexpr nla_policy ioam6_genl_policy_delsc[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32)};
constexpr nla_policy ioam6_genl_policy_ns_sc[] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U16), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_FLAG)};

// The highest attribute named in an entry bounds what its handler finds in attrs; a handler that
// reads a further one needs both this value and its policy extended.
constexpr genl_split_ops ioam6_genl_ops[] = {
    genl_split_do(IOAM6_CMD_ADD_NAMESPACE, ioam6_genl_addns, ioam6_genl_policy_addns, IOAM6_ATTR_NS_DATA_WIDE,
                  GENL_ADMIN_PERM),
    genl_split_do(IOAM6_CMD_DEL_NAMESPACE, ioam6_genl_delns, ioam6_genl_policy_delns, IOAM6_ATTR_NS_ID,
                  GENL_ADMIN_PERM),
    genl_split_dump(IOAM6_CMD_DUMP_NAMESPACES, ioam6_genl_dump_start, ioam6_genl_dumpns, ioam6_genl_dump_done,
                    nullptr, 0, GENL_ADMIN_PERM),
    genl_split_do(IOAM6_CMD_ADD_SCHEMA, ioam6_genl_addsc, ioam6_genl_policy_addsc, IOAM6_ATTR_SC_DATA,
                  GENL_ADMIN_PERM),
    genl_split_do(IOAM6_CMD_DEL_SCHEMA, ioam6_genl_delsc, ioam6_genl_policy_delsc, IOAM6_ATTR_SC_ID,
                  GENL_ADMIN_PERM),
    genl_split_dump(IOAM6_CMD_DUMP_SCHEMAS, ioam6_genl_dump_start, ioam6_genl_dumpsc, ioam6_genl_dump_done, nullptr,
                    0, GENL_ADMIN_PERM),
    genl_split_do(IOAM6_CMD_NS_SET_SCHEMA, ioam6_genl_ns_set_schema, ioam6_genl_policy_ns_sc, IOAM6_ATTR_SC_NONE,
                  GENL_ADMIN_PERM),
};

// ioam6_event addresses this group by its index 0, so a new group has to go behind it.
constexpr genl_multicast_group ioam6_mcgrps[] = {
    {"ioam6_events", 0},
};

genl_family ioam6_genl_family = {
    .hdrsize = 0,
    .name = "IOAM6",
    .version = 1,
    .maxattr = 0,
    .netnsok = true,
    .parallel_ops = true,
    .n_ops = 0,
    .n_small_ops = 0,
    .n_split_ops = sizeof(ioam6_genl_ops) / sizeof(ioam6_genl_ops[0]),
    .n_mcgrps = sizeof(ioam6_mcgrps) / sizeof(ioam6_mcgrps[0]),
    .resv_start_op = IOAM6_CMD_NS_SET_SCHEMA + 1,
    .policy = nullptr,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .ops = nullptr,
    .small_ops = nullptr,
    .split_ops = ioam6_genl_ops,
    .mcgrps = ioam6_mcgrps,
    .module = nullptr,
    .sock_priv_size = 0,
    .sock_priv_init = nullptr,
    .sock_priv_destroy = nullptr,
    .id = 0,
    .mcgrp_offset = 0,
    .sock_privs = nullptr,
};

// ---- namespaces and start-up ----------------------------------------------------------------------

static int ioam6_net_init(net *net)
{
    auto *nsdata = static_cast<ioam6_pernet_data *>(kzalloc(sizeof(ioam6_pernet_data), GFP_KERNEL));
    if (!nsdata)
        return -ENOMEM;
    mutex_init(&nsdata->lock);
    net->ipv6.ioam6_data = nsdata;
    return 0;
}

static void ioam6_net_exit(net *net)
{
    ioam6_pernet_data *nsdata = net->ipv6.ioam6_data;
    if (!nsdata)
        return;
    net->ipv6.ioam6_data = nullptr;
    // With the pointer cleared, packets still using the old state are waited out; after that the
    // entries are freed directly instead of through RCU.
    synchronize_net();
    for (ioam6_ns *ns = nsdata->namespaces, *next; ns; ns = next) {
        next = ns->next;
        kfree(ns);
    }
    for (ioam6_schema *sc = nsdata->schemas, *next; sc; sc = next) {
        next = sc->next;
        kfree(sc);
    }
    kfree(nsdata);
}

static constinit pernet_operations ioam6_net_ops = {
    .list = {},
    .init = ioam6_net_init,
    .pre_exit = nullptr,
    .exit = ioam6_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// The per-namespace state comes before the family, because the handlers use nsdata without a null
// test and can run as soon as the family is registered. ioam6_exit goes in the reverse order.
int ioam6_init()
{
    int err = register_pernet_subsys(&ioam6_net_ops);
    if (err)
        return err;
    err = genl_register_family(&ioam6_genl_family);
    if (err) {
        unregister_pernet_subsys(&ioam6_net_ops);
        return err;
    }
    pr_info("In-situ OAM (IOAM) with IPv6\n");
    return 0;
}

void ioam6_exit()
{
    genl_unregister_family(&ioam6_genl_family);
    unregister_pernet_subsys(&ioam6_net_ops);
}

} // namespace vorel
