#include "news/news_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/format.h"
#include "base/thread.h"
#include "tests/support/fake_nntp_server.h"
#include "tests/support/news_fixture.h"
#include "tests/support/output_capture.h"

namespace {

using Articles = std::vector<std::string>;

// Articles 1 .. count of group; the numbers in missing stay empty.
Articles groupArticles(const std::string& group, int count,
                       const std::set<int>& missing = {},
                       const std::string& extra = "") {
  Articles articles;
  for (int n = 1; n <= count; ++n) {
    articles.push_back(missing.count(n) != 0
                           ? std::string()
                           : makeArticle(group + " " + std::to_string(n), n,
                                         extra, ".dot line\nbody\n"));
  }
  return articles;
}

std::multiset<std::string> asSet(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

std::multiset<std::string> expected(const Articles& articles, int low,
                                    int high) {
  std::multiset<std::string> set;
  for (int n = low; n <= high; ++n)
    if (!articles[static_cast<std::size_t>(n - 1)].empty())
      set.insert(articles[static_cast<std::size_t>(n - 1)]);
  return set;
}

bool runFetch(WorkerPool& pool, int strategy) {
  OutputCapture out(1);
  return fetchNews(pool, strategy);
}

bool runFetch(NewsFixture& fixture, const RunOptions& options, int strategy) {
  return runFetch(fixture.pool(options), strategy);
}

// The closing statistics count the workers connected when the fetch ends;
// one whose connect is still under way then is not counted, and an
// in-memory fetch can end before the last of twenty connects. Holding
// GROUP with this until no worker connects any more makes the count
// cover them all. Waits up to about a minute; *pool is set before the
// fetch starts.
FakeNntpOptions holdGroupUntilConnected(const std::atomic<WorkerPool*>* pool,
                                        int threads) {
  FakeNntpOptions options;
  options.beforeGroupReply = [pool, threads] {
    for (int round = 0; round < 60000; ++round) {
      bool isConnecting = false;
      for (int w = 0; w < threads; ++w)
        if (pool->load()->state(w) == WorkerState::Connecting)
          isConnecting = true;
      if (!isConnecting) return;
      sleepMilliseconds(1);
    }
  };
  return options;
}

// Every strategy, with one worker (it also counts the lines), with more
// workers than groups, and with twenty: the packet holds exactly the
// unread articles, byte for byte, the newsrc marks exactly those, and a
// second run fetches nothing. Strategy 7 reads as 1 does.
TEST(FetchNews, FetchesExactlyTheUnreadArticlesWithEveryStrategy) {
  const Articles ab = groupArticles("a.b", 60);
  const Articles cd = groupArticles("c.d", 40, {3, 4, 5, 17, 30});
  const Articles ef = groupArticles("e.f", 5);
  struct Case {
    int strategy;
    int threads;
  };
  const Case cases[] = {{0, 4}, {1, 1}, {1, 20}, {2, 1}, {2, 4}, {7, 4}};
  for (const auto [strategy, threads] : cases) {
    SCOPED_TRACE(formatString("strategy %d, %d threads", strategy, threads));
    std::atomic<WorkerPool*> pool{nullptr};
    FakeNntpServer server({{"a.b", ab}, {"c.d", cd}, {"e.f", ef}},
                          holdGroupUntilConnected(&pool, threads));
    NewsFixture fixture;
    fixture.dir().write("newsrc", "a.b: 1-10,20-25\r\nc.d: 1\r\ne.f! 0\r\n");
    RunOptions options = fixture.options(server.port(), threads);
    pool = &fixture.pool(options);
    ASSERT_TRUE(runFetch(*pool, strategy));
    auto packet = fixture.packet();
    auto wantAb = expected(ab, 11, 19);
    wantAb.merge(expected(ab, 26, 60));
    EXPECT_EQ(wantAb, asSet(packet["a.b"]));
    EXPECT_EQ(expected(cd, 2, 40), asSet(packet["c.d"]));
    EXPECT_EQ(0u, packet.count("e.f"));
    EXPECT_EQ("a.b: 1-60\nc.d: 1-40\ne.f! 0\n", fixture.newsrcFile());
    for (const std::string& line : server.lines())
      EXPECT_EQ(std::string::npos, line.find("e.f"));
    EXPECT_NE(
        std::string::npos,
        fixture.log().find("kelpie: 78 articles read\n"
                           "kelpie: " +
                           std::to_string(threads) +
                           (threads == 1 ? " thread was" : " threads were") +
                           " connected successfully\n"))
        << fixture.log();

    FakeNntpServer again({{"a.b", ab}, {"c.d", cd}, {"e.f", ef}});
    options.nntp[0].port = again.port();
    ASSERT_TRUE(runFetch(fixture, options, strategy));
    for (const std::string& line : again.lines()) {
      EXPECT_NE(0u, line.rfind("ARTICLE", 0)) << line;
    }
  }
}

TEST(FetchNews, MarksCrossPostsByXrefUnlessTurnedOff) {
  const Articles ab = {makeArticle("cross", 1, "Xref: fake.test a.b:1 c.d:2\n"),
                       makeArticle("plain", 2)};
  const Articles cd = {makeArticle("c1", 1), ab[0]};
  for (bool processXref : {true, false}) {
    SCOPED_TRACE(processXref);
    FakeNntpServer server({{"a.b", ab}, {"c.d", cd}});
    NewsFixture fixture;
    fixture.dir().write("newsrc", "a.b: 0\r\nc.d: 1\r\n");
    RunOptions options = fixture.options(server.port(), 1);
    options.processXref = processXref;
    ASSERT_TRUE(runFetch(fixture, options, 1));
    EXPECT_EQ(processXref ? 0 : 1, server.requestsFor(2) - 1);  // a.b 2 too
    EXPECT_EQ(processXref ? 0u : 1u, fixture.packet()["c.d"].size());
    EXPECT_EQ("a.b: 1-2\nc.d: 1-2\n", fixture.newsrcFile());
  }
}

TEST(FetchNews, ScoreFileKillsByHeaderWithoutFetchingTheBody) {
  const Articles ab = {makeArticle("buy now", 1), makeArticle("hello", 2)};
  FakeNntpServer server({{"a.b", ab}});
  NewsFixture fixture;
  fixture.dir().write("newsrc", "a.b: 0\r\n");
  fixture.dir().write("score", "a.b {\r\n-100 subject: buy\r\n}\r\n");
  ASSERT_TRUE(runFetch(fixture, fixture.options(server.port(), 1), 1));
  const auto lines = server.lines();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "HEAD 1"));
  EXPECT_EQ(0, std::count(lines.begin(), lines.end(), "BODY 1"));
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "BODY 2"));
  EXPECT_EQ(Articles{ab[1]}, fixture.packet()["a.b"]);
  EXPECT_EQ("a.b: 1-2\n", fixture.newsrcFile());
  EXPECT_NE(std::string::npos,
            fixture.log().find("kelpie: article killed in a.b:\n"
                               "kelpie:       Subject: buy now\n"));
  EXPECT_NE(std::string::npos,
            fixture.log().find("kelpie: 1 article read, 1 article killed\n"));
}

