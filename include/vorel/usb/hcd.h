// The host-controller side of the USB core: the bus record, the controller instance, the
// controller-driver class, and the routines controller drivers and their glue call.
#pragma once

#include <vorel/interrupt.h>
#include <vorel/mutex.h>
#include <vorel/timer.h>
#include <vorel/usb.h>
#include <vorel/workqueue.h>

namespace vorel {

// These types appear in this header only behind pointers, so the declarations suffice and users
// need not include their full definitions.
struct dma_pool;
struct gen_pool;
struct platform_device;

// The bus part of a controller: numbering and addresses of the devices behind it.
struct usb_bus {
    device *controller;
    device *sysdev;
    int busnum;
    const char *bus_name;
    u8 uses_pio_for_control;
    u8 otg_port;
    // Adjacent bit-fields share one memory location, so writing one rewrites its neighbours.
    // Writers on different threads need common serialization even when they change different bits.
    unsigned is_b_host : 1;
    unsigned b_hnp_enable : 1;
    unsigned no_stop_on_short : 1;
    unsigned no_sg_constraint : 1;
    unsigned sg_tablesize;
    int devnum_next;
    mutex devnum_next_mutex;
    // One bit for each of the 128 values of a 7-bit device address. The division gives two words
    // where unsigned long has 64 bits and four where it has 32.
    unsigned long devmap[128 / (8 * sizeof(unsigned long))];
    usb_device *root_hub;
    usb_bus *hs_companion;
    int bandwidth_allocated;
    int bandwidth_int_reqs;
    int bandwidth_isoc_reqs;
    unsigned resuming_ports;
    void *mon_bus;
    int monitored;
};

// One completion bottom half.
struct giveback_urb_bh {
    bool running;
    // The controller embeds two of these records, high_prio_bh and low_prio_bh, each with its own
    // lock, list and work item, so queueing on one does not contend with the other.
    bool high_prio;
    spinlock_t lock;
    list_head head;
    work_item bh;
    usb_host_endpoint *completing_ep;
};

// Compare against the named values. A plain truth test would treat INTERNAL (2) the same as ALL
// (1).
enum usb_dev_authorize_policy : int {
    USB_DEVICE_AUTHORIZE_NONE = 0,
    USB_DEVICE_AUTHORIZE_ALL = 1,
    USB_DEVICE_AUTHORIZE_INTERNAL = 2,
};

// Declared ahead because the two types refer to each other: usb_hcd points to its driver, and the
// driver's slots take a usb_hcd.
struct hc_driver;

struct usb_hcd {
    // Embedded rather than pointed to, because bus_to_hcd finds the controller from this member's
    // address. A copied usb_bus would lead it to unrelated memory.
    usb_bus self;
    refcount_t kref;
    const char *product_desc;
    int speed;
    // Room for 23 characters and the terminator, so text formatted into it must be bounded.
    char irq_descr[24];
    timer_list rh_timer;
    urb *status_urb;
    work_item died_work;
    const hc_driver *driver;
    void *usb_phy;
    void *phy_roothub;
    // Holds the HCD_FLAG_ bits, addressed by bit number. It is a word of its own, apart from the
    // bit-fields below, so it can be used with atomic bit operations.
    unsigned long flags;
    usb_dev_authorize_policy dev_policy;
    unsigned rh_registered : 1;
    unsigned rh_pollable : 1;
    unsigned msix_enabled : 1;
    unsigned msi_enabled : 1;
    unsigned skip_phy_initialization : 1;
    unsigned uses_new_polling : 1;
    unsigned has_tt : 1;
    unsigned amd_resume_bug : 1;
    unsigned can_do_streams : 1;
    unsigned tpl_support : 1;
    unsigned cant_recv_wakeups : 1;
    unsigned irq;
    void *regs;
    u64 rsrc_start;
    u64 rsrc_len;
    unsigned power_budget;
    giveback_urb_bh high_prio_bh;
    giveback_urb_bh low_prio_bh;
    // Both mutexes are held by pointer, so that a primary and a shared instance can use the same
    // lock instead of each having one.
    mutex *address0_mutex;
    mutex *bandwidth_mutex;
    usb_hcd *shared_hcd;
    usb_hcd *primary_hcd;
    dma_pool *pool[4];
    int state;
    gen_pool *localmem_pool;
    // The controller driver's private data starts here, directly behind the structure.
    // sizeof(usb_hcd) leaves it out, so the allocation must add the driver's hcd_priv_size. The
    // alignment of 8 lets that data begin with a 64-bit field even where unsigned long has 4
    // bytes.
    alignas(8) unsigned long hcd_priv[];
};
static_assert(__builtin_offsetof(usb_hcd, hcd_priv) % 8 == 0);

// Valid only for a bus that is the self member of a usb_hcd, since it computes the address without
// any check. hcd_to_bus is the exact inverse.
inline usb_hcd *bus_to_hcd(usb_bus *bus) { return container_of(bus, usb_hcd, self); }
inline usb_bus *hcd_to_bus(usb_hcd *hcd) { return &hcd->self; }

// Flag bit numbers of usb_hcd::flags.
constexpr unsigned HCD_FLAG_HW_ACCESSIBLE = 0, HCD_FLAG_POLL_RH = 2, HCD_FLAG_POLL_PENDING = 3,
                   HCD_FLAG_RH_RUNNING = 5, HCD_FLAG_DEAD = 6, HCD_FLAG_INTF_AUTHORIZED = 7,
                   HCD_FLAG_DEFER_RH_REGISTER = 8;
// Takes a bit number, not a mask: HCD_FLAG_DEAD (6) tests 0x40. It is a plain read, so the answer
// can be out of date as soon as it returns.
inline bool hcd_flag(const usb_hcd *hcd, unsigned bit) { return hcd->flags & (1ul << bit); }

// Controller states.
constexpr int HC_STATE_HALT = 0x00, HC_STATE_RUNNING = 0x01, HC_STATE_QUIESCING = 0x85,
              HC_STATE_RESUMING = 0x84, HC_STATE_SUSPENDED = 0x04;
// Tests bit 0 alone, so it is true for QUIESCING (0x85) as well as RUNNING (0x01), and false for
// RESUMING (0x84), SUSPENDED (0x04) and HALT. Use an equality test where only RUNNING will do.
inline bool HC_IS_RUNNING(int state) { return state & HC_STATE_RUNNING; }

// Driver flags.
constexpr int HCD_MEMORY = 0x0001, HCD_DMA = 0x0002, HCD_SHARED = 0x0004, HCD_NO_COHERENT_MEM = 0x0008,
              HCD_MASK = 0x0070, HCD_USB11 = 0x0010, HCD_USB2 = 0x0020, HCD_USB3 = 0x0040,
              HCD_USB31 = 0x0050, HCD_USB32 = 0x0060, HCD_BH = 0x0100;

// Root-hub class requests (typeReq = bRequestType << 8 | bRequest).
constexpr u16 ClearHubFeature = 0x2001, ClearPortFeature = 0x2301, GetHubDescriptor = 0xa006,
              GetHubStatus = 0xa000, GetPortStatus = 0xa300, SetHubFeature = 0x2003,
              SetPortFeature = 0x2303;
// Hub port features and status bits.
constexpr u16 USB_PORT_FEAT_CONNECTION = 0, USB_PORT_FEAT_ENABLE = 1, USB_PORT_FEAT_RESET = 4,
              USB_PORT_FEAT_POWER = 8, USB_PORT_FEAT_C_CONNECTION = 16, USB_PORT_FEAT_C_ENABLE = 17,
              USB_PORT_FEAT_C_RESET = 20;
// Status and change bits share values, such as 0x0001 for both CONNECTION and C_CONNECTION,
// because they belong to two separate 16-bit words of a port's status. The feature numbers above
// instead count both words as one: C_RESET is 16 + 4 = 20.
constexpr u16 USB_PORT_STAT_CONNECTION = 0x0001, USB_PORT_STAT_ENABLE = 0x0002, USB_PORT_STAT_RESET = 0x0010,
              USB_PORT_STAT_POWER = 0x0100, USB_PORT_STAT_LOW_SPEED = 0x0200, USB_PORT_STAT_HIGH_SPEED = 0x0400,
              USB_PORT_STAT_C_CONNECTION = 0x0001, USB_PORT_STAT_C_RESET = 0x0010;

// The table through which a controller driver is reached: each instance points to it by a const
// pointer, so per-controller state belongs in hcd_priv and not here. Slots that a static table
// leaves out are null.
struct hc_driver {
    const char *description;
    const char *product_desc;
    size_t hcd_priv_size;
    irqreturn_t (*irq)(usb_hcd *hcd);
    // The USB version is a number within HCD_MASK, while the other flags are single bits.
    // HCD_USB32 (0x60) contains the bits of HCD_USB2 (0x20) and HCD_USB3 (0x40), so apply the mask
    // and compare for equality.
    int flags;
    int (*reset)(usb_hcd *hcd);
    int (*start)(usb_hcd *hcd);
    int (*pci_suspend)(usb_hcd *hcd, bool do_wakeup);
    int (*pci_resume)(usb_hcd *hcd, int msg);
    int (*pci_poweroff_late)(usb_hcd *hcd, bool do_wakeup);
    void (*stop)(usb_hcd *hcd);
    void (*shutdown)(usb_hcd *hcd);
    int (*get_frame_number)(usb_hcd *hcd);
    // An implementation should pass mem_flags to its own allocations, since they say whether the
    // submitter's context may sleep.
    int (*urb_enqueue)(usb_hcd *hcd, urb *u, gfp_t mem_flags);
    int (*urb_dequeue)(usb_hcd *hcd, urb *u, int status);
    // Set this slot and the next as a pair: only the matching unmap knows how the buffer was
    // mapped, for instance whether data must be copied back from a bounce buffer.
    int (*map_urb_for_dma)(usb_hcd *hcd, urb *u, gfp_t mem_flags);
    void (*unmap_urb_for_dma)(usb_hcd *hcd, urb *u);
    void (*endpoint_disable)(usb_hcd *hcd, usb_host_endpoint *ep);
    void (*endpoint_reset)(usb_hcd *hcd, usb_host_endpoint *ep);
    // No buffer size is passed, so both sides must agree on it. In the USB hub change bitmap bit 0
    // is the hub and bit n is port n, so 8 ports need 9 bits, or two bytes.
    int (*hub_status_data)(usb_hcd *hcd, char *buf);
    // typeReq joins two bytes of the setup packet: 0xa3 and GET_STATUS 0x00 make 0xa300,
    // GetPortStatus. The values here are u16 while usb_ctrlrequest holds le16, so they must be
    // converted before the call.
    int (*hub_control)(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);
    int (*bus_suspend)(usb_hcd *hcd);
    int (*bus_resume)(usb_hcd *hcd);
    int (*start_port_reset)(usb_hcd *hcd, unsigned port_num);
    unsigned long (*get_resuming_ports)(usb_hcd *hcd);
    void (*relinquish_port)(usb_hcd *hcd, int port);
    int (*port_handed_over)(usb_hcd *hcd, int port);
    void (*clear_tt_buffer_complete)(usb_hcd *hcd, usb_host_endpoint *ep);
    int (*alloc_dev)(usb_hcd *hcd, usb_device *udev);
    void (*free_dev)(usb_hcd *hcd, usb_device *udev);
    int (*alloc_streams)(usb_hcd *hcd, usb_device *udev, usb_host_endpoint **eps, unsigned num_eps,
                         unsigned num_streams, gfp_t mem_flags);
    int (*free_streams)(usb_hcd *hcd, usb_device *udev, usb_host_endpoint **eps, unsigned num_eps,
                        gfp_t mem_flags);
    int (*add_endpoint)(usb_hcd *hcd, usb_device *udev, usb_host_endpoint *ep);
    int (*drop_endpoint)(usb_hcd *hcd, usb_device *udev, usb_host_endpoint *ep);
    int (*check_bandwidth)(usb_hcd *hcd, usb_device *udev);
    void (*reset_bandwidth)(usb_hcd *hcd, usb_device *udev);
    int (*address_device)(usb_hcd *hcd, usb_device *udev, unsigned timeout_ms);
    int (*enable_device)(usb_hcd *hcd, usb_device *udev);
    int (*update_hub_device)(usb_hcd *hcd, usb_device *hdev, usb_tt *tt, gfp_t mem_flags);
    int (*reset_device)(usb_hcd *hcd, usb_device *udev);
    int (*update_device)(usb_hcd *hcd, usb_device *udev);
    int (*set_usb2_hw_lpm)(usb_hcd *hcd, usb_device *udev, int enable);
    int (*enable_usb3_lpm_timeout)(usb_hcd *hcd, usb_device *udev, int state);
    int (*disable_usb3_lpm_timeout)(usb_hcd *hcd, usb_device *udev, int state);
    int (*find_raw_port_number)(usb_hcd *hcd, int port1);
    int (*port_power)(usb_hcd *hcd, int portnum, bool enable);
    int (*submit_single_step_set_feature)(usb_hcd *hcd, urb *u, int is_setup);
};

// The result is an address inside the usb_hcd allocation, so it must not be freed by itself and
// dies with the last reference to the controller.
inline void *hcd_priv(usb_hcd *hcd) { return hcd->hcd_priv; }
// Answers for the driver as a whole, not for one URB or buffer, and needs hcd->driver to be set.
inline bool hcd_uses_dma(const usb_hcd *hcd) { return hcd->driver->flags & HCD_DMA; }

// The USB monitor's hook table.
struct usb_mon_operations {
    void (*urb_submit)(usb_bus *bus, urb *u);
    void (*urb_submit_error)(usb_bus *bus, urb *u, int err);
    void (*urb_complete)(usb_bus *bus, urb *u, int status);
};
int usb_mon_register(const usb_mon_operations *ops);
// Takes no table, so it cannot tell whose hooks it removes; call it only after your own
// usb_mon_register has succeeded.
void usb_mon_deregister();

// Controller instances.
usb_hcd *__usb_create_hcd(const hc_driver *driver, device *sysdev, device *dev, const char *bus_name,
                          usb_hcd *primary_hcd);
usb_hcd *usb_create_hcd(const hc_driver *driver, device *dev, const char *bus_name);
usb_hcd *usb_create_shared_hcd(const hc_driver *driver, device *dev, const char *bus_name, usb_hcd *primary_hcd);
// Every reference taken here needs one usb_put_hcd. After its put a caller must not touch the
// controller or its hcd_priv, as that may have been the last reference.
usb_hcd *usb_get_hcd(usb_hcd *hcd);
void usb_put_hcd(usb_hcd *hcd);
bool usb_hcd_is_primary_hcd(usb_hcd *hcd);
// Separate from creation so that a driver can fill in the registers, resources and private data
// first; interrupts and root-hub activity may begin during this call. The result must be checked.
int usb_add_hcd(usb_hcd *hcd, unsigned irqnum, unsigned long irqflags);
void usb_remove_hcd(usb_hcd *hcd);
void usb_hc_died(usb_hcd *hcd);
// Has the form of a general interrupt handler, so the cookie registered with the line must be the
// usb_hcd itself; the void pointer hides any mismatch from the compiler.
irqreturn_t usb_hcd_irq(int irq, void *__hcd);
void usb_hcd_poll_rh_status(usb_hcd *hcd);
void usb_hcd_platform_shutdown(platform_device *dev);
extern int authorized_default;

// URB paths for controller drivers.
int usb_hcd_submit_urb(urb *u, gfp_t mem_flags);
int usb_hcd_unlink_urb(urb *u, int status);
// Called from a driver's enqueue before the URB reaches the hardware; on an error the driver must
// not queue it. A linked URB is taken off with usb_hcd_unlink_urb_from_ep before it is given back.
int usb_hcd_link_urb_to_ep(usb_hcd *hcd, urb *u);
int usb_hcd_check_unlink_urb(usb_hcd *hcd, urb *u, int status);
void usb_hcd_unlink_urb_from_ep(usb_hcd *hcd, urb *u);
// Ends the driver's ownership of the URB. The completion handler may resubmit or free it, so the
// driver must not use it afterwards.
void usb_hcd_giveback_urb(usb_hcd *hcd, urb *u, int status);
void usb_api_blocking_completion(urb *u);
extern wait_queue_head usb_kill_urb_queue;

// Endpoints and bandwidth.
void usb_hcd_flush_endpoint(usb_device *udev, usb_host_endpoint *ep);
void usb_hcd_disable_endpoint(usb_device *udev, usb_host_endpoint *ep);
void usb_hcd_reset_endpoint(usb_device *udev, usb_host_endpoint *ep);
void usb_hcd_synchronize_unlinks(usb_device *udev);
int usb_hcd_alloc_bandwidth(usb_device *udev, usb_host_config *new_config, usb_host_interface *cur_alt,
                            usb_host_interface *new_alt);
int usb_hcd_get_frame_number(usb_device *udev);
int usb_hcd_find_raw_port_number(usb_hcd *hcd, int port1);
int usb_alloc_streams(usb_interface *interface, usb_host_endpoint **eps, unsigned num_eps, unsigned num_streams,
                      gfp_t mem_flags);
int usb_free_streams(usb_interface *interface, usb_host_endpoint **eps, unsigned num_eps, gfp_t mem_flags);
// All the arguments are plain ints, so the compiler will not notice is_input and isoc being
// swapped.
long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount);
void usb_hcd_start_port_resume(usb_bus *bus, int portnum);
void usb_hcd_end_port_resume(usb_bus *bus, int portnum);

