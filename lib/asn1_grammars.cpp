// The compiled grammars of the DER formats the kernel reads: RSA keys, X.509 certificates and
// their authority key identifiers, and PKCS#7 messages.  Each is byte code for
// asn1_ber_decoder; its users supply the action tables in the numbering of asn1_decoder.h.
// Sub-grammars (entered by the jump matches, left by their returns) follow each main part;
// the comments give each instruction's offset.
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

// Certificate ::= SEQUENCE { tbsCertificate TBSCertificate (act x509_note_tbs_certificate when
// it closes), signatureAlgorithm AlgorithmIdentifier, signature BIT STRING }; the
// to-be-signed part holds the optional [0] version, the serial, the signature algorithm,
// issuer, validity (two UTCTime or GeneralizedTime choices), subject, the public-key info, the
// optional [1] and [2] unique identifiers and the optional [3] extensions.
constinit const unsigned char x509_machine[113] = {
    ASN1_OP_MATCH, ASN1_SEQ, // 0
    ASN1_OP_MATCH, ASN1_SEQ, // 2
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(0), 62, // 4
    ASN1_OP_MATCH_ACT, ASN1_INT, X509_ACT_x509_note_serial, // 7
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 66, // 10
    ASN1_OP_ACT, X509_ACT_x509_note_sig_algo, // 13
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 73, // 15
    ASN1_OP_ACT, X509_ACT_x509_note_issuer, // 18
    ASN1_OP_MATCH, ASN1_SEQ, // 20
    ASN1_OP_MATCH_OR_SKIP, ASN1_UNITIM, // 22
    ASN1_OP_COND_MATCH_OR_SKIP, ASN1_GENTIM, // 24
    ASN1_OP_COND_FAIL, // 26
    ASN1_OP_ACT, X509_ACT_x509_note_not_before, // 27
    ASN1_OP_MATCH_OR_SKIP, ASN1_UNITIM, // 29
    ASN1_OP_COND_MATCH_OR_SKIP, ASN1_GENTIM, // 31
    ASN1_OP_COND_FAIL, // 33
    ASN1_OP_ACT, X509_ACT_x509_note_not_after, // 34
    ASN1_OP_END_SEQ, // 36
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 73, // 37
    ASN1_OP_ACT, X509_ACT_x509_note_subject, // 40
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 88, // 42
    ASN1_OP_MATCH_OR_SKIP, asn1_cont(1), // 45
    ASN1_OP_MATCH_OR_SKIP, asn1_cont(2), // 47
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(3), 96, // 49
    ASN1_OP_END_SEQ_ACT, X509_ACT_x509_note_tbs_certificate, // 52
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 66, // 54
    ASN1_OP_MATCH_ACT, ASN1_BTS, X509_ACT_x509_note_signature, // 57
    ASN1_OP_END_SEQ, // 60
    ASN1_OP_COMPLETE, // 61
    // version:
    ASN1_OP_MATCH, ASN1_INT, // 62
    ASN1_OP_END_SEQ, // 64
    ASN1_OP_RETURN, // 65
    // algid:
    ASN1_OP_MATCH_ACT, ASN1_OID, X509_ACT_x509_note_OID, // 66
    ASN1_OP_MATCH_ANY_ACT_OR_SKIP, X509_ACT_x509_note_params, // 69
    ASN1_OP_END_SEQ, // 71
    ASN1_OP_RETURN, // 72
    // name:
    ASN1_OP_MATCH, ASN1_SET, // 73
    // name_ava:
    ASN1_OP_MATCH, ASN1_SEQ, // 75
    ASN1_OP_MATCH_ACT, ASN1_OID, X509_ACT_x509_note_OID, // 77
    ASN1_OP_MATCH_ANY_ACT, X509_ACT_x509_extract_name_segment, // 80
    ASN1_OP_END_SEQ, // 82
    ASN1_OP_END_SET_OF, 75, // 83
    ASN1_OP_END_SEQ_OF, 73, // 85
    ASN1_OP_RETURN, // 87
    // spki:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 66, // 88
    ASN1_OP_MATCH_ACT, ASN1_BTS, X509_ACT_x509_extract_key_data, // 91
    ASN1_OP_END_SEQ, // 94
    ASN1_OP_RETURN, // 95
    // extensions:
    ASN1_OP_MATCH, ASN1_SEQ, // 96
    // extension:
    ASN1_OP_MATCH, ASN1_SEQ, // 98
    ASN1_OP_MATCH_ACT, ASN1_OID, X509_ACT_x509_note_OID, // 100
    ASN1_OP_MATCH_OR_SKIP, ASN1_BOOL, // 103
    ASN1_OP_MATCH_ACT, ASN1_OTS, X509_ACT_x509_process_extension, // 105
    ASN1_OP_END_SEQ, // 108
    ASN1_OP_END_SEQ_OF, 98, // 109
    ASN1_OP_END_SEQ, // 111
    ASN1_OP_RETURN, // 112
};

