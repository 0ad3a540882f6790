// The audio/video encoder ("AVE-RVL") on its I2C link: the driver binds the encoder's client,
// attaches it to the video interface's controller, writes the register sequence matching the
// current TV mode and reads the video-format register for the mode detection.
#include "gcn-vifb.h"

#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/of.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Sends register writes to the encoder over I2C and ties the encoder's client to the first video
// interface. Probing attaches the client, runs the set-up sequence and then has the TV mode
// detected afresh, now that the encoder can answer. The set-up runs again at each vifb_set_par.
// Failed writes are logged and not returned, so a sequence runs on after an error, while a failed
// format read is reported to the caller.
void vi_ave_outs(i2c_client *client, u8 reg, const u8 *data, unsigned len)
{
    // One byte for the register number and at most 33 of data, the length of vi_ave_gamma; a
    // longer len would overrun the buffer.
    u8 buf[1 + 33];
    buf[0] = reg;
    memcpy(buf + 1, data, len);
    i2c_message msg = {client->addr, u16(client->flags & I2C_M_TEN), u16(len + 1), buf};
    int ret = i2c_transfer(client->adapter, &msg, 1);
    if (ret != 1) {
        int err = ret < 0 ? ret : -EIO;
        dev_err(&client->dev, "AVE-RVL: error (%d) writing to register %02Xh at client %02x\n", err, reg,
                client->addr);
    }
}

void vi_ave_out8(i2c_client *client, u8 reg, u8 value) { vi_ave_outs(client, reg, &value, 1); }

constexpr u8 vi_ave_gamma[33] = {0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10,
                                 0x00, 0x10, 0x20, 0x40, 0x60, 0x80, 0xa0, 0xeb, 0x10, 0x00, 0x20,
                                 0x00, 0x40, 0x00, 0x60, 0x00, 0x80, 0x00, 0xa0, 0x00, 0xeb, 0x00};

// The controller's own client wins. The global one serves a controller that detects its mode
// before the encoder is attached to it, as vifb_of_probe does.
i2c_client *vi_ave_client_of(vi_ctl *ctl) { return ctl->ave ? ctl->ave : vifb_ave_client; }

} // namespace

int vi_ave_get_video_format(vi_ctl *ctl, u8 *format)
{
    i2c_client *client = vi_ave_client_of(ctl);
    if (!client)
        return -ENODEV;
    // Two messages in one transfer: the first writes the register number, the second reads one
    // byte back. Anything but 2 completed messages is an error, and *format is then left
    // untouched.
    u8 reg = 0x01, value = 0;
    u16 ten = u16(client->flags & I2C_M_TEN);
    i2c_message msgs[2] = {{client->addr, ten, 1, &reg}, {client->addr, u16(ten | I2C_M_RD), 1, &value}};
    int ret = i2c_transfer(client->adapter, msgs, 2);
    if (ret != 2) {
        int err = ret < 0 ? ret : -EIO;
        dev_err(&client->dev, "AVE-RVL: error (%d) reading from register %02Xh\n", err, reg);
        return err;
    }
    *format = value;
    return 0;
}

void vi_ave_setup(vi_ctl *ctl)
{
    i2c_client *client = vi_ave_client_of(ctl);
    if (!client) {
        dev_err(ctl->dev, "trying to set up AVE with no client?\n");
        return;
    }
    const vi_tv_mode *mode = ctl->mode;
    bool pal = mode->flags & VI_MODE_PAL;
    bool cable = ctl->flags & VI_FLAG_CABLE;
    static const u8 zeros[26] = {};
    const u8 two_8e[2] = {0x8e, 0x8e};
    vi_ave_out8(client, 0x6a, 0x01);
    vi_ave_out8(client, 0x65, 0x01);
    // PAL over cable writes 0x22. vi_detect_tv_mode reads this same register and masks it with
    // 0x1f, so the cable bit does not disturb its comparison with 2.
    vi_ave_out8(client, 0x01, u8((pal ? 0x02 : 0) | (cable ? 0x20 : 0)));
    vi_ave_out8(client, 0x00, 0x00);
    vi_ave_outs(client, 0x71, two_8e, 2);
    vi_ave_out8(client, 0x02, 0x07);
    vi_ave_outs(client, 0x05, zeros, 2);
    vi_ave_outs(client, 0x08, zeros, 2);
    vi_ave_outs(client, 0x7a, zeros, 4);
    vi_ave_outs(client, 0x40, zeros, 26);
    vi_ave_out8(client, 0x0a, 0x00);
    vi_ave_out8(client, 0x03, 0x01);
    vi_ave_outs(client, 0x10, vi_ave_gamma, sizeof vi_ave_gamma);
    vi_ave_out8(client, 0x04, 0x01);
    vi_ave_outs(client, 0x7a, zeros, 4);
    vi_ave_outs(client, 0x08, zeros, 2);
    vi_ave_out8(client, 0x03, 0x01);
    if (cable)
        vi_ave_out8(client, 0x62, 0x00);
    // Set for the PAL modes of 525 lines, such as "PAL 480i 60Hz"; "PAL 576i" has 625 lines and
    // gets 0.
    vi_ave_out8(client, 0x6e, (pal && mode->lines == 525) ? 0x01 : 0x00);
}

namespace {

int vi_ave_probe(i2c_client *client)
{
    // One encoder is served: a further client probes successfully but is neither attached nor
    // programmed.
    if (vifb_ave_client)
        return 0;
    // The encoder's client exists at boot, before any video interface has probed: wait for
    // one, so that the encoder is attached and programmed once it exists.
    if (!vifb_first_ctl)
        return -EPROBE_DEFER;
    vi_ctl *ctl = vifb_first_ctl;
    int err = vi_attach_ave(ctl, client);
    if (err) {
        dev_err(&client->dev, "vi_ave_probe(): unable to attach AVE: error %d\n", err);
        return err;
    }
    vifb_ave_client = client;
    dev_info(&client->dev, "vi_ave_probe(): AVE attached successfully\n");
    vi_ave_setup(ctl);
    return vi_setup_tv_mode(ctl, true);
}

void vi_ave_remove(i2c_client *client)
{
    // A client that was never recorded leaves the global pointer and the controller as they are.
    if (vifb_ave_client == client)
        vifb_ave_client = nullptr;
    // The controller stops using the encoder that goes away.
    if (vifb_first_ctl && vifb_first_ctl->ave == client) {
        preempt_disable();
        vifb_first_ctl->ave = nullptr;
        preempt_enable();
    }
}

constexpr of_device_id vi_ave_of_match[] = {
    {.compatible = "nintendo,wii-audio-video-encoder"},
    {.compatible = "wii-audio-video-encoder"},
    {},
};

} // namespace

i2c_client_driver vi_ave_driver = {
    .probe = vi_ave_probe,
    .remove = vi_ave_remove,
    .driver = {.name = "gcn-vifb", .of_match_table = vi_ave_of_match},
};

} // namespace vorel
