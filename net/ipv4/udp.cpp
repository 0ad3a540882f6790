// UDP over IPv4, and the UDP machinery both families share: the table of bound socks (by
// port, by local address and port, by 4-tuple of connected socks) with port choice, scored
// lookup and reuse-port groups; sending with corking, segmentation requests and checksums;
// receiving with unicast, multicast and broadcast delivery, port-unreachable errors and the
// encapsulation hooks; the two-queue receive path (softirq producers push onto a lock-free
// list, readers drain a private reader queue) with bulk return of receive memory; the options,
// /proc/net/udp and start-up.
//
// Writers of the table hold the port slot's lock (bottom halves off) and nest the address-port
// or tuple slot's lock inside it; readers walk the chains under RCU, and socks are freed after
// a grace period once hashed.  Receive never takes the owner lock.
#include <vorel/busy_poll.h>
#include <vorel/cred.h>
#include <vorel/datagram.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/filter.h>
#include <vorel/fs.h>
#include <vorel/gso.h>
#include <vorel/icmp.h>
#include <vorel/igmp.h>
#include <vorel/inet.h>
#include <vorel/inet_sock.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inetdevice.h>
#include <vorel/init.h>
#include <vorel/ip.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jhash.h>
#include <vorel/kstrtox.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/nsproxy.h>
#include <vorel/panic.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/scm.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/snmp.h>
#include <vorel/sock_reuseport.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/udp.h>
#include <vorel/uio.h>
#include <vorel/user_namespace.h>
#include <vorel/vmalloc.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/socket.h>
#include <uapi/vorel/un.h>

namespace vorel {

// The shared fallback table. udp_pernet_init points a namespace here unless it gets a table of its
// own, and udp_pernet_exit frees only tables other than this one. Socks of several namespaces can
// therefore sit on one chain, which is why the chain walks compare sock_net.
constinit struct udp_table udp_global_table = {};
constinit atomic_long_t udp_memory_allocated = {};
// Table size asked for on the command line. Zero leaves the size to alloc_large_system_hash, which
// udp_table_init calls with this value once at start-up, so a later change has no effect on the
// table.
constinit unsigned long uhash_entries = 0;
// Pages this processor charged ahead of the global count.
static constinit int udp_memory_per_cpu_fw_alloc = 0;

namespace {

constexpr u16 ETH_P_IP_NUM = 0x0800;
// The smallest and largest table.
constexpr unsigned int UDP_HTABLE_SIZE_MIN = 256, UDP_HTABLE_SIZE_MAX = 65536;
// The smallest private namespace table.
constexpr unsigned int UDP_HTABLE_SIZE_MIN_PERNET = 128;
// Above this many socks on a port slot, the address-port slots are searched instead.
constexpr int UDP_SLOT_WALK_MAX = 10;
// Size of the port-search bitmap: 65536 ports over the smallest table of 128 slots leave 512 ports
// on a chain. Larger tables need fewer bits, 256 slots using 256. Lowering the smallest table size
// requires raising this in step, or the search would set bits past the end of its array.
constexpr unsigned int PORTS_PER_CHAIN = 512;

inline u16 host16(u16 raw) { return be16_to_cpu(be16{raw}); }

// Steps back from the embedded link to its sock. Valid only for a real node: udp4_lib_lookup4
// tests is_a_nulls before it calls this, since the end marker of a chain is an encoded number and
// not an address.
inline sock *sk_of_lrpa_node(hlist_nulls_node *n)
{
    return reinterpret_cast<sock *>(reinterpret_cast<char *>(n) - offsetof(udp_sock, udp_lrpa_node));
}

// Links n last on the chain h (readers see it complete).
void udp_hlist_add_tail_rcu(hlist_node *n, hlist_head *h)
{
    hlist_node *last = h->first;
    if (!last) {
        hlist_add_head_rcu(n, h);
        return;
    }
    while (last->next)
        last = last->next;
    // Both links of n are written before list_publish makes it reachable, because a reader under
    // RCU takes no lock and may step onto n at once. The slot lock held by the caller keeps the
    // tail from changing during the walk above.
    n->next = nullptr;
    WRITE_ONCE(n->prev_link, &last->next);
    list_publish(last->next, n);
}

} // namespace

bool udp_sk_bound_dev_eq(const net *net, int bound_dev_if, int dif, int sdif)
{
    // An unbound sock accepts a datagram from whichever device it came in on; a bound one needs
    // its index to equal dif or sdif. Bound to 3 with dif 2 and sdif 0 gives false. A zero sdif
    // cannot match a bound sock, as zero was taken by the first test.
    return !bound_dev_if || bound_dev_if == dif || bound_dev_if == sdif;
}

dst_entry *udp_dst_check(dst_entry *dst, u32 cookie)
{
    // Only a route marked obsolete is put to its check operation; others pass through unchanged.
    // The result replaces the caller's pointer and may be null, so udp_v4_early_demux tests it
    // again before using it.
    if (dst->obsolete && dst->ops->check)
        return dst->ops->check(dst, cookie);
    return dst;
}

// ---- hashes ---------------------------------------------------------------------------------------

udp_table *udp_get_table(const net *net) { return net->ipv4.udp_table; }

static constinit u32 udp_ehash_secret = 0;
static constinit bool udp_ehash_secret_set = false;

u32 udp_ehashfn(const net *net, u32 laddr, u16 lport_host, u32 faddr, be16 fport)
{
    // The secret is drawn on the first call and then kept. It has to stay the same from then on:
    // the tuple slot of each connected sock is derived from it, and a new value would send lookups
    // to slots where those socks are not linked.
    if (!udp_ehash_secret_set) {
        udp_ehash_secret = get_random_u32();
        udp_ehash_secret_set = true;
    }
    // The two ports share one word, local in the upper half: local port 53 and remote port 4096
    // give 0x00351000. Both callers that insert and callers that look up must pass the local end
    // first, so a received datagram passes its destination as laddr.
    return jhash_3words(laddr, faddr, u32(lport_host) << 16 | be16_to_cpu(fport), udp_ehash_secret + net_hash_mix(net));
}

static constinit u32 udp_flow_hashrnd_value = 0;
static constinit bool udp_flow_hashrnd_set = false;

u32 udp_flow_hashrnd()
{
    // Drawn at first use and then constant, so that values hashed with it earlier still agree with
    // those hashed later.
    if (!udp_flow_hashrnd_set) {
        udp_flow_hashrnd_value = get_random_u32();
        udp_flow_hashrnd_set = true;
    }
    return udp_flow_hashrnd_value;
}

// ---- binding -------------------------------------------------------------------------------------

// Whether the chain member sk2 keeps sk from taking port num.
static bool udp_lib_lport_inuse_one(const net *net, unsigned short num, const sock *sk, sock *sk2, kuid_t uid)
{
    // Each early return names one reason why both socks can coexist; whatever passes all of them
    // is a conflict. The first test also leaves out sk itself, which may already be on the chain.
    if (sock_net(sk2) != net || sk2 == sk || inet_num(sk2) != num)
        return false;
    // One side setting sk_reuse is not enough: both must have agreed to share the port.
    if (sk2->sk_reuse && sk->sk_reuse)
        return false;
    // Socks bound to two different devices do not meet. If either is unbound it covers the other's
    // device too, so the check goes on to the addresses.
    if (sk2->sk_bound_dev_if && sk->sk_bound_dev_if && sk2->sk_bound_dev_if != sk->sk_bound_dev_if)
        return false;
    if (!inet_rcv_saddr_equal(sk, sk2, true))
        return false;
    // Reuse-port sharing needs the flag on both socks and the same user, so that another user
    // cannot join a port already being served. A sock that already belongs to a group gets no
    // exemption here.
    if (sk2->sk_reuseport && sk->sk_reuseport && !READ_ONCE(sk->sk_reuseport_cb) && uid == sk2->sk_uid)
        return false;
    return true;
}

// The port search marks, in bitmap, each port of the chain some member holds against sk.
static int udp_lib_lport_inuse(const net *net, unsigned short num, const udp_table_slot *hslot, unsigned long *bitmap,
                               const sock *sk, unsigned int log)
{
    kuid_t uid = sk->sk_uid;
    for (hlist_node *n = hslot->head.first; n; n = n->next) {
        sock *sk2 = sk_of_node(n);
        if (bitmap) {
            // In bitmap mode num is not used, since the search wants to know about every port of
            // the chain at once and no single port is being asked for.
            if (sock_net(sk2) != net || sk2 == sk)
                continue;
            // Passing the member's own number makes the port comparison succeed, so address,
            // device and sharing decide. Ports on a chain differ only above the low log bits, so
            // the shifted number is a distinct index: with 256 slots (log 8), port 4660 sets bit
            // 18.
            if (udp_lib_lport_inuse_one(net, inet_num(sk2), sk, sk2, uid))
                __set_bit(unsigned(inet_num(sk2) >> log), bitmap);
        } else if (udp_lib_lport_inuse_one(net, num, sk, sk2, uid)) {
            return 1;
        }
    }
    return 0;
}

// The address-port chain: the first member with the same address decides.
static int udp_lib_lport_inuse2(const net *net, unsigned short num, udp_addr_port_slot *hslot2, const sock *sk)
{
    kuid_t uid = sk->sk_uid;
    int res = 0;
    // Taken inside the port slot's lock, which already has bottom halves off, hence the plain
    // variant. Taking the two in the opposite order elsewhere could deadlock.
    spin_lock(&hslot2->slot.lock);
    for (hlist_node *n = hslot2->slot.head.first; n; n = n->next) {
        sock *sk2 = sk_of_bind_node(n);
        if (sock_net(sk2) != net || sk2 == sk || udp_port_hash(sk2) != num)
            continue;
        if (!inet_rcv_saddr_equal(sk, sk2, true))
            continue;
        if (udp_lib_lport_inuse_one(net, num, sk, sk2, uid))
            res = 1;
        break;
    }
    spin_unlock(&hslot2->slot.lock);
    return res;
}

// A reuse-port group for the newly bound sk: joins the group of a twin, else makes one.
static int udp_reuseport_add_sock(sock *sk, udp_table_slot *hslot)
{
    const net *net = sock_net(sk);
    kuid_t uid = sk->sk_uid;
    for (hlist_node *n = hslot->head.first; n; n = n->next) {
        sock *sk2 = sk_of_node(n);
        // Members of a group are interchangeable receivers, so they must agree in family,
        // IPv6-only setting, port, device, user and address. A looser match would let the group
        // hand a datagram to a sock that did not bind for it. When called from udp_lib_get_port,
        // sk is not yet on the chain.
        if (sock_net(sk2) == net && sk2 != sk && sk2->sk_family == sk->sk_family &&
            ipv6_only_sock(sk2) == ipv6_only_sock(sk) && inet_num(sk2) == inet_num(sk) &&
            sk2->sk_bound_dev_if == sk->sk_bound_dev_if && sk2->sk_reuseport && uid == sk2->sk_uid &&
            inet_rcv_saddr_equal(sk, sk2, false))
            return reuseport_add_sock(sk, sk2, inet_rcv_saddr(sk) == 0);
    }
    // No twin was found, so sk starts a group alone and later socks join it. The flag says whether
    // it is bound to the wildcard address. A nonzero result makes udp_lib_get_port undo the port
    // assignment.
    return reuseport_alloc(sk, inet_rcv_saddr(sk) == 0);
}

int udp_lib_get_port(sock *sk, unsigned short snum, unsigned int hash2_nulladdr)
{
    udp_table *udptable = udp_get_table(sock_net(sk));
    const net *net = sock_net(sk);
    udp_table_slot *hslot;
    udp_addr_port_slot *hslot2;
    int error = -EADDRINUSE;

    // With no port given, pick a random start and search chain by chain. For each chain the taken
    // ports are collected once in the bitmap, then candidates are tested against it, which avoids
    // one chain walk for each candidate.
    if (!snum) {
        unsigned long bitmap[PORTS_PER_CHAIN / (8 * sizeof(unsigned long))];
        int low, high;
        inet_sk_get_local_port_range(sk, &low, &high);
        unsigned int remaining = unsigned(high - low) + 1;
        u32 rand = get_random_u32();
        // Scales a 32-bit random number to the range without a division. For 32768 to 60999 there
        // are 28232 ports; a random value of 0x80000000 gives offset 14116 and a start at port
        // 46884.
        unsigned short first = u16(u32(low) + u32((u64(remaining) * rand) >> 32));
        // An odd multiple of the slot count: the walk stays on one chain and meets each of its
        // ports once.
        rand = (rand | 1) * (udptable->mask + 1);
        // Advancing first by one moves to the next chain, so after mask + 1 steps each chain has
        // been visited and the search fails. The 16-bit wrap is intended, as slots depend on the
        // low bits only.
        unsigned short last = u16(first + udptable->mask + 1);
        do {
            hslot = udp_hashslot(udptable, net, first);
            memset(bitmap, 0, sizeof(bitmap));
            spin_lock_bh(&hslot->lock);
            udp_lib_lport_inuse(net, snum, hslot, bitmap, sk, udptable->log);
            snum = first;
            do {
                // The walk covers all ports of the chain, including those outside the configured
                // range, so the range is tested here for each candidate. The jump to found keeps
                // the slot lock held, so the port cannot be taken between this test and the
                // insertion.
                if (int(snum) >= low && int(snum) <= high && !test_bit(unsigned(snum >> udptable->log), bitmap) &&
                    !inet_is_local_reserved_port(net, snum))
                    goto found;
                // The 16-bit wrap brings the walk back to its start. With 256 slots and a random
                // multiplier of 3 the step is 768, so 46884 is followed by 47652, and after 256
                // steps first comes round again.
                snum = u16(snum + rand);
            } while (snum != first);
            // The lock is dropped between chains and the processor offered to others, because a
            // full search may pass over the whole table.
            spin_unlock_bh(&hslot->lock);
            cond_resched();
        } while (++first != last);
        goto fail;
    } else {
        hslot = udp_hashslot(udptable, net, snum);
        spin_lock_bh(&hslot->lock);
        // A long port chain holds many addresses on possibly the same port, so the shorter
        // address-port chain is preferred. The stored hash still has port 0 mixed in, and the XOR
        // with snum turns it into the slot for this address and port.
        if (hslot->count > UDP_SLOT_WALK_MAX) {
            unsigned int slot2 = udp_portaddr_hash(sk) ^ snum;
            slot2 &= udptable->mask;
            hash2_nulladdr &= udptable->mask;
            hslot2 = udp_hashslot2(udptable, slot2);
            // If the address-port chain is longer still, the port chain is the cheaper one to scan
            // after all.
            if (hslot->count < hslot2->slot.count)
                goto scan_primary_hash;
            int exist = udp_lib_lport_inuse2(net, snum, hslot2, sk);
            // A sock bound to the wildcard address with the same port also conflicts but hashes by
            // address 0, so its slot is scanned as well. When both hashes lead to one slot, the
            // first scan has already covered it.
            if (!exist && hash2_nulladdr != slot2) {
                hslot2 = udp_hashslot2(udptable, hash2_nulladdr);
                exist = udp_lib_lport_inuse2(net, snum, hslot2, sk);
            }
            if (exist)
                goto fail_unlock;
            goto found;
        }
scan_primary_hash:
        if (udp_lib_lport_inuse(net, snum, hslot, nullptr, sk, 0))
            goto fail_unlock;
    }
found:
    // Port and hashes are set before the sock is linked, because a lookup can reach it the moment
    // it is on a chain and compares exactly these fields. The slot lock is held on each path that
    // arrives here.
    inet_num(sk) = snum;
    udp_set_port_hash(sk, snum);
    udp_set_portaddr_hash(sk, udp_portaddr_hash(sk) ^ snum);
    if (!udp_sk_hashed(sk)) {
        // The group is joined before the sock becomes visible on the chain, so a lookup that finds
        // it also finds its group.
        if (sk->sk_reuseport && udp_reuseport_add_sock(sk, hslot)) {
            inet_num(sk) = 0;
            udp_set_port_hash(sk, 0);
            // A second XOR with the same port cancels the first and restores the hash for port 0.
            // With a partial hash of 0xABCD and port 0x35, 0xABF8 becomes 0xABCD again, ready for
            // another attempt.
            udp_set_portaddr_hash(sk, udp_portaddr_hash(sk) ^ snum);
            goto fail_unlock;
        }
        // Must be set before linking: lookups use the sock under RCU without taking a reference,
        // so from now on its memory may go only after a grace period.
        sock_set_flag(sk, SOCK_RCU_FREE);
        // This reference belongs to the table. udp_lib_unhash drops it when it unlinks the sock.
        sock_hold(sk);
        // The place on the chain matters, because the scored lookup keeps the earlier of two equal
        // scores. IPv6 reuse-port socks go last and the others first, on both chains alike.
        if (sk->sk_reuseport && sk->sk_family == AF_INET6)
            udp_hlist_add_tail_rcu(&sk->sk_node, &hslot->head);
        else
            hlist_add_head_rcu(&sk->sk_node, &hslot->head);
        hslot->count++;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);

        hslot2 = udp_hashslot2(udptable, udp_portaddr_hash(sk));
        spin_lock(&hslot2->slot.lock);
        if (sk->sk_reuseport && sk->sk_family == AF_INET6)
            udp_hlist_add_tail_rcu(&sk->__sk_common.skc_bind_node, &hslot2->slot.head);
        else
            hlist_add_head_rcu(&sk->__sk_common.skc_bind_node, &hslot2->slot.head);
        hslot2->slot.count++;
        spin_unlock(&hslot2->slot.lock);
    }
    error = 0;
fail_unlock:
    spin_unlock_bh(&hslot->lock);
fail:
    return error;
}

