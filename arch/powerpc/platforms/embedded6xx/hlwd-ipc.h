// The link to the MINI firmware on the Starlet: two rings of 32-byte messages in shared memory,
// the processor's and the firmware's index registers and a doorbell in the Hollywood IPC block.
// Posting and receiving are polled (5 ms waits) and take no lock: callers other than the
// character device and the start-up self-test serialise their own calls.
#pragma once

#include <vorel/types.h>

#include <stdarg.h>

namespace vorel {

struct platform_device;
struct platform_driver;
struct file_ops;

// A request or a reply, in the processor's byte order (the rings hold them big-endian).
struct ipc_mini_message {
    u32 code;
    u32 tag;
    u32 args[6];
};
static_assert(sizeof(ipc_mini_message) == 32);

constexpr unsigned IPC_MINI_MAX_ARGS = 6;
constexpr u32 IPC_MINI_CODE_SLOW_PING = 0x00000000;
constexpr u32 IPC_MINI_CODE_FAST_PING = 0x01000000;
constexpr u32 IPC_MINI_CODE_GETVERS = 0x00000002;
// The largest queue the header may declare.
constexpr u32 IPC_MINI_MAX_ENTRIES = 65536;

struct ipc_mini_state {
    void *header;
    u16 out_head;
    u16 in_tail;
    u32 in_entries;
    u32 out_entries;
    volatile u32 *in_queue;
    volatile u32 *out_queue;
    u32 next_tag;
};

struct ipc_link {
    volatile u32 *regs;
    u32 flavor; // 0: MINI
    ipc_mini_state *mini;
};
constexpr u32 IPC_FLAVOR_MINI = 0;

ipc_link *ipc_get_state();
u32 ipc_get_flavor();

int ipc_probe(platform_device *pdev);
void ipc_remove(platform_device *pdev);
int ipc_init_mini(ipc_link *link);

// 0, -EINVAL (no link) or -ETIMEDOUT; at most six arguments.
int ipc_post_mini(u32 code, u32 tag, u32 count, ...);
int ipc_vpost_mini(u32 code, u32 tag, u32 count, va_list args);
// The same with the arguments in an array (count at most six).
int ipc_post_mini_words(u32 code, u32 tag, u32 count, const u32 *args);
// limit: the 5 ms waits allowed (0 or 1: only the fixed ceiling of 10,000).
int ipc_receive_mini(ipc_mini_message *msg, u32 limit);
int ipc_receive_tagged_mini(ipc_mini_message *msg, u32 code, u32 tag, u32 limit, u32 tries);
int ipc_exchange_mini(ipc_mini_message *msg, u32 code, u32 limit, u32 tries, u32 count, ...);

extern platform_driver ipc_driver;
int ipc_init_module();

// The character device "hlwd-ipc-mini" (one opener, capability 17 needed, node mode 0600).
extern const file_ops ipc_mini_fops;
constexpr const char *IPC_MINI_DEV_NAME = "hlwd-ipc-mini";
constexpr u16 IPC_MINI_DEV_MODE = 0600;
int ipc_mini_dev_init();

} // namespace vorel
