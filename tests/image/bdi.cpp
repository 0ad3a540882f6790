// Backing devices on the console: the class "bdi" and the "writeback" workqueue set up as at
// their initcall levels, two devices registered with ids 1 and 2 and found by id, their
// attributes read and written through sysfs (read-ahead rounding, the ratios and their limits,
// the strict limit, the removed attribute, refused text), and unregistering, which waits for
// the flusher and the bandwidth work.  Each step prints one line for the system test.
#include "image_test.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include <vorel/backing-dev.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/kobject.h>
#include <vorel/string.h>
#include <vorel/writeback.h>

namespace vorel {

namespace {

// One buffer serves every path, so each call of attr() overwrites the path before it. show() and
// store() hand the result straight to the sysfs access and keep no pointer to it.
char path_buf[96];
const char *attr(const backing_dev_info *bdi, const char *name)
{
    strscpy(path_buf, "/devices/virtual/bdi/");
    strlcat(path_buf, bdi->dev_name, sizeof(path_buf));
    strlcat(path_buf, "/", sizeof(path_buf));
    strlcat(path_buf, name, sizeof(path_buf));
    return path_buf;
}

// Holds the latest value read. A pointer returned by show() is good only until the next call, so
// each printk below uses at most one show(), and the min_ratio and max_ratio lines are printed
// separately.
char show_buf[32];
const char *show(const backing_dev_info *bdi, const char *name)
{
    if (read_path(attr(bdi, name), show_buf, sizeof(show_buf)) < 0)
        return "error";
    // Cuts the text at its newline so it compares equal to plain strings. Without a newline the
    // index is that of the terminator, and the write changes nothing.
    show_buf[strcspn(show_buf, "\n")] = 0;
    return show_buf;
}

// Success is the number of bytes taken, not 0: storing "130" returns 3. A refused value returns a
// negative errno.
ssize_t store(const backing_dev_info *bdi, const char *name, const char *text)
{
    return write_path(attr(bdi, name), text);
}

int bdi_body()
{
    // The guards skip whichever of these setups has already been done in this boot.
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(image_in_initcalls(2, bdi_class_init) && image_in_initcalls(4, default_bdi_init));
    IMAGE_CHECK(bdi_class_init() == 0);
    IMAGE_CHECK(default_bdi_init() == 0);
    IMAGE_CHECK(bdi_wq && present("/class/bdi"));
    printk(KERN_INFO "image-test: bdi: noop device name %s\n", bdi_dev_name(&noop_backing_dev_info));

    backing_dev_info *a = bdi_alloc(-1), *b = bdi_alloc(-1);
    IMAGE_CHECK(a && b);
    IMAGE_CHECK(bdi_register(a, "img-%d", 1) == 0 && bdi_register(b, "img-%d", 2) == 0);
    // Registering a device a second time succeeds but keeps the first name.
    IMAGE_CHECK(bdi_register(a, "renamed") == 0 && !strcmp(a->dev_name, "img-1"));
    // The lookup takes a reference, which shows in the count printed below and is dropped by
    // bdi_put(found).
    backing_dev_info *found = bdi_get_by_id(2);
    printk(KERN_INFO "image-test: bdi: ids %llu %llu, id 2 is %s with %d references, id 3 %s\n",
           (unsigned long long)a->id, (unsigned long long)b->id, found ? found->dev_name : "none",
           atomic_read(&b->refcnt), bdi_get_by_id(3) ? "found" : "none");
    IMAGE_CHECK(found == b);
    bdi_put(found);

    IMAGE_CHECK(!strcmp(show(a, "read_ahead_kb"), "128"));
    // Read-ahead is kept in whole 4 KB pages: 130 KB holds 32 of them, so the attribute reads back
    // 128.
    IMAGE_CHECK(store(a, "read_ahead_kb", "130") == 3);
    printk(KERN_INFO "image-test: bdi: read_ahead_kb 130 reads %s (%lu pages)\n", show(a, "read_ahead_kb"),
           a->ra_pages);

    IMAGE_CHECK(store(a, "min_ratio", "101") == -EINVAL);
    // Ratios are stored in ten-thousandths of a percent, so 60 becomes 600000. The next stores
    // depend on it: a maximum of 59 would fall below this minimum, and 40 for the second device
    // would bring the sum of minimums to 100 percent.
    IMAGE_CHECK(store(a, "min_ratio", "60") == 2);
    IMAGE_CHECK(store(a, "max_ratio", "59") == -EINVAL);
    IMAGE_CHECK(store(b, "min_ratio", "40") == -EINVAL);
    IMAGE_CHECK(store(a, "max_ratio_fine", "750000") == 6);
    printk(KERN_INFO "image-test: bdi: min_ratio 101 and max_ratio below it refused; min_ratio %s\n",
           show(a, "min_ratio"));
    printk(KERN_INFO "image-test: bdi: max_ratio_fine 750000: max_ratio %s\n", show(a, "max_ratio"));
    printk(KERN_INFO "image-test: bdi: the second device's min_ratio 40 refused: %s\n", show(b, "min_ratio"));
    IMAGE_CHECK(!strcmp(show(a, "max_ratio"), "75") && a->max_ratio == 750000 && a->min_ratio == 600000);
    // Only the first device's 60 percent is counted, so the refused 40 left nothing behind.
    IMAGE_CHECK(bdi_min_ratio_sum == 600000);

    IMAGE_CHECK(store(a, "strict_limit", "2") == -EINVAL);
    IMAGE_CHECK(store(a, "strict_limit", "1") == 1 && !strcmp(show(a, "strict_limit"), "1"));
    static const char *const bad[] = {"x", "7q", "-3", "4294967296", "999999999999999999999"};
    static const char *const names[] = {"read_ahead_kb", "min_ratio", "max_ratio_fine", "strict_limit", "min_bytes"};
    // The fourth text is 2^32, one more than 32 bits can hold. For min_bytes either result is
    // accepted there, and comparing pointers is enough because text is copied from the array.
    for (const char *text : bad)
        for (const char *name : names)
            IMAGE_CASE_CHECK(name, store(a, name, text) == -EINVAL || (!strcmp(name, "min_bytes") && text == bad[3]));
    IMAGE_CHECK(a->ra_pages == 32 && a->min_ratio == 600000 && a->max_ratio == 750000);
    printk(KERN_INFO "image-test: bdi: strict_limit %s, bad text refused, nothing changed\n", show(a, "strict_limit"));

    IMAGE_CHECK(!strcmp(show(b, "stable_pages_required"), "0"));
    IMAGE_CHECK(!strcmp(show(b, "stable_pages_required"), "0"));
    printk(KERN_INFO "image-test: bdi: stable_pages_required shows 0\n");

    // Unregistering runs the flusher once more and waits for the bandwidth work.
    set_bit(WB_start_all, &a->wb.state);
    // Puts the written count 10 ahead of its stamp, so the two can match after unregistering only
    // if something brought the stamp up to date.
    a->wb.stat[WB_WRITTEN] = a->wb.written_stamp + 10;
    // The long delay keeps the work from falling due by itself during the test. The check also
    // fails if the work was already pending.
    IMAGE_CHECK(queue_delayed_work(bdi_wq, &a->wb.bw_dwork, 60000));
    bdi_unregister(a);
    IMAGE_CHECK(!(a->wb.state & (1ul << WB_start_all)) && a->wb.written_stamp == a->wb.stat[WB_WRITTEN]);
    IMAGE_CHECK(!delayed_work_pending(&a->wb.bw_dwork) && !present("/devices/virtual/bdi/img-1"));
    printk(KERN_INFO "image-test: bdi: unregistered: flusher ran, bandwidth work ran, min ratio sum %u, name %s\n",
           bdi_min_ratio_sum, bdi_dev_name(a));
    // The reference from bdi_alloc() outlives unregistering, which is why the fields of a could
    // still be read above. This put gives it up.
    bdi_put(a);
    bdi_unregister(b);
    bdi_put(b);
    IMAGE_CHECK(!bdi_get_by_id(2));
    return 0;
}

} // namespace

IMAGE_TEST(bdi) { return image_run_with_workqueues(bdi_body); }

} // namespace vorel
