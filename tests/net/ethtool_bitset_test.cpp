// Ethtool bit sets: the compact and verbose forms as written and sized, their form detection,
// application to a kernel bitmap and parsing into value and mask, with every refusal's text.
#include "net/ethtool_env.h"


#include "net/skb_env.h"

#include <vorel/skbuff.h>

namespace {

using namespace ethtool_test;

// Eight named bits; the last name fills its 32 bytes without a NUL.
struct name_table {
    // A literal of 32 characters needs 33 bytes with its NUL and so cannot initialise a row; row 7
    // starts empty and the constructor fills it.
    char n[8][ETH_GSTRING_LEN] = {"zero", "one", "two", "three", "four", "five", "six", ""};
    // Copies exactly 32 bytes, so whoever reads this row must stop at ETH_GSTRING_LEN and not look
    // for a terminator.
    name_table() { std::memcpy(n[7], "a-name-of-exactly-thirty-two-chr", ETH_GSTRING_LEN); }
};
const name_table names_storage;
const char (*const names8)[ETH_GSTRING_LEN] = names_storage.n;

// A received bit set: its payload as a nest of type 1.
struct received {
    // Aligned to 8 because attr() reads the bytes in place as an nlattr. The nest with its header
    // has to fit in 1024 bytes, as the copy has no bound of its own.
    alignas(8) char buf[1024];
    explicit received(const std::string &inner)
    {
        std::string n = nest(1, inner);
        std::memcpy(buf, n.data(), n.size());
    }
    const nlattr *attr() const { return reinterpret_cast<const nlattr *>(buf); }
};

// The size and the word vectors are independent, so a caller can build sets that contradict
// themselves: compact(40, {1}, &m1) announces 40 bits, which need two words, but carries one. A
// null mask leaves the mask attribute out, and list adds the no-mask flag; giving both builds the
// refused mixture.
std::string compact(u32 size, const std::vector<u32> &value, const std::vector<u32> *mask, bool list = false)
{
    std::string s;
    if (list)
        s += tlv_flag(ETHTOOL_A_BITSET_NOMASK);
    s += tlv_u32(ETHTOOL_A_BITSET_SIZE, size);
    s += tlv(ETHTOOL_A_BITSET_VALUE, value.data(), value.size() * 4);
    if (mask)
        s += tlv(ETHTOOL_A_BITSET_MASK, mask->data(), mask->size() * 4);
    return s;
}
// The value is carried by the presence of a flag attribute. Without it the entry still names the
// bit, which means "clear" in a value/mask set and "set" in a list.
std::string bit_index(u32 i, bool value = false)
{
    std::string in = tlv_u32(ETHTOOL_A_BITSET_BIT_INDEX, i);
    if (value)
        in += tlv_flag(ETHTOOL_A_BITSET_BIT_VALUE);
    return nest(ETHTOOL_A_BITSET_BITS_BIT, in);
}
std::string bit_name(const char *n, bool value = false)
{
    std::string in = tlv_str(ETHTOOL_A_BITSET_BIT_NAME, n);
    if (value)
        in += tlv_flag(ETHTOOL_A_BITSET_BIT_VALUE);
    return nest(ETHTOOL_A_BITSET_BITS_BIT, in);
}
std::string verbose(const std::string &bits, bool list = false)
{
    return (list ? tlv_flag(ETHTOOL_A_BITSET_NOMASK) : std::string()) + nest(ETHTOOL_A_BITSET_BITS, bits);
}

struct outcome {
    int ret;
    bool mod;
    std::string msg;
};
// Each call starts with an empty extack and mod false, so a message or a change reported in the
// outcome comes from this call alone. The message is copied into a std::string, with "" for none,
// so the tables compare text and not pointers.
outcome apply(u32 *map, unsigned nbits, const std::string &inner, ethnl_string_array_t names = names8)
{
    received r(inner);
    netlink_extack extack = {};
    bool mod = false;
    int ret = ethnl_update_bitset32(map, nbits, r.attr(), names, &extack, &mod);
    return {ret, mod, extack.msg ? extack.msg : ""};
}

struct ethtool_bitset : net_test::netdev_env {
    // The skb caches are needed by the tests that write sets through alloc_skb; the base
    // environment is set up first.
    void SetUp() override
    {
        netdev_env::SetUp();
        skb_test::ensure_skb_caches();
    }
};

TEST_F(ethtool_bitset, compact_sets_apply_within_the_kernel_size)
{
    // m1 is one word, for sizes up to 32. m2 has bit 32 set in its second word, which lies past an
    // 8-bit kernel map, while m3 has the same length with that word clear. The pair separates
    // "larger size" from "larger size that touches extra bits".
    std::vector<u32> m1 = {0x0f}, m2 = {0xff, 0x1}, m3 = {0x0f, 0};
    struct {
        const char *what;
        u32 start;
        unsigned nbits;
        std::string set;
        int ret;
        bool mod;
        // Under a mask the result is (start & ~mask) | value: 0xf0 with mask 0x0f and value 0x05
        // gives 0xf0 | 0x05 = 0xf5. A list replaces the whole map, so a list of size 4 with value
        // 0x6 turns 0xf0 into 0x06, clearing bits 4-7 although they lie past its own size.
        u32 after;
        const char *msg;
    } cases[] = {
        {"value under mask", 0xf0, 8, compact(8, {0x05}, &m1), 0, true, 0xf5, ""},
        {"nothing differs", 0x05, 8, compact(8, {0x05}, &m1), 0, false, 0x05, ""},
        {"larger size, clear extra bits", 0x00, 8, compact(33, {0x03, 0}, &m3), 0, true, 0x03, ""},
        {"larger size, extra bit in the mask", 0x00, 8, compact(40, {0x03, 0}, &m2), -EINVAL, false, 0x00,
         "cannot modify bits past kernel bitset size"},
        {"list of size 4 clears bits 4-7", 0xf0, 8, compact(4, {0x6}, nullptr, true), 0, true, 0x06, ""},
        {"list same as before", 0x06, 8, compact(8, {0x6}, nullptr, true), 0, false, 0x06, ""},
        {"list and mask", 0, 8, compact(8, {1}, &m1, true), -EINVAL, false, 0, "mask not allowed in list bitset"},
        {"no size", 0, 8, tlv(ETHTOOL_A_BITSET_VALUE, m1.data(), 4) + tlv(ETHTOOL_A_BITSET_MASK, m1.data(), 4), -EINVAL,
         false, 0, "missing size in compact bitset"},
        {"no value", 0, 8, tlv_u32(ETHTOOL_A_BITSET_SIZE, 8) + tlv(ETHTOOL_A_BITSET_MASK, m1.data(), 4), -EINVAL,
         false, 0, "missing value in compact bitset"},
        {"no mask, no list", 0, 8, compact(8, {1}, nullptr), -EINVAL, false, 0, "missing mask in compact nonlist bitset"},
        {"value length", 0, 8, compact(40, {1}, &m1), -EINVAL, false, 0, "bitset value length does not match size"},
        {"mask length", 0, 8, compact(8, {1}, &m2), -EINVAL, false, 0, "bitset mask length does not match size"},
        {"list past the kernel size", 0, 8, compact(9, {0x100}, nullptr, true), -EINVAL, false, 0,
         "cannot modify bits past kernel bitset size"},
    };
    for (auto &c : cases) {
        u32 map[2] = {c.start, 0};
        outcome o = apply(map, c.nbits, c.set);
        EXPECT_EQ(o.ret, c.ret) << c.what;
        EXPECT_EQ(o.mod, c.mod) << c.what;
        // Compared for refused sets as well: a compact set that fails must leave the map as it
        // was.
        EXPECT_EQ(map[0], c.after) << c.what;
        EXPECT_EQ(o.msg, c.msg) << c.what;
    }
}

TEST_F(ethtool_bitset, verbose_sets_name_bits_by_index_or_name)
{
    struct {
        const char *what;
        u32 start;
        // Some sets are built with raw attribute numbers to combine what the helpers keep apart:
        // inside an entry, 1 is the index, 2 the name and 3 the value flag. The first case starts
        // at 0x04, sets bit 0 and clears "two", which is bit 2, and ends at 0x01. The entry
        // without the nested flag is made with tlv instead of nest; its 8 bytes are one u32
        // attribute, 4 of header and 4 of value.
        std::string set;
        int ret;
        bool mod;
        u32 after;
        const char *msg;
    } cases[] = {
        {"set one, clear another", 0x04, verbose(bit_index(0, true) + bit_name("two")), 0, true, 0x01, ""},
        {"index and matching name", 0, verbose(nest(1, tlv_u32(1, 3) + tlv_str(2, "three") + tlv_flag(3))), 0, true,
         0x08, ""},
        {"index and other name", 0, verbose(nest(1, tlv_u32(1, 3) + tlv_str(2, "four"))), -EINVAL, false, 0,
         "bit index and name mismatch"},
        {"name prefix is not the name", 0, verbose(nest(1, tlv_u32(1, 3) + tlv_str(2, "thr"))), -EINVAL, false, 0,
         "bit index and name mismatch"},
        {"a 32-character name", 0, verbose(bit_name("a-name-of-exactly-thirty-two-chr", true)), 0, true, 0x80, ""},
        {"longer than 32 never matches", 0, verbose(bit_name("a-name-of-exactly-thirty-two-chrX", true)), -EOPNOTSUPP,
         false, 0, "bit name not found"},
        {"unknown name", 0, verbose(bit_name("seven", true)), -EOPNOTSUPP, false, 0, "bit name not found"},
        {"index too high", 0, verbose(bit_index(8, true)), -EOPNOTSUPP, false, 0, "bit index too high"},
        {"neither", 0, verbose(nest(1, tlv_flag(3))), -EINVAL, false, 0, "neither bit index nor name specified"},
        {"wrong entry type", 0, verbose(nest(2, tlv_u32(1, 1))), -EINVAL, false, 0,
         "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS"},
        {"entry without the nested flag", 0, verbose(tlv(1, tlv_u32(1, 1).data(), 8)), -EINVAL, false, 0,
         "NLA_F_NESTED is missing"},
        {"value in verbose form", 0, verbose(bit_index(1)) + tlv(ETHTOOL_A_BITSET_VALUE, "\1\0\0\0", 4), -EINVAL, false,
         0, "value only allowed in compact bitset"},
        {"mask in verbose form", 0, verbose(bit_index(1)) + tlv(ETHTOOL_A_BITSET_MASK, "\1\0\0\0", 4), -EINVAL, false,
         0, "mask only allowed in compact bitset"},
    };
    for (auto &c : cases) {
        u32 map[1] = {c.start};
        outcome o = apply(map, 8, c.set);
        EXPECT_EQ(o.ret, c.ret) << c.what;
        EXPECT_EQ(o.mod, c.mod) << c.what;
        // The map is compared only on success, so this test makes no demand on its contents after
        // a verbose set is refused.
        if (!c.ret)
            EXPECT_EQ(map[0], c.after) << c.what;
        EXPECT_EQ(o.msg, c.msg) << c.what;
    }
    // Names are not accepted without a name table.
    u32 map[1] = {0};
    EXPECT_EQ(apply(map, 8, verbose(bit_name("one", true)), nullptr).ret, -EOPNOTSUPP);
    // A bit set without the nested flag is refused.
    received r(verbose(bit_index(1)));
    // Changed in the buffer itself, since nest() sets the flag and attr() gives only a const view.
    reinterpret_cast<nlattr *>(r.buf)->attr_type &= ~NLA_F_NESTED;
    netlink_extack extack = {};
    bool mod = false;
    EXPECT_EQ(ethnl_update_bitset32(map, 8, r.attr(), names8, &extack, &mod), -EINVAL);
    EXPECT_STREQ(extack.msg, "NLA_F_NESTED is missing");
    // No attribute: nothing changes.
    EXPECT_EQ(ethnl_update_bitset32(map, 8, nullptr, names8, &extack, &mod), 0);
}

TEST_F(ethtool_bitset, a_verbose_list_replaces_the_bitmap_and_reports_a_change_once)
{
    u32 map[1] = {0xf0};
    // The entries carry no value flag: in a list, naming a bit is enough to set it. Bits 1 and 2
    // give 0x06, and bits 4-7 of the old 0xf0 go because they are not named.
    std::string list = verbose(bit_index(1) + bit_name("two"), true);
    outcome o = apply(map, 8, list);
    EXPECT_EQ(o.ret, 0);
    EXPECT_TRUE(o.mod);
    EXPECT_EQ(map[0], 0x06u);
    o = apply(map, 8, list);
    EXPECT_EQ(o.ret, 0);
    EXPECT_FALSE(o.mod) << "the same list again changes nothing";
    EXPECT_EQ(map[0], 0x06u);
}

TEST_F(ethtool_bitset, parsing_gives_value_and_mask_without_applying)
{
    // Both outputs start with stray bits, so the exact values below also show that parsing clears
    // them before it fills them in.
    u32 val[1] = {0xaa}, mask[1] = {0xaa};
    // Bit 1 has the value flag and lands in both value and mask; "two" has none and lands in the
    // mask only. That gives value 0x02 and mask 0x06.
    received v(verbose(bit_index(1, true) + bit_name("two")));
    netlink_extack extack = {};
    ASSERT_EQ(ethnl_parse_bitset(val, mask, 8, v.attr(), names8, &extack), 0);
    EXPECT_EQ(val[0], 0x02u);
    EXPECT_EQ(mask[0], 0x06u);
    received l(verbose(bit_index(5), true));
    ASSERT_EQ(ethnl_parse_bitset(val, mask, 8, l.attr(), names8, &extack), 0);
    EXPECT_EQ(val[0], 0x20u);
    // The whole word is filled, including the bits above the 8 asked for, so a caller cannot take
    // the mask as limited to nbits.
    EXPECT_EQ(mask[0], 0xffffffffu) << "a list masks every bit";
    std::vector<u32> m = {0x0f, 0};
    // The value's second word has bits past the 8-bit output, yet the set is accepted because the
    // mask's second word is zero. The value comes back as sent, 0xff, and is not reduced by the
    // mask 0x0f.
    received c(compact(40, {0xff, 0xff}, &m));
    ASSERT_EQ(ethnl_parse_bitset(val, mask, 8, c.attr(), names8, &extack), 0);
    EXPECT_EQ(val[0], 0xffu);
    EXPECT_EQ(mask[0], 0x0fu);
    // No attribute: outputs untouched.
    val[0] = 0x11;
    EXPECT_EQ(ethnl_parse_bitset(val, mask, 8, nullptr, names8, &extack), 0);
    EXPECT_EQ(val[0], 0x11u);
}

TEST_F(ethtool_bitset, the_form_of_a_received_set_is_told_from_its_attributes)
{
    std::vector<u32> m = {1};
    struct {
        std::string set;
        int ret;
        bool compact;
    } cases[] = {
        {verbose(bit_index(1)), 0, false},
        {compact(8, {1}, &m), 0, true},
        {compact(8, {1}, nullptr, true), 0, true},
        {verbose(bit_index(1)) + tlv(ETHTOOL_A_BITSET_VALUE, "\1\0\0\0", 4), -EINVAL, false},
        {tlv_u32(ETHTOOL_A_BITSET_SIZE, 8), -EINVAL, false},
    };
    for (auto &c : cases) {
        received r(c.set);
        // Starts as the opposite of the expected answer, so the check passes only if the call
        // really writes its output. On an error the output is not looked at.
        bool is_compact = !c.compact;
        EXPECT_EQ(ethnl_bitset_is_compact(r.attr(), &is_compact), c.ret);
        if (!c.ret)
            EXPECT_EQ(is_compact, c.compact);
    }
}

// What a written bit set holds.
struct written {
    std::string nest_payload;
    int total = 0;
};
// Writes one set into a fresh skb as attribute type 7 and takes it apart again. The total covers
// the whole attribute with its header, to compare with ethnl_bitset32_size; the payload leaves out
// the 4 header bytes so that parse() can start at the first inner attribute.
written write_set(const u32 *val, const u32 *mask, unsigned nbits, ethnl_string_array_t names, bool compact_form)
{
    skbuff *skb = alloc_skb(4096, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    EXPECT_EQ(ethnl_put_bitset32(skb, 7, val, mask, nbits, names, compact_form), 0);
    written w;
    auto *a = reinterpret_cast<nlattr *>(skb->data);
    EXPECT_EQ(a->attr_type, 7 | NLA_F_NESTED);
    w.total = int(skb->len);
    // Copied out before the skb is freed, because the attribute lives in the skb's data.
    w.nest_payload = std::string(reinterpret_cast<char *>(skb->data) + 4, a->attr_len - 4u);
    kfree_skb(skb);
    return w;
}

TEST_F(ethtool_bitset, written_sets_fit_their_size_and_hold_their_bits)
{
    // The mask 0x83 selects bits 0, 1 and 7, and the value 0x82 sets bits 1 and 7. Bit 0 is
    // therefore written without the value flag, shown as "-" below.
    u32 val[1] = {0x82}, mask[1] = {0x83};
    // Verbose value/mask: three entries; named; the value flag on bits 1 and 7.
    written w = write_set(val, mask, 8, names8, false);
    auto top = parse(w.nest_payload);
    EXPECT_FALSE(top.count(ETHTOOL_A_BITSET_NOMASK));
    EXPECT_EQ(as_u32(first(top, ETHTOOL_A_BITSET_SIZE)), 8u);
    std::vector<std::string> seen;
    for (auto &[t, b] : parse(first(top, ETHTOOL_A_BITSET_BITS))) {
        auto bit = parse(b);
        seen.push_back(std::to_string(as_u32(first(bit, 1))) + ":" + first(bit, 2).c_str() +
                       (bit.count(3) ? "+" : "-"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0:zero-", "1:one+", "7:a-name-of-exactly-thirty-two-chr+"}));
    EXPECT_LE(w.total, ethnl_bitset32_size(val, mask, 8, names8, false));
    // Compact with mask: value and mask words, bits past the size cleared.
    u32 wide[2] = {0xffffffff, 0xffffffff};
    w = write_set(wide, wide, 40, nullptr, true);
    top = parse(w.nest_payload);
    std::string v = first(top, ETHTOOL_A_BITSET_VALUE);
    ASSERT_EQ(v.size(), 8u);
    // 40 bits take two words, of which the second has only 8 valid bits, so 0xffffffff is written
    // as 0xff.
    EXPECT_EQ(as_u32(v.substr(4)), 0xffu);
    EXPECT_EQ(first(top, ETHTOOL_A_BITSET_MASK), v);
    EXPECT_EQ(w.total, ethnl_bitset32_size(wide, wide, 40, nullptr, true));
    // A list: the no-mask flag, then only the value.
    w = write_set(val, nullptr, 8, names8, true);
    top = parse(w.nest_payload);
    EXPECT_TRUE(top.count(ETHTOOL_A_BITSET_NOMASK));
    EXPECT_FALSE(top.count(ETHTOOL_A_BITSET_MASK));
    EXPECT_LE(w.total, ethnl_bitset32_size(val, nullptr, 8, names8, true));
    // Zero bits in compact form: size 0 and an empty value.
    w = write_set(val, mask, 0, nullptr, true);
    top = parse(w.nest_payload);
    EXPECT_EQ(as_u32(first(top, ETHTOOL_A_BITSET_SIZE)), 0u);
    ASSERT_TRUE(top.count(ETHTOOL_A_BITSET_VALUE));
    EXPECT_EQ(first(top, ETHTOOL_A_BITSET_VALUE).size(), 0u);
    // The sizes the formulas give: compact 4 + 8 + 2 x (4 + 4 words); verbose entries.
    EXPECT_EQ(ethnl_bitset32_size(wide, wide, 40, nullptr, true), 4 + 8 + 2 * (4 + 8));
    // 28 bytes: 4 for the outer nest and 8 each for the size, the value and the no-mask flag. A
    // flag has no payload and needs only 4, so the formula is an upper limit here, and the written
    // list above is compared with "at most".
    EXPECT_EQ(ethnl_bitset32_size(val, nullptr, 8, nullptr, true), 4 + 8 + 8 + (4 + 4));
    // Verbose: 4 + 8 + bits nest 4 + entries (bit 0: 4 + 8 + "zero" 12; bit 1: + value 4 ...).
    int expect = 4 + 8 + 4 + (4 + 8 + 12) + (4 + 8 + 8 + 4) + (4 + 8 + 4 + 36 + 4);
    // 16 bytes for the outer nest, the size and the bits nest, then 24 for bit 0, 24 for bit 1 and
    // 56 for bit 7, together 120. The long name counts with a NUL: 4 + 33 = 37, padded to 40.
    EXPECT_EQ(ethnl_bitset32_size(val, mask, 8, names8, false), expect);
    // No room: nothing left behind.
    skbuff *small = alloc_skb(256, GFP_KERNEL);
    // Leaves 60 bytes of room, about half of the 120 computed above, so the set has to run out of
    // space.
    skb_put(small, skb_tailroom(small) - 60);
    unsigned before = small->len;
    EXPECT_EQ(ethnl_put_bitset32(small, 7, val, mask, 8, names8, false), -EMSGSIZE);
    // The length must return to its old value; otherwise a half-written nest would stay in the
    // message.
    EXPECT_EQ(small->len, before);
    kfree_skb(small);
}

} // namespace
