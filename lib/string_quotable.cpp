// kstrdup_quotable: a heap copy in which the control bytes \f \n \r \t \v \a \e, the backslash
// and the double quote are written as \xhh, so that the text can be quoted in a log message.
#include <vorel/bug.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/string_helpers.h>

namespace vorel {

static constexpr char quotable_escapes[] = "\f\n\r\t\v\a\x1b\\\"";

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
    if (!src)
        return nullptr;
    size_t slen = strlen(src);
    size_t dlen = size_t(string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, quotable_escapes));
    auto *dst = static_cast<char *>(kmalloc(dlen + 1, gfp));
    if (!dst)
        return nullptr;
    WARN_ON(size_t(string_escape_mem(src, slen, dst, dlen, ESCAPE_HEX, quotable_escapes)) != dlen);
    dst[dlen] = '\0';
    return dst;
}

} // namespace vorel
