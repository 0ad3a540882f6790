// The SPI bus: controllers (one per bus), the devices behind their chip selects, the drivers
// bound to them by name, and synchronous messages of transfers.  A message runs in the caller's
// context with the controller's I/O lock held from the first chip-select assertion to the last
// deassertion, so a message is never interleaved with another on the same bus.  The I/O lock
// is a spinning lock taken with interrupts off: the consoles on SPI devices write from
// contexts that may not sleep.  There is no message queue and no DMA mapping here; every
// transfer goes to the controller's transfer_one at once.
#pragma once

#include <vorel/device.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct module;
struct spi_device;
struct spi_transfer;

constexpr unsigned SPI_NAME_SIZE = 32;
constexpr unsigned SPI_CS_CNT_MAX = 4;
constexpr u8 SPI_INVALID_CS = 255;

// Mode bits of a device and of a controller's supported set.
constexpr u32 SPI_CPHA = 0x1;
constexpr u32 SPI_CPOL = 0x2;
constexpr u32 SPI_CS_HIGH = 0x4;
constexpr u32 SPI_LSB_FIRST = 0x8;
constexpr u32 SPI_3WIRE = 0x10;
constexpr u32 SPI_NO_CS = 0x40;

struct spi_controller {
    device dev;
    s16 bus_num;          // negative: assigned at registration
    u16 num_chipselect;
    u32 mode_bits;
    u32 bits_per_word_mask; // bit n-1: n-bit words; 0: any up to 32
    u32 min_speed_hz;
    u32 max_speed_hz;
    u16 flags;
    bool devm_allocated;
    bool registered;
    // Asserts (enable false: the line goes low for an active-low select) or releases the chip
    // select of a device, with the I/O lock held.
    void (*set_cs)(spi_device *spi, bool enable);
    // Moves one transfer with the I/O lock held: 0 when done, a negative error otherwise.
    int (*transfer_one)(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer);
    void (*cleanup)(spi_device *spi);
    raw_spinlock_t io_lock;
    mutex add_lock;       // serialises device additions
    list_head list;       // on the list of registered controllers
    void *driver_data;
};

inline spi_controller *to_spi_controller(const device *dev)
{
    return container_of(const_cast<device *>(dev), spi_controller, dev);
}
inline void *spi_controller_get_devdata(spi_controller *ctlr) { return dev_get_drvdata(&ctlr->dev); }
inline void spi_controller_set_devdata(spi_controller *ctlr, void *data) { dev_set_drvdata(&ctlr->dev, data); }

struct spi_device {
    device dev;
    spi_controller *controller;
    u32 max_speed_hz;
    u8 bits_per_word;
    u32 mode;
    int irq;
    void *controller_state;
    void *controller_data;
    char modalias[SPI_NAME_SIZE];
    u8 chip_select[SPI_CS_CNT_MAX];
    u8 num_chipselect;
    u8 cs_index_mask;
};

inline spi_device *to_spi_device(const device *dev) { return container_of(const_cast<device *>(dev), spi_device, dev); }
inline void *spi_get_drvdata(const spi_device *spi) { return dev_get_drvdata(&spi->dev); }
inline void spi_set_drvdata(spi_device *spi, void *data) { dev_set_drvdata(&spi->dev, data); }
inline u8 spi_get_chipselect(const spi_device *spi, unsigned idx) { return spi->chip_select[idx]; }
inline spi_device *spi_dev_get(spi_device *spi) { return spi && get_device(&spi->dev) ? spi : nullptr; }
inline void spi_dev_put(spi_device *spi)
{
    if (spi)
        put_device(&spi->dev);
}

// Board information: what a controller driver knows of a device it found.
struct spi_board_entry {
    char modalias[SPI_NAME_SIZE];
    const void *platform_data;
    void *controller_data;
    int irq;
    u32 max_speed_hz;
    u16 bus_num;
    u16 chip_select;
    u32 mode;
};

struct spi_transfer {
    const void *tx_buf;
    void *rx_buf;
    unsigned len;
    u8 bits_per_word;
    u32 speed_hz;
    u32 effective_speed_hz;
    list_head transfer_list;
};

struct spi_message {
    list_head transfers;
    spi_device *spi;
    int status;
    unsigned frame_length;
    unsigned actual_length;
};

inline void spi_message_init(spi_message *m)
{
    INIT_LIST_HEAD(&m->transfers);
    m->spi = nullptr;
    m->status = 0;
    m->frame_length = 0;
    m->actual_length = 0;
}
// A transfer of len bytes from tx and into rx (either may be null) at the device's word size
// and speed.
inline void spi_transfer_init(spi_transfer *t, const void *tx, void *rx, unsigned len)
{
    t->tx_buf = tx;
    t->rx_buf = rx;
    t->len = len;
    t->bits_per_word = 0;
    t->speed_hz = 0;
    t->effective_speed_hz = 0;
}
inline void spi_message_add_tail(spi_transfer *t, spi_message *m) { list_add_tail(&t->transfer_list, &m->transfers); }

struct spi_device_id {
    char name[SPI_NAME_SIZE];
    unsigned long driver_data;
};

struct spi_device_driver {
    const spi_device_id *id_table;
    int (*probe)(spi_device *spi);
    void (*remove)(spi_device *spi);
    void (*shutdown)(spi_device *spi);
    device_driver driver;
};

inline spi_device_driver *to_spi_driver(const device_driver *drv)
{
    return container_of(const_cast<device_driver *>(drv), spi_device_driver, driver);
}

extern const bus_type spi_bus_type;

int spi_init();

// Controllers.
spi_controller *__spi_alloc_controller(device *parent, unsigned size, bool target);
spi_controller *__devm_spi_alloc_controller(device *parent, unsigned size, bool target);
int spi_register_controller(spi_controller *ctlr);
int devm_spi_register_controller(device *parent, spi_controller *ctlr);
void spi_unregister_controller(spi_controller *ctlr);

// Devices.
spi_device *spi_alloc_device(spi_controller *ctlr);
int spi_add_device(spi_device *spi);
spi_device *spi_new_device(spi_controller *ctlr, const spi_board_entry *chip);
void spi_unregister_device(spi_device *spi);
int spi_setup(spi_device *spi);

// Drivers.
int __spi_register_driver(module *owner, spi_device_driver *sdrv);
inline int spi_register_driver(spi_device_driver *sdrv) { return __spi_register_driver(nullptr, sdrv); }
void spi_unregister_driver(spi_device_driver *sdrv);
const spi_device_id *spi_get_device_id(const spi_device *spi);

// Messages.
int spi_sync(spi_device *spi, spi_message *msg);
int spi_sync_transfer(spi_device *spi, spi_transfer *xfers, unsigned num_xfers);
// Writes n_tx bytes, then reads n_rx bytes, in one message.
int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx);

} // namespace vorel
