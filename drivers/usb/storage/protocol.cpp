// The command-set translators between the control thread and the transport runner, and the
// copies between a linear buffer and a command's scatter-gather data.
#include "usb.h"

#include <vorel/scatterlist.h>
#include <vorel/scsi/scsi_proto.h>
#include <vorel/string.h>

namespace vorel {

// Adjusts a command's CDB to what the device's command set accepts and hands it to
// usb_stor_invoke_transport, which fills in the result. The copy routines below move bytes between
// a linear buffer and the scatter-gather list, using a cursor of entry and offset that the caller
// keeps between calls.
void usb_stor_transparent_scsi_command(scsi_cmnd *srb, us_device *us) { usb_stor_invoke_transport(srb, us); }

// Pads the CDB with zeros to 12 bytes, as the ATAPI command sets expect.
static void pad_to_12(scsi_cmnd *srb)
{
    for (; srb->cmd_len < 12; srb->cmd_len++)
        srb->cmnd[srb->cmd_len] = 0;
}

void usb_stor_pad12_command(scsi_cmnd *srb, us_device *us)
{
    pad_to_12(srb);
    usb_stor_invoke_transport(srb, us);
}

void usb_stor_ufi_command(scsi_cmnd *srb, us_device *us)
{
    pad_to_12(srb);
    // pad_to_12 only lengthens, so a longer CDB is cut to 12 bytes here.
    srb->cmd_len = 12;
    switch (srb->cmnd[0]) {
    case INQUIRY:
        srb->cmnd[4] = 36;
        break;
    case MODE_SENSE_10:
        srb->cmnd[7] = 0;
        srb->cmnd[8] = 8;
        break;
    case REQUEST_SENSE:
        srb->cmnd[4] = 18;
        break;
    default:
        break;
    }
    usb_stor_invoke_transport(srb, us);
}

// Copies up to buflen bytes, returns the number copied and leaves the cursor at the next byte. A
// null *sgptr starts at the first entry, and is also what remains once the list is used up. With
// two 512-byte entries, offset 500 and buflen 36, the pieces are 12 and 24 bytes, and the cursor
// ends at offset 24 of the second entry.
unsigned usb_stor_access_xfer_buf(u8 *buffer, unsigned buflen, scsi_cmnd *srb, scatterlist **sgptr, unsigned *offset,
                                  int dir)
{
    unsigned nents = scsi_sg_count(srb);
    scatterlist *sg = *sgptr;
    if (!sg) {
        sg = scsi_sglist(srb);
    } else {
        // Takes off the entries before the cursor, so that nents counts those from the cursor on.
        for (scatterlist *s = scsi_sglist(srb); s && s != sg && nents; s = sg_next(s))
            nents--;
    }
    if (!sg || !nents || *offset > sg->length)
        return 0;
    unsigned cnt = 0;
    while (cnt < buflen && sg && nents) {
        unsigned piece = min(sg->length - *offset, buflen - cnt);
        u8 *p = static_cast<u8 *>(sg_virt(sg)) + *offset;
        if (dir == TO_XFER_BUF)
            memcpy(p, buffer + cnt, piece);
        else
            memcpy(buffer + cnt, p, piece);
        cnt += piece;
        if (*offset + piece < sg->length) {
            *offset += piece;
        } else {
            *offset = 0;
            sg = --nents ? sg_next(sg) : nullptr;
        }
    }
    *sgptr = sg;
    return cnt;
}

void usb_stor_set_xfer_buf(u8 *buffer, unsigned buflen, scsi_cmnd *srb)
{
    unsigned offset = 0;
    scatterlist *sg = nullptr;
    buflen = min(buflen, scsi_bufflen(srb));
    buflen = usb_stor_access_xfer_buf(buffer, buflen, srb, &sg, &offset, TO_XFER_BUF);
    // The part not filled becomes the residue: 36 bytes for a 96-byte request leave 60.
    if (buflen < scsi_bufflen(srb))
        scsi_set_resid(srb, scsi_bufflen(srb) - buflen);
}

} // namespace vorel
