#pragma once
// Kermit in its basic form: stop-and-wait packets of at most 94
// characters, control and 8th-bit prefixes, repeat counts, block checks 1,
// 2 and 3. One state machine runs a batch in either direction.
#include <array>
#include <cstdint>
#include <string>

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
  void SendBlockCheck() override;
  bool BlockCheckOk() override;
  // The XMODEM family's block steps: the Kermit machine sends and reads
  // whole packets and never asks for them.
  uint8_t InitialBlockNum() override { return 0; }
  uint8_t StartRequestChar() override { return 0; }
  bool ReadStartRequest() override { return false; }
  void SenderHandshake() override {}
  bool AwaitBlockReply(uint16_t&, uint16_t&) override { return false; }
  void SendBlock(const uint8_t*, uint16_t, char) override {}
  void SendEndOfFile() override {}
  void SendReply(uint8_t) override {}
  void ReceiveBlock(uint8_t*, uint16_t& count, uint8_t&) override { count = 0; }
  // Writes the text of an X packet for the user (standard error).
  virtual void ShowTextPacket();

  uint8_t RetryCount = 0;
  bool RetryPending = false;
  KermitState TransferState = KermitState::ReceiveInit;
  uint8_t RxPacketType = 0;
  uint16_t RxSequence = 0;
  uint16_t LastTxSequence = 0;
  uint16_t PacketDataLength = 0;  // incoming: the data field's length on the line
  uint16_t DecodedLength = 0;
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
  // The peer's own words when it ended the transfer with an E packet.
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
  void EmitAck(uint8_t seq);
  void EmitNak(uint8_t seq);
  // The run's one E packet, with the SEQ the peer waits on (the text
  // encoded and capped at the packet).
  void EmitError(const char* text);
  // Takes the text of a received E and ends the run with 9902.
  void TakeRemoteError();
  bool EmitFileHeader();
  bool WriteOut(const uint8_t* p, std::size_t n);
  PacketRead AwaitPacket(uint16_t wait);
  bool ReadChar(uint8_t& c, uint16_t wait, PacketRead& result);
  void AdoptRemoteParams(bool answering);
  // Encodes the next D packet's data from the read-ahead; 9908 at the end.
  void FillDataPacket();
  bool CountRetry();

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
  // Reads the next packet as a receiver: true with a good packet in turn;
  // otherwise it has been answered (NAK, re-ACK) or the run has failed.
  bool AwaitInTurn(const char* timeout_text);
  // A Z where a file header belongs or an F among the data: answered, and
  // counted as a retry.
  void AckStrayPacket();
  void StepReceiveInit();
  void StepReceiveFileHeader();
  void StepReceiveData();
  void StepSendInit();
  void StepOpenFile(bool first);
  void StepSendFileHeader();
  void StepSendData();
  void StepSendEof();
  void StepSendBreak();
  void StepFailed();
  // Sends the transmit buffer's packet and waits for its Y: true once it
  // came (an N for the next one counts). False on E, a user abort or when
  // retries run out. `tries` caps the tries (0: the batch's retries only).
  bool ExchangeWithAck(uint8_t tries = 0);
  void Fail(ErrorCode code);

  kermit::Agreement agreed_;
  std::array<uint8_t, kermit::kMaxLen + 40> tx_{};  // the last packet sent, padding to EOL
  std::size_t tx_length_ = 0;
  std::array<uint8_t, kermit::kMaxLen + 40> last_ack_{};  // the last Y, to repeat for a duplicate
  std::size_t last_ack_length_ = 0;
  uint8_t last_ack_seq_ = 0xFF;
  std::array<uint8_t, kermit::kMaxReceivedLen> raw_{};  // a received data field as on the line
  std::array<uint8_t, kermit::kDecodedCapacity> PacketBuffer{};
  std::array<uint8_t, kBlockBufferSize> ReadAhead{};
  std::array<uint8_t, kermit::kMaxLen> data_out_{};  // the next D packet's data field
  std::size_t data_out_length_ = 0;
  bool mark_pending_ = false;
  bool receive_file_open_ = false;
  bool send_file_open_ = false;
  bool discard_requested_ = false;
  bool cancelling_ = false;
  bool error_sent_ = false;  // one E per run, whoever fails
  bool peer_ended_ = false;  // the peer's E or discard ended the run
};

}  // namespace talvern
