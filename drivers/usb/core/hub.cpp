// The hub driver: the interface driver "hub" bound to every hub (root hubs included), its
// status interrupt and event work on "usb_hub_wq", port resets and the enumeration of the
// devices behind its ports, their registration with the device model, their disconnection,
// and full device resets.
#include "hub.h"

#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/delay.h>
#include <vorel/device_link.h>
#include <vorel/jiffies.h>
#include <vorel/kasprintf.h>
#include <vorel/kobject.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// ---- Parameters and constants ----------------------------------------------------------------

static bool blinkenlights;
module_param_named("usbcore.", blinkenlights, blinkenlights, bool, 0644);
// Makes the early attempts set the address before the first descriptor read. use_new_scheme()
// combines it with a per-port quirk by OR, so leaving it clear does not cancel the quirk on a port
// that has it.
static bool old_scheme_first;
module_param_named("usbcore.", old_scheme_first, old_scheme_first, bool, 0644);
// When set, the third and fourth enumeration attempts on a port switch to the scheme the first two
// did not use. When clear, all the attempts stay with one scheme.
static bool use_both_schemes = true;
module_param_named("usbcore.", use_both_schemes, use_both_schemes, bool, 0644);
// Timeout in milliseconds for the short device descriptor reads in get_bMaxPacketSize0(). It is
// read for each request, so a new value written at run time applies to the next read.
static int initial_descriptor_timeout = USB_CTRL_GET_TIMEOUT;
module_param_named("usbcore.", initial_descriptor_timeout, initial_descriptor_timeout, int, 0644);

// All values are in milliseconds. The reset times are poll intervals handed to hub_port_reset(),
// and HUB_RESET_TIMEOUT bounds the sum of those intervals in hub_port_wait_reset(), not a clock
// reading.
constexpr unsigned HUB_ROOT_RESET_TIME = 60, HUB_SHORT_RESET_TIME = 10, HUB_LONG_RESET_TIME = 200,
                   HUB_BH_RESET_TIME = 50, HUB_RESET_TIMEOUT = 800;
// These counts nest. hub_port_connect() makes up to 4 attempts, each with up to 2 descriptor
// rounds in hub_port_init(), and a round may send 2 address requests and 3 short descriptor reads.
// Raising one therefore multiplies the longest time a failing device can occupy its port.
constexpr int PORT_RESET_TRIES = 5, PORT_INIT_TRIES = 4, GET_DESCRIPTOR_TRIES = 2, SET_ADDRESS_TRIES = 2,
              GET_MAXPACKET0_TRIES = 3;
constexpr unsigned HUB_DEBOUNCE_TIMEOUT = 2000, HUB_DEBOUNCE_STEP = 25, HUB_DEBOUNCE_STABLE = 100;
constexpr int USB_STS_TIMEOUT = 1000, USB_STS_RETRIES = 5;
constexpr unsigned LED_CYCLE_PERIOD = 666;

workqueue *hub_wq;
// Number of bound hubs that run at high speed, raised in hub_probe() and lowered in
// hub_disconnect(). hub_port_connect() uses it to decide whether a full speed device is worth
// testing for a faster mode: with a count of zero there is no better hub to suggest.
static int highspeed_hubs;
// Held while port devices are created or removed and while hub_port_connect() sets or clears a
// port's child. It may sleep and is taken outside device_state_lock, so that order must be kept.
DEFINE_MUTEX(usb_port_peer_mutex);
// Held for read by a reset on a port that is not SuperSpeed, from before the request until the
// recovery time is over. Such resets can run side by side, while a writer would wait for all of
// them.
DECLARE_RWSEM(port_reset_rwsem);

static void hub_event(work_item *work);
static void hub_activate(usb_hub *hub, int type);
static int hub_port_disable(usb_hub *hub, int port1, int set_state);
static void hub_port_connect(usb_hub *hub, int port1, u16 portstatus, u16 portchange);
static int usb_reset_and_verify_device(usb_device *udev);
static void hub_quiesce(usb_hub *hub);

// HUB_INIT runs inside probe; HUB_INIT2 and HUB_INIT3 continue it from delayed work, so that probe
// does not sleep through the power-on and debounce delays. HUB_POST_RESET does the whole sequence
// in one call and sleeps in place.
enum hub_activation_type { HUB_INIT = 0, HUB_INIT2, HUB_INIT3, HUB_POST_RESET };

// Ports count from 1 and the array from 0, so port 3 is ports[2]. There is no range check: the
// caller must make sure that 1 <= port1 <= maxchild.
static inline usb_port *port_of(usb_hub *hub, int port1) { return hub->ports[port1 - 1]; }

// The hub state is the driver data of interface 0, which is enough because hub_probe() rejects
// hubs with more than one interface. The result is null for an ordinary device, whose maxchild is
// 0, and for a hub that hub_disconnect() has torn down, since that clears both maxchild and the
// driver data. Callers must test for null.
usb_hub *usb_hub_to_struct_hub(usb_device *hdev)
{
    if (!hdev || !hdev->active_config || !hdev->maxchild)
        return nullptr;
    usb_interface *intf = hdev->active_config->interface[0];
    return intf ? static_cast<usb_hub *>(dev_get_drvdata(&intf->dev)) : nullptr;
}

// Protocol 3 marks a SuperSpeed hub and 0x0310 is USB 3.1. The capability pointer is needed too,
// as get_port_ssp_rate() decodes the link speed from it.
bool hub_is_superspeedplus(usb_device *hdev)
{
    return hdev->descriptor.bDeviceProtocol == 3 && le16_to_cpu(hdev->descriptor.bcdUSB) >= 0x0310 &&
           hdev->bos && hdev->bos->ssp_cap;
}

// The descriptor counts in units of 2 ms. A value of 20 gives 40 ms, which is used as it is on a
// root hub and raised to 100 ms on an external one.
unsigned hub_power_on_good_delay(usb_hub *hub)
{
    unsigned delay = hub->descriptor->bPwrOn2PwrGood * 2u;
    // An external hub's ports get at least 100 ms.
    if (hub->hdev->parent && delay < 100)
        delay = 100;
    return delay;
}

// ---- References and kicks --------------------------------------------------------------------

void hub_get(usb_hub *hub) { refcount_inc(&hub->kref); }

// The last reference frees the structure and drops the device and interface references that
// hub_probe() took. Queued event work and a pending activation each hold a reference, so the
// structure can outlive hub_disconnect(); the buffers it points to do not.
void hub_put(usb_hub *hub)
{
    if (!refcount_dec_and_test(&hub->kref))
        return;
    usb_put_dev(hub->hdev);
    usb_put_intf(to_usb_interface(hub->intfdev));
    kfree(hub);
}

void kick_hub_wq(usb_hub *hub)
{
    // A pending work item will see the new event bits anyway, so nothing needs queuing. After a
    // disconnect no new work may start.
    if (hub->disconnected || work_pending(&hub->events))
        return;
    // The reference is taken before queuing because the work may run and drop it in hub_event()
    // before queue_work() has even returned. If another caller queued the work first, queue_work()
    // returns false and the extra reference is given back below.
    hub_get(hub);
    if (queue_work(hub_wq, &hub->events))
        return;
    hub_put(hub);
}

void usb_kick_hub_wq(usb_device *hdev)
{
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    if (hub)
        kick_hub_wq(hub);
}

// Records the port in wakeup_bits and lets hub_event() look at it later, so no request is sent to
// the hub from here. The port number counts from 1, like the bits.
void usb_wakeup_notification(usb_device *hdev, unsigned portnum)
{
    if (!hdev)
        return;
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    if (hub) {
        set_bit(portnum, hub->wakeup_bits);
        kick_hub_wq(hub);
    }
}

// ---- Hub class requests ----------------------------------------------------------------------

static int get_hub_descriptor(usb_device *hdev, usb_hub_descriptor *desc)
{
    int size, dtype;
    if (hub_is_superspeed(hdev)) {
        dtype = USB_DT_SS_HUB;
        size = USB_DT_SS_HUB_SIZE;
    } else {
        dtype = USB_DT_HUB;
        size = sizeof(usb_hub_descriptor);
    }
    int ret = -EINVAL;
    for (int i = 0; i < 3; i++) {
        ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN | USB_RT_HUB,
                              u16(dtype << 8), 0, desc, u16(size), USB_CTRL_GET_TIMEOUT);
        if (hub_is_superspeed(hdev)) {
            if (ret == size)
                return ret;
        } else if (ret >= 9) {
            // The removable bitmap's length follows from the port count.
            if (ret < 7 + desc->bNbrPorts / 8 + 1)
                return -EMSGSIZE;
            return ret;
        }
    }
    return -EINVAL;
}

static int clear_hub_feature(usb_device *hdev, int feature)
{
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_HUB, u16(feature), 0,
                           nullptr, 0, 1000);
}

int usb_clear_port_feature(usb_device *hdev, int port1, int feature)
{
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_PORT, u16(feature),
                           u16(port1), nullptr, 0, 1000);
}

static int set_port_feature(usb_device *hdev, int port1, int feature)
{
    return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_SET_FEATURE, USB_RT_PORT, u16(feature),
                           u16(port1), nullptr, 0, 1000);
}

// The indicator request carries the selector in the high byte of the index and the port in the low
// byte, so selector 2 on port 3 is sent as 0x0203.
static void set_port_led(usb_hub *hub, int port1, int selector)
{
    usb_port *port_dev = port_of(hub, port1);
    int status = set_port_feature(hub->hdev, (selector << 8) | port1, USB_PORT_FEAT_INDICATOR);
    dev_dbg(&port_dev->dev, "indicator %s status %d\n", selector == HUB_LED_AUTO ? "auto" : "set", status);
}

static int get_hub_status(usb_device *hdev, void *data)
{
    // The starting value is one of the two retryable errors, which lets the first pass run.
    // Timeouts and stalls are tried again up to USB_STS_RETRIES times; any other result ends the
    // loop.
    int status = -ETIMEDOUT;
    for (int i = 0; i < USB_STS_RETRIES && (status == -ETIMEDOUT || status == -EPIPE); i++)
        status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | USB_RT_HUB, 0, 0,
                                 data, 4, USB_STS_TIMEOUT);
    return status;
}

static int get_port_status(usb_device *hdev, int port1, void *data, u16 value, u16 length)
{
    int status = -ETIMEDOUT;
    for (int i = 0; i < USB_STS_RETRIES && (status == -ETIMEDOUT || status == -EPIPE); i++)
        status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | USB_RT_PORT,
                                 value, u16(port1), data, length, USB_STS_TIMEOUT);
    return status;
}

// Type 0 asks for the plain 4-byte status, any other type for 8 bytes that also hold the extended
// status. On success it returns 0. A reply shorter than requested becomes -EIO, and on failure the
// output arguments are left unwritten, so callers must check the result or preset them.
static int hub_ext_port_status(usb_hub *hub, int port1, int type, u16 *status, u16 *change, u32 *ext_status)
{
    u16 len = type ? 8 : 4;
    // hub->status is one buffer shared by all ports and by hub_hub_status(). The mutex is held
    // from the request until the values are copied out; otherwise a second request could overwrite
    // the reply.
    mutex_lock(&hub->status_mutex);
    int ret = get_port_status(hub->hdev, port1, &hub->status->port, u16(type), len);
    if (ret < len) {
        if (ret != -ENODEV)
            dev_err(hub->intfdev, "%s failed (err = %d)\n", "hub_ext_port_status", ret);
        if (ret >= 0)
            ret = -EIO;
    } else {
        *status = le16_to_cpu(hub->status->port.wPortStatus);
        *change = le16_to_cpu(hub->status->port.wPortChange);
        if (type && ext_status)
            *ext_status = le32_to_cpu(hub->status->port.dwExtPortStatus);
        ret = 0;
        // A root hub's PHY hears about connects and disconnects.
        if (!hub->hdev->parent && (*change & USB_PORT_STAT_C_CONNECTION)) {
            usb_hcd *hcd = bus_to_hcd(hub->hdev->bus);
            if (*status & USB_PORT_STAT_CONNECTION)
                usb_phy_roothub_notify_connect(hcd->phy_roothub, port1 - 1, USB_SPEED_UNKNOWN);
            else
                usb_phy_roothub_notify_disconnect(hcd->phy_roothub, port1 - 1, USB_SPEED_UNKNOWN);
        }
    }
    mutex_unlock(&hub->status_mutex);
    return ret;
}

int usb_hub_port_status(usb_hub *hub, int port1, u16 *status, u16 *change)
{
    return hub_ext_port_status(hub, port1, 0, status, change, nullptr);
}

// Shares the buffer and the mutex with the port status reads. The outputs are written on success
// only, so a caller that ignores the result has to preset them, as hub_event() does with its
// status variable.
static int hub_hub_status(usb_hub *hub, u16 *status, u16 *change)
{
    mutex_lock(&hub->status_mutex);
    int ret = get_hub_status(hub->hdev, &hub->status->hub);
    if (ret < 0) {
        if (ret != -ENODEV)
            dev_err(hub->intfdev, "%s failed (err = %d)\n", "hub_hub_status", ret);
    } else {
        *status = le16_to_cpu(hub->status->hub.wHubStatus);
        *change = le16_to_cpu(hub->status->hub.wHubChange);
        ret = 0;
    }
    mutex_unlock(&hub->status_mutex);
    return ret;
}

// The power bit sits at a different position in the SuperSpeed status word, so the hub type has to
// be known before a raw status can be judged.
bool usb_port_is_power_on(usb_hub *hub, unsigned portstatus)
{
    if (hub_is_superspeed(hub->hdev))
        return portstatus & USB_SS_PORT_STAT_POWER;
    return portstatus & USB_PORT_STAT_POWER;
}

// power_bits records the wanted power state and changes only after the hub has accepted the
// request. hub_power_on() later replays these bits, so a port switched off here stays off when the
// others are powered again.
int usb_hub_set_port_power(usb_device *hdev, usb_hub *hub, int port1, bool set)
{
    int ret = set ? set_port_feature(hdev, port1, USB_PORT_FEAT_POWER)
                  : usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
    if (ret)
        return ret;
    if (set)
        set_bit(unsigned(port1), hub->power_bits);
    else
        clear_bit(unsigned(port1), hub->power_bits);
    return 0;
}

// Sends each port the state recorded in power_bits, which means it can also switch ports off.
// Results are ignored, so one refusing port does not keep the rest without power. Pass do_delay as
// false when the caller waits in another way, as hub_activate() does with its delayed work.
static void hub_power_on(usb_hub *hub, bool do_delay)
{
    for (int port1 = 1; port1 <= hub->hdev->maxchild; port1++) {
        if (test_bit(unsigned(port1), hub->power_bits))
            set_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
        else
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
    }
    if (do_delay)
        msleep(hub_power_on_good_delay(hub));
}

static int hub_set_port_link_state(usb_hub *hub, int port1, unsigned link_status)
{
    return set_port_feature(hub->hdev, port1 | int(link_status << 3), USB_PORT_FEAT_LINK_STATE);
}

static int hub_port_disable(usb_hub *hub, int port1, int set_state)
{
    usb_port *port_dev = port_of(hub, port1);
    usb_device *hdev = hub->hdev;
    int ret = 0;
    if (!hub->error) {
        if (hub_is_superspeed(hub->hdev))
            ret = hub_set_port_link_state(hub, port1, USB_SS_PORT_LS_U3 >> 5);
        else
            ret = usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
    }
    // Marking the child as not attached is left to the caller. hub_port_init() passes 0, because
    // the device may get another attempt, while the final failure paths pass 1.
    if (port_dev->child && set_state)
        usb_set_device_state(port_dev->child, USB_STATE_NOTATTACHED);
    if (ret && ret != -ENODEV)
        dev_err(&port_dev->dev, "cannot disable (err = %d)\n", ret);
    return ret;
}

