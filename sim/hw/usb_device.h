// A USB device as the host controllers see it: transactions (a token, its data packet and the
// handshake) addressed to a device address and an endpoint, and the bus events of its port
// (connection, reset).  The common part is the standard device framework: the powered,
// default, address and configured states, endpoint 0's control transfers with the standard
// requests, descriptors, halts and data toggles; a device kind adds its descriptors, its class
// requests and what its other endpoints move.
//
// Protocol rules kept here:
//   - A device that has not been reset since it was connected (or lost power) answers nothing;
//     nor does one addressed at another speed than it runs at (a low-speed device hears only
//     low-speed packets; a device able to run at high speed does so after a reset on a port
//     that offers it, at full speed otherwise), at another address, or at an endpoint it lacks.
//   - SETUP is always acknowledged and starts a control transfer afresh (DATA0); the data stage
//     starts with DATA1; the status stage is the other direction's zero-length DATA1 packet, IN
//     when there is no data stage.  A request the device does not support, or one invalid in
//     its state, stalls its data and status stages until the next SETUP.  SET_ADDRESS takes
//     effect when its status stage ends.
//   - OUT data whose toggle is not the one the endpoint expects is a retry of a packet the
//     device has already taken: acknowledged and dropped.  An IN packet is the device's next
//     data with its own toggle; the host acknowledges it (the device moves on) unless it is
//     longer than the host allowed (babble), which the host does not acknowledge.
//   - Interface 0 may have alternate settings beyond 0, each with its own endpoints (which may
//     reuse the numbers of another setting's): only the selected setting's endpoints answer.
//   - A halted endpoint stalls every token; CLEAR_FEATURE(ENDPOINT_HALT) clears the halt and
//     resets the toggle to DATA0, as SET_CONFIGURATION and SET_INTERFACE do for every endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class usb_speed : uint8_t { low, full, high };
const char *usb_speed_name(usb_speed s); // "low", "full", "high"

// A device's answer to a token: its handshake, or nothing (the host's time-out).
enum class usb_handshake : uint8_t { ack, nak, stall, none };

struct usb_in_packet {
    usb_handshake hs = usb_handshake::none; // ack: a data packet came
    bool toggle = false;                    // its PID: DATA0 or DATA1
    uint32_t len = 0;                       // its length
    bool babble = false;                    // longer than the host allowed: not acknowledged
};

// The eight bytes of a SETUP packet, decoded.
struct usb_setup {
    uint8_t type = 0, request = 0;
    uint16_t value = 0, index = 0, length = 0;
    bool in() const { return type & 0x80; }
    unsigned kind() const { return (type >> 5) & 3; } // 0 standard, 1 class, 2 vendor
    unsigned recipient() const { return type & 0x1f; } // 0 device, 1 interface, 2 endpoint
};

// Descriptor types and standard requests of the device framework.
namespace usb {
constexpr uint8_t DT_DEVICE = 1, DT_CONFIG = 2, DT_STRING = 3, DT_INTERFACE = 4, DT_ENDPOINT = 5,
                  DT_DEVICE_QUALIFIER = 6, DT_OTHER_SPEED_CONFIG = 7;
constexpr uint8_t GET_STATUS = 0, CLEAR_FEATURE = 1, SET_FEATURE = 3, SET_ADDRESS = 5, GET_DESCRIPTOR = 6,
                  SET_DESCRIPTOR = 7, GET_CONFIGURATION = 8, SET_CONFIGURATION = 9, GET_INTERFACE = 10,
                  SET_INTERFACE = 11, SYNCH_FRAME = 12;
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0, FEATURE_REMOTE_WAKEUP = 1;
constexpr uint8_t EP_ISOC = 1, EP_BULK = 2, EP_INTERRUPT = 3;
} // namespace usb

class usb_device {
public:
    // The largest packet any endpoint sends: the host's buffer for an IN packet holds this.
    static constexpr uint32_t max_packet = 1024;
    enum class state : uint8_t { powered, default_state, address, configured };

    virtual ~usb_device();
    usb_device(const usb_device &) = delete;
    usb_device &operator=(const usb_device &) = delete;

    // What the device is ("storage", "keyboard", "mouse") and the fastest speed it can run at.
    virtual const char *kind() const = 0;
    usb_speed capability() const { return capability_; }
    // The speed it runs at since its last reset (its capability before any reset).
    usb_speed speed() const { return speed_; }
    state current_state() const { return state_; }
    uint8_t address() const { return address_; }

    // The port: the connection or its power went away (the device forgets everything and
    // answers nothing until reset); a bus reset, at high speed when the port offers it.
    void disconnect();
    void bus_reset(bool high_speed_port);

