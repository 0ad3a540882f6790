// Netlink attributes: validation of each policy kind and check, strict and liberal, with the
// error, message, bad attribute and policy entry it reports; the walk's limits (trailing bytes,
// recursion depth); effective ranges and message space of policies; the readers; the writers
// against the tail room; and random streams parsed from exact-size buffers, so that
// AddressSanitizer sees any read past a message.  Messages are built here byte by byte.
#include <functional>
#include <random>

#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/nlattr.h>
#include <vorel/slab.h>

using namespace vorel;

namespace {

// A message built by hand: each attribute is a header, the payload and zero padding to 4.
struct msg {
    // The stream so far. The attribute builders leave it at a multiple of 4, so the next header
    // starts aligned; raw() adds bytes as they are.
    std::vector<u8> b;

    // The length field counts the header and payload but not the padding: 3 bytes of payload give
    // length 7 and take 8 bytes. A nonzero len_delta makes the header lie about the length while
    // the stored bytes stay the same.
    msg &attr(u16 type, std::vector<u8> payload, int len_delta = 0)
    {
        u16 len = u16(4 + payload.size() + len_delta);
        size_t at = b.size();
        b.resize(at + 4);
        ::memcpy(&b[at], &len, 2);
        ::memcpy(&b[at + 2], &type, 2);
        b.insert(b.end(), payload.begin(), payload.end());
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    template <typename T> msg &num(u16 type, T v)
    {
        std::vector<u8> p(sizeof(T));
        ::memcpy(p.data(), &v, sizeof(T));
        return attr(type, p);
    }
    // No terminating NUL is added; a test that wants one passes it in the payload through text().
    msg &str(u16 type, const std::string &s) { return attr(type, std::vector<u8>(s.begin(), s.end())); }
    // The nested flag is not added here, so the caller puts it into type, which lets a test leave
    // it out on purpose.
    msg &nest(u16 type, const msg &inner) { return attr(type, inner.b); }
    // Neither header nor padding is added. This is how a test places trailing bytes or a malformed
    // header.
    msg &raw(std::vector<u8> bytes)
    {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
};

// Takes int so that numbers and character literals can be mixed in one list; each is cut to its
// low 8 bits.
std::vector<u8> bytes(std::initializer_list<int> l)
{
    std::vector<u8> v;
    for (int x : l)
        v.push_back(u8(x));
    return v;
}
// The bytes of v as they lie in memory, so in host order.
template <typename T> std::vector<u8> le(T v)
{
    std::vector<u8> p(sizeof(T));
    ::memcpy(p.data(), &v, sizeof(T));
    return p;
}
// The length is explicit because some payloads include the terminator and others have a NUL
// inside: text("abc", 4) carries the NUL, text("abc", 3) does not.
std::vector<u8> text(const char *s, size_t n) { return std::vector<u8>(s, s + n); }
// A bit field's payload: value, then selector, in host order.
std::vector<u8> bf(u32 value, u32 selector)
{
    auto v = le(value), s = le(selector);
    v.insert(v.end(), s.begin(), s.end());
    return v;
}
// Whether the kernel log holds this console line since the last clear.
bool logged(const std::string &line) { return test_log::text().find(line) != std::string::npos; }

// The message in a heap block of exactly its size.
struct exact {
    u8 *p;
    int len;
    // An empty message still gets a block of one byte, so head() points at real memory while len
    // stays 0.
    explicit exact(const msg &m) : p(new u8[m.b.size() ? m.b.size() : 1]), len(int(m.b.size()))
    {
        if (len)
            ::memcpy(p, m.b.data(), m.b.size());
    }
    // The block belongs to this object, so pointers from head() and at(), and any table filled
    // from them, must not be used after it is gone.
    ~exact() { delete[] p; }
    const nlattr *head() const { return reinterpret_cast<const nlattr *>(p); }
    // The offset is in bytes from the start of the message. at(4) is the first attribute nested
    // inside the first one, just past the outer header.
    const nlattr *at(int off) const { return reinterpret_cast<const nlattr *>(p + off); }
};

// Refuses a single value with -EBUSY, which no other case in the table expects, so the test can
// tell that the function's own error and message come back unchanged.
int validate_fn(const nlattr *nla, netlink_extack *extack)
{
    if (nla_get_u8(nla) == 0xff) {
        nl_set_err_msg(extack, "0xff is taken");
        return -EBUSY;
    }
    return 0;
}

// The full-range policies below take the addresses of these records, so they must live as long as
// the table.
constexpr nla_range_unsigned u16_range = {100, 200};
constexpr nla_range_signed s32_range = {-3, 3};

// The inner policy of the nested kinds.
constexpr nla_policy inner_pol[] = {
    {},
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_FLAG),
};

// One entry per kind or check under test.
enum : u16 {
    // The values index pol[], whose entries are positional: a new kind needs its name and its
    // entry at the same place, and T_MAX must stay the last one. Counting starts at 1 because
    // entry 0 is the empty one. Some expected log lines contain the numbers, such as 3 for T_U32.
    T_U8 = 1, T_U16, T_U32, T_U64, T_STR4, T_FLAG, T_MSECS, T_NEST, T_NEST_POL, T_ARRAY, T_NUL4, T_NUL, T_BIN4,
    T_S8_RANGE, T_S16, T_S32_MIN, T_S64_MAX, T_BF32, T_REJECT_MSG, T_REJECT, T_BE16_RANGE, T_BE32_MAX, T_SINT,
    T_UINT, T_UNSPEC2, T_U32_RANGE, T_U8_MASK, T_U64_MASK, T_BIN_WARN, T_BIN_RANGE, T_FN, T_U16_PTR, T_S32_PTR,
    T_U32_MIN, T_STR, T_BF32_NONE, T_MAX = T_BF32_NONE
};

constexpr nla_policy pol[T_MAX + 1] = {
    {},
    NLA_POLICY(NLA_U8),
    NLA_POLICY(NLA_U16),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U64),
    NLA_POLICY(NLA_STRING, 4),
    NLA_POLICY(NLA_FLAG),
    NLA_POLICY(NLA_MSECS),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY_NESTED(inner_pol, 2),
    NLA_POLICY_NESTED_ARRAY(inner_pol, 2),
    NLA_POLICY(NLA_NUL_STRING, 4),
    NLA_POLICY(NLA_NUL_STRING),
    NLA_POLICY(NLA_BINARY, 4),
    NLA_POLICY_RANGE(NLA_S8, -5, 5),
    NLA_POLICY(NLA_S16),
    NLA_POLICY_MIN(NLA_S32, -10),
    NLA_POLICY_MAX(NLA_S64, 100),
    NLA_POLICY_BITFIELD32(0x0f),
    NLA_POLICY_REJECT("no thanks"),
    NLA_POLICY_REJECT(),
    NLA_POLICY_RANGE(NLA_BE16, 10, 20),
    NLA_POLICY_MAX(NLA_BE32, 1000),
    NLA_POLICY(NLA_SINT),
    NLA_POLICY(NLA_UINT),
    NLA_POLICY(NLA_UNSPEC, 2),
    NLA_POLICY_RANGE(NLA_U32, 1, 100),
    NLA_POLICY_MASK(NLA_U8, 0x0f),
    NLA_POLICY_MASK(NLA_U64, 0xffffffff),
    NLA_POLICY_RANGE(NLA_BINARY, 0, 4, NLA_VALIDATE_RANGE_WARN_TOO_LONG),
    NLA_POLICY_RANGE(NLA_BINARY, 2, 6),
    NLA_POLICY_VALIDATE_FN(NLA_U8, validate_fn),
    NLA_POLICY_FULL_RANGE(NLA_U16, &u16_range),
    NLA_POLICY_FULL_RANGE_SIGNED(NLA_S32, &s32_range),
    NLA_POLICY_MIN(NLA_U32, 10),
    NLA_POLICY(NLA_STRING),
    NLA_POLICY_BITFIELD32(0),
};

// Compared by text and not by address, so they must match the reported wording exactly.
const char *const failed = "Attribute failed policy validation";
const char *const bad_len = "invalid attribute length";
const char *const out_of_range = "integer out of range";
constexpr unsigned LIB = NL_VALIDATE_LIBERAL, STRICT = NL_VALIDATE_STRICT;
constexpr u16 NESTED = NLA_F_NESTED;

// Which policy pointer the acknowledgement names: none, the attribute's entry, or the nested
// policy.
enum who { NONE, ENTRY, INNER };

struct kind_case {
    const char *what;
    u16 type;  // with flags
    std::vector<u8> payload;
    unsigned validate;
    int err;
    // Null when no message may be set; EXPECT_STREQ takes two null pointers as equal.
    const char *msg;
    bool bad;   // the attribute is the bad attribute
    // INNER also decides the expected bad attribute: the test then looks for the array element and
    // ignores the field above.
    who policy;
};

// Each row becomes a message with one outer attribute. Many rows differ from a neighbour in one
// respect only, so that a failure points at one check: two bytes for a u32 give -ERANGE liberally
// but -EINVAL strictly, and six bytes pass liberally with just a warning.
std::vector<kind_case> kind_cases()
{
    // Some rows need working out. The be16 bytes 0f 00 are 3840 in network order, outside 10 to
    // 20, while 00 0f is 15. The be32 bytes 03 e8 are 1000, exactly the maximum. A bit field with
    // value 2 and selector 1 fails because the value sets a bit that the selector does not choose.
    // A string of len 4 may have a fifth byte if that byte is the NUL.
    return {
        {"u8", T_U8, {7}, STRICT, 0, nullptr, false, NONE},
        {"u32 of 2 bytes, liberal", T_U32, {1, 2}, LIB, -ERANGE, failed, true, ENTRY},
        {"u32 of 2 bytes, strict", T_U32, {1, 2}, STRICT, -EINVAL, bad_len, true, ENTRY},
        {"u32 of 6 bytes, liberal: only warned", T_U32, {1, 2, 3, 4, 5, 6}, LIB, 0, nullptr, false, NONE},
        {"u16", T_U16, le<u16>(9), STRICT, 0, nullptr, false, NONE},
        {"u64 short", T_U64, le<u32>(1), LIB, -ERANGE, failed, true, ENTRY},
        {"string of len 4: four and a NUL", T_STR4, text("abcd", 5), STRICT, 0, nullptr, false, NONE},
        {"string of len 4: four", T_STR4, text("abcd", 4), STRICT, 0, nullptr, false, NONE},
        {"string of len 4: five without NUL", T_STR4, text("abcde", 5), STRICT, -ERANGE, failed, true, ENTRY},
        {"string empty", T_STR4, {}, LIB, -ERANGE, failed, true, ENTRY},
        {"string without len", T_STR, text("x", 1), STRICT, 0, nullptr, false, NONE},
        {"string without len, empty", T_STR, {}, LIB, -ERANGE, failed, true, ENTRY},
        {"flag", T_FLAG, {}, STRICT, 0, nullptr, false, NONE},
        {"flag with payload", T_FLAG, {0}, LIB, -ERANGE, failed, true, ENTRY},
        {"msecs", T_MSECS, le<u64>(5), STRICT, 0, nullptr, false, NONE},
        {"msecs short", T_MSECS, le<u32>(5), LIB, -ERANGE, failed, true, ENTRY},
        {"nested empty", u16(T_NEST | NESTED), {}, STRICT, 0, nullptr, false, NONE},
        {"nested of 2 bytes", u16(T_NEST | NESTED), {0, 0}, STRICT, -ERANGE, failed, true, ENTRY},
        {"nested without the flag, liberal", T_NEST, {}, LIB, 0, nullptr, false, NONE},
        {"nested without the flag, strict", T_NEST, {}, STRICT, -EINVAL, "NLA_F_NESTED is missing", true, ENTRY},
        {"u8 with the nested flag, strict", u16(T_U8 | NESTED), {1}, STRICT, -EINVAL, "NLA_F_NESTED not expected",
         true, ENTRY},
        {"unspecified with the nested flag passes that check", u16(T_UNSPEC2 | NESTED), {1, 2}, LIB | NL_VALIDATE_NESTED,
         0, nullptr, false, NONE},
        {"array element empty", u16(T_ARRAY | NESTED), msg().attr(1, {}).b, STRICT, 0, nullptr, false, NONE},
        {"array element of 2 bytes", u16(T_ARRAY | NESTED), msg().attr(1, {0, 0}).b, LIB, -ERANGE,
         "Array element too short", false, INNER},
        {"array element holding a u32", u16(T_ARRAY | NESTED), msg().nest(1, msg().num<u32>(1, 5)).b, STRICT, 0,
         nullptr, false, NONE},
        {"array of 2 bytes", u16(T_ARRAY | NESTED), {0, 0}, LIB, -ERANGE, failed, true, ENTRY},
        {"NUL string of len 4: three and a NUL", T_NUL4, text("abc", 4), STRICT, 0, nullptr, false, NONE},
        {"NUL string of len 4: four and a NUL", T_NUL4, text("abcd", 5), STRICT, 0, nullptr, false, NONE},
        {"NUL string of len 4: no NUL", T_NUL4, text("abcd", 4), STRICT, -EINVAL, failed, true, ENTRY},
        {"NUL string of len 4: NUL after the limit", T_NUL4, text("abcde", 6), STRICT, -EINVAL, failed, true, ENTRY},
        {"NUL string empty", T_NUL4, {}, STRICT, -EINVAL, failed, true, ENTRY},
        {"NUL string without len, NUL inside", T_NUL, text("ab\0cd", 5), STRICT, 0, nullptr, false, NONE},
        {"binary of len 4", T_BIN4, {1, 2, 3, 4}, STRICT, 0, nullptr, false, NONE},
        {"binary of 5 for len 4", T_BIN4, {1, 2, 3, 4, 5}, STRICT, -ERANGE, failed, true, ENTRY},
        {"s8 at the range's ends", T_S8_RANGE, {u8(-5)}, STRICT, 0, nullptr, false, NONE},
        {"s8 below the range", T_S8_RANGE, {u8(-6)}, STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"s8 above the range", T_S8_RANGE, {6}, STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"s16", T_S16, le<s16>(-300), STRICT, 0, nullptr, false, NONE},
        {"s32 below its minimum", T_S32_MIN, le<s32>(-11), STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"s32 at its minimum", T_S32_MIN, le<s32>(-10), STRICT, 0, nullptr, false, NONE},
        {"s64 above its maximum", T_S64_MAX, le<s64>(101), STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"bit field", T_BF32, bf(0x5, 0x7), STRICT, 0, nullptr, false, NONE},
        {"bit field selector outside the valid mask", T_BF32, bf(0, 0x10), STRICT, -EINVAL, failed, true, ENTRY},
        {"bit field value outside the selector", T_BF32, bf(2, 1), STRICT, -EINVAL, failed, true, ENTRY},
        {"bit field value outside the valid mask", T_BF32, bf(0x11, 0x11), STRICT, -EINVAL, failed, true, ENTRY},
        {"bit field of 4 bytes", T_BF32, le<u32>(1), LIB, -ERANGE, failed, true, ENTRY},
        {"bit field with no valid bits", T_BF32_NONE, bf(0, 0), STRICT, -EINVAL, failed, true, ENTRY},
        {"reject with a message", T_REJECT_MSG, {}, LIB, -EINVAL, "no thanks", true, NONE},
        {"reject without a message", T_REJECT, {}, LIB, -EINVAL, failed, true, ENTRY},
        {"be16 in range", T_BE16_RANGE, {0x00, 0x0f}, STRICT, 0, nullptr, false, NONE},
        {"be16 read in network order", T_BE16_RANGE, {0x0f, 0x00}, STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"be32 at its maximum", T_BE32_MAX, {0, 0, 0x03, 0xe8}, STRICT, 0, nullptr, false, NONE},
        {"be32 above its maximum", T_BE32_MAX, {0, 0, 0x03, 0xe9}, STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"sint of 4", T_SINT, le<s32>(-1), STRICT, 0, nullptr, false, NONE},
        {"sint of 8", T_SINT, le<s64>(-1), STRICT, 0, nullptr, false, NONE},
        {"sint of 3", T_SINT, {1, 2, 3}, LIB, -EINVAL, bad_len, true, ENTRY},
        {"uint of 5", T_UINT, {1, 2, 3, 4, 5}, LIB, -EINVAL, bad_len, true, ENTRY},
        {"unspecified below its len", T_UNSPEC2, {1}, LIB, -ERANGE, failed, true, ENTRY},
        {"unspecified, refused strictly", T_UNSPEC2, {1, 2}, STRICT, -EINVAL, "Unsupported attribute", true, NONE},
        {"u32 range: 0", T_U32_RANGE, le<u32>(0), STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"u32 range: 100", T_U32_RANGE, le<u32>(100), STRICT, 0, nullptr, false, NONE},
        {"u32 range: 101", T_U32_RANGE, le<u32>(101), STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"u8 mask: inside", T_U8_MASK, {0x0f}, STRICT, 0, nullptr, false, NONE},
        {"u8 mask: reserved bit", T_U8_MASK, {0x10}, STRICT, -EINVAL, "reserved bit set", true, NONE},
        {"u64 mask: a bit above 32", T_U64_MASK, le<u64>(1ull << 32), STRICT, -EINVAL, "reserved bit set", true, NONE},
        {"binary too long, only warned", T_BIN_WARN, {1, 2, 3, 4, 5}, LIB, 0, nullptr, false, NONE},
        {"binary too long, strict", T_BIN_WARN, {1, 2, 3, 4, 5}, STRICT, -EINVAL, bad_len, true, ENTRY},
        {"binary size below its range", T_BIN_RANGE, {1}, STRICT, -ERANGE, "binary attribute size out of range", true,
         ENTRY},
        {"binary size above its range", T_BIN_RANGE, {1, 2, 3, 4, 5, 6, 7}, STRICT, -ERANGE,
         "binary attribute size out of range", true, ENTRY},
        {"binary size in its range", T_BIN_RANGE, {1, 2}, STRICT, 0, nullptr, false, NONE},
        {"function accepts", T_FN, {1}, STRICT, 0, nullptr, false, NONE},
        {"function refuses", T_FN, {0xff}, STRICT, -EBUSY, "0xff is taken", false, NONE},
        {"u16 range record: below", T_U16_PTR, le<u16>(99), STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"u16 range record: inside", T_U16_PTR, le<u16>(150), STRICT, 0, nullptr, false, NONE},
        {"s32 range record: below", T_S32_PTR, le<s32>(-4), STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"u32 minimum: below", T_U32_MIN, le<u32>(9), STRICT, -ERANGE, out_of_range, true, ENTRY},
        {"u32 minimum: all ones", T_U32_MIN, le<u32>(0xffffffff), STRICT, 0, nullptr, false, NONE},
        {"type 0, liberal: skipped", 0, {1}, LIB, 0, nullptr, false, NONE},
        {"type 0, strict", 0, {1}, STRICT, -EINVAL, "Unknown attribute type", true, NONE},
        {"type above the maximum, liberal", T_MAX + 1, {1}, LIB, 0, nullptr, false, NONE},
        {"type above the maximum, strict", T_MAX + 1, {1}, STRICT, -EINVAL, "Unknown attribute type", true, NONE},
    };
}

struct nlattr_fixture : testing::Test {
    void SetUp() override
    {
        // A new rate-limit window for the console lines of every test.
        jiffies = jiffies + 6 * HZ;
        // The log keeps growing otherwise, and a line from an earlier test could satisfy logged().
        test_log::clear();
    }
};

using nlattr_parse = nlattr_fixture;

} // namespace

