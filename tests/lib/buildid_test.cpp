// Build ids from ELF notes in the console's byte order: found, skipped when malformed or of
// another kind, and never read past the buffer.
#include <vorel/buildid.h>
#include <vorel/errno.h>

using namespace vorel;

namespace {

// Appends one note: big-endian sizes and type, the name and the descriptor, each padded to 4.
void add_note(std::vector<u8> &b, u32 type, const std::string &name, std::vector<u8> desc, u32 name_sz = ~0u,
              u32 desc_sz = ~0u)
{
    auto be = [&](u32 v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(u8(v >> s));
    };
    be(name_sz != ~0u ? name_sz : u32(name.size() + 1));
    be(desc_sz != ~0u ? desc_sz : u32(desc.size()));
    be(type);
    for (char c : name)
        b.push_back(u8(c));
    b.push_back(0);
    while (b.size() % 4)
        b.push_back(0);
    b.insert(b.end(), desc.begin(), desc.end());
    while (b.size() % 4)
        b.push_back(0);
}

std::vector<u8> id_bytes(int n)
{
    std::vector<u8> v;
    for (int i = 0; i < n; i++)
        v.push_back(u8(0xa0 + i));
    return v;
}

} // namespace

TEST(buildid, finds_the_gnu_note_after_others)
{
    std::vector<u8> b;
    add_note(b, 1, "GNU", {1, 2, 3, 4});          // another type
    add_note(b, 3, "Other", id_bytes(8));          // another owner
    add_note(b, 3, "GNU", id_bytes(21));           // too long: skipped
    add_note(b, 3, "GNU", id_bytes(12));
    unsigned char id[BUILD_ID_SIZE_MAX];
    memset(id, 0xff, sizeof(id));
    ASSERT_EQ(build_id_parse_buf(b.data(), id, u32(b.size())), 0);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(id[i], i < 12 ? 0xa0 + i : 0) << i;
}

TEST(buildid, the_descriptor_sizes_at_the_limits)
{
    for (int n : {1, 20}) {
        std::vector<u8> b;
        add_note(b, 3, "GNU", id_bytes(n));
        unsigned char id[BUILD_ID_SIZE_MAX] = {};
        EXPECT_EQ(build_id_parse_buf(b.data(), id, u32(b.size())), 0) << n;
        EXPECT_EQ(id[n - 1], 0xa0 + n - 1);
    }
    std::vector<u8> b;
    add_note(b, 3, "GNU", {});
    unsigned char id[BUILD_ID_SIZE_MAX];
    EXPECT_EQ(build_id_parse_buf(b.data(), id, u32(b.size())), -EINVAL);
}

TEST(buildid, malformed_notes_stop_the_walk)
{
    unsigned char id[BUILD_ID_SIZE_MAX];
    struct {
        const char *what;
        std::vector<u8> buf;
    } cases[] = {
        {"empty", {}},
        {"shorter than a header and a name", std::vector<u8>(16)},
    };
    for (auto &c : cases)
        EXPECT_EQ(build_id_parse_buf(c.buf.data(), id, u32(c.buf.size())), -EINVAL) << c.what;

    // A descriptor size that runs past the end, then a good note that must not be reached.
    std::vector<u8> b;
    add_note(b, 3, "GNU", id_bytes(8), ~0u, 0x1000);
    add_note(b, 3, "GNU", id_bytes(8));
    EXPECT_EQ(build_id_parse_buf(b.data(), id, u32(b.size())), -EINVAL);

    // Sizes that overflow the offset arithmetic.
    std::vector<u8> o;
    add_note(o, 3, "GNU", id_bytes(8), 0xfffffffe, 0xfffffffe);
    EXPECT_EQ(build_id_parse_buf(o.data(), id, u32(o.size())), -EINVAL);

    // The buffer ends inside the descriptor of the only note.
    std::vector<u8> t;
    add_note(t, 3, "GNU", id_bytes(16));
    EXPECT_EQ(build_id_parse_buf(t.data(), id, u32(t.size() - 4)), -EINVAL);
}
