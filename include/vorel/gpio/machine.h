// GPIO lookup tables: lines assigned to consumers by platform code rather than by a firmware
// description, found by the consumer's device name, a function name and an index, and the
// lookup flags that every description's lines carry into the core.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

// Lookup flags.
constexpr unsigned long GPIO_ACTIVE_HIGH = 0;
constexpr unsigned long GPIO_ACTIVE_LOW = 1;
constexpr unsigned long GPIO_OPEN_DRAIN = 2;
constexpr unsigned long GPIO_OPEN_SOURCE = 4;
constexpr unsigned long GPIO_PERSISTENT = 0;
constexpr unsigned long GPIO_TRANSITORY = 8;
constexpr unsigned long GPIO_PULL_UP = 16;
constexpr unsigned long GPIO_PULL_DOWN = 32;
constexpr unsigned long GPIO_PULL_DISABLE = 64;
constexpr unsigned long GPIO_LOOKUP_FLAGS_DEFAULT = GPIO_ACTIVE_HIGH | GPIO_PERSISTENT;

// The hardware number that makes the key a line name rather than a chip label.
constexpr u16 GPIO_LOOKUP_BY_NAME = 0xffff;

struct gpiod_lookup {
    const char *key;      // chip label, or a line name with chip_hwnum 0xffff
    u16 chip_hwnum;
    const char *con_id;   // null matches any function
    unsigned int idx;
    unsigned long flags;
};

struct gpiod_lookup_table {
    list_head list;
    const char *dev_id;   // null: lookups made without a device
    gpiod_lookup table[]; // ended by an entry whose key is null
};

void gpiod_add_lookup_table(gpiod_lookup_table *table);
void gpiod_add_lookup_tables(gpiod_lookup_table **tables, size_t n);
void gpiod_remove_lookup_table(gpiod_lookup_table *table);

} // namespace vorel
