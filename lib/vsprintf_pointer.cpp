// The %p directive of the formatter: the letters after the 'p' choose how the argument prints.
// A plain %p never shows a kernel address: it prints the low 32 bits of a SipHash of the
// address under a random key, so that log readers can tell pointers apart without learning
// where things live.  Until the key is filled (once the random generator is ready) it prints
// "(ptrval)"; NULL and error values are no secret and print as they are.  Every extension that
// reads through its argument checks the pointer first: NULL prints "(null)" and the first and
// last pages print "(efault)".
#include <vorel/bitmap.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/errname.h>
#include <vorel/hexdump.h>
#include <vorel/kallsyms.h>
#include <vorel/kernel.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/siphash.h>
#include <vorel/sprintf.h>
#include <vorel/string_helpers.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

constinit ptr_key_state ptr_key = {};
constinit u8 no_hash_pointers = 0;
constinit int debug_boot_weak_hash = 0;
constinit int kptr_restrict = 0;

namespace {

constexpr format_spec default_dec_spec = {0, 10, -1, 0};

} // namespace

char *pointer_string(char *buf, char *end, const void *ptr, format_spec fspec)
{
    fspec.base = 16;
    fspec.flags |= SMALL;
    if (fspec.field_width == -1) {
        fspec.field_width = 8;
        fspec.flags |= ZEROPAD;
    }
    return number(buf, end, reinterpret_cast<uintptr_t>(ptr), fspec);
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

char *default_pointer(char *buf, char *end, const void *ptr, format_spec fspec)
{
    if (READ_ONCE(no_hash_pointers) || IS_ERR_OR_NULL(ptr))
        return pointer_string(buf, end, ptr, fspec);
    unsigned long hashval;
    if (unlikely(READ_ONCE(debug_boot_weak_hash))) {
        hashval = static_cast<unsigned long>(u32(reinterpret_cast<uintptr_t>(ptr)) * 0x61c88647u);
    } else if (ptr_to_hashval(ptr, &hashval)) {
        // No key yet: say so in the pointer's own width.
        fspec.field_width = 8;
        return error_string(buf, end, "(ptrval)", fspec);
    }
    return pointer_string(buf, end, reinterpret_cast<const void *>(hashval), fspec);
}

// An error pointer by the name of its error number, or in signed decimal when the number has
// no name; any other pointer in the plain form.
char *err_ptr(char *buf, char *end, void *ptr, format_spec fspec)
{
    if (!IS_ERR(ptr))
        return default_pointer(buf, end, ptr, fspec);
    int err = int(PTR_ERR(ptr));
    const char *sym = errname(err);
    if (sym)
        return string_nocheck(buf, end, sym, fspec);
    fspec.flags |= SIGN;
    fspec.base = 10;
    return number(buf, end, (unsigned long long)(long long)err, fspec);
}

// %pS, %ps, %pB (and their build-id forms with a 'b'): a code address by its symbol, with
// offset and size, without them, or as a return address.
char *symbol_string(char *buf, char *end, void *ptr, format_spec fspec, const char *fmt)
{
    auto value = reinterpret_cast<unsigned long>(ptr);
    char sym[KSYM_SYMBOL_LEN];
    if (fmt[0] == 'B' && fmt[1] == 'b')
        sprint_backtrace_build_id(sym, value);
    else if (fmt[0] == 'B')
        sprint_backtrace(sym, value);
    else if (fmt[0] == 'S' && fmt[1] == 'b')
        sprint_symbol_build_id(sym, value);
    else if (fmt[0] == 'S')
        sprint_symbol(sym, value);
    else
        sprint_symbol_no_offset(sym, value);
    return string_nocheck(buf, end, sym, fspec);
}

// %pK: a kernel address as far as kptr_restrict lets the reader see it.
char *restricted_pointer(char *buf, char *end, const void *ptr, format_spec fspec)
{
    switch (READ_ONCE(kptr_restrict)) {
    case 0:
        return default_pointer(buf, end, ptr, fspec);
    case 1: {
        // The reader's credentials are unknown in interrupt context.
        if (in_hardirq() || in_serving_softirq() || in_nmi()) {
            if (fspec.field_width == -1)
                fspec.field_width = 8;
            return error_string(buf, end, "pK-error", fspec);
        }
        // Only a reader with CAP_SYSLOG whose effective ids are its real ones sees the
        // address: a set-id program must not leak it to its caller.
        const cred *c = current_cred();
        if (!has_capability_noaudit(current, CAP_SYSLOG) || c->euid != c->uid || c->egid != c->gid)
            ptr = nullptr;
        break;
    }
    default:
        ptr = nullptr;
        break;
    }
    return pointer_string(buf, end, ptr, fspec);
}

// The width of %ph and %pb is a length, not a field width: error texts print unpadded.
format_spec unpadded(format_spec fspec)
{
    fspec.field_width = -1;
    return fspec;
}

char *put_hex_byte(char *buf, char *end, u8 byte)
{
    buf = fmt_put_char(buf, end, hex_asc_hi(byte));
    return fmt_put_char(buf, end, hex_asc_lo(byte));
}

// %*ph: up to 64 bytes as two-digit hex, separated as the letter after h says.
char *hex_string(char *buf, char *end, const u8 *addr, format_spec fspec, const char *fmt)
{
    if (fspec.field_width == 0)
        return buf;
    if (check_pointer(&buf, end, addr, unpadded(fspec)))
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
    int len = fspec.field_width > 0 ? min(fspec.field_width, 64) : 1;
    for (int i = 0; i < len; i++) {
        buf = put_hex_byte(buf, end, addr[i]);
        if (separator && i != len - 1)
            buf = fmt_put_char(buf, end, separator);
    }
    return buf;
}

// %*pb: 32-bit chunks in hex, most significant first, each zero-padded to its digit count.
char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, format_spec fspec)
{
    unsigned nr_bits = unsigned(max(fspec.field_width, 0));
    if (check_pointer(&buf, end, bitmap, unpadded(fspec)))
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
char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, format_spec fspec)
{
    unsigned long nr_bits = unsigned(max(fspec.field_width, 0));
    if (check_pointer(&buf, end, bitmap, unpadded(fspec)))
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
char *mac_address_string(char *buf, char *end, const u8 *addr, format_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, addr, fspec))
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
    return string_nocheck(buf, end, text, fspec);
}

