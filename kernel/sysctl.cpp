// The standard sysctl value handlers: strings, vectors of int, unsigned long, one unsigned int,
// u8 or bool with optional bounds, large bitmaps written as ranges, and static keys.  Numbers
// are read from a window of 21 characters (an optional '-', a decimal digit, then a C-style
// number that fits 32 bits, ended by a character of the handler's terminator set); values of
// a vector are stored one by one, so a failing element leaves the earlier ones written.
#include <vorel/bitmap.h>
#include <vorel/capability.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/jump_label.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>

namespace vorel {

// Moves values between kernel variables and text: a handler gets a table entry, a direction flag,
// a buffer, and a length and position that it updates, then formats on read or parses on write.
// The int and unsigned int handlers split the work: a shared routine walks the text with
// proc_get_long and proc_put_long, and a conversion callback does range checks and the store. The
// bool, u8 and static key handlers run those routines on a temporary table entry pointing at a
// local, then store the result back. The shared sysctl_writes_strict setting decides what number
// and string writes at a non-zero position do; bitmap writes do not consult it.
constexpr int sysctl_vals[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 0x7fffffff, 65535, -1};

// Can change at run time through the first entry of sysctl_base_table, so readers load it with
// READ_ONCE.
constinit int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

// Shown read-only (mode 0444); kept writable memory so that no call can fault on them.
static constinit int ngroups_max = 65536;
static constinit int cap_last_cap = CAP_LAST_CAP;

// The first entry has bounds because its handler checks them; the other two use the unbounded
// handler. Writes to sysctl_writes_strict are themselves subject to the mode it currently holds.
constexpr ctl_table sysctl_base_table[] = {
    {.procname = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_NEG_ONE, .extra2 = SYSCTL_ONE},
    {.procname = "ngroups_max", .data = &ngroups_max, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
    {.procname = "cap_last_cap", .data = &cap_last_cap, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
};
constexpr unsigned int sysctl_base_table_size = ARRAY_SIZE(sysctl_base_table);

// At most this much of a write is parsed; the rest counts as consumed.
constexpr size_t SYSCTL_PARSE_MAX = 4095;
// The window a number is read from, with room for its terminating NUL.
constexpr size_t TMPBUFLEN = 22;

// Serves both as the blanks skipped before a number and as the characters allowed to end one. It
// has no terminating NUL, so its size must be passed along with it.
static const char proc_wspace_sep[] = {' ', '\t', '\n'};

// All handlers share this one call site, so the once-only message names just the first table entry
// written this way; later entries stay silent.
static void warn_sysctl_write(const ctl_table *table)
{
    pr_warn_once("%s wrote to %s when file position was not 0!\n"
                 "This will not be supported in the future. To silence this\n"
                 "warning, set kernel.sysctl_writes_strict = -1\n",
                 current->comm, table->procname);
}

// Whether a numeric handler ignores this write: strict mode at a non-zero position.
static bool proc_first_pos_non_zero_ignore(const loff_t *ppos, const ctl_table *table)
{
    // A write at position 0 is accepted in every mode.
    if (!*ppos)
        return false;
    switch (READ_ONCE(sysctl_writes_strict)) {
    case SYSCTL_WRITES_STRICT:
        return true;
    // Warn mode still lets the write through, and the numeric handlers then parse it as if it
    // began at position 0.
    case SYSCTL_WRITES_WARN:
        warn_sysctl_write(table);
        return false;
    default:
        return false;
    }
}

// Searches by length rather than as a C string, so a set may itself contain NUL, as tr_b in
// proc_do_large_bitmap does.
static bool proc_is_sep(char c, const char *set, size_t n) { return memchr(set, c, n) != nullptr; }

// Stops when *size reaches 0, so text made up of blanks alone leaves nothing; callers must test
// the size before parsing.
static size_t proc_skip_spaces(char **buf, size_t *size)
{
    size_t n = 0;
    while (*size && proc_is_sep(**buf, proc_wspace_sep, sizeof(proc_wspace_sep))) {
        (*buf)++;
        (*size)--;
        n++;
    }
    return n;
}

static void proc_skip_char(char **buf, size_t *size, char v)
{
    while (*size && **buf == v) {
        (*buf)++;
        (*size)--;
    }
}

// Reads one number; on success advances past it (not past its terminator) and stores the
// terminator in *tr when text follows.
static int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
                         size_t perm_tr_len, char *tr)
{
    // Reached for a range such as "5-" in a bitmap write, where no text is left for the second
    // number.
    if (!*size)
        return -EINVAL;
    char tmp[TMPBUFLEN];
    // The copy gives the text a terminating NUL, so looking at the character after the number
    // stays inside tmp even when the input ends there.
    size_t len = *size < TMPBUFLEN - 1 ? *size : TMPBUFLEN - 1;
    memcpy(tmp, *buf, len);
    tmp[len] = 0;

    const char *p = tmp;
    *neg = false;
    // A lone "-" as the last character is not taken as a sign; it then fails the digit test below.
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    }
    // Rejects empty digits, a leading '+' and a second sign before the parser sees them.
    if (!isdigit(*p))
        return -EINVAL;
    // Base 0 lets the prefix choose the radix, and s ends up past that prefix. For "-0x10 7", s
    // points at "10", rv is 2 and used becomes 5, since it is measured from tmp and so counts the
    // sign and prefix too.
    unsigned int base = 0;
    const char *s = _parse_integer_fixup_radix(p, &base);
    unsigned long long v;
    // The limit is what remains of the window after the sign and prefix, so parsing cannot pass
    // tmp + len.
    unsigned int rv = _parse_integer_limit(s, base, &v, tmp + len - s);
    // v is 64 bits wide, so 4294967296 is seen as too large instead of wrapping to 0.
    if ((rv & KSTRTOX_OVERFLOW) || v > 0xffffffffull)
        return -EINVAL;
    // The overflow flag shares rv with the digit count and has to be masked off before rv is used
    // as a length.
    p = s + (rv & ~KSTRTOX_OVERFLOW);
    size_t used = size_t(p - tmp);
    if (used == TMPBUFLEN - 1)
        return -EINVAL; // the number may go on beyond the window
    // With the blank set, "12abc" is refused, while "12" at the very end of the input needs no
    // terminator. A set length of 0 turns the check off.
    if (used < *size && perm_tr_len && !proc_is_sep(*p, perm_tr, perm_tr_len))
        return -EINVAL;
    // Left untouched when the number ends the input, so callers that test the terminator must
    // preset it. *val, *buf and *size change only on success, but *neg may be written before a
    // failure.
    if (tr && used < *size)
        *tr = *p;
    *val = static_cast<unsigned long>(v);
    *buf += used;
    *size -= used;
    return 0;
}

// Writes the decimal text of a number, cut to the space left.
static void proc_put_long(char **buf, size_t *size, unsigned long val, bool neg)
{
    // Large enough for a sign, the 20 digits of the largest 64-bit value and the NUL, so snprintf
    // does not cut the text and n is its true length.
    char tmp[TMPBUFLEN];
    int n = snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
    // When space is short the leading digits are still copied: 1234 with 2 bytes left comes out as
    // "12".
    size_t len = size_t(n) < *size ? size_t(n) : *size;
    memcpy(*buf, tmp, len);
    *size -= len;
    *buf += len;
}

// Drops the character without an error when the buffer is full.
static void proc_put_char(char **buf, size_t *size, char c)
{
    if (*size) {
        **buf = c;
        (*buf)++;
        (*size)--;
    }
}

// ---- Strings ---------------------------------------------------------------------------------

int proc_dostring(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char *data = static_cast<char *>(table->data);
    size_t maxlen = table->maxlen > 0 ? size_t(table->maxlen) : 0;
    // With no storage or nothing asked for, the call succeeds with length 0, which a reader sees
    // as end of file.
    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        size_t len;
        // Loaded once so that the warning and the choice of offset below act on the same mode,
        // even if the setting changes meanwhile.
        int mode = READ_ONCE(sysctl_writes_strict);
        if (*ppos && mode == SYSCTL_WRITES_WARN)
            warn_sysctl_write(table);
        if (mode == SYSCTL_WRITES_STRICT) {
            // In strict mode the position is an offset into the stored string and may be at most
            // its length, so no gap can form. With "abc" stored, writing "de" at 3 gives "abcde";
            // at 5 the write changes nothing yet still returns 0 with *lenp intact.
            len = strnlen(data, maxlen - 1);
            if (*ppos < 0 || u64(*ppos) > len)
                return 0;
            len = size_t(*ppos);
        } else {
            // In the other modes each write replaces the string from its start, whatever the
            // position.
            len = 0;
        }
        *ppos += loff_t(*lenp);
        const char *p = static_cast<const char *>(buffer);
        // The last byte is kept for the NUL. With maxlen 4, "hello" is stored as "hel", and the
        // dropped characters still count as written.
        while (size_t(p - static_cast<const char *>(buffer)) < *lenp && len < maxlen - 1) {
            char c = *p++;
            // The value ends at the first newline or NUL, so the newline added by echo is not
            // stored.
            if (c == 0 || c == '\n')
                break;
            data[len++] = c;
        }
        data[len] = 0;
        return 0;
    }
    // Bounded by maxlen in case the stored bytes hold no NUL.
    size_t len = strnlen(data, maxlen);
    // A position equal to the length is still valid, because the newline may remain to be sent.
    // Reading "abc" with a 3-byte buffer gives "abc", then "\n" at position 3, then end of file at
    // position 4.
    if (*ppos < 0 || u64(*ppos) > len) {
        *lenp = 0;
        return 0;
    }
    data += *ppos;
    len -= size_t(*ppos);
    if (len > *lenp)
        len = *lenp;
    char *out = static_cast<char *>(buffer);
    if (len)
        memcpy(out, data, len);
    // Added only if the text left room, so a full buffer leaves the newline to the next read.
    if (len < *lenp)
        out[len++] = '\n';
    *lenp = len;
    *ppos += loff_t(len);
    return 0;
}

