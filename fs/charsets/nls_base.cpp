// The character-set registry with its built-in identity table "default", the lookups of the
// built-in tables, and the UTF-8, UTF-16 and UTF-32 conversions.
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/module.h>
#include <vorel/nls.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>

#include "nls_tables.h"

namespace vorel {

namespace {

// The UTF-8 forms by length: the lead byte's mask and value, the shift of its bits, the mask
// of the value and its least value (anything less is an overlong form).
struct utf8_table {
    int cmask;
    int cval;
    int shift;
    long lmask;
    long lval;
};

// A form's position gives its length, since both converters count nc along with the walk, so the
// order matters. The last two forms start above Unicode's last code point, so a sequence led by
// 0xF8 or 0xFC ends in an error.
constexpr utf8_table utf8_forms[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
};

// One mask covers U+D800..U+DFFF: u & 0xfffff800 equals 0xd800 for both kinds. Bit 0x400 then
// tells a low surrogate from a high one, and the ten bits below it carry the payload.
constexpr unicode_t SURROGATE_MASK = 0xfffff800, SURROGATE_PAIR = 0xd800, SURROGATE_LOW = 0x00000400,
                    SURROGATE_BITS = 0x000003ff, PLANE_SIZE = 0x00010000;

u16 get_utf16(u16 c, utf16_endian endian)
{
    switch (endian) {
    default:
        return c;
    case UTF16_LITTLE_ENDIAN:
        return le16_to_cpu(le16{c});
    case UTF16_BIG_ENDIAN:
        return be16_to_cpu(be16{c});
    }
}

void put_utf16(wchar_t16 *s, unsigned c, utf16_endian endian)
{
    switch (endian) {
    default:
        *s = wchar_t16(c);
        break;
    case UTF16_LITTLE_ENDIAN:
        *s = cpu_to_le16(u16(c)).raw;
        break;
    case UTF16_BIG_ENDIAN:
        *s = cpu_to_be16(u16(c)).raw;
        break;
    }
}

} // namespace

// Shifts in six bits per continuation byte until the lead byte matches the form of the length
// reached, then masks off the lead's marker bits. E2 82 AC gathers 0xE2, 0x3882, 0xE20AC; the
// third form matches and & 0xFFFF leaves U+20AC, returned with length 3.
int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
    if (inlen <= 0)
        inlen = 1;
    long l;
    int c0, c;
    int nc = 0;
    l = c0 = *s;
    for (const utf8_table &t : utf8_forms) {
        nc++;
        if ((c0 & t.cmask) == t.cval) {
            l &= t.lmask;
            if (l < t.lval || l > long(MAX_UNICODE) || (unicode_t(l) & SURROGATE_MASK) == SURROGATE_PAIR)
                return -EILSEQ;
            *pu = unicode_t(l);
            return nc;
        }
        // Tested before the next byte is read, so the walk stays within inlen.
        if (inlen <= nc)
            return -EOVERFLOW;
        s++;
        // The XOR turns 10xxxxxx into 00xxxxxx: 0x82 gives 0x02, while 0x41 gives 0xC1 and fails
        // the test of the top two bits.
        c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0)
            return -EILSEQ;
        l = (l << 6) | c;
    }
    return -EILSEQ;
}

