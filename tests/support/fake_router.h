// Test fixtures for the link: a scriptable stand-in for rareroz, a capture
// of trace lines, and a runner for cases that need a fresh process.
//
// FakeRouter listens on "bus.sock" in a fresh temporary folder and serves
// every connection from one thread of the test process. It records every
// byte a module writes, per connection, and answers each registration
// request (a frame to id 0 with the 2-byte payload 00 GROUP) with the next
// scripted reply, or with a success (6F DE from src 0) once the script is
// used up. The test sends frames of its own with Send (whole, or cut into
// pieces with pauses between them) and ends the stream with CloseClient.
//
//   FakeRouter router;
//   router.ScriptReplies({FakeRouter::EmptyReply(), FakeRouter::Success()});
//   InitLibParams(1, groups, 2, router.path());
//   ModulePeerStart();
//   router.Send(FakeRouter::Frame(0, 1, {eGet}), {5, 4}, 20);
//   router.CloseClient();
//
// Connections are numbered from 0 in the order they were accepted; the
// functions without a connection argument use the latest one.
#ifndef CORVANE_TESTS_FAKE_ROUTER_H
#define CORVANE_TESTS_FAKE_ROUTER_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane_test {

using Bytes = std::vector<uint8_t>;

class FakeRouter {
 public:
  // A scripted answer to one registration request: bytes to send back
  // (possibly none), then optionally the end of the stream.
  struct Reply {
    Bytes bytes;
    bool closeAfter = false;
  };

  // listen false: the folder exists but nothing listens until Listen().
  explicit FakeRouter(bool listen = true);
  ~FakeRouter();
  FakeRouter(const FakeRouter &) = delete;
  FakeRouter &operator=(const FakeRouter &) = delete;

  const char *path() const { return path_.c_str(); }
  const std::string &dir() const { return dir_; }
  // Removes the socket and the folder when the process exits, for a child
  // that ends with exit() and so never runs the destructor.
  void RemoveAtExit();
  void Listen();

  // Replaces the script of registration replies.
  void ScriptReplies(std::vector<Reply> replies);

  // A frame: header with the given magic, src, dst, msg_len = payload size
  // and seq, then the payload.
  static Bytes Frame(uint8_t src, uint8_t dst, const Bytes &payload,
                     uint32_t seq = 0, uint8_t magic0 = 0xDE,
                     uint8_t magic1 = 0x6F);
  static Reply Success() { return {Frame(0, 0, {0x6F, 0xDE}), false}; }
  static Reply EmptyReply() { return {Frame(0, 0, {}), false}; }
  static Reply IpcErrReply(uint8_t code, uint8_t id) {
    return {Frame(0, 0, {7, 0, code, id}), false};
  }
  static Reply BadMagicReply() {
    return {Frame(0, 0, {0x6F, 0xDE}, 0, 0xDE, 0x00), false};
  }
  static Reply Raw(Bytes bytes, bool closeAfter = false) {
    return {std::move(bytes), closeAfter};
  }

  // Writes bytes to the latest connection: in pieces of the given sizes
  // (the rest as a last piece), pausing pauseMs between pieces. False when
  // the write failed.
  bool Send(const Bytes &bytes, const std::vector<size_t> &pieces = {},
            int pauseMs = 0);
  // Shuts the latest connection down: the module reads end of stream, and
  // its writes fail.
  void CloseClient();

  // Waits (up to timeoutMs) until count connections were accepted.
  bool WaitForConnections(size_t count, int timeoutMs = 5000);
  // Waits until the connection has delivered at least count bytes.
  bool WaitForBytes(size_t count, int timeoutMs = 5000);
  bool WaitForBytes(size_t conn, size_t count, int timeoutMs);
  // Waits until the module has closed the connection.
  bool WaitForPeerClose(size_t conn, int timeoutMs = 5000);

  size_t Connections();
  Bytes Received();
  Bytes Received(size_t conn);
  // The complete frames the connection has delivered, in order.
  std::vector<Bytes> ReceivedFrames(size_t conn);
  // Registration requests seen so far, over all connections.
  size_t RegistrationRequests();

 private:
  struct Conn {
    int fd = -1;
    Bytes in;
    size_t parsed = 0;
    bool peerClosed = false;
  };

  void Serve();
  void HandleInput(Conn &conn);
  bool WaitFor(int timeoutMs, const std::function<bool()> &done);
  static bool WriteAll(int fd, const uint8_t *data, size_t size);

  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;  // guards everything below and the writes to connections
  std::condition_variable cv_;
  std::vector<Conn> conns_;
  std::vector<Reply> script_;
  size_t scriptPos_ = 0;
  size_t requests_ = 0;
  bool stop_ = false;
};

// Sends the library's trace lines of the given mask to a temporary file for
// the life of the object. Set it up before the link starts its reader.
class TraceCapture {
 public:
  explicit TraceCapture(uint32_t mask);
  ~TraceCapture();
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;
  // Everything traced so far (the streams are flushed first).
  std::string Text();
  // How many lines end with the given message.
  int Count(const std::string &message);

 private:
  std::string path_;
};

// Runs body in a forked child and returns its exit status (0 when no
// assertion failed in it), or 128 + the signal that ended it. Fork only
// while the test process has no other thread.
int RunInChild(const std::function<void()> &body);

// Milliseconds on the monotonic clock.
double NowMs();

// Polls done every 2 ms until it holds (true) or timeoutMs have passed
// (false): a wait for an event the test cannot be told of.
bool WaitUntil(int timeoutMs, const std::function<bool()> &done);

// Messages in the link's receive ring that no take has counted yet.
int QueuedMessages();

// Adds a failure for each of lines that text does not hold after the end of
// the line before it: the lines stand in text in this order.
void ExpectLinesInOrder(const std::string &text,
                        const std::vector<std::string> &lines);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_FAKE_ROUTER_H
