// Scalable bitmaps and bitmap queues: the word layout and wake batch a depth gives, the hint
// after a full map, freed bits folded back only when a search fails, shallow shares, the show
// texts, a capped resize, tags never handed out twice under mixed gets and frees, and freed
// tags waking sleepers one batch at a time.  The processor grouping is here too.
#include <random>
#include <set>
#include <string>

#include <tests/locking/lock_env.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/group_cpus.h>
#include <vorel/sbitmap.h>
#include <vorel/seq_file.h>

#include "support.h"

using namespace vorel;

namespace {

// The fixture zeroes its map and queue for each test, but a test initialises whichever it needs
// and frees it again itself. Several tests end by checking that live() is 0, so a forgotten free
// shows up there. Tests that start more than one map reuse these members only after freeing the
// previous contents.
struct sbitmaps : dstest::booted {
    sbitmap sb{};
    sbitmap_queue sbq{};
    char text[4096];
    seq_file m{};

    // Runs one of the map's show functions into the fixed buffer. The seq_file is reset first, so
    // that count starts at 0 and text from an earlier call cannot lead the result.
    std::string show(void (*fn)(sbitmap *, seq_file *))
    {
        m = {};
        m.buf = text;
        m.size = sizeof(text);
        fn(&sb, &m);
        // The length comes from count, not from a terminating zero, and the copy lets a later show
        // call overwrite the buffer.
        return std::string(text, m.count);
    }
    std::string show_queue()
    {
        m = {};
        m.buf = text;
        m.size = sizeof(text);
        sbitmap_queue_show(&sbq, &m);
        return std::string(text, m.count);
    }
    // Takes every bit of the map.
    void fill()
    {
        // The bits are set directly rather than through sbitmap_get, so the hint stays where the
        // test left it and bits already busy do no harm.
        for (unsigned i = 0; i < sb.depth; i++)
            sbitmap_set_bit(&sb, i);
    }
};

} // namespace

TEST_F(sbitmaps, a_depth_gives_its_words_and_a_shift_above_32_bits_is_refused)
{
    // A shift of -1 lets the init choose. The rows fit one rule: the largest shift up to 5 that
    // still gives four full words, so 4 << shift must not exceed the depth. Depth 100 gets 4, as 4
    // << 4 is 64 while 4 << 5 is 128. Depths below 4 cannot fill four words and keep shift 5, in
    // one word. A given shift is used as it is, up to 5.
    struct {
        unsigned depth;
        int shift;
        int ret;
        unsigned want_shift, map_nr, last_word_bits;
    } cases[] = {
        {10, -1, 0, 1, 5, 2},    {1, -1, 0, 5, 1, 1},     {3, -1, 0, 5, 1, 3},    {4, -1, 0, 0, 4, 1},
        {7, -1, 0, 0, 7, 1},     {8, -1, 0, 1, 4, 2},     {16, -1, 0, 2, 4, 4},   {100, -1, 0, 4, 7, 4},
        {128, -1, 0, 5, 4, 32},  {1000, -1, 0, 5, 32, 8}, {100, 3, 0, 3, 13, 4},  {64, 5, 0, 5, 2, 32},
        {64, 6, -EINVAL, 0, 0, 0},
    };
    for (auto &c : cases) {
        sbitmap s{};
        ASSERT_EQ(sbitmap_init_node(&s, c.depth, c.shift, GFP_KERNEL, -1, false, true), c.ret) << c.depth;
        // A refused init has nothing to check or free, so the row ends here.
        if (c.ret)
            continue;
        EXPECT_EQ(s.shift, c.want_shift) << c.depth;
        EXPECT_EQ(s.map_nr, c.map_nr) << c.depth;
        // The last word holds what the full words before it leave over: depth 100 with shift 4 has
        // 7 words, and 100 - 6 × 16 gives 4 bits.
        EXPECT_EQ(s.depth - ((s.map_nr - 1) << s.shift), c.last_word_bits) << c.depth;
        ASSERT_NE(s.alloc_hint, nullptr);
        EXPECT_LT(*s.alloc_hint, c.depth) << "a random hint below the depth";
        // Every bit can be had, each once.
        std::set<int> got;
        // A bit given twice would leave the set smaller than the depth. With the full size, a
        // lowest bit of 0 and a highest of depth - 1, the set must be exactly the map's bits,
        // whatever random hint the search began at.
        for (unsigned i = 0; i < c.depth; i++)
            got.insert(sbitmap_get(&s));
        EXPECT_EQ(got.size(), c.depth);
        EXPECT_EQ(*got.begin(), 0);
        EXPECT_EQ(*got.rbegin(), int(c.depth) - 1);
        EXPECT_EQ(sbitmap_get(&s), -1);
        sbitmap_free(&s);
    }
    // Depth 0 is a success without a word array, so the queries and the free have to cope with a
    // null map.
    sbitmap s{};
    EXPECT_EQ(sbitmap_init_node(&s, 0, -1, GFP_KERNEL, -1, false, true), 0);
    EXPECT_EQ(s.map, nullptr);
    EXPECT_EQ(s.map_nr, 0u);
    EXPECT_FALSE(sbitmap_any_bit_set(&s));
    sbitmap_free(&s);
    EXPECT_EQ(live(), 0);
}

