#pragma once
// Kermit: normal and extended (long) packets, sliding windows of up to 31
// with selective repeat, attribute packets, control prefixing as the line
// needs, 8th-bit prefixes and software parity, repeat counts, block checks
// 1, 2 and 3. One state machine runs a batch in either direction; a peer
// that offers nothing more gets basic stop-and-wait Kermit.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/kermit/kermit_negotiation.h"
#include "transfer/kermit/kermit_packet.h"
#include "transfer/transfer_protocol.h"

namespace talvern {

enum class KermitState : uint8_t {
  ReceiveInit = 0,
  ReceiveFileHeader = 1,
  ReceiveData = 2,
  SendInit = 3,
  OpenFirstFile = 4,
  SendFileHeader = 5,
  SendData = 6,
  SendEof = 7,
  SendBreak = 8,
  Complete = 9,
  Failed = 10,
};

// What one read of a packet brought.
enum class PacketRead : uint8_t { Good, TimedOut, Damaged, Aborted };

class KermitEngine : public TransferProtocol {
 public:
  explicit KermitEngine(CommPort& port);
  KermitEngine(CommPort& port, const KermitParams& params, uint16_t options);

  void SendFiles() override;
  void ReceiveFiles() override;
  void SendCancel() override;
  void CloseReceiveFile() override;
  void AbortTransfer() override;
  // The running check of the type in force, in CheckValue: the sum for
  // types 1 and 2, the CRC for 3. Packets are checked whole (MakeCheck).
  void UpdateBlockCheck(uint8_t c) override;
  void SendBlockCheck();
  bool BlockCheckOk();
  // Hands the text of an X packet to the log procedure (LogCode::TextReceived,
  // the text in RemoteMessage); without one it is dropped.
  virtual void ShowTextPacket();

  // Which control bytes our packets prefix on an 8-bit line (parity lines
  // prefix all of them).
  void SetPrefixLevel(kermit::PrefixLevel level) { prefix_level_ = level; }
  // Parity added to every byte sent and stripped from every byte read, as a
  // 7-bit line with parity would (parity::kNone for an 8-bit line). With
  // parity the 8th bit travels as a prefix.
  void SetLineParity(uint8_t parity) { line_parity_ = parity; }
  // Offers streaming: on a line that loses nothing (a pty, a child's pty,
  // TCP) D packets go back to back without answers when the peer agrees.
  // Any error then ends the transfer, as nothing is resent.
  void SetStreaming(bool offer) { offer_streaming_ = offer; }
  // What the last exchange settled (for tests and the figures).
  const kermit::Agreement& Agreed() const { return agreed_; }

  uint8_t RetryCount = 0;
  bool RetryPending = false;
  KermitState TransferState = KermitState::ReceiveInit;
  uint8_t RxPacketType = 0;
  uint16_t RxSequence = 0;
  uint16_t LastTxSequence = 0;
  uint16_t PacketDataLength = 0;  // incoming: the data field's length on the line
  uint32_t DecodedLength = 0;
  KermitParams LocalParams = DefaultKermitParams;
  KermitParams RemoteParams = DefaultKermitParams;
  bool EightBitPrefixing = false;
  bool RepeatAgreed = false;
  bool CheckAgreed = false;
  uint16_t CharWait = 90;
  uint16_t ReadAheadCount = 0;
  uint16_t ReadAheadIndex = 0;  // from 0 here
  bool FileEof = false;
  bool DataDone = false;
  // The peer's own words when it ended the transfer with an E packet, or
  // the text of its last X packet.
  std::string RemoteMessage;

