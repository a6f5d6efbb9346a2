#include "base/deflate_link.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Gives every byte of compressed to link (in pieces of at most step bytes)
// and returns all that decompressing it gives, taken out in pieces of at
// most outStep bytes. Sets *failed when decompress failed.
std::string decompressAll(DeflateLink* link, const std::string& compressed,
                          std::size_t step, std::size_t outStep,
                          bool* failed = nullptr) {
  std::string text;
  std::size_t at = 0;
  std::string piece(outStep, '\0');
  for (;;) {
    while (link->hasInput()) {
      const ssize_t made = link->decompress(piece.data(), piece.size());
      if (made < 0) {
        if (failed != nullptr) *failed = true;
        return text;
      }
      if (made == 0) break;
      text.append(piece.data(), static_cast<std::size_t>(made));
    }
    if (at >= compressed.size()) return text;
    const std::size_t count =
        std::min({step, compressed.size() - at, link->inputRoomSize()});
    std::copy_n(compressed.data() + at, count, link->inputRoom());
    link->addInput(count);
    at += count;
  }
}

// Text as news is: repeated header names, varying numbers.
std::string newsText(int articles) {
  std::string text;
  for (int i = 0; i < articles; ++i) {
    text += "Path: news.example!not-for-mail\nFrom: someone@example.org\n";
    text += "Subject: article " + std::to_string(i) + "\n\n";
    text += "body line " + std::to_string(i * 7) + "\n.\n";
  }
  return text;
}

}  // namespace

TEST(DeflateLink, BatchesComeThroughWholeAtEachFlush) {
  std::unique_ptr<DeflateLink> sender = DeflateLink::start();
  std::unique_ptr<DeflateLink> receiver = DeflateLink::start();
  ASSERT_NE(nullptr, sender);
  ASSERT_NE(nullptr, receiver);
  struct Batch {
    std::vector<std::string> sends;  // the last one flushes
  };
  const Batch batches[] = {
      {{"ARTICLE 1\n"}},
      {{"ARTICLE 2\n", "ARTICLE 3\n", "ARTICLE 4\n"}},
      {{newsText(50)}},
      {{"", "QUIT\n"}},
  };
  for (const Batch& batch : batches) {
    SCOPED_TRACE(batch.sends.front());
    std::string wire;
    std::string expected;
    for (std::size_t i = 0; i < batch.sends.size(); ++i) {
      const bool flush = i + 1 == batch.sends.size();
      ASSERT_TRUE(sender->compress(batch.sends[i].data(), batch.sends[i].size(),
                                   flush, &wire));
      expected += batch.sends[i];
    }
    EXPECT_FALSE(sender->hasUnflushed());
    // A sync flush ends on the empty stored block 00 00 ff ff.
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(std::string("\0\0\xff\xff", 4), wire.substr(wire.size() - 4));
    // Decompressed with tiny input and output pieces, also across batches.
    EXPECT_EQ(expected, decompressAll(receiver.get(), wire, 3, 5));
  }
}

TEST(DeflateLink, HoldsBackUntilTheFlushAndShrinksNews) {
  std::unique_ptr<DeflateLink> sender = DeflateLink::start();
  std::unique_ptr<DeflateLink> receiver = DeflateLink::start();
  const std::string text = newsText(2000);
  std::string wire;
  ASSERT_TRUE(sender->compress(text.data(), text.size(), false, &wire));
  EXPECT_TRUE(sender->hasUnflushed());
  const std::string early = decompressAll(receiver.get(), wire, 4096, 4096);
  EXPECT_LT(early.size(), text.size()) << "zlib keeps the tail back";
  EXPECT_EQ(text.substr(0, early.size()), early);
  std::string rest;
  ASSERT_TRUE(sender->compress(nullptr, 0, true, &rest));
  EXPECT_EQ(text.substr(early.size()),
            decompressAll(receiver.get(), rest, 4096, 65536));
  EXPECT_LT((wire.size() + rest.size()) * 3, text.size())
      << "news text shrinks more than three times";
  // Nothing given, nothing to flush: no bytes at all.
  std::string none;
  ASSERT_TRUE(sender->compress(nullptr, 0, false, &none));
  EXPECT_TRUE(none.empty());
}

TEST(DeflateLink, RefusesWhatIsNoRawDeflateStream) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      // A zlib header (78 9c) is not raw deflate: block type 3 is invalid.
      {"zlib framing", std::string("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00", 9)},
      {"invalid block type", std::string("\xff\xff\xff\xff", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DeflateLink> receiver = DeflateLink::start();
    bool failed = false;
    errno = 0;
    (void)decompressAll(receiver.get(), c.bytes, 64, 64, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(EPROTO, errno);
  }
}
