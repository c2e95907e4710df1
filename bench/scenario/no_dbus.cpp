// Built without sd-bus: the D-Bus peer is not available.
#include "transport.h"

Transport *NewDbusTransport() {
  return nullptr;
}
