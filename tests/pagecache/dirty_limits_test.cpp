// Dirty limits and throttling: the thresholds from dirtyable memory and the "vm" settings with
// their cross-resets, the real-time allowance, the position polynomial, a device's maximum
// share, the byte attributes, the per-processor check interval, laptop_mode, the completion
// period, and the throttle's free run, background start, asynchronous refusal, SIGKILL and the
// exited writers' leaked counts.
#include <cstdio>
#include <cstring>
#include <string>

#include "write_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/test_kthread.h>
#include <vorel/delay.h>
#include <vorel/hrtimer.h>
#include <vorel/sysctl.h>

using namespace wr_test;

namespace {

const ctl_table *setting(const char *name)
{
    for (unsigned i = 0; i < vm_page_writeback_sysctls_size; i++)
        if (!std::strcmp(vm_page_writeback_sysctls[i].procname, name))
            return &vm_page_writeback_sysctls[i];
    ADD_FAILURE() << name;
    return nullptr;
}

int write_setting(const char *name, const char *text)
{
    const ctl_table *t = setting(name);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s", text);
    size_t len = std::strlen(buf);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

// The settings as they were, put back after each test.
struct saved_settings {
    int ratio = vm_dirty_ratio, bg_ratio = dirty_background_ratio;
    unsigned long bytes = vm_dirty_bytes, bg_bytes = dirty_background_bytes;
    int laptop = laptop_mode;
    ~saved_settings()
    {
        vm_dirty_ratio = ratio;
        dirty_background_ratio = bg_ratio;
        vm_dirty_bytes = bytes;
        dirty_background_bytes = bg_bytes;
        laptop_mode = laptop;
        writeback_set_ratelimit();
    }
};

// The dirtyable pages as the Part defines them, from the counters.
unsigned long dirtyable_now()
{
    unsigned long x = global_zone_page_state(NR_FREE_PAGES);
    x -= std::min(x, totalreserve_pages);
    return x + global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_ACTIVE_FILE) + 1;
}

} // namespace

TEST(dirty_limits, thresholds_from_the_default_ratios_and_the_byte_settings)
{
    pc_test::boot();
    saved_settings keep;
    ASSERT_EQ(vm_dirty_ratio, 20);
    ASSERT_EQ(dirty_background_ratio, 10);
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    unsigned long avail = dirtyable_now();
    // 20 % of a page is 819 bytes and 10 % is 409: the products are taken in that order.
    EXPECT_EQ(thresh, avail * 819 / 4096);
    EXPECT_EQ(bg, avail * 409 / 4096);

    EXPECT_EQ(write_setting("dirty_bytes", "8191"), -EINVAL);
    EXPECT_EQ(vm_dirty_bytes, 0ul);
    EXPECT_EQ(vm_dirty_ratio, 20);
    EXPECT_EQ(write_setting("dirty_bytes", "8192"), 0);
    EXPECT_EQ(vm_dirty_bytes, 8192ul);
    EXPECT_EQ(vm_dirty_ratio, 0);
    global_dirty_limits(&bg, &thresh);
    EXPECT_EQ(thresh, 2ul);
    EXPECT_EQ(bg, 1ul) << "the background ratio's share is above the threshold: half of it";
    EXPECT_EQ(pages_between_checks, 16ul) << "a threshold below 512 pages checks every 16";
    // Writing dirty_ratio with the value it has keeps dirty_bytes; another value clears it.
    EXPECT_EQ(write_setting("dirty_ratio", "0"), 0);
    EXPECT_EQ(vm_dirty_bytes, 8192ul);
    EXPECT_EQ(write_setting("dirty_ratio", "30"), 0);
    EXPECT_EQ(vm_dirty_bytes, 0ul);
    EXPECT_EQ(write_setting("dirty_ratio", "101"), -EINVAL);
    EXPECT_EQ(vm_dirty_ratio, 30);
    global_dirty_limits(&bg, &thresh);
    EXPECT_EQ(pages_between_checks, std::max(thresh / 32, 16ul));
    // Background bytes and ratio reset each other.
    EXPECT_EQ(write_setting("dirty_background_bytes", "0"), -EINVAL);
    EXPECT_EQ(write_setting("dirty_background_bytes", "40960"), 0);
    EXPECT_EQ(dirty_background_ratio, 0);
    global_dirty_limits(&bg, &thresh);
    EXPECT_EQ(bg, 10ul);
    EXPECT_EQ(write_setting("dirty_background_ratio", "40"), 0);
    EXPECT_EQ(dirty_background_bytes, 0ul);
    // A background ratio at or above the dirty ratio gives half the threshold.
    global_dirty_limits(&bg, &thresh);
    EXPECT_EQ(bg, thresh / 2);
}

