// The kernel log ring buffer: geometry and initial state, sequence numbers and slot reuse,
// data placement and wrapping, lost and overwritten records, failure accounting, extending the
// newest record, interleaved writers and reading while panicking.
#include <asm/test_points.h>
#include <kernel/printk/printk_ringbuffer.h>
#include <vorel/panic.h>

#include <functional>
#include <memory>
#include <string>

using namespace vorel;

namespace {

// A ring of 2^size_bits data bytes and 2^count_bits descriptors.
struct ring {
    unsigned size_bits, count_bits;
    std::unique_ptr<char[]> text;
    std::unique_ptr<prb_desc[]> descs;
    std::unique_ptr<printk_info[]> infos;
    printk_ringbuffer rb{};

    ring(unsigned size_bits_, unsigned count_bits_)
        : size_bits(size_bits_), count_bits(count_bits_), text(new char[1u << size_bits_]),
          descs(new prb_desc[1u << count_bits_]), infos(new printk_info[1u << count_bits_])
    {
        prb_init(&rb, text.get(), size_bits, descs.get(), count_bits, infos.get());
    }

    // Writes one finalized record; returns its sequence number, or -1 when the write failed.
    long long write(const std::string &s, u32 caller = 1, bool final = true)
    {
        prb_reserved_entry e;
        prb_record r;
        prb_rec_init_wr(&r, unsigned(s.size()));
        if (!prb_reserve(&e, &rb, &r))
            return -1;
        memcpy(r.text_buf, s.data(), s.size());
        r.info->text_len = u16(s.size());
        r.info->caller_id = caller;
        u64 seq = r.info->seq;
        if (final)
            prb_final_commit(&e);
        else
            prb_commit(&e);
        return (long long)seq;
    }

    // Reads the first readable record at or after seq: its sequence number and text.
    bool read(u64 seq, u64 *got_seq, std::string *text)
    {
        printk_info info;
        char buf[1024];
        prb_record r;
        prb_rec_init_rd(&r, &info, buf, sizeof(buf));
        if (!prb_read_valid(&rb, seq, &r))
            return false;
        *got_seq = info.seq;
        *text = std::string(buf, std::min<unsigned>(info.text_len, sizeof(buf)));
        return true;
    }

    unsigned long head_lpos() { return (unsigned long)atomic_long_read(&rb.text_data_ring.head_lpos); }
};

} // namespace

TEST(printk_ringbuffer, static_instance_starts_in_its_initial_state)
{
    printk_ringbuffer *s = &printk_rb_static;
    EXPECT_EQ(prb, s);
    EXPECT_EQ(s->desc_ring.count_bits, 11u);
    EXPECT_EQ(s->text_data_ring.size_bits, 16u);
    EXPECT_EQ((unsigned long)atomic_long_read(&s->desc_ring.head_id), 1073739775ul);
    EXPECT_EQ((unsigned long)atomic_long_read(&s->desc_ring.tail_id), 1073739775ul);
    EXPECT_EQ((unsigned long)atomic_long_read(&s->text_data_ring.head_lpos), 4294901760ul);
    EXPECT_EQ((unsigned long)atomic_long_read(&s->text_data_ring.tail_lpos), 4294901760ul);
    EXPECT_EQ(s->desc_ring.infos[0].seq, (u64)-2048);
    EXPECT_EQ(s->desc_ring.infos[2047].seq, 0u);
    EXPECT_EQ((unsigned long)atomic_long_read(&s->desc_ring.descs[2047].state_var),
              DESC_SV(1073739775ul, desc_reusable));
    EXPECT_EQ(s->desc_ring.descs[2047].text_blk_lpos.begin, FAILED_LPOS);

    // A dynamic instance of the same geometry starts identically.
    ring r(16, 11);
    EXPECT_EQ(memcmp(r.descs.get(), s->desc_ring.descs, sizeof(prb_desc) << 11), 0);
    EXPECT_EQ(memcmp(r.infos.get(), s->desc_ring.infos, sizeof(printk_info) << 11), 0);
}

TEST(printk_ringbuffer, empty_buffer_has_no_readable_record)
{
    ring r(16, 11);
    EXPECT_EQ(prb_first_valid_seq(&r.rb), 0u);
    EXPECT_EQ(prb_next_seq(&r.rb), 0u);
    EXPECT_EQ(prb_next_reserve_seq(&r.rb), 0u);
    u64 seq;
    std::string t;
    EXPECT_FALSE(r.read(0, &seq, &t));
}

