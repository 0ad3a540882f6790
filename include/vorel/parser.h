// Option-pattern matching for mount options and similar "name=value" words: match_token
// compares a word with a table of patterns ("uid=%u", "mode=%o", "ro") and records where each
// argument lies, and the match_ extractors turn those arguments into numbers or strings.
#pragma once

#include <vorel/types.h>

namespace vorel {

// One pattern of a table; the table ends with an entry whose pattern is NULL, and that entry's
// token is the result when nothing matches.
struct match_token_entry {
    int token;
    const char *pattern;
};
using match_table_t = const match_token_entry *;

constexpr int MAX_OPT_ARGS = 3;

// An argument found by match_token: [from, to) inside the parsed string.
struct substring {
    char *from;
    char *to;
};

int match_token(char *s, match_table_t table, substring args[]);
int match_int(substring *s, int *result);
int match_uint(substring *s, unsigned int *result);
int match_u64(substring *s, u64 *result);
int match_octal(substring *s, int *result);
int match_hex(substring *s, int *result);
int match_number(substring *s, int *result, int base);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring *src, size_t size);
// A heap copy of the argument, NULL when out of memory (lib/parser_strdup.cpp).
char *match_strdup(const substring *s);

} // namespace vorel
