// The compiled grammars of the DER formats the kernel reads.  Each is byte code for
// asn1_ber_decoder; its users supply the action tables in the numbering of asn1_decoder.h.
#include <vorel/asn1_decoder.h>

namespace vorel {

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
constinit const unsigned char rsapubkey_machine[10] = {
    ASN1_OP_MATCH,     ASN1_SEQ,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_get_n,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_get_e,
    ASN1_OP_END_SEQ,
    ASN1_OP_COMPLETE,
};

// RSAPrivateKey ::= SEQUENCE { version INTEGER, modulus, publicExponent, privateExponent,
// prime1, prime2, exponent1, exponent2, coefficient: all INTEGER }
constinit const unsigned char rsaprivkey_machine[30] = {
    ASN1_OP_MATCH,     ASN1_SEQ,
    ASN1_OP_MATCH,     ASN1_INT,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_priv_get_n,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_priv_get_e,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_get_d,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_get_p,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_get_q,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_get_dp,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_get_dq,
    ASN1_OP_MATCH_ACT, ASN1_INT, ACT_rsa_get_qinv,
    ASN1_OP_END_SEQ,
    ASN1_OP_COMPLETE,
};

} // namespace vorel
