// The OID registry: the 106 identifiers, encoded by python3 from their dotted forms, look up to
// their index and fill 762 bytes; sprint_oid prints each dotted form back; the edge cases of
// lookups, parse_OID and sprint_oid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tests/crypto/oracle.h>
#include <vorel/errno.h>
#include <vorel/oid_registry.h>

using namespace vorel;
using namespace crypto_test;

namespace {

// The registry's identifiers in index order.
const char *const dotted[] = {
    "1.2.840.10030.4.3",
    "1.2.840.10040.4.1",
    "1.2.840.10045.2.1",
    "1.2.840.10045.3.1.1",
    "1.2.840.10045.3.1.7",
    "1.2.840.10045.4.1",
    "1.2.840.10045.4.3.1",
    "1.2.840.10045.4.3.2",
    "1.2.840.10045.4.3.3",
    "1.2.840.10045.4.3.4",
    "1.2.840.113549.1.1.1",
    "1.2.840.113549.1.1.5",
    "1.2.840.113549.1.1.11",
    "1.2.840.113549.1.1.12",
    "1.2.840.113549.1.1.13",
    "1.2.840.113549.1.1.14",
    "1.2.840.113549.1.7.1",
    "1.2.840.113549.1.7.2",
    "1.2.840.113549.1.9.1",
    "1.2.840.113549.1.9.3",
    "1.2.840.113549.1.9.4",
    "1.2.840.113549.1.9.5",
    "1.2.840.113549.1.9.15",
    "1.2.840.113549.1.9.16.2.11",
    "1.2.840.48018.1.2.2",
    "1.2.840.113554.1.2.2",
    "1.2.840.113554.1.2.2.3",
    "1.3.6.1.4.1.311.2.1.4",
    "1.3.6.1.4.1.311.2.1.11",
    "1.3.6.1.4.1.311.2.1.12",
    "1.3.6.1.4.1.311.2.1.15",
    "1.3.6.1.4.1.311.2.1.21",
    "1.3.6.1.4.1.311.16.4",
    "1.3.6.1.4.1.311.2.2.10",
    "1.3.6.1.4.1.311.2.2.30",
    "1.3.6.1.5.5.2",
    "1.3.6.1.5.2.5",
    "1.3.5.1.5.2.7",
    "1.3.6.1.5.5.14",
    "1.3.6.1.5.5.7.1.1",
    "1.3.14.3.2.26",
    "1.3.132.0.34",
    "1.3.132.0.35",
    "2.16.840.1.101.3.4.2.1",
    "2.16.840.1.101.3.4.2.2",
    "2.16.840.1.101.3.4.2.3",
    "2.16.840.1.101.3.4.2.4",
    "2.5.4.3",
    "2.5.4.4",
    "2.5.4.6",
    "2.5.4.7",
    "2.5.4.8",
    "2.5.4.10",
    "2.5.4.11",
    "2.5.4.12",
    "2.5.4.13",
    "2.5.4.41",
    "2.5.4.42",
    "2.5.4.43",
    "2.5.4.44",
    "2.5.29.14",
    "2.5.29.15",
    "2.5.29.17",
    "2.5.29.18",
    "2.5.29.19",
    "2.5.29.31",
    "2.5.29.32",
    "2.5.29.35",
    "2.5.29.37",
    "1.2.752.43.14.2",
    "1.2.752.43.14.3",
    "1.2.643.2.2.35.1",
    "1.2.643.2.2.35.2",
    "1.2.643.2.2.35.3",
    "1.2.643.7.1.1.1.1",
    "1.2.643.7.1.1.1.2",
    "1.2.643.7.1.1.2.2",
    "1.2.643.7.1.1.2.3",
    "1.2.643.7.1.1.3.2",
    "1.2.643.7.1.1.3.3",
    "1.2.643.7.1.2.1.1.1",
    "1.2.643.7.1.2.1.1.2",
    "1.2.643.7.1.2.1.1.3",
    "1.2.643.7.1.2.1.1.4",
    "1.2.643.7.1.2.1.2.1",
    "1.2.643.7.1.2.1.2.2",
    "1.2.643.7.1.2.1.2.3",
    "1.2.156.10197.1.301",
    "1.2.156.10197.1.401",
    "1.2.156.10197.1.501",
    "1.2.156.10197.1.504",
    "2.23.133.10.1.3",
    "2.23.133.10.1.4",
    "2.23.133.10.1.5",
    "2.16.840.1.101.3.4.2.8",
    "2.16.840.1.101.3.4.2.9",
    "2.16.840.1.101.3.4.2.10",
    "2.16.840.1.101.3.4.3.10",
    "2.16.840.1.101.3.4.3.11",
    "2.16.840.1.101.3.4.3.12",
    "2.16.840.1.101.3.4.3.14",
    "2.16.840.1.101.3.4.3.15",
    "2.16.840.1.101.3.4.3.16",
    "2.16.840.1.101.3.4.3.17",
    "2.16.840.1.101.3.4.3.18",
    "2.16.840.1.101.3.4.3.19",
};
// The position of a string in the table is its enumerator's value, since the tests compare entry i
// with OID(i). This assertion checks the number of entries but not their order, so a new
// enumerator needs its string at the same position; a swapped pair only shows up when the lookups
// run.
static_assert(std::size(dotted) == OID__NR);

// python3's DER content octets of every dotted form (base 128, the first two arcs as 40a + b).
std::vector<std::vector<u8>> python_encodings()
{
    // The forms hold only digits and dots, so they can go to the shell unquoted, one argument
    // each, and python prints one line per argument in the same order.
    std::string list;
    for (const char *d : dotted)
        list += std::string(d) + " ";
    // The script sits in single quotes for the shell, so it uses double quotes inside. For 1.2.840
    // the first octet is 1*40+2 = 42 = 2a; 840 = 6*128+72 gives 48, then 6 with the top bit set
    // gives 86, and the reversal makes 86 48. An arc of 0 skips the while loop but still yields
    // its one octet 00.
    std::string cmd = "python3 -c 'import sys\n"
                      "for d in sys.argv[1:]:\n"
                      " a=[int(x) for x in d.split(\".\")];o=[a[0]*40+a[1]]\n"
                      " for v in a[2:]:\n"
                      "  b=[v&127];v>>=7\n"
                      "  while v: b.append(128|(v&127));v>>=7\n"
                      "  o+=b[::-1]\n"
                      " print(bytes(o).hex())' " + list;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::vector<u8>> out;
    char line[256];
    // If the pipe does not open or python prints nothing, the result is an empty vector rather
    // than an error, which the caller must catch by its size.
    while (p && fgets(line, sizeof line, p)) {
        std::string s(line);
        s.pop_back();
        out.push_back(unhex(s));
    }
    if (p)
        pclose(p);
    return out;
}

// Runs sprint_oid on a buffer prefilled with '#', so text that was not terminated would come back
// with '#' behind it and fail the comparison. strnlen stops at bufsize even then. The return code
// goes through ret because the cut and bad prints have both a text and an error to check.
std::string sprint(const std::vector<u8> &v, size_t bufsize, int *ret)
{
    std::vector<char> buf(bufsize + 1, '#');
    *ret = sprint_oid(v.data(), v.size(), buf.data(), bufsize);
    return std::string(buf.data(), strnlen(buf.data(), bufsize));
}

} // namespace

