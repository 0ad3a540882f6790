// The kernel log's records read straight from the ring buffer, oldest first, for tests that
// check a record's metadata as well as its text.
#pragma once

#include <kernel/printk/internal.h>

#include <algorithm>
#include <functional>
#include <string>

namespace test_log_records {

// Calls fn with each readable record's metadata and its text (cut to the largest record).
inline void for_each(const std::function<void(const vorel::printk_info &, const std::string &)> &fn)
{
    using namespace vorel;
    u64 seq = 0;
    printk_info info;
    static char buf[PRINTKRB_RECORD_MAX + 64];
    prb_record r;
    prb_rec_init_rd(&r, &info, buf, sizeof(buf));
    while (prb_read_valid(prb, seq, &r)) {
        fn(info, std::string(buf, std::min<unsigned>(info.text_len, sizeof(buf))));
        seq = info.seq + 1;
    }
}

} // namespace test_log_records
