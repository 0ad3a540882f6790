// The list sort against std::stable_sort on random lists with many equal keys: the order of
// equal elements is kept and the circular list with its back pointers is rebuilt.  Also UUID
// and GUID parsing and the version and variant bits of random values.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <vorel/errno.h>
#include <vorel/list_sort.h>
#include <vorel/uuid.h>

using namespace vorel;

namespace {

// A list element as list_sort sees it, through its embedded node. Equal keys leave seq as the only
// trace of input order, so comparing (key, seq) pairs after the sort exposes any reordering of
// ties.
struct item {
    int key;
    int seq; // the input position
    list_head node;
};

// Counts its calls through priv. The subtraction cannot overflow because keys stay within 0 to
// 999, and equal keys give 0, which leaves their order to list_sort.
int cmp_items(void *priv, const list_head *a, const list_head *b)
{
    ++*static_cast<int *>(priv);
    const item *x = container_of(const_cast<list_head *>(a), item, node);
    const item *y = container_of(const_cast<list_head *>(b), item, node);
    return x->key - y->key;
}

} // namespace

TEST(list_sort, matches_a_stable_sort_and_rebuilds_the_links)
{
    std::mt19937 rng(6174);
    for (int n : {0, 1, 2, 3, 7, 8, 9, 64, 100, 1000, 4097}) {
        for (int keys : {1, 3, 1000}) {
            // Sized once up front: the list links point into these elements, so a reallocation
            // would leave them dangling.
            std::vector<item> items(static_cast<size_t>(n));
            list_head head;
            INIT_LIST_HEAD(&head);
            for (int i = 0; i < n; i++) {
                // Assigning the whole item also clears its node, so this must come before the node
                // is linked.
                items[size_t(i)] = {int(rng() % unsigned(keys)), i, {}};
                list_add_tail(&items[size_t(i)].node, &head);
            }
            std::vector<std::pair<int, int>> expect;
            for (auto &it : items)
                expect.push_back({it.key, it.seq});
            // The lambda ignores seq, so ties keep their input order by the stability of
            // std::stable_sort alone.
            std::stable_sort(expect.begin(), expect.end(),
                             [](auto &a, auto &b) { return a.first < b.first; });
            int calls = 0;
            list_sort(&calls, &head, cmp_items);
            std::vector<std::pair<int, int>> got;
            const list_head *prev = &head;
            for (list_head *p = head.next; p != &head; p = p->next) {
                ASSERT_EQ(p->prev, prev) << "n " << n;
                prev = p;
                const item *it = container_of(p, item, node);
                got.push_back({it->key, it->seq});
                // Ends the walk if broken links form a cycle that never returns to head.
                ASSERT_LE(got.size(), size_t(n));
            }
            // For n 0 the loop never runs and prev is still &head, so an empty list must point
            // back to itself.
            EXPECT_EQ(head.prev, prev) << "n " << n;
            EXPECT_EQ(got, expect) << "n " << n << " keys " << keys;
            // log2(4097) is just over 12, so 13 comparisons per element cover the longest list.
            if (n > 1)
                EXPECT_LE(calls, n * 13) << "n log n comparisons";
        }
    }
}

TEST(uuid, parses_the_text_form_in_uuid_and_guid_byte_order)
{
    const char *text = "00112233-4455-6677-8899-aabbccddeeff";
    EXPECT_TRUE(uuid_is_valid(text));
    uuid_t u;
    ASSERT_EQ(uuid_parse(text, &u), 0);
    const u8 ub[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(u.b, ub, 16), 0);
    guid_t g;
    ASSERT_EQ(guid_parse("00112233-4455-6677-8899-AABBCCDDEEFF", &g), 0);
    // A GUID stores its first three fields little-endian: 00112233 becomes 33 22 11 00, and 4455
    // becomes 55 44. The last eight bytes keep text order.
    const u8 gb[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(g.b, gb, 16), 0);

    const char *bad[] = {
        "00112233-4455-6677-8899-aabbccddeef",   // short
        "0011223-34455-6677-8899-aabbccddeeff",  // dash misplaced
        "00112233-4455-6677-8899-aabbccddeefg",  // not hexadecimal
        "00112233x4455-6677-8899-aabbccddeeff",
        "",
    };
    for (const char *t : bad) {
        uuid_t keep;
        // A known fill makes a write by a failing parse visible; both parsers get this same
        // buffer, so one check afterwards serves both.
        memset(keep.b, 0x5a, 16);
        EXPECT_FALSE(uuid_is_valid(t)) << t;
        EXPECT_EQ(uuid_parse(t, &keep), -EINVAL) << t;
        EXPECT_EQ(guid_parse(t, reinterpret_cast<guid_t *>(&keep)), -EINVAL) << t;
        EXPECT_EQ(keep.b[0], 0x5a) << "nothing written";
    }
}

TEST(uuid, random_values_carry_version_4_and_the_rfc_variant)
{
    test_kernel::boot("", true);
    int uuid_seen[16][256] = {}, guid_seen[16][256] = {};
    for (int i = 0; i < 200; i++) {
        uuid_t u;
        guid_t g;
        uuid_gen(&u);
        guid_gen(&g);
        EXPECT_EQ(u.b[6] >> 4, 4);
        // The version is the top digit of the third field, whose bytes a GUID swaps, so it sits in
        // byte 7 instead of 6.
        EXPECT_EQ(g.b[7] >> 4, 4);
        // The variant is the top two bits, binary 10, so byte 8 ranges from 0x80 to 0xbf in both
        // forms.
        EXPECT_EQ(u.b[8] >> 6, 2);
        EXPECT_EQ(g.b[8] >> 6, 2);
        for (int k = 0; k < 16; k++) {
            uuid_seen[k][u.b[k]]++;
            guid_seen[k][g.b[k]]++;
        }
    }
    // The other bits are random: no byte outside the marked ones is stuck at one value.
    for (int k = 0; k < 16; k++) {
        int distinct_u = 0, distinct_g = 0;
        for (int v = 0; v < 256; v++) {
            distinct_u += uuid_seen[k][v] != 0;
            distinct_g += guid_seen[k][v] != 0;
        }
        // The limit must stay below 16: the version byte can only take 0x40 to 0x4f, and 200 draws
        // show nearly all of those.
        EXPECT_GT(distinct_u, 10) << k;
        EXPECT_GT(distinct_g, 10) << k;
    }
}
