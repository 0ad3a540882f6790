// NVMEM consumers: a driver gets a provider's cell by name (through its device-tree node's
// "nvmem-cells" or a board lookup table) and reads or writes it, bit fields packed; or gets a
// whole provider and reads byte ranges of it.
#pragma once

#include <vorel/nvmem-provider.h>
#include <vorel/types.h>

namespace vorel {

struct nvmem_cell;

nvmem_cell *nvmem_cell_get(device *dev, const char *id);
nvmem_cell *of_nvmem_cell_get(device_node *np, const char *id);
nvmem_cell *devm_nvmem_cell_get(device *dev, const char *id);
void nvmem_cell_put(nvmem_cell *cell);
void devm_nvmem_cell_put(device *dev, nvmem_cell *cell);
void *nvmem_cell_read(nvmem_cell *cell, size_t *len);
int nvmem_cell_write(nvmem_cell *cell, void *buf, size_t len);
int nvmem_cell_read_u8(device *dev, const char *cell_id, u8 *val);
int nvmem_cell_read_u16(device *dev, const char *cell_id, u16 *val);
int nvmem_cell_read_u32(device *dev, const char *cell_id, u32 *val);
int nvmem_cell_read_u64(device *dev, const char *cell_id, u64 *val);
int nvmem_cell_read_variable_le_u32(device *dev, const char *cell_id, u32 *val);
int nvmem_cell_read_variable_le_u64(device *dev, const char *cell_id, u64 *val);

nvmem_device *nvmem_device_get(device *dev, const char *name);
nvmem_device *of_nvmem_device_get(device_node *np, const char *id);
nvmem_device *devm_nvmem_device_get(device *dev, const char *name);
nvmem_device *nvmem_device_find(void *data, int (*match)(device *dev, const void *data));
void nvmem_device_put(nvmem_device *nvmem);
void devm_nvmem_device_put(device *dev, nvmem_device *nvmem);
int nvmem_device_read(nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf);
int nvmem_device_write(nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf);
ssize_t nvmem_device_cell_read(nvmem_device *nvmem, const nvmem_cell_info *info, void *buf);
int nvmem_device_cell_write(nvmem_device *nvmem, const nvmem_cell_info *info, void *buf);

} // namespace vorel