TEST_F(sbitmaps, a_failed_allocation_leaves_nothing_behind)
{
    // The word array cannot be had: the hints taken before it are given back.
    hosted_alloc_faults.fail_kmalloc = true;
    // Both allocation paths are made to fail, so the word array cannot be had from the other one
    // when the first refuses.
    hosted_alloc_faults.fail_pages = true;
    sbitmap s{};
    // Neither init is followed by a free here: a failed init must itself undo what it took, and
    // live() checks that below.
    EXPECT_EQ(sbitmap_init_node(&s, 4096, -1, GFP_KERNEL, -1, false, true), -ENOMEM);
    EXPECT_EQ(s.alloc_hint, nullptr);
    EXPECT_EQ(s.map, nullptr);
    EXPECT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, -1), -ENOMEM);
    // The faults are global switches and are turned off by hand, since later allocations would
    // fail as well.
    hosted_alloc_faults.fail_kmalloc = false;
    hosted_alloc_faults.fail_pages = false;
    EXPECT_EQ(live(), 0);
}

TEST_F(sbitmaps, the_wake_batch_follows_the_depth_the_shallow_depth_and_the_users)
{
    // The batch is the usable depth divided by the eight wait queues, held between 1 and 8. Depth
    // 40 gives 5, and 1000 would give 125 but stops at 8. A smaller shallow depth replaces the
    // depth: 16 / 8 is 2. Users split the depth, so 256 among 16 leaves 16 each and a batch of 2,
    // while 100 users leave too little for 8 queues and get 1.
    struct {
        unsigned depth, min_shallow, users, batch;
    } cases[] = {
        {1, 0, 0, 1},   {4, 0, 0, 1},   {40, 0, 0, 5},   {64, 0, 0, 8},  {1000, 0, 0, 8},
        {256, 16, 0, 2}, {256, 1, 0, 1}, {256, 0, 4, 8}, {256, 0, 16, 2}, {256, 0, 100, 1},
    };
    for (auto &c : cases) {
        ASSERT_EQ(sbitmap_queue_init_node(&sbq, c.depth, -1, false, GFP_KERNEL, -1), 0);
        // The largest unsigned value stands for no shallow limit, so until it is lowered the depth
        // alone decides the batch.
        EXPECT_EQ(sbq.min_shallow_depth, ~0u);
        if (c.min_shallow)
            sbitmap_queue_min_shallow_depth(&sbq, c.min_shallow);
        if (c.users)
            sbitmap_queue_recalculate_wake_batch(&sbq, c.users);
        EXPECT_EQ(sbq.wake_batch, c.batch) << c.depth << " " << c.min_shallow << " " << c.users;
        sbitmap_queue_free(&sbq);
    }
    // A resize recomputes it.
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, -1), 0);
    // 24 tags over 8 queues make a batch of 3. Keeping the old batch of 8 would ask for more frees
    // before each wake-up than the smaller depth calls for.
    sbitmap_queue_resize(&sbq, 24);
    EXPECT_EQ(sbq.wake_batch, 3u);
    EXPECT_EQ(sbq.sb.depth, 24u);
    sbitmap_queue_free(&sbq);
    EXPECT_EQ(live(), 0);
}

