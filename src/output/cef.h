// CEF records as the forwarder takes them from a file: on each line, from
// the first "CEF:1|" (exact case) to the end of the line, carriage return
// included; at most one record per line. Lines end at line feeds. An
// operator may also ask for version 0 (cef_versions): then a record begins
// at the first "CEF:0|" or "CEF:1|", whichever comes first.
#ifndef KESTREL_OUTPUT_CEF_H_
#define KESTREL_OUTPUT_CEF_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace kestrel {

// Where a record begins on its line; a version 0 marker is as long.
inline constexpr std::string_view kCefMarker = "CEF:1|";

// The CEF versions whose records are taken.
struct CefVersions {
  bool v0 = false;
  bool v1 = true;
};
// Those of the configuration's cef_versions (values other than 0 and 1 are
// refused at start-up and ignored here).
CefVersions CefVersionsOf(const std::vector<int64_t>& versions);

// Where the first marker of a version in `versions` begins in `text`, or
// npos.
size_t FindCefMarker(std::string_view text, CefVersions versions);

// Part of a record as RecordSource::NextPiece hands it on: the record whole
// (first and last), or one of the pieces of a record longer than its source
// holds, which follow each other in order.
struct RecordPiece {
  std::string_view bytes;
  bool first = true;  // the record begins with these bytes
  bool last = true;   // and ends with them
  bool whole() const { return first && last; }
};

// One file's CEF records, front to back, as a sender reads them: from a text
// in memory, or from a scanner over a download that cannot be held whole.
// Not thread-safe: one sender reads a source at a time.
class RecordSource {
 public:
  virtual ~RecordSource() = default;

  // The next record; false at the end of the file or when reading failed
  // (then status() says why). The view stays valid until the next call. A
  // source that holds records up to a bound gives a longer one cut to it.
  virtual bool Next(std::string_view* record) = 0;
  // As Next, but a record longer than the source holds comes in pieces
  // instead of cut: its first piece, the ones after, and its last, before
  // any other record, so a reader that passes each piece on needs memory
  // for one piece, whatever the record's length. When reading fails between
  // the first and the last piece, the record is cut short: it must not be
  // passed on as whole. Next after a first piece drops the rest of that
  // record. By default every record comes whole.
  virtual bool NextPiece(RecordPiece* piece) {
    piece->first = true;
    piece->last = true;
    return Next(&piece->bytes);
  }
  // Goes back to the file's first record. A stream connection that failed
  // leaves unknown what the receiver read, so a new one carries the file
  // again from its start; a source over a download fetches it again.
  virtual Status Restart() = 0;
  // Why reading stopped early (Next, or a Restart that failed); OK while
  // nothing failed.
  virtual Status status() const { return Status::OK(); }
};

// The CEF records of a text in memory, in order. The cursor can be rewound
// to a position it reported, so a reader can go back over records. The text
// must outlive the source; the records are views into it.
class CefRecords : public RecordSource {
 public:
  explicit CefRecords(std::string_view content, CefVersions versions = {})
      : content_(content), versions_(versions) {}

  // The next record; false when no line is left.
  bool Next(std::string_view* record) override;
  // Every record comes whole: it is a view of the text.
  bool NextPiece(RecordPiece* piece) override {
    piece->first = true;
    piece->last = true;
    return CefRecords::Next(&piece->bytes);
  }
  Status Restart() override {
    position_ = 0;
    return Status::OK();
  }
  // Where the next search starts; a value for Rewind.
  size_t position() const { return position_; }
  void Rewind(size_t position) { position_ = position; }

 private:
  std::string_view content_;
  CefVersions versions_;
  size_t position_ = 0;  // content_.size() + 1 once the last line is done
};

// The record of one line (which holds no line feed), or nullopt when the
// line holds none.
std::optional<std::string_view> ExtractCefRecord(std::string_view line, CefVersions versions = {});

}  // namespace kestrel

#endif  // KESTREL_OUTPUT_CEF_H_
