// %pG: flag words printed with their symbolic names (page flags, allocation flags, memory-area
// flags), through the name tables of the memory core.
#include <vorel/mm_flags.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

namespace {

// Turns a flag word into text through a table of masks and names. flags_string checks the pointer,
// picks the table by the letter after 'G' and reads the word; format_flags then prints the names.
// Page flags take a longer path that prints the raw word first and adds the numeric fields packed
// into the same word.
constexpr format_spec default_str_spec = {0, 0, -1, -1};
constexpr format_spec default_flag_spec = {SPECIAL | SMALL, 16, -1, -1};
constexpr format_spec default_dec_spec = {0, 10, -1, -1};

char *put_str(char *buf, char *end, const char *s)
{
    while (*s)
        buf = fmt_put_char(buf, end, *s++);
    return buf;
}

char *format_page_flags(char *buf, char *end, unsigned long flags)
{
    buf = number(buf, end, flags, default_flag_spec);
    buf = fmt_put_char(buf, end, '(');
    char *inner = buf;
    // Only the low 21 bits are looked up as names, so field bits above them don't show up as
    // leftover hex.
    buf = format_flags(buf, end, flags & ((1ul << 21) - 1), pageflag_names);
    for (unsigned i = 0; i < nr_page_flag_fields; i++) {
        const page_flag_field &f = page_flag_fields[i];
        if (!f.width)
            continue;
        // If buf has not moved, no name came before, and the first field gets no '|'.
        if (buf != inner)
            buf = fmt_put_char(buf, end, '|');
        buf = put_str(buf, end, f.name);
        buf = fmt_put_char(buf, end, '=');
        buf = number(buf, end, (flags >> f.shift) & f.mask, default_dec_spec);
    }
    return fmt_put_char(buf, end, ')');
}

} // namespace

char *format_flags(char *buf, char *end, unsigned long flags, const trace_print_flags *names)
{
    for (; flags && names->name; names++) {
        unsigned long mask = names->mask;
        // A mask of several bits must match in full: 0x2 does not match 0x6.
        if ((flags & mask) != mask)
            continue;
        buf = string(buf, end, names->name, default_str_spec);
        flags &= ~mask;
        // Bits still set mean a name or the hex remainder follows: 0x5 with only 0x1 named "a"
        // gives "a|0x4".
        if (flags)
            buf = fmt_put_char(buf, end, '|');
    }
    if (flags)
        buf = number(buf, end, flags, default_flag_spec);
    return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, format_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, flags_ptr, fspec))
        return buf;
    switch (fmt[1]) {
    case 'p':
        return format_page_flags(buf, end, *static_cast<unsigned long *>(flags_ptr));
    case 'g':
        return format_flags(buf, end, *static_cast<gfp_t *>(flags_ptr), gfpflag_names);
    case 'v':
        return format_flags(buf, end, *static_cast<unsigned long *>(flags_ptr), vmaflag_names);
    default:
        return error_string(buf, end, "(%pG?)", fspec);
    }
}

} // namespace vorel
