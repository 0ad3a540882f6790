// The I/O scheduler framework: the list of scheduler types, attaching and detaching a queue's
// scheduler instance, switching through the "scheduler" file, the "iosched" tunables, the
// request hash by end sector and the sort tree by start sector, and the merge lookups.
#include <vorel/elevator.h>

#include <vorel/bug.h>
#include <vorel/init.h>
#include <vorel/iocontext.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Keeps a global list of scheduler types, attaches and detaches scheduler instances on queues, and
// finds merge partners among queued requests. A switch has two halves: with the queue frozen and
// elevator_lock held the old instance is exited and the new one attached, and after the unfreeze
// the sysfs directories and old resources follow, with an elv_change_ctx carrying both instances
// across. A lookup takes a module reference, and an instance holds its own until its kobject is
// released. The merge lookup tries the last merged request, then the end-sector hash, then the
// scheduler's own hook.
static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_list);

// ---- Registry -------------------------------------------------------------------------------

bool elevator_match(const elevator_type *e, const char *name)
{
    return !strcmp(e->elevator_name, name) || (e->elevator_alias && !strcmp(e->elevator_alias, name));
}

static elevator_type *__elevator_find(const char *name)
{
    for (auto *e : list_entries(&elv_list, &elevator_type::list))
        if (elevator_match(e, name))
            return e;
    return nullptr;
}

elevator_type *elevator_find_get(const char *name)
{
    // The module reference is taken before the lock is dropped, so the type cannot be unregistered
    // and unloaded between the two steps. A module already on its way out gives null, just like an
    // unknown name.
    spin_lock(&elv_list_lock);
    elevator_type *e = __elevator_find(name);
    if (e && !try_module_get(e->elevator_owner))
        e = nullptr;
    spin_unlock(&elv_list_lock);
    return e;
}

void elevator_put(elevator_type *e) { module_put(e->elevator_owner); }

int elv_register(elevator_type *e)
{
    if (WARN_ON_ONCE(!e->ops.finish_request))
        return -EINVAL;
    if (WARN_ON_ONCE(!e->ops.insert_requests || !e->ops.dispatch_request))
        return -EINVAL;
    if (e->icq_size) {
        if (WARN_ON(e->icq_size < sizeof(io_cq)) || WARN_ON(e->icq_align < alignof(io_cq)))
            return -EINVAL;
        snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
        // Created before taking the spinlock, since the creation can sleep, and before the type is
        // listed, so that whoever finds the type finds its cache too. A name clash found below
        // undoes it.
        e->icq_cache = kmem_cache_create(e->icq_cache_name, unsigned(e->icq_size), unsigned(e->icq_align), 0, nullptr);
        if (!e->icq_cache)
            return -ENOMEM;
    }
    spin_lock(&elv_list_lock);
    if (__elevator_find(e->elevator_name) || (e->elevator_alias && __elevator_find(e->elevator_alias))) {
        spin_unlock(&elv_list_lock);
        if (e->icq_cache) {
            kmem_cache_destroy(e->icq_cache);
            e->icq_cache = nullptr;
        }
        return -EBUSY;
    }
    list_add_tail(&e->list, &elv_list);
    spin_unlock(&elv_list_lock);
    pr_info("io scheduler %s registered\n", e->elevator_name);
    return 0;
}

void elv_unregister(elevator_type *e)
{
    spin_lock(&elv_list_lock);
    list_del_init(&e->list);
    spin_unlock(&elv_list_lock);
    // The I/O-context records of this scheduler are freed through RCU: wait for them.
    if (e->icq_cache) {
        rcu_barrier();
        kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
    }
}

// ---- The "iosched" directory ----------------------------------------------------------------

static ssize_t elv_attr_show(kobject *kobj, sysfs_attribute *attr, char *page)
{
    auto *entry = container_of(attr, elv_fs_entry, attr);
    auto *eq = container_of(kobj, elevator_queue, kobj);
    if (!entry->show)
        return -EIO;
    // elevator_exit holds the same mutex while it shuts the scheduler down, so no tunable is read
    // halfway through; an instance marked dying answers -ENODEV.
    mutex_lock(&eq->sysfs_lock);
    ssize_t ret = test_bit(ELEVATOR_FLAG_DYING, &eq->flags) ? -ENODEV : entry->show(eq, page);
    mutex_unlock(&eq->sysfs_lock);
    return ret;
}

