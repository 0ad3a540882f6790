// Backing devices on the booted kernel: registration with ids, the id tree and sysfs devices in
// the class "bdi", the attributes read and written through sysfs, the ratio settings, the
// shutdown of the writeback context's works, the last reference, and the write bandwidth
// estimate worked out by hand.
#include <gtest/gtest.h>

#include <string>

#include <tests/base/driver_core_env.h>

#include "kernel/workqueue_internal.h"
#include <tests/shared/bdi_env.h>
#include <tests/shared/initcalls.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <tests/shared/wq_env.h>
#include <vorel/backing-dev.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/writeback.h>

using namespace vorel;

namespace {

// Runs body in a sleepable kernel thread with the driver core, the class and the workqueue up.
void run(std::function<void()> body)
{
    wq_test::run([&] {
        bdi_test::online();
        body();
    });
}

std::string attr_path(backing_dev_info *bdi, const char *attr)
{
    return std::string("devices/virtual/bdi/") + bdi->dev_name + "/" + attr;
}

std::string show(backing_dev_info *bdi, const char *attr)
{
    std::string out;
    vorel::ssize_t n = dcore_test::read_file(attr_path(bdi, attr), &out);
    return n < 0 ? "error " + std::to_string(n) : out;
}

vorel::ssize_t store(backing_dev_info *bdi, const char *attr, const char *text)
{
    return dcore_test::write_file(attr_path(bdi, attr), text);
}

bool present(const char *path) { return dcore_test::in_sysfs(path); }

// A registered device; the caller unregisters and puts it.
backing_dev_info *registered(const char *name)
{
    backing_dev_info *bdi = bdi_alloc(-1);
    EXPECT_NE(bdi, nullptr);
    EXPECT_EQ(bdi_register(bdi, "%s", name), 0);
    return bdi;
}

void drop(backing_dev_info *bdi)
{
    bdi_unregister(bdi);
    bdi_put(bdi);
}

} // namespace

TEST(backing_dev, start_up_runs_at_the_post_core_and_subsystem_levels_and_sets_up_the_noop_device)
{
    EXPECT_TRUE(test_initcalls::in_level(2, false, bdi_class_init));
    EXPECT_TRUE(test_initcalls::in_level(4, false, default_bdi_init));
    run([] {
        // driver_init initialised the no-op device: one reference, the default ratios, empty
        // lists, no capabilities and no readahead, never registered.
        EXPECT_EQ(atomic_read(&noop_backing_dev_info.refcnt), 1);
        EXPECT_EQ(noop_backing_dev_info.max_ratio, 1000000u);
        EXPECT_EQ(noop_backing_dev_info.max_prop_frac, 1024u);
        EXPECT_EQ(noop_backing_dev_info.capabilities, 0u);
        EXPECT_EQ(noop_backing_dev_info.ra_pages, 0u);
        EXPECT_TRUE(list_empty(&noop_backing_dev_info.wb_list));
        EXPECT_EQ(noop_backing_dev_info.wb.write_bw, 25600u);
        EXPECT_STREQ(bdi_dev_name(&noop_backing_dev_info), "(unknown)");
        // The flushers' workqueue: unbound, with a rescuer for reclaim, shown in sysfs.
        ASSERT_NE(bdi_wq, nullptr);
        EXPECT_STREQ(bdi_wq->name, "writeback");
        EXPECT_EQ(bdi_wq->flags & (WQ_UNBOUND | WQ_MEM_RECLAIM | WQ_SYSFS), WQ_UNBOUND | WQ_MEM_RECLAIM | WQ_SYSFS);
        EXPECT_NE(bdi_wq->rescuer, nullptr);
    });
}