TEST(dirty_limits, a_real_time_writer_gets_a_quarter_more_plus_the_limit_over_32)
{
    pc_test::boot();
    saved_settings keep;
    writeback_set_ratelimit();
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    unsigned long limit = global_wb_domain.global_dirty_limit;
    int prio = current->prio;
    current->prio = 50;
    unsigned long rbg, rthresh;
    global_dirty_limits(&rbg, &rthresh);
    current->prio = prio;
    EXPECT_EQ(rthresh, thresh + thresh / 4 + limit / 32);
    EXPECT_EQ(rbg, bg + bg / 4 + limit / 32);
}

TEST(dirty_limits, the_position_polynomial)
{
    struct {
        unsigned long setpoint, dirty, limit;
        long want;
    } cases[] = {
        {1000, 1000, 2001, 1024}, // at the set point
        {1000, 2001, 2001, 0},    // at the limit
        {2000, 999, 3001, 2048},  // setpoint - (limit - setpoint)
        {2000, 0, 3001, 2048},    // and below
        {3000, 0, 4001, 2048},
        {1000, 3000, 2001, 0},
        // Half-way up: x = -511, r = 1024 - 128.
        {1000, 1500, 2001, 896},
    };
    for (auto &c : cases)
        EXPECT_EQ(pos_ratio_polynom(c.setpoint, c.dirty, c.limit), c.want) << c.setpoint << " " << c.dirty;
}

TEST(dirty_limits, laptop_mode_warns_and_changes_nothing)
{
    pc_test::boot();
    saved_settings keep;
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    test_log::clear();
    EXPECT_EQ(write_setting("laptop_mode", "5"), 0);
    std::string want = std::string("\0014") + current->comm + ": vm.laptop_mode is deprecated. Ignoring setting.\n";
    EXPECT_NE(test_log::text().find(want), std::string::npos) << test_log::text();
    EXPECT_EQ(laptop_mode, 5000) << "stored in jiffies";
    unsigned long bg2, thresh2;
    global_dirty_limits(&bg2, &thresh2);
    EXPECT_EQ(thresh2, thresh);
}

// A device allowed 1 % gets at most 1 % of the threshold while it does all the writing; the
// byte attributes go through the threshold and refuse more than dirtyable memory.
TEST(dirty_limits, device_shares_and_byte_attributes)
{
    with_file([](file_env &e) {
        saved_settings keep;
        bdi_writeback *wb = &e.bdi->wb;
        for (int i = 0; i < 200; i++)
            wb_writeout_inc(wb);
        unsigned long bg, thresh;
        global_dirty_limits(&bg, &thresh);
        EXPECT_GE(wb_calc_thresh(wb, thresh), thresh / 8);
        ASSERT_EQ(bdi_set_max_ratio(e.bdi, 1), 0);
        EXPECT_LE(wb_calc_thresh(wb, thresh), thresh / 100);
        ASSERT_EQ(bdi_set_max_ratio(e.bdi, 100), 0);

        // Bytes: 10 % of the threshold set and read back through the ratio.
        u64 bytes = u64(thresh) * PAGE_SIZE / 10;
        ASSERT_EQ(bdi_set_min_bytes(e.bdi, bytes), 0);
        u64 ratio = (bytes >> PAGE_SHIFT) * 1000000 / thresh;
        EXPECT_EQ(e.bdi->min_ratio, unsigned(ratio));
        EXPECT_EQ(bdi_get_min_bytes(e.bdi), u64(thresh) * ratio * PAGE_SIZE / 1000000);
        ASSERT_EQ(bdi_set_max_bytes(e.bdi, u64(thresh) * PAGE_SIZE / 2), 0);
        EXPECT_EQ(e.bdi->max_ratio, unsigned(((u64(thresh) * PAGE_SIZE / 2) >> PAGE_SHIFT) * 1000000 / thresh));
        unsigned max_before = e.bdi->max_ratio;
        EXPECT_EQ(bdi_set_max_bytes(e.bdi, (u64(dirtyable_now()) + 10) << PAGE_SHIFT), -EINVAL);
        EXPECT_EQ(e.bdi->max_ratio, max_before);
        ASSERT_EQ(bdi_set_min_bytes(e.bdi, 0), 0);
        ASSERT_EQ(bdi_set_max_ratio(e.bdi, 100), 0);
    });
}

