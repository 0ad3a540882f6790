// Reading a packet where its data lies, on packets built on the real page allocator: the
// block reader against skb_copy_bits over random layouts, text search with a search of the
// test's own, scatter-gather lists, appending an iterator's pages, and the dump.
#include "net/skb_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/net_namespace.h>
#include <vorel/mmzone.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/skbuff_zc.h>
#include <vorel/uio.h>

#include <algorithm>
#include <random>

namespace {

using namespace vorel;
using namespace skb_test;

struct skb_seq : skb_env {};

std::vector<unsigned int> blocks(skbuff *skb, unsigned int from, unsigned int to, bytes *out = nullptr)
{
    skb_seq_state st;
    skb_prepare_seq_read(skb, from, to, &st);
    std::vector<unsigned int> v;
    unsigned int consumed = 0;
    const u8 *data;
    while (unsigned int n = skb_seq_read(consumed, &data, &st)) {
        v.push_back(n);
        if (out)
            out->insert(out->end(), data, data + n);
        consumed += n;
    }
    return v;
}

TEST_F(skb_seq, blocks_of_the_linear_part_and_each_fragment)
{
    unsigned int base = preempt_count();
    bytes data = pattern(2100, 1);
    skbuff *skb = build_packet({0, 100, {{0, 1000}, {300, 1000}}, {}}, data);
    bytes got;
    EXPECT_EQ(blocks(skb, 0, 2100, &got), (std::vector<unsigned int>{100, 1000, 1000}));
    EXPECT_EQ(got, data);
    // A block is cut at the start of the range, not at its end: the caller stops there.
    EXPECT_EQ(blocks(skb, 50, 1200), (std::vector<unsigned int>{50, 1000, 1000}));
    EXPECT_EQ(preempt_count(), base) << "the reader's mapping is dropped at the end";
    // Stopping early: abort drops the held mapping.
    skb_seq_state st;
    skb_prepare_seq_read(skb, 0, 2100, &st);
    const u8 *p;
    EXPECT_EQ(skb_seq_read(150, &p, &st), 950u);
    EXPECT_EQ(preempt_count(), base + 1);
    skb_abort_seq_read(&st);
    EXPECT_EQ(preempt_count(), base);
    kfree_skb(skb);
}

TEST_F(skb_seq, the_reader_equals_skb_copy_bits_over_random_layouts)
{
    unsigned int base = preempt_count();
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        layout l;
        l.headroom = rng() % 64;
        l.headlen = rng() % 300;
        for (unsigned int i = rng() % 5; i; i--)
            l.frags.push_back({unsigned(rng() % 4096), 1 + unsigned(rng() % 3000)});
        for (unsigned int i = rng() % 3; i; i--)
            l.members.push_back(1 + unsigned(rng() % 500));
        unsigned int len = layout_len(l);
        if (!len)
            continue;
        bytes data = pattern(len, unsigned(round));
        skbuff *skb = build_packet(l, data);
        ASSERT_NE(skb, nullptr);
        unsigned int from = rng() % len, to = from + rng() % (len - from + 1);
        bytes got;
        blocks(skb, from, to, &got);
        // Blocks run to the end of their piece; the range's end cuts only the last.
        got.resize(std::min<size_t>(got.size(), to - from));
        bytes want(to - from);
        ASSERT_EQ(skb_copy_bits(skb, int(from), want.data(), int(want.size())), 0);
        EXPECT_EQ(got, want) << "round " << round;
        // The copying form, and its refusal past the data.
        skb_seq_state st;
        skb_prepare_seq_read(skb, 0, len, &st);
        bytes copy(len);
        EXPECT_EQ(skb_copy_seq_read(&st, 0, copy.data(), int(len)), 0);
        EXPECT_EQ(copy, data);
        skb_abort_seq_read(&st);
        skb_prepare_seq_read(skb, 0, len, &st);
        EXPECT_EQ(skb_copy_seq_read(&st, 0, copy.data() , int(len) + 1), -EINVAL);
        skb_abort_seq_read(&st);
        EXPECT_EQ(preempt_count(), base);
        kfree_skb(skb);
    }
}

