// Sequence files: a record that collects the text of a walk over records in a buffer, and the
// output operations a show method prints with.  count == size means the text did not fit
// (overflow): every operation that cannot place its whole output sets it and writes nothing
// more.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>
#include <stdarg.h>

namespace vorel {

struct seq_operations;
struct file;

struct seq_file {
    char *buf;
    u32 size;
    u32 from;
    u32 count;
    u32 pad_until;
    s64 index;
    s64 read_pos;
    int lock; // serialises read and seek; no sleeping lock exists to take yet
    const seq_operations *op;
    int poll_event;
    struct file *file;
    void *private_;
};

__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void seq_vprintf(seq_file *m, const char *fmt, va_list args);
void seq_putc(seq_file *m, char c);
void __seq_puts(seq_file *m, const char *s);
inline void seq_puts(seq_file *m, const char *s) { __seq_puts(m, s); }
int seq_write(seq_file *m, const void *data, size_t len);
inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }

} // namespace vorel
