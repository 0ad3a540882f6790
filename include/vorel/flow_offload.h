// Flow offload: match-and-action rules handed to drivers that run them in hardware, the
// callback blocks through which drivers attach to a classifier's block, and indirect
// registration for devices a driver does not own (net/core/flow_offload.cpp).
#pragma once

#include <vorel/flow_dissector.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

// Declares the data that passes between a classifier and a driver. A rule pairs a match with an
// action list: the match's dissector says which keys are present and where they lie in the key and
// mask blobs, and the typed views give pointers to one key at a time. Callback blocks carry two
// list nodes, so a driver can keep one on its own list while it also sits on a request's or a
// block's list. The inline add and remove helpers only relink the second node onto a request.
// Indirect registration reuses the same callback block, with extra state embedded in it.
struct net_device;
struct netlink_extack;
struct qdisc;

// What an action does.
enum flow_action_id : u32 {
    // Zero is a real action, so an entry that was zeroed and never given an id reads as accept.
    FLOW_ACTION_ACCEPT = 0,
    FLOW_ACTION_DROP,
    FLOW_ACTION_TRAP,
    FLOW_ACTION_GOTO,
    FLOW_ACTION_REDIRECT,
    FLOW_ACTION_MIRRED,
    FLOW_ACTION_REDIRECT_INGRESS,
    FLOW_ACTION_MIRRED_INGRESS,
    FLOW_ACTION_VLAN_PUSH,
    FLOW_ACTION_VLAN_POP,
    FLOW_ACTION_VLAN_MANGLE,
    FLOW_ACTION_TUNNEL_ENCAP,
    FLOW_ACTION_TUNNEL_DECAP,
    FLOW_ACTION_MANGLE,
    FLOW_ACTION_ADD,
    FLOW_ACTION_CSUM,
    FLOW_ACTION_MARK,
    FLOW_ACTION_PTYPE,
    FLOW_ACTION_PRIORITY,
    FLOW_ACTION_RX_QUEUE_MAPPING,
    FLOW_ACTION_WAKE,
    FLOW_ACTION_QUEUE,
    FLOW_ACTION_SAMPLE,
    FLOW_ACTION_POLICE,
    FLOW_ACTION_CT,
    FLOW_ACTION_INVALID,
};

// Hardware statistics kinds an action accepts: immediate, delayed, disabled; 7 = any.
constexpr u8 FLOW_ACTION_HW_STATS_IMMEDIATE = 1, FLOW_ACTION_HW_STATS_DELAYED = 2, FLOW_ACTION_HW_STATS_ANY = 3,
             FLOW_ACTION_HW_STATS_DISABLED = 4, FLOW_ACTION_HW_STATS_DONT_CARE = 7;

// An action's opaque cookie.
struct flow_action_cookie {
    // Length in bytes of the array that follows. The record is 4 bytes plus the data, so a 16-byte
    // cookie takes 20, and copying the struct by value loses the cookie bytes.
    u32 cookie_len;
    u8 cookie[];
};
flow_action_cookie *flow_action_cookie_create(const void *data, unsigned len, gfp_t gfp);
void flow_action_cookie_destroy(flow_action_cookie *cookie);

// One action (120 bytes).
struct alignas(8) flow_action_entry {
    flow_action_id id;
    u32 hw_index;
    // A bit mask: 3 takes immediate or delayed statistics, 7 also takes disabled, and 0 names no
    // kind at all.
    u8 hw_stats;
    u8 reserved[3];
    u32 reserved2;
    // The members share storage and nothing but id tells which one is valid, so read only the
    // member that belongs to the entry's action.
    union {
        u32 chain_index;        // goto
        net_device *dev;        // redirect, mirred
        u32 mark;               // mark
        u32 priority;           // priority
        u16 rx_queue;           // receive-queue mapping
        struct {                // queue
            u32 ctx;            // RSS context
            u32 index;          // queue within it
            u8 vf;              // virtual function (0: the device)
        } queue;
        struct {                // vlan push, pop and mangle
            u16 vid;
            be16 proto;
            u8 prio;
        } vlan;
        // Fixes the union at 104 bytes whatever the pointer size; with the 16 bytes before it the
        // entry is 120. A new member larger than this breaks the assertion below.
        u8 raw[104];
    };
};
static_assert(sizeof(flow_action_entry) == 120);

