// Pseudo terminals through a devpts instance: the pair created by opening its ptmx, the slave
// locked until TIOCSPTLCK 0, the index, both directions through n_tty (echo, erase, output
// processing), the 8192-byte flip limit seen by a master's non-blocking writes, packet-mode
// status bytes, forced 8-bit slave settings, the window size, TIOCSIG, TIOCGPTPEER, fdinfo, and
// the master's close hanging the slave up and removing its node.
#include "tty_line_env.h"

#include <cstring>
#include <vorel/devpts_fs.h>
#include <vorel/fdtable.h>
#include <vorel/seq_file.h>
#include <vorel/task_work.h>

using namespace tty_test;

namespace {

constexpr unsigned TIOCPKT = 0x5420, TIOCGPTN = 0x40045430, TIOCGPKT = 0x40045438, TIOCGPTLCK = 0x40045439,
                   TIOCSPTLCK = 0x80045431, TIOCSIG = 0x80045436, TIOCGPTPEER = 0x20005441,
                   TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467, TCSETSW = 0x802C7415;

struct pty : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] {
            core_up();
            static int devpts_up = init_devpts_fs();
            ASSERT_EQ(devpts_up, 0);
            static int pty_up = pty_init();
            ASSERT_EQ(pty_up, 0);
        });
    }
};

// A devpts instance with its ptmx and slave nodes opened through the VFS.
struct instance {
    fs_context *fc = nullptr;
    vfsmount *mnt = nullptr;
    explicit instance(const char *max = nullptr)
    {
        fs_type *t = get_fs_type("devpts");
        fc = fs_context_for_mount(t, 0);
        put_filesystem(t);
        if (max)
            EXPECT_EQ(vfs_parse_fs_string(fc, "max", max), 0);
        EXPECT_EQ(vfs_get_tree(fc), 0);
        up_write(&fc->root->d_sb->s_umount);
        mnt = vfs_create_mount(fc);
    }
    ~instance()
    {
        mntput(mnt);
        put_fs_context(fc);
    }
    dentry *child(const char *name) const
    {
        hashed_name n = {u32(std::strlen(name)), 0, reinterpret_cast<const unsigned char *>(name)};
        return d_hash_and_lookup(mnt->mnt_sb->s_root, &n);
    }
    struct file *open(const char *name, int flags = O_RDWR | O_NOCTTY | O_NONBLOCK)
    {
        dentry *d = child(name);
        if (!d)
            return ERR_PTR<struct file>(-ENOENT);
        path p = {mnt, d};
        struct file *f = dentry_open(&p, flags, current_cred());
        dput(d);
        return f;
    }
};

int get_int(struct file *f, unsigned cmd)
{
    int v = -1;
    long r = uioctl_int(f, cmd, &v);
    return r ? int(r) : v;
}
long set_int(struct file *f, unsigned cmd, int v) { return uioctl_int(f, cmd, &v); }

ktermios tget(struct file *f)
{
    ktermios t{};
    EXPECT_EQ(uioctl(f, TCGETS, &t, sizeof t), 0);
    return t;
}
void tset(struct file *f, ktermios t) { EXPECT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0); }

// A master and its unlocked, opened slave.
struct pair {
    instance &in;
    struct file *m = nullptr, *s = nullptr;
    int index = -1;
    explicit pair(instance &i) : in(i)
    {
        m = in.open("ptmx");
        EXPECT_FALSE(IS_ERR(m));
        index = get_int(m, TIOCGPTN);
        EXPECT_EQ(set_int(m, TIOCSPTLCK, 0), 0);
        s = in.open(std::to_string(index).c_str());
        EXPECT_FALSE(IS_ERR(s));
    }
    ~pair()
    {
        if (s)
            close_file(s);
        if (m)
            close_file(m);
        flush_workqueue(system_wq);
    }
    // Input reaches the other side's discipline through the flip worker.
    void settle() const
    {
        tty_buffer_flush_work(file_tty(m)->port);
        tty_buffer_flush_work(file_tty(s)->port);
    }
};

