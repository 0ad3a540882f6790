// Record text formats.  The plain form (consoles, syslog text): one line per text line, each
// with an optional "<priority>" and "[seconds.micros] " prefix, rewritten in place in the record's
// text buffer.  The extended form (kmsg device, extended consoles): a header of machine-readable
// fields, the text with unprintable bytes escaped, and a " KEY=value" line per device field.
#include "internal.h"

#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

constinit print_buffers printk_shared_pbufs = {};
constinit bool console_msg_format_syslog = false;

namespace {

unsigned print_syslog(unsigned int level, char *buf) { return static_cast<unsigned>(sprintf(buf, "<%u>", level)); }

// "[%5lu.%06lu]" of the seconds and microseconds, written digit by digit: every line of every
// console begins with it.
unsigned print_time(u64 ts, char *buf)
{
    unsigned long usec = static_cast<unsigned long>(ts % 1000000000) / 1000;
    unsigned long secs = static_cast<unsigned long>(ts / 1000000000);
    char digits[10];
    unsigned n = 0;
    do {
        digits[n++] = char('0' + secs % 10);
        secs /= 10;
    } while (secs);
    char *p = buf;
    *p++ = '[';
    for (unsigned i = n; i < 5; i++)
        *p++ = ' ';
    while (n)
        *p++ = digits[--n];
    *p++ = '.';
    for (int i = 5; i >= 0; i--) {
        p[i] = char('0' + usec % 10);
        usec /= 10;
    }
    p += 6;
    *p++ = ']';
    *p = 0;
    return static_cast<unsigned>(p - buf);
}

// Appends c while there is room before the last byte of the buffer (kept for the terminator).
void append_char(char **pp, char *e, char c)
{
    if (*pp < e)
        *(*pp)++ = c;
}

// Writes text escaped (bytes below 0x20, above 0x7e and the backslash as "\xNN"), then endc.
// e is the last usable position: output stops there and *e is left for the terminator.
unsigned msg_add_ext_text(char *buf, unsigned size, const char *text, unsigned text_len, char endc)
{
    if (size == 0)
        return 0;
    char *p = buf, *e = buf + size - 1;
    for (unsigned i = 0; i < text_len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < ' ' || c >= 127 || c == '\\')
            p += scnprintf(p, static_cast<size_t>(e - p) + 1, "\\x%02x", c);
        else
            append_char(&p, e, static_cast<char>(c));
    }
    append_char(&p, e, endc);
    *p = 0;
    return static_cast<unsigned>(p - buf);
}

unsigned msg_add_dict_text(char *buf, unsigned size, const char *key, const char *val, unsigned val_max)
{
    unsigned val_len = static_cast<unsigned>(strnlen(val, val_max));
    if (!val_len || size < 2)
        return 0;
    unsigned len = 0;
    buf[len++] = ' ';
    len += msg_add_ext_text(buf + len, size - len, key, static_cast<unsigned>(strlen(key)), '=');
    len += msg_add_ext_text(buf + len, size - len, val, val_len, '\n');
    return len;
}

bool suppress_message_printing(int level) { return level >= console_level && !ignore_loglevel; }

__printf(2, 3) void console_prepend_message(printk_line *pmsg, const char *fmt, ...)
{
    print_buffers *pbufs = pmsg->pbufs;
    constexpr unsigned scratchbuf_sz = sizeof(pbufs->scratch_buf);
    constexpr unsigned outbuf_sz = sizeof(pbufs->out_buf);
    char *scratchbuf = pbufs->scratch_buf;
    char *outbuf = pbufs->out_buf;

    va_list args;
    va_start(args, fmt);
    unsigned len = static_cast<unsigned>(vscnprintf(scratchbuf, scratchbuf_sz, fmt, args));
    va_end(args);

    // The note must leave room for at least a prefix of the message.
    if (WARN_ON_ONCE(len + PRINTK_PREFIX_MAX >= outbuf_sz))
        return;
    if (pmsg->out_len + len >= outbuf_sz) {
        // Cut the message, keeping it terminated.
        pmsg->out_len = outbuf_sz - (len + 1);
        outbuf[pmsg->out_len] = 0;
    }
    memmove(outbuf + len, outbuf, pmsg->out_len + 1);
    memcpy(outbuf, scratchbuf, len);
    pmsg->out_len += len;
}

} // namespace

unsigned info_print_prefix(const printk_info *info, bool syslog, bool time, char *buf)
{
    unsigned len = 0;
    if (syslog)
        len = print_syslog((static_cast<unsigned>(info->facility) << 3) | info->level(), buf);
    if (time)
        len += print_time(info->ts_nsec, buf + len);
    if (time) {
        buf[len++] = ' ';
        buf[len] = 0;
    }
    buf[len] = 0;
    return len;
}