TEST(oid_registry, every_identifier_looks_up_to_its_index_and_prints_back)
{
    std::vector<std::vector<u8>> enc = python_encodings();
    // This has to end the test, not just record a failure: the loops below index enc up to
    // OID__NR.
    ASSERT_EQ(enc.size(), size_t(OID__NR)) << "python3 is needed";
    size_t total = 0;
    for (int i = 0; i < OID__NR; i++) {
        total += enc[i].size();
        EXPECT_EQ(look_up_OID(enc[i].data(), enc[i].size()), OID(i)) << dotted[i];
        // As a whole element.
        std::vector<u8> der = {0x06, u8(enc[i].size())};
        // One length octet is enough because these encodings are all shorter than 128 octets.
        der.insert(der.end(), enc[i].begin(), enc[i].end());
        // Starting from OID__NR makes a parse that returns 0 without storing anything fail the
        // comparison below.
        OID oid = OID__NR;
        EXPECT_EQ(parse_OID(der.data(), der.size(), &oid), 0);
        EXPECT_EQ(oid, OID(i)) << dotted[i];
        int ret;
        std::string s = sprint(enc[i], 64, &ret);
        EXPECT_EQ(s, dotted[i]);
        EXPECT_EQ(ret, int(s.size()));
        // One byte fewer or more is not registered (unless it is another identifier).
        std::vector<u8> shorter(enc[i].begin(), enc[i].end() - 1), longer = enc[i];
        longer.push_back(0x01);
        for (auto &v : {shorter, longer}) {
            OID got = look_up_OID(v.data(), v.size());
            // A neighbour in length can be a real entry: 1.2.840.113554.1.2.2.3 without its last
            // octet is 1.2.840.113554.1.2.2, the entry just before it. The whole table is searched
            // so that such a pair is not reported as a wrong match.
            bool other = false;
            for (int j = 0; j < OID__NR; j++)
                other |= enc[j] == v;
            if (!other)
                EXPECT_EQ(got, OID__NR) << dotted[i];
        }
    }
    // Only content octets are summed; the tag and length octets put into der do not count.
    EXPECT_EQ(total, 762u);
}

