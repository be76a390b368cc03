// The chunked record scanner against the whole-text one, the streaming gzip
// decoder, and downloads read ahead over a scripted store.
#include "record_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/buffer_pool.h"
#include "base/env.h"
#include "base/gzip.h"
#include "support/fakes.h"
#include "test_only_settings.h"

namespace kestrel {
namespace {

using testing::Gzip;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::string> WholeTextRecords(std::string_view text) {
  CefRecords records(text);
  std::vector<std::string> out;
  std::string_view record;
  while (records.Next(&record)) out.emplace_back(record);
  return out;
}

// Feeds `text` in the given chunk sizes (the last one repeats) and collects
// every record.
std::vector<std::string> ScanInChunks(RecordScanner& scanner, std::string_view text,
                                      const std::vector<size_t>& sizes) {
  std::vector<std::string> out;
  std::string_view record;
  size_t i = 0;
  while (!text.empty()) {
    const size_t n = std::min(text.size(), sizes[std::min(i++, sizes.size() - 1)]);
    scanner.Feed(text.substr(0, n));
    text.remove_prefix(n);
    while (scanner.Next(&record)) out.emplace_back(record);
  }
  scanner.Finish();
  while (scanner.Next(&record)) out.emplace_back(record);
  return out;
}

std::vector<std::string> Scan(std::string_view text, const std::vector<size_t>& sizes) {
  RecordScanner scanner;
  return ScanInChunks(scanner, text, sizes);
}

// Every way of cutting a text in two, and every chunk size, gives what the
// whole-text scanner gives.
TEST(RecordScannerTest, AnyChunkingGivesTheRecordsOfTheWholeText) {
  const std::vector<std::string> texts = {
      "CEF:1|a|b\nnoise\nhost CEF:1|c\r\nCEF:1|d",         // no final line feed
      "pre CEF:1|x CEF:1|y\n\n\nCEF:1|z\r\n",              // second marker stays inside
      "CEF:1CEF:1|after a false start\nCEF:0|no\nCEF:1|",  // partial marker, empty record body
      "\r\n\nCEF:1|\r",                                    // carriage return at the end
      "no records at all\nCEF:1 almost",
      "",
  };
  for (const std::string& text : texts) {
    const std::vector<std::string> want = WholeTextRecords(text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << "text \"" << text << "\" cut at " << cut);
      EXPECT_THAT(Scan(text, {cut == 0 ? text.size() + 1 : cut, text.size() + 1}),
                  ElementsAreArray(want));
    }
    for (size_t size = 1; size <= 7; ++size) {
      SCOPED_TRACE(::testing::Message() << "text \"" << text << "\" in chunks of " << size);
      EXPECT_THAT(Scan(text, {size}), ElementsAreArray(want));
    }
  }
}

// With version 0 asked for too, any chunking still gives what the whole-text
// reader gives, a marker of either version split at any border included.
TEST(RecordScannerTest, BothVersionsAcrossEveryBorder) {
  const CefVersions kBoth{.v0 = true, .v1 = true};
  const std::vector<std::string> texts = {
      "CEF:0|a\nhost CEF:1|b\nx CEF:0|c CEF:1|d\nCEF:2|no\nCEF:0",
      "CEF:0CEF:0|after a false start\nCEF:1CEF:0|y\r\nCEF:0|",
  };
  for (const std::string& text : texts) {
    CefRecords whole(text, kBoth);
    std::vector<std::string> want;
    std::string_view record;
    while (whole.Next(&record)) want.emplace_back(record);
    ASSERT_FALSE(want.empty());
    for (size_t size = 1; size <= 7; ++size) {
      SCOPED_TRACE(::testing::Message() << "text \"" << text << "\" in chunks of " << size);
      RecordScanner scanner(kMaxRecordBytes, kBoth);
      EXPECT_THAT(ScanInChunks(scanner, text, {size}), ElementsAreArray(want));
    }
  }
  EXPECT_THAT(Scan("CEF:0|a\nCEF:1|b\n", {3}), ElementsAre("CEF:1|b"));  // the default: 1 only
}

TEST(RecordScannerTest, CarriageReturnAndLineFeedSplitAtABorder) {
  // "\r" ends the first chunk, "\n" begins the next: the record keeps its
  // carriage return and ends there, as in the whole text.
  EXPECT_THAT(Scan("CEF:1|a\r\nCEF:1|b", {8}), ElementsAre("CEF:1|a\r", "CEF:1|b"));
  EXPECT_THAT(Scan("x CEF:1|a\r\n", {10, 1}), ElementsAre("CEF:1|a\r"));
}

TEST(RecordScannerTest, OverLongRecordsAreCutAndTheRestOfTheirLineDropped) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<size_t> chunks;
    std::vector<std::string> want;
    size_t cut;
  };
  // A limit of 10 bytes: "CEF:1|" and four more.
  const std::vector<Case> cases = {
      {"exactly the limit", "CEF:1|abcd\nCEF:1|e\n", {100}, {"CEF:1|abcd", "CEF:1|e"}, 0},
      {"one over, one chunk", "CEF:1|abcde\nCEF:1|e\n", {100}, {"CEF:1|abcd", "CEF:1|e"}, 1},
      {"one over, byte by byte", "CEF:1|abcde\nCEF:1|e\n", {1}, {"CEF:1|abcd", "CEF:1|e"}, 1},
      {"limit reached at a border, line feed next",
       "CEF:1|abcd\nCEF:1|e",
       {10, 100},
       {"CEF:1|abcd", "CEF:1|e"},
       0},
      {"a second marker in the dropped rest is no record",
       "CEF:1|abcdefgh CEF:1|hidden\nCEF:1|f",
       {3},
       {"CEF:1|abcd", "CEF:1|f"},
       1},
      {"no line feed at all",
       std::string("CEF:1|") + std::string(1000, 'x'),
       {7},
       {"CEF:1|xxxx"},
       1},
      {"several cut",
       "CEF:1|0123456\nCEF:1|0123456\nok CEF:1|\n",
       {5},
       {"CEF:1|0123", "CEF:1|0123", "CEF:1|"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordScanner scanner(10);
    EXPECT_THAT(ScanInChunks(scanner, c.text, c.chunks), ElementsAreArray(c.want));
    EXPECT_EQ(scanner.records_cut(), c.cut);
  }
}

// What NextPiece gave: each record joined from its pieces, and how many
// pieces it came in. Fails the test on pieces out of order.
struct PiecedScan {
  std::vector<std::string> records;
  std::vector<size_t> pieces;
};

PiecedScan ScanPiecesInChunks(RecordScanner& scanner, std::string_view text,
                              const std::vector<size_t>& sizes) {
  PiecedScan out;
  bool open = false;
  RecordPiece piece;
  auto take = [&] {
    while (scanner.NextPiece(&piece)) {
      EXPECT_EQ(piece.first, !open) << "a record began inside another, or a piece had no start";
      if (piece.first) {
        out.records.emplace_back();
        out.pieces.push_back(0);
      }
      out.records.back().append(piece.bytes);
      ++out.pieces.back();
      open = !piece.last;
    }
  };
  size_t i = 0;
  while (!text.empty()) {
    const size_t n = std::min(text.size(), sizes[std::min(i++, sizes.size() - 1)]);
    scanner.Feed(text.substr(0, n));
    text.remove_prefix(n);
    take();
  }
  scanner.Finish();
  take();
  EXPECT_FALSE(open) << "the last record never ended";
  return out;
}

// In pieces, a record over the limit arrives whole and uncounted, however
// the text is cut; one within the limit, or held whole by one chunk, comes
// as one piece. The first piece of a longer one is the limit's worth.
TEST(RecordScannerTest, PiecesCarryOverLongRecordsWhole) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<size_t> chunks;
    std::vector<size_t> pieces;  // per record
  };
  // A limit of 10 bytes: "CEF:1|" and four more.
  const std::vector<Case> cases = {
      {"exactly the limit, byte by byte", "CEF:1|abcd\nCEF:1|e\n", {1}, {1, 1}},
      {"one over, one chunk", "CEF:1|abcde\nCEF:1|e\n", {100}, {1, 1}},
      // Byte by byte, the line feed comes alone: an empty last piece.
      {"one over, byte by byte", "CEF:1|abcde\nCEF:1|e\n", {1}, {3, 1}},
      {"the limit held at a border, more after it", "CEF:1|abcdefg\nCEF:1|e", {10, 100}, {2, 1}},
      {"limit reached at a border, line feed next", "CEF:1|abcd\nCEF:1|e", {10, 100}, {1, 1}},
      {"a second marker inside is part of it",
       "x CEF:1|abcdefgh CEF:1|inside\nCEF:1|f",
       {3},
       {7, 1}},
      // The limit's worth, the rest of that chunk, 142 more, the end.
      {"no line feed at the end", "CEF:1|" + std::string(1000, 'x'), {7}, {145}},
      {"a marker split at a border begins a long one", "ab CEF:1|0123456789\n", {5, 4, 100}, {2}},
      {"several, long and short", "CEF:1|0123456\nCEF:1|0123456\nok CEF:1|\n", {5}, {2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordScanner scanner(10);
    const PiecedScan got = ScanPiecesInChunks(scanner, c.text, c.chunks);
    EXPECT_THAT(got.records, ElementsAreArray(WholeTextRecords(c.text)));
    EXPECT_THAT(got.pieces, ElementsAreArray(c.pieces));
    EXPECT_EQ(scanner.records_cut(), 0u);
  }
}

TEST(RecordScannerTest, PiecesMatchTheWholeTextForEveryChunkSize) {
  const std::string text = "a CEF:1|" + std::string(40, 'l') + "\r\nCEF:1|s\nb CEF:1|" +
                           std::string(25, 'm') + "\nCEF:1|" + std::string(11, 'n');
  const std::vector<std::string> want = WholeTextRecords(text);
  for (size_t size = 1; size <= text.size(); ++size) {
    SCOPED_TRACE(::testing::Message() << "chunks of " << size);
    RecordScanner scanner(10);
    EXPECT_THAT(ScanPiecesInChunks(scanner, text, {size}).records, ElementsAreArray(want));
  }
}

// A reader that takes a first piece and then reads whole records gets the
// next record, the rest of the long one dropped.
TEST(RecordScannerTest, NextAfterAFirstPieceDropsTheRestOfItsRecord) {
  RecordScanner scanner(10);
  RecordPiece piece;
  std::string_view record;
  scanner.Feed("CEF:1|abcdefgh");
  ASSERT_TRUE(scanner.NextPiece(&piece));
  EXPECT_EQ(piece.bytes, "CEF:1|abcd");
  EXPECT_TRUE(piece.first);
  EXPECT_FALSE(piece.last);
  EXPECT_FALSE(scanner.Next(&record));
  scanner.Feed("ijk CEF:1|hidden\nCEF:1|next\n");
  ASSERT_TRUE(scanner.Next(&record));
  EXPECT_EQ(record, "CEF:1|next");
}

TEST(RecordScannerTest, ResetStartsAfreshAndForgetsTheCount) {
  RecordScanner scanner(8);
  EXPECT_THAT(ScanInChunks(scanner, "CEF:1|long record\nCEF:1|pa", {30}),
              ElementsAre("CEF:1|lo", "CEF:1|pa"));
  EXPECT_EQ(scanner.records_cut(), 1u);
  scanner.Reset();
  EXPECT_THAT(ScanInChunks(scanner, "rtial\nCEF:1|b\n", {30}), ElementsAre("CEF:1|b"));
  EXPECT_EQ(scanner.records_cut(), 0u);
}

// ---------------------------------------------------------------------------

std::string InflateInPieces(std::string_view gz, size_t piece, Status* status) {
  GzipInflater inflater;
  std::string out;
  *status = Status::OK();
  while (!gz.empty() && status->ok()) {
    const size_t n = std::min(piece, gz.size());
    *status = inflater.Feed(gz.substr(0, n), [&](std::string_view d) {
      EXPECT_LE(d.size(), GzipInflater::kPieceBytes);
      out.append(d);
      return Status::OK();
    });
    gz.remove_prefix(n);
  }
  if (status->ok()) *status = inflater.Finish();
  return out;
}

// The blocks of the downloads come back through a pool: one that gave back
// a buffer still holding bytes, or kept one too small, would hand out
// records of an earlier block or grow again for every block.
TEST(BufferPoolTest, GivesBuffersBackEmptyAndKeepsOnlyLargeOnesUpToItsBound) {
  BufferPool pool(1024, 2);
  pool.Give(std::string("too small to keep"));
  std::string a = pool.Take();
  EXPECT_TRUE(a.empty());
  EXPECT_GE(a.capacity(), 1024u);
  std::string b = pool.Take();
  std::string c = pool.Take();
  a.assign(1500, 'a');  // grown beyond the size: still worth keeping
  b.assign(10, 'b');
  const char* const a_data = a.data();
  const char* const b_data = b.data();
  pool.Give(std::move(a));
  pool.Give(std::move(b));
  pool.Give(std::move(c));  // beyond the bound: freed

  std::string again_b = pool.Take();
  std::string again_a = pool.Take();
  std::string fresh = pool.Take();
  EXPECT_EQ(again_b.data(), b_data);
  EXPECT_EQ(again_a.data(), a_data);
  EXPECT_TRUE(again_a.empty());
  EXPECT_TRUE(again_b.empty());
  EXPECT_NE(fresh.data(), a_data);
  EXPECT_NE(fresh.data(), b_data);
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), 1024u);
}

