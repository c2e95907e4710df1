/*
 * corvane.h - the client side of the device's message bus.
 *
 * Every daemon of the device (a "module") links libcorvane to keep one link,
 * a UNIX-domain stream socket, to the router daemon rareroz, which routes
 * frames by a one-byte id to a module, a group of modules or all modules.
 *
 * Conventions of this interface:
 *  1. A process has one link; its state is process-wide, so no function takes
 *     a link handle.
 *  2. Results are integers: 0 for success and -1 for failure, unless a
 *     function says otherwise; or pointers that are NULL when there is
 *     nothing. Nothing aborts or unwinds, except the two documented exits of
 *     ModulePeerStart and the assertion of mqueue_init on a NULL ring.
 *  3. Failures and notable events are reported through AppTrace.
 *  4. Memory comes from malloc. A message block taken from the receive queue
 *     belongs to the caller, who releases it with free(). Senders copy the
 *     caller's data; the caller keeps it. A configuration object owns copies
 *     of all its names and values.
 *  5. Every multi-byte number on the wire is big-endian and is written and
 *     read byte by byte.
 *  6. Trace settings are set before ModulePeerStart starts the reader thread;
 *     everything else may be called from any thread once the link runs,
 *     except ModulePeerStart and ModulePeerStop (the controlling thread) and
 *     a configuration object (one thread at a time).
 */
#ifndef CORVANE_H
#define CORVANE_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/select.h>

#if defined(CORVANE_BUILDING) && defined(__GNUC__)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

#if defined(__GNUC__)
#define CORVANE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define CORVANE_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Trace output
 * ---------------------------------------------------------------------- */

/* Trace types: single bits, so that a set of them forms a mask. TRACE_PLAIN
 * has every bit set and passes any non-zero mask. */
#define TRACE_ERR 0x00000001u
#define TRACE_WARN 0x00000002u
#define TRACE_INFO 0x00000004u
#define TRACE_DBG 0x00000008u
#define TRACE_FATAL 0x00000010u
#define TRACE_PLAIN 0xFFFFFFFFu

/* Sinks of non-fatal lines. Any other value of logOpt.sink means standard
 * error. */
#define TRACE_OUT_STDERR 1
#define TRACE_OUT_SYSLOG 2
#define TRACE_OUT_FILE 3
#define TRACE_OUT_NONE 4

typedef struct TraceOptions {
  uint32_t mask; /* trace types emitted; a line passes when it shares a bit */
  uint8_t sink;  /* TRACE_OUT_*; 0 at load */
} TraceOptions;

/* Process-wide trace settings; test logOpt.mask before building costly
 * trace arguments. Unguarded: set them before the link starts. */
CORVANE_API extern TraceOptions logOpt;
/* The module's name as trace lines show it, NUL-terminated, at most 31
 * characters. */
CORVANE_API extern char moduleName[32];

/* Sets moduleName (NULL gives "unknown"; longer names are cut to 31
 * characters) and resets the options to mask 0, sink TRACE_OUT_NONE. */
CORVANE_API void InitTrace(const char *name);
/* Stores the mask, then chooses the sink (low 8 bits of sink count). The
 * file sink closes the previous trace file and opens path with "w+"; a path
 * naming a node directly in /dev/ opens nothing. Any other sink than 1-4
 * prints "Output is incorrect" on standard output and keeps the old sink. */
CORVANE_API void SetTraceOpt(uint32_t mask, unsigned int sink,
                             const char *path);
/* Writes one trace line " 9:05:03.123 [name] [LABEL] message" (local time,
 * hour without a leading zero; at most 4085 characters; trailing line feeds
 * removed) of the given type, printf-style, to the sink when the type passes
 * the mask. TRACE_FATAL ignores mask and sink and goes to the system log,
 * standard output, standard error, a remote-login terminal and the console.
 * Takes no lock and allocates nothing; any thread may call it. */
CORVANE_API void AppTrace(uint32_t type, const char *format, ...)
    CORVANE_PRINTF(2, 3);
/* Writes a finished line to the first of /dev/pts/0../dev/pts/9 that opens;
 * prints a notice on standard output when none does. */
CORVANE_API void logToTelnet(const char *line);

/* ------------------------------------------------------------------------
 * Module and group identifiers
 * ---------------------------------------------------------------------- */

/* One byte on the wire. Below 128 a module (0 is rareroz), from 128 a group,
 * 254 all modules. */
