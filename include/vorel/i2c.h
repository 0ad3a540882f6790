// I2C: adapters (one bus each, driven by an algorithm), clients (a device at an address on an
// adapter) and their drivers on the "i2c" bus, messages and the one transfer entry that locks
// the bus, checks the adapter's quirks and retries on arbitration loss; SMBus transactions
// (native or emulated with messages, with packet error checking); bus recovery; and the ways
// clients come into being (device tree, board tables, detection, user space).
#pragma once

#include <vorel/completion.h>
#include <vorel/device.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rtmutex.h>
#include <vorel/types.h>

namespace vorel {

struct gpio_desc;
struct i2c_adapter;
struct i2c_client;
struct irq_domain;
struct module;
struct pinctrl;
struct pinctrl_state;
struct resource;
struct software_node;

constexpr int I2C_NAME_SIZE = 20;
constexpr int I2C_ADAPTER_NAME_SIZE = 48;

// ---- messages ----------------------------------------------------------------------------------

// Message flags.
constexpr u16 I2C_M_RD = 0x0001;
constexpr u16 I2C_M_TEN = 0x0010;
constexpr u16 I2C_M_DMA_SAFE = 0x0200;
constexpr u16 I2C_M_RECV_LEN = 0x0400;
constexpr u16 I2C_M_NO_RD_ACK = 0x0800;
constexpr u16 I2C_M_IGNORE_NAK = 0x1000;
constexpr u16 I2C_M_REV_DIR_ADDR = 0x2000;
constexpr u16 I2C_M_NOSTART = 0x4000;
constexpr u16 I2C_M_STOP = 0x8000;

// One segment of a transfer (also the user-space layout).
struct i2c_message {
    u16 addr;
    u16 flags;
    u16 len;
    u8 *buf;
};
static_assert(sizeof(i2c_message) == 12);

// The longest SMBus block.
constexpr int I2C_SMBUS_BLOCK_MAX = 32;

// ---- functionality -----------------------------------------------------------------------------

constexpr u32 I2C_FUNC_I2C = 0x00000001;
constexpr u32 I2C_FUNC_10BIT_ADDR = 0x00000002;
constexpr u32 I2C_FUNC_PROTOCOL_MANGLING = 0x00000004;
constexpr u32 I2C_FUNC_SMBUS_PEC = 0x00000008;
constexpr u32 I2C_FUNC_NOSTART = 0x00000010;
constexpr u32 I2C_FUNC_SMBUS_BLOCK_PROC_CALL = 0x00008000;
constexpr u32 I2C_FUNC_SMBUS_QUICK = 0x00010000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE = 0x00020000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE = 0x00040000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x00080000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE_DATA = 0x00100000;
constexpr u32 I2C_FUNC_SMBUS_READ_WORD_DATA = 0x00200000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_WORD_DATA = 0x00400000;
constexpr u32 I2C_FUNC_SMBUS_PROC_CALL = 0x00800000;
constexpr u32 I2C_FUNC_SMBUS_READ_BLOCK_DATA = 0x01000000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BLOCK_DATA = 0x02000000;
constexpr u32 I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_I2C_BLOCK = 0x08000000;
constexpr u32 I2C_FUNC_SMBUS_HOST_NOTIFY = 0x10000000;

// ---- SMBus -------------------------------------------------------------------------------------

// Transaction numbers and directions.
constexpr int I2C_SMBUS_QUICK = 0;
constexpr int I2C_SMBUS_BYTE = 1;
constexpr int I2C_SMBUS_BYTE_DATA = 2;
constexpr int I2C_SMBUS_WORD_DATA = 3;
constexpr int I2C_SMBUS_PROC_CALL = 4;
constexpr int I2C_SMBUS_BLOCK_DATA = 5;
constexpr int I2C_SMBUS_I2C_BLOCK_BROKEN = 6;
constexpr int I2C_SMBUS_BLOCK_PROC_CALL = 7;
constexpr int I2C_SMBUS_I2C_BLOCK_DATA = 8;
constexpr char I2C_SMBUS_READ = 1;
constexpr char I2C_SMBUS_WRITE = 0;

// The data of one transaction: a byte, a word (native order) or a block (length, up to 32
// bytes, and room for one more byte).
union smbus_payload {
    u8 byte;
    u16 word;
    u8 block[I2C_SMBUS_BLOCK_MAX + 2];
};
static_assert(sizeof(smbus_payload) == 34);

// ---- clients -----------------------------------------------------------------------------------

// Client flags.
constexpr u16 I2C_CLIENT_PEC = 0x0004;
constexpr u16 I2C_CLIENT_TEN = 0x0010;
constexpr u16 I2C_CLIENT_SLAVE = 0x0020;
constexpr u16 I2C_CLIENT_HOST_NOTIFY = 0x0040;
constexpr u16 I2C_CLIENT_WAKE = 0x0080;
constexpr u16 I2C_CLIENT_SCCB = 0x9000;

// Encoded addresses: a 10-bit client's and an own-slave-address client's marks.
constexpr u16 I2C_ADDR_OFFSET_TEN_BIT = 0xa000;
constexpr u16 I2C_ADDR_OFFSET_SLAVE = 0x1000;

// The end of a driver's address list.
constexpr u16 I2C_CLIENT_END = 0xfffe;

// Adapter classes.
constexpr unsigned I2C_CLASS_HWMON = 0x1;
constexpr unsigned I2C_CLASS_DEPRECATED = 0x100;

struct i2c_id_entry {
    char name[I2C_NAME_SIZE];
    u32 driver_data;
};

// What is needed to create a client (copied by value).
struct i2c_device_info {
    char type[I2C_NAME_SIZE];
    u16 flags;
    u16 addr;
    const char *dev_name;
    void *platform_data;
    fwnode_handle *fwnode;
    const software_node *swnode;
    const resource *resources;
    unsigned int num_resources;
    int irq;
};

struct i2c_client {
    u16 flags;
    u16 addr;
    char name[I2C_NAME_SIZE];
    i2c_adapter *adapter;
    device dev;
    int init_irq;
    int irq;
    list_head detected; // the detecting driver's list, or the adapter's user-space list
    void *devres_group_id;
};

inline i2c_client *to_i2c_client(const device *dev) { return container_of(const_cast<device *>(dev), i2c_client, dev); }
inline void *i2c_get_clientdata(const i2c_client *client) { return dev_get_drvdata(&client->dev); }
inline void i2c_set_clientdata(i2c_client *client, void *data) { dev_set_drvdata(&client->dev, data); }

struct i2c_client_driver {
    unsigned int class_;
    int (*probe)(i2c_client *client);
    void (*remove)(i2c_client *client);
    void (*shutdown)(i2c_client *client);
    void (*alert)(i2c_client *client, int protocol, unsigned int data);
    int (*command)(i2c_client *client, unsigned int cmd, void *arg);
    device_driver driver;
    const i2c_id_entry *id_table;
    int (*detect)(i2c_client *client, i2c_device_info *info);
    const u16 *address_list;
    list_head clients;
};

inline i2c_client_driver *to_i2c_driver(const device_driver *drv)
{
    return container_of(const_cast<device_driver *>(drv), i2c_client_driver, driver);
}

// The manufacturer, part and revision a device reports through the device-ID address.
struct i2c_device_identity {
    u16 manufacturer_id;
    u16 part_id;
    u8 die_revision;
};

// ---- adapters ----------------------------------------------------------------------------------

struct i2c_algorithm {
    int (*xfer)(i2c_adapter *adap, i2c_message *msgs, int num);
    int (*xfer_atomic)(i2c_adapter *adap, i2c_message *msgs, int num);
    int (*smbus_xfer)(i2c_adapter *adap, u16 addr, u16 flags, char read_write, u8 command, int protocol,
                      smbus_payload *data);
    int (*smbus_xfer_atomic)(i2c_adapter *adap, u16 addr, u16 flags, char read_write, u8 command, int protocol,
                             smbus_payload *data);
    u32 (*functionality)(i2c_adapter *adap);
};

// Lock flags (the core always passes the segment lock).
constexpr unsigned I2C_LOCK_ROOT_ADAPTER = 1;
constexpr unsigned I2C_LOCK_SEGMENT = 2;

struct i2c_lock_ops {
    void (*lock_bus)(i2c_adapter *adap, unsigned int flags);
    int (*trylock_bus)(i2c_adapter *adap, unsigned int flags);
    void (*unlock_bus)(i2c_adapter *adap, unsigned int flags);
};

// Quirk flags.
constexpr u64 I2C_AQ_COMB = 0x01;
constexpr u64 I2C_AQ_COMB_WRITE_FIRST = 0x02;
constexpr u64 I2C_AQ_COMB_READ_SECOND = 0x04;
constexpr u64 I2C_AQ_COMB_SAME_ADDR = 0x08;
constexpr u64 I2C_AQ_NO_CLK_STRETCH = 0x10;
constexpr u64 I2C_AQ_NO_ZERO_LEN_READ = 0x20;
constexpr u64 I2C_AQ_NO_ZERO_LEN_WRITE = 0x40;

struct i2c_quirks {
    u64 flags;
    int max_num_msgs;
    u16 max_write_len;
    u16 max_read_len;
    u16 max_comb_1st_msg_len;
    u16 max_comb_2nd_msg_len;
};

struct i2c_recovery_info {
    int (*recover_bus)(i2c_adapter *adap);
    int (*get_scl)(i2c_adapter *adap);
    void (*set_scl)(i2c_adapter *adap, int val);
    int (*get_sda)(i2c_adapter *adap);
    void (*set_sda)(i2c_adapter *adap, int val);
    int (*get_bus_free)(i2c_adapter *adap);
    void (*prepare_recovery)(i2c_adapter *adap);
    void (*unprepare_recovery)(i2c_adapter *adap);
    gpio_desc *scl_gpiod;
    gpio_desc *sda_gpiod;
    pinctrl *pinctrl_;
    pinctrl_state *pins_default;
    pinctrl_state *pins_gpio;
};

// Bits of i2c_adapter::locked_flags.
constexpr unsigned I2C_ALF_IS_SUSPENDED = 0;
constexpr unsigned I2C_ALF_SUSPEND_REPORTED = 1;

// The 7-bit addresses a host-notify domain covers.
constexpr unsigned I2C_ADDR_7BITS_COUNT = 0x78;

struct i2c_adapter {
    module *owner;
    unsigned int class_;
    const i2c_algorithm *algo;
    void *algo_data;
    const i2c_lock_ops *lock_ops;
    rt_mutex bus_lock;
    rt_mutex mux_lock;
    int timeout; // jiffies
    int retries;
    device dev;
    unsigned long locked_flags;
    int nr;
    char name[I2C_ADAPTER_NAME_SIZE];
    completion dev_released;
    mutex userspace_clients_lock;
    list_head userspace_clients;
    i2c_recovery_info *bus_recovery_info;
    const i2c_quirks *quirks;
    irq_domain *host_notify_domain;
    unsigned long addrs_in_instantiation[128 / (8 * sizeof(unsigned long))];
};

inline i2c_adapter *to_i2c_adapter(const device *dev) { return container_of(const_cast<device *>(dev), i2c_adapter, dev); }
inline void *i2c_get_adapdata(const i2c_adapter *adap) { return dev_get_drvdata(&adap->dev); }
inline void i2c_set_adapdata(i2c_adapter *adap, void *data) { dev_set_drvdata(&adap->dev, data); }
inline int i2c_adapter_id(const i2c_adapter *adap) { return adap->nr; }

inline void i2c_lock_bus(i2c_adapter *adap, unsigned int flags) { adap->lock_ops->lock_bus(adap, flags); }
inline int i2c_trylock_bus(i2c_adapter *adap, unsigned int flags) { return adap->lock_ops->trylock_bus(adap, flags); }
inline void i2c_unlock_bus(i2c_adapter *adap, unsigned int flags) { adap->lock_ops->unlock_bus(adap, flags); }

inline u32 i2c_get_functionality(i2c_adapter *adap) { return adap->algo->functionality(adap); }
inline bool i2c_check_functionality(i2c_adapter *adap, u32 func) { return (func & i2c_get_functionality(adap)) == func; }
inline bool i2c_check_quirks(const i2c_adapter *adap, u64 quirks)
{
    return adap->quirks && (adap->quirks->flags & quirks) == quirks;
}

// The adapter's own device and whether its device is an adapter's.
i2c_adapter *i2c_verify_adapter(device *dev);
i2c_client *i2c_verify_client(device *dev);
i2c_adapter *i2c_parent_is_i2c_adapter(const i2c_adapter *adap);

// Bus timing from firmware properties.
struct i2c_timing {
    u32 bus_freq_hz;
    u32 scl_rise_ns;
    u32 scl_fall_ns;
    u32 scl_int_delay_ns;
    u32 sda_fall_ns;
    u32 sda_hold_ns;
    u32 digital_filter_width_ns;
    u32 analog_filter_cutoff_freq_hz;
};

// A static board description (i2c-boardinfo.cpp).
struct i2c_board_entry {
    list_head list;
    int busnum;
    i2c_device_info board_info;
};

extern const bus_type i2c_bus_type;
extern const device_type i2c_adapter_type;
extern const device_type i2c_client_type;

// ---- the core ----------------------------------------------------------------------------------

int i2c_init();

int i2c_add_adapter(i2c_adapter *adap);
int i2c_add_numbered_adapter(i2c_adapter *adap);
int devm_i2c_add_adapter(device *dev, i2c_adapter *adap);
void i2c_del_adapter(i2c_adapter *adap);
i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_adapter *adap);
i2c_adapter *i2c_find_adapter_by_fwnode(fwnode_handle *fwnode);
i2c_adapter *i2c_get_adapter_by_fwnode(fwnode_handle *fwnode);
i2c_client *i2c_find_device_by_fwnode(fwnode_handle *fwnode);
unsigned int i2c_adapter_depth(i2c_adapter *adapter);
int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data));
const char *i2c_freq_mode_string(u32 bus_freq_hz);
void i2c_parse_fw_timings(device *dev, i2c_timing *t, bool use_defaults);
int i2c_recover_bus(i2c_adapter *adap);
int i2c_generic_scl_recovery(i2c_adapter *adap);
int i2c_handle_smbus_host_notify(i2c_adapter *adap, u16 addr);

