// Plain C names of portable string routines, for the outside libraries compiled into the image
// (libfdt calls strnlen, strchr, strrchr, strcmp and strncmp).  memcpy, memmove, memset, memcmp,
// memchr and strlen carry their plain names in assembly (copy.S, string.S).
#include <vorel/string.h>

extern "C" {

size_t strnlen(const char *s, size_t max) { return vorel::strnlen(s, max); }
char *strchr(const char *s, int c) { return vorel::strchr(s, c); }
char *strrchr(const char *s, int c) { return vorel::strrchr(s, c); }
int strcmp(const char *a, const char *b) { return vorel::strcmp(a, b); }
int strncmp(const char *a, const char *b, size_t n) { return vorel::strncmp(a, b, n); }

} // extern "C"
