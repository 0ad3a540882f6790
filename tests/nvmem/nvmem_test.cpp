// The NVMEM framework on an array-backed provider: bit-field cells read and written through
// the device tree, the raw file's modes, stride and word size, keepouts filled and skipped
// without provider calls, keepout and device-tree cell refusals leaving nothing registered,
// same-named cells, the "cells" directory, notifier order, a consumer deferring until its
// provider's driver binds, and accesses and cells past the provider's size refused.
#include "tests/nvmem/nvmem_env.h"

#include <vorel/device_link.h>
#include <vorel/err.h>
#include <vorel/notifier.h>

using namespace vorel;
using namespace nvmem_test;

namespace {

// Substring match against the whole captured log, so a message left by an earlier case would also
// match; the tests that look for one clear the log just before the call they examine.
bool log_has(const std::string &text) { return test_log::plain().find(text) != std::string::npos; }

// The name is the full device name, with the id appended when the config gives one, such as "tnv3"
// for "tnv" with id 3.
bool registered(const char *name) { return in_sysfs(std::string("bus/nvmem/devices/") + name); }

// Joins with commas and no spaces, so a whole sequence of provider calls or events is compared as
// one string, order and count included; an empty vector gives "".
std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (auto &e : v)
        s += (s.empty() ? "" : ",") + e;
    return s;
}

// Provider "/prov" with a bit-field cell and a plain one; "/cons" names both.
std::vector<char> cell_tree()
{
    // Each begin needs its own end: the first, with the empty name, opens the root, and the last
    // end before finish closes it. The phandles 1 and 2 tie the cells to the references under
    // "/cons".
    blob_writer w;
    w.begin("");
    w.begin("prov");
    w.begin("mac@8");
    w.cells("reg", {8, 2});
    // Start bit 3 and width 10 put the field on bits 3-12, so it crosses the byte boundary and
    // needs both bytes of "reg", with bits left over on either side.
    w.cells("bits", {3, 10});
    w.u32("phandle", 1);
    w.end();
    // The unit address in the node name is hexadecimal, so this cell starts at byte 16, clear of
    // the bytes of the bit-field cell.
    w.begin("serial@10");
    w.cells("reg", {0x10, 4});
    w.u32("phandle", 2);
    w.end();
    w.end();
    w.begin("cons");
    // The two lists pair up by position: "mac" takes phandle 1 and "serial" phandle 2. Reordering
    // one list without the other swaps the cells.
    w.cells("nvmem-cells", {1, 2});
    w.strs("nvmem-cell-names", {"mac", "serial"});
    w.end();
    w.end();
    return w.finish();
}

// The 10-bit field at bit 3 of bytes 8-9, as the little-endian 16-bit word of those bytes.
unsigned field_of(const std::vector<u8> &m) { return ((m[8] | m[9] << 8) >> 3) & 0x3ff; }

} // namespace

