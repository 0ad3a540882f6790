// Bad-block tables: setting, merging, splitting and clearing ranges, the check's answers,
// acknowledging, and the disk's "badblocks" attribute; the table compared with a per-sector
// model under random sequences of sets, clears and checks.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <vorel/badblocks.h>

#include "block_env.h"

using namespace vorel;

namespace {

// One packed table word taken apart. The member-wise equality lets whole tables be compared as
// vectors.
struct entry {
    u64 start;
    int len;
    bool ack;
    bool operator==(const entry &) const = default;
};

// Decodes the first count words of the page into a copy, so a result kept from before an operation
// can still be compared after the table has changed.
std::vector<entry> entries(const badblocks &bb)
{
    std::vector<entry> v;
    for (int i = 0; i < bb.count; i++)
        v.push_back({BB_OFFSET(bb.page[i]), BB_LEN(bb.page[i]), BB_ACK(bb.page[i])});
    return v;
}

// Renders a table for failure messages, with "a" for acknowledged and "u" for not: {0, 40, false}
// becomes "0(40u) ".
std::string text(const std::vector<entry> &v)
{
    std::string s;
    for (const entry &e : v)
        s += std::to_string(e.start) + "(" + std::to_string(e.len) + (e.ack ? "a" : "u") + ") ";
    return s;
}

// The table's invariants: sorted, apart, 1-512 sectors each, at most 512 entries, and the
// unacknowledged mark set whenever an unacknowledged entry exists.
::testing::AssertionResult sound(const badblocks &bb)
{
    // The count is checked first because entries() uses it as the bound for indexing the page.
    if (bb.count < 0 || bb.count > MAX_BADBLOCKS)
        return ::testing::AssertionFailure() << "count " << bb.count;
    std::vector<entry> v = entries(bb);
    bool unacked = false;
    for (size_t i = 0; i < v.size(); i++) {
        unacked |= !v[i].ack;
        if (v[i].len < 1 || v[i].len > BB_MAX_LEN)
            return ::testing::AssertionFailure() << "length at " << i << ": " << text(v);
        // Only an overlap or a wrong order fails. Touching entries pass: 0(512) followed by a
        // start of 512 compares 512 > 512, which is false.
        if (i && v[i - 1].start + u64(v[i - 1].len) > v[i].start)
            return ::testing::AssertionFailure() << "order at " << i << ": " << text(v);
    }
    // Checked in one direction only. A mark left set while no unacknowledged entry remains is
    // accepted.
    if (unacked && !bb.unacked_exist)
        return ::testing::AssertionFailure() << "unacknowledged entries without the mark";
    return ::testing::AssertionSuccess();
}

// Adds count single-sector entries two sectors apart (acknowledged) from sector 10000.
void fill_sparse(badblocks *bb, int count)
{
    // The good sector between neighbours keeps them from merging, so count calls use count slots:
    // i = 0 gives sector 10000, i = 1 gives 10002. A failed assertion leaves only this helper, so
    // a caller that depends on a full table checks bb.count itself.
    for (int i = 0; i < count; i++)
        ASSERT_TRUE(badblocks_set(bb, u64(i) * 2 + 10000, 1, 1));
}

} // namespace