TEST(GzipInflaterTest, DecodesMembersInAnyPiecesAndFailsOnCorruptOrCutStreams) {
  std::string big(300000, 'z');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  const std::string two_members = Gzip("first\n") + Gzip(big);
  std::string corrupt = Gzip(big);
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::string cut = Gzip(big).substr(0, Gzip(big).size() - 4);
  struct Case {
    std::string name;
    std::string gz;
    std::string want;  // when it decodes
    bool fails;
  };
  const std::vector<Case> cases = {
      {"two members", two_members, "first\n" + big, false},
      {"corrupt", corrupt, "", true},
      {"cut short", cut, "", true},
      {"trailing garbage", Gzip("a") + "xy", "", true},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.gz.size()}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      Status status;
      const std::string out = InflateInPieces(c.gz, piece, &status);
      EXPECT_EQ(!status.ok(), c.fails) << status.message();
      if (!c.fails) {
        EXPECT_EQ(out, c.want);
      } else {
        EXPECT_THAT(status.message(), HasSubstr("gzip: "));
      }
    }
  }
}

TEST(GzipInflaterTest, AFailingConsumerEndsTheDecodingWithItsOwnError) {
  GzipInflater inflater;
  int calls = 0;
  Status s = inflater.Feed(Gzip(std::string(1 << 20, 'q')), [&](std::string_view) {
    ++calls;
    return Status::Unavailable("consumer gone");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(s.IsUnavailable());
  EXPECT_EQ(s.message(), "consumer gone");
}

// ---------------------------------------------------------------------------

// A store of named bodies with ETags; every download is noted. Thread-safe:
// downloads read ahead run at once.
class FakeStore {
 public:
  struct Object {
    Object() = default;
    Object(std::string b, std::string e = "\"v1\"", Status f = Status())
        : body(std::move(b)), etag(std::move(e)), failure(std::move(f)) {}
    std::string body;
    std::string etag = "\"v1\"";
    Status failure;  // non-OK: the download fails with it
  };

  Status Fetch(const ObjectVersion& object, const std::string& if_match, BodySink& sink,
               size_t chunk) {
    Object found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fetches_.push_back(object.name + (if_match.empty() ? "" : " if " + if_match));
      auto it = objects_.find(object.name);
      if (it == objects_.end()) return Status::NotFound("no such object " + object.name);
      found = it->second;
      if (replace_after_fetch_.count(object.name)) {
        it->second = replace_after_fetch_[object.name];
        replace_after_fetch_.erase(object.name);
      }
    }
    if (!found.failure.ok()) return found.failure;
    if (!if_match.empty() && if_match != found.etag) {
      return Status::Unavailable("HTTP 412: the object changed");
    }
    HttpResponse head;
    head.status = 200;
    head.headers.emplace_back("ETag", found.etag);
    if (Status s = sink.Begin(head); !s.ok()) return s;
    for (size_t i = 0; i < found.body.size(); i += chunk) {
      if (Status s = sink.Write(std::string_view(found.body).substr(i, chunk)); !s.ok()) return s;
    }
    return Status::OK();
  }

  void Put(const std::string& name, Object object) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[name] = std::move(object);
  }
  // The next download of `name` sees its current body; later ones `next`.
  void ReplaceAfterNextFetch(const std::string& name, Object next) {
    std::lock_guard<std::mutex> lock(mu_);
    replace_after_fetch_[name] = std::move(next);
  }
  std::vector<std::string> fetches() {
    std::lock_guard<std::mutex> lock(mu_);
    return fetches_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::map<std::string, Object> replace_after_fetch_;
  std::vector<std::string> fetches_;
};

class NoTransport : public HttpTransport {
 public:
  Result<HttpResponse> Send(const HttpRequest&) override { return Status::Error("unused"); }
};

class ReadAheadTest : public ::testing::Test {
 protected:
  StreamOptions Options(int read_ahead, size_t chunk = 5) {
    StreamOptions options;
    options.fetch = [this, chunk](const ObjectVersion& object, const std::string& if_match,
                                  HttpTransport&, BodySink& sink, const std::function<bool()>&) {
      return store_.Fetch(object, if_match, sink, chunk);
    };
    options.new_transport = [this] {
      ++transports_;
      return std::make_unique<NoTransport>();
    };
    options.read_ahead = read_ahead;
    options.buffer_bytes = 64;  // small, so downloads wait on the forwarder
    options.stop = &stop_;
    options.gzip_failure = [](const ObjectVersion& object, const Status& why) {
      return object.name + " is not gzip: " + why.message();
    };
    return options;
  }

  static std::vector<std::string> All(RecordSource* records) {
    std::vector<std::string> out;
    std::string_view record;
    while (records->Next(&record)) out.emplace_back(record);
    return out;
  }

  std::vector<ObjectVersion> Objects(const std::vector<std::string>& names) {
    std::vector<ObjectVersion> objects;
    for (const std::string& name : names) objects.push_back(ObjectVersion{name, Time(), ""});
    return objects;
  }

  FakeStore store_;
  std::atomic<int> transports_{0};
  StopSource stop_;
};

TEST_F(ReadAheadTest, ObjectsComeInOrderWithPlainAndGzipBodiesBeyondTheBuffer) {
  std::string long_text;
  for (int i = 0; i < 200; ++i)
    long_text += "line " + std::to_string(i) + " CEF:1|r" + std::to_string(i) + "\n";
  store_.Put("a", {long_text});
  store_.Put("b.gz", {Gzip(long_text)});
  store_.Put("c", {"CEF:1|c"});
  const std::vector<ObjectVersion> objects = Objects({"a", "b.gz", "c"});
  ReadAhead downloads(objects, Options(2));
  const std::vector<std::string> want = WholeTextRecords(long_text);
  for (const ObjectVersion& object : objects) {
    std::unique_ptr<StreamedRecords> records = downloads.Open(object);
    ASSERT_TRUE(records->WaitForAnswer().ok());
    EXPECT_THAT(All(records.get()), object.name == "c" ? ElementsAreArray({std::string("CEF:1|c")})
                                                       : ElementsAreArray(want))
        << object.name;
    EXPECT_TRUE(records->status().ok()) << records->status().message();
  }
  // Connections are kept for later downloads: never more than run at once.
  EXPECT_LE(transports_.load(), 3);
}

TEST_F(ReadAheadTest, FailuresComeWithTheirClass) {
  store_.Put("gone-bad", {"CEF:1|x", "\"v1\"", Status::Permanent("refused for itself")});
  std::string corrupt = Gzip("CEF:1|lost\n");
  corrupt.resize(corrupt.size() - 6);
  store_.Put("corrupt.gz", {corrupt});
  const std::vector<ObjectVersion> objects = Objects({"missing", "gone-bad", "corrupt.gz"});
  ReadAhead downloads(objects, Options(4));

  std::unique_ptr<StreamedRecords> missing = downloads.Open(objects[0]);
  EXPECT_TRUE(missing->WaitForAnswer().IsNotFound());
  std::unique_ptr<StreamedRecords> refused = downloads.Open(objects[1]);
  EXPECT_TRUE(refused->WaitForAnswer().IsPermanent());
  std::unique_ptr<StreamedRecords> broken = downloads.Open(objects[2]);
  // A small corrupt object gives none of its records before it fails.
  EXPECT_THAT(All(broken.get()), ElementsAre());
  EXPECT_TRUE(broken->status().IsPermanent());
  EXPECT_THAT(broken->status().message(), HasSubstr("corrupt.gz is not gzip: gzip: "));
}

TEST_F(ReadAheadTest, RestartFetchesTheSameVersionAgainAndAChangedObjectFails) {
  store_.Put("same", {"CEF:1|s1\nCEF:1|s2\n"});
  store_.Put("changed", {"CEF:1|old1\nCEF:1|old2\n", "\"v1\""});
  store_.ReplaceAfterNextFetch("changed", {"CEF:1|new\n", "\"v2\""});
  const std::vector<ObjectVersion> objects = Objects({"same", "changed"});
  ReadAhead downloads(objects, Options(0));

  std::unique_ptr<StreamedRecords> same = downloads.Open(objects[0]);
  std::string_view record;
  ASSERT_TRUE(same->Next(&record));
  EXPECT_EQ(record, "CEF:1|s1");
  ASSERT_TRUE(same->Restart().ok());
  EXPECT_THAT(All(same.get()), ElementsAre("CEF:1|s1", "CEF:1|s2"));
  EXPECT_TRUE(same->status().ok());
  same.reset();

  std::unique_ptr<StreamedRecords> changed = downloads.Open(objects[1]);
  ASSERT_TRUE(changed->Next(&record));
  EXPECT_EQ(record, "CEF:1|old1");
  ASSERT_TRUE(changed->Restart().ok());
  // Never a mix: the new version is refused, and the file fails as transient.
  EXPECT_THAT(All(changed.get()), ElementsAre());
  EXPECT_TRUE(changed->status().IsUnavailable());
  EXPECT_THAT(store_.fetches(),
              ElementsAre("same", "same if \"v1\"", "changed", "changed if \"v1\""));
}

TEST_F(ReadAheadTest, AStopEndsTheWaitAndWhatWasReadAheadIsDropped) {
  std::string big;
  // Several blocks' worth, so most of it is still to come at the stop.
  constexpr int kRecords = 200000;
  for (int i = 0; i < kRecords; ++i) big += "CEF:1|" + std::to_string(i) + "\n";
  store_.Put("a", {big});
  store_.Put("b", {big});
  store_.Put("c", {big});
  const std::vector<ObjectVersion> objects = Objects({"a", "b", "c"});
  {
    ReadAhead downloads(objects, Options(2));
    std::unique_ptr<StreamedRecords> a = downloads.Open(objects[0]);
    std::string_view record;
    ASSERT_TRUE(a->Next(&record));
    stop_.Request();
    int more = 0;
    while (a->Next(&record)) ++more;
    // Only what was buffered before the stop may still come.
    EXPECT_LT(more, kRecords / 2);
    EXPECT_TRUE(a->status().IsUnavailable());
    EXPECT_THAT(a->status().message(), HasSubstr("stopping"));
  }  // b and c, waiting on full buffers, are abandoned here
}

TEST_F(ReadAheadTest, OutOfOrderOpensStillGiveTheObjectAsked) {
  store_.Put("a", {"CEF:1|a"});
  store_.Put("b", {"CEF:1|b"});
  const std::vector<ObjectVersion> objects = Objects({"a", "b"});
  ReadAhead downloads(objects, Options(1));
  ObjectVersion elsewhere{"b", Time(), ""};
  std::unique_ptr<StreamedRecords> b = downloads.Open(elsewhere);
  EXPECT_THAT(All(b.get()), ElementsAre("CEF:1|b"));
}

TEST(ReadAheadSettingTest, TheTestOnlyTextIsCheckedAndApplied) {
  EXPECT_EQ(PassTuning().read_ahead, kReadAheadObjects);
  struct Case {
    const char* text;
    int read_ahead;  // -1: refused, the default kept
  };
  const Case kCases[] = {{"0", 0},   {"4", 4},   {"64", 64}, {"", -1},
                         {"-1", -1}, {"65", -1}, {"2x", -1}, {" 3", -1}};
  for (const Case& c : kCases) {
    std::vector<Status> problems;
    const TestOnlySettings settings = ReadTestOnlySettings(
        [&](const char* name) {
          return std::string_view(name) == kReadAheadVariable ? c.text : nullptr;
        },
        &problems);
    std::unique_ptr<ScaledSleeper> unused;
    PassTuning tuning;
    (void)WithTestOnlySettings(Env::Default(), settings, &unused, &tuning);
    if (c.read_ahead < 0) {
      ASSERT_EQ(problems.size(), 1u) << c.text;
      EXPECT_THAT(problems[0].message(), HasSubstr(kReadAheadVariable)) << c.text;
      EXPECT_EQ(tuning.read_ahead, kReadAheadObjects) << c.text;
    } else {
      EXPECT_TRUE(problems.empty()) << c.text;
      EXPECT_EQ(tuning.read_ahead, c.read_ahead) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrel
