// The USB core's records: devices, interfaces, configurations, endpoints and URBs, and the
// routines class drivers call (drivers/usb/core/).
#pragma once

#include <vorel/compiler.h>
#include <vorel/completion.h>
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/list.h>
#include <vorel/notifier.h>
#include <vorel/refcount.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/usb/ch9.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct usb_bus;
struct usb_hcd;
struct usb_tt;
struct usb_driver;
// Named early because usb_hub_clear_tt_buffer and usb_complete_t take an urb pointer before the
// full record is defined further down.
struct urb;
struct device_link;
struct scatterlist;
struct sg_table;
struct file_ops;

constexpr int USB_MAXENDPOINTS = 30;
constexpr int USB_MAXCONFIG = 8;
// Sizes both interface arrays of usb_host_config, so an index must be checked against 32 before it
// is stored there. Raising it enlarges every configuration record and, through USB_MAXIADS, the
// association array too.
constexpr int USB_MAXINTERFACES = 32;
constexpr int USB_MAXALTSETTING = 128;
// Derived, so it follows USB_MAXINTERFACES: 32 / 2 gives the 16 slots of
// usb_host_config::intf_assoc.
constexpr int USB_MAXIADS = USB_MAXINTERFACES / 2;
constexpr int USB_MAXCHILDREN = 31;

// Quirk bits of usb_device::quirks.
constexpr u32 USB_QUIRK_STRING_FETCH_255 = 1u << 0, USB_QUIRK_RESET_RESUME = 1u << 1,
              USB_QUIRK_NO_SET_INTF = 1u << 2, USB_QUIRK_CONFIG_INTF_STRINGS = 1u << 3,
              USB_QUIRK_RESET = 1u << 4, USB_QUIRK_HONOR_BNUMINTERFACES = 1u << 5,
              USB_QUIRK_DELAY_INIT = 1u << 6, USB_QUIRK_LINEAR_UFRAME_INTR_BINTERVAL = 1u << 7,
              USB_QUIRK_DEVICE_QUALIFIER = 1u << 8, USB_QUIRK_IGNORE_REMOTE_WAKEUP = 1u << 9,
              USB_QUIRK_NO_LPM = 1u << 10, USB_QUIRK_LINEAR_FRAME_INTR_BINTERVAL = 1u << 11,
              USB_QUIRK_DISCONNECT_SUSPEND = 1u << 12, USB_QUIRK_DELAY_CTRL_MSG = 1u << 13,
              USB_QUIRK_HUB_SLOW_RESET = 1u << 14, USB_QUIRK_ENDPOINT_IGNORE = 1u << 15,
              USB_QUIRK_SHORT_SET_ADDRESS_REQ_TIMEOUT = 1u << 16, USB_QUIRK_NO_BOS = 1u << 17,
              USB_QUIRK_FORCE_ONE_CONFIG = 1u << 18;

// One endpoint of a device: its descriptors, queued URBs and controller state.
struct usb_host_endpoint {
    usb_endpoint_descriptor desc;
    usb_ss_ep_comp_descriptor ss_ep_comp;
    usb_ssp_isoc_ep_comp_descriptor ssp_isoc_ep_comp;
    usb_eusb2_isoc_ep_comp_descriptor eusb2_isoc_ep_comp;
    // Head of the URBs queued on this endpoint; they link in through urb::urb_list, not through
    // urb::anchor_list.
    list_head urb_list;
    void *hcpriv;
    void *ep_dev;
    // Raw bytes with their length in extralen. The bytes carry no end mark that this record knows
    // of, so the two must be set and cleared together.
    unsigned char *extra;
    int extralen;
    int enabled;
    int streams;
};

// One alternate setting of an interface.
struct usb_host_interface {
    usb_interface_descriptor desc;
    int extralen;
    unsigned char *extra;
    usb_host_endpoint *endpoint;
    char *string;
};

// Unbound is zero, so an interface whose memory has just been cleared already reads as having no
// driver.
enum usb_interface_condition : int {
    USB_INTERFACE_UNBOUND = 0,
    USB_INTERFACE_BINDING,
    USB_INTERFACE_BOUND,
    USB_INTERFACE_UNBINDING,
};

enum usb_wireless_status : int {
    USB_WIRELESS_STATUS_NA = 0,
    USB_WIRELESS_STATUS_DISCONNECTED,
    USB_WIRELESS_STATUS_CONNECTED,
};

// One interface of the active configuration, registered on the bus "usb".
struct usb_interface {
    // Points at the num_altsetting entries that live in a usb_interface_cache, not at storage of
    // the interface's own. The cache must therefore stay referenced while the interface can still
    // be used, and the interface must not free the array.
    usb_host_interface *altsetting;
    // One of the entries of altsetting. Its position in the array need not equal its alternate
    // setting number, so compare the descriptor or use usb_altnum_to_altsetting rather than
    // subtracting pointers.
    usb_host_interface *cur_altsetting;
    unsigned num_altsetting;
    usb_interface_assoc_descriptor *intf_assoc;
    int minor;
    usb_interface_condition condition;
    // These adjacent one-bit fields form a single memory location: setting one reads and writes
    // back its neighbours. Two tasks changing different flags at once can lose an update unless
    // the same lock covers both.
    unsigned sysfs_files_created : 1;
    unsigned ep_devs_created : 1;
    unsigned unregistering : 1;
    unsigned needs_remote_wakeup : 1;
    unsigned needs_altsetting0 : 1;
    unsigned needs_binding : 1;
    unsigned resetting_device : 1;
    unsigned authorized : 1;
    usb_wireless_status wireless_status;
    // Embedded work: the interface must stay allocated until this item is neither queued nor
    // running. The same holds for reset_ws below.
    work_item wireless_status_work;
    // Embedded by value, because to_usb_interface finds the interface by subtracting this member's
    // offset. References to the interface are references to this device, and its parent is what
    // interface_to_usbdev converts.
    device dev;
    device *usb_dev;
    work_item reset_ws;
};

