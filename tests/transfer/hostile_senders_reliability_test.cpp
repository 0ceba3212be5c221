// Senders that never play by the rules: noise without end, noise for ten
// minutes, the same header or block over and over, a line that echoes.
// Every receiver gives up by itself with a failure within the (virtual)
// time its start waits and retries allow, and nothing lands outside its
// receive directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include "testing/memory_port.h"
#include "testing/virtual_tick_source.h"
#include "testing/xmodem_frames.h"
#include "transfer/kermit/kermit_engine.h"
#include "transfer/xmodem_engine.h"
#include "transfer/ymodem_engine.h"
#include "transfer/zmodem/zmodem_engine.h"
#include "transfer_test_support.h"

namespace talvern {
namespace {

using testing::TempDir;

constexpr int32_t kTicksPerSecond = 18;
// What a receiver may take beyond its configured waits: cancels, purges,
// the short waits after noise.
constexpr int32_t kMarginTicks = 20 * kTicksPerSecond;

struct Receiver {
  const char* name;
  std::function<std::unique_ptr<TransferProtocol>(CommPort&)> make;
  bool batch;
  // Start waits before its own retries begin: a receiver that asks with
  // "C" tries three times before it falls back to checksums.
  int fallback_waits;
};

const Receiver kReceivers[] = {
    {"xmodem", [](CommPort& p) { return std::make_unique<XmodemEngine>(p, false, false); }, false, 3},
    {"xmodem_1k", [](CommPort& p) { return std::make_unique<XmodemEngine>(p, true, false); }, false, 3},
    {"xmodem_1k_g", [](CommPort& p) { return std::make_unique<XmodemEngine>(p, true, true); }, false, 0},
    {"ymodem", [](CommPort& p) { return std::make_unique<YmodemEngine>(p, true, false); }, true, 3},
    {"ymodem_g", [](CommPort& p) { return std::make_unique<YmodemEngine>(p, true, true); }, true, 0},
    {"zmodem", [](CommPort& p) { return std::make_unique<ZmodemEngine>(p); }, true, 0},
    {"kermit", [](CommPort& p) { return std::make_unique<KermitEngine>(p); }, true, 0},
};

// What the hostile sender does: on each idle tick, and on each reply of
// the receiver, it may feed bytes. `now` counts ticks from the start.
struct Hostility {
  const char* name;
  std::function<std::string(int32_t now, std::mt19937& rng)> on_tick;
  std::function<std::string(uint8_t reply, bool batch)> on_reply;
};

std::string Noise(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Header(const std::string& name, const std::string& fields) {
  std::string data = name + std::string(1, '\0') + fields;
  data.resize(128, '\0');
  return testing::XmodemBlock(0, data, true);
}

// A Kermit packet of `type`, SEQ `seq`, type 1 check.
std::string KermitPacket(char type, int seq, const std::string& data) {
  std::string body = {static_cast<char>(kermit::ToChar(static_cast<uint8_t>(data.size() + 3))),
                      static_cast<char>(kermit::ToChar(static_cast<uint8_t>(seq))), type};
  body += data;
  uint8_t check;
  kermit::MakeCheck('1', reinterpret_cast<const uint8_t*>(body.data()), body.size(), &check);
  return "\x01" + body + static_cast<char>(check) + "\r";
}

const Hostility kHostilities[] = {
    {"noise without end", [](int32_t, std::mt19937& rng) { return Noise(rng, 64); }, nullptr},
    {"ten minutes of noise",
     [](int32_t now, std::mt19937& rng) { return now < 600 * kTicksPerSecond ? Noise(rng, 64) : std::string(); },
     nullptr},
    {"the same block without end", nullptr,
     [](uint8_t, bool batch) {
       return batch ? Header("again", "1024") + testing::XmodemBlock(1, std::string(1024, 'x'), true)
                    : testing::XmodemBlock(1, std::string(1024, 'x'), true);
     }},
    {"headers without end", nullptr,
     [](uint8_t, bool) { return Header("../../escape", "99999999999999999999999999 -1 777"); }},
    {"a block that never completes", nullptr,
     [](uint8_t, bool) { return std::string("\x02\x01\xFE") + std::string(500, 'y'); }},
    // A line in its normal modes with no sender started yet: every request
    // comes back as it went.
    {"an echoing line", nullptr, [](uint8_t c, bool) { return std::string(1, static_cast<char>(c)); }},
    // A Kermit sender that repeats its Send-Init after every answer.
    {"kermit send-inits without end", nullptr,
     [](uint8_t c, bool) { return c == '\r' ? KermitPacket('S', 0, "~* @-#Y1~  ") : std::string(); }},
};

// Data that is always there never lets the clock move: the replies count
// as well. A real line would take at least a second for these.
constexpr int kHardLimitReplies = 50000;

// The port's abort function is a plain function: it reads these. Past the
// limit the test stops the engine itself and reports it unbounded.
int32_t elapsed = 0;
int32_t limit_ticks = 0;
int replies = 0;
bool overran = false;
bool StopWhenOverrun() {
  overran = overran || elapsed > limit_ticks || replies > kHardLimitReplies;
  return overran;
}

class HostileSender : public ::testing::TestWithParam<std::tuple<Receiver, Hostility>> {};

TEST_P(HostileSender, ReceiverGivesUpInBoundedTime) {
  // Not structured bindings: the lambdas below capture them, which clang 14
  // refuses.
  const Receiver& receiver = std::get<0>(GetParam());
  const Hostility& hostility = std::get<1>(GetParam());
  TempDir parent;
  const std::string dir = parent / "in";
  std::filesystem::create_directory(dir);
  platform::VirtualTickSource clock;
  platform::ScopedTickSource scoped(clock);
  testing::MemoryPort port;
  std::mt19937 rng(7);
  elapsed = 0;
  replies = 0;
  overran = false;
  port.InstallAbortFunction(&StopWhenOverrun);
  clock.SetIdleStep([&](platform::VirtualTickSource& c) {
    c.Advance(1);
    ++elapsed;
    if (hostility.on_tick) {
      const std::string bytes = hostility.on_tick(elapsed, rng);
      if (!bytes.empty() && port.InputCount() < 2048) port.Feed(bytes);
    }
  });
  if (hostility.on_reply) {
    port.OnWrite([&](uint8_t c) {
      ++replies;
      if (port.InputCount() < 2048) port.Feed(hostility.on_reply(c, receiver.batch));
    });
  }
  std::unique_ptr<TransferProtocol> engine = receiver.make(port);
  // The budget the engine is configured with, and a margin.
  limit_ticks = (engine->StartRetries + receiver.fallback_waits) * engine->StartWait + kMarginTicks;
  engine->SetReceiveDir(dir);
  if (!receiver.batch) engine->SetReceiveName("f");
  engine->ReceiveFiles();

  EXPECT_FALSE(overran) << "still receiving after " << elapsed / kTicksPerSecond << " s and " << replies
                        << " replies (budget " << limit_ticks / kTicksPerSecond << " s)";
  EXPECT_NE(LastStatus, 0);
  for (const auto& entry : std::filesystem::directory_iterator(parent.path())) {
    EXPECT_EQ(entry.path().string(), dir);
  }
  RecordProperty("seconds", elapsed / kTicksPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Receivers, HostileSender,
                         ::testing::Combine(::testing::ValuesIn(kReceivers), ::testing::ValuesIn(kHostilities)),
                         [](const auto& info) {
                           std::string name = std::string(std::get<0>(info.param).name) + "_" +
                                              std::get<1>(info.param).name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace talvern
