// Bad-block tables (block/badblocks.cpp): sorted, non-overlapping ranges of bad sectors in one
// page, each acknowledged (recorded by the table's owner) or not, merged to stay compact.
#pragma once

#include <vorel/seqlock.h>
#include <vorel/types.h>

namespace vorel {

struct device;

// One entry: bit 63 acknowledged, bits 9-62 the start sector, bits 0-8 the length minus 1.
constexpr unsigned BB_LEN_MASK_BITS = 9;
constexpr u64 BB_LEN_MASK = 0x1ff;
constexpr u64 BB_OFFSET_MASK = 0x7ffffffffffffe00ull;
constexpr u64 BB_ACK_MASK = 0x8000000000000000ull;
constexpr int BB_MAX_LEN = 512;
constexpr int MAX_BADBLOCKS = 512; // entries of one 4096-byte page
// The first sector an entry cannot start at (54 bits of start).
constexpr u64 BB_MAX_SECTOR = 1ull << 54;
constexpr u64 BB_OFFSET(u64 x) { return (x & BB_OFFSET_MASK) >> BB_LEN_MASK_BITS; }
constexpr int BB_LEN(u64 x) { return int(x & BB_LEN_MASK) + 1; }
constexpr bool BB_ACK(u64 x) { return x & BB_ACK_MASK; }
constexpr u64 BB_END(u64 x) { return BB_OFFSET(x) + u64(BB_LEN(x)); }
constexpr u64 BB_MAKE(u64 start, int len, bool ack)
{
    return (start << BB_LEN_MASK_BITS) | u64(len - 1) | (ack ? BB_ACK_MASK : 0);
}

struct badblocks {
    device *dev;       // owner of the page when made by devm_init_badblocks
    int count;         // entries in use
    int unacked_exist; // some entry may be unacknowledged
    int shift;         // -1: disabled; shown values are shifted left by it
    u64 *page;         // MAX_BADBLOCKS entries
    int changed;       // set by every modification, cleared by the owner once saved
    seqlock_t lock;
};

int badblocks_init(badblocks *bb, int enable);
int devm_init_badblocks(device *dev, badblocks *bb);
void badblocks_exit(badblocks *bb);
// Records [s, s + sectors) as bad: true when the whole range is recorded.
bool badblocks_set(badblocks *bb, u64 s, u64 sectors, int acknowledged);
// Forgets [s, s + sectors): true when the clear did anything.
bool badblocks_clear(badblocks *bb, u64 s, u64 sectors);
// 0 (no bad sector in the range), 1 (only acknowledged ones), -1 (some unacknowledged); the
// start and length of the first entry overlapping the range go to first_bad and bad_sectors.
int badblocks_check(badblocks *bb, u64 s, u64 sectors, u64 *first_bad, u64 *bad_sectors);
void ack_all_badblocks(badblocks *bb);
// "START LENGTH\n" per entry (only unacknowledged ones when unack is set) into a page: the length.
ssize_t badblocks_show(badblocks *bb, char *page, int unack);
// Parses "START LENGTH" and records it as acknowledged: len, -EINVAL or -ENOSPC.
ssize_t badblocks_store(badblocks *bb, const char *page, size_t len, int unack);

} // namespace vorel