// Valid only for a device that is the dev member of a usb_interface. Whole USB devices embed a
// device as well, at another offset, so test with is_usb_interface first when the kind is not
// known; the conversion itself checks nothing and would yield a wild pointer.
inline usb_interface *to_usb_interface(device *d) { return container_of(d, usb_interface, dev); }
inline const usb_interface *to_usb_interface(const device *d)
{
    // The same subtraction as container_of, written out on const pointers so that the const of the
    // argument is kept in the result.
    return reinterpret_cast<const usb_interface *>(reinterpret_cast<const char *>(d) - __builtin_offsetof(usb_interface, dev));
}

// The alternate settings of one interface number of a configuration.
struct usb_interface_cache {
    // The length of the trailing array. The allocation must be sizeof(usb_interface_cache) plus
    // num_altsetting times sizeof(usb_host_interface), and the count must not grow afterwards.
    unsigned num_altsetting;
    // Keeps the array alive for as many holders as use it: a configuration points at the cache
    // from intf_cache while an interface may be borrowing the entries.
    refcount_t ref;
    usb_host_interface altsetting[]; // num_altsetting entries, lent to the interfaces
};

struct usb_host_config {
    usb_config_descriptor desc;
    char *string;
    usb_interface_assoc_descriptor *intf_assoc[USB_MAXIADS];
    // interface and intf_cache are separate arrays: the cache holds the parsed alternate settings
    // of the configuration, while a usb_interface is the registered object that borrows them when
    // the configuration is active.
    usb_interface *interface[USB_MAXINTERFACES];
    usb_interface_cache *intf_cache[USB_MAXINTERFACES];
    unsigned char *extra;
    int extralen;
};

struct usb_host_bos {
    usb_bos_descriptor *desc;
    void *ext_cap;
    void *ss_cap;
    void *ssp_cap;
    void *ss_id;
    void *ptm_cap;
};

// A device keeps two of these records, one for U1 (lpm_u1_params) and one for U2 (lpm_u2_params),
// so the values of one state never overwrite those of the other.
struct usb3_lpm_parameters {
    u32 mel;
    u32 pel;
    u32 sel;
    u32 timeout;
};

// One attached device, root hubs included.
struct usb_device {
    // Goes unmasked into bits 8-14 of a pipe, so it must stay within 0 to 127. With 128 the shift
    // gives 0x8000, which is bit 15, and the pipe would name device 0 and endpoint 1.
    int devnum;
    char devpath[16];
    u32 route;
    // Change it through usb_set_device_state, under device_state_lock, and not by a plain store;
    // otherwise a concurrent change of state can be lost.
    usb_device_state state;
    usb_device_speed speed;
    unsigned rx_lanes;
    unsigned tx_lanes;
    usb_ssp_rate ssp_rate;
    usb_tt *tt;
    int tt_port;
    // One word per direction, index 0 for IN and 1 for OUT, with one bit per endpoint number in
    // each. usb_settoggle writes it.
    unsigned toggle[2];
    usb_device *parent;
    usb_bus *bus;
    // Embedded rather than allocated with a configuration, so control transfers have an endpoint
    // record before any configuration has been chosen.
    usb_host_endpoint ep0;
    // Embedded by value for to_usb_device. Its lock is the one usb_lock_device takes, and its type
    // pointer is what is_usb_device compares.
    device dev;
    usb_device_descriptor descriptor;
    usb_host_bos *bos;
    usb_host_config *config;
    // Points to one of the entries of config, so it must be cleared before that array is freed.
    usb_host_config *active_config;
    // Indexed by endpoint number, 0 to 15, without the direction bit. usb_pipe_endpoint picks this
    // array or ep_out by the pipe's direction, so a control endpoint has to be entered in both
    // arrays to be found from either side.
    usb_host_endpoint *ep_in[16];
    usb_host_endpoint *ep_out[16];
    char **raw_descriptors;
    u16 bus_ma;
    u8 portnum;
    u8 level;
    u8 devaddr;
    // As with the interface flags, these neighbouring bits share one memory location, so unlocked
    // writers of different flags can undo each other's change.
    unsigned can_submit : 1;
    unsigned persist_enabled : 1;
    unsigned reset_in_progress : 1;
    unsigned have_langid : 1;
    unsigned authorized : 1;
    unsigned lpm_capable : 1;
    unsigned usb2_hw_lpm_capable : 1;
    unsigned usb2_hw_lpm_allowed : 1;
    int string_langid;
    char *product;
    char *manufacturer;
    char *serial;
    list_head file_list;
    int maxchild;
    u32 quirks;
    // Atomic because URBs for different endpoints of one device can be submitted from several CPUs
    // at once.
    atomic_t urbnum;
    unsigned long active_duration;
    device_link *tunnel_link;
    usb3_lpm_parameters lpm_u1_params;
    usb3_lpm_parameters lpm_u2_params;
    unsigned lpm_disable_count;
    u16 hub_delay;
    unsigned use_generic_driver : 1;
};

// Valid only for the dev member of a usb_device; check is_usb_device first for a device found on
// the USB bus, since interfaces embed their device at a different offset.
inline usb_device *to_usb_device(device *d) { return container_of(d, usb_device, dev); }
inline const usb_device *to_usb_device(const device *d)
{
    return reinterpret_cast<const usb_device *>(reinterpret_cast<const char *>(d) - __builtin_offsetof(usb_device, dev));
}
// Relies on the parent of an interface's device being the dev member of its usb_device. It takes
// no reference, so the result is good only while the interface keeps its parent; use usb_get_dev
// to hold it longer.
inline usb_device *interface_to_usbdev(usb_interface *intf) { return to_usb_device(intf->dev.parent); }

