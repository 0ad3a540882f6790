// USB core tests on the booted kernel: a test host controller whose root hub has four ports
// and whose transactions go to wiisim's own USB device models (a disk, a keyboard).  The
// controller runs each URB's transactions in a work item, retries what the device NAKs on the
// next tick, and gives URBs back with interrupts off, as an interrupt handler would.  Tests of
// the core alone run without the hub driver (run) and enumerate a port's device by hand
// through the root hub's port requests and the core's messages; tests of the hub driver
// (run_with_hub) let it enumerate.  Besides the models, a port may hold a scripted device
// whose control requests a test answers, or a connection with no device behind it; a scripted
// hub has ports of its own that hold further scripted devices, so chains of hubs can be built.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include <sim/hw/usb_hid.h>
#include <sim/hw/usb_storage.h>

#include "drivers/usb/core/usb.h"
#include "tests/base/driver_core_env.h"

#include <asm/page.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/module.h>
#include <vorel/moduleparam.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/usb.h>
#include <vorel/usb/hcd.h>
#include <vorel/workqueue.h>

namespace usb_test {

using namespace vorel;

inline bool usb_up;
inline bool hub_registered;

// Runs body with the driver core and the bus "usb" up, the hub driver registered or not.
inline void run_usb(std::function<void()> body, bool with_hub)
{
    dcore_test::run([&] {
        if (!usb_up) {
            // The hub driver registers under the module name "usbcore"; its parameters are files there.
            if (!module_kset) {
                ASSERT_EQ(param_sysfs_init(), 0);
                ASSERT_EQ(param_sysfs_builtin_init(), 0);
            }
            ASSERT_EQ(usb_init(), 0);
            hub_registered = true;
        }
        usb_up = true;
        if (hub_registered && !with_hub)
            usb_hub_cleanup();
        else if (!hub_registered && with_hub)
            ASSERT_EQ(usb_hub_init(), 0);
        hub_registered = with_hub;
        body();
    });
}
inline void run(std::function<void()> body) { run_usb(std::move(body), false); }
inline void run_with_hub(std::function<void()> body) { run_usb(std::move(body), true); }

struct scripted;

// A downstream port of a scripted hub and what is plugged into it.
struct hub_port {
    std::shared_ptr<scripted> script;
    bool power = false, enable = false, c_connection = false, c_reset = false, c_enable = false;

    // The port's status and change words, as GET_STATUS of the port answers them.
    void words(bool connected, bool high, u16 *st, u16 *ch) const
    {
        *st = 0;
        *ch = 0;
        if (connected && power)
            *st |= USB_PORT_STAT_CONNECTION;
        if (enable)
            *st |= USB_PORT_STAT_ENABLE;
        if (power)
            *st |= USB_PORT_STAT_POWER;
        if (connected && enable && high)
            *st |= USB_PORT_STAT_HIGH_SPEED;
        if (c_connection)
            *ch |= USB_PORT_STAT_C_CONNECTION;
        if (c_enable)
            *ch |= 0x0002;
        if (c_reset)
            *ch |= USB_PORT_STAT_C_RESET;
    }
    // SET_FEATURE(PORT_POWER): a device already there shows up as a new connection.
    void power_on(bool connected)
    {
        if (!power && connected)
            c_connection = true;
        power = true;
    }
    // CLEAR_FEATURE of the enable and change features; false for the others.
    bool clear(u16 feature)
    {
        switch (feature) {
        case USB_PORT_FEAT_ENABLE:
            enable = false;
            return true;
        case USB_PORT_FEAT_C_CONNECTION:
            c_connection = false;
            return true;
        case USB_PORT_FEAT_C_RESET:
            c_reset = false;
            return true;
        case USB_PORT_FEAT_C_ENABLE:
            c_enable = false;
            return true;
        }
        return false;
    }
};

// A transfer's answer that leaves it pending (NAKed) until the next try.
inline constexpr int nak_answer = 1 << 30;

// Counts port resets, so that address 0 reaches the device behind the port reset last.
inline unsigned long reset_sequence;

// A device whose requests the test answers.  The defaults make a plain device: its device
// descriptor, its configuration, string 0 and the serial number (string 3), SET_ADDRESS,
// SET_CONFIGURATION and SET_INTERFACE acknowledged, GET_STATUS self-powered; a hub's class
// requests answer the hub descriptor of `hub_desc` and empty status words.  `answer` is asked
// first: `pass` lets the default answer.  Data endpoints answer `int_in` (NAK without it).
// A hub with `down` ports answers their port status and their power, reset and enable
// features as a hub would, and its interrupt endpoint (without `int_in`) reports the ports
// with a change (NAK while there is none).
struct scripted {
    static constexpr int pass = -100000;
    bool high = true;
    u8 address = 0;
    u8 maxp0 = 64;
    u8 dev_class = 0;
    u8 protocol = 0;
    u16 vid = 0x1234, pid = 0x5678;
    std::string serial;
    std::vector<std::vector<u8>> configs;
    std::vector<u8> hub_desc;
    std::function<int(scripted &, const usb_ctrlrequest &, u8 *, u32)> answer;
    std::function<int(scripted &, u8 *, u32)> int_in;
    std::vector<usb_ctrlrequest> requests;
    int port = 0;
    std::vector<hub_port> down; // 1-based through port_at
    unsigned long reset_seq = 0;

