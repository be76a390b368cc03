#include "azure.h"

#include <utility>

#include "base/logger.h"
#include "checkpoint.h"
#include "env.h"
#include "record_stream.h"
#include "syslog.h"
#include "util.h"

namespace kestrel {

Status processRecords(const std::string& blobName, RecordSource* records, const Config& config,
                      const PassOptions& options, ReceiverPassState* receiver) {
  Log().Infof("Processing file  {}", blobName);
  SyslogSendOptions send_options;
  send_options.pass = receiver;
  Status sent = options.forward
                    ? options.forward(config, blobName, records)
                    : sendSyslogMessage(config.SyslogConfig, blobName, records, send_options);
  if (!sent.ok() && !records->status().ok()) {
    // The download failed on the way, not the receiver.
    if (!sent.IsPermanent() && !StopRequested()) {
      Log().Errorf("Error downloading blob {}: {}", blobName, sent);
    }
  } else if (!sent.ok()) {
    Log().Infof("Error while writing to syslog----{}", sent);
  }
  return sent;
}

void processAzure(Config config) { processAzure(std::move(config), PassOptions()); }

void processAzure(Config config, const PassOptions& options) {
  const int64_t days = config.initial_load_days;
  const std::string checkpoint_path = options.root + config.CheckpointFile;
  Checkpoint checkpoint = loadCheckpoint(checkpoint_path, days, *options.clock, *options.fs);

  AzureClientOptions client_options;
  if (options.endpoint) client_options.endpoint = *options.endpoint;
  client_options.transport = options.transport;
  client_options.sleeper = options.sleeper;
  client_options.clock = options.clock;
  Result<std::unique_ptr<AzureBlobClient>> client = AzureBlobClient::Create(
      config.AzureConfig.AccountName, config.AzureConfig.AccountKey, client_options);
  if (!client.ok()) {
    Log().Errorf("Error creating Azure client: {}", client.status());
    return;
  }
  const AzureContainer container{client->get(), config.AzureConfig.Container};

  SelectOptions select;
  select.clock = options.clock;
  Result<Selection> selection =
      SelectObjects(checkpoint.LastReadTime, select, [&](const std::string& marker) {
        Result<BlobPage> listed = container.client->ListBlobs(container.name, marker);
        if (!listed.ok()) return Result<ListedPage>(listed.status());
        ListedPage page;
        for (ListedBlob& blob : listed->blobs) {
          page.objects.push_back(ObjectVersion{std::move(blob.Name), blob.LastModified, ""});
        }
        page.next_marker = std::move(listed->next_marker);
        page.service_date = listed->date;
        return Result<ListedPage>(std::move(page));
      });
  if (!selection.ok()) {
    Log().Errorf("Error listing blobs: {}", selection.status());
    return;
  }
  if (selection->objects.empty()) {
    Log().Infof("No Files found in last duration modified after {}",
                FormatRFC3339(checkpoint.LastReadTime));
  }

  StreamOptions stream = PassStreamOptions(options);
  stream.fetch = [&](const ObjectVersion& blob, const std::string& if_match,
                     HttpTransport& transport, BodySink& sink,
                     const std::function<bool()>& abort_if) {
    return container.client->GetBlobStreaming(container.name, blob.name, sink,
                                              StreamingGetOptions{if_match, &transport, abort_if});
  };
  stream.gzip_failure = [](const ObjectVersion&, const Status& why) {
    return fmt::format("the blob looks gzip-compressed but does not decompress: {}", why);
  };
  ReadAhead downloads(selection->objects, std::move(stream));

  ForwardOptions forward_options;
  forward_options.checkpoint_path = checkpoint_path;
  forward_options.noun = "blob";
  forward_options.fs = options.fs;
  ReceiverPassState receiver = StartReceiverPass(
      config.SyslogConfig, options.new_dialer ? options.new_dialer : Env::Default().new_dialer);
  (void)ForwardSelection(
      *selection, checkpoint, nullptr, forward_options, [&](const ObjectVersion& blob) {
        std::unique_ptr<StreamedRecords> records = downloads.Open(blob);
        Status status = records->WaitForAnswer();
        if (status.ok()) {
          status = processRecords(blob.name, records.get(), config, options, &receiver);
          LogRecordsCut(blob.name, records->records_cut());
        } else if (!status.IsPermanent() && !StopRequested()) {
          Log().Errorf("Error downloading blob {}: {}", blob.name, status);
        }
        return status;
      });
}

Status validateAzureCredentials(Config config) {
  return validateAzureCredentials(std::move(config), AzureClientOptions());
}

Status validateAzureCredentials(Config config, const AzureClientOptions& options) {
  Result<std::unique_ptr<AzureBlobClient>> client = AzureBlobClient::Create(
      config.AzureConfig.AccountName, config.AzureConfig.AccountKey, options);
  if (!client.ok()) return client.status();
  Result<BlobPage> page = (*client)->ListBlobs(config.AzureConfig.Container);
  return page.ok() ? Status::OK() : page.status();
}

}  // namespace kestrel
