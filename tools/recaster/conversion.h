#pragma once
// The two conversions of a length-framed message file: binary mail to a
// UNIX mailbox, binary news to a USENET batch.

#include <string>

#include "packet/output_file.h"
#include "packet/packet_reader.h"

// Every mailbox message begins with this line, the same for all of them.
inline constexpr std::string_view kMailboxSeparator =
    "From Recaster Wed Oct 23 09:15 GMT 1996\n";

// What one conversion did, and on a failure why.
struct ConversionResult {
  enum class Status {
    Done,
    DamagedInput,  // the file ends inside a message; see description
    ReadError,     // the input could not be read; errorNumber set
    WriteError,    // the output could not be written; errorNumber set
  };
  Status status = Status::Done;
  // For DamagedInput, what is wrong ("0000001.MSG ends inside message 3
  // (120 of 500 bytes)").
  std::string description;
  int errorNumber = 0;
  // For Done: the 1 to 3 bytes after the last whole message that were
  // passed over (too few for a length, so the file ends there), or 0.
  long passedOverBytes = 0;
};

// Writes every message of input to *output as a mailbox: the separator
// line, then the text line by line, quoting a line that begins with
// "From " with ">". Line ends are copied as they are; a text whose last
// line has no line feed gets one, so that the next separator begins a line
// of its own. fileName names the input in a description.
ConversionResult convertToMailbox(PacketInput* input, OutputFile* output,
                                  const std::string& fileName);

// Writes every message of input to *output as a USENET batch: the line
// "#! rnews <length>", then the text unchanged.
ConversionResult convertToBatch(PacketInput* input, OutputFile* output,
                                const std::string& fileName);
