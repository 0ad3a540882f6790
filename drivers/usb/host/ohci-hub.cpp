// The OHCI root hub: the hub class requests the hub driver sends to the controller's own ports,
// answered from HcRhDescriptorA/B, HcRhStatus and the port registers, and the status-change
// bitmap the core polls.
#include "ohci.h"

#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

// Hub requests and port requests number their features separately, though both arrive in wValue: 1
// is the over-current change of the hub but the enable feature of a port, so typeReq has to be
// decoded first.
constexpr u16 C_HUB_LOCAL_POWER = 0, C_HUB_OVER_CURRENT = 1;
constexpr u16 FEAT_ENABLE = 1, FEAT_SUSPEND = 2, FEAT_RESET = 4, FEAT_POWER = 8, FEAT_C_CONNECTION = 16,
              FEAT_C_ENABLE = 17, FEAT_C_SUSPEND = 18, FEAT_C_OVER_CURRENT = 19, FEAT_C_RESET = 20;

// All ones is read as a controller that no longer answers. Besides reporting it, this marks the
// root hub halted, so a mere register read through the two helpers below can change rh_state.
static bool gone(ohci_hcd *ohci, u32 v)
{
    if (v != ~0u)
        return false;
    ohci->rh_state = OHCI_RH_HALTED;
    return true;
}

u32 roothub_a(ohci_hcd *ohci)
{
    u32 v = ohci_readl(ohci, OHCI_RH_A);
    if (gone(ohci, v))
        return v;
    // With this quirk a read may come back wrong, so it is repeated while any of the masked bits
    // is set. After ten rereads the last value is returned as it is, and callers still have to
    // check its range.
    if (ohci->flags & OHCI_QUIRK_AMD756)
        for (int i = 0; i < 10 && (v & 0xfc0fe000); i++)
            v = ohci_readl(ohci, OHCI_RH_A);
    return v;
}

// port0 counts from zero, while wIndex and the status bitmap count ports from one.
u32 roothub_portstatus(ohci_hcd *ohci, unsigned port0)
{
    u32 v = ohci_readl(ohci, ohci_portstatus(port0));
    if (gone(ohci, v))
        return v;
    if (ohci->flags & OHCI_QUIRK_AMD756)
        for (int i = 0; i < 10 && (v & 0xffe0fce0); i++)
            v = ohci_readl(ohci, ohci_portstatus(port0));
    return v;
}

int ohci_hub_status_data(usb_hcd *hcd, char *buf)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    unsigned long flags;
    int changed = 0;
    spin_lock_irqsave(&ohci->lock, flags);
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) {
        spin_unlock_irqrestore(&ohci->lock, flags);
        return 0;
    }
    unsigned ports = roothub_a(ohci) & RH_A_NDP;
    // The bitmap has room for 15 ports.
    if (ohci->rh_state == OHCI_RH_HALTED || ports > 15) {
        if (ports > 15 && (ohci->flags & OHCI_QUIRK_AMD756))
            dev_warn(ohci_dev(ohci), "bogus NDP, rereads as NDP=%d\n", int(ohci_readl(ohci, OHCI_RH_A) & RH_A_NDP));
        spin_unlock_irqrestore(&ohci->lock, flags);
        return 0;
    }
    // Bit 0 of the bitmap is the hub itself and port n has bit n, so 7 ports fit one byte and 8
    // ports need two.
    int length = ports > 7 ? 2 : 1;
    buf[0] = 0;
    if (length > 1)
        buf[1] = 0;
    if (ohci_readl(ohci, OHCI_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) {
        buf[0] = 1;
        changed = 1;
    }
    // Acknowledge the change interrupt, then see whether a change came in meanwhile.
    ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRSTATUS);
    // A change bit raised again since the acknowledge keeps polling on below, even if the port
    // scan finds nothing.
    bool rhsc_status = ohci_readl(ohci, OHCI_INTRSTATUS) & OHCI_INTR_RHSC;
    for (unsigned i = 0; i < ports; i++) {
        u32 status = roothub_portstatus(ohci, i);
        if (status == ~0u)
            break;
        if (status & RH_PS_CHANGES) {
            changed = 1;
            // Port index 6 gives bit 7 of the first byte, index 7 gives bit 8, the lowest bit of
            // the second.
            unsigned bit = i + 1;
            if (bit < 8)
                buf[0] = char(buf[0] | (1 << bit));
            else
                buf[1] = char(buf[1] | (1 << (bit - 8)));
        }
    }
    // While the change interrupt is off, polling goes on until one pass finds no change; only then
    // is the interrupt enabled, so it is not turned on with a change still standing.
    if (ohci_readl(ohci, OHCI_INTRENABLE) & OHCI_INTR_RHSC) {
        clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    } else if (changed || rhsc_status) {
        set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    } else {
        // Nothing pending: the change interrupt takes over from polling.
        ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRENABLE);
        clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    }
    spin_unlock_irqrestore(&ohci->lock, flags);
    return changed ? length : 0;
}

