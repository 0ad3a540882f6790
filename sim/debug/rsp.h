// The packet layer of GDB's remote serial protocol: framing ("$payload#cs", the checksum the
// modulo-256 sum of the payload's bytes), acknowledgements ('+', '-'), the out-of-band
// interrupt byte (0x03), the escapes of binary data ('}' then the byte XOR 0x20) and the hex
// encodings packets carry.  No sockets here: the stub feeds the bytes it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::rsp {

constexpr char INTERRUPT = 0x03;
// The largest packet payload the stub takes (and offers in qSupported's PacketSize).
constexpr size_t MAX_PACKET = 0x4000;

uint8_t checksum(std::string_view payload);
// "$" payload "#" checksum.  The payload is sent as given: binary replies escape it first.
std::string frame(std::string_view payload);
// Binary data for a reply: '#', '$', '}' and '*' (which would start a run-length sequence)
// escaped as '}' followed by the byte XOR 0x20.
std::string escape(std::string_view data);
// Binary data of a packet (X): the escapes undone; false when the data ends inside an escape.
bool unescape(std::string_view data, std::string &out);

// Two lower-case hex digits a byte.
std::string hex(const void *data, size_t len);
std::string hex(std::string_view text);
std::string hex32(uint32_t v); // eight digits, most significant first
std::string hex64(uint64_t v);
// An even number of hex digits into bytes; false on anything else.
bool unhex(std::string_view digits, std::string &out);
// A whole field of 1 to 16 hex digits; false on an empty field, a non-digit or overflow.
bool parse_hex(std::string_view digits, uint64_t &v);
// "ADDR,LEN" (and, for M and X, ":DATA" after it): the numbers, and the rest after the colon.
bool parse_addr_len(std::string_view args, uint64_t &addr, uint64_t &len, std::string_view *data = nullptr);

// The client's byte stream cut into what it carries.
class reader {
public:
    enum class kind {
        packet,     // a packet whose checksum matched: payload holds it
        bad_packet, // a checksum mismatch, a checksum that is not hex, or an over-long packet
        ack,        // '+'
        nack,       // '-'
        interrupt,  // 0x03 outside a packet
    };
    struct event {
        kind k;
        std::string payload;
    };
    // Feeds bytes; the complete events among them are appended to out.  Bytes outside a
    // packet other than '+', '-' and 0x03 are ignored.
    void feed(const void *data, size_t len, std::vector<event> &out);
    // Inside a packet (a '$' seen, its checksum not yet complete).
    bool in_packet() const { return state_ != state::idle; }

private:
    enum class state { idle, payload, sum1, sum2 };
    state state_ = state::idle;
    std::string payload_;
    bool overflow_ = false;
    char sum_hi_ = 0;
};

} // namespace sim::rsp