TEST_F(nlattr_parse, each_kind_and_check_gives_its_error_message_attribute_and_policy)
{
    for (auto &c : kind_cases()) {
        SCOPED_TRACE(c.what);
        exact m(msg().attr(c.type, c.payload));
        // Left uninitialised on purpose: the loop at the end then shows that the parser sets every
        // slot, also when it refuses the message.
        nlattr *tb[T_MAX + 1];
        netlink_extack ext = {};
        int err = __nla_parse(tb, T_MAX, m.head(), m.len, pol, c.validate, &ext);
        EXPECT_EQ(err, c.err);
        EXPECT_STREQ(ext.msg, c.msg);
        // The flags share the 16-bit field with the type, and both pol[] and tb[] are indexed by
        // the bare type.
        int type = c.type & NLA_TYPE_MASK;
        if (c.policy == INNER) {
            // The element of the array is the first attribute inside the outer one.
            EXPECT_EQ(ext.bad_attr, m.at(4));
            EXPECT_EQ(ext.policy, inner_pol);
        } else {
            EXPECT_EQ(ext.bad_attr, c.bad ? m.head() : nullptr);
            // The address is compared, not the contents, so an equal entry elsewhere in the table
            // would not do.
            EXPECT_EQ(ext.policy, c.policy == ENTRY ? &pol[type] : nullptr);
        }
        // Success alone does not mean stored. In liberal mode type 0 and types above T_MAX are
        // passed over with result 0, and the whole table must then be null.
        bool stored = !err && type >= 1 && type <= T_MAX;
        for (int t = 0; t <= T_MAX; t++)
            EXPECT_EQ(tb[t], stored && t == type ? m.head() : nullptr) << "tb[" << t << "]";
    }
}

