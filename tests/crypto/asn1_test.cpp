// The BER decoder: the RSA public-key grammar on small keys, lengths, tags, indefinite lengths,
// repeated elements, conditional choices, sub-grammars and their limits, the reserved opcodes
// and the two messages; and malformed input of every kind, each in an exactly sized heap buffer.
#include <array>

#include <tests/crypto/asn1_env.h>
#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>

using namespace asn1_test;
using bytes_t = std::vector<u8>;

namespace {

// The machine matches a SEQUENCE, then an INTEGER with action 1, then an INTEGER with action 0, so
// the expected texts below list action 1 before action 0.
asn1_decoder rsapub() { return grammar(rsapubkey_machine, sizeof(rsapubkey_machine)); }

// Flattens the recorded calls into one comparable line, in call order, each as action:header
// length:tag:value with a space after it. INTEGER 5 under action 1 gives "1:2:02:05 ", and an
// empty value leaves nothing after the last colon, as in "1:2:02: ". The value's offset is left
// out.
std::string calls_text(const recorder &r)
{
    std::string s;
    for (auto &c : r.calls)
        s += std::to_string(c.action) + ":" + std::to_string(c.hdrlen) + ":" + crypto_test::hex(&c.tag, 1) + ":" +
             crypto_test::hex(c.value) + " ";
    return s;
}

} // namespace

TEST(asn1_decoder, rsa_public_key_grammar_cases)
{
    // Where a case fails decides which calls are expected. With 30 07 and only 6 bytes following,
    // the SEQUENCE's own length does not fit, so no action runs. With a seventh byte inside, the
    // fault shows only when the SEQUENCE is closed, after both actions have run. In the 82 00 01
    // case the header length is 4: the tag, the 82 and two length bytes.
    struct {
        const char *what;
        bytes_t data;
        int ret;
        // The calls expected even when ret is an error: actions that ran before the failure are
        // not undone, so an action must not take its call as proof that the whole input is good.
        std::string calls;
    } cases[] = {
        {"30 06 02 01 05 02 01 03", {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}, 0, "1:2:02:05 0:2:02:03 "},
        {"a trailing byte", {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0xff}, 0, "1:2:02:05 0:2:02:03 "},
        {"30 07 with 6 bytes following", {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}, -EBADMSG, ""},
        {"a byte left inside the SEQUENCE", {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x00}, -EBADMSG,
         "1:2:02:05 0:2:02:03 "},
        {"81 and 82 lengths", {0x30, 0x81, 0x08, 0x02, 0x82, 0x00, 0x01, 0x05, 0x02, 0x01, 0x03}, 0,
         "1:4:02:05 0:2:02:03 "},
        {"length byte 83", {0x30, 0x83, 0x00, 0x00, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}, -EBADMSG, ""},
        {"length byte ff", {0x30, 0xff, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}, -EBADMSG, ""},
        {"multi-byte tag 1f", {0x30, 0x06, 0x1f, 0x01, 0x05, 0x02, 0x01, 0x03}, -EBADMSG, ""},
        {"multi-byte tag 3f", {0x3f, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}, -EBADMSG, ""},
        {"indefinite primitive", {0x30, 0x08, 0x02, 0x80, 0x05, 0x00, 0x00, 0x02, 0x01, 0x03}, -EBADMSG, ""},
        {"indefinite SEQUENCE", {0x30, 0x80, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x00, 0x00}, 0,
         "1:2:02:05 0:2:02:03 "},
        {"indefinite SEQUENCE without its end", {0x30, 0x80, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}, -EBADMSG,
         "1:2:02:05 0:2:02:03 "},
        {"bad end-of-contents", {0x30, 0x80, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x00, 0x01}, -EBADMSG,
         "1:2:02:05 0:2:02:03 "},
        {"constructed bit ignored when the grammar's tag has it", {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}, 0,
         "1:2:02:05 0:2:02:03 "},
        {"a constructed INTEGER", {0x30, 0x06, 0x22, 0x01, 0x05, 0x02, 0x01, 0x03}, -EBADMSG, ""},
        {"SET for SEQUENCE", {0x31, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}, -EBADMSG, ""},
        {"an INTEGER past its SEQUENCE", {0x30, 0x05, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}, -EBADMSG, "1:2:02:05 "},
        {"empty", {}, -EBADMSG, ""},
        {"one byte", {0x30}, -EBADMSG, ""},
        {"zero-length values", {0x30, 0x04, 0x02, 0x00, 0x02, 0x00}, 0, "1:2:02: 0:2:02: "},
    };
    for (auto &c : cases) {
        // A fresh recorder for each case, because decode sets only base and would append to the
        // calls of the case before.
        recorder r;
        EXPECT_EQ(decode(rsapub(), &r, c.data), c.ret) << c.what;
        EXPECT_EQ(calls_text(r), c.calls) << c.what;
    }
    // An action's error aborts and is returned as it is.
    recorder r;
    // Action 1 belongs to the first INTEGER, so the second one, with action 0, must never be
    // reached.
    r.fail_action = 1;
    r.fail_with = -EINVAL;
    EXPECT_EQ(decode(rsapub(), &r, {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}), -EINVAL);
    // One call and not none: record stores the call before it returns the failure.
    EXPECT_EQ(r.calls.size(), 1u);
}

