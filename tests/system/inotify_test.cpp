// inotify and dnotify on the console: the test image's inotify routine mounts tmpfs on /tmp
// from user mode, watches /tmp/w with an inotify instance, creates, writes, renames and deletes
// a file in it and reads the records back, meets inotify_add_watch's refusals as error numbers
// and gets SIGIO with POLL_MSG from an F_DIR_NOTIFY entry, then reads the limits' sysctls under
// /proc/sys; this test checks what the console printed.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(inotify, user_mode_watches_a_tmpfs_directory_and_reads_its_records)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=inotify"});
    expect_routines_passed(r, {"inotify"});
    const char *want[] = {
        "image-test: inotify mount(tmpfs on /tmp), mkdir /tmp/w: 0\r\n",
        ", add_watch(/tmp/w): 1\r\n",
        "image-test: inotify read of the empty queue: -11\r\n",
        ", write 2, close 0, rename 0, unlink 0\r\n",
        "image-test: inotify read: 192 bytes, 6 records\r\n",
        "image-test: inotify record wd 1 mask 0x100 len 16 name \"a\"\r\n",
        "image-test: inotify record wd 1 mask 0x2 len 16 name \"a\"\r\n",
        "image-test: inotify record wd 1 mask 0x8 len 16 name \"a\"\r\n",
        "image-test: inotify record wd 1 mask 0x40 len 16 name \"a\" with a cookie\r\n",
        "image-test: inotify record wd 1 mask 0x80 len 16 name \"b\" with a cookie\r\n",
        "image-test: inotify record wd 1 mask 0x200 len 16 name \"b\"\r\n",
        "image-test: inotify records as expected: yes, rename cookie shared: yes\r\n",
        "image-test: inotify add_watch invalid bit 0x1000: -22\r\n",
        "image-test: inotify add_watch no valid bit: -22\r\n",
        "image-test: inotify add_watch bad descriptor: -9\r\n",
        "image-test: inotify add_watch add and create: -22\r\n",
        "image-test: inotify add_watch not an instance: -22\r\n",
        "image-test: inotify add_watch only a directory, on a file: -20\r\n",
        "image-test: inotify add_watch create on a watched inode: -17\r\n",
        "image-test: inotify add_watch no such name: -2\r\n",
        "image-test: inotify add_watch again: 1\r\n",
        "image-test: inotify F_DIR_NOTIFY: 0 (on a file: -20), create: signal 29 code 3 fd ",
        "image-test: inotify second create after the single-shot entry: signal 0\r\n",
        "image-test: inotify umount(/tmp): 0\r\n",
        "image-test: inotify mount(proc on /proc): 0\r\n",
        "image-test: inotify read /proc/sys/fs/inotify/max_user_instances: 4 bytes \"128\"\r\n",
        "image-test: inotify read /proc/sys/fs/inotify/max_user_watches: 5 bytes \"8192\"\r\n",
        "image-test: inotify read /proc/sys/fs/inotify/max_queued_events: 6 bytes \"16384\"\r\n",
        "image-test: inotify read /proc/sys/fs/dir-notify-enable: 2 bytes \"1\"\r\n",
        "image-test: inotify umount(/proc): 0\r\n",
    };
    for (const char *w : want)
        EXPECT_TRUE(has(r.out, w)) << w << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
