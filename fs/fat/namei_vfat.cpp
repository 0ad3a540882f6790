// The "vfat" file-system type: FAT volumes with long names.  Names given by users become
// UTF-16 long names stored in slots before an 8.3 alias (with ~n or hex tails); lookups,
// creation, directories, removal and rename (with exchange) run under the volume's sb_lock,
// and dentries compare without regard to case and trailing dots.
#include <uapi/vorel/fcntl.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/namei.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "fat.h"

namespace vorel {

namespace {

// ---- Dentry operations ------------------------------------------------------------------------

// A negative dentry remembers its directory's version when the name was found absent.
void vfat_d_version_set(dentry *dentry, u64 version) { dentry->d_time = static_cast<unsigned long>(version); }

// Equal versions mean the directory has not changed since the name was found absent, so the
// negative dentry still holds. Creation and rename raise the version through
// inode_maybe_inc_iversion, which makes older negative dentries stale. The version is cut to
// unsigned long on both sides because d_time is no wider.
int vfat_revalidate_shortname(dentry *dentry, inode *dir)
{
    return dentry->d_time == static_cast<unsigned long>(inode_query_iversion(dir)) ? 1 : 0;
}

int vfat_revalidate(inode *dir, const hashed_name *, dentry *dentry, unsigned int flags)
{
    // -ECHILD makes the path walk retry this step outside RCU mode, where the version check may
    // run.
    if (flags & LK_RCU)
        return -ECHILD;
    // Positive dentries are always valid.
    if (d_really_is_positive(dentry))
        return 1;
    return vfat_revalidate_shortname(dentry, dir);
}

// A cached negative "readme" also matches "README" under vfat_cmpi. If it were kept, creating
// README would store the lower-case spelling, because vfat_create takes the name from the dentry.
int vfat_revalidate_ci(inode *dir, const hashed_name *, dentry *dentry, unsigned int flags)
{
    if (flags & LK_RCU)
        return -ECHILD;
    if (d_really_is_positive(dentry))
        return 1;
    // A name about to be created or to be a rename's target is looked up again, so that it
    // gets exactly the case the user gave; so is one looked up without intent.
    if (!(flags & (LK_OPEN | LK_CREATE | LK_EXCL | LK_RENAME_TARGET)))
        return 0;
    // What gets past this is an open or exclusive lookup with neither flag, and for those the
    // directory version decides.
    if (flags & (LK_CREATE | LK_RENAME_TARGET))
        return 0;
    return vfat_revalidate_shortname(dentry, dir);
}

// Gives 1 for both "a" and "a..", and 0 for "...", which vfat_find and vfat_add_entry turn into
// -ENOENT. Hashing, comparing, searching and creating must all use this same length, or one file
// would be cached and stored under names that do not match.
unsigned int __vfat_striptail_len(unsigned int len, const unsigned char *name)
{
    while (len && name[len - 1] == '.')
        len--;
    return len;
}

// A zero in the table means the byte has no lower-case form, so the byte itself is kept. Otherwise
// all such bytes would fold to zero and compare equal.
u8 vfat_tolower(nls_table *t, u8 c)
{
    u8 nc = t->lower_table[c];
    return nc ? nc : c;
}

int vfat_hash(const dentry *dentry, hashed_name *qstr)
{
    qstr->hash = full_name_hash(dentry, reinterpret_cast<const char *>(qstr->name),
                                __vfat_striptail_len(qstr->len, qstr->name));
    return 0;
}

// Names that vfat_cmpi calls equal must get the same hash, or the dentry cache would miss them.
// Both therefore strip trailing dots and fold each byte through vfat_tolower.
int vfat_hashi(const dentry *dentry, hashed_name *qstr)
{
    nls_table *t = FAT_SB(dentry->d_sb)->io_charset_table;
    unsigned int len = __vfat_striptail_len(qstr->len, qstr->name);
    char lowered[256];
    // Guards the stack buffer: 256 bytes after stripping still fit, 257 are refused.
    if (len > sizeof(lowered))
        return -ENAMETOOLONG;
    for (unsigned int i = 0; i < len; i++)
        lowered[i] = char(vfat_tolower(t, qstr->name[i]));
    qstr->hash = full_name_hash(dentry, lowered, len);
    return 0;
}

// Returns 0 for a match and 1 for a difference, as the dentry cache expects. "Foo." matches "foo",
// since lengths are compared after stripping; equal lengths also keep the loop inside both
// strings.
int vfat_cmpi(const dentry *dentry, unsigned int len, const unsigned char *str, const hashed_name *name)
{
    nls_table *t = FAT_SB(dentry->d_sb)->io_charset_table;
    unsigned int alen = __vfat_striptail_len(name->len, name->name);
    unsigned int blen = __vfat_striptail_len(len, str);
    if (alen != blen)
        return 1;
    for (unsigned int i = 0; i < alen; i++)
        if (vfat_tolower(t, name->name[i]) != vfat_tolower(t, str[i]))
            return 1;
    return 0;
}

// The case-sensitive partner of vfat_hash: only trailing dots are ignored, so "a." matches "a" but
// "A" does not.
int vfat_cmp(const dentry *, unsigned int len, const unsigned char *str, const hashed_name *name)
{
    unsigned int alen = __vfat_striptail_len(name->len, name->name);
    unsigned int blen = __vfat_striptail_len(len, str);
    if (alen == blen && !memcmp(name->name, str, alen))
        return 0;
    return 1;
}

constinit const dentry_ops vfat_ci_dentry_ops = {
    .revalidate = vfat_revalidate_ci,
    .revalidate_jumped = nullptr,
    .hash = vfat_hashi,
    .compare = vfat_cmpi,
};

constinit const dentry_ops vfat_dentry_ops = {
    .revalidate = vfat_revalidate,
    .revalidate_jumped = nullptr,
    .hash = vfat_hash,
    .compare = vfat_cmp,
};

// ---- Names and aliases ------------------------------------------------------------------------

// Characters a long name may not hold.
bool vfat_bad_char(wchar_t16 w)
{
    return w < 0x0020 || w == '*' || w == '?' || w == '<' || w == '>' || w == '|' || w == '"' || w == ':' ||
           w == '/' || w == '\\';
}

// Characters that become '_' in a short alias.
bool vfat_replace_char(wchar_t16 w) { return w == '[' || w == ']' || w == ';' || w == ',' || w == '+' || w == '='; }

// Characters left out of a short alias.
bool vfat_skip_char(wchar_t16 w) { return w == '.' || w == ' '; }

// The length must be at least 1, because the last unit is read without a check; vfat_add_entry has
// already refused empty names. Dots were stripped before this, so "a ." arrives as "a " and fails
// on its trailing space.
int vfat_is_used_badchars(const wchar_t16 *s, int len)
{
    for (int i = 0; i < len; i++)
        if (vfat_bad_char(s[i]))
            return -EINVAL;
    if (s[len - 1] == ' ')
        return -EINVAL;
    return 0;
}

// Success means the alias is taken, so callers looking for a free one wait for a negative result.
// Any scan error is folded into -ENOENT. Only existence matters, so the buffer is released at
// once.
int vfat_find_form(inode *dir, const u8 *name)
{
    dir_entry_location loc;
    int err = fat_scan(dir, name, &loc);
    if (err)
        return -ENOENT;
    brelse(loc.buf);
    return 0;
}

// The flags start true and are only ever cleared. A part without letters, such as "123", keeps
// both case flags, while "Readme" loses both.
struct alias_part_quality {
    bool lower; // every letter seen was lower case
    bool upper; // every letter seen was upper case
    bool valid; // nothing had to change
};

// One unit of a long name in the code page, for an alias: the bytes written (0: dropped).
int to_shortname_char(nls_table *nls, u8 *buf, int buf_size, const wchar_t16 *src, alias_part_quality *info)
{
    if (vfat_skip_char(*src)) {
        info->valid = false;
        return 0;
    }
    if (vfat_replace_char(*src)) {
        info->valid = false;
        buf[0] = '_';
        return 1;
    }
    int len = nls->uni2char(*src, buf, buf_size);
    // A unit the code page cannot express becomes '_'. Clearing valid keeps the alias from
    // standing in for the name, so the long name is stored as well.
    if (len <= 0) {
        info->valid = false;
        buf[0] = '_';
        len = 1;
    } else if (len == 1) {
        u8 prev = buf[0];
        // Clearing both flags for these bytes means the part counts as neither all upper nor all
        // lower, so the long name is kept to preserve its exact spelling.
        if (buf[0] >= 0x7f) {
            info->lower = false;
            info->upper = false;
        }
        u8 up = nls->upper_table[buf[0]];
        if (up)
            buf[0] = up;
        // A letter that upper-casing left alone was already upper case, so the part is not all
        // lower; a changed one was lower case, so it is not all upper. For 'a', buf[0] becomes
        // 'A', differs from prev, and upper is cleared.
        if ((buf[0] >= 'A' && buf[0] <= 'Z') || (buf[0] >= 'a' && buf[0] <= 'z')) {
            if (buf[0] == prev)
                info->lower = false;
            else
                info->upper = false;
        }
    } else {
        info->lower = false;
        info->upper = false;
    }
    return len;
}

// The 11-byte alias of a long name: 1 when the long name can be left out, 0 when it is
// stored too, or a negative errno.
int vfat_create_shortname(inode *dir, nls_table *nls, const wchar_t16 *uname, int ulen, u8 *name_res, u8 *lcase)
{
    fat_sb_info *sbi = FAT_SB(dir->i_sb);
    const wchar_t16 *end = uname + ulen, *ext_start = nullptr;
    u8 base[9], ext[4], charbuf[6];
    // The two tail lengths say how many base bytes stay in front of a tail. Six bytes plus "~1"
    // fill the eight of a base, and so do two bytes plus four hex digits plus "~1".
    int sz = ulen, baselen = 0, extlen = 0, numtail_baselen = 6, numtail2_baselen = 2;
    bool is_shortname = true;
    alias_part_quality base_info = {true, true, true}, ext_info = {true, true, true};

    // The base and the extension, split at the last dot.
    for (const wchar_t16 *p = end - 1; p >= uname; p--) {
        // Searching from the end makes the last dot the separator: "a.tar.gz" splits into "a.tar"
        // and "gz". The inner dot is then dropped from the base, which becomes ATAR and is marked
        // as changed.
        if (*p == '.') {
            if (p != end - 1)
                ext_start = p;
            break;
        }
    }
    if (ext_start) {
        const wchar_t16 *name_start = uname;
        while (name_start < ext_start && vfat_skip_char(*name_start))
            name_start++;
        // For ".profile" name_start meets ext_start at once, so there is no extension and the base
        // becomes PROFILE, with the dot dropped.
        if (name_start != ext_start) {
            sz = int(ext_start - uname);
            ext_start++;
        } else {
            // Nothing but dots and spaces before it: the whole name is the base.
            ext_start = nullptr;
        }
    }

    for (int i = 0; i < sz; i++) {
        int chl = to_shortname_char(nls, charbuf, sizeof(charbuf), uname + i, &base_info);
        if (chl == 0)
            continue;
        // A character of several bytes must not be cut by a tail. If two bytes arrive when baselen
        // is 5, they would end at 7, past the limit of 6, so numtail_baselen becomes 5 and the
        // tail follows the last whole character. The limit of 2 works the same way for hex tails.
        if (baselen < 2 && baselen + chl > 2)
            numtail2_baselen = baselen;
        if (baselen < 6 && baselen + chl > 6)
            numtail_baselen = baselen;
        int chi;
        for (chi = 0; chi < chl; chi++) {
            base[baselen++] = charbuf[chi];
            if (baselen >= 8)
                break;
        }
        if (baselen >= 8) {
            // The name does not fit if this character was cut or more units follow. A two-byte
            // character arriving at baselen 7 writes one byte and leaves chi at 0, below chl - 1,
            // so the cut is noticed.
            if (chi < chl - 1 || i + 1 < sz)
                is_shortname = false;
            break;
        }
    }
    // Without a single base byte there is nothing to build an alias from.
    if (baselen == 0)
        return -EINVAL;

    if (ext_start) {
        for (const wchar_t16 *ip = ext_start; extlen < 3 && ip < end; ip++) {
            int chl = to_shortname_char(nls, charbuf, sizeof(charbuf), ip, &ext_info);
            if (chl == 0)
                continue;
            // Unlike the base, the extension is not filled with part of a character: one that does
            // not fit is left out whole.
            if (extlen + chl > 3) {
                is_shortname = false;
                break;
            }
            for (int chi = 0; chi < chl; chi++)
                ext[extlen++] = charbuf[chi];
            if (extlen >= 3) {
                // "html" fills the extension with HTM while one unit is still left, so the alias
                // no longer stands for the full name.
                if (ip + 1 != end)
                    is_shortname = false;
                break;
            }
        }
    }

    // A first byte equal to DELETED_FLAG would make the entry look deleted, so FAT stores 0x05 in
    // its place.
    if (base[0] == DELETED_FLAG)
        base[0] = 0x05;
    // Both parts are padded with spaces to fixed columns: README and C give "README  C  ", with
    // the extension starting at byte 8.
    memset(name_res, ' ', MSDOS_NAME);
    memcpy(name_res, base, size_t(baselen));
    memcpy(name_res + 8, ext, size_t(extlen));
    *lcase = 0;

    // Here the alias equals the name apart from case. A clash is therefore a clash of the name
    // itself, and a numbered tail would not help.
    if (is_shortname && base_info.valid && ext_info.valid) {
        if (vfat_find_form(dir, name_res) == 0)
            return -EEXIST;
        u16 opt = sbi->options.shortname;
        // In this mode only names without lower-case letters go without slots: README.TXT returns
        // 1, while readme.txt returns 0 and keeps its long name.
        if (opt & VFAT_SFN_CREATE_WIN95)
            return (base_info.upper && ext_info.upper) ? 1 : 0;
        BUG_ON(!(opt & VFAT_SFN_CREATE_WINNT));
        // Each part in a single case can be described by a bit in lcase, so "readme.TXT" needs no
        // slots and sets CASE_LOWER_BASE alone. "ReadMe.txt" mixes cases in its base and gets
        // slots. A part without letters has both flags true and sets no bit.
        if ((base_info.upper || base_info.lower) && (ext_info.upper || ext_info.lower)) {
            if (!base_info.upper && base_info.lower)
                *lcase |= CASE_LOWER_BASE;
            if (!ext_info.upper && ext_info.lower)
                *lcase |= CASE_LOWER_EXT;
            return 1;
        }
        return 0;
    }

    // With numtail off, the cut name is tried without a tail first: "longfilename.txt" becomes
    // LONGFILE.TXT if that is free.
    if (!sbi->options.numtail && vfat_find_form(dir, name_res) < 0)
        return 0;

    // ~1 to ~9.
    if (baselen > 6) {
        baselen = numtail_baselen;
        // When numtail_baselen is 5, the tail covers bytes 5 and 6 only, and byte 7 would keep a
        // leftover from the longer base.
        name_res[7] = ' ';
    }
    // "longfilename.txt" tries LONGFI~1.TXT up to LONGFI~9.TXT. A short base keeps its full
    // length, so "a b" tries AB~1 first.
    name_res[baselen] = '~';
    for (int i = 1; i < 10; i++) {
        name_res[baselen + 1] = u8('0' + i);
        if (vfat_find_form(dir, name_res) < 0)
            return 0;
    }

    // Then four hex digits from the tick count.
    unsigned long i = jiffies;
    int s = int((jiffies >> 16) & 0x7);
    if (baselen > 2) {
        baselen = numtail2_baselen;
        name_res[7] = ' ';
    }
    // With hex digits 1A2B and s equal to 2, "longfilename" becomes LO1A2B~3. As s runs from 0 to
    // 7, the last digit lies between 1 and 8 and stays fixed during the search.
    name_res[baselen + 4] = '~';
    name_res[baselen + 5] = u8('1' + s);
    // Each try steps back by 11. As 11 is odd, the 0x10000 tries pass through every four-digit hex
    // value exactly once before the search gives up with -EEXIST.
    for (int tries = 0; tries < 0x10000; tries++) {
        char buf[8];
        snprintf(buf, sizeof(buf), "%04X", unsigned(i & 0xffff));
        memcpy(&name_res[baselen], buf, 4);
        if (vfat_find_form(dir, name_res) < 0)
            return 0;
        i -= 11;
    }
    return -EEXIST;
}

// The result is 0 to 15, or -1 for a byte that is not a hex digit, which xlate_to_uni turns into
// -EINVAL.
int hex_value(u8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The name in UTF-16, padded to whole slots: longlen the units of the name, outlen padded.
int xlate_to_uni(const u8 *name, int len, wchar_t16 *outname, int *longlen, int *outlen, bool escape, bool utf8,
                 nls_table *nls)
{
    wchar_t16 *op;
    if (utf8) {
        *outlen = utf8s_to_utf16s(name, len, UTF16_HOST_ENDIAN, outname, FAT_LFN_LEN + 2);
        if (*outlen < 0)
            return *outlen;
        // The conversion may write slightly more than the limit, so an overlong name shows up as a
        // larger count instead of being silently cut to fit.
        if (*outlen > FAT_LFN_LEN)
            return -ENAMETOOLONG;
        op = &outname[*outlen];
    } else {
        int i = 0;
        const u8 *ip = name;
        op = outname;
        for (*outlen = 0; i < len && *outlen < FAT_LFN_LEN; (*outlen)++) {
            if (escape && *ip == ':') {
                // An escape needs the colon and four digits. In "a:0041" the length is 6 and the
                // colon sits at 1, which is not above 6 - 5, so the digits can be read and give
                // the unit 0x0041.
                if (i > len - 5)
                    return -EINVAL;
                unsigned ec = 0;
                for (int k = 1; k < 5; k++) {
                    int v = hex_value(ip[k]);
                    if (v < 0)
                        return -EINVAL;
                    ec = (ec << 4) | unsigned(v);
                }
                *op++ = wchar_t16(ec);
                ip += 5;
                i += 5;
            } else {
                int charlen = nls->char2uni(ip, len - i, op);
                if (charlen < 0)
                    return -EINVAL;
                ip += charlen;
                i += charlen;
                op++;
            }
        }
        // The loop also ends when the unit limit is reached; bytes still left over then mean the
        // name is too long.
        if (i < len)
            return -ENAMETOOLONG;
    }
    *longlen = *outlen;
    // A name of 20 units gets a zero at index 20 and 0xffff up to index 25, giving 26 units or two
    // slots. A name of exactly 13 units fills its slot and gets no terminator.
    if (*outlen % 13) {
        *op++ = 0;
        (*outlen)++;
        while (*outlen % 13) {
            *op++ = 0xffff;
            (*outlen)++;
        }
    }
    return 0;
}

// Splitting by shifts gives little-endian bytes on any host: 0x1234 is stored as 34 12. Writing
// bytes also avoids any alignment demand on the slot fields.
void fat_to16(u8 *dst, const wchar_t16 *src, int n)
{
    for (int i = 0; i < n; i++) {
        dst[2 * i] = u8(src[i]);
        dst[2 * i + 1] = u8(src[i] >> 8);
    }
}

// The slots and the short entry of a new name, in disk order.
int vfat_build_slots(inode *dir, const u8 *name, int len, bool is_dir, int cluster, timespec64 *ts,
                     msdos_dir_slot *slots, int *nr_slots)
{
    fat_sb_info *sbi = FAT_SB(dir->i_sb);
    u8 msdos_name[MSDOS_NAME], lcase;
    int err, ulen, usize;
    msdos_dir_entry *de;

    *nr_slots = 0;
    // The callers hold sb_lock, so this allocation must not let memory reclaim call back into the
    // file system, where it could wait for the same lock.
    auto *uname = static_cast<wchar_t16 *>(kmalloc(FAT_NAME_BUF, GFP_NOFS));
    if (!uname)
        return -ENOMEM;
    err = xlate_to_uni(name, len, uname, &ulen, &usize, sbi->options.uni_xlate, sbi->options.utf8,
                       sbi->io_charset_table);
    if (err)
        goto out_free;
    err = vfat_is_used_badchars(uname, ulen);
    if (err)
        goto out_free;
    err = vfat_create_shortname(dir, sbi->codepage_table, uname, ulen, msdos_name, &lcase);
    if (err < 0)
        goto out_free;
    // The short entry goes into the first slot and the count ends up as 1. The error code is reset
    // because 1 is an answer here, not a failure.
    if (err == 1) {
        de = reinterpret_cast<msdos_dir_entry *>(static_cast<void *>(slots));
        err = 0;
    } else {
        // Every slot carries this checksum of the alias, which ties the long name to the short
        // entry behind it.
        u8 cksum = fat_checksum(msdos_name);
        *nr_slots = usize / 13;
        msdos_dir_slot *ps = slots;
        // Slots lie on disk with the last piece of the name first. With 26 padded units, the first
        // slot gets id 2 and units 13 to 25, the second gets id 1 and units 0 to 12, and the short
        // entry follows.
        for (int i = *nr_slots; i > 0; i--, ps++) {
            memset(ps, 0, sizeof(*ps));
            ps->id = u8(i);
            ps->attr = ATTR_EXT;
            ps->alias_checksum = cksum;
            int offset = (i - 1) * 13;
            fat_to16(ps->name0_4, uname + offset, 5);
            fat_to16(ps->name5_10, uname + offset + 5, 6);
            fat_to16(ps->name11_12, uname + offset + 11, 2);
        }
        // The first slot on disk holds the end of the name and is marked as such, so two slots
        // start with id 0x42.
        slots[0].id |= 0x40;
        de = reinterpret_cast<msdos_dir_entry *>(static_cast<void *>(ps));
    }

    (*nr_slots)++;
    memset(de, 0, sizeof(*de));
    memcpy(de->name, msdos_name, MSDOS_NAME);
    de->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
    de->lcase = lcase;
    {
        le16 time, date;
        u8 time_cs;
        fat_time_unix2fat(sbi, ts, &time, &date, &time_cs);
        de->time = de->ctime = time;
        de->date = de->cdate = de->adate = date;
        de->ctime_cs = time_cs;
    }
    // New files pass cluster 0, as they have no data yet. Rename passes 0 even for a directory,
    // because the moved inode is written over this entry afterwards.
    fat_set_start(sbi, de, cluster);
    de->size = cpu_to_le32(0);
out_free:
    kfree(uname);
    return err;
}

// On success loc describes the new short entry and holds a buffer that the caller must release.
// The caller also raises the directory's version, which is not done here.
int vfat_add_entry(inode *dir, const hashed_name *qname, bool is_dir, int cluster, timespec64 *ts,
                   dir_entry_location *loc)
{
    int nr_slots, err;
    unsigned int len = __vfat_striptail_len(qname->len, qname->name);
    if (len == 0)
        return -ENOENT;
    auto *slots = static_cast<msdos_dir_slot *>(kmalloc(sizeof(msdos_dir_slot) * (FAT_MAX_SLOTS + 1), GFP_NOFS));
    if (!slots)
        return -ENOMEM;
    err = vfat_build_slots(dir, qname->name, int(len), is_dir, cluster, ts, slots, &nr_slots);
    if (err)
        goto cleanup;
    err = fat_add_entries(dir, slots, nr_slots, loc);
    if (err)
        goto cleanup;
    fat_truncate_time(dir, ts, FAT_UPDATE_CMTIME);
    // On a dirsync directory the new times are written at once; the entry is already in place by
    // then, so a failure of this write is not passed on.
    if (fat_dirsync(dir))
        (void)fat_sync_inode(dir);
    else
        __mark_inode_dirty(dir, int(IST_DIRTY_SYNC));
cleanup:
    kfree(slots);
    return err;
}

int vfat_find(inode *dir, const hashed_name *qname, dir_entry_location *loc)
{
    unsigned int len = __vfat_striptail_len(qname->len, qname->name);
    if (len == 0)
        return -ENOENT;
    return fat_search_long(dir, qname->name, int(len), loc);
}

// ---- Namespace --------------------------------------------------------------------------------

void vfat_sync_ipos(inode *dir, inode *inode)
{
    // The result is dropped here. vfat_sync_ipos_err is the form for callers that must undo their
    // work when the write fails.
    if (fat_dirsync(dir))
        (void)fat_sync_inode(inode);
    else
        __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
}

// The times are set before the sync so that they are part of what it writes. The raised version
// makes cached negative dentries of this directory be looked up again.
void vfat_update_dir_metadata(inode *dir, timespec64 *ts)
{
    inode_maybe_inc_iversion(dir, true);
    fat_truncate_time(dir, ts, FAT_UPDATE_CMTIME);
    vfat_sync_ipos(dir, dir);
}

dentry *vfat_lookup(inode *dir, dentry *dentry, unsigned int)
{
    super_block *sb = dir->i_sb;
    dir_entry_location loc;
    inode *inode;
    struct dentry *alias;
    int err;

    mutex_lock(&FAT_SB(sb)->sb_lock);
    err = vfat_find(dir, &dentry->d_name, &loc);
    if (err) {
        // An absent name is a normal answer: the null inode turns into a negative dentry through
        // d_splice_alias below. Other errors go back to the caller.
        if (err == -ENOENT) {
            inode = nullptr;
            goto out;
        }
        goto error;
    }
    inode = fat_build_inode(sb, loc.entry, loc.i_pos);
    brelse(loc.buf);
    if (IS_ERR(inode)) {
        err = int(PTR_ERR(inode));
        goto error;
    }
    alias = d_find_alias(inode);
    // Found before under its other name in this directory: that dentry serves.
    if (alias && alias->d_parent == dentry->d_parent) {
        // A file may have been reached by its long name before and by its 8.3 alias now, so the
        // cached dentry takes over the newly used name. A directory's dentry keeps the name it
        // has.
        if (!S_ISDIR(inode->i_mode))
            d_move(alias, dentry);
        // Drops the reference from fat_build_inode; the returned alias holds its own.
        iput(inode);
        mutex_unlock(&FAT_SB(sb)->sb_lock);
        return alias;
    }
    dput(alias);
out:
    mutex_unlock(&FAT_SB(sb)->sb_lock);
    // Without this stamp vfat_revalidate_shortname would have no version to compare the negative
    // dentry with.
    if (!inode)
        vfat_d_version_set(dentry, inode_query_iversion(dir));
    return d_splice_alias(inode, dentry);
error:
    mutex_unlock(&FAT_SB(sb)->sb_lock);
    return ERR_PTR<struct dentry>(err);
}

int vfat_create(mnt_idmap *, inode *dir, dentry *dentry, umode_t, bool)
{
    super_block *sb = dir->i_sb;
    dir_entry_location loc;
    int err;

    mutex_lock(&FAT_SB(sb)->sb_lock);
    timespec64 ts = current_time(dir);
    err = vfat_add_entry(dir, &dentry->d_name, false, 0, &ts, &loc);
    if (err)
        goto out;
    // Negative dentries stamped before this entry existed must no longer pass as valid.
    inode_maybe_inc_iversion(dir, true);
    {
        inode *inode = fat_build_inode(sb, loc.entry, loc.i_pos);
        brelse(loc.buf);
        // If no inode can be built, the entry stays in the directory, the dentry is not
        // instantiated and the caller sees the error.
        if (IS_ERR(inode)) {
            err = int(PTR_ERR(inode));
            goto out;
        }
        inode_maybe_inc_iversion(inode, true);
        d_instantiate(dentry, inode);
    }
out:
    mutex_unlock(&FAT_SB(sb)->sb_lock);
    return err;
}

int vfat_rmdir(inode *dir, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    super_block *sb = dir->i_sb;
    dir_entry_location loc;
    int err;

    mutex_lock(&FAT_SB(sb)->sb_lock);
    // Checked under the lock and before anything is changed, so a directory that still has entries
    // is left untouched.
    err = fat_dir_empty(inode);
    if (err)
        goto out;
    err = vfat_find(dir, &dentry->d_name, &loc);
    if (err)
        goto out;
    // Also releases the buffer in loc, which is why no brelse follows.
    err = fat_remove_entries(dir, &loc);
    if (err)
        goto out;
    // A directory counts two links of its own plus one for each subdirectory, so a parent that
    // still had this child should show at least 3. With fewer, the count is left alone and the
    // error policy applies.
    if (inode_nlink(dir) >= 3)
        drop_nlink(dir);
    else
        fat_fs_error(sb, "parent dir link count too low (%u)", inode_nlink(dir));
    clear_nlink(inode);
    fat_truncate_time(inode, nullptr, FAT_UPDATE_ATIME | FAT_UPDATE_CMTIME);
    fat_detach(inode);
    // The dentry becomes negative after this, and stamping it with the current version lets it
    // answer the next lookup without a disk search.
    vfat_d_version_set(dentry, inode_query_iversion(dir));
out:
    mutex_unlock(&FAT_SB(sb)->sb_lock);
    return err;
}

int vfat_unlink(inode *dir, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    super_block *sb = dir->i_sb;
    dir_entry_location loc;
    int err;

    mutex_lock(&FAT_SB(sb)->sb_lock);
    err = vfat_find(dir, &dentry->d_name, &loc);
    if (err)
        goto out;
    err = fat_remove_entries(dir, &loc);
    if (err)
        goto out;
    clear_nlink(inode);
    fat_truncate_time(inode, nullptr, FAT_UPDATE_ATIME | FAT_UPDATE_CMTIME);
    // The freed slot can be given to a new entry while this inode is still open. Detaching it
    // keeps a later write of the inode from landing in that slot.
    fat_detach(inode);
    vfat_d_version_set(dentry, inode_query_iversion(dir));
out:
    mutex_unlock(&FAT_SB(sb)->sb_lock);
    return err;
}

dentry *vfat_mkdir(mnt_idmap *, inode *dir, dentry *dentry, umode_t)
{
    super_block *sb = dir->i_sb;
    dir_entry_location loc;
    int err, cluster;

    mutex_lock(&FAT_SB(sb)->sb_lock);
    timespec64 ts = current_time(dir);
    // The cluster comes first so that the new entry can point at it from the start. If adding the
    // entry fails, the cluster is given back below.
    cluster = fat_alloc_new_dir(dir, &ts);
    if (cluster < 0) {
        err = cluster;
        goto out;
    }
    err = vfat_add_entry(dir, &dentry->d_name, true, cluster, &ts, &loc);
    if (err) {
        fat_free_clusters(dir, cluster);
        goto out;
    }
    inode_maybe_inc_iversion(dir, true);
    // The new directory's ".." counts as a link to its parent.
    inc_nlink(dir);
    {
        inode *inode = fat_build_inode(sb, loc.entry, loc.i_pos);
        brelse(loc.buf);
        if (IS_ERR(inode)) {
            err = int(PTR_ERR(inode));
            // The directory stays on disk.
            goto out;
        }
        inode_maybe_inc_iversion(inode, true);
        // One link is for the entry in the parent and one for the directory's own ".".
        set_nlink(inode, 2);
        d_instantiate(dentry, inode);
    }
out:
    mutex_unlock(&FAT_SB(sb)->sb_lock);
    return ERR_PTR<struct dentry>(err);
}

// For anything but a directory this succeeds and leaves bh null, which the exchange code later
// takes as a sign that no ".." needs changing.
int vfat_get_dotdot_de(inode *inode, buffer_head **bh, msdos_dir_entry **de)
{
    if (S_ISDIR(inode->i_mode) && fat_get_dotdot_entry(inode, bh, de))
        return -EIO;
    return 0;
}

// Points the ".." of inode at dir. Passing the former parent with the same buffer undoes an
// earlier call, and the error paths rely on that. Only a dirsync directory waits for the write, so
// otherwise the result is 0.
int vfat_update_dotdot_de(inode *dir, inode *inode, buffer_head *dotdot_bh, msdos_dir_entry *dotdot_de)
{
    fat_set_start(FAT_SB(dir->i_sb), dotdot_de, FAT_I(dir)->logical_start);
    mmb_mark_buffer_dirty(dotdot_bh, &FAT_I(inode)->i_metadata_bhs);
    if (fat_dirsync(dir))
        return sync_dirty_buffer(dotdot_bh);
    return 0;
}

int vfat_sync_ipos_err(inode *dir, inode *inode)
{
    if (fat_dirsync(dir))
        return fat_sync_inode(inode);
    __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
    return 0;
}

void vfat_move_nlink(inode *src, inode *dst)
{
    drop_nlink(src);
    inc_nlink(dst);
}

// The names stay where they are on disk; the two inodes trade entry positions and are written to
// each other's place. A directory that changes parent also gets its ".." redirected. Both dentries
// must have inodes, as these are used without a check.
int vfat_rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    buffer_head *old_dotdot_bh = nullptr, *new_dotdot_bh = nullptr;
    msdos_dir_entry *old_dotdot_de = nullptr, *new_dotdot_de = nullptr;
    inode *old_inode = d_inode(old_dentry), *new_inode = d_inode(new_dentry);
    super_block *sb = old_dir->i_sb;
    s64 old_i_pos, new_i_pos;
    int err, corrupt = 0;

    mutex_lock(&FAT_SB(sb)->sb_lock);
    if (old_dir != new_dir) {
        // Both ".." entries are read before anything changes, so an unreadable one ends the call
        // with nothing to undo.
        err = vfat_get_dotdot_de(old_inode, &old_dotdot_bh, &old_dotdot_de);
        if (err)
            goto out;
        err = vfat_get_dotdot_de(new_inode, &new_dotdot_bh, &new_dotdot_de);
        if (err)
            goto out;
    }

    old_i_pos = FAT_I(old_inode)->i_pos;
    new_i_pos = FAT_I(new_inode)->i_pos;
    // Both inodes leave their positions before either takes the other's, so no position has two
    // inodes attached at any moment.
    fat_detach(old_inode);
    fat_detach(new_inode);
    fat_attach(old_inode, new_i_pos);
    fat_attach(new_inode, old_i_pos);

    err = vfat_sync_ipos_err(new_dir, old_inode);
    if (err)
        goto error_exchange;
    err = vfat_sync_ipos_err(old_dir, new_inode);
    if (err)
        goto error_exchange;

    if (old_dotdot_bh) {
        err = vfat_update_dotdot_de(new_dir, old_inode, old_dotdot_bh, old_dotdot_de);
        if (err)
            goto error_old_dotdot;
    }
    if (new_dotdot_bh) {
        err = vfat_update_dotdot_de(old_dir, new_inode, new_dotdot_bh, new_dotdot_de);
        if (err)
            goto error_new_dotdot;
    }

    // One directory crossing alone moves a link of its parents.
    if (old_dir != new_dir && S_ISDIR(old_inode->i_mode) != S_ISDIR(new_inode->i_mode)) {
        // If two directories or two files trade places, each parent loses and gains the same, so
        // no count moves.
        if (S_ISDIR(old_inode->i_mode))
            vfat_move_nlink(old_dir, new_dir);
        else
            vfat_move_nlink(new_dir, old_dir);
    }
    {
        timespec64 ts = current_time(old_dir);
        vfat_update_dir_metadata(old_dir, &ts);
        if (new_dir != old_dir)
            vfat_update_dir_metadata(new_dir, &ts);
    }
out:
    brelse(old_dotdot_bh);
    brelse(new_dotdot_bh);
    mutex_unlock(&FAT_SB(sb)->sb_lock);
    return err;

// The labels undo the steps in reverse order and fall through to the next. A failure at the first
// inode write enters at error_exchange, where no ".." has been touched yet.
error_new_dotdot:
    if (new_dotdot_bh)
        corrupt |= vfat_update_dotdot_de(new_dir, new_inode, new_dotdot_bh, new_dotdot_de);
error_old_dotdot:
    if (old_dotdot_bh)
        corrupt |= vfat_update_dotdot_de(old_dir, old_inode, old_dotdot_bh, old_dotdot_de);
error_exchange:
    fat_detach(old_inode);
    fat_detach(new_inode);
    fat_attach(old_inode, old_i_pos);
    fat_attach(new_inode, new_i_pos);
    corrupt |= vfat_sync_ipos_err(old_dir, old_inode);
    corrupt |= vfat_sync_ipos_err(new_dir, new_inode);
    // The results are ORed together, and any negative errno keeps the sum negative, so one failed
    // write during the undo is enough to report. The caller still gets the first error from err.
    if (corrupt < 0)
        fat_fs_error(new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld, %lld)", "vfat_rename_exchange",
                     static_cast<long long>(old_i_pos), static_cast<long long>(new_i_pos));
    goto out;
}

// Moves the inode to the target's entry, or to a newly added one, and then removes the old name.
// An existing target keeps its entry on disk and its spelling; only the inode behind it changes.
int vfat_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    buffer_head *dotdot_bh = nullptr;
    msdos_dir_entry *dotdot_de = nullptr;
    inode *old_inode = d_inode(old_dentry), *new_inode = d_inode(new_dentry);
    super_block *sb = old_dir->i_sb;
    dir_entry_location old_loc, new_loc;
    s64 new_i_pos = 0;
    int err, is_dir, corrupt = 0;
    bool update_dotdot;
    timespec64 ts;

