// Terminal ports: the part of a line that outlives single opens (flip buffers, open count,
// the carrier wait of blocking opens, close delays, modem-line hooks, the transmit page) and
// the link between a line and the terminal now using it (drivers/tty/tty_port.cpp).
#pragma once

#include <vorel/kfifo.h>
#include <vorel/mutex.h>
#include <vorel/refcount.h>
#include <vorel/spinlock.h>
#include <vorel/tty_flip.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

struct attribute_group;
struct device;
struct file;
struct tty_driver;
struct tty_struct;
struct tty_port;

struct tty_port_operations {
    bool (*carrier_raised)(tty_port *port);
    void (*dtr_rts)(tty_port *port, bool active);
    void (*shutdown)(tty_port *port);
    int (*activate)(tty_port *port, tty_struct *tty);
    void (*destruct)(tty_port *port);
};

struct tty_port_client_operations {
    size_t (*receive_buf)(tty_port *port, const u8 *cp, const u8 *fp, size_t count);
    void (*lookahead_buf)(tty_port *port, const u8 *cp, const u8 *fp, size_t count);
    void (*write_wakeup)(tty_port *port);
};

extern const tty_port_client_operations tty_port_default_client_ops;

// Internal flag bits of iflags.
constexpr unsigned TTY_PORT_INITIALIZED = 0;
constexpr unsigned TTY_PORT_SUSPENDED = 1;
constexpr unsigned TTY_PORT_ACTIVE = 2;
constexpr unsigned TTY_PORT_KOPENED = 5;
// User-visible port flag: a hangup makes a blocked open fail with -EAGAIN.
constexpr unsigned long ASYNC_HUP_NOTIFY = 0x1;
constexpr unsigned ASYNC_CLOSING_WAIT_NONE = 0xffff;

struct tty_port {
    tty_bufhead buf;
    tty_struct *tty;
    tty_struct *itty;
    const tty_port_operations *ops;
    const tty_port_client_operations *client_ops;
    spinlock_t lock;
    int blocked_open;
    int count;
    wait_queue_head open_wait;
    wait_queue_head delta_msr_wait;
    unsigned long flags;
    unsigned long iflags;
    unsigned char console : 1;
    vorel::mutex mutex;
    vorel::mutex buf_mutex;
    u8 *xmit_buf;
    __kfifo xmit_fifo;
    unsigned int close_delay;
    unsigned int closing_wait;
    int drain_delay;
    refcount_t kref;
    void *client_data;
};

inline bool tty_port_initialized(const tty_port *port) { return port->iflags & (1ul << TTY_PORT_INITIALIZED); }
inline bool tty_port_active(const tty_port *port) { return port->iflags & (1ul << TTY_PORT_ACTIVE); }
inline bool tty_port_kopened(const tty_port *port) { return port->iflags & (1ul << TTY_PORT_KOPENED); }
void tty_port_set_initialized(tty_port *port, bool val);
void tty_port_set_active(tty_port *port, bool val);
void tty_port_set_kopened(tty_port *port, bool val);

void tty_port_init(tty_port *port);
void tty_port_link_wq(tty_port *port, workqueue *wq);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index);
device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent);
device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                      void *drvdata, const attribute_group **attr_grp);
device *tty_port_register_device_attr_serdev(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                             void *drvdata, const attribute_group **attr_grp);
void tty_port_unregister_device(tty_port *port, tty_driver *driver, unsigned index);
int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty);
int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
tty_struct *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty_struct *tty);
void tty_port_tty_wakeup(tty_port *port);
bool tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
void tty_port_hangup(tty_port *port);
int tty_port_open(tty_port *port, tty_struct *tty, struct file *filp);
int tty_port_block_til_ready(tty_port *port, tty_struct *tty, struct file *filp);
void tty_port_close(tty_port *port, tty_struct *tty, struct file *filp);
int tty_port_close_start(tty_port *port, tty_struct *tty, struct file *filp);
void tty_port_close_end(tty_port *port, tty_struct *tty);

} // namespace vorel
