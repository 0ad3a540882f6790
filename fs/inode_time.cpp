// Time stamps of inodes: values limited to the super block's range and granularity, and the
// change time set from the coarse clock.
#include <vorel/fs.h>
#include <vorel/printk.h>
#include <vorel/timekeeping.h>

namespace vorel {

timespec64 timestamp_truncate(timespec64 t, inode *inode)
{
    super_block *sb = inode->i_sb;
    unsigned int gran = sb->s_time_gran;
    if (t.tv_sec <= sb->s_time_min) {
        t.tv_sec = sb->s_time_min;
        t.tv_nsec = 0;
    } else if (t.tv_sec >= sb->s_time_max) {
        t.tv_sec = sb->s_time_max;
        t.tv_nsec = 0;
    }
    if (gran == 1000000000)
        t.tv_nsec = 0;
    else if (gran > 1 && gran < 1000000000)
        t.tv_nsec -= t.tv_nsec % long(gran);
    else if (gran != 1)
        WARN(1, "invalid file time granularity: %u", gran);
    return t;
}

timespec64 inode_set_ctime_current(inode *inode)
{
    timespec64 now;
    ktime_get_coarse_real_ts64_mg(&now);
    now = timestamp_truncate(now, inode);
    inode->i_ctime_sec = now.tv_sec;
    inode->i_ctime_nsec = u32(now.tv_nsec);
    return now;
}

} // namespace vorel
