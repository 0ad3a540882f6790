// The kernel's printf-style formatter.  It decodes the format one directive at a time, takes
// the arguments in order, formats integers, characters and strings itself and hands every %p to
// the pointer extensions.  It never stores past the end of the buffer, terminates every
// non-empty buffer, and returns the length the complete output would have had.  All state lives
// in the caller's frame: it runs in any context, allocates nothing and takes no lock.
#include <stdarg.h>

#include <vorel/bug.h>
#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/sprintf.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

namespace {

constexpr int FORMAT_SIZE_MAX = 0x7fffffff;

// Decoder states.  The qualifier state appears only in the decoding table.
enum format_state : u8 {
    FORMAT_STATE_NONE = 0, // literal text
    FORMAT_STATE_NUM = 1,
    FORMAT_STATE_WIDTH = 2,     // field width from the argument list
    FORMAT_STATE_PRECISION = 3, // precision from the argument list
    FORMAT_STATE_CHAR = 4,
    FORMAT_STATE_STR = 5,
    FORMAT_STATE_PTR = 6,
    FORMAT_STATE_PERCENT_CHAR = 7,
    FORMAT_STATE_INVALID = 8,
    FORMAT_STATE_QUALIFIER = 9,
};

// The decoder's position between calls: where it is in the format, what it found, and the
// argument size in bytes (1, 2, 4 or 8).
struct format_cursor {
    const char *str;
    u8 state;
    u8 size;
};

// One decoding-table entry.  For a qualifier letter, size is its own size and flags the size
// when the letter is doubled (0: it does not double).
struct format_decode_entry {
    u8 state;
    u8 size;
    u8 flags;
    u8 base;
};
static_assert(sizeof(format_decode_entry) == 4);

struct format_decode_table {
    format_decode_entry e[256];
};

constexpr format_decode_table make_format_decode_table()
{
    format_decode_table t{};
    auto qual = [&](char c, u8 size, u8 doubled) { t.e[u8(c)] = {FORMAT_STATE_QUALIFIER, size, doubled, 0}; };
    auto conv = [&](char c, u8 state, u8 flags, u8 base) { t.e[u8(c)] = {state, 0, flags, base}; };
    qual('H', 1, 0);
    qual('h', 2, 1);
    qual('l', 4, 8);
    qual('L', 8, 0);
    qual('z', 4, 0);
    qual('t', 4, 0);
    conv('d', FORMAT_STATE_NUM, SIGN, 10);
    conv('i', FORMAT_STATE_NUM, SIGN, 10);
    conv('u', FORMAT_STATE_NUM, 0, 10);
    conv('o', FORMAT_STATE_NUM, 0, 8);
    conv('x', FORMAT_STATE_NUM, SMALL, 16);
    conv('X', FORMAT_STATE_NUM, 0, 16);
    conv('c', FORMAT_STATE_CHAR, 0, 0);
    conv('s', FORMAT_STATE_STR, 0, 0);
    conv('p', FORMAT_STATE_PTR, 0, 0);
    conv('%', FORMAT_STATE_PERCENT_CHAR, 0, 0);
    return t;
}

constexpr format_decode_table format_decode_table_v = make_format_decode_table();

// The decimal digit pairs "00" to "99".
struct decimal_pairs {
    char d[200];
};
constexpr decimal_pairs make_decimal_pairs()
{
    decimal_pairs p{};
    for (int i = 0; i < 100; i++) {
        p.d[2 * i] = char('0' + i / 10);
        p.d[2 * i + 1] = char('0' + i % 10);
    }
    return p;
}
constexpr decimal_pairs decpair = make_decimal_pairs();

// Stores the pair for v (< 100) least significant digit first.
inline void put_pair(char *buf, u32 v)
{
    buf[0] = decpair.d[2 * v + 1];
    buf[1] = decpair.d[2 * v];
}

// Division by 100 and 10000 by multiplying with rounded-up reciprocals: r / 100 is exact for
// r < 2^30, r / 10000 (2^45 scale) for every 32-bit r, and r / 100 at 2^19 scale for r < 43690.
inline u32 div100(u32 r) { return u32((u64(r) * 0x28f5c29) >> 32); }
inline u32 div10000(u32 r) { return u32((u64(r) * 0xd1b71759) >> 45); }
inline u32 div100_small(u32 r) { return (r * 0x147b) >> 19; }

// Moves the len characters at buf right by spaces places (as far as they lie in the buffer)
// and fills the gap with spaces.
void move_right(char *buf, char *end, unsigned len, unsigned spaces)
{
    size_t room = fmt_room(buf, end);
    if (room <= spaces) {
        fmt_fill(buf, end, ' ', room);
        return;
    }
    if (len > room - spaces)
        len = unsigned(room - spaces);
    memmove(buf + spaces, buf, len);
    memset(buf, ' ', spaces);
}

const char *check_pointer_msg(const void *ptr)
{
    if (!ptr)
        return "(null)";
    uintptr_t v = reinterpret_cast<uintptr_t>(ptr);
    if (v < 4096 || IS_ERR_VALUE(v))
        return "(efault)";
    return nullptr;
}

format_cursor format_decode(format_cursor fmt, format_spec *fspec)
{
    const char *p = fmt.str;
    const format_decode_entry *e;
    u8 size;

    if (fmt.state == FORMAT_STATE_WIDTH) {
        // A negative width from the argument list means left-justify.
        if (fspec->field_width < 0) {
            fspec->field_width = s32(0u - u32(fspec->field_width));
            fspec->flags |= LEFT;
        }
        goto precision;
    }
    if (fmt.state == FORMAT_STATE_PRECISION) {
        if (fspec->precision < 0)
            fspec->precision = 0;
        goto qualifier;
    }

    // Literal text up to the next directive or the end.
    while (*p && *p != '%')
        p++;
    if (p != fmt.str || !*p)
        return {p, FORMAT_STATE_NONE, 0};

    p++;
    fspec->flags = 0;
    for (;; p++) {
        u8 f;
        switch (*p) {
        case ' ': f = SPACE; break;
        case '#': f = SPECIAL; break;
        case '+': f = PLUS; break;
        case '-': f = LEFT; break;
        case '0': f = ZEROPAD; break;
        default: f = 0; break;
        }
        if (!f)
            break;
        fspec->flags |= f;
    }

    fspec->field_width = -1;
    if (isdigit(*p))
        fspec->field_width = skip_atoi(&p);
    else if (*p == '*')
        return {p + 1, FORMAT_STATE_WIDTH, 0};

precision:
    fspec->precision = -1;
    if (*p == '.') {
        p++;
        if (isdigit(*p)) {
            s16 prec = s16(skip_atoi(&p));
            fspec->precision = prec < 0 ? 0 : prec;
        } else if (*p == '*') {
            return {p + 1, FORMAT_STATE_PRECISION, 0};
        }
    }

qualifier:
    fspec->base = 10;
    size = 4;
    e = &format_decode_table_v.e[u8(*p)];
    if (e->state == FORMAT_STATE_QUALIFIER) {
        size = e->size;
        if (p[1] == p[0] && e->flags) {
            size = e->flags;
            p++;
        }
        p++;
        e = &format_decode_table_v.e[u8(*p)];
    }
    if (e->state == FORMAT_STATE_NONE || e->state == FORMAT_STATE_QUALIFIER) {
        WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *p);
        return {p, FORMAT_STATE_INVALID, size};
    }
    if (e->base)
        fspec->base = e->base;
    fspec->flags |= e->flags;
    return {p + 1, e->state, size};
}

} // namespace