TEST(FetchNews, ArticleCutOffByADropIsNeitherStoredNorMarked) {
  const Articles ab = groupArticles("a.b", 6);
  NewsFixture fixture;
  fixture.dir().write("newsrc", "a.b: 0\r\n");
  {
    FakeNntpOptions drop;
    drop.dropInArticle = 4;
    FakeNntpServer server({{"a.b", ab}}, drop);
    // An article left unread by a broken connection fails the fetch.
    EXPECT_FALSE(runFetch(fixture, fixture.options(server.port(), 2), 1));
  }
  const auto first = fixture.packet()["a.b"];
  EXPECT_EQ(0, std::count(first.begin(), first.end(), ab[3]));
  const std::string newsrc = fixture.newsrcFile();
  EXPECT_EQ(std::string::npos, newsrc.find("1-6")) << newsrc;
  FakeNntpServer server({{"a.b", ab}});
  ASSERT_TRUE(runFetch(fixture, fixture.options(server.port(), 2), 1));
  EXPECT_EQ(expected(ab, 1, 6), asSet(fixture.packet()["a.b"]));
  EXPECT_EQ("a.b: 1-6\n", fixture.newsrcFile());
}

TEST(FetchNews, CountsLinesToSkipTheGapsOfASparseGroup) {
  Articles ab(100);
  for (int n : {7, 30, 55, 80, 100}) ab[n - 1] = makeArticle("s", n);
  FakeNntpOptions sparse;
  sparse.groupReply = "211 5 1 100 a.b";
  FakeNntpServer server({{"a.b", ab}}, sparse);
  NewsFixture fixture;
  fixture.dir().write("newsrc", "a.b: 0\r\n");
  ASSERT_TRUE(runFetch(fixture, fixture.options(server.port(), 1), 1));
  EXPECT_EQ(5u, fixture.packet()["a.b"].size());
  EXPECT_EQ("a.b: 1-100\n", fixture.newsrcFile());
  const auto lines = server.lines();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "XHDR LINES 1-100"));
  // With one worker the listing ends before the first hand-out.
  const long requests = std::count_if(lines.begin(), lines.end(), [](auto& l) {
    return l.rfind("ARTICLE", 0) == 0;
  });
  EXPECT_EQ(5, requests);
  EXPECT_NE(std::string::npos,
            fixture.log().find("kelpie:    5 unread articles in a.b\n"));
}

