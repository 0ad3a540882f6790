// The fragment-queue engine: a protocol's queue cache, a namespace's directory of queues in a
// resizable hash table, each queue's fragments kept in a red-black tree of runs (fragments that
// follow each other without a gap), duplicate and overlap detection, gluing the fragments into
// one packet, the memory accounting of everything queued, and the teardown of a namespace.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/inet_frag.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/panic.h>
#include <vorel/slab.h>
#include <vorel/net_namespace.h>
#include <vorel/sock.h>
#include <vorel/sysctl.h>

namespace vorel {

// Collects the fragments of a packet in a queue found by key, then joins them into one skb.
// inet_frag_find looks a queue up or creates it, inet_frag_queue_insert files a fragment by its
// byte range, and inet_frag_reasm_prepare followed by inet_frag_reasm_finish hangs the rest on a
// head. A queue starts with two references, the table's and the timer's; inet_frag_kill counts
// those it takes back and its caller drops them. The fqdir's mem counter must get back on exit
// what was charged on entry. A namespace closes in steps: fqdir_pre_exit, fqdir_exit, the table
// worker, the delayed free.
workqueue *inet_frag_wq;

// Index: the ECN codepoints seen (bit 1 Not-ECT, 2 ECT(1), 4 ECT(0), 8 CE).  Not-ECT mixed with
// any ECN-capable codepoint is invalid; CE mixed with ECT(1)/ECT(0) sets CE; the rest keep the TOS.
const u8 ip_frag_ecn_table[16] = {
    0,    0,    0,    0xff, 0, 0xff, 0, 0xff, // 0..7
    0,    0xff, 3,    0xff, 3, 0xff, 3, 0xff, // 8..15
};

// A null directory counts as empty, here and in fqdir_nqueues.
long frag_mem_limit(const fqdir *fqdir) { return fqdir ? atomic_long_read(&fqdir->mem) : 0; }

unsigned int fqdir_nqueues(const fqdir *fqdir)
{
    return fqdir ? unsigned(atomic_read(&fqdir->rhashtable.nelems)) : 0;
}

static inline void sub_frag_mem_limit(fqdir *fqdir, long val) { atomic_long_add(-val, &fqdir->mem); }
// val may be negative: inet_frag_reasm_prepare passes the truesize change of skb_unclone,
// whichever way it went.
static inline void add_frag_mem_limit(fqdir *fqdir, long val) { atomic_long_add(val, &fqdir->mem); }

// ---- registration ---------------------------------------------------------------------------------

int inet_frags_init(frag_engine_proto *f)
{
    // Objects are qsize bytes long and are used from their start as an inet_frag_queue, so a
    // protocol's larger record must begin with one.
    f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, 0, nullptr);
    if (!f->frags_cachep)
        return -ENOMEM;
    // This reference belongs to the registration; fqdir_init adds one per directory and
    // fqdir_free_fn drops it.
    refcount_set(&f->refcnt, 1);
    init_completion(&f->completion);
    return 0;
}

// Blocks until the last directory of f is freed. With two directories left the count goes from 3
// to 2 here, and the wait lasts until fqdir_free_fn has brought it to 0. Only then can the cache
// go, because inet_frag_destroy_rcu still frees queues into it.
void inet_frags_fini(frag_engine_proto *f)
{
    if (refcount_dec_and_test(&f->refcnt))
        complete(&f->completion);
    wait_for_completion(&f->completion);
    kmem_cache_destroy(f->frags_cachep);
    f->frags_cachep = nullptr;
}

// ---- directories ----------------------------------------------------------------------------------