struct flow_action {
    // The entries carry no terminator, so this count is the only bound on them. Three actions take
    // 8 + 3 * 120 = 368 bytes from the start of this struct.
    u32 num_entries;
    u32 pad;
    flow_action_entry entries[];
};

// A rule's match: the dissector naming where each key lies in the key and mask blobs.
struct flow_match {
    // Must be set before flow_rule_match_key is used, which reads it without a null test.
    flow_dissector *dissector;
    // The mask comes before the key here, while the typed views below put the key first;
    // positional initialisers do not carry over from one to the other.
    void *mask;
    void *key;
};

struct flow_rule {
    flow_match match;
    // Has to stay last, because its entries run on past the end of the struct.
    flow_action action;
};

// A rule with room for num_actions actions, zeroed, every action's statistics kind "any";
// null when the size does not fit or memory is short.
flow_rule *flow_rule_alloc(unsigned num_actions);

// An action-offload request: a 64-byte header, then the action list.
struct flow_offload_action {
    netlink_extack *extack;
    u32 command;
    u32 id;
    u32 index;
    unsigned long cookie;
    // Fills the header up to 64 bytes with 4-byte pointers and longs: five words before it make
    // 20, and 11 * 4 = 44. A new header field has to take its room from here.
    u32 reserved[11];
    flow_action action;
};
// 64 bytes of header plus the 8 of an empty action list. Only 4-byte pointer builds are checked,
// since wider pointers change the header's size.
static_assert(sizeof(void *) != 4 || sizeof(flow_offload_action) == 72);
flow_offload_action *offload_action_alloc(unsigned num_actions);

// The typed views of one key of a match.
#define VOREL_FLOW_MATCH(name, type)                                                                                   \
    struct flow_match_##name {                                                                                         \
        type *key, *mask;                                                                                              \
    };
// Each view holds two pointers and no copy, so it must not outlive the storage it points into.
VOREL_FLOW_MATCH(control, flow_dissector_key_control)
VOREL_FLOW_MATCH(basic, flow_dissector_key_basic)
VOREL_FLOW_MATCH(ipv4_addrs, flow_dissector_key_ipv4_addrs)
VOREL_FLOW_MATCH(ipv6_addrs, flow_dissector_key_ipv6_addrs)
VOREL_FLOW_MATCH(ports, flow_dissector_key_ports)
VOREL_FLOW_MATCH(ports_range, flow_dissector_key_ports_range)
VOREL_FLOW_MATCH(icmp, flow_dissector_key_icmp)
VOREL_FLOW_MATCH(eth_addrs, flow_dissector_key_eth_addrs)
VOREL_FLOW_MATCH(arp, flow_dissector_key_arp)
VOREL_FLOW_MATCH(vlan, flow_dissector_key_vlan)
VOREL_FLOW_MATCH(enc_keyid, flow_dissector_key_keyid)
VOREL_FLOW_MATCH(mpls, flow_dissector_key_mpls)
VOREL_FLOW_MATCH(tcp, flow_dissector_key_tcp)
VOREL_FLOW_MATCH(ip, flow_dissector_key_ip)
VOREL_FLOW_MATCH(meta, flow_dissector_key_meta)
VOREL_FLOW_MATCH(pppoe, flow_dissector_key_pppoe)
VOREL_FLOW_MATCH(l2tpv3, flow_dissector_key_l2tpv3)
VOREL_FLOW_MATCH(ipsec, flow_dissector_key_ipsec)
#undef VOREL_FLOW_MATCH
// Keys of their own layout (tunnel options, connection tracking): raw views.
struct flow_match_opaque {
    // Both aliases below name this one type, so the compiler does not notice when one is passed
    // for the other.
    void *key, *mask;
};
using flow_match_enc_opts = flow_match_opaque;
using flow_match_ct = flow_match_opaque;

