// The formatted printer: one formatting loop over an output callback, used by the string and
// the descriptor forms.  Numbers are converted with 16-bit steps, so 64-bit values need no
// 64-bit division helper.
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

// The base of both output forms. count grows by the full length of each piece, whatever put
// stores, which is how vsnprintf can return the length of text it had to cut.
struct sink {
    void (*put)(sink *s, const char *p, unsigned long n);
    unsigned long count; // bytes formatted so far
};

void emit(sink *s, const char *p, unsigned long n)
{
    if (n) {
        s->put(s, p, n);
        s->count += n;
    }
}

void emit_repeat(sink *s, char c, long n)
{
    char chunk[16];
    memset(chunk, c, sizeof(chunk));
    // A count of zero or less prints nothing, so emit_field may pass a negative pad. For n = 20 it
    // emits 16, then 4, and stops at -12.
    for (; n > 0; n -= sizeof(chunk))
        emit(s, chunk, n < long(sizeof(chunk)) ? n : sizeof(chunk));
}

// Divides v by base (2..16) in place and returns the remainder.
unsigned divide_small(unsigned long long *v, unsigned base)
{
    unsigned long long q = 0;
    unsigned r = 0;
    // Long division in 16-bit digits, highest first. The remainder stays below base, so cur fits
    // in 20 bits and each quotient digit in 16. For 65546 / 10 the digits are 1 and 10: the first
    // leaves remainder 1, the second gives 65546 / 10 = 6554, remainder 6.
    for (int shift = 48; shift >= 0; shift -= 16) {
        unsigned cur = (r << 16) | unsigned((*v >> shift) & 0xffff);
        q |= (unsigned long long)(cur / base) << shift;
        r = cur % base;
    }
    *v = q;
    return r;
}

// Precision 0 and no precision differ: zero with precision 0 prints no digits, so the default has
// to be -1.
struct spec {
    bool left = false, zero = false;
    long width = 0;
    long precision = -1; // -1: none
};

// One field: prefix (sign or 0x), then the digits, padded to the width.
void emit_field(sink *s, const spec &f, const char *prefix, const char *body, long len,
                long min_digits)
{
    long plen = strlen(prefix);
    long zeros = min_digits > len ? min_digits - len : 0;
    long pad = f.width - plen - zeros - len;
    // The '0' flag turns the padding into zeros, unless '-' or a precision is given. %05d of -42
    // has pad 2, which becomes two zeros: -0042. %8.3d of 42 keeps five spaces before 042.
    if (f.zero && !f.left && f.precision < 0) {
        zeros += pad > 0 ? pad : 0;
        pad = 0;
    }
    if (!f.left)
        emit_repeat(s, ' ', pad);
    // The prefix goes before the zeros, so the sign or 0x stays in front of the padded digits.
    emit(s, prefix, plen);
    emit_repeat(s, '0', zeros);
    emit(s, body, len);
    if (f.left)
        emit_repeat(s, ' ', pad);
}

void emit_number(sink *s, const spec &f, unsigned long long v, bool negative, unsigned base,
                 bool upper, const char *prefix)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The longest body is a 64-bit value in octal, 22 digits.
    char buf[24];
    // Digits come out lowest first, so buf is filled from its end and n is the index of the first
    // digit. With no digits n stays 24 and the body is empty.
    int n = sizeof(buf);
    // C prints no digits for a zero with precision 0.
    if (!(v == 0 && f.precision == 0))
        do
            buf[--n] = digits[divide_small(&v, base)];
        while (v);
    emit_field(s, f, negative ? "-" : prefix, buf + n, sizeof(buf) - n, f.precision);
}

long read_decimal(const char **p)
{
    // Without digits the result is 0, so "%.s" means precision 0.
    long v = 0;
    while (**p >= '0' && **p <= '9')
        v = v * 10 + (*(*p)++ - '0');
    return v;
}