TEST(badblocks_table, sets_merge_split_and_cut_at_the_entry_size)
{
    block_test::run([] {
        // One badblocks_set call: first sector, number of sectors, acknowledged or not.
        struct step {
            u64 s, n;
            int ack;
        };
        // The sets of a row are applied in order to an empty table. For the bridging row, 0-9 and
        // 20-29 are present and 5-24 is added, which fills 10-19 and leaves one entry 0(30). For
        // the row of 400 and 200 touching sectors, the 600 are repacked as 512 and 88, not kept as
        // 400 and 200. An acknowledged range overrides an unacknowledged one, never the reverse.
        struct row {
            const char *name;
            std::vector<step> sets;
            std::vector<entry> want;
        } rows[] = {
            {"1000 sectors at 0", {{0, 1000, 1}}, {{0, 512, true}, {512, 488, true}}},
            {"10-19 then 20-29", {{10, 10, 1}, {20, 10, 1}}, {{10, 20, true}}},
            {"20-29 then 10-19", {{20, 10, 0}, {10, 10, 0}}, {{10, 20, false}}},
            {"acknowledged inside unacknowledged", {{0, 100, 0}, {40, 20, 1}},
             {{0, 40, false}, {40, 20, true}, {60, 40, false}}},
            {"acknowledged over the front", {{0, 100, 0}, {0, 30, 1}}, {{0, 30, true}, {30, 70, false}}},
            {"acknowledged over the back and past it", {{0, 100, 0}, {70, 50, 1}},
             {{0, 70, false}, {70, 50, true}}},
            {"unacknowledged over acknowledged keeps it", {{0, 100, 1}, {20, 10, 0}}, {{0, 100, true}}},
            {"a range bridging two entries", {{0, 10, 1}, {20, 10, 1}, {5, 20, 1}}, {{0, 30, true}}},
            {"different acknowledgement touching stays apart", {{0, 10, 1}, {10, 10, 0}},
             {{0, 10, true}, {10, 10, false}}},
            {"before every entry", {{100, 10, 1}, {0, 50, 1}}, {{0, 50, true}, {100, 10, true}}},
            {"touching entries over 512 stay apart", {{0, 400, 1}, {400, 200, 1}}, {{0, 512, true}, {512, 88, true}}},
        };
        for (const row &r : rows) {
            // Every row gets a table of its own, so no entry or flag carries over from the row
            // before.
            badblocks bb;
            ASSERT_EQ(badblocks_init(&bb, 1), 0);
            for (const step &s : r.sets)
                EXPECT_TRUE(badblocks_set(&bb, s.s, s.n, s.ack)) << r.name;
            EXPECT_EQ(entries(bb), r.want) << r.name << ": " << text(entries(bb));
            EXPECT_TRUE(sound(bb)) << r.name;
            // A set marks the table as changed, and nothing in this loop resets the mark, so it
            // must still be up after the last step.
            EXPECT_EQ(bb.changed, 1) << r.name;
            badblocks_exit(&bb);
        }
    });
}

TEST(badblocks_table, clears_shorten_split_or_refuse_on_a_full_table)
{
    block_test::run([] {
        badblocks bb;
        ASSERT_EQ(badblocks_init(&bb, 1), 0);
        ASSERT_TRUE(badblocks_set(&bb, 100, 100, 0));
        // Cutting 140-159 out of 100-199 leaves 100-139 and 160-199, so one clear turns one entry
        // into two.
        EXPECT_TRUE(badblocks_clear(&bb, 140, 20));
        EXPECT_EQ(entries(bb), (std::vector<entry>{{100, 40, false}, {160, 40, false}}));
        // The range 90-109 begins in good sectors and takes only 100-109 off the first entry,
        // leaving 110(30). The next clear, 190-239, likewise takes 190-199 off the end of the
        // second and leaves 160(30).
        EXPECT_TRUE(badblocks_clear(&bb, 90, 20));
        EXPECT_TRUE(badblocks_clear(&bb, 190, 50));
        EXPECT_EQ(entries(bb), (std::vector<entry>{{110, 30, false}, {160, 30, false}}));
        EXPECT_TRUE(badblocks_clear(&bb, 0, 1000));
        EXPECT_EQ(bb.count, 0);
        // With the last unacknowledged entry gone, the mark has to drop too.
        EXPECT_EQ(bb.unacked_exist, 0);
        // Clearing what was not bad counts as done.
        EXPECT_TRUE(badblocks_clear(&bb, 5, 5));
        // An empty range is refused, unlike the clear of good sectors just above.
        EXPECT_FALSE(badblocks_clear(&bb, 5, 0));
        badblocks_exit(&bb);

        // A full table: the middle of an entry cannot be cut out.
        ASSERT_EQ(badblocks_init(&bb, 1), 0);
        ASSERT_TRUE(badblocks_set(&bb, 0, 100, 1));
        // The entry 0(100) plus 511 single sectors makes exactly 512, with no slot left.
        fill_sparse(&bb, MAX_BADBLOCKS - 1);
        ASSERT_EQ(bb.count, MAX_BADBLOCKS);
        std::vector<entry> before = entries(bb);
        // Removing 40-59 from 0-99 would leave 0-39 and 60-99, which needs a 513th entry. The
        // clear must fail and leave the table exactly as it was.
        EXPECT_FALSE(badblocks_clear(&bb, 40, 20));
        EXPECT_EQ(entries(bb), before);
        // Nor can anything more be set; a set past the table's room records nothing.
        EXPECT_FALSE(badblocks_set(&bb, 5000, 10, 1));
        // The refused range 5000-5009 lies between 0-99 and 10000 and touches neither, so it could
        // only have been recorded as a new entry.
        EXPECT_EQ(entries(bb), before);
        // Shortening needs no room.
        EXPECT_TRUE(badblocks_clear(&bb, 0, 10));
        // Clearing 0-9 only moves the start and length of the first entry, so the count stays at
        // 512.
        EXPECT_EQ(entries(bb)[0], (entry{10, 90, true}));
        EXPECT_TRUE(sound(bb));
        badblocks_exit(&bb);

        // A disabled table does nothing.
        ASSERT_EQ(badblocks_init(&bb, 0), 0);
        EXPECT_FALSE(badblocks_set(&bb, 0, 10, 1));
        EXPECT_FALSE(badblocks_clear(&bb, 0, 10));
        char page[PAGE_SIZE];
        // With the table disabled, the show writes no bytes and returns 0, where the set and clear
        // above return false.
        EXPECT_EQ(badblocks_show(&bb, page, 0), 0);
        badblocks_exit(&bb);
    });
}

