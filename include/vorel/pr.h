// Persistent reservations of a disk: the driver's operations (block_device_operations::pr_ops)
// and the records its two read operations fill.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct block_device;

// What pr_read_keys fills: the generation, the number of registered keys the device holds,
// then as many keys as num_keys says there is room for.
struct pr_keys {
    u32 generation;
    u32 num_keys;
    u64 keys[];
};

// What pr_read_reservation fills.
struct pr_held_reservation {
    u64 key;
    u32 generation;
    u32 type;
};

struct pr_ops {
    int (*pr_register)(block_device *bdev, u64 old_key, u64 new_key, u32 flags);
    int (*pr_reserve)(block_device *bdev, u64 key, u32 type, u32 flags);
    int (*pr_release)(block_device *bdev, u64 key, u32 type);
    int (*pr_preempt)(block_device *bdev, u64 old_key, u64 new_key, u32 type, bool abort);
    int (*pr_clear)(block_device *bdev, u64 key);
    int (*pr_read_keys)(block_device *bdev, pr_keys *keys_info);
    int (*pr_read_reservation)(block_device *bdev, pr_held_reservation *rsv);
};

} // namespace vorel
