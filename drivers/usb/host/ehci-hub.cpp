// The EHCI root hub, emulated on the PORTSC registers: the hub class requests of the hub
// driver, the change bitmap, and the hand-over of full- and low-speed devices to the companion
// controller through the port-owner bit.
#include "ehci.h"

#include <asm/delay.h>

#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Answers the hub driver's requests by translating between hub-class features and the PORTSC
// registers. Work that takes time is not waited for: a reset or resume is started, its deadline
// goes into reset_done, and a later GetPortStatus finishes it once the deadline has passed. The
// bitmaps resuming_ports, suspended_ports and port_c_suspend carry what the registers cannot
// express between those calls. The status poll only reports that something is due, so a started
// reset or resume completes only if the port status is then read. Register updates and the shared
// state are covered by ehci->lock.
constexpr u32 USB_PORT_STAT_SUSPEND = 0x0004, USB_PORT_STAT_OVERCURRENT = 0x0008;
constexpr u32 USB_PORT_STAT_C_ENABLE = 0x0002, USB_PORT_STAT_C_SUSPEND = 0x0004, USB_PORT_STAT_C_OVERCURRENT = 0x0008;
constexpr u16 USB_PORT_FEAT_SUSPEND = 2, USB_PORT_FEAT_C_SUSPEND = 18,
              USB_PORT_FEAT_C_OVER_CURRENT_ = 19, USB_PORT_FEAT_TEST = 21;
constexpr unsigned PORT_TEST_SHIFT = 16;

static unsigned long now_plus_ms(unsigned ms) { return jiffies + msecs_to_jiffies(ms); }

// new_owner is either PORT_OWNER (companion) or 0 (this controller). Up to four attempts are made,
// 5 ms apart, and each starts by re-reading the register, so the success of one write is seen on
// the next pass. It sleeps between attempts and therefore cannot be called with a spinlock held.
void set_owner(ehci_hcd *ehci, int portnum, u32 new_owner)
{
    unsigned reg = ehci_portsc(unsigned(portnum));
    for (int try_count = 4; try_count > 0; --try_count) {
        unsigned long flags;
        spin_lock_irqsave(&ehci->lock, flags);
        u32 port_status = ehci_readl(ehci, reg);
        // Finished when the owner already matches, or when this controller owns a port with
        // nothing connected, where there is no device to hand over.
        bool done = (port_status & PORT_OWNER) == new_owner || (port_status & (PORT_OWNER | PORT_CONNECT)) == 0;
        if (!done) {
            // The controller does not give an enabled port away: a second try may be needed.
            port_status ^= PORT_OWNER;
            // The change bits are cleared by writing ones, so they are masked out to keep pending
            // events; PORT_PE is dropped because the port must be disabled to change hands.
            port_status &= ~(PORT_PE | PORT_RWC_BITS);
            ehci_writel(ehci, port_status, reg);
        }
        spin_unlock_irqrestore(&ehci->lock, flags);
        if (done)
            return;
        if (try_count > 1)
            msleep(5);
    }
}

// Hub port numbers start at 1, while set_owner and the register index start at 0.
void ehci_relinquish_port(usb_hcd *hcd, int portnum)
{
    set_owner(hcd_to_ehci(hcd), portnum - 1, PORT_OWNER);
}

int ehci_port_handed_over(usb_hcd *hcd, int portnum)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    return int(ehci_readl(ehci, ehci_portsc(unsigned(portnum - 1))) & PORT_OWNER);
}

// Prints one 1-based port number per line for the ports dedicated to the companion; an empty set
// gives an empty result. scnprintf returns what was really stored, so count stays within the page.
ssize_t ehci_show_companion(ehci_hcd *ehci, char *buf)
{
    int count = 0;
    for (unsigned index = 0; index < HCS_N_PORTS(ehci->hcs_params); index++)
        if (test_bit(index, &ehci->companion_ports))
            count += scnprintf(buf + count, size_t(PAGE_SIZE - count), "%d\n", int(index + 1));
    return count;
}

