// The request queue in sysfs: the disk's "queue" directory, made when the disk is registered
// and removed with it.  The directory holds no attribute files in this build.
#include <vorel/blkdev.h>
#include <vorel/kobject.h>

namespace vorel {

// The kobject is part of the disk, which frees it.
static void blk_queue_release(kobject *) {}

static const kobj_type blk_queue_ktype = {
    .release = blk_queue_release,
};

void blk_queue_kobj_init(gendisk *disk) { kobject_init(&disk->queue_kobj, &blk_queue_ktype); }

int blk_register_queue(gendisk *disk)
{
    request_queue *q = disk->queue;
    int ret = kobject_add(&disk->queue_kobj, &disk_to_dev(disk)->kobj, "queue");
    if (ret)
        return ret;
    blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
    kobject_uevent(&disk->queue_kobj, KOBJ_ADD);
    return 0;
}

void blk_unregister_queue(gendisk *disk)
{
    request_queue *q = disk->queue;
    if (!test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags))
        return;
    blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
    kobject_uevent(&disk->queue_kobj, KOBJ_REMOVE);
    kobject_del(&disk->queue_kobj);
}

} // namespace vorel
