// Disk media events on registered memory disks with a scripted check_events: polling and its
// blocking, the "events" attributes and the polling interval's writes, media changes seen by
// opens, and which events become uevents.
#include <gtest/gtest.h>

#include <string>

#include <tests/shared/sysfs_vfs.h>
#include <vorel/delay.h>
#include <vorel/kobject.h>
#include <vorel/task_work.h>

#include "block_env.h"

using namespace vorel;
using block_test::run;

namespace events_test {

// The number rises with each uevent sent. Tests compare two readings, since its absolute value
// depends on what ran before.
u64 seqnum() { return u64(atomic64_read(&uevent_sequence)); }

// With event_flags left at 0 the disk still checks its events but sends no uevents for them.
memdisk::memdisk *make(const char *name, u16 events, u16 event_flags = 0)
{
    memdisk::disk_config c;
    c.name = name;
    c.events = events;
    c.event_flags = event_flags;
    return memdisk::create_disk(c);
}

// A failed open gives "<error>", which no attribute here contains, so a missing file is not taken
// for an empty one. An empty or failed read gives an empty string.
std::string read_attr(const std::string &p)
{
    struct file *f = sysfs_open(p.c_str(), 0);
    if (IS_ERR(f))
        return "<error>";
    char buf[64];
    vorel::ssize_t n = sysfs_read(f, buf, sizeof(buf));
    sysfs_close(f);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Returns the bytes taken or a negative error, whether the open or the write failed. The text is
// passed as it stands, without an added newline.
vorel::ssize_t write_attr(const std::string &p, const std::string &text)
{
    struct file *f = sysfs_open(p.c_str(), 1 /* write only */);
    if (IS_ERR(f))
        return PTR_ERR(f);
    vorel::ssize_t n = sysfs_write(f, text.data(), text.size());
    sysfs_close(f);
    return n;
}

} // namespace events_test

using namespace events_test;

TEST(disk_events, polling_runs_at_its_interval_and_never_while_blocked)
{
    run([] {
        memdisk::memdisk *md = make("ev0", DISK_EVENT_MEDIA_CHANGE);
        // The first check does not run within make itself, so it gets a moment to finish before
        // the count is read.
        msleep(10);
        EXPECT_EQ(md->check_events_calls, 1u) << "the first check when the disk is added";
        EXPECT_EQ(read_attr("block/ev0/events_poll_msecs"), "-1\n");
        msleep(1000);
        EXPECT_EQ(md->check_events_calls, 1u) << "no interval: no polling";
        // 4 is the length of the text with its newline: the whole write was taken.
        ASSERT_EQ(write_attr("block/ev0/events_poll_msecs", "100\n"), 4);
        EXPECT_EQ(read_attr("block/ev0/events_poll_msecs"), "100\n");
        msleep(1050);
        unsigned polled = md->check_events_calls;
        // At 100 ms, 1050 ms has room for ten polls on top of the check already counted. The lower
        // bound leaves slack for timing.
        EXPECT_GE(polled, 10u);
        disk_block_events(md->gd);
        // Read after the block has taken effect, so a check that was already running is not
        // mistaken for one made while blocked.
        unsigned at_block = md->check_events_calls;
        // Asks for a check while the disk is blocked. The count must stay put for the next second.
        disk_flush_events(md->gd, DISK_EVENT_MEDIA_CHANGE);
        msleep(1000);
        EXPECT_EQ(md->check_events_calls, at_block) << "a blocked disk is not polled, not even by a flush";
        disk_unblock_events(md->gd);
        msleep(250);
        EXPECT_GT(md->check_events_calls, at_block);
        ASSERT_EQ(write_attr("block/ev0/events_poll_msecs", "-1"), 2) << "back to the default";
        EXPECT_EQ(read_attr("block/ev0/events_poll_msecs"), "-1\n");
        // Longer than the old 100 ms interval, so a poll still pending from it is over before idle
        // is sampled.
        msleep(200);
        unsigned idle = md->check_events_calls;
        msleep(1000);
        EXPECT_EQ(md->check_events_calls, idle);
        memdisk::destroy_disk(md);
    });
}

TEST(disk_events, the_interval_takes_only_one_number_of_minus_one_or_more)
{
    run([] {
        memdisk::memdisk *md = make("ev1", DISK_EVENT_MEDIA_CHANGE);
        memdisk::memdisk *none = make("ev2", 0);
        // Below the minimum, not a number, empty, two numbers, trailing text, more than 64 bits
        // can hold, and a leading blank. The read that follows shows that none of them changed the
        // interval.
        for (const char *bad : {"-2", "abc", "\n", "12 13", "1x", "99999999999999999999", " 5"})
            EXPECT_EQ(write_attr("block/ev1/events_poll_msecs", bad), -EINVAL) << bad;
        EXPECT_EQ(read_attr("block/ev1/events_poll_msecs"), "-1\n");
        // 0 is kept as a value of its own and is read back as 0, unlike -1, which selects the
        // default.
        EXPECT_EQ(write_attr("block/ev1/events_poll_msecs", "0"), 1);
        EXPECT_EQ(read_attr("block/ev1/events_poll_msecs"), "0\n");
        // A disk that declares no events refuses a valid interval with -ENODEV. The file still
        // exists and reads -1.
        EXPECT_EQ(write_attr("block/ev2/events_poll_msecs", "100"), -ENODEV);
        EXPECT_EQ(write_attr("block/ev2/events_poll_msecs", "-2"), -EINVAL) << "the text is checked first";
        EXPECT_EQ(read_attr("block/ev2/events_poll_msecs"), "-1\n");
        EXPECT_EQ(read_attr("block/ev2/events"), "");
        EXPECT_EQ(read_attr("block/ev2/events_async"), "");
        memdisk::destroy_disk(md);
        memdisk::destroy_disk(none);
    });
}

// The last case declares an event but lacks the uevent flag: the file is then wholly empty,
// without even a newline.
TEST(disk_events, the_events_file_lists_what_the_driver_reports_as_uevents)
{
    run([] {
        struct listcase {
            u16 events, flags;
            const char *text;
        } cases[] = {
            {DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, DISK_EVENT_FLAG_UEVENT, "media_change eject_request\n"},
            {DISK_EVENT_EJECT_REQUEST, DISK_EVENT_FLAG_UEVENT, "eject_request\n"},
            {DISK_EVENT_MEDIA_CHANGE, 0, ""},
        };
        for (const listcase &c : cases) {
            // The name is reused for each case, so the disk is destroyed before the next round
            // makes its successor.
            memdisk::memdisk *md = make("ev3", c.events, c.flags);
            EXPECT_EQ(read_attr("block/ev3/events"), c.text);
            memdisk::destroy_disk(md);
        }
    });
}

TEST(disk_events, two_opens_after_one_change_see_it_once)
{
    run([] {
        memdisk::memdisk *md = make("ev4", DISK_EVENT_MEDIA_CHANGE);
        md->check_media_on_open = true;
        // One entry serves one check. The second open finds the script used up and gets no event.
        md->events_script = {DISK_EVENT_MEDIA_CHANGE};
        u64 seq = md->gd->diskseq;
        for (int i = 0; i < 2; i++) {
            struct file *f = bdev_file_open_by_dev(disk_devt(md->gd), BLK_OPEN_READ, nullptr, nullptr);
            ASSERT_FALSE(IS_ERR(f));
            bdev_fput(f);
            // bdev_fput leaves the final close to task work. Running it here closes the disk
            // before the next open.
            task_work_run();
        }
        EXPECT_EQ(md->media_changes_seen, 1u);
        EXPECT_EQ(md->gd->diskseq, seq + 1);
        // The check is asked to clear both events although the disk declares just the media
        // change. Masking ignores other bits.
        EXPECT_EQ(md->last_clearing & (DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST),
                  DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
        memdisk::destroy_disk(md);
    });
}

TEST(disk_events, only_events_the_disk_declares_become_uevent_variables)
{
    run([] {
        memdisk::memdisk *md = make("ev5", DISK_EVENT_MEDIA_CHANGE, DISK_EVENT_FLAG_UEVENT);
        // Taken after the disk is made, so that uevents of its registration are not counted.
        u64 s0 = seqnum();
        md->events_script = {DISK_EVENT_EJECT_REQUEST};
        disk_check_media_change(md->gd);
        EXPECT_EQ(seqnum(), s0) << "an undeclared event sends nothing";
        md->events_script = {DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST};
        EXPECT_TRUE(disk_check_media_change(md->gd));
        // Two events were reported and one was declared, and they make a single uevent.
        EXPECT_EQ(seqnum(), s0 + 1);
        // Without the uevent flag a change raises the sequence number but sends nothing.
        memdisk::memdisk *quiet = make("ev6", DISK_EVENT_MEDIA_CHANGE);
        u64 seq = quiet->gd->diskseq;
        // Taken anew because ev6 was registered since the last reading.
        s0 = seqnum();
        quiet->events_script = {DISK_EVENT_MEDIA_CHANGE};
        EXPECT_TRUE(disk_check_media_change(quiet->gd));
        EXPECT_EQ(seqnum(), s0);
        EXPECT_EQ(quiet->gd->diskseq, seq + 1);
        // A forced change announces itself and raises the number.
        s0 = seqnum();
        disk_force_media_change(md->gd);
        EXPECT_EQ(seqnum(), s0 + 1);
        memdisk::destroy_disk(md);
        memdisk::destroy_disk(quiet);
    });
}