extern const bus_type usb_bus_type;
extern const device_type usb_device_type;
extern const device_type usb_if_device_type;
// The kind is told by the address of the type record, so a copy of usb_device_type would not
// match. This is the check that makes to_usb_device valid.
inline bool is_usb_device(const device *dev) { return dev->type == &usb_device_type; }
inline bool is_usb_interface(const device *dev) { return dev->type == &usb_if_device_type; }

// The state lock: every change of a device's state.
extern spinlock_t device_state_lock;

// Records and references.
usb_device *usb_alloc_dev(usb_device *parent, usb_bus *bus, unsigned port1);
usb_device *usb_get_dev(usb_device *dev);
void usb_put_dev(usb_device *dev);
usb_interface *usb_get_intf(usb_interface *intf);
void usb_put_intf(usb_interface *intf);
void usb_release_interface_cache(usb_interface_cache *cache);
void usb_destroy_configuration(usb_device *dev);
void usb_set_device_state(usb_device *udev, usb_device_state new_state);
int usb_disabled();

// Locking a device for a reset.
inline void usb_lock_device(usb_device *udev) { device_lock(&udev->dev); }
inline void usb_unlock_device(usb_device *udev) { device_unlock(&udev->dev); }
// Only a successful try may be followed by usb_unlock_device; after a failed one the lock belongs
// to someone else.
inline int usb_trylock_device(usb_device *udev) { return device_trylock(&udev->dev); }
int usb_lock_device_for_reset(usb_device *udev, const usb_interface *iface);

// Lookups.
usb_interface *usb_ifnum_to_if(const usb_device *dev, unsigned ifnum);
usb_host_interface *usb_altnum_to_altsetting(const usb_interface *intf, unsigned altnum);
usb_host_interface *usb_find_alt_setting(usb_host_config *config, unsigned iface_num, unsigned alt_num);
int __usb_get_extra_descriptor(char *buffer, unsigned size, unsigned char type, void **ptr, size_t min);
usb_interface *usb_find_interface(usb_driver *drv, int minor);
int usb_for_each_dev(void *data, int (*fn)(usb_device *, void *));
int usb_find_common_endpoints(usb_host_interface *alt, usb_endpoint_descriptor **bulk_in,
                              usb_endpoint_descriptor **bulk_out, usb_endpoint_descriptor **int_in,
                              usb_endpoint_descriptor **int_out);
int usb_find_common_endpoints_reverse(usb_host_interface *alt, usb_endpoint_descriptor **bulk_in,
                                      usb_endpoint_descriptor **bulk_out, usb_endpoint_descriptor **int_in,
                                      usb_endpoint_descriptor **int_out);
bool usb_check_bulk_endpoints(const usb_interface *intf, const u8 *ep_addrs);
bool usb_check_int_endpoints(const usb_interface *intf, const u8 *ep_addrs);
bool usb_endpoint_is_hs_isoc_double(usb_device *udev, usb_host_endpoint *ep);
u32 usb_endpoint_max_periodic_payload(usb_device *udev, const usb_host_endpoint *ep);
device *usb_intf_get_dma_device(usb_interface *intf);
int usb_get_current_frame_number(usb_device *udev);

// Buffers for URBs.
void *usb_alloc_coherent(usb_device *dev, size_t size, gfp_t mem_flags, dma_addr_t *dma);
// Takes the size, CPU address and DMA address of the matching usb_alloc_coherent call. The DMA
// address is not recoverable from the buffer, so the caller has to keep it.
void usb_free_coherent(usb_device *dev, size_t size, void *addr, dma_addr_t dma);
void *usb_alloc_noncoherent(usb_device *dev, size_t size, gfp_t mem_flags, dma_addr_t *dma,
                            dma_direction dir, sg_table **table);
// Needs the direction and the table that usb_alloc_noncoherent stored through its last argument,
// so both must be kept as long as the buffer.
void usb_free_noncoherent(usb_device *dev, size_t size, void *addr, dma_direction dir, sg_table *table);

// Endpoint enabling (the host side of configuration changes).
void usb_enable_endpoint(usb_device *dev, usb_host_endpoint *ep, bool reset_ep);
void usb_disable_endpoint(usb_device *dev, unsigned epaddr, bool reset_hardware);

// The notifier chain.
constexpr unsigned long USB_DEVICE_ADD = 1, USB_DEVICE_REMOVE = 2, USB_BUS_ADD = 3, USB_BUS_REMOVE = 4;
void usb_register_notify(notifier_block *nb);
void usb_unregister_notify(notifier_block *nb);
void usb_notify_add_device(usb_device *udev);
void usb_notify_remove_device(usb_device *udev);
void usb_notify_add_bus(usb_bus *ubus);
void usb_notify_remove_bus(usb_bus *ubus);

// Registration and disconnection of addressed devices, resets and authorisation.
int usb_new_device(usb_device *udev);
// Takes the address of the pointer to the device rather than the pointer, so that the slot holding
// the device can itself be changed. Pass the real slot, not the address of a local copy.
void usb_disconnect(usb_device **pdev);
int usb_reset_device(usb_device *udev);
void usb_queue_reset_device(usb_interface *iface);
int usb_authorize_device(usb_device *udev);
int usb_deauthorize_device(usb_device *udev);

int usb_init();

// ---- The hub driver --------------------------------------------------------------------------

// The hub driver's port-information ioctl: number of ports, then each port's child address.
constexpr unsigned USBDEVFS_HUB_PORTINFO = 0x40805513;

