// Time-wait socks: allocation against the namespace's limit, the hash dance that puts one in
// a closing sock's place in the established table and its bind buckets, the timer, killing,
// descheduling, reference drops and the purge of dying namespaces.
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/module.h>
#include <vorel/net_namespace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_input.h>

namespace vorel {

// Runs when the last reference is gone. The proto and its module owner are read into locals first,
// because tw is no longer readable after kmem_cache_free, and the module reference taken in
// inet_twsk_alloc goes last, since prot is still needed to find the slab.
void inet_twsk_free(tw_sock *tw)
{
    proto *prot = tw->__tw_common.skc_prot;
    module *owner = prot->owner;
    tcp_twsk_destructor(twsk_sk(tw));
    kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
    module_put(owner);
}

void inet_twsk_put(tw_sock *tw)
{
    if (refcount_dec_and_test(&tw->__tw_common.skc_refcnt))
        inet_twsk_free(tw);
}

void inet_twsk_bind_unhash(tw_sock *tw, inet_hash_tables *hashinfo)
{
    tcp_bind_bucket *tb = tw->tw_tb;
    tcp_bind2_bucket *tb2 = tw->tw_tb2;
    // A null tw_tb means there is no bind reference to drop, so a second call returns here instead
    // of lowering the count twice.
    if (!tb)
        return;
    // The node leaves the owners list before the destroy calls, so they see the buckets without
    // this entry.
    hlist_del_init(&tw->__tw_common.skc_bind_node);
    tw->tw_tb = nullptr;
    tw->tw_tb2 = nullptr;
    inet_bind2_bucket_destroy(hashinfo->bind2_bucket_cachep, tb2);
    inet_bind_bucket_destroy(tb);
    // The reference the bind buckets held.
    refcount_dec(&tw->__tw_common.skc_refcnt);
}

// Takes the entry out of both tables and gives up the timer's reference. It must run once per
// entry, either from the timer or from whoever stopped a pending timer.
static void inet_twsk_kill(tw_sock *tw)
{
    inet_hash_tables *hashinfo = tw->tw_dr->hashinfo;
    local_bh_disable();
    if (!hlist_unhashed(&tw->__tw_common.skc_node)) {
        hlist_del_init_rcu(&tw->__tw_common.skc_node);
        // The established chain's reference (never the last: the timer holds one).
        refcount_dec(&tw->__tw_common.skc_refcnt);
    }
    inet_twsk_bind_unhash(tw, hashinfo);
    local_bh_enable();
    // The row's count is lowered before the put, since the put may free tw and tw_dr is read
    // through it.
    refcount_dec(&tw->tw_dr->tw_refcount);
    inet_twsk_put(tw);
}

void tw_timer_handler(timer_list *t)
{
    tw_sock *tw = reinterpret_cast<tw_sock *>(reinterpret_cast<char *>(t) - offsetof(tw_sock, tw_timer));
    inet_twsk_kill(tw);
}

tw_sock *inet_twsk_alloc(const sock *sk, timewait_row *dr, int state)
{
    // One unit of tw_refcount is not charged to the limit: with a limit of 100, a count of 100
    // still passes (99 >= 100 is false) and 101 is refused.
    if (int(refcount_read(&dr->tw_refcount)) - 1 >= READ_ONCE(dr->sysctl_max_tw_buckets))
        return nullptr;
    timewait_sock_ops *ops = sk->sk_prot_creator->twsk_prot;
    // GFP_ATOMIC keeps the allocation from sleeping; on failure the caller gets null and nothing
    // has to be undone.
    auto *tw = static_cast<tw_sock *>(kmem_cache_zalloc(ops->twsk_slab, GFP_ATOMIC));
    if (!tw)
        return nullptr;
    const sock_common *c = &sk->__sk_common;
    sock_common *tc = &tw->__tw_common;
    tw->tw_dr = dr;
    tc->skc_daddr = c->skc_daddr;
    tc->skc_rcv_saddr = c->skc_rcv_saddr;
    tc->skc_bound_dev_if = c->skc_bound_dev_if;
    tw->tw_tos = inet_sk(sk)->tos;
    tc->skc_num = c->skc_num;
    tc->skc_state = TCP_TIME_WAIT;
    tw->tw_substate = u8(state);
    tw->tw_sport = inet_sk(sk)->inet_sport;
    tc->skc_dport = c->skc_dport;
    tc->skc_family = c->skc_family;
    tc->skc_reuse = c->skc_reuse;
    tc->skc_reuseport = c->skc_reuseport;
    tw->tw_ipv6only = 0;
    if (c->skc_family == AF_INET6) {
        // The IPv6 addresses, for the IPv6 lookups and the replies of the time-wait entry.
        tc->skc_v6_daddr = c->skc_v6_daddr;
        tc->skc_v6_rcv_saddr = c->skc_v6_rcv_saddr;
        tw->tw_ipv6only = c->skc_ipv6only;
        if (const ipv6_sock_info *np = inet6_sk(sk)) {
            tw->tw_tclass = np->tclass;
            // Keeps the low 20 bits, the flow label proper: a host-order value of 0x2345678 gives
            // 0x45678.
            tw->tw_flowlabel = be32_to_cpu(be32{np->flow_label}) & 0xfffff;
        }
    }
    tc->skc_hash = c->skc_hash;
    tw->tw_transparent = inet_test_bit(inet_sk(sk), INET_FLAGS_TRANSPARENT);
    tw->tw_connect_bind = (sk->sk_userlocks & SOCK_CONNECT_BIND) != 0;
    // inet_twsk_free finds the slab and the module through this pointer, so it must be the same
    // proto whose twsk_slab supplied the memory.
    tc->skc_prot = sk->sk_prot_creator;
    tc->skc_cookie = c->skc_cookie;
    tc->skc_net = c->skc_net;
    tc->skc_node.prev_link = nullptr;
    tc->skc_bind_node.prev_link = nullptr;
    timer_setup(&tw->tw_timer, tw_timer_handler, 0);
    // Lookups cannot take it until the hash dance.
    refcount_set(&tc->skc_refcnt, 0);
    __module_get(tc->skc_prot->owner);
    return tw;
}

void inet_twsk_hashdance_schedule(tw_sock *tw, sock *sk, inet_hash_tables *hashinfo, int timeo)
{
    inet_conn_sock *icsk = inet_csk(sk);
    local_bh_disable();
    tw->tw_tb = icsk->icsk_bind_hash;
    tw->tw_tb2 = icsk->icsk_bind2_hash;
    WARN_ON(!icsk->icsk_bind_hash || !icsk->icsk_bind2_hash);
    if (tw->tw_tb2)
        hlist_add_head(&tw->__tw_common.skc_bind_node, &tw->tw_tb2->owners);
    // Three references: the established chain, the bind buckets and the timer. They are set before
    // the node enters the chain, because a lookup that finds a zero count cannot take the entry.
    refcount_set(&tw->__tw_common.skc_refcnt, 3);
    if (!hlist_unhashed(&sk->sk_node)) {
        // Swaps the entry into the sock's own position, so a concurrent reader of the chain meets
        // one or the other and no gap. Clearing prev_link then makes the old sock read as
        // unhashed.
        hlist_replace_rcu(&sk->sk_node, &tw->__tw_common.skc_node);
        sk->sk_node.prev_link = nullptr;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    } else {
        inet_ehash_bucket *head = inet_ehash_bucket_of(hashinfo, sk->__sk_common.skc_hash);
        hlist_add_head_rcu(&tw->__tw_common.skc_node, &head->chain);
    }
    inet_twsk_schedule(tw, timeo);
    local_bh_enable();
}

void __inet_twsk_schedule(tw_sock *tw, int timeo, bool rearm)
{
    unsigned long timeout = static_cast<unsigned long>(timeo);
    if (!rearm) {
        net *n = tw->__tw_common.skc_net;
        NET_INC_STATS(n, timeo <= TW_KILLED_TIMEOUT ? EXT_MIB_TWKILLED : EXT_MIB_TW);
        mod_timer(&tw->tw_timer, jiffies + timeout);
        refcount_inc(&tw->tw_dr->tw_refcount);
    } else {
        // Moves the expiry only if the timer is still pending, so a rearm cannot revive an entry
        // whose timer has fired or been shut down.
        mod_timer_pending(&tw->tw_timer, jiffies + timeout);
    }
}

void inet_twsk_deschedule_put(tw_sock *tw)
{
    // A hash dance in progress has finished once bottom halves were off.
    local_bh_disable();
    local_bh_enable();
    // True only if the timer was still pending, so either this call or the handler does the kill,
    // not both. With the caller's reference the count starts at 4: the kill drops chain, bind and
    // timer, and the put below drops the last.
    if (timer_shutdown_sync(&tw->tw_timer))
        inet_twsk_kill(tw);
    inet_twsk_put(tw);
}

void inet_twsk_purge(inet_hash_tables *hashinfo)
{
    // The mask is itself a valid slot, hence <=: a mask of 255 means slots 0 to 255.
    for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
        inet_ehash_bucket *head = &hashinfo->ehash[slot];
    restart:
        for (hlist_node *n = head->chain.first; n; n = n->next) {
            sock *sk = reinterpret_cast<sock *>(reinterpret_cast<char *>(n) - offsetof(sock_common, skc_node));
            int state = sk->sk_state;
            if (state != TCP_TIME_WAIT && state != TCP_NEW_SYN_RECV)
                continue;
            // Entries of namespaces that are still alive stay.
            if (check_net(sock_net(sk)))
                continue;
            // A zero count means the entry is being freed or not yet published, so it is passed
            // over.
            if (!refcount_inc_not_zero(&sk->sk_refcnt))
                continue;
            local_bh_disable();
            if (state == TCP_TIME_WAIT) {
                inet_twsk_deschedule_put(inet_twsk(sk));
            } else {
                request_sock *req = inet_reqsk(sk);
                inet_csk_reqsk_queue_drop_and_put(req->rsk_listener, req);
            }
            local_bh_enable();
            cond_resched();
            // The entry may be freed by now, so its next pointer cannot be followed; the walk
            // starts again at the head of the same bucket.
            goto restart;
        }
    }
}

} // namespace vorel
