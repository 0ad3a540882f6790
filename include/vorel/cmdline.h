// Command-line helpers: integers and integer lists from option strings, sizes with binary
// suffixes, splitting a command line into parameter and value words, testing a comma-separated
// option list, and argument vectors.
#pragma once

#include <vorel/types.h>

namespace vorel {

// get_option results.
constexpr int GET_OPTION_NONE = 0;   // no number (or an empty string)
constexpr int GET_OPTION_LAST = 1;   // a number that ends the list
constexpr int GET_OPTION_COMMA = 2;  // a number followed by a comma (consumed)
constexpr int GET_OPTION_RANGE = 3;  // a number followed by '-': the start of a range

int get_option(char **str, int *pint);
// ints[0] receives the count of numbers stored in ints[1..nints-1]; nints 0 only counts.
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
char *next_arg(char *args, char **param, char **val);
bool parse_option_str(const char *str, const char *option);

// Allocating helpers (lib/argv_split.cpp, lib/parse_int_array.cpp).
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
int parse_int_array(const char *buf, size_t count, int **array);
int parse_int_array_user(const char *ubuf, size_t count, int **array);

} // namespace vorel
