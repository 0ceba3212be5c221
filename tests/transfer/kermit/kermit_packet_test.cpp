// Kermit data encoding, decoding, block checks and the Send-Init agreement.
#include <gtest/gtest.h>

#include <string>

#include "transfer/kermit/kermit_negotiation.h"
#include "transfer/block_check.h"
#include "transfer/kermit/kermit_packet.h"

namespace talvern::kermit {
namespace {

// Bytes are encoded one at a time with a count of 1, so the result shows the prefixing alone,
// never a run.
std::string Encode(const Prefixing& p, const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    uint8_t unit[kMaxUnit];
    const std::size_t n = EncodeUnit(p, static_cast<uint8_t>(bytes[i]), 1, unit);
    out.append(reinterpret_cast<const char*>(unit), n);
  }
  return out;
}

// `out` receives whatever was decoded even when the field is damaged, so callers must look at the
// result first.
bool Decode(const Prefixing& p, const std::string& field, std::string& out) {
  uint8_t buf[kDecodedCapacity];
  std::size_t n = 0;
  const bool ok = DecodeField(p, reinterpret_cast<const uint8_t*>(field.data()), field.size(), buf, sizeof buf, n);
  out.assign(reinterpret_cast<const char*>(buf), n);
  return ok;
}

// The members are the control, 8th-bit and repeat prefixes. A 0 means that prefix is not in use,
// and its character is then ordinary data.
const Prefixing kPlain{'#', 0, 0};
const Prefixing kRepeat{'#', 0, '~'};
const Prefixing kEighth{'#', '&', 0};
const Prefixing kBoth{'#', '&', '~'};

TEST(KermitEncoding, CharactersThatNeedPrefixes) {
  // Control characters are sent with bit 6 flipped after a '#': 0x01 becomes "#A". Without an
  // 8th-bit prefix the high bit stays, so 0x81 gives '#' and 0xC1. A prefix character is matched
  // by its low seven bits, which is why 0xA3, a '#' with the high bit, is prefixed too.
  struct Case {
    Prefixing p;
    std::string byte, wire;
  } cases[] = {
      {kPlain, "\x01", "#A"},        {kPlain, "\x7F", "#?"},    {kPlain, "\x81", "#\xC1"},
      {kPlain, "#", "##"},           {kPlain, "\xA3", "#\xA3"}, {kPlain, "~", "~"},
      {kRepeat, "~", "#~"},          {kRepeat, "\xFE", "#\xFE"}, {kPlain, "&", "&"},
      {kEighth, "&", "#&"},          {kEighth, "\x81", "&#A"},  {kEighth, "\xA6", "&#&"},
      {kEighth, "\xC1", "&A"},       {kEighth, "\xA3", "&##"},  {kBoth, "\xFE", "&#~"},
      {kPlain, "Y", "Y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.p, c.byte), c.wire) << std::hex << int(static_cast<uint8_t>(c.byte[0]));
    std::string back;
    EXPECT_TRUE(Decode(c.p, c.wire, back));
    EXPECT_EQ(back, c.byte);
  }
}

TEST(KermitEncoding, EveryByteRoundTripsUnderEveryPrefixing) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const Prefixing& p : {kPlain, kRepeat, kEighth, kBoth}) {
    const std::string wire = Encode(p, all);
    std::string back;
    ASSERT_TRUE(Decode(p, wire, back));
    EXPECT_EQ(back, all);
    // Only these prefixings promise a 7-bit line; the others send the high bit as it is.
    if (p.qbin) {
      for (char c : wire) EXPECT_EQ(static_cast<uint8_t>(c) & 0x80, 0) << "8th-bit prefixing leaves 7 bits";
    }
  }
}

TEST(KermitEncoding, RepeatCounts) {
  uint8_t unit[kMaxUnit];
  // The count is sent plus 32: 5 becomes '%'. 94 becomes '~', the last printable character, and so
  // is the longest run one unit can hold.
  std::size_t n = EncodeUnit(kRepeat, 'x', 5, unit);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(unit), n), "~%x");
  n = EncodeUnit(kRepeat, 0, 94, unit);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(unit), n), "~~#@");
  // A peer's 94-character packet of runs holds far more than 1024 bytes.
  std::string field;
  while (field.size() + 4 <= 91) field += "~~#@";
  // The field stops at 88 characters, 22 units of 94 zeros each, so 2068 bytes come out of one
  // packet. The decode buffer must be sized for such runs, not for the packet length.
  std::string back;
  ASSERT_TRUE(Decode(kRepeat, field, back));
  EXPECT_EQ(back, std::string(94 * (field.size() / 4), '\0'));
  // Without agreed repeat counts '~' is data.
  ASSERT_TRUE(Decode(kPlain, "~%x", back));
  EXPECT_EQ(back, "~%x");
}