// AuthorityKeyIdentifier ::= SEQUENCE { [0] keyIdentifier OPTIONAL, [1] GeneralNames OPTIONAL,
// [2] serial OPTIONAL }; GeneralNames is a repeated choice of the nine GeneralName forms, the
// directory name [4] with its attribute actions and x509_akid_note_name on the whole name.
constinit const unsigned char x509_akid_machine[82] = {
    ASN1_OP_MATCH, ASN1_SEQ, // 0
    ASN1_OP_MATCH_ACT_OR_SKIP, asn1_cont(0), AKID_ACT_x509_akid_note_kid, // 2
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(1), 13, // 5
    ASN1_OP_MATCH_ACT_OR_SKIP, asn1_cont(2), AKID_ACT_x509_akid_note_serial, // 8
    ASN1_OP_END_SEQ, // 11
    ASN1_OP_COMPLETE, // 12
    // names:
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(0), 39, // 13
    ASN1_OP_COND_MATCH_OR_SKIP, asn1_cont(1), // 16
    ASN1_OP_COND_MATCH_OR_SKIP, asn1_cont(2), // 18
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP, asn1_cont_cons(3), 47, // 20
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP, asn1_cont_cons(4), 50, // 23
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP, asn1_cont_cons(5), 70, // 26
    ASN1_OP_COND_MATCH_OR_SKIP, asn1_cont(6), // 29
    ASN1_OP_COND_MATCH_OR_SKIP, asn1_cont(7), // 31
    ASN1_OP_COND_MATCH_OR_SKIP, asn1_cont(8), // 33
    ASN1_OP_COND_FAIL, // 35
    ASN1_OP_END_SEQ_OF, 13, // 36
    ASN1_OP_RETURN, // 38
    // other_name:
    ASN1_OP_MATCH, ASN1_OID, // 39
    ASN1_OP_MATCH, asn1_cont_cons(0), // 41
    ASN1_OP_MATCH_ANY, // 43
    ASN1_OP_END_SEQ, // 44
    ASN1_OP_END_SEQ, // 45
    ASN1_OP_RETURN, // 46
    // x400:
    ASN1_OP_MATCH_ANY, // 47
    ASN1_OP_END_SEQ, // 48
    ASN1_OP_RETURN, // 49
    // directory:
    ASN1_OP_MATCH, ASN1_SEQ, // 50
    // dir_rdn:
    ASN1_OP_MATCH, ASN1_SET, // 52
    // dir_ava:
    ASN1_OP_MATCH, ASN1_SEQ, // 54
    ASN1_OP_MATCH_ACT, ASN1_OID, AKID_ACT_x509_note_OID, // 56
    ASN1_OP_MATCH_ANY_ACT, AKID_ACT_x509_extract_name_segment, // 59
    ASN1_OP_END_SEQ, // 61
    ASN1_OP_END_SET_OF, 54, // 62
    ASN1_OP_END_SEQ_OF, 52, // 64
    ASN1_OP_ACT, AKID_ACT_x509_akid_note_name, // 66
    ASN1_OP_END_SEQ, // 68
    ASN1_OP_RETURN, // 69
    // edi_party:
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(0), 79, // 70
    ASN1_OP_MATCH, asn1_cont_cons(1), // 73
    ASN1_OP_MATCH_ANY, // 75
    ASN1_OP_END_SEQ, // 76
    ASN1_OP_END_SEQ, // 77
    ASN1_OP_RETURN, // 78
    // edi_assigner:
    ASN1_OP_MATCH_ANY, // 79
    ASN1_OP_END_SEQ, // 80
    ASN1_OP_RETURN, // 81
};