int usb_port_disable(usb_device *udev)
{
    usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
    return hub ? hub_port_disable(hub, udev->portnum, 0) : -EINVAL;
}

// Takes a device out of service although it is still plugged in. The order matters: removed_bits
// is set before the hub is kicked, so that when hub_port_connect() runs it disconnects the child
// and then declines to enumerate the same device again. The bit is cleared once the port shows a
// disconnect or a connect change.
int usb_remove_device(usb_device *udev)
{
    if (!udev->parent)
        return -EINVAL;
    usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
    if (!hub)
        return -EINVAL;
    set_bit(udev->portnum, hub->removed_bits);
    hub_port_disable(hub, udev->portnum, 1);
    set_bit(udev->portnum, hub->change_bits);
    kick_hub_wq(hub);
    return 0;
}

// ---- Port ownership and lookups --------------------------------------------------------------

static int find_port_owner(usb_device *hdev, unsigned port1, void ***ppowner)
{
    if (hdev->state == USB_STATE_NOTATTACHED)
        return -ENODEV;
    if (port1 == 0 || int(port1) > hdev->maxchild)
        return -EINVAL;
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    if (!hub)
        return -EINVAL;
    *ppowner = &port_of(hub, int(port1))->port_owner;
    return 0;
}

int usb_hub_claim_port(usb_device *hdev, unsigned port1, void *owner)
{
    void **powner;
    int rc = find_port_owner(hdev, port1, &powner);
    if (rc)
        return rc;
    // Ownership is exclusive and not counted. A second claim gets -EBUSY even when it comes from
    // the present owner.
    if (*powner)
        return -EBUSY;
    *powner = owner;
    return 0;
}

int usb_hub_release_port(usb_device *hdev, unsigned port1, void *owner)
{
    void **powner;
    int rc = find_port_owner(hdev, port1, &powner);
    if (rc)
        return rc;
    // The caller must name the owner it claimed with, so one user cannot release another's port.
    // Releasing a port that is not claimed gives -ENOENT too, unless the owner passed is null.
    if (*powner != owner)
        return -ENOENT;
    *powner = nullptr;
    return 0;
}

void usb_hub_release_all_ports(usb_device *hdev, void *owner)
{
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    if (!hub)
        return;
    for (int port1 = 1; port1 <= hdev->maxchild; port1++)
        if (port_of(hub, port1)->port_owner == owner)
            port_of(hub, port1)->port_owner = nullptr;
}

bool usb_device_is_owned(usb_device *udev)
{
    if (udev->state == USB_STATE_NOTATTACHED || !udev->parent)
        return false;
    usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
    return hub && port_of(hub, udev->portnum)->port_owner;
}

usb_device *usb_hub_find_child(usb_device *hdev, int port1)
{
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    if (!hub || port1 < 1 || port1 > hdev->maxchild)
        return nullptr;
    return port_of(hub, port1)->child;
}

// Sets the bit of each hard-wired port in the hub descriptor held in memory, where a set bit means
// the device cannot be removed. Bit 0 belongs to no port: port 9 is byte 1, bit 1 in the older
// layout and bit 9 of the single word in the SuperSpeed one. set_usb_port_removable() reads these
// bits later.
void usb_hub_adjust_deviceremovable(usb_device *hdev, usb_hub_descriptor *desc)
{
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    if (!hub)
        return;
    for (int i = 1; i <= hdev->maxchild; i++) {
        if (port_of(hub, i)->connect_type != USB_PORT_CONNECT_TYPE_HARD_WIRED)
            continue;
        if (hub_is_superspeed(hdev)) {
            desc->u.ss.DeviceRemovable = cpu_to_le16(u16(le16_to_cpu(desc->u.ss.DeviceRemovable) | (1u << i)));
        } else {
            desc->u.hs.DeviceRemovable[i / 8] |= u8(1u << (i % 8));
        }
    }
}

// Works from the leaves upwards: the devices below a hub are released before the hub itself. The
// controller's reset_device hook does the release and is optional.
void hub_hc_release_resources(usb_device *udev)
{
    usb_hub *hub = usb_hub_to_struct_hub(udev);
    if (hub)
        for (int i = 0; i < udev->maxchild; i++)
            if (hub->ports[i]->child)
                hub_hc_release_resources(hub->ports[i]->child);
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->reset_device)
        hcd->driver->reset_device(hcd, udev);
}

// Link power management: this system has no power management, so nothing is ever enabled.
int usb_disable_lpm(usb_device *) { return 0; }
int usb_unlocked_disable_lpm(usb_device *) { return 0; }
int usb_disable_ltm(usb_device *) { return 0; }
void usb_enable_lpm(usb_device *) {}
void usb_unlocked_enable_lpm(usb_device *) {}
void usb_enable_ltm(usb_device *) {}

// High and full speed devices must set bit 1 of the attributes in the USB 2.0 extension
// capability, which start at byte 3. SuperSpeed devices must report at least one exit latency that
// is not zero, and their parent must be capable as well, so a hub without support rules it out for
// the whole tree below. A device without a BOS gets 0.
int usb_device_supports_lpm(usb_device *udev)
{
    if (udev->quirks & USB_QUIRK_NO_LPM || !udev->bos)
        return 0;
    if (udev->speed == USB_SPEED_HIGH || udev->speed == USB_SPEED_FULL) {
        const u8 *ext = static_cast<const u8 *>(udev->bos->ext_cap);
        return ext && (get_unaligned_le32(ext + 3) & 0x2);
    }
    const u8 *ss = static_cast<const u8 *>(udev->bos->ss_cap);
    if (!ss) {
        dev_info(&udev->dev, "No LPM exit latency info found, disabling LPM.\n");
        return 0;
    }
    // bU1DevExitLat at 7, wU2DevExitLat at 8.
    if (ss[7] == 0 && get_unaligned_le16(ss + 8) == 0) {
        if (udev->parent)
            dev_info(&udev->dev, "LPM exit latency is zeroed, disabling LPM.\n");
        else
            dev_info(&udev->dev, "We don't know the algorithms for LPM for this host, disabling LPM.\n");
        return 0;
    }
    if (!udev->parent || udev->parent->lpm_capable)
        return 1;
    return 0;
}

// ---- Transaction translators -----------------------------------------------------------------

static void hub_tt_work(work_item *work)
{
    usb_hub *hub = container_of(work, usb_hub, tt.clear_work);
    unsigned long flags;
    spin_lock_irqsave(&hub->tt.lock, flags);
    while (!list_empty(&hub->tt.clear_list)) {
        usb_tt_clear *clear = list_first_entry(&hub->tt.clear_list, &usb_tt_clear::clear_list);
        list_del(&clear->clear_list);
        spin_unlock_irqrestore(&hub->tt.lock, flags);

        usb_device *hdev = hub->hdev;
        int status;
        auto send = [&](u16 devinfo) {
            return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_CLEAR_TT_BUFFER, USB_RT_PORT, devinfo,
                                   u16(clear->tt), nullptr, 0, 1000);
        };
        // Bits 11 and 12 hold the endpoint type, and 0 means control. If clearing the opposite
        // direction fails, the second request is skipped and the first error is reported.
        if (((clear->devinfo >> 11) & 3) == 0) {
            // A control endpoint has both directions cleared, the other one first.
            status = send(u16(clear->devinfo ^ 0x8000));
            if (status == 0)
                status = send(clear->devinfo);
        } else {
            status = send(clear->devinfo);
        }
        if (status && status != -ENODEV)
            dev_err(&hdev->dev, "clear tt %d (%04x) error %d\n", clear->tt, clear->devinfo, status);
        const hc_driver *drv = clear->hcd->driver;
        // The controller is told even when the request failed, because it is waiting for the
        // endpoint to be released. The entry is freed only after this call, which still reads it.
        if (drv->clear_tt_buffer_complete)
            drv->clear_tt_buffer_complete(clear->hcd, clear->ep);
        kfree(clear);
        spin_lock_irqsave(&hub->tt.lock, flags);
    }
    spin_unlock_irqrestore(&hub->tt.lock, flags);
}

// Queues the clear instead of sending it, since this may run where sleeping is not allowed; hence
// also the atomic allocation. If that fails it returns -ENOMEM and nothing is queued.
int usb_hub_clear_tt_buffer(urb *u)
{
    usb_device *udev = u->dev;
    unsigned pipe = u->pipe;
    usb_tt *tt = udev->tt;
    usb_tt_clear *clear = static_cast<usb_tt_clear *>(kmalloc(sizeof(*clear), GFP_ATOMIC));
    if (!clear) {
        dev_err(&udev->dev, "can't save CLEAR_TT_BUFFER state\n");
        return -ENOMEM;
    }
    // A hub with one translator per port needs the port number here; with a single shared
    // translator the number is 1.
    clear->tt = tt->multi ? unsigned(udev->tt_port) : 1;
    // The request value packs the endpoint into the low 4 bits, the address from bit 4, the type
    // from bit 11 and the direction into bit 15. Endpoint 2 IN of a bulk pipe at address 5 gives
    // 0x0002 + 0x0050 + 0x1000 + 0x8000 = 0x9052.
    clear->devinfo = u16(usb_pipeendpoint(pipe));
    clear->devinfo |= u16(udev->devaddr << 4);
    clear->devinfo |= usb_pipecontrol(pipe) ? 0 : (2u << 11);
    if (usb_pipein(pipe))
        clear->devinfo |= 1u << 15;
    clear->hcd = bus_to_hcd(udev->bus);
    clear->ep = u->ep;
    unsigned long flags;
    spin_lock_irqsave(&tt->lock, flags);
    list_add_tail(&clear->clear_list, &tt->clear_list);
    schedule_work(&tt->clear_work);
    spin_unlock_irqrestore(&tt->lock, flags);
    return 0;
}

// ---- Indicators ------------------------------------------------------------------------------

static void led_work(work_item *work)
{
    usb_hub *hub = container_of(to_delayed_work(work), usb_hub, leds);
    usb_device *hdev = hub->hdev;
    unsigned changed = 0;
    int cursor = -1;
    if (hdev->state != USB_STATE_CONFIGURED || hub->quiescing)
        return;
    for (int i = 0; i < hdev->maxchild; i++) {
        unsigned selector, mode;
        switch (hub->indicator[i]) {
        case INDICATOR_CYCLE:
            cursor = i;
            selector = HUB_LED_AUTO;
            mode = INDICATOR_AUTO;
            break;
        case INDICATOR_GREEN_BLINK:
            selector = HUB_LED_GREEN;
            mode = INDICATOR_GREEN_BLINK_OFF;
            break;
        case INDICATOR_GREEN_BLINK_OFF:
            selector = HUB_LED_OFF;
            mode = INDICATOR_GREEN_BLINK;
            break;
        case INDICATOR_AMBER_BLINK:
            selector = HUB_LED_AMBER;
            mode = INDICATOR_AMBER_BLINK_OFF;
            break;
        case INDICATOR_AMBER_BLINK_OFF:
            selector = HUB_LED_OFF;
            mode = INDICATOR_AMBER_BLINK;
            break;
        case INDICATOR_ALT_BLINK:
            selector = HUB_LED_GREEN;
            mode = INDICATOR_ALT_BLINK_OFF;
            break;
        case INDICATOR_ALT_BLINK_OFF:
            selector = HUB_LED_AMBER;
            mode = INDICATOR_ALT_BLINK;
            break;
        default:
            continue;
        }
        if (selector != HUB_LED_AUTO)
            changed = 1;
        set_port_led(hub, i + 1, int(selector));
        hub->indicator[i] = u8(mode);
    }
    // The moving light runs only when no port is blinking. The port that had it was set back to
    // automatic in the loop, and the next one now turns green. With 4 ports a cursor of 3 becomes
    // 4 % 4 = 0, and a starting cursor of -1 selects port 1.
    if (!changed && blinkenlights) {
        cursor++;
        cursor %= hdev->maxchild;
        set_port_led(hub, cursor + 1, HUB_LED_GREEN);
        hub->indicator[cursor] = INDICATOR_CYCLE;
        changed++;
    }
    if (changed)
        queue_delayed_work(system_power_efficient_wq, &hub->leds, msecs_to_jiffies(LED_CYCLE_PERIOD));
}

// ---- The status interrupt --------------------------------------------------------------------

static void hub_resubmit_irq_urb(usb_hub *hub)
{
    // hub_quiesce() sets this flag before it stops the timer and kills the urb. Without the test,
    // the completion or the timer would put the urb back into use during the teardown.
    if (hub->quiescing)
        return;
    int status = usb_submit_urb(hub->urb, GFP_ATOMIC);
    // These three errors mean that the device or its endpoint is going away, so trying again is
    // pointless. Anything else is taken as temporary and retried by the timer after one second.
    if (status && status != -ENODEV && status != -EPERM && status != -ESHUTDOWN) {
        dev_err(hub->intfdev, "resubmit --> %d\n", status);
        mod_timer(&hub->irq_urb_retry, jiffies + HZ);
    }
}

static void hub_retry_irq_urb(timer_list *t)
{
    usb_hub *hub = container_of(t, usb_hub, irq_urb_retry);
    hub_resubmit_irq_urb(hub);
}

// Completion of the status change urb. It copies the reported bitmap into event_bits and leaves
// the real work to hub_event(), because it runs in a context that may not sleep.
static void hub_irq(urb *u)
{
    usb_hub *hub = static_cast<usb_hub *>(u->context);
    int status = u->status;
    switch (status) {
    // The urb was unlinked or the controller is shutting down. Returning without a new submission
    // is what lets usb_kill_urb() finish.
    case -ENOENT:
    case -ECONNRESET:
    case -ESHUTDOWN:
        return;
    default:
        // Up to nine errors in a row are simply retried. The tenth is stored in hub->error, which
        // makes hub_event() reset the hub. While an error is already recorded, later failures are
        // only retried and do not replace it.
        if ((++hub->nerrors < 10) || hub->error)
            goto resubmit;
        hub->error = status;
        fallthrough;
    case 0: {
        // The bitmap arrives with the lowest byte first: bit 0 is the hub itself and bit n is port
        // n. A first byte of 0x04 therefore reports port 2. Building the word byte by byte gives
        // the same bits on a machine of either byte order.
        unsigned long bits = 0;
        const u8 *b = *hub->buffer;
        for (unsigned i = 0; i < u->actual_length && i < sizeof(unsigned long); i++)
            bits |= static_cast<unsigned long>(b[i]) << (8 * i);
        hub->event_bits[0] = bits;
        break;
    }
    }
    hub->nerrors = 0;
    kick_hub_wq(hub);
resubmit:
    hub_resubmit_irq_urb(hub);
}

// ---- Activation ------------------------------------------------------------------------------

static void hub_init_func2(work_item *ws)
{
    usb_hub *hub = container_of(to_delayed_work(ws), usb_hub, init_work);
    hub_activate(hub, HUB_INIT2);
}

static void hub_init_func3(work_item *ws)
{
    usb_hub *hub = container_of(to_delayed_work(ws), usb_hub, init_work);
    hub_activate(hub, HUB_INIT3);
}

