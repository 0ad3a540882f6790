// A bounded text accumulator over a caller's buffer.  An append that does not fit sets the
// overflow mark (len = size + 1) instead of writing past the end, so callers test once at the
// end; every later append fails too.
#pragma once

#include <stdarg.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct seq_buf {
    char *buffer;
    unsigned int size;
    unsigned int len;
};

inline void seq_buf_clear(seq_buf *s)
{
    s->len = 0;
    if (s->size)
        s->buffer[0] = '\0';
}

inline void seq_buf_init(seq_buf *s, char *buf, unsigned int size)
{
    s->buffer = buf;
    s->size = size;
    seq_buf_clear(s);
}

inline bool seq_buf_has_overflowed(const seq_buf *s) { return s->len > s->size; }
inline void seq_buf_set_overflow(seq_buf *s) { s->len = s->size + 1; }
inline unsigned int seq_buf_used(const seq_buf *s) { return s->len < s->size ? s->len : s->size; }
inline unsigned int seq_buf_buffer_left(const seq_buf *s)
{
    return seq_buf_has_overflowed(s) ? 0 : s->size - s->len;
}

// Terminates the text (dropping the last byte of a full buffer) and returns it.
inline const char *seq_buf_str(seq_buf *s)
{
    if (!s->size)
        return "";
    if (s->len < s->size)
        s->buffer[s->len] = '\0';
    else
        s->buffer[s->size - 1] = '\0';
    return s->buffer;
}

int seq_buf_putc(seq_buf *s, unsigned char c);
int seq_buf_puts(seq_buf *s, const char *str);
int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len);
int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args);
__printf(2, 3) int seq_buf_printf(seq_buf *s, const char *fmt, ...);
void seq_buf_do_printk(seq_buf *s, const char *lvl);
int seq_buf_hex_dump(seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
                     int groupsize, const void *buf, size_t len, bool ascii);
// Copies the used bytes from start to user memory (lib/seq_buf_user.cpp).
// Writes the used bytes into the seq_file: seq_write's result.
struct seq_file;
int seq_buf_print_seq(seq_file *m, seq_buf *s);
int seq_buf_to_user(seq_buf *s, char *ubuf, size_t start, int cnt);

} // namespace vorel
