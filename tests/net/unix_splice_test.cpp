// Local stream sockets spliced into pipes and read by the sock-map read operation, on the real
// socket layer, pipes and page allocator: packet pages become pipe buffers by reference (the
// linear part copied once into the receiving sock's page fragment), partial splices, the
// non-blocking refusals, the pipe's slot limit, the piece limit of one packet (fragment list
// included), the out-of-band mark and the peek offset; and the read-packet operation of stream
// and datagram sockets with descriptors, credentials and the out-of-band byte.
#include "net/unix_env.h"

#include <uapi/vorel/uio.h>
#include <vorel/fcntl.h>
#include <vorel/mm.h>
#include <vorel/page-flags.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/read_write.h>
#include <vorel/splice.h>

#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;
using namespace unix_test;
using unix_test::sock; // the helper, not the record (which is named struct sock here)

// A pipe made by the kernel, read and written through its files.
struct kpipe {
    struct file *f[2] = {};
    kpipe() { EXPECT_EQ(create_pipe_files(f, 0), 0); }
    ~kpipe()
    {
        fput(f[0]);
        fput(f[1]);
    }
    pipe_info *info() const { return get_pipe_info(f[0], false); }
    unsigned int used() const { return pipe_occupancy(info()->head, info()->tail); }
    std::string read(size_t n) const
    {
        std::string out(n, '\0');
        loff_t pos = 0;
        vorel::ssize_t r = kernel_read(f[0], out.data(), n, &pos);
        out.resize(r > 0 ? size_t(r) : 0);
        return out;
    }
    pipe_buffer *buf(unsigned int i) const { return pipe_buf(info(), info()->tail + i); }
};

// splice(2) from the socket behind fd into the pipe.
vorel::ssize_t splice_in(int fd, const kpipe &p, size_t len, unsigned int flags = SPLICE_F_NONBLOCK)
{
    struct file *in = fget(unsigned(fd));
    vorel::ssize_t r = do_splice(in, nullptr, p.f[1], nullptr, len, flags);
    fput(in);
    return r;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 7 + seed + (i >> 8)) & 0xff);
    return s;
}

TEST_F(unix_family, splice_hands_the_packet_pages_to_the_pipe_and_copies_only_the_linear_part)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_STREAM);
        // 5000 bytes: 904 linear bytes and one page fragment of 4096.
        std::string data = pattern(5000, 1);
        ASSERT_EQ(send(a, data), 5000);
        struct sock *bsk = sock_of(b);
        skbuff *skb = skb_peek(&bsk->sk_receive_queue);
        ASSERT_NE(skb, nullptr);
        ASSERT_EQ(skb_headlen(skb), 904u);
        ASSERT_EQ(skb_shinfo(skb)->nr_frags, 1);
        page *frag_page = skb_frag_page(&skb_shinfo(skb)->frags[0]);
        int refs_before = page_ref_count(frag_page);
        {
            kpipe p;
            EXPECT_EQ(splice_in(b, p, 65536), 5000);
            ASSERT_EQ(p.used(), 2u);
            // The linear bytes went into the receiving sock's page fragment, the fragment's page
            // itself into the second buffer; neither can be stolen.
            EXPECT_EQ(p.buf(0)->page, bsk->sk_frag.page);
            EXPECT_EQ(p.buf(0)->len, 904u);
            EXPECT_EQ(p.buf(1)->page, frag_page);
            EXPECT_EQ(p.buf(1)->offset, 0u);
            EXPECT_EQ(p.buf(1)->len, 4096u);
            EXPECT_EQ(p.buf(0)->ops, &nosteal_pipe_buf_ops);
            EXPECT_EQ(p.buf(1)->ops, &nosteal_pipe_buf_ops);
            EXPECT_EQ(skb_peek(&bsk->sk_receive_queue), nullptr) << "the packet was consumed and freed";
            EXPECT_EQ(page_ref_count(frag_page), refs_before) << "the pipe holds the page the packet held";
            EXPECT_EQ(p.read(8192), data);
            EXPECT_EQ(unix_sk(bsk)->queued_bytes, 0u);
        }
        close_now(a);
        close_now(b);
    });
}