int fqdir_init(fqdir **fqdirp, frag_engine_proto *f, net *net)
{
    // Zeroed memory leaves high_thresh at 0, and inet_frag_find turns everything down while it is
    // 0, so the limits and the timeout must be set before the directory can hold queues.
    auto *fq = static_cast<fqdir *>(kzalloc(sizeof(fqdir), GFP_KERNEL));
    if (!fq)
        return -ENOMEM;
    fq->f = f;
    fq->net = net;
    int res = rhashtable_init(&fq->rhashtable, &f->rhash_params);
    if (res < 0) {
        kfree(fq);
        return res;
    }
    // Counted once the table exists, so the failure paths above have nothing to undo on f.
    refcount_inc(&f->refcnt);
    *fqdirp = fq;
    return 0;
}

// The directories whose tables are gone, freed together a second after the first joins.
static llist_head fqdir_free_list;

static void fqdir_free_fn(work_item *)
{
    // Takes the whole list at once; a directory that joins later finds it empty and queues the
    // work again.
    llist_node *kill_list = llist_del_all(&fqdir_free_list);
    // Every queue's freeing callback must have run before its cache's record can go.
    rcu_barrier();
    while (kill_list) {
        fqdir *fq = container_of(kill_list, fqdir, free_list);
        // The link lies inside fq, so it is read before the kfree below.
        kill_list = kill_list->next;
        frag_engine_proto *f = fq->f;
        if (refcount_dec_and_test(&f->refcnt))
            complete(&f->completion);
        kfree(fq);
    }
}

static delayed_work fqdir_free_work;
static bool fqdir_free_work_ready;

// Called by rhashtable_free_and_destroy for a queue still in the table. It gathers the references
// that nobody else will drop, possibly none, and puts them in one go.
static void inet_frags_free_cb(void *ptr, void *)
{
    auto *q = static_cast<inet_frag_queue *>(ptr);
    int count = 0;
    // A pending timer holds a reference that its handler will no longer drop. The sync variant
    // also waits for a running handler, so it must come before q->lock is taken, which the handler
    // may want.
    if (timer_delete_sync(&q->timer))
        count++;
    spin_lock_bh(&q->lock);
    // Makes inet_frag_destroy report the leftovers as timed out, not as consumed.
    q->flags |= INET_FRAG_DROP;
    // The table's reference is still due if inet_frag_kill never ran, or if it ran after the
    // directory died and left INET_FRAG_HASH_DEAD. A complete queue without that flag had this
    // reference counted by inet_frag_kill; counting it again would drop one too many.
    if (!(q->flags & INET_FRAG_COMPLETE)) {
        q->flags |= INET_FRAG_COMPLETE;
        count++;
    } else if (q->flags & INET_FRAG_HASH_DEAD) {
        count++;
    }
    spin_unlock_bh(&q->lock);
    inet_frag_putn(q, count);
}

static void fqdir_work_fn(work_item *work)
{
    fqdir *fq = container_of(work, fqdir, destroy_work);
    rhashtable_free_and_destroy(&fq->rhashtable, inet_frags_free_cb, nullptr);
    // llist_add returns true only when the list was empty, so a burst of exits shares one delayed
    // run and one rcu_barrier.
    if (llist_add(&fq->free_list, &fqdir_free_list))
        queue_delayed_work(system_wq, &fqdir_free_work, HZ);
}

// Returns at once; fq is torn down and freed later by the workers. The dead flag from
// fqdir_pre_exit is what keeps inet_frag_kill off the table meanwhile.
void fqdir_exit(fqdir *fq)
{
    // Initialised once, since a second INIT while the work is pending would wipe its queued state.
    if (!fqdir_free_work_ready) {
        INIT_DELAYED_WORK(&fqdir_free_work, fqdir_free_fn);
        fqdir_free_work_ready = true;
    }
    INIT_WORK(&fq->destroy_work, fqdir_work_fn);
    queue_work(inet_frag_wq ? inet_frag_wq : system_wq, &fq->destroy_work);
}