static void ohci_hub_descriptor(ohci_hcd *ohci, u8 *d)
{
    u32 a = roothub_a(ohci);
    u32 b = ohci_readl(ohci, OHCI_RH_B);
    unsigned ports = a & RH_A_NDP;
    // Bytes per port bitmap, with bit 0 reserved: 7 ports give 1 byte and a descriptor of 9 bytes,
    // 8 ports give 2 and 11. The buffer must have room for that.
    unsigned temp = 1 + ports / 8;
    d[0] = u8(7 + 2 * temp); // bDescLength
    d[1] = 0x29;
    d[2] = u8(ports);
    u16 chars = 0;
    if (a & RH_A_NPS)
        chars |= 0x0002;
    else if (a & RH_A_PSM)
        chars |= 0x0001;
    if (a & RH_A_NOCP)
        chars |= 0x0010;
    else if (a & RH_A_OCPM)
        chars |= 0x0008;
    d[3] = u8(chars);
    d[4] = u8(chars >> 8);
    d[5] = u8(a >> 24); // bPwrOn2PwrGood
    d[6] = 0;           // bHubContrCurrent
    // DeviceRemovable, then the legacy PortPwrCtrlMask bytes (all ones).
    d[7] = u8(b);
    if (ports > 7) {
        d[8] = u8(b >> 8);
        d[9] = 0xff;
        d[10] = 0xff;
    } else {
        d[8] = 0xff;
    }
}

// Resets a port: 50 ms of reset signalling in up to six pulses, each ended by the controller
// (it sets the reset change); the hub driver sees the end through that change.
static int root_port_reset(ohci_hcd *ohci, unsigned port0)
{
    unsigned reg = ohci_portstatus(port0);
    // The end is counted in frames of 1 ms and may wrap: from frame 65500 it is frame 14.
    u16 reset_done = u16(ohci_frame_no(ohci) + 50);
    for (int pulses = 0; pulses < 6; pulses++) {
        u32 temp = 0;
        int limit;
        // Lets an earlier pulse finish first: 20 polls 500 us apart, about 10 ms at most.
        for (limit = 0; limit < 20; limit++) {
            temp = ohci_readl(ohci, reg);
            if (temp == ~0u)
                return -ESHUTDOWN;
            if (!(temp & RH_PS_PRS))
                break;
            udelay(500);
        }
        if (temp & RH_PS_PRS)
            break; // still resetting: leave it to the controller
        if (!(temp & RH_PS_CCS))
            break;
        // The change left by the previous pulse is cleared before the next one starts; the change
        // of the last pulse is left standing for the hub driver.
        if (temp & RH_PS_PRSC)
            ohci_writel(ohci, RH_PS_PRSC, reg);
        ohci_writel(ohci, RH_PS_SET_RESET, reg);
        // This sleeps, so the function must not be entered with the lock held.
        msleep(10);
        u16 now = ohci_frame_no(ohci);
        // The signed difference survives the wrap: with the end at 14, frame 65530 gives -20 and
        // goes on, frame 20 gives 6 and stops.
        if (s16(u16(now - reset_done)) >= 0)
            break;
    }
    return 0;
}

