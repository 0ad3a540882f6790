// The "x509" parser of asymmetric keys: a DER certificate becomes key material, key ids, the
// certificate's signature for link restrictions and a proposed description.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/init.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "x509_parser.h"

namespace vorel {

// Parses a certificate and moves its parts into the payload of a key about to be created.
// x509_key_init registers it as the parse step of the "x509" parser. The steps that can fail come
// before prep is written, so an error frees what was built and leaves prep as it was.
int x509_key_preparse(key_preparsed_payload *prep)
{
    x509_certificate *cert = x509_cert_parse(prep->data, prep->datalen);
    if (IS_ERR(cert))
        return int(PTR_ERR(cert));
    cert->pub->id_type = "X509";
    // A signature that cannot be checked is dropped, which leaves asym_auth null in the payload.
    if (cert->unsupported_sig) {
        public_key_signature_free(cert->sig);
        cert->sig = nullptr;
    }

    // "subject: identifier" with the key identifier, else the serial, in hex.
    const void *q = cert->raw_skid ? cert->raw_skid : cert->raw_serial;
    size_t srlen = cert->raw_skid ? cert->raw_skid_size : cert->raw_serial_size;
    size_t sulen = strlen(cert->subject);
    int ret = -ENOMEM;
    auto *kids = static_cast<asymmetric_key_ids *>(kzalloc(sizeof(asymmetric_key_ids), GFP_KERNEL));
    // Two hex digits per byte: a 7-character subject and a 20-byte identifier need 7 + 2 + 40 + 1
    // = 50 bytes.
    char *desc = static_cast<char *>(kmalloc(sulen + 2 + srlen * 2 + 1, GFP_KERNEL));
    if (!kids || !desc)
        goto error;
    {
        char *p = desc;
        memcpy(p, cert->subject, sulen);
        p += sulen;
        *p++ = ':';
        *p++ = ' ';
        p = bin2hex(p, q, srlen);
        *p = 0;
    }
    {
        asymmetric_key_id *subject_id = asymmetric_key_generate_id(cert->raw_subject, cert->raw_subject_size, "", 0);
        if (IS_ERR(subject_id)) {
            ret = int(PTR_ERR(subject_id));
            goto error;
        }
        // Each index holds the counterpart of the same index in a signature's auth_ids.
        kids->id[0] = cert->id;
        kids->id[1] = cert->skid;
        kids->id[2] = subject_id;
    }
    prep->payload.data[asym_subtype] = &public_key_subtype;
    prep->payload.data[asym_key_ids] = kids;
    prep->payload.data[asym_crypto] = cert->pub;
    prep->payload.data[asym_auth] = cert->sig;
    prep->description = desc;
    prep->quotalen = 100;
    // The payload owns these now; clearing them keeps x509_free_certificate from freeing them with
    // the record.
    cert->pub = nullptr;
    cert->id = nullptr;
    cert->skid = nullptr;
    cert->sig = nullptr;
    x509_free_certificate(cert);
    return 0;

error:
    kfree(kids);
    kfree(desc);
    x509_free_certificate(cert);
    return ret;
}

static constinit asymmetric_key_parser x509_key_parser = {
    .link = {},
    .owner = nullptr,
    .name = "x509",
    .parse = x509_key_preparse,
};

int x509_key_init() { return register_asymmetric_key_parser(&x509_key_parser); }
device_initcall(x509_key_init);

} // namespace vorel