void fqdir_pre_exit(fqdir *fq)
{
    // No new queues, and kill/expiry leave the table alone from now on.
    WRITE_ONCE(fq->high_thresh, 0);
    // Set before the walk, so that an inet_frag_kill that sees it leaves its table entry to
    // inet_frags_free_cb.
    WRITE_ONCE(fq->dead, true);

    rhashtable_iter hti;
    rhashtable_walk_enter(&fq->rhashtable, &hti);
    rhashtable_walk_start(&hti);
    for (;;) {
        void *p = rhashtable_walk_next(&hti);
        if (IS_ERR(p)) {
            // The table was resized under the walk, which goes on and may show a queue twice; the
            // second visit finds it already empty.
            if (PTR_ERR(p) == -EAGAIN)
                continue;
            break;
        }
        if (!p)
            break;
        auto *q = static_cast<inet_frag_queue *>(p);
        spin_lock_bh(&q->lock);
        // A completed queue belongs to whoever completed it, so its fragments are left alone. For
        // the others only the fragments go now; the queue itself stays until the table is
        // destroyed.
        if (!(q->flags & INET_FRAG_COMPLETE))
            inet_frag_queue_flush(q, SKB_DROP_REASON_FRAG_REASM_TIMEOUT);
        spin_unlock_bh(&q->lock);
    }
    rhashtable_walk_stop(&hti);
    rhashtable_walk_exit(&hti);
}

// ---- queues ---------------------------------------------------------------------------------------

int inet_frag_kill(inet_frag_queue *q, int refs)
{
    // The result is refs plus the references released here, which the caller must then put. A live
    // queue with its timer pending, called with refs 1, gives 3: the caller's own, the timer's and
    // the table's. A second call on the same queue adds nothing, as the timer is off and
    // INET_FRAG_COMPLETE is set.
    if (timer_delete(&q->timer))
        refs++;
    if (!(q->flags & INET_FRAG_COMPLETE)) {
        fqdir *fq = q->fqdir;
        q->flags |= INET_FRAG_COMPLETE;
        rcu_read_lock();
        // Tested under the RCU read lock, which covers the removal as well.
        if (!READ_ONCE(fq->dead)) {
            rhashtable_remove_fast(&fq->rhashtable, &q->node, fq->f->rhash_params);
            refs++;
        } else {
            // The table keeps its entry and its reference; the flag tells inet_frags_free_cb to
            // drop it.
            q->flags |= INET_FRAG_HASH_DEAD;
        }
        rcu_read_unlock();
    }
    return refs;
}

// Runs after a grace period, so a lookup that met the queue in the table can finish with it. It
// reads q->fqdir, so the fqdir must outlive it; the rcu_barrier in fqdir_free_fn sees to that.
static void inet_frag_destroy_rcu(rcu_head *head)
{
    inet_frag_queue *q = container_of(head, inet_frag_queue, rcu);
    frag_engine_proto *f = q->fqdir->f;
    if (f->destructor)
        f->destructor(q);
    kmem_cache_free(f->frags_cachep, q);
}

// Frees the fragments run by run and returns the sum of their truesize. It leaves the memory
// counter alone, so the caller must subtract the result.
unsigned int inet_frag_rbtree_purge(rbtree_root *root, drop_reason reason)
{
    unsigned int sum = 0;
    rbtree_node *p = rb_first(root);
    while (p) {
        skbuff *skb = container_of(p, skbuff, rbnode);
        // The successor is taken before the erase, and next_frag below before the free, because
        // both links lie in the skb that goes away.
        p = rb_next(p);
        rb_erase(&skb->rbnode, root);
        while (skb) {
            skbuff *next = FRAG_CB(skb)->next_frag;
            sum += skb->truesize;
            kfree_skb_reason(skb, reason);
            skb = next;
        }
    }
    return sum;
}