// Brings the ports into service in stages: power them, wait, read and clear the changes left over,
// mark the ports that need attention, wait for connections to settle, then start the status urb.
// One hub reference is taken on the first call and carried along through the delayed stages; each
// way out of the sequence drops it exactly once.
static void hub_activate(usb_hub *hub, int type)
{
    usb_device *hdev = hub->hdev;
    bool need_debounce_delay = false;

    if (type == HUB_INIT2 || type == HUB_INIT3) {
        // A disconnect or reset of the hub holds its device lock while it waits for this
        // work: the work then gives up instead of waiting for the lock.
        while (!device_trylock(&hdev->dev)) {
            if (hub->disconnected || hub->quiescing) {
                hub_put(hub);
                return;
            }
            msleep(1);
        }
        if (hub->disconnected) {
            device_unlock(&hdev->dev);
            hub_put(hub);
            return;
        }
        if (type == HUB_INIT3)
            goto init3;
        goto init2;
    }
    hub_get(hub);

    // A SuperSpeed hub routes packets by its depth in the tree and has to be told it. Hubs
    // directly below the root hub are at level 1 and get depth 0. A failure is logged and
    // activation goes on.
    if (hdev->parent && hub_is_superspeed(hdev)) {
        int ret = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_SET_DEPTH, USB_RT_HUB, u16(hdev->level - 1),
                                  0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
        if (ret < 0)
            dev_err(hub->intfdev, "set hub depth failed\n");
    }
    // Probe returns here, and the reference now belongs to the queued work. The rest of the
    // sequence runs in hub_init_func2() once the ports' power has settled.
    if (type == HUB_INIT) {
        unsigned delay = hub_power_on_good_delay(hub);
        hub_power_on(hub, false);
        INIT_DELAYED_WORK(&hub->init_work, hub_init_func2);
        queue_delayed_work(system_power_efficient_wq, &hub->init_work, msecs_to_jiffies(delay));
        return;
    }
    hub_power_on(hub, true);

init2:
    for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
        usb_port *port_dev = port_of(hub, port1);
        usb_device *udev = port_dev->child;
        u16 portstatus, portchange;
        // The values are preset to zero, and a failed read ends the scan. The sequence then still
        // goes on to start the status urb.
        portstatus = portchange = 0;
        if (usb_hub_port_status(hub, port1, &portstatus, &portchange))
            break;
        if ((portstatus & USB_PORT_STAT_ENABLE) || (udev && udev->state == USB_STATE_NOTATTACHED)) {
            // The port is counted as disabled from here on.
            if (!hub_is_superspeed(hdev))
                usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
            portstatus &= u16(~USB_PORT_STAT_ENABLE);
        } else if (hub_is_superspeed(hdev) &&
                   (portstatus & USB_PORT_STAT_LINK_STATE) == USB_SS_PORT_LS_POLLING) {
            need_debounce_delay = true;
        }
        // Old change bits are acknowledged so that the hub can report the next change. Each one
        // found also means the port was active just now, so the connection gets time to settle
        // before any event is handled.
        if (portchange & USB_PORT_STAT_C_CONNECTION) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        }
        if (portchange & USB_PORT_STAT_C_ENABLE) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
        }
        if (portchange & USB_PORT_STAT_C_RESET) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
        }
        if ((portchange & USB_PORT_STAT_C_BH_RESET) && hub_is_superspeed(hdev)) {
            need_debounce_delay = true;
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
        }
        if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
            clear_bit(unsigned(port1), hub->removed_bits);

        // Decides whether hub_event() has to look at the port. A child that is already marked
        // gone, or that may not persist, must be disconnected. A persistent child is checked again
        // if its port has power, which ends in hub_port_connect_change() comparing descriptors. An
        // empty port matters only if something is connected or an over-current condition shows.
        if (udev) {
            if (udev->state == USB_STATE_NOTATTACHED) {
                set_bit(unsigned(port1), hub->change_bits);
            } else if (!udev->persist_enabled) {
                usb_set_device_state(udev, USB_STATE_NOTATTACHED);
                set_bit(unsigned(port1), hub->change_bits);
            } else if (test_bit(unsigned(port1), hub->power_bits)) {
                set_bit(unsigned(port1), hub->change_bits);
            }
        } else if ((portstatus & (USB_PORT_STAT_CONNECTION | USB_PORT_STAT_OVERCURRENT)) ||
                   (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_OVERCURRENT))) {
            set_bit(unsigned(port1), hub->change_bits);
        }
    }

    if (need_debounce_delay) {
        unsigned delay = HUB_DEBOUNCE_STABLE;
        // The delayed stage does not sleep here with the device lock held; it queues the third
        // stage and unlocks. The reference is not dropped, since it passes to that work. A call
        // after a reset has no such work and sleeps in place.
        if (type == HUB_INIT2) {
            INIT_DELAYED_WORK(&hub->init_work, hub_init_func3);
            queue_delayed_work(system_power_efficient_wq, &hub->init_work, msecs_to_jiffies(delay));
            device_unlock(&hdev->dev);
            return;
        }
        msleep(delay);
    }
init3:
    // The flag has to be cleared before the urb is submitted. With the flag still set, the first
    // completion would not be resubmitted and hub_event() would return early.
    hub->quiescing = 0;
    {
        int status = usb_submit_urb(hub->urb, GFP_NOIO);
        if (status < 0)
            dev_err(hub->intfdev, "activate --> %d\n", status);
    }
    if (hub->has_indicators && blinkenlights)
        queue_delayed_work(system_power_efficient_wq, &hub->leds, LED_CYCLE_PERIOD);
    kick_hub_wq(hub);
    if (type == HUB_INIT2 || type == HUB_INIT3)
        device_unlock(&hdev->dev);
    hub_put(hub);
}

// ---- Probe and configuration -----------------------------------------------------------------

static int hub_configure(usb_hub *hub, usb_endpoint_descriptor *endpoint)
{
    usb_hcd *hcd;
    usb_device *hdev = hub->hdev;
    device *hub_dev = hub->intfdev;
    u16 hubstatus, hubchange;
    u16 wHubCharacteristics;
    unsigned pipe;
    int maxp, ret, i;
    const char *message = "out of memory";
    unsigned unit_load, full_load;
    int maxchild;

    hub->buffer = static_cast<u8(*)[8]>(kmalloc(sizeof(*hub->buffer), GFP_KERNEL));
    hub->status = static_cast<decltype(hub->status)>(kmalloc(sizeof(*hub->status), GFP_KERNEL));
    hub->descriptor = static_cast<usb_hub_descriptor *>(kzalloc(sizeof(*hub->descriptor), GFP_KERNEL));
    if (!hub->buffer || !hub->status || !hub->descriptor) {
        ret = -ENOMEM;
        goto fail;
    }
    mutex_init(&hub->status_mutex);

    ret = get_hub_descriptor(hdev, hub->descriptor);
    if (ret < 0) {
        message = "can't read hub descriptor";
        goto fail;
    }
    // The port count sizes the array and indexes the bitmaps, so it is checked before either is
    // used. A SuperSpeed hub may have 15 ports at most. A hub with no ports is refused as well.
    maxchild = USB_MAXCHILDREN;
    if (hub_is_superspeed(hdev))
        maxchild = 15;
    if (hub->descriptor->bNbrPorts > maxchild) {
        message = "hub has too many ports!";
        ret = -ENODEV;
        goto fail;
    } else if (!hub->descriptor->bNbrPorts) {
        message = "hub doesn't have any ports!";
        ret = -ENODEV;
        goto fail;
    }
    if (hub_is_superspeed(hdev)) {
        // The delay adds up along the path from the root: the parent's total, this hub's own delay
        // and 40 more for each hub. It is capped at 65535 to fit the 16-bit field. hub_port_init()
        // copies the total to the devices below before it calls usb_set_isoch_delay().
        unsigned delay = le16_to_cpu(hub->descriptor->u.ss.wHubDelay);
        if (hdev->parent)
            delay += hdev->parent->hub_delay;
        delay += 40;
        hdev->hub_delay = u16(delay < 65535 ? delay : 65535);
    }
    maxchild = hub->descriptor->bNbrPorts;
    dev_info(hub_dev, "%d port%s detected\n", maxchild, maxchild == 1 ? "" : "s");

    hub->ports = static_cast<usb_port **>(kcalloc(unsigned(maxchild), sizeof(usb_port *), GFP_KERNEL));
    if (!hub->ports) {
        ret = -ENOMEM;
        goto fail;
    }
    wHubCharacteristics = le16_to_cpu(hub->descriptor->wHubCharacteristics);
    if (hub_is_superspeed(hdev)) {
        unit_load = 150;
        full_load = 900;
    } else {
        unit_load = 100;
        full_load = 500;
    }

    spin_lock_init(&hub->tt.lock);
    INIT_LIST_HEAD(&hub->tt.clear_list);
    INIT_WORK(&hub->tt.clear_work, hub_tt_work);
    // Protocol 1 is a high speed hub with a single translator, protocol 2 one that can run a
    // translator per port after switching to alternate setting 1. If the switch fails, the hub is
    // used with the single one. tt.hub stays null for other hubs, and hub_port_init() relies on
    // that to detect a parent without a translator.
    switch (hdev->descriptor.bDeviceProtocol) {
    case 1:
        hub->tt.hub = hdev;
        break;
    case 2:
        ret = usb_set_interface(hdev, 0, 1);
        if (ret == 0)
            hub->tt.multi = 1;
        else
            dev_err(hub_dev, "Using single TT (err %d)\n", ret);
        hub->tt.hub = hdev;
        break;
    default:
        break;
    }
    // The field gives the translator's think time in steps of 8 full speed bit times, stored here
    // as 666 ns each. A value of 0x40 therefore means 3 * 666 = 1998. Zero is ambiguous, so it
    // counts as one step only if the device protocol is not 0.
    switch (wHubCharacteristics & HUB_CHAR_TTTT) {
    case 0x00:
        if (hdev->descriptor.bDeviceProtocol != 0)
            hub->tt.think_time = 666;
        break;
    case 0x20:
        hub->tt.think_time = 666 * 2;
        break;
    case 0x40:
        hub->tt.think_time = 666 * 3;
        break;
    case 0x60:
        hub->tt.think_time = 666 * 4;
        break;
    }
    if (wHubCharacteristics & HUB_CHAR_PORTIND)
        hub->has_indicators = 1;

    {
        u16 devstat;
        ret = usb_get_status(hdev, USB_RECIP_DEVICE, USB_STATUS_TYPE_STANDARD, 0, &devstat);
        if (ret) {
            message = "can't get hub status";
            goto fail;
        }
        hcd = bus_to_hcd(hdev->bus);
        // A root hub takes the controller's budget, or full load for every port if none is given.
        // If the total is below one full load, all of it becomes the per-port limit and the hub
        // counts as limited. An external hub without its own supply gives one unit load per port:
        // with 500 mA, a hub current of 100 and 4 ports, 400 mA remain, just enough for 4 * 100.
        if (hdev == hdev->bus->root_hub) {
            if (hcd->power_budget > 0)
                hdev->bus_ma = u16(hcd->power_budget);
            else
                hdev->bus_ma = u16(full_load * unsigned(maxchild));
            if (hdev->bus_ma >= full_load) {
                hub->mA_per_port = full_load;
            } else {
                hub->mA_per_port = hdev->bus_ma;
                hub->limited_power = 1;
            }
        } else if ((devstat & (1 << USB_DEVICE_SELF_POWERED)) == 0) {
            int remaining = hdev->bus_ma - hub->descriptor->bHubContrCurrent;
            hub->limited_power = 1;
            if (remaining < maxchild * int(unit_load))
                dev_warn(hub_dev, "insufficient power available to use all downstream ports\n");
            hub->mA_per_port = unit_load;
        } else {
            hub->mA_per_port = full_load;
        }
    }

    ret = hub_hub_status(hub, &hubstatus, &hubchange);
    if (ret < 0) {
        message = "can't get hub status";
        goto fail;
    }

    pipe = usb_rcvintpipe(hdev, unsigned(usb_endpoint_num(endpoint)));
    maxp = usb_endpoint_maxp(endpoint);
    // The transfer may not be longer than the 8-byte buffer, whatever packet size the endpoint
    // announces.
    if (maxp > int(sizeof(*hub->buffer)))
        maxp = int(sizeof(*hub->buffer));
    hub->urb = usb_alloc_urb(0, GFP_KERNEL);
    if (!hub->urb) {
        ret = -ENOMEM;
        goto fail;
    }
    usb_fill_int_urb(hub->urb, hdev, pipe, *hub->buffer, maxp, hub_irq, hub, endpoint->bInterval);

    if (hub->has_indicators && blinkenlights)
        hub->indicator[0] = INDICATOR_CYCLE;

    // maxchild becomes the number of ports really created. If port 3 of 4 fails, it is set to 2,
    // and hub_disconnect() then removes ports 2 and 1 and does not touch the rest. It also has to
    // be set before hub_activate(), whose loops run up to it.
    mutex_lock(&usb_port_peer_mutex);
    for (i = 0; i < maxchild; i++) {
        ret = usb_hub_create_port_device(hub, i + 1);
        if (ret < 0) {
            dev_err(hub->intfdev, "couldn't create port%d device.\n", i + 1);
            break;
        }
    }
    hdev->maxchild = i;
    mutex_unlock(&usb_port_peer_mutex);
    if (ret < 0)
        goto fail;

    if (hcd->driver->update_hub_device) {
        ret = hcd->driver->update_hub_device(hcd, hdev, &hub->tt, GFP_KERNEL);
        if (ret < 0) {
            message = "can't update HCD hub info";
            goto fail;
        }
    }
    usb_hub_adjust_deviceremovable(hdev, hub->descriptor);
    hub_activate(hub, HUB_INIT);
    return 0;

fail:
    dev_err(hub_dev, "config failed, %s (err %d)\n", message, ret);
    return ret;
}

static void hub_disconnect(usb_interface *intf);

static int hub_probe(usb_interface *intf, const usb_device_id *id)
{
    usb_host_interface *desc = intf->cur_altsetting;
    usb_device *hdev = interface_to_usbdev(intf);

    // Other functions take the hub state from interface 0 of the active configuration, so a device
    // with several interfaces or configurations is refused here.
    if (hdev->descriptor.bNumConfigurations > 1 || hdev->active_config->desc.bNumInterfaces > 1) {
        dev_err(&intf->dev, "Invalid hub with more than one config or interface\n");
        return -EINVAL;
    }
    if (hdev->level == 6) {
        dev_err(&intf->dev, "Unsupported bus topology: hub nested too deep\n");
        return -E2BIG;
    }
    // A hub interface must have exactly one endpoint, an interrupt IN one, since the status urb is
    // built from endpoint 0 of the interface without further checks.
    if ((desc->desc.bInterfaceSubClass != 0 && desc->desc.bInterfaceSubClass != 1) ||
        desc->desc.bNumEndpoints != 1 || !usb_endpoint_is_int_in(&desc->endpoint[0].desc)) {
        dev_err(&intf->dev, "bad descriptor, ignoring hub\n");
        return -EIO;
    }
    usb_endpoint_descriptor *endpoint = &desc->endpoint[0].desc;

    dev_info(&intf->dev, "USB hub found\n");
    usb_hub *hub = static_cast<usb_hub *>(kzalloc(sizeof(*hub), GFP_KERNEL));
    if (!hub)
        return -ENOMEM;
    refcount_set(&hub->kref, 1);
    hub->intfdev = &intf->dev;
    hub->hdev = hdev;
    INIT_DELAYED_WORK(&hub->leds, led_work);
    // The null function marks a hub that has not been activated yet. hub_quiesce() tests it before
    // flushing, because probe may fail before hub_activate() has set a real function.
    INIT_DELAYED_WORK(&hub->init_work, nullptr);
    INIT_DELAYED_WORK(&hub->post_resume_work, [](work_item *w) {
        hub_put(container_of(to_delayed_work(w), usb_hub, post_resume_work));
    });
    INIT_WORK(&hub->events, hub_event);
    timer_setup(&hub->irq_urb_retry, hub_retry_irq_urb, 0);
    spin_lock_init(&hub->tt.lock);
    INIT_LIST_HEAD(&hub->tt.clear_list);
    INIT_WORK(&hub->tt.clear_work, hub_tt_work);
    // Both references belong to the hub structure and are dropped in hub_put(), which keeps the
    // device and the interface usable for work that still runs after the disconnect.
    usb_get_intf(intf);
    usb_get_dev(hdev);
    dev_set_drvdata(&intf->dev, hub);
    intf->needs_remote_wakeup = 1;
    if (hdev->speed == USB_SPEED_HIGH)
        highspeed_hubs++;

    if (id->driver_info & 1)
        hub->quirk_check_port_auto_suspend = 1;
    if (id->driver_info & 2)
        hub->quirk_disable_autosuspend = 1;
    // The shorter interval is written into the parsed descriptor, and setting the interface again
    // makes the endpoint be set up with it. hub_configure() reads the same descriptor afterwards,
    // so the urb gets the new interval too.
    if ((id->driver_info & 4) && desc->endpoint[0].desc.bInterval > 9) {
        desc->endpoint[0].desc.bInterval = 9;
        usb_set_interface(hdev, 0, 0);
    }

    int ret = hub_configure(hub, endpoint);
    if (ret >= 0)
        return 0;
    // Uses the normal disconnect path to undo whatever hub_configure() had reached, including the
    // driver data and the references taken above. The original error is only logged; the caller
    // sees -ENODEV.
    hub_disconnect(intf);
    return -ENODEV;
}