    // Transactions at the bus speed `bus`, to device address `addr`, endpoint `ep` (0-15).
    usb_handshake setup(uint8_t addr, usb_speed bus, const uint8_t packet[8]);
    usb_handshake out(uint8_t addr, uint8_t ep, usb_speed bus, bool toggle, const uint8_t *data, uint32_t len);
    // buf holds max_packet bytes; `max` is the most the host takes (more is babble).
    usb_in_packet in(uint8_t addr, uint8_t ep, usb_speed bus, uint8_t *buf, uint32_t max);
    // Isochronous transactions: no handshake, no toggle and no retry.  An OUT packet is handed
    // to the endpoint as it comes (false: nobody heard it); an IN packet is taken as soon as it
    // is sent (ack in `hs` when one came; longer than `max` is babble).
    bool iso_out(uint8_t addr, uint8_t ep, usb_speed bus, const uint8_t *data, uint32_t len);
    usb_in_packet iso_in(uint8_t addr, uint8_t ep, usb_speed bus, uint8_t *buf, uint32_t max);

protected:
    // An endpoint other than 0 of the device's one configuration and interface.
    struct endpoint_info {
        uint8_t address;     // number, bit 7 for IN
        uint8_t type;        // usb::EP_ISOC, usb::EP_BULK or usb::EP_INTERRUPT
        uint16_t maxp_high;  // packet size at high speed
        uint16_t maxp_full;  // at full and low speed
        uint8_t interval_high, interval_full;
        uint8_t alternate = 0;         // the alternate setting of interface 0 it belongs to
        std::vector<uint8_t> extra = {}; // class descriptors that follow its descriptor
    };
    // An alternate setting of interface 0 beyond setting 0 (whose codes are the identity's).
    struct alternate_info {
        uint8_t iface_class, iface_subclass, iface_protocol;
    };
    struct identity {
        uint16_t vendor, product;
        uint8_t iface_class, iface_subclass, iface_protocol;
        uint8_t attributes, max_power; // configuration: bmAttributes, bMaxPower (2 mA units)
        std::string product_name, serial; // serial empty: no serial string
    };

    usb_device(usb_speed capability, identity id, std::vector<endpoint_info> endpoints,
               std::vector<alternate_info> alternates = {});

    // The kind's part.  Class descriptors that follow the interface descriptor in the
    // configuration (HID's).
    virtual std::vector<uint8_t> class_descriptors() const { return {}; }
    // A GET_DESCRIPTOR with the interface as recipient (HID's report descriptor): false stalls.
    virtual bool interface_descriptor(uint8_t type, uint8_t index, std::vector<uint8_t> &out) { return false; }
    // A class request on endpoint 0: for IN requests `data` receives the answer, for OUT ones it
    // holds the data stage.  false stalls.
    virtual bool class_request(const usb_setup &s, std::vector<uint8_t> &data) { return false; }
    // Data endpoints (configured state, endpoint not halted).  OUT: new data (a retry has been
    // dropped already); ack takes it, nak refuses it for now, stall halts the endpoint.
    virtual usb_handshake data_out(uint8_t ep, const uint8_t *data, uint32_t len) = 0;
    // IN: the next packet into buf (at most `maxp` bytes), or nak, or stall (halts the endpoint).
    // The packet is taken only when the host acknowledges it (data_in_taken); until then the
    // same packet must come again.
    virtual usb_handshake data_in(uint8_t ep, uint8_t *buf, uint32_t maxp, uint32_t &len) = 0;
    virtual void data_in_taken(uint8_t ep) = 0;
    // The device came out of reset or lost its configuration: the kind's own state resets.
    virtual void reset_function() = 0;
    // A halt was cleared by the host (the endpoint's toggle is DATA0 again); false keeps it
    // halted (a halt that only a class reset ends).
    virtual bool halt_clearable(uint8_t ep) { return true; }

    // For the kinds: halt an endpoint (it stalls until cleared), and the packet size of an
    // endpoint at the present speed.
    void halt(uint8_t ep_address);
    bool halted(uint8_t ep_address) const;
    uint32_t maxp(uint8_t ep_address) const;
    bool high() const { return speed_ == usb_speed::high; }
    // The alternate setting of interface 0 in use (0 until SET_INTERFACE selects another).
    uint8_t alternate() const { return alternate_; }
    // The endpoints of every setting, for kinds that change their descriptors between runs.
    std::vector<endpoint_info> &endpoint_table() { return endpoints_; }
    // For tests of hosts' rules on models: the device descriptor's ids and the bMaxPower.
    void set_ids(uint16_t vendor, uint16_t product, uint8_t max_power)
    {
        id_.vendor = vendor;
        id_.product = product;
        id_.max_power = max_power;
    }

private:
    struct endpoint_state {
        bool halted = false;
        bool toggle = false; // the next toggle: sent (IN) or expected (OUT)
    };
    enum class stage : uint8_t { idle, data_in, data_out, status_in, stalled };

    bool hears(uint8_t addr, usb_speed bus) const;
    endpoint_state *endpoint(uint8_t ep_address);
    const endpoint_info *info(uint8_t ep_address) const;
    uint32_t maxp0() const { return speed_ == usb_speed::low ? 8 : 64; }
    void reset_endpoints();
    // A standard or class request: true and the IN data (or nothing), false for a request error.
    bool request(const usb_setup &s, std::vector<uint8_t> &data);
    bool standard_request(const usb_setup &s, std::vector<uint8_t> &data);
    bool get_descriptor(const usb_setup &s, std::vector<uint8_t> &data);
    bool feature(const usb_setup &s, bool set);
    void status_done();
    std::vector<uint8_t> device_descriptor() const;
    std::vector<uint8_t> configuration(bool high_speed, uint8_t type) const;
    std::vector<uint8_t> string_descriptor(uint8_t index) const;

    usb_speed capability_, speed_;
    identity id_;
    std::vector<endpoint_info> endpoints_;
    std::vector<endpoint_state> ep_state_; // by index in endpoints_
    state state_ = state::powered;
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    uint8_t alternate_ = 0;
    std::vector<alternate_info> alternates_; // settings 1..
    bool remote_wakeup_ = false;

    // Endpoint 0's control transfer.
    stage stage_ = stage::idle;
    usb_setup req_;
    std::vector<uint8_t> ctl_data_; // IN: the answer; OUT: the data stage so far
    size_t ctl_pos_ = 0;
    bool ctl_toggle_ = false;       // the next data toggle of the data stage
    bool ctl_out_error_ = false;    // OUT data stage: more data than wLength
};

} // namespace sim
