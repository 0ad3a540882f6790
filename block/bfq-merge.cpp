// BFQ's queue merging: tasks doing interleaved I/O on one area each look seeky, together they
// are sequential, so their synchronous queues are merged into a shared one (because their
// requests are close, or because they were created shortly after each other with the same
// priority), and a shared queue that turns out seeky is split again.  Each task's record keeps
// its own queue's state across the merge, for the split.
#include "bfq-iosched.h"

#include <vorel/bug.h>
#include <vorel/jiffies.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {

// Brings tasks onto shared queues in two steps: bfq_setup_merge links a queue to its target and
// takes the references in advance, then bfq_merge_bfqqs saves state, hands over raising and waker,
// and repoints the task's slot. Targets come from a pairing made at queue creation, from the queue
// in service, or from a tree of queues ordered by next request position. The tree has to be kept
// current through bfq_pos_tree_add_move. Saved state goes through the slot of the task's record
// for the queue's actuator, and a split either gives the queue back to its last task or empties
// that slot.
constexpr u64 BFQQ_CLOSE_THR = 8 * 1024;
constexpr unsigned long bfq_merge_time_limit = 100; // jiffies
// The largest gap between two queues' creation times for the older one to remain the candidate for
// a stable merge.
constexpr unsigned bfq_activation_stable_merging = 600; // ms
// How long a postponed stable merge waits after the queue's creation and after its last split.
constexpr unsigned bfq_late_stable_merging = 600;       // ms

bfq_queue *pos_entry(rbtree_node *n) { return container_of(n, bfq_queue, pos_node); }

// Returns the queue whose next request starts exactly at the sector, or null. In either case
// ret_parent is the last node visited, null only for an empty tree, and without a match rb_link is
// the empty slot where a new node belongs.
bfq_queue *bfq_rq_pos_tree_lookup(rbtree_root *root, u64 sector, rbtree_node **ret_parent, rbtree_node ***rb_link)
{
    rbtree_node **p = &root->node, *parent = nullptr;
    bfq_queue *bfqq = nullptr;
    while (*p) {
        parent = *p;
        bfqq = pos_entry(parent);
        if (sector > blk_rq_pos(bfqq->next_rq))
            p = &(*p)->right;
        else if (sector < blk_rq_pos(bfqq->next_rq))
            p = &(*p)->left;
        else
            break;
        // Without this reset, a search running off the tree would return the last queue visited as
        // if it matched.
        bfqq = nullptr;
    }
    *ret_parent = parent;
    if (rb_link)
        *rb_link = p;
    return bfqq;
}

// The flag tells which type is behind the untyped pointer, so it must agree with what the caller
// passes: a request when true, a bio when false.
u64 bfq_io_struct_pos(void *io_struct, bool request)
{
    if (request)
        return blk_rq_pos(static_cast<struct request *>(io_struct));
    return static_cast<bio *>(io_struct)->iter.sector;
}

// Subtracts the smaller from the larger, because the positions are unsigned. The limit is
// inclusive: against sector 2000, position 10192 is close (8192 apart) and 10193 is not.
bool bfq_rq_close_to_sector(void *io_struct, bool request, u64 sector)
{
    u64 pos = bfq_io_struct_pos(io_struct, request);
    return (pos > sector ? pos - sector : sector - pos) <= BFQQ_CLOSE_THR;
}

bfq_queue *bfqq_find_close(bfq_data *bfqd, bfq_queue *bfqq, u64 sector)
{
    rbtree_root *root = &bfqd->root_group->rq_pos_tree;
    rbtree_node *parent, *node;
    if (RB_EMPTY_ROOT(root))
        return nullptr;
    bfq_queue *__bfqq = bfq_rq_pos_tree_lookup(root, sector, &parent, nullptr);
    if (__bfqq)
        return __bfqq;
    // Not null here, because the empty tree was handled above.
    __bfqq = pos_entry(parent);
    auto close = [sector](bfq_queue *q) {
        u64 pos = blk_rq_pos(q->next_rq);
        return (pos > sector ? pos - sector : sector - pos) <= BFQQ_CLOSE_THR;
    };
    if (close(__bfqq))
        return __bfqq;
    // The last node visited is a direct neighbour of the sector, so only the neighbour on the
    // other side can still be close. With queues at 1000 (root) and 30000, a search for 5000 ends
    // at 30000, which is too far; rb_prev then gives 1000, which is 4000 away and close.
    if (blk_rq_pos(__bfqq->next_rq) < sector)
        node = rb_next(&__bfqq->pos_node);
    else
        node = rb_prev(&__bfqq->pos_node);
    if (!node)
        return nullptr;
    __bfqq = pos_entry(node);
    if (close(__bfqq))
        return __bfqq;
    (void)bfqq;
    return nullptr;
}

