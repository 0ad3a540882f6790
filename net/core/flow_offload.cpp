// Flow offload: rule and action-list allocation, the typed views of a rule's match, callback
// blocks for drivers, and indirect registration with the replay of remembered bind requests.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/flow_offload.h>
#include <vorel/mutex.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The largest action count whose list still fits a 32-bit size.
constexpr unsigned FLOW_ACTION_MAX_ENTRIES = 0xffffffffu / sizeof(flow_action_entry);

// Sets only the count and each entry's statistics kind. The caller must have reserved num_actions
// entries behind the header; the remaining fields are zero only because both callers allocate with
// kzalloc.
void flow_action_init(flow_action *action, unsigned num_actions)
{
    action->num_entries = num_actions;
    // Any statistics kind is acceptable until the action says otherwise.
    for (unsigned i = 0; i < num_actions; i++)
        action->entries[i].hw_stats = FLOW_ACTION_HW_STATS_DONT_CARE;
}

// header + n entries, or 0 when it does not fit.
size_t flow_action_size(size_t header, unsigned num_actions)
{
    // Tested before the multiplication, so the product stays within 32 bits and cannot wrap even
    // where size_t is that narrow.
    if (num_actions > FLOW_ACTION_MAX_ENTRIES)
        return 0;
    size_t entries = size_t(num_actions) * sizeof(flow_action_entry);
    // The first bound covers the entries alone. Comparing with the room left above the header
    // catches a sum that would wrap to a tiny size, without overflowing itself.
    if (entries > ~size_t(0) - header)
        return 0;
    return header + entries;
}

} // namespace

// Header and entries share one zeroed block, so one kfree releases both. Null stands for a count
// that does not fit as well as for failed memory. Zero actions is valid and gives a bare header.
flow_rule *flow_rule_alloc(unsigned num_actions)
{
    size_t size = flow_action_size(sizeof(flow_rule), num_actions);
    if (!size)
        return nullptr;
    auto *rule = static_cast<flow_rule *>(kzalloc(size, GFP_KERNEL));
    if (!rule)
        return nullptr;
    flow_action_init(&rule->action, num_actions);
    return rule;
}

// Follows the steps of flow_rule_alloc with another header type; size checks and entry defaults
// belong in the shared helpers so that both stay alike.
flow_offload_action *offload_action_alloc(unsigned num_actions)
{
    size_t size = flow_action_size(sizeof(flow_offload_action), num_actions);
    if (!size)
        return nullptr;
    auto *fl_action = static_cast<flow_offload_action *>(kzalloc(size, GFP_KERNEL));
    if (!fl_action)
        return nullptr;
    flow_action_init(&fl_action->action, num_actions);
    return fl_action;
}

// ---- match views --------------------------------------------------------------------------------

namespace {

// Points the view into the rule's own key and mask buffers. Nothing is copied, so the view lasts
// only as long as they do. Whether the match uses key_id at all is not checked here; the caller
// has to establish that first.
template <typename M> void flow_rule_match_at(const flow_rule *rule, unsigned key_id, M *out)
{
    const flow_match *m = &rule->match;
    unsigned off = m->dissector->offset[key_id];
    // Key and mask share one layout: an offset of 16 gives key + 16 and mask + 16. The pointer
    // type comes from the view, so a view paired with the wrong key id would still compile and
    // read other bytes.
    out->key = reinterpret_cast<decltype(out->key)>(static_cast<u8 *>(m->key) + off);
    out->mask = reinterpret_cast<decltype(out->mask)>(static_cast<u8 *>(m->mask) + off);
}

} // namespace

// Two names may share a view type and differ only in the key id, as vlan and cvlan do, so the id
// is what selects the outer or the second header.
#define VOREL_FLOW_MATCH_FN(fn, type, key_id)                                                                          \
    void flow_rule_match_##fn(const flow_rule *rule, type *out) { flow_rule_match_at(rule, key_id, out); }