static ssize_t elv_attr_store(kobject *kobj, sysfs_attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, elv_fs_entry, attr);
    auto *eq = container_of(kobj, elevator_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_lock(&eq->sysfs_lock);
    ssize_t ret = test_bit(ELEVATOR_FLAG_DYING, &eq->flags) ? -ENODEV : entry->store(eq, page, length);
    mutex_unlock(&eq->sysfs_lock);
    return ret;
}

static const sysfs_ops elv_sysfs_ops = {
    .show = elv_attr_show,
    .store = elv_attr_store,
};

static void elevator_release(kobject *kobj)
{
    auto *eq = container_of(kobj, elevator_queue, kobj);
    elevator_put(eq->type);
    kfree(eq);
}

static const kobj_type elv_ktype = {
    .release = elevator_release,
    .sysfs_ops = &elv_sysfs_ops,
};

// Returns an instance with one kobject reference, to be dropped with kobject_put and not kfree. It
// stores the pointers from res, which the caller allocated beforehand. Null means no memory, and
// no module reference was taken.
elevator_queue *elevator_alloc(request_queue *q, elevator_type *e, elevator_resources *res)
{
    auto *eq = static_cast<elevator_queue *>(kzalloc(sizeof(elevator_queue), GFP_KERNEL));
    if (!eq)
        return nullptr;
    // Unconditional, so the caller must already hold a reference; this further one belongs to the
    // instance and is dropped in elevator_release.
    __module_get(e->elevator_owner);
    eq->type = e;
    kobject_init(&eq->kobj, &elv_ktype);
    mutex_init(&eq->sysfs_lock);
    for (auto &h : eq->hash)
        INIT_HLIST_HEAD(&h);
    eq->et = res->et;
    eq->elevator_data = res->data;
    (void)q;
    return eq;
}

// Needs an attached scheduler; the callers here hold elevator_lock on a frozen queue. The instance
// itself is not freed by this function: elevator_change_done later frees its resources and drops
// its kobject reference.
void elevator_exit(request_queue *q)
{
    elevator_queue *e = q->elevator;
    ioc_clear_queue(q);
    mutex_lock(&e->sysfs_lock);
    blk_mq_exit_sched(q, e);
    mutex_unlock(&e->sysfs_lock);
}

static int elv_register_queue(request_queue *q, elevator_queue *e, bool uevent)
{
    int ret = kobject_add(&e->kobj, &q->disk->queue_kobj, "%s", "iosched");
    if (ret)
        return ret;
    // The array ends at an entry with a null name. A file that cannot be created ends the loop but
    // not the registration: the directory stays with the files made so far.
    if (const elv_fs_entry *attr = e->type->elevator_attrs) {
        for (; attr->attr.name; attr++)
            if (sysfs_create_file(&e->kobj, &attr->attr))
                break;
    }
    if (uevent)
        kobject_uevent(&e->kobj, KOBJ_ADD);
    blk_mq_sched_reg_debugfs(q);
    // Set last: elv_unregister_queue acts on this bit, so an instance whose kobject_add failed is
    // left alone, and a second removal does nothing.
    set_bit(ELEVATOR_FLAG_REGISTERED, &e->flags);
    return 0;
}

static void elv_unregister_queue(request_queue *q, elevator_queue *e)
{
    if (e && test_and_clear_bit(ELEVATOR_FLAG_REGISTERED, &e->flags)) {
        kobject_uevent(&e->kobj, KOBJ_REMOVE);
        kobject_del(&e->kobj);
        blk_mq_sched_unreg_debugfs(q);
    }
}

// ---- Switching ------------------------------------------------------------------------------

static bool name_is_none(const char *name) { return !strncmp(name, "none", 4); }

