// The pointer extensions: plain %p hashing with its key and modes, hex strings, hardware
// addresses, UUIDs, four-character codes and the fixed texts, and the hashing-mode boot
// options with their messages; %pK under each kptr_restrict setting, context and set of
// credentials; times and dates; device-tree and firmware nodes; 64-bit ranges.
#include <string>

#include <hosted/trap.h>
#include <tests/shared/printk_capture.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/init.h>
#include <vorel/ioport.h>
#include <vorel/notifier.h>
#include <vorel/of.h>
#include <vorel/preempt.h>
#include <vorel/random.h>
#include <vorel/range.h>
#include <vorel/rtc.h>
#include <vorel/sched.h>
#include <vorel/siphash.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/time64.h>
#include <vorel/vsprintf_internal.h>

using namespace vorel;

namespace {

// Formats through the vsnprintf under test and returns the text as a string. The 512-byte buffer
// leaves room for the longest case here, the 128 hex digits of a 64-byte dump; anything past 511
// characters would be cut without notice.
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
    // The three values are copied by the member initializers, before the constructor body clears
    // the live ones. A test may therefore set a key or a mode freely and still leave the state as
    // it found it.
    ptr_key_state key = ptr_key;
    u8 raw = no_hash_pointers;
    int weak = debug_boot_weak_hash;
    hash_state_guard()
    {
        // Without a key plain %p prints the placeholder, which gives each guarded test the same
        // starting point whatever ran before it.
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

// Uses the C library's snprintf rather than the one under test, so a fault in the tested number
// formatting cannot hide itself in the expected text.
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
    // Before a key exists the function reports -EBUSY, so h must not be read until the later call
    // succeeds.
    EXPECT_EQ(ptr_to_hashval(some_ptr, &h), -EBUSY);
    EXPECT_EQ(F("%p", some_ptr), "(ptrval)");
    EXPECT_EQ(F("[%12p]", some_ptr), "[(ptrval)]"); // the width is the pointer's own
    // From here on the key is filled, and the same directive changes from the placeholder to the
    // hash.
    EXPECT_EQ(fill_ptr_key(), 0);
    // The hash is the keyed SipHash of the address with the key the generator gave.
    u32 want = u32(siphash_1u32(0xc0123456, &ptr_key.key));
    EXPECT_TRUE(ptr_key.key.key[0] || ptr_key.key.key[1]);
    // An assertion that ends the test on failure, because h is read right after it and would be
    // uninitialized.
    ASSERT_EQ(ptr_to_hashval(some_ptr, &h), 0);
    EXPECT_EQ(h, want);
    EXPECT_EQ(F("%p", some_ptr), hex8(want));
    // The same address has to print the same text each time, so that lines of a log can be matched
    // with one another.
    EXPECT_EQ(F("%p", some_ptr), F("%p", some_ptr));
    EXPECT_NE(F("%p", some_ptr), F("%p", reinterpret_cast<void *>(0xc0123457)));
    // NULL and error values print raw; %px is raw in every mode.
    EXPECT_EQ(F("%p", nullptr), "00000000");
    // -ENOMEM is -12, which is fffffff4 in 32 bits. Error values are shown as they are because a
    // hash would hide the code and they reveal no address.
    EXPECT_EQ(F("%p", ERR_PTR(-ENOMEM)), "fffffff4");
    EXPECT_EQ(F("%px", some_ptr), "c0123456");
    // This pointer holds no error code, so %pe has no error to show and prints the hash as plain
    // %p does.
    EXPECT_EQ(F("%pe", some_ptr), hex8(want));
    // Letters without an extension are the plain form.
    EXPECT_EQ(F("%pq", some_ptr), hex8(want));
}

// The generator is not seeded yet: the key waits for it, and %p keeps printing the placeholder.
TEST(pointer_hash, init_hashval_waits_for_the_generator)
{
    hash_state_guard g;
    EXPECT_EQ(F("%p", some_ptr), "(ptrval)");
    // The test has meaning only while the generator is unseeded, so it stops here if something
    // earlier in the process has seeded it.
    ASSERT_FALSE(rng_is_initialized());
    // Having to wait is not a failure: the call returns 0 although the key stays unfilled.
    EXPECT_EQ(vsprintf_init_hashval(), 0);
    EXPECT_FALSE(ptr_key.filled);
    EXPECT_EQ(F("%p", some_ptr), "(ptrval)");
}

TEST(pointer_hash, weak_hash_and_raw_modes)
{
    hash_state_guard g;
    debug_boot_weak_hash = 1;
    // The weak hash is a plain multiplication that wraps at 32 bits, hence the unsigned operands.
    // It needs no key: the guard has cleared it, yet a number is printed instead of the
    // placeholder.
    EXPECT_EQ(F("%p", some_ptr), hex8(0xc0123456u * 0x61c88647u));
    // Each mode is tested alone, so the weak hash is switched off before raw printing is switched
    // on.
    debug_boot_weak_hash = 0;
    no_hash_pointers = 1;
    EXPECT_EQ(F("%p", some_ptr), "c0123456");
}

TEST(pointer_hash, boot_options_and_finalize)
{
    hash_state_guard g;
    // Finds a registered option by its exact name in the table between the two section bounds, or
    // returns null. Calling the handler from the table checks the registration as well as the
    // function.
    auto option = [](const char *name) -> const boot_option_entry * {
        for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++)
            if (!::strcmp(p->str, name))
                return p;
        return nullptr;
    };
    auto *hp = option("hash_pointers");
    auto *nhp = option("no_hash_pointers");
    auto *weak = option("debug_boot_weak_hash");
    // The entries are dereferenced from the next line on, so a missing option has to end the test
    // here.
    ASSERT_TRUE(hp && nhp && weak);
    EXPECT_TRUE(hp->early && nhp->early && weak->early);
    // In the messages \001 is a complete octal escape and the digit after it is the log level: 6
    // for information, 4 for a warning. An accepted mode is logged at 6, an empty or unknown one
    // at 4.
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
        // The handler takes a non-const char pointer, so it gets a writable copy rather than the
        // literal. The longest values have nine characters and fit easily.
        char val[32];
        ::strcpy(val, c.val);
        // An empty or unknown value still returns 0, since it is handled by falling back to auto
        // rather than refused.
        EXPECT_EQ(hp->setup_func(val), 0);
        ASSERT_FALSE(test_log::lines().empty()) << c.val;
        EXPECT_EQ(test_log::lines()[0], c.msg);
        // Drops the message of the handler, so the count below covers only what
        // hash_pointers_finalize prints.
        test_log::clear();
        // The argument stands for slab debugging being off. Raw mode is not reset between rows, so
        // "always" coming after "neverever" also proves that raw printing is switched off again.
        hash_pointers_finalize(false);
        EXPECT_EQ(no_hash_pointers != 0, c.raw_after_auto_finalize) << c.val;
        // The notice: fifteen warning lines, boxed.
        EXPECT_EQ(test_log::lines().size(), c.raw_after_auto_finalize ? 15u : 0u) << c.val;
    }
    test_log::clear();
    // An option given without a value arrives as a null pointer and is treated like the empty
    // string. It also leaves the mode at auto for the next check.
    EXPECT_EQ(hp->setup_func(nullptr), 0);
    EXPECT_EQ(test_log::text(), "\0014Hash pointers mode empty; falling back to auto.\n");
    // Auto follows slab debugging.
    test_log::clear();
    hash_pointers_finalize(true);
    EXPECT_EQ(no_hash_pointers, 1);
    // Fixed positions are indexed below, so the number of lines must be certain first.
    ASSERT_EQ(test_log::lines().size(), 15u);
    // The border is 58 characters wide, and the text lines are padded with spaces to the same
    // width so that the box closes.
    EXPECT_EQ(test_log::lines()[0], "\0014" + std::string(58, '*') + "\n");
    EXPECT_EQ(test_log::lines()[3], "\0014** This system shows unhashed kernel memory addresses   **\n");
    EXPECT_EQ(test_log::lines()[11], "\0014** Use hash_pointers=always to force this mode off      **\n");
    char empty[1] = "";
    // This older spelling has the effect of "never": pointers stay raw after finalizing even with
    // slab debugging off.
    EXPECT_EQ(nhp->setup_func(empty), 0);
    hash_pointers_finalize(false);
    EXPECT_EQ(no_hash_pointers, 1);
    test_log::clear();
    EXPECT_EQ(weak->setup_func(empty), 0);
    EXPECT_EQ(debug_boot_weak_hash, 1);
    EXPECT_EQ(test_log::text(), "\0016debug_boot_weak_hash enabled\n");
    // The guard restores the key and the two flags but not the mode chosen by the option, so the
    // test leaves that at "always" instead of the auto set above.
    char always[] = "always";
    hp->setup_func(always);
}

