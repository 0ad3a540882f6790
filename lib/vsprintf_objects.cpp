// The %p extensions that print kernel objects: resources (%pR, %pr), ranges (%pra), times and
// dates (%pt), dentries and the dentries of files (%pd, %pD), device-tree nodes (%pOF) and firmware nodes (%pfw).  Each checks its pointer first (NULL prints "(null)", the first
// and last pages "(efault)") and reads the object without locks: the caller holds it.
#include <vorel/ctype.h>
#include <vorel/dcache.h>
#include <vorel/ioport.h>
#include <vorel/of.h>
#include <vorel/range.h>
#include <vorel/rtc.h>
#include <vorel/string.h>
#include <vorel/time64.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

namespace {

constexpr format_spec default_str_spec = {0, 0, -1, -1};
constexpr format_spec default_dec_spec = {0, 10, -1, 0};
constexpr format_spec year_spec = {ZEROPAD, 10, -1, 4};
constexpr format_spec two_digits_spec = {ZEROPAD, 10, -1, 2};
constexpr format_spec nanoseconds_spec = {ZEROPAD, 10, -1, 9};

constexpr format_spec range_bound_spec = {SPECIAL | SMALL | ZEROPAD, 16, -1, 18};
constexpr format_spec io_spec = {SPECIAL | SMALL | ZEROPAD, 16, -1, 6};
constexpr format_spec mem_spec = {SPECIAL | SMALL | ZEROPAD, 16, -1, 10};
constexpr format_spec bus_spec = {SMALL | ZEROPAD, 16, -1, 2};
constexpr format_spec res_type_spec = {LEFT, 0, 10, -1};
constexpr format_spec res_flag_spec = {SPECIAL | SMALL, 16, -1, -1};

// ---- Resources and ranges.

// start and, when end differs, '-' and end.
char *hex_range(char *buf, char *end, u64 start, u64 end_value, format_spec fspec)
{
    buf = number(buf, end, start, fspec);
    if (start == end_value)
        return buf;
    buf = fmt_put_char(buf, end, '-');
    return number(buf, end, end_value, fspec);
}

// ---- Times and dates.

// The broken-down time as the letters in fmt (up to four) choose: 'd' date only, 't' time
// only, 'r' year and month as stored, 's' a space between date and time.
char *rtc_str(char *buf, char *end, const rtc_time *tm, format_spec fspec, const char *fmt)
{
    bool have_t = true, have_d = true, raw = false, iso8601_separator = true, found = false;
    // Only the letters of the directive count: the formatter ends it at the first character
    // that is not alphanumeric.
    for (int count = 0; count < 4 && isalnum(fmt[count]); count++) {
        switch (fmt[count]) {
        case 'd':
            have_t = false;
            found = true;
            break;
        case 't':
            have_d = false;
            found = true;
            break;
        case 'r':
            raw = true;
            break;
        case 's':
            iso8601_separator = false;
            break;
        }
    }
    if (found && !have_t && !have_d)
        have_t = have_d = true;
    if (have_d) {
        long year = tm->tm_year + (raw ? 0 : 1900);
        int mon = tm->tm_mon + (raw ? 0 : 1);
        buf = number(buf, end, static_cast<unsigned long long>(year), year_spec);
        buf = fmt_put_char(buf, end, '-');
        buf = number(buf, end, static_cast<unsigned long long>(mon), two_digits_spec);
        buf = fmt_put_char(buf, end, '-');
        buf = number(buf, end, static_cast<unsigned long long>(tm->tm_mday), two_digits_spec);
    }
    if (have_d && have_t)
        buf = fmt_put_char(buf, end, iso8601_separator ? 'T' : ' ');
    if (have_t) {
        buf = number(buf, end, static_cast<unsigned long long>(tm->tm_hour), two_digits_spec);
        buf = fmt_put_char(buf, end, ':');
        buf = number(buf, end, static_cast<unsigned long long>(tm->tm_min), two_digits_spec);
        buf = fmt_put_char(buf, end, ':');
        buf = number(buf, end, static_cast<unsigned long long>(tm->tm_sec), two_digits_spec);
    }
    return buf;
}

char *time64_str(char *buf, char *end, time64_t time, format_spec fspec, const char *fmt)
{
    tm t;
    time64_to_tm(time, 0, &t);
    rtc_time rtc = {};
    rtc.tm_sec = t.tm_sec;
    rtc.tm_min = t.tm_min;
    rtc.tm_hour = t.tm_hour;
    rtc.tm_mday = t.tm_mday;
    rtc.tm_mon = t.tm_mon;
    rtc.tm_year = int(t.tm_year);
    return rtc_str(buf, end, &rtc, fspec, fmt);
}

char *timespec64_str(char *buf, char *end, const timespec64 *ts, format_spec fspec, const char *fmt)
{
    if (fmt[2] == 'p')
        buf = number(buf, end, static_cast<unsigned long long>(ts->tv_sec), default_dec_spec);
    else
        buf = time64_str(buf, end, ts->tv_sec, fspec, fmt + 2);
    buf = fmt_put_char(buf, end, '.');
    return number(buf, end, static_cast<unsigned long long>(ts->tv_nsec), nanoseconds_spec);
}

// ---- Device-tree and firmware nodes.

// The firmware-node operations the full path walks; a node without one has no parent, no
// prefix or no name.
// The parent's reference is dropped at once: the child being printed keeps its ancestors.
const fwnode_handle *fwnode_parent_of(const fwnode_handle *fwnode)
{
    fwnode_handle *parent = fwnode->ops && fwnode->ops->get_parent ? fwnode->ops->get_parent(fwnode) : nullptr;
    if (parent && parent->ops && parent->ops->put)
        parent->ops->put(parent);
    return parent;
}

const char *fwnode_name_of(const fwnode_handle *fwnode)
{
    return fwnode->ops && fwnode->ops->get_name ? fwnode->ops->get_name(fwnode) : nullptr;
}

const char *fwnode_name_prefix_of(const fwnode_handle *fwnode)
{
    return fwnode->ops && fwnode->ops->get_name_prefix ? fwnode->ops->get_name_prefix(fwnode) : "";
}

// The strings of the node's "compatible" property, read from the node's own list: the first,
// or the one after cur; NULL past the last.
const char *compatible_next(const device_node *dn, const char *cur)
{
    for (const property *pp = dn->properties; pp; pp = pp->next) {
        if (!pp->name || strcmp(pp->name, "compatible"))
            continue;
        const char *value = static_cast<const char *>(pp->value);
        if (!value || pp->length <= 0)
            return nullptr;
        const char *p = cur ? cur + strnlen(cur, size_t(value + pp->length - cur)) + 1 : value;
        return p < value + pp->length ? p : nullptr;
    }
    return nullptr;
}

} // namespace