    // Null buffers let the common exit release whatever was reached, since brelse accepts null.
    old_loc.buf = new_loc.buf = nullptr;
    mutex_lock(&FAT_SB(sb)->sb_lock);
    err = vfat_find(old_dir, &old_dentry->d_name, &old_loc);
    if (err)
        goto out;

    is_dir = S_ISDIR(old_inode->i_mode);
    update_dotdot = is_dir && old_dir != new_dir;
    // Read before any change, so that a damaged directory fails here with both names intact.
    if (update_dotdot && fat_get_dotdot_entry(old_inode, &dotdot_bh, &dotdot_de)) {
        err = -EIO;
        goto out;
    }

    ts = current_time(old_dir);
    if (new_inode) {
        // A directory may replace only an empty one.
        if (is_dir) {
            err = fat_dir_empty(new_inode);
            if (err)
                goto out;
        }
        new_i_pos = FAT_I(new_inode)->i_pos;
        fat_detach(new_inode);
    } else {
        // The entry is added with cluster 0 and gets its real contents when old_inode is written
        // to this position.
        err = vfat_add_entry(new_dir, &new_dentry->d_name, is_dir, 0, &ts, &new_loc);
        if (err)
            goto out;
        new_i_pos = new_loc.i_pos;
    }

    inode_maybe_inc_iversion(new_dir, true);
    fat_detach(old_inode);
    fat_attach(old_inode, new_i_pos);
    // Puts the moved inode's contents into the target entry. On a dirsync directory a failed write
    // leads to the undo path; otherwise the inode is only marked dirty and this returns 0.
    err = vfat_sync_ipos_err(new_dir, old_inode);
    if (err)
        goto error_inode;