// Tests one bit of used_keys: key 4 (ports) tests 0x10. The offset table cannot answer this, as a
// key placed at offset 0 looks the same there as one that was never added.
inline bool flow_rule_match_key(const flow_rule *rule, unsigned key) { return dissector_uses_key(rule->match.dissector, key); }

void flow_rule_match_control(const flow_rule *rule, flow_match_control *out);
void flow_rule_match_basic(const flow_rule *rule, flow_match_basic *out);
void flow_rule_match_ipv4_addrs(const flow_rule *rule, flow_match_ipv4_addrs *out);
void flow_rule_match_ipv6_addrs(const flow_rule *rule, flow_match_ipv6_addrs *out);
void flow_rule_match_ports(const flow_rule *rule, flow_match_ports *out);
void flow_rule_match_ports_range(const flow_rule *rule, flow_match_ports_range *out);
void flow_rule_match_icmp(const flow_rule *rule, flow_match_icmp *out);
void flow_rule_match_eth_addrs(const flow_rule *rule, flow_match_eth_addrs *out);
void flow_rule_match_arp(const flow_rule *rule, flow_match_arp *out);
void flow_rule_match_vlan(const flow_rule *rule, flow_match_vlan *out);
void flow_rule_match_enc_keyid(const flow_rule *rule, flow_match_enc_keyid *out);
// The outer-header getters for addresses, control, ports and IP fill the same view types as the
// inner ones, so only the function called tells which header a view describes.
void flow_rule_match_enc_ipv4_addrs(const flow_rule *rule, flow_match_ipv4_addrs *out);
void flow_rule_match_enc_ipv6_addrs(const flow_rule *rule, flow_match_ipv6_addrs *out);
void flow_rule_match_enc_control(const flow_rule *rule, flow_match_control *out);
void flow_rule_match_enc_ports(const flow_rule *rule, flow_match_ports *out);
void flow_rule_match_mpls(const flow_rule *rule, flow_match_mpls *out);
void flow_rule_match_tcp(const flow_rule *rule, flow_match_tcp *out);
void flow_rule_match_ip(const flow_rule *rule, flow_match_ip *out);
// Shares the view type of the outer tag's getter, but the key is a separate one (22, against 10
// for the VLAN key).
void flow_rule_match_cvlan(const flow_rule *rule, flow_match_vlan *out);
void flow_rule_match_enc_ip(const flow_rule *rule, flow_match_ip *out);
void flow_rule_match_enc_opts(const flow_rule *rule, flow_match_enc_opts *out);
void flow_rule_match_meta(const flow_rule *rule, flow_match_meta *out);
void flow_rule_match_ct(const flow_rule *rule, flow_match_ct *out);
void flow_rule_match_pppoe(const flow_rule *rule, flow_match_pppoe *out);
void flow_rule_match_l2tpv3(const flow_rule *rule, flow_match_l2tpv3 *out);
void flow_rule_match_ipsec(const flow_rule *rule, flow_match_ipsec *out);

// ---- callback blocks ----------------------------------------------------------------------------

enum flow_block_command : u32 { FLOW_BLOCK_BIND = 0, FLOW_BLOCK_UNBIND = 1 };
enum flow_block_binder_type : u32 {
    FLOW_BLOCK_BINDER_TYPE_UNSPEC = 0,
    FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS = 1,
    FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS = 2,
    FLOW_BLOCK_BINDER_TYPE_RED_EARLY_DROP = 3,
    FLOW_BLOCK_BINDER_TYPE_RED_MARK = 4,
};

// A classifier's block: the callback blocks bound to it.
struct flow_block {
    list_head cb_list;
};
// Needed before the list is used. An empty head points to itself, so an initialised block must not
// be copied or moved by value.
inline void flow_block_init(flow_block *block) { INIT_LIST_HEAD(&block->cb_list); }

// A bind or unbind request from a classifier.
struct flow_block_offload {
    // Bind is 0, so a zeroed request reads as a bind with an unspecified binder type.
    flow_block_command command;
    flow_block_binder_type binder_type;
    bool block_shared;
    bool unlocked_driver_cb;
    struct net *net;
    flow_block *block;
    list_head cb_list;            // the callback blocks to bind or unbind
    list_head *driver_block_list; // the driver's own list
    netlink_extack *extack;
    qdisc *sch;
    list_head *cb_list_head;
};