int format(sink *s, const char *fmt, va_list ap)
{
    while (*fmt) {
        // Kept so that an unknown conversion can be printed whole, from its '%'.
        const char *start = fmt;
        if (*fmt != '%') {
            while (*fmt && *fmt != '%')
                fmt++;
            emit(s, start, fmt - start);
            continue;
        }
        fmt++;
        spec f;
        // Flags may come in any order and repeat. A leading 0 is taken here, before the width is
        // read.
        for (;; fmt++) {
            if (*fmt == '-')
                f.left = true;
            else if (*fmt == '0')
                f.zero = true;
            else
                break;
        }
        f.width = read_decimal(&fmt);
        if (*fmt == '.') {
            fmt++;
            f.precision = read_decimal(&fmt);
        }
        int size = 0; // 0 int, 1 long, 2 long long, 3 size_t
        if (*fmt == 'l') {
            size = 1;
            if (*++fmt == 'l') {
                size = 2;
                fmt++;
            }
        } else if (*fmt == 'z') {
            size = 3;
            fmt++;
        }
        char conv = *fmt;
        // The closing NUL is not stepped over, so a format that ends inside a conversion prints
        // that tail and the outer loop stops.
        if (conv)
            fmt++;
        switch (conv) {
        case 'd':
        case 'i': {
            // The type read must match the one the caller passed, or later arguments are misread.
            // Sizes 1 and 3 both read a long.
            long long v = size == 2   ? va_arg(ap, long long)
                          : size == 0 ? va_arg(ap, int)
                                      : va_arg(ap, long);
            // Negating in unsigned arithmetic also works for the lowest long long, whose magnitude
            // does not fit the signed type.
            unsigned long long u = v < 0 ? 0 - (unsigned long long)v : (unsigned long long)v;
            emit_number(s, f, u, v < 0, 10, false, "");
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v = size == 2   ? va_arg(ap, unsigned long long)
                                   : size == 0 ? va_arg(ap, unsigned)
                                               : va_arg(ap, unsigned long);
            unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            emit_number(s, f, v, false, base, conv == 'X', "");
            break;
        }
        case 'p': {
            auto v = reinterpret_cast<unsigned long>(va_arg(ap, void *));
            if (v)
                emit_number(s, f, v, false, 16, false, "0x");
            else
                emit_field(s, f, "", "(nil)", 5, 0);
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int));
            spec g = f;
            // Cleared so that a precision does not switch off the '0' flag in emit_field.
            g.precision = -1;
            emit_field(s, g, "", &c, 1, 0);
            break;
        }
        case 's': {
            const char *str = va_arg(ap, const char *);
            if (!str)
                str = "(null)";
            // With a precision, strnlen reads no further than that many bytes, so the string then
            // needs no NUL within them.
            long len = f.precision >= 0 ? strnlen(str, f.precision) : strlen(str);
            spec g = f;
            g.precision = -1;
            g.zero = false;
            emit_field(s, g, "", str, len, 0);
            break;
        }
        case '%':
            emit(s, "%", 1);
            break;
        default: // not a conversion: print it as it stands
            emit(s, start, fmt - start);
            break;
        }
    }
    // Capped at the largest int, so a huge count cannot turn into a negative result that looks
    // like an error.
    return s->count > 0x7fffffff ? 0x7fffffff : int(s->count);
}

// The string form.
struct string_sink : sink {
    char *buf;
    unsigned long size, len;
};

void string_put(sink *s, const char *p, unsigned long n)
{
    auto *ss = static_cast<string_sink *>(s);
    // Written as len + 1 < size so that size 0 stores nothing and size - 1 cannot wrap. One byte
    // stays free for the NUL: with size 8, a 10-byte text stores 7 while count reaches 10.
    if (ss->len + 1 < ss->size) {
        unsigned long room = ss->size - 1 - ss->len;
        unsigned long k = n < room ? n : room;
        memcpy(ss->buf + ss->len, p, k);
        ss->len += k;
    }
}