// %pU and its forms: 36 characters, '-' after bytes 3, 5, 7 and 9.
char *uuid_string(char *buf, char *end, const u8 *addr, format_spec fspec, const char *fmt)
{
    static constexpr u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    if (check_pointer(&buf, end, addr, fspec))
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
    return string_nocheck(buf, end, text, fspec);
}

// %pa, %pap, %pad: the 32-bit physical or bus address the argument points to.
char *address_val(char *buf, char *end, const void *addr, format_spec fspec)
{
    if (check_pointer(&buf, end, addr, fspec))
        return buf;
    u32 val;
    __builtin_memcpy(&val, addr, sizeof(val));
    return special_hex_number(buf, end, val, 4);
}

// %pNF: a 64-bit feature word.
char *netdev_bits(char *buf, char *end, const void *addr, format_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, addr, fspec))
        return buf;
    if (fmt[1] != 'F')
        return error_string(buf, end, "(%pN?)", fspec);
    u64 val;
    __builtin_memcpy(&val, addr, sizeof(val));
    return special_hex_number(buf, end, val, 8);
}

// %p4cc: a four-character code, byte order chosen by the letters after "4c".
char *fourcc_string(char *buf, char *end, const u32 *fourcc, format_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, fourcc, fspec))
        return buf;
    if (fmt[1] != 'c')
        return error_string(buf, end, "(%p4?)", fspec);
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
        return error_string(buf, end, "(%p4?)", fspec);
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
    return string_nocheck(buf, end, text, fspec);
}