TEST_F(sbitmaps, a_full_map_gives_minus_one_and_resets_the_hint)
{
    ASSERT_EQ(sbitmap_init_node(&sb, 16, -1, GFP_KERNEL, -1, false, true), 0);
    // 4 words of 4 bits: hint 9 starts the search at word 2's first bit.
    *sb.alloc_hint = 9;
    // The hint selects only the word here: 9 >> 2 is word 2, which is searched from its first bit,
    // so 8 comes before 9.
    EXPECT_EQ(sbitmap_get(&sb), 8);
    EXPECT_EQ(*sb.alloc_hint, 9u) << "a hint that was not the bit taken stays";
    EXPECT_EQ(sbitmap_get(&sb), 9);
    EXPECT_EQ(*sb.alloc_hint, 10u) << "a used hint moves on";
    fill();
    // The failed get drops the hint to 0, so the next search begins at the first word.
    EXPECT_EQ(sbitmap_get(&sb), -1);
    EXPECT_EQ(*sb.alloc_hint, 0u);
    EXPECT_EQ(sbitmap_weight(&sb), 16u);
    // A hint at or past the depth is replaced by a random one below it.
    sbitmap_clear_bit(&sb, 3);
    *sb.alloc_hint = 1000;
    // Bit 3 is the only free one, so the search has to find it from whichever word the random hint
    // picks.
    EXPECT_EQ(sbitmap_get(&sb), 3);
    EXPECT_LT(*sb.alloc_hint, 16u);
    sbitmap_free(&sb);
}

TEST_F(sbitmaps, freed_bits_come_back_only_after_a_search_of_their_word_fails)
{
    // 64 bits: 4 words of 16.
    ASSERT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, -1, false, true), 0);
    *sb.alloc_hint = 0;
    // Each get returns exactly the hinted bit, so the hint advances by one each time. That keeps
    // the later gets predictable too.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(sbitmap_get(&sb), i);
    // A deferred clear only marks the bit in the word's cleared mask. The weight subtracts such
    // bits, giving 3 - 1 = 2, while the word itself still shows bit 0 as taken.
    sbitmap_deferred_clear_bit(&sb, 0);
    EXPECT_EQ(sbitmap_weight(&sb), 2u);
    EXPECT_TRUE(sbitmap_test_bit(&sb, 0)) << "still set in the word";
    for (int i = 3; i < 16; i++)
        EXPECT_EQ(sbitmap_get(&sb), i) << "free bits of the word come first";
    EXPECT_EQ(*sb.alloc_hint, 16u);
    *sb.alloc_hint = 0; // back to word 0, now full
    EXPECT_EQ(sbitmap_get(&sb), 0) << "the failed search folded the freed bit back";
    EXPECT_EQ(sb.map[0].cleared, 0u);
    EXPECT_EQ(sbitmap_get(&sb), 16) << "then the next word";
    sbitmap_free(&sb);
}

