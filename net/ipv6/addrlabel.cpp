// The address-label table of source address selection: per namespace, a list of prefixes
// (optionally bound to a device) with their labels, most specific first, starting with the
// default policy; the label lookup and the label messages of routing netlink.
#include <vorel/addrconf.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>

namespace vorel {

namespace {

// Keeps an ordered list of labelled prefixes for each network namespace and gives an address the
// label of the first entry that matches it. Namespace start-up fills the list through the same
// ip6addrlbl_add that netlink requests use, so one rule sorts the defaults and the configured
// entries. Writers link and unlink under the table's spinlock. Lookups, dumps and get requests
// walk under RCU alone, so unlinked entries are freed through call_rcu. Successful adds advance a
// sequence number that dump and get replies carry.
constexpr u8 AF_INET6_NUM = 10;
// Strict requests: no bytes after the attributes and no unknown type; attributes of the
// unspecified kind (addresses) stay allowed.
constexpr unsigned NL_VALIDATE_REQUEST = NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE;

// Fixed header of a label message, read and written in place: four single bytes and two 32-bit
// words, 4 + 8 = 12 bytes.
struct ifaddrlblmsg {
    u8 ifal_family;
    u8 __ifal_reserved;
    u8 ifal_prefixlen;
    u8 ifal_flags;
    u32 ifal_index;
    // Replies carry the table's seq here; strict dump and get requests must leave it 0.
    u32 ifal_seq;
};
static_assert(sizeof(ifaddrlblmsg) == 12);

// IFAL_MAX sizes the parsed attribute arrays (slots 0 to 2) and the policy table, so a new
// attribute has to raise it.
enum { IFAL_ADDRESS = 1, IFAL_LABEL = 2, IFAL_MAX = 2 };

// An entry is filled completely before it is linked and not edited in place afterwards. Changing a
// label links a new entry instead, so a reader under RCU cannot see a half-changed one.
struct ip6addrlbl_entry {
    in6_addr prefix;
    int prefixlen;
    // Device the entry is bound to, or 0 for any device.
    int ifindex;
    // Address kind the entry is restricted to, or 0 when the prefix alone decides.
    int addrtype;
    u32 label;
    hlist_node list;
    rcu_head rcu;
};

struct ip6addrlbl_init {
    u8 prefix[16];
    int prefixlen;
    u32 label;
};

// The default policy, added in this order.
const ip6addrlbl_init ip6addrlbl_init_table[] = {
    {{}, 0, 1},
    {{0xfc}, 7, 5},
    {{0xfe, 0xc0}, 10, 11},
    {{0x20, 0x02}, 16, 2},
    {{0x3f, 0xfe}, 16, 12},
    {{0x20, 0x01}, 32, 6},
    {{0x20, 0x01, 0x00, 0x10}, 28, 7},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 4},
    {{}, 96, 3},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 0},
};

// Keeps just the bits an entry's addrtype can hold. The match compares whole values, so other type
// bits left in would make an entry with a kind miss.
int addrtype_kind(int type) { return type & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK); }

bool __ip6addrlbl_match(const ip6addrlbl_entry *p, const in6_addr *addr, int addrtype, int ifindex)
{
    if (p->ifindex && p->ifindex != ifindex)
        return false;
    if (p->addrtype && p->addrtype != addrtype)
        return false;
    // Compares the leading prefixlen bits only. A length of 0 matches every address, which makes
    // the default entry with label 1 the fallback at the end of the list.
    return ipv6_prefix_equal(addr, &p->prefix, unsigned(p->prefixlen));
}

// The caller holds the RCU read lock and must finish with the entry before dropping it. The first
// match is the most specific one only because __ip6addrlbl_add keeps the list sorted. Null means
// no entry matched.
const ip6addrlbl_entry *__ipv6_addr_label(net *n, const in6_addr *addr, int type, int ifindex)
{
    for (ip6addrlbl_entry *p : hlist_entries_rcu(&n->ipv6.ip6addrlbl_table.head, &ip6addrlbl_entry::list))
        if (__ip6addrlbl_match(p, addr, type, ifindex))
            return p;
    return nullptr;
}

