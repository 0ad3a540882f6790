// The Card Information Structure of an SDIO card and of its functions: the tuple chain read
// byte by byte with CMD52, the tuples the core understands (version strings, manufacturer,
// function extensions) parsed into the card or the function, the others kept for drivers.
#include "core.h"

#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Both codes stand alone, with no link byte or data after them: the first is skipped as padding,
// the second ends the chain.
constexpr u8 CISTPL_NULL = 0x00, CISTPL_END = 0xff;
// Ten seconds, started afresh for each tuple and checked only after one with an unknown code.
constexpr unsigned long CIS_TUPLE_TIME = 10 * HZ;

// Version strings: byte 0 major, byte 1 minor, then NUL-terminated strings up to 0xFF.
int cistpl_vers_1(mmc_card *card, sdio_func *func, const u8 *buf, unsigned size)
{
    if (size < 2)
        return 0;
    u8 major = buf[0], minor = buf[1];
    const u8 *p = buf + 2;
    // The first pass only counts, so that one allocation can hold everything. For the bytes "AB",
    // 0, "C", 0, 0xff it finds nr = 2 and chars = 3 + 2 = 5.
    unsigned left = size - 2, nr = 0, chars = 0;
    for (unsigned i = 0; i < left && p[i] != 0xff;) {
        unsigned n = 0;
        while (i + n < left && p[i + n] != 0 && p[i + n] != 0xff)
            n++;
        if (i + n >= left || p[i + n] != 0)
            break; // a string without its terminator is not counted
        // An empty string counts too: a lone NUL adds one to nr and one to chars.
        nr++;
        chars += n + 1;
        i += n + 1;
    }
    // Without one complete string nothing is stored, not even the revision, and the tuple still
    // counts as parsed.
    if (!nr)
        return 0;
    // The pointer array and the text it points to share one block, so a single kfree of info
    // releases both.
    auto **info = static_cast<const char **>(kzalloc(nr * sizeof(char *) + chars, GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    char *dst = reinterpret_cast<char *>(info + nr);
    const u8 *src = p;
    for (unsigned i = 0; i < nr; i++) {
        // strlen stays inside the tuple because the first pass counted only strings whose
        // terminator it had seen.
        size_t n = strlen(reinterpret_cast<const char *>(src));
        memcpy(dst, src, n + 1);
        info[i] = dst;
        dst += n + 1;
        src += n + 1;
    }
    // A second VERS_1 tuple replaces the strings of the first.
    if (func) {
        kfree(func->info);
        func->major_rev = major;
        func->minor_rev = minor;
        func->num_info = nr;
        func->info = info;
    } else {
        kfree(card->info);
        card->major_rev = major;
        card->minor_rev = minor;
        card->num_info = nr;
        card->info = info;
    }
    return 0;
}

// Both values are little-endian: bytes 34 12 78 56 give vendor 0x1234 and device 0x5678. The four
// bytes read are guaranteed by the minimum size in cis_tpl_list.
int cistpl_manfid(mmc_card *card, sdio_func *func, const u8 *buf, unsigned)
{
    u16 vendor = u16(buf[0] | buf[1] << 8), device = u16(buf[2] | buf[3] << 8);
    if (func) {
        func->vendor = vendor;
        func->device_ = device;
    } else {
        card->cis.vendor = vendor;
        card->cis.device = device;
    }
    return 0;
}

// Multipliers are stored times ten and the units divided by ten, which avoids fractions. A speed
// byte of 0x32 has multiplier index 6 (25) and unit index 2 (1000000), giving 25000000. Unit codes
// 4 to 7 give 0.
const unsigned char speed_val[16] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
const unsigned speed_unit[8] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};

// Valid only in the card's common chain. buf[0] is the extension code that selected this parser,
// so the fields start at buf[1].
int cistpl_funce_common(mmc_card *card, sdio_func *func, const u8 *buf, unsigned)
{
    if (func)
        return -EINVAL;
    card->cis.blksize = u16(buf[1] | buf[2] << 8);
    card->cis.max_dtr = speed_val[(buf[3] >> 3) & 15] * speed_unit[buf[3] & 7];
    return 0;
}

// Valid only in a function's own chain. The table sets no minimum size for it, as the length
// needed depends on the card's SDIO version and is checked here.
int cistpl_funce_func(mmc_card *card, sdio_func *func, const u8 *buf, unsigned size)
{
    if (!func)
        return -EINVAL;
    unsigned vsn = card->cccr.sdio_vsn;
    unsigned min_size = vsn == 0 ? 28 : 42;
    // A 28-byte tuple ends before the timeout at bytes 28 and 29. Treating it as version 0 keeps
    // those bytes from being read; only the local copy changes, not the card's cccr.
    if (size == 28 && vsn == 1) {
        pr_warn("%s: card has broken SDIO 1.1 CIS, forcing SDIO 1.0\n", mmc_hostname(card->host));
        vsn = 0;
    } else if (size < min_size) {
        return -EINVAL;
    }
    func->max_blksize = unsigned(buf[12] | buf[13] << 8);
    // The raw value counts steps of 10 ms, so 50 becomes 500 ms. sdio_enable_func uses the result
    // as its polling limit.
    func->enable_timeout = vsn ? unsigned(buf[28] | buf[29] << 8) * 10 : 1000;
    return 0;
}

using tpl_parse_t = int (*)(mmc_card *, sdio_func *, const u8 *, unsigned);
// A null parse marks a code that is known but left to function drivers.
struct cis_tpl {
    u8 code;
    u8 min_size;
    tpl_parse_t parse;
};

// -ENOENT means an unknown code and -EILSEQ a known one without a parser; both tell sdio_read_cis
// to keep the tuple and are not logged here. Any other error is logged and ends the read.
int cis_tpl_parse(mmc_card *card, sdio_func *func, const char *tpl_descr, const cis_tpl *tpl, unsigned count,
                  u8 code, const u8 *buf, unsigned size)
{
    int ret;
    unsigned i = 0;
    while (i < count && tpl[i].code != code)
        i++;
    if (i == count)
        ret = -ENOENT;
    else if (size < tpl[i].min_size)
        ret = -EINVAL;
    else if (!tpl[i].parse)
        ret = -EILSEQ;
    else
        ret = tpl[i].parse(card, func, buf, size);
    if (ret && ret != -EILSEQ && ret != -ENOENT)
        pr_err("%s: bad %s tuple 0x%02x (%u bytes)\n", mmc_hostname(card->host), tpl_descr, code, size);
    return ret;
}

const cis_tpl cis_tpl_funce_list[] = {
    {0x00, 4, cistpl_funce_common},
    {0x01, 0, cistpl_funce_func},
    {0x04, 1 + 1 + 6, nullptr},
};

// The whole buffer is passed on, code byte included. An unknown extension returns -ENOENT through
// both table lookups, so the complete 0x22 tuple is queued.
int cistpl_funce(mmc_card *card, sdio_func *func, const u8 *buf, unsigned size)
{
    if (size < 1)
        return -EINVAL;
    return cis_tpl_parse(card, func, "CISTPL_FUNCE", cis_tpl_funce_list, ARRAY_SIZE(cis_tpl_funce_list), buf[0],
                         buf, size);
}

const cis_tpl cis_tpl_list[] = {
    {0x15, 3, cistpl_vers_1},
    {0x20, 4, cistpl_manfid},
    {0x21, 2, nullptr},
    {0x22, 0, cistpl_funce},
    {0x91, 2, nullptr},
};

int sdio_read_cis(mmc_card *card, sdio_func *func)
{
    unsigned fn = func ? func->num : 0;
    unsigned ptr = 0;
    // The chain's address is three bytes, lowest first: 34 12 00 gives 0x001234.
    for (unsigned i = 0; i < 3; i++) {
        u8 x;
        int ret = mmc_io_rw_direct(card, 0, 0, SDIO_FBR_BASE(fn) + SDIO_FBR_CIS + i, 0, &x);
        if (ret)
            return ret;
        ptr |= unsigned(x) << (i * 8);
    }

    // prev addresses the link to fill next, so appending needs no special case for the first
    // tuple. A list that is already filled is refused rather than overwritten.
    sdio_func_tuple **prev = func ? &func->tuples : &card->tuples;
    if (*prev)
        return -EINVAL;

    int ret;
    do {
        unsigned long timeout = jiffies + CIS_TUPLE_TIME;
        u8 code, link;
        ret = mmc_io_rw_direct(card, 0, 0, ptr++, 0, &code);
        if (ret)
            break;
        if (code == CISTPL_END)
            break;
        // continue jumps to the loop condition; ret is 0 there, so reading goes on at the next
        // byte.
        if (code == CISTPL_NULL)
            continue;
        ret = mmc_io_rw_direct(card, 0, 0, ptr++, 0, &link);
        if (ret)
            break;
        // Ends the chain successfully, which also limits a tuple's data to 254 bytes.
        if (link == 0xff)
            break;

        auto *t = static_cast<sdio_func_tuple *>(kmalloc(sizeof(sdio_func_tuple) + link, GFP_KERNEL));
        if (!t) {
            ret = -ENOMEM;
            break;
        }
        for (unsigned i = 0; i < link; i++) {
            ret = mmc_io_rw_direct(card, 0, 0, ptr + i, 0, &t->data[i]);
            if (ret)
                break;
        }
        // The break above leaves only the byte loop, so the error is tested again here to free the
        // tuple and stop.
        if (ret) {
            kfree(t);
            break;
        }

        ret = cis_tpl_parse(card, func, "CIS", cis_tpl_list, ARRAY_SIZE(cis_tpl_list), code, t->data, link);
        if (ret == -EILSEQ || ret == -ENOENT) {
            // Kept for function drivers, in the order read.
            t->next = nullptr;
            t->code = code;
            t->size = link;
            *prev = t;
            prev = &t->next;
            if (ret == -ENOENT) {
                // Leaves with ret still -ENOENT, so the read fails. The tuple is already linked
                // and is released with the rest of the list.
                if (time_after(jiffies, timeout))
                    break;
                static DEFINE_RATELIMIT_STATE(unknown_rs, 5 * HZ, 10);
                if ((code < 0x80 || code > 0x8f) && __ratelimit(&unknown_rs))
                    pr_warn("%s: queuing unknown CIS tuple 0x%02x [%*ph] (%u bytes)\n", mmc_hostname(card->host),
                            code, int(link), t->data, link);
            }
            // Keeping a tuple is a success; without this reset the loop would stop after the first
            // one queued.
            ret = 0;
        } else {
            kfree(t);
        }
        ptr += link;
    } while (!ret);

    // A function's list continues with the card's common tuples.
    if (func)
        *prev = card->tuples;
    return ret;
}

} // namespace

