// The unreachability-detection state machine of one neighbour entry: its timer, the start of
// resolution when a packet must go out (with the byte-limited queue of waiting packets), the
// updates protocols and administrators apply, and the output functions that build the link
// header and hand the packet to the device layer.
//
// The entry lock guards state, address, queue and timer; it is dropped around every callback
// that may come back into the neighbour code (solicit, error report, sending the queue), and
// the loops look at the state again after relocking.  An armed timer owns one reference.
#define pr_fmt(fmt) "neighbour: " fmt

#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/dump_stack.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/neighbour.h>
#include <vorel/netdevice.h>
#include <vorel/netevent.h>
#include <vorel/netlink.h>
#include <vorel/printk.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>
#include <uapi/vorel/rtnetlink.h>

namespace vorel {

namespace {

inline unsigned long neigh_retrans(const neighbour *n)
{
    return max(unsigned(neigh_var(n->parms, NEIGH_VAR_RETRANS_TIME)), unsigned(HZ / 100));
}

inline void neigh_notify_change(neighbour *n, u32 pid) { __neigh_notify(n, RTM_NEWNEIGH, 0, pid); }

// The link header built in front of the network header (the address read consistently).
int neigh_fill_header(neighbour *n, skbuff *skb, const void *daddr_override)
{
    net_device *dev = n ? n->dev : skb->dev;
    int err;
    unsigned int seq;
    do {
        if (int off = skb_network_offset(skb); off > 0)
            skb_pull(skb, unsigned(off));
        else if (off < 0)
            skb_push(skb, unsigned(-off));
        seq = n ? read_seqbegin(&n->ha_lock) : 0;
        const void *daddr = n ? static_cast<const void *>(n->ha) : daddr_override;
        err = dev_hard_header(skb, dev, be16_to_cpu(skb->protocol), daddr, nullptr, skb->len);
    } while (n && read_seqretry(&n->ha_lock, seq));
    return err;
}

} // namespace

int neigh_max_probes(const neighbour *n)
{
    const neigh_parms *p = n->parms;
    return neigh_var(p, NEIGH_VAR_UCAST_PROBES) + neigh_var(p, NEIGH_VAR_APP_PROBES) +
           (n->nud_state & NUD_PROBE ? neigh_var(p, NEIGH_VAR_MCAST_REPROBES) : neigh_var(p, NEIGH_VAR_MCAST_PROBES));
}

// ---- the timer -----------------------------------------------------------------------------

void neigh_add_timer(neighbour *n, unsigned long when)
{
    neigh_hold(n);
    // Keep the times within the range the comparisons can tell apart.
    unsigned long mint = jiffies - (0x7fffffffUL - 86400UL * HZ);
    if (time_before(n->confirmed, mint) || time_after(n->confirmed, jiffies))
        n->confirmed = mint;
    if (time_before(n->used, n->confirmed))
        n->used = n->confirmed;
    if (mod_timer(&n->timer, when)) {
        printk(KERN_DEFAULT "NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
        dump_stack();
        // The timer already held a reference.
        refcount_dec(&n->refcnt);
    }
}

int neigh_del_timer(neighbour *n)
{
    if ((n->nud_state & NUD_IN_TIMER) && timer_delete(&n->timer)) {
        neigh_release(n);
        return 1;
    }
    return 0;
}

void neigh_probe(neighbour *n)
{
    skbuff *skb = skb_peek_tail(&n->arp_queue);
    if (skb)
        skb = skb_clone(skb, GFP_ATOMIC);
    spin_unlock(&n->lock);
    if (n->ops->solicit)
        n->ops->solicit(n, skb);
    atomic_inc(&n->probes);
    consume_skb(skb);
}

void neigh_invalidate(neighbour *n)
{
    NEIGH_CACHE_STAT_INC(n->tbl, res_failed);
    n->updated = jiffies;
    skbuff *skb;
    while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
        spin_unlock(&n->lock);
        if (n->ops->error_report)
            n->ops->error_report(n, skb);
        else
            kfree_skb(skb);
        spin_lock(&n->lock);
    }
    skb_queue_purge(&n->arp_queue);
    n->arp_queue_len_bytes = 0;
}

void neigh_timer_handler(timer_list *t)
{
    neighbour *n = container_of(t, neighbour, timer);
    unsigned long now, next;
    bool notify = false;

    spin_lock(&n->lock);
    u8 state = n->nud_state;
    now = jiffies;
    next = now + HZ;

    if (!(state & NUD_IN_TIMER))
        goto out;

    if (state & NUD_REACHABLE) {
        if (!time_after(now, n->confirmed + n->parms->reachable_time)) {
            next = n->confirmed + n->parms->reachable_time;
        } else if (!time_after(now, n->used + neigh_var(n->parms, NEIGH_VAR_DELAY_PROBE_TIME))) {
            WRITE_ONCE(n->nud_state, NUD_DELAY);
            n->updated = jiffies;
            WRITE_ONCE(n->output, n->ops->output);
            next = now + neigh_var(n->parms, NEIGH_VAR_DELAY_PROBE_TIME);
        } else {
            WRITE_ONCE(n->nud_state, NUD_STALE);
            n->updated = jiffies;
            WRITE_ONCE(n->output, n->ops->output);
            notify = true;
        }
    } else if (state & NUD_DELAY) {
        if (!time_after(now, n->confirmed + neigh_var(n->parms, NEIGH_VAR_DELAY_PROBE_TIME))) {
            WRITE_ONCE(n->nud_state, NUD_REACHABLE);
            n->updated = jiffies;
            WRITE_ONCE(n->output, n->ops->connected_output);
            notify = true;
            next = n->confirmed + n->parms->reachable_time;
        } else {
            WRITE_ONCE(n->nud_state, NUD_PROBE);
            n->updated = jiffies;
            atomic_set(&n->probes, 0);
            notify = true;
            next = now + neigh_retrans(n);
        }
    } else {
        // Incomplete or probe.
        next = now + neigh_retrans(n);
    }

    if ((n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probes) >= neigh_max_probes(n)) {
        if (n->nud_state == NUD_PROBE && (n->flags & NTF_EXT_VALIDATED)) {
            WRITE_ONCE(n->nud_state, NUD_STALE);
            n->updated = jiffies;
        } else {
            WRITE_ONCE(n->nud_state, NUD_FAILED);
            neigh_invalidate(n);
        }
        neigh_notify_change(n, 0);
        spin_unlock(&n->lock);
        call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
        neigh_release(n);
        return;
    }

    if (notify)
        neigh_notify_change(n, 0);

    if (n->nud_state & NUD_IN_TIMER) {
        if (time_before(next, jiffies + HZ / 100))
            next = jiffies + HZ / 100;
        if (!mod_timer(&n->timer, next))
            neigh_hold(n);
    }
    if (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
        neigh_probe(n);
    } else {
out:
        spin_unlock(&n->lock);
    }
    if (notify)
        call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
    neigh_release(n);
}

// ---- starting resolution ---------------------------------------------------------------------

int __neigh_event_send(neighbour *n, skbuff *skb, bool immediate_ok)
{
    int rc;
    bool immediate_probe = false;

    spin_lock_bh(&n->lock);
    rc = 0;
    if (n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
        goto out_unlock_bh;
    if (n->dead)
        goto out_dead;

    if (!(n->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        if (neigh_var(n->parms, NEIGH_VAR_MCAST_PROBES) + neigh_var(n->parms, NEIGH_VAR_APP_PROBES)) {
            atomic_set(&n->probes, neigh_var(n->parms, NEIGH_VAR_UCAST_PROBES));
            neigh_del_timer(n);
            WRITE_ONCE(n->nud_state, NUD_INCOMPLETE);
            n->updated = jiffies;
            unsigned long next;
            if (!immediate_ok) {
                next = jiffies + 1;
            } else {
                immediate_probe = true;
                next = jiffies + neigh_retrans(n);
            }
            neigh_add_timer(n, next);
        } else {
            WRITE_ONCE(n->nud_state, NUD_FAILED);
            n->updated = jiffies;
            spin_unlock_bh(&n->lock);
            kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
            return 1;
        }
    } else if (n->nud_state & NUD_STALE) {
        neigh_del_timer(n);
        WRITE_ONCE(n->nud_state, NUD_DELAY);
        n->updated = jiffies;
        neigh_add_timer(n, jiffies + neigh_var(n->parms, NEIGH_VAR_DELAY_PROBE_TIME));
    }

    if (n->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            while (n->arp_queue_len_bytes + skb->truesize > unsigned(neigh_var(n->parms, NEIGH_VAR_QUEUE_LEN_BYTES))) {
                skbuff *buff = __skb_dequeue(&n->arp_queue);
                if (!buff)
                    break;
                n->arp_queue_len_bytes -= buff->truesize;
                kfree_skb_reason(buff, SKB_DROP_REASON_NEIGH_QUEUEFULL);
                NEIGH_CACHE_STAT_INC(n->tbl, unres_discards);
            }
            skb_dst_force(skb);
            __skb_queue_tail(&n->arp_queue, skb);
            n->arp_queue_len_bytes += skb->truesize;
        }
        rc = 1;
    }
out_unlock_bh:
    if (immediate_probe) {
        neigh_probe(n); // unlocks
        local_bh_enable();
    } else {
        spin_unlock_bh(&n->lock);
    }
    return rc;

out_dead:
    if (n->nud_state & NUD_STALE)
        goto out_unlock_bh;
    spin_unlock_bh(&n->lock);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_DEAD);
    return 1;
}

int neigh_event_send(neighbour *n, skbuff *skb)
{
    unsigned long now = jiffies;
    if (READ_ONCE(n->used) != now)
        WRITE_ONCE(n->used, now);
    if (!(READ_ONCE(n->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
        return __neigh_event_send(n, skb, true);
    return 0;
}

// ---- output --------------------------------------------------------------------------------------

int neigh_resolve_output(neighbour *n, skbuff *skb)
{
    if (neigh_event_send(n, skb))
        return 0;
    net_device *dev = n->dev;
    if (dev->header_ops && dev->header_ops->cache && !READ_ONCE(n->hh.hh_len)) {
        spin_lock_bh(&n->lock);
        if (!n->hh.hh_len)
            dev->header_ops->cache(n, &n->hh, n->tbl->protocol);
        spin_unlock_bh(&n->lock);
    }
    if (neigh_fill_header(n, skb, nullptr) < 0) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_HH_FILLFAIL);
        return -EINVAL;
    }
    return __dev_queue_xmit(skb, nullptr);
}

int neigh_connected_output(neighbour *n, skbuff *skb)
{
    if (neigh_fill_header(n, skb, nullptr) < 0) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_HH_FILLFAIL);
        return -EINVAL;
    }
    return __dev_queue_xmit(skb, nullptr);
}