TEST_F(nlattr_parse, length_warnings_name_the_command_and_the_type_or_kind)
{
    exact a(msg().attr(T_U32, {1, 2}));
    EXPECT_EQ(__nla_validate(a.head(), a.len, T_MAX, pol, LIB, nullptr), -ERANGE);
    // The line is logged although the attribute is also refused. Type 3 is T_U32.
    EXPECT_TRUE(logged(KERN_WARNING "netlink: 'swapper': attribute type 3 has an invalid length.\n"));

    // Cleared so that the next check can only match a line from the second call.
    test_log::clear();
    exact b(msg().attr(T_BIN_WARN, {1, 2, 3, 4, 5}));
    EXPECT_EQ(__nla_validate(b.head(), b.len, T_MAX, pol, LIB, nullptr), 0);
    // T_BIN_WARN is attribute 29, so the 11 in this line cannot be the attribute type.
    EXPECT_TRUE(logged(KERN_WARNING "netlink: 'swapper': attribute type 11 has an invalid length.\n"))
        << "the too-long binary names the policy kind";
}

TEST_F(nlattr_parse, a_nested_refusal_reports_the_inner_attribute_unchanged)
{
    // The inner attribute has two bytes where inner_pol[1] wants a u32. Its header lies at offset
    // 4, directly after the outer one.
    exact m(msg().nest(T_NEST_POL | NESTED, msg().attr(1, {1, 2})));
    netlink_extack ext = {};
    EXPECT_EQ(__nla_validate(m.head(), m.len, T_MAX, pol, STRICT, &ext), -EINVAL);
    EXPECT_STREQ(ext.msg, bad_len);
    EXPECT_EQ(ext.bad_attr, m.at(4));
    // The outer level must not replace this with its own entry, &pol[T_NEST_POL], or the sender
    // would be pointed at the wrong attribute.
    EXPECT_EQ(ext.policy, &inner_pol[1]);

    // The nested stream is checked with the outer flags: liberal lets the unknown type pass.
    exact u(msg().nest(T_NEST_POL | NESTED, msg().num<u32>(7, 1)));
    EXPECT_EQ(__nla_validate(u.head(), u.len, T_MAX, pol, LIB, nullptr), 0);
    // Type 7 is above the maximum of 2 given for inner_pol, which strict checking refuses at the
    // inner level too.
    EXPECT_EQ(__nla_validate(u.head(), u.len, T_MAX, pol, STRICT, nullptr), -EINVAL);
}