// Returns an unlinked entry that the caller owns, or an error pointer, never null. The kind is
// taken from the prefix as given, before its host bits are cleared.
ip6addrlbl_entry *ip6addrlbl_alloc(const in6_addr *prefix, int prefixlen, int ifindex, u32 label)
{
    int addrtype = addrtype_kind(ipv6_addr_type(prefix));
    switch (addrtype) {
    case IPV6_ADDR_MAPPED:
        // The mapped range is itself 96 bits long. A /96 keeps the kind, a /64 covers other
        // addresses too and so drops the restriction, and a /104 is refused.
        if (prefixlen > 96)
            return ERR_PTR<ip6addrlbl_entry>(-EINVAL);
        if (prefixlen < 96)
            addrtype = 0;
        break;
    case IPV6_ADDR_COMPATv4:
        // A longer prefix such as /120 is accepted here, unlike in the mapped case, but carries no
        // kind.
        if (prefixlen != 96)
            addrtype = 0;
        break;
    case IPV6_ADDR_LOOPBACK:
        if (prefixlen != 128)
            addrtype = 0;
        break;
    default:
        break;
    }
    auto *e = static_cast<ip6addrlbl_entry *>(kzalloc(sizeof(ip6addrlbl_entry), GFP_KERNEL));
    if (!e)
        return ERR_PTR<ip6addrlbl_entry>(-ENOMEM);
    // Clears the bits past prefixlen, so that two spellings of one prefix compare equal when
    // entries are searched.
    ipv6_addr_prefix(&e->prefix, prefix, prefixlen);
    e->prefixlen = prefixlen;
    e->ifindex = ifindex;
    e->addrtype = addrtype;
    e->label = label;
    INIT_HLIST_NODE(&e->list);
    return e;
}

void ip6addrlbl_free_rcu(rcu_head *h) { kfree(container_of(h, ip6addrlbl_entry, rcu)); }

// Runs under the table lock. On 0 the list owns newp; on -EEXIST it still belongs to the caller.
int __ip6addrlbl_add(net *n, ip6addrlbl_entry *newp, bool replace)
{
    hlist_head *head = &n->ipv6.ip6addrlbl_table.head;
    ip6addrlbl_entry *last = nullptr;
    for (ip6addrlbl_entry *p : hlist_entries(head, &ip6addrlbl_entry::list)) {
        if (p->prefixlen == newp->prefixlen && p->ifindex == newp->ifindex &&
            ipv6_addr_equal(&p->prefix, &newp->prefix)) {
            if (!replace)
                return -EEXIST;
            // The new entry takes over the old one's position. Readers may still stand on the old
            // entry, hence the deferred free.
            hlist_replace_rcu(&p->list, &newp->list);
            call_rcu(&p->rcu, ip6addrlbl_free_rcu);
            return 0;
        }
        // Longer prefixes go first, and within one length entries bound to a device stay ahead of
        // unbound ones. With lengths 32, 16, 16, 10, 7, 0 listed, a new /28 passes the 32 and is
        // linked before the first 16.
        if ((p->prefixlen == newp->prefixlen && !p->ifindex) || p->prefixlen < newp->prefixlen) {
            hlist_add_before_rcu(&newp->list, &p->list);
            return 0;
        }
        last = p;
    }
    // The walk found no later neighbour: newp goes to the end, or becomes the head of an empty
    // list as the first default entry does.
    if (last)
        hlist_add_behind_rcu(&newp->list, &last->list);
    else
        hlist_add_head_rcu(&newp->list, head);
    return 0;
}

int ip6addrlbl_add(net *n, const in6_addr *prefix, int prefixlen, int ifindex, u32 label, bool replace)
{
    // Allocated before the lock is taken, because GFP_KERNEL may sleep and a spinlock holder must
    // not.
    ip6addrlbl_entry *newp = ip6addrlbl_alloc(prefix, prefixlen, ifindex, label);
    if (IS_ERR(newp))
        return int(PTR_ERR(newp));
    spin_lock(&n->ipv6.ip6addrlbl_table.lock);
    int ret = __ip6addrlbl_add(n, newp, replace);
    // A replacement counts as a change too; a refused add leaves seq alone.
    if (!ret)
        n->ipv6.ip6addrlbl_table.seq++;
    spin_unlock(&n->ipv6.ip6addrlbl_table.lock);
    // The entry was never linked, so no reader can hold it and no grace period is needed.
    if (ret)
        kfree(newp);
    return ret;
}

