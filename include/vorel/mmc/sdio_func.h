// SDIO functions on the bus "sdio": the function record, function drivers and their id
// tables, and the register-access and interrupt interface function drivers use.
#pragma once

#include <vorel/device.h>
#include <vorel/mmc/card.h>

namespace vorel {

struct module;
struct sdio_func;
using sdio_irq_handler_t = void (*)(sdio_func *func);

// A tuple of a CIS that no parser consumed, kept for function drivers.
struct sdio_func_tuple {
    sdio_func_tuple *next;
    u8 code;
    u8 size;
    u8 data[];
};

struct sdio_func {
    mmc_card *card;
    device dev;
    sdio_irq_handler_t irq_handler;
    unsigned num;
    u8 class_;
    u16 vendor;
    u16 device_;
    unsigned max_blksize;
    unsigned cur_blksize;
    unsigned enable_timeout; // ms
    unsigned state;          // SDIO_STATE_PRESENT
    u8 *tmpbuf;              // 4 bytes for word transfers
    u8 major_rev, minor_rev;
    unsigned num_info;
    const char **info;
    sdio_func_tuple *tuples;
};
constexpr unsigned SDIO_STATE_PRESENT = 0x1;
inline bool sdio_func_present(const sdio_func *f) { return f->state & SDIO_STATE_PRESENT; }
inline sdio_func *dev_to_sdio_func(device *d) { return container_of(d, sdio_func, dev); }
inline const sdio_func *dev_to_sdio_func(const device *d) { return dev_to_sdio_func(const_cast<device *>(d)); }
inline const char *sdio_func_id(const sdio_func *f) { return dev_name(&f->dev); }
inline void *sdio_get_drvdata(const sdio_func *f) { return f->dev.driver_data; }
inline void sdio_set_drvdata(sdio_func *f, void *data) { f->dev.driver_data = data; }

// A driver's table entry: class 0xFF, vendor or device 0xFFFF match anything; the table ends
// with an entry whose class, vendor and device are 0.
constexpr u8 SDIO_ANY_CLASS = 0xff;
struct sdio_device_id {
    u8 class_;
    u16 vendor;
    u16 device;
    unsigned long driver_data;
};

struct sdio_driver {
    const char *name;
    const sdio_device_id *id_table;
    int (*probe)(sdio_func *func, const sdio_device_id *id);
    void (*remove)(sdio_func *func);
    void (*shutdown)(sdio_func *func);
    device_driver drv;
};

int __sdio_register_driver(sdio_driver *drv, module *owner);
void sdio_unregister_driver(sdio_driver *drv);
inline int sdio_register_driver(sdio_driver *drv) { return __sdio_register_driver(drv, nullptr); }
extern const bus_type sdio_bus_type;

// Register access: every call needs the host claimed with sdio_claim_host.
void sdio_claim_host(sdio_func *func);
void sdio_release_host(sdio_func *func);
int sdio_enable_func(sdio_func *func);
int sdio_disable_func(sdio_func *func);
int sdio_set_block_size(sdio_func *func, unsigned blksz);
unsigned sdio_align_size(sdio_func *func, unsigned sz);
u8 sdio_readb(sdio_func *func, unsigned addr, int *err_ret);
void sdio_writeb(sdio_func *func, u8 b, unsigned addr, int *err_ret);
u8 sdio_writeb_readb(sdio_func *func, u8 write_byte, unsigned addr, int *err_ret);
u16 sdio_readw(sdio_func *func, unsigned addr, int *err_ret);
void sdio_writew(sdio_func *func, u16 b, unsigned addr, int *err_ret);
u32 sdio_readl(sdio_func *func, unsigned addr, int *err_ret);
void sdio_writel(sdio_func *func, u32 b, unsigned addr, int *err_ret);
int sdio_memcpy_fromio(sdio_func *func, void *dst, unsigned addr, int count);
int sdio_memcpy_toio(sdio_func *func, unsigned addr, const void *src, int count);
int sdio_readsb(sdio_func *func, void *dst, unsigned addr, int count);
int sdio_writesb(sdio_func *func, unsigned addr, const void *src, int count);
u8 sdio_f0_readb(sdio_func *func, unsigned addr, int *err_ret);
void sdio_f0_writeb(sdio_func *func, u8 b, unsigned addr, int *err_ret);
u32 sdio_get_host_pm_caps(sdio_func *func);
int sdio_set_host_pm_flags(sdio_func *func, u32 flags);
void sdio_retune_crc_disable(sdio_func *func);
void sdio_retune_crc_enable(sdio_func *func);
void sdio_retune_hold_now(sdio_func *func);
void sdio_retune_release(sdio_func *func);

// Interrupts.
int sdio_claim_irq(sdio_func *func, sdio_irq_handler_t handler);
int sdio_release_irq(sdio_func *func);
void sdio_signal_irq(mmc_host *host);

} // namespace vorel