// ---- int vectors -----------------------------------------------------------------------------

int proc_int_u2k_conv_uop(const unsigned long *u_ptr, int *k_ptr, const bool *negp, proc_int_uop *u_ptr_op)
{
    // The optional operation is applied to the magnitude before the range check, so it is the
    // converted value that must fit an int.
    u64 u = u_ptr_op ? u_ptr_op(*u_ptr) : *u_ptr;
    if (*negp) {
        // The negative side reaches one further than the positive: "-2147483648" is accepted and
        // "2147483648" is not. Negating in 64 bits avoids overflow at that limit.
        if (u > 0x80000000ull)
            return -EINVAL;
        WRITE_ONCE(*k_ptr, int(-s64(u)));
    } else {
        if (u > 0x7fffffffull)
            return -EINVAL;
        WRITE_ONCE(*k_ptr, int(u));
    }
    return 0;
}

// Splits an int into magnitude and sign for proc_put_long. The magnitude is taken by unsigned
// subtraction, so -5 gives 5 and the smallest int gives 2147483648 without signed overflow.
int proc_int_k2u_conv_kop(unsigned long *u_ptr, const int *k_ptr, bool *negp, proc_int_kop *k_ptr_op)
{
    int val = READ_ONCE(*k_ptr);
    if (k_ptr_op)
        val = k_ptr_op(val);
    if (val < 0) {
        *negp = true;
        *u_ptr = 0ul - static_cast<unsigned long>(val);
    } else {
        *negp = false;
        *u_ptr = static_cast<unsigned long>(val);
    }
    return 0;
}