// A positive number dedicates that port to the companion and a negative one takes it back: "2"
// sets bit 1 and hands port 2 over, "-2" clears bit 1 and reclaims it. Zero or a number beyond the
// port count gives -ENOENT.
ssize_t ehci_store_companion(ehci_hcd *ehci, const char *buf, size_t count)
{
    int portnum;
    if (sscanf(buf, "%d", &portnum) != 1)
        return -EINVAL;
    u32 new_owner = PORT_OWNER;
    if (portnum < 0) {
        portnum = -portnum;
        new_owner = 0;
    }
    if (portnum <= 0 || portnum > int(HCS_N_PORTS(ehci->hcs_params)))
        return -ENOENT;
    portnum--;
    // The bit is changed before the owner, so a port status request in between already follows the
    // new policy.
    if (new_owner)
        set_bit(unsigned(portnum), &ehci->companion_ports);
    else
        clear_bit(unsigned(portnum), &ehci->companion_ports);
    set_owner(ehci, portnum, new_owner);
    return ssize_t(count);
}

// Returns the number of bytes in the change bitmap, or 0 when there is nothing to report. Bit 0
// stands for the hub itself and stays clear, so port index 0 is bit 1 and index 7 is bit 0 of the
// second byte; that is why more than 7 ports need two bytes.
int ehci_hub_status_data(usb_hcd *hcd, char *buf)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    int ports = int(HCS_N_PORTS(ehci->hcs_params));
    buf[0] = 0;
    int retval = 1;
    if (ports > 7) {
        buf[1] = 0;
        retval++;
    }
    u32 mask = PORT_CSC | PORT_PEC;
    if (!ignore_oc && !ehci->spurious_oc)
        mask |= PORT_OCC;

    bool status = false;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    // With has_ppcd the upper half of USBSTS has one change bit per port, so quiet ports are
    // skipped without reading their PORTSC. Otherwise all ones makes the loop look at each port.
    u32 ppcd = ~0u;
    if (ehci->has_ppcd)
        ppcd = ehci_readl(ehci, EHCI_USBSTS) >> 16;
    for (int i = 0; i < ports; i++) {
        if (!(ppcd & (1u << i)))
            continue;
        u32 temp = ehci_readl(ehci, ehci_portsc(unsigned(i)));
        // A passed reset_done deadline counts as a change because the hub driver must come back
        // with GetPortStatus to end the reset or resume.
        if ((temp & mask) != 0 || test_bit(unsigned(i), &ehci->port_c_suspend) ||
            (ehci->reset_done[i] && time_after_eq(jiffies, ehci->reset_done[i]))) {
            if (i < 7)
                buf[0] = char(buf[0] | (1 << (i + 1)));
            else
                buf[1] = char(buf[1] | (1 << (i - 7)));
            status = true;
        }
    }
    // A resume may still be short of its deadline, so the root hub is polled again in 25 ms. The
    // nonzero return below, even with an empty bitmap, keeps the hub active meanwhile.
    if (ehci->resuming_ports)
        mod_timer(&hcd->rh_timer, now_plus_ms(25));
    spin_unlock_irqrestore(&ehci->lock, flags);
    return status || ehci->resuming_ports ? retval : 0;
}

// The two trailing bitmaps have one bit per port plus the reserved bit 0, hence n bytes each. With
// 4 ports n is 1 and the length 9; with 8 ports n is 2 and the length 11. The first bitmap marks
// all ports removable, the second is all ones.
static void ehci_hub_descriptor(ehci_hcd *ehci, u8 *desc)
{
    unsigned ports = HCS_N_PORTS(ehci->hcs_params);
    unsigned n = 1 + ports / 8;
    desc[0] = u8(7 + 2 * n);
    desc[1] = 0x29;
    desc[2] = u8(ports);
    // Both values report over-current per port; the low bits say individual power switching when
    // the controller has port power control, and no switching otherwise.
    u16 chars = HCS_PPC(ehci->hcs_params) ? 0x0009 : 0x000a;
    desc[3] = u8(chars);
    desc[4] = u8(chars >> 8);
    desc[5] = 10; // 20 ms
    desc[6] = 0;
    memset(&desc[7], 0, n);
    memset(&desc[7 + n], 0xff, n);
}

// Port power with the lock dropped.
static void port_power_unlocked(ehci_hcd *ehci, int index, bool on, unsigned long *flags)
{
    // The caller's saved flags are passed by pointer because the lock is taken anew here and its
    // final unlock must restore the newest value. Register values read before the call may be
    // stale after it.
    spin_unlock_irqrestore(&ehci->lock, *flags);
    ehci_port_power(ehci, index, on);
    spin_lock_irqsave(&ehci->lock, *flags);
}