TEST(asn1_decoder, lengths_beyond_65535_are_refused_before_parsing)
{
    // One byte over the limit. The data starts 30 00, an empty SEQUENCE the grammar would refuse
    // with -EBADMSG, so getting -EMSGSIZE shows that the size is checked first.
    bytes_t big(65536, 0);
    big[0] = 0x30;
    recorder r;
    EXPECT_EQ(decode(rsapub(), &r, big), -EMSGSIZE);
    // Now 65535 bytes, the largest size let through. The four header bytes 30 82 ff fb leave 65535
    // - 4 = 65531 = 0xfffb bytes of contents, so the outer length is exact and the error comes
    // from the zero tag found where an INTEGER is wanted.
    big.pop_back();
    big[1] = 0x82;
    big[2] = 0xff;
    big[3] = 0xfb; // 65531 bytes of contents, a SEQUENCE of nothing the grammar wants
    EXPECT_EQ(decode(rsapub(), &r, big), -EBADMSG);
}

// Hand-written grammars for the opcodes the RSA grammars do not use.
TEST(asn1_decoder, repeats_choices_any_tags_and_sub_grammars)
{
    // SEQUENCE OF INTEGER act 0, then act 1 on the closed SEQUENCE.
    const unsigned char seq_of[] = {ASN1_OP_MATCH, ASN1_SEQ, ASN1_OP_MATCH_ACT, ASN1_INT, 0,
                                    ASN1_OP_END_SEQ_OF_ACT, 2, 1, ASN1_OP_COMPLETE};
    // SET OF with the plain SET end after it: a SET of INTEGERs in a SET.
    const unsigned char set_of[] = {ASN1_OP_MATCH, ASN1_SET, ASN1_OP_MATCH_ACT, ASN1_INT, 0, ASN1_OP_END_SET_OF, 2,
                                    ASN1_OP_COMPLETE};
    // A choice: [0] or [1] or BOOLEAN, each with its action, then act 3 on what matched.
    const unsigned char choice[] = {ASN1_OP_MATCH,
                                    ASN1_SEQ,
                                    ASN1_OP_MATCH_ACT_OR_SKIP,
                                    asn1_cont(0),
                                    0,
                                    ASN1_OP_COND_MATCH_ACT_OR_SKIP,
                                    asn1_cont(1),
                                    1,
                                    ASN1_OP_COND_MATCH_ACT_OR_SKIP,
                                    ASN1_BOOL,
                                    2,
                                    ASN1_OP_COND_FAIL,
                                    ASN1_OP_ACT,
                                    3,
                                    ASN1_OP_END_SEQ,
                                    ASN1_OP_COMPLETE};
    // Any element act 0; an optional sub-grammar [2] holding an INTEGER act 1, then act 2 only
    // when it was there.
    const unsigned char sub[] = {ASN1_OP_MATCH, ASN1_SEQ, ASN1_OP_MATCH_ANY_ACT, 0, ASN1_OP_MATCH_JUMP_OR_SKIP,
                                 asn1_cont_cons(2), 11, ASN1_OP_MAYBE_ACT, 2, ASN1_OP_END_SEQ, ASN1_OP_COMPLETE,
                                 // 11:
                                 ASN1_OP_MATCH_ACT, ASN1_INT, 1, ASN1_OP_END_SEQ, ASN1_OP_RETURN};
    // An action on a closed SEQUENCE gets tag 00 and the whole contents, as in the three INTEGERs
    // case. For an indefinite element matched by "any", the value includes its two end bytes: 24
    // 80 04 01 11 00 00 gives 0401110000. The two zero bytes after that are left over inside the
    // definite 30 09, which fails, but close the outer SEQUENCE when it is 30 80, which succeeds.
    struct {
        const char *what;
        const unsigned char *machine;
        size_t len;
        bytes_t data;
        int ret;
        std::string calls;
    } cases[] = {
        {"three INTEGERs", seq_of, sizeof seq_of, {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}, 0,
         "0:2:02:01 0:2:02:02 0:2:02:03 1:2:00:020101020102020103 "},
        {"indefinite SEQUENCE OF", seq_of, sizeof seq_of, {0x30, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00},
         0, "0:2:02:01 0:2:02:02 1:2:00:020101020102 "},
        {"SET OF", set_of, sizeof set_of, {0x31, 0x06, 0x02, 0x01, 0x07, 0x02, 0x01, 0x08}, 0, "0:2:02:07 0:2:02:08 "},
        {"choice: [0]", choice, sizeof choice, {0x30, 0x03, 0x80, 0x01, 0xaa}, 0, "0:2:80:aa 3:2:80:aa "},
        {"choice: [1]", choice, sizeof choice, {0x30, 0x03, 0x81, 0x01, 0xbb}, 0, "1:2:81:bb 3:2:81:bb "},
        {"choice: BOOLEAN", choice, sizeof choice, {0x30, 0x03, 0x01, 0x01, 0xff}, 0, "2:2:01:ff 3:2:01:ff "},
        {"choice: none", choice, sizeof choice, {0x30, 0x03, 0x04, 0x01, 0xff}, -EBADMSG, ""},
        {"any and the sub-grammar", sub, sizeof sub, {0x30, 0x08, 0x04, 0x01, 0x11, 0xa2, 0x03, 0x02, 0x01, 0x22}, 0,
         "0:2:04:11 1:2:02:22 2:2:02:020122 "}, // act 2 sees the closed [2] element
        {"any, no sub-grammar", sub, sizeof sub, {0x30, 0x03, 0x04, 0x01, 0x11}, 0, "0:2:04:11 "},
        {"any on an indefinite constructed element: its end found", sub, sizeof sub,
         {0x30, 0x09, 0x24, 0x80, 0x04, 0x01, 0x11, 0x00, 0x00, 0x00, 0x00}, -EBADMSG, "0:2:24:0401110000 "},
        {"any on an indefinite element", sub, sizeof sub, {0x30, 0x80, 0x24, 0x80, 0x04, 0x01, 0x11, 0x00, 0x00, 0x00, 0x00},
         0, "0:2:24:0401110000 "},
        {"nested indefinite elements inside any", sub, sizeof sub,
         {0x30, 0x80, 0x24, 0x80, 0x24, 0x80, 0x04, 0x81, 0x01, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0,
         "0:2:24:24800481011100000000 "},
        {"any on an indefinite element without its end", sub, sizeof sub, {0x30, 0x80, 0x24, 0x80, 0x04, 0x01, 0x11},
         -EBADMSG, ""},
        {"any on an indefinite primitive", sub, sizeof sub, {0x30, 0x80, 0x04, 0x80, 0x00, 0x00, 0x00, 0x00}, -EBADMSG,
         ""},
    };
    for (auto &c : cases) {
        recorder r;
        // The length goes along with the pointer because the decoder has no other way to know
        // where the machine ends.
        EXPECT_EQ(decode(grammar(c.machine, c.len), &r, c.data), c.ret) << c.what;
        EXPECT_EQ(calls_text(r), c.calls) << c.what;
    }
}

TEST(asn1_decoder, stacks_hold_ten_entries)
{
    // n nested SEQUENCEs around an INTEGER, and a grammar recursing into n of them.
    auto nested = [](int n) {
        // Built from the inside out: each pass puts 30 and the current size in front, so n = 2
        // gives 30 05 30 03 02 01 2a. For n = 11 the outermost length is 3 + 2 * 10 = 23, which
        // still fits a single length byte.
        bytes_t d = {0x02, 0x01, 0x2a};
        for (int i = 0; i < n; i++) {
            d.insert(d.begin(), {0x30, u8(d.size())});
        }
        return d;
    };
    auto machine = [](int n) {
        bytes_t m;
        for (int i = 0; i < n; i++)
            m.insert(m.end(), {ASN1_OP_MATCH, ASN1_SEQ});
        m.insert(m.end(), {ASN1_OP_MATCH_ACT, ASN1_INT, 0});
        // Each opened SEQUENCE needs its own end, or entries would be left on the stack at
        // completion and the n = 10 case would fail for that reason.
        m.insert(m.end(), size_t(n), ASN1_OP_END_SEQ);
        m.push_back(ASN1_OP_COMPLETE);
        return m;
    };
    for (int n : {10, 11}) {
        // Ten open SEQUENCEs fill the stack and the eleventh has no room. The machine must stay
        // alive through the decode, since grammar is given only a pointer to its bytes.
        bytes_t m = machine(n);
        recorder r;
        EXPECT_EQ(decode(grammar(m.data(), m.size()), &r, nested(n)), n == 10 ? 0 : -EBADMSG) << n;
    }
    // Jumps alone: n sub-grammars, each entered by matching the header of a primitive
    // INTEGER whose value holds the next header (a jump match does not skip the value).
    for (int n : {10, 11}) {
        bytes_t m, d;
        for (int i = 0; i < n; i++) {
            // Blocks are four bytes long, so block i starts at 4 * i and jumps to 4 * (i + 1):
            // block 0 to offset 4, block 1 to offset 8. A jump comes back to the byte after its
            // operands, the RETURN here, which unwinds one more level.
            m.insert(m.end(), {ASN1_OP_MATCH_JUMP, ASN1_INT, u8(4 * (i + 1)), ASN1_OP_RETURN});
            d.insert(d.end(), {0x02, 0x01});
        }
        // The outermost block has no caller to return to, so its fourth byte ends the decoding
        // instead, once every jump has been unwound.
        m[3] = ASN1_OP_COMPLETE;
        // The last jump lands here, at offset 4 * n, on the only match that has an action.
        m.insert(m.end(), {ASN1_OP_MATCH_ACT, ASN1_INT, 0, ASN1_OP_RETURN});
        // For n = 2 the data is 02 01 02 01 02 01 2a: the one value byte of each header is the tag
        // of the next.
        d.insert(d.end(), {0x02, 0x01, 0x2a});
        recorder r;
        EXPECT_EQ(decode(grammar(m.data(), m.size()), &r, d), n == 10 ? 0 : -EBADMSG) << n << " jumps";
        // The eleventh jump fails before the innermost match is reached, so its action does not
        // run.
        EXPECT_EQ(r.calls.size(), n == 10 ? 1u : 0u);
    }
}

TEST(asn1_decoder, grammar_faults_fail_and_two_of_them_say_so)
{
    // The match takes offsets 0 and 1, which puts the reserved byte at pc 2, as the message says.
    const unsigned char reserved[] = {ASN1_OP_MATCH, ASN1_SEQ, 0x06, ASN1_OP_COMPLETE};
    const unsigned char beyond[] = {0x30};
    // Completes with the SEQUENCE still open: no jump and one constructed element, hence (0, 1) in
    // the message.
    const unsigned char unfinished[] = {ASN1_OP_MATCH, ASN1_SEQ, ASN1_OP_COMPLETE};
    // A match with an action takes three bytes, and the action number is cut off.
    const unsigned char cut[] = {ASN1_OP_MATCH_ACT, ASN1_INT};
    // Closes a SEQUENCE when none has been opened.
    const unsigned char underflow[] = {ASN1_OP_END_SEQ, ASN1_OP_COMPLETE};
    const unsigned char ret_underflow[] = {ASN1_OP_RETURN};
    // Valid up to its last byte, but with no completing opcode the next fetch is at offset 2,
    // equal to the length.
    const unsigned char off_end[] = {ASN1_OP_MATCH, ASN1_SEQ};
    // An empty SEQUENCE, so that the grammars starting with a SEQUENCE match get past it and fail
    // on their own fault.
    bytes_t data = {0x30, 0x00};
    struct {
        const char *what;
        const unsigned char *m;
        size_t len;
        // Null means that the grammar must fail without printing anything from the decoder.
        const char *message;
    } cases[] = {
        {"reserved opcode", reserved, sizeof reserved, "ASN.1 decoder error: Found reserved opcode (6) pc=2\n"},
        {"opcode 0x30", beyond, sizeof beyond, "ASN.1 decoder error: Found reserved opcode (48) pc=0\n"},
        {"stacks not empty", unfinished, sizeof unfinished,
         "ASN.1 decoder error: Stacks not empty at completion (0, 1)\n"},
        {"operands past the end", cut, sizeof cut, nullptr},
        {"constructed stack underflow", underflow, sizeof underflow, nullptr},
        {"jump stack underflow", ret_underflow, sizeof ret_underflow, nullptr},
        {"running off the end", off_end, sizeof off_end, nullptr},
    };
    for (auto &c : cases) {
        // Without this, a message from an earlier case would still be in the log and break the
        // cases that expect silence.
        test_log::clear();
        recorder r;
        EXPECT_EQ(decode(grammar(c.m, c.len), &r, data), -EBADMSG) << c.what;
        std::string text = test_log::text();
        if (c.message)
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        else
            EXPECT_EQ(text.find("ASN.1"), std::string::npos) << c.what << ": " << text;
    }
}
