// Driving the compiled grammars with recording action tables: every action call is kept (its
// number, header length, tag and value), and an action can be told to fail.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tests/crypto/oracle.h>
#include <vorel/asn1_decoder.h>

namespace asn1_test {

using namespace vorel;

struct action_call {
    int action;
    size_t offset; // of the value in the data
    size_t hdrlen;
    unsigned char tag;
    std::vector<u8> value;
};

struct recorder {
    const u8 *base = nullptr; // the data decoded
    std::vector<action_call> calls;
    int fail_action = -1; // this action returns fail_with
    int fail_with = 0;
};

template <int I> int record(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *r = static_cast<recorder *>(context);
    const u8 *v = static_cast<const u8 *>(value);
    r->calls.push_back({I, size_t(v - r->base), hdrlen, tag, std::vector<u8>(v, v + vlen)});
    return I == r->fail_action ? r->fail_with : 0;
}

template <size_t... I> constexpr std::array<asn1_action_t, sizeof...(I)> make_actions(std::index_sequence<I...>)
{
    return {record<int(I)>...};
}

// A table of 32 recording actions, enough for every grammar.
inline constexpr std::array<asn1_action_t, 32> recording_actions = make_actions(std::make_index_sequence<32>());

inline asn1_decoder grammar(const unsigned char *machine, size_t len) { return {machine, len, recording_actions.data()}; }

// Decodes an exact-size heap copy of data (a read past its end is caught by the sanitizer).
inline int decode(const asn1_decoder &d, recorder *r, const std::vector<u8> &data)
{
    u8 *copy = new u8[data.size() ? data.size() : 1];
    std::copy(data.begin(), data.end(), copy);
    r->base = copy;
    int ret = asn1_ber_decoder(&d, r, data.empty() ? copy + 1 : copy, data.size());
    delete[] copy;
    return ret;
}

} // namespace asn1_test