int neigh_direct_output(neighbour *, skbuff *skb) { return __dev_queue_xmit(skb, nullptr); }

int neigh_hh_output(const hh_cache *hh, skbuff *skb)
{
    unsigned int hh_alen = 0, hh_len, seq;
    do {
        seq = read_seqbegin(&hh->hh_lock);
        hh_len = READ_ONCE(hh->hh_len);
        if (hh_len <= HH_DATA_MOD) {
            hh_alen = HH_DATA_MOD;
            if (skb_headroom(skb) >= hh_alen)
                memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
        } else {
            hh_alen = (hh_len + HH_DATA_MOD - 1) / HH_DATA_MOD * HH_DATA_MOD;
            if (skb_headroom(skb) >= hh_alen)
                memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
        }
    } while (read_seqretry(&hh->hh_lock, seq));

    if (skb_headroom(skb) < hh_alen) {
        WARN_ONCE(true, "neigh_hh_output: %u bytes of headroom, %u needed\n", skb_headroom(skb), hh_alen);
        kfree_skb(skb);
        return NET_XMIT_DROP;
    }
    skb_push(skb, hh_len);
    return __dev_queue_xmit(skb, nullptr);
}

int neigh_output(neighbour *n, skbuff *skb, bool skip_cache)
{
    const hh_cache *hh = &n->hh;
    if (!skip_cache && (READ_ONCE(n->nud_state) & NUD_CONNECTED) && READ_ONCE(hh->hh_len))
        return neigh_hh_output(hh, skb);
    return READ_ONCE(n->output)(n, skb);
}