TEST(printk_ringbuffer, first_record_is_seq_0_in_slot_0_and_record_2049_recycles_it)
{
    ring r(16, 11);
    EXPECT_EQ(r.write("first"), 0);
    EXPECT_EQ(DESC_ID(atomic_long_read(&r.descs[0].state_var)), DESC_ID(-2048L));
    for (int i = 1; i < 2048; i++)
        ASSERT_EQ(r.write("r" + std::to_string(i)), i);
    EXPECT_EQ(prb_next_seq(&r.rb), 2048u);
    // The 2,049th record takes slot 0 again.
    EXPECT_EQ(r.write("wrapped"), 2048);
    EXPECT_EQ(r.infos[0].seq, 2048u);
    u64 seq;
    std::string t;
    ASSERT_TRUE(r.read(0, &seq, &t));
    EXPECT_EQ(seq, 1u); // record 0 was overwritten: the reader sees the gap
    ASSERT_TRUE(r.read(2048, &seq, &t));
    EXPECT_EQ(t, "wrapped");
    EXPECT_EQ(prb_first_valid_seq(&r.rb), 1u);
    EXPECT_EQ(prb_next_seq(&r.rb), 2049u);
}

TEST(printk_ringbuffer, empty_text_takes_a_descriptor_but_no_data)
{
    ring r(8, 3);
    unsigned long before = r.head_lpos();
    prb_reserved_entry e;
    prb_record rec;
    prb_rec_init_wr(&rec, 0);
    ASSERT_TRUE(prb_reserve(&e, &r.rb, &rec));
    EXPECT_EQ(prb_record_text_space(&e), 0u);
    prb_final_commit(&e);
    EXPECT_EQ(r.head_lpos(), before);
    u64 seq;
    std::string t = "x";
    ASSERT_TRUE(r.read(0, &seq, &t));
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(t, "");
}

TEST(printk_ringbuffer, text_size_limit_is_half_the_data_area)
{
    ring r(16, 11);
    struct {
        unsigned size;
        bool ok;
    } cases[] = {{32764, true}, {32765, false}, {65536, false}, {1, true}};
    for (auto &c : cases) {
        prb_reserved_entry e;
        prb_record rec;
        prb_rec_init_wr(&rec, c.size);
        bool ok = prb_reserve(&e, &r.rb, &rec);
        EXPECT_EQ(ok, c.ok) << c.size;
        if (ok)
            prb_final_commit(&e);
        else
            EXPECT_EQ(rec.text_buf, nullptr);
    }
    EXPECT_EQ(atomic_long_read(&r.rb.fail), 0); // size refusals are not counted
}

TEST(printk_ringbuffer, block_that_does_not_fit_before_the_end_goes_to_index_0)
{
    ring r(8, 4); // 256 data bytes
    // 100-byte texts take 104-byte blocks: two fit (208 bytes), the third wraps.
    ASSERT_EQ(r.write(std::string(100, 'a')), 0);
    ASSERT_EQ(r.write(std::string(100, 'b')), 1);
    prb_reserved_entry e;
    prb_record rec;
    prb_rec_init_wr(&rec, 100);
    ASSERT_TRUE(prb_reserve(&e, &r.rb, &rec));
    EXPECT_EQ(rec.text_buf, r.text.get() + 4); // after the owner id at index 0
    // 48 bytes wasted at the end of the array plus the 104-byte block.
    EXPECT_EQ(prb_record_text_space(&e), 152u);
    memset(rec.text_buf, 'c', 100);
    rec.info->text_len = 100;
    prb_final_commit(&e);
    u64 seq;
    std::string t;
    ASSERT_TRUE(r.read(0, &seq, &t));
    EXPECT_EQ(seq, 1u); // record 0's block was overwritten
    EXPECT_EQ(t, std::string(100, 'b'));
    ASSERT_TRUE(r.read(2, &seq, &t));
    EXPECT_EQ(t, std::string(100, 'c'));
}

TEST(printk_ringbuffer, block_ending_exactly_at_the_end_of_the_array_does_not_wrap)
{
    ring r(8, 4);
    ASSERT_EQ(r.write(std::string(124, 'a')), 0); // 128-byte block
    ASSERT_EQ(r.write(std::string(124, 'b')), 1); // ends at 256 exactly
    prb_reserved_entry e;
    prb_record rec;
    prb_rec_init_wr(&rec, 4);
    ASSERT_TRUE(prb_reserve(&e, &r.rb, &rec));
    EXPECT_EQ(rec.text_buf, r.text.get() + 4);
    prb_final_commit(&e);
    u64 seq;
    std::string t;
    ASSERT_TRUE(r.read(1, &seq, &t));
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(t, std::string(124, 'b'));
}

