// TLS alert records on a handed-over socket: sending a {level, description} pair as a record of
// the alert content type, and reading the record type and an alert back from what was received.
#include <uapi/vorel/socket.h>
#include <vorel/handshake.h>
#include <vorel/net.h>
#include <vorel/string.h>
#include <vorel/uio.h>

namespace vorel {

int tls_alert_send(socket *sock, u8 level, u8 description)
{
    u8 record_type = TLS_RECORD_TYPE_ALERT;
    alignas(cmsghdr) u8 buf[CMSG_SPACE(sizeof(record_type))] = {};
    u8 alert[2] = {level, description};
    kvec iov = {alert, sizeof(alert)};
    msghdr msg = {};
    msg.msg_control = buf;
    msg.msg_controllen = sizeof(buf);
    msg.msg_flags = MSG_DONTWAIT;
    auto *cmsg = reinterpret_cast<cmsghdr *>(buf);
    cmsg->cmsg_level = SOL_TLS;
    cmsg->cmsg_type = TLS_SET_RECORD_TYPE;
    cmsg->cmsg_len = CMSG_LEN(sizeof(record_type));
    memcpy(CMSG_DATA(cmsg), &record_type, sizeof(record_type));
    iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, iov.iov_len);
    int ret = sock_sendmsg(sock, &msg);
    return ret > 0 ? 0 : ret;
}

u8 tls_get_record_type(const sock *, const cmsghdr *cmsg)
{
    if (cmsg->cmsg_level != SOL_TLS || cmsg->cmsg_type != TLS_GET_RECORD_TYPE)
        return 0;
    return *CMSG_DATA(cmsg);
}

void tls_alert_recv(const sock *, const msghdr *msg, u8 *level, u8 *description)
{
    // An alert is two bytes; anything shorter reads as level 0, description 0.
    *level = 0;
    *description = 0;
    if (!iov_iter_is_kvec(&msg->msg_iter) || !msg->msg_iter.kv || msg->msg_iter.kv->iov_len < 2)
        return;
    const u8 *data = static_cast<const u8 *>(msg->msg_iter.kv->iov_base);
    *level = data[0];
    *description = data[1];
}

} // namespace vorel
