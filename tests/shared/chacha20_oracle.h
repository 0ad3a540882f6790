// Oracles over host tools for the tests of the random generator and its users: a shell
// command's output, and openssl's ChaCha20 keystream (run as a black box).
#pragma once

#include <cstdio>
#include <string>

namespace oracle {

// The command's standard output without trailing newlines and blanks.
inline std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// openssl's ChaCha20 keystream of the key (hex), counter 0 and nonce 0: len bytes, hex.
inline std::string ossl_chacha20(const std::string &key_hex, size_t len)
{
    return run("head -c " + std::to_string(len) + " /dev/zero | timeout 60 openssl enc -chacha20 -K " + key_hex +
               " -iv 00000000000000000000000000000000 | od -An -v -tx1 | tr -d ' \\n'");
}

} // namespace oracle