VOREL_FLOW_MATCH_FN(control, flow_match_control, FLOW_DISSECTOR_KEY_CONTROL)
VOREL_FLOW_MATCH_FN(basic, flow_match_basic, FLOW_DISSECTOR_KEY_BASIC)
VOREL_FLOW_MATCH_FN(ipv4_addrs, flow_match_ipv4_addrs, FLOW_DISSECTOR_KEY_IPV4_ADDRS)
VOREL_FLOW_MATCH_FN(ipv6_addrs, flow_match_ipv6_addrs, FLOW_DISSECTOR_KEY_IPV6_ADDRS)
VOREL_FLOW_MATCH_FN(ports, flow_match_ports, FLOW_DISSECTOR_KEY_PORTS)
VOREL_FLOW_MATCH_FN(ports_range, flow_match_ports_range, FLOW_DISSECTOR_KEY_PORTS_RANGE)
VOREL_FLOW_MATCH_FN(icmp, flow_match_icmp, FLOW_DISSECTOR_KEY_ICMP)
VOREL_FLOW_MATCH_FN(eth_addrs, flow_match_eth_addrs, FLOW_DISSECTOR_KEY_ETH_ADDRS)
VOREL_FLOW_MATCH_FN(arp, flow_match_arp, FLOW_DISSECTOR_KEY_ARP)
VOREL_FLOW_MATCH_FN(vlan, flow_match_vlan, FLOW_DISSECTOR_KEY_VLAN)
VOREL_FLOW_MATCH_FN(enc_keyid, flow_match_enc_keyid, FLOW_DISSECTOR_KEY_ENC_KEYID)
VOREL_FLOW_MATCH_FN(enc_ipv4_addrs, flow_match_ipv4_addrs, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS)
VOREL_FLOW_MATCH_FN(enc_ipv6_addrs, flow_match_ipv6_addrs, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS)
VOREL_FLOW_MATCH_FN(enc_control, flow_match_control, FLOW_DISSECTOR_KEY_ENC_CONTROL)
VOREL_FLOW_MATCH_FN(enc_ports, flow_match_ports, FLOW_DISSECTOR_KEY_ENC_PORTS)
VOREL_FLOW_MATCH_FN(mpls, flow_match_mpls, FLOW_DISSECTOR_KEY_MPLS)
VOREL_FLOW_MATCH_FN(tcp, flow_match_tcp, FLOW_DISSECTOR_KEY_TCP)
VOREL_FLOW_MATCH_FN(ip, flow_match_ip, FLOW_DISSECTOR_KEY_IP)
VOREL_FLOW_MATCH_FN(cvlan, flow_match_vlan, FLOW_DISSECTOR_KEY_CVLAN)
VOREL_FLOW_MATCH_FN(enc_ip, flow_match_ip, FLOW_DISSECTOR_KEY_ENC_IP)
VOREL_FLOW_MATCH_FN(enc_opts, flow_match_enc_opts, FLOW_DISSECTOR_KEY_ENC_OPTS)
VOREL_FLOW_MATCH_FN(meta, flow_match_meta, FLOW_DISSECTOR_KEY_META)
VOREL_FLOW_MATCH_FN(ct, flow_match_ct, FLOW_DISSECTOR_KEY_CT)
VOREL_FLOW_MATCH_FN(pppoe, flow_match_pppoe, FLOW_DISSECTOR_KEY_PPPOE)
VOREL_FLOW_MATCH_FN(l2tpv3, flow_match_l2tpv3, FLOW_DISSECTOR_KEY_L2TPV3)
VOREL_FLOW_MATCH_FN(ipsec, flow_match_ipsec, FLOW_DISSECTOR_KEY_IPSEC)
#undef VOREL_FLOW_MATCH_FN

// ---- action cookies -------------------------------------------------------------------------------

flow_action_cookie *flow_action_cookie_create(const void *data, unsigned len, gfp_t gfp)
{
    // The bytes are copied into the same allocation, so the caller keeps ownership of data and one
    // kfree releases the cookie. The caller chooses gfp to suit its context.
    auto *cookie = static_cast<flow_action_cookie *>(kmalloc(sizeof(flow_action_cookie) + len, gfp));
    if (!cookie)
        return nullptr;
    cookie->cookie_len = len;
    memcpy(cookie->cookie, data, len);
    return cookie;
}

void flow_action_cookie_destroy(flow_action_cookie *cookie) { kfree(cookie); }

// ---- callback blocks ----------------------------------------------------------------------------

flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t cb, void *cb_ident, void *cb_priv, void (*release)(void *cb_priv))
{
    // The zeroing matters: refcnt starts at 0, and driver_list.next stays null until a driver
    // links the block, which flow_indr_dev_unregister relies on.
    auto *block_cb = static_cast<flow_block_cb *>(kzalloc(sizeof(flow_block_cb), GFP_KERNEL));
    // Failure is an error pointer, not null, so callers must test it with IS_ERR.
    if (!block_cb)
        return ERR_PTR<flow_block_cb>(-ENOMEM);
    block_cb->cb = cb;
    block_cb->cb_ident = cb_ident;
    block_cb->cb_priv = cb_priv;
    block_cb->release = release;
    return block_cb;
}

// Runs release before the record holding its argument goes away. It neither unlinks the block from
// a list nor looks at refcnt; both are up to the caller.
void flow_block_cb_free(flow_block_cb *block_cb)
{
    if (block_cb->release)
        block_cb->release(block_cb->cb_priv);
    kfree(block_cb);
}

// A block is identified by the pair of cb and cb_ident, so one callback can be present several
// times with different identities. Returns null when the pair is not on this block.
flow_block_cb *flow_block_cb_lookup(flow_block *block, flow_setup_cb_t cb, void *cb_ident)
{
    for (flow_block_cb *block_cb : list_entries(&block->cb_list, &flow_block_cb::list))
        if (block_cb->cb == cb && block_cb->cb_ident == cb_ident)
            return block_cb;
    return nullptr;
}

void *flow_block_cb_priv(flow_block_cb *block_cb) { return block_cb->cb_priv; }

// A plain increment with no locking of its own, so callers must serialize it with the decrement.
void flow_block_cb_incref(flow_block_cb *block_cb) { block_cb->refcnt++; }

// Returns the new count so that the caller can act on zero; nothing is freed here.
unsigned flow_block_cb_decref(flow_block_cb *block_cb) { return --block_cb->refcnt; }

// Searches the driver's list rather than one block's, so a pair counts as busy even when it is
// bound to a different block.
bool flow_block_cb_is_busy(flow_setup_cb_t cb, void *cb_ident, list_head *driver_block_list)
{
    for (flow_block_cb *block_cb : list_entries(driver_block_list, &flow_block_cb::driver_list))
        if (block_cb->cb == cb && block_cb->cb_ident == cb_ident)
            return true;
    return false;
}