TEST(badblocks_table, checks_report_the_worst_kind_and_the_first_entry)
{
    block_test::run([] {
        badblocks bb;
        ASSERT_EQ(badblocks_init(&bb, 1), 0);
        ASSERT_TRUE(badblocks_set(&bb, 100, 10, 1));
        ASSERT_TRUE(badblocks_set(&bb, 120, 10, 0));
        ASSERT_TRUE(badblocks_set(&bb, 200, 5, 1));
        // The table holds 100-109 acknowledged, 120-129 unacknowledged and 200-204 acknowledged.
        // first and len give the whole first entry hit, not the overlap. 105+30 covers 105-134 and
        // meets the first two entries, so the answer is -1 from the second while first is still
        // 100. 110+10 ends at 119, one short of 120, and finds nothing.
        struct row {
            u64 s, n;
            int want;
            u64 first, len;
        } rows[] = {
            {0, 100, 0, 0, 0},      {90, 20, 1, 100, 10},  {105, 15, 1, 100, 10}, {105, 30, -1, 100, 10},
            {110, 10, 0, 0, 0},     {125, 100, -1, 120, 10}, {130, 70, 0, 0, 0},  {199, 2, 1, 200, 5},
            {204, 1000, 1, 200, 5}, {205, 10, 0, 0, 0},
        };
        for (const row &r : rows) {
            u64 first = 0, len = 0;
            EXPECT_EQ(badblocks_check(&bb, r.s, r.n, &first, &len), r.want) << r.s << "+" << r.n;
            // For a range with nothing bad, the row's last two numbers are only fillers, so they
            // are not compared.
            if (r.want) {
                EXPECT_EQ(first, r.first) << r.s << "+" << r.n;
                EXPECT_EQ(len, r.len) << r.s << "+" << r.n;
            }
        }

        // Acknowledging everything waits for the owner to have saved the table.
        ASSERT_EQ(bb.changed, 1);
        // changed is still 1 from the sets, so this call must leave the entries unacknowledged.
        ack_all_badblocks(&bb);
        EXPECT_EQ(bb.unacked_exist, 1);
        // Stands for the owner having saved the table. The same call then takes effect.
        bb.changed = 0;
        ack_all_badblocks(&bb);
        EXPECT_EQ(bb.unacked_exist, 0);
        u64 first, len;
        // This range includes 120-129, which answered -1 before; the answer of 1 shows the entries
        // themselves were acknowledged, not just the mark cleared.
        EXPECT_EQ(badblocks_check(&bb, 0, 1000, &first, &len), 1);

        // Shown as "start length" lines; only unacknowledged ones when asked.
        char page[PAGE_SIZE];
        vorel::ssize_t n = badblocks_show(&bb, page, 0);
        EXPECT_EQ(std::string(page, size_t(n)), "100 10\n120 10\n200 5\n");
        // The earlier entries are acknowledged by now, so this new one is the only line the
        // filtered show may print.
        ASSERT_TRUE(badblocks_set(&bb, 300, 3, 0));
        n = badblocks_show(&bb, page, 1);
        EXPECT_EQ(std::string(page, size_t(n)), "300 3\n");
        badblocks_exit(&bb);
    });
}