TEST(printk_ringbuffer, record_without_data_reads_back_as_lost)
{
    ring r(8, 4);
    // An open reservation owns the oldest block: the data tail cannot pass it.
    prb_reserved_entry held;
    prb_record hr;
    prb_rec_init_wr(&hr, 100);
    ASSERT_TRUE(prb_reserve(&held, &r.rb, &hr));
    hr.info->text_len = 0;
    ASSERT_EQ(r.write(std::string(100, 'x')), 1);
    EXPECT_EQ(r.write(std::string(100, 'y')), -1); // no data space: committed data-less
    EXPECT_EQ(atomic_long_read(&r.rb.fail), 0);
    ASSERT_EQ(r.write("z"), 3);
    prb_final_commit(&held);
    u64 seq;
    std::string t;
    ASSERT_TRUE(r.read(2, &seq, &t));
    EXPECT_EQ(seq, 3u); // record 2 is lost and skipped
    EXPECT_EQ(t, "z");
}

TEST(printk_ringbuffer, fail_counts_only_descriptors_that_cannot_be_recycled)
{
    ring r(12, 2); // 4 descriptors
    prb_reserved_entry held;
    prb_record hr;
    prb_rec_init_wr(&hr, 8);
    ASSERT_TRUE(prb_reserve(&held, &r.rb, &hr)); // seq 0 stays reserved
    for (int i = 1; i < 3; i++)
        ASSERT_EQ(r.write("ok"), i);
    // The next slot can be recycled only once the tail passes the open record.
    EXPECT_EQ(r.write("blocked"), -1);
    EXPECT_EQ(r.write("blocked"), -1);
    EXPECT_EQ(atomic_long_read(&r.rb.fail), 2);
    prb_final_commit(&held);
    EXPECT_EQ(r.write("free again"), 3);
}

TEST(printk_ringbuffer, reader_behind_the_tail_gets_the_oldest_record)
{
    ring r(12, 3);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(r.write("m" + std::to_string(i)), i);
    u64 first = prb_first_valid_seq(&r.rb);
    EXPECT_EQ(first, 12u);
    u64 seq;
    std::string t;
    ASSERT_TRUE(r.read(3, &seq, &t));
    EXPECT_EQ(seq, first);
    EXPECT_EQ(t, "m12");
    EXPECT_FALSE(r.read(20, &seq, &t));
    EXPECT_EQ(prb_next_seq(&r.rb), 20u);
    EXPECT_EQ(prb_next_reserve_seq(&r.rb), 20u);
}

TEST(printk_ringbuffer, line_count_and_metadata_only_reads)
{
    ring r(12, 3);
    ASSERT_EQ(r.write("a\nb\nc"), 0);
    printk_info info;
    unsigned lines = 0;
    ASSERT_TRUE(prb_read_valid_info(&r.rb, 0, &info, &lines));
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(info.text_len, 5u);
    EXPECT_EQ(info.caller_id, 1u);
}

TEST(printk_ringbuffer, committed_record_is_unreadable_until_finalized)
{
    ring r(12, 3);
    ASSERT_EQ(r.write("open", 7, false), 0);
    u64 seq;
    std::string t;
    EXPECT_FALSE(r.read(0, &seq, &t));
    EXPECT_EQ(prb_next_reserve_seq(&r.rb), 1u);
    ASSERT_EQ(r.write("next"), 1); // a newer record finalizes the older
    ASSERT_TRUE(r.read(0, &seq, &t));
    EXPECT_EQ(t, "open");
}

TEST(printk_ringbuffer, newest_record_is_extended_only_by_its_own_caller)
{
    ring r(12, 3);
    ASSERT_EQ(r.write("hello", 7, false), 0);
    prb_reserved_entry e;
    prb_record rec;

    prb_rec_init_wr(&rec, 6);
    EXPECT_FALSE(prb_reserve_in_last(&e, &r.rb, &rec, 8, 1024)); // another caller

    prb_rec_init_wr(&rec, 6);
    EXPECT_FALSE(prb_reserve_in_last(&e, &r.rb, &rec, 7, 10)); // over max_size

    prb_rec_init_wr(&rec, 6);
    ASSERT_TRUE(prb_reserve_in_last(&e, &r.rb, &rec, 7, 1024));
    EXPECT_EQ(rec.text_buf_size, 11u);
    ASSERT_EQ(rec.info->text_len, 5u);
    memcpy(rec.text_buf + 5, " world", 6);
    rec.info->text_len = 11;
    prb_commit(&e);

    ASSERT_EQ(r.write("other"), 1); // finalizes record 0
    prb_rec_init_wr(&rec, 1);
    EXPECT_FALSE(prb_reserve_in_last(&e, &r.rb, &rec, 1, 1024)); // record 1 is finalized
    u64 seq;
    std::string t;
    ASSERT_TRUE(r.read(0, &seq, &t));
    EXPECT_EQ(t, "hello world");
}

