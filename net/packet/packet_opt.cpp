// Packet socket options (level SOL_PACKET): memberships, rings, statistics, the ring version
// and its settings, fanout and the flag options.  Settings that shape ring frames are fixed
// while a ring exists.
#include "internal.h"

#include <vorel/filter.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>

namespace vorel {

// ---- memberships -------------------------------------------------------------------------------

int packet_dev_mc(net_device *dev, packet_mclist *i, int what)
{
    // A positive what adds the membership to the device and a negative one removes it. Types not
    // listed succeed without touching the device, so packet_mc_add still records them.
    switch (i->type) {
    case PACKET_MR_MULTICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, what);
    case PACKET_MR_UNICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    default:
        return 0;
    }
}

void packet_dev_mclist_delete(net_device *dev, packet_mclist **mlp, list_head *list)
{
    // mlp points at the link that leads to the current entry, so unlinking needs no previous
    // pointer. It stays put after a removal, so neighbouring entries for the same device are
    // caught too. Entries are moved to the caller's list through remove_list and are not freed
    // here.
    while (packet_mclist *ml = *mlp) {
        if (ml->ifindex == dev->ifindex) {
            list_add(&ml->remove_list, list);
            *mlp = ml->next;
        } else {
            mlp = &ml->next;
        }
    }
}

namespace {

int packet_mc_add(sock *sk, const membership_request *mreq)
{
    packet_sock *po = pkt_sk(sk);
    int err;
    // The RTNL lock covers the device lookup, the socket's list and the change to the device, so
    // that the three stay in step.
    rtnl_lock();
    err = -ENODEV;
    net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
    packet_mclist *ml, *i;
    if (!dev)
        goto done;
    err = -EINVAL;
    if (mreq->mr_alen > dev->addr_len)
        goto done;
    err = -ENOBUFS;
    // Allocated before the search for a duplicate; when one is found, its count goes up and this
    // entry is freed again. Adding the same membership twice therefore reaches the device once and
    // needs two drops.
    i = static_cast<packet_mclist *>(kmalloc(sizeof(*i), GFP_KERNEL));
    if (i == nullptr)
        goto done;
    err = 0;
    for (ml = po->mclist; ml; ml = ml->next) {
        if (ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
            memcmp(ml->addr, mreq->mr_address, ml->alen) == 0) {
            ml->count++;
            kfree(i);
            goto done;
        }
    }
    i->type = mreq->mr_type;
    i->ifindex = mreq->mr_ifindex;
    i->alen = mreq->mr_alen;
    // Clearing the whole address first leaves zeros behind a short one, so a 6-byte address never
    // carries leftover heap bytes.
    memset(i->addr, 0, sizeof(i->addr));
    memcpy(i->addr, mreq->mr_address, i->alen);
    i->count = 1;
    INIT_LIST_HEAD(&i->remove_list);
    i->next = po->mclist;
    po->mclist = i;
    // The entry is already at the head of the list when the device is asked. If the device
    // refuses, popping the head undoes the insertion, because the RTNL lock kept others from
    // adding in between.
    err = packet_dev_mc(dev, i, 1);
    if (err) {
        po->mclist = i->next;
        kfree(i);
    }
done:
    rtnl_unlock();
    return err;
}

int packet_mc_drop(sock *sk, const membership_request *mreq)
{
    rtnl_lock();
    for (packet_mclist **mlp = &pkt_sk(sk)->mclist; packet_mclist *ml = *mlp; mlp = &ml->next) {
        if (ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
            memcmp(ml->addr, mreq->mr_address, ml->alen) == 0) {
            // The device is told when the last reference goes, mirroring the single call made by
            // the first add. A request that matches nothing changes nothing, and the function
            // still returns 0.
            if (--ml->count == 0) {
                *mlp = ml->next;
                net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
                // The interface may no longer exist; then just the socket's record is freed.
                if (dev)
                    packet_dev_mc(dev, ml, -1);
                kfree(ml);
            }
            break;
        }
    }
    rtnl_unlock();
    return 0;
}

} // namespace