TEST(FetchNews, SkipsAheadWithNextAfterTenMissingArticles) {
  Articles ab(800);
  ab[0] = makeArticle("one", 1);
  ab[1] = makeArticle("two", 2);
  ab[799] = makeArticle("last", 800);
  FakeNntpOptions noXhdr;
  noXhdr.hasXhdr = false;
  FakeNntpServer server({{"a.b", ab}}, noXhdr);
  NewsFixture fixture;
  fixture.dir().write("newsrc", "a.b: 0\r\n");
  ASSERT_TRUE(runFetch(fixture, fixture.options(server.port(), 1), 1));
  EXPECT_EQ(3u, fixture.packet()["a.b"].size());
  EXPECT_EQ("a.b: 1-800\n", fixture.newsrcFile());
  Articles requests;
  for (const std::string& line : server.lines())
    if (line.rfind("ARTICLE", 0) == 0 || line == "NEXT")
      requests.push_back(line);
  Articles want = {"ARTICLE 1", "ARTICLE 2"};
  for (int n = 3; n <= 12; ++n) want.push_back("ARTICLE " + std::to_string(n));
  want.push_back("NEXT");
  want.push_back("ARTICLE 800");
  EXPECT_EQ(want, requests);
}

// A server whose NEXT stops moving forward: every skip-ahead ends at the
// first NEXT that does not advance, marks nothing on its word, and the
// fetch goes on to the group's last article. (The server drops the
// connection after 100 such answers, so a client that keeps asking loses
// the rest of the group instead of hanging.)
TEST(FetchNews, SkipAheadEndsAtANextThatDoesNotAdvance) {
  Articles ab(300);
  for (int n : {1, 2, 3, 4, 5, 300}) ab[n - 1] = makeArticle("s", n);
  // The connection has read article 2 when the first walk starts (3-5 are
  // read already): NEXT sticks at once, or after stepping to 3 and 4.
  struct Case {
    long stuckAt;
    int nexts;  // one per ten misses, and the first walk's steps
  };
  for (const Case& c : {Case{2, 29}, Case{4, 31}}) {
    SCOPED_TRACE(formatString("stuck at %ld", c.stuckAt));
    FakeNntpOptions stuck;
    stuck.hasXhdr = false;
    stuck.nextStuckAt = c.stuckAt;
    FakeNntpServer server({{"a.b", ab}}, stuck);
    NewsFixture fixture;
    fixture.dir().write("newsrc", "a.b: 3-5\r\n");
    ASSERT_TRUE(runFetch(fixture, fixture.options(server.port(), 1), 1));
    EXPECT_EQ(asSet({ab[0], ab[1], ab[299]}), asSet(fixture.packet()["a.b"]));
    EXPECT_EQ("a.b: 1-300\n", fixture.newsrcFile());
    const auto lines = server.lines();
    EXPECT_EQ(c.nexts, std::count(lines.begin(), lines.end(), "NEXT"));
    EXPECT_EQ(1, server.requestsFor(300));
  }
}