// The caller has frozen the queue and holds elevator_lock. On success ctx->old is the exited
// instance, if there was one, and ctx->new_ the attached one, if any; elevator_change_done
// finishes both.
static int elevator_switch(request_queue *q, elv_change_ctx *ctx)
{
    elevator_type *new_e = nullptr;
    int ret = 0;
    WARN_ON_ONCE(q->mq_freeze_depth == 0);
    if (!name_is_none(ctx->name)) {
        new_e = elevator_find_get(ctx->name);
        // Returns before the quiesce: a name that cannot be found changes nothing on the queue.
        if (!new_e)
            return -EINVAL;
    }
    blk_mq_quiesce_queue(q);
    if (q->elevator) {
        ctx->old = q->elevator;
        elevator_exit(q);
    }
    if (new_e) {
        ret = blk_mq_init_sched(q, new_e, &ctx->res);
        if (!ret)
            ctx->new_ = q->elevator;
    } else {
        // Without a scheduler, both depths come straight from the tag set.
        blk_queue_flag_clear(QUEUE_FLAG_SQ_SCHED, q);
        q->elevator = nullptr;
        q->nr_requests = q->tag_set->queue_depth;
        q->async_depth = q->tag_set->queue_depth;
    }
    blk_mq_unquiesce_queue(q);
    if (ret)
        pr_warn("elv: switch to \"%s\" failed, falling back to \"none\"\n", ctx->name);
    // Drops the lookup's reference; an attached instance has its own.
    if (new_e)
        elevator_put(new_e);
    return ret;
}

static int elevator_change_done(request_queue *q, elv_change_ctx *ctx)
{
    if (ctx->old) {
        elevator_resources res = {ctx->old->elevator_data, ctx->old->et};
        elv_unregister_queue(q, ctx->old);
        blk_mq_free_sched_res(&res, ctx->old->type, q->tag_set);
        // Comes last, because it may free the instance, and the type and resource pointers are
        // read from it until then.
        kobject_put(&ctx->old->kobj);
        ctx->old = nullptr;
    }
    if (ctx->new_) {
        int ret = elv_register_queue(q, ctx->new_, !ctx->no_uevent);
        if (ret) {
            elevator_queue *eq = ctx->new_;
            // Undoing the attachment needs the same conditions as a switch, so the queue is frozen
            // again and elevator_lock taken before elevator_exit. The old scheduler is already
            // gone and is not brought back.
            blk_mq_freeze_queue_nomemsave(q);
            mutex_lock(&q->elevator_lock);
            elevator_exit(q);
            mutex_unlock(&q->elevator_lock);
            blk_mq_unfreeze_queue_nomemrestore(q);
            elevator_resources res = {eq->elevator_data, eq->et};
            blk_mq_free_sched_res(&res, eq->type, q->tag_set);
            kobject_put(&eq->kobj);
            ctx->new_ = nullptr;
            return ret;
        }
    }
    return 0;
}

int elevator_change(request_queue *q, elv_change_ctx *ctx)
{
    blk_mq_tag_set *set = q->tag_set;
    int ret = 0;
    if (!name_is_none(ctx->name)) {
        // Allocated before the freeze: memory reclaim may need to write through this very queue,
        // and such a write would wait for an unfreeze that waits for the allocation.
        ret = blk_mq_alloc_sched_res(q, ctx->type, &ctx->res, set->nr_hw_queues);
        if (ret)
            return ret;
    }
    // The scheduler's own allocations must not recurse into this frozen queue.
    u32 noio = current->flags & PF_MEMALLOC_NOIO;
    current->flags |= PF_MEMALLOC_NOIO;
    blk_mq_freeze_queue_nomemsave(q);
    blk_mq_cancel_work_sync(q);
    mutex_lock(&q->elevator_lock);
    if (!(q->elevator && elevator_match(q->elevator->type, ctx->name)))
        ret = elevator_switch(q, ctx);
    mutex_unlock(&q->elevator_lock);
    blk_mq_unfreeze_queue_nomemrestore(q);
    // Restores this one bit: a caller that had it set before keeps it set.
    current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | noio;
    // A failed switch has exited the old scheduler all the same: its directory and resources
    // go too (the new one was never attached, so only the old one is released).
    int done = elevator_change_done(q, ctx);
    if (!ret)
        ret = done;
    if (!ctx->new_)
        blk_mq_free_sched_res(&ctx->res, ctx->type, set);
    return ret;
}

