// The RSA tests' surroundings: the crypto environment with "rsa", "pkcs1pad" and "pkcs1"
// registered by their initcall and the crypto manager after them, the openssl-made keys and
// data of tests/crypto/data, and openssl run as a black box on temporary files.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <tests/crypto/crypto_env.h>
#include <tests/crypto/oracle.h>

#include <vorel/crypto/akcipher.h>
#include <vorel/crypto/rsa.h>

namespace rsa_test {

using namespace vorel;
using namespace crypto_test;
using bytes_t = std::vector<u8>;

// A file that can't be opened records a failed expectation but doesn't stop the caller, which goes
// on with an empty vector.
inline bytes_t data_file(const std::string &name)
{
    std::ifstream f(std::string(VOREL_CRYPTO_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return bytes_t(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline std::string data_path(const std::string &name) { return std::string(VOREL_CRYPTO_DATA) + "/" + name; }

// Collects only standard output, so a command that needs its error text captured must redirect it
// with 2>&1. The exit status is dropped, and a failed popen gives an empty string; callers have to
// judge success by the output.
inline std::string shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

// A temporary file holding b (removed with the object).
struct temp_file {
    std::string path;
    // mkstemp replaces the X's in name, so path is set only afterwards. With the default argument
    // the file stays empty, ready for a command to write to it by path.
    explicit temp_file(const bytes_t &b = {})
    {
        char name[] = "/tmp/vorel_rsa_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (!b.empty())
            EXPECT_EQ(write(fd, b.data(), b.size()), ::ssize_t(b.size()));
        close(fd);
    }
    ~temp_file() { unlink(path.c_str()); }
    // Opens the file anew at each call, so it sees what another process wrote after construction.
    bytes_t read() const
    {
        std::ifstream f(path, std::ios::binary);
        return bytes_t(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
};

// The numbers `openssl rsa -text` printed for a key, as big-endian bytes without leading zeros.
struct openssl_numbers {
    bytes_t n, e, d, p, q, dp, dq, qinv;
};

// A number that is all zeros becomes an empty vector; 00 01 00 01 becomes 01 00 01.
inline bytes_t strip(bytes_t v)
{
    size_t i = 0;
    while (i < v.size() && v[i] == 0)
        i++;
    return bytes_t(v.begin() + long(i), v.end());
}

// Walks the text line by line: a label line picks the number that cur points to, and the indented
// hex lines after it are appended there.
inline openssl_numbers openssl_text(const std::string &name)
{
    std::ifstream f(data_path(name));
    openssl_numbers out;
    bytes_t *cur = nullptr;
    std::string line;
    while (std::getline(f, line)) {
        // The exponent stands in decimal on its label's own line, after 16 characters. 65537 is
        // pushed as 00 01 00 01 and stripped to 01 00 01. Clearing cur keeps later lines out of
        // the previous number.
        if (line.rfind("publicExponent: ", 0) == 0) {
            unsigned long v = std::stoul(line.substr(16));
            for (int s = 24; s >= 0; s -= 8)
                out.e.push_back(u8(v >> s));
            out.e = strip(out.e);
            cur = nullptr;
            continue;
        }
        struct {
            const char *label;
            bytes_t *to;
        } labels[] = {{"modulus:", &out.n},    {"privateExponent:", &out.d}, {"prime1:", &out.p},
                      {"prime2:", &out.q},     {"exponent1:", &out.dp},      {"exponent2:", &out.dq},
                      {"coefficient:", &out.qinv}};
        bool label = false;
        for (auto &l : labels)
            if (line == l.label) {
                cur = l.to;
                label = true;
            }
        if (label || !cur || line.empty() || line[0] != ' ')
            continue;
        // Takes two hex digits at a time and steps over the colons: "00:c3:" appends 00 and c3.
        // The extra i++ skips the second digit of a pair.
        for (size_t i = 0; i < line.size(); i++)
            if (isxdigit(static_cast<unsigned char>(line[i])) && i + 1 < line.size() &&
                isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                cur->push_back(u8(std::stoi(line.substr(i, 2), nullptr, 16)));
                i++;
            }
    }
    for (bytes_t *v : {&out.n, &out.d, &out.p, &out.q, &out.dp, &out.dq, &out.qinv})
        *v = strip(*v);
    return out;
}

// The registered flag is static because the algorithms stay registered for the whole process while
// SetUp runs before each test; a second rsa_init would meet names already taken.
struct rsa_env : crypto_env {
    static inline bool registered = false;
    void SetUp() override
    {
        crypto_env::SetUp();
        if (!registered) {
            run([] {
                EXPECT_EQ(rsa_init(), 0);
                EXPECT_EQ(cryptomgr_init(), 0);
            });
            registered = true;
        }
    }
};

// Raw RSA on plain buffers: 0 or an error.
inline int raw_encrypt(crypto_akcipher *tfm, const bytes_t &in, bytes_t &out)
{
    return crypto_akcipher_sync_encrypt(tfm, in.data(), unsigned(in.size()), out.data(), unsigned(out.size()));
}
// Success is a positive length here, not 0: the tests expect 256 with a 2048-bit key and 512 with
// a 4096-bit one.
inline int raw_decrypt(crypto_akcipher *tfm, const bytes_t &in, bytes_t &out)
{
    return crypto_akcipher_sync_decrypt(tfm, in.data(), unsigned(in.size()), out.data(), unsigned(out.size()));
}

} // namespace rsa_test