// Must run before any function's chain is read, since each function list is joined to card->tuples
// as it stands at that moment.
int sdio_read_common_cis(mmc_card *card) { return sdio_read_cis(card, nullptr); }

// Function lists share these tuples as their tail, so they must be released first.
void sdio_free_common_cis(mmc_card *card)
{
    sdio_func_tuple *t = card->tuples;
    while (t) {
        sdio_func_tuple *next = t->next;
        kfree(t);
        t = next;
    }
    card->tuples = nullptr;
}

int sdio_read_func_cis(sdio_func *func)
{
    int ret = sdio_read_cis(func->card, func);
    if (ret)
        return ret;
    // A function without its own manufacturer tuple takes the card's.
    if (func->vendor == 0) {
        // Both numbers are taken together, so a function never pairs the card's vendor with its
        // own device number.
        func->vendor = func->card->cis.vendor;
        func->device_ = func->card->cis.device;
    }
    return 0;
}

// Has to run while the card's common tuples still exist. With card->tuples already cleared, the
// walk would not stop at the shared tail and would free it again.
void sdio_free_func_cis(sdio_func *func)
{
    sdio_func_tuple *t = func->tuples;
    // The function's own tuples end where the card's common ones begin.
    while (t && t != func->card->tuples) {
        sdio_func_tuple *next = t->next;
        kfree(t);
        t = next;
    }
    func->tuples = nullptr;
}

} // namespace vorel
