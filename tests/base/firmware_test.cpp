// The firmware loader on the booted kernel, with its files in the root's /lib/firmware (and a
// directory named by "firmware_class.path"): the names it refuses, the search path and its
// messages, one read shared by concurrent requests (the first loader held in the open of a
// FIFO placed first on the path), what a failed or killed request leaves, the caller-buffer
// forms, and the nowait form's callback from the workqueue.
#include "tests/base/driver_core_env.h"
#include "tests/base/fs_context_env.h"

#include "drivers/base/firmware_loader/firmware.h"

#include <vorel/crash_services.h>
#include <vorel/delay.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init_syscalls.h>
#include <vorel/kthread.h>
#include <vorel/module.h>
#include <vorel/moduleparam.h>
#include <vorel/signal.h>
#include <vorel/stat.h>
#include <vorel/vmalloc.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/fcntl.h>

using namespace vorel;
using namespace dcore_test;

namespace {

void write_file_at(const std::string &path, const std::string &bytes)
{
    struct file *f = filp_open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_FALSE(IS_ERR(f)) << path;
    loff_t pos = 0;
    if (!bytes.empty())
        ASSERT_EQ(kernel_write(f, bytes.data(), bytes.size(), &pos), vorel::ssize_t(bytes.size()));
    // Closed now: the reader refuses a file still open for writing.
    __fput_sync(f);
}

void mkdirs(const std::string &path)
{
    for (size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        int err = init_mkdir(path.substr(0, at).c_str(), 0755);
        ASSERT_TRUE(err == 0 || err == -EEXIST) << path << " " << err;
    }
}

std::string pattern(size_t n, int seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += char((i * 13 + size_t(seed)) & 0xff);
    return s;
}

void set_path_param(const char *value)
{
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
        if (!vorel::strcmp(kp->name, "firmware_class.path")) {
            ASSERT_EQ(kp->ops->set(value, kp), 0);
            return;
        }
    FAIL() << "no firmware_class.path parameter";
}

std::string fw_text(const firmware *fw) { return std::string(reinterpret_cast<const char *>(fw->data), fw->size); }

bool cache_empty() { return list_empty(&fw_cache.head); }

// The loader started, the test files in place, the once-only start-up messages printed, the log
// cleared.
void run_fw(std::function<void()> body)
{
    give_fs_contexts();
    run([&] {
        ASSERT_EQ(firmware_class_init(), 0);
        mkdirs("/lib/firmware/updates");
        mkdirs("/opt/fw");
        write_file_at("/lib/firmware/only.bin", pattern(3000, 1));
        write_file_at("/lib/firmware/a..b", "dots in the middle");
        write_file_at("/lib/firmware/..a", "dots in front");
        write_file_at("/lib/firmware/empty.bin", "");
        write_file_at("/lib/firmware/shared.bin", pattern(5000, 2));
        write_file_at("/opt/fw/param.bin", "from the parameter");
        const firmware *warm;
        request_firmware_direct(&warm, "warm-up.bin", nullptr);
        test_log::clear();
        body();
        EXPECT_TRUE(cache_empty());
    });
}

} // namespace