TEST(badblocks_table, the_table_follows_a_per_sector_model_under_random_sequences)
{
    block_test::run([] {
        // 0: good, 1: bad acknowledged, 2: bad unacknowledged.
        constexpr u64 DOMAIN = 3000;
        for (unsigned seed = 1; seed <= 6; seed++) {
            // A fixed seed per round, so the seed and op in a failure message identify the
            // sequence that led to it.
            std::mt19937 rng(seed);
            badblocks bb;
            ASSERT_EQ(badblocks_init(&bb, 1), 0);
            std::vector<int> model(DOMAIN, 0);
            // Expands the current table into the model's 0, 1 and 2 values per sector. It reads bb
            // anew on each call, and the k < DOMAIN test keeps a wrong entry from writing outside
            // the vector.
            auto table_state = [&]() {
                std::vector<int> t(DOMAIN, 0);
                for (const entry &e : entries(bb))
                    for (u64 k = e.start; k < e.start + u64(e.len) && k < DOMAIN; k++)
                        t[k] = e.ack ? 1 : 2;
                return t;
            };
            for (int op = 0; op < 1500; op++) {
                u64 s = rng() % DOMAIN;
                // About three lengths in four are 1-40 and the rest 1-700, so some ranges exceed
                // the 512 sectors an entry can hold while many small ones fragment the table.
                u64 n = 1 + rng() % (rng() % 4 ? 40 : 700);
                // s is below DOMAIN, so the trimmed length is at least 1 and never the empty range
                // that a clear refuses.
                if (s + n > DOMAIN)
                    n = DOMAIN - s;
                unsigned kind = rng() % 3;
                if (kind == 0) {
                    int ack = int(rng() % 2);
                    // Taken before the set, since the set itself can change the count.
                    bool full_before = bb.count == MAX_BADBLOCKS;
                    std::vector<int> want = model;
                    // The rule of the model: a good sector takes the new state, an unacknowledged
                    // one can be raised to acknowledged, and an acknowledged one stays as it is.
                    // With ack 0 over the states 0, 1, 2 the result is 2, 1, 2; with ack 1 it is
                    // 1, 1, 1.
                    for (u64 k = s; k < s + n; k++)
                        if (want[k] == 0 || (want[k] == 2 && ack))
                            want[k] = ack ? 1 : 2;
                    bool all = badblocks_set(&bb, s, n, ack);
                    std::vector<int> t = table_state();
                    if (all) {
                        ASSERT_EQ(t, want) << "seed " << seed << " op " << op << " set " << s << "+" << n;
                    } else {
                        // Only a table out of room leaves a range unrecorded, keeping what it had.
                        ASSERT_TRUE(full_before || bb.count >= MAX_BADBLOCKS - 2) << "seed " << seed << " op " << op;
                        // After a partial set, a sector may show its old state or the wanted one
                        // but nothing else, so a failed set can neither lose nor invent a mark.
                        for (u64 k = 0; k < DOMAIN; k++)
                            ASSERT_TRUE(t[k] == model[k] || t[k] == want[k]) << "seed " << seed << " sector " << k;
                    }
                    // The model takes over what the table really holds. After a partial set,
                    // keeping want would make later, correct operations look wrong.
                    model = t;
                } else if (kind == 1) {
                    std::vector<int> want = model;
                    for (u64 k = s; k < s + n; k++)
                        want[k] = 0;
                    // One free slot is enough for a complete clear: a contiguous range can split
                    // at most one entry in two, and other overlaps only shorten or remove entries.
                    // The return value is therefore not needed to choose the check.
                    bool room = bb.count < MAX_BADBLOCKS;
                    badblocks_clear(&bb, s, n);
                    std::vector<int> t = table_state();
                    if (room) {
                        ASSERT_EQ(t, want) << "seed " << seed << " op " << op << " clear " << s << "+" << n;
                    } else {
                        for (u64 k = 0; k < DOMAIN; k++)
                            ASSERT_TRUE(t[k] == model[k] || t[k] == want[k]) << "seed " << seed << " sector " << k;
                    }
                    model = t;
                } else {
                    // Builds the expected answer sector by sector. A single 2 gives -1 whatever
                    // else is in the range, and a 1 counts only while no 2 has been seen.
                    int want = 0;
                    u64 first_model = 0;
                    bool any = false;
                    for (u64 k = s; k < s + n; k++) {
                        if (model[k] == 2)
                            want = -1;
                        else if (model[k] == 1 && want == 0)
                            want = 1;
                        if (model[k] && !any) {
                            any = true;
                            first_model = k;
                        }
                    }
                    u64 first = 0, len = 0;
                    ASSERT_EQ(badblocks_check(&bb, s, n, &first, &len), want) << "seed " << seed << " op " << op;
                    if (any) {
                        // The first entry overlapping the range holds the first bad sector.
                        ASSERT_LE(first, first_model);
                        // first + len is one past the entry's last sector, so the comparison is
                        // strict. The entry may begin before s, which is why first is not compared
                        // with first_model for equality.
                        ASSERT_GT(first + len, first_model);
                    }
                }
                // Runs after checks as well as sets and clears, so damage is reported at the
                // operation that caused it.
                ASSERT_TRUE(sound(bb)) << "seed " << seed << " op " << op;
            }
            badblocks_exit(&bb);
        }
    });
}