// Empties the queue but keeps it alive; its own qsize stays charged until inet_frag_destroy.
// fqdir_pre_exit calls it with q->lock held.
void inet_frag_queue_flush(inet_frag_queue *q, drop_reason reason)
{
    if (!reason)
        reason = SKB_DROP_REASON_FRAG_REASM_TIMEOUT;
    unsigned int sum = inet_frag_rbtree_purge(&q->rb_fragments, reason);
    sub_frag_mem_limit(q->fqdir, long(sum));
    q->rb_fragments = rbtree_root{};
    // Both pointers refer to skbs just freed. A null tail is also how inet_frag_queue_insert knows
    // an empty queue.
    q->fragments_tail = nullptr;
    q->last_run_head = nullptr;
}

// The queue must be complete and its timer off by now, or the timer could fire on freed memory.
void inet_frag_destroy(inet_frag_queue *q)
{
    WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
    WARN_ON(timer_delete(&q->timer) != 0);
    drop_reason reason = (q->flags & INET_FRAG_DROP) ? SKB_DROP_REASON_FRAG_REASM_TIMEOUT : SKB_CONSUMED;
    fqdir *fq = q->fqdir;
    frag_engine_proto *f = fq->f;
    unsigned int sum_truesize = inet_frag_rbtree_purge(&q->rb_fragments, reason);
    // Returns the fragments' truesize and the qsize that inet_frag_alloc charged.
    sub_frag_mem_limit(fq, long(sum_truesize + f->qsize));
    call_rcu(&q->rcu, inet_frag_destroy_rcu);
}

// GFP_ATOMIC because inet_frag_find calls down here inside an RCU read section. The zeroed object
// starts with no flags, an empty tree and a null tail.
static inet_frag_queue *inet_frag_alloc(fqdir *fq, frag_engine_proto *f, const void *arg)
{
    auto *q = static_cast<inet_frag_queue *>(kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC));
    if (!q)
        return nullptr;
    q->fqdir = fq;
    // Must fill in q->key from arg, since inet_frag_create inserts the queue under that key.
    f->constructor(q, arg);
    add_frag_mem_limit(fq, long(f->qsize));
    timer_setup(&q->timer, f->frag_expire, 0);
    spin_lock_init(&q->lock);
    // One reference for the table, one for the timer.
    refcount_set(&q->refcnt, 2);
    return q;
}

// Returns the new queue, or null with *prev set to the queue that won the race or to an error
// pointer.
static inet_frag_queue *inet_frag_create(fqdir *fq, const void *arg, inet_frag_queue **prev)
{
    frag_engine_proto *f = fq->f;
    inet_frag_queue *q = inet_frag_alloc(fq, f, arg);
    if (!q) {
        *prev = static_cast<inet_frag_queue *>(ERR_PTR(-ENOMEM));
        return nullptr;
    }
    // Armed before the queue can be found in the table, which makes the timer's reference real
    // from the start.
    mod_timer(&q->timer, jiffies + static_cast<unsigned long>(fq->timeout));
    *prev = static_cast<inet_frag_queue *>(
        rhashtable_lookup_get_insert_key(&fq->rhashtable, &q->key, &q->node, f->rhash_params));
    if (!*prev)
        return q;
    // Another queue of the key came first (or the table refused this one).
    q->flags |= INET_FRAG_COMPLETE;
    // INET_FRAG_COMPLETE is already set, so inet_frag_kill does not touch the table. The 1 passed
    // in stands for the table reference never used; with the pending timer it becomes 2, the whole
    // initial count.
    inet_frag_putn(q, inet_frag_kill(q, 1));
    return nullptr;
}

inet_frag_queue *inet_frag_find(fqdir *fq, const void *key)
{
    // Above the threshold even existing queues take nothing: the check comes first.
    long high_thresh = READ_ONCE(fq->high_thresh);
    if (!high_thresh || frag_mem_limit(fq) > high_thresh)
        return nullptr;
    rcu_read_lock();
    auto *prev = static_cast<inet_frag_queue *>(rhashtable_lookup(&fq->rhashtable, key, fq->f->rhash_params));
    // After a lost race prev holds the winner, which is returned just like a queue found at once;
    // an error pointer becomes null below.
    if (!prev) {
        inet_frag_queue *fresh = inet_frag_create(fq, key, &prev);
        if (fresh)
            prev = fresh;
    }
    if (IS_ERR(prev))
        prev = nullptr;
    rcu_read_unlock();
    return prev;
}