TEST(nvmem_cells, bit_field_reads_and_writes_keep_the_bits_around_the_field)
{
    nvmem_run([] {
        // Declared before the provider and the parent device so that it is destroyed after them:
        // the parent's of_node points into this tree.
        swapped_tree t(cell_tree());
        array_provider p(64);
        // Bytes b5 e7 form the word 0xe7b5; shifted right by 3 and masked to 10 bits, that gives
        // 0x0f6. The bits outside the field are 101 below and 111 above, so a write that cleared
        // them would show.
        p.mem[8] = 0xb5;
        p.mem[9] = 0xe7;
        parent_device parent("tp0", t.node("/prov"));
        nvmem_config c = p.config(parent.dev);
        c.add_legacy_fixed_of_cells = true;
        nvmem_device *nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv)) << PTR_ERR(nv) << test_log::plain();

        nvmem_cell *cell = of_nvmem_cell_get(t.node("/cons"), "mac");
        ASSERT_FALSE(IS_ERR(cell)) << PTR_ERR(cell);
        size_t len = 0;
        auto *v = static_cast<u8 *>(nvmem_cell_read(cell, &len));
        ASSERT_FALSE(IS_ERR(v));
        ASSERT_EQ(len, 2u);
        // Taken from the array, not from the cell, so the shift and mask in the framework are
        // checked against a separate calculation.
        unsigned want = field_of(p.mem);
        EXPECT_EQ(v[0], want & 0xff);
        EXPECT_EQ(v[1], want >> 8) << "the top 6 bits of the value are zero";
        // The buffer returned by a cell read belongs to the caller.
        kfree(v);

        // A write of 0x2a5 changes bits 3-12 only.
        std::vector<u8> before = p.mem;
        // Little-endian 0x2a5. Placed at bit 3 it is 0x1528, and with the kept bits 0x0005 and
        // 0xe000 the word becomes 0xf52d, so bytes 8 and 9 end as 2d f5.
        u8 val[2] = {0xa5, 0x02};
        EXPECT_EQ(nvmem_cell_write(cell, val, 2), 2);
        EXPECT_EQ(field_of(p.mem), 0x2a5u);
        EXPECT_EQ(p.mem[8] & 0x07, before[8] & 0x07) << "bits 0-2 of byte 8 kept";
        EXPECT_EQ(p.mem[9] & 0xe0, before[9] & 0xe0) << "bits 5-7 of byte 9 kept";
        EXPECT_EQ(nvmem_cell_write(cell, val, 3), -EINVAL) << "neither ceil(nbits / 8) nor bytes";
        nvmem_cell_put(cell);

        // The "cells" directory: "%s@%x,%x" of name, offset and bit offset, the cell's bytes.
        EXPECT_EQ(stat_file("devices/tp0/tnv/cells/mac@8,3").size, 2);
        // The provider can write, yet the cell file is read-only for everyone.
        EXPECT_EQ(stat_file("devices/tp0/tnv/cells/mac@8,3").mode, 0444);
        EXPECT_EQ(stat_file("devices/tp0/tnv/cells/serial@10,0").size, 4);
        std::string s;
        // Sixteen bytes are asked for and two come back, the cell's length. The content is the
        // extracted value a5 02, not the raw bytes 2d f5 that the array now holds.
        ASSERT_EQ(pread_file("devices/tp0/tnv/cells/mac@8,3", &s, 16, 0), 2);
        EXPECT_EQ(s, std::string("\xa5\x02", 2));
        // Position 1 of a 4-byte cell leaves three bytes. The array starts with each byte equal to
        // its index, so bytes 0x11 to 0x13 hold those same values.
        ASSERT_EQ(pread_file("devices/tp0/tnv/cells/serial@10,0", &s, 16, 1), 3) << "from the requested offset";
        EXPECT_EQ(s, "\x11\x12\x13");

        // The variable-length readers on a consumer device with that node.
        device *cons = new_device("cons0", nullptr);
        // This device is never added to the driver core; the lookup needs only its node. That is
        // why it is dropped with put_device and not unregistered.
        cons->of_node = t.node("/cons");
        u32 v32 = 0;
        EXPECT_EQ(nvmem_cell_read_variable_le_u32(cons, "mac", &v32), 0);
        EXPECT_EQ(v32, 0x2a5u);
        EXPECT_EQ(nvmem_cell_read_variable_le_u32(cons, "serial", &v32), 0);
        // Bytes 10 11 12 13 read with the lowest address as the least significant byte.
        EXPECT_EQ(v32, 0x13121110u);
        u16 v16;
        EXPECT_EQ(nvmem_cell_read_u16(cons, "serial", &v16), -EINVAL) << "length must be exactly 2";
        put_device(cons);
        // The cell handle was put earlier. One still held would keep the provider on the bus, and
        // the check that follows would fail.
        nvmem_unregister(nv);
        EXPECT_FALSE(registered("tnv"));
    });
}

// Device-tree cells and lookups the provider cannot hold: registration fails with the message
// and leaves nothing registered.
TEST(nvmem_cells, bad_device_tree_and_lookup_cells_fail_registration)
{
    // An empty "bits" list means the property is left out of the tree. The initializer lists refer
    // to arrays that live as long as the table, so the rows are used by reference.
    struct dt_case {
        const char *what;
        std::initializer_list<uint32_t> reg, bits;
        const char *message;
    };
    // The second row asks for bits 12-21 of a cell that has only 16 bits. The fourth starts
    // exactly at the size, one past the last byte; the fifth starts inside but would end at 68 of
    // 64.
    const dt_case cases[] = {
        {"short reg", {8}, {}, "nvmem: invalid reg on /p/c@8\n"},
        {"bits past the bytes", {8, 2}, {12, 10}, "nvmem: invalid bits on /p/c@8\n"},
        {"no bits", {8, 2}, {3, 0}, "nvmem: invalid bits on /p/c@8\n"},
        {"offset past the size", {64, 1}, {}, "cell c past the end of the nvmem size 64\n"},
        {"length past the size", {60, 8}, {}, "cell c past the end of the nvmem size 64\n"},
    };
    nvmem_run([&] {
        for (auto &k : cases) {
            blob_writer w;
            w.begin("");
            w.begin("p");
            w.begin("c@8");
            w.cells("reg", k.reg);
            if (k.bits.size())
                w.cells("bits", k.bits);
            w.end();
            w.end();
            w.end();
            swapped_tree t(w.finish());
            // A fresh tree, provider and parent are made for each row, and destroyed in reverse
            // order, so "tp1" is free again for the next row.
            array_provider p(64);
            parent_device parent("tp1", t.node("/p"));
            nvmem_config c = p.config(parent.dev);
            c.add_legacy_fixed_of_cells = true;
            // Several rows expect the same message, so without clearing the log the message of one
            // row would satisfy the check of the next.
            test_log::clear();
            nvmem_device *nv = nvmem_register(&c);
            EXPECT_EQ(PTR_ERR(nv), -EINVAL) << k.what;
            EXPECT_TRUE(log_has(k.message)) << k.what << ": " << test_log::plain();
            EXPECT_FALSE(registered("tnv")) << k.what;
            // The cells are judged on their description alone, before the provider is asked for a
            // single byte.
            EXPECT_TRUE(p.calls.empty()) << k.what;
        }

        // A lookup cell (from the config) reaching past the provider.
        array_provider p(64);
        // With no device-tree node on the parent, the config's cell array is the sole source of
        // cells here.
        parent_device parent("tp1", nullptr);
        nvmem_cell_info info = {.name = "far", .offset = 60, .bytes = 8};
        nvmem_config c = p.config(parent.dev);
        c.cells = &info;
        c.ncells = 1;
        EXPECT_EQ(PTR_ERR(nvmem_register(&c)), -EINVAL);
        EXPECT_FALSE(registered("tnv"));
    });
}