    u32 reported_map = 0;
    unsigned long reported_at = 0;

    hub_port *port_at(u16 index)
    {
        // The hub has the ports its descriptor counts, plugged or not.
        if (hub_desc.size() > 2 && down.size() < hub_desc[2])
            down.resize(hub_desc[2]);
        return index >= 1 && index <= down.size() ? &down[index - 1] : nullptr;
    }
    // Plugs a device into downstream port n (before or while the hub runs).
    void plug(unsigned n, std::shared_ptr<scripted> sd)
    {
        if (down.size() < n)
            down.resize(n);
        sd->port = int(n);
        down[n - 1].script = std::move(sd);
        down[n - 1].c_connection = true;
    }
    // A hub's port requests: status and change words, SET_FEATURE and CLEAR_FEATURE.
    int port_request(const usb_ctrlrequest &r, u8 *data, u32 len)
    {
        hub_port *p = port_at(le16_to_cpu(r.wIndex) & 0xff);
        if (!p)
            return -EPIPE;
        bool connected = p->script != nullptr;
        switch (r.bRequest) {
        case USB_REQ_GET_STATUS: {
            u16 st, ch;
            p->words(connected, connected && p->script->high, &st, &ch);
            u8 b[4] = {u8(st), u8(st >> 8), u8(ch), u8(ch >> 8)};
            u32 n = std::min<u32>(4, len);
            ::memcpy(data, b, n);
            return int(n);
        }
        case USB_REQ_SET_FEATURE:
            switch (le16_to_cpu(r.wValue)) {
            case USB_PORT_FEAT_POWER:
                p->power_on(connected);
                return 0;
            case USB_PORT_FEAT_RESET:
                if (!p->power)
                    return -EPIPE;
                if (connected) {
                    p->enable = true;
                    p->script->address = 0;
                    p->script->reset_seq = ++reset_sequence;
                }
                p->c_reset = true;
                return 0;
            }
            return 0;
        case USB_REQ_CLEAR_FEATURE:
            if (p->clear(le16_to_cpu(r.wValue)))
                return 0;
            switch (le16_to_cpu(r.wValue)) {
            case USB_PORT_FEAT_POWER:
                p->power = false;
                p->enable = false;
                return 0;
            }
            return 0;
        }
        return -EPIPE;
    }
    // The hub's status change bitmap: bit n for port n.  The same bitmap is reported again
    // only after 20 ms, as a hub polled at its interval would, so that changes the hub driver
    // has not yet cleared do not complete the transfer on every try.
    int port_changes(u8 *data, u32 len)
    {
        u8 map[4] = {};
        u32 bits = 0;
        for (size_t i = 0; i < down.size() && i + 1 < 8 * sizeof(map); i++)
            if (down[i].c_connection || down[i].c_reset || down[i].c_enable) {
                map[(i + 1) / 8] |= u8(1u << ((i + 1) % 8));
                bits |= 1u << (i + 1);
            }
        if (!bits)
            return nak_answer;
        if (bits == reported_map && time_before(jiffies, reported_at + msecs_to_jiffies(20)))
            return nak_answer;
        reported_map = bits;
        reported_at = jiffies;
        u32 n = std::min<u32>(u32((down.size() + 8) / 8), len);
        ::memcpy(data, map, n);
        return int(n);
    }