TEST_F(sbitmaps, shallow_gets_take_each_words_share)
{
    // A word's share is its bits × shallow / depth, rounded down, with the remainder spread over
    // the first words. Shallow 8 gives 16 × 8 / 64 = 2 bits in each word. Shallow 1 gives 0 with
    // 16 left, which is enough for one extra bit in word 0 and nothing elsewhere.
    struct {
        unsigned shallow;
        std::set<int> tags;
    } cases[] = {
        {8, {0, 1, 16, 17, 32, 33, 48, 49}},
        // 16 × 10 / 64 = 2 rest 32: the first two words (16 and 32 bits) get one more.
        {10, {0, 1, 2, 16, 17, 18, 32, 33, 48, 49}},
        {1, {0}},
    };
    for (auto &c : cases) {
        ASSERT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, -1, false, true), 0);
        std::set<int> got;
        // Nothing is freed during the loop, so the shallow gets run until every word's share is
        // used up and -1 comes back.
        for (int nr; (nr = sbitmap_get_shallow(&sb, c.shallow)) != -1 && got.size() < 64;)
            got.insert(nr);
        EXPECT_EQ(got, c.tags) << c.shallow;
        EXPECT_NE(sbitmap_get(&sb), -1) << "a full-depth get still finds bits";
        sbitmap_free(&sb);
    }
}

TEST_F(sbitmaps, the_show_texts)
{
    ASSERT_EQ(sbitmap_init_node(&sb, 200, -1, GFP_KERNEL, -1, false, true), 0);
    // 200 bits are 25 bytes: one line of 16 and one of 9. The offsets at the line starts are
    // hexadecimal, so the second line begins at 10.
    EXPECT_EQ(show(sbitmap_bitmap_show), "00000000: 0000 0000 0000 0000 0000 0000 0000 0000\n"
                                         "00000010: 0000 0000 0000 0000 00\n")
        << "every word's bits are printed, busy or not";
    for (unsigned bit : {0u, 9u, 31u, 32u, 130u, 199u})
        sbitmap_set_bit(&sb, bit);
    sbitmap_deferred_clear_bit(&sb, 9);
    EXPECT_TRUE(sbitmap_any_bit_set(&sb));
    EXPECT_EQ(show(sbitmap_show), "depth=200\nbusy=5\ncleared=1\nbits_per_word=32\nmap_nr=7\n");
    // Bytes run from the lowest bit upward. Bit 31 is the top bit of byte 3 (80), 32 the lowest of
    // byte 4 (01), 130 is bit 2 of byte 16 (04) and 199 the top of byte 24 (80). Bit 9 was freed
    // by a deferred clear, so byte 1 prints as 00.
    EXPECT_EQ(show(sbitmap_bitmap_show), "00000000: 0100 0080 0100 0000 0000 0000 0000 0000\n"
                                         "00000010: 0400 0000 0000 0000 80\n");
    sbitmap_free(&sb);

    // Words of 2 bits pack into the bytes one after another.
    ASSERT_EQ(sbitmap_init_node(&sb, 10, -1, GFP_KERNEL, -1, false, true), 0);
    for (unsigned bit : {1u, 2u, 7u, 8u})
        sbitmap_set_bit(&sb, bit);
    // Bits 1, 2 and 7 add up to 02 + 04 + 80 = 86 in the first byte, and bit 8 is 01 in the
    // second, although these bits come from four different words.
    EXPECT_EQ(show(sbitmap_bitmap_show), "00000000: 8601\n");
    sbitmap_free(&sb);

    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 16, -1, false, GFP_KERNEL, -1), 0);
    *sbq.sb.alloc_hint = 7;
    DEFINE_SBQ_WAIT(wait);
    // Registering on the fourth queue marks it active and raises ws_active, both of which the
    // expected text shows. The hint was set by hand above because its starting value is random.
    sbitmap_add_wait_queue(&sbq, &sbq.ws[3], &wait);
    EXPECT_EQ(show_queue(), "depth=16\nbusy=0\ncleared=0\nbits_per_word=4\nmap_nr=4\n"
                            "alloc_hint={7}\nwake_batch=2\nwake_index=0\nws_active=1\nws={\n"
                            "\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=active},\n"
                            "\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n"
                            "}\nround_robin=0\nmin_shallow_depth=4294967295\n");
    sbitmap_add_wait_queue(&sbq, &sbq.ws[3], &wait);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 1) << "registered once";
    // The entry lives on this stack frame and is unlinked before the queue goes. Its sbq pointer
    // is cleared as well, so the entry no longer counts as registered.
    sbitmap_del_wait_queue(&wait);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
    EXPECT_EQ(wait.sbq, nullptr);
    EXPECT_FALSE(waitqueue_active(&sbq.ws[3].wait));
    sbitmap_queue_free(&sbq);
}