int usb_hub_init();
void usb_hub_cleanup();
void usb_kick_hub_wq(usb_device *hdev);
void usb_wakeup_notification(usb_device *hdev, unsigned portnum);
int usb_remove_device(usb_device *udev);
int usb_port_disable(usb_device *udev);
int usb_hub_claim_port(usb_device *hdev, unsigned port1, void *owner);
int usb_hub_release_port(usb_device *hdev, unsigned port1, void *owner);
void usb_hub_release_all_ports(usb_device *hdev, void *owner);
bool usb_device_is_owned(usb_device *udev);
usb_device *usb_hub_find_child(usb_device *hdev, int port1);
int usb_hub_clear_tt_buffer(urb *u);
void hub_hc_release_resources(usb_device *udev);
int usb_device_supports_lpm(usb_device *udev);
int usb_disable_lpm(usb_device *udev);
int usb_unlocked_disable_lpm(usb_device *udev);
int usb_disable_ltm(usb_device *udev);
void usb_enable_lpm(usb_device *udev);
void usb_unlocked_enable_lpm(usb_device *udev);
void usb_enable_ltm(usb_device *udev);
// Port resets of USB 2 hubs hold this shared; an EHCI controller's start holds it exclusively.
extern rwsem port_reset_rwsem;

// ---- Small common routines and device-tree lookups -------------------------------------------

unsigned usb_decode_interval(const usb_endpoint_descriptor *epd, usb_device_speed speed);
const char *usb_otg_state_string(int state);
struct device_node;
device_node *usb_of_get_device_node(usb_device *hub, int port1);
device_node *usb_of_get_interface_node(usb_device *udev, u8 config, u8 ifnum);
bool usb_of_has_combined_node(usb_device *udev);

// The dual-role modes of a controller, indexed as their names "", "host", "peripheral", "otg".
enum usb_dr_mode : int {
    USB_DR_MODE_UNKNOWN = 0,
    USB_DR_MODE_HOST,
    USB_DR_MODE_PERIPHERAL,
    USB_DR_MODE_OTG,
};

// The interface types of a controller's PHY, indexed as their names "", "utmi", "utmi_wide",
// "ulpi", "serial", "hsic".
enum usb_phy_interface : int {
    USBPHY_INTERFACE_MODE_UNKNOWN = 0,
    USBPHY_INTERFACE_MODE_UTMI,
    USBPHY_INTERFACE_MODE_UTMIW,
    USBPHY_INTERFACE_MODE_ULPI,
    USBPHY_INTERFACE_MODE_SERIAL,
    USBPHY_INTERFACE_MODE_HSIC,
};

// What an on-the-go controller supports: the revision (0x0200 for 2.0, 0 when unknown) and
// the three protocols.
struct usb_otg_caps {
    u16 otg_rev;
    bool hnp_support;
    bool srp_support;
    bool adp_support;
};

// Device-tree properties of controller and PHY nodes.
usb_phy_interface of_usb_get_phy_mode(device_node *np);
usb_dr_mode of_usb_get_dr_mode_by_phy(device_node *np, int arg0);
bool of_usb_host_tpl_support(device_node *np);
int of_usb_update_otg_caps(device_node *np, usb_otg_caps *otg_caps);
// The companion controller's device, with a reference the caller drops with put_device.
device *usb_of_get_companion_dev(device *dev);

// Firmware properties of a controller device: "maximum-speed", "dr_mode",
// "role-switch-default-mode".
usb_device_speed usb_get_maximum_speed(device *dev);
usb_ssp_rate usb_get_maximum_ssp_rate(device *dev);
usb_dr_mode usb_get_dr_mode(device *dev);
usb_dr_mode usb_get_role_switch_default_mode(device *dev);

// The class descriptors of a communication-class interface, pointers into the parsed buffer.
struct usb_cdc_parsed_header {
    // These pointers borrow from the buffer given to cdc_parse_cdc_header. The record must not be
    // used after that buffer is freed, and the pointers are not to be freed one by one.
    const u8 *usb_cdc_union_desc;
    const u8 *usb_cdc_header_desc;
    const u8 *usb_cdc_call_mgmt_descriptor;
    const u8 *usb_cdc_acm_descriptor;
    const u8 *usb_cdc_country_functional_desc;
    const u8 *usb_cdc_network_terminal_desc;
    const u8 *usb_cdc_ether_desc;
    const u8 *usb_cdc_dmm_desc;
    const u8 *usb_cdc_mdlm_desc;
    const u8 *usb_cdc_mdlm_detail_desc;
    const u8 *usb_cdc_obex_desc;
    const u8 *usb_cdc_ncm_desc;
    const u8 *usb_cdc_mbim_desc;
    const u8 *usb_cdc_mbim_extended_desc;
    bool phonet_magic_present;
};
int cdc_parse_cdc_header(usb_cdc_parsed_header *hdr, usb_interface *intf, u8 *buffer, int buflen);

// ---- Descriptors and configurations ----------------------------------------------------------

int usb_get_configuration(usb_device *dev);
int usb_get_bos_descriptor(usb_device *dev);
void usb_release_bos_descriptor(usb_device *dev);

// ---- Drivers and id matching -----------------------------------------------------------------

constexpr u16 USB_DEVICE_ID_MATCH_VENDOR = 0x001, USB_DEVICE_ID_MATCH_PRODUCT = 0x002,
              USB_DEVICE_ID_MATCH_DEV_LO = 0x004, USB_DEVICE_ID_MATCH_DEV_HI = 0x008,
              USB_DEVICE_ID_MATCH_DEV_CLASS = 0x010, USB_DEVICE_ID_MATCH_DEV_SUBCLASS = 0x020,
              USB_DEVICE_ID_MATCH_DEV_PROTOCOL = 0x040, USB_DEVICE_ID_MATCH_INT_CLASS = 0x080,
              USB_DEVICE_ID_MATCH_INT_SUBCLASS = 0x100, USB_DEVICE_ID_MATCH_INT_PROTOCOL = 0x200,
              USB_DEVICE_ID_MATCH_INT_NUMBER = 0x400, USB_DEVICE_ID_MATCH_DEVICE = 0x003,
              USB_DEVICE_ID_MATCH_INT_INFO = 0x380;

