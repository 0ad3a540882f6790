// The sequence buffer's appends, hex output and printing to the kernel log.
#include <vorel/bug.h>
#include <vorel/hexdump.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/seq_buf.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Room for n more bytes; written so that no sum can wrap.
static bool seq_buf_can_fit(const seq_buf *s, size_t n)
{
    return s->len <= s->size && n <= s->size - s->len;
}

int seq_buf_putc(seq_buf *s, unsigned char c)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, 1)) {
        s->buffer[s->len++] = char(c);
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

// The string and its NUL must fit; the NUL does not count, so the next append overwrites it.
int seq_buf_puts(seq_buf *s, const char *str)
{
    size_t len = strlen(str) + 1;

    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, len)) {
        memcpy(s->buffer + s->len, str, len);
        s->len += unsigned(len - 1);
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, len)) {
        memcpy(s->buffer + s->len, mem, len);
        s->len += len;
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

constexpr unsigned int MAX_MEMHEX_BYTES = 8;
constexpr unsigned int HEX_CHARS = MAX_MEMHEX_BYTES * 2 + 1;

// Chunks of up to 8 bytes, each as hex digits in memory order followed by one blank.
int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len)
{
    char hex[HEX_CHARS];
    const u8 *data = static_cast<const u8 *>(mem);

    WARN_ON(s->size == 0);
    while (len) {
        unsigned int chunk = min(len, MAX_MEMHEX_BYTES);
        unsigned int j = 0;
        for (unsigned int i = 0; i < chunk; i++)
            j = unsigned(hex_byte_pack(hex + j, data[i]) - hex);
        if (WARN_ON_ONCE(j == 0 || j / 2 > len))
            break;
        hex[j++] = ' ';
        seq_buf_putmem(s, hex, j);
        if (seq_buf_has_overflowed(s))
            return -1;
        len -= chunk;
        data += chunk;
    }
    return 0;
}

// Succeeds only when the whole output and its NUL fit; a partial text stays but does not count.
int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args)
{
    WARN_ON(s->size == 0);
    if (s->len < s->size) {
        int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
        if (len >= 0 && s->len + unsigned(len) < s->size) {
            s->len += unsigned(len);
            return 0;
        }
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_printf(seq_buf *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = seq_buf_vprintf(s, fmt, ap);
    va_end(ap);
    return ret;
}

// Logs the text line by line; a last line without a newline gets one.
void seq_buf_do_printk(seq_buf *s, const char *lvl)
{
    if (s->size == 0 || s->len == 0)
        return;
    const char *start = seq_buf_str(s);
    const char *lf;
    while ((lf = strchr(start, '\n'))) {
        int len = int(lf - start) + 1;
        printk("%s%.*s", lvl, len, start);
        start = lf + 1;
    }
    if (*start)
        printk("%s%s\n", lvl, start);
}

static int seq_buf_row(void *s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = seq_buf_vprintf(static_cast<seq_buf *>(s), fmt, args);
    va_end(args);
    return ret;
}

int seq_buf_hex_dump(seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
                     int groupsize, const void *buf, size_t len, bool ascii)
{
    return hex_dump_rows(seq_buf_row, s, prefix_str, prefix_type, rowsize, groupsize, buf, len, ascii);
}

int seq_buf_print_seq(seq_file *m, seq_buf *s)
{
    return seq_write(m, s->buffer, seq_buf_used(s));
}

} // namespace vorel
