// corvane-mqtt: one event loop over the bus's event descriptor, the broker's
// socket, a timer and the signals.
#ifndef CORVANE_MQTT_BRIDGE_H
#define CORVANE_MQTT_BRIDGE_H

// The whole program: parses the arguments and runs until SIGTERM or SIGINT.
// Returns the exit status: 0 after a clean end, 1 on a failure to start, 2
// for wrong usage.
int RunBridge(int argc, char **argv);

#endif  // CORVANE_MQTT_BRIDGE_H