TEST_F(sbitmaps, a_resize_past_the_first_depth_is_capped_with_one_warning)
{
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, -1), 0);
    // Bit 40 lies in word 2 of four 16-bit words. The shrink to 32 leaves only words 0 and 1 in
    // use, so the freed bit must be folded back during the resize, or word 2 would come back later
    // with a stale cleared mask.
    sbitmap_set_bit(&sbq.sb, 40);
    sbitmap_deferred_clear_bit(&sbq.sb, 40);
    warn_capture w;
    sbitmap_queue_resize(&sbq, 32);
    EXPECT_EQ(sbq.sb.depth, 32u);
    EXPECT_EQ(sbq.sb.map_nr, 2u);
    EXPECT_EQ(sbq.sb.map[2].cleared, 0u) << "every word's freed bits were folded back";
    EXPECT_FALSE(sbitmap_test_bit(&sbq.sb, 40));
    EXPECT_EQ(w.traps, 0);
    // Both depths exceed the 64 bits allocated at init. The single warning names 1000 because that
    // one is tried first.
    for (unsigned depth : {1000u, 65u}) {
        sbitmap_queue_resize(&sbq, depth);
        EXPECT_EQ(sbq.sb.depth, 64u) << depth;
        EXPECT_EQ(sbq.sb.map_nr, 4u) << depth;
    }
    EXPECT_EQ(w.traps, 1) << "warned once";
    EXPECT_NE(test_log::text().find("sbitmap: depth 1000 beyond the 64 bits"), std::string::npos) << test_log::text();
    std::set<int> got;
    // Taking tags until -1 shows that the regrown map really hands out all 64, those of the words
    // left out by the shrink included.
    for (int nr; (nr = __sbitmap_queue_get(&sbq)) != -1;)
        got.insert(nr);
    EXPECT_EQ(got.size(), 64u);
    EXPECT_EQ(*got.rbegin(), 63);
    sbitmap_queue_free(&sbq);
}

TEST_F(sbitmaps, a_map_without_hints_warns_once_and_gives_nothing)
{
    // The last argument asks for no hints. The gets need one to know where to begin, so they
    // return -1 although all 32 bits are free.
    ASSERT_EQ(sbitmap_init_node(&sb, 32, -1, GFP_KERNEL, -1, false, false), 0);
    EXPECT_EQ(sb.alloc_hint, nullptr);
    warn_capture w;
    EXPECT_EQ(sbitmap_get(&sb), -1);
    EXPECT_EQ(sbitmap_get(&sb), -1);
    EXPECT_EQ(w.traps, 1);
    EXPECT_FALSE(sbitmap_any_bit_set(&sb));
    sbitmap_free(&sb);

    // A queue of depth 0 has no words and no hints: nothing is handed out and nothing breaks.
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 0, -1, false, GFP_KERNEL, -1), 0);
    unsigned offset = 0;
    // With no words to search the batch is an empty mask. The wake batch shown below is still 1,
    // its lower bound, as 0 / 8 would otherwise give 0.
    EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 4, &offset), 0ul);
    EXPECT_NE(show_queue().find("map_nr=0\nalloc_hint={}\nwake_batch=1\n"), std::string::npos) << show_queue();
    sbitmap_queue_free(&sbq);
}