// Kernel-side accesses past the provider's size never reach it.
TEST(nvmem_device_access, reads_and_writes_past_the_size_are_refused)
{
    // A positive result is the byte count and must match the request in full; no row expects a
    // shortened transfer.
    struct access_case {
        unsigned int offset;
        size_t bytes;
        int result;
    };
    // The first row ends exactly at 64 and is allowed. A length of zero at the end is accepted and
    // transfers nothing. Offset 0xfffffffe plus 4 wraps to 2 in 32 bits, so a plain check of the
    // sum against the size would let it through.
    const access_case cases[] = {
        {56, 8, 8}, {60, 8, -EINVAL}, {64, 1, -EINVAL}, {64, 0, 0}, {0xfffffffe, 4, -EINVAL}, {0, 65, -EINVAL},
    };
    nvmem_run([&] {
        array_provider p(64);
        parent_device parent("tp2");
        nvmem_config c = p.config(parent.dev);
        nvmem_device *nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv));
        // Larger than the longest request in the table, 65 bytes.
        u8 buf[80];
        for (auto &k : cases) {
            p.calls.clear();
            // The read comes first so that the write of the accepted row puts back the same eight
            // bytes; the array keeps its index pattern and no uninitialised byte reaches it.
            EXPECT_EQ(nvmem_device_read(nv, k.offset, k.bytes, buf), k.result) << k.offset << "+" << k.bytes;
            EXPECT_EQ(nvmem_device_write(nv, k.offset, k.bytes, buf), k.result) << k.offset << "+" << k.bytes;
            // An accepted row makes one read and one write call; refused and zero-length rows make
            // none.
            EXPECT_EQ(p.calls.size(), k.result > 0 ? 2u : 0u) << k.offset << "+" << k.bytes;
        }
        // Bytes 62-65 straddle the end, so the cell accessors must refuse it as the plain ones do.
        // The "near" cell below, bytes 60-63, ends exactly at the size and is accepted.
        nvmem_cell_info far = {.name = "far", .offset = 62, .bytes = 4};
        EXPECT_EQ(nvmem_device_cell_read(nv, &far, buf), -EINVAL);
        EXPECT_EQ(nvmem_device_cell_write(nv, &far, buf), -EINVAL);
        nvmem_cell_info near = {.name = "near", .offset = 60, .bytes = 4};
        EXPECT_EQ(nvmem_device_cell_read(nv, &near, buf), 4);
        EXPECT_EQ(bytes(buf, 4), bytes(&p.mem[60], 4));
        EXPECT_EQ(nvmem_device_read(nullptr, 0, 1, buf), -EINVAL);
        nvmem_unregister(nv);
    });
}

