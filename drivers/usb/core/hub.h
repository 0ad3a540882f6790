// The hub driver's records, shared by the hub driver (hub.cpp) and the port devices (port.cpp).
#pragma once

#include "usb.h"

#include <vorel/kernfs.h>
#include <vorel/mutex.h>
#include <vorel/rwsem.h>
#include <vorel/timer.h>

namespace vorel {

// The hub descriptor as the hub driver keeps it: USB 2 or SuperSpeed layout after the head.
struct usb_hub_descriptor {
    u8 bDescLength;
    u8 bDescriptorType;
    u8 bNbrPorts;
    le16 wHubCharacteristics;
    u8 bPwrOn2PwrGood;
    u8 bHubContrCurrent;
    union {
        struct {
            u8 DeviceRemovable[(USB_MAXCHILDREN + 1 + 7) / 8];
            u8 PortPwrCtrlMask[(USB_MAXCHILDREN + 1 + 7) / 8];
        } __attribute__((packed)) hs;
        struct {
            u8 bHubHdrDecLat;
            le16 wHubDelay;
            le16 DeviceRemovable;
        } __attribute__((packed)) ss;
    } u;
} __attribute__((packed));
static_assert(sizeof(usb_hub_descriptor) == 15);

constexpr u8 USB_DT_SS_HUB = 0x2a;
constexpr unsigned USB_DT_SS_HUB_SIZE = 12;

// wHubCharacteristics.
constexpr u16 HUB_CHAR_LPSM = 0x0003, HUB_CHAR_COMMON_LPSM = 0x0000, HUB_CHAR_INDV_PORT_LPSM = 0x0001,
              HUB_CHAR_COMPOUND = 0x0004, HUB_CHAR_TTTT = 0x0060, HUB_CHAR_PORTIND = 0x0080;

// Port status and change bits beyond the root hub's.
constexpr u16 USB_PORT_STAT_SUSPEND = 0x0004, USB_PORT_STAT_OVERCURRENT = 0x0008,
              USB_PORT_STAT_LINK_STATE = 0x01e0, USB_SS_PORT_STAT_POWER = 0x0200;
constexpr u16 USB_SS_PORT_LS_U0 = 0x0000, USB_SS_PORT_LS_U3 = 0x0060, USB_SS_PORT_LS_SS_DISABLED = 0x0080,
              USB_SS_PORT_LS_RX_DETECT = 0x00a0, USB_SS_PORT_LS_SS_INACTIVE = 0x00c0,
              USB_SS_PORT_LS_POLLING = 0x00e0, USB_SS_PORT_LS_COMP_MOD = 0x0140;
constexpr u16 USB_PORT_STAT_C_ENABLE = 0x0002, USB_PORT_STAT_C_OVERCURRENT = 0x0008,
              USB_PORT_STAT_C_BH_RESET = 0x0020, USB_PORT_STAT_C_LINK_STATE = 0x0040,
              USB_PORT_STAT_C_CONFIG_ERROR = 0x0080;
constexpr u16 HUB_STATUS_LOCAL_POWER = 0x0001, HUB_STATUS_OVERCURRENT = 0x0002;
constexpr u16 HUB_CHANGE_LOCAL_POWER = 0x0001, HUB_CHANGE_OVERCURRENT = 0x0002;

// Feature selectors.
constexpr u16 C_HUB_LOCAL_POWER = 0, C_HUB_OVER_CURRENT = 1;
constexpr u16 USB_PORT_FEAT_LINK_STATE = 5, USB_PORT_FEAT_C_OVER_CURRENT = 19, USB_PORT_FEAT_INDICATOR = 22,
              USB_PORT_FEAT_C_PORT_LINK_STATE = 25, USB_PORT_FEAT_C_PORT_CONFIG_ERROR = 26,
              USB_PORT_FEAT_BH_PORT_RESET = 28, USB_PORT_FEAT_C_BH_PORT_RESET = 29;
constexpr u8 HUB_SET_DEPTH = 12, HUB_CLEAR_TT_BUFFER = 8;
constexpr u8 USB_RT_HUB = USB_TYPE_CLASS | USB_RECIP_DEVICE, USB_RT_PORT = USB_TYPE_CLASS | USB_RECIP_OTHER;

// The transaction translator of a high-speed hub.
struct usb_tt {
    usb_device *hub;
    int multi;
    unsigned think_time;
    void *hcpriv;
    spinlock_t lock;
    list_head clear_list;
    work_item clear_work;
};

// A pending CLEAR_TT_BUFFER request.
struct usb_tt_clear {
    list_head clear_list;
    unsigned tt;
    u16 devinfo;
    usb_hcd *hcd;
    usb_host_endpoint *ep;
};

enum usb_port_connect_type : int {
    USB_PORT_CONNECT_TYPE_UNKNOWN = 0,
    USB_PORT_CONNECT_TYPE_HOT_PLUG,
    USB_PORT_CONNECT_TYPE_HARD_WIRED,
    USB_PORT_NOT_USED,
};

// Port quirks.
constexpr u32 USB_PORT_QUIRK_OLD_SCHEME = 1u << 0, USB_PORT_QUIRK_FAST_ENUM = 1u << 1;

// One downstream port of a hub.
struct usb_port {
    usb_device *child;
    device dev;
    void *port_owner;
    usb_port *peer;
    device *connector;
    usb_port_connect_type connect_type;
    usb_device_state state;
    kernfs_node *state_kn;
    u32 location;
    mutex status_lock;
    u32 over_current_count;
    u8 portnum;
    u32 quirks;
    unsigned early_stop : 1;
    unsigned ignore_event : 1;
    unsigned is_superspeed : 1;
    unsigned usb3_lpm_u1_permit : 1;
    unsigned usb3_lpm_u2_permit : 1;
};
inline usb_port *to_usb_port(device *d) { return container_of(d, usb_port, dev); }

// Indicator modes of a port.
enum hub_led_mode : u8 {
    INDICATOR_AUTO = 0,
    INDICATOR_CYCLE,
    INDICATOR_GREEN_BLINK,
    INDICATOR_GREEN_BLINK_OFF,
    INDICATOR_AMBER_BLINK,
    INDICATOR_AMBER_BLINK_OFF,
    INDICATOR_ALT_BLINK,
    INDICATOR_ALT_BLINK_OFF,
};
// Indicator selectors.
constexpr u16 HUB_LED_AUTO = 0, HUB_LED_AMBER = 1, HUB_LED_GREEN = 2, HUB_LED_OFF = 3;

// One bound hub interface.
struct usb_hub {
    device *intfdev;
    usb_device *hdev;
    refcount_t kref;
    ::vorel::urb *urb;
    u8 (*buffer)[8];
    union {
        struct {
            le16 wHubStatus;
            le16 wHubChange;
        } hub;
        struct {
            le16 wPortStatus;
            le16 wPortChange;
            le32 dwExtPortStatus;
        } port;
    } *status;
    mutex status_mutex;
    int error;
    int nerrors;
    unsigned long event_bits[1];
    unsigned long change_bits[1];
    unsigned long removed_bits[1];
    unsigned long wakeup_bits[1];
    unsigned long power_bits[1];
    unsigned long child_usage_bits[1];
    unsigned long warm_reset_bits[1];
    usb_hub_descriptor *descriptor;
    usb_tt tt;
    unsigned mA_per_port;
    unsigned limited_power : 1;
    unsigned quiescing : 1;
    unsigned disconnected : 1;
    unsigned in_reset : 1;
    unsigned quirk_disable_autosuspend : 1;
    unsigned quirk_check_port_auto_suspend : 1;
    unsigned has_indicators : 1;
    u8 indicator[USB_MAXCHILDREN];
    delayed_work leds;
    delayed_work init_work;
    delayed_work post_resume_work;
    work_item events;
    usb_port **ports;
    timer_list irq_urb_retry;
};

inline bool hub_is_superspeed(const usb_device *hdev) { return hdev->descriptor.bDeviceProtocol == 3; }
bool hub_is_superspeedplus(usb_device *hdev);
inline bool hub_is_port_power_switchable(const usb_hub *hub)
{
    // Bits 0-1: 0 ganged, 1 per port, 2 and 3 no switching.
    return (le16_to_cpu(hub->descriptor->wHubCharacteristics) & HUB_CHAR_LPSM) < 2;
}
inline usb_device *hub_child(const usb_hub *hub, int port1) { return hub->ports[port1 - 1]->child; }

// Delay from power-on to power-good: twice bPwrOn2PwrGood ms, at least 100 ms behind an external hub.
unsigned hub_power_on_good_delay(usb_hub *hub);

extern mutex usb_port_peer_mutex;

// The hub driver's routines the port devices and the tests use.
usb_hub *usb_hub_to_struct_hub(usb_device *hdev);
void hub_get(usb_hub *hub);
void hub_put(usb_hub *hub);
int usb_hub_port_status(usb_hub *hub, int port1, u16 *status, u16 *change);
bool usb_port_is_power_on(usb_hub *hub, unsigned portstatus);
int usb_hub_set_port_power(usb_device *hdev, usb_hub *hub, int port1, bool set);
int usb_clear_port_feature(usb_device *hdev, int port1, int feature);
int hub_port_debounce(usb_hub *hub, int port1, bool must_be_connected);
int hub_port_reset(usb_hub *hub, int port1, usb_device *udev, unsigned delay, bool warm);
int hub_port_init(usb_hub *hub, usb_device *udev, int port1, int retry_counter, usb_device_descriptor *dev_descr);
int get_bMaxPacketSize0(usb_device *udev, usb_device_descriptor *buf, int size, bool first_time);
bool hub_port_stop_enumerate(usb_hub *hub, int port1, int retries);
void usb_ep0_reinit(usb_device *udev);
void kick_hub_wq(usb_hub *hub);
bool descriptors_changed(usb_device *udev, usb_device_descriptor *new_device_descriptor, usb_host_bos *old_bos);
extern workqueue *hub_wq;

// Port devices (port.cpp).
int usb_hub_create_port_device(usb_hub *hub, int port1);
void usb_hub_remove_port_device(usb_hub *hub, int port1);
extern const device_type usb_port_device_type;
const char *usb_connect_type_string(usb_port_connect_type t);

// Device-tree lookups (of.cpp).
usb_port_connect_type usb_of_get_connect_type(usb_device *hub, int port1);

} // namespace vorel