TEST_F(sbitmaps, no_tag_is_handed_out_twice_under_mixed_gets_and_frees)
{
    // The fixed seed repeats the same sequence of operations on every run, so a failing step can
    // be reproduced.
    std::mt19937 rng(32);
    struct {
        unsigned depth;
        bool round_robin;
    } cases[] = {{10, false}, {100, false}, {256, false}, {37, true}, {128, true}};
    for (auto &c : cases) {
        ASSERT_EQ(sbitmap_queue_init_node(&sbq, c.depth, -1, c.round_robin, GFP_KERNEL, -1), 0);
        // The set models which tags are out. Each get adds to it and each free removes from it,
        // and the weight check after every step compares the map with it.
        std::set<int> held;
        // An ASSERT that fails in here records the failure but returns from the lambda only, not
        // from the test body.
        auto take = [&](int tag) {
            ASSERT_GE(tag, 0);
            ASSERT_LT(tag, int(c.depth));
            ASSERT_TRUE(held.insert(tag).second) << "tag " << tag << " handed out twice";
        };
        for (int step = 0; step < 20000; step++) {
            switch (rng() % 4) {
            case 0: {
                int tag = __sbitmap_queue_get(&sbq);
                if (tag == -1) {
                    // In rotation, the bits of the start word below the hint wait for the
                    // next round.
                    if (!c.round_robin)
                        ASSERT_EQ(held.size(), c.depth) << "a single get fails only on a full map";
                } else {
                    take(tag);
                }
                break;
            }
            case 1: {
                int nr = int(rng() % 8) + 1;
                // A batch get that reports tags must also write their offset. Left at this value,
                // a mask with bit 0 set would become tag -1 and fail the range check in take.
                unsigned offset = ~0u;
                unsigned long mask = __sbitmap_queue_get_batch(&sbq, nr, &offset);
                if (c.round_robin)
                    ASSERT_EQ(mask, 0ul);
                // The mask may hold only the nr bits asked for. An empty mask is accepted even
                // with tags free, since a run must fit within one word: depth 10 has words of 2
                // bits, so a run of 3 never fits.
                ASSERT_EQ(mask >> nr, 0ul);
                for (int i = 0; i < nr; i++)
                    if (mask & (1ul << i))
                        take(int(offset) + i);
                break;
            }
            case 2:
                if (!held.empty()) {
                    auto it = held.begin();
                    std::advance(it, long(rng() % held.size()));
                    sbitmap_queue_clear(&sbq, unsigned(*it), 0);
                    held.erase(it);
                }
                break;
            case 3: {
                // A batch of held tags, given relative to an offset.
                int tags[8], n = 0, want = int(rng() % 9);
                for (auto it = held.begin(); it != held.end() && n < want;)
                    if (rng() & 1) {
                        // The tags are stored 5 too high and the clear is told offset 5: held tag
                        // 12 goes in as 17 and is freed as 17 - 5. A clear that ignored the offset
                        // would free the wrong bits and upset the model.
                        tags[n++] = *it + 5;
                        it = held.erase(it);
                    } else {
                        ++it;
                    }
                sbitmap_queue_clear_batch(&sbq, 5, tags, n);
                break;
            }
            }
            // The weight leaves out bits whose clear is still deferred, so it has to match the
            // model at once after a free.
            ASSERT_EQ(sbitmap_weight(&sbq.sb), held.size()) << step;
        }
        sbitmap_queue_free(&sbq);
    }
    EXPECT_EQ(live(), 0);
}