TEST_F(nlattr_parse, reject_without_an_acknowledgement_record)
{
    // The policy carries its own message, but with a null record there is nowhere to store it; the
    // error code must still come back.
    exact m(msg().attr(T_REJECT_MSG, {}));
    EXPECT_EQ(__nla_validate(m.head(), m.len, T_MAX, pol, LIB, nullptr), -EINVAL);
}

TEST_F(nlattr_parse, two_trailing_bytes_warn_liberally_and_fail_strictly)
{
    for (unsigned v : {LIB, STRICT}) {
        SCOPED_TRACE(v);
        test_log::clear();
        // The u8 attribute takes 5 bytes and is padded to 8, so the two raw bytes start at offset
        // 8 and are too few for a 4-byte header.
        exact m(msg().num<u8>(T_U8, 1).raw({0xaa, 0xbb}));
        netlink_extack ext = {};
        nlattr *tb[T_MAX + 1];
        // Both modes report the same message and log line; only the return value differs. A caller
        // in liberal mode can therefore see a message together with success.
        EXPECT_EQ(__nla_parse(tb, T_MAX, m.head(), m.len, pol, v, &ext), v == LIB ? 0 : -EINVAL);
        EXPECT_STREQ(ext.msg, "bytes leftover after parsing attributes");
        EXPECT_EQ(ext.bad_attr, nullptr);
        // The leftover is found after the walk, so attributes before it are already in the table
        // even when the call fails.
        EXPECT_EQ(tb[T_U8], m.head());
        EXPECT_TRUE(logged(KERN_WARNING "netlink: 2 bytes leftover after parsing attributes in process `swapper'.\n"));
    }
}

TEST_F(nlattr_parse, a_header_that_does_not_fit_is_left_over)
{
    // A second header claiming 12 bytes where 8 remain; then one shorter than a header.
    exact m(msg().num<u8>(T_U8, 1).raw({12, 0, T_U8, 0, 1, 0, 0, 0}));
    // The first attribute takes 8 of the 16 bytes. The second claims 12 of the remaining 8, so the
    // walk must stop at its header instead of following the length.
    EXPECT_EQ(__nla_validate(m.head(), m.len, T_MAX, pol, STRICT, nullptr), -EINVAL);
    exact n(msg().num<u8>(T_U8, 1).raw({3, 0, T_U8, 0}));
    // A length of 3 cannot even cover the header. Taken at its word it would not move the walk on
    // properly, so these 4 bytes count as leftover, which liberal mode accepts.
    EXPECT_EQ(__nla_validate(n.head(), n.len, T_MAX, pol, LIB, nullptr), 0);
    EXPECT_TRUE(logged("netlink: 4 bytes leftover"));
}

