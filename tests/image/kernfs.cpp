// kernfs, sysfs and seq_file on the console: a kobject's directory under the sysfs root that
// start-up made, an attribute read and written by path through the seq_file engine, a
// named attribute group, a link and its path text, a record larger than the first seq_file
// buffer, and everything removed again.
#include "image_test.h"

#include <vorel/preempt.h>
#include "sysfs_path.h"
#include "wq_online.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernfs.h>
#include <vorel/kobject.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/uio.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

int image_value = 42;

ssize_t image_show(kobject *, sysfs_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%s=%d\n", attr->name, image_value);
}

ssize_t image_store(kobject *, sysfs_attribute *, const char *buf, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++)
        v = v * 10 + (buf[i] - '0');
    image_value = v;
    return ssize_t(n);
}

const sysfs_ops image_ops = {image_show, image_store};
const kobj_type image_ktype = {.sysfs_ops = &image_ops};

sysfs_attribute value_attr = {"value", 0644};
sysfs_attribute grp_a = {"a", 0444};
sysfs_attribute grp_b = {"b", 0444};
sysfs_attribute *grp_attrs[] = {&grp_a, &grp_b, nullptr};
const attribute_group image_group = {.name = "grp", .attrs = grp_attrs};

// A seq_file whose one record is longer than the first buffer.
int long_show(seq_file *m, void *)
{
    for (int i = 0; i < 600; i++)
        seq_printf(m, "%09d\n", i);
    return 0;
}

} // namespace

// Flushes wait for worker threads: the body runs in a kernel thread.
static int kernfs_body();
IMAGE_TEST(kernfs) { return image_run_with_workqueues(kernfs_body); }

static int kernfs_body()
{
    IMAGE_CHECK(sysfs_root_kn && kernfs_active(sysfs_root_kn));
    kobject dev{}, other{};
    kobject_init(&dev, &image_ktype);
    dev.name = "image_dev";
    kobject_init(&other, &image_ktype);
    other.name = "image_other";
    IMAGE_CHECK(sysfs_create_dir_ns(&dev, nullptr) == 0);
    IMAGE_CHECK(sysfs_create_dir_ns(&other, nullptr) == 0);
    dev.in_sysfs = other.in_sysfs = true;
    IMAGE_CHECK(sysfs_create_file(&dev, &value_attr) == 0);
    IMAGE_CHECK(sysfs_create_group(&dev, &image_group) == 0);
    IMAGE_CHECK(sysfs_create_link(&dev, &other, "peer") == 0);

    char buf[256];
    IMAGE_CHECK(read_path("image_dev/value", buf, sizeof(buf)) == 9);
    printk(KERN_INFO "image-test: kernfs: read %s", buf);
    struct file *f = sysfs_open("image_dev/value", O_WRONLY);
    IMAGE_CHECK(!IS_ERR(f));
    IMAGE_CHECK(sysfs_write(f, "1234\n", 5) == 5);
    sysfs_close(f);
    IMAGE_CHECK(read_path("/image_dev//value", buf, sizeof(buf)) == 11);
    printk(KERN_INFO "image-test: kernfs: after store %s", buf);
    IMAGE_CHECK(read_path("image_dev/grp/b", buf, sizeof(buf)) > 0);
    printk(KERN_INFO "image-test: kernfs: group file %s", buf);

    // A change notification queues the file once, holding a reference until the work hands it on.
    kernfs_node *b_node = kernfs_find_and_get(dev.dir, "grp");
    kernfs_node *b_file = b_node ? kernfs_find_and_get(b_node, "b") : nullptr;
    IMAGE_CHECK(b_file);
    flush_workqueue(system_wq);
    // The work must not run before the count is read: a worker woken by the first notify could
    // otherwise preempt this thread at once.  Nothing here contends for the locks taken.
    preempt_disable();
    int refs = atomic_read(&b_file->count);
    sysfs_notify(&dev, "grp", "b");
    sysfs_notify(&dev, "grp", "b");
    int queued = atomic_read(&b_file->count) - refs;
    preempt_enable();
    flush_workqueue(system_wq);
    printk(KERN_INFO "image-test: kernfs: notify queued %d, %d after the work\n", queued,
           atomic_read(&b_file->count) - refs);
    kernfs_put(b_file);
    kernfs_put(b_node);

    kernfs_node *peer = kernfs_find_and_get(dev.dir, "peer");
    IMAGE_CHECK(peer && kernfs_type(peer) == KERNFS_LINK);
    kernfs_node *b = kernfs_walk_and_get_ns(sysfs_root_kn, "image_dev/grp/b", nullptr);
    IMAGE_CHECK(b);
    IMAGE_CHECK(kernfs_path_from_node(b, other.dir, buf, sizeof(buf)) > 0);
    printk(KERN_INFO "image-test: kernfs: path of b from image_other: %s, ino %u gen %u\n", buf, kernfs_ino(b),
           kernfs_gen(b));
    kernfs_put(b);
    kernfs_put(peer);

    // The seq_file engine: one 6000-byte record through a 4096-byte first buffer.
    struct file sf = {};
    sf.f_mode = FMODE_READ;
    IMAGE_CHECK(single_open(&sf, long_show, nullptr) == 0);
    size_t total = 0;
    char chunk[1000];
    loff_t pos = 0;
    ssize_t n;
    for (;;) {
        kvec kv = {chunk, sizeof(chunk)};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_DEST, &kv, 1, sizeof(chunk));
        kiocb k;
        init_sync_kiocb(&k, &sf);
        k.ki_pos = pos;
        n = seq_read_iter(&k, &iter);
        if (n <= 0)
            break;
        pos = k.ki_pos;
        total += size_t(n);
    }
    auto *m = static_cast<seq_file *>(sf.private_data);
    printk(KERN_INFO "image-test: kernfs: seq_file read %u bytes, buffer %u\n", unsigned(total), m->size);
    IMAGE_CHECK(total == 6000 && m->size == 8192);
    single_release(nullptr, &sf);

    sysfs_remove_group(&dev, &image_group);
    sysfs_remove_link(&dev, "peer");
    sysfs_remove_dir(&dev);
    sysfs_remove_dir(&other);
    IMAGE_CHECK(read_path("image_dev/value", buf, sizeof(buf)) == -ENOENT);
    // What start-up made (the kernel directory) stays; the routine's own directories are gone.
    static constexpr const char *own[] = {"image_dev", "image_other"};
    for (const char *name : own)
        IMAGE_CHECK(!kernfs_find_and_get(sysfs_root_kn, name));
    printk(KERN_INFO "image-test: kernfs: ok\n");
    return 0;
}

} // namespace vorel
