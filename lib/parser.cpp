// Pattern matching of option words (match_token) and the extractors of its arguments.
// Arguments longer than a number can be are refused before parsing (-ERANGE).
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/parser.h>
#include <vorel/string.h>

namespace vorel {

// True when the whole of s matches pattern p; fills args with up to MAX_OPT_ARGS arguments.
static bool match_one(char *s, const char *p, substring args[])
{
    int argc = 0;

    // A null pattern matches any text, which makes it the closing entry of a match_table_t.
    if (!p)
        return true;
    for (;;) {
        long len = -1;
        const char *meta = strchr(p, '%');
        if (!meta)
            return strcmp(p, s) == 0;
        // The literal text before the '%' must agree. For "uid=%u" and "uid=1000" this skips 4
        // bytes, the number fills args[0], and the empty remainders then compare equal.
        if (strncmp(p, s, size_t(meta - p)))
            return false;
        s += meta - p;
        p = meta + 1;

        // A width such as the 4 in "%4s" only limits strings; the number conversions ignore it.
        if (isdigit(*p)) {
            char *end;
            len = long(simple_strtoul(p, &end, 10));
            p = end;
        } else if (*p == '%') {
            if (*s++ != '%')
                return false;
            p++;
            continue;
        }

        if (argc >= MAX_OPT_ARGS)
            return false;
        args[argc].from = s;
        switch (*p++) {
        case 's': {
            size_t str_len = strlen(s);
            if (str_len == 0)
                return false;
            if (len < 0 || size_t(len) > str_len)
                len = long(str_len);
            args[argc].to = s + len;
            break;
        }
        case 'd':
            simple_strtol(s, &args[argc].to, 0);
            goto num;
        case 'u':
            simple_strtoul(s, &args[argc].to, 0);
            goto num;
        case 'o':
            simple_strtoul(s, &args[argc].to, 8);
            goto num;
        case 'x':
            simple_strtoul(s, &args[argc].to, 16);
        num:
            // No digits were consumed, so an empty or non-numeric argument is a mismatch, not a
            // zero.
            if (args[argc].to == args[argc].from)
                return false;
            break;
        default:
            return false;
        }
        s = args[argc].to;
        argc++;
    }
}

// Tries the entries in order, so the first match wins. The table must end with a null pattern, or
// the loop runs past it. Failed attempts may already have written to args, so only the arguments
// of the matched entry mean anything.
int match_token(char *s, match_table_t table, substring args[])
{
    const match_token_entry *p;
    for (p = table; !match_one(s, p->pattern, args); p++)
        ;
    return p->token;
}

// Copies the argument into buf (NUL-terminated); false when it does not fit.
template <size_t N> static bool match_copy(const substring *s, char (&buf)[N])
{
    size_t len = size_t(s->to - s->from);
    // Equality is refused too, since the terminator needs a byte: a 24-byte buffer takes at most
    // 23 characters.
    if (len >= N)
        return false;
    memcpy(buf, s->from, len);
    buf[len] = '\0';
    return true;
}

constexpr size_t MATCH_NUMBER_BUF = 24;

int match_number(substring *s, int *result, int base)
{
    char buf[MATCH_NUMBER_BUF];
    char *endp;

    // The argument is a slice of a longer string, so it needs a terminated copy to stop the
    // conversion at its end.
    if (!match_copy(s, buf))
        return -ERANGE;
    long val = simple_strtol(buf, &endp, unsigned(base));
    if (endp == buf)
        return -EINVAL;
    *result = int(val);
    return 0;
}

int match_int(substring *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring *s, int *result) { return match_number(s, result, 8); }
int match_hex(substring *s, int *result) { return match_number(s, result, 16); }

int match_uint(substring *s, unsigned int *result)
{
    char buf[MATCH_NUMBER_BUF];
    if (!match_copy(s, buf))
        return -ERANGE;
    // Always decimal, unlike match_u64, whose base 0 takes the base from the prefix.
    return kstrtouint(buf, 10, result);
}

int match_u64(substring *s, u64 *result)
{
    char buf[MATCH_NUMBER_BUF];
    if (!match_copy(s, buf))
        return -ERANGE;
    return kstrtou64(buf, 0, result);
}

// '*' matches any run, '?' any one byte.  After a mismatch past a '*', the match restarts one
// byte further along str from the pattern position after that '*'.
bool match_wildcard(const char *pattern, const char *str)
{
    const char *s = str;
    const char *p = pattern;
    bool star = false;

    while (*s) {
        switch (*p) {
        case '?':
            s++;
            p++;
            break;
        case '*':
            star = true;
            str = s;
            // A '*' at the end of the pattern accepts whatever is left of the string.
            if (!*++p)
                return true;
            pattern = p;
            break;
        default:
            if (*s == *p) {
                s++;
                p++;
            } else {
                if (!star)
                    return false;
                // For "*ab" against "aab", the first 'a' matches but the second is not 'b', so the
                // match restarts at the second 'a' and succeeds.
                str++;
                s = str;
                p = pattern;
            }
            break;
        }
    }
    // The string is used up, so only '*' may remain in the pattern, each matching nothing.
    while (*p == '*')
        ++p;
    return !*p;
}

size_t match_strlcpy(char *dest, const substring *src, size_t size)
{
    // The full argument length is returned whatever was copied, so a result of size or more means
    // truncation. With size 0 dest is not touched.
    size_t ret = size_t(src->to - src->from);
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}

} // namespace vorel