TEST_F(unix_family, partial_splices_continue_where_the_last_stopped_and_recv_takes_the_rest)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_STREAM);
        std::string one = pattern(3000, 2), two = pattern(6000, 3);
        ASSERT_EQ(send(a, one), 3000);
        ASSERT_EQ(send(a, two), 6000);
        kpipe p;
        EXPECT_EQ(splice_in(b, p, 1000), 1000);
        EXPECT_EQ(splice_in(b, p, 2500), 2500) << "the rest of the first packet and 500 of the second";
        EXPECT_EQ(p.read(10000), one + two.substr(0, 500));
        EXPECT_EQ(unix_sk(sock_of(b))->queued_bytes, 6000u) << "the partly read packet still counts whole";
        auto rest = recv(b, 10000);
        EXPECT_EQ(rest.first, 5500);
        EXPECT_EQ(rest.second, two.substr(500));
        close_now(a);
        close_now(b);
    });
}

TEST_F(unix_family, splice_of_an_empty_stream_refuses_without_blocking_and_ends_at_eof)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_STREAM);
        kpipe p;
        EXPECT_EQ(splice_in(b, p, 100, SPLICE_F_NONBLOCK), -EAGAIN);
        // A non-blocking socket file does not wait either, whatever the splice flags.
        struct file *bf = fget(unsigned(b));
        bf->f_flags |= O_NONBLOCK;
        EXPECT_EQ(splice_in(b, p, 100, 0), -EAGAIN);
        bf->f_flags &= ~O_NONBLOCK;
        fput(bf);
        // A position cannot be given for a socket.
        struct file *in = fget(unsigned(b));
        loff_t off = 5;
        EXPECT_EQ(unix_stream_splice_read(sock_from_file(in), &off, p.info(), 100, SPLICE_F_NONBLOCK), -ESPIPE);
        fput(in);
        // The peer's send shutdown: end of file, also for a blocking splice.
        ASSERT_EQ(__sys_shutdown(a, 1 /* send side */), 0);
        EXPECT_EQ(splice_in(b, p, 100, 0), 0);
        EXPECT_EQ(p.used(), 0u);
        // A socket that never connected.
        int lone = sock(SOCK_STREAM);
        EXPECT_EQ(splice_in(lone, p, 100), -EINVAL);
        close_now(lone);
        close_now(a);
        close_now(b);
    });
}

TEST_F(unix_family, a_splice_fills_at_most_the_pipe_slots_and_leaves_the_rest_queued)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_STREAM);
        // Each packet is two pieces: its copied linear part and its own page.
        std::string all;
        for (unsigned i = 0; i < 12; i++) {
            std::string d = pattern(5000, 10 + i);
            ASSERT_EQ(send(a, d), 5000);
            all += d;
        }
        kpipe p;
        ASSERT_EQ(p.info()->usable_slots, PIPE_DEF_BUFFERS);
        EXPECT_EQ(splice_in(b, p, 1 << 20), 8 * 5000) << "16 slots take eight packets";
        EXPECT_EQ(p.used(), 16u);
        EXPECT_EQ(splice_in(b, p, 1 << 20), -EAGAIN) << "a full pipe";
        EXPECT_EQ(p.read(1 << 17), all.substr(0, 40000));
        EXPECT_EQ(splice_in(b, p, 1 << 20), 4 * 5000);
        EXPECT_EQ(p.read(1 << 17), all.substr(40000));
        close_now(a);
        close_now(b);
    });
}