TEST(FetchNews, ServesTheCommandsFileInsteadOfTheGroups) {
  const Articles c = groupArticles("comp.lang.c", 210);
  const Articles ab = groupArticles("a.b", 3);
  FakeNntpServer server({{"comp.lang.c", c}, {"a.b", ab}, {"new.group", ab}});
  NewsFixture fixture;
  fixture.dir().write("newsrc", "comp.lang.c: 1-99,106-107\r\na.b: 0\r\n");
  fixture.dir().write("commands",
                      "sendme comp.lang.c 100 105-107 200\r\n"
                      "fetch comp.lang.c 5\r\n"
                      "SENDME new.group 2\r\n"
                      "sendme no.such.group 1\r\n"
                      "sendme comp.lang.c 12,13");
  ASSERT_TRUE(runFetch(fixture, fixture.options(server.port(), 4), 1));
  auto packet = fixture.packet();
  EXPECT_EQ(asSet({c[99], c[104], c[199]}), asSet(packet["comp.lang.c"]));
  EXPECT_EQ(Articles{ab[1]}, packet["new.group"]);
  EXPECT_EQ(0u, packet.count("a.b"));  // the groups are not walked
  EXPECT_FALSE(fixture.dir().exists("commands"));
  EXPECT_EQ("comp.lang.c: 1-100,105-107,200\na.b: 0\nnew.group: 2\n",
            fixture.newsrcFile());
  const std::string log = fixture.log();
  for (const char* text :
       {"kelpie: ill command in commands file: fetch\n", "new.group added to ",
        "cannot select no.such.group:\n\tGROUP no.such.group:  411 No such "
        "group no.such.group\n\tunsubscribe group manually\n",
        "kelpie: comp.lang.c selected\n"}) {
    EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
  }
}

TEST(FetchNews, ReadOnlyLeavesNewsrcAndCommandsFile) {
  const Articles ab = groupArticles("a.b", 3);
  FakeNntpServer server({{"a.b", ab}});
  NewsFixture fixture;
  fixture.dir().write("newsrc", "a.b: 0\r\n");
  fixture.dir().write("commands", "sendme a.b 1\r\n");
  RunOptions options = fixture.options(server.port(), 2);
  options.readOnly = true;
  ASSERT_TRUE(runFetch(fixture, options, 1));
  EXPECT_EQ(Articles{ab[0]}, fixture.packet()["a.b"]);
  EXPECT_EQ("a.b: 0\n", fixture.newsrcFile());
  EXPECT_TRUE(fixture.dir().exists("commands"));
}

TEST(FetchNews, FailsWithoutAConnectionAndLeavesTheNewsrc) {
  NewsFixture fixture;
  fixture.dir().write("newsrc", "a.b: 0\r\n");
  int port = 0;
  {
    FakeNntpServer gone({});
    port = gone.port();
  }
  RunOptions options = fixture.options(port, 3);
  EXPECT_FALSE(runFetch(fixture, options, 1));
  EXPECT_NE(std::string::npos,
            fixture.log().find("kelpie: cannot connect to news server "
                               "127.0.0.1 (getNews):\n\tcannot open socket: "
                               "Connection refused\n"));
  options.nntp[0].host.reset();
  EXPECT_FALSE(runFetch(fixture, options, 1));
  EXPECT_NE(std::string::npos,
            fixture.log().find("kelpie: cannot connect to news server \b "
                               "(getNews):\n\tno news server defined\n"));
  EXPECT_EQ("a.b: 0\n", fixture.newsrcFile());
}

