/*
 * Buffers the bytes of one upstream link and, on a timer, runs a frame receiver over them. Each
 * finished message goes to OnMessage, with LZO bodies restored first. Outgoing requests are packed
 * into one reused frame and handed to OnSend. Feed only appends, counts and starts the 50 ms
 * timer. ProcessTick runs Process and stops the timer once too few bytes remain for a frame. The
 * receiver calls back into Complete for messages and into Noted for header, trailer and completion
 * events. These update the counters, the two display strings and the Flow log, whose lines the
 * Show In, Show Out, Apply and Filter settings select.
 */
#include "net/MsgHandler.h"

#include <exception>

#include <fmt/printf.h>

#include "support/Clock.h"

TFormMsgHandler::TFormMsgHandler(boost::asio::io_context& io, const std::string& name)
    : Component(name, name + " Messages"), process_timer_(io, kProcessIntervalMs) {
  // 1 is only the starting value: before each run, Process overwrites it with the number from the
  // last Feed.
  receiver_.source = 1;
  receiver_.OnMessage.Set(this, &TFormMsgHandler::Complete);
  receiver_.OnNote.Set(this, &TFormMsgHandler::Noted);
  process_timer_.OnTimer.Set(this, &TFormMsgHandler::ProcessTick);
  flow_ = &AddLog("Flow");
  flow_->SetMaxLines(kFlowLines);
  AddSwitch("Show", show);
  AddSwitch("Show In", show_in);
  AddSwitch("Show Out", show_out);
  AddSwitch("Apply", apply);
  AddField("Filter", [this] { return filter; }, [this](const std::string& v) { filter = v; });
  AddField("Frame", [this] { return frame_display_; });
  AddField("Name", [this] { return name_display_; });
  AddCounter("Count", received_blocks_, Metric::Total("received_blocks_total"));
  AddCounter("RcvdBytes", received_bytes_, Metric::Total("received_bytes_total"));
  AddCounter("RejectBytes", [this] { return static_cast<double>(receiver_.RejectedBytes()); },
             Metric::Total("rejected_bytes_total"));
  AddCounter("Frames", [this] { return static_cast<double>(receiver_.Frames()); }, Metric::Total("frames_total"));
  AddCounter("BadFrames", bad_frames_, Metric::Total("bad_frames_total"));
  AddCounter("Undecodable", undecodable_, Metric::Total("undecodable_total"));
  AddCounter("WrCount", [this] { return static_cast<double>(buffer_.WritePosition()); },
             Metric::Total("buffer_written_bytes_total"));
  AddCounter("RdCount", [this] { return static_cast<double>(buffer_.ReadPosition()); },
             Metric::Total("buffer_read_bytes_total"));
  AddCommand("Reset", [this] { ResetCounters(); });
  AddCommand("Clear", [this] { flow_->Clear(); });
}

TFormMsgHandler::~TFormMsgHandler() {
  // destroying_ is set first, so a Process reached during teardown does nothing. The receiver is
  // stopped before the timer is disabled.
  destroying_ = true;
  receiver_.Stop();
  process_timer_.SetEnabled(false);
}

void TFormMsgHandler::Feed(const std::string&, int32_t number, TDateTime, std::span<const uint8_t> data) {
  if (data.empty()) return;
  // When the buffer takes fewer bytes than offered, the stream now has a gap. The receiver
  // abandons the frame in progress rather than join unrelated bytes.
  if (buffer_.Append(data) < static_cast<int32_t>(data.size())) receiver_.Abandon();
  ++received_blocks_;
  received_bytes_ += static_cast<int64_t>(data.size());
  // Only the latest source number is kept, so every message parsed on the next tick is tagged with
  // it.
  source_number_ = number;
  process_timer_.SetEnabled(true);
}

void TFormMsgHandler::ProcessTick() {
  Process();
  // With fewer unread bytes than one frame's overhead, no frame can complete. The timer stays off
  // until the next Feed turns it on.
  if (buffer_.UnreadCount() < kFrameOverhead) process_timer_.SetEnabled(false);
}

