// The host's python3 as an independent hash implementation (hashlib and hmac run as black
// boxes), and small helpers of the crypto tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <vorel/hexdump.h>
#include <vorel/types.h>

namespace crypto_test {

// Lower-case hexadecimal, through the kernel's own formatter.
inline std::string hex(const vorel::u8 *p, size_t n)
{
    std::string s(2 * n, '\0');
    vorel::bin2hex(s.data(), p, n);
    return s;
}
inline std::string hex(const std::vector<vorel::u8> &v) { return hex(v.data(), v.size()); }

inline std::vector<vorel::u8> unhex(const std::string &s)
{
    std::vector<vorel::u8> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(vorel::u8(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::vector<vorel::u8> bytes(const char *s) { return std::vector<vorel::u8>(s, s + std::strlen(s)); }

// Deterministic test data (xorshift): the seed and length name a message.
inline std::vector<vorel::u8> message(size_t len, uint32_t seed)
{
    std::vector<vorel::u8> v(len);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = vorel::u8(x >> 24);
    }
    return v;
}

// For each message, the hex digest python3 computes with expr, where d is the message and k
// the key (for example "hashlib.sha256(d).hexdigest()" or "hmac.new(k,d,'sha1').hexdigest()").
inline std::vector<std::string> python_digests(const std::string &expr, const std::vector<std::vector<vorel::u8>> &msgs,
                                               const std::vector<vorel::u8> &key = {})
{
    char path[] = "/tmp/vorel_crypto_XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    for (auto &m : msgs)
        fprintf(f, "%s\n", hex(m).c_str());
    fclose(f);
    std::string cmd = "python3 -c 'import sys,hashlib,hmac\nk=bytes.fromhex(\"" + hex(key) +
                      "\")\nfor l in open(sys.argv[1]):\n d=bytes.fromhex(l.strip())\n print(" + expr + ")' " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    char line[512];
    while (p && fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        out.push_back(s);
    }
    if (p)
        pclose(p);
    unlink(path);
    return out;
}

} // namespace crypto_test
