// The records of capget and capset: an 8-byte header (version, pid) and one or two 12-byte
// data records (the first with capabilities 0 to 31 of each set, the second 32 to 63), in the
// processor's byte order.
#pragma once

#include <uapi/vorel/types.h>

#define CAP_VERSION_1 0x19980330u // one record: capabilities 0 to 31 only
#define CAP_VERSION_1_U32S 1
#define CAP_VERSION_2 0x20071026u // two records (deprecated)
#define CAP_VERSION_2_U32S 2
#define CAP_VERSION_3 0x20080522u // two records (current)
#define CAP_VERSION_3_U32S 2

struct cap_user_header {
    __u32 version;
    __s32 pid;
};

struct cap_user_data {
    __u32 effective;
    __u32 permitted;
    __u32 inheritable;
};

#ifdef __cplusplus
static_assert(sizeof(cap_user_header) == 8 && __builtin_offsetof(cap_user_header, pid) == 4);
static_assert(sizeof(cap_user_data) == 12 && __builtin_offsetof(cap_user_data, permitted) == 4 &&
              __builtin_offsetof(cap_user_data, inheritable) == 8);
#endif