// Stops all activity of a hub before a disconnect or a reset, and from hub_event() when the hub
// itself is gone. The quiescing flag comes first, since it keeps the urb, the activation work and
// the indicator work from starting again while they are being stopped. It tolerates null ports and
// a null urb, so it also serves a failed probe.
static void hub_quiesce(usb_hub *hub)
{
    usb_device *hdev = hub->hdev;
    unsigned long flags;
    local_irq_save(flags);
    hub->quiescing = 1;
    local_irq_restore(flags);
    if (hub->ports)
        for (int i = 0; i < hdev->maxchild; ++i)
            if (hub->ports[i]->child)
                usb_disconnect(&hub->ports[i]->child);
    timer_delete_sync(&hub->irq_urb_retry);
    // The caller holds the hub's device lock, which the activation work needs. Flushing does not
    // deadlock, because that work only tries the lock and gives up when it sees the quiescing
    // flag.
    if (hub->init_work.work.func)
        flush_delayed_work(&hub->init_work);
    if (hub->urb)
        usb_kill_urb(hub->urb);
    if (hub->has_indicators)
        cancel_delayed_work_sync(&hub->leds);
    if (hub->tt.hub)
        flush_work(&hub->tt.clear_work);
}

// Tears the hub down in a fixed order: stop the activity, make the hub impossible to find, remove
// the ports, free the buffers and drop the probe reference. Event work that is still queued holds
// its own reference; it finds the disconnected flag set and touches none of the freed buffers.
static void hub_disconnect(usb_interface *intf)
{
    usb_hub *hub = static_cast<usb_hub *>(dev_get_drvdata(&intf->dev));
    usb_device *hdev = interface_to_usbdev(intf);

    hub->disconnected = 1;
    hub->error = 0;
    hub_quiesce(hub);

    mutex_lock(&usb_port_peer_mutex);
    unsigned long flags;
    // maxchild and the driver data change together under the spinlock, so that hub_ioctl() cannot
    // walk the ports while they are being removed. The old count is kept in port1 for the removal
    // loop.
    spin_lock_irqsave(&device_state_lock, flags);
    int port1 = hdev->maxchild;
    hdev->maxchild = 0;
    dev_set_drvdata(&intf->dev, nullptr);
    spin_unlock_irqrestore(&device_state_lock, flags);
    for (; port1 > 0; --port1)
        usb_hub_remove_port_device(hub, port1);
    mutex_unlock(&usb_port_peer_mutex);

    if (hub->hdev->speed == USB_SPEED_HIGH)
        highspeed_hubs--;
    usb_free_urb(hub->urb);
    hub->urb = nullptr;
    kfree(hub->ports);
    kfree(hub->descriptor);
    kfree(hub->status);
    kfree(hub->buffer);
    hub_put(hub);
}

// usb_reset_device() calls this before it resets the hub. Quiescing disconnects every device
// below, so after the reset the ports are enumerated afresh, started by hub_post_reset().
static int hub_pre_reset(usb_interface *intf)
{
    usb_hub *hub = static_cast<usb_hub *>(dev_get_drvdata(&intf->dev));
    hub_quiesce(hub);
    hub->in_reset = 1;
    return 0;
}

static int hub_post_reset(usb_interface *intf)
{
    usb_hub *hub = static_cast<usb_hub *>(dev_get_drvdata(&intf->dev));
    hub->in_reset = 0;
    hub_activate(hub, HUB_POST_RESET);
    return 0;
}

// Expects a 128-byte buffer: the port count in byte 0, then one address per port. A hub with 4
// ports and a single device, number 7, on port 2 yields 4, 0, 7, 0, 0 and a return value of 5. The
// spinlock keeps the child pointers valid during the copy. If the hub is not bound, the count is
// 0.
static int hub_ioctl(usb_interface *intf, unsigned code, void *user_data)
{
    usb_device *hdev = interface_to_usbdev(intf);
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    if (code != USBDEVFS_HUB_PORTINFO)
        return -ENOSYS;
    // Number of ports, then each port's child address or 0.
    u8 *info = static_cast<u8 *>(user_data);
    ::vorel::memset(info, 0, 128);
    unsigned long flags;
    spin_lock_irqsave(&device_state_lock, flags);
    int n = 0;
    if (hdev->devnum > 0 && hub) {
        n = hdev->maxchild;
        for (int i = 0; i < n && i < 127; i++) {
            usb_device *child = hub->ports[i]->child;
            info[1 + i] = child ? u8(child->devnum) : 0;
        }
    }
    info[0] = u8(n);
    spin_unlock_irqrestore(&device_state_lock, flags);
    return n + 1;
}

// driver_info holds the bits that hub_probe() tests: 1 marks a port check for autosuspend, 2
// disables autosuspend and 4 shortens the interrupt interval. Entries for particular devices stand
// before the two class entries, so a scan from the top meets them first. The empty entry ends the
// table.
static const usb_device_id hub_id_table[] = {
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_CLASS,
     .idVendor = 0x0424, .idProduct = 0x5534, .bInterfaceClass = USB_CLASS_HUB, .driver_info = 2},
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, .idVendor = 0x04b4, .idProduct = 0x6570,
     .driver_info = 2},
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_CLASS, .idVendor = 0x05e3,
     .bInterfaceClass = USB_CLASS_HUB, .driver_info = 1},
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, .idVendor = 0x0451, .idProduct = 0x8142,
     .driver_info = 2},
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, .idVendor = 0x0451, .idProduct = 0x8140,
     .driver_info = 2},
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, .idVendor = 0x0424, .idProduct = 0x4913,
     .driver_info = 4},
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, .idVendor = 0x0424, .idProduct = 0x4914,
     .driver_info = 4},
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, .idVendor = 0x0424, .idProduct = 0x4915,
     .driver_info = 4},
    {.match_flags = USB_DEVICE_ID_MATCH_DEV_CLASS, .bDeviceClass = USB_CLASS_HUB},
    {.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_CLASS_HUB},
    {},
};

static usb_driver hub_driver = {
    .name = "hub",
    .probe = hub_probe,
    .disconnect = hub_disconnect,
    .unlocked_ioctl = hub_ioctl,
    .pre_reset = hub_pre_reset,
    .post_reset = hub_post_reset,
    .id_table = hub_id_table,
    .supports_autosuspend = 1,
};

// The workqueue is freezable, so hub events pause while the system's tasks are frozen. If it
// cannot be created, the driver registration is taken back before the failure is returned.
int usb_hub_init()
{
    if (usb_register_driver(&hub_driver, nullptr, "usbcore") < 0) {
        pr_err("%s: can't register hub driver\n", "usbcore");
        return -1;
    }
    hub_wq = alloc_workqueue("usb_hub_wq", WQ_FREEZABLE | WQ_PERCPU, 0);
    if (hub_wq)
        return 0;
    usb_deregister(&hub_driver);
    pr_err("%s: can't allocate workqueue for usb hub\n", "usbcore");
    return -1;
}

void usb_hub_cleanup()
{
    destroy_workqueue(hub_wq);
    hub_wq = nullptr;
    usb_deregister(&hub_driver);
}

// ---- Events ----------------------------------------------------------------------------------

static bool hub_port_warm_reset_required(usb_hub *hub, int port1, u16 portstatus)
{
    if (!hub_is_superspeed(hub->hdev))
        return false;
    if (test_bit(unsigned(port1), hub->warm_reset_bits))
        return true;
    u16 link_state = portstatus & USB_PORT_STAT_LINK_STATE;
    return link_state == USB_SS_PORT_LS_SS_INACTIVE || link_state == USB_SS_PORT_LS_COMP_MOD;
}

// The port's "over_current_count" file and a change event on the hub interface tell user space.
static void port_over_current_notify(usb_port *port_dev)
{
    sysfs_notify(&port_dev->dev.kobj, nullptr, "over_current_count");
    device *hub_dev = port_dev->dev.parent;
    char *port_dev_path = kobject_get_path(&port_dev->dev.kobj, GFP_KERNEL);
    if (!port_dev_path)
        return;
    // The array is zeroed and has one entry more than it has strings, which gives the null that
    // ends the environment. If either string could not be allocated, the event is skipped; freeing
    // a null pointer is harmless.
    char *envp[3] = {};
    envp[0] = kasprintf(GFP_KERNEL, "OVER_CURRENT_PORT=%s", port_dev_path);
    envp[1] = kasprintf(GFP_KERNEL, "OVER_CURRENT_COUNT=%u", port_dev->over_current_count);
    if (envp[0] && envp[1])
        kobject_uevent_env(&hub_dev->kobj, KOBJ_CHANGE, envp);
    kfree(envp[1]);
    kfree(envp[0]);
    kfree(port_dev_path);
}

static void hub_port_connect_change(usb_hub *hub, int port1, u16 portstatus, u16 portchange);

// Handles one port with its status_lock held by hub_event(). It acknowledges each change the port
// reports and boils them down to one question, connect_change, whose answer decides whether
// hub_port_connect_change() runs. The lock is released and taken again on some paths.
static void port_event(usb_hub *hub, int port1)
{
    usb_port *port_dev = port_of(hub, port1);
    usb_device *udev = port_dev->child;
    usb_device *hdev = hub->hdev;
    u16 portstatus, portchange;
    // change_bits is only read here; hub_port_connect_change() clears it once it has handled the
    // change. The event and wakeup bits are cleared before the status is read, so that an event
    // arriving during the work sets them again and is not lost.
    bool connect_change = test_bit(unsigned(port1), hub->change_bits);
    clear_bit(unsigned(port1), hub->event_bits);
    clear_bit(unsigned(port1), hub->wakeup_bits);

    if (usb_hub_port_status(hub, port1, &portstatus, &portchange) < 0)
        return;

    if (portchange & USB_PORT_STAT_C_CONNECTION) {
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        connect_change = true;
    }
    if (portchange & USB_PORT_STAT_C_ENABLE) {
        if (!connect_change)
            dev_dbg(&port_dev->dev, "enable change, status %08x\n", portstatus);
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
        // A port that went off without a connect change while it has a child was disabled by the
        // hub itself. Treating this as a connect change makes the device be enumerated again.
        if (!(portstatus & USB_PORT_STAT_ENABLE) && !connect_change && udev) {
            dev_err(&port_dev->dev, "disabled by hub (EMI?), re-enabling...\n");
            connect_change = true;
        }
    }
    // Over-current cuts the power, perhaps on more ports than this one. After 100 ms all the ports
    // get their recorded power state again, and the status is read once more to see whether the
    // condition is still there.
    if (portchange & USB_PORT_STAT_C_OVERCURRENT) {
        u16 status = 0, unused;
        port_dev->over_current_count++;
        port_over_current_notify(port_dev);
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_OVER_CURRENT);
        msleep(100);
        hub_power_on(hub, true);
        usb_hub_port_status(hub, port1, &status, &unused);
        if (status & USB_PORT_STAT_OVERCURRENT)
            dev_err(&port_dev->dev, "over-current condition\n");
    }
    if (portchange & USB_PORT_STAT_C_RESET)
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
    if ((portchange & USB_PORT_STAT_C_BH_RESET) && hub_is_superspeed(hdev))
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
    if (portchange & USB_PORT_STAT_C_LINK_STATE)
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_PORT_LINK_STATE);
    if (portchange & USB_PORT_STAT_C_CONFIG_ERROR) {
        dev_warn(&port_dev->dev, "config error\n");
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_PORT_CONFIG_ERROR);
    }

    // Enumeration was stopped early on this port and its events are to be ignored. The test stands
    // after the acknowledgements above, as an uncleared change bit would keep the hub reporting
    // the port.
    if (port_dev->early_stop && port_dev->ignore_event)
        return;

    if (hub_port_warm_reset_required(hub, port1, portstatus)) {
        if (udev) {
            // Up to 100 ms are allowed for the status to settle, since a bad link state may only
            // be the first sign of a device being unplugged. The branch below then works with the
            // refreshed status.
            for (int i = 0; i < 5; i++) {
                msleep(20);
                if (usb_hub_port_status(hub, port1, &portstatus, &portchange) < 0)
                    break;
            }
        }
        if (!udev || !(portstatus & USB_PORT_STAT_CONNECTION) || udev->state == USB_STATE_NOTATTACHED) {
            int status = hub_port_reset(hub, port1, nullptr, HUB_BH_RESET_TIME, true);
            if (status < 0)
                hub_port_disable(hub, port1, 1);
            // Nothing is connected after the warm reset and there was no device before, so there
            // is nothing to connect or disconnect.
            if (status == -ENOTCONN && !udev)
                connect_change = false;
        } else {
            // usb_reset_device() takes this port's status_lock itself, and the device lock has to
            // be taken before it. Keeping the lock here would deadlock. A failed reset kicks the
            // hub again on its own, so the connect change can be dropped.
            mutex_unlock(&port_dev->status_lock);
            usb_lock_device(udev);
            usb_reset_device(udev);
            usb_unlock_device(udev);
            mutex_lock(&port_dev->status_lock);
            connect_change = false;
        }
    }

    if (connect_change)
        hub_port_connect_change(hub, port1, portstatus, portchange);
}