int skip_atoi(const char **s)
{
    unsigned i = 0;
    while (isdigit(**s))
        i = i * 10 + unsigned(*((*s)++) - '0');
    return int(i);
}

char *put_dec_trunc8(char *buf, u32 r)
{
    while (r >= 100) {
        u32 q = div100(r);
        put_pair(buf, r - 100 * q);
        buf += 2;
        r = q;
    }
    put_pair(buf, r);
    return buf + (r < 10 ? 1 : 2);
}

u32 put_dec_helper4(char *buf, u32 r)
{
    u32 q = div10000(r);
    u32 low = r - q * 10000;
    u32 high = div100_small(low);
    put_pair(buf, low - 100 * high);
    put_pair(buf + 2, high);
    return q;
}

// A 64-bit value in base 10000 from its 16-bit limbs, using 2^16 = 6*10^4 + 5536,
// 2^32 = 42*10^8 + 9496*10^4 + 7296 and 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656, so that
// no 64-bit division is needed.
char *put_dec(char *buf, unsigned long long n)
{
    if (n <= 99999999)
        return put_dec_trunc8(buf, u32(n));
    u32 d0 = u32(n) & 0xffff, d1 = u32(n) >> 16, d2 = u32(n >> 32) & 0xffff, d3 = u32(n >> 48);
    u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    q = put_dec_helper4(buf, q);
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = put_dec_helper4(buf + 4, q);
    q += 4749 * d3 + 42 * d2;
    q = put_dec_helper4(buf + 8, q);
    q += 281 * d3;
    buf = put_dec_trunc8(buf + 12, q);
    // The value has a non-zero digit above the lowest eight, so this stops in time.
    while (buf[-1] == '0')
        buf--;
    return buf;
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
    char tmp[sizeof(num) * 3];
    int len = int(put_dec(tmp, num) - tmp);
    if (size < len || (long long)width > size)
        return 0;
    int idx = 0;
    for (; idx + len < int(width); idx++)
        buf[idx] = ' ';
    for (int i = 0; i < len; i++)
        buf[idx + i] = tmp[len - 1 - i];
    return idx + len;
}

