// A process's own /proc files on the console: the product image boots with a RAM disk made by
// scripts/mkinitramfs whose /init runs itself again with the arguments "alpha" and "beta" and
// the environment entry "PROCTEST=one", mounts proc, reads back its cmdline, environ, auxv,
// limits, stat, syscall (inside its read), cwd and exe, renames itself through comm, sets oom_score_adj 500 and reads
// oom_adj, reads a variable of its own through mem, and, keeping mem, environ and auxv open, runs
// itself again set-user-id root as user 1000 in a child: the kept files show the old address space (0
// bytes of memory and environment, an auxiliary vector not marked secure), new ones the new.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(procself, a_user_program_reads_and_tunes_its_own_process_files)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/procself.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process",
                                       "procself: mount proc 0\r\n",
                                       "procself: cmdline 17: /init\\0alpha\\0beta\\0\r\n",
                                       "procself: environ 13: PROCTEST=one\\0\r\n",
                                       "procself: auxv ",
                                       " bytes, ends with type 0=1, page size 4096\r\n",
                                       "procself: limits header: Limit                     Soft Limit           "
                                       "Hard Limit           Units     |\r\n",
                                       "procself: stat pid 1 getpid 1\r\n",
                                       "procself: syscall number 3, 9 fields\r\n",
                                       "procself: cwd 1: /\r\n",
                                       "procself: exe 5: /init\r\n",
                                       "procself: comm 8: renamed\r\n",
                                       "procself: oom_adj after oom_score_adj 500 2: 8\r\n",
                                       "procself: mem at 0x",
                                       ": procself marker 0123456789\r\n",
                                       "procself-setid: uid 1000 euid 0\r\n",
                                       "procself-setid: kept mem 0, kept environ 0\r\n",
                                       "procself-setid: kept auxv secure 0, new auxv secure 1\r\n",
                                       "procself-setid: new mem 27: procself marker 0123456789\r\n",
                                       "procself: setid environ 13: PROCTEST=two\\0\r\n",
                                       "procself-setid: ", " passed, 0 failed\r\n",
                                       "procself: set-user-id child status 0\r\n",
                                       "procself: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(end_line(r.err).find("wiisim: power-off after"), std::string::npos) << r.err;
}
