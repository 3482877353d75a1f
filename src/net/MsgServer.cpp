/*
 * Sits between client sessions and the core. Incoming bytes run through each session's frame
 * reader; each resulting message is either dropped as undecodable or counted, written to the flow
 * view and passed to OnMessage. Outgoing bodies are packed into one shared frame_ and handed to
 * OnSend, and a refusal counts as a dropped frame. SendStream may compress a raw body first;
 * SendBuffer sends the body as given. ConfigureReaders only sets a flag, which ReceiveData copies
 * into the session's reader, so a change takes effect from that session's next data.
 */
#include "net/MsgServer.h"

#include <fmt/printf.h>

#include <stdexcept>

#include "protocol/UtilsLZO.h"
#include "support/Clock.h"

// Strips spaces and tabs at both ends; empty or all-blank text gives an empty string. For example,
// "  bcast. " gives "bcast.".
static std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

TFormMsgServer::TFormMsgServer() : Component("Messages", "Client Messages") {
  SetMenu("Sending", "Messages");
  SetMetricRole("client_messages");
  AddSwitch("Show In", show_in_);
  AddSwitch("Show Out", show_out_);
  AddSwitch("Apply", apply_);
  AddField("Template", [this] { return template_; }, [this](const std::string& v) { template_ = v; });
  AddCounter("Messages In", messages_in_, Metric::Total("received_total"));
  AddCounter("Messages Out", messages_out_, Metric::Total("sent_total"));
  AddCounter("Frames Dropped", frames_dropped_, CounterKind::Total);
  AddCounter("Rejected Bytes", [this] { return static_cast<double>(RejectedBytes()); }, CounterKind::Total);
  AddCounter("Undecodable", undecodable_, CounterKind::Total);
  AddCommand("Clear", [this] { Flow().Clear(); });
  Log();  // the component's own log view comes first
  flow_ = &AddLog("Message flow");
  flow_->SetMaxLines(15);
}

void TFormMsgServer::ConfigureReaders(bool decompress) { decompress_ = decompress; }

// ---------------------------------------------------------------- inbound

void TFormMsgServer::ReceiveData(TClientSession& client, std::span<const uint8_t> data) {
  client.reader.decompress = decompress_;
  try {
    // An exception out of ReadFrames is logged with the session's slot number, and reading of this
    // data stops there.
    client.ReadFrames(data, [this, &client](const TReceivedMsg& m) { OnFrameMessage(client, m); }, rejected_);
  } catch (const std::exception& e) {
    Log().AddStamped(fmt::sprintf("%d >", client.Slot()) + e.what());
  }
}

void TFormMsgServer::OnFrameMessage(TClientSession& client, const TReceivedMsg& message) {
  const int slot = client.Slot();
  // With decompression on, only a raw body that decoded cleanly passes; any other format is
  // dropped here.
  if (decompress_ && (message.undecodable || message.body_format != kFormatRaw)) {
    // No consumer can read it: a tick batch would become garbage records.
    ++undecodable_;
    // A format byte outside printable ASCII is logged as '?' so the log line stays readable.
    const char format = message.body_format >= ' ' && message.body_format <= '~' ? message.body_format : '?';
    Log().AddStamped(fmt::sprintf("%d >undecodable body (format %c, %d bytes) in %s: dropped", slot, format,
                                  message.data.size(), message.name));
    return;
  }
  // messages_in_ counts every accepted message, whether or not the flow view shows it.
  ++messages_in_;
  FlowLine('I', client.reader.connection_id, message.seq_no, message.name, message.body_format,
           static_cast<size_t>(message.data_length));
  try {
    // An exception from the core's handler is logged with slot and name and caught here, so the
    // reader goes on with the next frame.
    OnMessage(client, message);
  } catch (const std::exception& e) {
    Log().AddStamped(fmt::sprintf("%d >%s: ", slot, message.name) + e.what());
  }
}

// ---------------------------------------------------------------- outbound

bool TFormMsgServer::SendStream(TClientSession& client, char flag, SeqNo seq_no, std::span<const uint8_t> body,
                                std::string_view name) {
  std::span<const uint8_t> data = body;
  // Only raw bodies over 512 bytes are tried. When Compress returns false, the body goes raw under
  // its own flag. packed_ is reused across calls.
  if (flag == kFormatRaw && body.size() > kCompressAbove && Compress(body, packed_)) {
    data = packed_;
    flag = kFormatLzo;
  }
  packet_.Pack(flag, name, seq_no, frame_, data);
  // The flow line records the body's original length, not the packed one: a 2000-byte body sent as
  // 600 bytes shows 2000.
  FlowLine('O', client.record.session, seq_no, name, flag, body.size());
  return Send(client);
}

bool TFormMsgServer::SendBuffer(TClientSession& client, char flag, SeqNo seq_no, std::span<const uint8_t> body,
                                std::string_view name) {
  packet_.Pack(flag, name, seq_no, frame_, body);
  const bool sent = Send(client);
  // SendBuffer logs after sending, while SendStream logs before. Both count the frame in
  // messages_out_ even when OnSend refused it.
  FlowLine('O', client.record.session, seq_no, name, flag, body.size());
  return sent;
}

bool TFormMsgServer::Send(TClientSession& client) {
  const bool sent = OnSend(client, frame_);
  if (!sent) ++frames_dropped_;
  return sent;
}

void TFormMsgServer::FlowLine(char kind, int32_t session, SeqNo seq_no, std::string_view name, char flag,
                              size_t length) {
  // Outgoing frames are counted before the show check, so messages_out_ includes frames that
  // frames_dropped_ also counted.
  if (kind == 'O') ++messages_out_;
  if (!(kind == 'I' ? show_in_ : show_out_)) return;
  FlowNote(kind, std::to_string(session), seq_no, name, flag, length);
}

void TFormMsgServer::FlowNote(char kind, std::string_view who, SeqNo seq_no, std::string_view name, char flag,
                              size_t length) {
  if (!(kind == 'I' ? show_in_ : show_out_)) return;
  // The template is trimmed on every line, so stray blanks typed into the field do not break
  // matching.
  if (apply_ && !NameMatches(name, Trimmed(template_))) return;
  flow_->Add(std::string(1, kind) + " " + FormatDateTime("hh:nn:ss:zzz ", Now()) + " " + std::string(who) + " " +
             fmt::sprintf("%d %s %s %d", seq_no, std::string(name), std::string(1, flag), length));
}
