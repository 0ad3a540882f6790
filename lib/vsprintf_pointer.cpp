// The %p directive of the formatter: the letters after the 'p' choose how the argument prints.
// A plain %p never shows a kernel address: it prints the low 32 bits of a SipHash of the
// address under a random key, so that log readers can tell pointers apart without learning
// where things live.  Until the key is filled (once the random generator is ready) it prints
// "(ptrval)"; NULL and error values are no secret and print as they are.  Every extension that
// reads through its argument checks the pointer first: NULL prints "(null)" and the first and
// last pages print "(efault)".
#include <vorel/bitmap.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/errname.h>
#include <vorel/hexdump.h>
#include <vorel/kernel.h>
#include <vorel/siphash.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

constinit ptr_key_state ptr_key = {};
constinit u8 no_hash_pointers = 0;
constinit int debug_boot_weak_hash = 0;

namespace {

constexpr format_spec default_dec_spec = {0, 10, -1, 0};

} // namespace

char *pointer_string(char *buf, char *end, const void *ptr, format_spec spec)
{
    spec.base = 16;
    spec.flags |= SMALL;
    if (spec.field_width == -1) {
        spec.field_width = 8;
        spec.flags |= ZEROPAD;
    }
    return number(buf, end, reinterpret_cast<uintptr_t>(ptr), spec);
}

int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
    if (!READ_ONCE(ptr_key.filled))
        return -EBUSY;
    // The key was written before the flag.
    barrier();
    *hashval_out = static_cast<unsigned long>(siphash_1u32(u32(reinterpret_cast<uintptr_t>(ptr)), &ptr_key.key));
    return 0;
}

namespace {

char *default_pointer(char *buf, char *end, const void *ptr, format_spec spec)
{
    if (READ_ONCE(no_hash_pointers) || IS_ERR_OR_NULL(ptr))
        return pointer_string(buf, end, ptr, spec);
    unsigned long hashval;
    if (unlikely(READ_ONCE(debug_boot_weak_hash))) {
        hashval = static_cast<unsigned long>(u32(reinterpret_cast<uintptr_t>(ptr)) * 0x61c88647u);
    } else if (ptr_to_hashval(ptr, &hashval)) {
        // No key yet: say so in the pointer's own width.
        spec.field_width = 8;
        return error_string(buf, end, "(ptrval)", spec);
    }
    return pointer_string(buf, end, reinterpret_cast<const void *>(hashval), spec);
}

// An error pointer by the name of its error number, or in signed decimal when the number has
// no name; any other pointer in the plain form.
char *err_ptr(char *buf, char *end, void *ptr, format_spec spec)
{
    if (!IS_ERR(ptr))
        return default_pointer(buf, end, ptr, spec);
    int err = int(PTR_ERR(ptr));
    const char *sym = errname(err);
    if (sym)
        return string_nocheck(buf, end, sym, spec);
    spec.flags |= SIGN;
    spec.base = 10;
    return number(buf, end, (unsigned long long)(long long)err, spec);
}

// The width of %ph and %pb is a length, not a field width: error texts print unpadded.
format_spec unpadded(format_spec spec)
{
    spec.field_width = -1;
    return spec;
}

char *put_hex_byte(char *buf, char *end, u8 byte)
{
    buf = fmt_put_char(buf, end, hex_asc_hi(byte));
    return fmt_put_char(buf, end, hex_asc_lo(byte));
}

// %*ph: up to 64 bytes as two-digit hex, separated as the letter after h says.
char *hex_string(char *buf, char *end, const u8 *addr, format_spec spec, const char *fmt)
{
    if (spec.field_width == 0)
        return buf;
    if (check_pointer(&buf, end, addr, unpadded(spec)))
        return buf;
    char separator;
    switch (fmt[1]) {
    case 'C':
        separator = ':';
        break;
    case 'D':
        separator = '-';
        break;
    case 'N':
        separator = 0;
        break;
    default:
        separator = ' ';
        break;
    }
    int len = spec.field_width > 0 ? min(spec.field_width, 64) : 1;
    for (int i = 0; i < len; i++) {
        buf = put_hex_byte(buf, end, addr[i]);
        if (separator && i != len - 1)
            buf = fmt_put_char(buf, end, separator);
    }
    return buf;
}

// %*pb: 32-bit chunks in hex, most significant first, each zero-padded to its digit count.
char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, format_spec spec)
{
    unsigned nr_bits = unsigned(max(spec.field_width, 0));
    if (check_pointer(&buf, end, bitmap, unpadded(spec)))
        return buf;
    format_spec chunk_spec = {ZEROPAD | SMALL, 16, -1, 0};
    unsigned chunksz = nr_bits % 32 ? nr_bits % 32 : 32;
    bool first = true;
    for (int i = int(ALIGN(nr_bits, 32u)) - 32; i >= 0; i -= 32) {
        unsigned long val = bitmap[i / 32];
        if (chunksz < 32)
            val &= (1UL << chunksz) - 1;
        if (!first)
            buf = fmt_put_char(buf, end, ',');
        chunk_spec.field_width = s32(DIV_ROUND_UP(chunksz, 4u));
        buf = number(buf, end, val, chunk_spec);
        chunksz = 32;
        first = false;
    }
    return buf;
}

// %*pbl: the ranges of set bits in decimal, "a" or "a-b", joined by ','.
char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, format_spec spec)
{
    unsigned long nr_bits = unsigned(max(spec.field_width, 0));
    if (check_pointer(&buf, end, bitmap, unpadded(spec)))
        return buf;
    bool first = true;
    unsigned long rbot, rtop;
    for_each_set_bitrange(rbot, rtop, bitmap, nr_bits) {
        if (!first)
            buf = fmt_put_char(buf, end, ',');
        first = false;
        buf = number(buf, end, rbot, default_dec_spec);
        if (rtop == rbot + 1)
            continue;
        buf = fmt_put_char(buf, end, '-');
        buf = number(buf, end, rtop - 1, default_dec_spec);
    }
    return buf;
}