// DMA mapping and buffers.
int usb_hcd_map_urb_for_dma(usb_hcd *hcd, urb *u, gfp_t mem_flags);
void usb_hcd_unmap_urb_for_dma(usb_hcd *hcd, urb *u);
void usb_hcd_unmap_urb_setup_for_dma(usb_hcd *hcd, urb *u);
int hcd_buffer_create(usb_hcd *hcd);
void hcd_buffer_destroy(usb_hcd *hcd);
// Yields two addresses for one buffer: the returned pointer for the CPU and *dma for the
// controller. Keep both along with the size, because hcd_buffer_free needs all three back.
void *hcd_buffer_alloc(usb_bus *bus, size_t size, gfp_t mem_flags, dma_addr_t *dma);
void hcd_buffer_free(usb_bus *bus, size_t size, void *addr, dma_addr_t dma);
void *hcd_buffer_alloc_pages(usb_hcd *hcd, size_t size, gfp_t mem_flags, dma_addr_t *dma);
void hcd_buffer_free_pages(usb_hcd *hcd, size_t size, void *addr, dma_addr_t dma);
// Describes one region twice, by its physical address as the CPU sees it and by the address the
// controller uses; the two may differ.
int usb_hcd_setup_local_mem(usb_hcd *hcd, phys_addr_t phys_addr, dma_addr_t dma, size_t size);