TEST_F(nlattr_parse, the_last_attribute_of_a_type_wins_and_the_table_is_cleared)
{
    // Each of the three attributes takes 8 bytes with padding, so they start at 0, 8 and 16.
    exact m(msg().num<u8>(T_U8, 1).num<u16>(T_U16, 2).num<u8>(T_U8, 3));
    nlattr *tb[T_MAX + 1];
    // Filled with a non-null pattern so that a slot the parser fails to clear shows up below.
    for (auto &p : tb)
        p = reinterpret_cast<nlattr *>(0x1234);
    ASSERT_EQ(__nla_parse(tb, T_MAX, m.head(), m.len, pol, STRICT, nullptr), 0);
    EXPECT_EQ(tb[T_U8], m.at(16));
    EXPECT_EQ(nla_get_u8(tb[T_U8]), 3);
    EXPECT_EQ(tb[T_U16], m.at(8));
    EXPECT_EQ(tb[0], nullptr);
    EXPECT_EQ(tb[T_U32], nullptr);

    // Without a policy nothing is checked, but the table is filled.
    exact n(msg().attr(T_U32, {1}));
    // One byte for a u32 would fail any policy here, yet it passes even in strict mode because
    // there is no policy to hold it against.
    ASSERT_EQ(__nla_parse(tb, T_MAX, n.head(), n.len, nullptr, STRICT, nullptr), 0);
    EXPECT_EQ(tb[T_U32], n.head());
}

TEST_F(nlattr_parse, strict_from_checks_the_later_types_strictly)
{
    // Entry 0 describes no attribute; it holds the first type, 3, from which checking is strict
    // whatever the caller asks for.
    static constexpr nla_policy p[] = {NLA_POLICY_STRICT_FROM(3), NLA_POLICY(NLA_U32), NLA_POLICY(NLA_U32),
                                       NLA_POLICY(NLA_U32)};
    exact below(msg().attr(2, {1, 2}));
    // Type 2 is below the boundary, so the short u32 gives the liberal error. The same payload as
    // type 3 gives the strict error and message, although both calls pass LIB.
    EXPECT_EQ(__nla_validate(below.head(), below.len, 3, p, LIB, nullptr), -ERANGE);
    exact from(msg().attr(3, {1, 2}));
    netlink_extack ext = {};
    EXPECT_EQ(__nla_validate(from.head(), from.len, 3, p, LIB, &ext), -EINVAL);
    EXPECT_STREQ(ext.msg, bad_len);
}

TEST_F(nlattr_parse, recursion_is_refused_at_depth_ten)
{
    // Entry 1 names this very table as its nested policy, so the policy itself sets no limit on
    // depth and only the validator's own limit can stop the descent.
    static constexpr nla_policy rec[] = {{}, NLA_POLICY_NESTED(rec, 2), NLA_POLICY(NLA_U32)};
    // levels nested attributes around a u32: the u32's stream is parsed at depth `levels`.
    auto chain = [](int levels) {
        // Built from the inside out: it starts with the u32, and each pass wraps the whole message
        // so far in one more nested attribute.
        msg m = msg().num<u32>(2, 1);
        for (int i = 0; i < levels; i++)
            m = msg().nest(1 | NESTED, m);
        return m;
    };
    exact nine(chain(9));
    // The outermost stream is at depth 0, so nine wrappers put the u32 at depth 9, the last one
    // allowed.
    EXPECT_EQ(__nla_validate(nine.head(), nine.len, 2, rec, STRICT, nullptr), 0);
    exact ten(chain(10));
    netlink_extack ext = {};
    EXPECT_EQ(__nla_validate(ten.head(), ten.len, 2, rec, STRICT, &ext), -EINVAL);
    EXPECT_STREQ(ext.msg, "allowed policy recursion depth exceeded");
    // The refusal concerns the nesting as a whole, so no attribute is named.
    EXPECT_EQ(ext.bad_attr, nullptr);
    // An empty nested attribute is not descended into, so ten levels of them pass.
    msg empty = msg().attr(1 | NESTED, {});
    // One empty attribute and nine wrappers make ten levels, but the deepest stream that is parsed
    // is at depth 9.
    for (int i = 0; i < 9; i++)
        empty = msg().nest(1 | NESTED, empty);
    exact e(empty);
    EXPECT_EQ(__nla_validate(e.head(), e.len, 2, rec, STRICT, nullptr), 0);
}

TEST(nlattr_parse_death, a_policy_kind_above_21_is_a_fatal_bug)
{
    static constexpr nla_policy p[] = {{}, NLA_POLICY(22)};
    exact m(msg().num<u8>(1, 0));
    // The statement runs in a child process, so the fatal bug ends only that child; the pattern is
    // matched against its error output.
    EXPECT_DEATH(__nla_validate(m.head(), m.len, 1, p, LIB, nullptr), "kernel BUG at lib/nlattr.cpp");
}

TEST(nlattr_policy, message_space_of_n_entries)
{
    static constexpr nla_policy p[] = {
        NLA_POLICY(NLA_U32),        // exact 4: 8
        NLA_POLICY(NLA_STRING, 10), // len 10: 16
        NLA_POLICY(NLA_U8),         // exact 1: 8
        NLA_POLICY(NLA_FLAG),       // nothing
        NLA_POLICY(NLA_U64),        // 12
        NLA_POLICY(NLA_STRING),     // minimum 1: 8
        NLA_POLICY(NLA_BINARY),     // nothing
        NLA_POLICY(NLA_MSECS),      // minimum 8: 12
        NLA_POLICY(NLA_SINT),       // minimum 4: 8
        NLA_POLICY(NLA_BITFIELD32), // 8 bytes: 12
        NLA_POLICY(NLA_NUL_STRING), // nothing
        NLA_POLICY_NESTED(inner_pol, 2), // len is the maximum type: 8
    };
    // Each figure is the 4-byte header plus the payload length, rounded up to 4: a string of 10
    // needs 14 and takes 16, a u64 takes 12. Kinds without a known length add nothing, not even a
    // header.
    const int want[] = {8, 16, 8, 0, 12, 8, 0, 12, 8, 12, 0, 8};
    int total = 0;
    // Every prefix is checked, from no entries to all of them, so the first failing n shows which
    // entry is counted wrongly. The total is advanced only after the check, because n entries end
    // before p[n].
    for (int n = 0; n <= int(std::size(p)); n++) {
        EXPECT_EQ(nla_policy_len(p, n), total) << n;
        if (n < int(std::size(p)))
            total += want[n];
    }
}

