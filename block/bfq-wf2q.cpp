// BFQ's service trees: B-WF2Q+ on a virtual time measured in sectors per unit of weight.
// Each busy queue's entity has a virtual start and finish; in each class the eligible entity
// (start not after the class's virtual time) with the smallest finish is served, the classes
// strictly in order except that the idle class gets a slot after a long wait.  The active tree
// keeps in every node the smallest start of its subtree, so one descent finds the candidate.
#include "bfq-iosched.h"

#include <vorel/bug.h>
#include <vorel/jiffies.h>
#include <vorel/math64.h>
#include <vorel/printk.h>
#include <vorel/rbtree_augmented.h>
#include <vorel/slab.h>

namespace vorel {

// The sign of the wrapped difference gives the order, so virtual times may overflow as long as
// compared values stay less than 2^63 apart: a = 2 against b = 2^64 - 3 differs by 5, so a is
// later. Equal values give false, which lets callers write "not after" as !bfq_gt.
bool bfq_gt(u64 a, u64 b) { return s64(a - b) > 0; }

// Virtual time for an amount of service: a weight of 200 pays half of what a weight of 100 pays.
// The shift precedes the division to keep the fraction, and a zero weight divides by 1.
u64 bfq_delta(unsigned long service, unsigned long weight)
{
    return div64_u64(u64(service) << WFQ_SERVICE_SHIFT, weight ? weight : 1);
}

namespace {

bfq_entity *entity_of(rbtree_node *n) { return container_of(n, bfq_entity, rb_node); }

// The smallest start of the node's subtree, from its own start and its children's values.
bool min_start_compute(bfq_entity *e, bool exit)
{
    // The children's min_start must already be right, as nothing below them is looked at. An own
    // start of 40 with child values 25 and 60 gives 25.
    u64 min = e->start;
    if (e->rb_node.left && bfq_gt(min, entity_of(e->rb_node.left)->min_start))
        min = entity_of(e->rb_node.left)->min_start;
    if (e->rb_node.right && bfq_gt(min, entity_of(e->rb_node.right)->min_start))
        min = entity_of(e->rb_node.right)->min_start;
    // With exit set, an unchanged value reports that the ancestors still hold, so the climb can
    // stop.
    if (exit && e->min_start == min)
        return true;
    e->min_start = min;
    return false;
}

struct min_start_traits {
    using node_type = bfq_entity;
    static bfq_entity *entry(rbtree_node *rb) { return entity_of(rb); }
    static u64 &augmented(bfq_entity *e) { return e->min_start; }
    static bool compute(bfq_entity *e, bool exit) { return min_start_compute(e, exit); }
};
using min_start_aug = rb_augment<min_start_traits>;

bfq_queue *bfq_entity_to_bfqq_checked(bfq_entity *entity) { return bfq_entity_to_bfqq(entity); }

// The finish comes from the planned budget when an entity is queued, and from the service really
// received when it is requeued or leaves.
void bfq_calc_finish(bfq_entity *entity, unsigned long service)
{
    entity->finish = entity->start + bfq_delta(service, unsigned(entity->weight));
}

// Links the entity by finish (ties to the right).
void bfq_link(rbtree_root *root, bfq_entity *entity)
{
    rbtree_node **node = &root->node, *parent = nullptr;
    while (*node) {
        parent = *node;
        if (bfq_gt(entity_of(parent)->finish, entity->finish))
            node = &parent->left;
        else
            node = &parent->right;
    }
    // The node is attached but not balanced; both callers rebalance next. The tree pointer is what
    // other methods test to learn whether the entity is active, idle or on no tree.
    rb_link_node(&entity->rb_node, parent, node);
    entity->tree = root;
}

// A new leaf's min_start is its own start, and the ancestors are corrected from its parent
// upwards. That must precede the rebalancing, whose rotations recompute nodes from their
// children's values.
void bfq_active_insert(bfq_service_tree *st, bfq_entity *entity)
{
    bfq_queue *bfqq = bfq_entity_to_bfqq_checked(entity);
    bfq_link(&st->active, entity);
    entity->min_start = entity->start;
    min_start_aug::propagate(rb_parent(&entity->rb_node), nullptr);
    rb_insert_augmented(&entity->rb_node, &st->active, &min_start_aug::callbacks);
    list_add(&bfqq->bfqq_list, &bfqq->bfqd->active_list[bfqq->actuator_idx]);
}

// The augmented erase also repairs min_start in the ancestors. The entity keeps its share of wsum
// and its queue reference, so the caller still has to queue, serve or forget it.
void bfq_active_extract(bfq_service_tree *st, bfq_entity *entity)
{
    bfq_queue *bfqq = bfq_entity_to_bfqq_checked(entity);
    rb_erase_augmented(&entity->rb_node, &st->active, &min_start_aug::callbacks);
    RB_CLEAR_NODE(&entity->rb_node);
    entity->tree = nullptr;
    list_del_init(&bfqq->bfqq_list);
}

void bfq_idle_insert(bfq_service_tree *st, bfq_entity *entity)
{
    bfq_queue *bfqq = bfq_entity_to_bfqq_checked(entity);
    if (!st->first_idle || bfq_gt(st->first_idle->finish, entity->finish))
        st->first_idle = entity;
    if (!st->last_idle || bfq_gt(entity->finish, st->last_idle->finish))
        st->last_idle = entity;
    bfq_link(&st->idle, entity);
    rb_insert_color(&entity->rb_node, &st->idle);
    list_add(&bfqq->bfqq_list, &bfqq->bfqd->idle_list);
}

void bfq_idle_extract(bfq_service_tree *st, bfq_entity *entity)
{
    bfq_queue *bfqq = bfq_entity_to_bfqq_checked(entity);
    if (entity == st->first_idle) {
        // The neighbour is looked up while the node is still linked; after the erase there is
        // nothing to follow.
        rbtree_node *next = rb_next(&entity->rb_node);
        st->first_idle = next ? entity_of(next) : nullptr;
    }
    if (entity == st->last_idle) {
        rbtree_node *prev = rb_prev(&entity->rb_node);
        st->last_idle = prev ? entity_of(prev) : nullptr;
    }
    rb_erase(&entity->rb_node, &st->idle);
    RB_CLEAR_NODE(&entity->rb_node);
    entity->tree = nullptr;
    list_del_init(&bfqq->bfqq_list);
}

// The entity leaves the scheduler: its weight leaves the sum and, unless it is in service (the
// end of service drops that reference), the queue loses the reference it held.
void bfq_forget_entity(bfq_service_tree *st, bfq_entity *entity, bool is_in_service)
{
    bfq_queue *bfqq = bfq_entity_to_bfqq_checked(entity);
    entity->on_st_or_in_serv = false;
    st->wsum -= unsigned(entity->weight);
    // The put comes last because it may free the queue, and the entity lives inside it.
    if (!is_in_service)
        bfq_put_queue(bfqq);
}

void bfq_forget_idle(bfq_service_tree *st)
{
    bfq_entity *first_idle = st->first_idle, *last_idle = st->last_idle;
    // With nothing active, a virtual time that ran past the idle entities is pulled back: at vtime
    // 100 and a last finish of 80 it becomes 80. The test below then drops one entity, so a full
    // idle tree empties over several calls.
    if (RB_EMPTY_ROOT(&st->active) && last_idle && !bfq_gt(last_idle->finish, st->vtime))
        st->vtime = last_idle->finish;
    if (first_idle && !bfq_gt(first_idle->finish, st->vtime))
        bfq_put_idle_entity(st, first_idle);
}

void bfq_update_vtime(bfq_service_tree *st, u64 new_value)
{
    if (bfq_gt(new_value, st->vtime)) {
        st->vtime = new_value;
        bfq_forget_idle(st);
    }
}

void bfq_update_fin_time_enqueue(bfq_entity *entity, bfq_service_tree *st, bool backshifted)
{
    bfq_queue *bfqq = bfq_entity_to_bfqq_checked(entity);
    // The weight must settle before the finish is computed from it. The call may also return
    // another class's tree and reset the start, so the returned tree is used from here on.
    st = __bfq_entity_update_weight_prio(st, entity, true);
    bfq_calc_finish(entity, unsigned(entity->budget));
    // A back-shifted entity whose finish still lies behind the virtual time is pushed
    // forward, less so for a weight-raised queue.
    if (backshifted && bfq_gt(st->vtime, entity->finish)) {
        // At vtime 100 and finish 70 both times move by 30, or by 1 if the weight is raised 30
        // times. Moving both keeps the span that the budget pays for.
        u64 delta = st->vtime - entity->finish;
        if (bfqq->wr_coeff > 1)
            delta = div64_u64(delta, bfqq->wr_coeff);
        entity->start += delta;
        entity->finish += delta;
    }
    bfq_active_insert(st, entity);
}

void __bfq_activate_entity(bfq_entity *entity, bool non_blocking_wait_rq)
{
    bfq_service_tree *st = bfq_entity_service_tree(entity);
    bool backshifted = false;
    u64 min_vstart;
    // With the flag set and the old finish behind the virtual time, the start is taken from that
    // finish: at vtime 100 and finish 70 it is 70, not 100, so the pause costs the queue less of
    // its place.
    if (non_blocking_wait_rq && bfq_gt(st->vtime, entity->finish)) {
        backshifted = true;
        min_vstart = entity->finish;
    } else {
        min_vstart = st->vtime;
    }
    // On the idle tree the weight and reference are still counted, so nothing is added. A finish
    // of 120 at vtime 100 makes the start 120: leaving and coming back wins no earlier slot.
    if (entity->tree == &st->idle) {
        bfq_idle_extract(st, entity);
        entity->start = bfq_gt(min_vstart, entity->finish) ? min_vstart : entity->finish;
    } else {
        entity->start = min_vstart;
        // These steps mirror bfq_forget_entity and must precede the enqueue, whose weight update
        // may subtract the current weight from wsum.
        st->wsum += unsigned(entity->weight);
        bfq_entity_to_bfqq_checked(entity)->ref++;
        entity->on_st_or_in_serv = true;
    }
    bfq_update_fin_time_enqueue(entity, st, backshifted);
}

void __bfq_requeue_entity(bfq_entity *entity)
{
    bfq_sched_data *sd = entity->sched_data;
    bfq_service_tree *st = bfq_entity_service_tree(entity);
    if (entity == sd->in_service_entity) {
        // The budget was an estimate; the finish is now reset from the service received and the
        // next round starts there. If 30 of 80 budgeted sectors were used, the other 50 are not
        // charged.
        bfq_calc_finish(entity, unsigned(entity->service));
        entity->start = entity->finish;
        if (entity->tree)
            bfq_active_extract(st, entity);
    } else {
        bfq_active_extract(st, entity);
    }
    bfq_update_fin_time_enqueue(entity, st, false);
}

void __bfq_activate_requeue_entity(bfq_entity *entity, bool non_blocking_wait_rq)
{
    bfq_service_tree *st = bfq_entity_service_tree(entity);
    // The entity in service needs its own test, since bfq_get_next_queue takes it off the active
    // tree.
    if (entity->sched_data->in_service_entity == entity || entity->tree == &st->active)
        __bfq_requeue_entity(entity);
    else
        __bfq_activate_entity(entity, non_blocking_wait_rq);
}

// The tree must not be empty. The root's min_start covers the whole tree, so jumping to it makes
// at least one entity eligible: vtime 50 with starts 70 and 90 gives 70.
u64 bfq_calc_vtime_jump(bfq_service_tree *st)
{
    bfq_entity *root_entity = entity_of(st->active.node);
    if (bfq_gt(root_entity->min_start, st->vtime))
        return root_entity->min_start;
    return st->vtime;
}

bfq_entity *bfq_first_active_entity(bfq_service_tree *st, u64 vtime)
{
    bfq_entity *entry = nullptr;
    rbtree_node *node = st->active.node;
    while (node) {
        bfq_entity *e = entity_of(node);
    left:
        if (!bfq_gt(e->start, vtime))
            entry = e;
        if (node->left) {
            bfq_entity *l = entity_of(node->left);
            // A left child whose min_start is after vtime has no eligible entity below it, so that
            // subtree is ruled out by one comparison.
            if (!bfq_gt(l->min_start, vtime)) {
                node = node->left;
                e = l;
                goto left;
            }
        }
        if (entry)
            break;
        node = node->right;
    }
    return entry;
}

bfq_entity *__bfq_lookup_next_entity(bfq_service_tree *st, bool in_service)
{
    if (RB_EMPTY_ROOT(&st->active))
        return nullptr;
    u64 new_vtime = bfq_calc_vtime_jump(st);
    // While a queue is in service its served sectors drive the clock, so the jump is used for this
    // search and not stored.
    if (!in_service)
        bfq_update_vtime(st, new_vtime);
    return bfq_first_active_entity(st, new_vtime);
}

bfq_entity *bfq_lookup_next_entity(bfq_sched_data *sd, bool expiration)
{
    bfq_service_tree *st = sd->service_tree;
    bfq_service_tree *idle_class_st = st + (BFQ_IOPRIO_CLASSES - 1);
    bfq_entity *entity = nullptr;
    unsigned class_idx = 0;
    // After a long wait the idle class is looked at first, for one slot.
    if (time_is_before_jiffies(sd->bfq_class_idle_last_service + BFQ_CL_IDLE_TIMEOUT)) {
        if (!RB_EMPTY_ROOT(&idle_class_st->active))
            class_idx = BFQ_IOPRIO_CLASSES - 1;
        // The stamp is renewed even if the idle class had nothing to serve, so its next early look
        // is a full timeout away.
        sd->bfq_class_idle_last_service = jiffies;
    }
    for (; class_idx < BFQ_IOPRIO_CLASSES; class_idx++) {
        entity = __bfq_lookup_next_entity(st + class_idx, sd->in_service_entity && !expiration);
        if (entity)
            break;
    }
    return entity;
}

void bfq_update_next_in_service(bfq_sched_data *sd, bfq_entity *new_entity, bool expiration)
{
    bfq_entity *next_in_service = sd->next_in_service;
    bool change_without_lookup = false;
    // A null entity, or the present candidate with changed times, falls through to the full
    // lookup.
    if (new_entity && new_entity != next_in_service) {
        bfq_service_tree *new_entity_st = bfq_entity_service_tree(new_entity);
        change_without_lookup = true;
        if (next_in_service) {
            // The newcomer wins without a lookup if it shares the candidate's class, is eligible
            // and finishes earlier: at vtime 100 against a finish of 150, times 90 to 130 win,
            // while a start of 110 forces a lookup.
            bool new_eligible = !bfq_gt(new_entity->start, new_entity_st->vtime);
            change_without_lookup = new_entity_st == bfq_entity_service_tree(next_in_service) &&
                                    new_eligible && bfq_gt(next_in_service->finish, new_entity->finish);
        }
        if (change_without_lookup)
            next_in_service = new_entity;
    }
    if (!change_without_lookup)
        next_in_service = bfq_lookup_next_entity(sd, expiration);
    sd->next_in_service = next_in_service;
}

void bfq_activate_requeue_entity(bfq_entity *entity, bool non_blocking_wait_rq, bool expiration)
{
    __bfq_activate_requeue_entity(entity, non_blocking_wait_rq);
    bfq_update_next_in_service(entity->sched_data, entity, expiration);
}

bool __bfq_deactivate_entity(bfq_entity *entity, bool ins_into_idle_tree)
{
    bfq_sched_data *sd = entity->sched_data;
    if (!entity->on_st_or_in_serv)
        return false;
    bfq_service_tree *st = bfq_entity_service_tree(entity);
    bool is_in_service = entity == sd->in_service_entity;
    // The finish is corrected to the service received before the comparison with vtime below; a
    // queue that used little of its budget would otherwise stay on the idle tree too long.
    bfq_calc_finish(entity, unsigned(entity->service));
    if (is_in_service)
        sd->in_service_entity = nullptr;
    else
        entity->service = 0;
    if (entity->tree == &st->active)
        bfq_active_extract(st, entity);
    else if (entity->tree == &st->idle)
        bfq_idle_extract(st, entity);
    // A finish still ahead of the virtual time must hold back a later start, so the entity waits
    // on the idle tree with its weight and reference kept. A finish at or behind it holds nothing
    // back, and the entity is forgotten.
    if (!ins_into_idle_tree || !bfq_gt(entity->finish, st->vtime))
        bfq_forget_entity(st, entity, is_in_service);
    else
        bfq_idle_insert(st, entity);
    return true;
}

void bfq_deactivate_entity(bfq_entity *entity, bool ins_into_idle_tree, bool expiration)
{
    bfq_sched_data *sd = entity->sched_data;
    bool was_next = sd->next_in_service == entity;
    if (!__bfq_deactivate_entity(entity, ins_into_idle_tree))
        return;
    if (was_next)
        bfq_update_next_in_service(sd, nullptr, expiration);
}

bfq_weight_counter *counter_of(rbtree_node *n) { return container_of(n, bfq_weight_counter, weights_node); }

} // namespace

void bfq_init_entity(bfq_entity *entity, bfq_group *bfqg)
{
    bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
    // The new values are copied without touching a wsum or a weight counter, so the entity must
    // not be counted in a service tree yet.
    entity->weight = entity->new_weight;
    entity->orig_weight = entity->new_weight;
    if (bfqq) {
        bfqq->ioprio = bfqq->new_ioprio;
        bfqq->ioprio_class = bfqq->new_ioprio_class;
    }
    entity->parent = nullptr;
    entity->sched_data = &bfqg->sched_data;
    RB_CLEAR_NODE(&entity->rb_node);
}

bfq_service_tree *bfq_entity_service_tree(bfq_entity *entity)
{
    return entity->sched_data->service_tree + bfq_class_idx(entity);
}

bfq_service_tree *__bfq_entity_update_weight_prio(bfq_service_tree *old_st, bfq_entity *entity, bool update_class_too)
{
    bfq_service_tree *new_st = old_st;
    if (!entity->prio_changed)
        return new_st;
    bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
    // The old weight leaves the old tree's sum before anything changes, and the final weight joins
    // the new tree's sum below; otherwise wsum would drift from the weights it stands for.
    old_st->wsum -= unsigned(entity->weight);
    if (entity->new_weight != entity->orig_weight) {
        if (entity->new_weight < BFQ_MIN_WEIGHT || entity->new_weight > BFQ_MAX_WEIGHT) {
            pr_crit("update_weight_prio: new_weight %d\n", entity->new_weight);
            entity->new_weight = entity->new_weight < BFQ_MIN_WEIGHT ? BFQ_MIN_WEIGHT : BFQ_MAX_WEIGHT;
        }
        entity->orig_weight = entity->new_weight;
        int level = IOPRIO_NR_LEVELS - entity->new_weight / BFQ_WEIGHT_CONVERSION_COEFF;
        bfqq->ioprio = u16(level < 0 ? 0 : level);
    }
    if (update_class_too)
        bfqq->ioprio_class = bfqq->new_ioprio_class;
    // If the class change is postponed and still pending, the mark stays set so that a later call
    // can complete it.
    if (!update_class_too || bfqq->ioprio_class == bfqq->new_ioprio_class)
        entity->prio_changed = 0;
    new_st = bfq_entity_service_tree(entity);
    int prev_weight = entity->weight;
    // An original weight of 100 raised 30 times counts as 3000; orig_weight itself is untouched by
    // raising.
    int new_weight = entity->orig_weight * int(bfqq->wr_coeff);
    if (prev_weight != new_weight) {
        // The queue moves to the counter of its new weight (raised queues are not counted).
        bfq_weights_tree_remove(bfqq);
        entity->weight = new_weight;
        if (bfqq->wr_coeff == 1 && (bfq_bfqq_busy(bfqq) || bfqq->dispatched))
            bfq_weights_tree_add(bfqq);
    }
    new_st->wsum += unsigned(entity->weight);
    // A start is measured on one class's clock and means nothing on another's. The finish is left
    // for the caller to recompute.
    if (new_st != old_st)
        entity->start = new_st->vtime;
    return new_st;
}

void bfq_put_idle_entity(bfq_service_tree *st, bfq_entity *entity)
{
    bfq_idle_extract(st, entity);
    bfq_forget_entity(st, entity, entity == entity->sched_data->in_service_entity);
}

void bfq_bfqq_served(bfq_queue *bfqq, int served)
{
    bfq_entity *entity = &bfqq->entity;
    if (!bfqq->service_from_backlogged)
        bfqq->first_IO_time = jiffies;
    if (bfqq->wr_coeff > 1)
        bfqq->service_from_wr += unsigned(served);
    bfqq->service_from_backlogged += unsigned(served);
    bfq_service_tree *st = bfq_entity_service_tree(entity);
    entity->service += served;
    // The class clock moves by the service over the sum of weights: 80 sectors at a wsum of 400
    // move it as far as 20 sectors move the times of a queue of weight 100.
    st->vtime += bfq_delta(unsigned(served), st->wsum);
    bfq_forget_idle(st);
}

void bfq_bfqq_charge_time(bfq_data *bfqd, bfq_queue *bfqq, unsigned long time_ms)
{
    bfq_entity *entity = &bfqq->entity;
    constexpr unsigned long timeout_ms = 125; // the default budget timeout, not the tunable
    unsigned long bounded_time_ms = time_ms < timeout_ms ? time_ms : timeout_ms;
    // With a maximum budget of 16000, 50 ms counts as 16000 * 50 / 125 = 6400 sectors, and longer
    // than 125 ms counts as the full budget. The charge is then raised to the service already
    // recorded, so the difference passed on is not negative.
    int tot_serv_to_charge = int(u64(bfqd->bfq_max_budget) * bounded_time_ms / timeout_ms);
    if (tot_serv_to_charge < entity->service)
        tot_serv_to_charge = entity->service;
    if (tot_serv_to_charge > entity->budget)
        entity->budget = tot_serv_to_charge;
    bfq_bfqq_served(bfqq, tot_serv_to_charge - entity->service);
}

bool next_queue_may_preempt(bfq_data *bfqd)
{
    bfq_sched_data *sd = &bfqd->root_group->sched_data;
    return sd->next_in_service != sd->in_service_entity;
}

bfq_queue *bfq_get_next_queue(bfq_data *bfqd)
{
    bfq_sched_data *sd = &bfqd->root_group->sched_data;
    if (!bfq_tot_busy_queues(bfqd))
        return nullptr;
    bfq_entity *entity = sd->next_in_service;
    if (!entity)
        return nullptr;
    // The mark is set before the next lookup, which then leaves the virtual time alone. The entity
    // goes off the active tree but stays in wsum.
    sd->in_service_entity = entity;
    if (entity->tree)
        bfq_active_extract(bfq_entity_service_tree(entity), entity);
    bfq_update_next_in_service(sd, nullptr, false);
    return bfq_entity_to_bfqq(entity);
}

bool __bfq_bfqd_reset_in_service(bfq_data *bfqd)
{
    bfq_queue *in_serv_bfqq = bfqd->in_service_queue;
    bfq_entity *entity = &in_serv_bfqq->entity;
    bfq_clear_bfqq_wait_request(in_serv_bfqq);
    hrtimer_try_to_cancel(&bfqd->idle_slice_timer);
    bfqd->in_service_queue = nullptr;
    bfqd->root_group->sched_data.in_service_entity = nullptr;
    // An entity on no tree keeps only the reference of its service: it goes now.
    if (!entity->tree) {
        // The count is read before the put, which may free the queue. A count of 1 was the last
        // reference, and true tells the caller that the queue is gone.
        int ref = in_serv_bfqq->ref;
        entity->on_st_or_in_serv = false;
        bfq_put_queue(in_serv_bfqq);
        if (ref == 1)
            return true;
    }
    return false;
}

void bfq_deactivate_bfqq(bfq_data *bfqd, bfq_queue *bfqq, bool ins_into_idle_tree, bool expiration)
{
    (void)bfqd;
    bfq_deactivate_entity(&bfqq->entity, ins_into_idle_tree, expiration);
}

void bfq_activate_bfqq(bfq_data *bfqd, bfq_queue *bfqq)
{
    (void)bfqd;
    bfq_activate_requeue_entity(&bfqq->entity, bfq_bfqq_non_blocking_wait_rq(bfqq), false);
    bfq_clear_bfqq_non_blocking_wait_rq(bfqq);
}

void bfq_requeue_bfqq(bfq_data *bfqd, bfq_queue *bfqq, bool expiration)
{
    (void)bfqd;
    bfq_activate_requeue_entity(&bfqq->entity, false, expiration);
}

void bfq_del_bfqq_busy(bfq_queue *bfqq, bool expiration)
{
    bfq_data *bfqd = bfqq->bfqd;
    bfq_clear_bfqq_busy(bfqq);
    bfqd->busy_queues[bfqq->ioprio_class - 1]--;
    if (bfqq->wr_coeff > 1)
        bfqd->wr_busy_queues--;
    bfq_deactivate_bfqq(bfqd, bfqq, true, expiration);
    // Requests still in flight keep the queue in its weight counter after it stops being busy.
    if (!bfqq->dispatched)
        bfq_weights_tree_remove(bfqq);
}

void bfq_add_bfqq_busy(bfq_queue *bfqq)
{
    bfq_data *bfqd = bfqq->bfqd;
    // Activation comes first because it can apply a pending class change, and the busy count must
    // go to the class the queue ends up in.
    bfq_activate_bfqq(bfqd, bfqq);
    bfq_mark_bfqq_busy(bfqq);
    bfqd->busy_queues[bfqq->ioprio_class - 1]++;
    if (!bfqq->dispatched && bfqq->wr_coeff == 1)
        bfq_weights_tree_add(bfqq);
    if (bfqq->wr_coeff > 1)
        bfqd->wr_busy_queues++;
    // The queue is the freshest of its waker's woken queues.
    if (!hlist_unhashed(&bfqq->woken_list_node) && &bfqq->woken_list_node != bfqq->waker_bfqq->woken_list.first) {
        hlist_del_init(&bfqq->woken_list_node);
        hlist_add_head(&bfqq->woken_list_node, &bfqq->waker_bfqq->woken_list);
    }
}

void bfq_weights_tree_add(bfq_queue *bfqq)
{
    bfq_data *bfqd = bfqq->bfqd;
    bfq_entity *entity = &bfqq->entity;
    // Queues of equal weight share one node: two of weight 100 give a single counter with
    // num_active 2. A queue already counted is left alone, so repeated calls add nothing.
    if (bfqq->weight_counter)
        return;
    rbtree_root_cached *root = &bfqd->queue_weights_tree;
    rbtree_node **n = &root->root.node, *parent = nullptr;
    bool leftmost = true;
    while (*n) {
        bfq_weight_counter *c = counter_of(*n);
        parent = *n;
        if (int(c->weight) == entity->weight) {
            bfqq->weight_counter = c;
            goto inc_counter;
        }
        if (entity->weight < int(c->weight)) {
            n = &(*n)->left;
        } else {
            n = &(*n)->right;
            leftmost = false;
        }
    }
    bfqq->weight_counter = static_cast<bfq_weight_counter *>(kzalloc(sizeof(bfq_weight_counter), GFP_ATOMIC));
    // Without memory the queue is simply not counted.
    if (!bfqq->weight_counter)
        return;
    bfqq->weight_counter->weight = unsigned(entity->weight);
    rb_link_node(&bfqq->weight_counter->weights_node, parent, n);
    // The flag survives a descent that never turned right, which is when the new weight is the
    // smallest.
    rb_insert_color_cached(&bfqq->weight_counter->weights_node, root, leftmost);
inc_counter:
    bfqq->weight_counter->num_active++;
    bfqq->ref++;
}

void bfq_weights_tree_remove(bfq_queue *bfqq)
{
    if (!bfqq->weight_counter)
        return;
    bfq_data *bfqd = bfqq->bfqd;
    bfqq->weight_counter->num_active--;
    if (!bfqq->weight_counter->num_active) {
        rb_erase_cached(&bfqq->weight_counter->weights_node, &bfqd->queue_weights_tree);
        kfree(bfqq->weight_counter);
    }
    // The pointer is cleared before the put, which may free the queue.
    bfqq->weight_counter = nullptr;
    bfq_put_queue(bfqq);
}

} // namespace vorel
