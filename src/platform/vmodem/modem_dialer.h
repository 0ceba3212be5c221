#pragma once
// Dialling: the modem's number is a network address, "HOST[:PORT]" (port
// 23 unless given). "telnet:" in front asks for the telnet protocol, "raw:"
// for plain TCP; without either the far end's first bytes decide. A
// numeric address is connected at once; a name is looked up on a helper
// thread, so the modem still hears DTR and the key that abandons the call.
// Each address the name gives is tried in turn, without blocking.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct addrinfo;

namespace talvern::platform {

enum class DialProtocol : uint8_t {
  kDetect,  // telnet when the far end opens with negotiation, else raw
  kTelnet,
  kRaw,
};

struct DialTarget {
  std::string host;
  uint16_t port = 23;
  DialProtocol protocol = DialProtocol::kDetect;
};

// False for a number that is no address (the modem answers ERROR).
bool ParseDialString(std::string_view number, DialTarget& target);

class ModemDialer {
 public:
  enum class Outcome : uint8_t {
    kWaiting,    // for the lookup (a wake follows) or the socket (writable)
    kConnected,  // TakeSocket has the connection
    kRefused,    // every address refused: BUSY
    kFailed,     // no such name, or nothing answered: NO CARRIER
  };

  // `wake` is called on the helper thread when a lookup ends.
  explicit ModemDialer(std::function<void()> wake) : wake_(std::move(wake)) {}
  ~ModemDialer();
  ModemDialer(const ModemDialer&) = delete;
  ModemDialer& operator=(const ModemDialer&) = delete;

  Outcome Start(const DialTarget& target);
  // After a wake, or when socket() became writable.
  Outcome Continue();
  // A name is being looked up (Continue after the wake).
  bool looking_up() const { return lookup_ != nullptr; }
  // The socket being connected, -1 while none.
  int socket() const { return sock_; }
  int TakeSocket();
  // Gives up the call; a lookup still running is left to finish alone.
  void Cancel();

 private:
  struct Lookup;
  Outcome TryNextAddress();
  void FreeAddresses();

  std::function<void()> wake_;
  std::shared_ptr<Lookup> lookup_;
  addrinfo* addrs_ = nullptr;
  addrinfo* next_addr_ = nullptr;
  int sock_ = -1;
  bool refused_ = false;
};

}  // namespace talvern::platform
