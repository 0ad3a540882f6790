// RSA on the console.  "rsa_verify" reads the members "pub.der" (RSAPublicKey), "priv.der"
// (RSAPrivateKey), "msg", "sig" and "block" of the initial RAM disk and prints, in hex of the
// key's size, the pkcs1(rsa,sha256) signature of msg's SHA-256 digest with priv.der, the
// verification of sig over that digest and over the digest with its last byte flipped (with
// pub.der), and the raw "rsa" encryption of block with pub.der; the system test compares the
// lines with openssl.  "rsa_bench" measures one pkcs1(rsa,sha256) verification of a 2048-bit
// signature in guest instructions (not a test: make bench prints the figure).  Both first run
// the initcalls they need: "rsa" and its templates, then the crypto manager's notifier.
#include "image_test.h"
#include "wq_online.h"

#include <asm/time.h>
#include <vorel/crypto/akcipher.h>
#include <vorel/crypto/rsa.h>
#include <vorel/crypto/sha2.h>
#include <vorel/earlycpio.h>
#include <vorel/hexdump.h>
#include <vorel/of_fdt.h>
#include <vorel/slab.h>

#include "../../crypto/internal.h"
#include "sim/machine/machine_table.h"

namespace vorel {

static bool rsa_registered = false;

int image_rsa_register()
{
    if (rsa_registered)
        return 0;
    if (!image_in_initcalls(6, rsa_init) || !image_in_initcalls(6, cryptomgr_init))
        return -ENOENT;
    int err = rsa_init();
    if (!err)
        err = cryptomgr_init();
    rsa_registered = !err;
    return err;
}

namespace {

cpio_data rsa_member(const char *name)
{
    long next = 0;
    return find_cpio_data(name, reinterpret_cast<void *>(initrd_start), initrd_end - initrd_start, &next);
}

void print_hex(const char *what, const u8 *p, size_t n)
{
    char *hex = static_cast<char *>(kmalloc(2 * n + 1, GFP_KERNEL));
    if (!hex)
        return;
    *bin2hex(hex, p, n) = 0;
    printk(KERN_INFO "rsa_verify: %s %s\n", what, hex);
    kfree(hex);
}

crypto_sig *rsa_sig(const cpio_data &key, bool priv)
{
    crypto_sig *tfm = crypto_alloc_sig("pkcs1(rsa,sha256)", 0, 0);
    if (IS_ERR(tfm))
        return nullptr;
    int err = priv ? crypto_sig_set_privkey(tfm, key.data, unsigned(key.size))
                   : crypto_sig_set_pubkey(tfm, key.data, unsigned(key.size));
    if (err) {
        crypto_free_sig(tfm);
        return nullptr;
    }
    return tfm;
}

int rsa_verify_body()
{
    IMAGE_CHECK(image_rsa_register() == 0);
    cpio_data pub = rsa_member("pub.der"), priv = rsa_member("priv.der"), msg = rsa_member("msg");
    cpio_data sig = rsa_member("sig"), block = rsa_member("block");
    IMAGE_CHECK(pub.data && priv.data && msg.data && sig.data && block.data);
    u8 digest[SHA256_DIGEST_SIZE];
    sha256(static_cast<const u8 *>(msg.data), msg.size, digest);

    crypto_sig *signer = rsa_sig(priv, true);
    IMAGE_CHECK(signer);
    unsigned k = crypto_sig_maxsize(signer);
    u8 *out = static_cast<u8 *>(kmalloc(k, GFP_KERNEL));
    IMAGE_CHECK(out);
    int n = crypto_sig_sign(signer, digest, sizeof(digest), out, k);
    crypto_free_sig(signer);
    IMAGE_CHECK(n == int(k));
    print_hex("sign", out, k);

    crypto_sig *verifier = rsa_sig(pub, false);
    IMAGE_CHECK(verifier);
    int err = crypto_sig_verify(verifier, sig.data, unsigned(sig.size), digest, sizeof(digest));
    printk(KERN_INFO "rsa_verify: verify %d\n", err);
    digest[sizeof(digest) - 1] ^= 1;
    err = crypto_sig_verify(verifier, sig.data, unsigned(sig.size), digest, sizeof(digest));
    printk(KERN_INFO "rsa_verify: verify-flipped %d\n", err);
    crypto_free_sig(verifier);

    crypto_akcipher *rsa = crypto_alloc_akcipher("rsa", 0, 0);
    IMAGE_CHECK(!IS_ERR(rsa));
    err = crypto_akcipher_set_pub_key(rsa, pub.data, unsigned(pub.size));
    if (!err)
        err = crypto_akcipher_sync_encrypt(rsa, block.data, unsigned(block.size), out, k);
    crypto_free_akcipher(rsa);
    IMAGE_CHECK(err == 0);
    print_hex("encrypt", out, k);
    kfree(out);
    return 0;
}

int rsa_bench_body()
{
    IMAGE_CHECK(image_rsa_register() == 0);
    cpio_data pub = rsa_member("pub.der"), msg = rsa_member("msg"), sig = rsa_member("sig");
    IMAGE_CHECK(pub.data && msg.data && sig.data);
    u8 digest[SHA256_DIGEST_SIZE];
    sha256(static_cast<const u8 *>(msg.data), msg.size, digest);
    crypto_sig *verifier = rsa_sig(pub, false);
    IMAGE_CHECK(verifier);
    IMAGE_CHECK(crypto_sig_keysize(verifier) == 2048);
    // One verification first, so that the measured one finds its memory warm.
    IMAGE_CHECK(crypto_sig_verify(verifier, sig.data, unsigned(sig.size), digest, sizeof(digest)) == 0);
    u64 t0 = get_tb();
    int err = crypto_sig_verify(verifier, sig.data, unsigned(sig.size), digest, sizeof(digest));
    u64 t1 = get_tb();
    crypto_free_sig(verifier);
    IMAGE_CHECK(err == 0);
    u64 instructions = (t1 - t0) * sim::cpu_table.instructions_per_tick;
    printk(KERN_INFO "bench: rsa-2048 verify: %lu guest instructions\n", static_cast<unsigned long>(instructions));
    return 0;
}

} // namespace

IMAGE_TEST(rsa_verify) { return image_run_as_process1(rsa_verify_body, "rsa", false); }

IMAGE_TEST(rsa_bench) { return image_run_as_process1(rsa_bench_body, "rsa", false); }

} // namespace vorel