char *number(char *buf, char *end, unsigned long long num, format_spec fspec)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    char tmp[3 * sizeof(num)]; // 22 octal digits at most
    char locase = char(fspec.flags & SMALL);
    unsigned base = fspec.base == 16 || fspec.base == 8 ? fspec.base : 10;
    bool is_zero = num == 0;
    bool prefix = (fspec.flags & SPECIAL) && base != 10;
    // A negative width is no width; this keeps the arithmetic below in range.
    int field_width = fspec.field_width < 0 ? 0 : fspec.field_width;
    int precision = fspec.precision;
    char sign = 0;

    if (fspec.flags & LEFT)
        fspec.flags &= u8(~ZEROPAD);
    if (fspec.flags & SIGN) {
        if (s64(num) < 0) {
            sign = '-';
            num = 0 - num;
        } else if (fspec.flags & PLUS) {
            sign = '+';
        } else if (fspec.flags & SPACE) {
            sign = ' ';
        }
        if (sign)
            field_width--;
    }
    if (prefix) {
        if (base == 16)
            field_width -= 2;
        else if (!is_zero)
            field_width--;
    }

    int i = 0;
    if (num < base) {
        tmp[i++] = char(digits[num] | locase);
    } else if (base != 10) {
        unsigned shift = base == 16 ? 4 : 3;
        unsigned mask = base - 1;
        do {
            tmp[i++] = char(digits[unsigned(num) & mask] | locase);
            num >>= shift;
        } while (num);
    } else {
        i = int(put_dec(tmp, num) - tmp);
    }

    if (i > precision)
        precision = i;
    field_width -= precision;
    if (!(fspec.flags & (ZEROPAD | LEFT)) && field_width > 0) {
        buf = fmt_fill(buf, end, ' ', size_t(field_width));
        field_width = 0;
    }
    if (sign)
        buf = fmt_put_char(buf, end, sign);
    if (prefix) {
        if (base == 16 || !is_zero)
            buf = fmt_put_char(buf, end, '0');
        if (base == 16)
            buf = fmt_put_char(buf, end, char('X' | locase));
    }
    if (!(fspec.flags & LEFT) && field_width > 0) {
        buf = fmt_fill(buf, end, (fspec.flags & ZEROPAD) ? '0' : ' ', size_t(field_width));
        field_width = 0;
    }
    if (precision > i)
        buf = fmt_fill(buf, end, '0', size_t(precision - i));
    while (i-- > 0)
        buf = fmt_put_char(buf, end, tmp[i]);
    if (field_width > 0)
        buf = fmt_fill(buf, end, ' ', size_t(field_width));
    return buf;
}