bfq_queue *bfq_find_close_cooperator(bfq_data *bfqd, bfq_queue *cur_bfqq, u64 sector)
{
    bfq_queue *bfqq = bfqq_find_close(bfqd, cur_bfqq, sector);
    // The queue may be in the tree itself and be found as its own neighbour. That counts as no
    // partner, and the search does not go on to others.
    if (!bfqq || bfqq == cur_bfqq)
        return nullptr;
    return bfqq;
}

bool bfq_may_be_close_cooperator(bfq_queue *bfqq, bfq_queue *new_bfqq)
{
    // Only the candidate is tested, since bfq_setup_cooperator has already tested the queue
    // itself.
    if (bfq_too_late_for_merging(new_bfqq))
        return false;
    // A shared queue has a single class, so both must agree, and the idle class is not merged at
    // all.
    if (bfq_class_idle(bfqq) || bfq_class_idle(new_bfqq) || bfqq->ioprio_class != new_bfqq->ioprio_class)
        return false;
    if (bfq_bfqq_is_seeky(bfqq) || bfq_bfqq_is_seeky(new_bfqq))
        return false;
    if (!bfq_bfqq_sync(bfqq) || !bfq_bfqq_sync(new_bfqq))
        return false;
    return true;
}

} // namespace

// A queue that has received no service is not late, whatever its age. With service and a
// first_IO_time of 1000, it is still in time at jiffies 1100 and late from 1101.
bool bfq_too_late_for_merging(const bfq_queue *bfqq)
{
    return bfqq->service_from_backlogged > 0 && time_is_before_jiffies(bfqq->first_IO_time + bfq_merge_time_limit);
}

void bfq_pos_tree_add_move(bfq_data *bfqd, bfq_queue *bfqq)
{
    // The node is taken out first in every case, because next_rq, its key, may have changed and
    // the queue may no longer qualify for the tree.
    if (bfqq->pos_root) {
        rb_erase(&bfqq->pos_node, bfqq->pos_root);
        RB_CLEAR_NODE(&bfqq->pos_node);
        bfqq->pos_root = nullptr;
    }
    if (bfqq == &bfqd->oom_bfqq || bfq_too_late_for_merging(bfqq) || bfq_class_idle(bfqq) || !bfqq->next_rq)
        return;
    bfqq->pos_root = &bfqd->root_group->rq_pos_tree;
    rbtree_node *parent, **p;
    bfq_queue *__bfqq = bfq_rq_pos_tree_lookup(bfqq->pos_root, blk_rq_pos(bfqq->next_rq), &parent, &p);
    if (!__bfqq) {
        rb_link_node(&bfqq->pos_node, parent, p);
        rb_insert_color(&bfqq->pos_node, bfqq->pos_root);
    } else {
        // The node was not linked, so pos_root has to go back to null; otherwise the next call
        // would erase a node that is in no tree.
        bfqq->pos_root = nullptr; // one queue per start sector
    }
}

// Returns the end of the target's chain, to which the queue is now linked, or null with nothing
// changed. Both ends must have process references and the same parent entity.
bfq_queue *bfq_setup_merge(bfq_queue *bfqq, bfq_queue *new_bfqq)
{
    int process_refs, new_process_refs;
    bfq_queue *__bfqq;
    if (!bfqq_process_refs(new_bfqq))
        return nullptr;
    // The end of the chain; a chain leading back to the queue is refused.
    while ((__bfqq = new_bfqq->new_bfqq)) {
        if (__bfqq == bfqq)
            return nullptr;
        new_bfqq = __bfqq;
    }
    // Catches a queue offered as its own target, which the loop does not see when there is no
    // chain.
    if (new_bfqq == bfqq)
        return nullptr;
    process_refs = bfqq_process_refs(bfqq);
    new_process_refs = bfqq_process_refs(new_bfqq);
    if (process_refs == 0 || new_process_refs == 0)
        return nullptr;
    if (new_bfqq->entity.parent != bfqq->entity.parent)
        return nullptr;
    bfqq->new_bfqq = new_bfqq;
    // All processes of the queue are going to move, so their references are taken now and the
    // target stays alive until they do. With 2 process references, a target ref of 5 becomes 7.
    new_bfqq->ref += process_refs;
    return new_bfqq;
}

