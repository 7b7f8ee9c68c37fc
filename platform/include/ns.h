/*
 * Name-server stand-in: services are published under a name by a mailbox,
 * subscribers are told of every instance, lookups list them.  Served by the
 * broker of the ITC world (see itc.h); every call needs itc_init first.
 *
 * Instances.  An instance is (service name, huntpath, extra): the huntpath is
 * the name of the publishing mailbox, extra what the publisher gave.  Service
 * names follow the rules of mailbox names (1 to 255 characters); extra is at
 * most 1024 characters.
 *
 * Mailboxes.  A mailbox argument is ITC_OWN_MBOX (the calling thread's
 * mailbox) or one of the calling process's own mailboxes; the broker refuses
 * requests that name a mailbox of another process.
 *
 * Signals.  Answers and indications reach the subscribing mailbox as ITC
 * messages.  Words are 32 bits in host order; offsets in bytes:
 *
 *   NGNS_SUBSCRIBE_RSP        0  signal number
 *                             4  subscription id (u32)
 *                             8  client reference (u64), as given to ns_subscribe
 *   NGNS_SERVICE_ADDED_IND,   0  signal number
 *   NGNS_SERVICE_REMOVED_IND     (one layout for both)
 *                             4  subscription id (u32)
 *                             8  u32, 0
 *                             12 position of extra (u32), counted from offset 20
 *                             16 u32, 0
 *                             20 huntpath, NUL-terminated
 *                             20 + position: extra, NUL-terminated
 *
 * ADDED is sent for every instance published when the subscription starts and
 * for every later one; REMOVED when an instance is unpublished or its mailbox
 * goes.  The signals of one subscription arrive in that order (RSP first).
 * Their sender (itc_sender) is ITC_NO_MBOX: the name server has no mailbox.
 */
#ifndef ZUN_PLATFORM_NS_H
#define ZUN_PLATFORM_NS_H

#include <stddef.h>
#include <stdint.h>

#include "itc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sender of every NGNS signal: the broker hosts the name server and has
 * no mailbox of its own.  Receivers drop NGNS signals from anyone else. */
#define NS_SIGNAL_SENDER ITC_NO_MBOX

#define NGNS_SUBSCRIBE_RSP 0x01900000u
#define NGNS_SERVICE_ADDED_IND 0x01900001u
#define NGNS_SERVICE_REMOVED_IND 0x01900002u

#define NGNS_RSP_SUBSCRIPTION_ID_OFFSET 4u
#define NGNS_RSP_CLIENT_REF_OFFSET 8u
#define NGNS_RSP_SIZE 16u

#define NGNS_IND_SUBSCRIPTION_ID_OFFSET 4u
#define NGNS_IND_EXTRA_POS_OFFSET 12u
#define NGNS_IND_STRINGS_OFFSET 20u

/*
 * One entry of a lookup result.  The whole chain is one ITC allocation,
 * released by one itc_free() of the first entry.  The layout is the same on
 * 32- and 64-bit builds:
 *   0   next entry (pointer, in an 8-byte slot), NULL ends the chain
 *   8   position of extra (u32), counted from offset 24
 *   24  huntpath, NUL-terminated; extra, NUL-terminated, at 24 + position
 */
struct ns_lookup_entry {
  union {
    struct ns_lookup_entry *next;
    uint64_t next_slot;
  } link;
  uint32_t extra_pos;
  uint32_t reserved[3];
  char strings[];
};

#define NS_LOOKUP_STRINGS_OFFSET 24u

#ifdef __cplusplus
static_assert(offsetof(ns_lookup_entry, extra_pos) == 8, "extra position at 8");
static_assert(offsetof(ns_lookup_entry, strings) == NS_LOOKUP_STRINGS_OFFSET, "strings at 24");
#else
_Static_assert(offsetof(struct ns_lookup_entry, extra_pos) == 8, "extra position at 8");
_Static_assert(offsetof(struct ns_lookup_entry, strings) == NS_LOOKUP_STRINGS_OFFSET, "strings at 24");
#endif

/* Result codes of ns_publish and ns_unpublish. */
#define NS_OK 0
#define NS_ERR_INVALID 1    /* bad name, extra or mailbox */
#define NS_ERR_NOT_FOUND 2  /* unpublish of something not published */
#define NS_ERR_UNREACHABLE 3 /* no broker connection, or no answer in time */
#define NS_ERR_EXISTS 4      /* the mailbox publishes that name already */

/*
 * Publishes the service name for mailbox mbox (ITC_OWN_MBOX: the caller's
 * own mailbox) with the given extra text (NULL: empty).  domain is accepted
 * and must be empty (or NULL).  A mailbox may publish a name once; the
 * instance ends with ns_unpublish or when the mailbox goes.  Both calls wait
 * for the broker's answer; ns_unpublish finds the instance by name and
 * mailbox and does not compare extra.
 */
int ns_publish(const char *name, const char *extra, itc_mbox_id_t mbox, const char *domain);
int ns_unpublish(const char *name, const char *extra, itc_mbox_id_t mbox, const char *domain);

/*
 * Subscribes mailbox mbox to the service name.  mode is "legacy".  The answer
 * comes as NGNS_SUBSCRIBE_RSP carrying client_ref and the subscription id
 * (never 0 or 0xFFFFFFFF, never given twice), followed by
 * NGNS_SERVICE_ADDED_IND for every instance.  Returns 0 when the request was
 * sent; a request the broker refuses gets no answer.  The subscription ends
 * with ns_unsubscribe (same id and mailbox) or when its mailbox goes.
 */
int ns_subscribe(const char *name, const char *mode, uint64_t client_ref, itc_mbox_id_t mbox);
int ns_unsubscribe(uint32_t subscription_id, itc_mbox_id_t mbox);

/*
 * Lists the instances of a service in publishing order: the first entry of
 * the chain, or NULL when there are none (or on a failure).  domain must be
 * empty; max_entries 0xFFFFFFFF means no limit; tmo_ms bounds the wait for
 * the broker (negative: no bound).  mbox is not used.  The chain is one ITC
 * allocation, so it holds at most ITC_MAX_MSG_SIZE bytes: instances past that
 * are left out (about 2,700 with 20-character huntpaths and empty extras, 99
 * with the longest strings).
 */
struct ns_lookup_entry *ns_lookup(const char *name, const char *domain, itc_mbox_id_t mbox,
                                  uint32_t max_entries, int32_t tmo_ms);

#ifdef __cplusplus
}
#endif

#endif /* ZUN_PLATFORM_NS_H */