TEST(nlattr_policy, effective_unsigned_ranges)
{
    static constexpr nla_range_unsigned r = {7, 9};
    struct {
        nla_policy p;
        u64 min, max;
    } cases[] = {
        {NLA_POLICY(NLA_U8), 0, 255},
        {NLA_POLICY(NLA_U16), 0, 65535},
        {NLA_POLICY(NLA_BE16), 0, 65535},
        {NLA_POLICY(NLA_BINARY), 0, 65535},
        {NLA_POLICY(NLA_U32), 0, 0xffffffff},
        {NLA_POLICY(NLA_BE32), 0, 0xffffffff},
        {NLA_POLICY(NLA_U64), 0, ~0ull},
        {NLA_POLICY(NLA_MSECS), 0, ~0ull},
        {NLA_POLICY(NLA_UINT), 0, ~0ull},
        {NLA_POLICY_RANGE(NLA_U16, 5, 10), 5, 10},
        {NLA_POLICY_RANGE(NLA_BINARY, 1, 3, NLA_VALIDATE_RANGE_WARN_TOO_LONG), 1, 3},
        {NLA_POLICY_MIN(NLA_U32, 3), 3, 0xffffffff},
        {NLA_POLICY_MAX(NLA_U8, 7), 0, 7},
        {NLA_POLICY_FULL_RANGE(NLA_U64, &r), 7, 9},
        {NLA_POLICY_MASK(NLA_U16, 0xff00), 0, 65535},
    };
    warn_capture w;
    for (auto &c : cases) {
        // No case expects 1 for both bounds, so a call that leaves the record alone is noticed.
        nla_range_unsigned got = {1, 1};
        nla_get_range_unsigned(&c.p, &got);
        EXPECT_EQ(got.min, c.min) << int(c.p.type) << "/" << int(c.p.check_kind);
        EXPECT_EQ(got.max, c.max) << int(c.p.type) << "/" << int(c.p.check_kind);
    }
    // None of the kinds above may warn. The mask policy belongs here as well: it restricts bits,
    // not the range, and so reports the full 0 to 65535.
    EXPECT_EQ(w.traps, 0);

    // A negative bound in an unsigned entry warns once; a kind outside the list warns each time.
    nla_range_unsigned got;
    nla_policy neg = NLA_POLICY_RANGE(NLA_U16, -1, 10);
    nla_get_range_unsigned(&neg, &got);
    nla_get_range_unsigned(&neg, &got);
    // Two calls, one trap: this warning fires once.
    EXPECT_EQ(w.traps, 1);
    nla_policy s8 = NLA_POLICY(NLA_S8);
    nla_get_range_unsigned(&s8, &got);
    nla_get_range_unsigned(&s8, &got);
    // The count goes on from 1, and both calls with the signed kind add to it.
    EXPECT_EQ(w.traps, 3);
    // A kind that has no unsigned range yields the empty bounds 0 and 0, not whatever was in the
    // record.
    EXPECT_EQ(got.min, 0u);
    EXPECT_EQ(got.max, 0u);
}

TEST(nlattr_policy, effective_signed_ranges)
{
    static constexpr nla_range_signed r = {-7, 9};
    struct {
        nla_policy p;
        s64 min, max;
    } cases[] = {
        {NLA_POLICY(NLA_S8), -128, 127},
        {NLA_POLICY(NLA_S16), -32768, 32767},
        {NLA_POLICY(NLA_S32), -2147483648ll, 2147483647},
        {NLA_POLICY(NLA_S64), INT64_MIN, INT64_MAX},
        {NLA_POLICY(NLA_SINT), INT64_MIN, INT64_MAX},
        {NLA_POLICY_RANGE(NLA_S16, -5, 10), -5, 10},
        {NLA_POLICY_MIN(NLA_S32, -3), -3, 2147483647},
        {NLA_POLICY_MAX(NLA_S8, -7), -128, -7},
        {NLA_POLICY_FULL_RANGE_SIGNED(NLA_S64, &r), -7, 9},
        // The warn-too-long check belongs to the unsigned binary kind: no bounds here.
        {NLA_POLICY_RANGE(NLA_S8, 1, 2, NLA_VALIDATE_RANGE_WARN_TOO_LONG), -128, 127},
    };
    warn_capture w;
    for (auto &c : cases) {
        nla_range_signed got = {1, 1};
        nla_get_range_signed(&c.p, &got);
        EXPECT_EQ(got.min, c.min) << int(c.p.type) << "/" << int(c.p.check_kind);
        EXPECT_EQ(got.max, c.max) << int(c.p.type) << "/" << int(c.p.check_kind);
    }
    EXPECT_EQ(w.traps, 0);
    nla_policy u8p = NLA_POLICY(NLA_U8);
    nla_range_signed got;
    nla_get_range_signed(&u8p, &got);
    // The capture counts from zero in this test, and the ordinary signed kinds above left it
    // there.
    EXPECT_EQ(w.traps, 1);
}

TEST(nlattr_read, strscpy_cuts_terminates_and_zero_fills)
{
    struct {
        std::vector<u8> payload;
        size_t size;
        vorel::ssize_t ret;
        // The whole buffer afterwards, not just the string, so that the zero fill behind a short
        // copy is checked too.
        std::vector<u8> dst;
    } cases[] = {
        {text("abc", 4), 4, 3, {'a', 'b', 'c', 0}},
        {text("abcd", 4), 4, -E2BIG, {'a', 'b', 'c', 0}},
        {text("abcd", 5), 4, -E2BIG, {'a', 'b', 'c', 0}},
        {text("ab", 2), 4, 2, {'a', 'b', 0, 0}},
        {{}, 2, 0, {0, 0}},
        {text("abc", 3), 1, -E2BIG, {0}},
    };
    for (auto &c : cases) {
        exact m(msg().attr(1, c.payload));
        // The buffer has exactly the size passed on, and its 0xee filling shows any byte that is
        // not written. For "ab" into 4 bytes the two bytes after the text must turn to 0.
        std::vector<u8> dst(c.size, 0xee);
        EXPECT_EQ(nla_strscpy(reinterpret_cast<char *>(dst.data()), m.head(), c.size), c.ret);
        EXPECT_EQ(dst, c.dst);
    }
    warn_capture w;
    exact m(msg().str(1, "abc"));
    char big[70000];
    // With no room even for the terminator nothing can be written, but this is an ordinary refusal
    // without a warning.
    EXPECT_EQ(nla_strscpy(big, m.head(), 0), -E2BIG);
    EXPECT_EQ(w.traps, 0);
    EXPECT_EQ(nla_strscpy(big, m.head(), sizeof(big)), -E2BIG);
    // Sizes above 65535 are refused although the text would fit easily. This call and the one
    // before it share a single warning.
    EXPECT_EQ(nla_strscpy(big, m.head(), 65536), -E2BIG);
    EXPECT_EQ(w.traps, 1) << "warned once";
    // The largest size accepted; the result is the length of the text without its terminator.
    EXPECT_EQ(nla_strscpy(big, m.head(), 65535), 3);
}