// ---- the tree of runs -----------------------------------------------------------------------------

static inline skbuff *skb_rb_entry(rbtree_node *n) { return n ? container_of(n, skbuff, rbnode) : nullptr; }

static void fragcb_clear(skbuff *skb)
{
    skb->rbnode = rbtree_node{};
    FRAG_CB(skb)->next_frag = nullptr;
    // A fragment starts as a run of its own length; only the value in a run head is read later.
    FRAG_CB(skb)->frag_run_len = int(skb->len);
}

// Appends skb to the run that q's last run head starts.
static void fragrun_append_to_last(inet_frag_queue *q, skbuff *skb)
{
    fragcb_clear(skb);
    // The head's run length must grow with each append, as the tree search takes the run's end
    // from it. A run 0..1480 that gains 1480 bytes then covers 0..2960.
    FRAG_CB(q->last_run_head)->frag_run_len += int(skb->len);
    FRAG_CB(q->fragments_tail)->next_frag = skb;
    q->fragments_tail = skb;
}

// Makes skb a run of its own after the last one.
static void fragrun_create(inet_frag_queue *q, skbuff *skb)
{
    // The last run head is the rightmost node of the tree, so its right link is free and no search
    // is needed.
    fragcb_clear(skb);
    if (q->last_run_head)
        rb_link_node(&skb->rbnode, &q->last_run_head->rbnode, &q->last_run_head->rbnode.right);
    else
        rb_link_node(&skb->rbnode, nullptr, &q->rb_fragments.node);
    rb_insert_color(&skb->rbnode, &q->rb_fragments);
    q->fragments_tail = skb;
    q->last_run_head = skb;
}

// Files skb under the bytes offset..end. A refused skb is not linked anywhere and stays with the
// caller. Run lengths come from skb->len, so skb must already be trimmed to end - offset. With
// 0..2960 and 4440..5920 queued, 2960..4440 goes between them, 0..1480 is a duplicate and
// 1000..3000 an overlap.
int inet_frag_queue_insert(inet_frag_queue *q, skbuff *skb, int offset, int end)
{
    skbuff *last = q->fragments_tail;
    if (!last) {
        fragrun_create(q, skb);
    } else if (FRAG_CB(last)->ip_defrag_offset + int(last->len) < end) {
        // The common, ascending case.
        int last_end = FRAG_CB(last)->ip_defrag_offset + int(last->len);
        if (offset < last_end)
            return IPFRAG_OVERLAP;
        if (offset == last_end)
            fragrun_append_to_last(q, skb);
        else
            fragrun_create(q, skb);
    } else {
        // The new end does not pass the last fragment's, so its place is searched by whole runs.
        // Left means entirely before a run and right entirely after; touching ends do not overlap.
        // Lying within one run is a duplicate, even if the old fragments were cut differently.
        rbtree_node **rbn = &q->rb_fragments.node, *parent = nullptr;
        do {
            parent = *rbn;
            skbuff *curr = skb_rb_entry(parent);
            int curr_start = FRAG_CB(curr)->ip_defrag_offset;
            int curr_end = curr_start + FRAG_CB(curr)->frag_run_len;
            if (end <= curr_start)
                rbn = &parent->left;
            else if (offset >= curr_end)
                rbn = &parent->right;
            else if (offset >= curr_start && end <= curr_end)
                return IPFRAG_DUP;
            else
                return IPFRAG_OVERLAP;
        } while (*rbn);
        // A gap filler becomes a run of its own even when it touches its neighbours. The tail and
        // last_run_head stay as they are, since something later is already queued.
        fragcb_clear(skb);
        rb_link_node(&skb->rbnode, parent, rbn);
        rb_insert_color(&skb->rbnode, &q->rb_fragments);
    }
    FRAG_CB(skb)->ip_defrag_offset = offset;
    return IPFRAG_OK;
}