// %pM, %pMF, %pMR, %pm, %pmR: a 6-byte hardware address.
char *mac_address_string(char *buf, char *end, const u8 *addr, format_spec spec, const char *fmt)
{
    if (check_pointer(&buf, end, addr, spec))
        return buf;
    char text[6 * 3];
    char *p = text;
    char separator = fmt[0] == 'M' ? (fmt[1] == 'F' ? '-' : ':') : 0;
    bool reversed = fmt[1] == 'R';
    for (int i = 0; i < 6; i++) {
        p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
        if (separator && i != 5)
            *p++ = separator;
    }
    *p = '\0';
    return string_nocheck(buf, end, text, spec);
}

// %pU and its forms: 36 characters, '-' after bytes 3, 5, 7 and 9.
char *uuid_string(char *buf, char *end, const u8 *addr, format_spec spec, const char *fmt)
{
    static constexpr u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    if (check_pointer(&buf, end, addr, spec))
        return buf;
    const u8 *index = uuid_index;
    bool upper = false;
    switch (fmt[1]) {
    case 'L':
        upper = true;
        fallthrough;
    case 'l':
        index = guid_index;
        break;
    case 'B':
        upper = true;
        break;
    }
    char text[37];
    char *p = text;
    for (int i = 0; i < 16; i++) {
        u8 byte = addr[index[i]];
        *p++ = upper ? hex_asc_upper[byte >> 4] : hex_asc_hi(byte);
        *p++ = upper ? hex_asc_upper[byte & 15] : hex_asc_lo(byte);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = '\0';
    return string_nocheck(buf, end, text, spec);
}

// %pa, %pap, %pad: the 32-bit physical or bus address the argument points to.
char *address_val(char *buf, char *end, const void *addr, format_spec spec)
{
    if (check_pointer(&buf, end, addr, spec))
        return buf;
    u32 val;
    __builtin_memcpy(&val, addr, sizeof(val));
    return special_hex_number(buf, end, val, 4);
}

// %pNF: a 64-bit feature word.
char *netdev_bits(char *buf, char *end, const void *addr, format_spec spec, const char *fmt)
{
    if (check_pointer(&buf, end, addr, spec))
        return buf;
    if (fmt[1] != 'F')
        return error_string(buf, end, "(%pN?)", spec);
    u64 val;
    __builtin_memcpy(&val, addr, sizeof(val));
    return special_hex_number(buf, end, val, 8);
}

// %p4cc: a four-character code, byte order chosen by the letters after "4c".
char *fourcc_string(char *buf, char *end, const u32 *fourcc, format_spec spec, const char *fmt)
{
    if (check_pointer(&buf, end, fourcc, spec))
        return buf;
    if (fmt[1] != 'c')
        return error_string(buf, end, "(%p4?)", spec);
    u32 orig, val;
    __builtin_memcpy(&orig, fourcc, sizeof(orig));
    switch (fmt[2]) {
    case 'h':
        val = orig;
        if (fmt[3] == 'R')
            val = swab32(orig);
        break;
    case 'l':
        val = swab32(orig);
        break;
    case 'b':
        val = orig;
        break;
    case 'c':
        // Bit 31 marks a big-endian code; the characters come lowest byte first.
        val = swab32(orig & ~(1u << 31));
        break;
    default:
        return error_string(buf, end, "(%p4?)", spec);
    }
    char text[sizeof("0123 little-endian (0x01234567)")];
    char *p = text;
    for (int i = 0; i < 4; i++) {
        u8 c = u8(val >> ((3 - i) * 8));
        *p++ = isascii(c) && isprint(c) ? char(c) : '.';
    }
    if (fmt[2] == 'c') {
        const char *order = (orig & (1u << 31)) ? " big-endian" : " little-endian";
        strcpy(p, order);
        p += strlen(order);
    }
    strcpy(p, " (0x");
    p += 4;
    for (int shift = 28; shift >= 0; shift -= 4)
        *p++ = hex_asc[(orig >> shift) & 15];
    *p++ = ')';
    *p = '\0';
    return string_nocheck(buf, end, text, spec);
}

} // namespace

char *pointer(const char *fmt, char *buf, char *end, void *ptr, format_spec spec)
{
    switch (*fmt) {
    case 'x':
        return pointer_string(buf, end, ptr, spec);
    case 'e':
        return err_ptr(buf, end, ptr, spec);
    case 'h':
        return hex_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'b':
        if (fmt[1] == 'l')
            return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr), spec);
        return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), spec);
    case 'M':
    case 'm':
        return mac_address_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'U':
        return uuid_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'a':
        return address_val(buf, end, ptr, spec);
    case 'N':
        return netdev_bits(buf, end, ptr, spec, fmt);
    case '4':
        return fourcc_string(buf, end, static_cast<const u32 *>(ptr), spec, fmt);
    case 'C':
        return error_string(buf, end, "(%pC?)", spec);
    case 'k':
    case 'u':
        if (fmt[1] == 's')
            return string(buf, end, static_cast<const char *>(ptr), spec);
        return error_string(buf, end, "(einval)", spec);
    case 'A':
        WARN_ONCE(1, "Please remove %%pA from code that is not allowed to use it\n");
        return error_string(buf, end, "(%pA?)", spec);
    default:
        return default_pointer(buf, end, ptr, spec);
    }
}

} // namespace vorel