TEST(backing_dev, registrations_are_numbered_found_by_id_and_appear_in_the_class)
{
    run([] {
        backing_dev_info *a = registered("bdi-a"), *b = registered("bdi-b");
        EXPECT_EQ(b->id, a->id + 1) << "ids follow one cursor";
        EXPECT_EQ(a->wb.bdi, a);
        EXPECT_TRUE(a->wb.state & (1ul << WB_registered));
        EXPECT_STREQ(bdi_dev_name(b), "bdi-b");
        EXPECT_TRUE(present("class/bdi/bdi-a"));
        EXPECT_TRUE(present("devices/virtual/bdi/bdi-a/read_ahead_kb"));
        EXPECT_TRUE(present("devices/virtual/bdi/bdi-b/strict_limit"));

        backing_dev_info *found = bdi_get_by_id(b->id);
        EXPECT_EQ(found, b);
        EXPECT_EQ(atomic_read(&b->refcnt), 2) << "the lookup takes a reference";
        bdi_put(found);
        EXPECT_EQ(bdi_get_by_id(b->id + 1), nullptr);
        EXPECT_EQ(bdi_get_by_id(0), nullptr);

        // Registering again keeps everything, the name too.
        u64 id = a->id;
        EXPECT_EQ(bdi_register(a, "other"), 0);
        EXPECT_STREQ(a->dev_name, "bdi-a");
        EXPECT_EQ(a->id, id);
        EXPECT_FALSE(present("class/bdi/other"));

        u64 bid = b->id;
        drop(b);
        EXPECT_EQ(bdi_get_by_id(bid), nullptr) << "unregistered";
        EXPECT_FALSE(present("class/bdi/bdi-b"));
        EXPECT_STREQ(bdi_dev_name(b = bdi_get_by_id(id)), "bdi-a");
        bdi_put(b);
        drop(a);
    });
}

TEST(backing_dev, attributes_show_and_store_through_sysfs)
{
    run([] {
        backing_dev_info *bdi = registered("bdi-attrs");
        EXPECT_EQ(show(bdi, "read_ahead_kb"), "128\n");
        EXPECT_EQ(store(bdi, "read_ahead_kb", "130\n"), 4);
        EXPECT_EQ(bdi->ra_pages, 32u);
        EXPECT_EQ(show(bdi, "read_ahead_kb"), "128\n");

        EXPECT_EQ(show(bdi, "min_ratio"), "0\n");
        EXPECT_EQ(show(bdi, "max_ratio"), "100\n");
        EXPECT_EQ(show(bdi, "max_ratio_fine"), "1000000\n");
        EXPECT_EQ(store(bdi, "min_ratio", "101"), -EINVAL);
        EXPECT_EQ(store(bdi, "min_ratio", "5"), 1);
        EXPECT_EQ(show(bdi, "min_ratio_fine"), "50000\n");
        EXPECT_EQ(store(bdi, "max_ratio", "4"), -EINVAL) << "below the minimum";
        EXPECT_EQ(store(bdi, "max_ratio_fine", "49999"), -EINVAL);
        EXPECT_EQ(store(bdi, "max_ratio", "50"), 2);
        EXPECT_EQ(bdi->max_ratio, 500000u);
        EXPECT_EQ(bdi->max_prop_frac, 512u);
        EXPECT_EQ(store(bdi, "min_ratio_fine", "500001"), -EINVAL) << "above the maximum";
        EXPECT_EQ(store(bdi, "min_ratio_fine", "123456"), 6);
        EXPECT_EQ(show(bdi, "min_ratio"), "12\n");
        EXPECT_EQ(store(bdi, "max_ratio_fine", "1000001"), -EINVAL);

        EXPECT_EQ(show(bdi, "strict_limit"), "0\n");
        EXPECT_EQ(store(bdi, "strict_limit", "2"), -EINVAL);
        EXPECT_EQ(store(bdi, "strict_limit", "1"), 1);
        EXPECT_EQ(show(bdi, "strict_limit"), "1\n");
        EXPECT_TRUE(bdi->capabilities & BDI_CAP_STRICTLIMIT);
        EXPECT_EQ(store(bdi, "strict_limit", "0"), 1);
        EXPECT_EQ(bdi->capabilities, BDI_CAP_WRITEBACK);

        // Byte limits: more than dirtyable memory is refused; 0 bytes is a zero ratio.
        EXPECT_EQ(store(bdi, "max_bytes", "1099511627776"), -EINVAL);
        EXPECT_EQ(store(bdi, "min_bytes", "0"), 1);
        EXPECT_EQ(bdi->min_ratio, 0u);
        EXPECT_EQ(show(bdi, "min_bytes"), "0\n");
        EXPECT_EQ(store(bdi, "max_bytes", "0"), 1);
        EXPECT_EQ(bdi->max_ratio, 0u);
        EXPECT_EQ(show(bdi, "max_bytes"), "0\n");

        // Read-only: the removed attribute warns once and shows 0.
        EXPECT_LT(store(bdi, "stable_pages_required", "1"), 0);
        warn_capture w;
        EXPECT_EQ(show(bdi, "stable_pages_required"), "0\n");
        EXPECT_EQ(show(bdi, "stable_pages_required"), "0\n");
        std::string log = warn_capture::take();
        const std::string msg = "the stable_pages_required attribute has been removed. Use the stable_writes queue "
                                "attribute instead.";
        size_t at = log.find(msg);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(msg, at + 1), std::string::npos) << "warned twice: " << log;
        drop(bdi);
    });
}