TEST(KermitEncoding, PeersLeaveSomeControlBytesBare) {
  std::string back;
  // Control bytes without a '#' are taken as they are, and 0x90 keeps its high bit because no
  // 8th-bit prefix is agreed.
  ASSERT_TRUE(Decode(kRepeat, std::string("a\x02\x1F\x7F\x90z", 6), back));
  EXPECT_EQ(back, std::string("a\x02\x1F\x7F\x90z", 6));
}

TEST(KermitEncoding, FieldsCutInsideAUnitAreDamaged) {
  std::string back;
  // Each field ends while a prefix still waits for its count or character. All prefixes must be in
  // use here; otherwise '~' and '&' would be plain data and decode without error.
  for (const char* field : {"ab#", "~", "~%", "&"}) EXPECT_FALSE(Decode(kBoth, field, back)) << field;
}

TEST(KermitEncoding, TextIsEncodedWithoutSplittingAUnit) {
  const std::string text = "ab\x01\x02";
  uint8_t out[8];
  std::size_t used = 0;
  // The limit is 5 characters, not the buffer's 8. "ab#A" fills 4 and "#B" needs 2 more, so
  // encoding stops there, and `used` tells the caller to go on at the fourth byte.
  const std::size_t n = EncodeText(kPlain, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, 5, used);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "ab#A");
  EXPECT_EQ(used, 3u);
}

TEST(KermitChecks, DefaultSendInitAndTheThreeTypes) {
  uint8_t data[16];
  std::size_t n = BuildInitData(DefaultKermitParams, DefaultKermitParams.Chkt, data);
  // The CRC, long packets (2), windows (4) and attributes (8): CAPAS '.',
  // WINDO 31 '?', MAXLX1/MAXLX2 94 94 (9024).
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), "p% @-#Y3~.?~~");
  n = BuildInitData(BasicKermitParams, BasicKermitParams.Chkt, data);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), "p% @-#Y3~  ") << "basic Kermit offers nothing more";
  // Checks over "# Y" (an empty ACK of type 1, SEQ 0): sum 35+32+89 = 156.
  const uint8_t ack[] = {'#', ' ', 'Y'};
  uint8_t check[3];
  ASSERT_EQ(MakeCheck('1', ack, 3, check), 1u);
  EXPECT_EQ(check[0], ToChar((156 + (156 >> 6)) & 63));
  ASSERT_EQ(MakeCheck('2', ack, 3, check), 2u);
  EXPECT_EQ(check[0], ToChar((156 >> 6) & 63));
  EXPECT_EQ(check[1], ToChar(156 & 63));
  EXPECT_EQ(MakeCheck('3', ack, 3, check), 3u);
  uint16_t crc = 0;
  for (uint8_t c : ack) crc = UpdateCrcKermit(c, crc);
  uint8_t running[3];
  ASSERT_EQ(CheckCharacters('3', crc, running), 3u);
  EXPECT_EQ(std::string(running, running + 3), std::string(check, check + 3));
  EXPECT_EQ(CheckLength('B'), 1);
}

