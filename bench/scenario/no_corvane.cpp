// Built before the library's link exists: no libcorvane scenarios.
#include "transport.h"

Transport *NewCorvaneTransport() {
  return nullptr;
}