TEST_F(unix_family, skb_splice_bits_moves_at_most_17_pieces_of_one_packet_with_its_fragment_list)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_STREAM);
        struct sock *sk = sock_of(b);
        // 17 fragments of 100 bytes on pages of their own, and a fragment-list member of three more.
        std::vector<page *> pages;
        auto add_frags = [&](skbuff *skb, unsigned n, unsigned seed) {
            for (unsigned i = 0; i < n; i++) {
                page *pg = alloc_page(GFP_KERNEL);
                ASSERT_NE(pg, nullptr);
                memset(page_address(pg), int('A' + seed + i), PAGE_SIZE);
                pages.push_back(pg);
                get_page(pg);
                skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, pg, 8, 100, PAGE_SIZE);
            }
        };
        skbuff *skb = alloc_skb(0, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        add_frags(skb, 17, 0);
        skbuff *member = alloc_skb(0, GFP_KERNEL);
        ASSERT_NE(member, nullptr);
        add_frags(member, 3, 17);
        skb_shinfo(skb)->frag_list = member;
        skb->len += member->len;
        skb->data_len += member->len;
        ASSERT_EQ(skb->len, 2000u);

        kpipe p;
        ASSERT_EQ(pipe_resize_ring(p.info(), 32), 0);
        EXPECT_EQ(skb_splice_bits(skb, sk, 0, p.info(), 2000, 0), 1700) << "17 pieces";
        EXPECT_EQ(p.used(), 17u);
        EXPECT_EQ(p.buf(16)->page, pages[16]);
        EXPECT_EQ(p.buf(16)->offset, 8u);
        p.read(1 << 16);
        // From an offset inside the fragment list: half its member's first fragment on.
        EXPECT_EQ(skb_splice_bits(skb, sk, 1750, p.info(), 1000, 0), 250);
        ASSERT_EQ(p.used(), 3u);
        EXPECT_EQ(p.buf(0)->page, pages[17]);
        EXPECT_EQ(p.buf(0)->offset, 8u + 50);
        EXPECT_EQ(p.buf(0)->len, 50u);
        EXPECT_EQ(p.read(1000), std::string(50, char('A' + 17)) + std::string(100, char('A' + 18)) +
                                    std::string(100, char('A' + 19)));
        // Nothing past the end.
        EXPECT_EQ(skb_splice_bits(skb, sk, 2000, p.info(), 10, 0), 0);
        kfree_skb(skb);
        for (page *pg : pages) {
            EXPECT_EQ(page_ref_count(pg), 1) << "every reference the pipe took was returned";
            put_page(pg);
        }
        close_now(a);
        close_now(b);
    });
}

TEST_F(unix_family, splice_stops_at_the_out_of_band_mark_and_moves_the_peek_offset_back)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_STREAM);
        std::string data(100, 'd');
        data[99] = '!';
        EXPECT_EQ(send(a, data, MSG_OOB | MSG_NOSIGNAL), 100);
        kpipe p;
        EXPECT_EQ(splice_in(b, p, 1000), 99) << "never across the mark";
        EXPECT_EQ(p.read(1000), std::string(99, 'd'));
        auto oob = recv(b, 4, MSG_OOB | MSG_DONTWAIT);
        EXPECT_EQ(oob.first, 1);
        EXPECT_EQ(oob.second, "!");
        EXPECT_EQ(splice_in(b, p, 1000), -EAGAIN);

        // Without the in-line option a pending mark byte is skipped by the next splice.
        EXPECT_EQ(send(a, "xy", MSG_OOB | MSG_NOSIGNAL), 2);
        EXPECT_EQ(send(a, "z"), 1);
        EXPECT_EQ(splice_in(b, p, 1000), 1);
        EXPECT_EQ(splice_in(b, p, 1000), 1);
        EXPECT_EQ(p.read(10), "xz");
        EXPECT_EQ(recv(b, 4, MSG_OOB | MSG_DONTWAIT).first, -EINVAL) << "the mark byte went";

        // The peek offset: peek 3, splice 2, and the next peek starts one byte on.
        ASSERT_EQ(setopt(b, SO_PEEK_OFF, 0), 0);
        EXPECT_EQ(send(a, "abcdef"), 6);
        EXPECT_EQ(recv(b, 3, MSG_PEEK | MSG_DONTWAIT).second, "abc");
        EXPECT_EQ(splice_in(b, p, 2), 2);
        EXPECT_EQ(p.read(10), "ab");
        EXPECT_EQ(recv(b, 2, MSG_PEEK | MSG_DONTWAIT).second, "de");
        EXPECT_EQ(recv(b, 10).second, "cdef");
        close_now(a);
        close_now(b);
    });
}

// The read-packet operation's actor: keeps what it was handed.
std::vector<skbuff *> handed;
int keep_actor(struct sock *, skbuff *skb)
{
    handed.push_back(skb);
    return int(skb->len);
}

int read_skb(int fd)
{
    struct file *f = fget(unsigned(fd));
    socket *s = sock_from_file(f);
    int r = s->ops->read_skb(s->sk, keep_actor);
    fput(f);
    return r;
}