TEST_F(sbitmaps, a_batch_takes_a_run_within_one_word_or_tries_the_next)
{
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, -1), 0);
    *sbq.sb.alloc_hint = 0;
    // Word 0 (bits 0..15) has its first free bit at 13: a run of 4 does not fit there.
    for (unsigned i = 0; i < 13; i++)
        sbitmap_set_bit(&sbq.sb, i);
    unsigned offset = 0;
    // The run would span 13 to 16 and cross into the next word, so the whole batch comes from word
    // 1: mask 1111 at offset 16.
    EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 4, &offset), 0xful);
    EXPECT_EQ(offset, 16u);
    EXPECT_EQ(*sbq.sb.alloc_hint, 0u) << "the hint moves only when the last tag taken was its bit";
    // A run of 3 fits word 0's last bits.
    EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 3, &offset), 0x7ul);
    EXPECT_EQ(offset, 13u);
    // A run over a busy bit gives those that were free: 20 and 22.
    sbitmap_set_bit(&sbq.sb, 21);
    // Word 0 is now full, and word 1 has its first free bit at 20. The run covers 20 to 22 with 21
    // busy, so the mask is binary 101 and fewer tags come back than were asked for.
    EXPECT_EQ(__sbitmap_queue_get_batch(&sbq, 3, &offset), 0x5ul);
    EXPECT_EQ(offset, 20u);
    // The terms are the 13 bits set by hand, the runs of 4 and 3, and bits 20 to 22, where 21 was
    // set by hand as well.
    EXPECT_EQ(sbitmap_weight(&sbq.sb), 13u + 4 + 3 + 3);
    sbitmap_queue_free(&sbq);
}

namespace {

using lock_test::settle;
using lock_test::worker;

// Sleeping tests start from a queue of 16 tags that are all taken, so every worker's first get
// fails and it has to wait. The wake batch is 16 / 8 = 2, which the counts in the tests rely on.
struct sbitmap_waits : lock_test::lock_env {
    sbitmap_queue sbq{};
    // All workers share this index, and each wait moves it on, so successive sleepers land on
    // successive wait queues.
    atomic_t wait_index{};
    void SetUp() override
    {
        lock_test::lock_env::SetUp();
        ASSERT_EQ(sbitmap_queue_init_node(&sbq, 16, -1, false, GFP_KERNEL, -1), 0);
        ASSERT_EQ(sbq.wake_batch, 2u);
        for (int i = 0; i < 16; i++)
            ASSERT_NE(__sbitmap_queue_get(&sbq), -1);
    }
    void TearDown() override
    {
        sbitmap_queue_free(&sbq);
        lock_test::lock_env::TearDown();
    }

    // A tag allocator's sleep: try, register on the next wait queue, try again, sleep.
    void get_tag(worker &w)
    {
        // The worker is captured by reference and its ret is read by the test afterwards, so it
        // has to outlive the task.
        start(w, [this, &w] {
            for (;;) {
                if ((w.ret = __sbitmap_queue_get(&sbq)) != -1)
                    return;
                DEFINE_SBQ_WAIT(wait);
                sbq_wait_state *ws = sbq_wait_ptr(&sbq, &wait_index);
                sbitmap_prepare_to_wait(&sbq, ws, &wait, TASK_UNINTERRUPTIBLE);
                // This second try closes a gap: a tag freed after the first try but before the
                // registration would have found no sleeper to wake, and this task would then sleep
                // beside a free tag.
                if ((w.ret = __sbitmap_queue_get(&sbq)) == -1)
                    schedule();
                // Runs whether the task slept or got its tag on the second try, so ws_active drops
                // either way. After a sleep ret is still -1, and the loop tries again and, if
                // needed, registers on the next queue.
                sbitmap_finish_wait(&sbq, ws, &wait);
                if (w.ret != -1)
                    return;
            }
        });
    }
    int waiting() const
    {
        int n = 0;
        for (const worker &w : workers)
            n += w.busy;
        return n;
    }
};

} // namespace