// ---- gluing ---------------------------------------------------------------------------------------

// Run heads are tree nodes; the other fragments of a run have their links cleared.
static bool in_tree(const inet_frag_queue *q, skbuff *skb)
{
    // The root has no parent and is therefore compared by address.
    return q->rb_fragments.node == &skb->rbnode || rb_parent(&skb->rbnode) != nullptr;
}

// Tells whether the skb's truesize is charged to a sending socket, in which case its growth must
// be charged there too.
static bool uses_wmem_accounting(const skbuff *skb)
{
    return skb->sk && (skb->destructor == sock_wfree || skb->destructor == __sock_wfree);
}

// Turns skb, the buffer the caller holds, into the head of the packet, whichever fragment it was,
// and returns the link where the next fragment goes, or null when an allocation failed. parent is
// the fragment before skb in its run and is used only if skb is not a run head.
void *inet_frag_reasm_prepare(inet_frag_queue *q, skbuff *skb, skbuff *parent)
{
    skbuff *head = skb_rb_entry(rb_first(&q->rb_fragments));
    sock *sk = nullptr;
    unsigned int orig_truesize = 0;
    void (*destructor)(skbuff *) = nullptr;
    skbuff **nextp = nullptr;
    int delta;

    if (uses_wmem_accounting(skb)) {
        sk = skb->sk;
        destructor = skb->destructor;
        orig_truesize = skb->truesize;
    }

    // skb carries some other fragment, so a clone takes over its data and its place, and skb then
    // takes over the first fragment's. Whatever pointed at skb must first point at fp, and
    // whatever pointed at the old head then at skb.
    if (head != skb) {
        skbuff *fp = skb_clone(skb, GFP_ATOMIC);
        if (!fp) {
            head = skb;
            goto out_restore_sk;
        }
        FRAG_CB(fp)->next_frag = FRAG_CB(skb)->next_frag;
        if (!in_tree(q, skb))
            FRAG_CB(parent)->next_frag = fp;
        else
            rb_replace_node(&skb->rbnode, &fp->rbnode, &q->rb_fragments);
        FRAG_CB(fp)->frag_run_len = FRAG_CB(skb)->frag_run_len;
        FRAG_CB(fp)->ip_defrag_offset = FRAG_CB(skb)->ip_defrag_offset;
        if (q->fragments_tail == skb)
            q->fragments_tail = fp;
        if (q->last_run_head == skb)
            q->last_run_head = fp;
        if (orig_truesize) {
            // The clone keeps no socket charge: the memory stays with skb.
            skb->sk = nullptr;
            skb->destructor = nullptr;
        }
        skb_morph(skb, head);
        // The queue's links and offsets are copied by hand here, as they were for fp above.
        FRAG_CB(skb)->next_frag = FRAG_CB(head)->next_frag;
        rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
        FRAG_CB(skb)->frag_run_len = FRAG_CB(head)->frag_run_len;
        FRAG_CB(skb)->ip_defrag_offset = FRAG_CB(head)->ip_defrag_offset;
        if (q->last_run_head == head)
            q->last_run_head = skb;
        if (q->fragments_tail == head)
            q->fragments_tail = skb;
        consume_skb(head);
        head = skb;
    }
    WARN_ON(FRAG_CB(head)->ip_defrag_offset != 0);

    // Unsharing may change truesize, and the directory is charged the difference so that
    // inet_frag_reasm_finish can later subtract the full amount.
    delta = -int(head->truesize);
    // The head's data must be its own.
    if (skb_unclone(head, GFP_ATOMIC))
        goto out_restore_sk;
    delta += int(head->truesize);
    if (delta)
        add_frag_mem_limit(q->fqdir, delta);

    // A head that carries a list of its own keeps it as one entry, so that later fragments are
    // appended after it.
    if (skb_has_frag_list(head)) {
        skbuff *clone = alloc_skb(0, GFP_ATOMIC);
        if (!clone)
            goto out_restore_sk;
        // The empty clone takes the old list and accounts for its bytes: with data_len 3000, of
        // which 1000 lie in page fragments, it gets 2000. The head's own len already includes them
        // and stays.
        skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
        skb_shinfo(head)->frag_list = clone;
        unsigned int plen = 0;
        for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
            plen += skb_shinfo(head)->frags[i].len;
        clone->data_len = head->data_len - plen;
        clone->len = clone->data_len;
        // Added to the head and to the directory alike, which keeps the two in step.
        head->truesize += clone->truesize;
        clone->csum = 0;
        clone->ip_summed = head->ip_summed;
        add_frag_mem_limit(q->fqdir, long(clone->truesize));
        nextp = &clone->next;
    } else {
        nextp = &skb_shinfo(head)->frag_list;
    }

out_restore_sk:
    // Also reached on failure, where nextp is still null, so the socket gets its charge back
    // either way.
    if (orig_truesize) {
        int ts_delta = int(head->truesize) - int(orig_truesize);
        // The head carries the socket's charge, grown by what it holds now.
        head->sk = sk;
        head->destructor = destructor;
        refcount_add(ts_delta, &sk->sk_wmem_alloc);
    }
    return nextp;
}

