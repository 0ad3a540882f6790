// RSA on the console in wiisim: the test image's "rsa_verify" routine signs, verifies and
// encrypts with openssl-made keys from an initial RAM disk made by the host's cpio, and its
// lines equal what openssl computes from the same files; the product's start-up registers
// "rsa" and its templates at the device initcall level, before the crypto manager.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "tests/system/run.h"

using namespace systest;

namespace {

// The file's bytes in lower-case hex (python3 as the formatter).
std::string hex_of(const std::string &path)
{
    std::string h = shell_output("python3 -c 'import sys; print(open(sys.argv[1],\"rb\").read().hex())' " + path);
    if (!h.empty() && h.back() == '\n')
        h.pop_back();
    return h;
}

} // namespace

TEST(rsa_image, signatures_verification_and_encryption_equal_openssl)
{
    std::string data = VOREL_CRYPTO_DATA;
    std::string dir = "/tmp/vorel-rsa-" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    // A fresh message; the signature over it and the raw encryption by openssl.
    ASSERT_EQ(system(("head -c 1234 /dev/urandom >" + dir + "/msg").c_str()), 0);
    ASSERT_EQ(system(("cp " + data + "/rsa2048.pub.der " + dir + "/pub.der && cp " + data + "/rsa2048.der " + dir +
                      "/priv.der && cp " + data + "/block " + dir + "/block")
                         .c_str()),
              0);
    std::string key = data + "/rsa2048.pem";
    ASSERT_EQ(system(("openssl dgst -sha256 -sign " + key + " -out " + dir + "/sig " + dir + "/msg").c_str()), 0);
    ASSERT_EQ(system(("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:none -inkey " + key + " -in " + dir +
                      "/block -out " + dir + "/block.enc")
                         .c_str()),
              0);
    std::string sig = hex_of(dir + "/sig"), enc = hex_of(dir + "/block.enc");
    ASSERT_EQ(sig.size(), 512u) << "openssl signs";
    ASSERT_EQ(enc.size(), 512u) << "openssl encrypts";
    std::string archive = dir + "/initrd.cpio";
    ASSERT_EQ(system(("cd " + dir + " && printf 'pub.der\\npriv.der\\nmsg\\nsig\\nblock\\n' | cpio -o -H newc "
                      ">initrd.cpio 2>/dev/null")
                         .c_str()),
              0);

    // A 2048-bit CRT signature takes about a hundred million guest instructions.
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "400000000", "--initrd", archive, "--cmdline",
                                          "image_test=rsa_verify"});
    system(("rm -rf " + dir).c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"rsa_verify"});
    EXPECT_TRUE(lines_in_order(r.out, {
                                          "rsa_verify: sign " + sig + "\r\n",
                                          "rsa_verify: verify 0\r\n",
                                          "rsa_verify: verify-flipped " + std::to_string(-EKEYREJECTED) + "\r\n",
                                          "rsa_verify: encrypt " + enc + "\r\n",
                                      }))
        << r.out;
}

TEST(rsa_image, the_product_registers_rsa_and_its_templates_before_the_crypto_manager)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1"});
    size_t rsa = r.out.find("initcall rsa_init+"), mgr = r.out.find("initcall cryptomgr_init+");
    ASSERT_NE(rsa, std::string::npos) << r.out;
    ASSERT_NE(mgr, std::string::npos) << r.out;
    EXPECT_LT(rsa, mgr);
    std::string line = r.out.substr(rsa, r.out.find('\n', rsa) - rsa);
    EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