unsigned record_print_text(prb_record *r, bool syslog, bool time)
{
    unsigned text_len = r->info->text_len;
    unsigned buf_size = r->text_buf_size;
    char *text = r->text_buf;
    char prefix[PRINTK_PREFIX_MAX];
    bool truncated = false;
    unsigned len = 0;

    // The text was cut when it was read.
    if (text_len > buf_size)
        text_len = buf_size;

    unsigned prefix_len = info_print_prefix(r->info, syslog, time, prefix);

    // Each line gets the prefix in front: the text moves right line by line, in place.
    for (;;) {
        const char *next = static_cast<const char *>(memchr(text, '\n', text_len));
        unsigned line_len;
        if (next) {
            line_len = static_cast<unsigned>(next - text);
        } else {
            if (truncated)
                break; // a cut line without its newline is dropped
            line_len = text_len;
        }

        // The prefix, the rest of the text, a newline and a terminator must fit.
        if (len + prefix_len + text_len + 1 + 1 > buf_size) {
            if (len + prefix_len + line_len + 1 + 1 > buf_size)
                break;
            text_len = buf_size - len - prefix_len - 1 - 1;
            truncated = true;
        }

        memmove(text + prefix_len, text, text_len);
        memcpy(text, prefix, prefix_len);
        len += prefix_len + line_len + 1;

        if (text_len == line_len) {
            // The last line: put back the newline that storing removed.
            text[prefix_len + line_len] = '\n';
            break;
        }
        text += prefix_len + line_len + 1;
        text_len -= line_len + 1;
    }

    if (buf_size > 0)
        r->text_buf[len] = 0;
    return len;
}

unsigned get_record_print_text_size(const printk_info *info, unsigned int line_count, bool syslog, bool time)
{
    char prefix[PRINTK_PREFIX_MAX];
    unsigned prefix_len = info_print_prefix(info, syslog, time, prefix);
    return info->text_len + line_count * prefix_len + 1;
}

unsigned info_print_ext_header(char *buf, unsigned size, const printk_info *info)
{
    u64 ts_usec = info->ts_nsec / 1000;
    return static_cast<unsigned>(scnprintf(buf, size, "%u,%llu,%llu,%c%s;",
                                           (static_cast<unsigned>(info->facility) << 3) | info->level(),
                                           static_cast<unsigned long long>(info->seq),
                                           static_cast<unsigned long long>(ts_usec),
                                           (info->flags() & LOG_CONT) ? 'c' : '-', ""));
}

unsigned msg_print_ext_body(char *buf, unsigned size, const char *text, unsigned text_len,
                            const dev_printk_info *dev_info)
{
    unsigned len = msg_add_ext_text(buf, size, text, text_len, '\n');
    if (!dev_info)
        return len;
    len += msg_add_dict_text(buf + len, size - len, "SUBSYSTEM", dev_info->subsystem, sizeof(dev_info->subsystem));
    len += msg_add_dict_text(buf + len, size - len, "DEVICE", dev_info->device, sizeof(dev_info->device));
    return len;
}

bool printk_get_next_message(printk_line *pmsg, u64 seq, bool is_extended, bool may_suppress)
{
    print_buffers *pbufs = pmsg->pbufs;
    constexpr unsigned scratchbuf_sz = sizeof(pbufs->scratch_buf);
    constexpr unsigned outbuf_sz = sizeof(pbufs->out_buf);
    char *scratchbuf = pbufs->scratch_buf;
    char *outbuf = pbufs->out_buf;
    printk_info info;
    prb_record r;
    unsigned len = 0;

    // The extended form escapes the text, so it is read beside the output; the plain form is
    // rewritten in place in the output buffer.
    if (is_extended)
        prb_rec_init_rd(&r, &info, scratchbuf, scratchbuf_sz);
    else
        prb_rec_init_rd(&r, &info, outbuf, outbuf_sz);

    if (!prb_read_valid(prb, seq, &r))
        return false;

    pmsg->seq = r.info->seq;
    pmsg->dropped = static_cast<unsigned long>(r.info->seq - seq);

    bool force_con = r.info->flags() & LOG_FORCE_CON;
    if (may_suppress && !force_con && suppress_message_printing(r.info->level()))
        goto out;

    if (is_extended) {
        unsigned text_len = min<unsigned>(r.info->text_len, scratchbuf_sz);
        len = info_print_ext_header(outbuf, outbuf_sz, r.info);
        len += msg_print_ext_body(outbuf + len, outbuf_sz - len, scratchbuf, text_len, &r.info->dev_info);
    } else {
        len = record_print_text(&r, console_msg_format_syslog, printk_time);
    }
out:
    pmsg->out_len = len;
    return true;
}

void console_prepend_dropped(printk_line *pmsg, unsigned long dropped)
{
    console_prepend_message(pmsg, "** %lu printk messages dropped **\n", dropped);
}

void console_prepend_replay(printk_line *pmsg) { console_prepend_message(pmsg, "** replaying previous printk message **\n"); }

} // namespace vorel