int udp_v4_get_port(sock *sk, unsigned short snum)
{
    const net *net = sock_net(sk);
    // This hash finds wildcard-bound socks on the same port. When snum is 0 it goes unused, since
    // the automatic search looks at port slots only.
    unsigned int hash2_nulladdr = ipv4_portaddr_hash(net, 0, snum);
    unsigned int hash2_partial = ipv4_portaddr_hash(net, inet_rcv_saddr(sk), 0);
    // The address-port hash with port 0; binding XORs the port in.
    udp_set_portaddr_hash(sk, hash2_partial);
    return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

int udp_lib_hash(sock *)
{
    // Socks are hashed when they get their port.
    BUG();
    return 0;
}

// Takes a connected sock out of the tuple table. The caller holds the port slot's lock with bottom
// halves off, and the stored address-port hash must still be the one under which the sock was
// counted, or another slot's count would be lowered.
static void udp_unhash4(udp_table *udptable, sock *sk)
{
    udp_sock *up = udp_sk(sk);
    udp_table_slot *hslot4 = udp_hashslot4(udptable, up->udp_lrpa_hash);
    udp_addr_port_slot *hslot2 = udp_hashslot2(udptable, udp_portaddr_hash(sk));
    spin_lock(&hslot4->lock);
    hlist_nulls_del_rcu(&up->udp_lrpa_node);
    // The RCU removal leaves the back link set, and clearing it marks the node as off the chain,
    // the same state udp_init_sock gives a new sock. The forward link stays for readers still
    // standing on the node.
    up->udp_lrpa_node.pprev = nullptr;
    hslot4->count--;
    spin_unlock(&hslot4->lock);
    spin_lock(&hslot2->slot.lock);
    // hash4_cnt tells __udp4_lib_lookup whether searching the tuple table is worthwhile for this
    // address and port. A count left too high costs needless searches; one too low would hide
    // connected socks from that search.
    hslot2->hash4_cnt--;
    spin_unlock(&hslot2->slot.lock);
}

void udp_lib_unhash(sock *sk)
{
    if (!udp_sk_hashed(sk))
        return;
    udp_table *udptable = udp_get_table(sock_net(sk));
    udp_table_slot *hslot = udp_hashslot(udptable, sock_net(sk), udp_port_hash(sk));
    udp_addr_port_slot *hslot2 = udp_hashslot2(udptable, udp_portaddr_hash(sk));
    spin_lock_bh(&hslot->lock);
    // The sock leaves its group first, so the group stops selecting it before it disappears from
    // the chains.
    if (READ_ONCE(sk->sk_reuseport_cb))
        reuseport_detach_sock(sk);
    // The test at the top ran without the lock, so another caller may have unlinked the sock
    // since. Without this second look the counts and the reference would be dropped twice.
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init_rcu(&sk->sk_node);
        // Drops the table's reference taken in udp_lib_get_port. The plain put is enough because
        // the caller still holds one of its own.
        __sock_put(sk);
        hslot->count--;
        inet_num(sk) = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);

        spin_lock(&hslot2->slot.lock);
        hlist_del_init_rcu(&sk->__sk_common.skc_bind_node);
        hslot2->slot.count--;
        spin_unlock(&hslot2->slot.lock);

        if (udp_hashed4(sk))
            udp_unhash4(udptable, sk);
    }
    spin_unlock_bh(&hslot->lock);
}

// Moves a bound sock after its local address changed. The port slot stays the same; the
// address-port and tuple slots may both change. The old slots are found through the hash stored in
// the sock, so that hash has to be overwritten last.
void udp_lib_rehash(sock *sk, u16 newhash, u16 newhash4)
{
    if (!udp_sk_hashed(sk))
        return;
    udp_table *udptable = udp_get_table(sock_net(sk));
    udp_sock *up = udp_sk(sk);
    udp_table_slot *hslot = udp_hashslot(udptable, sock_net(sk), udp_port_hash(sk));
    udp_addr_port_slot *hslot2 = udp_hashslot2(udptable, udp_portaddr_hash(sk));
    udp_addr_port_slot *nhslot2 = udp_hashslot2(udptable, newhash);

    // A group shares one address, so a sock whose address changes leaves it even when old and new
    // hash fall on the same slot.
    if (hslot2 != nhslot2 || READ_ONCE(sk->sk_reuseport_cb)) {
        spin_lock_bh(&hslot->lock);
        if (READ_ONCE(sk->sk_reuseport_cb))
            reuseport_detach_sock(sk);
        if (hslot2 != nhslot2) {
            // The two slot locks are taken one after the other and not nested, which spares an
            // ordering rule between slots. In between, the sock is on neither chain;
            // __udp4_lib_lookup covers that gap by scanning the port slot last.
            spin_lock(&hslot2->slot.lock);
            hlist_del_init_rcu(&sk->__sk_common.skc_bind_node);
            hslot2->slot.count--;
            spin_unlock(&hslot2->slot.lock);
            spin_lock(&nhslot2->slot.lock);
            hlist_add_head_rcu(&sk->__sk_common.skc_bind_node, &nhslot2->slot.head);
            nhslot2->slot.count++;
            spin_unlock(&nhslot2->slot.lock);
        }
        spin_unlock_bh(&hslot->lock);
    }

    if (udp_hashed4(sk)) {
        spin_lock_bh(&hslot->lock);
        if (!inet_rcv_saddr(sk) && sk->sk_family == AF_INET) {
            // A wildcard address has no 4-tuple entry.
            udp_table_slot *hslot4 = udp_hashslot4(udptable, up->udp_lrpa_hash);
            spin_lock(&hslot4->lock);
            hlist_nulls_del_rcu(&up->udp_lrpa_node);
            up->udp_lrpa_node.pprev = nullptr;
            hslot4->count--;
            spin_unlock(&hslot4->lock);
            spin_lock(&hslot2->slot.lock);
            hslot2->hash4_cnt--;
            spin_unlock(&hslot2->slot.lock);
        } else {
            udp_table_slot *hslot4 = udp_hashslot4(udptable, up->udp_lrpa_hash);
            udp_table_slot *nhslot4 = udp_hashslot4(udptable, newhash4);
            up->udp_lrpa_hash = newhash4;
            // Within the same slot the node can stay where it is and only the stored hash changes.
            // A move to another slot may carry a lookup along with it, which udp4_lib_lookup4
            // notices from the end marker.
            if (hslot4 != nhslot4) {
                spin_lock(&hslot4->lock);
                hlist_nulls_del_rcu(&up->udp_lrpa_node);
                hslot4->count--;
                spin_unlock(&hslot4->lock);
                spin_lock(&nhslot4->lock);
                hlist_nulls_add_head_rcu(&up->udp_lrpa_node, &nhslot4->nulls_head);
                nhslot4->count++;
                spin_unlock(&nhslot4->lock);
            }
            // The count of tuple entries is kept at the address-port slot, so it must move along
            // with the sock even when the tuple slot itself did not change.
            if (hslot2 != nhslot2) {
                spin_lock(&hslot2->slot.lock);
                hslot2->hash4_cnt--;
                spin_unlock(&hslot2->slot.lock);
                spin_lock(&nhslot2->slot.lock);
                nhslot2->hash4_cnt++;
                spin_unlock(&nhslot2->slot.lock);
            }
        }
        spin_unlock_bh(&hslot->lock);
    }
    // Written only now: the steps above, and the slot pointers they use, depend on the old value.
    udp_set_portaddr_hash(sk, newhash);
}

void udp_v4_rehash(sock *sk)
{
    const net *net = sock_net(sk);
    u16 new_hash = u16(ipv4_portaddr_hash(net, inet_rcv_saddr(sk), inet_num(sk)));
    // Computed for unconnected socks too, with remote address and port 0. udp_lib_rehash uses it
    // only for a sock that is in the tuple table.
    u16 new_hash4 = u16(udp_ehashfn(net, inet_rcv_saddr(sk), inet_num(sk), inet_daddr(sk), be16{inet_dport(sk)}));
    udp_lib_rehash(sk, new_hash, new_hash4);
}

void udp_lib_hash4(sock *sk, u16 hash)
{
    // A sock that connects again is already in the tuple table and must not be linked twice. Its
    // entry is moved by udp_lib_rehash instead.
    if (udp_hashed4(sk))
        return;
    udp_table *udptable = udp_get_table(sock_net(sk));
    udp_sock *up = udp_sk(sk);
    udp_table_slot *hslot = udp_hashslot(udptable, sock_net(sk), udp_port_hash(sk));
    udp_addr_port_slot *hslot2 = udp_hashslot2(udptable, udp_portaddr_hash(sk));
    udp_table_slot *hslot4 = udp_hashslot4(udptable, hash);
    up->udp_lrpa_hash = hash;
    spin_lock_bh(&hslot->lock);
    // A connected sock leaves its reuse-port group before it can be found by its 4-tuple, as it is
    // from then on looked up on its own.
    if (READ_ONCE(sk->sk_reuseport_cb))
        reuseport_detach_sock(sk);
    spin_lock(&hslot4->lock);
    hlist_nulls_add_head_rcu(&up->udp_lrpa_node, &hslot4->nulls_head);
    hslot4->count++;
    spin_unlock(&hslot4->lock);
    spin_lock(&hslot2->slot.lock);
    // Raised after the node is linked. A lookup that still reads zero skips the tuple table and
    // finds the sock by scoring the address-port chain, so the order costs speed at worst.
    hslot2->hash4_cnt++;
    spin_unlock(&hslot2->slot.lock);
    spin_unlock_bh(&hslot->lock);
}

void udp4_hash4(sock *sk)
{
    // The tuple hash needs a concrete local address, and the count it maintains lives in the slot
    // of a bound sock. A sock without either stays reachable through the other chains only.
    if (!udp_sk_hashed(sk) || !inet_rcv_saddr(sk))
        return;
    const net *net = sock_net(sk);
    u32 hash = udp_ehashfn(net, inet_rcv_saddr(sk), inet_num(sk), inet_daddr(sk), be16{inet_dport(sk)});
    udp_lib_hash4(sk, u16(hash));
}

int udp_pre_connect(sock *, sockaddr *, int addr_len)
{
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return 0;
}

int udp_connect(sock *sk, sockaddr *uaddr, int addr_len)
{
    // The owner lock spans connecting and hashing, so no other call can change the addresses
    // between the two. Nothing is hashed if connecting failed.
    lock_sock(sk);
    int res = __ip4_datagram_connect(sk, uaddr, addr_len);
    if (!res)
        udp4_hash4(sk);
    release_sock(sk);
    return res;
}

void udp_lib_close(sock *sk, long) { sk_common_release(sk); }

// ---- lookup --------------------------------------------------------------------------------------

static int udp_compute_score(const sock *sk, const net *net, u32 saddr, be16 sport, u32 daddr, unsigned short hnum,
                             int dif, int sdif)
{
    // Minus one means the sock cannot take the datagram; otherwise a higher number is a closer
    // match. An IPv4 sock connected to this peer, unbound to a device, scores 2 + 4 + 4 = 10, an
    // unconnected one 2, so the connected sock wins.
    if (sock_net(sk) != net || udp_port_hash(sk) != hnum || ipv6_only_sock(sk))
        return -1;
    // The bound address must equal daddr exactly, so wildcard socks match only when the caller
    // passes 0 as daddr. __udp4_lib_lookup does so in a second pass.
    if (inet_rcv_saddr(const_cast<sock *>(sk)) != daddr)
        return -1;
    int score = sk->sk_family == AF_INET ? 2 : 1;
    u32 da = sk->__sk_common.skc_daddr;
    if (da) {
        if (da != saddr)
            return -1;
        score += 4;
    }
    u16 dp = sk->__sk_common.skc_dport;
    if (dp) {
        if (dp != sport.raw)
            return -1;
        score += 4;
    }
    int bound = sk->sk_bound_dev_if;
    if (bound) {
        if (bound != dif && bound != sdif)
            return -1;
        score += 4;
    }
    // One point only, so it breaks ties between otherwise equal socks and cannot outweigh a
    // connected peer or a bound device.
    if (READ_ONCE(sk->sk_incoming_cpu) == int(smp_processor_id()))
        score++;
    return score;
}

// The member of sk's reuse-port group chosen for this datagram, or none.
static sock *udp4_lookup_reuseport(const net *net, sock *sk, skbuff *skb, u32 saddr, be16 sport, u32 daddr,
                                   unsigned short hnum)
{
    if (!sk->sk_reuseport)
        return nullptr;
    // The 4-tuple feeds the selection, so that datagrams of one flow tend to reach the same
    // member. A null result means the caller goes on with sk, and an error pointer must not be
    // dereferenced.
    u32 hash = udp_ehashfn(net, daddr, hnum, saddr, sport);
    return reuseport_select_sock(sk, hash, skb, int(sizeof(udphdr)));
}

static sock *udp4_lib_lookup2(const net *net, u32 saddr, be16 sport, u32 daddr, unsigned int hnum, int dif, int sdif,
                              udp_addr_port_slot *hslot2, skbuff *skb)
{
    sock *result = nullptr;
    // Starting from 0 rejects the score -1. As only a strictly higher score replaces the current
    // one, the earliest of equal socks on the chain wins.
    int badness = 0;
    for (hlist_node *n = rcu_dereference(hslot2->slot.head.first); n; n = rcu_dereference(n->next)) {
        sock *sk = sk_of_bind_node(n);
        int score = udp_compute_score(sk, net, saddr, sport, daddr, u16(hnum), dif, sdif);
        if (score <= badness)
            continue;
        badness = score;
        if (sk->sk_state == TCP_ESTABLISHED) {
            result = sk;
            continue;
        }
        sock *sel = udp4_lookup_reuseport(net, sk, skb, saddr, sport, daddr, u16(hnum));
        if (!sel) {
            result = sk;
            continue;
        }
        // Without connected members any pick of the group is as good as another, so the search
        // ends early. With them a later entry of the chain may be a closer match, so scoring
        // continues.
        reuseport_group *grp = sk_reuseport_group(sk);
        if (!grp || !grp->has_connected)
            return sel;
        // The group's choice failed. The error is remembered at this score, and a later, better
        // sock may still replace it.
        if (IS_ERR(sel)) {
            result = sel;
            continue;
        }
        // A group with connected members: the selected one must score on its own.
        int sel_score = udp_compute_score(sel, net, saddr, sport, daddr, u16(hnum), dif, sdif);
        if (sel_score > badness) {
            result = sel;
            badness = sel_score;
        } else {
            result = sk;
        }
    }
    return result;
}