TEST_F(pty, creation_lock_index_and_settings)
{
    fs_test::run([] {
        instance in;
        struct file *m = in.open("ptmx");
        ASSERT_FALSE(IS_ERR(m));
        tty_struct *tty = file_tty(m);
        // The lowest free index of an empty instance; the slave node appears as "0", 136:0.
        EXPECT_EQ(get_int(m, TIOCGPTN), 0);
        EXPECT_EQ(std::string(tty->name), "ptm0");
        EXPECT_EQ(std::string(tty->link->name), "pts0");
        dentry *node = in.child("0");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->d_inode->i_rdev, MKDEV(136, 0));
        dput(node);
        // Locked: the slave's open fails with -EIO until TIOCSPTLCK 0.
        EXPECT_EQ(get_int(m, TIOCGPTLCK), 1);
        EXPECT_EQ(PTR_ERR(in.open("0")), -EIO);
        EXPECT_EQ(set_int(m, TIOCSPTLCK, 5), 0);
        EXPECT_EQ(get_int(m, TIOCGPTLCK), 1);
        EXPECT_EQ(set_int(m, TIOCSPTLCK, 0), 0);
        EXPECT_EQ(get_int(m, TIOCGPTLCK), 0);
        struct file *s = in.open("0");
        ASSERT_FALSE(IS_ERR(s));
        // A second master gets the next index.
        struct file *m2 = in.open("ptmx");
        ASSERT_FALSE(IS_ERR(m2));
        EXPECT_EQ(get_int(m2, TIOCGPTN), 1);
        close_file(m2);

        // The drivers' initial settings: the master raw, the slave standard but 38400 8N1.
        // (The settings ioctls of a master act on its slave: the master's own are read here.)
        ktermios mt = tty->termios, st = tget(s);
        EXPECT_EQ(mt.c_iflag, 0u);
        EXPECT_EQ(mt.c_oflag, 0u);
        EXPECT_EQ(mt.c_cflag, 0xb0fu);
        EXPECT_EQ(mt.c_lflag, 0u);
        EXPECT_EQ(st.c_cflag, 0xb0fu);
        EXPECT_EQ(st.c_iflag, tty_std_termios.c_iflag);
        EXPECT_EQ(st.c_lflag, tty_std_termios.c_lflag);
        EXPECT_EQ(st.c_ospeed, 38400u);
        // CS7 with parity on the slave is forced back to 8 bits without parity.
        st.c_cflag = (st.c_cflag & ~CSIZE) | CS7 | PARENB;
        tset(s, st);
        EXPECT_EQ(tget(s).c_cflag & (CSIZE | PARENB | CREAD), CS8 | CREAD);

        // Bad pointers and the signal numbers TIOCSIG refuses.
        EXPECT_EQ(kioctl(m, TIOCGPTN, 16), -EFAULT);
        EXPECT_EQ(kioctl(m, TIOCSPTLCK, 16), -EFAULT);
        EXPECT_EQ(kioctl(m, TIOCPKT, 16), -EFAULT);
        for (int sig : {0, 1, 9, 15, 19, 21})
            EXPECT_EQ(kioctl(m, TIOCSIG, unsigned(sig)), -EINVAL) << sig;
        EXPECT_EQ(kioctl(m, TIOCSIG, 2), 0); // no foreground group: nobody to signal
        // The pty ioctls are the master's: the slave does not know them.
        EXPECT_EQ(set_int(s, TIOCSPTLCK, 0), -ENOTTY);
        // fdinfo of the master.
        char buf[64] = {};
        seq_file sf = {};
        sf.buf = buf;
        sf.size = sizeof buf;
        tty->ops->show_fdinfo(tty, &sf);
        EXPECT_EQ(std::string(buf, sf.count), "tty-index:\t0\n");
        close_file(s);
        close_file(m);
        flush_workqueue(system_wq);
    });
}

