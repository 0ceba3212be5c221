/*
 * Feeds terminal byte streams to KeyDecoder on a made-up clock and compares the keys it gives with
 * PC character and scan codes; a last test checks the CP437 tables. A table of DecodeCase entries
 * drives one parameterized test, whose Decode helper plays the input reader: it expires a passed
 * deadline, feeds the next bytes, then lets the decoder settle. No real time passes, so timeouts
 * are tested to the millisecond. Two further tests cover a decoder option and the exact ESC
 * timeout.
 */
#include "platform/console/key_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/console/cp437.h"

namespace talvern::platform {
namespace {

// A byte arriving some milliseconds after the one before it.
struct Timed {
  // All of these are fed with the same timestamp, so only a new Timed entry can put a pause inside
  // a sequence.
  std::string bytes;
  uint32_t gap_ms = 0;  // before the first of these bytes
};

// One row of the table. PrintTo makes a failure show the case name instead of a dump of the
// struct's bytes.
struct DecodeCase {
  const char* name;
  std::vector<Timed> input;
  std::vector<uint8_t> expect;  // PC key bytes: a character, or 0 and a scan code
  uint32_t settle_ms = 1000;    // quiet time after the input
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

// Runs the input through the decoder and flattens the resulting keys into bytes. The clock carries
// across chunks, so each gap counts from the previous chunk's time.
std::vector<uint8_t> Decode(KeyDecoder& decoder, const std::vector<Timed>& input, uint32_t settle_ms) {
  std::vector<uint8_t> got;
  auto take = [&](const DecodedKeys& keys) {
    for (int i = 0; i < keys.count; ++i) {
      got.push_back(keys.keys[i].ch);
      // The scan code is recorded only for extended keys: F1 becomes 0, 0x3B, while 'a' is one
      // byte and its scan code goes unchecked here.
      if (keys.keys[i].ch == 0) got.push_back(keys.keys[i].scan);
    }
  };
  uint64_t now = 1000;
  for (const Timed& t : input) {
    now += t.gap_ms;
    // What the reader would do while waiting for the gap to pass.
    if (const auto deadline = decoder.Deadline(); deadline && *deadline <= now) take(decoder.Expire(*deadline));
    // Without the cast, a byte such as 0xC3 would be negative where char is signed. The loop goes
    // by the string's length, so it feeds NULs as well.
    for (char c : t.bytes) take(decoder.Feed(static_cast<uint8_t>(c), now));
  }
  // Input that ends in the middle of something is resolved here: a lone ESC fed at 1000 is expired
  // at 2000 and comes out as 27.
  take(decoder.Expire(now + settle_ms));
  return got;
}

class KeyDecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyDecoderTest, GivesPcCodes) {
  const DecodeCase& c = GetParam();
  KeyDecoder decoder;
  EXPECT_EQ(Decode(decoder, c.input, c.settle_ms), c.expect);
  // Dropped or unfinished input must leave no state behind that could swallow the next key.
  EXPECT_TRUE(decoder.Idle());
}

using V = std::vector<uint8_t>;

// Inputs holding a NUL need std::string with a length, since a plain literal would end there; the
// 22 counts the paste's bytes with both markers. Literals such as "\x1b" "d" are split because a
// hex escape would take the d as another digit. In split_sequence the 10 ms gaps must not end the
// sequence, and 0x5E + 4 is Ctrl-F5, four after Ctrl-F1.
INSTANTIATE_TEST_SUITE_P(
    Sequences, KeyDecoderTest,
    ::testing::Values(
        DecodeCase{"plain_text", {{"aZ5 \r"}}, V{'a', 'Z', '5', ' ', '\r'}},
        DecodeCase{"ctrl_c_is_3", {{"\x03"}}, V{3}},
        DecodeCase{"host_nul_dropped", {{std::string("a\0b", 3)}}, V{'a', 'b'}},
        DecodeCase{"reported_ctrl_at_dropped", {{"a\x1b[64;5u\x1b[27;5;64~b"}}, V{'a', 'b'}},
        DecodeCase{"del_is_backspace", {{"\x7f"}}, V{8}},
        DecodeCase{"lone_esc_after_pause", {{"\x1b"}}, V{27}},
        DecodeCase{"esc_then_key_later", {{"\x1b"}, {"x", 80}}, V{27, 'x'}},
        DecodeCase{"esc_esc_slow", {{"\x1b"}, {"\x1b", 80}}, V{27, 27}},
        DecodeCase{"xterm_f1_f4", {{"\x1bOP\x1bOQ\x1bOR\x1bOS"}}, V{0, 0x3B, 0, 0x3C, 0, 0x3D, 0, 0x3E}},
        DecodeCase{"xterm_f5_f10", {{"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~"}},
                   V{0, 0x3F, 0, 0x40, 0, 0x41, 0, 0x42, 0, 0x43, 0, 0x44}},
        DecodeCase{"xterm_f11_f12", {{"\x1b[23~\x1b[24~"}}, V{0, 0x85, 0, 0x86}},
        DecodeCase{"rxvt_f1_f4", {{"\x1b[11~\x1b[14~"}}, V{0, 0x3B, 0, 0x3E}},
        DecodeCase{"linux_f1_f5", {{"\x1b[[A\x1b[[E"}}, V{0, 0x3B, 0, 0x3F}},
        DecodeCase{"arrows_csi_and_ss3", {{"\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA\x1bOD"}},
                   V{0, 0x48, 0, 0x50, 0, 0x4D, 0, 0x4B, 0, 0x48, 0, 0x4B}},
        DecodeCase{"home_end_all_forms", {{"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~"}},
                   V{0, 0x47, 0, 0x4F, 0, 0x47, 0, 0x4F, 0, 0x47, 0, 0x4F, 0, 0x47, 0, 0x4F}},
        DecodeCase{"ins_del_pgup_pgdn", {{"\x1b[2~\x1b[3~\x1b[5~\x1b[6~"}}, V{0, 0x52, 0, 0x53, 0, 0x49, 0, 0x51}},
        DecodeCase{"ctrl_pgup_pgdn_xterm", {{"\x1b[5;5~\x1b[6;5~"}}, V{0, 0x84, 0, 0x76}},
        DecodeCase{"ctrl_pgup_pgdn_rxvt", {{"\x1b[5^\x1b[6^"}}, V{0, 0x84, 0, 0x76}},
        DecodeCase{"ctrl_arrows", {{"\x1b[1;5D\x1b[1;5C\x1bOd\x1bOc"}}, V{0, 0x73, 0, 0x74, 0, 0x73, 0, 0x74}},
        DecodeCase{"alt_arrows", {{"\x1b[1;3A\x1b\x1b[A"}}, V{0, 0x98, 0, 0x98}},
        DecodeCase{"shift_f_keys", {{"\x1b[1;2P\x1bO2Q\x1b[15;2~\x1b[21;2~\x1b[25~\x1b[34~"}},
                   V{0, 0x54, 0, 0x55, 0, 0x58, 0, 0x5D, 0, 0x56, 0, 0x5D}},
        DecodeCase{"ctrl_f_keys", {{"\x1b[1;5P\x1b[21;5~\x1b[11^"}}, V{0, 0x5E, 0, 0x67, 0, 0x5E}},
        DecodeCase{"alt_f_keys", {{"\x1b[1;3P\x1b[21;3~\x1b\x1bOP\x1b\x1b[[A"}}, V{0, 0x68, 0, 0x71, 0, 0x68, 0, 0x68}},
        DecodeCase{"alt_letters_digits", {{"\x1b" "d"}, {"\x1bX", 100}, {"\x1b" "1", 100}, {"\x1b" "0", 100}},
                   V{0, 0x20, 0, 0x2D, 0, 0x78, 0, 0x81}},
        DecodeCase{"alt_o_and_alt_bracket_by_pause", {{"\x1bO"}, {"\x1b[", 100}}, V{0, 0x18, 0, 0x1A}},
        DecodeCase{"shift_tab", {{"\x1b[Z"}}, V{0, 0x0F}},
        DecodeCase{"split_sequence", {{"\x1b"}, {"[", 10}, {"1", 10}, {"5", 10}, {";5~", 10}}, V{0, 0x5E + 4}},
        DecodeCase{"unknown_csi_dropped", {{"a\x1b[99~b\x1b[?1;2c\x1b[202~c\x1b[I"}}, V{'a', 'b', 'c'}},
        DecodeCase{"unknown_ss3_dropped", {{"\x1bOz\x1bO5Zq"}}, V{'q'}},
        DecodeCase{"alt_unmapped_dropped", {{"\x1b,", 0}, {"x", 100}}, V{'x'}},
        DecodeCase{"overlong_sequence_dropped", {{"\x1b[" + std::string(100, '1') + "~z"}}, V{'z'}},
        DecodeCase{"stalled_sequence_dropped", {{"\x1b[1"}, {"x", 600}}, V{'x'}},
        DecodeCase{"control_breaks_sequence", {{"\x1b[1\x03"}}, V{3}},
        DecodeCase{"esc_then_ctrl_quickly", {{"\x1b\r"}, {"\x1b\x03", 100}}, V{0, 0x1C, 27, 3}},
        DecodeCase{"utf8_to_cp437", {{"\xc3\xa9\xe2\x95\x90\xc3\x9f"}}, V{0x82, 0xCD, 0xE1}},
        DecodeCase{"utf8_unmappable_and_broken_dropped", {{"\xe2\x82\xac" "a\xc3" "b\x80\xff"}}, V{'a', 'b'}},
        DecodeCase{"modified_plain_keys", {{"\x1b[27;5;99~\x1b[99;5u\x1b[120;3u\x1b[27;2;65~\x1b[13;2u\x1b[27;3;44~"}},
                   V{3, 3, 0, 0x2D, 'A', '\r'}},
        // A paste is bytes, not keys: no sequence, DEL or UTF-8 is read in it.
        DecodeCase{"bracketed_paste_as_it_came", {{std::string("\x1b[200~a\x1b[A\r\x7f\0\xc3\xa9\x1b[201~b", 22)}},
                   V{0, 0xF0, 'a', 27, '[', 'A', '\r', 0x7f, 0xc3, 0xa9, 0, 0xF1, 'b'}},
        DecodeCase{"paste_end_split_and_false_starts",
                   {{"\x1b[200~x\x1b[20"}, {"0~\x1b\x1b[2", 2000}, {"01~", 2000}, {"\x1b[201~", 10}},
                   V{0, 0xF0, 'x', 27, '[', '2', '0', '0', '~', 27, 0, 0xF1}},
        DecodeCase{"paste_start_with_alt_or_parameters_is_no_paste", {{"\x1b\x1b[200~\x1b[200;1~z"}}, V{'z'}},
        DecodeCase{"keypad_application_mode", {{"\x1bOM\x1bOp\x1bOk"}}, V{'\r', '0', '+'}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDecoderTest, RxvtShiftedF1F2WhenAsked) {
  KeyDecoder::Options options;
  // Changes what 23~ and 24~ mean: the table's default decoder gives 0x85 and 0x86 (F11, F12),
  // here they give 0x54 and 0x55. 25~ is 0x56 either way.
  options.shift_function_keys_from_f11 = true;
  KeyDecoder decoder(options);
  EXPECT_EQ(Decode(decoder, {{"\x1b[23~\x1b[24~\x1b[25~"}}, 1000), (V{0, 0x54, 0, 0x55, 0, 0x56}));
}

TEST(KeyDecoderTest, EscWaitsExactlyItsTimeout) {
  KeyDecoder decoder;
  EXPECT_EQ(decoder.Feed(27, 100).count, 0);
  ASSERT_TRUE(decoder.Deadline().has_value());
  EXPECT_EQ(*decoder.Deadline(), 100 + KeyDecoder::kEscTimeoutMs);
  // One millisecond early must give nothing and keep the ESC pending, or the next call would have
  // no key to return.
  EXPECT_EQ(decoder.Expire(100 + KeyDecoder::kEscTimeoutMs - 1).count, 0);
  const DecodedKeys keys = decoder.Expire(100 + KeyDecoder::kEscTimeoutMs);
  ASSERT_EQ(keys.count, 1);
  EXPECT_EQ(keys.keys[0], (PcKey{27, 0}));
  EXPECT_FALSE(decoder.Deadline().has_value());
}

TEST(Cp437Test, EveryByteHasAPrintableGlyphAndTheUpperHalfRoundTrips) {
  // The counter is an int because a uint8_t would wrap at 255 and the loop would never end.
  for (int b = 0; b < 256; ++b) {
    const char32_t cp = Cp437ToUnicode(static_cast<uint8_t>(b));
    EXPECT_GE(cp, 0x20u) << b;
    EXPECT_NE(cp, 0x7Fu) << b;
    EXPECT_FALSE(cp >= 0x80 && cp <= 0x9F) << b;
    // Codes below 0x20 and 0x7F are left out: they show glyphs, but as input they are control
    // codes. 0x00 could not round-trip anyway, as it shows the same space as 0x20.
    if (b >= 0x20 && b != 0x7F) {
      EXPECT_EQ(Cp437FromUnicode(cp), static_cast<uint8_t>(b)) << b;
    }
  }
  EXPECT_EQ(Cp437ToUnicode(0x00), U' ');
  EXPECT_EQ(Cp437ToUnicode(0x01), U'\u263A');
  EXPECT_EQ(Cp437ToUnicode(0x1F), U'\u25BC');
  EXPECT_EQ(Cp437ToUnicode(0x7F), U'\u2302');
  EXPECT_EQ(Cp437ToUnicode(0xDB), U'\u2588');
  // The reverse lookup refuses the glyph of 0x01, so a typed or pasted smiley cannot turn into a
  // control code.
  EXPECT_FALSE(Cp437FromUnicode(U'\u263A').has_value());
}

}  // namespace
}  // namespace talvern::platform
