// The shipped example modules against bad input: a raw client sends each
// example, through a real rareroz, every kind of payload a broken or hostile
// peer may send (an empty payload, a command without data, a length field
// that lies, random bytes, a 16 MiB frame), each followed by a good request.
// The example must keep running and answer the good request; a command
// without data is itself a good request and is answered.
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "corvane.h"
#include "router_harness.h"

using namespace rztest;

namespace {

int Slow() {
  return getenv("CORVANE_TEST_SLOW") != nullptr ? 5 : 1;
}

constexpr uint8_t kAsker = eModCli;
constexpr size_t kLargest = 16u * 1024u * 1024u;  // rareroz's default bound

Bytes Random(std::mt19937 *rng, uint8_t first, size_t size) {
  Bytes b(size);
  for (uint8_t &x : b) x = static_cast<uint8_t>((*rng)());
  if (size > 0) b[0] = first;
  return b;
}

Bytes Command(uint8_t code, const std::string &data) {
  Bytes p = {code, static_cast<uint8_t>(data.size() >> 8),
             static_cast<uint8_t>(data.size())};
  for (char c : data) p.push_back(static_cast<uint8_t>(c));
  p.push_back(0);
  return p;
}

bool Holds(const Bytes &frame, const std::string &text) {
  return std::string(frame.begin(), frame.end()).find(text) !=
         std::string::npos;
}

struct BadInput {
  std::string name;
  Bytes payload;
};

// Every kind of bad input, for a module that acts on the command `code`.
std::vector<BadInput> BadInputs(uint8_t code) {
  std::mt19937 rng(23);
  return {
      {"empty payload", {}},
      {"command without data", Command(code, "")},
      {"length field longer than the data", {code, 0xFF, 0xFF, 'x', 0}},
      {"length field shorter than the data", {code, 0, 1, 'a', 'b', 'c', 0}},
      {"length field past a one-byte payload", {code, 0x40}},
      {"tree whose name length lies", {eSet, 0, 200, 'l', 'a', 'n', 0, 0}},
      {"tree cut inside a parameter", {code, 0, 1, 'n', 0, 5, 0, 9, 'p'}},
      {"error answer cut short", {eIpcErr, 0}},
      {"random bytes after the command", Random(&rng, code, 1024)},
      {"random bytes after eSet", Random(&rng, eSet, 1024)},
      // Led by a code no example acts on (a random one might ask a module
      // to stop, which is no bad input).
      {"random bytes", Random(&rng, 0xA5, 4096)},
      {"16 MiB frame", Random(&rng, code, kLargest)},
  };
}

// An example module that answers requests, as a child process.
struct Answerer {
  const char *name;
  std::vector<std::string> argv;  // the socket path goes last
  const char *readyLine;
  uint8_t id;
  // The good request and how its answer is told from any other.
  Bytes (*request)(int n);
  bool (*isAnswer)(const Bytes &frame, int n);
  // The answer a command without data gets (empty: any eResponse).
  Bytes emptyAnswer;
};

std::string Ping(int n) {
  return "ping-" + std::to_string(n);
}
Bytes EchoRequest(int n) {
  return Command(eGet, Ping(n));
}
bool IsEcho(const Bytes &f, int n) {
  return f.size() > 12 && f[12] == eResponse &&
         Bytes(f.begin() + 12, f.end()) == Command(eResponse, Ping(n));
}
// configd answers an eGet naming nodes with those nodes; the request names
// "voip" alone, so the answer holds its registrar and no lan address (an
// eGet that names nothing, or does not parse, gets the whole tree).
Bytes VoipRequest(int) {
  return {eGet, 0, 4, 'v', 'o', 'i', 'p', 0, 0, 0};
}
bool IsVoipTree(const Bytes &f, int) {
  return f.size() > 12 && f[12] == eResponse && Holds(f, "sip.example.net") &&
         !Holds(f, "192.168.1.1");
}

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string> &argv, const std::string &out)
      : out_(out) {
    pid_ = RouterProcess::Spawn(argv, out_);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Output() const { return ReadFile(out_); }
  bool WaitFor(const std::string &line, int timeoutMs) {
    for (int64_t end = NowMs() + timeoutMs; NowMs() < end; usleep(2000)) {
      if (Output().find(line + "\n") != std::string::npos) return true;
      if (!Running()) return false;
    }
    return false;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = status;
    return false;
  }
  // The exit status within timeoutMs, or -1.
  int Wait(int timeoutMs) {
    for (int64_t end = NowMs() + timeoutMs; NowMs() < end; usleep(2000)) {
      if (!Running())
        return WIFEXITED(status_) ? WEXITSTATUS(status_)
                                  : 128 + WTERMSIG(status_);
    }
    return -1;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int status_ = 0;
};

std::vector<Answerer> Answerers() {
  std::vector<Answerer> all = {
      {"examples/loop.c",
       {LOOP_BIN},
       "loop: ready",
       eModNetworkd,
       EchoRequest,
       IsEcho,
       Command(eResponse, "")},
      {"examples/configd.c",
       {CONFIGD_BIN},
       "configd: ready",
       eModConfigd,
       VoipRequest,
       IsVoipTree,
       {}},
  };
#ifdef LUA_BIN
  all.push_back({"lua/example.lua",
                 {LUA_BIN, LUA_EXAMPLE},
                 "example: ready",
                 eModLua,
                 EchoRequest,
                 IsEcho,
                 Command(eResponse, "")});
#endif
  return all;
}

class ExamplesBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef LUA_BIN
    setenv("LUA_CPATH", LUA_CPATH_DIR "/?.so", 1);
#endif
    // Room for the 16 MiB frame and what follows it in one output queue.
    ASSERT_TRUE(
        router_.Start({"--log-mask", "err", "--queue-limit", "67108864"}));
  }

  TempDir dir_;
  RouterProcess router_{dir_};
};