// A plain search of the test's own over the blocks the hook hands out.
struct naive_search {
    ts_config conf = {};
    std::string pattern;
};
unsigned int naive_find(ts_config *conf, ts_state *state)
{
    auto *s = static_cast<naive_search *>(conf->priv);
    std::string text;
    const u8 *block;
    unsigned int consumed = 0;
    while (unsigned int n = conf->get_next_block(consumed, &block, conf, state)) {
        text.append(reinterpret_cast<const char *>(block), n);
        consumed += n;
    }
    size_t at = text.find(s->pattern);
    return at == std::string::npos ? ~0u : unsigned(at);
}
unsigned int naive_len(ts_config *conf) { return unsigned(static_cast<naive_search *>(conf->priv)->pattern.size()); }

TEST_F(skb_seq, find_text_finds_a_pattern_across_pieces_within_the_range_only)
{
    unsigned int base = preempt_count();
    bytes data(1500, 'x');
    memcpy(&data[98], "needle", 6); // across the linear part and the first fragment
    memcpy(&data[1300], "pin", 3);
    skbuff *skb = build_packet({0, 100, {{4000, 600}, {0, 800}}, {}}, data);
    naive_search s;
    s.conf.find = naive_find;
    s.conf.get_pattern_len = naive_len;
    s.conf.priv = &s;
    s.pattern = "needle";
    EXPECT_EQ(skb_find_text(skb, 0, 1500, &s.conf), 98u);
    EXPECT_EQ(skb_find_text(skb, 10, 1500, &s.conf), 88u);
    EXPECT_EQ(skb_find_text(skb, 0, 102, &s.conf), ~0u) << "the match would pass the range's end";
    s.pattern = "pin";
    EXPECT_EQ(skb_find_text(skb, 0, 1500, &s.conf), 1300u);
    s.pattern = "absent";
    EXPECT_EQ(skb_find_text(skb, 0, 1500, &s.conf), ~0u);
    EXPECT_EQ(preempt_count(), base);
    kfree_skb(skb);
}

TEST_F(skb_seq, scatterlists_take_one_entry_per_piece_and_refuse_a_short_table_or_a_range_past_the_end)
{
    bytes data = pattern(2300, 3);
    skbuff *skb = build_packet({16, 100, {{10, 1000}, {0, 700}}, {500}}, data);
    scatterlist sg[8];
    sg_init_table(sg, 8);
    int n = skb_to_sgvec(skb, sg, 0, 2300);
    ASSERT_EQ(n, 4);
    EXPECT_TRUE(sg_is_last(&sg[3]));
    bytes got;
    for (int i = 0; i < n; i++)
        got.insert(got.end(), static_cast<u8 *>(sg_virt(&sg[i])), static_cast<u8 *>(sg_virt(&sg[i])) + sg[i].length);
    EXPECT_EQ(got, data);
    // A range inside one fragment.
    sg_init_table(sg, 8);
    ASSERT_EQ(skb_to_sgvec(skb, sg, 150, 100), 1);
    EXPECT_EQ(bytes(static_cast<u8 *>(sg_virt(&sg[0])), static_cast<u8 *>(sg_virt(&sg[0])) + 100),
              bytes(data.begin() + 150, data.begin() + 250));
    // Two entries for three pieces.
    scatterlist two[2];
    sg_init_table(two, 2);
    EXPECT_EQ(skb_to_sgvec(skb, two, 0, 1800), -EMSGSIZE);
    // The form without marks leaves the table's end where it was.
    sg_init_table(sg, 8);
    EXPECT_EQ(skb_to_sgvec_nomark(skb, sg, 0, 1100), 2);
    EXPECT_FALSE(sg_is_last(&sg[1]));
    EXPECT_TRUE(sg_is_last(&sg[7]));
    // Ranges outside the packet.
    struct {
        int offset, len;
    } bad[] = {{0, 2301}, {2300, 1}, {-1, 10}, {10, -1}, {0x7fffffff, 2}};
    for (auto &b : bad)
        EXPECT_EQ(skb_to_sgvec(skb, sg, b.offset, b.len), -EFAULT) << b.offset << " " << b.len;
    kfree_skb(skb);
}