int sysctl_user_to_kern_int_conv(const bool *negp, const unsigned long *u_ptr, int *k_ptr)
{
    return proc_int_u2k_conv_uop(u_ptr, k_ptr, negp, nullptr);
}

int sysctl_kern_to_user_int_conv(bool *negp, unsigned long *u_ptr, const int *k_ptr)
{
    return proc_int_k2u_conv_kop(u_ptr, k_ptr, negp, nullptr);
}

// Picks the direction: dir 0 reads from the kernel variable, any other value writes to it. The
// callbacks do the conversion, so variants differ only in the functions and the range flag passed
// in.
int proc_int_conv(bool *negp, unsigned long *u_ptr, int *k_ptr, int dir, const ctl_table *table,
                  bool k_ptr_range_check,
                  int (*user_to_kern)(const bool *negp, const unsigned long *u_ptr, int *k_ptr),
                  int (*kern_to_user)(bool *negp, unsigned long *u_ptr, const int *k_ptr))
{
    if (!dir)
        return kern_to_user(negp, u_ptr, k_ptr);
    if (!k_ptr_range_check)
        return user_to_kern(negp, u_ptr, k_ptr);
    if (!table)
        return -EINVAL;
    // Converted into a local first, so a value outside the bounds never reaches the kernel
    // variable.
    int tmp;
    int ret = user_to_kern(negp, u_ptr, &tmp);
    if (ret)
        return ret;
    auto *min = static_cast<const int *>(table->extra1);
    auto *max = static_cast<const int *>(table->extra2);
    // Both bounds are inclusive, and a null one leaves that side open.
    if ((min && tmp < *min) || (max && tmp > *max))
        return -EINVAL;
    WRITE_ONCE(*k_ptr, tmp);
    return 0;
}