char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
    format_spec fspec = {
        .flags = SPECIAL | SMALL | ZEROPAD,
        .base = 16,
        .precision = -1,
        .field_width = 2 + 2 * size,
    };
    return number(buf, end, num, fspec);
}

char *widen_string(char *buf, int len, char *end, format_spec fspec)
{
    if (len >= fspec.field_width)
        return buf;
    unsigned spaces = unsigned(fspec.field_width - len);
    if (!(fspec.flags & LEFT)) {
        move_right(fmt_advance(buf, 0 - size_t(len)), end, unsigned(len), spaces);
        return fmt_advance(buf, spaces);
    }
    return fmt_fill(buf, end, ' ', spaces);
}

char *string_nocheck(char *buf, char *end, const char *s, format_spec fspec)
{
    // One pass: the strings printed are mostly short.  A negative precision is none.
    int len = 0;
    int lim = fspec.precision;
    while (lim < 0 || len < lim) {
        char c = *s++;
        if (!c)
            break;
        buf = fmt_put_char(buf, end, c);
        len++;
    }
    return widen_string(buf, len, end, fspec);
}

char *error_string(char *buf, char *end, const char *text, format_spec fspec)
{
    // Cut to the length of the longest such text unless asked otherwise.
    if (fspec.precision < 0)
        fspec.precision = 8;
    return string_nocheck(buf, end, text, fspec);
}

int check_pointer(char **buf, char *end, const void *ptr, format_spec fspec)
{
    const char *msg = check_pointer_msg(ptr);
    if (msg) {
        *buf = error_string(*buf, end, msg, fspec);
        return -EFAULT;
    }
    return 0;
}

char *string(char *buf, char *end, const char *s, format_spec fspec)
{
    if (check_pointer(&buf, end, s, fspec))
        return buf;
    return string_nocheck(buf, end, s, fspec);
}

// Appends n bytes of s to the output at *dp (which ends at e), counting in *over what does
// not fit.  The runs are mostly a few bytes: a call costs more than the copy.
static __always_inline void plain_put(char **dp, char *e, size_t *over, const char *s, size_t n)
{
    char *d = *dp;
    size_t room = size_t(e - d);
    if (n > room) {
        *over += n - room;
        n = room;
    }
    if (n >= 16) {
        memcpy(d, s, n);
    } else {
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
    }
    *dp = d + n;
}

// The decimal text of num (signed: as a signed value) in tmp, sign first: its length.
static noinline size_t plain_decimal(char *tmp, unsigned long long num, bool is_signed)
{
    char *t = tmp;
    if (is_signed && s64(num) < 0) {
        *t++ = '-';
        num = 0 - num;
    }
    // put_dec gives the digits lowest first.
    char digits[3 * sizeof(num)];
    int i = int(put_dec(digits, num) - digits);
    while (i-- > 0)
        *t++ = digits[i];
    return size_t(t - tmp);
}

