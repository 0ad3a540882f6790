// The pointer extensions: plain %p hashing with its key and modes, hex strings, hardware
// addresses, UUIDs, four-character codes and the fixed texts, and the hashing-mode boot
// options with their messages.
#include <string>

#include <hosted/trap.h>
#include <tests/shared/printk_capture.h>
#include <vorel/err.h>
#include <vorel/init.h>
#include <vorel/notifier.h>
#include <vorel/random.h>
#include <vorel/siphash.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/vsprintf_internal.h>

using namespace vorel;

namespace {

std::string F(const char *fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vorel::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}

// Saves and restores the hashing state, so every test starts without a key.
struct hash_state_guard {
    ptr_key_state key = ptr_key;
    u8 raw = no_hash_pointers;
    int weak = debug_boot_weak_hash;
    hash_state_guard()
    {
        ptr_key = {};
        no_hash_pointers = 0;
        debug_boot_weak_hash = 0;
    }
    ~hash_state_guard()
    {
        ptr_key = key;
        no_hash_pointers = raw;
        debug_boot_weak_hash = weak;
    }
};

void *const some_ptr = reinterpret_cast<void *>(0xc0123456);

std::string hex8(u32 v)
{
    char b[16];
    ::snprintf(b, sizeof(b), "%08x", v);
    return b;
}

} // namespace

TEST(pointer_hash, plain_p_prints_ptrval_then_the_keyed_hash)
{
    hash_state_guard g;
    unsigned long h;
    EXPECT_EQ(ptr_to_hashval(some_ptr, &h), -EBUSY);
    EXPECT_EQ(F("%p", some_ptr), "(ptrval)");
    EXPECT_EQ(F("[%12p]", some_ptr), "[(ptrval)]"); // the width is the pointer's own
    EXPECT_EQ(fill_ptr_key(), 0);
    // The hash is the keyed SipHash of the address with the key the generator gave.
    u32 want = u32(siphash_1u32(0xc0123456, &ptr_key.key));
    EXPECT_TRUE(ptr_key.key.key[0] || ptr_key.key.key[1]);
    ASSERT_EQ(ptr_to_hashval(some_ptr, &h), 0);
    EXPECT_EQ(h, want);
    EXPECT_EQ(F("%p", some_ptr), hex8(want));
    EXPECT_EQ(F("%p", some_ptr), F("%p", some_ptr));
    EXPECT_NE(F("%p", some_ptr), F("%p", reinterpret_cast<void *>(0xc0123457)));
    // NULL and error values print raw; %px is raw in every mode.
    EXPECT_EQ(F("%p", nullptr), "00000000");
    EXPECT_EQ(F("%p", ERR_PTR(-ENOMEM)), "fffffff4");
    EXPECT_EQ(F("%px", some_ptr), "c0123456");
    EXPECT_EQ(F("%pe", some_ptr), hex8(want));
    // Letters without an extension are the plain form.
    EXPECT_EQ(F("%pq", some_ptr), hex8(want));
}

// The generator is not seeded yet: the key waits for it, and %p keeps printing the placeholder.
TEST(pointer_hash, init_hashval_waits_for_the_generator)
{
    hash_state_guard g;
    EXPECT_EQ(F("%p", some_ptr), "(ptrval)");
    ASSERT_FALSE(rng_is_initialized());
    EXPECT_EQ(vsprintf_init_hashval(), 0);
    EXPECT_FALSE(ptr_key.filled);
    EXPECT_EQ(F("%p", some_ptr), "(ptrval)");
}

TEST(pointer_hash, weak_hash_and_raw_modes)
{
    hash_state_guard g;
    debug_boot_weak_hash = 1;
    EXPECT_EQ(F("%p", some_ptr), hex8(0xc0123456u * 0x61c88647u));
    debug_boot_weak_hash = 0;
    no_hash_pointers = 1;
    EXPECT_EQ(F("%p", some_ptr), "c0123456");
}