// Picks the first form whose lmask holds the value, which is the shortest. U+20AC takes the third
// and gives 0xE0 | 0x02, 0x80 | 0x02, 0x80 | 0x2C. The room is tested before the first store, so
// -EOVERFLOW leaves the output untouched.
int utf32_to_utf8(unicode_t u, u8 *s, int maxout)
{
    if (!s)
        return 0;
    unsigned long l = u;
    if (l > MAX_UNICODE || (l & SURROGATE_MASK) == SURROGATE_PAIR)
        return -EILSEQ;
    int nc = 0;
    for (const utf8_table &t : utf8_forms) {
        nc++;
        if (nc > maxout)
            break;
        if (l <= static_cast<unsigned long>(t.lmask)) {
            int c = t.shift;
            *s = u8(t.cval | (l >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = u8(0x80 | ((l >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -EOVERFLOW;
}

// Converts until a zero byte, the end of the input or a full output, and returns the units written
// without adding a terminator. A malformed or cut-off sequence fails the whole call with -EINVAL,
// though the units before it are already stored.
int utf8s_to_utf16s(const u8 *s, int inlen, utf16_endian endian, wchar_t16 *pwcs, int maxout)
{
    wchar_t16 *op = pwcs;
    while (inlen > 0 && maxout > 0 && *s) {
        if (*s & 0x80) {
            unicode_t u;
            int size = utf8_to_utf32(s, inlen, &u);
            if (size < 0)
                return -EINVAL;
            s += size;
            inlen -= size;
            if (u >= PLANE_SIZE) {
                // A pair is not split: with one unit of room left the loop stops and the character
                // is left out.
                if (maxout < 2)
                    break;
                // U+1F600 less 0x10000 is 0xF600: the top ten bits 0x3D give 0xD83D and the low
                // ten 0x200 give 0xDE00.
                u -= PLANE_SIZE;
                put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
                put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS), endian);
                maxout -= 2;
            } else {
                put_utf16(op++, u, endian);
                maxout--;
            }
        } else {
            put_utf16(op++, *s++, endian);
            inlen--;
            maxout--;
        }
    }
    return int(op - pwcs);
}

// The reverse of utf8s_to_utf16s, but lenient: an unpaired surrogate is dropped without an error
// and the conversion goes on with the unit after it.
int utf16s_to_utf8s(const wchar_t16 *pwcs, int inlen, utf16_endian endian, u8 *s, int maxout)
{
    u8 *op = s;
    while (inlen > 0 && maxout > 0) {
        unicode_t u = get_utf16(*pwcs, endian);
        if (!u)
            break;
        pwcs++;
        inlen--;
        if (u > 0x7f) {
            if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
                if (u & SURROGATE_LOW) {
                    // A low surrogate without its high one.
                    continue;
                }
                if (inlen <= 0)
                    break;
                unicode_t v = get_utf16(*pwcs, endian);
                if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW)) {
                    // A high surrogate without its low one.
                    continue;
                }
                u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
                pwcs++;
                inlen--;
            }
            int size = utf32_to_utf8(u, op, maxout);
            if (size == -EILSEQ)
                continue;
            if (size < 0)
                break;
            op += size;
            maxout -= size;
        } else {
            *op++ = u8(u);
            maxout--;
        }
    }
    return int(op - s);
}

// ---- Built-in tables -------------------------------------------------------------------------

int nls_table_uni2char(const u8 *const *pages, wchar_t16 uni, u8 *out, int boundlen)
{
    if (boundlen <= 0)
        return -ENAMETOOLONG;
    // A null page or a zero entry means that the set has no byte for the unit. U+0000 fails this
    // way too, because make_page leaves byte 0 out.
    const u8 *pg = pages[(uni >> 8) & 0xff];
    if (!pg || !pg[uni & 0xff])
        return -EINVAL;
    out[0] = pg[uni & 0xff];
    return 1;
}

int nls_table_char2uni(const wchar_t16 *charset2uni, const u8 *rawstring, int boundlen, wchar_t16 *uni)
{
    *uni = charset2uni[*rawstring];
    if (*uni == 0)
        return -EINVAL;
    return 1;
}

namespace {

using namespace nls_build;

constexpr units default_units = identity_units();
constexpr page default_page00 = make_page(default_units, 0x00);
constexpr page_index make_default_index()
{
    page_index x = {};
    x.p[0x00] = default_page00.b;
    return x;
}
constexpr page_index default_pages = make_default_index();
// With no pairs given, only A-Z and a-z are folded; bytes from 0x80 up map to themselves.
constexpr case_table default_lower = make_case(nullptr, 0, true);
constexpr case_table default_upper = make_case(nullptr, 0, false);

int default_uni2char(wchar_t16 uni, u8 *out, int boundlen)
{
    return nls_table_uni2char(default_pages.p, uni, out, boundlen);
}

int default_char2uni(const u8 *rawstring, int boundlen, wchar_t16 *uni)
{
    return nls_table_char2uni(default_units.u, rawstring, boundlen, uni);
}

// The identity between bytes and U+0001..U+00FF, the registry's first element.
constinit nls_table default_table = {
    .charset = "default",
    .alias = nullptr,
    .uni2char = default_uni2char,
    .char2uni = default_char2uni,
    .lower_table = default_lower.b,
    .upper_table = default_upper.b,
    .owner = nullptr,
    .next = nullptr,
};

// ---- Registry --------------------------------------------------------------------------------

constinit nls_table *tables = &default_table;
DEFINE_SPINLOCK(nls_lock);

constexpr const char CONFIG_NLS_DEFAULT[] = "iso8859-1";

// Returns the table with a reference on its module, which unload_nls drops. The reference is taken
// under nls_lock, so unregister_nls cannot unlink the table between the match and the pin. Names
// compare exactly, case included.
nls_table *find_nls(const char *charset)
{
    spin_lock(&nls_lock);
    nls_table *nls = tables;
    for (; nls; nls = nls->next) {
        if (!strcmp(nls->charset, charset))
            break;
        if (nls->alias && !strcmp(nls->alias, charset))
            break;
    }
    // A table whose module is going away counts as absent.
    if (nls && !try_module_get(nls->owner))
        nls = nullptr;
    spin_unlock(&nls_lock);
    return nls;
}

} // namespace

// Pushes the table at the front, so find_nls meets the newest of two tables with one name. A set
// next shows that the table is already listed; the tail has a null next, so the walk looks for it.
int __register_nls(nls_table *nls, module *owner)
{
    if (nls->next)
        return -EBUSY;
    nls->owner = owner;
    spin_lock(&nls_lock);
    for (nls_table *t = tables; t; t = t->next) {
        if (t == nls) {
            spin_unlock(&nls_lock);
            return -EBUSY;
        }
    }
    nls->next = tables;
    tables = nls;
    spin_unlock(&nls_lock);
    return 0;
}

int unregister_nls(nls_table *nls)
{
    spin_lock(&nls_lock);
    for (nls_table **tmp = &tables; *tmp; tmp = &(*tmp)->next) {
        if (*tmp == nls) {
            *tmp = nls->next;
            // A null next is what lets the table be registered again.
            nls->next = nullptr;
            spin_unlock(&nls_lock);
            return 0;
        }
    }
    spin_unlock(&nls_lock);
    return -EINVAL;
}

// The second lookup, not the result of request_module, decides: null when no table of that name
// has been registered by then.
nls_table *load_nls(const char *charset)
{
    nls_table *nls = find_nls(charset);
    if (nls)
        return nls;
    request_module("nls_%s", charset);
    return find_nls(charset);
}

// Falls back to the built-in identity table, so the result is not null.
nls_table *load_nls_default()
{
    nls_table *nls = load_nls(CONFIG_NLS_DEFAULT);
    if (nls)
        return nls;
    return &default_table;
}

void unload_nls(nls_table *nls)
{
    if (nls)
        module_put(nls->owner);
}

} // namespace vorel
