// The disk's "mq" directory: one directory per hardware context (named by its number) with
// its tag counts and CPUs, and below it one "cpu%u" directory per software context.
#include <vorel/blk-mq.h>

#include <vorel/blkdev.h>
#include <vorel/cpumask.h>
#include <vorel/kobject.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

// Shows each hardware context as a read-only sysfs directory with a child directory per software
// context. A read arrives with a bare kobject and attribute; the common show function recovers the
// context and the entry around them and calls the entry's formatter under the elevator lock.
// Registration adds parents before children and undoes itself on failure, and removal goes the
// other way.
struct blk_mq_hw_ctx_sysfs_entry {
    sysfs_attribute attr;
    ssize_t (*show)(blk_mq_hw_ctx *hctx, char *page);
};

ssize_t blk_mq_hw_sysfs_nr_tags_show(blk_mq_hw_ctx *hctx, char *page)
{
    return sysfs_emit(page, "%u\n", hctx->tags->nr_tags);
}

ssize_t blk_mq_hw_sysfs_nr_reserved_tags_show(blk_mq_hw_ctx *hctx, char *page)
{
    return sysfs_emit(page, "%u\n", hctx->tags->nr_reserved_tags);
}

ssize_t blk_mq_hw_sysfs_cpus_show(blk_mq_hw_ctx *hctx, char *page)
{
    ssize_t pos = 0;
    bool first = true;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(cpu, &hctx->cpumask))
            continue;
        // pos is both the running length and the write offset. CPUs 0, 2 and 3 give "0, 2, 3"; an
        // empty mask gives just the newline.
        pos += sysfs_emit_at(page, int(pos), first ? "%u" : ", %u", cpu);
        first = false;
    }
    pos += sysfs_emit_at(page, int(pos), "\n");
    return pos;
}

blk_mq_hw_ctx_sysfs_entry nr_tags_entry = {{"nr_tags", 0444}, blk_mq_hw_sysfs_nr_tags_show};
blk_mq_hw_ctx_sysfs_entry nr_reserved_tags_entry = {{"nr_reserved_tags", 0444}, blk_mq_hw_sysfs_nr_reserved_tags_show};
blk_mq_hw_ctx_sysfs_entry cpus_entry = {{"cpu_list", 0444}, blk_mq_hw_sysfs_cpus_show};

// The attributes are embedded in their entries, which is what lets blk_mq_hw_sysfs_show get from
// the attribute back to the formatter. The null ends the list.
sysfs_attribute *hctx_attrs[] = {&nr_tags_entry.attr, &nr_reserved_tags_entry.attr, &cpus_entry.attr, nullptr};
const attribute_group hctx_group = {.attrs = hctx_attrs};

ssize_t blk_mq_hw_sysfs_show(kobject *kobj, sysfs_attribute *attr, char *page)
{
    auto *entry = container_of(attr, blk_mq_hw_ctx_sysfs_entry, attr);
    auto *hctx = container_of(kobj, blk_mq_hw_ctx, kobj);
    if (!entry->show)
        return -EIO;
    request_queue *q = hctx->queue;
    // Held across the formatter because hctx->tags is read there, and the entry must not see it
    // change under a scheduler switch.
    mutex_lock(&q->elevator_lock);
    ssize_t res = entry->show(hctx, page);
    mutex_unlock(&q->elevator_lock);
    return res;
}

void blk_mq_unregister_hctx(blk_mq_hw_ctx *hctx)
{
    // A context without software contexts was never added by blk_mq_register_hctx, so there is
    // nothing to remove.
    if (!hctx->nr_ctx)
        return;
    for (unsigned i = 0; i < hctx->nr_ctx; i++)
        kobject_del(&hctx->ctxs[i]->kobj);
    kobject_del(&hctx->kobj);
}

int blk_mq_register_hctx(blk_mq_hw_ctx *hctx)
{
    request_queue *q = hctx->queue;
    if (!hctx->nr_ctx)
        return 0;
    int ret = kobject_add(&hctx->kobj, q->mq_kobj, "%u", hctx->queue_num);
    if (ret)
        return ret;
    unsigned i;
    for (i = 0; i < hctx->nr_ctx; i++) {
        blk_mq_ctx *ctx = hctx->ctxs[i];
        ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
        if (ret)
            break;
    }
    if (ret) {
        // i is the child that failed, so only those before it are removed: a failure at 2 removes
        // 1 and 0, then the context's own directory.
        while (i--)
            kobject_del(&hctx->ctxs[i]->kobj);
        kobject_del(&hctx->kobj);
    }
    return ret;
}

} // namespace

const sysfs_ops blk_mq_hw_sysfs_ops = {
    .show = blk_mq_hw_sysfs_show,
    .store = nullptr,
};
const attribute_group *blk_mq_hw_ctx_groups[] = {&hctx_group, nullptr};

int blk_mq_sysfs_register(gendisk *disk)
{
    request_queue *q = disk->queue;
    int ret = kobject_add(q->mq_kobj, &disk_to_dev(disk)->kobj, "mq");
    if (ret < 0)
        return ret;
    kobject_uevent(q->mq_kobj, KOBJ_ADD);
    mutex_lock(&q->tag_set->tag_list_lock);
    unsigned i;
    for (i = 0; i < q->nr_hw_queues; i++) {
        ret = blk_mq_register_hctx(q->queue_hw_ctx[i]);
        if (ret)
            break;
    }
    if (ret) {
        while (i--)
            blk_mq_unregister_hctx(q->queue_hw_ctx[i]);
        // The add event went out before the contexts were registered, so a failure sends the
        // matching remove event before the directory goes.
        kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
        kobject_del(q->mq_kobj);
    }
    mutex_unlock(&q->tag_set->tag_list_lock);
    return ret;
}

void blk_mq_sysfs_unregister(gendisk *disk)
{
    request_queue *q = disk->queue;
    mutex_lock(&q->tag_set->tag_list_lock);
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        blk_mq_unregister_hctx(q->queue_hw_ctx[i]);
    mutex_unlock(&q->tag_set->tag_list_lock);
    kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
    kobject_del(q->mq_kobj);
}

// Removes the contexts' directories but leaves "mq" itself, so that they can be registered anew
// under it. The in_sysfs test passes over contexts that a failed registration never reached.
void blk_mq_sysfs_unregister_hctxs(request_queue *q)
{
    if (!test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags))
        return;
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        if (q->queue_hw_ctx[i]->kobj.in_sysfs)
            blk_mq_unregister_hctx(q->queue_hw_ctx[i]);
}

int blk_mq_sysfs_register_hctxs(request_queue *q)
{
    if (!test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags))
        return 0;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        int ret = blk_mq_register_hctx(q->queue_hw_ctx[i]);
        // Contexts registered before the failure stay. Unlike blk_mq_sysfs_register, nothing is
        // undone here.
        if (ret)
            return ret;
    }
    return 0;
}

} // namespace vorel
