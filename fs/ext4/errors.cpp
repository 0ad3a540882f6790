// ext4 messages, warnings and file-system errors: the rate-limited reports with the device
// name, the errors policy (continue, emergency read-only, panic), the error bookkeeping that
// the superblock receives, the deferred superblock update and the daily error report.
#include "ext4.h"

#include <vorel/blkdev.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/system_state.h>
#include <vorel/timekeeping.h>

#include <stdarg.h>

namespace vorel {

// Turns a detected error into a log line, a record for the superblock and the reaction chosen at
// mount. The error reporters return early once the file system is shut down or in emergency
// read-only state; otherwise they print under a rate limit and call ext4_handle_error whether or
// not the line was printed. That function marks the mount state, may abort the journal, saves the
// details under s_error_lock and has the superblock written, at once or through update_super_work.
// Plain messages and warnings end with the print.
int ext4_emergency_state(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Shutdown is tested first, so when both bits are set the caller sees -EIO rather than -EROFS.
    if (test_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags))
        return -EIO;
    if (test_bit(EXT4_FLAGS_EMERGENCY_RO, &sbi->s_ext4_flags))
        return -EROFS;
    return 0;
}

// Maps a positive errno to a small code that does not depend on the platform's errno numbers.
// EROFS gives 8; anything not listed gives 1, so the result is never 0.
int ext4_errno_to_code(int errnum)
{
    switch (errnum) {
    case EIO: return 2;
    case ENOMEM: return 3;
    case EFSBADCRC: return 4;
    case EFSCORRUPTED: return 5;
    case ENOSPC: return 6;
    case ENOKEY: return 7;
    case EROFS: return 8;
    case EFBIG: return 9;
    case EEXIST: return 10;
    case ERANGE: return 11;
    case EOVERFLOW: return 12;
    case EBUSY: return 13;
    case ENOTDIR: return 14;
    case ENOTEMPTY: return 15;
    case ESHUTDOWN: return 16;
    case EFAULT: return 17;
    default: return 1;
    }
}

// Takes a negative errno, unlike ext4_errno_to_code. Known errors return constant strings; others
// are formatted into nbuf, -22 as "error 22", and that result lives only as long as the buffer.
// Without a buffer an unknown error gives null.
const char *ext4_decode_error(super_block *sb, int errnum, char nbuf[16])
{
    switch (errnum) {
    case -EFSCORRUPTED: return "Corrupt filesystem";
    case -EFSBADCRC: return "Filesystem failed CRC";
    case -EIO: return "IO failure";
    case -ENOMEM: return "Out of memory";
    case -EROFS:
        // With no super block, or with an aborted journal, read-only is explained as the journal's
        // failure.
        if (!sb || (EXT4_SB(sb)->s_journal && is_journal_aborted(EXT4_SB(sb)->s_journal)))
            return "Journal has aborted";
        return "Readonly filesystem";
    default:
        if (nbuf) {
            snprintf(nbuf, 16, "error %d", -errnum);
            return nbuf;
        }
        return nullptr;
    }
}

// Keeps the newest error and the first one in memory under the lock. The function name is stored
// as a pointer, not copied, so it has to outlive the call, as __func__ does.
void save_error_info(super_block *sb, int error, u32 ino, u64 block, const char *func, unsigned int line)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (!error)
        error = EFSCORRUPTED;
    spin_lock(&sbi->s_error_lock);
    sbi->s_add_error_count++;
    sbi->s_last_error_code = error;
    sbi->s_last_error_line = line;
    sbi->s_last_error_ino = ino;
    sbi->s_last_error_block = block;
    sbi->s_last_error_func = func;
    sbi->s_last_error_time = ktime_get_real_seconds();
    // A zero time means that no first error has been recorded. Later errors find it set and
    // replace only the last record.
    if (!sbi->s_first_error_time) {
        sbi->s_first_error_code = error;
        sbi->s_first_error_line = line;
        sbi->s_first_error_ino = ino;
        sbi->s_first_error_block = block;
        sbi->s_first_error_func = func;
        sbi->s_first_error_time = sbi->s_last_error_time;
    }
    spin_unlock(&sbi->s_error_lock);
}

