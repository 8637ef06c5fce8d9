#include "agent/sinks/S3Sink.h"

#include <atomic>
#include <ctime>

#include "agent/engine/SetNaming.h"
#include "agent/run/CancelWatch.h"
#include "agent/run/RunContext.h"
#include "core/System.h"
#include "jobstore/JobParam.h"
#include "s3/S3Location.h"
#include "s3/S3UploadRecord.h"

namespace quendel::agent {

namespace {

std::string UploadRecordDir() { return DataDir() + "s3uploads/"; }

// Aborts what ended runs of the job left open below the set's prefix and tells the run log.
void CleanLeftUploads(RunContext& thread, const s3::S3Settings& settings,
                      const s3::S3Location& location) {
    s3::S3Client client(settings);
    std::atomic<bool> cancelled{false};
    client.SetCancelFlag(&cancelled);
    CancelWatch watch(thread, [&cancelled] { cancelled.store(true); });
    const std::string prefix = DirectoryOf(location.key);
    const s3::StaleUploadSweep sweep = s3::AbortStaleUploads(
        client, UploadRecordDir(), thread.JobName(), location.bucket, prefix,
        SetNamePrefix(thread.Job().databasename), std::time(nullptr));
    if (sweep.aborted > 0) {
        const std::string bytes =
            sweep.bytesKnown ? std::to_string(sweep.bytes) + " bytes" : "size unknown";
        thread.WriteLog("Aborted %d S3 upload(s) left open by ended runs of this job below %s (%s)",
                        sweep.aborted, s3::MakeS3Url(location.bucket, prefix).c_str(),
                        bytes.c_str());
    }
    for (const std::string& problem : sweep.problems) thread.WriteLog("%s", problem.c_str());
}

}  // namespace

S3Sink::S3Sink(RunContext& thread, std::unique_ptr<s3::S3Upload> upload, s3::S3Settings settings,
               std::string bucket, std::string key, std::string url)
    : thread_(thread),
      upload_(std::move(upload)),
      settings_(std::move(settings)),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      url_(std::move(url)) {
    s3::S3Upload* cancelled = upload_.get();
    watch_ = std::make_unique<CancelWatch>(thread_, [cancelled] { cancelled->Cancel(); });
}

S3Sink::~S3Sink() {
    Abort();
    watch_.reset();
}

Status S3Sink::Open(RunContext& thread, const std::string& url, std::unique_ptr<SetSink>* sink) {
    s3::S3Location location;
    std::string error;
    if (Status parsed = s3::ParseS3Url(url, &location); !parsed.ok()) return parsed;
    s3::S3Settings settings = s3::S3Settings::LoadDefault();
    error = settings.Problem();
    if (!error.empty()) return Status::Error(error);
    CleanLeftUploads(thread, settings, location);
    auto record = std::make_unique<s3::S3UploadRecord>();
    if (Status created =
            record->Create(UploadRecordDir(), thread.JobName(), location.bucket, location.key);
        !created.ok())
        return created;
    auto upload = std::make_unique<s3::S3Upload>(settings, location.bucket, location.key);
    upload->Track(std::move(record));
    upload->HoldFirstPart();
    sink->reset(
        new S3Sink(thread, std::move(upload), settings, location.bucket, location.key, url));
    return Status::Ok();
}

Status S3Sink::Append(const uint8_t* data, size_t count) {
    if (done_) return Status::Error("the backup set is no longer open");
    if (!upload_->Append(data, count)) {
        return Status::Error("Failed to write the backup set: " + upload_->LastError());
    }
    appended_ += count;
    return Status::Ok();
}

Status S3Sink::RewriteHead(const uint8_t* data, size_t count) {
    if (done_) return Status::Error("the backup set is no longer open");
    if (!upload_->RewriteHead(data, count))
        return Status::Error("Failed to complete the set header: " + upload_->LastError());
    return Status::Ok();
}

Status S3Sink::Finish() {
    if (done_) return Status::Error("the backup set is no longer open");
    const bool finished = upload_->Finish();
    Status result = finished ? Status::Ok() : Status::Error(upload_->LastError());
    if (finished && !upload_->EtagsChecked()) {
        thread_.WriteLog("S3 encrypts s3://%s/%s with a KMS or customer key: its ETags are no MD5s "
                         "and were not compared with the bytes sent (its size was)",
                         bucket_.c_str(), key_.c_str());
    }
    ReportAbortError();
    done_ = true;
    return result;
}

Status S3Sink::StoreManifest(SetManifest manifest) {
    manifest.etag = upload_->Etag();
    manifest.parts = upload_->Parts();
    const std::string text = FormatManifest(manifest);
    s3::S3Client client(settings_);
    std::atomic<bool> cancelled{false};
    client.SetCancelFlag(&cancelled);
    CancelWatch watch(thread_, [&cancelled] { cancelled.store(true); });
    if (!client.Put(bucket_, ManifestNameFor(key_), reinterpret_cast<const uint8_t*>(text.data()),
                    text.size()))
        return Status::Error(client.LastError());
    return Status::Ok();
}

void S3Sink::Abort() {
    if (done_) return;
    upload_->Abort();
    ReportAbortError();
    done_ = true;
}

void S3Sink::ReportAbortError() {
    if (!upload_->AbortError().empty()) thread_.WriteLog("%s", upload_->AbortError().c_str());
}

}  // namespace quendel::agent