static sock *udp4_lib_lookup4(const net *net, u32 saddr, be16 sport, u32 daddr, unsigned int hnum, int dif, int sdif,
                              udp_table *udptable)
{
    // The receiver's view: the datagram's destination is the sock's local end. Swapping the pairs
    // would produce a different hash from the one the sock was inserted with.
    u32 hash4 = udp_ehashfn(net, daddr, u16(hnum), saddr, sport);
    unsigned int slot = hash4 & udptable->mask;
    udp_table_slot *hslot4 = &udptable->hash4[slot];
begin:
    // Each chain ends in an odd marker that encodes its slot number, set up by
    // udp_table_hash4_init. Since a sock may move to another chain while a reader stands on it,
    // reaching a marker does not by itself prove that this chain was searched.
    hlist_nulls_node *node;
    for (node = rcu_dereference(hslot4->nulls_head.first); !is_a_nulls(node); node = rcu_dereference(node->next)) {
        sock *sk = sk_of_lrpa_node(node);
        if (sock_net(sk) == net && inet_num(sk) == hnum && sk->__sk_common.skc_dport == sport.raw &&
            inet_rcv_saddr(sk) == daddr && inet_daddr(sk) == saddr &&
            udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
            return sk;
    }
    // The walk ended in another chain: the sock it stood on moved.
    if (get_nulls_value(node) != slot)
        goto begin;
    return nullptr;
}

sock *__udp4_lib_lookup(const net *net, u32 saddr, be16 sport, u32 daddr, be16 dport, int dif, int sdif,
                        udp_table *udptable, skbuff *skb)
{
    unsigned short hnum = be16_to_cpu(dport);
    unsigned int hash2 = ipv4_portaddr_hash(net, daddr, hnum);
    udp_addr_port_slot *hslot2 = udp_hashslot2(udptable, hash2);

    // Connected socks are looked for first, and only if the slot for this address and port counts
    // any. A hit there is an exact match and needs no scoring.
    if (READ_ONCE(hslot2->hash4_cnt)) {
        sock *sk = udp4_lib_lookup4(net, saddr, sport, daddr, hnum, dif, sdif, udptable);
        if (sk)
            return sk;
    }

    sock *result = udp4_lib_lookup2(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
    // A connected sock found by scoring is final. Otherwise an error from the group ends the
    // lookup with no sock, and does not fall through to the wildcard socks.
    if (!IS_ERR_OR_NULL(result) && result->sk_state == TCP_ESTABLISHED)
        return result;
    // No socket-lookup hook can be attached in this build: nothing to ask.
    if (result)
        return IS_ERR(result) ? nullptr : result;

    // Wildcard socks.
    hash2 = ipv4_portaddr_hash(net, 0, hnum);
    // Second pass with address 0 both in the hash and in the comparison, which finds socks bound
    // to all addresses. A sock bound to the specific address therefore wins over these whatever
    // their scores.
    hslot2 = udp_hashslot2(udptable, hash2);
    result = udp4_lib_lookup2(net, saddr, sport, 0, hnum, dif, sdif, hslot2, skb);
    if (!IS_ERR_OR_NULL(result))
        return result;

    // A sock in the middle of a re-hash may sit in neither slot yet: score the port slot.
    udp_table_slot *hslot = udp_hashslot(udptable, net, hnum);
    // Starts below zero, as -1 is the score of a sock that does not match; such a sock can then
    // not become the result. Each sock is tried with the real address and after that as a wildcard
    // one. No reuse-port choice is made on this path.
    int badness = -1;
    result = nullptr;
    for (hlist_node *n = rcu_dereference(hslot->head.first); n; n = rcu_dereference(n->next)) {
        sock *sk = sk_of_node(n);
        int score = udp_compute_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
        if (score < 0)
            score = udp_compute_score(sk, net, saddr, sport, 0, hnum, dif, sdif);
        if (score > badness) {
            result = sk;
            badness = score;
        }
    }
    return result;
}

static sock *__udp4_lib_lookup_skb(skbuff *skb, be16 sport, be16 dport, udp_table *udptable)
{
    const iphdr *iph = ip_hdr(skb);
    // The interface recorded in the route comes first, and the device the packet carries serves
    // when there is no route or the route names none.
    int dif = skb_dst(skb) ? skb_rtable(skb)->rt_iif : 0;
    if (!dif)
        dif = skb->dev ? skb->dev->ifindex : 0;
    return __udp4_lib_lookup(dev_net(skb->dev), iph->saddr, sport, iph->daddr, dport, dif, 0, udptable, skb);
}

sock *udp4_lib_lookup_skb(const skbuff *skb, be16 sport, be16 dport)
{
    const iphdr *iph = ip_hdr(skb);
    net *net = dev_net(skb->dev);
    int iif = skb->dev ? skb->dev->ifindex : 0;
    // The packet is not passed on to the lookup, so a reuse-port choice made here cannot look at
    // its contents.
    return __udp4_lib_lookup(net, iph->saddr, sport, iph->daddr, dport, iif, 0, net->ipv4.udp_table, nullptr);
}

// ---- early demultiplexing -------------------------------------------------------------------------

// The multicast-socket rule: whether sk takes a datagram to loc_addr:loc_port from
// rmt_addr:rmt_port arriving on dif.
static bool __udp_is_mcast_sock(const net *net, const sock *sk, be16 loc_port, u32 loc_addr, be16 rmt_port,
                                u32 rmt_addr, int dif, int sdif, unsigned short hnum)
{
    // Remote address, remote port and local address each restrict the sock only if set: zero means
    // it takes any. The device and the source filter of the group membership are asked last.
    if (sock_net(sk) != net || udp_port_hash(sk) != hnum)
        return false;
    if (inet_daddr(const_cast<sock *>(sk)) && inet_daddr(const_cast<sock *>(sk)) != rmt_addr)
        return false;
    if (sk->__sk_common.skc_dport && sk->__sk_common.skc_dport != rmt_port.raw)
        return false;
    u32 rcv = inet_rcv_saddr(const_cast<sock *>(sk));
    if (rcv && rcv != loc_addr)
        return false;
    if (ipv6_only_sock(sk) || !udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return false;
    return ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif, sdif);
}

static sock *__udp4_lib_mcast_demux_lookup(net *net, be16 loc_port, u32 loc_addr, be16 rmt_port, u32 rmt_addr,
                                           int dif, int sdif)
{
    udp_table *udptable = net->ipv4.udp_table;
    unsigned short hnum = be16_to_cpu(loc_port);
    udp_table_slot *hslot = udp_hashslot(udptable, net, hnum);
    // Early demultiplexing is only a shortcut, so a long chain is not worth walking. A null result
    // leaves the datagram to the full delivery in udp_rcv.
    if (hslot->count > UDP_SLOT_WALK_MAX)
        return nullptr;
    sock *result = nullptr;
    for (hlist_node *n = rcu_dereference(hslot->head.first); n; n = rcu_dereference(n->next)) {
        sock *sk = sk_of_node(n);
        if (__udp_is_mcast_sock(net, sk, loc_port, loc_addr, rmt_port, rmt_addr, dif, sdif, hnum)) {
            // A second taker means that several socks need a copy, which only
            // __udp4_lib_mcast_deliver can do. Handing the packet to one of them here would starve
            // the others.
            if (result)
                return nullptr;
            result = sk;
        }
    }
    return result;
}

static sock *__udp4_lib_demux_lookup(net *net, be16 loc_port, u32 loc_addr, be16 rmt_port, u32 rmt_addr, int dif,
                                     int sdif)
{
    udp_table *udptable = net->ipv4.udp_table;
    unsigned short hnum = be16_to_cpu(loc_port);
    unsigned int hash2 = ipv4_portaddr_hash(net, loc_addr, hnum);
    udp_addr_port_slot *hslot2 = udp_hashslot2(udptable, hash2);
    hlist_node *n = rcu_dereference(hslot2->slot.head.first);
    if (!n)
        return nullptr;
    // Only the first sock of the slot: the exact connected match.
    sock *sk = sk_of_bind_node(n);
    // Compares the full tuple, so an unconnected sock at the head of the slot is not taken. A miss
    // costs only the normal lookup later on.
    if (sock_net(sk) == net && inet_rcv_saddr(sk) == loc_addr && inet_daddr(sk) == rmt_addr &&
        sk->__sk_common.skc_dport == rmt_port.raw && inet_num(sk) == hnum &&
        udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return sk;
    return nullptr;
}

int udp_v4_early_demux(skbuff *skb)
{
    net *net = dev_net(skb->dev);
    int dif = skb->dev->ifindex, sdif = 0;
    sock *sk = nullptr;

    // May move the packet's data, so the header pointers are read only after it. Returning 0
    // throughout means that the packet goes on without a sock and nothing is lost.
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(udphdr)))
        return 0;
    const iphdr *iph = ip_hdr(skb);
    const udphdr *uh = udp_hdr(skb);

    if (skb->pkttype == PACKET_MULTICAST) {
        in_device *in_dev = __in_dev_get_rcu(skb->dev);
        if (!in_dev)
            return 0;
        // Packets for groups this host has not joined for that source are left alone, without
        // walking the chain.
        if (!ip_check_mc_rcu(in_dev, iph->daddr, iph->saddr, u8(iph->protocol)))
            return 0;
        sk = __udp4_lib_mcast_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif, sdif);
    } else if (skb->pkttype == PACKET_HOST) {
        sk = __udp4_lib_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif, sdif);
    }
    if (!sk)
        return 0;

    skb->sk = sk;
    // This destructor also serves as a mark: udp_rcv compares against it to tell a sock found here
    // from one attached in another way, and only then asks the reuse-port group again.
    skb->destructor = sock_pfree;
    dst_entry *dst = READ_ONCE(udp_sk(sk)->rx_dst);
    if (dst)
        dst = udp_dst_check(dst, 0);
    if (dst) {
        // Valid under RCU: the packet borrows it without a reference.
        skb_dst_set_noref(skb, dst);
    }
    // An unconnected sock taking multicast: the source must pass the route's checks.
    if (skb->pkttype == PACKET_MULTICAST && !inet_daddr(sk)) {
        in_device *in_dev = __in_dev_get_rcu(skb->dev);
        u32 itag = 0;
        if (in_dev)
            return int(ip_mc_validate_source(skb, iph->daddr, iph->saddr, u8(iph->tos & 0xfc), skb->dev, in_dev,
                                             &itag));
    }
    return 0;
}

bool udp_sk_rx_dst_set(sock *sk, dst_entry *dst)
{
    // A route whose last reference is already gone cannot be held, and then the cached one stays.
    // On success the exchange gives each of several concurrent receivers a different old pointer,
    // so each is released once. The result tells whether the cache changed.
    if (dst_hold_safe(dst)) {
        dst_entry *old = xchg(&udp_sk(sk)->rx_dst, dst);
        dst_release(old);
        return old != dst;
    }
    return false;
}

// ---- checksums -------------------------------------------------------------------------------------

namespace {


// Sums are handled in host order in this code and turned to network order in this one place.
inline void udp_store_check(udphdr *uh, u16 v) { uh->check = cpu_to_be16(v); }

} // namespace

void udp4_hwcsum(skbuff *skb, u32 src, u32 dst)
{
    udphdr *uh = udp_hdr(skb);
    int offset = skb_transport_offset(skb);
    int len = int(skb->len) - offset;
    if (!skb_has_frag_list(skb)) {
        // The device finishes the sum; the field holds the pseudo-header's.
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(udphdr, check);
        // csum_tcpudp_magic returns the complemented sum, so the outer complement yields the plain
        // pseudo-header sum. The device adds the data to it from csum_start on and writes the
        // complemented result at csum_offset.
        udp_store_check(uh, u16(~csum_tcpudp_magic(src, dst, u32(len), IPPROTO_UDP, 0)));
    } else {
        // The fragment list is summed here: each member carries its own running sum.
        wsum csum = 0;
        for (skbuff *frags = skb_shinfo(skb)->frag_list; frags; frags = frags->next) {
            csum = csum_add(csum, frags->csum);
            // What remains is the length held by the first buffer: with 1000 bytes from the UDP
            // header on and two members of 300, only 400 are summed below. The pseudo-header still
            // needs the full length, so it is computed afresh.
            len -= int(frags->len);
        }
        csum = skb_checksum(skb, offset, len, csum);
        skb->ip_summed = CHECKSUM_NONE;
        sum16 c = csum_tcpudp_magic(src, dst, u32(int(skb->len) - offset), IPPROTO_UDP, csum);
        // Zero in this field tells the receiver that no sum was computed, so a computed zero is
        // sent as 0xffff, which has the same value in one's complement arithmetic.
        udp_store_check(uh, c ? c : 0xffff);
    }
}

void udp_set_csum(bool nocheck, skbuff *skb, u32 saddr, u32 daddr, int len)
{
    udphdr *uh = udp_hdr(skb);
    if (nocheck) {
        uh->check = be16{0};
    } else if (skb_is_gso(skb)) {
        // len covers the UDP header and the data. For an aggregate only the pseudo-header's sum is
        // stored; the data is added when the packet is cut into segments.
        udp_store_check(uh, u16(~csum_tcpudp_magic(saddr, daddr, u32(len), IPPROTO_UDP, 0)));
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        uh->check = be16{0};
        // The local checksum: the sum of the data from the UDP header on.
        wsum csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
        sum16 c = csum_tcpudp_magic(saddr, daddr, u32(len), IPPROTO_UDP, csum);
        udp_store_check(uh, c ? c : 0xffff);
    } else {
        // The ordinary case leaves the data sum to the device, or to software just before sending,
        // and stores only the seed.
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(udphdr, check);
        udp_store_check(uh, u16(~csum_tcpudp_magic(saddr, daddr, u32(len), IPPROTO_UDP, 0)));
    }
}

// ---- sending --------------------------------------------------------------------------------------------

void udp_inc_stats(const net *net, int field, bool ipv4)
{
    if (ipv4 || !net->ipv6.mib.udp_stats_in6)
        UDP_INC_STATS(const_cast<vorel::net *>(net), field);
    else
        snmp_add(&net->ipv6.mib.udp_stats_in6->mibs[field], 1);
}

