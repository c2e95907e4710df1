// Internals of the configuration object, shared by the tree operations
// (config_object.cpp) and the payload codec (config_codec.cpp).
//
// The object has no lock: one thread at a time uses one object, and distinct
// objects share nothing.
#ifndef CORVANE_CONFIG_INTERNAL_H
#define CORVANE_CONFIG_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "corvane.h"

// Largest name, value or parameter count that the payload's 16-bit fields
// can carry.
constexpr size_t kConfigFieldMax = 0xFFFF;

// Traces "<op>(): thread: <pid>" at TRACE_INFO, the first line of the
// operations that announce themselves.
void TraceConfigThread(const char *op);

// Copies len bytes of text into a fresh NUL-terminated block from malloc;
// the copy ends at the first 0 byte among them. nullptr when out of memory.
char *CopyConfigText(const void *text, size_t len);

// Releases the parameters of a list, their names and values included.
void ReleaseConfigParams(config_param_t *param);

// Releases every node of a list with its parameters.
void ReleaseConfigNodes(config_node_t *node);

// Encodes the tree of obj into a configuration payload: the command byte,
// the nodes with their parameters, the closing 0 byte. On success *payload
// is a block from malloc that the caller frees and *length its size in
// bytes. The tree is only read. -1 without a block when the working buffer
// cannot be had or grown, or when a name, a value or a node's parameter
// count does not fit its 16-bit field (traced).
int EncodeConfig(const config_object_t *obj, uint8_t **payload, size_t *length);

// Operations that call one another; create_config_object installs them.
int clearConfig(config_object_t *obj);
int emptyConfig(config_object_t *obj);
int sendConfig(config_object_t *obj);
int parseConfig(config_object_t *obj, const void *payload, int len);

#endif  // CORVANE_CONFIG_INTERNAL_H