TEST(pointer_ext, hex_strings)
{
    u8 bytes[100];
    // Multiplying by 17 doubles the hex digit, 1 to 11 and 2 to 22, so a misplaced byte is easy to
    // see. From index 16 on the product wraps in the byte: 272 becomes 10 in hex.
    for (int i = 0; i < 100; i++)
        bytes[i] = u8(i * 17);
    // For %ph the width is the number of bytes to dump, not a padding width. Without one a single
    // byte is printed, and zero prints nothing.
    EXPECT_EQ(F("%*ph", 4, bytes), "00 11 22 33");
    EXPECT_EQ(F("%*phC", 3, bytes), "00:11:22");
    EXPECT_EQ(F("%*phD", 3, bytes), "00-11-22");
    EXPECT_EQ(F("%*phN", 3, bytes), "001122");
    EXPECT_EQ(F("%ph", bytes), "00");
    EXPECT_EQ(F("[%*ph]", 0, bytes), "[]");
    // 100 bytes are asked for but 64 are dumped, at two digits each without separators.
    EXPECT_EQ(F("%*phN", 100, bytes).size(), 128u); // at most 64 bytes
    EXPECT_EQ(F("%*ph", 4, nullptr), "(null)");
    EXPECT_EQ(F("%*ph", 4, reinterpret_cast<void *>(16)), "(efault)");
    // Truncation stays inside the buffer.
    char small[6];
    ::memset(small, 'x', sizeof(small));
    // The return value is the length of the full text, four pairs and three spaces. Only four
    // characters and the terminator fit in a size of 5, and the last byte of the array, outside
    // that size, must keep its fill.
    EXPECT_EQ(vorel::snprintf(small, 5, "%*ph", 4, bytes), 11);
    EXPECT_STREQ(small, "00 1");
    EXPECT_EQ(small[5], 'x');
}

