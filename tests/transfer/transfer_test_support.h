#pragma once
// Small helpers for the engine tests: a temporary directory, test data with
// every byte value, XMODEM blocks built by hand.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <thread>

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "platform/support/bios_ticks.h"
#include "testing/virtual_tick_source.h"
#include "testing/memory_port.h"
#include "testing/xmodem_frames.h"
#include "transfer/block_check.h"

namespace talvern::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/talvern-xfer-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every byte value, runs of the characters that matter to the protocols, then
// seeded random bytes, cut to `size`.
inline std::string TestData(std::size_t size, uint32_t seed = 1) {
  std::string data;
  data.reserve(size + 2048);
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  for (uint8_t c : {0x11, 0x13, 0x18, 0x1A, 0x0D, 0xFF, 0x01, 0x02, 0x04, 0x06, 0x15}) data.append(40, static_cast<char>(c));
  std::mt19937 rng(seed);
  while (data.size() < size) data.push_back(static_cast<char>(rng() & 0xFF));
  data.resize(size);
  return data;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

// Files and directories anywhere under `dir`.
inline std::size_t EntriesUnder(const std::string& dir) {
  std::size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// What an XMODEM receiver keeps: whole blocks, the last padded with 0x1A.
inline std::string Padded(const std::string& data, std::size_t block) {
  std::string out = data;
  if (out.size() % block) out.append(block - out.size() % block, '\x1A');
  return out;
}

// The host clock, but idling polls every 100 us: with two engines in one
// process both threads idle at once and one wake-up would serve only one.
class PollingClock final : public platform::TickSource {
 public:
  PollingClock() { platform::SetTickSource(this); }
  ~PollingClock() override { platform::SetTickSource(nullptr); }
  int32_t Ticks() override { return platform::HostTickSource().Ticks(); }
  void IdleUntilWakeOrTick() override { std::this_thread::sleep_for(std::chrono::microseconds(100)); }
  void SleepMilliseconds(uint32_t ms) override { platform::HostTickSource().SleepMilliseconds(ms); }
  void SignalWake() override {}
};

// A peer that answers what the engine writes: when the engine writes the
// step's trigger character, the step's bytes are fed back.
struct ScriptStep {
  char trigger;
  std::string answer;
};

// An engine's port on a virtual clock with a scripted peer behind it.
class ScriptedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_.OnWrite([this](uint8_t c) {
      written_.push_back(static_cast<char>(c));
      if (!steps_.empty() && static_cast<char>(c) == steps_.front().trigger) {
        const std::string answer = steps_.front().answer;
        steps_.pop_front();
        if (!answer.empty()) port_.Feed(answer);
      }
    });
  }
  void Script(std::vector<ScriptStep> steps) { steps_.assign(steps.begin(), steps.end()); }

  platform::VirtualTickSource clock_;
  platform::ScopedTickSource scoped_{clock_};
  MemoryPort port_;
  std::deque<ScriptStep> steps_;
  std::string written_;
  TempDir dir_;
};

}  // namespace talvern::testing