// The raw file: mode from root_only, read_only and the functions given; offsets must be a
// multiple of the stride, counts at least a word and rounded down to words.
TEST(nvmem_raw_file, mode_stride_and_word_size)
{
    // The last field tells whether a "force_ro" file is expected beside the raw file.
    struct mode_case {
        bool root_only, read_only, has_write, has_read;
        int mode;
        bool force_ro;
    };
    // root_only removes the group and other bits, and read_only the write bits. Without a write
    // function the mode is the same as for read_only, but "force_ro" is absent; without a read
    // function only the owner's write bit remains.
    const mode_case modes[] = {
        {true, true, true, true, 0400, true},   {false, true, true, true, 0444, true},
        {false, false, true, true, 0644, true}, {true, false, true, true, 0600, true},
        {false, false, false, true, 0444, false}, {false, false, true, false, 0200, true},
    };
    nvmem_run([&] {
        for (auto &k : modes) {
            array_provider p(32);
            parent_device parent("tp3");
            nvmem_config c = p.config(parent.dev);
            c.root_only = k.root_only;
            c.read_only = k.read_only;
            // The config helper fills in both functions, so a row without one clears it
            // afterwards.
            if (!k.has_write)
                c.reg_write = nullptr;
            if (!k.has_read)
                c.reg_read = nullptr;
            nvmem_device *nv = nvmem_register(&c);
            ASSERT_FALSE(IS_ERR(nv));
            file_info fi = stat_file("devices/tp3/tnv/nvmem");
            EXPECT_EQ(fi.mode, k.mode) << k.root_only << k.read_only << k.has_write << k.has_read;
            EXPECT_EQ(fi.size, 32);
            EXPECT_EQ(in_sysfs("devices/tp3/tnv/force_ro"), k.force_ro);
            std::string s;
            // Eight is the length of "Unknown" and its newline; the config leaves the type unset.
            EXPECT_EQ(read_file("devices/tp3/tnv/type", &s), 8);
            EXPECT_EQ(s, "Unknown\n");
            nvmem_unregister(nv);
        }

        struct io_case {
            int stride, word_size;
            loff_t pos;
            size_t count;
            bool write;
            vorel::ssize_t result;
        };
        // Position 6 is no multiple of stride 4, so both directions fail. With 4-byte words, a
        // count of 7 becomes 4, a count of 9 becomes 8, and 3 holds no whole word and is refused.
        // In the last row 8 bytes from position 30 of 32 are cut to 2.
        const io_case ios[] = {
            {4, 4, 6, 4, false, -EINVAL}, {4, 4, 6, 4, true, -EINVAL}, {4, 4, 0, 7, false, 4},
            {4, 4, 0, 3, false, -EINVAL}, {4, 4, 8, 9, true, 8},       {1, 1, 3, 5, false, 5},
            {2, 1, 30, 8, false, 2},
        };
        for (auto &k : ios) {
            array_provider p(32);
            parent_device parent("tp3");
            nvmem_config c = p.config(parent.dev);
            c.stride = k.stride;
            c.word_size = k.word_size;
            nvmem_device *nv = nvmem_register(&c);
            ASSERT_FALSE(IS_ERR(nv));
            std::string s;
            vorel::ssize_t n = k.write ? pwrite_file("devices/tp3/tnv/nvmem", std::string(k.count, 'x'), k.pos)
                                       : pread_file("devices/tp3/tnv/nvmem", &s, k.count, k.pos);
            EXPECT_EQ(n, k.result) << k.stride << "/" << k.word_size << " at " << k.pos << " count " << k.count;
            if (!k.write && n > 0)
                EXPECT_EQ(s, bytes(&p.mem[size_t(k.pos)], size_t(n)));
            nvmem_unregister(nv);
        }

        // A read-only provider's raw file has no write bit: sysfs refuses to open it for
        // writing.  One made read-only through "force_ro" keeps its mode, and the file's write
        // refuses with -EPERM until "force_ro" is cleared.
        array_provider p(32);
        parent_device parent("tp3");
        nvmem_config c = p.config(parent.dev);
        c.read_only = true;
        nvmem_device *nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv));
        // The error comes from opening the file, so the provider's write function is not involved.
        EXPECT_EQ(pwrite_file("devices/tp3/tnv/nvmem", "abcd", 0), -EACCES);
        nvmem_unregister(nv);
        // The same config serves again because the first device was unregistered just above; only
        // the read_only flag differs.
        c.read_only = false;
        nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv));
        EXPECT_EQ(write_file("devices/tp3/tnv/force_ro", "1"), 1);
        std::string s;
        // Two bytes: the digit and a newline. The single digit written above returns 1, the count
        // of bytes taken.
        EXPECT_EQ(read_file("devices/tp3/tnv/force_ro", &s), 2);
        EXPECT_EQ(s, "1\n");
        EXPECT_EQ(pwrite_file("devices/tp3/tnv/nvmem", "abcd", 0), -EPERM);
        // The array provider has served both registrations, so this covers the refused open as
        // well as the refused write.
        EXPECT_TRUE(p.calls.empty());
        u8 val[2] = {1, 2};
        nvmem_cell_info info = {.name = "c", .offset = 0, .bytes = 2};
        EXPECT_EQ(nvmem_device_cell_write(nv, &info, val), -EINVAL) << "cells of a read-only provider";
        EXPECT_EQ(write_file("devices/tp3/tnv/force_ro", "0"), 1);
        EXPECT_EQ(pwrite_file("devices/tp3/tnv/nvmem", "abcd", 0), 4) << "force_ro cleared";
        // A single entry also shows that the cell write refused above never reached the provider.
        EXPECT_EQ(join(p.calls), "w 0+4");
        nvmem_unregister(nv);
    });
}

TEST(nvmem_keepouts, keepout_reads_fill_without_the_provider_and_writes_skip)
{
    nvmem_run([] {
        array_provider p(32);
        parent_device parent("tp4");
        // The region runs from byte 4 up to but not including byte 8, and reads there give 0xff.
        static constexpr nvmem_keepout keep[] = {{4, 8, 0xff}};
        nvmem_config c = p.config(parent.dev);
        c.keepout = keep;
        c.nkeepout = 1;
        nvmem_device *nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv)) << test_log::plain();
        u8 buf[16];
        ASSERT_EQ(nvmem_device_read(nv, 0, 16, buf), 16);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(buf[i], i >= 4 && i < 8 ? 0xff : i) << i;
        // The request is split around the region: bytes 0-3 and 8-15 come from the provider, and
        // bytes 4-7 are filled with the region's value.
        EXPECT_EQ(join(p.calls), "r 0+4,r 8+8");
        p.calls.clear();
        // Bytes 6 and 7 are filled, so the first provider call starts at 8 and fetches the last
        // two. The return value still counts all four.
        ASSERT_EQ(nvmem_device_read(nv, 6, 4, buf), 4);
        EXPECT_EQ(join(p.calls), "r 8+2") << "a read starting inside the keepout";
        p.calls.clear();
        std::memset(buf, 0xaa, sizeof(buf));
        // The write covers bytes 2-11 and returns the full 10, although the four bytes of the
        // region are dropped.
        ASSERT_EQ(nvmem_device_write(nv, 2, 10, buf), 10);
        EXPECT_EQ(join(p.calls), "w 2+2,w 8+4");
        for (int i = 4; i < 8; i++)
            EXPECT_EQ(p.mem[size_t(i)], i) << "skipped by the write";
        std::string s;
        ASSERT_EQ(pread_file("devices/tp4/tnv/nvmem", &s, 8, 0), 8);
        // Bytes 2 and 3 show the write, and 4-7 the fill value although the array still holds 4-7
        // there. The explicit length is needed because the first byte is zero.
        EXPECT_EQ(s, std::string("\x00\x01\xaa\xaa\xff\xff\xff\xff", 8));
        nvmem_unregister(nv);
    });
}