// One row of a driver's match table.
struct usb_device_id {
    // Says which of the fields below are compared; a field whose bit is clear is ignored whatever
    // it holds. For example 0x003 is the vendor bit 0x001 plus the product bit 0x002, and 0x380 is
    // 0x080 + 0x100 + 0x200, the interface class, subclass and protocol.
    u16 match_flags;
    u16 idVendor;
    u16 idProduct;
    // The ends of a range of device releases. Each end has its own flag, so a row can leave the
    // range open on one side by setting only one of them.
    u16 bcdDevice_lo;
    u16 bcdDevice_hi;
    u8 bDeviceClass;
    u8 bDeviceSubClass;
    u8 bDeviceProtocol;
    u8 bInterfaceClass;
    u8 bInterfaceSubClass;
    u8 bInterfaceProtocol;
    u8 bInterfaceNumber;
    // Not selected by any match flag: it is the driver's own value, which probe can read from the
    // usb_device_id it is handed.
    unsigned long driver_info;
};

// An id added at run time through a driver's "new_id" file.
struct usb_dynid {
    list_head node;
    // Held by value, so a run-time id does not depend on the text or table it was built from.
    // Pointers to it die with this entry.
    usb_device_id id;
};

// An interface driver.
struct usb_driver {
    const char *name;
    int (*probe)(usb_interface *intf, const usb_device_id *id);
    void (*disconnect)(usb_interface *intf);
    int (*unlocked_ioctl)(usb_interface *intf, unsigned code, void *buf);
    int (*suspend)(usb_interface *intf, int message);
    int (*resume)(usb_interface *intf);
    int (*reset_resume)(usb_interface *intf);
    int (*pre_reset)(usb_interface *intf);
    int (*post_reset)(usb_interface *intf);
    void (*shutdown)(usb_interface *intf);
    // The driver's fixed rows. Ids added at run time are kept apart in dynids, so this table can
    // stay const.
    const usb_device_id *id_table;
    const attribute_group **dev_groups;
    // Head of a list of usb_dynid entries, linked through their node member. It has to be
    // initialised before anything walks it or adds to it.
    list_head dynids;
    device_driver driver;
    unsigned no_dynamic_id : 1;
    unsigned supports_autosuspend : 1;
    unsigned disable_hub_initiated_lpm : 1;
    unsigned soft_unbind : 1;
};
// Only for a device_driver embedded in a usb_driver. A usb_device_driver also embeds one, at
// another offset, and needs to_usb_device_driver instead; mixing the two gives a pointer to the
// wrong record.
inline usb_driver *to_usb_driver(device_driver *d) { return container_of(d, usb_driver, driver); }

// A driver of whole devices.
struct usb_device_driver {
    const char *name;
    bool (*match)(usb_device *udev);
    int (*probe)(usb_device *udev);
    void (*disconnect)(usb_device *udev);
    int (*suspend)(usb_device *udev, int message);
    int (*resume)(usb_device *udev, int message);
    int (*choose_configuration)(usb_device *udev);
    const attribute_group **dev_groups;
    device_driver driver;
    const usb_device_id *id_table;
    unsigned supports_autosuspend : 1;
    unsigned generic_subclass : 1;
};
inline usb_device_driver *to_usb_device_driver(device_driver *d) { return container_of(d, usb_device_driver, driver); }

extern usb_device_driver usb_generic_driver;
extern mutex usb_dynids_lock;

int usb_register_driver(usb_driver *driver, module *owner, const char *mod_name);
void usb_deregister(usb_driver *driver);
int usb_register_device_driver(usb_device_driver *driver, module *owner);
void usb_deregister_device_driver(usb_device_driver *driver);

bool usb_match_device(usb_device *dev, const usb_device_id *id);
bool usb_match_one_id_intf(usb_device *dev, usb_host_interface *intf, const usb_device_id *id);
bool usb_match_one_id(usb_interface *interface, const usb_device_id *id);
// Returns the matching row rather than a yes or no, so the caller can pass it on to probe with its
// driver_info. The pointer leads into the caller's table, which must outlive its use.
const usb_device_id *usb_match_id(usb_interface *interface, const usb_device_id *id);
const usb_device_id *usb_device_match_id(usb_device *udev, const usb_device_id *id);
bool usb_driver_applicable(usb_device *udev, usb_device_driver *udrv);
ssize_t usb_store_new_id(list_head *dynids, const usb_device_id *id_table, device_driver *driver, const char *buf,
                         size_t count);
ssize_t usb_show_dynids(list_head *dynids, char *buf);

int usb_driver_claim_interface(usb_driver *driver, usb_interface *iface, void *data);
void usb_driver_release_interface(usb_driver *driver, usb_interface *iface);
void usb_forced_unbind_intf(usb_interface *intf);
void usb_unbind_and_rebind_marked_interfaces(usb_device *udev);
int usb_choose_configuration(usb_device *udev);
bool usb_generic_driver_match(usb_device *udev);
int usb_generic_driver_probe(usb_device *udev);
void usb_generic_driver_disconnect(usb_device *udev);

// ---- Interface drivers' character devices (major 180, class "usbmisc") ----------------------

// What an interface driver asks for: node names from name (printed with the minor less
// minor_base), its file operations, the first minor it may take, and an optional node hook.
struct usb_class_driver {
    const char *name;
    char *(*devnode)(const device *dev, umode_t *mode);
    const file_ops *fops;
    // Subtracted from the minor before the name is printed: with a name of "dev%d", a minor_base
    // of 96 and minor 98 the node is dev2.
    int minor_base;
};
constexpr unsigned USB_MAJOR = 180;
int usb_register_dev(usb_interface *intf, usb_class_driver *class_driver);
// Takes the same interface and class driver as the usb_register_dev call it undoes.
void usb_deregister_dev(usb_interface *intf, usb_class_driver *class_driver);