TEST(KermitNegotiation, WhatBothSidesAgree) {
  struct Case {
    std::string remote;
    bool answering;
    uint8_t local_qbin, local_chkt;
    uint16_t qbin, rept, chkt, max_len, window = 1;
    bool attributes = false;
  } cases[] = {
      // C-Kermit's and G-Kermit's Send-Init: long packets of 3,999 and a
      // window of 30; G-Kermit 4,000, no window (WINDO 1 without CAPAS 4).
      {"~/ @-#Y3~^>J)0___N\"U1@", true, 'Y', '1', 0, '~', '3', 3999, 30, true},
      {"~' @-#&3~*!J*", true, 'Y', '1', '&', '~', '3', 4000, 1, true},
      // Long packets without MAXLX1/MAXLX2: 500; windows without WINDO: 1.
      {"~' @-#Y3~&", true, 'Y', '1', 0, '~', '3', 500},
      // More CAPAS bytes before WINDO: window 31 kept at ours, 9024 at ours.
      {"~' @-#Y3~/ _~~", true, 'Y', '1', 0, '~', '3', 9024, 31, true},
      {"~' @-#N3~", true, '&', '1', 0, '~', '3', 80},
      {"~' @-#Y3~", true, '&', '1', '&', '~', '3', 80},
      {"~' @-#Y3 ", true, 'Y', '1', 0, 0, '3', 80},
      // Block check 4 is refused with 1; the sender keeps only what it asked.
      {"~' @-#YB~", true, 'Y', '1', 0, '~', '1', 80},
      {"~' @-#Y2~", false, 'Y', '3', 0, '~', '1', 80},
      {"~' @-#Y3~", false, 'Y', '3', 0, '~', '3', 80},
      // A short answer: type 1, no repeat counts, no 8th-bit prefix.
      {"5' @-#", false, 'Y', '3', 0, 0, '1', 21},
  };
  for (const Case& c : cases) {
    KermitParams local = DefaultKermitParams;
    local.Qbin = c.local_qbin;
    local.Chkt = c.local_chkt;
    const Agreement a =
        Agree(local, reinterpret_cast<const uint8_t*>(c.remote.data()), c.remote.size(), c.answering);
    EXPECT_EQ(a.tx.qbin, c.qbin) << c.remote;
    EXPECT_EQ(a.rx.qbin, c.qbin) << c.remote;
    EXPECT_EQ(a.tx.rept, c.rept) << c.remote;
    EXPECT_EQ(a.chkt, c.chkt) << c.remote;
    EXPECT_EQ(a.max_len, c.max_len) << c.remote;
    EXPECT_EQ(a.long_packets, c.max_len > 94) << c.remote;
    EXPECT_EQ(a.window, c.window) << c.remote;
    EXPECT_EQ(a.attributes, c.attributes) << c.remote;
  }
  // Basic Kermit on our side takes none of it.
  const std::string ck = "~/ @-#Y3~^>J)0___N\"U1@";
  const Agreement basic = Agree(BasicKermitParams, reinterpret_cast<const uint8_t*>(ck.data()), ck.size(), true);
  EXPECT_FALSE(basic.long_packets);
  EXPECT_EQ(basic.window, 1);
  EXPECT_FALSE(basic.attributes);
}

// Streaming is agreed when our line offers it and the peer's WHATAMI (after
// CHKPNT and CHKINT) says it streams; our own offer says so in the same place.
TEST(KermitNegotiation, StreamingNeedsBothSidesWhatAmI) {
  struct Case {
    std::string remote;
    bool ours, streaming;
  } cases[] = {
      // C-Kermit and G-Kermit, and both with streaming turned off ('F', 'B').
      {"~/ @-#Y3~^>J)0___N\"U1@", true, true},
      {"~' @-#Y3~*!J*0+++J\"U1AP", true, true},
      {"~/ @-#Y3~^>J)0___F\"U1@", true, false},
      {"~' @-#Y3~*!J*0+++B\"U1AP", true, false},
      // Our line not known to lose nothing.
      {"~/ @-#Y3~^>J)0___N\"U1@", false, false},
      // The streaming bit without WHATAMI's flag; no WHATAMI at all.
      {"~/ @-#Y3~^>J)0___(", true, false},
      {"~/ @-#Y3~^>J)", true, false},
      // Two CAPAS bytes move every field after them on by one.
      {"~' @-#Y3~/ _~~0___J", true, true},
      {"~' @-#Y3~/ _~~0__J", true, false},
  };
  for (const Case& c : cases) {
    const Agreement a = Agree(DefaultKermitParams, reinterpret_cast<const uint8_t*>(c.remote.data()),
                              c.remote.size(), true, c.ours);
    EXPECT_EQ(a.streaming, c.streaming) << c.remote << (c.ours ? " offered" : " not offered");
  }
  uint8_t data[kMaxInitData];
  std::size_t n = BuildInitData(DefaultKermitParams, DefaultKermitParams.Chkt, data, true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), "p% @-#Y3~.?~~0___J");
  // Basic Kermit that streams: zero extended lengths keep WHATAMI in place.
  n = BuildInitData(BasicKermitParams, BasicKermitParams.Chkt, data, true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), "p% @-#Y3~    0___J");
  const Agreement back = Agree(DefaultKermitParams, data, n, true, true);
  EXPECT_TRUE(back.streaming);
  EXPECT_FALSE(back.long_packets);
}

}  // namespace
}  // namespace talvern::kermit
