/*
 * Runs an NNTP client session against scripted server dialogues and compares three things: the
 * returned result, the state and error text left in the session, and the lines the client sent.
 * Dialogue joins a script to a connected session; script steps answer the client's commands in
 * order, so a test must list them in the order the commands go out. Reading the sent lines closes
 * the session and therefore ends a dialogue. Small helpers build jobs, scorers and long listings
 * or cut an article out of its buffer. The pipelined tests send several requests first and then
 * read the answers in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "nntp/nntp_parse.h"
#include "nntp/nntp_session.h"
#include "tests/support/failing_read_stream.h"
#include "tests/support/fake_nntp_server.h"
#include "tests/support/memory_source.h"
#include "tests/support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kGreeting = "200 news.test ready";
// The header line the tests have POST and IHAVE add.
constexpr std::string_view kNewsreaderHeader = "X-Newsreader: test 1.0";

// A reading session connected to a script whose steps follow the answer to
// MODE READER.
class Dialogue {
 public:
  // Works from the parameter, not from forPosting_: script_ is declared first and so initialized
  // first, and forPosting_ has no value yet while withModeReader runs.
  explicit Dialogue(Lines steps, bool forPosting = false)
      : script_(kGreeting, withModeReader(std::move(steps), forPosting)),
        forPosting_(forPosting) {
    // Runs after script_ is built because its port is needed. gtest's fatal assertions cannot
    // stand in a constructor, so the outcome is kept for the test to assert through isConnected().
    isConnected_ = session.connect("127.0.0.1", "fred", "secret",
                                   script_.port(), forPosting);
  }

  bool isConnected() const { return isConnected_; }

  // Closes the session (without QUIT) and returns what the client sent
  // after MODE READER.
  Lines sent() {
    // Closing first means the client can add nothing to the record while it is copied. The session
    // is unusable afterwards, so this comes after the last command of a test.
    session.close(false);
    Lines lines = script_.lines();
    // A reading session's first recorded line is MODE READER; dropping it lets expected lists
    // start with the command under test. A posting session sends none, so nothing is dropped
    // there. The empty check matters because erasing begin() of an empty vector is undefined.
    if (!forPosting_ && !lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  // Declared before script_, so it is constructed earlier and destroyed later than the server side
  // of the dialogue.
  NntpSession session;

 private:
  static Lines withModeReader(Lines steps, bool forPosting) {
    // Must match the erase in sent(): a reading session gets one extra answer in front here and
    // loses one recorded line there. If the two disagreed, every answer would be one command off.
    if (!forPosting) steps.insert(steps.begin(), "200 reader");
    return steps;
  }

  FakeNntpServer script_;
  bool forPosting_;
  bool isConnected_ = false;
};

// Fetches number of group on session; the job with its outcome.
FetchJob fetchJob(NntpSession& session, const std::string& group, long number,
                  bool headFirst, const Scorer* scorer = nullptr) {
  // The job's buffer is left at its default, which makes the article land in the session's own
  // buffer, where fetched() looks for it. The return value of fetchArticle is dropped because
  // callers read job.result, along with killReason and xref.
  FetchJob job;
  job.group = group;
  job.number = number;
  job.headFirst = headFirst;
  job.scorer = scorer;
  (void)session.fetchArticle(&job);
  return job;
}

// The article bytes of a fetch: the buffer up to its position.
std::string fetched(NntpSession& session) {
  // Cutting at tell() is needed because a fetch does not shorten the buffer: after a long article
  // and then a short one, contents() still shows the tail of the long one.
  return std::string(session.buffer().contents().substr(
      0, static_cast<std::size_t>(session.buffer().tell())));
}

// --- GROUP and NEXT --------------------------------------------------------

TEST(NntpSelectGroup, ReadsTheNumbersOrTellsRefusalFromSilence) {
  struct Case {
    const char* answer;
    SelectResult result;
    // An expected -9 is the value the test stores before the call, so it means that selectGroup
    // left the caller's variable untouched.
    long count, first, last;
    // The name that was asked for, not the one in the answer: the reply naming empty.group still
    // leaves alt.test as the current group.
    const char* currentGroup;
    // A nullptr here means the text is not compared, not that it must be empty.
    const char* errorText;
  };
  // The range rows sit around 32 and 64 bits. 2147483647 is 2^31-1 and is accepted; 8589934592 is
  // 2^33, which would become 0 if cut to 32 bits, and is refused. The next is the largest signed
  // 64-bit value, and the row of nines fits no 64-bit type, so the parser must notice overflow and
  // not wrap. A negative first number is refused as well.
  const Case cases[] = {
      {"211 5 1 100 alt.test", SelectResult::Selected, 5, 1, 100, "alt.test",
       nullptr},
      {"211 0 0 0 empty.group", SelectResult::Selected, 0, 0, 0, "alt.test",
       nullptr},
      // Left open by the protocol's users: missing numbers are 0.
      {"211 group selected", SelectResult::Selected, 0, 0, 0, "alt.test",
       nullptr},
      {"411 no such group", SelectResult::NoSuchGroup, -9, -9, -9, "",
       "GROUP alt.test:  411 no such group"},
      {"502 no permission", SelectResult::Refused, -9, -9, -9, "",
       "GROUP alt.test:  fatal (502 no permission)"},
      {"<drop>", SelectResult::Failed, -9, -9, -9, "",
       "GROUP alt.test:  no reply"},
      // Numbers that no newsrc can hold: the walk over them would not end.
      {"211 3 1 2147483647 alt.test", SelectResult::Selected, 3, 1, 2147483647,
       "alt.test", nullptr},
      {"211 3 1 8589934592 alt.test", SelectResult::Refused, -9, -9, -9, "",
       "GROUP alt.test:  article numbers out of range (211 3 1 8589934592 "
       "alt.test)"},
      {"211 3 1 9223372036854775807 alt.test", SelectResult::Refused, -9, -9,
       -9, "", nullptr},
      {"211 3 1 99999999999999999999999 alt.test", SelectResult::Refused, -9,
       -9, -9, "", nullptr},
      {"211 3 -4 10 alt.test", SelectResult::Refused, -9, -9, -9, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new dialogue for each row, so the empty currentGroup expected after a failure cannot be
    // left over from an earlier selection.
    Dialogue d({c.answer});
    ASSERT_TRUE(d.isConnected());
    long count = -9, first = -9, last = -9;
    EXPECT_EQ(c.result,
              d.session.selectGroup("alt.test", &count, &first, &last));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.first, first);
    EXPECT_EQ(c.last, last);
    EXPECT_EQ(c.currentGroup, d.session.currentGroup());
    // Selecting a group does not choose an article in it, so -1 holds after success and failure
    // alike.
    EXPECT_EQ(-1, d.session.currentArticle());
    // The session must remember the range as well as hand it out: next() falls back on the last
    // number when the server has no further article.
    if (c.result == SelectResult::Selected) {
      EXPECT_EQ(c.first, d.session.firstArticle());
      EXPECT_EQ(c.last, d.session.lastArticle());
    }
    if (c.errorText != nullptr) {
      EXPECT_EQ(c.errorText, d.session.errorText());
    }
    EXPECT_EQ(Lines{"GROUP alt.test"}, d.sent());
  }
}

TEST(NntpNext, StepsOrFallsBackToTheLastArticle) {
  // One step per command: 223 moves to article 17, 421 falls back to 30, the last number of the
  // GROUP answer, and both 412 and the dropped connection are failures.
  Dialogue d({"211 3 10 30 alt.test", "223 17 <a@b> retrieved",
              "421 no next article", "412 no group selected", "<drop>"});
  // Called without the three output pointers, which are optional; the range still has to reach the
  // session for the fallback below.
  ASSERT_EQ(SelectResult::Selected, d.session.selectGroup("alt.test"));
  long number = 0;
  EXPECT_EQ(NextResult::Stepped, d.session.next(&number));
  EXPECT_EQ(17, number);
  EXPECT_EQ(17, d.session.currentArticle());
  EXPECT_EQ(NextResult::NoNext, d.session.next(&number));
  // The 421 answer carries no article number. The 30 comes from the stored GROUP range 10 to 30,
  // and currentArticle() moves there too.
  EXPECT_EQ(30, number);
  EXPECT_EQ(30, d.session.currentArticle());
  EXPECT_EQ("NEXT:  421 no next article", d.session.errorText());
  // Only 421 says that nothing follows.
  EXPECT_EQ(NextResult::Failed, d.session.next(&number));
  // The number is 30 here as it was after 421, so a caller has to tell the two outcomes apart by
  // the result and not by the number.
  EXPECT_EQ(30, number);
  EXPECT_EQ(NextResult::Failed, d.session.next(&number));
  EXPECT_EQ((Lines{"GROUP alt.test", "NEXT", "NEXT", "NEXT", "NEXT"}),
            d.sent());
}

// --- ARTICLE ---------------------------------------------------------------

TEST(NntpFetchArticle, StoresTheArticleUnstuffed) {
  // In the data a leading dot is doubled and a lone dot ends the answer. So "..foo" is stored as
  // ".foo" and "..." as "..", in header and body alike, while the empty line before "..." is kept
  // as text.
  Dialogue d({"211 2 1 2 alt.test",
              "220 1 <a@b> article\n"
              "Subject: one\n"
              "..Odd: header begins with a dot\n"
              "\n"
              "body\n"
              "..foo\n"
              "\n"
              "...\n"
              ".",
              "220 2 <c@d> article\n"
              "Subject: two\n"
              "\n"
              "short\n"
              "."});
  EXPECT_EQ(FetchResult::Fetched,
            fetchJob(d.session, "alt.test", 1, false).result);
  EXPECT_EQ(
      "Subject: one\n.Odd: header begins with a dot\n\nbody\n.foo\n\n..\n",
      fetched(d.session));
  EXPECT_EQ(1, d.session.currentArticle());
  const long firstLength = d.session.buffer().tell();

  // The group is selected once; the buffer is overwritten from 0 and its
  // length is the position, with the earlier bytes beyond it stale.
  EXPECT_EQ(FetchResult::Fetched,
            fetchJob(d.session, "alt.test", 2, false).result);
  EXPECT_EQ("Subject: two\n\nshort\n", fetched(d.session));
  // The second article takes 20 bytes against 59 for the first. Reading contents() without the
  // position would show up to 39 old bytes behind it.
  EXPECT_LT(d.session.buffer().tell(), firstLength);
  EXPECT_EQ((Lines{"GROUP alt.test", "ARTICLE 1", "ARTICLE 2"}), d.sent());
}

TEST(NntpFetchArticle, EndsAtAnEarlyDotWithoutWaitingForABody) {
  // The "." comes before the empty line: a header without body. The next
  // command must find the connection in step.
  Dialogue d({"211 2 1 2 alt.test", "220 1 <a@b>\nSubject: no body\n.",
              "223 2 <c@d>"});
  EXPECT_EQ(FetchResult::Fetched,
            fetchJob(d.session, "alt.test", 1, false).result);
  // The second line end is the empty line that closes the header. The server sent none, yet the
  // session stores it, so header and body can be told apart in the buffer.
  EXPECT_EQ("Subject: no body\n\n", fetched(d.session));
  long number = 0;
  EXPECT_EQ(NextResult::Stepped, d.session.next(&number));
  EXPECT_EQ(2, number);
  EXPECT_EQ((Lines{"GROUP alt.test", "ARTICLE 1", "NEXT"}), d.sent());
}

TEST(NntpFetchArticle, SortsFailures) {
  struct Case {
    const char* name;
    // One string per answer; a multi-line answer holds its data lines after the status line.
    Lines steps;  // after the GROUP answer
    bool isHeadFirst;
    FetchResult result;
    // The text shows how far the fetch came: a break inside data gives "HEAD/ARTICLE aborted" or
    // "BODY/ARTICLE aborted", whereas a missing status line names the command and says "no reply".
    const char* errorText;
    Lines sent;  // after GROUP
  };
  // Unavailable lets a caller give the article up, while Failed keeps it for another try, so a
  // wrong sort loses articles or repeats requests. In the login row the session answers 480 with
  // AUTHINFO USER and PASS; after the 481 it does not repeat HEAD, and the error text is that of
  // the last AUTHINFO command.
  const Case cases[] = {
      {"no such article",
       {"423 no such article number"},
       false,
       FetchResult::Unavailable,
       "ARTICLE 4711:  423 no such article number",
       {"ARTICLE 4711"}},
      {"fatal",
       {"503 program fault"},
       false,
       FetchResult::Failed,
       "ARTICLE 4711:  fatal (503 program fault)",
       {"ARTICLE 4711"}},
      {"no answer",
       {"<drop>"},
       false,
       FetchResult::Failed,
       "ARTICLE 4711:  no reply",
       {"ARTICLE 4711"}},
      {"drop in the header",
       {"220 4711 <a@b>\nSubject: x\n<drop>"},
       false,
       FetchResult::Failed,
       "HEAD/ARTICLE aborted",
       {"ARTICLE 4711"}},
      {"drop in the body",
       {"220 4711 <a@b>\nSubject: x\n\nbody\n<drop>"},
       false,
       FetchResult::Failed,
       "BODY/ARTICLE aborted",
       {"ARTICLE 4711"}},
      // Only 423 and 430 say the article is gone; any other answer leaves
      // it to be fetched again.
      {"service ends",
       {"400 service discontinued"},
       false,
       FetchResult::Failed,
       "ARTICLE 4711:  400 service discontinued",
       {"ARTICLE 4711"}},
      {"internal fault",
       {"403 archive unreachable"},
       false,
       FetchResult::Failed,
       "ARTICLE 4711:  403 archive unreachable",
       {"ARTICLE 4711"}},
      {"group not selected any more",
       {"412 no newsgroup selected"},
       false,
       FetchResult::Failed,
       "ARTICLE 4711:  412 no newsgroup selected",
       {"ARTICLE 4711"}},
      {"login refused",
       {"480 login first", "381 password", "481 Authentication failed"},
       true,
       FetchResult::Failed,
       "AUTHINFO PASS:  481 Authentication failed",
       {"HEAD 4711", "AUTHINFO USER fred", "AUTHINFO PASS secret"}},
      {"HEAD unknown",
       {"430 no such article"},
       true,
       FetchResult::Unavailable,
       "HEAD 4711:  430 no such article",
       {"HEAD 4711"}},
      {"HEAD fatal",
       {"500 what?"},
       true,
       FetchResult::Failed,
       "HEAD 4711:  fatal (500 what?)",
       {"HEAD 4711"}},
      {"BODY expired",
       {"221 4711 <a@b>\nSubject: x\n.", "423 expired"},
       true,
       FetchResult::Unavailable,
       "BODY 4711:  423 expired",
       {"HEAD 4711", "BODY 4711"}},
      {"drop after HEAD",
       {"221 4711 <a@b>\nSubject: x\n.", "<drop>"},
       true,
       FetchResult::Failed,
       "BODY 4711:  no reply",
       {"HEAD 4711", "BODY 4711"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines steps = {"211 1 4711 4711 alt.test"};
    for (const std::string& step : c.steps) {
      // "<drop>" at the end of an answer: send the rest, then close.
      const std::size_t at = step.find("\n<drop>");
      // A bare "<drop>" has no line break in front and passes unchanged. "220 4711 <a@b>\nSubject:
      // x\n<drop>" is cut into "220 4711 <a@b>\nSubject: x" and "<close>", so the data stops
      // without its final dot.
      if (at == std::string::npos) {
        steps.push_back(step);
      } else {
        steps.push_back(step.substr(0, at));
        steps.push_back("<close>");
      }
    }
    Dialogue d(steps);
    EXPECT_EQ(c.result,
              fetchJob(d.session, "alt.test", 4711, c.isHeadFirst).result);
    EXPECT_EQ(c.errorText, d.session.errorText());
    // The table lists what follows GROUP, since fetchArticle selects the group by itself and that
    // line is the same in every row.
    Lines sent = {"GROUP alt.test"};
    sent.insert(sent.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(sent, d.sent());
  }
}

// The result is Failed and not Unavailable even for 411: the answer speaks about the group and
// says nothing about the article.
TEST(NntpFetchArticle, FailsWithoutArticleRequestWhenTheGroupCannotBeSelected) {
  Dialogue d({"411 no such group"});
  EXPECT_EQ(FetchResult::Failed,
            fetchJob(d.session, "alt.gone", 5, false).result);
  EXPECT_EQ("GROUP alt.gone:  411 no such group", d.session.errorText());
  EXPECT_EQ(Lines{"GROUP alt.gone"}, d.sent());
}

TEST(NntpFetchArticle, SelectsTheRequestedGroupWhenItChanges) {
  // GROUP goes out when the job's group differs from the session's current one. Three fetches thus
  // need five steps: two GROUP answers and three articles.
  Dialogue d({"211 1 1 1 alt.one", "220 1 <a@b>\nSubject: a\n\nx\n.",
              "211 1 5 5 alt.two", "220 5 <c@d>\nSubject: b\n\ny\n.",
              "220 5 <c@d>\nSubject: b\n\ny\n."});
  EXPECT_EQ(FetchResult::Fetched,
            fetchJob(d.session, "alt.one", 1, false).result);
  EXPECT_EQ(FetchResult::Fetched,
            fetchJob(d.session, "alt.two", 5, false).result);
  EXPECT_EQ("alt.two", d.session.currentGroup());
  // The range of alt.two has replaced that of alt.one, whose last article was 1.
  EXPECT_EQ(5, d.session.lastArticle());
  EXPECT_EQ(FetchResult::Fetched, fetchJob(d.session, "alt.two", 5, false)
                                      .result);  // same group: no new GROUP
  EXPECT_EQ((Lines{"GROUP alt.one", "ARTICLE 1", "GROUP alt.two", "ARTICLE 5",
                   "ARTICLE 5"}),
            d.sent());
}

TEST(NntpFetchArticle, StoresLinesWholeAndByteForByte) {
  // One line of 300000 characters has to come back unbroken and uncut, so the article path may not
  // rely on a fixed line length.
  const std::string longLine(300000, 'b');
  // The explicit length keeps the NUL in the middle, where a plain C string would end. 11 counts
  // the ten characters and the literal's own closing NUL, so the line also ends in a NUL byte.
  const std::string odd("nul\0cr\rend", 11);
  Dialogue d({"211 1 1 1 alt.test", "220 1 <a@b>\nSubject: long\n\n" +
                                        longLine + "\n" + odd +
                                        "\n.."
                                        "end\n."});
  EXPECT_EQ(FetchResult::Fetched,
            fetchJob(d.session, "alt.test", 1, false).result);
  EXPECT_EQ("Subject: long\n\n" + longLine + "\n" + odd + "\n.end\n",
            fetched(d.session));
}

// --- HEAD, scoring and BODY ------------------------------------------------

// A Scorer from a table of line -> score; records its calls.
struct ScoreTable {
  long threshold = 0;
  std::vector<std::pair<std::string, long>> scores;
  Lines calls;

  // The lambda holds a pointer to this table, so the table must outlive the Scorer and stay where
  // it is. The threshold is copied at this moment; changing it later has no effect on a Scorer
  // already made.
  Scorer scorer() {
    return Scorer{threshold,
                  [this](const std::string& group, const std::string& line) {
                    calls.push_back(group + "|" + line);
                    for (const auto& [text, score] : scores) {
                      // The first entry with the same text wins, and the comparison is exact.
                      if (text == line) return score;
                    }
                    // Written as 0L because the lambda's return type is deduced: both returns must
                    // be long, and a plain 0 would not compile.
                    return 0L;
                  }};
  }
};

TEST(NntpFetchArticle, HeadFirstKillsBelowTheThresholdOnly) {
  struct Case {
    const char* name;
    // The line scores are added up and the sum is compared at the end of the header; an article is
    // killed when the sum is below this value, not when it is equal.
    long threshold;
    std::vector<std::pair<std::string, long>> scores;
    FetchResult result;
    const char* killReason;
  };
  // With threshold -10 a sum of -10 is kept. In the "lifts it again" row the sum runs 0, -10, 10
  // and ends above 0, so the article is fetched. With threshold 5 and no scores the sum 0 is
  // already too low. Two fetched rows carry a killReason too, so the result alone tells whether
  // the article was killed.
  const Case cases[] = {
      {"subject sinks it",
       0,
       {{"Subject: buy now", -100}},
       FetchResult::Killed,
       "Subject: buy now"},
      {"the sinking line is the reason",
       0,
       {{"From: spammer", -10}},
       FetchResult::Killed,
       "From: spammer"},
      {"exactly the threshold saves",
       -10,
       {{"From: spammer", -10}},
       FetchResult::Fetched,
       "Subject: buy now"},
      {"a later line lifts it again",
       0,
       {{"From: spammer", -10}, {"Lines: 2", 20}},
       FetchResult::Fetched,
       "From: spammer"},
      {"positive threshold", 5, {}, FetchResult::Killed, "Subject: buy now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue d(
        {"211 1 7 7 alt.test",
         "221 7 <a@b> head\nSubject: buy now\nFrom: spammer\nLines: 2\n.",
         "222 7 <a@b> body\nline one\n.line two\n."});
    ScoreTable table{c.threshold, c.scores, {}};
    const Scorer scorer = table.scorer();
    const FetchJob job = fetchJob(d.session, "alt.test", 7, true, &scorer);
    EXPECT_EQ(c.result, job.result);
    EXPECT_EQ(c.killReason, job.killReason);
    // The same three calls are expected in every row: scoring goes on after the sum has sunk,
    // because a later line may raise it again.
    EXPECT_EQ((Lines{"alt.test|Subject: buy now", "alt.test|From: spammer",
                     "alt.test|Lines: 2"}),
              table.calls);
    Lines sent = {"GROUP alt.test", "HEAD 7"};
    // BODY is requested for a kept article alone; a killed one costs a single HEAD.
    if (c.result == FetchResult::Fetched) {
      sent.push_back("BODY 7");
      // The empty line between "Lines: 2" and "line one" is in neither answer and is put in by the
      // session. The server sent ".line two" with a single dot, and that dot is removed just as
      // the first of two would be.
      EXPECT_EQ(
          "Subject: buy now\nFrom: spammer\nLines: 2\n\nline one\nline two\n",
          fetched(d.session));
      EXPECT_EQ(7, d.session.currentArticle());
    }
    EXPECT_EQ(sent, d.sent());
  }
}

TEST(NntpFetchArticle, HeadFirstUnstuffsAndCutsTheReason) {
  // 209 characters in all. The scorer must get them uncut, or the table entry would not match and
  // the score of -1 would be lost; the shortening applies to killReason.
  const std::string subject = "Subject: " + std::string(200, 's');
  Dialogue d(
      {"211 1 7 7 alt.test", "221 7 <a@b>\n..dot: x\n" + subject + "\n."});
  // The entry for ".dot: x" scores 0, the same as no entry; what counts is the recorded call,
  // which shows that the doubled dot was removed before scoring.
  ScoreTable table{0, {{".dot: x", 0}, {subject, -1}}, {}};
  const Scorer scorer = table.scorer();
  const FetchJob job = fetchJob(d.session, "alt.test", 7, true, &scorer);
  EXPECT_EQ(FetchResult::Killed, job.result);
  EXPECT_EQ(subject.substr(0, kNntpKillReasonChars), job.killReason);
  EXPECT_EQ("alt.test|.dot: x", table.calls[0]);
}

TEST(NntpFetchArticle, HeadFirstWithoutScorerFetchesEverything) {
  Dialogue d({"211 1 7 7 alt.test", "221 7 <a@b>\nSubject: a\n.",
              "222 7 <a@b>\nbody\n."});
  EXPECT_EQ(FetchResult::Fetched,
            fetchJob(d.session, "alt.test", 7, true).result);
  // With a null scorer there is no threshold to fall below. The buffer then holds the same layout
  // as after ARTICLE: header, empty line, body.
  EXPECT_EQ("Subject: a\n\nbody\n", fetched(d.session));
}

TEST(NntpFetchArticle, ABrokenHeaderIsNoKill) {
  // Lines that never came might have saved the article: it stays unread.
  Dialogue d(
      {"211 1 7 7 alt.test", "221 7 <a@b>\nSubject: buy now", "<close>"});
  // The one line that arrives scores -100 against a threshold of 0. Had the header been ended by
  // its dot, the result would be Killed.
  ScoreTable table{0, {{"Subject: buy now", -100}}, {}};
  const Scorer scorer = table.scorer();
  EXPECT_EQ(FetchResult::Failed,
            fetchJob(d.session, "alt.test", 7, true, &scorer).result);
  EXPECT_EQ("HEAD/ARTICLE aborted", d.session.errorText());
}

TEST(NntpFetchArticle, KeepsOnlyTheFirstXrefLine) {
  for (const bool isHeadFirst : {false, true}) {
    SCOPED_TRACE(isHeadFirst ? "HEAD" : "ARTICLE");
    // "Xref:no.blank" is passed over because no blank follows the colon. "XREF: " matches whatever
    // its case and gives the value behind the blank. The later Xref line must not replace it.
    const std::string header =
        "Subject: x\nXref:no.blank a:1\nXREF: news.test alt.test:7 b.c:3\n"
        "Xref: news.test other:9\n";
    Lines steps = {"211 1 7 7 alt.test"};
    if (isHeadFirst) {
      steps.push_back("221 7 <a@b>\n" + header + ".");
      steps.push_back("222 7 <a@b>\nbody\n.");
    } else {
      // The extra line break supplies the empty line between header and body, which the HEAD and
      // BODY form above does not contain.
      steps.push_back("220 7 <a@b>\n" + header + "\nbody\n.");
    }
    Dialogue d(steps);
    const FetchJob job = fetchJob(d.session, "alt.test", 7, isHeadFirst);
    EXPECT_EQ(FetchResult::Fetched, job.result);
    EXPECT_EQ(std::optional<std::string>("news.test alt.test:7 b.c:3"),
              job.xref);
  }
}

TEST(NntpFetchArticle, XrefLinesInTheBodyAreNoHeader) {
  // The empty line ends the header, so the next line belongs to the body although it looks like a
  // header line.
  Dialogue d({"211 1 7 7 alt.test",
              "220 7 <a@b>\nSubject: x\n\nXref: news.test alt.test:99\n."});
  const FetchJob job = fetchJob(d.session, "alt.test", 7, false);
  EXPECT_EQ(FetchResult::Fetched, job.result);
  EXPECT_FALSE(job.xref);
}

TEST(NntpFetchArticle, XrefIsKeptAlsoForAKilledArticle) {
  Dialogue d({"211 1 7 7 alt.test",
              "221 7 <a@b>\nSubject: spam\nXref: news.test alt.test:7\n."});
  ScoreTable table{0, {{"Subject: spam", -1}}, {}};
  const Scorer scorer = table.scorer();
  const FetchJob job = fetchJob(d.session, "alt.test", 7, true, &scorer);
  EXPECT_EQ(FetchResult::Killed, job.result);
  // The value comes from the HEAD answer, as BODY is not requested for a killed article.
  EXPECT_EQ(std::optional<std::string>("news.test alt.test:7"), job.xref);
  EXPECT_EQ((Lines{"GROUP alt.test", "HEAD 7"}), d.sent());
}

// Each job can bring its article into a buffer of its own (as a worker
// with several requests in flight needs); the session's buffer stays.
TEST(NntpFetchArticle, WritesIntoTheJobsOwnBuffer) {
  Dialogue d({"211 2 1 2 alt.test", "220 1 <a@b>\nSubject: one\n\nx\n.",
              "220 2 <c@d>\nSubject: two\n\ny\n."});
  MemoryStream first;
  MemoryStream second;
  ASSERT_TRUE(first.openTemp(4096));
  ASSERT_TRUE(second.openTemp(4096));
  for (MemoryStream* buffer : {&first, &second}) {
    FetchJob job;
    job.group = "alt.test";
    // The buffer's address decides the number, so article 1 goes to first and article 2 to second.
    job.number = buffer == &first ? 1 : 2;
    job.buffer = buffer;
    EXPECT_EQ(FetchResult::Fetched, d.session.fetchArticle(&job));
  }
  // Both are compared after the second fetch, which shows that it did not touch the first buffer.
  EXPECT_EQ("Subject: one\n\nx\n", first.contents().substr(0, first.tell()));
  EXPECT_EQ("Subject: two\n\ny\n", second.contents().substr(0, second.tell()));
  // A position of 0 means that neither fetch wrote to the session's buffer.
  EXPECT_EQ(0, d.session.buffer().tell());
}

// --- Pipelined fetching ------------------------------------------------------

// The requests go out at once; the answers are read in the order asked.
TEST(NntpPipelinedFetch, ReadsTheAnswersInTheOrderAsked) {
  Dialogue d({"211 4 1 4 alt.test", "220 1 <a@b>\nSubject: one\n\nx\n.",
              "423 no such article number 2", "480 login please",
              "220 4 <g@h>\nSubject: four\n\n..z\n.", "503 program fault"});
  ASSERT_TRUE(d.isConnected());
  // sendFetchRequest does not select a group, unlike fetchArticle, so this has to be done before
  // the first request.
  ASSERT_EQ(SelectResult::Selected, d.session.selectGroup("alt.test"));
  std::vector<FetchJob> jobs(5);
  for (long n = 1; n <= 5; ++n) {
    FetchJob& job = jobs[static_cast<std::size_t>(n - 1)];
    job.group = "alt.test";
    job.number = n;
    // The loop reads nothing, so five requests are out before the first answer is taken.
    ASSERT_TRUE(d.session.sendFetchRequest(job));
  }
  struct Answer {
    FetchAnswer answer;
    FetchResult result;
    // A nullptr skips the comparison, as the buffer holds no article of this job.
    const char* article;  // in the session's buffer when fetched
  };
  // The 480 for article 3 is handed back as LoginWanted and no AUTHINFO is sent: its answer would
  // come behind those to requests 4 and 5, which are already out. Its result stays Failed, while 4
  // is read normally.
  const Answer answers[] = {
      {FetchAnswer::Done, FetchResult::Fetched, "Subject: one\n\nx\n"},
      {FetchAnswer::Done, FetchResult::Unavailable, nullptr},
      {FetchAnswer::LoginWanted, FetchResult::Failed, nullptr},
      {FetchAnswer::Done, FetchResult::Fetched, "Subject: four\n\n.z\n"},
      {FetchAnswer::Done, FetchResult::Failed, nullptr},
  };
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].number);
    EXPECT_EQ(answers[i].answer, d.session.readFetchAnswer(&jobs[i]));
    EXPECT_EQ(answers[i].result, jobs[i].result);
    if (answers[i].article != nullptr) {
      // Has to be compared inside the loop: these jobs share the session's buffer, and the next
      // article overwrites it from the start.
      EXPECT_EQ(answers[i].article, fetched(d.session));
    }
  }
  EXPECT_EQ("ARTICLE 5:  fatal (503 program fault)", d.session.errorText());
  // Article 4 is the last one that was fetched; the failed request 5 does not move the current
  // article.
  EXPECT_EQ(4, d.session.currentArticle());
  EXPECT_EQ((Lines{"GROUP alt.test", "ARTICLE 1", "ARTICLE 2", "ARTICLE 3",
                   "ARTICLE 4", "ARTICLE 5"}),
            d.sent());
}

// HEAD first: a kept header asks for its BODY behind the requests out.
TEST(NntpPipelinedFetch, AKeptHeaderWaitsInItsBufferForTheBody) {
  // The third step answers BODY 5, which is sent after both HEAD requests, so it comes behind the
  // answer to HEAD 6.
  Dialogue d({"211 2 5 6 alt.test", "221 5 <a@b> head\nSubject: keep\n.",
              "221 6 <c@d> head\nSubject: buy now\n.",
              "222 5 <a@b> body\nbody five\n."});
  ASSERT_EQ(SelectResult::Selected, d.session.selectGroup("alt.test"));
  ScoreTable table{0, {{"Subject: buy now", -100}}, {}};
  const Scorer scorer = table.scorer();
  // Separate buffers are needed here: the header of article 5 must survive while the answer for
  // article 6 is read.
  MemoryStream buffers[2];
  FetchJob jobs[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(buffers[i].openTemp(4096));
    jobs[i].group = "alt.test";
    jobs[i].number = 5 + i;
    jobs[i].headFirst = true;
    jobs[i].scorer = &scorer;
    jobs[i].buffer = &buffers[i];
    ASSERT_TRUE(d.session.sendFetchRequest(jobs[i]));
  }
  EXPECT_EQ(FetchAnswer::BodyDue, d.session.readFetchAnswer(&jobs[0]));
  // This flag in the job turns the next sendFetchRequest into BODY; without it HEAD 5 would be
  // asked again.
  EXPECT_TRUE(jobs[0].isBodyDue);
  // Sent before the answer to HEAD 6 has been read. That answer is still the next one due, which
  // is why jobs[1] is read first below.
  ASSERT_TRUE(d.session.sendFetchRequest(jobs[0]));
  EXPECT_EQ(FetchAnswer::Done, d.session.readFetchAnswer(&jobs[1]));
  EXPECT_EQ(FetchResult::Killed, jobs[1].result);
  EXPECT_EQ("Subject: buy now", jobs[1].killReason);
  EXPECT_EQ(FetchAnswer::Done, d.session.readFetchAnswer(&jobs[0]));
  EXPECT_EQ(FetchResult::Fetched, jobs[0].result);
  // The body is appended behind the kept header and an empty line, in the job's own buffer.
  EXPECT_EQ("Subject: keep\n\nbody five\n",
            buffers[0].contents().substr(0, buffers[0].tell()));
  EXPECT_EQ((Lines{"GROUP alt.test", "HEAD 5", "HEAD 6", "BODY 5"}), d.sent());
}

// A GROUP sent ahead of the requests: taken as selectGroup takes it, but a
// 480 is not met with a login; the answers after a failed GROUP are
// dropped whole, data lines and all, and the next answer is read in step.
TEST(NntpPipelinedFetch, AGroupSentAheadIsAnsweredFirst) {
  struct Case {
    const char* name;
    std::string groupAnswer;
    SelectResult result;
    const char* currentGroup;
    const char* errorText;
  };
  // 4294967296 is 2^32 and would turn into 0 if cut to 32 bits; it has to be refused as out of
  // range. The rows that fail leave no current group.
  const Case cases[] = {
      {"selected", "211 2 7 8 alt.test", SelectResult::Selected, "alt.test",
       nullptr},
      {"a login wanted", "480 login please", SelectResult::Refused, "",
       "GROUP alt.test:  480 login please"},
      {"no such group", "411 no such group", SelectResult::NoSuchGroup, "",
       "GROUP alt.test:  411 no such group"},
      {"numbers out of range", "211 1 1 4294967296 alt.test",
       SelectResult::Refused, "",
       "GROUP alt.test:  article numbers out of range "
       "(211 1 1 4294967296 alt.test)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers as a server with another group selected would give them.
    Dialogue d({c.groupAnswer, "220 7 <a@b>\nSubject: other\n\n..x\n.",
                "221 8 <c@d>\nSubject: other\n.", "111 20270102080000"});
    ASSERT_TRUE(d.isConnected());
    ASSERT_TRUE(d.session.sendGroupRequest("alt.test"));
    FetchJob jobs[2];
    for (int i = 0; i < 2; ++i) {
      jobs[i].group = "alt.test";
      jobs[i].number = 7 + i;
      // One request of each kind: ARTICLE 7 and HEAD 8. Their answers have different data, and
      // both must be dropped completely when the group fails.
      jobs[i].headFirst = i == 1;
      ASSERT_TRUE(d.session.sendFetchRequest(jobs[i]));
    }
    // The GROUP answer comes first on the connection, so it has to be read before any fetch answer
    // is read or dropped.
    EXPECT_EQ(c.result, d.session.readGroupAnswer());
    EXPECT_EQ(c.currentGroup, d.session.currentGroup());
    if (c.errorText != nullptr) {
      EXPECT_EQ(c.errorText, d.session.errorText());
      // One call for each request sent. Each takes the status line and the data up to the lone
      // dot; stopping at the status line would leave "Subject: other" to be read as the next
      // status.
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(d.session.dropFetchAnswer());
      // Dropping leaves the error text alone, so the cause of the failed GROUP can still be
      // reported.
      EXPECT_EQ(c.errorText, d.session.errorText());
    } else {
      EXPECT_EQ(8, d.session.lastArticle());
      EXPECT_EQ(FetchAnswer::Done, d.session.readFetchAnswer(&jobs[0]));
      EXPECT_EQ("Subject: other\n\n.x\n", fetched(d.session));
      // With no scorer the header is kept and the answer is BodyDue. The test goes no further, so
      // no BODY appears among the sent lines.
      EXPECT_EQ(FetchAnswer::BodyDue, d.session.readFetchAnswer(&jobs[1]));
    }
    std::string reply;
    // This shows that the connection is in step: a leftover answer or data line would be read here
    // in place of the 111 line.
    EXPECT_TRUE(d.session.command("DATE", &reply, 100, 111));
    EXPECT_EQ((Lines{"GROUP alt.test", "ARTICLE 7", "HEAD 8", "DATE"}),
              d.sent());
  }
}

TEST(NntpPipelinedFetch, GroupAheadFailsWhenTheConnectionEnds) {
  Dialogue d({"211 2 7 8 alt.test", "220 7 <a@b>\nSubject: cut", "<close>"});
  ASSERT_TRUE(d.session.sendGroupRequest("alt.test"));
  FetchJob job;
  job.group = "alt.test";
  job.number = 7;
  ASSERT_TRUE(d.session.sendFetchRequest(job));
  EXPECT_EQ(SelectResult::Selected, d.session.readGroupAnswer());
  // Taken before the drops so that they can be shown to add no error text of their own, even when
  // they fail.
  const std::string before = d.session.errorText();
  EXPECT_FALSE(d.session.dropFetchAnswer());  // the data broke off
  EXPECT_FALSE(d.session.dropFetchAnswer());
  EXPECT_EQ(before, d.session.errorText());
  // No second GROUP was sent; the call finds the connection ended. The failure also clears the
  // group that the first answer had selected.
  EXPECT_EQ(SelectResult::Failed, d.session.readGroupAnswer());
  EXPECT_EQ("GROUP alt.test:  no reply", d.session.errorText());
  EXPECT_EQ("", d.session.currentGroup());
  // A group name with a line break goes nowhere.
  EXPECT_FALSE(d.session.sendGroupRequest("alt.test\r\nQUIT"));
  // Sent as it stands, the name would form two commands, and the extra answer would put all later
  // ones out of step. The session rejects it before sending.
  EXPECT_EQ("GROUP alt.test:  command holds a line break; not sent",
            d.session.errorText());
}

// --- XHDR ------------------------------------------------------------------

TEST(NntpXhdr, CallsBackStartGroupAndEachLine) {
  Dialogue d(
      {"211 30 1 30 alt.test", "221 Lines follow\n3 10\n..7 dotted\n9 2\n."});
  ASSERT_EQ(SelectResult::Selected, d.session.selectGroup("alt.test"));
  Lines calls;
  EXPECT_TRUE(d.session.xhdr(
      "LINES", 1, 30, [&calls](XhdrKind kind, std::string_view text) {
        // Kind and text are joined into one string. "1:1" is the start with the first number of
        // the range, "2:alt.test" the current group, and "0:" marks a listing line with its
        // doubled dot already reduced.
        calls.push_back(std::to_string(static_cast<int>(kind)) + ":" +
                        std::string(text));
        return true;
      }));
  EXPECT_EQ((Lines{"1:1", "2:alt.test", "0:3 10", "0:.7 dotted", "0:9 2"}),
            calls);
  EXPECT_EQ((Lines{"GROUP alt.test", "XHDR LINES 1-30"}), d.sent());
}

TEST(NntpXhdr, RefusedIsNothingToList) {
  for (const char* answer :
       {"500 command not recognized", "412 no group", "<drop>"}) {
    SCOPED_TRACE(answer);
    Dialogue d({answer});
    int calls = 0;
    // The result is true even when the connection drops instead of answering, so true does not
    // prove that a listing came. The callback is not run at all, not even for start and group.
    EXPECT_TRUE(
        d.session.xhdr("LINES", 5, 50, [&calls](XhdrKind, std::string_view) {
          ++calls;
          return true;
        }));
    EXPECT_EQ(0, calls);
    EXPECT_EQ(Lines{"XHDR LINES 5-50"}, d.sent());
  }
}

TEST(NntpXhdr, StopsWhenTheCallbackSaysSoOrTheConnectionBreaks) {
  {
    Dialogue d({"221 follows\n1 a\n2 b\n3 c\n."});
    Lines lines;
    EXPECT_FALSE(d.session.xhdr("LINES", 1, 3,
                                [&lines](XhdrKind kind, std::string_view text) {
                                  // Start and group come before the lines and must return true, or
                                  // the listing would end before its first line.
                                  if (kind != XhdrKind::Line) return true;
                                  lines.emplace_back(text);
                                  // True after "1 a", false after "2 b", so "3 c" is not passed on
                                  // and xhdr reports false.
                                  return lines.size() < 2;
                                }));
    EXPECT_EQ((Lines{"1 a", "2 b"}), lines);
  }
  {
    Dialogue d({"221 follows\n1 a", "<close>"});
    // This callback asks to go on each time, so the false result comes from the listing that broke
    // off without its dot.
    EXPECT_FALSE(d.session.xhdr(
        "LINES", 1, 3, [](XhdrKind, std::string_view) { return true; }));
  }
}

TEST(NntpXhdr, KeepsAtMost198CharactersOfALine) {
  // 302 characters in all.
  const std::string longLine = "5 " + std::string(300, 'v');
  Dialogue d({"221 follows\n" + longLine + "\n6 x\n."});
  Lines lines;
  EXPECT_TRUE(d.session.xhdr("LINES", 5, 6,
                             [&lines](XhdrKind kind, std::string_view text) {
                               if (kind == XhdrKind::Line)
                                 lines.emplace_back(text);
                               return true;
                             }));
  // The part beyond the limit is thrown away and not passed on as a line of its own: "6 x" follows
  // directly, and the call still succeeds.
  EXPECT_EQ((Lines{longLine.substr(0, kNntpXhdrChars), "6 x"}), lines);
}

// --- XOVER -----------------------------------------------------------------

TEST(NntpXover, ChoosesTheRangeForm) {
  struct Case {
    long first, last;
    Lines sent;
  };
  // A range whose first number has reached or passed the last is sent open: 500 to 500 becomes
  // "500-", and so does 600 to 500 with "600-". The pair 0 and 0 is decided earlier and sends
  // nothing. A first number of 0 with a real last one is sent as it is.
  const Case cases[] = {
      {1, 5, {"XOVER 1-5"}},      {500, 500, {"XOVER 500-"}},  // open range
      {600, 500, {"XOVER 600-"}}, {0, 0, {}},  // nothing to list, nothing sent
      {0, 7, {"XOVER 0-7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "-" << c.last);
    Dialogue d({"224 overview follows\n500\tSubject\tFrom\n."});
    // Old content in the buffer: xover has to clear it, also in the row where nothing is sent and
    // the expected buffer is empty.
    ASSERT_EQ(2, d.session.buffer().puts("xx"));
    EXPECT_TRUE(d.session.xover(c.first, c.last));
    // Compared with the whole contents and not cut at tell(): unlike a fetch, xover leaves no
    // earlier bytes behind its text.
    EXPECT_EQ(c.sent.empty() ? "" : "500\tSubject\tFrom\n",
              std::string(d.session.buffer().contents()));
    EXPECT_EQ(c.sent, d.sent());
  }
}

TEST(NntpXover, ReportsRefusalAndBreak) {
  {
    Dialogue d({"412 no newsgroup selected"});
    EXPECT_FALSE(d.session.xover(1, 5));
    EXPECT_EQ("XOVER 1-5:  412 no newsgroup selected", d.session.errorText());
  }
  {
    Dialogue d({"224 overview follows\n1\ta\tb", "<close>"});
    EXPECT_FALSE(d.session.xover(1, 5));
    EXPECT_EQ("XOVER aborted", d.session.errorText());
    // Lines that came before the break stay in the buffer, so a caller must look at the result
    // before using them as a complete overview.
    EXPECT_EQ("1\ta\tb\n", std::string(d.session.buffer().contents()));
  }
}

TEST(NntpXover, KeepsLinesWholeUpToTheirLimit) {
  const std::string longLine = "1\t" + std::string(9000, 's') + "\tf";
  {
    Dialogue d({"224 overview follows\n" + longLine + "\n2\tb\n."});
    EXPECT_TRUE(d.session.xover(1, 5));
    EXPECT_EQ(longLine + "\n2\tb\n",
              std::string(d.session.buffer().contents()));
  }
  // The limit itself and one more, to fix on which side of it a line is still accepted.
  for (const std::size_t size :
       {kNntpOverviewLineChars, kNntpOverviewLineChars + 1}) {
    SCOPED_TRACE(size);
    // The article number and the tab take two characters, so the line is exactly size characters
    // long without its line end.
    const std::string line = "1\t" + std::string(size - 2, 'x');
    Dialogue d({"224 overview follows\n" + line + "\n."});
    const bool fits = size <= kNntpOverviewLineChars;
    EXPECT_EQ(fits, d.session.xover(1, 5));
    if (fits) {
      EXPECT_EQ(line + "\n", std::string(d.session.buffer().contents()));
    } else {
      // Never a cut line: the listing ends before it.
      EXPECT_EQ("XOVER:  listing too long", d.session.errorText());
      EXPECT_EQ("", std::string(d.session.buffer().contents()));
      // The rest of the answer is still unread, so the session gives up the connection and the
      // next command needs a new one.
      EXPECT_FALSE(d.session.isConnected());
    }
  }
}

// A listing answer of count lines "<n>\t<text>" for n = 1 .. count, ended.
std::string listing(const char* status, long count, const std::string& text) {
  // Every data line begins with a digit, so none can be mistaken for the final dot and none needs
  // a doubled one.
  std::string answer = std::string(status) + "\n";
  for (long n = 1; n <= count; ++n)
    answer += std::to_string(n) + "\t" + text + "\n";
  return answer + ".";
}

TEST(NntpListings, HoldOneLinePerArticleAndTheSlackAtMost) {
  const long range = 20;  // articles 1 to 20
  // The most lines accepted: one for each of the 20 articles and the slack on top. A server that
  // sends more is not followed to the end of its listing.
  const long bound = range + kNntpListingSlackLines;
  for (const bool isXover : {false, true}) {
    for (const long count : {bound, bound + 1}) {
      SCOPED_TRACE(testing::Message()
                   << (isXover ? "XOVER " : "XHDR ") << count << " lines");
      const bool fits = count <= bound;
      Dialogue d({listing(isXover ? "224 overview" : "221 lines", count, "x")});
      long seen = 0;
      if (isXover) {
        EXPECT_EQ(fits, d.session.xover(1, range));
        const std::string_view overview = d.session.buffer().contents();
        // Stored overview lines each end in one line break, so counting these gives the number of
        // lines.
        seen = std::count(overview.begin(), overview.end(), '\n');
        if (!fits) {
          EXPECT_EQ("XOVER:  listing too long", d.session.errorText());
          // The rest of the listing would answer the next command.
          EXPECT_FALSE(d.session.isConnected());
        }
      } else {
        EXPECT_EQ(fits,
                  d.session.xhdr("LINES", 1, range,
                                 [&seen](XhdrKind kind, std::string_view) {
                                   if (kind == XhdrKind::Line) ++seen;
                                   return true;
                                 }));
      }
      // With one line too many, the lines up to the bound are still delivered before the call
      // fails. So seen is bound in both rounds, and the result is what tells them apart.
      EXPECT_EQ(std::min(count, bound), seen);
    }
  }
}

// --- DATE, NEWGROUPS and LIST ----------------------------------------------

TEST(NntpListNewGroups, ChoosesNewGroupsOrListByTheTimeFile) {
  struct Case {
    const char* name;
    const char* fileContents;  // nullptr: no file
    const char* command;
    const char* answer;
  };
  // "19980807123456" becomes "980807 123456": the two century digits are dropped and date and time
  // are parted. A file that is missing, empty or holds no stamp leads to the full LIST. From
  // either listing only the names are kept, so "alt.new 0000000003 0000000001 y" is stored as
  // "alt.new".
  const Case cases[] = {
      {"stamp", "19980807123456\r\n", "NEWGROUPS 980807 123456 GMT",
       "231 new groups follow\nalt.new 0000000003 0000000001 y\nalt.other\n."},
      {"missing", nullptr, "LIST",
       "215 list follows\nalt.new 0000000003 0000000001 y\nalt.other\n."},
      {"empty", "", "LIST",
       "215 list follows\nalt.new 0000000003 0000000001 y\nalt.other\n."},
      {"word", "yesterday\r\n", "LIST",
       "215 list follows\nalt.new 0000000003 0000000001 y\nalt.other\n."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.fileContents != nullptr) dir.write("newstime", c.fileContents);
    // DATE is asked before the listing. A group created while the listing runs is then later than
    // the saved stamp and turns up in the next NEWGROUPS.
    Dialogue d({"111 20261221232944", c.answer});
    EXPECT_TRUE(d.session.listNewGroups(dir.file("newstime"), true));
    EXPECT_EQ("alt.new\nalt.other\n",
              std::string(d.session.buffer().contents()));
    // The digits of the 111 answer and a CR LF, the same form that the "stamp" row reads.
    EXPECT_EQ("20261221232944\r\n", dir.read("newstime"));
    // Replaced through a temporary file that is gone afterwards.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ("newstime", entry.path().filename().string());
      ++entries;
    }
    EXPECT_EQ(1, entries);
    EXPECT_EQ((Lines{"DATE", c.command}), d.sent());
  }
}

TEST(NntpListNewGroups, StampsTheClockWhenTheServerHasNoDate) {
  TempDir dir;
  Dialogue d({"500 command not recognized", "215 list follows\n."});
  // Taken before and after the call to enclose the stamp that listNewGroups takes from the clock.
  const std::string before = utcTimeStamp();
  EXPECT_TRUE(d.session.listNewGroups(dir.file("newstime"), true));
  const std::string after = utcTimeStamp();
  const std::string written = dir.read("newstime");
  // 14 digits and CR LF. This must be a fatal check, because substr(14) below throws when the
  // string is shorter.
  ASSERT_EQ(16u, written.size());
  EXPECT_EQ("\r\n", written.substr(14));
  // Digits of equal width, largest unit first, sort as text in the order of time, so comparing
  // strings is enough.
  EXPECT_LE(before, written.substr(0, 14));
  EXPECT_GE(after, written.substr(0, 14));
  EXPECT_EQ("", std::string(d.session.buffer().contents()));
}

TEST(NntpListNewGroups, LeavesTheTimeFileWhenAskedOrWhenTheListingFails) {
  {
    TempDir dir;
    dir.write("newstime", "19980807123456\r\n");
    Dialogue d({"111 20261221232944", "231 follows\nalt.new\n."});
    // With false the groups are listed as usual, but the stamp stays, so the same groups can be
    // listed again.
    EXPECT_TRUE(d.session.listNewGroups(dir.file("newstime"), false));
    EXPECT_EQ("19980807123456\r\n", dir.read("newstime"));
  }
  {
    TempDir dir;
    dir.write("newstime", "19980807123456\r\n");
    Dialogue d({"111 20261221232944", "231 follows\nalt.new", "<close>"});
    EXPECT_FALSE(d.session.listNewGroups(dir.file("newstime"), true));
    EXPECT_EQ("LIST/NEWGROUPS aborted", d.session.errorText());
    // The old stamp has to survive a listing that broke off: with the new one, groups from the
    // part not received would be left out next time.
    EXPECT_EQ("19980807123456\r\n", dir.read("newstime"));
  }
  {
    TempDir dir;
    dir.write("newstime", "19980807123456\r\n");
    Dialogue d({"111 20261221232944", "502 permission denied"});
    EXPECT_FALSE(d.session.listNewGroups(dir.file("newstime"), true));
    EXPECT_EQ("NEWGROUPS 980807 123456 GMT:  fatal (502 permission denied)",
              d.session.errorText());
    // Here DATE succeeded and the listing was refused, so a fresh stamp was at hand and still must
    // not be saved.
    EXPECT_EQ("19980807123456\r\n", dir.read("newstime"));
  }
  {
    // A time file that cannot be written is not reported.
    TempDir dir;
    Dialogue d({"111 20261221232944", "215 list\n."});
    EXPECT_TRUE(d.session.listNewGroups(dir.file("no/such/newstime"), true));
  }
}

// --- POST and IHAVE --------------------------------------------------------

// What the server read as the article: the lines up to the lone ".".
Lines articleLines(const Lines& sent, std::size_t from) {
  // A caller passes the index behind the command line. Lines come back as they were sent, with
  // doubled dots still in place, so a text line cannot be taken for the end.
  Lines lines;
  for (std::size_t i = from; i < sent.size() && sent[i] != "."; ++i) {
    lines.push_back(sent[i]);
  }
  return lines;
}

TEST(NntpPost, TransfersTheArticleWithTheNewsreaderLine) {
  const std::string article =
      "Newsgroups: alt.test\r\n"
      "Subject: hello\r\n"
      "X-Newsreader: another\r\n"
      "\r\n"
      ".sig\r\n"
      "\r\n"
      "..two\n"
      "last line";
  const std::string next = "Newsgroups: next.article\r\n";
  // Starts at offset 4, behind "junk": post() has to read from the stream's current position and
  // take the given number of bytes from there.
  Source source("junk" + article + next, 4);
  Dialogue d({"340 send article", "<block>240 article posted"}, true);
  ASSERT_TRUE(d.isConnected());
  EXPECT_EQ(PostResult::Done,
            d.session.post(&source.stream, static_cast<long>(article.size()),
                           kNewsreaderHeader));
  // The position ends right behind the article, at the first byte of the next one, which a caller
  // can then read without seeking.
  EXPECT_EQ(static_cast<long>(4 + article.size()), source.stream.tell());
  const Lines sent = d.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ("POST", sent[0]);
  // The added line goes in front of the first empty line, and the article's own X-Newsreader line
  // stays. ".sig" is sent as "..sig" and "..two" as "...two". The bare line feed after "..two" and
  // the missing one after "last line" both give complete lines.
  EXPECT_EQ((Lines{"Newsgroups: alt.test", "Subject: hello",
                   "X-Newsreader: another", std::string(kNewsreaderHeader), "",
                   "..sig", "", "...two", "last line"}),
            articleLines(sent, 1));
  EXPECT_EQ(".", sent.back());
}

TEST(NntpPost, SendsCrLfOnTheWireAndOneLineEndPerLine) {
  // The recorded lines lose their CR LF; here the raw bytes are checked.
  std::string received;
  // The script writes to received by reference, so received is declared before the server and
  // outlives it. Each line is closed by "|", which makes an additional empty line visible as
  // another "|".
  ScriptServer server([&received](ScriptConnection& c) {
    c.send("200 ready\r\n");
    std::string line;
    if (!c.readLine(&line)) return;  // POST
    c.send("340 go\r\n");
    while (c.readLine(&line) && line != ".") received += line + "|";
    c.send("240 ok\r\n");
    while (c.readLine(&line)) {
    }
  });
  NntpSession session;
  ASSERT_TRUE(session.connect("127.0.0.1", "", "", server.port(), true));
  Source source("A: b\r\n\r\nx\r\n");
  // 11 is the length of the whole source: 6 bytes for "A: b", 2 for the empty line and 3 for "x",
  // line ends included.
  EXPECT_EQ(PostResult::Done,
            session.post(&source.stream, 11, kNewsreaderHeader));
  session.close(false);
  // The script fills received, so it must have finished before the comparison; closing the session
  // lets its last read loop run out.
  server.waitIdle();
  EXPECT_EQ("A: b|" + std::string(kNewsreaderHeader) + "||x|", received);
}

TEST(NntpPost, AnArticleWithoutEmptyLineGetsNoAddedHeader) {
  // The added header takes its place at the empty line that ends the header. This article has
  // none, so it is sent as it is.
  const std::string article = "Newsgroups: alt.test\nSubject: x\n";
  Source source(article);
  Dialogue d({"340 go", "<block>240 ok"}, true);
  EXPECT_EQ(PostResult::Done,
            d.session.post(&source.stream, static_cast<long>(article.size()),
                           kNewsreaderHeader));
  EXPECT_EQ((Lines{"Newsgroups: alt.test", "Subject: x"}),
            articleLines(d.sent(), 1));
}

TEST(NntpPost, SplitsLongLinesAndStuffsOnlyTheLineStart) {
  // 6002 characters with a dot at both ends. The first must be doubled and the last must not,
  // although the line is too long to be handled like an ordinary one.
  const std::string longLine = "." + std::string(6000, 'q') + ".";
  const std::string article = "A: b\n\n" + longLine + "\n";
  Source source(article);
  Dialogue d({"340 go", "<block>240 ok"}, true);
  EXPECT_EQ(PostResult::Done,
            d.session.post(&source.stream, static_cast<long>(article.size()),
                           kNewsreaderHeader));
  EXPECT_EQ((Lines{"A: b", std::string(kNewsreaderHeader), "", "." + longLine}),
            articleLines(d.sent(), 1));
}

TEST(NntpPost, DropsNulBytesWithoutReadingPastTheArticle) {
  // The last line has no line end and holds a NUL; the next message of the
  // reply file (its length in front) follows at once.
  using namespace std::string_literals;  // literals that hold NUL bytes
  // The s suffix keeps the NUL bytes; a plain literal would end at the first. The article is 15
  // bytes long, of which the two NULs are not sent.
  const std::string article = "A: b\n\nli\0ne\nx\0y"s;
  const std::string next = "\0\0\0\x0e"s + "Next: one\n";
  Source source(article + next);
  Dialogue d({"340 go", "<block>240 ok"}, true);
  EXPECT_EQ(PostResult::Done,
            d.session.post(&source.stream, static_cast<long>(article.size()),
                           kNewsreaderHeader));
  // The NULs count towards the length though they are dropped. Reading on to make up for them
  // would take two bytes of the next message.
  EXPECT_EQ(static_cast<long>(article.size()), source.stream.tell());
  EXPECT_EQ((Lines{"A: b", std::string(kNewsreaderHeader), "", "line", "xy"}),
            articleLines(d.sent(), 1));
}

TEST(NntpPost, ArticleCutShortByAFailedReadIsNeverEnded) {
  const std::string article = "Newsgroups: alt.test\n\nline one\nline two\n";
  // Reading fails at offset 31, where "line two" begins, while the article is 40 bytes long.
  FailingReadStream source(article + "next",
                           static_cast<long>(article.find("line two")));
  Dialogue d({"340 go", "<block>240 ok"}, true);
  EXPECT_EQ(PostResult::Failed,
            d.session.post(&source, static_cast<long>(article.size()),
                           kNewsreaderHeader));
  // Even after the failed read the stream stands at the end of the article, so the next one can
  // still be found.
  EXPECT_EQ(static_cast<long>(article.size()), source.tell());
  const Lines sent = d.sent();
  // The lone dot would tell the server that the article is complete and have it accept the
  // shortened text. Closing without it leaves the transfer unfinished.
  EXPECT_EQ(sent.end(), std::find(sent.begin(), sent.end(), "."));
}

TEST(NntpPost, JudgesTheFinalAnswer) {
  struct Case {
    const char* answer;
    PostResult result;
    const char* errorText;
  };
  // Done also covers a duplicate, since the server has that article already and sending it again
  // is pointless. After 441 the number counts only when it follows directly as a code of its own:
  // "441 435 Duplicate" is Done, while "(code 435)" and "4350 bytes" remain refusals. Any other
  // answer refuses the article, and Failed is left for no answer at all.
  const Case cases[] = {
      {"240 article posted", PostResult::Done, nullptr},
      {"441 435 Duplicate", PostResult::Done,
       "POST:  article not accepted by server; not posted\n\t(441 435 "
       "Duplicate)"},
      {"435 Duplicate", PostResult::Done, "POST:  435 Duplicate"},
      // A rejection quoted behind 441 is a refusal like any other: the
      // article was not posted and must stay queued.
      {"441 437 Unwanted newsgroup", PostResult::Refused,
       "POST:  article not accepted by server; not posted\n\t(441 437 Unwanted "
       "newsgroup)"},
      {"441 posting failed", PostResult::Refused,
       "POST:  article not accepted by server; not posted\n\t(441 posting "
       "failed)"},
      {"441 posting failed (code 435)", PostResult::Refused,
       "POST:  article not accepted by server; not posted\n\t(441 posting "
       "failed (code 435))"},
      {"441 Article too large (4350 bytes)", PostResult::Refused,
       "POST:  article not accepted by server; not posted\n\t(441 Article too "
       "large (4350 bytes))"},
      {"440 posting not allowed", PostResult::Refused,
       "POST:  440 posting not allowed"},
      {"503 program fault", PostResult::Refused, "POST:  503 program fault"},
      {"<drop>", PostResult::Failed, "POST:  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string article = "Newsgroups: alt.test\n\nbody\n";
    Source source(article);
    Dialogue d({"340 go", std::string("<block>") + c.answer}, true);
    EXPECT_EQ(c.result,
              d.session.post(&source.stream, static_cast<long>(article.size()),
                             kNewsreaderHeader));
    // An error text can accompany Done: both duplicate rows set one, so a non-empty text is no
    // sign of failure.
    if (c.errorText != nullptr) {
      EXPECT_EQ(c.errorText, d.session.errorText());
    }
    // Holds for every outcome, so a caller working through several articles in one stream can go
    // on with the next.
    EXPECT_EQ(static_cast<long>(article.size()), source.stream.tell());
  }
}

TEST(NntpPost, RefusedPostSendsNoArticleAndSkipsIt) {
  const std::string article = "Newsgroups: alt.test\n\nbody\n";
  Source source(article + "next");
  Dialogue d({"440 posting not allowed"}, true);
  // The same 440 is Refused when it comes after the article. Here it answers the POST command
  // itself, the article was not offered to the server, and the result is Failed.
  EXPECT_EQ(PostResult::Failed,
            d.session.post(&source.stream, static_cast<long>(article.size()),
                           kNewsreaderHeader));
  EXPECT_EQ("POST:  440 posting not allowed", d.session.errorText());
  EXPECT_EQ(static_cast<long>(article.size()), source.stream.tell());
  EXPECT_EQ(Lines{"POST"}, d.sent());
}

TEST(NntpIhave, OffersTheArticleByItsMessageId) {
  struct Case {
    const char* name;
    Lines steps;
    PostResult result;
    Lines sent;
  };
  // 435 to the offer is Done, as the server does not want the article; 436 is Failed, so it can be
  // offered again. The code is compared whole, which keeps 4350 from passing as 435. Once the
  // article has been sent, 437 and 480 refuse it, and a broken connection is Failed.
  const Case cases[] = {
      {"taken",
       {"335 send it", "<block>235 article transferred"},
       PostResult::Done,
       {"IHAVE <a@b>"}},
      {"not wanted",
       {"435 article not wanted"},
       PostResult::Done,
       {"IHAVE <a@b>"}},
      {"try later",
       {"436 try again later"},
       PostResult::Failed,
       {"IHAVE <a@b>"}},
      {"code 4350 is no 435",
       {"4350 odd answer"},
       PostResult::Failed,
       {"IHAVE <a@b>"}},
      {"refused after transfer",
       {"335 send it", "<block>437 Missing Date"},
       PostResult::Refused,
       {"IHAVE <a@b>"}},
      // The article is gone: no AUTHINFO and no second ".".
      {"480 after transfer",
       {"335 send it", "<block>480 authentication required"},
       PostResult::Refused,
       {"IHAVE <a@b>"}},
      {"broken after transfer",
       {"335 send it", "<block><drop>"},
       PostResult::Failed,
       {"IHAVE <a@b>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = "Message-ID: <a@b>\r\nPath: x\r\n\r\nbody\r\n";
    // A second Message-ID line follows directly, so reading too far would show in the position
    // checked below.
    Source source(bytes + "Message-ID: <next@b>\r\n");
    Dialogue d(c.steps, true);
    EXPECT_EQ(c.result,
              d.session.ihave(&source.stream, static_cast<long>(bytes.size()),
                              "<a@b>", kNewsreaderHeader));
    EXPECT_EQ(static_cast<long>(bytes.size()), source.stream.tell());
    const Lines sent = d.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ("IHAVE <a@b>", sent[0]);
    // A first answer beginning with 3 asks for the article, so header, body and final dot must
    // follow. Otherwise the offer is the single line sent.
    if (c.steps[0][0] == '3') {
      EXPECT_EQ((Lines{"Message-ID: <a@b>", "Path: x",
                       std::string(kNewsreaderHeader), "", "body"}),
                articleLines(sent, 1));
      EXPECT_EQ(".", sent.back());
    } else {
      EXPECT_EQ(1u, sent.size());
    }
  }
}

TEST(NntpIhave, RefusesAnArticleWithoutMessageIdWithoutSending) {
  const std::string bytes = "Path: x\n\nbody\n";
  Source source(bytes);
  // The script has no steps because no command is expected; the list of sent lines is checked to
  // be empty.
  Dialogue d({}, true);
  EXPECT_EQ(PostResult::Refused,
            d.session.ihave(&source.stream, static_cast<long>(bytes.size()), "",
                            kNewsreaderHeader));
  EXPECT_EQ("IHAVE:  article has no Message-ID", d.session.errorText());
  // The article is skipped although nothing was sent, just as after a refused POST.
  EXPECT_EQ(static_cast<long>(bytes.size()), source.stream.tell());
  EXPECT_EQ(Lines{}, d.sent());
}

}  // namespace