// Dotted quad: I4 without leading zeros, i4 with three digits per byte; a third letter 'l'
// takes the bytes in reverse order.
char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
    bool leading_zeros = fmt[0] == 'i';
    int index = 0, step = 1;
    if (fmt[2] == 'l') {
        index = 3;
        step = -1;
    }
    for (int i = 0; i < 4; i++, index += step) {
        char temp[4];
        int digits = int(put_dec_trunc8(temp, addr[index]) - temp);
        if (leading_zeros)
            for (int pad = digits; pad < 3; pad++)
                *p++ = '0';
        while (digits--)
            *p++ = temp[digits];
        if (i < 3)
            *p++ = '.';
    }
    *p = '\0';
    return p;
}

u16 ip6_group(const u8 *addr, int i) { return u16(addr[2 * i] << 8 | addr[2 * i + 1]); }

// The full form: eight groups of four digits, with ':' for I and without for i.
char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
    for (int i = 0; i < 8; i++) {
        p = hex_byte_pack(p, addr[2 * i]);
        p = hex_byte_pack(p, addr[2 * i + 1]);
        if (fmt[0] == 'I' && i != 7)
            *p++ = ':';
    }
    *p = '\0';
    return p;
}

// The compressed form: the first longest run of two or more zero groups becomes "::", and an
// IPv4-mapped or ISATAP address ends in a dotted quad.
char *ip6_compressed_string(char *p, const u8 *addr)
{
    bool v4mapped = true;
    for (int i = 0; i < 10; i++)
        v4mapped &= addr[i] == 0;
    v4mapped &= addr[10] == 0xff && addr[11] == 0xff;
    u32 w2 = u32(addr[8]) << 24 | u32(addr[9]) << 16 | u32(addr[10]) << 8 | addr[11];
    bool use_ipv4 = v4mapped || (w2 | 0x02000000) == 0x02005efe;
    int range = use_ipv4 ? 6 : 8;

    int longest = 1, colonpos = -1;
    for (int i = 0; i < range; i++) {
        int run = 0;
        for (int j = i; j < range && !ip6_group(addr, j); j++)
            run++;
        if (run > longest) {
            longest = run;
            colonpos = i;
        }
    }

    bool needcolon = false;
    for (int i = 0; i < range; i++) {
        if (i == colonpos) {
            if (needcolon || i == 0)
                *p++ = ':';
            *p++ = ':';
            needcolon = false;
            i += longest - 1;
            continue;
        }
        if (needcolon)
            *p++ = ':';
        u16 word = ip6_group(addr, i);
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (word >> shift) & 15;
            if (digit || started || shift == 0) {
                *p++ = hex_asc[digit];
                started = true;
            }
        }
        needcolon = true;
    }
    if (use_ipv4) {
        if (needcolon)
            *p++ = ':';
        p = ip4_string(p, addr + 12, "I4");
    }
    *p = '\0';
    return p;
}

// The socket address records as they lie in memory.
struct sockaddr_any {
    u16 sa_family;
};
struct sockaddr_in_rec {
    u16 sin_family;
    be16 sin_port;
    u8 sin_addr[4];
    u8 sin_zero[8];
};
struct sockaddr_in6_rec {
    u16 sin6_family;
    be16 sin6_port;
    be32 sin6_flowinfo;
    u8 sin6_addr[16];
    u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in_rec) == 16 && sizeof(sockaddr_in6_rec) == 28);
constexpr u16 AF_INET = 2;
constexpr u16 AF_INET6 = 10;
constexpr u32 IPV6_FLOWINFO_FLOWLABEL = 0x0fffffff;

char *ip4_sa_string(char *buf, char *end, const sockaddr_in_rec *sa, format_spec fspec, const char *fmt)
{
    char fmt4[4] = {fmt[0], '4', 0, 0};
    bool have_p = false;
    for (const char *f = fmt + 2; isalpha(*f); f++) {
        switch (*f) {
        case 'p':
            have_p = true;
            break;
        case 'h':
        case 'l':
        case 'n':
        case 'b':
            fmt4[2] = *f;
            break;
        }
    }
    char text[sizeof("255.255.255.255:65535")];
    char *p = ip4_string(text, sa->sin_addr, fmt4);
    if (have_p) {
        *p++ = ':';
        p = number(p, text + sizeof(text) - 1, be16_to_cpu(sa->sin_port), fspec);
    }
    *p = '\0';
    return string_nocheck(buf, end, text, fspec);
}