static u32 neigh_xmit_arp_key(const void *addr, const net_device *dev)
{
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
        return 0;
    u32 key;
    memcpy(&key, addr, sizeof(key));
    return key;
}

int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb)
{
    int err = -EAFNOSUPPORT;
    if (index < NEIGH_NR_TABLES) {
        rcu_read_lock();
        neigh_table *tbl = rcu_dereference(neigh_tables[index]);
        if (!tbl) {
            rcu_read_unlock();
            goto out_kfree_skb;
        }
        neighbour *n;
        u32 arp_key = 0;
        const void *key = addr;
        if (index == NEIGH_ARP_TABLE) {
            arp_key = neigh_xmit_arp_key(addr, dev);
            key = &arp_key;
        }
        n = __neigh_lookup_noref(tbl, key, dev);
        if (!n)
            n = __neigh_create(tbl, key, dev, false);
        if (IS_ERR(n)) {
            err = int(PTR_ERR(n));
            rcu_read_unlock();
            goto out_kfree_skb;
        }
        err = READ_ONCE(n->output)(n, skb);
        rcu_read_unlock();
    } else if (index == NEIGH_LINK_TABLE) {
        err = neigh_fill_header(nullptr, skb, addr);
        if (err < 0)
            goto out_kfree_skb;
        err = __dev_queue_xmit(skb, nullptr);
    }
    return err;
out_kfree_skb:
    kfree_skb(skb);
    return err;
}

