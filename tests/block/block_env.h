// The block layer online for tests: the workqueues up (tests/shared/wq_env.h), then the bio
// caches, the default bio set, "kblockd" and the queue cache, made once by their start-up
// functions as the product's initcalls make them; each body runs as a sleepable kernel thread.
#pragma once

#include <functional>

#include <tests/shared/warn_capture.h>
#include <tests/shared/wq_env.h>
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/sched.h>
#include <vorel/workqueue.h>

#include "memdisk/memdisk.h"

namespace block_test {

inline bool block_online = false;

inline void run(std::function<void()> body)
{
    wq_test::run([&] {
        if (!block_online) {
            vorel::init_bio();
            vorel::blk_dev_init();
            block_online = true;
        }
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
