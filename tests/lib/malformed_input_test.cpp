// Malformed and over-long input into every parser and decoder: each returns an error or a
// bounded result.  Inputs sit in heap blocks of exactly their size, so that any read or write
// past them is caught by the address sanitizer.  Random inputs use a fixed seed.
#include <random>

#include <tests/shared/printk_capture.h>
#include <vorel/base64.h>
#include <vorel/cmdline.h>
#include <vorel/earlycpio.h>
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/kstrtox.h>
#include <vorel/parser.h>
#include <vorel/string_helpers.h>

using namespace vorel;

namespace {

// Text of the characters parsers care about, plus arbitrary bytes.
std::string random_text(std::mt19937 &rng, size_t len)
{
    // The closing NUL of the array is excluded by the sizeof - 1 below, so it can never be picked.
    static const char alphabet[] = "0123456789abcdefxX+-=,\" \t\n%*[]^sdiuocnhlLz:KkMmGgTtPpEe\\";
    std::string s;
    for (size_t i = 0; i < len; i++) {
        // About one character in eight is an arbitrary byte from 1 to 255. Zero is left out so
        // that the string's length is exactly len, on which the end pointer checks rely.
        if (rng() % 8 == 0)
            s += char(1 + rng() % 255);
        else
            s += alphabet[rng() % (sizeof(alphabet) - 1)];
    }
    return s;
}

// A NUL-terminated copy in a block of exactly its size.
struct exact {
    std::unique_ptr<char[]> p;
    explicit exact(const std::string &s) : p(new char[s.size() + 1])
    {
        // The terminator is the last byte of the block, so reading even one byte past it leaves
        // the allocation.
        memcpy(p.get(), s.c_str(), s.size() + 1);
    }
    char *get() { return p.get(); }
};

TEST(malformed_input, parsers_stay_in_bounds_and_return_bounded_results)
{
    std::mt19937 rng(2026);
    for (int step = 0; step < 4000; step++) {
        // About a quarter of the texts may reach 599 characters; the others stay below 40, where
        // edge cases are more frequent.
        size_t len = rng() % 4 == 0 ? rng() % 600 : rng() % 40;
        std::string text = random_text(rng, len);
        // One generator runs through all steps, so repeating a reported step means replaying the
        // run from the seed and not starting at that step.
        SCOPED_TRACE("seed 2026 step " + std::to_string(step));

        {
            exact e(text);
            unsigned long long u;
            long long s;
            bool b;
            int r = kstrtoull(e.get(), rng() % 17, &u);
            EXPECT_TRUE(r == 0 || r == -EINVAL || r == -ERANGE);
            r = kstrtoll(e.get(), 0, &s);
            EXPECT_TRUE(r == 0 || r == -EINVAL || r == -ERANGE);
            r = kstrtobool(e.get(), &b);
            EXPECT_TRUE(r == 0 || r == -EINVAL);
            char *end;
            simple_strtoull(e.get(), &end, 0);
            // The end may be the terminator at offset len, but nothing beyond it.
            EXPECT_TRUE(end >= e.get() && end <= e.get() + len);
            simple_strntoll(e.get(), &end, 16, rng() % 8);
            EXPECT_TRUE(end >= e.get() && end <= e.get() + len);
            memparse(e.get(), &end);
            EXPECT_TRUE(end >= e.get() && end <= e.get() + len);
        }
        {
            exact e(text);
            int ints[6];
            char *rest = get_options(e.get(), 6, ints);
            // Element 0 holds the count, so an array of 6 leaves room for 5 values.
            EXPECT_TRUE(ints[0] >= 0 && ints[0] <= 5);
            EXPECT_TRUE(rest >= e.get() && rest <= e.get() + len);
            get_options(e.get(), 0, ints);
            EXPECT_GE(ints[0], 0);
            parse_option_str(e.get(), "ab");
        }
        {
            exact e(text);
            char *args = e.get();
            while (*args) {
                char *param, *val;
                char *next = next_arg(args, &param, &val);
                // Strict progress is what ends this loop. A parser that returned its own argument
                // would spin forever, hence an assertion that aborts the test.
                ASSERT_TRUE(next > args && next <= e.get() + len);
                args = next;
            }
        }
        {
            // The scanner with a random format over random text, into bounded fields.
            exact in(text), fmt(random_text(rng, rng() % 12));
            std::string f = fmt.get();
            // Any percent sign rules the format out, since a random conversion could store through
            // arguments that are not passed. The remaining formats are literal text and must
            // convert nothing.
            bool safe = true; // only conversions with a width may write strings
            for (size_t i = 0; i < f.size(); i++)
                if (f[i] == '%')
                    safe = false;
            if (safe) {
                char s[8];
                EXPECT_EQ(vorel::sscanf(in.get(), fmt.get(), s), 0);
            }
            int a = 0, b = 0;
            // %3c stores three characters without a terminator, while %7s needs eight bytes for
            // its seven characters and the NUL.
            char c3[4], s7[8];
            int n = vorel::sscanf(in.get(), "%d %x %3c %7s %7[^,] %i", &a, &b, c3, s7, s7, &a);
            // There are six conversions, and empty input must not give the negative EOF of the
            // standard sscanf.
            EXPECT_TRUE(n >= 0 && n <= 6);
        }
        {
            exact e(text);
            // The null pattern ends the table and its token, 5, is the answer when nothing else
            // matches, so the result stays within 1 to 5.
            static constexpr match_token_entry table[] = {
                {1, "a=%d"}, {2, "b=%s"}, {3, "%u:%x:%o"}, {4, "%10s"}, {5, nullptr}};
            substring args[MAX_OPT_ARGS];
            int tok = match_token(e.get(), table, args);
            EXPECT_TRUE(tok >= 1 && tok <= 5);
            exact pat(random_text(rng, rng() % 10));
            match_wildcard(pat.get(), e.get());
        }
        {
            exact e(text);
            std::unique_ptr<char[]> out(new char[len + 1]);
            int n = string_unescape(e.get(), out.get(), len + 1, UNESCAPE_ANY);
            // An escape sequence is never shorter than what it stands for, so the output cannot
            // outgrow the input.
            EXPECT_TRUE(n >= 0 && size_t(n) <= len);
            std::unique_ptr<char[]> esc(new char[8]);
            int need = string_escape_mem(e.get(), len, esc.get(), 8, ESCAPE_ANY | ESCAPE_HEX, nullptr);
            // The return value is the size the full output needs, not what fitted into the 8
            // bytes; each input byte takes at least one character.
            EXPECT_GE(size_t(need), len);
        }
        {
            // This copy has no terminator, so the decoder must stop by the length it is given.
            std::unique_ptr<char[]> src(new char[len ? len : 1]);
            memcpy(src.get(), text.data(), len);
            // Every four characters give three bytes and up to three left over give at most two
            // more. For len 7 that is 3 + 2 = 5 bytes, in a block of 6.
            std::unique_ptr<u8[]> dst(new u8[len / 4 * 3 + 3]);
            int n = base64_decode(src.get(), int(len), dst.get(), rng() % 2, base64_variant(rng() % 3));
            EXPECT_TRUE(n == -1 || (n >= 0 && size_t(n) <= len / 4 * 3 + 2));
            exact e(text);
            std::unique_ptr<u8[]> bin(new u8[len / 2 + 1]);
            int r = hex2bin(bin.get(), e.get(), len / 2);
            EXPECT_TRUE(r == 0 || r == -EINVAL);
            u8 mac[6];
            mac_pton(e.get(), mac);
        }
    }
}

TEST(malformed_input, cpio_search_over_random_and_mangled_headers)
{
    std::mt19937 rng(77);
    test_log::clear();
    for (int step = 0; step < 3000; step++) {
        // Lengths run from 100 to 499. A cpio header of this format takes 110 bytes, so some
        // buffers are too short for even one.
        size_t len = 100 + rng() % 400;
        std::unique_ptr<u8[]> buf(new u8[len]);
        // Mostly valid-looking hex headers with random fields, sometimes raw bytes.
        for (size_t i = 0; i < len; i++)
            buf[i] = u8("0123456789abcdefABCDEF"[rng() % 22]);
        if (rng() % 2)
            memcpy(buf.get(), rng() % 2 ? "070701" : "070702", 6);
        // Up to eight bytes are overwritten at random places, which may hit the magic number as
        // well as the fields.
        if (rng() % 3 == 0)
            for (int k = 0; k < 8; k++)
                buf[rng() % len] = u8(rng());
        long next = -1;
        cpio_data cd = find_cpio_data("", buf.get(), len, &next);
        if (cd.data) {
            EXPECT_TRUE(static_cast<u8 *>(cd.data) >= buf.get());
            EXPECT_LE(static_cast<u8 *>(cd.data) + cd.size, buf.get() + len) << "seed 77 step " << step;
            // The cast turns a negative offset into a huge one, so this also fails if a file is
            // found but next keeps its initial -1.
            EXPECT_LE(size_t(next), len);
        }
    }
}

} // namespace