TEST_F(pty, both_directions_through_n_tty)
{
    fs_test::run([] {
        instance in;
        pair p(in);
        // Canonical slave with echo: DEL erases "c", the master reads the echo with the erase
        // sequence and the newline as CR LF.
        EXPECT_EQ(write_k(p.m, std::string("abc\x7f" "d\n")), 6);
        p.settle();
        EXPECT_EQ(read_k(p.s), "abd\n");
        EXPECT_EQ(read_k(p.m), "abc\b \bd\r\n");
        // The slave's output processing turns its newline into CR LF.
        EXPECT_EQ(write_k(p.s, "x\n"), 2);
        p.settle();
        EXPECT_EQ(read_k(p.m), "x\r\n");
        // Nothing more on either side.
        EXPECT_EQ(read_k(p.m), "<-11>");
        EXPECT_EQ(read_k(p.s), "<-11>");
    });
}

TEST_F(pty, a_raw_slave_that_never_reads_fills_up)
{
    fs_test::run([] {
        instance in;
        pair p(in);
        ktermios t = tget(p.s);
        t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        t.c_iflag = 0;
        tset(p.s, t);
        std::string chunk(1000, 'z');
        long total = 0;
        long r = 0;
        for (int i = 0; i < 100; i++) {
            r = write_k(p.m, chunk);
            p.settle();
            if (r < 0)
                break;
            total += r;
        }
        EXPECT_EQ(r, -EAGAIN);
        // The slave's read buffer (4095 bytes readable) filled first, then its flip buffers up
        // to their 8192-byte limit.  The limit counts buffer sizes before each allocation, and
        // a buffer without flag bytes holds twice its size: at most one more 1024-byte buffer
        // and twice the counted space.
        EXPECT_GE(total, 4095 + 8192);
        EXPECT_LE(total, 4096 + 2 * (8192 + 1024));
        // Reading drains it all, in order, nothing lost.
        std::string got;
        for (int i = 0; i < 100; i++) {
            std::string g = read_k(p.s, 20000);
            if (g.empty() || g[0] == '<')
                break;
            got += g;
            p.settle();
        }
        EXPECT_EQ(long(got.size()), total);
        EXPECT_EQ(got.find_first_not_of('z'), std::string::npos);
        // Room again for the master.
        EXPECT_EQ(write_k(p.m, "z"), 1);
    });
}

TEST_F(pty, packet_mode_status)
{
    fs_test::run([] {
        instance in;
        pair p(in);
        EXPECT_EQ(get_int(p.m, TIOCGPKT), 0);
        EXPECT_EQ(set_int(p.m, TIOCPKT, 1), 0);
        EXPECT_EQ(get_int(p.m, TIOCGPKT), 1);
        // Data comes with a 0 status byte first.
        EXPECT_EQ(write_k(p.s, "hi"), 2);
        p.settle();
        EXPECT_EQ(read_k(p.m), std::string("\0hi", 3));
        // Stop and start of the slave's output.
        constexpr unsigned TCXONC = 0x2000741E;
        EXPECT_EQ(kioctl(p.s, TCXONC, 0), 0);
        EXPECT_EQ(read_k(p.m), "\x04");
        EXPECT_EQ(kioctl(p.s, TCXONC, 1), 0);
        EXPECT_EQ(read_k(p.m), "\x08");
        // IXON with ^S/^Q switched off: no-stop; on again: do-stop.
        ktermios t = tget(p.s);
        ASSERT_TRUE(t.c_iflag & IXON);
        t.c_iflag &= ~IXON;
        tset(p.s, t);
        EXPECT_EQ(read_k(p.m), "\x10");
        t.c_iflag |= IXON;
        tset(p.s, t);
        EXPECT_EQ(read_k(p.m), "\x20");
        // External processing reports the settings change.
        t.c_lflag |= EXTPROC;
        tset(p.s, t);
        EXPECT_EQ(read_k(p.m), "\x40");
        // The slave's input flush: flush-read.
        constexpr unsigned TCFLSH = 0x2000741F;
        EXPECT_EQ(kioctl(p.s, TCFLSH, 0), 0);
        EXPECT_EQ(read_k(p.m), "\x01");
        // Off: plain data again, and switching on anew clears pending status.
        EXPECT_EQ(set_int(p.m, TIOCPKT, 0), 0);
        EXPECT_EQ(write_k(p.s, "k"), 1);
        p.settle();
        EXPECT_EQ(read_k(p.m), "k");
    });
}

