// Open flags, the directory-relative ("at") flags and the fcntl commands of this processor.
#pragma once

// Access mode: the low two bits.
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_ACCMODE 0x3

#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_NOCTTY 0x100
#define O_TRUNC 0x200
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define O_DSYNC 0x1000
#define O_ASYNC_IO 0x2000
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_LARGE_FILE 0x10000
#define O_DIRECT_IO 0x20000
#define O_NO_ATIME 0x40000
#define O_CLOEXEC 0x80000
#define O_SYNC_FULL 0x100000
#define O_PATH_ONLY 0x200000
#define O_TEMP_FILE 0x400000
// Full sync as user programs pass it: it includes data sync.
#define O_SYNC (O_SYNC_FULL | O_DSYNC)

// The extended open request of openat2 (24 bytes in its first version; a larger record is
// accepted up to 4096 bytes when every byte past these is zero), and its resolve bits.
struct open_how {
    unsigned long long flags;
    unsigned long long mode;
    unsigned long long resolve;
};
#define OPEN_HOW_SIZE_VER0 24
#define RESOLVE_SAME_MOUNT 0x1ULL
#define RESOLVE_NO_MAGIC_LINKS 0x2ULL
#define RESOLVE_NO_LINKS 0x4ULL
#define RESOLVE_BENEATH_DIR 0x8ULL
#define RESOLVE_IN_ROOT_DIR 0x10ULL
#define RESOLVE_CACHED_ONLY 0x20ULL

// close_range flags.
#define CLOSE_RANGE_UNSHARE 0x2U
#define CLOSE_RANGE_CLOEXEC 0x4U

// The directory descriptor that stands for the working directory, and the "at" flags.
#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_EACCESS 0x200
#define AT_REMOVEDIR 0x200
#define AT_SYMLINK_FOLLOW 0x400
#define AT_NO_AUTOMOUNT_TRIGGER 0x800
#define AT_EMPTY_PATH_OK 0x1000

// renameat2 flags: keep an existing target, swap the two names, leave a whiteout behind.
#define RNF_NOREPLACE 0x1
#define RNF_EXCHANGE 0x2
#define RNF_WHITEOUT 0x4

// fcntl and fcntl64 commands.
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SET_SIGNAL 10
#define F_GET_SIGNAL 11
#define F_GETLK_64 12
#define F_SETLK_64 13
#define F_SETLKW_64 14
#define F_SETOWN_EXT 15
#define F_GETOWN_EXT 16
#define F_OFD_GET_LOCK 36
#define F_OFD_SET_LOCK 37
#define F_OFD_SET_LOCK_WAIT 38
#define F_SET_LEASE 1024
#define F_GET_LEASE 1025
#define F_DIR_NOTIFY 1026
#define F_SAME_FILE_QUERY 1027
#define F_WAS_CREATED 1028
#define F_DUPFD_CLOEXEC 1030
#define F_SET_PIPE_SIZE 1031
#define F_GET_PIPE_SIZE 1032
#define F_SEAL_ADD 1033
#define F_SEAL_GET 1034
#define F_GET_WRITE_HINT 1035
#define F_SET_WRITE_HINT 1036
#define F_GET_DELEG 1039
#define F_SET_DELEG 1040

// Lock and lease types.
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

// flock operations: shared, exclusive, do not wait, unlock; 0x20 is an obsolete kind that is
// ignored.
#define FLOCK_SH 1
#define FLOCK_EX 2
#define FLOCK_NB 4
#define FLOCK_UN 8
#define FLOCK_MAND 0x20

// The lock record of fcntl's F_GETLK, F_SETLK and F_SETLKW.
struct flock_record {
    short l_type;
    short l_whence;
    int l_start;
    int l_len;
    int l_pid;
};

// The lock record of fcntl64's 64-bit and open-file lock commands.
struct flock64_record {
    short l_type;
    short l_whence;
    int l_pad0;
    long long l_start;
    long long l_len;
    int l_pid;
    int l_pad1;
};

// The record of F_GET_DELEG and F_SET_DELEG: flags and the reserved field must be 0.
struct delegation_record {
    unsigned int d_flags;
    unsigned short d_type;
    unsigned short d_reserved;
};

// The descriptor flag of F_GETFD and F_SETFD.
#define FD_CLOEXEC 1

// Whence values of lseek and _llseek.
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4

// Access tests of access, faccessat and faccessat2: existence, then the three rights.
#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4

// fallocate modes: one operation, with FALLOC_KEEP_SIZE where the operation allows it.
#define FALLOC_KEEP_SIZE 0x01
#define FALLOC_PUNCH_HOLE 0x02
#define FALLOC_COLLAPSE_RANGE 0x08
#define FALLOC_ZERO_RANGE 0x10
#define FALLOC_INSERT_RANGE 0x20
#define FALLOC_UNSHARE_RANGE 0x40
#define FALLOC_WRITE_ZEROES 0x80

// sync_file_range flags; all three together write the range and wait for it.
#define SYNC_RANGE_WAIT_BEFORE 0x1
#define SYNC_RANGE_WRITE 0x2
#define SYNC_RANGE_WAIT_AFTER 0x4

// Nanosecond values of utimensat that take no time from the record: the current time, and
// the time left unchanged.
#define UTIME_NOW_VALUE 0x3fffffff
#define UTIME_OMIT_VALUE 0x3ffffffe
