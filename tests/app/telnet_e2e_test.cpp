// Dialling telnet and raw TCP hosts through the virtual modem as a user of a
// BBS does: F3 and a host, a ZMODEM download through the call, bytes 0xFF.
#include "app/talvern_e2e_fixture.h"
#include "app/telnet_server.h"

namespace talvern::e2e {
namespace {

std::string EveryByteValue(std::size_t size) {
  std::string bytes(size, '\0');
  uint32_t seed = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    // Every value, 0xFF and telnet's commands among them, many times over.
    bytes[i] = static_cast<char>(i % 512 < 256 ? i % 256 : seed >> 16);
  }
  return bytes;
}

class TelnetE2eTest : public TalvernE2eTest {
 protected:
  void Dial(const std::string& number) {
    tmux_.Keys("F3");
    ASSERT_TRUE(tmux_.WaitFor("Enter number to dial:")) << tmux_.Capture();
    tmux_.Type(number + "\r");
  }
};

TEST_F(TelnetE2eTest, A40CharacterTelnetDialConnectsAndNegotiates) {
  std::ofstream(InDir("far.sh")) << "echo greeting-over-telnet; cat > got\n";
  TelnetServer server(Dir(), {.telnet = true, .session = "sh far.sh", .payload = ""});
  StartTalvern("");
  ExpectStartupScreen();
  // 127.0.0.1 with zeros before its last part: a long name that needs no
  // name service.
  const std::string port = std::to_string(server.port());
  const std::string number = "telnet:127.0.0." + std::string(40 - 17 - port.size(), '0') + "1:" + port;
  ASSERT_EQ(number.size(), 40u) << number;
  Dial(number);
  ASSERT_TRUE(tmux_.WaitFor("greeting-over-telnet")) << number << "\n" << tmux_.Capture();
  tmux_.Type("typed");
  ASSERT_TRUE(WaitForContent(InDir("got"), "typed", 30)) << ReadFile(InDir("got"));
  const std::string negotiated = ReadFile(InDir("negotiation"));
  for (const char* answer : {"DO 1\n", "DO 3\n", "WILL 24\n", "WILL 0\n", "DO 0\n"}) {
    EXPECT_NE(negotiated.find(answer), std::string::npos) << answer << " in:\n" << negotiated;
  }
  EXPECT_EQ(ReadFile(InDir("ttype")), "ansi\n") << "the emulation a modem line uses";
  Quit();
}

TEST_F(TelnetE2eTest, AnUnschemedDialNegotiatesTelnetAndAZmodemDownloadArrivesIdentical) {
  const std::string down = EveryByteValue(1 << 20);
  fs::create_directory(InDir("far"));
  std::ofstream(InDir("far/down.bin"), std::ios::binary) << down;
  TelnetServer server(Dir() + "/far", {.telnet = true, .session = "sz -q down.bin", .payload = ""});
  StartTalvern("");
  ExpectStartupScreen();
  Dial("127.0.0.1:" + std::to_string(server.port()));
  // sz on the far side starts the download by itself.
  EXPECT_TRUE(WaitForContent(InDir("down.bin"), down, 120)) << tmux_.Capture();
  EXPECT_NE(ReadFile(InDir("far/negotiation")).find("WILL 0\n"), std::string::npos);
}

TEST_F(TelnetE2eTest, ARawServerThroughAnUnschemedDialGetsItsBytesThroughUnchanged) {
  std::string payload = "raw-start";
  for (int c = 0; c < 256; ++c) payload.push_back(static_cast<char>(c));
  payload += std::string("\xff\xfb\x01\xff\xfd\x18\xff\xff", 8) + "raw-end";
  TelnetServer server(Dir(), {.telnet = false, .session = "", .payload = payload});
  StartTalvern("");
  ExpectStartupScreen();
  Dial("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(tmux_.WaitFor("hello-raw")) << tmux_.Capture();
  ASSERT_TRUE(StartCapture("cap.bin")) << tmux_.Capture();
  // The server speaks once it hears from us.
  tmux_.Type("g");
  ASSERT_TRUE(tmux_.WaitFor("raw-end")) << tmux_.Capture();

  tmux_.Keys("F4");
  ASSERT_TRUE(tmux_.WaitFor("Close the capture file?")) << tmux_.Capture();
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("CAPTURE is ON") == std::string::npos; }))
      << tmux_.Capture();
  EXPECT_EQ(ReadFile(InDir("cap.bin")), payload);
  EXPECT_EQ(ReadFile(InDir("received")), "g");
  EXPECT_EQ(ReadFile(InDir("negotiation")), "") << "nothing was negotiated";
}

}  // namespace
}  // namespace talvern::e2e