// Takes a positive error code and applies the errors policy. The order matters: the journal is
// stopped first, then the error is recorded, and only then may the machine panic or the file
// system turn read-only.
void ext4_handle_error(super_block *sb, bool force_ro, int error, u32 ino, u64 block, const char *func,
                       unsigned int line)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // A caller that passes force_ro overrides the mount option to continue after errors.
    bool continue_fs = !force_ro && test_opt(sb, EXT4_MOUNT_ERRORS_CONT);
    sbi->s_mount_state |= EXT4_ERROR_FS;
    if (test_opt(sb, EXT4_MOUNT_WARN_ON_ERROR))
        WARN_ON_ONCE(1);
    // The journal stops taking transactions: nothing after the error reaches the disk.
    if (!continue_fs && !ext4_emergency_state(sb) && sbi->s_journal)
        jbd2_journal_abort(sbi->s_journal, -error);
    // On a read-only device nothing can be written, so the error details are not collected either.
    if (!bdev_read_only(sb->s_bdev)) {
        save_error_info(sb, error, ino, block, func, line);
        // Only a mount that continues has a journal still taking transactions, so only there can
        // the update be left to the worker, provided the tested mount flag is clear. The other
        // cases commit the superblock directly.
        if (continue_fs && sbi->s_journal && !(sbi->s_mount_flags & (1UL << 2)))
            schedule_work(&sbi->s_sb_upd_work);
        else
            ext4_commit_super(sb);
    }
    if (test_opt(sb, EXT4_MOUNT_ERRORS_PANIC)) {
        // A system already halting, powering off or restarting is left to finish instead of being
        // stopped by a panic.
        if (system_state != SYSTEM_HALT && system_state != SYSTEM_POWER_OFF && system_state != SYSTEM_RESTART)
            panic("EXT4-fs (device %s): panic forced after error\n", sb->s_id);
    }
    // Nothing is left to change if the file system is already shut down or read-only, or if it is
    // to continue.
    if (ext4_emergency_state(sb) || continue_fs)
        return;
    // Test and set in one step: a second task handling an error at the same time (the first
    // one may sleep committing the superblock above) must not report the remount again.
    if (test_and_set_bit(EXT4_FLAGS_EMERGENCY_RO, &sbi->s_ext4_flags))
        return;
    ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
}

void __ext4_msg(super_block *sb, const char *prefix, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The caller's format and arguments travel as one %pV argument, so prefix and text go out in a
    // single printk and other output cannot split the line.
    va_format vaf = {fmt, &args};
    if (sb) {
        // Counted before the rate limit, so the count includes messages that were suppressed.
        // Messages without a super block are neither counted nor limited.
        atomic_inc(&EXT4_SB(sb)->s_msg_count);
        if (!___ratelimit(&EXT4_SB(sb)->s_msg_ratelimit_state, "EXT4-fs")) {
            va_end(args);
            return;
        }
        printk("%sEXT4-fs (%s): %pV\n", prefix, sb->s_id, &vaf);
    } else {
        printk("%sEXT4-fs: %pV\n", prefix, &vaf);
    }
    va_end(args);
}

// Counts the warning even when the limit then suppresses it.
static bool ext4_warning_ratelimit(super_block *sb)
{
    atomic_inc(&EXT4_SB(sb)->s_warning_count);
    return ___ratelimit(&EXT4_SB(sb)->s_warning_ratelimit_state, "EXT4-fs warning");
}

void __ext4_warning(super_block *sb, const char *function, unsigned int line, const char *fmt, ...)
{
    // Tested before va_start, so the early return has no argument list to end.
    if (!ext4_warning_ratelimit(sb))
        return;
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: %pV\n", sb->s_id, function, int(line), &vaf);
    va_end(args);
}

void __ext4_warning_inode(inode *inode, const char *function, unsigned int line, const char *fmt, ...)
{
    if (!ext4_warning_ratelimit(inode->i_sb))
        return;
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: inode #%llu: comm %s: %pV\n", inode->i_sb->s_id,
           function, int(line), (unsigned long long)inode->i_ino, current->comm, &vaf);
    va_end(args);
}

