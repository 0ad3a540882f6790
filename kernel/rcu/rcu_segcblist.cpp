// RCU callback lists.  The simple list is a counted queue.  The segmented list keeps one queue
// cut into four segments by tail pointers: ready callbacks, those waiting for the current grace
// period, those waiting for the next, and new ones not yet given a grace period; segments 1 and
// 2 are tagged with the grace-period sequence number they wait for.  Order is kept across every
// operation, and the total and per-segment lengths always match the callbacks on the list.
// Callers keep interrupts off around every call.
#include "rcu.h"

#include <vorel/bug.h>

namespace vorel {

// tail holds the address of the link to fill next, which is the list's own head when empty, so a
// struct copy of an empty list would still point into the old one.
void rcu_cblist_init(rcu_cblist *rclp)
{
    rclp->head = nullptr;
    rclp->tail = &rclp->head;
    rclp->len = 0;
}

// rhp->next is not written here; the caller must have set it to null for the list to end.
void rcu_cblist_enqueue(rcu_cblist *rclp, rcu_head *rhp)
{
    *rclp->tail = rhp;
    rclp->tail = &rhp->next;
    WRITE_ONCE(rclp->len, rclp->len + 1);
}

// Moves srclp's callbacks to drclp, whose former contents are overwritten, and leaves srclp empty
// or holding just rhp.
void rcu_cblist_flush_enqueue(rcu_cblist *drclp, rcu_cblist *srclp, rcu_head *rhp)
{
    drclp->head = srclp->head;
    // An empty source's tail points at srclp->head, so it cannot be copied.
    if (drclp->head)
        drclp->tail = srclp->tail;
    else
        drclp->tail = &drclp->head;
    drclp->len = srclp->len;
    if (!rhp) {
        rcu_cblist_init(srclp);
    } else {
        rhp->next = nullptr;
        srclp->head = rhp;
        srclp->tail = &rhp->next;
        WRITE_ONCE(srclp->len, 1);
    }
}

rcu_head *rcu_cblist_dequeue(rcu_cblist *rclp)
{
    rcu_head *rhp = rclp->head;
    if (!rhp)
        return nullptr;
    rclp->len--;
    rclp->head = rhp->next;
    // The last callback is leaving, and tail still points into it.
    if (!rclp->head)
        rclp->tail = &rclp->head;
    return rhp;
}

static void rcu_segcblist_set_seglen(rcu_segcblist *rsclp, int seg, long v) { WRITE_ONCE(rsclp->seglen[seg], v); }
static void rcu_segcblist_add_seglen(rcu_segcblist *rsclp, int seg, long v)
{
    WRITE_ONCE(rsclp->seglen[seg], rsclp->seglen[seg] + v);
}
// Moves the length of segment from into segment to.
static void rcu_segcblist_move_seglen(rcu_segcblist *rsclp, int from, int to)
{
    // With from equal to to, the closing store of 0 would wipe the length.
    if (from == to)
        return;
    long len = rsclp->seglen[from];
    if (!len)
        return;
    WRITE_ONCE(rsclp->seglen[to], rsclp->seglen[to] + len);
    WRITE_ONCE(rsclp->seglen[from], 0);
}
static void rcu_segcblist_inc_seglen(rcu_segcblist *rsclp, int seg) { rcu_segcblist_add_seglen(rsclp, seg, 1); }

long rcu_segcblist_get_seglen(const rcu_segcblist *rsclp, int seg) { return READ_ONCE(rsclp->seglen[seg]); }

// Can be below rsclp->len: extraction clears segment lengths but not the total.
long rcu_segcblist_n_segment_cbs(const rcu_segcblist *rsclp)
{
    long len = 0;
    for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS; i++)
        len += rcu_segcblist_get_seglen(rsclp, i);
    return len;
}

void rcu_segcblist_add_len(rcu_segcblist *rsclp, long v) { WRITE_ONCE(rsclp->len, rsclp->len + v); }
void rcu_segcblist_inc_len(rcu_segcblist *rsclp) { rcu_segcblist_add_len(rsclp, 1); }

void rcu_segcblist_init(rcu_segcblist *rsclp)
{
    rsclp->head = nullptr;
    for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
        rsclp->tails[i] = &rsclp->head;
        rsclp->gp_seq[i] = 0;
        rcu_segcblist_set_seglen(rsclp, i, 0);
    }
    rsclp->len = 0;
    rsclp->flags = SEGCBLIST_ENABLED;
}

// The warnings do not stop it: the flag is cleared even if callbacks remain, and the
// enabled-checking helpers then report none.
void rcu_segcblist_disable(rcu_segcblist *rsclp)
{
    WARN_ON_ONCE(!rcu_segcblist_empty(rsclp));
    WARN_ON_ONCE(rcu_segcblist_n_cbs(rsclp));
    rsclp->flags &= u8(~SEGCBLIST_ENABLED);
}