// Fills in the UDP header, asks for segmentation where wanted, settles the checksum and sends. The
// packet is consumed on each path, errors included, so the caller must not touch it afterwards.
int udp_send_skb(skbuff *skb, flowi4 *fl4, ip_cork *cork)
{
    sock *sk = skb->sk;
    inet_sock *inet = inet_sk(sk);
    int offset = skb_transport_offset(skb);
    int len = int(skb->len) - offset;
    int datalen = len - int(sizeof(udphdr));
    int err = 0;

    udphdr *uh = udp_hdr(skb);
    uh->source = be16{inet->inet_sport};
    uh->dest = be16{fl4->uli.ports.dport};
    uh->len = cpu_to_be16(u16(len));
    uh->check = be16{0};

    if (cork->gso_size) {
        unsigned int hlen = unsigned(skb->transport_header - skb->network_header) + sizeof(udphdr);
        unsigned int seg = unsigned(datalen) < cork->gso_size ? unsigned(datalen) : cork->gso_size;
        // One segment with its headers must fit the fragment size, since segments are not to be
        // fragmented again. With 28 bytes of headers and a limit of 1500, a segment of 1472 passes
        // and 1473 gives EMSGSIZE.
        if (hlen + seg > cork->fragsize) {
            kfree_skb(skb);
            return -EMSGSIZE;
        }
        if (unsigned(datalen) > cork->gso_size * UDP_MAX_SEGMENTS) {
            kfree_skb(skb);
            return -EINVAL;
        }
        // Segmentation writes a checksum for each segment, which contradicts a sock that has sums
        // turned off.
        if (sk->sk_no_check_tx) {
            kfree_skb(skb);
            return -EINVAL;
        }
        // Data that fits one segment goes out as a plain datagram. Otherwise the segment count is
        // rounded up: 3000 bytes at 1400 make (3000 + 1399) / 1400 = 3 segments, the last one
        // shorter.
        if (unsigned(datalen) > cork->gso_size) {
            skb_shinfo(skb)->gso_size = cork->gso_size;
            skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
            skb_shinfo(skb)->gso_segs = u16((unsigned(datalen) + cork->gso_size - 1) / cork->gso_size);
            goto csum_partial;
        }
    }

    if (sk->sk_no_check_tx) {
        skb->ip_summed = CHECKSUM_NONE;
        goto send;
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
csum_partial:
        udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
        goto send;
    } else {
        // Software sum over the header and every fragment's running sum.
        wsum csum = csum_partial(uh, int(sizeof(udphdr)), 0);
        // The data was summed while it was copied in, so only the header is read here. The loop
        // starts with the packet itself, goes on to its fragment list, then follows the next
        // links.
        for (skbuff *frags = skb; frags; frags = frags == skb ? skb_shinfo(skb)->frag_list : frags->next)
            csum = csum_add(csum, frags->csum);
        sum16 c = csum_tcpudp_magic(fl4->saddr, fl4->daddr, u32(len), u8(sk->sk_protocol), csum);
        udp_store_check(uh, c ? c : 0xffff);
    }
send:
    err = ip_send_skb(sock_net(sk), skb);
    if (err) {
        // A local shortage of buffers is counted but hidden from the sender, as datagrams may be
        // lost anyway. Only a sock that asked for extended errors sees it.
        if (err == -ENOBUFS && !inet_test_bit(inet, INET_FLAGS_RECVERR)) {
            UDP_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS);
            err = 0;
        }
    } else {
        UDP_INC_STATS(sock_net(sk), UDP_MIB_OUTDATAGRAMS);
    }
    return err;
}

int udp_push_pending_frames(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    flowi4 *fl4 = &inet->cork.fl;
    int err = 0;
    skbuff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet->cork.base);
    if (skb)
        err = udp_send_skb(skb, fl4, &inet->cork.base);
    // The cork ends whether or not sending worked, since the queue has been used up by then. Left
    // pending, the next send would try to append to a datagram that no longer exists.
    up->len = 0;
    WRITE_ONCE(up->pending, 0);
    return err;
}

void udp_flush_pending_frames(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    // Discards a half-built datagram. The owner lock is expected here, because the write queue and
    // the pending mark have to change together.
    if (up->pending) {
        up->len = 0;
        WRITE_ONCE(up->pending, 0);
        ip_flush_pending_frames(sk);
    }
}

// Reads the segment size from the control messages. Returns 0 when all were for UDP, 1 when there
// are others that ip_cmsg_send has to read, and a negative error for a malformed one. The segment
// size is written only if such a message is present.
int udp_cmsg_send(sock *sk, msghdr *msg, u16 *gso_size)
{
    auto *base = static_cast<u8 *>(msg->msg_control);
    size_t total = msg->msg_controllen;
    size_t at = 0;
    bool need_ip = false;
    while (total - at >= sizeof(cmsghdr)) {
        auto *cmsg = reinterpret_cast<cmsghdr *>(base + at);
        // The stated length must cover its own header and stay within the buffer. Without the
        // first test a length of 0 would keep the loop at the same place.
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - at)
            return -EINVAL;
        if (cmsg->cmsg_level != SOL_UDP) {
            need_ip = true;
        } else if (cmsg->cmsg_type == UDP_SEGMENT) {
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(u16)))
                return -EINVAL;
            u16 v;
            // Copied bytewise, as the payload need not be aligned for a direct read.
            memcpy(&v, CMSG_DATA(cmsg), sizeof(v));
            *gso_size = v;
        } else {
            return -EINVAL;
        }
        // The next header starts at an aligned offset, and the padding of the last message may lie
        // beyond the buffer. The loop then ends before at could pass total, where the unsigned
        // subtraction would wrap.
        size_t step = CMSG_ALIGN(cmsg->cmsg_len);
        if (step > total - at)
            break;
        at += step;
    }
    return need_ip;
}

int udp_sendmsg(sock *sk, msghdr *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    udp_sock *up = udp_sk(sk);
    net *net = sock_net(sk);
    flowi4 fl4_stack;
    flowi4 *fl4;
    int ulen = int(len);
    ipv4_send_params ipc;
    rtable *rt = nullptr;
    int free = 0;
    int connected = 0;
    u32 daddr, faddr, saddr;
    u8 scope;
    be16 dport;
    int err;
    // Corking applies by socket option or for this call alone. It decides below between the
    // lock-free path, which builds the datagram at once, and the locked one, which collects it in
    // the write queue.
    bool corkreq = udp_test_bit(up, UDP_FLAGS_CORK) || (msg->msg_flags & MSG_MORE);
    ip_getfrag_t getfrag = ip_generic_getfrag;
    ip_opts_copy opt_copy;

    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    // An append to a pending datagram uses the cork's settings, not these.
    ipcm_init(&ipc);

    fl4 = &inet->cork.fl;
    // First tested without the lock to keep ordinary sends cheap, then again with it, since
    // another thread may have pushed the datagram out in between. In that case this call starts a
    // new one.
    if (READ_ONCE(up->pending)) {
        // A datagram is being built: this send only appends to it.
        lock_sock(sk);
        if (likely(up->pending)) {
            if (unlikely(up->pending != AF_INET)) {
                release_sock(sk);
                return -EINVAL;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    // The append path jumped past this, as the UDP header was counted by the send that started the
    // datagram. For 100 bytes the first send adds 108 and a later one 100.
    ulen += int(sizeof(udphdr));

    if (msg->msg_name) {
        auto *usin = static_cast<sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(*usin)))
            return -EINVAL;
        // AF_UNSPEC is accepted and treated as an IPv4 address.
        if (usin->sin_family != AF_INET) {
            if (usin->sin_family != AF_UNSPEC)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr;
        dport = be16{usin->sin_port};
        if (!dport.raw)
            return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet_daddr(sk);
        dport = be16{inet_dport(sk)};
        // The socket's cached route may serve.
        connected = 1;
    }

    ipcm_init_sk(&ipc, inet);
    // The socket's segment size is the default; a control message read next overrides it for this
    // call.
    ipc.gso_size = READ_ONCE(up->gso_size);

    if (msg->msg_controllen) {
        err = udp_cmsg_send(sk, msg, &ipc.gso_size);
        // Other control messages may change the source, the device or the options, so the route
        // cached for the connection no longer fits.
        if (err > 0) {
            err = ip_cmsg_send(sk, msg, &ipc, sk->sk_family == AF_INET6);
            connected = 0;
        }
        // Options parsed from a control message are allocated for this call, and must be released
        // here as the function returns without reaching out_free.
        if (unlikely(err < 0)) {
            kfree(ipc.opt);
            return err;
        }
        if (ipc.opt)
            free = 1;
    }
    if (!ipc.opt)
        ipcm_take_sock_opts(&ipc, inet, &opt_copy);

    // ipc.addr changes its meaning here: until now it held a source address asked for by the
    // caller, and from here on the destination that IP options are built with.
    saddr = ipc.addr;
    ipc.addr = faddr = daddr;

    // With source routing the packet is routed to the first hop while the final destination stays
    // in daddr, so the two addresses part here.
    if (ipc.opt && ipc.opt->opt.srr) {
        if (!daddr) {
            err = -EINVAL;
            goto out_free;
        }
        faddr = ipc.opt->opt.faddr;
        connected = 0;
    }
    scope = ip_sock_rt_scope(sk);
    if ((msg->msg_flags & MSG_DONTROUTE) || (ipc.opt && (ipc.opt->opt.flags & IPOPT_F_STRICT)))
        scope = RT_SCOPE_LINK;
    if (scope == RT_SCOPE_LINK)
        connected = 0;

    // The device and source address set for multicast are defaults, and a value given with this
    // call goes first. The cached route is passed over, because it was not looked up with them.
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
        connected = 0;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }

    if (connected)
        rt = reinterpret_cast<rtable *>(sk_dst_check(sk, 0));

    if (!rt) {
        // A private flow is used because this runs without the owner lock, while the one in the
        // cork belongs to whoever holds that lock. When the cached route serves, fl4 still points
        // at the cork's flow, from which the source is read below.
        fl4 = &fl4_stack;
        flowi4_init_output(fl4, ipc.oif, ipc.sockc.mark, u8((ipc.tos >= 0 ? ipc.tos : inet->tos) & 0xfc), scope,
                           u8(sk->sk_protocol), inet_sk_flowi_flags(sk), faddr, saddr, dport.raw,
                           inet->inet_sport, sk->sk_uid);
        rt = ip_route_output_flow(net, fl4, sk);
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            rt = nullptr;
            if (err == -ENETUNREACH)
                IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
            goto out;
        }
        // Set before the test so that both outcomes share the exit: broadcast needs the sender's
        // explicit consent through SOCK_BROADCAST.
        err = -EACCES;
        if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
            goto out;
        if (connected) {
            // The cache in the sock needs a reference of its own, as the one held here is dropped
            // at out.
            dst_hold(&rt->dst);
            sk_dst_set(sk, &rt->dst);
        }
    }

    if (msg->msg_flags & MSG_CONFIRM)
        goto do_confirm;
back_from_confirm:

    // Routing may have chosen the source, and also the destination when none was given, so both
    // are read back from the flow.
    saddr = fl4->saddr;
    if (!ipc.addr)
        daddr = ipc.addr = fl4->daddr;

    // Without corking the whole datagram is built at once, on a private cork.
    if (!corkreq) {
        ip_cork cork = {};
        skbuff *skb = ip_make_skb(sk, fl4, getfrag, msg, ulen, sizeof(udphdr), &ipc, &rt, &cork, msg->msg_flags);
        err = int(PTR_ERR(skb));
        if (!IS_ERR_OR_NULL(skb))
            err = udp_send_skb(skb, fl4, &cork);
        goto out;
    }

    lock_sock(sk);
    // Another thread may have begun a datagram since the unlocked test at the top. Its settings
    // must not be mixed with these, so this send is refused.
    if (unlikely(up->pending)) {
        // The socket is already corked while preparing it.
        release_sock(sk);
        err = -EINVAL;
        goto out;
    }
    // The flow is kept for the whole corked datagram.
    fl4 = &inet->cork.fl;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->uli.ports.dport = dport.raw;
    fl4->uli.ports.sport = inet->inet_sport;
    WRITE_ONCE(up->pending, AF_INET);

do_append_data:
    up->len = u16(up->len + ulen);
    // While corked, MSG_MORE tells the IP layer that more data is to come. An error throws away
    // the whole pending datagram, including what earlier calls had added to it.
    err = ip_append_data(sk, fl4, getfrag, msg, ulen, sizeof(udphdr), &ipc, &rt,
                         corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    if (err)
        udp_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_push_pending_frames(sk);
    else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
        WRITE_ONCE(up->pending, 0);
    release_sock(sk);

out:
    // Reached with a null route on the early failures and on appends; where the route was handed
    // on, the callee was given the address of rt and so can clear it.
    ip_rt_put(rt);
out_free:
    if (free)
        kfree(ipc.opt);
    if (!err)
        return int(len);
    // A send that found no buffer space counts once.
    if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)))
        UDP_INC_STATS(net, UDP_MIB_SNDBUFERRORS);
    return err;

do_confirm:
    // A probe only refreshes the neighbour entry. With no data it ends here successfully, without
    // a datagram; in the other cases the send continues.
    if ((msg->msg_flags & MSG_PROBE) && rt->dst.ops->confirm_neigh)
        rt->dst.ops->confirm_neigh(&rt->dst, &fl4->daddr);
    if (!(msg->msg_flags & MSG_PROBE) || len)
        goto back_from_confirm;
    err = 0;
    goto out;
}

void udp_splice_eof(socket *sock)
{
    struct sock *sk = sock->sk;
    udp_sock *up = udp_sk(sk);
    // Nothing to do unless data was left pending by a splice. Data held by the cork option stays
    // until the option is cleared. The state is tested again with the lock held, as it may have
    // changed.
    if (!READ_ONCE(up->pending) || udp_test_bit(up, UDP_FLAGS_CORK))
        return;
    lock_sock(sk);
    if (up->pending && !udp_test_bit(up, UDP_FLAGS_CORK))
        udp_push_pending_frames(sk);
    release_sock(sk);
}

// ---- receiving ------------------------------------------------------------------------------------------

// Whether the checksum is known good (verified by the device or already here).
bool udp_skb_csum_unnecessary(const skbuff *skb)
{
    // The last case is a packet whose sum was left for a device to fill in, as on local delivery.
    // It counts as good when the summed area begins at or after the current data.
    return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
           (skb->ip_summed == CHECKSUM_PARTIAL && int(skb->csum_start) - int(skb_headroom(skb)) >= 0);
}

// One level of device verification is consumed.
void udp_decr_checksum_unnecessary(skbuff *skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        // A device may vouch for several nested checksums. csum_level counts those beyond the
        // first, so at level 1 one use leaves level 0, and the next use leaves the packet
        // unverified.
        if (skb->csum_level == 0)
            skb->ip_summed = CHECKSUM_NONE;
        else
            skb->csum_level--;
    }
}

namespace {

// The IPv4 encapsulation paths.
constinit atomic_t udp_encap_needed_key = {};

} // namespace

bool udp_encap_needed() { return atomic_read(&udp_encap_needed_key) > 0; }
void udp_encap_enable() { atomic_inc(&udp_encap_needed_key); }
void udp_encap_disable() { atomic_dec(&udp_encap_needed_key); }

void udp_tunnel_encap_enable(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    // The atomic test-and-set lets a sock count once however often the option is set.
    // udp_destroy_sock takes that one count back when it sees the same bit.
    if (udp_test_and_set_bit(up, UDP_FLAGS_ENCAP_ENABLED))
        return;
    // An IPv6 sock would switch on the IPv6 paths here too; the IPv4 ones serve both.
    udp_encap_enable();
}

int udp_lib_checksum_complete(skbuff *skb) { return !udp_skb_csum_unnecessary(skb) && __skb_checksum_complete(skb); }

int udp4_csum_init(skbuff *skb, udphdr *uh, int proto)
{
    const iphdr *iph = ip_hdr(skb);
    // Full coverage; a zero field means the sender computed no sum.
    if (udp_skb_csum_unnecessary(skb) || !uh->check) {
        skb->csum_valid = 1;
        udp_decr_checksum_unnecessary(skb);
        return 0;
    }
    skb->csum_valid = 0;
    // The pseudo-header is not part of the packet but is covered by the sum. Adding it to a full
    // sum from the device must fold to zero for an intact datagram.
    wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, u8(proto), 0);
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
        skb->csum_valid = 1;
        return 0;
    }
    skb->csum = psum;
    // The stored pseudo-header sum seeds a later verification. Short datagrams are verified at
    // once, because reading them is cheap; longer ones wait until their data is copied to the
    // reader, which saves a pass over them.
    if (skb->len <= UDP_CSUM_EARLY_MAX) {
        sum16 sum = __skb_checksum_complete(skb);
        if (sum) {
            // A device's wrong full sum is discarded; the software's verdict stands.
            if (!skb->csum_complete_sw)
                return 0;
            return int(sum);
        }
    }
    return 0;
}

void udp_csum_pull_header(skbuff *skb)
{
    // The header is about to leave the packet's data, so its bytes are added to the running sum
    // first. Otherwise the verification during the copy to the reader would lack those 8 bytes.
    if (!skb->csum_valid && skb->ip_summed == CHECKSUM_NONE)
        skb->csum = csum_partial(skb->data, int(sizeof(udphdr)), skb->csum);
    skb_pull(skb, sizeof(udphdr));
}

// Puts one datagram on the sock. Returns 0 when it was taken, -1 when it was dropped and counted,
// and a positive protocol number when an encapsulation hook wants it processed again. Only in the
// last case does the packet still belong to the caller.
int udp_queue_rcv_one_skb(sock *sk, skbuff *skb)
{
    udp_sock *up = udp_sk(sk);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    bool ipv4 = sk->sk_family == AF_INET;

    if (udp_encap_needed() && READ_ONCE(up->encap_type)) {
        int (*encap_rcv)(sock *, skbuff *) = READ_ONCE(up->encap_rcv);
        if (encap_rcv) {
            if (udp_lib_checksum_complete(skb))
                goto csum_error;
            // The hook returns 0 if it took the packet, a negative protocol number to have it
            // processed again, and a positive value to let it continue as ordinary UDP.
            int ret = encap_rcv(sk, skb);
            if (ret <= 0) {
                udp_inc_stats(sock_net(sk), UDP_MIB_INDATAGRAMS, ipv4);
                return -ret;
            }
        }
    }

    // A filter decides from the contents, so with one attached the sum is verified now and not at
    // the time of reading.
    if (sk->sk_attached_filter && udp_lib_checksum_complete(skb))
        goto csum_error;

    // The filter may shorten the packet, but not below the UDP header, which is removed just after
    // this.
    reason = sk_filter_trim_cap(sk, skb, sizeof(udphdr));
    if (reason)
        goto drop;

    udp_csum_pull_header(skb);
    ipv4_pktinfo_prepare(sk, skb, true);

    if (sk->sk_state == TCP_ESTABLISHED) {
        // Remembers which device queue feeds the sock, for busy polling by readers. A connected
        // sock follows each change, while an unconnected one with many sources keeps the first.
        if (sk->sk_napi_id != skb->napi_id)
            WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
        WRITE_ONCE(sk->sk_incoming_cpu, 0);
    } else if (!sk->sk_napi_id) {
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
    }
    // On failure the enqueue has already raised the sock's drop count, so this path adds only the
    // statistics.
    if (__udp_enqueue_schedule_skb(sk, skb) < 0) {
        udp_inc_stats(sock_net(sk), UDP_MIB_RCVBUFERRORS, ipv4);
        udp_inc_stats(sock_net(sk), UDP_MIB_INERRORS, ipv4);
        sk_skb_reason_drop(sk, skb, SKB_DROP_REASON_SOCKET_RCVBUFF);
        return -1;
    }
    return 0;

csum_error:
    reason = SKB_DROP_REASON_UDP_CSUM;
    udp_inc_stats(sock_net(sk), UDP_MIB_CSUMERRORS, ipv4);
drop:
    udp_inc_stats(sock_net(sk), UDP_MIB_INERRORS, ipv4);
    atomic_inc(&sk->sk_drops);
    sk_skb_reason_drop(sk, skb, reason);
    return -1;
}

// Whether sk did not ask for this aggregate and it must be split first.
bool udp_unexpected_gso(sock *sk, skbuff *skb)
{
    if (!skb_is_gso(skb))
        return false;
    udp_sock *up = udp_sk(sk);
    u32 type = skb_shinfo(skb)->gso_type;
    if ((type & SKB_GSO_UDP_L4) && !udp_test_bit(up, UDP_FLAGS_ACCEPT_L4))
        return true;
    if ((type & SKB_GSO_FRAGLIST) && !udp_test_bit(up, UDP_FLAGS_ACCEPT_FRAGLIST))
        return true;
    // Encapsulation hooks expect single datagrams or tunnel aggregates, so other aggregates are
    // split before such a hook sees them.
    if (udp_encap_needed() && READ_ONCE(up->encap_rcv) &&
        !(type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return true;
    return false;
}

// The entry point for one sock. A packet it can take whole goes straight through; an aggregate it
// did not ask for is cut up and queued piece by piece. On the split path a return of 0 means that
// the packet has been dealt with.
int udp_queue_rcv_skb(sock *sk, skbuff *skb)
{
    if (likely(!udp_unexpected_gso(sk, skb)))
        return udp_queue_rcv_one_skb(sk, skb);

    bool ipv4 = sk->sk_family == AF_INET;
    if (skb_shinfo(skb)->gso_type & SKB_GSO_UDP) {
        // Old-style fragmentation offload is not taken apart here.
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 0;
    }
    netdev_features_t features = NETIF_F_SG;
    // Offering checksum features spares the segmentation from summing each piece. A sock that
    // wants converted full sums needs them computed, so nothing is offered for it.
    if (!inet_sk(sk)->convert_csum)
        features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    if (skb->pkttype == PACKET_LOOPBACK)
        skb->ip_summed = CHECKSUM_PARTIAL;
    u16 segs_count = skb_shinfo(skb)->gso_segs;
    // Segmentation starts at the network header; a received packet's data is at its UDP header.
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    skbuff *segs = __skb_gso_segment(skb, features, false);
    if (IS_ERR_OR_NULL(segs)) {
        // Counts one loss for each datagram the aggregate stood for, and one if the number was not
        // recorded.
        int n = segs_count ? segs_count : 1;
        atomic_add(n, &sk->sk_drops);
        for (int i = 0; i < n; i++)
            udp_inc_stats(sock_net(sk), UDP_MIB_INERRORS, ipv4);
        kfree_skb(skb);
        return 0;
    }
    consume_skb(skb);
    for (skbuff *seg = segs, *next; seg; seg = next) {
        // The link is read and cleared before the piece is handed over, because queueing reuses
        // next and may free the piece.
        next = seg->next;
        seg->next = nullptr;
        // The pieces come out with their data at an outer header, while the receive path expects
        // it at the UDP header, so it is moved forward or back by the difference.
        int toff = skb_transport_offset(seg);
        if (toff > 0)
            skb_pull(seg, unsigned(toff));
        else if (toff < 0)
            skb_push(seg, unsigned(-toff));
        if (!udp_hdr(seg)->check)
            seg->csum_valid = 1;
        int ret = udp_queue_rcv_one_skb(sk, seg);
        // Each piece is resubmitted here, as the caller knows only the packet that has already
        // been released.
        if (ret > 0)
            ip_protocol_deliver_rcu(dev_net(seg->dev), seg, ret);
    }
    return 0;
}

int udp_unicast_rcv_skb(sock *sk, skbuff *skb, udphdr *uh)
{
    // A sock that wants full sums gets the device's verification as one.
    if (inet_sk(sk)->convert_csum && uh->check && skb->ip_summed == CHECKSUM_NONE && skb->csum_valid &&
        !skb->csum_complete_sw) {
        const iphdr *iph = ip_hdr(skb);
        // For a verified datagram the data and the pseudo-header cancel out, so the complement of
        // the pseudo-header's sum is the full sum of the data. It is obtained without reading the
        // data.
        skb->csum = ~csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, 0);
        skb->ip_summed = CHECKSUM_COMPLETE;
    }
    int ret = udp_queue_rcv_skb(sk, skb);
    // The sign changes because the IP layer takes a negative result as the protocol to process
    // next, whereas the queueing functions report it as a positive one.
    return ret > 0 ? -ret : 0;
}

// Multicast and broadcast: every accepting sock gets a copy, the first one the packet.
static int __udp4_lib_mcast_deliver(net *net, skbuff *skb, udphdr *uh, u32 saddr, u32 daddr, udp_table *udptable)
{
    unsigned short hnum = be16_to_cpu(uh->dest);
    udp_table_slot *hslot = udp_hashslot(udptable, net, hnum);
    int dif = skb->dev->ifindex, sdif = 0;
    unsigned int hash2 = 0, hash2_any = 0;
    // With many socks on the port slot, the slot for this group address and then the wildcard slot
    // are searched instead. A receiver sits on just one of them, so it gets one copy.
    bool use_hash2 = hslot->count > UDP_SLOT_WALK_MAX;
    sock *first = nullptr;
    hlist_node *start;

    if (use_hash2) {
        hash2_any = ipv4_portaddr_hash(net, 0, hnum) & udptable->mask;
        hash2 = ipv4_portaddr_hash(net, daddr, hnum) & udptable->mask;
start_lookup:
        start = rcu_dereference(udp_hashslot2(udptable, hash2)->slot.head.first);
    } else {
        start = rcu_dereference(hslot->head.first);
    }
    for (hlist_node *n = start; n; n = rcu_dereference(n->next)) {
        sock *sk = use_hash2 ? sk_of_bind_node(n) : sk_of_node(n);
        if (!__udp_is_mcast_sock(net, sk, uh->dest, daddr, uh->source, saddr, dif, sdif, hnum))
            continue;
        // The first receiver is only remembered and served last with the packet itself, because
        // queueing it earlier would give away the data that the clones are made from.
        if (!first) {
            first = sk;
            continue;
        }
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (unlikely(!nskb)) {
            atomic_inc(&sk->sk_drops);
            udp_inc_stats(net, UDP_MIB_RCVBUFERRORS, sk->sk_family == AF_INET);
            udp_inc_stats(net, UDP_MIB_INERRORS, sk->sk_family == AF_INET);
            continue;
        }
        // A positive result means the packet was not consumed. A copy for a group is not
        // resubmitted, so it is released here.
        if (udp_queue_rcv_skb(sk, nskb) > 0)
            consume_skb(nskb);
    }
    // The wildcard slot too, when it is another one.
    if (use_hash2 && hash2 != hash2_any) {
        hash2 = hash2_any;
        goto start_lookup;
    }
    if (first) {
        if (udp_queue_rcv_skb(first, skb) > 0)
            consume_skb(skb);
    } else {
        kfree_skb(skb);
        UDP_INC_STATS(net, UDP_MIB_IGNOREDMULTI);
    }
    return 0;
}

int udp_rcv(skbuff *skb)
{
    net *net = dev_net(skb->dev);
    udp_table *udptable = net->ipv4.udp_table;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    u32 saddr, daddr;
    unsigned short ulen;
    rtable *rt = skb_rtable(skb);
    udphdr *uh;
    sock *sk;

    if (!pskb_may_pull(skb, sizeof(udphdr)))
        goto drop;

    uh = udp_hdr(skb);
    ulen = be16_to_cpu(uh->len);
    saddr = ip_hdr(skb)->saddr;
    daddr = ip_hdr(skb)->daddr;

    // The length in the header may be smaller than what arrived, as short frames are padded, and
    // the surplus is trimmed. A claim of more than is present, or of less than the 8-byte header,
    // drops the datagram as too small.
    if (ulen > skb->len)
        goto short_packet;
    if (ulen < sizeof(udphdr) || pskb_trim_rcsum(skb, ulen))
        goto short_packet;
    // Trimming may have changed the buffer, so the header is looked up again.
    uh = udp_hdr(skb);

    if (udp4_csum_init(skb, uh, IPPROTO_UDP))
        goto csum_error;

    // A sock attached by early demultiplexing (or a socket-assignment hook).
    sk = skb->sk;
    if (sk) {
        bool refcounted = !sock_flag(sk, SOCK_RCU_FREE);
        bool prefetched = skb->destructor == sock_pfree;
        // Detached before delivery: the receive queue does its own accounting, and a leftover
        // destructor would run against a sock that this function has already released.
        skb->sk = nullptr;
        skb->destructor = nullptr;
        // Early demultiplexing takes a sock without consulting its reuse-port group, so the choice
        // is made up for here. A connected sock was matched by its full tuple and is kept.
        if (prefetched && sk->sk_state != TCP_ESTABLISHED && sk->sk_reuseport && sk_reuseport_group(sk)) {
            sock *sel = udp4_lookup_reuseport(net, sk, skb, saddr, uh->source, daddr, be16_to_cpu(uh->dest));
            if (!IS_ERR_OR_NULL(sel)) {
                if (refcounted)
                    sock_put(sk);
                sk = sel;
                refcounted = !sock_flag(sk, SOCK_RCU_FREE) && refcount_inc_not_zero(&sk->sk_refcnt);
            }
        }
        // Keeps the sock's cached route in step with the one this packet came by, so that early
        // demultiplexing can give it to the following packets. The comparison avoids an atomic
        // exchange for each datagram.
        if (unlikely(READ_ONCE(udp_sk(sk)->rx_dst) != skb_dst(skb)))
            udp_sk_rx_dst_set(sk, skb_dst(skb));
        int ret = udp_unicast_rcv_skb(sk, skb, uh);
        if (refcounted)
            sock_put(sk);
        return ret;
    }

    // The route decides between a single receiver and several. This comes after the early sock, so
    // a group datagram with one known receiver has already been delivered above.
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, udptable);

    sk = __udp4_lib_lookup_skb(skb, uh->source, uh->dest, udptable);
    if (sk)
        return udp_unicast_rcv_skb(sk, skb, uh);

    reason = SKB_DROP_REASON_NO_SOCKET;
    // No sock: a bad datagram draws no error.
    if (udp_lib_checksum_complete(skb))
        goto csum_error;
    UDP_INC_STATS(net, UDP_MIB_NOPORTS);
    // Tells the sender that the port is closed. This is reached only by unicast datagrams with a
    // good checksum, as group and broadcast traffic returned earlier.
    __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, &IPCB(skb)->opt);
    kfree_skb_reason(skb, reason);
    return 0;

short_packet:
    reason = SKB_DROP_REASON_PKT_TOO_SMALL;
    goto drop;
csum_error:
    reason = SKB_DROP_REASON_UDP_CSUM;
    UDP_INC_STATS(net, UDP_MIB_CSUMERRORS);
drop:
    UDP_INC_STATS(net, UDP_MIB_INERRORS);
    kfree_skb_reason(skb, reason);
    return 0;
}

// ---- ICMP errors --------------------------------------------------------------------------------------------

// The registered IP tunnel error handlers (none are built in).
using udp_tunnel_err_fn = int (*)(skbuff *skb, u32 info);
static constinit udp_tunnel_err_fn udp_tunnel_err_handlers[8] = {};

// The tunnel path of an error: a tunnel sock that claims it, or a handler that takes it.
static sock *__udp4_lib_err_encap(net *net, const iphdr *iph, udphdr *uh, udp_table *udptable, sock *sk, skbuff *skb,
                                  u32 info)
{
    int network_offset = skb_network_offset(skb);
    int transport_offset = skb_transport_offset(skb);
    // The lookup hooks and handlers expect the headers of the packet quoted in the error, not of
    // the error itself. The header offsets are pointed at the quoted ones for the duration and put
    // back at out.
    skb_reset_network_header(skb);
    skb_set_network_header(skb, int(reinterpret_cast<const u8 *>(iph) - skb->data));
    skb_set_transport_header(skb, int(reinterpret_cast<u8 *>(uh) - skb->data));
    if (sk) {
        int (*lookup)(sock *, skbuff *) = READ_ONCE(udp_sk(sk)->encap_err_lookup);
        if (lookup && lookup(sk, skb))
            sk = nullptr;
        goto out;
    }
    // Here the ports change places compared with udp_err: a tunnel may send from varying source
    // ports, so the sock is sought by the destination port of the quoted packet, used as the local
    // one.
    sk = __udp4_lib_lookup(net, iph->daddr, uh->source, iph->saddr, uh->dest, skb->dev->ifindex, 0, udptable,
                           nullptr);
    if (sk) {
        int (*lookup)(sock *, skbuff *) = READ_ONCE(udp_sk(sk)->encap_err_lookup);
        if (!lookup || lookup(sk, skb))
            sk = nullptr;
    }
    if (!sk) {
        // A handler returning 0 has dealt with the error. The error pointer returned then means
        // handled without a sock, which udp_err turns into success, while null means that nobody
        // claimed it.
        for (auto *h : udp_tunnel_err_handlers)
            if (h && !h(skb, info)) {
                sk = ERR_PTR<sock>(-ENOENT);
                break;
            }
    }
out:
    skb_set_network_header(skb, network_offset);
    skb_set_transport_header(skb, transport_offset);
    return sk;
}

