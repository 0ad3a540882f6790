// X.509 certificates as the parser reads them: the record, the parse and its steps.
#pragma once

#include <vorel/asymmetric-type.h>
#include <vorel/crypto/public_key.h>
#include <vorel/crypto/sha2.h>
#include <vorel/time64.h>
#include <vorel/types.h>

namespace vorel {

struct x509_certificate {
    x509_certificate *next;
    x509_certificate *signer;
    public_key *pub;
    public_key_signature *sig;
    u8 sha256[SHA256_DIGEST_SIZE];
    char *issuer;
    char *subject;
    asymmetric_key_id *id;   // serial number followed by the raw issuer
    asymmetric_key_id *skid; // subject key identifier
    time64_t valid_from;
    time64_t valid_to;
    // Raw parts: pointers into the certificate's data, which outlives the record.
    const void *tbs;
    unsigned tbs_size;
    unsigned raw_sig_size;
    const void *raw_sig;
    const void *raw_serial;
    unsigned raw_serial_size;
    unsigned raw_issuer_size;
    const void *raw_issuer;
    const void *raw_subject;
    unsigned raw_subject_size;
    unsigned raw_skid_size;
    const void *raw_skid;
    unsigned index;
    bool seen;
    bool verified;
    bool self_signed;
    bool unsupported_sig;
    bool blacklisted;
};

x509_certificate *x509_cert_parse(const void *data, size_t datalen);
void x509_free_certificate(x509_certificate *cert);
int x509_decode_time(time64_t *_t, size_t hdrlen, unsigned char tag, const unsigned char *value, size_t vlen);
int x509_get_sig_params(x509_certificate *cert);
int x509_check_for_self_signed(x509_certificate *cert);
int x509_key_preparse(key_preparsed_payload *prep);
// Registers the parser "x509" (a device initcall).
int x509_key_init();
// Loads concatenated DER certificates into the keyring; always 0.
int x509_load_certificate_list(const u8 cert_list[], size_t list_size, const key *keyring);

} // namespace vorel