TEST_F(ExamplesBadInput, AnswerersKeepAnswering) {
  RawClient asker(router_.socket());
  ASSERT_FALSE(asker.Register(kAsker, eGrpAllModules).empty());
  uint32_t seq = 1;
  int n = 0;
  const std::vector<BadInput> badInputs = BadInputs(eGet);
  for (const Answerer &example : Answerers()) {
    SCOPED_TRACE(example.name);
    std::vector<std::string> argv = example.argv;
    argv.push_back(router_.socket());
    ChildProcess child(
        argv, dir_.File(std::string("out-") + std::to_string(example.id)));
    ASSERT_TRUE(child.WaitFor(example.readyLine, 10000 * Slow()))
        << child.Output();
    for (const BadInput &bad : badInputs) {
      SCOPED_TRACE(bad.name);
      ++n;
      ASSERT_TRUE(asker.Send(Frame(kAsker, example.id, bad.payload, seq++)));
      ASSERT_TRUE(
          asker.Send(Frame(kAsker, example.id, example.request(n), seq++)));
      bool emptyAnswered = false;
      bool answered = false;
      for (int64_t end = NowMs() + 10000 * Slow();
           !answered && NowMs() < end;) {
        Bytes f = asker.Read(static_cast<int>(end - NowMs()));
        if (f.empty()) break;
        if (f[2] != example.id) continue;
        if (example.isAnswer(f, n)) {
          answered = true;
        } else if (f.size() > 12 && f[12] == eResponse &&
                   (example.emptyAnswer.empty() ||
                    Bytes(f.begin() + 12, f.end()) == example.emptyAnswer)) {
          emptyAnswered = true;
        }
      }
      EXPECT_TRUE(answered) << "no answer to the good request\n"
                            << child.Output();
      if (bad.name == "command without data") {
        EXPECT_TRUE(emptyAnswered) << "the command without data is unanswered";
      }
      ASSERT_TRUE(child.Running()) << child.Output();
    }
  }
}

// web asks configd and ends once it has printed the answer: an answer it
// cannot use is left alone, and the good one that follows is printed.
TEST_F(ExamplesBadInput, WebWaitsForAGoodAnswer) {
  RawClient configd(router_.socket());
  ASSERT_FALSE(configd.Register(eModConfigd, eGrpConfig).empty());
  uint32_t seq = 1;
  // Ends the router's hold on frames for this client (a frame to itself).
  ASSERT_TRUE(configd.Send(Frame(eModConfigd, eModConfigd, {eNotify}, seq++)));
  const Bytes good = {eResponse, 0,   3,   'l', 'a', 'n', 0,   1,
                      0,         2,   'i', 'p', 0,   8,   '1', '0',
                      '.',       '0', '.', '0', '.', '9', 0};
  for (const BadInput &bad : BadInputs(eResponse)) {
    SCOPED_TRACE(bad.name);
    ChildProcess web({WEB_BIN, router_.socket()}, dir_.File("web.out"));
    // The first request of this web process: seq 1, after its registration.
    // A previous one may have asked again before it ended.
    Bytes request;
    do {
      request = configd.Read(10000 * Slow());
    } while (!request.empty() &&
             (request[2] != eModWeb || Be32(request.data() + 8) != 1));
    ASSERT_FALSE(request.empty()) << web.Output();
    ASSERT_TRUE(configd.Send(Frame(eModConfigd, eModWeb, bad.payload, seq++)));
    ASSERT_TRUE(configd.Send(Frame(eModConfigd, eModWeb, good, seq++)));
    EXPECT_EQ(0, web.Wait(10000 * Slow())) << web.Output();
    EXPECT_NE(std::string::npos, web.Output().find("web: lan.ip is 10.0.0.9"))
        << web.Output();
    unlink(dir_.File("web.out").c_str());
  }
}

}  // namespace
