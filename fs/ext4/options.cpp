// ext4 mount options: the defaults from the superblock, the parameter table and its parser
// (one parameter per call, collected in the mount context), the option string stored in the
// superblock, the consistency checks, applying a context to the volume, and the options' text
// in the mount table.
#include "ext4.h"

#include <vorel/dcache.h>
#include <vorel/ioprio.h>
#include <vorel/namei.h>
#include <vorel/path.h>
#include <vorel/printk.h>
#include <vorel/stat.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>

namespace vorel {

// Tokens that ext4_param_specs gives to option names and ext4_parse_param switches on. Counting
// starts at 1, so no token can look like the negative error that fs_parse returns. Several names
// may share one token: options that are accepted but no longer do anything all map to Opt_removed.
// Opt_err belongs to no name and closes ext4_mount_opts.
enum {
    Opt_bsd_df = 1, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_nouid32,
    Opt_debug, Opt_removed, Opt_user_xattr, Opt_acl, Opt_auto_da_alloc, Opt_noauto_da_alloc, Opt_noload,
    Opt_commit, Opt_min_batch_time, Opt_max_batch_time, Opt_journal_dev, Opt_journal_path,
    Opt_journal_checksum, Opt_journal_async_commit, Opt_abort, Opt_data_err, Opt_usrjquota, Opt_grpjquota,
    Opt_quota, Opt_noquota, Opt_barrier, Opt_nobarrier, Opt_usrquota, Opt_grpquota, Opt_prjquota, Opt_dax,
    Opt_dax_type, Opt_stripe, Opt_delalloc, Opt_nodelalloc, Opt_warn_on_error, Opt_nowarn_on_error,
    Opt_debug_want_extra_isize, Opt_block_validity, Opt_noblock_validity, Opt_inode_readahead_blks,
    Opt_journal_ioprio, Opt_dioread_nolock, Opt_dioread_lock, Opt_discard, Opt_nodiscard, Opt_init_itable,
    Opt_noinit_itable, Opt_max_dir_size_kb, Opt_nojournal_checksum, Opt_nombcache,
    Opt_no_prefetch_block_bitmaps, Opt_mb_optimize_scan, Opt_errors, Opt_data, Opt_jqfmt,
    Opt_test_dummy_encryption, Opt_inlinecrypt, Opt_err,
};

// Result codes of ext4_param_data_err, not mount bits. The parser has to turn "ignore" into
// clearing a bit, which a plain bit value could not express.
constexpr int Opt_data_err_abort = 1, Opt_data_err_ignore = 0;
constexpr int Opt_dax_always = 0, Opt_dax_inode = 1, Opt_dax_never = 2;

// The values are the mount bits themselves, so the parser can set result.uint_32 directly after
// clearing the old choice. The empty entry ends the list.
static constexpr constant_table ext4_param_errors[] = {
    {"continue", int(EXT4_MOUNT_ERRORS_CONT)},
    {"panic", int(EXT4_MOUNT_ERRORS_PANIC)},
    {"remount-ro", int(EXT4_MOUNT_ERRORS_RO)},
    {},
};
// As with the errors table, each value is ready to be stored under EXT4_MOUNT_DATA_FLAGS without
// further translation.
static constexpr constant_table ext4_param_data[] = {
    {"journal", int(EXT4_MOUNT_JOURNAL_DATA)},
    {"ordered", int(EXT4_MOUNT_ORDERED_DATA)},
    {"writeback", int(EXT4_MOUNT_WRITEBACK_DATA)},
    {},
};
static constexpr constant_table ext4_param_data_err[] = {
    {"abort", Opt_data_err_abort},
    {"ignore", Opt_data_err_ignore},
    {},
};
// Needed only so that jqfmt= parses with its usual values. The option is then reported as
// unsupported and the number is dropped.
static constexpr constant_table ext4_param_jqfmt[] = {
    {"vfsold", 0},
    {"vfsv0", 1},
    {"vfsv1", 2},
    {},
};
// These spellings are recognised, but the parser refuses both dax forms with -EINVAL, so the
// chosen value has no effect.
static constexpr constant_table ext4_param_dax[] = {
    {"always", Opt_dax_always},
    {"inode", Opt_dax_inode},
    {"never", Opt_dax_never},
    {},
};

// A null type marks an option written without a value. token2str depends on this to find the name
// it can print on its own.
#define FLAG(n, o) {.name = n, .type = nullptr, .opt = o, .flags = 0, .data = nullptr}
#define U32(n, o) {.name = n, .type = fs_param_is_u32, .opt = o, .flags = 0, .data = nullptr}
#define S32(n, o) {.name = n, .type = fs_param_is_s32, .opt = o, .flags = 0, .data = nullptr}
#define ENUM(n, o, t) {.name = n, .type = fs_param_is_enum, .opt = o, .flags = 0, .data = t}
#define STR(n, o, f) {.name = n, .type = fs_param_is_string, .opt = o, .flags = f, .data = nullptr}

// Maps option names to tokens and value types for fs_parse. A name listed twice, such as barrier,
// has one entry for the bare word and one for the form with a number; both give the same token,
// and the parser tells them apart by param->type. Among flag aliases the order matters for output,
// since token2str takes the first: Opt_noload prints as "norecovery", not "noload". The empty last
// entry has a null name, which ends the walk in token2str.
const fs_param_spec ext4_param_specs[] = {
    FLAG("bsddf", Opt_bsd_df),
    FLAG("minixdf", Opt_minix_df),
    FLAG("grpid", Opt_grpid),
    FLAG("bsdgroups", Opt_grpid),
    FLAG("nogrpid", Opt_nogrpid),
    FLAG("sysvgroups", Opt_nogrpid),
    {.name = "resgid", .type = fs_param_is_gid, .opt = Opt_resgid, .flags = 0, .data = nullptr},
    {.name = "resuid", .type = fs_param_is_uid, .opt = Opt_resuid, .flags = 0, .data = nullptr},
    U32("sb", Opt_sb),
    ENUM("errors", Opt_errors, ext4_param_errors),
    FLAG("nouid32", Opt_nouid32),
    FLAG("debug", Opt_debug),
    FLAG("oldalloc", Opt_removed),
    FLAG("orlov", Opt_removed),
    FLAG("user_xattr", Opt_user_xattr),
    FLAG("acl", Opt_acl),
    FLAG("norecovery", Opt_noload),
    FLAG("noload", Opt_noload),
    FLAG("bh", Opt_removed),
    FLAG("nobh", Opt_removed),
    U32("commit", Opt_commit),
    U32("min_batch_time", Opt_min_batch_time),
    U32("max_batch_time", Opt_max_batch_time),
    U32("journal_dev", Opt_journal_dev),
    {.name = "journal_path", .type = fs_param_is_blockdev, .opt = Opt_journal_path, .flags = 0, .data = nullptr},
    FLAG("journal_checksum", Opt_journal_checksum),
    FLAG("nojournal_checksum", Opt_nojournal_checksum),
    FLAG("journal_async_commit", Opt_journal_async_commit),
    FLAG("abort", Opt_abort),
    ENUM("data", Opt_data, ext4_param_data),
    ENUM("data_err", Opt_data_err, ext4_param_data_err),
    STR("usrjquota", Opt_usrjquota, fs_param_can_be_empty),
    STR("grpjquota", Opt_grpjquota, fs_param_can_be_empty),
    ENUM("jqfmt", Opt_jqfmt, ext4_param_jqfmt),
    FLAG("grpquota", Opt_grpquota),
    FLAG("quota", Opt_quota),
    FLAG("noquota", Opt_noquota),
    FLAG("usrquota", Opt_usrquota),
    FLAG("prjquota", Opt_prjquota),
    FLAG("barrier", Opt_barrier),
    U32("barrier", Opt_barrier),
    FLAG("nobarrier", Opt_nobarrier),
    FLAG("i_version", Opt_removed),
    FLAG("dax", Opt_dax),
    ENUM("dax", Opt_dax_type, ext4_param_dax),
    U32("stripe", Opt_stripe),
    FLAG("delalloc", Opt_delalloc),
    FLAG("nodelalloc", Opt_nodelalloc),
    FLAG("warn_on_error", Opt_warn_on_error),
    FLAG("nowarn_on_error", Opt_nowarn_on_error),
    U32("debug_want_extra_isize", Opt_debug_want_extra_isize),
    FLAG("mblk_io_submit", Opt_removed),
    FLAG("nomblk_io_submit", Opt_removed),
    FLAG("block_validity", Opt_block_validity),
    FLAG("noblock_validity", Opt_noblock_validity),
    U32("inode_readahead_blks", Opt_inode_readahead_blks),
    U32("journal_ioprio", Opt_journal_ioprio),
    U32("auto_da_alloc", Opt_auto_da_alloc),
    FLAG("auto_da_alloc", Opt_auto_da_alloc),
    FLAG("noauto_da_alloc", Opt_noauto_da_alloc),
    FLAG("dioread_nolock", Opt_dioread_nolock),
    FLAG("nodioread_nolock", Opt_dioread_lock),
    FLAG("dioread_lock", Opt_dioread_lock),
    FLAG("discard", Opt_discard),
    FLAG("nodiscard", Opt_nodiscard),
    U32("init_itable", Opt_init_itable),
    FLAG("init_itable", Opt_init_itable),
    FLAG("noinit_itable", Opt_noinit_itable),
    U32("max_dir_size_kb", Opt_max_dir_size_kb),
    FLAG("test_dummy_encryption", Opt_test_dummy_encryption),
    STR("test_dummy_encryption", Opt_test_dummy_encryption, 0),
    FLAG("inlinecrypt", Opt_inlinecrypt),
    FLAG("nombcache", Opt_nombcache),
    FLAG("no_mbcache", Opt_nombcache),
    FLAG("prefetch_block_bitmaps", Opt_removed),
    FLAG("no_prefetch_block_bitmaps", Opt_no_prefetch_block_bitmaps),
    S32("mb_optimize_scan", Opt_mb_optimize_scan),
    STR("check", Opt_removed, 0),
    FLAG("nocheck", Opt_removed),
    FLAG("reservation", Opt_removed),
    FLAG("noreservation", Opt_removed),
    U32("journal", Opt_removed),
    {},
};
// The count includes the closing empty entry, so the table holds 82 usable entries. Adding or
// removing an option means changing this number too.
static_assert(sizeof(ext4_param_specs) / sizeof(ext4_param_specs[0]) == 83);

#undef FLAG
#undef U32
#undef S32
#undef ENUM
#undef STR

// The option-to-bit table, searched by token.
struct mount_opts {
    // Key for find_mount_opt. Opt_err marks the closing row.
    int token;
    // Bits to change in s_mount_opt, or in s_mount_opt2 when flags has MOPT_2. It is 0 where the
    // parser's switch handles the option by itself.
    u32 mount_opt;
    // MOPT_SET and MOPT_CLEAR give the direction in which a bare option moves the bits. The
    // MOPT_NO_EXT2 and MOPT_NO_EXT3 marks are gathered in the context and judged later by
    // ext4_check_opt_consistency.
    int flags;
};

// Used only in rows marked MOPT_NOSUPPORT. The parser returns on that mark before it touches any
// bits, so the quota options do not change the volume.
static constexpr u32 EXT4_MOUNT_QUOTA_BITS = EXT4_MOUNT_QUOTA | EXT4_MOUNT_USRQUOTA | EXT4_MOUNT_GRPQUOTA | EXT4_MOUNT_PRJQUOTA;

// Drives both directions: ext4_parse_param turns a token into bit changes, and _ext4_show_options
// turns bits back into names, in the order of the rows. Opposite options share a bit and differ in
// MOPT_SET or MOPT_CLEAR. A row with neither mark must be dealt with before the parser's generic
// part, which rejects it with a warning, and the display loop skips it.
static constexpr mount_opts ext4_mount_opts[] = {
    {Opt_minix_df, EXT4_MOUNT_MINIX_DF, MOPT_SET},
    {Opt_bsd_df, EXT4_MOUNT_MINIX_DF, MOPT_CLEAR},
    {Opt_grpid, EXT4_MOUNT_GRPID, MOPT_SET},
    {Opt_nogrpid, EXT4_MOUNT_GRPID, MOPT_CLEAR},
    {Opt_block_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_SET},
    {Opt_noblock_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_CLEAR},
    {Opt_dioread_nolock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_NO_EXT2 | MOPT_NO_EXT3 | MOPT_SET},
    {Opt_dioread_lock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_NO_EXT2 | MOPT_NO_EXT3 | MOPT_CLEAR},
    {Opt_discard, EXT4_MOUNT_DISCARD, MOPT_SET},
    {Opt_nodiscard, EXT4_MOUNT_DISCARD, MOPT_CLEAR},
    {Opt_delalloc, EXT4_MOUNT_DELALLOC, MOPT_NO_EXT2 | MOPT_NO_EXT3 | MOPT_SET | MOPT_EXPLICIT},
    {Opt_nodelalloc, EXT4_MOUNT_DELALLOC, MOPT_NO_EXT2 | MOPT_NO_EXT3 | MOPT_CLEAR},
    {Opt_warn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_SET},
    {Opt_nowarn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_CLEAR},
    {Opt_commit, 0, MOPT_NO_EXT2},
    {Opt_nojournal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_NO_EXT2 | MOPT_NO_EXT3 | MOPT_CLEAR},
    {Opt_journal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_NO_EXT2 | MOPT_NO_EXT3 | MOPT_SET | MOPT_EXPLICIT},
    {Opt_journal_async_commit, EXT4_MOUNT_JOURNAL_CHECKSUM | EXT4_MOUNT_JOURNAL_ASYNC_COMMIT,
     MOPT_NO_EXT2 | MOPT_NO_EXT3 | MOPT_SET | MOPT_EXPLICIT},
    {Opt_noload, EXT4_MOUNT_NOLOAD, MOPT_NO_EXT2 | MOPT_SET},
    {Opt_data_err, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_NO_EXT2},
    {Opt_barrier, EXT4_MOUNT_BARRIER, MOPT_SET},
    {Opt_nobarrier, EXT4_MOUNT_BARRIER, MOPT_CLEAR},
    {Opt_noauto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_SET},
    {Opt_auto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_CLEAR},
    {Opt_noinit_itable, EXT4_MOUNT_INIT_INODE_TABLE, MOPT_CLEAR},
    {Opt_dax_type, 0, MOPT_NO_EXT2 | MOPT_NO_EXT3 | MOPT_SKIP},
    {Opt_journal_dev, 0, MOPT_NO_EXT2},
    {Opt_journal_path, 0, MOPT_NO_EXT2},
    {Opt_journal_ioprio, 0, MOPT_NO_EXT2},
    {Opt_data, 0, MOPT_NO_EXT2},
    {Opt_user_xattr, EXT4_MOUNT_XATTR_USER, MOPT_SET},
    {Opt_acl, EXT4_MOUNT_POSIX_ACL, MOPT_SET},
    {Opt_nouid32, EXT4_MOUNT_NO_UID32, MOPT_SET},
    {Opt_debug, EXT4_MOUNT_DEBUG, MOPT_SET},
    {Opt_quota, EXT4_MOUNT_QUOTA_BITS, MOPT_NOSUPPORT},
    {Opt_usrquota, EXT4_MOUNT_QUOTA_BITS, MOPT_NOSUPPORT},
    {Opt_grpquota, EXT4_MOUNT_QUOTA_BITS, MOPT_NOSUPPORT},
    {Opt_prjquota, EXT4_MOUNT_QUOTA_BITS, MOPT_NOSUPPORT},
    {Opt_noquota, EXT4_MOUNT_QUOTA_BITS, MOPT_NOSUPPORT},
    {Opt_usrjquota, 0, MOPT_NOSUPPORT},
    {Opt_grpjquota, 0, MOPT_NOSUPPORT},
    {Opt_jqfmt, 0, MOPT_NOSUPPORT},
    {Opt_nombcache, EXT4_MOUNT_NO_MBCACHE, MOPT_SET},
    {Opt_no_prefetch_block_bitmaps, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS, MOPT_SET},
    {Opt_abort, EXT4_MOUNT2_ABORT, MOPT_SET | MOPT_2},
    {Opt_err, 0, 0},
};

// Never returns null. A token without a row yields the closing Opt_err row, whose flags are 0, so
// callers may read the flags before they check whether a row was found.
static const mount_opts *find_mount_opt(int token)
{
    const mount_opts *m = ext4_mount_opts;
    for (; m->token != Opt_err; m++)
        if (m->token == token)
            break;
    return m;
}

// The type is told by the address of the registered file system object, that is by the name the
// volume was mounted under, not by its on-disk features.
bool ext4_is_type_ext2(const super_block *sb) { return sb->s_type == &ext2_fs_type; }
bool ext4_is_type_ext3(const super_block *sb) { return sb->s_type == &ext3_fs_type; }

// ---- The mount context's value/mask pairs ------------------------------------------------------

static void ctx_set_mount_opt(ext4_fs_context *ctx, u32 bits)
{
    // The mask records which bits the options have decided and vals records the decision. Bits
    // outside the mask keep the volume's value when ext4_apply_options runs.
    ctx->mask_s_mount_opt |= bits;
    ctx->vals_s_mount_opt |= bits;
}
static void ctx_clear_mount_opt(ext4_fs_context *ctx, u32 bits)
{
    // Clearing also marks the bit in the mask; otherwise "nodiscard" could not switch off a
    // discard default taken from the superblock. For "discard,nodiscard" the mask bit ends as 1
    // and the value bit as 0, so the last option wins.
    ctx->mask_s_mount_opt |= bits;
    ctx->vals_s_mount_opt &= ~bits;
}
static void ctx_set_mount_opt2(ext4_fs_context *ctx, u32 bits)
{
    ctx->mask_s_mount_opt2 |= bits;
    ctx->vals_s_mount_opt2 |= bits;
}
static void ctx_clear_mount_opt2(ext4_fs_context *ctx, u32 bits)
{
    ctx->mask_s_mount_opt2 |= bits;
    ctx->vals_s_mount_opt2 &= ~bits;
}

// Handles one option and only writes to the context; the volume stays untouched until
// ext4_apply_options. Options that carry a value store it and set an opts_set bit, so that a given
// 0 can be told from an option not given. Returns 0 when the option was taken or deliberately
// ignored, and a negative error to reject it.
int ext4_parse_param(fs_context *fc, fs_parameter *param)
{
    ext4_fs_context *ctx = static_cast<ext4_fs_context *>(fc->fs_private);
    fs_parse_result result;
    int token = fs_parse(fc, ext4_param_specs, param, &result);
    if (token < 0)
        return token;
    bool is_remount = fc->purpose == FS_CONTEXT_FOR_RECONFIGURE;
    const mount_opts *m = find_mount_opt(token);
    // The flags pile up over all options of the mount. A later opposite option does not remove
    // them: "delalloc,nodelalloc" still counts as incompatible with ext2 and ext3.
    ctx->opt_flags |= u32(m->flags);
    // Records that the user asked for the feature by name, apart from the bit itself, which may
    // also be on by default. journal_async_commit carries the checksum bit as well, so it is
    // recorded as an explicit request for checksums.
    if (m->flags & MOPT_EXPLICIT) {
        if (m->mount_opt & EXT4_MOUNT_DELALLOC)
            ctx_set_mount_opt2(ctx, EXT4_MOUNT2_EXPLICIT_DELALLOC);
        else if (m->mount_opt & EXT4_MOUNT_JOURNAL_CHECKSUM)
            ctx_set_mount_opt2(ctx, EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM);
        else
            return -EINVAL;
    }
    // An unsupported option is logged and then accepted, so the mount goes on without it. This is
    // unlike dax and test_dummy_encryption below, which fail the mount.
    if (m->flags & MOPT_NOSUPPORT) {
        printk(KERN_ERR "EXT4-fs: %s option not supported\n", param->key);
        return 0;
    }

    switch (token) {
    case Opt_resuid:
        ctx->s_resuid = result.uid;
        ctx->opts_set |= EXT4_SET_s_resuid;
        return 0;
    case Opt_resgid:
        ctx->s_resgid = result.gid;
        ctx->opts_set |= EXT4_SET_s_resgid;
        return 0;
    case Opt_sb:
        // The superblock location is fixed once the volume is mounted, so a remount keeps the old
        // one and only warns.
        if (is_remount) {
            printk(KERN_WARNING "EXT4-fs: Ignoring %s option on remount\n", param->key);
            return 0;
        }
        ctx->s_sb_block = result.uint_32;
        ctx->opts_set |= EXT4_SET_s_sb_block;
        return 0;
    case Opt_removed:
        printk(KERN_WARNING "EXT4-fs: Ignoring removed %s option\n", param->key);
        return 0;
    case Opt_inlinecrypt:
        printk(KERN_ERR "EXT4-fs: inline encryption not supported\n");
        return 0;
    case Opt_errors:
        // The whole group is cleared first so that it lies in the mask. With errors=panic on a
        // volume set to remount-ro, the old bit is then removed when the context is applied;
        // setting the panic bit alone would leave both on.
        ctx_clear_mount_opt(ctx, EXT4_MOUNT_ERRORS_MASK);
        ctx_set_mount_opt(ctx, result.uint_32);
        return 0;
    case Opt_commit:
        // Zero asks for the default of 5 seconds and is not an error.
        if (result.uint_32 == 0)
            result.uint_32 = 5;
        else if (result.uint_32 > EXT4_MAX_TRANS_DATA) {
            printk(KERN_ERR "EXT4-fs: Invalid commit interval %d, must be smaller than %d\n", int(result.uint_32),
                   int(EXT4_MAX_TRANS_DATA));
            return -EINVAL;
        }
        // Seconds are stored as ticks of 1/1000 second: commit=30 becomes 30000, and commit=0
        // becomes 5000. _ext4_show_options divides by 1000 to get the seconds back.
        ctx->s_commit_interval = result.uint_32 * 1000;
        ctx->opts_set |= EXT4_SET_s_commit_interval;
        return 0;
    case Opt_debug_want_extra_isize:
        // The size must be even and at least 4, so 32 passes while 2 and 33 fail. The upper limit
        // depends on the volume's inode size and is checked in ext4_check_opt_consistency.
        if ((result.uint_32 & 1) || result.uint_32 < 4) {
            printk(KERN_ERR "EXT4-fs: Invalid want_extra_isize %d\n", int(result.uint_32));
            return -EINVAL;
        }
        ctx->s_want_extra_isize = result.uint_32;
        ctx->opts_set |= EXT4_SET_s_want_extra_isize;
        return 0;
    case Opt_max_batch_time:
        ctx->s_max_batch_time = result.uint_32;
        ctx->opts_set |= EXT4_SET_s_max_batch_time;
        return 0;
    case Opt_min_batch_time:
        ctx->s_min_batch_time = result.uint_32;
        ctx->opts_set |= EXT4_SET_s_min_batch_time;
        return 0;
    case Opt_inode_readahead_blks:
        // Zero is allowed and skips the power-of-two test. 32 passes and 48 is refused; 1 << 30 is
        // the largest power of two below 2^31.
        if (result.uint_32 && (result.uint_32 > (1u << 30) || !is_power_of_2(result.uint_32))) {
            printk(KERN_ERR "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31\n");
            return -EINVAL;
        }
        ctx->s_inode_readahead_blks = result.uint_32;
        ctx->opts_set |= EXT4_SET_s_inode_readahead_blks;
        return 0;
    case Opt_init_itable:
        ctx_set_mount_opt(ctx, EXT4_MOUNT_INIT_INODE_TABLE);
        ctx->s_li_wait_mult = EXT4_DEF_LI_WAIT_MULT;
        // A bare init_itable brings no number, so the default multiplier stays. init_itable=20
        // arrives as a string and stores 20.
        if (param->type == fs_value_is_string)
            ctx->s_li_wait_mult = result.uint_32;
        ctx->opts_set |= EXT4_SET_s_li_wait_mult;
        return 0;
    case Opt_max_dir_size_kb:
        ctx->s_max_dir_size_kb = result.uint_32;
        ctx->opts_set |= EXT4_SET_s_max_dir_size_kb;
        return 0;
    case Opt_stripe:
        ctx->s_stripe = result.uint_32;
        ctx->opts_set |= EXT4_SET_s_stripe;
        return 0;
    case Opt_journal_dev:
        // The journal in use cannot be swapped under a mounted volume, so a remount is refused
        // rather than ignored. journal_path follows the same rule.
        if (is_remount) {
            printk(KERN_ERR "EXT4-fs: Cannot specify journal on remount\n");
            return -EINVAL;
        }
        ctx->journal_devnum = result.uint_32;
        ctx->opts_set |= EXT4_SET_JOURNAL_DEV;
        return 0;
    case Opt_journal_path: {
        if (is_remount) {
            printk(KERN_ERR "EXT4-fs: Cannot specify journal on remount\n");
            return -EINVAL;
        }
        path p;
        int error = fs_lookup_param(fc, param, true, LK_FOLLOW, &p);
        if (error) {
            printk(KERN_ERR "EXT4-fs: error: could not find journal device path\n");
            return -EINVAL;
        }
        // A path ends up in the same field as journal_dev, in the encoded device number form, so
        // later code needs to know only one of them. The number must be read before path_put drops
        // the reference that keeps the dentry alive.
        ctx->journal_devnum = new_encode_dev(d_inode(p.dentry)->i_rdev);
        path_put(&p);
        ctx->opts_set |= EXT4_SET_JOURNAL_DEV;
        return 0;
    }
    case Opt_journal_ioprio:
        if (result.uint_32 > 7) {
            printk(KERN_ERR "EXT4-fs: Invalid journal IO priority (must be 0-7)\n");
            return -EINVAL;
        }
        // The user's 0-7 is only the level. It is combined with the best-effort class, so the
        // stored value is a complete I/O priority.
        ctx->journal_ioprio = (u32(IOPRIO_CLASS_BE_V) << IOPRIO_CLASS_SHIFT_BITS) | result.uint_32;
        ctx->opts_set |= EXT4_SET_JOURNAL_IOPRIO;
        return 0;
    case Opt_test_dummy_encryption:
        printk(KERN_WARNING "EXT4-fs: test_dummy_encryption option not supported\n");
        return -EINVAL;
    case Opt_dax:
    case Opt_dax_type:
        printk(KERN_INFO "EXT4-fs: dax option not supported\n");
        return -EINVAL;
    case Opt_data_err:
        // This row has neither MOPT_SET nor MOPT_CLEAR, because the value decides the direction.
        // The bit must therefore be handled here, before the generic code.
        if (result.uint_32 == Opt_data_err_abort)
            ctx_set_mount_opt(ctx, m->mount_opt);
        else
            ctx_clear_mount_opt(ctx, m->mount_opt);
        return 0;
    case Opt_data:
        // As with errors=, the old mode has to be covered by the mask before the new one is set.
        // EXT4_SET_DATAJ then lets the consistency check see that a mode was requested, which
        // matters on remount.
        ctx_clear_mount_opt(ctx, EXT4_MOUNT_DATA_FLAGS);
        ctx_set_mount_opt(ctx, result.uint_32);
        ctx->opts_set |= EXT4_SET_DATAJ;
        return 0;
    case Opt_mb_optimize_scan:
        // The table reads a signed number, so -1 gets this far and is refused along with 2 and
        // above.
        if (result.int_32 == 1)
            ctx_set_mount_opt2(ctx, EXT4_MOUNT2_MB_OPTIMIZE_SCAN);
        else if (result.int_32 == 0)
            ctx_clear_mount_opt2(ctx, EXT4_MOUNT2_MB_OPTIMIZE_SCAN);
        else {
            printk(KERN_WARNING "EXT4-fs: mb_optimize_scan should be set to 0 or 1.\n");
            return -EINVAL;
        }
        ctx->opts_set |= EXT4_SET_mb_optimize_scan;
        return 0;
    }

    // The remaining options only set or clear bits.
    if (m->token == Opt_err) {
        printk(KERN_WARNING "EXT4-fs: buggy handling of option %s\n", param->key);
        WARN_ON(1);
        return -EINVAL;
    }
    // First works out whether the user said yes or no, then turns it round for MOPT_CLEAR rows.
    // For auto_da_alloc=0, set is false, the row clears EXT4_MOUNT_NO_AUTO_DA_ALLOC, so set
    // becomes true and the bit is switched on. The bare word auto_da_alloc starts as true and ends
    // by clearing the bit.
    bool set;
    if (param->type == fs_value_is_flag)
        set = true;
    else
        set = result.uint_32 != 0;
    if (m->flags & MOPT_CLEAR)
        set = !set;
    else if (!(m->flags & MOPT_SET)) {
        printk(KERN_WARNING "EXT4-fs: buggy handling of option %s\n", param->key);
        WARN_ON(1);
        return -EINVAL;
    }
    if (m->flags & MOPT_2) {
        if (set)
            ctx_set_mount_opt2(ctx, m->mount_opt);
        else
            ctx_clear_mount_opt2(ctx, m->mount_opt);
    } else {
        if (set)
            ctx_set_mount_opt(ctx, m->mount_opt);
        else
            ctx_clear_mount_opt(ctx, m->mount_opt);
    }
    return 0;
}

// Checks the collected options against the volume, which a parser that sees one option at a time
// cannot do. Call it after the last option is parsed and before ext4_apply_options, because it may
// also take ignored options out of the context.
int ext4_check_opt_consistency(fs_context *fc, super_block *sb)
{
    ext4_fs_context *ctx = static_cast<ext4_fs_context *>(fc->fs_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    bool is_remount = fc->purpose == FS_CONTEXT_FOR_RECONFIGURE;
    if ((ctx->opt_flags & MOPT_NO_EXT2) && ext4_is_type_ext2(sb)) {
        ext4_msg(nullptr, KERN_ERR, "Mount option(s) incompatible with ext2");
        return -EINVAL;
    }
    if ((ctx->opt_flags & MOPT_NO_EXT3) && ext4_is_type_ext3(sb)) {
        ext4_msg(nullptr, KERN_ERR, "Mount option(s) incompatible with ext3");
        return -EINVAL;
    }
    // The extra fields must fit behind the original 128-byte inode: with 256-byte inodes the limit
    // is 128, and with 128-byte inodes every value the parser accepts is refused.
    if ((ctx->opts_set & EXT4_SET_s_want_extra_isize) && sbi &&
        ctx->s_want_extra_isize > unsigned(sbi->s_inode_size) - EXT4_GOOD_OLD_INODE_SIZE) {
        ext4_msg(nullptr, KERN_ERR, "Invalid want_extra_isize %d", int(ctx->s_want_extra_isize));
        return -EINVAL;
    }
    if (is_remount && (ctx->opts_set & EXT4_SET_DATAJ)) {
        // Without a journal a data mode means nothing, so the request is dropped. The bits leave
        // both vals and mask; if they stayed in the mask, applying the context would wipe the
        // volume's current mode bits.
        if (!sbi->s_journal) {
            ext4_msg(nullptr, KERN_WARNING, "Remounting file system with no journal so ignoring journalled data option");
            ctx_clear_mount_opt(ctx, EXT4_MOUNT_DATA_FLAGS);
            ctx->mask_s_mount_opt &= ~EXT4_MOUNT_DATA_FLAGS;
        } else if ((ctx->vals_s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != (sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS)) {
            ext4_msg(nullptr, KERN_ERR, "Cannot change data mode on remount");
            return -EINVAL;
        }
    }
    if (is_remount && !sbi->s_journal && (ctx->mask_s_mount_opt & EXT4_MOUNT_DATA_ERR_ABORT)) {
        ext4_msg(nullptr, KERN_WARNING, "Remounting fs w/o journal so ignoring data_err option");
        ctx->mask_s_mount_opt &= ~EXT4_MOUNT_DATA_ERR_ABORT;
        ctx->vals_s_mount_opt &= ~EXT4_MOUNT_DATA_ERR_ABORT;
    }
    return 0;
}

// Cannot fail, so all checks have to come first. It does not carry over the superblock location,
// journal device or journal I/O priority, which callers must take from the context themselves.
void ext4_apply_options(fs_context *fc, super_block *sb)
{
    ext4_fs_context *ctx = static_cast<ext4_fs_context *>(fc->fs_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    // The mask is cleared first and the values added afterwards, so decided bits take the
    // context's state and all others stay as they were.
    sbi->s_mount_opt &= ~ctx->mask_s_mount_opt;
    sbi->s_mount_opt |= ctx->vals_s_mount_opt;
    sbi->s_mount_opt2 &= ~ctx->mask_s_mount_opt2;
    sbi->s_mount_opt2 |= ctx->vals_s_mount_opt2;
    sb->s_flags &= ~ctx->mask_s_mount_flags;
    sb->s_flags |= ctx->vals_s_mount_flags;
    // The numeric settings have no mask. The opts_set bit decides, so a given 0, as in stripe=0,
    // overwrites the old value while an option left out changes nothing.
    if (ctx->opts_set & EXT4_SET_s_commit_interval)
        sbi->s_commit_interval = ctx->s_commit_interval;
    if (ctx->opts_set & EXT4_SET_s_stripe)
        sbi->s_stripe = ctx->s_stripe;
    if (ctx->opts_set & EXT4_SET_s_max_batch_time)
        sbi->s_max_batch_time = ctx->s_max_batch_time;
    if (ctx->opts_set & EXT4_SET_s_min_batch_time)
        sbi->s_min_batch_time = ctx->s_min_batch_time;
    if (ctx->opts_set & EXT4_SET_s_want_extra_isize)
        sbi->s_want_extra_isize = ctx->s_want_extra_isize;
    if (ctx->opts_set & EXT4_SET_s_inode_readahead_blks)
        sbi->s_inode_readahead_blks = ctx->s_inode_readahead_blks;
    if (ctx->opts_set & EXT4_SET_s_max_dir_size_kb)
        sbi->s_max_dir_size_kb = ctx->s_max_dir_size_kb;
    if (ctx->opts_set & EXT4_SET_s_li_wait_mult)
        sbi->s_li_wait_mult = ctx->s_li_wait_mult;
    if (ctx->opts_set & EXT4_SET_s_resgid)
        sbi->s_resgid = ctx->s_resgid;
    if (ctx->opts_set & EXT4_SET_s_resuid)
        sbi->s_resuid = ctx->s_resuid;
}

// Writes straight to the volume, not to a context, and only turns bits on. It must therefore run
// before any options are applied, and on clear option words, or choices such as two error modes
// could end up combined.
void ext4_set_def_opts(super_block *sb, ext4_super_block *es)
{
    u32 def_mount_opts = le32_to_cpu(es->s_default_mount_opts);
    set_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE);
    if (def_mount_opts & EXT4_DEFM_DEBUG)
        set_opt(sb, EXT4_MOUNT_DEBUG);
    if (def_mount_opts & EXT4_DEFM_BSDGROUPS)
        set_opt(sb, EXT4_MOUNT_GRPID);
    if (def_mount_opts & EXT4_DEFM_UID16)
        set_opt(sb, EXT4_MOUNT_NO_UID32);
    set_opt(sb, EXT4_MOUNT_XATTR_USER);
    set_opt(sb, EXT4_MOUNT_POSIX_ACL);
    if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_FAST_COMMIT))
        EXT4_SB(sb)->s_mount_opt2 |= EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
    if (ext4_has_metadata_csum(sb))
        set_opt(sb, EXT4_MOUNT_JOURNAL_CHECKSUM);
    // The journal mode is one field holding a number, so it is compared whole; testing single bits
    // could confuse the modes. A field of 0 leaves the mode open.
    switch (def_mount_opts & EXT4_DEFM_JMODE) {
    case EXT4_DEFM_JMODE_DATA: set_opt(sb, EXT4_MOUNT_JOURNAL_DATA); break;
    case EXT4_DEFM_JMODE_ORDERED: set_opt(sb, EXT4_MOUNT_ORDERED_DATA); break;
    case EXT4_DEFM_JMODE_WBACK: set_opt(sb, EXT4_MOUNT_WRITEBACK_DATA); break;
    default: break;
    }
    // Any stored value other than panic or continue, including 0, falls back to remounting
    // read-only.
    u16 errors = le16_to_cpu(es->s_errors);
    if (errors == EXT4_ERRORS_PANIC)
        set_opt(sb, EXT4_MOUNT_ERRORS_PANIC);
    else if (errors == EXT4_ERRORS_CONTINUE)
        set_opt(sb, EXT4_MOUNT_ERRORS_CONT);
    else
        set_opt(sb, EXT4_MOUNT_ERRORS_RO);
    set_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY);
    if (def_mount_opts & EXT4_DEFM_DISCARD)
        set_opt(sb, EXT4_MOUNT_DISCARD);
    if (!(def_mount_opts & EXT4_DEFM_NOBARRIER))
        set_opt(sb, EXT4_MOUNT_BARRIER);
    // Volumes mounted as ext2 or ext3 do not get delayed allocation by default, in line with the
    // table rows that forbid the option for them.
    if (!ext4_is_type_ext2(sb) && !ext4_is_type_ext3(sb) && !(def_mount_opts & EXT4_DEFM_NODELALLOC))
        set_opt(sb, EXT4_MOUNT_DELALLOC);
    set_opt(sb, EXT4_MOUNT_DIOREAD_NOLOCK);
}