char *fwnode_full_name_string(const fwnode_handle *fwnode, char *buf, char *end)
{
    unsigned depth = 0;
    for (const fwnode_handle *p = fwnode_parent_of(fwnode); p; p = fwnode_parent_of(p))
        depth++;
    for (int d = int(depth); d >= 0; d--) {
        const fwnode_handle *node = fwnode;
        for (int i = 0; i < d; i++)
            node = fwnode_parent_of(node);
        buf = string(buf, end, fwnode_name_prefix_of(node), default_str_spec);
        buf = string(buf, end, fwnode_name_of(node), default_str_spec);
    }
    return buf;
}

char *resource_string(char *buf, char *end, const void *ptr, format_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;
    const auto *res = static_cast<const resource *>(ptr);
    bool decode = fmt[0] == 'R';
    // Type, two bounds, the decoded words and the raw flags: assembled here, then printed to
    // the caller's width and precision.
    char sym[96];
    char *p = sym, *pend = sym + sizeof(sym) - 1;
    p = fmt_put_char(p, pend, '[');
    const char *type;
    format_spec bound;
    if (res->flags & IORESOURCE_IO) {
        type = "io  ";
        bound = io_spec;
    } else if (res->flags & IORESOURCE_MEM) {
        type = "mem ";
        bound = mem_spec;
    } else if (res->flags & IORESOURCE_IRQ) {
        type = "irq ";
        bound = default_dec_spec;
    } else if (res->flags & IORESOURCE_DMA) {
        type = "dma ";
        bound = default_dec_spec;
    } else if (res->flags & IORESOURCE_BUS) {
        type = "bus ";
        bound = bus_spec;
    } else {
        // An unknown type: its flags are printed raw.
        type = "??? ";
        bound = mem_spec;
        decode = false;
    }
    p = string(p, pend, type, res_type_spec);
    if (decode && (res->flags & IORESOURCE_UNSET)) {
        p = fmt_copy(p, pend, "size ", 5);
        p = number(p, pend, u64(resource_size(res)), bound);
    } else {
        p = hex_range(p, pend, res->start, res->end, bound);
    }
    if (decode) {
        if (res->flags & IORESOURCE_MEM_64)
            p = fmt_copy(p, pend, " 64bit", 6);
        if (res->flags & IORESOURCE_PREFETCH)
            p = fmt_copy(p, pend, " pref", 5);
        if (res->flags & IORESOURCE_WINDOW)
            p = fmt_copy(p, pend, " window", 7);
        if (res->flags & IORESOURCE_DISABLED)
            p = fmt_copy(p, pend, " disabled", 9);
    } else {
        p = fmt_copy(p, pend, " flags ", 7);
        p = number(p, pend, res->flags, res_flag_spec);
    }
    p = fmt_put_char(p, pend, ']');
    *p = 0;
    return string_nocheck(buf, end, sym, fspec);
}

