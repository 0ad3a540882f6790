// The X.509 certificate parser: the actions the ASN.1 decoder runs over the certificate and
// authority-key-identifier grammars, time decoding, name fabrication and the certificate's
// own signature.
#include <vorel/asn1_decoder.h>
#include <vorel/crypto/hash.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/oid_registry.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "x509_parser.h"

namespace vorel {

namespace {

// Turns a DER certificate into an x509_certificate by having the ASN.1 decoder call small actions
// that share this one context. x509_note_OID stores the latest object identifier, and later
// actions read it to learn which algorithm, name attribute or extension their value belongs to. If
// an authority key identifier was noted, a second decoder pass reads it with its own action table.
// x509_cert_parse then copies the key, prepares the signature, builds the certificate's id and
// tests for a self-signature. The raw pointers refer to the caller's buffer, which must therefore
// outlive the record.
struct x509_parse_context {
    x509_certificate *cert;
    const u8 *data; // start of the certificate
    const u8 *key;  // the public key bit string's contents
    size_t key_size;
    const void *params; // the key algorithm's parameters, header included
    size_t params_size;
    OID key_algo;
    // Shared by both decoder passes and overwritten at each identifier, so a value needed later
    // has to be saved at once, as key_algo and sig_algo are.
    OID last_oid;
    OID sig_algo; // the signature algorithm inside the to-be-signed part
    // The name being read: sizes and offsets of organizationName, commonName, emailAddress.
    u16 o_size;
    // A size of zero stands for a segment that was not met; the matching offset then means
    // nothing.
    u16 cn_size;
    u16 email_size;
    u16 o_offset;
    u16 cn_offset;
    u16 email_offset;
    unsigned raw_akid_size;
    // Stays null when the extension is absent, and x509_cert_parse then skips the second pass.
    const void *raw_akid;
    const void *akid_raw_issuer;
    unsigned akid_raw_issuer_size;
};

x509_parse_context *ctx_of(void *context) { return static_cast<x509_parse_context *>(context); }
const u8 *bytes(const void *p) { return static_cast<const u8 *>(p); }

int x509_note_OID(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    // An unknown identifier is no error here. It matches no case later, so an unknown name
    // attribute or extension is passed over, while an unknown algorithm ends the parse with
    // -ENOPKG.
    ctx_of(context)->last_oid = look_up_OID(value, vlen);
    return 0;
}

int x509_note_tbs_certificate(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    // The signature covers the whole encoding, tag and length included, so the start moves back
    // over the header: a 4-byte header and a 600-byte body give a tbs_size of 604.
    ctx->cert->tbs = bytes(value) - hdrlen;
    ctx->cert->tbs_size = unsigned(vlen + hdrlen);
    return 0;
}

// Maps the identifier to hash, key algorithm and encoding: sha256WithRSAEncryption gives "sha256",
// "rsa" and "pkcs1". An identifier not listed fails the parse, whereas a listed hash that turns
// out to be unavailable in x509_get_sig_params just marks the signature as unsupported.
int x509_note_sig_algo(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    public_key_signature *sig = ctx->cert->sig;
    switch (ctx->last_oid) {
    case OID_id_ecdsa_with_sha1: sig->hash_algo = "sha1"; goto ecdsa;
    case OID_id_ecdsa_with_sha224: sig->hash_algo = "sha224"; goto ecdsa;
    case OID_id_ecdsa_with_sha256: sig->hash_algo = "sha256"; goto ecdsa;
    case OID_id_ecdsa_with_sha384: sig->hash_algo = "sha384"; goto ecdsa;
    case OID_id_ecdsa_with_sha512: sig->hash_algo = "sha512"; goto ecdsa;
    case OID_id_ecdsa_with_sha3_256: sig->hash_algo = "sha3-256"; goto ecdsa;
    case OID_id_ecdsa_with_sha3_384: sig->hash_algo = "sha3-384"; goto ecdsa;
    case OID_id_ecdsa_with_sha3_512: sig->hash_algo = "sha3-512"; goto ecdsa;
    case OID_sha1WithRSAEncryption: sig->hash_algo = "sha1"; goto rsa_pkcs1;
    case OID_sha256WithRSAEncryption: sig->hash_algo = "sha256"; goto rsa_pkcs1;
    case OID_sha384WithRSAEncryption: sig->hash_algo = "sha384"; goto rsa_pkcs1;
    case OID_sha512WithRSAEncryption: sig->hash_algo = "sha512"; goto rsa_pkcs1;
    case OID_sha224WithRSAEncryption: sig->hash_algo = "sha224"; goto rsa_pkcs1;
    case OID_id_rsassa_pkcs1_v1_5_with_sha3_256: sig->hash_algo = "sha3-256"; goto rsa_pkcs1;
    case OID_id_rsassa_pkcs1_v1_5_with_sha3_384: sig->hash_algo = "sha3-384"; goto rsa_pkcs1;
    case OID_id_rsassa_pkcs1_v1_5_with_sha3_512: sig->hash_algo = "sha3-512"; goto rsa_pkcs1;
    case OID_gost2012Signature256: sig->hash_algo = "streebog256"; goto ecrdsa;
    case OID_gost2012Signature512: sig->hash_algo = "streebog512"; goto ecrdsa;
    case OID_id_ml_dsa_44: sig->pkey_algo = "mldsa44"; goto ml_dsa;
    case OID_id_ml_dsa_65: sig->pkey_algo = "mldsa65"; goto ml_dsa;
    case OID_id_ml_dsa_87: sig->pkey_algo = "mldsa87"; goto ml_dsa;
    default: return -ENOPKG;
    }
rsa_pkcs1:
    sig->pkey_algo = "rsa";
    sig->encoding = "pkcs1";
    goto out;
ecrdsa:
    sig->pkey_algo = "ecrdsa";
    sig->encoding = "raw";
    goto out;
ecdsa:
    sig->pkey_algo = "ecdsa";
    sig->encoding = "x962";
    goto out;
ml_dsa:
    // ML-DSA is given the message itself, not a digest. With algo_takes_data set,
    // x509_get_sig_params returns before it would look up a hash, so "none" is not requested from
    // the crypto layer.
    sig->encoding = "raw";
    sig->hash_algo = "none";
    sig->algo_takes_data = true;
out:
    ctx->sig_algo = ctx->last_oid;
    return 0;
}

int x509_note_signature(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    // By now last_oid holds the outer signatureAlgorithm. That field lies outside the signed
    // bytes, so it has to repeat the algorithm recorded from inside them.
    if (ctx->last_oid != ctx->sig_algo) {
        pr_warn("X.509: signatureAlgorithm (%u) differs from tbsCertificate.signature (%u)\n", unsigned(ctx->last_oid),
                unsigned(ctx->sig_algo));
        return -EINVAL;
    }
    const char *algo = ctx->cert->sig->pkey_algo;
    if (strcmp(algo, "rsa") == 0 || strcmp(algo, "ecrdsa") == 0 || strcmp(algo, "ecdsa") == 0 ||
        strncmp(algo, "mldsa", 5) == 0) {
        // The bit string's count of unused bits.
        if (vlen < 1 || bytes(value)[0] != 0)
            return -EBADMSG;
        // Leaves the signature bytes alone: for a 2048-bit RSA key, a bit string of 257 bytes
        // becomes a raw_sig of 256.
        value = bytes(value) + 1;
        vlen--;
    }
    ctx->cert->raw_sig = value;
    ctx->cert->raw_sig_size = unsigned(vlen);
    return 0;
}

int x509_note_serial(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    // Kept without its header, as x509_akid_note_serial also receives its serial, so the ids built
    // from the two can compare equal.
    ctx->cert->raw_serial = value;
    ctx->cert->raw_serial_size = unsigned(vlen);
    return 0;
}

// Remembers where a name attribute lies until x509_fabricate_name runs at the end of the name. If
// an attribute occurs twice in a name, the later one replaces the earlier.
int x509_extract_name_segment(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    // The offset counts from the start of the certificate. This also holds in the second pass,
    // because the key identifier's bytes lie in the same buffer.
    u16 offset = u16(bytes(value) - ctx->data);
    switch (ctx->last_oid) {
    case OID_commonName:
        ctx->cn_size = u16(vlen);
        ctx->cn_offset = offset;
        break;
    case OID_organizationName:
        ctx->o_size = u16(vlen);
        ctx->o_offset = offset;
        break;
    case OID_email_address:
        ctx->email_size = u16(vlen);
        ctx->email_offset = offset;
        break;
    default:
        break;
    }
    return 0;
}

// ASN.1 strings carry a length and no terminator, hence the explicit sizes and the added zero
// byte. The result belongs to the caller, and null means out of memory.
char *copy_name(const u8 *a, size_t alen, const char *sep, const u8 *b, size_t blen)
{
    size_t seplen = sep ? strlen(sep) : 0;
    char *buffer = static_cast<char *>(kmalloc(alen + seplen + blen + 1, GFP_KERNEL));
    if (!buffer)
        return nullptr;
    memcpy(buffer, a, alen);
    if (seplen)
        memcpy(buffer + alen, sep, seplen);
    if (blen)
        memcpy(buffer + alen + seplen, b, blen);
    buffer[alen + seplen + blen] = 0;
    return buffer;
}

// The name text from the segments read: "O: CN", or one of them alone.
int x509_fabricate_name(x509_parse_context *ctx, char **_name)
{
    // A name already set is refused, because overwriting the pointer would leak the first string.
    if (*_name)
        return -EINVAL;
    const u8 *data = ctx->data;
    const u8 *cn = data + ctx->cn_offset, *o = data + ctx->o_offset;
    char *buffer;
    // A name without usable segments becomes an allocated empty string, not null, so
    // x509_key_preparse can call strlen on the subject.
    if (!ctx->cn_size && !ctx->o_size && !ctx->email_size) {
        buffer = copy_name(data, 0, nullptr, nullptr, 0);
    } else if (ctx->cn_size && ctx->o_size) {
        // The organization is left out when the common name already starts with it, or when both
        // share their first seven bytes. "Example" with "Example Root" gives "Example Root", and
        // so does "Example Ltd" with "Example Root"; "Example" with "Root" gives "Example: Root".
        if ((ctx->cn_size >= ctx->o_size && memcmp(cn, o, ctx->o_size) == 0) ||
            (ctx->cn_size >= 7 && ctx->o_size >= 7 && memcmp(cn, o, 7) == 0))
            buffer = copy_name(cn, ctx->cn_size, nullptr, nullptr, 0);
        else
            buffer = copy_name(o, ctx->o_size, ": ", cn, ctx->cn_size);
    } else if (ctx->cn_size) {
        buffer = copy_name(cn, ctx->cn_size, nullptr, nullptr, 0);
    } else if (ctx->o_size) {
        buffer = copy_name(o, ctx->o_size, nullptr, nullptr, 0);
    } else {
        // The email address is used when neither a common name nor an organization was found.
        buffer = copy_name(data + ctx->email_offset, ctx->email_size, nullptr, nullptr, 0);
    }
    if (!buffer)
        return -ENOMEM;
    *_name = buffer;
    // Issuer and subject go through the same fields, so without this reset a subject lacking an
    // organization would show the issuer's.
    ctx->cn_size = ctx->o_size = ctx->email_size = 0;
    return 0;
}

int x509_note_issuer(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    public_key_signature *sig = ctx->cert->sig;
    ctx->cert->raw_issuer = value;
    ctx->cert->raw_issuer_size = unsigned(vlen);
    // This id is made from the issuer's name alone, in the same way as x509_key_preparse makes
    // id[2] from a subject, so an issuer can be matched by name. The test keeps an existing id
    // from being replaced and leaked.
    if (!sig->auth_ids[2]) {
        asymmetric_key_id *kid = asymmetric_key_generate_id(value, vlen, "", 0);
        if (IS_ERR(kid))
            return int(PTR_ERR(kid));
        sig->auth_ids[2] = kid;
    }
    return x509_fabricate_name(ctx, &ctx->cert->issuer);
}

int x509_note_subject(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    // A non-null raw_subject also tells x509_note_params that the parameters of the subject's key
    // may follow.
    ctx->cert->raw_subject = value;
    ctx->cert->raw_subject_size = unsigned(vlen);
    return x509_fabricate_name(ctx, &ctx->cert->subject);
}

// The subject public-key algorithm's parameters only: after the subject, before the key.
int x509_note_params(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    // Parameters turn up in three places: the signature algorithm before the subject, the key
    // algorithm, and the outer signature algorithm after the key. The two conditions drop the
    // first and the last.
    if (!ctx->cert->raw_subject || ctx->key)
        return 0;
    // The header is kept because x509_extract_key_data passes the whole encoded element to
    // parse_OID.
    ctx->params = bytes(value) - hdrlen;
    ctx->params_size = vlen + hdrlen;
    return 0;
}

int x509_extract_key_data(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    public_key *pub = ctx->cert->pub;
    // Saved now, since the identifiers of the extensions and of the outer signature algorithm will
    // overwrite last_oid.
    ctx->key_algo = ctx->last_oid;
    switch (ctx->last_oid) {
    case OID_rsaEncryption: pub->pkey_algo = "rsa"; break;
    case OID_gost2012PKey256:
    case OID_gost2012PKey512: pub->pkey_algo = "ecrdsa"; break;
    case OID_id_ml_dsa_44: pub->pkey_algo = "mldsa44"; break;
    case OID_id_ml_dsa_65: pub->pkey_algo = "mldsa65"; break;
    case OID_id_ml_dsa_87: pub->pkey_algo = "mldsa87"; break;
    case OID_id_ecPublicKey: {
        OID oid;
        // id_ecPublicKey says just that the key is an elliptic-curve one; the curve is named in
        // the parameters. Missing or malformed parameters are a bad message, a curve not listed is
        // an unsupported one.
        if (!ctx->params || parse_OID(ctx->params, ctx->params_size, &oid) != 0)
            return -EBADMSG;
        switch (oid) {
        case OID_id_prime192v1: pub->pkey_algo = "ecdsa-nist-p192"; break;
        case OID_id_prime256v1: pub->pkey_algo = "ecdsa-nist-p256"; break;
        case OID_id_ansip384r1: pub->pkey_algo = "ecdsa-nist-p384"; break;
        case OID_id_ansip521r1: pub->pkey_algo = "ecdsa-nist-p521"; break;
        default: return -ENOPKG;
        }
        break;
    }
    default:
        return -ENOPKG;
    }
    // A bit string with no unused bits.
    if (vlen < 1 || bytes(value)[0] != 0)
        return -EBADMSG;
    // Still a pointer into the caller's buffer; x509_cert_parse makes the copy. An uncompressed
    // P-256 point arrives as 66 bytes and leaves a key_size of 65.
    ctx->key = bytes(value) + 1;
    ctx->key_size = vlen - 1;
    return 0;
}

int x509_process_extension(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    const u8 *v = bytes(value);
    x509_certificate *cert = ctx->cert;
    switch (ctx->last_oid) {
    case OID_subjectKeyIdentifier: {
        // An skid already set means the extension occurs twice. The minimum of three bytes is tag,
        // length and one byte of identifier.
        if (cert->skid || vlen < 3)
            return -EBADMSG;
        // The extension wraps an octet string whose one-byte length must cover the rest exactly:
        // 04 14 and 20 more bytes give a vlen of 22, and 22 - 2 equals 0x14.
        if (v[0] != ASN1_OTS || v[1] != vlen - 2)
            return -EBADMSG;
        v += 2;
        vlen -= 2;
        cert->raw_skid_size = unsigned(vlen);
        cert->raw_skid = v;
        asymmetric_key_id *kid = asymmetric_key_generate_id(v, vlen, "", 0);
        if (IS_ERR(kid))
            return int(PTR_ERR(kid));
        cert->skid = kid;
        return 0;
    }
    case OID_keyUsage:
        // The bytes are tag, length, count of unused bits, then the usage bits from the highest
        // down.
        if (vlen < 4 || v[0] != ASN1_BTS || v[2] >= 8)
            return -EBADMSG;
        if (v[3] & 0x80)
            cert->pub->key_eflags |= 1ul << KEY_EFLAG_DIGITALSIG;
        // The certificate-signing bit is 0x04, which counts as present in a single usage byte if
        // at most two low bits are unused. 03 02 01 06 sets the flag; 03 02 05 a0 sets the digital
        // signature flag alone. With two usage bytes the unused bits fall in the second, so the
        // count does not matter here.
        if (((v[1] == 0x02 && v[2] <= 2) || (v[1] == 0x03 && vlen > 4)) && (v[3] & 0x04))
            cert->pub->key_eflags |= 1ul << KEY_EFLAG_KEYCERTSIGN;
        return 0;
    case OID_basicConstraints:
        if (vlen < 2 || v[0] != ASN1_SEQ || v[1] != vlen - 2)
            return -EBADMSG;
        if (vlen == 2)
            return 0; // an empty sequence: not an authority
        // DER encodes true as ff and no other value, so 30 03 01 01 ff marks an authority while
        // any other non-zero byte is refused.
        if (vlen < 5 || v[2] != ASN1_BOOL || v[3] != 1 || v[4] != 0xff)
            return -EBADMSG;
        cert->pub->key_eflags |= 1ul << KEY_EFLAG_CA;
        return 0;
    case OID_authorityKeyIdentifier:
        // Only noted here; x509_cert_parse decodes it once the first pass has succeeded.
        ctx->raw_akid = value;
        ctx->raw_akid_size = unsigned(vlen);
        return 0;
    default:
        return 0;
    }
}

int x509_note_not_before(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    return x509_decode_time(&ctx_of(context)->cert->valid_from, hdrlen, tag, bytes(value), vlen);
}

int x509_note_not_after(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    return x509_decode_time(&ctx_of(context)->cert->valid_to, hdrlen, tag, bytes(value), vlen);
}

int x509_akid_note_kid(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    public_key_signature *sig = ctx_of(context)->cert->sig;
    if (sig->auth_ids[1])
        return 0;
    // Built from the bare identifier just like cert->skid, which lets x509_check_for_self_signed
    // compare the two.
    asymmetric_key_id *kid = asymmetric_key_generate_id(value, vlen, "", 0);
    if (IS_ERR(kid))
        return int(PTR_ERR(kid));
    sig->auth_ids[1] = kid;
    return 0;
}

int x509_akid_note_name(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    ctx->akid_raw_issuer = value;
    ctx->akid_raw_issuer_size = unsigned(vlen);
    return 0;
}

int x509_akid_note_serial(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    x509_parse_context *ctx = ctx_of(context);
    public_key_signature *sig = ctx->cert->sig;
    // A serial number identifies a certificate only together with its issuer, so without a
    // preceding issuer name no id is made. The grammar places the issuer before the serial.
    if (!ctx->akid_raw_issuer || sig->auth_ids[0])
        return 0;
    asymmetric_key_id *kid = asymmetric_key_generate_id(value, vlen, ctx->akid_raw_issuer, ctx->akid_raw_issuer_size);
    if (IS_ERR(kid))
        return int(PTR_ERR(kid));
    sig->auth_ids[0] = kid;
    return 0;
}

// The decoder picks an entry by its action number, so the order here must follow the X509_ACT_
// numbering; a swapped pair would run the wrong action on an element.
constinit const asn1_action_t x509_actions[NR__x509_actions] = {
    x509_extract_key_data, // X509_ACT_x509_extract_key_data
    x509_extract_name_segment, // X509_ACT_x509_extract_name_segment
    x509_note_OID, // X509_ACT_x509_note_OID
    x509_note_issuer, // X509_ACT_x509_note_issuer
    x509_note_not_after, // X509_ACT_x509_note_not_after
    x509_note_not_before, // X509_ACT_x509_note_not_before
    x509_note_params, // X509_ACT_x509_note_params
    x509_note_serial, // X509_ACT_x509_note_serial
    x509_note_sig_algo, // X509_ACT_x509_note_sig_algo
    x509_note_signature, // X509_ACT_x509_note_signature
    x509_note_subject, // X509_ACT_x509_note_subject
    x509_note_tbs_certificate, // X509_ACT_x509_note_tbs_certificate
    x509_process_extension, // X509_ACT_x509_process_extension
};
constinit const asn1_decoder x509_decoder = {x509_machine, sizeof(x509_machine), x509_actions};

// Indexed by the AKID_ACT_ numbers. Two actions are shared with the certificate table, which works
// because both passes use the same context type.
constinit const asn1_action_t x509_akid_actions[NR__x509_akid_actions] = {
    x509_akid_note_kid, // AKID_ACT_x509_akid_note_kid
    x509_akid_note_name, // AKID_ACT_x509_akid_note_name
    x509_akid_note_serial, // AKID_ACT_x509_akid_note_serial
    x509_extract_name_segment, // AKID_ACT_x509_extract_name_segment
    x509_note_OID, // AKID_ACT_x509_note_OID
};
constinit const asn1_decoder x509_akid_decoder = {x509_akid_machine, sizeof(x509_akid_machine), x509_akid_actions};

// A copy of len bytes (a one-byte allocation for none).
void *dup_bytes(const void *p, size_t len)
{
    // Callers take null for lack of memory, so empty input, such as absent key parameters, must
    // still yield a real pointer.
    void *q = kmalloc(len ? len : 1, GFP_KERNEL);
    if (q && len)
        memcpy(q, p, len);
    return q;
}

} // namespace

// ---- times -----------------------------------------------------------------------------------

int x509_decode_time(time64_t *_t, size_t hdrlen, unsigned char tag, const unsigned char *value, size_t vlen)
{
    static const unsigned char month_lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned char *p = value;
    bool bad = false;
    // A non-digit sets a flag and reading goes on; the single test after the last field rejects
    // the whole time before any computed number is used.
    auto dec2bin = [&](unsigned char x) -> unsigned {
        if (x < '0' || x > '9')
            bad = true;
        return unsigned(x - '0');
    };
    // Takes two digits and moves on. The exact length checks below keep these reads inside the
    // value.
    auto DD2bin = [&]() -> unsigned {
        unsigned hi = dec2bin(p[0]);
        unsigned lo = dec2bin(p[1]);
        p += 2;
        return hi * 10 + lo;
    };
    unsigned year;
    if (tag == ASN1_UNITIM) {
        if (vlen != 13)
            return -EBADMSG;
        year = DD2bin();
        // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950, which the 1970 limit
        // below then refuses.
        year += year >= 50 ? 1900 : 2000;
    } else if (tag == ASN1_GENTIM) {
        if (vlen != 15)
            return -EBADMSG;
        year = DD2bin() * 100;
        year += DD2bin();
        // X.509 requires the short form for years up to 2049, so the long form is refused for
        // those it could have expressed.
        if (year >= 1950 && year <= 2049)
            return -EBADMSG;
    } else {
        return -EBADMSG;
    }
    unsigned mon = DD2bin();
    unsigned day = DD2bin();
    unsigned hour = DD2bin();
    unsigned min = DD2bin();
    unsigned sec = DD2bin();
    if (bad || *p != 'Z')
        return -EBADMSG;
    if (year < 1970 || mon < 1 || mon > 12)
        return -EBADMSG;
    unsigned mon_len = month_lengths[mon - 1];
    // The Gregorian leap rule: 2000 and 2024 give February 29 days, 2100 does not.
    if (mon == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        mon_len = 29;
    // Hour 24 and second 60 are let through for midnight at the end of a day and for leap seconds;
    // mktime64 carries them into the next day or minute.
    if (day < 1 || day > mon_len || hour > 24 || min > 59 || sec > 60)
        return -EBADMSG;
    *_t = mktime64(year, mon, day, hour, min, sec);
    return 0;
}

// ---- the parse -------------------------------------------------------------------------------

void x509_free_certificate(x509_certificate *cert)
{
    // The parser's error path may come here with no record, or with one whose members are partly
    // unset. x509_key_preparse also clears members it has handed on. The raw pointers are not
    // freed, as they belong to the caller's data.
    if (!cert)
        return;
    public_key_free(cert->pub);
    public_key_signature_free(cert->sig);
    kfree(cert->issuer);
    kfree(cert->subject);
    kfree(cert->id);
    kfree(cert->skid);
    kfree(cert);
}

int x509_get_sig_params(x509_certificate *cert)
{
    public_key_signature *sig = cert->sig;
    sha256(static_cast<const u8 *>(cert->tbs), cert->tbs_size, cert->sha256);
    // Copied because x509_key_preparse can pass the signature on to a key payload, apart from this
    // record.
    sig->s = static_cast<u8 *>(dup_bytes(cert->raw_sig, cert->raw_sig_size));
    if (!sig->s)
        return -ENOMEM;
    sig->s_size = cert->raw_sig_size;
    if (sig->algo_takes_data) {
        // Borrowed from the certificate's data, with m_free left false, unlike the digest buffer
        // allocated further down.
        sig->m = const_cast<u8 *>(static_cast<const u8 *>(cert->tbs));
        sig->m_size = cert->tbs_size;
        return 0;
    }
    crypto_shash *tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
    if (IS_ERR(tfm)) {
        // A missing hash does not fail the parse: the certificate's key stays usable, and the flag
        // tells later steps that the signature cannot be checked.
        if (PTR_ERR(tfm) == -ENOENT) {
            cert->unsupported_sig = true;
            return 0;
        }
        return int(PTR_ERR(tfm));
    }
    sig->m_size = crypto_shash_digestsize(tfm);
    sig->m = static_cast<u8 *>(kmalloc(sig->m_size, GFP_KERNEL));
    int ret = -ENOMEM;
    if (sig->m) {
        sig->m_free = true;
        ret = crypto_shash_tfm_digest(tfm, static_cast<const u8 *>(cert->tbs), cert->tbs_size, sig->m);
    }
    crypto_free_shash(tfm);
    return ret;
}

int x509_check_for_self_signed(x509_certificate *cert)
{
    public_key_signature *sig = cert->sig;
    // Comparing the sizes first keeps memcmp within both names. Different names mean another
    // issuer, which is a normal result and returns 0.
    if (cert->raw_subject_size != cert->raw_issuer_size ||
        memcmp(cert->raw_subject, cert->raw_issuer, cert->raw_issuer_size) != 0)
        return 0;
    if (sig->auth_ids[0] || sig->auth_ids[1]) {
        bool a = asymmetric_key_id_same(cert->skid, sig->auth_ids[1]);
        bool b = asymmetric_key_id_same(cert->id, sig->auth_ids[0]);
        // Equal names with no matching id point to a different certificate of the same name, for
        // example an authority's older key.
        if (!a && !b)
            return 0;
        // With both ids given, one matching and the other not is a contradiction, so the
        // certificate is rejected and not merely treated as signed by another.
        if (a != b && sig->auth_ids[0] && sig->auth_ids[1])
            return -EKEYREJECTED;
    }
    if (cert->unsupported_sig)
        return 0;
    // The certificate's own key must verify its signature. A missing algorithm is tolerated, but
    // any other error fails the whole parse.
    int ret = public_key_verify_signature(cert->pub, sig);
    if (ret == -ENOPKG) {
        cert->unsupported_sig = true;
        return 0;
    }
    if (ret < 0)
        return ret;
    cert->self_signed = true;
    return 0;
}

x509_certificate *x509_cert_parse(const void *data, size_t datalen)
{
    auto *cert = static_cast<x509_certificate *>(kzalloc(sizeof(x509_certificate), GFP_KERNEL));
    auto *ctx = static_cast<x509_parse_context *>(kzalloc(sizeof(x509_parse_context), GFP_KERNEL));
    int ret = -ENOMEM;
    // Both pointers are tested after both allocations, so the error path can release whichever
    // succeeded.
    if (!cert || !ctx)
        goto error;
    cert->pub = static_cast<public_key *>(kzalloc(sizeof(public_key), GFP_KERNEL));
    cert->sig = static_cast<public_key_signature *>(kzalloc(sizeof(public_key_signature), GFP_KERNEL));
    if (!cert->pub || !cert->sig)
        goto error;
    ctx->cert = cert;
    ctx->data = static_cast<const u8 *>(data);
    // kzalloc leaves zero, which could equal a real identifier; OID__NR stands for none.
    ctx->key_algo = ctx->last_oid = ctx->sig_algo = OID__NR;

    ret = asn1_ber_decoder(&x509_decoder, ctx, ctx->data, datalen);
    if (ret < 0)
        goto error;
    if (ctx->raw_akid) {
        ret = asn1_ber_decoder(&x509_akid_decoder, ctx, static_cast<const u8 *>(ctx->raw_akid), ctx->raw_akid_size);
        if (ret < 0) {
            pr_warn("X.509: Couldn't decode AuthKeyIdentifier\n");
            goto error;
        }
    }

    // The decoder left a non-negative ret, so the error code is set again for the two allocations
    // below.
    ret = -ENOMEM;
    cert->pub->key = dup_bytes(ctx->key, ctx->key_size);
    if (!cert->pub->key)
        goto error;
    cert->pub->keylen = u32(ctx->key_size);
    cert->pub->params = dup_bytes(ctx->params, ctx->params_size);
    if (!cert->pub->params)
        goto error;
    cert->pub->paramlen = u32(ctx->params_size);
    cert->pub->algo = ctx->key_algo;

    ret = x509_get_sig_params(cert);
    if (ret < 0)
        goto error;
    {
        // Serial number, then issuer, the same order as in x509_akid_note_serial. It has to exist
        // before the self-signature check, which compares it with auth_ids[0].
        asymmetric_key_id *kid =
            asymmetric_key_generate_id(cert->raw_serial, cert->raw_serial_size, cert->raw_issuer, cert->raw_issuer_size);
        if (IS_ERR(kid)) {
            ret = int(PTR_ERR(kid));
            goto error;
        }
        cert->id = kid;
    }
    ret = x509_check_for_self_signed(cert);
    if (ret < 0)
        goto error;
    kfree(ctx);
    return cert;

error:
    kfree(ctx);
    x509_free_certificate(cert);
    return ERR_PTR<x509_certificate>(ret);
}

} // namespace vorel
