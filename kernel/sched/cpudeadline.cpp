// The deadline heap of a root domain: a max-heap of CPUs keyed by the earliest deadline each
// runs, so that the root is the CPU whose most urgent deadline is the latest (the best place
// for a task with an earlier one), and the mask of online CPUs that run no deadline task.
// Each element knows its heap position (idx, -1 when absent); the heap has its own lock.
#include "sched.h"

#include <vorel/errno.h>
#include <vorel/slab.h>

namespace vorel {

// The heap is stored by position, children of i at 2i+1 and 2i+2: position 1 has children 3 and 4,
// and both (3-1)/2 and (4-1)/2 lead back to 1.
static int cpudl_parent(int i) { return (i - 1) / 2; }
static int cpudl_left(int i) { return 2 * i + 1; }
static int cpudl_right(int i) { return 2 * i + 2; }

// Expects idx to be below size, and the caller to hold the heap lock. The moving element is kept
// in locals and written once at the end, so each level costs one copy instead of a swap.
void cpudl_heapify_down(cpudl *cp, int idx)
{
    int orig_cpu = cp->elements[idx].cpu;
    u64 orig_dl = cp->elements[idx].dl;
    if (cpudl_left(idx) >= cp->size)
        return;
    // Move the later child up until the original element is later than both children.
    for (;;) {
        int l = cpudl_left(idx), r = cpudl_right(idx), largest = idx;
        u64 largest_dl = orig_dl;
        // With 40 at idx and children 90 and 70, the left child raises largest_dl to 90, so 70
        // then fails the test and 90 moves up. Comparing the right child with orig_dl instead
        // would pick 70 and break the order.
        if (l < cp->size && dl_time_before(orig_dl, cp->elements[l].dl)) {
            largest = l;
            largest_dl = cp->elements[l].dl;
        }
        if (r < cp->size && dl_time_before(largest_dl, cp->elements[r].dl))
            largest = r;
        if (largest == idx)
            break;
        cp->elements[idx].cpu = cp->elements[largest].cpu;
        cp->elements[idx].dl = cp->elements[largest].dl;
        // One array serves two indexings: cpu and dl belong to a heap position, while idx belongs
        // to a CPU number. Each move must therefore update idx in the entry of the CPU that moved.
        cp->elements[cp->elements[idx].cpu].idx = idx;
        idx = largest;
    }
    cp->elements[idx].cpu = orig_cpu;
    cp->elements[idx].dl = orig_dl;
    cp->elements[orig_cpu].idx = idx;
}

void cpudl_heapify_up(cpudl *cp, int idx)
{
    if (idx == 0)
        return;
    int orig_cpu = cp->elements[idx].cpu;
    u64 orig_dl = cp->elements[idx].dl;
    do {
        int p = cpudl_parent(idx);
        // An equal deadline does not stop the climb, so a newcomer passes a parent with the same
        // deadline.
        if (dl_time_before(orig_dl, cp->elements[p].dl))
            break;
        cp->elements[idx].cpu = cp->elements[p].cpu;
        cp->elements[idx].dl = cp->elements[p].dl;
        cp->elements[cp->elements[idx].cpu].idx = idx;
        idx = p;
    } while (idx != 0);
    cp->elements[idx].cpu = orig_cpu;
    cp->elements[idx].dl = orig_dl;
    cp->elements[orig_cpu].idx = idx;
}

void cpudl_heapify(cpudl *cp, int idx)
{
    // A changed key can violate the order in one direction only, so one comparison with the parent
    // picks the way. The root has no parent and can only sink.
    if (idx > 0 && dl_time_before(cp->elements[cpudl_parent(idx)].dl, cp->elements[idx].dl))
        cpudl_heapify_up(cp, idx);
    else
        cpudl_heapify_down(cp, idx);
}

static int cpudl_maximum(cpudl *cp) { return cp->elements[0].cpu; }

int cpudl_find(cpudl *cp, task_struct *p, cpumask *later_mask)
{
    const sched_dl_entity *dl_se = &p->dl;
    // Free CPUs win over the heap: if the task may run on any of them, the mask holds them all and
    // the root is not examined. With a null later_mask only the root is tested.
    if (later_mask && cpumask_and(later_mask, p->cpus_ptr, &cp->free_cpus))
        return 1;
    int best_cpu = cpudl_maximum(cp);
    WARN_ON_ONCE(best_cpu != -1 && best_cpu != 0);
    if (best_cpu >= 0 && cpumask_test_cpu(unsigned(best_cpu), p->cpus_ptr) &&
        dl_time_before(dl_se->deadline, cp->elements[0].dl)) {
        if (later_mask)
            cpumask_set_cpu(unsigned(best_cpu), later_mask);
        return 1;
    }
    return 0;
}

void cpudl_clear(cpudl *cp, int cpu, bool online)
{
    if (WARN_ON(cpu < 0 || unsigned(cpu) >= nr_cpu_ids))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&cp->lock, flags);
    int old_idx = cp->elements[cpu].idx;
    if (old_idx != -1) {
        // The last element fills the hole. It may come from another subtree and be later than its
        // new parent: in 100, 50, 90, 40, 30, 80, removing 40 puts 80 below 50, so it has to
        // climb.
        int new_cpu = cp->elements[cp->size - 1].cpu;
        cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
        cp->elements[old_idx].cpu = new_cpu;
        cp->size--;
        cp->elements[new_cpu].idx = old_idx;
        // Must follow the line above: when the CPU removed is itself the last element, both writes
        // hit the same entry and -1 has to remain.
        cp->elements[cpu].idx = -1;
        // False when the last position was removed, as nothing is left there to reorder.
        if (old_idx < cp->size)
            cpudl_heapify(cp, old_idx);
    }
    // Runs even if the CPU was not in the heap, so the call also serves to add or withdraw an idle
    // CPU from the mask.
    if (online)
        cpumask_set_cpu(unsigned(cpu), &cp->free_cpus);
    else
        cpumask_clear_cpu(unsigned(cpu), &cp->free_cpus);
    raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set(cpudl *cp, int cpu, u64 dl)
{
    if (WARN_ON(cpu < 0 || unsigned(cpu) >= nr_cpu_ids))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&cp->lock, flags);
    int old_idx = cp->elements[cpu].idx;
    if (old_idx == -1) {
        int new_idx = cp->size++;
        cp->elements[new_idx].dl = dl;
        cp->elements[new_idx].cpu = cpu;
        cp->elements[cpu].idx = new_idx;
        // A new element starts as a leaf, so it can only move up.
        cpudl_heapify_up(cp, new_idx);
        cpumask_clear_cpu(unsigned(cpu), &cp->free_cpus);
    } else {
        cp->elements[old_idx].dl = dl;
        cpudl_heapify(cp, old_idx);
    }
    raw_spin_unlock_irqrestore(&cp->lock, flags);
}

int cpudl_init(cpudl *cp)
{
    raw_spin_lock_init(&cp->lock);
    cp->size = 0;
    cpumask_clear(&cp->free_cpus);
    cp->elements = static_cast<cpudl_item *>(kcalloc(nr_cpu_ids, sizeof(cpudl_item), GFP_KERNEL));
    if (!cp->elements)
        return -ENOMEM;
    // Zeroed memory would claim that every CPU sits at position 0, so absence has to be written
    // explicitly.
    for (unsigned i = 0; i < nr_cpu_ids; i++)
        cp->elements[i].idx = -1;
    return 0;
}

void cpudl_cleanup(cpudl *cp)
{
    kfree(cp->elements);
    cp->elements = nullptr;
}

} // namespace vorel
