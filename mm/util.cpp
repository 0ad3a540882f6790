// Heap copies of strings and buffers, and vmalloc arrays.  A string in the kernel's read-only data
// is immutable and lives for ever, so the _const forms share it instead of copying.
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

// The read-only data section, from its start up to the start of the start-up code (arch hook).
bool arch_is_kernel_rodata(unsigned long addr);

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    auto *buf = static_cast<char *>(__kmalloc_node_track_caller_noprof(len, gfp, -1, 0));
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (arch_is_kernel_rodata(reinterpret_cast<unsigned long>(s)))
        return s;
    return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
    if (!arch_is_kernel_rodata(reinterpret_cast<unsigned long>(p)))
        kfree(p);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    return kmemdup_nul(s, strnlen(s, max), gfp);
}

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kmalloc_node_track_caller_noprof(len, gfp, -1, 0);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
    if (!s)
        return nullptr;
    auto *buf = static_cast<char *>(__kmalloc_node_track_caller_noprof(len + 1, gfp, -1, 0));
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, element_size, &bytes))
        bytes = SIZE_MAX;
    return kmemdup_noprof(src, bytes, gfp);
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kvmalloc_node_noprof(len, 1, gfp, -1);
    if (p)
        memcpy(p, src, len);
    return p;
}

void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
        return nullptr;
    return __vmalloc_noprof(bytes, flags);
}

void *vmalloc_array_noprof(size_t n, size_t size) { return __vmalloc_array_noprof(n, size, GFP_KERNEL); }

void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags) { return __vmalloc_array_noprof(n, size, flags | __GFP_ZERO); }

void *vcalloc_noprof(size_t n, size_t size) { return __vmalloc_array_noprof(n, size, GFP_KERNEL | __GFP_ZERO); }

// The task's command line from the argument area of its address space, at most buflen bytes.
// Tasks here have no user address space (every task is a kernel thread), so there is none.
struct task_struct;
int get_cmdline(task_struct *, char *, int) { return 0; }

} // namespace vorel