// Completions start the period timer; each 3000-jiffy period halves the proportions and the
// timer stops once none are left.
TEST(dirty_limits, the_completion_period_halves_and_stops)
{
    with_file([](file_env &e) {
        wb_domain *dom = &global_wb_domain;
        for (int i = 0; i < 64; i++)
            wb_writeout_inc(&e.bdi->wb);
        ASSERT_NE(dom->period_end, 0ul);
        EXPECT_LE(dom->period_end - jiffies, 3000ul);
        s64 before = dom->completions.events;
        unsigned period = dom->completions.period;
        // Run the period timer's function as its expiry would.
        jiffies_64 = jiffies_64 + (dom->period_end - jiffies);
        dom->period_timer.function(&dom->period_timer);
        EXPECT_EQ(dom->completions.period, period + 1);
        EXPECT_LE(dom->completions.events, before / 2 + 1);
        for (int i = 0; i < 40 && dom->period_end; i++) {
            jiffies_64 = jiffies_64 + (dom->period_end - jiffies);
            dom->period_timer.function(&dom->period_timer);
        }
        EXPECT_EQ(dom->period_end, 0ul) << "the timer stops when nothing is left";
        timer_delete_sync(&dom->period_timer);
    });
}

// Below the free-run ceiling a writer never pauses and gets the poll interval; over the hard
// limit with the asynchronous flag it gets -EAGAIN and background writeback was started; a
// pending SIGKILL ends the loop; the leaked counts of exited writers are charged.
TEST(dirty_limits, throttling_free_run_async_sigkill_and_leaks)
{
    with_file([](file_env &e) {
        saved_settings keep;
        unsigned long bg, thresh;
        global_dirty_limits(&bg, &thresh);
        unsigned long dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
        ASSERT_LT(dirty, (thresh + bg) / 2);
        current->nr_dirtied = current->nr_dirtied_pause;
        EXPECT_EQ(balance_dirty_pages_ratelimited_flags(e.mapping, 0), 0);
        EXPECT_EQ(current->nr_dirtied, 0);
        unsigned long headroom = thresh - dirty;
        EXPECT_EQ(current->nr_dirtied_pause, int(1ul << (ilog2(headroom) / 2)));

        // Leaks are moved to the next dirtier below its limit.
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = 32;
        exit_dirty_leaks = 10;
        EXPECT_EQ(balance_dirty_pages_ratelimited_flags(e.mapping, 0), 0);
        EXPECT_EQ(current->nr_dirtied, 10);
        EXPECT_EQ(exit_dirty_leaks, 0);

        // A two-page threshold and four dirty pages of this device: over the hard limit.
        ASSERT_EQ(write_setting("dirty_bytes", "8192"), 0);
        std::vector<u8> data(4 * PAGE_SIZE, 1);
        current->nr_dirtied_pause = 1 << 20; // the writes themselves stay below the check
        ASSERT_EQ(e.write_kernel(0, data.data(), data.size()), vorel::ssize_t(data.size()));
        current->nr_dirtied = 64;
        current->nr_dirtied_pause = 32;
        EXPECT_EQ(balance_dirty_pages_ratelimited_flags(e.mapping, BDP_ASYNC), -EAGAIN);
        EXPECT_TRUE(delayed_work_pending(&e.bdi->wb.dwork)) << "background writeback was started";
        EXPECT_EQ(e.bdi->wb.over_limit_flag, 1);
        // A fatal signal: the killable pause ends at once and the loop with it.
        sigaddset(&current->pending.signal, SIGKILL);
        set_tsk_thread_flag(current, tif_sigpending);
        unsigned long start = jiffies;
        current->nr_dirtied = 64;
        EXPECT_EQ(balance_dirty_pages_ratelimited_flags(e.mapping, 0), 0);
        EXPECT_LT(jiffies - start, 200ul);
        sigdelset(&current->pending.signal, SIGKILL);
        clear_tsk_thread_flag(current, tif_sigpending);
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = 32;
    });
}