static int do_proc_int_conv(bool *negp, unsigned long *u_ptr, int *k_ptr, int dir, const ctl_table *table)
{
    return proc_int_conv(negp, u_ptr, k_ptr, dir, table, false, sysctl_user_to_kern_int_conv,
                         sysctl_kern_to_user_int_conv);
}

static int do_proc_int_conv_minmax(bool *negp, unsigned long *u_ptr, int *k_ptr, int dir, const ctl_table *table)
{
    return proc_int_conv(negp, u_ptr, k_ptr, dir, table, true, sysctl_user_to_kern_int_conv,
                         sysctl_kern_to_user_int_conv);
}

// Shared routine of the int vector handlers. For both directions it walks the array and the text
// together, until the elements or the text run out or an element fails.
int proc_dointvec_conv(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                       proc_int_conv_fn *conv)
{
    int *data = static_cast<int *>(table->data);
    // A read at a non-zero position reports end of file, so the whole vector has to fit in the
    // first read; what a short buffer cuts off is not delivered later.
    if (!data || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    if (!conv)
        conv = do_proc_int_conv;
    size_t vleft = size_t(table->maxlen) / sizeof(int);
    size_t left = *lenp;
    char *p = static_cast<char *>(buffer);
    bool first = true;
    int err = 0;

    if (write) {
        // An ignored write jumps past the length adjustment, so it reports the full length as
        // consumed, moves the position and returns 0.
        if (proc_first_pos_non_zero_ignore(ppos, table))
            goto out;
        if (left > SYSCTL_PARSE_MAX)
            left = SYSCTL_PARSE_MAX;
    }
    // first is cleared only after an element completes, since break skips the loop's step
    // expression. It therefore still being true below means that nothing was converted.
    for (int *i = data; left && vleft--; i++, first = false) {
        unsigned long lval;
        bool neg;
        if (write) {
            proc_skip_spaces(&p, &left);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err)
                break;
            // Every conversion failure is reported as -EINVAL, whatever code the callback
            // returned.
            if (conv(&neg, &lval, i, 1, table)) {
                err = -EINVAL;
                break;
            }
        } else {
            if (conv(&neg, &lval, i, 0, table)) {
                err = -EINVAL;
                break;
            }
            // The tab goes before every element but the first, so three values read as "1\t2\t3\n"
            // with no trailing tab.
            if (!first)
                proc_put_char(&p, &left, '\t');
            proc_put_long(&p, &left, lval, neg);
        }
    }
    if (!write && !first && left && !err)
        proc_put_char(&p, &left, '\n');
    // Trailing blanks count as consumed, so the usual final newline does not make the write look
    // partial.
    if (write && !err && left)
        proc_skip_spaces(&p, &left);
    // A write that stored nothing is an error, even if it held only blanks; *lenp and *ppos are
    // left alone. When an earlier element was stored, the code below still updates both before
    // returning the error.
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
out:
    *ppos += loff_t(*lenp);
    return err;
}