TEST(nvmem_keepouts, invalid_keepouts_fail_registration_with_their_messages)
{
    struct keepout_case {
        std::vector<nvmem_keepout> keepouts;
        int word_size, stride;
        int err;
        const char *message;
    };
    // The fifth row has two regions of a full word each, but the gap between them, bytes 4-5, is
    // shorter than a word. In the last row the region is one stride long yet starts at 2, off the
    // stride of 4. The third row ends before it starts.
    const keepout_case cases[] = {
        {{{8, 12, 0}, {0, 4, 0}}, 1, 1, -ERANGE, "Keepout regions aren't sorted or overlap.\n"},
        {{{0, 8, 0}, {4, 12, 0}}, 1, 1, -ERANGE, "Keepout regions aren't sorted or overlap.\n"},
        {{{8, 4, 0}}, 1, 1, -EINVAL, "Invalid keepout region.\n"},
        {{{0, 2, 0}}, 4, 1, -ERANGE, "Keepout regions violate word_size constraints.\n"},
        {{{0, 4, 0}, {6, 10, 0}}, 4, 1, -ERANGE, "Keepout regions violate word_size constraints.\n"},
        {{{2, 6, 0}}, 1, 4, -EINVAL, "Keepout regions violate stride.\n"},
    };
    nvmem_run([&] {
        for (auto &k : cases) {
            array_provider p(32);
            parent_device parent("tp5");
            nvmem_config c = p.config(parent.dev);
            c.keepout = k.keepouts.data();
            c.nkeepout = unsigned(k.keepouts.size());
            c.word_size = k.word_size;
            c.stride = k.stride;
            test_log::clear();
            EXPECT_EQ(PTR_ERR(nvmem_register(&c)), k.err) << k.message;
            EXPECT_TRUE(log_has(k.message)) << k.message << test_log::plain();
            EXPECT_FALSE(registered("tnv"));
        }
    });
}

namespace {
// Action numbers as decimal text, in order of arrival. Being global, it is cleared before the
// notifier is registered.
std::vector<std::string> nvmem_events;
// The comma expression records the action and yields 0, which lets the notifier chain carry on.
int nvmem_event(notifier_block *, unsigned long action, void *) { return nvmem_events.push_back(std::to_string(action)), 0; }
notifier_block nvmem_nb = {.callback = nvmem_event};
} // namespace

TEST(nvmem_cells, same_named_cells_are_kept_and_lookups_find_the_first)
{
    nvmem_run([] {
        array_provider p(32);
        parent_device parent("tp6");
        const nvmem_cell_info infos[] = {{.name = "dup", .offset = 0, .bytes = 2}, {.name = "dup", .offset = 4, .bytes = 2}};
        nvmem_config c = p.config(parent.dev, "tnv", 3);
        c.cells = infos;
        c.ncells = 2;
        nvmem_events.clear();
        ASSERT_EQ(nvmem_register_notifier(&nvmem_nb), 0);
        nvmem_device *nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv));
        EXPECT_STREQ(nvmem_dev_name(nv), "tnv3") << "id 3 names the device";
        EXPECT_EQ(nvmem_dev_size(nv), 32u);
        EXPECT_TRUE(in_sysfs("devices/tp6/tnv3/cells/dup@0,0"));
        EXPECT_TRUE(in_sysfs("devices/tp6/tnv3/cells/dup@4,0"));

        // Each entry gives the provider's device name, the cell name, the consumer's device name
        // and the name the consumer asks by. The second names a cell that its provider lacks, the
        // third a provider that does not exist.
        nvmem_cell_lookup lookups[] = {{"tnv3", "dup", "cons6", "x"}, {"tnv3", "none", "cons6", "y"},
                                       {"tnv9", "dup", "cons6", "z"}};
        nvmem_add_cell_lookups(lookups, 3);
        // Its name alone matches it to the lookups; it has no device-tree node and is never added.
        device *cons = new_device("cons6", nullptr);
        nvmem_cell *cell = nvmem_cell_get(cons, "x");
        ASSERT_FALSE(IS_ERR(cell));
        size_t len;
        void *v = nvmem_cell_read(cell, &len);
        ASSERT_FALSE(IS_ERR(v));
        // The array holds its indices, so bytes 0 and 1 tell the first cell from the second, which
        // would give 4 and 5.
        EXPECT_EQ(bytes(v, len), bytes(&p.mem[0], 2)) << "the first of the two";
        kfree(v);
        nvmem_cell_put(cell);
        EXPECT_EQ(PTR_ERR(nvmem_cell_get(cons, "y")), -ENOENT) << "no such cell";
        EXPECT_EQ(PTR_ERR(nvmem_cell_get(cons, "z")), -EPROBE_DEFER) << "no such provider yet";
        EXPECT_EQ(PTR_ERR(nvmem_cell_get(cons, "w")), -ENOENT) << "no lookup";
        EXPECT_EQ(PTR_ERR(nvmem_cell_get(cons, nullptr)), -EINVAL);
        // Managed handles hold the provider until their device's resources go.
        nvmem_cell *managed = devm_nvmem_cell_get(cons, "x");
        nvmem_device *whole = devm_nvmem_device_get(cons, "tnv3");
        ASSERT_FALSE(IS_ERR(managed));
        ASSERT_EQ(whole, nv);
        EXPECT_EQ(PTR_ERR(devm_nvmem_device_get(cons, "tnv9")), -EPROBE_DEFER);
        // Removing the entries stops later gets but leaves the managed cell handle, already
        // resolved, in place. The array is local, so the entries must be out of the table before
        // the test ends.
        nvmem_del_cell_lookups(lookups, 3);
        EXPECT_EQ(PTR_ERR(nvmem_cell_get(cons, "x")), -ENOENT);
        // Drops the registration's own hold only. Two managed handles remain, so the device stays
        // on the bus and no remove event has been sent yet.
        nvmem_unregister(nv);
        EXPECT_TRUE(registered("tnv3")) << "the managed handles still hold it";
        EXPECT_EQ(join(nvmem_events), "3,3,1");
        // Releases both managed handles; the last one lets the provider go and brings the three
        // remaining events.
        devres_release_all(cons);
        EXPECT_FALSE(registered("tnv3"));
        put_device(cons);

        nvmem_unregister_notifier(&nvmem_nb);
        // Cells are announced as they are added, then the provider; on release the provider
        // goes first, then each cell.
        EXPECT_EQ(join(nvmem_events), std::to_string(NVMEM_CELL_ADD) + "," + std::to_string(NVMEM_CELL_ADD) + "," +
                                          std::to_string(NVMEM_ADD) + "," + std::to_string(NVMEM_REMOVE) + "," +
                                          std::to_string(NVMEM_CELL_REMOVE) + "," + std::to_string(NVMEM_CELL_REMOVE));
        // Pins the numeric values of the actions, which the check above, built from the same
        // constants, would not notice changing.
        EXPECT_EQ(join(nvmem_events), "3,3,1,2,4,4");
    });
}

