// The crypto layer on the console.  "crypto_digest" reads the members "data" and "key" of the
// initial RAM disk (a newc cpio archive) and prints "crypto_digest: NAME HEX" for the library's
// hashes and MACs and for an ahash over its own block-only "sha256" shash, fed from a
// three-entry scatterlist of the data in separate pages; the system test compares the lines
// with python3.  The crypto manager's notifier is registered first, by its device initcall.
// "crypto_bench" measures the two block functions over a long message, in guest instructions
// per 64-byte block (not a test: make bench prints the figures).
#include "image_test.h"
#include "wq_online.h"

#include "../shared/block_sha256.h"

#include <asm/time.h>
#include <vorel/bitops.h>
#include <vorel/blake2s.h>
#include <vorel/crypto/hash.h>
#include <vorel/crypto/sha1.h>
#include <vorel/crypto/sha2.h>
#include <vorel/earlycpio.h>
#include <vorel/gfp.h>
#include <vorel/hexdump.h>
#include <vorel/mm.h>
#include <vorel/of_fdt.h>
#include <vorel/slab.h>

#include "../../crypto/internal.h"
#include "sim/machine/machine_table.h"

namespace vorel {

namespace {

void print_digest(const char *name, const u8 *d, size_t n)
{
    char hex[2 * 64 + 1];
    *bin2hex(hex, d, n) = 0;
    printk(KERN_INFO "crypto_digest: %s %s\n", name, hex);
}

cpio_data initrd_member(const char *name)
{
    long next = 0;
    return find_cpio_data(name, reinterpret_cast<void *>(initrd_start), initrd_end - initrd_start, &next);
}

// The ahash's digest of data: the three thirds in three pages, through the request's
// scatterlist, waiting for the request as an asynchronous caller would.
int ahash_digest(const u8 *data, size_t len, u8 *out)
{
    crypto_ahash *tfm = crypto_alloc_ahash("sha256", 0, 0);
    if (IS_ERR(tfm))
        return int(PTR_ERR(tfm));
    int err = -ENOMEM;
    page *pages[3] = {};
    unsigned orders[3] = {};
    scatterlist sg[3];
    ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    sg_init_table(sg, 3);
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        size_t n = (i == 2 ? len : (i + 1) * len / 3) - at;
        orders[i] = unsigned(order_base_2((n + 100 + PAGE_SIZE - 1) / PAGE_SIZE));
        pages[i] = alloc_pages(GFP_KERNEL, orders[i]);
        if (!pages[i])
            goto out;
        memcpy(static_cast<u8 *>(page_address(pages[i])) + 100, data + at, n);
        sg_set_page(&sg[i], pages[i], unsigned(n), 100);
        at += n;
    }
    if (req) {
        crypto_wait wait;
        crypto_init_wait(&wait);
        ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
        ahash_request_set_crypt(req, sg, out, unsigned(len));
        err = crypto_wait_req(crypto_ahash_init(req), &wait);
        if (!err)
            err = crypto_wait_req(crypto_ahash_finup(req), &wait);
    }
out:
    for (int i = 0; i < 3; i++)
        if (pages[i])
            __free_pages(pages[i], orders[i]);
    ahash_request_free(req);
    crypto_free_ahash(tfm);
    return err;
}

constinit shash_alg image_sha256 = {};

int crypto_digest_body()
{
    IMAGE_CHECK(image_in_initcalls(6, cryptomgr_init));
    IMAGE_CHECK(cryptomgr_init() == 0);
    cpio_data data = initrd_member("data"), key = initrd_member("key");
    IMAGE_CHECK(data.data && key.data);
    const u8 *d = static_cast<const u8 *>(data.data), *k = static_cast<const u8 *>(key.data);
    printk(KERN_INFO "crypto_digest: %zu bytes of data, %zu of key\n", data.size, key.size);
    u8 out[32];
    sha1(d, data.size, out);
    print_digest("sha1", out, SHA1_DIGEST_SIZE);
    sha224(d, data.size, out);
    print_digest("sha224", out, SHA224_DIGEST_SIZE);
    sha256(d, data.size, out);
    print_digest("sha256", out, SHA256_DIGEST_SIZE);
    blake2s(out, d, nullptr, BLAKE2S_HASH_SIZE, data.size, 0);
    print_digest("blake2s256", out, BLAKE2S_HASH_SIZE);
    hmac_sha1_usingrawkey(k, key.size, d, data.size, out);
    print_digest("hmac-sha1", out, SHA1_DIGEST_SIZE);
    hmac_sha224_usingrawkey(k, key.size, d, data.size, out);
    print_digest("hmac-sha224", out, SHA224_DIGEST_SIZE);
    hmac_sha256_usingrawkey(k, key.size, d, data.size, out);
    print_digest("hmac-sha256", out, SHA256_DIGEST_SIZE);

    image_sha256 = block_sha256::make("sha256", "sha256-image", 100, 0);
    IMAGE_CHECK(crypto_register_shash(&image_sha256) == 0);
    int err = ahash_digest(d, data.size, out);
    crypto_unregister_shash(&image_sha256);
    IMAGE_CHECK(err == 0);
    print_digest("ahash-sha256", out, SHA256_DIGEST_SIZE);
    return 0;
}

void bench_report(const char *what, u64 ticks, unsigned long blocks)
{
    u64 instructions = ticks * sim::cpu_table.instructions_per_tick;
    printk(KERN_INFO "bench: %s 64-byte block: %lu guest instructions\n", what,
           static_cast<unsigned long>(instructions / blocks));
}

} // namespace

IMAGE_TEST(crypto_digest) { return image_run_as_process1(crypto_digest_body, "crypto", false); }

IMAGE_TEST(crypto_bench)
{
    constexpr unsigned long BLOCKS = 1024;
    u8 *msg = static_cast<u8 *>(kmalloc(BLOCKS * 64, GFP_KERNEL));
    IMAGE_CHECK(msg);
    for (unsigned long i = 0; i < BLOCKS * 64; i++)
        msg[i] = u8(i * 7);
    sha1_context s1;
    sha256_context s2;
    sha1_init(&s1);
    u64 t0 = get_tb();
    sha1_update(&s1, msg, BLOCKS * 64);
    u64 t1 = get_tb();
    sha256_init(&s2);
    u64 t2 = get_tb();
    __sha256_update(&s2, msg, BLOCKS * 64);
    u64 t3 = get_tb();
    kfree(msg);
    bench_report("sha1", t1 - t0, BLOCKS);
    bench_report("sha256", t3 - t2, BLOCKS);
    return 0;
}

} // namespace vorel