    int standard(const usb_ctrlrequest &r, u8 *data, u32 len)
    {
        u16 value = le16_to_cpu(r.wValue);
        auto give = [&](const std::vector<u8> &b) {
            u32 n = std::min<u32>(u32(b.size()), len);
            ::memcpy(data, b.data(), n);
            return int(n);
        };
        if ((r.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS) {
            if ((r.bRequestType & USB_RECIP_MASK) == USB_RECIP_OTHER && !down.empty())
                return port_request(r, data, len);
            if (r.bRequest == USB_REQ_GET_DESCRIPTOR)
                return hub_desc.empty() ? -EPIPE : give(hub_desc);
            if (r.bRequest == USB_REQ_GET_STATUS)
                return give({0, 0, 0, 0});
            return 0;
        }
        switch (r.bRequest) {
        case USB_REQ_GET_DESCRIPTOR:
            switch (value >> 8) {
            case USB_DT_DEVICE:
                return give({18, USB_DT_DEVICE, 0x00, 0x02, dev_class, 0, protocol, maxp0, u8(vid), u8(vid >> 8),
                             u8(pid), u8(pid >> 8), 0x00, 0x01, 0, 0, u8(serial.empty() ? 0 : 3),
                             u8(configs.size())});
            case USB_DT_CONFIG:
                if ((value & 0xff) >= configs.size() || configs[value & 0xff].empty())
                    return -EPIPE;
                return give(configs[value & 0xff]);
            case USB_DT_STRING:
                if ((value & 0xff) == 0)
                    return give({4, USB_DT_STRING, 0x09, 0x04});
                if ((value & 0xff) == 3 && !serial.empty()) {
                    std::vector<u8> b = {u8(2 + 2 * serial.size()), USB_DT_STRING};
                    for (char ch : serial) {
                        b.push_back(u8(ch));
                        b.push_back(0);
                    }
                    return give(b);
                }
                return -EPIPE;
            }
            return -EPIPE;
        case USB_REQ_SET_ADDRESS:
            address = u8(value);
            return 0;
        case USB_REQ_GET_STATUS:
            return give({1, 0});
        case USB_REQ_SET_CONFIGURATION:
        case USB_REQ_SET_INTERFACE:
        case USB_REQ_CLEAR_FEATURE:
        case USB_REQ_SET_FEATURE:
            return 0;
        }
        return -EPIPE;
    }
    int control(const usb_ctrlrequest &r, u8 *data, u32 len)
    {
        requests.push_back(r);
        if (answer) {
            int rc = answer(*this, r, data, len);
            if (rc != pass)
                return rc;
        }
        return standard(r, data, len);
    }
    int count(u8 request, int value = -1)
    {
        int n = 0;
        for (auto &r : requests)
            n += r.bRequest == request && (value < 0 || le16_to_cpu(r.wValue) == value);
        return n;
    }
};

struct port : hub_port {
    std::unique_ptr<sim::usb_device> dev;
    bool phantom = false; // a connection with no device behind it
    bool over_current = false, c_over_current = false;
    bool connected() const { return dev || script || phantom; }
    bool high() const
    {
        return (dev && dev->speed() == sim::usb_speed::high) || (script && script->high) || phantom;
    }
};

struct test_hc;

// The controller's state; hcd_priv holds a pointer to it.
struct test_hc {
    static constexpr int nports = 4;
    usb_hcd *hcd = nullptr;
    port ports[nports + 1]; // 1-based
    spinlock_t lock{};
    std::deque<urb *> pending;
    urb *busy = nullptr;
    delayed_work work{};
    int enqueue_error = 0;            // non-zero: urb_enqueue refuses with it
    unsigned max_ports_reported = 0;  // >0: hub_status_data reports this many bytes
    std::vector<std::string> log;     // "enqueue", "dequeue", "start", "stop", ...
    int transactions = 0;
    bool started = false;
    // A device of the test's own at address `hook_address` whose control transfers this
    // answers: the IN data's length or a negative status (-EPIPE a stall); hook_nak leaves the
    // transfer pending for ever.
    static constexpr int hook_nak = nak_answer;
    int hook_address = -1;
    std::vector<u8> hub_desc; // the root hub's descriptor when not empty
    int resets[nports + 1] = {};
    std::vector<std::pair<u8, u8>> indicators; // port, selector of each indicator request
    bool hub_over_current = false, c_hub_over_current = false;
    std::function<int(const usb_ctrlrequest &, u8 *data, u32 len)> control_hook;
    std::vector<usb_ctrlrequest> hook_requests;
    // The data of scatter-gather URBs in one piece while they run (under lock).
    std::map<urb *, std::vector<u8>> sg_copies;