int proc_dointvec(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_dointvec_conv(table, write, buffer, lenp, ppos, do_proc_int_conv);
}

int proc_dointvec_minmax(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_dointvec_conv(table, write, buffer, lenp, ppos, do_proc_int_conv_minmax);
}

// Runs the value through the int handler using a local int and a copied table entry. Any non-zero
// number is stored as true, so 2 reads back as 1.
int proc_dobool(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (table->maxlen != sizeof(bool))
        return -EINVAL;
    auto *data = static_cast<bool *>(table->data);
    // Preloaded with the current value because proc_dointvec returns 0 for an ignored write
    // without touching val; the store below then puts back what was there.
    int val = data ? READ_ONCE(*data) : 0;
    ctl_table tmp = *table;
    tmp.maxlen = sizeof(val);
    tmp.data = data ? &val : nullptr;
    int res = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (res)
        return res;
    if (write && data)
        WRITE_ONCE(*data, val != 0);
    return 0;
}

// ---- One unsigned int ------------------------------------------------------------------------

int proc_uint_u2k_conv_uop(const unsigned long *u_ptr, unsigned int *k_ptr, proc_uint_uop *u_ptr_op)
{
    // As with the int version, the range check applies to the result of the optional operation.
    u64 u = u_ptr_op ? u_ptr_op(*u_ptr) : *u_ptr;
    if (u > 0xffffffffull)
        return -EINVAL;
    WRITE_ONCE(*k_ptr, static_cast<unsigned int>(u));
    return 0;
}

int proc_uint_u2k_conv(const unsigned long *u_ptr, unsigned int *k_ptr)
{
    return proc_uint_u2k_conv_uop(u_ptr, k_ptr, nullptr);
}

int proc_uint_k2u_conv(unsigned long *u_ptr, const unsigned int *k_ptr)
{
    *u_ptr = READ_ONCE(*k_ptr);
    return 0;
}

// Unsigned counterpart of proc_int_conv, without a sign flag. A value outside the bounds gives
// -ERANGE here, but proc_douintvec_conv turns that into -EINVAL for its callers.
int proc_uint_conv(unsigned long *u_ptr, unsigned int *k_ptr, int dir, const ctl_table *table,
                   bool k_ptr_range_check,
                   int (*user_to_kern)(const unsigned long *u_ptr, unsigned int *k_ptr),
                   int (*kern_to_user)(unsigned long *u_ptr, const unsigned int *k_ptr))
{
    if (!dir)
        return kern_to_user(u_ptr, k_ptr);
    if (!k_ptr_range_check)
        return user_to_kern(u_ptr, k_ptr);
    if (!table)
        return -EINVAL;
    unsigned int tmp;
    int ret = user_to_kern(u_ptr, &tmp);
    if (ret)
        return ret;
    auto *min = static_cast<const unsigned int *>(table->extra1);
    auto *max = static_cast<const unsigned int *>(table->extra2);
    if ((min && tmp < *min) || (max && tmp > *max))
        return -ERANGE;
    WRITE_ONCE(*k_ptr, tmp);
    return 0;
}

