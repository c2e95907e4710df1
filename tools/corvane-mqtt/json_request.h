// A call's or a send's request as JSON, turned into a bus payload:
//
//   {"cmd":"eGet"}                              a command message, no data
//   {"cmd":"eSet","data":"text"}                data as a string
//   {"cmd":3,"hex":"0102ff"}                    data as hex digits
//   {"cmd":"eSet","config":{"lan":{"ip":"10.0.0.1"},"wan":{}}}
//                                               a configuration payload
//
// "cmd" is a command code or name, as the tool takes it. String escapes
// \u0000 to \u00ff give those bytes; higher code points are refused, so that
// a payload is byte for byte what the JSON of a frame shows.
#ifndef CORVANE_MQTT_JSON_REQUEST_H
#define CORVANE_MQTT_JSON_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "text.h"

// Appends the payload to *payload; false with *error saying what is wrong.
bool JsonRequestToPayload(const uint8_t *text, size_t length,
                          TextBuffer *payload, TextBuffer *error);

#endif  // CORVANE_MQTT_JSON_REQUEST_H