static bool ext4_error_ratelimit(super_block *sb)
{
    return ___ratelimit(&EXT4_SB(sb)->s_err_ratelimit_state, "EXT4-fs error");
}

// Reports an error tied to the file system as a whole, so inode 0 goes into the record. The rate
// limit affects only the log line: the handling at the end runs for a suppressed message too.
void __ext4_error(super_block *sb, const char *function, unsigned int line, bool force_ro, int error, u64 block,
                  const char *fmt, ...)
{
    if (ext4_emergency_state(sb))
        return;
    if (ext4_error_ratelimit(sb)) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: comm %s: %pV\n", sb->s_id, function, int(line),
               current->comm, &vaf);
        va_end(args);
    }
    ext4_handle_error(sb, force_ro, error, 0, block, function, line);
}

void __ext4_error_inode(inode *inode, const char *function, unsigned int line, u64 block, int error,
                        const char *fmt, ...)
{
    super_block *sb = inode->i_sb;
    if (ext4_emergency_state(sb))
        return;
    if (ext4_error_ratelimit(sb)) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        // Block 0 stands for no particular block and is left out of the text.
        if (block)
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: block %llu: comm %s: %pV\n", sb->s_id,
                   function, int(line), (unsigned long long)inode->i_ino, (unsigned long long)block, current->comm,
                   &vaf);
        else
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: comm %s: %pV\n", sb->s_id, function,
                   int(line), (unsigned long long)inode->i_ino, current->comm, &vaf);
        va_end(args);
    }
    ext4_handle_error(sb, false, error, u32(inode->i_ino), block, function, line);
}

// Takes no error code: anything reported against an open file is recorded as EFSCORRUPTED.
void __ext4_error_file(struct file *file, const char *function, unsigned int line, u64 block, const char *fmt, ...)
{
    inode *inode = file->f_inode;
    super_block *sb = inode->i_sb;
    if (ext4_emergency_state(sb))
        return;
    if (ext4_error_ratelimit(sb)) {
        char pathname[80];
        // file_path returns a pointer somewhere inside the buffer, not necessarily its start, or
        // an error pointer when the path cannot be built, for example because it is longer than 80
        // bytes.
        char *path = file_path(file, pathname, sizeof(pathname));
        if (IS_ERR(path))
            path = const_cast<char *>("(unknown)");
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        if (block)
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: block %llu: comm %s: path %s: %pV\n",
                   sb->s_id, function, int(line), (unsigned long long)inode->i_ino, (unsigned long long)block,
                   current->comm, path, &vaf);
        else
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: comm %s: path %s: %pV\n", sb->s_id,
                   function, int(line), (unsigned long long)inode->i_ino, current->comm, path, &vaf);
        va_end(args);
    }
    ext4_handle_error(sb, false, EFSCORRUPTED, u32(inode->i_ino), block, function, line);
}

// errnum is negative, as functions return it; it is negated for ext4_handle_error, which expects a
// positive code.
void __ext4_std_error(super_block *sb, const char *function, unsigned int line, int errnum)
{
    if (ext4_emergency_state(sb))
        return;
    // Outside a transaction (none exists yet) a read-only super block refusing a change is
    // expected, not an error.
    if (errnum == -EROFS && (sb->s_flags & SBF_RDONLY))
        return;
    if (ext4_error_ratelimit(sb)) {
        char nbuf[16];
        const char *errstr = ext4_decode_error(sb, errnum, nbuf);
        printk(KERN_CRIT "EXT4-fs error (device %s) in %s:%d: %s\n", sb->s_id, function, int(line), errstr);
    }
    ext4_handle_error(sb, false, -errnum, 0, 0, function, line);
}