TEST_F(skb_seq, splicing_pages_into_a_full_packet_coalesces_with_the_last_fragment_only)
{
    skbuff *skb = alloc_skb(0, GFP_KERNEL);
    page *pg = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(pg, nullptr);
    bytes data = pattern(4096, 4);
    memcpy(page_address(pg), data.data(), 4096);
    skb->ip_summed = CHECKSUM_NONE;
    // 17 fragments: the page's first 17 pieces of 100 bytes, each appended on its own... but
    // contiguous pieces coalesce, so alternate between two pages.
    page *other = alloc_pages(GFP_KERNEL, 0);
    int before = page_ref_count(pg);
    for (int i = 0; i < 17; i++) {
        biovec bv = {i % 2 ? other : pg, 100, u32(i % 2 ? 0 : 100 * i)};
        iov_iter it;
        iov_iter_bvec(&it, ITER_SOURCE, &bv, 1, 100);
        ASSERT_EQ(skb_splice_from_iter(skb, &it, 100), 100) << i;
    }
    ASSERT_EQ(skb_shinfo(skb)->nr_frags, 17);
    // The last fragment is pg's bytes [1600, 1700): pg's next bytes continue it.
    biovec bv = {pg, 300, 1700};
    iov_iter it;
    iov_iter_bvec(&it, ITER_SOURCE, &bv, 1, 300);
    EXPECT_EQ(skb_splice_from_iter(skb, &it, 300), 300);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 17);
    EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[16]), 400u);
    EXPECT_EQ(skb->len, 2000u);
    EXPECT_EQ(skb->data_len, 2000u);
    // Anything else has no fragment left: the iterator keeps it.
    biovec bv2 = {other, 50, 2000};
    iov_iter_bvec(&it, ITER_SOURCE, &bv2, 1, 50);
    EXPECT_EQ(skb_splice_from_iter(skb, &it, 50), -EMSGSIZE);
    EXPECT_EQ(iov_iter_count(&it), 50u);
    EXPECT_EQ(page_ref_count(pg), before + 9) << "one reference per fragment, none for coalescing";
    // The sum was kept over the bytes at their places in the packet.
    EXPECT_EQ(fold16(skb->csum), fold16(skb_checksum(skb, 0, int(skb->len), 0)));
    kfree_skb(skb);
    EXPECT_EQ(page_ref_count(pg), before);
    __free_pages(pg, 0);
    __free_pages(other, 0);
}

TEST_F(skb_seq, splicing_a_slab_page_is_refused)
{
    skbuff *skb = alloc_skb(0, GFP_KERNEL);
    void *obj = kmalloc(256, GFP_KERNEL);
    biovec bv = {virt_to_page(obj), 64, u32(reinterpret_cast<unsigned long>(obj) & 4095)};
    iov_iter it;
    iov_iter_bvec(&it, ITER_SOURCE, &bv, 1, 64);
    EXPECT_EQ(skb_splice_from_iter(skb, &it, 64), -EIO);
    EXPECT_EQ(skb->len, 0u);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
    test_log::warnings(); // the one-time warning
    kfree(obj);
    kfree_skb(skb);
}

TEST_F(skb_seq, the_dump_of_2000_linear_bytes_shows_272_of_them)
{
    bytes data = pattern(2000, 5);
    skbuff *skb = build_packet({32, 2000, {}, {}}, data);
    test_log::clear();
    skb_dump(KERN_ERR, skb, false);
    std::string log = test_log::plain();
    EXPECT_NE(log.find("skb len=2000 data_len=0 headroom=32 headlen=2000 tailroom="), std::string::npos) << log;
    EXPECT_NE(log.find("mac=(-1,-1)"), std::string::npos);
    size_t rows = 0, at = 0;
    std::string last;
    while ((at = log.find("skb linear:   ", at)) != std::string::npos) {
        size_t eol = log.find('\n', at);
        last = log.substr(at, eol - at);
        rows++;
        at = eol;
    }
    EXPECT_EQ(rows, 17u) << "272 bytes, 16 a row";
    char want[80];
    snprintf(want, sizeof want, "skb linear:   00000100: %02x %02x", data[256], data[257]);
    EXPECT_EQ(last.rfind(want, 0), 0u) << last;
    EXPECT_EQ(log.find("skb headroom: "), std::string::npos) << "only in a full dump";
    test_log::clear();
    skb_dump(KERN_ERR, skb, true);
    log = test_log::plain();
    EXPECT_NE(log.find("skb headroom: "), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n') >= 125, true) << "all 2000 linear bytes";
    kfree_skb(skb);
}

} // namespace