void elevator_set_default(request_queue *q)
{
    elv_change_ctx ctx = {};
    ctx.name = "mq-deadline";
    ctx.no_uevent = true;
    // Cleared before the early returns, so this flag does not keep the "scheduler" file from
    // switching even when no default is applied.
    blk_queue_flag_clear(QUEUE_FLAG_NO_ELV_SWITCH, q);
    if (q->tag_set->flags & BLK_MQ_F_NO_SCHED_BY_DEFAULT)
        return;
    ctx.type = elevator_find_get(ctx.name);
    if (!ctx.type)
        return;
    // A queue with several hardware queues and no shared tags is left as it is.
    if (q->nr_hw_queues == 1 || blk_mq_is_shared_tags(q->tag_set->flags)) {
        int err = elevator_change(q, &ctx);
        if (err < 0)
            pr_warn("\"%s\" elevator initialization, failed %d, falling back to \"none\"\n", ctx.name, err);
    }
    elevator_put(ctx.type);
}

void elevator_set_none(request_queue *q)
{
    elv_change_ctx ctx = {};
    ctx.name = "none";
    int err = elevator_change(q, &ctx);
    if (err < 0)
        pr_warn("%s: set none elevator failed %d\n", "elevator_set_none", err);
}

// Entered with the queue frozen and ctx->res supplied by the caller; it unfreezes the queue
// itself. It calls elevator_switch without the name test of elevator_change, so that even the
// scheduler already running is detached and attached anew.
void elv_update_nr_hw_queues(request_queue *q, elv_change_ctx *ctx)
{
    int ret = -ENODEV;
    WARN_ON_ONCE(q->mq_freeze_depth == 0);
    if (ctx->type && !blk_queue_dying(q) && test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags)) {
        mutex_lock(&q->elevator_lock);
        ret = elevator_switch(q, ctx);
        mutex_unlock(&q->elevator_lock);
    }
    blk_mq_unfreeze_queue_nomemrestore(q);
    if (!ret)
        WARN_ON_ONCE(elevator_change_done(q, ctx));
    if (!ctx->new_)
        blk_mq_free_sched_res(&ctx->res, ctx->type, q->tag_set);
}

// ---- The "scheduler" file -------------------------------------------------------------------

ssize_t elv_iosched_show(gendisk *disk, char *page)
{
    request_queue *q = disk->queue;
    size_t len = 0;
    mutex_lock(&q->elevator_lock);
    elevator_type *cur = q->elevator ? q->elevator->type : nullptr;
    // The running scheduler stands in brackets: with mq-deadline running and nothing else
    // registered the page reads "none [mq-deadline] ".
    len += size_t(snprintf(page + len, PAGE_SIZE - len, cur ? "none " : "[none] "));
    spin_lock(&elv_list_lock);
    for (auto *e : list_entries(&elv_list, &elevator_type::list)) {
        // snprintf returns the length it wanted, so len can pass the page; without this test
        // PAGE_SIZE - len would wrap to a huge size.
        if (len >= PAGE_SIZE)
            break;
        len += size_t(snprintf(page + len, PAGE_SIZE - len, e == cur ? "[%s] " : "%s ", e->elevator_name));
    }
    spin_unlock(&elv_list_lock);
    if (len < PAGE_SIZE - 1)
        len += size_t(snprintf(page + len, PAGE_SIZE - len, "\n"));
    mutex_unlock(&q->elevator_lock);
    return ssize_t(min(len, size_t(PAGE_SIZE - 1)));
}

ssize_t elv_iosched_store(gendisk *disk, const char *page, size_t count)
{
    request_queue *q = disk->queue;
    blk_mq_tag_set *set = q->tag_set;
    char elevator_name[ELV_NAME_MAX];
    if (!test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags))
        return -ENOENT;
    strscpy(elevator_name, page, sizeof(elevator_name));
    elv_change_ctx ctx = {};
    ctx.name = strim(elevator_name);
    spin_lock(&elv_list_lock);
    bool known = __elevator_find(ctx.name) != nullptr;
    spin_unlock(&elv_list_lock);
    // The loader runs before any freezing: the module may live on this very disk.
    if (!known)
        __request_module(true, "%s-iosched", ctx.name);
    ctx.type = elevator_find_get(ctx.name);
    ssize_t ret;
    // Does not wait: while the lock is held for writing, the store fails with -EBUSY.
    if (!down_read_trylock(&set->update_nr_hwq_lock)) {
        ret = -EBUSY;
    } else {
        if (test_bit(QUEUE_FLAG_NO_ELV_SWITCH, &q->queue_flags)) {
            ret = -ENOENT;
        } else {
            ret = elevator_change(q, &ctx);
            if (!ret)
                ret = ssize_t(count);
        }
        up_read(&set->update_nr_hwq_lock);
    }
    if (ctx.type)
        elevator_put(ctx.type);
    return ret;
}

