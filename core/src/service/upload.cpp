#include "service/upload.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "platform/locked_file.hpp"
#include "service/api.hpp"
#include "service/sign_result.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kTarget = "tarvok_core::upload";
// The wait after attempt 1 and after attempt 2.
constexpr std::chrono::seconds kRetryWaits[] = {std::chrono::seconds(2), std::chrono::seconds(5)};

// An upload may take as long as a minute plus what the file needs at 32 KiB/s; a stalled peer
// is caught earlier by the client's low-speed check.
constexpr std::chrono::seconds kUploadBaseTime{60};
constexpr std::uint64_t kUploadSlowestBytesPerSecond = 32 * 1024;

constexpr std::string_view kNotTheSignedFile = "文件已不是签名时的那个文件，未上传存档";

// The final path component, or "file" when there is none or it is not valid text.
std::string upload_file_name(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || utf8::first_invalid(as_bytes(name))) return "file";
  return name;
}

}  // namespace

RunningUpload::RunningUpload(std::shared_ptr<UploadTracker> tracker)
    : tracker_(std::move(tracker)) {
  tracker_->running.fetch_add(1);
}

RunningUpload& RunningUpload::operator=(RunningUpload&& other) noexcept {
  if (this != &other) {
    finish();
    tracker_ = std::move(other.tracker_);
  }
  return *this;
}

void UploadTracker::wait_idle() {
  while (running.load() != 0) changed.wait();
}

void RunningUpload::finish() {
  if (!tracker_) return;
  if (tracker_->running.fetch_sub(1) == 1) {
    tracker_->changed.notify_waiters();
    // Kept for a waiter that read the count just before it dropped and has not waited yet;
    // it would otherwise sleep through the end of the last upload.
    tracker_->changed.notify_one();
  }
  tracker_.reset();
}

namespace {

// A signed file's part keeps to the file as it was signed for every byte it sends: the bytes are
// read while they are sent, so the file is compared again once the last of them is read, and
// the send is stopped before they go out when it changed.
struct SignedAs {
  platform::FileState state;
  std::shared_ptr<std::atomic<bool>> changed;  // set when the comparison stopped the send
};

// Reads the opened file as it is sent, up to the size it had at open.
Result<net::FilePart> part_of(SharedFile opened, std::optional<SignedAs> signed_as = {}) {
  TRY_ASSIGN(const std::uint64_t size, opened.size());
  auto file = std::make_shared<const SharedFile>(std::move(opened));
  net::FilePart part;
  part.size = size;
  part.reader = [file, size, signed_as = std::move(signed_as)](
                    std::uint64_t offset, std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    if (offset > size) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    Status read = file->read_at(offset, buffer.first(n));
    // A read that failed may have met the file cut short by the change.
    if (signed_as && (!read || offset + n == size)) {
      TRY_ASSIGN(const bool same, platform::descriptor_unchanged(file->fd(), signed_as->state));
      if (!same) {
        signed_as->changed->store(true);
        return fail(std::string(kNotTheSignedFile));
      }
    }
    TRY(read);
    return n;
  };
  return part;
}

Result<std::string> send_upload(const ApiContext& api, net::FilePart part, const std::string& path,
                                std::string_view for_value,
                                const std::optional<std::string>& record_id) {
  net::Request request;
  request.method = "POST";
  request.url = api.base_url;
  request.headers = {
      {"X-Key", api.account_key}, {"X-Action", "upload-v2"}, {"X-For", std::string(for_value)}};
  if (record_id) request.headers.emplace_back("X-Record-Id", *record_id);
  part.name = "file";
  part.file_name = upload_file_name(path);
  part.content_type.clear();  // the service takes the part as sent, with no type of its own
  request.timeout = upload_time_limit(part.size);
  request.file_part = std::move(part);

  auto response = send_service_request(api, std::move(request));
  if (!response) return fail(response.error().to_error().context("upload-v2"));
  const std::uint16_t status = response->status;
  std::string body = utf8::decode_lossy(response->body);
  if (status >= 200 && status <= 299) return body;
  if (auto gateway = check_gateway_status("upload-v2", status, body); !gateway) {
    return fail(std::move(gateway.error()));
  }
  return fail(fmt::format("upload-v2 failed: {} {}", net::status_with_reason(status),
                          text::quote_body(body)));
}

// One attempt at a signed file's archive; none when the path no longer leads to it as signed, or
// the file changed while it was sent.
Result<std::optional<std::string>> upload_signed_file(const ApiContext& api,
                                                      const ArchiveUploadJob& job) {
  TRY_CONTEXT(std::optional<SharedFile> opened,
              open_shared_file_if_unchanged(job.file, job.signed_as), "read upload file");
  if (!opened) return std::optional<std::string>();
  const SignedAs signed_as{job.signed_as, std::make_shared<std::atomic<bool>>(false)};
  TRY_CONTEXT(net::FilePart part, part_of(std::move(*opened), signed_as), "read upload file");
  Result<std::string> reply =
      send_upload(api, std::move(part), job.file, "sign-record", job.record_id);
  // Whatever else the send says, a file that changed under it is not tried again.
  if (signed_as.changed->load()) return std::optional<std::string>();
  TRY_ASSIGN(std::string sent, std::move(reply));
  return std::optional<std::string>(std::move(sent));
}

}  // namespace