i2c_client *i2c_new_client_device(i2c_adapter *adap, const i2c_device_info *info);
i2c_client *i2c_new_dummy_device(i2c_adapter *adapter, u16 address);
i2c_client *devm_i2c_new_dummy_device(device *dev, i2c_adapter *adapter, u16 address);
i2c_client *i2c_new_ancillary_device(i2c_client *client, const char *name, u16 default_addr);
struct i2c_smbus_alert_setup;
i2c_client *i2c_new_smbus_alert_device(i2c_adapter *adapter, i2c_smbus_alert_setup *setup);
i2c_client *i2c_new_scanned_device(i2c_adapter *adap, i2c_device_info *info, const u16 *addr_list,
                                   int (*probe)(i2c_adapter *adap, u16 addr));
void i2c_unregister_device(i2c_client *client);
const i2c_id_entry *i2c_match_id(const i2c_id_entry *id, const i2c_client *client);
const i2c_id_entry *i2c_client_get_device_id(const i2c_client *client);
const void *i2c_get_match_data(const i2c_client *client);
const of_device_id *i2c_of_match_device(const of_device_id *matches, i2c_client *client);
void i2c_clients_command(i2c_adapter *adap, unsigned int cmd, void *arg);
int i2c_register_driver(module *owner, i2c_client_driver *driver);
inline int i2c_add_driver(i2c_client_driver *driver) { return i2c_register_driver(nullptr, driver); }
void i2c_del_driver(i2c_client_driver *driver);
int i2c_check_7bit_addr_validity_strict(u16 addr);
// The address of a client as its device name and the busy checks see it.
u16 i2c_encode_flags_to_addr(const i2c_client *client);