TEST(pointer_ext, addresses_uuids_codes_and_fixed_texts)
{
    u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(F("%pM", mac), "00:11:22:33:44:55");
    // R reverses the byte order and F changes the separator to a dash; the small m drops
    // separators altogether.
    EXPECT_EQ(F("%pMR", mac), "55:44:33:22:11:00");
    EXPECT_EQ(F("%pMF", mac), "00-11-22-33-44-55");
    EXPECT_EQ(F("%pm", mac), "001122334455");
    EXPECT_EQ(F("%pmR", mac), "554433221100");
    EXPECT_EQ(F("%pM", nullptr), "(null)");

    u8 uuid[16];
    // The bytes count up from a0, so each pair of digits tells its index. The l forms reverse the
    // bytes inside the first three groups only, a0a1a2a3 to a3a2a1a0, and the capital letter
    // selects capital digits.
    for (int i = 0; i < 16; i++)
        uuid[i] = u8(0xa0 + i);
    EXPECT_EQ(F("%pU", uuid), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    EXPECT_EQ(F("%pUb", uuid), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    EXPECT_EQ(F("%pUB", uuid), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    EXPECT_EQ(F("%pUl", uuid), "a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf");
    EXPECT_EQ(F("%pUL", uuid), "A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF");

    // Physical and DMA addresses are passed by reference, and the digits are padded to the full
    // size of the type: eight here, sixteen for the 64-bit feature mask below.
    u32 phys = 0x0133e000;
    EXPECT_EQ(F("%pa", &phys), "0x0133e000");
    EXPECT_EQ(F("%pad", &phys), "0x0133e000");
    u64 features = 0x0000001200000034ULL;
    EXPECT_EQ(F("%pNF", &features), "0x0000001200000034");
    EXPECT_EQ(F("%pNx", &features), "(%pN?)");

    u32 code = 0x56595559; // 'V' 'Y' 'U' 'Y' as the console holds the word
    EXPECT_EQ(F("%p4cc", &code), "YUYV little-endian (0x56595559)");
    // Bit 31 marks the code as big-endian. It is removed from the last character, d6 back to 56 or
    // 'V', but stays in the number in parentheses.
    u32 big = code | 0x80000000u;
    EXPECT_EQ(F("%p4cc", &big), "YUYV big-endian (0xd6595559)");
    // The h form takes the characters from the highest byte down, while the cc form above starts
    // at the lowest. Adding R turns the order round.
    EXPECT_EQ(F("%p4ch", &code), "VYUY (0x56595559)");
    EXPECT_EQ(F("%p4chR", &code), "YUYV (0x56595559)");
    EXPECT_EQ(F("%p4cl", &code), "YUYV (0x56595559)");
    EXPECT_EQ(F("%p4cb", &code), "VYUY (0x56595559)");
    // Only 0x41 is printable here; the bytes 00, 0a and 7f each become a dot.
    u32 unprintable = 0x41000a7f;
    EXPECT_EQ(F("%p4ch", &unprintable), "A... (0x41000a7f)");
    EXPECT_EQ(F("%p4cx", &code), "(%p4?)");
    EXPECT_EQ(F("%p4", &code), "(%p4?)");

    EXPECT_EQ(F("%pks", "kernel text"), "kernel text");
    EXPECT_EQ(F("%pus", "user text"), "user text");
    // The pointer itself is valid; the error comes from the letter after %pk, which must say what
    // kind of string is meant.
    EXPECT_EQ(F("%pkx", "x"), "(einval)");
    EXPECT_EQ(F("%pC", mac), "(%pC?)");
    // The fixed texts obey the precision like any other string, so three characters remain.
    EXPECT_EQ(F("%.3pC", mac), "(%p");
}

TEST(pointer_ext, pA_warns_once)
{
    // The handler is a lambda without captures, so the counter has to be static to be reachable
    // from it. It is set to zero separately because a static keeps its value if the test is run
    // again.
    static int traps;
    traps = 0;
    hosted_trap_handler = [](unsigned long, const bug_entry *) {
        traps++;
        return true;
    };
    EXPECT_EQ(F("%pA", some_ptr), "(%pA?)");
    EXPECT_EQ(F("%pA", some_ptr), "(%pA?)");
    hosted_trap_handler = nullptr;
    // At most one rather than exactly one: a warning given once per process may already have been
    // used up before this test.
    EXPECT_LE(traps, 1);
}

TEST(pointer_ext, ip_addresses)
{
    u8 v4[4] = {192, 168, 1, 10};
    EXPECT_EQ(F("%pI4", v4), "192.168.1.10");
    // The small i pads each part to three digits, and l reads the bytes in reverse. The h form
    // matches the network form because the machine is big-endian.
    EXPECT_EQ(F("%pi4", v4), "192.168.001.010");
    EXPECT_EQ(F("%pI4l", v4), "10.1.168.192");
    EXPECT_EQ(F("%pI4h", v4), "192.168.1.10");
    EXPECT_EQ(F("%pI4n", v4), "192.168.1.10");

    // The longest run of zero groups becomes "::", and the first one wins a tie, as in
    // 2001:db8::1:0:0:1. A single zero group stays 0. Mapped and 5efe addresses end in dotted
    // form.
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
    // The family is copied from a native u16, whereas the port is written byte by byte: 1f 90 is
    // 31 * 256 + 144 = 8080.
    u16 fam = 2;
    ::memcpy(sin, &fam, 2);
    sin[2] = 0x1f; // port 8080
    sin[3] = 0x90;
    ::memcpy(sin + 4, v4, 4);
    EXPECT_EQ(F("%pIS", sin), "192.168.1.10");
    EXPECT_EQ(F("%pISp", sin), "192.168.1.10:8080");
    // The l reverses the address bytes but leaves the port alone.
    EXPECT_EQ(F("%piSpl", sin), "010.001.168.192:8080");
    u8 sin6[28] = {};
    fam = 10;
    ::memcpy(sin6, &fam, 2);
    sin6[2] = 0x01; // port 443
    sin6[3] = 0xbb;
    // The top four bits are set on purpose to show that they are masked off: f1234567 becomes
    // 01234567, printed as 19088743 in decimal.
    sin6[4] = 0xf1; // flow information: the label is the low 28 bits
    sin6[5] = 0x23;
    sin6[6] = 0x45;
    sin6[7] = 0x67;
    ::memcpy(sin6 + 8, v6[6].a, 16);
    u32 scope = 3;
    ::memcpy(sin6 + 24, &scope, 4);
    EXPECT_EQ(F("%pISc", sin6), "::1");
    // A port, flow label or scope puts the address in brackets, so that its colons cannot be
    // confused with the one before the port.
    EXPECT_EQ(F("%pISpc", sin6), "[::1]:443");
    EXPECT_EQ(F("%pISpfsc", sin6), "[::1]:443/19088743%3");
    EXPECT_EQ(F("%pIS", sin6), "0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(F("%piSs", sin6), "[00000000000000000000000000000001]%3");
    // Only the family changes; the address bytes stay in place, so the error must come from the
    // unsupported family alone.
    fam = 1;
    ::memcpy(sin6, &fam, 2);
    EXPECT_EQ(F("%pIS", sin6), "(einval)");
}

TEST(pointer_ext, escaped_buffers_and_nested_formats)
{
    const char text[] = "a\tb\n\x01\\";
    // The width counts the source bytes: a, tab, b, newline, 01 and backslash. By default the
    // unprintable ones are escaped; s limits this to white space, so 01 passes raw, and h escapes
    // each byte in hex.
    EXPECT_EQ(F("%*pE", 6, text), "a\\tb\\n\\001\\"); // a printable backslash passes
    EXPECT_EQ(F("%*pEs", 6, text), "a\\tb\\n\x01\\");
    EXPECT_EQ(F("%*pEh", 3, text), "\\x61\\x09\\x62");
    EXPECT_EQ(F("[%*pE]", 0, text), "[]");
    EXPECT_EQ(F("%pE", text), "a");
    EXPECT_EQ(F("%*pE", 3, nullptr), "(null)");

    // %pV formats a second format string with its own argument list, passed by pointer. The result
    // must be built before va_end, while that list is still valid.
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
    // The full length is 2 + 10 + 3 = 15, so the nested text and what follows it are counted
    // although seven characters fit in the buffer.
    EXPECT_EQ(trunc("%s", "0123456789"), 15);
    EXPECT_STREQ(small, "ab01234");
}

namespace {

void *const kaddr = reinterpret_cast<void *>(0xc0123456);

// Runs with current's credentials replaced by a copy that the caller adjusts.
struct cred_swap {
    // Initializers run in declaration order and before the constructor body, so the saved pointers
    // are those in force before the swap.
    cred c = init_cred;
    const cred *saved_real = current->real_cred;
    const cred *saved = current->cred;
    int saved_restrict = kptr_restrict;
    cred_swap() { current->cred = current->real_cred = &c; }
    ~cred_swap()
    {
        // Undone before c is destroyed, so current never keeps a pointer to a dead object; the
        // restriction level goes back with it.
        current->cred = saved;
        current->real_cred = saved_real;
        kptr_restrict = saved_restrict;
    }
};

} // namespace

TEST(pointer_restricted, pK_follows_kptr_restrict_the_context_and_the_credentials)
{
    struct pk_case {
        const char *name;
        int restrict;
        s32 context; // preempt-count offset of the context the directive runs in
        bool syslog;
        bool ids_differ;
        const char *fmt;
        const char *want; // NULL: as plain %p
    };
    static constexpr pk_case cases[] = {
        {"0 prints as plain %p", 0, 0, false, false, "%pK", nullptr},
        {"1 with CAP_SYSLOG shows the address", 1, 0, true, false, "%pK", "c0123456"},
        {"1 without CAP_SYSLOG hides it", 1, 0, false, false, "%pK", "00000000"},
        {"1 with differing ids hides it", 1, 0, true, true, "%pK", "00000000"},
        {"1 in a hard interrupt", 1, HARDIRQ_OFFSET, true, false, "%pK", "pK-error"},
        {"1 serving a softirq", 1, SOFTIRQ_OFFSET, true, false, "%pK", "pK-error"},
        {"1 in an NMI", 1, NMI_OFFSET, true, false, "%pK", "pK-error"},
        {"1 in a hard interrupt, wide", 1, HARDIRQ_OFFSET, true, false, "%12pK|", "    pK-error|"},
        {"2 hides it from everyone", 2, 0, true, false, "%pK", "00000000"},
        {"3 as 2", 3, 0, true, false, "%pK", "00000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cred_swap s;
        if (!c.syslog)
            s.c.cap_effective &= ~(kernel_cap_t(1) << CAP_SYSLOG);
        if (c.ids_differ)
            s.c.euid = 1000;
        kptr_restrict = c.restrict;
        // Taken under the same setting but in task context, to serve as the expected text where
        // plain %p output depends on the current hashing state.
        std::string plain = F("%p", kaddr);
        preempt_count_add(c.context);
        std::string got = F(c.fmt, kaddr);
        // Balances the addition before anything is checked, so that the test framework does not
        // run in the simulated interrupt context.
        preempt_count_sub(c.context);
        EXPECT_EQ(got, c.want ? std::string(c.want) : plain);
    }
    {
        cred_swap s;
        s.c.egid = 5;
        kptr_restrict = 1;
        EXPECT_EQ(F("%pK", kaddr), "00000000") << "a differing group id hides it as well";
    }
}

TEST(pointer_time, times_and_dates_with_their_letters)
{
    time64_t zero = 0, later = 1234567890;
    // Seconds first, then minutes, hours, day, month from 0 and year from 1900: 126 stands for
    // 2026. With r the stored 0126 and 00 are printed instead.
    rtc_time rtc = {5, 4, 3, 2, 0, 126, 0, 0, 0};
    timespec64 ts = {1, 500000000};
    struct time_case {
        const char *fmt;
        const void *arg;
        const char *want;
    };
    const time_case cases[] = {
        {"%ptT", &zero, "1970-01-01T00:00:00"},
        {"%ptTd", &zero, "1970-01-01"},
        {"%ptTt", &zero, "00:00:00"},
        {"%ptTr", &zero, "0070-00-01T00:00:00"},
        {"%ptTdr", &zero, "0070-00-01"},
        {"%ptTs", &zero, "1970-01-01 00:00:00"},
        {"%ptTdt", &zero, "1970-01-01T00:00:00"},
        {"%ptT", &later, "2009-02-13T23:31:30"},
        {"%ptR", &rtc, "2026-01-02T03:04:05"},
        {"%ptRt", &rtc, "03:04:05"},
        {"%ptRr", &rtc, "0126-00-02T03:04:05"},
        {"%ptS", &ts, "1970-01-01T00:00:01.500000000"},
        {"%ptSp", &ts, "1.500000000"},
        {"%ptSs", &ts, "1970-01-01 00:00:01.500000000"},
        {"%ptX", &zero, "(%pt?)"},
        {"%pt", &zero, "(%pt?)"},
        {"%ptT", nullptr, "(null)"},
        {"%ptR", reinterpret_cast<void *>(16), "(efault)"},
        // The directive ends at the first character that is not a letter or digit.
        {"%ptT: s", &zero, "1970-01-01T00:00:00: s"},
        {"%ptR is", &rtc, "2026-01-02T03:04:05 is"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(F(c.fmt, c.arg), c.want) << c.fmt;
}

namespace {

// / -> soc@d000000 -> serial@d006400 (phandle 5, populated, two compatible strings).
struct small_tree {
    device_node root = {}, soc = {}, serial = {};
    char compat_value[40] = "nintendo,hollywood-serial\0ns16550";
    // The length covers both strings with their terminators, 25 + 1 + 7 + 1 = 34, which is how the
    // second string is found after the first. The pointer refers to the array in the same object,
    // so a copy of the tree would still use the original.
    property compat = {"compatible", 34, compat_value, nullptr, 0};
    small_tree()
    {
        for (device_node *n : {&root, &soc, &serial}) {
            n->fwnode.ops = &of_fwnode_ops;
            INIT_LIST_HEAD(&n->fwnode.suppliers);
            INIT_LIST_HEAD(&n->fwnode.consumers);
        }
        // The root has an empty name, so "/" is expected for it by path and by own name alike.
        root.full_name = "";
        soc.full_name = "soc@d000000";
        soc.parent = &root;
        root.child = &soc;
        serial.full_name = "serial@d006400";
        serial.name = "serial";
        serial.parent = &soc;
        soc.child = &serial;
        serial.phandle = 5;
        serial.flags = 1ul << OF_POPULATED;
        serial.properties = &compat;
    }
};

} // namespace

TEST(pointer_nodes, device_tree_nodes_by_each_modifier)
{
    small_tree t;
    struct node_case {
        const char *fmt;
        const device_node *np;
        const char *want;
    };
    const node_case cases[] = {
        {"%pOF", &t.serial, "/soc@d000000/serial@d006400"},
        {"%pOFf", &t.serial, "/soc@d000000/serial@d006400"},
        {"%pOF", &t.soc, "/soc@d000000"},
        {"%pOF", &t.root, "/"},
        {"%pOFn", &t.serial, "serial"},
        {"%pOFp", &t.serial, "5"},
        {"%pOFP", &t.serial, "serial@d006400"},
        {"%pOFP", &t.root, "/"},
        {"%pOFF", &t.serial, "--P-"},
        {"%pOFc", &t.serial, "nintendo,hollywood-serial"},
        {"%pOFC", &t.serial, "\"nintendo,hollywood-serial\",\"ns16550\""},
        {"%pOFc|", &t.soc, "|"},
        {"%pOFC|", &t.soc, "|"},
        {"%pOFfp", &t.serial, "/soc@d000000/serial@d006400:5"},
        {"%pOFnpF", &t.serial, "serial:5:--P-"},
        {"%20pOFn|", &t.serial, "              serial|"},
        {"%-8pOFp|", &t.serial, "5       |"},
        {"%.6pOFc", &t.serial, "ninten"},
        {"%pOFx", &t.serial, "/soc@d000000/serial@d006400"},
        {"%pOx", &t.serial, "(%pO?)"},
        {"%pO", &t.serial, "(%pO?)"},
        {"%pOF", nullptr, "(null)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(F(c.fmt, c.np), c.want) << c.fmt;
    // Together the four bits fill each position of the flag text, where the populated bit alone
    // left dashes in the other three.
    t.serial.flags = (1ul << 1) | (1ul << OF_DETACHED) | (1ul << OF_POPULATED) | (1ul << OF_POPULATED_BUS);
    EXPECT_EQ(F("%pOFF", &t.serial), "DdPB");
}

namespace {

const char *named_fwnode_name(const fwnode_handle *) { return "irqchip@1"; }
// With no other operation set, such a node cannot report a parent, so %pfw and %pfwP give the same
// text.
constexpr fwnode_operations named_ops = {.get_name = named_fwnode_name};

} // namespace

TEST(pointer_nodes, firmware_nodes_full_and_own_names)
{
    small_tree t;
    fwnode_handle named = {};
    named.ops = &named_ops;
    struct fw_case {
        const char *fmt;
        const fwnode_handle *fw;
        const char *want;
    };
    const fw_case cases[] = {
        {"%pfw", &t.serial.fwnode, "/soc@d000000/serial@d006400"},
        {"%pfwf", &t.serial.fwnode, "/soc@d000000/serial@d006400"},
        {"%pfwP", &t.serial.fwnode, "serial@d006400"},
        {"%pfwP", &t.root.fwnode, "/"},
        {"%pfw", &t.root.fwnode, "/"},
        {"%pfw", &named, "irqchip@1"},
        {"%pfwP", &named, "irqchip@1"},
        {"%16pfwP|", &named, "       irqchip@1|"},
        {"%pfx", &named, "(%pf?)"},
        {"%pf", &named, "(%pf?)"},
        {"%pfw", nullptr, "(null)"},
        {"%pfw", reinterpret_cast<const fwnode_handle *>(-2), "(efault)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(F(c.fmt, c.fw), c.want) << c.fmt;
}

TEST(pointer_resource, a_64_bit_range_prints_both_bounds_in_18_characters)
{
    // Each bound takes 0x and 16 digits even when the value is small. Equal bounds are printed
    // once.
    range a = {0x1000, 0x1fff}, one = {0xfffffffff0000000ull, 0xfffffffff0000000ull};
    EXPECT_EQ(F("%pra", &a), "[range 0x0000000000001000-0x0000000000001fff]");
    EXPECT_EQ(F("%pra", &one), "[range 0xfffffffff0000000]");
    EXPECT_EQ(F("%30pra|", &one), "    [range 0xfffffffff0000000]|");
    EXPECT_EQ(F("%pra", nullptr), "(null)");
}

// %pR decodes the type, the unset size and the attribute words; %pr prints the flags raw, as
// does %pR of a resource of no known type.
TEST(pointer_resource, resources_by_type_with_decoded_or_raw_flags)
{
    struct resource_case {
        const char *fmt;
        resource_size_t start, end;
        unsigned long flags;
        const char *want;
    };
    // An unset resource shows its size instead of its place: 0x0d8003ff - 0x0d800000 + 1 = 0x400.
    // Interrupts and DMA channels are decimal, ports have four hex digits and bus numbers two.
    const resource_case cases[] = {
        {"%pR", 0x0d800000, 0x0d8003ff, IORESOURCE_MEM, "[mem 0x0d800000-0x0d8003ff]"},
        {"%pR", 0x0d800000, 0x0d8003ff, IORESOURCE_MEM | IORESOURCE_UNSET, "[mem size 0x00000400]"},
        {"%pr", 0x0d800000, 0x0d8003ff, IORESOURCE_MEM, "[mem 0x0d800000-0x0d8003ff flags 0x200]"},
        {"%pr", 0x0d800000, 0x0d8003ff, IORESOURCE_MEM | IORESOURCE_UNSET,
         "[mem 0x0d800000-0x0d8003ff flags 0x20000200]"},
        {"%pR", 5, 5, IORESOURCE_IRQ, "[irq 5]"},
        {"%pR", 2, 3, IORESOURCE_DMA, "[dma 2-3]"},
        {"%pR", 0x2e, 0x2f, IORESOURCE_IO, "[io  0x002e-0x002f]"},
        {"%pR", 0, 0xff, IORESOURCE_BUS, "[bus 00-ff]"},
        {"%pR", 0x1000, 0x1fff, IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW |
                                    IORESOURCE_DISABLED,
         "[mem 0x00001000-0x00001fff 64bit pref window disabled]"},
        {"%pR", 0x1000, 0x1fff, IORESOURCE_PREFETCH, "[??? 0x00001000-0x00001fff flags 0x2000]"},
        {"%pR", 0x1000, 0x1000, 0, "[??? 0x00001000 flags 0x0]"},
        {"%40pR|", 0x1000, 0x1fff, IORESOURCE_MEM, "             [mem 0x00001000-0x00001fff]|"},
        {"%-30pR|", 5, 5, IORESOURCE_IRQ, "[irq 5]                       |"},
    };
    for (const auto &c : cases) {
        // A new resource for each row, linked to no parent, sibling or child; its name does not
        // appear in the expected text.
        resource r = {c.start, c.end, "r", c.flags, IORES_DESC_NONE, nullptr, nullptr, nullptr};
        // The flags are added in hex because several rows share the same format and would
        // otherwise look alike in a failure.
        EXPECT_EQ(F(c.fmt, &r), c.want) << c.fmt << " " << std::hex << c.flags;
    }
    EXPECT_EQ(F("%pR", nullptr), "(null)");
    EXPECT_EQ(F("%pr", reinterpret_cast<const resource *>(8)), "(efault)");
}