TEST(pointer_hash, boot_options_and_finalize)
{
    hash_state_guard g;
    auto option = [](const char *name) -> const boot_option_entry * {
        for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++)
            if (!::strcmp(p->str, name))
                return p;
        return nullptr;
    };
    auto *hp = option("hash_pointers");
    auto *nhp = option("no_hash_pointers");
    auto *weak = option("debug_boot_weak_hash");
    ASSERT_TRUE(hp && nhp && weak);
    EXPECT_TRUE(hp->early && nhp->early && weak->early);
    struct {
        const char *val;
        const char *msg;
        bool raw_after_auto_finalize;
    } cases[] = {
        {"never", "\0016Hash pointers mode set to never.\n", true},
        {"neverever", "\0016Hash pointers mode set to never.\n", true}, // compared over its own length
        {"always", "\0016Hash pointers mode set to always.\n", false},
        {"auto", "\0016Hash pointers mode set to auto.\n", false},
        {"", "\0014Hash pointers mode empty; falling back to auto.\n", false},
        {"sometimes", "\0014Unknown hash_pointers mode 'sometimes' specified; assuming auto.\n", false},
    };
    for (auto &c : cases) {
        test_log::clear();
        char val[32];
        ::strcpy(val, c.val);
        EXPECT_EQ(hp->setup_func(val), 0);
        ASSERT_FALSE(test_log::lines().empty()) << c.val;
        EXPECT_EQ(test_log::lines()[0], c.msg);
        test_log::clear();
        hash_pointers_finalize(false);
        EXPECT_EQ(no_hash_pointers != 0, c.raw_after_auto_finalize) << c.val;
        // The notice: fifteen warning lines, boxed.
        EXPECT_EQ(test_log::lines().size(), c.raw_after_auto_finalize ? 15u : 0u) << c.val;
    }
    test_log::clear();
    EXPECT_EQ(hp->setup_func(nullptr), 0);
    EXPECT_EQ(test_log::text(), "\0014Hash pointers mode empty; falling back to auto.\n");
    // Auto follows slab debugging.
    test_log::clear();
    hash_pointers_finalize(true);
    EXPECT_EQ(no_hash_pointers, 1);
    ASSERT_EQ(test_log::lines().size(), 15u);
    EXPECT_EQ(test_log::lines()[0], "\0014" + std::string(58, '*') + "\n");
    EXPECT_EQ(test_log::lines()[3], "\0014** This system shows unhashed kernel memory addresses   **\n");
    EXPECT_EQ(test_log::lines()[11], "\0014** Use hash_pointers=always to force this mode off      **\n");
    char empty[1] = "";
    EXPECT_EQ(nhp->setup_func(empty), 0);
    hash_pointers_finalize(false);
    EXPECT_EQ(no_hash_pointers, 1);
    test_log::clear();
    EXPECT_EQ(weak->setup_func(empty), 0);
    EXPECT_EQ(debug_boot_weak_hash, 1);
    EXPECT_EQ(test_log::text(), "\0016debug_boot_weak_hash enabled\n");
    char always[] = "always";
    hp->setup_func(always);
}

TEST(pointer_ext, hex_strings)
{
    u8 bytes[100];
    for (int i = 0; i < 100; i++)
        bytes[i] = u8(i * 17);
    EXPECT_EQ(F("%*ph", 4, bytes), "00 11 22 33");
    EXPECT_EQ(F("%*phC", 3, bytes), "00:11:22");
    EXPECT_EQ(F("%*phD", 3, bytes), "00-11-22");
    EXPECT_EQ(F("%*phN", 3, bytes), "001122");
    EXPECT_EQ(F("%ph", bytes), "00");
    EXPECT_EQ(F("[%*ph]", 0, bytes), "[]");
    EXPECT_EQ(F("%*phN", 100, bytes).size(), 128u); // at most 64 bytes
    EXPECT_EQ(F("%*ph", 4, nullptr), "(null)");
    EXPECT_EQ(F("%*ph", 4, reinterpret_cast<void *>(16)), "(efault)");
    // Truncation stays inside the buffer.
    char small[6];
    ::memset(small, 'x', sizeof(small));
    EXPECT_EQ(vorel::snprintf(small, 5, "%*ph", 4, bytes), 11);
    EXPECT_STREQ(small, "00 1");
    EXPECT_EQ(small[5], 'x');
}