TEST(oid_registry, edge_cases)
{
    // These octets are 1.2.840.113549.1.1.11, entry 12. Without the last one they spell
    // 1.2.840.113549.1.1, which is a proper identifier but has no entry.
    std::vector<u8> sha256rsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
    EXPECT_EQ(look_up_OID(sha256rsa.data(), sha256rsa.size()), OID(12));
    EXPECT_EQ(look_up_OID(sha256rsa.data(), sha256rsa.size() - 1), OID__NR);
    EXPECT_EQ(look_up_OID(nullptr, 0), OID__NR);

    struct {
        std::vector<u8> der;
        int ret;
        OID oid;
    } parse_cases[] = {
        {{0x06, 0x03, 0x55, 0x04, 0x03}, 0, OID(47)},
        {{0x06, 0x04, 0x55, 0x04, 0x03}, -EBADMSG, OID__NR},
        {{0x06, 0x01}, -EBADMSG, OID__NR},
        {{0x04, 0x03, 0x55, 0x04, 0x03}, -EBADMSG, OID__NR},
        {{0x06, 0x02, 0x55, 0x04, 0x03}, -EBADMSG, OID__NR},
        {{0x06, 0x03, 0x55, 0x04, 0x7f}, 0, OID__NR},
    };
    for (auto &c : parse_cases) {
        OID oid = OID__NR;
        EXPECT_EQ(parse_OID(c.der.data(), c.der.size(), &oid), c.ret) << hex(c.der);
        EXPECT_EQ(oid, c.oid) << hex(c.der);
    }

    // "1.2.3" takes five characters and a terminator, so 6 is the smallest buffer that succeeds,
    // and sizes 3 to 5 keep one character less than their size. 2a 86 ends on an octet whose top
    // bit promises another, so "(bad)" follows the arcs already printed. 7f is 127 = 3*40+7. In
    // the last row 15*2^28 + (2^28-1) is 2^32-1, the largest value of 32 bits.
    struct {
        std::vector<u8> in;
        size_t bufsize;
        std::string out;
        int ret;
    } print_cases[] = {
        {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}, 64, "1.2.840.113549.1.1.1", 20},
        {{0x2a, 0x86}, 64, "1.2(bad)", -EBADMSG},
        {{}, 64, "(bad)", -EBADMSG},
        {{0x2a, 0x03}, 3, "1.", -ENOBUFS},
        {{0x2a, 0x03}, 4, "1.2", -ENOBUFS},
        {{0x2a, 0x03}, 5, "1.2.", -ENOBUFS}, // what fits of the cut print
        {{0x2a, 0x03}, 6, "1.2.3", 5},
        {{0x2a}, 3, "1.", -ENOBUFS},
        {{0x7f, 0x05}, 64, "3.7.5", 5}, // the first byte always splits as b / 40, b mod 40
        {{0x2a, 0x8f, 0xff, 0xff, 0xff, 0x7f}, 64, "1.2.4294967295", 14},
    };
    for (auto &c : print_cases) {
        int ret;
        EXPECT_EQ(sprint(c.in, c.bufsize, &ret), c.out) << hex(c.in) << " in " << c.bufsize;
        EXPECT_EQ(ret, c.ret) << hex(c.in) << " in " << c.bufsize;
    }
}
