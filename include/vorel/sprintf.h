// The kernel's printf-style formatter and its wrappers.
#pragma once

#include <stdarg.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

// The argument of %pV: a format and its argument list, printed in place.
struct va_format {
    const char *fmt;
    va_list *va;
};

} // namespace vorel
