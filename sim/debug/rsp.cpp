// The remote serial protocol's framing, escapes and hex encodings (rsp.h).
#include "sim/debug/rsp.h"

namespace sim::rsp {

namespace {

constexpr char digits[] = "0123456789abcdef";

// Takes either letter case, though the encoders here emit lower case only. The -1 for a non-digit
// has to be tested before the value is shifted or merged, as each caller does.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool must_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

} // namespace

uint8_t checksum(std::string_view payload)
{
    uint8_t sum = 0;
    // Each byte goes through uint8_t because char may be signed, and the sum wraps at 256. "OK"
    // gives 0x4f + 0x4b = 0x9a, so frame() produces "$OK#9a".
    for (char c : payload)
        sum = uint8_t(sum + uint8_t(c));
    return sum;
}

std::string frame(std::string_view payload)
{
    std::string s;
    s.reserve(payload.size() + 4);
    s += '$';
    s += payload;
    s += '#';
    uint8_t sum = checksum(payload);
    s += digits[sum >> 4];
    s += digits[sum & 15];
    return s;
}

std::string escape(std::string_view data)
{
    std::string s;
    s.reserve(data.size());
    for (char c : data) {
        if (must_escape(c)) {
            s += '}';
            s += char(c ^ 0x20);
        } else {
            s += c;
        }
    }
    return s;
}

bool unescape(std::string_view data, std::string &out)
{
    out.clear();
    // A '}' consumes the byte after it: '}' 0x03 becomes '#' (0x23). On failure, out keeps the
    // bytes decoded so far.
    for (size_t i = 0; i < data.size(); i++) {
        if (data[i] != '}') {
            out += data[i];
            continue;
        }
        if (++i == data.size())
            return false;
        out += char(data[i] ^ 0x20);
    }
    return true;
}

std::string hex(const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::string s(2 * len, '0');
    for (size_t i = 0; i < len; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

std::string hex(std::string_view text) { return hex(text.data(), text.size()); }

std::string hex32(uint32_t v)
{
    std::string s(8, '0');
    for (int i = 7; i >= 0; i--, v >>= 4)
        s[i] = digits[v & 15];
    return s;
}

std::string hex64(uint64_t v) { return hex32(uint32_t(v >> 32)) + hex32(uint32_t(v)); }

// Empty text succeeds with an empty out. A bad digit returns false with the earlier pairs already
// in out, so use out only on success.
bool unhex(std::string_view text, std::string &out)
{
    out.clear();
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int h = hexval(text[i]), l = hexval(text[i + 1]);
        if (h < 0 || l < 0)
            return false;
        out += char(h << 4 | l);
    }
    return true;
}

bool parse_hex(std::string_view text, uint64_t &v)
{
    // Sixteen digits fill the 64 bits exactly, so the shift below never loses a set bit. v is
    // written only on success.
    if (text.empty() || text.size() > 16)
        return false;
    uint64_t x = 0;
    for (char c : text) {
        int d = hexval(c);
        if (d < 0)
            return false;
        x = x << 4 | unsigned(d);
    }
    v = x;
    return true;
}

// With data requested, "1000,4:abcd" yields 0x1000, 4 and "abcd", which is a view into args and
// lives no longer than its buffer. A false return may still have set addr or *data.
bool parse_addr_len(std::string_view args, uint64_t &addr, uint64_t &len, std::string_view *data)
{
    size_t comma = args.find(',');
    if (comma == std::string_view::npos)
        return false;
    std::string_view rest = args.substr(comma + 1);
    size_t colon = rest.find(':');
    if (data) {
        if (colon == std::string_view::npos)
            return false;
        *data = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    } else if (colon != std::string_view::npos) {
        return false;
    }
    return parse_hex(args.substr(0, comma), addr) && parse_hex(rest, len);
}

// The state lives in the members, so a packet may be split across calls at any byte. Payloads are
// delivered with their escapes still in place, since the checksum covers the escaped bytes.
void reader::feed(const void *data, size_t len, std::vector<event> &out)
{
    const char *p = static_cast<const char *>(data);
    for (size_t i = 0; i < len; i++) {
        char c = p[i];
        switch (state_) {
        case state::idle:
            if (c == '$') {
                state_ = state::payload;
                payload_.clear();
                overflow_ = false;
            } else if (c == '+') {
                out.push_back({kind::ack, {}});
            } else if (c == '-') {
                out.push_back({kind::nack, {}});
            } else if (c == INTERRUPT) {
                out.push_back({kind::interrupt, {}});
            }
            break;
        case state::payload:
            if (c == '#') {
                state_ = state::sum1;
            } else if (c == '$') {
                // A new start inside a packet: the old one was cut off.
                out.push_back({kind::bad_packet, {}});
                // The state stays at payload because this '$' opens the next packet: "$m10$g#67"
                // gives a bad_packet, then the packet "g".
                payload_.clear();
                overflow_ = false;
            } else if (payload_.size() < MAX_PACKET) {
                payload_ += c;
            } else {
                // Excess bytes are dropped but still consumed up to the '#', so the tail is not
                // mistaken for acks or interrupts. A payload of exactly MAX_PACKET bytes is
                // accepted.
                overflow_ = true;
            }
            break;
        case state::sum1:
            sum_hi_ = c;
            state_ = state::sum2;
            break;
        case state::sum2: {
            state_ = state::idle;
            int h = hexval(sum_hi_), l = hexval(c);
            // Both digits are checked for -1 before they are combined.
            bool ok = !overflow_ && h >= 0 && l >= 0 && uint8_t(h << 4 | l) == checksum(payload_);
            out.push_back({ok ? kind::packet : kind::bad_packet, ok ? std::move(payload_) : std::string()});
            // The payload may have been moved from, which leaves its contents unspecified;
            // clearing makes it empty again.
            payload_.clear();
            break;
        }
        }
    }
}

} // namespace sim::rsp
