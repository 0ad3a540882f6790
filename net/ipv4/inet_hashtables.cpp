// The hash tables of connection socks: hashes, the established and listener lookups of the
// receive path, insertion and removal, bind buckets by port and by port and address, the
// ephemeral-port search of a connect, and per-namespace established tables.  On this
// uniprocessor build a bucket lock is bottom halves (and preemption) off; readers run in
// softirq context, so a chain never changes under a walker and plain chains serve.
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/math.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet6_hashtables.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jhash.h>
#include <vorel/err.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/secure_seq.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/sock_reuseport.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <vorel/vmalloc.h>

namespace vorel {

// Files each sock under hashes that answer different questions: full connection, listening address
// and port, bound port, bound port with address. An arriving packet is tried against the
// established table, then the listeners of its address, then the wildcard ones. Bind buckets nest:
// a tcp_bind_bucket stands for a port and lists tcp_bind2_buckets, which list the socks, so
// teardown runs from the inside out. A connect without a port scans a range from an offset that
// depends on the addresses, and claims its port with bottom halves off.
constinit u32 inet_ehash_secret = 0;
constinit u32 *inet_table_perturb = nullptr;
// A flag and not a test for 0, as 0 is a value get_random_u32 can return.
static constinit bool inet_ehash_secret_set = false;
static constinit bool inet_table_perturb_filled = false;

// Picks the secret once. A later change would strand the socks already hashed, whose bucket and
// skc_hash come from the old value.
void inet_init_ehash_secret()
{
    if (inet_ehash_secret_set)
        return;
    inet_ehash_secret = get_random_u32();
    inet_ehash_secret_set = true;
}

// Fills the table on first use. While the table is not allocated the flag stays clear, so a later
// call can still do it.
void inet_table_perturb_fill()
{
    if (inet_table_perturb_filled || !inet_table_perturb)
        return;
    get_random_bytes(inet_table_perturb, INET_TABLE_PERTURB_SIZE * sizeof(u32));
    inet_table_perturb_filled = true;
}

// ---- hashes --------------------------------------------------------------------------------------


u32 inet_ehashfn(const net *net, u32 laddr, u16 lport_host, u32 faddr, u16 fport)
{
    // The local port is added after the mixing, so the hash for port p is the hash for port 0 plus
    // p. inet_hash_connect relies on this: it hashes once with port 0, and the port search adds
    // 40000 to try port 40000.
    return jhash_3words(laddr, faddr, u32(fport), inet_ehash_secret + net_hash_mix(net)) + lport_host;
}

// The port is in host order. bhash2 and lhash2 share this value, each cutting it down with its own
// mask.
u32 ipv4_portaddr_hash(const net *net, u32 saddr, unsigned int port)
{
    return jhash_1word(saddr, net_hash_mix(net)) ^ port;
}

// The wildcard hashes like IPv4's zero address, and an IPv4-mapped address like the IPv4 address
// in its last word. IPv4 lookups therefore find dual-stack IPv6 socks in the very bucket they
// search.
u32 ipv6_portaddr_hash(const net *net, const in6_addr *addr6, unsigned int port)
{
    u32 w[4];
    memcpy(w, addr6->s6_addr, sizeof(w));
    u32 hash;
    if (ipv6_addr_any(addr6))
        hash = jhash_1word(0, net_hash_mix(net));
    else if (w[0] == 0 && w[1] == 0 && w[2] == cpu_to_be32(0x0000ffff).raw)
        hash = jhash_1word(w[3], net_hash_mix(net));
    else
        hash = jhash2(w, 4, net_hash_mix(net));
    return hash ^ port;
}


static u32 sk_portaddr_hash(const net *net, const sock *sk, unsigned int port)
{
    if (sk->sk_family == AF_INET6)
        return ipv6_portaddr_hash(net, &sk->__sk_common.skc_v6_rcv_saddr, port);
    return ipv4_portaddr_hash(net, sk->__sk_common.skc_rcv_saddr, port);
}

inet_bind_hashbucket *inet_bhashfn_portaddr(const inet_hash_tables *h, const sock *sk, const net *net, u16 port)
{
    // bhash_size must be a power of two, since size minus one is the mask: with 1024 buckets, hash
    // 5000 falls into 5000 & 1023 = 904.
    return &h->bhash2[sk_portaddr_hash(net, sk, port) & (h->bhash_size - 1)];
}

// The bucket for the port's wildcard entries, a second place to look beside the one for a specific
// address.
inet_bind_hashbucket *inet_bhash2_addr_any_hashbucket(const sock *sk, const net *net, int port)
{
    const inet_hash_tables *h = tcp_or_dccp_get_hashinfo(sk);
    u32 hash;
    if (sk->sk_family == AF_INET6) {
        in6_addr any = {};
        hash = ipv6_portaddr_hash(net, &any, unsigned(port));
    } else {
        hash = ipv4_portaddr_hash(net, 0, unsigned(port));
    }
    return &h->bhash2[hash & (h->bhash_size - 1)];
}

inet_listen_hashbucket *inet_lhash2_bucket_sk(inet_hash_tables *h, sock *sk)
{
    // Must use the same hash as __inet_lookup_listener, or a listener would sit in a bucket no
    // lookup visits.
    return &h->lhash2[sk_portaddr_hash(sock_net(sk), sk, inet_num(sk)) & h->lhash2_mask];
}

// ---- lookups ---------------------------------------------------------------------------------------

bool inet_match(const net *net, const sock *sk, u32 saddr, u32 daddr, u32 ports, int dif, int sdif)
{
    // The names follow an incoming packet: saddr is the remote end, kept in skc_daddr, and daddr
    // is the local one, kept in skc_rcv_saddr.
    const sock_common *c = &sk->__sk_common;
    if (!net_eq(sock_net(sk), net) || c->skc_daddr != saddr || c->skc_rcv_saddr != daddr)
        return false;
    // One comparison for both ports: the remote port, as stored in network order, in the high half
    // and the local one in host order in the low half. Callers must build ports the same way.
    if ((u32(c->skc_dport) << 16 | c->skc_num) != ports)
        return false;
    int bound = c->skc_bound_dev_if;
    // An unbound sock matches on every device. Callers without a second device pass 0 for sdif,
    // which cannot equal a nonzero binding.
    return !bound || bound == dif || bound == sdif;
}

// Finds the sock of a connection and returns it with a reference that the caller must drop, or
// null.
sock *__inet_lookup_established(const net *net, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif, int sdif)
{
    inet_hash_tables *h = net->ipv4.tcp_tables;
    if (!h || !h->ehash)
        return nullptr;
    u32 ports = u32(sport) << 16 | hnum;
    u32 hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
    inet_ehash_bucket *head = inet_ehash_bucket_of(h, hash);
begin:
    for (hlist_node *n = READ_ONCE(head->chain.first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        // The stored hash is compared first, which spares the full match for neighbours in the
        // chain.
        if (sk->__sk_common.skc_hash != hash || !inet_match(net, sk, saddr, daddr, ports, dif, sdif))
            continue;
        // A count of 0 means the sock is already on its way to being freed, and must not be
        // revived.
        if (!refcount_inc_not_zero(&sk->sk_refcnt))
            return nullptr;
        // Matched again now that the reference holds the sock in place, since it could have
        // changed identity before that. On a mismatch the reference goes back and the walk starts
        // over.
        if (!inet_match(net, sk, saddr, daddr, ports, dif, sdif)) {
            sock_gen_put(sk);
            goto begin;
        }
        return sk;
    }
    return nullptr;
}

// The score of a listener for (daddr, hnum): -1 when it does not qualify.
static int compute_score(sock *sk, const net *net, u16 hnum, u32 daddr, int dif, int sdif)
{
    // inet_num is in host order, as hnum is. An IPv6-only listener never takes IPv4 traffic.
    if (!net_eq(sock_net(sk), net) || inet_num(sk) != hnum || ipv6_only_sock(sk))
        return -1;
    if (sk->sk_family == AF_INET6) {
        const in6_addr *a = &sk->__sk_common.skc_v6_rcv_saddr;
        // A daddr of 0 is the wildcard pass, where :: and the mapped zero address qualify. For a
        // real address only its mapped form does, so a :: listener cannot compete in the specific
        // pass.
        bool match = daddr == 0 ? ipv6_addr_any(a) || (ipv6_addr_v4mapped(a) && ipv6_addr_v4(a) == 0)
                                : ipv6_addr_v4mapped(a) && ipv6_addr_v4(a) == daddr;
        if (!match)
            return -1;
    } else if (sk->__sk_common.skc_rcv_saddr != daddr) {
        return -1;
    }
    int bound = sk->sk_bound_dev_if;
    if (bound && bound != dif && bound != sdif)
        return -1;
    // Scores run from 1 to 4: an IPv4 listener bound to the device with sk_incoming_cpu 0 gets 2 +
    // 1 + 1 = 4, an unbound IPv6 one without that setting gets 1. The CPU is compared with 0
    // because there is only one.
    int score = bound ? 2 : 1;
    if (sk->sk_family == AF_INET)
        score++;
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

// The hash covers both addresses and both ports, so segments of one connection give the group the
// same value to choose by. Null means that sk is not in a group or that none was chosen.
sock *inet_lookup_reuseport(const net *net, sock *sk, skbuff *skb, int doff, u32 saddr, u16 sport, u32 daddr,
                            u16 hnum)
{
    if (!sk->sk_reuseport)
        return nullptr;
    u32 phash = inet_ehashfn(net, daddr, hnum, saddr, sport);
    return reuseport_select_sock(sk, phash, skb, doff);
}

static sock *inet_lhash2_lookup(const net *net, inet_listen_hashbucket *ilb, skbuff *skb, int doff, u32 saddr,
                                u16 sport, u32 daddr, u16 hnum, int dif, int sdif)
{
    sock *result = nullptr;
    int hiscore = 0;
    for (hlist_node *n = READ_ONCE(ilb->head.first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        int score = compute_score(sk, net, hnum, daddr, dif, sdif);
        // Strictly greater, so among equal scores the first in the chain wins; as hiscore starts
        // at 0, a score of -1 never does.
        if (score > hiscore) {
            // A group's choice ends the walk without scoring the rest. This result can also be an
            // error pointer, which __inet_lookup_listener turns into null.
            result = inet_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum);
            if (result)
                return result;
            result = sk;
            hiscore = score;
        }
    }
    return result;
}

sock *inet_lookup_run_sk_lookup(const net *net, int protocol, skbuff *skb, int doff, u32 saddr, u16 sport, u32 daddr,
                                u16 hnum, int dif)
{
    // No socket-lookup programs can be attached on this build.
    return nullptr;
}

// Returns a listener without taking a reference. One bound to the exact address beats a wildcard
// one whatever their scores, as the wildcard bucket is searched only when the first pass finds
// nothing.
sock *__inet_lookup_listener(const net *net, skbuff *skb, int doff, u32 saddr, u16 sport, u32 daddr, u16 hnum,
                             int dif, int sdif)
{
    inet_hash_tables *h = net->ipv4.tcp_tables;
    if (!h || !h->lhash2)
        return nullptr;
    inet_listen_hashbucket *ilb2 = &h->lhash2[ipv4_portaddr_hash(net, daddr, hnum) & h->lhash2_mask];
    sock *result = inet_lhash2_lookup(net, ilb2, skb, doff, saddr, sport, daddr, hnum, dif, sdif);
    if (!result) {
        ilb2 = &h->lhash2[ipv4_portaddr_hash(net, 0, hnum) & h->lhash2_mask];
        // Passing 0 as daddr makes compute_score accept wildcard listeners only; hashing with
        // daddr 0 above finds their bucket.
        result = inet_lhash2_lookup(net, ilb2, skb, doff, saddr, sport, 0, hnum, dif, sdif);
    }
    if (IS_ERR(result))
        return nullptr;
    return result;
}

// refcounted tells the caller whether to put the sock: true for an established hit, which took a
// reference, and false for a listener or for null.
sock *__inet_lookup(net *net, skbuff *skb, int doff, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, int sdif,
                    bool *refcounted)
{
    u16 hnum = be16_to_cpu(be16{dport});
    sock *sk = __inet_lookup_established(net, saddr, sport, daddr, hnum, dif, sdif);
    *refcounted = true;
    if (sk)
        return sk;
    *refcounted = false;
    return __inet_lookup_listener(net, skb, doff, saddr, sport, daddr, hnum, dif, sdif);
}

// ---- reference drops -----------------------------------------------------------------------------------

void sock_gen_put(sock *sk)
{
    if (!refcount_dec_and_test(&sk->sk_refcnt))
        return;
    // The three kinds come from different allocations; sk_state, which they have in common, tells
    // which free routine fits.
    if (sk->sk_state == TCP_TIME_WAIT)
        inet_twsk_free(inet_twsk(sk));
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        __reqsk_free(inet_reqsk(sk));
    else
        sk_free(sk);
}

// ---- insertion and removal -----------------------------------------------------------------------------

static bool inet_ehash_lookup_by_sk(sock *sk, hlist_head *list)
{
    // Looks for a sock with the same tuple as sk. It is seen from the packet's side, so sk's peer
    // is passed as the source and its own address as the destination.
    u32 ports = u32(inet_dport(sk)) << 16 | inet_num(sk);
    for (hlist_node *n = list->first; n; n = n->next) {
        sock *esk = sk_of_node(n);
        if (esk->__sk_common.skc_hash != sk->__sk_common.skc_hash)
            continue;
        if (sk->sk_family == AF_INET &&
            inet_match(sock_net(sk), esk, inet_daddr(sk), inet_rcv_saddr(sk), ports, sk->sk_bound_dev_if, 0))
            return true;
        if (sk->sk_family == AF_INET6 &&
            inet6_match(sock_net(sk), esk, &sk->__sk_common.skc_v6_daddr, &sk->__sk_common.skc_v6_rcv_saddr, ports,
                        sk->sk_bound_dev_if, 0))
            return true;
    }
    return false;
}

// Enters sk in one of three ways: in place of osk, after a duplicate check if only found_dup_sk is
// given, or unconditionally. False means that sk is in no chain. Addresses and ports must be
// final, because the hash is computed from them here.
bool inet_ehash_insert(sock *sk, sock *osk, bool *found_dup_sk)
{
    inet_hash_tables *hashinfo = tcp_or_dccp_get_hashinfo(sk);
    WARN_ON_ONCE(!hlist_unhashed(&sk->sk_node));
    // An IPv6 sock talking IPv6 is found through the IPv6 hash; IPv4 and IPv4-mapped ones through
    // the IPv4 hash.
    if (sk->sk_family == AF_INET6 && !ipv6_addr_v4mapped(&sk->__sk_common.skc_v6_daddr))
        sk->__sk_common.skc_hash = inet6_ehashfn(sock_net(sk), &sk->__sk_common.skc_v6_rcv_saddr, inet_num(sk),
                                                 &sk->__sk_common.skc_v6_daddr, inet_dport(sk));
    else
        sk->__sk_common.skc_hash = inet_ehashfn(sock_net(sk), inet_rcv_saddr(sk), inet_num(sk), inet_daddr(sk),
                                                inet_dport(sk));
    inet_ehash_bucket *head = inet_ehash_bucket_of(hashinfo, sk->__sk_common.skc_hash);
    bool ret = true;
    local_bh_disable();
    if (osk) {
        // sk takes osk's position in osk's chain, which is the right chain only if both hash
        // alike.
        WARN_ON_ONCE(sk->__sk_common.skc_hash != osk->__sk_common.skc_hash);
        // osk has already left the table, so there is no place to hand over and the caller learns
        // that it came too late.
        if (hlist_unhashed(&osk->sk_node)) {
            ret = false;
        } else {
            hlist_replace_rcu(&osk->sk_node, &sk->sk_node);
            // The replacement leaves osk's own links standing; clearing this one makes
            // hlist_unhashed true for it.
            osk->sk_node.prev_link = nullptr;
            // The chain's reference to the entry replaced goes with it (never its last: the
            // caller holds one); its unhashing later finds it unhashed and drops nothing.
            refcount_dec(&osk->sk_refcnt);
        }
    } else if (found_dup_sk) {
        *found_dup_sk = inet_ehash_lookup_by_sk(sk, &head->chain);
        if (*found_dup_sk)
            ret = false;
    }
    if (ret && !osk)
        hlist_add_head_rcu(&sk->sk_node, &head->chain);
    local_bh_enable();
    return ret;
}

// Wraps inet_ehash_insert with the protocol's in-use count. On failure sk is closed, marked dead
// and destroyed here, so after false the caller must treat it as gone.
bool inet_ehash_nolisten(sock *sk, sock *osk, bool *found_dup_sk)
{
    bool ok = inet_ehash_insert(sk, osk, found_dup_sk);
    if (ok) {
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    } else {
        tcp_orphan_count_inc();
        inet_sk_set_state(sk, TCP_CLOSE);
        sock_set_flag(sk, SOCK_DEAD);
        inet_csk_destroy_sock(sk);
    }
    return ok;
}

// The reuseport group of another listener this one may join.
static int inet_reuseport_add_sock(sock *sk, inet_listen_hashbucket *ilb)
{
    // Two listeners share a group only if family, IPv6-only setting, device, bind bucket, owner
    // and address agree. The uid test keeps another user's sock from joining and drawing
    // connections. Without a match sk starts a group of its own.
    const tcp_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    kuid_t uid = sk->sk_uid;
    for (hlist_node *n = ilb->head.first; n; n = n->next) {
        sock *sk2 = sk_of_node(n);
        if (sk2 != sk && sk2->sk_family == sk->sk_family && ipv6_only_sock(sk2) == ipv6_only_sock(sk) &&
            sk2->sk_bound_dev_if == sk->sk_bound_dev_if && inet_csk(sk2)->icsk_bind_hash == tb &&
            sk2->sk_reuseport && sk2->sk_uid == uid && inet_rcv_saddr_equal(sk, sk2, false))
            return reuseport_add_sock(sk, sk2, inet_rcv_saddr_any(sk));
    }
    return reuseport_alloc(sk, inet_rcv_saddr_any(sk));
}

// Puts a listener into lhash2 and a sock in another state into the established table. An error
// comes only from joining the reuseport group, and then nothing has been inserted.
int __inet_hash(sock *sk, sock *osk)
{
    inet_hash_tables *hashinfo = tcp_or_dccp_get_hashinfo(sk);
    if (sk->sk_state != TCP_LISTEN) {
        local_bh_disable();
        inet_ehash_nolisten(sk, osk, nullptr);
        local_bh_enable();
        return 0;
    }
    inet_init_ehash_secret();
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    inet_listen_hashbucket *ilb2 = inet_lhash2_bucket_sk(hashinfo, sk);
    int err = 0;
    local_bh_disable();
    // The group is joined before the sock enters the chain, so a lookup that meets it there can
    // already choose among the members.
    if (sk->sk_reuseport) {
        err = inet_reuseport_add_sock(sk, ilb2);
        if (err)
            goto unlock;
    }
    // Listener lookups take no reference, so the memory has to last through an RCU grace period
    // after the sock is dropped.
    sock_set_flag(sk, SOCK_RCU_FREE);
    // IPv6 reuseport listeners go to the tail and the others to the head, so in a shared bucket a
    // newer IPv4 listener is met before them. An empty chain has no tail to add behind and takes
    // the other branch.
    if (sk->sk_reuseport && sk->sk_family == AF_INET6 && ilb2->head.first) {
        hlist_node *last = ilb2->head.first;
        while (last->next)
            last = last->next;
        hlist_add_behind_rcu(&sk->sk_node, last);
    } else {
        hlist_add_head_rcu(&sk->sk_node, &ilb2->head);
    }
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
unlock:
    local_bh_enable();
    return err;
}

int inet_hash(sock *sk)
{
    // A closed sock belongs in no table, and that is not an error.
    if (sk->sk_state == TCP_CLOSE)
        return 0;
    return __inet_hash(sk, nullptr);
}

void inet_unhash(sock *sk)
{
    // A repeated call does nothing. The test is made again below with bottom halves off, since the
    // sock may have been unhashed in between.
    if (hlist_unhashed(&sk->sk_node))
        return;
    local_bh_disable();
    // The sock leaves its group first, while it is still in the chain.
    if (sk->sk_state == TCP_LISTEN && sk->sk_reuseport_cb)
        reuseport_stop_listen_sock(sk);
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init_rcu(&sk->sk_node);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    local_bh_enable();
}

// ---- bind buckets --------------------------------------------------------------------------------------

tcp_bind_bucket *inet_bind_bucket_create(kmem_cache *cachep, net *net, inet_bind_hashbucket *head, u16 snum,
                                         int l3mdev)
{
    // The cache does not zero its objects, so the fields are set one by one; a new field in the
    // struct needs a line here too.
    auto *tb = static_cast<tcp_bind_bucket *>(kmem_cache_alloc(cachep, GFP_ATOMIC));
    if (!tb)
        return nullptr;
    tb->ib_net = net;
    tb->l3mdev = l3mdev;
    tb->port = snum;
    // Both reuse fields use -1 to say that only connects hold the port. 0 or more means that a
    // bind has a say in it, and the port search of a connect then skips the bucket.
    tb->fastreuse = 0;
    tb->fastreuseport = 0;
    tb->fastuid = 0;
    tb->fast_rcv_saddr = 0;
    tb->fast_v6_rcv_saddr = {};
    tb->fast_sk_family = 0;
    tb->fast_ipv6_only = false;
    tb->bhash2.first = nullptr;
    hlist_add_head_rcu(&tb->node, &head->chain);
    return tb;
}

// Frees into the global table's cache, so the cachep given to inet_bind_bucket_create has to be
// that one.
static void inet_bind_bucket_free_rcu(rcu_head *head)
{
    tcp_bind_bucket *tb = reinterpret_cast<tcp_bind_bucket *>(reinterpret_cast<char *>(head) -
                                                              offsetof(tcp_bind_bucket, rcu));
    kmem_cache_free(tcp_global_tables.bind_bucket_cachep, tb);
}

// Called when the port may have lost a user. Without a tcp_bind2_bucket the bucket goes away;
// otherwise it is checked whether only connect-made ones are left, and if so it is marked -1/-1,
// which opens the port to connects again.
void inet_bind_bucket_destroy(tcp_bind_bucket *tb)
{
    if (hlist_empty(&tb->bhash2)) {
        hlist_del_rcu(&tb->node);
        // Freed after a grace period, because __inet_hash_connect first searches this chain with
        // bottom halves still on.
        call_rcu(&tb->rcu, inet_bind_bucket_free_rcu);
        return;
    }
    if (tb->fastreuse == -1 && tb->fastreuseport == -1)
        return;
    for (hlist_node *n = tb->bhash2.first; n; n = n->next) {
        tcp_bind2_bucket *tb2 =
            reinterpret_cast<tcp_bind2_bucket *>(reinterpret_cast<char *>(n) - offsetof(tcp_bind2_bucket, bhash_node));
        if (tb2->fastreuse != -1 || tb2->fastreuseport != -1)
            return;
    }
    tb->fastreuse = -1;
    tb->fastreuseport = -1;
}

bool inet_bind_bucket_match(const tcp_bind_bucket *tb, const net *net, u16 port, int l3mdev)
{
    return net_eq(tb->ib_net, net) && tb->port == port && tb->l3mdev == l3mdev;
}

// Links tb2 into two lists, its address hash chain and the list of its port's bucket, and both
// must be undone together. The owner list starts empty; adding the sock is left to the caller.
void inet_bind2_bucket_init(tcp_bind2_bucket *tb2, net *net, inet_bind_hashbucket *head, tcp_bind_bucket *tb,
                            const sock *sk)
{
    tb2->ib_net = net;
    tb2->l3mdev = tb->l3mdev;
    tb2->port = tb->port;
    if (sk->sk_family == AF_INET6) {
        // Type 0 marks the wildcard. IPv4 addresses are kept in mapped form, so one field serves
        // both families.
        tb2->addr_type = ipv6_addr_any(&sk->__sk_common.skc_v6_rcv_saddr)
                             ? 0
                             : u16(ipv6_addr_type(&sk->__sk_common.skc_v6_rcv_saddr));
        tb2->v6_rcv_saddr = sk->__sk_common.skc_v6_rcv_saddr;
    } else {
        tb2->addr_type = IPV6_ADDR_MAPPED_TYPE;
        ipv6_addr_set_v4mapped(sk->__sk_common.skc_rcv_saddr, &tb2->v6_rcv_saddr);
    }
    tb2->owners.first = nullptr;
    tb2->fastreuse = 0;
    tb2->fastreuseport = 0;
    hlist_add_head(&tb2->node, &head->chain);
    hlist_add_head(&tb2->bhash_node, &tb->bhash2);
}

tcp_bind2_bucket *inet_bind2_bucket_create(kmem_cache *cachep, net *net, inet_bind_hashbucket *head,
                                           tcp_bind_bucket *tb, const sock *sk)
{
    auto *tb2 = static_cast<tcp_bind2_bucket *>(kmem_cache_alloc(cachep, GFP_ATOMIC));
    if (tb2)
        inet_bind2_bucket_init(tb2, net, head, tb, sk);
    return tb2;
}

// Tells whether the port came from a connect and not from a bind. A time-wait sock is a different
// record without sk_userlocks and keeps the answer in a field of its own.
static bool sk_connect_bound(const sock *sk)
{
    if (sk->sk_state == TCP_TIME_WAIT)
        return inet_twsk(sk)->tw_connect_bind;
    return sk->sk_userlocks & SOCK_CONNECT_BIND;
}


// The same scheme as inet_bind_bucket_destroy, one level down: freed without owners, marked -1/-1
// when the owners left are all connect-bound. It must run before the parent's destroy, which looks
// at the list this bucket is in.
void inet_bind2_bucket_destroy(kmem_cache *cachep, tcp_bind2_bucket *tb2)
{
    if (hlist_empty(&tb2->owners)) {
        hlist_del(&tb2->node);
        hlist_del(&tb2->bhash_node);
        kmem_cache_free(cachep, tb2);
        return;
    }
    if (tb2->fastreuse == -1 && tb2->fastreuseport == -1)
        return;
    // One owner that called bind is enough to keep the current marks.
    for (hlist_node *n = tb2->owners.first; n; n = n->next)
        if (!sk_connect_bound(sk_of_bind_node(n)))
            return;
    tb2->fastreuse = -1;
    tb2->fastreuseport = -1;
}

static bool inet_bind2_bucket_addr_match(const tcp_bind2_bucket *tb2, const sock *sk)
{
    // An exact comparison: an IPv6 sock on :: does not match an entry for the mapped zero address,
    // although both are wildcards.
    if (sk->sk_family == AF_INET6)
        return ipv6_addr_equal(&tb2->v6_rcv_saddr, &sk->__sk_common.skc_v6_rcv_saddr);
    return tb2->addr_type == IPV6_ADDR_MAPPED_TYPE && ipv6_addr_v4(&tb2->v6_rcv_saddr) == sk->__sk_common.skc_rcv_saddr;
}

tcp_bind2_bucket *inet_bind2_bucket_find(const inet_bind_hashbucket *head, const net *net, u16 port, int l3mdev,
                                         const sock *sk)
{
    for (hlist_node *n = head->chain.first; n; n = n->next) {
        tcp_bind2_bucket *tb2 =
            reinterpret_cast<tcp_bind2_bucket *>(reinterpret_cast<char *>(n) - offsetof(tcp_bind2_bucket, node));
        if (net_eq(tb2->ib_net, net) && tb2->port == port && tb2->l3mdev == l3mdev &&
            inet_bind2_bucket_addr_match(tb2, sk))
            return tb2;
    }
    return nullptr;
}

// Tells whether tb is a wildcard entry that covers sk's address. An entry for :: covers both
// families; one for IPv4's zero address covers IPv4 socks and IPv6 ones with a mapped address.
bool inet_bind2_bucket_match_addr_any(const tcp_bind2_bucket *tb, const net *net, u16 port, int l3mdev,
                                      const sock *sk)
{
    if (!net_eq(tb->ib_net, net) || tb->port != port || tb->l3mdev != l3mdev)
        return false;
    if (tb->addr_type == 0 && ipv6_addr_any(&tb->v6_rcv_saddr))
        return true;
    if (tb->addr_type == IPV6_ADDR_MAPPED_TYPE && ipv6_addr_v4(&tb->v6_rcv_saddr) == 0)
        return sk->sk_family == AF_INET || ipv6_addr_v4mapped(&sk->__sk_common.skc_v6_rcv_saddr);
    return false;
}

// Only tb2 lists the sock, while tb is reached through icsk_bind_hash. Both callers here have
// bottom halves off.
void inet_bind_hash(sock *sk, tcp_bind_bucket *tb, tcp_bind2_bucket *tb2, u16 port)
{
    inet_num(sk) = port;
    inet_csk(sk)->icsk_bind_hash = tb;
    inet_csk(sk)->icsk_bind2_hash = tb2;
    hlist_add_head(&sk->__sk_common.skc_bind_node, &tb2->owners);
}

void inet_put_port(sock *sk)
{
    inet_hash_tables *hashinfo = tcp_or_dccp_get_hashinfo(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    local_bh_disable();
    tcp_bind_bucket *tb = icsk->icsk_bind_hash;
    // Without a bucket there is nothing to give back, so a second call has no effect.
    if (tb) {
        icsk->icsk_bind_hash = nullptr;
        inet_num(sk) = 0;
        // A later bind or connect decides afresh how the port was obtained.
        sk->sk_userlocks &= u8(~SOCK_CONNECT_BIND);
        // The inner bucket goes first, because inet_bind_bucket_destroy frees tb only once its
        // bhash2 list is empty.
        if (tcp_bind2_bucket *tb2 = icsk->icsk_bind2_hash) {
            hlist_del_init(&sk->__sk_common.skc_bind_node);
            icsk->icsk_bind2_hash = nullptr;
            inet_bind2_bucket_destroy(hashinfo->bind2_bucket_cachep, tb2);
        }
        inet_bind_bucket_destroy(tb);
    }
    local_bh_enable();
}

// Enters a child in the bind buckets for its own port and address, reusing the listener's where
// they fit. -ENOENT means that the listener has no buckets itself, -ENOMEM that nothing was
// entered for the child.
int __inet_inherit_port(const sock *sk, sock *child)
{
    inet_hash_tables *table = tcp_or_dccp_get_hashinfo(sk);
    u16 port = inet_num(child);
    int l3mdev = 0;
    tcp_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
    tcp_bind2_bucket *tb2 = inet_csk(sk)->icsk_bind2_hash;
    if (!tb || !tb2)
        return -ENOENT;
    inet_bind_hashbucket *head = &table->bhash[inet_bhashfn(sock_net(sk), port, table->bhash_size)];
    inet_bind_hashbucket *head2 = inet_bhashfn_portaddr(table, child, sock_net(sk), port);
    bool created = false;
    local_bh_disable();
    // The child's port can differ from the listener's, for example when traffic was redirected to
    // a listener on another port. It then needs the bucket of its own port, found or newly made.
    if (tb->port != port) {
        tb = nullptr;
        for (hlist_node *n = head->chain.first; n; n = n->next) {
            tcp_bind_bucket *b =
                reinterpret_cast<tcp_bind_bucket *>(reinterpret_cast<char *>(n) - offsetof(tcp_bind_bucket, node));
            if (inet_bind_bucket_match(b, sock_net(sk), port, l3mdev)) {
                tb = b;
                break;
            }
        }
        if (!tb) {
            tb = inet_bind_bucket_create(table->bind_bucket_cachep, sock_net(sk), head, port, l3mdev);
            if (!tb) {
                local_bh_enable();
                return -ENOMEM;
            }
            created = true;
        }
        // Replaces the listener's tb2, which belongs to another port.
        tb2 = inet_bind2_bucket_find(head2, sock_net(sk), port, l3mdev, child);
        if (!tb2) {
            tb2 = inet_bind2_bucket_create(table->bind2_bucket_cachep, sock_net(sk), head2, tb, child);
            if (!tb2)
                goto error;
        }
        inet_csk_update_fastreuse(child, tb, tb2);
    } else if (!inet_bind2_bucket_addr_match(tb2, child)) {
        // Same port but another address, as when a wildcard listener accepts: the listener is
        // filed under the wildcard, the child under the address the peer connected to, both below
        // the same tb.
        tb2 = inet_bind2_bucket_find(head2, sock_net(sk), port, l3mdev, child);
        if (!tb2) {
            tb2 = inet_bind2_bucket_create(table->bind2_bucket_cachep, sock_net(sk), head2, tb, child);
            if (!tb2)
                goto error;
        }
    }
    inet_bind_hash(child, tb, tb2, port);
    local_bh_enable();
    return 0;
error:
    // Only a bucket made in this call is undone. It has no tcp_bind2_bucket yet, so the destroy
    // takes it out of its chain.
    if (created)
        inet_bind_bucket_destroy(tb);
    local_bh_enable();
    return -ENOMEM;
}

static void inet_update_saddr(sock *sk, const void *saddr, int family)
{
    if (family == AF_INET) {
        u32 a;
        memcpy(&a, saddr, 4);
        inet_sk(sk)->inet_saddr = a;
        inet_rcv_saddr(sk) = a;
        // Keeps the IPv6 field in step, so that code which compares or hashes by it sees the same
        // address in mapped form.
        ipv6_addr_set_v4mapped(a, &sk->__sk_common.skc_v6_rcv_saddr);
    } else {
        memcpy(&sk->__sk_common.skc_v6_rcv_saddr, saddr, sizeof(in6_addr));
    }
}

// Moves a bound sock to the bucket of its new address. The address selects the bhash2 bucket, so
// the sock has to leave the old one before the address changes and look for the new one
// afterwards.
static int __inet_bhash2_update_saddr(sock *sk, void *saddr, int family, bool reset)
{
    inet_hash_tables *hinfo = tcp_or_dccp_get_hashinfo(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    // A sock without a bind bucket needs only its address changed.
    if (!icsk->icsk_bind2_hash) {
        if (reset) {
            inet_sk(sk)->inet_saddr = 0;
            inet_rcv_saddr(sk) = 0;
            if (sk->sk_family == AF_INET6)
                sk->__sk_common.skc_v6_rcv_saddr = {};
        } else {
            inet_update_saddr(sk, saddr, family);
        }
        return 0;
    }
    // Allocated before anything is taken apart, so that a failed update leaves the sock as it was.
    // A failed reset cannot keep the old address, so it gives up the port instead.
    auto *new_tb2 = static_cast<tcp_bind2_bucket *>(kmem_cache_alloc(hinfo->bind2_bucket_cachep, GFP_ATOMIC));
    if (!new_tb2) {
        if (reset) {
            inet_put_port(sk);
            inet_sk(sk)->inet_saddr = 0;
            inet_rcv_saddr(sk) = 0;
        }
        return -ENOMEM;
    }
    u16 port = inet_num(sk);
    local_bh_disable();
    hlist_del_init(&sk->__sk_common.skc_bind_node);
    // Frees the old bucket if sk was its last owner. The port's bucket is not touched, even if
    // this leaves its list empty for a moment, and is used again below.
    inet_bind2_bucket_destroy(hinfo->bind2_bucket_cachep, icsk->icsk_bind2_hash);
    if (reset) {
        inet_sk(sk)->inet_saddr = 0;
        inet_rcv_saddr(sk) = 0;
        if (sk->sk_family == AF_INET6)
            sk->__sk_common.skc_v6_rcv_saddr = {};
    } else {
        inet_update_saddr(sk, saddr, family);
    }
    inet_bind_hashbucket *head2 = inet_bhashfn_portaddr(hinfo, sk, sock_net(sk), port);
    tcp_bind2_bucket *tb2 = inet_bind2_bucket_find(head2, sock_net(sk), port, 0, sk);
    if (!tb2) {
        tb2 = new_tb2;
        inet_bind2_bucket_init(tb2, sock_net(sk), head2, icsk->icsk_bind_hash, sk);
        // sk is the only owner of the new bucket, so if its port came from a connect the bucket
        // can be marked as connect-only at once.
        if (sk->sk_userlocks & SOCK_CONNECT_BIND) {
            tb2->fastreuse = -1;
            tb2->fastreuseport = -1;
        }
    }
    icsk->icsk_bind2_hash = tb2;
    hlist_add_head(&sk->__sk_common.skc_bind_node, &tb2->owners);
    local_bh_enable();
    // Another sock already had a bucket for this address, so the spare goes back.
    if (tb2 != new_tb2)
        kmem_cache_free(hinfo->bind2_bucket_cachep, new_tb2);
    return 0;
}

int inet_bhash2_update_saddr(sock *sk, void *saddr, int family) { return __inet_bhash2_update_saddr(sk, saddr, family, false); }

void inet_bhash2_reset_saddr(sock *sk)
{
    // An address the user bound is kept; others are cleared, so that a later connect can choose
    // again.
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
        __inet_bhash2_update_saddr(sk, nullptr, 0, true);
}

// ---- the ephemeral-port search of a connect ------------------------------------------------------------

int __inet_check_established(timewait_row *death_row, sock *sk, u16 lport, tw_sock **twp, bool rcu_lookup,
                             u32 hash)
{
    // Tests whether sk may use lport towards its peer and, unless rcu_lookup is set, claims it by
    // entering sk in the established table. The result is 0 or -EADDRNOTAVAIL. hash must be the
    // established hash for this very port.
    inet_hash_tables *hinfo = death_row->hashinfo;
    net *net = sock_net(sk);
    u32 daddr = inet_rcv_saddr(sk), saddr = inet_daddr(sk);
    int dif = sk->sk_bound_dev_if;
    u32 ports = u32(inet_dport(sk)) << 16 | lport;
    inet_ehash_bucket *head = inet_ehash_bucket_of(hinfo, hash);
    // A quick look that changes nothing and leaves *twp alone. A 0 here is no claim: a time-wait
    // sock only counts as a possible success, and the full check has to follow.
    if (rcu_lookup) {
        for (hlist_node *n = head->chain.first; n; n = n->next) {
            sock *sk2 = sk_of_node(n);
            if (sk2->__sk_common.skc_hash != hash || !inet_match(net, sk2, saddr, daddr, ports, dif, 0))
                continue;
            return sk2->sk_state == TCP_TIME_WAIT ? 0 : -EADDRNOTAVAIL;
        }
        return 0;
    }
    tw_sock *tw = nullptr;
    local_bh_disable();
    for (hlist_node *n = head->chain.first; n; n = n->next) {
        sock *sk2 = sk_of_node(n);
        if (sk2->__sk_common.skc_hash != hash || !inet_match(net, sk2, saddr, daddr, ports, dif, 0))
            continue;
        if (sk2->sk_state == TCP_TIME_WAIT) {
            tw = inet_twsk(sk2);
            // An old connection in TIME-WAIT can give way if tcp_twsk_unique agrees; a match of
            // another kind means that the tuple is taken.
            if (tcp_twsk_unique(sk, sk2, twp != nullptr))
                break;
        }
        local_bh_enable();
        return -EADDRNOTAVAIL;
    }
    // The port and the hash are written only once the tuple is known to be free, and before the
    // insertion that makes the sock visible to lookups.
    inet_num(sk) = lport;
    inet_sk(sk)->inet_sport = cpu_to_be16(lport).raw;
    sk->__sk_common.skc_hash = hash;
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    hlist_add_head_rcu(&sk->sk_node, &head->chain);
    if (tw) {
        // The new sock is in the chain before the old one leaves. The reference dropped here is
        // the one the chain held.
        hlist_del_init_rcu(&tw->__tw_common.skc_node);
        refcount_dec(&tw->__tw_common.skc_refcnt);
        NET_INC_STATS(net, EXT_MIB_TWRECYCLED);
    }
    sock_prot_inuse_add(net, sk->sk_prot, 1);
    local_bh_enable();
    // With twp the caller takes over the time-wait sock and has to finish it after the bind
    // buckets are settled; without it that is done here.
    if (twp) {
        *twp = tw;
    } else if (tw) {
        inet_twsk_deschedule_put(tw);
    }
    return 0;
}

static tcp_bind_bucket *inet_bind_bucket_lookup(inet_bind_hashbucket *head, const net *net, u16 port)
{
    for (hlist_node *n = head->chain.first; n; n = n->next) {
        tcp_bind_bucket *tb =
            reinterpret_cast<tcp_bind_bucket *>(reinterpret_cast<char *>(n) - offsetof(tcp_bind_bucket, node));
        if (inet_bind_bucket_match(tb, net, port, 0))
            return tb;
    }
    return nullptr;
}

int __inet_hash_connect(timewait_row *death_row, sock *sk, u64 port_offset, u32 hash_port0,
                        inet_check_established_fn check_established)
{
    inet_hash_tables *hinfo = death_row->hashinfo;
    net *net = sock_net(sk);
    u16 port = inet_num(sk);
    tw_sock *tw = nullptr;
    // The port is already fixed, so it is only checked and claimed; the bind buckets were set up
    // when the port was assigned.
    if (port) {
        local_bh_disable();
        int ret = check_established(death_row, sk, port, nullptr, false, hash_port0 + port);
        local_bh_enable();
        return ret;
    }
    int low, high;
    bool local_ports = inet_sk_get_local_port_range(sk, &low, &high);
    // In the system range the first scan tries ports of the same parity as low and a second scan
    // the rest. A range set on the sock itself is searched in one scan.
    int step = local_ports ? 1 : 2;
    // Makes the upper end exclusive: 32768..60999 becomes 32768..61000, which is 28232 ports.
    high++;
    u32 remaining = u32(high - low);
    // With steps of 2 the count must be even, so that both parities have equally many ports.
    if (!local_ports && remaining > 1)
        remaining &= ~1u;

    inet_table_perturb_fill();
    u32 index = u32(port_offset & (INET_TABLE_PERTURB_SIZE - 1));
    u32 offset = u32((READ_ONCE(inet_table_perturb[index]) + (port_offset >> 32)) % remaining);
    // An even offset keeps the parity of low: with low 32768, an offset of 12345 becomes 12344 and
    // the scan starts at port 45112.
    if (!local_ports)
        offset &= ~1u;

    u32 stride = u32(step);
    u32 width = READ_ONCE(net->ipv4.sysctl_ip_local_port_step_width);
    if (width && remaining > 1) {
        // The number of candidates in one scan, 28232 / 2 = 14116 for the range above. The stride
        // is t steps, with t drawn from 1 to the configured width. A t sharing a factor with the
        // count would come back to its start after only part of the candidates, hence the gcd
        // test.
        u32 count = remaining / u32(step);
        if (width > count)
            width = count;
        u32 t = 1 + get_random_u32_below(width);
        while (gcd(t, count) != 1) {
            // With an even count an even t can never qualify, so it is skipped. For 14116, a draw
            // of 2 goes to 3, which has no common factor, and the stride becomes 6. Running past
            // the width falls back to 1, which always qualifies.
            t += (count % 2 == 0 && ((t + 1) % 2 == 0)) ? 2 : 1;
            if (t > width) {
                t = 1;
                break;
            }
        }
        stride = u32(step) * t;
    }

    tcp_bind_bucket *tb = nullptr;
    tcp_bind2_bucket *tb2 = nullptr;
    inet_bind_hashbucket *head = nullptr;
    bool tb_created = false;
    u32 i;
other_parity_scan:
    port = u16(low + offset);
    for (i = 0; i < remaining; i += u32(step), port = u16(port + stride)) {
        if (int(port) >= high)
            port = u16(port - remaining);
        if (inet_is_local_reserved_port(net, port))
            continue;
        head = &hinfo->bhash[inet_bhashfn(net, port, hinfo->bhash_size)];
        tb = inet_bind_bucket_lookup(head, net, port);
        if (tb) {
            // A value of 0 or more means that a bind holds the port, which a connect then leaves
            // alone.
            if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
                continue;
            // Weeds out taken ports while bottom halves are still on; what passes is checked again
            // below.
            if (check_established(death_row, sk, port, &tw, true, hash_port0 + port))
                continue;
        }
        local_bh_disable();
        // Looked up again, because the bucket may have come or gone since the first look.
        tb = inet_bind_bucket_lookup(head, net, port);
        if (tb) {
            if (tb->fastreuse >= 0 || tb->fastreuseport >= 0) {
                local_bh_enable();
                continue;
            }
            WARN_ON(hlist_empty(&tb->bhash2));
            // On success sk is already in the established table with its port set, and tw holds a
            // time-wait sock it replaced, if there was one.
            if (!check_established(death_row, sk, port, &tw, false, hash_port0 + port))
                goto ok;
            local_bh_enable();
            continue;
        }
        tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, port, 0);
        if (!tb) {
            local_bh_enable();
            return -ENOMEM;
        }
        tb_created = true;
        // A fresh bucket belongs to a connect alone, so later connects to other peers may share
        // the port.
        tb->fastreuse = -1;
        tb->fastreuseport = -1;
        goto ok;
    }
    if (!local_ports) {
        offset++;
        // After the first scan an offset of 12344 becomes 12345, which is odd, and the other
        // parity is tried; after the second it is 12346 and the search ends.
        if ((offset & 1) && remaining > 1)
            goto other_parity_scan;
    }
    return -EADDRNOTAVAIL;

ok: {
    // Bottom halves are off here.
    inet_bind_hashbucket *head2 = inet_bhashfn_portaddr(hinfo, sk, net, port);
    // The port is settled; now sk needs the bucket for its local address too, which may exist from
    // an earlier connect.
    tb2 = inet_bind2_bucket_find(head2, net, port, 0, sk);
    if (!tb2) {
        tb2 = inet_bind2_bucket_create(hinfo->bind2_bucket_cachep, net, head2, tb, sk);
        if (!tb2) {
            // Undo the insertion the check made.
            if (!hlist_unhashed(&sk->sk_node)) {
                // Only a port whose bucket already existed went through the full check, so only
                // then is there an entry to take out.
                sock_prot_inuse_add(net, sk->sk_prot, -1);
                hlist_del_init_rcu(&sk->sk_node);
            }
            sk->__sk_common.skc_hash = 0;
            inet_sk(sk)->inet_sport = 0;
            inet_num(sk) = 0;
            if (tw)
                inet_twsk_bind_unhash(tw, hinfo);
            if (tb_created)
                inet_bind_bucket_destroy(tb);
            local_bh_enable();
            // Done after bottom halves are back on, as on the success path.
            if (tw)
                inet_twsk_deschedule_put(tw);
            return -ENOMEM;
        }
        tb2->fastreuse = -1;
        tb2->fastreuseport = -1;
    }
    u32 perturb = u32(step) * get_random_u32_below(8);
    // Moves the start for the next connect with this index past the port just used, with a little
    // randomness. With step 2, success at i = 6 and a perturb of 10, the entry grows by 2 + 10 =
    // 12.
    WRITE_ONCE(inet_table_perturb[index], READ_ONCE(inet_table_perturb[index]) + u32(step) + (i > perturb ? i : perturb));

    inet_bind_hash(sk, tb, tb2, port);
    sk->sk_userlocks |= SOCK_CONNECT_BIND;
    // Still unhashed means that the bucket was new and no check ran, so sk enters the established
    // table here.
    if (hlist_unhashed(&sk->sk_node)) {
        inet_sk(sk)->inet_sport = cpu_to_be16(port).raw;
        inet_ehash_nolisten(sk, tw ? twsk_sk(tw) : nullptr, nullptr);
    }
    // sk has joined its buckets by now, so the time-wait sock's leaving cannot empty a bucket they
    // share.
    if (tw)
        inet_twsk_bind_unhash(tw, hinfo);
    local_bh_enable();
    if (tw)
        inet_twsk_deschedule_put(tw);
    return 0;
}
}

int inet_hash_connect(timewait_row *death_row, sock *sk)
{
    u64 port_offset = 0;
    // A sock that already has a port needs no start for a search.
    if (!inet_num(sk))
        port_offset = secure_ipv4_port_ephemeral(inet_rcv_saddr(sk), inet_daddr(sk), inet_dport(sk));
    // The secret has to be in place before the hash below, which sk will be found by.
    inet_init_ehash_secret();
    // The port-0 base to which the search adds each candidate port.
    u32 hash_port0 = inet_ehashfn(sock_net(sk), inet_rcv_saddr(sk), 0, inet_daddr(sk), inet_dport(sk));
    return __inet_hash_connect(death_row, sk, port_offset, hash_port0, __inet_check_established);
}

// ---- tables --------------------------------------------------------------------------------------------

void inet_hashinfo2_init(inet_hash_tables *h, const char *name, unsigned long numentries, int scale,
                         unsigned long low_limit, unsigned long high_limit)
{
    unsigned int shift = 0, mask = 0;
    // The allocator picks the bucket count within the limits and reports it as a mask, so the
    // table has mask + 1 buckets, each of which is emptied here.
    h->lhash2 = static_cast<inet_listen_hashbucket *>(alloc_large_system_hash(
        name, sizeof(inet_listen_hashbucket), numentries, scale, 0, &shift, &mask, low_limit, high_limit));
    h->lhash2_mask = mask;
    for (unsigned int i = 0; i <= mask; i++)
        h->lhash2[i].head.first = nullptr;
    // Only allocated here; inet_table_perturb_fill puts in the random values at the first connect
    // that searches for a port.
    inet_table_perturb = static_cast<u32 *>(
        alloc_large_system_hash("Table-perturb", sizeof(u32), INET_TABLE_PERTURB_SIZE, 0, 0, nullptr, nullptr,
                                INET_TABLE_PERTURB_SIZE, INET_TABLE_PERTURB_SIZE));
}

// Gives a namespace its own established table. The struct is copied, so the bind and listener
// tables stay shared with hashinfo. ehash_entries must be a power of two, because ehash_mask is
// set to it minus one. Returns null if memory runs out, with nothing left allocated.
inet_hash_tables *inet_pernet_hashinfo_alloc(inet_hash_tables *hashinfo, unsigned int ehash_entries)
{
    auto *new_hashinfo = static_cast<inet_hash_tables *>(kmemdup(hashinfo, sizeof(*hashinfo), GFP_KERNEL));
    if (!new_hashinfo)
        return nullptr;
    new_hashinfo->ehash = static_cast<inet_ehash_bucket *>(
        kvmalloc(size_t(ehash_entries) * sizeof(inet_ehash_bucket), GFP_KERNEL_ACCOUNT));
    if (!new_hashinfo->ehash) {
        kfree(new_hashinfo);
        return nullptr;
    }
    new_hashinfo->ehash_mask = ehash_entries - 1;
    // The copied pointer would still refer to the source's locks.
    new_hashinfo->ehash_locks = nullptr;
    new_hashinfo->ehash_locks_mask = 0;
    for (unsigned int i = 0; i < ehash_entries; i++)
        new_hashinfo->ehash[i].chain.first = nullptr;
    new_hashinfo->pernet = true;
    return new_hashinfo;
}

void inet_pernet_hashinfo_free(inet_hash_tables *hashinfo)
{
    // The flag protects a table that was not made by inet_pernet_hashinfo_alloc, such as the
    // global one.
    if (!hashinfo->pernet)
        return;
    // Only the established table is the copy's own; the other tables belong to the source and must
    // stay.
    kvfree(hashinfo->ehash);
    kfree(hashinfo);
}

} // namespace vorel
