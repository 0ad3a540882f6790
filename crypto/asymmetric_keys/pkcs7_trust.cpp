// PKCS#7 trust: whether a signature leads, through the certificates the message carries, to
// a key of a trusted keyring, and that key's check of the signature just below it.
#include <vorel/asymmetric-type.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/key.h>

#include "pkcs7_parser.h"

namespace vorel {

namespace {

int pkcs7_validate_trust_one(pkcs7_signed_info *sinfo, key *trust_keyring)
{
    if (sinfo->unsupported_crypto)
        return -ENOPKG;

    // The signature the next trusted key must check: the signer info's, then that of the
    // certificate just below the one being looked up.
    const public_key_signature *sig = sinfo->sig;
    x509_certificate *last = nullptr, *matched;
    key *k;
    for (x509_certificate *x509 = sinfo->signer; x509; x509 = x509->signer) {
        if (x509->seen) {
            if (x509->verified) {
                matched = x509;
                goto verified;
            }
            return -ENOKEY;
        }
        x509->seen = true;
        k = find_asymmetric_key(trust_keyring, x509->id, x509->skid, nullptr, false);
        if (!IS_ERR(k)) {
            matched = x509;
            goto matched;
        }
        if (PTR_ERR(k) == -ENOMEM)
            return -ENOMEM;
        // A root of its own that is not trusted.
        if (x509->signer == x509)
            return -ENOKEY;
        last = x509;
        sig = last->sig;
    }

    // The top of the chain may name a trusted key as its signer.
    if (last && (last->sig->auth_ids[0] || last->sig->auth_ids[1])) {
        k = find_asymmetric_key(trust_keyring, last->sig->auth_ids[0], last->sig->auth_ids[1], nullptr, false);
        if (!IS_ERR(k)) {
            matched = last;
            sig = last->sig;
            goto matched;
        }
        if (PTR_ERR(k) != -ENOKEY)
            return int(PTR_ERR(k));
    }

    // Last, a trusted key that is the signer info's own signer.
    k = find_asymmetric_key(trust_keyring, sinfo->sig->auth_ids[0], nullptr, nullptr, false);
    if (IS_ERR(k))
        return int(PTR_ERR(k));
    matched = nullptr;
    sig = sinfo->sig;

matched: {
    int ret = verify_signature(k, sig);
    key_put(k);
    if (ret < 0)
        return ret == -ENOMEM ? -ENOMEM : -EKEYREJECTED;
}

verified:
    // The matched certificate and every one below it are now known good.
    if (matched) {
        matched->verified = true;
        for (x509_certificate *p = sinfo->signer; p != matched; p = p->signer)
            p->verified = true;
    }
    return 0;
}

} // namespace

int pkcs7_validate_trust(pkcs7_message *pkcs7, key *trust_keyring)
{
    for (x509_certificate *p = pkcs7->certs; p; p = p->next)
        p->seen = false;
    int cached_ret = -ENOKEY;
    for (pkcs7_signed_info *sinfo = pkcs7->signed_infos; sinfo; sinfo = sinfo->next) {
        int ret = pkcs7_validate_trust_one(sinfo, trust_keyring);
        switch (ret) {
        case -ENOKEY:
            continue;
        case -ENOPKG:
            if (cached_ret == -ENOKEY)
                cached_ret = -ENOPKG;
            continue;
        case 0:
            cached_ret = 0;
            continue;
        default:
            return ret;
        }
    }
    return cached_ret;
}

} // namespace vorel