    static test_hc *of(usb_hcd *hcd) { return *static_cast<test_hc **>(hcd_priv(hcd)); }
    // The scripted device an address reaches: through enabled ports only, from the root ports
    // down the scripted hubs; address 0 is the one behind the port reset last.
    std::shared_ptr<scripted> scripted_at(u8 addr)
    {
        std::shared_ptr<scripted> found;
        std::function<void(const std::shared_ptr<scripted> &)> walk = [&](const std::shared_ptr<scripted> &sd) {
            if (sd->address == addr && (!found || (addr == 0 && sd->reset_seq > found->reset_seq)))
                found = sd;
            for (hub_port &hp : sd->down)
                if (hp.script && hp.enable)
                    walk(hp.script);
        };
        for (int p = 1; p <= nports; p++)
            if (ports[p].script && ports[p].enable)
                walk(ports[p].script);
        return found;
    }
    sim::usb_device *device_at(unsigned addr)
    {
        for (int p = 1; p <= nports; p++)
            if (ports[p].dev && ports[p].enable && ports[p].dev->address() == addr)
                return ports[p].dev.get();
        return nullptr;
    }
};

inline sim::usb_speed sim_speed(usb_device_speed s)
{
    return s == USB_SPEED_HIGH ? sim::usb_speed::high : s == USB_SPEED_LOW ? sim::usb_speed::low : sim::usb_speed::full;
}

// Where the controller reads and writes an URB's data: through its bus address when it was
// mapped, as a controller's DMA would.
inline u8 *urb_data(urb *u)
{
    if (u->transfer_flags & (URB_DMA_MAP_SINGLE | URB_DMA_MAP_PAGE) || (u->transfer_flags & URB_NO_TRANSFER_DMA_MAP))
        return static_cast<u8 *>(__va(u->transfer_dma));
    return static_cast<u8 *>(u->transfer_buffer);
}

enum class step { done, nak };

// The transactions of one URB: done (with *status) or NAKed (retry later).
inline step run_urb(test_hc *hc, urb *u, int *status)
{
    usb_device *udev = u->dev;
    if (hc->control_hook && int(usb_pipedevice(u->pipe)) == hc->hook_address && usb_pipecontrol(u->pipe)) {
        usb_ctrlrequest req;
        ::memcpy(&req, (u->transfer_flags & URB_SETUP_MAP_SINGLE) ? __va(u->setup_dma) : u->setup_packet, sizeof(req));
        hc->hook_requests.push_back(req);
        int r = hc->control_hook(req, urb_data(u), u->transfer_buffer_length);
        if (r == test_hc::hook_nak) {
            hc->hook_requests.pop_back();
            return step::nak;
        }
        if (r < 0) {
            *status = r;
            return step::done;
        }
        u->actual_length = u32(r) < u->transfer_buffer_length ? u32(r) : u->transfer_buffer_length;
        *status = 0;
        return step::done;
    }
    if (std::shared_ptr<scripted> sd = hc->scripted_at(u8(usb_pipedevice(u->pipe)))) {
        int r;
        if (usb_pipecontrol(u->pipe)) {
            usb_ctrlrequest req;
            ::memcpy(&req, (u->transfer_flags & URB_SETUP_MAP_SINGLE) ? __va(u->setup_dma) : u->setup_packet,
                     sizeof(req));
            r = sd->control(req, urb_data(u), u->transfer_buffer_length);
        } else if (sd->int_in) {
            r = sd->int_in(*sd, urb_data(u), u->transfer_buffer_length);
        } else {
            r = sd->down.empty() ? test_hc::hook_nak : sd->port_changes(urb_data(u), u->transfer_buffer_length);
        }
        if (r == test_hc::hook_nak)
            return step::nak;
        if (r < 0) {
            *status = r;
            return step::done;
        }
        u->actual_length = u32(r) < u->transfer_buffer_length ? u32(r) : u->transfer_buffer_length;
        *status = 0;
        return step::done;
    }
    sim::usb_device *d = hc->device_at(usb_pipedevice(u->pipe));
    if (!d) {
        *status = -EPROTO;
        return step::done;
    }
    sim::usb_speed sp = sim_speed(udev->speed);
    u8 addr = u8(usb_pipedevice(u->pipe));
    u8 ep = u8(usb_pipeendpoint(u->pipe));
    u8 *data = urb_data(u);
    u32 want = u->transfer_buffer_length;
    hc->transactions++;

    auto fail = [&](sim::usb_handshake hs) {
        *status = hs == sim::usb_handshake::stall ? -EPIPE : -EPROTO;
        return step::done;
    };

    if (usb_pipecontrol(u->pipe)) {
        const u8 *setup = (u->transfer_flags & URB_SETUP_MAP_SINGLE) ? static_cast<u8 *>(__va(u->setup_dma))
                                                                      : u->setup_packet;
        sim::usb_handshake hs = d->setup(addr, sp, setup);
        if (hs != sim::usb_handshake::ack)
            return fail(hs);
        unsigned maxp = usb_endpoint_maxp(&u->ep->desc);
        bool toggle = true;
        u32 done = 0;
        bool in = setup[0] & USB_DIR_IN;
        if (in) {
            u8 buf[sim::usb_device::max_packet];
            while (done < want) {
                u32 room = want - done < maxp ? want - done : maxp;
                sim::usb_in_packet p = d->in(addr, 0, sp, buf, room);
                if (p.hs == sim::usb_handshake::nak)
                    continue;
                if (p.hs != sim::usb_handshake::ack)
                    return fail(p.hs);
                if (p.babble) {
                    *status = -EOVERFLOW;
                    return step::done;
                }
                ::memcpy(data + done, buf, p.len);
                done += p.len;
                toggle = !toggle;
                if (p.len < maxp)
                    break;
            }
            u->actual_length = done;
            for (;;) {
                sim::usb_handshake st = d->out(addr, 0, sp, true, nullptr, 0);
                if (st == sim::usb_handshake::nak)
                    continue;
                if (st != sim::usb_handshake::ack)
                    return fail(st);
                break;
            }
        } else {
            while (done < want) {
                u32 n = want - done < maxp ? want - done : maxp;
                sim::usb_handshake st = d->out(addr, 0, sp, toggle, data + done, n);
                if (st == sim::usb_handshake::nak)
                    continue;
                if (st != sim::usb_handshake::ack)
                    return fail(st);
                done += n;
                toggle = !toggle;
            }
            u->actual_length = done;
            u8 buf[sim::usb_device::max_packet];
            for (;;) {
                sim::usb_in_packet p = d->in(addr, 0, sp, buf, 0);
                if (p.hs == sim::usb_handshake::nak)
                    continue;
                if (p.hs != sim::usb_handshake::ack)
                    return fail(p.hs);
                break;
            }
        }
        *status = 0;
        return step::done;
    }

    // Bulk and interrupt: packets of the endpoint's size with the endpoint's toggle.  A NAK
    // leaves what moved so far; the transfer goes on from there at the next try.
    unsigned maxp = usb_endpoint_maxp(&u->ep->desc);
    bool out = usb_pipeout(u->pipe);
    unsigned bit = 1u << ep;
    if (out) {
        while (u->actual_length < want) {
            u32 done = u->actual_length;
            u32 n = want - done < maxp ? want - done : maxp;
            sim::usb_handshake st = d->out(addr, ep, sp, udev->toggle[1] & bit, data + done, n);
            if (st == sim::usb_handshake::nak)
                return step::nak;
            if (st != sim::usb_handshake::ack)
                return fail(st);
            udev->toggle[1] ^= bit;
            u->actual_length += n;
        }
        if (!want || ((u->transfer_flags & URB_ZERO_PACKET) && want % maxp == 0)) {
            sim::usb_handshake st = d->out(addr, ep, sp, udev->toggle[1] & bit, nullptr, 0);
            if (st == sim::usb_handshake::nak)
                return step::nak;
            if (st != sim::usb_handshake::ack)
                return fail(st);
            udev->toggle[1] ^= bit;
        }
    } else {
        while (u->actual_length < want) {
            u32 done = u->actual_length;
            u8 buf[sim::usb_device::max_packet];
            u32 room = want - done < maxp ? want - done : maxp;
            sim::usb_in_packet p = d->in(addr, ep, sp, buf, room);
            if (p.hs == sim::usb_handshake::nak)
                return step::nak;
            if (p.hs != sim::usb_handshake::ack)
                return fail(p.hs);
            if (p.babble) {
                *status = -EOVERFLOW;
                return step::done;
            }
            udev->toggle[0] = p.toggle ? udev->toggle[0] & ~bit : udev->toggle[0] | bit;
            ::memcpy(data + done, buf, p.len);
            u->actual_length += p.len;
            if (p.len < maxp)
                break;
        }
    }
    *status = 0;
    return step::done;
}

// A scatter-gather URB runs on one contiguous copy of its data: gathered from the pieces when
// it starts (OUT), scattered back into them when it is done (IN), as a controller walking the
// list would move it.
inline step run_urb_sg(test_hc *hc, urb *u, int *status)
{
    if (!u->num_sgs)
        return run_urb(hc, u, status);
    unsigned long flags;
    spin_lock_irqsave(&hc->lock, flags);
    auto [it, fresh] = hc->sg_copies.try_emplace(u, u->transfer_buffer_length);
    u8 *copy = it->second.data();
    spin_unlock_irqrestore(&hc->lock, flags);
    if (fresh && usb_pipeout(u->pipe))
        sg_copy_to_buffer(u->sg, unsigned(u->num_sgs), copy, u->transfer_buffer_length);
    void *saved = u->transfer_buffer;
    u->transfer_buffer = copy;
    step s = run_urb(hc, u, status);
    u->transfer_buffer = saved;
    if (s == step::done) {
        if (usb_pipein(u->pipe))
            sg_copy_from_buffer(u->sg, unsigned(u->num_sgs), copy, u->actual_length);
        spin_lock_irqsave(&hc->lock, flags);
        hc->sg_copies.erase(u);
        spin_unlock_irqrestore(&hc->lock, flags);
    }
    return s;
}

inline void give_back(test_hc *hc, urb *u, int status)
{
    usb_hcd_unlink_urb_from_ep(hc->hcd, u);
    unsigned long flags;
    local_irq_save(flags);
    usb_hcd_giveback_urb(hc->hcd, u, status);
    local_irq_restore(flags);
}

inline void hc_work(work_item *w)
{
    test_hc *hc = container_of(to_delayed_work(w), test_hc, work);
    unsigned long flags;
    bool again = false;
    spin_lock_irqsave(&hc->lock, flags);
    std::deque<urb *> todo = hc->pending;
    spin_unlock_irqrestore(&hc->lock, flags);
    for (urb *u : todo) {
        spin_lock_irqsave(&hc->lock, flags);
        auto it = std::find(hc->pending.begin(), hc->pending.end(), u);
        if (it == hc->pending.end()) {
            spin_unlock_irqrestore(&hc->lock, flags);
            continue;
        }
        hc->busy = u;
        spin_unlock_irqrestore(&hc->lock, flags);
        int status = 0;
        step s = u->unlinked ? step::done : run_urb_sg(hc, u, &status);
        spin_lock_irqsave(&hc->lock, flags);
        hc->busy = nullptr;
        if (u->unlinked || s == step::done) {
            hc->pending.erase(std::find(hc->pending.begin(), hc->pending.end(), u));
            hc->sg_copies.erase(u);
            spin_unlock_irqrestore(&hc->lock, flags);
            give_back(hc, u, u->unlinked ? u->unlinked : status);
        } else {
            again = true;
            spin_unlock_irqrestore(&hc->lock, flags);
        }
    }
    if (again)
        schedule_delayed_work(&hc->work, 1);
}

inline int hc_enqueue(usb_hcd *hcd, urb *u, gfp_t)
{
    test_hc *hc = test_hc::of(hcd);
    hc->log.push_back("enqueue");
    if (hc->enqueue_error)
        return hc->enqueue_error;
    int rc = usb_hcd_link_urb_to_ep(hcd, u);
    if (rc)
        return rc;
    u->hcpriv = hc;
    unsigned long flags;
    spin_lock_irqsave(&hc->lock, flags);
    hc->pending.push_back(u);
    spin_unlock_irqrestore(&hc->lock, flags);
    mod_delayed_work(system_wq, &hc->work, 0);
    return 0;
}

inline int hc_dequeue(usb_hcd *hcd, urb *u, int status)
{
    test_hc *hc = test_hc::of(hcd);
    hc->log.push_back("dequeue");
    unsigned long flags;
    spin_lock_irqsave(&hc->lock, flags);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (rc || hc->busy == u) {
        // A URB being worked on is given back by the work when it ends.
        spin_unlock_irqrestore(&hc->lock, flags);
        return rc;
    }
    hc->pending.erase(std::find(hc->pending.begin(), hc->pending.end(), u));
    hc->sg_copies.erase(u);
    spin_unlock_irqrestore(&hc->lock, flags);
    give_back(hc, u, status);
    return 0;
}

// Root hub: four ports; the status bitmap has bit n for port n with a change.
inline int hc_hub_status_data(usb_hcd *hcd, char *buf)
{
    test_hc *hc = test_hc::of(hcd);
    if (hc->max_ports_reported) {
        ::memset(buf, 0xff, hc->max_ports_reported);
        return int(hc->max_ports_reported);
    }
    u8 map = 0;
    for (int p = 1; p <= test_hc::nports; p++)
        if (hc->ports[p].c_connection || hc->ports[p].c_reset || hc->ports[p].c_enable ||
            hc->ports[p].c_over_current)
            map |= u8(1u << p);
    if (hc->c_hub_over_current)
        map |= 1; // bit 0: the hub itself
    buf[0] = char(map);
    return map ? 1 : 0;
}

inline int hc_hub_control(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength)
{
    test_hc *hc = test_hc::of(hcd);
    auto *p = (wIndex >= 1 && wIndex <= test_hc::nports) ? &hc->ports[wIndex] : nullptr;
    switch (typeReq) {
    case GetHubDescriptor: {
        if (!hc->hub_desc.empty()) {
            u16 n = std::min<u16>(u16(hc->hub_desc.size()), wLength);
            ::memcpy(buf, hc->hub_desc.data(), n);
            return n;
        }
        // Hub descriptor: length 9, type 0x29, ports, characteristics (individual power),
        // power-on time, current, removable bits, power-control mask.
        const u8 desc[9] = {9, USB_DT_HUB, test_hc::nports, 0x01, 0x00, 10, 0, 0x00, 0xff};
        ::memcpy(buf, desc, sizeof(desc));
        return int(sizeof(desc));
    }
    case GetHubStatus:
        // Hub status and change: bit 1 over-current.
        put_unaligned_le16(hc->hub_over_current ? 0x0002 : 0, buf);
        put_unaligned_le16(hc->c_hub_over_current ? 0x0002 : 0, buf + 2);
        return 4;
    case ClearHubFeature:
        if (wValue == 1) // C_HUB_OVER_CURRENT
            hc->c_hub_over_current = false;
        return 0;
    case GetPortStatus: {
        if (!p)
            return -EPIPE;
        u16 st, ch;
        p->words(p->connected(), p->high(), &st, &ch);
        if (p->over_current)
            st |= 0x0008;
        if (p->c_over_current)
            ch |= 0x0008;
        put_unaligned_le16(st, buf);
        put_unaligned_le16(ch, buf + 2);
        return 4;
    }
    case SetPortFeature:
        if (wValue == 22) {
            // PORT_INDICATOR: the selector is in the index's high byte.
            hc->indicators.push_back({u8(wIndex & 0xff), u8(wIndex >> 8)});
            return 0;
        }
        if (!p)
            return -EPIPE;
        switch (wValue) {
        case USB_PORT_FEAT_POWER:
            p->power_on(p->connected());
            return 0;
        case USB_PORT_FEAT_RESET:
            if (!p->power)
                return -EPIPE;
            hc->resets[wIndex]++;
            // A reset of a port without a device ends with the port still disabled.
            if (p->connected())
                p->enable = true;
            if (p->dev)
                p->dev->bus_reset(true);
            if (p->script) {
                p->script->address = 0;
                p->script->reset_seq = ++reset_sequence;
            }
            p->c_reset = true;
            return 0;
        }
        return -EPIPE;
    case ClearPortFeature:
        if (!p)
            return -EPIPE;
        if (p->clear(wValue))
            return 0;
        switch (wValue) {
        case 19: // C_PORT_OVER_CURRENT
            p->c_over_current = false;
            return 0;
        case USB_PORT_FEAT_POWER:
            p->power = false;
            p->enable = false;
            if (p->dev)
                p->dev->disconnect();
            return 0;
        }
        return -EPIPE;
    }
    return -EPIPE;
}

inline int hc_reset(usb_hcd *hcd)
{
    test_hc::of(hcd)->log.push_back("reset");
    return 0;
}
inline int hc_start(usb_hcd *hcd)
{
    test_hc::of(hcd)->log.push_back("start");
    test_hc::of(hcd)->started = true;
    return 0;
}
inline void hc_stop(usb_hcd *hcd)
{
    test_hc *hc = test_hc::of(hcd);
    hc->log.push_back("stop");
    hc->started = false;
    cancel_delayed_work_sync(&hc->work);
}
inline int hc_frame(usb_hcd *) { return 42; }
inline irqreturn_t hc_irq(usb_hcd *) { return IRQ_HANDLED; }

inline const hc_driver test_hc_driver = {
    .description = "test_hcd",
    .product_desc = "Test Host Controller",
    .hcd_priv_size = sizeof(test_hc *),
    .irq = hc_irq,
    .flags = HCD_USB2 | HCD_NO_COHERENT_MEM | HCD_DMA,
    .reset = hc_reset,
    .start = hc_start,
    .stop = hc_stop,
    .get_frame_number = hc_frame,
    .urb_enqueue = hc_enqueue,
    .urb_dequeue = hc_dequeue,
    .hub_status_data = hc_hub_status_data,
    .hub_control = hc_hub_control,
};

// A disk image of 64 blocks in a temporary file, with block n filled with byte n.
inline std::shared_ptr<sim::usb_image> disk_image()
{
    char path[] = "/tmp/usbcore-disk-XXXXXX";
    int fd = mkstemp(path);
    std::vector<u8> img(64 * 512);
    for (size_t i = 0; i < img.size(); i++)
        img[i] = u8(i / 512);
    EXPECT_EQ(write(fd, img.data(), img.size()), ::ssize_t(img.size()));
    close(fd);
    std::string err;
    std::shared_ptr<sim::usb_image> image(sim::usb_image::open(path, err));
    unlink(path);
    EXPECT_TRUE(image) << err;
    return image;
}

inline device *controller_device(const char *name)
{
    device *dev = dcore_test::new_device(name);
    dev->coherent_mask = 0xffffffff;
    dev->stream_mask = &dev->coherent_mask;
    EXPECT_EQ(device_add(dev), 0);
    return dev;
}

// One controller, added, with devices plugged in as the test asks.
struct controller {
    device *dev = nullptr;
    test_hc hc;
    usb_hcd *hcd = nullptr;
    sim::event_clock clock;
    int add_result = 0;

