// Checks for table-driven test programs.  A failed check prints one line with the file, the
// line, the expression and, for comparisons, both values; the program ends with
// check_summary("name"), which prints "<name>: N passed, N failed" and gives the exit status
// (0 only when nothing failed).  check_case() labels the failures of the checks that follow
// (a table row, say) until it is called again; check_case(nullptr) clears the label.
#pragma once

#include <rt/stdio.h>

extern "C" {

void check_case(const char *fmt, ...) RT_PRINTF(1, 2);
int check_summary(const char *name);

// Records one check; the failure forms print the line.
void check_pass();
void check_fail(const char *file, int line, const char *expr);
// Values are printed in decimal and in hex of the compared type's width (bytes).
void check_fail_signed(const char *file, int line, const char *expr, long long got, long long want,
                       unsigned bytes);
void check_fail_unsigned(const char *file, int line, const char *expr, unsigned long long got,
                         unsigned long long want, unsigned bytes);
void check_fail_string(const char *file, int line, const char *expr, const char *got,
                       const char *want);

int check_strcmp(const char *a, const char *b);

} // extern "C"

namespace rt_check {

template <typename T> constexpr bool is_signed = T(-1) < T(0);
template <typename T> struct value_of {
    static constexpr bool pointer = false;
};
template <typename T> struct value_of<T *> {
    static constexpr bool pointer = true;
};

template <typename G, typename W>
inline bool eq(const char *file, int line, const char *expr, const G &got, const W &want)
{
    if (got == want) {
        check_pass();
        return true;
    }
    constexpr unsigned bytes = sizeof(G) > sizeof(W) ? sizeof(G) : sizeof(W);
    if constexpr (value_of<G>::pointer || value_of<W>::pointer)
        check_fail_unsigned(file, line, expr, (unsigned long)got, (unsigned long)want, bytes);
    else if constexpr (is_signed<G> || is_signed<W>)
        check_fail_signed(file, line, expr, (long long)got, (long long)want, bytes);
    else
        check_fail_unsigned(file, line, expr, (unsigned long long)got, (unsigned long long)want,
                            bytes);
    return false;
}

} // namespace rt_check

#define CHECK(cond)                                                                                \
    ((cond) ? (check_pass(), true) : (check_fail(__FILE__, __LINE__, "CHECK(" #cond ")"), false))

// Integers, pointers or enumerations compared with ==.
#define CHECK_EQ(got, want)                                                                        \
    rt_check::eq(__FILE__, __LINE__, "CHECK_EQ(" #got ", " #want ")", (got), (want))

// NUL-terminated strings compared by content.
#define CHECK_STR(got, want)                                                                       \
    ([&](const char *rt_g, const char *rt_w) {                                                     \
        if (check_strcmp(rt_g, rt_w) == 0) {                                                       \
            check_pass();                                                                          \
            return true;                                                                           \
        }                                                                                          \
        check_fail_string(__FILE__, __LINE__, "CHECK_STR(" #got ", " #want ")", rt_g, rt_w);       \
        return false;                                                                              \
    }((got), (want)))
