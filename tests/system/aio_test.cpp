// Native asynchronous I/O on the console: the product image boots with a RAM disk made by
// scripts/mkinitramfs whose /init sets up a context, submits a write and a read of a tmpfs file
// and a poll of a pipe (each signalling one eventfd), writes to the pipe, reaps the three events
// from the mapped ring without a system call, reads the eventfd's count, and gets -EINVAL for a
// destroyed handle; then it powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(aio, write_read_and_poll_completions_reaped_from_the_mapped_ring)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/aio.cpio", "--cmdline", "panic=-1"});
    // io_setup(8): max(8, 4) x 2 + 2 = 18 slots fit one page, so the ring has (4096 - 32) / 32.
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "aio: fs.aio-nr with the context=8 (read 2)\r\n",
                                       "aio: fs.aio-max-nr=65536 (read 6)\r\n",
                                       "aio: ring nr=127 head=0 tail=0 magic=0xa10a10a1 compat=1 incompat=0 header=32\r\n",
                                       "aio: write submitted, key now 0\r\n",
                                       "aio: before the pipe write tail=2\r\n",
                                       "aio: event data=0x1111 obj_matches=1 res=18\r\n",
                                       "aio: event data=0x2222 obj_matches=1 res=18\r\n",
                                       "aio: event data=0x3333 obj_matches=1 res=65\r\n", // POLLIN | POLLRDNORM
                                       "aio: reaped 3 events from the ring\r\n",
                                       "aio: read back \"asynchronous bytes\"\r\n",
                                       "aio: eventfd count 3\r\n",
                                       "aio: io_getevents with nothing left=0\r\n",
                                       "aio: fs.aio-nr after io_destroy=0 (read 2)\r\n",
                                       "aio: io_submit on a destroyed handle=-22\r\n",
                                       "aio: io_destroy again=-22\r\n",
                                       "aio: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
