// Raw MMC commands from user space: the record of one command and the multi-command header
// taken by the MMC block disks' ioctls.
#pragma once

#include <uapi/vorel/ioctl.h>
#include <uapi/vorel/types.h>

struct mmc_ioc_cmd {
    int write_flag;   // non-zero: data goes to the card; bit 31 also asks for a reliable write
    int is_acmd;      // non-zero: CMD55 is sent first
    __u32 opcode;
    __u32 arg;
    __u32 response[4]; // returned
    unsigned int flags;
    unsigned int blksz;
    unsigned int blocks;
    unsigned int postsleep_min_us;
    unsigned int postsleep_max_us;
    unsigned int data_timeout_ns;
    unsigned int cmd_timeout_ms;
    __u32 __pad;
    __u64 data_ptr;
};
static_assert(sizeof(struct mmc_ioc_cmd) == 72, "the record is 72 bytes");

struct mmc_ioc_multi_cmd {
    __u64 num_of_cmds;
    struct mmc_ioc_cmd cmds[];
};

#define MMC_BLOCK_MAJOR_IOC 0xB3
#define MMC_IOC_CMD _IOWR(MMC_BLOCK_MAJOR_IOC, 0, struct mmc_ioc_cmd)
#define MMC_IOC_MULTI_CMD _IOWR(MMC_BLOCK_MAJOR_IOC, 1, struct mmc_ioc_multi_cmd)
// At most this many bytes move in one command, and this many commands in one call.
#define MMC_IOC_MAX_BYTES (512L * 1024)
#define MMC_IOC_MAX_CMDS 255
