// The output operations of sequence files over the record's buffer.  Each keeps count below
// size or sets the overflow state (count == size) and then writes nothing more.
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

static void seq_set_overflow(seq_file *m) { m->count = m->size; }

void seq_vprintf(seq_file *m, const char *fmt, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        if (m->count + u32(len) < m->size) {
            m->count += u32(len);
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_printf(seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    seq_vprintf(m, fmt, args);
    va_end(args);
}

void seq_putc(seq_file *m, char c)
{
    if (m->count >= m->size)
        return;
    m->buf[m->count++] = c;
}

int seq_write(seq_file *m, const void *data, size_t len)
{
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += u32(len);
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

void __seq_puts(seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }

} // namespace vorel