// ---- Configuration and interface changes -----------------------------------------------------

void usb_enable_interface(usb_device *dev, usb_interface *intf, bool reset_eps);
void usb_disable_interface(usb_device *dev, usb_interface *intf, bool reset_hardware);
void usb_disable_device(usb_device *dev, int skip_ep0);
int usb_set_configuration(usb_device *dev, int configuration);
int usb_reset_configuration(usb_device *dev);
int usb_set_interface(usb_device *dev, int ifnum, int alternate);
int usb_driver_set_configuration(usb_device *udev, int config);
void usb_authorize_interface(usb_interface *intf);
void usb_deauthorize_interface(usb_interface *intf);

// ---- Quirks ----------------------------------------------------------------------------------

void usb_detect_quirks(usb_device *udev);
void usb_detect_interface_quirks(usb_device *udev);
bool usb_endpoint_is_ignored(usb_device *udev, usb_host_interface *intf, usb_endpoint_descriptor *epd);
void usb_release_quirk_list();

// ---- Pipes -----------------------------------------------------------------------------------
// bits 30-31 transfer type, 15-18 endpoint, 8-14 device address, 7 direction (1 IN).
constexpr unsigned PIPE_ISOCHRONOUS = 0, PIPE_INTERRUPT = 1, PIPE_CONTROL = 2, PIPE_BULK = 3;
// Yields the direction bit itself, 0 or 0x80, not 0 or 1. It is fit for a condition but not for an
// array index.
inline unsigned usb_pipein(unsigned pipe) { return pipe & USB_DIR_IN; }
// The negation makes this exactly 0 or 1, so unlike usb_pipein it can serve as the direction
// argument of usb_settoggle.
inline unsigned usb_pipeout(unsigned pipe) { return !usb_pipein(pipe); }
inline unsigned usb_pipedevice(unsigned pipe) { return (pipe >> 8) & 0x7f; }
inline unsigned usb_pipeendpoint(unsigned pipe) { return (pipe >> 15) & 0xf; }
// These type numbers are the pipe's own and differ from the transfer type in an endpoint
// descriptor, where control is 0, isochronous 1, bulk 2 and interrupt 3. Never compare the two
// directly.
inline unsigned usb_pipetype(unsigned pipe) { return (pipe >> 30) & 3; }
inline bool usb_pipeisoc(unsigned pipe) { return usb_pipetype(pipe) == PIPE_ISOCHRONOUS; }
inline bool usb_pipeint(unsigned pipe) { return usb_pipetype(pipe) == PIPE_INTERRUPT; }
inline bool usb_pipecontrol(unsigned pipe) { return usb_pipetype(pipe) == PIPE_CONTROL; }
inline bool usb_pipebulk(unsigned pipe) { return usb_pipetype(pipe) == PIPE_BULK; }
inline unsigned __create_pipe(const usb_device *dev, unsigned endpoint)
{
    // Nothing is masked here. The endpoint must be a plain number from 0 to 15, not an endpoint
    // address: 0x81 would set bit 15 and also the stray bit 22, and its direction bit would not
    // land in bit 7, where usb_pipein looks.
    return (unsigned(dev->devnum) << 8) | (endpoint << 15);
}
// The send variants add no direction bit, since OUT is 0 in bit 7. The type constants are
// unsigned, so shifting 2 or 3 up to bit 30 stays within the type.
inline unsigned usb_sndctrlpipe(const usb_device *d, unsigned ep) { return (PIPE_CONTROL << 30) | __create_pipe(d, ep); }
inline unsigned usb_rcvctrlpipe(const usb_device *d, unsigned ep) { return (PIPE_CONTROL << 30) | __create_pipe(d, ep) | USB_DIR_IN; }
inline unsigned usb_sndisocpipe(const usb_device *d, unsigned ep) { return (PIPE_ISOCHRONOUS << 30) | __create_pipe(d, ep); }
inline unsigned usb_rcvisocpipe(const usb_device *d, unsigned ep) { return (PIPE_ISOCHRONOUS << 30) | __create_pipe(d, ep) | USB_DIR_IN; }
inline unsigned usb_sndbulkpipe(const usb_device *d, unsigned ep) { return (PIPE_BULK << 30) | __create_pipe(d, ep); }
// For device 5 and endpoint 2 this gives 0xC0000000 | 0x500 | 0x10000 | 0x80 = 0xC0010580.
// Decoding gives back type 3, endpoint 2, device 5 and IN.
inline unsigned usb_rcvbulkpipe(const usb_device *d, unsigned ep) { return (PIPE_BULK << 30) | __create_pipe(d, ep) | USB_DIR_IN; }
inline unsigned usb_sndintpipe(const usb_device *d, unsigned ep) { return (PIPE_INTERRUPT << 30) | __create_pipe(d, ep); }
inline unsigned usb_rcvintpipe(const usb_device *d, unsigned ep) { return (PIPE_INTERRUPT << 30) | __create_pipe(d, ep) | USB_DIR_IN; }
inline usb_host_endpoint *usb_pipe_endpoint(const usb_device *dev, unsigned pipe)
{
    usb_host_endpoint *const *eps = usb_pipein(pipe) ? dev->ep_in : dev->ep_out;
    // The four-bit endpoint field cannot exceed 15, so the index always fits the 16 slots. The
    // slot is returned as it stands: callers must expect null where no endpoint is entered.
    return eps[usb_pipeendpoint(pipe)];
}
// Data toggles: one bit per endpoint and direction.
inline void usb_settoggle(usb_device *dev, unsigned ep, unsigned out, unsigned bit)
{
    // Clears the endpoint's bit, then puts in the new one: with toggle 0b1010, endpoint 1 and bit
    // 0 the result is 0b1000. The value must be 0 or 1, as a 2 would spill into the next
    // endpoint's bit. The update is not atomic, so writers for the same direction must not
    // overlap.
    dev->toggle[out] = (dev->toggle[out] & ~(1u << ep)) | (bit << ep);
}
int usb_pipe_type_check(usb_device *dev, unsigned pipe);