void bfq_put_stable_ref(bfq_queue *bfqq)
{
    // Lowered before the put, which may drop the last reference and free the queue.
    bfqq->stable_ref--;
    bfq_put_queue(bfqq);
}

// Drops one reference on each queue further down the chain, not on the queue passed in: for A
// leading to B and C, it puts B and C. The next pointer is read before each put, as the queue may
// be gone afterwards.
void bfq_put_cooperator(bfq_queue *bfqq)
{
    bfq_queue *__bfqq = bfqq->new_bfqq, *next;
    while (__bfqq) {
        next = __bfqq->new_bfqq;
        bfq_put_queue(__bfqq);
        __bfqq = next;
    }
}

// Returns the queue to merge into, or null. The order matters: a merge already set up wins, then a
// postponed stable merge is settled, and only then is closeness tried. A null bic merely rules out
// the stable merge.
bfq_queue *bfq_setup_cooperator(bfq_data *bfqd, bfq_queue *bfqq, void *io_struct, bool request, bfq_io_cq *bic)
{
    bfq_queue *in_service_bfqq, *new_bfqq;
    unsigned a_idx = bfqq->actuator_idx;
    bfq_iocq_bfqq_data *bfqq_data = bic ? &bic->bfqq_data[a_idx] : nullptr;
    // The references were taken when the merge was set up, so the end of the chain is returned
    // without taking more.
    if (bfqq->new_bfqq) {
        bfq_queue *q = bfqq->new_bfqq;
        while (q->new_bfqq)
            q = q->new_bfqq;
        return q;
    }
    // A stable merge waiting since the queue's creation is decided now.
    if (unlikely(!bfqd->nonrot_with_queueing) && bfqq_data && bfq_bfqq_sync(bfqq) &&
        bfqq_data->stable_merge_bfqq && !bfq_bfqq_just_created(bfqq) &&
        time_is_before_jiffies(bfqq->split_time + msecs_to_jiffies(bfq_late_stable_merging)) &&
        time_is_before_jiffies(bfqq->creation_time + msecs_to_jiffies(bfq_late_stable_merging))) {
        bfq_queue *stable_merge_bfqq = bfqq_data->stable_merge_bfqq;
        // Computed before the stable reference is dropped, since the put may free the other queue.
        // A positive minimum means that processes still hold both queues, so the pointer remains
        // usable after the put.
        int proc_ref = bfqq_process_refs(bfqq) < bfqq_process_refs(stable_merge_bfqq)
                           ? bfqq_process_refs(bfqq)
                           : bfqq_process_refs(stable_merge_bfqq);
        bfq_put_stable_ref(stable_merge_bfqq);
        // Cleared whatever the outcome, so the postponed merge is decided only once.
        bfqq_data->stable_merge_bfqq = nullptr;
        if (!idling_boosts_thr_without_issues(bfqd, bfqq) && proc_ref > 0) {
            new_bfqq = bfq_setup_merge(bfqq, stable_merge_bfqq);
            if (new_bfqq) {
                bfqq_data->stably_merged = true;
                // The target has no record when it is already shared.
                if (new_bfqq->bic)
                    new_bfqq->bic->bfqq_data[new_bfqq->actuator_idx].stably_merged = true;
            }
            return new_bfqq;
        }
        return nullptr;
    }
    if (likely(bfqd->nonrot_with_queueing))
        return nullptr;
    if (bfq_too_late_for_merging(bfqq))
        return nullptr;
    // Without a bio or request there is no position to compare.
    if (!io_struct || unlikely(bfqq == &bfqd->oom_bfqq))
        return nullptr;
    if (bfq_tot_busy_queues(bfqd) == 1)
        return nullptr;
    in_service_bfqq = bfqd->in_service_queue;
    // The queue in service is tried first, by its last position rather than by its next request.
    // If bfq_setup_merge refuses it, the search goes on in the position tree.
    if (in_service_bfqq && in_service_bfqq != bfqq && likely(in_service_bfqq != &bfqd->oom_bfqq) &&
        bfq_rq_close_to_sector(io_struct, request, bfqd->in_serv_last_pos) &&
        bfqq->entity.parent == in_service_bfqq->entity.parent && bfq_may_be_close_cooperator(bfqq, in_service_bfqq)) {
        new_bfqq = bfq_setup_merge(bfqq, in_service_bfqq);
        if (new_bfqq)
            return new_bfqq;
    }
    new_bfqq = bfq_find_close_cooperator(bfqd, bfqq, bfq_io_struct_pos(io_struct, request));
    if (new_bfqq && likely(new_bfqq != &bfqd->oom_bfqq) && bfq_may_be_close_cooperator(bfqq, new_bfqq))
        return bfq_setup_merge(bfqq, new_bfqq);
    return nullptr;
}

