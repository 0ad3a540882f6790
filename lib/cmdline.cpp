// Parsing of option strings: numbers and number lists with ranges ("1,3-6,8"), memory sizes
// with K/M/G/T/P/E suffixes, and the tokeniser that splits a command line into param=value
// words with double-quote handling.
#include <vorel/cmdline.h>
#include <vorel/ctype.h>
#include <vorel/kstrtox.h>
#include <vorel/string.h>

namespace vorel {

int get_option(char **str, int *pint)
{
    char *cur = *str;
    int value;

    if (!cur || !*cur)
        return GET_OPTION_NONE;
    if (*cur == '-')
        value = static_cast<int>(0u - static_cast<unsigned int>(simple_strtoull(++cur, str, 0)));
    else
        value = static_cast<int>(simple_strtoull(cur, str, 0));
    if (pint)
        *pint = value;
    if (cur == *str)
        return GET_OPTION_NONE;
    if (**str == ',') {
        (*str)++;
        return GET_OPTION_COMMA;
    }
    if (**str == '-')
        return GET_OPTION_RANGE;
    return GET_OPTION_LAST;
}

// The range lo-hi after get_option stored lo at *pint: fills lo, lo + 1, ... below hi into at
// most n slots and returns hi - lo (negative for a reversed range).  hi itself is read again as
// the next option.
static long long get_range(char **str, int *pint, int n)
{
    (*str)++;
    long long lo = *pint;
    long long hi = simple_strtol(*str, nullptr, 0);
    for (long long x = lo; n && x < hi; x++, n--)
        *pint++ = static_cast<int>(x);
    return hi - lo;
}

char *get_options(const char *str, int nints, int *ints)
{
    bool validate = nints == 0;
    char *s = const_cast<char *>(str);
    long long i = 1;

    while (i < nints || validate) {
        int *pint = validate ? ints : ints + i;
        int res = get_option(&s, pint);
        if (res == GET_OPTION_NONE)
            break;
        if (res == GET_OPTION_RANGE) {
            int n = validate ? 0 : int(nints - i);
            long long range_nums = get_range(&s, pint, n);
            if (range_nums < 0)
                break;
            i += range_nums - 1;
        }
        i++;
        if (res == GET_OPTION_LAST)
            break;
    }
    // A range may count past the room given: report only what was stored (or, when only
    // counting, what fits the count's type).
    long long count = i - 1;
    long long room = validate ? 0x7fffffff : nints - 1;
    ints[0] = static_cast<int>(count < room ? count : room);
    return s;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
    char *endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

    switch (*endptr) {
    case 'E': case 'e':
        ret <<= 10;
        fallthrough;
    case 'P': case 'p':
        ret <<= 10;
        fallthrough;
    case 'T': case 't':
        ret <<= 10;
        fallthrough;
    case 'G': case 'g':
        ret <<= 10;
        fallthrough;
    case 'M': case 'm':
        ret <<= 10;
        fallthrough;
    case 'K': case 'k':
        ret <<= 10;
        endptr++;
        break;
    default:
        break;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}

// Cuts the next word off args in place: param=value, with double quotes grouping blanks.
char *next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        // An '=' at the first position counts as none.
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    if (args[i]) {
        args[i] = '\0';
        args += i + 1;
    } else {
        args += i;
    }
    return skip_spaces(args);
}

bool parse_option_str(const char *str, const char *option)
{
    size_t len = strlen(option);

    while (*str) {
        if (!strncmp(str, option, len)) {
            str += len;
            if (!*str || *str == ',')
                return true;
        }
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}

} // namespace vorel
