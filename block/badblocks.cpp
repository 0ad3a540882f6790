// Bad-block tables: ranges of bad sectors kept sorted by start in one page, never overlapping,
// at most BB_MAX_LEN sectors an entry, touching entries of the same acknowledgement combined
// while they fit one entry.  Writers hold the sequence lock with interrupts off (drivers may
// record errors from their completion paths); readers retry when a writer interfered.
#include <vorel/badblocks.h>

#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/mm.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

namespace {

u64 min3(u64 a, u64 b, u64 c)
{
    u64 m = a < b ? a : b;
    return m < c ? m : c;
}

// The last entry starting at or before s, -1 when there is none.  The hint (the entry of the
// previous step) and the one after it are tried first.
int prev_badblocks(const badblocks *bb, u64 s, int hint)
{
    const u64 *p = bb->page;
    int count = bb->count;
    if (!count || BB_OFFSET(p[0]) > s)
        return -1;
    if (hint >= 0 && hint < count && BB_OFFSET(p[hint]) <= s) {
        if (hint + 1 == count || BB_OFFSET(p[hint + 1]) > s)
            return hint;
        if (hint + 2 == count || (hint + 2 < count && BB_OFFSET(p[hint + 2]) > s))
            return hint + 1;
    }
    if (BB_OFFSET(p[count - 1]) <= s)
        return count - 1;
    // p[lo] starts at or before s, p[hi] after it.
    int lo = 0, hi = count - 1;
    while (hi - lo > 1) {
        int mid = lo + (hi - lo) / 2;
        u64 off = BB_OFFSET(p[mid]);
        if (off == s)
            return mid;
        if (off < s)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

void insert_at(badblocks *bb, int at, u64 entry)
{
    u64 *p = bb->page;
    memmove(p + at + 1, p + at, size_t(bb->count - at) * sizeof(u64));
    p[at] = entry;
    bb->count++;
}

void remove_at(badblocks *bb, int at)
{
    u64 *p = bb->page;
    memmove(p + at, p + at + 1, size_t(bb->count - at - 1) * sizeof(u64));
    bb->count--;
}

// Whether entries a and a + 1 touch, share the acknowledgement and fit one entry.
bool can_combine(const badblocks *bb, int a)
{
    const u64 *p = bb->page;
    if (a < 0 || a + 1 >= bb->count)
        return false;
    return BB_END(p[a]) == BB_OFFSET(p[a + 1]) && BB_ACK(p[a]) == BB_ACK(p[a + 1]) &&
           BB_LEN(p[a]) + BB_LEN(p[a + 1]) <= BB_MAX_LEN;
}

void combine(badblocks *bb, int a)
{
    u64 *p = bb->page;
    p[a] = BB_MAKE(BB_OFFSET(p[a]), BB_LEN(p[a]) + BB_LEN(p[a + 1]), BB_ACK(p[a]));
    remove_at(bb, a + 1);
}

// Combines entry at with its neighbours where they allow; the index the entry ended at.
int combine_around(badblocks *bb, int at)
{
    if (can_combine(bb, at))
        combine(bb, at);
    if (can_combine(bb, at - 1)) {
        combine(bb, at - 1);
        at--;
    }
    return at;
}

void recompute_unacked(badblocks *bb)
{
    bb->unacked_exist = 0;
    for (int i = 0; i < bb->count; i++)
        if (!BB_ACK(bb->page[i])) {
            bb->unacked_exist = 1;
            return;
        }
}

// Makes [s, e) of the unacknowledged entry at acknowledged, in two or three entries; false
// when the table has no room for them.
bool ack_inside(badblocks *bb, int at, u64 s, u64 e)
{
    u64 *p = bb->page;
    u64 off = BB_OFFSET(p[at]), end = BB_END(p[at]);
    int extra = (s > off) + (e < end);
    if (bb->count + extra > MAX_BADBLOCKS)
        return false;
    int mid = at;
    if (s > off) {
        p[at] = BB_MAKE(off, int(s - off), false);
        insert_at(bb, at + 1, BB_MAKE(s, int(e - s), true));
        mid = at + 1;
    } else {
        p[at] = BB_MAKE(s, int(e - s), true);
    }
    if (e < end)
        insert_at(bb, mid + 1, BB_MAKE(e, int(end - e), false));
    combine_around(bb, mid);
    return true;
}

} // namespace

int badblocks_init(badblocks *bb, int enable)
{
    bb->dev = nullptr;
    bb->count = 0;
    bb->unacked_exist = 0;
    bb->changed = 0;
    bb->shift = enable ? 0 : -1;
    seqlock_init(&bb->lock);
    bb->page = static_cast<u64 *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!bb->page) {
        bb->shift = -1;
        return -ENOMEM;
    }
    return 0;
}

int devm_init_badblocks(device *dev, badblocks *bb)
{
    if (!bb)
        return -EINVAL;
    bb->count = 0;
    bb->unacked_exist = 0;
    bb->changed = 0;
    bb->shift = 0;
    seqlock_init(&bb->lock);
    bb->dev = dev;
    bb->page = static_cast<u64 *>(devm_kzalloc(dev, PAGE_SIZE, GFP_KERNEL));
    if (!bb->page) {
        bb->shift = -1;
        return -ENOMEM;
    }
    return 0;
}

void badblocks_exit(badblocks *bb)
{
    if (!bb)
        return;
    if (bb->dev)
        devm_kfree(bb->dev, bb->page);
    else
        kfree(bb->page);
    bb->page = nullptr;
}

bool badblocks_set(badblocks *bb, u64 s, u64 sectors, int acknowledged)
{
    if (bb->shift < 0 || !sectors)
        return false;
    // Entries hold 54-bit starts: a range reaching past them cannot be recorded.
    if (s >= BB_MAX_SECTOR || sectors > BB_MAX_SECTOR - s)
        return false;
    bool ack = acknowledged != 0;
    bool done = false;
    int hint = -1;
    unsigned long flags = __write_seqlock_irqsave(&bb->lock);
    u64 *p = bb->page;
    while (sectors) {
        if (bb->count >= MAX_BADBLOCKS)
            break;
        u64 len;
        int at;
        int prev = prev_badblocks(bb, s, hint);
        if (prev < 0) {
            // Before every entry (or none at all): a new first entry up to the first one's start.
            len = min3(sectors, BB_MAX_LEN, bb->count ? BB_OFFSET(p[0]) - s : sectors);
            insert_at(bb, 0, BB_MAKE(s, int(len), ack));
            at = combine_around(bb, 0);
        } else if (BB_OFFSET(p[prev]) == s && can_combine(bb, prev - 1)) {
            // The predecessor and the entry before it touch here: one entry first.
            combine(bb, prev - 1);
            hint = prev - 1;
            continue;
        } else if (s < BB_END(p[prev])) {
            u64 covered = BB_END(p[prev]) - s;
            len = sectors < covered ? sectors : covered;
            at = prev;
            if (ack && !BB_ACK(p[prev])) {
                if (!ack_inside(bb, prev, s, s + len))
                    break;
                at = prev_badblocks(bb, s, prev);
            }
            // Otherwise the range is recorded already (an unacknowledged range over an
            // acknowledged entry keeps the acknowledgement).
        } else {
            u64 gap = prev + 1 < bb->count ? BB_OFFSET(p[prev + 1]) - s : sectors;
            if (BB_END(p[prev]) == s && BB_ACK(p[prev]) == ack && BB_LEN(p[prev]) < BB_MAX_LEN) {
                len = min3(sectors, u64(BB_MAX_LEN - BB_LEN(p[prev])), gap);
                p[prev] = BB_MAKE(BB_OFFSET(p[prev]), BB_LEN(p[prev]) + int(len), ack);
                at = combine_around(bb, prev);
            } else {
                len = min3(sectors, BB_MAX_LEN, gap);
                insert_at(bb, prev + 1, BB_MAKE(s, int(len), ack));
                at = combine_around(bb, prev + 1);
            }
        }
        done = true;
        s += len;
        sectors -= len;
        hint = at;
    }
    if (done) {
        bb->changed = 1;
        if (!ack)
            bb->unacked_exist = 1;
        else
            recompute_unacked(bb);
    }
    write_sequnlock_irqrestore(&bb->lock, flags);
    return sectors == 0;
}

bool badblocks_clear(badblocks *bb, u64 s, u64 sectors)
{
    if (bb->shift < 0 || !sectors)
        return false;
    if (sectors > ~0ull - s)
        sectors = ~0ull - s;
    bool cleared = false;
    int hint = -1;
    unsigned long flags = __write_seqlock_irqsave(&bb->lock);
    u64 *p = bb->page;
    while (sectors) {
        u64 len;
        int prev = prev_badblocks(bb, s, hint);
        if (prev < 0) {
            // Nothing before the first entry's start is bad.
            cleared = true;
            if (!bb->count || sectors <= BB_OFFSET(p[0]) - s)
                break;
            len = BB_OFFSET(p[0]) - s;
            hint = 0;
        } else if (s >= BB_END(p[prev])) {
            cleared = true;
            if (prev + 1 == bb->count || sectors <= BB_OFFSET(p[prev + 1]) - s)
                break;
            len = BB_OFFSET(p[prev + 1]) - s;
            hint = prev + 1;
        } else {
            u64 off = BB_OFFSET(p[prev]), end = BB_END(p[prev]);
            bool ack = BB_ACK(p[prev]);
            u64 e = end - s < sectors ? end : s + sectors;
            len = e - s;
            hint = prev;
            if (s > off && e < end) {
                // A hole inside the entry needs one more entry; without room the piece stays.
                if (bb->count + 1 > MAX_BADBLOCKS) {
                    s += len;
                    sectors -= len;
                    continue;
                }
                p[prev] = BB_MAKE(off, int(s - off), ack);
                insert_at(bb, prev + 1, BB_MAKE(e, int(end - e), ack));
            } else if (s == off && e == end) {
                remove_at(bb, prev);
                hint = prev - 1;
            } else if (s == off) {
                p[prev] = BB_MAKE(e, int(end - e), ack);
            } else {
                p[prev] = BB_MAKE(off, int(s - off), ack);
            }
            cleared = true;
        }
        s += len;
        sectors -= len;
    }
    if (cleared) {
        recompute_unacked(bb);
        bb->changed = 1;
    }
    write_sequnlock_irqrestore(&bb->lock, flags);
    return cleared;
}

int badblocks_check(badblocks *bb, u64 s, u64 sectors, u64 *first_bad, u64 *bad_sectors)
{
    WARN_ON_ONCE(bb->shift < 0 || !sectors);
    u64 target = sectors > ~0ull - s ? ~0ull : s + sectors;
    int rv;
    unsigned seq;
    do {
        seq = read_seqbegin(&bb->lock);
        rv = 0;
        const u64 *p = bb->page;
        int count = bb->count;
        if (p && count) {
            int i = prev_badblocks(bb, s, -1);
            if (i < 0)
                i = 0;
            bool first = true;
            for (; i < count && BB_OFFSET(p[i]) < target; i++) {
                if (BB_END(p[i]) <= s)
                    continue;
                if (first) {
                    *first_bad = BB_OFFSET(p[i]);
                    *bad_sectors = u64(BB_LEN(p[i]));
                    first = false;
                }
                if (!BB_ACK(p[i]))
                    rv = -1;
                else if (rv == 0)
                    rv = 1;
            }
        }
    } while (read_seqretry(&bb->lock, seq));
    return rv;
}

void ack_all_badblocks(badblocks *bb)
{
    if (!bb->page || bb->changed)
        return;
    unsigned long flags = __write_seqlock_irqsave(&bb->lock);
    if (!bb->changed && bb->unacked_exist) {
        u64 *p = bb->page;
        for (int i = 0; i < bb->count; i++)
            p[i] |= BB_ACK_MASK;
        for (int i = 0; i + 1 < bb->count;) {
            if (can_combine(bb, i))
                combine(bb, i);
            else
                i++;
        }
        bb->unacked_exist = 0;
    }
    write_sequnlock_irqrestore(&bb->lock, flags);
}

ssize_t badblocks_show(badblocks *bb, char *page, int unack)
{
    if (bb->shift < 0)
        return 0;
    size_t len;
    unsigned seq;
    do {
        seq = read_seqbegin(&bb->lock);
        len = 0;
        const u64 *p = bb->page;
        for (int i = 0; i < bb->count && len < PAGE_SIZE; i++) {
            if (unack && BB_ACK(p[i]))
                continue;
            len += size_t(scnprintf(page + len, PAGE_SIZE - len, "%llu %u\n",
                                    (unsigned long long)(BB_OFFSET(p[i]) << bb->shift),
                                    unsigned(BB_LEN(p[i])) << bb->shift));
        }
    } while (read_seqretry(&bb->lock, seq));
    if (unack && len == 0)
        bb->unacked_exist = 0;
    return ssize_t(len);
}

ssize_t badblocks_store(badblocks *bb, const char *page, size_t len, int unack)
{
    unsigned long long sector;
    int length;
    char newline;
    // The attribute's buffer ends with a terminator; a text that fills it is cut there.
    switch (sscanf(page, "%llu %d%c", &sector, &length, &newline)) {
    case 3:
        if (newline != '\n')
            return -EINVAL;
        break;
    case 2:
        break;
    default:
        return -EINVAL;
    }
    if (length <= 0)
        return -EINVAL;
    if (sector >= BB_MAX_SECTOR || u64(length) > BB_MAX_SECTOR - sector)
        return -EINVAL;
    (void)unack;
    if (!badblocks_set(bb, sector, u64(length), 1))
        return -ENOSPC;
    return ssize_t(len);
}

} // namespace vorel