// Copies the queue's state to its owner's slot. It has to run while bic is still set and before
// the merge alters the flags and the raising.
void bfq_bfqq_save_state(bfq_queue *bfqq)
{
    bfq_io_cq *bic = bfqq->bic;
    if (!bic)
        return;
    bfq_iocq_bfqq_data *d = &bic->bfqq_data[bfqq->actuator_idx];
    bfq_data *bfqd = bfqq->bfqd;
    d->saved_last_serv_time_ns = bfqq->last_serv_time_ns;
    d->saved_inject_limit = bfqq->inject_limit;
    d->saved_decrease_time_jif = bfqq->decrease_time_jif;
    d->saved_weight = unsigned(bfqq->entity.orig_weight);
    d->saved_ttime = bfqq->ttime;
    d->saved_has_short_ttime = bfq_bfqq_has_short_ttime(bfqq);
    d->saved_IO_bound = bfq_bfqq_IO_bound(bfqq);
    d->saved_io_start_time = bfqq->io_start_time;
    d->saved_tot_idle_time = bfqq->tot_idle_time;
    d->saved_in_large_burst = bfq_bfqq_in_large_burst(bfqq);
    d->was_in_burst_list = !hlist_unhashed(&bfqq->burst_list_node);
    if (unlikely(bfq_bfqq_just_created(bfqq) && !bfq_bfqq_in_large_burst(bfqq) && bfqd->low_latency)) {
        // The raising the queue would have got at its first activation.
        d->saved_wr_coeff = bfqd->bfq_wr_coeff;
        d->saved_wr_start_at_switch_to_srt = bfq_smallest_from_now();
        d->saved_wr_cur_max_time = bfq_wr_duration(bfqd);
        d->saved_last_wr_start_finish = jiffies;
    } else {
        d->saved_wr_coeff = bfqq->wr_coeff;
        d->saved_wr_start_at_switch_to_srt = bfqq->wr_start_at_switch_to_srt;
        d->saved_service_from_wr = bfqq->service_from_wr;
        d->saved_last_wr_start_finish = bfqq->last_wr_start_finish;
        d->saved_wr_cur_max_time = unsigned(bfqq->wr_cur_max_time);
    }
}

