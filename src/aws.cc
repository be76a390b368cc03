#include "aws.h"

#include <utility>

#include "base/logger.h"
#include "checkpoint.h"
#include "env.h"
#include "record_stream.h"
#include "syslog.h"

namespace kestrel {

void processAws(Config config) { processAws(std::move(config), PassOptions()); }

void processAws(Config config, const PassOptions& options) {
  const int64_t days = config.initial_load_days;
  const std::string checkpoint_path = options.root + config.CheckpointFile;
  const std::string forwarded_path = checkpoint_path + kForwardedSetSuffix;
  // A first start reaches back the initial days, not an hour more.
  const bool first_start = options.fs->Stat(checkpoint_path).status().IsNotFound();
  Checkpoint checkpoint = loadCheckpoint(checkpoint_path, days, *options.clock, *options.fs);

  S3ClientOptions client_options;
  client_options.region = config.AWSConfig.Region;
  client_options.credentials = {config.AWSConfig.AccessKey, config.AWSConfig.SecretKey};
  client_options.endpoint_url = options.endpoint ? *options.endpoint : S3EndpointFromEnvironment();
  client_options.transport = options.transport;
  client_options.clock = options.clock;
  client_options.sleeper = options.sleeper;
  Result<std::unique_ptr<S3Client>> client = S3Client::Create(std::move(client_options));
  if (!client.ok()) {
    Log().Errorf("Failed to create session: {}", client.status());
    return;
  }
  const std::string& bucket = config.AWSConfig.BucketName;

  ForwardedSet forwarded = ForwardedSet::Load(*options.fs, forwarded_path);
  SelectOptions select;
  select.look_back = first_start ? std::chrono::nanoseconds(0) : kS3LookBack;
  select.forwarded = &forwarded;
  select.clock = options.clock;
  Result<Selection> selection =
      SelectObjects(checkpoint.LastReadTime, select, [&](const std::string& token) {
        Result<S3ObjectPage> listed = (*client)->ListObjectsV2(bucket, token);
        if (!listed.ok()) return Result<ListedPage>(listed.status());
        ListedPage page;
        for (S3Object& object : listed->objects) {
          page.objects.push_back(
              ObjectVersion{std::move(object.key), object.last_modified, std::move(object.etag)});
        }
        page.next_marker = std::move(listed->next_continuation_token);
        page.service_date = listed->service_date;
        return Result<ListedPage>(std::move(page));
      });
  if (!selection.ok()) {
    Log().Errorf("Error listing objects in bucket {}: {}", bucket, selection.status());
    return;
  }
  // What a first start did not reach back to, later look-backs leave alone.
  if (first_start) forwarded.set_covers_since(selection->start.TruncateToSecond());
  Log().Print(Level::kInfo, "Pulling list of files modified in the last ", config.Interval,
              " minutes");

  StreamOptions stream = PassStreamOptions(options);
  stream.fetch = [&](const ObjectVersion& object, const std::string& if_match,
                     HttpTransport& transport, BodySink& sink,
                     const std::function<bool()>& abort_if) {
    return (*client)->GetObjectStreaming(bucket, object.name, sink,
                                         StreamingGetOptions{if_match, &transport, abort_if});
  };
  stream.gzip_failure = [&](const ObjectVersion& object, const Status& why) {
    return fmt::format("object {} in bucket {} is not a readable gzip stream: {}", object.name,
                       bucket, why);
  };
  ReadAhead downloads(selection->objects, std::move(stream));

  ForwardOptions forward_options;
  forward_options.checkpoint_path = checkpoint_path;
  forward_options.forwarded_path = forwarded_path;
  forward_options.look_back = kS3LookBack;
  forward_options.noun = "object";
  forward_options.fs = options.fs;
  SyslogSendOptions send_options;
  ReceiverPassState receiver = StartReceiverPass(
      config.SyslogConfig, options.new_dialer ? options.new_dialer : Env::Default().new_dialer);
  send_options.pass = &receiver;
  (void)ForwardSelection(
      *selection, checkpoint, &forwarded, forward_options, [&](const ObjectVersion& object) {
        Log().Infof("processing log file {}", object.name);
        std::unique_ptr<StreamedRecords> records = downloads.Open(object);
        Status status = records->WaitForAnswer();
        if (status.ok()) {
          status = options.forward ? options.forward(config, object.name, records.get())
                                   : sendSyslogMessage(config.SyslogConfig, object.name,
                                                       records.get(), send_options);
          LogRecordsCut(object.name, records->records_cut());
        }
        // A download that failed on the way is named here; the sender has
        // named its own failures.
        if (!records->status().ok() && !records->status().IsPermanent() && !StopRequested()) {
          Log().Errorf("error getting object contents: {}", records->status());
        }
        return status;
      });
}

}  // namespace kestrel