TEST(backing_dev, bad_store_text_is_refused_and_changes_nothing)
{
    run([] {
        backing_dev_info *bdi = registered("bdi-bad");
        ASSERT_EQ(bdi_set_min_ratio(bdi, 3), 0);
        ASSERT_EQ(bdi_set_max_ratio(bdi, 70), 0);
        static const char *const attrs[] = {"read_ahead_kb", "min_ratio", "min_ratio_fine", "max_ratio",
                                            "max_ratio_fine", "min_bytes", "max_bytes", "strict_limit"};
        static const char *const texts[] = {"abc", "12abc", "-1", " 5", "0x10", "4294967296",
                                            "99999999999999999999999", "18446744073709551616", "1\n\n"};
        std::string before[8];
        for (int i = 0; i < 8; i++)
            before[i] = show(bdi, attrs[i]);
        for (const char *attr : attrs)
            for (const char *text : texts) {
                // The 64-bit byte attributes take 4294967296: leave them to the cases they refuse.
                std::string a = attr;
                if (std::string(text) == "4294967296" && (a == "min_bytes" || a == "max_bytes"))
                    continue;
                EXPECT_EQ(store(bdi, attr, text), -EINVAL) << attr << " \"" << text << "\"";
            }
        // The byte forms follow free memory; their ratios are compared below.
        for (int i = 0; i < 8; i++)
            if (!std::string(attrs[i]).ends_with("_bytes"))
                EXPECT_EQ(show(bdi, attrs[i]), before[i]) << attrs[i];
        EXPECT_EQ(bdi->min_ratio, 30000u);
        EXPECT_EQ(bdi->max_ratio, 700000u);
        drop(bdi);
    });
}

TEST(backing_dev, minimum_ratios_never_sum_to_the_whole_threshold)
{
    run([] {
        backing_dev_info *a = registered("bdi-min-a"), *b = registered("bdi-min-b");
        unsigned sum = bdi_min_ratio_sum;
        EXPECT_EQ(bdi_set_min_ratio(a, 60), 0);
        EXPECT_EQ(bdi_min_ratio_sum, sum + 600000);
        EXPECT_EQ(bdi_set_min_ratio(b, 40), -EINVAL) << "100% in all";
        EXPECT_EQ(b->min_ratio, 0u);
        EXPECT_EQ(bdi_min_ratio_sum, sum + 600000);
        EXPECT_EQ(bdi_set_min_ratio_no_scale(b, 399999), 0);
        EXPECT_EQ(bdi_min_ratio_sum, sum + 999999);
        EXPECT_EQ(bdi_set_min_ratio_no_scale(b, 400000), -EINVAL);
        // Lowering always works; unregistering gives the share back.
        EXPECT_EQ(bdi_set_min_ratio(a, 10), 0);
        EXPECT_EQ(bdi_min_ratio_sum, sum + 499999);
        // A percentage that would wrap when scaled is refused, not taken modulo 2^32.
        EXPECT_EQ(bdi_set_min_ratio(b, 429497), -EINVAL);
        EXPECT_EQ(bdi_set_max_ratio(b, 429497), -EINVAL);
        EXPECT_EQ(b->max_ratio, 1000000u);
        drop(a);
        EXPECT_EQ(bdi_min_ratio_sum, sum + 399999);
        drop(b);
        EXPECT_EQ(bdi_min_ratio_sum, sum);
    });
}

TEST(backing_dev, unregistering_runs_the_flusher_and_waits_for_the_bandwidth_work)
{
    run([] {
        backing_dev_info *bdi = registered("bdi-works");
        bdi_writeback *wb = &bdi->wb;
        // A start-everything request for the flusher, and pages written since the bandwidth
        // stamp with the bandwidth work queued far in the future.
        set_bit(WB_start_all, &wb->state);
        wb->stat[WB_WRITTEN] = wb->written_stamp + 77;
        ASSERT_TRUE(queue_delayed_work(bdi_wq, &wb->bw_dwork, 100000));
        bdi_unregister(bdi);
        EXPECT_FALSE(wb->state & (1ul << WB_start_all)) << "the flusher ran";
        EXPECT_FALSE(wb->state & (1ul << WB_registered));
        EXPECT_FALSE(delayed_work_pending(&wb->dwork));
        EXPECT_FALSE(delayed_work_pending(&wb->bw_dwork));
        EXPECT_EQ(wb->written_stamp, wb->stat[WB_WRITTEN]) << "the bandwidth work ran";
        EXPECT_TRUE(list_empty(&bdi->wb_list));
        EXPECT_EQ(bdi->dev, nullptr);
        EXPECT_STREQ(bdi_dev_name(bdi), "(unknown)");
        // No work is queued on a shut-down context.
        wb_wakeup(wb);
        EXPECT_FALSE(delayed_work_pending(&wb->dwork));
        bdi_unregister(bdi); // twice is harmless
        bdi_put(bdi);
    });
}