// ---- updates --------------------------------------------------------------------------------------

void neigh_update_gc_list(neighbour *n)
{
    neigh_table *tbl = n->tbl;
    spin_lock_bh(&tbl->lock);
    spin_lock(&n->lock);
    if (!n->dead) {
        bool exempt = (n->nud_state & NUD_PERMANENT) || (n->flags & (NTF_EXT_LEARNED | NTF_EXT_VALIDATED));
        bool on_gc = !list_empty(&n->gc_list);
        if (exempt && on_gc) {
            list_del_init(&n->gc_list);
            atomic_dec(&tbl->gc_entries);
        } else if (!exempt && !on_gc) {
            list_add_tail(&n->gc_list, &tbl->gc_list);
            atomic_inc(&tbl->gc_entries);
        }
    }
    spin_unlock(&n->lock);
    spin_unlock_bh(&tbl->lock);
}

void neigh_update_managed_list(neighbour *n)
{
    neigh_table *tbl = n->tbl;
    spin_lock_bh(&tbl->lock);
    spin_lock(&n->lock);
    if (!n->dead) {
        bool managed = n->flags & NTF_MANAGED;
        bool on_list = !list_empty(&n->managed_list);
        if (managed && !on_list)
            list_add_tail(&n->managed_list, &tbl->managed_list);
        else if (!managed && on_list)
            list_del_init(&n->managed_list);
    }
    spin_unlock(&n->lock);
    spin_unlock_bh(&tbl->lock);
}

// Administrative flag changes: whether the gc or managed lists need a look, and a notification.
static void neigh_update_flags(neighbour *n, u32 flags, bool *notify, bool *gc_update, bool *managed_update)
{
    u32 ndm_flags = 0;
    if (flags & NEIGH_UPDATE_F_EXT_LEARNED)
        ndm_flags |= NTF_EXT_LEARNED;
    if (flags & NEIGH_UPDATE_F_MANAGED)
        ndm_flags |= NTF_MANAGED;
    if (flags & NEIGH_UPDATE_F_EXT_VALIDATED)
        ndm_flags |= NTF_EXT_VALIDATED;
    u32 old = n->flags;
    u32 changed = (old ^ ndm_flags) & (NTF_EXT_LEARNED | NTF_MANAGED | NTF_EXT_VALIDATED);
    if (!changed)
        return;
    n->flags = (old & ~(NTF_EXT_LEARNED | NTF_MANAGED | NTF_EXT_VALIDATED)) | ndm_flags;
    if (changed & (NTF_EXT_LEARNED | NTF_EXT_VALIDATED))
        *gc_update = true;
    if (changed & NTF_MANAGED)
        *managed_update = true;
    *notify = true;
}

