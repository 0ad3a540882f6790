// The standard device framework of a USB device (see usb_device.h).
#include "sim/hw/usb_device.h"

#include <algorithm>

namespace sim {

const char *usb_speed_name(usb_speed s)
{
    return s == usb_speed::low ? "low" : s == usb_speed::full ? "full" : "high";
}

namespace {

// Descriptor fields are little-endian: 0x0200 is stored as 0x00, 0x02.
void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

constexpr uint16_t bcd_usb = 0x0200, bcd_device = 0x0100;
constexpr uint8_t string_manufacturer = 1, string_product = 2, string_serial = 3;
constexpr const char *manufacturer = "wiisim";

} // namespace

// ep_state_ takes its size from the member endpoints_, which is declared, and so initialized,
// before it. The two are paired by index from then on, so a kind that edits endpoint_table() must
// keep the number of entries. A high-speed device begins at full speed, because only a reset can
// raise it.
usb_device::usb_device(usb_speed capability, identity id, std::vector<endpoint_info> endpoints,
                       std::vector<alternate_info> alternates)
    : capability_(capability), speed_(capability == usb_speed::low ? usb_speed::low : usb_speed::full), id_(id),
      endpoints_(std::move(endpoints)), ep_state_(endpoints_.size()), alternates_(std::move(alternates))
{
}

usb_device::~usb_device() = default;

// Also the first half of a bus reset. It calls reset_function(), so a kind's hook runs on
// disconnection as well as on reset and on configuration or setting changes.
void usb_device::disconnect()
{
    state_ = state::powered;
    speed_ = capability_ == usb_speed::low ? usb_speed::low : usb_speed::full;
    address_ = 0;
    configuration_ = 0;
    alternate_ = 0;
    remote_wakeup_ = false;
    stage_ = stage::idle;
    reset_endpoints();
    reset_function();
}

void usb_device::bus_reset(bool high_speed_port)
{
    disconnect();
    // Must come after disconnect(), which puts the speed back to low or full and the state to
    // powered.
    if (capability_ == usb_speed::high && high_speed_port)
        speed_ = usb_speed::high;
    state_ = state::default_state;
}

// address_ is 0 after a reset, so the device answers at address 0 until a SET_ADDRESS completes.
bool usb_device::hears(uint8_t addr, usb_speed bus) const
{
    return state_ != state::powered && addr == address_ && bus == speed_;
}

const usb_device::endpoint_info *usb_device::info(uint8_t ep_address) const
{
    for (const endpoint_info &e : endpoints_)
        if (e.address == ep_address && e.alternate == alternate_)
            return &e;
    return nullptr;
}

// The match includes the direction bit, so 0x01 and 0x81 are separate endpoints with their own
// halt and toggle. The setting is compared too, since another setting may use the same address.
usb_device::endpoint_state *usb_device::endpoint(uint8_t ep_address)
{
    for (size_t i = 0; i < endpoints_.size(); i++)
        if (endpoints_[i].address == ep_address && endpoints_[i].alternate == alternate_)
            return &ep_state_[i];
    return nullptr;
}

void usb_device::reset_endpoints()
{
    for (endpoint_state &e : ep_state_)
        e = endpoint_state{};
}

void usb_device::halt(uint8_t ep_address)
{
    if (endpoint_state *e = endpoint(ep_address))
        e->halted = true;
}

bool usb_device::halted(uint8_t ep_address) const
{
    for (size_t i = 0; i < endpoints_.size(); i++)
        if (endpoints_[i].address == ep_address && endpoints_[i].alternate == alternate_)
            return ep_state_[i].halted;
    return false;
}

// 0 when the selected setting lacks the endpoint. Low speed uses maxp_full as well.
uint32_t usb_device::maxp(uint8_t ep_address) const
{
    const endpoint_info *e = info(ep_address);
    return !e ? 0 : high() ? e->maxp_high : e->maxp_full;
}

// ---- Transactions ----

usb_handshake usb_device::setup(uint8_t addr, usb_speed bus, const uint8_t p[8])
{
    if (!hears(addr, bus))
        return usb_handshake::none;
    // The 16-bit fields arrive low byte first: 80 06 00 01 00 00 12 00 decodes to request 6, value
    // 0x0100, index 0, length 18.
    req_.type = p[0];
    req_.request = p[1];
    req_.value = uint16_t(p[2] | p[3] << 8);
    req_.index = uint16_t(p[4] | p[5] << 8);
    req_.length = uint16_t(p[6] | p[7] << 8);
    ctl_data_.clear();
    ctl_pos_ = 0;
    ctl_toggle_ = true;
    ctl_out_error_ = false;
    if (req_.in()) {
        // An IN request runs once, at SETUP; the data stage then sends slices of this stored
        // answer, so retries do not run it again.
        if (!request(req_, ctl_data_)) {
            stage_ = stage::stalled;
        } else {
            // The host may ask for less than there is, such as the first 9 bytes of a
            // configuration to learn its total length.
            if (ctl_data_.size() > req_.length)
                ctl_data_.resize(req_.length);
            // No data stage when wLength is 0: the status stage is an IN.
            stage_ = req_.length ? stage::data_in : stage::status_in;
        }
    } else if (req_.length) {
        stage_ = stage::data_out; // the request runs once its data is in
    } else {
        stage_ = request(req_, ctl_data_) ? stage::status_in : stage::stalled;
    }
    // Acknowledged even when the request was refused; the stall shows at the next in() or out() on
    // endpoint 0.
    return usb_handshake::ack;
}

usb_handshake usb_device::out(uint8_t addr, uint8_t ep, usb_speed bus, bool toggle, const uint8_t *data, uint32_t len)
{
    if (!hears(addr, bus))
        return usb_handshake::none;
    if (ep == 0) {
        switch (stage_) {
        case stage::data_out:
            if (toggle != ctl_toggle_)
                return usb_handshake::ack; // a retry: already taken
            ctl_toggle_ = !ctl_toggle_;
            // Tested before the insert, which clamps to wLength and would hide the excess. With
            // wLength 8, 6 bytes held and 4 arriving, 2 are stored and the flag makes the status
            // stage stall.
            if (ctl_data_.size() + len > req_.length)
                ctl_out_error_ = true;
            ctl_data_.insert(ctl_data_.end(), data, data + std::min<size_t>(len, req_.length - ctl_data_.size()));
            // The data stage ends when wLength bytes are in, or earlier on a packet shorter than
            // endpoint 0's size (8 at low speed, 64 otherwise).
            if (ctl_data_.size() >= req_.length || len < maxp0())
                stage_ = stage::status_in;
            return usb_handshake::ack;
        case stage::data_in: // the status stage (the host may end the data stage early)
            stage_ = stage::idle;
            return usb_handshake::ack;
        default: return usb_handshake::stall;
        }
    }
    // ep is a plain number here, and the table stores OUT endpoints without bit 7; data endpoints
    // exist only in the configured state.
    endpoint_state *e = state_ == state::configured && !(ep & 0x80) ? endpoint(ep) : nullptr;
    if (!e)
        return usb_handshake::none;
    if (e->halted)
        return usb_handshake::stall;
    if (toggle != e->toggle)
        return usb_handshake::ack;
    // Only an ack advances the toggle. After a nak the host sends the packet again with the same
    // toggle, and it is offered to data_out() as new data.
    usb_handshake hs = data_out(ep, data, len);
    if (hs == usb_handshake::ack)
        e->toggle = !e->toggle;
    else if (hs == usb_handshake::stall)
        e->halted = true;
    return hs;
}

bool usb_device::iso_out(uint8_t addr, uint8_t ep, usb_speed bus, const uint8_t *data, uint32_t len)
{
    endpoint_state *e = hears(addr, bus) && ep && state_ == state::configured && !(ep & 0x80) ? endpoint(ep) : nullptr;
    if (!e || e->halted)
        return false;
    // The handshake is dropped because isochronous transfers have none; true means an endpoint
    // heard the packet, not that the kind accepted it.
    data_out(ep, data, len);
    return true;
}

usb_in_packet usb_device::iso_in(uint8_t addr, uint8_t ep, usb_speed bus, uint8_t *buf, uint32_t max)
{
    usb_in_packet r;
    uint8_t a = uint8_t(ep | 0x80);
    endpoint_state *e = hears(addr, bus) && ep && state_ == state::configured && !(ep & 0x80) ? endpoint(a) : nullptr;
    if (!e || e->halted)
        return r;
    uint32_t len = 0;
    if (data_in(a, buf, maxp(a), len) != usb_handshake::ack)
        return r; // nothing to send: no packet at all
    // Taken at once, even if it turns out longer than max, since an isochronous packet is never
    // sent again.
    data_in_taken(a);
    r = {usb_handshake::ack, false, len, len > max};
    return r;
}

usb_in_packet usb_device::in(uint8_t addr, uint8_t ep, usb_speed bus, uint8_t *buf, uint32_t max)
{
    usb_in_packet r;
    if (!hears(addr, bus))
        return r;
    if (ep == 0) {
        switch (stage_) {
        case stage::data_in: {
            // An 18-byte answer at low speed goes out as 8, 8 and 2 bytes. Once all is sent, n is
            // 0 and further IN tokens get empty packets until the host's OUT ends the transfer.
            uint32_t n = uint32_t(std::min<size_t>(maxp0(), ctl_data_.size() - ctl_pos_));
            std::copy(ctl_data_.begin() + ctl_pos_, ctl_data_.begin() + ctl_pos_ + n, buf);
            r = {usb_handshake::ack, ctl_toggle_, n, n > max};
            // On babble the position and toggle stay, so the next IN token gets the same bytes
            // again.
            if (!r.babble) {
                ctl_pos_ += n;
                ctl_toggle_ = !ctl_toggle_;
            }
            return r;
        }
        // Requests without an OUT data stage already ran in setup(), so only those with one run
        // here. Excess data stalls without running the request at all.
        case stage::status_in:
            // An OUT data stage's request runs now; its failure stalls the status stage.
            if (!req_.in() && req_.length && (ctl_out_error_ || !request(req_, ctl_data_))) {
                stage_ = stage::stalled;
                r.hs = usb_handshake::stall;
                return r;
            }
            status_done();
            return {usb_handshake::ack, true, 0, false};
        default: r.hs = usb_handshake::stall; return r;
        }
    }
    endpoint_state *e = state_ == state::configured && (ep & 0x80) == 0 ? endpoint(uint8_t(ep | 0x80)) : nullptr;
    if (!e)
        return r;
    if (e->halted) {
        r.hs = usb_handshake::stall;
        return r;
    }
    uint8_t a = uint8_t(ep | 0x80);
    uint32_t len = 0;
    // The kind is bounded by the endpoint's packet size, not by max, so buf must hold max_packet
    // bytes whatever max is; the excess over max is judged below.
    r.hs = data_in(a, buf, maxp(a), len);
    if (r.hs == usb_handshake::stall)
        e->halted = true;
    if (r.hs != usb_handshake::ack)
        return r;
    r.toggle = e->toggle;
    r.len = len;
    r.babble = len > max;
    // Without data_in_taken() the kind must offer the same packet again, and the unchanged toggle
    // marks it as the same one.
    if (!r.babble) {
        data_in_taken(a);
        e->toggle = !e->toggle;
    }
    return r;
}

// The address changes only now because the status stage is still sent to the old one, and hears()
// would ignore it otherwise. The kind() test keeps a class request that is also numbered 5 from
// changing the address. Address 0 returns the device to the default state.
void usb_device::status_done()
{
    stage_ = stage::idle;
    if (req_.kind() == 0 && req_.request == usb::SET_ADDRESS) {
        address_ = uint8_t(req_.value);
        state_ = address_ ? state::address : state::default_state;
    }
}

// ---- Requests ----

bool usb_device::request(const usb_setup &s, std::vector<uint8_t> &data)
{
    switch (s.kind()) {
    case 0: return standard_request(s, data);
    // Class requests reach the kind only once configured; vendor requests stall.
    case 1: return state_ == state::configured && class_request(s, data);
    default: return false;
    }
}

bool usb_device::standard_request(const usb_setup &s, std::vector<uint8_t> &data)
{
    const bool configured = state_ == state::configured;
    switch (s.request) {
    case usb::GET_STATUS:
        if (!s.in() || s.value || s.length != 2)
            return false;
        switch (s.recipient()) {
        case 0:
            // Bit 0 reports self-powered, from bmAttributes, and bit 1 remote wakeup: attributes
            // 0xe0 with wakeup enabled give 3.
            data = {uint8_t((id_.attributes & 0x40 ? 1 : 0) | (remote_wakeup_ ? 2 : 0)), 0};
            return true;
        case 1:
            if (!configured || s.index != 0)
                return false;
            data = {0, 0};
            return true;
        case 2:
            // The mask accepts endpoint 0 in either direction (0x00 or 0x80). It comes before the
            // configured test because endpoint 0 works in every state that answers.
            if ((s.index & 0x7f) == 0) {
                data = {0, 0};
                return true;
            }
            if (!configured || !endpoint(uint8_t(s.index)))
                return false;
            data = {uint8_t(halted(uint8_t(s.index)) ? 1 : 0), 0};
            return true;
        default: return false;
        }
    case usb::CLEAR_FEATURE:
    case usb::SET_FEATURE: return !s.in() && s.length == 0 && feature(s, s.request == usb::SET_FEATURE);
    case usb::SET_ADDRESS: // takes effect after the status stage
        // This only validates; status_done() stores the address. The limit of 127 means its cast
        // to uint8_t loses nothing.
        return !s.in() && s.recipient() == 0 && s.value <= 127 && s.index == 0 && s.length == 0 && !configured;
    case usb::GET_DESCRIPTOR:
        if (!s.in())
            return false;
        if (s.recipient() == 0)
            return get_descriptor(s, data);
        return s.recipient() == 1 && configured && s.index == 0 &&
               interface_descriptor(uint8_t(s.value >> 8), uint8_t(s.value), data);
    case usb::GET_CONFIGURATION:
        if (!s.in() || s.recipient() != 0 || s.length != 1)
            return false;
        data = {configuration_};
        return true;
    case usb::SET_CONFIGURATION:
        // Refused until the device has an address. Value 1 is the only configuration, and 0 goes
        // back to the address state. Selecting 1 again is not a no-op: it clears halts and toggles
        // and returns to setting 0.
        if (s.in() || s.recipient() != 0 || s.length || state_ == state::default_state || s.value > 1)
            return false;
        configuration_ = uint8_t(s.value);
        alternate_ = 0;
        state_ = s.value ? state::configured : state::address;
        reset_endpoints();
        reset_function();
        return true;
    case usb::GET_INTERFACE:
        if (!s.in() || s.recipient() != 1 || !configured || s.index != 0 || s.length != 1)
            return false;
        data = {alternate_};
        return true;
    case usb::SET_INTERFACE: // the setting's endpoints start afresh
        // alternates_ holds the settings from 1 up, so its size is the highest valid value: with
        // one entry, 0 and 1 pass and 2 stalls.
        if (s.in() || s.recipient() != 1 || !configured || s.index != 0 || s.value > alternates_.size() || s.length)
            return false;
        // Set before reset_function(), so the kind's hook sees the new setting through
        // alternate().
        alternate_ = uint8_t(s.value);
        reset_endpoints();
        reset_function();
        return true;
    default: return false; // SET_DESCRIPTOR, SYNCH_FRAME and the rest
    }
}

bool usb_device::feature(const usb_setup &s, bool set)
{
    // Accepted only when bmAttributes bit 5 announces remote wakeup.
    if (s.recipient() == 0 && s.value == usb::FEATURE_REMOTE_WAKEUP && (id_.attributes & 0x20)) {
        remote_wakeup_ = set;
        return true;
    }
    if (s.recipient() != 2 || s.value != usb::FEATURE_ENDPOINT_HALT)
        return false;
    if ((s.index & 0x7f) == 0)
        return !set; // endpoint 0 is never halted by request
    endpoint_state *e = state_ == state::configured ? endpoint(uint8_t(s.index)) : nullptr;
    if (!e)
        return false;
    if (set) {
        e->halted = true;
    } else if (halt_clearable(uint8_t(s.index))) {
        e->halted = false;
        // Reset even if the endpoint was not halted, since hosts also use this request to bring
        // both sides back to DATA0.
        e->toggle = false;
    }
    // Also true when halt_clearable() refuses: the request succeeds, but the endpoint goes on
    // stalling.
    return true;
}

bool usb_device::get_descriptor(const usb_setup &s, std::vector<uint8_t> &data)
{
    // wValue carries the type in its high byte and the index in its low one: 0x0302 asks for
    // string 2, the product name.
    uint8_t type = uint8_t(s.value >> 8), index = uint8_t(s.value);
    switch (type) {
    case usb::DT_DEVICE: data = device_descriptor(); return true;
    case usb::DT_CONFIG:
        if (index != 0)
            return false;
        data = configuration(high(), usb::DT_CONFIG);
        return true;
    case usb::DT_STRING: data = string_descriptor(index); return !data.empty();
    case usb::DT_DEVICE_QUALIFIER: // what the device would be at its other speed
        if (capability_ != usb_speed::high)
            return false;
        data = {10, usb::DT_DEVICE_QUALIFIER};
        put16(data, bcd_usb);
        // 64 is endpoint 0's packet size at the other speed; maxp0() gives the same for full and
        // high speed. The 1 is the number of configurations.
        data.insert(data.end(), {0, 0, 0, 64, 1, 0});
        return true;
    case usb::DT_OTHER_SPEED_CONFIG:
        if (capability_ != usb_speed::high || index != 0)
            return false;
        // Same layout as the current configuration, but with the packet sizes and intervals of the
        // speed not in use.
        data = configuration(!high(), usb::DT_OTHER_SPEED_CONFIG);
        return true;
    default: return false;
    }
}

// The fields must add up to the 18 in the first byte. Endpoint 0's size comes from maxp0(), the
// value in() and out() split packets by, so host and device agree. A serial index of 0 tells the
// host there is no serial string.
std::vector<uint8_t> usb_device::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb::DT_DEVICE};
    put16(d, bcd_usb);
    d.insert(d.end(), {0, 0, 0, uint8_t(maxp0())}); // class in the interface
    put16(d, id_.vendor);
    put16(d, id_.product);
    put16(d, bcd_device);
    d.insert(d.end(), {string_manufacturer, string_product, uint8_t(id_.serial.empty() ? 0 : string_serial), 1});
    return d;
}