// ".." components are refused with the warning, touching nothing; other dots are plain names;
// missing out pointers and names, and paths of 4096 bytes or more, are errors.
TEST(firmware, names_with_dotdot_components_and_bad_arguments_are_refused)
{
    run_fw([] {
        struct {
            const char *name;
            int err;
        } cases[] = {
            {"..", -EINVAL}, {"../x", -EINVAL}, {"a/../b", -EINVAL}, {"a/..", -EINVAL},
            {"a..b", 0},     {"..a", 0},
        };
        for (auto &c : cases) {
            test_log::clear();
            const firmware *fw = reinterpret_cast<const firmware *>(1);
            EXPECT_EQ(request_firmware(&fw, c.name, nullptr), c.err) << c.name;
            if (c.err) {
                EXPECT_EQ(fw, nullptr) << c.name;
                EXPECT_EQ(test_log::plain(), std::string("(NULL device *): Firmware load for '") + c.name +
                                                "' refused, path contains '..' component\n");
            } else {
                ASSERT_NE(fw, nullptr) << c.name;
                EXPECT_EQ(test_log::plain(), "") << c.name;
                release_firmware(fw);
            }
        }
        EXPECT_EQ(request_firmware(nullptr, "only.bin", nullptr), -EINVAL);
        for (const char *name : {static_cast<const char *>(nullptr), ""}) {
            const firmware *fw = reinterpret_cast<const firmware *>(1);
            EXPECT_EQ(request_firmware(&fw, name, nullptr), -EINVAL);
            EXPECT_EQ(fw, nullptr);
        }
        // The first path tried ("/lib/firmware/updates/RELEASE/NAME") reaches 4096 bytes.
        std::string longname(4070, 'n');
        const firmware *fw;
        EXPECT_EQ(request_firmware(&fw, longname.c_str(), nullptr), -ENAMETOOLONG);
        EXPECT_EQ(fw, nullptr);
        // An offset without the partial flag, and a partial read without a buffer, make no record.
        EXPECT_EQ(_request_firmware(&fw, "only.bin", nullptr, nullptr, 0, 4, FW_OPT_UEVENT), -ENOMEM);
        EXPECT_EQ(_request_firmware(&fw, "only.bin", nullptr, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_PARTIAL), -ENOMEM);
        release_firmware(nullptr);
    });
}

// The search path: the empty parameter skipped and three missing directories passed silently;
// the parameter's directory first, without its newline; a failure other than -ENOENT named with
// its full path, and nothing about reading with the no-warning flag.
TEST(firmware, the_search_path_and_its_messages)
{
    run_fw([] {
        const firmware *fw;
        ASSERT_EQ(request_firmware(&fw, "only.bin", nullptr), 0);
        EXPECT_EQ(fw_text(fw), pattern(3000, 1));
        EXPECT_EQ(test_log::plain(), "");
        release_firmware(fw);

        set_path_param("/opt/fw\n");
        ASSERT_EQ(request_firmware(&fw, "param.bin", nullptr), 0);
        EXPECT_EQ(fw_text(fw), "from the parameter");
        release_firmware(fw);
        EXPECT_EQ(test_log::plain(), "");

        // A directory where the file should be, in the parameter's directory: named, then the
        // search goes on.
        ASSERT_EQ(init_mkdir("/opt/fw/only.bin", 0755), 0);
        ASSERT_EQ(request_firmware(&fw, "only.bin", nullptr), 0);
        EXPECT_EQ(test_log::plain(), "(NULL device *): loading /opt/fw/only.bin failed with error -22\n");
        release_firmware(fw);
        test_log::clear();
        ASSERT_EQ(firmware_request_nowarn(&fw, "only.bin", nullptr), 0);
        release_firmware(fw);
        EXPECT_EQ(request_firmware_direct(&fw, "nowhere.bin", nullptr), -ENOENT);
        EXPECT_EQ(test_log::plain(), "");
        EXPECT_EQ(request_firmware(&fw, "nowhere.bin", nullptr), -ENOENT);
        EXPECT_EQ(test_log::plain(), "(NULL device *): Direct firmware load for nowhere.bin failed with error -2\n");
        ASSERT_EQ(init_rmdir("/opt/fw/only.bin"), 0);
        set_path_param("");
    });
}