int udp_err(skbuff *skb, u32 info)
{
    inet_sock *inet;
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    udphdr *uh = reinterpret_cast<udphdr *>(skb->data + (iph_ihl(iph) << 2));
    int type = icmp_hdr(skb)->type;
    int code = icmp_hdr(skb)->code;
    bool tunnel = false;
    net *net = dev_net(skb->dev);
    udp_table *udptable = net->ipv4.udp_table;
    bool harderr = false;
    int err;

    // The quoted packet is one this host sent, so its destination is the remote end and its source
    // the local one, the reverse of a lookup for received data.
    sock *sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, 0, udptable,
                                 nullptr);
    if (!sk || READ_ONCE(udp_sk(sk)->encap_type)) {
        sk = nullptr;
        if (udp_encap_needed())
            sk = __udp4_lib_err_encap(net, iph, uh, udptable, sk, skb, info);
        if (!sk) {
            ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
            return -ENOENT;
        }
        if (IS_ERR(sk))
            return 0;
        tunnel = true;
    }

    err = 0;
    inet = inet_sk(sk);
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        // The path limit is updated whatever the sock wants. The error itself is passed on only if
        // path discovery is in use, since otherwise later packets are simply fragmented.
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (READ_ONCE(inet->pmtudisc) != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
                break;
            }
            goto out;
        }
        // The default for codes beyond the conversion table, which the next test keeps from being
        // read past its end.
        err = EHOSTUNREACH;
        if (code <= 15) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errno_val;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        goto out;
    }

    // A tunnel sock has its own error hook and no ordinary reader, so the error is not stored in
    // the sock.
    if (tunnel) {
        void (*rcv)(sock *, skbuff *, int, be16, u32, u8 *) = READ_ONCE(udp_sk(sk)->encap_err_rcv);
        if (rcv)
            rcv(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
        goto out;
    }
    if (!inet_test_bit(inet, INET_FLAGS_RECVERR)) {
        // Without extended errors only a fatal error on a connected sock is reported. An
        // unconnected one could not tell which of its peers it concerned.
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else {
        ip_icmp_error(sk, skb, err, uh->dest.raw, info, reinterpret_cast<u8 *>(uh + 1));
    }
    WRITE_ONCE(sk->sk_err, err);
    sk_error_report(sk);
out:
    return 0;
}

// ---- the receive queue ----------------------------------------------------------------------------------

namespace {

// The flags that make a read pass socket-level ancillary data.
constexpr unsigned long UDP_RECV_CMSG_FLAGS = (1ul << SOCK_RXQ_OVFL) | (1ul << SOCK_RCVTSTAMP) |
                                              (1ul << SOCK_RCVMARK) | (1ul << SOCK_RCVPRIORITY) |
                                              (1ul << SOCK_TIMESTAMPING_ANY);

inline bool udp_queue_empty_lockless(const skbuff_queue *list)
{
    // An empty queue points to itself. Read without the lock, the answer may be out of date at
    // once, so callers treat it as a hint and repeat the decisive check with the lock held.
    return READ_ONCE(list->next) == reinterpret_cast<const skbuff *>(list);
}

// The size is saved in the packet when it is queued, so that the same amount is taken and given
// back even if truesize changes later. udp_skb_truesize is what the release side reads.
inline void udp_set_dev_scratch(skbuff *skb) { skb->dev_scratch = (skb->truesize & 0x7fffffffu) | 0x80000000u; }

// Moves every packet of from to the tail of to.
void udp_queue_splice_tail_init(skbuff_queue *from, skbuff_queue *to)
{
    // Joins the two rings in constant time whatever the length. Nothing may be done for an empty
    // source, whose links point to its own head. Callers hold the locks that protect both queues,
    // or are tearing the sock down.
    if (skb_queue_empty(from))
        return;
    skbuff *first = from->next, *last = from->prev;
    skbuff *prev = to->prev;
    first->prev = prev;
    prev->next = first;
    last->next = reinterpret_cast<skbuff *>(to);
    to->prev = last;
    to->qlen += from->qlen;
    __skb_queue_head_init(from);
}

} // namespace

// Busy polling of the sock's device queue by a reader (budget 8 when the sock sets none); a
// blocking reader stops once a datagram is queued or its busy-poll time has passed.
static bool udp_busy_loop_end(void *p, unsigned long start_time)
{
    auto *sk = static_cast<sock *>(p);
    if (!udp_queue_empty_lockless(&sk->sk_receive_queue) || !udp_queue_empty_lockless(&udp_sk(sk)->reader_queue))
        return true;
    unsigned long bp_usec = READ_ONCE(sk->sk_ll_usec);
    return !bp_usec || busy_loop_current_time() - start_time > bp_usec;
}

static bool udp_can_busy_loop(const sock *sk) { return READ_ONCE(sk->sk_ll_usec) && !signal_pending(current); }

static void udp_busy_loop(sock *sk, bool nonblock)
{
    unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
    // Without a valid queue number, for example before the first datagram arrived, there is
    // nothing to poll.
    if (!napi_id_valid(napi_id))
        return;
    u16 budget = READ_ONCE(sk->sk_busy_poll_budget);
    napi_busy_loop(napi_id, nonblock ? nullptr : udp_busy_loop_end, sk, READ_ONCE(sk->sk_prefer_busy_poll),
                   budget ? budget : 8);
}

// Returns size bytes of receive memory (rx queue lock held or taken).
static void udp_rmem_release_locked(sock *sk, int size, int partial, bool rx_queue_lock_held)
{
    udp_sock *up = udp_sk(sk);
    skbuff_queue *sk_queue = &sk->sk_receive_queue;
    // A reader passes partial as 1 and its releases are saved up in forward_deficit, which the
    // reader lock protects. They are settled once they reach the threshold or the reader queue is
    // empty, so most reads avoid the producers' lock.
    if (partial) {
        up->forward_deficit += size;
        size = up->forward_deficit;
        if (size < READ_ONCE(up->forward_threshold) && !skb_queue_empty(&up->reader_queue))
            return;
    } else {
        size += up->forward_deficit;
    }
    up->forward_deficit = 0;

    if (!rx_queue_lock_held)
        spin_lock(&sk_queue->lock);
    // Gives back whole pages and keeps the rest as credit. With 4096-byte pages, a size of 8000
    // and credit of 1000, (9000 - 1) rounds down to 8192, so two pages go and 808 bytes stay.
    // Subtracting partial keeps a page in hand when the sum is an exact multiple.
    int amt = (size + sk->sk_forward_alloc - partial) & ~int(PAGE_SIZE - 1);
    sk->sk_forward_alloc += size - amt;
    if (amt)
        __sk_mem_reduce_allocated(sk, amt >> PAGE_SHIFT);
    // Lowered by the full size, not by whole pages, since this counter is what producers compare
    // with the receive buffer limit.
    atomic_sub(size, &sk->sk_rmem_alloc);
    // The reader queue takes everything queued so far.
    udp_queue_splice_tail_init(sk_queue, &up->reader_queue);
    if (!rx_queue_lock_held)
        spin_unlock(&sk_queue->lock);
}

void udp_rmem_release(sock *sk, unsigned int size, int partial, bool rx_queue_lock_held)
{
    udp_rmem_release_locked(sk, int(size), partial, rx_queue_lock_held);
}

// Releases one packet's memory after a read. The caller holds the reader queue's lock, which
// guards the saved-up amount, but not the producers' lock.
void udp_skb_destructor(sock *sk, skbuff *skb) { udp_rmem_release_locked(sk, int(udp_skb_truesize(skb)), 1, false); }

// The same with the receive-queue lock held.
static void udp_skb_dtor_locked(sock *sk, skbuff *skb)
{
    udp_rmem_release_locked(sk, int(udp_skb_truesize(skb)), 1, true);
}

int __udp_enqueue_schedule_skb(sock *sk, skbuff *skb)
{
    udp_sock *up = udp_sk(sk);
    udp_prod_queue *pq = &up->prod_queue[0];
    skbuff_queue *list = &sk->sk_receive_queue;
    // Memory still on the producers' lock-free list is counted separately, so both counters are
    // needed to judge how full the sock is. The sum is read without a lock and may be slightly out
    // of date.
    int rmem = atomic_read(&sk->sk_rmem_alloc) + atomic_read(&pq->rmem_alloc);
    int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    int size = int(skb->truesize);

    // A single packet always gets into an empty queue.
    if (rmem + size > rcvbuf) {
        if (rcvbuf > 1073741823 || rmem) {
            atomic_inc(&sk->sk_drops);
            return -ENOMEM;
        }
    }
    // Under pressure small paged data moves into the head, lowering the true size.
    if (rmem > rcvbuf / 2) {
        skb_condense(skb);
        size = int(skb->truesize);
    }
    udp_set_dev_scratch(skb);
    // Charged before the packet becomes visible on the list, so that whoever drains it does not
    // subtract an amount that has not yet been added.
    atomic_add(size, &pq->rmem_alloc);

    skbuff *first = READ_ONCE(pq->head);
    do {
        // Pushes onto the front of the list. A failed exchange reloads first with the current
        // head, and the link is set again before the next attempt.
        skb->next = first;
    } while (!try_cmpxchg(&pq->head, &first, skb));
    // Another producer drains the list.
    if (first)
        return 0;

    u32 dropcount = sock_flag(sk, SOCK_RXQ_OVFL) ? u32(atomic_read(&sk->sk_drops)) : 0;
    skbuff *to_drop = nullptr;
    int total_size = 0, queued_size = 0, nb = 0;

    spin_lock(&list->lock);
    // Taking the whole list at once leaves it empty, so the next producer sees a null head and
    // becomes the new drainer. Packets pushed while this one waited for the lock are taken along,
    // which spares their producers the lock.
    skbuff *chain = xchg(&pq->head, static_cast<skbuff *>(nullptr));
    // Arrival order: the list is newest first.
    skbuff *rev = nullptr;
    while (chain) {
        skbuff *next = chain->next;
        chain->next = rev;
        rev = chain;
        chain = next;
    }
    while (rev) {
        skbuff *next = rev->next;
        int sz = int(udp_skb_truesize(rev));
        total_size += sz;
        // Only the part that the credit does not cover is requested. Memory refused by the
        // protocol-wide limit puts this packet on the drop list, while the others carry on.
        if (sz > sk->sk_forward_alloc) {
            int need = sz - sk->sk_forward_alloc;
            if (!__sk_mem_schedule(sk, need, SK_MEM_RECV)) {
                rev->next = to_drop;
                to_drop = rev;
                rev = next;
                continue;
            }
        }
        sk->sk_forward_alloc -= sz;
        SOCK_SKB_CB(rev)->dropcount = dropcount;
        rev->next = nullptr;
        __skb_queue_tail(list, rev);
        queued_size += sz;
        nb++;
        rev = next;
    }
    // Added once for the whole batch while the lock is held, so a reader cannot release a packet
    // before it has been charged.
    atomic_add(queued_size, &sk->sk_rmem_alloc);
    spin_unlock(&list->lock);

    if (!sock_flag(sk, SOCK_DEAD)) {
        // Several readers may be waiting: one wake-up each.
        while (nb-- > 0)
            sk->sk_data_ready(sk);
    }

    // Done after the lock is released, to keep readers and other producers from waiting while
    // packets are freed.
    while (to_drop) {
        skbuff *next = to_drop->next;
        bool ipv4 = to_drop->protocol == cpu_to_be16(ETH_P_IP_NUM);
        to_drop->next = nullptr;
        atomic_inc(&sk->sk_drops);
        udp_inc_stats(sock_net(sk), UDP_MIB_MEMERRORS, ipv4);
        udp_inc_stats(sock_net(sk), UDP_MIB_INERRORS, ipv4);
        // Freed without the owner's accounting: it was never charged.
        kfree_skb_reason(to_drop, SKB_DROP_REASON_PROTO_MEM);
        to_drop = next;
    }
    // Subtracted last, dropped packets included. Until then the batch counts in both counters, so
    // the sock may look fuller than it is for a moment but not emptier.
    atomic_sub(total_size, &pq->rmem_alloc);
    return 0;
}

void udp_destruct_common(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    unsigned int total = 0;
    // Runs when nobody else can reach the sock, so the queues are joined and emptied without their
    // locks. The release then passes partial as 0, which also settles what earlier reads had saved
    // up.
    udp_queue_splice_tail_init(&sk->sk_receive_queue, &up->reader_queue);
    skbuff *skb;
    while ((skb = __skb_dequeue(&up->reader_queue)) != nullptr) {
        total += udp_skb_truesize(skb);
        kfree_skb(skb);
    }
    udp_rmem_release_locked(sk, int(total), 0, true);
    kfree(up->prod_queue);
    up->prod_queue = nullptr;
}

void udp_destruct_sock(sock *sk)
{
    udp_destruct_common(sk);
    // The exchange leaves null behind, so the cached route's reference is dropped just once.
    dst_release(xchg(&udp_sk(sk)->rx_dst, static_cast<dst_entry *>(nullptr)));
    inet_sock_destruct(sk);
}

int udp_init_sock(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    atomic_set(&up->drop_counters.drops0, 0);
    atomic_set(&up->drop_counters.drops1, 0);
    skb_queue_head_init(&up->reader_queue);
    // A quarter of the receive buffer: with 212992 bytes, reads save up 53248 bytes before
    // settling. udp_lib_setsockopt renews it when the buffer size is set.
    up->forward_threshold = sk->sk_rcvbuf >> 2;
    up->udp_lrpa_node.pprev = nullptr;
    if (sk->sk_socket) {
        set_bit(SOCK_CUSTOM_SOCKOPT, &sk->sk_socket->flags);
        set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
    }
    up->prod_queue = static_cast<udp_prod_queue *>(kzalloc(sizeof(udp_prod_queue), GFP_KERNEL));
    // The sock's own destructor is installed only after this succeeded, so on failure the teardown
    // does not go through udp_destruct_sock.
    if (!up->prod_queue)
        return -ENOMEM;
    sk->sk_destruct = udp_destruct_sock;
    return 0;
}

static void udp_drop_bad_csum(sock *sk, skbuff *skb, bool ipv4)
{
    udp_inc_stats(sock_net(sk), UDP_MIB_CSUMERRORS, ipv4);
    udp_inc_stats(sock_net(sk), UDP_MIB_INERRORS, ipv4);
    atomic_inc(&sk->sk_drops);
    kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
}

// The first good datagram of the reader queue (bad ones dropped), with the reader lock held.
static skbuff *__first_packet_length(sock *sk, skbuff_queue *rcvq, unsigned int *total)
{
    skbuff *skb;
    // Removes bad datagrams from the front until a good one is found, which stays queued. Their
    // sizes add up in total, and the caller has to release that memory.
    while ((skb = skb_peek(rcvq)) != nullptr) {
        if (udp_lib_checksum_complete(skb)) {
            __skb_unlink(skb, rcvq);
            *total += udp_skb_truesize(skb);
            udp_drop_bad_csum(sk, skb, sk->sk_family == AF_INET);
        } else {
            // Marks the verdict, so that the later read does not sum the data again.
            skb->csum_valid = 1;
            break;
        }
    }
    return skb;
}

int first_packet_length(sock *sk)
{
    skbuff_queue *rcvq = &udp_sk(sk)->reader_queue;
    skbuff_queue *sk_queue = &sk->sk_receive_queue;
    unsigned int total = 0;
    spin_lock_bh(&rcvq->lock);
    skbuff *skb = __first_packet_length(sk, rcvq, &total);
    // Packets are taken over from the producers only when the reader queue has no good one. The
    // reader lock is taken before the producers' lock, the same order as in __skb_recv_udp.
    if (!skb && !udp_queue_empty_lockless(sk_queue)) {
        spin_lock(&sk_queue->lock);
        udp_queue_splice_tail_init(sk_queue, rcvq);
        spin_unlock(&sk_queue->lock);
        skb = __first_packet_length(sk, rcvq, &total);
    }
    // Minus one means nothing to read, which has to differ from 0, the length of a valid datagram
    // without data.
    int res = skb ? int(skb->len) : -1;
    if (total)
        udp_rmem_release_locked(sk, int(total), 1, false);
    spin_unlock_bh(&rcvq->lock);
    return res;
}

int udp_ioctl(sock *sk, int cmd, int *karg)
{
    switch (cmd) {
    case SIOCOUTQ:
        *karg = sk_wmem_alloc_get(sk);
        return 0;
    case SIOCINQ: {
        // This can drop datagrams with a bad checksum as a side effect, so the reported length
        // belongs to one that can actually be read.
        int len = first_packet_length(sk);
        *karg = len < 0 ? 0 : len;
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// Takes the next datagram, or for a peek leaves it queued. The reader queue is tried first, so
// that most reads stay off the lock the producers use. Returns null with the reason in err.
skbuff *__skb_recv_udp(sock *sk, unsigned int flags, int *off, int *err)
{
    skbuff_queue *sk_queue = &sk->sk_receive_queue;
    skbuff_queue *queue = &udp_sk(sk)->reader_queue;
    long timeo = (flags & MSG_DONTWAIT) ? 0 : READ_ONCE(sk->sk_rcvtimeo);
    skbuff *last;
    int error;
    do {
        // A pending error, such as a closed port reported by ICMP, goes before queued data and is
        // cleared by being read.
        error = sock_error(sk);
        if (error)
            break;
        do {
            spin_lock_bh(&queue->lock);
            skbuff *skb = __skb_try_recv_from_queue(queue, flags, off, err, &last);
            if (skb) {
                // A peek leaves the packet in the queue, so its memory stays charged.
                if (!(flags & MSG_PEEK))
                    udp_skb_destructor(sk, skb);
                spin_unlock_bh(&queue->lock);
                return skb;
            }
            if (udp_queue_empty_lockless(sk_queue)) {
                spin_unlock_bh(&queue->lock);
                goto busy_check;
            }
            // The producers' queue moves over wholesale, its memory released with the lock held.
            spin_lock(&sk_queue->lock);
            udp_queue_splice_tail_init(sk_queue, queue);
            skb = __skb_try_recv_from_queue(queue, flags, off, err, &last);
            if (skb && !(flags & MSG_PEEK))
                udp_skb_dtor_locked(sk, skb);
            spin_unlock(&sk_queue->lock);
            spin_unlock_bh(&queue->lock);
            if (skb)
                return skb;
busy_check:
            // Both queues are empty. Polling the device queue directly may bring in a packet
            // sooner than its interrupt would; if one appears, the inner loop starts over.
            if (!udp_can_busy_loop(sk))
                break;
            udp_busy_loop(sk, flags & MSG_DONTWAIT);
        } while (!udp_queue_empty_lockless(sk_queue));
        // Nothing taken: wait on the producers' queue.
        error = -EAGAIN;
    } while (timeo && !__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &error, &timeo, nullptr));
    *err = error;
    return nullptr;
}

void skb_consume_udp(sock *sk, skbuff *skb, int len)
{
    if (unlikely(READ_ONCE(udp_sk(sk)->peeking_with_offset))) {
        int off = READ_ONCE(sk->sk_peek_off);
        // Moves the peek offset as data leaves or is peeked. With the offset at 100, reading a
        // 120-byte datagram sets it to 0. A peek passes a negative length, so -50 moves it on to
        // 150.
        if (off >= 0)
            WRITE_ONCE(sk->sk_peek_off, off - len < 0 ? 0 : off - len);
    }
    // With no other holder the packet can be handed over for deferred freeing. A peeked packet may
    // still be in the queue or with another reader, and then only the last reference frees it.
    if (!skb_shared(skb)) {
        skb_attempt_defer_free(skb);
        return;
    }
    if (!refcount_dec_and_test(&skb->users))
        return;
    __kfree_skb(skb);
}

int udp_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len)
{
    inet_sock *inet = inet_sk(sk);
    auto *sin = static_cast<sockaddr_in *>(msg->msg_name);
    skbuff *skb;
    unsigned int ulen, copied;
    int off, err, peeking = flags & MSG_PEEK;
    bool checksum_valid = false;

    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, int(len), addr_len);

try_again:
    // The peek offset applies to peeks only, and a negative value means that it is switched off.
    off = peeking ? READ_ONCE(sk->sk_peek_off) : 0;
    if (off < 0)
        off = 0;
    skb = __skb_recv_udp(sk, unsigned(flags), &off, &err);
    if (!skb)
        return err;

    ulen = skb->len;
    copied = unsigned(len);
    // A 100-byte datagram peeked at offset 40 yields at most 60 bytes. A buffer smaller than that
    // sets the truncation flag, as the rest of the datagram is lost on a normal read.
    if (copied > ulen - unsigned(off))
        copied = ulen - unsigned(off);
    else if (copied < ulen)
        msg->msg_flags |= MSG_TRUNC;

    // A partial copy or a peek cannot verify while copying: verify first.
    if (copied < ulen || peeking) {
        checksum_valid = udp_skb_csum_unnecessary(skb) || !__skb_checksum_complete(skb);
        if (!checksum_valid)
            goto csum_copy_err;
    }

    if (checksum_valid || udp_skb_csum_unnecessary(skb)) {
        if (!skb_is_nonlinear(skb)) {
            size_t got = copy_to_iter(skb->data + off, copied, &msg->msg_iter);
            err = got == copied ? 0 : -EFAULT;
            if (err)
                iov_iter_revert(&msg->msg_iter, got);
        } else {
            err = skb_copy_datagram_iter(skb, off, &msg->msg_iter, int(copied));
        }
    } else {
        // Copies and sums in one pass. EINVAL here means a wrong checksum and leads to another
        // attempt with the next datagram, whereas a fault in the reader's buffer is returned to
        // the caller.
        err = skb_copy_and_csum_datagram_msg(skb, off, msg);
        if (err == -EINVAL)
            goto csum_copy_err;
    }

    if (unlikely(err)) {
        if (!peeking) {
            atomic_inc(&sk->sk_drops);
            UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS);
        }
        kfree_skb(skb);
        return err;
    }

    if (!peeking)
        UDP_INC_STATS(sock_net(sk), UDP_MIB_INDATAGRAMS);

    if (sk->sk_flags & UDP_RECV_CMSG_FLAGS)
        __sock_recv_cmsgs(msg, sk, skb);
    else if (sock_flag(sk, SOCK_TIMESTAMP))
        sock_write_timestamp(sk, skb->timestamp);
    else if (sk->sk_stamp == s64(SK_DEFAULT_STAMP_SEC) * 1000000000)
        sock_write_timestamp(sk, 0);

    if (sin) {
        sin->sin_family = AF_INET;
        // The UDP header was removed from the data before queueing, but it still lies in front of
        // it and can be read through the header pointer.
        sin->sin_port = udp_hdr(skb)->source.raw;
        sin->sin_addr = ip_hdr(skb)->saddr;
        memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
        *addr_len = int(sizeof(*sin));
    }

    // Tells the reader the size of the single datagrams in an aggregate, without which it could
    // not separate them again.
    if (udp_test_bit(udp_sk(sk), UDP_FLAGS_GRO_ENABLED) && skb_is_gso(skb) &&
        (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
        int gso_size = skb_shinfo(skb)->gso_size;
        put_cmsg(msg, SOL_UDP, UDP_GRO, int(sizeof(gso_size)), &gso_size);
    }

    // The mask covers every flag bit up to and including INET_FLAGS_ORIGDSTADDR, so control
    // messages are built only if at least one of these is set.
    if (inet->inet_flags & ((1ul << (INET_FLAGS_ORIGDSTADDR + 1)) - 1))
        ip_cmsg_recv_offset(msg, sk, skb, int(sizeof(udphdr)), off);

    err = int(copied);
    // With MSG_TRUNC the caller learns the true length even if its buffer was shorter: a 1000-byte
    // datagram read into 200 bytes returns 1000.
    if (flags & MSG_TRUNC)
        err = int(ulen);

    skb_consume_udp(sk, skb, peeking ? -err : err);
    return err;

csum_copy_err:
    // A normal read has already unlinked the packet and gets 0 here. A peeked one is still queued
    // and has to be removed; if another reader did that first, the error is not counted a second
    // time.
    if (!__sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, skb, unsigned(flags), udp_skb_destructor)) {
        UDP_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS);
        UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS);
    }
    kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
    // Starting over: the flag belonged to the dropped datagram.
    msg->msg_flags &= ~MSG_TRUNC;
    goto try_again;
}