int i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num);
int __i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num);
int i2c_transfer_buffer_flags(const i2c_client *client, char *buf, int count, u16 flags);
inline int i2c_master_send(const i2c_client *client, const char *buf, int count)
{
    return i2c_transfer_buffer_flags(client, const_cast<char *>(buf), count, 0);
}
inline int i2c_master_recv(const i2c_client *client, char *buf, int count)
{
    return i2c_transfer_buffer_flags(client, buf, count, I2C_M_RD);
}
u8 *i2c_get_dma_safe_msg_buf(i2c_message *msg, unsigned int threshold);
void i2c_put_dma_safe_msg_buf(u8 *buf, i2c_message *msg, bool xferred);
int i2c_transfer_trace_reg();
void i2c_transfer_trace_unreg();
// The address byte of a 7-bit message: the address shifted left, the read bit in bit 0.
inline u8 i2c_8bit_addr_from_msg(const i2c_message *msg) { return u8((msg->addr << 1) | (msg->flags & I2C_M_RD)); }

// ---- SMBus (i2c-core-smbus.cpp) ----------------------------------------------------------------

u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count);
u8 i2c_smbus_msg_pec(u8 pec, const i2c_message *msg);
int i2c_smbus_xfer(i2c_adapter *adapter, u16 addr, u16 flags, char read_write, u8 command, int protocol,
                   smbus_payload *data);