// Runs on the workqueue with the reference that kick_hub_wq() took, and drops it on every path.
// The hub's device lock is held throughout, so a disconnect or reset of the hub and its events
// exclude each other. Ports are handled first, then the hub's own status.
static void hub_event(work_item *work)
{
    usb_hub *hub = container_of(work, usb_hub, events);
    usb_device *hdev = hub->hdev;
    device *hub_dev = hub->intfdev;
    u16 hubstatus, hubchange;

    usb_lock_device(hdev);
    if (hub->disconnected)
        goto out_hdev_lock;
    if (hdev->state == USB_STATE_NOTATTACHED) {
        hub->error = -ENODEV;
        hub_quiesce(hub);
        goto out_hdev_lock;
    }
    if (hub->quiescing)
        goto out_hdev_lock;

    // Ten interrupt errors in a row lead here. The reset passes through hub_pre_reset() and
    // hub_post_reset(), so the status urb is running again afterwards. If it fails, the error
    // stays recorded and the next event tries again.
    if (hub->error) {
        dev_dbg(hub_dev, "resetting for error %d\n", hub->error);
        int ret = usb_reset_device(hdev);
        if (ret) {
            dev_dbg(hub_dev, "error resetting hub: %d\n", ret);
            goto out_hdev_lock;
        }
        hub->nerrors = 0;
        hub->error = 0;
    }

    for (int i = 1; i <= hdev->maxchild; i++) {
        usb_port *port_dev = port_of(hub, i);
        if (test_bit(unsigned(i), hub->event_bits) || test_bit(unsigned(i), hub->change_bits) ||
            test_bit(unsigned(i), hub->wakeup_bits)) {
            mutex_lock(&port_dev->status_lock);
            port_event(hub, i);
            mutex_unlock(&port_dev->status_lock);
        }
    }

    // Bit 0 of the bitmap stands for the hub as a whole. It is cleared by the test itself, before
    // the status is read, so a later change is not missed.
    if (test_and_clear_bit(0, hub->event_bits) == 0) {
        ;
    } else if (hub_hub_status(hub, &hubstatus, &hubchange) < 0) {
        dev_err(hub_dev, "get_hub_status failed\n");
    } else {
        if (hubchange & HUB_CHANGE_LOCAL_POWER) {
            clear_hub_feature(hdev, C_HUB_LOCAL_POWER);
            // A set status bit means the local supply is lost. The hub then counts as limited, and
            // hub_power_remaining() starts to work out a budget.
            hub->limited_power = (hubstatus & HUB_STATUS_LOCAL_POWER) ? 1 : 0;
        }
        if (hubchange & HUB_CHANGE_OVERCURRENT) {
            u16 status = 0, unused;
            clear_hub_feature(hdev, C_HUB_OVER_CURRENT);
            msleep(500);
            hub_power_on(hub, true);
            hub_hub_status(hub, &status, &unused);
            if (status & HUB_STATUS_OVERCURRENT)
                dev_err(hub_dev, "over-current condition\n");
        }
    }

out_hdev_lock:
    usb_unlock_device(hdev);
    hub_put(hub);
}

// ---- Port reset ------------------------------------------------------------------------------

int hub_port_debounce(usb_hub *hub, int port1, bool must_be_connected)
{
    int ret;
    u16 portchange, portstatus;
    unsigned connection = 0xffff;
    int total_time, stable_time = 0;
    usb_port *port_dev = port_of(hub, port1);

    for (total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
        ret = usb_hub_port_status(hub, port1, &portstatus, &portchange);
        if (ret < 0)
            return ret;
        if (!(portchange & USB_PORT_STAT_C_CONNECTION) && (portstatus & USB_PORT_STAT_CONNECTION) == connection) {
            // With must_be_connected, time spent stably disconnected does not count, so an empty
            // port ends in a timeout and not in success.
            if (!must_be_connected || connection == USB_PORT_STAT_CONNECTION)
                stable_time += HUB_DEBOUNCE_STEP;
            if (stable_time >= int(HUB_DEBOUNCE_STABLE))
                break;
        } else {
            stable_time = 0;
            connection = portstatus & USB_PORT_STAT_CONNECTION;
        }
        if (portchange & USB_PORT_STAT_C_CONNECTION)
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        if (total_time >= int(HUB_DEBOUNCE_TIMEOUT))
            break;
        msleep(HUB_DEBOUNCE_STEP);
    }
    dev_dbg(&port_dev->dev, "debounce total %dms stable %dms status 0x%x\n", total_time, stable_time, portstatus);
    if (stable_time < int(HUB_DEBOUNCE_STABLE))
        return -ETIMEDOUT;
    return portstatus;
}

// Looks up the link's speed entry in the hub's SuperSpeedPlus capability. The low 4 bits of the
// extended status select the entry, and bits 8 to 11 and 12 to 15 hold the lane counts minus one.
// An entry with 10 Gb/s gives Gen 2x1 on one lane and Gen 2x2 on two, while 5 Gb/s on two lanes
// gives Gen 1x2. Without a matching entry the rate is unknown.
static usb_ssp_rate get_port_ssp_rate(usb_device *hdev, u32 ext_portstatus)
{
    const u8 *ssp_cap = hdev->bos ? static_cast<const u8 *>(hdev->bos->ssp_cap) : nullptr;
    if (!ssp_cap)
        return USB_SSP_GEN_UNKNOWN;
    unsigned ssid = ext_portstatus & 0xf;
    unsigned ssac = get_unaligned_le32(ssp_cap + 4) & 0x1f;
    unsigned rx_lanes = ((ext_portstatus >> 8) & 0xf) + 1;
    unsigned tx_lanes = ((ext_portstatus >> 12) & 0xf) + 1;
    for (unsigned i = 0; i <= ssac; i++) {
        u32 attr = get_unaligned_le32(ssp_cap + 12 + 4 * i);
        if ((attr & 0xf) != ssid)
            continue;
        unsigned lse = (attr >> 4) & 3, st = (attr >> 6) & 3, lp = (attr >> 14) & 3;
        unsigned mantissa = attr >> 16;
        // Only symmetric SuperSpeedPlus sublinks have a rate.
        if (st == 1 || st == 2 || lp != 1)
            return USB_SSP_GEN_UNKNOWN;
        // The exponent says whether the mantissa counts Gb/s (3) or Mb/s (2), so 10 with exponent
        // 3 and 10000 with exponent 2 both give 10. Lower exponents are too slow to matter and
        // count as 0.
        unsigned speed_gbps = lse == 3 ? mantissa : lse == 2 ? mantissa / 1000 : 0;
        if (speed_gbps >= 10)
            return rx_lanes == 2 && tx_lanes == 2 ? USB_SSP_GEN_2x2 : USB_SSP_GEN_2x1;
        if (speed_gbps >= 5 && rx_lanes == 2 && tx_lanes == 2)
            return USB_SSP_GEN_1x2;
        return USB_SSP_GEN_UNKNOWN;
    }
    return USB_SSP_GEN_UNKNOWN;
}

// Waits for the end of a reset and then stores the speed and the lane counts in udev. -EBUSY means
// the reset did not finish or the port is not enabled, -ENOTCONN that nothing usable is there, and
// -EAGAIN that the connection changed meanwhile. udev may be null if only the port matters.
static int hub_port_wait_reset(usb_hub *hub, int port1, usb_device *udev, unsigned delay, bool warm)
{
    int delay_time, ret;
    u16 portstatus, portchange;
    u32 ext_portstatus = 0;

    for (delay_time = 0; delay_time < int(HUB_RESET_TIMEOUT); delay_time += int(delay)) {
        msleep(delay);
        if (hub_is_superspeedplus(hub->hdev))
            ret = hub_ext_port_status(hub, port1, 2, &portstatus, &portchange, &ext_portstatus);
        else
            ret = usb_hub_port_status(hub, port1, &portstatus, &portchange);
        if (ret < 0)
            return ret;
        if (!(portstatus & USB_PORT_STAT_RESET) && (portstatus & USB_PORT_STAT_CONNECTION))
            break;
        // Short polls come first, long ones later. Starting with 10 ms, the status is read at
        // counts 0, 10 and 20, then the step becomes 200 and reads follow at 220, 420 and 620. The
        // next count, 820, is past the limit of 800.
        if (delay_time >= 2 * int(HUB_SHORT_RESET_TIME))
            delay = HUB_LONG_RESET_TIME;
        dev_dbg(&port_of(hub, port1)->dev, "not %sreset yet, waiting %dms\n", warm ? "warm " : "", delay);
    }
    if (portstatus & USB_PORT_STAT_RESET)
        return -EBUSY;
    if (hub_port_warm_reset_required(hub, port1, portstatus))
        return -ENOTCONN;
    if (!(portstatus & USB_PORT_STAT_CONNECTION))
        return -ENOTCONN;
    // A connect change during the reset means the device may have been exchanged. The change is
    // acknowledged and the caller resets the port again.
    if (!hub_is_superspeed(hub->hdev) && (portchange & USB_PORT_STAT_C_CONNECTION)) {
        usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        return -EAGAIN;
    }
    if (!(portstatus & USB_PORT_STAT_ENABLE))
        return -EBUSY;
    if (!udev)
        return 0;
    if (hub_is_superspeedplus(hub->hdev)) {
        udev->rx_lanes = ((ext_portstatus >> 8) & 0xf) + 1;
        udev->tx_lanes = ((ext_portstatus >> 12) & 0xf) + 1;
        udev->ssp_rate = get_port_ssp_rate(hub->hdev, ext_portstatus);
    } else {
        udev->rx_lanes = 1;
        udev->tx_lanes = 1;
        udev->ssp_rate = USB_SSP_GEN_UNKNOWN;
    }
    // The speed is known only now, after the reset. The high and low speed bits have that meaning
    // on a USB 2 hub alone, so SuperSpeed hubs are sorted out first; if neither bit is set, the
    // device runs at full speed.
    if (udev->ssp_rate != USB_SSP_GEN_UNKNOWN)
        udev->speed = USB_SPEED_SUPER_PLUS;
    else if (hub_is_superspeed(hub->hdev))
        udev->speed = USB_SPEED_SUPER;
    else if (portstatus & USB_PORT_STAT_HIGH_SPEED)
        udev->speed = USB_SPEED_HIGH;
    else if (portstatus & USB_PORT_STAT_LOW_SPEED)
        udev->speed = USB_SPEED_LOW;
    else
        udev->speed = USB_SPEED_FULL;
    return 0;
}

// Resets a port, with up to five tries, and leaves udev in the default state at address 0, or
// marked as not attached on failure. udev may be null. An ordinary reset turns into a warm one if
// the link state calls for it, either at the start or after a try. Warm resets are refused with
// -EINVAL on other hubs.
int hub_port_reset(usb_hub *hub, int port1, usb_device *udev, unsigned delay, bool warm)
{
    int i, status;
    u16 portchange, portstatus;
    usb_port *port_dev = port_of(hub, port1);
    int reset_recovery_time;

    if (!hub_is_superspeed(hub->hdev)) {
        if (warm) {
            dev_err(hub->intfdev, "only USB3 hub support warm reset\n");
            return -EINVAL;
        }
        // Taken for non-SuperSpeed hubs only, and released under the same condition at the end.
        // The early return above comes before it, so a new return between here and the end must
        // not skip the release.
        down_read(&port_reset_rwsem);
    } else if (!warm) {
        if (usb_hub_port_status(hub, port1, &portstatus, &portchange) == 0)
            if (hub_port_warm_reset_required(hub, port1, portstatus))
                warm = true;
    }
    clear_bit(unsigned(port1), hub->warm_reset_bits);

    for (i = 0; i < PORT_RESET_TRIES; i++) {
        status = set_port_feature(hub->hdev, port1, warm ? USB_PORT_FEAT_BH_PORT_RESET : USB_PORT_FEAT_RESET);
        if (status == -ENODEV) {
            ;
        } else if (status) {
            dev_err(&port_dev->dev, "cannot %sreset (err = %d)\n", warm ? "warm " : "", status);
        } else {
            status = hub_port_wait_reset(hub, port1, udev, delay, warm);
            if (status && status != -ENOTCONN && status != -ENODEV)
                dev_dbg(hub->intfdev, "port_wait_reset: err = %d\n", status);
        }
        // These results are final: success, no connection, no hub, or still busy on the last try.
        // The change bits are cleared so that the reset does not come back to hub_event() as news.
        // Other errors go round again with the long delay.
        if (status == 0 || status == -ENOTCONN || status == -ENODEV ||
            (status == -EBUSY && i == PORT_RESET_TRIES - 1)) {
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_RESET);
            if (!hub_is_superspeed(hub->hdev))
                goto done;
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
            usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_PORT_LINK_STATE);
            if (udev)
                usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
            if (usb_hub_port_status(hub, port1, &portstatus, &portchange) < 0)
                goto done;
            if (!hub_port_warm_reset_required(hub, port1, portstatus))
                goto done;
            // The ordinary reset left the link in a state only a warm reset can repair. The next
            // try does that, and it counts as one of the five.
            if (!warm) {
                warm = true;
                continue;
            }
        }
        dev_dbg(&port_dev->dev, "not enabled, trying %sreset again...\n", warm ? "warm " : "");
        delay = HUB_LONG_RESET_TIME;
    }
    dev_err(&port_dev->dev, "Cannot enable. Maybe the USB cable is bad?\n");

done:
    if (status == 0) {
        if (port_dev->quirks & USB_PORT_QUIRK_FAST_ENUM) {
            msleep(10);
        } else {
            // The device gets time to recover before the first request: 50 ms, or 150 ms behind a
            // hub with the slow reset quirk. Ports with the fast enumeration quirk wait 10 ms.
            reset_recovery_time = 50;
            if (hub->hdev->quirks & USB_QUIRK_HUB_SLOW_RESET)
                reset_recovery_time += 100;
            msleep(unsigned(reset_recovery_time));
        }
        if (udev) {
            usb_hcd *hcd = bus_to_hcd(udev->bus);
            // After a reset the device answers at address 0, so devnum must say the same until the
            // address is set again. hub_port_init() has saved the real number. The controller is
            // told before the state changes, so that its own record of the device is reset too.
            udev->devnum = 0;
            if (hcd->driver->reset_device)
                hcd->driver->reset_device(hcd, udev);
            usb_set_device_state(udev, USB_STATE_DEFAULT);
        }
    } else if (udev) {
        usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    }
    if (!hub_is_superspeed(hub->hdev))
        up_read(&port_reset_rwsem);
    return status;
}

// ---- Enumeration -----------------------------------------------------------------------------

void usb_ep0_reinit(usb_device *udev)
{
    usb_disable_endpoint(udev, 0 + USB_DIR_IN, true);
    usb_disable_endpoint(udev, 0 + USB_DIR_OUT, true);
    usb_enable_endpoint(udev, &udev->ep0, true);
}

static void hub_free_dev(usb_device *udev)
{
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->free_dev && udev->parent)
        hcd->driver->free_dev(hcd, udev);
}

static void update_devnum(usb_device *udev, int devnum)
{
    udev->devnum = devnum;
    if (!udev->devaddr)
        udev->devaddr = u8(devnum);
}

// Moves the device from the default to the addressed state. A device that already has an address
// returns 0, so the retry loop in hub_port_init() can call it again. A controller with its own
// address_device hook does the request itself; otherwise address 1 and below are refused.
static int hub_set_address(usb_device *udev, int devnum)
{
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    unsigned timeout_ms = USB_CTRL_SET_TIMEOUT;
    if (udev->parent && (udev->parent->quirks & USB_QUIRK_SHORT_SET_ADDRESS_REQ_TIMEOUT))
        timeout_ms = 500;
    if (!hcd->driver->address_device && devnum <= 1)
        return -EINVAL;
    if (udev->state == USB_STATE_ADDRESS)
        return 0;
    if (udev->state != USB_STATE_DEFAULT)
        return -EINVAL;
    int retval;
    if (hcd->driver->address_device)
        retval = hcd->driver->address_device(hcd, udev, timeout_ms);
    else
        retval = usb_control_msg(udev, usb_sndctrlpipe(udev, 0) & ~(0x7fu << 8), USB_REQ_SET_ADDRESS, 0, u16(devnum), 0, nullptr, 0,
                                 int(timeout_ms));
    if (retval == 0) {
        update_devnum(udev, devnum);
        usb_set_device_state(udev, USB_STATE_ADDRESS);
        usb_ep0_reinit(udev);
    }
    return retval;
}

