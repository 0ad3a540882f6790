// NVMEM providers: a driver registers a non-volatile memory (EEPROM, fuses, battery-backed RAM)
// as a size and byte-offset read/write functions; the framework makes it a device on the "nvmem"
// bus with a raw binary file, and keeps the named ranges (cells) of it that consumers read.
#pragma once

#include <vorel/device.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct device_node;
struct module;
struct notifier_block;
struct nvmem_device;
struct nvmem_layout;

typedef int (*nvmem_reg_read_t)(void *priv, unsigned int offset, void *val, size_t bytes);
typedef int (*nvmem_reg_write_t)(void *priv, unsigned int offset, void *val, size_t bytes);
typedef int (*nvmem_cell_post_process_t)(void *priv, const char *id, int index, unsigned int offset, void *buf,
                                         size_t bytes);

enum nvmem_type {
    NVMEM_TYPE_UNKNOWN = 0,
    NVMEM_TYPE_EEPROM,
    NVMEM_TYPE_OTP,
    NVMEM_TYPE_BATTERY_BACKED,
    NVMEM_TYPE_FRAM,
};

// config.id: no number in the name, or an automatic one.
constexpr int NVMEM_DEVID_NONE = -1;
constexpr int NVMEM_DEVID_AUTO = -2;

// A range [start, end) that reads fill with value and writes skip.
struct nvmem_keepout {
    unsigned int start;
    unsigned int end;
    unsigned char value;
};

// A cell description: raw_len bytes are read from the device (0: bytes); a bit field of nbits
// bits from bit bit_offset, when set, is what the cell holds.
struct nvmem_cell_info {
    const char *name;
    unsigned int offset;
    size_t raw_len;
    unsigned int bytes;
    unsigned int bit_offset;
    unsigned int nbits;
    device_node *np;
    nvmem_cell_post_process_t read_post_process;
    void *priv;
};

struct nvmem_config {
    device *dev;
    const char *name;
    int id;
    module *owner;
    const nvmem_cell_info *cells;
    int ncells;
    bool add_legacy_fixed_of_cells;
    void (*fixup_dt_cell_info)(nvmem_device *nvmem, nvmem_cell_info *cell);
    const nvmem_keepout *keepout;
    unsigned int nkeepout;
    nvmem_type type;
    bool read_only;
    bool root_only;
    bool ignore_wp;
    device_node *of_node;
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    int size;
    int word_size;
    int stride;
    void *priv;
    bool compat;
    device *base_dev;
};

// Board tables: the cell cell_name of provider nvmem_name is the consumer dev_id's con_id.
struct nvmem_cell_lookup {
    const char *nvmem_name;
    const char *cell_name;
    const char *dev_id;
    const char *con_id;
    list_head node;
};

// Events of the NVMEM notifier chain; the data is the provider or the cell entry.
enum {
    NVMEM_ADD = 1,
    NVMEM_REMOVE,
    NVMEM_CELL_ADD,
    NVMEM_CELL_REMOVE,
};

// A layout: a device on the "nvmem-layout" bus whose driver adds a provider's cells.
struct nvmem_layout {
    device dev;
    nvmem_device *nvmem;
    int (*add_cells)(nvmem_layout *layout);
};

struct nvmem_layout_driver {
    device_driver driver;
    int (*probe)(nvmem_layout *layout);
    void (*remove)(nvmem_layout *layout);
};

nvmem_device *nvmem_register(const nvmem_config *config);
void nvmem_unregister(nvmem_device *nvmem);
nvmem_device *devm_nvmem_register(device *dev, const nvmem_config *config);
int nvmem_add_one_cell(nvmem_device *nvmem, const nvmem_cell_info *info);
int nvmem_register_notifier(notifier_block *nb);
int nvmem_unregister_notifier(notifier_block *nb);
void nvmem_add_cell_lookups(nvmem_cell_lookup *entries, size_t nentries);
void nvmem_del_cell_lookups(nvmem_cell_lookup *entries, size_t nentries);
const char *nvmem_dev_name(nvmem_device *nvmem);
size_t nvmem_dev_size(nvmem_device *nvmem);

int nvmem_layout_register(nvmem_layout *layout);
void nvmem_layout_unregister(nvmem_layout *layout);
int __nvmem_layout_driver_register(nvmem_layout_driver *drv, module *owner);
#define nvmem_layout_driver_register(drv) ::vorel::__nvmem_layout_driver_register(drv, nullptr)
void nvmem_layout_driver_unregister(nvmem_layout_driver *drv);
int nvmem_populate_layout(nvmem_device *nvmem);
void nvmem_destroy_layout(nvmem_device *nvmem);
device_node *of_nvmem_layout_get_container(nvmem_device *nvmem);

// The "nvmem" bus of the providers and the "nvmem-layout" bus of their layout devices, both
// registered by the subsystem start-up.
extern const bus_type nvmem_bus_type;
extern const bus_type nvmem_layout_bus_type;
int nvmem_init();

} // namespace vorel