typedef enum IpcModule {
  eModIpcCore = 0,
  eModVoip = 1,
  eModWeb = 2,
  eModSnmp = 3,
  eModConfigd = 4,
  eModNetworkd = 5,
  eModSwitchd = 6,
  eModUpgrade = 7,
  eModCli = 8,
  eModArmupd = 10,
  eModClient069 = 11,
  eModLua = 12,
  eModCfgClient069 = 13,
  eModImonitor = 14,
  eModMaepd = 15,
  eModDriverManager = 16,
  eModAtCmdSender = 17,
  eModGetSetUpgradeStatus = 18,
  eModControl = 19,
  eGrpVoip = 128,
  eGrpNetwork = 129,
  eGrpSnmp = 130,
  eGrpSwitch = 131,
  eGrpConfig = 132,
  eGrpMonitoring = 133,
  eGrpSystem = 137,
  eGrpAllModules = 254
} IpcModule;

/* The display name of an id; "unknown ipc mod or group" for an unassigned
 * one. Static text, never NULL. */
CORVANE_API const char *getStringIpcModule(int id);

/* ------------------------------------------------------------------------
 * Command codes: payload byte 0 of every frame
 * ---------------------------------------------------------------------- */

typedef enum IpcCmd {
  eGet = 1,
  eSet = 2,
  eResponse = 3,
  eNotify = 4,
  eSave = 5,
  eReRead = 6,
  eIpcErr = 7,
  eOk = 8,
  eError = 9,
  eMDIO_w = 10,
  eMDIO_r = 11,
  eUpdateSwitch = 12,
  eSwitch_status_get = 13,
  eSwitch_status_resp = 14,
  eUpdateRoutes = 15,
  eUpdateStaticRoutes = 16,
  eStopModule = 17,
  eSwitchConfigured = 18,
  eCmdAck = 19,
  eFxsMonitoring = 20,
  eDHCPParams = 21,
  eCmdStatPort = 22,
  eResStatPort = 23,
  eForsePPPoERoute = 24,
  eForseDefRoute = 25,
  eCmdMonitoring = 26,
  eResMonitoring = 27,
  eSwitchPrivate = 28,
  eMgmtIfGet = 29,
  eMgmtIfReply = 30,
  eInterfaceState = 31,
  eSetupDns = 32,
  eSetupStaticRoute = 33,
  eRebootDevice = 34,
  eVPNStatus = 35,
  eConfigStatus = 36,
  eUpgradeStatus = 37,
  eWPSControl = 38,
  eReset = 39,
  eStartPBC = 40,
  eStartPin2G = 41,
  eStartPin5G = 42,
  eWiFiOnOff = 43,
  eWPSUnlock = 44,
  eModemConnected = 45,
  eModemDisconnected = 46,
  eModemStatus = 47,
  eStartScanWiFi = 48,
  eStartScanWiFiAck = 49,
  eDHCPv6Params = 51,
  eRDNSSParams = 52,
  eDongleStatus = 53,
  eSipRegistration = 55,
  eSipRegistrationAck = 56,
  eSipUnregistration = 57,
  eSipUnregistrationAck = 58,
  eUpdateVoipStats = 61,
  eResetSipProfile = 62,
  eSetMoni = 65,
  ePPPManual = 66,
  eNetworkReady = 67,
  eNetworkNotReady = 68,
  eGetNetworkState = 69,
  eImonitorStatus = 71,
  eATCommand = 72,
  eKeyPhone = 73,
  eUpdatePortsStatus = 74,
  eNeedDettach = 75,
  eNetworkNotify = 76,
  eSavePhoneBook = 77,
  eRestorePhoneBook = 78,
  eDDNSStatus = 79,
  eChangedCredentials = 80,
  eUpdateRegistrateStatus = 81,
  eCallRinging = 82,
  eCallTalking = 83,
  eCallStart = 84,
  eCallEnd = 85,
  eTimeChanged = 86,
  eCallReceiveInvite = 87,
  eCallSendInvite = 88,
  eCallTrying = 89,
  eStartSound = 90,
  eStopSound = 91,
  eDialStart = 92,
  eDialStop = 93,
  eNotifyResponse = 94,
  eGenerateDTMF = 97,
  eResponseGenerateDTMF = 98,
  eResponseDTMFSeq = 99,
  eDetectDTMF = 100,
  eResponseDetectDTMF = 101,
  eReceiveSIPMessage = 102,
  eSendSIPMessage = 103,
  eSavePhoneMessages = 104,
  eRestorePhoneMessages = 105,
  eSIPMessageReply = 106,
  eMaxNumberOfCalls = 107,
  eUpdateLLDPNetworkPolicy = 108,
  eUpdatePhoneBook = 109,
  eNotifyVoiceMail = 110,
  eAutoAnswer = 111,
  eCallHide = 112,
  eGetRemotePhoneBook = 113,
  eNotifyBLF = 114,
  eNotifyRAS = 115,
  eCallState = 116,
  eVoipStarted = 117,
  eControl = 118,
  eDowngradeConfig = 122,
  eCheckSync = 125
} IpcCmd;