// A consumer whose provider is not registered defers, and binds once the provider's driver
// has bound and registered it.
namespace {
nvmem_cell_info probe_cell;
std::string consumer_value;
// The result of each consumer probe, 0 or a negative error, in a ring of four indexed by the probe
// count modulo 4, so extra retries cannot write past the end.
int consumer_errors[4];
int consumer_probes;
// A probe function receives only its device, so the test hands over its provider here and must set
// it before the provider's device is added.
array_provider *deferred_provider;

int prv_probe(device *dev)
{
    nvmem_config c = deferred_provider->config(dev);
    c.add_legacy_fixed_of_cells = true;
    // The managed form ties the registration to this driver's binding, so no remove function is
    // needed: unbinding unregisters the provider.
    nvmem_device *nv = devm_nvmem_register(dev, &c);
    return IS_ERR(nv) ? int(PTR_ERR(nv)) : 0;
}

int cns_probe(device *dev)
{
    nvmem_cell *cell = nvmem_cell_get(dev, "serial");
    // The result is recorded before it is acted on, so the test sees the deferral too. Returning
    // -EPROBE_DEFER unchanged is what makes the driver core queue the device for another try.
    consumer_errors[consumer_probes++ & 3] = IS_ERR(cell) ? int(PTR_ERR(cell)) : 0;
    if (IS_ERR(cell))
        return int(PTR_ERR(cell));
    size_t len;
    void *v = nvmem_cell_read(cell, &len);
    consumer_value = bytes(v, len);
    kfree(v);
    nvmem_cell_put(cell);
    return 0;
}
} // namespace

TEST(nvmem_consumers, a_consumer_defers_until_its_provider_registers)
{
    nvmem_run([] {
        swapped_tree t(cell_tree());
        array_provider p(64);
        deferred_provider = &p;
        consumer_probes = 0;
        device_driver prv = {.name = "prv", .bus = &test_bus, .probe = prv_probe};
        device_driver cns = {.name = "cns", .bus = &test_bus, .probe = cns_probe};
        ASSERT_EQ(driver_register(&prv), 0);
        ASSERT_EQ(driver_register(&cns), 0);
        // Turns on the retrying of deferred devices, which the driver core holds back until this
        // initcall has run.
        deferred_probe_initcall();

        device *consumer = new_device("cns0");
        consumer->of_node = t.node("/cons");
        ASSERT_EQ(device_add(consumer), 0);
        EXPECT_EQ(consumer->driver, nullptr);
        EXPECT_EQ(consumer_errors[0], -EPROBE_DEFER);

        device *provider = new_device("prv0");
        provider->of_node = t.node("/prov");
        ASSERT_EQ(device_add(provider), 0);
        EXPECT_EQ(provider->driver, &prv);
        // Retries run from a work queue, so the consumer's binding can be checked only after
        // waiting for them.
        wait_for_device_probe();
        EXPECT_EQ(consumer->driver, &cns) << "probed again after the provider's driver bound";
        // Looks at the latest probe and not at a fixed slot, because the number of retries is not
        // part of what is tested.
        EXPECT_EQ(consumer_errors[(consumer_probes - 1) & 3], 0);
        EXPECT_EQ(consumer_value, bytes(&p.mem[0x10], 4));

        device_unregister(consumer);
        device_unregister(provider);
        EXPECT_FALSE(registered("tnv")) << "the managed registration went with the unbind";
        // The drivers are local objects, so they have to leave the bus before the lambda returns.
        driver_unregister(&cns);
        driver_unregister(&prv);
    });
}