// Needs the table lock and a prefix with its host bits already cleared, since whole addresses are
// compared.
int __ip6addrlbl_del(net *n, const in6_addr *prefix, int prefixlen, int ifindex)
{
    for (ip6addrlbl_entry *p : hlist_entries_safe(&n->ipv6.ip6addrlbl_table.head, &ip6addrlbl_entry::list)) {
        if (p->prefixlen == prefixlen && p->ifindex == ifindex && ipv6_addr_equal(&p->prefix, prefix)) {
            hlist_del_rcu(&p->list);
            call_rcu(&p->rcu, ip6addrlbl_free_rcu);
            return 0;
        }
    }
    return -ESRCH;
}

int ip6addrlbl_del(net *n, const in6_addr *prefix, int prefixlen, int ifindex)
{
    in6_addr prefix_buf;
    // Same masking as in ip6addrlbl_alloc. Without it, a prefix given with host bits set could be
    // added but not found again for deletion.
    ipv6_addr_prefix(&prefix_buf, prefix, prefixlen);
    spin_lock(&n->ipv6.ip6addrlbl_table.lock);
    int ret = __ip6addrlbl_del(n, &prefix_buf, prefixlen, ifindex);
    spin_unlock(&n->ipv6.ip6addrlbl_table.lock);
    return ret;
}

void ip6addrlbl_flush(net *n)
{
    spin_lock(&n->ipv6.ip6addrlbl_table.lock);
    // Unlinks while walking, so the iteration must have the next entry in hand before the current
    // one goes.
    for (ip6addrlbl_entry *p : hlist_entries_safe(&n->ipv6.ip6addrlbl_table.head, &ip6addrlbl_entry::list)) {
        hlist_del_rcu(&p->list);
        call_rcu(&p->rcu, ip6addrlbl_free_rcu);
    }
    spin_unlock(&n->ipv6.ip6addrlbl_table.lock);
}

int ip6addrlbl_net_init(net *n)
{
    INIT_HLIST_HEAD(&n->ipv6.ip6addrlbl_table.head);
    spin_lock_init(&n->ipv6.ip6addrlbl_table.lock);
    n->ipv6.ip6addrlbl_table.seq = 0;
    // Table order matters only between equal lengths: the later /96 is linked ahead of the earlier
    // one, because that one has no device.
    for (const ip6addrlbl_init &d : ip6addrlbl_init_table) {
        in6_addr a;
        memcpy(a.s6_addr, d.prefix, 16);
        int err = ip6addrlbl_add(n, &a, d.prefixlen, 0, d.label, false);
        if (err) {
            // Drops the defaults added so far, so a failed start leaves no entries behind.
            ip6addrlbl_flush(n);
            return err;
        }
    }
    return 0;
}

void ip6addrlbl_net_exit(net *n) { ip6addrlbl_flush(n); }