TEST(nlattr_read, memcpy_memcmp_strcmp_strdup_and_find)
{
    // With padding the three attributes take 8, 12 and 8 bytes and start at 0, 8 and 20. Types 1
    // and 3 in the search below are the repeated one and the absent one.
    exact m(msg().attr(1, {1, 2, 3}).attr(2 | NESTED, text("abc\0\0", 5)).num<u32>(1, 9));
    const nlattr *a = m.head();
    const nlattr *s = nla_find(m.head(), m.len, 2);
    ASSERT_EQ(s, m.at(8)) << "type bits only";
    EXPECT_EQ(nla_find(m.head(), m.len, 1), a) << "the first of its type";
    EXPECT_EQ(nla_find(m.head(), m.len, 3), nullptr);

    u8 out[5];
    ::memset(out, 0xee, sizeof(out));
    // The return value is the number of bytes copied from the payload, 3; the rest of the 5
    // requested is zeroed. With a smaller count, as below, bytes beyond the count stay untouched.
    EXPECT_EQ(nla_memcpy(out, a, 5), 3);
    EXPECT_EQ(std::vector<u8>(out, out + 5), bytes({1, 2, 3, 0, 0}));
    ::memset(out, 0xee, sizeof(out));
    EXPECT_EQ(nla_memcpy(out, a, 2), 2);
    EXPECT_EQ(std::vector<u8>(out, out + 5), bytes({1, 2, 0xee, 0xee, 0xee}));
    EXPECT_EQ(nla_get_u64(a), 0x030201ull) << "a short payload reads with zeroes above";

    const u8 same[] = {1, 2, 3}, more[] = {1, 2, 4};
    EXPECT_EQ(nla_memcmp(a, same, 3), 0);
    EXPECT_LT(nla_memcmp(a, more, 3), 0);
    // The attribute holds 3 bytes. Compared with 2 it is longer and gives 1, with 4 it is shorter
    // and gives -1, even though the common bytes are equal.
    EXPECT_EQ(nla_memcmp(a, same, 2), 1) << "the length difference first";
    EXPECT_EQ(nla_memcmp(a, same, 4), -1);

    EXPECT_EQ(nla_strcmp(s, "abc"), 0) << "every trailing NUL dropped";
    EXPECT_LT(nla_strcmp(s, "abd"), 0);
    EXPECT_GT(nla_strcmp(s, "ab"), 0);
    EXPECT_LT(nla_strcmp(s, "abcd"), 0);

    // From here on the calls allocate memory, so the test kernel is booted first.
    test_kernel::boot();
    char *d = nla_strdup(s, GFP_KERNEL);
    ASSERT_NE(d, nullptr);
    // The payload is abc and two NULs. Dropping one leaves four bytes, and the added terminator
    // makes the five that are compared.
    EXPECT_EQ(::memcmp(d, "abc\0", 5), 0) << "only the final NUL is left out, and the copy is terminated";
    kfree(d);
    // A payload without any NUL is copied whole and still gets a terminator.
    exact plain(msg().str(1, "xy"));
    d = nla_strdup(plain.head(), GFP_KERNEL);
    EXPECT_STREQ(d, "xy");
    kfree(d);
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(nla_strdup(plain.head(), GFP_KERNEL), nullptr);
    // The fault switches are global, so they are reset before any later test allocates.
    hosted_alloc_faults = {};
}

namespace {

// A socket buffer over a 32-byte area filled with 0xee, so that written padding shows.
struct skb_fixture : testing::Test {
    // Aligned to 4 because attribute headers are written and read here in place.
    alignas(4) u8 area[32];
    skbuff skb;
    void SetUp() override
    {
        ::memset(area, 0xee, sizeof(area));
        // Tail and data both start at the beginning of the area and end marks its limit, so the
        // tail room is the full 32 bytes.
        skb = {.len = 0, .data_len = 0, .tail = area, .end = area + sizeof(area), .head = area, .data = area};
    }
    // Everything up to the tail. A writer that stores bytes without moving the tail, or moves it
    // too far, gives a different result.
    std::vector<u8> written() const { return std::vector<u8>(area, static_cast<const u8 *>(skb.tail)); }
};

using nlattr_write = skb_fixture;

} // namespace

TEST_F(nlattr_write, put_writes_header_payload_and_zero_padding)
{
    ASSERT_EQ(nla_put(&skb, 5, 3, "abc"), 0);
    u32 v = 0x11223344;
    // The 64-bit variant also takes other payload sizes. The stream expected below has no extra
    // padding attribute between the two.
    ASSERT_EQ(nla_put_64bit(&skb, 6, 4, &v, 0), 0);
    // The expected bytes come from the builder in this file, which shares no code with the
    // writers.
    EXPECT_EQ(written(), msg().str(5, "abc").num<u32>(6, v).b);
    EXPECT_EQ(skb.len, 16u);

    // What was written parses back.
    nlattr *tb[7];
    ASSERT_EQ(__nla_parse(tb, 6, reinterpret_cast<nlattr *>(area), int(skb.len), nullptr, STRICT, nullptr), 0);
    EXPECT_EQ(nla_get_u32(tb[6]), v);
}

TEST_F(nlattr_write, each_writer_refuses_what_the_tail_room_cannot_take)
{
    static const u8 src[32] = {};
    // 20 bytes and the header take 24 of the 32. Every request that follows needs 12 after
    // padding, or 9 bytes without it, and so exceeds the remaining 8.
    ASSERT_EQ(nla_put(&skb, 1, 20, src), 0); // 24 bytes: 8 left
    // Kept to show that a refused call does not move the tail, not even by a header.
    u8 *tail = skb.tail;
    EXPECT_EQ(nla_put(&skb, 1, 5, "abcde"), -EMSGSIZE) << "12 bytes padded";
    EXPECT_EQ(nla_reserve(&skb, 1, 5), nullptr);
    EXPECT_EQ(nla_reserve_64bit(&skb, 1, 5, 0), nullptr);
    EXPECT_EQ(nla_reserve_nohdr(&skb, 9), nullptr);
    EXPECT_EQ(nla_put_nohdr(&skb, 9, src), -EMSGSIZE);
    EXPECT_EQ(nla_append(&skb, 9, src), -EMSGSIZE);
    EXPECT_EQ(skb.tail, tail) << "nothing written";

    // Exactly the room left.
    nlattr *r = nla_reserve(&skb, 2, 4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->attr_len, 8);
    EXPECT_EQ(r->attr_type, 2);
    EXPECT_EQ(skb.tail, area + 32);
    // An attribute without payload still needs 4 bytes for its header.
    EXPECT_EQ(nla_put(&skb, 1, 0, nullptr), -EMSGSIZE);

    // A buffer with paged data has no tail room at all.
    SetUp();
    // The area itself is empty again here, so only data_len can be the cause of the refusals.
    skb.data_len = 100;
    EXPECT_EQ(nla_put(&skb, 1, 1, "x"), -EMSGSIZE);
    EXPECT_EQ(nla_reserve(&skb, 1, 0), nullptr);
    EXPECT_EQ(nla_append(&skb, 1, "x"), -EMSGSIZE);
}