 private:
  // --- Packets (kermit_engine.cpp) ---
  uint8_t CheckInForce() const { return CheckAgreed ? agreed_.chkt : '1'; }
  static constexpr uint16_t kTicksPerSecond = 18;
  uint16_t TimeoutTicks() const { return static_cast<uint16_t>(LocalParams.Time * kTicksPerSecond); }
  // Builds a packet of `type` with BlockNum as its SEQ around `data` into
  // the transmit buffer and sends it. Padding only before F, D, Z, B, E.
  bool EmitPacket(uint8_t type, const uint8_t* data, std::size_t n);
  bool EmitPacketAs(uint8_t type, uint8_t seq, const uint8_t* data, std::size_t n, uint8_t chkt);
  // Sends the transmit buffer again, byte for byte.
  bool Resend();
  void EmitSendInit();
  void EmitInitReply();
  void EmitAck(uint8_t seq, const char* data = nullptr);
  void EmitNak(uint8_t seq);
  // The run's one E packet, with the SEQ the peer waits on (the text
  // encoded and capped at the packet).
  void EmitError(const char* text);
  // Takes the text of a received E and ends the run with 9902.
  void TakeRemoteError();
  bool EmitFileHeader();
  // The file's length, date and mode as an A packet's data.
  std::size_t BuildAttributes(uint8_t* out, std::size_t room);
  // Takes a received A packet; false when the file is to be refused.
  bool TakeAttributes();
  bool WriteOut(const uint8_t* p, std::size_t n);
  // One byte of input, through the read-ahead, parity stripped.
  bool GetByte(uint8_t& c, uint16_t wait, PacketRead& result);
  uint32_t InputWaiting();
  void DropInput();
  void DropPacketsInFlight();
  PacketRead AwaitPacket(uint16_t wait);
  // Decodes raw_ (PacketDataLength characters) into PacketBuffer.
  bool DecodeReceived();
  void AdoptRemoteParams(bool answering);
  // Encodes the next D packet's data from the read-ahead; 9908 at the end.
  void FillDataPacket();
  bool CountRetry();
  std::size_t DataRoom() const { return kermit::DataRoom(agreed_, CheckInForce()); }
  // The data packets' room on this line: halved at each packet sent again,
  // grown back by an eighth with each answered one.
  std::size_t DataRoomNow() const { return std::min(DataRoom(), data_room_); }
  void LineTroubled() { data_room_ = std::max<std::size_t>(DataRoomNow() / 2, kMinDataRoom); }
  void LineClear() { data_room_ = std::min(DataRoom(), DataRoomNow() + DataRoomNow() / 8 + 1); }
  static constexpr std::size_t kMinDataRoom = 90;

  // --- The machine (kermit_transfer.cpp) ---
  // The batch from its first state: progress bracket, machine, epilogue.
  void RunBatch(KermitState first);
  void RunMachine();
  void ResetStatus();
  void NextSequence();
  uint8_t Expected() const { return static_cast<uint8_t>(BlockNum & 63); }
  uint8_t Previous() const { return static_cast<uint8_t>((BlockNum + 63) & 63); }
  // A received packet that is not the one expected: answers it (re-ACK of
  // the previous, NAK of the expected); false when retries are used up.
  bool AnswerOutOfTurn();
  // Reads the next packet as a receiver: true with a good packet in turn
  // (one held from earlier first); otherwise it has been answered (NAK,
  // re-ACK, held for later) or the run has failed.
  bool AwaitInTurn(const char* timeout_text);
  // A packet ahead of the expected one, inside the window: kept, answered,
  // and the ones missing before it asked for.
  void HoldAhead();
  bool TakeHeld();
  // A Z where a file header belongs or an F among the data: answered, and
  // counted as a retry.
  void AckStrayPacket();
  // Opens the file an F announced once its attributes have been taken.
  bool OpenAnnouncedFile();
  void StepReceiveInit();
  void StepReceiveFileHeader();
  void StepReceiveData();
  void StepSendInit();
  void StepOpenFile(bool first);
  void StepSendFileHeader();
  void StepSendData();
  // One D packet of a stream; what the receiver says meanwhile is read.
  void StepStreamData();
  // Takes the receiver's word during a stream; false when the run has failed.
  bool TakeStreamReply(PacketRead r);
  // A stream that cannot go on: lost or damaged data is never resent.
  void FailStream(ErrorCode code);
  void StepSendEof();
  void StepSendBreak();
  void StepFailed();
  // Sends the transmit buffer's packet and waits for its Y: true once it
  // came (an N for the next one counts). False on E, a user abort or when
  // retries run out. `tries` caps the tries (0: the retry budget only).
  bool ExchangeWithAck(uint8_t tries = 0);
  // The window of D packets in flight.
  uint8_t InFlight() const { return static_cast<uint8_t>((BlockNum - window_base_) & 63); }
  // Takes one reply to the data in flight; false when the run has failed.
  bool TakeDataReply(PacketRead r);
  // Sends packet `seq` of the window again; false when the run has failed.
  bool ResendInFlight(uint8_t seq);
  // Z (with `z_data`), the file closed and logged with `code`, the next file.
  void EndSentFile(const uint8_t* z_data, std::size_t n, LogCode code);
  void Fail(ErrorCode code);

