// The processor's device-model pieces (arch/powerpc/kernel/sysfs.cpp): CPU 0's device, the
// attributes added to every CPU device, the performance counters' one-time enabling, and the
// cache directories under each CPU device.
#pragma once

#include <vorel/cpu_device.h>

namespace vorel {

struct attribute_group;

extern cpu cpu_devices[NR_CPUS];

// Add or remove an attribute (group) on every CPU device; the add forms return 0.
int cpu_add_dev_attr(device_attribute *attr);
int cpu_add_dev_attr_group(attribute_group *group);
void cpu_remove_dev_attr(device_attribute *attr);
void cpu_remove_dev_attr_group(attribute_group *group);
// The machine's enable_pmcs hook, on the first call only.
void ppc_enable_pmcs();
// Registers CPU 0 with "physical_id" and its online callback (which adds the cache directories).
int topology_init();
void cacheinfo_cpu_online(unsigned cpu);

} // namespace vorel