/* The name of a command code; "unknown ipc command" for an unassigned one.
 * Static text, never NULL. */
CORVANE_API const char *getStringIpcCmd(int code);

/* Sends a command message: payload = code, 16-bit big-endian data length,
 * the data, a closing 0 byte, to dst (low 8 bits). src only names the sender
 * in the failure line. Refuses NULL data and a length of 0 or below. */
CORVANE_API int sendIpcMsg(int src, int dst, int cmd, const void *data,
                           int len);

/* ------------------------------------------------------------------------
 * Frame and library parameters
 * ---------------------------------------------------------------------- */

/* The 12-byte header of every frame, fields in wire order: msg_len and seq
 * are big-endian byte arrays. A received message block is this header
 * followed by msg_len payload bytes; payload byte 0 is a command code. */
typedef struct MsgHeader {
  uint8_t magic[2]; /* 0xDE 0x6F */
  uint8_t src;      /* sender's module id */
  uint8_t dst;      /* module, group or 254 (all modules); 0 is rareroz */
  uint8_t msg_len[4];
  uint8_t seq[4];
} MsgHeader;

/* Stores the module id (low 8 bits), a copy of count group ids followed by a
 * 0 byte (the list ends at its first 0) and a copy of the socket path. Each
 * call replaces all three. */
CORVANE_API void InitLibParams(int moduleId, const uint8_t *groups, int count,
                               const char *socketPath);
/* Releases the stored group list and path; the module id stays. */
CORVANE_API void FreeLibParams(void);
/* The module-loop flag: the main loop runs while GetModuleLoop() is
 * non-zero; the library clears it when the link fails. */
CORVANE_API void SetModuleLoop(int value);
CORVANE_API int GetModuleLoop(void);
/* The seq of the last frame sent; -1 before the first. */
CORVANE_API int get_last_seq_num(void);
/* Prints "corvane: <TAG> seq = N" on standard output for module ids 0-7. */
CORVANE_API void print_seq_info(void);

/* ------------------------------------------------------------------------
 * Sending and the reader thread
 * ---------------------------------------------------------------------- */

/* Frames len bytes of payload to dst (low 8 bits) and writes the frame in
 * one piece. Returns 0 when the whole frame was written, else -1. The caller
 * keeps the payload. Callable from any thread once the link runs. */
CORVANE_API int MsgSend(const void *payload, int dst, int len);
/* select() repeated for as long as it fails with EINTR. */
CORVANE_API int select_with_restart(int nfds, fd_set *readfds, fd_set *writefds,
                                    fd_set *exceptfds, struct timeval *timeout);
/* The reader thread's entry; started by ModulePeerStart, not by modules.
 * arg is the address of the link descriptor. */
CORVANE_API void *ReadSock_thread(void *arg);

/* ------------------------------------------------------------------------
 * Connection, registration and life cycle
 * ---------------------------------------------------------------------- */

/* Error codes of an eIpcErr payload (byte 2, signed). */
#define eErrBadId (-5)
#define eErrGroupNotFound (-4)
#define eErrModuleNotFound (-3)
#define eErrModuleUnavailable (-2)
#define eErrProtocolData (-1)

/* Opens a socket and connects it to the stored socket path; returns the
 * descriptor (> 0) or -1. */
CORVANE_API int Initialize(void);
/* Sends one registration request per stored group on fd and judges each
 * reply; 0 when at least one group was joined, else -1. */
CORVANE_API int Register(int fd);
/* Traces the message of an eIpcErr payload (07 xx CODE ID). */
CORVANE_API void ViewError(const void *payload);
/* Connects (retrying every 5 s), registers, sets up the receive queue and
 * starts the reader thread, then sets the module-loop flag to 1. Ends the
 * process with status -1 when registration or the reader's start fails. */
CORVANE_API void ModulePeerStart(void);
/* Stops the reader, closes the link and releases queued messages. */
CORVANE_API void ModulePeerStop(void);

/* ------------------------------------------------------------------------
 * Message ring: a bounded queue of heap blocks. Any thread may put and take.
 * A put never waits: on a full ring it frees the oldest message. Takes
 * return blocks that the caller frees, or NULL.
 * ---------------------------------------------------------------------- */

typedef struct mqueue_t {
  void **elements;      /* slot storage: supplied, or owned by the ring */
  void **readPos;       /* slot of the next take */
  void **writePos;      /* slot of the next put */
  int32_t capacity;     /* number of slots, at least 1 */
  sem_t available;      /* puts less successful waits */
  pthread_mutex_t lock; /* guards the slots and both positions */
} mqueue_t;

/* Sets up the ring over elements (emptied, never freed by the ring), or over
 * capacity slots it allocates when elements is NULL. 0, or -1. */
