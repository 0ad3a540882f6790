// The BER/DER decoder: a loop over the grammar's byte code that matches tags, tracks the
// constructed elements it is inside (their value start, header length and the data limit
// outside them) and the sub-grammar return points, and runs the grammar's actions.  Every read
// of the data is checked against the current limit first, so malformed input can never take
// the decoder past the length it was given.
#include <vorel/asn1_decoder.h>
#include <vorel/compiler.h>
#include <vorel/errno.h>
#include <vorel/printk.h>

namespace vorel {

namespace {

// Instruction lengths (opcode and operands); 0 marks a reserved opcode.
constexpr unsigned char asn1_op_lengths[ASN1_OP_RETURN + 1] = {
    2, 2, 3, 3, 3, 3, 0, 0, // 0x00-0x07
    1, 1, 2, 2, 0, 0, 0, 0, // 0x08-0x0f
    0, 2, 0, 3, 0, 3, 0, 0, // 0x10-0x17
    1, 1, 2, 2, 1, 1, 2, 2, // 0x18-0x1f
    1, 1, 2, 2, 2, 2, 3, 3, // 0x20-0x27
    1,                      // 0x28
};

// Opcode bits.
constexpr unsigned char ASN1_OP_MATCH__SKIP = 0x01;
constexpr unsigned char ASN1_OP_MATCH__ACT = 0x02;
constexpr unsigned char ASN1_OP_MATCH__JUMP = 0x04;
constexpr unsigned char ASN1_OP_MATCH__ANY = 0x08;
constexpr unsigned char ASN1_OP_MATCH__COND = 0x10;
// The END bits reuse values of the MATCH bits (0x01 is SKIP in one group and SET in the other), so
// an opcode's group must be settled before its bits are tested.
constexpr unsigned char ASN1_OP_END__SET = 0x01;
constexpr unsigned char ASN1_OP_END__OF = 0x02;
constexpr unsigned char ASN1_OP_END__ACT = 0x04;

// Decoder flags.
constexpr unsigned FLAG_INDEFINITE_LENGTH = 0x01;
constexpr unsigned FLAG_MATCHED = 0x02;
// Set by a sub-grammar's return and cleared by the next match, tried or not. ASN1_OP_MAYBE_ACT
// depends on it.
constexpr unsigned FLAG_LAST_MATCHED = 0x04;
constexpr unsigned FLAG_CONS = 0x20; // the constructed bit's own position

constexpr int NR_CONS_STACK = 10;
constexpr int NR_JUMP_STACK = 10;
// The decoder saves positions and limits in u16 stacks, so this must not exceed what 16 bits hold.
constexpr size_t ASN1_MAX_DATALEN = 65535;

// The length of the indefinite-length element whose value starts at *dp (datalen the limit),
// its closing end-of-contents included: 0 and the length, or -EBADMSG.
int asn1_find_indefinite_length(const unsigned char *data, size_t datalen, size_t dp, size_t *len_ret)
{
    size_t start = dp;
    // Counts the open indefinite-length elements, the caller's own included. For the value 02 01
    // 05 00 00 the scan skips three bytes, meets the marker at level 1 and reports a length of 5.
    unsigned level = 1;
    for (;;) {
        if (datalen - dp < 2)
            return -EBADMSG; // missing end-of-contents (nothing left) or an overrun
        unsigned char tag = data[dp++];
        if (tag == 0) {
            if (data[dp++] != 0)
                return -EBADMSG;
            if (--level == 0) {
                *len_ret = dp - start;
                return 0;
            }
            continue;
        }
        if ((tag & ASN1_LONG_TAG) == ASN1_LONG_TAG) {
            unsigned char tmp;
            do {
                // Two bytes are required for each further tag byte, so that one is still left for
                // the length read after the loop.
                if (datalen - dp < 2)
                    return -EBADMSG;
                tmp = data[dp++];
            } while (tmp & 0x80);
        }
        size_t len = data[dp++];
        if (len == ASN1_INDEFINITE_LENGTH) {
            if (!(tag & ASN1_CONS_BIT))
                return -EBADMSG;
            // The nested contents have no known length to skip, so the scan goes on inside them
            // until their own marker lowers the level again.
            level++;
            continue;
        }
        if (len > 0x7f) {
            size_t n = len - 0x80;
            if (n > 3 || n > datalen - dp)
                return -EBADMSG;
            len = 0;
            for (; n > 0; n--)
                len = (len << 8) | data[dp++];
        }
        if (len > datalen - dp)
            return -EBADMSG;
        dp += len;
    }
}

} // namespace

// Returns 0, -EMSGSIZE for oversized data, -EBADMSG for a mismatch, or the negative value of the
// action that stopped it. Actions run during decoding, so on failure the context may already hold
// the results of earlier ones. They receive pointers into data.
int asn1_ber_decoder(const asn1_decoder *decoder, void *context, const unsigned char *data, size_t datalen)
{
    const unsigned char *machine = decoder->machine;
    const asn1_action_t *actions = decoder->actions;
    size_t machlen = decoder->machlen;
    // tdp, len, hdr and tag outlive the instruction that sets them, because a later ASN1_OP_ACT
    // passes them on.
    size_t pc = 0, dp = 0, tdp = 0, len = 0, hdr = 0;
    unsigned char tag = 0, flags = 0;
    u16 cons_dp_stack[NR_CONS_STACK];
    u16 cons_datalen_stack[NR_CONS_STACK];
    unsigned char cons_hdrlen_stack[NR_CONS_STACK];
    unsigned char jump_stack[NR_JUMP_STACK];
    int csp = 0, jsp = 0;

    if (datalen > ASN1_MAX_DATALEN)
        return -EMSGSIZE;

    for (;;) {
        if (pc >= machlen)
            return -EBADMSG;
        unsigned char op = machine[pc];
        size_t oplen = op <= ASN1_OP_RETURN ? asn1_op_lengths[op] : 0;
        // This covers the operands too, so the reads at pc + 1 and pc + 2 below need no checks of
        // their own. A reserved opcode has length 0 and goes on to the default case.
        if (pc + oplen > machlen)
            return -EBADMSG;

        if (op <= ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP && oplen) {
            // Not tried: an earlier alternative matched, or the optional element is absent.
            if (((op & ASN1_OP_MATCH__COND) && (flags & FLAG_MATCHED)) ||
                ((op & ASN1_OP_MATCH__SKIP) && dp == datalen)) {
                // FLAG_MATCHED is kept, so the remaining alternatives of a choice are passed over
                // as well and a closing ASN1_OP_COND_FAIL succeeds.
                flags &= ~FLAG_LAST_MATCHED;
                pc += oplen;
                continue;
            }
            flags = 0;
            hdr = 2;
            if (datalen - dp < 2)
                return -EBADMSG;
            tag = data[dp++];
            if ((tag & ASN1_LONG_TAG) == ASN1_LONG_TAG)
                return -EBADMSG;
            if (!(op & ASN1_OP_MATCH__ANY)) {
                unsigned char optag = machine[pc + 1];
                // The flag comes from the grammar's tag, not the data's. An element matched by an
                // ANY instruction is therefore never opened, but consumed whole, even when it is
                // constructed.
                flags |= optag & FLAG_CONS;
                unsigned char diff = optag ^ tag;
                // A constructed bit expected by the grammar may be absent from the data: 0x30
                // against 0x10 leaves no difference. The reverse, 0x02 against 0x22, leaves 0x20
                // and is a mismatch.
                diff &= static_cast<unsigned char>(~(optag & ASN1_CONS_BIT));
                if (diff) {
                    if (op & ASN1_OP_MATCH__SKIP) {
                        // The tag is given back for the next instruction to try. FLAG_MATCHED is
                        // clear here, so a conditional alternative will be tried.
                        dp--;
                        pc += oplen;
                        continue;
                    }
                    return -EBADMSG;
                }
            }
            flags |= FLAG_MATCHED;

            len = data[dp++];
            if (len == ASN1_INDEFINITE_LENGTH) {
                if (!(tag & ASN1_CONS_BIT) || datalen - dp < 2)
                    return -EBADMSG;
                flags |= FLAG_INDEFINITE_LENGTH;
            } else if (len > 0x7f) {
                size_t n = len - 0x80;
                if (n > 2 || datalen - dp < n)
                    return -EBADMSG;
                // hdr counts the tag and all length bytes, which lets an action find the element's
                // start at its value pointer minus hdr. For 30 82 01 00, hdr is 4 and len is 256.
                hdr += n;
                len = 0;
                for (; n > 0; n--)
                    len = (len << 8) | data[dp++];
            }
            if (!(flags & FLAG_INDEFINITE_LENGTH) && len > datalen - dp)
                return -EBADMSG;

            if (flags & FLAG_CONS) {
                if (csp >= NR_CONS_STACK)
                    return -EBADMSG;
                cons_dp_stack[csp] = u16(dp);
                cons_hdrlen_stack[csp] = static_cast<unsigned char>(hdr);
                if (!(flags & FLAG_INDEFINITE_LENGTH)) {
                    cons_datalen_stack[csp] = u16(datalen);
                    // While the element is open, its own end is the limit. The matching END
                    // instruction restores the outer one.
                    datalen = dp + len;
                } else {
                    // Zero marks indefinite length. It cannot be a real limit, since at least a
                    // tag and a length byte have been read by now.
                    cons_datalen_stack[csp] = 0;
                }
                csp++;
            }
            tdp = dp;

            if (op & ASN1_OP_MATCH__JUMP) {
                if (jsp >= NR_JUMP_STACK)
                    return -EBADMSG;
                // Return offsets are held in one byte, as are jump targets, so a grammar must keep
                // both below 256. In x509_machine the jump at 10 saves 13 and goes to 66.
                jump_stack[jsp++] = static_cast<unsigned char>(pc + oplen);
                pc = machine[pc + 2];
                continue;
            }
            // An opened element finds its end at its END instruction, but one consumed whole needs
            // its length now. That length includes the end-of-contents marker, so adding it to dp
            // steps over the marker too.
            if (!(flags & FLAG_CONS) && (flags & FLAG_INDEFINITE_LENGTH)) {
                int ret = asn1_find_indefinite_length(data, datalen, dp, &len);
                if (ret < 0)
                    return ret;
            }
            if (op & ASN1_OP_MATCH__ACT) {
                unsigned char act = (op & ASN1_OP_MATCH__ANY) ? machine[pc + 1] : machine[pc + 2];
                int ret = actions[act](context, hdr, tag, data + tdp, len);
                if (ret < 0)
                    return ret;
            }
            // The contents of an opened element are left for the following instructions, so dp
            // stays at their start.
            if (!(flags & FLAG_CONS))
                dp += len;
            pc += oplen;
            continue;
        }

        switch (op) {
        case ASN1_OP_COND_FAIL:
            if (!(flags & FLAG_MATCHED))
                return -EBADMSG;
            pc += oplen;
            continue;

        case ASN1_OP_COMPLETE:
            if (jsp != 0 || csp != 0) {
                pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", unsigned(jsp),
                       unsigned(csp));
                return -EBADMSG;
            }
            return 0;

        case ASN1_OP_END_SEQ:
        case ASN1_OP_END_SET:
        case ASN1_OP_END_SEQ_OF:
        case ASN1_OP_END_SET_OF:
        case ASN1_OP_END_SEQ_ACT:
        case ASN1_OP_END_SET_ACT:
        case ASN1_OP_END_SEQ_OF_ACT:
        case ASN1_OP_END_SET_OF_ACT: {
            // A plain SET's end needs the last match to have matched.
            if ((op & ASN1_OP_END__SET) && !(op & ASN1_OP_END__OF) && !(flags & FLAG_MATCHED))
                return -EBADMSG;
            if (csp <= 0)
                return -EBADMSG;
            // The pop is provisional: a repeating END that finds more data pushes the element back
            // and jumps to its loop target.
            csp--;
            tdp = cons_dp_stack[csp];
            hdr = cons_hdrlen_stack[csp];
            size_t end = datalen;
            size_t outer = cons_datalen_stack[csp];
            if (outer == 0) {
                // Indefinite length: the contents end at an end-of-contents marker.
                if (datalen - dp < 2)
                    return -EBADMSG;
                if (data[dp] != 0) {
                    if (op & ASN1_OP_END__OF) {
                        csp++;
                        pc = machine[pc + 1];
                        continue;
                    }
                    return -EBADMSG;
                }
                if (data[dp + 1] != 0)
                    return -EBADMSG;
                // Unlike the length from asn1_find_indefinite_length, this one leaves out the
                // marker.
                len = dp - tdp;
                dp += 2;
            } else {
                datalen = outer;
                // The end is tested only after the loop body has run, so the body is entered at
                // least once, even for an empty element.
                if (dp < end && (op & ASN1_OP_END__OF)) {
                    datalen = end;
                    csp++;
                    pc = machine[pc + 1];
                    continue;
                }
                // Bytes left over in an element that does not repeat are an error, not skipped.
                if (dp != end)
                    return -EBADMSG;
                len = end - tdp;
            }
            if (op & ASN1_OP_END__ACT) {
                // A repeating END has its loop target as first operand, which moves the action to
                // the second.
                unsigned char act = (op & ASN1_OP_END__OF) ? machine[pc + 2] : machine[pc + 1];
                int ret = actions[act](context, hdr, 0, data + tdp, len);
                if (ret < 0)
                    return ret;
            }
            pc += oplen;
            continue;
        }

        case ASN1_OP_MAYBE_ACT:
            // In pkcs7_machine the action at 142 runs only if the jump at 139 was taken and has
            // returned; a mismatch there has cleared the flags.
            if (!(flags & FLAG_LAST_MATCHED)) {
                pc += oplen;
                continue;
            }
            fallthrough;
        case ASN1_OP_ACT: {
            // After a sub-grammar returns, tdp, len and hdr describe the element its last END
            // closed, so the action sees that whole element. The tag is still that of the last
            // element matched.
            int ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
            if (ret < 0)
                return ret;
            pc += oplen;
            continue;
        }

        case ASN1_OP_RETURN:
            if (jsp <= 0)
                return -EBADMSG;
            pc = jump_stack[--jsp];
            // Matches inside the sub-grammar have overwritten the flags. Setting them again
            // records that the jump itself matched, so later alternatives are passed over.
            flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
            continue;

        default:
            pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", unsigned(op), pc);
            return -EBADMSG;
        }
    }
}

} // namespace vorel