// The descriptor form: one buffer per descriptor 0-15; others use a buffer of the call.
constexpr int buffered_fds = 16;
constexpr unsigned long buffer_size = 256;

// len stays below buffer_size between calls, because fd_put flushes a buffer as soon as it fills.
struct fd_buffer {
    unsigned long len;
    char data[buffer_size];
};

fd_buffer fd_buffers[buffered_fds];

long write_all(int fd, const char *p, unsigned long n)
{
    while (n) {
        // The kernel may take only part of the data, so the loop goes on from where the write
        // stopped. An error ends it with the rest unsent.
        long r = write(fd, p, n);
        if (r < 0)
            return r;
        if (r == 0)
            return -5; // EIO: no progress
        p += r;
        n -= r;
    }
    return 0;
}

struct fd_sink : sink {
    int fd;
    fd_buffer *b;
    long error;
};

long flush_buffer(int fd, fd_buffer *b)
{
    long r = write_all(fd, b->data, b->len);
    // Emptied even after a failed write, dropping the unsent text. Otherwise a full buffer would
    // leave fd_put no room and its loop would never advance.
    b->len = 0;
    return r;
}

void fd_put(sink *s, const char *p, unsigned long n)
{
    auto *fs = static_cast<fd_sink *>(s);
    fd_buffer *b = fs->b;
    while (n) {
        unsigned long k = buffer_size - b->len;
        if (k > n)
            k = n;
        const char *nl = static_cast<const char *>(memchr(p, '\n', k));
        // Cuts the piece just after the newline, so each line is flushed by itself. "ab\ncd"
        // writes "ab\n" and leaves "cd" in the buffer.
        if (nl)
            k = nl + 1 - p;
        memcpy(b->data + b->len, p, k);
        b->len += k;
        p += k;
        n -= k;
        if (nl || b->len == buffer_size) {
            // Formatting goes on after an error; vdprintf reports the last one.
            long r = flush_buffer(fs->fd, b);
            if (r < 0)
                fs->error = r;
        }
    }
}

} // namespace

extern "C" {

int vsnprintf(char *buf, unsigned long size, const char *fmt, va_list ap)
{
    string_sink s;
    s.put = string_put;
    s.count = 0;
    s.buf = buf;
    s.size = size;
    s.len = 0;
    int n = format(&s, fmt, ap);
    // With size 0 buf is not touched.
    if (size)
        buf[s.len] = 0;
    return n;
}

int snprintf(char *buf, unsigned long size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vdprintf(int fd, const char *fmt, va_list ap)
{
    fd_buffer local;
    fd_sink s;
    s.put = fd_put;
    s.count = 0;
    s.fd = fd;
    s.error = 0;
    // Descriptors 0-15 keep an unfinished line for the next call. The local buffer ends with this
    // call, so its remainder must be written before returning.
    bool own = fd >= 0 && fd < buffered_fds;
    if (own) {
        s.b = &fd_buffers[fd];
    } else {
        local.len = 0;
        s.b = &local;
    }
    int n = format(&s, fmt, ap);
    if (!own && local.len) {
        long r = flush_buffer(fd, &local);
        if (r < 0)
            s.error = r;
    }
    return s.error < 0 ? int(s.error) : n;
}

int dprintf(int fd, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(fd, fmt, ap);
    va_end(ap);
    return n;
}

int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(1, fmt, ap);
    va_end(ap);
    return n;
}

int puts(const char *s)
{
    return printf("%s\n", s);
}

long flush(int fd)
{
    // A descriptor outside 0-15 holds nothing between calls, so there is nothing to write.
    if (fd < 0 || fd >= buffered_fds || !fd_buffers[fd].len)
        return 0;
    return flush_buffer(fd, &fd_buffers[fd]);
}

void flush_all()
{
    for (int fd = 0; fd < buffered_fds; fd++)
        flush(fd);
}

} // extern "C"