TEST(printk_ringbuffer, extending_a_record_that_grows_past_the_end_moves_it_to_index_0)
{
    ring r(9, 4); // 512 data bytes
    ASSERT_EQ(r.write(std::string(200, 'a')), 0);
    ASSERT_EQ(r.write(std::string(200, 'x')), 1);
    ASSERT_EQ(r.write(std::string(40, 'b'), 3, false), 2); // block 408..452
    prb_reserved_entry e;
    prb_record rec;
    prb_rec_init_wr(&rec, 70); // 110 bytes of text: a 116-byte block passes the end
    ASSERT_TRUE(prb_reserve_in_last(&e, &r.rb, &rec, 3, 1024));
    EXPECT_EQ(rec.text_buf, r.text.get() + 4); // the old text was copied to index 0
    EXPECT_EQ(std::string(rec.text_buf, 40), std::string(40, 'b'));
    memset(rec.text_buf + 40, 'c', 70);
    rec.info->text_len = 110;
    prb_final_commit(&e);
    u64 seq;
    std::string t;
    ASSERT_TRUE(r.read(0, &seq, &t));
    EXPECT_EQ(seq, 1u); // record 0's block gave way to the grown one
    ASSERT_TRUE(r.read(2, &seq, &t));
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(t, std::string(40, 'b') + std::string(70, 'c'));
}

namespace {
std::function<void(const char *)> on_cas;
void run_on_cas(const char *field)
{
    if (on_cas)
        on_cas(field);
}
} // namespace

TEST(printk_ringbuffer, writer_interrupted_at_each_compare_and_swap_loses_nothing)
{
    for (const char *site : {"head_id", "state_var", "head_lpos", "tail_lpos", "tail_id", "last_final_seq"}) {
        ring r(9, 3);
        // Fill the ring so that writes recycle descriptors and push both tails.
        for (int i = 0; i < 10; i++)
            ASSERT_GE(r.write(std::string(40, char('a' + i))), 0);
        int nested = 0;
        on_cas = [&](const char *field) {
            // Interrupt once; the interrupting writer runs to completion.
            if (nested == 0 && strcmp(field, site) == 0) {
                nested = 1;
                r.write("nested", 2);
            }
        };
        hosted_prb_cas_hook = run_on_cas;
        long long outer = r.write("outer", 1);
        hosted_prb_cas_hook = nullptr;
        on_cas = nullptr;
        ASSERT_GE(outer, 0) << site;
        // Both writes are readable, each exactly once, in sequence order.
        std::vector<std::string> texts;
        u64 seq = prb_first_valid_seq(&r.rb), got;
        std::string t;
        while (r.read(seq, &got, &t)) {
            texts.push_back(t);
            seq = got + 1;
        }
        ASSERT_GE(texts.size(), 2u) << site;
        int n_nested = 0, n_outer = 0;
        for (auto &s : texts) {
            n_nested += s == "nested";
            n_outer += s == "outer";
        }
        EXPECT_EQ(n_outer, 1) << site;
        EXPECT_EQ(n_nested, nested) << site;
        EXPECT_EQ(prb_next_seq(&r.rb), prb_next_reserve_seq(&r.rb)) << site;
    }
}

TEST(printk_ringbuffer, panicking_reader_skips_an_unfinished_record)
{
    ring r(12, 3);
    prb_reserved_entry held;
    prb_record hr;
    prb_rec_init_wr(&hr, 4);
    ASSERT_TRUE(prb_reserve(&held, &r.rb, &hr)); // seq 0, never finished
    ASSERT_EQ(r.write("after"), 1);
    u64 seq;
    std::string t;
    EXPECT_FALSE(r.read(0, &seq, &t));
    ASSERT_TRUE(panic_try_start());
    ASSERT_TRUE(r.read(0, &seq, &t));
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(t, "after");
    panic_reset();
    prb_final_commit(&held);
}
