// PKCS#7 verification: the digest each signer info signs, the usage checks, each signature
// against its signer's certificate and the chain of certificates inside the message.
#include <vorel/asn1_decoder.h>
#include <vorel/asymmetric-type.h>
#include <vorel/bitops.h>
#include <vorel/crypto/hash.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "pkcs7_parser.h"

namespace vorel {

// Indexed by hash algorithm number, so the order of the names must follow the enum that ends in
// HASH_ALGO__LAST. pkcs7_get_digest reports the position of a match as that number; "sha256", for
// instance, is index 4.
constinit const char *const hash_algo_name[HASH_ALGO__LAST] = {
    "md4",    "md5",    "sha1",   "rmd160", "sha256", "sha384", "sha512",      "sha224",
    "rmd128", "rmd256", "rmd320", "wp256",  "wp384",  "wp512",  "tgr128",      "tgr160",
    "tgr192", "sm3",    "streebog256", "streebog512", "sha3-256", "sha3-384", "sha3-512",
};

namespace {

// Forgets a digest computed by an earlier call, so that a failed check is made again.
void pkcs7_drop_digest(public_key_signature *sig)
{
    // With m_free unset, m may point straight at the message content, which this signature does
    // not own and must not free.
    if (sig->m_free)
        kfree_sensitive(sig->m);
    // A pointer left here would make pkcs7_digest return success on the next call without
    // repeating its checks.
    sig->m = nullptr;
    sig->m_size = 0;
    sig->m_free = false;
}

// The message to check for one signer info: the digest of the content or, with authenticated
// attributes (whose messageDigest must be that digest), of the attributes as a SET.
int pkcs7_digest(pkcs7_message *pkcs7, pkcs7_signed_info *sinfo)
{
    public_key_signature *sig = sinfo->sig;
    // An algorithm that takes the data itself borrows the content, so m_free stays false. The test
    // stands before the one on sig->m so that m follows the message's current data pointer on
    // every call.
    if (!sinfo->authattrs && sig->algo_takes_data) {
        sig->m = static_cast<u8 *>(const_cast<void *>(pkcs7->data));
        sig->m_size = u32(pkcs7->data_len);
        sig->m_free = false;
        return 0;
    }
    // A digest from an earlier successful call is reused, for example when pkcs7_get_digest ran
    // before pkcs7_verify. Its attribute checks need no repeat, because a failure would have
    // cleared m.
    if (sig->m)
        return 0;
    if (!sig->hash_algo)
        return -ENOPKG;
    // An unknown hash becomes -ENOPKG, which lets pkcs7_verify pass over this signer info instead
    // of failing the whole message.
    crypto_shash *tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
    if (IS_ERR(tfm))
        return PTR_ERR(tfm) == -ENOENT ? -ENOPKG : int(PTR_ERR(tfm));

    int ret = -ENOMEM;
    unsigned digest_size = crypto_shash_digestsize(tfm);
    shash_desc *desc =
        static_cast<shash_desc *>(kzalloc(sizeof(shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL));
    // The buffer first takes the content digest and later the attributes, so it is sized for the
    // larger: a 32-byte digest with 100 bytes of attributes needs 100 bytes.
    u8 *m = static_cast<u8 *>(kmalloc(max(size_t(sinfo->authattrs_len), size_t(digest_size)), GFP_KERNEL));
    if (!desc || !m)
        goto out;
    desc->tfm = tfm;
    // Ownership passes to sig here. Clearing the local pointer keeps the kfree at the end from
    // releasing a buffer that sig still uses.
    sig->m = m;
    sig->m_size = digest_size;
    sig->m_free = true;
    m = nullptr;

    ret = crypto_shash_digest(desc, static_cast<const u8 *>(pkcs7->data), unsigned(pkcs7->data_len), sig->m);
    if (ret < 0)
        goto out;

    if (sinfo->authattrs) {
        // The signature will cover the attributes alone, so this attribute is what ties the
        // content to it. Without it the content would go unchecked.
        if (!sinfo->msgdigest) {
            pr_warn("PKCS7: Sig %u: No messageDigest\n", sinfo->index);
            ret = -EKEYREJECTED;
            goto out;
        }
        // Equal lengths must be established before memcmp, which reads msgdigest_len bytes from
        // both buffers.
        if (sinfo->msgdigest_len != sig->m_size) {
            pr_warn("PKCS7: Sig %u: Invalid digest size (%u)\n", sinfo->index, sinfo->msgdigest_len);
            ret = -EBADMSG;
            goto out;
        }
        if (memcmp(sig->m, sinfo->msgdigest, sinfo->msgdigest_len) != 0) {
            pr_warn("PKCS7: Sig %u: Message digest doesn't match\n", sinfo->index);
            ret = -EKEYREJECTED;
            goto out;
        }
        // The attributes are signed as the SET they are, not with their implicit tag.
        memcpy(sig->m, sinfo->authattrs, sinfo->authattrs_len);
        // The tag is replaced in the copy, leaving the message's own bytes unchanged.
        sig->m[0] = ASN1_SET;
        // Here the attributes themselves are what gets verified, so m_size changes from the digest
        // size to their length.
        if (sig->algo_takes_data) {
            sig->m_size = sinfo->authattrs_len;
            ret = 0;
            goto out;
        }
        // Input and output share one buffer: the new digest overwrites the start of the
        // attributes, and m_size already holds the digest size.
        ret = crypto_shash_digest(desc, sig->m, sinfo->authattrs_len, sig->m);
    }
out:
    if (ret < 0)
        pkcs7_drop_digest(sig);
    kfree(m);
    kfree_sensitive(desc);
    crypto_free_shash(tfm);
    return ret;
}

// The signer's certificate in the message: the first whose id is the signer info's.
void pkcs7_find_key(pkcs7_message *pkcs7, pkcs7_signed_info *sinfo)
{
    for (x509_certificate *x509 = pkcs7->certs; x509; x509 = x509->next) {
        if (asymmetric_key_id_same(x509->id, sinfo->sig->auth_ids[0])) {
            sinfo->signer = x509;
            return;
        }
    }
}

// Walks up from the signer through the certificates the message carries, checking each one's
// signature with its issuer's key.
int pkcs7_verify_sig_chain(pkcs7_message *pkcs7, pkcs7_signed_info *sinfo)
{
    // The marks are shared by all walks over these certificates, so those of an earlier signer
    // info must go or they would look like a loop.
    for (x509_certificate *p = pkcs7->certs; p; p = p->next)
        p->seen = false;
    x509_certificate *x509 = sinfo->signer;
    for (;;) {
        x509->seen = true;
        if (x509->self_signed) {
            x509->signer = x509;
            return 0;
        }
        // A certificate whose hash is unsupported cannot be checked: the chain ends here.
        if (x509->unsupported_sig)
            return 0;
        public_key_signature *sig = x509->sig;
        x509_certificate *p = nullptr;
        // The first id takes precedence and the second then serves as a cross-check; the second
        // drives the search only when the first is absent.
        if (sig->auth_ids[0]) {
            for (p = pkcs7->certs; p; p = p->next)
                if (asymmetric_key_id_same(p->id, sig->auth_ids[0]))
                    break;
            if (p && sig->auth_ids[1] && !asymmetric_key_id_same(p->skid, sig->auth_ids[1])) {
                pr_warn("PKCS7: Sig %u: X.509 chain contains auth-skid nonmatch (%u->%u)\n", sinfo->index,
                        x509->index, p->index);
                return -EKEYREJECTED;
            }
        } else if (sig->auth_ids[1]) {
            for (p = pkcs7->certs; p; p = p->next)
                if (p->skid && asymmetric_key_id_same(p->skid, sig->auth_ids[1]))
                    break;
        }
        if (!p)
            return 0; // the issuer is not in the message
        // Going on could circle for ever. The walk stops before setting x509->signer, so the link
        // that would close the loop is not made.
        if (p->seen) {
            pr_warn("PKCS7: Sig %u: X.509 chain contains loop\n", sinfo->index);
            return 0;
        }
        int ret = public_key_verify_signature(p->pub, sig);
        // An -ENOPKG from this check also travels up to pkcs7_verify, which then marks the whole
        // signer info as unsupported.
        if (ret < 0)
            return ret;
        // The link is made only once the signature has checked out. pkcs7_validate_trust_one
        // follows these links and marks the certificates below a trusted one as verified, so a
        // link must stand for a checked signature.
        x509->signer = p;
        if (x509 == p)
            return 0;
        x509 = p;
    }
}

// The digest comes first because the signature check reads sig->m, and the signer's own signature
// is checked before the chain above it is walked.
int pkcs7_verify_one(pkcs7_message *pkcs7, pkcs7_signed_info *sinfo)
{
    int ret = pkcs7_digest(pkcs7, sinfo);
    if (ret < 0)
        return ret;
    pkcs7_find_key(pkcs7, sinfo);
    // A signer that the message does not carry is left for the trust check to find.
    if (!sinfo->signer)
        return 0;
    // signing_time counts only when its attribute was seen. Both ends of the window are allowed:
    // with validity 100 to 200, a time of 200 passes and 201 is rejected.
    if (test_bit(sinfo_has_signing_time, &sinfo->aa_set) &&
        (sinfo->signing_time < sinfo->signer->valid_from || sinfo->signing_time > sinfo->signer->valid_to)) {
        pr_warn("PKCS7: Message signed outside of X.509 validity window\n");
        return -EKEYREJECTED;
    }
    ret = public_key_verify_signature(sinfo->signer->pub, sinfo->sig);
    if (ret < 0)
        return ret;
    return pkcs7_verify_sig_chain(pkcs7, sinfo);
}

} // namespace

// Success means that the message is consistent in itself, not that its signer is trusted.
// pkcs7_validate_trust decides that from the signer links and unsupported_crypto flags set here,
// so this call has to come first.
int pkcs7_verify(pkcs7_message *pkcs7, key_being_used_for usage)
{
    switch (usage) {
    case VERIFYING_MODULE_SIGNATURE:
        if (pkcs7->data_type != OID_data) {
            pr_warn("PKCS7: Invalid module sig (not pkcs7-data)\n");
            return -EKEYREJECTED;
        }
        if (pkcs7->have_authattrs) {
            pr_warn("PKCS7: Invalid module sig (has authattrs)\n");
            return -EKEYREJECTED;
        }
        break;
    case VERIFYING_FIRMWARE_SIGNATURE:
        if (pkcs7->data_type != OID_data) {
            pr_warn("PKCS7: Invalid firmware sig (not pkcs7-data)\n");
            return -EKEYREJECTED;
        }
        if (!pkcs7->have_authattrs) {
            pr_warn("PKCS7: Invalid firmware sig (missing authattrs)\n");
            return -EKEYREJECTED;
        }
        break;
    case VERIFYING_KEXEC_PE_SIGNATURE:
        if (pkcs7->data_type != OID_msIndirectData) {
            pr_warn("PKCS7: Invalid kexec sig (not Authenticode)\n");
            return -EKEYREJECTED;
        }
        break;
    case VERIFYING_UNSPECIFIED_SIGNATURE:
    case VERIFYING_OTHER_SIGNATURE:
        if (pkcs7->data_type != OID_data) {
            pr_warn("PKCS7: Invalid unspecified sig (not pkcs7-data)\n");
            return -EKEYREJECTED;
        }
        break;
    default:
        return -EINVAL;
    }

    // This stands if there are no signer infos or all are unsupported. One unsupported and one
    // good signer info give 0, while any other error ends the loop at once.
    int result = -ENOPKG;
    for (pkcs7_signed_info *sinfo = pkcs7->signed_infos; sinfo; sinfo = sinfo->next) {
        int ret = pkcs7_verify_one(pkcs7, sinfo);
        if (ret == -ENOPKG) {
            sinfo->unsupported_crypto = true;
            continue;
        }
        if (ret < 0)
            return ret;
        result = 0;
    }
    return result;
}

int pkcs7_get_digest(pkcs7_message *pkcs7, const u8 **buf, u32 *len, int *hash_algo)
{
    pkcs7_signed_info *sinfo = pkcs7->signed_infos;
    // A single digest is returned, so the message must have exactly one signer info.
    if (!sinfo || sinfo->next)
        return -EBADMSG;
    int ret = pkcs7_digest(pkcs7, sinfo);
    if (ret)
        return ret;
    // An unset m_free means that m is the borrowed content and not a computed digest.
    if (!sinfo->sig->m_free) {
        printk_once(KERN_NOTICE "PKCS7: %s: No digest available\n", __func__);
        return -EINVAL;
    }
    *buf = sinfo->sig->m;
    *len = sinfo->sig->m_size;
    // For a name missing from the table *hash_algo is left as it was, and the call still succeeds;
    // callers should set it beforehand.
    int i = match_string(hash_algo_name, HASH_ALGO__LAST, sinfo->sig->hash_algo);
    if (i >= 0)
        *hash_algo = i;
    return 0;
}

} // namespace vorel
