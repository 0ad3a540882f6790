// Asymmetric keys from X.509 certificates, from user space as /init: certificates that openssl
// made (x509_data/make.sh) added with add_key, their descriptions and listings, the public-key
// commands, searches by key id, link restrictions, refused certificates and the built-in
// trusted keyring.  One line per check; the system test compares them with openssl's view.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/keyctl.h>
#include <uapi/vorel/unistd.h>

#include "x509_data/x509_data.h"

namespace {

// Casts the pointers to the long arguments that the system call takes and hands back its raw
// result: the new key's serial number, or a negative error that the checks compare directly. A
// null desc leaves the key type to derive the description from the certificate, which the describe
// checks then read back.
long add_key(const char *type, const char *desc, const void *payload, unsigned long plen, long ring)
{
    return syscall(__NR_add_key, long(type), long(desc), long(payload), long(plen), ring);
}

// Arguments a command does not use go in as zero, so callers pass just the ones they need.
// Pointers must be cast to long by the caller.
long keyctl(long cmd, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return syscall(__NR_keyctl, cmd, a, b, c, d);
}

// Prints before checking, so the value obtained is in the output even when the check fails.
void expect(const char *what, long got, long want)
{
    printf("x509: %s -> %ld\n", what, got);
    CHECK_EQ(got, want);
}

void expect_text(const char *what, const char *got, const char *want)
{
    printf("x509: %s -> \"%s\"\n", what, got);
    CHECK(strcmp(got, want) == 0);
}

// Shared scratch for read_file and proc_keys_line: each read replaces the previous contents, so a
// result that must last has to be copied out.
char text[16384];

// Leaves the file in text as a terminated string. A file that cannot be opened gives an empty
// string, which proc_keys_line then treats as having no lines.
void read_file(const char *path)
{
    long fd = open(path, O_RDONLY);
    long len = 0, n;
    if (fd >= 0) {
        // One read may return just part of a /proc file, so reading goes on until 0 or an error.
        // One byte stays reserved for the terminator: at len 16383 the size asked for is 0, read
        // returns 0 and the loop ends, cutting a longer file there.
        while ((n = read(int(fd), text + len, sizeof(text) - 1 - unsigned(len))) > 0)
            len += n;
        close(int(fd));
    }
    text[len] = 0;
}

// The /proc/keys line holding needle, copied to out.
bool proc_keys_line(const char *needle, char *out, unsigned long size)
{
    read_file("/proc/keys");
    for (char *p = text; *p;) {
        char *nl = strchr(p, '\n');
        unsigned long len = nl ? (unsigned long)(nl - p) : strlen(p);
        // The line is cut at its end while it is searched, otherwise strstr would run on and find
        // needle in a later line. The saved character is the newline, or the final zero on a last
        // line without one.
        char save = p[len];
        p[len] = 0;
        bool hit = strstr(p, needle) != nullptr;
        if (hit) {
            // A line too long for out is shortened to size - 1 bytes to leave room for the
            // terminator, so size must be at least 1.
            unsigned long n = len < size - 1 ? len : size - 1;
            memcpy(out, p, n);
            out[n] = 0;
        }
        p[len] = save;
        if (hit)
            return true;
        if (!nl)
            break;
        p = nl + 1;
    }
    // On a miss out becomes an empty string, so callers that ignore the result can still print and
    // search it.
    out[0] = 0;
    return false;
}

// Returns the call's own result. On failure out is made empty, so that a comparison after it fails
// instead of reading uninitialised bytes.
long describe(long k, char *out, unsigned long size)
{
    long n = keyctl(KEYCTL_DESCRIBE, k, long(out), long(size));
    if (n <= 0)
        out[0] = 0;
    return n;
}

void print_hex(const char *what, const unsigned char *p, unsigned long n)
{
    printf("x509: %s ", what);
    for (unsigned long i = 0; i < n; i++)
        printf("%02x", p[i]);
    printf("\n");
}

// Where the last copy of needle sits in a buffer.
long find_last(const unsigned char *p, unsigned long n, const unsigned char *needle, unsigned long m)
{
    // The index is signed so that the loop can end below zero. A needle longer than the buffer
    // gives a negative start and therefore -1.
    for (long i = long(n - m); i >= 0; i--)
        if (memcmp(p + i, needle, m) == 0)
            return i;
    return -1;
}

// Holds the ciphertext in its first 256 bytes and the decryption output after them, and is later
// overwritten with a certificate copy to be altered.
unsigned char buf[4096];

// Takes one RSA key through description, listing, query, verification, encryption and search. ses
// is the serial of the session keyring, where the searches start; the key must be linked there
// first, which the add does.
void check_rsa2048(long ses)
{
    long k = add_key("asymmetric", nullptr, rsa2048_der, sizeof rsa2048_der, KEY_SPEC_SESSION_KEYRING);
    printf("x509: add rsa2048 -> %ld\n", k);
    CHECK(k > 0);
    char want[256], desc[256];
    // The fields are type, user id, group id, permission mask in hex and description.
    snprintf(want, sizeof want, "asymmetric;0;0;39010000;%s", rsa2048_desc);
    describe(k, desc, sizeof desc);
    expect_text("describe rsa2048", desc, want);

    // /proc/keys: "X509.rsa " with the identifier's last four bytes and " []".
    const char *skid = rsa2048_skid;
    const char *tail = skid + strlen(skid) - 8;
    char line[512], needle[128];
    // Lines in /proc/keys start with the serial as eight hex digits, so serial 74565 is looked up
    // as "00012345 ".
    snprintf(needle, sizeof needle, "%08lx ", k);
    proc_keys_line(needle, line, sizeof line);
    printf("x509: /proc/keys rsa2048 -> \"%s\"\n", line);
    snprintf(needle, sizeof needle, " asymmetri %s: X509.rsa %s []", rsa2048_desc, tail); // the type 9 wide
    CHECK(strstr(line, needle) != nullptr);

    keyctl_pkey_query q = {};
    expect("pkey_query rsa2048 \"enc=pkcs1 hash=sha256\"",
           keyctl(KEYCTL_PKEY_QUERY, k, 0, long("enc=pkcs1 hash=sha256"), long(&q)), 0);
    printf("x509: rsa2048 key_size %u max_sig_size %u max_data_size %u supported_ops 0x%x\n", q.key_size,
           unsigned(q.max_sig_size), unsigned(q.max_data_size), q.supported_ops);
    CHECK_EQ(long(q.key_size), 2048L);
    // A signature is as long as the modulus: 2048 bits / 8 = 256 bytes.
    CHECK_EQ(long(q.max_sig_size), 256L);
    // A certificate carries just the public half, so signing and decryption must not be offered.
    CHECK_EQ(long(q.supported_ops), long(KEYCTL_SUPPORTS_VERIFY | KEYCTL_SUPPORTS_ENCRYPT));
    expect("pkey_query rsa2048 \"enc=raw hash=sha256\"",
           keyctl(KEYCTL_PKEY_QUERY, k, 0, long("enc=raw hash=sha256"), long(&q)), -EINVAL);

    // Verification of openssl's signature over python's digest.
    keyctl_pkey_params params = {};
    params.key_id = __s32(k);
    params.in_len = sizeof msg_sha256;
    params.in2_len = sizeof msg_sig;
    // Working copies, because the checks below flip single bits in them.
    unsigned char digest[sizeof msg_sha256], sig[sizeof msg_sig];
    memcpy(digest, msg_sha256, sizeof digest);
    memcpy(sig, msg_sig, sizeof sig);
    const char *info = "enc=pkcs1 hash=sha256";
    expect("pkey_verify openssl's signature", keyctl(KEYCTL_PKEY_VERIFY, long(&params), long(info), long(digest), long(sig)), 0);
    digest[sizeof digest - 1] ^= 1;
    expect("pkey_verify a digest changed in its last byte",
           keyctl(KEYCTL_PKEY_VERIFY, long(&params), long(info), long(digest), long(sig)), -EKEYREJECTED);
    // Flipping the same bit again restores the digest, so the next check differs from the good
    // case in the signature alone.
    digest[sizeof digest - 1] ^= 1;
    // The changed signature no longer opens to a block that starts with a zero byte.
    sig[0] ^= 1;
    expect("pkey_verify a signature changed in byte 0",
           keyctl(KEYCTL_PKEY_VERIFY, long(&params), long(info), long(digest), long(sig)), -EINVAL);

    // Encryption for openssl to decrypt.
    static const char plain[] = "Vorel plaintext for openssl";
    keyctl_pkey_params ep = {};
    ep.key_id = __s32(k);
    // The terminating zero of the string is not encrypted: 27 bytes go in and one full 256-byte
    // block comes out.
    ep.in_len = sizeof plain - 1;
    ep.out_len = 256;
    long n = keyctl(KEYCTL_PKEY_ENCRYPT, long(&ep), long("enc=pkcs1"), long(plain), long(buf));
    expect("pkey_encrypt \"enc=pkcs1\"", n, 256);
    if (n == 256)
        print_hex("ciphertext", buf, 256);
    // The same parameters now describe the ciphertext as input. The output goes to buf + 256 so
    // that it cannot overlap that input, and any negative result passes.
    ep.in_len = 256;
    long d = keyctl(KEYCTL_PKEY_DECRYPT, long(&ep), long("enc=pkcs1"), long(buf), long(buf + 256));
    printf("x509: pkey_decrypt with a public key -> %ld\n", d);
    CHECK(d < 0);

    // Searches by key id: the tail of the identifier matches with "id:" but not "ex:".
    snprintf(needle, sizeof needle, "id:%s", tail);
    expect("search \"id:\" with the identifier's last four bytes",
           keyctl(KEYCTL_SEARCH, ses, long("asymmetric"), long(needle), 0), k);
    snprintf(needle, sizeof needle, "ex:%s", tail);
    expect("search \"ex:\" with the same text", keyctl(KEYCTL_SEARCH, ses, long("asymmetric"), long(needle), 0), -ENOKEY);
    snprintf(needle, sizeof needle, "ex:%s", skid);
    expect("search \"ex:\" with the whole identifier", keyctl(KEYCTL_SEARCH, ses, long("asymmetric"), long(needle), 0), k);
    // Three hex digits do not make whole bytes, so the text itself is refused; a well-formed
    // identifier that matches nothing gives -ENOKEY, as above.
    expect("search \"id:\" with an odd number of digits",
           keyctl(KEYCTL_SEARCH, ses, long("asymmetric"), long("id:123"), 0), -EINVAL);
}

void check_other_certificates()
{
    long k = add_key("asymmetric", nullptr, rsa1024_der, sizeof rsa1024_der, KEY_SPEC_SESSION_KEYRING);
    CHECK(k > 0);
    char want[256], desc[256];
    snprintf(want, sizeof want, "asymmetric;0;0;39010000;%s", rsa1024_desc);
    describe(k, desc, sizeof desc);
    expect_text("describe rsa1024 (no key identifier: the serial)", desc, want);
    keyctl_pkey_query q = {};
    expect("pkey_query rsa1024", keyctl(KEYCTL_PKEY_QUERY, k, 0, long("enc=pkcs1 hash=sha256"), long(&q)), 0);
    CHECK_EQ(long(q.key_size), 1024L);

    // The elliptic-curve certificate is accepted and listed with its algorithm, yet querying the
    // key for use gives -ENOPKG below.
    long p = add_key("asymmetric", nullptr, p256_der, sizeof p256_der, KEY_SPEC_SESSION_KEYRING);
    printf("x509: add p256 -> %ld\n", p);
    CHECK(p > 0);
    char line[512], needle[64];
    snprintf(needle, sizeof needle, "%08lx ", p);
    proc_keys_line(needle, line, sizeof line);
    printf("x509: /proc/keys p256 -> \"%s\"\n", line);
    CHECK(strstr(line, ": X509.ecdsa-nist-p256 ") != nullptr);
    expect("pkey_query p256 \"enc=x962 hash=sha256\"",
           keyctl(KEYCTL_PKEY_QUERY, p, 0, long("enc=x962 hash=sha256"), long(&q)), -ENOPKG);

    // Refused certificates.
    memcpy(buf, rsa2048_der, sizeof rsa2048_der);
    static const unsigned char sha256_rsa[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
    // An X.509 certificate names its signature algorithm twice, first inside the signed part and
    // again after it. Searching from the end finds the outer one, and at + 10 is the last of the
    // pattern's 11 bytes.
    long at = find_last(buf, sizeof rsa2048_der, sha256_rsa, sizeof sha256_rsa);
    CHECK(at > 0);
    buf[at + 10] = 0x0c; // the outer signature algorithm names SHA-384
    expect("add a certificate whose outer signature algorithm differs",
           add_key("asymmetric", nullptr, buf, sizeof rsa2048_der, KEY_SPEC_SESSION_KEYRING), -EINVAL);
    expect("add truncated DER", add_key("asymmetric", nullptr, rsa2048_der, sizeof rsa2048_der / 2, KEY_SPEC_SESSION_KEYRING),
           -EBADMSG);
    expect("add an empty payload", add_key("asymmetric", nullptr, rsa2048_der, 0, KEY_SPEC_SESSION_KEYRING), -EINVAL);
    // Just eight bytes are supplied, far fewer than the declared length, so this must end in the
    // same -EBADMSG as the truncated certificate.
    static const unsigned char huge[] = {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x30, 0x00};
    expect("add a certificate with a huge length", add_key("asymmetric", nullptr, huge, sizeof huge, KEY_SPEC_SESSION_KEYRING),
           -EBADMSG);
}

// Restricts three keyrings in different ways and then tries to link keys into two of them. The
// refused restriction strings come first and must leave the keyring unrestricted, because the
// valid one is then applied to the same ring.
void check_restrictions()
{
    long ring = add_key("keyring", "by-ca", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    CHECK(ring > 0);
    long ca = add_key("asymmetric", nullptr, ca_der, sizeof ca_der, KEY_SPEC_SESSION_KEYRING);
    CHECK(ca > 0);
    char desc[256], want[256];
    snprintf(want, sizeof want, "asymmetric;0;0;39010000;%s", ca_desc);
    describe(ca, desc, sizeof desc);
    expect_text("describe ca", desc, want);
    char spec[64];
    expect("restrict \"key_or_keyring:0\"", keyctl(KEYCTL_RESTRICT_KEYRING, ring, long("asymmetric"), long("key_or_keyring:0")),
           -ENOKEY);
    expect("restrict \"key_or_keyring:x\"", keyctl(KEYCTL_RESTRICT_KEYRING, ring, long("asymmetric"), long("key_or_keyring:x")),
           -EINVAL);
    expect("restrict \"bogus\"", keyctl(KEYCTL_RESTRICT_KEYRING, ring, long("asymmetric"), long("bogus")), -EINVAL);
    // The restriction names the CA key by decimal serial, so the key has to be added before the
    // string is built; serial 1234 gives "key_or_keyring:1234".
    snprintf(spec, sizeof spec, "key_or_keyring:%ld", ca);
    expect("restrict to the CA key", keyctl(KEYCTL_RESTRICT_KEYRING, ring, long("asymmetric"), long(spec)), 0);
    // No hash algorithm is built in: the leaf's signature cannot be checked.
    expect("add the CA's leaf to the restricted keyring", add_key("asymmetric", nullptr, leaf_der, sizeof leaf_der, ring),
           -ENOPKG);
    // The restriction was set for asymmetric keys, so another key type is turned away for its
    // type, before any question of signatures.
    expect("add a user key to the restricted keyring", add_key("user", "u", "x", 1, ring), -EOPNOTSUPP);
    long chain = add_key("keyring", "chain", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    // Serial 0 names no key and was refused alone with -ENOKEY, but with ":chain" the keys already
    // in the ring can vouch for new ones, so it is accepted.
    expect("restrict \"key_or_keyring:0:chain\"",
           keyctl(KEYCTL_RESTRICT_KEYRING, chain, long("asymmetric"), long("key_or_keyring:0:chain")), 0);
    long builtin = add_key("keyring", "builtin", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    expect("restrict \"builtin_trusted\"", keyctl(KEYCTL_RESTRICT_KEYRING, builtin, long("asymmetric"), long("builtin_trusted")),
           0);
    expect("add the leaf to a keyring trusting the built-in keys",
           add_key("asymmetric", nullptr, leaf_der, sizeof leaf_der, builtin), -ENOPKG);
}

void check_builtin_keyring()
{
    char line[512];
    CHECK(proc_keys_line(".builtin_trusted_keys", line, sizeof line));
    printf("x509: /proc/keys builtin -> \"%s\"\n", line);
    // The columns before the name are permission mask, user id, group id and the type padded to
    // nine characters; the spacing is part of the match.
    CHECK(strstr(line, " 1f0b0000     0     0 keyring   .builtin_trusted_keys: empty") != nullptr);
}

} // namespace

int main(int, char **, char **)
{
    // The result is ignored because the directory may already exist; the mount is what has to
    // succeed, and it must precede the checks that read /proc/keys.
    mkdir("/proc", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    // The final 1 asks for the session keyring to be created if there is none.
    long ses = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1);
    CHECK(ses > 0);
    check_rsa2048(ses);
    check_other_certificates();
    check_restrictions();
    check_builtin_keyring();
    int status = check_summary("x509");
    // Powering off is right just for the init process; started any other way, the program returns
    // its status.
    if (getpid() == 1)
        rt_power_off();
    return status;
}