    if (update_dotdot) {
        err = vfat_update_dotdot_de(new_dir, old_inode, dotdot_bh, dotdot_de);
        if (err)
            goto error_dotdot;
        drop_nlink(old_dir);
        // If a directory was replaced, the new parent loses one subdirectory and gains another, so
        // its count stays.
        if (!new_inode)
            inc_nlink(new_dir);
    }

    // The old name goes last, so a failure before this point still leaves the old entry in its
    // directory.
    err = fat_remove_entries(old_dir, &old_loc); // releases old_loc.buf
    old_loc.buf = nullptr;
    if (err)
        goto error_dotdot;
    vfat_update_dir_metadata(old_dir, &ts);

    if (new_inode) {
        // The replaced inode lost its name. An empty directory has a second link for its own ".",
        // dropped below, which brings its count from 2 to 0.
        drop_nlink(new_inode);
        if (is_dir)
            drop_nlink(new_inode);
        inode_set_ctime_to_ts(new_inode, ts);
    }
out:
    brelse(dotdot_bh);
    brelse(old_loc.buf);
    brelse(new_loc.buf);
    mutex_unlock(&FAT_SB(sb)->sb_lock);
    return err;

error_dotdot:
    // The ".." may point at the new parent already: the state counts as corrupt.
    corrupt = 1;
    if (update_dotdot)
        corrupt = vfat_update_dotdot_de(old_dir, old_inode, dotdot_bh, dotdot_de);
error_inode:
    fat_detach(old_inode);
    fat_attach(old_inode, old_loc.i_pos);
    if (new_inode) {
        fat_attach(new_inode, new_i_pos);
        if (corrupt)
            corrupt |= fat_sync_inode(new_inode);
    } else {
        // The entry added for the new name is taken out again, which also releases its buffer;
        // clearing the pointer keeps the common exit from releasing it twice.
        int err2 = fat_remove_entries(new_dir, &new_loc);
        new_loc.buf = nullptr;
        if (corrupt)
            corrupt |= err2;
    }
    if (corrupt < 0)
        fat_fs_error(new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld)", "vfat_rename",
                     static_cast<long long>(new_i_pos));
    goto out;
}