constinit pernet_operations ipv6_addr_label_ops = {
    .list = {},
    .init = ip6addrlbl_net_init,
    .pre_exit = nullptr,
    .exit = ip6addrlbl_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- label messages ---------------------------------------------------------------------------------

struct ifal_policy_table {
    nla_policy p[IFAL_MAX + 1];
    constexpr ifal_policy_table() : p{}
    {
        // The lengths are minimums that the parser enforces, so the handlers can read a whole
        // address and a whole label without checking sizes again.
        p[IFAL_ADDRESS] = NLA_POLICY(NLA_UNSPEC, 16);
        p[IFAL_LABEL] = NLA_POLICY(NLA_UNSPEC, 4);
    }
};
constexpr ifal_policy_table ifal_policy_tab;

// Tells whether the device existed at that moment; no reference is kept once the RCU section ends.
bool addrlbl_ifindex_exists(net *n, int ifindex)
{
    rcu_read_lock();
    bool r = dev_get_by_index_rcu(n, ifindex) != nullptr;
    rcu_read_unlock();
    return r;
}

// Adding and deleting share all the checks up to the switch, so a delete request must carry a
// label too, although the entry is found without it.
int ip6addrlbl_newdel(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    nlattr *tb[IFAL_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ifaddrlblmsg), tb, IFAL_MAX, ifal_policy_tab.p, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    auto *ifal = static_cast<ifaddrlblmsg *>(nlmsg_data(nlh));
    // The length is a byte and could say up to 255, while an address has 128 bits to compare.
    if (ifal->ifal_family != AF_INET6_NUM || ifal->ifal_prefixlen > 128)
        return -EINVAL;
    if (!tb[IFAL_ADDRESS])
        return -EINVAL;
    const in6_addr *pfx = static_cast<const in6_addr *>(nla_data(tb[IFAL_ADDRESS]));
    if (!tb[IFAL_LABEL])
        return -EINVAL;
    u32 label = nla_get_u32(tb[IFAL_LABEL]);
    // ipv6_addr_label returns this value when nothing matches, so no entry may carry it.
    if (label == IPV6_ADDR_LABEL_DEFAULT)
        return -EINVAL;
    in6_addr a = *pfx;
    switch (nlh->nlmsg_type) {
    case RTM_NEWADDRLABEL:
        // Only an add requires the device to exist; an entry whose device is gone can still be
        // deleted.
        if (ifal->ifal_index && !addrlbl_ifindex_exists(n, int(ifal->ifal_index)))
            return -EINVAL;
        return ip6addrlbl_add(n, &a, ifal->ifal_prefixlen, int(ifal->ifal_index), label,
                              nlh->nlmsg_flags & NLM_F_REPLACE);
    case RTM_DELADDRLABEL:
        return ip6addrlbl_del(n, &a, ifal->ifal_prefixlen, int(ifal->ifal_index));
    default:
        return -EOPNOTSUPP;
    }
}

void ip6addrlbl_putmsg(nlmsghdr *nlh, int prefixlen, int ifindex, u32 lseq)
{
    auto *ifal = static_cast<ifaddrlblmsg *>(nlmsg_data(nlh));
    ifal->ifal_family = AF_INET6_NUM;
    ifal->__ifal_reserved = 0;
    ifal->ifal_prefixlen = u8(prefixlen);
    ifal->ifal_flags = 0;
    ifal->ifal_index = u32(ifindex);
    ifal->ifal_seq = lseq;
}

// Appends one whole message or nothing. The argument seq echoes the request's number, while lseq
// is the table's own.
int ip6addrlbl_fill(skbuff *skb, const ip6addrlbl_entry *p, u32 lseq, u32 portid, u32 seq, int event,
                    unsigned int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrlblmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    ip6addrlbl_putmsg(nlh, p->prefixlen, p->ifindex, lseq);
    if (nla_put(skb, IFAL_ADDRESS, 16, p->prefix.s6_addr) < 0 || nla_put_u32(skb, IFAL_LABEL, p->label) < 0) {
        // Trims the half-built message, so the messages already in skb stay intact.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

int ip6addrlbl_dump(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net *n = sock_net(skb->sk);
    if (cb->strict_check) {
        if (int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(ifaddrlblmsg))) {
            nl_set_err_msg(cb->extack, "ipv6: Invalid header for address label dump request");
            return -EINVAL;
        }
        // The dump takes no filter, so any attribute is refused.
        if (nlmsg_attrlen(nlh, sizeof(ifaddrlblmsg))) {
            nl_set_err_msg(cb->extack, "ipv6: Invalid data after header for address label dump request");
            return -EINVAL;
        }
        auto *ifal = static_cast<const ifaddrlblmsg *>(nlmsg_data(nlh));
        if (ifal->__ifal_reserved || ifal->ifal_prefixlen || ifal->ifal_flags || ifal->ifal_index || ifal->ifal_seq) {
            nl_set_err_msg(cb->extack, "ipv6: Invalid values in header for address label dump request");
            return -EINVAL;
        }
    }
    // The callback's context holds the index of the first entry not yet sent and survives between
    // calls. If 6 of 10 entries fit, filling fails at index 6, 6 is stored, and the next call
    // skips entries 0 to 5.
    long *pidx = reinterpret_cast<long *>(cb->ctx);
    long idx = 0, s_idx = *pidx;
    int err = 0;
    rcu_read_lock();
    u32 lseq = n->ipv6.ip6addrlbl_table.seq;
    for (ip6addrlbl_entry *p : hlist_entries_rcu(&n->ipv6.ip6addrlbl_table.head, &ip6addrlbl_entry::list)) {
        if (idx >= s_idx) {
            err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL,
                                  NLM_F_MULTI);
            if (err < 0)
                break;
        }
        idx++;
    }
    rcu_read_unlock();
    *pidx = idx;
    // Any data in skb asks for another round. A call that starts past the last entry adds nothing
    // and returns 0, which ends the dump.
    return skb->len ? int(skb->len) : (err == -EMSGSIZE ? 0 : err);
}

int ip6addrlbl_get(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(in_skb->sk);
    nlattr *tb[IFAL_MAX + 1];
    if (int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(ifaddrlblmsg))) {
        nl_set_err_msg(extack, "ipv6: Invalid header for addrlabel get request");
        return -EINVAL;
    }
    auto *ifal = static_cast<ifaddrlblmsg *>(nlmsg_data(nlh));
    int err;
    if (!netlink_strict_get_check(in_skb)) {
        err = __nlmsg_parse(nlh, sizeof(ifaddrlblmsg), tb, IFAL_MAX, ifal_policy_tab.p, NL_VALIDATE_LIBERAL, extack);
    } else {
        if (ifal->__ifal_reserved || ifal->ifal_flags || ifal->ifal_seq) {
            nl_set_err_msg(extack, "ipv6: Invalid values in header for addrlabel get request");
            return -EINVAL;
        }
        err = __nlmsg_parse(nlh, sizeof(ifaddrlblmsg), tb, IFAL_MAX, ifal_policy_tab.p, NL_VALIDATE_REQUEST, extack);
        // A strict request may carry the address alone; the loop stops at the first other
        // attribute found.
        for (int i = 0; !err && i <= IFAL_MAX; i++)
            if (tb[i] && i != IFAL_ADDRESS) {
                nl_set_err_msg(extack, "ipv6: Unsupported attribute in addrlabel get request");
                err = -EINVAL;
            }
    }
    if (err < 0)
        return err;
    // A get asks about one full address, so only /128 is accepted.
    if (ifal->ifal_family != AF_INET6_NUM || ifal->ifal_prefixlen != 128)
        return -EINVAL;
    if (ifal->ifal_index && !addrlbl_ifindex_exists(n, int(ifal->ifal_index)))
        return -EINVAL;
    if (!tb[IFAL_ADDRESS])
        return -EINVAL;
    const in6_addr *addr = static_cast<const in6_addr *>(nla_data(tb[IFAL_ADDRESS]));
    // Room for exactly one reply: 16 + 12 bytes of headers, 4 + 16 for the address and 4 + 4 for
    // the label make 56. That is why -EMSGSIZE below is worth a warning.
    skbuff *skb = nlmsg_new(56, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // Stands if the lookup finds nothing. The reply is filled inside the RCU section because the
    // entry may be freed after it.
    err = -ESRCH;
    rcu_read_lock();
    // The address's type as it is (not reduced to the three kinds).
    const ip6addrlbl_entry *p = __ipv6_addr_label(n, addr, ipv6_addr_type(addr), int(ifal->ifal_index));
    u32 lseq = n->ipv6.ip6addrlbl_table.seq;
    if (p)
        err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL, 0);
    rcu_read_unlock();
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);
}

