// The ioctls of block-device files (block/ioctl.cpp): their numbers and the argument records
// user programs pass, big-endian with natural alignment.
#pragma once

#include <vorel/types.h>

namespace vorel {

// The geometry a driver reports (HDIO_GETGEO).
struct hd_geometry {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    u32 start; // first sector of the device
};
static_assert(sizeof(hd_geometry) == 8);

constexpr unsigned HDIO_GETGEO = 0x0301;
constexpr unsigned BLKROSET = 0x2000125d;
constexpr unsigned BLKROGET = 0x2000125e;
constexpr unsigned BLKRRPART = 0x2000125f;
constexpr unsigned BLKGETSIZE = 0x20001260;
constexpr unsigned BLKFLSBUF = 0x20001261;
constexpr unsigned BLKRASET = 0x20001262;
constexpr unsigned BLKRAGET = 0x20001263;
constexpr unsigned BLKFRASET = 0x20001264;
constexpr unsigned BLKFRAGET = 0x20001265;
constexpr unsigned BLKSECTGET = 0x20001267;
constexpr unsigned BLKSSZGET = 0x20001268;
constexpr unsigned BLKPG = 0x20001269;
constexpr unsigned BLKBSZGET = 0x40041270;
constexpr unsigned BLKBSZSET = 0x80041271;
constexpr unsigned BLKGETSIZE64 = 0x40041272;
constexpr unsigned BLKDISCARD = 0x20001277;
constexpr unsigned BLKIOMIN = 0x20001278;
constexpr unsigned BLKIOOPT = 0x20001279;
constexpr unsigned BLKALIGNOFF = 0x2000127a;
constexpr unsigned BLKPBSZGET = 0x2000127b;
constexpr unsigned BLKDISCARDZEROES = 0x2000127c;
constexpr unsigned BLKSECDISCARD = 0x2000127d;
constexpr unsigned BLKROTATIONAL = 0x2000127e;
constexpr unsigned BLKZEROOUT = 0x2000127f;
constexpr unsigned BLKGETDISKSEQ = 0x40081280;
constexpr unsigned BLKGETZONESZ = 0x40041284;
constexpr unsigned BLKGETNRZONES = 0x40041285;

// Requests of services this system does not have: block trace, zoned devices, inline-encryption keys.
constexpr unsigned BLKTRACESETUP = 0xc0481273;
constexpr unsigned BLKTRACESTART = 0x20001274;
constexpr unsigned BLKTRACESTOP = 0x20001275;
constexpr unsigned BLKTRACETEARDOWN = 0x20001276;
constexpr unsigned BLKTRACESETUP2 = 0xc0c0128e;
constexpr unsigned BLKREPORTZONE = 0xc0101282;
constexpr unsigned BLKRESETZONE = 0x80101283;
constexpr unsigned BLKOPENZONE = 0x80101286;
constexpr unsigned BLKCLOSEZONE = 0x80101287;
constexpr unsigned BLKFINISHZONE = 0x80101288;
constexpr unsigned BLKREPORTZONEV2 = 0xc010128e;
constexpr unsigned BLKCRYPTOIMPORTKEY = 0xc0401289;
constexpr unsigned BLKCRYPTOGENERATEKEY = 0xc030128a;
constexpr unsigned BLKCRYPTOPREPAREKEY = 0xc040128b;

constexpr unsigned IOC_PR_REGISTER = 0x801870c8;
constexpr unsigned IOC_PR_RESERVE = 0x801070c9;
constexpr unsigned IOC_PR_RELEASE = 0x801070ca;
constexpr unsigned IOC_PR_PREEMPT = 0x801870cb;
constexpr unsigned IOC_PR_PREEMPT_ABORT = 0x801870cc;
constexpr unsigned IOC_PR_CLEAR = 0x801070cd;
constexpr unsigned IOC_PR_READ_KEYS = 0xc01070ce;
constexpr unsigned IOC_PR_READ_RESERVATION = 0x401070cf;

// BLKPG: the request and the partition it names (start and length in bytes).
struct blkpg_ioctl_arg {
    int op;
    int flags;   // ignored
    int datalen; // ignored
    u32 data;    // user address of a blkpg_partition
};
static_assert(sizeof(blkpg_ioctl_arg) == 16);

struct blkpg_partition {
    s64 start;
    s64 length;
    int pno;
    char devname[64]; // ignored
    char volname[64]; // ignored
    u32 pad;
};
static_assert(sizeof(blkpg_partition) == 152);

constexpr int BLKPG_ADD_PARTITION = 1;
constexpr int BLKPG_DEL_PARTITION = 2;
constexpr int BLKPG_RESIZE_PARTITION = 3;

// The reservation requests' records.
struct pr_registration {
    u64 old_key;
    u64 new_key;
    u32 flags;
    u32 pad;
};
static_assert(sizeof(pr_registration) == 24);

struct pr_reservation {
    u64 key;
    u32 type;
    u32 flags;
};
static_assert(sizeof(pr_reservation) == 16);

struct pr_preempt {
    u64 old_key;
    u64 new_key;
    u32 type;
    u32 flags;
};
static_assert(sizeof(pr_preempt) == 24);

struct pr_clear {
    u64 key;
    u32 flags;
    u32 pad;
};
static_assert(sizeof(pr_clear) == 16);

struct pr_read_keys {
    u32 generation;
    u32 num_keys;
    u64 keys_ptr; // user address of the key array
};
static_assert(sizeof(pr_read_keys) == 16);

struct pr_read_reservation {
    u64 key;
    u32 generation;
    u32 type;
};
static_assert(sizeof(pr_read_reservation) == 16);

constexpr u32 PR_FL_IGNORE_KEY = 1;
// The most keys IOC_PR_READ_KEYS asks the driver for.
constexpr u32 PR_KEYS_MAX = 65536;

} // namespace vorel