// Writes byte by byte, so the result is little-endian, as USB requires, whatever the CPU's order
// and the buffer's alignment.
static void put_le32(char *buf, u32 v)
{
    buf[0] = char(v);
    buf[1] = char(v >> 8);
    buf[2] = char(v >> 16);
    buf[3] = char(v >> 24);
}

// Runs under ehci->lock from here to the common unlock at the end, apart from the cases that drop
// it for port power or test mode. Unsupported requests and bad port numbers stall with -EPIPE.
int ehci_hub_control(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength)
{
    ehci_hcd *ehci = hcd_to_ehci(hcd);
    int ports = int(HCS_N_PORTS(ehci->hcs_params));
    int retval = 0;
    unsigned selector = 0;
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);

    // Only the low byte is the port; SetPortFeature carries a test selector in the high byte. Port
    // 0 gives index -1, which the port requests reject, and the register index is clamped so that
    // no PORTSC offset is computed from a negative number.
    int index = int(wIndex & 0xff) - 1;
    unsigned reg = ehci_portsc(unsigned(index < 0 ? 0 : index));

    switch (typeReq) {
    case ClearHubFeature:
    case SetHubFeature:
        switch (wValue) {
        case 0: // C_HUB_LOCAL_POWER
        case 1: // C_HUB_OVER_CURRENT
            break;
        default:
            goto error;
        }
        break;
    case ClearPortFeature: {
        if (index < 0 || index >= ports)
            goto error;
        // With the change bits masked, writing temp back acknowledges nothing by accident. Each C_
        // case adds just the one bit it means to clear.
        u32 temp = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
        switch (wValue) {
        case USB_PORT_FEAT_ENABLE:
            ehci_writel(ehci, temp & ~PORT_PE, reg);
            break;
        case USB_PORT_FEAT_C_ENABLE:
            ehci_writel(ehci, temp | PORT_PEC, reg);
            break;
        case USB_PORT_FEAT_SUSPEND:
            if (temp & PORT_RESET)
                goto error;
            // A port that is not suspended needs no resume, and the request succeeds without
            // effect.
            if (!(temp & PORT_SUSPEND))
                break;
            if ((temp & PORT_PE) == 0)
                goto error;
            // Host-initiated resume: 40 ms.
            ehci_writel(ehci, (temp & ~(PORT_WKCONN_E | PORT_WKDISC_E | PORT_WKOC_E)) | PORT_RESUME, reg);
            // Only the deadline is recorded; resume signalling goes on until GetPortStatus finds
            // it expired with the resuming_ports bit set.
            ehci->reset_done[index] = now_plus_ms(40);
            set_bit(unsigned(index), &ehci->resuming_ports);
            usb_hcd_start_port_resume(&hcd->self, index);
            break;
        case USB_PORT_FEAT_C_SUSPEND:
            clear_bit(unsigned(index), &ehci->port_c_suspend);
            break;
        case USB_PORT_FEAT_POWER:
            if (HCS_PPC(ehci->hcs_params))
                port_power_unlocked(ehci, index, false, &flags);
            break;
        case USB_PORT_FEAT_C_CONNECTION:
            ehci_writel(ehci, temp | PORT_CSC, reg);
            break;
        case USB_PORT_FEAT_C_OVER_CURRENT_:
            ehci_writel(ehci, temp | PORT_OCC, reg);
            break;
        case USB_PORT_FEAT_C_RESET:
            // Reading the status completed the reset.
            break;
        default:
            goto error;
        }
        // The read-back pushes the posted register write out to the controller before the request
        // returns.
        ehci_readl(ehci, EHCI_USBCMD);
        break;
    }
    case GetHubDescriptor:
        ehci_hub_descriptor(ehci, reinterpret_cast<u8 *>(buf));
        break;
    case GetHubStatus:
        memset(buf, 0, 4);
        break;
    case GetPortStatus: {
        if (index < 0 || index >= ports)
            goto error;
        // The low 16 bits collect the port state and the high 16 bits the changes, as in the hub
        // class port status.
        u32 status = 0;
        u32 temp = ehci_readl(ehci, reg);
        if (temp & PORT_CSC)
            status |= USB_PORT_STAT_C_CONNECTION << 16;
        if (temp & PORT_PEC)
            status |= USB_PORT_STAT_C_ENABLE << 16;
        if ((temp & PORT_OCC) && !ignore_oc && !ehci->spurious_oc) {
            status |= USB_PORT_STAT_C_OVERCURRENT << 16;
            // The over-current condition is still present, so power is cut. PORTSC is read again
            // since this alters the port and the lock was dropped.
            if ((temp & PORT_OC) && HCS_PPC(ehci->hcs_params)) {
                port_power_unlocked(ehci, index, false, &flags);
                temp = ehci_readl(ehci, reg);
            }
        }

        // A zero reset_done means that no timed operation is pending. Otherwise the deadline must
        // have passed, and resuming_ports decides whether it belonged to a resume or a reset.
        if (!ehci->reset_done[index]) {
            // Remote wake-up signalled by the device.
            if (temp & PORT_RESUME) {
                ehci->reset_done[index] = now_plus_ms(20);
                usb_hcd_start_port_resume(&hcd->self, index);
                set_bit(unsigned(index), &ehci->resuming_ports);
                // Nothing else would ask again in time, so the root hub timer is set to the
                // deadline, when a status request can end the resume.
                mod_timer(&hcd->rh_timer, ehci->reset_done[index]);
            }
        } else if (!time_after_eq(jiffies, ehci->reset_done[index])) {
            // still pending
        } else if (test_bit(unsigned(index), &ehci->resuming_ports)) {
            clear_bit(unsigned(index), &ehci->suspended_ports);
            set_bit(unsigned(index), &ehci->port_c_suspend);
            ehci->reset_done[index] = 0;
            usb_hcd_end_port_resume(&hcd->self, index);
            // Clearing PORT_RESUME ends the signalling; the handshake then waits up to 2000 µs for
            // the controller to drop the bit. The bookkeeping is cleared before that, so a timeout
            // does not leave the port marked as resuming.
            temp &= ~(PORT_RWC_BITS | PORT_SUSPEND | PORT_RESUME);
            ehci_writel(ehci, temp, reg);
            clear_bit(unsigned(index), &ehci->resuming_ports);
            retval = ehci_handshake(ehci, reg, PORT_RESUME, 0, 2000);
            if (retval != 0) {
                dev_err(ehci_dev(ehci), "port %d resume error %d\n", index + 1, retval);
                goto error;
            }
            temp = ehci_readl(ehci, reg);
        } else if (temp & PORT_RESET) {
            // The reset's 50 ms are over: end it.
            status |= USB_PORT_STAT_C_RESET << 16;
            ehci->reset_done[index] = 0;
            temp &= ~(PORT_RWC_BITS | PORT_RESET);
            ehci_writel(ehci, temp, reg);
            // The controller clears PORT_RESET itself once the reset has really ended, and PORT_PE
            // is meaningful only after that, hence the wait before the speed check.
            retval = ehci_handshake(ehci, reg, PORT_RESET, 0, 1000);
            if (retval != 0) {
                dev_err(ehci_dev(ehci), "port %d reset error %d\n", index + 1, retval);
                goto error;
            }
            temp = ehci_readl(ehci, reg);
            // Connected but not enabled: not a high-speed device, the companion takes it.
            if ((temp & PORT_CONNECT) && !(temp & PORT_PE)) {
                temp |= PORT_OWNER;
                ehci_writel(ehci, temp & ~PORT_RWC_BITS, reg);
                temp = ehci_readl(ehci, reg);
            }
        } else {
            // The deadline passed but the port is neither resuming nor in reset, so the stale
            // deadline is dropped.
            ehci->reset_done[index] = 0;
        }

        // A device on a port dedicated to the companion goes there now.
        if ((temp & PORT_CONNECT) && test_bit(unsigned(index), &ehci->companion_ports)) {
            temp &= ~PORT_RWC_BITS;
            temp |= PORT_OWNER;
            ehci_writel(ehci, temp, reg);
            temp = ehci_readl(ehci, reg);
        }

        if (temp & PORT_CONNECT) {
            status |= USB_PORT_STAT_CONNECTION;
            // Every device this controller keeps runs at high speed.
            status |= USB_PORT_STAT_HIGH_SPEED;
        }
        if (temp & PORT_PE)
            status |= USB_PORT_STAT_ENABLE;
        if (temp & (PORT_SUSPEND | PORT_RESUME)) {
            status |= USB_PORT_STAT_SUSPEND;
        } else if (test_bit(unsigned(index), &ehci->suspended_ports)) {
            // The port was suspended but no longer is, without passing through the resume branch
            // above. C_SUSPEND is raised only if the port is still enabled; a disconnected or
            // disabled port did not complete a resume.
            clear_bit(unsigned(index), &ehci->suspended_ports);
            clear_bit(unsigned(index), &ehci->resuming_ports);
            ehci->reset_done[index] = 0;
            if (temp & PORT_PE)
                set_bit(unsigned(index), &ehci->port_c_suspend);
            usb_hcd_end_port_resume(&hcd->self, index);
        }
        if (temp & PORT_OC)
            status |= USB_PORT_STAT_OVERCURRENT;
        if (temp & PORT_RESET)
            status |= USB_PORT_STAT_RESET;
        if (temp & PORT_POWER)
            status |= USB_PORT_STAT_POWER;
        if (test_bit(unsigned(index), &ehci->port_c_suspend))
            status |= USB_PORT_STAT_C_SUSPEND << 16;
        put_le32(buf, status);
        break;
    }
    case SetPortFeature: {
        selector = wIndex >> 8;
        wIndex &= 0xff;
        index = int(wIndex) - 1;
        reg = ehci_portsc(unsigned(index < 0 ? 0 : index));
        if (index < 0 || index >= ports)
            goto error;
        u32 temp = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
        // The companion owns the port, so the request succeeds without touching it.
        if (temp & PORT_OWNER)
            break;
        switch (wValue) {
        case USB_PORT_FEAT_SUSPEND:
            if ((temp & PORT_PE) == 0 || (temp & PORT_RESET) != 0)
                goto error;
            // With a device attached only a disconnect or over-current should wake the port, so
            // wake on connect is turned off and the other two are armed.
            temp &= ~PORT_WKCONN_E;
            temp |= PORT_WKDISC_E | PORT_WKOC_E;
            ehci_writel(ehci, temp | PORT_SUSPEND, reg);
            set_bit(unsigned(index), &ehci->suspended_ports);
            break;
        case USB_PORT_FEAT_POWER:
            if (HCS_PPC(ehci->hcs_params))
                port_power_unlocked(ehci, index, true, &flags);
            break;
        case USB_PORT_FEAT_RESET:
            if (temp & (PORT_SUSPEND | PORT_RESUME))
                goto error;
            // A low-speed device (K state on the lines) goes to the companion without a reset.
            if ((temp & (PORT_PE | PORT_CONNECT)) == PORT_CONNECT && PORT_USB11(temp)) {
                temp |= PORT_OWNER;
            } else {
                // The controller sets PORT_PE itself if the device proves to be high-speed, so
                // software clears it on starting the reset. GetPortStatus ends the reset after 50
                // ms.
                temp |= PORT_RESET;
                temp &= ~PORT_PE;
                ehci->reset_done[index] = now_plus_ms(50);
            }
            ehci_writel(ehci, temp, reg);
            break;
        case USB_PORT_FEAT_TEST:
            if (!selector || selector > 5)
                goto error;
            // Test mode needs the schedules stopped, the enabled ports suspended and the
            // controller halted, in that order. The lock is dropped around ehci_quiesce and
            // ehci_halt, so PORTSC is read afresh before the selector goes into it; selector 4,
            // for example, adds 0x40000.
            spin_unlock_irqrestore(&ehci->lock, flags);
            ehci_quiesce(ehci);
            spin_lock_irqsave(&ehci->lock, flags);
            for (int i = 0; i < ports; i++) {
                u32 t = ehci_readl(ehci, ehci_portsc(unsigned(i)));
                if (t & PORT_PE)
                    ehci_writel(ehci, (t & ~PORT_RWC_BITS) | PORT_SUSPEND, ehci_portsc(unsigned(i)));
            }
            spin_unlock_irqrestore(&ehci->lock, flags);
            ehci_halt(ehci);
            spin_lock_irqsave(&ehci->lock, flags);
            temp = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
            temp |= selector << PORT_TEST_SHIFT;
            ehci_writel(ehci, temp, reg);
            break;
        default:
            goto error;
        }
        ehci_readl(ehci, EHCI_USBCMD);
        break;
    }
    default:
    error:
        // A handshake timeout also ends here, so its own code goes to the log and the caller sees
        // -EPIPE.
        retval = -EPIPE;
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    return retval;
}

} // namespace vorel
