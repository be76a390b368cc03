// The rules both clients share for a streamed download (store/exchange.h),
// one table run against each: what is sent again, what a 412 means, and the
// class a failure carries.
#include "store/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "store/azure_client.h"
#include "store/s3_client.h"
#include "support/fakes.h"
#include "support/whole_body.h"

namespace kestrel {
namespace {

using testing::At;
using ::testing::EndsWith;
using testing::FixedClock;
using ::testing::HasSubstr;
using testing::RecordingSleeper;
using testing::StringSink;

// One scripted answer: a status with its body, or a transport failure. A
// 2xx body cut after `cut_after` bytes fails the transfer there.
struct Step {
  long status = 200;
  std::string body = {};
  size_t cut_after = std::string::npos;
  bool transport_fails = false;
};

// Answers requests from a script, streaming 2xx bodies as a real transport
// does: Begin, then the body in small chunks.
class StreamingScript : public HttpTransport {
 public:
  Result<HttpResponse> Send(const HttpRequest& request) override {
    ++sent;
    requests.push_back(request);
    return Next(nullptr);
  }
  Result<HttpResponse> SendStreaming(const HttpRequest& request, BodySink& sink) override {
    ++sent;
    requests.push_back(request);
    return Next(&sink);
  }

  std::deque<Step> script;
  int sent = 0;
  std::vector<HttpRequest> requests;

 private:
  Result<HttpResponse> Next(BodySink* sink) {
    if (script.empty()) return Status::Error("script exhausted");
    const Step step = script.front();
    script.pop_front();
    if (step.transport_fails) return Status::Unavailable("connection reset");
    HttpResponse head;
    head.status = step.status;
    head.reason = step.status == 412 ? "Precondition Failed" : "";
    if (step.status < 200 || step.status >= 300 || sink == nullptr) {
      head.body = step.body;
      return head;
    }
    if (Status s = sink->Begin(head); !s.ok()) return s;
    const size_t end = std::min(step.body.size(), step.cut_after);
    for (size_t i = 0; i < end; i += 3) {
      if (Status s =
              sink->Write(std::string_view(step.body).substr(i, std::min<size_t>(3, end - i)));
          !s.ok()) {
        return s;
      }
    }
    if (end < step.body.size()) return Status::Unavailable("transfer cut short");
    return head;
  }
};

// A client of either service over the script, and the noun of its texts.
struct Client {
  const char* service;
  const char* noun;
  std::function<Status(StreamingScript&, RecordingSleeper&, const Clock&, BodySink&,
                       const StreamingGetOptions&)>
      get;
};

const Client kClients[] = {
    {"S3", "object",
     [](StreamingScript& script, RecordingSleeper& sleeper, const Clock& clock, BodySink& sink,
        const StreamingGetOptions& options) {
       S3ClientOptions client_options;
       client_options.region = "us-east-1";
       client_options.credentials = {"AKIAIOSFODNN7EXAMPLE", "secret"};
       client_options.endpoint_url = "http://store.test";
       client_options.transport = &script;
       client_options.clock = &clock;
       client_options.sleeper = &sleeper;
       client_options.random = [] { return 0.5; };
       Result<std::unique_ptr<S3Client>> client = S3Client::Create(std::move(client_options));
       EXPECT_TRUE(client.ok());
       return (*client)->getObjectContents("logs", "a.log", sink, options);
     }},
    {"Azure", "blob",
     [](StreamingScript& script, RecordingSleeper& sleeper, const Clock& clock, BodySink& sink,
        const StreamingGetOptions& options) {
       AzureClientOptions client_options;
       client_options.endpoint = "http://store.test/mystorage01";
       client_options.transport = &script;
       client_options.clock = &clock;
       client_options.sleeper = &sleeper;
       auto client = AzureBlobClient::Create("mystorage01", "c2VjcmV0", client_options);
       EXPECT_TRUE(client.ok());
       return (*client)->downloadBlob("logs", "a.log", sink, options);
     }},
};

TEST(StreamedDownload, BothClientsKeepTheSameRules) {
  using Code = Status::Code;
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool abort = false;  // abort_if says true from the start
    Code want;
    int attempts;
    std::string body;  // what reached the sink
  };
  const std::string text = "CEF:1|a\nCEF:1|b\n";
  const Case kCases[] = {
      {"a transient answer before the body is sent again",
       {{503, ""}, {200, text}},
       false,
       Code::kOk,
       2,
       text},
      {"a connection lost before any answer is tried again",
       {{.transport_fails = true}, {200, text}},
       false,
       Code::kOk,
       2,
       text},
      {"a body cut short after it began is not sent again: the sink cannot take it twice",
       {{200, text, 5}, {200, text}},
       false,
       Code::kUnavailable,
       1,
       text.substr(0, 5)},
      {"a changed version is transient and not sent again",
       {{412, ""}, {200, text}},
       false,
       Code::kUnavailable,
       1,
       ""},
      {"gone", {{404, ""}}, false, Code::kNotFound, 1, ""},
      {"refused for this object alone", {{403, ""}}, false, Code::kPermanent, 1, ""},
      {"refused for the credentials", {{401, ""}}, false, Code::kError, 1, ""},
      {"a download given up on is not sent again",
       {{503, ""}, {200, text}},
       true,
       Code::kUnavailable,
       1,
       ""},
  };
  for (const Client& client : kClients) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(client.service) + ": " + c.name);
      StreamingScript script;
      script.script.assign(c.script.begin(), c.script.end());
      RecordingSleeper sleeper;
      FixedClock clock(At("2024-03-05T10:00:00Z"));
      StringSink sink;
      StreamingGetOptions options;
      options.if_match = "\"v1\"";
      if (c.abort) options.abort_if = [] { return true; };
      const Status status = client.get(script, sleeper, clock, sink, options);
      EXPECT_EQ(status.code(), c.want) << status.message();
      EXPECT_EQ(script.sent, c.attempts);
      EXPECT_EQ(sink.text, c.body);
      for (const HttpRequest& request : script.requests) {
        bool conditional = false;
        for (const auto& [name, value] : request.headers) {
          conditional |= name == "If-Match" && value == "\"v1\"";
        }
        EXPECT_TRUE(conditional) << "every attempt asks for the version first received";
      }
      if (c.script.front().status == 412) {
        EXPECT_THAT(status.message(),
                    EndsWith(fmt::format("(the {} changed while it was being read)", client.noun)));
        EXPECT_THAT(status.message(), HasSubstr("412"));
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