int __i2c_smbus_xfer(i2c_adapter *adapter, u16 addr, u16 flags, char read_write, u8 command, int protocol,
                     smbus_payload *data);
int i2c_smbus_read_byte(const i2c_client *client);
int i2c_smbus_write_byte(const i2c_client *client, u8 value);
int i2c_smbus_read_byte_data(const i2c_client *client, u8 command);
int i2c_smbus_write_byte_data(const i2c_client *client, u8 command, u8 value);
int i2c_smbus_read_word_data(const i2c_client *client, u8 command);
int i2c_smbus_write_word_data(const i2c_client *client, u8 command, u16 value);
int i2c_smbus_read_block_data(const i2c_client *client, u8 command, u8 *values);
int i2c_smbus_write_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values);
int i2c_smbus_read_i2c_block_data(const i2c_client *client, u8 command, u8 length, u8 *values);
int i2c_smbus_write_i2c_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values);
int i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client *client, u8 command, u8 length, u8 *values);
u8 *i2c_smbus_try_get_dmabuf(i2c_message *msg, u8 init_val);

// ---- discovery (i2c-boardinfo.cpp, i2c-core-of.cpp) -------------------------------------------

int i2c_register_board_info(int busnum, const i2c_device_info *info, unsigned len);
void of_i2c_register_devices(i2c_adapter *adap);
int of_i2c_get_board_info(device *dev, device_node *node, i2c_device_info *info);
int i2c_probe_func_quick_read(i2c_adapter *adap, u16 addr);
int i2c_get_device_id(const i2c_client *client, i2c_device_identity *id);

} // namespace vorel