// A bind puts the new block on two lists, the request's and the driver's, and an unbind has to
// undo both. The driver list is stored in the request before the command is examined, so it is set
// even when the command then fails.
int flow_block_cb_setup_simple(flow_block_offload *f, list_head *driver_list, flow_setup_cb_t cb, void *cb_ident,
                               void *cb_priv, bool ingress_only)
{
    if (ingress_only && f->binder_type != FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS)
        return -EOPNOTSUPP;
    f->driver_block_list = driver_list;
    switch (f->command) {
    case FLOW_BLOCK_BIND: {
        // Checked before allocating, so a refused bind leaves nothing to undo.
        if (flow_block_cb_is_busy(cb, cb_ident, driver_list))
            return -EBUSY;
        // With no release function, flow_block_cb_free leaves cb_priv alone and it remains the
        // driver's to free.
        flow_block_cb *block_cb = flow_block_cb_alloc(cb, cb_ident, cb_priv, nullptr);
        if (IS_ERR(block_cb))
            return int(PTR_ERR(block_cb));
        flow_block_cb_add(block_cb, f);
        list_add(&block_cb->driver_list, driver_list);
        return 0;
    }
    case FLOW_BLOCK_UNBIND: {
        // The lookup goes through the request's block, so a pair bound only to another block gives
        // -ENOENT.
        flow_block_cb *block_cb = flow_block_cb_lookup(f->block, cb, cb_ident);
        if (!block_cb)
            return -ENOENT;
        flow_block_cb_remove(block_cb, f);
        list_del(&block_cb->driver_list);
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}

// ---- indirect registration ----------------------------------------------------------------------

namespace {

// Held while bind callbacks run, so a callback must not register, unregister or start an offload
// setup itself: each of these takes the mutex again and would deadlock.
DEFINE_MUTEX(flow_indr_block_lock);
LIST_HEAD(flow_block_indr_list);     // indirect callback blocks
LIST_HEAD(flow_block_indr_dev_list); // registered indirect callbacks
LIST_HEAD(flow_indir_dev_list);      // remembered bind requests

// Steps back from the embedded member to its block. Valid only for a flow_block_indr that lies
// inside a flow_block_cb.
flow_block_cb *block_cb_of_indr(flow_block_indr *indr)
{
    return reinterpret_cast<flow_block_cb *>(reinterpret_cast<u8 *>(indr) - offsetof(flow_block_cb, indr));
}

// One record per distinct pair of cb and cb_priv. refcnt counts repeated registrations, so a
// request reaches the pair once however often it was registered.
struct flow_indr_dev {
    list_head list;
    flow_indr_block_bind_cb_t cb;
    void *cb_priv;
    unsigned refcnt;
};

// A bind kept for callbacks that register later, with data as its key. The pointers are stored
// without taking references, so the unbind carrying the same data must arrive before dev, sch or
// cb_list goes away.
struct flow_indir_dev_info {
    void *data;
    net_device *dev;
    qdisc *sch;
    u32 type;
    void (*cleanup)(flow_block_cb *block_cb);
    list_head list;
    flow_block_command command;
    flow_block_binder_type binder_type;
    list_head *cb_list;
};

// Offers each remembered bind to one new callback. The caller holds the mutex, which keeps the
// list stable during the walk.
void existing_qdiscs_register(flow_indr_block_bind_cb_t cb, void *cb_priv)
{
    for (flow_indir_dev_info *cur : list_entries(&flow_indir_dev_list, &flow_indir_dev_info::list)) {
        // Each replay gets a fresh request with its own list, so blocks cannot end up with another
        // bind's owner. Fields not set below stay zero, and a callback must cope with that.
        flow_block_offload bo = {};
        bo.command = cur->command;
        bo.binder_type = cur->binder_type;
        INIT_LIST_HEAD(&bo.cb_list);
        cb(cur->dev, cur->sch, cb_priv, cur->type, &bo, cur->data, cur->cleanup);
        // The callback's result is not examined: one that declines leaves the list empty, and the
        // splice then adds nothing.
        list_splice(&bo.cb_list, cur->cb_list);
    }
}

flow_indir_dev_info *find_indir_dev(void *data)
{
    for (flow_indir_dev_info *cur : list_entries(&flow_indir_dev_list, &flow_indir_dev_info::list))
        if (cur->data == data)
            return cur;
    return nullptr;
}

// A second bind with the same data keeps the first record unchanged, even if the device or type
// differs.
void indir_dev_add(void *data, net_device *dev, qdisc *sch, u32 type, void (*cleanup)(flow_block_cb *block_cb),
                   flow_block_offload *bo)
{
    // A request without the classifier's list cannot take replayed blocks: not remembered.
    if (!bo->cb_list_head || find_indir_dev(data))
        return;
    auto *info = static_cast<flow_indir_dev_info *>(kzalloc(sizeof(flow_indir_dev_info), GFP_KERNEL));
    if (!info)
        return; // the request still reaches the callbacks registered now
    info->data = data;
    info->dev = dev;
    info->sch = sch;
    info->type = type;
    info->cleanup = cleanup;
    info->command = bo->command;
    info->binder_type = bo->binder_type;
    info->cb_list = bo->cb_list_head;
    list_add(&info->list, &flow_indir_dev_list);
}

void indir_dev_remove(void *data)
{
    flow_indir_dev_info *info = find_indir_dev(data);
    // A missing record is normal, since the bind may have carried no list or its allocation may
    // have failed.
    if (!info)
        return;
    list_del(&info->list);
    kfree(info);
}

} // namespace

// Registering a known pair again only raises its count, with no replay, because that callback has
// already been offered the remembered requests.
int flow_indr_dev_register(flow_indr_block_bind_cb_t cb, void *cb_priv)
{
    mutex_lock(&flow_indr_block_lock);
    for (flow_indr_dev *indr_dev : list_entries(&flow_block_indr_dev_list, &flow_indr_dev::list)) {
        if (indr_dev->cb == cb && indr_dev->cb_priv == cb_priv) {
            indr_dev->refcnt++;
            mutex_unlock(&flow_indr_block_lock);
            return 0;
        }
    }
    auto *indr_dev = static_cast<flow_indr_dev *>(kzalloc(sizeof(flow_indr_dev), GFP_KERNEL));
    if (!indr_dev) {
        mutex_unlock(&flow_indr_block_lock);
        return -ENOMEM;
    }
    indr_dev->cb = cb;
    indr_dev->cb_priv = cb_priv;
    indr_dev->refcnt = 1;
    list_add(&indr_dev->list, &flow_block_indr_dev_list);
    // Insertion and replay share one hold of the mutex. If it were dropped in between, a bind
    // arriving in the gap would reach the callback through the list and then a second time through
    // the replay.
    existing_qdiscs_register(cb, cb_priv);
    mutex_unlock(&flow_indr_block_lock);
    return 0;
}

// Undoes one registration; only the last one tears anything down. release must be the function the
// blocks were allocated with, because it is half of what identifies them below.
void flow_indr_dev_unregister(flow_indr_block_bind_cb_t cb, void *cb_priv, void (*release)(void *cb_priv))
{
    LIST_HEAD(cleanup_list);
    flow_indr_dev *found = nullptr;
    mutex_lock(&flow_indr_block_lock);
    for (flow_indr_dev *indr_dev : list_entries(&flow_block_indr_dev_list, &flow_indr_dev::list)) {
        if (indr_dev->cb == cb && indr_dev->cb_priv == cb_priv) {
            found = indr_dev;
            break;
        }
    }
    if (!found || --found->refcnt > 0) {
        mutex_unlock(&flow_indr_block_lock);
        return;
    }
    // Taken off the list first, so no later request reaches this callback.
    list_del(&found->list);
    for (flow_block_indr *indr : list_entries_safe(&flow_block_indr_list, &flow_block_indr::list)) {
        flow_block_cb *block_cb = block_cb_of_indr(indr);
        // Matching blocks move to a private list while the mutex is held, so the cleanup functions
        // can run after it is dropped and may take it themselves.
        if (block_cb->release == release && indr->cb_priv == cb_priv)
            list_move(&indr->list, &cleanup_list);
    }
    mutex_unlock(&flow_indr_block_lock);
    for (flow_block_indr *indr : list_entries_safe(&cleanup_list, &flow_block_indr::list)) {
        flow_block_cb *block_cb = block_cb_of_indr(indr);
        // A block the driver never put on its own list has nothing to leave there.
        if (block_cb->driver_list.next)
            list_del(&block_cb->driver_list);
        // Unlinked before cleanup, which may free the block and the list node inside it.
        list_del(&indr->list);
        indr->cleanup(block_cb);
    }
    kfree(found);
}

// Changes flow_block_indr_list without locking, so the caller must hold the mutex, as is the case
// inside a bind callback.
flow_block_cb *flow_indr_block_cb_alloc(flow_setup_cb_t cb, void *cb_ident, void *cb_priv,
                                        void (*release)(void *cb_priv), flow_block_offload *bo, net_device *dev,
                                        qdisc *sch, void *data, void *indr_cb_priv,
                                        void (*cleanup)(flow_block_cb *block_cb))
{
    flow_block_cb *block_cb = flow_block_cb_alloc(cb, cb_ident, cb_priv, release);
    if (IS_ERR(block_cb))
        return block_cb;
    block_cb->indr.binder_type = bo->binder_type;
    block_cb->indr.data = data;
    // Not the block's own cb_priv but the pointer registered with the bind callback; unregistering
    // compares this one, and a mismatch would leave the block behind.
    block_cb->indr.cb_priv = indr_cb_priv;
    block_cb->indr.dev = dev;
    block_cb->indr.sch = sch;
    block_cb->indr.cleanup = cleanup;
    list_add(&block_cb->indr.list, &flow_block_indr_list);
    return block_cb;
}

// bo may be null: nothing is then remembered or forgotten, and the result is the number of
// callbacks that returned 0.
int flow_indr_dev_setup_offload(net_device *dev, qdisc *sch, u32 type, void *data, flow_block_offload *bo,
                                void (*cleanup)(flow_block_cb *block_cb))
{
    int count = 0;
    mutex_lock(&flow_indr_block_lock);
    if (bo) {
        if (bo->command == FLOW_BLOCK_BIND)
            indir_dev_add(data, dev, sch, type, cleanup, bo);
        else if (bo->command == FLOW_BLOCK_UNBIND)
            indir_dev_remove(data);
    }
    for (flow_indr_dev *this_ : list_entries(&flow_block_indr_dev_list, &flow_indr_dev::list))
        if (!this_->cb(dev, sch, this_->cb_priv, type, bo, data, cleanup))
            count++;
    mutex_unlock(&flow_indr_block_lock);
    // With a request, the blocks left on its list decide. Two callbacks returning 0 without adding
    // a block give -EOPNOTSUPP, not 2.
    return bo && list_empty(&bo->cb_list) ? -EOPNOTSUPP : count;
}

// Reads the list without the mutex, so the answer may be outdated by the time it is used.
bool flow_indr_dev_exists() { return !list_empty(&flow_block_indr_dev_list); }

} // namespace vorel
