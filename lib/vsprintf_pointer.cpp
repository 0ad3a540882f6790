// The %p directive of the formatter: the letters after the 'p' choose how the argument prints.
// A plain %p never shows a kernel address.  It prints a keyed hash of the address; until the
// key exists (it comes from the random generator) it prints "(ptrval)".  This build has no key
// yet, so plain %p always takes the "(ptrval)" form; NULL and error values are no secret and
// print as they are.  %px prints the raw address and %pe an error pointer's name.
#include <vorel/err.h>
#include <vorel/errname.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

char *pointer_string(char *buf, char *end, const void *ptr, format_spec spec)
{
    spec.base = 16;
    spec.flags |= SMALL;
    if (spec.field_width == -1) {
        spec.field_width = 8;
        spec.flags |= ZEROPAD;
    }
    return number(buf, end, reinterpret_cast<uintptr_t>(ptr), spec);
}

namespace {

char *default_pointer(char *buf, char *end, const void *ptr, format_spec spec)
{
    if (!ptr || IS_ERR(ptr))
        return pointer_string(buf, end, ptr, spec);
    // No hashing key yet: say so in the pointer's own width.
    spec.field_width = 8;
    return error_string(buf, end, "(ptrval)", spec);
}

// An error pointer by the name of its error number, or in signed decimal when the number has
// no name; any other pointer in the plain form.
char *err_ptr(char *buf, char *end, void *ptr, format_spec spec)
{
    if (!IS_ERR(ptr))
        return default_pointer(buf, end, ptr, spec);
    int err = int(PTR_ERR(ptr));
    const char *sym = errname(err);
    if (sym)
        return string_nocheck(buf, end, sym, spec);
    spec.flags |= SIGN;
    spec.base = 10;
    return number(buf, end, (unsigned long long)(long long)err, spec);
}

} // namespace

char *pointer(const char *fmt, char *buf, char *end, void *ptr, format_spec spec)
{
    switch (*fmt) {
    case 'G':
        return flags_string(buf, end, ptr, spec, fmt);
    case 'x':
        return pointer_string(buf, end, ptr, spec);
    case 'e':
        return err_ptr(buf, end, ptr, spec);
    default:
        return default_pointer(buf, end, ptr, spec);
    }
}

} // namespace vorel
