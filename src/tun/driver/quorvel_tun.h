/* The C interface of the adapter driver library "quorvel-tun.so".
 *
 * The program loads the library with dlopen and resolves every entry point by
 * name with dlsym, so the names and signatures below are its binary contract.
 * Functions that return a pointer or handle give NULL on failure and leave the
 * reason in errno. All functions may be called from any thread unless noted. */
#ifndef QUORVEL_TUN_H
#define QUORVEL_TUN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorvelTunAdapter QuorvelTunAdapter;
typedef struct QuorvelTunSession QuorvelTunSession;

/* Driver message levels handed to the logger. */
enum {
    QUORVEL_TUN_LOG_INFO = 0,
    QUORVEL_TUN_LOG_WARN = 1,
    QUORVEL_TUN_LOG_ERR = 2
};

/* Receives every driver message; may be called from the driver's threads. */
typedef void (*QuorvelTunLoggerFn)(int level, const char* message);

/* Session capacity: bytes of each of the receive and send queues. */
#define QUORVEL_TUN_MIN_RING_CAPACITY 0x20000u
#define QUORVEL_TUN_MAX_RING_CAPACITY 0x4000000u
/* The largest packet a session carries. */
#define QUORVEL_TUN_MAX_PACKET_SIZE 0xFFFFu

/* Creates the layer-3 adapter `name` (at most 15 bytes) and sets its link up.
 * A leftover unattached adapter of that name is taken over. */
typedef QuorvelTunAdapter* (*QuorvelTunCreateAdapterFn)(const char* name);
/* Opens an existing adapter `name`; errno ENODEV when there is none. */
typedef QuorvelTunAdapter* (*QuorvelTunOpenAdapterFn)(const char* name);
/* Closes the adapter; the network link goes away with it. Sessions must be
 * ended first. */
typedef void (*QuorvelTunCloseAdapterFn)(QuorvelTunAdapter* adapter);
/* The adapter's interface index, 0 on failure. */
typedef uint32_t (*QuorvelTunGetAdapterIndexFn)(QuorvelTunAdapter* adapter);
/* The driver's version: major in the high 16 bits, minor in the low 16. */
typedef uint32_t (*QuorvelTunGetDriverVersionFn)(void);
/* Removes what the driver leaves on the system; 0 on success, else -1. */
typedef int (*QuorvelTunDeleteDriverFn)(void);
/* Installs the logger; NULL turns driver messages off. */
typedef void (*QuorvelTunSetLoggerFn)(QuorvelTunLoggerFn logger);

/* Starts the packet session; `capacity` is a power of two between the two
 * capacity limits. One session per adapter at a time. */
typedef QuorvelTunSession* (*QuorvelTunStartSessionFn)(QuorvelTunAdapter* adapter, uint32_t capacity);
/* Ends the session; every packet pointer of it becomes invalid. */
typedef void (*QuorvelTunEndSessionFn)(QuorvelTunSession* session);
/* A descriptor to poll for reading: readable while a packet waits to be
 * received, and for good once the session has failed. Level-triggered: the
 * waiter polls it and never reads it. Owned by the session; never closed by
 * the caller. */
typedef int (*QuorvelTunGetReadWaitEventFn)(QuorvelTunSession* session);
/* The next received packet and its size, read from the system when nothing
 * is queued. NULL with errno EAGAIN when there is none, ENOBUFS when the
 * packets not yet released fill the capacity (the packet that came is lost),
 * ENODEV when the adapter has gone. One consumer thread at a time. */
typedef uint8_t* (*QuorvelTunReceivePacketFn)(QuorvelTunSession* session, uint32_t* size);
/* Gives a received packet's room back to the receive queue. */
typedef void (*QuorvelTunReleaseReceivePacketFn)(QuorvelTunSession* session, const uint8_t* packet);
/* Room for one outgoing packet of `size` bytes; NULL with errno EMSGSIZE over
 * the largest packet, ENOBUFS when the send queue is full. Concurrent callers
 * are allowed; each allocation must be followed by its own send. */
typedef uint8_t* (*QuorvelTunAllocateSendPacketFn)(QuorvelTunSession* session, uint32_t size);
/* Hands an allocated packet to the system and frees its room. */
typedef void (*QuorvelTunSendPacketFn)(QuorvelTunSession* session, const uint8_t* packet);

#ifdef __cplusplus
}
#endif

#endif
