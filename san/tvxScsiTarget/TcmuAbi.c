/*
 * Records the layout and constants of the kernel's userspace-backstore ring as plain numbers in
 * one constant, all taken from the kernel header when this is compiled, so that its users can
 * reach ring fields by byte offset.
 */
#include "TcmuAbi.h"

#include <linux/target_core_user.h>
#include <stddef.h>

/* Mailbox offsets count from the mailbox, the others from the start of an entry, whose first
   member is the header. Request and response share the same bytes of an entry, so cdb_off and the
   iov list must be read before status or sense is written. */
const struct TcmuAbi tcmuAbi = {
    .mailboxVersion = TCMU_MAILBOX_VERSION,
    .mailboxSize = sizeof(struct tcmu_mailbox),
    .flagsAt = offsetof(struct tcmu_mailbox, flags),
    .cmdrOffAt = offsetof(struct tcmu_mailbox, cmdr_off),
    .cmdrSizeAt = offsetof(struct tcmu_mailbox, cmdr_size),
    .headAt = offsetof(struct tcmu_mailbox, cmd_head),
    .tailAt = offsetof(struct tcmu_mailbox, cmd_tail),
    .flagOutOfOrder = TCMU_MAILBOX_FLAG_CAP_OOOC,
    .flagReadLen = TCMU_MAILBOX_FLAG_CAP_READ_LEN,
    .opMask = TCMU_OP_MASK,
    .opPad = TCMU_OP_PAD,
    .opCmd = TCMU_OP_CMD,
    .opTmr = TCMU_OP_TMR,
    .alignSize = TCMU_OP_ALIGN_SIZE,
    .headerSize = sizeof(struct tcmu_cmd_entry_hdr),
    .cmdIdAt = offsetof(struct tcmu_cmd_entry_hdr, cmd_id),
    .uflagsAt = offsetof(struct tcmu_cmd_entry_hdr, uflags),
    .uflagUnknownOp = TCMU_UFLAG_UNKNOWN_OP,
    .uflagReadLen = TCMU_UFLAG_READ_LEN,
    .entrySize = sizeof(struct tcmu_cmd_entry),
    .iovCntAt = offsetof(struct tcmu_cmd_entry, req.iov_cnt),
    .cdbOffAt = offsetof(struct tcmu_cmd_entry, req.cdb_off),
    .iovAt = offsetof(struct tcmu_cmd_entry, req.iov),
    .iovSize = sizeof(struct iovec),
    .statusAt = offsetof(struct tcmu_cmd_entry, rsp.scsi_status),
    .readLenAt = offsetof(struct tcmu_cmd_entry, rsp.read_len),
    .senseAt = offsetof(struct tcmu_cmd_entry, rsp.sense_buffer),
    .senseSize = TCMU_SENSE_BUFFERSIZE,
};
