// Formatting into a fresh allocation: measure, allocate, format again; and arrays of
// numbered names, plain or kept by a device.
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kasprintf.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Runs the format twice: once with no buffer to learn the length, then into an allocation of that
// length plus one for the terminator. "id-%d" with 42 measures 5 and allocates 6 bytes. The caller
// owns the result and frees it with kfree.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    // The measuring pass consumes its argument list, so it works on a copy and leaves ap intact
    // for the second pass.
    va_copy(aq, ap);
    unsigned int first = unsigned(vsnprintf(nullptr, 0, fmt, aq));
    va_end(aq);
    auto *p = static_cast<char *>(__kmalloc_node_track_caller_noprof(first + 1, gfp, -1, 0));
    if (!p)
        return nullptr;
    unsigned int second = unsigned(vsnprintf(p, first + 1, fmt, ap));
    // The lengths differ when an argument, such as a string, changes between the passes. The write
    // stays bounded by first + 1, so a longer text is cut.
    WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first, second, fmt);
    return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}

// Skips the formatter for a format without '%' and for exactly "%s". The result may be a constant
// string that was not copied, so it must be released with kfree_const and not written to.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
    if (!strchr(fmt, '%'))
        return kstrdup_const(fmt, gfp);
    if (!strcmp(fmt, "%s")) {
        va_list aq;
        va_copy(aq, ap);
        const char *s = va_arg(aq, const char *);
        va_end(aq);
        return kstrdup_const(s, gfp);
    }
    return kvasprintf(gfp, fmt, ap);
}

char *kstrdup_and_replace(const char *src, char old, char repl, gfp_t gfp)
{
    char *s = kstrdup(src, gfp);
    if (!s)
        return nullptr;
    strreplace(s, old, repl);
    return s;
}

void kfree_strarray(char **array, size_t n)
{
    if (!array)
        return;
    for (size_t i = 0; i < n; i++)
        kfree(array[i]);
    kfree(array);
}

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
    size_t words;
    // One extra zeroed slot leaves a null after the last name; n = 0 yields an array holding just
    // that null.
    if (__builtin_add_overflow(n, size_t(1), &words))
        return nullptr;
    auto **names = static_cast<char **>(kcalloc(words, sizeof(char *), gfp));
    if (!names)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
        if (!names[i]) {
            // Entries 0 to i - 1 exist at this point, so i is the count to free.
            kfree_strarray(names, i);
            return nullptr;
        }
    }
    return names;
}

// The managed form: the array and its count in a resource record of the device, freed when the
// driver unbinds.
namespace {
struct strarray_res {
    char **array;
    size_t n;
};
} // namespace

void devm_kfree_strarray(device *, void *res)
{
    auto *r = static_cast<strarray_res *>(res);
    kfree_strarray(r->array, r->n);
}

char **devm_kasprintf_strarray(device *dev, const char *prefix, size_t n)
{
    auto *r = static_cast<strarray_res *>(devres_alloc(devm_kfree_strarray, sizeof(strarray_res), GFP_KERNEL));
    if (!r)
        return static_cast<char **>(ERR_PTR(-ENOMEM));
    r->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
    if (!r->array) {
        devres_free(r);
        return static_cast<char **>(ERR_PTR(-ENOMEM));
    }
    r->n = n;
    // Until the record is added, the device does not know it, which is why the failure path above
    // frees it by hand.
    devres_add(dev, r);
    return r->array;
}

} // namespace vorel