TEST(backing_dev, the_last_put_of_a_registered_device_warns_and_leaves_nothing_behind)
{
    run([] {
        backing_dev_info *bdi = registered("bdi-put");
        u64 id = bdi->id;
        warn_capture w;
        bdi_put(bdi);
        EXPECT_GE(warn_capture::traps, 1);
        EXPECT_EQ(bdi_get_by_id(id), nullptr);
        EXPECT_FALSE(present("class/bdi/bdi-put"));
        // A device never registered goes quietly.
        warn_capture quiet;
        bdi_put(bdi_alloc(-1));
        EXPECT_EQ(warn_capture::traps, 0);
    });
}

TEST(backing_dev, an_owner_is_referenced_while_set)
{
    run([] {
        backing_dev_info *bdi = registered("bdi-owner");
        device *owner = bdi->dev; // any device will do
        unsigned refs = refcount_read(&owner->kobj.refcount);
        bdi_set_owner(bdi, owner);
        EXPECT_EQ(refcount_read(&owner->kobj.refcount), refs + 1);
        warn_capture w;
        bdi_set_owner(bdi, owner);
        EXPECT_EQ(warn_capture::traps, 1) << "an owner set twice";
        put_device(owner);
        drop(bdi);
        EXPECT_EQ(bdi->owner, nullptr);
    });
}

// The write bandwidth estimate, worked out by hand from the Part's formulas: period 4096
// jiffies, one estimate from written pages × 1000 / elapsed after a long pause, a weighted one
// (w + write_bw × (4096 − elapsed)) / 4096 otherwise, and the smoothed one moved an eighth of
// the way to the old estimate when that lies between.
TEST(backing_dev, write_bandwidth_is_estimated_from_the_pages_written_since_the_stamp)
{
    struct {
        const char *name;
        unsigned long elapsed, written, old_bw, old_avg;
        bool dirty_io;
        unsigned long bw, avg;
    } cases[] = {
        {"long pause", 5000, 10000, 25600, 25600, false, 2000, 2000},
        {"weighted, avg stays", 1024, 1024, 25600, 25600, false, 19450, 25600},
        {"avg falls towards old", 1024, 1024, 25600, 30000, true, 19450, 29450},
        {"avg rises towards old", 2048, 61440, 25600, 20000, true, 27800, 20700},
        {"nothing written, long pause", 9000, 0, 25600, 25600, false, 0, 1},
    };
    test_kernel::boot();
    for (auto &c : cases) {
        backing_dev_info *bdi = bdi_alloc(-1);
        ASSERT_NE(bdi, nullptr);
        bdi_writeback *wb = &bdi->wb;
        wb->write_bw = c.old_bw;
        wb->avg_write_bw = c.old_avg;
        if (c.dirty_io) {
            set_bit(WB_has_dirty_io, &wb->state);
            atomic_long_set(&bdi->tot_write_bandwidth, long(c.old_avg));
        }
        wb->written_stamp = 500;
        wb->stat[WB_WRITTEN] = 500 + c.written;
        wb->stat[WB_DIRTIED] = 900;
        wb->bw_time_stamp = jiffies - c.elapsed;
        wb_update_bandwidth(wb);
        EXPECT_EQ(wb->write_bw, c.bw) << c.name;
        EXPECT_EQ(wb->avg_write_bw, c.avg) << c.name;
        EXPECT_EQ(wb->written_stamp, 500 + c.written) << c.name;
        EXPECT_EQ(wb->dirtied_stamp, 900u) << c.name;
        EXPECT_EQ(wb->bw_time_stamp, jiffies) << c.name;
        EXPECT_EQ(atomic_long_read(&bdi->tot_write_bandwidth), c.dirty_io ? long(c.avg) : 0) << c.name;
        bdi_put(bdi);
    }
}