// reasm_data must be the non-null link from inet_frag_reasm_prepare. On return the tree is empty
// and head owns all the data; the caller still has to fix the protocol headers.
void inet_frag_reasm_finish(inet_frag_queue *q, skbuff *head, void *reasm_data, bool try_coalesce)
{
    sock *sk = uses_wmem_accounting(head) ? head->sk : nullptr;
    auto **nextp = static_cast<skbuff **>(reasm_data);
    unsigned int head_truesize = head->truesize;
    unsigned int sum_truesize = 0;

    // Moves data back to the network header, so that len covers it again.
    skb_push(head, unsigned(head->data - skb_network_header(head)));

    // Traverse the tree in order, to build the list.
    skbuff *fp = FRAG_CB(head)->next_frag;
    // The next run is looked up before the erase takes the head out of the tree.
    rbtree_node *rbn = rb_next(&head->rbnode);
    rb_erase(&head->rbnode, &q->rb_fragments);
    sum_truesize += head->truesize;
    while (rbn || fp) {
        // fp points to the next fragment of the current run; rbn to the next run.
        while (fp) {
            skbuff *next_frag = FRAG_CB(fp)->next_frag;
            bool stolen = false;
            int delta = 0;
            // Taken before coalescing, which may free fp.
            sum_truesize += fp->truesize;
            // Full checksums can be added up only if both sides have one; a mismatch drops the
            // head to CHECKSUM_NONE.
            if (head->ip_summed != fp->ip_summed)
                head->ip_summed = CHECKSUM_NONE;
            else if (head->ip_summed == CHECKSUM_COMPLETE)
                head->csum = csum_add(head->csum, fp->csum);
            if (try_coalesce && skb_try_coalesce(head, fp, &stolen, &delta)) {
                kfree_skb_partial(fp, stolen);
            } else {
                // The rbnode may share storage with the list links, so the old values must not
                // survive into frag_list.
                fp->prev = nullptr;
                fp->sk = nullptr;
                fp->destructor = nullptr;
                fp->next = nullptr;
                *nextp = fp;
                nextp = &fp->next;
                head->data_len += fp->len;
                head->len += fp->len;
                head->truesize += fp->truesize;
            }
            fp = next_frag;
        }
        // Move to the next run.
        if (rbn) {
            rbtree_node *rbnext = rb_next(rbn);
            fp = skb_rb_entry(rbn);
            rb_erase(rbn, &q->rb_fragments);
            rbn = rbnext;
        }
    }
    // The memory leaves the directory's account, because the packet no longer belongs to the
    // queue.
    sub_frag_mem_limit(q->fqdir, long(sum_truesize));

    *nextp = nullptr;
    head->next = nullptr;
    head->prev = nullptr;
    head->timestamp = q->stamp;
    head->tstamp_type = q->tstamp_type & 3;

    // With a head of 2304 and two fragments of 2304 each, the sum is 6912 and the socket is
    // charged 4608 more.
    if (sk)
        refcount_add(int(sum_truesize) - int(head_truesize), &sk->sk_wmem_alloc);
}

