// The hosted build's copy, fill, compare, search, length and page-copy routines: the portable
// forms of what the console writes in assembly (lib/string_generic.cpp).  There is no cache-line
// zeroing on the host, so the copy is the plain forward copy.
#include <vorel/bug.h>
#include <vorel/string.h>

namespace vorel {

void *memcpy(void *dest, const void *src, size_t n) { return generic_memcpy(dest, src, n); }
void *memmove(void *dest, const void *src, size_t n) { return generic_memmove(dest, src, n); }
void *memset(void *dest, int c, size_t n) { return generic_memset(dest, c, n); }
int memcmp(const void *a, const void *b, size_t n) { return generic_memcmp(a, b, n); }
void *memchr(const void *s, int c, size_t n) { return generic_memchr(s, c, n); }
size_t strlen(const char *s) { return generic_strlen(s); }
void fill_linked_records(void *dest, const u32 tmpl[8], size_t n) { generic_fill_linked_records(dest, tmpl, n); }

void copy_page(void *dest, const void *src)
{
    WARN_ON(reinterpret_cast<uintptr>(dest) & 31);
    generic_memcpy(dest, src, 4096);
}

} // namespace vorel