// The directories in their order: the parameter's, updates with the release, updates, the
// release, the plain directory; the earliest holding the name gives the image.
TEST(firmware, the_earliest_directory_holding_the_name_wins)
{
    run_fw([] {
        const std::string rel = kernel_release();
        const std::string dirs[] = {"/opt/fw", "/lib/firmware/updates/" + rel, "/lib/firmware/updates",
                                    "/lib/firmware/" + rel, "/lib/firmware"};
        set_path_param("/opt/fw");
        for (auto &d : dirs)
            mkdirs(d);
        // Present from directory i on: the image is directory i's.
        for (int i = 4; i >= 0; i--) {
            write_file_at(dirs[i] + "/order.bin", "from " + dirs[i]);
            const firmware *fw;
            ASSERT_EQ(request_firmware(&fw, "order.bin", nullptr), 0) << i;
            EXPECT_EQ(fw_text(fw), "from " + dirs[i]);
            release_firmware(fw);
        }
        EXPECT_EQ(test_log::plain(), "");
        for (auto &d : dirs)
            EXPECT_EQ(init_unlink((d + "/order.bin").c_str()), 0);
        set_path_param("");
    });
}

namespace {

// A request made from a thread of its own; SIGKILL is let through so that a test can kill it.
struct fw_req {
    const char *name;
    const firmware *fw = nullptr;
    int ret = 1;
    bool done = false;
};

int fw_request_thread(void *arg)
{
    auto *r = static_cast<fw_req *>(arg);
    kernel_sigaction(SIGKILL, SIG_DFL);
    r->ret = request_firmware(&r->fw, r->name, nullptr);
    r->done = true;
    return 0;
}

task_struct *start_request(fw_req *r)
{
    task_struct *t = kthread_create(fw_request_thread, r, "fw-req");
    EXPECT_FALSE(IS_ERR(t));
    get_task_struct(t);
    wake_up_process(t);
    msleep(5);
    return t;
}

void wait_done(fw_req *r)
{
    for (int i = 0; i < 1000 && !r->done; i++)
        msleep(5);
    ASSERT_TRUE(r->done) << r->name;
}

// The FIFO first on the search path, whose open holds the loader until a writer comes.
struct held_loader {
    std::string fifo;
    explicit held_loader(const char *name)
    {
        mkdirs("/hold");
        fifo = std::string("/hold/") + name;
        EXPECT_EQ(init_mknod(fifo.c_str(), S_IFIFO | 0600, 0), 0);
        set_path_param("/hold");
    }
    // The loader's open returns (the FIFO is no regular file: -EINVAL) and the search goes on.
    void release()
    {
        struct file *w = filp_open(fifo.c_str(), O_WRONLY | O_NONBLOCK, 0);
        ASSERT_FALSE(IS_ERR(w));
        msleep(20);
        __fput_sync(w);
    }
    ~held_loader()
    {
        set_path_param("");
        init_unlink(fifo.c_str());
    }
};

} // namespace

// Two requests for one name while the first reads: one record, one buffer, given to both and
// kept until both are released.
TEST(firmware, concurrent_requests_share_one_read)
{
    run_fw([] {
        held_loader hold("shared.bin");
        fw_req a{"shared.bin"}, b{"shared.bin"};
        task_struct *ta = start_request(&a);
        task_struct *tb = start_request(&b);
        EXPECT_FALSE(a.done || b.done);
        ASSERT_FALSE(cache_empty());
        auto *p = list_first_entry(&fw_cache.head, &fw_priv::list);
        EXPECT_EQ(p->ref, 2u);
        EXPECT_EQ(p->fw_st.status, FW_STATUS_UNKNOWN);
        hold.release();
        wait_done(&a);
        wait_done(&b);
        ASSERT_EQ(a.ret, 0);
        ASSERT_EQ(b.ret, 0);
        EXPECT_EQ(a.fw->data, b.fw->data);
        EXPECT_EQ(a.fw->priv, b.fw->priv);
        EXPECT_EQ(fw_text(b.fw), pattern(5000, 2));
        release_firmware(a.fw);
        EXPECT_FALSE(cache_empty());
        EXPECT_EQ(fw_text(b.fw), pattern(5000, 2));
        release_firmware(b.fw);
        put_task_struct(ta);
        put_task_struct(tb);
    });
}

