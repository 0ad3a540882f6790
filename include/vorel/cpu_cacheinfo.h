// The generic cache information (drivers/base/cacheinfo.cpp): each processor's caches as
// leaves read from the device tree with the CPUs sharing each one, shown as
// /sys/devices/system/cpu/cpu<N>/cache/index<i>.  The processor layer says how many levels and
// leaves there are and fills what the tree does not.
#pragma once

#include <vorel/cpumask.h>
#include <vorel/types.h>

namespace vorel {

struct device_node;

enum cache_type : unsigned {
    CACHE_TYPE_NOCACHE = 0,
    CACHE_TYPE_INST = 1,
    CACHE_TYPE_DATA = 2,
    CACHE_TYPE_SEPARATE = 3,
    CACHE_TYPE_UNIFIED = 4,
};

constexpr unsigned CACHE_WRITE_THROUGH = 0x01;
constexpr unsigned CACHE_WRITE_BACK = 0x02;
constexpr unsigned CACHE_READ_ALLOCATE = 0x04;
constexpr unsigned CACHE_WRITE_ALLOCATE = 0x08;
constexpr unsigned CACHE_ID = 0x10;

struct cacheinfo {
    unsigned id;
    cache_type type;
    unsigned level;
    unsigned coherency_line_size;
    unsigned number_of_sets;
    unsigned ways_of_associativity;
    unsigned physical_line_partition;
    unsigned size;
    cpumask shared_cpu_map;
    unsigned attributes;
    void *fw_token;
    bool disable_sysfs;
    void *priv;
};

struct cpu_cacheinfo {
    cacheinfo *info_list;
    unsigned per_cpu_data_slice_size;
    unsigned num_levels;
    unsigned num_leaves;
    bool cpu_map_populated;
    bool early_ci_levels;
};

cpu_cacheinfo *get_cpu_cacheinfo(unsigned cpu);

// The processor layer's hooks: the level and leaf counts into get_cpu_cacheinfo(cpu), the early
// counts, and the leaves' levels and types.  0 or an error (-ENOENT: nothing known).
int init_cache_level(unsigned cpu);
int early_cache_level(unsigned cpu);
int populate_cache_leaves(unsigned cpu);

// Levels from the device tree: 0, -ENOENT (the CPU node describes no cache) or -EINVAL (a
// next-level node that is no "cache" or whose "cache-level" does not grow).
int init_of_cache_level(unsigned cpu);
int fetch_cache_info(unsigned cpu);
int detect_cache_attributes(unsigned cpu);
bool last_level_cache_is_valid(unsigned cpu);
bool last_level_cache_is_shared(unsigned cpu_x, unsigned cpu_y);
int cacheinfo_sysfs_init();

} // namespace vorel