TEST_F(unix_family, read_skb_hands_over_stream_packets_without_descriptors_or_credentials)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_STREAM);
        int lone = sock(SOCK_STREAM);
        EXPECT_EQ(read_skb(lone), -ENOTCONN);
        EXPECT_EQ(read_skb(b), -EAGAIN);
        int one = 1;
        ASSERT_EQ(setopt(b, SO_PASSCRED, one), 0);
        int pfd[2];
        ASSERT_EQ(do_pipe_flags(pfd, 0), 0);
        ASSERT_EQ(send_fds(a, {pfd[0]}), 1);
        EXPECT_EQ(send(a, "second"), 6);
        struct sock *bsk = sock_of(b);
        EXPECT_EQ(atomic_read(&unix_sk(bsk)->fd_count), 1);
        uid_cache *user = current_cred()->user;
        int inflight = atomic_read(&user->unix_inflight);
        EXPECT_EQ(unix_sk(bsk)->queued_bytes, 7u);

        handed.clear();
        EXPECT_EQ(read_skb(b), 1);
        ASSERT_EQ(handed.size(), 1u);
        skbuff *skb = handed[0];
        EXPECT_EQ(UNIXCB(skb)->fp, nullptr) << "the descriptors were released";
        EXPECT_EQ(UNIXCB(skb)->pid, nullptr) << "the credentials were dropped";
        EXPECT_EQ(skb->destructor, &sock_wfree);
        EXPECT_EQ(atomic_read(&unix_sk(bsk)->fd_count), 0);
        EXPECT_EQ(atomic_read(&user->unix_inflight), inflight - 1);
        EXPECT_EQ(unix_sk(bsk)->queued_bytes, 6u);
        int wmem = sk_wmem_alloc_get(sock_of(a));
        kfree_skb(skb);
        EXPECT_LT(sk_wmem_alloc_get(sock_of(a)), wmem) << "the sender's write memory is given back";

        // A partly read packet leaves the count whole, as the read loop counts it.
        EXPECT_EQ(recv(b, 2).second, "se");
        handed.clear();
        EXPECT_EQ(read_skb(b), 6);
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(unix_sk(bsk)->queued_bytes, 0u);
        kfree_skb(handed[0]);

        // The out-of-band byte is dropped, not handed over.
        EXPECT_EQ(send(a, "o", MSG_OOB | MSG_NOSIGNAL), 1);
        handed.clear();
        EXPECT_EQ(read_skb(b), -EAGAIN);
        EXPECT_TRUE(handed.empty());
        EXPECT_EQ(unix_sk(bsk)->oob_skb, nullptr);
        EXPECT_EQ(unix_sk(bsk)->queued_bytes, 0u);
        EXPECT_EQ(read_skb(b), -EAGAIN);

        // A pending error comes first: the peer closed with data unread.
        close_now(pfd[0]);
        close_now(pfd[1]);
        EXPECT_EQ(send(a, "unread"), 6);
        close_now(b);
        EXPECT_EQ(read_skb(a), -ECONNRESET);
        for (int fd : {a, lone})
            close_now(fd);
        settle();
    });
}

TEST_F(unix_family, read_skb_takes_one_datagram_without_waiting)
{
    cred_test::as_process1([] {
        for (int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
            auto [a, b] = pair(type);
            EXPECT_EQ(read_skb(b), -EAGAIN) << type;
            int pfd[2];
            ASSERT_EQ(do_pipe_flags(pfd, 0), 0);
            ASSERT_EQ(send_fds(a, {pfd[1]}), 1);
            EXPECT_EQ(send(a, "dgram"), 5);
            struct sock *bsk = sock_of(b);
            EXPECT_EQ(atomic_read(&unix_sk(bsk)->fd_count), 1);
            handed.clear();
            EXPECT_EQ(read_skb(b), 1);
            EXPECT_EQ(read_skb(b), 5);
            ASSERT_EQ(handed.size(), 2u);
            EXPECT_EQ(UNIXCB(handed[0])->fp, nullptr);
            EXPECT_EQ(atomic_read(&unix_sk(bsk)->fd_count), 0);
            EXPECT_EQ(handed[1]->destructor, &sock_wfree);
            EXPECT_EQ(read_skb(b), -EAGAIN);
            for (skbuff *skb : handed)
                kfree_skb(skb);
            for (int fd : {a, b, pfd[0], pfd[1]})
                close_now(fd);
        }
        settle();
    });
}

} // namespace
