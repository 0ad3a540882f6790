// Packet fanout groups: sockets bound alike share one receive hook that spreads frames over
// them by flow hash, in turn, by processor, by room, at random, by queue or by a program, with
// rollover to a member that has room.  Groups are found by (namespace, id); a group lives while
// a member references it.
#include "internal.h"

#include <vorel/filter.h>
#include <vorel/flow_dissector.h>
#include <vorel/inet_frag.h>
#include <vorel/random.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/string.h>

namespace vorel {

// Serialises fanout_add and fanout_release, and with them the group list, the next-id cursor and
// the changes to sk_ref. fanout_add takes it before the socket's bind_lock, so other code needing
// both must keep that order.
constinit DEFINE_MUTEX(fanout_mutex);

namespace {

constinit LIST_HEAD(fanout_list);
constinit u16 fanout_next_id = 0;

unsigned int fanout_demux_hash(packet_fanout *, skbuff *skb, unsigned int num)
{
    // Scaling maps a 32-bit hash onto 0 to num - 1 without a division: hash 0x80000000 with num 4
    // gives slot 2, and 0xffffffff gives 3. Equal hashes keep their slot while num stays the same.
    return unsigned((u64(__skb_get_hash_symmetric_net(dev_net(skb->dev), skb)) * num) >> 32);
}

unsigned int fanout_demux_lb(packet_fanout *f, skbuff *, unsigned int num)
{
    // The unsigned cast keeps the remainder in range once the counter passes the largest int. The
    // counter is raised before use, so a new group of 3 serves slots 1, 2, 0, 1.
    unsigned int val = unsigned(atomic_inc_return(&f->rr_cur));
    return val % num;
}

unsigned int fanout_demux_cpu(packet_fanout *, skbuff *, unsigned int num) { return smp_processor_id() % num; }

unsigned int fanout_demux_rnd(packet_fanout *, skbuff *, unsigned int num) { return get_random_u32_below(num); }

unsigned int fanout_demux_qm(packet_fanout *, skbuff *skb, unsigned int num)
{
    // A received packet records its queue plus one.
    unsigned int q = skb->queue_index ? skb->queue_index - 1u : 0u;
    // For example, queue_index 6 means queue 5, which with num 4 is slot 1. A frame with no
    // recorded queue goes to slot 0.
    return q % num;
}

unsigned int fanout_demux_bpf(packet_fanout *f, skbuff *skb, unsigned int num)
{
    unsigned int ret = 0;
    // The read section must span the whole run, since __fanout_set_data_bpf destroys a replaced
    // program after synchronize_net. With no program attached, slot 0 gets the frame.
    rcu_read_lock();
    bpf_prog *prog = rcu_dereference(f->bpf_prog);
    if (prog) {
        char save[sizeof(skb->cb)];
        // The program starts with a zeroed control block; the saved copy goes back afterwards, so
        // the frame's other users find the block unchanged.
        memcpy(save, skb->cb, sizeof(save));
        memset(skb->cb, 0, sizeof(skb->cb));
        ret = bpf_prog_run(prog, skb) % num;
        memcpy(skb->cb, save, sizeof(save));
    }
    rcu_read_unlock();
    return ret;
}

// A group keeps just the high byte of the option's 16-bit word, so the constant is shifted before
// the test: 0x1000 is looked up as 0x10.
bool fanout_has_flag(const packet_fanout *f, u16 flag) { return (f->flags & (flag >> 8)) != 0; }

// Huge: more than half of the recent flows seen by this socket's rollover were this one.
bool fanout_flow_is_huge(packet_sock *po, skbuff *skb)
{
    // The count is taken before this frame's hash is stored, and the store replaces a random
    // entry, so the history is a sample and not a strict window. With 16 entries, 9 matches make a
    // flow huge and 8 do not.
    u32 rxhash = skb_get_hash(skb);
    int count = 0;
    for (unsigned int i = 0; i < ROLLOVER_HLEN; i++) {
        if (READ_ONCE(po->rollover->history[i]) == rxhash)
            count++;
    }
    unsigned int victim = get_random_u32_below(ROLLOVER_HLEN);
    // Avoid dirtying the cache line if possible.
    if (READ_ONCE(po->rollover->history[victim]) != rxhash)
        WRITE_ONCE(po->rollover->history[victim], rxhash);
    return count > int(ROLLOVER_HLEN >> 1);
}

} // namespace

unsigned int fanout_demux_rollover(packet_fanout *f, skbuff *skb, unsigned int idx, bool try_self, unsigned int num)
{
    // This member's rollover record supplies the starting slot and the counters, so it must exist.
    // fanout_add sees to that: it allocates a record for the rollover type or flag, and refuses a
    // joiner whose type or flags differ from the group's.
    packet_sock *po = pkt_sk(f->arr[idx]);
    // Only a member that was tried first is skipped by the search.
    packet_sock *po_skip = try_self ? po : nullptr;
    int room = ROOM_NONE;
    if (try_self) {
        room = packet_rcv_has_room(po, skb);
        if (room == ROOM_NORMAL || (room == ROOM_LOW && !fanout_flow_is_huge(po, skb)))
            return idx;
    }
    packet_sock *po_next;
    // The remembered slot may lie past the end after members have left: with 5 remembered and num
    // 3, the search starts at 2. It then goes round once and stops when it is back at its start.
    int i = READ_ONCE(po->rollover->sock);
    int j;
    if (i > int(num) - 1)
        i = int(num) - 1;
    j = i;
    do {
        po_next = pkt_sk(f->arr[i]);
        // The pressure flag is tested first, which spares the room calculation for members already
        // found short.
        if (po_next != po_skip && !packet_sock_flag(po_next, PACKET_SOCK_PRESSURE) &&
            packet_rcv_has_room(po_next, skb) == ROOM_NORMAL) {
            if (i != j)
                WRITE_ONCE(po->rollover->sock, i);
            atomic_long_inc(&po->rollover->num);
            if (room == ROOM_LOW)
                atomic_long_inc(&po->rollover->num_huge);
            return unsigned(i);
        }
        if (++i == int(num))
            i = 0;
    } while (i != j);
    // With no member found, the first choice comes back, and that member's own hook decides what
    // becomes of the frame.
    atomic_long_inc(&po->rollover->num_failed);
    return idx;
}

int packet_rcv_fanout(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
    auto *f = static_cast<packet_fanout *>(pt->owner_data);
    // One snapshot of the count serves the whole call, so the slot is computed against a single
    // num even if members join or leave meanwhile. Zero must stop here, because demuxers divide by
    // it.
    unsigned int num = READ_ONCE(f->num_members);
    if (dev_net(dev) != f->net || !num) {
        kfree_skb(skb);
        return 0;
    }
    // With the defragment flag, IPv4 fragments are held until their datagram is whole, so that
    // every member sees complete datagrams.
    if (fanout_has_flag(f, PACKET_FANOUT_FLAG_DEFRAG)) {
        skb = ip_check_defrag(dev_net(dev), skb, IP_DEFRAG_AF_PACKET);
        if (!skb)
            return 0;
    }
    unsigned int idx;
    switch (f->type) {
    case PACKET_FANOUT_HASH:
    default:
        idx = fanout_demux_hash(f, skb, num);
        break;
    case PACKET_FANOUT_LB:
        idx = fanout_demux_lb(f, skb, num);
        break;
    case PACKET_FANOUT_CPU:
        idx = fanout_demux_cpu(f, skb, num);
        break;
    case PACKET_FANOUT_RND:
        idx = fanout_demux_rnd(f, skb, num);
        break;
    case PACKET_FANOUT_QM:
        idx = fanout_demux_qm(f, skb, num);
        break;
    case PACKET_FANOUT_ROLLOVER:
        // Slot 0 merely lends its rollover record here: try_self is false, so it competes in the
        // search like the other members.
        idx = fanout_demux_rollover(f, skb, 0, false, num);
        break;
    case PACKET_FANOUT_CBPF:
    case PACKET_FANOUT_EBPF:
        idx = fanout_demux_bpf(f, skb, num);
        break;
    }
    if (fanout_has_flag(f, PACKET_FANOUT_FLAG_ROLLOVER))
        idx = fanout_demux_rollover(f, skb, idx, true, num);
    packet_sock *po = pkt_sk(READ_ONCE(f->arr[idx]));
    // The member's own hook is passed along, so its receive function finds the socket in
    // owner_data as if the device had called it directly.
    return po->prot_hook.rcv(skb, dev, &po->prot_hook, orig_dev);
}

void __fanout_link(sock *sk, packet_sock *po)
{
    packet_fanout *f = po->fanout;
    spin_lock(&f->lock);
    // The slot is filled before the count grows, with a write barrier between, so a receiver must
    // not see the new count ahead of the socket. The first member also registers the group's hook.
    f->arr[f->num_members] = sk;
    smp_wmb();
    f->num_members++;
    if (f->num_members == 1)
        dev_add_pack(&f->prot_hook);
    spin_unlock(&f->lock);
}

void __fanout_unlink(sock *sk, packet_sock *po)
{
    packet_fanout *f = po->fanout;
    spin_lock(&f->lock);
    unsigned int i;
    for (i = 0; i < f->num_members; i++) {
        if (f->arr[i] == sk)
            break;
    }
    BUG_ON(i >= f->num_members);
    // The last member fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
    // The old last slot is not cleared, so a receiver still using the earlier count reads a socket
    // pointer there.
    f->arr[i] = f->arr[f->num_members - 1];
    f->num_members--;
    if (f->num_members == 0)
        __dev_remove_pack(&f->prot_hook);
    spin_unlock(&f->lock);
}

bool match_fanout_group(packet_type *ptype, sock *sk)
{
    if (sk->sk_family != PF_PACKET)
        return false;
    return ptype->owner_data == pkt_sk(sk)->fanout;
}

namespace {

void fanout_init_data(packet_fanout *f)
{
    switch (f->type) {
    case PACKET_FANOUT_LB:
        atomic_set(&f->rr_cur, 0);
        break;
    case PACKET_FANOUT_CBPF:
    case PACKET_FANOUT_EBPF:
        f->bpf_prog = nullptr;
        break;
    default:
        break;
    }
}

void __fanout_set_data_bpf(packet_fanout *f, bpf_prog *nw)
{
    // The pointer is swapped under the lock; the wait and the destruction come after it.
    // synchronize_net lets receivers inside fanout_demux_bpf finish with the old program. A null
    // nw detaches the program, as fanout_release_data does.
    spin_lock(&f->lock);
    bpf_prog *old = f->bpf_prog;
    rcu_assign_pointer(f->bpf_prog, nw);
    spin_unlock(&f->lock);
    if (old) {
        synchronize_net();
        bpf_prog_destroy(old);
    }
}

int fanout_set_data_cbpf(packet_sock *po, sockptr_t data, unsigned int len)
{
    if (sock_flag(&po->sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    classic_program fprog;
    int ret = copy_bpf_fprog_from_user(&fprog, data, int(len));
    if (ret)
        return ret;
    bpf_prog *nw;
    ret = bpf_prog_create_from_user(&nw, &fprog, nullptr, false);
    if (ret)
        return ret;
    __fanout_set_data_bpf(po->fanout, nw);
    return 0;
}

int fanout_set_data_ebpf(packet_sock *po, sockptr_t data, unsigned int len)
{
    if (sock_flag(&po->sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    if (len != sizeof(u32))
        return -EINVAL;
    u32 fd;
    if (copy_from_sockptr(&fd, data, len))
        return -EFAULT;
    // Extended programs cannot be loaded on this system.
    return -EOPNOTSUPP;
}

bool __fanout_id_is_free(sock *sk, u16 candidate_id)
{
    for (packet_fanout *f : list_entries(&fanout_list, &packet_fanout::list))
        if (f->id == candidate_id && f->net == sock_net(sk))
            return false;
    return true;
}

bool fanout_find_new_id(sock *sk, u16 *new_id)
{
    // The search starts after the last id handed out, wraps from 65535 to 0 and gives up after a
    // full circle. An id in use in another namespace counts as free. The caller must hold
    // fanout_mutex.
    u16 id = fanout_next_id;
    do {
        if (__fanout_id_is_free(sk, id)) {
            *new_id = id;
            fanout_next_id = u16(id + 1);
            return true;
        }
        id++;
    } while (id != fanout_next_id);
    return false;
}

} // namespace

int fanout_set_data(packet_sock *po, sockptr_t data, unsigned int len)
{
    switch (po->fanout->type) {
    case PACKET_FANOUT_CBPF:
        return fanout_set_data_cbpf(po, data, len);
    case PACKET_FANOUT_EBPF:
        return fanout_set_data_ebpf(po, data, len);
    default:
        return -EINVAL;
    }
}

void fanout_release_data(packet_fanout *f)
{
    switch (f->type) {
    case PACKET_FANOUT_CBPF:
    case PACKET_FANOUT_EBPF:
        __fanout_set_data_bpf(f, nullptr);
        break;
    default:
        break;
    }
}

int fanout_add(sock *sk, u16 id, u16 type_flags, u32 max_members)
{
    packet_rollover *rollover = nullptr;
    packet_sock *po = pkt_sk(sk);
    // The low byte is the type and the high byte the flags: 0x1001 splits into type 1 and flags
    // 0x10.
    u16 type = type_flags & 0xff;
    u16 flags = type_flags >> 8 & 0xff;
    packet_fanout *match = nullptr;
    int err;

    switch (type) {
    case PACKET_FANOUT_ROLLOVER:
        if (type_flags & PACKET_FANOUT_FLAG_ROLLOVER)
            return -EINVAL;
        break;
    case PACKET_FANOUT_HASH:
    case PACKET_FANOUT_LB:
    case PACKET_FANOUT_CPU:
    case PACKET_FANOUT_RND:
    case PACKET_FANOUT_QM:
    case PACKET_FANOUT_CBPF:
    case PACKET_FANOUT_EBPF:
        break;
    default:
        return -EINVAL;
    }

    mutex_lock(&fanout_mutex);
    err = -EALREADY;
    if (po->fanout)
        goto out;
    if (type == PACKET_FANOUT_ROLLOVER || (type_flags & PACKET_FANOUT_FLAG_ROLLOVER)) {
        err = -ENOMEM;
        // Allocated before bind_lock is taken, because GFP_KERNEL may sleep and that lock is a
        // spinlock. Until the socket takes it over, the exit path frees it.
        rollover = static_cast<packet_rollover *>(kzalloc(sizeof(*rollover), GFP_KERNEL));
        if (!rollover)
            goto out;
    }
    if (type_flags & PACKET_FANOUT_FLAG_UNIQUEID) {
        err = -EINVAL;
        if (id != 0)
            goto out;
        err = -ENOMEM;
        if (!fanout_find_new_id(sk, &id))
            goto out;
        // The flag is not stored in the group.
        flags &= u16(~(PACKET_FANOUT_FLAG_UNIQUEID >> 8));
    }
    for (packet_fanout *g : list_entries(&fanout_list, &packet_fanout::list)) {
        if (g->id == id && g->net == sock_net(sk)) {
            match = g;
            break;
        }
    }
    err = -EINVAL;
    if (match) {
        // A joiner must repeat the group's flags. A max_members of 0 accepts whatever limit the
        // group has.
        if (match->flags != flags)
            goto out;
        if (max_members && max_members != match->max_num_members)
            goto out;
    } else {
        if (max_members > PACKET_FANOUT_MAX)
            goto out;
        if (!max_members)
            max_members = PACKET_FANOUT_DEF_MAX;
        err = -ENOMEM;
        // The member array is part of the group's allocation and is sized once, so max_members
        // stays the limit for the group's life.
        match = static_cast<packet_fanout *>(kzalloc(sizeof(packet_fanout) + max_members * sizeof(sock *),
                                                     GFP_KERNEL | __GFP_NOWARN));
        if (!match)
            goto out;
        match->net = sock_net(sk);
        match->id = id;
        match->type = u8(type);
        match->flags = u8(flags);
        INIT_LIST_HEAD(&match->list);
        spin_lock_init(&match->lock);
        refcount_set(&match->sk_ref, 0);
        fanout_init_data(match);
        match->prot_hook.type = po->prot_hook.type;
        match->prot_hook.dev = po->prot_hook.dev;
        match->prot_hook.rcv = packet_rcv_fanout;
        match->prot_hook.owner_data = match;
        match->prot_hook.owner_net = sock_net(sk);
        match->prot_hook.same_owner = match_fanout_group;
        match->prot_hook.skip_outgoing = (type_flags & PACKET_FANOUT_FLAG_IGNORE_OUTGOING) ? 1 : 0;
        INIT_LIST_HEAD(&match->prot_hook.link);
        match->max_num_members = max_members;
        list_add(&match->list, &fanout_list);
    }
    err = -EINVAL;
    spin_lock(&po->bind_lock);
    // The socket must be bound, and to the same protocol and device as the group, since the
    // group's single hook receives for all of its members.
    if (po->num && match->type == type && match->prot_hook.type == po->prot_hook.type &&
        match->prot_hook.dev == po->prot_hook.dev) {
        err = -ENOSPC;
        if (refcount_read(&match->sk_ref) < match->max_num_members) {
            // A running socket is reached through the group from now on.
            if (packet_sock_flag(po, PACKET_SOCK_RUNNING))
                __dev_remove_pack(&po->prot_hook);
            WRITE_ONCE(po->fanout, match);
            po->rollover = rollover;
            // Ownership has moved to the socket; clearing the local pointer keeps the kfree below
            // from releasing the record.
            rollover = nullptr;
            refcount_set(&match->sk_ref, refcount_read(&match->sk_ref) + 1);
            if (packet_sock_flag(po, PACKET_SOCK_RUNNING))
                __fanout_link(sk, po);
            err = 0;
        }
    }
    spin_unlock(&po->bind_lock);
    // A count of 0 here means the group was created by this call and nobody joined, as
    // fanout_release unlists a group when its count reaches 0.
    if (err && !refcount_read(&match->sk_ref)) {
        list_del(&match->list);
        kfree(match);
    }
out:
    kfree(rollover);
    mutex_unlock(&fanout_mutex);
    return err;
}

packet_fanout *fanout_release(sock *sk)
{
    packet_sock *po = pkt_sk(sk);
    mutex_lock(&fanout_mutex);
    packet_fanout *f = po->fanout;
    if (f) {
        // The last member gets the unlisted group back and must dispose of it; earlier leavers get
        // null. Once unlisted, the group can no longer be found by fanout_add.
        po->fanout = nullptr;
        unsigned int left = refcount_read(&f->sk_ref) - 1;
        refcount_set(&f->sk_ref, left);
        if (left == 0)
            list_del(&f->list);
        else
            f = nullptr;
    }
    mutex_unlock(&fanout_mutex);
    return f;
}

} // namespace vorel
