// Formatted output.  Conversions: %d %i %u %x %X %o %c %s %p %%, with the sizes l, ll and z, a
// width, the flags '-' (left adjust) and '0' (zero padding), and a precision (minimum digits
// of a number, maximum bytes of a string).  %p prints 0x and lowercase hex, or (nil) for NULL.
// Output to descriptors 0-15 goes through one buffer per descriptor, written out at each
// newline, when it fills, by flush() and at program exit; a child made by fork inherits the
// parent's unwritten text, so flush_all() before forking.
#pragma once

#include <stdarg.h>

#define RT_PRINTF(f, a) __attribute__((format(printf, f, a)))

extern "C" {

int printf(const char *fmt, ...) RT_PRINTF(1, 2);
int dprintf(int fd, const char *fmt, ...) RT_PRINTF(2, 3);
int vdprintf(int fd, const char *fmt, va_list ap) RT_PRINTF(2, 0);
// The length the whole text would have; at most size - 1 bytes and a NUL are stored.
int snprintf(char *buf, unsigned long size, const char *fmt, ...) RT_PRINTF(3, 4);
int vsnprintf(char *buf, unsigned long size, const char *fmt, va_list ap) RT_PRINTF(3, 0);
// The text and a newline, on descriptor 1.
int puts(const char *s);

// Writes out what is buffered for fd (0, or the write's negative error).
long flush(int fd);
void flush_all();

} // extern "C"