char *range_string(char *buf, char *end, const void *ptr, format_spec fspec)
{
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;
    const auto *ra = static_cast<const range *>(ptr);
    // "[range " and two 18-character bounds: assembled here, then printed to the caller's width
    // and precision.
    char sym[48];
    char *p = sym, *pend = sym + sizeof(sym);
    p = fmt_copy(p, pend, "[range ", 7);
    p = hex_range(p, pend, ra->start, ra->end, range_bound_spec);
    p = fmt_put_char(p, pend, ']');
    *p = 0;
    return string_nocheck(buf, end, sym, fspec);
}

char *dentry_name(char *buf, char *end, const dentry *d, format_spec fspec, const char *fmt)
{
    int depth = (fmt[1] >= '2' && fmt[1] <= '4') ? fmt[1] - '0' : 1;
    const char *names[4];
    int n = 0;
    // Under RCU the names and parents read stay valid while a rename changes them.
    rcu_read_lock();
    for (const dentry *p = d; n < depth; n++) {
        if (check_pointer(&buf, end, p, fspec)) {
            rcu_read_unlock();
            return buf;
        }
        const dentry *parent = READ_ONCE(p->d_parent);
        names[n] = reinterpret_cast<const char *>(READ_ONCE(p->d_name.name));
        if (parent == p) {
            // The root: below it the text starts with its '/', so its own name is left out.
            if (n)
                names[n] = "";
            n++;
            break;
        }
        p = parent;
    }
    // Outermost first, '/' between, at most the precision.
    int len = 0;
    for (int i = n - 1; i >= 0 && len != fspec.precision; i--) {
        if (i != n - 1) {
            buf = fmt_put_char(buf, end, '/');
            if (++len == fspec.precision)
                break;
        }
        for (const char *s = names[i]; *s && len != fspec.precision; s++, len++)
            buf = fmt_put_char(buf, end, *s);
    }
    rcu_read_unlock();
    return widen_string(buf, len, end, fspec);
}

char *file_dentry_name(char *buf, char *end, const file *f, format_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, f, fspec))
        return buf;
    return dentry_name(buf, end, f->f_path.dentry, fspec, fmt);
}

