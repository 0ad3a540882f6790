// The general-purpose allocator's interface (kmalloc and the heap string copies).  Callers in
// this tree that need it live in their own files, so that nothing else pulls it into a link.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr gfp_t __GFP_ZERO = 0x100;
constexpr gfp_t GFP_ATOMIC = 0x820;
constexpr gfp_t GFP_KERNEL = 0xcc0;
constexpr gfp_t GFP_USER = 0x100cc0;

void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);
// Frees memory from kmalloc or vmalloc (kvmalloc); NULL is accepted.
void kvfree(const void *p);
inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
// NULL when n * size overflows.
inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kmalloc(bytes, flags);
}

char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
void *memdup_user_nul(const void *src, size_t len);

} // namespace vorel