int vfat_rename2(mnt_idmap *, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                 unsigned int flags)
{
    // Unknown flags are refused rather than ignored, so a caller asking for other semantics does
    // not get a plain rename.
    if (flags & ~(RNF_NOREPLACE | RNF_EXCHANGE))
        return -EINVAL;
    if (flags & RNF_EXCHANGE)
        return vfat_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    // No-replace was enforced by the caller.
    return vfat_rename(old_dir, old_dentry, new_dir, new_dentry);
}

// The inode operations of every directory of a long-name volume.
constinit const inode_ops vfat_dir_inode_operations = {
    .lookup = vfat_lookup,
    .get_link = nullptr,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = nullptr,
    .create = vfat_create,
    .link = nullptr,
    .unlink = vfat_unlink,
    .symlink = nullptr,
    .mkdir = vfat_mkdir,
    .rmdir = vfat_rmdir,
    .mknod = nullptr,
    .rename = vfat_rename2,
    .setattr = fat_setattr,
    .getattr = fat_getattr,
    .listxattr = nullptr,
    .fiemap = nullptr,
    .update_time = fat_update_time,
};

void setup(super_block *sb)
{
    FAT_SB(sb)->dir_inode_ops = &vfat_dir_inode_operations;
    // The value 's' selects case-sensitive names. Any other value selects the tables that fold
    // case, so hash and compare are switched as a pair. The mount options must be in place before
    // this runs.
    if (FAT_SB(sb)->options.check == 's')
        set_default_d_op(sb, &vfat_dentry_ops);
    else
        set_default_d_op(sb, &vfat_ci_dentry_ops);
}