// A load that fails ends every waiter with -ENOENT and leaves no record; a waiter killed while
// the load goes on fails alone, and the loader still succeeds.
TEST(firmware, a_failed_load_and_a_killed_waiter)
{
    run_fw([] {
        {
            held_loader hold("absent.bin");
            fw_req loader{"absent.bin"}, waiter{"absent.bin"};
            task_struct *tl = start_request(&loader);
            task_struct *tw = start_request(&waiter);
            hold.release();
            wait_done(&loader);
            wait_done(&waiter);
            EXPECT_EQ(loader.ret, -ENOENT);
            EXPECT_EQ(waiter.ret, -ENOENT);
            EXPECT_EQ(loader.fw, nullptr);
            EXPECT_EQ(waiter.fw, nullptr);
            EXPECT_TRUE(cache_empty());
            put_task_struct(tl);
            put_task_struct(tw);
        }
        {
            held_loader hold("shared.bin");
            fw_req loader{"shared.bin"}, waiter{"shared.bin"};
            task_struct *tl = start_request(&loader);
            task_struct *tw = start_request(&waiter);
            ASSERT_EQ(send_sig(SIGKILL, tw, 1), 0);
            wait_done(&waiter);
            EXPECT_LT(waiter.ret, 0);
            EXPECT_NE(waiter.ret, -ENOENT);
            EXPECT_EQ(waiter.fw, nullptr);
            EXPECT_FALSE(loader.done);
            auto *p = list_first_entry(&fw_cache.head, &fw_priv::list);
            EXPECT_EQ(p->ref, 1u);
            EXPECT_NE(p->fw_st.status, FW_STATUS_ABORTED);
            hold.release();
            wait_done(&loader);
            ASSERT_EQ(loader.ret, 0);
            EXPECT_EQ(fw_text(loader.fw), pattern(5000, 2));
            release_firmware(loader.fw);
            put_task_struct(tl);
            put_task_struct(tw);
        }
    });
}

// An empty file is refused by the file reader (-EINVAL) at each directory that holds it; a read
// that succeeds with no bytes (a partial read at the file's end) is refused by the hand-over
// with -ENOENT, without the load-failure warning.
TEST(firmware, empty_images_are_refused)
{
    run_fw([] {
        const firmware *fw = reinterpret_cast<const firmware *>(1);
        EXPECT_EQ(request_firmware(&fw, "empty.bin", nullptr), -EINVAL);
        EXPECT_EQ(fw, nullptr);
        EXPECT_EQ(test_log::plain(), "(NULL device *): loading /lib/firmware/empty.bin failed with error -22\n"
                                    "(NULL device *): Direct firmware load for empty.bin failed with error -22\n");
        test_log::clear();
        char buf[16];
        EXPECT_EQ(request_partial_firmware_into_buf(&fw, "only.bin", nullptr, buf, sizeof buf, 3000), -ENOENT);
        EXPECT_EQ(fw, nullptr);
        EXPECT_EQ(test_log::plain(), "");
    });
}

// The caller's buffer: too small, the reader's error and the buffer kept (ASan would see a free);
// a partial read at its offset, never shared; a buffer of no size is never freed either.
TEST(firmware, caller_buffers_are_the_callers)
{
    run_fw([] {
        std::vector<char> small(100, 'x');
        const firmware *fw;
        EXPECT_EQ(request_firmware_into_buf(&fw, "only.bin", nullptr, small.data(), small.size()), -EFBIG);
        EXPECT_EQ(fw, nullptr);
        EXPECT_EQ(small[0], 'x');
        char none[1] = {'y'};
        EXPECT_EQ(request_firmware_into_buf(&fw, "only.bin", nullptr, none, 0), -EFBIG);
        EXPECT_EQ(none[0], 'y');

        std::vector<char> big(4096);
        ASSERT_EQ(request_firmware_into_buf(&fw, "only.bin", nullptr, big.data(), big.size()), 0);
        EXPECT_EQ(static_cast<const void *>(fw->data), big.data());
        EXPECT_EQ(fw_text(fw), pattern(3000, 1));
        EXPECT_TRUE(cache_empty());
        release_firmware(fw);

        char part[8];
        ASSERT_EQ(request_partial_firmware_into_buf(&fw, "only.bin", nullptr, part, sizeof part, 100), 0);
        EXPECT_TRUE(cache_empty());
        EXPECT_EQ(fw_text(fw), pattern(3000, 1).substr(100, 8));
        const firmware *again;
        ASSERT_EQ(request_partial_firmware_into_buf(&again, "only.bin", nullptr, big.data(), 8, 100), 0);
        EXPECT_NE(again->priv, fw->priv);
        release_firmware(again);
        release_firmware(fw);
    });
}

