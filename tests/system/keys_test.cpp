// The key retention service in the product image under wiisim: start-up registers the four
// built-in types, and user/tests/keys_proc.cpp as /init reads the listings (only the root
// user's static record and the built-in trusted keyring) and the limits under
// /proc/sys/kernel/keys.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(keys, the_listings_and_limits_read_from_user_space_hold_their_start_up_values)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/keys_proc.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Key type keyring registered\r\n", "Key type .dead registered\r\n",
                                       "Key type user registered\r\n", "Key type logon registered\r\n",
                                       "Run /init as init process"}))
        << r.out;
    EXPECT_TRUE(has(r.out, "keys_proc: key-users [    0:     4 3/3 0/1000000 0/25000000\r\n]")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"keys_proc: keys 88 bytes\r\n", "keys_proc: maxkeys = 200\r\n",
                                       "keys_proc: maxbytes = 20000\r\n", "keys_proc: root_maxkeys = 1000000\r\n",
                                       "keys_proc: root_maxbytes = 25000000\r\n", "keys_proc: gc_delay = 300\r\n",
                                       "keys_proc: write 0 to maxkeys -> -22\r\n", " passed, 0 failed\r\n",
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}

// The test image's "keys" routine lists what a non-root credential made through the kernel's
// own calls; each line is checked against the listing's format.
TEST(keys_image, the_listing_lines_of_keyrings_and_user_keys)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=keys"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"keys"});
    // serial, flags, usage, timeout, perm, uid, gid, type (9 wide), description.
    auto line = [&](const std::string &flags, const std::string &timeout, const std::string &perm,
                    const std::string &type, const std::string &desc) {
        std::regex re("keys: ([0-9a-f]{8}) " + flags + " +[0-9]+ +" + timeout + " " + perm + "  1000  1000 " + type +
                      " " + desc + "\r\n");
        std::smatch m;
        if (!std::regex_search(r.out, m, re))
            return false;
        return std::stoul(m[1].str(), nullptr, 16) >= 3;
    };
    EXPECT_TRUE(line("I--Q---", "perm", "3f3f0000", "user     ", "desc: 5")) << r.out;
    EXPECT_TRUE(line("I--Q---", "  1m", "3f3f0000", "user     ", "ninety: 3")) << r.out;
    EXPECT_TRUE(line("I--Q---", "  3d", "3f3f0000", "user     ", "threedays: 3")) << r.out;
    EXPECT_TRUE(line("I--Q-N-", "  1w", "3f3f0000", "user     ", "rejected")) << r.out;
    EXPECT_TRUE(line("I--Q---", "perm", "3f010000", "keyring  ", "ring: 4")) << r.out;
    EXPECT_TRUE(line("I--Q---", "perm", "3f010000", "keyring  ", "empty: empty")) << r.out;
    // The uid's record: 6 keys, all instantiated, and the bytes charged: each description and
    // its NUL, the payloads (5 + 3 + 3) and 4 bytes for each of ring's four links.
    int bytes = (4 + 1) + (6 + 1) + (9 + 1) + (8 + 1) + (4 + 1) + (5 + 1) + 5 + 3 + 3 + 4 * 4;
    EXPECT_TRUE(has(r.out, " 1000:     6 6/6 6/200 " + std::to_string(bytes) + "/20000\r\n")) << r.out;
}

// user/tests/keyctl.cpp as /init with user/tests/request_key_helper.cpp as /sbin/request-key:
// the key-control calls, one line per check, and the helper's own account of its start.
TEST(keys, the_key_control_calls_from_user_space_with_the_request_key_helper)
{
    result r = boot({"--max-instructions", "1500000000", "--initrd", std::string(VOREL_WII_USER_DIR) + "/keyctl.cpio",
                     "--cmdline", "panic=-1"});
    EXPECT_TRUE(has(r.out, "keyctl: describe -> \"user;0;0;3f010000;desc\"\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "keyctl: capabilities byte 0 -> 233\r\n")) << r.out;
    // The helper's argument vector (checked against the requester's keyrings by the program)
    // and its environment.
    std::regex argv_re("request-key: argv /sbin/request-key create ([0-9]+) 0 0 ([0-9]+) 0 ([0-9]+)\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, argv_re)) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"request-key: env HOME=/\r\n", "request-key: env PATH=/sbin:/bin:/usr/sbin:/usr/bin\r\n",
                                       "request-key: assume authority " + m[1].str() + " -> ok\r\n",
                                       "request-key: callout \"callout-text\"\r\n", "request-key: instantiate -> 0\r\n",
                                       "keyctl: request_key user wanted -> " + m[1].str() + "\r\n"}))
        << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"keyctl: request_key with a helper that does not instantiate -> -126\r\n",
                                       "keyctl: helper runs for two requesters -> 1\r\n",
                                       "keyctl: without possession only the owner views -> 0\r\n",
                                       "keyctl: uid 1000's 201st key is refused with -EDQUOT -> 1\r\n",
                                       "keyctl: chown to a uid at its limit -> -122\r\n", "keyctl: ", " passed, 0 failed\r\n",
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}