// The bandwidth estimate after a scripted completion sequence: 800 pages in 200 jiffies give
// 4000 pages a second, smoothed over the 4096-jiffy period.
TEST(dirty_limits, the_write_bandwidth_estimate_follows_the_completions)
{
    with_file([](file_env &e) {
        bdi_writeback *wb = &e.bdi->wb;
        ASSERT_EQ(wb->write_bw, 25600ul);
        ASSERT_EQ(wb->avg_write_bw, 25600ul);
        struct step {
            unsigned pages;
            unsigned long bw, avg;
        } steps[] = {
            // bw = (pages * 1000 + old * (4096 - 200)) >> 12; avg moves an eighth towards the old
            // bw only when the old lies between.
            {800, (800ul * 1000 + 25600ul * 3896) >> 12, 25600},
            {800, 0, 0},
        };
        steps[1].bw = (800ul * 1000 + steps[0].bw * 3896) >> 12;
        // avg 25600 > old (steps[0].bw) >= new bw: avg -= (avg - old) / 8.
        steps[1].avg = 25600 - (25600 - steps[0].bw) / 8;
        wb->written_stamp = wb->stat[WB_WRITTEN];
        for (auto &s : steps) {
            wb->bw_time_stamp = jiffies;
            for (unsigned i = 0; i < s.pages; i++)
                wb_writeout_inc(wb);
            jiffies_64 = jiffies_64 + 200;
            wb_update_bandwidth(wb);
            EXPECT_EQ(wb->write_bw, s.bw);
            EXPECT_EQ(wb->avg_write_bw, s.avg);
        }
        timer_delete_sync(&global_wb_domain.period_timer);
        global_wb_domain.period_end = 0;
    });
}

