// /sys/kernel on the console (the test image's ksysfs routine): the byte order, the address
// width, the file-capability switch with and without "no_file_caps", and the uevent number
// (no event sent yet in that routine), and the note section: the build id and the image's two
// notes, 84 bytes.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, kernel_attributes_read_back_on_the_console)
{
    struct run {
        const char *cmdline;
        const char *fscaps;
    } runs[] = {{"image_test=ksysfs", "fscaps 2: 1\r\n"}, {"image_test=ksysfs no_file_caps", "fscaps 2: 0\r\n"}};
    for (const run &rn : runs) {
        SCOPED_TRACE(rn.cmdline);
        result r = run_image(VOREL_TEST_ELF, {"--cmdline", rn.cmdline});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_routines_passed(r, {"ksysfs"});
        for (const char *l : {"ksysfs: cpu_byteorder 4: big\r\n", "ksysfs: address_bits 3: 32\r\n",
                              "ksysfs: uevent_seqnum 2: 0\r\n", rn.fscaps})
            EXPECT_TRUE(has(r.out, l)) << l << r.out;
        // "notes" is the image file's note section, byte for byte (llvm-objcopy-14 extracts it).
        std::string dump = std::string("/tmp/vorel-notes-") + std::to_string(getpid());
        std::string cmd = std::string("llvm-objcopy-14 --dump-section .notes=") + dump + " " + VOREL_TEST_ELF + " /dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::string notes = slurp(dump);
        unlink(dump.c_str());
        EXPECT_EQ(notes.size(), 84u);
        EXPECT_TRUE(has(r.out, "ksysfs: notes " + std::to_string(notes.size()) + " bytes\r\n"));
        for (size_t at = 0; at < notes.size(); at += 64) {
            std::string want = "ksysfs: notes at " + std::to_string(at) + ": ";
            for (size_t i = at; i < notes.size() && i < at + 64; i++) {
                char h[3];
                snprintf(h, sizeof h, "%02x", uint8_t(notes[i]));
                want += h;
            }
            EXPECT_TRUE(has(r.out, want + "\r\n")) << want << r.out;
        }
    }
}
