#include "base/header_line.h"

#include "gtest/gtest.h"

namespace {

TEST(HeaderLine, NeedsNameColonAndBlankOrTab) {
  struct Case {
    const char* line;
    const char* name;
    bool isHeader;
  };
  const Case cases[] = {
      {"From: someone", "From", true},
      {"FROM: someone", "From", true},
      {"from:\tsomeone", "From", true},
      {"To: ", "To", true},
      {"To:someone", "To", false},  // no blank after the colon
      {"To:", "To", false},
      {"To :x", "To", false},
      {"Toast: x", "To", false},
      {"From someone", "From", false},  // the mbox separator line
      {"Fro", "From", false},
      {"", "To", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.isHeader, isHeaderLine(c.line, c.name));
  }
}

TEST(HeaderLine, NamesAFieldByTheMessageFormatsRule) {
  struct Case {
    const char* line;
    bool isField;
  };
  const Case cases[] = {
      {"Bcc: a", true},  {"Bcc:a", true},     {"BCC :a", true},
      {"bcc \t:", true}, {"Bcc:", true},      {"Bccx: a", false},
      {"Bcc a", false},  {"X-Bcc: a", false}, {"Bc", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.isField, isHeaderField(c.line, "Bcc"));
  }
}

}  // namespace