// The handlers run without the RTNL lock, so the table's spinlock and RCU are all that order them
// against each other.
const rtnl_msg_handler ipv6_adddr_label_rtnl_msg_handlers[] = {
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_NEWADDRLABEL, .doit = ip6addrlbl_newdel,
     .dumpit = nullptr, .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_DELADDRLABEL, .doit = ip6addrlbl_newdel,
     .dumpit = nullptr, .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_GETADDRLABEL, .doit = ip6addrlbl_get,
     .dumpit = ip6addrlbl_dump, .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

} // namespace

u32 ipv6_addr_label(net *n, const in6_addr *addr, int type, int ifindex)
{
    rcu_read_lock();
    const ip6addrlbl_entry *p = __ipv6_addr_label(n, addr, addrtype_kind(type), ifindex);
    // The label is copied out before the unlock, after which the entry may be freed.
    u32 label = p ? p->label : IPV6_ADDR_LABEL_DEFAULT;
    rcu_read_unlock();
    return label;
}

// Registration also runs ip6addrlbl_net_init for namespaces that already exist, so its failure can
// surface here.
int ipv6_addr_label_init() { return register_pernet_subsys(&ipv6_addr_label_ops); }
void ipv6_addr_label_cleanup() { unregister_pernet_subsys(&ipv6_addr_label_ops); }
int ipv6_addr_label_rtnl_register() { return rtnl_register_many(ipv6_adddr_label_rtnl_msg_handlers); }

} // namespace vorel