// Unlinks and returns the first fragment, or null if there is none; ownership passes to the
// caller.
skbuff *inet_frag_pull_head(inet_frag_queue *q)
{
    skbuff *head = skb_rb_entry(rb_first(&q->rb_fragments));
    if (!head)
        return nullptr;
    skbuff *skb = FRAG_CB(head)->next_frag;
    // The second fragment of the run takes the head's place in the tree, so the order holds
    // without rebalancing.
    if (skb)
        rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
    else
        rb_erase(&head->rbnode, &q->rb_fragments);
    head->rbnode = rbtree_node{};
    if (head == q->fragments_tail)
        q->fragments_tail = nullptr;
    if (head == q->last_run_head)
        q->last_run_head = skb;
    sub_frag_mem_limit(q->fqdir, long(head->truesize));
    return head;
}

// ---- settings -------------------------------------------------------------------------------------

int inet_frags_ns_ctl_register(net *n, const char *path, ctl_table *tmpl, size_t count, fqdir *fq,
                               ctl_table_header **hdrp)
{
    ctl_table *table = tmpl;
    // init_net uses the template itself; other namespaces need a copy, because the data pointers
    // below differ for each.
    if (!net_eq(n, &init_net)) {
        table = static_cast<ctl_table *>(kmemdup(tmpl, count * sizeof(ctl_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
    }
    // The template must list high threshold, low threshold, timeout and, if count exceeds 3, max
    // distance, in this order. Each threshold is the other's bound, which keeps low from passing
    // high.
    table[0].data = &fq->high_thresh;
    table[0].extra1 = &fq->low_thresh;
    table[1].data = &fq->low_thresh;
    table[1].extra2 = &fq->high_thresh;
    table[2].data = &fq->timeout;
    if (count > 3)
        table[3].data = &fq->max_dist;

    ctl_table_header *hdr = register_net_sysctl_sz(n, path, table, count);
    if (!hdr) {
        if (table != tmpl)
            kfree(table);
        return -ENOMEM;
    }
    *hdrp = hdr;
    return 0;
}

// Removes *hdrp (when set), frees a private copy of the table and clears *hdrp.
static void inet_frags_ns_ctl_unregister(ctl_table_header **hdrp, const ctl_table *tmpl)
{
    ctl_table_header *hdr = *hdrp;
    if (!hdr)
        return;
    // Read before unregistering, after which hdr may no longer be used.
    const ctl_table *table = hdr->table_arg;
    unregister_net_sysctl_table(hdr);
    *hdrp = nullptr;
    if (table != tmpl)
        kfree(table);
}

// The settings go first, because their entries point into the fqdir that fqdir_exit hands over for
// freeing.
void inet_frags_ns_exit(fqdir **fqdirp, ctl_table_header **hdrp, const ctl_table *tmpl)
{
    inet_frags_ns_ctl_unregister(hdrp, tmpl);
    if (*fqdirp) {
        fqdir_exit(*fqdirp);
        *fqdirp = nullptr;
    }
}

} // namespace vorel