char *ip6_sa_string(char *buf, char *end, const sockaddr_in6_rec *sa, format_spec fspec, const char *fmt)
{
    bool have_p = false, have_s = false, have_f = false, have_c = false;
    for (const char *f = fmt + 2; isalpha(*f); f++) {
        switch (*f) {
        case 'p':
            have_p = true;
            break;
        case 'f':
            have_f = true;
            break;
        case 's':
            have_s = true;
            break;
        case 'c':
            have_c = true;
            break;
        }
    }
    char text[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]:12345/123456789%1234567890") + 32];
    char *pend = text + sizeof(text) - 1;
    char *p = text;
    bool bracket = have_p || have_s || have_f;
    if (bracket)
        *p++ = '[';
    if (fmt[0] == 'I' && have_c)
        p = ip6_compressed_string(p, sa->sin6_addr);
    else
        p = ip6_string(p, sa->sin6_addr, fmt);
    if (bracket)
        *p++ = ']';
    if (have_p) {
        *p++ = ':';
        p = number(p, pend, be16_to_cpu(sa->sin6_port), fspec);
    }
    if (have_f) {
        *p++ = '/';
        p = number(p, pend, be32_to_cpu(sa->sin6_flowinfo) & IPV6_FLOWINFO_FLOWLABEL, fspec);
    }
    if (have_s) {
        *p++ = '%';
        p = number(p, pend, sa->sin6_scope_id, fspec);
    }
    *p = '\0';
    return string_nocheck(buf, end, text, fspec);
}

// %pI4, %pi4, %pI6, %pi6, %pI6c, %pIS, %piS.
char *ip_addr_string(char *buf, char *end, const void *ptr, format_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;
    char text[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
    switch (fmt[1]) {
    case '6':
        if (fmt[0] == 'I' && fmt[2] == 'c')
            ip6_compressed_string(text, static_cast<const u8 *>(ptr));
        else
            ip6_string(text, static_cast<const u8 *>(ptr), fmt);
        return string_nocheck(buf, end, text, fspec);
    case '4':
        ip4_string(text, static_cast<const u8 *>(ptr), fmt);
        return string_nocheck(buf, end, text, fspec);
    case 'S': {
        u16 family;
        __builtin_memcpy(&family, ptr, sizeof(family));
        switch (family) {
        case AF_INET:
            return ip4_sa_string(buf, end, static_cast<const sockaddr_in_rec *>(ptr), fspec, fmt);
        case AF_INET6:
            return ip6_sa_string(buf, end, static_cast<const sockaddr_in6_rec *>(ptr), fspec, fmt);
        default:
            return error_string(buf, end, "(einval)", fspec);
        }
    }
    }
    return error_string(buf, end, fmt[0] == 'I' ? "(%pI?)" : "(%pi?)", fspec);
}

// %*pE: a byte buffer through string_escape_mem, with the classes the letters after E name.
char *escaped_string(char *buf, char *end, const u8 *addr, format_spec fspec, const char *fmt)
{
    if (fspec.field_width == 0)
        return buf;
    if (check_pointer(&buf, end, addr, unpadded(fspec)))
        return buf;
    unsigned flags = 0;
    for (const char *f = fmt + 1; *f; f++) {
        unsigned bit;
        switch (*f) {
        case 'a': bit = ESCAPE_ANY; break;
        case 'c': bit = ESCAPE_SPECIAL; break;
        case 'h': bit = ESCAPE_HEX; break;
        case 'n': bit = ESCAPE_NULL; break;
        case 'o': bit = ESCAPE_OCTAL; break;
        case 'p': bit = ESCAPE_NP; break;
        case 's': bit = ESCAPE_SPACE; break;
        default: bit = 0; break;
        }
        if (!bit)
            break;
        flags |= bit;
    }
    if (!flags)
        flags = ESCAPE_ANY_NP;
    size_t len = fspec.field_width < 0 ? 1 : size_t(fspec.field_width);
    int n = string_escape_mem(reinterpret_cast<const char *>(addr), len, buf, fmt_room(buf, end), flags, nullptr);
    return fmt_advance(buf, size_t(n));
}

// %pV: a nested format with its own argument list, printed into the rest of the buffer.
char *va_format_string(char *buf, char *end, const va_format *vaf, format_spec fspec)
{
    if (check_pointer(&buf, end, vaf, fspec))
        return buf;
    va_list va;
    va_copy(va, *vaf->va);
    int n = vsnprintf(buf, fmt_room(buf, end), vaf->fmt, va);
    va_end(va);
    return fmt_advance(buf, size_t(n));
}

// %pg: the disk's name and, for a partition, its number, after a 'p' when the name ends in a
// digit.
char *bdev_name(char *buf, char *end, const block_device *bdev, format_spec fspec)
{
    if (check_pointer(&buf, end, bdev, fspec))
        return buf;
    const char *name = bdev->bd_disk->disk_name;
    buf = string(buf, end, name, fspec);
    if (unsigned partno = bdev_partno(bdev)) {
        size_t len = strlen(name);
        if (len && isdigit(name[len - 1]))
            buf = fmt_put_char(buf, end, 'p');
        buf = number(buf, end, partno, fspec);
    }
    return buf;
}

} // namespace

