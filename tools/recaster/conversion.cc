#include "tools/recaster/conversion.h"

// Both conversions read one message at a time (so memory is bounded by the
// largest message) and stop at the first fault: a damaged frame or a failed
// read or write. The caller then throws the output away.

#include <cerrno>

#include "base/format.h"

namespace {

// The result for the status that ended a frame loop.
ConversionResult endOfFrames(FrameStatus status, const FrameReader& reader,
                             const std::string& fileName) {
  ConversionResult result;
  switch (status) {
    case FrameStatus::End:
    case FrameStatus::Message:
      break;
    case FrameStatus::ShortLength:
    case FrameStatus::ShortText:
      result.status = ConversionResult::Status::DamagedInput;
      result.description = reader.describe(status, fileName);
      result.isShortLength = status == FrameStatus::ShortLength;
      break;
    case FrameStatus::ReadError:
      result.status = ConversionResult::Status::ReadError;
      result.errorNumber = errno;
      break;
  }
  return result;
}

ConversionResult writeFailed(const OutputFile& output) {
  ConversionResult result;
  result.status = ConversionResult::Status::WriteError;
  result.errorNumber = output.errorNumber();
  return result;
}

// Appends one mail text as mailbox lines.
bool appendMailText(std::string_view text, OutputFile* output) {
  while (!text.empty()) {
    const std::size_t length = linePieceLength(text, kMaxMailLineBytes);
    const std::string_view piece = text.substr(0, length);
    if (piece.starts_with("From ") && !output->append(">")) return false;
    if (!output->append(piece)) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

ConversionResult convertToMailbox(PacketInput* input, OutputFile* output,
                                  const std::string& fileName) {
  FrameReader reader(input);
  std::string text;
  FrameStatus status;
  while ((status = reader.next(&text)) == FrameStatus::Message) {
    if (!output->append(kMailboxSeparator) || !appendMailText(text, output))
      return writeFailed(*output);
  }
  return endOfFrames(status, reader, fileName);
}

ConversionResult convertToBatch(PacketInput* input, OutputFile* output,
                                const std::string& fileName) {
  FrameReader reader(input);
  std::string text;
  FrameStatus status;
  while ((status = reader.next(&text)) == FrameStatus::Message) {
    const std::string line =
        formatString("#! rnews %lu\n", static_cast<unsigned long>(text.size()));
    if (!output->append(line) || !output->append(text))
      return writeFailed(*output);
  }
  return endOfFrames(status, reader, fileName);
}
