#pragma once
// ZMODEM's sending side: the handshake, the file offer, the streamed data
// phase and its repositioning, the end of the batch.
#include <cstdint>

#include "transfer/zmodem/zmodem_frames.h"

namespace talvern {

class ZmodemEngine;
class ZmodemLink;

class ZmodemSender {
 public:
  ZmodemSender(ZmodemEngine& engine, ZmodemLink& link) : engine_(engine), link_(link) {}
  ZmodemSender(const ZmodemSender&) = delete;
  ZmodemSender& operator=(const ZmodemSender&) = delete;

  void SendFiles();
  void SendOneFile();

  // The rule offered in each ZFILE (ZF1).
  uint8_t ManagementOption = zmodem::ZMNEW;
  // The receiver's buffer size from its ZRINIT; 0: full streaming.
  uint16_t ReceiverBufferSize = 0;

 private:
  enum class Reply : uint8_t { Stop, Reposition, Acknowledged, Silent };
  // What follows an answer to the file offer: another header, the offer
  // again as it was or built anew, acting on a header read ahead, the end.
  enum class OfferStep : uint8_t { Wait, Resend, Rebuild, Answer, Done };

  void AwaitReceiverInit();
  void BuildFileInfo();
  void OfferFile();
  OfferStep AnswerOffer();
  void SendFileData();
  // The answer to a ZCRCW; false when the file ends here. `silences` counts
  // the lost answers in a row.
  bool AwaitWindowReply(int& silences);
  // Waits until what was sent has left, or the receiver says something: an
  // answer read only after the drain would come after all the data it made
  // stale, and one read while draining would be lost. False when the
  // transfer ends here.
  bool AwaitSentOrAnswer();
  // A header the receiver sent while the data streamed; Silent when none.
  Reply CheckForInterrupt();
  // ZEOF until the receiver says how it went: Stop when the file is done
  // with, well or not; Reposition when it asks for data again.
  Reply EndFile();
  // Reads the receiver's answer; `at_end` after ZEOF, where ZRINIT is the
  // file's success and not a stray. With a `wait`, a silence that long is
  // Silent instead of another wait.
  // `streaming`: the header interrupted the data, which goes on after one
  // that asks for nothing new.
  Reply HandleReply(bool at_end, uint16_t wait = 0, bool streaming = false);
  // A ZRPOS for the offset our last data frame starts at, sooner than that
  // frame could have reached the receiver.
  bool RepeatedReposition(uint32_t pos);
  bool SlowLine() const;
  // Repeats of a ZRPOS we have just obeyed that are here already were sent
  // before the receiver could see our answer, whatever the clock says.
  void DropQueuedRepeats(uint32_t pos);
  // When what has been sent so far will have crossed the line, at the pace
  // the receiver has shown.
  void AdvanceLineClock();
  // A ZDATA header goes out now.
  void FrameStarting();
  // The receiver acknowledged all of the frame: how fast it crossed.
  void AcknowledgedFrame();
  // Data starts at `pos` now (the offer's ZRPOS or a reposition); how fast
  // the receiver took good data since the last start.
  void StartedAt(uint32_t pos);
  void FinishSend();
  void AnswerCrcRequest();
  // A received position is taken only inside the file.
  bool ValidPosition(uint32_t pos) const;
  void MoveTo(uint32_t pos);

  ZmodemEngine& engine_;
  ZmodemLink& link_;
  // Data sent since the last ZDATA header (counted when the receiver has a
  // window).
  uint32_t window_count_ = 0;
  // Data let out unacknowledged once the line has lost some (0: no limit).
  // Ptys and pipes hold far more than a UART, and all of it is resent after
  // each ZRPOS.
  uint32_t error_window_ = 0;
  bool skipped_ = false;  // the receiver answered ZSKIP
  bool eof_sent_ = false;  // ZEOF went out for this file
  // The offset and time of the last reposition.
  static constexpr uint32_t kNoPosition = UINT32_MAX;
  uint32_t reposition_at_ = kNoPosition;
  int64_t repositioned_ns_ = 0;
  double bytes_per_ns_ = 0;  // the line's pace as the receiver saw it; 0 unknown
  int64_t line_clear_ns_ = 0;  // when all that was sent will have crossed
  int64_t clock_pos_ = 0, clock_ns_ = 0;  // the file position and time of its last look
  // The offset of the last ZDATA header, and when it reaches the receiver.
  int64_t frame_at_ = -1;
  int64_t frame_arrives_ns_ = 0;
  int64_t frame_started_ns_ = 0;
};

}  // namespace talvern