// A segment runs from the link its predecessor's tail names to its own tail, so equal tails mean
// empty. The ready segment has no predecessor and is measured from head.
bool rcu_segcblist_segempty(const rcu_segcblist *rsclp, int seg)
{
    if (seg == RCU_DONE_TAIL)
        return &rsclp->head == rsclp->tails[RCU_DONE_TAIL];
    return rsclp->tails[seg - 1] == rsclp->tails[seg];
}

bool rcu_segcblist_pend_cbs(const rcu_segcblist *rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) && !rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL);
}

rcu_head *rcu_segcblist_first_cb(const rcu_segcblist *rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) ? rsclp->head : nullptr;
}

rcu_head *rcu_segcblist_first_pend_cb(const rcu_segcblist *rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) ? *rsclp->tails[RCU_DONE_TAIL] : nullptr;
}

// *lp is written only when true is returned.
bool rcu_segcblist_nextgp(const rcu_segcblist *rsclp, unsigned long *lp)
{
    if (!rcu_segcblist_pend_cbs(rsclp))
        return false;
    *lp = rsclp->gp_seq[RCU_WAIT_TAIL];
    return true;
}

void rcu_segcblist_enqueue(rcu_segcblist *rsclp, rcu_head *rhp)
{
    rcu_segcblist_inc_len(rsclp);
    rcu_segcblist_inc_seglen(rsclp, RCU_NEXT_TAIL);
    rhp->next = nullptr;
    WRITE_ONCE(*rsclp->tails[RCU_NEXT_TAIL], rhp);
    WRITE_ONCE(rsclp->tails[RCU_NEXT_TAIL], &rhp->next);
}

// Adds rhp behind the last callback, in that callback's segment, so it waits for no further grace
// period. With two ready callbacks, one in segment 1 and the rest empty, i stops at 1 and tails 1
// to 3 move to rhp.
bool rcu_segcblist_entrain(rcu_segcblist *rsclp, rcu_head *rhp)
{
    // Tests the total, not the links: callbacks extracted but still counted let rhp in, and with
    // all segments empty it lands in the ready one.
    if (rcu_segcblist_n_cbs(rsclp) == 0)
        return false;
    rcu_segcblist_inc_len(rsclp);
    rhp->next = nullptr;
    int i;
    for (i = RCU_NEXT_TAIL; i > RCU_DONE_TAIL; i--)
        if (!rcu_segcblist_segempty(rsclp, i))
            break;
    rcu_segcblist_inc_seglen(rsclp, i);
    WRITE_ONCE(*rsclp->tails[i], rhp);
    for (; i <= RCU_NEXT_TAIL; i++)
        WRITE_ONCE(rsclp->tails[i], &rhp->next);
    return true;
}

void rcu_segcblist_extract_done_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp)
{
    if (!rcu_segcblist_ready_cbs(rsclp))
        return;
    // Assigned, not added, so rclp must arrive empty. rsclp->len keeps counting the extracted
    // callbacks until it is adjusted separately.
    rclp->len = rcu_segcblist_get_seglen(rsclp, RCU_DONE_TAIL);
    *rclp->tail = rsclp->head;
    // Must read the first pending callback before the next store cuts the list there.
    WRITE_ONCE(rsclp->head, *rsclp->tails[RCU_DONE_TAIL]);
    WRITE_ONCE(*rsclp->tails[RCU_DONE_TAIL], nullptr);
    rclp->tail = rsclp->tails[RCU_DONE_TAIL];
    // Runs downward so that the ready tail, which the others are compared with, is reset last.
    for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_DONE_TAIL; i--)
        if (rsclp->tails[i] == rsclp->tails[RCU_DONE_TAIL])
            WRITE_ONCE(rsclp->tails[i], &rsclp->head);
    rcu_segcblist_set_seglen(rsclp, RCU_DONE_TAIL, 0);
}

void rcu_segcblist_extract_pend_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp)
{
    if (!rcu_segcblist_pend_cbs(rsclp))
        return;
    rclp->len = 0;
    *rclp->tail = *rsclp->tails[RCU_DONE_TAIL];
    // Taken before the loop pulls this tail back to the end of the ready segment.
    rclp->tail = rsclp->tails[RCU_NEXT_TAIL];
    WRITE_ONCE(*rsclp->tails[RCU_DONE_TAIL], nullptr);
    for (int i = RCU_DONE_TAIL + 1; i < RCU_CBLIST_NSEGS; i++) {
        rclp->len += rcu_segcblist_get_seglen(rsclp, i);
        WRITE_ONCE(rsclp->tails[i], rsclp->tails[RCU_DONE_TAIL]);
        rcu_segcblist_set_seglen(rsclp, i, 0);
    }
}

// Changes the total alone; the two insert functions below change only links and segment lengths.
void rcu_segcblist_insert_count(rcu_segcblist *rsclp, rcu_cblist *rclp) { rcu_segcblist_add_len(rsclp, rclp->len); }

