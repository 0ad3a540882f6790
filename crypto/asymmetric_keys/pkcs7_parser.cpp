// The PKCS#7 parser: the actions the ASN.1 decoder runs over a SignedData message, which
// collect its certificates (through the X.509 parser), its content and its signer infos.
#include <vorel/asn1_decoder.h>
#include <vorel/bitops.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/oid_registry.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "pkcs7_parser.h"

namespace vorel {

namespace {

// Builds a pkcs7_message from BER data, with the decoder calling an action for each element of
// interest. The actions share this context: the last OID noted decides how a following algorithm,
// content or attribute is treated, and signer values gather in the current signer info until its
// closing action links it into the message. Certificates gather in the context and move to the
// message when their list ends. A final check compares the signer infos with each other. On
// failure the partial results are freed; on success the message still points into the input, which
// must outlive it.
struct pkcs7_parse_context {
    pkcs7_message *msg;
    pkcs7_signed_info *sinfo; // the signer info being read
    // Where the next finished signer info is linked: first the head of the message's list, then
    // the next field of the last entry. This keeps message order without walking the list.
    pkcs7_signed_info **ppsinfo;
    x509_certificate *certs; // the certificates being read
    // Works like ppsinfo, but returns to the head of certs after each handover to the message.
    x509_certificate **ppcerts;
    // Start of the input, from which the offsets in log messages are counted.
    const u8 *data;
    // OID__NR while none has been read, or if the last one is not in the registry.
    OID last_oid;
    unsigned x509_index;
    unsigned sinfo_index;
    // How the signer info being read names its signer.
    const void *raw_serial;
    // The serial number, issuer and key identifier are pointers into the input with their sizes;
    // the context does not own them.
    unsigned raw_serial_size;
    unsigned raw_issuer_size;
    const void *raw_issuer;
    const void *raw_skid;
    unsigned raw_skid_size;
    // Set from the SignerInfo version; it selects which of the names above becomes the signer's
    // id.
    bool expect_skid;
};

pkcs7_parse_context *ctx_of(void *context) { return static_cast<pkcs7_parse_context *>(context); }
const u8 *bytes(const void *p) { return static_cast<const u8 *>(p); }

void pkcs7_free_signed_info(pkcs7_signed_info *sinfo)
{
    // Null is expected here: ctx->sinfo is null when its allocation has failed.
    if (!sinfo)
        return;
    public_key_signature_free(sinfo->sig);
    kfree(sinfo);
}

// Returns both the signer info and its signature, or neither, so the actions can write through
// sinfo->sig without testing it.
pkcs7_signed_info *pkcs7_alloc_signed_info()
{
    auto *sinfo = static_cast<pkcs7_signed_info *>(kzalloc(sizeof(pkcs7_signed_info), GFP_KERNEL));
    if (!sinfo)
        return nullptr;
    sinfo->sig = static_cast<public_key_signature *>(kzalloc(sizeof(public_key_signature), GFP_KERNEL));
    if (!sinfo->sig) {
        kfree(sinfo);
        return nullptr;
    }
    return sinfo;
}

int pkcs7_note_OID(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    ctx->last_oid = look_up_OID(value, vlen);
    // An unknown OID is logged but is no error yet; the action that depends on last_oid decides.
    // An unknown attribute is therefore ignored, while an unknown digest algorithm ends in
    // -ENOPKG.
    if (ctx->last_oid == OID__NR) {
        char buffer[50];
        if (sprint_oid(value, vlen, buffer, sizeof buffer) < 0)
            strscpy(buffer, "(bad)");
        printk("PKCS7: Unknown OID: [%lu] %s\n", static_cast<unsigned long>(bytes(value) - ctx->data), buffer);
    }
    return 0;
}

int pkcs7_sig_note_digest_algo(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    const char *name;
    switch (ctx->last_oid) {
    case OID_sha1: name = "sha1"; break;
    case OID_sha256: name = "sha256"; break;
    case OID_sha384: name = "sha384"; break;
    case OID_sha512: name = "sha512"; break;
    case OID_sha224: name = "sha224"; break;
    case OID_sha3_256: name = "sha3-256"; break;
    case OID_sha3_384: name = "sha3-384"; break;
    case OID_sha3_512: name = "sha3-512"; break;
    case OID_sm3: name = "sm3"; break;
    case OID_gost2012Digest256: name = "streebog256"; break;
    case OID_gost2012Digest512: name = "streebog512"; break;
    default:
        printk("Unsupported digest algo: %u\n", unsigned(ctx->last_oid));
        // -ENOPKG sets an unsupported algorithm apart from a malformed message, which gives
        // -EBADMSG or -EINVAL.
        return -ENOPKG;
    }
    ctx->sinfo->sig->hash_algo = name;
    return 0;
}

int pkcs7_sig_note_pkey_algo(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    public_key_signature *sig = ctx->sinfo->sig;
    switch (ctx->last_oid) {
    case OID_rsaEncryption:
        sig->pkey_algo = "rsa";
        sig->encoding = "pkcs1";
        break;
    case OID_id_ecdsa_with_sha1:
    case OID_id_ecdsa_with_sha224:
    case OID_id_ecdsa_with_sha256:
    case OID_id_ecdsa_with_sha384:
    case OID_id_ecdsa_with_sha512:
    case OID_id_ecdsa_with_sha3_256:
    case OID_id_ecdsa_with_sha3_384:
    case OID_id_ecdsa_with_sha3_512:
        sig->pkey_algo = "ecdsa";
        sig->encoding = "x962";
        break;
    case OID_gost2012PKey256:
    case OID_gost2012PKey512:
        sig->pkey_algo = "ecrdsa";
        sig->encoding = "raw";
        break;
    case OID_id_ml_dsa_44:
    case OID_id_ml_dsa_65:
    case OID_id_ml_dsa_87:
        sig->pkey_algo = ctx->last_oid == OID_id_ml_dsa_44 ? "mldsa44"
                         : ctx->last_oid == OID_id_ml_dsa_65 ? "mldsa65"
                                                             : "mldsa87";
        sig->encoding = "raw";
        // pkcs7_check_authattrs reads this flag after decoding, when it is known whether the
        // signer has attributes.
        sig->algo_takes_data = true;
        break;
    default:
        printk("Unsupported pkey algo: %u\n", unsigned(ctx->last_oid));
        return -ENOPKG;
    }
    return 0;
}

int pkcs7_check_content_type(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    if (ctx_of(context)->last_oid != OID_signed_data) {
        pr_warn("PKCS7: Only support pkcs7_signedData type\n");
        return -EINVAL;
    }
    return 0;
}

int pkcs7_note_signeddata_version(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    if (vlen == 1) {
        u8 version = bytes(value)[0];
        if (version == 1 || version == 3) {
            // Kept because each signer info's version is checked against it.
            ctx->msg->version = version;
            return 0;
        }
    }
    pr_warn("PKCS7: Unsupported SignedData version\n");
    return -EINVAL;
}

int pkcs7_note_signerinfo_version(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    // A value that is not exactly one byte long becomes 0, which the default case refuses.
    unsigned version = vlen == 1 ? bytes(value)[0] : 0;
    // As SignedData is limited to versions 1 and 3, the accepted pairs are 1 with 1 and 3 with 3.
    switch (version) {
    case 1:
        // Identified by issuer and serial number.
        if (ctx->msg->version != 1)
            goto mismatch;
        ctx->expect_skid = false;
        return 0;
    case 3:
        // Identified by subject key identifier.
        if (ctx->msg->version == 1)
            goto mismatch;
        ctx->expect_skid = true;
        return 0;
    default:
        pr_warn("PKCS7: Unsupported SignerInfo version\n");
        return -EINVAL;
    }
mismatch:
    pr_warn("PKCS7: SignedData-SignerInfo version mismatch\n");
    return -EBADMSG;
}

int pkcs7_extract_cert(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    if (tag != ASN1_SEQ)
        return -EBADMSG;
    // The certificate parser takes the whole element, header and end-of-contents included.
    const u8 *cert = bytes(value) - hdrlen;
    size_t len = vlen + hdrlen;
    // In the indefinite form the second byte is a marker instead of a length, and two
    // end-of-contents bytes follow the body. A body of 500 bytes then takes 2 + 500 + 2 = 504.
    if (cert[1] == ASN1_INDEFINITE_LENGTH)
        len += 2;
    x509_certificate *x509 = x509_cert_parse(cert, len);
    if (IS_ERR(x509))
        return int(PTR_ERR(x509));
    x509->index = ++ctx->x509_index;
    *ctx->ppcerts = x509;
    // The certificate belongs to the context until the list ends, so if a later one fails,
    // pkcs7_parse_message frees it from ctx->certs.
    ctx->ppcerts = &x509->next;
    return 0;
}

int pkcs7_note_certificate_list(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    *ctx->ppcerts = ctx->msg->certs;
    // The new certificates go in front of those the message already has: the last one's next has
    // just received the old head. With no new ones ppcerts points at ctx->certs itself, so the old
    // list passes through unchanged.
    ctx->msg->certs = ctx->certs;
    // Without this reset the cleanup in pkcs7_parse_message would free certificates that the
    // message now owns.
    ctx->certs = nullptr;
    ctx->ppcerts = &ctx->certs;
    return 0;
}

int pkcs7_note_content(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    if (ctx->last_oid != OID_data && ctx->last_oid != OID_msIndirectData) {
        pr_warn("PKCS7: Unsupported data type %d\n", int(ctx->last_oid));
        return -EINVAL;
    }
    // The checks on attributes and signer infos compare against this type, so it has to be set
    // before they run.
    ctx->msg->data_type = ctx->last_oid;
    return 0;
}

int pkcs7_note_data(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_message *msg = ctx_of(context)->msg;
    // The content is referenced in the input, not copied. hdrlen is kept so that a user of the
    // data can step back to the element's header.
    msg->data = value;
    msg->data_len = vlen;
    msg->data_hdrlen = hdrlen;
    return 0;
}

int pkcs7_sig_note_authenticated_attr(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    pkcs7_signed_info *sinfo = ctx->sinfo;
    pkcs7_message *msg = ctx->msg;
    switch (ctx->last_oid) {
    case OID_contentType: {
        // The bit is set by the first value, so a second one for the same attribute finds it set
        // and is refused. Otherwise a later message digest could replace an earlier one.
        if (__test_and_set_bit(sinfo_has_content_type, &sinfo->aa_set))
            goto repeated;
        // The value is itself an OID. It is looked up separately because last_oid still names the
        // attribute.
        OID content_type = look_up_OID(value, vlen);
        if (content_type != msg->data_type) {
            pr_warn("PKCS7: Mismatch between global data type (%d) and sinfo %u (%d)\n", int(msg->data_type),
                    sinfo->index, int(content_type));
            return -EBADMSG;
        }
        return 0;
    }
    case OID_signingTime:
        if (__test_and_set_bit(sinfo_has_signing_time, &sinfo->aa_set))
            goto repeated;
        return x509_decode_time(&sinfo->signing_time, hdrlen, tag, bytes(value), vlen);
    case OID_messageDigest:
        if (__test_and_set_bit(sinfo_has_message_digest, &sinfo->aa_set))
            goto repeated;
        if (tag != ASN1_OTS)
            return -EBADMSG;
        // Points into the input; only the signature bytes are copied by these actions.
        sinfo->msgdigest = value;
        sinfo->msgdigest_len = unsigned(vlen);
        return 0;
    case OID_smimeCapabilites:
        if (__test_and_set_bit(sinfo_has_smime_caps, &sinfo->aa_set))
            goto repeated;
        if (msg->data_type != OID_msIndirectData) {
            pr_warn("PKCS7: S/MIME Caps only allowed with Authenticode\n");
            return -EKEYREJECTED;
        }
        return 0;
    case OID_msSpOpusInfo:
    case OID_msStatementType: {
        // Both attributes follow the same rules and differ only in the bit that records them.
        unsigned bit = ctx->last_oid == OID_msSpOpusInfo ? sinfo_has_ms_opus_info : sinfo_has_ms_statement_type;
        if (__test_and_set_bit(bit, &sinfo->aa_set))
            goto repeated;
        if (msg->data_type != OID_msIndirectData) {
            pr_warn("PKCS7: Authenticode AuthAttrs only allowed with Authenticode\n");
            return -EKEYREJECTED;
        }
        return 0;
    }
    default:
        // Unknown attributes are accepted without being recorded, so they may also repeat.
        return 0;
    }
repeated:
    pr_warn("PKCS7: Repeated/multivalue AuthAttrs not permitted\n");
    return -EKEYREJECTED;
}

int pkcs7_sig_note_set_of_authattrs(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    pkcs7_signed_info *sinfo = ctx->sinfo;
    // Runs after the attributes have been read, when the bits are complete. Both are required
    // because the signature covers the attributes instead of the content, and the message digest
    // is what ties the content to them.
    if (!test_bit(sinfo_has_content_type, &sinfo->aa_set) || !test_bit(sinfo_has_message_digest, &sinfo->aa_set)) {
        pr_warn("PKCS7: Missing required AuthAttr\n");
        return -EBADMSG;
    }
    if (ctx->msg->data_type != OID_msIndirectData && test_bit(sinfo_has_ms_opus_info, &sinfo->aa_set)) {
        pr_warn("PKCS7: Unexpected Authenticode AuthAttr\n");
        return -EBADMSG;
    }
    // The signature covers the attributes with their header (as a SET).
    sinfo->authattrs = bytes(value) - hdrlen;
    // The length grows by the header that the pointer was moved back over: 100 bytes of attributes
    // behind a 2-byte header give 102.
    sinfo->authattrs_len = unsigned(vlen + hdrlen);
    return 0;
}

int pkcs7_sig_note_serial(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    // Only noted here; pkcs7_note_signed_info builds the id once all parts of the signer info have
    // been read.
    ctx->raw_serial = value;
    ctx->raw_serial_size = unsigned(vlen);
    return 0;
}

int pkcs7_sig_note_issuer(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    ctx->raw_issuer = value;
    ctx->raw_issuer_size = unsigned(vlen);
    return 0;
}

int pkcs7_sig_note_skid(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    ctx->raw_skid = value;
    ctx->raw_skid_size = unsigned(vlen);
    return 0;
}

int pkcs7_sig_note_signature(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    public_key_signature *sig = ctx_of(context)->sinfo->sig;
    // Frees the bytes of an earlier call, if there were any, so that a repeat does not leak them.
    kfree(sig->s);
    // An empty signature still gets a block of one byte, so null can only mean that the allocation
    // failed.
    sig->s = static_cast<u8 *>(kmalloc(vlen ? vlen : 1, GFP_KERNEL));
    if (!sig->s)
        return -ENOMEM;
    memcpy(sig->s, value, vlen);
    sig->s_size = u32(vlen);
    return 0;
}

int pkcs7_note_signed_info(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    pkcs7_parse_context *ctx = ctx_of(context);
    pkcs7_signed_info *sinfo = ctx->sinfo;
    if (ctx->msg->data_type == OID_msIndirectData && !sinfo->authattrs) {
        pr_warn("PKCS7: Authenticode requires AuthAttrs\n");
        return -EBADMSG;
    }
    // The signer's id as certificates carry theirs: the key identifier, or the serial number
    // followed by the issuer's name.
    asymmetric_key_id *kid;
    // The version decides which name is used. A serial number 01 02 with an issuer of 30 00 gives
    // the id 01 02 30 00.
    if (ctx->expect_skid)
        kid = asymmetric_key_generate_id(ctx->raw_skid, ctx->raw_skid_size, "", 0);
    else
        kid = asymmetric_key_generate_id(ctx->raw_serial, ctx->raw_serial_size, ctx->raw_issuer,
                                         ctx->raw_issuer_size);
    if (IS_ERR(kid))
        return int(PTR_ERR(kid));
    kfree(sinfo->sig->auth_ids[0]);
    // Stored only after the IS_ERR test, so the slot never holds an error pointer that a later
    // kfree would be given.
    sinfo->sig->auth_ids[0] = kid;
    // The next signer info names its signer afresh.
    ctx->raw_serial = ctx->raw_issuer = ctx->raw_skid = "";
    ctx->raw_serial_size = ctx->raw_issuer_size = ctx->raw_skid_size = 0;

    sinfo->index = ++ctx->sinfo_index;
    *ctx->ppsinfo = sinfo;
    ctx->ppsinfo = &sinfo->next;
    // The message owns the finished signer info from here on, so ctx->sinfo must be replaced or
    // the cleanup would free it a second time. The spare one left after the last signer is freed
    // by pkcs7_parse_message.
    ctx->sinfo = pkcs7_alloc_signed_info();
    return ctx->sinfo ? 0 : -ENOMEM;
}

// The decoder picks an action by its position, so the order must match the action numbers named
// beside the entries. A swapped pair would still compile, since the functions have the same
// signature.
constinit const asn1_action_t pkcs7_actions[NR__pkcs7_actions] = {
    pkcs7_check_content_type, // PKCS7_ACT_pkcs7_check_content_type
    pkcs7_extract_cert, // PKCS7_ACT_pkcs7_extract_cert
    pkcs7_note_OID, // PKCS7_ACT_pkcs7_note_OID
    pkcs7_note_certificate_list, // PKCS7_ACT_pkcs7_note_certificate_list
    pkcs7_note_content, // PKCS7_ACT_pkcs7_note_content
    pkcs7_note_data, // PKCS7_ACT_pkcs7_note_data
    pkcs7_note_signed_info, // PKCS7_ACT_pkcs7_note_signed_info
    pkcs7_note_signeddata_version, // PKCS7_ACT_pkcs7_note_signeddata_version
    pkcs7_note_signerinfo_version, // PKCS7_ACT_pkcs7_note_signerinfo_version
    pkcs7_sig_note_authenticated_attr, // PKCS7_ACT_pkcs7_sig_note_authenticated_attr
    pkcs7_sig_note_digest_algo, // PKCS7_ACT_pkcs7_sig_note_digest_algo
    pkcs7_sig_note_issuer, // PKCS7_ACT_pkcs7_sig_note_issuer
    pkcs7_sig_note_pkey_algo, // PKCS7_ACT_pkcs7_sig_note_pkey_algo
    pkcs7_sig_note_serial, // PKCS7_ACT_pkcs7_sig_note_serial
    pkcs7_sig_note_set_of_authattrs, // PKCS7_ACT_pkcs7_sig_note_set_of_authattrs
    pkcs7_sig_note_signature, // PKCS7_ACT_pkcs7_sig_note_signature
    pkcs7_sig_note_skid, // PKCS7_ACT_pkcs7_sig_note_skid
};
constinit const asn1_decoder pkcs7_decoder = {pkcs7_machine, sizeof(pkcs7_machine), pkcs7_actions};

// Either every signer info has authenticated attributes or none has; there is at least one.
int pkcs7_check_authattrs(pkcs7_message *msg)
{
    pkcs7_signed_info *sinfo = msg->signed_infos;
    if (!sinfo)
        goto inconsistent;
    // The first signer info sets the standard that the others are held to.
    msg->have_authattrs = sinfo->authattrs != nullptr;
    for (; sinfo; sinfo = sinfo->next) {
        if ((sinfo->authattrs != nullptr) != msg->have_authattrs)
            goto inconsistent;
        // Without attributes such an algorithm signs the content itself, so "none" replaces the
        // digest name noted earlier.
        if (!sinfo->authattrs && sinfo->sig->algo_takes_data)
            sinfo->sig->hash_algo = "none";
    }
    return 0;
inconsistent:
    pr_warn("PKCS7: Inconsistently supplied authAttrs\n");
    return -EINVAL;
}

void free_cert_list(x509_certificate *cert)
{
    while (cert) {
        // next is read first, because the certificate is gone after the call.
        x509_certificate *next = cert->next;
        x509_free_certificate(cert);
        cert = next;
    }
}

} // namespace

void pkcs7_free_message(pkcs7_message *pkcs7)
{
    if (!pkcs7)
        return;
    free_cert_list(pkcs7->certs);
    free_cert_list(pkcs7->crl);
    while (pkcs7->signed_infos) {
        pkcs7_signed_info *sinfo = pkcs7->signed_infos;
        // The list head moves on before the entry is freed. The content is not freed at all, as it
        // belongs to the input or to whoever supplied it.
        pkcs7->signed_infos = sinfo->next;
        pkcs7_free_signed_info(sinfo);
    }
    kfree(pkcs7);
}

pkcs7_message *pkcs7_parse_message(const void *data, size_t datalen)
{
    pkcs7_message *msg = nullptr;
    // Stands until the decoder runs, so the two early exits report a failed allocation.
    int ret = -ENOMEM;
    auto *ctx = static_cast<pkcs7_parse_context *>(kzalloc(sizeof(pkcs7_parse_context), GFP_KERNEL));
    if (!ctx)
        return ERR_PTR<pkcs7_message>(-ENOMEM);
    msg = static_cast<pkcs7_message *>(kzalloc(sizeof(pkcs7_message), GFP_KERNEL));
    if (!msg)
        goto out;
    // OID__NR marks that no content type has been read yet.
    msg->data_type = OID__NR;
    ctx->msg = msg;
    ctx->sinfo = pkcs7_alloc_signed_info();
    if (!ctx->sinfo)
        goto out;
    ctx->data = static_cast<const u8 *>(data);
    ctx->ppcerts = &ctx->certs;
    ctx->ppsinfo = &msg->signed_infos;
    ctx->last_oid = OID__NR;
    ctx->raw_serial = ctx->raw_issuer = ctx->raw_skid = "";

    ret = asn1_ber_decoder(&pkcs7_decoder, ctx, ctx->data, datalen);
    if (ret < 0)
        goto out;
    ret = pkcs7_check_authattrs(msg);

out:
    // Success and failure both pass here. What the context still holds has not reached the
    // message: certificates of an unfinished list and a signer info that is spare or incomplete.
    // After an early exit these pointers are null, as the context was zeroed.
    free_cert_list(ctx->certs);
    pkcs7_free_signed_info(ctx->sinfo);
    kfree(ctx);
    if (ret < 0) {
        pkcs7_free_message(msg);
        return ERR_PTR<pkcs7_message>(ret);
    }
    return msg;
}

int pkcs7_get_content_data(const pkcs7_message *pkcs7, const void **data, size_t *len, size_t *asn1hdrlen)
{
    // A message with detached content has no data until pkcs7_supply_detached_data is called. The
    // outputs are left untouched in that case.
    if (!pkcs7->data)
        return -ENODATA;
    *data = pkcs7->data;
    *len = pkcs7->data_len;
    // The header length is optional; callers that do not need it pass null.
    if (asn1hdrlen)
        *asn1hdrlen = pkcs7->data_hdrlen;
    return 0;
}

int pkcs7_supply_detached_data(pkcs7_message *pkcs7, const void *data, size_t datalen)
{
    // Content that is embedded or was supplied before is not replaced.
    if (pkcs7->data) {
        pr_warn("PKCS7: Data already supplied\n");
        return -EINVAL;
    }
    // Only the pointer is kept, so the caller must keep the data valid for as long as the message
    // uses it, and must free it afterwards.
    pkcs7->data = data;
    pkcs7->data_len = datalen;
    return 0;
}

} // namespace vorel
