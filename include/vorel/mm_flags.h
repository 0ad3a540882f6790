// The flag-name tables of the memory core, printed by the formatter's %pGp, %pGg and %pGv.
#pragma once

#include <vorel/types.h>

namespace vorel {

// A (mask, name) pair; a table ends with a null name.
struct trace_print_flags {
    unsigned long mask;
    const char *name;
};
extern const trace_print_flags pageflag_names[];
extern const trace_print_flags gfpflag_names[];
// The names of an area's flags (%pGv).
extern const trace_print_flags vmaflag_names[];

// A field packed into the page-flags word, printed after the flag names when its width is set.
struct page_flag_field {
    const char *name;
    unsigned width, shift;
    unsigned long mask;
};
extern const page_flag_field page_flag_fields[];
extern const unsigned nr_page_flag_fields;

} // namespace vorel