void bfq_bfqq_resume_state(bfq_queue *bfqq, bfq_data *bfqd, bfq_io_cq *bic, bool bfqq_already_existing)
{
    // Kept from before the restore, because the count of raised busy queues is corrected at the
    // end by comparing old and new.
    unsigned old_wr_coeff = bfqq->wr_coeff;
    bool busy = bfqq_already_existing && bfq_bfqq_busy(bfqq);
    bfq_iocq_bfqq_data *d = &bic->bfqq_data[bfqq->actuator_idx];
    if (d->saved_has_short_ttime)
        bfq_mark_bfqq_has_short_ttime(bfqq);
    else
        bfq_clear_bfqq_has_short_ttime(bfqq);
    if (d->saved_IO_bound)
        bfq_mark_bfqq_IO_bound(bfqq);
    else
        bfq_clear_bfqq_IO_bound(bfqq);
    bfqq->last_serv_time_ns = d->saved_last_serv_time_ns;
    bfqq->inject_limit = d->saved_inject_limit;
    bfqq->decrease_time_jif = d->saved_decrease_time_jif;
    // Takes effect through prio_changed, which is set below.
    bfqq->entity.new_weight = int(d->saved_weight);
    bfqq->ttime = d->saved_ttime;
    bfqq->io_start_time = d->saved_io_start_time;
    bfqq->tot_idle_time = d->saved_tot_idle_time;
    if (bfqd->low_latency) {
        bfqq->wr_coeff = unsigned(d->saved_wr_coeff);
        // The slot may hold 0, while 1 is the neutral value that the tests here and in the merge
        // rely on.
        if (!bfqq->wr_coeff)
            bfqq->wr_coeff = 1;
    }
    bfqq->service_from_wr = d->saved_service_from_wr;
    bfqq->wr_start_at_switch_to_srt = d->saved_wr_start_at_switch_to_srt;
    bfqq->last_wr_start_finish = d->saved_last_wr_start_finish;
    bfqq->wr_cur_max_time = d->saved_wr_cur_max_time;
    // Raising is not resumed for a queue in a large burst or when its time has run out meanwhile.
    // With a start of 1000 and a duration of 300, it ends once jiffies reaches 1301.
    if (bfqq->wr_coeff > 1 &&
        (bfq_bfqq_in_large_burst(bfqq) || time_is_before_jiffies(bfqq->last_wr_start_finish + bfqq->wr_cur_max_time))) {
        bfqq->wr_coeff = 1;
        bfqq->wr_cur_max_time = 0;
        bfqq->last_wr_start_finish = jiffies;
    }
    bfqq->entity.prio_changed = 1;
    // A queue that is not busy is not in the count, so there is nothing to correct.
    if (likely(!busy))
        return;
    // Only crossing the border at 1 counts: from 1 to 30 adds one, from 30 to 1 takes one away,
    // and from 30 to 90 changes nothing.
    if (old_wr_coeff == 1 && bfqq->wr_coeff > 1)
        bfqd->wr_busy_queues++;
    else if (old_wr_coeff > 1 && bfqq->wr_coeff == 1)
        bfqd->wr_busy_queues--;
}

// Completes a merge for one task and returns the shared queue. bfq_setup_merge must have set
// new_bfqq before, as it is used unchecked.
bfq_queue *bfq_merge_bfqqs(bfq_data *bfqd, bfq_io_cq *bic, bfq_queue *bfqq)
{
    bfq_queue *new_bfqq = bfqq->new_bfqq;
    // Both states are saved first, since everything below overwrites them or clears the bic
    // pointers that lead to the slots.
    bfq_bfqq_save_state(bfqq);
    bfq_bfqq_save_state(new_bfqq);
    if (bfq_bfqq_IO_bound(bfqq))
        bfq_mark_bfqq_IO_bound(new_bfqq);
    bfq_clear_bfqq_IO_bound(bfqq);
    // The shared queue inherits the waker when it has none.
    if (bfqq->waker_bfqq && !new_bfqq->waker_bfqq && bfqq->waker_bfqq != new_bfqq) {
        new_bfqq->waker_bfqq = bfqq->waker_bfqq;
        new_bfqq->tentative_waker_bfqq = nullptr;
        // A node can be in one list only, so it leaves its old one before joining the list of the
        // new waker.
        if (!hlist_unhashed(&new_bfqq->woken_list_node))
            hlist_del_init(&new_bfqq->woken_list_node);
        hlist_add_head(&new_bfqq->woken_list_node, &new_bfqq->waker_bfqq->woken_list);
    }
    // Raising is handed over only when the shared queue has none; one that is already raised keeps
    // its own coefficient and times.
    if (new_bfqq->wr_coeff == 1 && bfqq->wr_coeff > 1) {
        new_bfqq->wr_coeff = bfqq->wr_coeff;
        new_bfqq->wr_cur_max_time = bfqq->wr_cur_max_time;
        new_bfqq->last_wr_start_finish = bfqq->last_wr_start_finish;
        new_bfqq->wr_start_at_switch_to_srt = bfqq->wr_start_at_switch_to_srt;
        if (bfq_bfqq_busy(new_bfqq))
            bfqd->wr_busy_queues++;
        new_bfqq->entity.prio_changed = 1;
    }
    // The merged queue loses its raising in any case. If both queues are busy and only this one
    // was raised, the count goes up by one above and down by one here, and stays the same.
    if (bfqq->wr_coeff > 1) {
        bfqq->wr_coeff = 1;
        bfqq->entity.prio_changed = 1;
        if (bfq_bfqq_busy(bfqq))
            bfqd->wr_busy_queues--;
    }
    bic_set_bfqq(bic, new_bfqq, true, bfqq->actuator_idx);
    bfq_mark_bfqq_coop(new_bfqq);
    // The shared queue no longer belongs to one task, so a later save finds no record and skips
    // it.
    new_bfqq->bic = nullptr;
    new_bfqq->pid = -1;
    bfqq->bic = nullptr;
    // The pointers to the merged queue are moved on before its reference is released, so they are
    // not left on a queue that may be gone.
    if (bfqd->last_bfqq_created == bfqq)
        bfqd->last_bfqq_created = new_bfqq;
    if (bfqd->root_group->entity.last_bfqq_created == bfqq)
        bfqd->root_group->entity.last_bfqq_created = new_bfqq;
    // Comes last because it may free the queue; bfqq must not be used after this call.
    bfq_release_process_ref(bfqd, bfqq);
    return new_bfqq;
}