// ---- URBs ------------------------------------------------------------------------------------

constexpr u32 URB_SHORT_NOT_OK = 0x0001, URB_ISO_ASAP = 0x0002, URB_NO_TRANSFER_DMA_MAP = 0x0004,
              URB_ZERO_PACKET = 0x0040, URB_NO_INTERRUPT = 0x0080, URB_FREE_BUFFER = 0x0100,
              URB_DIR_IN = 0x0200, URB_DIR_OUT = 0, URB_DIR_MASK = URB_DIR_IN,
              URB_DMA_MAP_SINGLE = 0x00010000, URB_DMA_MAP_PAGE = 0x00020000, URB_DMA_MAP_SG = 0x00040000,
              URB_MAP_LOCAL = 0x00080000, URB_SETUP_MAP_SINGLE = 0x00100000, URB_SETUP_MAP_LOCAL = 0x00200000,
              URB_DMA_SG_COMBINED = 0x00400000, URB_ALIGNED_TEMP_BUFFER = 0x00800000;

struct usb_iso_packet_descriptor {
    // Where this packet's data starts within the transfer buffer. Packets keep their own places,
    // so after a short packet the received data is not contiguous.
    u32 offset;
    u32 length;
    u32 actual_length;
    // Separate from urb::status: single packets can fail while others of the same URB carry good
    // data, so each must be looked at.
    int status;
};

struct usb_anchor {
    // Links URBs through their anchor_list member. Call init_usb_anchor before the first use, as
    // the list head, wait queue and lock all need setting up.
    list_head urb_list;
    wait_queue_head wait;
    spinlock_t lock;
    atomic_t suspend_wakeups;
    unsigned poisoned : 1;
};
void init_usb_anchor(usb_anchor *anchor);

using usb_complete_t = void (*)(urb *);

struct urb {
    // The URB is freed when the last reference goes; usb_get_urb takes one and usb_free_urb gives
    // one back, so the latter need not free at once.
    refcount_t kref;
    int unlinked;
    void *hcpriv;
    atomic_t use_count;
    atomic_t reject;
    // Two separate links let an URB be queued on its endpoint and be held by an anchor at the same
    // time. Using one for both would corrupt whichever list it joined first.
    list_head urb_list;
    list_head anchor_list;
    usb_anchor *anchor;
    usb_device *dev;
    usb_host_endpoint *ep;
    unsigned pipe;
    unsigned stream_id;
    int status;
    u32 transfer_flags;
    void *transfer_buffer;
    dma_addr_t transfer_dma;
    scatterlist *sg;
    sg_table *sgt;
    // Kept apart from num_sgs because DMA mapping may merge neighbouring entries. The hardware is
    // given the mapped count, while unmapping needs the original one.
    int num_mapped_sgs;
    int num_sgs;
    u32 transfer_buffer_length;
    // What was really moved, which can be less than transfer_buffer_length; a completion routine
    // must not read an IN buffer beyond it.
    u32 actual_length;
    unsigned char *setup_packet;
    dma_addr_t setup_dma;
    int start_frame;
    // The number of iso_frame_desc entries in use, which must not exceed the iso_packets that
    // usb_alloc_urb was asked for.
    int number_of_packets;
    int interval;
    int error_count;
    void *context;
    usb_complete_t complete;
    // Lies directly behind the record in the same allocation, so an urb declared as an ordinary
    // variable or member has no room for any packet.
    usb_iso_packet_descriptor iso_frame_desc[];
};

inline void usb_fill_control_urb(urb *u, usb_device *dev, unsigned pipe, unsigned char *setup_packet,
                                 void *transfer_buffer, int buffer_length, usb_complete_t complete_fn,
                                 void *context)
{
    // Only these seven fields are written. Flags, scatter list, status and the rest keep their
    // values, so the URB must have been initialised before, and a reused one still carries its old
    // transfer_flags.
    u->dev = dev;
    u->pipe = pipe;
    u->setup_packet = setup_packet;
    u->transfer_buffer = transfer_buffer;
    // A negative length is not caught: -1 would become 0xffffffff, so callers must pass zero or
    // more.
    u->transfer_buffer_length = u32(buffer_length);
    u->complete = complete_fn;
    u->context = context;
}
inline void usb_fill_bulk_urb(urb *u, usb_device *dev, unsigned pipe, void *transfer_buffer, int buffer_length,
                              usb_complete_t complete_fn, void *context)
{
    // Leaves setup_packet and interval alone, the latter being set by usb_fill_int_urb after it
    // has called this function.
    u->dev = dev;
    u->pipe = pipe;
    u->transfer_buffer = transfer_buffer;
    u->transfer_buffer_length = u32(buffer_length);
    u->complete = complete_fn;
    u->context = context;
}
// The interval is in frames at full and low speed, 2^(bInterval-1) microframes above.
inline void usb_fill_int_urb(urb *u, usb_device *dev, unsigned pipe, void *transfer_buffer, int buffer_length,
                             usb_complete_t complete_fn, void *context, int interval)
{
    usb_fill_bulk_urb(u, dev, pipe, transfer_buffer, buffer_length, complete_fn, context);
    // The second test takes in the speeds faster than SuperSpeed and so depends on their being
    // numbered above USB_SPEED_SUPER. High speed has to be named by itself, as it is a lower
    // value.
    if (dev->speed == USB_SPEED_HIGH || dev->speed >= USB_SPEED_SUPER) {
        // Bounds the exponent from below: an interval of 0 would otherwise shift by -1, which is
        // undefined. It becomes 1, giving one microframe.
        if (interval < 1)
            interval = 1;
        // Bounds it from above: 20 becomes 16, which gives 1 << 15 = 32768 microframes.
        if (interval > 16)
            interval = 16;
        // An interval argument of 4 gives 1 << 3 = 8 microframes of 125 microseconds, that is 1
        // ms. The field holds the decoded period, so feeding it back into this function would
        // encode it a second time.
        u->interval = 1 << (interval - 1);
    } else {
        // Stored as given and without limits: 10 means every 10 frames, or 10 ms.
        u->interval = interval;
    }
    u->start_frame = -1;
}
// Reads the direction from transfer_flags, not from the pipe. The fill helpers above do not set
// it, so a zeroed URB just filled with an IN pipe still reads as OUT until the flag is set.
inline int usb_urb_dir_in(const urb *u) { return (u->transfer_flags & URB_DIR_MASK) == URB_DIR_IN; }
// Compared through the mask because URB_DIR_OUT is 0: testing flags & URB_DIR_OUT would never be
// true.
inline int usb_urb_dir_out(const urb *u) { return (u->transfer_flags & URB_DIR_MASK) == URB_DIR_OUT; }