void packet_flush_mclist(sock *sk)
{
    packet_sock *po = pkt_sk(sk);
    // The unlocked look spares the RTNL lock for sockets that never joined anything. The loop
    // reads the list again under the lock.
    if (!READ_ONCE(po->mclist))
        return;
    rtnl_lock();
    while (packet_mclist *ml = po->mclist) {
        // Each entry is undone on the device once, whatever its count, because repeated adds
        // raised the count without a further device call.
        po->mclist = ml->next;
        net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
        if (dev)
            packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
    rtnl_unlock();
}

// ---- set ---------------------------------------------------------------------------------------

namespace {

bool packet_has_rings(const packet_sock *po) { return po->rx_ring.pg_vec || po->tx_ring.pg_vec; }

int read_int(sockptr_t optval, unsigned int optlen, unsigned int exact, int *val)
{
    // A nonzero exact demands that very length; 0 accepts anything from sizeof(int) upwards, of
    // which the first int is read.
    if (exact ? optlen != exact : optlen < sizeof(int))
        return -EINVAL;
    return copy_from_sockptr(val, optval, sizeof(int));
}

} // namespace

int packet_setsockopt(socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    int ret;
    int val = 0;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;

    switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        membership_request mreq = {};
        unsigned int len = optlen;
        // 16 bytes is the least a request may have. A longer one is cut to the structure, which
        // lets long hardware addresses through.
        if (len < 16)
            return -EINVAL;
        if (len > sizeof(mreq))
            len = sizeof(mreq);
        if (copy_from_sockptr(&mreq, optval, len))
            return -EFAULT;
        // The claimed address must lie within the bytes supplied. With mr_address at offset 8, a
        // 6-byte address needs 14 bytes and fits the minimum request, while a 20-byte one needs
        // 28.
        if (len < mreq.mr_alen + offsetof(membership_request, mr_address))
            return -EINVAL;
        if (optname == PACKET_ADD_MEMBERSHIP)
            return packet_mc_add(sk, &mreq);
        return packet_mc_drop(sk, &mreq);
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
        // The request is zeroed and the two older versions copy just the shorter structure, so the
        // fields that version 3 adds are 0 for them.
        ring_request_v3 req = {};
        unsigned int len = sizeof(ring_request);
        // The socket lock is held from reading tp_version until packet_set_ring returns, so the
        // version cannot change between choosing the request's size and building the ring.
        lock_sock(sk);
        if (po->tp_version == TPACKET_V3)
            len = sizeof(ring_request_v3);
        if (optlen < len) {
            ret = -EINVAL;
        } else if (copy_from_sockptr(&req, optval, len)) {
            ret = -EFAULT;
        } else {
            ret = packet_set_ring(sk, &req, 0, optname == PACKET_TX_RING);
        }
        release_sock(sk);
        return ret;
    }
    case PACKET_COPY_THRESH:
        if ((ret = read_int(optval, optlen, sizeof(int), &val)))
            return ret;
        WRITE_ONCE(po->copy_thresh, val);
        return 0;
    case PACKET_VERSION:
        if ((ret = read_int(optval, optlen, sizeof(int), &val)))
            return ret;
        switch (val) {
        case TPACKET_V1:
        case TPACKET_V2:
        case TPACKET_V3:
            break;
        default:
            return -EINVAL;
        }
        lock_sock(sk);
        // The version decides the layout of frame headers in a ring, so it may change just while
        // neither ring exists.
        if (packet_has_rings(po)) {
            ret = -EBUSY;
        } else {
            po->tp_version = val;
            ret = 0;
        }
        release_sock(sk);
        return ret;
    case PACKET_RESERVE:
        if ((ret = read_int(optval, optlen, sizeof(int), &val)))
            return ret;
        // The unsigned view turns negative values into large ones, so a single comparison rejects
        // them: -1 becomes 4294967295.
        if (unsigned(val) > 2147483647u)
            return -EINVAL;
        lock_sock(sk);
        if (packet_has_rings(po)) {
            ret = -EBUSY;
        } else {
            po->tp_reserve = unsigned(val);
            ret = 0;
        }
        release_sock(sk);
        return ret;
    case PACKET_LOSS:
        if ((ret = read_int(optval, optlen, sizeof(int), &val)))
            return ret;
        lock_sock(sk);
        if (packet_has_rings(po)) {
            ret = -EBUSY;
        } else {
            packet_sock_flag_set(po, PACKET_SOCK_TP_LOSS, val != 0);
            ret = 0;
        }
        release_sock(sk);
        return ret;
    case PACKET_AUXDATA:
        if ((ret = read_int(optval, optlen, 0, &val)))
            return ret;
        // No socket lock or ring test is needed, as this flag is consulted by packet_recvmsg for
        // each frame and shapes nothing in a ring.
        packet_sock_flag_set(po, PACKET_SOCK_AUXDATA, val != 0);
        return 0;
    case PACKET_ORIGDEV:
        if ((ret = read_int(optval, optlen, 0, &val)))
            return ret;
        packet_sock_flag_set(po, PACKET_SOCK_ORIGDEV, val != 0);
        return 0;
    case PACKET_VNET_HDR:
    case PACKET_VNET_HDR_SZ: {
        if (sock->type != SOCK_RAW)
            return -EINVAL;
        if ((ret = read_int(optval, optlen, 0, &val)))
            return ret;
        int hdr_len;
        // The sized option accepts 0, 10 or 12. The older one is a switch, so any nonzero value
        // selects 10.
        if (optname == PACKET_VNET_HDR_SZ) {
            if (val && val != 10 && val != 12)
                return -EINVAL;
            hdr_len = val;
        } else {
            hdr_len = val ? 10 : 0;
        }
        lock_sock(sk);
        // The header's size enters the offsets that tpacket_rcv computes for each ring frame, so
        // it is fixed while a ring exists.
        if (packet_has_rings(po)) {
            ret = -EBUSY;
        } else {
            WRITE_ONCE(po->vnet_hdr_sz, u8(hdr_len));
            ret = 0;
        }
        release_sock(sk);
        return ret;
    }
    case PACKET_TIMESTAMP:
        if ((ret = read_int(optval, optlen, sizeof(int), &val)))
            return ret;
        WRITE_ONCE(po->tp_tstamp, unsigned(val));
        return 0;
    case PACKET_FANOUT: {
        // One 32-bit word (type and flags in the high half, the id in the low), then the
        // optional maximum member count.
        u32 args[2] = {};
        // With 4 bytes the second word stays 0, which fanout_add reads as the default limit for a
        // new group, or as no demand on an existing one.
        if (optlen != 4 && optlen != 8)
            return -EINVAL;
        if (copy_from_sockptr(args, optval, optlen))
            return -EFAULT;
        // For example, 0x10010005 is id 5 with type_flags 0x1001, which fanout_add splits further
        // into type 1 and flags 0x10.
        return fanout_add(sk, u16(args[0] & 0xffff), u16(args[0] >> 16), args[1]);
    }
    case PACKET_FANOUT_DATA:
        if (!READ_ONCE(po->fanout))
            return -EINVAL;
        return fanout_set_data(po, optval, optlen);
    case PACKET_IGNORE_OUTGOING:
        if ((ret = read_int(optval, optlen, sizeof(int), &val)))
            return ret;
        if (val < 0 || val > 1)
            return -EINVAL;
        // This sets the socket's own hook. A fanout group has a hook of its own, whose value
        // fanout_add takes from the type flags.
        WRITE_ONCE(po->prot_hook.skip_outgoing, u8(val));
        return 0;
    case PACKET_TX_HAS_OFF:
        if ((ret = read_int(optval, optlen, sizeof(int), &val)))
            return ret;
        lock_sock(sk);
        // With a ring present the flag keeps its old value, yet the call returns 0; a caller can
        // read the option back to learn which value holds.
        if (!packet_has_rings(po))
            packet_sock_flag_set(po, PACKET_SOCK_TX_HAS_OFF, val != 0);
        release_sock(sk);
        return 0;
    case PACKET_QDISC_BYPASS:
        if ((ret = read_int(optval, optlen, sizeof(int), &val)))
            return ret;
        packet_sock_flag_set(po, PACKET_SOCK_QDISC_BYPASS, val != 0);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// ---- get ---------------------------------------------------------------------------------------

int packet_getsockopt(socket *sock, int level, int optname, sockopt_t *opt)
{
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    int len = opt->optlen;
    int val = 0, lv = sizeof(int);
    const void *data = &val;
    packet_stats_u st;
    rollover_stats rstats;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case PACKET_STATISTICS: {
        // Copying and clearing under the queue lock loses no count, since the receive hooks raise
        // tp_packets under the same lock. Drops are kept in an atomic of their own and are fetched
        // and reset separately.
        spin_lock_bh(&sk->sk_receive_queue.lock);
        st = po->stats;
        memset(&po->stats, 0, sizeof(st));
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        u32 drops = u32(atomic_xchg(&po->tp_drops, 0));
        if (po->tp_version == TPACKET_V3) {
            lv = sizeof(packet_stats_v3);
            st.tp_drops = drops;
            // Receive counts queued and dropped frames apart, and the report adds them up: 90
            // queued and 10 dropped read as 100 packets and 10 drops. The next call starts again
            // from 0.
            st.tp_packets += drops;
        } else {
            lv = sizeof(packet_stats);
            st.tp_drops = drops;
            st.tp_packets += drops;
        }
        data = &st;
        break;
    }
    case PACKET_AUXDATA:
        val = packet_sock_flag(po, PACKET_SOCK_AUXDATA);
        break;
    case PACKET_ORIGDEV:
        val = packet_sock_flag(po, PACKET_SOCK_ORIGDEV);
        break;
    case PACKET_VNET_HDR:
        val = !!READ_ONCE(po->vnet_hdr_sz);
        break;
    case PACKET_VNET_HDR_SZ:
        val = READ_ONCE(po->vnet_hdr_sz);
        break;
    case PACKET_COPY_THRESH:
        val = READ_ONCE(po->copy_thresh);
        break;
    case PACKET_VERSION:
        val = po->tp_version;
        break;
    case PACKET_HDRLEN:
        // The buffer is input and output here, so it must hold a whole int; a longer one is
        // treated as exactly that size.
        if (len > int(sizeof(int)))
            len = sizeof(int);
        if (len < int(sizeof(int)))
            return -EINVAL;
        {
            // The version comes in the value buffer itself.
            const iov_iter *it = &opt->iter;
            // The version is read straight from the buffer at the iterator's current offset,
            // without advancing it, so the answer written below lands in the same place. Other
            // kinds of iterator are refused.
            if (iter_is_ubuf(it)) {
                if (copy_from_user(&val, static_cast<char *>(it->ubuf) + it->seg_offset, sizeof(int)))
                    return -EFAULT;
            } else if (iov_iter_is_kvec(it)) {
                memcpy(&val, static_cast<const char *>(it->kv->iov_base) + it->seg_offset, sizeof(int));
            } else {
                return -EFAULT;
            }
        }
        switch (val) {
        case TPACKET_V1:
            val = sizeof(frame_header_v1);
            break;
        case TPACKET_V2:
            val = sizeof(frame_header_v2);
            break;
        case TPACKET_V3:
            val = sizeof(frame_header_v3);
            break;
        default:
            return -EINVAL;
        }
        break;
    case PACKET_RESERVE:
        val = int(po->tp_reserve);
        break;
    case PACKET_LOSS:
        val = packet_sock_flag(po, PACKET_SOCK_TP_LOSS);
        break;
    case PACKET_TIMESTAMP:
        val = int(READ_ONCE(po->tp_tstamp));
        break;
    case PACKET_FANOUT:
        // Same layout as the value set: id 5, type 1 and flags 0x10 give 0x10010005. This is also
        // how a socket learns an id that was chosen for it.
        val = po->fanout ? (int(po->fanout->id) | (int(po->fanout->type) << 16) | (int(po->fanout->flags) << 24))
                         : 0;
        break;
    case PACKET_IGNORE_OUTGOING:
        val = READ_ONCE(po->prot_hook.skip_outgoing);
        break;
    case PACKET_ROLLOVER_STATS:
        if (!po->rollover)
            return -EINVAL;
        rstats.tp_all = u64(atomic_long_read(&po->rollover->num));
        rstats.tp_huge = u64(atomic_long_read(&po->rollover->num_huge));
        rstats.tp_failed = u64(atomic_long_read(&po->rollover->num_failed));
        data = &rstats;
        lv = sizeof(rstats);
        break;
    case PACKET_TX_HAS_OFF:
        val = packet_sock_flag(po, PACKET_SOCK_TX_HAS_OFF);
        break;
    case PACKET_QDISC_BYPASS:
        val = packet_sock_flag(po, PACKET_SOCK_QDISC_BYPASS);
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A short buffer gets a truncated value and no error, and optlen reports how many bytes were
    // delivered.
    if (len > lv)
        len = lv;
    opt->optlen = len;
    if (copy_to_iter(data, size_t(len), &opt->iter) != size_t(len))
        return -EFAULT;
    return 0;
}

} // namespace vorel