int udp_set_peek_off(sock *sk, int val)
{
    sk_set_peek_off(sk, val);
    // A shortcut for skb_consume_udp, which looks at the offset only when this is set.
    WRITE_ONCE(udp_sk(sk)->peeking_with_offset, val >= 0);
    return 0;
}

bool udp_sk_is_readable(sock *sk)
{
    return !udp_queue_empty_lockless(&udp_sk(sk)->reader_queue) || !udp_queue_empty_lockless(&sk->sk_receive_queue);
}

unsigned int udp_poll(struct file *file, socket *sock, poll_table_struct *wait)
{
    unsigned int mask = datagram_poll(file, sock, wait);
    struct sock *sk = sock->sk;
    // The generic poll is complemented here because packets already moved over to the reader queue
    // also make the sock readable.
    if (!udp_queue_empty_lockless(&udp_sk(sk)->reader_queue))
        mask |= POLLIN | POLLRDNORM;
    // A blocking reader is not woken for datagrams that only fail their checksum.
    if ((mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
        first_packet_length(sk) == -1)
        mask &= ~(POLLIN | POLLRDNORM);
    if (sk->sk_prot->sock_is_readable && sk->sk_prot->sock_is_readable(sk))
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

// Hands the next good datagram to an actor, without waiting. Datagrams with a bad sum are dropped
// and the next one is tried, so an error is returned only when the queue has nothing left or the
// sock fails.
int udp_read_skb(sock *sk, skb_read_actor_t recv_actor)
{
    for (;;) {
        int err = 0, off = 0;
        skbuff *skb = __skb_recv_udp(sk, MSG_DONTWAIT, &off, &err);
        if (!skb)
            return err;
        if (udp_lib_checksum_complete(skb)) {
            udp_drop_bad_csum(sk, skb, sk->sk_family == AF_INET);
            continue;
        }
        // The packet holds the sock while the actor has it.
        skb_orphan(skb);
        // The actor may keep the packet after this call, so the packet takes a reference to the
        // sock, which sock_efree drops again. It is refused if the sock is already on its way out.
        if (WARN_ON_ONCE(!refcount_inc_not_zero(&sk->sk_refcnt))) {
            kfree_skb(skb);
            return -EINVAL;
        }
        skb->sk = sk;
        skb->destructor = sock_efree;
        return recv_actor(sk, skb);
    }
}

// ---- options --------------------------------------------------------------------------------------------

int udp_lib_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen,
                       int (*push_pending_frames)(sock *))
{
    udp_sock *up = udp_sk(sk);
    int val, err = 0;

    if (level == SOL_SOCKET) {
        err = sk_setsockopt(sk, level, optname, optval, optlen);
        if (optname == SO_RCVBUF || optname == SO_RCVBUFFORCE) {
            sockopt_lock_sock(sk);
            // The bulk-release threshold follows the buffer.
            WRITE_ONCE(up->forward_threshold, sk->sk_rcvbuf >> 2);
            sockopt_release_sock(sk);
        }
        return err;
    }
    if (optlen < sizeof(int))
        return -EINVAL;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    bool valbool = val != 0;

    switch (optname) {
    case UDP_CORK:
        if (val != 0) {
            udp_set_bit(up, UDP_FLAGS_CORK);
        } else {
            // The flag is cleared before the push, so that a send running alongside does not start
            // another corked datagram from the old setting. Data collected so far goes out as one
            // datagram.
            udp_clear_bit(up, UDP_FLAGS_CORK);
            lock_sock(sk);
            push_pending_frames(sk);
            release_sock(sk);
        }
        break;
    case UDP_ENCAP:
        switch (val) {
        case 0:
        case UDP_ENCAP_L2TPINUDP:
            WRITE_ONCE(up->encap_type, u8(val));
            // Also called for type 0, so switching the type back off does not lower the count.
            // That happens when the sock is destroyed.
            udp_tunnel_encap_enable(sk);
            break;
        default:
            err = -ENOPROTOOPT;
            break;
        }
        break;
    case UDP_NO_CHECK6_TX:
        udp_assign_bit(up, UDP_FLAGS_NO_CHECK6_TX, valbool);
        break;
    case UDP_NO_CHECK6_RX:
        udp_assign_bit(up, UDP_FLAGS_NO_CHECK6_RX, valbool);
        break;
    case UDP_SEGMENT:
        if (val < 0 || val > 0xffff)
            return -EINVAL;
        WRITE_ONCE(up->gso_size, u16(val));
        break;
    case UDP_GRO:
        if (valbool)
            udp_tunnel_encap_enable(sk);
        // Receiving aggregates takes two flags: one adds the size message for the reader, the
        // other keeps udp_unexpected_gso from splitting the packet. They have to change together.
        udp_assign_bit(up, UDP_FLAGS_GRO_ENABLED, valbool);
        udp_assign_bit(up, UDP_FLAGS_ACCEPT_L4, valbool);
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    return err;
}

int udp_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level == SOL_UDP || level == SOL_SOCKET)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
    return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_lib_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    udp_sock *up = udp_sk(sk);
    int val, len;
    if (copy_from_user(&len, optlen, sizeof(int)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // A larger buffer is reported back as 4 bytes, and a smaller one receives only the first bytes
    // of the value.
    if (len > int(sizeof(int)))
        len = int(sizeof(int));
    switch (optname) {
    case UDP_CORK:
        val = udp_test_bit(up, UDP_FLAGS_CORK);
        break;
    case UDP_ENCAP:
        val = READ_ONCE(up->encap_type);
        break;
    case UDP_NO_CHECK6_TX:
        val = udp_test_bit(up, UDP_FLAGS_NO_CHECK6_TX);
        break;
    case UDP_NO_CHECK6_RX:
        val = udp_test_bit(up, UDP_FLAGS_NO_CHECK6_RX);
        break;
    case UDP_SEGMENT:
        val = READ_ONCE(up->gso_size);
        break;
    case UDP_GRO:
        val = udp_test_bit(up, UDP_FLAGS_GRO_ENABLED);
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (copy_to_user(optlen, &len, sizeof(int)))
        return -EFAULT;
    if (copy_to_user(optval, &val, size_t(len)))
        return -EFAULT;
    return 0;
}

int udp_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level == SOL_UDP)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ip_getsockopt(sk, level, optname, optval, optlen);
}

// ---- teardown ---------------------------------------------------------------------------------------------

int __udp_disconnect(sock *sk, int)
{
    inet_sock *inet = inet_sk(sk);
    // Turns a connected sock back into an unconnected one. What the user bound explicitly is kept,
    // and what connecting had chosen is forgotten.
    sk->sk_state = TCP_CLOSE;
    inet_daddr(sk) = 0;
    inet_dport(sk) = 0;
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_saddr = 0;
        inet_rcv_saddr(sk) = 0;
        if (sk->sk_family == AF_INET6)
            sk->__sk_common.skc_v6_rcv_saddr = {};
        // The port was bound by the user and remains while the address went back to the wildcard,
        // so the sock has to move to the matching chains. The remote end is cleared before this,
        // as the new tuple hash includes it.
        if ((sk->sk_userlocks & SOCK_BINDPORT_LOCK) && sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        // A raw sock's port is its protocol: its chain link is kept.
        if (sk->sk_prot->unhash && sk->sk_type != SOCK_RAW)
            sk->sk_prot->unhash(sk);
        if (sk->sk_type != SOCK_RAW)
            inet->inet_sport = 0;
    }
    // The cached route led to the former peer, and the next send must look up its own.
    sk_dst_reset(sk);
    return 0;
}

int udp_disconnect(sock *sk, int flags)
{
    lock_sock(sk);
    __udp_disconnect(sk, flags);
    release_sock(sk);
    return 0;
}

int udp_abort(sock *sk, int err)
{
    lock_sock(sk);
    // A sock being destroyed is left alone.
    if (!sock_flag(sk, SOCK_DEAD)) {
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
        __udp_disconnect(sk, 0);
    }
    release_sock(sk);
    return 0;
}

void udp_destroy_sock(sock *sk)
{
    udp_sock *up = udp_sk(sk);
    bool slow = __lock_sock_fast(sk);
    // Set with the owner lock held, so that udp_abort, which tests it with the same lock, cannot
    // disconnect a sock that is being torn down.
    sock_set_flag(sk, SOCK_DEAD);
    udp_flush_pending_frames(sk);
    unlock_sock_fast(sk, slow);
    // The tunnel owner's hook runs after the lock is released. The count taken in
    // udp_tunnel_encap_enable is returned last.
    if (udp_encap_needed()) {
        if (up->encap_type) {
            void (*encap_destroy)(sock *) = READ_ONCE(up->encap_destroy);
            if (encap_destroy)
                encap_destroy(sk);
        }
        if (udp_test_bit(up, UDP_FLAGS_ENCAP_ENABLED))
            udp_encap_disable();
    }
}

// ---- the record --------------------------------------------------------------------------------------------

constinit proto udp_prot = {
    .close = udp_lib_close,
    .pre_connect = udp_pre_connect,
    .connect = udp_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udp_init_sock,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .splice_eof = udp_splice_eof,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .put_port = udp_lib_unhash,
    .inuse_idx = PROTO_INUSE_NR,
    .sock_is_readable = nullptr,
    .memory_allocated = &udp_memory_allocated,
    .per_cpu_fw_alloc = &udp_memory_per_cpu_fw_alloc,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = offsetof(net, ipv4.sysctl_udp_wmem_min),
    .sysctl_rmem_offset = offsetof(net, ipv4.sysctl_udp_rmem_min),
    .obj_size = sizeof(udp_sock),
    .name = "UDP",
};

constinit const net_protocol udp_protocol = {
    .handler = udp_rcv,
    .err_handler = udp_err,
    .flags = NET_PROTO_NO_POLICY,
};

// ---- /proc/net/udp ----------------------------------------------------------------------------------------

namespace {

// Larger than the highest slot index of a 65536-slot table, so comparing it with the mask shows
// that no slot lock is held.
constexpr int UDP_NO_BUCKET = 65536;

inline net *udp_seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }
inline udp_iter_state *udp_state(seq_file *seq) { return static_cast<udp_iter_state *>(seq->private_); }

bool udp_seq_sk_match(seq_file *seq, const sock *sk)
{
    udp_iter_state *state = udp_state(seq);
    return sock_net(sk) == udp_seq_net(seq) && (state->family == AF_UNSPEC || sk->sk_family == state->family);
}

// Returns the first matching sock at or after slot start, with that slot's lock still held. The
// caller must release it through udp_get_next or udp_seq_stop. When nothing is left, bucket is
// mask + 1 and no lock is held.
sock *udp_get_first(seq_file *seq, int start)
{
    udp_iter_state *state = udp_state(seq);
    udp_table *udptable = udp_seq_net(seq)->ipv4.udp_table;
    for (state->bucket = start; state->bucket <= int(udptable->mask); ++state->bucket) {
        udp_table_slot *hslot = &udptable->hash[state->bucket];
        if (hlist_empty(&hslot->head))
            continue;
        spin_lock_bh(&hslot->lock);
        for (hlist_node *n = hslot->head.first; n; n = n->next) {
            sock *sk = sk_of_node(n);
            if (udp_seq_sk_match(seq, sk))
                return sk;
        }
        spin_unlock_bh(&hslot->lock);
    }
    return nullptr;
}

sock *udp_get_next(seq_file *seq, sock *sk)
{
    udp_iter_state *state = udp_state(seq);
    // The plain walk relies on the slot lock kept since udp_get_first. The lock is released only
    // when the chain is used up and the search goes on with the next slot.
    for (hlist_node *n = sk->sk_node.next; n; n = n->next) {
        sock *next = sk_of_node(n);
        if (udp_seq_sk_match(seq, next))
            return next;
    }
    udp_table *udptable = udp_seq_net(seq)->ipv4.udp_table;
    if (state->bucket <= int(udptable->mask))
        spin_unlock_bh(&udptable->hash[state->bucket].lock);
    return udp_get_first(seq, state->bucket + 1);
}

sock *udp_get_idx(seq_file *seq, loff_t pos)
{
    // Walks from the beginning for each new read, so a position stands for the number of socks
    // passed over. Socks bound or closed between two reads can shift the listing.
    sock *sk = udp_get_first(seq, 0);
    if (sk)
        while (pos && (sk = udp_get_next(seq, sk)) != nullptr)
            --pos;
    return pos ? nullptr : sk;
}

} // namespace

