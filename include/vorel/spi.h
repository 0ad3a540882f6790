// The SPI bus: controllers (one per bus), the devices behind their chip selects, the drivers
// bound to them by name, and messages of transfers.  A message is validated and optimised once
// (word sizes, speeds, splitting at the controller's largest transfer), then either run at once
// in the caller's context (a synchronous message on an idle queue) or queued for the
// controller's message pump, a kernel worker.  The core drives the chip select with its delays
// around the transfers, hands each transfer to the controller's transfer_one, waits with a
// time-out for a transfer the controller completes later, and counts messages, transfers,
// bytes and errors per controller and per device ("statistics" in sysfs).
//
// The I/O mutex serialises the pump and immediate messages; the hardware part of a message
// runs with the controller's I/O spinlock held and interrupts off, except while the core
// waits for a transfer that the controller finishes later.  A caller that may not sleep (the
// consoles on SPI devices) runs its message's hardware part at once under that lock alone.
// There is no DMA mapping.
#pragma once

#include <vorel/completion.h>
#include <vorel/device.h>
#include <vorel/kthread.h>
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
constexpr u32 SPI_TX_DUAL = 0x100;
constexpr u32 SPI_TX_QUAD = 0x200;
constexpr u32 SPI_RX_DUAL = 0x400;
constexpr u32 SPI_RX_QUAD = 0x800;
constexpr u32 SPI_CS_WORD = 0x1000;
constexpr u32 SPI_TX_OCTAL = 0x2000;
constexpr u32 SPI_RX_OCTAL = 0x4000;
constexpr u32 SPI_NO_RX = 0x40000000;
constexpr u32 SPI_NO_TX = 0x80000000;

// Controller flags.
constexpr u16 SPI_CONTROLLER_HALF_DUPLEX = 0x1;
constexpr u16 SPI_CONTROLLER_NO_RX = 0x2;
constexpr u16 SPI_CONTROLLER_NO_TX = 0x4;
constexpr u16 SPI_CONTROLLER_MUST_RX = 0x8;
constexpr u16 SPI_CONTROLLER_MUST_TX = 0x10;
constexpr u16 SPI_CONTROLLER_GPIO_SS = 0x20;
constexpr u16 SPI_CONTROLLER_SUSPENDED = 0x40;
constexpr u16 SPI_CONTROLLER_MULTI_CS = 0x80;

// Transfer error flags.
constexpr u16 SPI_TRANS_FAIL_NO_START = 0x1;
constexpr u16 SPI_TRANS_FAIL_IO = 0x2;

constexpr unsigned SPI_STATISTICS_HISTO_SIZE = 17;

// What happens on a device and on its controller, summed over every message.
struct spi_statistics {
    u64 messages;
    u64 transfers;
    u64 errors;
    u64 timedout;
    u64 spi_sync;
    u64 spi_sync_immediate;
    u64 spi_async;
    u64 bytes;
    u64 bytes_rx;
    u64 bytes_tx;
    u64 transfer_bytes_histo[SPI_STATISTICS_HISTO_SIZE];
    u64 transfers_split_maxsize;
};

// A delay: value in the unit (microseconds, nanoseconds or clock cycles of the transfer).
constexpr u8 SPI_DELAY_UNIT_USECS = 0;
constexpr u8 SPI_DELAY_UNIT_NSECS = 1;
constexpr u8 SPI_DELAY_UNIT_SCK = 2;
struct spi_delay_spec {
    u16 value;
    u8 unit;
};

struct spi_message;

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
    // Moves one transfer with the I/O lock held: 0 when done, a negative error, or a positive
    // value when the controller completes it later through spi_finalize_current_transfer.
    int (*transfer_one)(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer);
    // Optional: set_cs asserting the device, transfer_one and set_cs releasing it, in one call,
    // for a transfer needing no delay around its chip select.  0 when all three are done; a
    // nonzero value when the controller did nothing and wants the steps one by one.
    int (*transfer_one_selected)(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer);
    void (*cleanup)(spi_device *spi);
    // The largest transfer and message a device may send (unlimited without them).
    size_t (*max_transfer_size)(spi_device *spi);
    size_t (*max_message_size)(spi_device *spi);
    // The message path: the whole message submitted (the core's queued transfer unless the
    // controller brings its own), hardware preparation around busy periods, and per message.
    int (*transfer)(spi_device *spi, spi_message *msg);
    int (*transfer_one_message)(spi_controller *ctlr, spi_message *msg);
    int (*prepare_transfer_hardware)(spi_controller *ctlr);
    int (*unprepare_transfer_hardware)(spi_controller *ctlr);
    int (*prepare_message)(spi_controller *ctlr, spi_message *msg);
    int (*unprepare_message)(spi_controller *ctlr, spi_message *msg);
    int (*optimize_message)(spi_message *msg);
    int (*unoptimize_message)(spi_message *msg);
    int (*set_cs_timing)(spi_device *spi);
    void (*handle_err)(spi_controller *ctlr, spi_message *msg);
    raw_spinlock_t io_lock;
    mutex add_lock;       // serialises device additions
    mutex io_mutex;       // serialises the pump and immediate messages
    mutex bus_lock_mutex; // serialises spi_sync callers; held across spi_bus_lock
    spinlock_t bus_lock_spinlock;
    bool bus_lock_flag;
    // The message queue.
    kthread_worker *kworker;
    kthread_work pump_messages;
    spinlock_t queue_lock;
    list_head queue;
    spi_message *cur_msg;
    bool busy;
    bool running;
    bool queued;
    bool rt;
    bool queue_empty;
    bool must_async;
    bool defer_optimize_message;
    bool fallback;
    bool io_waiting;      // a message waits, without the I/O lock, for a transfer to finish
    bool cur_msg_incomplete;
    bool cur_msg_need_completion;
    completion cur_msg_completion;
    completion xfer_completion;
    void *dummy_rx;
    void *dummy_tx;
    unsigned dummy_rx_len;
    unsigned dummy_tx_len;
    // The chip select last driven.
    u8 last_cs[SPI_CS_CNT_MAX];
    u8 last_cs_index_mask;
    bool last_cs_mode_high;
    spi_statistics stats;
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
    bool rt;
    spi_delay_spec word_delay;
    spi_delay_spec cs_setup;
    spi_delay_spec cs_hold;
    spi_delay_spec cs_inactive;
    spi_statistics stats;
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
    u16 error;
    bool tx_is_dummy;
    bool rx_is_dummy;
    bool cs_change;   // toggle the chip select after this transfer (keep it after the last)
    bool cs_off;      // run with the chip select inactive
    u8 tx_nbits;
    u8 rx_nbits;
    u8 bits_per_word;
    spi_delay_spec delay;
    spi_delay_spec cs_change_delay;
    spi_delay_spec word_delay;
    u32 speed_hz;
    u32 effective_speed_hz;
    list_head transfer_list;
};

