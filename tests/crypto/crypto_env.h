// The crypto tests' surroundings: the booted kernel with the workqueues online (template
// instances are freed by a work item), bodies run as process 1 so that they may sleep (the
// crypto manager starts threads through kthreadd), module requests recorded instead of run,
// warnings counted, and a small single-block cipher to register.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <asm/test_points.h>
#include <tests/kthread/kthread_env.h>
#include <tests/shared/wq_env.h>
#include <vorel/crypto.h>
#include <vorel/crypto/algapi.h>
#include <vorel/string.h>

#include "crypto/internal.h"

namespace crypto_test {

using namespace vorel;

// The module requests made, in order; every request fails as it does on the console.
inline std::vector<std::string> requests;
inline int record_request(const char *name, bool wait)
{
    EXPECT_TRUE(wait);
    requests.push_back(name);
    return -ENOENT;
}

// A single-block cipher of 16-byte blocks: the block XOR the key (16 to 32 bytes, folded).
struct toy_ctx {
    u8 key[16];
    int inits;
};
inline int toy_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = static_cast<toy_ctx *>(crypto_tfm_ctx_aligned(tfm));
    std::memset(ctx->key, 0, 16);
    for (unsigned i = 0; i < keylen; i++)
        ctx->key[i % 16] ^= key[i];
    return 0;
}
inline void toy_crypt(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    auto *ctx = static_cast<toy_ctx *>(crypto_tfm_ctx_aligned(tfm));
    // The interface hands over aligned blocks only.
    EXPECT_EQ(reinterpret_cast<unsigned long>(dst) & crypto_tfm_alg_alignmask(tfm), 0u);
    EXPECT_EQ(reinterpret_cast<unsigned long>(src) & crypto_tfm_alg_alignmask(tfm), 0u);
    for (int i = 0; i < 16; i++)
        dst[i] = src[i] ^ ctx->key[i];
}

inline crypto_alg toy_cipher(const char *name, const char *driver, int priority, u32 flags = 0)
{
    crypto_alg alg = {};
    std::strncpy(alg.cra_name, name, sizeof alg.cra_name - 1);
    std::strncpy(alg.cra_driver_name, driver, sizeof alg.cra_driver_name - 1);
    alg.cra_flags = CRYPTO_ALG_TYPE_CIPHER | flags;
    alg.cra_blocksize = 16;
    alg.cra_ctxsize = sizeof(toy_ctx);
    alg.cra_priority = priority;
    alg.cra_cipher = {16, 32, toy_setkey, toy_crypt, toy_crypt};
    return alg;
}

struct crypto_env : testing::Test {
    warn_capture *warns = nullptr;
    void SetUp() override
    {
        test_kernel::boot();
        requests.clear();
        hosted_request_module = record_request;
        warns = new warn_capture;
    }
    void TearDown() override
    {
        hosted_request_module = nullptr;
        delete warns;
    }
    // Runs body in a kernel thread that may sleep, with the workqueues online; the test's task
    // lets virtual time pass while every task sleeps.
    static void run(std::function<void()> body) { wq_test::run(std::move(body)); }
};

// Whether an algorithm of that driver name is in the list.
inline bool listed(const char *driver)
{
    down_read(&crypto_alg_sem);
    bool found = false;
    for (crypto_alg *q : list_entries(&crypto_alg_list, &crypto_alg::cra_list))
        found |= !std::strcmp(q->cra_driver_name, driver);
    up_read(&crypto_alg_sem);
    return found;
}

} // namespace crypto_test