using flow_setup_cb_t = int (*)(u32 type, void *type_data, void *cb_priv);

struct flow_block_cb;
struct flow_block_indr {
    list_head list;
    flow_block_binder_type binder_type;
    net_device *dev;
    qdisc *sch;
    void *data;
    void *cb_priv;
    void (*cleanup)(flow_block_cb *block_cb);
};

struct flow_block_cb {
    // A node separate from list, so that membership of the driver's list does not depend on which
    // request or block holds the record.
    list_head driver_list;
    list_head list;
    flow_setup_cb_t cb;
    // Lookup and the busy test take this together with cb, so one callback function can serve
    // several blocks told apart by their identity.
    void *cb_ident;
    void *cb_priv;
    void (*release)(void *cb_priv);
    flow_block_indr indr;
    // A plain integer, not a refcount_t: it brings no atomicity or saturation of its own.
    u32 refcnt;
};
// With 4-byte pointers: 32 bytes up to indr, 32 for indr and 4 for the count.
static_assert(sizeof(void *) != 4 || sizeof(flow_block_cb) == 68);

// A zeroed block (may sleep), or ERR_PTR(-ENOMEM).
flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t cb, void *cb_ident, void *cb_priv, void (*release)(void *cb_priv));
void flow_block_cb_free(flow_block_cb *block_cb);
flow_block_cb *flow_block_cb_lookup(flow_block *block, flow_setup_cb_t cb, void *cb_ident);
void *flow_block_cb_priv(flow_block_cb *block_cb);
void flow_block_cb_incref(flow_block_cb *block_cb);
unsigned flow_block_cb_decref(flow_block_cb *block_cb);
bool flow_block_cb_is_busy(flow_setup_cb_t cb, void *cb_ident, list_head *driver_block_list);
int flow_block_cb_setup_simple(flow_block_offload *f, list_head *driver_list, flow_setup_cb_t cb, void *cb_ident,
                               void *cb_priv, bool ingress_only);
inline void flow_block_cb_add(flow_block_cb *block_cb, flow_block_offload *offload)
{
    // Appends to the request's list, not the block's, keeping the order of the calls. The node
    // must not be on a list already, because its old links are overwritten without unlinking it.
    list_add_tail(&block_cb->list, &offload->cb_list);
}
inline void flow_block_cb_remove(flow_block_cb *block_cb, flow_block_offload *offload)
{
    // Unlinks the node from the list it is on, so it must be on one, and puts it at the front of
    // the request's list: removing A and then B leaves B before A. The record is not freed and
    // stays on the driver's list.
    list_move(&block_cb->list, &offload->cb_list);
}

// ---- indirect registration ----------------------------------------------------------------------

using flow_indr_block_bind_cb_t = int (*)(net_device *dev, qdisc *sch, void *cb_priv, u32 type,
                                          void *type_data, void *data, void (*cleanup)(flow_block_cb *block_cb));

int flow_indr_dev_register(flow_indr_block_bind_cb_t cb, void *cb_priv);
void flow_indr_dev_unregister(flow_indr_block_bind_cb_t cb, void *cb_priv, void (*release)(void *cb_priv));
flow_block_cb *flow_indr_block_cb_alloc(flow_setup_cb_t cb, void *cb_ident, void *cb_priv,
                                        void (*release)(void *cb_priv), flow_block_offload *bo, net_device *dev,
                                        qdisc *sch, void *data, void *indr_cb_priv,
                                        void (*cleanup)(flow_block_cb *block_cb));
// Most arguments have a counterpart in flow_indr_block_bind_cb_t; cb_priv has none here, as it is
// given to flow_indr_dev_register.
int flow_indr_dev_setup_offload(net_device *dev, qdisc *sch, u32 type, void *data,
                                flow_block_offload *bo, void (*cleanup)(flow_block_cb *block_cb));
bool flow_indr_dev_exists();

} // namespace vorel