void TFormMsgHandler::Process() {
  if (destroying_) return;
  receiver_.source = source_number_;
  receiver_.Run(buffer_);
  if (!receiver_.InBody()) buffer_.Compact();
  // Every 20th pass overwrites the frame display with the pass count, for example "L40" on pass
  // 40, replacing what a header note last wrote.
  if (++passes_ % 20 == 0) frame_display_ = fmt::sprintf("L%lld", static_cast<long long>(passes_));
}

void TFormMsgHandler::Noted(const TReceiveNote& note) {
  switch (note.kind) {
    case TReceiveNote::Kind::HeaderAccepted:
      if (show)
        frame_display_ = fmt::sprintf("%s %lld %s %d", FormatDateTime("hh:nn:ss", Now()),
                                      static_cast<long long>(receiver_.Frames()), note.message.name,
                                      note.message.data_length);
      break;
    case TReceiveNote::Kind::BytesRejected:
      break;  // counted by the receiver, shown as "RejectBytes"
    case TReceiveNote::Kind::BadTrailer:
      ++bad_frames_;
      frame_display_ = "Bad";
      if (show_in)
        flow_->Add(FormatDateTime("hh:nn:ss:zzz ", Now()) + "In " + "Bad " +
                   fmt::sprintf("%s %d %c %c ", note.message.name, note.message.data_length,
                                static_cast<char>(note.found_body_end), static_cast<char>(note.found_end)));
      break;
    case TReceiveNote::Kind::CompleteFailed:
      name_display_ = std::string(note.error);
      break;
  }
}

void TFormMsgHandler::Complete(TReceivedMsg& message) {
  FlowLine('I', message.seq_no, message.name, message.body_format, message.data_length);
  if (message.body_format == kFormatLzo) {
    // The packed size is taken before restoring, so the undecodable display shows the size as
    // received next to the restored length and the result code.
    const int32_t packed = static_cast<int32_t>(message.data.size());
    const TDecompressResult r = RestoreBody(message);
    if (message.undecodable) {
      ++undecodable_;
      name_display_ = message.name + fmt::sprintf("%d %d %d", packed, static_cast<int>(r.output_length), r.code);
    }
  }
  // Every message reaches OnMessage, undecodable ones included; those are marked by
  // message.undecodable.
  OnMessage(message.source, message);
}

void TFormMsgHandler::FlowLine(char direction, SeqNo seq_no, const std::string& name, char format, int32_t length) {
  if (!(direction == 'I' ? show_in : show_out)) return;
  // With Apply on, only names matching Filter are logged. A format of 0 is shown as the raw
  // format.
  if (apply && !NameMatches(name, filter)) return;
  flow_->Add(std::string(1, direction) + " " + FormatDateTime("hh:nn:ss:zzz ", Now()) + " " +
             fmt::sprintf("%d %s %c %d", seq_no, name, format ? format : kFormatRaw, length));
}

bool TFormMsgHandler::SendMsg(int32_t id, char body_format, SeqNo seq_no, std::span<const uint8_t> data,
                              const std::string& name) {
  // frame_ is rebuilt by every send, so the span given to OnSend points into storage that the next
  // send overwrites.
  packet_.Pack(body_format, name, seq_no, frame_, data);
  // The outgoing line is logged even when OnSend is unset or refuses the frame.
  FlowLine('O', seq_no, name, body_format, static_cast<int32_t>(data.size()));
  if (!OnSend) return false;
  try {
    return OnSend(id, frame_);
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("Send: ") + e.what());
    return false;
  }
}

bool TFormMsgHandler::SendText(const std::string& name, const std::string& text, SeqNo seq_no) {
  return SendMsg(0, kFormatRaw, seq_no, AsBytes(text), name);
}

void TFormMsgHandler::ResetCounters() {
  // Only the buffer and receiver are reset; the blocks, bytes, bad-frame and undecodable counters
  // keep their values.
  buffer_.Clear();
  receiver_.Reset();
}
