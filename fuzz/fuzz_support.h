#pragma once
// What the receiver fuzz targets share: a port on a virtual clock whose far
// side answers each reply of the engine with the next scripted chunk, and a
// receive directory inside a fresh parent that must stay the only thing
// there.
#include <stdlib.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/memory_port.h"
#include "testing/virtual_tick_source.h"
#include "transfer/transfer_protocol.h"

namespace talvern::fuzz {

class ReceiverHarness {
 public:
  ReceiverHarness() {
    char tmpl[] = "/tmp/talvern-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    parent_ = tmpl;
    dir_ = parent_ / "in";
    std::filesystem::create_directory(dir_);
    port_.OnWrite([this](uint8_t) {
      // One chunk per reply burst: fed when the engine first writes after
      // having read everything it was given.
      if (!port_.HasInput() && !chunks_.empty()) {
        const std::string next = chunks_.front();
        chunks_.pop_front();
        port_.Feed(next);
      }
    });
  }
  ~ReceiverHarness() {
    std::error_code ec;
    std::filesystem::remove_all(parent_, ec);
  }
  ReceiverHarness(const ReceiverHarness&) = delete;
  ReceiverHarness& operator=(const ReceiverHarness&) = delete;

  testing::MemoryPort& port() { return port_; }
  void Script(std::vector<std::string> chunks) { chunks_.assign(chunks.begin(), chunks.end()); }

  // Runs the receive and checks that the parent holds the receive directory
  // alone: no received name got out of it.
  void Receive(TransferProtocol& engine) {
    engine.SetReceiveDir(dir_.string());
    engine.ReceiveFiles();
    for (const auto& entry : std::filesystem::directory_iterator(parent_)) {
      if (entry.path() != dir_) std::abort();
    }
  }

 private:
  platform::VirtualTickSource clock_;
  platform::ScopedTickSource scoped_{clock_};
  testing::MemoryPort port_;
  std::deque<std::string> chunks_;
  std::filesystem::path parent_;
  std::filesystem::path dir_;
};

}  // namespace talvern::fuzz
