// Byte-string and memory routines.  Comparisons treat bytes as unsigned.  None of them takes a
// lock or sleeps; none checks for NULL.
//
// Where they come from: the hot routines (memcpy, memmove, memset, memcmp, memchr, strlen),
// fill_linked_records and copy_page are hand-written assembly on the console (arch/powerpc/lib),
// which also gives them their plain C names for the compiler and the outside libraries.  An arch layer without its own
// takes the portable forms below (generic_memcpy ...) from lib/string_generic.cpp, as the hosted
// layer does.  Everything else is portable and lives in lib/string.cpp.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);
void *memset16(u16 *dest, u16 v, size_t count);
void *memset32(u32 *dest, u32 v, size_t count);
void *memset64(u64 *dest, u64 v, size_t count);
int memcmp(const void *a, const void *b, size_t n);
int bcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *s, int c, size_t n);
void *memchr_inv(const void *s, int c, size_t n);
void memcpy_and_pad(void *dest, size_t dlen, const void *src, size_t slen, int pad);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
char *strcpy(char *dest, const char *src);
char *stpcpy(char *dest, const char *src);
char *strcat(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t n);
char *strncat(char *dest, const char *src, size_t n);
ssize_t sized_strscpy(char *dest, const char *src, size_t size);
size_t strlcat(char *dest, const char *src, size_t size);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t n, int c);
char *strnchrnul(const char *s, size_t n, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *accept);
char *strsep(char **s, const char *delims);
char *strstr(const char *s, const char *find);
char *strnstr(const char *s, const char *find, size_t len);
char *skip_spaces(const char *s);
char *strim(char *s);
char *strreplace(char *s, char old, char repl);
bool sysfs_streq(const char *a, const char *b);
int match_string(const char *const *array, size_t n, const char *s);
int __sysfs_match_string(const char *const *array, size_t n, const char *s);

// strscpy(dest, src[, size]): the size defaults to the destination array's size.
// Whole-page copy (4 KiB); the destination must be 32-byte aligned (else a warning).
void copy_page(void *dest, const void *src);
// n records of eight words from the word-aligned dest, each a copy of tmpl but for words 1 and 2,
// which hold the address of the record's own word 1 (an empty list head at that word).
void fill_linked_records(void *dest, const u32 tmpl[8], size_t n);

// Portable forms of the routines the console writes in assembly, for arch layers without their
// own.  Same contracts as the routines above; generic_memcpy is the plain forward copy (it also
// serves overlapping ranges with dest below src).
void *generic_memcpy(void *dest, const void *src, size_t n);
void *generic_backwards_memcpy(void *dest, const void *src, size_t n);
void *generic_memmove(void *dest, const void *src, size_t n);
void *generic_memset(void *dest, int c, size_t n);
void generic_fill_linked_records(void *dest, const u32 tmpl[8], size_t n);
int generic_memcmp(const void *a, const void *b, size_t n);
void *generic_memchr(const void *s, int c, size_t n);
size_t generic_strlen(const char *s);

template <size_t N> inline ssize_t strscpy(char (&dest)[N], const char *src) { return sized_strscpy(dest, src, N); }
inline ssize_t strscpy(char *dest, const char *src, size_t size) { return sized_strscpy(dest, src, size); }

// A new NULL-terminated array of a's pointers followed by b's (the caller kfrees it), or NULL
// when there is no memory or the result would have 2^30 entries or more.
void **__memcat_p(void **a, void **b);
template <typename T> inline T **memcat_p(T **a, T **b)
{
    return reinterpret_cast<T **>(__memcat_p(reinterpret_cast<void **>(a), reinterpret_cast<void **>(b)));
}

} // namespace vorel