int __neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid, netlink_extack *extack)
{
    bool gc_update = false, managed_update = false, notify = false;
    bool send_queue = false, stop_router_update = false;
    int err = -1;
    net_device *dev = n->dev;
    u8 newn = new_state;

    spin_lock_bh(&n->lock);
    u8 old = n->nud_state;

    if (n->dead) {
        nl_set_err_msg(extack, "Neighbor entry is now dead");
        goto out;
    }
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
        goto out;

    if (flags & NEIGH_UPDATE_F_ADMIN)
        neigh_update_flags(n, flags, &notify, &gc_update, &managed_update);
    if (flags & (NEIGH_UPDATE_F_USE | NEIGH_UPDATE_F_MANAGED)) {
        newn = old & ~NUD_PERMANENT;
        WRITE_ONCE(n->nud_state, newn);
        err = 0;
        goto out;
    }

    if (!(newn & NUD_VALID)) {
        neigh_del_timer(n);
        if (old & NUD_CONNECTED)
            WRITE_ONCE(n->output, n->ops->output);
        WRITE_ONCE(n->nud_state, newn);
        notify = notify || (old & NUD_VALID);
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (newn & NUD_FAILED)) {
            neigh_invalidate(n);
            notify = true;
        }
        err = 0;
        goto out;
    }

    // The address to use.
    if (!dev->addr_len) {
        lladdr = n->ha;
    } else if (lladdr) {
        if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len))
            lladdr = n->ha;
    } else {
        if (!(old & NUD_VALID)) {
            nl_set_err_msg(extack, "No link layer address given");
            err = -EINVAL;
            goto out;
        }
        lladdr = n->ha;
    }

    if (newn & NUD_CONNECTED)
        n->confirmed = jiffies;

    err = 0;
    if (old & NUD_VALID) {
        if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
                lladdr = n->ha;
                newn = NUD_STALE;
                stop_router_update = true;
            } else {
                stop_router_update = true;
                goto out_router;
            }
        } else {
            if (lladdr == n->ha && newn == NUD_STALE && !(flags & NEIGH_UPDATE_F_ADMIN))
                newn = old;
        }
    }

    if (newn != old || lladdr != n->ha)
        n->updated = jiffies;

    if (newn != old) {
        neigh_del_timer(n);
        if (newn & NUD_PROBE)
            atomic_set(&n->probes, 0);
        if (newn & NUD_IN_TIMER)
            neigh_add_timer(n, jiffies + (newn & NUD_REACHABLE ? n->parms->reachable_time : 0));
        WRITE_ONCE(n->nud_state, newn);
        notify = true;
    }

    if (lladdr != n->ha) {
        write_seqlock(&n->ha_lock);
        memcpy(n->ha, lladdr, dev->addr_len);
        write_sequnlock(&n->ha_lock);
        if (n->hh.hh_len && dev->header_ops && dev->header_ops->cache_update) {
            write_seqlock_bh(&n->hh.hh_lock);
            dev->header_ops->cache_update(&n->hh, dev, n->ha);
            write_sequnlock_bh(&n->hh.hh_lock);
        }
        if (!(newn & NUD_CONNECTED))
            n->confirmed = jiffies - (unsigned long)(neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME) << 1);
        notify = true;
    }
    if (newn != old) {
        WRITE_ONCE(n->output, newn & NUD_CONNECTED ? n->ops->connected_output : n->ops->output);
        if (!(old & NUD_VALID))
            send_queue = true;
    }

out_router:
    if ((flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER) && !stop_router_update) {
        u32 nf = flags & NEIGH_UPDATE_F_ISROUTER ? (n->flags | NTF_ROUTER) : (n->flags & ~NTF_ROUTER);
        if (nf != n->flags) {
            n->flags = nf;
            notify = true;
        }
    }

    if (send_queue) {
        skbuff *skb;
        while ((n->nud_state & NUD_VALID) && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
            neighbour *n2, *n1 = n;
            spin_unlock_bh(&n->lock);
            rcu_read_lock();
            dst_entry *dst = skb_dst(skb);
            n2 = nullptr;
            if (dst && dst->obsolete != DST_OBSOLETE_DEAD && dst->ops->neigh_lookup) {
                n2 = dst->ops->neigh_lookup(dst, skb, nullptr);
                if (IS_ERR_OR_NULL(n2))
                    n2 = nullptr;
                else
                    n1 = n2;
            }
            READ_ONCE(n1->output)(n1, skb);
            if (n2)
                neigh_release(n2);
            rcu_read_unlock();
            spin_lock_bh(&n->lock);
        }
        skb_queue_purge(&n->arp_queue);
        n->arp_queue_len_bytes = 0;
    }

out:
    if (notify)
        neigh_notify_change(n, nlmsg_pid);
    if ((n->nud_state ^ old) & NUD_PERMANENT)
        gc_update = true;
    spin_unlock_bh(&n->lock);
    if (gc_update)
        neigh_update_gc_list(n);
    if (managed_update)
        neigh_update_managed_list(n);
    if (notify)
        call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
    return err;
}

int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid)
{
    return __neigh_update(n, lladdr, new_state, flags, nlmsg_pid, nullptr);
}

neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev)
{
    neighbour *n = neigh_lookup(tbl, saddr, dev);
    if (!n && (lladdr || !dev->addr_len)) {
        n = neigh_create(tbl, saddr, dev);
        if (IS_ERR(n))
            n = nullptr;
    }
    if (n)
        neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0);
    return n;
}

} // namespace vorel