// A record that undoes part of an optimisation when the message is un-optimised.
struct spi_res {
    list_head entry;
    void (*release)(spi_message *msg, spi_res *res);
};

struct spi_message {
    list_head transfers;
    spi_device *spi;
    int status;
    unsigned frame_length;
    unsigned actual_length;
    void (*complete)(void *context);
    void *context;
    list_head queue;
    bool prepared;
    bool optimized;
    bool pre_optimized;
    list_head resources;
    void *state;
};

inline void spi_message_init(spi_message *m)
{
    INIT_LIST_HEAD(&m->transfers);
    INIT_LIST_HEAD(&m->queue);
    INIT_LIST_HEAD(&m->resources);
    m->spi = nullptr;
    m->status = 0;
    m->frame_length = 0;
    m->actual_length = 0;
    m->complete = nullptr;
    m->context = nullptr;
    m->prepared = false;
    m->optimized = false;
    m->pre_optimized = false;
    m->state = nullptr;
}
// A transfer of len bytes from tx and into rx (either may be null) at the device's word size
// and speed.
inline void spi_transfer_init(spi_transfer *t, const void *tx, void *rx, unsigned len)
{
    t->tx_buf = tx;
    t->rx_buf = rx;
    t->len = len;
    t->error = 0;
    t->tx_is_dummy = false;
    t->rx_is_dummy = false;
    t->cs_change = false;
    t->cs_off = false;
    t->tx_nbits = 0;
    t->rx_nbits = 0;
    t->bits_per_word = 0;
    t->delay = {};
    t->cs_change_delay = {};
    t->word_delay = {};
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
int spi_sync_locked(spi_device *spi, spi_message *msg);

// A run of synchronous messages from a context with interrupts off (a console's write): one
// message sent again and again, only the contents of its buffers changing in between.
// spi_sync_run_begin makes the checks spi_sync would make for each message once and, when they
// allow, holds the controller's I/O lock until spi_sync_run_end; spi_sync_run_message sends the
// message once and returns its status as spi_sync would (and is spi_sync when the run could not
// take the lock).  The statistics are brought up to date whenever the run releases the lock.
struct spi_sync_run {
    spi_device *spi;
    spi_message *msg;
    unsigned long flags; // the interrupt state saved with the lock
    u32 runs;            // messages run and not yet counted
    bool single;         // the message has one transfer (counted with the message)
    bool locked;
    bool plain;          // that transfer needs no delay and no chip-select change of its own
};
void spi_sync_run_begin(spi_sync_run *run, spi_device *spi, spi_message *msg);
int spi_sync_run_message(spi_sync_run *run);
void spi_sync_run_end(spi_sync_run *run);
int spi_async(spi_device *spi, spi_message *msg);
int spi_bus_lock(spi_controller *ctlr);
int spi_bus_unlock(spi_controller *ctlr);
int spi_optimize_message(spi_device *spi, spi_message *msg);
void spi_unoptimize_message(spi_message *msg);
int devm_spi_optimize_message(device *dev, spi_device *spi, spi_message *msg);
int spi_split_transfers_maxsize(spi_controller *ctlr, spi_message *msg, size_t maxsize);
int spi_split_transfers_maxwords(spi_controller *ctlr, spi_message *msg, size_t maxwords);
// The number of bytes of the words of a transfer's size: 1, 2 or 4.
unsigned spi_bpw_to_bytes(u32 bpw);

// For controller drivers.
spi_message *spi_get_next_queued_message(spi_controller *ctlr);
void spi_finalize_current_message(spi_controller *ctlr);
void spi_finalize_current_transfer(spi_controller *ctlr);
void spi_flush_queue(spi_controller *ctlr);
int spi_delay_to_ns(const spi_delay_spec *delay, const spi_transfer *xfer);
int spi_delay_exec(const spi_delay_spec *delay, const spi_transfer *xfer);
void spi_transfer_cs_change_delay_exec(spi_message *msg, spi_transfer *xfer);
void spi_set_cs(spi_device *spi, bool enable, bool force);
// How long the core waits for a transfer the controller finishes later, in milliseconds.
unsigned long spi_transfer_timeout_ms(const spi_transfer *xfer);
// The histogram bucket of a transfer of len bytes.
unsigned spi_transfer_histo_bucket(unsigned len);
int spi_sync_transfer(spi_device *spi, spi_transfer *xfers, unsigned num_xfers);
// Writes n_tx bytes, then reads n_rx bytes, in one message.
int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx);

} // namespace vorel
