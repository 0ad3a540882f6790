// The firmware loader's private records: the request flags, the loading record shared by
// concurrent requests for one name, and the loader cache that lists the shared records.
#pragma once

#include <vorel/completion.h>
#include <vorel/firmware.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

constexpr u32 FW_OPT_UEVENT = 0x01;
constexpr u32 FW_OPT_NOWAIT = 0x02;
constexpr u32 FW_OPT_USERHELPER = 0x04;
constexpr u32 FW_OPT_NO_WARN = 0x08;
constexpr u32 FW_OPT_NOCACHE = 0x10;
constexpr u32 FW_OPT_NOFALLBACK_SYSFS = 0x20;
constexpr u32 FW_OPT_FALLBACK_PLATFORM = 0x40;
constexpr u32 FW_OPT_PARTIAL = 0x80;

enum fw_status : int {
    FW_STATUS_UNKNOWN = 0, // loading not finished
    FW_STATUS_LOADING = 1,
    FW_STATUS_DONE = 2,
    FW_STATUS_ABORTED = 3,
};

struct fw_state {
    struct completion completion;
    fw_status status;
};

struct firmware_cache {
    spinlock_t lock;
    list_head head; // shared loading records, most recent first
};

struct fw_priv {
    unsigned int ref; // under the cache lock: one per firmware pointing here, one per waiter
    list_head list;   // on the cache list; self-linked when not shared
    firmware_cache *fwc;
    fw_state fw_st;
    void *data;
    size_t size;
    size_t allocated_size; // the caller's buffer size; 0 when the reader allocated data
    bool caller_buf;       // data is the caller's buffer (never freed here, even of size 0)
    size_t offset;
    u32 opt_flags;
    const char *fw_name;
};

// The one loader cache (its list of shared records) and the fs-level start-up call.
extern firmware_cache fw_cache;
int firmware_class_init();

// The request every synchronous and asynchronous form makes.
int _request_firmware(const firmware **firmware_p, const char *name, device *dev, void *buf, size_t size,
                      size_t offset, u32 opt_flags);

} // namespace vorel