TEST(FetchNews, RunsWithTheConnectionsTheServerAccepts) {
  const Articles ab = groupArticles("a.b", 8);
  std::atomic<WorkerPool*> pool{nullptr};
  FakeNntpOptions two = holdGroupUntilConnected(&pool, 3);
  two.maxConnections = 2;
  FakeNntpServer server({{"a.b", ab}}, two);
  NewsFixture fixture;
  fixture.dir().write("newsrc", "a.b: 0\r\n");
  pool = &fixture.pool(fixture.options(server.port(), 3));
  ASSERT_TRUE(runFetch(*pool, 1));
  EXPECT_EQ(8u, fixture.packet()["a.b"].size());
  EXPECT_NE(
      std::string::npos,
      fixture.log().find("kelpie: 2 threads were connected successfully\n"))
      << fixture.log();
}

// The signal path's newsrc: the flush comes once the article under way is
// committed and no further one can begin (an article committed after the
// flush would be marked read without being on disk), and a failed flush
// leaves the newsrc as it was.
TEST(WriteNewsrcOnSignal, FlushesAfterTheLastCommitAndWritesOnlyIfItWorked) {
  struct Case {
    bool isFlushed;
    const char* newsrc;
  };
  const Case cases[] = {
      {true, "a.b: 1-4\n"},
      {false, "a.b: 1-3\n"},  // the articles come again next time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.isFlushed);
    NewsFixture fixture;
    fixture.dir().write("newsrc", "a.b: 1-3\r\n");
    RunOptions options = fixture.options(0, 1);
    WorkerPool& pool = fixture.pool(options);
    pool.loadNewsrc(options.newsrcPath);
    // An article between its copy into the packet and its mark.
    pool.commitLock().lock();
    std::atomic<bool> isCommitOver{false};
    int flushes = 0;
    bool wasCommitOver = false;
    bool wasClosed = false;
    bool couldCommit = true;
    const PacketFlush flush = [&] {
      ++flushes;
      wasCommitOver = isCommitOver.load();
      wasClosed = pool.isCommitClosed();
      Thread committer;  // a worker that tries to begin a commit now
      committer.start([&] {
        couldCommit = pool.commitLock().tryLock();
        if (couldCommit) pool.commitLock().unlock();
      });
      committer.join();
      return c.isFlushed;
    };
    std::atomic<bool> isWritten{false};
    Thread signalPath;
    signalPath.start([&] { isWritten = writeNewsrcOnSignal(pool, flush); });
    pool.newsrc().markRead("a.b", 4);
    isCommitOver = true;
    pool.commitLock().unlock();
    signalPath.join();
    EXPECT_EQ(1, flushes);
    EXPECT_TRUE(wasCommitOver);
    EXPECT_TRUE(wasClosed);
    EXPECT_FALSE(couldCommit);
    EXPECT_EQ(c.isFlushed, isWritten.load());
    EXPECT_EQ(c.newsrc, fixture.newsrcFile());
    EXPECT_TRUE(pool.isCommitClosed());
  }
}

}  // namespace

// With one connection the worker takes the numbers itself, one job for the
// whole group instead of one per article handed over from the walk's
// thread; with -P it keeps them in flight. The packet and the newsrc come
// out the same either way.
TEST(FetchNews, AWorkerTakesTheGroupsNumbersItself) {
  const Articles ab = groupArticles("a.b", 60, {7});
  for (const bool pipelining : {false, true}) {
    for (const int strategy : {0, 1}) {
      SCOPED_TRACE(
          formatString("strategy %d%s", strategy, pipelining ? ", -P" : ""));
      FakeNntpServer server({{"a.b", ab}});
      NewsFixture fixture;
      fixture.dir().write("newsrc", "a.b: 1-10\r\n");
      RunOptions options = fixture.options(server.port(), 1);
      options.pipelining = pipelining;
      WorkerPool& pool = fixture.pool(options);
      ASSERT_TRUE(runFetch(pool, strategy));
      EXPECT_EQ(expected(ab, 11, 60), asSet(fixture.packet()["a.b"]));
      EXPECT_EQ("a.b: 1-60\n", fixture.newsrcFile());
      // The connection, the group job, the line count and one article
      // window.
      EXPECT_LE(pool.jobsEnded(), 4u);
    }
  }
}