TEST_F(pty, window_size_and_peer)
{
    fs_test::run([] {
        instance in;
        pair p(in);
        winsize ws = {24, 80, 640, 480};
        EXPECT_EQ(uioctl(p.m, TIOCSWINSZ, &ws, sizeof ws), 0);
        winsize back{};
        EXPECT_EQ(uioctl(p.s, TIOCGWINSZ, &back, sizeof back), 0);
        EXPECT_EQ(std::memcmp(&ws, &back, sizeof ws), 0);
        EXPECT_EQ(kioctl(p.m, TIOCSWINSZ, 16), -EFAULT);

        // TIOCGPTPEER: a descriptor of the slave, which reaches the master.
        long fd = kioctl(p.m, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        struct file *peer = fget(unsigned(fd));
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(file_tty(peer), file_tty(p.s));
        EXPECT_EQ(write_k(peer, "q\n"), 2);
        p.settle();
        EXPECT_EQ(read_k(p.m), "q\r\n");
        fput(peer);
        close_fd(unsigned(fd));
        task_work_run();
        // Only a master has a peer.
        EXPECT_EQ(kioctl(p.s, TIOCGPTPEER, O_RDWR), -EIO);
    });
}

TEST_F(pty, closing_the_master_hangs_the_slave_up)
{
    fs_test::run([] {
        instance in;
        pair p(in);
        EXPECT_EQ(write_k(p.m, "unread\n"), 7);
        p.settle();
        close_file(p.m);
        p.m = nullptr;
        flush_workqueue(system_wq);
        EXPECT_TRUE(tty_hung_up_p(p.s));
        EXPECT_EQ(read_k(p.s), "");
        EXPECT_EQ(write_k(p.s, "x"), -EIO);
        // The node is gone; the index is free again for the next pair after the slave's close.
        EXPECT_EQ(in.child("0"), nullptr);
        close_file(p.s);
        p.s = nullptr;
        flush_workqueue(system_wq);
        struct file *m = in.open("ptmx");
        ASSERT_FALSE(IS_ERR(m));
        EXPECT_EQ(get_int(m, TIOCGPTN), 0);
        close_file(m);
        flush_workqueue(system_wq);
    });
}

TEST_F(pty, the_instance_limit_refuses_a_pair)
{
    fs_test::run([] {
        // An instance of one pair: the second open of its ptmx is refused, and the index comes
        // back with the first pair's end.
        instance in("1");
        struct file *m = in.open("ptmx");
        ASSERT_FALSE(IS_ERR(m));
        EXPECT_EQ(PTR_ERR(in.open("ptmx")), -ENOSPC);
        close_file(m);
        flush_workqueue(system_wq);
        m = in.open("ptmx");
        ASSERT_FALSE(IS_ERR(m));
        EXPECT_EQ(get_int(m, TIOCGPTN), 0);
        // A slave node of the gone pair no longer opens; its name is free again.
        close_file(m);
        flush_workqueue(system_wq);
        EXPECT_EQ(PTR_ERR(in.open("0")), -ENOENT);
    });
}

TEST_F(pty, closing_the_slave_tells_the_master)
{
    fs_test::run([] {
        instance in;
        pair p(in);
        close_file(p.s);
        p.s = nullptr;
        // The master reads -EIO with the other side closed; the slave may be opened again.
        EXPECT_EQ(read_k(p.m), "<-5>");
        struct file *s = in.open("0");
        ASSERT_FALSE(IS_ERR(s));
        EXPECT_EQ(write_k(p.m, "a"), 1);
        close_file(s);
    });
}

} // namespace
