#pragma once
// Reads the articles of a news area's message file: binary news (each
// article framed by a 4-byte length) or a USENET batch (each article after
// a line "#! rnews <length>").

#include <string>

#include "packet/packet_reader.h"

// A batch line is read with a buffer of 100 bytes.
inline constexpr std::size_t kMaxBatchLineBytes = 99;

// One pass over one area's articles. Owns only its place in the file; one
// thread uses it.
class NewsAreaReader {
 public:
  enum class Format { BinaryNews, Batch };
  enum class [[nodiscard]] Status{Article, End, Damaged, ReadError};

  // Reads from *input, which must be at the start of the file. Does not own
  // it.
  NewsAreaReader(PacketInput* input, Format format);

  // Reads the next article's text into *text. After any status but Article
  // the reader stays at it.
  Status next(std::string* text);

  // What is wrong after Damaged ("0000002.msg ends inside message 3 (10 of
  // 200 bytes)", "0000002.msg: no article length before article 2: ..."), or
  // the system's error text after ReadError. fileName is the name to show.
  std::string describe(const std::string& fileName) const;

  // After End of binary news: the 1 to 3 bytes after the last article that
  // were passed over (too few for a length), or 0.
  long passedOverBytes() const { return passedOverBytes_; }

 private:
  Status nextInBatch(std::string* text);

  PacketInput* input_;
  Format format_;
  FrameReader frames_;
  FrameStatus frameStatus_ = FrameStatus::Message;
  Status last_ = Status::Article;
  int count_ = 0;
  std::string badLine_;
  unsigned long length_ = 0;
  long present_ = 0;
  long passedOverBytes_ = 0;
  int errorNumber_ = 0;
};
