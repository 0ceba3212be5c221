#pragma once
// XMODEM: checksum or CRC-16, 128- or 1024-byte blocks, and the streaming
// "G" form. One file per run; YMODEM builds its batches on these blocks.
#include <cstdint>
#include <optional>

#include "transfer/transfer_protocol.h"

namespace talvern {

namespace xmodem_char {
inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kBs = 0x08;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kCan = 0x18;
inline constexpr uint8_t kCrcRequest = 'C';
inline constexpr uint8_t kStreamRequest = 'G';
}  // namespace xmodem_char

inline constexpr uint8_t kDefaultMaxBlockErrors = 5;

class XmodemEngine : public TransferProtocol {
 public:
  XmodemEngine(CommPort& port, bool use_1k, bool use_stream, uint16_t options = DefaultOptions);

  void SetOneK(bool on);
  void SetBlockWait(uint8_t ticks) { BlockWait = ticks; }

  void SendFiles() override;
  void ReceiveFiles() override;
  void UpdateBlockCheck(uint8_t c) override;
  void SendCancel() override;

  // The blocks and block handshakes of the XMODEM family.
  virtual void SendBlockCheck();
  virtual bool BlockCheckOk();
  virtual void SendBlock(const uint8_t* block, uint16_t count, char kind);
  virtual void ReceiveBlock(uint8_t* block, uint16_t& count, uint8_t& reply);
  virtual uint8_t InitialBlockNum() { return 1; }
  virtual uint8_t StartRequestChar();
  virtual void ResetFileFlags();
  virtual bool ReadStartRequest();
  virtual void SenderHandshake();
  // Drops what waits before the newest start request, keeping it and all after it.
  void DropBeforeNewestStartRequest();
  virtual bool AwaitBlockReply(uint16_t& bytes_left, uint16_t& offset);
  virtual void SendEndOfFile();
  virtual void SendReply(uint8_t c);
  // One file each way, block by block.
  void SendOneFile();
  void ReceiveOneFile();

  uint8_t StartChar = xmodem_char::kSoh;
  bool OneK = false;
  bool NeedSenderStart = true;
  bool ReceiverStart = true;
  uint8_t BlockWait = 91;
  bool StreamMode = false;
  uint8_t MaxBlockErrors = kDefaultMaxBlockErrors;
  // EOTs the receiver answers with a NAK before it takes the next as the end.
  uint8_t EotRepeats = 1;

 protected:
  // Runs the sender handshake; on failure closes what it opened and
  // returns false.
  bool StartSender();
  void CloseProgressTo(uint8_t depth);
  // A block went through: byte, block and time counters advance.
  void CountDelivered(uint16_t length);
  // Reads and drops input until the line has been quiet for `quiet` ticks.
  void PurgeUntilQuiet(uint16_t quiet);
  void DropPeerCancel();
  // lrzsz empties its input right after each reply it sends (a request, an
  // ACK, a NAK): what reaches it before that is thrown away and costs a
  // time-out. Called after reading a reply, before answering it: waits for
  // the receiver's flush where the line shows it, and only as long as this
  // receiver is not known to keep its input; elsewhere a start request
  // gets a pause. False on a user abort (LastStatus says so).
  bool AwaitReceiverFlush(bool start_request);
  // A new transfer: nothing is known of the receiver yet.
  void ForgetReceiver() {
    receiver_flushes_.reset();
    receiver_keeps_input_ = false;
  }

  // Set by a batch for the header wait after a complete file: a start wait
  // that hears nothing at all ends the reception with a time-out at once,
  // and `ended_in_silence_` says so.
  bool end_on_silence_ = false;
  bool ended_in_silence_ = false;
  // Set by a batch for its closing header: no reply within BlockWait counts
  // as its ACK.
  bool silence_acknowledges_ = false;
  // Whether this transfer's receiver empties its input after a reply, as
  // seen on a line that shows its flushes; unknown until its first reply.
  std::optional<bool> receiver_flushes_;
  // The receiver said that it keeps its input after asking.
  bool receiver_keeps_input_ = false;
  // The last two bytes a sender's wait for a reply passed over, newest low.
  uint16_t passed_ = 0xFFFF;

 private:
  // Folds in the CRC's closing zeros and stores the check bytes at `out`;
  // how many (1 or 2).
  uint16_t FinishBlockCheck(uint8_t* out);
  // The receiver's wait for each character of a block once it has begun.
  uint8_t CharWait() const;
  // A sender that sent EOT waits for the answer: nothing follows it within
  // CharWait. False when something did (it is consumed) or on an abort.
  bool QuietAfterEot();
  // Reads `n` block bytes into `out` with CharWait per character; false on
  // a time-out or abort (LastStatus tells which).
  bool ReadBlockBytes(uint8_t* out, uint16_t n);
  // The receiver's next character that `wanted` accepts, within `ticks`.
  // False on a time-out, an abort, or a character read with a line error
  // (LastStatus says which).
  bool ReadReply(uint8_t& c, uint16_t ticks, bool (*wanted)(uint8_t));
  // What a sender's wait does when ReadReply found nothing: an abort ends
  // the transfer (true), anything else is one more error (false).
  bool NoReply();
  // A block that went wrong mid-way: count it, let the line go quiet, NAK.
  // LastStatus tells whether it already is (a time-out).
  void GiveUpBlock(uint8_t& reply);
  // Ends the file's reception with `code`, cancelling first when asked.
  void EndReceive(ErrorCode code, bool cancel, uint8_t& reply);

  // One block's reception: what its waits have used of the give-up budget
  // (start waits that brought no block, noise between blocks), and what the
  // current wait for its start has seen.
  struct BlockRead {
    int timeouts = 0;
    int garbage = 0;
    int eots = 0;
    int cans = 0;
    bool heard = false;  // anything at all since the first request
    bool send_reply = true;
    bool after_garbage = false;
  };
  enum class StartStep : uint8_t { kBlock, kNext, kEnded };
  enum class BodyRead : uint8_t { kGood, kDamaged, kAborted };
  // The first block of a file: counters, progress bracket, a clean input.
  void StartReceiving();
  // Sends the reply and waits until a block starts (true, BlockLen set) or
  // the reception ended (false: end of file, cancel, give-up or abort).
  bool AwaitBlockStart(BlockRead& read, uint8_t& reply);
  void NoBlockStart(BlockRead& read, uint8_t& reply);
  StartStep TakeStartChar(uint8_t c, BlockRead& read, uint8_t& reply);
  StartStep TakeEot(BlockRead& read, uint8_t& reply);
  // The give-up rule, consulted after every wait for a block's start: ends
  // the reception (true) once its budget is spent.
  bool BudgetSpent(const BlockRead& read, uint8_t& reply);
  // Number, complement, data and check of a block whose start was read.
  BodyRead ReadBlockBody(uint8_t* block, uint8_t& number, uint8_t& reply);
  BodyRead BodyLost(uint8_t& reply);
  // A block that arrived whole: a repeat, the expected one or a wrong one.
  void TakeBlock(uint8_t number, uint16_t& count, uint8_t& reply);

  uint8_t stream_cans_ = 0;
  uint8_t duplicates_ = 0;  // repeats of the last good block in a row
  uint16_t last_good_len_ = 0;  // its length; 0 before the first
  bool check_timed_out_ = false;
  bool data_started_ = false;
  // Sender: the block went again after a silence, so the line may have held
  // the earlier copy, and its answer may still come.
  bool late_replies_ = false;
};

}  // namespace talvern
