// The crypto layer on the console in wiisim: the test image's "crypto_digest" routine hashes the
// members of an initial RAM disk made by the host's cpio, and its lines equal python3's hashlib
// and hmac over the same bytes; the product's start-up registers the crypto manager at the
// device initcall level.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "tests/system/run.h"

using namespace systest;

// The host writes one data file and one key file, and both the guest and python3 hash those same
// bytes, so any difference lies in the digest code.
TEST(crypto_image, digests_of_the_ramdisk_members_equal_python)
{
    std::string dir = "/tmp/vorel-crypto-" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(149);
    // The data is no multiple of the 64-byte SHA block (5000 = 78 * 64 + 8), and the key is longer
    // than a block, so HMAC has to hash it first.
    std::string data(5000, '\0'), key(100, '\0');
    for (char &c : data)
        c = char(rng());
    for (char &c : key)
        c = char(rng());
    std::ofstream(dir + "/data", std::ios::binary) << data;
    std::ofstream(dir + "/key", std::ios::binary) << key;
    std::string archive = dir + "/initrd.cpio";
    ASSERT_EQ(system(("cd " + dir + " && printf 'data\\nkey\\n' | cpio -o -H newc >initrd.cpio 2>/dev/null").c_str()), 0);

    std::string want = shell_output(
        "python3 -c 'import hashlib,hmac,sys\n"
        "d=open(sys.argv[1],\"rb\").read();k=open(sys.argv[2],\"rb\").read()\n"
        "for n,v in ((\"sha1\",hashlib.sha1(d)),(\"sha224\",hashlib.sha224(d)),(\"sha256\",hashlib.sha256(d)),"
        "(\"blake2s256\",hashlib.blake2s(d)),(\"hmac-sha1\",hmac.new(k,d,\"sha1\")),"
        "(\"hmac-sha224\",hmac.new(k,d,\"sha224\")),(\"hmac-sha256\",hmac.new(k,d,\"sha256\")),"
        "(\"ahash-sha256\",hashlib.sha256(d))):\n"
        " print(\"crypto_digest: %s %s\" % (n, v.hexdigest()))' " +
        dir + "/data " + dir + "/key");
    ASSERT_NE(want, "") << "python3 is needed";

    result r = run_image(VOREL_TEST_ELF, {"--initrd", archive, "--cmdline", "image_test=crypto_digest"});
    // The archive lives in this directory, so it goes only after the run, yet before the
    // assertions below, which would leave the test early.
    system(("rm -rf " + dir).c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"crypto_digest"});
    EXPECT_TRUE(has(r.out, "crypto_digest: 5000 bytes of data, 100 of key\r\n")) << r.out;
    std::vector<std::string> lines;
    size_t at = 0;
    // Python ends each line with "\n" and the console with "\r\n", so each line is cut before its
    // newline and given the console's ending.
    for (size_t nl; (nl = want.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(want.substr(at, nl - at) + "\r\n");
    // Eight digests are asked for; a shorter list would let the ordered comparison check less.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(lines_in_order(r.out, lines));
}

TEST(crypto_image, the_product_registers_the_crypto_manager_at_device_level)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1"});
    // The "+" starts the symbol's offset, so a longer name with this prefix doesn't match.
    size_t at = r.out.find("initcall cryptomgr_init+");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
    EXPECT_TRUE(has(r.out.substr(0, at), "calling  cryptomgr_init+")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
