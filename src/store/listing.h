// What a store's listing gives, the same for S3 and Azure: one version of
// each listed object, a page at a time.
#ifndef KESTREL_STORE_LISTING_H_
#define KESTREL_STORE_LISTING_H_

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/timeutil.h"

namespace kestrel {

// One version of one object: a rewritten object has a new time and ETag.
struct ObjectVersion {
  std::string name;    // the whole key or blob name, "/" included
  Time last_modified;  // as listed
  std::string etag;    // as listed, quotes included; empty when the listing gave none

  friend bool operator<(const ObjectVersion& a, const ObjectVersion& b) {
    return std::tie(a.last_modified, a.name, a.etag) < std::tie(b.last_modified, b.name, b.etag);
  }
  friend bool operator==(const ObjectVersion& a, const ObjectVersion& b) = default;
};

// One page of a store's listing.
struct ListedPage {
  std::vector<ObjectVersion> objects;  // in the service's (name) order
  std::string next_marker;             // asks for the next page; empty on the last
  std::optional<Time> service_date;    // the answer's Date header, when usable
};

}  // namespace kestrel

#endif  // KESTREL_STORE_LISTING_H_
