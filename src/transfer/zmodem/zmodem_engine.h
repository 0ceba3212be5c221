#pragma once
// ZMODEM: batches of files streamed in CRC-checked subpackets, repositioned
// by the receiver, resumable. The receiver is zmodem_receiver.cpp, the sender
// zmodem_sender.cpp; this class holds what both directions share.
#include <cstdint>
#include <memory>
#include <string>

#include "transfer/transfer_protocol.h"
#include "transfer/zmodem/zmodem_frames.h"

namespace talvern {

class ZmodemEngine : public TransferProtocol {
 public:
  explicit ZmodemEngine(CommPort& port, uint16_t options = DefaultOptions);
  ~ZmodemEngine() override;

  void SetFileManagement(bool override_rule, bool skip_if_absent, uint8_t rule);

  void SendFiles() override;
  void ReceiveFiles() override;
  void UpdateBlockCheck(uint8_t c) override;
  void SendBlockCheck() override;
  bool BlockCheckOk() override;
  void SendCancel() override;
  // One data subpacket; `kind` is its end letter (ZCRCE, ZCRCG, ZCRCQ, ZCRCW).
  void SendBlock(const uint8_t* block, uint16_t count, char kind) override;
  void OpenReceiveFile() override;
  void CloseReceiveFile() override;
  // Reads one data subpacket of at most `count` bytes into `block`; the
  // length read is left in SubpacketLength, the end in LastStatus.
  void ReceiveBlock(uint8_t* block, uint16_t& count, uint8_t& reply) override;
  void SendOneFile() override;
  void ReceiveOneFile() override;
  void AbortTransfer() override;
  // The block handshakes of the XMODEM family: ZMODEM's own per-file loops
  // never ask for them.
  uint8_t InitialBlockNum() override { return 0; }
  uint8_t StartRequestChar() override { return 0; }
  bool ReadStartRequest() override { return false; }
  void SenderHandshake() override {}
  bool AwaitBlockReply(uint16_t&, uint16_t&) override { return false; }
  void SendEndOfFile() override {}
  void SendReply(uint8_t) override {}

  bool UseCrc32 = true;
  bool Crc32Agreed = true;
  uint32_t RxPosition = 0;
  uint8_t AttentionString[32] = {};
  uint8_t ConversionOption = 0;
  uint8_t ManagementOption = zmodem::ZMNEW;
  uint8_t TransportOption = 0;
  bool OverrideManagement = false;
  bool AlwaysResume = false;
  uint8_t LastFrameType = 0;
  std::unique_ptr<uint8_t[]> DataBuffer;
  uint16_t SubpacketLength = 0;
  std::unique_ptr<uint8_t[]> EscapeBuffer;
  uint8_t RxHeader[4] = {};
  uint16_t CharWait = 364;
  uint8_t RxFrameType = zmodem::ZRQINIT;
  uint8_t TxHeader[4] = {};
  uint16_t ReceiverBufferSize = 0;
  uint8_t LastSent = 0;

  static constexpr std::size_t kDataSize = 1024;
  static constexpr std::size_t kEscapeSize = 2 * kDataSize + 32;

 protected:
  // Counters and progress for a batch (after the prologue); false with
  // status 8 when the buffers could not be had.
  bool BeginBatch();
  void EndBatch();

  // --- Line output: every byte waits for room, none is dropped.
  void Put(const uint8_t* bytes, std::size_t n);
  void EmitHexHeader(uint8_t type);
  void EmitBinaryHeader(uint8_t type);
  void EmitAttention();

  // --- Line input, through a small look-ahead that subpackets fill in bulk.
  bool GetByte(uint8_t& c, uint16_t ticks);
  // Puts back the byte GetByte just returned.
  void PushBack(uint8_t c);
  uint16_t InputWaiting();
  void DropInput();
  // Reads the next header into RxFrameType and RxHeader; they change only
  // when its check is good. `pad_wait` (0: CharWait) bounds the hunt's
  // wait for each character.
  void AwaitHeader(uint16_t pad_wait = 0);
  void HuntPad(uint16_t wait);
  bool ReadStripped(uint8_t& c);
  bool ReadEscaped(uint8_t& c);
  void ReadHexHeader(uint8_t& type, uint8_t data[4]);
  void ReadBinaryHeader(bool crc32, uint8_t& type, uint8_t data[4]);

  // Sender.
  void AwaitReceiverInit();
  void BuildFileInfo();
  void SendFileData();
  enum class Reply : uint8_t { Stop, Reposition, Acknowledged, Silent };
  // Reads the receiver's answer; `at_end` after ZEOF, where ZRINIT is the
  // file's success and not a stray. With a `wait`, a silence that long is
  // Silent instead of another wait.
  Reply HandleReply(bool at_end, uint16_t wait = 0);
  void FinishSend();
  void AnswerCrcRequest();
  // A received position is taken only inside the file.
  bool ValidPosition(uint32_t pos) const { return int64_t{pos} <= FileSize; }
  void MoveTo(uint32_t pos);

  // Receiver.
  void AwaitFileHeader(uint8_t first_type);
  bool ParseFileInfo();
  bool StoreSubpacket();
  void FinishReceive();

  zmodem::EscapeTable escapes_;
  // Characters other than CAN and '*' seen while streaming, and data sent
  // since the last ZDATA header (counted when the receiver has a window).
  uint16_t noise_count_ = 0;
  uint32_t window_count_ = 0;
  // Data the sender lets out unacknowledged once the line has lost some
  // (0: no limit). Ptys and pipes hold far more than a UART, and all of it
  // is resent after each ZRPOS.
  uint32_t error_window_ = 0;
  bool hex_header_ = false;  // the last header read was hex (CRC-16)
  bool skipped_ = false;     // the receiver answered ZSKIP

 private:
  uint8_t look_ahead_[4096];
  uint16_t look_head_ = 0, look_len_ = 0;
  bool FillLookAhead();
};

}  // namespace talvern
