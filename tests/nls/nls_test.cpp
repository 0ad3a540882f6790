// The character-set registry and the built-in tables, with values from the published IBM code
// page 437 and ISO/IEC 8859-1 tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asm/test_points.h>
#include <tests/shared/kernel_boot.h>
#include <vorel/errno.h>
#include <vorel/nls.h>
#include <cstring>

using namespace vorel;

namespace {

struct nls_registry : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // The start-up registrations (a second one is refused as busy).
        static bool registered = false;
        if (!registered) {
            EXPECT_EQ(init_nls_cp437(), 0);
            EXPECT_EQ(init_nls_iso8859_1(), 0);
            registered = true;
        }
    }
};

std::vector<std::string> requests;

int record_request(const char *name, bool)
{
    requests.push_back(name);
    return 0;
}

} // namespace

TEST_F(nls_registry, built_in_tables_load_without_a_module_request_and_others_ask_for_one)
{
    requests.clear();
    hosted_request_module = record_request;
    nls_table *cp437 = load_nls("cp437");
    nls_table *latin1 = load_nls("iso8859-1");
    nls_table *def = load_nls("default");
    ASSERT_NE(cp437, nullptr);
    ASSERT_NE(latin1, nullptr);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(cp437->charset, "cp437");
    EXPECT_STREQ(latin1->charset, "iso8859-1");
    EXPECT_TRUE(requests.empty());

    EXPECT_EQ(load_nls("cp850"), nullptr);
    EXPECT_EQ(requests, (std::vector<std::string>{"nls_cp850"}));

    // The default is the configured set.
    nls_table *dflt = load_nls_default();
    EXPECT_EQ(dflt, latin1);
    unload_nls(dflt);
    unload_nls(def);
    unload_nls(latin1);
    unload_nls(cp437);
    unload_nls(nullptr);
    hosted_request_module = nullptr;
}

TEST_F(nls_registry, a_table_registered_by_the_loader_is_found_and_registration_is_checked)
{
    static nls_table extra = {};
    extra.charset = "cp850";
    extra.alias = "ibm850";
    extra.uni2char = nullptr;
    extra.char2uni = nullptr;
    hosted_request_module = [](const char *name, bool) {
        requests.push_back(name);
        if (!std::strcmp(name, "nls_cp850"))
            EXPECT_EQ(register_nls(&extra), 0);
        return 0;
    };
    requests.clear();
    nls_table *t = load_nls("cp850");
    EXPECT_EQ(t, &extra);
    EXPECT_EQ(requests, (std::vector<std::string>{"nls_cp850"}));
    // The alias finds it too, with no request; a second registration is busy.
    requests.clear();
    EXPECT_EQ(load_nls("ibm850"), &extra);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(register_nls(&extra), -EBUSY);
    unload_nls(&extra);
    unload_nls(t);
    EXPECT_EQ(unregister_nls(&extra), 0);
    EXPECT_EQ(extra.next, nullptr);
    EXPECT_EQ(unregister_nls(&extra), -EINVAL);
    // Unregistered, a lookup asks for the module again.
    hosted_request_module = record_request;
    requests.clear();
    EXPECT_EQ(load_nls("ibm850"), nullptr);
    EXPECT_EQ(requests, (std::vector<std::string>{"nls_ibm850"}));
    hosted_request_module = nullptr;
}

