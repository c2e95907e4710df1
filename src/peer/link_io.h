// The link's transfer and wait operations, and the system calls beneath them.
//
// linkIo holds the calls that move bytes and wait on the link descriptor.
// The library never changes it; tests point its members at scripted
// stand-ins (interrupted calls, short transfers) and restore it afterwards,
// while no link runs.
#ifndef CORVANE_PEER_LINK_IO_H
#define CORVANE_PEER_LINK_IO_H

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

struct LinkIo {
  ssize_t (*read)(int fd, void *buf, size_t count);
  ssize_t (*send)(int fd, const void *buf, size_t count, int flags);
  int (*select)(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                struct timeval *timeout);
  int (*poll)(struct pollfd *fds, nfds_t nfds, int timeout);
  ssize_t (*sendmsg)(int fd, const struct msghdr *msg, int flags);
  // The calls that make the link's resources: its socket and its
  // connection, the event descriptor, the reader thread.
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const struct sockaddr *addr, socklen_t len);
  int (*eventfd)(unsigned int initval, int flags);
  int (*pthread_create)(pthread_t *thread, const pthread_attr_t *attr,
                        void *(*start)(void *), void *arg);
};

extern LinkIo linkIo;

// Reads exactly count bytes. Returns count; 0 when fd is 0 or count is 0
// (nothing is read); -1 at end of stream or on an error. An EINTR or EAGAIN
// is retried once; a second one in a row, with no progress between, fails.
int ReadFull(int fd, void *buf, size_t count);

// The same for writing. Writes with MSG_NOSIGNAL: a peer that has gone away
// gives EPIPE and -1, never the broken-pipe signal.
int WriteFull(int fd, const void *buf, size_t count);

// Blocks until fd is readable (or writable), restarting after signals.
// Returns true when the wait shows fd ready; a wait that fails on the
// descriptor itself also shows it ready, so that the transfer that follows
// reports the failure. Descriptors beyond a select() set use poll().
bool WaitReadable(int fd);
bool WaitWritable(int fd);
// WaitWritable for at most timeoutMs (0 or more): false when that passed.
bool WaitWritableFor(int fd, int timeoutMs);

// Writes the message trace line of a whole frame (header and payload);
// sending non-zero for a frame being sent. Callers test the mask for
// TRACE_INFO first. A frame with an empty payload names no command, so
// nothing past its 12-byte header is read.
void MsgTrace(const void *frame, int sending);

#endif  // CORVANE_PEER_LINK_IO_H