// The Hollywood MEM2 bounce layer (drivers/usb/host/hlwd-bounce.cpp): the map and unmap slots of
// both Hollywood controllers.  Buffers that are not 32-byte aligned, and IN data outside MEM2,
// move through one pool carved from the controllers' reserved MEM2 region, which the first
// probe creates (a later call finds it).
int hlwd_bounce_pool_init(device *dev);
// Alignment looks at the low five bits of the address: one ending in 0x40 passes, while one ending
// in 0x44 leaves 4 and is bounced. An aligned OUT buffer outside MEM2 needs no bounce.
int hlwd_map_urb_for_dma(usb_hcd *hcd, urb *u, gfp_t mem_flags);
// For bounced IN data the caller's buffer holds the received bytes only after this has run, so it
// must come before the completion handler.
void hlwd_unmap_urb_for_dma(usb_hcd *hcd, urb *u);
// The pool, null until created.
extern gen_pool *hlwd_bounce_pool;

// The Hollywood glues' binding (drivers/usb/host/hlwd-usb.cpp): the device-tree checks, DMA
// masks, the register window, the reserved memory, the bounce pool and the interrupt, then
// `setup` on the new controller before it is added; removal and shutdown undo it.
int hlwd_usb_hcd_probe(platform_device *pdev, const hc_driver *driver, const char *bus_name,
                       void (*setup)(usb_hcd *hcd));
