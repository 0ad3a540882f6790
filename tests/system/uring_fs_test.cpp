// io_uring's file and path operations, provided buffers and ring messages on the console: the
// product image boots with a RAM disk (its tmpfs root) whose /init (user/tests/uring_fs.cpp)
// opens, stats, renames, links and removes names through the ring and checks them with the
// ordinary calls, drives legacy buffer groups and buffer rings, sends messages between two rings
// and a passthrough command to a file without the method; then it powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(uring_fs, file_operations_provided_buffers_and_ring_messages_from_user_space)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/uring_fs.cpio", "--cmdline", "panic=-1"});
    // The values: -E2BIG -7, -EINVAL -22, -EFAULT -14, -ENAMETOOLONG -36, -ENOENT -2, -ENOTEMPTY
    // not met, -ECANCELED -125, -EOPNOTSUPP -95, -ENOBUFS -105, -EBADFD -77, -EBADF -9; CQE flags: 0x1 a
    // buffer with its id in bits 16-31, 0x10 the entry only partly used; the message flags 0x10
    // passed through; a buffer ring's mmap offset is 0x80000000 + (group << 16).
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
        "uring_fs: OPENAT /init: completed inline 1, fd 1, workers 0 then 0; OPENAT O_CREAT /new.txt: fd 1, "
        "workers 1\r\n",
        "uring_fs: OPENAT2 size 32 with bytes 24-31 set: -7; size 16: -22; name at 0x10: -14; 4500-byte name: "
        "-36\r\n",
        "uring_fs: name at 0xc0001000: OPENAT -14, OPENAT2 -14\r\n",
        "uring_fs: STATX /new.txt: 0, size 5, same inode as stat64 1\r\n",
        "uring_fs: RENAMEAT 0 (old -2, new 0); MKDIRAT 0 (directory 1); SYMLINKAT 0, readlink 12 \"/renamed.txt\"; "
        "LINKAT 0 (links 2, same inode 1); UNLINKAT 0 0, with AT_REMOVEDIR 0 (links 1, directory -2)\r\n",
        "uring_fs: CLOSE with fd and slot: -22; FSYNC 0+0: 0; FTRUNCATE 100: 0, fstat64 size 100\r\n",
        "uring_fs: SPLICE length 0: 0; 3 of 10 bytes: 2 CQEs, splice 3, linked NOP -125, file \"abc\"\r\n",
        "uring_fs: PIPE: 0, through it \"xy\"; into slots with O_CLOEXEC: -22\r\n",
        "uring_fs: FSETXATTR user.colour: 0; FGETXATTR: 4 \"blue\"\r\n",
        "uring_fs: URING_CMD on a tmpfs file: -95; flags 0x3: -22\r\n",
        "uring_fs: OPENAT into an allocated slot: 0; FIXED_FD_INSTALL: fd 1, size 100, close-on-exec 1; without "
        "the fixed flag: -9; CLOSE of the slot: 0, again -9\r\n",
        "uring_fs: buffer ring of 1 entry: 0; of 3: -22; of 65536: -22\r\n",
        "uring_fs: READ from an empty ring: -105; PROVIDE_BUFFERS 65536 from id 1: -22; REMOVE_BUFFERS of a missing "
        "group: -2, of a ring group: -22\r\n",
        "uring_fs: PROVIDE_BUFFERS 4 x 64: 0; READ with buffer selection: 4 \"0123\", flags 0xa0001 (buffer 10)\r\n",
        "uring_fs: mapped ring: register 0, READ 6 \"456789\", flags 0x2a0001 (buffer 42)\r\n",
        "uring_fs: incremental ring: register 0; 1000 bytes: res 1000 flags 0x30011, entry at +1000 for 3096, head "
        "0/0; 3096 bytes: res 3096 flags 0x30001, head 1\r\n",
        "uring_fs: an entry at 0xc0001000: -14; unregister 0, again -2\r\n",
        "uring_fs: MSG_RING data with flags 0x2 and 0x10: 0; the target's CQE 1: data 0x1234 res 77 flags 0x10; the "
        "word without 0x2: -22\r\n",
        "uring_fs: MSG_RING descriptor to its own ring: -22; to slot 2 with 0x1: 0, target CQE 0, read through it 1 "
        "'q'; on a regular file: -77\r\n",
        "uring_fs: REGISTER_SEND_MSG_RING: 0, the target's CQE 1 data 0x99 res 5; a descriptor message: -22\r\n",
        "uring_fs: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