static int do_proc_uint_conv(unsigned long *u_ptr, unsigned int *k_ptr, int dir, const ctl_table *table)
{
    return proc_uint_conv(u_ptr, k_ptr, dir, table, false, proc_uint_u2k_conv, proc_uint_k2u_conv);
}

static int do_proc_uint_conv_minmax(unsigned long *u_ptr, unsigned int *k_ptr, int dir, const ctl_table *table)
{
    return proc_uint_conv(u_ptr, k_ptr, dir, table, true, proc_uint_u2k_conv, proc_uint_k2u_conv);
}

int proc_douintvec_conv(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                        proc_uint_conv_fn *conv)
{
    auto *data = static_cast<unsigned int *>(table->data);
    if (!data || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // Arrays are refused: maxlen must hold exactly one unsigned int, or both reads and writes
    // fail.
    if (size_t(table->maxlen) / sizeof(unsigned int) != 1) {
        *lenp = 0;
        return -EINVAL;
    }
    if (!conv)
        conv = do_proc_uint_conv;
    size_t left = *lenp;
    char *p = static_cast<char *>(buffer);
    unsigned long lval;

    if (!write) {
        if (conv(&lval, data, 0, table)) {
            *lenp = 0;
            return -EINVAL;
        }
        proc_put_long(&p, &left, lval, false);
        proc_put_char(&p, &left, '\n');
        *lenp -= left;
        *ppos += loff_t(*lenp);
        return 0;
    }
    if (proc_first_pos_non_zero_ignore(ppos, table)) {
        *ppos += loff_t(*lenp);
        return 0;
    }
    if (left > SYSCTL_PARSE_MAX)
        left = SYSCTL_PARSE_MAX;
    proc_skip_spaces(&p, &left);
    if (!left)
        return -EINVAL;
    bool neg;
    // The sign alone is enough to refuse the text, so "-0" fails as well as "-5".
    if (proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr) || neg)
        return -EINVAL;
    if (conv(&lval, data, 1, table))
        return -EINVAL;
    // The whole write counts as consumed; text after the number is ignored.
    return 0;
}

int proc_douintvec(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_douintvec_conv(table, write, buffer, lenp, ppos, do_proc_uint_conv);
}

int proc_douintvec_minmax(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_douintvec_conv(table, write, buffer, lenp, ppos, do_proc_uint_conv_minmax);
}

// Widens the u8 to an unsigned int, checks it there, and narrows it only after success. The bounds
// in extra1 and extra2 are read as unsigned int, not u8, and default to 0 and 255.
int proc_dou8vec_minmax(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (table->maxlen != sizeof(u8))
        return -EINVAL;
    auto *data = static_cast<u8 *>(table->data);
    unsigned int min = table->extra1 ? *static_cast<const unsigned int *>(table->extra1) : 0;
    unsigned int max = table->extra2 ? *static_cast<const unsigned int *>(table->extra2) : 255;
    // A bound above the type never lets a value be cut to its low byte.
    if (max > 255)
        max = 255;
    // Starts from the current value so that an ignored write, which also returns 0, stores the
    // same byte again.
    unsigned int val = data ? READ_ONCE(*data) : 0;
    ctl_table tmp = *table;
    tmp.maxlen = sizeof(val);
    tmp.data = data ? &val : nullptr;
    tmp.extra1 = &min;
    tmp.extra2 = &max;
    int res = proc_douintvec_conv(&tmp, write, buffer, lenp, ppos, do_proc_uint_conv_minmax);
    if (!res && write && data)
        WRITE_ONCE(*data, u8(val));
    return res;
}

// ---- unsigned long vectors -------------------------------------------------------------------