// Hands setup to the shared FAT code as a callback, so that the long-name operations are chosen
// for this superblock.
int vfat_fill_super(super_block *sb, fs_context *fc) { return fat_fill_super(sb, fc, setup); }

int vfat_get_tree(fs_context *fc) { return get_tree_bdev(fc, vfat_fill_super); }

int vfat_parse_param(fs_context *fc, fs_parameter *param) { return fat_parse_param(fc, param, true); }

constinit const fs_context_ops vfat_context_ops = {
    .free = fat_free_fc,
    .dup = nullptr,
    .parse_param = vfat_parse_param,
    .parse_monolithic = nullptr,
    .get_tree = vfat_get_tree,
    .reconfigure = fat_reconfigure,
};

// The operations are attached only once the shared setup has succeeded; on failure its error is
// returned as it is.
int vfat_init_fs_context(fs_context *fc)
{
    int err = fat_init_fs_context(fc, true);
    if (err)
        return err;
    fc->ops = &vfat_context_ops;
    return 0;
}

} // namespace

constinit fs_type vfat_fs_type = {
    .name = "vfat",
    .fs_flags = FS_REQUIRES_DEV | FS_ALLOW_IDMAP,
    .init_fs_context = vfat_init_fs_context,
    .parameters = fat_param_spec,
    .kill_sb = kill_block_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int init_vfat_fs() { return register_filesystem(&vfat_fs_type); }
// Registration runs at the sync level of the file-system initcalls, after those registered with
// plain fs_initcall.
fs_initcall_sync(init_vfat_fs);

} // namespace vorel