void hlwd_usb_hcd_remove(platform_device *pdev);
void hlwd_usb_hcd_shutdown(platform_device *pdev);

// The root-hub PHY hooks of a controller.  Allocation gives no PHY list in this system (null);
// with no list each operation does nothing and returns 0.  The generic PHY layer is absent, so
// a list would make every operation fail with -ENOSYS.
void *usb_phy_roothub_alloc(device *dev);
void *usb_phy_roothub_alloc_usb3_phy(device *dev);
// Because a null list counts as success, callers can pass the result of the allocation straight
// through these steps without testing it.
int usb_phy_roothub_init(void *phy_roothub);
int usb_phy_roothub_exit(void *phy_roothub);
int usb_phy_roothub_set_mode(void *phy_roothub, int mode);
int usb_phy_roothub_calibrate(void *phy_roothub);
int usb_phy_roothub_power_on(void *phy_roothub);
void usb_phy_roothub_power_off(void *phy_roothub);
int usb_phy_roothub_suspend(device *controller_dev, void *phy_roothub);
int usb_phy_roothub_resume(device *controller_dev, void *phy_roothub);
int usb_phy_roothub_notify_connect(void *phy_roothub, int port, usb_device_speed speed);
int usb_phy_roothub_notify_disconnect(void *phy_roothub, int port, usb_device_speed speed);

// The vendor id of the root hubs' device descriptors.
constexpr u16 USB_RH_VENDOR_ID = 0x7e0f;

} // namespace vorel