int proc_doulongvec_minmax_conv(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                                unsigned long convmul, unsigned long convdiv)
{
    auto *data = static_cast<unsigned long *>(table->data);
    if (!data || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // One pair of bounds covers the whole vector; the pointers do not advance with the elements.
    // They are compared with the scaled value, not with the number as written.
    auto *min = static_cast<const unsigned long *>(table->extra1);
    auto *max = static_cast<const unsigned long *>(table->extra2);
    size_t vleft = size_t(table->maxlen) / sizeof(unsigned long);
    size_t left = *lenp;
    char *p = static_cast<char *>(buffer);
    bool first = true;
    int err = 0;

    if (write) {
        if (proc_first_pos_non_zero_ignore(ppos, table))
            goto out;
        if (left > SYSCTL_PARSE_MAX)
            left = SYSCTL_PARSE_MAX;
    }
    for (unsigned long *i = data; left && vleft--; i++, first = false) {
        unsigned long val;
        if (write) {
            bool neg;
            proc_skip_spaces(&p, &left);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err || neg) {
                err = -EINVAL;
                break;
            }
            // In 64 bits: a product that passes the type must not wrap into range.
            u64 v = u64(val) * convmul / (convdiv ? convdiv : 1);
            if (v > 0xffffffffull || (min && v < *min) || (max && v > *max)) {
                err = -EINVAL;
                break;
            }
            WRITE_ONCE(*i, static_cast<unsigned long>(v));
        } else {
            // The inverse scale of the write path. A result above 32 bits is shown as 4294967295
            // instead of failing the read.
            u64 v = u64(READ_ONCE(*i)) * convdiv / (convmul ? convmul : 1);
            if (v > 0xffffffffull)
                v = 0xffffffffull;
            if (!first)
                proc_put_char(&p, &left, '\t');
            proc_put_long(&p, &left, static_cast<unsigned long>(v), false);
        }
    }
    if (!write && !first && left && !err)
        proc_put_char(&p, &left, '\n');
    if (write && !err)
        proc_skip_spaces(&p, &left);
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
out:
    *ppos += loff_t(*lenp);
    return err;
}

int proc_doulongvec_minmax(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_doulongvec_minmax_conv(table, write, buffer, lenp, ppos, 1, 1);
}

// ---- Large bitmaps ---------------------------------------------------------------------------