// The optional write-protect line: a node naming "wp-gpios" waits for its controller (the node
// of phandle 1, on which no chip registers) unless the provider ignores it; the old "eeprom" and "fram" files on
// the base device carry the raw file's mode and size.  (The line driven around a write is in
// tests/gpio/lookup_test.cpp.)
TEST(nvmem_register, write_protect_lookup_and_compatibility_files)
{
    nvmem_run([] {
        blob_writer w;
        w.begin("");
        w.begin("gpio");
        w.raw("gpio-controller", nullptr, 0);
        // Two cells follow each phandle, so the three numbers in "wp-gpios" below are phandle 1
        // and its two arguments.
        w.u32("#gpio-cells", 2);
        w.u32("phandle", 1);
        w.end();
        w.begin("wp");
        w.cells("wp-gpios", {1, 2, 0});
        w.end();
        w.end();
        swapped_tree t(w.finish());
        array_provider p(16);
        {
            parent_device parent("tp7", t.node("/wp"));
            nvmem_config c = p.config(parent.dev);
            // The provider is refused until the line can be looked up, and nothing is left
            // registered, so the same config can be tried again with ignore_wp set.
            EXPECT_EQ(PTR_ERR(nvmem_register(&c)), -EPROBE_DEFER);
            EXPECT_FALSE(registered("tnv"));
            c.ignore_wp = true;
            nvmem_device *nv = nvmem_register(&c);
            ASSERT_FALSE(IS_ERR(nv));
            // This leaves 9 in bytes 0 and 1 of the array that the compatibility cases reuse; they
            // compare against the array itself, from byte 2 on.
            u8 buf[2] = {9, 9};
            EXPECT_EQ(nvmem_device_write(nv, 0, 2, buf), 2);
            nvmem_unregister(nv);
        }

        struct compat_case {
            nvmem_type type;
            bool read_only;
            const char *file;
            int mode;
            const char *type_text;
        };
        const compat_case cases[] = {
            {NVMEM_TYPE_EEPROM, false, "eeprom", 0644, "EEPROM\n"},
            {NVMEM_TYPE_FRAM, true, "fram", 0444, "FRAM\n"},
        };
        for (auto &k : cases) {
            parent_device parent("tp8");
            nvmem_config c = p.config(parent.dev);
            c.compat = true;
            c.type = k.type;
            c.read_only = k.read_only;
            // The base device is where the compatibility file goes, so asking for the file without
            // one is an error. The failed call leaves the name free for the registration below.
            EXPECT_EQ(PTR_ERR(nvmem_register(&c)), -EINVAL) << "no base device";
            c.base_dev = parent.dev;
            nvmem_device *nv = nvmem_register(&c);
            ASSERT_FALSE(IS_ERR(nv));
            file_info fi = stat_file(std::string("devices/tp8/") + k.file);
            EXPECT_EQ(fi.mode, k.mode) << k.file;
            EXPECT_EQ(fi.size, 16) << k.file;
            std::string s;
            EXPECT_EQ(pread_file(std::string("devices/tp8/") + k.file, &s, 4, 2), 4);
            EXPECT_EQ(s, bytes(&p.mem[2], 4));
            read_file("devices/tp8/tnv/type", &s);
            EXPECT_EQ(s, k.type_text);
            nvmem_unregister(nv);
            // The parent device is still there, so it is the provider's unregistration that
            // removes the file.
            EXPECT_FALSE(in_sysfs(std::string("devices/tp8/") + k.file));
        }
    });
}

