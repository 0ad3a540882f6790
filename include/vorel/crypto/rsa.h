// The RSA key parser: the fields of an RSAPublicKey or RSAPrivateKey DER blob, as pointers into
// the caller's buffer.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct rsa_key {
    const u8 *n;
    const u8 *e;
    const u8 *d;
    const u8 *p;
    const u8 *q;
    const u8 *dp;
    const u8 *dq;
    const u8 *qinv;
    size_t n_sz;
    size_t e_sz;
    size_t d_sz;
    size_t p_sz;
    size_t q_sz;
    size_t dp_sz;
    size_t dq_sz;
    size_t qinv_sz;
};

// 0, -EBADMSG for malformed DER or -EINVAL for a field the key's rules refuse.
int rsa_parse_pub_key(rsa_key *rsa_key, const void *key, unsigned int key_len);
int rsa_parse_priv_key(rsa_key *rsa_key, const void *key, unsigned int key_len);

// Registers "rsa", then the "pkcs1pad" and "pkcs1" templates (a device initcall).
int rsa_init();
int pkcs1pad_template_register();
void pkcs1pad_template_unregister();
int rsassa_pkcs1_template_register();
void rsassa_pkcs1_template_unregister();

} // namespace vorel
