// Sequence counters and the Jenkins hashes on the console: a sequence lock's lock-free read
// disturbed by a write retries, a latch read inside a write takes the finished copy, and the
// hashes of a fixed key print for the system test to compare with the host's.
#include "image_test.h"

#include <vorel/jhash.h>
#include <vorel/seqlock.h>
#include <vorel/string.h>

namespace vorel {

IMAGE_TEST(seqlock)
{
    DEFINE_SEQLOCK(sl);
    u64 value = 0x100000001ull;
    unsigned seq = read_seqbegin(&sl);
    write_seqlock_irq(&sl);
    value = 0x200000002ull;
    write_sequnlock_irq(&sl);
    IMAGE_CHECK(read_seqretry(&sl, seq));
    seq = read_seqbegin(&sl);
    IMAGE_CHECK(value == 0x200000002ull && !read_seqretry(&sl, seq));

    struct {
        seqcount_latch_t seq;
        u64 copy[2];
    } latch = {SEQCNT_LATCH_ZERO(latch.seq), {1, 1}};
    write_seqcount_latch_begin(&latch.seq);
    latch.copy[0] = 2;
    unsigned ls = read_seqcount_latch(&latch.seq);
    IMAGE_CHECK(latch.copy[ls & 1] == 1 && !read_seqcount_latch_retry(&latch.seq, ls));
    write_seqcount_latch(&latch.seq);
    latch.copy[1] = 2;
    ls = read_seqcount_latch(&latch.seq);
    IMAGE_CHECK(latch.copy[ls & 1] == 2);
    write_seqcount_latch_end(&latch.seq);

    const char *key = "Four score and seven years ago";
    const u32 words[5] = {1, 2, 3, 4, 5};
    printk(KERN_INFO "image-test: seqlock: jhash %08x jhash2 %08x\n", jhash(key, strlen(key), 0),
           jhash2(words, 5, 0x12345678));
    return 0;
}

} // namespace vorel