TEST(pointer_ext, addresses_uuids_codes_and_fixed_texts)
{
    u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(F("%pM", mac), "00:11:22:33:44:55");
    EXPECT_EQ(F("%pMR", mac), "55:44:33:22:11:00");
    EXPECT_EQ(F("%pMF", mac), "00-11-22-33-44-55");
    EXPECT_EQ(F("%pm", mac), "001122334455");
    EXPECT_EQ(F("%pmR", mac), "554433221100");
    EXPECT_EQ(F("%pM", nullptr), "(null)");

    u8 uuid[16];
    for (int i = 0; i < 16; i++)
        uuid[i] = u8(0xa0 + i);
    EXPECT_EQ(F("%pU", uuid), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    EXPECT_EQ(F("%pUb", uuid), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    EXPECT_EQ(F("%pUB", uuid), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    EXPECT_EQ(F("%pUl", uuid), "a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf");
    EXPECT_EQ(F("%pUL", uuid), "A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF");

    u32 phys = 0x0133e000;
    EXPECT_EQ(F("%pa", &phys), "0x0133e000");
    EXPECT_EQ(F("%pad", &phys), "0x0133e000");
    u64 features = 0x0000001200000034ULL;
    EXPECT_EQ(F("%pNF", &features), "0x0000001200000034");
    EXPECT_EQ(F("%pNx", &features), "(%pN?)");

    u32 code = 0x56595559; // 'V' 'Y' 'U' 'Y' as the console holds the word
    EXPECT_EQ(F("%p4cc", &code), "YUYV little-endian (0x56595559)");
    u32 big = code | 0x80000000u;
    EXPECT_EQ(F("%p4cc", &big), "YUYV big-endian (0xd6595559)");
    EXPECT_EQ(F("%p4ch", &code), "VYUY (0x56595559)");
    EXPECT_EQ(F("%p4chR", &code), "YUYV (0x56595559)");
    EXPECT_EQ(F("%p4cl", &code), "YUYV (0x56595559)");
    EXPECT_EQ(F("%p4cb", &code), "VYUY (0x56595559)");
    u32 unprintable = 0x41000a7f;
    EXPECT_EQ(F("%p4ch", &unprintable), "A... (0x41000a7f)");
    EXPECT_EQ(F("%p4cx", &code), "(%p4?)");
    EXPECT_EQ(F("%p4", &code), "(%p4?)");

    EXPECT_EQ(F("%pks", "kernel text"), "kernel text");
    EXPECT_EQ(F("%pus", "user text"), "user text");
    EXPECT_EQ(F("%pkx", "x"), "(einval)");
    EXPECT_EQ(F("%pC", mac), "(%pC?)");
    EXPECT_EQ(F("%.3pC", mac), "(%p");
}

TEST(pointer_ext, pA_warns_once)
{
    static int traps;
    traps = 0;
    hosted_trap_handler = [](unsigned long, const bug_entry *) {
        traps++;
        return true;
    };
    EXPECT_EQ(F("%pA", some_ptr), "(%pA?)");
    EXPECT_EQ(F("%pA", some_ptr), "(%pA?)");
    hosted_trap_handler = nullptr;
    EXPECT_LE(traps, 1);
}

TEST(pointer_ext, ip_addresses)
{
    u8 v4[4] = {192, 168, 1, 10};
    EXPECT_EQ(F("%pI4", v4), "192.168.1.10");
    EXPECT_EQ(F("%pi4", v4), "192.168.001.010");
    EXPECT_EQ(F("%pI4l", v4), "10.1.168.192");
    EXPECT_EQ(F("%pI4h", v4), "192.168.1.10");
    EXPECT_EQ(F("%pI4n", v4), "192.168.1.10");

    struct {
        u8 a[16];
        const char *compressed;
    } v6[] = {
        {{}, "::"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "::ffff:1.2.3.4"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 10, 0, 0, 1}, "fe80::5efe:10.0.0.1"},
        {{0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, "1:0:2:3:4:5:6:7"},
        {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xab, 0xcd, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 9}, "abcd:0:0:1234::9"},
    };
    for (auto &c : v6)
        EXPECT_EQ(F("%pI6c", c.a), c.compressed);
    EXPECT_EQ(F("%pI6", v6[1].a), "2001:0db8:0000:0000:0001:0000:0000:0001");
    EXPECT_EQ(F("%pi6", v6[1].a), "20010db8000000000001000000000001");
    EXPECT_EQ(F("%pIx", v4), "(%pI?)");
    EXPECT_EQ(F("%pix", v4), "(%pi?)");
    EXPECT_EQ(F("%pI4", nullptr), "(null)");

    // Socket addresses: family in the machine's order, port and flow label in network order.
    u8 sin[16] = {};
    u16 fam = 2;
    ::memcpy(sin, &fam, 2);
    sin[2] = 0x1f; // port 8080
    sin[3] = 0x90;
    ::memcpy(sin + 4, v4, 4);
    EXPECT_EQ(F("%pIS", sin), "192.168.1.10");
    EXPECT_EQ(F("%pISp", sin), "192.168.1.10:8080");
    EXPECT_EQ(F("%piSpl", sin), "010.001.168.192:8080");
    u8 sin6[28] = {};
    fam = 10;
    ::memcpy(sin6, &fam, 2);
    sin6[2] = 0x01; // port 443
    sin6[3] = 0xbb;
    sin6[4] = 0xf1; // flow information: the label is the low 28 bits
    sin6[5] = 0x23;
    sin6[6] = 0x45;
    sin6[7] = 0x67;
    ::memcpy(sin6 + 8, v6[6].a, 16);
    u32 scope = 3;
    ::memcpy(sin6 + 24, &scope, 4);
    EXPECT_EQ(F("%pISc", sin6), "::1");
    EXPECT_EQ(F("%pISpc", sin6), "[::1]:443");
    EXPECT_EQ(F("%pISpfsc", sin6), "[::1]:443/19088743%3");
    EXPECT_EQ(F("%pIS", sin6), "0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(F("%piSs", sin6), "[00000000000000000000000000000001]%3");
    fam = 1;
    ::memcpy(sin6, &fam, 2);
    EXPECT_EQ(F("%pIS", sin6), "(einval)");
}

TEST(pointer_ext, escaped_buffers_and_nested_formats)
{
    const char text[] = "a\tb\n\x01\\";
    EXPECT_EQ(F("%*pE", 6, text), "a\\tb\\n\\001\\"); // a printable backslash passes
    EXPECT_EQ(F("%*pEs", 6, text), "a\\tb\\n\x01\\");
    EXPECT_EQ(F("%*pEh", 3, text), "\\x61\\x09\\x62");
    EXPECT_EQ(F("[%*pE]", 0, text), "[]");
    EXPECT_EQ(F("%pE", text), "a");
    EXPECT_EQ(F("%*pE", 3, nullptr), "(null)");

    auto nested = [](const char *fmt, ...) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        std::string r = F("<%pV>", &vaf);
        va_end(args);
        return r;
    };
    EXPECT_EQ(nested("%d-%s", 42, "x"), "<42-x>");
    char small[8];
    va_format vaf2;
    auto trunc = [&](const char *fmt, ...) {
        va_list args;
        va_start(args, fmt);
        vaf2 = {fmt, &args};
        int n = vorel::snprintf(small, sizeof(small), "ab%pV-cd", &vaf2);
        va_end(args);
        return n;
    };
    EXPECT_EQ(trunc("%s", "0123456789"), 15);
    EXPECT_STREQ(small, "ab01234");
}