// Writes the saved error details to the superblock from a work queue, where sleeping is allowed.
// It tries the journal first, and any failure on that way falls through to the direct commit at
// the end.
void update_super_work(work_item *work)
{
    ext4_sb_info *sbi = container_of(work, ext4_sb_info, s_sb_upd_work);
    super_block *sb = sbi->s_sb;
    jbd2_journal *journal = sbi->s_journal;
    // Through the journal when one is running: the superblock joins a transaction.  The handle
    // is the journal's own, so a failure here cannot recurse into error handling.
    if (!ext4_emergency_state(sb) && !(sb->s_flags & SBF_RDONLY) && journal) {
        // One credit is enough, because the superblock's buffer is the only block changed.
        handle_t *handle = jbd2_journal_start(journal, 1);
        if (!IS_ERR(handle)) {
            buffer_head *sbh = sbi->s_sbh;
            int err = jbd2_journal_get_write_access(handle, sbh);
            bool pending = false;
            if (!err) {
                // Read before ext4_update_super so that the answer reflects the errors waiting
                // when the update began; it decides whether sysfs is notified.
                pending = sbi->s_add_error_count > 0;
                ext4_update_super(sb);
                // An earlier failed write leaves the buffer marked as bad. The contents in memory
                // are the ones wanted, so the marks are cleared before the buffer is handed to the
                // journal.
                if (buffer_write_io_error(sbh) || !buffer_uptodate(sbh)) {
                    ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
                    clear_buffer_write_io_error(sbh);
                    set_buffer_uptodate(sbh);
                }
                err = jbd2_journal_dirty_metadata(handle, sbh);
            }
            int stop = jbd2_journal_stop(handle);
            // Both the change and the closing of the handle must succeed; otherwise the superblock
            // is committed directly below.
            if (!err && !stop) {
                if (pending)
                    ext4_notify_error_sysfs(sbi);
                return;
            }
        }
    }
    ext4_commit_super(sb);
    ext4_notify_error_sysfs(sbi);
}

// One of the superblock's two error records, when it holds a time.
static void print_error_record(super_block *sb, const char *which, le32 time, u8 time_hi, const u8 *func, le32 line,
                               le32 ino, le64 block)
{
    // Zero is the same in either byte order, so the raw fields can be tested without conversion.
    if (!time && !time_hi)
        return;
    // The function name is a fixed field that need not end in a NUL, so at most 32 bytes are
    // printed. The line is left open for the inode and block that may follow.
    printk(KERN_NOTICE "EXT4-fs (%s): %s error at time %llu: %.*s:%d", sb->s_id, which,
           (unsigned long long)ext4_get_tstamp(le32_to_cpu(time), time_hi), 32, reinterpret_cast<const char *>(func),
           int(le32_to_cpu(line)));
    if (ino)
        printk(KERN_CONT ": inode %u", le32_to_cpu(ino));
    if (block)
        printk(KERN_CONT ": block %llu", (unsigned long long)le64_to_cpu(block));
    printk(KERN_CONT "\n");
}

// Timer callback that repeats the errors recorded in the superblock, so that they are not
// forgotten once the original messages have scrolled away.
void print_daily_error_info(timer_list *t)
{
    ext4_sb_info *sbi = container_of(t, ext4_sb_info, s_err_report);
    super_block *sb = sbi->s_sb;
    ext4_super_block *es = sbi->s_es;
    if (es->s_error_count)
        ext4_msg(sb, KERN_NOTICE, "error count since last fsck: %u", le32_to_cpu(es->s_error_count));
    print_error_record(sb, "initial", es->s_first_error_time, es->s_first_error_time_hi, es->s_first_error_func,
                       es->s_first_error_line, es->s_first_error_ino, es->s_first_error_block);
    print_error_record(sb, "last", es->s_last_error_time, es->s_last_error_time_hi, es->s_last_error_func,
                       es->s_last_error_line, es->s_last_error_ino, es->s_last_error_block);
    // The timer rearms itself as long as a period is set; a period of 0 ends the reports. With HZ
    // at 250, 86400 seconds become 21600000 jiffies.
    if (sbi->s_err_report_sec)
        mod_timer(&sbi->s_err_report, jiffies + sbi->s_err_report_sec * HZ);
}

} // namespace vorel