TEST_F(sbitmap_waits, freed_tags_wake_the_sleepers_one_batch_at_a_time)
{
    for (int i = 0; i < 5; i++)
        get_tag(spawn());
    settle();
    EXPECT_EQ(waiting(), 5);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 5);
    // Five sleepers take queues 0 to 4 in the order they were started, which is why the checks
    // below can name the workers a batch wakes.
    for (unsigned i = 0; i < SBQ_WAIT_QUEUES; i++)
        EXPECT_EQ(waitqueue_active(&sbq.ws[i].wait), i < 5) << "the sleepers spread over the queues";

    sbitmap_queue_clear(&sbq, 3, 0);
    settle();
    EXPECT_EQ(waiting(), 5) << "one freed tag is less than a batch";
    sbitmap_queue_clear(&sbq, 11, 0);
    settle();
    EXPECT_EQ(waiting(), 3) << "a batch of two wakes two";
    EXPECT_FALSE(workers[0].busy);
    EXPECT_FALSE(workers[1].busy);
    // The pair is compared as a set because either of the two woken workers may take either tag.
    EXPECT_EQ(std::set<int>({workers[0].ret, workers[1].ret}), std::set<int>({3, 11}));
    // Two queues have been served, so the next batch begins at queue 2 and reaches workers 2 and
    // 3.
    EXPECT_EQ(atomic_read(&sbq.wake_index), 2);

    int tags[2] = {7, 8};
    sbitmap_queue_clear_batch(&sbq, 0, tags, 2);
    settle();
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(std::set<int>({workers[2].ret, workers[3].ret}), std::set<int>({7, 8}));
    // Four tags freed and four wake-ups given: both counters agree, so no part of a batch is left
    // over.
    EXPECT_EQ(atomic_read(&sbq.completion_cnt), 4);
    EXPECT_EQ(atomic_read(&sbq.wakeup_cnt), 4);

    // Waking all with no tag free: the last sleeper finds none and sleeps again.
    sbitmap_queue_wake_all(&sbq);
    settle();
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 1);
    int last[1] = {0};
    // One tag is less than the batch of two, so the last sleeper needs the explicit wake-all that
    // follows.
    sbitmap_queue_clear_batch(&sbq, 0, last, 1);
    sbitmap_queue_wake_all(&sbq);
    settle();
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(workers[4].ret, 0);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
}

// Ten sleepers over eight wait queues: the first two queues hold two each.  Waking all rouses
// every one of them, those behind another on a queue too.
TEST_F(sbitmap_waits, waking_all_rouses_every_sleeper_of_each_queue)
{
    for (int i = 0; i < 10; i++)
        get_tag(spawn());
    settle();
    EXPECT_EQ(waiting(), 10);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 10);
    // Ten tags free again without a wake-up.
    for (unsigned bit = 0; bit < 10; bit++)
        sbitmap_clear_bit(&sbq.sb, bit);
    settle();
    EXPECT_EQ(waiting(), 10) << "nothing woke them";
    sbitmap_queue_wake_all(&sbq);
    settle();
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
    std::set<int> got;
    for (const worker &w : workers)
        got.insert(w.ret);
    // Ten distinct tags for ten workers show that each sleeper got one of its own, including the
    // second ones on queues 0 and 1.
    EXPECT_EQ(got, std::set<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(sbitmaps, processors_are_grouped_into_the_first_group)
{
    unsigned n = 99;
    // Asking for no groups gives no array and leaves the count untouched, hence the odd starting
    // value of n.
    EXPECT_EQ(group_cpus_evenly(0, &n), nullptr);
    EXPECT_EQ(n, 99u);
    cpumask *masks = group_cpus_evenly(3, &n);
    ASSERT_NE(masks, nullptr);
    // The count tells how many masks were filled, not how many were asked for. The array still has
    // three entries, the unused ones empty, and is released with a single kfree.
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(cpumask_equal(&masks[0], cpu_possible_mask));
    EXPECT_TRUE(cpumask_empty(&masks[1]));
    EXPECT_TRUE(cpumask_empty(&masks[2]));
    kfree(masks);
    EXPECT_EQ(live(), 0);
}
