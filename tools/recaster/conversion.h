#pragma once
// The two conversions of a length-framed message file: binary mail to a
// UNIX mailbox, binary news to a USENET batch.

#include <string>

#include "packet/output_file.h"
#include "packet/packet_reader.h"

// Every mailbox message begins with this line, the same for all of them.
inline constexpr std::string_view kMailboxSeparator =
    "From Recaster Wed Oct 23 09:15 GMT 1996\n";

// Mail text is read as lines of at most this many bytes (a longer line in
// pieces); every line or piece that begins with "From " gets a ">" first.
inline constexpr std::size_t kMaxMailLineBytes = 5119;

struct ConversionResult {
  enum class Status {
    Done,
    DamagedInput,  // a short length or text; see description
    ReadError,     // the input could not be read; errorNumber set
    WriteError,    // the output could not be written; errorNumber set
  };
  Status status = Status::Done;
  // For DamagedInput, what is wrong ("0000001.MSG ends inside message 3
  // (120 of 500 bytes)"); isShortLength tells a cut length field from cut
  // text.
  std::string description;
  bool isShortLength = false;
  int errorNumber = 0;
};

// Writes every message of input to *output as a mailbox: the separator
// line, then the text line by line, quoting "From " at the start of a line
// with ">". Line ends are copied as they are, so a text without a final
// line feed runs into the next separator. fileName names the input in a
// description.
ConversionResult convertToMailbox(PacketInput* input, OutputFile* output,
                                  const std::string& fileName);

// Writes every message of input to *output as a USENET batch: the line
// "#! rnews <length>", then the text unchanged.
ConversionResult convertToBatch(PacketInput* input, OutputFile* output,
                                const std::string& fileName);