    explicit controller(const char *name = "usbtest", bool add = true, const hc_driver *drv = &test_hc_driver)
    {
        dev = controller_device(name);
        spin_lock_init(&hc.lock);
        INIT_DELAYED_WORK(&hc.work, hc_work);
        hcd = usb_create_hcd(drv, dev, name);
        *static_cast<test_hc **>(hcd_priv(hcd)) = &hc;
        hc.hcd = hcd;
        if (add)
            add_result = usb_add_hcd(hcd, 0, 0);
    }
    ~controller()
    {
        if (hcd && !add_result)
            usb_remove_hcd(hcd);
        usb_put_hcd(hcd);
        device_unregister(dev);
    }
    usb_device *root() { return hcd->self.root_hub; }
    void plug_storage(int port, sim::usb_speed speed = sim::usb_speed::high)
    {
        hc.ports[port].dev = std::make_unique<sim::usb_storage>(disk_image(), speed, "574949530001");
    }
    // Hot-plugging: a device arrives on or leaves a powered port, with its connect change.
    void attach_storage(int port)
    {
        unsigned long flags;
        spin_lock_irqsave(&hc.lock, flags);
        plug_storage(port);
        hc.ports[port].c_connection = true;
        spin_unlock_irqrestore(&hc.lock, flags);
    }
    void attach(int port, std::shared_ptr<scripted> sd)
    {
        unsigned long flags;
        spin_lock_irqsave(&hc.lock, flags);
        sd->port = port;
        hc.ports[port].script = std::move(sd);
        hc.ports[port].c_connection = true;
        spin_unlock_irqrestore(&hc.lock, flags);
    }
    void pull(int port)
    {
        unsigned long flags;
        spin_lock_irqsave(&hc.lock, flags);
        pull_locked(port);
        spin_unlock_irqrestore(&hc.lock, flags);
    }
    // From a scripted device's answer (the controller's work holds no lock then).
    void pull_locked(int port)
    {
        auto &p = hc.ports[port];
        std::unique_ptr<sim::usb_device> gone = std::move(p.dev);
        p.script.reset();
        p.phantom = false;
        if (p.enable)
            p.c_enable = true;
        p.enable = false;
        p.c_connection = true;
        gone.reset();
    }
    void plug_keyboard(int port)
    {
        hc.ports[port].dev = std::make_unique<sim::usb_hid>(sim::usb_hid::type::keyboard, sim::usb_speed::high, clock, 1000000);
    }

