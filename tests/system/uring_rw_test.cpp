// io_uring reads, writes and polls on the console: the product image boots with a RAM disk whose
// /init (user/tests/uring_rw.cpp) reads and writes a tmpfs file and pipes through a ring, waits on
// an empty pipe with and without a worker thread, polls pipes and an eventfd, registers fixed
// files and buffers, checks the refusals and reads a pipe in multishot mode; then it powers off.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(uring_rw, reads_writes_polls_fixed_files_and_buffers_from_user_space)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/uring_rw.cpio", "--cmdline", "panic=-1"});
    // The values: 65536 bytes at 4096; EPOLLIN 0x1; -EAGAIN -11, -ENOENT -2, -EINVAL -22,
    // -EBADFD -77, -ENXIO -6, -EBADF -9, -ENFILE -23, -EFAULT -14, -ECANCELED -125.
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
        "uring_rw: pipe read at position -1: res 5 \"hello\"\r\n",
        "uring_rw: read on an empty pipe: submitted 1, completed before the write 0; after it res 3 \"abc\"; iou-wrk threads 0\r\n",
        "uring_rw: async read on an empty pipe: completed before the write 0; after it res 3 \"xyz\"; iou-wrk threads 1\r\n",
        "uring_rw: no-wait read on an empty pipe: -11\r\n",
        "uring_rw: poll_add EPOLLIN on a pipe holding data: res 0x1\r\n",
        "uring_rw: multishot poll on an eventfd written 3 times: 3 CQEs, 3 with CQE_MORE; remove 0; the poll ends -125 flags 0\r\n",
        "uring_rw: poll_remove of an unknown user_data: -2\r\n",
        "uring_rw: poll update to EPOLLIN: 0, still armed 1; after a write: data 34 res 0x1 more 1\r\n",
        "uring_rw: poll_add with flags 0x2: -22\r\n",
        "uring_rw: read_multishot with an address: -22; on a regular file: -77; readv selecting with 2 vectors: -22\r\n",
        "uring_rw: write 65536 at 4096: res 65536; read 65536 at 4096: res 65536, bytes match 1\r\n",
        "uring_rw: position -1: res 100 match 1, res 100 match 1, file position 4296\r\n",
        "uring_rw: writev 3 vectors: res 60; readv 3 vectors: res 60, bytes match 1\r\n",
        "uring_rw: offset -2: -22; 1025 vectors: -22; a vector in kernel memory: -14; a buffer there: -14\r\n",
        "uring_rw: write of 8192 with 4096 left below the size limit: res 4096\r\n",
        "uring_rw: files {fd, -1, fd, -1} tags {0, 5, 0, 0}: -22; an update then: -6\r\n",
        "uring_rw: files registered 0; read through slot 0: 10 \"fixed-file\"; slot 5: -9; empty slot 1: -9\r\n",
        "uring_rw: slot 0 replaced: 1; tag completions 1, user_data 7\r\n",
        "uring_rw: range [2, 4) of 8: files_update installs 2, slots 2 3; then -23\r\n",
        "uring_rw: buffer registered 0; read_fixed 8192: 8192, bytes match 1; 0 bytes: 0; past the end: -14; slot 1: -14\r\n",
        "uring_rw: clone with count 0: 0; read_fixed on the clone: 8192, bytes match 1\r\n",
        "uring_rw: read_fixed after the buffer was unmapped: 8192\r\n",
        "uring_rw: a buffer of 1 GiB + 1 byte: -14; 16385 buffers: -22\r\n",
        // -ENOBUFS is -105; CQE_BUFFER 0x1, CQE_MORE 0x2, the buffer id in bits 16-31.
        "uring_rw: multishot read, 4 buffers and 1 given back, 6 writes: register 0; 6 CQEs, 5 with CQE_MORE, "
        "5 bytes match; the last res -105 flags 0x0; left in the pipe 3 \"six\"\r\n",
        "uring_rw: multishot read into a CQ of 2: 3 CQEs: 1 0x3, 2 0x10003, 3 0x20001; nothing after the end 1\r\n",
        "uring_rw: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
