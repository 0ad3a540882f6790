// Base64 in its three alphabets, padded and unpadded, the decoder's refusals, and the host's
// base64 tool as an oracle for the standard alphabet.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <vorel/base64.h>

using namespace vorel;

namespace {

// Builds the string from the returned count, so a wrong length shows up as a mismatch. The longest
// input here is 300 bytes, or 400 symbols, which fits the buffer.
std::string enc(const std::string &in, bool pad, base64_variant v)
{
    char out[512];
    int n = base64_encode(reinterpret_cast<const u8 *>(in.data()), int(in.size()), out, pad, v);
    return std::string(out, size_t(n));
}

// A negative result is passed on and leaves *out as it was, so callers must check the count before
// they trust the text.
int dec(const std::string &in, bool pad, base64_variant v, std::string *out = nullptr)
{
    u8 buf[512];
    int n = base64_decode(in.data(), int(in.size()), buf, pad, v);
    if (out && n >= 0)
        *out = std::string(reinterpret_cast<char *>(buf), size_t(n));
    return n;
}

struct b64_case {
    std::string raw;
    base64_variant variant;
    const char *padded;
    const char *unpadded;
};

// The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two symbols on which the
// alphabets differ. One and two byte inputs cover both lengths of padding.
const b64_case b64_cases[] = {
    {"", BASE64_STD, "", ""},
    {"f", BASE64_STD, "Zg==", "Zg"},
    {"fo", BASE64_STD, "Zm8=", "Zm8"},
    {"foo", BASE64_STD, "Zm9v", "Zm9v"},
    {"foobar", BASE64_STD, "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", BASE64_STD, "+/+/", "+/+/"},
    {"\xfb\xff\xbf", BASE64_URLSAFE, "-_-_", "-_-_"},
    {"\xfb\xff\xbf", BASE64_IMAP, "+,+,", "+,+,"},
    {"\xfb\xff", BASE64_URLSAFE, "-_8=", "-_8"},
    {"\xff", BASE64_IMAP, ",w==", ",w"},
};

TEST(base64, encodes_and_decodes_each_alphabet)
{
    for (auto &c : b64_cases) {
        EXPECT_EQ(enc(c.raw, true, c.variant), c.padded);
        EXPECT_EQ(enc(c.raw, false, c.variant), c.unpadded);
        std::string back;
        EXPECT_EQ(dec(c.padded, true, c.variant, &back), int(c.raw.size())) << c.padded;
        EXPECT_EQ(back, c.raw);
        EXPECT_EQ(dec(c.unpadded, false, c.variant, &back), int(c.raw.size())) << c.unpadded;
        EXPECT_EQ(back, c.raw);
    }
}

TEST(base64, decoder_refuses_bad_symbols_bits_and_padding)
{
    std::string out;
    // Q is 010000, so two of them hold 01000001, which is "A", and four spare zero bits. R is
    // 010001 and would leave a spare bit set, hence the refusal of "QR==" below.
    EXPECT_EQ(dec("QQ==", true, BASE64_STD, &out), 1);
    EXPECT_EQ(out, "A");
    EXPECT_EQ(dec("QQ", false, BASE64_STD), 1);
    // Most entries are one step away from valid text. A lone "Q" carries six bits, too few for a
    // byte.
    const struct {
        const char *in;
        bool pad;
        base64_variant v;
    } bad[] = {
        {"QR==", true, BASE64_STD},   // non-zero left-over bits
        {"QR", false, BASE64_STD},
        {"QUJ=", true, BASE64_STD},   // "QUI=" would be "AB"
        {"QQ", true, BASE64_STD},     // padding asked, none given
        {"QQ==", false, BASE64_STD},  // padding given, none asked
        {"Q", false, BASE64_STD},
        {"QQ==QUJD", true, BASE64_STD}, // padding only at the very end
        {"Q===", true, BASE64_STD},
        {"=QQ=", true, BASE64_STD},
        {"Zm9v!", false, BASE64_STD},
        {"-_-_", true, BASE64_STD},   // URL-safe symbols in the standard alphabet
        {"+/+/", true, BASE64_URLSAFE},
        {"+/+/", true, BASE64_IMAP},
        {"Zm9v\n", false, BASE64_STD},
    };
    for (auto &b : bad)
        EXPECT_EQ(dec(b.in, b.pad, b.v), -1) << b.in;
    // Differs from the refused "QUJ=" only in its last symbol, whose two spare bits are zero here.
    EXPECT_EQ(dec("QUI=", true, BASE64_STD, &out), 2);
    EXPECT_EQ(out, "AB");
}

TEST(base64, matches_the_host_base64_tool)
{
    std::string data;
    // A fixed start makes the data the same on each run. The byte comes from bits 16 to 23 because
    // the lowest bits of such a generator repeat after short cycles.
    u32 x = 12345;
    for (int i = 0; i < 300; i++) {
        x = x * 1103515245 + 12345;
        data += char(x >> 16);
    }
    // A private file: several test runs may share the machine's /tmp.
    char path[] = "/tmp/vorel-b64-XXXXXX";
    // mkstemp creates the file and writes its name into path, which therefore has to be a writable
    // array.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Lengths leave remainders of 0, 1 and 2 after division by three, so each form of padding
    // occurs, and 0 covers empty input.
    for (size_t len : {0, 1, 2, 3, 100, 299, 300}) {
        std::string chunk = data.substr(0, len);
        FILE *f = fopen(path, "wb");
        fwrite(chunk.data(), 1, chunk.size(), f);
        fclose(f);
        // -w0 turns off line wrapping; the decoder refuses newlines, and the encoder's text has
        // none to match.
        std::string cmd = std::string("base64 -w0 ") + path;
        FILE *p = popen(cmd.c_str(), "r");
        char want[1024] = "";
        size_t n = fread(want, 1, sizeof(want) - 1, p);
        pclose(p);
        want[n] = '\0';
        EXPECT_EQ(enc(chunk, true, BASE64_STD), want) << len;
        std::string back;
        EXPECT_EQ(dec(want, true, BASE64_STD, &back), int(len));
        EXPECT_EQ(back, chunk);
    }
    remove(path);
}

} // namespace