namespace {

// What a command prints on its standard output.
std::string command_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

const std::string x509_data = std::string(VOREL_SOURCE_ROOT) + "/user/tests/x509_data/";

// The subject key identifier openssl prints for a DER certificate, in lower-case hex.
std::string openssl_skid(const std::string &cert)
{
    std::string t = command_output("openssl x509 -inform DER -in " + x509_data + cert +
                                   " -noout -ext subjectKeyIdentifier 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(t, m, std::regex("\n\\s*([0-9A-F:]+)")))
        return "";
    std::string s;
    for (char c : m[1].str())
        if (c != ':')
            s += char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// user/tests/x509.cpp as /init adds openssl's certificates as "asymmetric" keys; their
// descriptions carry the key identifiers openssl prints, openssl decrypts what the key
// encrypted, and the start-up made the built-in trusted keyring.
TEST(keys, x509_certificates_become_asymmetric_keys)
{
    result r = boot({"--max-instructions", "3000000000", "--initrd", std::string(VOREL_WII_USER_DIR) + "/x509.cpio",
                     "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Initialise system trusted keyrings\r\n", "Key type asymmetric registered\r\n",
                                       "Asymmetric key parser 'x509' registered\r\n",
                                       "Loading compiled-in X.509 certificates\r\n", "Run /init as init process"}))
        << r.out;
    const std::string skid = openssl_skid("rsa2048.der");
    ASSERT_EQ(skid.size(), 40u);
    EXPECT_TRUE(has(r.out, "x509: describe rsa2048 -> \"asymmetric;0;0;39010000;Vorel: Module signing: " + skid + "\"\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, ": X509.rsa " + skid.substr(32) + " []\"\r\n")) << r.out;
    // Without a key identifier, the serial openssl prints.
    std::string serial = command_output("openssl x509 -inform DER -in " + x509_data + "rsa1024.der -noout -serial");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(serial, m, std::regex("serial=([0-9A-F]+)")));
    std::string s = m[1].str();
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(has(r.out, "asymmetric;0;0;39010000;Vorel Labs boot key: " + s + "\"\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "x509: rsa2048 key_size 2048 max_sig_size 256 max_data_size 256 supported_ops 0x9\r\n")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"x509: pkey_verify openssl's signature -> 0\r\n",
                                       "x509: pkey_verify a digest changed in its last byte -> -129\r\n",
                                       "x509: pkey_verify a signature changed in byte 0 -> -22\r\n",
                                       "x509: pkey_encrypt \"enc=pkcs1\" -> 256\r\n"}))
        << r.out;
    // openssl decrypts the ciphertext with the private key.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("x509: ciphertext ([0-9a-f]{512})\r\n"))) << r.out;
    std::string hex = m[1].str(), bin;
    for (size_t i = 0; i < hex.size(); i += 2)
        bin += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    char path[] = "/tmp/x509ctXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bin.data(), bin.size()), ssize_t(bin.size()));
    close(fd);
    EXPECT_EQ(command_output("openssl pkeyutl -decrypt -inkey " + x509_data + "rsa2048.pem -in " + path),
              "Vorel plaintext for openssl");
    unlink(path);
    EXPECT_TRUE(lines_in_order(
        r.out, {"x509: search \"id:\" with the identifier's last four bytes -> ", "x509: search \"ex:\" with the same text -> -126\r\n",
                "x509: pkey_query p256 \"enc=x962 hash=sha256\" -> -65\r\n",
                "x509: add a certificate whose outer signature algorithm differs -> -22\r\n",
                "x509: add truncated DER -> -74\r\n", "x509: restrict \"key_or_keyring:0\" -> -126\r\n",
                "x509: restrict to the CA key -> 0\r\n", "x509: add the CA's leaf to the restricted keyring -> -65\r\n",
                " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_TRUE(has(r.out, ": X509.ecdsa-nist-p256 ")) << r.out;
    EXPECT_TRUE(has(r.out, " 1f0b0000     0     0 keyring   .builtin_trusted_keys: empty\"\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}

// The test image's "pkcs7" routine over openssl's signed messages (user/tests/x509_data/make.sh:
// openssl cms -sign -binary -outform DER, detached, with and without -noattr) in a RAM disk
// made by the host's cpio: each case's result is the one its check gives.
TEST(keys_image, pkcs7_signatures_verify_against_trusted_keys)
{
    std::string dir = "/tmp/vorel-pkcs7-" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    const char *files[][2] = {{"ca.der", "ca.der"},         {"leaf.der", "leaf.der"},
                              {"leaf2.der", "leaf2.der"},   {"p7_data", "data"},
                              {"p7_noattr.p7s", "noattr.p7s"}, {"p7_attr.p7s", "attr.p7s"},
                              {"p7_expired.p7s", "expired.p7s"}, {"p7_leaf.p7s", "leaf.p7s"}};
    std::string names;
    for (auto &f : files) {
        ASSERT_EQ(system(("cp " + x509_data + f[0] + " " + dir + "/" + f[1]).c_str()), 0) << f[0];
        names += std::string(f[1]) + "\\n";
    }
    ASSERT_EQ(system(("cd " + dir + " && printf '" + names + "' | cpio -o -H newc >initrd.cpio 2>/dev/null").c_str()), 0);
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "1500000000", "--initrd", dir + "/initrd.cpio",
                                          "--cmdline", "image_test=pkcs7"});
    system(("rm -rf " + dir).c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"pkcs7"});
    auto line = [](const std::string &what, int ret) { return "pkcs7: " + what + " -> " + std::to_string(ret) + "\r\n"; };
    EXPECT_TRUE(lines_in_order(
        r.out, {line("module signature with authenticated attributes", -EKEYREJECTED),
                line("trust in a keyring holding the CA", 0), line("the CA absent", -ENOKEY),
                line("firmware signature with authenticated attributes", 0),
                line("a leaf the message carries, the CA trusted", 0), line("data changed", -EKEYREJECTED),
                line("data changed, authenticated attributes", -EKEYREJECTED),
                line("a signing time after the signer's validity", -EKEYREJECTED), line("trusted keys value 2", -ENOKEY),
                line("the CA is self-signed", 1), line("restrict to key_or_keyring:<CA serial>", 0),
                line("link the CA's leaf", 0), line("link another CA's leaf", -ENOKEY)}))
        << r.out;
    // The first case fails before any cryptography: on the usage alone.
    EXPECT_TRUE(lines_in_order(r.out, {"PKCS7: Invalid module sig (has authattrs)\r\n",
                                       "pkcs7: module signature with authenticated attributes"}))
        << r.out;
    EXPECT_TRUE(has(r.out, "PKCS7: Message signed outside of X.509 validity window\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// The product exports the PKCS#7 checks to modules: their entries lie in the image's export
// table (llvm-nm of vorel.elf).  The product builds no hash, so a module's call would end in
// -ENOPKG; the test image's "pkcs7" routine shows the checks with a hash registered.
TEST(keys, the_product_exports_the_pkcs7_checks_to_modules)
{
    std::string nm = command_output("llvm-nm-14 " + std::string(VOREL_ELF));
    auto address = [&](const std::string &symbol) -> unsigned long {
        std::smatch m;
        if (!std::regex_search(nm, m, std::regex("\n([0-9a-f]{8}) [a-zA-Z] " + symbol + "\n")))
            return 0;
        return std::stoul(m[1].str(), nullptr, 16);
    };
    unsigned long start = address("__start___ksymtab"), stop = address("__stop___ksymtab");
    ASSERT_NE(start, 0ul) << nm.size();
    ASSERT_LT(start, stop);
    for (const char *name : {"verify_pkcs7_signature", "verify_pkcs7_message_sig"}) {
        std::string s = std::to_string(std::strlen("__ksymtab_") + std::strlen(name));
        unsigned long at = address("_ZN5vorelL" + s + "__ksymtab_" + name + "E");
        EXPECT_GE(at, start) << name;
        EXPECT_LT(at, stop) << name;
    }
}