// Returns the packet size field as a positive number or a negative error. The buffer decides, not
// the transfer result: a 64-byte read may fail although its first 8 bytes arrived, and those hold
// the field. Both fields are cleared before each try so that old data cannot pass for an answer.
// The value 9 is the SuperSpeed exponent for 512 bytes.
int get_bMaxPacketSize0(usb_device *udev, usb_device_descriptor *buf, int size, bool first_time)
{
    int i, rc = -EPROTO;
    for (i = 0; i < GET_MAXPACKET0_TRIES; ++i) {
        buf->bDescriptorType = buf->bMaxPacketSize0 = 0;
        rc = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8,
                             0, buf, u16(size), initial_descriptor_timeout);
        switch (buf->bMaxPacketSize0) {
        case 8:
        case 9:
        case 16:
        case 32:
        case 64:
            if (buf->bDescriptorType == USB_DT_DEVICE) {
                rc = buf->bMaxPacketSize0;
                break;
            }
            fallthrough;
        default:
            // The transfer succeeded but its contents make no sense, so the positive length must
            // not be mistaken for a packet size.
            if (rc >= 0)
                rc = -EPROTO;
            break;
        }
        if (rc > 0)
            break;
        // A fast device that times out the first time is not there.
        if (first_time && rc == -ETIMEDOUT && udev->speed > USB_SPEED_FULL)
            break;
    }
    return rc;
}

// Limits the attempts on ports marked early_stop. Once attempt number 2 is reached, ignore_event
// is set; from then on each call returns true and port_event() ignores the port. On other ports
// the call clears ignore_event. hub_port_init() calls it with its own inner count of 0 or 1, which
// does not trigger the stop but does obey one already made.
bool hub_port_stop_enumerate(usb_hub *hub, int port1, int retries)
{
    usb_port *port_dev = port_of(hub, port1);
    if (port_dev->early_stop) {
        if (port_dev->ignore_event)
            return true;
        // The first two attempts run; the third is stopped.
        if (retries < 2)
            return false;
        port_dev->ignore_event = 1;
    } else {
        port_dev->ignore_event = 0;
    }
    return port_dev->ignore_event;
}

// True means reading the descriptor before setting the address. With the default parameters and no
// port quirk, attempts 0 and 1 return true and attempts 2 and 3 false. SuperSpeed devices get
// their address first in any case.
static bool use_new_scheme(usb_device *udev, int retry, usb_port *port_dev)
{
    bool old_scheme_first_port = (port_dev->quirks & USB_PORT_QUIRK_OLD_SCHEME) || old_scheme_first;
    if (udev->speed >= USB_SPEED_SUPER)
        return false;
    // With both schemes, the third and fourth attempts use the other one.
    return use_both_schemes && retry >= 2 ? old_scheme_first_port : !old_scheme_first_port;
}

// Resets the port, gives the device its address and reads its descriptors. The caller holds the
// port's status_lock and the bus's address0_mutex, since only one device at a time may answer at
// address 0. A null dev_descr marks a new device, whose descriptor is stored in udev. On a reset
// of a known one the new descriptor goes to dev_descr, so that the caller can compare the two.
int hub_port_init(usb_hub *hub, usb_device *udev, int port1, int retry_counter, usb_device_descriptor *dev_descr)
{
    usb_device *hdev = hub->hdev;
    usb_hcd *hcd = bus_to_hcd(hdev->bus);
    usb_port *port_dev = port_of(hub, port1);
    int retries, operations, retval, i;
    unsigned delay = HUB_SHORT_RESET_TIME;
    usb_device_speed oldspeed = udev->speed;
    const char *speed;
    // The reset sets devnum to 0, so the number is kept here, both for the address request and to
    // be restored on failure. Without it release_devnum() would not give the number back to the
    // bus.
    int devnum = udev->devnum;
    const char *driver_name;
    bool do_new_scheme;
    const bool initial = !dev_descr;
    int maxp0;
    usb_device_descriptor *buf, *descr;

    buf = static_cast<usb_device_descriptor *>(kmalloc(64, GFP_NOIO));
    if (!buf)
        return -ENOMEM;

    if (!hdev->parent) {
        delay = HUB_ROOT_RESET_TIME;
        if (port1 == hdev->bus->otg_port)
            hdev->bus->b_hnp_enable = 0;
    }
    if (oldspeed == USB_SPEED_LOW)
        delay = HUB_LONG_RESET_TIME;

    retval = hub_port_reset(hub, port1, udev, delay, false);
    if (retval < 0)
        goto fail;
    retval = -ENODEV;
    // A known device must come back at the speed it had; only a step up from SuperSpeed is
    // accepted. A new device on a USB 2 hub starts with an unknown speed and passes with any.
    if (oldspeed != USB_SPEED_UNKNOWN && oldspeed != udev->speed &&
        !(oldspeed == USB_SPEED_SUPER && udev->speed > oldspeed)) {
        dev_dbg(&udev->dev, "device reset changed speed!\n");
        goto fail;
    }
    oldspeed = udev->speed;

    if (initial) {
        switch (udev->speed) {
        case USB_SPEED_SUPER_PLUS:
        case USB_SPEED_SUPER:
            // The packet size of endpoint 0 is fixed for SuperSpeed, high and low speed. At full
            // speed it may be 8, 16, 32 or 64, so 64 is a first guess that is corrected below once
            // the device has reported its value.
            udev->ep0.desc.wMaxPacketSize = cpu_to_le16(512);
            break;
        case USB_SPEED_HIGH:
        case USB_SPEED_FULL:
            udev->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
            break;
        case USB_SPEED_LOW:
            udev->ep0.desc.wMaxPacketSize = cpu_to_le16(8);
            break;
        default:
            goto fail;
        }
    }

    speed = usb_speed_string(udev->speed);
    driver_name = udev->bus->controller->driver ? udev->bus->controller->driver->name
                                                : hcd->driver->description;
    if (udev->speed < USB_SPEED_SUPER)
        dev_info(&udev->dev, "%s %s USB device number %d using %s\n", initial ? "new" : "reset", speed, devnum,
                 driver_name);

    if (initial) {
        // A full or low speed device below a high speed hub needs a translator. If the hub itself
        // already sits behind one, the device shares it, together with the port number there.
        // Otherwise the hub directly above provides it.
        if (hdev->tt) {
            udev->tt = hdev->tt;
            udev->tt_port = hdev->tt_port;
        } else if (udev->speed != USB_SPEED_HIGH && hdev->speed == USB_SPEED_HIGH) {
            if (!hub->tt.hub) {
                dev_err(&udev->dev, "parent hub has no TT\n");
                retval = -EINVAL;
                goto fail;
            }
            udev->tt = &hub->tt;
            udev->tt_port = port1;
        }
    }

    do_new_scheme = use_new_scheme(udev, retry_counter, port_dev);

    for (retries = 0; retries < GET_DESCRIPTOR_TRIES; (++retries, msleep(100))) {
        if (hub_port_stop_enumerate(hub, port1, retries)) {
            retval = -ENODEV;
            break;
        }
        // This scheme asks for 64 bytes at address 0 and then resets the port a second time, so
        // that the device starts clean before it gets its address. The failure of the read is
        // examined only after that reset.
        if (do_new_scheme) {
            if (hcd->driver->enable_device) {
                if (udev->state == USB_STATE_DEFAULT)
                    retval = hcd->driver->enable_device(hcd, udev);
                else if (udev->state == USB_STATE_ADDRESS)
                    retval = 0;
                else
                    retval = -EINVAL;
                if (retval < 0) {
                    dev_err(&udev->dev, "hub failed to enable device, error %d\n", retval);
                    goto fail;
                }
            }
            maxp0 = get_bMaxPacketSize0(udev, buf, 64, retries == 0);
            // The same device must report the same packet size after a reset. A different value
            // means another device or another firmware, and the caller enumerates it again.
            if (maxp0 > 0 && !initial && maxp0 != udev->descriptor.bMaxPacketSize0) {
                dev_err(&udev->dev, "device reset changed ep0 maxpacket size!\n");
                retval = -ENODEV;
                goto fail;
            }
            retval = hub_port_reset(hub, port1, udev, delay, false);
            if (retval < 0)
                goto fail;
            if (oldspeed != udev->speed) {
                dev_dbg(&udev->dev, "device reset changed speed!\n");
                retval = -ENODEV;
                goto fail;
            }
            if (maxp0 < 0) {
                if (maxp0 != -ENODEV)
                    dev_err(&udev->dev, "device descriptor read/64, error %d\n", maxp0);
                retval = maxp0;
                continue;
            }
        }

        for (operations = 0; operations < SET_ADDRESS_TRIES; ++operations) {
            retval = hub_set_address(udev, devnum);
            if (retval >= 0)
                break;
            msleep(200);
        }
        if (retval < 0) {
            if (retval != -ENODEV)
                dev_err(&udev->dev, "device not accepting address %d, error %d\n", devnum, retval);
            goto fail;
        }
        if (udev->speed >= USB_SPEED_SUPER) {
            const char *rate = udev->ssp_rate == USB_SSP_GEN_2x1   ? " Gen 2x1"
                               : udev->ssp_rate == USB_SSP_GEN_1x2 ? " Gen 1x2"
                               : udev->ssp_rate == USB_SSP_GEN_2x2 ? " Gen 2x2"
                                                                   : "";
            devnum = udev->devnum;
            dev_info(&udev->dev, "%s SuperSpeed%s%s USB device number %d using %s\n",
                     udev->config ? "reset" : "new", udev->speed == USB_SPEED_SUPER_PLUS ? " Plus" : "", rate,
                     devnum, driver_name);
        }
        msleep(10);
        // The packet size is already in buf from the 64-byte read. The other scheme reads it now,
        // with 8 bytes, because the field lies within the first 8 and one packet of any legal size
        // holds them.
        if (do_new_scheme)
            break;

        maxp0 = get_bMaxPacketSize0(udev, buf, 8, retries == 0);
        if (maxp0 < 0) {
            retval = maxp0;
            if (retval != -ENODEV)
                dev_err(&udev->dev, "device descriptor read/8, error %d\n", retval);
        } else {
            if (!initial && maxp0 != udev->descriptor.bMaxPacketSize0) {
                dev_err(&udev->dev, "device reset changed ep0 maxpacket size!\n");
                retval = -ENODEV;
                goto fail;
            }
            udev->hub_delay = hdev->hub_delay;
            usb_set_isoch_delay(udev);
            break;
        }
    }
    if (retval)
        goto fail;

    // ep0's packet size: the guess stands, or the device's own value if it is a valid one.
    if (udev->speed >= USB_SPEED_SUPER) {
        // SuperSpeed reports an exponent: 9 stands for 1 << 9 = 512. An exponent above 16 gives 0,
        // which falls through to the invalid case below.
        maxp0 = buf->bMaxPacketSize0 <= 16 ? 1 << buf->bMaxPacketSize0 : 0;
        if (buf->bMaxPacketSize0 > 16)
            maxp0 = 0;
    } else {
        maxp0 = buf->bMaxPacketSize0;
    }
    i = maxp0;
    if (usb_endpoint_maxp(&udev->ep0.desc) == i) {
        ;
    } else if ((udev->speed == USB_SPEED_FULL || udev->speed == USB_SPEED_HIGH) &&
               (i == 8 || i == 16 || i == 32 || i == 64)) {
        if (udev->speed != USB_SPEED_FULL)
            dev_warn(&udev->dev, "Using ep0 maxpacket: %d\n", i);
        // Endpoint 0 has to be set up again with the size just learned; with the old guess, longer
        // transfers such as the full descriptor read that follows would be cut into packets
        // wrongly.
        udev->ep0.desc.wMaxPacketSize = cpu_to_le16(u16(i));
        usb_ep0_reinit(udev);
    } else if (udev->speed >= USB_SPEED_SUPER && i > 0) {
        dev_warn(&udev->dev, "Using ep0 maxpacket: %d\n", i);
        udev->ep0.desc.wMaxPacketSize = cpu_to_le16(u16(i));
        usb_ep0_reinit(udev);
    } else {
        dev_err(&udev->dev, "Invalid ep0 maxpacket: %d\n", buf->bMaxPacketSize0);
        retval = -EMSGSIZE;
        goto fail;
    }

    descr = usb_get_device_descriptor(udev);
    if (IS_ERR(descr)) {
        retval = int(PTR_ERR(descr));
        if (retval != -ENODEV)
            dev_err(&udev->dev, "device descriptor read/all, error %d\n", retval);
        goto fail;
    }
    if (initial)
        udev->descriptor = *descr;
    else
        *dev_descr = *descr;
    kfree(descr);

    // A SuperSpeed device that claims a USB version below 3.0 has sent a wrong descriptor. It gets
    // a warm reset now, and the error makes the caller try the port again.
    if (udev->speed >= USB_SPEED_SUPER && le16_to_cpu(udev->descriptor.bcdUSB) < 0x0300) {
        dev_err(&udev->dev, "got a wrong device descriptor, warm reset device\n");
        hub_port_reset(hub, port1, udev, HUB_BH_RESET_TIME, true);
        retval = -EINVAL;
        goto fail;
    }

    usb_detect_quirks(udev);
    // BOS descriptors exist from version 2.01 on. Failing to read one is not fatal, as retval is
    // cleared afterwards, and the device simply goes without the capabilities it would list.
    if (le16_to_cpu(udev->descriptor.bcdUSB) >= 0x0201) {
        retval = usb_get_bos_descriptor(udev);
        if (!retval) {
            udev->lpm_capable = usb_device_supports_lpm(udev);
            udev->lpm_disable_count = 1;
        }
    }
    retval = 0;
    if (hcd->driver->update_device)
        hcd->driver->update_device(hcd, udev);
    if (udev->usb2_hw_lpm_capable && udev->bos && udev->bos->ext_cap) {
        const u8 *ext = static_cast<const u8 *>(udev->bos->ext_cap);
        if ((get_unaligned_le32(ext + 3) & 0x4) || port_dev->connect_type == USB_PORT_CONNECT_TYPE_HARD_WIRED)
            udev->usb2_hw_lpm_allowed = 1;
    }

fail:
    // The port is switched off so that a half set up device does not stay at address 0 and answer
    // in place of the next one. The saved number goes back into devnum for the caller's cleanup.
    if (retval) {
        hub_port_disable(hub, port1, 0);
        update_devnum(udev, devnum);
    }
    kfree(buf);
    return retval;
}

// Only a device capable of high speed answers the request for this 10-byte descriptor while
// running at full speed, so a complete reply proves that it could run faster. The result is a hint
// to the user and a blinking indicator; a failure has no effect.
static void check_highspeed(usb_hub *hub, usb_device *udev, int port1)
{
    if (udev->quirks & USB_QUIRK_DEVICE_QUALIFIER)
        return;
    u8 *qual = static_cast<u8 *>(kmalloc(10, GFP_KERNEL));
    if (!qual)
        return;
    int status = usb_get_descriptor(udev, USB_DT_DEVICE_QUALIFIER, 0, qual, 10);
    if (status == 10) {
        dev_info(&udev->dev, "not running at top speed; connect to a high speed hub\n");
        if (hub->has_indicators) {
            hub->indicator[port1 - 1] = INDICATOR_GREEN_BLINK;
            queue_delayed_work(system_power_efficient_wq, &hub->leds, 0);
        }
    }
    kfree(qual);
}

