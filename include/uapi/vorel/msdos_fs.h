// FAT directories for programs: the 32-byte entry layouts as they lie on disk (little-endian)
// and the two listing ioctls of a directory with their records.
#pragma once

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/types.h>

// A short 8.3 entry.
struct msdos_dir_entry {
    __u8 name[11];    // base (8) and extension (3), space-padded
    __u8 attr;
    __u8 lcase;       // 0x08: base shown lower case, 0x10: extension
    __u8 ctime_cs;    // creation time, hundredths 0..199
    __u16 ctime;
    __u16 cdate;
    __u16 adate;
    __u16 starthi;    // high half of the first cluster (FAT32)
    __u16 time;
    __u16 date;
    __u16 start;
    __u32 size;
};
static_assert(sizeof(struct msdos_dir_entry) == 32 && __builtin_offsetof(struct msdos_dir_entry, starthi) == 20 &&
              __builtin_offsetof(struct msdos_dir_entry, start) == 26);

// A long-name slot: 13 UTF-16LE units of the name, the last part of the name first on disk.
struct msdos_dir_slot {
    __u8 id;              // slot number 1..20, 0x40 on the slot holding the name's end
    __u8 name0_4[10];
    __u8 attr;            // 0x0f
    __u8 reserved;
    __u8 alias_checksum;  // of the short entry's 11 name bytes
    __u8 name5_10[12];
    __u16 start;          // 0
    __u8 name11_12[4];
} __attribute__((packed));
static_assert(sizeof(struct msdos_dir_slot) == 32 && __builtin_offsetof(struct msdos_dir_slot, alias_checksum) == 13 &&
              __builtin_offsetof(struct msdos_dir_slot, name5_10) == 14 &&
              __builtin_offsetof(struct msdos_dir_slot, name11_12) == 28);

// One record of the listing ioctls; two follow each other at the caller's address: the short
// name first, the long name (with its inode number and position) second.
struct __fat_dirent {
    __s32 d_ino;
    __s32 d_off;
    __u16 d_reclen;       // name length, 0: none
    char d_name[256];     // NUL-terminated
};
static_assert(sizeof(struct __fat_dirent) == 268);

#define VFAT_IOCTL_READDIR_BOTH _IOR('r', 1, struct __fat_dirent[2])
#define VFAT_IOCTL_READDIR_SHORT _IOR('r', 2, struct __fat_dirent[2])
static_assert(VFAT_IOCTL_READDIR_BOTH == 0x42187201u && VFAT_IOCTL_READDIR_SHORT == 0x42187202u);

// The attribute byte of a file's entry (read, and written as a mode change), the volume's
// serial number, and trimming the free clusters of a 24-byte {start, length, minimum length}.
#define FAT_IOCTL_GET_ATTRIBUTES _IOR('r', 0x10, __u32)
#define FAT_IOCTL_SET_ATTRIBUTES _IOW('r', 0x11, __u32)
#define FAT_IOCTL_GET_VOLUME_ID _IOR('r', 0x13, __u32)
#define FAT_IOCTL_FITRIM _IOWR('X', 121, __u64[3])
static_assert(FAT_IOCTL_GET_ATTRIBUTES == 0x40047210u && FAT_IOCTL_SET_ATTRIBUTES == 0x80047211u &&
              FAT_IOCTL_GET_VOLUME_ID == 0x40047213u && FAT_IOCTL_FITRIM == 0xC0185879u);