// The superblock's option string: a zero-padded copy, split at commas, each piece fed to the
// parser through a temporary context bound to this volume.
int parse_apply_sb_mount_options(super_block *sb, ext4_fs_context *m_ctx)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    const u8 *opts = sbi->s_es->s_mount_opts;
    // An empty string is the normal case and costs no allocation.
    if (!opts[0])
        return 0;
    char s_mount_opts[65];
    memcpy(s_mount_opts, opts, 64);
    s_mount_opts[64] = 0;
    // The on-disk field has to hold its own terminator, so 63 characters is the longest valid
    // string. With 64 the end is unknown and the call fails.
    if (strnlen(s_mount_opts, 64) == 64)
        return -E2BIG;

    fs_context *fc = static_cast<fs_context *>(kzalloc(sizeof(fs_context), GFP_KERNEL));
    if (!fc)
        return -ENOMEM;
    ext4_fs_context *s_ctx = static_cast<ext4_fs_context *>(kzalloc(sizeof(ext4_fs_context), GFP_KERNEL));
    if (!s_ctx) {
        kfree(fc);
        return -ENOMEM;
    }
    // This context exists only for the parser and the check. Giving it the mount purpose lets
    // journal_dev and journal_path through, which the parser refuses on a remount.
    fc->fs_private = s_ctx;
    fc->s_fs_info = sbi;
    fc->fs_type = sb->s_type;
    fc->purpose = FS_CONTEXT_FOR_MOUNT;

    // strsep and the split at '=' write zero bytes into the text they work on. Cutting a copy
    // keeps s_mount_opts whole for the warning below.
    char copy[65];
    memcpy(copy, s_mount_opts, sizeof(copy));
    char *rest = copy;
    int ret = 0;
    while (rest && !ret) {
        char *key = strsep(&rest, ",");
        // Skips empty pieces, as in "acl,,discard", and pieces without a name, such as "=5".
        if (!*key || *key == '=')
            continue;
        char *value = strchr(key, '=');
        fs_parameter param = {};
        param.key = key;
        // "commit=30" becomes the key "commit" and the string "30". A piece ending in '=' still
        // counts as a string, an empty one, and not as a flag.
        if (value) {
            *value++ = 0;
            param.string = kstrdup(value, GFP_KERNEL);
            if (!param.string) {
                ret = -ENOMEM;
                break;
            }
            param.type = fs_value_is_string;
            param.size = strlen(value);
        } else {
            param.type = fs_value_is_flag;
        }
        ret = ext4_parse_param(fc, &param);
        // The string belongs to this loop and is freed after each piece, whether parsing worked or
        // not. For a flag it is null, which kfree accepts.
        kfree(param.string);
    }
    // Running out of memory says nothing about the string, so it fails the call. Bad options below
    // only cause a warning.
    if (ret == -ENOMEM) {
        kfree(s_ctx);
        kfree(fc);
        return -ENOMEM;
    }
    if (!ret)
        ret = ext4_check_opt_consistency(fc, sb);
    // One bad option discards the whole string: everything was collected in s_ctx, so nothing has
    // reached the volume yet. Returning 0 keeps a faulty stored string from making the volume
    // unmountable.
    if (ret < 0) {
        ext4_msg(sb, KERN_WARNING, "failed to parse options in superblock: %s", s_mount_opts);
        kfree(s_ctx);
        kfree(fc);
        return 0;
    }
    // ext4_apply_options does not handle these two values, so they are handed to the caller's
    // context before s_ctx is freed.
    if (s_ctx->opts_set & EXT4_SET_JOURNAL_DEV)
        m_ctx->journal_devnum = s_ctx->journal_devnum;
    if (s_ctx->opts_set & EXT4_SET_JOURNAL_IOPRIO)
        m_ctx->journal_ioprio = s_ctx->journal_ioprio;
    ext4_apply_options(fc, sb);
    kfree(s_ctx);
    kfree(fc);
    return 0;
}

