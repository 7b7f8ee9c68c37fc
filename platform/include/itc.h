/*
 * ITC stand-in: mailbox message passing between processes on one host.
 *
 * The calls carry the names of the unit's ITC library and the arguments the
 * daemon passes, so the daemon links either against this stand-in or against
 * the real library.  Every process that calls itc_init() holds one connection
 * to the broker of its world (see zun-itc-broker); messages travel directly
 * between mailbox sockets, one datagram each.
 *
 * The world is chosen from the environment variable ZUN_ITC_WORLD ("default"
 * when unset); it keeps parallel test runs apart.
 *
 * Ownership: a message belongs to whoever holds the pointer.  itc_send() and
 * itc_free() take the pointer by address and set it to NULL.
 *
 * Threads: a process uses the library from one thread at a time; the mailbox
 * created by a thread is that thread's own mailbox (ITC_OWN_MBOX).
 */
#ifndef ZUN_PLATFORM_ITC_H
#define ZUN_PLATFORM_ITC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t itc_mbox_id_t;
typedef uint32_t itc_monitor_id_t;

/* A message: the first 32-bit word is the signal number in host order; the
 * rest is the payload of that signal, read and written as bytes. */
union itc_msg {
  uint32_t msgno;
};
typedef union itc_msg itc_msg;

/* Designators passed where a mailbox id is expected. */
#define ITC_OWN_MBOX ((itc_mbox_id_t)0xFFF00000u)   /* the calling thread's mailbox */
#define ITC_ANY_SENDER ((itc_mbox_id_t)0xFFF11111u) /* receive from every sender */
#define ITC_NO_MBOX ((itc_mbox_id_t)0xFFFFFFFFu)    /* no mailbox */

#define ITC_WAIT_FOREVER (-1) /* receive timeout: block until a message comes */

/* Largest message (signal number included) that one send carries. */
#define ITC_MAX_MSG_SIZE ((size_t)(128u * 1024u))

/* Size of the scheme-parameter block that itc_init accepts (opaque here). */
#define ITC_SCHEME_PARAMS_SIZE 36u

/*
 * Connects the process to the broker of its world.  mailbox_count,
 * alloc_scheme, scheme_params, name_space and flags are accepted for
 * compatibility and not interpreted.  Returns 0 on success, otherwise a
 * positive error number (errno value of the failed step): EINVAL for an
 * invalid ZUN_ITC_WORLD (only [A-Za-z0-9._-], at most 64 characters),
 * EALREADY when already connected, ECONNREFUSED when no broker serves the
 * world.  A child forked after itc_init starts unconnected and calls
 * itc_init itself; it never uses its parent's mailboxes.
 */
int itc_init(int32_t mailbox_count, int32_t alloc_scheme, const void *scheme_params,
             const char *name_space, uint32_t flags);

/* Deletes the process's remaining mailboxes and closes the broker connection.
 * Messages still waiting for a full receiver get up to about a second. */
void itc_exit(void);

/* Creates a mailbox; its name must be unique in the world.  Returns its id,
 * or ITC_NO_MBOX when the name is taken, empty or too long, or the broker
 * cannot be reached. */
itc_mbox_id_t itc_create_mailbox(const char *name, uint32_t flags);
/* Deleting a mailbox gives the messages it sent that still wait for a full
 * receiver up to about a second, as itc_exit does (they leave from its
 * socket, which goes with it). */
void itc_delete_mailbox(itc_mbox_id_t mbox);

/* Allocates a message of size bytes (at least 4) whose first word is msgno.
 * Returns NULL when size is below 4 or above ITC_MAX_MSG_SIZE.  The message
 * is 8-byte aligned.  itc_free of anything but a live message aborts. */
itc_msg *itc_alloc(size_t size, uint32_t msgno);
void itc_free(itc_msg **msg);

/* Sends and sets *msg to NULL.  from is ITC_OWN_MBOX or one of the caller's
 * mailboxes (anything else is dropped with a line on stderr: the message
 * leaves from that mailbox's socket, and receivers accept a sender only from
 * its own socket).  A message to a mailbox that does not exist is dropped.
 * Never blocks: what a full receiver cannot take yet waits in this process,
 * in order, and goes out during later itc_receive calls; at most 65,536
 * messages or 16 MiB wait for one receiver, what comes beyond that is
 * dropped and counted on stderr. */
void itc_send(itc_msg **msg, itc_mbox_id_t to, itc_mbox_id_t from);

/*
 * Receives the next message of the calling thread's mailbox.
 * filter: NULL for every signal, else filter[0] = n followed by n accepted
 *         signal numbers (n = 0 accepts every signal too).
 * tmo_ms: ITC_WAIT_FOREVER, 0 for a poll, or a timeout in milliseconds.
 * from:   ITC_ANY_SENDER or the only sender accepted.
 * Messages that do not match stay queued in order.  Returns NULL on timeout,
 * and at once when the calling thread has no mailbox.  A timeout is kept to
 * the microsecond (never returns early).  A POSIX signal whose handler is
 * installed without SA_RESTART ends the wait as a timeout does (NULL), so a
 * stop request set by the handler is seen at once.
 */
itc_msg *itc_receive(const uint32_t *filter, int32_t tmo_ms, itc_mbox_id_t from);

itc_mbox_id_t itc_sender(itc_msg *msg);
itc_mbox_id_t itc_receiver(itc_msg *msg);
size_t itc_size(itc_msg *msg);
/* Shrinks a message to newsize (at least 4).  Returns 1 on success, 0 when
 * newsize is larger than the allocation or below 4. */
int itc_setsize(itc_msg *msg, size_t newsize);

/* Returns the id of the mailbox named name, or ITC_NO_MBOX. */
itc_mbox_id_t itc_locate(const char *name);

/* Delivers *msg to the caller's own mailbox, with the located mailbox as its
 * sender, as soon as a mailbox named name exists (at once if it exists).
 * msg may be NULL or point to NULL: a 4-byte message with signal number 0 is
 * delivered then.  *msg is set to NULL.  from: ITC_OWN_MBOX, or another of
 * the caller's mailboxes to deliver to that one instead. */
void itc_locate_async(const char *name, itc_msg **msg, itc_mbox_id_t from);

/* Delivers *msg to the caller's own mailbox, with who as its sender, when the
 * mailbox who is deleted or its process ends (at once if it does not exist).
 * msg may be NULL or point to NULL as for itc_locate_async.  Returns a
 * monitor id for itc_unmonitor (0xFFFFFFFF when the caller has no mailbox).
 * *msg is set to NULL. */
itc_monitor_id_t itc_monitor(itc_mbox_id_t who, itc_msg **msg);
void itc_unmonitor(itc_monitor_id_t monitor_id);

/* Copies the name of mbox into name (NUL-terminated, cut to name_len - 1).
 * Returns 1 when the mailbox exists, 0 otherwise. */
int itc_get_name(itc_mbox_id_t mbox, char *name, uint32_t name_len);

#ifdef __cplusplus
}
#endif

#endif /* ZUN_PLATFORM_ITC_H */
