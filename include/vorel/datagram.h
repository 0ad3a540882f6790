// The datagram receive engine and the copies between packets and iterators
// (net/core/datagram.cpp), and the waits and queue purge of stream protocols
// (net/core/stream.cpp).
#pragma once

#include <vorel/checksum.h>
#include <vorel/net.h>
#include <vorel/skbuff.h>

namespace vorel {

struct poll_table_struct;
struct sock;
struct wait_queue_entry;

// The wake function of a reader waiting for data: a wake-up whose event mask has neither
// readable nor error events (a writer's space notice) leaves it asleep.
int receiver_wake_function(wait_queue_entry *wait, unsigned mode, int sync, void *key);

// Taking a packet: from the queue's head, or (MSG_PEEK with *off >= 0) the one holding byte
// *off of the queue, *off then being the offset inside it; waits up to the receive time-out
// unless MSG_DONTWAIT.  NULL with *err set when there is none.
skbuff *__skb_try_recv_from_queue(skbuff_queue *queue, unsigned int flags, int *off, int *err, skbuff **last);
skbuff *__skb_try_recv_datagram(sock *sk, skbuff_queue *queue, unsigned int flags, int *off, int *err,
                                skbuff **last);
// 0 to try again, 1 at the end of data, or an error (in *err too).
int __skb_wait_for_more_packets(sock *sk, skbuff_queue *queue, int *err, long *timeo_p, const skbuff *skb);
skbuff *__skb_recv_datagram(sock *sk, skbuff_queue *queue, unsigned int flags, int *off, int *err);
skbuff *skb_recv_datagram(sock *sk, unsigned int flags, int *err);
void skb_free_datagram(sock *sk, skbuff *skb);
int __sk_queue_drop_skb(sock *sk, skbuff_queue *queue, skbuff *skb, unsigned int flags,
                        void (*destructor)(sock *sk, skbuff *skb));
int skb_kill_datagram(sock *sk, skbuff *skb, unsigned int flags);
unsigned int datagram_poll_queue(struct file *file, socket *sock, poll_table_struct *wait, skbuff_queue *rcv_queue);
unsigned int datagram_poll(struct file *file, socket *sock, poll_table_struct *wait);

// Copies: 0 or -EFAULT (the iterator moved back on a fault; a full iterator is not a fault).
int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len);
// With the Internet checksum verified: 0, -EINVAL for a bad sum, -EFAULT.
int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, msghdr *msg);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, wsum *csum, iov_iter *i);
int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len);
int skb_copy_datagram_from_iter_full(skbuff *skb, int offset, iov_iter *from, int len);
// Pins the writer's pages as fragments (at most MAX_SKB_FRAGS in all): 0, -EMSGSIZE, -EFAULT.
int zerocopy_fill_skb_from_iter(skbuff *skb, iov_iter *from, size_t length);
int __zerocopy_sg_from_iter(msghdr *msg, sock *sk, skbuff *skb, iov_iter *from, size_t length, void *binding);
int zerocopy_sg_from_iter(skbuff *skb, iov_iter *from);

// Stream protocols: each wait releases the owner lock while it sleeps.
int sk_stream_wait_connect(sock *sk, long *timeo_p);
int sk_stream_wait_memory(sock *sk, long *timeo_p);
void sk_stream_wait_close(sock *sk, long timeout);
void sk_stream_write_space(sock *sk);
int sk_stream_error(sock *sk, int flags, int err);
void sk_stream_kill_queues(sock *sk);
bool __sk_stream_memory_free(const sock *sk, int wake);

} // namespace vorel
