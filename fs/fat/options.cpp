// FAT mount options: the record a mount context carries, its defaults, the parameter tables,
// the parser and the listing of /proc/mounts.
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/fs_struct.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>

#include "fat.h"

namespace vorel {

// Turns FAT mount parameters into a fat_options record and prints a mounted filesystem's record
// back as option text. fat_init_fs_context allocates the record with defaults and hangs it on the
// context's fs_private; fat_parse_param then changes it one parameter at a time, and fat_free_fc
// releases it. The parser looks a name up in the common table and then, for vfat, in a second one;
// both yield a number from one enum that a single switch handles. The iocharset pointer refers
// either to this array or to a heap string, and the two are told apart by address.
char fat_default_iocharset[] = "iso8859-1";

namespace {

// One number space covers both tables, since the parser feeds the result of either lookup to the
// same switch. A parameter usable with and without a value has two numbers, such as Opt_utf8 and
// Opt_utf8_bool, because the bare form carries no value to read.
enum {
    Opt_check,
    Opt_uid,
    Opt_gid,
    Opt_umask,
    Opt_dmask,
    Opt_fmask,
    Opt_allow_utime,
    Opt_codepage,
    Opt_usefree,
    Opt_nocase,
    Opt_quiet,
    Opt_showexec,
    Opt_debug,
    Opt_immutable,
    Opt_charset,
    Opt_shortname,
    Opt_utf8,
    Opt_utf8_bool,
    Opt_uni_xl,
    Opt_uni_xl_bool,
    Opt_nonumtail,
    Opt_nonumtail_bool,
    Opt_obsolete,
    Opt_flush,
    Opt_tz,
    Opt_rodir,
    Opt_errors,
    Opt_discard,
    Opt_nfs,
    Opt_nfs_enum,
    Opt_time_offset,
    Opt_dos1xfloppy,
};

// The letters are stored as they stand in the check option, and fat_show_options prints them with
// %c. So check=strict and check=s both store 's' and are listed as check=s.
constexpr constant_table fat_param_check[] = {
    {"relaxed", 'r'}, {"r", 'r'}, {"strict", 's'}, {"s", 's'}, {"normal", 'n'}, {"n", 'n'}, {nullptr, 0},
};

constexpr constant_table fat_param_tz[] = {
    {"UTC", 0},
    {nullptr, 0},
};

constexpr constant_table fat_param_errors[] = {
    {"continue", FAT_ERRORS_CONT}, {"panic", FAT_ERRORS_PANIC}, {"remount-ro", FAT_ERRORS_RO}, {nullptr, 0},
};

constexpr constant_table fat_param_nfs[] = {
    {"stale_rw", FAT_NFS_STALE_RW},
    {"nostale_ro", FAT_NFS_NOSTALE_RO},
    {nullptr, 0},
};

// Every spelling maps to 0 because the value is dropped; the table just limits which words are
// accepted before the option is reported as obsolete.
constexpr constant_table fat_param_conv[] = {
    {"binary", 0}, {"text", 0}, {"auto", 0}, {"b", 0}, {"t", 0}, {"a", 0}, {nullptr, 0},
};

constexpr constant_table vfat_param_shortname[] = {
    {"lower", VFAT_SFN_LOWER},
    {"win95", VFAT_SFN_WIN95},
    {"winnt", VFAT_SFN_WINNT},
    {"mixed", VFAT_SFN_MIXED},
    {nullptr, 0},
};


// Names looked up here have already missed in fat_param_spec. A doubled name pairs a bare flag
// with a boolean: utf8 alone sets the option, while utf8 with a false value clears it.
constexpr fs_param_spec vfat_param_spec[] = {
    {.name = "iocharset", .type = fs_param_is_string, .opt = Opt_charset, .flags = 0, .data = nullptr},
    {.name = "shortname", .type = fs_param_is_enum, .opt = Opt_shortname, .flags = 0, .data = vfat_param_shortname},
    {.name = "utf8", .type = nullptr, .opt = Opt_utf8, .flags = 0, .data = nullptr},
    {.name = "utf8", .type = fs_param_is_bool, .opt = Opt_utf8_bool, .flags = 0, .data = nullptr},
    {.name = "uni_xlate", .type = nullptr, .opt = Opt_uni_xl, .flags = 0, .data = nullptr},
    {.name = "uni_xlate", .type = fs_param_is_bool, .opt = Opt_uni_xl_bool, .flags = 0, .data = nullptr},
    {.name = "nonumtail", .type = nullptr, .opt = Opt_nonumtail, .flags = 0, .data = nullptr},
    {.name = "nonumtail", .type = fs_param_is_bool, .opt = Opt_nonumtail_bool, .flags = 0, .data = nullptr},
    {.name = "rodir", .type = nullptr, .opt = Opt_rodir, .flags = 0, .data = nullptr},
    {},
};

} // namespace

// The parameters every FAT type knows, consulted first.
const fs_param_spec fat_param_spec[] = {
    {.name = "check", .type = fs_param_is_enum, .opt = Opt_check, .flags = 0, .data = fat_param_check},
    {.name = "uid", .type = fs_param_is_uid, .opt = Opt_uid, .flags = 0, .data = nullptr},
    {.name = "gid", .type = fs_param_is_gid, .opt = Opt_gid, .flags = 0, .data = nullptr},
    {.name = "umask", .type = fs_param_is_u32, .opt = Opt_umask, .flags = 0, .data = reinterpret_cast<const void *>(8)},
    {.name = "dmask", .type = fs_param_is_u32, .opt = Opt_dmask, .flags = 0, .data = reinterpret_cast<const void *>(8)},
    {.name = "fmask", .type = fs_param_is_u32, .opt = Opt_fmask, .flags = 0, .data = reinterpret_cast<const void *>(8)},
    {.name = "allow_utime", .type = fs_param_is_u32, .opt = Opt_allow_utime, .flags = 0, .data = reinterpret_cast<const void *>(8)},
    {.name = "codepage", .type = fs_param_is_u32, .opt = Opt_codepage, .flags = 0, .data = nullptr},
    {.name = "usefree", .type = nullptr, .opt = Opt_usefree, .flags = 0, .data = nullptr},
    {.name = "nocase", .type = nullptr, .opt = Opt_nocase, .flags = 0, .data = nullptr},
    {.name = "quiet", .type = nullptr, .opt = Opt_quiet, .flags = 0, .data = nullptr},
    {.name = "showexec", .type = nullptr, .opt = Opt_showexec, .flags = 0, .data = nullptr},
    {.name = "debug", .type = nullptr, .opt = Opt_debug, .flags = 0, .data = nullptr},
    {.name = "sys_immutable", .type = nullptr, .opt = Opt_immutable, .flags = 0, .data = nullptr},
    {.name = "flush", .type = nullptr, .opt = Opt_flush, .flags = 0, .data = nullptr},
    {.name = "tz", .type = fs_param_is_enum, .opt = Opt_tz, .flags = 0, .data = fat_param_tz},
    {.name = "time_offset", .type = fs_param_is_s32, .opt = Opt_time_offset, .flags = 0, .data = nullptr},
    {.name = "errors", .type = fs_param_is_enum, .opt = Opt_errors, .flags = 0, .data = fat_param_errors},
    {.name = "discard", .type = nullptr, .opt = Opt_discard, .flags = 0, .data = nullptr},
    {.name = "nfs", .type = nullptr, .opt = Opt_nfs, .flags = 0, .data = nullptr},
    {.name = "nfs", .type = fs_param_is_enum, .opt = Opt_nfs_enum, .flags = 0, .data = fat_param_nfs},
    {.name = "dos1xfloppy", .type = nullptr, .opt = Opt_dos1xfloppy, .flags = 0, .data = nullptr},
    {.name = "conv", .type = fs_param_is_enum, .opt = Opt_obsolete, .flags = fs_param_deprecated, .data = fat_param_conv},
    {.name = "fat", .type = fs_param_is_u32, .opt = Opt_obsolete, .flags = fs_param_deprecated, .data = nullptr},
    {.name = "blocksize", .type = fs_param_is_u32, .opt = Opt_obsolete, .flags = fs_param_deprecated, .data = nullptr},
    {.name = "cvf_format", .type = fs_param_is_string, .opt = Opt_obsolete, .flags = fs_param_deprecated,
     .data = nullptr},
    {.name = "cvf_options", .type = fs_param_is_string, .opt = Opt_obsolete, .flags = fs_param_deprecated,
     .data = nullptr},
    {.name = "posix", .type = nullptr, .opt = Opt_obsolete, .flags = fs_param_deprecated, .data = nullptr},
    {},
};

// Returns the pointer to the default, freeing a heap string first. The test compares addresses,
// not text, so a user's own copy of "iso8859-1" is still freed while the default array is not
// passed to kfree.
void fat_reset_iocharset(fat_options *opts)
{
    if (opts->iocharset != fat_default_iocharset) {
        kfree(opts->iocharset);
        opts->iocharset = fat_default_iocharset;
    }
}

// Handles one parameter and returns 0, or a negative errno from the lookup or a range check.
// Options take effect in the order given, so a later one overrides an earlier: umask=022,dmask=0
// leaves fmask 022 and dmask 0, while the reverse order leaves both at 022.
int fat_parse_param(fs_context *fc, fs_parameter *param, bool is_vfat)
{
    auto *opts = static_cast<fat_options *>(fc->fs_private);
    fs_parse_result result;

    // A remount changes none of the options: whatever it gives is accepted and ignored.
    if (fc->purpose == FS_CONTEXT_FOR_RECONFIGURE)
        return 0;

    int opt = fs_parse(fc, fat_param_spec, param, &result);
    // Only the unknown-name result leads to the second table; a bad value for a common option is
    // returned at once. Without vfat, names such as shortname end as -ENOPARAM for the caller to
    // deal with.
    if (opt == -ENOPARAM && is_vfat)
        opt = fs_parse(fc, vfat_param_spec, param, &result);
    if (opt < 0)
        return opt;

    switch (opt) {
    case Opt_check:
        opts->check = u8(result.uint_32);
        break;
    case Opt_usefree:
        opts->usefree = 1;
        break;
    case Opt_nocase:
        // On vfat the word acts as shortname=win95 and shares its field, so whichever of the two
        // comes last wins. Elsewhere it has a flag of its own.
        if (!is_vfat)
            opts->nocase = 1;
        else
            opts->shortname = VFAT_SFN_WIN95;
        break;
    case Opt_quiet:
        opts->quiet = 1;
        break;
    case Opt_showexec:
        opts->showexec = 1;
        break;
    case Opt_debug:
        opts->debug = 1;
        break;
    case Opt_immutable:
        opts->sys_immutable = 1;
        break;
    case Opt_uid:
        opts->uid = result.uid;
        break;
    case Opt_gid:
        opts->gid = result.gid;
        break;
    case Opt_umask:
        opts->fmask = opts->dmask = u16(result.uint_32);
        break;
    case Opt_dmask:
        opts->dmask = u16(result.uint_32);
        break;
    case Opt_fmask:
        opts->fmask = u16(result.uint_32);
        break;
    case Opt_allow_utime:
        // Only the write bits of group and others survive: 0777 becomes 0022, and 0755 becomes 0.
        opts->allow_utime = u16(result.uint_32 & 0022);
        break;
    case Opt_codepage:
        opts->codepage = u16(result.uint_32);
        break;
    case Opt_flush:
        opts->flush = 1;
        break;
    case Opt_time_offset:
        // At most a day either way from UTC.
        if (result.int_32 < -24 * 60 || result.int_32 > 24 * 60)
            return invalf(fc, "Bad value for '%s'", param->key);
        // The separate flag records that an offset was given, since 0 is itself a valid offset.
        // The value is in minutes, with -1440 and 1440 both still accepted.
        opts->time_offset_set = 1;
        opts->time_offset = result.int_32;
        break;
    case Opt_tz:
        opts->time_offset_set = 1;
        opts->time_offset = 0;
        break;
    case Opt_errors:
        opts->errors = u8(result.uint_32);
        break;
    case Opt_nfs:
        opts->nfs = FAT_NFS_STALE_RW;
        break;
    case Opt_nfs_enum:
        opts->nfs = u8(result.uint_32);
        break;
    case Opt_dos1xfloppy:
        opts->dos1xfloppy = 1;
        break;
    case Opt_charset: {
        // Releases the string of an earlier iocharset, so giving the option twice does not leak
        // the first one.
        fat_reset_iocharset(opts);
        // The string now belongs to the options.
        opts->iocharset = param->string;
        // Clearing the parameter's pointer completes the handover; otherwise the string would have
        // two owners and could be freed twice.
        param->string = nullptr;
        break;
    }
    case Opt_shortname:
        opts->shortname = u16(result.uint_32);
        break;
    case Opt_utf8:
        opts->utf8 = 1;
        break;
    case Opt_utf8_bool:
        opts->utf8 = result.boolean;
        break;
    case Opt_uni_xl:
        opts->uni_xlate = 1;
        break;
    case Opt_uni_xl_bool:
        opts->uni_xlate = result.boolean;
        break;
    case Opt_nonumtail:
        opts->numtail = 0;
        break;
    case Opt_nonumtail_bool:
        // The field has the opposite sense of the option: a true nonumtail stores 0, and a false
        // one restores the default of 1.
        opts->numtail = !result.boolean;
        break;
    case Opt_rodir:
        opts->rodir = 1;
        break;
    case Opt_discard:
        opts->discard = 1;
        break;
    case Opt_obsolete:
        printk(KERN_INFO "FAT-fs: \"%s\" option is obsolete, not supported now\n", param->key);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// Fills a new record before attaching it, and leaves fs_private untouched when allocation fails.
// Fields not assigned here start at zero through kzalloc, which is what leaves flags such as quiet
// and flush off.
int fat_init_fs_context(fs_context *fc, bool is_vfat)
{
    auto *opts = static_cast<fat_options *>(kzalloc(sizeof(fat_options), GFP_KERNEL));
    if (!opts)
        return -ENOMEM;
    opts->vfat_names = is_vfat;
    opts->uid = current_uid();
    opts->gid = current_cred()->gid;
    opts->fmask = opts->dmask = u16(current_umask());
    // A parsed allow_utime is masked with 0022, so 0xffff cannot come from the parser and stays
    // distinct from any given value.
    opts->allow_utime = 0xffff;
    opts->codepage = 437;
    opts->iocharset = fat_default_iocharset;
    if (is_vfat) {
        opts->shortname = VFAT_SFN_MIXED;
        opts->rodir = 0;
    } else {
        opts->shortname = 0;
        opts->rodir = 1;
    }
    opts->check = 'n';
    opts->errors = FAT_ERRORS_RO;
    opts->nfs = 0;
    opts->numtail = 1;
    fc->fs_private = opts;
    return 0;
}

// Does nothing when no record is attached. The character set string goes first, because its
// pointer lives in the record that is freed next.
void fat_free_fc(fs_context *fc)
{
    auto *opts = static_cast<fat_options *>(fc->fs_private);
    if (opts) {
        fat_reset_iocharset(opts);
        kfree(opts);
    }
}

int fat_show_options(seq_file *m, dentry *root)
{
    fat_sb_info *sbi = FAT_SB(root->d_sb);
    fat_options *opts = &sbi->options;
    bool isvfat = opts->vfat_names;

    if (opts->uid != GLOBAL_ROOT_UID)
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
    if (opts->gid != GLOBAL_ROOT_GID)
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
    seq_printf(m, ",fmask=%04o", unsigned(opts->fmask));
    seq_printf(m, ",dmask=%04o", unsigned(opts->dmask));
    if (opts->allow_utime)
        seq_printf(m, ",allow_utime=%04o", unsigned(opts->allow_utime));
    // Starting at the third character drops a two-letter prefix: a table named cp437 is listed as
    // codepage=437, the numeric form the parameter takes.
    if (sbi->codepage_table)
        seq_printf(m, ",codepage=%s", &sbi->codepage_table->charset[2]);
    if (isvfat) {
        if (sbi->io_charset_table)
            seq_printf(m, ",iocharset=%s", sbi->io_charset_table->charset);
        switch (opts->shortname) {
        case VFAT_SFN_LOWER:
            seq_puts(m, ",shortname=lower");
            break;
        case VFAT_SFN_WIN95:
            seq_puts(m, ",shortname=win95");
            break;
        case VFAT_SFN_MIXED:
            seq_puts(m, ",shortname=mixed");
            break;
        case VFAT_SFN_WINNT:
            seq_puts(m, ",shortname=winnt");
            break;
        default:
            seq_puts(m, ",shortname=unknown");
            break;
        }
    }
    if (opts->check != 'n')
        seq_printf(m, ",check=%c", opts->check);
    if (opts->usefree)
        seq_puts(m, ",usefree");
    if (opts->quiet)
        seq_puts(m, ",quiet");
    if (opts->showexec)
        seq_puts(m, ",showexec");
    if (opts->sys_immutable)
        seq_puts(m, ",sys_immutable");
    if (!isvfat) {
        if (opts->dotsOK)
            seq_puts(m, ",dotsOK=yes");
        if (opts->nocase)
            seq_puts(m, ",nocase");
    } else {
        if (opts->utf8)
            seq_puts(m, ",utf8");
        if (opts->uni_xlate)
            seq_puts(m, ",uni_xlate");
        if (!opts->numtail)
            seq_puts(m, ",nonumtail");
        if (opts->rodir)
            seq_puts(m, ",rodir");
    }
    if (opts->flush)
        seq_puts(m, ",flush");
    // An offset of 0 is listed as tz=UTC, whichever of the two options set it; without the flag
    // nothing is printed, so the two states stay distinct.
    if (opts->time_offset_set) {
        if (opts->time_offset)
            seq_printf(m, ",time_offset=%d", opts->time_offset);
        else
            seq_puts(m, ",tz=UTC");
    }
    if (opts->errors == FAT_ERRORS_CONT)
        seq_puts(m, ",errors=continue");
    else if (opts->errors == FAT_ERRORS_PANIC)
        seq_puts(m, ",errors=panic");
    else
        seq_puts(m, ",errors=remount-ro");
    if (opts->nfs == FAT_NFS_NOSTALE_RO)
        seq_puts(m, ",nfs=nostale_ro");
    else if (opts->nfs)
        seq_puts(m, ",nfs=stale_rw");
    if (opts->discard)
        seq_puts(m, ",discard");
    if (opts->dos1xfloppy)
        seq_puts(m, ",dos1xfloppy");
    return 0;
}

} // namespace vorel