// The rate-limit estimate of a throttling update after each 200-jiffy interval of a scripted
// sequence: 1600 pages dirtied and 800 written per interval (8000 and 4000 pages a second)
// above the set point at a quarter position ratio, then 400 dirtied (2000 a second) below it at
// twice the ratio, once from a rate limit of 5000. The snapshot's threshold is 1000, background
// 500 and hard limit 2000: the set point is ((1000 + 500) / 2 + 2000) / 2 = 1375. The global
// limit starts at 2000 and moves down by 1/32 of its distance to max(threshold, dirty).
TEST(dirty_limits, the_rate_limit_estimate_follows_the_scripted_rates)
{
    with_file([](file_env &e) {
        bdi_writeback *wb = &e.bdi->wb;
        wb_domain *dom = &global_wb_domain;
        ASSERT_EQ(wb->ratelimit, 25600ul);
        ASSERT_EQ(wb->balanced_ratelimit, 25600ul);
        unsigned long saved_limit = dom->global_dirty_limit;
        dom->global_dirty_limit = 2000;
        dom->limit_stamp = jiffies;
        struct step {
            unsigned dirtied, written;
            unsigned long dirty, ratio;
            unsigned long preset; // rate limit set before the step (0: as left)
            unsigned long ratelimit, balanced, bw, avg, limit;
        } steps[] = {
            // dirty_rate 8000; task_rate 25600/4 + 1 = 6401; balanced 6401 * 25600 / 8001 =
            // 20480. Above the set point x = max(25600, 20480, 6401) = 25600: no step.
            // bw = (800000 + 25600 * 3896) >> 12 = 24545; avg stays (old bw not between).
            // limit 2000 - (2000 - 1500) / 32 = 1985.
            {1600, 800, 1500, 256, 0, 25600, 20480, 24545, 25600, 1985},
            // x = max(20480, 20480, 6401) = 20480, step 5120, shift 25600 / 10241 = 2,
            // ceil(1280 / 8) = 160: 25440. bw (800000 + 24545 * 3896) >> 12 = 23541;
            // avg 25600 - (25600 - 24545) / 8 = 25469. limit 1985 - 485 / 32 = 1970.
            {1600, 800, 1500, 256, 0, 25440, 20480, 23541, 25469, 1970},
            // task_rate 25440 / 4 + 1 = 6361; balanced 6361 * 25469 / 8001 = 20248;
            // x = 20480, step 4960, shift 2, ceil(1240 / 8) = 155: 25285.
            // bw (800000 + 23541 * 3896) >> 12 = 22586; avg 25469 - 1928 / 8 = 25228.
            // limit 1970 - 470 / 32 = 1956.
            {1600, 800, 1500, 256, 0, 25285, 20248, 22586, 25228, 1956},
            // Below the set point: task_rate 25285 * 2 + 1 = 50571; balanced capped at the
            // average 25228; x = min(20248, 25228, 50571) = 20248 is below the rate limit: no
            // step. limit 1956 - (1956 - 1000) / 32 = 1927.
            {400, 800, 100, 2048, 0, 25285, 25228, 21678, 24898, 1927},
            // From 5000: task_rate 10001, balanced min(10001 * 24898 / 2001, 24898) = 24898,
            // x = min(25228, 24898, 10001) = 10001, step 5001, shift 5000 / 10003 = 0,
            // ceil(5001 / 8) = 626: 5626.
            {400, 800, 100, 2048, 5000, 5626, 24898, 20814, 24496, 1899},
            // task_rate 11253, x = 11253, step 5627, shift 0, ceil(5627 / 8) = 704: 6330.
            {400, 800, 100, 2048, 0, 6330, 24496, 19993, 24036, 1871},
        };
        wb->bw_time_stamp = jiffies;
        wb->dirtied_stamp = wb->stat[WB_DIRTIED];
        wb->written_stamp = wb->stat[WB_WRITTEN];
        int n = 0;
        for (auto &s : steps) {
            if (s.preset)
                wb->ratelimit = s.preset;
            wb->stat[WB_DIRTIED] += s.dirtied;
            for (unsigned i = 0; i < s.written; i++)
                wb_writeout_inc(wb);
            jiffies_64 = jiffies_64 + 200;
            dirty_snapshot ds{};
            ds.wb = wb;
            ds.wb_completions = &wb->completions;
            ds.threshold = 1000;
            ds.bg_threshold = 500;
            ds.hard_limit = 2000;
            ds.dirty_pages = s.dirty;
            ds.position_ratio = s.ratio;
            __wb_update_bandwidth(&ds, true);
            EXPECT_EQ(wb->ratelimit, s.ratelimit) << "step " << n;
            EXPECT_EQ(wb->balanced_ratelimit, s.balanced) << "step " << n;
            EXPECT_EQ(wb->write_bw, s.bw) << "step " << n;
            EXPECT_EQ(wb->avg_write_bw, s.avg) << "step " << n;
            EXPECT_EQ(dom->global_dirty_limit, s.limit) << "step " << n;
            n++;
        }
        dom->global_dirty_limit = saved_limit;
        wb->ratelimit = wb->balanced_ratelimit = 25600;
        timer_delete_sync(&dom->period_timer);
        dom->period_end = 0;
    });
}

namespace {

// A slow device: at most 32 pages in flight, ended by a timer 5 ms after they start; a test
// flusher thread starts writeback of the file every 10 ms.
struct slow_device {
    static inline slow_device *cur = nullptr;
    hrtimer timer{};
    folio *pending[32] = {};
    unsigned nr_pending = 0;
    address_space *mapping = nullptr;
    bool stop = false;
};

hrtimer_restart slow_end_batch(hrtimer *)
{
    slow_device *d = slow_device::cur;
    for (unsigned i = 0; i < d->nr_pending; i++)
        folio_end_writeback(d->pending[i]);
    d->nr_pending = 0;
    return HRTIMER_NORESTART;
}

int slow_writepages(address_space *mapping, writeback_control *wbc)
{
    slow_device *d = slow_device::cur;
    if (d->nr_pending)
        return 0; // busy until the timer ends the batch
    folio *f = nullptr;
    int error = 0;
    wbc->pages_to_write = min(wbc->pages_to_write, 32l);
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        folio_start_writeback(f);
        folio_unlock(f);
        d->pending[d->nr_pending++] = f;
    }
    if (d->nr_pending)
        hrtimer_start(&d->timer, ns_to_ktime(5000000), HRTIMER_MODE_REL_HARD);
    return error;
}