TEST_F(nls_registry, the_byte_tables_encode_decode_and_fold_case)
{
    nls_table *cp437 = load_nls("cp437");
    nls_table *latin1 = load_nls("iso8859-1");
    nls_table *def = load_nls("default");
    ASSERT_TRUE(cp437 && latin1 && def);

    struct uni_case {
        nls_table *t;
        wchar_t16 uni;
        int result;
        u8 byte;
    } enc[] = {
        {cp437, 0x00c7, 1, 0x80}, // C cedilla
        {cp437, 0x00dc, 1, 0x9a}, // U diaeresis
        {cp437, 0x03b1, 1, 0xe0}, // alpha
        {cp437, 0x2592, 1, 0xb1}, // medium shade
        {cp437, 0x20a7, 1, 0x9e}, // peseta
        {cp437, 0x0192, 1, 0x9f}, // f with hook
        {cp437, 0x221a, 1, 0xfb}, // square root
        {cp437, 0x2320, 1, 0xf4}, // top half integral
        {cp437, 0x00a0, 1, 0xff}, // no-break space
        {cp437, 'A', 1, 'A'},
        {cp437, 0x00c6 + 0x100, -EINVAL, 0}, // page 0x01 holds only U+0192
        {cp437, 0x00c0, -EINVAL, 0},         // A grave is not in the set
        {cp437, 0x263a, -EINVAL, 0},         // no page 0x26
        {cp437, 0x0000, -EINVAL, 0},
        {latin1, 0x00c6, 1, 0xc6},
        {latin1, 0x00ff, 1, 0xff},
        {latin1, 0x0152, -EINVAL, 0}, // OE ligature
        {latin1, 0x20ac, -EINVAL, 0},
        {def, 0x00e9, 1, 0xe9},
        {def, 0x0100, -EINVAL, 0},
    };
    for (auto &c : enc) {
        u8 out = 0;
        EXPECT_EQ(c.t->uni2char(c.uni, &out, 1), c.result) << c.t->charset << " " << std::hex << c.uni;
        if (c.result == 1)
            EXPECT_EQ(out, c.byte) << c.t->charset << " " << std::hex << c.uni;
        EXPECT_EQ(c.t->uni2char(c.uni, &out, 0), -ENAMETOOLONG);
    }

    struct byte_case {
        nls_table *t;
        u8 byte;
        int result;
        wchar_t16 uni;
    } dec[] = {
        {cp437, 0x9a, 1, 0x00dc}, {cp437, 0x80, 1, 0x00c7}, {cp437, 0xe1, 1, 0x00df}, {cp437, 0xfe, 1, 0x25a0},
        {cp437, 0x7f, 1, 0x007f}, {cp437, 0x01, 1, 0x0001}, {cp437, 0x00, -EINVAL, 0}, {latin1, 0xa4, 1, 0x00a4},
        {latin1, 0x00, -EINVAL, 0},
    };
    for (auto &c : dec) {
        wchar_t16 u = 0;
        EXPECT_EQ(c.t->char2uni(&c.byte, 1, &u), c.result) << c.t->charset << " " << std::hex << int(c.byte);
        if (c.result == 1)
            EXPECT_EQ(u, c.uni) << c.t->charset << " " << std::hex << int(c.byte);
    }

    // Every byte of code page 437 goes to a unit and back to itself.
    for (unsigned b = 1; b < 256; b++) {
        u8 in = u8(b), out = 0;
        wchar_t16 u = 0;
        ASSERT_EQ(cp437->char2uni(&in, 1, &u), 1) << b;
        ASSERT_EQ(cp437->uni2char(u, &out, 1), 1) << b;
        EXPECT_EQ(out, in);
    }

    struct fold_case {
        nls_table *t;
        u8 upper, lower;
    } pairs[] = {
        {cp437, 'A', 'a'},   {cp437, 0x80, 0x87}, {cp437, 0x8e, 0x84}, {cp437, 0x8f, 0x86},
        {cp437, 0x90, 0x82}, {cp437, 0x92, 0x91}, {cp437, 0x99, 0x94}, {cp437, 0x9a, 0x81},
        {cp437, 0xa5, 0xa4}, {cp437, 0xe4, 0xe5}, {cp437, 0xe8, 0xed}, {latin1, 0xc0, 0xe0},
        {latin1, 0xd6, 0xf6}, {latin1, 0xd8, 0xf8}, {latin1, 0xde, 0xfe}, {def, 'Z', 'z'},
    };
    for (auto &p : pairs) {
        EXPECT_EQ(p.t->lower_table[p.upper], p.lower) << p.t->charset << std::hex << int(p.upper);
        EXPECT_EQ(p.t->upper_table[p.lower], p.upper) << p.t->charset << std::hex << int(p.lower);
    }
    // Bytes without a counterpart keep their value: the multiplication sign, sharp s, y
    // diaeresis; no pairs beyond A-Z in the identity table.
    EXPECT_EQ(latin1->lower_table[0xd7], 0xd7);
    EXPECT_EQ(latin1->upper_table[0xf7], 0xf7);
    EXPECT_EQ(latin1->upper_table[0xdf], 0xdf);
    EXPECT_EQ(latin1->upper_table[0xff], 0xff);
    EXPECT_EQ(def->lower_table[0xc0], 0xc0);
    EXPECT_EQ(cp437->lower_table[0x81], 0x81);
    unload_nls(def);
    unload_nls(latin1);
    unload_nls(cp437);
}
