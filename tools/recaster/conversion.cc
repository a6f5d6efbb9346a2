#include "tools/recaster/conversion.h"

// Both conversions read one message at a time (so memory is bounded by the
// largest message) and stop at the first fault: a file that ends inside a
// message or a failed read or write. The caller then throws the output
// away. One to three bytes after the last message are no fault: too few
// for a length, they end the file.

#include <cerrno>

#include "base/format.h"

namespace {

// The result for the status that ended a frame loop; frameStart is where
// the last frame began.
ConversionResult endOfFrames(FrameStatus status, const FrameReader& reader,
                             const PacketInput& input, long frameStart,
                             const std::string& fileName) {
  ConversionResult result;
  switch (status) {
    case FrameStatus::End:
    case FrameStatus::Message:
      break;
    case FrameStatus::ShortLength:
      // Fewer than 4 bytes cannot hold a length: the file ends before them.
      result.passedOverBytes = input.consumed() - frameStart;
      break;
    case FrameStatus::ShortText:
      result.status = ConversionResult::Status::DamagedInput;
      result.description = reader.describe(status, fileName);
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

// Appends one mail text as mailbox lines. Only a real line is quoted: the
// rest of a long line is no line start, however long the line is.
bool appendMailText(std::string_view text, OutputFile* output) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length =
        end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(0, length);
    if (line.starts_with("From ") && !output->append(">")) return false;
    if (!output->append(line)) return false;
    if (end == std::string_view::npos && !output->append("\n")) return false;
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
  long frameStart = input->consumed();
  while ((status = reader.next(&text)) == FrameStatus::Message) {
    if (!output->append(kMailboxSeparator) || !appendMailText(text, output))
      return writeFailed(*output);
    frameStart = input->consumed();
  }
  return endOfFrames(status, reader, *input, frameStart, fileName);
}

ConversionResult convertToBatch(PacketInput* input, OutputFile* output,
                                const std::string& fileName) {
  FrameReader reader(input);
  std::string text;
  FrameStatus status;
  long frameStart = input->consumed();
  while ((status = reader.next(&text)) == FrameStatus::Message) {
    const std::string line =
        formatString("#! rnews %lu\n", static_cast<unsigned long>(text.size()));
    if (!output->append(line) || !output->append(text))
      return writeFailed(*output);
    frameStart = input->consumed();
  }
  return endOfFrames(status, reader, *input, frameStart, fileName);
}
