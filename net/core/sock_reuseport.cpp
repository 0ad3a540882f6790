// Port reuse groups.  Live members fill the group's first slots, closed members (listeners that
// stopped listening but whose pending requests may still move to a live one) its last slots.
// Every change of a group, and of a sock's group pointer, happens under one lock; selection
// reads a group under RCU, and a group that was replaced or emptied is freed after a grace
// period.
#include <vorel/sock_reuseport.h>

#include <vorel/bottom_half.h>
#include <vorel/bpf.h>
#include <vorel/bpf_net.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/idr.h>
#include <vorel/sched.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>

namespace vorel {

namespace {

DEFINE_SPINLOCK(reuseport_lock);
DEFINE_IDA(reuseport_ida);

bool sk_unhashed(const sock *sk) { return hlist_unhashed(&sk->sk_node); }

void set_group(sock *sk, reuseport_group *g) { rcu_assign_pointer(sk->sk_reuseport_cb, static_cast<void *>(g)); }

bool group_full(const reuseport_group *g) { return u32(g->listener_count) + g->closed_count == g->capacity; }

int sock_index(const sock *sk, const reuseport_group *g, bool closed)
{
    int left = closed ? g->capacity - g->closed_count : 0;
    int right = closed ? g->capacity : g->listener_count;
    for (; left < right; left++)
        if (g->socks[left] == sk)
            return left;
    return -1;
}

void get_incoming_cpu(const sock *sk, reuseport_group *g)
{
    if (READ_ONCE(sk->sk_incoming_cpu) >= 0)
        WRITE_ONCE(g->cpu_bound_count, u16(g->cpu_bound_count + 1));
}
void put_incoming_cpu(const sock *sk, reuseport_group *g)
{
    if (READ_ONCE(sk->sk_incoming_cpu) >= 0)
        WRITE_ONCE(g->cpu_bound_count, u16(g->cpu_bound_count - 1));
}

void add_listener(sock *sk, reuseport_group *g)
{
    g->socks[g->listener_count] = sk;
    // The slot is filled before readers may count it.
    smp_wmb();
    WRITE_ONCE(g->listener_count, u16(g->listener_count + 1));
    get_incoming_cpu(sk, g);
}

bool detach_listener(sock *sk, reuseport_group *g)
{
    int i = sock_index(sk, g, false);
    if (i < 0)
        return false;
    g->socks[i] = g->socks[g->listener_count - 1];
    WRITE_ONCE(g->listener_count, u16(g->listener_count - 1));
    put_incoming_cpu(sk, g);
    return true;
}

void add_closed(sock *sk, reuseport_group *g)
{
    g->socks[g->capacity - g->closed_count - 1] = sk;
    WRITE_ONCE(g->closed_count, u16(g->closed_count + 1));
    get_incoming_cpu(sk, g);
}

bool detach_closed(sock *sk, reuseport_group *g)
{
    int i = sock_index(sk, g, true);
    if (i < 0)
        return false;
    g->socks[i] = g->socks[g->capacity - g->closed_count];
    WRITE_ONCE(g->closed_count, u16(g->closed_count - 1));
    put_incoming_cpu(sk, g);
    return true;
}

reuseport_group *group_alloc(u32 slots)
{
    auto *g = static_cast<reuseport_group *>(kzalloc(sizeof(reuseport_group) + slots * sizeof(sock *), GFP_ATOMIC));
    if (g)
        g->capacity = u16(slots);
    return g;
}

// A fresh group of the first size with an id of its own, or none (*err set).
reuseport_group *group_new(bool any_address, int *err)
{
    reuseport_group *g = group_alloc(REUSEPORT_INITIAL_SLOTS);
    if (!g) {
        *err = -ENOMEM;
        return nullptr;
    }
    int id = ida_alloc(&reuseport_ida, GFP_ATOMIC);
    if (id < 0) {
        kfree(g);
        *err = id;
        return nullptr;
    }
    g->group_id = u32(id);
    g->any_address = any_address;
    return g;
}

void reuseport_free_rcu(rcu_head *head)
{
    reuseport_group *g = container_of(head, reuseport_group, rcu);
    sk_reuseport_prog_free(g->program);
    ida_free(&reuseport_ida, g->group_id);
    kfree(g);
}

// A group replaced by a larger copy: the copy keeps its program and id.
void reuseport_free_replaced_rcu(rcu_head *head) { kfree(container_of(head, reuseport_group, rcu)); }

reuseport_group *reuseport_grow(reuseport_group *g)
{
    u32 more = u32(g->capacity) * 2;
    if (more > 0xffff) {
        // At the largest size only a closed member can make room.
        if (!g->closed_count)
            return nullptr;
        sock *sk = g->socks[g->capacity - g->closed_count];
        set_group(sk, nullptr);
        detach_closed(sk, g);
        return g;
    }
    reuseport_group *n = group_alloc(more);
    if (!n)
        return nullptr;
    n->listener_count = g->listener_count;
    n->closed_count = g->closed_count;
    n->cpu_bound_count = g->cpu_bound_count;
    n->program = g->program;
    n->group_id = g->group_id;
    n->any_address = g->any_address;
    n->has_connected = g->has_connected;
    n->syn_overflow_stamp = g->syn_overflow_stamp;
    memcpy(n->socks, g->socks, g->listener_count * sizeof(sock *));
    memcpy(n->socks + (n->capacity - n->closed_count), g->socks + (g->capacity - g->closed_count),
           g->closed_count * sizeof(sock *));
    for (u32 i = 0; i < g->capacity; i++)
        set_group(g->socks[i], n);
    call_rcu(&g->rcu, reuseport_free_replaced_rcu);
    return n;
}

// Moves a closed sk from old into g (none: a new group).
int reuseport_resurrect(sock *sk, reuseport_group *old, reuseport_group *g, bool any_address)
{
    if (old == g) {
        detach_closed(sk, old);
        add_listener(sk, old);
        return 0;
    }
    int err = 0;
    if (!g) {
        // A closed sock does not carry its old group's program over.
        g = group_new(any_address, &err);
        if (!g)
            return err;
    } else if (group_full(g)) {
        g = reuseport_grow(g);
        if (!g)
            return -ENOMEM;
    }
    detach_closed(sk, old);
    add_listener(sk, g);
    set_group(sk, g);
    if (!old->listener_count && !old->closed_count)
        call_rcu(&old->rcu, reuseport_free_rcu);
    return 0;
}

sock *select_by_hash(reuseport_group *g, u32 hash, u16 n)
{
    sock *first_valid = nullptr;
    u32 i = u32((u64(hash) * n) >> 32), j = i;
    do {
        sock *sk = g->socks[i];
        if (sk->sk_state != TCP_ESTABLISHED) {
            if (!READ_ONCE(g->cpu_bound_count))
                return sk;
            // One processor: number 0.
            if (READ_ONCE(sk->sk_incoming_cpu) == 0)
                return sk;
            if (!first_valid)
                first_valid = sk;
        }
        if (++i >= n)
            i = 0;
    } while (i != j);
    return first_valid;
}

// A classic filter picks a member by index over the packet past its transport header.
sock *run_classic(reuseport_group *g, u16 n, bpf_prog *prog, skbuff *skb, int hdr_len)
{
    skbuff *nskb = nullptr;
    if (skb_shared(skb)) {
        nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            return nullptr;
        skb = nskb;
    }
    if (!pskb_pull(skb, unsigned(hdr_len))) {
        kfree_skb(nskb);
        return nullptr;
    }
    migrate_disable();
    u32 index = bpf_prog_run(prog, skb);
    migrate_enable();
    skb_push(skb, unsigned(hdr_len));
    if (nskb)
        consume_skb(nskb);
    return index < n ? g->socks[index] : nullptr;
}

// Classic filters pick by index; programs of the reuse-port kind select a member themselves.
bool is_classic(const bpf_prog *prog) { return prog->type == 0; }

// A reuse-port program's selection: a refusal or no selection falls back to the hash.
sock *run_program(reuseport_group *g, sock *sk, bpf_prog *prog, skbuff *skb, u32 hash)
{
    sock *sel = bpf_run_sk_reuseport(g, sk, prog, skb, nullptr, hash);
    return IS_ERR(sel) ? nullptr : sel;
}

} // namespace

reuseport_group *sk_reuseport_group(const sock *sk) { return static_cast<reuseport_group *>(sk->sk_reuseport_cb); }

int reuseport_alloc(sock *sk, bool any_address)
{
    int ret = 0;
    spin_lock_bh(&reuseport_lock);
    reuseport_group *g = sk_reuseport_group(sk);
    if (g) {
        // The option path and the bind path may both get here first.
        if (g->closed_count)
            ret = reuseport_resurrect(sk, g, nullptr, any_address);
        else if (any_address)
            g->any_address = 1;
    } else if ((g = group_new(any_address, &ret))) {
        g->socks[0] = sk;
        g->listener_count = 1;
        get_incoming_cpu(sk, g);
        set_group(sk, g);
    }
    spin_unlock_bh(&reuseport_lock);
    return ret;
}

int reuseport_add_sock(sock *sk, sock *sk2, bool any_address)
{
    if (!sk_reuseport_group(sk2)) {
        int err = reuseport_alloc(sk2, any_address);
        if (err)
            return err;
    }
    spin_lock_bh(&reuseport_lock);
    reuseport_group *g = sk_reuseport_group(sk2), *old = sk_reuseport_group(sk);
    if (old && old->closed_count) {
        int ret = reuseport_resurrect(sk, old, g, g->any_address);
        spin_unlock_bh(&reuseport_lock);
        return ret;
    }
    if (old && old->listener_count != 1) {
        spin_unlock_bh(&reuseport_lock);
        return -EBUSY;
    }
    if (group_full(g)) {
        g = reuseport_grow(g);
        if (!g) {
            spin_unlock_bh(&reuseport_lock);
            return -ENOMEM;
        }
    }
    add_listener(sk, g);
    set_group(sk, g);
    spin_unlock_bh(&reuseport_lock);
    if (old)
        call_rcu(&old->rcu, reuseport_free_rcu);
    return 0;
}

void reuseport_detach_sock(sock *sk)
{
    spin_lock_bh(&reuseport_lock);
    reuseport_group *g = sk_reuseport_group(sk);
    if (g) {
        set_group(sk, nullptr);
        if (!detach_closed(sk, g))
            detach_listener(sk, g);
        if (!g->listener_count && !g->closed_count)
            call_rcu(&g->rcu, reuseport_free_rcu);
    }
    spin_unlock_bh(&reuseport_lock);
}

void reuseport_stop_listen_sock(sock *sk)
{
    if (sk_is_tcp(sk)) {
        spin_lock_bh(&reuseport_lock);
        reuseport_group *g = sk_reuseport_group(sk);
        // No request-migration setting exists without TCP's settings; a program of the
        // select-or-migrate kind asks for it.
        bpf_prog *prog = g ? g->program : nullptr;
        if (prog && prog->expected_attach_type == BPF_SK_REUSEPORT_SELECT_OR_MIGRATE) {
            detach_listener(sk, g);
            add_closed(sk, g);
            spin_unlock_bh(&reuseport_lock);
            return;
        }
        spin_unlock_bh(&reuseport_lock);
    }
    reuseport_detach_sock(sk);
}

sock *reuseport_select_sock(sock *sk, u32 hash, skbuff *skb, int hdr_len)
{
    sock *sk2 = nullptr;
    rcu_read_lock();
    reuseport_group *g = static_cast<reuseport_group *>(rcu_dereference(sk->sk_reuseport_cb));
    if (g) {
        bpf_prog *prog = READ_ONCE(g->program);
        u16 n = READ_ONCE(g->listener_count);
        if (n) {
            // The count is read before the slots it covers.
            smp_rmb();
            if (prog && skb)
                sk2 = is_classic(prog) ? run_classic(g, n, prog, skb, hdr_len) : run_program(g, sk, prog, skb, hash);
            if (!sk2)
                sk2 = select_by_hash(g, hash, n);
        }
    }
    rcu_read_unlock();
    return sk2;
}

sock *reuseport_migrate_sock(sock *sk, sock *migrating_sk, skbuff *)
{
    sock *nsk = nullptr;
    rcu_read_lock();
    reuseport_group *g = static_cast<reuseport_group *>(rcu_dereference(sk->sk_reuseport_cb));
    if (g) {
        u16 n = READ_ONCE(g->listener_count);
        bpf_prog *prog = READ_ONCE(g->program);
        // Migration is asked for only by a select-or-migrate program (there is no TCP
        // setting); such a program runs in the program layer, so the hash picks.
        if (n && prog && prog->expected_attach_type == BPF_SK_REUSEPORT_SELECT_OR_MIGRATE) {
            smp_rmb();
            nsk = select_by_hash(g, migrating_sk->__sk_common.skc_hash, n);
            if (nsk && !refcount_inc_not_zero(&nsk->sk_refcnt))
                nsk = nullptr;
        }
    }
    rcu_read_unlock();
    return nsk;
}

int reuseport_attach_prog(sock *sk, bpf_prog *prog)
{
    if (sk_unhashed(sk) && sk->sk_reuseport) {
        int err = reuseport_alloc(sk, false);
        if (err)
            return err;
    } else if (!sk_reuseport_group(sk)) {
        return -EINVAL;
    }
    spin_lock_bh(&reuseport_lock);
    reuseport_group *g = sk_reuseport_group(sk);
    bpf_prog *old = g->program;
    rcu_assign_pointer(g->program, prog);
    spin_unlock_bh(&reuseport_lock);
    sk_reuseport_prog_free(old);
    return 0;
}

int reuseport_detach_prog(sock *sk)
{
    if (!sk_reuseport_group(sk))
        return sk->sk_reuseport ? -ENOENT : -EINVAL;
    bpf_prog *old = nullptr;
    spin_lock_bh(&reuseport_lock);
    reuseport_group *g = sk_reuseport_group(sk);
    // An unhashed sock of a group with closed members has stopped listening: the group's
    // program belongs to the others.
    if (!(sk_unhashed(sk) && g->closed_count)) {
        old = g->program;
        rcu_assign_pointer(g->program, static_cast<bpf_prog *>(nullptr));
    }
    spin_unlock_bh(&reuseport_lock);
    if (!old)
        return -ENOENT;
    sk_reuseport_prog_free(old);
    return 0;
}

void reuseport_has_conns_set(sock *sk)
{
    spin_lock_bh(&reuseport_lock);
    reuseport_group *g = sk_reuseport_group(sk);
    if (g)
        g->has_connected = 1;
    spin_unlock_bh(&reuseport_lock);
}

void reuseport_update_incoming_cpu(sock *sk, int cpu)
{
    if (!sk_reuseport_group(sk)) {
        WRITE_ONCE(sk->sk_incoming_cpu, cpu);
        return;
    }
    spin_lock_bh(&reuseport_lock);
    reuseport_group *g = sk_reuseport_group(sk);
    if (g) {
        int old = READ_ONCE(sk->sk_incoming_cpu);
        if (old < 0 && cpu >= 0)
            WRITE_ONCE(g->cpu_bound_count, u16(g->cpu_bound_count + 1));
        else if (old >= 0 && cpu < 0)
            WRITE_ONCE(g->cpu_bound_count, u16(g->cpu_bound_count - 1));
    }
    WRITE_ONCE(sk->sk_incoming_cpu, cpu);
    spin_unlock_bh(&reuseport_lock);
}

} // namespace vorel