int slow_flusher(void *)
{
    slow_device *d = slow_device::cur;
    while (!READ_ONCE(d->stop)) {
        filemap_flush(d->mapping);
        msleep(10);
    }
    do_exit(0);
}

constexpr address_space_ops slow_aops = [] {
    address_space_ops a = t_aops;
    a.writepages = slow_writepages;
    return a;
}();

unsigned long dirty_and_writeback()
{
    return global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
}

} // namespace

// A writer against the slow device with a 256-page threshold and a 128-page background
// threshold: free run up to (256 + 128) / 2 = 192 pages, set point (192 + 256) / 2 = 224.
// Time passes only while the writer sleeps, so the jiffies a page's write takes are the pauses
// of its throttle: each write's are at most 200 and its last pause ends within them; once
// throttled the dirty and writeback pages stay between the free-run ceiling less the 32 pages of
// a device batch and the threshold plus the 32 pages a writer may dirty between two looks.
TEST(dirty_limits, a_writer_against_a_slow_device_pauses_within_bounds_near_the_set_point)
{
    with_file([](file_env &e) {
        saved_settings keep;
        slow_device dev;
        slow_device::cur = &dev;
        dev.mapping = e.mapping;
        hrtimer_setup(&dev.timer, slow_end_batch, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
        e.mapping->aops = &slow_aops;
        ASSERT_EQ(write_setting("dirty_bytes", "1048576"), 0);
        ASSERT_EQ(write_setting("dirty_background_bytes", "524288"), 0);
        unsigned long bg, thresh;
        global_dirty_limits(&bg, &thresh);
        ASSERT_EQ(thresh, 256ul);
        ASSERT_EQ(bg, 128ul);
        unsigned long base = dirty_and_writeback();
        ASSERT_LT(base, 16ul);
        task_struct *flusher = test_kthread(slow_flusher, nullptr, true, "slow-flush");
        ASSERT_NE(flusher, nullptr);

        std::vector<u8> page(PAGE_SIZE, 0x3c);
        unsigned pauses = 0, throttled = 0;
        unsigned long most = 0, least = ~0ul;
        bool seen_ceiling = false;
        for (unsigned i = 0; i < 1024; i++) {
            unsigned long before = jiffies;
            ASSERT_EQ(e.write_kernel(loff_t(i) * PAGE_SIZE, page.data(), PAGE_SIZE), vorel::ssize_t(PAGE_SIZE));
            unsigned long took = jiffies - before;
            unsigned long dirty = dirty_and_writeback();
            if (took) {
                // The task's last pause ends at dirty_paused_when: after the call began, at
                // most 200 jiffies after the start of the loop pass that took it.
                long last_end = long(current->dirty_paused_when - before);
                pauses++;
                EXPECT_GE(last_end, 1) << "write " << i;
                EXPECT_LE(last_end, long(took)) << "write " << i;
                EXPECT_LE(took, 200ul) << "write " << i;
            }
            if (dirty > 192)
                seen_ceiling = true;
            if (seen_ceiling && i > 512) {
                throttled++;
                most = max(most, dirty);
                least = min(least, dirty);
            }
        }
        WRITE_ONCE(dev.stop, true);
        while (!test_kthread_ended(flusher))
            msleep(10);
        put_task_struct(flusher);
        while (xa_marked(&e.mapping->page_array, PAGECACHE_TAG_DIRTY) || READ_ONCE(dev.nr_pending)) {
            filemap_flush(e.mapping);
            msleep(10);
        }
        hrtimer_cancel(&dev.timer);
        EXPECT_TRUE(seen_ceiling);
        EXPECT_GT(pauses, 10u);
        EXPECT_LE(most, thresh + 32) << "most dirty once throttled";
        EXPECT_GE(least, 192ul - 32) << "least dirty once throttled";
        EXPECT_GT(throttled, 0u);
        e.mapping->aops = &t_aops;
        slow_device::cur = nullptr;
        timer_delete_sync(&global_wb_domain.period_timer);
        global_wb_domain.period_end = 0;
    });
}