// ContentInfo ::= SEQUENCE { contentType, [0] SignedData OPTIONAL }; SignedData holds the
// version, the digest algorithms (SET OF or SEQUENCE OF), the content info, the optional
// certificates ([0] SET OF or [2] SEQUENCE OF) and revocation lists ([1] or [3]), and the
// signer infos (SET OF or SEQUENCE OF), each with its version, identifier (issuer and serial
// or [0] key identifier), digest algorithm, optional authenticated attributes ([0] SET OF or
// [2] SEQUENCE OF), signature algorithm, signature and optional unauthenticated attributes.
constinit const unsigned char pkcs7_machine[239] = {
    ASN1_OP_MATCH, ASN1_SEQ, // 0
    ASN1_OP_MATCH_ACT, ASN1_OID, PKCS7_ACT_pkcs7_note_OID, // 2
    ASN1_OP_ACT, PKCS7_ACT_pkcs7_check_content_type, // 5
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(0), 12, // 7
    ASN1_OP_END_SEQ, // 10
    ASN1_OP_COMPLETE, // 11
    // signed_data:
    ASN1_OP_MATCH, ASN1_SEQ, // 12
    ASN1_OP_MATCH_ACT, ASN1_INT, PKCS7_ACT_pkcs7_note_signeddata_version, // 14
    ASN1_OP_MATCH_JUMP_OR_SKIP, ASN1_SET, 51, // 17
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP, ASN1_SEQ, 57, // 20
    ASN1_OP_COND_FAIL, // 23
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 69, // 24
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(0), 84, // 27
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP, asn1_cont_cons(2), 89, // 30
    ASN1_OP_ACT, PKCS7_ACT_pkcs7_note_certificate_list, // 33
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(1), 94, // 35
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP, asn1_cont_cons(3), 103, // 38
    ASN1_OP_MATCH_JUMP_OR_SKIP, ASN1_SET, 112, // 41
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP, ASN1_SEQ, 118, // 44
    ASN1_OP_COND_FAIL, // 47
    ASN1_OP_END_SEQ, // 48
    ASN1_OP_END_SEQ, // 49
    ASN1_OP_RETURN, // 50
    // digest_algo_set:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 63, // 51
    ASN1_OP_END_SET_OF, 51, // 54
    ASN1_OP_RETURN, // 56
    // digest_algo_seq:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 63, // 57
    ASN1_OP_END_SEQ_OF, 57, // 60
    ASN1_OP_RETURN, // 62
    // digest_algo:
    ASN1_OP_MATCH_ACT, ASN1_OID, PKCS7_ACT_pkcs7_note_OID, // 63
    ASN1_OP_MATCH_ANY_OR_SKIP, // 66
    ASN1_OP_END_SEQ, // 67
    ASN1_OP_RETURN, // 68
    // content_info:
    ASN1_OP_MATCH_ACT, ASN1_OID, PKCS7_ACT_pkcs7_note_OID, // 69
    ASN1_OP_ACT, PKCS7_ACT_pkcs7_note_OID, // 72
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(0), 80, // 74
    ASN1_OP_END_SEQ_ACT, PKCS7_ACT_pkcs7_note_content, // 77
    ASN1_OP_RETURN, // 79
    // data:
    ASN1_OP_MATCH_ANY_ACT, PKCS7_ACT_pkcs7_note_data, // 80
    ASN1_OP_END_SEQ, // 82
    ASN1_OP_RETURN, // 83
    // cert_set:
    ASN1_OP_MATCH_ANY_ACT, PKCS7_ACT_pkcs7_extract_cert, // 84
    ASN1_OP_END_SET_OF, 84, // 86
    ASN1_OP_RETURN, // 88
    // cert_seq:
    ASN1_OP_MATCH_ANY_ACT, PKCS7_ACT_pkcs7_extract_cert, // 89
    ASN1_OP_END_SEQ_OF, 89, // 91
    ASN1_OP_RETURN, // 93
    // crl_set:
    ASN1_OP_MATCH, ASN1_SEQ, // 94
    // crl_set_list:
    ASN1_OP_MATCH_ANY_ACT, PKCS7_ACT_pkcs7_extract_cert, // 96
    ASN1_OP_END_SEQ_OF, 96, // 98
    ASN1_OP_END_SET_OF, 94, // 100
    ASN1_OP_RETURN, // 102
    // crl_seq:
    ASN1_OP_MATCH, ASN1_SEQ, // 103
    // crl_seq_list:
    ASN1_OP_MATCH_ANY_ACT, PKCS7_ACT_pkcs7_extract_cert, // 105
    ASN1_OP_END_SEQ_OF, 105, // 107
    ASN1_OP_END_SEQ_OF, 103, // 109
    ASN1_OP_RETURN, // 111
    // signer_info_set:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 124, // 112
    ASN1_OP_END_SET_OF, 112, // 115
    ASN1_OP_RETURN, // 117
    // signer_info_seq:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 124, // 118
    ASN1_OP_END_SEQ_OF, 118, // 121
    ASN1_OP_RETURN, // 123
    // signer_info:
    ASN1_OP_MATCH_ACT, ASN1_INT, PKCS7_ACT_pkcs7_note_signerinfo_version, // 124
    ASN1_OP_MATCH_JUMP_OR_SKIP, ASN1_SEQ, 164, // 127
    ASN1_OP_COND_MATCH_ACT_OR_SKIP, asn1_cont(0), PKCS7_ACT_pkcs7_sig_note_skid, // 130
    ASN1_OP_COND_FAIL, // 133
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 63, // 134
    ASN1_OP_ACT, PKCS7_ACT_pkcs7_sig_note_digest_algo, // 137
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(0), 189, // 139
    ASN1_OP_MAYBE_ACT, PKCS7_ACT_pkcs7_sig_note_set_of_authattrs, // 142
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP, asn1_cont_cons(2), 195, // 144
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 63, // 147
    ASN1_OP_ACT, PKCS7_ACT_pkcs7_sig_note_pkey_algo, // 150
    ASN1_OP_MATCH_ACT, ASN1_OTS, PKCS7_ACT_pkcs7_sig_note_signature, // 152
    ASN1_OP_MATCH_JUMP_OR_SKIP, asn1_cont_cons(1), 215, // 155
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP, asn1_cont_cons(3), 221, // 158
    ASN1_OP_END_SEQ_ACT, PKCS7_ACT_pkcs7_note_signed_info, // 161
    ASN1_OP_RETURN, // 163
    // issuer_and_serial:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 175, // 164
    ASN1_OP_ACT, PKCS7_ACT_pkcs7_sig_note_issuer, // 167
    ASN1_OP_MATCH, ASN1_INT, // 169
    ASN1_OP_ACT, PKCS7_ACT_pkcs7_sig_note_serial, // 171
    ASN1_OP_END_SEQ, // 173
    ASN1_OP_RETURN, // 174
    // name:
    ASN1_OP_MATCH, ASN1_SET, // 175
    // name_ava:
    ASN1_OP_MATCH, ASN1_SEQ, // 177
    ASN1_OP_MATCH_ACT, ASN1_OID, PKCS7_ACT_pkcs7_note_OID, // 179
    ASN1_OP_MATCH_ANY, // 182
    ASN1_OP_END_SEQ, // 183
    ASN1_OP_END_SET_OF, 177, // 184
    ASN1_OP_END_SEQ_OF, 175, // 186
    ASN1_OP_RETURN, // 188
    // auth_attr_set:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 204, // 189
    ASN1_OP_END_SET_OF, 189, // 192
    ASN1_OP_RETURN, // 194
    // auth_attr_seq:
    ASN1_OP_MATCH, ASN1_SEQ, // 195
    // auth_attr_seq_item:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 204, // 197
    ASN1_OP_END_SEQ_OF, 197, // 200
    ASN1_OP_END_SEQ, // 202
    ASN1_OP_RETURN, // 203
    // auth_attr:
    ASN1_OP_MATCH_ACT, ASN1_OID, PKCS7_ACT_pkcs7_note_OID, // 204
    ASN1_OP_MATCH, ASN1_SET, // 207
    // auth_attr_value:
    ASN1_OP_MATCH_ANY_ACT, PKCS7_ACT_pkcs7_sig_note_authenticated_attr, // 209
    ASN1_OP_END_SET_OF, 209, // 211
    ASN1_OP_END_SEQ, // 213
    ASN1_OP_RETURN, // 214
    // unauth_attr_set:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 230, // 215
    ASN1_OP_END_SET_OF, 215, // 218
    ASN1_OP_RETURN, // 220
    // unauth_attr_seq:
    ASN1_OP_MATCH, ASN1_SEQ, // 221
    // unauth_attr_seq_item:
    ASN1_OP_MATCH_JUMP, ASN1_SEQ, 230, // 223
    ASN1_OP_END_SEQ_OF, 223, // 226
    ASN1_OP_END_SEQ, // 228
    ASN1_OP_RETURN, // 229
    // unauth_attr:
    ASN1_OP_MATCH, ASN1_OID, // 230
    ASN1_OP_MATCH, ASN1_SET, // 232
    // unauth_attr_value:
    ASN1_OP_MATCH_ANY, // 234
    ASN1_OP_END_SET_OF, 234, // 235
    ASN1_OP_END_SEQ, // 237
    ASN1_OP_RETURN, // 238
};

} // namespace vorel