void *udp_seq_start(seq_file *seq, loff_t *pos)
{
    // Set first, because the header line is returned without visiting a slot, and udp_seq_stop
    // must then not release a lock. Position 0 is the header, so sock number 0 sits at position 1.
    udp_state(seq)->bucket = UDP_NO_BUCKET;
    return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *udp_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    sock *sk = v == SEQ_START_TOKEN ? udp_get_idx(seq, 0) : udp_get_next(seq, static_cast<sock *>(v));
    ++*pos;
    return sk;
}

void udp_seq_stop(seq_file *seq, void *)
{
    udp_iter_state *state = udp_state(seq);
    udp_table *udptable = udp_seq_net(seq)->ipv4.udp_table;
    // The slot is unlocked only if the walk stopped inside the table. Resetting bucket afterwards
    // prevents a second release.
    if (state->bucket <= int(udptable->mask))
        spin_unlock_bh(&udptable->hash[state->bucket].lock);
    state->bucket = UDP_NO_BUCKET;
}

namespace {

int udp4_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%-127s\n",
                   "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                   "inode ref pointer drops");
        return 0;
    }
    auto *sp = static_cast<sock *>(v);
    int bucket = udp_state(seq)->bucket;
    // The addresses print as the 32-bit word they are in memory on this machine.
    u32 dest = inet_daddr(sp), src = inet_rcv_saddr(sp);
    unsigned destp = host16(inet_dport(sp)), srcp = host16(inet_sk(sp)->inet_sport);
    char line[192];
    // Built in a local buffer first, so the whole line can be padded to the same 127 columns as
    // the header. Fields that have no meaning for UDP are printed as zeros to keep the column
    // layout.
    snprintf(line, sizeof(line), "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %u",
             bucket, be32_to_cpu(be32{src}), srcp, be32_to_cpu(be32{dest}), destp, unsigned(sp->sk_state),
             unsigned(sk_wmem_alloc_get(sp)), unsigned(udp_rqueue_get(sp)), 0u, 0ul, 0u,
             from_kuid_munged(seq->file->f_cred->user_ns, sp->sk_uid), 0, static_cast<unsigned long long>(sp->sk_ino),
             int(refcount_read(&sp->sk_refcnt)), static_cast<void *>(sp), unsigned(atomic_read(&sp->sk_drops)));
    seq_printf(seq, "%-127s\n", line);
    return 0;
}

void *udp4_seq_start(seq_file *seq, loff_t *pos)
{
    udp_state(seq)->family = AF_INET;
    return udp_seq_start(seq, pos);
}

constexpr seq_operations udp4_seq_ops = {
    .start = udp4_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp4_seq_show,
};

int udp4_proc_init_net(net *n)
{
    if (!proc_create_seq_private("udp", 0444, n->proc_net, &udp4_seq_ops, sizeof(udp_iter_state), n))
        return -ENOMEM;
    return 0;
}

void udp4_proc_exit_net(net *n) { remove_proc_entry("udp", n->proc_net); }

constinit pernet_operations udp4_net_ops = {
    .list = {},
    .init = udp4_proc_init_net,
    .pre_exit = nullptr,
    .exit = udp4_proc_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

int udp4_proc_init() { return register_pernet_subsys(&udp4_net_ops); }

void udp4_proc_exit() { unregister_pernet_subsys(&udp4_net_ops); }

// ---- tables and start-up ---------------------------------------------------------------------------------------

int set_uhash_entries(char *str)
{
    if (!str)
        return 0;
    unsigned long v = 0;
    if (kstrtoul(str, 0, &v))
        return 0;
    // Raises small values to the smallest table, so asking for 100 gives 256. Zero is let through
    // and means that no size was chosen.
    if (v && v < UDP_HTABLE_SIZE_MIN)
        v = UDP_HTABLE_SIZE_MIN;
    uhash_entries = v;
    return 1;
}
__setup("uhash_entries=", set_uhash_entries);

static void udp_table_init_slots(udp_table *table)
{
    for (unsigned int i = 0; i <= table->mask; i++) {
        INIT_HLIST_HEAD(&table->hash[i].head);
        table->hash[i].count = 0;
        spin_lock_init(&table->hash[i].lock);
    }
    for (unsigned int i = 0; i <= table->mask; i++) {
        INIT_HLIST_HEAD(&table->hash2[i].slot.head);
        table->hash2[i].slot.count = 0;
        spin_lock_init(&table->hash2[i].slot.lock);
    }
    udp_table_hash4_init(table);
}

void udp_table_hash4_init(udp_table *table)
{
    // The tuple slots lie directly behind the address-port slots in the same allocation, so hash2
    // and mask must be set before this runs.
    table->hash4 = reinterpret_cast<udp_table_slot *>(table->hash2 + (table->mask + 1));
    for (unsigned int i = 0; i <= table->mask; i++) {
        table->hash2[i].hash4_cnt = 0;
        // The slot number is put into the end marker of its chain, and udp4_lib_lookup4 compares
        // it to find out whether it was carried to another chain.
        INIT_HLIST_NULLS_HEAD(&table->hash4[i].nulls_head, i);
        table->hash4[i].count = 0;
        spin_lock_init(&table->hash4[i].lock);
    }
}

// One entry of the table needs a port slot, a tuple slot and an address-port slot. All three
// arrays come from one block in the order port, address-port, tuple, so this sum has to match the
// layout.
static constexpr unsigned long UDP_SLOT_BYTES = 2 * sizeof(udp_table_slot) + sizeof(udp_addr_port_slot);

static void udp_table_init(udp_table *table, const char *name)
{
    // Fills in log and mask, which the array positions below depend on. The limits keep the table
    // between 256 and 65536 entries.
    void *mem = alloc_large_system_hash(name, UDP_SLOT_BYTES, uhash_entries, 21, 0, &table->log, &table->mask,
                                        UDP_HTABLE_SIZE_MIN, UDP_HTABLE_SIZE_MAX);
    table->hash = static_cast<udp_table_slot *>(mem);
    table->hash2 = reinterpret_cast<udp_addr_port_slot *>(table->hash + (table->mask + 1));
    udp_table_init_slots(table);
}

udp_table *udp_pernet_table_alloc(unsigned int hash_entries)
{
    auto *udptable = static_cast<udp_table *>(kmalloc(sizeof(udp_table), GFP_KERNEL));
    if (!udptable)
        return nullptr;
    void *mem = vmalloc_huge(size_t(hash_entries) * UDP_SLOT_BYTES, GFP_KERNEL);
    if (!mem) {
        kfree(udptable);
        return nullptr;
    }
    udptable->hash = static_cast<udp_table_slot *>(mem);
    udptable->hash2 = reinterpret_cast<udp_addr_port_slot *>(udptable->hash + hash_entries);
    // Works only for a power of two, as the mask picks the slot: 256 entries give mask 255 and log
    // 8. The caller rounds up before it calls.
    udptable->mask = hash_entries - 1;
    udptable->log = unsigned(ilog2(hash_entries));
    udp_table_init_slots(udptable);
    return udptable;
}

void udp_pernet_table_free(udp_table *udptable)
{
    // The three arrays are one block that starts at hash, so a single free covers hash2 and hash4
    // too.
    vfree(udptable->hash);
    kfree(udptable);
}

int udp_pernet_init(net *n)
{
    n->ipv4.sysctl_udp_rmem_min = PAGE_SIZE;
    n->ipv4.sysctl_udp_wmem_min = PAGE_SIZE;
    udp_table *udptable = &udp_global_table;
    if (!net_eq(n, &init_net)) {
        // The size of a child's table is set in the namespace that creates it, hence the look at
        // the current task. Zero means that the child shares the global table.
        net *old = current->nsproxy ? current->nsproxy->net_ns : &init_net;
        unsigned int hash_entries = READ_ONCE(old->ipv4.sysctl_udp_child_hash_entries);
        if (hash_entries) {
            // A request for 100 gives 128, and one for 1000 gives 1024. The lower bound also keeps
            // the port-search bitmap large enough.
            hash_entries = hash_entries < UDP_HTABLE_SIZE_MIN_PERNET ? UDP_HTABLE_SIZE_MIN_PERNET
                                                                     : roundup_pow_of_two(hash_entries);
            udp_table *t = udp_pernet_table_alloc(hash_entries);
            if (t)
                udptable = t;
            else
                pr_warn("UDP: Failed to allocate UDP hash table (entries: %u) for a netns, fallback to the global one\n",
                        hash_entries);
        }
    }
    n->ipv4.udp_table = udptable;
    return 0;
}

void udp_pernet_exit(net *n)
{
    if (n->ipv4.udp_table && n->ipv4.udp_table != &udp_global_table)
        udp_pernet_table_free(n->ipv4.udp_table);
    // Points back to the global table after freeing, so that no pointer to released memory remains
    // in the namespace.
    n->ipv4.udp_table = &udp_global_table;
}

static constinit pernet_operations udp_sysctl_ops = {
    .list = {},
    .init = udp_pernet_init,
    .pre_exit = nullptr,
    .exit = udp_pernet_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

void udp_init()
{
    udp_table_init(&udp_global_table, "UDP");
    // Limits in pages, taken as an eighth of the free buffer memory. With 800000 free pages the
    // three values are 75000, 100000 and 150000. The floor of 128 gives 96, 128 and 192 on a very
    // small machine.
    long limit = long(nr_free_buffer_pages() / 8);
    if (limit < 128)
        limit = 128;
    sysctl_udp_mem[0] = limit / 4 * 3;
    sysctl_udp_mem[1] = limit;
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
    // Registered after the global table is set up, because the init hook hands that table to
    // namespaces. Without it they would have no table at all, so a failure stops the boot.
    if (register_pernet_subsys(&udp_sysctl_ops))
        panic("UDP: failed to init sysctl parameters.\n");
}

} // namespace vorel
