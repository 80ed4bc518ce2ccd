#ifndef TVX_SCSITARGET_TCMUABI_H
#define TVX_SCSITARGET_TCMUABI_H

/* The layout of the userspace backstore's shared memory, taken from the
 * kernel's header (linux/target_core_user.h) by a C unit: the header does not
 * compile as C++ (its inline helpers return an int as an enum), and its
 * `struct iovec` clashes with the C library's. Offsets are in bytes from the
 * start of the mailbox or of a ring entry. */

#ifdef __cplusplus
extern "C" {
#endif

struct TcmuAbi {
    unsigned mailboxVersion; /* TCMU_MAILBOX_VERSION */
    unsigned mailboxSize;    /* sizeof(struct tcmu_mailbox) */
    unsigned flagsAt, cmdrOffAt, cmdrSizeAt, headAt, tailAt;
    unsigned flagOutOfOrder, flagReadLen; /* mailbox flags */
    unsigned opMask, opPad, opCmd, opTmr; /* the operation in the low bits of len_op */
    unsigned alignSize;                   /* entries are aligned to this */
    unsigned headerSize;                  /* sizeof(struct tcmu_cmd_entry_hdr) */
    unsigned cmdIdAt, uflagsAt;           /* in the entry's header */
    unsigned uflagUnknownOp, uflagReadLen;
    unsigned entrySize;                   /* sizeof(struct tcmu_cmd_entry), the iov array empty */
    unsigned iovCntAt, cdbOffAt, iovAt, iovSize; /* the request */
    unsigned statusAt, readLenAt, senseAt, senseSize; /* the response, over the request */
};

extern const struct TcmuAbi tcmuAbi;

#ifdef __cplusplus
}
#endif

#endif
