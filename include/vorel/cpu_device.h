// CPU devices (drivers/base/cpu.cpp): the "cpu" subsystem (/sys/devices/system/cpu) with its
// mask files and one device per processor; their topology files and the container subsystem
// (drivers/base/topology.cpp); and the system-core operations run at the very end of reboot,
// halt and power-off (drivers/base/syscore.cpp).
#pragma once

#include <vorel/cpumask.h>
#include <vorel/device.h>

namespace vorel {

struct cpu {
    int node_id;
    int hotpluggable;
    device dev;
};

extern const bus_type cpu_subsys;
extern cpumask __cpu_enabled_mask;

void cpu_dev_init();
int register_cpu(cpu *cpu, int num);
device *get_cpu_device(unsigned cpu);
bool cpu_is_hotpluggable(unsigned cpu);
__printf(4, 5) device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups,
                                         const char *fmt, ...);

int topology_add_dev(unsigned int cpu);
int topology_remove_dev(unsigned int cpu);
int topology_sysfs_init();
int register_cpu_capacity_sysctl();
void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity);

// A container device: a device that groups others and goes offline as a whole.
struct container_dev {
    device dev;
    int (*offline)(container_dev *cdev);
};
extern const bus_type container_subsys;
void container_dev_init();

struct syscore_ops {
    int (*suspend)(void *data);
    void (*resume)(void *data);
    void (*shutdown)(void *data);
};
struct syscore {
    list_head node;
    const syscore_ops *ops;
    void *data;
};
void register_syscore(syscore *syscore);
void unregister_syscore(syscore *syscore);
void syscore_shutdown();

} // namespace vorel