// Subtracts what each child draws from what the hub has left. The descriptor's power field counts
// 2 mA, or 8 mA at SuperSpeed, so a value of 50 means 100 mA or 400 mA. A child without a
// configuration counts as one unit load. The result is 0 both for a hub without a limit and for
// one that is over budget; only warnings follow from it.
static unsigned hub_power_remaining(usb_hub *hub)
{
    usb_device *hdev = hub->hdev;
    if (!hub->limited_power)
        return 0;
    int remaining = hdev->bus_ma - hub->descriptor->bHubContrCurrent;
    for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
        usb_port *port_dev = port_of(hub, port1);
        usb_device *udev = port_dev->child;
        if (!udev)
            continue;
        unsigned unit_load = udev->descriptor.bDeviceProtocol == 3 ? 150 : 100;
        int delta;
        if (udev->active_config)
            delta = udev->active_config->desc.bMaxPower * (udev->speed >= USB_SPEED_SUPER ? 8 : 2);
        else if (port1 != hdev->bus->otg_port || hdev->parent)
            delta = int(unit_load);
        else
            delta = 8;
        if (delta > int(hub->mA_per_port))
            dev_warn(&port_dev->dev, "%dmA is over %umA budget!\n", delta, hub->mA_per_port);
        remaining -= delta;
    }
    if (remaining < 0) {
        dev_warn(hub->intfdev, "%dmA over power budget!\n", -remaining);
        remaining = 0;
    }
    return unsigned(remaining);
}

// Takes the next free number after the last one given out, so that a number just released is not
// reused at once. After 127 the search starts again at 1. If all numbers are taken, devnum keeps
// its old value, and the caller must check for a number that is not positive.
static void choose_devnum(usb_device *udev)
{
    usb_bus *bus = udev->bus;
    mutex_lock(&bus->devnum_next_mutex);
    unsigned long devnum = _find_next_zero_bit(bus->devmap, 128, unsigned(bus->devnum_next));
    if (devnum >= 128)
        devnum = _find_next_zero_bit(bus->devmap, 128, 1);
    bus->devnum_next = devnum >= 127 ? 1 : int(devnum) + 1;
    if (devnum < 128) {
        set_bit(unsigned(devnum), bus->devmap);
        udev->devnum = int(devnum);
    }
    mutex_unlock(&bus->devnum_next_mutex);
}

static void release_devnum(usb_device *udev)
{
    // The number is set to -1 after its bit is cleared, so a second call does nothing and cannot
    // free a number that another device holds by then.
    if (udev->devnum > 0) {
        clear_bit(unsigned(udev->devnum), udev->bus->devmap);
        udev->devnum = -1;
    }
}

// Disconnects the old child, if there is one, and enumerates whatever is connected now, in up to
// four attempts. It must be called without the port's status_lock, which each attempt takes for
// itself. A device that succeeds becomes the port's child and is registered; after the last
// failure the port is switched off.
static void hub_port_connect(usb_hub *hub, int port1, u16 portstatus, u16 portchange)
{
    int status = -ENODEV;
    int i;
    unsigned unit_load;
    usb_device *hdev = hub->hdev;
    usb_hcd *hcd = bus_to_hcd(hdev->bus);
    usb_port *port_dev = port_of(hub, port1);
    usb_device *udev = port_dev->child;
    // Remembers the port number of the last debounce failure, so that a port that keeps failing is
    // reported once and not at every event.
    static int unreliable_port = -1;
    bool retry_locked;

    if (udev) {
        if (hcd->usb_phy && !hdev->parent)
            usb_phy_roothub_notify_disconnect(hcd->phy_roothub, port1 - 1, udev->speed);
        usb_disconnect(&port_dev->child);
    }

    // The device that was taken out of service has been unplugged or exchanged, so whatever comes
    // next on this port may be enumerated again.
    if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
        clear_bit(unsigned(port1), hub->removed_bits);

    if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
        status = hub_port_debounce(hub, port1, false);
        if (status < 0) {
            if (status != -ENODEV && port1 != unreliable_port && printk_ratelimit())
                dev_err(&port_dev->dev, "connect-debounce failed\n");
            portstatus &= u16(~USB_PORT_STAT_CONNECTION);
            unreliable_port = port1;
        } else {
            portstatus = u16(status);
        }
    }

    // Nothing to enumerate, or a device that usb_remove_device() has retired. A port without power
    // gets it back, unless a claim holds the port, as a new connection could not be noticed
    // otherwise. A port that is still enabled is switched off at the end.
    if (!(portstatus & USB_PORT_STAT_CONNECTION) || test_bit(unsigned(port1), hub->removed_bits)) {
        if (hub_is_port_power_switchable(hub) && !usb_port_is_power_on(hub, portstatus) &&
            !port_dev->port_owner)
            set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
        if (portstatus & USB_PORT_STAT_ENABLE)
            goto done;
        return;
    }
    unit_load = hub_is_superspeed(hub->hdev) ? 150 : 100;

    status = 0;
    for (i = 0; i < PORT_INIT_TRIES; i++) {
        if (hub_port_stop_enumerate(hub, port1, i)) {
            status = -ENODEV;
            break;
        }
        // The order is status_lock first, then address0_mutex. retry_locked tells the cleanup
        // below whether both are still held, since failures can occur before and after they are
        // released.
        mutex_lock(&port_dev->status_lock);
        mutex_lock(hcd->address0_mutex);
        retry_locked = true;
        udev = usb_alloc_dev(hdev, hdev->bus, unsigned(port1));
        if (!udev) {
            dev_err(&port_dev->dev, "couldn't allocate usb_device\n");
            mutex_unlock(hcd->address0_mutex);
            mutex_unlock(&port_dev->status_lock);
            goto done;
        }
        usb_set_device_state(udev, USB_STATE_POWERED);
        udev->bus_ma = u16(hub->mA_per_port);
        udev->level = u8(hdev->level + 1);
        // The unknown speed lets hub_port_init() accept what the reset reports. A SuperSpeed port
        // starts with a known speed, which its check allows to rise.
        udev->speed = hub_is_superspeed(hub->hdev) ? USB_SPEED_SUPER : USB_SPEED_UNKNOWN;

        choose_devnum(udev);
        if (udev->devnum <= 0) {
            status = -ENOTCONN;
            goto loop;
        }
        status = hub_port_init(hub, udev, port1, i, nullptr);
        if (status < 0)
            goto loop;
        mutex_unlock(hcd->address0_mutex);
        mutex_unlock(&port_dev->status_lock);
        retry_locked = false;

        if (udev->quirks & USB_QUIRK_DELAY_INIT)
            msleep(2000);

        // A hub that draws its power from the bus cannot pass on a unit load if it gets no more
        // than one itself. It is refused with -ENOTCONN, which also ends the attempts, and the
        // amber indicator shows the reason.
        if (udev->descriptor.bDeviceClass == USB_CLASS_HUB && udev->bus_ma <= unit_load) {
            u16 devstat;
            status = usb_get_status(udev, USB_RECIP_DEVICE, USB_STATUS_TYPE_STANDARD, 0, &devstat);
            if (status) {
                dev_dbg(&udev->dev, "get status %d ?\n", status);
                goto loop_disable;
            }
            if ((devstat & (1 << USB_DEVICE_SELF_POWERED)) == 0) {
                dev_err(&udev->dev, "can't connect bus-powered hub to this port\n");
                if (hub->has_indicators) {
                    hub->indicator[port1 - 1] = INDICATOR_AMBER_BLINK;
                    queue_delayed_work(system_power_efficient_wq, &hub->leds, 0);
                }
                status = -ENOTCONN;
                goto loop_disable;
            }
        }

        if (le16_to_cpu(udev->descriptor.bcdUSB) >= 0x0200 && udev->speed == USB_SPEED_FULL && highspeed_hubs != 0)
            check_highspeed(hub, udev, port1);

        status = 0;
        // The child is published only while the parent is known to be attached, and both happen
        // under the same spinlock. If the parent went away during the enumeration, the new device
        // is dropped instead of being left below a dead hub.
        mutex_lock(&usb_port_peer_mutex);
        {
            unsigned long flags;
            spin_lock_irqsave(&device_state_lock, flags);
            if (hdev->state == USB_STATE_NOTATTACHED)
                status = -ENOTCONN;
            else
                port_dev->child = udev;
            spin_unlock_irqrestore(&device_state_lock, flags);
        }
        mutex_unlock(&usb_port_peer_mutex);

        if (!status) {
            status = usb_new_device(udev);
            if (status) {
                mutex_lock(&usb_port_peer_mutex);
                // Registration failed, so the pointer is withdrawn before the device is freed
                // below; others could otherwise still follow it.
                unsigned long flags;
                spin_lock_irqsave(&device_state_lock, flags);
                port_dev->child = nullptr;
                spin_unlock_irqrestore(&device_state_lock, flags);
                mutex_unlock(&usb_port_peer_mutex);
            } else if (hcd->usb_phy && !hdev->parent) {
                usb_phy_roothub_notify_connect(hcd->phy_roothub, port1 - 1, udev->speed);
            }
        }
        if (status)
            goto loop_disable;

        status = int(hub_power_remaining(hub));
        if (status)
            dev_dbg(hub->intfdev, "%dmA power budget left\n", status);
        return;

    // Failures after the device was set up switch the port off first. Failures inside
    // hub_port_init() skip this, as it has done so itself. The cleanup then flushes endpoint 0,
    // returns the number, frees the controller's data and drops the reference, in that order,
    // because each step still uses udev.
    loop_disable:
        hub_port_disable(hub, port1, 1);
    loop:
        usb_ep0_reinit(udev);
        release_devnum(udev);
        hub_free_dev(udev);
        if (retry_locked) {
            mutex_unlock(hcd->address0_mutex);
            mutex_unlock(&port_dev->status_lock);
        }
        usb_put_dev(udev);
        // Trying again cannot help if nothing is connected or the device is not supported.
        if (status == -ENOTCONN || status == -ENOTSUPP)
            break;
        // The second failure power-cycles the port.
        if (i == 1) {
            dev_info(&port_dev->dev, "attempt power cycle\n");
            usb_hub_set_port_power(hdev, hub, port1, false);
            // The port stays off for twice the power-on delay. For an external hub with the
            // minimum of 100 ms this is 200 ms off, then 100 ms on before the third attempt.
            msleep(2 * hub_power_on_good_delay(hub));
            usb_hub_set_port_power(hdev, hub, port1, true);
            msleep(hub_power_on_good_delay(hub));
        }
    }
    // On a root hub the port may have been handed to another controller, which then serves the
    // device; the failure here is expected in that case and not reported.
    if (hub->hdev->parent || !hcd->driver->port_handed_over || !hcd->driver->port_handed_over(hcd, port1)) {
        if (status != -ENOTCONN && status != -ENODEV)
            dev_err(&port_dev->dev, "unable to enumerate USB device\n");
    }

done:
    hub_port_disable(hub, port1, 1);
    if (hcd->driver->relinquish_port && !hub->hdev->parent) {
        if (status != -ENOTCONN && status != -ENODEV)
            hcd->driver->relinquish_port(hcd, port1);
    }
}

// Decides whether the child can stay. If the port is enabled and the device still returns the same
// descriptors, nothing was really exchanged and it is kept. In all other cases hub_port_connect()
// replaces it. change_bits is cleared in both cases before that call, so that a change arriving
// during the enumeration is handled later.
static void hub_port_connect_change(usb_hub *hub, int port1, u16 portstatus, u16 portchange)
{
    usb_port *port_dev = port_of(hub, port1);
    usb_device *udev = port_dev->child;
    int status = -ENODEV;

    if (hub->has_indicators) {
        set_port_led(hub, port1, HUB_LED_AUTO);
        hub->indicator[port1 - 1] = INDICATOR_AUTO;
    }
    if ((portstatus & USB_PORT_STAT_CONNECTION) && udev && udev->state != USB_STATE_NOTATTACHED) {
        if (portstatus & USB_PORT_STAT_ENABLE) {
            // The same device may still be there: keep it if it is unchanged.
            usb_device_descriptor *descr = usb_get_device_descriptor(udev);
            if (IS_ERR(descr)) {
                status = -ENODEV;
            } else {
                status = descriptors_changed(udev, descr, udev->bos) ? -ENODEV : 0;
                kfree(descr);
            }
        }
    }
    clear_bit(unsigned(port1), hub->change_bits);
    if (status == 0)
        return;
    // hub_port_connect() takes the lock for each attempt and disconnects the old child without it.
    // The caller, port_event(), expects to hold it on return.
    mutex_unlock(&port_dev->status_lock);
    hub_port_connect(hub, port1, portstatus, portchange);
    mutex_lock(&port_dev->status_lock);
}

// ---- Registration and disconnection ----------------------------------------------------------

static void set_usb_port_removable(usb_device *udev)
{
    usb_device *hdev = udev->parent;
    udev->dev.removable = DEVICE_REMOVABLE_UNKNOWN;
    if (!hdev)
        return;
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    udev->dev.removable = DEVICE_REMOVABLE_UNKNOWN;
    if (!hub)
        return;
    int port = udev->portnum;
    switch (port_of(hub, port)->connect_type) {
    case USB_PORT_CONNECT_TYPE_HOT_PLUG:
        udev->dev.removable = DEVICE_REMOVABLE;
        return;
    case USB_PORT_CONNECT_TYPE_HARD_WIRED:
    case USB_PORT_NOT_USED:
        udev->dev.removable = DEVICE_FIXED;
        return;
    default:
        break;
    }
    u16 wHubCharacteristics = le16_to_cpu(hub->descriptor->wHubCharacteristics);
    if (!(wHubCharacteristics & HUB_CHAR_COMPOUND))
        return;
    bool removable;
    if (hub_is_superspeed(hdev))
        removable = !(le16_to_cpu(hub->descriptor->u.ss.DeviceRemovable) & (1u << port));
    else
        removable = !(hub->descriptor->u.hs.DeviceRemovable[port / 8] & (1u << (port % 8)));
    udev->dev.removable = removable ? DEVICE_REMOVABLE : DEVICE_FIXED;
}

static void announce_device(usb_device *udev)
{
    u16 bcdDevice = le16_to_cpu(udev->descriptor.bcdDevice);
    dev_info(&udev->dev, "New USB device found, idVendor=%04x, idProduct=%04x, bcdDevice=%2x.%02x\n",
             le16_to_cpu(udev->descriptor.idVendor), le16_to_cpu(udev->descriptor.idProduct), bcdDevice >> 8,
             bcdDevice & 0xff);
    dev_info(&udev->dev, "New USB device strings: Mfr=%d, Product=%d, SerialNumber=%d\n",
             udev->descriptor.iManufacturer, udev->descriptor.iProduct, udev->descriptor.iSerialNumber);
    if (udev->product)
        dev_info(&udev->dev, "%s: %s\n", "Product", udev->product);
    if (udev->manufacturer)
        dev_info(&udev->dev, "%s: %s\n", "Manufacturer", udev->manufacturer);
    if (udev->serial)
        dev_info(&udev->dev, "%s: %s\n", "SerialNumber", udev->serial);
}