int ohci_hub_control(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength)
{
    ohci_hcd *ohci = hcd_to_ohci(hcd);
    if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE))
        return -ESHUTDOWN;
    unsigned ports = ohci->num_ports;
    // wIndex 0 wraps to a huge number here, so port0 may be used only after port_ok has been
    // tested.
    unsigned port0 = unsigned(wIndex) - 1;
    bool port_ok = wIndex >= 1 && wIndex <= ports;
    u32 temp;
    switch (typeReq) {
    case ClearHubFeature:
        switch (wValue) {
        case C_HUB_OVER_CURRENT:
            ohci_writel(ohci, RH_HS_OCIC, OHCI_RH_STATUS);
            fallthrough;
        case C_HUB_LOCAL_POWER:
            break;
        default:
            return -EPIPE;
        }
        break;
    case ClearPortFeature:
        if (!port_ok)
            return -EPIPE;
        switch (wValue) {
        case FEAT_ENABLE: temp = RH_PS_CLEAR_ENABLE; break;
        case FEAT_SUSPEND: temp = RH_PS_CLEAR_SUSPEND; break;
        case FEAT_POWER: temp = RH_PS_CLEAR_POWER; break;
        case FEAT_C_CONNECTION: temp = RH_PS_CSC; break;
        case FEAT_C_ENABLE: temp = RH_PS_PESC; break;
        case FEAT_C_SUSPEND: temp = RH_PS_PSSC; break;
        case FEAT_C_OVER_CURRENT: temp = RH_PS_OCIC; break;
        case FEAT_C_RESET: temp = RH_PS_PRSC; break;
        default: return -EPIPE;
        }
        // Each one bit written to a port register is a command of its own and zeros do nothing, so
        // the chosen bit is written alone. Writing back a value just read would also clear changes
        // and trigger other commands.
        ohci_writel(ohci, temp, ohci_portstatus(port0));
        break;
    case GetHubDescriptor:
        ohci_hub_descriptor(ohci, reinterpret_cast<u8 *>(buf));
        break;
    case GetHubStatus: {
        temp = ohci_readl(ohci, OHCI_RH_STATUS) & ~(RH_HS_CRWE | RH_HS_DRWE);
        // Hub status goes out little-endian whatever the CPU's byte order, and memcpy asks no
        // alignment of buf.
        le32 v = cpu_to_le32(temp);
        memcpy(buf, &v, 4);
        break;
    }
    case GetPortStatus: {
        if (!port_ok)
            return -EPIPE;
        temp = roothub_portstatus(ohci, port0);
        le32 v = cpu_to_le32(temp);
        memcpy(buf, &v, 4);
        break;
    }
    case SetHubFeature:
        switch (wValue) {
        case C_HUB_OVER_CURRENT:
        case C_HUB_LOCAL_POWER:
            break;
        default:
            return -EPIPE;
        }
        break;
    case SetPortFeature:
        if (!port_ok)
            return -EPIPE;
        switch (wValue) {
        case FEAT_SUSPEND:
            ohci_writel(ohci, RH_PS_SET_SUSPEND, ohci_portstatus(port0));
            break;
        case FEAT_POWER:
            ohci_writel(ohci, RH_PS_SET_POWER, ohci_portstatus(port0));
            break;
        case FEAT_RESET:
            return root_port_reset(ohci, port0);
        default:
            return -EPIPE;
        }
        break;
    default:
        return -EPIPE;
    }
    return 0;
}

} // namespace vorel
