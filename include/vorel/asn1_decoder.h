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
extern const unsigned char x509_machine[113];
extern const unsigned char x509_akid_machine[82];
extern const unsigned char pkcs7_machine[239];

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
enum x509_actions {
    X509_ACT_x509_extract_key_data = 0,
    X509_ACT_x509_extract_name_segment = 1,
    X509_ACT_x509_note_OID = 2,
    X509_ACT_x509_note_issuer = 3,
    X509_ACT_x509_note_not_after = 4,
    X509_ACT_x509_note_not_before = 5,
    X509_ACT_x509_note_params = 6,
    X509_ACT_x509_note_serial = 7,
    X509_ACT_x509_note_sig_algo = 8,
    X509_ACT_x509_note_signature = 9,
    X509_ACT_x509_note_subject = 10,
    X509_ACT_x509_note_tbs_certificate = 11,
    X509_ACT_x509_process_extension = 12,
    NR__x509_actions = 13
};
enum x509_akid_actions {
    AKID_ACT_x509_akid_note_kid = 0,
    AKID_ACT_x509_akid_note_name = 1,
    AKID_ACT_x509_akid_note_serial = 2,
    AKID_ACT_x509_extract_name_segment = 3,
    AKID_ACT_x509_note_OID = 4,
    NR__x509_akid_actions = 5
};
enum pkcs7_actions {
    PKCS7_ACT_pkcs7_check_content_type = 0,
    PKCS7_ACT_pkcs7_extract_cert = 1,
    PKCS7_ACT_pkcs7_note_OID = 2,
    PKCS7_ACT_pkcs7_note_certificate_list = 3,
    PKCS7_ACT_pkcs7_note_content = 4,
    PKCS7_ACT_pkcs7_note_data = 5,
    PKCS7_ACT_pkcs7_note_signed_info = 6,
    PKCS7_ACT_pkcs7_note_signeddata_version = 7,
    PKCS7_ACT_pkcs7_note_signerinfo_version = 8,
    PKCS7_ACT_pkcs7_sig_note_authenticated_attr = 9,
    PKCS7_ACT_pkcs7_sig_note_digest_algo = 10,
    PKCS7_ACT_pkcs7_sig_note_issuer = 11,
    PKCS7_ACT_pkcs7_sig_note_pkey_algo = 12,
    PKCS7_ACT_pkcs7_sig_note_serial = 13,
    PKCS7_ACT_pkcs7_sig_note_set_of_authattrs = 14,
    PKCS7_ACT_pkcs7_sig_note_signature = 15,
    PKCS7_ACT_pkcs7_sig_note_skid = 16,
    NR__pkcs7_actions = 17
};

} // namespace vorel
