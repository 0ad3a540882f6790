// PKCS#7 messages as the parser builds them and the verification reads them.
#pragma once

#include <vorel/crypto/pkcs7.h>
#include <vorel/oid_registry.h>

#include "x509_parser.h"

namespace vorel {

// Bits of pkcs7_signed_info::aa_set: the authenticated attributes seen.
enum sinfo_attr_bits : unsigned {
    sinfo_has_content_type = 0,
    sinfo_has_signing_time = 1,
    sinfo_has_message_digest = 2,
    sinfo_has_smime_caps = 3,
    sinfo_has_ms_opus_info = 4,
    sinfo_has_ms_statement_type = 5,
};

struct pkcs7_signed_info {
    pkcs7_signed_info *next;
    x509_certificate *signer; // the signing certificate, when the message carries it
    unsigned index;           // from 1
    bool unsupported_crypto;
    bool blacklisted;
    // The messageDigest attribute's contents (pointing into the message).
    const void *msgdigest;
    unsigned msgdigest_len;
    // The authenticated attributes, header included (pointing into the message).
    unsigned authattrs_len;
    const void *authattrs;
    unsigned long aa_set;
    time64_t signing_time;
    public_key_signature *sig;
};

struct pkcs7_message {
    x509_certificate *certs; // in message order
    x509_certificate *crl;
    pkcs7_signed_info *signed_infos;
    u8 version; // of the SignedData
    bool have_authattrs;
    OID data_type;
    size_t data_len;
    size_t data_hdrlen;
    const void *data; // null while detached content is not supplied
};

} // namespace vorel
