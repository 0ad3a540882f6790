// The two public-key algorithm kinds.  A public-key cipher (akcipher, kind 6) encrypts and
// decrypts request records over scatterlists; a signature algorithm (sig, kind 7) signs and
// verifies plain memory buffers.  Both take their keys as DER blobs through set-key slots, and
// both have instances built by templates (a padding scheme around a raw algorithm).
#pragma once

#include <vorel/crypto.h>
#include <vorel/crypto/algapi.h>
#include <vorel/kernel.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>

namespace vorel {

// An operation starts from the request: encrypt gets nothing else, and finds the handle through
// base.tfm and the algorithm through the handle's __crt_alg. Both names are needed ahead of their
// definitions because the slots below take pointers to them.
struct crypto_akcipher;
struct akcipher_request;

// ---- Public-key ciphers -----------------------------------------------------------------------

struct akcipher_alg {
    int (*encrypt)(akcipher_request *req);
    int (*decrypt)(akcipher_request *req);
    int (*set_pub_key)(crypto_akcipher *tfm, const void *key, unsigned int keylen);
    int (*set_priv_key)(crypto_akcipher *tfm, const void *key, unsigned int keylen);
    unsigned int (*max_size)(crypto_akcipher *tfm);
    int (*init)(crypto_akcipher *tfm);
    void (*exit)(crypto_akcipher *tfm);
    // Aligned as an instance's crypto_instance is, so that the instance's algorithm record and
    // its crypto_instance share the embedded crypto_alg.
    alignas(CRYPTO_MINALIGN) crypto_alg base;
};

// The public handle starts 32 bytes before its crypto_tfm: reqsize takes 4 bytes and the 32-byte
// alignment of __crt_ctx pads the rest. Code that holds a crypto_tfm pointer must step back by
// that amount to reach the handle or the start of its memory.
struct crypto_akcipher {
    unsigned int reqsize; // bytes of private request context
    crypto_tfm base;
};
static_assert(offsetof(crypto_akcipher, base) == 32);

struct akcipher_request {
    crypto_async_request base;
    scatterlist *src;
    scatterlist *dst;
    unsigned int src_len;
    unsigned int dst_len; // on completion: the bytes produced
    // Private working space of the algorithm, reqsize bytes long and allocated together with the
    // request. Its size depends on the handle, so a plain akcipher_request variable has no room
    // for it.
    alignas(CRYPTO_MINALIGN) u8 __ctx[];
};
// With 4-byte pointers the head takes 24 bytes and the four fields after it 16, which makes 40;
// the alignment of __ctx rounds this up to 64. With 8-byte pointers the first operand is true and
// the size goes unchecked.
static_assert(sizeof(void *) != 4 || sizeof(akcipher_request) == 64);

// One piece of memory seen in two ways: template code uses s.base, registration uses alg. The head
// array covers the slots that precede alg.base, so both views end in the same crypto_alg. With
// 8-byte pointers the seven slots take 56 bytes and base is aligned up to 64, so head is 64 bytes
// long.
struct akcipher_instance {
    void (*free)(akcipher_instance *inst);
    union {
        struct {
            char head[offsetof(akcipher_alg, base)];
            crypto_instance base;
        } s;
        akcipher_alg alg;
    };
};

// If the two offsets differed, fields written through the instance view would land elsewhere in
// the algorithm record.
static_assert(offsetof(akcipher_instance, s.base) == offsetof(akcipher_instance, alg.base));

struct crypto_akcipher_spawn {
    crypto_spawn base;
};

// The kind's tfmsize and algsize have to agree with the offsets of base in crypto_akcipher and
// akcipher_alg, since generic code uses them to get from the outer record to the embedded one.
extern const crypto_type crypto_akcipher_type;

inline crypto_tfm *crypto_akcipher_tfm(crypto_akcipher *tfm) { return &tfm->base; }
inline crypto_akcipher *__crypto_akcipher_tfm(crypto_tfm *tfm) { return container_of(tfm, crypto_akcipher, base); }
// Plain pointer arithmetic without a check of the kind: the crypto_alg must be the one embedded in
// an akcipher_alg, or the result points at unrelated memory.
inline akcipher_alg *__crypto_akcipher_alg(crypto_alg *alg) { return container_of(alg, akcipher_alg, base); }
inline akcipher_alg *crypto_akcipher_alg(crypto_akcipher *tfm) { return __crypto_akcipher_alg(tfm->base.__crt_alg); }
inline void *akcipher_tfm_ctx(crypto_akcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
inline unsigned int crypto_akcipher_reqsize(crypto_akcipher *tfm) { return tfm->reqsize; }
// Replaces the earlier value. It has to be set before requests are allocated, because
// akcipher_request_alloc reads it once to size __ctx; raising it later does not enlarge existing
// requests.
inline void akcipher_set_reqsize(crypto_akcipher *tfm, unsigned int reqsize) { tfm->reqsize = reqsize; }
inline crypto_akcipher *crypto_akcipher_reqtfm(akcipher_request *req) { return __crypto_akcipher_tfm(req->base.tfm); }
inline void *akcipher_request_ctx(akcipher_request *req) { return req->__ctx; }

inline crypto_instance *akcipher_crypto_instance(akcipher_instance *inst) { return &inst->s.base; }
inline void *akcipher_instance_ctx(akcipher_instance *inst) { return crypto_instance_ctx(&inst->s.base); }
// Valid only for a handle whose algorithm was built from a template; a directly registered
// algorithm has no instance around it.
inline akcipher_instance *akcipher_alg_instance(crypto_akcipher *tfm)
{
    return container_of(crypto_tfm_alg_instance(&tfm->base), akcipher_instance, s.base);
}
inline akcipher_alg *crypto_spawn_akcipher_alg(crypto_akcipher_spawn *spawn)
{
    return __crypto_akcipher_alg(spawn->base.alg);
}
inline crypto_akcipher *crypto_spawn_akcipher(crypto_akcipher_spawn *spawn)
{
    // The cast from void pointer moves nothing, so the spawn call has to yield the start of the
    // handle and not its embedded crypto_tfm.
    return static_cast<crypto_akcipher *>(crypto_spawn_tfm2(&spawn->base));
}
inline void crypto_drop_akcipher(crypto_akcipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }

crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask);
// Passes two addresses because they differ here: the memory begins at tfm, 32 bytes before the
// crypto_tfm that holds the reference count.
inline void crypto_free_akcipher(crypto_akcipher *tfm) { crypto_destroy_tfm(tfm, crypto_akcipher_tfm(tfm)); }
int crypto_grab_akcipher(crypto_akcipher_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);

int crypto_register_akcipher(akcipher_alg *alg);
void crypto_unregister_akcipher(akcipher_alg *alg);
int akcipher_register_instance(crypto_template *tmpl, akcipher_instance *inst);

// Requests.
inline void akcipher_request_set_tfm(akcipher_request *req, crypto_akcipher *tfm) { req->base.tfm = crypto_akcipher_tfm(tfm); }
// Only the handle is filled in; the memory is not cleared, so the callback and the buffers must be
// set before the request is used. With 4-byte pointers and a reqsize of 100, it asks for 64 + 100
// = 164 bytes. Returns null when memory runs out.
inline akcipher_request *akcipher_request_alloc(crypto_akcipher *tfm, gfp_t gfp)
{
    auto *req = static_cast<akcipher_request *>(kmalloc(sizeof(akcipher_request) + crypto_akcipher_reqsize(tfm), gfp));
    if (req)
        akcipher_request_set_tfm(req, tfm);
    return req;
}
// Wipes the memory before releasing it, as the private context may hold values derived from the
// key. The scatterlists stay with the caller.
inline void akcipher_request_free(akcipher_request *req) { kfree_sensitive(req); }
// The flags are stored, not added to earlier ones, so pass the full set each time. To wait for the
// result, give crypto_req_done as cmpl and a crypto_wait as data.
inline void akcipher_request_set_callback(akcipher_request *req, u32 flags, crypto_completion_t cmpl, void *data)
{
    req->base.complete = cmpl;
    req->base.data = data;
    req->base.flags = flags;
}
inline void akcipher_request_set_crypt(akcipher_request *req, scatterlist *src, scatterlist *dst,
                                       unsigned int src_len, unsigned int dst_len)
{
    req->src = src;
    req->dst = dst;
    req->src_len = src_len;
    // Holds the room in dst on entry and is overwritten with the result length, so set it again
    // before reusing the request.
    req->dst_len = dst_len;
}
// The callback must have been set. It may free the request, so code that completes a request
// should not touch it afterwards.
inline void akcipher_request_complete(akcipher_request *req, int err) { req->base.complete(req->base.data, err); }

// The slot is called without a null test, here and in the wrappers below, so a registered
// algorithm needs a function in each one used.
inline unsigned int crypto_akcipher_maxsize(crypto_akcipher *tfm) { return crypto_akcipher_alg(tfm)->max_size(tfm); }
inline int crypto_akcipher_encrypt(akcipher_request *req) { return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->encrypt(req); }
inline int crypto_akcipher_decrypt(akcipher_request *req) { return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->decrypt(req); }
inline int crypto_akcipher_set_pub_key(crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
    return crypto_akcipher_alg(tfm)->set_pub_key(tfm, key, keylen);
}
inline int crypto_akcipher_set_priv_key(crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
    return crypto_akcipher_alg(tfm)->set_priv_key(tfm, key, keylen);
}

// Synchronous calls on plain buffers: encrypt gives 0 or an error, decrypt the bytes produced
// or an error.  dlen bytes are copied back to dst whatever the algorithm produced.
int crypto_akcipher_sync_encrypt(crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen);
// All dlen bytes of dst must be writable even if the plaintext is shorter: with dlen 256 and a
// result of 32, 256 bytes are copied and only the return value tells the length.
int crypto_akcipher_sync_decrypt(crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen);

// ---- Signature algorithms ---------------------------------------------------------------------

struct crypto_sig {
    crypto_tfm base;
};

struct sig_alg {
    int (*sign)(crypto_sig *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen);
    // Here src is the signature and digest the value it is checked against, whereas in sign src is
    // the digest and dst receives the signature.
    int (*verify)(crypto_sig *tfm, const void *src, unsigned int slen, const void *digest, unsigned int dlen);
    int (*set_pub_key)(crypto_sig *tfm, const void *key, unsigned int keylen);
    int (*set_priv_key)(crypto_sig *tfm, const void *key, unsigned int keylen);
    unsigned int (*key_size)(crypto_sig *tfm);
    unsigned int (*digest_size)(crypto_sig *tfm);
    unsigned int (*max_size)(crypto_sig *tfm);
    int (*init)(crypto_sig *tfm);
    void (*exit)(crypto_sig *tfm);
    alignas(CRYPTO_MINALIGN) crypto_alg base;
};

// Same double view as akcipher_instance. With 8-byte pointers the nine slots take 72 bytes, so
// base and the length of head are 96.
struct sig_instance {
    void (*free)(sig_instance *inst);
    union {
        struct {
            char head[offsetof(sig_alg, base)];
            crypto_instance base;
        } s;
        sig_alg alg;
    };
};

static_assert(offsetof(sig_instance, s.base) == offsetof(sig_instance, alg.base));

struct crypto_sig_spawn {
    crypto_spawn base;
};

extern const crypto_type crypto_sig_type;

inline crypto_tfm *crypto_sig_tfm(crypto_sig *tfm) { return &tfm->base; }
inline crypto_sig *__crypto_sig_tfm(crypto_tfm *tfm) { return container_of(tfm, crypto_sig, base); }
inline sig_alg *__crypto_sig_alg(crypto_alg *alg) { return container_of(alg, sig_alg, base); }
inline sig_alg *crypto_sig_alg(crypto_sig *tfm) { return __crypto_sig_alg(tfm->base.__crt_alg); }
inline void *crypto_sig_ctx(crypto_sig *tfm) { return crypto_tfm_ctx(&tfm->base); }
inline crypto_instance *sig_crypto_instance(sig_instance *inst) { return &inst->s.base; }
inline void *sig_instance_ctx(sig_instance *inst) { return crypto_instance_ctx(&inst->s.base); }
inline sig_instance *sig_alg_instance(crypto_sig *tfm)
{
    return container_of(crypto_tfm_alg_instance(&tfm->base), sig_instance, s.base);
}

crypto_sig *crypto_alloc_sig(const char *alg_name, u32 type, u32 mask);
// Both arguments are the same address, as crypto_sig has nothing before its crypto_tfm.
inline void crypto_free_sig(crypto_sig *tfm) { crypto_destroy_tfm(tfm, crypto_sig_tfm(tfm)); }
int crypto_grab_sig(crypto_sig_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);

int crypto_register_sig(sig_alg *alg);
void crypto_unregister_sig(sig_alg *alg);
int sig_register_instance(crypto_template *tmpl, sig_instance *inst);

// No request or callback is involved: the return value is the final result, and the buffers are
// needed only for the duration of the call.
inline int crypto_sig_sign(crypto_sig *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen)
{
    return crypto_sig_alg(tfm)->sign(tfm, src, slen, dst, dlen);
}
inline int crypto_sig_verify(crypto_sig *tfm, const void *src, unsigned int slen, const void *digest, unsigned int dlen)
{
    return crypto_sig_alg(tfm)->verify(tfm, src, slen, digest, dlen);
}
inline int crypto_sig_set_pubkey(crypto_sig *tfm, const void *key, unsigned int keylen)
{
    return crypto_sig_alg(tfm)->set_pub_key(tfm, key, keylen);
}
inline int crypto_sig_set_privkey(crypto_sig *tfm, const void *key, unsigned int keylen)
{
    return crypto_sig_alg(tfm)->set_priv_key(tfm, key, keylen);
}
inline unsigned int crypto_sig_keysize(crypto_sig *tfm) { return crypto_sig_alg(tfm)->key_size(tfm); }
inline unsigned int crypto_sig_digestsize(crypto_sig *tfm) { return crypto_sig_alg(tfm)->digest_size(tfm); }
inline unsigned int crypto_sig_maxsize(crypto_sig *tfm) { return crypto_sig_alg(tfm)->max_size(tfm); }

} // namespace vorel