namespace {

// Provider "/prov" whose "nvmem-layout" child a layout driver interprets: its one cell "mac@4"
// is what "/cons" names.
std::vector<char> layout_tree()
{
    blob_writer w;
    w.begin("");
    w.begin("prov");
    w.begin("nvmem-layout");
    // Must equal the entry in the driver's match table below, or the layout driver would not bind.
    w.str("compatible", "vorel,test-layout");
    w.begin("mac@4");
    w.cells("reg", {4, 2});
    w.u32("phandle", 1);
    w.end();
    w.end();
    w.end();
    w.begin("cons");
    w.cells("nvmem-cells", {1});
    w.strs("nvmem-cell-names", {"mac"});
    w.end();
    w.end();
    return w.finish();
}

// The layout driver: its cells are its node's children, each "reg" an offset and a length.
int test_layout_add_cells(nvmem_layout *layout)
{
    // Stops at the first child that fails and passes the error up. A child whose "reg" has fewer
    // than two numbers counts as a failure.
    for (device_node *c = layout->dev.of_node->child; c; c = c->sibling) {
        u32 reg[2];
        if (of_property_read_u32_array(c, "reg", reg, 2))
            return -EINVAL;
        // The node is passed along so that a consumer's phandle, which leads to this node, can be
        // matched to the cell.
        nvmem_cell_info info = {.name = c->name, .offset = reg[0], .bytes = reg[1], .np = c};
        if (int ret = nvmem_add_one_cell(layout->nvmem, &info))
            return ret;
    }
    return 0;
}
int test_layout_probe(nvmem_layout *layout)
{
    log_event("probe " + std::string(dev_name(&layout->dev)));
    // Has to be set before the layout is registered, since registering is what calls it to add the
    // cells.
    layout->add_cells = test_layout_add_cells;
    return nvmem_layout_register(layout);
}
void test_layout_remove(nvmem_layout *layout) { nvmem_layout_unregister(layout); }
void test_layout_sync_state(device *dev) { log_event("sync_state " + std::string(dev_name(dev))); }
// The empty entry ends the table.
const of_device_id test_layout_ids[] = {{.compatible = "vorel,test-layout"}, {}};
nvmem_layout_driver test_layout_driver = {
    .driver = {.name = "test-layout", .of_match_table = test_layout_ids, .sync_state = test_layout_sync_state},
    .probe = test_layout_probe,
    .remove = test_layout_remove,
};

// Records only the moment a driver has been bound, to place it between the probe and sync_state
// entries in the shared event log; other bus actions are ignored.
int layout_bus_event(notifier_block *, unsigned long action, void *)
{
    if (action == BUS_NOTIFY_BOUND_DRIVER)
        log_event("bound");
    return 0;
}

} // namespace

// A provider whose "nvmem-layout" child is not "fixed-layout" gets a layout device on the
// "nvmem-layout" bus, named from its node; its cells wait for the layout driver, and a driver
// bound while the device is added gets sync_state only once the addition is over.
TEST(nvmem_layouts, a_layout_device_is_made_and_its_driver_adds_the_cells)
{
    nvmem_run([] {
        // The boot's sync_state pause is over, as after late init.
        sync_state_resume_initcall();
        swapped_tree t(layout_tree());
        array_provider p(16);
        parent_device parent("tp9", t.node("/prov"));
        nvmem_config c = p.config(parent.dev);
        nvmem_device *nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv)) << PTR_ERR(nv) << test_log::plain();
        // Named as a device-tree device: no "reg" on the way up, so the full names joined.
        const std::string name = "prov:nvmem-layout";
        EXPECT_TRUE(in_sysfs("bus/nvmem-layout/devices/" + name));
        EXPECT_TRUE(in_sysfs("devices/tp9/tnv/" + name));
        EXPECT_TRUE(of_node_check_flag(t.node("/prov/nvmem-layout"), OF_POPULATED_BUS));
        // Its driver is not bound: the cell may still come.
        nvmem_cell *cell = of_nvmem_cell_get(t.node("/cons"), "mac");
        // A deferral and not -ENOENT: the consumer should try again once a layout driver has added
        // the cell.
        EXPECT_EQ(PTR_ERR(cell), -EPROBE_DEFER);
        nvmem_unregister(nv);
        EXPECT_FALSE(in_sysfs("bus/nvmem-layout/devices/" + name));
        // The flag marks the node as already having its device. It must be cleared here so that
        // the second registration below can create the layout device again.
        EXPECT_FALSE(of_node_check_flag(t.node("/prov/nvmem-layout"), OF_POPULATED_BUS));

        // With the driver registered first, it binds while the device is added.
        notifier_block nb = {.callback = layout_bus_event};
        // Registered before the driver, so that the binding during the next registration is seen.
        ASSERT_EQ(bus_register_notifier(&nvmem_layout_bus_type, &nb), 0);
        ASSERT_EQ(nvmem_layout_driver_register(&test_layout_driver), 0);
        events.clear();
        nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv)) << PTR_ERR(nv) << test_log::plain();
        // All three happen inside the register call. sync_state comes last, after the probe has
        // returned and the binding has been announced.
        EXPECT_EQ(events, (std::vector<std::string>{"probe " + name, "bound", "sync_state " + name}));
        EXPECT_TRUE(in_sysfs("devices/tp9/tnv/cells/mac@4,0"));
        cell = of_nvmem_cell_get(t.node("/cons"), "mac");
        ASSERT_FALSE(IS_ERR(cell)) << PTR_ERR(cell);
        size_t len = 0;
        auto *v = static_cast<u8 *>(nvmem_cell_read(cell, &len));
        ASSERT_FALSE(IS_ERR(v));
        EXPECT_EQ(bytes(v, len), bytes(&p.mem[4], 2));
        kfree(v);
        nvmem_cell_put(cell);
        // Taken down in reverse: the provider and its layout device first, then the driver, then
        // the notifier, which is a local object and must not stay on the bus's chain.
        nvmem_unregister(nv);
        EXPECT_FALSE(in_sysfs("bus/nvmem-layout/devices/" + name));
        nvmem_layout_driver_unregister(&test_layout_driver);
        bus_unregister_notifier(&nvmem_layout_bus_type, &nb);
        // Back to the boot's count for tests that share this process.
        device_links_supplier_sync_state_pause();
        EXPECT_FALSE(log_has("WARNING")) << test_log::plain();
    });
}
