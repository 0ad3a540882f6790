// A process's descriptor and address-space files on the console: the product image boots with a
// RAM disk made by scripts/mkinitramfs whose /init mounts proc, lists /proc/self/fd (the
// console on 0, 1 and 2, a pipe, an eventfd and a locked file), reads fdinfo lines, "maps"
// with its program text, heap, stack and the special mappings, the "smaps" lines of one
// written anonymous page, the "smaps_rollup" header, two pagemap entries and an 8 MiB pagemap
// read from position 0 that gives the entries of the whole user address space, and powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(procfd, a_user_program_reads_its_descriptor_and_address_space_files)
{
    // The 8 MiB pagemap read walks the whole user address space: a larger instruction budget.
    result r = boot({"--max-instructions", "1500000000", "--initrd", std::string(VOREL_WII_USER_DIR) + "/procfd.cpio",
                     "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "procfd: mount proc 0\r\n",
                                       "procfd: fd list: . .. 0 1 2 3 4 5 6 7\r\n",
                                       "procfd: fd/0 -> /dev/console\r\n",
                                       "procfd: fd/1 -> /dev/console\r\n",
                                       "procfd: fd/2 -> /dev/console\r\n",
                                       "procfd: fd/3 -> pipe:[",
                                       "procfd: fd/4 -> pipe:[",
                                       "procfd: fdinfo 0 ",
                                       "pos:\t0\r\nflags:\t0",
                                       "mnt_id:\t",
                                       "ino:\t",
                                       "procfd: fdinfo 5: eventfd-count:                7\r\n",
                                       "procfd: fdinfo 6: lock:\t1: FLOCK  ADVISORY  WRITE ",
                                       "procfd: maps r-xp: ", " /init\r\n",
                                       "procfd: maps [heap]: ",
                                       "procfd: maps [stack]: ",
                                       "procfd: maps [vvar]: ",
                                       "procfd: maps [vdso]: ",
                                       "procfd: smaps ", " Size 8 Rss 4 Anonymous 4\r\n",
                                       "procfd: rollup: ", " [rollup]\r\n",
                                       "procfd: pagemap 16: present 1, untouched 0\r\n",
                                       "procfd: pagemap of 8388608 bytes at 0: 5758976 (present 1, untouched 0)\r\n",
                                       "procfd: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