// ---- The options' text -------------------------------------------------------------------------

// The flag-form name of a token: its first table entry without a value type.
static const char *token2str(int token)
{
    for (const fs_param_spec *p = ext4_param_specs; p->name; p++)
        if (p->opt == token && !p->type)
            return p->name;
    return nullptr;
}

static void show_opt(seq_file *seq, char sep, const char *text)
{
    seq_putc(seq, sep);
    seq_puts(seq, text);
}

// With nodefs 0 it lists, separated by commas, mainly what differs from the defaults, as the mount
// table needs. With nodefs set it puts each option on its own line and includes values that equal
// the defaults.
int _ext4_show_options(seq_file *seq, super_block *sb, int nodefs)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    u32 def_errors;
    char sep = nodefs ? '\n' : ',';
    // Block 1 is the usual superblock location, so it is left out even when nodefs is set.
    if (sbi->s_sb_block != 1)
        seq_printf(seq, "%csb=%llu", sep, (unsigned long long)sbi->s_sb_block);
    for (const mount_opts *m = ext4_mount_opts; m->token != Opt_err; m++) {
        int want_set = m->flags & MOPT_SET;
        if (((m->flags & (MOPT_SET | MOPT_CLEAR)) == 0) || (m->flags & MOPT_SKIP))
            continue;
        u32 cur = (m->flags & MOPT_2) ? sbi->s_mount_opt2 : sbi->s_mount_opt;
        u32 def = (m->flags & MOPT_2) ? sbi->s_def_mount_opt2 : sbi->s_def_mount_opt;
        // The exclusive or leaves the bits that differ from the stored defaults. If discard was
        // off by default and is now on, its bit remains and the row goes on to the next test.
        if (!nodefs && !(m->mount_opt & (cur ^ def)))
            continue;
        // Of two opposite rows only the one matching the present state is printed: discard when
        // the bit is on, nodiscard when it is off. A set row needs all its bits, so
        // journal_async_commit is not shown when only the checksum bit is on.
        if ((want_set && (cur & m->mount_opt) != m->mount_opt) || (!want_set && (cur & m->mount_opt)))
            continue;
        const char *name = token2str(m->token);
        if (name)
            show_opt(seq, sep, name);
    }
    // Root is normally left out, but if the superblock names another default, uid 0 is itself a
    // departure from it and has to be shown. The group below works the same way.
    if (nodefs || sbi->s_resuid != GLOBAL_ROOT_UID || le16_to_cpu(es->s_def_resuid) || le16_to_cpu(es->s_def_resuid_hi))
        seq_printf(seq, "%cresuid=%u", sep, from_kuid_munged(&init_user_ns, sbi->s_resuid));
    if (nodefs || sbi->s_resgid != GLOBAL_ROOT_GID || le16_to_cpu(es->s_def_resgid) || le16_to_cpu(es->s_def_resgid_hi))
        seq_printf(seq, "%cresgid=%u", sep, from_kgid_munged(&init_user_ns, sbi->s_resgid));
    // All ones cannot equal a 16-bit s_errors value, so with nodefs the current error mode is
    // printed whatever the superblock says.
    def_errors = nodefs ? ~0u : le16_to_cpu(es->s_errors);
    if (test_opt(sb, EXT4_MOUNT_ERRORS_RO) && def_errors != EXT4_ERRORS_RO)
        show_opt(seq, sep, "errors=remount-ro");
    if (test_opt(sb, EXT4_MOUNT_ERRORS_CONT) && def_errors != EXT4_ERRORS_CONTINUE)
        show_opt(seq, sep, "errors=continue");
    if (test_opt(sb, EXT4_MOUNT_ERRORS_PANIC) && def_errors != EXT4_ERRORS_PANIC)
        show_opt(seq, sep, "errors=panic");
    if (nodefs || sbi->s_commit_interval != EXT4_DEF_COMMIT_JIFFIES)
        seq_printf(seq, "%ccommit=%lu", sep, sbi->s_commit_interval / 1000);
    if (nodefs || sbi->s_min_batch_time != EXT4_DEF_MIN_BATCH_TIME)
        seq_printf(seq, "%cmin_batch_time=%u", sep, sbi->s_min_batch_time);
    if (nodefs || sbi->s_max_batch_time != EXT4_DEF_MAX_BATCH_TIME)
        seq_printf(seq, "%cmax_batch_time=%u", sep, sbi->s_max_batch_time);
    if (nodefs && (sb->s_flags & SBF_I_VERSION))
        show_opt(seq, sep, "i_version");
    if (nodefs || sbi->s_stripe)
        seq_printf(seq, "%cstripe=%lu", sep, sbi->s_stripe);
    // The mode is compared as a whole field, as in ext4_set_def_opts. If no mode is set, nothing
    // is printed, even with nodefs.
    if (nodefs || (sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != (sbi->s_def_mount_opt & EXT4_MOUNT_DATA_FLAGS)) {
        u32 mode = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
        if (mode == EXT4_MOUNT_JOURNAL_DATA)
            show_opt(seq, sep, "data=journal");
        else if (mode == EXT4_MOUNT_ORDERED_DATA)
            show_opt(seq, sep, "data=ordered");
        else if (mode == EXT4_MOUNT_WRITEBACK_DATA)
            show_opt(seq, sep, "data=writeback");
    }
    if (nodefs || sbi->s_inode_readahead_blks != EXT4_DEF_INODE_READAHEAD_BLKS)
        seq_printf(seq, "%cinode_readahead_blks=%u", sep, sbi->s_inode_readahead_blks);
    // Covers only the case where the bit is on. When it was switched off against the default, the
    // table loop above has already printed noinit_itable.
    if (test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE) && (nodefs || sbi->s_li_wait_mult != EXT4_DEF_LI_WAIT_MULT))
        seq_printf(seq, "%cinit_itable=%u", sep, sbi->s_li_wait_mult);
    if (nodefs || sbi->s_max_dir_size_kb)
        seq_printf(seq, "%cmax_dir_size_kb=%u", sep, sbi->s_max_dir_size_kb);
    if (test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT))
        show_opt(seq, sep, "data_err=abort");
    // The expected state depends on size: on from 16 block groups, off below. Only a departure is
    // printed, so 20 groups with the scan off give "mb_optimize_scan=0" and 8 groups with it on
    // give "mb_optimize_scan=1".
    if (sbi->s_groups_count >= 16 && !test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN))
        show_opt(seq, sep, "mb_optimize_scan=0");
    else if (sbi->s_groups_count < 16 && test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN))
        show_opt(seq, sep, "mb_optimize_scan=1");
    if (nodefs && !test_opt(sb, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS))
        show_opt(seq, sep, "prefetch_block_bitmaps");
    // This and "shutdown" report the volume's state. Neither is a name in ext4_param_specs, so
    // they cannot be passed back as mount options.
    if (test_bit(EXT4_FLAGS_EMERGENCY_RO, &sbi->s_ext4_flags))
        show_opt(seq, sep, "emergency_ro");
    if (test_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags))
        show_opt(seq, sep, "shutdown");
    return 0;
}

int ext4_show_options(seq_file *seq, dentry *root) { return _ext4_show_options(seq, root->d_sb, 0); }

} // namespace vorel
