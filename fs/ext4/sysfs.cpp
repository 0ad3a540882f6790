// ext4's sysfs and proc files: /sys/fs/ext4/features (the optional features of this build),
// one directory per mounted volume under /sys/fs/ext4 with its tunables and statistics, and
// /proc/fs/ext4/<device> with the volume's text files.
#include "ext4.h"
#include "mballoc.h"

#include <vorel/blkdev.h>
#include <vorel/capability.h>
#include <vorel/completion.h>
#include <vorel/errno.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/pid.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Each sysfs file is one table row naming the kind of its value and where that value lives, and
// the show and store callbacks turn a row plus the volume's embedded kobject into a formatted read
// or a checked write. Init fills the attribute lists and creates the shared directories, so it has
// to run before a volume registers. Taking a volume down has two steps: unregister hides its
// files, then release drops the last reference and waits until the kobject is no longer used.
// Adding, removing and notifying share one mutex, so a notification cannot meet a half-removed
// directory.
proc_dir_entry *ext4_proc_root;

namespace {

// What kind of value an attribute shows.
enum ext4_attr_kind : u16 {
    // The kind selects both the output format and the check applied on a write. Several kinds are
    // computed in the callbacks and have no single address to read.
    attr_delayed_allocation_blocks = 1,
    attr_session_write_kbytes,
    attr_lifetime_write_kbytes,
    attr_reserved_clusters,
    attr_sra_exceeded_retry_limit,
    attr_inode_readahead,
    attr_trigger_test_error,
    attr_first_error_time,
    attr_last_error_time,
    attr_clusters_in_group,
    attr_mb_order,
    attr_feature,
    // The pointer kinds are read through the address calc_ptr finds. The suffix fixes the width of
    // the access, so it must match the field's real type; pi differs from ui only in refusing
    // writes that would turn negative as a signed 32-bit number.
    attr_pointer_pi,
    attr_pointer_ui,
    attr_pointer_ul,
    attr_pointer_u64,
    attr_pointer_u8,
    attr_pointer_string,
    attr_pointer_atomic,
    attr_journal_task,
    attr_err_report_sec,
};

// Where the value lives.
enum ext4_attr_place : u16 {
    ptr_explicit = 0,
    ptr_ext4_sb_info_offset = 1,
    // Fields reached this way are in on-disk byte order, so multi-byte values are converted from
    // and to little-endian.
    ptr_ext4_super_block_offset = 2,
    // The allocator's tunables are kept in its own state record, reached from the volume's.
    ptr_ext4_mb_state_offset = 3,
};

// The sysfs core hands back only the embedded attr, and container_of recovers the whole row from
// it. Rows must therefore stay in static storage for as long as the files exist.
struct ext4_attr {
    sysfs_attribute attr;
    u16 attr_id;
    u16 attr_ptr;
    // Length of the field in bytes, set just for string rows; the other macros leave it 0.
    u16 attr_size;
    union {
        // Byte offset from the start of the record that attr_ptr selects. Explicit rows use the
        // pointer instead.
        unsigned offset;
        void *explicit_ptr;
    } u;
};

// The value "max_writeback_mb_bump" shows.
unsigned ext4_max_writeback_mb_bump = 128;

// For values that the callbacks work out by kind: the address stays null. The name becomes the
// file name and the id is pasted onto attr_, so a misspelt kind fails to compile.
#define EXT4_ATTR(name, mode, id) {{#name, mode}, attr_##id, ptr_explicit, 0, {0}}
#define EXT4_ATTR_SBI(name, mode, id, field)                                                                    \
    {{#name, mode}, attr_##id, ptr_ext4_sb_info_offset, 0, {unsigned(__builtin_offsetof(ext4_sb_info, field))}}
#define EXT4_ATTR_ES(name, mode, id, field)                                                                     \
    {{#name, mode}, attr_##id, ptr_ext4_super_block_offset, 0,                                                 \
     {unsigned(__builtin_offsetof(ext4_super_block, field))}}
// The size is taken from the field itself, so that printing can stop at its end even if the text
// fills it without a terminating zero.
#define EXT4_ATTR_ES_STRING(name, field)                                                                        \
    {{#name, 0444}, attr_pointer_string, ptr_ext4_super_block_offset,                                          \
     u16(sizeof(ext4_super_block::field)), {unsigned(__builtin_offsetof(ext4_super_block, field))}}
#define EXT4_ATTR_MB(name, id, field)                                                                           \
    {{#name, 0644}, attr_##id, ptr_ext4_mb_state_offset, 0, {unsigned(__builtin_offsetof(ext4_mb_state, field))}}

// A new tunable needs a row here, and a case in the callbacks only if its kind is new. Mode 0444
// rows are read-only, 0644 rows can also be written by the owner, and the one 0200 row is
// write-only.
ext4_attr ext4_attrs[] = {
    EXT4_ATTR(delayed_allocation_blocks, 0444, delayed_allocation_blocks),
    EXT4_ATTR(session_write_kbytes, 0444, session_write_kbytes),
    EXT4_ATTR(lifetime_write_kbytes, 0444, lifetime_write_kbytes),
    EXT4_ATTR(reserved_clusters, 0644, reserved_clusters),
    EXT4_ATTR(sra_exceeded_retry_limit, 0444, sra_exceeded_retry_limit),
    EXT4_ATTR_SBI(inode_readahead_blks, 0644, inode_readahead, s_inode_readahead_blks),
    EXT4_ATTR_SBI(inode_goal, 0644, pointer_ui, s_inode_goal),
    EXT4_ATTR_MB(mb_stats, pointer_ui, stats),
    EXT4_ATTR_MB(mb_max_to_scan, pointer_ui, max_to_scan),
    EXT4_ATTR_MB(mb_min_to_scan, pointer_ui, min_to_scan),
    EXT4_ATTR_MB(mb_order2_req, pointer_ui, order2_reqs),
    EXT4_ATTR_MB(mb_stream_req, pointer_ui, stream_request),
    EXT4_ATTR_MB(mb_group_prealloc, clusters_in_group, group_prealloc),
    EXT4_ATTR_MB(mb_max_linear_groups, pointer_ui, max_linear_groups),
    {{"max_writeback_mb_bump", 0444}, attr_pointer_ui, ptr_explicit, 0, {.explicit_ptr = &ext4_max_writeback_mb_bump}},
    EXT4_ATTR_SBI(extent_max_zeroout_kb, 0644, pointer_ui, s_extent_max_zeroout_kb),
    EXT4_ATTR(trigger_fs_error, 0200, trigger_test_error),
    EXT4_ATTR_SBI(err_ratelimit_interval_ms, 0644, pointer_pi, s_err_ratelimit_state.interval),
    EXT4_ATTR_SBI(err_ratelimit_burst, 0644, pointer_pi, s_err_ratelimit_state.burst),
    EXT4_ATTR_SBI(warning_ratelimit_interval_ms, 0644, pointer_pi, s_warning_ratelimit_state.interval),
    EXT4_ATTR_SBI(warning_ratelimit_burst, 0644, pointer_pi, s_warning_ratelimit_state.burst),
    EXT4_ATTR_SBI(msg_ratelimit_interval_ms, 0644, pointer_pi, s_msg_ratelimit_state.interval),
    EXT4_ATTR_SBI(msg_ratelimit_burst, 0644, pointer_pi, s_msg_ratelimit_state.burst),
    EXT4_ATTR_MB(mb_best_avail_max_trim_order, mb_order, best_avail_max_trim_order),
    EXT4_ATTR_ES(errors_count, 0444, pointer_ui, s_error_count),
    EXT4_ATTR_SBI(warning_count, 0444, pointer_atomic, s_warning_count),
    EXT4_ATTR_SBI(msg_count, 0444, pointer_atomic, s_msg_count),
    EXT4_ATTR_ES(first_error_ino, 0444, pointer_ui, s_first_error_ino),
    EXT4_ATTR_ES(last_error_ino, 0444, pointer_ui, s_last_error_ino),
    EXT4_ATTR_ES(first_error_block, 0444, pointer_u64, s_first_error_block),
    EXT4_ATTR_ES(last_error_block, 0444, pointer_u64, s_last_error_block),
    EXT4_ATTR_ES(first_error_line, 0444, pointer_ui, s_first_error_line),
    EXT4_ATTR_ES(last_error_line, 0444, pointer_ui, s_last_error_line),
    EXT4_ATTR_ES_STRING(first_error_func, s_first_error_func),
    EXT4_ATTR_ES_STRING(last_error_func, s_last_error_func),
    EXT4_ATTR_ES(first_error_errcode, 0444, pointer_u8, s_first_error_errcode),
    EXT4_ATTR_ES(last_error_errcode, 0444, pointer_u8, s_last_error_errcode),
    EXT4_ATTR(first_error_time, 0444, first_error_time),
    EXT4_ATTR(last_error_time, 0444, last_error_time),
    EXT4_ATTR(journal_task, 0444, journal_task),
    EXT4_ATTR_MB(mb_prefetch, pointer_ui, prefetch),
    EXT4_ATTR_MB(mb_prefetch_limit, pointer_ui, prefetch_limit),
    EXT4_ATTR_MB(last_trim_minblks, pointer_ul, last_trim_minblks),
    EXT4_ATTR_SBI(sb_update_sec, 0644, pointer_ui, s_sb_update_sec),
    EXT4_ATTR_SBI(sb_update_kb, 0644, pointer_ui, s_sb_update_kb),
    EXT4_ATTR_SBI(err_report_sec, 0644, err_report_sec, s_err_report_sec),
};

constexpr size_t ext4_nr_attrs = sizeof(ext4_attrs) / sizeof(ext4_attrs[0]);
// The extra slot is never filled and stays null, which is how sysfs finds the end of the list.
sysfs_attribute *ext4_attr_list[ext4_nr_attrs + 1];
attribute_group ext4_group = {nullptr, nullptr, nullptr, nullptr, ext4_attr_list, nullptr};
const attribute_group *ext4_groups[] = {&ext4_group, nullptr};

// These rows carry just a name: the presence of the file is the information, and reading it gives
// a fixed word.
ext4_attr ext4_feat_attrs[] = {
    EXT4_ATTR(lazy_itable_init, 0444, feature),
    EXT4_ATTR(batched_discard, 0444, feature),
    EXT4_ATTR(meta_bg_resize, 0444, feature),
    EXT4_ATTR(metadata_csum_seed, 0444, feature),
    EXT4_ATTR(fast_commit, 0444, feature),
};

constexpr size_t ext4_nr_feat_attrs = sizeof(ext4_feat_attrs) / sizeof(ext4_feat_attrs[0]);
sysfs_attribute *ext4_feat_attr_list[ext4_nr_feat_attrs + 1];
attribute_group ext4_feat_group = {nullptr, nullptr, nullptr, nullptr, ext4_feat_attr_list, nullptr};
const attribute_group *ext4_feat_groups[] = {&ext4_feat_group, nullptr};

// The attribute lists point into the tables above.
void ext4_fill_attr_lists()
{
    for (size_t i = 0; i < ext4_nr_attrs; i++)
        ext4_attr_list[i] = &ext4_attrs[i].attr;
    for (size_t i = 0; i < ext4_nr_feat_attrs; i++)
        ext4_feat_attr_list[i] = &ext4_feat_attrs[i].attr;
}

kobject *ext4_root;
kobject *ext4_feat;

// Sectors written to the device since the starting count was recorded, in units of 512 bytes.
// Callers shift right by one to get kilobytes: 2048 sectors become 1024.
unsigned long ext4_session_sectors(ext4_sb_info *sbi)
{
    disk_stats st;
    part_stat_read_all(sbi->s_sb->s_bdev, &st);
    return st.sectors[STAT_WRITE] - sbi->s_sectors_written_start;
}

// The address of the attribute's value, or null when it has none on this volume.
void *calc_ptr(ext4_attr *a, ext4_sb_info *sbi)
{
    // Offsets are added to a byte pointer, so they are not scaled by the record's size. The super
    // block and the allocator state are tested first, because an offset added to null would give a
    // bad address that no longer looks null.
    switch (a->attr_ptr) {
    case ptr_explicit:
        return a->u.explicit_ptr;
    case ptr_ext4_sb_info_offset:
        return reinterpret_cast<char *>(sbi) + a->u.offset;
    case ptr_ext4_super_block_offset:
        return sbi->s_es ? reinterpret_cast<char *>(sbi->s_es) + a->u.offset : nullptr;
    case ptr_ext4_mb_state_offset:
        return sbi->s_mb ? reinterpret_cast<char *>(sbi->s_mb) + a->u.offset : nullptr;
    }
    return nullptr;
}

ssize_t trigger_test_error(ext4_sb_info *sbi, const char *buf, size_t count)
{
    // The capability is checked in addition to the file mode, since a write here raises a real
    // filesystem error on the volume.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    size_t len = count;
    // A shell's echo appends a newline, which is dropped from the message. A write of just a
    // newline leaves length 0 and raises no error, yet still counts as consumed.
    if (len && buf[len - 1] == '\n')
        len--;
    // The text is passed as an argument with an explicit length: the buffer's percent signs are
    // not taken as formatting, and the trimmed newline stays out.
    if (len)
        ext4_error(sbi->s_sb, "%.*s", int(len), buf);
    return ssize_t(count);
}

ssize_t reserved_clusters_store(ext4_sb_info *sbi, const char *buf, size_t count)
{
    unsigned long long val;
    // The limit is the volume's size in clusters, rounded up. With 16 blocks per cluster, 1000
    // blocks make 63 clusters, so 62 is accepted and 63 is refused. The sign test is needed
    // because the counter is a signed 64-bit value.
    u64 clusters = EXT4_NUM_B2C(sbi, ext4_blocks_count(sbi->s_sb));
    if (kstrtoull(skip_spaces(buf), 0, &val) || val >= clusters || s64(val) < 0)
        return -EINVAL;
    atomic64_set(&sbi->s_resv_clusters, s64(val));
    return ssize_t(count);
}

ssize_t err_report_sec_store(ext4_sb_info *sbi, const char *buf, size_t count)
{
    unsigned long t;
    int ret = kstrtoul(skip_spaces(buf), 0, &t);
    if (ret)
        return ret;
    // At most one year.
    if (t > 31536000)
        return -EINVAL;
    // Writing the current value leaves a running timer alone instead of restarting its interval.
    if (t == sbi->s_err_report_sec)
        return ssize_t(count);
    // Zero turns the report off. The synchronous delete also waits for a handler that is already
    // running, so this must not be called from the timer itself.
    if (!t) {
        timer_delete_sync(&sbi->s_err_report);
    } else {
        // The timer is set up only when going from off to on. While the old interval is nonzero it
        // may be pending, and initialising a pending timer would corrupt the timer lists;
        // mod_timer alone moves it to the new expiry.
        if (!sbi->s_err_report_sec)
            timer_setup(&sbi->s_err_report, print_daily_error_info, 0);
        mod_timer(&sbi->s_err_report, jiffies + t * HZ);
    }
    // Stored last, because the code above compares the old interval with the new one.
    sbi->s_err_report_sec = t;
    return ssize_t(count);
}

} // namespace

ssize_t ext4_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    // The kind has to be tested before the volume is looked up: the features kobject stands alone,
    // and container_of on it would give a pointer to unrelated memory.
    ext4_attr *a = container_of(attr, ext4_attr, attr);
    // The features directory has no volume behind it.
    if (a->attr_id == attr_feature)
        return sysfs_emit(buf, "supported\n");
    ext4_sb_info *sbi = container_of(kobj, ext4_sb_info, s_kobj);
    switch (a->attr_id) {
    case attr_delayed_allocation_blocks:
        // The counter is kept in clusters and shown in blocks: at 16 blocks per cluster, 3 dirty
        // clusters read as 48.
        return sysfs_emit(buf, "%llu\n",
                          (unsigned long long)EXT4_C2B(sbi, u64(atomic64_read(&sbi->s_dirtyclusters_counter))));
    case attr_session_write_kbytes:
        return sysfs_emit(buf, "%lu\n", ext4_session_sectors(sbi) >> 1);
    case attr_lifetime_write_kbytes:
        // The stored total covers writes before the starting count, so this session's share is
        // added at each read.
        return sysfs_emit(buf, "%llu\n", (unsigned long long)(sbi->s_kbytes_written + (ext4_session_sectors(sbi) >> 1)));
    case attr_reserved_clusters:
        return sysfs_emit(buf, "%llu\n", (unsigned long long)atomic64_read(&sbi->s_resv_clusters));
    case attr_sra_exceeded_retry_limit:
        return sysfs_emit(buf, "%llu\n", (unsigned long long)atomic64_read(&sbi->s_sra_exceeded_retry_limit));
    case attr_first_error_time:
        // The time is split on disk into a little-endian low word and a separate high part, which
        // are joined into one count of seconds.
        return sysfs_emit(buf, "%lld\n",
                          (long long)ext4_get_tstamp(le32_to_cpu(sbi->s_es->s_first_error_time),
                                                     sbi->s_es->s_first_error_time_hi));
    case attr_last_error_time:
        return sysfs_emit(buf, "%lld\n",
                          (long long)ext4_get_tstamp(le32_to_cpu(sbi->s_es->s_last_error_time),
                                                     sbi->s_es->s_last_error_time_hi));
    case attr_journal_task:
        // A volume may run without a journal, or its journal may have no thread at the moment;
        // both read as a placeholder.
        if (!sbi->s_journal || !sbi->s_journal->j_task)
            return sysfs_emit(buf, "<none>\n");
        // The process number is given as seen from the reader's own pid namespace.
        return sysfs_emit(buf, "%d\n", task_pid_vnr(sbi->s_journal->j_task));
    case attr_trigger_test_error:
        return 0;
    }
    // What remains is read straight from memory. A value whose record is absent on this volume
    // reads as an empty file.
    void *ptr = calc_ptr(a, sbi);
    if (!ptr)
        return 0;
    bool on_disk = a->attr_ptr == ptr_ext4_super_block_offset;
    switch (a->attr_id) {
    case attr_inode_readahead:
    case attr_clusters_in_group:
    case attr_mb_order:
    case attr_pointer_pi:
    case attr_pointer_ui:
        // The same kind serves on-disk and in-memory fields, and only the former need the byte
        // swap.
        if (on_disk)
            return sysfs_emit(buf, "%u\n", le32_to_cpu(*static_cast<le32 *>(ptr)));
        return sysfs_emit(buf, "%u\n", *static_cast<unsigned *>(ptr));
    case attr_pointer_ul:
    case attr_err_report_sec:
        return sysfs_emit(buf, "%lu\n", *static_cast<unsigned long *>(ptr));
    case attr_pointer_u64:
        if (on_disk)
            return sysfs_emit(buf, "%llu\n", (unsigned long long)le64_to_cpu(*static_cast<le64 *>(ptr)));
        return sysfs_emit(buf, "%llu\n", (unsigned long long)*static_cast<u64 *>(ptr));
    case attr_pointer_u8:
        return sysfs_emit(buf, "%u\n", unsigned(*static_cast<u8 *>(ptr)));
    case attr_pointer_string:
        // The precision caps the output at the field's size and stops earlier at a zero byte.
        return sysfs_emit(buf, "%.*s\n", int(a->attr_size), static_cast<char *>(ptr));
    case attr_pointer_atomic:
        return sysfs_emit(buf, "%d\n", atomic_read(static_cast<atomic_t *>(ptr)));
    }
    return 0;
}

// Returns the number of bytes consumed or a negative error. Kinds with rules of their own are
// handled first; the others are parsed, range-checked and written through calc_ptr's address.
ssize_t ext4_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t len)
{
    ext4_attr *a = container_of(attr, ext4_attr, attr);
    if (a->attr_id == attr_feature)
        return 0;
    ext4_sb_info *sbi = container_of(kobj, ext4_sb_info, s_kobj);
    switch (a->attr_id) {
    case attr_reserved_clusters:
        return reserved_clusters_store(sbi, buf, len);
    case attr_inode_readahead: {
        unsigned long t;
        int ret = kstrtoul(skip_spaces(buf), 0, &t);
        if (ret)
            return ret;
        // Zero is allowed; otherwise the value must be a power of two no larger than 2^30. So 32
        // passes and 48 is refused.
        if (t && (!is_power_of_2(t) || t > 0x40000000))
            return -EINVAL;
        sbi->s_inode_readahead_blks = unsigned(t);
        return ssize_t(len);
    }
    case attr_trigger_test_error:
        return trigger_test_error(sbi, buf, len);
    case attr_err_report_sec:
        return err_report_sec_store(sbi, buf, len);
    }
    void *ptr = calc_ptr(a, sbi);
    if (!ptr)
        return 0;
    switch (a->attr_id) {
    case attr_clusters_in_group:
    case attr_mb_order:
    case attr_pointer_pi:
    case attr_pointer_ui: {
        unsigned t;
        int ret = kstrtouint(skip_spaces(buf), 0, &t);
        if (ret)
            return ret;
        // The three checks share one parser and run before anything is stored, so a refused write
        // leaves the old value in place.
        if (a->attr_id == attr_clusters_in_group && t > sbi->s_clusters_per_group)
            return -EINVAL;
        if (a->attr_id == attr_mb_order && t > 64)
            return -EINVAL;
        // The text is parsed as unsigned, so 3000000000 gets through the parser but is negative as
        // a signed 32-bit number and is refused here.
        if (a->attr_id == attr_pointer_pi && s32(t) < 0)
            return -EINVAL;
        if (a->attr_ptr == ptr_ext4_super_block_offset)
            *static_cast<le32 *>(ptr) = cpu_to_le32(t);
        else
            *static_cast<unsigned *>(ptr) = t;
        return ssize_t(len);
    }
    case attr_pointer_ul: {
        unsigned long t;
        int ret = kstrtoul(skip_spaces(buf), 0, &t);
        if (ret)
            return ret;
        *static_cast<unsigned long *>(ptr) = t;
        return ssize_t(len);
    }
    }
    return 0;
}

namespace {

const sysfs_ops ext4_attr_ops = {ext4_attr_show, ext4_attr_store};

// Runs when the last reference goes. The kobject is part of the volume's record, so nothing is
// freed here; the completion tells the waiter that the record may now go.
void ext4_sb_release(kobject *kobj)
{
    ext4_sb_info *sbi = container_of(kobj, ext4_sb_info, s_kobj);
    complete(&sbi->s_kobj_unregister);
}

// Unlike a volume's kobject, this one was allocated by itself and is freed with its last
// reference.
void ext4_feat_release(kobject *kobj) { kfree(kobj); }

const kobj_type ext4_sb_ktype = {ext4_sb_release, &ext4_attr_ops, ext4_groups, nullptr, nullptr, nullptr};
const kobj_type ext4_feat_ktype = {ext4_feat_release, &ext4_attr_ops, ext4_feat_groups, nullptr, nullptr, nullptr};

int ext4_seq_options_show(seq_file *seq, void *)
{
    super_block *sb = static_cast<super_block *>(seq->private_);
    seq_puts(seq, (sb->s_flags & SBF_RDONLY) ? "ro" : "rw");
    // The options follow "ro" or "rw" on the same line, and the newline comes after them.
    int rc = _ext4_show_options(seq, sb, 1);
    seq_putc(seq, '\n');
    return rc;
}

// The allocator's sequence files: the super block is the sequence's private data.
int ext4_seq_open(inode *inode, struct file *file, const seq_operations *ops)
{
    int err = seq_open(file, ops);
    // seq_open places its seq_file in the file's private data, so the super block can be attached
    // only once it has succeeded. pde_data returns the pointer given when the proc entry was
    // created.
    if (!err)
        static_cast<seq_file *>(file->private_data)->private_ = pde_data(inode);
    return err;
}
int mb_groups_open(inode *inode, struct file *file) { return ext4_seq_open(inode, file, &ext4_mb_seq_groups_ops); }
int mb_structs_summary_open(inode *inode, struct file *file)
{
    return ext4_seq_open(inode, file, &ext4_mb_seq_structs_summary_ops);
}

const proc_ops mb_groups_proc_ops = {0, mb_groups_open, seq_read, nullptr, nullptr, seq_lseek,
                                     seq_release, nullptr, nullptr, nullptr, nullptr};
const proc_ops mb_structs_summary_proc_ops = {0, mb_structs_summary_open, seq_read, nullptr,
                                              nullptr, seq_lseek, seq_release, nullptr, nullptr, nullptr, nullptr};

} // namespace

int ext4_register_sysfs(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Must come before the kobject is added, because even a failed add ends in the release
    // callback that signals this completion.
    init_completion(&sbi->s_kobj_unregister);
    // Held across the add so that ext4_notify_error_sysfs sees the kobject either fully in sysfs
    // or not in it at all.
    mutex_lock(&sbi->s_error_notify_mutex);
    int err = kobject_init_and_add(&sbi->s_kobj, &ext4_sb_ktype, ext4_root, "%s", sb->s_id);
    mutex_unlock(&sbi->s_error_notify_mutex);
    if (err) {
        // A failed add still leaves a reference, which has to be dropped with a put. Waiting for
        // the release lets the caller free the volume's record after the error return.
        kobject_put(&sbi->s_kobj);
        wait_for_completion(&sbi->s_kobj_unregister);
        return err;
    }
    // The proc files are optional: if a directory cannot be made, they are left out and
    // registration still succeeds.
    if (ext4_proc_root)
        sbi->s_proc = proc_mkdir(sb->s_id, ext4_proc_root);
    if (sbi->s_proc) {
        proc_create_single_data("options", 0444, sbi->s_proc, ext4_seq_options_show, sb);
        proc_create_single_data("es_shrinker_info", 0444, sbi->s_proc, ext4_seq_es_shrinker_info_show, sb);
        proc_create_single_data("fc_info", 0444, sbi->s_proc, ext4_fc_info_show, sb);
        proc_create_data("mb_groups", 0444, sbi->s_proc, &mb_groups_proc_ops, sb);
        proc_create_single_data("mb_stats", 0444, sbi->s_proc, ext4_seq_mb_stats_show, sb);
        proc_create_data("mb_structs_summary", 0444, sbi->s_proc, &mb_structs_summary_proc_ops, sb);
    }
    return 0;
}

// Takes the names away but keeps the kobject's reference, so the volume's record must stay until
// ext4_release_sysfs has returned.
void ext4_unregister_sysfs(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (sbi->s_proc) {
        remove_proc_subtree(sb->s_id, ext4_proc_root);
        // Cleared so that a second call does not try to remove the subtree again.
        sbi->s_proc = nullptr;
    }
    mutex_lock(&sbi->s_error_notify_mutex);
    kobject_del(&sbi->s_kobj);
    mutex_unlock(&sbi->s_error_notify_mutex);
}

// Drops the initial reference and sleeps until other holders have dropped theirs. The volume's
// record may be freed only after this returns, since the kobject lies inside it.
void ext4_release_sysfs(ext4_sb_info *sbi)
{
    kobject_put(&sbi->s_kobj);
    wait_for_completion(&sbi->s_kobj_unregister);
}

// Wakes programs polling errors_count. It takes a mutex and may sleep, so it cannot be called from
// interrupt context or under a spinlock.
void ext4_notify_error_sysfs(ext4_sb_info *sbi)
{
    mutex_lock(&sbi->s_error_notify_mutex);
    // Before registration and after removal there is no file to notify, and the call does nothing.
    if (sbi->s_kobj.in_sysfs)
        sysfs_notify(&sbi->s_kobj, nullptr, "errors_count");
    mutex_unlock(&sbi->s_error_notify_mutex);
}

int ext4_init_sysfs()
{
    // The lists must be filled before a kobject is added, since sysfs creates the files from them
    // at that moment.
    ext4_fill_attr_lists();
    ext4_root = kobject_create_and_add("ext4", fs_kobj);
    if (!ext4_root)
        return -ENOMEM;
    // Zeroed memory is needed, as kobject_init expects an object that has not been initialised
    // before.
    ext4_feat = static_cast<kobject *>(kzalloc(sizeof(*ext4_feat), GFP_KERNEL));
    if (!ext4_feat) {
        kobject_put(ext4_root);
        ext4_root = nullptr;
        return -ENOMEM;
    }
    int ret = kobject_init_and_add(ext4_feat, &ext4_feat_ktype, ext4_root, "features");
    if (ret) {
        // Once initialised, the kobject is freed by its release callback through the put; a direct
        // kfree would bypass the reference count. The globals are cleared so that no stale pointer
        // remains.
        kobject_put(ext4_feat);
        ext4_feat = nullptr;
        kobject_put(ext4_root);
        ext4_root = nullptr;
        return ret;
    }
    // A null result is not an error: volumes then register without proc files.
    ext4_proc_root = proc_mkdir("fs/ext4", nullptr);
    return 0;
}

// Undoes the init in reverse for sysfs, child before parent. Volumes must be unregistered first,
// because their directories sit under these roots.
void ext4_exit_sysfs()
{
    kobject_put(ext4_feat);
    ext4_feat = nullptr;
    kobject_put(ext4_root);
    ext4_root = nullptr;
    remove_proc_entry("fs/ext4", nullptr);
    ext4_proc_root = nullptr;
}

} // namespace vorel
