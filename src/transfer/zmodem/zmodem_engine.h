#pragma once
// ZMODEM: batches of files streamed in CRC-checked subpackets, repositioned
// by the receiver, resumable. The engine is a link (zmodem_link.h) driven by
// a sender (zmodem_sender.h) or a receiver (zmodem_receiver.h); it holds the
// settings both sides read.
#include <cstdint>

#include "transfer/transfer_protocol.h"
#include "transfer/zmodem/zmodem_frames.h"
#include "transfer/zmodem/zmodem_link.h"
#include "transfer/zmodem/zmodem_receiver.h"
#include "transfer/zmodem/zmodem_sender.h"

namespace talvern {

class ZmodemEngine : public TransferProtocol {
 public:
  explicit ZmodemEngine(CommPort& port, uint16_t options = DefaultOptions);
  ~ZmodemEngine() override;

  // False when the buffers could not be had: the engine cannot be used.
  bool Allocated() const { return link_.Allocated(); }
  void SetFileManagement(bool override_rule, bool skip_if_absent, uint8_t rule);
  // What the receiving side took as its rule, for a test.
  const ZmodemReceiver& Receiver() const { return receiver_; }

  void SendFiles() override { sender_.SendFiles(); }
  void ReceiveFiles() override { receiver_.ReceiveFiles(); }
  void UpdateBlockCheck(uint8_t c) override { link_.UpdateBlockCheck(c); }
  void SendCancel() override { link_.SendCancel(); }
  void OpenReceiveFile() override { receiver_.OpenReceiveFile(); }
  void CloseReceiveFile() override { receiver_.CloseReceiveFile(); }
  void AbortTransfer() override { link_.AbortTransfer(); }

  // Crash recovery: the sender asks for ZCRESUM in every ZFILE, the receiver
  // takes every file as ZCRESUM.
  bool AlwaysResume = false;

 private:
  friend class ZmodemLink;
  friend class ZmodemSender;
  friend class ZmodemReceiver;

  // Counters and progress for a batch (after the prologue); false with
  // status 8 when the buffers could not be had.
  bool BeginBatch();
  void EndBatch();

  ZmodemLink link_;
  ZmodemSender sender_;
  ZmodemReceiver receiver_;
};

}  // namespace talvern