CORVANE_API int mqueue_init(mqueue_t *queue, void **elements, int32_t capacity);
/* Puts msg; the ring owns it from now on. 0, or -1 (msg not kept). */
CORVANE_API int mqueue_put(mqueue_t *queue, void *msg);
/* Takes a message, waiting up to 3 seconds. */
CORVANE_API void *mqueue_get(mqueue_t *queue);
/* Takes a message, waiting up to seconds. */
CORVANE_API void *mqueue_timedget(mqueue_t *queue, int32_t seconds);
/* Takes a message without waiting. */
CORVANE_API void *mqueue_tryget(mqueue_t *queue);
/* Frees the messages that can be taken without waiting. */
CORVANE_API void mqueue_flush(mqueue_t *queue);
/* Flushes; frees the storage too when elements is NULL (it was allocated).
 * Returns 0. */
CORVANE_API int mqueue_close(mqueue_t *queue, void **elements);
/* 1 when the read and write positions differ, else 0. */
CORVANE_API int mqueue_check(mqueue_t *queue);

/* ------------------------------------------------------------------------
 * The receive queue: messages routed to this module
 * ---------------------------------------------------------------------- */

/* Slot storage of the receive queue; modules do not touch it. */
CORVANE_API extern void *rxQueueElements[256];

/* Takes the next message block (caller frees it), waiting up to 3 s. */
CORVANE_API void *GetMsgFromQueue(void);
/* Takes the next message block without waiting. */
CORVANE_API void *GetMsgFromQueueNoWait(void);
/* Takes the next message block, waiting up to seconds. */
CORVANE_API void *TimedGetMsgFromQueue(int32_t seconds);
/* Discards the pending messages. */
CORVANE_API void CloseQueue(void);
/* 1 when the queue's read and write positions differ, else 0. */
CORVANE_API int CheckMsgQueue(void);

/* ------------------------------------------------------------------------
 * Configuration object: a tree of named nodes holding name/value
 * parameters, sent as one payload. Operations are called through the
 * object's table with the object first: obj->addConfig(obj, "lan", "ip", v).
 * The object owns every name and value; lookups return references into the
 * tree, valid until it changes. One thread at a time.
 * ---------------------------------------------------------------------- */

typedef struct config_param_t {
  char *name;
  char *value; /* may be empty, never NULL */
  struct config_param_t *next;
} config_param_t;

typedef struct config_node_t {
  char *name;
  config_param_t *params;
  struct config_node_t *next;
} config_node_t;

typedef struct config_object_t config_object_t;

struct config_object_t {
  /* Clears the tree, then addresses the object: destination and command
   * (low 8 bits each). 0. */
  int (*initConfig)(config_object_t *obj, int destination, int command);
  /* Adds node (and param = value when param is given), or replaces the
   * value. 0, or -1. */
  int (*addConfig)(config_object_t *obj, const char *node, const char *param,
                   const char *value);
  /* Encodes the tree and sends it to the destination. 0, or -1. */
  int (*sendConfig)(config_object_t *obj);
  /* Releases the tree; command and destination become -1. 0. */
  int (*clearConfig)(config_object_t *obj);
  /* 1 when the object holds no nodes and is not addressed, else 0. */
  int (*emptyConfig)(config_object_t *obj);
  /* The value of node.param, or NULL. */
  const char *(*findConfig)(config_object_t *obj, const char *node,
                            const char *param);
  /* Prints the tree on standard output. */
  void (*dumpConfig)(config_object_t *obj);
  /* Rebuilds the tree from a received payload (starting at its command
   * byte). 0, or -1 with the object left empty. */
  int (*parseConfig)(config_object_t *obj, const void *payload, int len);
  /* First node whose name begins with prefix, or NULL. */
  config_node_t *(*findNodeByPrefix)(config_object_t *obj, const char *prefix);
  /* First node whose name begins neither with prefix nor "config."prefix. */
  config_node_t *(*findNodeExceptPrefix)(config_object_t *obj,
                                         const char *prefix);
  /* First node of exactly that name, or NULL. */
  config_node_t *(*findNode)(config_object_t *obj, const char *name);
  /* Empties the parameters of the first node of that name (any case):
   * 1, or 0 when none matched. */
  int (*clearNodeParams)(config_object_t *obj, const char *name);
  config_node_t *nodes; /* first node, or NULL */
  int32_t command;      /* command code of the payload; -1 while unset */
  int32_t destination;  /* module or group id; -1 while unset */
};

/* Fills in obj (allocating a zero-filled record with malloc when obj is
 * NULL) and empties it. Returns the object, or NULL when allocation failed.
 * Release with obj->clearConfig(obj) and, if allocated here, free(obj). */
CORVANE_API config_object_t *create_config_object(config_object_t *obj);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