Result<net::FilePart> file_upload_part(const std::string& path) {
  TRY_ASSIGN(SharedFile opened, open_shared_file(path));
  return part_of(std::move(opened));
}

std::chrono::milliseconds upload_time_limit(std::uint64_t size) {
  return kUploadBaseTime + std::chrono::seconds(size / kUploadSlowestBytesPerSecond);
}

Result<std::string> upload_file_to_service(const ApiContext& api, const std::string& path,
                                           std::string_view for_value,
                                           const std::optional<std::string>& record_id) {
  TRY_CONTEXT(net::FilePart part, file_upload_part(path), "read upload file");
  return send_upload(api, std::move(part), path, for_value, record_id);
}

void upload_sign_record_file(QueuedUpload upload, const ApiContext& api,
                             rt::FairSemaphore::Permit permit) {
  const ArchiveUploadJob& job = upload.job;
  bool succeeded = false;
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    auto reply = upload_signed_file(api, job);
    if (reply && !*reply) {
      log::error(kTarget, "存档上传失败: 记录 id={}, 文件={}: {}", job.record_id, job.file,
                 kNotTheSignedFile);
      break;
    }
    if (reply) {
      log::info(kTarget, "存档上传成功: 记录 id={}, 文件={}", job.record_id, job.file);
      succeeded = true;
      break;
    }
    if (attempt < kUploadAttempts) {
      const auto wait = kRetryWaits[attempt - 1];
      log::warn(kTarget, "存档上传失败（第 {}/{} 次），{} 秒后重试: 记录 id={}, 文件={}: {}",
                attempt, kUploadAttempts, wait.count(), job.record_id, job.file,
                reply.error().text());
      api.runtime.sleep(wait);
    } else {
      log::error(kTarget, "存档上传失败（已尝试 {} 次）: 记录 id={}, 文件={}: {}", kUploadAttempts,
                 job.record_id, job.file, reply.error().text());
    }
  }
  permit.release();
  if (!succeeded) upload.running.tracker().failed.fetch_add(1);
  upload.running.finish();
}

void run_upload_queue(UploadReceiver receiver, std::shared_ptr<const ApiContext> api,
                      rt::BackgroundTasks& tasks) {
  auto permits = std::make_shared<rt::FairSemaphore>(kMaxUploadsAtOnce);
  // The upload task's state; std::function needs a copyable callable.
  struct Work {
    std::shared_ptr<rt::FairSemaphore> permits;  // outlives the permit below
    rt::FairSemaphore::Permit permit;
    QueuedUpload upload;
  };
  while (std::optional<QueuedUpload> upload = receiver.recv()) {
    auto work = std::make_shared<Work>(Work{permits, permits->acquire(), std::move(*upload)});
    auto started = tasks.spawn([work, api] {
      upload_sign_record_file(std::move(work->upload), *api, std::move(work->permit));
    });
    if (!started) {
      const ArchiveUploadJob& job = work->upload.job;
      log::error(kTarget, "存档上传失败（无法启动上传任务）: 记录 id={}, 文件={}: {}",
                 job.record_id, job.file, started.error().text());
      work->upload.running.tracker().failed.fetch_add(1);
      work->upload.running.finish();
    }
  }
}

void ArchiveUploadCallback::enqueue_archive_upload(const SignResult& result) {
  if (!result.ok || !result.record_id) return;
  if (result.not_upload_reason && !result.not_upload_reason->empty()) return;
  const std::string record_id = std::to_string(*result.record_id);
  if (!result.signed_as) {
    // Without the file as signed there is nothing to tell it from another file at its path.
    log::error(kTarget, "存档上传失败: 记录 id={}, 文件={}: 签名后的文件状态未知，未上传存档",
               record_id, result.file);
    tracker_->failed.fetch_add(1);
    return;
  }
  ArchiveUploadJob job{user_id_, record_id, result.file, *result.signed_as};
  log::info(kTarget, "存档上传入队: 用户 id={}, 记录 id={}, 文件={}", job.user_id, job.record_id,
            job.file);
  auto sent = sender_.send(QueuedUpload{std::move(job), RunningUpload(tracker_)});
  if (!sent) {
    // The returned job takes its count of `running` with it.
    log::warn(kTarget, "存档上传队列已关闭，任务被丢弃: {}", "channel closed");
  }
}

}  // namespace tarvok