TEST(badblocks_table, the_disk_attribute_shows_and_extends_the_table)
{
    block_test::run([] {
        memdisk::disk_config c;
        c.name = "bbdisk";
        // Creates the disk without registering it, so that the table can be attached before the
        // attribute becomes visible.
        c.add = false;
        memdisk::memdisk *md = memdisk::create_disk(c);
        ASSERT_NE(md, nullptr);
        badblocks bb;
        ASSERT_EQ(badblocks_init(&bb, 1), 0);
        md->gd->bb = &bb;
        ASSERT_EQ(memdisk::add(md), 0);
        const std::string path = "block/bbdisk/badblocks";
        EXPECT_EQ(block_test::sysfs_read(path), "");
        // A line needs a start and a positive length with nothing after them: the trailing space
        // in "100 8 " is refused, while a newline is accepted below. 18014398509481983 is 2^54 -
        // 1, so adding 8 goes past 2^54, and 18446744073709551615 is 2^64 - 1, where adding 1
        // wraps a u64 to 0.
        struct row {
            const char *text;
            long want;
        } rows[] = {
            {"100 0", -EINVAL},      {"100 -1", -EINVAL},         {" ", -EINVAL},       {"abc", -EINVAL},
            {"100", -EINVAL},        {"100 8x", -EINVAL},         {"100 8 ", -EINVAL},  {"x 8", -EINVAL},
            {"18014398509481983 8", -EINVAL}, {"18446744073709551615 1", -EINVAL},
        };
        for (const row &r : rows)
            EXPECT_EQ(block_test::sysfs_write(path, r.text), r.want) << '"' << r.text << '"';
        EXPECT_EQ(bb.count, 0);
        // The return value is the number of bytes consumed: 5 for "100 8" and 6 for "300 2" with
        // its newline.
        EXPECT_EQ(block_test::sysfs_write(path, "100 8"), 5);
        EXPECT_EQ(block_test::sysfs_write(path, "300 2\n"), 6);
        // Ranges written through the attribute are recorded as acknowledged.
        EXPECT_EQ(entries(bb), (std::vector<entry>{{100, 8, true}, {300, 2, true}}));
        EXPECT_EQ(block_test::sysfs_read(path), "100 8\n300 2\n");
        // A table out of room answers -ENOSPC.
        fill_sparse(&bb, MAX_BADBLOCKS - bb.count);
        // Sector 5000 touches neither 300-301 nor the filler from 10000, so it would need a slot
        // of its own.
        EXPECT_EQ(block_test::sysfs_write(path, "5000 1"), -ENOSPC);
        EXPECT_TRUE(sound(bb));
        // The disk still points to bb, so it has to go before the table's page is released.
        memdisk::destroy_disk(md);
        badblocks_exit(&bb);
    });
}