char *pointer(const char *fmt, char *buf, char *end, void *ptr, format_spec fspec)
{
    switch (*fmt) {
    case 'S':
    case 's':
    case 'B':
        return symbol_string(buf, end, ptr, fspec, fmt);
    case 'G':
        return flags_string(buf, end, ptr, fspec, fmt);
    case 'g':
        return bdev_name(buf, end, static_cast<const block_device *>(ptr), fspec);
    case 'x':
        return pointer_string(buf, end, ptr, fspec);
    case 'K':
        return restricted_pointer(buf, end, ptr, fspec);
    case 'R':
        return resource_string(buf, end, ptr, fspec, fmt);
    case 'r':
        if (fmt[1] == 'a')
            return range_string(buf, end, ptr, fspec);
        return resource_string(buf, end, ptr, fspec, fmt);
    case 't':
        return time_and_date(buf, end, ptr, fspec, fmt);
    case 'd':
        return dentry_name(buf, end, static_cast<const dentry *>(ptr), fspec, fmt);
    case 'D':
        return file_dentry_name(buf, end, static_cast<const file *>(ptr), fspec, fmt);
    case 'O':
        return device_node_string(buf, end, static_cast<device_node *>(ptr), fspec, fmt + 1);
    case 'f':
        return fwnode_string(buf, end, static_cast<fwnode_handle *>(ptr), fspec, fmt + 1);
    case 'e':
        return err_ptr(buf, end, ptr, fspec);
    case 'h':
        return hex_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
    case 'b':
        if (fmt[1] == 'l')
            return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr), fspec);
        return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), fspec);
    case 'I':
    case 'i':
        return ip_addr_string(buf, end, ptr, fspec, fmt);
    case 'E':
        return escaped_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
    case 'V':
        return va_format_string(buf, end, static_cast<const va_format *>(ptr), fspec);
    case 'M':
    case 'm':
        return mac_address_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
    case 'U':
        return uuid_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
    case 'a':
        return address_val(buf, end, ptr, fspec);
    case 'N':
        return netdev_bits(buf, end, ptr, fspec, fmt);
    case '4':
        return fourcc_string(buf, end, static_cast<const u32 *>(ptr), fspec, fmt);
    case 'C':
        return error_string(buf, end, "(%pC?)", fspec);
    case 'k':
    case 'u':
        if (fmt[1] == 's')
            return string(buf, end, static_cast<const char *>(ptr), fspec);
        return error_string(buf, end, "(einval)", fspec);
    case 'A':
        WARN_ONCE(1, "Please remove %%pA from code that is not allowed to use it\n");
        return error_string(buf, end, "(%pA?)", fspec);
    default:
        return default_pointer(buf, end, ptr, fspec);
    }
}

} // namespace vorel