TEST_F(nlattr_write, payloads_without_header_and_unpadded_appends)
{
    void *p = nla_reserve_nohdr(&skb, 3);
    ASSERT_EQ(p, area);
    EXPECT_EQ(written(), bytes({0, 0, 0, 0})) << "the padded length, zero-filled";
    // Two bytes of text take four, and the two padding bytes must be 0 instead of the 0xee that
    // filled the area.
    ASSERT_EQ(nla_put_nohdr(&skb, 2, "xy"), 0);
    EXPECT_EQ(written(), bytes({0, 0, 0, 0, 'x', 'y', 0, 0}));
    ASSERT_EQ(nla_append(&skb, 3, "abc"), 0);
    EXPECT_EQ(written(), bytes({0, 0, 0, 0, 'x', 'y', 0, 0, 'a', 'b', 'c'})) << "unpadded";
    EXPECT_EQ(skb.len, 11u);
    // 21 bytes left: an append of 21 needs 24.
    static const u8 src[20] = {};
    // The room is tested against the padded length, although the tail would move by the plain one.
    // The refusal has to come before any copying, since src holds only 20 bytes.
    EXPECT_EQ(nla_append(&skb, 21, src), -EMSGSIZE);
    EXPECT_EQ(nla_append(&skb, 20, src), 0);
}

TEST_F(nlattr_write, reserve_leaves_the_payload_and_zeroes_only_the_padding)
{
    // The length is 4 + 5 = 9 and the space 12. The five payload bytes keep their 0xee, so filling
    // them is left to the caller, while the three bytes of padding are cleared.
    nlattr *r = __nla_reserve(&skb, 9, 5);
    EXPECT_EQ(r->attr_len, 9);
    EXPECT_EQ(written(), bytes({9, 0, 9, 0, 0xee, 0xee, 0xee, 0xee, 0xee, 0, 0, 0}));
}

TEST(nlattr_write_death, a_put_past_the_end_is_a_fatal_bug)
{
    // The put needs 12 bytes and the area has 8. __nla_put() does not return an error as nla_put()
    // does, so the caller has to check the room beforehand.
    alignas(4) u8 area[8];
    skbuff skb = {.len = 0, .data_len = 0, .tail = area, .end = area + 8, .head = area, .data = area};
    EXPECT_DEATH(__nla_put(&skb, 1, 5, "abcde"), "kernel BUG at net/core/skbuff.cpp");
}

TEST_F(nlattr_parse, random_streams_are_never_read_past_their_end)
{
    // Entries 1 and 2 lead into the full policy table, directly and through an array, and entry 3
    // leads back here, so random nesting can run into the depth limit as well as into each kind.
    static constexpr nla_policy nest_pol[] = {{}, NLA_POLICY_NESTED(pol, T_MAX), NLA_POLICY_NESTED_ARRAY(pol, T_MAX),
                                              NLA_POLICY_NESTED(nest_pol, 3)};
    // The seed is fixed, so the step number in a failure message is enough to find the stream
    // again.
    std::mt19937 rng(20240607);
    auto rnd = [&](unsigned n) { return unsigned(rng() % n); };
    // A stream of attributes of random types, flags and lengths (sometimes lying), with random
    // nesting and random trailing bytes.
    std::function<msg(int)> stream = [&](int depth) {
        msg m;
        unsigned n = rnd(5);
        for (unsigned i = 0; i < n; i++) {
            // The range goes up to T_MAX + 2, so type 0 and two types above the maximum turn up
            // too.
            u16 type = u16(rnd(T_MAX + 3)) | (rnd(4) == 0 ? NESTED : 0) | (rnd(8) == 0 ? NLA_F_NET_BYTEORDER : 0);
            // Nesting may go to 12 levels, past the ten at which the validator refuses; the bound
            // also guarantees that the recursion ends.
            if (depth < 12 && rnd(4) == 0) {
                m.nest(type, stream(depth + 1));
                continue;
            }
            std::vector<u8> p(rnd(13));
            for (auto &x : p)
                x = u8(rnd(4) ? rng() : 0);
            // About one header in six gets a length off by -4 to 4. An empty payload can thus
            // claim a length of 0, and a full one can reach into the next attribute or past the
            // end.
            m.attr(type, p, rnd(6) == 0 ? int(rnd(9)) - 4 : 0);
        }
        // Up to three bytes, always too few to form another header.
        if (rnd(4) == 0)
            m.raw(std::vector<u8>(rnd(4), u8(rng())));
        return m;
    };
    for (int step = 0; step < 3000; step++) {
        msg m = stream(0);
        // Sometimes cut the message anywhere.
        if (!m.b.empty() && rnd(3) == 0)
            m.b.resize(rnd(unsigned(m.b.size())));
        // Copied only after the cut, so the block ends exactly where the shortened message does.
        exact e(m);
        // Any combination of the five lowest validation flags, not just the two named sets used
        // above.
        unsigned v = rnd(0x20);
        nlattr *tb[T_MAX + 1];
        netlink_extack ext = {};
        // Odd steps parse against pol and fill the table; even steps only validate, against the
        // nesting policy with its maximum type of 3.
        int err = step % 2 ? __nla_parse(tb, T_MAX, e.head(), e.len, pol, v, &ext)
                           : __nla_validate(e.head(), e.len, 3, nest_pol, v, &ext);
        // -EBUSY can come from validate_fn(), which both policies reach through pol.
        ASSERT_TRUE(err == 0 || err == -EINVAL || err == -ERANGE || err == -EBUSY) << "step " << step << ": " << err;
        if (err == -EINVAL || err == -ERANGE)
            ASSERT_NE(ext.msg, nullptr) << "step " << step;
        if (ext.bad_attr) {
            // A reported attribute must lie inside the block with its whole header, since whoever
            // reads the report may look at its type and length.
            auto off = reinterpret_cast<const u8 *>(ext.bad_attr) - e.p;
            ASSERT_TRUE(off >= 0 && off + 4 <= e.len) << "step " << step;
        }
    }
}