    // A request to the root hub through the core's message path.
    int rh_port(u8 request, u16 feature, u16 port)
    {
        return usb_control_msg(root(), usb_sndctrlpipe(root(), 0), request, USB_TYPE_CLASS | USB_RECIP_OTHER, feature,
                               port, nullptr, 0, 1000);
    }

    // Enumerates the device of a port up to the addressed state (what the hub driver will do):
    // port power and reset through the root hub, SET_ADDRESS, the device descriptor.
    usb_device *enumerate(int port, int address, usb_device_speed speed = USB_SPEED_HIGH)
    {
        usb_device *udev = usb_alloc_dev(root(), &hcd->self, unsigned(port));
        if (!udev)
            return nullptr;
        usb_set_device_state(udev, USB_STATE_POWERED);
        EXPECT_EQ(rh_port(USB_REQ_SET_FEATURE, USB_PORT_FEAT_POWER, u16(port)), 0);
        EXPECT_EQ(rh_port(USB_REQ_SET_FEATURE, USB_PORT_FEAT_RESET, u16(port)), 0);
        udev->speed = speed;
        udev->devnum = 0;
        usb_set_device_state(udev, USB_STATE_DEFAULT);
        udev->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
        int rc = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_ADDRESS, 0, u16(address), 0, nullptr, 0,
                                 USB_CTRL_SET_TIMEOUT);
        EXPECT_EQ(rc, 0);
        udev->devnum = address;
        set_bit(unsigned(address), hcd->self.devmap);
        usb_set_device_state(udev, USB_STATE_ADDRESS);
        usb_device_descriptor *d = usb_get_device_descriptor(udev);
        EXPECT_FALSE(IS_ERR(d));
        if (!IS_ERR(d)) {
            udev->descriptor = *d;
            kfree(d);
        }
        return udev;
    }
};

// Endpoint records of a device's one interface, from its configuration descriptor, enabled
// after SET_CONFIGURATION (what configuration parsing and the generic driver will do).
struct configured {
    usb_device *udev;
    std::vector<u8> raw;
    usb_host_endpoint eps[4]{};
    int neps = 0;
    usb_interface_descriptor intf{};