// ---- Request hash ---------------------------------------------------------------------------

static u64 rq_hash_key(const request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }

// The product wraps at 32 bits and its top ELV_HASH_BITS bits pick the bucket. Different sectors
// can share a bucket, which is why elv_rqhash_find compares the keys as well.
static unsigned elv_hash_bucket(unsigned long key) { return u32(u32(key) * 1640531527u) >> (32 - ELV_HASH_BITS); }

void elv_rqhash_del(request_queue *, request *rq)
{
    if (rq->rq_flags & RQF_HASHED) {
        hlist_del_init(&rq->hash);
        rq->rq_flags &= ~RQF_HASHED;
    }
}

// The bucket comes from the end sector at this moment, so a request whose end moves must go
// through elv_rqhash_reposition, or lookups miss it.
void elv_rqhash_add(request_queue *q, request *rq)
{
    elevator_queue *e = q->elevator;
    BUG_ON(rq->rq_flags & RQF_HASHED);
    hlist_add_head(&rq->hash, &e->hash[elv_hash_bucket(static_cast<unsigned long>(rq_hash_key(rq)))]);
    rq->rq_flags |= RQF_HASHED;
}

void elv_rqhash_reposition(request_queue *q, request *rq)
{
    elv_rqhash_del(q, rq);
    elv_rqhash_add(q, rq);
}

// Finds a mergeable request that ends where offset begins: one at sector 100 with 8 sectors is
// found for 108.
request *elv_rqhash_find(request_queue *q, u64 offset)
{
    elevator_queue *e = q->elevator;
    hlist_head *h = &e->hash[elv_hash_bucket(static_cast<unsigned long>(offset))];
    hlist_node *n = h->first;
    while (n) {
        // Read ahead, because the removal below clears the links of this node. Requests that can
        // no longer be merged are dropped from the hash as the walk meets them.
        hlist_node *next = n->next;
        request *rq = container_of(n, request, hash);
        BUG_ON(!(rq->rq_flags & RQF_HASHED));
        if (!rq_mergeable(rq)) {
            elv_rqhash_del(q, rq);
        } else if (static_cast<unsigned long>(rq_hash_key(rq)) == static_cast<unsigned long>(offset)) {
            return rq;
        }
        n = next;
    }
    return nullptr;
}

// ---- Sort tree ------------------------------------------------------------------------------