// The plain formats most callers give (literal text, %%, and %s, %d, %i and %u without flag,
// width or precision, with no qualifier or l, ll or z) formatted in one pass, for what the
// general decoder below would give; false (with the buffer's contents undefined) at the first
// other directive, for the general path to format the whole again.  *lenp gets the length
// the whole output has.  The output ends at buf + size, which the caller keeps in the address
// space.  Each literal run and each string is measured first and then copied.  It is inlined
// into vsnprintf, whose general decoder is a function of its own.
static __always_inline bool vsnprintf_plain(char *buf, size_t size, const char *p, va_list args, size_t *lenp)
{
    char *d = buf;
    char *const e = buf + size;
    size_t over = 0;
    for (;;) {
        // Both ends of a run, '%' and the NUL, are at most '%'.
        const char *lit = p;
        while (u8(*p) > '%' || (*p && *p != '%'))
            p++;
        plain_put(&d, e, &over, lit, size_t(p - lit));
        if (!*p)
            break;
        p++;
        unsigned arg_size = 4;
        char c = *p;
        if (c == 'l') {
            if (p[1] == 'l') {
                arg_size = 8;
                p++;
            }
            c = *++p;
        } else if (c == 'z') {
            c = *++p;
        }
        p++;
        if (c == 's') {
            const char *str = va_arg(args, const char *);
            if (const char *msg = check_pointer_msg(str))
                str = msg;
            plain_put(&d, e, &over, str, strlen(str));
            continue;
        }
        if (c == '%' && arg_size == 4 && p[-2] == '%') {
            plain_put(&d, e, &over, "%", 1);
            continue;
        }
        if (c != 'd' && c != 'i' && c != 'u')
            return false;
        unsigned long long num;
        if (arg_size == 8)
            num = va_arg(args, unsigned long long);
        else
            num = c == 'u' ? (unsigned long long)va_arg(args, unsigned int)
                           : (unsigned long long)(s64)va_arg(args, int);
        char tmp[1 + 3 * sizeof(num)];
        plain_put(&d, e, &over, tmp, plain_decimal(tmp, num, c != 'u'));
    }
    if (size > 0) {
        if (d < e)
            *d = '\0';
        else
            e[-1] = '\0';
    }
    *lenp = size_t(d - buf) + over;
    return true;
}

static noinline int vsnprintf_general(char *buf, size_t size, char *end, const char *fmt_str, va_list args);

int vsnprintf(char *buf, size_t size, const char *fmt_str, va_list args)
{
    if (WARN_ON_ONCE(size > size_t(FORMAT_SIZE_MAX)))
        return 0;

    uintptr_t end_addr = reinterpret_cast<uintptr_t>(buf) + size;
    if (end_addr < reinterpret_cast<uintptr_t>(buf)) {
        end_addr = ~uintptr_t(0);
        size = end_addr - reinterpret_cast<uintptr_t>(buf);
    }
    char *end = reinterpret_cast<char *>(end_addr);

    {
        va_list plain_args;
        va_copy(plain_args, args);
        size_t plain_len;
        bool plain = vsnprintf_plain(buf, size, fmt_str, plain_args, &plain_len);
        va_end(plain_args);
        if (plain)
            return plain_len > unsigned(FORMAT_SIZE_MAX) ? FORMAT_SIZE_MAX : int(plain_len);
    }
    return vsnprintf_general(buf, size, end, fmt_str, args);
}