    explicit configured(usb_device *d) : udev(d)
    {
        u8 *head = static_cast<u8 *>(kmalloc(9, GFP_KERNEL));
        EXPECT_EQ(usb_get_descriptor(udev, USB_DT_CONFIG, 0, head, 9), 9);
        unsigned total = get_unaligned_le16(head + 2);
        kfree(head);
        u8 *buf = static_cast<u8 *>(kmalloc(total, GFP_KERNEL));
        EXPECT_EQ(usb_get_descriptor(udev, USB_DT_CONFIG, 0, buf, int(total)), int(total));
        raw.assign(buf, buf + total);
        kfree(buf);
        for (unsigned off = 0; off + 2 <= raw.size() && raw[off] >= 2; off += raw[off]) {
            if (raw[off + 1] == USB_DT_INTERFACE)
                ::memcpy(&intf, &raw[off], sizeof(intf));
            if (raw[off + 1] == USB_DT_ENDPOINT && neps < 4) {
                INIT_LIST_HEAD(&eps[neps].urb_list);
                ::memcpy(&eps[neps].desc, &raw[off], USB_DT_ENDPOINT_SIZE);
                neps++;
            }
        }
        EXPECT_EQ(usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_CONFIGURATION, 0, 1, 0, nullptr, 0,
                                  USB_CTRL_SET_TIMEOUT),
                  0);
        usb_set_device_state(udev, USB_STATE_CONFIGURED);
        for (int i = 0; i < neps; i++)
            usb_enable_endpoint(udev, &eps[i], true);
    }
    ~configured()
    {
        for (int i = 0; i < neps; i++)
            usb_disable_endpoint(udev, eps[i].desc.bEndpointAddress, true);
    }
};