void elv_rb_add(rbtree_root *root, request *rq)
{
    rbtree_node **p = &root->node, *parent = nullptr;
    while (*p) {
        parent = *p;
        request *r = rb_entry(parent, &request::rb_node);
        // Equal start sectors go right, so duplicates are allowed and keep their order of
        // insertion.
        p = blk_rq_pos(rq) < blk_rq_pos(r) ? &parent->left : &parent->right;
    }
    rb_link_node(&rq->rb_node, parent, p);
    rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(rbtree_root *root, request *rq)
{
    BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
    rb_erase(&rq->rb_node, root);
    RB_CLEAR_NODE(&rq->rb_node);
}

// An exact match on the start sector, not a search for a range that contains it; among duplicates,
// the first one met from the root.
request *elv_rb_find(rbtree_root *root, u64 sector)
{
    rbtree_node *n = root->node;
    while (n) {
        request *rq = rb_entry(n, &request::rb_node);
        if (sector < blk_rq_pos(rq))
            n = n->left;
        else if (sector > blk_rq_pos(rq))
            n = n->right;
        else
            return rq;
    }
    return nullptr;
}

request *elv_rb_former_request(request_queue *, request *rq)
{
    rbtree_node *n = rb_prev(&rq->rb_node);
    return n ? rb_entry(n, &request::rb_node) : nullptr;
}

request *elv_rb_latter_request(request_queue *, request *rq)
{
    rbtree_node *n = rb_next(&rq->rb_node);
    return n ? rb_entry(n, &request::rb_node) : nullptr;
}

// ---- Merging --------------------------------------------------------------------------------

bool elv_bio_merge_ok(request *rq, bio *b)
{
    if (!blk_rq_merge_ok(rq, b))
        return false;
    elevator_queue *e = rq->q->elevator;
    if (e && e->type->ops.allow_merge)
        return e->type->ops.allow_merge(rq->q, rq, b);
    return true;
}

// Needs an attached scheduler. *req is set here for a hit on the last merged request or in the
// hash; otherwise the scheduler's hook, if there is one, decides. A hash hit that may not be
// merged also falls through to the hook.
enum elv_merge elv_merge(request_queue *q, request **req, bio *b)
{
    elevator_queue *e = q->elevator;
    if (test_bit(QUEUE_FLAG_NOMERGES, &q->queue_flags) || !bio_mergeable(b))
        return ELEVATOR_NO_MERGE;
    if (q->last_merge && elv_bio_merge_ok(q->last_merge, b)) {
        enum elv_merge ret = blk_try_merge(q->last_merge, b);
        if (ret != ELEVATOR_NO_MERGE) {
            *req = q->last_merge;
            return ret;
        }
    }
    if (test_bit(QUEUE_FLAG_NOXMERGES, &q->queue_flags))
        return ELEVATOR_NO_MERGE;
    request *rq = elv_rqhash_find(q, b->iter.sector);
    if (rq && elv_bio_merge_ok(rq, b)) {
        *req = rq;
        // The hash key is an end sector, so a hit means the bio starts where the request stops.
        return blk_discard_mergable(rq) ? ELEVATOR_DISCARD_MERGE : ELEVATOR_BACK_MERGE;
    }
    if (e->type->ops.request_merge)
        return e->type->ops.request_merge(q, req, b);
    return ELEVATOR_NO_MERGE;
}

// On true, rq has been absorbed and sits on the free list for the caller to dispose of.
bool elv_attempt_insert_merge(request_queue *q, request *rq, list_head *free)
{
    if (test_bit(QUEUE_FLAG_NOMERGES, &q->queue_flags))
        return false;
    if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq)) {
        list_add(&rq->queuelist, free);
        return true;
    }
    if (test_bit(QUEUE_FLAG_NOXMERGES, &q->queue_flags))
        return false;
    bool ret = false;
    // Each merge grows a request: its new end may meet the next one too.
    for (;;) {
        // With [0,8) and [8,16) queued and rq at [16,24), the lookup at 16 grows the second to
        // [8,24), then the one at 8 grows the first to [0,24), provided both merges are accepted.
        // Two requests land on the free list.
        request *tmp = elv_rqhash_find(q, blk_rq_pos(rq));
        if (!tmp || !blk_attempt_req_merge(q, tmp, rq))
            break;
        list_add(&rq->queuelist, free);
        ret = true;
        rq = tmp;
    }
    return ret;
}

void elv_merged_request(request_queue *q, request *rq, enum elv_merge type)
{
    elevator_queue *e = q->elevator;
    if (e->type->ops.request_merged)
        e->type->ops.request_merged(q, rq, type);
    // A back merge moves the end sector and so the hash key; a front merge leaves the end where it
    // was.
    if (type == ELEVATOR_BACK_MERGE)
        elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

void elv_merge_requests(request_queue *q, request *rq, request *next)
{
    elevator_queue *e = q->elevator;
    if (e->type->ops.requests_merged)
        e->type->ops.requests_merged(q, rq, next);
    // rq now ends where next ended, so its place in the hash is stale.
    elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

request *elv_latter_request(request_queue *q, request *rq)
{
    elevator_queue *e = q->elevator;
    return e->type->ops.next_request ? e->type->ops.next_request(q, rq) : nullptr;
}

request *elv_former_request(request_queue *q, request *rq)
{
    elevator_queue *e = q->elevator;
    return e->type->ops.former_request ? e->type->ops.former_request(q, rq) : nullptr;
}

// ---- Boot option ----------------------------------------------------------------------------

static int elevator_setup(char *)
{
    pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
            "Please use sysfs to set IO scheduler for individual devices.\n");
    // Tells the boot option parser that the option was handled.
    return 1;
}
__setup("elevator=", elevator_setup);

} // namespace vorel
