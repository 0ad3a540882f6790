// ISO/IEC 8859-1 (Latin-1): every byte is the unit of the same value.
#include <vorel/init.h>
#include <vorel/nls.h>

#include "nls_tables.h"

namespace vorel {

namespace {

using namespace nls_build;

// Both directions come from this one list: make_page inverts it for uni2char, and char2uni indexes
// it directly. The case tables are built apart, from the letter pairs, and init_nls_iso8859_1
// registers the finished table, after which load_nls can find it by name.
constexpr units charset2uni = identity_units();
constexpr page page00 = make_page(charset2uni, 0x00);

constexpr page_index make_index()
{
    page_index x = {};
    x.p[0x00] = page00.b;
    return x;
}
constexpr page_index page_uni2charset = make_index();

// The accented capitals 0xc0-0xd6 and 0xd8-0xde with their small letters 0x20 above.
constexpr case_table make_latin1_case(bool to_lower)
{
    // 0xc0 to 0xde is 31 bytes; less 0xd7 that makes the 30 entries. 0xd7 is the multiplication
    // sign, not a letter, so it and 0xf7 keep themselves as their case form.
    case_pair pairs[0x1f - 1] = {};
    unsigned n = 0;
    for (unsigned c = 0xc0; c <= 0xde; c++)
        if (c != 0xd7)
            pairs[n++] = case_pair{u8(c), u8(c + 0x20)};
    return make_case(pairs, n, to_lower);
}
constexpr case_table charset2lower = make_latin1_case(true);
constexpr case_table charset2upper = make_latin1_case(false);

int uni2char(wchar_t16 uni, u8 *out, int boundlen)
{
    return nls_table_uni2char(page_uni2charset.p, uni, out, boundlen);
}

int char2uni(const u8 *rawstring, int boundlen, wchar_t16 *uni)
{
    return nls_table_char2uni(charset2uni.u, rawstring, boundlen, uni);
}

constinit nls_table table = {
    .charset = "iso8859-1",
    .alias = nullptr,
    .uni2char = uni2char,
    .char2uni = char2uni,
    .lower_table = charset2lower.b,
    .upper_table = charset2upper.b,
    .owner = nullptr,
    .next = nullptr,
};

} // namespace

int init_nls_iso8859_1() { return register_nls(&table); }
fs_initcall(init_nls_iso8859_1);

} // namespace vorel
