// The hex view as a user meets it: a far end that sends an arrow key's
// bytes shows them in hex, and Alt-H sends bytes typed in hex back.
#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

class HexViewE2eTest : public TalvernE2eTest {};

TEST_F(HexViewE2eTest, ReceivedBytesShowInHexAndTypedHexGoesOut) {
  const std::string far_end = "stty raw -echo; printf '\\033[A'; head -c 4 > got; printf 'ok'; sleep 30";
  StartTalvern("--emulation=hex " + Quote("--com1=exec:" + far_end));
  ASSERT_TRUE(tmux_.WaitFor("HEX is ON")) << tmux_.Capture();
  ASSERT_TRUE(tmux_.WaitFor("00000000  1b 5b 41")) << tmux_.Capture();
  EXPECT_NE(tmux_.Row(2).find(".[A"), std::string::npos) << tmux_.Capture();
  tmux_.Keys("M-h");
  ASSERT_TRUE(tmux_.WaitFor("Hex bytes to send:")) << tmux_.Capture();
  tmux_.Type("1b 5b 41\r");
  ASSERT_TRUE(tmux_.WaitFor("3 bytes sent")) << tmux_.Capture();
  tmux_.Type("x");  // a key goes to the line as it is
  ASSERT_TRUE(tmux_.WaitFor("1b 5b 41 6f 6b")) << tmux_.Capture();
  EXPECT_EQ(ReadFile(InDir("got")), "\x1b[Ax");
  Quit();
}

}  // namespace
}  // namespace talvern::e2e