// Returns the queue the task should use: the shared one after an immediate merge, otherwise the
// one passed in. A candidate that matches but is older than the burst interval is left in place,
// without a merge.
bfq_queue *bfq_do_or_sched_stable_merge(bfq_data *bfqd, bfq_queue *bfqq, bfq_io_cq *bic)
{
    bfq_queue **source_bfqq = &bfqd->root_group->entity.last_bfqq_created;
    bfq_queue *last = *source_bfqq;
    // With no candidate, one created more than 600 ms earlier, or one differing in parent,
    // priority, class or actuator, the new queue becomes the candidate itself.
    if (!last || time_before(last->creation_time + msecs_to_jiffies(bfq_activation_stable_merging),
                             bfqq->creation_time) ||
        bfqq->entity.parent != last->entity.parent || bfqq->ioprio != last->ioprio ||
        bfqq->ioprio_class != last->ioprio_class || bfqq->actuator_idx != last->actuator_idx) {
        *source_bfqq = bfqq;
    } else if (time_after_eq(last->creation_time + bfqd->bfq_burst_interval, bfqq->creation_time)) {
        if (likely(bfqd->nonrot_with_queueing)) {
            // Merged at once: the pair's queues are not looked at again.
            bfq_queue *new_bfqq = bfq_setup_merge(bfqq, last);
            if (new_bfqq) {
                bic->bfqq_data[last->actuator_idx].stably_merged = true;
                if (new_bfqq->bic)
                    new_bfqq->bic->bfqq_data[new_bfqq->actuator_idx].stably_merged = true;
                // Needed before the merge, which saves the queue's state through this pointer and
                // skips a queue without it.
                bfqq->bic = bic;
                return bfq_merge_bfqqs(bfqd, bic, bfqq);
            }
        } else {
            // The task's record keeps a pointer to the candidate, so it takes a reference.
            // bfq_put_stable_ref undoes both increments.
            last->ref++;
            last->stable_ref++;
            bic->bfqq_data[last->actuator_idx].stable_merge_bfqq = last;
        }
    }
    return bfqq;
}

// Returns the queue when the task can keep it, or null when it has to get a new one.
bfq_queue *bfq_split_bfqq(bfq_io_cq *bic, bfq_queue *bfqq)
{
    bfq_data *bfqd = bfqq->bfqd;
    bfq_iocq_bfqq_data *d = &bic->bfqq_data[bfqq->actuator_idx];
    if (bfq_bfqq_in_large_burst(bfqq))
        d->saved_in_large_burst = true;
    // With a single process left and no merge pending, the shared queue simply becomes private
    // again, with no state to move.
    if (bfqq_process_refs(bfqq) == 1 && !bfqq->new_bfqq) {
        bfqq->pid = current->pid;
        bfq_clear_bfqq_coop(bfqq);
        bfq_clear_bfqq_split_coop(bfqq);
        return bfqq;
    }
    // The task lets go of the queue before the references are dropped. The chain is put while
    // new_bfqq can still be read, because the final release may free the queue.
    bic_set_bfqq(bic, nullptr, true, bfqq->actuator_idx);
    bfq_put_cooperator(bfqq);
    bfq_release_process_ref(bfqd, bfqq);
    return nullptr;
}

} // namespace vorel