int proc_do_large_bitmap(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Here maxlen counts bits, not bytes, and data points to a pointer to the bitmap rather than
    // to the bitmap itself.
    unsigned long bitmap_len = table->maxlen > 0 ? static_cast<unsigned long>(table->maxlen) : 0;
    unsigned long *bitmap = table->data ? *static_cast<unsigned long **>(table->data) : nullptr;
    size_t left = *lenp;
    if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    char *p = static_cast<char *>(buffer);
    int err = 0;

    if (!write) {
        unsigned long bit_b = 0;
        bool first = true;
        while (left) {
            unsigned long bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
            if (bit_a >= bitmap_len)
                break;
            // The run ends just before the next clear bit, or at the last bit if none follows.
            // With bits 1, 2, 3 and 7 set, the first pass finds 1 and 3, the second 7 and 7, and
            // the text is "1-3,7".
            bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
            if (!first)
                proc_put_char(&p, &left, ',');
            proc_put_long(&p, &left, bit_a, false);
            if (bit_a != bit_b) {
                proc_put_char(&p, &left, '-');
                proc_put_long(&p, &left, bit_b, false);
            }
            first = false;
            bit_b++;
        }
        // An empty bitmap therefore reads as a bare newline.
        proc_put_char(&p, &left, '\n');
        *lenp -= left;
        *ppos += loff_t(*lenp);
        return 0;
    }

    static const char tr_a[] = {'-', ',', '\n'};
    // Lacks '-', so a range cannot be continued: "1-2-3" fails at the second dash.
    static const char tr_b[] = {',', '\n', 0};
    size_t skipped = 0;
    if (left > SYSCTL_PARSE_MAX) {
        left = SYSCTL_PARSE_MAX;
        skipped = *lenp - left;
    }
    // Entries gather in a scratch bitmap, so a syntax or range error anywhere in the text leaves
    // the live one unchanged, unlike the vector handlers.
    unsigned long *tmp_bitmap = bitmap_zalloc(unsigned(bitmap_len), GFP_KERNEL);
    if (!tmp_bitmap)
        return -ENOMEM;
    proc_skip_char(&p, &left, '\n');
    while (!err && left) {
        unsigned long val_a, val_b;
        bool neg;
        // Stays 0 if the number ends the input, which makes the entry a single bit rather than a
        // range.
        char c = 0;
        size_t saved_left = left;
        char *saved_p = p;
        err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
        // A cut text whose end may split a number or a range: give the rest back, so the
        // writer sends it again at the next position.
        if (left <= 1 && skipped) {
            left = saved_left;
            p = saved_p;
            err = 0;
            break;
        }
        if (err)
            break;
        if (val_a >= bitmap_len || neg) {
            err = -EINVAL;
            break;
        }
        val_b = val_a;
        // Steps over the terminator, so the next number starts right after the '-' or ','.
        if (left) {
            p++;
            left--;
        }
        if (c == '-') {
            c = 0;
            err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
            // The second number touches the end of the cut text and may have more digits: "12-34"
            // could be the start of "12-345". The whole entry is given back, including its first
            // number.
            if (!left && skipped) {
                left = saved_left;
                p = saved_p;
                err = 0;
                break;
            }
            if (err)
                break;
            if (val_b >= bitmap_len || neg || val_a > val_b) {
                err = -EINVAL;
                break;
            }
            if (left) {
                p++;
                left--;
            }
        }
        // The length includes both ends: "10-12" sets 3 bits and a single number sets 1.
        bitmap_set(tmp_bitmap, unsigned(val_a), unsigned(val_b - val_a + 1));
        proc_skip_char(&p, &left, '\n');
    }
    // The unparsed tail counts as not consumed. For a 6000-byte write, 1905 bytes are skipped; if
    // a 5-byte entry is also given back, left is 1910 and the write reports 4090.
    left += skipped;
    if (!err) {
        // A write at position 0 replaces the bitmap and later ones add to it, so a long list can
        // arrive in several writes. A bare newline at position 0 clears every bit.
        if (*ppos)
            bitmap_or(bitmap, bitmap, tmp_bitmap, unsigned(bitmap_len));
        else
            bitmap_copy(bitmap, tmp_bitmap, unsigned(bitmap_len));
        *lenp -= left;
        *ppos += loff_t(*lenp);
    }
    bitmap_free(tmp_bitmap);
    return err;
}

// ---- Static keys -----------------------------------------------------------------------------

int proc_do_static_key(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    static DEFINE_MUTEX(static_key_mutex);
    auto *key = static_cast<static_key *>(table->data);
    // Checked in addition to the file mode, and only for writes.
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!key) {
        *lenp = 0;
        return 0;
    }
    // Held from reading the key's state until it is switched, so two writers through this handler
    // cannot act on each other's outdated state.
    mutex_guard g(static_key_mutex);
    // Preloaded so that an ignored write, which returns 0, requests the state the key already has.
    int val = static_key_enabled(key);
    // A temporary entry lets the bounded int handler do the parsing, with 0 and 1 as the only
    // values a write may give.
    ctl_table tmp = {.procname = table->procname,
                     .data = &val,
                     .maxlen = sizeof(val),
                     .mode = table->mode,
                     .proc_handler = nullptr,
                     .poll = nullptr,
                     .extra1 = SYSCTL_ZERO,
                     .extra2 = SYSCTL_ONE};
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        if (val)
            static_key_enable(key);
        else
            static_key_disable(key);
    }
    return ret;
}

} // namespace vorel