void usb_init_urb(urb *u);
// The packet count fixes the length of the trailing iso_frame_desc array for the URB's whole life;
// pass 0 for the other transfer types.
urb *usb_alloc_urb(int iso_packets, gfp_t mem_flags);
void usb_free_urb(urb *u);
urb *usb_get_urb(urb *u);
int usb_submit_urb(urb *u, gfp_t mem_flags);
int usb_unlink_urb(urb *u);
void usb_kill_urb(urb *u);
void usb_poison_urb(urb *u);
void usb_unpoison_urb(urb *u);
void usb_block_urb(urb *u);
int usb_urb_ep_type_check(const urb *u);

void usb_anchor_urb(urb *u, usb_anchor *anchor);
void usb_unanchor_urb(urb *u);
urb *usb_get_from_anchor(usb_anchor *anchor);
void usb_scuttle_anchored_urbs(usb_anchor *anchor);
void usb_kill_anchored_urbs(usb_anchor *anchor);
void usb_poison_anchored_urbs(usb_anchor *anchor);
void usb_unpoison_anchored_urbs(usb_anchor *anchor);
void usb_anchor_suspend_wakeups(usb_anchor *anchor);
void usb_anchor_resume_wakeups(usb_anchor *anchor);
int usb_wait_anchor_empty_timeout(usb_anchor *anchor, unsigned timeout_ms);
int usb_anchor_empty(usb_anchor *anchor);

// ---- Synchronous messages --------------------------------------------------------------------

constexpr int USB_CTRL_GET_TIMEOUT = 5000, USB_CTRL_SET_TIMEOUT = 5000;

int usb_control_msg(usb_device *dev, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void *data,
                    u16 size, int timeout);
// Takes an endpoint number where usb_control_msg takes a ready pipe, so the direction comes from
// the choice between this function and usb_control_msg_recv. The const data pointer likewise marks
// it as outgoing.
int usb_control_msg_send(usb_device *dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         const void *data, u16 size, int timeout, gfp_t memflags);
int usb_control_msg_recv(usb_device *dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         void *data, u16 size, int timeout, gfp_t memflags);
// The number of bytes moved comes back through actual_length, apart from the return value, so that
// a caller can learn of partial data even when the call reports an error.
int usb_bulk_msg(usb_device *dev, unsigned pipe, void *data, int len, int *actual_length, int timeout);
int usb_bulk_msg_killable(usb_device *dev, unsigned pipe, void *data, int len, int *actual_length, int timeout);
int usb_interrupt_msg(usb_device *dev, unsigned pipe, void *data, int len, int *actual_length, int timeout);
int usb_get_descriptor(usb_device *dev, unsigned char type, unsigned char index, void *buf, int size);
usb_device_descriptor *usb_get_device_descriptor(usb_device *dev);
int usb_get_status(usb_device *dev, int recip, int type, int target, void *data);
int usb_clear_halt(usb_device *dev, unsigned pipe);
void usb_reset_endpoint(usb_device *dev, unsigned epaddr);
int usb_set_isoch_delay(usb_device *dev);
int usb_get_string(usb_device *dev, unsigned short langid, unsigned char index, void *buf, int size);
int usb_string(usb_device *dev, int index, char *buf, size_t size);
char *usb_cache_string(usb_device *udev, int index);
int usb_set_wireless_status(usb_interface *iface, usb_wireless_status status);

// Carries one scatter-gather transfer split over several URBs. usb_sg_init sets it up, then
// usb_sg_wait waits for it; usb_sg_cancel can end it early from another context. The record must
// stay in place until the wait has returned, since the URBs' completions work on it.
struct usb_sg_request {
    int status;
    size_t bytes;
    spinlock_t lock;
    usb_device *dev;
    unsigned pipe;
    int entries;
    // An array of entries pointers, whereas count tracks the URBs still outstanding and so changes
    // as they complete, which is why it must be changed under lock.
    urb **urbs;
    int count;
    completion complete;
};
int usb_sg_init(usb_sg_request *io, usb_device *dev, unsigned pipe, unsigned period, scatterlist *sg, int nents,
                size_t length, gfp_t mem_flags);
void usb_sg_wait(usb_sg_request *io);
void usb_sg_cancel(usb_sg_request *io);

} // namespace vorel