// A device that is only ever freed by its last reference.
inline void drop(usb_device *udev)
{
    if (udev)
        usb_put_dev(udev);
}

using bytes = std::vector<u8>;

// Descriptor fixtures in the USB 2.0 layouts: a configuration (its wTotalLength counted unless
// given), an interface, an endpoint, and their concatenation.
inline bytes config_desc(u8 value, u8 nintf, const bytes &body, int total = -1, u8 max_power = 50)
{
    int len = total >= 0 ? total : int(9 + body.size());
    bytes b = {9, USB_DT_CONFIG, u8(len), u8(len >> 8), nintf, value, 0, 0x80, max_power};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
inline bytes intf(u8 num, u8 alt, u8 neps, u8 cls = 0xff, u8 sub = 0, u8 proto = 0)
{
    return {9, USB_DT_INTERFACE, num, alt, neps, cls, sub, proto, 0};
}
inline bytes ep(u8 addr, u8 attr, u16 maxp, u8 interval) { return {7, USB_DT_ENDPOINT, addr, attr, u8(maxp), u8(maxp >> 8), interval}; }
inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A device of the test's own at address 9 on port 3: GET_DESCRIPTOR(config, i) answers
// configs[i] (an empty entry or a missing index stalls); SET_INTERFACE answers
// set_interface_result; other requests are acknowledged; every request is recorded.
struct fixture_dev {
    controller &c;
    usb_device *udev;
    std::vector<bytes> configs;
    int set_interface_result = 0;
    fixture_dev(controller &ctl, std::vector<bytes> cfgs, u16 vid = 0x1234, u16 pid = 0x5678, u8 dev_class = 0)
        : c(ctl), configs(std::move(cfgs))
    {
        udev = usb_alloc_dev(c.root(), &c.hcd->self, 3);
        udev->speed = USB_SPEED_HIGH;
        udev->devnum = 9;
        udev->bus_ma = 500;
        udev->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
        udev->descriptor.bLength = 18;
        udev->descriptor.bDescriptorType = USB_DT_DEVICE;
        udev->descriptor.bcdUSB = cpu_to_le16(0x0200);
        udev->descriptor.idVendor = cpu_to_le16(vid);
        udev->descriptor.idProduct = cpu_to_le16(pid);
        udev->descriptor.bDeviceClass = dev_class;
        udev->descriptor.bNumConfigurations = u8(configs.size());
        usb_set_device_state(udev, USB_STATE_ADDRESS);
        c.hc.hook_address = 9;
        c.hc.hook_requests.clear();
        c.hc.control_hook = [this](const usb_ctrlrequest &r, u8 *data, u32 len) -> int {
            if (r.bRequest == USB_REQ_SET_INTERFACE)
                return set_interface_result;
            if (r.bRequest != USB_REQ_GET_DESCRIPTOR)
                return 0;
            if ((le16_to_cpu(r.wValue) >> 8) != USB_DT_CONFIG)
                return -EPIPE;
            unsigned i = le16_to_cpu(r.wValue) & 0xff;
            if (i >= configs.size() || configs[i].empty())
                return -EPIPE;
            u32 n = std::min<u32>(u32(configs[i].size()), len);
            ::memcpy(data, configs[i].data(), n);
            return int(n);
        };
    }
    ~fixture_dev()
    {
        c.hc.control_hook = nullptr;
        c.hc.hook_address = -1;
        drop(udev);
    }
    int requests(u8 request)
    {
        int n = 0;
        for (auto &r : c.hc.hook_requests)
            n += r.bRequest == request;
        return n;
    }
    usb_interface_cache *cache(int c0, int i) { return udev->config[c0].intf_cache[i]; }
    usb_host_interface *alt(int c0, int i, int a) { return &cache(c0, i)->altsetting[a]; }
};


} // namespace usb_test