  struct HeldPacket {
    bool held = false;
    bool acked = false;  // D: answered when it came
    uint8_t type = 0;
    std::vector<uint8_t> raw;
  };
  struct SentPacket {
    bool acked = false;
    uint8_t sends = 0;
    std::vector<uint8_t> wire;
  };

  kermit::Agreement agreed_;
  kermit::PrefixLevel prefix_level_ = kermit::PrefixLevel::Cautious;
  uint8_t line_parity_ = 0;
  bool offer_streaming_ = false;
  // Streaming agreed and still in force: a receiver whose sender waits for
  // answers after all (it sends a packet again) answers from then on.
  bool streaming_ = false;
  std::vector<uint8_t> tx_;  // the last packet sent, padding to EOL
  std::size_t tx_length_ = 0;
  uint8_t tx_type_ = 0;
  std::vector<uint8_t> last_ack_;  // the last Y, to repeat for a duplicate
  uint8_t last_ack_seq_ = 0xFF;
  std::vector<uint8_t> raw_;  // a received data field as on the line
  std::vector<uint8_t> PacketBuffer;
  std::vector<uint8_t> ReadAhead;
  std::vector<uint8_t> data_out_;  // the next D packet's data field
  std::size_t data_out_length_ = 0;
  std::size_t data_room_ = SIZE_MAX;
  bool data_ready_ = false;  // data_out_ holds a D packet not yet sent
  // Input read ahead of the packet reader.
  std::array<uint8_t, 16384> in_{};
  std::size_t in_head_ = 0, in_len_ = 0;
  // Sliding windows: what is in flight (sender) and what came early
  // (receiver), by SEQ.
  std::array<SentPacket, 64> sent_{};
  std::array<HeldPacket, 64> held_{};
  std::array<bool, 64> asked_{};  // receiver: NAK sent for a missing packet
  uint16_t window_base_ = 0;
  uint16_t window_first_ = 0;  // the file's first D packet
  TickTimer last_reply_{};  // when the last data answer came
  int32_t reply_gap_ = 0;   // ticks between answers, smoothed
  int32_t last_wait_ = 0;   // the wait that just ran out
  int32_t silence_ = 0;     // ticks waited in vain since the last answer
  int silent_waits_ = 0;    // waits in vain since the last answer
  bool window_open_ = false;  // sender: D packets may be in flight
  bool restored_acked_ = false;
  bool mark_pending_ = false;
  // Between a packet's mark and its end.
  bool reading_packet_ = false;
  bool receive_file_open_ = false;
  bool send_file_open_ = false;
  bool open_pending_ = false;  // F taken; the file opens after its A
  bool file_refused_ = false;  // our A answer refused the file
  bool discard_requested_ = false;
  bool cancelling_ = false;
  bool error_sent_ = false;  // one E per run, whoever fails
  bool peer_ended_ = false;  // the peer's E or discard ended the run
};

}  // namespace talvern
