// A BER/DER decoder driven by a compiled grammar: byte code that names the tags to expect, the
// elements that may be absent, the sub-grammars to descend into and the actions (callbacks) to
// run on elements.  The decoder knows no particular format; each grammar carries its own table
// of actions, indexed by the action numbers in its byte code.
#pragma once

#include <vorel/types.h>

namespace vorel {

// An action: (context, header length, tag, value, value length); a negative result aborts the
// decoding and is returned as it is.  The header length counts the tag and length bytes.
using asn1_action_t = int (*)(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);

struct asn1_decoder {
    const unsigned char *machine;
    size_t machlen;
    const asn1_action_t *actions;
};

// Universal tags and tag bits.
constexpr unsigned char ASN1_CONS_BIT = 0x20;
constexpr unsigned char ASN1_LONG_TAG = 0x1f;
constexpr unsigned char ASN1_INDEFINITE_LENGTH = 0x80;
constexpr unsigned char ASN1_BOOL = 0x01;
constexpr unsigned char ASN1_INT = 0x02;
constexpr unsigned char ASN1_BTS = 0x03;
constexpr unsigned char ASN1_OTS = 0x04;
constexpr unsigned char ASN1_NULL = 0x05;
constexpr unsigned char ASN1_OID = 0x06;
constexpr unsigned char ASN1_UNITIM = 0x17;
constexpr unsigned char ASN1_GENTIM = 0x18;
constexpr unsigned char ASN1_SEQ = 0x30; // constructed
constexpr unsigned char ASN1_SET = 0x31; // constructed
// Context-specific tags [n]: primitive and constructed.
constexpr unsigned char asn1_cont(unsigned n) { return static_cast<unsigned char>(0x80 + n); }
constexpr unsigned char asn1_cont_cons(unsigned n) { return static_cast<unsigned char>(0xa0 + n); }

// The byte code's opcodes.  Tag matches (0x00-0x1b): bit 0 or-skip, bit 1 act, bit 2 jump,
// bit 3 any tag, bit 4 conditional.  Ends (0x20-0x27): bit 0 SET, bit 1 repeated (OF, with a
// loop target), bit 2 act.
enum asn1_opcode : unsigned char {
    ASN1_OP_MATCH = 0x00,
    ASN1_OP_MATCH_OR_SKIP = 0x01,
    ASN1_OP_MATCH_ACT = 0x02,
    ASN1_OP_MATCH_ACT_OR_SKIP = 0x03,
    ASN1_OP_MATCH_JUMP = 0x04,
    ASN1_OP_MATCH_JUMP_OR_SKIP = 0x05,
    ASN1_OP_MATCH_ANY = 0x08,
    ASN1_OP_MATCH_ANY_OR_SKIP = 0x09,
    ASN1_OP_MATCH_ANY_ACT = 0x0a,
    ASN1_OP_MATCH_ANY_ACT_OR_SKIP = 0x0b,
    ASN1_OP_COND_MATCH_OR_SKIP = 0x11,
    ASN1_OP_COND_MATCH_ACT_OR_SKIP = 0x13,
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,
    ASN1_OP_COND_MATCH_ANY = 0x18,
    ASN1_OP_COND_MATCH_ANY_OR_SKIP = 0x19,
    ASN1_OP_COND_MATCH_ANY_ACT = 0x1a,
    ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP = 0x1b,
    ASN1_OP_COND_FAIL = 0x1c,
    ASN1_OP_COMPLETE = 0x1d,
    ASN1_OP_ACT = 0x1e,
    ASN1_OP_MAYBE_ACT = 0x1f,
    ASN1_OP_END_SEQ = 0x20,
    ASN1_OP_END_SET = 0x21,
    ASN1_OP_END_SEQ_OF = 0x22,
    ASN1_OP_END_SET_OF = 0x23,
    ASN1_OP_END_SEQ_ACT = 0x24,
    ASN1_OP_END_SET_ACT = 0x25,
    ASN1_OP_END_SEQ_OF_ACT = 0x26,
    ASN1_OP_END_SET_OF_ACT = 0x27,
    ASN1_OP_RETURN = 0x28,
};

// Decodes data (at most 65535 bytes) under the grammar: 0, -EMSGSIZE for longer data, -EBADMSG
// for malformed data or a grammar mismatch, or an action's negative result.  No read goes past
// length, and the constructed and jump stacks hold ten entries each.
int asn1_ber_decoder(const asn1_decoder *decoder, void *context, const unsigned char *data, size_t datalen);

// The compiled grammars' byte code; each user pairs it with its own table of actions in the
// numbering below.
extern const unsigned char rsapubkey_machine[10];
extern const unsigned char rsaprivkey_machine[30];

enum rsapubkey_actions { ACT_rsa_get_e = 0, ACT_rsa_get_n = 1, NR__rsapubkey_actions = 2 };
enum rsaprivkey_actions {
    ACT_rsa_get_d = 0,
    ACT_rsa_get_dp = 1,
    ACT_rsa_get_dq = 2,
    ACT_rsa_priv_get_e = 3,
    ACT_rsa_priv_get_n = 4,
    ACT_rsa_get_p = 5,
    ACT_rsa_get_q = 6,
    ACT_rsa_get_qinv = 7,
    NR__rsaprivkey_actions = 8
};

} // namespace vorel
