// Formatting and string arrays into fresh kmalloc allocations.
#pragma once

#include <stdarg.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
// fmt itself (or the one "%s" argument) when it needs no copy; free with kfree_const.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap);
char *kstrdup_and_replace(const char *src, char old, char repl, gfp_t gfp);
void kfree_strarray(char **array, size_t n);
// n names "prefix-0" ... "prefix-(n-1)" and a NULL.
char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
// The same kept by the device (freed when its driver unbinds), or an error pointer (-ENOMEM);
// devm_kfree_strarray is the record's release.
struct device;
char **devm_kasprintf_strarray(device *dev, const char *prefix, size_t n);
void devm_kfree_strarray(device *dev, void *res);

} // namespace vorel
