// The X.509, authority-key-identifier and PKCS#7 grammars (and the RSA ones) on openssl's
// certificates, keys and messages, with recording action tables: the actions run in the
// grammar's order on the elements `openssl asn1parse` finds; the serial, the public key, the
// signature and the embedded certificate are openssl's own; and every input cut, changed or
// given bad lengths fails cleanly, each in an exactly sized heap buffer.
#include <fstream>
#include <iterator>

#include <tests/crypto/asn1_env.h>
#include <vorel/errno.h>

using namespace asn1_test;
using bytes_t = std::vector<u8>;

namespace {

bytes_t data_file(const std::string &name)
{
    std::ifstream f(std::string(VOREL_CRYPTO_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return bytes_t(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One element as `openssl asn1parse` lists it.
struct element {
    size_t offset, hl, len;
    std::string kind; // "OBJECT", "SEQUENCE", "cont [ 0 ]", ...
    std::string text; // after the colon: the printed value
};

std::vector<element> asn1parse(const std::string &path)
{
    std::string cmd = "openssl asn1parse -inform DER -in " + path + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<element> out;
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        element e;
        unsigned long off, hl, len;
        char rest[4000] = "";
        if (sscanf(line, " %lu:d=%*d hl=%lu l=%lu %*s %3999[^\n]", &off, &hl, &len, rest) < 3)
            continue;
        e.offset = off;
        e.hl = hl;
        e.len = len;
        std::string r(rest);
        size_t colon = r.find(':');
        e.kind = r.substr(0, colon);
        while (!e.kind.empty() && e.kind.back() == ' ')
            e.kind.pop_back();
        e.text = colon == std::string::npos ? "" : r.substr(colon + 1);
        out.push_back(e);
    }
    if (p)
        pclose(p);
    return out;
}

std::string path(const std::string &name) { return std::string(VOREL_CRYPTO_DATA) + "/" + name; }

std::vector<int> actions_of(const recorder &r)
{
    std::vector<int> v;
    for (auto &c : r.calls)
        v.push_back(c.action);
    return v;
}

// Every call on an element lies on one asn1parse found: value at offset + hl, l bytes.
void expect_on_elements(const recorder &r, const std::vector<element> &els, size_t base = 0)
{
    for (auto &c : r.calls) {
        bool found = false;
        for (auto &e : els)
            found |= base + e.offset + e.hl == c.offset && e.len == c.value.size() && e.hl == c.hdrlen;
        EXPECT_TRUE(found) << "action " << c.action << " at " << c.offset << " (" << c.value.size() << " bytes)";
    }
}

asn1_decoder x509() { return grammar(x509_machine, sizeof(x509_machine)); }
asn1_decoder akid() { return grammar(x509_akid_machine, sizeof(x509_akid_machine)); }
asn1_decoder pkcs7() { return grammar(pkcs7_machine, sizeof(pkcs7_machine)); }

} // namespace

TEST(asn1_grammars, are_of_their_sizes)
{
    EXPECT_EQ(sizeof(rsapubkey_machine), 10u);
    EXPECT_EQ(sizeof(rsaprivkey_machine), 30u);
    EXPECT_EQ(sizeof(x509_machine), 113u);
    EXPECT_EQ(sizeof(x509_akid_machine), 82u);
    EXPECT_EQ(sizeof(pkcs7_machine), 239u);
    const u8 pub[] = {0x00, 0x30, 0x02, 0x02, 0x01, 0x02, 0x02, 0x00, 0x20, 0x1d};
    EXPECT_EQ(crypto_test::hex(rsapubkey_machine, 10), crypto_test::hex(pub, 10));
}

TEST(asn1_grammars, x509_actions_run_in_order_on_openssls_certificate)
{
    bytes_t cert = data_file("cert.der");
    std::vector<element> els = asn1parse(path("cert.der"));
    ASSERT_FALSE(els.empty()) << "openssl is needed";
    recorder r;
    ASSERT_EQ(decode(x509(), &r, cert), 0);
    enum { KEY, SEG, OID_, ISSUER, NOT_AFTER, NOT_BEFORE, PARAMS, SERIAL, SIG_ALGO, SIGNATURE, SUBJECT, TBS, EXT };
    std::vector<int> want = {SERIAL, OID_, PARAMS, SIG_ALGO, OID_, SEG, OID_, SEG, ISSUER, NOT_BEFORE, NOT_AFTER,
                             OID_, SEG, OID_, SEG, SUBJECT, OID_, PARAMS, KEY, OID_, EXT, OID_, EXT, OID_, EXT,
                             TBS, OID_, PARAMS, SIGNATURE};
    EXPECT_EQ(actions_of(r), want);
    expect_on_elements(r, els);
    // Every OBJECT asn1parse lists is noted, in order.
    std::vector<size_t> oids, noted;
    for (auto &e : els)
        if (e.kind == "OBJECT")
            oids.push_back(e.offset + e.hl);
    for (auto &c : r.calls)
        if (c.action == OID_)
            noted.push_back(c.offset);
    EXPECT_EQ(noted, oids);
    for (auto &c : r.calls) {
        if (c.action == SERIAL) {
            bytes_t serial = data_file("cert.serial");
            std::string s(serial.begin(), serial.end());
            EXPECT_EQ(s, "serial=" + [&] {
                std::string h = crypto_test::hex(c.value);
                for (char &ch : h)
                    ch = char(toupper(ch));
                return h;
            }() + "\n");
        }
        if (c.action == KEY) {
            ASSERT_FALSE(c.value.empty());
            EXPECT_EQ(c.value[0], 0) << "no unused bits";
            EXPECT_EQ(crypto_test::hex(bytes_t(c.value.begin() + 1, c.value.end())),
                      crypto_test::hex(data_file("rsa2048.pub.der")));
        }
        if (c.action == TBS) {
            EXPECT_EQ(c.offset, 8u);
            EXPECT_EQ(c.hdrlen, 4u);
            EXPECT_EQ(c.tag, 0) << "an end's action has tag 0";
        }
        if (c.action == SEG)
            EXPECT_TRUE(std::string(c.value.begin(), c.value.end()) == "vorel test" ||
                        std::string(c.value.begin(), c.value.end()) == "Vorel");
        if (c.action == NOT_BEFORE || c.action == NOT_AFTER)
            EXPECT_EQ(c.tag, ASN1_UNITIM);
    }
    // The second certificate (a different issuer and name, a key identifier extension).
    bytes_t cert2 = data_file("cert2.der");
    recorder r2;
    EXPECT_EQ(decode(x509(), &r2, cert2), 0);
    expect_on_elements(r2, asn1parse(path("cert2.der")));
    // An action's error ends the decoding with it.
    recorder r3;
    r3.fail_action = SUBJECT;
    r3.fail_with = -EKEYREJECTED;
    EXPECT_EQ(decode(x509(), &r3, cert), -EKEYREJECTED);
}

TEST(asn1_grammars, authority_key_identifiers)
{
    enum { KID, NAME, SERIAL, SEG, OID_ };
    // The extension values of the two certificates, from asn1parse's dump.
    auto akid_value = [](const std::string &file) {
        std::vector<element> els = asn1parse(path(file));
        for (size_t i = 0; i + 1 < els.size(); i++)
            if (els[i].text == "X509v3 Authority Key Identifier") {
                return crypto_test::unhex(els[i + 1].text); // the dump after "[HEX DUMP]:"
            }
        return bytes_t();
    };
    bytes_t a1 = akid_value("cert.der"), a2 = akid_value("cert2.der");
    ASSERT_FALSE(a1.empty());
    ASSERT_FALSE(a2.empty());
    std::string ski;
    for (auto &e : asn1parse(path("cert.der")))
        if (e.kind.rfind("OCTET STRING", 0) == 0 && e.text.rfind("0414", 0) == 0 && ski.empty())
            ski = e.text.substr(4); // the identifier inside its OCTET STRING
    recorder r1;
    ASSERT_EQ(decode(akid(), &r1, a1), 0);
    EXPECT_EQ(actions_of(r1), (std::vector<int>{KID}));
    for (char &ch : ski)
        ch = char(tolower(ch));
    EXPECT_EQ(crypto_test::hex(r1.calls[0].value), ski);

    recorder r2;
    ASSERT_EQ(decode(akid(), &r2, a2), 0);
    EXPECT_EQ(actions_of(r2), (std::vector<int>{KID, OID_, SEG, OID_, SEG, NAME, SERIAL}));
    EXPECT_EQ(crypto_test::hex(r2.calls.back().value), "0123456789abcdef01");
    EXPECT_EQ(std::string(r2.calls[2].value.begin(), r2.calls[2].value.end()), "vorel test");
    {
        // The other general-name forms, each once: [0] other name, [1], [2], [3], [5], [6], [7], [8].
        bytes_t names = {0xa0, 0x07, 0x06, 0x01, 0x2a, 0xa0, 0x02, 0x05, 0x00, // other name
                         0x81, 0x01, 'a', 0x82, 0x01, 'b', 0xa3, 0x02, 0x05, 0x00, // rfc822, dns, x400
                         0xa5, 0x08, 0xa0, 0x02, 0x05, 0x00, 0xa1, 0x02, 0x05, 0x00, // edi party
                         0x86, 0x01, 'u', 0x87, 0x04, 10, 0, 0, 1, 0x88, 0x01, 0x2a};
        bytes_t d = {0x30, u8(names.size() + 2), 0xa1, u8(names.size())};
        d.insert(d.end(), names.begin(), names.end());
        recorder r;
        EXPECT_EQ(decode(akid(), &r, d), 0) << crypto_test::hex(d);
        EXPECT_TRUE(r.calls.empty());
        // A form outside the choice.
        bytes_t bad = {0x30, 0x05, 0xa1, 0x03, 0x89, 0x01, 0x00};
        EXPECT_EQ(decode(akid(), &r, bad), -EBADMSG);
    }
}

TEST(asn1_grammars, pkcs7_actions_on_openssls_signed_message)
{
    enum { CHECK_TYPE, CERT, OID_, CERT_LIST, CONTENT, DATA, SIGNED_INFO, SD_VERSION, SI_VERSION, AUTH_ATTR,
           DIGEST_ALGO, ISSUER, PKEY_ALGO, SERIAL, AUTHATTRS, SIGNATURE, SKID };
    bytes_t p7 = data_file("msg.p7s");
    std::vector<element> els = asn1parse(path("msg.p7s"));
    recorder r;
    ASSERT_EQ(decode(pkcs7(), &r, p7), 0);
    std::vector<int> want = {OID_, CHECK_TYPE, SD_VERSION, OID_, OID_, OID_, CONTENT, CERT, CERT_LIST,
                             SI_VERSION, OID_, OID_, ISSUER, SERIAL, OID_, DIGEST_ALGO, OID_, PKEY_ALGO,
                             SIGNATURE, SIGNED_INFO};
    EXPECT_EQ(actions_of(r), want);
    bytes_t cert = data_file("cert.der"), sig = data_file("msg.sha256.sig");
    for (auto &c : r.calls) {
        if (c.action == SIGNATURE)
            EXPECT_EQ(crypto_test::hex(c.value), crypto_test::hex(sig)) << "the signature of the content";
        if (c.action == CERT)
            EXPECT_EQ(crypto_test::hex(c.value), crypto_test::hex(bytes_t(cert.begin() + 4, cert.end())));
        if (c.action == SERIAL)
            EXPECT_EQ(crypto_test::hex(c.value), "0123456789abcdef01");
        if (c.action == SD_VERSION || c.action == SI_VERSION)
            EXPECT_EQ(crypto_test::hex(c.value), "01");
    }
    // Every call but the certificate list's (on the element last matched) lies on an element.
    recorder on;
    for (auto &c : r.calls)
        if (c.action != CERT_LIST)
            on.calls.push_back(c);
    expect_on_elements(on, els);

    // With authenticated attributes: their set is noted once, each attribute's values.
    bytes_t p7a = data_file("msg.attr.p7s");
    recorder ra;
    ASSERT_EQ(decode(pkcs7(), &ra, p7a), 0);
    std::vector<int> acts = actions_of(ra);
    EXPECT_EQ(std::count(acts.begin(), acts.end(), int(AUTHATTRS)), 1);
    EXPECT_GE(std::count(acts.begin(), acts.end(), int(AUTH_ATTR)), 3);
    expect_on_elements(ra, asn1parse(path("msg.attr.p7s")));
}

// Every input cut short, every one-byte change of its first 64 bytes, bad outer lengths and a
// 65536-byte input: an error or (for changed bytes) a clean decode, never a read past the
// exactly sized buffer.
TEST(asn1_grammars, malformed_inputs_fail_cleanly)
{
    struct {
        const char *what;
        asn1_decoder d;
        bytes_t data;
    } inputs[] = {
        {"RSA public key", grammar(rsapubkey_machine, sizeof(rsapubkey_machine)), data_file("rsa2048.pub.der")},
        {"RSA private key", grammar(rsaprivkey_machine, sizeof(rsaprivkey_machine)), data_file("rsa2048.der")},
        {"certificate", x509(), data_file("cert.der")},
        {"authority key identifier", akid(),
         {0x30, 0x16, 0x80, 0x14, 0xcc, 0x26, 0x55, 0x37, 0x35, 0xec, 0x07, 0xab, 0xfa, 0x26, 0xc9, 0xd4, 0x4e, 0x27,
          0x97, 0xd6, 0x97, 0x99, 0xee, 0xee}},
        {"PKCS#7 message", pkcs7(), data_file("msg.attr.p7s")},
    };
    for (auto &in : inputs) {
        SCOPED_TRACE(in.what);
        recorder r;
        ASSERT_EQ(decode(in.d, &r, in.data), 0);
        for (size_t n = 0; n < in.data.size(); n++) {
            recorder t;
            ASSERT_EQ(decode(in.d, &t, bytes_t(in.data.begin(), in.data.begin() + long(n))), -EBADMSG) << n;
        }
        int failed = 0;
        for (size_t i = 0; i < 64 && i < in.data.size(); i++)
            for (int v = 0; v < 256; v++) {
                if (v == in.data[i])
                    continue;
                bytes_t m = in.data;
                m[i] = u8(v);
                recorder t;
                int ret = decode(in.d, &t, m);
                ASSERT_TRUE(ret == 0 || ret == -EBADMSG) << i << " " << v << ": " << ret;
                failed += ret != 0;
            }
        EXPECT_GT(failed, 0);
        // The outer length byte: indefinite, three and more length bytes; a length past the data.
        std::vector<int> lens = {0x80, 0x83};
        for (int v = 0x84; v <= 0xff; v++)
            lens.push_back(v);
        for (int v : lens) {
            bytes_t m = in.data;
            m[1] = u8(v);
            recorder t;
            EXPECT_EQ(decode(in.d, &t, m), -EBADMSG) << v;
        }
        bytes_t past = in.data;
        if (past[1] == 0x82) {
            past[2] = 0xff;
            past[3] = 0xff;
        } else {
            past[1] = 0x7f;
        }
        recorder t;
        EXPECT_EQ(decode(in.d, &t, past), -EBADMSG);
        bytes_t big = in.data;
        big.resize(65536);
        EXPECT_EQ(decode(in.d, &t, big), -EMSGSIZE);
    }
}