// Reads the configurations and strings and makes the device visible to the device model.
// device_add() comes after these reads, because drivers may bind to the device from then on. On
// failure the device is marked as not attached and the caller frees it.
int usb_new_device(usb_device *udev)
{
    int err;
    if (udev->parent)
        device_set_wakeup_capable(&udev->dev, false);

    if (!udev->config) {
        // A root hub comes here straight from its controller: its quirks are read first.
        if (!udev->parent)
            usb_detect_quirks(udev);
        err = usb_get_configuration(udev);
        if (err < 0) {
            if (err != -ENODEV)
                dev_err(&udev->dev, "can't read configurations, error %d\n", err);
            goto fail;
        }
    }
    udev->product = usb_cache_string(udev, udev->descriptor.iProduct);
    udev->manufacturer = usb_cache_string(udev, udev->descriptor.iManufacturer);
    udev->serial = usb_cache_string(udev, udev->descriptor.iSerialNumber);
    usb_detect_interface_quirks(udev);

    // Each bus has 128 minor numbers, and device numbers start at 1. Device 5 on bus 2 gets minor
    // 1 * 128 + 4 = 132.
    udev->dev.devt = MKDEV(189u, unsigned((udev->bus->busnum - 1) * 128 + (udev->devnum - 1)));

    announce_device(udev);
    // These strings tend to differ between machines and so help to stir the random pool.
    if (udev->serial)
        add_device_randomness(udev->serial, ::vorel::strlen(udev->serial));
    if (udev->product)
        add_device_randomness(udev->product, ::vorel::strlen(udev->product));
    if (udev->manufacturer)
        add_device_randomness(udev->manufacturer, ::vorel::strlen(udev->manufacturer));

    set_usb_port_removable(udev);

    err = device_add(&udev->dev);
    if (err) {
        dev_err(&udev->dev, "can't device_add, error %d\n", err);
        goto fail;
    }

    if (udev->parent) {
        usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
        if (hub) {
            int port1 = udev->portnum;
            usb_port *port_dev = port_of(hub, port1);
            // The links connect the port and the device in both directions. They are made
            // together: if the second fails, the first is removed and the device is taken out of
            // the device model again.
            err = sysfs_create_link(&udev->dev.kobj, &port_dev->dev.kobj, "port");
            if (!err) {
                err = sysfs_create_link(&port_dev->dev.kobj, &udev->dev.kobj, "device");
                if (err)
                    sysfs_remove_link(&udev->dev.kobj, "port");
            }
            if (err) {
                device_del(&udev->dev);
                goto fail;
            }
            set_bit(unsigned(port1), hub->child_usage_bits);
        }
    }
    usb_create_ep_devs(&udev->dev, &udev->ep0, udev);
    return 0;

fail:
    usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    return err;
}

// Takes a device and everything below it out of the system. pdev points to the slot that holds the
// device, normally the port's child, and the slot is cleared here. Children go first through
// recursion. The last step drops a reference, so the caller must not use the device afterwards.
void usb_disconnect(usb_device **pdev)
{
    usb_device *udev = *pdev;
    usb_hub *hub = nullptr;
    int port1 = 1;

    // Marked before anything else, so that code checking the state stops using the device while
    // the teardown is still going on.
    usb_set_device_state(udev, USB_STATE_NOTATTACHED);
    dev_info(&udev->dev, "USB disconnect, device number %d\n", udev->devnum);

    usb_lock_device(udev);
    hub = usb_hub_to_struct_hub(udev);
    if (hub)
        for (int i = 0; i < udev->maxchild; i++)
            if (hub->ports[i]->child)
                usb_disconnect(&hub->ports[i]->child);

    // The interfaces go, then nothing more may be queued: every endpoint is flushed and dropped.
    usb_disable_device(udev, 0);
    // Waits for unlinks that are still in progress, so that no completion runs against endpoints
    // that are removed next.
    usb_hcd_synchronize_unlinks(udev);

    usb_hub *parent_hub = udev->parent ? usb_hub_to_struct_hub(udev->parent) : nullptr;
    if (parent_hub) {
        port1 = udev->portnum;
        usb_port *port_dev = port_of(parent_hub, port1);
        sysfs_remove_link(&udev->dev.kobj, "port");
        sysfs_remove_link(&port_dev->dev.kobj, "device");
        set_bit(unsigned(port1), parent_hub->child_usage_bits);
    }
    usb_remove_ep_devs(&udev->ep0);
    usb_unlock_device(udev);

    if (udev->tunnel_link) {
        device_link_del(udev->tunnel_link);
        udev->tunnel_link = nullptr;
    }
    device_del(&udev->dev);
    release_devnum(udev);

    unsigned long flags;
    // The slot is cleared under the spinlock under which hub_ioctl() reads it. This has to come
    // before the reference is dropped, or a reader could follow a pointer to freed memory.
    spin_lock_irqsave(&device_state_lock, flags);
    *pdev = nullptr;
    spin_unlock_irqrestore(&device_state_lock, flags);
    if (parent_hub)
        clear_bit(unsigned(port1), parent_hub->child_usage_bits);
    // The controller releases its data for the device while the structure is still valid; the
    // reference that may free it is dropped last.
    hub_free_dev(udev);
    usb_put_dev(udev);
}

// ---- Authorisation ---------------------------------------------------------------------------

int usb_deauthorize_device(usb_device *usb_dev)
{
    usb_lock_device(usb_dev);
    if (usb_dev->authorized) {
        usb_dev->authorized = 0;
        usb_set_configuration(usb_dev, -1);
    }
    usb_unlock_device(usb_dev);
    return 0;
}

// Chooses and sets a configuration, which creates the interfaces. If none suits, the device is
// authorized but stays unconfigured and the result is 0. A failed configuration returns its error,
// with the flag left set.
int usb_authorize_device(usb_device *usb_dev)
{
    int result = 0;
    usb_lock_device(usb_dev);
    if (usb_dev->authorized == 1)
        goto out;
    usb_dev->authorized = 1;
    {
        int c = usb_choose_configuration(usb_dev);
        if (c >= 0) {
            result = usb_set_configuration(usb_dev, c);
            if (result) {
                dev_err(&usb_dev->dev, "can't set config #%d, error %d\n", c, result);
                goto out;
            }
        }
    }
    dev_info(&usb_dev->dev, "authorized to connect\n");
out:
    usb_unlock_device(usb_dev);
    return result;
}

// ---- Reset -----------------------------------------------------------------------------------

bool descriptors_changed(usb_device *udev, usb_device_descriptor *new_device_descriptor, usb_host_bos *old_bos)
{
    bool changed = false;
    unsigned serial_len = 0;
    if (::vorel::memcmp(&udev->descriptor, new_device_descriptor, sizeof(*new_device_descriptor)))
        return true;
    if ((old_bos && !udev->bos) || (!old_bos && udev->bos))
        return true;
    if (old_bos && udev->bos) {
        unsigned len = le16_to_cpu(udev->bos->desc->wTotalLength);
        if (len != le16_to_cpu(old_bos->desc->wTotalLength))
            return true;
        if (::vorel::memcmp(udev->bos->desc, old_bos->desc, len))
            return true;
    }
    if (udev->serial) {
        serial_len = unsigned(::vorel::strlen(udev->serial)) + 1;
    }
    // One buffer serves all the reads, so it takes the largest size among the configurations and
    // the serial string with its final zero.
    unsigned len = serial_len;
    for (int index = 0; index < udev->descriptor.bNumConfigurations; index++) {
        unsigned old_length = le16_to_cpu(udev->config[index].desc.wTotalLength);
        if (len < old_length)
            len = old_length;
    }
    char *buf = static_cast<char *>(kmalloc(len ? len : 1, GFP_NOIO));
    if (!buf)
        return true;
    for (int index = 0; index < udev->descriptor.bNumConfigurations; index++) {
        unsigned old_length = le16_to_cpu(udev->config[index].desc.wTotalLength);
        int length = usb_get_descriptor(udev, USB_DT_CONFIG, u8(index), buf, int(old_length));
        if (length != int(old_length) || ::vorel::memcmp(buf, udev->raw_descriptors[index], old_length)) {
            changed = true;
            break;
        }
    }
    if (!changed && serial_len) {
        int length = usb_string(udev, udev->descriptor.iSerialNumber, buf, serial_len);
        // serial_len includes the final zero while usb_string() returns the length without it. For
        // the serial "ABC" serial_len is 4 and a matching reply has the length 3.
        if (length + 1 != int(serial_len) || ::vorel::memcmp(buf, udev->serial, unsigned(length)))
            changed = true;
    }
    kfree(buf);
    return changed;
}

// Resets a device in place and restores its former configuration and alternate settings, so that
// its drivers can go on. If anything differs or fails, the port is switched off and handed to
// hub_event() for a full enumeration, and the result is -ENODEV. The caller holds the device lock
// and the port's status_lock.
static int usb_reset_and_verify_device(usb_device *udev)
{
    usb_device *parent_hdev = udev->parent;
    usb_hub *parent_hub;
    usb_hcd *hcd = bus_to_hcd(udev->bus);
    usb_device_descriptor descriptor;
    usb_host_bos *bos;
    int i, j, ret = 0;
    int port1 = udev->portnum;

    if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED)
        return -EINVAL;
    if (!parent_hdev)
        return -EISDIR;
    parent_hub = usb_hub_to_struct_hub(parent_hdev);
    if (!parent_hub)
        return -EINVAL;

    // hub_port_init() reads a new BOS into udev, so the old one is set aside first. Both are
    // needed for the comparison. At the end the new one is released and the old one put back,
    // whatever the outcome.
    bos = udev->bos;
    udev->bos = nullptr;

    // As in hub_port_connect(), only one device on the bus may be at address 0. The mutex covers
    // all the attempts here, not each one separately.
    mutex_lock(hcd->address0_mutex);
    for (i = 0; i < PORT_INIT_TRIES; ++i) {
        if (hub_port_stop_enumerate(parent_hub, port1, i)) {
            ret = -ENODEV;
            break;
        }
        usb_ep0_reinit(udev);
        ret = hub_port_init(parent_hub, udev, port1, i, &descriptor);
        if (ret >= 0 || ret == -ENOTCONN || ret == -ENODEV)
            break;
    }
    mutex_unlock(hcd->address0_mutex);
    if (ret < 0)
        goto re_enumerate;

    if (descriptors_changed(udev, &descriptor, bos)) {
        dev_info(&udev->dev, "device firmware changed\n");
        goto re_enumerate;
    }
    if (!udev->active_config)
        goto done;

    mutex_lock(hcd->bandwidth_mutex);
    // The controller forgot its endpoints in the reset, so room for the old configuration is
    // reserved before the device is told to use it. bandwidth_mutex covers both steps, so no other
    // device can take the room in between.
    ret = usb_hcd_alloc_bandwidth(udev, udev->active_config, nullptr, nullptr);
    if (ret < 0) {
        dev_warn(&udev->dev, "Busted HC?  Not enough HCD resources for old configuration.\n");
        mutex_unlock(hcd->bandwidth_mutex);
        goto re_enumerate;
    }
    ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_CONFIGURATION, 0,
                          udev->active_config->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (ret < 0) {
        dev_err(&udev->dev, "can't restore configuration #%d (error=%d)\n",
                udev->active_config->desc.bConfigurationValue, ret);
        mutex_unlock(hcd->bandwidth_mutex);
        goto re_enumerate;
    }
    mutex_unlock(hcd->bandwidth_mutex);
    usb_set_device_state(udev, USB_STATE_CONFIGURED);

    for (i = 0; i < udev->active_config->desc.bNumInterfaces; i++) {
        usb_host_config *config = udev->active_config;
        usb_interface *intf = config->interface[i];
        usb_interface_descriptor *desc = &intf->cur_altsetting->desc;
        // Setting the configuration has already put the device at alternate setting 0, so only the
        // host's endpoints have to be set up again. Any other setting has to be requested from the
        // device.
        if (desc->bAlternateSetting == 0) {
            usb_disable_interface(udev, intf, true);
            usb_enable_interface(udev, intf, true);
            ret = 0;
        } else {
            intf->resetting_device = 1;
            ret = usb_set_interface(udev, desc->bInterfaceNumber, desc->bAlternateSetting);
            intf->resetting_device = 0;
        }
        if (ret < 0) {
            dev_err(&udev->dev, "failed to restore interface %d altsetting %d (error=%d)\n",
                    desc->bInterfaceNumber, desc->bAlternateSetting, ret);
            goto re_enumerate;
        }
        for (j = 0; j < intf->cur_altsetting->desc.bNumEndpoints; j++)
            intf->cur_altsetting->endpoint[j].streams = 0;
    }

done:
    usb_release_bos_descriptor(udev);
    udev->bos = bos;
    return 0;

re_enumerate:
    usb_release_bos_descriptor(udev);
    udev->bos = bos;
    // The child is marked as not attached and its port gets a change bit, so the event work
    // disconnects it and enumerates what is there. This is not done here because the disconnect
    // needs the device lock, which the caller holds.
    hub_port_disable(parent_hub, port1, 1);
    set_bit(unsigned(port1), parent_hub->change_bits);
    kick_hub_wq(parent_hub);
    return -ENODEV;
}

// Resets a device on behalf of a driver or the hub code. The caller holds the device lock. Drivers
// with both reset callbacks stay bound and are told before and after; others are unbound first and
// bound again afterwards. A root hub gives -EISDIR, as it has no port to reset.
int usb_reset_device(usb_device *udev)
{
    int ret, i;
    usb_host_config *config = udev->active_config;
    usb_port *port_dev;

    if (udev->state == USB_STATE_NOTATTACHED) {
        dev_dbg(&udev->dev, "device reset not allowed in state %d\n", udev->state);
        return -EINVAL;
    }
    if (!udev->parent) {
        dev_dbg(&udev->dev, "%s for root hub!\n", __func__);
        return -EISDIR;
    }
    // Keeps a reset from starting another one, for example from within a driver's callback. The
    // flag is cleared on the common way out at the end.
    if (udev->reset_in_progress)
        return -EINPROGRESS;
    usb_hub *parent = usb_hub_to_struct_hub(udev->parent);
    if (!parent)
        return -EINVAL;
    port_dev = port_of(parent, udev->portnum);
    udev->reset_in_progress = 1;

    if (config) {
        for (i = 0; i < config->desc.bNumInterfaces; ++i) {
            usb_interface *cintf = config->interface[i];
            int unbind = 0;
            if (cintf->dev.driver) {
                usb_driver *drv = to_usb_driver(cintf->dev.driver);
                // Both callbacks are required, because a driver that stopped its work before the
                // reset needs a way to resume it. A nonzero result of pre_reset asks for the
                // driver to be unbound.
                if (drv->pre_reset && drv->post_reset)
                    unbind = drv->pre_reset(cintf);
                else if (cintf->condition == USB_INTERFACE_BOUND)
                    unbind = 1;
                if (unbind)
                    usb_forced_unbind_intf(cintf);
            }
        }
    }

    mutex_lock(&port_dev->status_lock);
    ret = usb_reset_and_verify_device(udev);
    mutex_unlock(&port_dev->status_lock);

    if (config) {
        // The interfaces are visited in the reverse order of the first loop. post_reset is called
        // even if the reset failed, so that a driver can undo its pre_reset; a nonzero result
        // marks its interface to be bound again.
        for (i = config->desc.bNumInterfaces - 1; i >= 0; --i) {
            usb_interface *cintf = config->interface[i];
            int rebind = cintf->needs_binding;
            if (!rebind && cintf->dev.driver) {
                usb_driver *drv = to_usb_driver(cintf->dev.driver);
                if (drv->post_reset)
                    rebind = drv->post_reset(cintf);
                else if (cintf->condition == USB_INTERFACE_BOUND)
                    rebind = 1;
                if (rebind)
                    cintf->needs_binding = 1;
            }
        }
        // On a failure the device is gone and its interfaces with it.
        if (ret == 0)
            usb_unbind_and_rebind_marked_interfaces(udev);
    }
    udev->reset_in_progress = 0;
    return ret;
}

} // namespace vorel