// The general decoder, for formats the plain pass leaves (a function of its own, so that the
// plain formats do not pay for its registers).
static noinline int vsnprintf_general(char *buf, size_t size, char *end, const char *fmt_str, va_list args)
{
    const uintptr_t end_addr = reinterpret_cast<uintptr_t>(end);
    // str is the output position while the buffer has room.  Once it is full, the rest is only
    // measured: each directive runs from end and its length is added to beyond, so that no
    // position ever travels far enough to come round the address space.
    char *str = buf;
    bool full = size == 0;
    unsigned long long beyond = 0;

    format_spec fspec = {.flags = 0, .base = 10, .precision = -1, .field_width = -1};
    format_cursor fmt = {fmt_str, FORMAT_STATE_NONE, 0};
    bool stop = false;
    // A width or precision from the argument list is followed by the rest of its directive,
    // so the decoder runs again even at the end of the format (which makes it invalid).
    while (!stop && (*fmt.str || fmt.state == FORMAT_STATE_WIDTH || fmt.state == FORMAT_STATE_PRECISION)) {
        const char *old = fmt.str;
        fmt = format_decode(fmt, &fspec);
        char *pos = full ? end : str;

        switch (fmt.state) {
        case FORMAT_STATE_NONE: {
            // Most runs between directives are a few characters: a call costs more than the copy.
            size_t n = size_t(fmt.str - old);
            if (n >= 16) {
                pos = fmt_copy(pos, end, old, n);
                break;
            }
            size_t room = fmt_room(pos, end);
            for (size_t i = 0; i < n && i < room; i++)
                pos[i] = old[i];
            pos = fmt_advance(pos, n);
            break;
        }
        case FORMAT_STATE_NUM: {
            unsigned long long num;
            if (fmt.size == 8) {
                num = va_arg(args, unsigned long long);
            } else {
                unsigned v = va_arg(args, unsigned int);
                bool is_signed = fspec.flags & SIGN;
                if (fmt.size == 1)
                    num = is_signed ? (unsigned long long)(s8)v : (u8)v;
                else if (fmt.size == 2)
                    num = is_signed ? (unsigned long long)(s16)v : (u16)v;
                else
                    num = is_signed ? (unsigned long long)(s32)v : v;
            }
            pos = number(pos, end, num, fspec);
            break;
        }
        case FORMAT_STATE_WIDTH:
            fspec.field_width = va_arg(args, int);
            break;
        case FORMAT_STATE_PRECISION: {
            int prec = va_arg(args, int);
            if (prec < -32768 || prec > 32767) {
                WARN_ONCE(1, "precision %d too large", prec);
                prec = prec < 0 ? 0 : 32767;
            }
            fspec.precision = s16(prec);
            break;
        }
        case FORMAT_STATE_CHAR: {
            // The character takes at least one position.
            size_t pad = fspec.field_width > 1 ? size_t(fspec.field_width - 1) : 0;
            char c = char(va_arg(args, int));
            if (!(fspec.flags & LEFT)) {
                pos = fmt_fill(pos, end, ' ', pad);
                pad = 0;
            }
            pos = fmt_put_char(pos, end, c);
            pos = fmt_fill(pos, end, ' ', pad);
            break;
        }
        case FORMAT_STATE_STR:
            pos = string(pos, end, va_arg(args, const char *), fspec);
            break;
        case FORMAT_STATE_PTR:
            pos = pointer(fmt.str, pos, end, va_arg(args, void *), fspec);
            while (isalnum(*fmt.str))
                fmt.str++;
            break;
        case FORMAT_STATE_PERCENT_CHAR:
            pos = fmt_put_char(pos, end, '%');
            break;
        default: // an unsupported conversion ends the output here
            stop = true;
            break;
        }

        if (full) {
            beyond += reinterpret_cast<uintptr_t>(pos) - end_addr;
        } else {
            str = pos;
            full = reinterpret_cast<uintptr_t>(str) - reinterpret_cast<uintptr_t>(buf) >= size;
        }
    }

    if (size > 0) {
        if (!full)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    // Only absurd field widths make more output than an int can count.
    unsigned long long len = reinterpret_cast<uintptr_t>(str) - reinterpret_cast<uintptr_t>(buf) + beyond;
    return len > unsigned(FORMAT_SIZE_MAX) ? FORMAT_SIZE_MAX : int(len);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    int n = vsnprintf(buf, size, fmt, args);
    if (likely(size_t(n) < size))
        return n;
    return size ? int(size - 1) : 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
    return vsnprintf(buf, size_t(FORMAT_SIZE_MAX), fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size_t(FORMAT_SIZE_MAX), fmt, args);
    va_end(args);
    return n;
}

} // namespace vorel