// Puts rclp's callbacks ahead of those already ready, and empties rclp except for its len.
void rcu_segcblist_insert_done_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp)
{
    if (!rclp->head)
        return;
    rcu_segcblist_add_seglen(rsclp, RCU_DONE_TAIL, rclp->len);
    *rclp->tail = rsclp->head;
    WRITE_ONCE(rsclp->head, rclp->head);
    // Tails still at head belong to leading empty segments and must move past the inserted
    // callbacks; the first other tail ends the run.
    for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS; i++) {
        if (&rsclp->head == rsclp->tails[i])
            WRITE_ONCE(rsclp->tails[i], rclp->tail);
        else
            break;
    }
    rclp->head = nullptr;
    rclp->tail = &rclp->head;
}

// The callbacks join the untagged last segment, so any earlier grace-period tag is lost. rclp is
// not reset.
void rcu_segcblist_insert_pend_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp)
{
    if (!rclp->head)
        return;
    rcu_segcblist_add_seglen(rsclp, RCU_NEXT_TAIL, rclp->len);
    WRITE_ONCE(*rsclp->tails[RCU_NEXT_TAIL], rclp->head);
    WRITE_ONCE(rsclp->tails[RCU_NEXT_TAIL], rclp->tail);
}

// With seq 8 and tags 8 and 12, segment 1 becomes ready, then segment 2's callbacks move into
// segment 1 with tag 12.
void rcu_segcblist_advance(rcu_segcblist *rsclp, unsigned long seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
    if (rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL))
        return;
    // Every segment whose grace period has ended joins the ready segment.
    int i;
    for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
        // An equal tag counts as ended; the signed difference keeps this right across a counter
        // wrap.
        if (ULONG_CMP_LT(seq, rsclp->gp_seq[i]))
            break;
        WRITE_ONCE(rsclp->tails[RCU_DONE_TAIL], rsclp->tails[i]);
        rcu_segcblist_move_seglen(rsclp, i, RCU_DONE_TAIL);
    }
    if (i == RCU_WAIT_TAIL)
        return;
    // Without this, the tails of emptied segments could point back inside the enlarged ready
    // segment.
    for (int j = RCU_WAIT_TAIL; j < i; j++)
        WRITE_ONCE(rsclp->tails[j], rsclp->tails[RCU_DONE_TAIL]);
    // A waiting segment left behind an emptied one moves down into it.
    for (int j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
        // Nothing lies beyond the ready callbacks.
        if (rsclp->tails[j] == rsclp->tails[RCU_NEXT_TAIL])
            break;
        WRITE_ONCE(rsclp->tails[j], rsclp->tails[i]);
        rcu_segcblist_move_seglen(rsclp, i, j);
        rsclp->gp_seq[j] = rsclp->gp_seq[i];
    }
}

// Tags pending callbacks with seq where that is no later than they need. With segment 1 tagged 8,
// segment 2 empty and seq 12, new callbacks move to segment 2 tagged 12.
bool rcu_segcblist_accelerate(rcu_segcblist *rsclp, unsigned long seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
    if (rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL))
        return false;
    // The highest non-empty waiting segment whose grace period ends before seq: everything
    // after it can wait for seq.
    int i;
    for (i = RCU_NEXT_READY_TAIL; i > RCU_DONE_TAIL; i--)
        if (!rcu_segcblist_segempty(rsclp, i) && ULONG_CMP_LT(rsclp->gp_seq[i], seq))
            break;
    // Fails if nothing follows segment i, or if segment 2 already waits for an earlier period and
    // no tagged segment is free. Otherwise i becomes the first segment to fold into.
    if (rcu_segcblist_restempty(rsclp, i) || ++i >= RCU_NEXT_TAIL)
        return false;
    for (int j = i + 1; j <= RCU_NEXT_TAIL; j++)
        rcu_segcblist_move_seglen(rsclp, j, i);
    // Segment 2 gets the tag even when left empty by a fold into segment 1.
    for (; i < RCU_NEXT_TAIL; i++) {
        WRITE_ONCE(rsclp->tails[i], rsclp->tails[RCU_NEXT_TAIL]);
        rsclp->gp_seq[i] = seq;
    }
    return true;
}

// Source callbacks that were ready go first in the destination; pending ones go last and need
// tagging again.
void rcu_segcblist_merge(rcu_segcblist *dst_rsclp, rcu_segcblist *src_rsclp)
{
    rcu_cblist donecbs, pendcbs;
    rcu_cblist_init(&donecbs);
    rcu_cblist_init(&pendcbs);
    rcu_segcblist_extract_done_cbs(src_rsclp, &donecbs);
    rcu_segcblist_extract_pend_cbs(src_rsclp, &pendcbs);
    // The counts move with the callbacks.
    rcu_cblist alllen = {nullptr, nullptr, rcu_segcblist_n_cbs(src_rsclp)};
    // The source total is still whole here, since extraction does not reduce it.
    rcu_segcblist_insert_count(dst_rsclp, &alllen);
    rcu_segcblist_insert_done_cbs(dst_rsclp, &donecbs);
    rcu_segcblist_insert_pend_cbs(dst_rsclp, &pendcbs);
    // Clears the total and also sets the enabled flag again.
    rcu_segcblist_init(src_rsclp);
}

} // namespace vorel
