// The block layer online for tests: the workqueues up (tests/shared/wq_env.h), the driver
// core's roots and the class "bdi" (tests/shared/bdi_env.h), then the bio caches, the default
// bio set, the class "block" with "kblockd", the queue cache, major 259 and /sys/block, and the
// /proc files of the disks, the I/O-context cache, mq-deadline and kyber, iomap's ioend bio set, made once by their start-up functions as the product's initcalls
// make them; each body runs as a sleepable kernel thread.
#pragma once

#include <functional>
#include <string>

#include <tests/shared/bdi_env.h>
#include <tests/shared/sysfs_vfs.h>
#include <tests/shared/warn_capture.h>
#include <tests/shared/wq_env.h>
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/elevator.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/iocontext.h>
#include <vorel/iomap.h>
#include <vorel/sched.h>
#include <vorel/workqueue.h>

#include "memdisk/memdisk.h"

namespace block_test {

inline bool block_online = false;

// Brings the block layer up once, from a sleepable kernel thread with the workqueues online.
inline void online()
{
    if (!block_online) {
        bdi_test::online();
        vorel::init_bio();
        vorel::genhd_device_init();
        vorel::proc_genhd_init();
        vorel::blk_ioc_init();
        vorel::deadline_init();
        vorel::kyber_init();
        // A disk's registration scans its partition table through the device's page cache,
        // whose folios carry buffer heads.
        if (!vorel::max_buffer_heads)
            vorel::buffer_init();
        vorel::blkdev_init();
        // The bio set of iomap's I/O end records.
        vorel::iomap_ioend_init();
        block_online = true;
    }
}

// A file read whole through the VFS and closed; "<error N>" for an error pointer.
inline std::string read_all(struct vorel::file *f)
{
    if (vorel::IS_ERR(f))
        return "<error " + std::to_string(vorel::PTR_ERR(f)) + ">";
    std::string out;
    char buf[512];
    vorel::loff_t pos = 0;
    for (;;) {
        vorel::ssize_t n = vorel::kernel_read(f, buf, sizeof(buf), &pos);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    vorel::fput_close_sync(f);
    return out;
}

// A sysfs file (a path below /sys) read, or written in one call: the text, or "<error N>";
// the write's result.
inline std::string sysfs_read(const std::string &path)
{
    struct vorel::file *f = vorel::sysfs_open(path.c_str(), 0);
    if (vorel::IS_ERR(f))
        return "<error " + std::to_string(vorel::PTR_ERR(f)) + ">";
    char buf[512];
    vorel::loff_t pos = 0;
    vorel::ssize_t n = vorel::kernel_read(f, buf, sizeof(buf), &pos);
    vorel::fput_close_sync(f);
    if (n < 0)
        return "<error " + std::to_string(n) + ">";
    return std::string(buf, size_t(n));
}
inline vorel::ssize_t sysfs_write(const std::string &path, const std::string &text)
{
    struct vorel::file *f = vorel::sysfs_open(path.c_str(), O_WRONLY);
    if (vorel::IS_ERR(f))
        return vorel::PTR_ERR(f);
    vorel::loff_t pos = 0;
    vorel::ssize_t n = vorel::kernel_write(f, text.data(), text.size(), &pos);
    vorel::fput_close_sync(f);
    return n;
}

inline void run(std::function<void()> body)
{
    wq_test::run([&] {
        online();
        body();
    });
}

// Lets the request layer's work on "kblockd" (requeues, flushes, the runs they start) finish.
inline void settle()
{
    for (int i = 0; i < 4; i++) {
        vorel::flush_workqueue(vorel::kblockd_workqueue);
        vorel::schedule_timeout_uninterruptible(1);
    }
}

// A bio's completion recorded: how often it ran and the status it saw.
struct endio_record {
    int calls = 0;
    vorel::blk_status_t status = 0xff;
};
inline void record_endio(vorel::bio *b)
{
    auto *r = static_cast<endio_record *>(b->private_data);
    r->calls++;
    r->status = b->status;
}

} // namespace block_test