// Builds the header, then for each setting an interface descriptor followed by its endpoints. One
// setting with two endpoints and no class or extra bytes takes 9 + 9 + 7 + 7 = 32 bytes.
std::vector<uint8_t> usb_device::configuration(bool high_speed, uint8_t type) const
{
    std::vector<uint8_t> c = {9, type, 0, 0, 1, 1, 0, id_.attributes, id_.max_power};
    for (size_t alt = 0; alt <= alternates_.size(); alt++) {
        // Setting 0 takes its codes from the identity; setting n is alternates_[n - 1].
        alternate_info codes = alt ? alternates_[alt - 1]
                                   : alternate_info{id_.iface_class, id_.iface_subclass, id_.iface_protocol};
        uint8_t count = uint8_t(std::count_if(endpoints_.begin(), endpoints_.end(),
                                              [&](const endpoint_info &e) { return e.alternate == alt; }));
        c.insert(c.end(), {9, usb::DT_INTERFACE, 0, uint8_t(alt), count, codes.iface_class, codes.iface_subclass,
                           codes.iface_protocol, 0});
        if (alt == 0) {
            std::vector<uint8_t> cls = class_descriptors();
            c.insert(c.end(), cls.begin(), cls.end());
        }
        for (const endpoint_info &e : endpoints_) {
            if (e.alternate != alt)
                continue;
            c.insert(c.end(), {7, usb::DT_ENDPOINT, e.address, e.type});
            put16(c, high_speed ? e.maxp_high : e.maxp_full);
            c.push_back(high_speed ? e.interval_high : e.interval_full);
            c.insert(c.end(), e.extra.begin(), e.extra.end());
        }
    }
    // The total length covers class and extra descriptors too, so it can be filled in only at the
    // end.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

std::vector<uint8_t> usb_device::string_descriptor(uint8_t index) const
{
    if (index == 0)
        return {4, usb::DT_STRING, 0x09, 0x04}; // English (United States)
    std::string text = index == string_manufacturer ? manufacturer
                       : index == string_product    ? id_.product_name
                       : index == string_serial     ? id_.serial
                                                    : "";
    // An unknown index and an absent serial both end here; get_descriptor() turns the empty result
    // into a stall.
    if (text.empty())
        return {};
    std::vector<uint8_t> s = {0, usb::DT_STRING};
    // Each char becomes one UTF-16 unit; the cast keeps values above 0x7f from being
    // sign-extended. The length must fit one byte, so a text may have at most 126 characters (2 +
    // 2 * 126 = 254).
    for (char c : text)
        put16(s, uint8_t(c));
    s[0] = uint8_t(s.size());
    return s;
}

} // namespace sim