namespace {

struct nowait_seen {
    bool called = false;
    bool from_worker = false;
    std::string text;
    bool got = false;
};

void nowait_cont(const firmware *fw, void *context)
{
    auto *s = static_cast<nowait_seen *>(context);
    s->from_worker = current_work() != nullptr;
    s->got = fw != nullptr;
    if (fw)
        s->text = fw_text(fw);
    release_firmware(fw);
    s->called = true;
}

} // namespace

// The nowait form calls back from the workqueue with the image, or nothing on failure, and
// drops the device reference it took.
TEST(firmware, the_nowait_form_calls_back_from_the_workqueue)
{
    run_fw([] {
        device *dev = new_device("fwdev", nullptr);
        unsigned refs = refcount_read(&dev->kobj.refcount);
        struct {
            const char *name;
            bool nowarn;
            bool got;
            const char *log;
        } cases[] = {
            {"only.bin", false, true, ""},
            {"nowhere.bin", false, false, " fwdev: Direct firmware load for nowhere.bin failed with error -2\n"},
            {"nowhere.bin", true, false, ""},
        };
        for (auto &c : cases) {
            test_log::clear();
            nowait_seen seen;
            int ret = c.nowarn ? firmware_request_nowait_nowarn(nullptr, c.name, dev, GFP_KERNEL, &seen, nowait_cont)
                               : request_firmware_nowait(nullptr, true, c.name, dev, GFP_KERNEL, &seen, nowait_cont);
            ASSERT_EQ(ret, 0);
            flush_workqueue(system_percpu_wq);
            ASSERT_TRUE(seen.called) << c.name;
            EXPECT_TRUE(seen.from_worker);
            EXPECT_EQ(seen.got, c.got) << c.name;
            if (c.got)
                EXPECT_EQ(seen.text, pattern(3000, 1));
            EXPECT_EQ(test_log::plain(), c.log) << c.name;
            EXPECT_EQ(refcount_read(&dev->kobj.refcount), refs) << c.name;
        }
        // A module record: its reference is held while the work is queued and dropped after
        // the callback; a module going away is refused with -EFAULT and nothing is queued.
        static module mod;
        mod.state = MODULE_STATE_LIVE;
        atomic_set(&mod.refcnt, 1);
        nowait_seen seen;
        ASSERT_EQ(request_firmware_nowait(&mod, true, "only.bin", dev, GFP_KERNEL, &seen, nowait_cont), 0);
        EXPECT_EQ(atomic_read(&mod.refcnt), 2);
        flush_workqueue(system_percpu_wq);
        EXPECT_TRUE(seen.called && seen.got);
        EXPECT_EQ(atomic_read(&mod.refcnt), 1);
        mod.state = MODULE_STATE_GOING;
        nowait_seen refused;
        EXPECT_EQ(request_firmware_nowait(&mod, true, "only.bin", dev, GFP_KERNEL, &refused, nowait_cont), -EFAULT);
        flush_workqueue(system_percpu_wq);
        EXPECT_FALSE(refused.called);
        EXPECT_EQ(atomic_read(&mod.refcnt), 1);
        EXPECT_EQ(refcount_read(&dev->kobj.refcount), refs);
        put_device(dev);
    });
}