char *time_and_date(char *buf, char *end, void *ptr, format_spec fspec, const char *fmt)
{
    switch (fmt[1]) {
    case 'R':
        if (check_pointer(&buf, end, ptr, fspec))
            return buf;
        return rtc_str(buf, end, static_cast<const rtc_time *>(ptr), fspec, fmt + 1);
    case 'T':
        if (check_pointer(&buf, end, ptr, fspec))
            return buf;
        return time64_str(buf, end, *static_cast<const time64_t *>(ptr), fspec, fmt + 1);
    case 'S':
        if (check_pointer(&buf, end, ptr, fspec))
            return buf;
        return timespec64_str(buf, end, static_cast<const timespec64 *>(ptr), fspec, fmt);
    default:
        return error_string(buf, end, "(%pt?)", fspec);
    }
}

char *device_node_string(char *buf, char *end, device_node *dn, format_spec fspec, const char *fmt)
{
    if (fmt[0] != 'F')
        return error_string(buf, end, "(%pO?)", fspec);
    if (check_pointer(&buf, end, dn, fspec))
        return buf;
    static constexpr const char modifiers[] = "fnpPFcC";
    fmt++;
    if (!*fmt || !strchr(modifiers, *fmt))
        fmt = "f";
    char *buf_start = buf;
    format_spec str_spec = fspec;
    str_spec.field_width = -1;
    for (bool pass = false; *fmt && strchr(modifiers, *fmt); fmt++, pass = true) {
        if (pass)
            buf = fmt_put_char(buf, end, ':');
        switch (*fmt) {
        case 'f':
            buf = fwnode_full_name_string(of_fwnode_handle(dn), buf, end);
            break;
        case 'n': {
            const char *p = fwnode_name_of(of_fwnode_handle(dn));
            format_spec n_spec = str_spec;
            if (p)
                n_spec.precision = s16(strchrnul(p, '@') - p);
            buf = string(buf, end, p, n_spec);
            break;
        }
        case 'p':
            buf = number(buf, end, dn->phandle, default_dec_spec);
            break;
        case 'P': {
            const char *p = fwnode_name_of(of_fwnode_handle(dn));
            if (!p || !p[0] || !p[1])
                p = "/";
            buf = string(buf, end, p, str_spec);
            break;
        }
        case 'F': {
            char tbuf[5] = {
                of_node_check_flag(dn, 1) ? 'D' : '-',
                of_node_check_flag(dn, OF_DETACHED) ? 'd' : '-',
                of_node_check_flag(dn, OF_POPULATED) ? 'P' : '-',
                of_node_check_flag(dn, OF_POPULATED_BUS) ? 'B' : '-',
                0,
            };
            buf = string_nocheck(buf, end, tbuf, str_spec);
            break;
        }
        case 'c': {
            const char *p = compatible_next(dn, nullptr);
            if (p)
                buf = string(buf, end, p, str_spec);
            break;
        }
        case 'C': {
            bool has_mult = false;
            for (const char *p = compatible_next(dn, nullptr); p; p = compatible_next(dn, p)) {
                if (has_mult)
                    buf = fmt_put_char(buf, end, ',');
                buf = fmt_put_char(buf, end, '"');
                buf = string(buf, end, p, str_spec);
                buf = fmt_put_char(buf, end, '"');
                has_mult = true;
            }
            break;
        }
        }
    }
    return widen_string(buf, int(buf - buf_start), end, fspec);
}

char *fwnode_string(char *buf, char *end, fwnode_handle *fwnode, format_spec fspec, const char *fmt)
{
    if (*fmt != 'w')
        return error_string(buf, end, "(%pf?)", fspec);
    if (check_pointer(&buf, end, fwnode, fspec))
        return buf;
    char *buf_start = buf;
    if (fmt[1] == 'P')
        buf = string(buf, end, fwnode_name_of(fwnode), default_str_spec);
    else
        buf = fwnode_full_name_string(fwnode, buf, end);
    return widen_string(buf, int(buf - buf_start), end, fspec);
}

} // namespace vorel
